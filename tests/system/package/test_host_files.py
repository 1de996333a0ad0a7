"""What the package changes outside its own files, and gives back: the ntpd
configuration it writes where the appliance's cfgforge is missing, and how
it keeps the distribution's ntpsec service off whatever ntpsec's unit path
holds. dpkg in the sandbox's throwaway root, service starts refused."""

import pytest
from vyrpackage import NAME, Appliance, installed_version

SANDBOX = dict(firmware=False)
CFGFORGE = "/vyr/sbin/cfgforge"
NTP_CONF = "/etc/ntp.conf"
STATE_DIR = "/var/lib/vyr"
NTPSEC_CONF = "/etc/ntpsec/ntp.conf"
ADMINS_NTP_CONF = "# the administrator's own\nrefclock shm unit 1 refid GPS\n"
EDIT = "server 192.0.2.2 iburst\n"
SITE_CONF = "/etc/ntp.conf.site"


def dpkg(appliance, *args):
    result = appliance.dpkg(*args)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout + result.stderr


def generated(sb):
    """What the installed ntp-conf writes for the host as it is now."""
    result = sb.run(["/vyr/libexec/ntp-conf"])
    assert result.returncode == 0, result.stderr
    return result.stdout


def ntp_conf(sb):
    """/etc/ntp.conf as (kind, content): a file's text, a link's target."""
    path = sb.path(NTP_CONF, follow=False)
    if sb.run(["test", "-L", NTP_CONF]).returncode == 0:
        return "link", sb.run(["readlink", NTP_CONF]).stdout.strip()
    if not sb.exists(NTP_CONF):
        return "absent", None
    with open(path, encoding="utf-8") as f:
        return "file", f.read()


# What /etc/ntp.conf is before the install: None (absent), a text, or a
# link's target; whether cfgforge is there; what the package's file is
# expected to be after the install, after an upgrade and after the purge.
NTP_CONF_CASES = {
    "plain-host": dict(before=None, cfgforge=False),
    "administrators-file": dict(before=ADMINS_NTP_CONF, cfgforge=False),
    "written-then-edited": dict(before=None, cfgforge=False, edit=True),
    "appliance-with-cfgforge": dict(before=None, cfgforge=True),
    "dangling-link": dict(before=("link", SITE_CONF), cfgforge=False),
}


@pytest.mark.parametrize("case", NTP_CONF_CASES)
def test_ntp_conf_written_only_where_nothing_else_writes_it(sb, case):
    options = NTP_CONF_CASES[case]
    appliance = Appliance(sb)
    if not options["cfgforge"]:
        sb.remove(CFGFORGE)
    before = options["before"]
    if isinstance(before, tuple):
        sb.run(["ln", "-s", before[1], NTP_CONF])
    elif before is not None:
        sb.write(NTP_CONF, before)
    untouched = ntp_conf(sb)
    ours = before is None and not options["cfgforge"]

    dpkg(appliance, "-i", appliance.copy_in(appliance.deb))
    assert ntp_conf(sb) == (("file", generated(sb)) if ours else untouched)
    assert sb.exists(f"{STATE_DIR}/ntp.conf.sha256") == ours
    if ours:
        assert sb.stat(NTP_CONF).st_mode & 0o777 == 0o644
    if options.get("edit"):
        sb.write(NTP_CONF, sb.read(NTP_CONF) + EDIT)
        untouched = ntp_conf(sb)
    # An upgrade rewrites only the package's unchanged file, from the
    # host's ntpsec configuration as it is then.
    sb.write(NTPSEC_CONF, sb.read(NTPSEC_CONF) + "server 192.0.2.9\n")
    dpkg(appliance, "-i", appliance.copy_in(appliance.deb))
    if ours and not options.get("edit"):
        assert ntp_conf(sb) == ("file", generated(sb))
        assert "\nserver 192.0.2.9\n" in sb.read(NTP_CONF)
        untouched = ntp_conf(sb)
    else:
        assert ntp_conf(sb) == untouched

    dpkg(appliance, "-r", NAME)
    assert ntp_conf(sb) == untouched
    dpkg(appliance, "-P", NAME)
    if ours and not options.get("edit"):
        assert ntp_conf(sb) == ("absent", None)
    else:
        assert ntp_conf(sb) == untouched
    assert not sb.exists(STATE_DIR)
    assert not sb.exists(SITE_CONF)


NTPSEC_UNIT = "/etc/systemd/system/ntpsec.service"
NTPSEC_DROP_IN = "/etc/systemd/system/ntpsec.service.d/vyr.conf"
ADMINS_DROP_IN = "/etc/systemd/system/ntpsec.service.d/override.conf"
DISTRIBUTION_UNIT = "/lib/systemd/system/ntpsec.service"
KEPT_OFF = "[Unit]\nConditionPathExists=!/vyr/bin/syncwarden\n"


def ntpsec_start_up(sb):
    """Everything that decides whether ntpsec starts: its unit path in
    /etc, its drop-ins, its rc links and unit links, as {path: target or
    text}."""
    found = sb.run("ls -d /etc/systemd/system/ntpsec.service /etc/systemd/system/ntpsec.service.d/* "
                   "/etc/rc?.d/*ntpsec /etc/systemd/system/*.wants/ntpsec.service "
                   "/etc/systemd/system/ntp.service /etc/systemd/system/ntpd.service 2>/dev/null")
    state = {}
    for path in found.stdout.split():
        if sb.run(["test", "-L", path]).returncode == 0:
            state[path] = "-> " + sb.run(["readlink", path]).stdout.strip()
        else:
            state[path] = sb.read(path)
    return state


def full_edit(sb):
    """systemctl edit --full ntpsec: a copy of the unit in /etc."""
    sb.write(NTPSEC_UNIT, sb.read(DISTRIBUTION_UNIT) + "# edited\n")


# What ntpsec's unit path holds before the install, and what keeps it off
# while the firmware is installed: the path's content then, and the drop-in.
NTPSEC_CASES = {
    "free": (lambda sb: None, "-> /dev/null", None),
    "edited-full": (full_edit, "file", KEPT_OFF),
    "edited-with-drop-ins": (lambda sb: (full_edit(sb), sb.write(ADMINS_DROP_IN, "[Service]\nNice=5\n")),
                             "file", KEPT_OFF),
    "linked": (lambda sb: sb.run(["ln", "-s", DISTRIBUTION_UNIT, NTPSEC_UNIT]),
               f"-> {DISTRIBUTION_UNIT}", KEPT_OFF),
    "masked-by-the-administrator": (lambda sb: sb.run(["ln", "-s", "/dev/null", NTPSEC_UNIT]),
                                    "-> /dev/null", None),
}


@pytest.mark.parametrize("case", NTPSEC_CASES)
def test_ntpsec_kept_off_and_given_back_exactly(sb, case):
    prepare, unit_path, drop_in = NTPSEC_CASES[case]
    appliance = Appliance(sb)
    prepare(sb)
    before = ntpsec_start_up(sb)
    assert any(p.startswith("/etc/rc2.d/S") for p in before), before

    dpkg(appliance, "-i", appliance.copy_in(appliance.deb))
    during = ntpsec_start_up(sb)
    if unit_path == "file":
        assert during[NTPSEC_UNIT] == before[NTPSEC_UNIT]
    else:
        assert during[NTPSEC_UNIT] == unit_path
    assert (KEPT_OFF in during[NTPSEC_DROP_IN]) if drop_in else NTPSEC_DROP_IN not in during
    if ADMINS_DROP_IN in before:
        assert during[ADMINS_DROP_IN] == before[ADMINS_DROP_IN]
    # The init script's rc links are disabled.
    assert not any(p.startswith("/etc/rc2.d/S") for p in during), during

    dpkg(appliance, "-r", NAME)
    assert ntpsec_start_up(sb) == before
    assert not sb.exists(STATE_DIR)
    dpkg(appliance, "-P", NAME)
    assert ntpsec_start_up(sb) == before


FAILING_UPDATE_RC = """#!/bin/sh
# update-rc.d refusing to touch ntpsec's links; any other call as usual.
[ "$1" = ntpsec ] && { echo "update-rc.d: ntpsec refused" >&2; exit 1; }
exec /usr/sbin/update-rc.d "$@"
"""


def test_a_failing_step_is_reported_and_the_rest_goes_on(sb):
    appliance = Appliance(sb)
    # Found first on the maintainer scripts' path.
    sb.write("/usr/local/sbin/update-rc.d", FAILING_UPDATE_RC, mode=0o755)
    before = ntpsec_start_up(sb)
    said = dpkg(appliance, "-i", appliance.copy_in(appliance.deb))
    assert "vyr: could not disable the rc links of /etc/init.d/ntpsec" in said
    assert installed_version(sb).endswith("install ok installed")
    # The unit is still masked; the links it could not disable are not
    # recorded, so the removal leaves them as they are.
    assert ntpsec_start_up(sb) == {**before, NTPSEC_UNIT: "-> /dev/null"}
    said = dpkg(appliance, "-r", NAME)
    assert "vyr: " not in said
    assert ntpsec_start_up(sb) == before


WANTED = "/etc/systemd/system/multi-user.target.wants/ntpsec.service"


def test_removal_after_an_earlier_release_enables_ntpsec_service_as_well(sb):
    """Earlier releases disabled ntpsec.service along with the rc links
    where they found its unit path taken (and so did not mask it), and
    recorded that as an empty file: the removal enables both again."""
    appliance = Appliance(sb)
    full_edit(sb)
    before = ntpsec_start_up(sb)
    assert before[WANTED].startswith("-> ")
    dpkg(appliance, "-i", appliance.copy_in(appliance.deb))
    sb.write(f"{STATE_DIR}/ntpsec-rc-enabled", "")
    disabled = sb.run(["systemctl", "--root=/", "--quiet", "disable", "ntpsec.service"],
                      env={"SYSTEMCTL_SKIP_SYSV": "1"})
    assert disabled.returncode == 0, disabled.stderr
    assert WANTED not in ntpsec_start_up(sb)
    dpkg(appliance, "-r", NAME)
    # Enabled again: the same links (systemctl now points them at the
    # edited unit in /etc) and rc links.
    after = ntpsec_start_up(sb)
    assert after.keys() == before.keys()
    assert {p: t for p, t in after.items() if p.startswith("/etc/rc")} == \
        {p: t for p, t in before.items() if p.startswith("/etc/rc")}
