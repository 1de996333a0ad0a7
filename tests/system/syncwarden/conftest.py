"""Fixtures of syncwarden's system tests (helpers in wardenkit.py)."""

import pytest
from vyrsandbox import Sandbox
from wardenkit import STANDINS, STATE, Warden


@pytest.fixture
def sandbox_factory():
    """Sandboxes with the stand-ins in place and the alert reader running."""
    opened = []

    def make(hold_clockset=False, **options):
        overrides = dict(STANDINS)
        overrides.update(options.pop("overrides", {}))
        files = dict(options.pop("files", {}))
        if not hold_clockset:
            files[f"{STATE}/clockset.go"] = ""
        sb = Sandbox(overrides=overrides, files=files, **options)
        opened.append(sb)
        sb.start()
        sb.run(["mkdir", "-p", STATE])
        sb.write(f"{STATE}/ntpq.hold", "")
        sb.start_alert_reader()
        return sb

    yield make
    for sb in opened:
        sb.stop()


@pytest.fixture
def warden_factory(sandbox_factory):
    """Starts syncwarden (or command) in a new sandbox with every stand-in."""

    def make(command=None, hold_clockset=False, **options):
        w = Warden(sandbox_factory(hold_clockset=hold_clockset, **options))
        w.start(command)
        if hold_clockset:
            w.wait_clockset()
        return w

    return make


@pytest.fixture
def warden(warden_factory):
    """syncwarden started in a sandbox with every stand-in; clockset ends at once."""
    return warden_factory()
