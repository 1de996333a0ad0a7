"""Every program and library of the firmware's Debian package carries
Debian's hardening, as readelf sees it:

- BIND_NOW: every symbol bound at start, so the relocations can be made
  read-only (DT_FLAGS BIND_NOW or DT_FLAGS_1 NOW);
- RELRO: a GNU_RELRO segment;
- PIE: a program (a file with an interpreter) is position-independent
  (ET_DYN with DT_FLAGS_1 PIE); a library is ET_DYN anyway;
- the stack protector (__stack_chk_fail imported) in every file that has a
  stack buffer: a local variable kept in a function's frame (DW_OP_fbreg)
  whose type is an array or holds one, as the file's debug information
  shows. Those are the functions -fstack-protector-strong always guards; a
  file without any may go without the canary. The package's files are
  stripped: the debug information is read from the build tree's copy with
  the same build id;
- fortified libc calls (some __*_chk imported) in every file that imports a
  function the C library also has a checked __<name>_chk variant of. The
  compiler keeps the plain call where it cannot tell the buffer's size, so
  one checked call is all a fortified file is sure to show.

The second test builds small programs with and without each flag and shows
that the check finds what each build leaves out."""

import re
import subprocess
from functools import lru_cache
from pathlib import Path

import pytest
from vyrpackage import package_path
from vyrsandbox import build_dir

PROGRAMS = ("satrefd", "syncwarden", "supplyd", "addrwarden", "clockset", "diag", "ntpq")
LIBRARIES = ("libvyrbase.so.13.0", "vyrsnmp.so", "libvyrpsu.so")
# Where the build puts what the package ships (programs in bin/, libraries in lib/).
BUILD_OUTPUTS = ("bin", "lib")

DIE = re.compile(r"^\s*<(\d+)><([0-9a-f]+)>: Abbrev Number: \d+(?: \((DW_TAG_\w+)\))?")
ATTRIBUTE = re.compile(r"^\s*<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(.*)$")
REFERENCE = re.compile(r"<0x([0-9a-f]+)>")
AGGREGATES = {"DW_TAG_structure_type", "DW_TAG_class_type", "DW_TAG_union_type"}
QUALIFIERS = {"DW_TAG_typedef", "DW_TAG_const_type", "DW_TAG_volatile_type",
              "DW_TAG_atomic_type", "DW_TAG_restrict_type"}
REFERENCES = ("DW_AT_type", "DW_AT_abstract_origin", "DW_AT_specification")

# The flags as the firmware's build gives them.
HARDENING = ["-O2", "-g", "-fstack-protector-strong", "-fstack-clash-protection",
             "-fcf-protection", "-D_FORTIFY_SOURCE=2", "-fPIE", "-pie", "-Wl,-z,relro,-z,now"]


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


def build_id(path):
    found = re.search(r"Build ID: ([0-9a-f]+)", readelf("-n", str(path)))
    return found[1] if found else None


def imported(path):
    """The names of the functions and data the file takes from other objects."""
    names = set()
    for line in readelf("--dyn-syms", str(path)).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


@lru_cache(maxsize=None)
def fortifiable():
    """The functions the C library has a checked __<name>_chk variant of."""
    libc = subprocess.run(["gcc", "-print-file-name=libc.so.6"], check=True,
                          capture_output=True, text=True).stdout.strip()
    names = set()
    for line in readelf("--dyn-syms", libc).splitlines():
        found = re.search(r"\s__(\w+)_chk(@|$)", line)
        if found:
            names.add(found[1])
    return frozenset(names)


def stack_buffers(debug_path):
    """The frame-held local variables of debug_path whose type is or holds an
    array, by name; None when the file has no debug information."""
    if ".debug_info" not in readelf("-S", str(debug_path)):
        return None
    dies = {}
    parents = []
    current = None
    for line in readelf("--debug-dump=info", str(debug_path)).splitlines():
        die = DIE.match(line)
        if die:
            depth, offset, tag = int(die[1]), int(die[2], 16), die[3]
            if tag is None:  # the end of a list of children
                current = None
                continue
            del parents[depth:]
            current = dies[offset] = {"tag": tag, "children": []}
            if parents:
                dies[parents[-1]]["children"].append(offset)
            parents.append(offset)
            continue
        attribute = ATTRIBUTE.match(line)
        if attribute is None or current is None:
            continue
        name, value = attribute[1], attribute[2]
        if name in REFERENCES:
            reference = REFERENCE.search(value)
            if reference:
                current[name] = int(reference[1], 16)
        elif name in ("DW_AT_location", "DW_AT_name"):
            current[name] = value

    holds_array = {}

    def is_buffer_type(offset):
        if offset in holds_array:
            return holds_array[offset]
        holds_array[offset] = False  # a type that contains itself holds no array through that
        die = dies.get(offset, {"tag": None})
        if die["tag"] == "DW_TAG_array_type":
            result = True
        elif die["tag"] in AGGREGATES:
            result = any(is_buffer_type(dies[child]["DW_AT_type"]) for child in die["children"]
                         if "DW_AT_type" in dies[child])
        elif die["tag"] in QUALIFIERS and "DW_AT_type" in die:
            result = is_buffer_type(die["DW_AT_type"])
        else:
            result = False
        holds_array[offset] = result
        return result

    def declared(die, attribute):
        """The attribute, also where an inlined copy takes it from its origin."""
        while die is not None and attribute not in die:
            origin = die.get("DW_AT_abstract_origin", die.get("DW_AT_specification"))
            die = dies.get(origin)
        return None if die is None else die[attribute]

    return sorted({str(declared(die, "DW_AT_name")).split(": ")[-1]
                   for die in dies.values()
                   if die["tag"] == "DW_TAG_variable"
                   and "DW_OP_fbreg" in die.get("DW_AT_location", "")
                   and declared(die, "DW_AT_type") is not None
                   and is_buffer_type(declared(die, "DW_AT_type"))})


def findings(path, debug_path):
    """What the file lacks of the hardening, as a list of property names."""
    header = readelf("-h", "-l", "-d", str(path))
    file_type = re.search(r"^\s*Type:\s+(\w+)", header, re.M)[1]
    program = re.search(r"^\s*INTERP\s", header, re.M) is not None
    flags_1 = re.search(r"\(FLAGS_1\)\s+Flags:(.*)$", header, re.M)
    flags_1 = flags_1[1].split() if flags_1 else []
    imports = imported(path)
    missing = []
    if not (re.search(r"\(BIND_NOW\)|\(FLAGS\)\s.*\bBIND_NOW", header) or "NOW" in flags_1):
        missing.append("BIND_NOW")
    if not re.search(r"^\s*GNU_RELRO\s", header, re.M):
        missing.append("RELRO")
    if file_type != "DYN" or (program and "PIE" not in flags_1):
        missing.append("PIE")
    buffers = stack_buffers(debug_path)
    if buffers is None:
        missing.append("debug information")
    elif buffers and "__stack_chk_fail" not in imports:
        missing.append("stack protector")
    checked = {name for name in imports if re.fullmatch(r"__\w+_chk", name)}
    if imports & fortifiable() and not checked:
        missing.append("fortify")
    return missing


def unstripped_copies():
    """The build tree's programs and libraries by build id."""
    copies = {}
    for output in BUILD_OUTPUTS:
        for path in (Path(build_dir()) / output).iterdir():
            if path.is_file() and not path.is_symlink() and is_elf(path):
                copies[build_id(path)] = path
    return copies


def test_every_program_and_library_of_the_package_is_hardened(tmp_path):
    subprocess.run(["dpkg-deb", "-x", str(package_path()), str(tmp_path)], check=True)
    shipped = [path for path in sorted(tmp_path.rglob("*"))
               if path.is_file() and not path.is_symlink() and is_elf(path)]
    assert sorted(path.name for path in shipped) == sorted(PROGRAMS + LIBRARIES)
    copies = unstripped_copies()
    lacking = {}
    for path in shipped:
        copy = copies.get(build_id(path))
        assert copy is not None, f"{path.name}: no copy with its build id in {build_dir()}"
        missing = findings(path, copy)
        if missing:
            lacking[str(path.relative_to(tmp_path))] = missing
    assert lacking == {}


BUFFERS = r"""
#include <stdio.h>
int main(void)
{
    char line[64];
    if (fgets(line, sizeof line, stdin) == NULL)
        return 1;
    char copy[80];
    snprintf(copy, sizeof copy, "<%s>", line);
    return puts(copy) < 0;
}
"""
NO_BUFFERS = r"""
#include <stdlib.h>
int main(int argc, char **argv)
{
    return argc > 1 ? atoi(argv[1]) : 0;
}
"""


def without(*flags):
    return [flag for flag in HARDENING if flag not in flags]


@pytest.mark.parametrize("source, flags, missing", [
    (BUFFERS, HARDENING, []),
    (BUFFERS, without("-Wl,-z,relro,-z,now") + ["-Wl,-z,relro"], ["BIND_NOW"]),
    (BUFFERS, without("-Wl,-z,relro,-z,now") + ["-Wl,-z,norelro,-z,now"], ["RELRO"]),
    (BUFFERS, without("-fPIE", "-pie") + ["-fno-PIE", "-no-pie"], ["PIE"]),
    (BUFFERS, without("-fstack-protector-strong") + ["-fno-stack-protector"],
     ["stack protector"]),
    (BUFFERS, without("-D_FORTIFY_SOURCE=2"), ["fortify"]),
    (BUFFERS, without("-g"), ["debug information"]),
    (BUFFERS, without("-fPIE", "-pie") + ["-fPIC", "-shared"], []),
    # Nothing to guard and nothing to fortify: neither is asked for.
    (NO_BUFFERS, without("-fstack-protector-strong", "-D_FORTIFY_SOURCE=2"), []),
], ids=["hardened", "lazy-binding", "no-relro", "no-pie", "no-stack-protector", "no-fortify",
        "no-debug-information", "library", "no-buffers-no-calls"])
def test_the_check_finds_what_a_build_leaves_out(tmp_path, source, flags, missing):
    (tmp_path / "fixture.c").write_text(source)
    built = tmp_path / "fixture"
    subprocess.run(["gcc", *flags, "-o", str(built), str(tmp_path / "fixture.c")], check=True)
    assert findings(built, built) == missing
