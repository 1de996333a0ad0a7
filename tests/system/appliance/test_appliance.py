"""scripts/appliance without a terminal, on either boot path (systemd in a
container, the init script under the sandbox's init): the whole appliance
comes up and synchronises, a timed scenario takes effect, and SIGTERM tears
it all down. systemd boots on this host's control-group layout and on a
unified cgroup v2 one; a host without a cgroup2 hierarchy gets the init
script, with a note."""

import contextlib
import functools
import os
import re
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest
from vyrcontainer import remove_cgroup, where
from vyrsandbox import REPO, build_dir, namespace_ids, processes_in, wait_for


class Output:
    """The appliance's standard output, read as it comes."""

    def __init__(self, proc):
        self.proc = proc
        self.text = ""

    def wait_for(self, needle, timeout):
        deadline = time.monotonic() + timeout
        while needle not in self.text:
            left = deadline - time.monotonic()
            assert left > 0, f"{needle!r} not shown within {timeout} s; output:\n{self.text[-3000:]}"
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536).decode(errors="replace")
                assert chunk, f"appliance ended early; output:\n{self.text[-3000:]}"
                self.text += chunk


# scripts/appliance on this host, and on the layouts of other hosts: in a
# mount namespace of its own whose /sys/fs/cgroup is the layout's.
def _in_cgroup_view(mount):
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            f'{mount} && exec "$0" "$@"']


LAYOUTS = {
    "host": [],
    # systemd's default since Debian 11: the cgroup2 hierarchy alone.
    "unified": _in_cgroup_view("mount -t cgroup2 vyr-cgroup2 /sys/fs/cgroup"),
    # v1 controllers or none at all: no cgroup2 hierarchy to delegate from.
    "no-cgroup2": _in_cgroup_view("mount -t tmpfs vyr-cgroups /sys/fs/cgroup"),
}
FALLBACK_NOTE = ("appliance: cannot boot systemd in a container here (no cgroup2 hierarchy at "
                 "/sys/fs/cgroup or /sys/fs/cgroup/unified); using --init sysv")
STOPPED = "stopped; the sandbox and everything in it are gone"
# Named as a container of this process would be (whose serials start at 1),
# so that the next container's start removes it should this process die.
SESSION = f"vyr-{os.getpid()}-0"


@contextlib.contextmanager
def session_cgroup():
    """A control group below the test's for the appliance alone, as a login
    session's is on a unified host, so that the container's group is made
    below one that holds a process; yields what moves the calling process
    into it."""
    group, refusal = where(SESSION)
    assert group, refusal
    group.mkdir()
    try:
        yield functools.partial((group / "cgroup.procs").write_text, "0")
    finally:
        wait_for(lambda: remove_cgroup(group), timeout=30, message=f"{group} is still in use")


@contextlib.contextmanager
def appliance(layout, *args):
    """scripts/appliance with args on layout, its output as an Output;
    stopped with SIGTERM at the end, which it must survive cleanly."""
    session = session_cgroup() if layout == "unified" else contextlib.nullcontext()
    with session as join:
        proc = subprocess.Popen(
            [*LAYOUTS[layout], str(REPO / "scripts" / "appliance"), "--no-build", "--build-dir",
             str(build_dir()), *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=join)
        out = Output(proc)
        try:
            yield out
        finally:
            proc.send_signal(signal.SIGTERM)
            rest, _ = proc.communicate(timeout=60)
        assert proc.returncode == 0, out.text[-3000:] + rest.decode()
        assert STOPPED in rest.decode()


def assert_nothing_left(ids):
    """No process is left in the appliance's namespaces. The script may
    return while its last processes are still on their way out, so this
    waits for them a while before it names the survivors."""
    left = []

    def gone():
        left.clear()
        for pid in processes_in(ids):
            try:
                left.append((pid, comm(pid)))
            except OSError:  # ended meanwhile
                pass
        return not left
    try:
        wait_for(gone, timeout=30, interval=0.2)
    except AssertionError:
        pytest.fail(f"processes of the appliance survived: {left}")


def init_pid(out):
    return int(re.search(r"the appliance's init is host pid (\d+)", out.text)[1])


def comm(pid):
    return Path(f"/proc/{pid}/comm").read_text().strip()


# What starts the firmware on each boot path.
STARTED_BY = {"systemd": "which starts the firmware's units",
              "sysv": "starting the firmware: /etc/init.d/vyr start"}


@pytest.mark.parametrize("init, layout", [("systemd", "host"), ("systemd", "unified"),
                                          ("sysv", "host")])
def test_appliance_comes_up_runs_a_scenario_and_leaves_nothing(init, layout):
    with appliance(layout, "--init", init, "--supply-off", "2", "--after", "5") as out:
        out.wait_for("running:", timeout=120)
        assert STARTED_BY[init] in out.text
        pid = init_pid(out)
        assert comm(pid) == {"systemd": "systemd", "sysv": "vyr-init"}[init]
        if layout == "unified":
            assert f"/{SESSION}/vyr-" in Path(f"/proc/{pid}/cgroup").read_text()
        ours = namespace_ids(pid)
        assert ours and not ours & namespace_ids(os.getpid())
        out.wait_for("|MorvaneOS V13.7     |", timeout=60)
        out.wait_for("supplies: supply 2 off", timeout=60)
        out.wait_for("|Synchronised (GPS)  |", timeout=120)
        out.wait_for("|192.0.2.10          |", timeout=60)

        # An operator runs the diagnostics report inside the running appliance.
        report = subprocess.run([str(REPO / "scripts" / "appliance"), "--enter", str(pid),
                                 "/vyr/bin/diag"], capture_output=True, text=True, timeout=120)
        assert report.returncode == 0, report.stderr
        for line in ("Starting self-diagnostics...", "GPS Antenna Connected: Yes",
                     "GPS Daemon running: Yes", "Sync Warden running: Yes",
                     "NTP Daemon running: Yes", "Network configuration: OK",
                     "NTP Time Source: .GPS."):
            assert line in report.stdout, report.stdout
        # The firmware runs from the package.
        status = subprocess.run([str(REPO / "scripts" / "appliance"), "--enter", str(pid),
                                 "/bin/sh", "-c", "dpkg-query -W -f '${Status}' vyr && echo &&"
                                 " /etc/init.d/vyr status"],
                                capture_output=True, text=True, timeout=60)
        assert status.returncode == 0, status.stdout + status.stderr
        assert status.stdout.startswith("install ok installed\n"), status.stdout
        assert "syncwarden is running" in status.stdout
        refused = subprocess.run([str(REPO / "scripts" / "appliance"), "--enter", str(os.getpid()),
                                  "true"], capture_output=True, text=True, timeout=30)
        assert refused.returncode == 1 and "not a sandbox's init" in refused.stderr
    assert_nothing_left(ours)


def test_a_host_without_cgroup2_gets_the_init_script_after_one_note():
    with appliance("no-cgroup2") as out:
        out.wait_for("running:", timeout=120)
        assert [line for line in out.text.splitlines() if "cannot boot" in line] == [FALLBACK_NOTE]
        assert STARTED_BY["sysv"] in out.text
        assert "starting the appliance (healthy, sysv)" in out.text
        ours = namespace_ids(init_pid(out))
        assert comm(init_pid(out)) == "vyr-init"
    assert_nothing_left(ours)
