import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples" / "data"


@pytest.fixture(scope="session")
def quibrel_exe():
    return os.path.abspath(os.environ.get("QUIBREL_EXE", str(ROOT / "build" / "release" / "quibrel")))


@pytest.fixture(scope="session")
def quibrel(quibrel_exe):
    """Runs the built tool; returns (exit status, stdout, stderr)."""
    exe = quibrel_exe

    def run(*args, stdin=None, cwd=None):
        p = subprocess.run([exe, *map(str, args)], input=stdin, capture_output=True, timeout=120, cwd=cwd)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    return run
