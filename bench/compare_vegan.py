"""PERMANOVA on Bray-Curtis distances in quibrel and in R's vegan (adonis2 on
vegdist), on the same table in one run: 400 samples x 300 species in four
groups of 100, 999 permutations, distances computed on both sides.

Each figure is the best of --repeats runs:
- quibrel end to end: the command from start to printed answer (reading the
  CSV, the distances, the test), with every core and with --threads 1;
- vegan in R: vegdist + adonis2 inside one R process (system.time; R's start
  and reading the CSV not counted), and the whole Rscript run.
The two F statistics and R^2 are printed side by side (p-values differ by
the draws alone).

    /usr/bin/python3 bench/compare_vegan.py [--quibrel PATH] [--repeats K]
"""
import argparse
import json
import os
import pathlib
import subprocess
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]

R_SCRIPT = r"""
suppressMessages(library(vegan))
t <- read.csv("%(table)s")
g <- factor(t$group); x <- as.matrix(t[, -1])
best <- Inf
for (k in seq_len(%(repeats)d)) {
  el <- system.time({ a <- adonis2(vegdist(x, "bray") ~ g, permutations = 999) })[["elapsed"]]
  best <- min(best, el)
}
cat(sprintf("%%.17g %%.17g %%.17g %%.6f\n", a$F[1], a$R2[1], a[["Pr(>F)"]][1], best))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quibrel", default=str(ROOT / "build" / "rel" / "quibrel"))
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(2026)
    samples, species, groups = 400, 300, 4
    group = np.repeat(np.arange(groups), samples // groups)
    # Overdispersed counts with a modest group effect on a tenth of the species.
    mean = rng.gamma(0.5, 20, size=species)
    effect = np.ones((groups, species))
    effect[:, : species // 10] = rng.uniform(0.7, 1.4, size=(groups, species // 10))
    counts = rng.negative_binomial(2, 2 / (2 + mean * effect[group]))
    with tempfile.TemporaryDirectory() as tmp:
        table = os.path.join(tmp, "table.csv")
        with open(table, "w") as f:
            f.write("group," + ",".join(f"sp{j + 1}" for j in range(species)) + "\n")
            for i in range(samples):
                f.write(f"G{group[i]}," + ",".join(map(str, counts[i])) + "\n")
        command = [args.quibrel, "--wide", table, "--group", "group", "--values-from", "sp1", "--metric",
                   "bray-curtis", "-s", "permanova", "-r", "999", "--json"]
        figures = {}
        for label, extra in (("quibrel, every core", []), ("quibrel, --threads 1", ["--threads", "1"])):
            best = float("inf")
            for _ in range(args.repeats):
                start = time.perf_counter()
                out = subprocess.run(command + extra, check=True, capture_output=True, text=True).stdout
                best = min(best, time.perf_counter() - start)
            figures[label] = best
            result = json.loads(out)
        script = os.path.join(tmp, "bench.R")
        with open(script, "w") as f:
            f.write(R_SCRIPT % {"table": table, "repeats": args.repeats})
        start = time.perf_counter()
        r_out = subprocess.run(["Rscript", script], check=True, capture_output=True, text=True).stdout.split()
        r_wall = time.perf_counter() - start
        f_r, r2_r, p_r, r_best = map(float, r_out)
    print(f"{samples} samples x {species} species, {groups} groups, Bray-Curtis, 999 permutations; "
          f"{os.cpu_count()} cores; best of {args.repeats}")
    print(f"F:   quibrel {result['observed']:.12g}   vegan {f_r:.12g}")
    print(f"R2:  quibrel {result['r2']:.12g}   vegan {r2_r:.12g}")
    print(f"p:   quibrel {result['pvalue']:.4g}   vegan {p_r:.4g}")
    for label, seconds in figures.items():
        print(f"{label:<34} {seconds:8.3f} s  (whole command)")
    print(f"{'vegan vegdist + adonis2':<34} {r_best:8.3f} s  (inside R)")
    print(f"{'Rscript, whole run':<34} {r_wall:8.3f} s  ({args.repeats} fits, R start, reading)")
    for label, seconds in figures.items():
        print(f"vegan (inside R) / {label}: {r_best / seconds:.1f}x")


if __name__ == "__main__":
    main()
