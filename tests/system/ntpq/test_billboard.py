"""The firmware's ntpq against the distribution's, both asking the real ntpd
in the sandbox (which cannot set the clock): the peers billboard line by
line, the version, the firmware's pipelines over both outputs, and a silent
or absent ntpd; and both asking a scripted server for the values and
intervals that the real one does not give in a test's time."""

import json
import re
import time

import pytest
from satrefdkit import start_daemon, wait_sample
from vyrsandbox import REPO, wait_for

SANDBOX = dict(ports=("ttyS0",))

FIRMWARE = "/vyr/bin/ntpq"
DISTRIBUTION = "/usr/bin/ntpq"
# As syncwarden starts it.
NTPD = "/usr/sbin/ntpd -x -D 9 -c /etc/ntp.conf"
# Servers that never answer: nothing in the sandbox's network has these addresses.
UNREACHABLE = ("192.0.2.77", "198.51.100.9")
# A second shared-memory clock with the refid of a pulse-per-second source,
# fed every second; the sandbox has no PPS device for ntpd's own PPS driver.
PPS_UNIT = 2
PPS_FEED = ("while :; do now=$(date +%s); /vyr/sim/vyrshm time-set 2 mode=0 "
            "clockTimeStampSec=$now receiveTimeStampSec=$now valid=1 >/dev/null; sleep 1; done")
SYNC_TIMEOUT = 240

# Columns of a billboard line: the text up to "when", "when", the text from
# poll to reach, and the three values in milliseconds.
LEADING = slice(0, 37)
WHEN = slice(37, 42)
MIDDLE = slice(42, 52)
VALUES = (slice(52, 61), slice(61, 70), slice(70, 79))


def pipelines():
    """The firmware's commands against ntpq, from the library's header."""
    header = (REPO / "lib/include/vyrbase.h").read_text()
    commands = re.findall(r'#define (VYR_NTPQ_\w+_CMD) "((?:[^"\\]|\\.)*)"', header)
    assert len(commands) == 5, commands
    return {name: text.replace('\\"', '"') for name, text in commands}


def configure(sb, extra=""):
    assert sb.run("/vyr/sbin/cfgforge").returncode == 0
    sb.write("/etc/ntp.conf", sb.read("/etc/ntp.conf") + extra)


def start_ntpd(sb):
    assert sb.run(NTPD).returncode == 0
    wait_for(lambda: sb.run([DISTRIBUTION, "-pn"]).stdout, timeout=30,
             message="ntpd does not answer")


def outputs(sb):
    """The firmware's `ntpq -p` and the distribution's `ntpq -pn`, run together."""
    both = sb.run(f"{FIRMWARE} -p > /tmp/firmware; {DISTRIBUTION} -pn > /tmp/distribution")
    assert both.returncode == 0, both.stderr
    return sb.read("/tmp/firmware"), sb.read("/tmp/distribution")


def close(ours, theirs):
    """Two printed values equal within one unit of their last digit."""
    ours, theirs = ours.strip(), theirs.strip()
    if ours == theirs:
        return True
    decimals = len(ours.partition(".")[2])
    return abs(float(ours) - float(theirs)) <= 10 ** -decimals * 1.01


def when_close(ours, theirs):
    ours, theirs = ours.strip(), theirs.strip()
    if "-" in (ours, theirs) or not (ours.isdigit() and theirs.isdigit()):
        return ours == theirs
    return abs(int(ours) - int(theirs)) <= 2


def differences(ours, theirs):
    """What keeps the two billboards apart; empty when they agree."""
    ours_lines, their_lines = ours.splitlines(), theirs.splitlines()
    if len(ours_lines) != len(their_lines) or ours_lines[:2] != their_lines[:2]:
        return [f"heading or line count:\n{ours}\n{theirs}"]
    faults = []
    for mine, other in zip(ours_lines[2:], their_lines[2:]):
        if (len(mine) != len(other) or mine[LEADING] != other[LEADING]
                or mine[MIDDLE] != other[MIDDLE] or not when_close(mine[WHEN], other[WHEN])
                or not all(close(mine[v], other[v]) for v in VALUES)):
            faults.append(f"{mine!r} != {other!r}")
    return faults


def assert_agree(sb):
    """The two billboards agree once the values stand still between two runs;
    returns the distribution's."""
    last = []

    def agreed():
        ours, theirs = outputs(sb)
        last[:] = differences(ours, theirs)
        return theirs if not last else None

    try:
        return wait_for(agreed, timeout=60, interval=0.5)
    except AssertionError:
        pytest.fail("the billboards differ:\n" + "\n".join(last))


def assert_pipelines_agree(sb):
    """Each firmware pipeline gives the same over both tools' output."""
    for name, command in pipelines().items():
        last = []

        def agreed(command=command):
            last[:] = [sb.run(command.replace("ntpq", tool, 1)).stdout
                       for tool in (FIRMWARE, DISTRIBUTION)]
            return last[0] == last[1]
        # Outputs may change between the two runs; they agree once settled.
        try:
            wait_for(agreed, timeout=60, interval=0.5)
        except AssertionError:
            pytest.fail(f"{name} differs: {last}")


def rows(billboard):
    return [line.split() for line in billboard.splitlines()[2:]]


def test_no_association_at_all(sb):
    sb.write("/etc/ntp.conf", "restrict 127.0.0.1\nrestrict ::1\n")
    start_ntpd(sb)
    theirs = assert_agree(sb)
    assert theirs == "server=localhost No association IDs returned\n"
    assert_pipelines_agree(sb)


def test_clock_reaching_selected_and_lost_beside_pps_and_unreachable_servers(sb):
    configure(sb, f"refclock shm unit {PPS_UNIT} refid PPS minpoll 0 maxpoll 0\n"
                  + "".join(f"server {address} iburst\n" for address in UNREACHABLE))
    receiver = sb.receiver("ttyS0")
    start_daemon(sb)
    wait_sample(sb)
    sb.spawn(["/bin/sh", "-c", PPS_FEED])
    start_ntpd(sb)

    # Reaching: every association listed, none selected yet.
    theirs = assert_agree(sb)
    remotes = {row[0].lstrip("*+-#xo. ") for row in rows(theirs)}
    assert remotes >= {"SHM(1)", f"SHM({PPS_UNIT})", *UNREACHABLE}

    def selected():
        return any(line.startswith("*SHM(1)") for line in sb.run([DISTRIBUTION, "-pn"]).stdout
                   .splitlines())

    wait_for(selected, timeout=SYNC_TIMEOUT, interval=1, message="ntpd never selected the receiver")
    theirs = assert_agree(sb)
    for address in UNREACHABLE:
        row = next(row for row in rows(theirs) if row[0].lstrip(" ") == address)
        assert row[1:3] == [".INIT.", "16"] and row[6] == "0"
    # (ntpd may move its choice between the two clocks meanwhile.)
    assert_pipelines_agree(sb)

    # Lost: the receiver goes silent, and its clock's reach runs out.
    receiver.stop()

    def lost():
        for row in rows(sb.run([DISTRIBUTION, "-pn"]).stdout):
            if row[0].endswith("SHM(1)"):
                return not row[0].startswith("*") and row[6] != "377"
        return False

    wait_for(lost, timeout=SYNC_TIMEOUT, interval=1, message="the lost clock stayed selected")
    assert_agree(sb)
    assert_pipelines_agree(sb)


@pytest.mark.parametrize("ntpd", ["running", "absent"])
def test_version_line(sb, ntpd):
    theirs = sb.run([DISTRIBUTION, "--version"])
    if ntpd == "running":
        configure(sb)
        start_ntpd(sb)
        # Answered by ntpd itself: neither the distribution's tool nor a
        # second ntpd process ("ntpd --version") is at hand.
        assert sb.run("mv /usr/bin/ntpq /usr/bin/ntpq.away; chmod 0 /usr/sbin/ntpd").returncode == 0
    ours = sb.run([FIRMWARE, "--version"])
    assert ours.returncode == theirs.returncode == 0, ours.stderr
    assert ours.stdout.split()[1] == theirs.stdout.split()[1]
    assert ours.stdout.splitlines() == [ours.stdout.rstrip("\n")]
    assert ours.stdout.split()[0] == "ntpq"


@pytest.mark.parametrize("ntpd", ["absent", "silent"])
def test_without_an_answering_ntpd_only_standard_error_speaks(sb, ntpd):
    if ntpd == "silent":
        # Takes the port and never answers.
        sb.spawn(["/usr/bin/python3", "-c", "import socket, time\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.bind(('127.0.0.1', 123))\ntime.sleep(3600)"])
        wait_for(lambda: ":007B " in sb.read_inside("/proc/net/udp"), timeout=20)
    started = time.monotonic()
    ours = sb.run([FIRMWARE, "-p"])
    elapsed = time.monotonic() - started
    theirs = sb.run([DISTRIBUTION, "-p"])
    assert (ours.stdout, ours.stderr, ours.returncode) == ("", theirs.stderr, theirs.returncode)
    assert ours.stderr.startswith("***")
    # A second in all; the distribution's waits ten. Generous for a busy machine.
    assert elapsed < 5, elapsed


# A control-message server with fixed answers: the association list, and
# each association's variables (REFTIME: that many seconds ago), sent in
# fragments of 100 octets.
SCRIPTED_SERVER = r"""
import json, socket, struct, sys, time
peers = json.load(open(sys.argv[1]))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 123))
while True:
    data, peer = s.recvfrom(2048)
    if len(data) < 12:
        continue
    _, flags, sequence, _, association, _, _ = struct.unpack(">BBHHHHH", data[:12])
    op = flags & 0x1f
    if op == 1:
        status = 0x0615
        payload = b"".join(struct.pack(">HH", p["id"], p["status"]) for p in peers)
    elif op == 2 and any(p["id"] == association for p in peers):
        p = next(p for p in peers if p["id"] == association)
        status = p["status"]
        now = int(time.time()) + 2208988800
        payload = p["text"].replace("REFTIME", "0x%08x.00000000" % (now - p.get("ago", now))).encode()
    else:
        continue
    chunks = [payload[i:i + 100] for i in range(0, len(payload), 100)] or [b""]
    for i, chunk in enumerate(chunks):
        more = 0x20 if i < len(chunks) - 1 else 0
        header = struct.pack(">BBHHHHH", (2 << 3) | 6, 0x80 | more | op, sequence, status,
                             association, i * 100, len(chunk))
        s.sendto(header + chunk + b"\0" * (-len(chunk) % 4), peer)
"""


def scripted(id_, select, text, ago=None):
    peer = {"id": id_, "status": 0x9014 | select << 8, "text": "reftime=REFTIME, " + text}
    if ago is not None:
        peer["ago"] = ago
    return peer


# Every tally code, stratum and type; values at the edges of each width, with
# ntpd's six decimals and with fewer; "when" in seconds, minutes, hours, days.
SCRIPTED_PEERS = [
    scripted(3, 0, 'srcadr=127.127.28.1, srchost="SHM(1)", refid=GPS, stratum=0, hmode=3, '
                   "reach=0x3f, hpoll=4, ppoll=4, delay=0.0, offset=999.99994, jitter=12345.678",
             ago=20000),
    scripted(5, 6, "srcadr=192.0.2.1, refid=203.0.113.5, stratum=2, hmode=3, reach=0xff, "
                   "hpoll=10, ppoll=10, delay=0.412, offset=-12.3456, jitter=1234.5678", ago=3100),
    scripted(9, 1, "srcadr=198.51.100.7, refid=GPS, stratum=1, hmode=1, reach=0x1, hpoll=12, "
                   "ppoll=14, delay=123456.7, offset=-1234.5, jitter=1234567.8"),
    scripted(10, 0, "srcadr=198.51.100.8, refid=INIT, stratum=16, hmode=5, reach=0x0, hpoll=17, "
                    "ppoll=17, delay=-99999.94, offset=-123456.7, jitter=-100.5"),
    scripted(11, 4, "srcadr=198.51.100.9, refid=198.51.100.1, stratum=3, hmode=6, reach=0x7, "
                    "hpoll=6, ppoll=6, delay=10000.0, offset=-99.99994, jitter=0.00005", ago=100),
    scripted(12, 2, "srcadr=198.51.100.10, refid=POOL, stratum=16, hmode=3, reach=0x0, hpoll=6, "
                    "ppoll=6, delay=0, offset=0, jitter=0", ago=2049),
    scripted(13, 3, "srcadr=2001:db8::1234:5678:9abc:def0, refid=STEP, stratum=16, hmode=3, "
                    "reach=0x80, hpoll=6, ppoll=6, delay=1, offset=-1000.0, jitter=100000.0, "
                    "ntscookies=4", ago=18060),
    scripted(14, 7, 'srcadr=127.127.22.0, srchost="PPS(0)", refid=PPS, stratum=0, hmode=3, '
                    "reach=0xff, hpoll=4, ppoll=4, delay=0.000000, offset=-0.000421, "
                    "jitter=0.000119", ago=9),
    scripted(15, 5, "srcadr=192.0.2.15, refid=GPS, stratum=1, hmode=3, reach=0xfe, hpoll=6, "
                    "ppoll=6, delay=1234.567891, offset=-123.456789, jitter=0.000001", ago=400000),
    scripted(16, 6, "srcadr=192.0.2.16, refid=GPS, stratum=1, hmode=3, reach=0xff, hpoll=6, "
                    "ppoll=6, delay=0.12345, offset=0.123456, jitter=2", ago=50),
]


def test_values_and_intervals_at_every_width_as_from_a_scripted_server(sb):
    sb.write("/vyr/tmp/server.py", SCRIPTED_SERVER)
    sb.write("/vyr/tmp/peers.json", json.dumps(SCRIPTED_PEERS))
    sb.spawn(["/usr/bin/python3", "/vyr/tmp/server.py", "/vyr/tmp/peers.json"])
    wait_for(lambda: sb.run([DISTRIBUTION, "-pn"]).stdout, timeout=30,
             message="the scripted server does not answer")
    theirs = assert_agree(sb)
    assert len(rows(theirs)) == len(SCRIPTED_PEERS)
    assert [line[0] for line in theirs.splitlines()[2:]] == list(" *x +.-o#*")
    assert_pipelines_agree(sb)
