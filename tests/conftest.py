"""System tests: the harness (tests/harness) is importable as vyrsandbox."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "harness"))
