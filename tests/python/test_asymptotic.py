"""method="asymptotic" against scipy's large-sample forms of the same tests
and the textbook moments; an exact run's counts as numbers (exact_total,
counted) against math.comb; the choices' errors as ValueError."""
import math

import numpy as np
import pytest
from scipy import stats

import quibrel

X = [0.7, -1.6, -0.2, -1.2, -0.1, 3.4, 3.7, 0.8, 0.0, 2.0]
Y = [1.9, 0.8, 1.1, 0.1, -0.1, 4.4, 5.5, 1.6, 4.6, 3.4]


@pytest.mark.parametrize("alternative", ["two-sided", "greater", "less"])
def test_rank_sum_and_spearman_against_scipy(alternative):
    r = quibrel.permutation_test(X, Y, statistic="ranksum", alternative=alternative, method="asymptotic")
    expected = stats.mannwhitneyu(X, Y, alternative=alternative, method="asymptotic", use_continuity=False)
    assert r.pvalue == pytest.approx(expected.pvalue, rel=1e-9)
    assert (r.method, r.df, r.resamples, r.null_distribution) == ("asymptotic", 0, None, None)
    # Spearman's rho standardised by its permutation variance, 1 / (n - 1).
    rho = stats.spearmanr(X, Y).statistic
    z = rho * math.sqrt(len(X) - 1)
    a = quibrel.association_test(X, Y, "spearman", alternative=alternative, method="asymptotic")
    assert a.approximate == pytest.approx(z, rel=1e-12)
    tails = {"two-sided": math.erfc(abs(z) / math.sqrt(2)), "greater": math.erfc(z / math.sqrt(2)) / 2,
             "less": math.erfc(-z / math.sqrt(2)) / 2}
    assert a.pvalue == pytest.approx(tails[alternative], rel=1e-9)


def test_screen_raw_p_is_each_variables_own_and_bh_steps_up():
    rng = np.random.default_rng(7)
    a, b = rng.normal(size=(8, 5)), rng.normal(0.8, 1, size=(9, 5))
    s = quibrel.permutation_tests(a, b, statistic="ranksum", method="asymptotic")
    assert set(s.adjusted) == {"BH", "BY"} and s.pvalue_ci is None
    raw = np.array([quibrel.permutation_test(a[:, v], b[:, v], statistic="ranksum", method="asymptotic").pvalue
                    for v in range(5)])
    np.testing.assert_array_equal(s.pvalue, raw)
    order = np.argsort(raw)
    stepped = np.minimum.accumulate((raw[order] * 5 / np.arange(1, 6))[::-1])[::-1]
    bh = np.empty(5)
    bh[order] = np.minimum(stepped, 1)
    np.testing.assert_allclose(s.adjusted["BH"], bh, rtol=1e-15)
    with pytest.raises(ValueError, match="no maxima"):
        quibrel.permutation_tests(a, b, method="asymptotic", adjust="maxT-step-down")


def test_counted_exact_run_reports_its_counts():
    rng = np.random.default_rng(3)
    x, y = rng.integers(1, 6, size=40), rng.integers(1, 6, size=45)  # Likert scores, many ties
    r = quibrel.permutation_test(x, y, statistic="ranksum", exact=True)
    assert r.counted and r.method == "exact"
    assert r.exact_total == pytest.approx(math.comb(85, 40), rel=1e-12)
    assert r.pvalue == pytest.approx(r.exact_extreme / r.exact_total, rel=1e-12)
    small = quibrel.permutation_test(X[:5], Y[:5], exact=True)
    assert not small.counted and small.exact_total == math.comb(10, 5)


@pytest.mark.parametrize("kwargs, says", [
    ({"method": "bootstrap"}, "method must be one of"),
    ({"method": "asymptotic", "exact": True}, "contradicts"),
    ({"method": "asymptotic", "statistic": "welch"}, "no permutation moments"),
])
def test_refusals(kwargs, says):
    with pytest.raises(ValueError, match=says):
        quibrel.permutation_test(X, Y, **kwargs)
