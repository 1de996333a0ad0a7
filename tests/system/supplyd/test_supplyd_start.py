"""supplyd's command line, its foreground mode, a port that cannot be
opened and SIGTERM."""

import re
import signal

import pytest

from supplydkit import (LOG_ERR, LOG_INFO, PORT, SUPPLYD, USAGE, start_daemon, supplies,
                             texts, wait_texts)
from vyrsandbox import wait_equal, wait_for

SHARED_SANDBOX = dict(ports=("ttyS0", PORT))


@pytest.fixture
def clean(shared_sb):
    """The module's one sandbox; every test starts with no supplyd running
    and both supplies on."""
    sb = shared_sb
    supplies(sb, True, True)
    yield sb
    for pid in sb.pidof("supplyd"):
        sb.kill(pid, signal.SIGKILL)
    wait_for(lambda: not sb.pidof("supplyd"), timeout=10)


def open_ports(sb, pid):
    listing = sb.run(["ls", "-l", f"/proc/{pid}/fd"]).stdout
    return re.findall(r"-> (/dev/tty\S*)", listing)


@pytest.mark.parametrize("args, port", [
    (["ttyS1"], "/dev/ttyS1"),
    (["/dev/ttyS0"], "/dev/ttyS0"),
    (["ttyS0", "-d", "ttyS1"], "/dev/ttyS1"),
    (["-d", "ttyS0"], "/dev/ttyS0"),
])
def test_port_argument(clean, args, port):
    pid = start_daemon(clean, *args)
    wait_for(lambda: open_ports(clean, pid), timeout=10)
    assert open_ports(clean, pid) == [port]


@pytest.mark.parametrize("args", [[], ["-v"], ["-d"], ["-d", "-v"]])
def test_no_port_prints_the_usage(clean, args):
    before = len(texts(clean))
    result = clean.run([SUPPLYD, *args])
    assert (result.returncode, result.stdout, result.stderr) == (1, USAGE, "")
    assert len(texts(clean)) == before
    assert clean.pidof("supplyd") == []


def test_port_that_cannot_be_opened(clean):
    before = len(texts(clean))
    result = clean.run([SUPPLYD, "-v", "ttyS9"])
    assert (result.returncode, result.stderr) == (1, "Couldn't open port\n")
    # Syslog records may arrive after the process has ended.
    wait_equal(lambda: [(r["level"], r["text"]) for r in clean.syslog("supplyd")[before:]], [
        (LOG_INFO, "Supplyd started."),
        (LOG_ERR, "Unable to open port ttyS9."),
        (LOG_INFO, "Supplyd stopped."),
    ])


def test_options_are_separate_words(clean):
    # "-dv" is a port name: the daemon forks and finds no /dev/-dv.
    before = len(texts(clean))
    result = clean.run([SUPPLYD, "-dv"])
    assert (result.returncode, result.stdout) == (0, "")
    wait_texts(clean, texts(clean)[:before] + [
        "Supplyd started.", "Entering daemon mode", "Unable to open port -dv.",
        "Supplyd stopped."])


def test_verbose_prints_each_change_and_ends_on_sigterm(clean):
    before = len(texts(clean))
    proc = clean.spawn([SUPPLYD, "-v", PORT])
    wait_for(lambda: proc.stdout == "PSU 1: On\n PSU 2: On\n", timeout=10,
             message=f"stdout {proc.stdout!r}")
    supplies(clean, False, True)
    wait_for(lambda: proc.stdout.endswith("PSU 1: Off\n"), timeout=10,
             message=f"stdout {proc.stdout!r}")
    assert proc.signal(signal.SIGTERM)
    # The one-second sleep is cut short; the daemon ends with status 0.
    assert proc.wait(30) == 0
    assert proc.stdout == "PSU 1: On\n PSU 2: On\nPSU 1: Off\n"
    wait_texts(clean, texts(clean)[:before] + [
        "Supplyd started.", "PSU 1: On, PSU 2: On", "PSU 1: Off",
        "Supplyd received terminate signal.", "Supplyd stopped."])


def test_daemon_ends_on_sigterm_by_name(clean):
    before = len(texts(clean))
    start_daemon(clean)
    wait_for(lambda: "PSU 1: On, PSU 2: On" in texts(clean)[before:], timeout=10)
    assert clean.run("kill `pidof supplyd`").returncode == 0
    wait_for(lambda: not clean.pidof("supplyd"), timeout=30)
    wait_equal(lambda: texts(clean)[-2:], ["Supplyd received terminate signal.", "Supplyd stopped."])
