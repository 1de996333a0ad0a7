"""The fixture of syncwarden's pass-by-pass tests (helpers in
tests/harness/wardenkit.py)."""

import pytest
from wardenkit import start_warden


@pytest.fixture
def warden(sb):
    """syncwarden started in the test's sandbox; clockset ends at once. The
    module takes wardenkit's SANDBOX, the stand-ins."""
    return start_warden(sb)
