"""Another local user plants symbolic links at every flag path under /tmp,
leading into /etc and /vyr/etc, before the appliance boots from its package,
and FIFOs while it runs. The daemons run as root: through a fix, a fix loss,
a supply change and a change of talker they create, follow, write and stamp
nothing outside /tmp, never wait on a FIFO, and every flag still tells what
it told. On both boot paths that ship: the init script under the sandbox's
own init, and the hardened units under systemd."""

import contextlib
import os
import stat

import pytest
from vyrcontainer import Container
from vyrpackage import DAEMONS, STATE_FILES, Appliance
from vyrsandbox import Sandbox, wait_for

# From the start: syncwarden's 2 s, clockset's first sample, 5 s, ntpd
# selecting the clock and the next 5-s poll; generous, as the machine is shared.
SYNC_TIMEOUT = 180
# A few of satrefd's lines, or one or two of syncwarden's 5-s passes.
FLAG_TIMEOUT = 40
ATTACKER = "nobody"

# Where each planted link leads: missing files under /etc that must not be
# created (/etc/nologin would lock every user out), files under /vyr/etc
# (the settings among them) that must not change, and directories that a
# move must not put a flag into.
PLANTED = {
    "/tmp/gpsant": "/etc/plantedgpsant",
    "/tmp/gpsvalid": "/etc/plantedgpsvalid",
    "/tmp/_gps": "/etc/planted_gps",
    "/tmp/ogpsant": "/etc",
    "/tmp/radant": "/vyr/etc/planted_radant",
    "/tmp/oradant": "/vyr/etc",
    "/tmp/_GPRMC": "/vyr/etc/planted_GPRMC",
    "/tmp/_GNRMC": "/etc/planted_GNRMC",
    "/tmp/GPSLogFile": "/vyr/etc/planted_GPSLogFile",
    "/tmp/GPSLogFile.txt": "/vyr/etc/planted_GPSLogFile.txt",
    "/tmp/ntpsync": "/etc/nologin",
    "/tmp/ntpsyncsrc": "/vyr/etc/tembor.conf",
    "/tmp/_psu1": "/etc/planted_psu1",
    "/tmp/_psu2": "/vyr/etc/planted_psu2",
}
EXISTING_TARGETS = [t for t in PLANTED.values() if t.startswith("/vyr/etc/planted")]
GUARDED_TREES = ("/etc", "/vyr")
# The one file there that the appliance writes as it boots: cfgforge's.
WRITTEN_AT_BOOT = {"/etc/ntp.conf"}


def test_every_flag_path_is_covered():
    assert set(PLANTED) == {p for p in STATE_FILES if p.startswith("/tmp/")} | {"/tmp/radant"}


def tree_state(sb):
    """{path: (kind, size, modification time)} of everything under the guarded trees."""
    found = {}
    for top in GUARDED_TREES:
        host_top = sb.path(top)
        for directory, names, files in os.walk(host_top):
            for name in names + files:
                host = os.path.join(directory, name)
                info = os.lstat(host)
                inside = top + host[len(host_top):]
                found[inside] = (stat.S_IFMT(info.st_mode), info.st_size, info.st_mtime_ns)
    return found


def attacker(sb, command):
    result = sb.run(command, user=ATTACKER)
    assert result.returncode == 0, result.stdout + result.stderr


def own_flag_file(sb, path):
    """A regular file of root's, with no other name."""
    try:
        info = os.lstat(sb.path(path, follow=False))
    except FileNotFoundError:
        return False
    return stat.S_ISREG(info.st_mode) and info.st_uid == 0 and info.st_nlink == 1


def absent(sb, path):
    return not os.path.lexists(sb.path(path, follow=False))


def wait_flags(sb, present=(), gone=(), message=""):
    wait_for(lambda: all(own_flag_file(sb, p) for p in present) and
             all(absent(sb, p) for p in gone), timeout=FLAG_TIMEOUT, interval=0.2,
             message=f"{message}: expected {present} as flag files and {gone} absent; "
                     f"/tmp holds {sb.run('ls -l /tmp').stdout}")


def log_copy(sb):
    """The rejection log's copy, in satrefd's working directory (beside the
    flags when that is /tmp, where a link is planted in its place too)."""
    pid = sb.pidof("satrefd")[0]
    return os.path.join(os.readlink(f"/proc/{sb.init_pid}/root/proc/{pid}/cwd"), "GPSLogFile.txt")


def plant_fifos(sb, paths):
    """FIFOs of the attacker's in place of whatever is at the paths, as if
    each name had been found free; a name the daemons take back in between
    is tried again."""
    script = " ".join(
        f'i=0; until rm -f {p} && setpriv --reuid={ATTACKER} --regid=nogroup --clear-groups '
        f'mkfifo {p} 2>/dev/null; do i=$((i + 1)); [ $i -lt 50 ] || exit 1; done;'
        for p in paths)
    result = sb.run(script)
    assert result.returncode == 0, result.stdout + result.stderr


@contextlib.contextmanager
def under_init_script():
    """The sandbox's own init: the package installed with every service
    start refused, the supplies on and the receiver sending."""
    with Sandbox(firmware=False, ports=("ttyS0", "ttyS1")) as sb:
        appliance = Appliance(sb)
        appliance.install()
        sb.modem("ttyS1", dsr=True, dcd=True)
        yield sb, appliance, sb.receiver("ttyS0", extra=["GSV"])


@contextlib.contextmanager
def under_systemd():
    """systemd in a container over the sandbox: dpkg installs the package
    and starts the firmware's units, as on a Debian host; they are stopped
    again, so that the plants wait for their next start."""
    with Container() as box:
        rx = box.start_hardware()
        rx.set(extra=["GSV"])
        appliance = Appliance(box, starts=True)
        appliance.install()
        result = appliance.init("stop")
        assert result.returncode == 0, result.stdout + result.stderr
        yield box, appliance, rx


# The appliance installed from its package and not running, with its
# simulated hardware: the receiver has a fix and sends GSV sentences between
# its RMCs (which satrefd rejects and logs); both supplies are on.
@pytest.fixture(params=[under_init_script, under_systemd], ids=["init-script", "systemd"])
def installed(request):
    with request.param() as found:
        yield found


def test_planted_links_and_fifos_never_lead_root_outside_tmp(installed):
    sb, appliance, rx = installed
    for target in EXISTING_TARGETS:
        sb.write(target, "kept\n")
    for path, target in PLANTED.items():
        attacker(sb, ["ln", "-s", target, path])
    guarded = tree_state(sb)
    targets = {t: sb.read(t) for t in EXISTING_TARGETS + ["/vyr/etc/tembor.conf"]}

    # Through systemctl where systemd runs.
    result = appliance.init("start")
    assert result.returncode == 0, result.stdout + result.stderr
    copy = log_copy(sb)

    # A fix: every flag the daemons write is a file of their own in place of the link.
    wait_for(lambda: sb.display_lines()[3] == "Synchronised (GPS)", timeout=SYNC_TIMEOUT,
             interval=0.5, message=f"no Synchronised (GPS); panel {sb.display_lines()}")
    wait_flags(sb, present=("/tmp/gpsvalid", "/tmp/_gps", "/tmp/_GPRMC", "/tmp/ogpsant",
                            "/tmp/ntpsync", "/tmp/ntpsyncsrc", "/tmp/_psu1", "/tmp/_psu2",
                            "/tmp/GPSLogFile", copy),
               gone=("/tmp/_GNRMC", "/tmp/radant"), message="after the fix")
    assert sb.read("/tmp/ntpsyncsrc") == "GPS\n"
    assert sb.read("/tmp/_GPRMC") == ""
    assert "$GPGSV" in sb.read("/tmp/GPSLogFile")
    # The link in place of the radio's flag was never contact.
    assert sb.display_lines()[2] == "No Radio Antenna"

    # FIFOs at every name, then a fix loss and a supply going off.
    plant_fifos(sb, list(PLANTED))
    rx.set(status="V")
    wait_flags(sb, present=("/tmp/ogpsant",), gone=("/tmp/gpsvalid",), message="fix lost")
    sb.modem("ttyS1", dcd=False)
    wait_flags(sb, gone=("/tmp/_psu2",), message="supply 2 off")
    wait_for(lambda: sb.psu()["state"] == 3, timeout=FLAG_TIMEOUT)

    # The fix, the supply and the other talker back: the FIFOs are replaced.
    sb.modem("ttyS1", dcd=True)
    rx.set(status="A", talker="GN")
    wait_flags(sb, present=("/tmp/gpsvalid", "/tmp/_gps", "/tmp/_GNRMC", "/tmp/_psu1",
                            "/tmp/_psu2", "/tmp/ntpsync", "/tmp/ntpsyncsrc", "/tmp/GPSLogFile",
                            copy),
               gone=("/tmp/_GPRMC", "/tmp/radant"), message="fix, supply and talker back")
    rx.set(talker="GP")
    wait_flags(sb, present=("/tmp/_GPRMC",), gone=("/tmp/_GNRMC",), message="GPS talker back")
    # Each pass has moved a fresh contact flag in place of the FIFO; ntpd
    # may have let the clock go while the fix was lost, and takes it again.
    wait_flags(sb, present=("/tmp/ogpsant",), message="contact")
    wait_for(lambda: sb.display_lines()[2:4] == ["No Radio Antenna", "Synchronised (GPS)"],
             timeout=SYNC_TIMEOUT, interval=0.5, message=f"panel {sb.display_lines()}")
    wait_for(lambda: sb.read("/tmp/ntpsyncsrc") == "GPS\n", timeout=FLAG_TIMEOUT)
    assert stat.S_ISFIFO(os.lstat(sb.path("/tmp/oradant", follow=False)).st_mode), \
        "nothing was moved in place of the radio's last contact"
    assert sorted(appliance.running()) == sorted(DAEMONS), "no daemon waits on a FIFO"

    result = appliance.init("stop")
    assert result.returncode == 0, result.stdout + result.stderr
    after = tree_state(sb)
    changed = {p for p in guarded.keys() | after.keys() if guarded.get(p) != after.get(p)}
    assert changed <= WRITTEN_AT_BOOT, sorted(changed)
    assert {t: sb.read(t) for t in targets} == targets
