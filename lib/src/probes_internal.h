// probes_internal.h - the system probes' parsing, kept pure for the unit
// tests, and their cached descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyr::probes {

// Descriptors of the file probes, opened on first use and kept.
extern int g_uptime_fd;
extern int g_loadavg_fd;
extern int g_hostname_fd;
extern int g_modelName_fd;

// Days, hours of the day and minutes of the hour from /proc/uptime's text.
bool parseUptime(const char *text, int32_t *days, int32_t *hours, int32_t *minutes);

// The three load averages; the numbers converted are stored even when fewer than three.
bool parseLoad(const char *text, float *load1, float *load5, float *load15);

// Copies text at size and drops the copy's last character (the file's line
// feed); size 0 leaves dest as it is.
void copyLessLastChar(char *dest, const char *text, size_t size);

// The process id that a pid file's text names; false when it names none.
bool parsePid(const char *text, unsigned *pid);

}  // namespace vyr::probes
