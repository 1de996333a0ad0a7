// lfrefd.cpp - stand-in for the radio reference-clock daemon: while the
// simulated radio is in contact it touches /tmp/radant every second, as the
// real daemon does for every message from its receiver.
//
//   lfrefd [-c CONTROL]    in contact while CONTROL exists
//                          (default /vyr/tmp/lfrefd.contact)
#include "vyrutil.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr const char *kDefaultControl = "/vyr/tmp/lfrefd.contact";
constexpr const char *kContactFlag = "/tmp/radant";

volatile sig_atomic_t g_running = 1;

void onStop(int) { g_running = 0; }

}  // namespace

int main(int argc, char **argv)
{
    const char *control = kDefaultControl;
    if (argc == 3 && strcmp(argv[1], "-c") == 0) {
        control = argv[2];
    } else if (argc != 1) {
        fprintf(stderr, "usage: lfrefd [-c CONTROL]\n");
        return 2;
    }
    vyr::catchSignal(SIGTERM, onStop);
    vyr::catchSignal(SIGINT, onStop);
    while (g_running) {
        if (access(control, F_OK) == 0)
            vyr::touchFlag(kContactFlag);
        timespec pause = {1, 0};
        nanosleep(&pause, nullptr);
    }
    return 0;
}
