"""vyrsandbox - the system tests' sandbox: the real programs run in private
namespaces over a throwaway copy of the host's /, as on the appliance, and
nothing they do reaches the host (contract: tests/harness/API.md).

    from vyrsandbox import Sandbox, wait_for

    with Sandbox(ports=("ttyS0",)) as sb:
        sb.run("/vyr/bin/satrefd ttyS0")
        wait_for(lambda: sb.display(5)[1].startswith("GPS"), timeout=20)

The host reaches inside only through nsenter into the namespaces of the
sandbox's init, and through /proc/<init>/root for files; every command run
inside lacks CAP_SYS_TIME.
"""

import errno
import importlib.machinery
import ipaddress
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
RUNNER = REPO / "tools" / "sandbox" / "vyr-sandbox"

INSIDE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SYSLOG_RECORDS = "/run/sandbox/syslog.jsonl"
ALERT_RECORDS = "/run/sandbox/alerts.jsonl"
VYRSHM = "/vyr/sim/vyrshm"
HERALD = "/vyr/sbin/vyr-herald"
# Where start_named puts the programs it names.
NAMED_DIR = "/vyr/tmp/procs"
START_TIMEOUT = 30
STOP_TIMEOUT = 10
# Addresses the sandbox's links may carry: the documentation ranges.
DOCUMENTATION_NETS = tuple(
    ipaddress.ip_network(n)
    for n in ("192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "2001:db8::/32")
)


def build_dir():
    """The build tree: $VYR_BUILD_DIR, else <repo>/build."""
    return Path(os.environ.get("VYR_BUILD_DIR", REPO / "build")).resolve()


def cmake_cache(name):
    """The value of a variable in the build tree's CMake cache."""
    cache = (build_dir() / "CMakeCache.txt").read_text()
    return re.search(rf"^{re.escape(name)}:\w+=(.*)$", cache, re.M)[1]


def wait_for(predicate, timeout=10, interval=0.1, message=""):
    """The first truthy value of predicate(); AssertionError after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(message or f"condition not met within {timeout} s")
        time.sleep(interval)


# clock_nanosleep on x86-64: sleep(), usleep() and nanosleep() wait in it.
SLEEP_SYSCALL = "230"


def syscall(sb, pid):
    """The words of /proc/pid/syscall of process pid of sandbox sb: the
    number of the system call it waits in and its arguments (empty once it
    has ended)."""
    return sb.run(["cat", f"/proc/{pid}/syscall"]).stdout.split()


def asleep(sb, pid):
    """Whether process pid of sandbox sb waits in a sleep right now (false
    once it has ended)."""
    return syscall(sb, pid)[:1] == [SLEEP_SYSCALL]


def load_script(name, path):
    """A Python file outside the module path, such as a run script (no .py
    name) or a benchmark's module, as the module name, for the helpers it
    defines; a module loaded after it may import it by that name."""
    loader = importlib.machinery.SourceFileLoader(name, str(path))
    module = types.ModuleType(name)
    module.__file__ = str(path)
    sys.modules[name] = module
    loader.exec_module(module)
    return module


def record_args(path, text='"$*"'):
    """The shell line with which a stand-in appends text (by default its
    arguments) to the file path inside, one line per call."""
    return f"printf '%s\\n' {text} >> {path}\n"


NTPQ_HEADER = ("     remote           refid      st t when poll reach   delay   offset   jitter\n"
               + "=" * 79 + "\n")


def ntpq_listing(*lines):
    """What `ntpq -p` prints for these peer lines, for an ntpq stand-in."""
    return NTPQ_HEADER + "".join(line + "\n" for line in lines)


def wait_equal(get, expected, timeout=10, interval=0.1, message=""):
    """get() once it equals expected; AssertionError naming both after timeout
    seconds. For a state that settles some time after the event waited for."""
    deadline = time.monotonic() + timeout
    while True:
        value = get()
        if value == expected:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{message + ': ' if message else ''}{value!r} != {expected!r} "
                                 f"after {timeout} s")
        time.sleep(interval)


class SandboxError(RuntimeError):
    """The sandbox could not be started or used."""


def _decode(text):
    # The tools write shared-memory and syslog bytes as Latin-1 escapes;
    # the firmware's texts are UTF-8 or plain ASCII.
    raw = text.encode("latin-1")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return text


def _read_all(stream):
    stream.seek(0)
    return stream.read().decode("utf-8", errors="replace")


def _ppid(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return int(stat[stat.rindex(b")") + 2:].split()[1])


def host_children(pid):
    """Host pids of the children of host pid (this kernel has no /proc/.../children)."""
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit() and _ppid(entry) == pid]


NAMESPACE_KINDS = ("pid", "mnt", "ipc", "net", "uts")


def namespace_ids(pid):
    """{(kind, inode)} of the namespaces host pid is in."""
    ids = set()
    for kind in NAMESPACE_KINDS:
        try:
            ids.add((kind, os.stat(f"/proc/{pid}/ns/{kind}").st_ino))
        except OSError:
            pass
    return ids


def processes_in(ids):
    """Host pids of the processes in any of the namespaces ids."""
    return [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and namespace_ids(pid) & ids]


class Proc:
    """A process started inside with Sandbox.spawn."""

    def __init__(self, sandbox, popen, pid, stdout, stderr):
        self._sandbox = sandbox
        self._popen = popen
        self.pid = pid
        self._out = stdout
        self._err = stderr

    @property
    def returncode(self):
        """None while running; negative: ended by that signal."""
        return self._popen.poll()

    def wait(self, timeout=None):
        """Waits for the end (subprocess.TimeoutExpired after timeout seconds)."""
        return self._popen.wait(timeout)

    @property
    def stdout(self):
        return _read_all(self._out)

    @property
    def stderr(self):
        return _read_all(self._err)

    def signal(self, sig):
        """Sends sig to the process inside; False when it has already gone."""
        return self._sandbox.kill(self.pid, sig)


class Sandbox:
    """One independent sandbox; see API.md for the whole interface."""

    def __init__(self, ports=(), files=None, overrides=None, version="7", build=None,
                 firmware=True):
        self.ports = tuple(ports)
        self.files = dict(files or {})
        self.overrides = dict(overrides or {})
        self.version = version
        self.build = Path(build).resolve() if build else build_dir()
        self.firmware = firmware
        self._runner = None
        self._runner_err = None
        self._init = None
        self._popens = []
        self._serial = None
        self._herald = None

    @classmethod
    def joined(cls, init_pid):
        """The running sandbox whose init has host pid init_pid, started by
        another process (such as scripts/appliance), which keeps it: stop()
        leaves it running."""
        try:
            comm = Path(f"/proc/{int(init_pid)}/comm").read_text().strip()
        except (OSError, ValueError) as e:
            raise SandboxError(f"no process {init_pid}") from e
        if comm != "vyr-init":
            raise SandboxError(f"process {init_pid} is not a sandbox's init")
        sandbox = cls()
        sandbox._init = int(init_pid)
        return sandbox

    # ---- lifecycle -------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        """Starts the sandbox, writes the files and creates the ports."""
        if self._runner is not None:
            raise SandboxError("sandbox already started")
        self._runner_err = tempfile.TemporaryFile()
        # setpriv's parent-death signal takes the sandbox down with this
        # process, whatever ends it (a ctest timeout included).
        self._runner = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "--", str(RUNNER), "--build", str(self.build),
             *([] if self.firmware else ["--no-firmware"])],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._runner_err,
            start_new_session=True)
        try:
            self._await_ready()
            self._init = wait_for(lambda: host_children(self._runner.pid), timeout=5,
                                  message="sandbox init not found")[0]
            if self.version is not None:
                self.write("/etc/version", f"{self.version}\n")
            for path, content in self.files.items():
                self.write(path, content)
            for path, content in self.overrides.items():
                self.write(path, content, mode=0o755)
            for name in self.ports:
                self.serial.create_port(name)
        except BaseException:
            self.stop()
            raise
        return self

    def _await_ready(self):
        out = self._runner.stdout
        ready, _, _ = select.select([out], [], [], START_TIMEOUT)
        line = out.readline() if ready else b""
        out.close()
        if line.strip() != b"ready":
            self._runner.kill()
            self._runner.wait()
            raise SandboxError("sandbox did not start: " + (_read_all(self._runner_err).strip()
                                                            or "no message"))

    def stop(self):
        """Ends every process inside; nothing of the sandbox is left on the host."""
        if self._runner is None:
            return
        # The host may kill a namespace's init; the kernel then ends every
        # process of the namespace, and the mounts and segments go with it.
        # unshare reaps the init and ends, so no zombie is left either.
        if self._init is not None and _ppid(self._init) == self._runner.pid:
            os.kill(self._init, signal.SIGKILL)
        else:
            self._runner.kill()
        try:
            self._runner.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._runner.kill()
            self._runner.wait()
        for popen in self._popens:
            try:
                popen.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                popen.kill()
                popen.wait()
        self._popens = []
        self._runner_err.close()
        self._runner = None
        self._init = None
        self._serial = None
        self._herald = None

    def namespaces(self):
        """{(kind, inode)} of the sandbox's namespaces; after stop() no host
        process is in any of them (processes_in)."""
        return namespace_ids(self.init_pid)

    @property
    def init_pid(self):
        """Host pid of the sandbox's init."""
        if self._init is None:
            raise SandboxError("sandbox not started")
        return self._init

    @property
    def serial(self):
        """The serial-hardware simulation (tests/harness/serialsim.py)."""
        if self._serial is None:
            try:
                import serialsim
            except ImportError as e:
                raise SandboxError("serial simulation unavailable: tests/harness/serialsim.py "
                                   f"cannot be imported ({e})") from e
            self._serial = serialsim.SerialSim(self)
        return self._serial

    # ---- commands inside -------------------------------------------------

    def command(self, cmd, *, user=None, cwd="/", env=None):
        """(argv, environment) of the host command that runs cmd inside, for
        a caller that runs it itself (e.g. with the terminal attached)."""
        return self._command(cmd, user, cwd, env)

    def _command(self, cmd, user, cwd, env, report_fd=None):
        argv = ["/bin/sh", "-c", cmd] if isinstance(cmd, str) else [str(a) for a in cmd]
        if not argv:
            raise ValueError("empty command")
        identity = []
        home = "/root"
        if user is not None:
            uid, gid, home = self._account(user)
            identity = [f"--reuid={uid}", f"--regid={gid}", "--init-groups"]
        inner = []
        if report_fd is not None:
            # The pid inside is known only in there: the shell reports its
            # own, then becomes the command.
            inner = ["/bin/bash", "-c", f'echo $$ >&{report_fd}; exec {report_fd}>&-; exec "$@"',
                     "vyr-spawn"]
        full = ["nsenter", "-t", str(self.init_pid), "-m", "-u", "-i", "-n", "-p", "-r", "-w",
                "--", "setpriv", "--bounding-set", "-sys_time", *identity, "--",
                "env", "-C", cwd, "--", *inner, *argv]
        environment = {"PATH": INSIDE_PATH, "HOME": home}
        environment.update(env or {})
        return full, environment

    def _account(self, user):
        for line in self.read("/etc/passwd").splitlines():
            fields = line.split(":")
            if len(fields) >= 6 and fields[0] == str(user):
                return int(fields[2]), int(fields[3]), fields[5]
        raise SandboxError(f"no account {user!r} inside")

    def _popen(self, full, environment, stdin, pass_fds=()):
        out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        popen = subprocess.Popen(full, stdin=stdin, stdout=out, stderr=err, env=environment,
                                 pass_fds=pass_fds, start_new_session=True)
        self._popens.append(popen)
        return popen, out, err

    def run(self, cmd, *, timeout=30, input=None, user=None, cwd="/", env=None):
        """Runs cmd inside and waits; a str goes through /bin/sh -c.

        Output goes to files, not pipes, so a daemon that forks and keeps
        its standard streams does not hold the call up.
        """
        full, environment = self._command(cmd, user, cwd, env)
        stdin = subprocess.PIPE if input is not None else subprocess.DEVNULL
        popen, out, err = self._popen(full, environment, stdin)
        try:
            popen.communicate(input.encode() if isinstance(input, str) else input, timeout)
        except subprocess.TimeoutExpired:
            for child in host_children(popen.pid):
                os.kill(child, signal.SIGKILL)
            popen.kill()
            popen.wait()
            raise subprocess.TimeoutExpired(cmd, timeout, _read_all(out), _read_all(err))
        finally:
            self._popens.remove(popen)
        result = subprocess.CompletedProcess(cmd, popen.returncode, _read_all(out), _read_all(err))
        out.close()
        err.close()
        return result

    def spawn(self, cmd, *, user=None, cwd="/", env=None):
        """Starts cmd inside and returns at once with a Proc."""
        report_r, report_w = os.pipe()
        try:
            full, environment = self._command(cmd, user, cwd, env, report_fd=report_w)
            popen, out, err = self._popen(full, environment, subprocess.DEVNULL,
                                          pass_fds=(report_w,))
        finally:
            os.close(report_w)
        with os.fdopen(report_r, "rb") as report:
            ready, _, _ = select.select([report], [], [], START_TIMEOUT)
            reported = report.readline().strip() if ready else b""
        if not reported.isdigit():
            popen.kill()
            raise SandboxError(f"cannot start {cmd!r}: {_read_all(err).strip()}")
        return Proc(self, popen, int(reported), out, err)

    def kill(self, pid, sig=signal.SIGTERM):
        """Sends sig to a pid inside; False when there is no such process."""
        return self.run(f"kill -{int(sig)} {int(pid)}").returncode == 0

    def pidof(self, name):
        """Pids of the processes inside named name."""
        return [int(p) for p in self.run(["pidof", str(name)]).stdout.split()]

    def start_named(self, name, seconds=3600):
        """A process named name (a copy of sleep, for seconds) running
        inside, for what finds processes by name; its Proc once found."""
        program = f"{NAMED_DIR}/{name}"
        result = self.run(f"mkdir -p {NAMED_DIR} && cp /bin/sleep {program}")
        if result.returncode != 0:
            raise SandboxError(f"cannot make {program}: {result.stderr.strip()}")
        proc = self.spawn([program, str(seconds)])
        # Found by its name only once it runs the program.
        wait_for(lambda: proc.pid in self.pidof(name), timeout=10,
                 message=f"{name} is not running")
        return proc

    # ---- files inside ----------------------------------------------------

    def path(self, p, follow=True):
        """Host path of p inside. Symbolic links are resolved within the
        sandbox (an absolute link such as /var/run -> /run would otherwise
        lead back to the host); with follow=False the last one is kept."""
        if not str(p).startswith("/"):
            raise ValueError(f"not an absolute path: {p}")
        root = f"/proc/{self.init_pid}/root"
        pending = [c for c in str(p).split("/") if c not in ("", ".")]
        resolved = []
        links = 0
        while pending:
            name = pending.pop(0)
            if name == "..":
                if resolved:
                    resolved.pop()
                continue
            host = os.path.join(root, *resolved, name)
            if (pending or follow) and os.path.islink(host):
                links += 1
                if links > 40:
                    raise OSError(errno.ELOOP, "too many symbolic links", str(p))
                target = os.readlink(host)
                if target.startswith("/"):
                    resolved = []
                pending = [c for c in target.split("/") if c not in ("", ".")] + pending
                continue
            resolved.append(name)
        return os.path.join(root, *resolved)

    def read(self, p):
        with open(self.path(p), encoding="utf-8", errors="replace") as f:
            return f.read()

    def read_bytes(self, p):
        with open(self.path(p), "rb") as f:
            return f.read()

    def write(self, p, text, mode=0o644):
        """Writes text (str or bytes) to p inside, creating its directories."""
        target = self.path(p)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        data = text.encode() if isinstance(text, str) else text
        with open(target, "wb") as f:
            f.write(data)
        os.chmod(target, mode)

    def exists(self, p):
        return os.path.exists(self.path(p))

    def remove(self, p):
        """Removes p inside (a link itself, not its target); absent is fine."""
        try:
            os.unlink(self.path(p, follow=False))
        except FileNotFoundError:
            pass

    def stat(self, p):
        return os.stat(self.path(p))

    # ---- shared memory ---------------------------------------------------

    def _shm(self, *args):
        result = self.run([VYRSHM, *map(str, args)])
        if result.returncode != 0:
            raise SandboxError(f"vyrshm {' '.join(map(str, args))}: {result.stderr.strip()}")
        return json.loads(result.stdout) if result.stdout.strip() else None

    @staticmethod
    def _texts(record, *names):
        for name in names:
            record[name] = _decode(record[name])
        return record

    def display_record(self, n):
        """Display line n as a dict: present, updated, text."""
        return self._texts(self._shm("display", n), "text")

    def display(self, n):
        """(updated, text) of display line n; (0, "") while it does not exist."""
        record = self.display_record(n)
        return record["updated"], record["text"]

    def display_lines(self):
        return [_decode(r["text"]) for r in self._shm("display")]

    def set_display(self, n, text):
        """Writes a display line through addDisplayLine."""
        self._shm("display-set", n, text)

    def clear_display(self, n):
        self._shm("display-clear", n)

    def alert(self):
        """The alert mailbox: present, pending, level, source, message."""
        return self._texts(self._shm("alert"), "source", "message")

    def post_alert(self, level, source, message):
        """Posts through addAlert; waits while the mailbox is busy."""
        self._shm("alert-post", level, source, message)

    def ack_alert(self):
        self._shm("alert-ack")

    def shm_time(self, unit):
        return self._shm("time", unit)

    def set_shm_time(self, unit, **fields):
        """Stores the given ShmTime fields as they are; valid is stored last."""
        self._shm("time-set", unit, *(f"{k}={int(v)}" for k, v in fields.items()))

    def psu(self):
        return self._shm("psu")

    def set_psu(self, **fields):
        """Stores updated and/or state into the supply record."""
        self._shm("psu-set", *(f"{k}={int(v)}" for k, v in fields.items()))

    def block_shm(self, *keys, size=4):
        """Creates segments under keys, of size bytes, as a foreign program
        might: too small for a record, so attaching it fails."""
        script = ("import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\n"
                  f"for key in {list(keys)!r}:\n"
                  f"    assert libc.shmget(key, {int(size)}, 0o1000 | 0o777) >= 0, "
                  "ctypes.get_errno()\n")
        result = self.run(["python3", "-c", script])
        if result.returncode != 0:
            raise SandboxError(f"cannot create segments {keys}: {result.stderr.strip()}")

    def shm_keys(self):
        """Keys of the System V segments that exist inside."""
        lines = self.read_inside("/proc/sysvipc/shm").splitlines()[1:]
        return {int(line.split()[0]) for line in lines if line.strip()}

    def read_inside(self, p):
        """Reads p with cat inside, for files whose content depends on the
        reader's namespaces, such as /proc/sysvipc/shm."""
        result = self.run(["cat", p])
        if result.returncode != 0:
            raise SandboxError(f"cannot read {p}: {result.stderr.strip()}")
        return result.stdout

    def start_alert_reader(self):
        """Starts the vyr-herald stand-in, which takes every alert at once."""
        if self._herald is None:
            self._herald = self.spawn([HERALD, "-f", ALERT_RECORDS])
        return self._herald

    def alerts(self):
        """The alerts vyr-herald took, oldest first: time, level, source, message."""
        return [self._texts(r, "source", "message") for r in self._records(ALERT_RECORDS)]

    # ---- syslog ----------------------------------------------------------

    def _records(self, p):
        try:
            text = self.read_bytes(p).decode("ascii")
        except FileNotFoundError:
            return []
        records = []
        for line in text.splitlines():
            try:
                records.append(json.loads(line))
            except ValueError:
                pass  # a record still being written
        return records

    def syslog(self, ident=None):
        """Every message logged inside, in arrival order: ident, pid, level, text
        (also facility and the receive time)."""
        records = [self._texts(r, "ident", "text") for r in self._records(SYSLOG_RECORDS)]
        return [r for r in records if ident is None or r["ident"] == ident]

    def log_texts(self, ident, level=None):
        """The texts ident logged, oldest first; of one level only if given."""
        return [r["text"] for r in self.syslog(ident) if level is None or r["level"] == level]

    def wait_log(self, ident, pattern, timeout=10):
        """The first record of ident whose text matches pattern (re.search)."""
        regex = re.compile(pattern)

        def found():
            return next((r for r in self.syslog(ident) if regex.search(r["text"])), None)

        try:
            return wait_for(found, timeout=timeout, interval=0.2)
        except AssertionError:
            seen = "\n".join(f"  {r['level']} {r['text']}" for r in self.syslog(ident)[-20:])
            raise AssertionError(f"no {ident} log line matching {pattern!r} within {timeout} s; "
                                 f"last lines:\n{seen or '  (none)'}") from None

    # ---- serial hardware (tests/harness/serialsim.py) ---------------------

    def receiver(self, port="ttyS0", **options):
        return self.serial.receiver(port, **options)

    def modem(self, port, dsr=None, dcd=None, cts=None, ri=None):
        return self.serial.modem(port, dsr=dsr, dcd=dcd, cts=cts, ri=ri)

    def tones(self):
        return self.serial.tones()

    # ---- network ---------------------------------------------------------

    @staticmethod
    def _peer(name):
        if not re.fullmatch(r"[A-Za-z0-9_.-]{1,15}", name):
            raise ValueError(f"bad link name {name!r}")
        return ("vp" + name)[:15]

    @staticmethod
    def _checked_address(address):
        interface = ipaddress.ip_interface(address)
        if not any(interface.ip in net for net in DOCUMENTATION_NETS):
            raise ValueError(f"{address}: use documentation addresses only")
        return str(interface)

    def _ip(self, script):
        result = self.run(["/bin/sh", "-ec", script])
        if result.returncode != 0:
            raise SandboxError(f"ip failed: {result.stderr.strip()}")

    @classmethod
    def _address_args(cls, address, broadcast):
        args = cls._checked_address(address)
        if broadcast == "+":
            args += " broadcast +"
        elif broadcast is not None:
            args += " broadcast " + cls._checked_address(broadcast).split("/")[0]
        return args

    def add_link(self, name="eth0", address="192.0.2.10/24", broadcast=None):
        """A veth pair with the end name inside, both ends up; the peer
        (vp<name>) stands for the cable. broadcast: an address, or "+" for
        the one the prefix gives; None sets none."""
        peer = self._peer(name)
        script = (f"ip link add {name} type veth peer name {peer}\n"
                  f"ip link set {peer} up\nip link set {name} up\n")
        if address is not None:
            script += f"ip addr add {self._address_args(address, broadcast)} dev {name}\n"
        self._ip(script)

    def set_link(self, name, up):
        """Plugs (True) or unplugs (False) the cable: the peer goes up or down."""
        self._ip(f"ip link set {self._peer(name)} {'up' if up else 'down'}\n")

    def set_address(self, name, address, broadcast=None):
        """Replaces the link's addresses; None removes them all. broadcast
        as for add_link."""
        self._peer(name)
        script = f"ip addr flush dev {name}\n"
        if address is not None:
            script += f"ip addr add {self._address_args(address, broadcast)} dev {name}\n"
        self._ip(script)

    def operstate(self, name):
        """The link's operstate as the kernel shows it inside."""
        self._peer(name)
        return self.read(f"/sys/class/net/{name}/operstate").strip()
