"""syncwarden's start: one instance only, the pid file, the first panel
texts, the companions, and ntpd started (or not) after clockset."""

import time

import pytest
from vyrsandbox import wait_equal, wait_for
from wardenkit import SANDBOX  # noqa: F401 (the sb fixture's options)
from wardenkit import FLAG_FILES, PID_FILE, PROGRAM, start_warden

STALE_PID = "999999"


LEFT_BEHIND = {PID_FILE: STALE_PID, **{f: "" for f in FLAG_FILES}}


@pytest.mark.parametrize("version_line", [
    pytest.param("MorvaneOS V13.7", marks=pytest.mark.sandbox(version="7", files=LEFT_BEHIND),
                 id="7"),
    pytest.param("", marks=pytest.mark.sandbox(version=None, files=LEFT_BEHIND), id="None"),
])
def test_start_sequence(sb, version_line):
    warden = start_warden(sb, hold_clockset=True)
    proc = warden.proc

    # While clockset runs: the panel's first texts, the pid file over the
    # stale one, cfgforge and addrwarden started, ntpd not yet.
    assert warden.lines()[:5] == ["Sync Warden started.", "Waiting for Antenna",
                                  "Waiting for Antenna", "Waiting for 1st sync", version_line]
    assert sb.read(PID_FILE) == str(proc.pid)
    # Companions are started without arguments.
    assert warden.args("cfgforge") == [""]
    assert warden.args("addrwarden") == [""]
    assert warden.args("clockset") == [""]
    assert sb.pidof("addrwarden")
    assert warden.records("ntpd.starts") == []
    assert all(sb.exists(f) for f in FLAG_FILES)

    warden.end_clockset()
    wait_for(lambda: warden.lines()[3] == "NTPd Started", timeout=30,
             message="ntpd was not started after clockset")
    # ntpd is started through a pipe the supervisor does not wait on.
    wait_equal(lambda: warden.records("ntpd.starts"), ["-x -D 9 -c /etc/ntp.conf"])
    wait_for(lambda: sb.pidof("ntpd"), timeout=10, message="ntpd is not running")
    wait_for(lambda: not any(sb.exists(f) for f in FLAG_FILES), timeout=10,
             message="flag files left after ntpd started")
    # Only the status changes are logged, in order.
    wait_equal(warden.log, ["Sync Warden started.", "Waiting for 1st sync", "NTPd Started"])
    assert proc.returncode is None


def test_second_instance_changes_nothing(warden):
    sb = warden.sb
    warden.wait_first_poll()
    pid_file = sb.read(PID_FILE)
    lines = warden.lines()
    warden.clear_updated()

    started = time.monotonic()
    second = sb.spawn([PROGRAM])
    assert second.wait(60) == 1
    # It looked for the first one for about 5 seconds before it gave up.
    assert time.monotonic() - started >= 4
    refusals = [r for r in sb.syslog("syncwarden")
                if r["text"] == "Sync Warden is already running."]
    assert [(r["pid"], r["level"]) for r in refusals] == [(second.pid, 3)]
    assert sb.read(PID_FILE) == pid_file
    assert warden.lines() == lines
    assert warden.updated() == [0] * 6
    assert warden.proc.returncode is None


def test_ntpd_that_cannot_be_started_ends_the_supervisor(sb):
    warden = start_warden(sb, hold_clockset=True)
    proc = warden.proc
    # No descriptors left for the pipe ntpd is started through.
    warden.limit_descriptors(warden.lowest_free_fd())
    warden.end_clockset()

    assert proc.wait(60) == 0
    assert warden.lines()[3] == "Unable to start NTPd"
    wait_equal(warden.alerts, [(3, "NTP Server", "NTP server failed to start")])
    assert not sb.exists(PID_FILE)
    assert warden.records("ntpd.starts") == []
    wait_equal(lambda: warden.log()[-2:], ["Unable to start NTPd", "Sync Warden stopped."])
