"""soak - the whole appliance through a long run of faults.

The appliance is started as scripts/appliance starts it (boot() is the one
place that knows how), then a schedule of faults drawn from a seed runs, one
fault at a time, each followed by its recovery. For every fault the
reactions the firmware must show are waited for, then after the recovery
the healthy appliance (panel, flag files, SNMP, ntpd selecting the receiver
again). Throughout, the SNMP tree is walked every 5 s, diag runs every
2 minutes and the daemons are inspected for ends, zombies, memory and
descriptors. Nothing here asserts a time: delays are measured and reported.

Its importers, bench/soak/run and tests/system/soak, have tests/harness on
the module path.
"""

import os
import json
import random
import signal
import sys
import threading
import time
import types
from dataclasses import dataclass, field
from pathlib import Path

from supplydkit import TONE_BOTH_ON, TONE_SUPPLY_OFF
from vyrpackage import COMMUNITY
from vyrsandbox import ALERT_RECORDS, SYSLOG_RECORDS, load_script

REPO = Path(__file__).resolve().parents[2]

ADDRESS = "192.0.2.10"
OLD_DATE = "010120"
SNMP_PEER = "udp:127.0.0.1:161"
# Daemons of the firmware that must run from start to end (snmpd hosts the
# plug-in); ntpd is restarted on purpose by some faults.
DAEMONS = ("satrefd", "supplyd", "syncwarden", "addrwarden", "snmpd")
WATCHED = DAEMONS + ("ntpd",)
WALK_PERIOD = 5
DIAG_PERIOD = 120
INSPECT_PERIOD = 5
SAMPLE_PERIOD = 0.5
# Generous: the machine is shared. ntpd drops a silent reference clock after
# 8 empty polls of 1 s, and syncwarden polls every 5 s; a reload waits 5 s.
REACTION_DEADLINE = 90
CLEAR_DEADLINE = 120
BOOT_DEADLINE = 180


# ---- the appliance's start-up ----------------------------------------------

def _appliance_script():
    return load_script("appliance_script", REPO / "scripts" / "appliance")


def build(build_dir):
    """Bootstraps and builds as scripts/appliance does."""
    _appliance_script().build(build_dir)


def boot(sb):
    """Starts the appliance in sandbox sb: its hardware (receiver on ttyS0,
    both supplies on ttyS1, Ethernet eth0, a radio receiver in contact) and
    the firmware's package installed and booted through its init script, as
    scripts/appliance --init sysv does. The sandbox holds no firmware of the build's own
    (firmware=False). Returns the receiver."""
    appliance = _appliance_script()
    unit = appliance.Appliance(sb, appliance.parse_args(["--no-build", "--radio", "--init", "sysv"]))
    unit.hardware()
    unit.start_programs()
    return unit.receiver


# ---- what the appliance shows ------------------------------------------------

class Tail:
    """New JSON records of a file inside, read incrementally."""

    def __init__(self, sb, path):
        self.sb, self.path, self.offset, self.records = sb, path, 0, []

    def poll(self):
        try:
            with open(self.sb.path(self.path), "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return self.records
        end = data.rfind(b"\n") + 1
        self.offset += end
        for line in data[:end].splitlines():
            try:
                self.records.append(json.loads(line))
            except ValueError:
                pass
        return self.records


@dataclass
class Walk:
    start: float
    end: float
    answered: bool
    values: dict


@dataclass
class Snapshot:
    time: float
    lines: list
    flags: dict


FLAGS = ("/tmp/gpsvalid", "/tmp/ntpsync", "/tmp/_psu1", "/tmp/_psu2")


class Watch:
    """Everything observed: panel and flag snapshots, SNMP walks, syslog,
    alerts, tones, diag reports."""

    def __init__(self, sb):
        import snmpkit
        self.sb = sb
        self.snmp = snmpkit
        self.client = snmpkit.Client(sb, SNMP_PEER, COMMUNITY)
        self.names = {o.oid: o.name for o in snmpkit.TREE}
        self.log = Tail(sb, SYSLOG_RECORDS)
        self.alert_tail = Tail(sb, ALERT_RECORDS)
        self.snapshots = []
        self.walks = []
        self.diags = []  # (start, end, returncode, text)
        self.tone_mark = 0  # tones requested before the current fault or recovery
        self.lock = threading.Lock()
        # Held for the length of a walk: the agent's probes hold pipes
        # while they answer, which is not what its descriptors at rest are.
        self.walking = threading.Lock()

    # samples taken by the main loop
    def sample(self):
        try:
            lines = [t.rstrip() for t in self.sb.display_lines()]
        except Exception:  # noqa: BLE001 - a busy machine; the next sample counts
            return None
        flags = {p: self.sb.exists(p) for p in FLAGS}
        try:
            flags["source"] = self.sb.read("/tmp/ntpsyncsrc").strip()
        except (FileNotFoundError, OSError):
            flags["source"] = None
        snap = Snapshot(time.time(), lines, flags)
        with self.lock:
            self.snapshots.append(snap)
        self.log.poll()
        self.alert_tail.poll()
        return snap

    def latest(self):
        with self.lock:
            return self.snapshots[-1] if self.snapshots else None

    def walk(self):
        with self.walking:
            start = time.time()
            result = self.client.client("snmpwalk", [self.snmp.ROOT])
        values = {}
        if result.returncode == 0:
            for b in self.snmp.parse(result.stdout):
                name = self.names.get(b.oid)
                if name is not None and b.value is not None:
                    values[name] = b.value
        answered = result.returncode == 0 and len(values) == len(self.names)
        with self.lock:
            self.walks.append(Walk(start, time.time(), answered, values))

    def walk_since(self, since):
        """The latest answered walk that started at or after since."""
        with self.lock:
            for w in reversed(self.walks):
                if w.start < since:
                    return None
                if w.answered:
                    return w
        return None

    def diag(self):
        start = time.time()
        try:
            result = self.sb.run(["/vyr/bin/diag"], timeout=300, cwd="/vyr/tmp")
            entry = (start, time.time(), result.returncode, result.stdout)
        except Exception as e:  # noqa: BLE001 - a report that hangs is recorded, not fatal
            entry = (start, time.time(), None, str(e))
        with self.lock:
            self.diags.append(entry)

    def diag_since(self, since):
        with self.lock:
            return [d for d in self.diags if d[0] >= since]

    def logged(self, ident, text, since):
        return next((r["time"] for r in self.log.records
                     if r["time"] >= since and r["ident"] == ident and text in r["text"]), None)

    def alerted(self, message, since):
        return next((a["time"] for a in self.alert_tail.records
                     if a["time"] >= since and a["message"] == message), None)


# ---- checks --------------------------------------------------------------------

@dataclass(frozen=True)
class Check:
    """A reaction: name for the report and a predicate(watch, since) that
    is true (or a time) once the reaction is seen."""
    name: str
    seen: object


def shown(name, test):
    """A check on the latest panel and flag snapshot taken since the event."""
    def seen(w, since):
        s = w.latest()
        return s is not None and s.time >= since and test(s)
    return Check(name, seen)


def line(n, text, prefix=False):
    return shown(f'line {n} "{text}{"..." if prefix else ""}"',
                 lambda s: s.lines[n].startswith(text) if prefix else s.lines[n] == text)


def flag(path, present):
    return shown(f"{path} {'present' if present else 'absent'}",
                 lambda s: s.flags[path] == present)


def source(text):
    """/tmp/ntpsyncsrc holding text, or absent for None."""
    return shown("/tmp/ntpsyncsrc " + (f'"{text}"' if text else "absent"),
                 lambda s: s.flags["source"] == text)


def snmp(name, value):
    """A value of a walk that started since the event."""
    def seen(w, since):
        walk = w.walk_since(since)
        return walk is not None and walk.values.get(name) == value
    return Check(f"SNMP {name.replace('morvaneVYR', '')} {value}", seen)


def logged(ident, text):
    return Check(f'{ident} logs "{text}"', lambda w, since: w.logged(ident, text, since))


def alert(message):
    return Check(f'alert "{message}"', lambda w, since: w.alerted(message, since))


def tone(value):
    return Check(f"tone 0x{value:08x}",
                 lambda w, since: value in w.sb.tones()[w.tone_mark:])


def diag_says(text):
    return Check(f'diag "{text}"',
                 lambda w, since: any(d[2] == 0 and text in d[3] for d in w.diag_since(since)))


def touched(path):
    def seen(w, since):
        try:
            return w.sb.stat(path).st_mtime >= since
        except FileNotFoundError:
            return False
    return Check(f"{path} touched", seen)


NTPD_SELECTS = Check("ntpd selects the receiver (SNMP state 1, source GPS)",
                     lambda w, since: snmp("morvaneVYRNTPCurrentState", 1).seen(w, since)
                     and source("GPS").seen(w, since))
# ntpd without a selected peer is shown as lost synchronisation.
SYNC_LOST = "NTP server has lost synchronisation"
NTPD_DROPS = [snmp("morvaneVYRNTPCurrentState", 0), line(3, "Unsynchronised"),
              flag("/tmp/ntpsync", False), source(None), alert(SYNC_LOST)]

# The healthy appliance, checked after every recovery.
HEALTHY = [
    line(0, ADDRESS), line(1, "GPS 2", prefix=True), line(2, "Radio Antenna OK"),
    line(3, "Synchronised (GPS)"), line(5, "GPS GPRMC Data OK"),
    flag("/tmp/gpsvalid", True), flag("/tmp/ntpsync", True),
    flag("/tmp/_psu1", True), flag("/tmp/_psu2", True),
    snmp("morvaneVYRGpsAntennaState", 1), snmp("morvaneVYRGpsDataStatus", 1),
    snmp("morvaneVYRDaemonGPSState", 1), snmp("morvaneVYRDaemonNTPState", 1),
    snmp("morvaneVYRPSUState", 1),
    NTPD_SELECTS,
]

NO_DATA = [flag("/tmp/gpsvalid", False), snmp("morvaneVYRGpsDataStatus", 0)] + NTPD_DROPS
REJECTED = logged("satrefd", "Invalid GPS data received")
ANTENNA_LOST = [logged("syncwarden", "No GPS Antenna"), line(1, "No GPS Antenna"),
                alert("GPS antenna has been disconnected"),
                snmp("morvaneVYRGpsAntennaState", 0)] + NO_DATA
ANTENNA_BACK = [logged("syncwarden", "GPS Antenna OK")]


# ---- faults --------------------------------------------------------------------

@dataclass(frozen=True)
class Kind:
    name: str
    expected: str            # the reaction, in words, for the table
    inject: object           # (soak, rng) -> None
    recover: object          # (soak) -> None
    reactions: list
    cleared: list = field(default_factory=list)
    alerts: tuple = ()       # alert messages this fault may raise
    hold: tuple = (10, 25)   # seconds the fault lasts at least (drawn)
    implied: float = 0       # seconds the behaviour implies until the last reaction
    restarts_ntpd: bool = False


def _noise(rng):
    """Corrupt bytes: lines of random octets without commas, CR or LF."""
    octets = [b for b in range(256) if b not in (0x0A, 0x0D, 0x2C)]
    lines = (bytes(rng.choice(octets) for _ in range(rng.randint(5, 100)))
             for _ in range(rng.randint(1, 4)))
    return b"\n" + b"\r\n".join(lines) + b"\r\n"


def _signal(name, sig):
    def send(soak, _rng=None):
        pids = soak.sb.pidof(name)
        assert pids, f"no {name} to signal"
        for pid in pids:
            soak.sb.kill(pid, sig)
    return send


def _nothing(*_):
    pass


def _receiver(**options):
    return lambda soak, *_: soak.receiver.set(**options)


def _supply(line_name, on):
    return lambda soak, *_: soak.sb.modem("ttyS1", **{line_name: on})


def _link(up):
    def act(soak, *_):
        soak.sb.set_link("eth0", up)
        soak.request_diag()
    return act


def _corrupt(soak, rng):
    soak.receiver.send(_noise(rng))


# Delays the behaviour implies, the observers' periods included: ntpd
# drops a silent reference clock after 8 empty polls of 1 s, syncwarden
# polls every 5 s, supplyd every second, a reload sleeps 5 s, diag runs for
# about 10 s, and a check takes only an SNMP walk that began after the event.
POLL_S = 5
NTPD_DROP_S = 8 + POLL_S + WALK_PERIOD
SUPPLY_S = 1 + WALK_PERIOD
RELOAD_S = 5
DIAG_S = 10

ANTENNA_ALERTS = ("GPS antenna has been disconnected", SYNC_LOST)
DROPS = "ntpd drops the receiver: line 3 Unsynchronised, sync alert, SNMP state 0"

def _supply_off(n, line_name, state):
    """Supply n, whose power-good is line_name, going off: the agent then
    answers state."""
    return Kind(f"supply {n} off",
                f"supplyd logs PSU {n}: Off, /tmp/_psu{n} gone, SNMP PSU {state}, high tone",
                _supply(line_name, False), _supply(line_name, True),
                [logged("supplyd", f"PSU {n}: Off"), flag(f"/tmp/_psu{n}", False),
                 snmp("morvaneVYRPSUState", state), tone(TONE_SUPPLY_OFF)],
                [logged("supplyd", "PSU 1: On, PSU 2: On"), tone(TONE_BOTH_ON)], hold=(5, 15),
                implied=SUPPLY_S)


KINDS = (
    Kind("fix lost", f"gpsvalid gone, SNMP data 0; {DROPS}",
         _receiver(status="V"), _receiver(status="A"), NO_DATA, alerts=(SYNC_LOST,),
         implied=NTPD_DROP_S),
    Kind("antenna unplugged", f"line 1 No GPS Antenna, antenna alert, SNMP antenna 0, "
         f"gpsvalid gone; {DROPS}",
         _receiver(fault="silent", pulse=False), _receiver(fault=None, pulse=True),
         ANTENNA_LOST, ANTENNA_BACK, alerts=ANTENNA_ALERTS,
         implied=NTPD_DROP_S),
    Kind("old dates", f"line 5 GPS Data OLD, gpsvalid gone, SNMP data 0; {DROPS}",
         _receiver(date=OLD_DATE), _receiver(date=None),
         [line(5, "GPS Data OLD")] + NO_DATA, alerts=(SYNC_LOST,),
         implied=NTPD_DROP_S),
    Kind("corrupt bytes", "satrefd logs the rejected line; the feed goes on",
         _corrupt, _nothing, [REJECTED], hold=(2, 6),
         implied=1),
    Kind("bad checksums", f"rejections logged, gpsvalid gone, SNMP data 0; {DROPS}",
         _receiver(fault="checksum"), _receiver(fault=None), [REJECTED] + NO_DATA,
         alerts=(SYNC_LOST,),
         implied=NTPD_DROP_S),
    Kind("wrong field counts", f"line 5 GPS Data Error, rejections logged, gpsvalid gone, "
         f"SNMP data 0; {DROPS}", _receiver(fault="fields"), _receiver(fault=None),
         [line(5, "GPS Data Error"), REJECTED] + NO_DATA, alerts=(SYNC_LOST,),
         implied=NTPD_DROP_S),
    Kind("receiver silent", "as antenna unplugged, with the pulse still on",
         _receiver(fault="silent"), _receiver(fault=None), ANTENNA_LOST, ANTENNA_BACK,
         alerts=ANTENNA_ALERTS,
         implied=NTPD_DROP_S),
    _supply_off(1, "dsr", 2),
    _supply_off(2, "dcd", 3),
    Kind("link down", "diag: eth0 unplugged; line 0 keeps the configured address",
         _link(False), _link(True),
         [diag_says("Checking Physical Connections: eth0 unplugged"), line(0, ADDRESS)],
         [diag_says("Checking Physical Connections: eth1 unplugged")], hold=(5, 15),
         implied=DIAG_S),
    # "NTPd Started" is on line 3 only until the pass that follows the
    # reload at once has polled the new ntpd: a sample of the panel can miss
    # it, the log cannot.
    Kind("SIGHUP syncwarden", "reload: NTPd Started logged (and on line 3) and a new ntpd, "
         "no alert; then Synchronised (GPS)", _signal("syncwarden", signal.SIGHUP), _nothing,
         [logged("syncwarden", "Reloading NTP service..."), logged("syncwarden", "NTPd Started")],
         [logged("syncwarden", "Synchronised (GPS)")], hold=(0, 0), restarts_ntpd=True,
         implied=RELOAD_S),
    Kind("SIGHUP satrefd", "satrefd logs the reload and goes on feeding",
         _signal("satrefd", signal.SIGHUP), _nothing,
         [logged("satrefd", "Reloading GPS daemon..."), touched("/tmp/gpsvalid")], hold=(0, 0),
         implied=1),
    Kind("ntpd killed", f"SNMP NTP daemon 0; {DROPS}; back by SIGHUP to syncwarden",
         _signal("ntpd", signal.SIGKILL), _signal("syncwarden", signal.SIGHUP),
         [snmp("morvaneVYRDaemonNTPState", 0)] + NTPD_DROPS,
         [logged("syncwarden", "NTPd Started")], alerts=(SYNC_LOST,), hold=(5, 15),
         restarts_ntpd=True,
         implied=POLL_S + WALK_PERIOD),
)
KIND_BY_NAME = {k.name: k for k in KINDS}


def schedule(seed, rng=None):
    """An endless sequence of (kind, hold seconds, gap seconds): every kind
    once per round, in an order drawn from the seed."""
    rng = rng or random.Random(seed)
    while True:
        round_ = list(KINDS)
        rng.shuffle(round_)
        for kind in round_:
            yield kind, rng.uniform(*kind.hold), rng.uniform(2, 8)


def fault_table(outcomes):
    """Rows per fault kind: name, count, expected reaction, implied delay,
    worst reaction delay, worst delay to healthy after recovery, misses and
    the names of the checks missed."""
    rows = []
    for kind in KINDS:
        runs = [o for o in outcomes if o.kind == kind.name]
        if not runs:
            continue
        react = [max(o.seen.values(), default=0.0) for o in runs]
        clear = [max(o.cleared.values(), default=0.0) for o in runs]
        misses = sum(len(o.missed) + len(o.not_cleared) for o in runs)
        names = sorted({n for o in runs for n in o.missed + o.not_cleared})
        rows.append((kind.name, len(runs), kind.expected, kind.implied, max(react), max(clear),
                     misses, names))
    return rows


@dataclass
class Outcome:
    kind: str
    injected: float
    recovered: float = 0.0
    cleared_at: float = 0.0
    seen: dict = field(default_factory=dict)      # reaction name -> delay
    cleared: dict = field(default_factory=dict)   # clear check name -> delay after recovery
    missed: list = field(default_factory=list)
    not_cleared: list = field(default_factory=list)


# ---- invariants ----------------------------------------------------------------

def _stat_fields(pid):
    """(name, state, parent pid) of a host pid."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        data = f.read()
    name = data[data.index(b"(") + 1:data.rindex(b")")].decode(errors="replace")
    rest = data[data.rindex(b")") + 2:].split()
    return name, rest[0].decode(), int(rest[1])


def _fd_targets(pid):
    targets = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            targets.append(f"{fd}:{os.readlink(f'/proc/{pid}/fd/{fd}')}")
        except OSError:
            pass
    return targets


def _rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for text in f:
            if text.startswith("VmRSS:"):
                return int(text.split()[1])
    return 0


class Inspector:
    """The sandbox's processes seen from the host's /proc: which daemons
    run, zombies, and each daemon's resident memory and descriptors, read
    while quiet is held (no SNMP walk under way). An inspection is at rest
    when no restart of ntpd was under way from its start to its end: a
    reload closes syncwarden's ntpd pipe for 5 s and more, so only
    inspections at rest tell what the daemons hold for good."""

    def __init__(self, sb, quiet):
        self.sb = sb
        self.quiet = quiet
        self.pidns = os.stat(f"/proc/{sb.init_pid}/ns/pid").st_ino
        self.lock = threading.Lock()
        self.baseline()

    def baseline(self):
        """Starts the record afresh: from now on the daemons running are
        the ones that must stay, and their usage is measured from here."""
        with self.lock:
            self._reset()
            # A zombie that is there now and a second later stays: such a
            # one belongs to the healthy appliance (a held pipe's shell).
            first = {pid for pid, _, state, _ in self.processes() if state == "Z"}
            time.sleep(1)
            self.zombies_at_start = len(
                first & {pid for pid, _, state, _ in self.processes() if state == "Z"})

    def _reset(self):
        self.first = {}          # name -> set of host pids at the first inspection
        self.ended = []          # (time, name, text)
        self.ntpd_pids = None
        self.zombie_max = 0
        self.zombies_at_start = 0
        self.lingering = {}      # zombies seen on two inspections in a row: pid -> text
        self.lingering_max = 0   # most zombies lingering at one inspection
        self._last_zombies = set()
        self.history = {}        # name -> [(VmRSS kB, descriptor targets, at rest)]
        self.stuck = []          # times the alert mailbox held an alert on two inspections
        self._pending = False

    def usage(self):
        """name -> {"rss": [start, end, max], "fds": [...], "new": descriptors
        at the end that were not there at the start}. Start and end are the
        least of the first and of the last three inspections at rest (of
        all, if none was), so that a pipe open for a moment (a probe, a
        poll) does not count; the maximum is that of all inspections."""
        result = {}
        for name, samples in self.history.items():
            rest = [s for s in samples if s[2]] or samples
            first = min(rest[:3], key=lambda s: (len(s[1]), s[0]))
            last = min(rest[-3:], key=lambda s: (len(s[1]), s[0]))
            result[name] = {
                "rss": [min(s[0] for s in rest[:3]), min(s[0] for s in rest[-3:]),
                        max(s[0] for s in samples)],
                "fds": [len(first[1]), len(last[1]), max(len(s[1]) for s in samples)],
                "new": sorted(set(last[1]) - set(first[1])),
            }
        return result

    def lingering_summary(self):
        counts = {}
        for text in self.lingering.values():
            counts[text] = counts.get(text, 0) + 1
        return ", ".join(f"{n} x {t}" for t, n in counts.items()) or "none"

    def processes(self):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.stat(f"/proc/{entry}/ns/pid").st_ino != self.pidns:
                    continue
                found.append((int(entry), *_stat_fields(entry)))
            except (OSError, ValueError):
                continue
        return found

    def inspect(self, ntpd_may_change, at_rest):
        """at_rest() tells, once the descriptors are read, whether the
        inspection was at rest throughout."""
        with self.lock:
            self._inspect(ntpd_may_change, at_rest)

    def _inspect(self, ntpd_may_change, at_rest):
        now = time.time()
        procs = self.processes()
        names = {pid: name for pid, name, _, _ in procs}
        by_name = {}
        zombies = set()
        lingering = 0
        for pid, name, state, parent in procs:
            if state == "Z":
                zombies.add(pid)
                if pid in self._last_zombies:
                    lingering += 1
                    self.lingering[pid] = f"{name} (child of {names.get(parent, parent)})"
            elif name in WATCHED and names.get(parent) != name:
                # A child of the same name is a fork on its way to exec
                # (popen, system), not a second daemon.
                by_name.setdefault(name, set()).add(pid)
        self.zombie_max = max(self.zombie_max, len(zombies))
        self.lingering_max = max(self.lingering_max, lingering)
        self._last_zombies = zombies
        for name in DAEMONS:
            pids = by_name.get(name, set())
            if name not in self.first:
                self.first[name] = pids
            elif pids != self.first[name]:
                self.ended.append((now, name, f"pids {sorted(self.first[name])} -> {sorted(pids)}"))
                self.first[name] = pids
        ntpd = by_name.get("ntpd", set())
        if self.ntpd_pids is not None and ntpd != self.ntpd_pids and not ntpd_may_change:
            self.ended.append((now, "ntpd", f"pids {sorted(self.ntpd_pids)} -> {sorted(ntpd)}"))
        self.ntpd_pids = ntpd
        samples = []
        with self.quiet:
            for name in DAEMONS:
                for pid in by_name.get(name, ()):
                    try:
                        samples.append((name, _rss_kb(pid), _fd_targets(pid)))
                    except OSError:
                        continue
        rest = at_rest()
        for name, rss, targets in samples:
            self.history.setdefault(name, []).append((rss, targets, rest))
        try:
            pending = bool(self.sb.alert()["pending"])
        except Exception:  # noqa: BLE001 - the next inspection reads again
            return
        if pending and self._pending:
            self.stuck.append(now)
        self._pending = pending


# ---- the soak --------------------------------------------------------------------

def say(text):
    print(f"soak {time.strftime('%H:%M:%S')}: {text}", file=sys.stderr, flush=True)


class Soak:
    def __init__(self, sb, minutes, seed):
        self.sb = sb
        self.minutes = minutes
        self.seed = seed
        self.rng = random.Random(seed)
        self.receiver = None
        self.watch = None
        self.inspector = None
        self.outcomes = []
        self.ntpd_may_change = True
        self._stop = threading.Event()
        self._diag_now = threading.Event()
        self._threads = []
        self.started = None
        self.faults_from = None
        self.ended = None

    def request_diag(self):
        self._diag_now.set()

    # background work
    def _every(self, period, work, wake=None):
        def loop():
            while not self._stop.is_set():
                began = time.monotonic()
                try:
                    work()
                except Exception as e:  # noqa: BLE001 - reported, the soak goes on
                    say(f"{work.__name__}: {e}")
                left = period - (time.monotonic() - began)
                if wake is None:
                    self._stop.wait(max(left, 0))
                elif wake.wait(max(left, 0)):
                    wake.clear()
        thread = threading.Thread(target=loop, daemon=True)
        thread.start()
        self._threads.append(thread)

    def _inspect(self):
        restarting = self.ntpd_may_change
        self.inspector.inspect(restarting, lambda: not (restarting or self.ntpd_may_change))

    def start(self):
        self.started = time.time()
        self.receiver = boot(self.sb)
        self.watch = Watch(self.sb)
        self.inspector = Inspector(self.sb, self.watch.walking)
        self._every(WALK_PERIOD, self.watch.walk)
        self._every(DIAG_PERIOD, self.watch.diag, wake=self._diag_now)
        self._every(INSPECT_PERIOD, self._inspect)
        say("appliance started; waiting until it is healthy")
        since = time.time()
        missing = self._await(HEALTHY, since, BOOT_DEADLINE, {})
        if missing:
            raise RuntimeError("the appliance never became healthy: " + ", ".join(missing))
        self.ntpd_may_change = False

    def _await(self, checks, since, deadline, seen, base=None):
        """Samples until every check is seen; fills seen {name: delay after
        base}; returns the names not seen within deadline seconds."""
        base = since if base is None else base
        pending = {c.name: c for c in checks if c.name not in seen}
        end = time.time() + deadline
        while pending:
            self._sample()
            for name, check in list(pending.items()):
                result = check.seen(self.watch, since)
                if result:
                    at = result if isinstance(result, float) else time.time()
                    seen[name] = max(at - base, 0.0)
                    del pending[name]
            if not pending or time.time() >= end:
                break
            time.sleep(SAMPLE_PERIOD)
        return sorted(pending)

    def _sample(self):
        self.watch.sample()

    def run(self):
        self.start()
        self.inspector.baseline()
        self.faults_from = time.time()
        end = self.faults_from + self.minutes * 60
        say(f"healthy after {self.faults_from - self.started:.0f} s; faults for "
            f"{self.minutes:g} min, seed {self.seed}")
        for kind, hold, gap in schedule(self.seed, self.rng):
            if time.time() >= end:
                break
            self.one_fault(kind, hold)
            self._hold(gap)
        self.ended = time.time()
        self._stop.set()
        for thread in self._threads:
            thread.join(timeout=330)
        self._sample()

    def _hold(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            self._sample()
            time.sleep(SAMPLE_PERIOD)

    def one_fault(self, kind, hold):
        self.watch.tone_mark = len(self.sb.tones())
        self.ntpd_may_change = kind.restarts_ntpd
        out = Outcome(kind.name, time.time())
        say(f"{kind.name} (held {hold:.0f} s)")
        kind.inject(self, self.rng)
        out.missed = self._await(kind.reactions, out.injected, REACTION_DEADLINE, out.seen)
        self._hold(out.injected + hold - time.time())
        self.watch.tone_mark = len(self.sb.tones())
        out.recovered = time.time()
        kind.recover(self)
        out.not_cleared = self._await(kind.cleared + HEALTHY, out.recovered, CLEAR_DEADLINE,
                                      out.cleared)
        out.cleared_at = time.time()
        self.ntpd_may_change = False
        if out.missed or out.not_cleared:
            say(f"{kind.name}: missed {out.missed} not cleared {out.not_cleared}")
        self.outcomes.append(out)
        return out

    # ---- results -------------------------------------------------------------

    def record(self):
        """What the picture needs, without the sandbox: can be pickled."""
        return types.SimpleNamespace(
            minutes=self.minutes, seed=self.seed, faults_from=self.faults_from,
            ended=self.ended, outcomes=self.outcomes, snapshots=self.watch.snapshots,
            walks=self.watch.walks, alerts=list(self.watch.alert_tail.records))

    def table(self):
        return fault_table(self.outcomes)

    def unexpected_alerts(self):
        """Alerts taken after the first fault that no fault explains: each
        fault may raise its kind's alerts from its injection until the
        appliance is healthy again."""
        unexpected = []
        for a in self.watch.alert_tail.records:
            if a["time"] < self.faults_from:
                continue
            during = [o for o in self.outcomes if o.injected <= a["time"] <= o.cleared_at]
            if not any(a["message"] in KIND_BY_NAME[o.kind].alerts for o in during):
                where = during[0].kind if during else "between faults"
                unexpected.append(f'"{a["message"]}" at +{a["time"] - self.faults_from:.0f} s '
                                  f"({where})")
        return unexpected

    def invariants(self):
        """(name, held, detail) for each invariant of the run."""
        walks = self.watch.walks
        unanswered = [w for w in walks if not w.answered]
        diags = self.watch.diags
        bad_diags = [d for d in diags if d[2] != 0 or "NTP Time Source:" not in d[3]]
        usage = self.inspector.usage()
        flat = []
        for name in DAEMONS:
            u = usage.get(name)
            if u is None:
                flat.append(f"{name}: never seen")
                continue
            rss, fds = u["rss"], u["fds"]
            if fds[1] > fds[0] or rss[1] > rss[0] + max(rss[0] // 10, 256):
                flat.append(f"{name}: rss {rss[0]}->{rss[1]} kB, fds {fds[0]}->{fds[1]} "
                            f"(new: {' '.join(u['new']) or 'none'})")
        return [
            ("no daemon ended unexpectedly", not self.inspector.ended,
             "; ".join(f"{n} {t}" for _, n, t in self.inspector.ended) or "none"),
            ("zombies do not accumulate",
             self.inspector.lingering_max <= self.inspector.zombies_at_start,
             f"at most {self.inspector.lingering_max} lingering at once, "
             f"{self.inspector.zombies_at_start} at the start, {self.inspector.zombie_max} "
             f"with passing ones; lingering: {self.inspector.lingering_summary()}"),
            ("alert mailbox never stuck", not self.inspector.stuck,
             f"{len(self.inspector.stuck)} inspections found it held twice"),
            ("only expected alerts", not self.unexpected_alerts(),
             "; ".join(self.unexpected_alerts()) or "none"),
            ("every SNMP walk answered", bool(walks) and not unanswered,
             f"{len(walks) - len(unanswered)}/{len(walks)} walks"),
            ("every diag report complete", bool(diags) and not bad_diags,
             f"{len(diags) - len(bad_diags)}/{len(diags)} reports"),
            ("memory and descriptors flat", not flat, "; ".join(flat) or "see usage table"),
        ]
