"""The firmware's package through its life on a Debian host run by systemd,
in a systemd-nspawn container over the sandbox's overlay: installed as an
earlier release, upgraded, removed and purged. After each step no process
keeps a file of the firmware that dpkg replaced or removed, and the
distribution's ntpsec service is kept off exactly while the firmware is
installed."""

import tempfile

from systemdkit import wait_synchronised
from vyrcontainer import Container
from vyrpackage import NAME, Appliance, installed_version, previous_build
from vyrsandbox import wait_for

DAEMONS = ("satrefd", "supplyd", "syncwarden", "addrwarden", "ntpd")
UNITS = ("vyr.service", "vyr-satrefd.service", "vyr-supplyd.service", "vyr-syncwarden.service")
FIRMWARE_FILES = r"^/vyr/(bin|lib)/"
NTPSEC_MASK = "/etc/systemd/system/ntpsec.service"


def daemon_pids(box):
    return {name: box.pidof(name) for name in DAEMONS}


def mask_of_ntpsec(box):
    """Where the unit's mask points ("" without one)."""
    return box.run(["readlink", NTPSEC_MASK]).stdout.strip()


def start_attempts(box):
    """When systemd last checked ntpsec's start conditions (it lacks
    CAP_SYS_TIME here, so a start goes no further)."""
    return int(box.unit_property("ntpsec.service", "ConditionTimestampMonotonic") or 0)


def test_upgrade_remove_and_purge_under_systemd():
    with Container() as box, tempfile.TemporaryDirectory() as directory:
        box.start_hardware()
        # A Debian host's time service, enabled.
        assert box.systemctl("enable", "ntpsec.service").returncode == 0
        appliance = Appliance(box, starts=True)
        old, version = previous_build(appliance.deb, directory)
        appliance.install(old)
        assert installed_version(box) == f"{version}~previous install ok installed"
        # The distribution's ntpd is kept from starting beside syncwarden's.
        assert mask_of_ntpsec(box) == "/dev/null"
        assert box.unit_property("ntpsec.service", "LoadState") == "masked"
        wait_synchronised(box)
        before = daemon_pids(box)
        agent = box.pidof("snmpd")

        appliance.install()
        assert installed_version(box) == f"{version} install ok installed"
        after = daemon_pids(box)
        for name in DAEMONS:
            # syncwarden's ntpd and addrwarden come a few seconds after it.
            after[name] = after[name] or wait_for(lambda n=name: box.pidof(n), timeout=60,
                                                  message=f"{name} not started again")
            assert not set(after[name]) & set(before[name]), (name, before, after)
        # The agent was restarted for the new plug-in.
        agent, replaced = box.pidof("snmpd"), agent
        assert agent and agent != replaced
        # Nothing runs the replaced programs or maps the replaced libraries.
        assert box.mapping(FIRMWARE_FILES + r".*\(deleted\)$") == {}
        wait_synchronised(box)

        attempted = start_attempts(box)
        removed = appliance.dpkg("-r", NAME)
        assert removed.returncode == 0, removed.stdout + removed.stderr
        assert {name: pids for name, pids in daemon_pids(box).items() if pids} == {}
        assert box.mapping(FIRMWARE_FILES) == {}
        # The agent was restarted and runs on without the plug-in.
        assert box.pidof("snmpd") not in ([], agent)
        for unit in UNITS[1:]:
            assert box.unit_property(unit, "ActiveState") == "inactive", unit
        assert box.unit_property("vyr.service", "LoadState") == "masked"
        # ntpsec's service is its own again, enabled as before, and was
        # started again.
        assert mask_of_ntpsec(box) == ""
        assert box.unit_property("ntpsec.service", "LoadState") == "loaded"
        assert box.unit_property("ntpsec.service", "UnitFileState") == "enabled"
        assert start_attempts(box) > attempted

        purged = appliance.dpkg("-P", NAME)
        assert purged.returncode == 0, purged.stdout + purged.stderr
        leftovers = box.run("ls -d /etc/systemd/system/*vyr* /etc/systemd/system/*/vyr* "
                            "/etc/rc?.d/*vyr /var/lib/vyr 2>/dev/null").stdout.split()
        # (but the test's own unit for the simulated hardware)
        assert [p for p in leftovers if "vyr-hardware" not in p] == []
        assert box.unit_property("vyr.service", "LoadState") == "not-found"
        assert mask_of_ntpsec(box) == ""
