"""scripts/appliance without a terminal: the whole appliance comes up and
synchronises, a timed scenario takes effect, and SIGTERM tears it all down."""

import os
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

from vyrsandbox import REPO, build_dir, host_children, namespace_ids, processes_in

PROGRAMS = ("satrefd", "supplyd", "syncwarden", "addrwarden", "clockset")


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


@pytest.mark.skipif(not all((build_dir() / "bin" / p).exists() for p in PROGRAMS),
                    reason="the firmware's daemons are not all built")
def test_appliance_comes_up_runs_a_scenario_and_leaves_nothing():
    proc = subprocess.Popen(
        [str(REPO / "scripts" / "appliance"), "--no-build", "--build-dir", str(build_dir()),
         "--supply-off", "2", "--after", "5"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = Output(proc)
    try:
        out.wait_for("running:", timeout=60)
        runner = [c for c in host_children(proc.pid)
                  if Path(f"/proc/{c}/comm").read_text().strip() == "unshare"]
        assert len(runner) == 1
        ours = namespace_ids(host_children(runner[0])[0])
        assert ours and not ours & namespace_ids(os.getpid())
        out.wait_for("|MorvaneOS V13.7     |", timeout=60)
        out.wait_for("supplies: supply 2 off", timeout=60)
        out.wait_for("|Synchronised (GPS)  |", timeout=120)
        out.wait_for("|192.0.2.10          |", timeout=60)
    finally:
        proc.send_signal(signal.SIGTERM)
        rest, _ = proc.communicate(timeout=60)
    assert proc.returncode == 0
    assert "stopped; the sandbox and everything in it are gone" in rest.decode()
    assert processes_in(ours) == []
