import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bindings" / "python"))
EXAMPLES = ROOT / "examples" / "data"
QUIBREL = os.environ.get("QUIBREL_EXE", str(ROOT / "build" / "release" / "quibrel"))
