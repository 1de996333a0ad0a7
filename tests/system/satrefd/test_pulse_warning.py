"""satrefd waits for the pulse on the line PULSELINE names, and says so in
syslog when valid fixes bring no sample: once per outage, at level 4, naming
the line, the edge and what it saw, and once more when samples flow again."""

import re
import signal

from vyrsandbox import wait_for

from satrefdkit import SANDBOX  # noqa: F401 (the sb fixture's options)
from satrefdkit import start_daemon, texts, wait_sample

SETTINGS = "/vyr/etc/tembor.conf"
RELOAD = r"^Reloading GPS daemon\.\.\.$"
UNKNOWN_LINE = 'Unknown PULSELINE value "pin8": waiting for the pulse on DSR'
NO_CHANGE = ("No pulse stamped for 10 s on {line} at its asserting edge: no change on {line}: "
             "check PULSELINE")
AGAIN = "Pulse stamped again on {line} at its asserting edge"
# Ten receiver seconds without a sample, with every other sentence lost to
# the flush after a wait that found no pulse, on a busy machine.
OUTAGE_TIMEOUT = 60


def exactly(text):
    return "^" + re.escape(text) + "$"


def fixes_after(sb, moment):
    """RMC sentences decoded (DEBUG=1) after a syslog time."""
    return [r for r in sb.syslog("satrefd")
            if r["time"] > moment and r["text"].startswith("Decoding NMEA string: $GPRMC")]


def test_unknown_pulse_line_warns_once_per_reading_and_waits_on_dsr(sb):
    sb.write(SETTINGS, "PULSELINE=pin8\n")
    sb.receiver("ttyS0")
    pid = start_daemon(sb)
    warning = sb.wait_log("satrefd", exactly(UNKNOWN_LINE))
    assert warning["level"] == 4
    first = wait_sample(sb, timeout=30)
    assert texts(sb).count(UNKNOWN_LINE) == 1, "warned at start-up only"

    sb.kill(pid, signal.SIGHUP)
    sb.wait_log("satrefd", RELOAD)
    wait_for(lambda: texts(sb).count(UNKNOWN_LINE) == 2, timeout=10,
             message="the reload did not warn")
    wait_sample(sb, timeout=30, after=first["count"])
    assert texts(sb).count(UNKNOWN_LINE) == 2, "warned once for the reload"
    assert not any(t.startswith("No pulse stamped") for t in texts(sb))


def test_an_outage_is_warned_once_and_its_end_logged(sb):
    sb.write(SETTINGS, "DEBUG=1\n")
    rx = sb.receiver("ttyS0", pulse=False)
    start_daemon(sb)
    no_change = NO_CHANGE.format(line="DSR")
    warning = sb.wait_log("satrefd", exactly(no_change), timeout=OUTAGE_TIMEOUT)
    assert warning["level"] == 4
    assert sb.shm_time(1)["valid"] == 0
    # Another ten seconds of fixes without a pulse: still the one warning.
    wait_for(lambda: len(fixes_after(sb, warning["time"])) >= 6, timeout=OUTAGE_TIMEOUT,
             message="the receiver's fixes stopped")
    assert texts(sb).count(no_change) == 1

    rx.set(pulse=True)
    again = sb.wait_log("satrefd", exactly(AGAIN.format(line="DSR")), timeout=30)
    assert again["level"] == 6
    wait_sample(sb)
    assert texts(sb).count(no_change) == 1


def test_the_pulse_is_awaited_on_the_line_the_setting_names(sb):
    # The simulated receiver pulses DSR and DCD together; CTS stays still.
    sb.write(SETTINGS, "PULSELINE=cts\n")
    sb.receiver("ttyS0")
    pid = start_daemon(sb)
    warning = sb.wait_log("satrefd", exactly(NO_CHANGE.format(line="CTS")),
                          timeout=OUTAGE_TIMEOUT)
    assert warning["level"] == 4
    assert sb.shm_time(1)["valid"] == 0

    sb.write(SETTINGS, "PULSELINE=dcd\n")
    sb.kill(pid, signal.SIGHUP)
    again = sb.wait_log("satrefd", exactly(AGAIN.format(line="DCD")), timeout=30)
    assert again["level"] == 6
    wait_sample(sb)
    assert not any(t.startswith("Unknown PULSE") for t in texts(sb))
