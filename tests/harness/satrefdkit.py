"""satrefdkit - for satrefd's system tests: the daemon started as the
start-up scripts start it, readers of its shared-memory unit and syslog
lines, and NMEA sentences built by hand."""

import calendar
import time
from typing import NamedTuple, Optional

from vyrsandbox import syscall, wait_for

SATREFD = "/vyr/bin/satrefd"
# The sb fixture's options for satrefd's tests: the receiver's port.
SANDBOX = dict(ports=("ttyS0",))
# The daemon's working directory, where GPSLogFile.txt lands.
WORKDIR = "/vyr/tmp"


def reading_port(sb, pid):
    """Whether the daemon waits in its receive loop's one-byte read."""
    fields = syscall(sb, pid)
    return len(fields) > 3 and fields[0] == "0" and fields[3] == "0x1"


def await_port(sb, pid):
    """Returns once the daemon has flushed its port and reads it, so bytes
    sent from now on reach it."""
    sb.wait_log("satrefd", r"^Port opened\. Flushing buffers$")
    wait_for(lambda: reading_port(sb, pid), timeout=30, interval=0.02,
             message="satrefd does not read its port")


def start_daemon(sb, *options, port="ttyS0"):
    """Starts satrefd in the background, as on the appliance; its pid inside."""
    result = sb.run([SATREFD, *options, port], cwd=WORKDIR)
    assert result.returncode == 0, result.stderr
    pid = wait_for(lambda: sb.pidof("satrefd"), timeout=10, message="satrefd is not running")[0]
    await_port(sb, pid)
    return pid


def spawn_foreground(sb, *options, port="ttyS0"):
    """satrefd -v: stays in the foreground; a Proc."""
    proc = sb.spawn([SATREFD, "-v", *options, port], cwd=WORKDIR)
    await_port(sb, proc.pid)
    return proc


def texts(sb, level=None):
    """satrefd's syslog texts, oldest first, optionally of one level only."""
    return sb.log_texts("satrefd", level)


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


def receive_time(record):
    """A unit-1 sample's receive stamp (float seconds)."""
    return record["receiveTimeStampSec"] + record["receiveTimeStampUSec"] / 1e6


# Stamps carry microseconds, printed ones a float's six decimals.
STAMP_RESOLUTION = 1e-5


def assert_stamped_at_edges(receives, edges, arrival):
    """Checks that each receive stamp was read at a pulse edge and returns
    those edges. A stamp follows its edge (the latest edge before it) and
    comes before the first line sent after that edge has arrived: arrival(edge)
    is the earliest moment that line can have arrived, or None when nothing
    followed. A stamp read when a sentence arrived comes after that sentence's
    own edge by at least the time the sentence took to arrive, so it fails."""
    assert receives
    stamped = []
    for receive in receives:
        before = [e for e in edges if e <= receive + STAMP_RESOLUTION]
        assert before, f"stamp {receive:.6f} precedes every edge {edges}"
        edge = max(before)
        limit = arrival(edge)
        assert limit is None or receive < limit, \
            f"stamp {receive:.6f} after the line sent after its edge {edge:.6f} arrived ({limit:.6f})"
        stamped.append(edge)
    return stamped


class PulseProfile(NamedTuple):
    """A receiver told apart by the shape of its pulse."""
    receiver: dict             # sb.receiver's options
    settings: Optional[str]    # /vyr/etc/tembor.conf, or none
    stamped: Optional[str]     # the edge kind satrefd stamps (Receiver.all_edges); None: no stamp
    # The pulse can be over before satrefd reads the line, so a stamp may
    # follow the end of the pulse that began its second.
    over_before_read: bool = False


INVERTED = dict(pulse_width=0.6, pulse_edge="deassert")
CLEAR = "PULSEEDGE=clear\n"
# Options of the simulator's hooks into the modem-status wait, which no real
# receiver has.
WAIT_HOOKS = ("wake_delay", "race_every")
# The edge that starts a second is "start". An inverted pulse read as one
# that raises DSR is stamped at its "end", taken for the start of the next
# second: 0.4 s off, under the half second that would make the stamps
# suspect, so its samples pass as good ones.
PULSE_PROFILES = {
    "pulse-1ms": PulseProfile(dict(pulse_width=0.001), None, "start"),
    "pulse-100ms": PulseProfile(dict(pulse_width=0.1, sentence_delay=0.2), None, "start"),
    "pulse-500ms": PulseProfile(dict(pulse_width=0.5, sentence_delay=0.1), None, "start"),
    "pulse-900ms": PulseProfile(dict(pulse_width=0.9), None, "start"),
    # The RMC, sent at the edge, ends inside the pulse (about 0.15 s at 4800
    # baud); whether the daemon's wait begins before the pulse ends depends
    # on how long it takes over the sentence.
    "pulse-200ms-rmc-inside": PulseProfile(dict(pulse_width=0.2, sentence_delay=0.0), None,
                                           "start"),
    # GGA and two GSV first: the RMC ends about 0.6 s into the second, inside the pulse.
    "burst-wide-pulse": PulseProfile(dict(pulse_width=0.8, extra=["GGA", "GSV"], extra_first=True),
                                     None, "start"),
    "inverted-clear": PulseProfile(INVERTED, CLEAR, "start"),
    "inverted-default": PulseProfile(INVERTED, None, "end"),
    # Over before any wake-up: zero width is both edges in one change of the
    # lines, the level back at rest when anyone looks; 10 µs the same for
    # every wake-up but the quickest.
    "pulse-0": PulseProfile(dict(pulse_width=0), None, "start", True),
    "pulse-10us": PulseProfile(dict(pulse_width=0.00001), None, "start", True),
    "pulse-0-inverted-clear": PulseProfile(dict(pulse_width=0, pulse_edge="deassert"), CLEAR,
                                           "start", True),
    "pulse-10us-inverted-clear": PulseProfile(dict(pulse_width=0.00001, pulse_edge="deassert"),
                                              CLEAR, "start", True),
    # Every wait returns 3 ms after its edge: the 1-ms pulse is over by then.
    "pulse-1ms-late-wake": PulseProfile(dict(pulse_width=0.001, wake_delay=0.003), None, "start",
                                        True),
    "dcd-wired": PulseProfile(dict(pulse_line="dcd"), "PULSELINE=dcd\n", "start"),
    "cts-wired": PulseProfile(dict(pulse_line="cts"), "PULSELINE=cts\n", "start"),
    "dcd-wired-unset": PulseProfile(dict(pulse_line="dcd"), None, None),
    "cts-wired-unset": PulseProfile(dict(pulse_line="cts"), None, None),
    # Every third second the wait misses the on-time edge, which falls
    # between satrefd's look at the line and its wait, and ends at the
    # pulse's end 0.2 s later: a stamp that late must not be written. The
    # sentence comes after the pulse, so the line rests when satrefd looks.
    "race-wide-pulse": PulseProfile(dict(pulse_width=0.2, sentence_delay=0.3, race_every=3), None,
                                    "start"),
}


# satrefd may miss the first pulses after it starts or reloads.
PULSES_MISSED_AT_START = 3


def raced_pulses(rx, after=0.0):
    """The seconds whose on-time edge an armed race took from the wait.
    A process's first wait on the port takes no race armed before it, so
    `after`, a time by which the daemon had waited once (its first sample's
    stamp), leaves out the races armed earlier."""
    starts = rx.edges()
    raced = set()
    for armed in (t for t in rx.armed() if t > after):
        later = [t for t in starts if t > armed]
        if later:
            raced.add(int(later[0]))
    return raced


def pulses_after(rx, since):
    """The seconds whose on-time edge came after `since` and after the
    first PULSES_MISSED_AT_START of them, but for those of raced_pulses."""
    raced = raced_pulses(rx)
    starts = [int(t) for t in rx.edges() if t > since]
    return [second for second in starts[PULSES_MISSED_AT_START:] if second not in raced]


def unstamped_pulses(rx, samples, since):
    """pulses_after(rx, since) up to the last second a sample names, that no
    sample names: each should have one."""
    if not samples:
        return pulses_after(rx, since)
    named = {s.clock for s in samples}
    last = max(named)
    return [second for second in pulses_after(rx, since) if second <= last and second not in named]


def stamped_edge(receive, all_edges):
    """The line change a receive stamp follows: the last of Receiver.all_edges()
    at or before it. A stamp comes after its edge and before the next change
    of the line exactly when this is its edge."""
    before = [e for e in all_edges if e[0] <= receive + STAMP_RESOLUTION]
    assert before, f"stamp {receive:.6f} precedes every edge"
    return before[-1]


# Runs inside the sandbox and appends every new unit-1 sample to a file, so
# that no sample goes unseen and watching starts no process while the edges
# come. It waits for the segment, and takes a record only while its count is
# even and the same before and after the copy (the writer bumps the count
# before and after the fields).
_WATCHER = r"""
import ctypes, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = (ctypes.c_int, ctypes.c_void_p, ctypes.c_int)
while (shmid := libc.shmget(0x4E545031, 96, 0)) < 0:
    time.sleep(0.05)
record = (ctypes.c_char * 96).from_address(libc.shmat(shmid, None, 0))
last = None
with open(sys.argv[1], "a", buffering=1) as out:
    while True:
        raw = bytes(record)
        count, = struct.unpack_from("<i", raw, 4)
        if struct.unpack_from("<i", raw, 48)[0] == 1 and count != last and count % 2 == 0 \
                and bytes(record)[4:8] == raw[4:8]:
            last = count
            clock, = struct.unpack_from("<q", raw, 8)
            rsec, rusec = struct.unpack_from("<qi", raw, 24)
            out.write(f"{count} {clock} {rsec} {rusec}\n")
        time.sleep(0.05)
"""
_WATCHED = "/vyr/tmp/samples"


class Watched(NamedTuple):
    """A sample seen in NTP unit 1."""
    count: int
    clock: int        # the second it names (clockTimeStampSec)
    receive: float    # its receive stamp


def watch_samples(sb):
    """Starts the watcher of unit 1 inside; watched_samples(sb) then gives
    every sample written from now on. Its Proc."""
    sb.write("/vyr/tmp/watch_samples.py", _WATCHER)
    sb.write(_WATCHED, "")
    return sb.spawn(["python3", "/vyr/tmp/watch_samples.py", _WATCHED])


def watched_samples(sb):
    """Every sample the watcher has seen, oldest first, as Watched."""
    seen = []
    for line in sb.read(_WATCHED).splitlines():
        count, clock, rsec, rusec = (int(f) for f in line.split())
        seen.append(Watched(count, clock, rsec + rusec / 1e6))
    return seen
