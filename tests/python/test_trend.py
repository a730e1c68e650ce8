"""statistic="jt" and "lbl" (trend along the groups' order) and k groups within
blocks, against a plain enumeration written here in exact fractions: every
distinct relabelling of the pooled values; the scores' errors as ValueError."""
import itertools
import math
from fractions import Fraction

import pytest

import quibrel

# Three ordered groups, ties within and across them: 8! / (3! 2! 3!) = 560 splits.
GROUPS = [[1.2, 2.5, 2.5], [2.5, 3.1], [1.9, 3.1, 4.0]]


def relabellings(groups):
    labels = [j for j, g in enumerate(groups) for _ in g]
    return sorted(set(itertools.permutations(labels))), labels


def counts(groups, statistic, centre):
    """(greater, less, distance, total) of statistic(values, labels) over every relabelling."""
    values = [Fraction(str(v)) for g in groups for v in g]
    every, observed_labels = relabellings(groups)
    observed = statistic(values, observed_labels)
    keys = [statistic(values, labels) for labels in every]
    return (sum(k >= observed for k in keys), sum(k <= observed for k in keys),
            sum(abs(k - centre) >= abs(observed - centre) for k in keys), len(keys)), observed


def jt(values, labels):
    return sum(Fraction(1) if values[a] < values[b] else Fraction(1, 2) if values[a] == values[b] else 0
               for a in range(len(values)) for b in range(len(values)) if labels[a] < labels[b])


@pytest.mark.parametrize("alternative", ["greater", "less", "two-sided"])
def test_jonckheere_terpstra_counts_every_relabelling(alternative):
    sizes = [len(g) for g in GROUPS]
    centre = Fraction(sum(sizes) ** 2 - sum(n * n for n in sizes), 4)
    (greater, less, distance, total), observed = counts(GROUPS, jt, centre)
    r = quibrel.permutation_test(*GROUPS, statistic="jt", alternative=alternative, exact=True)
    assert r.statistic == observed and r.evaluated == total == 560
    assert r.extreme == {"greater": greater, "less": less, "two-sided": distance}[alternative]


@pytest.mark.parametrize("scores", [None, [0, 0.5, 3]])
def test_linear_by_linear_counts_every_relabelling_and_standardises(scores):
    s = [Fraction(str(x)) for x in (scores or [1, 2, 3])]
    values = [Fraction(str(v)) for g in GROUPS for v in g]
    n = len(values)

    def t(values, labels):
        return sum(s[g] * v for g, v in zip(labels, values))

    _, labels = relabellings(GROUPS)
    centre = sum(s[g] for g in labels) * sum(values) / n
    (greater, less, distance, total), observed = counts(GROUPS, t, centre)
    r = quibrel.permutation_test(*GROUPS, statistic="lbl", scores=scores, alternative="two-sided", exact=True)
    assert r.extreme == distance and r.evaluated == total
    # Z with the permutation moments, Var T = S_g S_y / (n - 1).
    sg = sum(s[g] ** 2 for g in labels) - sum(s[g] for g in labels) ** 2 / n
    sy = sum(v * v for v in values) - sum(values) ** 2 / n
    assert r.statistic == pytest.approx(float(observed - centre) / math.sqrt(sg * sy / (n - 1)), rel=1e-12)
    greater_run = quibrel.permutation_test(*GROUPS, statistic="lbl", scores=scores, alternative="greater",
                                           exact=True)
    assert greater_run.extreme == greater


@pytest.mark.parametrize("labels, scores", [
    (["0", " 2.5", "1e1"], [0, 2.5, 10]),  # numbers as written, blanks around them
    ([0, 10, -5], [0, 10, -5]),
    (["low", "mid", "high"], [1, 2, 3]),  # not numbers: 1 .. k
    (["0", "10", "inf"], [1, 2, 3]),  # one label no number: 1 .. k for all
    (["0", "0x10", "20"], [1, 2, 3]),
])
def test_labelled_groups_score_by_their_labels_where_all_are_numbers(labels, scores):
    s = [Fraction(str(x)) for x in scores]
    _, observed_labels = relabellings(GROUPS)
    values = [Fraction(str(v)) for g in GROUPS for v in g]
    centre = sum(s[g] for g in observed_labels) * sum(values) / len(values)
    (_, _, distance, _), _ = counts(GROUPS, lambda v, l: sum(s[g] * x for g, x in zip(l, v)), centre)
    r = quibrel.permutation_test(dict(zip(labels, GROUPS)), statistic="lbl", exact=True)
    assert r.extreme == distance


def midranks(values):
    s = sorted(values)
    return [Fraction(2 * s.index(v) + 1 + s.count(v), 2) for v in values]


def solve(matrix, rhs):
    """matrix^-1 rhs in fractions, by Gauss-Jordan elimination."""
    m = [row[:] + [b] for row, b in zip(matrix, rhs)]
    for c in range(len(m)):
        pivot = next(r for r in range(c, len(m)) if m[r][c] != 0)
        m[c], m[pivot] = m[pivot], m[c]
        m[c] = [x / m[c][c] for x in m[c]]
        for r in range(len(m)):
            if r != c:
                m[r] = [x - m[r][c] * y for x, y in zip(m[r], m[c])]
    return [row[-1] for row in m]


def test_kruskal_within_blocks_is_the_stratified_quadratic_form():
    """Every relabelling within blocks; T_j, E_j and V summed over blocks in
    fractions, the quadratic form through V without its last group (full
    rank there): exact, so ties are ties."""
    groups = [[2.3, 3.1, 1.8], [1.9, 2.2, 2.8], [3.1, 4.0, 3.5]]
    blocks = [["a", "a", "b"], ["a", "b", "b"], ["a", "b", "b"]]
    k = len(groups)
    per_block = {}
    for j, (g, b) in enumerate(zip(groups, blocks)):
        for v, label in zip(g, b):
            per_block.setdefault(label, []).append((v, j))
    scores, labels = [], []
    e = [Fraction(0)] * k
    cov = [[Fraction(0)] * k for _ in range(k)]
    for label in sorted(per_block):
        items = per_block[label]
        s = midranks([v for v, _ in items])
        lab = [j for _, j in items]
        n = len(s)
        mean = sum(s) / n
        ss = sum((x - mean) ** 2 for x in s)
        nj = [lab.count(j) for j in range(k)]
        for j in range(k):
            e[j] += nj[j] * mean
            for m in range(k):
                cov[j][m] += ss / (n - 1) * ((nj[j] if j == m else 0) - Fraction(nj[j] * nj[m], n))
        scores.append(s)
        labels.append(lab)

    def quadratic(assignment):
        t = [Fraction(0)] * k
        for s, lab in zip(scores, assignment):
            for x, j in zip(s, lab):
                t[j] += x
        d = [t[j] - e[j] for j in range(k - 1)]
        return sum(a * b for a, b in zip(d, solve([row[:k - 1] for row in cov[:k - 1]], d)))

    observed = quadratic(labels)
    every = [quadratic(a) for a in itertools.product(*(sorted(set(itertools.permutations(l))) for l in labels))]
    r = quibrel.permutation_test(*groups, statistic="kruskal", blocks=blocks, exact=True)
    assert r.statistic_name == "chi2" and r.evaluated == len(every) == 12 * 30
    assert r.statistic == pytest.approx(float(observed), rel=1e-12)
    assert r.extreme == sum(q >= observed for q in every)
    mc = quibrel.permutation_test(*groups, statistic="kruskal", blocks=blocks, resamples=20000, stream=5)
    assert abs(mc.pvalue - r.pvalue) < 4 * math.sqrt(r.pvalue * (1 - r.pvalue) / 20000) + 1e-3


@pytest.mark.parametrize("scores, message", [
    ([1, 2], "lbl: 2 group scores for 3 groups"),
    ([2, 2, 2], "every group score is equal"),
    (["low", "mid", "high"], "scores must be numbers"),
    ([[1, 2, 3]], "flat sequence"),
])
def test_scores_refused(scores, message):
    with pytest.raises(ValueError, match=message):
        quibrel.permutation_test(*GROUPS, statistic="lbl", scores=scores)


def test_scores_only_for_lbl():
    with pytest.raises(ValueError, match="group scores apply to the lbl statistic only"):
        quibrel.permutation_test(*GROUPS, statistic="jt", scores=[1, 2, 3])
