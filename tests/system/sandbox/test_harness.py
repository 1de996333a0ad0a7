"""The harness's commands, files and shared-memory access work as the
contract says."""

import signal
import subprocess
import time

import pytest

from vyrsandbox import Sandbox, SandboxError, wait_for


# Most tests share one sandbox; those that need a fresh one take sb.
SHARED_SANDBOX = dict(files={"/vyr/etc/tembor.conf": "DEBUG=1\n"},
                      overrides={"/usr/bin/ntpq": "#!/bin/sh\necho fake ntpq \"$@\"\n"})


def test_run_results_input_user_cwd_and_env(shared_sb):
    result = shared_sb.run("echo out; echo err >&2; exit 3")
    assert (result.returncode, result.stdout, result.stderr) == (3, "out\n", "err\n")
    assert shared_sb.run(["cat"], input="fed\n").stdout == "fed\n"
    assert shared_sb.run(["id", "-un"], user="nobody").stdout == "nobody\n"
    assert shared_sb.run("pwd", cwd="/vyr/etc").stdout == "/vyr/etc\n"
    assert shared_sb.run("echo $VYR_X:$PATH",
                         env={"VYR_X": "1"}).stdout.startswith("1:/usr/local/sbin")


def test_run_returns_while_a_forked_daemon_keeps_its_output_open(shared_sb):
    result = shared_sb.run("sleep 30 & echo parent done")
    assert result.stdout == "parent done\n"
    # It did not wait for the daemon, which still holds the output.
    assert shared_sb.pidof("sleep")


def test_run_timeout_kills_the_command(shared_sb):
    with pytest.raises(subprocess.TimeoutExpired) as timeout:
        shared_sb.run("echo begun; exec sleep 31", timeout=1)
    assert timeout.value.output == "begun\n"
    assert shared_sb.run(["pgrep", "-f", "sleep 31"]).stdout == ""


def test_spawn_pid_wait_output_and_signals(shared_sb):
    proc = shared_sb.spawn("echo $$; exec sleep 60")
    wait_for(lambda: shared_sb.pidof("sleep"), timeout=5)
    assert proc.pid in shared_sb.pidof("sleep")
    assert proc.returncode is None
    with pytest.raises(subprocess.TimeoutExpired):
        proc.wait(0.2)
    assert proc.signal(signal.SIGTERM)
    assert proc.wait(10) == -signal.SIGTERM
    assert proc.stdout == f"{proc.pid}\n"
    assert not shared_sb.kill(proc.pid)
    assert shared_sb.spawn("exit 4").wait(10) == 4


def test_files_overrides_and_version(shared_sb):
    assert shared_sb.read("/vyr/etc/tembor.conf") == "DEBUG=1\n"
    assert shared_sb.read("/etc/version") == "7\n"
    assert shared_sb.run("ntpq -p").stdout == "fake ntpq -p\n"
    assert shared_sb.stat("/usr/bin/ntpq").st_mode & 0o777 == 0o755
    shared_sb.write("/var/run/x.pid", "42")
    # /var/run is a link to /run: it is followed inside the sandbox.
    assert shared_sb.run("cat /run/x.pid").stdout == "42"
    assert shared_sb.path("/var/run/x.pid").endswith("/root/run/x.pid")
    shared_sb.remove("/var/run/x.pid")
    assert not shared_sb.exists("/run/x.pid")
    shared_sb.remove("/run/never-there")
    shared_sb.write("/vyr/tmp/deep/er/file", b"\x00\x01", mode=0o600)
    assert shared_sb.read_bytes("/vyr/tmp/deep/er/file") == b"\x00\x01"
    with pytest.raises(ValueError):
        shared_sb.path("relative/path")


def test_version_none_and_build_overlay():
    with Sandbox(version=None,
                 overrides={"/vyr/sbin/cfgforge": "#!/bin/sh\ntouch /tmp/forged\n"}) as sb:
        assert not sb.exists("/etc/version")
        sb.run("/vyr/sbin/cfgforge")
        assert sb.exists("/tmp/forged")
    # The override lived in the sandbox's overlay, not in the build tree.
    with Sandbox() as sb:
        sb.run("/vyr/sbin/cfgforge")
        assert not sb.exists("/tmp/forged")
        assert "refclock shm unit 1 refid GPS" in sb.read("/etc/ntp.conf")


def test_display_lines_round_trip(shared_sb):
    shared_sb.set_display(3, "twenty-five characters..")
    assert shared_sb.display(3) == (1, "twenty-five characte")
    shared_sb.clear_display(3)
    assert shared_sb.display(3) == (0, "twenty-five characte")
    lines = shared_sb.display_lines()
    assert len(lines) == 6 and lines[3] == "twenty-five characte"


def test_reading_never_creates_a_segment(sb):
    assert sb.display(4) == (0, "")
    assert sb.alert()["present"] is False
    assert sb.psu() == {"present": False, "updated": 0, "state": 0}
    assert sb.shm_time(2)["present"] is False
    assert sb.shm_keys() == set()


def test_alert_mailbox_and_alert_reader(shared_sb):
    shared_sb.post_alert(2, "NTP Server", "first")
    assert shared_sb.alert() == {"present": True, "pending": 1, "level": 2,
                                 "source": "NTP Server", "message": "first"}
    shared_sb.ack_alert()
    assert shared_sb.alert()["pending"] == 0
    shared_sb.start_alert_reader()
    posted = time.time()
    shared_sb.post_alert(3, "GPS Lost fix", "second")
    shared_sb.post_alert(2, "NTP Server", "third")
    taken = wait_for(lambda: len(shared_sb.alerts()) == 2 and shared_sb.alerts(), timeout=10)
    assert [(a["level"], a["source"], a["message"]) for a in taken] == [
        (3, "GPS Lost fix", "second"), (2, "NTP Server", "third")]
    assert posted <= taken[0]["time"] <= time.time()
    assert shared_sb.alert()["pending"] == 0


def test_shm_time_and_psu_fields(shared_sb):
    shared_sb.set_shm_time(1, mode=1, count=7, clockTimeStampSec=2**40, clockTimeStampUSec=5,
                           receiveTimeStampSec=-3, precision=-19, valid=1)
    unit = shared_sb.shm_time(1)
    assert (unit["present"], unit["mode"], unit["count"], unit["clockTimeStampSec"],
            unit["clockTimeStampUSec"], unit["receiveTimeStampSec"], unit["precision"],
            unit["valid"]) == (True, 1, 7, 2**40, 5, -3, -19, 1)
    shared_sb.set_psu(updated=1, state=2)
    assert shared_sb.psu() == {"present": True, "updated": 1, "state": 2}
    with pytest.raises(SandboxError):
        shared_sb.set_shm_time(1, nosuchfield=1)


def test_panel_draws_six_lines_and_takes_them(shared_sb):
    shared_sb.set_display(0, "Sync Warden started.")
    shared_sb.set_display(5, "GPS GPRMC Data OK")
    panel = shared_sb.run(["/vyr/sbin/vyr-panel", "--once"]).stdout.splitlines()
    assert len(panel) == 8
    assert panel[0] == panel[7] == "+" + "-" * 20 + "+"
    assert panel[1] == "|Sync Warden started.|"
    assert panel[6] == "|GPS GPRMC Data OK   |"
    assert shared_sb.display(0)[0] == 0 and shared_sb.display(5)[0] == 0


def test_lfrefd_touches_radant_while_in_contact(shared_sb):
    shared_sb.spawn(["/vyr/sbin/lfrefd"])
    time.sleep(1.5)
    assert not shared_sb.exists("/tmp/radant")
    shared_sb.write("/vyr/tmp/lfrefd.contact", "")
    wait_for(lambda: shared_sb.exists("/tmp/radant"), timeout=5)
    shared_sb.run("mv /tmp/radant /tmp/oradant")
    wait_for(lambda: shared_sb.exists("/tmp/radant"), timeout=5, message="radant not renewed")
    shared_sb.remove("/vyr/tmp/lfrefd.contact")
    time.sleep(1.5)
    shared_sb.remove("/tmp/radant")
    time.sleep(2.5)
    assert not shared_sb.exists("/tmp/radant")
    assert shared_sb.pidof("lfrefd")


def test_veth_cable_up_and_down(shared_sb):
    shared_sb.add_link("eth0", "192.0.2.10/24")
    wait_for(lambda: shared_sb.operstate("eth0") == "up", timeout=10)
    assert "inet 192.0.2.10/24" in shared_sb.run("ip -4 addr show dev eth0").stdout
    shared_sb.set_link("eth0", False)
    wait_for(lambda: shared_sb.operstate("eth0") == "lowerlayerdown", timeout=10)
    shared_sb.set_link("eth0", True)
    wait_for(lambda: shared_sb.operstate("eth0") == "up", timeout=10)
    shared_sb.set_address("eth0", "198.51.100.7/24")
    addresses = shared_sb.run("ip -4 addr show dev eth0").stdout
    assert "198.51.100.7/24" in addresses and "192.0.2.10" not in addresses
    shared_sb.set_address("eth0", None)
    assert "inet " not in shared_sb.run("ip -4 addr show dev eth0").stdout
    with pytest.raises(ValueError):
        shared_sb.set_address("eth0", "10.1.2.3/8")


def test_cfgforge_configuration_lets_ntpd_serve_unit_1(sb):
    sb.run("/vyr/sbin/cfgforge")
    sb.spawn("while :; do t=$(date +%s); /vyr/sim/vyrshm time-set 1 mode=1 "
             "clockTimeStampSec=$t receiveTimeStampSec=$t precision=-10 valid=1; "
             "sleep 1; done")
    assert sb.run("/usr/sbin/ntpd -x -D 9 -c /etc/ntp.conf").returncode == 0
    poll = "ntpq -p | grep -e '*' -e 'oP' | awk '{printf \"%s-%s\", $1, $2}'"
    try:
        wait_for(lambda: sb.run(poll).stdout == "*SHM(1)-.GPS.", timeout=60)
    except AssertionError:
        pytest.fail("ntpd did not take unit 1 as system peer:\n" + sb.run("ntpq -p").stdout)
