"""Fixtures of vyrsnmp's system tests (helpers in snmpkit.py)."""

import pytest
from snmpkit import Agent
from vyrsandbox import Sandbox


@pytest.fixture
def agent_factory():
    """Agents, each in a sandbox of its own, stopped after the test."""
    opened = []

    def make(**options):
        sb = Sandbox(**options)
        opened.append(sb)
        sb.start()
        return Agent(sb)

    yield make
    for sb in opened:
        sb.stop()
