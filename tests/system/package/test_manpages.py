"""The manual pages as the package ships them: one in section 8 for every
program in /vyr/bin and for the SNMP agent plug-in, and tembor.conf(5),
each compressed as Debian's policy asks (gzip -9n) and formatted by man
without a warning; the plug-in's page names every object of the MIB module
with its identifier."""

import os
import re
import subprocess

import pytest
from vyrpackage import package_path

MAN = "usr/share/man"
PAGES_BEYOND_PROGRAMS = (f"{MAN}/man8/vyrsnmp.8.gz", f"{MAN}/man5/tembor.conf.5.gz")
MIB = "usr/share/snmp/mibs/MORVANE-VYR-MIB.txt"
MODULE = "morvaneVYRAgentPluginObject"  # the name snmpd loads the plug-in under
# gzip's header: flags (no file name), modification time (none), extra
# flags (2: the slowest, best compression).
GZIP_9N = {3: b"\x00", 4: b"\x00\x00\x00\x00", 8: b"\x02"}


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    root = tmp_path_factory.mktemp("package")
    subprocess.run(["dpkg-deb", "-x", str(package_path()), str(root)], check=True)
    return root


def pages(root):
    return sorted(str(path.relative_to(root)) for path in (root / MAN).rglob("*.gz"))


def man(page, *options):
    return subprocess.run(["man", *options, "-l", str(page)], capture_output=True, text=True,
                          env={**os.environ, "MANWIDTH": "200", "LC_ALL": "C.UTF-8"})


def test_every_program_has_a_page(unpacked):
    programs = sorted(path.name for path in (unpacked / "vyr/bin").iterdir())
    assert programs
    assert pages(unpacked) == sorted([f"{MAN}/man8/{name}.8.gz" for name in programs] +
                                     list(PAGES_BEYOND_PROGRAMS))


def test_every_page_is_compressed_and_formats_without_a_warning(unpacked):
    faults = {}
    for page in pages(unpacked):
        header = (unpacked / page).read_bytes()[:10]
        wrong = [offset for offset, value in GZIP_9N.items()
                 if header[offset:offset + len(value)] != value]
        result = man(unpacked / page, "--warnings")
        if wrong or result.returncode != 0 or result.stderr or not result.stdout:
            faults[page] = (wrong, result.returncode, result.stderr)
    assert faults == {}


def test_the_plugin_page_names_every_object_with_its_identifier(unpacked):
    mib = (unpacked / MIB).read_text()
    enterprise = re.search(r"::= \{ enterprises (\d+) \}", mib)[1]
    groups = dict(re.findall(r"^(\w+)\s+OBJECT IDENTIFIER ::= \{ morvaneVYRObjects (\d+) \}",
                             mib, re.M))
    objects = {name: f".{groups[group]}.{member}" for name, group, member in
               re.findall(r"^(\w+) OBJECT-TYPE.*?::= \{ (\w+) (\d+) \}", mib, re.M | re.S)}
    assert len(objects) == 16

    text = man(unpacked / f"{MAN}/man8/vyrsnmp.8.gz", "--no-hyphenation",
               "--no-justification").stdout
    assert MODULE in text and f".1.3.6.1.4.1.{enterprise}.1.1" in text
    listed = {name: re.search(rf"^\s*{name}, (\.[\d.]+?)(?:\.0)?, ", text, re.M)
              for name in objects}
    assert {name: found and found[1] for name, found in listed.items()} == objects
    assert set(re.findall(r"morvaneVYR\w+", text)) - {MODULE} == set(objects)
