// shm.cpp - the System V segments: display lines, alert mailbox, supply
// status and the NTP reference-clock units, written payload first, flag last.
#include "vyrbase.h"
#include "vyrutil.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <ctime>
#include <sys/shm.h>

// Attached segments, one per display line, null until an attach succeeds; attachCached fills them
// and then reuses them.
ShmDisplayLine *g_pDisplayMem[VYR_DISPLAY_LINES] = {};
ShmAlert *g_pAlertMem = nullptr;
ShmPSU *g_pPSUMem = nullptr;

namespace {

using vyr::observe;
using vyr::publish;

constexpr int kSegmentMode = 0777;
constexpr int kBusyMailboxTests = 4;
// Pause before each test of a busy mailbox: a slow alert reader may hold the
// poster (satrefd feeding ntpd) for at most four of these.
constexpr long kBusyMailboxPauseMs = 500;
// ln 2: dividing a natural logarithm by it gives the base-2 logarithm.
constexpr double kLn2 = 0.6931471805599453;

// Copies text into a shared field byte by byte with the same ordering.
void publishText(char *field, const char *text, size_t size)
{
    // A bounded copy first, so the text is terminated within size; the byte loop then publishes up
    // to and including the terminator and leaves the field's later bytes untouched.
    std::array<char, VYR_ALERT_MESSAGE_SIZE> local{};
    str_cpy(local.data(), text, size);
    for (size_t i = 0; i < size; ++i) {
        publish(field[i], local[i]);
        if (local[i] == '\0')
            break;
    }
}

template <typename Record>
Record *attach(key_t key, int mode)
{
    int id = shmget(key, sizeof(Record), IPC_CREAT | mode);
    if (id < 0)
        return nullptr;
    void *address = shmat(id, nullptr, 0);
    // shmat signals failure with (void *)-1, not null, so that value is turned into nullptr here.
    return address == reinterpret_cast<void *>(-1) ? nullptr : static_cast<Record *>(address);
}

template <typename Record>
Record *attachCached(Record *&slot, key_t key)
{
    // Only a null slot attaches, so a failed attach is tried again on the next call while a good
    // one is kept.
    if (slot == nullptr)
        slot = attach<Record>(key, kSegmentMode);
    return slot;
}

void pauseForMailbox()
{
    // 500 ms splits into {0, 500000000}: whole seconds and the nanoseconds left over.
    timespec left = {kBusyMailboxPauseMs / 1000, (kBusyMailboxPauseMs % 1000) * 1000000L};
    // On a signal nanosleep stores the time still left in left, so the loop sleeps only the rest
    // instead of the whole pause again.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void showText(ShmDisplayLine *line, const char *text)
{
    publishText(line->text, text, VYR_DISPLAY_TEXT_SIZE);
    // The flag follows the text, so a reader that sees it set finds the whole line.
    publish(line->updated, 1);
}

void writeSample(ShmTime *shm, int64_t clockSec, int32_t clockUSec, int64_t receiveSec,
                 int32_t receiveUSec, int32_t leap, float precision)
{
    // valid is cleared first and count bumped before and after the fields, so a reader can tell a
    // sample changed while it read it; the add goes through uint32_t so the count wraps instead of
    // overflowing.
    publish(shm->valid, 0);
    publish(shm->mode, 1);
    publish(shm->count, static_cast<int32_t>(static_cast<uint32_t>(observe(shm->count)) + 1u));
    publish(shm->clockTimeStampSec, clockSec);
    publish(shm->clockTimeStampUSec, clockUSec);
    publish(shm->receiveTimeStampSec, receiveSec);
    publish(shm->receiveTimeStampUSec, receiveUSec);
    publish(shm->leap, leap);
    // Precision as a power of two, truncated toward zero: 0.001 s gives ln 0.001 / ln 2 ≈ -9.97,
    // stored as -9.
    publish(shm->precision, static_cast<int32_t>(std::log(static_cast<double>(precision)) / kLn2));
    publish(shm->count, static_cast<int32_t>(static_cast<uint32_t>(observe(shm->count)) + 1u));
    publish(shm->valid, 1);
}

// Whole seconds (floor) and the microseconds above them, also for negative times.
void splitSeconds(double t, int64_t &seconds, int32_t &micros)
{
    // floor keeps the fraction non-negative: -1.25 gives seconds -2 and micros 750000.
    double whole = std::floor(t);
    seconds = static_cast<int64_t>(whole);
    micros = static_cast<int32_t>(std::trunc((t - whole) * 1000000.0));
}

}  // namespace

extern "C" {

ShmDisplayLine *getShmDisp(uint32_t line)
{
    if (line >= VYR_DISPLAY_LINES)
        return nullptr;
    return attachCached(g_pDisplayMem[line], static_cast<key_t>(VYR_DISPLAY_KEY_BASE + line));
}

ShmAlert *getShmAlert(void) { return attachCached(g_pAlertMem, static_cast<key_t>(VYR_ALERT_KEY)); }

ShmPSU *getShmPSU(void) { return attachCached(g_pPSUMem, static_cast<key_t>(VYR_PSU_KEY)); }

ShmTime *getShmTime(int32_t unit)
{
    // ntpd's own convention: units 0 and 1 are owner-only, so no other local
    // user can steer the time; units from 2 up are open to all.
    int mode = unit < 2 ? 0600 : 0666;
    return attach<ShmTime>(static_cast<key_t>(VYR_NTP_SHM_KEY_BASE + static_cast<uint32_t>(unit)),
                           mode);
}

void addDisplayLine(uint32_t line, const char *text)
{
    ShmDisplayLine *shown = getShmDisp(line);
    if (shown != nullptr)
        showText(shown, text);
}

void addDisplayLinef(uint32_t line, const char *format, ...)
{
    ShmDisplayLine *shown = getShmDisp(line);
    // The segment is checked before formatting, so no formatting happens for a line that cannot be
    // shown.
    if (shown == nullptr)
        return;
    std::array<char, VYR_DISPLAY_TEXT_SIZE> text{};
    va_list args;
    va_start(args, format);
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    showText(shown, text.data());
}

void addAlert(int32_t level, const char *source, const char *message)
{
    ShmAlert *mailbox = getShmAlert();
    if (mailbox == nullptr)
        return;
    // While an alert is pending, waits up to four pauses, about two seconds; if it is still
    // pending, this alert is dropped rather than queued.
    for (int test = 0; test < kBusyMailboxTests && observe(mailbox->pending) != 0; ++test)
        pauseForMailbox();
    if (observe(mailbox->pending) != 0)
        return;
    // Payload first and pending last, so the reader never takes a half-written alert.
    publish(mailbox->level, level);
    publishText(mailbox->source, source, VYR_ALERT_SOURCE_SIZE);
    publishText(mailbox->message, message, VYR_ALERT_MESSAGE_SIZE);
    publish(mailbox->pending, 1);
}

void addAlertf(int32_t level, const char *source, const char *format, ...)
{
    if (getShmAlert() == nullptr)
        return;
    std::array<char, VYR_ALERT_MESSAGE_SIZE> message{};
    va_list args;
    va_start(args, format);
    vsnprintf(message.data(), message.size(), format, args);
    va_end(args);
    addAlert(level, source, message.data());
}

void setShmTimeS(ShmTime *shm, struct timeval clockTime, struct timeval receiveTime, int32_t leap,
                 float precision)
{
    writeSample(shm, clockTime.tv_sec, static_cast<int32_t>(clockTime.tv_usec), receiveTime.tv_sec,
                static_cast<int32_t>(receiveTime.tv_usec), leap, precision);
}

void setShmTime(ShmTime *shm, int32_t leap, double clockTime, double receiveTime, float precision)
{
    int64_t clockSec = 0, receiveSec = 0;
    int32_t clockUSec = 0, receiveUSec = 0;
    splitSeconds(clockTime, clockSec, clockUSec);
    splitSeconds(receiveTime, receiveSec, receiveUSec);
    writeSample(shm, clockSec, clockUSec, receiveSec, receiveUSec, leap, precision);
}

}  // extern "C"
