"""vyrcontainer - the appliance under the real init system: systemd booted
as PID 1 of a systemd-nspawn container over the sandbox's throwaway overlay
of the host's / (tools/sandbox/vyr-container), for the firmware's package
and its units as a Debian host runs them.

    from vyrcontainer import Container

    with Container() as box:
        box.run(["systemctl", "is-system-running"])

A Container is a Sandbox (firmware=False): run, spawn, files, shared
memory, serial hardware and network work the same, entering the
container's namespaces; the syslog records come from its journal. No
process of it has CAP_SYS_TIME (checked on its PID 1 before the boot goes
on), its network is the sandbox's own, and stop() leaves no process, mount
or control group behind, however the test ends. It boots on a host with
the unified cgroup v2 layout as on a hybrid one; host_refusal() tells why
a host can host none.
"""

import errno
import itertools
import json
import os
import re
import subprocess
import tempfile
from pathlib import Path

import serialsim
from vyrsandbox import REPO, Sandbox, SandboxError, host_children, wait_for

RUNNER = REPO / "tools" / "sandbox" / "vyr-container"
NAME_PATTERN = re.compile(r"vyr-(\d+)-\d+")
CAP_SYS_TIME = 25
# The simulated hardware as a unit of its own, ordered before the
# firmware's: the console, the receiver's port with a receiver that has a
# fix, and the supply port with both supplies on. A test's, never shipped.
HARDWARE_RECEIVER_PORT = "ttyS0"
HARDWARE_UNIT_PATH = "/etc/systemd/system/vyr-hardware.service"
HARDWARE_UNIT = """[Unit]
Description=Simulated receiver and supplies of the test appliance
Before=vyr.service vyr-satrefd.service vyr-supplyd.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/vyr/sim/vyr-port --console tty0
ExecStart=/vyr/sim/vyr-port ttyS0
ExecStart=/vyr/sim/vyr-port ttyS1
ExecStart=/vyr/sim/vyr-lines ttyS1 dsr=1 dcd=1
ExecStart=/vyr/sim/vyr-receiver ttyS0

[Install]
WantedBy=multi-user.target
"""
BOOT_TIMEOUT = 90
STOP_TIMEOUT = 20
_serial_numbers = itertools.count(1)


def _comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def _descendants(pid):
    found = []
    for child in host_children(pid):
        found += [child, *_descendants(child)]
    return found


def bounding_set(pid, proc="/proc"):
    """The capability bounding set of a process, as a number."""
    for line in Path(f"{proc}/{pid}/status").read_text().splitlines():
        if line.startswith("CapBnd:"):
            return int(line.split()[1], 16)
    raise SandboxError(f"no CapBnd for process {pid}")


def can_set_clock(mask):
    return bool(mask >> CAP_SYS_TIME & 1)


def remove_cgroup(top):
    """Removes an emptied control group and those below it; False while a
    process is still in one."""
    if not top.exists():
        return True
    for directory, _, _ in sorted(os.walk(top), key=lambda entry: -len(entry[0])):
        try:
            os.rmdir(directory)
        except FileNotFoundError:
            pass
        except OSError as e:
            if e.errno == errno.EBUSY:
                return False
            raise
    return True


def where(name):
    """The control group vyr-container gives container name, a child of the
    caller's: (path, "") or (None, why this host has none)."""
    result = subprocess.run([str(RUNNER), "--where", name], capture_output=True, text=True,
                            timeout=30)
    if result.returncode != 0:
        return None, result.stderr.strip() or f"vyr-container --where: status {result.returncode}"
    return Path(result.stdout.strip()), ""


def host_refusal():
    """Why this host's control-group layout cannot host a container, in one
    line; "" when it can."""
    return where(f"vyr-{os.getpid()}-0")[1]


def remove_stale_cgroups(cgroup):
    """Control groups beside cgroup that containers of ended test processes
    left."""
    for entry in cgroup.parent.iterdir():
        match = NAME_PATTERN.fullmatch(entry.name)
        if match and not Path(f"/proc/{match[1]}").exists():
            remove_cgroup(entry)


class Container(Sandbox):
    """systemd booted over the sandbox's overlay; see the module's text."""

    def __init__(self, files=None, version="7", build=None):
        super().__init__(files=files, version=version, build=build, firmware=False)
        self.name = f"vyr-{os.getpid()}-{next(_serial_numbers)}"
        self._cgroup = None

    @staticmethod
    def is_init(pid):
        """Whether host pid pid is the init of a container of these tests:
        systemd in a control group named by vyr-container."""
        try:
            cgroup = Path(f"/proc/{int(pid)}/cgroup").read_text()
        except (OSError, ValueError):
            return False
        return _comm(pid) == "systemd" and bool(re.search(r"^0::(/.*)?/vyr-\d+-\d+/", cgroup, re.M))

    @classmethod
    def joined(cls, init_pid):
        """The running container whose systemd has host pid init_pid, started
        by another process (such as scripts/appliance), which keeps it:
        stop() leaves it running."""
        if not cls.is_init(init_pid):
            raise SandboxError(f"process {init_pid} is not a container's init")
        container = cls()
        container._init = int(init_pid)
        return container

    def start(self):
        if self._runner is not None:
            raise SandboxError("container already started")
        cgroup, refusal = where(self.name)
        if cgroup is None:
            raise SandboxError(f"this host cannot boot a container: {refusal}")
        remove_stale_cgroups(cgroup)
        self._cgroup = cgroup
        # The runner's output is systemd's console: the boot's messages.
        self._runner_err = tempfile.TemporaryFile()
        self._runner = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "--", str(RUNNER), "--build", str(self.build),
             self.name],
            stdin=subprocess.DEVNULL, stdout=self._runner_err, stderr=subprocess.STDOUT,
            start_new_session=True)
        try:
            self._init = self._await_init()
            # vyr-container checks nspawn's own set before it boots anything.
            if can_set_clock(bounding_set(self._init)):
                raise SandboxError("the container's init may set the clock; container stopped")
            self._await_boot()
            if self.version is not None:
                self.write("/etc/version", f"{self.version}\n")
            for path, content in self.files.items():
                self.write(path, content)
        except BaseException:
            self.stop()
            raise
        return self

    def _await_init(self):
        def container_init():
            if self._runner.poll() is not None:
                raise SandboxError(f"container did not start: {self.boot_log()}")
            return next((pid for pid in _descendants(self._runner.pid)
                         if _comm(pid) == "systemd"), None)
        return wait_for(container_init, timeout=BOOT_TIMEOUT, message="no systemd in the container")

    def _await_boot(self):
        """Until systemd has finished the boot (running, or degraded when
        a unit of the host's image cannot run here)."""
        def booted():
            state = self.run(["systemctl", "is-system-running"], timeout=BOOT_TIMEOUT).stdout.strip()
            return state in ("running", "degraded")
        wait_for(booted, timeout=BOOT_TIMEOUT, interval=0.2,
                 message=f"the container did not finish booting: {self.boot_log()}")

    def boot_log(self):
        """What systemd wrote on the container's console."""
        if self._runner is None:
            return ""
        self._runner_err.seek(0)
        return self._runner_err.read().decode("utf-8", errors="replace")[-4000:]

    def stop(self):
        """Ends the container as Sandbox.stop ends a sandbox (unshare takes
        nspawn, the init of its PID namespace, with it), then removes its
        control group."""
        started = self._runner is not None
        super().stop()
        if started:
            wait_for(lambda: remove_cgroup(self._cgroup), timeout=STOP_TIMEOUT,
                     message=f"control group {self._cgroup} is still in use")

    # ---- systemd -----------------------------------------------------------

    def start_hardware(self):
        """Starts the simulated hardware's unit; the receiver on ttyS0."""
        self.write(HARDWARE_UNIT_PATH, HARDWARE_UNIT)
        for args in (("daemon-reload",), ("enable", "--now", "vyr-hardware.service")):
            result = self.systemctl(*args)
            if result.returncode != 0:
                raise SandboxError(f"systemctl {' '.join(args)}: {result.stderr.strip()}")
        return serialsim.Receiver(self.serial, HARDWARE_RECEIVER_PORT)

    def systemctl(self, *args, timeout=120):
        """systemctl inside; CompletedProcess."""
        return self.run(["systemctl", "--no-pager", *args], timeout=timeout)

    def unit_property(self, unit, name):
        return self.systemctl("show", "--value", "-p", name, unit).stdout.strip()

    def main_pid(self, unit):
        """The unit's main process inside, 0 when it has none."""
        return int(self.unit_property(unit, "MainPID") or 0)

    def journal(self, *matches):
        """Journal entries (dicts of journald's fields), oldest first."""
        result = self.run(["journalctl", "--no-pager", "-o", "json", *matches], timeout=60)
        return [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]

    def syslog(self, ident=None):
        """The messages logged inside, from the journal, in the records of
        Sandbox.syslog: ident, pid, level, facility, text, time."""
        entries = self.journal(*([f"SYSLOG_IDENTIFIER={ident}"] if ident else []))
        records = []
        for entry in entries:
            text = entry.get("MESSAGE")
            if not isinstance(text, str):
                continue
            pid = entry.get("SYSLOG_PID") or entry.get("_PID")
            records.append({"ident": entry.get("SYSLOG_IDENTIFIER"),
                            "pid": int(pid) if pid else None,
                            "level": int(entry.get("PRIORITY", 6)),
                            "facility": int(entry.get("SYSLOG_FACILITY", 3)),
                            "text": text,
                            "time": int(entry["__REALTIME_TIMESTAMP"]) / 1e6})
        return records

    def mapping(self, pattern):
        """{pid: [paths]} of the processes inside that map a file whose path
        matches pattern (re.search)."""
        script = ("for m in /proc/[0-9]*/maps; do p=${m#/proc/}; "
                  "awk -v p=\"${p%/maps}\" 'NF >= 6 {print p, $6, $7}' \"$m\" 2>/dev/null; done")
        found = {}
        for line in self.run(script, timeout=60).stdout.splitlines():
            pid, path = line.split(" ", 1)
            if re.search(pattern, path) and path not in found.get(int(pid), []):
                found.setdefault(int(pid), []).append(path)
        return found
