/* A C11 program linked against the shared library, as outside readers are:
 * every exported global holds what the library's own functions return and
 * work with, not a copy of its own that never changes. */
#include "vyrbase.h"

#include <stdio.h>
#include <string.h>

/* Counts failed checks. main exits with 1 when any check failed and with 2 when the settings file
   could not be written. */
static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "exported data: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    static const char path[] = "/vyr/etc/exported.conf";
    /* The settings file is written first, so the stream check has a known first line to compare. */
    FILE *settings = fopen(path, "w");
    if (settings == NULL || fputs("KEY=value\n", settings) < 0 || fclose(settings) != 0) {
        perror(path);
        return 2;
    }

    /* Runs before any library call, so the globals must still be null or empty until a getter or
       vyrconfig_open fills them. */
    check(g_pAlertMem == NULL && g_pPSUMem == NULL && g_configFile == NULL &&
              g_configFileName[0] == '\0',
          "the globals start empty");

    ShmAlert *alert = getShmAlert();
    check(alert != NULL && g_pAlertMem == alert, "g_pAlertMem is the mailbox getShmAlert returns");
    ShmPSU *psu = getShmPSU();
    check(psu != NULL && g_pPSUMem == psu, "g_pPSUMem is the record getShmPSU returns");
    /* Each display slot is fetched once, and the global array entry must be the very pointer
       returned. */
    for (uint32_t n = 0; n < VYR_DISPLAY_LINES; ++n) {
        ShmDisplayLine *shown = getShmDisp(n);
        check(shown != NULL && g_pDisplayMem[n] == shown,
              "g_pDisplayMem holds the line getShmDisp returns");
    }
    addAlert(VYR_ALERT_LOSS, "C reader", "through the global");
    check(g_pAlertMem != NULL && strcmp(g_pAlertMem->message, "through the global") == 0,
          "an alert posted shows through g_pAlertMem");

    check(vyrconfig_open(path) == 0, "the settings file opens");
    check(strcmp(g_configFileName, path) == 0, "g_configFileName is the path opened");
    char line[32] = "";
    /* Reading the first line through g_configFile shows that it is the stream the library opened,
       still at its start. */
    check(g_configFile != NULL && fgets(line, sizeof line, g_configFile) != NULL &&
              strcmp(line, "KEY=value\n") == 0,
          "g_configFile is the open settings stream");
    vyrconfig_close();
    check(g_configFile == NULL, "g_configFile is empty once closed");

    return failures == 0 ? 0 : 1;
}
