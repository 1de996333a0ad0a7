"""satrefd stamps only the pulse edge that starts a second, whatever the
pulse's width, polarity, line or the sentences around it, and every pulse
but the first few. Every sample it writes is judged by order against the
simulator's recorded edges: its stamp comes after its edge and before the
next change of the line (for a pulse over before any wake-up, the change
after the pulse's own end)."""

import signal
import time

import pytest

from vyrsandbox import wait_for

from satrefdkit import SANDBOX  # noqa: F401 (the sb fixture's options)
from satrefdkit import (INVERTED, PULSE_PROFILES, PULSES_MISSED_AT_START, pulses_after,
                        raced_pulses, stamped_edge, start_daemon, texts, unstamped_pulses,
                        watch_samples, watched_samples)

SETTINGS = "/vyr/etc/tembor.conf"
SAMPLES_PER_PROFILE = 4
UNKNOWN_WARNING = 'Unknown PULSEEDGE value "falling": stamping the edge that asserts DSR'
RELOAD = r"^Reloading GPS daemon\.\.\.$"

# (kind of the edge a stamp follows, that edge's second minus the second the
# sample names)
ON_TIME = ("start", 0)
# An inverted pulse read as one that raises DSR: its end, in the second before.
INVERTED_END = ("end", -1)
# The end of the pulse that began the second, for a pulse over before the
# wake-up: that change and the on-time edge are read as one.
OWN_END = ("end", 0)
# Pulses judged for completeness after the first few.
PULSES_JUDGED = 8
NO_CHANGE_WARNING = r"check PULSELINE"


def wait_samples(sb, count, after=0.0):
    """The first `count` samples stamped later than `after`, once written."""
    def enough():
        fresh = [s for s in watched_samples(sb) if s.receive > after]
        return fresh[:count] if len(fresh) >= count else None
    return wait_for(enough, timeout=10 + 2 * count, message=f"fewer than {count} samples")


def wait_pulses(sb, rx, since, count=PULSES_JUDGED):
    """Every sample stamped after `since`, once one names the count-th of
    pulses_after(rx, since) or a later second."""
    def enough():
        pulses = pulses_after(rx, since)
        fresh = [s for s in watched_samples(sb) if s.receive > since]
        if len(pulses) >= count and fresh and max(s.clock for s in fresh) >= pulses[count - 1]:
            return fresh
        return None
    return wait_for(enough, timeout=30 + 3 * count,
                    message=f"no sample for the {count}th pulse after the first "
                            f"{PULSES_MISSED_AT_START}")


def judge(rx, samples):
    """For each sample: the kind of the edge its stamp follows, and that
    edge's second minus the second the sample names."""
    edges = rx.all_edges()
    verdicts = []
    for sample in samples:
        edge_time, kind, _ = stamped_edge(sample.receive, edges)
        verdicts.append((kind, int(edge_time) - sample.clock))
    return verdicts


def start_watched(sb):
    pid = start_daemon(sb)
    watch_samples(sb)
    return pid


STAMPED = sorted(name for name, p in PULSE_PROFILES.items() if p.stamped is not None)


@pytest.mark.parametrize("name", STAMPED)
def test_each_receiver_is_stamped_at_its_edge_on_every_pulse(sb, name):
    profile = PULSE_PROFILES[name]
    if profile.settings is not None:
        sb.write(SETTINGS, profile.settings)
    rx = sb.receiver("ttyS0", **profile.receiver)
    start_watched(sb)
    since = time.time()
    samples = wait_pulses(sb, rx, since)
    assert len(samples) >= SAMPLES_PER_PROFILE
    allowed = {ON_TIME if profile.stamped == "start" else INVERTED_END}
    if profile.over_before_read:
        allowed.add(OWN_END)
    every = watched_samples(sb)
    verdicts = judge(rx, every)
    assert [(s.clock, v) for s, v in zip(every, verdicts) if v not in allowed] == []
    assert unstamped_pulses(rx, samples, since) == []
    if "race_every" in profile.receiver:
        # The race reached the daemon's wait: a raced pulse is stamped a
        # pulse width late, which no sample may carry. Races armed before
        # the first sample may have come before the daemon's first wait,
        # which then caught its edge on time.
        first = min(s.receive for s in samples)
        last = max(s.clock for s in samples)
        raced = [second for second in raced_pulses(rx, after=first) if second <= last]
        assert raced, "no race fell among the pulses judged"
        assert [s.clock for s in every if s.clock in raced] == []


@pytest.mark.parametrize("line", ["dcd", "cts"])
def test_a_pulse_on_another_line_is_stamped_once_the_setting_names_it(sb, line):
    rx = sb.receiver("ttyS0", **PULSE_PROFILES[f"{line}-wired-unset"].receiver)
    pid = start_watched(sb)
    warning = sb.wait_log("satrefd", NO_CHANGE_WARNING, timeout=60)
    assert warning["level"] == 4
    assert "dsr" in warning["text"].lower(), "the warning names the line watched"
    assert rx.edges(), "the receiver pulsed"
    assert watched_samples(sb) == []

    sb.write(SETTINGS, f"PULSELINE={line}\n")
    sb.kill(pid, signal.SIGHUP)
    reload = sb.wait_log("satrefd", RELOAD)
    samples = wait_pulses(sb, rx, reload["time"])
    assert judge(rx, samples) == [ON_TIME] * len(samples)
    assert unstamped_pulses(rx, samples, reload["time"]) == []


def test_hangup_switches_to_the_clearing_edge_from_the_next_sentence(sb):
    rx = sb.receiver("ttyS0", **INVERTED)
    pid = start_watched(sb)
    assert judge(rx, wait_samples(sb, 2)) == [INVERTED_END] * 2

    sb.write(SETTINGS, "PULSEEDGE=clear\n")
    sb.kill(pid, signal.SIGHUP)
    reload = sb.wait_log("satrefd", RELOAD)
    samples = wait_samples(sb, 3, after=reload["time"])
    assert judge(rx, samples) == [ON_TIME] * 3
    # The reload comes at the receive loop's next test point: the sentence
    # of the signal's second is the first read after it or, when the signal
    # cut that sentence's pulse wait short, the next one is.
    assert samples[0].clock - 1 <= int(reload["time"]) + 1


def test_unknown_value_warns_once_per_reading_and_stamps_the_asserting_edge(sb):
    sb.write(SETTINGS, "PULSEEDGE=falling\n")
    rx = sb.receiver("ttyS0")
    pid = start_watched(sb)
    warning = sb.wait_log("satrefd", "^" + UNKNOWN_WARNING + "$")
    assert warning["level"] == 4
    assert judge(rx, wait_samples(sb, 3)) == [ON_TIME] * 3
    assert texts(sb).count(UNKNOWN_WARNING) == 1, "warned at start-up only"

    sb.kill(pid, signal.SIGHUP)
    reload = sb.wait_log("satrefd", RELOAD)
    wait_for(lambda: texts(sb).count(UNKNOWN_WARNING) == 2, timeout=10,
             message="the reload did not warn")
    assert judge(rx, wait_samples(sb, 3, after=reload["time"])) == [ON_TIME] * 3
    assert texts(sb).count(UNKNOWN_WARNING) == 2, "warned once for the reload"
