"""scripts/bootstrap and the set-up step of scripts/test on a machine that
lacks a package, with stand-ins for dpkg-query and apt-get: the install runs
with service starts refused, the service policy file is left exactly as
found, and a failed set-up says what failed."""

import pytest

from vyrsandbox import REPO

POLICY = "/usr/sbin/policy-rc.d"
SCRIPTS = "/opt/vyr/scripts"
CALLS = "/run/apt-get.calls"
MISSING = "ntpsec"

# Reports every package as installed but one, and refuses any other query
# than the one bootstrap makes.
DPKG_QUERY = f"""#!/bin/sh
[ "$#" -eq 3 ] && [ "$1" = -W ] && [ "$2" = '-f=${{Status}}' ] || {{ echo "unexpected: $*" >&2; exit 2; }}
if [ "$3" = {MISSING} ]; then
    echo "dpkg-query: no packages found matching $3" >&2
    exit 1
fi
printf 'install ok installed'
"""

# Records its arguments and, for an install, what the service policy in
# force answers to a service start; exits with the status in $1.
APT_GET = f"""#!/bin/sh
echo "frontend=$DEBIAN_FRONTEND args=$*" >> {CALLS}
case " $* " in
    *" install "*) {POLICY} ntpsec start; echo "policy=$?" >> {CALLS} ;;
esac
exit {{status}}
"""

SANDBOX = dict(overrides={"/usr/bin/dpkg-query": DPKG_QUERY, "/usr/bin/apt-get": APT_GET.format(status=0)})

IMAGE_POLICY = "#!/bin/sh\n# the image's own policy\nexit 101\n"


def install_scripts(sb):
    for name in ("bootstrap", "test"):
        sb.write(f"{SCRIPTS}/{name}", (REPO / "scripts" / name).read_text(), mode=0o755)


def policy_as_found(sb, present):
    """The policy file's state: content, mode, inode and time, or None."""
    if not present:
        sb.remove(POLICY)
        return None
    sb.write(POLICY, IMAGE_POLICY, mode=0o750)
    return policy_state(sb)


def policy_state(sb):
    if not sb.exists(POLICY):
        return None
    info = sb.stat(POLICY)
    return sb.read(POLICY), info.st_mode, info.st_ino, info.st_mtime_ns


@pytest.mark.parametrize("present", [True, False], ids=["policy-present", "policy-absent"])
def test_missing_package_is_installed_with_service_starts_refused(sb, present):
    install_scripts(sb)
    found = policy_as_found(sb, present)

    result = sb.run([f"{SCRIPTS}/bootstrap"], timeout=60)

    assert result.returncode == 0, result.stdout + result.stderr
    assert f"bootstrap: installing {MISSING}" in result.stdout
    assert sb.read(CALLS).splitlines() == [
        "frontend=noninteractive args=-o DPkg::Lock::Timeout=600 -q update",
        f"frontend=noninteractive args=-o DPkg::Lock::Timeout=600 -q install -y --no-install-recommends {MISSING}",
        "policy=101",
    ]
    assert policy_state(sb) == found


def test_failed_install_says_what_failed_and_the_test_run_counts_it(sb):
    install_scripts(sb)
    sb.write("/usr/bin/apt-get", APT_GET.format(status=100), mode=0o755)
    policy_as_found(sb, present=False)

    result = sb.run([f"{SCRIPTS}/test"], timeout=60)

    assert result.returncode == 1
    assert "bootstrap: apt-get update failed with status 100" in result.stderr
    assert result.stdout.splitlines()[-2:] == [
        "test: setting up failed: scripts/bootstrap could not install the packages",
        "0 passed, 1 failed",
    ]
    assert not sb.exists(POLICY), "the policy written for the install is removed again"
