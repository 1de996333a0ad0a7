"""supplyd's supply states on the simulated supply port: the log, the
ShmPSU record, the flag files and the console tones of every change."""

import os
import stat

import pytest

from supplydkit import (FLAG_FILES, LOG_INFO, PORT, TONE_BOTH_ON, TONE_SUPPLY_OFF,
                             block_supply_record, start_daemon, supplies, texts, wait_effects,
                             wait_texts)
from vyrsandbox import wait_for

STARTED = ["Supplyd started.", "Entering daemon mode"]
BOTH_ON = "PSU 1: On, PSU 2: On"


SANDBOX = dict(ports=("ttyS0", PORT))


def test_both_on_is_acted_on_once(sb):
    supplies(sb, True, True)
    pid = start_daemon(sb)
    wait_texts(sb, STARTED + [BOTH_ON])
    assert all(r["level"] == LOG_INFO for r in sb.syslog("supplyd"))
    wait_effects(sb, (1, 1), (True, True), [TONE_BOTH_ON])
    for path in FLAG_FILES:
        assert stat.S_IMODE(sb.stat(path).st_mode) == 0o644
    # Detached into a session of its own.
    assert sb.run(["ps", "-o", "sid=", "-p", str(pid)]).stdout.strip() == str(pid)

    # Later polls with the same lines do nothing.
    sb.set_psu(updated=0)
    with pytest.raises(AssertionError):
        wait_for(lambda: len(texts(sb)) > 3 or sb.psu()["updated"], timeout=4)
    assert sb.tones() == [TONE_BOTH_ON]


def test_neither_supply_is_single_supply_mode(sb):
    supplies(sb, False, False)
    start_daemon(sb)
    wait_texts(sb, STARTED + ["Single PSU mode."])
    wait_effects(sb, (1, 0), (False, False), [])


def test_each_supply_going_off_and_coming_back(sb):
    supplies(sb, True, True)
    start_daemon(sb, umask=0o077)
    wait_texts(sb, STARTED + [BOTH_ON])
    wait_effects(sb, (1, 1), (True, True), [TONE_BOTH_ON])
    assert [stat.S_IMODE(sb.stat(p).st_mode) for p in FLAG_FILES] == [0o600, 0o600]

    steps = [
        ((False, True), "PSU 1: Off", 2, (False, True), TONE_SUPPLY_OFF),
        ((True, True), BOTH_ON, 1, (True, True), TONE_BOTH_ON),
        ((True, False), "PSU 2: Off", 3, (True, False), TONE_SUPPLY_OFF),
        ((False, False), "Single PSU mode.", 0, (True, False), None),
        ((True, True), BOTH_ON, 1, (True, True), TONE_BOTH_ON),
        ((False, False), "Single PSU mode.", 0, (True, True), None),
    ]
    logged = STARTED + [BOTH_ON]
    tones = [TONE_BOTH_ON]
    for lines, text, state, files, tone in steps:
        sb.set_psu(updated=0)
        supplies(sb, *lines)
        logged.append(text)
        wait_texts(sb, logged)
        if tone is not None:
            tones.append(tone)
        wait_effects(sb, (1, state), files, tones, message=text)


def own_flag_file(sb, path):
    info = os.lstat(sb.path(path, follow=False))
    return stat.S_ISREG(info.st_mode) and info.st_uid == 0 and info.st_nlink == 1


def test_flag_files_replace_whatever_was_planted_and_never_follow_it(sb):
    target = "/vyr/tmp/planted"
    sb.write(target, "kept\n")
    sb.run("mkdir /tmp/_psu1")
    sb.run(f"ln -s {target} /tmp/_psu2")
    supplies(sb, True, True)
    start_daemon(sb)
    # A directory is the one thing that is not removed: that flag fails, and
    # the other is still made, in place of the link.
    failed = [BOTH_ON, "Failed to create /tmp/_psu1"]
    wait_texts(sb, STARTED + failed)
    wait_effects(sb, (1, 1), (True, True), [TONE_BOTH_ON])
    assert own_flag_file(sb, "/tmp/_psu2")
    assert sb.read(target) == "kept\n"

    # A FIFO with no reader, and someone else's file, in place of the daemon's own.
    sb.run("rmdir /tmp/_psu1 && mkfifo /tmp/_psu1")
    supplies(sb, False, True)
    wait_texts(sb, STARTED + failed + ["PSU 1: Off"])
    wait_effects(sb, (1, 2), (False, True), [TONE_BOTH_ON, TONE_SUPPLY_OFF])
    sb.run("mkfifo /tmp/_psu1")
    sb.remove("/tmp/_psu2")
    sb.write("/tmp/_psu2", "")
    os.chown(sb.path("/tmp/_psu2"), 65534, 65534)
    supplies(sb, True, True)
    wait_texts(sb, STARTED + failed + ["PSU 1: Off", BOTH_ON])
    wait_effects(sb, (1, 1), (True, True), [TONE_BOTH_ON, TONE_SUPPLY_OFF, TONE_BOTH_ON])
    assert own_flag_file(sb, "/tmp/_psu1") and own_flag_file(sb, "/tmp/_psu2")
    assert sb.read(target) == "kept\n"


def test_changes_are_acted_on_without_the_supply_record(sb):
    block_supply_record(sb)
    supplies(sb, True, True)
    start_daemon(sb)
    wait_texts(sb, STARTED + [BOTH_ON])
    wait_effects(sb, None, (True, True), [TONE_BOTH_ON])
    supplies(sb, True, False)
    wait_texts(sb, STARTED + [BOTH_ON, "PSU 2: Off"])
    wait_effects(sb, None, (True, False), [TONE_BOTH_ON, TONE_SUPPLY_OFF])
