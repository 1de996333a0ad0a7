"""The two receivers' antennas as syncwarden sees them through the contact
flags their daemons touch: display lines 1 and 2, the flags moved aside,
/tmp/gpsvalid and the disconnection alerts."""

import os

from vyrsandbox import wait_equal
from wardenkit import SANDBOX  # noqa: F401 (the sb fixture's options)
from wardenkit import GPS, STATE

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


def test_what_is_planted_at_the_flags_is_no_contact_and_is_never_followed(warden):
    sb = warden.sb
    precious = "/vyr/tmp/precious"
    sb.write(precious, "keep\n")
    kept = sb.stat(precious)
    warden.wait_first_poll()
    warden.run_pass(GPS, gps=True, radio=True)
    assert warden.lines()[1:3] == ["GPS Antenna OK", "Radio Antenna OK"]

    # A link and a FIFO in place of the flags: removed, never moved, and no contact.
    sb.run(f"ln -s {precious} /tmp/gpsant && mkfifo /tmp/radant")
    sb.write(f"{STATE}/peers", GPS)
    warden.release("ntpq")
    assert warden.lines()[1:3] == ["No GPS Antenna", "No Radio Antenna"]
    wait_equal(warden.alerts, [GPS_LOST, RADIO_LOST])
    for flag in ("/tmp/gpsant", "/tmp/radant"):
        assert not os.path.lexists(sb.path(flag, follow=False)), flag

    # A link in place of a last-contact file is replaced by the flag; a
    # directory takes nothing in, and the flag is consumed all the same.
    sb.remove("/tmp/ogpsant")
    sb.run(f"ln -s {precious} /tmp/ogpsant && rm -f /tmp/oradant && mkdir /tmp/oradant")
    warden.run_pass(GPS, gps=True, radio=True)
    assert warden.lines()[1:3] == ["GPS Antenna OK", "Radio Antenna OK"]
    assert os.path.isfile(sb.path("/tmp/ogpsant", follow=False))
    assert not os.path.islink(sb.path("/tmp/ogpsant", follow=False))
    assert os.listdir(sb.path("/tmp/oradant")) == []
    assert not sb.exists("/tmp/gpsant") and not sb.exists("/tmp/radant")
    assert sb.read(precious) == "keep\n"
    assert sb.stat(precious).st_mtime_ns == kept.st_mtime_ns
