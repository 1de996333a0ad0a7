"""cmake --install into an image (DESTDIR): the appliance's layout, nothing
of the tests, and an operator's settings never overwritten."""

import os
import subprocess

from vyrsandbox import build_dir

PROGRAMS = ("satrefd", "syncwarden", "supplyd", "addrwarden", "clockset", "diag", "ntpq")
FILES = (
    *(f"vyr/bin/{p}" for p in PROGRAMS),
    "vyr/lib/vyrsnmp.so", "vyr/lib/libvyrpsu.so", "vyr/include/vyrbase.h",
    "vyr/etc/tembor.conf", "vyr/etc/diag.conf",
    "usr/share/snmp/mibs/MORVANE-VYR-MIB.txt", "etc/snmp/snmpd.conf.d/vyr.conf",
    "vyr/libexec/await-port", "vyr/libexec/ntp-conf",
    "etc/init.d/vyr", "etc/default/vyr",
    "lib/systemd/system/vyr.service", "lib/systemd/system/vyr-satrefd.service",
    "lib/systemd/system/vyr-supplyd.service", "lib/systemd/system/vyr-syncwarden.service",
    "usr/share/doc/vyr/copyright", "usr/share/doc/vyr/changelog.gz",
    "usr/share/lintian/overrides/vyr",
    *(f"usr/share/man/man8/{page}.8.gz" for page in PROGRAMS + ("vyrsnmp",)),
    "usr/share/man/man5/tembor.conf.5.gz",
)


def install(root):
    result = subprocess.run(["cmake", "--install", str(build_dir())], capture_output=True,
                            text=True, env={**os.environ, "DESTDIR": str(root)})
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def tree(root):
    """Every file and link below root, relative to it."""
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root)
                  for f in files)


def test_install_tree_is_the_appliance_layout(tmp_path):
    install(tmp_path)
    lib = tmp_path / "vyr/lib"
    assert os.readlink(lib / "libvyrbase.so") == "libvyrbase.so.13"
    assert os.readlink(lib / "libvyrbase.so.13") == "libvyrbase.so.13.0"
    assert (lib / "libvyrbase.so.13.0").is_file()
    assert sorted(FILES + ("vyr/lib/libvyrbase.so", "vyr/lib/libvyrbase.so.13",
                           "vyr/lib/libvyrbase.so.13.0")) == tree(tmp_path)
    assert os.access(tmp_path / "etc/init.d/vyr", os.X_OK)
    snippet = (tmp_path / "etc/snmp/snmpd.conf.d/vyr.conf").read_text()
    directives = [line.split()[0] for line in snippet.splitlines()
                  if line.strip() and not line.startswith("#")]
    # It loads the plug-in and grants no access of its own.
    assert directives == ["dlmod"]
    assert "dlmod morvaneVYRAgentPluginObject /vyr/lib/vyrsnmp.so" in snippet


def test_install_keeps_the_operators_settings(tmp_path):
    install(tmp_path)
    edited = {"vyr/etc/tembor.conf": "DEBUG=1\n", "vyr/etc/diag.conf": "html=1\n",
              "etc/default/vyr": "SATREFD_PORT=ttyUSB0\n"}
    for path, text in edited.items():
        (tmp_path / path).write_text(text)
    output = install(tmp_path)
    for path, text in edited.items():
        assert (tmp_path / path).read_text() == text
        assert f"Keeping: {tmp_path / path}" in output
