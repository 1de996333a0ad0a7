"""vyrpackage - the firmware's Debian package in a sandbox: the package the
build made, installed with dpkg into the sandbox's throwaway root, and the
appliance started through the shipped init script.

    from vyrpackage import Appliance

    with Sandbox(firmware=False, ports=("ttyS0", "ttyS1")) as sb:
        appliance = Appliance(sb)
        appliance.install()
        appliance.init("start")

dpkg runs inside the sandbox, so it writes only to the overlay that goes
with the sandbox. Service starts through invoke-rc.d are refused there (a
policy-rc.d as on an image build): the maintainer scripts start nothing,
and only an explicit init("start") boots the firmware. In a systemd
container (vyrcontainer.Container) Appliance(box, starts=True) lets them
start it, as on a Debian host.
"""

import re
import subprocess
from pathlib import Path

from vyrsandbox import SandboxError, build_dir

NAME = "vyr"
INIT = f"/etc/init.d/{NAME}"
POLICY_RC = "/usr/sbin/policy-rc.d"
DENY_STARTS = "#!/bin/sh\n# No service starts through invoke-rc.d in this sandbox.\nexit 101\n"
# Where the package files are copied inside before dpkg reads them.
INBOX = "/run/vyr-packages"
# The sandbox's own grant to the agent: a read-only community on its own
# loopback (the package's snippet grants nothing).
SANDBOX_SNMPD_CONF = "/etc/snmp/snmpd.conf.d/sandbox.conf"
COMMUNITY = "sandbox"
# The hardware clock is never written from the sandbox.
HWCLOCK = "/usr/sbin/hwclock"
QUIET_HWCLOCK = "#!/bin/sh\nexit 0\n"
# The programs the init script runs, directly or through syncwarden.
DAEMONS = ("satrefd", "supplyd", "syncwarden", "addrwarden", "ntpd", "snmpd")
# Files the daemons leave under /tmp and /run while they run.
STATE_FILES = ("/tmp/gpsant", "/tmp/ogpsant", "/tmp/gpsvalid", "/tmp/_gps", "/tmp/_GPRMC",
               "/tmp/_GNRMC", "/tmp/GPSLogFile", "/tmp/GPSLogFile.txt", "/tmp/oradant",
               "/tmp/ntpsync", "/tmp/ntpsyncsrc", "/tmp/_psu1", "/tmp/_psu2",
               "/run/syncwarden.pid")


def package_dir(build=None):
    return Path(build or build_dir()) / "package"


def package_path(build=None):
    """The package the build made (cmake --build BUILD --target package)."""
    found = sorted(package_dir(build).glob(f"{NAME}_*.deb"))
    if len(found) != 1:
        raise SandboxError(f"expected one {NAME}_*.deb in {package_dir(build)}, found "
                           f"{[p.name for p in found] or 'none'}: build it with "
                           f"cmake --build BUILD --target package")
    return found[0]


def build_package(build, jobs=1):
    """Builds the package in the build tree (and with it everything of
    "all": the firmware, the sandbox, the simulated hardware and the
    stand-ins, not the unit tests); the package's path."""
    subprocess.run(["cmake", "--build", str(build), "--target", "package", f"-j{jobs}"],
                   check=True, stdout=subprocess.DEVNULL)
    return package_path(build)


def package_files(deb):
    """Paths inside that the package holds (directories included)."""
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True,
                             capture_output=True).stdout
    names = subprocess.run(["tar", "-t"], input=listing, check=True,
                           capture_output=True).stdout.decode().split()
    return sorted({"/" + n.lstrip("./").rstrip("/") for n in names if n.strip("./")})


def previous_build(deb, directory):
    """The same package as an earlier version, as the last release left it:
    (its path in directory, the version of deb)."""
    tree = Path(directory) / "tree"
    subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True)
    control = tree / "DEBIAN" / "control"
    text = control.read_text()
    version = re.search(r"^Version: (.+)$", text, re.M).group(1)
    control.write_text(text.replace(f"Version: {version}", f"Version: {version}~previous"))
    out = Path(directory) / f"{NAME}_previous.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(out)], check=True,
                   stdout=subprocess.DEVNULL)
    return out, version


def installed_version(sb):
    """dpkg's "version status" of the package inside."""
    return sb.run(["dpkg-query", "-W", "-f", "${Version} ${Status}", NAME]).stdout


class Appliance:
    """The packaged firmware in one sandbox started with firmware=False."""

    def __init__(self, sb, deb=None, *, starts=False):
        self.sb = sb
        self.deb = Path(deb) if deb else package_path(sb.build)
        if not starts:
            sb.write(POLICY_RC, DENY_STARTS, mode=0o755)
        sb.write(HWCLOCK, QUIET_HWCLOCK, mode=0o755)
        sb.write(SANDBOX_SNMPD_CONF, f"rocommunity {COMMUNITY} 127.0.0.1\n")

    def dpkg(self, *args, timeout=180):
        """Runs dpkg inside with args; CompletedProcess."""
        return self.sb.run(["dpkg", *args], timeout=timeout)

    def copy_in(self, deb):
        inside = f"{INBOX}/{Path(deb).name}"
        self.sb.write(inside, Path(deb).read_bytes())
        return inside

    def install(self, deb=None, *, check=True):
        """dpkg -i of the package (default: the build's) inside."""
        result = self.dpkg("-i", self.copy_in(deb or self.deb))
        if check and result.returncode != 0:
            raise SandboxError(f"dpkg -i failed ({result.returncode}):\n{result.stdout}\n"
                               f"{result.stderr}")
        return result

    def init(self, action, timeout=120):
        """Runs the shipped init script with action; CompletedProcess."""
        return self.sb.run([INIT, action], timeout=timeout)

    def running(self):
        """The firmware's programs that run inside."""
        return [name for name in DAEMONS + ("clockset",) if self.sb.pidof(name)]

    def state_files(self):
        return [p for p in STATE_FILES if self.sb.exists(p)]
