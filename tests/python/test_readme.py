"""Every example of the README runs as shown and still prints what it shows.

The README's ```console blocks hold `$ build/release/quibrel ...` commands,
each followed by what it prints (if shown); ```python and ```r blocks are
whole scripts, each followed by a ```text block of what it prints (if
shown). Each runs in a scratch directory laid out like the checkout
(`examples/` and `build/release/quibrel` linked in), so files an example
writes land there. A shown output line must appear in what the example
prints, in order (blanks collapsed; a line `...` stands for lines left out).

The command runs as QUIBREL_EXE; Python finds the package in
bindings/python and its libraries as the other Python tests do
(QUIBREL_LIBRARY); the R examples run when QUIBREL_R_LIBS names a library
holding the installed R package (bindings/r/test.sh sets it: ctest's
RPackage), and are skipped otherwise.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import QUIBREL, ROOT

README = ROOT / "README.md"
FIRST_SCREEN = """```sh
scripts/run-example.sh   # a two-sample randomisation test on the bundled example data
scripts/test.sh          # every test (installs the Debian packages it needs first)
```"""
COMMAND = "build/release/quibrel"


def blocks():
    """(language, body, line number) of every fenced block, in order."""
    found, lang, body, start = [], None, [], 0
    for number, line in enumerate(README.read_text(encoding="utf-8").splitlines(), 1):
        if lang is None:
            m = re.match(r"^```(\w*)\s*$", line)
            if m:
                lang, body, start = m.group(1), [], number
        elif line.startswith("```"):
            found.append((lang, "\n".join(body) + "\n", start))
            lang = None
        else:
            body.append(line)
    assert lang is None, f"README.md: the block opened on line {start} is not closed"
    return found


def console_examples():
    """(command, shown output lines, line number) from the ```console blocks."""
    examples = []
    for lang, body, start in blocks():
        if lang != "console":
            continue
        lines = body.splitlines()
        i = 0
        while i < len(lines):
            line = lines[i]
            assert line.startswith("$ "), f"README.md line {start + 1 + i}: output before any command"
            command, at = line[2:], start + 1 + i
            while command.endswith("\\"):
                i += 1
                command = command[:-1] + " " + lines[i].strip()
            i += 1
            shown = []
            while i < len(lines) and not lines[i].startswith("$ "):
                shown.append(lines[i])
                i += 1
            examples.append((command, shown, at))
    return examples


def script_examples(language):
    """(script, shown output lines or None, line number) for ```python or ```r blocks."""
    found = blocks()
    examples = []
    for k, (lang, body, start) in enumerate(found):
        if lang != language:
            continue
        shown = None
        if k + 1 < len(found) and found[k + 1][0] == "text":
            shown = found[k + 1][1].splitlines()
        examples.append((body, shown, start))
    return examples


def line_ids(examples):
    return [f"line{line}" for *_, line in examples]


def squeeze(line):
    return " ".join(line.split())


def check_shown(shown, stdout, stderr, where):
    """Each shown line appears in stdout in order, or else in stderr."""
    out = [squeeze(line) for line in stdout.splitlines()]
    err = [squeeze(line) for line in stderr.splitlines()]
    at = 0
    for line in shown:
        want = squeeze(line)
        if not want or want == "...":
            continue
        try:
            at = out.index(want, at) + 1
        except ValueError:
            assert want in err, f"{where}: the README shows\n  {line}\nbut the example printed\n{stdout}{stderr}"


@pytest.fixture
def scratch(tmp_path):
    """A directory laid out like the checkout for the examples' paths."""
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    (tmp_path / "build" / "release").mkdir(parents=True)
    (tmp_path / "build" / "release" / "quibrel").symlink_to(os.path.abspath(QUIBREL))
    return tmp_path


def test_readme_starts_with_the_two_commands():
    text = README.read_text(encoding="utf-8")
    first_block = text[text.index("```"):]
    assert first_block.startswith(FIRST_SCREEN + "\n")
    assert text.index("```") < 40, "the two commands open the README"


def test_readme_has_examples_with_output():
    assert sum(1 for _, shown, _ in console_examples() if shown) >= 1
    assert sum(1 for _, shown, _ in script_examples("python") if shown) >= 1
    assert sum(1 for _, shown, _ in script_examples("r") if shown) >= 1
    # A quibrel command belongs in a ```console block, where it is run.
    for lang, body, start in blocks():
        if lang != "console":
            for line in body.splitlines():
                assert not line.startswith(COMMAND), f"README.md line {start}: a quibrel command outside a console block"


def test_every_data_file_named_is_shipped():
    text = README.read_text(encoding="utf-8")
    named = set(re.findall(r"examples/data/[\w.{},-]+", text))
    assert named
    for name in named:
        expanded = [name]
        m = re.search(r"\{([^}]*)\}", name)
        if m:
            expanded = [name[:m.start()] + part + name[m.end():] for part in m.group(1).split(",")]
        for path in expanded:
            assert (ROOT / path.rstrip(".,")).is_file(), f"README.md names {path}, not in examples/data"


@pytest.mark.parametrize("command,shown,line", console_examples(), ids=line_ids(console_examples()))
def test_console_example(scratch, command, shown, line):
    assert command.startswith(COMMAND + " "), f"README.md line {line}: {command}"
    p = subprocess.run(["bash", "-c", command], cwd=scratch, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, f"README.md line {line}: {command}\n{p.stdout}{p.stderr}"
    check_shown(shown, p.stdout, p.stderr, f"README.md line {line}")
    for written in re.findall(r"--(?:plot|output) (\S+)", command):
        assert (scratch / written).stat().st_size > 0, f"README.md line {line}: {written} not written"


@pytest.mark.parametrize("script,shown,line", script_examples("python"), ids=line_ids(script_examples("python")))
def test_python_example(scratch, script, shown, line):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "bindings" / "python"))
    if env.get("QUIBREL_LIBRARY"):  # the examples run elsewhere than the tests
        env["QUIBREL_LIBRARY"] = os.path.abspath(env["QUIBREL_LIBRARY"])
    p = subprocess.run([sys.executable, "-c", script], cwd=scratch, capture_output=True, text=True, env=env,
                       timeout=300)
    assert p.returncode == 0, f"README.md line {line}:\n{p.stdout}{p.stderr}"
    check_shown(shown or [], p.stdout, p.stderr, f"README.md line {line}")


@pytest.mark.parametrize("script,shown,line", script_examples("r"), ids=line_ids(script_examples("r")))
def test_r_example(scratch, script, shown, line):
    libs = os.environ.get("QUIBREL_R_LIBS")
    if not libs:
        pytest.skip("the R examples run from bindings/r/test.sh (ctest RPackage), which sets QUIBREL_R_LIBS")
    rscript = shutil.which("Rscript")
    assert rscript, "Rscript not found"
    (scratch / "example.R").write_text(script, encoding="utf-8")
    env = dict(os.environ, R_LIBS=libs)
    p = subprocess.run([rscript, "example.R"], cwd=scratch, capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode == 0, f"README.md line {line}:\n{p.stdout}{p.stderr}"
    check_shown(shown or [], p.stdout, p.stderr, f"README.md line {line}")
