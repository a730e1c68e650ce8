"""The same randomisation test (Student t, 9999 resamples) in quibrel,
scipy.stats.permutation_test and R's coin, on the same data in one run.

Two views, both best of several runs:
- per resampling, in process: the test call alone for scipy and coin; for
  quibrel, (time with R resamples - time with 1) / (R - 1), which leaves out
  process start and reading just as the others leave out their start-up;
- end to end: the whole command a user runs, from start to printed answer
  (python3 with scipy, Rscript with coin, the quibrel program).

    /usr/bin/python3 bench/compare_tools.py [--quibrel PATH] [--resamples R]
"""
import argparse
import os
import pathlib
import platform
import statistics
import subprocess
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
SIZES = (20, 200, 2001)

R_SCRIPT = r"""
suppressPackageStartupMessages(library(coin))
args <- commandArgs(trailingOnly = TRUE)
x <- scan(args[1], quiet = TRUE); y <- scan(args[2], quiet = TRUE); R <- as.integer(args[3])
repeats <- as.integer(args[4])
d <- data.frame(v = c(x, y), g = factor(rep(c("a", "b"), c(length(x), length(y)))))
best <- Inf
for (i in seq_len(repeats)) {
  t <- system.time(p <- pvalue(oneway_test(v ~ g, data = d, distribution = approximate(nresample = R))))[["elapsed"]]
  best <- min(best, t)
}
cat(best, p, "\n")
"""

SCIPY_SCRIPT = r"""
import sys
import numpy as np
from scipy import stats
x, y = np.loadtxt(sys.argv[1]), np.loadtxt(sys.argv[2])
def t(a, b, axis=-1):
    n1, n2 = a.shape[axis], b.shape[axis]
    m1, m2 = a.mean(axis=axis), b.mean(axis=axis)
    v = ((a - np.expand_dims(m1, axis)) ** 2).sum(axis=axis) + ((b - np.expand_dims(m2, axis)) ** 2).sum(axis=axis)
    return (m1 - m2) / np.sqrt(v / (n1 + n2 - 2) * (1 / n1 + 1 / n2))
r = stats.permutation_test((x, y), t, vectorized=True, n_resamples=int(sys.argv[3]), permutation_type="independent", random_state=1)
print(r.pvalue)
"""


def pooled_t(x, y, axis=-1):
    n1, n2 = x.shape[axis], y.shape[axis]
    m1, m2 = x.mean(axis=axis), y.mean(axis=axis)
    v = ((x - np.expand_dims(m1, axis)) ** 2).sum(axis=axis) + ((y - np.expand_dims(m2, axis)) ** 2).sum(axis=axis)
    return (m1 - m2) / np.sqrt(v / (n1 + n2 - 2) * (1 / n1 + 1 / n2))


def time_scipy(x, y, resamples):
    from scipy import stats
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        stats.permutation_test((x, y), pooled_t, vectorized=True, n_resamples=resamples,
                               permutation_type="independent", random_state=1)
        best = min(best, time.perf_counter() - start)
    return best


def time_command(cmd, runs=3):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, capture_output=True)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quibrel", default=str(ROOT / "build" / "release" / "quibrel"))
    parser.add_argument("--resamples", type=int, default=9999)
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    R = args.resamples
    inproc, e2e = [], []
    with tempfile.TemporaryDirectory() as tmp:
        rscript, pyscript = pathlib.Path(tmp) / "coin.R", pathlib.Path(tmp) / "scipy_test.py"
        rscript.write_text(R_SCRIPT)
        pyscript.write_text(SCIPY_SCRIPT)
        for n in SIZES:
            n1 = n // 2
            x = rng.normal(0.0, 1.0, n1)
            y = rng.normal(0.2, 1.0, n - n1)
            fx, fy = pathlib.Path(tmp) / f"x{n}.txt", pathlib.Path(tmp) / f"y{n}.txt"
            fx.write_text("\n".join(repr(v) for v in x) + "\n")
            fy.write_text("\n".join(repr(v) for v in y) + "\n")
            quibrel = lambda r: [args.quibrel, "-r", str(r), "--quiet", str(fx), str(fy)]
            q_full, q_one = time_command(quibrel(R), 7), time_command(quibrel(1), 7)
            coin_call = float(subprocess.run(["Rscript", str(rscript), str(fx), str(fy), str(R), "3"], check=True,
                                             capture_output=True, text=True).stdout.split()[0])
            inproc.append((n, (q_full - q_one) / (R - 1) * 1e6, time_scipy(x, y, R) / R * 1e6, coin_call / R * 1e6))
            e2e.append((n, q_full, time_command(["/usr/bin/python3", str(pyscript), str(fx), str(fy), str(R)]),
                        time_command(["Rscript", str(rscript), str(fx), str(fy), str(R), "1"])))
    print(f"# {time.strftime('%Y-%m-%d')}, {platform.machine()}, {os.cpu_count()} cores; Student t, "
          f"{R} resamples; best of several runs")
    print("per resampling, in process (us):")
    print(f"{'N':>5} {'quibrel':>9} {'scipy':>9} {'coin':>9} {'scipy/quibrel':>14} {'coin/quibrel':>13}")
    for n, q, s_, c in inproc:
        print(f"{n:>5} {q:>9.3f} {s_:>9.3f} {c:>9.3f} {s_ / q:>13.1f}x {c / q:>12.1f}x")
    print("end to end, whole command (ms):")
    print(f"{'N':>5} {'quibrel':>9} {'scipy':>9} {'coin':>9} {'scipy/quibrel':>14} {'coin/quibrel':>13}")
    for n, q, s_, c in e2e:
        print(f"{n:>5} {q * 1e3:>9.1f} {s_ * 1e3:>9.1f} {c * 1e3:>9.1f} {s_ / q:>13.1f}x {c / q:>12.1f}x")


if __name__ == "__main__":
    main()
