"""Receiver captures (tests/captures) replayed through the real satrefd:
the samples, panel lines, flag files and messages each one must leave."""

import calendar
import codecs
import math
import threading
import time
from pathlib import Path

import pytest

from vyrsandbox import wait_equal, wait_for

from satrefdkit import SANDBOX  # noqa: F401 (the sb fixture's options)
from satrefdkit import WORKDIR, assert_stamped_at_edges, count_of, receive_time, spawn_foreground

CAPTURES = Path(__file__).resolve().parents[2] / "captures"
LOST = "The GPS antenna has lost its fix on the satellites"
REGAINED = "The GPS antenna has regained its fix on the satellites"


def utc(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


CASES = {
    "gp-cold-start": dict(
        samples=["2024-03-01 12:00:04", "2024-03-01 12:00:05"],
        display={1: "GPS 2024-03-01 12:00", 5: "GPS Data Error"},
        present=["/tmp/_gps", "/tmp/_GPRMC", "/tmp/GPSLogFile", f"{WORKDIR}/GPSLogFile.txt"],
        absent=["/tmp/gpsvalid", "/tmp/_GNRMC"],
        messages={"No GPS lock.": 1, "Invalid GPS data received ($GPGSV)": 1, REGAINED: 0, LOST: 0},
        alerts=[],
    ),
    # The fix stamped at 4.00 is the first one written while the no-lock
    # count still holds its start value of 600: it logs "regained" and
    # resets the count, so the 2022 date at 5.05 is the first sentence
    # without a fix counted since, and raises no report.
    "gn-faults": dict(
        samples=["2023-05-15 08:00:04", "2023-05-15 08:00:07"],
        display={1: "GPS 2023-05-15 08:00", 5: "GPS GNRMC Data OK"},
        present=["/tmp/_gps", "/tmp/_GNRMC", "/tmp/GPSLogFile", "/tmp/gpsvalid"],
        absent=["/tmp/_GPRMC", f"{WORKDIR}/GPSLogFile.txt"],
        messages={REGAINED: 1, "No GPS lock.": 0, LOST: 0,
                  "Invalid GPS data received ($GNRMC,080001.00,A,5107.0382,N,00042.3981,W,"
                  "0.0,0.0,150523,,,A,V*2E)": 1,
                  "Invalid GPS data received ($GNRMC,080002.08,A,5107.0382,N,00042.3981,W,"
                  "0.0,0.0,150523,,,A)": 1},
        alerts=[],
    ),
}


BAUD_BYTES_PER_SECOND = 480


def line_ends(capture):
    """For each pulse of a capture, in order: seconds from it until the first
    line sent after it has arrived (None when no line follows). Queued bytes
    only come later, so these are the earliest moments."""
    events = []
    for line in capture.read_text().split("\n---\n", 1)[1].splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        at, what = line.split(" ", 1)
        if what == "pulse":
            data = None
        elif what.startswith("raw "):
            data = codecs.escape_decode(what[4:].encode("latin-1"))[0]
        else:
            data = what.encode() + b"\r\n"
        events.append((float(at), data))
    ends = []
    for i, (pulse, data) in enumerate(events):
        if data is not None:
            continue
        line = next(((at, d) for at, d in events[i + 1:] if d and b"\n" in d), None)
        ends.append(None if line is None else
                    line[0] - pulse + (line[1].index(b"\n") + 1) / BAUD_BYTES_PER_SECOND)
    return ends


def test_every_capture_has_a_case():
    assert sorted(p.stem for p in CAPTURES.glob("*.cap")) == sorted(CASES)


@pytest.mark.parametrize("name", sorted(CASES))
def test_capture(sb, name):
    case = CASES[name]
    rx = sb.receiver("ttyS0", fault="silent", pulse=False)
    sb.start_alert_reader()
    spawn_foreground(sb)

    seen = {}
    done = threading.Event()

    def watch():
        while not done.is_set():
            record = sb.shm_time(1)
            if record["valid"] == 1:
                seen.setdefault(record["count"], record)
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        rx.replay(str(CAPTURES / f"{name}.cap"))
        # A capture ends on a pulse: its last sample is the last thing it
        # causes, and nothing comes after it.
        wait_for(lambda: len(seen) >= len(case["samples"]), timeout=15,
                 message=f"fewer samples than {case['samples']}")
    finally:
        done.set()
        watcher.join()

    records = [seen[k] for k in sorted(seen)]
    assert [r["clockTimeStampSec"] for r in records] == [utc(s) for s in case["samples"]]
    for record in records:
        assert record["clockTimeStampUSec"] == 0 and record["precision"] == -19
    # The playback starts on a whole second, so each pulse was due on the
    # whole second its edge was read in.
    edges = rx.edges()
    pulses = line_ends(CAPTURES / f"{name}.cap")
    assert len(edges) == len(pulses), edges
    ends = dict(zip(edges, pulses))
    assert_stamped_at_edges([receive_time(r) for r in records], edges,
                            lambda e: None if ends[e] is None else math.floor(e) + ends[e])
    # The fix time is shown after the sample is stored; syslog arrives on its own.
    wait_equal(lambda: {line: sb.display(line)[1] for line in case["display"]}, case["display"],
               timeout=15)
    wait_equal(lambda: {text: count_of(sb, text) for text in case["messages"]}, case["messages"],
               timeout=15)
    for path in case["present"]:
        assert sb.exists(path), path
    for path in case["absent"]:
        assert not sb.exists(path), path
    assert sb.read("/tmp/GPSLogFile").count("\n") == 1
    wait_for(lambda: not sb.alert()["pending"], timeout=10, message="an alert stays in the mailbox")
    wait_equal(sb.alerts, case["alerts"], timeout=10)
