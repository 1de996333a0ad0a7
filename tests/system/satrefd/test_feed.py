"""satrefd's samples in NTP shared-memory unit 1, the fix time on the panel,
re-basing, pulse trouble and the no-lock reports with their alert."""

import math
import re
import time

from vyrsandbox import wait_for

from satrefdkit import SANDBOX  # noqa: F401 (the sb fixture's options)
from satrefdkit import (assert_stamped_at_edges, count_of, nmea, receive_time, samples,
                             spawn_foreground, start_daemon, texts, utc_panel_time, wait_sample)

LOST = "The GPS antenna has lost its fix on the satellites"
REGAINED = "The GPS antenna has regained its fix on the satellites"
# The shortest sentence without a fix (30 bytes at 4800 baud), and one whose
# log line marks how far the daemon has read (a rejected line changes no
# count).
NO_FIX = nmea("GPRMC,1,V,,,,,,,150624,,")
BAUD_BYTES_PER_SECOND = 480
CHUNK = 100
# Sentences sent well after their second's edge: a stamp read on a sentence's
# arrival then stands apart from one read at the edge, however busy the
# machine is. The pulse has ended long before, so the stamp is the next edge.
SENTENCE_DELAY = 0.4


def sentence_after(edge):
    """The earliest moment the sentence sent after a live receiver's edge
    can have arrived: the edge's whole second plus the delay."""
    return math.floor(edge) + SENTENCE_DELAY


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
    rx = sb.receiver("ttyS0", sentence_delay=SENTENCE_DELAY)
    start_daemon(sb)
    first = wait_sample(sb)
    seen = samples(sb, 5)
    last = seen[-1]
    elapsed = last["clockTimeStampSec"] - first["clockTimeStampSec"]
    assert elapsed >= 3
    assert last["count"] - first["count"] == 2 * elapsed, "every second written once"

    for record in seen:
        assert record["mode"] == 1 and record["valid"] == 1
        assert record["clockTimeStampUSec"] == 0
        assert record["precision"] == -19 and record["leap"] == 0
    edges = assert_stamped_at_edges([receive_time(r) for r in seen], rx.edges(), sentence_after)
    # The edge starts the second after the one the sentence named.
    assert [math.floor(e) for e in edges] == [r["clockTimeStampSec"] for r in seen]

    wait_for(lambda: sb.display(1)[1] == utc_panel_time(sb.shm_time(1)["clockTimeStampSec"] - 1),
             timeout=15, message="display line 1 shows the fix time")


def test_receiver_ten_seconds_away_is_first_taken_as_reference(sb):
    rx = sb.receiver("ttyS0", offset=10, sentence_delay=SENTENCE_DELAY)
    proc = spawn_foreground(sb)
    record = wait_sample(sb)
    assert record["count"] == 2, "the first stamped fix was not written"
    fixed = record["clockTimeStampSec"]
    wait_for(lambda: [t for t in texts(sb, level=7) if t.startswith("Timestamp is suspect")],
             timeout=15, message="the first stamp was not logged as suspect")
    suspects = [t for t in texts(sb, level=7) if t.startswith("Timestamp is suspect")]
    assert suspects == [f"Timestamp is suspect ({fixed - 1}.000000), not used"]
    # Without a reference, the first stamp's difference is its clock time
    # minus its receive time, which gives that stamp back.
    first = re.match(r"Clock elapsed - pc elapsed = (-?\d+\.\d{6})\n", proc.stderr)
    assert first, proc.stderr
    receives = [fixed - 1 - float(first.group(1)), receive_time(record)]
    edges = assert_stamped_at_edges(receives, rx.edges(), sentence_after)
    # Each stamp's edge starts the receiver second ten seconds ahead of it.
    assert [math.floor(e) + 10 for e in edges] == [fixed - 1, fixed]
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
    # The report is logged before the line is shown.
    wait_for(lambda: sb.display(1)[1] == "Waiting for GPS lock", timeout=10,
             message="display line 1 does not wait for the lock")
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
