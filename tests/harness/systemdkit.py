"""systemdkit - for the tests of the firmware's package under systemd
(tests/system/systemd): the packaged appliance booted in a Container, and
what tells that it is synchronised, its daemons and its status."""

import contextlib

from vyrcontainer import Container
from vyrpackage import INIT, Appliance
from vyrsandbox import wait_for

SYNCHRONISED = "Synchronised (GPS)"
# dpkg, the boot of the daemons, clockset's first sample, syncwarden's 7 s,
# ntpd selecting the clock and the next 5-s poll, on a shared machine.
SYNC_TIMEOUT = 180
UNITS = {"satrefd": "vyr-satrefd.service", "supplyd": "vyr-supplyd.service",
         "syncwarden": "vyr-syncwarden.service"}
FIRMWARE_PROCESSES = ("satrefd", "supplyd", "syncwarden", "addrwarden", "ntpd", "clockset")
# The address on the container's Ethernet, which addrwarden shows.
ADDRESS = "192.0.2.10"


@contextlib.contextmanager
def booted_appliance():
    """A container with the simulated hardware and an Ethernet link, into
    which dpkg installed the build's package, which started the firmware;
    yielded once the appliance is synchronised."""
    with Container() as box:
        box.add_link("eth0", f"{ADDRESS}/24")
        box.start_hardware()
        Appliance(box, starts=True).install()
        wait_synchronised(box)
        yield box


def restarted_if_stopped(box):
    """After a test that may leave the firmware stopped: started and
    synchronised again."""
    result = box.systemctl("start", "vyr.service")
    assert result.returncode == 0, result.stderr
    wait_synchronised(box)


def ntpd_selects_gps(box):
    """ntpd has the receiver's clock as its system peer."""
    listing = box.run(["ntpq", "-pn"]).stdout
    return any(line.startswith("*") and ".GPS." in line for line in listing.splitlines())


def synchronised(box):
    return box.display_lines()[3] == SYNCHRONISED and ntpd_selects_gps(box)


def wait_synchronised(box):
    wait_for(lambda: synchronised(box), timeout=SYNC_TIMEOUT, interval=0.5,
             message=f"not synchronised: panel {box.display_lines()}")


def status(box):
    """The init script's status: (exit code, lines)."""
    result = box.run([INIT, "status"])
    return result.returncode, result.stdout.splitlines()


def firmware_pids(box):
    return {name: box.pidof(name) for name in FIRMWARE_PROCESSES}


def fresh_samples(box):
    """Waits until satrefd's unit gets samples newer than now."""
    count = box.shm_time(1)["count"]
    wait_for(lambda: box.shm_time(1)["count"] != count, timeout=60,
             message="no new sample in unit 1")
