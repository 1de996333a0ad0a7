// intake.cpp - command line, the receiver's port and the receive loop that
// frames its byte stream into NMEA lines.
#include "satrefd.h"
#include "vyrutil.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

// Cleared only by serviceSignals on SIGTERM; receiveLoop tests it before each byte it reads.
int g_running = 1;
int g_debug = 0;
int g_verboseMode = 0;
// Stays -1 until openPort succeeds, and flushPort does nothing while it is -1.
int g_portFd = -1;
PulseEdge g_pulseEdge = PulseEdge::kAssert;
PulseLine g_pulseLine = PulseLine::kDsr;

namespace {

// Applies the settings of the open file. A missing "DEBUG" leaves g_debug
// alone at start-up and switches debug output off on reload; a missing or
// unknown "PULSELINE" or "PULSEEDGE" means DSR and its asserting edge.
SettingsReading takeSettings(bool debugOffWhenMissing)
{
    // DEBUG is changed only when the key is present, unless debugOffWhenMissing asks for 0.
    int value = 0;
    if (vyrconfig_get_int("DEBUG", &value) == 0)
        g_debug = value;
    else if (debugOffWhenMissing)
        g_debug = 0;

    SettingsReading reading;
    // Both pulse settings are reset to their defaults before each read, so a key removed before a
    // reload falls back to DSR and the asserting edge instead of keeping the previous value.
    g_pulseLine = PulseLine::kDsr;
    if (vyrconfig_get_string("PULSELINE", reading.pulseLineValue.data(),
                             reading.pulseLineValue.size()) == 0)
        reading.unknownPulseLine = !vyr::parsePulseLine(reading.pulseLineValue.data(), g_pulseLine);
    g_pulseEdge = PulseEdge::kAssert;
    if (vyrconfig_get_string("PULSEEDGE", reading.pulseEdgeValue.data(),
                             reading.pulseEdgeValue.size()) == 0)
        reading.unknownPulseEdge = !vyr::parsePulseEdge(reading.pulseEdgeValue.data(), g_pulseEdge);
    return reading;
}

void reloadSettings()
{
    logger_print(LOG_INFO, "Reloading GPS daemon...");
    // When the file cannot be opened, every current setting stays as it is and only the status is
    // logged.
    int status = vyrconfig_open(VYR_CONFIG_PATH);
    if (status != 0) {
        logger_printf(LOG_INFO, "Failed to open config (%u)", static_cast<unsigned>(status));
        return;
    }
    SettingsReading reading = takeSettings(true);
    vyrconfig_close();
    reportSettings(reading);
}

}  // namespace

void pauseAfterReadFailure(unsigned seconds)
{
    // A signal cuts the pause short, so neither SIGTERM nor SIGHUP waits for it.
    timespec pause = {static_cast<time_t>(seconds), 0};
    nanosleep(&pause, nullptr);
}

CommandLine parseCommandLine(int argc, const char *const *argv)
{
    CommandLine result;
    // With no argument at all, main prints the usage text and exits with 1.
    if (argc < 2) {
        result.usage = true;
        return result;
    }
    result.port = argv[1];
    // With exactly two arguments the first is taken as a flag: "-d /dev/ttyS0" sets debug, "-v
    // /dev/ttyS0" sets verbose, and any other first argument sets neither; the port is always the
    // second. With three or more arguments the first is the port and the rest are ignored.
    if (argc == 3) {
        result.debug = str_equal(argv[1], "-d") != 0;
        result.verbose = !result.debug && str_equal(argv[1], "-v") != 0;
        result.port = argv[2];
    }
    return result;
}

bool LineFramer::push(char byte)
{
    // While hunting, every byte up to and including a line feed is dropped. The stream's first
    // partial line is therefore lost, and in "\r\n" input the line feed after each carriage return
    // opens the next line.
    if (!collecting_) {
        if (byte == '\n') {
            collecting_ = true;
            length_ = 0;
        }
        return false;
    }
    if (byte == '\r') {
        buffer_[length_] = '\0';
        collecting_ = false;
        return true;
    }
    // In a 128-byte buffer the line is cut after 127 bytes so that the terminator still fits. The
    // cut leaves the framer hunting, so the rest of that line is dropped until the next line feed.
    buffer_[length_++] = byte;
    if (byte == '\n' || length_ == buffer_.size() - 1) {
        buffer_[length_] = '\0';
        collecting_ = false;
        return true;
    }
    return false;
}

void setPortAttributes(termios &attributes)
{
    cfmakeraw(&attributes);
    cfsetispeed(&attributes, B4800);
    cfsetospeed(&attributes, B4800);
    attributes.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE);
    attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    attributes.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
    attributes.c_cflag |= CS8 | CREAD | CLOCAL;
}

void configurePort(int fd)
{
    termios attributes = {};
    tcgetattr(fd, &attributes);
    setPortAttributes(attributes);
    // TCSAFLUSH also discards any input that arrived before the new attributes took effect.
    tcsetattr(fd, TCSAFLUSH, &attributes);
}

void flushPort()
{
    if (g_portFd != -1)
        tcflush(g_portFd, TCIFLUSH);
}

SettingsReading readSettings()
{
    // A missing file yields a reading with no warnings; the globals keep their initial values.
    if (vyrconfig_open(VYR_CONFIG_PATH) != 0)
        return {};
    SettingsReading reading = takeSettings(false);
    vyrconfig_close();
    return reading;
}

void reportSettings(const SettingsReading &reading)
{
    if (reading.unknownPulseLine) {
        logger_printf(LOG_WARNING, "Unknown PULSELINE value \"%s\": waiting for the pulse on DSR",
                      reading.pulseLineValue.data());
    }
    if (reading.unknownPulseEdge) {
        logger_printf(LOG_WARNING,
                      "Unknown PULSEEDGE value \"%s\": stamping the edge that asserts %s",
                      reading.pulseEdgeValue.data(), vyr::pulseLineName(g_pulseLine));
    }
}

int serviceSignals()
{
    // The g_running test makes SIGTERM log only once, because the request flag itself is never
    // cleared here.
    if (vyr::g_termRequested && g_running) {
        logger_print(LOG_INFO, "SIGTERM received.");
        g_running = 0;
    }
    if (vyr::g_hupRequested && g_running) {
        // The flag is cleared before the reload, so a SIGHUP arriving during the reload causes
        // another one on the next pass.
        vyr::g_hupRequested = 0;
        reloadSettings();
    }
    return g_running;
}

void receiveLoop(void (*onLine)(char *line), void (*pause)(unsigned seconds))
{
    g_feed = FeedState{};
    LineFramer framer;
    while (serviceSignals()) {
        char byte = 0;
        // One byte per read keeps framing simple; a return of 0 (hang-up) falls into the failure
        // branch below.
        ssize_t got = read(g_portFd, &byte, 1);
        if (got == 1) {
            if (framer.push(byte))
                onLine(framer.line());
        } else if (got < 0 && errno == EINTR) {
            // A signal: the loop's test point acts on it.
        } else {
            // An error, or the end of a hung-up line, which would otherwise
            // spin at real-time priority.
            framer.abandon();
            pause(kReadFailurePauseSeconds);
        }
    }
}

void onExit()
{
    vyr::closeFd(g_portFd);
    logger_print(LOG_INFO, "Satrefd stopped.");
    logger_close();
}

bool goBackground()
{
    if (!vyr::goBackground(logger_print))
        return false;
    // The shell commands run every second must not inherit the pulse
    // stamper's priority.
    sched_param param = {};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    // SCHED_RESET_ON_FORK makes children start with normal scheduling.
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0)
        logger_print(LOG_WARNING, "Unable to set realtime scheduling");
    return true;
}

bool openPort(const char *path)
{
    // O_NOCTTY keeps the serial port from becoming the daemon's controlling terminal.
    g_portFd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (g_portFd == -1) {
        fprintf(stderr, "Couldn't open port %s\n", path);
        return false;
    }
    configurePort(g_portFd);
    logger_print(LOG_DEBUG, "Port opened. Flushing buffers");
    flushPort();
    return true;
}
