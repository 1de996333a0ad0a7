"""wardenkit - for syncwarden's system tests: stand-ins for the programs it
starts and polls, and a driver that lets the monitor loop run one pass at a
time.

The stand-in ntpq counts its calls and holds each poll until the test lets it
go; while a poll is held the supervisor waits in it, so everything the pass
before did can be checked at leisure, and the peer list and antenna flags for
the held pass can be laid out before it goes on. The stand-in hwclock can be
held the same way, between a pass's synchronisation and antenna checks.

Every stand-in records the arguments of each call, one line each, in
NAME.args (hwclock also where its standard output goes), so the tests see
the commands exactly as the supervisor runs them.
"""

from vyrsandbox import ntpq_listing, wait_for
from vyrsandbox import record_args as recorded_in

STATE = "/vyr/tmp/warden"
PROGRAM = "/vyr/bin/syncwarden"
PID_FILE = "/var/run/syncwarden.pid"
FLAG_FILES = ("/tmp/radant", "/tmp/gpsant", "/tmp/ntpsync", "/tmp/ntpsyncsrc")

# Starting takes 2 s, clockset, 5 s and the first 5-s sleep; the machine is busy.
FIRST_POLL_TIMEOUT = 60
PASS_TIMEOUT = 40


def record_args(name, text='"$*"'):
    """The shell line that appends text (by default the arguments) to NAME.args."""
    return recorded_in(f"{STATE}/{name}.args", text)


# hwclock -w 1>/dev/null: the arguments and the standard output's target.
HWCLOCK_CALL = '"$* >$(readlink /proc/$$/fd/1)"'


def _held(name, then, record):
    """A stand-in that records its arguments, counts its calls in NAME.calls
    and, while NAME.hold exists, waits before the n-th call goes on until
    NAME.go.n exists."""
    return rf"""#!/bin/bash
{record}n=$(( $(cat {STATE}/{name}.calls 2>/dev/null || echo 0) + 1 ))
echo $n > {STATE}/{name}.calls.new && mv {STATE}/{name}.calls.new {STATE}/{name}.calls
if [ -e {STATE}/{name}.hold ]; then
    i=0
    while [ ! -e {STATE}/{name}.go.$n ] && [ $i -lt 4000 ]; do sleep 0.05; i=$((i + 1)); done
fi
{then}
"""


# ntpq -p prints the peer list of the moment.
NTPQ = _held("ntpq", f"cat {STATE}/peers 2>/dev/null\nexit 0", record_args("ntpq"))
HWCLOCK = _held("hwclock", "exit 0", record_args("hwclock", HWCLOCK_CALL))

# ntpd forks into the background at once, as the real one does; the stand-in
# daemon answers to the name ntpd.
NTPD = rf"""#!/bin/bash
echo "$*" >> {STATE}/ntpd.starts
(exec -a ntpd sleep 100000 </dev/null >/dev/null 2>&1 &)
"""

CFGFORGE = "#!/bin/sh\n" + record_args("cfgforge")

# clockset runs until clockset.go exists (created up front unless a test
# holds it), and answers to its name like the real one.
CLOCKSET = rf"""#!/bin/bash
{record_args("clockset")}touch {STATE}/clockset.started
exec -a clockset /bin/bash -c 'while [ ! -e {STATE}/clockset.go ]; do sleep 0.1; done'
"""

ADDRWARDEN = "#!/bin/bash\n" + record_args("addrwarden") + "exec -a addrwarden sleep 100000\n"

STANDINS = {
    # The firmware's own ntpq, which the poll's pipeline finds first.
    "/vyr/bin/ntpq": NTPQ,
    "/usr/sbin/hwclock": HWCLOCK,
    "/usr/sbin/ntpd": NTPD,
    "/vyr/sbin/cfgforge": CFGFORGE,
    "/vyr/bin/clockset": CLOCKSET,
    "/vyr/bin/addrwarden": ADDRWARDEN,
}
# The sb fixture's options for the tests that drive syncwarden pass by pass.
SANDBOX = dict(overrides=STANDINS)

def peers(*rows):
    """An `ntpq -p` listing; each row is (tally+remote, refid)."""
    return ntpq_listing(*(f"{remote:<17}{refid:<17}0 l    1    1  377   0.0000   0.0012   0.0004"
                          for remote, refid in rows))


GPS = peers(("*SHM(1)", ".GPS."))
PPS = peers(("oPPS(0)", ".PPS."))
# ntpd answers but has selected no peer: nothing matches the poll.
NO_PEER = peers((" SHM(1)", ".GPS."), ("+192.0.2.1", ".GPS."))


def start_warden(sb, command=None, hold_clockset=False):
    """Starts syncwarden (or command) in sb, a sandbox with the stand-ins
    (SANDBOX), with the alert reader running and ntpq's polls held; clockset
    ends at once unless held, else this returns once clockset runs."""
    if not hold_clockset:
        sb.write(f"{STATE}/clockset.go", "")
    sb.run(["mkdir", "-p", STATE])
    sb.write(f"{STATE}/ntpq.hold", "")
    sb.start_alert_reader()
    warden = Warden(sb)
    warden.start(command)
    if hold_clockset:
        warden.wait_clockset()
    return warden


class Warden:
    """syncwarden running in a sandbox, driven one pass at a time."""

    def __init__(self, sb):
        self.sb = sb
        self.proc = None

    def start(self, command=None):
        self.proc = self.sb.spawn(command or [PROGRAM])
        return self.proc

    def wait_clockset(self):
        wait_for(lambda: self.sb.exists(f"{STATE}/clockset.started"), timeout=30,
                 message="clockset was not started")

    def end_clockset(self):
        self.sb.write(f"{STATE}/clockset.go", "")

    def calls(self, name):
        """How often a held stand-in (ntpq, hwclock) has been called."""
        try:
            return int(self.sb.read(f"{STATE}/{name}.calls"))
        except (FileNotFoundError, ValueError):
            return 0

    def hold(self, name, on=True):
        self.set_flag(f"{STATE}/{name}.hold", on)

    def release(self, name, until=None):
        """Lets the held call of name go and waits until the stand-in until
        (name itself by default) is called next."""
        until = until or name
        held = self.calls(name)
        assert held >= 1, f"no {name} call is held"
        before = self.calls(until)
        self.go(name)
        wait_for(lambda: self.calls(until) > before, timeout=PASS_TIMEOUT,
                 message=f"{until} was not called after {name} call {held} went on")

    def go(self, name):
        """Lets the held call of name go, without waiting for anything."""
        self.sb.write(f"{STATE}/{name}.go.{self.calls(name)}", "")

    def wait_antenna_pass(self):
        """Returns after the next pass that finds no satellite antenna, the
        one step of a pass that needs neither a pipe nor a redirection."""
        self.sb.write("/tmp/gpsvalid", "")
        wait_for(lambda: not self.sb.exists("/tmp/gpsvalid"), timeout=PASS_TIMEOUT,
                 message="no pass removed /tmp/gpsvalid")

    def wait_first_poll(self):
        wait_for(lambda: self.calls("ntpq") >= 1, timeout=FIRST_POLL_TIMEOUT,
                 message="syncwarden never polled ntpq")

    def run_pass(self, listing="", gps=False, radio=False, until="ntpq"):
        """Lets the held poll go with this peer list and these antenna flags,
        and returns once the pass is over and the next poll is held (or the
        held stand-in until is called)."""
        self.sb.write(f"{STATE}/peers", listing)
        self.set_flag("/tmp/gpsant", gps)
        self.set_flag("/tmp/radant", radio)
        self.release("ntpq", until)

    def set_flag(self, path, present):
        if present:
            self.sb.write(path, "")
        else:
            self.sb.remove(path)

    def lines(self):
        return self.sb.display_lines()

    def clear_updated(self):
        for n in range(6):
            self.sb.clear_display(n)

    def updated(self):
        return [self.sb.display(n)[0] for n in range(6)]

    def log(self):
        return self.sb.log_texts("syncwarden")

    def alerts(self):
        """The alerts taken so far, once the mailbox holds none. The reader
        frees the mailbox just before it records: a test waits for the alerts
        it expects (wait_equal)."""
        wait_for(lambda: not self.sb.alert()["pending"], timeout=10,
                 message="an alert stays in the mailbox")
        return [(a["level"], a["source"], a["message"]) for a in self.sb.alerts()]

    def args(self, name):
        """The arguments of each call of a stand-in, one string per call."""
        return self.records(f"{name}.args")

    def records(self, name):
        """Lines a stand-in wrote (ntpd.starts, NAME.args)."""
        try:
            return self.sb.read(f"{STATE}/{name}").splitlines()
        except FileNotFoundError:
            return []

    def lowest_free_fd(self):
        """The number the supervisor's next descriptor would get once the
        command it waits for (if any) has ended: the descriptor it watches
        that command's end through does not count."""
        listing = self.sb.run(["ls", "-l", f"/proc/{self.proc.pid}/fd"]).stdout.splitlines()
        used = {int(line.split()[8]) for line in listing
                if "->" in line and "[pidfd]" not in line}
        return next(n for n in range(len(used) + 1) if n not in used)

    def limit_descriptors(self, soft):
        """Sets the supervisor's soft descriptor limit: no pipe can be made
        once soft is at or below the lowest free number."""
        result = self.sb.run(["prlimit", f"--pid={self.proc.pid}", f"--nofile={soft}:"])
        assert result.returncode == 0, result.stderr

    def signal(self, sig):
        assert self.proc.signal(sig)


# ---- All real: the receiver, satrefd, ntpd and ntpq -------------------------

# The hardware clock is never written from a test; each call's arguments and
# standard output's target are recorded in HWCLOCK_ARGS.
HWCLOCK_ARGS = "/vyr/tmp/hwclock.args"
QUIET_HWCLOCK = {"/usr/sbin/hwclock":
                 "#!/bin/bash\n" + recorded_in(HWCLOCK_ARGS, HWCLOCK_CALL) + "exit 0\n"}
# What every call of hwclock records: "hwclock -w 1>/dev/null".
HWCLOCK_WRITE = "-w >/dev/null"


# Sandbox options for the receiver's port and the real programs, but for hwclock.
END_TO_END_SANDBOX = dict(ports=("ttyS0",), overrides=QUIET_HWCLOCK)


def start_satrefd(sb):
    """Starts satrefd as the start-up scripts do, and returns once it feeds
    NTP shared-memory unit 1."""
    result = sb.run(["/vyr/bin/satrefd", "ttyS0"], cwd="/vyr/tmp")
    assert result.returncode == 0, result.stderr
    wait_for(lambda: sb.shm_time(1)["valid"] == 1, timeout=60, interval=0.5,
             message="satrefd wrote no sample")
