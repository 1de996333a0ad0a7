"""The firmware's package on a Debian host run by systemd: booted by dpkg
in a systemd-nspawn container over the sandbox's overlay, with the
simulated receiver and supplies as a unit ordered before it. The hardened
units still give every daemon what it needs; a crashed daemon is started
again; status tells while one is down; ntpsec's restarts and upgrades leave
the firmware running; a stop returns only once every process has gone.

One container serves the whole module: each test starts from the
synchronised appliance and leaves it so."""

import re
import time

import pytest
from serialsim import Receiver
from supplydkit import TONE_BOTH_ON
from vyrcontainer import HARDWARE_RECEIVER_PORT, Container, bounding_set, can_set_clock
from vyrpackage import INIT, Appliance
from vyrsandbox import asleep, wait_for

SYNCHRONISED = "Synchronised (GPS)"
ADDRESS = "192.0.2.10"
# dpkg, the boot of the daemons, clockset's first sample, syncwarden's 7 s,
# ntpd selecting the clock and the next 5-s poll, on a shared machine.
SYNC_TIMEOUT = 180
UNITS = {"satrefd": "vyr-satrefd.service", "supplyd": "vyr-supplyd.service",
         "syncwarden": "vyr-syncwarden.service"}
FIRMWARE_PROCESSES = ("satrefd", "supplyd", "syncwarden", "addrwarden", "ntpd", "clockset")
# The highest exposure systemd-analyze security may give each unit.
EXPOSURE_GOALS = {"vyr-satrefd.service": 5.0, "vyr-supplyd.service": 5.0,
                  "vyr-syncwarden.service": 7.5}
# A restart delay that keeps a crashed daemon down while status is asked.
HOLD_RESTART = "[Service]\nRestartSec=1h\n"
NTPSEC_SCRIPTS = "/var/lib/dpkg/info/ntpsec"


@pytest.fixture(scope="module")
def box():
    with Container() as container:
        container.add_link("eth0", f"{ADDRESS}/24")
        container.start_hardware()
        appliance = Appliance(container, starts=True)
        appliance.install()
        wait_synchronised(container)
        yield container


@pytest.fixture
def appliance(box):
    """The synchronised appliance, before and after the test."""
    wait_synchronised(box)
    yield box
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
    result = box.run([INIT, "status"])
    return result.returncode, result.stdout.splitlines()


def test_the_package_boots_the_hardened_firmware_to_sync(box):
    satrefd = box.main_pid(UNITS["satrefd"])
    for pid in (1, satrefd, box.main_pid(UNITS["syncwarden"])):
        assert not can_set_clock(bounding_set(pid, proc=f"/proc/{box.init_pid}/root/proc"))
    # satrefd stamps the pulse at real-time priority.
    assert box.run(["ps", "-o", "cls=", "-p", str(satrefd)]).stdout.strip() == "FF"
    assert TONE_BOTH_ON in box.tones()
    assert box.psu() == {"present": True, "updated": 1, "state": 1}
    code, lines = status(box)
    assert code == 0, lines
    for name in ("satrefd", "supplyd", "syncwarden", "addrwarden", "ntpd"):
        assert any(re.fullmatch(rf"{name} is running \(pid \d+\)", line) for line in lines), lines
    assert any(line.startswith("snmpd is running with the plug-in") for line in lines), lines
    # Two sentences with a field too many: the second rewrites the log in
    # satrefd's working directory.
    Receiver(box.serial, HARDWARE_RECEIVER_PORT).set(fault="fields", fault_count=3)
    wait_for(lambda: box.exists("/tmp/GPSLogFile.txt"), timeout=30,
             message="no /tmp/GPSLogFile.txt")
    assert not box.exists("/GPSLogFile.txt")


def test_exposure_of_each_daemons_unit(box):
    for unit, goal in EXPOSURE_GOALS.items():
        result = box.run(["systemd-analyze", "security", "--no-pager", unit], timeout=60)
        found = re.search(rf"Overall exposure level for {re.escape(unit)}: (\d+\.\d)", result.stdout)
        assert found, result.stdout + result.stderr
        assert float(found[1]) <= goal, (unit, found[1])


def fresh_samples(box):
    """Waits until satrefd's unit gets samples newer than now."""
    count = box.shm_time(1)["count"]
    wait_for(lambda: box.shm_time(1)["count"] != count, timeout=60,
             message="no new sample in unit 1")


def new_tone(box, before):
    wait_for(lambda: len(box.tones()) > before, timeout=30, message="no new tone")


def new_sync_report(box, pid):
    wait_for(lambda: any(r["pid"] == pid and r["text"] == SYNCHRONISED
                         for r in box.syslog("syncwarden")),
             timeout=SYNC_TIMEOUT, message=f"syncwarden {pid} did not report {SYNCHRONISED}")


@pytest.mark.parametrize("name", ["satrefd", "supplyd", "syncwarden"])
def test_a_crashed_daemon_is_started_again(appliance, name):
    box = appliance
    unit = UNITS[name]
    old = box.main_pid(unit)
    tones = len(box.tones())
    assert box.kill(old, 9)
    pid = wait_for(lambda: (box.main_pid(unit) not in (0, old)
                            and box.unit_property(unit, "ActiveState") == "active"
                            and box.main_pid(unit)),
                   timeout=60, message=f"{unit} was not started again")
    assert box.pidof(name) == [pid]
    if name == "satrefd":
        fresh_samples(box)
    elif name == "supplyd":
        new_tone(box, tones)
    else:
        new_sync_report(box, pid)
    wait_synchronised(box)


def hold_restarts(box, unit, on):
    drop_in = f"/run/systemd/system/{unit}.d/hold-restart.conf"
    if on:
        box.write(drop_in, HOLD_RESTART)
    else:
        box.remove(drop_in)
    assert box.systemctl("daemon-reload").returncode == 0


# A member down and not yet restarted: how it is brought down (the main
# process of its unit, whose restart is held, or a companion of syncwarden)
# and what brings it back.
MEMBERS_DOWN = [
    ("satrefd", UNITS["satrefd"], ("restart", UNITS["satrefd"])),
    ("supplyd", UNITS["supplyd"], ("restart", UNITS["supplyd"])),
    ("syncwarden", UNITS["syncwarden"], ("restart", UNITS["syncwarden"])),
    ("addrwarden", None, ("restart", UNITS["syncwarden"])),
    # syncwarden's reload starts a new ntpd.
    ("ntpd", None, ("reload", UNITS["syncwarden"])),
]


@pytest.mark.parametrize("name,unit,recovery", MEMBERS_DOWN, ids=[m[0] for m in MEMBERS_DOWN])
def test_status_tells_while_a_member_is_down(appliance, name, unit, recovery):
    box = appliance
    if unit:
        hold_restarts(box, unit, True)
    try:
        assert box.kill(box.pidof(name)[0], 9)
        if unit:
            wait_for(lambda: box.unit_property(unit, "SubState") == "auto-restart", timeout=30,
                     message=f"{unit} is not waiting to restart")
            assert box.systemctl("is-active", "--quiet", unit).returncode != 0
        code, lines = wait_for(lambda: status(box)[0] != 0 and status(box), timeout=30,
                               message="status stays 0")
        assert code == 1, lines
        assert f"{name} is not running" in lines, lines
    finally:
        if unit:
            hold_restarts(box, unit, False)
    assert box.systemctl(*recovery).returncode == 0
    wait_for(lambda: status(box)[0] == 0, timeout=SYNC_TIMEOUT, interval=0.5,
             message=f"status after {' '.join(recovery)}: {status(box)}")


def firmware_pids(box):
    return {name: box.pidof(name) for name in FIRMWARE_PROCESSES}


def run_ntpsec_script(box, script, *args):
    """One of ntpsec's maintainer scripts, as dpkg runs it."""
    env = {"DPKG_MAINTSCRIPT_PACKAGE": "ntpsec", "DPKG_MAINTSCRIPT_NAME": script,
           "DPKG_MAINTSCRIPT_ARCH": "amd64"}
    result = box.run([f"{NTPSEC_SCRIPTS}.{script}", *args], env=env, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


def test_ntpsec_restarts_and_upgrades_leave_the_firmware_running(appliance):
    box = appliance
    before = firmware_pids(box)
    # What an administrator, and ntpsec's upgrade, would run.
    restarted = box.systemctl("restart", "ntpsec.service")
    assert "ntpsec.service is masked" in restarted.stderr
    version = box.run(["dpkg-query", "-W", "-f", "${Version}", "ntpsec"]).stdout
    run_ntpsec_script(box, "prerm", "upgrade", version)
    run_ntpsec_script(box, "postinst", "configure", version)
    assert box.unit_property("ntpsec.service", "ActiveState") == "inactive"
    for unit in UNITS.values():
        assert box.unit_property(unit, "ActiveState") == "active", unit
    assert firmware_pids(box) == before
    # Still synchronised after ntpd's next poll of the receiver.
    fresh_samples(box)
    wait_synchronised(box)


STOPS = [["systemctl", "stop", "vyr.service"], [INIT, "stop"]]


def addrwarden_starts_to_sleep(box):
    """Returns as addrwarden begins its 10-s sleep after a poll, in which a
    SIGTERM ends it at once."""
    box.clear_display(0)
    wait_for(lambda: box.display(0) == (1, ADDRESS.ljust(20)), timeout=30, message="addrwarden does not poll")
    pid = box.pidof("addrwarden")[0]
    wait_for(lambda: asleep(box, pid), timeout=10, message="addrwarden does not sleep")


@pytest.mark.parametrize("command", STOPS, ids=["systemctl", "init-script"])
def test_stop_returns_once_every_process_has_gone(appliance, command):
    box = appliance
    warden = box.main_pid(UNITS["syncwarden"])
    since = f"@{int(time.time()) - 1}"
    addrwarden_starts_to_sleep(box)
    result = box.run(command, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert {name: pids for name, pids in firmware_pids(box).items() if pids} == {}
    # syncwarden's own SIGTERM handling ended addrwarden, which showed
    # "No Network" as it went; systemd killed only what was left (ntpd,
    # which syncwarden leaves running on purpose).
    assert any(r["pid"] == warden and r["text"] == "SIGTERM received."
               for r in box.syslog("syncwarden"))
    assert box.display(0)[1] == "No Network"
    killed = [e["MESSAGE"] for e in box.journal("-u", UNITS["syncwarden"], "--since", since)
              if "Killing process" in str(e.get("MESSAGE"))]
    assert any("(ntpd)" in line for line in killed), killed
    assert not any("(addrwarden)" in line for line in killed), killed
