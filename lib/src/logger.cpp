// logger.cpp - the four-call syslog wrapper; messages are never formats.
#include "vyrbase.h"

#include <array>
#include <cstdarg>
#include <syslog.h>

namespace {
// vsnprintf cuts a longer message to 255 bytes and still terminates it.
constexpr size_t kLogMessageSize = 256;
}

extern "C" {

void logger_init(const char *ident)
{
    // A null or empty ident skips openlog, leaving syslog with its default identity and options.
    if (ident != nullptr && *ident != '\0')
        openlog(ident, LOG_PID | LOG_CONS, LOG_DAEMON);
}

void logger_close(void) { closelog(); }

void logger_print(int priority, const char *text)
{
    // The text goes in as the argument of "%s", so a '%' in it is printed as is.
    if (text != nullptr && *text != '\0')
        syslog(priority, "%s", text);
}

void logger_printf(int priority, const char *format, ...)
{
    if (format == nullptr || *format == '\0')
        return;
    std::array<char, kLogMessageSize> message{};
    va_list args;
    va_start(args, format);
    vsnprintf(message.data(), message.size(), format, args);
    va_end(args);
    syslog(priority, "%s", message.data());
}

}  // extern "C"
