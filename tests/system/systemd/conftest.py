"""The systemd tests' appliance: one booted container per module (box),
synchronised before and after each test that takes appliance."""

import pytest
from systemdkit import booted_appliance, restarted_if_stopped, wait_synchronised


@pytest.fixture(scope="module")
def box():
    with booted_appliance() as container:
        yield container


@pytest.fixture
def appliance(box):
    """The synchronised appliance, before and after the test."""
    wait_synchronised(box)
    yield box
    restarted_if_stopped(box)
