"""permutation_test(..., blocks=...): two groups compared within blocks,
against a plain enumeration written here (every choice of group 1's members
within each block, sums in exact fractions); one block against the plain
test; the labels' errors as ValueError."""
import itertools
import math
import re
from fractions import Fraction

import numpy as np
import pytest

import quibrel

# Three clinics; the third holds the control arm only (it moves nothing).
X = [2.3, 3.1, 3.1, 1.8, 4.0, 2.9, 3.5]
Y = [1.9, 2.2, 3.1, 2.0, 2.8, 3.3, 1.2, 2.6, 2.2]
BX = ["a", "a", "a", "b", "b", "c", "c"]
BY = ["a", "a", "a", "b", "b", "c", "c", "d", "d"]


def midranks(values):
    s = sorted(values)
    return [Fraction(2 * s.index(v) + 1 + s.count(v), 2) for v in values]


def enumerate_within_blocks(ranks):
    """(greater, less, distance, total) counts of group 1's score sum."""
    scores, firsts = [], []
    for block in sorted(set(BX) | set(BY)):
        values = [Fraction(str(v)) for v, b in zip(X, BX) if b == block]
        n1 = len(values)
        values += [Fraction(str(v)) for v, b in zip(Y, BY) if b == block]
        scores.append(midranks(values) if ranks else values)
        firsts.append(n1)
    observed = sum(sum(s[:n1]) for s, n1 in zip(scores, firsts))
    centre = sum(Fraction(n1) * sum(s) / len(s) for s, n1 in zip(scores, firsts))
    keys = [sum(sum(s[i] for i in c) for s, c in zip(scores, choice))
            for choice in itertools.product(*(itertools.combinations(range(len(s)), n1)
                                              for s, n1 in zip(scores, firsts)))]
    return (sum(k >= observed for k in keys), sum(k <= observed for k in keys),
            sum(abs(k - centre) >= abs(observed - centre) for k in keys), len(keys))


@pytest.mark.parametrize("statistic", ["t", "ranksum"])
def test_exact_within_blocks_against_enumeration(statistic):
    greater, less, distance, total = enumerate_within_blocks(statistic == "ranksum")
    for alternative, extreme in (("greater", greater), ("less", less), ("two-sided", distance)):
        r = quibrel.permutation_test(X, Y, statistic=statistic, alternative=alternative, exact=True,
                                     blocks=(BX, BY))
        assert (r.extreme, r.evaluated) == (extreme, total)
        assert r.pvalue == pytest.approx(extreme / total, rel=1e-12)
        assert r.statistic_name == "z" and r.null_distribution is None


def test_monte_carlo_within_blocks_is_the_same_on_any_threads_and_near_the_count():
    _, _, distance, total = enumerate_within_blocks(False)
    runs = [quibrel.permutation_test(X, Y, blocks=(BX, BY), resamples=20000, stream=3, threads=t) for t in (1, 2)]
    assert runs[0].extreme == runs[1].extreme and runs[0].pvalue == runs[1].pvalue
    assert np.array_equal(runs[0].null_distribution, runs[1].null_distribution)
    p = distance / total
    assert abs(runs[0].extreme / 20000 - p) <= 4 * math.sqrt(p * (1 - p) / 20000)


def test_one_block_is_the_plain_test():
    one = ["all"] * len(X), ["all"] * len(Y)
    blocked = quibrel.permutation_test(X, Y, statistic="diff", blocks=one, resamples=999)
    plain = quibrel.permutation_test(X, Y, statistic="diff", resamples=999)
    assert (blocked.pvalue, blocked.statistic, blocked.extreme) == (plain.pvalue, plain.statistic, plain.extreme)


@pytest.mark.parametrize("blocks,says", [
    ((BX, BY[:-1]), "group 2 has 9 values but 8 block labels"),
    ((BX,), "for each of the 2 groups"),
    ((["a"] * 7, ["b"] * 9), "no block holds values of both groups"),
])
def test_block_label_errors(blocks, says):
    with pytest.raises(ValueError, match=says):
        quibrel.permutation_test(X, Y, blocks=blocks)


# coin, asymptotic: kruskal_test(breaks ~ tension | wool, data = warpbreaks)
# ranks over the whole sample ("overall"); "within" is independence_test(
# breaks ~ tension | wool, teststat = "quadratic", ytrafo = function(data)
# trafo(data, numeric_trafo = rank_trafo, block = warpbreaks$wool)).
WOOL_A = {"L": [26, 30, 54, 25, 70, 52, 51, 26, 67], "M": [18, 21, 29, 17, 12, 18, 35, 30, 36],
          "H": [36, 21, 24, 18, 10, 43, 28, 15, 26]}
WOOL_B = {"L": [27, 14, 29, 19, 29, 31, 41, 20, 44], "M": [42, 26, 19, 16, 39, 28, 21, 39, 29],
          "H": [20, 21, 24, 17, 13, 15, 15, 16, 28]}


@pytest.mark.parametrize("block_ranks,chi2,p,label", [
    ("overall", 10.8774709635488, 0.00434497409731782, "overall rank sums within blocks, quadratic form"),
    (None, 10.8357665475583, 0.00443652763020763, "within-block rank sums, quadratic form"),
])
def test_kruskal_within_blocks_against_coin(block_ranks, chi2, p, label):
    groups = [WOOL_A[t] + WOOL_B[t] for t in "LMH"]
    blocks = [["A"] * 9 + ["B"] * 9] * 3
    r = quibrel.permutation_test(*groups, statistic="kruskal", blocks=blocks, method="asymptotic",
                                 block_ranks=block_ranks)
    assert r.statistic_label == label  # whole: longer than the 48 bytes the result once held
    assert r.statistic == pytest.approx(chi2, rel=1e-12) and r.pvalue == pytest.approx(p, rel=1e-10)


@pytest.mark.parametrize("kwargs,says", [
    ({"statistic": "t", "blocks": (BX, BY)}, "the block-ranks option (van-elteren) applies to rank statistics"),
    ({"statistic": "ranksum"}, "this test has no blocks"),
    ({"statistic": "ranksum", "blocks": (BX, BY), "block_ranks": "weighted"}, "unknown block-ranks form 'weighted'"),
])
def test_block_ranks_refusals(kwargs, says):
    with pytest.raises(ValueError, match=re.escape(says)):
        quibrel.permutation_test(X, Y, **{"block_ranks": "van-elteren", **kwargs})
