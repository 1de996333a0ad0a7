"""clockset in the sandbox, where the right to set the clock is dropped: it
waits for the first valid NTP shared-memory unit, prints the carried-forward
time, fails to set it and leaves the sample in place."""

import calendar
import signal
import subprocess
import time

import pytest

from vyrsandbox import wait_for

CLOCKSET = "/vyr/bin/clockset"
UTC = {"TZ": "UTC"}
NOT_PERMITTED = "Couldn't set the time.: Operation not permitted\n"
NTP_SHM_KEY_BASE = 0x4E545030


def sample(sb, unit, offset):
    """A valid sample in unit whose reference time is offset seconds ahead
    of the system clock."""
    now = time.time()
    sb.set_shm_time(unit, mode=1, clockTimeStampSec=int(now) + offset, clockTimeStampUSec=0,
                    receiveTimeStampSec=int(now), receiveTimeStampUSec=0, valid=1)


def printed_time(stdout):
    """Seconds since the epoch of the ctime line that clockset printed (in UTC)."""
    assert stdout.endswith("\n\n"), repr(stdout)
    lines = stdout.split("\n")
    assert len(lines) == 3, repr(stdout)
    return calendar.timegm(time.strptime(lines[0], "%a %b %d %H:%M:%S %Y"))


def assert_carried(printed, offset, earliest, latest):
    """The printed time is the system time while clockset ran, between
    earliest and latest, carried forward by the sample's offset; ctime shows
    whole seconds."""
    assert int(earliest + offset) <= printed <= latest + offset, (printed, earliest, latest)


def block_units(sb, *units):
    """Creates the units' segments too small to attach, as a foreign program might."""
    sb.block_shm(*(NTP_SHM_KEY_BASE + u for u in units), size=8)


def test_lowest_valid_unit_is_taken_and_the_refused_set_keeps_it(sb):
    day = 86400
    sample(sb, 1, 1000 * day)
    sample(sb, 3, 2000 * day)
    started = time.time()
    result = sb.run([CLOCKSET], env=UTC, timeout=30)
    assert result.returncode == 1
    assert result.stderr == NOT_PERMITTED
    assert_carried(printed_time(result.stdout), 1000 * day, started, time.time())
    assert sb.shm_time(1)["valid"] == 1
    assert sb.shm_time(3)["valid"] == 1


def test_carries_microseconds_across_the_second(sb):
    # Reference 0.95 s behind the receive stamp's fraction: offset 9 s 950000 us.
    now = int(time.time())
    sb.set_shm_time(2, clockTimeStampSec=now + 10, clockTimeStampUSec=900000,
                    receiveTimeStampSec=now, receiveTimeStampUSec=950000, valid=1)
    started = time.time()
    result = sb.run([CLOCKSET], env=UTC, timeout=30)
    assert result.returncode == 1
    assert result.stderr == NOT_PERMITTED
    assert_carried(printed_time(result.stdout), 9.95, started, time.time())


def test_polls_silently_until_a_unit_becomes_valid(sb):
    proc = sb.spawn([CLOCKSET], env=UTC)
    with pytest.raises(subprocess.TimeoutExpired):
        proc.wait(3)
    placed = time.time()
    sample(sb, 2, 5 * 86400)
    assert proc.wait(30) == 1
    assert proc.stderr == NOT_PERMITTED
    assert_carried(printed_time(proc.stdout), 5 * 86400, placed, time.time())
    assert sb.shm_time(2)["valid"] == 1


def test_killed_by_name_while_polling_changes_nothing(sb):
    proc = sb.spawn([CLOCKSET])
    wait_for(lambda: sb.pidof("clockset"), timeout=10)
    with pytest.raises(subprocess.TimeoutExpired):
        proc.wait(3)
    assert sb.run("kill `pidof clockset`").returncode == 0
    assert proc.wait(10) == -signal.SIGTERM
    assert (proc.stdout, proc.stderr) == ("", "")
    assert all(sb.shm_time(unit)["valid"] == 0 for unit in range(4))


def test_units_that_cannot_be_attached_are_left_out(sb):
    block_units(sb, 0, 2)
    sample(sb, 3, 86400)
    result = sb.run([CLOCKSET], env=UTC, timeout=30)
    assert result.returncode == 1
    assert result.stderr == NOT_PERMITTED
    assert sb.shm_time(3)["valid"] == 1


def test_no_unit_attachable_ends_at_once(sb):
    block_units(sb, 0, 1, 2, 3)
    result = sb.run([CLOCKSET], timeout=30)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == "Couldn't attach any NTP shared-memory unit.\n"
