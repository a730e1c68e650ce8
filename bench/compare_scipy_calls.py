"""scipy's permutation_test call, made on quibrel and on scipy in one run:
the time per resample of a callable statistic (vectorized and one at a
time), and of quibrel's named form of the same statistic (the engine's own
run). Best of three each; the p-values are printed beside the times.

Cases (seeded data, decimals at an offset): two independent groups of 50
(mean difference), paired samples of 50 (mean of differences, sign flips),
50 pairs (sum of x y, pairings); 9999 resamples, one thread for quibrel's
engine so that the comparison is core for core.

    QUIBREL_LIBRARY=build/rel/src/libQuibrel1.so.1 /usr/bin/python3 bench/compare_scipy_calls.py [--resamples R]
"""
import argparse
import pathlib
import sys
import time

import numpy as np
import scipy
import scipy.stats

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bindings" / "python"))
import quibrel  # noqa: E402


def best_of(three, call):
    times, result = [], None
    for _ in range(three):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resamples", type=int, default=9999)
    args = parser.parse_args()
    R = args.resamples
    rng = np.random.default_rng(20240611)
    x = np.round(rng.normal(size=50), 2) + 1e4
    y = np.round(rng.normal(0.3, 1, size=50), 2) + 1e4
    cases = [
        ("independent", quibrel.statistics.diff, "diff", (x, y)),
        ("samples", quibrel.statistics.paired_mean, "mean", (x, y)),
        ("pairings", quibrel.statistics.pearson, "pearson", (x, y)),
    ]
    print(f"scipy {scipy.__version__}, numpy {np.__version__}, quibrel {quibrel.__version__}; {R} resamples, "
          "microseconds per resample, best of 3")
    print(f"{'permutation type':<18}{'form':<24}{'scipy':>10}{'quibrel':>10}   p (scipy, quibrel)")
    for kind, vectorized_statistic, name, data in cases:
        def one_at_a_time(*samples):
            return vectorized_statistic(*samples)
        forms = [("callable, vectorized", vectorized_statistic, True),
                 ("callable, one at a time", one_at_a_time, False)]
        for label, statistic, vectorized in forms:
            rounds = 3 if vectorized else 1  # one at a time takes seconds a run
            theirs_t, theirs = best_of(rounds, lambda: scipy.stats.permutation_test(
                data, statistic, permutation_type=kind, vectorized=vectorized, n_resamples=R, random_state=1))
            ours_t, ours = best_of(rounds, lambda: quibrel.permutation_test(
                data, statistic, permutation_type=kind, vectorized=vectorized, n_resamples=R, rng=1))
            print(f"{kind:<18}{label:<24}{1e6 * theirs_t / R:>10.2f}{1e6 * ours_t / R:>10.2f}   "
                  f"{theirs.pvalue:.4f}, {ours.pvalue:.4f}")
        named_t, named = best_of(3, lambda: quibrel.permutation_test(
            data, name, permutation_type=kind, n_resamples=R, rng=1, threads=1))
        print(f"{kind:<18}{'named ' + repr(name):<24}{'':>10}{1e6 * named_t / R:>10.2f}   {'':>8}{named.pvalue:.4f}")


if __name__ == "__main__":
    main()
