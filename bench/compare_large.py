"""Large two-sample randomisation tests in one run, same data for every tool:
quibrel's large-sample engine (through the driver's C interface, on one
thread and on every core), scipy.stats.permutation_test (vectorised
statistic, batches that fit in memory) and R coin's approximate tests, at
1e4, 1e5 and 1e6 values a group, for diff, t and ranksum.

Each tool runs in its own process under /usr/bin/time -v; the table gives
the test call alone per resample (data loaded, ranks for scipy formed,
before the clock starts) and the process's peak resident memory.

    /usr/bin/python3 bench/compare_large.py [--engine-library PATH] [--sizes 10000,100000,1000000]
"""
import argparse
import os
import pathlib
import platform
import re
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
# Resamples for each size: about the same seconds of work for each.
RESAMPLES = {10000: 1000, 100000: 200, 1000000: 20}
STATISTICS = ("diff", "t", "ranksum")

QUIBREL = r"""
import ctypes, sys, time
import numpy as np
lib = ctypes.CDLL(sys.argv[1])
x, y = np.fromfile(sys.argv[2]), np.fromfile(sys.argv[3])
class Options(ctypes.Structure):
    _fields_ = [("design", ctypes.c_char_p), ("statistic", ctypes.c_char_p), ("alternative", ctypes.c_char_p),
                ("engine", ctypes.c_char_p), ("missing", ctypes.c_char_p), ("resamples", ctypes.c_int64),
                ("stream", ctypes.c_int64), ("mu", ctypes.c_double), ("conf_level", ctypes.c_double),
                ("exact", ctypes.c_int32), ("threads", ctypes.c_int32), ("two_sided", ctypes.c_char_p),
                ("zero_method", ctypes.c_char_p)]
assert ctypes.sizeof(Options) == lib.quibrel_options_size()
o = Options()
lib.quibrel_options_init(ctypes.byref(o))
o.statistic, o.engine = sys.argv[4].encode(), b"large"
o.resamples, o.threads = int(sys.argv[5]), int(sys.argv[6])
lib.quibrel_result_size.restype = ctypes.c_size_t
result = ctypes.create_string_buffer(lib.quibrel_result_size())
error = ctypes.create_string_buffer(256)
groups = (ctypes.c_void_p * 2)(x.ctypes.data, y.ctypes.data)
sizes = (ctypes.c_int64 * 2)(len(x), len(y))
start = time.perf_counter()
rc = lib.quibrel_test(groups, sizes, 2, ctypes.byref(o), None, None, None, ctypes.c_int64(0), None, None,
                      result, error, ctypes.c_size_t(256))
seconds = time.perf_counter() - start
assert rc == 0, error.value
print(seconds, np.frombuffer(result.raw[8:16])[0])
"""

SCIPY = r"""
import sys, time
import numpy as np
from scipy import stats
x, y = np.fromfile(sys.argv[1]), np.fromfile(sys.argv[2])
statistic, resamples = sys.argv[3], int(sys.argv[4])
def diff(a, b, axis=-1):
    return a.mean(axis=axis) - b.mean(axis=axis)
def t(a, b, axis=-1):
    n1, n2 = a.shape[axis], b.shape[axis]
    m1, m2 = a.mean(axis=axis), b.mean(axis=axis)
    v = a.var(axis=axis) * n1 + b.var(axis=axis) * n2
    return (m1 - m2) / np.sqrt(v / (n1 + n2 - 2) * (1 / n1 + 1 / n2))
def ranksum(a, b, axis=-1):
    return a.sum(axis=axis)
if statistic == "ranksum":  # ranks do not change under permutation: form them once
    r = stats.rankdata(np.concatenate([x, y]))
    x, y = r[: len(x)], r[len(x):]
# Batches of about 256 MB of permuted data.
batch = max(1, int(2 ** 25 // (len(x) + len(y))))
start = time.perf_counter()
r = stats.permutation_test((x, y), {"diff": diff, "t": t, "ranksum": ranksum}[statistic], vectorized=True,
                           n_resamples=resamples, batch=batch, permutation_type="independent", random_state=1)
print(time.perf_counter() - start, r.pvalue)
"""

COIN = r"""
suppressPackageStartupMessages(library(coin))
a <- commandArgs(trailingOnly = TRUE)
x <- readBin(a[1], "double", n = as.integer(a[5])); y <- readBin(a[2], "double", n = as.integer(a[5]))
d <- data.frame(v = c(x, y), g = factor(rep(c("a", "b"), c(length(x), length(y)))))
dist <- approximate(nresample = as.integer(a[4]))
t <- system.time(p <- pvalue(if (a[3] == "ranksum") wilcox_test(v ~ g, data = d, distribution = dist)
                             else oneway_test(v ~ g, data = d, distribution = dist)))[["elapsed"]]
cat(t, p, "\n")
"""


def timed(command):
    """(stdout, peak resident MB) of a command run under /usr/bin/time -v."""
    run = subprocess.run(["/usr/bin/time", "-v", *command], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {run.stderr[-2000:]}")
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) / 1024
    return run.stdout.split(), peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine-library", default=str(ROOT / "build/release/src/libquibrel_engine.so"))
    parser.add_argument("--sizes", default="10000,100000,1000000")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    cores = len(os.sched_getaffinity(0))
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"# {platform.processor() or platform.machine()}, {cores} cores, load average {load} at the start;"
          " per resample (the test call, set-up included), peak resident memory")
    print(f"# {'n/group':>8} {'stat':>8} {'R':>5}  {'tool':<18} {'per resample':>14} {'peak MB':>8}  p")
    with tempfile.TemporaryDirectory() as tmp:
        scripts = {}
        for name, text in (("run_quibrel.py", QUIBREL), ("run_scipy.py", SCIPY), ("run_coin.R", COIN)):
            scripts[name] = pathlib.Path(tmp, name)
            scripts[name].write_text(text)
        for n in sizes:
            rng = np.random.default_rng(n)
            fx, fy = pathlib.Path(tmp, f"x{n}"), pathlib.Path(tmp, f"y{n}")
            rng.normal(0.0, 1.0, n).tofile(fx)
            rng.normal(0.01, 1.0, n).tofile(fy)
            resamples = RESAMPLES.get(n, max(20, 10 ** 7 // n))
            for statistic in STATISTICS:
                runs = [
                    ("quibrel 1 thread", [sys.executable, str(scripts["run_quibrel.py"]), args.engine_library, str(fx),
                                          str(fy), statistic, str(resamples), "1"]),
                    (f"quibrel {cores} threads", [sys.executable, str(scripts["run_quibrel.py"]), args.engine_library,
                                                  str(fx), str(fy), statistic, str(resamples), "0"]),
                    ("scipy " + __import__("scipy").__version__,
                     [sys.executable, str(scripts["run_scipy.py"]), str(fx), str(fy), statistic, str(resamples)]),
                    ("R coin", ["Rscript", str(scripts["run_coin.R"]), str(fx), str(fy), statistic, str(resamples),
                                str(n)]),
                ]
                for tool, command in runs:
                    (seconds, pvalue), peak = timed(command)
                    per = float(seconds) / resamples
                    shown = f"{per * 1e3:.3f} ms" if per >= 1e-3 else f"{per * 1e6:.1f} us"
                    print(f"  {n:>8} {statistic:>8} {resamples:>5}  {tool:<18} {shown:>14} {peak:>8.0f}  "
                          f"{float(pvalue):.3f}", flush=True)


if __name__ == "__main__":
    main()
