"""serialsim - the serial hardware of a sandbox: simulated ports, the
satellite receiver, the supply lines and the console tones (contract:
tests/harness/API.md, "Serial hardware").

Everything goes through the sandbox's run, spawn, path, read and write; the
work is done inside by the tools in /vyr/sim:

- vyr-port NAME / vyr-port --console tty0: a pseudo-terminal whose slave is
  /dev/NAME, held open in the background;
- vyr-receiver PORT KEY=VALUE... and vyr-receiver --control PORT WORD...;
- vyr-lines PORT [LINE=0|1...] [--script FILE];
- libvyrserialsim.so (preloaded): the modem-status ioctls of the ports, and
  console tones recorded in /run/vyrserialsim/tones.
"""

from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SIM = "/vyr/sim"
RUN = "/run/vyrserialsim"
CONSOLE = "tty0"
LINES = ("dsr", "dcd", "cts", "ri")
# Receiver options and how each is written on the tool's command line.
RECEIVER_OPTIONS = {
    "talker": str,
    "mode_indicator": lambda v: "1" if v else "0",
    "status": str,
    "offset": repr,
    "date": lambda v: "none" if v is None else str(v),
    "pulse": lambda v: "1" if v else "0",
    "pulse_width": repr,
    "pulse_edge": str,
    "pulse_line": str,
    "wake_delay": repr,
    "race_every": lambda v: str(int(v)),
    "sentence_delay": repr,
    "extra": lambda v: ",".join(v) if v else "none",
    "extra_first": lambda v: "1" if v else "0",
    "fault": lambda v: "none" if v is None else str(v),
    "fault_count": lambda v: str(int(v)),
}
REPLAY_MARGIN = 5.0


class SerialSimError(RuntimeError):
    """A simulation tool refused or failed."""


def _words(options):
    words = []
    for key, value in options.items():
        if key not in RECEIVER_OPTIONS:
            raise TypeError(f"unknown receiver option {key!r}")
        words.append(f"{key}={RECEIVER_OPTIONS[key](value)}")
    return words


def _capture_length(text):
    """Seconds from the start of a capture to its last event."""
    body = text.split("\n---\n", 1)[-1]
    last = 0.0
    for line in body.splitlines():
        first = line.split(None, 1)[0] if line.strip() else ""
        try:
            last = max(last, float(first))
        except ValueError:
            pass
    return last


class Receiver:
    """The receiver simulator running on one port."""

    def __init__(self, sim, port):
        self._sim = sim
        self.port = port

    def _control(self, *words):
        return self._sim._tool("vyr-receiver", "--control", self.port, *words)

    def set(self, **options):
        """Changes options while it runs (keys as for SerialSim.receiver).
        A fault set without fault_count lasts until changed."""
        self._control(*_words(options))

    def send(self, raw_bytes):
        """Sends bytes as they are, paced at 4800 baud behind what is queued."""
        data = raw_bytes.encode("latin-1") if isinstance(raw_bytes, str) else bytes(raw_bytes)
        if data:
            self._control("send=" + data.hex())

    def status(self):
        """dict: replaying (bool), seconds (sentence seconds sent), edges."""
        reply = self._control("status").stdout.split()
        fields = dict(word.split("=", 1) for word in reply[1:])
        return {"replaying": fields["replaying"] == "1", "seconds": int(fields["seconds"]),
                "edges": int(fields["edges"])}

    def _log(self):
        try:
            text = self._sim._sb.read(f"{RUN}/{self.port}.edges")
        except FileNotFoundError:
            return []
        entries = []
        for line in text.splitlines():
            parts = line.split()
            if len(parts) == 3:
                entries.append((float(parts[0]), parts[1], int(parts[2].endswith("=1"))))
        return entries

    def all_edges(self):
        """Every edge of the pulse line, oldest first, as (time, kind,
        level): kind "start" for the edge that begins a second, "end" for the
        one that ends the pulse, "idle" when the resting level changed; time
        is CLOCK_REALTIME read just before the line changed. A zero-width
        pulse logs its start and end with the same time."""
        return [e for e in self._log() if e[1] != "armed"]

    def armed(self):
        """Times at which a race was armed (option race_every): the next
        on-time edge after each is missed by the wait that was meant for it."""
        return [t for t, kind, _ in self._log() if kind == "armed"]

    def edges(self):
        """Times of the edges that began a second (float seconds)."""
        return [t for t, kind, _ in self.all_edges() if kind == "start"]

    def replay(self, capture_path, wait=True, timeout=None):
        """Plays a capture: a host file (a relative path may also be taken
        from the repository's root, e.g. tests/captures/NAME.cap) or a path
        inside. Generated output pauses meanwhile. With wait, returns once it
        has been played."""
        host = Path(capture_path)
        if not host.exists() and not host.is_absolute():
            host = REPO / host
        if host.exists():
            data = host.read_bytes()
            inside = f"{RUN}/{self.port}.capture"
            self._sim._sb.write(inside, data)
        else:
            inside = str(capture_path)
            data = self._sim._sb.read_bytes(inside)
        self._control(f"replay={inside}")
        if wait:
            length = _capture_length(data.decode("latin-1"))
            self._sim._wait(lambda: not self.status()["replaying"],
                            timeout or length + REPLAY_MARGIN,
                            f"capture {capture_path} not played")

    def stop(self):
        """Stops the receiver; the port stays."""
        self._control("stop")
        self._sim._wait(lambda: not self._sim._sb.exists(f"{RUN}/{self.port}.receiver"), 10,
                        f"receiver on {self.port} did not stop")


class SerialSim:
    """The serial hardware of one sandbox."""

    def __init__(self, sandbox):
        self._sb = sandbox
        self._console = False

    def _tool(self, tool, *args):
        result = self._sb.run([f"{SIM}/{tool}", *map(str, args)])
        if result.returncode != 0:
            raise SerialSimError(f"{tool} {' '.join(map(str, args))}: "
                                 f"{(result.stderr or result.stdout).strip()}")
        return result

    @staticmethod
    def _wait(predicate, timeout, message):
        # vyrsandbox is loaded before this module is; imported here so the
        # two modules do not import each other at load time.
        from vyrsandbox import wait_for
        return wait_for(predicate, timeout=timeout, message=message)

    def create_console(self):
        """Creates /dev/tty0, the console whose tones are recorded (once)."""
        if not self._console:
            self._tool("vyr-port", "--console", CONSOLE)
            self._console = True

    def create_port(self, name):
        """Creates /dev/<name> as a simulated serial port, all lines off; the
        console comes with the first port."""
        self.create_console()
        self._tool("vyr-port", name)

    def receiver(self, port="ttyS0", **options):
        """Starts the receiver simulator on port. Options (API.md): talker,
        mode_indicator, status, offset, date, pulse, pulse_width, pulse_edge,
        pulse_line, wake_delay, race_every, sentence_delay, extra,
        extra_first, fault, and fault_count (seconds the fault lasts; 0 or
        absent: until changed)."""
        self._tool("vyr-receiver", port, *_words(options))
        return Receiver(self, port)

    def modem(self, port, dsr=None, dcd=None, cts=None, ri=None):
        """Sets modem-status lines; None leaves a line as it is."""
        levels = {"dsr": dsr, "dcd": dcd, "cts": cts, "ri": ri}
        words = [f"{name}={1 if level else 0}" for name, level in levels.items() if level is not None]
        if words:
            self._tool("vyr-lines", port, *words)

    def lines(self, port):
        """The port's modem-status lines: dict dsr, dcd, cts, ri -> 0 or 1."""
        out = self._tool("vyr-lines", port).stdout.split()
        return {name: int(level) for name, level in (word.split("=") for word in out)}

    def modem_script(self, port, steps):
        """Runs timed steps in the background and returns the Proc: steps is
        a list of (seconds from start, {line: level}), e.g.
        [(0, {"dsr": 1, "dcd": 1}), (2.5, {"dsr": 0})]."""
        for _, levels in steps:
            for name in levels:
                if name not in LINES:
                    raise ValueError(f"unknown line {name!r}")
        text = "".join(f"{float(at)!r} " + " ".join(f"{k}={1 if v else 0}" for k, v in levels.items())
                       + "\n" for at, levels in steps)
        script = f"{RUN}/{port}.script"
        self._sb.write(script, text)
        return self._sb.spawn([f"{SIM}/vyr-lines", port, "--script", script])

    def tones(self):
        """KDMKTONE arguments requested on /dev/tty0, oldest first."""
        try:
            text = self._sb.read(f"{RUN}/tones")
        except FileNotFoundError:
            return []
        return [int(word, 16) for word in text.split()]
