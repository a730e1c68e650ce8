"""Peak resident memory of whole commands against the number of resamples:
a run keeps what its answer needs (counts, and for the shift interval of
diff only the order statistics it reads), so memory should follow the data
and barely the resamples. Each run is its own process under /usr/bin/time;
--baseline runs a second build in the same session, interleaved.

    /usr/bin/python3 bench/peak_memory.py --quibrel build/release/quibrel [--baseline OTHER/quibrel]
"""
import argparse
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = [ROOT / "examples" / "data" / "sleep_drug1.txt", ROOT / "examples" / "data" / "sleep_drug2.txt"]
STATISTICS = ("t", "diff", "ranksum", "welch")


def peak(exe, statistic, resamples):
    """Peak resident KiB and seconds of one command."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M %e", exe, "-s", statistic, "-r", str(resamples), "--threads",
                          "1", *map(str, DATA)], capture_output=True, text=True, check=True)
    kib, seconds = out.stderr.strip().splitlines()[-1].split()
    return int(kib), float(seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quibrel", default=str(ROOT / "build" / "release" / "quibrel"))
    parser.add_argument("--baseline", help="another build's quibrel, run beside it")
    parser.add_argument("--resamples", default="1000000,10000000")
    args = parser.parse_args()
    builds = [("quibrel", args.quibrel)] + ([("baseline", args.baseline)] if args.baseline else [])
    print(f"{'statistic':10} {'resamples':>10}  " + "  ".join(f"{name:>22}" for name, _ in builds))
    for statistic in STATISTICS:
        for resamples in map(int, args.resamples.split(",")):
            cells = [peak(exe, statistic, resamples) for _, exe in builds]
            print(f"{statistic:10} {resamples:>10}  " +
                  "  ".join(f"{kib / 1024:9.1f} MiB {seconds:8.2f} s" for kib, seconds in cells))


if __name__ == "__main__":
    main()
