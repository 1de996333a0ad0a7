"""scripts/appliance without a terminal: the whole appliance comes up and
synchronises, a timed scenario takes effect, and SIGTERM tears it all down."""

import os
import select
import signal
import subprocess
import time
from pathlib import Path

from vyrsandbox import REPO, build_dir, host_children, namespace_ids, processes_in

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

        # An operator runs the diagnostics report inside the running appliance.
        init = host_children(runner[0])[0]
        report = subprocess.run([str(REPO / "scripts" / "appliance"), "--enter", str(init),
                                 "/vyr/bin/diag"], capture_output=True, text=True, timeout=120)
        assert report.returncode == 0, report.stderr
        for line in ("Starting self-diagnostics...", "GPS Antenna Connected: Yes",
                     "GPS Daemon running: Yes", "Sync Warden running: Yes",
                     "NTP Daemon running: Yes", "Network configuration: OK",
                     "NTP Time Source: .GPS."):
            assert line in report.stdout, report.stdout
        # The firmware runs from the package, started by its init script.
        status = subprocess.run([str(REPO / "scripts" / "appliance"), "--enter", str(init),
                                 "/bin/sh", "-c", "dpkg-query -W -f '${Status}' vyr && echo &&"
                                 " /etc/init.d/vyr status"],
                                capture_output=True, text=True, timeout=60)
        assert status.returncode == 0, status.stdout + status.stderr
        assert status.stdout.startswith("install ok installed\n"), status.stdout
        assert "syncwarden is running" in status.stdout
        refused = subprocess.run([str(REPO / "scripts" / "appliance"), "--enter", str(os.getpid()),
                                  "true"], capture_output=True, text=True, timeout=30)
        assert refused.returncode == 1 and "not a sandbox's init" in refused.stderr
    finally:
        proc.send_signal(signal.SIGTERM)
        rest, _ = proc.communicate(timeout=60)
    assert proc.returncode == 0
    assert "stopped; the sandbox and everything in it are gone" in rest.decode()
    assert processes_in(ours) == []
