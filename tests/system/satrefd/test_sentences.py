"""satrefd against the simulated receiver: flag files, the status line,
rejected sentences and their log, the old-date rule."""

import re
import time

import pytest
from vyrsandbox import wait_for

from satrefdkit import SANDBOX  # noqa: F401 (the sb fixture's options)
from satrefdkit import WORKDIR, count_of, nmea, spawn_foreground, start_daemon, texts


def status_line(sb):
    return sb.display(5)[1]


def test_valid_fix_flags_and_status_line(sb):
    sb.receiver("ttyS0")
    start_daemon(sb)
    wait_for(lambda: status_line(sb) == "GPS GPRMC Data OK", timeout=15)
    # The fix flags are touched after the status line is written.
    flags = ("/tmp/gpsant", "/tmp/gpsvalid", "/tmp/_gps", "/tmp/_GPRMC")
    wait_for(lambda: all(sb.exists(flag) for flag in flags), timeout=15,
             message=f"not every one of {flags} was created")
    assert not sb.exists("/tmp/_GNRMC")
    assert not sb.exists("/tmp/GPSLogFile")


def test_talker_switch_moves_the_marker_and_lost_fix_clears_valid(sb):
    sb.write("/tmp/_GNRMC", "stale")  # left over from an earlier run
    rx = sb.receiver("ttyS0", talker="GP")
    start_daemon(sb)
    wait_for(lambda: sb.exists("/tmp/_GPRMC") and not sb.exists("/tmp/_GNRMC"), timeout=15)
    rx.set(talker="GN")
    wait_for(lambda: status_line(sb) == "GPS GNRMC Data OK", timeout=10)
    assert sb.exists("/tmp/_GNRMC") and not sb.exists("/tmp/_GPRMC")
    assert sb.read("/tmp/_GNRMC") == "", "the marker is created empty"

    rx.set(status="V")
    wait_for(lambda: not sb.exists("/tmp/gpsvalid"), timeout=10)
    assert sb.exists("/tmp/_gps"), "never removed"
    assert status_line(sb) == "GPS GNRMC Data OK"


def test_antenna_flag_is_touched_for_every_line(sb):
    sb.receiver("ttyS0", fault="checksum")
    start_daemon(sb)
    wait_for(lambda: sb.exists("/tmp/gpsant"), timeout=15)
    sb.remove("/tmp/gpsant")
    wait_for(lambda: sb.exists("/tmp/gpsant"), timeout=5)
    assert not sb.exists("/tmp/gpsvalid")


@pytest.mark.parametrize("fault, shown, logged", [
    ("fields", "GPS Data Error", True),
    ("checksum", None, False),
    ("lowercase", None, False),
])
def test_rejected_sentences(sb, fault, shown, logged):
    sb.write("/tmp/gpsvalid", "")
    sb.receiver("ttyS0", fault=fault)
    start_daemon(sb)
    sb.wait_log("satrefd", r"^Invalid GPS data received \(\$GPRMC,", timeout=15)
    assert not sb.exists("/tmp/gpsvalid")
    assert status_line(sb) == (shown or "")
    assert sb.exists("/tmp/GPSLogFile") == logged


def test_string_error_names_only_the_identifier(sb):
    rx = sb.receiver("ttyS0", fault="silent")
    start_daemon(sb)
    # A checksum-correct satellites-in-view sentence with the RMC field count.
    rx.send(b"\r\n" + nmea("GPGSV,3,1,11,03,03,111,00,04,15,270,00"))
    sb.wait_log("satrefd", r"^Invalid GPS data received \(\$GPGSV\)$", timeout=10)
    assert status_line(sb) == "GPS String Error"
    assert re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d\] \$GPGSV\n", sb.read("/tmp/GPSLogFile"))


def test_rejection_log_keeps_the_first_entry_and_its_copy_follows(sb):
    rx = sb.receiver("ttyS0", fault="silent")
    start_daemon(sb)
    bad = [nmea(f"GPRMC,12000{n},A,1,N,2,E,3,4,150624,5,W,A,V") for n in range(10)]
    rx.send(b"\r\n" + b"".join(bad))
    wait_for(lambda: count_of(sb, "Invalid GPS data received (" + bad[-1].decode().strip() + ")"),
             timeout=30)
    log = sb.read("/tmp/GPSLogFile")
    assert log.count("\n") == 1 and bad[0].decode().strip() in log
    assert sb.read(f"{WORKDIR}/GPSLogFile.txt") == log


def test_planted_symlinks_are_not_followed(sb):
    sb.write("/vyr/etc/precious", "keep me\n")
    for link in ("/tmp/_GPRMC", "/tmp/GPSLogFile"):
        sb.run(["ln", "-s", "/vyr/etc/precious", link])
    sb.run(["ln", "-s", "/vyr/etc/precious", f"{WORKDIR}/GPSLogFile.txt"])
    rx = sb.receiver("ttyS0", fault="fields")
    start_daemon(sb)
    wait_for(lambda: sum(t.startswith("Invalid GPS data") for t in texts(sb)) >= 2, timeout=15)
    rx.set(fault=None)
    wait_for(lambda: status_line(sb) == "GPS GPRMC Data OK", timeout=15)
    assert sb.read("/vyr/etc/precious") == "keep me\n"


def test_old_date_ends_clockset(sb):
    # Any process named clockset stands in for the one-shot clock setter.
    clockset = sb.start_named("clockset", 300)
    assert sb.pidof("clockset") == [clockset.pid]
    sb.receiver("ttyS0", date="010122")
    start_daemon(sb)
    wait_for(lambda: status_line(sb) == "GPS Data OLD", timeout=15)
    assert clockset.wait(10) < 0, "ended by a signal"
    assert not sb.exists("/tmp/gpsvalid")
    sb.wait_log("satrefd", r"^No GPS lock\.$")
    assert sb.shm_time(1)["count"] == 0, "an old date feeds no sample"


def test_current_date_leaves_clockset_alone(sb):
    clockset = sb.start_named("clockset", 300)
    sb.receiver("ttyS0", date="010123")
    start_daemon(sb)
    wait_for(lambda: status_line(sb) == "GPS GPRMC Data OK", timeout=15)
    time.sleep(2)
    assert clockset.returncode is None


def test_stream_is_framed_into_sentences(sb):
    rx = sb.receiver("ttyS0", fault="silent")
    proc = spawn_foreground(sb)
    good = nmea("GPRMC,120000,V,,,,,,,150624,,,N")
    # Stray bytes, a sentence cut after 127 bytes, one ended by a line feed
    # alone (it keeps it and hides the next), then a good one.
    long_line = b"$GPRMC," + b"9" * 193
    rx.send(b"noise\r\n" + long_line + b"\r\n" + good[:-2] + b"\n" + good + good)
    wait_for(lambda: proc.stdout.count("Decoding NMEA string:") >= 2, timeout=10)
    time.sleep(1)
    cut = "Invalid GPS data received (" + long_line[:127].decode() + ")"
    assert count_of(sb, cut) == 1
    # The line that kept its line feed shows it before the printed one.
    decoded = re.findall(r"Decoding NMEA string: ([^\n]*\n\n?)", proc.stdout)
    assert decoded == [good[:-2].decode() + "\n\n", good[:-2].decode() + "\n"]
