"""scipy's own permutation_test calls made on quibrel.permutation_test:
exact runs against scipy's answers, Monte Carlo runs against exact
enumeration, and scipy's names of quibrel's statistics running the engine."""
import itertools
from fractions import Fraction

import numpy as np
import pytest

import quibrel

scipy_stats = pytest.importorskip("scipy.stats")


def mean_diff(x, y, axis=-1):
    return np.mean(x, axis=axis) - np.mean(y, axis=axis)


def median_diff(x, y):  # one relabelling at a time; NaN-aware as users write it
    return np.nanmedian(x) - np.nanmedian(y)


def spread_of_means(x, y, z):
    return np.var([np.mean(x), np.mean(y), np.mean(z)])


def mean_of_differences(x, y, axis=-1):
    return np.nanmean(x - y, axis=axis)


def one_sample_mean(x):
    return np.mean(x)


def first_minus_last(x, y, z, axis=-1):
    return np.mean(x, axis=axis) - np.mean(z, axis=axis)


def cross_product(x, y, axis=-1):
    return np.sum(x * y, axis=axis)


@pytest.fixture
def decimals():
    """Decimals at a large offset, with ties and a NaN, as data arrive."""
    return (np.array([1e6 + 0.1, 1e6 + 0.3, 1e6 + 0.3, np.nan, 1e6 + 0.7]),
            np.array([1e6 + 0.2, 1e6 + 0.3, 1e6 + 0.5, 1e6 + 0.5]),
            np.array([1e6 + 0.3, 1e6 + 0.1, 1e6 + 0.9, 1e6 + 0.2, 1e6 + 0.4]))


EXACT_CASES = [
    # (permutation type, statistic, which samples, alternative)
    ("independent", mean_diff, "counts", "two-sided"),
    ("independent", median_diff, "decimals", "greater"),
    ("independent", spread_of_means, "counts3", "greater"),
    ("samples", mean_of_differences, "paired", "two-sided"),
    ("samples", one_sample_mean, "one", "less"),
    ("samples", first_minus_last, "paired3", "two-sided"),
    ("pairings", cross_product, "pairs", "greater"),
]


def samples_for(which, decimals):
    x, y, z = decimals
    return {
        "counts": (np.array([3., 5, 5, 8, 2]) + 2 ** 40, np.array([5., 1, 4, 4]) + 2 ** 40),  # sums exact, ties
        "decimals": (x, y),
        "counts3": (np.array([1., 2, 2]), np.array([2., 3]), np.array([4., 4, 1])),
        "paired": (z, np.where(np.isnan(x), y[0], x)),
        "one": (np.array([0.25, -1.5, 0.75, 0.75, -0.5, 2.0]),),
        "paired3": (z[:4], y, x[[0, 1, 2, 4]]),
        "pairs": (z[:5] - 1e6, np.array([0.5, 0.5, -1.0, 2.0, 0.0])),
    }[which]


@pytest.mark.parametrize("vectorized", [None, False])
@pytest.mark.parametrize("permutation_type, statistic, which, alternative", EXACT_CASES)
def test_exact_runs_give_scipys_pvalue_and_null_distribution(permutation_type, statistic, which, alternative,
                                                             vectorized, decimals):
    data = samples_for(which, decimals)
    if vectorized is None and statistic in (median_diff, spread_of_means, one_sample_mean):
        vectorized = False  # these take no axis
    kwargs = dict(permutation_type=permutation_type, n_resamples=np.inf, alternative=alternative,
                  vectorized=vectorized)
    ours = quibrel.permutation_test(data, statistic, **kwargs)
    theirs = scipy_stats.permutation_test(data, statistic, **kwargs)
    assert ours.exact
    assert ours.pvalue == theirs.pvalue
    assert ours.statistic == theirs.statistic
    np.testing.assert_allclose(np.sort(ours.null_distribution), np.sort(theirs.null_distribution), rtol=1e-13)


@pytest.mark.parametrize("permutation_type", ["independent", "samples", "pairings"])
def test_resamples_at_least_the_relabellings_is_exact(permutation_type):
    data = (np.array([0.3, 1.2, -0.4, 2.2]), np.array([1.1, 0.9, 0.0, -0.7]))
    every = {"independent": 70, "samples": 16, "pairings": 576}[permutation_type]
    ours = quibrel.permutation_test(data, cross_product if permutation_type == "pairings" else mean_diff,
                                    permutation_type=permutation_type, n_resamples=every)
    theirs = scipy_stats.permutation_test(data, cross_product if permutation_type == "pairings" else mean_diff,
                                          permutation_type=permutation_type, n_resamples=every)
    assert ours.exact and ours.null_distribution.size == every
    assert ours.pvalue == theirs.pvalue


def exact_pvalue(statistic, data, permutation_type):
    """scipy's two-sided p over every relabelling, enumerated here."""
    x, y = data
    if permutation_type == "independent":
        pooled = np.concatenate(data)
        null = [statistic(pooled[list(c)], np.delete(pooled, list(c)))
                for c in itertools.combinations(range(pooled.size), x.size)]
    elif permutation_type == "samples":
        null = [statistic(np.where(flip, y, x), np.where(flip, x, y))
                for flip in itertools.product([False, True], repeat=x.size)]
    else:  # every pairing of x with y: y's orders are enough, each pairing counted alike
        null = [statistic(x, y[list(order)]) for order in itertools.permutations(range(y.size))]
    null, observed = np.asarray(null), statistic(x, y)
    gamma = max(1e-14, abs(1e-14 * observed))
    return min(2 * min(np.mean(null <= observed + gamma), np.mean(null >= observed - gamma)), 1.0)


MONTE_CARLO = [
    ("independent", mean_diff, (np.arange(8) * 0.1 + 1e5, np.arange(8) * 0.1 + 1e5 + 0.35)),
    ("samples", mean_of_differences, (np.array([1.2, 0.3, -0.4, 2.5, 1.1, 0.0, 0.9, 1.7, -0.2, 0.6, 1.4, 0.8, 0.2]),
                                      np.zeros(13))),
    ("pairings", cross_product, (np.array([1., 2, 3, 4, 5, 6, 7]), np.array([2., 1, 4, 3, 7, 5, 6]))),
]


@pytest.mark.parametrize("permutation_type, statistic, data", MONTE_CARLO)
def test_monte_carlo_lies_within_its_binomial_interval_and_repeats(permutation_type, statistic, data):
    resamples = 4999
    run = lambda **kw: quibrel.permutation_test(data, statistic, permutation_type=permutation_type,
                                                n_resamples=resamples, **kw)
    first = run(rng=np.random.default_rng(2024))
    assert not first.exact and first.null_distribution.size == resamples
    exact = exact_pvalue(statistic, data, permutation_type)
    # Two-sided p is twice a one-sided share: 4 standard errors of the doubled share, plus scipy's +1.
    half = exact / 2
    assert abs(first.pvalue - exact) <= 2 * (4 * np.sqrt(half * (1 - half) / resamples) + 1 / resamples)
    again = run(rng=np.random.default_rng(2024), batch=333, vectorized=False)
    assert again.pvalue == first.pvalue
    np.testing.assert_array_equal(again.null_distribution, first.null_distribution)
    other = run(rng=np.random.default_rng(2025))
    assert not np.array_equal(other.null_distribution, first.null_distribution)


def test_integer_seed_is_the_stream_and_random_state_is_its_alias():
    data = (np.array([0.3, 1.2, -0.4, 2.2, 0.8, 1.0]), np.array([1.1, 0.9, 0.0, -0.7, 0.4, 0.2, 1.6]))
    by_rng = quibrel.permutation_test(data, mean_diff, n_resamples=99, rng=17)
    by_state = quibrel.permutation_test(data, mean_diff, n_resamples=99, random_state=17)
    assert by_rng.stream == 17
    np.testing.assert_array_equal(by_rng.null_distribution, by_state.null_distribution)
    with pytest.raises(ValueError, match="rng and random_state"):
        quibrel.permutation_test(data, mean_diff, rng=1, random_state=1)


def test_axis_and_broadcast_samples_as_scipy():
    rng = np.random.default_rng(3)
    x, y = rng.normal(size=(2, 5, 3)), rng.normal(size=(4, 3))
    ours = quibrel.permutation_test((x, y), mean_diff, axis=-2, n_resamples=np.inf)
    theirs = scipy_stats.permutation_test((x, y), mean_diff, axis=-2, n_resamples=np.inf)
    assert ours.pvalue.shape == theirs.pvalue.shape == (2, 3)
    np.testing.assert_array_equal(ours.pvalue, theirs.pvalue)


ENGINE_STATISTICS = [
    ("independent", quibrel.statistics.ranksum, "ranksum", "independent"),
    ("independent", quibrel.statistics.welch, "welch", "independent"),
    ("samples", quibrel.statistics.paired_t, "t", "paired"),
    ("pairings", quibrel.statistics.pearson, "pearson", "association"),
]


@pytest.mark.parametrize("permutation_type, statistic, name, design", ENGINE_STATISTICS)
@pytest.mark.parametrize("alternative", ["two-sided", "less"])
def test_engine_statistics_run_the_engine_with_scipys_answer(permutation_type, statistic, name, design, alternative):
    data = (np.array([0.3, 1.2, -0.4, 2.2, 1.2]), np.array([1.1, 0.9, 0.0, -0.7, 1.2]))
    theirs = scipy_stats.permutation_test(data, statistic, permutation_type=permutation_type, n_resamples=np.inf,
                                          alternative=alternative)
    for given in (statistic, name):
        ours = quibrel.permutation_test(data, given, permutation_type=permutation_type, n_resamples=np.inf,
                                        alternative=alternative)
        assert ours.design == design and ours.statistic_name == name  # the engine's run, not the callable's
        assert ours.pvalue == pytest.approx(theirs.pvalue, rel=1e-12)
        assert ours.statistic == pytest.approx(theirs.statistic, rel=1e-12)


def test_named_statistic_ties_exactly_where_floating_sums_do_not():
    # Decimals at an offset: several splits tie the observed mean difference
    # exactly; the engine counts each, as exact rational arithmetic does.
    x, y = np.array([1e6 + 0.1, 1e6 + 0.3, 1e6 + 0.3, 1e6 + 0.7]), np.array([1e6 + 0.2, 1e6 + 0.3, 1e6 + 0.5])
    exact = [Fraction(str(round(v - 1e6, 1))) for v in np.concatenate([x, y])]
    diffs = [sum(exact[i] for i in c) / 4 - sum(exact[i] for i in range(7) if i not in c) / 3
             for c in itertools.combinations(range(7), 4)]
    observed = diffs[0]
    expected = min(1, 2 * min(sum(d <= observed for d in diffs), sum(d >= observed for d in diffs)) / len(diffs))
    ours = quibrel.permutation_test((x, y), quibrel.statistics.diff, n_resamples=np.inf)
    assert ours.pvalue == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("data, kwargs, message", [
    ((np.arange(20.), np.arange(20.) + 1), dict(n_resamples=np.inf), "max_exact.*Monte Carlo"),
    ((np.arange(5.), np.arange(4.)), dict(permutation_type="samples"), "as many observations"),
    ((np.arange(5.), np.arange(4.)), dict(permutation_type="shuffled"), "independent, samples, pairings"),
    ((np.arange(5.), np.arange(4.)), dict(n_resamples=0), "resamples"),
    ((np.arange(5.), np.arange(4.)), dict(n_resamples=2.5), "n_resamples"),
])
def test_refusals_say_what_is_wrong(data, kwargs, message):
    with pytest.raises(ValueError, match=message):
        quibrel.permutation_test(data, mean_diff, **kwargs)


def test_named_statistic_needs_one_dimensional_samples():
    with pytest.raises(ValueError, match="one-dimensional"):
        quibrel.permutation_test((np.ones((2, 3)), np.zeros((2, 3))), "t")
