// port_main.cpp - vyr-port: creates a simulated serial port or the console.
#include "port.h"
#include "simproc.h"
#include "simstate.h"

#include <cstdio>
#include <cstring>

// Creates /dev/NAME as a simulated serial port, or the console when `--console` comes first, then
// keeps it alive in servePort, which never returns. Bad arguments exit with 2, and a failed
// creation or goBackground exits with 1. Creation comes before goBackground, so its failure shows
// in this process's exit status.
int main(int argc, char **argv)
{
    bool console = argc == 3 && strcmp(argv[1], "--console") == 0;
    if (argc != 2 && !console) {
        fprintf(stderr,
                "usage: vyr-port [--console] NAME\n"
                "  creates /dev/NAME as a simulated serial port (or console) and keeps it\n");
        return 2;
    }
    serialsim::HeldPort port;
    char err[256];
    const char *name = argv[argc - 1];
    if (serialsim::createPort(name, console ? serialsim::kKindConsole : serialsim::kKindSerial,
                              &port, err, sizeof err) != 0) {
        fprintf(stderr, "vyr-port: %s\n", err);
        return 1;
    }
    if (serialsim::goBackground() != 0) {
        perror("vyr-port: fork");
        return 1;
    }
    serialsim::servePort(port);
}
