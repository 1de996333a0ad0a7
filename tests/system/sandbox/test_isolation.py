"""The sandbox keeps everything inside: processes, segments, files, the
clock, and it leaves nothing behind on the host."""

import os
import shutil
import signal
import subprocess
import tempfile

import pytest

from vyrsandbox import REPO, Sandbox, namespace_ids, processes_in, wait_for

CAP_SYS_TIME = 25


def host_shm_keys():
    with open("/proc/sysvipc/shm") as f:
        return {int(line.split()[0]) for line in f.read().splitlines()[1:] if line.strip()}


def test_kill_by_name_inside_never_reaches_a_host_process_of_that_name(sb):
    name = f"vyrdecoy{os.getpid() % 100000}"
    workdir = tempfile.mkdtemp(prefix="vyrdecoy.")
    try:
        decoy = os.path.join(workdir, name)
        shutil.copy("/bin/sleep", decoy)
        host = subprocess.Popen([decoy, "300"])
        try:
            sb.run(f"cp /bin/sleep /tmp/{name}")
            inside = sb.spawn([f"/tmp/{name}", "300"])
            assert sb.pidof(name) == [inside.pid]
            result = sb.run(f"kill `pidof {name}`")
            assert result.returncode == 0
            assert inside.wait(10) == -signal.SIGTERM
            assert host.poll() is None, "the host's process was killed from inside"
            # ps inside lists the sandbox's processes only.
            assert name not in sb.run("ps -A").stdout
        finally:
            host.kill()
            host.wait()
    finally:
        shutil.rmtree(workdir)


def test_init_is_pid_1_and_reaps_orphans(sb):
    assert sb.run("cat /proc/1/comm").stdout.strip() == "vyr-init"
    # Daemons fork and their parent ends: the orphan goes to init.
    sb.run("sh -c 'sleep 1 & exit 0'")
    orphan = wait_for(lambda: sb.pidof("sleep"), timeout=5)[0]
    assert sb.run(f"ps -o ppid= -p {orphan}").stdout.strip() == "1"
    wait_for(lambda: not sb.pidof("sleep"), timeout=10, message="orphan not reaped")
    assert "Z" not in sb.run("ps -A -o stat=").stdout


def test_segments_tmp_and_etc_are_private_to_each_sandbox(sb):
    with Sandbox() as other:
        key = int(sb.run("ipcmk -M 64 >/dev/null && tail -n 1 /proc/sysvipc/shm").stdout.split()[0])
        assert key in sb.shm_keys()
        assert key not in other.shm_keys()
        assert key not in host_shm_keys()

        sb.set_display(2, "only here")
        assert sb.display(2) == (1, "only here")
        assert other.display_record(2)["present"] is False

        marker = f"vyr-marker-{os.getpid()}"
        sb.run(f"echo x > /tmp/{marker} && echo y > /etc/{marker}")
        assert sb.exists(f"/tmp/{marker}") and sb.exists(f"/etc/{marker}")
        assert not other.exists(f"/tmp/{marker}") and not other.exists(f"/etc/{marker}")
        assert not os.path.exists(f"/tmp/{marker}") and not os.path.exists(f"/etc/{marker}")
        assert not os.path.exists("/vyr")


INNER_ROOT = "/vyr/tmp/private-root"
# Run in a sandbox inside the sandbox: waits for SIGUSR1, then counts what
# it sees of the packages its host added meanwhile, and adds one of its own.
INNER_PACKAGES = r"""trap 'changed=1' USR1
echo started
while [ -z "$changed" ]; do sleep 0.1; done
grep -c '^Package: vyr-added$' /var/lib/dpkg/status
ls /var/lib/dpkg/info | grep -c '^vyr-added'
echo 'Package: vyr-inside' >> /var/lib/dpkg/status
"""


def test_package_database_is_a_copy_taken_at_the_start(sb):
    # The outer sandbox plays the host whose packages change during a run.
    # The sandbox's own /tmp hides a clone kept there, so the script goes in.
    sb.write(INNER_ROOT, (REPO / "tools/sandbox/private-root").read_text(), mode=0o755)
    inner = sb.spawn([INNER_ROOT, "--", "sh", "-c", INNER_PACKAGES])
    wait_for(lambda: inner.stdout == "started\n" or inner.returncode is not None,
             timeout=60, message="the inner sandbox never started")
    assert inner.returncode is None, inner.stderr
    sb.run("printf 'Package: vyr-added\\nStatus: install ok installed\\n\\n'"
           " >> /var/lib/dpkg/status && touch /var/lib/dpkg/info/vyr-added.list")
    assert sb.run(["pkill", "-USR1", "-f", "^sh -c trap 'changed=1'"]).returncode == 0
    inner.wait(30)
    assert inner.stdout.split() == ["started", "0", "0"], "the host's new package showed inside"
    assert inner.returncode == 0, inner.stderr
    status = sb.read("/var/lib/dpkg/status")
    assert "vyr-added" in status and "vyr-inside" not in status


def _has_cap(status_line, cap):
    return bool(int(status_line.split()[1], 16) & (1 << cap))


def test_nothing_inside_may_set_the_clock(sb):
    daemon = sb.spawn("sleep 60")
    sb.run("sh -c 'sleep 60 & exit 0'")
    orphan = wait_for(lambda: [p for p in sb.pidof("sleep") if p != daemon.pid], timeout=5)[0]
    for pid in (1, daemon.pid, orphan, "self"):
        status = sb.run(f"grep -E '^Cap(Bnd|Eff|Prm):' /proc/{pid}/status").stdout.splitlines()
        assert len(status) == 3
        for line in status:
            assert not _has_cap(line, CAP_SYS_TIME), f"pid {pid}: {line}"
    # Checked above that the capability is gone; only then try for real,
    # with the current time, so even a failure here could not move the clock.
    result = sb.run('date -s "@$(date +%s)"')
    assert result.returncode != 0
    assert "not permitted" in result.stderr


def test_syslog_records_ident_pid_level_and_text(sb):
    script = ("import syslog\n"
              "syslog.openlog('vyrtest', syslog.LOG_PID, syslog.LOG_DAEMON)\n"
              "syslog.syslog(syslog.LOG_WARNING, 'first: [x] \"quoted\" caf\\u00e9')\n"
              "syslog.syslog(syslog.LOG_DEBUG, 'second')\n")
    proc = sb.spawn(["/usr/bin/python3", "-c", script])
    assert proc.wait(20) == 0
    first = sb.wait_log("vyrtest", "^first")
    assert first["pid"] == proc.pid
    assert first["level"] == 4
    assert first["facility"] == 3
    assert first["text"] == 'first: [x] "quoted" café'
    assert [r["text"] for r in sb.syslog("vyrtest")] == [first["text"], "second"]
    assert sb.syslog("vyrtest")[1]["level"] == 7
    assert sb.syslog("nobody-logs-this") == []
    with pytest.raises(AssertionError, match="no vyrtest log line"):
        sb.wait_log("vyrtest", "never", timeout=0.5)


def test_stop_leaves_nothing_on_the_host():
    host = namespace_ids(os.getpid())
    had_dev_log = os.path.lexists("/dev/log")
    sb = Sandbox(ports=())
    sb.start()
    ours = sb.namespaces()
    assert len(ours) == 5 and not ours & host
    key = int(sb.run("ipcmk -M 64 >/dev/null && tail -n 1 /proc/sysvipc/shm").stdout.split()[0])
    sb.set_display(0, "left behind?")
    sb.run("sh -c 'sleep 300 & exit 0'")
    daemon = sb.spawn("sleep 300")
    sb.add_link("eth0", "192.0.2.10/24")
    with open("/proc/self/mountinfo") as f:
        mounts = f.read()
    init = sb.init_pid
    sb.stop()
    assert daemon.returncode is not None
    assert not os.path.exists(f"/proc/{init}")
    assert processes_in(ours) == [], "a process of the sandbox survived"
    assert key not in host_shm_keys()
    with open("/proc/self/mountinfo") as f:
        assert f.read().count("vyr-") == mounts.count("vyr-") == 0
    assert os.path.lexists("/dev/log") == had_dev_log
    assert not os.path.exists("/vyr")
