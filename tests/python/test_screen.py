"""permutation_tests, the screen: raw and adjusted p-values against plain
enumerations written here (every split by itertools, t by the textbook
pooled formula), a variable's p against permutation_test's, the input
forms against each other, and the driver's refusals as ValueError."""
import itertools
import math

import numpy as np
import pytest

import quibrel

# 4 + 4 subjects, 5 variables; the 2nd and 4th are identical, so that their
# maxima tie. Step-down's successive maxima are not monotone here (the 4th
# most extreme variable's is below the 3rd's), so the monotonising step counts.
DATA = np.array([[3.4, 0.5, -0.8, 0.5, -4.9],
                 [6.6, 3.8, -0.7, 3.8, 1.5],
                 [3.6, 0.4, 2.0, 0.4, -0.6],
                 [2.3, -0.1, 0.9, -0.1, -0.2],
                 [1.1, -1.2, 0.3, -1.2, -1.8],
                 [1.7, 0.4, 0.7, 0.4, 0.8],
                 [-2.0, 1.6, 4.1, 1.6, -3.3],
                 [-3.5, -3.0, 1.7, -3.0, 0.3]])
X, Y = DATA[:4], DATA[4:]


def pooled_t(a, b):
    n1, n2 = len(a), len(b)
    pooled = (((a - a.mean()) ** 2).sum() + ((b - b.mean()) ** 2).sum()) / (n1 + n2 - 2)
    return (a.mean() - b.mean()) / math.sqrt(pooled * (1 / n1 + 1 / n2))


def t_by_split(data, n1):
    """|t| of every variable under every split of the subjects into n1 and
    the rest; each variable on its own subjects (those without NaN)."""
    subjects = data.shape[0]
    rows = []
    for first in itertools.combinations(range(subjects), n1):
        in_first = np.isin(np.arange(subjects), first)
        rows.append([abs(pooled_t(col[in_first & ~np.isnan(col)], col[~in_first & ~np.isnan(col)]))
                     for col in data.T])
    return np.array(rows)


def reaches(statistics, observed):
    return statistics >= observed * (1 - 1e-9)


def observed_t(x, y):
    return np.array([pooled_t(a[~np.isnan(a)], b[~np.isnan(b)]) for a, b in zip(x.T, y.T)])


def step_up(p, factor=1.0):
    """Benjamini-Hochberg (factor 1) or -Yekutieli (factor sum 1/i):
    min over j >= i of factor m p_(j) / j, at most 1."""
    m = len(p)
    order = np.argsort(p)[::-1]
    scaled = factor * m / np.arange(m, 0, -1) * p[order]
    out = np.empty(m)
    out[order] = np.minimum(1, np.minimum.accumulate(scaled))
    return out


def test_exact_screen_against_every_split():
    r = quibrel.permutation_tests(X, Y, exact=True, adjust=["maxT-single-step", "maxT-step-down", "BH", "BY"])
    t = t_by_split(DATA, 4)
    observed = np.abs(observed_t(X, Y))
    splits = len(t)
    assert r.evaluated == splits == math.comb(8, 4) and r.pvalue_ci is None
    np.testing.assert_allclose(r.statistic, observed_t(X, Y), rtol=1e-12)

    raw = reaches(t, observed).mean(axis=0)
    assert np.array_equal(r.extreme, reaches(t, observed).sum(axis=0))
    np.testing.assert_allclose(r.pvalue, raw, rtol=1e-12)

    largest = t.max(axis=1)
    single = np.array([reaches(largest, o).mean() for o in observed])
    # Successive maxima, most extreme variable first, over it and the less extreme ones; then monotone.
    order = np.argsort(-observed, kind="stable")
    successive = np.array([reaches(t[:, order[j:]].max(axis=1), observed[order[j]]).mean() for j in range(5)])
    step_down = np.empty(5)
    step_down[order] = np.maximum.accumulate(successive)
    assert not np.array_equal(successive, np.maximum.accumulate(successive)), "the fixture exercises monotonising"
    assert (step_down < single).any(), "the fixture tells step-down from single-step"

    assert list(r.adjusted) == ["maxT-single-step", "maxT-step-down", "BH", "BY"]
    np.testing.assert_allclose(r.adjusted["maxT-single-step"], single, rtol=1e-12)
    np.testing.assert_allclose(r.adjusted["maxT-step-down"], step_down, rtol=1e-12)
    np.testing.assert_allclose(r.adjusted["BH"], step_up(raw), rtol=1e-12)
    np.testing.assert_allclose(r.adjusted["BY"], step_up(raw, sum(1 / i for i in range(1, 6))), rtol=1e-12)
    assert r.pvalue[1] == r.pvalue[3] and all(a[1] == a[3] for a in r.adjusted.values())


RNG = np.random.default_rng(5)
A, B, C = (np.round(RNG.normal(shift, size=(n, 4)), 2) for shift, n in ((0.0, 9), (0.7, 9), (0.3, 7)))
AGREE = [  # id, samples, options: each variable's test alone gives the screen's raw p
    ("two groups", (A, B), {}),
    ("welch, less", (A, B), {"statistic": "welch", "alternative": "less"}),
    ("ranksum, large engine", (A, B), {"statistic": "ranksum", "engine": "large"}),
    ("three groups", (A, B, C), {}),
    ("paired signed rank", (A, B), {"paired": True, "statistic": "signedrank"}),
    ("one sample, mu", (A,), {"statistic": "mean", "mu": 0.2, "alternative": "greater"}),
]


@pytest.mark.parametrize("name,samples,options", AGREE, ids=[c[0] for c in AGREE])
def test_each_variable_as_permutation_test_finds_it(name, samples, options):
    r = quibrel.permutation_tests(*samples, resamples=1999, stream=9, **options)
    for v in range(4):
        alone = quibrel.permutation_test(*(s[:, v] for s in samples), resamples=1999, stream=9, **options)
        assert (r.statistic[v], r.pvalue[v], r.extreme[v], tuple(r.pvalue_ci[v])) == \
               (alone.statistic, alone.pvalue, alone.extreme, alone.pvalue_ci), v
        assert [(n, m) for n, m in zip(r.group_sizes[v], r.group_means[v])] == [(g.n, g.mean) for g in alone.groups]
    assert (r.design, r.statistic_name, r.evaluated, r.stream) == (alone.design, alone.statistic_name, 1999, 9)


def same_result(a, b):
    assert list(a.names) == list(b.names) and list(a.adjusted) == list(b.adjusted)
    for key in ("statistic", "pvalue", "pvalue_ci", "extreme", "group_sizes", "group_means"):
        assert np.array_equal(getattr(a, key), getattr(b, key), equal_nan=True), key
    for name in a.adjusted:
        assert np.array_equal(a.adjusted[name], b.adjusted[name], equal_nan=True), name


def test_data_frames_and_axes_give_the_arrays_numbers():
    pd = pytest.importorskip("pandas")
    names = ["alpha", "beta", "gamma", "delta"]
    arrays = quibrel.permutation_tests(A, B, names=names, resamples=999, stream=3)
    # A row a subject, the groups interleaved; "ctl" sorts before "trt", so ctl is group 1.
    long = pd.concat([pd.DataFrame(A, columns=names).assign(g="ctl", order=2 * np.arange(9)),
                      pd.DataFrame(B, columns=names).assign(g="trt", order=2 * np.arange(9) + 1)])
    long = long.sort_values("order").drop(columns="order").reset_index(drop=True)
    forms = {
        "transposed": quibrel.permutation_tests(A.T, B.T, axis=1, names=names, resamples=999, stream=3),
        "wide frames": quibrel.permutation_tests(pd.DataFrame(A, columns=names), pd.DataFrame(B, columns=names),
                                                 resamples=999, stream=3),
        "long frame": quibrel.permutation_tests(long, group="g", values=names, resamples=999, stream=3),
        "long frame, every other column": quibrel.permutation_tests(long, group="g", resamples=999, stream=3),
    }
    for form, r in forms.items():
        same_result(r, arrays)
    assert forms["long frame"].group_labels == ("ctl", "trt")

    frame = forms["long frame"].to_frame()
    assert list(frame.index) == names and frame.index.name == "variable"
    assert list(frame.columns) == ["n_ctl", "mean_ctl", "n_trt", "mean_trt", "statistic", "pvalue", "pvalue_low",
                                   "pvalue_high", "maxT-single-step", "maxT-step-down", "BH", "BY", "note"]
    assert np.array_equal(frame["maxT-step-down"], arrays.adjusted["maxT-step-down"])
    by_p = forms["long frame"].to_frame(sort_by="pvalue")
    assert list(by_p.index) == [names[v] for v in np.argsort(arrays.pvalue, kind="stable")]


def test_threads_do_not_change_the_answer():
    data = np.round(RNG.normal(size=(30, 7)), 1)
    data[3, 2] = np.nan  # a variable tested on its own subjects
    x, y = data[:14], data[14:]
    for options in ({"nan_policy": "omit", "adjust": "all"},
                    {"statistic": "median", "nan_policy": "omit", "adjust": "minP-step-down,BH,BY"}):
        runs = [quibrel.permutation_tests(x, y, resamples=3000, stream=2, threads=n, **options)
                for n in (1, 2, 3)]
        for r in runs[1:]:
            same_result(r, runs[0])


def test_omitted_values_against_every_split_of_all_subjects():
    holed = DATA.copy()
    holed[2, 1] = np.nan  # the 2nd variable has 3 + 4 subjects, under every split of all 8
    r = quibrel.permutation_tests(holed[:4], holed[4:], exact=True, nan_policy="omit")
    t = t_by_split(holed, 4)
    observed = np.abs(observed_t(holed[:4], holed[4:]))
    assert r.group_sizes[1].tolist() == [3, 4] and r.evaluated == 70
    np.testing.assert_allclose(r.statistic[1], observed_t(holed[:4], holed[4:])[1], rtol=1e-12)
    np.testing.assert_allclose(r.pvalue, reaches(t, observed).mean(axis=0), rtol=1e-9)
    np.testing.assert_allclose(r.adjusted["maxT-single-step"],
                               [reaches(t.max(axis=1), o).mean() for o in observed], rtol=1e-9)

    # "propagate": that variable is not tested, the others are, as if it were not there.
    propagated = quibrel.permutation_tests(holed[:4], holed[4:], exact=True, nan_policy="propagate")
    without = quibrel.permutation_tests(np.delete(holed[:4], 1, axis=1), np.delete(holed[4:], 1, axis=1), exact=True)
    kept = [0, 2, 3, 4]
    assert math.isnan(propagated.statistic[1]) and math.isnan(propagated.pvalue[1]) and "propagate" in \
        propagated.notes[1]
    assert np.array_equal(propagated.pvalue[kept], without.pvalue)
    for name in without.adjusted:
        assert np.array_equal(propagated.adjusted[name][kept], without.adjusted[name]) and \
            math.isnan(propagated.adjusted[name][1])


Y_HOLED = Y.copy()
Y_HOLED[1, 2] = np.nan
REFUSED = [  # id, samples, options, exception, what the message says
    ("NaN under raise", (X, Y_HOLED), {"nan_policy": "raise", "names": list("abcde")}, ValueError,
     r"variable 'c' has a missing value \(NaN\) for subject 6"),
    ("NaN by default, as the command", (X, Y_HOLED), {"names": list("abcde")}, ValueError,
     r"variable 'c' has a missing value \(NaN\) for subject 6"),
    ("infinite value", (X, np.where(Y == Y[0, 0], np.inf, Y)), {}, ValueError, "infinite value for subject 5"),
    ("unknown adjustment", (X, Y), {"adjust": "maxT-step-down,Holm"}, ValueError, "Holm"),
    ("doubled two-sided", (X, Y), {"two_sided": "doubled"}, ValueError, "doubled"),
    ("min-P beyond its cap", (X, Y), {"adjust": ["minP-step-down"],
                                      "resamples": quibrel.limits.max_minp_statistics // 5 + 1}, ValueError,
     "max_minp_statistics"),
    ("unknown statistic", (X, Y), {"statistic": "mode"}, ValueError, "mode"),
    ("unequal pairs", (X, Y[:3]), {"paired": True}, ValueError, "4 x and 3 y"),
    ("one-sided k groups", (X, Y, X + 1), {"alternative": "greater"}, ValueError, "alternative|greater"),
    ("different variables", (X, Y[:, :4]), {}, ValueError, "same variables"),
    ("three dimensions", (X[None], Y[None]), {}, ValueError, "3-dimensional"),
    ("adjustment not a string", (X, Y), {"adjust": ["BH", 3]}, TypeError, "adjust"),
]


@pytest.mark.parametrize("name,samples,options,error,fragment", REFUSED, ids=[c[0] for c in REFUSED])
def test_refusals(name, samples, options, error, fragment):
    with pytest.raises(error, match=fragment):
        quibrel.permutation_tests(*samples, **options)


def test_progress_and_cancellation():
    data = RNG.normal(size=(60, 20))
    seen = []
    quibrel.permutation_tests(data[:30], data[30:], resamples=20000, progress=lambda d, t: seen.append((d, t)))
    assert seen and all(0 <= d <= t == 20000 for d, t in seen)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop

    with pytest.raises(Stop):
        quibrel.permutation_tests(data[:30], data[30:], resamples=2000000, progress=stop)


def test_group_column_labels_missing_and_single():
    """A subject with no group (None, NaN) is a missing value: refused, or
    left out and counted under "omit", never a group. A group of one subject
    (a misspelt label) is refused, naming it."""
    pd = pytest.importorskip("pandas")
    from scipy import stats as scipy_stats
    frame = pd.DataFrame({
        "id": [f"S{i:02d}" for i in range(9)],
        "g": ["treated", "control"] * 2 + [None] + ["treated", "control"] * 2,
        "a": 1.7e9 + np.array([0.25, 0.5, 1.75, 0.0, 9.0, 2.25, 0.75, 1.5, 0.25]),
        "b": [3.1, 2.9, 3.4, 3.0, 9.9, 3.3, 2.8, 3.6, 3.1]})
    for policy in ("raise", "propagate"):
        with pytest.raises(ValueError, match=r"column 'g' has a missing group \(None\) in row 5"):
            quibrel.permutation_tests(frame, group="g", values=["a", "b"], nan_policy=policy)
    r = quibrel.permutation_tests(frame, group="g", values=["a", "b"], nan_policy="omit", exact=True)
    kept = frame[frame.g.notna()]
    expected = [scipy_stats.ttest_ind(kept[v][kept.g == "control"] - 1.7e9 * (v == "a"),
                                      kept[v][kept.g == "treated"] - 1.7e9 * (v == "a")).statistic for v in "ab"]
    assert r.left_out == 1 and r.group_labels == ("control", "treated") and r.group_sizes.tolist() == [[4, 4]] * 2
    np.testing.assert_allclose(r.statistic, expected, rtol=1e-9)
    assert r.evaluated == 70  # the 8 labelled subjects' splits: the unlabelled one is in none

    typo = frame.assign(g=frame.g.fillna("Trt"))
    for policy in ("raise", "omit"):
        with pytest.raises(ValueError, match=r"group 'Trt' has a single subject \(row 5\).*misspelt 'treated'"):
            quibrel.permutation_tests(typo, group="g", values=["a", "b"], nan_policy=policy)


@pytest.mark.parametrize("call, keyword", [(quibrel.permutation_tests, "nresample"),
                                           (quibrel.permutation_test, "var_equal"),
                                           (quibrel.association_test, "conf_int")])
def test_keywords_of_other_packages_are_refused(call, keyword):
    with pytest.raises(TypeError, match=keyword):
        call([1.0, 2.0, 3.5, 4.0], [2.0, 3.0, 5.5, 4.5], **{keyword: True})
