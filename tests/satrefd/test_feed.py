"""satrefd's samples in NTP shared-memory unit 1, the fix time on the panel,
re-basing, pulse trouble and the no-lock reports with their alert."""

import re
import time

from vyrsandbox import wait_for

from satrefd_helpers import (assert_stamped_at_edges, count_of, nmea, samples, spawn_foreground,
                             start_daemon, texts, utc_panel_time, wait_sample)

LOST = "The GPS antenna has lost its fix on the satellites"
REGAINED = "The GPS antenna has regained its fix on the satellites"
# The shortest sentence without a fix (30 bytes at 4800 baud), and one whose
# log line marks how far the daemon has read (a rejected line changes no
# count).
NO_FIX = nmea("GPRMC,1,V,,,,,,,150624,,")
BAUD_BYTES_PER_SECOND = 480
CHUNK = 100


def mark(rx, sb, n):
    rx.send(f"$GPRMC,mark{n}*00\r\n".encode())
    sb.wait_log("satrefd", rf"^Invalid GPS data received \(\$GPRMC,mark{n}\*00\)$", timeout=120)


def send_no_fix(rx, count):
    """count sentences without a fix, paced so the simulator's queue never overflows."""
    for start in range(0, count, CHUNK):
        chunk = NO_FIX * min(CHUNK, count - start)
        rx.send(chunk)
        time.sleep(len(chunk) / BAUD_BYTES_PER_SECOND)


def test_samples_are_the_fix_plus_one_second_stamped_at_the_edge(sb):
    rx = sb.receiver("ttyS0")
    start_daemon(sb)
    first = wait_sample(sb)
    seen = samples(sb, 5)
    last = seen[-1]
    elapsed = last["clockTimeStampSec"] - first["clockTimeStampSec"]
    assert elapsed >= 3
    assert last["count"] - first["count"] == 2 * elapsed, "every second written once"

    edges = rx.edges()
    delays = []
    for record in seen:
        assert record["mode"] == 1 and record["valid"] == 1
        assert record["clockTimeStampUSec"] == 0
        assert record["precision"] == -19 and record["leap"] == 0
        receive = record["receiveTimeStampSec"] + record["receiveTimeStampUSec"] / 1e6
        nearest = min(edges, key=lambda e: abs(e - receive))
        delays.append(receive - nearest)
        # The edge starts the second after the one the sentence named.
        assert record["clockTimeStampSec"] == round(nearest)
    assert_stamped_at_edges(delays)

    wait_for(lambda: sb.display(1)[1] == utc_panel_time(sb.shm_time(1)["clockTimeStampSec"] - 1),
             timeout=5, message="display line 1 shows the fix time")


def test_receiver_ten_seconds_away_is_first_taken_as_reference(sb):
    rx = sb.receiver("ttyS0", offset=10)
    proc = spawn_foreground(sb)
    record = wait_sample(sb)
    assert record["count"] == 2, "the first stamped fix was not written"
    suspects = [t for t in texts(sb, level=7) if t.startswith("Timestamp is suspect")]
    assert suspects == [f"Timestamp is suspect ({record['clockTimeStampSec'] - 1}.000000), not used"]
    receive = record["receiveTimeStampSec"] + record["receiveTimeStampUSec"] / 1e6
    assert abs(record["clockTimeStampSec"] - receive - 10) < 0.05
    first = re.match(r"Clock elapsed - pc elapsed = (-?\d+\.\d{6})\n", proc.stderr)
    assert first and abs(float(first.group(1)) - 10) < 0.01, proc.stderr
    sb.wait_log("satrefd", "^" + REGAINED + "$")
    rx.stop()


def test_no_pulse_no_sample_and_no_hang(sb):
    sb.write("/vyr/etc/tembor.conf", "DEBUG=1\n")
    rx = sb.receiver("ttyS0", fault="nopulse")
    start_daemon(sb)
    wait_for(lambda: sum(t.startswith("Received $GPRMC data") for t in texts(sb)) >= 4,
             timeout=15, message="each sentence handled while no pulse comes")
    assert sb.shm_time(1)["count"] == 0
    assert sb.display(1)[1] != utc_panel_time(time.time() - 1)
    rx.set(fault=None)
    wait_sample(sb, timeout=15)


def test_no_lock_is_reported_at_the_first_and_every_601st_sentence(sb):
    rx = sb.receiver("ttyS0", fault="silent")
    sb.start_alert_reader()
    start_daemon(sb)
    rx.send(b"\r\n" + NO_FIX)  # the daemon's first line starts after a line feed
    sb.wait_log("satrefd", r"^No GPS lock\.$")
    assert sb.display(1)[1] == "Waiting for GPS lock"
    send_no_fix(rx, 600)
    mark(rx, sb, 1)
    assert count_of(sb, "No GPS lock.") == 1
    rx.send(NO_FIX)
    wait_for(lambda: count_of(sb, "No GPS lock.") == 2, timeout=10)
    time.sleep(1)
    assert count_of(sb, LOST) == 0 and sb.alerts() == [], "no alert without a sample"


def test_lost_fix_after_samples_raises_the_alert(sb):
    rx = sb.receiver("ttyS0")
    sb.start_alert_reader()
    start_daemon(sb)
    wait_sample(sb)
    sb.wait_log("satrefd", "^" + REGAINED + "$")
    rx.set(fault="silent")
    time.sleep(1.5)
    send_no_fix(rx, 600)
    mark(rx, sb, 1)
    assert count_of(sb, LOST) == 0
    rx.send(NO_FIX)
    record = sb.wait_log("satrefd", "^" + LOST + "$")
    assert record["level"] == 4
    alerts = wait_for(sb.alerts, timeout=10, message="alert reader got nothing")
    assert [(a["level"], a["source"], a["message"]) for a in alerts] == [(2, "GPS Lost fix", LOST)]
    assert sb.display(1)[1] == "Waiting for GPS lock"
