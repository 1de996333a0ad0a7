// Shared-memory segments: keys, caching, texts, alert mailbox and the
// reference-clock store order. Runs in a private IPC namespace.
#include "vyrbase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Size 0 and no flags look up an existing segment without creating one. A missing segment fails
// the test and yields a zeroed record.
shmid_ds segmentInfo(key_t key)
{
    shmid_ds info = {};
    int id = shmget(key, 0, 0);
    EXPECT_GE(id, 0) << "segment " << std::hex << key;
    if (id >= 0)
        shmctl(id, IPC_STAT, &info);
    return info;
}

bool segmentExists(key_t key) { return shmget(key, 0, 0) >= 0; }

// Whether pid sleeps (state S in /proc/<pid>/stat, which follows the
// command name in parentheses).
bool sleeping(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is searched because the command name may itself hold ')' or spaces. The state
    // letter follows it after one space.
    size_t end = text.rfind(')');
    return end != std::string::npos && text.compare(end, 3, ") S") == 0;
}

TEST(Shm, DisplayLinesAreCachedAndBounded)
{
    // Index 6 has no record. Neither the plain writer, the formatted writer nor the wrapped -1 may
    // create a segment for it.
    EXPECT_EQ(getShmDisp(6), nullptr);
    addDisplayLine(6, "nowhere");
    addDisplayLine(static_cast<uint32_t>(-1), "nowhere");
    addDisplayLinef(7, "%s", "nowhere");
    EXPECT_FALSE(segmentExists(VYR_DISPLAY_KEY_BASE + 6));

    ShmDisplayLine *line = getShmDisp(2);
    ASSERT_NE(line, nullptr);
    // A second call returns the cached pointer instead of attaching again, and the attach count of
    // 1 confirms this.
    EXPECT_EQ(getShmDisp(2), line);
    EXPECT_EQ(g_pDisplayMem[2], line);
    shmid_ds info = segmentInfo(VYR_DISPLAY_KEY_BASE + 2);
    EXPECT_EQ(info.shm_segsz, 28u);
    EXPECT_EQ(info.shm_nattch, 1u) << "attached once";
    EXPECT_EQ(info.shm_perm.mode & 0777, 0777u);
}

TEST(Shm, DisplayTextsAreCutAndMarked)
{
    ShmDisplayLine *line = getShmDisp(1);
    ASSERT_NE(line, nullptr);
    // 25 characters go in and 20 are kept, because the text is cut to fit the record. The write
    // also sets updated to 1.
    addDisplayLine(1, "abcdefghijklmnopqrstuvwxy");
    EXPECT_STREQ(line->text, "abcdefghijklmnopqrst");
    EXPECT_EQ(line->updated, 1);

    // updated is cleared by hand so that the null write must set it itself. A null text is stored
    // as an empty string.
    line->updated = 0;
    addDisplayLine(1, nullptr);
    EXPECT_STREQ(line->text, "");
    EXPECT_EQ(line->updated, 1);

    // Formatted text is cut the same way after formatting, so only the first 20 characters of the
    // longer result remain.
    addDisplayLinef(1, "GPS %04d-%02d-%02d %02d:%02d and more", 2024, 3, 9, 7, 5);
    EXPECT_STREQ(line->text, "GPS 2024-03-09 07:05");

    // Writes are not queued: the second replaces the first.
    addDisplayLine(1, "first");
    addDisplayLine(1, "second");
    EXPECT_STREQ(line->text, "second");
    EXPECT_EQ(line->updated, 1);
}

TEST(Shm, FreeMailboxTakesAnAlertAtOnce)
{
    ShmAlert *mailbox = getShmAlert();
    ASSERT_NE(mailbox, nullptr);
    EXPECT_EQ(segmentInfo(VYR_ALERT_KEY).shm_segsz, 328u);
    mailbox->pending = 0;
    // A 70-character source keeps 63 characters and a 300-character message keeps 255, each
    // leaving room for its terminator.
    addAlert(2, std::string(70, 's').c_str(), std::string(300, 'm').c_str());
    EXPECT_EQ(mailbox->pending, 1);
    EXPECT_EQ(mailbox->level, 2);
    EXPECT_EQ(std::string(mailbox->source), std::string(63, 's'));
    EXPECT_EQ(std::string(mailbox->message), std::string(255, 'm'));

    mailbox->pending = 0;
    addAlertf(3, "NTP Server", "level %d", 3);
    EXPECT_STREQ(mailbox->message, "level 3");
    EXPECT_EQ(mailbox->level, 3);
}

TEST(Shm, BusyMailboxDropsTheAlertAfterFourPauses)
{
    ShmAlert *mailbox = getShmAlert();
    ASSERT_NE(mailbox, nullptr);
    mailbox->pending = 0;
    addAlert(2, "src", "held");
    // Forcing pending to 1 stands for a reader that has not yet taken the held alert.
    mailbox->pending = 1;
    auto start = std::chrono::steady_clock::now();
    addAlert(3, "other", "dropped");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_STREQ(mailbox->message, "held");
    EXPECT_EQ(mailbox->level, 2);
    // Four half-second pauses take about two seconds, and 1900 ms leaves room for timer jitter.
    // After the last pause the new alert is dropped, and the held one is left intact.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(60)) << "pauses are half-seconds, not minutes";
}

TEST(Shm, BusyMailboxFreedDuringTheWaitTakesTheAlert)
{
    ShmAlert *mailbox = getShmAlert();
    ASSERT_NE(mailbox, nullptr);
    mailbox->pending = 1;
    pid_t writer = getpid();
    // The child frees the mailbox only after it sees the parent, the writer, asleep in a pause.
    // The alert must therefore be taken on a later check, not on the first one.
    pid_t reader = fork();
    if (reader == 0) {
        // Frees the mailbox once the writer sleeps in a pause, however late
        // either of them runs.
        while (!sleeping(writer))
            usleep(1000);
        getShmAlert()->pending = 0;
        _exit(0);
    }
    addAlert(2, "GPS Lost fix", "taken");
    // Waiting for the child makes sure its store is done before the mailbox is checked.
    waitpid(reader, nullptr, 0);
    EXPECT_EQ(mailbox->pending, 1);
    EXPECT_STREQ(mailbox->message, "taken");
}

TEST(Shm, PowerSupplySegment)
{
    ShmPSU *psu = getShmPSU();
    ASSERT_NE(psu, nullptr);
    EXPECT_EQ(getShmPSU(), psu);
    EXPECT_EQ(g_pPSUMem, psu);
    EXPECT_EQ(segmentInfo(VYR_PSU_KEY).shm_segsz, 8u);
}

TEST(Shm, ReferenceClockUnitsAreAttachedAnewWithNtpdPermissions)
{
    // Reference-clock units are not cached: each call attaches again, which gives a new address
    // and a second attachment.
    ShmTime *first = getShmTime(1);
    ShmTime *second = getShmTime(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    shmid_ds unit1 = segmentInfo(VYR_NTP_SHM_KEY_BASE + 1);
    EXPECT_EQ(unit1.shm_nattch, 2u);
    EXPECT_EQ(unit1.shm_segsz, 96u);
    EXPECT_EQ(unit1.shm_perm.mode & 0777, 0600u);
    // Units 0 and 1 are expected to have mode 0600, and unit 3 mode 0666.
    ASSERT_NE(getShmTime(0), nullptr);
    EXPECT_EQ(segmentInfo(VYR_NTP_SHM_KEY_BASE + 0).shm_perm.mode & 0777, 0600u);
    ASSERT_NE(getShmTime(3), nullptr);
    EXPECT_EQ(segmentInfo(VYR_NTP_SHM_KEY_BASE + 3).shm_perm.mode & 0777, 0666u);
}

TEST(Shm, SampleWriteLeavesTheReservedFieldsAlone)
{
    ShmTime *unit = getShmTime(2);
    ASSERT_NE(unit, nullptr);
    // These fields get marker values that the sample write must leave untouched.
    unit->count = 41;
    unit->nsamples = 3;
    unit->clockTimeStampNSec = 5;
    unit->receiveTimeStampNSec = 6;
    unit->dummy[7] = 9;
    setShmTimeS(unit, timeval{1700000001, 0}, timeval{1700000000, 999123}, 0, 0.000001f);
    EXPECT_EQ(unit->mode, 1);
    // count goes from 41 to 43 because the write raises it once before and once after storing the
    // sample.
    EXPECT_EQ(unit->count, 43);
    EXPECT_EQ(unit->valid, 1);
    EXPECT_EQ(unit->clockTimeStampSec, 1700000001);
    EXPECT_EQ(unit->clockTimeStampUSec, 0);
    EXPECT_EQ(unit->receiveTimeStampSec, 1700000000);
    EXPECT_EQ(unit->receiveTimeStampUSec, 999123);
    EXPECT_EQ(unit->leap, 0);
    // For 1e-6 s, whose base-2 logarithm is about -19.9, the expected exponent is -19. For 1.0 s
    // it is 0.
    EXPECT_EQ(unit->precision, -19);
    EXPECT_EQ(unit->nsamples, 3);
    EXPECT_EQ(unit->clockTimeStampNSec, 5u);
    EXPECT_EQ(unit->receiveTimeStampNSec, 6u);
    EXPECT_EQ(unit->dummy[7], 9);

    // Starting from INT32_MAX, the two increments wrap, first to INT32_MIN and then to INT32_MIN +
    // 1.
    unit->count = INT32_MAX;
    setShmTimeS(unit, timeval{0, 0}, timeval{0, 0}, 3, 1.0f);
    EXPECT_EQ(unit->count, INT32_MIN + 1) << "the counter wraps";
    EXPECT_EQ(unit->precision, 0);
    EXPECT_EQ(unit->leap, 3);
}

TEST(Shm, DoubleTimesSplitIntoSecondsAndMicroseconds)
{
    ShmTime *unit = getShmTime(2);
    ASSERT_NE(unit, nullptr);
    // The split rounds down: 100.25 gives 100 s and 250000 µs, and -1.5 gives -2 s plus 500000 µs,
    // so the microseconds stay non-negative.
    setShmTime(unit, 1, 100.25, -1.5, 0.000001f);
    EXPECT_EQ(unit->clockTimeStampSec, 100);
    EXPECT_EQ(unit->clockTimeStampUSec, 250000);
    EXPECT_EQ(unit->receiveTimeStampSec, -2);
    EXPECT_EQ(unit->receiveTimeStampUSec, 500000);
    EXPECT_EQ(unit->leap, 1);
    EXPECT_EQ(unit->precision, -19);
    EXPECT_EQ(unit->valid, 1);
}

TEST(Shm, LaterProcessSeesTheLastValues)
{
    // The segment outlives the child that wrote it, so a later attach in the parent still reads
    // the text.
    pid_t writer = fork();
    if (writer == 0) {
        addDisplayLine(4, "left behind");
        _exit(0);
    }
    int status = 0;
    waitpid(writer, &status, 0);
    ShmDisplayLine *line = getShmDisp(4);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line->text, "left behind");
}

TEST(Shm, SegmentTooSmallForTheRecordIsNotAttached)
{
    // An 8-byte segment is made in advance under index 5's key, smaller than the 28-byte record.
    int id = shmget(VYR_DISPLAY_KEY_BASE + 5, 8, IPC_CREAT | 0777);
    ASSERT_GE(id, 0);
    EXPECT_EQ(getShmDisp(5), nullptr);
    addDisplayLine(5, "ignored");  // must not crash or write
    // The refused attach is not cached, so each later call tries again.
    EXPECT_EQ(g_pDisplayMem[5], nullptr);
    // No process is attached, so removal destroys the segment at once, and the next call can
    // create a full-sized one.
    shmctl(id, IPC_RMID, nullptr);
    EXPECT_NE(getShmDisp(5), nullptr) << "the next call tries again";
}

}  // namespace

namespace {

// A reader following the mode-1 protocol (count before and after, valid set)
// never takes a torn sample while another process writes continuously.
TEST(Shm, ConcurrentReaderNeverSeesATornSample)
{
    ShmTime *unit = getShmTime(3);
    ASSERT_NE(unit, nullptr);
    // dummy[0] tells the writer to stop: the sample write leaves it alone.
    unit->dummy[0] = 0;
    setShmTimeS(unit, timeval{1, 0}, timeval{0, 0}, 0, 0.000001f);
    pid_t writer = fork();
    if (writer == 0) {
        ShmTime *mine = getShmTime(3);
        // Every sample written has clock equal to receive plus one second, with equal
        // microseconds. The reader checks exactly this relation.
        for (int64_t i = 0; std::atomic_ref<int32_t>(mine->dummy[0]).load() == 0; ++i)
            setShmTimeS(mine, timeval{i + 1, static_cast<suseconds_t>(i % 1000000)},
                        timeval{i, static_cast<suseconds_t>(i % 1000000)}, 0, 0.000001f);
        _exit(0);
    }
    // Reading through a volatile pointer makes each field a fresh load from the shared segment.
    const volatile ShmTime *seen = unit;
    int consistent = 0;
    int torn = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (consistent < 200000 && std::chrono::steady_clock::now() < deadline) {
        int32_t before = seen->count;
        int64_t clockSec = seen->clockTimeStampSec;
        int32_t clockUSec = seen->clockTimeStampUSec;
        int64_t receiveSec = seen->receiveTimeStampSec;
        int32_t receiveUSec = seen->receiveTimeStampUSec;
        int32_t valid = seen->valid;
        int32_t after = seen->count;
        // A changed count or a cleared valid means the read overlapped a write. Such a read is
        // retried and not counted.
        if (before != after || !valid)
            continue;
        ++consistent;
        torn += clockSec != receiveSec + 1 || clockUSec != receiveUSec;
    }
    // Raising the flag ends the writer's loop, and the wait reaps the child before the results are
    // checked.
    std::atomic_ref<int32_t>(unit->dummy[0]).store(1);
    waitpid(writer, nullptr, 0);
    EXPECT_GT(consistent, 0);
    EXPECT_EQ(torn, 0);
}

}  // namespace
