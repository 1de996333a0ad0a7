"""The firmware's package on a Debian host run by systemd: installed by
dpkg, which starts it, in a systemd-nspawn container over the sandbox's
overlay, with the simulated receiver and supplies as a unit ordered before
it. The hardened units still give every daemon what it needs; ntpsec's
restarts and upgrades leave the firmware running; a stop returns only once
every process has gone.

One container serves the whole module: each test starts from the
synchronised appliance and leaves it so."""

import re
import time

import pytest
from serialsim import Receiver
from supplydkit import TONE_BOTH_ON
from systemdkit import ADDRESS, UNITS, firmware_pids, fresh_samples, status, wait_synchronised
from vyrcontainer import HARDWARE_RECEIVER_PORT, bounding_set, can_set_clock
from vyrpackage import INIT
from vyrsandbox import asleep, wait_for

# The highest exposure systemd-analyze security may give each unit.
EXPOSURE_GOALS = {"vyr-satrefd.service": 5.0, "vyr-supplyd.service": 5.0,
                  "vyr-syncwarden.service": 7.5}
NTPSEC_SCRIPTS = "/var/lib/dpkg/info/ntpsec"
NTPD_LOG = "/tmp/ntpd.log"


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
    ntpd = box.pidof("ntpd")[0]
    since = f"@{int(time.time()) - 1}"
    addrwarden_starts_to_sleep(box)
    result = box.run(command, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert {name: pids for name, pids in firmware_pids(box).items() if pids} == {}
    # syncwarden's own SIGTERM handling ended addrwarden, which showed
    # "No Network" as it went; what was left (ntpd, which syncwarden leaves
    # running on purpose) got SIGTERM from systemd and ended by itself
    # (its log is the one cfgforge's configuration names): nothing was killed.
    assert any(r["pid"] == warden and r["text"] == "SIGTERM received."
               for r in box.syslog("syncwarden"))
    assert box.display(0)[1] == "No Network"
    assert re.search(rf"ntpd\[{ntpd}\]: .*exiting on signal 15\b", box.read(NTPD_LOG))
    killed = [e["MESSAGE"] for e in box.journal("-u", UNITS["syncwarden"], "--since", since)
              if "Killing process" in str(e.get("MESSAGE"))]
    assert killed == []
    # Its kills found what they ended or ran no kill at all (clockset ended
    # long ago): no usage error of a bare kill in its log.
    said = [str(e.get("MESSAGE")) for e in box.journal("-u", UNITS["syncwarden"], "--since", since)]
    assert not any("Usage" in line for line in said), said
