// nmea.cpp - building the simulated receiver's sentences.
#include "nmea.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace serialsim {

namespace {

constexpr size_t kSentenceSize = 256;

// A fixed antenna position; the daemon never reads it.
constexpr char kLatitude[] = "5107.0382";
constexpr char kLongitude[] = "00042.3981";

// Noise on the line before a sentence, as a receiver makes while powering up.
constexpr char kStrayBytes[] = "\xf3\x1c~\x7fq!\r\n";

class Writer {
public:
    Writer(char *out, size_t size) : out_(out), size_(size) {}
    void add(const char *data, size_t length)
    {
        if (length > size_ - used_)
            length = size_ - used_;
        memcpy(out_ + used_, data, length);
        used_ += length;
    }
    void add(const char *text) { add(text, strlen(text)); }
    size_t used() const { return used_; }

private:
    char *out_;
    size_t size_;
    size_t used_ = 0;
};

bool hasHexLetter(unsigned sum) { return (sum >> 4) >= 10 || (sum & 0xf) >= 10; }

// Adds "$" body "*HH" and the line end.
void addSentence(Writer &out, const char *body, unsigned checksum, bool lowercase,
                 const char *lineEnd)
{
    char tail[8];
    snprintf(tail, sizeof tail, lowercase ? "*%02x" : "*%02X", checksum & 0xff);
    out.add("$");
    out.add(body);
    out.add(tail);
    out.add(lineEnd);
}

void addPlain(Writer &out, const char *body)
{
    addSentence(out, body, nmeaChecksum(body, strlen(body)), false, "\r\n");
}

void formatTime(const tm &t, unsigned hundredths, char *out, size_t size)
{
    size_t length = strftime(out, size, "%H%M%S", &t);
    snprintf(out + length, size - length, ".%02u", hundredths % 100u);
}

// The RMC body for the time t; padTo > 0 pads the latitude so the whole
// line holds that many characters.
size_t rmcBody(const ReceiverOptions &o, const tm &t, unsigned hundredths, bool extraField,
               size_t padTo, char *out, size_t size)
{
    char time[16];
    formatTime(t, hundredths, time, sizeof time);
    char date[16];
    if (o.date[0] != '\0')
        snprintf(date, sizeof date, "%s", o.date);
    else
        strftime(date, sizeof date, "%d%m%y", &t);
    bool fix = o.status == 'A';
    char latitude[kLongLine + 1];
    snprintf(latitude, sizeof latitude, "%s", fix ? kLatitude : "");
    bool mode = o.modeIndicator || extraField;
    char tail[8];
    snprintf(tail, sizeof tail, "%s%s%s", mode ? "," : "", mode ? (fix ? "A" : "N") : "",
             extraField ? ",V" : "");
    auto render = [&] {
        return snprintf(out, size, "%sRMC,%s,%c,%s,%s,%s,%s,%s,%s,%s,,%s", o.talker, time, o.status,
                        latitude, fix ? "N" : "", fix ? kLongitude : "", fix ? "W" : "",
                        fix ? "0.0" : "", fix ? "0.0" : "", date, tail);
    };
    size_t length = static_cast<size_t>(render());
    // "$" + body + "*HH": the body takes the line's length less four.
    if (padTo > 0 && length + 4 < padTo) {
        size_t have = strlen(latitude);
        size_t want = have + (padTo - 4 - length);
        if (have == 0)
            latitude[have++] = '0';
        if (strchr(latitude, '.') == nullptr && have < want)
            latitude[have++] = '.';
        while (have < want && have < sizeof latitude - 1)
            latitude[have++] = '0';
        latitude[have] = '\0';
        length = static_cast<size_t>(render());
    }
    return length;
}

void addRmc(Writer &out, const ReceiverOptions &o, const tm &t, Fault fault)
{
    char body[kSentenceSize];
    unsigned hundredths = 0;
    size_t length = rmcBody(o, t, 0, fault == Fault::Fields, fault == Fault::Long ? kLongLine : 0,
                            body, sizeof body);
    unsigned sum = nmeaChecksum(body, length);
    // Lower-case hexadecimal only shows when the checksum has a letter: the
    // hundredths of the time, which the daemon drops, are chosen to give one.
    while (fault == Fault::Lowercase && !hasHexLetter(sum) && hundredths < 99) {
        length = rmcBody(o, t, ++hundredths, false, 0, body, sizeof body);
        sum = nmeaChecksum(body, length);
    }
    if (fault == Fault::Stray)
        out.add(kStrayBytes, sizeof kStrayBytes - 1);
    if (fault == Fault::Checksum)
        sum ^= 0x01;
    addSentence(out, body, sum, fault == Fault::Lowercase, fault == Fault::NoCr ? "\n" : "\r\n");
}

void addGga(Writer &out, const ReceiverOptions &o, const tm &t)
{
    char time[16];
    formatTime(t, 0, time, sizeof time);
    bool fix = o.status == 'A';
    char body[kSentenceSize];
    snprintf(body, sizeof body, "%sGGA,%s,%s,%s,%s,%s,%d,%s,%s,%s,M,%s,M,,", o.talker, time,
             fix ? kLatitude : "", fix ? "N" : "", fix ? kLongitude : "", fix ? "W" : "",
             fix ? 1 : 0, fix ? "08" : "00", fix ? "0.9" : "", fix ? "45.3" : "",
             fix ? "47.0" : "");
    addPlain(out, body);
}

// Six satellites in view take two sentences; the second, with two
// satellites, happens to have as many fields as an RMC with mode indicator.
void addGsv(Writer &out)
{
    addPlain(out, "GPGSV,2,1,06,02,41,083,46,05,17,308,41,12,07,344,39,14,22,228,45");
    addPlain(out, "GPGSV,2,2,06,25,62,102,44,29,33,271,43");
}

}  // namespace

unsigned nmeaChecksum(const char *body, size_t length)
{
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum ^= static_cast<unsigned char>(body[i]);
    return sum;
}

size_t buildSecond(const ReceiverOptions &options, int64_t second, Fault fault, char *out,
                   size_t size)
{
    time_t when = static_cast<time_t>(second);
    tm t{};
    gmtime_r(&when, &t);
    Writer writer(out, size);
    // A burst before the RMC pushes its end late into the second, into a
    // wide pulse.
    if (!options.extraFirst)
        addRmc(writer, options, t, fault);
    if (options.gga)
        addGga(writer, options, t);
    if (options.gsv)
        addGsv(writer);
    if (options.extraFirst)
        addRmc(writer, options, t, fault);
    return writer.used();
}

}  // namespace serialsim
