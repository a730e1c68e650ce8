#!/usr/bin/env python3
"""What spreading a run over MPI ranks costs, measured in one run.

  bench/mpi_overhead.py BUILD_DIR [--repeats 5] [--resamples 100000]

1. The same 10^5-resample test (two groups of 1000 values) as two threads
   in one process (quibrel --threads 2) and as two ranks of one thread each
   (mpirun -n 2 quibrel-mpi --threads 1), for the library and the large
   engine, runs interleaved; medians of wall time, whole commands (MPI's
   start included). The one-thread time gives the cost of a resample.
2. The collectives alone (quibrel_mpi_collectives under mpirun -n 2):
   broadcast of the input, the sum of counts, the gather of kept statistics.
docs/mpi.md reads these into its scaling model.
"""
import argparse
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time


def timed(command, cwd):
    start = time.perf_counter()
    p = subprocess.run(command, cwd=cwd, capture_output=True)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}\n{p.stderr.decode()}")
    return elapsed, p.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--resamples", default="100000")
    args = parser.parse_args()
    build = args.build.resolve()
    quibrel, quibrel_mpi = build / "quibrel", build / "quibrel-mpi"
    mpirun = ["mpirun", "--oversubscribe", "--allow-run-as-root", "--bind-to", "none"]
    with tempfile.TemporaryDirectory() as d:
        rng = random.Random(1)
        for name, shift in (("a.txt", 0), ("b.txt", 0.05)):
            pathlib.Path(d, name).write_text("".join(f"{rng.gauss(shift, 1):.6f}\n" for _ in range(1000)))
        print(f"{args.resamples} resamples, two groups of 1000 values; median of {args.repeats} runs, wall time")
        for engine in ("library", "large"):
            test = ["a.txt", "b.txt", "--engine", engine, "-r", args.resamples, "--json"]
            layouts = {
                "one thread": [str(quibrel), *test, "--threads", "1"],
                "two threads, one process": [str(quibrel), *test, "--threads", "2"],
                "two ranks, one thread each": [*mpirun, "-n", "2", str(quibrel_mpi), *test, "--threads", "1"],
            }
            times = {name: [] for name in layouts}
            outputs = set()
            for _ in range(args.repeats):
                for name, command in layouts.items():
                    elapsed, out = timed(command, d)
                    times[name].append(elapsed)
                    outputs.add(out)
            assert len(outputs) == 1, "the layouts disagree"
            median = {name: statistics.median(t) for name, t in times.items()}
            threads, ranks = median["two threads, one process"], median["two ranks, one thread each"]
            print(f"{engine} engine: one thread {median['one thread']:.3f} s "
                  f"({median['one thread'] / float(args.resamples) * 1e6:.2f} us a resample); "
                  f"two threads {threads:.3f} s; two ranks {ranks:.3f} s: "
                  f"MPI overhead {ranks - threads:+.3f} s ({(ranks / threads - 1) * 100:+.0f}%)")
        start = [*mpirun, "-n", "2", "true"]
        launch = statistics.median(timed(start, d)[0] for _ in range(args.repeats))
        print(f"mpirun -n 2 of a program that does nothing: {launch:.3f} s")
    print("collectives under mpirun -n 2 (name, bytes, median seconds):")
    collectives = subprocess.run([*mpirun, "-n", "2", str(build / "bench" / "quibrel_mpi_collectives")],
                                 capture_output=True, text=True, check=True)
    print(collectives.stdout, end="")


if __name__ == "__main__":
    main()
