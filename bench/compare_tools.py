"""The same randomisation test (Student t) in quibrel, scipy.stats.permutation_test
and R's coin, on the same data in one run, at N = 20, 200, 2001 and 10^5 values
(two equal groups; beyond 2001 values quibrel takes its large-sample engine).

Two views, each the best of several runs:
- per resample: the cost of one more resample, (time with 2R resamples -
  time with R) / R, for every tool alike (R from MARGINAL_RESAMPLES): the
  test call for scipy and coin, the whole command for quibrel; process
  start, reading, set-up, starting threads and a new process's first slow
  milliseconds all cancel;
- end to end: the whole command a user runs, from start to printed answer
  (python3 with scipy, Rscript with coin, the quibrel program), R resamples
  (--resamples, 10^4).
quibrel runs on one thread (--threads 1) and with its default (every core).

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
SIZES = (20, 200, 2001, 100000)
# Resamples for the per-resample figure, (quibrel, scipy, coin) at each size:
# enough that R more take a good part of a second (R's clock counts
# milliseconds), few enough for scipy and coin at 10^5 values.
MARGINAL_RESAMPLES = {20: (1000000, 100000, 1000000), 200: (200000, 100000, 200000),
                      2001: (20000, 10000, 20000), 100000: (10000, 500, 500)}
# scipy and coin end to end at 10^5 values: fewer resamples too (scipy in
# batches of about 256 MB).
PEER_RESAMPLES = {100000: 500}

R_SCRIPT = r"""
suppressPackageStartupMessages(library(coin))
args <- commandArgs(trailingOnly = TRUE)
x <- scan(args[1], quiet = TRUE); y <- scan(args[2], quiet = TRUE); R <- as.integer(args[3])
repeats <- as.integer(args[4])
d <- data.frame(v = c(x, y), g = factor(rep(c("a", "b"), c(length(x), length(y)))))
call <- function(r) system.time(p <<- pvalue(oneway_test(v ~ g, data = d,
                                                          distribution = approximate(nresample = r))))[["elapsed"]]
best <- c(Inf, Inf)
for (i in seq_len(repeats)) best <- pmin(best, c(call(R), if (repeats > 1) call(2 * R) else Inf))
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
batch = max(1, 2 ** 25 // (len(x) + len(y)))
r = stats.permutation_test((x, y), t, vectorized=True, n_resamples=int(sys.argv[3]), batch=batch,
                           permutation_type="independent", random_state=1)
print(r.pvalue)
"""


def pooled_t(x, y, axis=-1):
    n1, n2 = x.shape[axis], y.shape[axis]
    m1, m2 = x.mean(axis=axis), y.mean(axis=axis)
    v = ((x - np.expand_dims(m1, axis)) ** 2).sum(axis=axis) + ((y - np.expand_dims(m2, axis)) ** 2).sum(axis=axis)
    return (m1 - m2) / np.sqrt(v / (n1 + n2 - 2) * (1 / n1 + 1 / n2))


def time_scipy(x, y, resamples, runs=3):
    from scipy import stats
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        stats.permutation_test((x, y), pooled_t, vectorized=True, n_resamples=resamples,
                               batch=max(1, 2 ** 25 // (len(x) + len(y))),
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
    parser.add_argument("--resamples", type=int, default=10000)
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    R = args.resamples
    cores = len(os.sched_getaffinity(0))
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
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
            peer_r = PEER_RESAMPLES.get(n, R)
            q_r, scipy_r, coin_r = MARGINAL_RESAMPLES[n]
            runs = 2 if n > 10000 else 5
            per, whole = {}, {}
            for threads in ("1", "0"):
                command = lambda r: [args.quibrel, "-r", str(r), "--threads", threads, "--quiet", str(fx), str(fy)]
                whole[threads] = time_command(command(R), runs)
                per[threads] = (time_command(command(2 * q_r), runs) - time_command(command(q_r), runs)) / q_r
            coin_once, coin_twice = (float(v) for v in subprocess.run(
                ["Rscript", str(rscript), str(fx), str(fy), str(coin_r), "3"], check=True, capture_output=True,
                text=True).stdout.split()[:2])
            scipy_per = (time_scipy(x, y, 2 * scipy_r) - time_scipy(x, y, scipy_r)) / scipy_r
            inproc.append((n, per["1"] * 1e6, per["0"] * 1e6, scipy_per * 1e6, (coin_twice - coin_once) / coin_r * 1e6))
            e2e.append((n, whole["1"], whole["0"],
                        time_command(["/usr/bin/python3", str(pyscript), str(fx), str(fy), str(peer_r)], 3), peer_r,
                        time_command(["Rscript", str(rscript), str(fx), str(fy), str(peer_r), "1"], 3)))
            print(f"  N = {n} done", flush=True)
    print(f"# {time.strftime('%Y-%m-%d')}, {platform.machine()}, {cores} cores, load average {load} at the start; "
          f"Student t; best of several runs")
    print("per resample: (time with 2R - time with R) / R (us):")
    print(f"{'N':>6} {'1 thread':>9} {f'{cores} threads':>10} {'speed-up':>8} {'scipy':>9} {'coin':>9} "
          f"{'coin/quibrel':>13}")
    for n, one, every, s_, c in inproc:
        print(f"{n:>6} {one:>9.3f} {every:>10.3f} {one / every:>7.2f}x {s_:>9.3f} {c:>9.3f} {c / every:>12.2f}x")
    print("end to end, whole command (ms; scipy and coin with the resamples given):")
    print(f"{'N':>6} {'1 thread':>9} {f'{cores} threads':>10} {'scipy':>9} {'coin':>9} {'peers R':>8}")
    for n, one, every, s_, r_, c in e2e:
        print(f"{n:>6} {one * 1e3:>9.1f} {every * 1e3:>10.1f} {s_ * 1e3:>9.1f} {c * 1e3:>9.1f} {r_:>8}")


if __name__ == "__main__":
    main()
