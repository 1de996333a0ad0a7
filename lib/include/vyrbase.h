/*
 * vyrbase.h - public interface of libvyrbase, the appliance's shared runtime
 * library: text utilities and logging, the settings file, the shared-memory
 * records, system probes and the commands run against the NTP tools.
 *
 * Compiles as C11 and as C++; programs outside the firmware (the panel and
 * alert daemons) read the same shared-memory records through this header.
 */
#ifndef VYRBASE_H
#define VYRBASE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#if defined(__GNUC__)
#define VYR_EXPORT __attribute__((visibility("default")))
#define VYR_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VYR_EXPORT
#define VYR_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
#define VYR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define VYR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Text utilities and logging ---------------------------------------- */

/* 1 when both strings are equal, byte for byte. */
VYR_EXPORT int str_equal(const char *first, const char *second);
/* 1 when first is non-empty and second begins with it, ignoring ASCII case. */
VYR_EXPORT int str_nocase_equal(const char *first, const char *second);
/* Copy at most size - 1 characters; always terminated; a null source empties. */
VYR_EXPORT void str_cpy(char *dest, const char *src, size_t size);
/* Append while the result stays at most size - 2 characters; a null source empties. */
VYR_EXPORT void str_cat(char *dest, const char *src, size_t size);
/* Number of fields on delim; a delimiter in the last position opens none. */
VYR_EXPORT unsigned int numtok(const char *str, char delim);
/* Reentrant split on one delimiter that never returns an empty field. */
VYR_EXPORT char *safe_strtok(char *str, char delim, char **pos);
/* 1 for a non-empty run of decimal digits. */
VYR_EXPORT int isnum(const char *str);

/* Open syslog as ident (facility daemon, with pid); a null or empty ident does nothing. */
VYR_EXPORT void logger_init(const char *ident);
VYR_EXPORT void logger_close(void);
/* Send text as it is; a null or empty text sends nothing. */
VYR_EXPORT void logger_print(int priority, const char *text);
/* Send the formatted text, cut to 255 characters. */
VYR_EXPORT void logger_printf(int priority, const char *format, ...) VYR_PRINTF(2, 3);

/* ---- Settings file ------------------------------------------------------ */

#define VYR_CONFIG_PATH "/vyr/etc/tembor.conf"
#define VYR_CONFIG_NAME_SIZE 260

/* The open settings file, or null. */
VYR_EXPORT extern FILE *g_configFile;
/* Path of the last successful open. */
VYR_EXPORT extern char g_configFileName[VYR_CONFIG_NAME_SIZE];

/* 0 opened; 1 null, empty or too long a path (VYR_CONFIG_NAME_SIZE characters
 * or more); 2 cannot be opened. On 1 and 2 the open file stays. */
VYR_EXPORT int vyrconfig_open(const char *path);
VYR_EXPORT void vyrconfig_close(void);
/* 0 found and copied (at most size - 1 characters); 1 not found or no file open. */
VYR_EXPORT int vyrconfig_get_string(const char *key, char *value, uint32_t size);
/* 0 found with an all-digit value and stored; 1 otherwise. */
VYR_EXPORT int vyrconfig_get_int(const char *key, int *value);
/* Rewrites every line of key as "key=value", or appends that line, in a
 * temporary file in /vyr/tmp that is flushed to disk and renamed over the
 * open settings file, which is then open again. Statuses:
 *   VYR_CONFIG_WRITTEN       the new content is in place and on disk;
 *   VYR_CONFIG_NOT_OPEN      no file was open, or the rewritten file cannot be
 *                            reopened (it is in place, but no file is open);
 *   VYR_CONFIG_NO_TEMP_FILE  the temporary file cannot be created;
 *   VYR_CONFIG_NOT_REPLACED  the rewritten file cannot be renamed over the
 *                            settings file (another file system, say);
 *   VYR_CONFIG_NOT_WRITTEN   the new content cannot be written in full: reading
 *                            the settings file, or a write, the flush or the
 *                            close of the temporary file failed (a full disk).
 * No status leaves the settings file cut short or a temporary file behind.
 * After 2, 3 and 4 the settings file is open with its old content, byte for
 * byte; the one exception is a 4 when only the flush of the directory after
 * the rename failed: the whole new content is then in place and open, but a
 * power cut may bring the old content back. */
#define VYR_CONFIG_WRITTEN 0
#define VYR_CONFIG_NOT_OPEN 1
#define VYR_CONFIG_NO_TEMP_FILE 2
#define VYR_CONFIG_NOT_REPLACED 3
#define VYR_CONFIG_NOT_WRITTEN 4
VYR_EXPORT int vyrconfig_set_string(const char *key, const char *value);

/* ---- Shared-memory segments --------------------------------------------- */

#define VYR_DISPLAY_KEY_BASE 0x44495030u /* "DIP0" + line */
#define VYR_ALERT_KEY 0x44496030u        /* "DI`0" */
#define VYR_PSU_KEY 0x44497030u          /* "DIp0" */
#define VYR_NTP_SHM_KEY_BASE 0x4E545030u /* "NTP0" + unit */

#define VYR_DISPLAY_LINES 6
#define VYR_DISPLAY_TEXT_SIZE 21
#define VYR_ALERT_SOURCE_SIZE 64
#define VYR_ALERT_MESSAGE_SIZE 256

/* Alert levels used by the firmware's writers. */
#define VYR_ALERT_LOSS 2
#define VYR_ALERT_FAILURE 3

/* Power-supply states. */
#define VYR_PSU_SINGLE 0
#define VYR_PSU_BOTH_ON 1
#define VYR_PSU_1_OFF 2
#define VYR_PSU_2_OFF 3

typedef struct ShmDisplayLine {
    int32_t updated;
    char text[VYR_DISPLAY_TEXT_SIZE];
} ShmDisplayLine;

typedef struct ShmAlert {
    int32_t pending;
    int32_t level;
    char source[VYR_ALERT_SOURCE_SIZE];
    char message[VYR_ALERT_MESSAGE_SIZE];
} ShmAlert;

typedef struct ShmPSU {
    int32_t updated;
    int32_t state;
} ShmPSU;

/* The NTP shared-memory reference-clock record, mode 1, 64-bit time_t. */
typedef struct ShmTime {
    int32_t mode;
    int32_t count;
    int64_t clockTimeStampSec;
    int32_t clockTimeStampUSec;
    int64_t receiveTimeStampSec;
    int32_t receiveTimeStampUSec;
    int32_t leap;
    int32_t precision;
    int32_t nsamples;
    int32_t valid;
    uint32_t clockTimeStampNSec;
    uint32_t receiveTimeStampNSec;
    int32_t dummy[8];
} ShmTime;

VYR_STATIC_ASSERT(sizeof(ShmDisplayLine) == 28, "ShmDisplayLine size");
VYR_STATIC_ASSERT(offsetof(ShmDisplayLine, updated) == 0, "ShmDisplayLine.updated");
VYR_STATIC_ASSERT(offsetof(ShmDisplayLine, text) == 4, "ShmDisplayLine.text");

VYR_STATIC_ASSERT(sizeof(ShmAlert) == 328, "ShmAlert size");
VYR_STATIC_ASSERT(offsetof(ShmAlert, pending) == 0, "ShmAlert.pending");
VYR_STATIC_ASSERT(offsetof(ShmAlert, level) == 4, "ShmAlert.level");
VYR_STATIC_ASSERT(offsetof(ShmAlert, source) == 8, "ShmAlert.source");
VYR_STATIC_ASSERT(offsetof(ShmAlert, message) == 72, "ShmAlert.message");

VYR_STATIC_ASSERT(sizeof(ShmPSU) == 8, "ShmPSU size");
VYR_STATIC_ASSERT(offsetof(ShmPSU, updated) == 0, "ShmPSU.updated");
VYR_STATIC_ASSERT(offsetof(ShmPSU, state) == 4, "ShmPSU.state");

VYR_STATIC_ASSERT(sizeof(ShmTime) == 96, "ShmTime size");
VYR_STATIC_ASSERT(offsetof(ShmTime, mode) == 0, "ShmTime.mode");
VYR_STATIC_ASSERT(offsetof(ShmTime, count) == 4, "ShmTime.count");
VYR_STATIC_ASSERT(offsetof(ShmTime, clockTimeStampSec) == 8, "ShmTime.clockTimeStampSec");
VYR_STATIC_ASSERT(offsetof(ShmTime, clockTimeStampUSec) == 16, "ShmTime.clockTimeStampUSec");
VYR_STATIC_ASSERT(offsetof(ShmTime, receiveTimeStampSec) == 24, "ShmTime.receiveTimeStampSec");
VYR_STATIC_ASSERT(offsetof(ShmTime, receiveTimeStampUSec) == 32, "ShmTime.receiveTimeStampUSec");
VYR_STATIC_ASSERT(offsetof(ShmTime, leap) == 36, "ShmTime.leap");
VYR_STATIC_ASSERT(offsetof(ShmTime, precision) == 40, "ShmTime.precision");
VYR_STATIC_ASSERT(offsetof(ShmTime, nsamples) == 44, "ShmTime.nsamples");
VYR_STATIC_ASSERT(offsetof(ShmTime, valid) == 48, "ShmTime.valid");
VYR_STATIC_ASSERT(offsetof(ShmTime, clockTimeStampNSec) == 52, "ShmTime.clockTimeStampNSec");
VYR_STATIC_ASSERT(offsetof(ShmTime, receiveTimeStampNSec) == 56, "ShmTime.receiveTimeStampNSec");
VYR_STATIC_ASSERT(offsetof(ShmTime, dummy) == 60, "ShmTime.dummy");

/* Attachments, filled on first successful attach and kept for the process. */
VYR_EXPORT extern ShmDisplayLine *g_pDisplayMem[VYR_DISPLAY_LINES];
VYR_EXPORT extern ShmAlert *g_pAlertMem;
VYR_EXPORT extern ShmPSU *g_pPSUMem;

/* Display line 0..5, attached once and cached; null above 5 or on failure. */
VYR_EXPORT ShmDisplayLine *getShmDisp(uint32_t line);
VYR_EXPORT ShmAlert *getShmAlert(void);
VYR_EXPORT ShmPSU *getShmPSU(void);
/* A new attachment of NTP shared-memory unit on every call; null on failure. */
VYR_EXPORT ShmTime *getShmTime(int32_t unit);

/* Show text (at most 20 characters) on a display line and mark it updated. */
VYR_EXPORT void addDisplayLine(uint32_t line, const char *text);
VYR_EXPORT void addDisplayLinef(uint32_t line, const char *format, ...) VYR_PRINTF(2, 3);
/* Post an alert; waits a short while for a busy mailbox, then drops it. */
VYR_EXPORT void addAlert(int32_t level, const char *source, const char *message);
VYR_EXPORT void addAlertf(int32_t level, const char *source, const char *format, ...)
    VYR_PRINTF(3, 4);
/* Write one reference-clock sample with the mode-1 store order. */
VYR_EXPORT void setShmTime(ShmTime *shm, int32_t leap, double clockTime, double receiveTime,
                           float precision);
VYR_EXPORT void setShmTimeS(ShmTime *shm, struct timeval clockTime, struct timeval receiveTime,
                            int32_t leap, float precision);

/* ---- System information probes ------------------------------------------ */

/* Status codes of the probes. */
#define VYR_PROBE_OK 0
#define VYR_PROBE_UNUSABLE 1
#define VYR_PROBE_NO_FILE 101
#define VYR_PROBE_READ_FAILED 102

/* Size of each entry that getSystemIPsAndAdapterNames fills. */
#define VYR_IP_ENTRY_SIZE 64

VYR_EXPORT int getSystemUptime(int32_t *days, int32_t *hours, int32_t *minutes);
VYR_EXPORT int getSystemLoad(float *load1, float *load5, float *load15);
VYR_EXPORT int getSystemMemoryUsage(uint32_t *total, uint32_t *used);
VYR_EXPORT int getSystemName(char *name, uint32_t size);
VYR_EXPORT int getKernelVersion(char *version, uint32_t size);
VYR_EXPORT int getModelName(char *name, uint32_t size);
VYR_EXPORT int getPatchVersion(char *version, uint32_t size);
/* The NTP version line, its line feed kept when it fits. */
VYR_EXPORT int getNTPVersion(char *version, uint32_t size);
/* "name - address" for each up IPv4 address; returns the number written. */
VYR_EXPORT int getSystemIPsAndAdapterNames(char **entries, uint32_t count);
/* One line per IPv4 address that ifconfig lists but 127.0.0.1, at most 19
 * characters; returns the number written. */
VYR_EXPORT int getSystemIPs(char **entries, uint32_t count);
/* 0 when the pid file names no live process but the caller; 1 while it does. */
VYR_EXPORT int waitForPID(const char *path, uint32_t attempts);

/* ---- Commands run against the NTP tools ---------------------------------- */

/* Started with popen and held; pclose waits for the command to end. */
#define VYR_NTPD_START_CMD "/usr/sbin/ntpd -x -D 9 -c /etc/ntp.conf"
/* Ends every process of that name. kill runs only when pidof finds one: a
   bare kill would only print its usage into the caller's log. */
#define VYR_KILL_BY_NAME_CMD(name) "pids=`pidof " name "` && kill $pids"
/* Ends every process named ntpd. */
#define VYR_NTPD_KILL_CMD VYR_KILL_BY_NAME_CMD("ntpd")
/* Remote and refid of the system peer or a PPS peer, joined by '-'. */
#define VYR_NTPQ_SYNC_POLL_CMD "ntpq -p | grep -e '*' -e 'oP' | awk '{printf \"%s-%s\", $1, $2}'"
/* Refid of the first system-peer or PPS-peer line. */
#define VYR_NTPQ_TIME_SOURCE_CMD "ntpq -p | grep -e '*' -e 'oP' | awk '{print $2}'"
/* Refid of the system peer. */
#define VYR_NTPQ_SYSPEER_REFID_CMD "ntpq -p | grep '*' | awk '{print $2}'"
/* Second word of the version line. */
#define VYR_NTPQ_VERSION_CMD "ntpq --version | awk '{ print $2 }'"
#define VYR_NTPQ_VERSION_FIRST_LINE_CMD "ntpq --version | head -n 1 | awk '{print $2}'"
/* Exit status 0 when the local server answers with usable time. */
#define VYR_NTPDIG_LOCAL_CMD "ntpdig 127.0.0.1 2>/dev/null 1>/dev/null"
/* Exit status 0 when the local server answers. */
#define VYR_NTPDATE_LOCAL_CMD "ntpdate -u -q 127.0.0.1 2>/dev/null 1>/dev/null"
/* Copies the system time to the hardware clock. */
#define VYR_HWCLOCK_WRITE_CMD "hwclock -w 1>/dev/null"

#ifdef __cplusplus
}
#endif

#endif /* VYRBASE_H */
