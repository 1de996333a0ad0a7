"""The firmware's Debian package as an appliance or a Debian host gets it:
installed with dpkg in the sandbox's throwaway root, booted through the
shipped init script to "Synchronised (GPS)", stopped, restarted, upgraded,
removed and purged; the package is built once per test run (ctest fixture)."""

import os
import re
import subprocess
import tempfile
from pathlib import Path

import pytest
from vyrpackage import (COMMUNITY, DAEMONS, INIT, NAME, Appliance, installed_version,
                        package_files, previous_build)
from vyrsandbox import wait_for

SANDBOX = dict(firmware=False, ports=("ttyS0", "ttyS1"))
# From the start: syncwarden's 2 s, clockset's first sample, 5 s, ntpd
# selecting the clock and the next 5-s poll; generous, as the machine is shared.
SYNC_TIMEOUT = 180
TEMBOR = "/vyr/etc/tembor.conf"
FIRMWARE_PROCESSES = DAEMONS + ("clockset",)


@pytest.fixture
def appliance(sb):
    return Appliance(sb)


def hardware(sb):
    """A receiver with a valid fix on ttyS0, both supplies on at ttyS1."""
    sb.modem("ttyS1", dsr=True, dcd=True)
    return sb.receiver("ttyS0")


def boot_to_sync(appliance):
    result = appliance.init("start")
    assert result.returncode == 0, result.stdout + result.stderr
    wait_for(lambda: appliance.sb.display_lines()[3] == "Synchronised (GPS)",
             timeout=SYNC_TIMEOUT, interval=0.5,
             message=f"no Synchronised (GPS); panel {appliance.sb.display_lines()}")


def status_lines(appliance):
    result = appliance.init("status")
    return result.returncode, result.stdout.splitlines()


def pids(sb):
    return {name: sb.pidof(name) for name in FIRMWARE_PROCESSES}


def test_install_boot_status_restart_and_stop(appliance):
    sb = appliance.sb
    installed = appliance.install()
    # The maintainer scripts asked policy-rc.d, which refuses in a test.
    assert "policy-rc.d denied execution of start" in installed.stdout + installed.stderr
    assert appliance.running() == []
    for path in package_files(appliance.deb):
        assert sb.exists(path), path
    # dpkg wrote only to the sandbox's overlay.
    host = subprocess.run(["dpkg-query", "-W", NAME], capture_output=True)
    assert host.returncode != 0
    assert not Path(INIT).exists() and not Path("/vyr/bin").exists()

    receiver = hardware(sb)
    boot_to_sync(appliance)
    code, lines = status_lines(appliance)
    assert code == 0, lines
    for name in ("satrefd", "supplyd", "syncwarden", "addrwarden", "ntpd"):
        assert any(re.fullmatch(rf"{name} is running \(pid \d+\)", line) for line in lines), lines
    assert any(line.startswith("snmpd is running with the plug-in") for line in lines), lines
    answer = sb.run(["snmpget", "-v2c", "-c", COMMUNITY, "-t", "10", "-r", "0", "-Oqv",
                     "127.0.0.1", f".1.3.6.1.4.1.{enterprise(sb)}.1.1.1.1.0"], timeout=30)
    assert answer.stdout.strip() == '"Synchronised (GPS)"', answer.stdout + answer.stderr
    # Two sentences with a field too many: the second rewrites the log in
    # satrefd's working directory.
    receiver.set(fault="fields", fault_count=3)
    wait_for(lambda: sb.exists("/tmp/GPSLogFile.txt"), timeout=30,
             message="no /tmp/GPSLogFile.txt")
    assert not sb.exists("/GPSLogFile.txt")

    before = pids(sb)
    sb.set_display(3, "")
    result = appliance.init("restart")
    assert result.returncode == 0, result.stdout + result.stderr
    wait_for(lambda: sb.display_lines()[3] == "Synchronised (GPS)", timeout=SYNC_TIMEOUT,
             interval=0.5, message="no Synchronised (GPS) after the restart")
    after = pids(sb)
    for name in DAEMONS:
        assert after[name] and not set(after[name]) & set(before[name]), (name, before, after)

    result = appliance.init("stop")
    assert result.returncode == 0, result.stdout + result.stderr
    assert appliance.running() == []
    assert appliance.state_files() == []
    code, lines = status_lines(appliance)
    assert code == 3, lines
    assert all(line.endswith("is not running") for line in lines), lines


def enterprise(sb):
    """The private enterprise number the installed snippet names."""
    text = sb.read("/etc/snmp/snmpd.conf.d/vyr.conf")
    return re.search(r"\.1\.3\.6\.1\.4\.1\.(\d+)\.1\.1", text).group(1)


def test_upgrade_keeps_the_operators_settings(appliance):
    sb = appliance.sb
    with tempfile.TemporaryDirectory() as directory:
        old, version = previous_build(appliance.deb, directory)
        appliance.install(old)
    assert installed_version(sb) == f"{version}~previous install ok installed"
    edited = sb.read(TEMBOR).replace("DEBUG=0", "DEBUG=1") + "IPADDR0=192.0.2.10\n"
    sb.write(TEMBOR, edited)
    hardware(sb)
    boot_to_sync(appliance)

    result = appliance.install()
    assert "Unpacking vyr" in result.stdout and "Setting up vyr" in result.stdout
    assert installed_version(sb) == f"{version} install ok installed"
    assert sb.read(TEMBOR) == edited
    assert not sb.exists(TEMBOR + ".dpkg-new") and not sb.exists(TEMBOR + ".dpkg-dist")
    sb.set_display(3, "")
    result = appliance.init("restart")
    assert result.returncode == 0, result.stdout + result.stderr
    wait_for(lambda: sb.display_lines()[3] == "Synchronised (GPS)", timeout=SYNC_TIMEOUT,
             interval=0.5, message="no Synchronised (GPS) after the upgrade")


def start_up_traces(sb):
    """rc links, systemd links and deb-systemd-helper's state naming the package."""
    found = sb.run("ls -d /etc/rc?.d/*vyr /etc/systemd/system/*/vyr* /etc/systemd/system/vyr* "
                   "/var/lib/systemd/deb-systemd-helper-*/*vyr* "
                   "/var/lib/systemd/deb-systemd-helper-*/*/*vyr* 2>/dev/null")
    return found.stdout.split()


def test_remove_then_purge_leaves_nothing(appliance):
    sb = appliance.sb
    files = package_files(appliance.deb)
    existing = {path for path in files if sb.exists(path)}
    appliance.install()
    sb.write(TEMBOR, "DEBUG=1\n")
    assert any(re.fullmatch(r"/etc/rc2\.d/S\d\dvyr", p) for p in start_up_traces(sb))
    conffiles = set(sb.run(["dpkg-query", "-W", "-f", "${Conffiles}", NAME]).stdout.split()[::2])
    assert conffiles == {"/etc/default/vyr", "/etc/init.d/vyr", "/etc/snmp/snmpd.conf.d/vyr.conf",
                         "/vyr/etc/diag.conf", TEMBOR}

    removed = appliance.dpkg("-r", NAME)
    assert removed.returncode == 0, removed.stdout + removed.stderr
    left = {path for path in files if sb.exists(path)} - existing
    # Only the conffiles and the directories holding them stay until the purge.
    assert {p for p in left if not os.path.isdir(sb.path(p))} == conffiles
    # The init script left behind does nothing without the programs.
    assert appliance.init("start").returncode == 0
    assert appliance.running() == []
    status = appliance.init("status")
    assert (status.returncode, status.stdout) == (3, "the firmware is not installed\n")

    purged = appliance.dpkg("-P", NAME)
    assert purged.returncode == 0, purged.stdout + purged.stderr
    assert {path for path in files if sb.exists(path)} - existing == set()
    assert start_up_traces(sb) == []
    assert "not-installed" in installed_version(sb) or installed_version(sb) == ""


def test_install_without_the_agent_is_refused(appliance):
    sb = appliance.sb
    result = appliance.dpkg("--force-depends", "-r", "snmpd")
    assert result.returncode == 0, result.stdout + result.stderr
    result = appliance.install(check=False)
    assert result.returncode != 0
    assert "vyr depends on snmpd; however:" in result.stderr, result.stderr
    assert "Package snmpd is not installed." in result.stderr
    assert "dependency problems - leaving unconfigured" in result.stderr
    assert installed_version(sb).endswith("install ok unpacked")
    # Never configured: nothing enabled, nothing started.
    assert start_up_traces(sb) == []
    assert appliance.running() == []


def test_systemd_units(appliance):
    sb = appliance.sb
    appliance.install()
    units = sorted(sb.run("ls /lib/systemd/system/vyr*.service").stdout.split())
    assert [Path(u).name for u in units] == ["vyr-satrefd.service", "vyr-supplyd.service",
                                             "vyr-syncwarden.service", "vyr.service"]
    verified = sb.run(["systemd-analyze", "verify", *units], timeout=60)
    assert verified.returncode == 0 and verified.stdout + verified.stderr == "", \
        verified.stdout + verified.stderr
    settings = {Path(u).stem: unit_settings(sb.read(u)) for u in units}
    assert settings["vyr-satrefd"]["Type"] == ["forking"]
    assert settings["vyr-supplyd"]["Type"] == ["forking"]
    assert settings["vyr-syncwarden"]["Type"] == ["exec"]
    # Starting another time service must never stop the firmware.
    assert "Conflicts" not in settings["vyr-syncwarden"]
    wanted = " ".join(settings["vyr"]["Wants"]).split()
    assert {"vyr-satrefd.service", "vyr-supplyd.service", "vyr-syncwarden.service",
            "snmpd.service"} <= set(wanted)
    for daemon in ("vyr-satrefd", "vyr-supplyd", "vyr-syncwarden"):
        assert settings[daemon]["PartOf"] == ["vyr.service"]
        assert settings[daemon]["Restart"] == ["on-failure"]
    # Both port daemons fork before they open their port: the port is
    # checked first, on every serial port class a receiver may appear as.
    for daemon, key in (("vyr-satrefd", "SATREFD_PORT"), ("vyr-supplyd", "SUPPLYD_PORT")):
        assert settings[daemon]["ExecStartPre"] == [f"/vyr/libexec/await-port ${{{key}}}"]
        assert {f"char-{c} rw" for c in ("ttyS", "ttyUSB", "ttyACM", "ttyAMA", "pts")} <= \
            set(settings[daemon]["DeviceAllow"])
    # syncwarden is signalled first and alone; ntpd then gets SIGTERM.
    assert settings["vyr-syncwarden"]["ExecStop"][0] == "/bin/kill -TERM $MAINPID"
    assert settings["vyr-syncwarden"]["KillMode"] == ["control-group"]


def unit_settings(text):
    """{key: [values]} of a unit file, sections merged."""
    settings = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith(("#", ";", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


SYSTEMCTL_RECORDER = """#!/bin/sh
echo "$*" >> /run/systemctl.calls
case "$*" in
    *LoadState*) echo loaded ;;
esac
exit 0
"""


def test_init_script_hands_over_to_systemd(appliance):
    """On a systemd host the units run the firmware: the init script only
    asks systemctl to start and stop it, so the firmware never starts twice;
    its status still looks at every daemon."""
    sb = appliance.sb
    appliance.install()
    hardware(sb)
    sb.write("/run/systemd/system/.present", "")
    sb.write("/bin/systemctl", SYSTEMCTL_RECORDER, mode=0o755)
    for action in ("start", "stop"):
        result = sb.run(["/bin/sh", "-c", f"{INIT} {action}"])
        assert result.returncode == 0, result.stdout + result.stderr
    code, lines = status_lines(appliance)
    assert code == 3 and "satrefd is not running" in lines, lines
    calls = sb.read("/run/systemctl.calls").splitlines()
    assert [c for c in calls if c.startswith("--no-pager")] == [
        "--no-pager start vyr.service", "--no-pager stop vyr.service"]
    assert appliance.running() == []


def test_ports_come_from_the_settings_file(appliance):
    sb = appliance.sb
    appliance.install()
    # Receiver and supplies wired the other way round, one named by its path.
    sb.write("/etc/default/vyr", "SATREFD_PORT=/dev/ttyS1\nSUPPLYD_PORT=ttyS0\n")
    result = appliance.init("start")
    assert result.returncode == 0, result.stdout + result.stderr
    commands = {name: sb.read_inside(f"/proc/{wait_for(lambda: sb.pidof(name))[0]}/cmdline")
                for name in ("satrefd", "supplyd")}
    assert commands == {"satrefd": "/vyr/bin/satrefd\0/dev/ttyS1\0",
                        "supplyd": "/vyr/bin/supplyd\0ttyS0\0"}
    result = appliance.init("stop")
    assert result.returncode == 0, result.stdout + result.stderr
    assert appliance.running() == []
