#!/usr/bin/env python3
"""What spreading a run over MPI ranks costs, measured in one run.

  bench/mpi_overhead.py BUILD_DIR [--repeats 5] [--resamples 100000]
                        [--values 1000] [--baseline OTHER_BUILD_DIR]
                        [--screen VARIABLES,SUBJECTS ...]

1. The same 10^5-resample test (two groups of 1000 values) as one thread,
   as two threads in one process (quibrel --threads 2) and as two ranks of
   one thread each (mpirun -n 2 quibrel-mpi --threads 1), both as Open MPI
   places them by default (a core each) and unbound (--bind-to none), for
   the library and the large engine; runs interleaved, medians of wall
   time (and CPU time, less swayed by a busy machine), whole commands
   (MPI's start included). The one-thread time gives
   the cost of a resample. --values sets the large engine's group size
   (the library engine takes at most 2001 values: 1000 a group);
   --baseline adds another build's one-thread and two-rank runs to the
   same interleaving.
2. The start of an empty MPI job, and the collectives alone
   (quibrel_mpi_collectives under mpirun -n 2): broadcast of the input, the
   sum of counts, the gather of kept statistics.
3. With --screen (the workload MPI is for), each screen of that many
   normal variables over that many subjects in two equal groups (two-sided
   t, max-T step-down, the same resamples): two threads in one process
   against two ranks of one thread each, interleaved, medians of whole
   commands, with the outputs compared byte for byte.
docs/mpi.md reads these into its scaling model.
"""
import argparse
import pathlib
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def timed(command, cwd):
    """Wall seconds, CPU seconds (user and system, mpirun and its ranks included), output."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    p = subprocess.run(command, cwd=cwd, capture_output=True)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if p.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}\n{p.stderr.decode()}")
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return elapsed, cpu, p.stdout


def interleaved(layouts, repeats, cwd):
    """Each layout's wall and CPU seconds over `repeats` rounds of every layout in turn; their outputs must agree."""
    times = {name: [] for name in layouts}
    cpus = {name: [] for name in layouts}
    outputs = set()
    for _ in range(repeats):
        for name, command in layouts.items():
            elapsed, cpu, out = timed(command, cwd)
            times[name].append(elapsed)
            cpus[name].append(cpu)
            outputs.add(out)
    assert len(outputs) == 1, "the layouts disagree"
    return times, cpus


def screen(shape, args, d, quibrel, quibrel_mpi, mpirun):
    variables, subjects = (int(v) for v in shape.split(","))
    rng = random.Random(2)
    wide = pathlib.Path(d, f"wide{variables}x{subjects}.csv")
    with open(wide, "w") as f:
        f.write("group," + ",".join(f"v{i}" for i in range(variables)) + "\n")
        for i in range(subjects):
            row = ",".join(f"{rng.gauss(0, 1):.6g}" for _ in range(variables))
            f.write(("a" if i < subjects // 2 else "b") + "," + row + "\n")
    test = ["--wide", wide.name, "--group", "group", "-r", args.resamples, "--adjust", "maxT-step-down", "--json"]
    layouts = {
        "two threads, one process": [str(quibrel), *test, "--threads", "2"],
        "two ranks, a core each": [*mpirun, "-n", "2", str(quibrel_mpi), *test, "--threads", "1"],
    }
    times, _ = interleaved(layouts, args.repeats, d)
    threads = statistics.median(times["two threads, one process"])
    ranks = statistics.median(times["two ranks, a core each"])
    print(f"screen of {variables} variables x {subjects} subjects: two threads {threads:.2f} s, "
          f"two ranks {ranks:.2f} s: MPI overhead {ranks - threads:+.2f} s ({(ranks / threads - 1) * 100:+.1f}%)")
    print("  all runs, wall: " + "; ".join(f"{name} " + " ".join(f"{x:.2f}" for x in t) for name, t in times.items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--resamples", default="100000")
    parser.add_argument("--values", type=int, default=1000, help="values a group for the large engine")
    parser.add_argument("--baseline", type=pathlib.Path, help="another build whose two-rank runs join in")
    parser.add_argument("--screen", action="append", default=[], metavar="VARIABLES,SUBJECTS",
                        help="a screen's shape to time as well (repeatable)")
    parser.add_argument("--skip-tests", action="store_true", help="the screens alone")
    args = parser.parse_args()
    build = args.build.resolve()
    quibrel, quibrel_mpi = build / "quibrel", build / "quibrel-mpi"
    mpirun = ["mpirun", "--oversubscribe", "--allow-run-as-root"]
    unbound = [*mpirun, "--bind-to", "none"]
    with tempfile.TemporaryDirectory() as d:
        for size in sorted({1000, args.values}):
            rng = random.Random(1)
            for name, shift in ((f"a{size}.txt", 0), (f"b{size}.txt", 0.05)):
                pathlib.Path(d, name).write_text("".join(f"{rng.gauss(shift, 1):.6f}\n" for _ in range(size)))
        print(f"{args.resamples} resamples; median of {args.repeats} runs, wall time")
        for shape in args.screen:
            screen(shape, args, d, quibrel, quibrel_mpi, mpirun)
        for engine in () if args.skip_tests else ("library", "large"):
            size = 1000 if engine == "library" else args.values
            test = [f"a{size}.txt", f"b{size}.txt", "--engine", engine, "-r", args.resamples, "--json"]
            layouts = {
                "one thread": [str(quibrel), *test, "--threads", "1"],
                "two threads, one process": [str(quibrel), *test, "--threads", "2"],
                "two ranks, a core each": [*mpirun, "-n", "2", str(quibrel_mpi), *test, "--threads", "1"],
                "two ranks, unbound": [*unbound, "-n", "2", str(quibrel_mpi), *test, "--threads", "1"],
            }
            if args.baseline:
                old = str(args.baseline.resolve() / "quibrel-mpi")
                layouts["baseline: one thread"] = [str(args.baseline.resolve() / "quibrel"), *test, "--threads", "1"]
                layouts["baseline: two ranks, a core each"] = [*mpirun, "-n", "2", old, *test, "--threads", "1"]
                layouts["baseline: two ranks, unbound"] = [*unbound, "-n", "2", old, *test, "--threads", "1"]
            times, cpus = interleaved(layouts, args.repeats, d)
            median = {name: statistics.median(t) for name, t in times.items()}
            threads = median["two threads, one process"]
            print(f"{engine} engine, two groups of {size} values: one thread {median['one thread']:.3f} s "
                  f"({median['one thread'] / float(args.resamples) * 1e6:.2f} us a resample); "
                  f"two threads {threads:.3f} s")
            for name, t in median.items():
                if "ranks" in name or "baseline" in name:
                    print(f"  {name}: {t:.3f} s (best {min(times[name]):.3f}): "
                          f"MPI overhead {t - threads:+.3f} s ({(t / threads - 1) * 100:+.0f}%)")
            print("  CPU seconds (median): " + "; ".join(f"{name} {statistics.median(c):.3f}" for name, c in cpus.items()))
            print("  all runs, wall: " + "; ".join(f"{name} " + " ".join(f"{x:.2f}" for x in t) for name, t in times.items()))
        if args.skip_tests:
            return
        start = [*unbound, "-n", "2", "true"]
        launch = statistics.median(timed(start, d)[0] for _ in range(args.repeats))
        print(f"mpirun -n 2 of a program that does nothing: {launch:.3f} s")
        empty = [*unbound, "-n", "2", str(quibrel_mpi), "a1000.txt", "b1000.txt", "-r", "10", "--json"]
        launch = statistics.median(timed(empty, d)[0] for _ in range(args.repeats))
        print(f"mpirun -n 2 quibrel-mpi, 10 resamples (MPI's start and end in quibrel-mpi): {launch:.3f} s")
    print("collectives under mpirun -n 2 (name, bytes, median seconds):")
    collectives = subprocess.run([*unbound, "-n", "2", str(build / "bench" / "quibrel_mpi_collectives")],
                                 capture_output=True, text=True, check=True)
    print(collectives.stdout, end="")


if __name__ == "__main__":
    main()
