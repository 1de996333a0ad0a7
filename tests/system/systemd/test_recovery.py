"""The firmware's units under systemd bring a crashed daemon back, and
status tells while one is down: in a systemd-nspawn container over the
sandbox's overlay, where dpkg installed and started the package.

One container serves the whole module: each test starts from the
synchronised appliance and leaves it so."""

import pytest
from systemdkit import SYNC_TIMEOUT, SYNCHRONISED, UNITS, fresh_samples, status, wait_synchronised
from vyrsandbox import wait_for

# A restart delay that keeps a crashed daemon down while status is asked.
HOLD_RESTART = "[Service]\nRestartSec=1h\n"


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


