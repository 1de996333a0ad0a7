// syslog_parse.h - splits a local syslog datagram into its parts.
#pragma once

#include <cstddef>

namespace vyrsim {

struct SyslogRecord {
    int facility = 1;  // "user", as for a datagram without a priority
    int level = 5;     // "notice"
    const char *ident = nullptr;
    size_t identLength = 0;
    long pid = -1;  // -1: the sender gave none
    const char *text = nullptr;
    size_t textLength = 0;
};

// Parses "<PRI>Mmm dd hh:mm:ss ident[pid]: text", the form glibc's syslog()
// sends to /dev/log; the time stamp, the pid and the whole tag are optional.
// Trailing line feeds and NULs are not part of the text. The record points
// into data.
SyslogRecord parseSyslog(const char *data, size_t length);

}  // namespace vyrsim
