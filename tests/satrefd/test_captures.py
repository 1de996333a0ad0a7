"""Receiver captures (tests/captures) replayed through the real satrefd:
the samples, panel lines, flag files and messages each one must leave."""

import calendar
import threading
import time
from pathlib import Path

import pytest

from satrefd_helpers import WORKDIR, assert_stamped_at_edges, count_of, spawn_foreground

CAPTURES = Path(__file__).resolve().parents[1] / "captures"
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
        time.sleep(1)
    finally:
        done.set()
        watcher.join()

    records = [seen[k] for k in sorted(seen)]
    assert [r["clockTimeStampSec"] for r in records] == [utc(s) for s in case["samples"]]
    edges = rx.edges()
    delays = []
    for record in records:
        assert record["clockTimeStampUSec"] == 0 and record["precision"] == -19
        receive = record["receiveTimeStampSec"] + record["receiveTimeStampUSec"] / 1e6
        delays.append(min((receive - e for e in edges), key=abs))
    assert_stamped_at_edges(delays)
    for line, text in case["display"].items():
        assert sb.display(line)[1] == text, line
    for path in case["present"]:
        assert sb.exists(path), path
    for path in case["absent"]:
        assert not sb.exists(path), path
    assert sb.read("/tmp/GPSLogFile").count("\n") == 1
    for text, times in case["messages"].items():
        assert count_of(sb, text) == times, text
    time.sleep(0.5)
    assert sb.alerts() == case["alerts"]
