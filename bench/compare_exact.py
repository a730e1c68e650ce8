"""Exact p-values at sizes past enumeration, in quibrel and in R's peers, on
the same data in one run: quibrel --exact (the whole command, best of
three), coin's exact distribution (oneway_test, wilcox_test) and
exactRankTests (perm.test, wilcox.exact), each timed around the test call
inside R. The p-values are printed beside the times: they must agree.

Cases (seeded data, ties throughout):
  t      Likert scores 1-5, two groups of 500 (perm.test, coin's oneway_test)
  ranksum whole numbers 1-20, two groups of 200 (wilcox.exact, coin's wilcox_test)
  ranksum Likert scores 1-5, two groups of 1000 (wilcox.exact, coin's
          wilcox_test): counted over how many of each score group 1 takes
  ranksum whole numbers 1-50, two groups of 1000: past quibrel's counting
          limits (it says so, with the work it would take); the peers are
          not run at that size.

    /usr/bin/python3 bench/compare_exact.py [--quibrel PATH] [--skip-slow] [--timeout S]
--skip-slow leaves out exactRankTests (perm.test some 40 s, wilcox.exact some
500 s on this machine) where quibrel's case is not the 1000 + 1000 one. A
peer still running after --timeout seconds (default 300) is stopped, and
its time given as more than that.
"""
import argparse
import pathlib
import subprocess
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]

R_SCRIPT = r"""
suppressPackageStartupMessages({library(coin); library(exactRankTests)})
args <- commandArgs(trailingOnly = TRUE)
x <- scan(args[1], quiet = TRUE); y <- scan(args[2], quiet = TRUE); tool <- args[3]
d <- data.frame(v = c(x, y), g = factor(rep(c("a", "b"), c(length(x), length(y)))))
elapsed <- system.time(p <- switch(tool,
  coin_t = pvalue(oneway_test(v ~ g, data = d, distribution = "exact")),
  coin_ranksum = pvalue(wilcox_test(v ~ g, data = d, distribution = "exact")),
  perm_test = perm.test(x, y, exact = TRUE)$p.value,
  wilcox_exact = wilcox.exact(x, y, exact = TRUE)$p.value))[["elapsed"]]
cat(elapsed, format(as.numeric(p), digits = 10), "\n")
"""


def quibrel(exe, statistic, a, b):
    best, out = float("inf"), None
    for _ in range(3):
        start = time.perf_counter()
        p = subprocess.run([exe, "--exact", "-q", "-s", statistic, a, b], capture_output=True, text=True)
        best = min(best, time.perf_counter() - start)
        out = p.stdout.strip() if p.returncode == 0 else "refused: " + p.stderr.strip()
    return best, out


def peer(script, tool, a, b, timeout):
    """(seconds, p); (None, None) when stopped after timeout seconds; (None,
    its error) when R fails."""
    try:
        run = subprocess.run(["Rscript", script, a, b, tool], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, None
    if run.returncode != 0:
        return None, " ".join(run.stderr.split())[:150]
    out = run.stdout.split()
    return float(out[0]), out[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quibrel", default=str(ROOT / "build" / "release" / "quibrel"))
    parser.add_argument("--skip-slow", action="store_true")
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    rng = np.random.default_rng(20261216)
    cases = [("t", "Likert 1-5, 500 + 500", lambda: rng.integers(1, 6, 500), lambda: rng.integers(1, 6, 500),
              ["coin_t"] + ([] if args.skip_slow else ["perm_test"])),
             ("ranksum", "whole 1-20, 200 + 200", lambda: rng.integers(1, 21, 200), lambda: rng.integers(2, 22, 200),
              ["coin_ranksum"] + ([] if args.skip_slow else ["wilcox_exact"])),
             ("ranksum", "Likert 1-5, 1000 + 1000", lambda: rng.integers(1, 6, 1000),
              lambda: rng.integers(1, 6, 1000), ["coin_ranksum", "wilcox_exact"]),
             ("ranksum", "whole 1-50, 1000 + 1000", lambda: rng.integers(1, 51, 1000),
              lambda: rng.integers(1, 53, 1000), [])]
    with tempfile.TemporaryDirectory() as tmp:
        script = pathlib.Path(tmp, "peer.R")
        script.write_text(R_SCRIPT)
        print(f"{'case':<34} {'tool':<14} {'seconds':>9} {'vs quibrel':>10}  p")
        for i, (statistic, label, make_x, make_y, peers) in enumerate(cases):
            a, b = pathlib.Path(tmp, f"a{i}.txt"), pathlib.Path(tmp, f"b{i}.txt")
            a.write_text("\n".join(map(str, make_x())) + "\n")
            b.write_text("\n".join(map(str, make_y())) + "\n")
            seconds, p = quibrel(args.quibrel, statistic, str(a), str(b))
            name = f"{statistic}, {label}"
            print(f"{name:<34} {'quibrel':<14} {seconds:9.3f} {'':>10}  {p[:150]}")
            for tool in peers:
                s, pp = peer(str(script), tool, str(a), str(b), args.timeout)
                if s is None and pp is not None:
                    print(f"{name:<34} {tool:<14} {'failed':>9} {'':>10}  {pp}")
                elif s is None:
                    print(f"{name:<34} {tool:<14} {'>' + format(args.timeout, 'g'):>9} "
                          f"{'>' + format(args.timeout / seconds, '.0f') + 'x':>10}  (stopped)")
                else:
                    print(f"{name:<34} {tool:<14} {s:9.3f} {s / seconds:9.1f}x  {pp}")


if __name__ == "__main__":
    main()
