"""A screen of many variables (two-sided pooled t, Westfall-Young max-T
step-down) in quibrel, Bioconductor's multtest (mt.maxT, "t.equalvar",
side "abs") and coin (independence_test with every variable as a response,
pvalue(method = "step-down")), on the same data in one run.

Data: 3000 variables x 40 subjects (27 / 13), standard normal with five
variables shifted, the shape of a small expression study. The figure is the
cost of one more resample, (time with 2R - time with R) / R (coin: its
whole call at 2R over 2R, as set-up dominates it), each tool
timed inside its own process (quibrel through Python, in process, on one
thread and on every core; the peers by system.time in R), so that start-up,
reading and set-up cancel; best of --repeats. Beside it, in the same run,
quibrel_screen_bench's per-resample figures of a whole screen, of its
resampling loop alone (a screen of 2R resamples less one of R) and of BLAS
alone on the same shapes.

Then the large case: 20,000 variables x 100 subjects (50 / 50) x 10^5
resamples through the command, wall time and peak resident memory
(--large to run it; it takes minutes).

    /usr/bin/python3 bench/compare_screen.py [--build build/ci] [--resamples R] [--large]
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]

R_SCRIPT = r"""
suppressPackageStartupMessages({library(multtest); library(coin)})
args <- commandArgs(trailingOnly = TRUE)
X <- as.matrix(read.csv(args[1], header = FALSE))  # variables x subjects
cl <- scan(args[2], quiet = TRUE)
R <- as.integer(args[3]); Rcoin <- as.integer(args[4]); repeats <- as.integer(args[5])
mt <- function(r) system.time(invisible(capture.output(m <<- mt.maxT(X, cl, test = "t.equalvar", side = "abs",
                                                                      B = r))))[["elapsed"]]
Y <- as.data.frame(t(X)); g <- factor(cl)
f <- as.formula(paste(paste(names(Y), collapse = "+"), "~ g"))
d <- cbind(Y, g = g)
ci <- function(r) system.time(p <<- pvalue(independence_test(f, data = d, distribution = approximate(nresample = r)),
                                           method = "step-down"))[["elapsed"]]
best <- c(Inf, Inf, Inf, Inf)
for (i in seq_len(repeats)) best <- pmin(best, c(mt(R), mt(2 * R), ci(Rcoin), ci(2 * Rcoin)))
cat(best, "\n")
cat(m$adjp[order(m$index)][1:5], "\n")
"""


def marginal(t1, t2, r):
    return (t2 - t1) / r


def quibrel_marginal(x, groups, resamples, threads, repeats):
    sys.path.insert(0, str(ROOT / "bindings" / "python"))
    import quibrel
    a, b = x[:, groups == 0], x[:, groups == 1]  # variables x subjects
    best = [float("inf"), float("inf")]
    result = None
    for _ in range(repeats):
        for i, r in enumerate((resamples, 2 * resamples)):
            start = time.perf_counter()
            result = quibrel.permutation_tests(a, b, axis=1, resamples=r, threads=threads, adjust="maxT-step-down")
            best[i] = min(best[i], time.perf_counter() - start)
    return marginal(best[0], best[1], resamples), result


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=str(ROOT / "build" / "ci"))
    p.add_argument("--resamples", type=int, default=2000)
    p.add_argument("--coin-resamples", type=int, default=1000)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--large", action="store_true")
    args = p.parse_args()
    build = pathlib.Path(args.build)
    os.environ.setdefault("QUIBREL_LIBRARY", str(build / "src" / "libQuibrel1.so.1"))

    rng = np.random.default_rng(2026)
    variables, n1, n2 = 3000, 27, 13
    x = rng.standard_normal((variables, n1 + n2))
    x[:5, :n1] += 1.5
    groups = np.array([0] * n1 + [1] * n2)
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory() as tmp:
        data, labels = pathlib.Path(tmp) / "x.csv", pathlib.Path(tmp) / "g.txt"
        np.savetxt(data, x, delimiter=",", fmt="%.17g")
        np.savetxt(labels, groups, fmt="%d")
        script = pathlib.Path(tmp) / "peers.R"
        script.write_text(R_SCRIPT)
        out = subprocess.run(["Rscript", str(script), str(data), str(labels), str(args.resamples),
                              str(args.coin_resamples), str(args.repeats)],
                             capture_output=True, text=True, check=True).stdout.split("\n")
    t = [float(v) for v in out[0].split()]
    multtest = marginal(t[0], t[1], args.resamples)
    # coin's whole call barely grows with its resamples here (setting up
    # 3000 responses dominates, and varies more than R resamples cost): its
    # call with 2R resamples, divided by 2R, is an upper bound per resample.
    coin = t[3] / (2 * args.coin_resamples)
    one, r1 = quibrel_marginal(x, groups, args.resamples, 1, args.repeats)
    every, _ = quibrel_marginal(x, groups, args.resamples, 0, args.repeats)
    print(f"3000 variables x 40 subjects, max-T step-down, per resample:")
    print(f"  quibrel, one thread   {one * 1e6:9.1f} us")
    print(f"  quibrel, every core   {every * 1e6:9.1f} us")
    print(f"  multtest mt.maxT      {multtest * 1e6:9.1f} us   ({multtest / every:.1f}x quibrel's every core)")
    print(f"  coin independence_test{coin * 1e6:9.1f} us   (whole call {t[3]:.2f} s / {2 * args.coin_resamples} "
          f"resamples, at most {coin / every:.1f}x quibrel's every core; {t[2]:.2f} s at {args.coin_resamples})")
    print(f"  first five adjusted p: quibrel {np.round(r1.adjusted['maxT-step-down'][:5], 4)},"
          f" multtest {out[1].strip()}")
    bench = build / "bench" / "quibrel_screen_bench"
    if bench.exists():
        out = subprocess.run([str(bench), "--benchmark_filter=Screen/3000|Loop/3000|Product/3000",
                              f"--benchmark_repetitions={args.repeats}"],
                             capture_output=True, text=True, check=True).stdout
        print("  quibrel_screen_bench (screen, its resampling loop alone, and BLAS alone on its shapes),"
              " each repetition:")
        for line in out.splitlines():
            m = re.search(r"^(\S+)\s.*per_resample=([0-9.]+)(\w+)", line)
            if m:
                print(f"    {m.group(1):45s} {m.group(2)} {m.group(3)} a resample")
    if args.large:
        quibrel_exe = build / "quibrel"
        big = np.random.default_rng(7).standard_normal((100, 20000))
        with tempfile.TemporaryDirectory() as tmp:
            wide = pathlib.Path(tmp) / "wide.csv"
            header = "group," + ",".join(f"v{i}" for i in range(20000))
            with open(wide, "w") as f:
                f.write(header + "\n")
                for i, row in enumerate(big):
                    f.write(("a" if i < 50 else "b") + "," + ",".join(f"{v:.6g}" for v in row) + "\n")
            start = time.perf_counter()
            run = subprocess.run(["/usr/bin/time", "-v", str(quibrel_exe), "--wide", str(wide), "--group", "group",
                                  "-r", "100000", "--adjust", "maxT-step-down", "--output", str(pathlib.Path(tmp) / "o.tsv")],
                                 capture_output=True, text=True)
            wall = time.perf_counter() - start
            rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr)
            print(f"20000 variables x 100 subjects x 10^5 resamples: exit {run.returncode}, {wall:.1f} s, "
                  f"peak RSS {int(rss.group(1)) / 1024:.0f} MB" if rss else run.stderr[-2000:])
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
