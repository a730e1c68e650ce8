"""Decimals at the offsets users' data have (epoch seconds, coordinates in
metres, IDs with cents, pressures): every design's exact p-value against an
enumeration in exact rational arithmetic of the decimals as written, and
Monte Carlo runs on the same stream at the offset and near zero. The values
take a few distinct decimals each, so that splits tie often; their doubles at
the offset are off by up to half an ulp of the offset."""
import itertools
import zlib
import math
import random
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import quibrel
from test_exact import (between_key, diff_key, exact_count, flip_sum_key, mean, median_key, sign_patterns,
                        splits)

# offset, decimals: what a double at that offset still resolves
OFFSETS = [("0", 2), ("1700000000", 1), ("1700000000", 2), ("40000000", 4), ("120000000000", 2),
           ("5000000000000", 1), ("1013", 1), ("-580", 2)]


def written(seed, sizes, offset, decimals, levels=5):
    """Groups of decimal strings: offset + a few levels of the last digits."""
    rng = random.Random(seed)
    step = Decimal(1).scaleb(-decimals)
    choices = [Decimal(offset) + step * rng.randint(-40, 40) for _ in range(levels)]
    return [[str(rng.choice(choices)) for _ in range(n)] for n in sizes]


def as_floats(groups):
    return [[float(v) for v in g] for g in groups]


def as_fractions(groups):
    return [[Fraction(v) for v in g] for g in groups]


CASE_IDS = [f"{o}+{d}dp" for o, d in OFFSETS]


@pytest.mark.parametrize("offset,decimals", OFFSETS, ids=CASE_IDS)
@pytest.mark.parametrize("statistic,sizes,key,alternative", [
    ("t", (6, 6), diff_key, "two-sided"),
    ("diff", (5, 7), diff_key, "greater"),
    ("median", (6, 6), median_key, "two-sided"),
    ("F", (3, 3, 3), between_key, "greater"),
])
def test_independent_groups_tie_as_written(offset, decimals, statistic, sizes, key, alternative):
    text = written(zlib.crc32(f"{offset}{decimals}{statistic}".encode()), sizes, offset, decimals)
    exact = as_fractions(text)
    extreme, total = exact_count(exact, splits([v for g in exact for v in g], list(sizes)), key, alternative, 0)
    r = quibrel.permutation_test(*as_floats(text), statistic=statistic, exact=True,
                                 alternative="two-sided" if statistic == "F" else alternative)
    assert (r.extreme, r.evaluated) == (extreme, total)
    # Means and the difference come back in the data's units, within an ulp or two of the exact ones.
    for g, e in zip(r.groups, exact):
        assert g.mean == pytest.approx(float(mean(e)), rel=4e-16, abs=0)
    if statistic == "diff":
        assert r.statistic == pytest.approx(float(diff_key(exact)), rel=1e-15, abs=1e-300)
    assert "exact on the data as written" in r.ties


@pytest.mark.parametrize("offset,decimals", OFFSETS, ids=CASE_IDS)
@pytest.mark.parametrize("design", ["paired", "one-sample"])
def test_sign_flips_tie_as_written(offset, decimals, design):
    text = written(zlib.crc32(f"{offset}{decimals}{design}".encode()), (10, 10), offset, decimals, levels=4)
    x, y = as_fractions(text)
    if design == "paired":
        d = [a - b for a, b in zip(x, y)]
        r = quibrel.permutation_test(*as_floats(text), paired=True, statistic="mean", exact=True)
    else:
        mu = Fraction(text[1][0])  # a location on the data's grid, amid them
        d = [a - mu for a in x]
        r = quibrel.permutation_test(as_floats(text)[0], mu=float(text[1][0]), exact=True)
        assert r.estimate == pytest.approx(float(mean(x)), rel=4e-16, abs=0)  # the mean, from mu back
    if all(v == 0 for v in d):
        pytest.skip("every difference is zero")
    extreme, total = exact_count(d, sign_patterns(d), flip_sum_key, "two-sided", 0)
    assert (r.extreme, r.evaluated) == (extreme, total)


@pytest.mark.parametrize("offset,decimals", OFFSETS[:5], ids=CASE_IDS[:5])
def test_pearson_against_time_stamps(offset, decimals):
    text = written(7, (7, 7), offset, decimals)
    x = as_fractions(text)[0]
    y = [Fraction(v) for v in written(8, (7,), "0", 1)[0]]
    centre = sum(x) * sum(y) / len(x)
    observed = sum(a * b for a, b in zip(x, y))
    extreme = sum(abs(sum(a * b for a, b in zip(x, p)) - centre) >= abs(observed - centre)
                  for p in itertools.permutations(y))
    r = quibrel.association_test(as_floats(text)[0], [float(v) for v in y], exact=True)
    assert (r.extreme, r.evaluated) == (extreme, math.factorial(7))


@pytest.mark.parametrize("offset,decimals", [("1000", 1), ("1700000000", 2), ("0", 1)])
def test_complete_blocks_rcbd(offset, decimals):
    """rcbd's F rises with sum_j C_j^2 when every block keeps its values."""
    rng = random.Random(11)
    table = [[str(Decimal(offset) + Decimal(rng.randint(-9, 9)).scaleb(-decimals)) for _ in range(3)]
             for _ in range(4)]
    exact = as_fractions(table)

    def key(rows):
        return sum(sum(r[j] for r in rows) ** 2 for j in range(3))

    observed = key(exact)
    extreme = sum(key(rows) >= observed for rows in itertools.product(*(list(itertools.permutations(b)) for b in exact)))
    r = quibrel.permutation_test(np.array(as_floats(table)), design="complete-blocks", statistic="rcbd", exact=True)
    assert (r.extreme, r.evaluated) == (extreme, 6 ** 4)


@pytest.mark.parametrize("offset,decimals", [("1013", 1), ("1700000000", 1)])
def test_monte_carlo_does_not_depend_on_the_offset(offset, decimals):
    near = written(5, (30, 30), "0", decimals, levels=6)
    far = [[str(Decimal(offset) + Decimal(v)) for v in g] for g in near]
    for statistic in ("t", "median", "F"):
        a = quibrel.permutation_test(*as_floats(near), statistic=statistic, resamples=4000, stream=3)
        b = quibrel.permutation_test(*as_floats(far), statistic=statistic, resamples=4000, stream=3)
        assert (a.extreme, a.statistic) == (b.extreme, pytest.approx(b.statistic, rel=1e-12))


def test_values_off_every_decimal_grid_keep_the_rounding_rule():
    x = [v / 3 for v in (1.0, 2.0, 4.0, 5.0)]
    r = quibrel.permutation_test(x, [v / 7 for v in (1.0, 3.0, 6.0)], exact=True)
    assert r.ties.startswith("within rounding")


def test_a_missing_mu_is_refused_not_moved_onto_the_grid():
    with pytest.raises(ValueError, match="mu must be a finite number"):
        quibrel.permutation_test([1.1, 2.2, 3.3, 0.4], mu=float("nan"))
