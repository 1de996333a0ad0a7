"""diag in the sandbox: the whole report against a prepared appliance, compared
with an expected report in tests/system/diag/expected. Only what truly varies is
normalised: uptime, load and memory are checked against the kernel's own
figures, then replaced by placeholders; the kernel release and the real NTP
tools' version are filled into the expected text.

Every ping and name lookup stays in the sandbox's network namespace: with no
route and no resolver they fail, and a stand-in ping answers where a test
needs a reachable host."""

import os
import re
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from vyrsandbox import asleep, cmake_cache, ntpq_listing, record_args, wait_for

DIAG = "/vyr/bin/diag"
EXPECTED = Path(__file__).resolve().parent / "expected"
HOST_NAME = "timeserver"
# Each stand-in records how it was called, one line per call.
NTPQ_ARGS = "/vyr/tmp/ntpq.args"
NTPDIG_ARGS = "/vyr/tmp/ntpdig.args"
PING_ARGS = "/vyr/tmp/ping.args"
# Five attempts a second apart for each missing antenna flag, three echo
# requests per ping, and a busy machine.
REPORT_TIMEOUT = 120

PROCESS_NAMES = ("syncwarden", "ntpd", "satrefd", "lfrefd", "herald", "paneld", "lighttpd",
                 "httpwarden")

GOOD_NETWORK = ("INETTYPE0=ETHERNET_STATIC\nIPADDR0=192.0.2.10\nNETMASK0=255.255.255.0\n"
                "INETTYPE1 ETHERNET_STATIC\nIPADDR1 198.51.100.7\nNETMASK1 255.255.255.0\n")
THREE_PART_MASK = ("INETTYPE0=ETHERNET_DHCP\nINETTYPE1=ETHERNET_STATIC\nIPADDR1=198.51.100.7\n"
                   "NETMASK1=255.255.0\n")
# A receiver whose pulse clears DCD.
PULSE_ON_DCD = "PULSELINE=dcd\nPULSEEDGE=clear\n"

# Stand-ins for a synchronised ntpd and for a network that answers.
NTPQ = "#!/bin/sh\n" + record_args(NTPQ_ARGS) + """case "$1" in
--version) echo "ntpq ntpsec-1.2.2 2023-05-22T14:01:11Z" ;;
-p) cat <<'EOF'
""" + ntpq_listing(
    " SHM(0)          .RAD.            0 l    -   16    0   0.0000   0.0000   0.0000",
    "*SHM(1)          .GPS.            0 l    3   16  377   0.0000   0.0012   0.0021") + """EOF
;;
esac
"""
# ntpdig also records where its output goes: the status alone is the answer.
NTPDIG = ("#!/bin/sh\n"
          + record_args(NTPDIG_ARGS, '"$* >$(readlink /proc/$$/fd/1) 2>$(readlink /proc/$$/fd/2)"')
          + "exit 0\n")
PING = "#!/bin/sh\n" + record_args(PING_ARGS) + """echo "PING $3 56(84) bytes of data."
echo "3 packets transmitted, 3 received, 0% packet loss, time 2003ms"
"""
# Most tests need ntpd to answer; each appliance of the report tests brings its own.
SANDBOX = dict(overrides={"/vyr/bin/ntpq": NTPQ})


@dataclass
class Appliance:
    """How the sandbox is prepared before diag runs."""
    expected: str
    files: dict = field(default_factory=dict)
    overrides: dict = field(default_factory=dict)
    flags: tuple = ()
    processes: tuple = ()
    links: dict = field(default_factory=dict)  # name: (address, cable plugged)
    gateway: str = None
    args: tuple = ()
    report_file: str = None  # where the report lands; standard output when None


APPLIANCES = {
    "healthy": Appliance(
        expected="healthy.txt",
        files={"/vyr/etc/tembor.conf": GOOD_NETWORK},
        overrides={"/vyr/bin/ntpq": NTPQ, "/usr/bin/ntpdig": NTPDIG, "/usr/bin/ping": PING},
        flags=("/tmp/gpsant", "/tmp/radant"),
        processes=PROCESS_NAMES,
        links={"eth0": ("192.0.2.10/24", True), "eth1": ("198.51.100.7/24", True)},
        gateway="192.0.2.1"),
    "degraded": Appliance(
        expected="degraded.txt",
        files={"/vyr/etc/tembor.conf": THREE_PART_MASK + PULSE_ON_DCD,
               "/vyr/etc/diag.conf": "# the report goes to a file\nhtml=1\n"
                                     "file=/vyr/tmp/settings-report.txt\n"},
        flags=("/tmp/radant",),
        processes=("ntpd", "lfrefd", "lighttpd"),
        links={"eth0": ("192.0.2.10/24", True), "eth1": ("198.51.100.7/24", False)},
        args=("-q", "--xml"),
        report_file="/vyr/tmp/settings-report.txt"),
    "bare": Appliance(expected="bare.txt", args=("--file", "/vyr/tmp/report.txt"),
                      report_file="/vyr/tmp/report.txt"),
}


def prepare(sb, appliance):
    assert sb.run(f"echo {HOST_NAME} > /proc/sys/kernel/hostname").returncode == 0
    for flag in appliance.flags:
        sb.write(flag, "")
    for name in appliance.processes:
        sb.start_named(name)
    for name, (address, plugged) in appliance.links.items():
        sb.add_link(name, address)
        if not plugged:
            sb.set_link(name, False)
    if appliance.gateway:
        assert sb.run(f"ip route add default via {appliance.gateway}").returncode == 0


def checked_uptime(text):
    """The uptime figures, with a plural s on all but exactly one."""
    match = re.fullmatch(r"(\d+) day(s?), (\d+) hour(s?), (\d+) minute(s?)", text)
    assert match, text
    for count, suffix in zip(match.group(1, 3, 5), match.group(2, 4, 6)):
        assert (suffix == "") == (count == "1"), text
    return int(match[1]) * 1440 + int(match[3]) * 60 + int(match[5])


def uptime_minutes(sb):
    return float(sb.read("/proc/uptime").split()[0]) / 60


def normalised(sb, report, started):
    """The report with uptime, load and memory checked and replaced; started
    is the uptime in minutes before the report was made."""
    def uptime(match):
        minutes = checked_uptime(match[1])
        now = uptime_minutes(sb)
        assert int(started) <= minutes <= now, (match[0], started, now)
        return "System uptime: {uptime}"

    def load(match):
        assert match[1] in ("OK", "Medium", "Heavy", "Very Heavy"), match[0]
        return "System Load: {load}"

    def memory(match):
        # The probe hands over byte counts in 32 bits: above 4 GiB they wrap.
        used, total = int(match[1]), int(match[2])
        mem_total = int(re.search(r"MemTotal:\s+(\d+) kB", sb.read("/proc/meminfo"))[1])
        assert total == ((mem_total << 10) & 0xFFFFFFFF) >> 10, match[0]
        assert 0 < used < 1 << 22, match[0]
        return "Memory Usage: {memory}"

    report = re.sub(r"(?m)^System uptime: (.*)$", uptime, report)
    report = re.sub(r"(?m)^System Load: (.*)$", load, report)
    return re.sub(r"(?m)^Memory Usage: (\d+)/(\d+) KB$", memory, report)


def expected_report(sb, name):
    # The version of the ntpq that the report's commands find.
    version = sb.run("/vyr/bin/ntpq --version").stdout.split()
    return (EXPECTED / name).read_text().format(
        kernel=os.uname().release, uptime="{uptime}", load="{load}", memory="{memory}",
        ntp_version=version[1] if len(version) > 1 else "")


def internet_host():
    return cmake_cache("VYR_DIAG_INTERNET_HOST")


@pytest.mark.parametrize("name", [
    pytest.param(name, marks=pytest.mark.sandbox(files=a.files, overrides=a.overrides))
    for name, a in APPLIANCES.items()])
def test_report(sb, name):
    appliance = APPLIANCES[name]
    prepare(sb, appliance)
    started = uptime_minutes(sb)
    result = sb.run([DIAG, *appliance.args], timeout=REPORT_TIMEOUT)
    assert result.returncode == 0, result.stderr
    if appliance.report_file:
        assert result.stdout == ""
        report = sb.read(appliance.report_file)
    else:
        report = result.stdout
    # Each stand-in's calls, before the expected report asks ntpq itself.
    if "/usr/bin/ping" in appliance.overrides:
        # The gateway from the routing table, then the internet host.
        assert sb.read(PING_ARGS).splitlines() == [f"-c 3 {appliance.gateway}",
                                                  f"-c 3 {internet_host()}"]
    if "/vyr/bin/ntpq" in appliance.overrides:
        # The version, then the peer list for the time source.
        assert sb.read(NTPQ_ARGS).splitlines() == ["--version", "-p"]
    if "/usr/bin/ntpdig" in appliance.overrides:
        assert sb.read(NTPDIG_ARGS).splitlines() == ["127.0.0.1 >/dev/null 2>/dev/null"]
    assert normalised(sb, report, started) == expected_report(sb, appliance.expected)
    if "-q" in appliance.args:
        assert "invalid option -- 'q'" in result.stderr


SETTINGS_TARGET = "/vyr/tmp/settings-report.txt"


@pytest.mark.sandbox(files={"/vyr/etc/diag.conf": f"file={SETTINGS_TARGET}\n",
                            SETTINGS_TARGET: "an old report\n"})
def test_command_line_file_wins_over_the_settings_file(sb):
    result = sb.run([DIAG, "-f", "/vyr/tmp/report.txt"], timeout=REPORT_TIMEOUT)
    assert result.returncode == 0
    assert sb.read(SETTINGS_TARGET) == "", "still emptied"
    report = sb.read("/vyr/tmp/report.txt")
    assert report.startswith("Starting self-diagnostics...\n")
    assert report.endswith("NTP Time Source: .GPS.\n\n")


ANTENNA_FLAGS = ("/tmp/gpsant", "/tmp/radant")
ANTENNAS_CONNECTED = "GPS Antenna Connected: Yes\nRadio Antenna Connected: Yes\n"


def test_fifos_at_the_antenna_flags_count_as_connected(sb):
    # /tmp is world-writable: a FIFO planted under a flag's name exists, and
    # opening it must not wait for a writer.
    for flag in ANTENNA_FLAGS:
        assert sb.run(["mkfifo", flag]).returncode == 0
    result = sb.run([DIAG], timeout=REPORT_TIMEOUT)
    assert result.returncode == 0
    assert ANTENNAS_CONNECTED in result.stdout
    assert result.stdout.endswith("NTP Time Source: .GPS.\n\n")


def sleeps_taken(sb, pid):
    """How many times the process has blocked, while it sleeps; else None."""
    if not asleep(sb, pid):
        return None
    try:
        status = sb.read(f"/proc/{pid}/status")
    except (FileNotFoundError, ProcessLookupError):  # the report has ended
        return None
    return int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)$", status, re.M)[1])


@pytest.mark.parametrize("flag", ANTENNA_FLAGS)
def test_an_antenna_flag_appearing_during_the_wait_counts_as_connected(sb, flag):
    for other in ANTENNA_FLAGS:
        if other != flag:
            sb.write(other, "")
    report = sb.spawn([DIAG])
    # The flag's check sleeps after each failed attempt, and nothing else
    # blocks between two of them: a second sleep means two attempts failed.
    first = wait_for(lambda: sleeps_taken(sb, report.pid), timeout=60, interval=0.02,
                     message="diag never paused in the antenna check")
    wait_for(lambda: (sleeps_taken(sb, report.pid) or 0) > first, timeout=60, interval=0.02,
             message="diag never paused a second time")
    sb.write(flag, "")
    assert report.wait(REPORT_TIMEOUT) == 0
    assert ANTENNAS_CONNECTED in report.stdout
