"""Synchronisation as syncwarden reads it from ntpq's peer list: display
line 3, /tmp/ntpsync, /tmp/ntpsyncsrc, the loss alert and the hardware clock."""

from vyrsandbox import wait_equal, wait_for
from wardenkit import SANDBOX  # noqa: F401 (the sb fixture's options)
from wardenkit import GPS, HWCLOCK_WRITE, NO_PEER, PPS, peers, record_args

LOST_SYNC = (2, "NTP Server", "NTP server has lost synchronisation")
# Output whose first byte is NUL cannot pass grep, so a stand-in awk, earlier
# in the PATH than the real one, prints it for the polls started while it is
# in place.
NUL_FIRST_AWK = ("/usr/local/bin/awk",
                 "#!/bin/sh\n" + record_args("awk") + "cat >/dev/null\nprintf '\\000GPS'\n")
# The program the poll hands to awk.
POLL_AWK_PROGRAM = '{printf "%s-%s", $1, $2}'


def test_source_name_of_each_kind_of_peer(warden):
    warden.wait_first_poll()
    for listing, name in [
        (GPS, "GPS"),
        (peers(("*SHM(2)", ".WWVB.")), "WWVB"),
        (PPS, "PPS"),
        (peers(("*SHM(1)", ".GPS."), ("oPPS(0)", ".PPS.")), "GPS"),
        (peers(("*192.0.2.20", ".GPS.")), "NTP"),
        (peers(("*LOCAL(0)", ".LOCL.")), "NTP"),
        (peers(("*SHM(0)", "127.127.28.0")), "NTP"),
    ]:
        warden.run_pass(listing)
        assert warden.lines()[3] == f"Synchronised ({name})", listing
        assert warden.sb.read("/tmp/ntpsyncsrc") == name + "\n"
        assert warden.sb.exists("/tmp/ntpsync")
    wait_equal(warden.alerts, [])


def test_each_poll_outcome_against_what_line_3_shows(warden):
    sb = warden.sb
    warden.wait_first_poll()

    # No peer on the first pass: shown as lost, without an alert.
    warden.run_pass(NO_PEER)
    assert warden.lines()[3] == "Unsynchronised"
    assert not sb.exists("/tmp/ntpsync") and not sb.exists("/tmp/ntpsyncsrc")

    # Still no peer: nothing is shown or logged again.
    warden.clear_updated()
    logged = len(warden.log())
    warden.run_pass(NO_PEER)
    assert warden.updated()[3] == 0
    assert len(warden.log()) == logged

    warden.run_pass(GPS)
    assert warden.lines()[3] == "Synchronised (GPS)"
    assert sb.read("/tmp/ntpsyncsrc") == "GPS\n"

    # The same source: the files are renewed, the line and the log stay.
    # (The poll held after this pass has started its pipeline with the
    # stand-in awk.)
    touched = sb.stat("/tmp/ntpsync").st_mtime_ns
    source_file = sb.stat("/tmp/ntpsyncsrc").st_ino
    warden.clear_updated()
    logged = len(warden.log())
    sb.write(*NUL_FIRST_AWK, mode=0o755)
    warden.run_pass(GPS)
    sb.remove(NUL_FIRST_AWK[0])
    assert warden.updated()[3] == 0
    assert len(warden.log()) == logged
    assert sb.stat("/tmp/ntpsync").st_mtime_ns > touched
    assert sb.stat("/tmp/ntpsyncsrc").st_ino != source_file

    # Output that begins with NUL: synchronised to an unknown source; the
    # line keeps the source it shows.
    warden.run_pass(GPS)
    assert warden.lines()[3] == "Synchronised (GPS)"
    assert sb.read("/tmp/ntpsyncsrc") == "Unknown\n"

    # GPS again is a change of source, so it is shown again.
    warden.clear_updated()
    warden.run_pass(GPS)
    assert warden.updated()[3] == 1
    wait_equal(lambda: warden.log()[-1:], ["Synchronised (GPS)"])
    wait_equal(warden.alerts, [])

    # The peer is lost: shown, alerted and both files removed.
    sb.write(*NUL_FIRST_AWK, mode=0o755)
    warden.run_pass(NO_PEER)
    sb.remove(NUL_FIRST_AWK[0])
    assert warden.lines()[3] == "Unsynchronised"
    wait_equal(warden.alerts, [LOST_SYNC])
    assert not sb.exists("/tmp/ntpsync") and not sb.exists("/tmp/ntpsyncsrc")

    warden.run_pass(GPS)
    assert warden.lines()[3] == "Synchronised"
    assert sb.read("/tmp/ntpsyncsrc") == "Unknown\n"
    assert sb.exists("/tmp/ntpsync")

    # Every pass writes the hardware clock, synchronised or not, and only
    # writes it: "hwclock -w 1>/dev/null".
    assert warden.calls("hwclock") == warden.calls("ntpq") - 1
    assert warden.args("hwclock") == [HWCLOCK_WRITE] * warden.calls("hwclock")
    assert set(warden.args("ntpq")) == {"-p"}
    assert warden.args("awk") == [POLL_AWK_PROGRAM] * 2


def test_a_poll_that_cannot_be_started_counts_as_lost(warden):
    sb = warden.sb
    warden.wait_first_poll()
    warden.run_pass(GPS)
    assert warden.lines()[3] == "Synchronised (GPS)"

    # Hold the next pass between its clock write and its antenna checks, where
    # it holds no descriptor but its own, and leave it none for a pipe (nor
    # its commands any for a redirection, so only the antenna checks' file
    # removals mark the passes).
    warden.hold("hwclock")
    warden.run_pass(GPS, until="hwclock")
    polls = warden.calls("ntpq")
    warden.limit_descriptors(warden.lowest_free_fd())
    warden.hold("hwclock", False)
    warden.go("hwclock")
    warden.wait_antenna_pass()
    warden.wait_antenna_pass()
    assert warden.calls("ntpq") == polls
    assert warden.lines()[3] == "Unsynchronised"
    wait_equal(warden.alerts, [LOST_SYNC])
    assert not sb.exists("/tmp/ntpsync") and not sb.exists("/tmp/ntpsyncsrc")

    # Failing again changes nothing.
    warden.clear_updated()
    logged = len(warden.log())
    warden.wait_antenna_pass()
    assert warden.updated()[3] == 0
    assert len(warden.log()) == logged
    wait_equal(warden.alerts, [LOST_SYNC])

    # Descriptors back: the poll runs again and finds the peer.
    warden.limit_descriptors(1024)
    wait_for(lambda: warden.calls("ntpq") > polls, timeout=30)
    warden.run_pass(GPS)
    assert warden.lines()[3] == "Synchronised (GPS)"
