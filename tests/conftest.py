"""System tests: the harness (tests/harness) is importable as vyrsandbox."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "harness"))

import pytest  # noqa: E402

from vyrsandbox import Sandbox  # noqa: E402


@pytest.fixture
def sb(request):
    """A fresh sandbox for each test; a test module chooses its options with
    a module-level SANDBOX = dict(...) of Sandbox's keyword arguments."""
    with Sandbox(**getattr(request.module, "SANDBOX", {})) as sandbox:
        yield sandbox
