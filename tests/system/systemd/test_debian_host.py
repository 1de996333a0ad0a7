"""The package on a plain Debian host run by systemd, in a systemd-nspawn
container over the sandbox's overlay: no cfgforge, and the host's own
ntpsec service enabled. dpkg -i alone gives a time service synchronised to
the receiver with the host's servers as fallbacks; dpkg -r gives the host
its ntpsec back. A host's own /etc/ntp.conf stays as it is, and a receiver
or supply port that appears late (a USB device) is picked up by the units
on their own."""

import hashlib

from systemdkit import ADDRESS, SYNCHRONISED, fresh_samples, wait_synchronised
from vyrcontainer import Container
from vyrpackage import NAME, Appliance
from vyrsandbox import wait_for

CFGFORGE = "/vyr/sbin/cfgforge"
NTP_CONF = "/etc/ntp.conf"
NTPSEC_CONF = "/etc/ntpsec/ntp.conf"
NTPSEC_UNIT = "/etc/systemd/system/ntpsec.service"
NTPSEC_DROP_IN = "/etc/systemd/system/ntpsec.service.d/vyr.conf"
# A server on the test's link that no host answers for, beside Debian's pools.
UNREACHABLE_SERVER = "192.0.2.123"


def checksum(box, path):
    return hashlib.sha256(box.read_bytes(path)).hexdigest()


def dpkg(appliance, *args):
    result = appliance.dpkg(*args)
    assert result.returncode == 0, result.stdout + result.stderr


def plain_host(box):
    """The container as a Debian host: no cfgforge, no /etc/ntp.conf, the
    simulated hardware on ttyS0 and ttyS1, an Ethernet link."""
    box.add_link("eth0", f"{ADDRESS}/24")
    box.start_hardware()
    box.remove(CFGFORGE)
    assert not box.exists(NTP_CONF)


def fallbacks(box):
    """The servers and pools of the host's ntpsec configuration."""
    return [line.split()[1] for line in box.read(NTPSEC_CONF).splitlines()
            if line.split()[:1] in (["server"], ["pool"])]


def peers(box):
    """ntpq -pn's lines past the header, as {remote: fields}."""
    listing = box.run(["ntpq", "-pn"]).stdout.splitlines()[2:]
    return {line[1:].split()[0]: line[1:].split() for line in listing if line.strip()}


def ntpsec_runs(box, since):
    """ntpsec's own ntpd started after since, with ntpsec's configuration."""
    lines = [e.get("MESSAGE") for e in box.journal("-u", "ntpsec.service", "--since", since)]
    return any("Command line: /usr/sbin/ntpd" in str(m) and f"-c {NTPSEC_CONF}" in str(m)
               for m in lines)


def test_a_plain_host_serves_the_receivers_time_and_gets_its_ntpsec_back():
    with Container() as box:
        plain_host(box)
        box.write(NTPSEC_CONF, box.read(NTPSEC_CONF) + f"server {UNREACHABLE_SERVER} iburst\n")
        # The administrator edited ntpsec's unit in full (systemctl edit
        # --full), here leaving out its need of CAP_SYS_TIME, which this
        # container lacks, so that its start can be seen to run ntpd.
        unit = "".join(line for line in box.read("/lib/systemd/system/ntpsec.service")
                       .splitlines(keepends=True) if not line.startswith("ConditionCapability="))
        box.write(NTPSEC_UNIT, unit)
        assert box.systemctl("daemon-reload").returncode == 0
        assert box.systemctl("enable", "ntpsec.service").returncode == 0
        ntpsec_conf = checksum(box, NTPSEC_CONF)

        appliance = Appliance(box, starts=True)
        dpkg(appliance, "-i", appliance.copy_in(appliance.deb))
        wait_synchronised(box)
        assert box.display_lines()[3] == SYNCHRONISED
        # Stratum 1 for a client on the network (the host's own address
        # falls under the rule for everyone).
        answer = box.run(["ntpdig", "-t", "5", ADDRESS], timeout=30)
        assert answer.returncode == 0 and " s1 " in answer.stdout, answer.stdout + answer.stderr
        # ... which may not query ntpd (noquery): no answer to ntpq.
        refused = box.run(["ntpq", "-c", "timeout 1000", "-pn", ADDRESS], timeout=60)
        assert "Request timed out" in refused.stdout + refused.stderr
        # The host's servers and pools are there as fallbacks, unreachable
        # on the test's network.
        listed = peers(box)
        for remote in fallbacks(box):
            shown = remote[:15]
            assert shown in listed, (remote, listed)
            assert listed[shown][6] == "0", listed[shown]
        assert UNREACHABLE_SERVER in listed
        # ntpd's -D 9 debug lines go to the journal, no log file of its own.
        wait_for(lambda: any(e.get("PRIORITY") == "7" for e in box.journal("SYSLOG_IDENTIFIER=ntpd")),
                 timeout=30, message="no debug line of ntpd in the journal")
        assert not any(line.split()[:1] == ["logfile"] for line in box.read(NTP_CONF).splitlines())
        # The edited unit is kept from starting by a drop-in.
        assert "ConditionPathExists=!/vyr/bin/syncwarden" in box.read(NTPSEC_DROP_IN)
        since = box.run(["date", "+@%s"]).stdout.strip()
        box.systemctl("start", "ntpsec.service")
        assert box.unit_property("ntpsec.service", "ConditionResult") == "no"
        assert not ntpsec_runs(box, since)

        since = box.run(["date", "+@%s"]).stdout.strip()
        dpkg(appliance, "-r", NAME)
        assert not box.exists(NTPSEC_DROP_IN)
        assert box.unit_property("ntpsec.service", "UnitFileState") == "enabled"
        # Started again, with its old configuration, by dpkg -r alone.
        wait_for(lambda: ntpsec_runs(box, since), timeout=60,
                 message="ntpsec was not started again")
        assert checksum(box, NTPSEC_CONF) == ntpsec_conf
        assert box.read(NTPSEC_UNIT) == unit

        # The package's unchanged ntp.conf goes with the purge.
        dpkg(appliance, "-P", NAME)
        assert not box.exists(NTP_CONF)


LATE_PORTS = {"satrefd": ("SATREFD_PORT", "ttyACM0"), "supplyd": ("SUPPLYD_PORT", "/dev/ttyACM1")}
LATE_HARDWARE_UNIT = """[Unit]
Description=A USB receiver and supply adapter plugged in late

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/vyr/sim/vyr-port ttyACM0
ExecStart=/vyr/sim/vyr-port ttyACM1
ExecStart=/vyr/sim/vyr-lines ttyACM1 dsr=1 dcd=1
ExecStart=/vyr/sim/vyr-receiver ttyACM0
"""
ADMINS_NTP_CONF = """# The administrator's own.
refclock shm unit 1 refid GPS minpoll 0 maxpoll 0
restrict 127.0.0.1
"""


def test_an_own_ntp_conf_and_receivers_that_appear_late():
    with Container() as box:
        plain_host(box)
        box.write(NTP_CONF, ADMINS_NTP_CONF)
        appliance = Appliance(box, starts=True)
        dpkg(appliance, "-i", appliance.copy_in(appliance.deb))
        wait_synchronised(box)
        assert box.read(NTP_CONF) == ADMINS_NTP_CONF

        # Both daemons moved to USB ports (ttyACM) that are not there yet:
        # the start fails, and the units retry on their own.
        box.write("/etc/default/vyr",
                  "".join(f"{key}={port}\n" for key, port in LATE_PORTS.values()))
        units = [f"vyr-{name}.service" for name in LATE_PORTS]
        restarted = box.systemctl("restart", *units)
        assert restarted.returncode != 0
        for name, (_, port) in LATE_PORTS.items():
            unit = f"vyr-{name}.service"
            # Waiting for its next attempt, not failed for good.
            assert box.unit_property(unit, "ActiveState") == "activating", unit
            path = port if port.startswith("/") else f"/dev/{port}"
            said = f"await-port: {path} does not exist; retrying"
            wait_for(lambda u=unit, s=said: s in [e.get("MESSAGE") for e in box.journal("-u", u)],
                     timeout=30, message=f"{unit}: no {said!r}")
        tones = len(box.tones())

        box.write("/etc/systemd/system/vyr-late-hardware.service", LATE_HARDWARE_UNIT)
        assert box.systemctl("daemon-reload").returncode == 0
        assert box.systemctl("start", "vyr-late-hardware.service").returncode == 0
        for name, (_, port) in LATE_PORTS.items():
            unit = f"vyr-{name}.service"
            pid = wait_for(lambda u=unit: box.unit_property(u, "ActiveState") == "active"
                           and box.main_pid(u), timeout=120, message=f"{unit} did not start")
            assert box.read_inside(f"/proc/{pid}/cmdline").split("\0")[1] == port
        # The receiver on ttyACM0 feeds ntpd; both supplies on ttyACM1 sound.
        fresh_samples(box)
        wait_for(lambda: len(box.tones()) > tones, timeout=30, message="no tone from supplyd")
        wait_synchronised(box)
        assert box.read(NTP_CONF) == ADMINS_NTP_CONF
        dpkg(appliance, "-P", NAME)
        assert box.read(NTP_CONF) == ADMINS_NTP_CONF
