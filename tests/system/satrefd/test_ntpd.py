"""End to end: the real ntpd, configured by the cfgforge stand-in and fed
only by satrefd from the simulated receiver, selects the shared-memory
clock as its system peer. The sandbox cannot set the clock."""

from vyrsandbox import wait_for

from satrefdkit import SANDBOX  # noqa: F401 (the sb fixture's options)
from satrefdkit import start_daemon, wait_sample

# As syncwarden starts it.
NTPD = "/usr/sbin/ntpd -x -D 9 -c /etc/ntp.conf"


def test_ntpd_selects_the_receiver_as_system_peer(sb):
    assert sb.run("/vyr/sbin/cfgforge").returncode == 0
    sb.receiver("ttyS0")
    start_daemon(sb)
    wait_sample(sb)
    assert sb.run(NTPD).returncode == 0

    def system_peer():
        rows = sb.run(["ntpq", "-p"]).stdout.splitlines()
        return [row.split() for row in rows if row.startswith("*")]

    peers = wait_for(system_peer, timeout=180, interval=2, message="ntpd selected no system peer")
    assert peers[0][:2] == ["*SHM(1)", ".GPS."]
