"""syncwarden's signals: SIGHUP reloads the NTP service, SIGTERM stops the
companions and ends the supervisor by SIGALRM, whatever it is waiting for."""

import signal
import time

from vyrsandbox import wait_equal
from wardenkit import FLAG_FILES, GPS, PID_FILE, PROGRAM, wait_for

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
    assert len(warden.records("cfgforge.runs")) == 2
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


def test_sigterm_while_clockset_runs(warden_factory):
    warden = warden_factory(hold_clockset=True)
    sb, proc = warden.sb, warden.proc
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


def test_sigterm_with_sigalrm_ignored_ends_through_the_loop(warden_factory):
    # An ignored signal stays ignored across exec.
    warden = warden_factory(["/bin/bash", "-c", f"trap '' ALRM; exec {PROGRAM}"])
    sb = warden.sb
    warden.wait_first_poll()
    warden.signal(signal.SIGTERM)
    warden.go("ntpq")

    assert warden.proc.wait(30) == 0
    wait_equal(lambda: warden.log()[-1:], ["Sync Warden stopped."])
    assert "SIGTERM received." in warden.log()
    assert not sb.exists(PID_FILE)
    # The loop's end closes ntpd's pipe but leaves ntpd running.
    assert sb.pidof("ntpd")
