/* The public header compiles as C11: outside readers use the same records. */
#include "vyrbase.h"

int main(void)
{
    ShmTime sample = {0};
    ShmDisplayLine line = {0};
    ShmAlert alert = {0};
    ShmPSU psu = {0};
    const char *commands[] = {VYR_NTPD_START_CMD, VYR_NTPQ_SYNC_POLL_CMD, VYR_HWCLOCK_WRITE_CMD};
    return (int)(sample.valid + line.updated + alert.pending + psu.state) + (commands[0] == 0);
}
