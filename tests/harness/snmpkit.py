"""snmpkit - the real Net-SNMP agent with the vyrsnmp plug-in inside a
sandbox, and the real client tools to ask it, their answers parsed.

The agent listens on the sandbox's own loopback. Clients wait up to 10 s for
each answer and never retry (-t 10 -r 0), so that a busy machine slows a test
down instead of failing it and a SET is never sent twice; wait=None gives the
client tools' own defaults (1 s, 5 retries), for what every default manager
must see.
"""

import glob
import re
import time
from dataclasses import dataclass

from vyrsandbox import cmake_cache, wait_for

PORT = 1161
PEER = f"udp:127.0.0.1:{PORT}"
STATE_DIR = "/vyr/tmp/snmp"
CONF = f"{STATE_DIR}/snmpd.conf"
LOG = f"{STATE_DIR}/snmpd.log"
PID_FILE = f"{STATE_DIR}/snmpd.pid"
PLUGIN = "/vyr/lib/vyrsnmp.so"
MODULE = "morvaneVYRAgentPluginObject"
MIB_MODULE = "MORVANE-VYR-MIB"
CLIENT_ENV = {"MIBS": "", "SNMP_PERSISTENT_DIR": f"{STATE_DIR}/client",
              "SNMPCONFPATH": f"{STATE_DIR}/client"}
AGENT_CONF = f"""[snmp] persistentDir {STATE_DIR}/agent
[snmp] mibs :
rocommunity public 127.0.0.1
rwcommunity private 127.0.0.1
dontLogTCPWrappersConnects yes
dlmod {MODULE} {PLUGIN}
"""
# UCD-DLMOD-MIB: dlmodName and dlmodStatus columns; status 1 loaded,
# 2 unloaded; writing 4 loads and 5 unloads.
DLMOD_NAME = ".1.3.6.1.4.1.2021.13.14.2.1.2"
DLMOD_STATUS = ".1.3.6.1.4.1.2021.13.14.2.1.5"
DLMOD_LOADED, DLMOD_UNLOADED, DLMOD_LOAD, DLMOD_UNLOAD = 1, 2, 4, 5
TEXT_OCTETS = 64
# A run of ntpq or ps serves the plug-in's requests for this long after it
# ended.
SHARED_RUN_SECONDS = 1.0


# The build's private enterprise number.
E = int(cmake_cache("VYR_ENTERPRISE_NUMBER"))
ROOT = f".1.3.6.1.4.1.{E}.1.1"


def oid(suffix):
    """Numeric identifier of a suffix of the tree, e.g. oid("0.3.0")."""
    return f"{ROOT}.{suffix}"


# The tree in identifier order: name, instance suffix, type as the client
# prints it with -Ox, and the type letter snmpset takes for it.
@dataclass(frozen=True)
class Obj:
    name: str
    suffix: str
    type: str
    set_type: str

    @property
    def oid(self):
        return oid(self.suffix)


TREE = (
    Obj("morvaneVYRFirmwareVersion", "0.1.0", "Hex-STRING", "s"),
    Obj("morvaneVYRFirmwareVersionVal", "0.2", "INTEGER", "i"),
    Obj("morvaneVYRModelName", "0.3.0", "Hex-STRING", "s"),
    Obj("morvaneVYRNTPCurrentStateString", "1.1.0", "Hex-STRING", "s"),
    Obj("morvaneVYRNTPCurrentState", "1.2.0", "INTEGER", "i"),
    Obj("morvaneVYRNTPRefclockName", "1.3.0", "Hex-STRING", "s"),
    Obj("morvaneVYRNTPVersion", "1.4.0", "Hex-STRING", "s"),
    Obj("morvaneVYRGpsAntennaState", "2.1.0", "INTEGER", "i"),
    Obj("morvaneVYRGpsLastContact", "2.2.0", "Timeticks", "t"),
    Obj("morvaneVYRGpsDataStatus", "2.3.0", "INTEGER", "i"),
    Obj("morvaneVYRRadioAntennaState", "3.1.0", "INTEGER", "i"),
    Obj("morvaneVYRRadioLastContact", "3.2.0", "Timeticks", "t"),
    Obj("morvaneVYRDaemonGPSState", "4.1.0", "INTEGER", "i"),
    Obj("morvaneVYRDaemonRadioState", "4.2.0", "INTEGER", "i"),
    Obj("morvaneVYRDaemonNTPState", "4.3.0", "INTEGER", "i"),
    Obj("morvaneVYRPSUState", "5.1.0", "INTEGER", "i"),
)
BY_NAME = {o.name: o for o in TREE}


def padded(text):
    """A text as the plug-in answers it: NUL octets up to 64."""
    data = text.encode()
    return data + b"\0" * (TEXT_OCTETS - len(data))


@dataclass
class Binding:
    oid: str
    type: str    # "INTEGER", "Hex-STRING", "Timeticks", or an exception's text
    value: object  # int, bytes, or None for an exception


_LINE = re.compile(r"^(\.[0-9.]+|\S+::\S+) = (.*)$")


def parse(output):
    """Bindings printed with -On -Ox; hex strings run on over lines."""
    bindings = []
    for line in output.splitlines():
        match = _LINE.match(line)
        if not match:
            if bindings and bindings[-1].type == "Hex-STRING":
                bindings[-1].value += bytes.fromhex(line)
            continue
        name, rest = match.groups()
        kind, sep, value = rest.partition(": ")
        if not sep:  # "No Such Object available ...", "No more variables ..."
            bindings.append(Binding(name, rest, None))
        elif kind == "Hex-STRING":
            bindings.append(Binding(name, kind, bytes.fromhex(value)))
        elif kind == "INTEGER":
            bindings.append(Binding(name, kind, int(value)))
        elif kind == "Timeticks":  # "(ticks) days, h:mm:ss.hh"
            bindings.append(Binding(name, kind, int(value[1:value.index(")")])))
        elif kind == "STRING":  # an empty string, printed without hex
            bindings.append(Binding(name, "Hex-STRING", value.strip('"').encode()))
        else:
            bindings.append(Binding(name, kind, value))
    return bindings


def past_shared_runs(since):
    """Returns once no ntpq or ps run that ended before since (a monotonic
    time) can answer a request: from then on the objects they serve show the
    state at since or later."""
    time.sleep(max(0.0, since + SHARED_RUN_SECONDS - time.monotonic()))


def base_mib_dir():
    """The SMIv2 base modules (SNMPv2-SMI, -TC, -CONF) from Debian's erlang-snmp."""
    found = sorted(glob.glob("/usr/lib/erlang/lib/snmp-*/mibs"))
    assert found, "SMIv2 base modules missing: install the Debian package erlang-snmp"
    return found[-1]


class Client:
    """The client tools inside sandbox sb against the agent at peer, reading
    with community (the test agent's by default; the packaged appliance's
    own agent listens on udp:127.0.0.1:161 and grants the sandbox's
    community)."""

    def __init__(self, sb, peer=PEER, community="public"):
        self.sb = sb
        self.peer = peer
        self.community = community
        sb.run(["mkdir", "-p", f"{STATE_DIR}/client"])

    def _client_argv(self, tool, args, community, wait):
        patience = [] if wait is None else ["-t", wait, "-r", "0"]
        return [tool, "-v2c", "-c", community, "-On", "-Ox", *patience, self.peer, *args]

    def client(self, tool, args, community=None, wait="10"):
        """Runs a client tool against the agent, waiting wait seconds for
        each answer (None: the tool's default timeout and retries); returns
        the CompletedProcess."""
        return self.sb.run(self._client_argv(tool, args, community or self.community, wait),
                           env=CLIENT_ENV,
                           timeout=120)

    def get(self, *oids, wait="10"):
        """Bindings of one GET."""
        result = self.client("snmpget", list(oids), wait=wait)
        assert result.returncode == 0, result.stderr
        return parse(result.stdout)

    def value(self, obj, wait="10"):
        """The value of one object of TREE (by name)."""
        binding, = self.get(BY_NAME[obj].oid, wait=wait)
        assert binding.type == BY_NAME[obj].type, binding
        return binding.value

    def walk(self, root=ROOT, tool="snmpwalk", wait="10"):
        """A walk's output; snmpbulkwalk walks with GETBULK."""
        result = self.client(tool, [root], wait=wait)
        assert result.returncode == 0, result.stderr
        return result.stdout


class Agent(Client):
    """snmpd with the plug-in, started inside sandbox sb; debug names the
    agent's debug tokens to log (-D)."""

    def __init__(self, sb, debug=()):
        super().__init__(sb)
        sb.write(CONF, AGENT_CONF)
        sb.run(["mkdir", "-p", f"{STATE_DIR}/agent"])
        tokens = [f"-D{','.join(debug)}"] if debug else []
        self.proc = sb.spawn(["snmpd", "-f", "-Lf", LOG, *tokens, "-C", "-c", CONF, "-p", PID_FILE,
                              PEER],
                             env=CLIENT_ENV)
        wait_for(self._answers, timeout=30, interval=0.2,
                 message="snmpd with the plug-in did not answer")

    def _answers(self):
        result = self.client("snmpget", [oid("0.2")], wait="0.05")
        return result.returncode == 0 and "INTEGER: 12" in result.stdout

    def set(self, obj, value):
        """A SET of obj; the CompletedProcess."""
        return self.client("snmpset", [obj.oid, obj.set_type, str(value)], community="private")

    def log(self):
        return self.sb.read(LOG)

    @property
    def pid(self):
        return int(self.sb.read(PID_FILE))

    # ---- run-time unload and load through UCD-DLMOD-MIB ------------------

    def _dlmod_index(self):
        for binding in parse(self.walk(DLMOD_NAME)):
            if binding.value == MODULE.encode():
                return binding.oid.rsplit(".", 1)[1]
        raise AssertionError("the plug-in is not in the agent's module table")

    def module_status(self):
        binding, = self.get(f"{DLMOD_STATUS}.{self._dlmod_index()}")
        return binding.value

    def _switch(self, command, status):
        result = self.client("snmpset", [f"{DLMOD_STATUS}.{self._dlmod_index()}", "i",
                                         str(command)], community="private")
        assert result.returncode == 0, result.stderr
        # Repeated commands echo success: the status read back is the proof.
        assert self.module_status() == status

    def unload(self):
        self._switch(DLMOD_UNLOAD, DLMOD_UNLOADED)

    def load(self):
        self._switch(DLMOD_LOAD, DLMOD_LOADED)

