"""The serial hardware as the daemons meet it inside a sandbox: every process
sees the modem lines and has its console tones recorded through the preloaded
emulation, and the receiver simulator is driven through the harness."""

import signal
from pathlib import Path

from vyrsandbox import wait_for

CAPTURES = Path(__file__).resolve().parents[2] / "captures"
SANDBOX = dict(ports=("ttyS0", "ttyS1"))

# Modem-status bits and the tone request, read by a process inside with the
# C library's ioctl, as the daemons do.
PROBE = r"""
import fcntl, struct, sys, termios
request, path = sys.argv[1], sys.argv[2]
with open(path, "wb" if request == "tone" else "rb", buffering=0) as port:
    if request == "tone":
        fcntl.ioctl(port, 0x4B30, int(sys.argv[3], 0))
    else:
        print(struct.unpack("i", fcntl.ioctl(port, termios.TIOCMGET, b"\0" * 4))[0])
"""
TIOCM_CAR, TIOCM_DSR, TIOCM_CTS, TIOCM_RI = 0x040, 0x100, 0x020, 0x080


def assert_one_edge_a_second(edges):
    """Each edge is read on or after the whole second it begins (a busy
    machine only delays it), one in each second: their seconds follow on."""
    seconds = [int(e) for e in edges]
    assert seconds == list(range(seconds[0], seconds[0] + len(edges))), edges


def probe(sb, *args):
    result = sb.run(["/usr/bin/python3", "-c", PROBE, *map(str, args)])
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_every_process_inside_sees_the_lines_and_records_tones(sb):
    steps = [
        (dict(dsr=1, dcd=1), TIOCM_DSR | TIOCM_CAR),
        (dict(dsr=0), TIOCM_CAR),
        (dict(cts=1, ri=1, dcd=0), TIOCM_CTS | TIOCM_RI),
        (dict(), TIOCM_CTS | TIOCM_RI),
    ]
    for change, bits in steps:
        sb.modem("ttyS1", **change)
        assert int(probe(sb, "bits", "/dev/ttyS1")) == bits, change
    assert sb.serial.lines("ttyS1") == {"dsr": 0, "dcd": 0, "cts": 1, "ri": 1}

    assert sb.tones() == []
    probe(sb, "tone", "/dev/tty0", 0x00640F89)
    probe(sb, "tone", "/dev/tty0", 0x00640254)
    assert sb.tones() == [0x00640F89, 0x00640254]


def test_scenario_steps_run_in_the_background(sb):
    proc = sb.serial.modem_script("ttyS1", [(0, {"dsr": 1, "dcd": 1}), (0.5, {"dsr": 0}),
                                            (1.0, {"dcd": 0, "ri": 1})])
    assert proc.wait(10) == 0, proc.stderr
    assert sb.serial.lines("ttyS1") == {"dsr": 0, "dcd": 0, "cts": 0, "ri": 1}


def test_receiver_options_reach_the_line_and_change_while_it_runs(sb):
    reader = sb.spawn("cat /dev/ttyS0 > /tmp/line")
    rx = sb.receiver("ttyS0", talker="GN", mode_indicator=False, date="010122",
                     extra=["GGA"])
    # No mode indicator, the fixed date.
    wait_for(lambda: "$GNGGA" in sb.read("/tmp/line"), timeout=10)
    assert ",010122,,*" in sb.read("/tmp/line")
    rx.set(talker="GP", status="V")
    wait_for(lambda: "$GPRMC" in sb.read("/tmp/line"), timeout=10)
    wait_for(lambda: ",V,,,,,,,010122,,*" in sb.read("/tmp/line"), timeout=5)
    edges = wait_for(lambda: len(rx.edges()) >= 3 and rx.edges(), timeout=10)
    rx.stop()
    assert sb.serial.receiver("ttyS0")  # the port is free for another one
    reader.signal(signal.SIGTERM)
    assert_one_edge_a_second(edges)


def test_capture_plays_as_recorded(sb):
    capture = CAPTURES / "gn-faults.cap"
    body = capture.read_text().split("\n---\n", 1)[1]
    expected = b""
    for line in body.splitlines():
        if not line or line.startswith("#"):
            continue
        _, event = line.split(" ", 1)
        if event.startswith("$"):
            expected += event.encode() + b"\r\n"
        elif event.startswith("raw "):
            expected += event[4:].encode().decode("unicode_escape").encode("latin-1")
    pulses = body.count(" pulse")

    # Nothing but the capture: no sentences, no pulse of the receiver's own.
    rx = sb.receiver("ttyS0", fault="silent", pulse=False)
    reader = sb.spawn("cat /dev/ttyS0 > /tmp/line")
    wait_for(lambda: sb.exists("/tmp/line"))
    rx.replay("tests/captures/gn-faults.cap")  # from the repository root
    assert not rx.status()["replaying"]
    wait_for(lambda: sb.read_bytes("/tmp/line") == expected, timeout=5,
             message=f"received {sb.read_bytes('/tmp/line')!r}")
    edges = rx.edges()
    reader.signal(signal.SIGTERM)
    assert len(edges) == pulses
    assert_one_edge_a_second(edges)
