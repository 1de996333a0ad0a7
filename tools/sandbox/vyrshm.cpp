// vyrshm.cpp - reads and writes the appliance's shared-memory records for
// tests and people: display lines, alert mailbox, supply record and NTP
// reference-clock units, printed as JSON.
//
// Reading never creates a segment: a missing one reads as zeros with
// "present": false, so a test can tell that no writer has been there.
// Writing attaches through libvyrbase, which creates the segment as every
// writer of the appliance does.
#include "jsonline.h"
#include "vyrbase.h"
#include "vyrutil.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/shm.h>
#include <unistd.h>

namespace {

// dispatch returns status 2 for bad usage, and main then prints this text to stderr.
constexpr const char *kUsage =
    "usage: vyrshm display [LINE]            lines 0-5, or all six\n"
    "       vyrshm display-set LINE TEXT     through addDisplayLine\n"
    "       vyrshm display-clear LINE        updated = 0\n"
    "       vyrshm alert\n"
    "       vyrshm alert-post LEVEL SOURCE MESSAGE   through addAlert\n"
    "       vyrshm alert-ack                 pending = 0\n"
    "       vyrshm psu\n"
    "       vyrshm psu-set FIELD=VALUE...    updated, state\n"
    "       vyrshm time UNIT\n"
    "       vyrshm time-set UNIT FIELD=VALUE...   any ShmTime field; valid is stored last\n";

using vyr::publish;

// A copy of the record of an existing segment; false when there is none.
template <typename Record>
bool readSegment(key_t key, Record &copy)
{
    // Clearing first makes a missing segment read as all zeros, the state that "present": false
    // reports.
    copy = Record{};
    // With flags 0, shmget only finds an existing segment; it also fails when that segment is
    // smaller than Record.
    int id = shmget(key, sizeof(Record), 0);
    if (id < 0)
        return false;
    // The segment is attached read-only, so reading cannot change a writer's record.
    void *address = shmat(id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void *>(-1))
        return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    memcpy(&copy, address, sizeof(Record));
    // The copy outlives the attachment, which is detached at once.
    shmdt(address);
    return true;
}

bool parseLong(const char *text, long minimum, long maximum, long &value)
{
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. Trailing text,
    // an empty string, overflow or a value outside [minimum, maximum] all fail and leave value
    // untouched.
    long parsed = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || parsed < minimum || parsed > maximum)
        return false;
    value = parsed;
    return true;
}

// Prints the record, on a line of its own unless it is part of a list.
void print(vyrtools::JsonLine &line, bool ownLine = true)
{
    // The result of finish is ignored; the line is written whatever finish returned.
    line.finish(ownLine);
    fwrite(line.data(), 1, line.size(), stdout);
}

// Clears the flag of an attached record: the reader's acknowledgement.
int clearFlag(int32_t *flag)
{
    // A record that could not be attached gives status 1, which main reports as a failed attach.
    if (flag == nullptr)
        return 1;
    // The zero is stored with release order, the same way the flags are published.
    publish(*flag, 0);
    return 0;
}

void printDisplay(uint32_t index, bool ownLine)
{
    ShmDisplayLine copy;
    // Each display line is its own segment, keyed VYR_DISPLAY_KEY_BASE plus the line index.
    bool present = readSegment(static_cast<key_t>(VYR_DISPLAY_KEY_BASE + index), copy);
    vyrtools::JsonLine line;
    line.field("line", static_cast<int64_t>(index));
    line.boolField("present", present);
    line.field("updated", static_cast<int64_t>(copy.updated));
    // The text field ends at its first NUL or at the array's size, whichever comes first.
    line.field("text", copy.text, sizeof(copy.text));
    print(line, ownLine);
}

int showDisplay(int argc, char **argv)
{
    long index = 0;
    // argc counts the command word, so 1 means no line was named. Every line then goes out as one
    // JSON array on a single line; the commas are written here, because records with ownLine false
    // get no line feed.
    if (argc == 1) {
        fputc('[', stdout);
        for (uint32_t i = 0; i < VYR_DISPLAY_LINES; ++i) {
            if (i > 0)
                fputc(',', stdout);
            printDisplay(i, false);
        }
        fputs("]\n", stdout);
        return 0;
    }
    // The index must lie from 0 to VYR_DISPLAY_LINES - 1; anything else, or an extra word, gives
    // the usage status.
    if (argc != 2 || !parseLong(argv[1], 0, VYR_DISPLAY_LINES - 1, index))
        return 2;
    printDisplay(static_cast<uint32_t>(index), true);
    return 0;
}

int setDisplay(int argc, char **argv)
{
    long index = 0;
    if (argc != 3 || !parseLong(argv[1], 0, VYR_DISPLAY_LINES - 1, index))
        return 2;
    // Attaching first turns an attach failure into status 1 before addDisplayLine runs.
    if (getShmDisp(static_cast<uint32_t>(index)) == nullptr)
        return 1;
    addDisplayLine(static_cast<uint32_t>(index), argv[2]);
    return 0;
}

int clearDisplay(int argc, char **argv)
{
    long index = 0;
    if (argc != 2 || !parseLong(argv[1], 0, VYR_DISPLAY_LINES - 1, index))
        return 2;
    ShmDisplayLine *line = getShmDisp(static_cast<uint32_t>(index));
    // Only the updated flag is cleared; the text stays as it was.
    return clearFlag(line != nullptr ? &line->updated : nullptr);
}

int showAlert()
{
    ShmAlert copy;
    bool present = readSegment(static_cast<key_t>(VYR_ALERT_KEY), copy);
    vyrtools::JsonLine line;
    line.boolField("present", present);
    line.field("pending", static_cast<int64_t>(copy.pending));
    line.field("level", static_cast<int64_t>(copy.level));
    line.field("source", copy.source, sizeof(copy.source));
    line.field("message", copy.message, sizeof(copy.message));
    print(line);
    return 0;
}

int postAlert(int argc, char **argv)
{
    long level = 0;
    // The level may be any signed 32-bit value; the source and message are passed on as given.
    if (argc != 4 || !parseLong(argv[1], INT32_MIN, INT32_MAX, level))
        return 2;
    if (getShmAlert() == nullptr)
        return 1;
    addAlert(static_cast<int32_t>(level), argv[2], argv[3]);
    return 0;
}

int ackAlert()
{
    ShmAlert *alert = getShmAlert();
    // Setting pending to 0 acknowledges the alert.
    return clearFlag(alert != nullptr ? &alert->pending : nullptr);
}

int showPSU()
{
    ShmPSU copy;
    bool present = readSegment(static_cast<key_t>(VYR_PSU_KEY), copy);
    vyrtools::JsonLine line;
    line.boolField("present", present);
    line.field("updated", static_cast<int64_t>(copy.updated));
    line.field("state", static_cast<int64_t>(copy.state));
    print(line);
    return 0;
}

// One settable field of a record: its name, where it lies and its width.
struct FieldSpec {
    const char *name;
    size_t offset;
    bool wide;  // int64 rather than 32 bits
};

// Only these two PSU fields can be set, and both are 32 bits wide.
constexpr FieldSpec kPSUFields[] = {
    {"updated", offsetof(ShmPSU, updated), false},
    {"state", offsetof(ShmPSU, state), false},
};

// Table order is store order. The two ...Sec fields are the only 64-bit ones, and showTime prints
// the fields whose names contain NSec as unsigned.
constexpr FieldSpec kTimeFields[] = {
    {"mode", offsetof(ShmTime, mode), false},
    {"count", offsetof(ShmTime, count), false},
    {"clockTimeStampSec", offsetof(ShmTime, clockTimeStampSec), true},
    {"clockTimeStampUSec", offsetof(ShmTime, clockTimeStampUSec), false},
    {"receiveTimeStampSec", offsetof(ShmTime, receiveTimeStampSec), true},
    {"receiveTimeStampUSec", offsetof(ShmTime, receiveTimeStampUSec), false},
    {"leap", offsetof(ShmTime, leap), false},
    {"precision", offsetof(ShmTime, precision), false},
    {"nsamples", offsetof(ShmTime, nsamples), false},
    {"clockTimeStampNSec", offsetof(ShmTime, clockTimeStampNSec), false},
    {"receiveTimeStampNSec", offsetof(ShmTime, receiveTimeStampNSec), false},
    // The flag goes last, after every payload field of the same command.
    {"valid", offsetof(ShmTime, valid), false},
};

template <size_t N>
const FieldSpec *findField(const FieldSpec (&fields)[N], const char *name, size_t length)
{
    // The length check stops a prefix such as "val" from matching "valid".
    for (const FieldSpec &field : fields) {
        if (strlen(field.name) == length && strncmp(field.name, name, length) == 0)
            return &field;
    }
    return nullptr;
}

// Stores "name=value" assignments into the record at base, in the order of
// the field table, so the flag of a record is written after its payload.
template <size_t N>
int assignFields(unsigned char *base, const FieldSpec (&fields)[N], int argc, char **argv)
{
    // Every word is parsed before any store, so one bad word leaves the record untouched.
    long long values[N] = {};
    bool given[N] = {};
    for (int i = 0; i < argc; ++i) {
        const char *equals = strchr(argv[i], '=');
        const FieldSpec *field =
            equals == nullptr ? nullptr
                              : findField(fields, argv[i], static_cast<size_t>(equals - argv[i]));
        char *end = nullptr;
        errno = 0;
        // An empty value such as "count=" fails on end == equals + 1; a number too large for long
        // long fails through errno.
        long long value = field == nullptr ? 0 : strtoll(equals + 1, &end, 0);
        if (field == nullptr || errno != 0 || end == equals + 1 || *end != '\0' ||
            (!field->wide && (value < INT32_MIN || value > UINT32_MAX))) {
            fprintf(stderr, "vyrshm: bad assignment %s\n", argv[i]);
            return 2;
        }
        // The slot is the field's index in the table; a field named twice keeps its last value.
        values[field - fields] = value;
        given[field - fields] = true;
    }
    // Stores follow the table, not the words: "valid=1 count=5" writes count before valid.
    for (size_t i = 0; i < N; ++i) {
        if (!given[i])
            continue;
        if (fields[i].wide)
            publish(*reinterpret_cast<int64_t *>(base + fields[i].offset),
                    static_cast<int64_t>(values[i]));
        else
            publish(*reinterpret_cast<int32_t *>(base + fields[i].offset),
                    static_cast<int32_t>(static_cast<uint32_t>(values[i])));
    }
    return 0;
}

int setPSU(int argc, char **argv)
{
    // getShmPSU attaches through libvyrbase; a null result gives status 1.
    ShmPSU *psu = getShmPSU();
    if (psu == nullptr)
        return 1;
    // argv + 1 skips the command word and leaves only assignments. With none, the segment is
    // attached and nothing is written.
    return assignFields(reinterpret_cast<unsigned char *>(psu), kPSUFields, argc - 1, argv + 1);
}

// Units run from 0 to 255; each is its own segment at VYR_NTP_SHM_KEY_BASE plus the unit.
bool parseUnit(const char *text, long &unit) { return parseLong(text, 0, 255, unit); }

int showTime(int argc, char **argv)
{
    long unit = 0;
    if (argc != 2 || !parseUnit(argv[1], unit))
        return 2;
    ShmTime copy;
    bool present = readSegment(static_cast<key_t>(VYR_NTP_SHM_KEY_BASE + unit), copy);
    vyrtools::JsonLine line;
    line.field("unit", static_cast<int64_t>(unit));
    line.boolField("present", present);
    const auto *base = reinterpret_cast<const unsigned char *>(&copy);
    // Fields print in table order: wide ones as int64, NSec ones widened from uint32 so they never
    // print negative, and the rest as int32.
    for (const FieldSpec &field : kTimeFields) {
        if (field.wide)
            line.field(field.name, *reinterpret_cast<const int64_t *>(base + field.offset));
        else if (strstr(field.name, "NSec") != nullptr)
            line.field(field.name, static_cast<int64_t>(
                                       *reinterpret_cast<const uint32_t *>(base + field.offset)));
        else
            line.field(field.name, static_cast<int64_t>(
                                       *reinterpret_cast<const int32_t *>(base + field.offset)));
    }
    print(line);
    return 0;
}

int setTime(int argc, char **argv)
{
    long unit = 0;
    // The unit is required; the assignments after it are optional.
    if (argc < 2 || !parseUnit(argv[1], unit))
        return 2;
    ShmTime *shm = getShmTime(static_cast<int32_t>(unit));
    if (shm == nullptr)
        return 1;
    // argv + 2 skips the command word and the unit.
    return assignFields(reinterpret_cast<unsigned char *>(shm), kTimeFields, argc - 2, argv + 2);
}

int dispatch(int argc, char **argv)
{
    const char *command = argv[0];
    if (strcmp(command, "display") == 0)
        return showDisplay(argc, argv);
    if (strcmp(command, "display-set") == 0)
        return setDisplay(argc, argv);
    if (strcmp(command, "display-clear") == 0)
        return clearDisplay(argc, argv);
    // The show commands accept no extra words; with extra words they fall through to status 2.
    if (strcmp(command, "alert") == 0 && argc == 1)
        return showAlert();
    if (strcmp(command, "alert-post") == 0)
        return postAlert(argc, argv);
    if (strcmp(command, "alert-ack") == 0 && argc == 1)
        return ackAlert();
    if (strcmp(command, "psu") == 0 && argc == 1)
        return showPSU();
    if (strcmp(command, "psu-set") == 0)
        return setPSU(argc, argv);
    if (strcmp(command, "time") == 0)
        return showTime(argc, argv);
    if (strcmp(command, "time-set") == 0)
        return setTime(argc, argv);
    // An unknown command gives status 2 and so the usage text.
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    // Status 2 prints the usage and 1 the attach failure; 0 prints nothing here.
    int status = argc < 2 ? 2 : dispatch(argc - 1, argv + 1);
    if (status == 2)
        fputs(kUsage, stderr);
    else if (status == 1)
        fprintf(stderr, "vyrshm: cannot attach the segment\n");
    return status;
}
