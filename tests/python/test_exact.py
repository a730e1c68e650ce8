"""Every design's exact p-value against an enumeration done here, in exact
rational arithmetic: every split of the pooled values (k groups) or every
sign pattern of the differences. The data are multiples of 1/4, so floating
sums are exact and ties between splits are real ties, which the driver must
count as at least as extreme."""
import itertools
import math
import statistics
from fractions import Fraction

import pytest

import quibrel

A, B = [3, 7, 7, 1.5, 4], [5, 9, 6.5, 8, 7, 2]
K3 = [[3, 7, 1.5], [5, 7, 6.5], [7, 2.25]]
X = [1.5, 4, 3, 8, 2.5, 6, 7.25, 5]
Y = [1, 2, 3.5, 5, 2, 4, 6.75, 6]
ONE, MU = [1.5, -2, 3.25, 4, 0.5, -1, 2.75], 0.25


def mean(v):
    return sum(v, Fraction(0)) / len(v)


def median(v):
    s, n = sorted(v), len(v)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def midranks(values):
    order = sorted(values)
    first = {}
    for i, v in enumerate(order):
        first.setdefault(v, i)
    return [Fraction(2 * first[v] + order.count(v) + 1, 2) for v in values]


def sum_squares(v):
    m = mean(v)
    return sum(((a - m) ** 2 for a in v), Fraction(0))


# Each key is an exact, strictly increasing function of the statistic over
# the resamples of the design: comparing keys counts what comparing the
# statistics would. Two-sided tests compare |key - centre|.
def diff_key(g):  # t and diff: the pooled sums are fixed, so t rises with the difference of means
    return mean(g[0]) - mean(g[1])


def welch_key(g):  # sign(t) t^2: rational
    d = mean(g[0]) - mean(g[1])
    v = sum_squares(g[0]) / (len(g[0]) - 1) / len(g[0]) + sum_squares(g[1]) / (len(g[1]) - 1) / len(g[1])
    return (1 if d >= 0 else -1) * d * d / v


def median_key(g):
    return median(g[0]) - median(g[1])


def between_key(g):  # F: the total sum of squares is fixed, F rises with sum S_j^2 / n_j
    return sum((sum(v, Fraction(0)) ** 2 / len(v) for v in g), Fraction(0))


def flip_sum_key(d):  # mean and t of sign-flipped differences: sum of squares fixed
    return sum(d, Fraction(0))


def ranked(groups):
    """The groups' values replaced by their mid-ranks in the pooled data: a
    split of the ranks is the ranks of a split."""
    ranks = iter(midranks([v for group in groups for v in group]))
    return [[next(ranks) for _ in group] for group in groups]


def signed_rank_key(d):  # Wilcoxon V
    ranks = midranks([abs(v) for v in d])
    return sum((r for r, v in zip(ranks, d) if v > 0), Fraction(0))


def splits(pooled, sizes):
    """Every assignment of the pooled values to groups of these sizes."""
    if len(sizes) == 1:
        yield [list(pooled)]
        return
    for chosen in itertools.combinations(range(len(pooled)), sizes[0]):
        rest = [v for i, v in enumerate(pooled) if i not in chosen]
        for tail in splits(rest, sizes[1:]):
            yield [[pooled[i] for i in chosen]] + tail


def sign_patterns(d):
    for signs in itertools.product((1, -1), repeat=len(d)):
        yield [s * v for s, v in zip(signs, d)]


def exact_count(observed, resamples, key, alternative, centre):
    o = key(observed)
    extreme = total = 0
    for r in resamples:
        s = key(r)
        total += 1
        extreme += {"greater": s >= o, "less": s <= o, "two-sided": abs(s - centre) >= abs(o - centre)}[alternative]
    return extreme, total


def pooled_t(a, b):
    ss = sum((v - statistics.fmean(a)) ** 2 for v in a) + sum((v - statistics.fmean(b)) ** 2 for v in b)
    return (statistics.fmean(a) - statistics.fmean(b)) / math.sqrt(ss / (len(a) + len(b) - 2) * (1 / len(a) + 1 / len(b)))


def one_sample_t(d):
    return statistics.fmean(d) / (statistics.stdev(d) / math.sqrt(len(d)))


def anova_f(groups):
    pooled = [v for g in groups for v in g]
    grand = statistics.fmean(pooled)
    between = sum(len(g) * (statistics.fmean(g) - grand) ** 2 for g in groups)
    within = sum((v - statistics.fmean(g)) ** 2 for g in groups for v in g)
    return between / (len(groups) - 1) / (within / (len(pooled) - len(groups)))


def frac(groups):
    return [[Fraction(v) for v in g] for g in groups]


def differences(x, y):
    return [Fraction(a) - Fraction(b) for a, b in zip(x, y)]


N_AB = len(A) + len(B)
CASES = [
    # id, groups, options, key (on ranks: ranked), centre, two-sided counted as, the statistic's value
    ("diff", [A, B], {"statistic": "diff"}, diff_key, 0, None, statistics.fmean(A) - statistics.fmean(B)),
    ("t greater", [A, B], {"statistic": "t", "alternative": "greater"}, diff_key, 0, None, pooled_t(A, B)),
    ("welch less", [A, B], {"statistic": "welch", "alternative": "less"}, welch_key, 0, None,
     (statistics.fmean(A) - statistics.fmean(B)) / math.sqrt(statistics.variance(A) / 5 + statistics.variance(B) / 6)),
    ("median", [A, B], {"statistic": "median"}, median_key, 0, None, statistics.median(A) - statistics.median(B)),
    ("ranksum", [A, B], {"statistic": "ranksum"}, (ranked, diff_key), 0, None,  # W as R's wilcox.test reports it
     float(sum(midranks(A + B)[:len(A)])) - len(A) * (len(A) + 1) / 2),
    ("F, three groups", K3, {}, between_key, 0, "greater", anova_f(K3)),
    ("kruskal", K3, {"statistic": "kruskal"}, (ranked, between_key), 0, "greater", None),
]
FLIP_CASES = [
    ("paired t", [X, Y], {"paired": True}, differences(X, Y), flip_sum_key, 0,
     one_sample_t([a - b for a, b in zip(X, Y)])),
    ("paired mean greater", [X, Y], {"paired": True, "statistic": "mean", "alternative": "greater"},
     differences(X, Y), flip_sum_key, 0, statistics.fmean(X) - statistics.fmean(Y)),
    ("paired signedrank less", [X, Y], {"paired": True, "statistic": "signedrank", "alternative": "less"},
     differences(X, Y), signed_rank_key, Fraction(len(X) * (len(X) + 1), 4),
     float(signed_rank_key(differences(X, Y)))),
    ("one-sample t", [ONE], {"mu": MU}, [Fraction(v) - Fraction(MU) for v in ONE], flip_sum_key, 0,
     one_sample_t([v - MU for v in ONE])),
    ("one-sample signedrank", [ONE], {"mu": MU, "statistic": "signedrank"}, [Fraction(v) - Fraction(MU) for v in ONE],
     signed_rank_key, Fraction(len(ONE) * (len(ONE) + 1), 4), None),
]


def check(r, extreme, total, value, design):
    assert r.exact and r.pvalue_ci is None and r.design == design
    assert (r.extreme, r.evaluated) == (extreme, total)
    assert r.pvalue == extreme / total
    assert r.null_distribution.shape == (total,)
    if value is not None:
        assert r.statistic == pytest.approx(value, rel=1e-12)


@pytest.mark.parametrize("name,groups,options,key,centre,counted_as,value", CASES, ids=[c[0] for c in CASES])
def test_independent_groups(name, groups, options, key, centre, counted_as, value):
    r = quibrel.permutation_test(*groups, exact=True, **options)
    alternative = counted_as or options.get("alternative", "two-sided")
    data = frac(groups)
    if isinstance(key, tuple):
        transform, key = key
        data = transform(data)
    extreme, total = exact_count(data, splits([v for g in data for v in g], [len(g) for g in groups]), key,
                                 alternative, centre)
    assert total == math.factorial(sum(map(len, groups))) // math.prod(math.factorial(len(g)) for g in groups)
    check(r, extreme, total, value, "independent")
    assert [g.n for g in r.groups] == [len(g) for g in groups]
    assert [g.mean for g in r.groups] == [float(mean(g)) for g in frac(groups)]


@pytest.mark.parametrize("name,groups,options,d,key,centre,value", FLIP_CASES, ids=[c[0] for c in FLIP_CASES])
def test_sign_flips(name, groups, options, d, key, centre, value):
    r = quibrel.permutation_test(*groups, exact=True, **options)
    extreme, total = exact_count(d, sign_patterns(d), key, options.get("alternative", "two-sided"), centre)
    assert total == 2 ** len(d)
    check(r, extreme, total, value, "paired" if options.get("paired") else "one-sample")


def test_monte_carlo_null_distribution_gives_the_pvalue():
    """Monte Carlo p = (b + 1) / (R + 1), b counted on the statistics returned."""
    r = quibrel.permutation_test(A, B, statistic="diff", resamples=3000, stream=4)
    o = float(diff_key(frac([A, B])))
    b = int(sum(abs(s) >= abs(o) - 1e-9 for s in r.null_distribution))
    assert (r.extreme, r.evaluated, r.pvalue) == (b, 3000, (b + 1) / 3001)
    assert r.pvalue_ci[0] <= r.pvalue <= r.pvalue_ci[1] and not r.exact
