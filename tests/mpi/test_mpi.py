"""quibrel-mpi under mpirun against the one-process quibrel.

A run split over P processes must print, byte for byte, what one process
prints: every rank evaluates its own range of resamples (or of the exact
enumeration) and rank 0 merges the counts, the kept statistics (the
histogram, --plot) and a screen's max-T counts. The fixtures are small
and made here; each case runs P = 1, 2, 3 with varied threads. Faults: a
killed rank and an interrupted job end with a message, a nonzero status
and no output file.
"""
import os
import pathlib
import random
import signal
import subprocess
import time

import pytest

QUIBREL = os.environ["QUIBREL_EXE"]
QUIBREL_MPI = os.environ["QUIBREL_MPI_EXE"]
MPIEXEC = os.environ.get("MPIEXEC", "mpirun")


def mpirun(processes):
    return [MPIEXEC, "--oversubscribe", "--allow-run-as-root", "-n", str(processes), QUIBREL_MPI]


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    d = tmp_path_factory.mktemp("mpi")
    rng = random.Random(20261216)

    def column(name, n, shift):
        (d / name).write_text("".join(f"{rng.gauss(shift, 1):.4f}\n" for _ in range(n)))

    column("a.txt", 30, 0)  # the library engine: 55 values, keyed shuffles composed
    column("b.txt", 25, 0.4)
    column("x.txt", 300, 0)  # the large engine
    column("y.txt", 280, 0.1)
    column("s.txt", 8, 0)  # exact: 24310 splits
    column("t.txt", 9, 0.7)
    rows = ["grp," + ",".join(f"v{j}" for j in range(12))]
    for i in range(26):
        g = "A" if i < 12 else "B"
        rows.append(g + "," + ",".join(f"{rng.gauss(0.9 if g == 'A' and j < 3 else 0, 1):.3f}" for j in range(12)))
    (d / "wide.csv").write_text("\n".join(rows) + "\n")
    # Complete blocks: 7 blocks of 3 treatments, (3!)^7 = 279936 relabellings.
    (d / "blocks.csv").write_text("a,b,c\n" + "".join(
        ",".join(f"{rng.gauss(0.3 * j, 1):.2f}" for j in range(3)) + "\n" for _ in range(7)))
    # Three groups within three blocks, two of each a block: 90^3 relabellings.
    (d / "strata.csv").write_text("g,block,y\n" + "".join(
        f"{g},{b},{rng.gauss(0.5 * 'ABC'.index(g), 1):.2f}\n" for b in range(3) for g in "AABBCC"))
    # 12 subjects, 6 in each group: 924 splits, some blocks of them a rank.
    (d / "small.csv").write_text("\n".join(row for i, row in enumerate(rows) if i <= 6 or 13 <= i <= 18) + "\n")
    return d


# Each case: the command's arguments (files in the data folder). --histogram
# and -s diff keep every resampled statistic and the thresholds of the
# interval for a shift, which are merged across ranks too.
CASES = {
    "library-monte-carlo": ["a.txt", "b.txt", "--engine", "library", "-r", "4000", "-s", "diff", "--histogram"],
    # 580 values: every rank but 0 starts past 10^6 draws in, where its generator jumps.
    "library-generator-jump": ["x.txt", "y.txt", "--engine", "library", "-r", "6000", "-s", "t"],
    "large-monte-carlo": ["x.txt", "y.txt", "--engine", "large", "-r", "4000", "-s", "ranksum", "--histogram"],
    "exact": ["s.txt", "t.txt", "--exact", "-s", "diff", "--histogram"],
    "library-sign-flips": ["--paired", "a.txt", "a.txt", "--mu", "0.2", "--engine", "library", "-r", "3000",
                           "--histogram"],
    "screen-maxT": ["--wide", "wide.csv", "--group", "grp", "--engine", "library", "-r", "3000", "--adjust",
                    "maxT-step-down,maxT-single-step,minP-step-down,BH"],
    "screen-exact": ["--wide", "small.csv", "--group", "grp", "--exact", "--adjust", "maxT-step-down"],
    "complete-blocks": ["--complete-blocks", "blocks.csv", "-s", "page", "-r", "3000", "--histogram"],
    "complete-blocks-exact": ["--complete-blocks", "blocks.csv", "-s", "friedman", "--exact"],
    "strata-k-groups": ["--long", "strata.csv", "--group", "g", "--value", "y", "--block", "block", "-s", "kruskal",
                        "-r", "3000", "--histogram"],
    "strata-k-groups-exact": ["--long", "strata.csv", "--group", "g", "--value", "y", "--block", "block",
                              "--exact"],
}
# (processes, threads): one and several of each.
LAYOUTS = [(1, 1), (2, 2), (3, 1)]


def run(command, cwd, timeout=120):
    p = subprocess.run(command, cwd=cwd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


@pytest.mark.parametrize("case", sorted(CASES))
def test_same_bytes_as_one_process(data, case):
    args = CASES[case] + ["--json"]
    status, expected, err = run([QUIBREL, *args, "--threads", "1"], data)
    assert status == 0, err
    for processes, threads in LAYOUTS:
        status, out, err = run(mpirun(processes) + args + ["--threads", str(threads)], data)
        assert status == 0, f"P={processes}: {err}"
        assert out == expected, f"{case}: P={processes}, threads={threads} differs from one process"


def test_plot_of_the_null_distribution(data):
    args = CASES["library-monte-carlo"]
    assert run([QUIBREL, *args, "--plot", "one.svg"], data)[0] == 0
    assert run(mpirun(3) + args + ["--plot", "three.svg"], data)[0] == 0
    assert (data / "one.svg").read_bytes() == (data / "three.svg").read_bytes()


def test_input_error_reported_once(data):
    status, out, err = run(mpirun(3) + ["a.txt", "missing.txt"], data)
    assert status == 1
    assert out == b""
    # Said once, by rank 0 (mpirun adds a note of its own on the status).
    ours = [line for line in err.splitlines() if line.startswith("quibrel")]
    assert ours == ["quibrel: missing.txt: No such file or directory"], err


def ranks_of(parent):
    """{rank: pid} of mpirun's children, read from their environment."""
    ranks = {}
    for child in pathlib.Path("/proc").glob("[0-9]*"):
        try:
            if int((child / "stat").read_text().rsplit(")", 1)[1].split()[1]) != parent:
                continue
            env = (child / "environ").read_bytes().split(b"\0")
        except (OSError, ValueError, IndexError):
            continue
        for item in env:
            if item.startswith(b"OMPI_COMM_WORLD_RANK="):
                ranks[int(item.split(b"=", 1)[1])] = int(child.name)
    return ranks


def start_long_job(data, output):
    # Long enough to be stopped midway (about a minute), stopped within seconds.
    job = subprocess.Popen(mpirun(3) + ["x.txt", "y.txt", "--engine", "large", "-r", "1e9", "--threads", "1",
                                        "--json", "--output", output],
                           cwd=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Into the resamples (past MPI's start and the reading): every rank has
    # had half a second of processor time.
    deadline = time.monotonic() + 60
    while True:
        ranks = ranks_of(job.pid)
        if len(ranks) == 3 and all(cpu_seconds(pid) >= 0.5 for pid in ranks.values()):
            return job
        assert time.monotonic() < deadline and job.poll() is None, "the ranks did not start"
        time.sleep(0.05)


def cpu_seconds(pid):
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def finish(job):
    try:
        out, err = job.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        job.kill()
        pytest.fail("the job did not end")
    return job.returncode, out, err.decode(errors="replace")


def assert_nothing_left(data, output, ranks):
    assert not (data / output).exists() and not (data / (output + ".tmp")).exists()
    deadline = time.monotonic() + 10
    while any(pathlib.Path(f"/proc/{pid}").exists() and
              (pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z")
              for pid in ranks.values()):
        assert time.monotonic() < deadline, "ranks still running"
        time.sleep(0.1)


def test_killed_rank_ends_the_job(data):
    job = start_long_job(data, "killed.json")
    ranks = ranks_of(job.pid)
    os.kill(ranks[1], signal.SIGKILL)
    status, out, err = finish(job)
    assert status != 0
    assert out == b""
    assert "rank 1" in err and "signal 9" in err, err
    assert_nothing_left(data, "killed.json", ranks)


def test_interrupt_cancels_the_job(data):
    job = start_long_job(data, "interrupted.json")
    ranks = ranks_of(job.pid)
    job.send_signal(signal.SIGINT)
    status, out, err = finish(job)
    assert status != 0
    assert out == b""
    assert "interrupted" in err, err
    assert_nothing_left(data, "interrupted.json", ranks)
