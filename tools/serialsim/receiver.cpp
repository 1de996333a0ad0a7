// receiver.cpp - the simulated satellite receiver's timeline: the pulse,
// the sentences paced a byte at a time, playback of captures and commands.
#include "receiver.h"

#include "capture.h"
#include "nmea.h"
#include "simtable.h"
#include "vyrutil.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace serialsim {

namespace {

constexpr int64_t kSecondNs = 1000000000;
// A playback starts on the first receiver second at least this far ahead.
constexpr int64_t kReplayLeadNs = 200000000;
constexpr size_t kQueueSize = size_t{16} * 1024;
constexpr size_t kRequestSize = 8192;
constexpr size_t kReplySize = 512;
constexpr size_t kCaptureFileSize = size_t{512} * 1024;
// A pulse narrower than this is held by watching the clock rather than by a
// timer, whose wake-up would stretch it by tens of microseconds or more.
constexpr int64_t kHeldBelowNs = 2000000;

Capture g_capture;
char g_captureText[kCaptureFileSize];

// Bytes waiting for the line, oldest first.
class ByteQueue {
public:
    bool empty() const { return count_ == 0; }
    // Appends what fits; a receiver whose output nobody takes loses the rest.
    void push(const char *data, size_t length)
    {
        for (size_t i = 0; i < length && count_ < bytes_.size(); ++i, ++count_)
            bytes_[(head_ + count_) % bytes_.size()] = data[i];
    }
    char pop()
    {
        char byte = bytes_[head_];
        head_ = (head_ + 1) % bytes_.size();
        --count_;
        return byte;
    }

private:
    std::array<char, kQueueSize> bytes_{};
    size_t head_ = 0;
    size_t count_ = 0;
};

// Floor division for times before the epoch as well.
int64_t floorDiv(int64_t value, int64_t divisor)
{
    int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

int readFile(const char *path, char *out, size_t size)
{
    vyr::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd.get(), out + used, size - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
        if (used == size - 1) {
            errno = EFBIG;
            return -1;
        }
    }
    out[used] = '\0';
    return 0;
}

int decodeHex(const char *text, char *out, size_t size)
{
    size_t length = strlen(text);
    if (length % 2 != 0 || length / 2 > size)
        return -1;
    for (size_t i = 0; i < length; i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        char *end = nullptr;
        long value = strtol(pair, &end, 16);
        if (end != pair + 2)
            return -1;
        out[i / 2] = static_cast<char>(value);
    }
    return static_cast<int>(length / 2);
}

class Receiver {
public:
    Receiver(const ReceiverOptions &options, const ReceiverLinks &links)
        : opt_(options), links_(links)
    {}

    void run()
    {
        vyr::UniqueFd timer(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC));
        if (!timer.valid())
            return;
        setIdle();
        publishHooks();
        schedule(realtimeNs());
        faultLeft_ = opt_.faultCount;
        while (!stop_) {
            int64_t at = runDue(realtimeNs());
            itimerspec when{};
            when.it_value = {static_cast<time_t>(at / kSecondNs),
                             static_cast<long>(at % kSecondNs)};
            timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &when, nullptr);
            pollfd fds[2] = {{timer.get(), POLLIN, 0}, {links_.control, POLLIN, 0}};
            if (poll(fds, 2, -1) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                uint64_t expirations = 0;
                ssize_t ignored = read(timer.get(), &expirations, sizeof expirations);
                (void)ignored;
            }
            if (fds[1].revents & POLLIN)
                serveCommand();
        }
    }

private:
    enum class Event { Tick, PulseEnd, Sentence, Replay, Byte };
    struct Next {
        Event event;
        int64_t at;
    };

    // The timeline's next event; ties go to the one listed first, so an edge
    // due with a byte happens before the byte.
    Next next(bool withBytes) const
    {
        Next n{Event::Tick, nextTick_};
        auto consider = [&n](Event event, int64_t at) {
            if (at < n.at)
                n = {event, at};
        };
        if (pulseEndAt_ != 0)
            consider(Event::PulseEnd, pulseEndAt_);
        if (sentenceAt_ != 0)
            consider(Event::Sentence, sentenceAt_);
        if (replaying_ && replayNext_ < g_capture.count)
            consider(Event::Replay, replayBase_ + g_capture.events[replayNext_].atNs);
        if (withBytes && !queue_.empty())
            consider(Event::Byte, byteDue());
        return n;
    }

    // Handles everything due by now, in time order; returns when the next
    // event is due.
    int64_t runDue(int64_t now)
    {
        for (;;) {
            Next n = next(true);
            if (n.at > now)
                return n.at;
            switch (n.event) {
            case Event::Tick:
                tick();
                break;
            case Event::PulseEnd:
                pulseEdge(false, pulseEndAt_, 0);
                break;
            case Event::Sentence:
                sendSentence();
                break;
            case Event::Replay:
                replayEvent();
                break;
            case Event::Byte:
                sendBytes(std::min(now, next(false).at));
                break;
            }
            if (replaying_ && replayNext_ == g_capture.count && pulseEndAt_ == 0 && queue_.empty())
                replaying_ = false;
        }
    }

    // Places the next second of the receiver's clock after now.
    void schedule(int64_t now)
    {
        int64_t second = floorDiv(now + opt_.offsetNs, kSecondNs) + 1;
        nextTick_ = second * kSecondNs - opt_.offsetNs;
        tickSecond_ = second;
    }

    void tick()
    {
        int64_t at = nextTick_;
        int64_t second = tickSecond_;
        nextTick_ += kSecondNs;
        ++tickSecond_;
        if (replaying_)
            return;
        Fault fault = takeFault(&opt_, &faultLeft_);
        if (opt_.pulse && fault != Fault::NoPulse)
            pulseEdge(true, at, opt_.pulseWidthNs);
        if (fault != Fault::Silent) {
            sentenceAt_ = at + opt_.sentenceDelayNs;
            sentenceSecond_ = second;
            sentenceFault_ = fault;
        }
    }

    // The edge that starts a pulse (start, which schedules its end width
    // later) or ends it. A zero-width pulse is both edges in one change of
    // the lines; one narrower than a timer's wake-up ends here too.
    void pulseEdge(bool start, int64_t at, int64_t width)
    {
        bool level = start == opt_.pulseAsserts;
        int64_t stamp = 0;
        pulseEndAt_ = 0;
        if (start && width == 0) {
            flashLines(*links_.port, opt_.pulseLines, &stamp);
            logEdge(stamp, "start", level);
            logEdge(stamp, "end", !level);
            edges_ += 2;
            return;
        }
        setLines(*links_.port, opt_.pulseLines, level ? opt_.pulseLines : 0, &stamp);
        logEdge(stamp, start ? "start" : "end", level);
        ++edges_;
        if (!start)
            return;
        if (width >= kHeldBelowNs) {
            pulseEndAt_ = at + width;
            return;
        }
        while (realtimeNs() < stamp + width) {
        }
        pulseEdge(false, stamp + width, 0);
    }

    // Puts the pulse lines where they rest between pulses, and the lines in
    // released, which the pulse has left, off.
    void setIdle(uint32_t released = 0)
    {
        bool level = !opt_.pulseAsserts;
        int64_t stamp = 0;
        uint32_t before =
            setLines(*links_.port, opt_.pulseLines | released, level ? opt_.pulseLines : 0, &stamp);
        if (((before & opt_.pulseLines) == opt_.pulseLines) != level)
            logEdge(stamp, "idle", level);
    }

    // Hands the modem-status wait the delay and the race's on-time level.
    void publishHooks()
    {
        PortEntry &port = *links_.port;
        port.wakeDelayUs.store(static_cast<uint32_t>(opt_.wakeDelayNs / 1000));
        port.raceLines.store(opt_.pulseLines);
        port.raceLevel.store(opt_.pulseAsserts ? opt_.pulseLines : 0, std::memory_order_release);
    }

    // Arms the race for the wait that follows this second's sentence, the
    // one meant for the next second's edge.
    void armRace(int64_t second)
    {
        if (opt_.raceEvery == 0 || second % opt_.raceEvery != 0)
            return;
        links_.port->raceTicket.fetch_add(1, std::memory_order_release);
        logEdge(realtimeNs(), "armed", !opt_.pulseAsserts);
    }

    void logEdge(int64_t stamp, const char *kind, bool level)
    {
        char line[96];
        int length = snprintf(line, sizeof line, "%lld.%09lld %s %s=%d\n",
                              static_cast<long long>(stamp / kSecondNs),
                              static_cast<long long>(stamp % kSecondNs), kind,
                              pulseLineName(opt_.pulseLines), level ? 1 : 0);
        ssize_t ignored = write(links_.edges, line, static_cast<size_t>(length));
        (void)ignored;
    }

    void sendSentence()
    {
        char bytes[kSecondBytes];
        size_t length = buildSecond(opt_, sentenceSecond_, sentenceFault_, bytes, sizeof bytes);
        armRace(sentenceSecond_);
        enqueue(sentenceAt_, bytes, length);
        sentenceAt_ = 0;
        ++sentences_;
    }

    // The moment the next queued byte has fully arrived.
    int64_t byteDue() const
    {
        return burstStart_ + (burstSent_ + 1) * kBitsPerByte * kSecondNs / kBaud;
    }

    void enqueue(int64_t at, const char *data, size_t length)
    {
        if (queue_.empty()) {
            burstStart_ = std::max(at, lineFreeAt_);
            burstSent_ = 0;
        }
        queue_.push(data, length);
    }

    // Writes every byte due by limit in one go.
    void sendBytes(int64_t limit)
    {
        char out[kQueueSize];
        size_t count = 0;
        while (!queue_.empty() && byteDue() <= limit && count < sizeof out) {
            lineFreeAt_ = byteDue();
            out[count++] = queue_.pop();
            ++burstSent_;
        }
        ssize_t written = write(links_.master, out, count);
        if (written > 0)
            links_.port->rx.fetch_add(static_cast<uint32_t>(written));
    }

    void replayEvent()
    {
        const CaptureEvent &event = g_capture.events[replayNext_++];
        int64_t at = replayBase_ + event.atNs;
        if (event.kind == CaptureKind::Pulse)
            pulseEdge(true, at,
                      g_capture.pulseWidthNs ? g_capture.pulseWidthNs : opt_.pulseWidthNs);
        else
            enqueue(at, g_capture.pool + event.offset, event.length);
    }

    int startReplay(const char *path, char *reply, size_t size)
    {
        char err[256];
        if (readFile(path, g_captureText, sizeof g_captureText) != 0) {
            snprintf(reply, size, "error: cannot read %s: %s", path, strerror(errno));
            return -1;
        }
        if (parseCapture(g_captureText, &g_capture, err, sizeof err) != 0) {
            snprintf(reply, size, "error: %s: %s", path, err);
            return -1;
        }
        int64_t saved = nextTick_;
        int64_t savedSecond = tickSecond_;
        schedule(realtimeNs() + kReplayLeadNs);
        replayBase_ = nextTick_;
        nextTick_ = saved;
        tickSecond_ = savedSecond;
        replayNext_ = 0;
        replaying_ = true;
        sentenceAt_ = 0;
        return 0;
    }

    // Applies one command: options as key=value, send=HEX, replay=PATH,
    // status, stop. Nothing is applied unless every word is understood.
    void command(char *text, char *reply, size_t size)
    {
        OptionCommand options(opt_);
        char sendBytesBuf[kRequestSize / 2];
        int sendLength = 0;
        const char *replayPath = nullptr;
        bool stop = false;
        char err[256];
        char *save = nullptr;
        for (char *word = strtok_r(text, " \t\n", &save); word;
             word = strtok_r(nullptr, " \t\n", &save)) {
            if (strcmp(word, "stop") == 0) {
                stop = true;
            } else if (strcmp(word, "status") == 0) {
                // Every answer carries the status.
            } else if (strncmp(word, "send=", 5) == 0) {
                sendLength = decodeHex(word + 5, sendBytesBuf, sizeof sendBytesBuf);
                if (sendLength < 0) {
                    snprintf(reply, size, "error: send takes an even number of hexadecimal digits");
                    return;
                }
            } else if (strncmp(word, "replay=", 7) == 0) {
                replayPath = word + 7;
            } else if (options.apply(word, err, sizeof err) != 0) {
                snprintf(reply, size, "error: %s", err);
                return;
            }
        }
        if (replayPath != nullptr && startReplay(replayPath, reply, size) != 0)
            return;
        reconfigure(options.result());
        if (sendLength > 0)
            enqueue(realtimeNs(), sendBytesBuf, static_cast<size_t>(sendLength));
        stop_ = stop;
        snprintf(reply, size, "ok replaying=%d seconds=%lld edges=%lld", replaying_ ? 1 : 0,
                 static_cast<long long>(sentences_), static_cast<long long>(edges_));
    }

    void reconfigure(const ReceiverOptions &changed)
    {
        bool moved = changed.offsetNs != opt_.offsetNs;
        bool idleChanged =
            changed.pulseAsserts != opt_.pulseAsserts || changed.pulseLines != opt_.pulseLines;
        uint32_t released = opt_.pulseLines & ~changed.pulseLines;
        bool faultChanged = restartsFault(opt_, changed);
        opt_ = changed;
        if (faultChanged)
            faultLeft_ = opt_.faultCount;
        if (idleChanged)
            setIdle(released);
        publishHooks();
        if (moved)
            schedule(realtimeNs());
    }

    void serveCommand()
    {
        vyr::UniqueFd client(accept4(links_.control, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid())
            return;
        char text[kRequestSize];
        ssize_t length = recv(client.get(), text, sizeof text - 1, 0);
        if (length < 0)
            return;
        text[length] = '\0';
        char reply[kReplySize];
        command(text, reply, sizeof reply);
        send(client.get(), reply, strlen(reply), MSG_NOSIGNAL);
    }

    ReceiverOptions opt_;
    ReceiverLinks links_;
    bool stop_ = false;
    int faultLeft_ = 0;

    int64_t nextTick_ = 0;  // system time at which the receiver's second tickSecond_ begins
    int64_t tickSecond_ = 0;
    int64_t pulseEndAt_ = 0;  // 0: no pulse is on
    int64_t sentenceAt_ = 0;  // 0: no sentence is waiting
    int64_t sentenceSecond_ = 0;
    Fault sentenceFault_ = Fault::None;

    ByteQueue queue_;
    int64_t burstStart_ = 0;  // the line took up the queued bytes then
    int64_t burstSent_ = 0;
    int64_t lineFreeAt_ = 0;

    bool replaying_ = false;
    int64_t replayBase_ = 0;
    int replayNext_ = 0;

    long long sentences_ = 0;
    long long edges_ = 0;
};

}  // namespace

void runReceiver(const ReceiverOptions &options, const ReceiverLinks &links)
{
    Receiver receiver(options, links);
    receiver.run();
}

}  // namespace serialsim
