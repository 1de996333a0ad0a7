"""The plug-in's live values in the real agent: the NTP state from a stand-in
ntpq, the receivers' flag files, the daemons by process name, the supply
record, and the texts padded to 64 octets. A run of ntpq or ps serves the
requests of the next second too, so a test that changes what they see asks
once the runs from before the change have aged out."""

import os
import time

import pytest
from snmpkit import TEXT_OCTETS, Agent, padded, past_shared_runs
from vyrsandbox import ntpq_listing, wait_equal, wait_for

PEERS = "/vyr/tmp/ntpq-peers"
NTPQ_VERSION_LINE = "ntpq ntpsec-1.2.2 2023-05-22T14:01:11Z"
# Prints the peer list a test left in PEERS; without one it fails as ntpq
# does when no ntpd answers.
NTPQ = f"""#!/bin/sh
case "$1" in
--version) echo "{NTPQ_VERSION_LINE}" ;;
-p) cat {PEERS} 2>/dev/null || {{ echo "***Socket error; probably ntpd is not running" >&2; exit 1; }} ;;
esac
"""
# The longest identifier that the state probe's 16-octet buffer does not
# hold whole together with its line feed.
LONG_REFID = "203.000.113.254"


# Most tests ask one agent, each putting back what it changes.
SHARED_SANDBOX = dict(overrides={"/vyr/bin/ntpq": NTPQ})


@pytest.fixture(scope="module")
def agent(shared_sb):
    return Agent(shared_sb)


SYNC_CASES = {
    "satellite": (ntpq_listing(" SHM(0)          .DCF.            0 l    -   16    0   0.0000   0.0000   0.0000",
                            "*SHM(1)          .GPS.            0 l    3   16  377   0.0000   0.0012   0.0021"),
                  1, "Synchronised (GPS)", ".GPS."),
    "dcf": (ntpq_listing("*SHM(2)          .DCF.            0 l    9   64  377   0.0000   0.3000   0.1000"),
            2, "Synchronised (Radio)", ".DCF."),
    "msf": (ntpq_listing("*SHM(2)          .MSF.            0 l    9   64  377   0.0000   0.3000   0.1000"),
            2, "Synchronised (Radio)", ".MSF."),
    "wwvb": (ntpq_listing("*SHM(2)          .WWVB.           0 l    9   64  377   0.0000   0.3000   0.1000"),
             2, "Synchronised (Radio)", ".WWVB."),
    "upstream server": (ntpq_listing("*192.0.2.1       198.51.100.7     2 u   33   64  377   0.4120   0.1010   0.0500"),
                        3, "Synchronised (NTP)", "198.51.100.7"),
    "identifier of 15 characters": (
        ntpq_listing(f"*192.0.2.1       {LONG_REFID}  2 u   33   64  377   0.4120   0.1010   0.0500"),
        3, "Synchronised (NTP)", LONG_REFID),
    "no system peer": (ntpq_listing("+192.0.2.1       198.51.100.7     2 u   33   64  377   0.4120   0.1010   0.0500",
                                 " SHM(1)          .GPS.            0 l    3   16    0   0.0000   0.0000   0.0000"),
                       0, "Unsynchronised", ""),
    "ntpd not answering": (None, 0, "Unsynchronised", ""),
}


@pytest.mark.parametrize("case", SYNC_CASES, ids=list(SYNC_CASES))
def test_sync_state_follows_the_system_peer(agent, case):
    peers, state, text, refid = SYNC_CASES[case]
    if peers is None:
        agent.sb.remove(PEERS)
    else:
        agent.sb.write(PEERS, peers)
    past_shared_runs(time.monotonic())
    assert agent.value("morvaneVYRNTPCurrentState") == state
    assert agent.value("morvaneVYRNTPCurrentStateString") == text.encode()
    assert agent.value("morvaneVYRNTPRefclockName") == padded(refid)


def test_texts_are_64_octets_and_the_version_ends_its_line(agent):
    version = agent.value("morvaneVYRNTPVersion")
    assert version == padded(NTPQ_VERSION_LINE.split()[1] + "\n")
    model = agent.value("morvaneVYRModelName")
    assert model == padded(agent.sb.run(["uname", "-v"]).stdout.rstrip("\n")[:TEXT_OCTETS - 1])


def test_the_version_comes_from_the_plug_ins_own_command(agent):
    # libvyrbase has a getNTPVersion too, whose pipeline has no head: a call
    # of head proves that the handler reached the plug-in's own.
    calls = "/vyr/tmp/head.calls"
    assert agent.sb.run(["cp", "/usr/bin/head", "/vyr/tmp/head.real"]).returncode == 0
    agent.sb.write("/usr/bin/head",
                   f'#!/bin/sh\necho "$*" >> {calls}\nexec /vyr/tmp/head.real "$@"\n', 0o755)
    try:
        past_shared_runs(time.monotonic())
        assert agent.value("morvaneVYRNTPVersion").startswith(b"ntpsec-1.2.2\n")
        assert agent.sb.read(calls) == "-n 1\n"
    finally:
        agent.sb.run(["cp", "/vyr/tmp/head.real", "/usr/bin/head"])


def test_without_ntpq_the_texts_are_all_nul_and_the_state_unsynchronised(sb):
    bare = Agent(sb)
    # Neither the firmware's ntpq nor the distribution's.
    sb.remove("/vyr/bin/ntpq")
    sb.remove("/usr/bin/ntpq")
    assert sb.run("PATH=/vyr/bin:$PATH command -v ntpq").returncode != 0
    assert bare.value("morvaneVYRNTPVersion") == bytes(TEXT_OCTETS)
    assert bare.value("morvaneVYRNTPRefclockName") == bytes(TEXT_OCTETS)
    assert bare.value("morvaneVYRNTPCurrentState") == 0
    assert bare.value("morvaneVYRNTPCurrentStateString") == b"Unsynchronised"


ANTENNAS = {"GPS": ("morvaneVYRGpsAntennaState", "/tmp/gpsant"),
            "radio": ("morvaneVYRRadioAntennaState", "/tmp/radant")}


@pytest.mark.parametrize("receiver", ANTENNAS)
def test_antenna_present_answers_at_once(agent, receiver):
    obj, flag = ANTENNAS[receiver]
    agent.sb.write(flag, "")
    assert agent.value(obj) == 1


@pytest.mark.parametrize("receiver", ANTENNAS)
def test_antenna_reads_0_once_its_window_has_passed_and_1_when_its_flag_is_back(agent, receiver):
    # A flag counts for 3 s after the agent last saw it (its sampler looks
    # every second): the receivers touch their flags about once a second and
    # the supervisor moves them away at its polls.
    obj, flag = ANTENNAS[receiver]
    agent.sb.write(flag, "")
    assert agent.value(obj) == 1
    agent.sb.remove(flag)
    wait_equal(lambda: agent.value(obj), 0, timeout=30,
               message="a flag gone for good still reads as present")
    agent.sb.write(flag, "")
    wait_equal(lambda: agent.value(obj), 1, timeout=30, message="a flag back reads as absent")


LAST_CONTACTS = {"GPS": ("morvaneVYRGpsLastContact", "/tmp/ogpsant"),
                 "radio": ("morvaneVYRRadioLastContact", "/tmp/oradant")}


@pytest.mark.parametrize("receiver", LAST_CONTACTS)
def test_last_contact_is_the_files_modification_time(agent, receiver):
    obj, path = LAST_CONTACTS[receiver]
    agent.sb.remove(path)
    assert agent.value(obj) == 0
    agent.sb.write(path, "")
    contact = 1_600_000_123
    os.utime(agent.sb.path(path), (time.time(), contact))
    assert agent.value(obj) == contact


def test_gps_data_status_follows_the_valid_fix_flag(agent):
    agent.sb.remove("/tmp/gpsvalid")
    assert agent.value("morvaneVYRGpsDataStatus") == 0
    agent.sb.write("/tmp/gpsvalid", "")
    assert agent.value("morvaneVYRGpsDataStatus") == 1


DAEMONS = ("morvaneVYRDaemonGPSState", "morvaneVYRDaemonRadioState", "morvaneVYRDaemonNTPState")
PROCESS_CASES = {
    "none": ((), (0, 0, 0)),
    "all three": (("satrefd", "lfrefd", "ntpd"), (1, 1, 1)),
    "satrefd alone": (("satrefd",), (1, 0, 0)),
    # grep -w: a digit, letter or underscore continues the word...
    "satrefd2": (("satrefd2",), (0, 0, 0)),
    "xntpd and lfrefd_old": (("xntpd", "lfrefd_old"), (0, 0, 0)),
    # ...a hyphen ends it.
    "satrefd-x": (("satrefd-x",), (1, 0, 0)),
}


@pytest.mark.parametrize("case", PROCESS_CASES, ids=list(PROCESS_CASES))
def test_daemon_objects_follow_processes_by_whole_name(agent, case):
    names, states = PROCESS_CASES[case]
    running = [agent.sb.start_named(name) for name in names]
    try:
        past_shared_runs(time.monotonic())
        assert tuple(agent.value(obj) for obj in DAEMONS) == states
    finally:
        for proc in running:
            proc.signal(9)
            proc.wait(10)


@pytest.mark.sandbox(ports=("ttyS1",))
def test_psu_state_follows_supplyd(sb):
    agent = Agent(sb)
    # No supply monitor has run: there is no record to read.
    assert agent.value("morvaneVYRPSUState") == -1
    sb.modem("ttyS1", dsr=True, dcd=True)
    assert sb.run(["/vyr/bin/supplyd", "ttyS1"]).returncode == 0
    for lines, state in (({}, 1), ({"dsr": False}, 2), ({"dsr": True, "dcd": False}, 3),
                         ({"dsr": False}, 0)):
        sb.modem("ttyS1", **lines)
        wait_for(lambda: agent.value("morvaneVYRPSUState") == state, timeout=15,
                 message=f"the supply state never read {state}")
