"""satrefd's process frame: command line, exit statuses, the background
process and its priority, signals and the settings file."""

import signal
import time

import pytest
from vyrsandbox import wait_equal, wait_for

from satrefdkit import SANDBOX  # noqa: F401 (the sb fixture's options)
from satrefdkit import SATREFD, WORKDIR, count_of, spawn_foreground, start_daemon, texts

def debug_lines(sb):
    return [t for t in texts(sb, level=7) if t.startswith(("Decoding", "Received"))]


USAGE = ("Usage: satrefd [-d] tty\n\t-d: debug mode - Runs in the foreground\n"
         "\ttty - Serial port for the clock\n")


def test_usage_without_arguments(sb):
    result = sb.run([SATREFD])
    assert result.returncode == 1
    assert result.stdout == USAGE
    assert texts(sb) == []


@pytest.mark.parametrize("args, path", [
    (["-v", "ttyS9"], "/dev/ttyS9"),
    (["-v", "/dev/nowhere"], "/dev/nowhere"),
    (["-v", "x" * 70], "/dev/" + "x" * 57),
])
def test_port_that_cannot_be_opened(sb, args, path):
    result = sb.run([SATREFD, *args])
    assert result.returncode == 1
    assert result.stderr == f"Couldn't open port {path}\n"
    wait_for(lambda: "Satrefd stopped." in texts(sb), timeout=5)
    assert texts(sb) == ["Satrefd started.", "Opening port...", "Satrefd stopped."]


def test_lone_option_is_taken_as_the_port(sb):
    # The parent ends at once with 0; the background process, which keeps
    # its standard error, cannot open /dev/-d and ends with 1.
    proc = sb.spawn([SATREFD, "-d"])
    assert proc.wait(10) == 0
    sb.wait_log("satrefd", r"^Satrefd stopped\.$")
    assert proc.stderr == "Couldn't open port /dev/-d\n"
    assert not sb.pidof("satrefd")


def test_background_process_with_real_time_priority(sb):
    rx = sb.receiver("ttyS0")
    pid = start_daemon(sb)
    sb.wait_log("satrefd", r"^Entering daemon mode$")
    policy = sb.run(["chrt", "-p", str(pid)]).stdout
    assert "SCHED_FIFO|SCHED_RESET_ON_FORK" in policy, policy
    assert "priority: 99" in policy, policy
    session = sb.run(["ps", "-o", "sid=", "-p", str(pid)]).stdout.strip()
    assert session == str(pid), "the background process leads its own session"
    wait_for(lambda: sb.exists("/tmp/gpsant"), timeout=10)
    rx.stop()
    assert [t for t in texts(sb) if t.startswith(("Satrefd", "Entering", "Unable"))] == [
        "Satrefd started.", "Entering daemon mode"]


def test_verbose_stays_in_the_foreground_at_normal_priority(sb):
    sb.receiver("ttyS0")
    proc = spawn_foreground(sb)
    assert sb.pidof("satrefd") == [proc.pid]
    assert "SCHED_OTHER" in sb.run(["chrt", "-p", str(proc.pid)]).stdout
    wait_for(lambda: "Decoding NMEA string: $GPRMC" in proc.stdout, timeout=10)
    proc.signal(signal.SIGTERM)
    assert proc.wait(10) == 0
    assert "Entering daemon mode" not in texts(sb)
    # Verbose output goes to standard output only, not to syslog as debug output.
    assert "Received $GPRMC data " in proc.stdout
    assert not debug_lines(sb)


def test_term_ends_the_daemon_even_while_the_receiver_is_silent(sb):
    sb.receiver("ttyS0", fault="silent")
    proc = spawn_foreground(sb)
    time.sleep(1)
    proc.signal(signal.SIGTERM)
    assert proc.wait(30) == 0, "a blocking read must not hold SIGTERM up"
    # Syslog records arrive after the process may have ended.
    wait_equal(lambda: texts(sb)[-2:], ["SIGTERM received.", "Satrefd stopped."])


def test_hangup_rereads_debug(sb):
    sb.receiver("ttyS0")
    pid = start_daemon(sb)
    sb.wait_log("satrefd", r"^Port opened")
    time.sleep(2)
    assert not debug_lines(sb), "no debug output without DEBUG"

    sb.write("/vyr/etc/tembor.conf", "DEBUG=1\n")
    sb.kill(pid, signal.SIGHUP)
    sb.wait_log("satrefd", r"^Reloading GPS daemon\.\.\.$")
    sb.wait_log("satrefd", r"^Decoding NMEA string: \$GPRMC,")
    sb.wait_log("satrefd", r"^Received \$GPRMC data ")

    sb.write("/vyr/etc/tembor.conf", "OTHER=1\n")
    sb.kill(pid, signal.SIGHUP)
    wait_for(lambda: count_of(sb, "Reloading GPS daemon...") == 2, timeout=10)
    time.sleep(0.5)
    debug_before = len(debug_lines(sb))
    time.sleep(2.5)
    assert len(debug_lines(sb)) == debug_before, "the removed key switches debug off"

    sb.remove("/vyr/etc/tembor.conf")
    sb.kill(pid, signal.SIGHUP)
    sb.wait_log("satrefd", r"^Failed to open config \(2\)$")
    assert sb.pidof("satrefd") == [pid]


def test_debug_option_overrides_the_file_and_three_arguments_take_none(sb):
    sb.write("/vyr/etc/tembor.conf", "DEBUG=0\n")
    sb.receiver("ttyS0")
    # The background process keeps the standard streams it was started with.
    out = f"{WORKDIR}/debug.out"
    started = sb.run(["/bin/sh", "-c", f"exec {SATREFD} -d ttyS0 >{out} 2>&1"], cwd=WORKDIR)
    assert started.returncode == 0
    sb.wait_log("satrefd", r"^Decoding NMEA string: ")
    sb.wait_log("satrefd", r"^Received \$GPRMC data ")
    pids = sb.pidof("satrefd")
    sb.kill(pids[0])
    wait_for(lambda: not sb.pidof("satrefd"), timeout=10)
    # Debug output goes to syslog only, never to standard output or error.
    assert sb.read(out) == ""

    # With three arguments the first is the port and no option counts.
    before = len(debug_lines(sb))
    sb.run([SATREFD, "ttyS0", "-d", "-v"], cwd=WORKDIR)
    wait_for(lambda: count_of(sb, "Port opened. Flushing buffers") == 2, timeout=10)
    assert len(sb.pidof("satrefd")) == 1, "not verbose: in the background"
    time.sleep(2.5)
    assert len(debug_lines(sb)) == before
