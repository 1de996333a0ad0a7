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


def utc(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


def expectations(path):
    """The "Checked:" section that ends an .expected file: what the capture
    must leave, as "key: value" lines (tests/captures/README.md)."""
    _, sep, checked = path.read_text().partition("\nChecked:\n")
    assert sep, f"{path.name} has no 'Checked:' section"
    case = dict(samples=[], display={}, present=[], absent=[], log_entries=0, messages={}, alerts=[])
    for line in checked.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        key, _, value = line.partition(": ")
        words = key.split()
        if key == "samples":
            case["samples"] = value.split(", ")
        elif words[0] == "display" and len(words) == 2:
            case["display"][int(words[1])] = value
        elif key in ("present", "absent"):
            case[key] = [p if p.startswith("/") else f"{WORKDIR}/{p}" for p in value.split()]
        elif key == "log entries":
            case["log_entries"] = int(value)
        elif words[0] == "message" and len(words) == 2:
            # Bytes outside ASCII are written as escapes (\xf3).
            text = codecs.escape_decode(value.encode())[0].decode("latin-1")
            case["messages"][text] = int(words[1])
        elif key == "alert":
            level, _, rest = value.partition(" ")
            source, _, message = rest.partition(": ")
            case["alerts"].append((int(level), source, message))
        else:
            raise ValueError(f"{path.name}: unknown line {line!r}")
    return case


CASES = {p.stem: expectations(p.with_suffix(".expected")) for p in sorted(CAPTURES.glob("*.cap"))}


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


def test_every_expectation_has_its_capture():
    assert sorted(p.stem for p in CAPTURES.glob("*.expected")) == sorted(CASES)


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
    files = {path: True for path in case["present"]} | {path: False for path in case["absent"]}
    wait_equal(lambda: {path: sb.exists(path) for path in files}, files, timeout=10)
    wait_equal(lambda: sb.read("/tmp/GPSLogFile").count("\n") if sb.exists("/tmp/GPSLogFile") else 0,
               case["log_entries"], timeout=10)
    wait_for(lambda: not sb.alert()["pending"], timeout=10, message="an alert stays in the mailbox")
    wait_equal(lambda: [(a["level"], a["source"], a["message"]) for a in sb.alerts()], case["alerts"],
               timeout=10)
