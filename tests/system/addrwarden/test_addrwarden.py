"""addrwarden in the sandbox's own network namespace: display line 0 shows
the first address that ifconfig lists (but none in 127.0.0.0/8), or
"No Network"."""

import subprocess

import pytest

from vyrsandbox import asleep, wait_for

ADDRWARDEN = "/vyr/bin/addrwarden"
NO_NETWORK = "No Network"
# One poll every 10 seconds, plus the pipeline on a busy machine.
POLL = 25


def shown(address):
    return address.ljust(20)


def line0(sb):
    return sb.display(0)[1]


def wait_line0(sb, text, timeout=POLL):
    return wait_for(lambda: line0(sb) == text, timeout=timeout,
                    message=f"line 0 {line0(sb)!r}, expected {text!r}")


def test_no_address_shows_no_network(sb):
    sb.set_display(0, "Sync Warden started.")
    proc = sb.spawn([ADDRWARDEN])
    wait_line0(sb, NO_NETWORK, timeout=10)
    with pytest.raises(subprocess.TimeoutExpired):
        proc.wait(3)
    assert line0(sb) == NO_NETWORK


def test_address_is_shown_padded_and_rewritten_every_poll(sb):
    sb.add_link("eth0", "192.0.2.10/24")
    sb.spawn([ADDRWARDEN])
    wait_line0(sb, shown("192.0.2.10"))
    sb.clear_display(0)
    wait_for(lambda: sb.display(0) == (1, shown("192.0.2.10")), timeout=POLL,
             message="address not rewritten by the next poll")


def test_only_the_first_address_is_shown(sb):
    sb.add_link("eth0", "192.0.2.10/24")
    sb.add_link("eth1", "198.51.100.7/24")
    sb.spawn([ADDRWARDEN])
    wait_line0(sb, shown("192.0.2.10"))


def test_127_outside_the_loopback_range_is_shown(sb):
    sb.add_link("eth0", "198.51.100.127/24")
    sb.spawn([ADDRWARDEN])
    wait_line0(sb, shown("198.51.100.127"))
    sb.set_address("eth0", "192.0.2.100/25", broadcast="+")
    assert "broadcast 192.0.2.127" in sb.run("ifconfig eth0").stdout
    wait_line0(sb, shown("192.0.2.100"))


def test_address_going_and_coming_back(sb):
    sb.add_link("eth0", "192.0.2.10/24")
    sb.spawn([ADDRWARDEN])
    wait_line0(sb, shown("192.0.2.10"))

    sb.set_address("eth0", None)
    wait_line0(sb, NO_NETWORK)
    # Further polls without an address leave the line alone.
    sb.clear_display(0)
    with pytest.raises(AssertionError):
        wait_for(lambda: sb.display(0)[0] == 1, timeout=POLL)
    assert line0(sb) == NO_NETWORK

    sb.set_address("eth0", "192.0.2.20/24")
    wait_line0(sb, shown("192.0.2.20"))


def test_sigterm_during_the_sleep_ends_it_at_once(sb):
    sb.add_link("eth0", "192.0.2.10/24")
    proc = sb.spawn([ADDRWARDEN])
    wait_line0(sb, shown("192.0.2.10"))
    wait_for(lambda: asleep(sb, proc.pid), timeout=POLL, interval=0.02,
             message="addrwarden never paused after its poll")
    assert sb.run("kill `pidof addrwarden`").returncode == 0

    # The signal wakes it, and it ends without going back to sleep: a sleep
    # resumed for the rest of the pause, or a signal held off until the
    # pause is over, would be seen here before the end.
    def ended_without_sleeping_again():
        assert not asleep(sb, proc.pid), "addrwarden sleeps on after SIGTERM"
        return proc.returncode is not None
    wait_for(ended_without_sleeping_again, timeout=60, interval=0.02,
             message="addrwarden did not end")
    assert proc.wait() == 0
    assert line0(sb) == NO_NETWORK
    assert sb.pidof("addrwarden") == []
