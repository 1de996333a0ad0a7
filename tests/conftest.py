"""System tests: the harness (tests/harness) is on the module path, and every
test module gets its sandboxes from the fixtures here (harness/API.md)."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "harness"))

import pytest  # noqa: E402

from vyrsandbox import Sandbox  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "sandbox(**options): Sandbox keyword arguments of this test's sb, each "
        "replacing the module's SANDBOX entry of that name")


@pytest.fixture
def sb(request):
    """A fresh sandbox for each test, stopped after it: a module chooses
    Sandbox's keyword arguments with a module-level SANDBOX = dict(...), a
    test replaces some of them with @pytest.mark.sandbox(...)."""
    options = dict(getattr(request.module, "SANDBOX", {}))
    for marker in reversed(list(request.node.iter_markers("sandbox"))):
        options.update(marker.kwargs)
    with Sandbox(**options) as sandbox:
        yield sandbox


@pytest.fixture(scope="module")
def shared_sb(request):
    """One sandbox for every test of a module that takes it, with the
    module-level SHARED_SANDBOX = dict(...) options: for tests that only
    read or that put back what they change."""
    with Sandbox(**getattr(request.module, "SHARED_SANDBOX", {})) as sandbox:
        yield sandbox
