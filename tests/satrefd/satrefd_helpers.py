"""Helpers for the satrefd system tests: the daemon started as the start-up
scripts start it, and readers of its shared-memory unit and syslog lines."""

import calendar
import time

from vyrsandbox import wait_for

SATREFD = "/vyr/bin/satrefd"
# The daemon's working directory, where GPSLogFile.txt lands.
WORKDIR = "/vyr/tmp"


def await_port(sb):
    """Returns once the daemon has opened and flushed its port."""
    sb.wait_log("satrefd", r"^Port opened\. Flushing buffers$")
    time.sleep(0.3)


def start_daemon(sb, *options, port="ttyS0"):
    """Starts satrefd in the background, as on the appliance; its pid inside."""
    result = sb.run([SATREFD, *options, port], cwd=WORKDIR)
    assert result.returncode == 0, result.stderr
    await_port(sb)
    return sb.pidof("satrefd")[0]


def spawn_foreground(sb, *options, port="ttyS0"):
    """satrefd -v: stays in the foreground; a Proc."""
    proc = sb.spawn([SATREFD, "-v", *options, port], cwd=WORKDIR)
    await_port(sb)
    return proc


def texts(sb, level=None):
    """satrefd's syslog texts, oldest first, optionally of one level only."""
    return [r["text"] for r in sb.syslog("satrefd") if level is None or r["level"] == level]


def count_of(sb, text):
    return sum(1 for t in texts(sb) if t == text)


def samples(sb, seconds, timeout=None):
    """Distinct unit-1 samples seen while polling for `seconds`."""
    seen = {}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        record = sb.shm_time(1)
        if record["valid"] == 1:
            seen.setdefault(record["clockTimeStampSec"], record)
        time.sleep(0.2)
    return [seen[k] for k in sorted(seen)]


def wait_sample(sb, timeout=20, after=None):
    """The first valid unit-1 sample (newer than `after`, a count)."""
    def fresh():
        record = sb.shm_time(1)
        if record["valid"] == 1 and (after is None or record["count"] != after):
            return record
        return None
    return wait_for(fresh, timeout=timeout, message="no sample in NTP unit 1")


def utc_panel_time(seconds):
    return time.strftime("GPS %Y-%m-%d %H:%M", time.gmtime(seconds))


def ddmmyy(year, month, day):
    return f"{day:02d}{month:02d}{year % 100:02d}"


def epoch(year, month, day, hour=0, minute=0, second=0):
    return calendar.timegm((year, month, day, hour, minute, second))


def nmea(body):
    """A sentence with its checksum and line end, as bytes."""
    total = 0
    for c in body.encode():
        total ^= c
    return f"${body}*{total:02X}\r\n".encode()


def assert_stamped_at_edges(delays):
    """Receive times minus their edges' true times (s): each stamp follows its
    edge, typically within a few milliseconds; the shared machine may delay
    a single one further."""
    assert delays
    assert all(0 <= d < 0.02 for d in delays), delays
    assert sorted(delays)[len(delays) // 2] < 0.003, delays
