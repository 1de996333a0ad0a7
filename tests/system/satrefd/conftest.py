"""The satrefd system tests' sandbox: one with the receiver's port."""

import pytest
from vyrsandbox import Sandbox


@pytest.fixture
def sb():
    with Sandbox(ports=("ttyS0",)) as sandbox:
        yield sandbox
