"""The two receivers' antennas as syncwarden sees them through the contact
flags their daemons touch: display lines 1 and 2, the flags moved aside,
/tmp/gpsvalid and the disconnection alerts."""

from vyrsandbox import wait_equal
from wardenkit import SANDBOX  # noqa: F401 (the sb fixture's options)
from wardenkit import GPS

GPS_LOST = (2, "NTP Server", "GPS antenna has been disconnected")
RADIO_LOST = (2, "NTP Server", "Radio antenna has been disconnected")


def test_first_pass_shows_what_it_finds(warden):
    sb = warden.sb
    warden.wait_first_poll()
    sb.write("/tmp/gpsvalid", "")
    warden.run_pass(GPS, gps=True, radio=False)
    assert warden.lines()[1:4] == ["GPS Antenna OK", "No Radio Antenna", "Synchronised (GPS)"]
    wait_equal(warden.alerts, [])
    assert sb.exists("/tmp/ntpsync")
    assert sb.read("/tmp/ntpsyncsrc") == "GPS\n"
    assert sb.exists("/tmp/ogpsant") and not sb.exists("/tmp/gpsant")
    assert sb.exists("/tmp/gpsvalid")

    # The same again: nothing is rewritten or logged.
    warden.clear_updated()
    logged = len(warden.log())
    warden.run_pass(GPS, gps=True, radio=False)
    assert warden.updated()[1:4] == [0, 0, 0]
    assert len(warden.log()) == logged
    wait_equal(warden.alerts, [])


def test_a_silent_receiver_is_reported_once(warden):
    sb = warden.sb
    warden.wait_first_poll()
    warden.run_pass(GPS, gps=True, radio=True)
    assert warden.lines()[1:3] == ["GPS Antenna OK", "Radio Antenna OK"]
    assert sb.exists("/tmp/oradant") and not sb.exists("/tmp/radant")

    # Two silent passes: one line change and one alert, and the fix flag
    # removed on both.
    for _ in range(2):
        sb.write("/tmp/gpsvalid", "")
        warden.clear_updated()
        warden.run_pass(GPS, gps=False, radio=True)
        assert warden.lines()[1] == "No GPS Antenna"
        assert not sb.exists("/tmp/gpsvalid")
        wait_equal(warden.alerts, [GPS_LOST])
    assert warden.updated()[1] == 0

    warden.run_pass(GPS, gps=True, radio=False)
    assert warden.lines()[1:3] == ["GPS Antenna OK", "No Radio Antenna"]
    wait_equal(warden.alerts, [GPS_LOST, RADIO_LOST])
    wait_equal(lambda: warden.log()[-2:], ["GPS Antenna OK", "No Radio Antenna"])
