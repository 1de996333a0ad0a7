"""The road of one time sample, all real: the simulated receiver, satrefd,
NTP shared-memory unit 1, ntpd, ntpq -p and syncwarden's panel and files.
Only the hardware clock is a stand-in; nothing inside can set the clock."""

from vyrsandbox import wait_for
from wardenkit import END_TO_END_SANDBOX, HWCLOCK_ARGS, HWCLOCK_WRITE, PROGRAM, start_satrefd

SANDBOX = END_TO_END_SANDBOX

# From syncwarden's start: 2 s, clockset, 5 s, ntpd selecting the clock and
# the next 5-s poll; generous, as the machine is shared.
SYNC_TIMEOUT = 180
GPS_LOST = (2, "GPS antenna has been disconnected")


def warden_alerts(sb):
    return [(a["level"], a["message"]) for a in sb.alerts() if a["source"] == "NTP Server"]


def test_time_sample_from_receiver_to_panel(sb):
    sb.start_alert_reader()
    receiver = sb.receiver("ttyS0")
    start_satrefd(sb)
    warden = sb.spawn([PROGRAM])

    wait_for(lambda: sb.display_lines()[3] == "Synchronised (GPS)", timeout=SYNC_TIMEOUT,
             interval=0.5, message="syncwarden never showed Synchronised (GPS)")
    assert sb.read("/tmp/ntpsyncsrc") == "GPS\n"
    assert sb.exists("/tmp/ntpsync")
    # The pass checks the antennas after synchronisation.
    wait_for(lambda: sb.display_lines()[2] == "No Radio Antenna", timeout=30,
             message="the missing radio antenna was not shown")
    # satrefd shows every fix on line 1 too, so the antenna's state is
    # what syncwarden logged when it wrote the line.
    sb.wait_log("syncwarden", r"^GPS Antenna OK$", timeout=30)
    line1 = sb.display_lines()[1]
    assert line1 == "GPS Antenna OK" or line1.startswith("GPS 20"), line1
    assert warden_alerts(sb) == []
    # The synchronised pass goes on to write the hardware clock, and only that.
    wait_for(lambda: sb.exists(HWCLOCK_ARGS), timeout=30, message="hwclock never ran")
    assert set(sb.read(HWCLOCK_ARGS).splitlines()) == {HWCLOCK_WRITE}

    receiver.set(fault="silent")
    wait_for(lambda: sb.display_lines()[1] == "No GPS Antenna", timeout=30,
             message="the silent receiver was not noticed")
    wait_for(lambda: warden_alerts(sb) == [GPS_LOST], timeout=10,
             message="no antenna alert")
    assert warden.returncode is None
