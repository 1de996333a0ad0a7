"""syncwarden's signals: SIGHUP reloads the NTP service, SIGTERM stops the
companions and ends the supervisor by SIGALRM, whatever it is waiting for."""

import signal
import time

import pytest
from vyrsandbox import wait_equal, wait_for
from wardenkit import SANDBOX  # noqa: F401 (the sb fixture's options)
from wardenkit import (FLAG_FILES, GPS, PID_FILE, PROGRAM, STANDINS, STATE, record_args,
                       start_warden)

GPS_LOST = (2, "NTP Server", "GPS antenna has been disconnected")
NTPD_FAILED = (3, "NTP Server", "NTP server failed to start")


def test_reload_restarts_ntpd_and_shows_every_line_again(warden):
    sb = warden.sb
    warden.wait_first_poll()
    warden.run_pass(GPS, gps=True)
    warden.run_pass(GPS, gps=False)
    assert warden.lines()[1:4] == ["No GPS Antenna", "No Radio Antenna", "Synchronised (GPS)"]
    wait_equal(warden.alerts, [GPS_LOST])
    old_ntpd = sb.pidof("ntpd")

    # SIGHUP while a poll is held: the pass ends, then the reload runs.
    warden.signal(signal.SIGHUP)
    warden.run_pass(GPS, gps=False)
    wait_equal(lambda: warden.log()[-2:], ["Reloading NTP service...", "NTPd Started"])
    assert warden.lines()[3] == "NTPd Started"
    wait_equal(lambda: len(warden.records("ntpd.starts")), 2)
    assert warden.args("cfgforge") == ["", ""]
    new_ntpd = wait_for(lambda: sb.pidof("ntpd") != old_ntpd and sb.pidof("ntpd"), timeout=10,
                        message="no new ntpd")
    assert len(new_ntpd) == 1
    assert not any(sb.exists(f) for f in FLAG_FILES)

    # The next pass shows lines 1 to 3 again, though nothing changed, and
    # does not alert for the antenna that is still missing.
    warden.clear_updated()
    warden.run_pass(GPS, gps=False)
    assert warden.updated()[1:4] == [1, 1, 1]
    assert warden.lines()[1:4] == ["No GPS Antenna", "No Radio Antenna", "Synchronised (GPS)"]
    wait_equal(warden.alerts, [GPS_LOST])

    # SIGTERM in the loop: ntpd keeps running, the pid file stays.
    warden.go("ntpq")
    warden.signal(signal.SIGTERM)
    assert warden.proc.wait(30) == -signal.SIGALRM
    wait_for(lambda: "SIGTERM received." in warden.log(), timeout=10, message="SIGTERM not logged")
    assert "Sync Warden stopped." not in warden.log()
    assert sb.read(PID_FILE) == str(warden.proc.pid)
    assert sb.pidof("ntpd") == new_ntpd
    wait_for(lambda: not sb.pidof("addrwarden"), timeout=10, message="addrwarden still runs")


def test_a_reload_that_cannot_start_ntpd_idles_until_the_next(warden):
    sb = warden.sb
    warden.wait_first_poll()
    warden.run_pass(GPS)
    # Hold a pass where it holds no descriptor but ntpd's pipe, and leave it
    # none for a new pipe once that one is closed.
    warden.hold("hwclock")
    warden.run_pass(GPS, until="hwclock")
    warden.limit_descriptors(warden.lowest_free_fd())
    warden.signal(signal.SIGHUP)
    warden.hold("hwclock", False)
    warden.go("hwclock")

    wait_for(lambda: warden.lines()[3] == "Unable to start NTPd", timeout=30,
             message="the failed restart was not shown")
    wait_equal(warden.alerts, [NTPD_FAILED])
    wait_for(lambda: not sb.pidof("ntpd"), timeout=10, message="the old ntpd still runs")

    # Idle: no poll, clock write or antenna check through two loop periods.
    polls, clock_writes = warden.calls("ntpq"), warden.calls("hwclock")
    sb.write("/tmp/gpsvalid", "")
    time.sleep(2 * 5 + 1)
    assert sb.exists("/tmp/gpsvalid")
    assert (warden.calls("ntpq"), warden.calls("hwclock")) == (polls, clock_writes)
    assert warden.proc.returncode is None

    warden.limit_descriptors(1024)
    warden.signal(signal.SIGHUP)
    wait_for(lambda: warden.calls("ntpq") > polls, timeout=40, message="no poll after reload")
    assert warden.lines()[3] == "NTPd Started"
    warden.run_pass(GPS)
    assert warden.lines()[1:4] == ["No GPS Antenna", "No Radio Antenna", "Synchronised (GPS)"]
    wait_equal(warden.alerts, [NTPD_FAILED])


def test_sigterm_while_clockset_runs(sb):
    warden = start_warden(sb, hold_clockset=True)
    proc = warden.proc
    assert sb.pidof("clockset") and sb.pidof("addrwarden")
    for f in FLAG_FILES:
        sb.write(f, "")

    warden.signal(signal.SIGTERM)
    assert proc.wait(30) == -signal.SIGALRM
    wait_for(lambda: not sb.pidof("clockset") and not sb.pidof("addrwarden"), timeout=10,
             message="clockset or addrwarden still runs")
    assert not any(sb.exists(f) for f in FLAG_FILES)
    assert sb.read(PID_FILE) == str(proc.pid)
    wait_equal(lambda: warden.log()[-1:], ["SIGTERM received."])
    assert "Sync Warden stopped." not in warden.log()
    assert warden.records("ntpd.starts") == []


def test_sigterm_with_sigalrm_ignored_ends_through_the_loop(sb):
    # An ignored signal stays ignored across exec.
    warden = start_warden(sb, ["/bin/bash", "-c", f"trap '' ALRM; exec {PROGRAM}"])
    warden.wait_first_poll()
    warden.signal(signal.SIGTERM)
    warden.go("ntpq")

    assert warden.proc.wait(30) == 0
    wait_equal(lambda: warden.log()[-1:], ["Sync Warden stopped."])
    assert "SIGTERM received." in warden.log()
    assert not sb.exists(PID_FILE)
    # The loop's end closes ntpd's pipe but leaves ntpd running.
    assert sb.pidof("ntpd")


@pytest.mark.parametrize("held", ["ntpq", "hwclock"])
def test_sigterm_in_the_middle_of_a_pass_ends_it_there(warden, held):
    sb = warden.sb
    warden.wait_first_poll()
    warden.run_pass(GPS, gps=True)
    if held == "hwclock":
        warden.hold("hwclock")
        warden.run_pass(GPS, until="hwclock")
    # The rest of the held pass would find the antenna lost, remove
    # /tmp/gpsvalid, show "No GPS Antenna" and alert.
    warden.set_flag("/tmp/gpsant", False)
    sb.write("/tmp/gpsvalid", "")
    lines, clock_writes = warden.lines(), warden.calls("hwclock")
    warden.clear_updated()

    warden.signal(signal.SIGTERM)
    assert warden.proc.wait(30) == -signal.SIGALRM
    assert warden.log()[-1] == "SIGTERM received."
    assert warden.updated() == [0] * 6
    assert warden.lines() == lines
    assert warden.alerts() == []
    assert sb.exists("/tmp/gpsvalid")
    assert warden.calls("hwclock") == clock_writes
    # The stop's own steps still ran.
    assert not any(sb.exists(f) for f in FLAG_FILES)
    wait_for(lambda: not sb.pidof("addrwarden"), timeout=10, message="addrwarden still runs")


def test_sighup_during_start_up_waits_for_the_loop(sb):
    warden = start_warden(sb, hold_clockset=True)
    warden.signal(signal.SIGHUP)
    assert sb.pidof("clockset"), "SIGHUP must not end the wait for clockset"
    warden.end_clockset()

    # ntpd is started once by the start-up, then again by the reload that
    # the loop runs first.
    wait_for(lambda: warden.log().count("NTPd Started") == 2, timeout=60,
             message="the held reload did not run")
    assert warden.log() == ["Sync Warden started.", "Waiting for 1st sync", "NTPd Started",
                            "Reloading NTP service...", "NTPd Started"]
    # "NTPd Started" follows the pipe's start, not the stand-in's record.
    wait_for(lambda: len(warden.records("ntpd.starts")) == 2, timeout=10,
             message="the second ntpd start was not recorded")
    assert warden.records("ntpd.starts") == ["-x -D 9 -c /etc/ntp.conf"] * 2
    assert warden.args("cfgforge") == ["", ""]
    assert warden.args("clockset") == [""]
    wait_for(lambda: len(sb.pidof("ntpd")) == 1, timeout=10, message="not one ntpd")
    warden.wait_first_poll()
    assert warden.proc.returncode is None


# cfgforge's second run, the reload's, sends SIGTERM to the supervisor, which
# then waits its 5 seconds for the new configuration.
CFGFORGE_THEN_TERM = ("#!/bin/sh\n" + record_args("cfgforge")
                      + f'[ "$(wc -l < {STATE}/cfgforge.args)" -lt 2 ] || '
                      + f'kill -TERM "$(cat {PID_FILE})"\n')


@pytest.mark.sandbox(overrides={**STANDINS, "/vyr/sbin/cfgforge": CFGFORGE_THEN_TERM})
def test_sigterm_during_the_reload_wait_abandons_the_reload(sb):
    warden = start_warden(sb)
    warden.wait_first_poll()
    warden.run_pass(GPS, gps=True)
    old_ntpd = sb.pidof("ntpd")
    lines = warden.lines()
    warden.clear_updated()

    # SIGHUP while a poll is held; that pass changes nothing, then the reload runs.
    warden.signal(signal.SIGHUP)
    warden.set_flag("/tmp/gpsant", True)
    warden.go("ntpq")
    assert warden.proc.wait(60) == -signal.SIGALRM
    assert warden.log()[-2:] == ["Reloading NTP service...", "SIGTERM received."]
    assert warden.args("cfgforge") == ["", ""]
    # The old ntpd was ended by the reload, and no new one started.
    assert warden.records("ntpd.starts") == ["-x -D 9 -c /etc/ntp.conf"]
    wait_for(lambda: not set(sb.pidof("ntpd")) & set(old_ntpd), timeout=10,
             message="the old ntpd still runs")
    assert not sb.pidof("ntpd")
    assert warden.updated() == [0] * 6
    assert warden.lines() == lines
    assert warden.alerts() == []
    assert not any(sb.exists(f) for f in FLAG_FILES)
