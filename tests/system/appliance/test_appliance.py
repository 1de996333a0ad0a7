"""scripts/appliance without a terminal, on either boot path (systemd in a
container, the init script under the sandbox's init): the whole appliance
comes up and synchronises, a timed scenario takes effect, and SIGTERM tears
it all down."""

import os
import re
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest
from vyrsandbox import REPO, build_dir, namespace_ids, processes_in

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


# What starts the firmware on each boot path.
STARTED_BY = {"systemd": "which starts the firmware's units",
              "sysv": "starting the firmware: /etc/init.d/vyr start"}


@pytest.mark.parametrize("init", ["systemd", "sysv"])
def test_appliance_comes_up_runs_a_scenario_and_leaves_nothing(init):
    proc = subprocess.Popen(
        [str(REPO / "scripts" / "appliance"), "--no-build", "--build-dir", str(build_dir()),
         "--init", init, "--supply-off", "2", "--after", "5"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = Output(proc)
    try:
        out.wait_for("running:", timeout=120)
        assert STARTED_BY[init] in out.text
        init_pid = int(re.search(r"the appliance's init is host pid (\d+)", out.text)[1])
        comm = Path(f"/proc/{init_pid}/comm").read_text().strip()
        assert comm == {"systemd": "systemd", "sysv": "vyr-init"}[init]
        ours = namespace_ids(init_pid)
        assert ours and not ours & namespace_ids(os.getpid())
        out.wait_for("|MorvaneOS V13.7     |", timeout=60)
        out.wait_for("supplies: supply 2 off", timeout=60)
        out.wait_for("|Synchronised (GPS)  |", timeout=120)
        out.wait_for("|192.0.2.10          |", timeout=60)

        # An operator runs the diagnostics report inside the running appliance.
        report = subprocess.run([str(REPO / "scripts" / "appliance"), "--enter", str(init_pid),
                                 "/vyr/bin/diag"], capture_output=True, text=True, timeout=120)
        assert report.returncode == 0, report.stderr
        for line in ("Starting self-diagnostics...", "GPS Antenna Connected: Yes",
                     "GPS Daemon running: Yes", "Sync Warden running: Yes",
                     "NTP Daemon running: Yes", "Network configuration: OK",
                     "NTP Time Source: .GPS."):
            assert line in report.stdout, report.stdout
        # The firmware runs from the package.
        status = subprocess.run([str(REPO / "scripts" / "appliance"), "--enter", str(init_pid),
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
