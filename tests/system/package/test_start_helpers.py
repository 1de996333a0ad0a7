"""The start-up's helpers as the package ships them (/vyr/libexec): ntp-conf,
the ntpd configuration postinst writes on a host without cfgforge, from
the host's ntpsec configuration; await-port, the units' check that a
daemon's port opens."""

import subprocess

import pytest
from vyrpackage import Appliance
from vyrsandbox import REPO, wait_for

NTP_CONF = REPO / "packaging" / "libexec" / "ntp-conf"
SHARED_SANDBOX = dict(firmware=False, ports=("ttyS0",))
DEBIAN_DRIFT = "driftfile /var/lib/ntpsec/ntp.drift"
DEBIAN_LEAP = "leapfile /usr/share/zoneinfo/leap-seconds.list"
RECEIVER = "refclock shm unit 1 refid GPS minpoll 0 maxpoll 0"
ACCESS = ["restrict default kod nomodify nopeer noquery limited", "restrict 127.0.0.1",
          "restrict ::1"]
DEBIAN_NTPSEC = """driftfile /var/lib/ntpsec/ntp.drift
leapfile /usr/share/zoneinfo/leap-seconds.list
tos maxclock 11
tos minclock 4 minsane 3
pool 0.debian.pool.ntp.org iburst
pool 1.debian.pool.ntp.org iburst
restrict default kod nomodify nopeer noquery limited
restrict 127.0.0.1
"""

# (host's ntpsec configuration or None for none, the fallback sources, the
# drift and leap-second lines expected)
NTPSEC_CONFIGURATIONS = [
    pytest.param(DEBIAN_NTPSEC, ["pool 0.debian.pool.ntp.org iburst",
                                 "pool 1.debian.pool.ntp.org iburst"],
                 [DEBIAN_DRIFT, DEBIAN_LEAP], id="debian-defaults"),
    pytest.param(None, [], [DEBIAN_DRIFT, DEBIAN_LEAP], id="no-ntpsec-configuration"),
    pytest.param("# server commented.example.org\n  server 192.0.2.1 iburst prefer\n"
                 "\tpool  pool.example.org\nservers-are-no-server x\n"
                 "peer 192.0.2.3\nrefclock shm unit 0 refid PPS\n"
                 "driftfile /srv/ntp.drift\nleapfile /srv/leap\nlogfile /var/log/ntp.log\n",
                 ["server 192.0.2.1 iburst prefer", "pool  pool.example.org"],
                 ["driftfile /srv/ntp.drift", "leapfile /srv/leap"], id="own-sources-and-files"),
]


def directives(text):
    return [line for line in text.splitlines() if line.strip() and not line.startswith("#")]


@pytest.mark.parametrize("ntpsec,fallbacks,files", NTPSEC_CONFIGURATIONS)
def test_ntp_conf_from_the_hosts_ntpsec_configuration(tmp_path, ntpsec, fallbacks, files):
    source = tmp_path / "ntp.conf"
    if ntpsec is not None:
        source.write_text(ntpsec)
    result = subprocess.run([str(NTP_CONF), str(source)], capture_output=True, text=True)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    # The receiver's clock as the appliance has it, the host's servers and
    # pools, its files, Debian's access rules; nothing that needs several
    # sources (tos), no log file, no other clock, no symmetric peer.
    assert directives(result.stdout) == [RECEIVER, *fallbacks, *files, *ACCESS]


# (port argument, what exists there, status, what standard error says)
PORTS = [
    ("ttyS0", "the simulated receiver's port", 0, ""),
    ("/dev/ttyS0", "the same by its path", 0, ""),
    ("null", "a device that opens", 0, ""),
    ("/dev/tty", "a terminal that does not open (no controlling terminal)", 1,
     "dd: failed to open '/dev/tty': No such device or address"),
]


@pytest.fixture(scope="module")
def installed(shared_sb):
    Appliance(shared_sb).install()
    return shared_sb


@pytest.mark.parametrize("port,what,status,said", PORTS, ids=[p[0] for p in PORTS])
def test_await_port(installed, port, what, status, said):
    # As systemd runs it: the leader of a session without a terminal.
    result = installed.run(["setsid", "-w", "/vyr/libexec/await-port", port], timeout=30)
    assert (result.returncode, result.stderr.strip()) == (status, said), what


def test_await_port_waits_for_a_port_to_appear(installed):
    waiting = installed.spawn(["/vyr/libexec/await-port", "ttyACM0"])
    wait_for(lambda: installed.run(["pgrep", "-P", str(waiting.pid), "-x", "sleep"]).returncode == 0,
             timeout=10, message="await-port does not wait")
    installed.serial.create_port("ttyACM0")
    assert waiting.wait(timeout=30) == 0, waiting.stderr
