"""The plug-in's object tree in the real agent: what a walk shows, the exact
identifiers of the constants, refused writes, and unloading and loading the
module while the agent runs. The real ntpq runs here, with no ntpd to ask;
the satellite receiver's flag is there, and no radio receiver."""

import re

import pytest
from snmpkit import (CLIENT_ENV, MIB_MODULE, PEER, ROOT, TREE, Agent, base_mib_dir, oid, padded,
                     parse)
from vyrsandbox import wait_for


@pytest.fixture
def agent(sb):
    a = Agent(sb)
    sb.write("/tmp/gpsant", "")
    return a


def first_word_after(command_output):
    return command_output.split()[1]


def expected_values(sb):
    """The sixteen values in identifier order."""
    version = first_word_after(sb.run(["ntpq", "--version"]).stdout)
    model = sb.run(["uname", "-v"]).stdout.rstrip("\n")
    return [
        b"v12", 12, padded(model),
        b"Unsynchronised", 0, padded(""), padded(version + "\n"),
        1, 0, 0,
        0, 0,
        0, 0, 0,
        -1,
    ]


@pytest.mark.parametrize("tool", ("snmpwalk", "snmpbulkwalk"))
def test_walk_shows_the_sixteen_objects_in_identifier_order(agent, tool):
    bindings = parse(agent.walk(tool=tool))
    assert [(b.oid, b.type) for b in bindings] == [(o.oid, o.type) for o in TREE]
    assert [b.value for b in bindings] == expected_values(agent.sb)


def test_clients_with_their_default_timeout_and_retries_get_every_object(agent):
    # No radio receiver: its flag never appears, and no object may keep the
    # agent from answering within the client's own 1 s and 5 retries.
    assert not agent.sb.exists("/tmp/radant")
    assert [agent.value(o.name, wait=None) for o in TREE] == expected_values(agent.sb)
    assert [b.value for b in parse(agent.walk(wait=None))] == expected_values(agent.sb)


def test_fifos_at_the_flag_files_answer_as_present_flags(agent):
    # /tmp is world-writable: a FIFO planted under a flag's name must not hold
    # the agent's one thread until someone writes to it.
    flags = ("/tmp/gpsant", "/tmp/radant", "/tmp/gpsvalid")
    for flag in flags:
        agent.sb.write(flag, "")
    with_files = parse(agent.walk())
    for flag in flags:
        agent.sb.remove(flag)
        assert agent.sb.run(["mkfifo", flag]).returncode == 0
    with_fifos = parse(agent.walk())
    assert [(b.oid, b.type, b.value) for b in with_fifos] == \
        [(b.oid, b.type, b.value) for b in with_files]


def test_constants_answer_at_their_exact_identifiers(agent):
    version, number, number_instance = agent.get(oid("0.1.0"), oid("0.2"), oid("0.2.0"))
    assert (version.type, version.value) == ("Hex-STRING", b"v12")
    assert (number.type, number.value) == ("INTEGER", 12)
    assert number_instance.type.startswith("No Such Instance")


@pytest.mark.parametrize("obj", TREE, ids=lambda o: o.name)
def test_a_write_is_refused_and_changes_nothing(agent, obj):
    value = "1" if obj.set_type != "s" else "x"
    result = agent.set(obj, value)
    assert result.returncode != 0
    assert "notWritable" in result.stdout + result.stderr
    assert agent.value("morvaneVYRFirmwareVersion") == b"v12"
    assert agent.value("morvaneVYRFirmwareVersionVal") == 12
    assert "unknown mode" not in agent.log()


def test_unloading_removes_every_object_and_loading_restores_them(agent):
    every_oid = [o.oid for o in TREE]
    for _ in range(2):
        agent.unload()
        gone = agent.get(*every_oid)
        assert [b.type for b in gone] == ["No Such Object available on this agent at this OID"] * 16
        assert [b.value for b in parse(agent.walk())] == [None]

        agent.load()
        assert [b.oid for b in parse(agent.walk())] == every_oid
    assert agent.value("morvaneVYRFirmwareVersion") == b"v12"
    assert not re.search("duplicate", agent.log(), re.I), agent.log()


# The agent's own log of its alarms (debug token snmp_alarm); the plug-in's
# sampler is the one that repeats every second.
REGISTERED = re.compile(r"registered alarm (\d+), t = 1\.000,")
UNREGISTERED = re.compile(r"unregistered alarm (\d+)")


def test_unloading_ends_the_antenna_sampler_and_loading_starts_one(sb):
    agent = Agent(sb, debug=("snmp_alarm",))
    agent.unload()
    gone = None  # the sampler of the last unload
    for _ in range(3):
        mark = len(agent.log())
        agent.load()
        sampler, = REGISTERED.findall(agent.log()[mark:])
        # Twice: a second has passed, in which one left behind would run too.
        wait_for(lambda: agent.log()[mark:].count(f"run alarm {sampler}\n") >= 2, timeout=30,
                 message="the new sampler does not run")
        if gone is not None:
            log = agent.log()
            assert f"run alarm {gone}\n" not in log[log.index(f"unregistered alarm {gone}\n"):]
        mark = len(agent.log())
        agent.unload()
        assert sampler in UNREGISTERED.findall(agent.log()[mark:])
        gone = sampler


def test_the_mib_module_names_every_object(agent):
    # The MIB module lies beside the plug-in.
    argv = ["snmpwalk", "-v2c", "-c", "public", "-t", "10", "-r", "0",
            "-M", f"+/vyr/lib:{base_mib_dir()}", "-m", MIB_MODULE, PEER, ROOT]
    result = agent.sb.run(argv, env=CLIENT_ENV)
    assert result.returncode == 0
    assert result.stderr == ""
    names = [line.split(" = ")[0] for line in result.stdout.splitlines() if " = " in line]
    instances = [f"{MIB_MODULE}::{o.name}" + (".0" if o.suffix.endswith(".0") else "")
                 for o in TREE]
    assert names == instances, result.stdout
    assert f"{MIB_MODULE}::morvaneVYRGpsAntennaState.0 = INTEGER: present(1)" in result.stdout
