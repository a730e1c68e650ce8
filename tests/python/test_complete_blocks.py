"""permutation_test(..., design="complete-blocks"): the treatments of each
block permuted among themselves, against a plain enumeration written here
(every permutation of every block, statistics in exact fractions from R's
formulas) and scipy's Friedman statistic; the forms of input that give the
same blocks; missing values; the labels' errors as ValueError."""
import itertools
from fractions import Fraction

import numpy as np
import pytest

import quibrel

# Four blocks of three treatments in eighths (exact): ties within blocks, and
# two blocks of equal range (Quade's ranks of ranges tie too).
TABLE = np.array([[10, 12, 12], [20, 26, 21], [7, 9, 13], [5, 5, 8]]) / 8


def midranks(row):
    s = sorted(row)
    return [Fraction(2 * s.index(v) + 1 + s.count(v), 2) for v in row]


def friedman(table):
    """12 sum (R_j - b (k + 1) / 2)^2 / (b k (k + 1) - sum (t^3 - t) / (k - 1))."""
    b, k = len(table), len(table[0])
    ranks = [midranks(row) for row in table]
    squares = sum((sum(r[j] for r in ranks) - Fraction(b * (k + 1), 2)) ** 2 for j in range(k))
    ties = sum(row.count(v) ** 3 - row.count(v) for row in table for v in set(row))
    return 12 * squares / (b * k * (k + 1) - Fraction(ties, k - 1))


def quade(table):
    """R's quade.test: s = q (r - (k + 1) / 2), F = (b - 1) B / (A - B)."""
    b, k = len(table), len(table[0])
    q = midranks([max(row) - min(row) for row in table])
    s = [[q[m] * (r - Fraction(k + 1, 2)) for r in midranks(row)] for m, row in enumerate(table)]
    a = sum(v * v for row in s for v in row)
    big_b = sum(sum(row[j] for row in s) ** 2 for j in range(k)) / b
    return (b - 1) * big_b / (a - big_b)


def enumerate_blocks(statistic):
    table = [[Fraction(v).limit_denominator(8) for v in row] for row in TABLE]
    observed = statistic(table)
    keys = [statistic([list(r) for r in choice]) for choice in itertools.product(*map(itertools.permutations, table))]
    return observed, sum(key >= observed for key in keys), len(keys)


@pytest.mark.parametrize("name,statistic", [("friedman", friedman), ("quade", quade)])
def test_exact_against_enumeration(name, statistic):
    observed, extreme, total = enumerate_blocks(statistic)
    r = quibrel.permutation_test(TABLE, design="complete-blocks", statistic=name, exact=True)
    assert (r.extreme, r.evaluated, r.resamples) == (extreme, total, None)
    assert r.pvalue == extreme / total
    assert r.statistic == pytest.approx(float(observed), rel=1e-12)
    assert len(r.null_distribution) == total
    if name == "friedman":
        scipy_stats = pytest.importorskip("scipy.stats")
        assert r.statistic == pytest.approx(scipy_stats.friedmanchisquare(*TABLE.T).statistic, rel=1e-12)
        assert (r.effect_size_name, r.effect_size) == ("Kendall's W", pytest.approx(r.statistic / (4 * 2)))


def test_every_form_gives_the_same_blocks():
    """A 2-D array, a DataFrame, the treatments as arrays, and labelled values
    in another order all give one answer."""
    options = dict(statistic="page", alternative="greater", resamples=4999, stream=5)
    base = quibrel.permutation_test(TABLE, design="complete-blocks", **options)
    forms = [quibrel.permutation_test(*TABLE.T, design="complete-blocks", **options)]
    pd = pytest.importorskip("pandas")
    forms.append(quibrel.permutation_test(pd.DataFrame(TABLE, columns=list("ABC")), design="complete-blocks",
                                          **options))
    # Block labels, each treatment's values in its own order: blocks follow the first one's labels.
    labels = [["u", "v", "w", "z"], ["w", "z", "u", "v"], ["v", "w", "z", "u"]]
    values = [[TABLE["uvwz".index(label), j] for label in labels[j]] for j in range(3)]
    forms.append(quibrel.permutation_test(*values, blocks=labels, **options))  # page alone picks the design
    for r in forms:
        assert r.design == "complete-blocks"
        assert (r.statistic, r.pvalue, r.extreme) == (base.statistic, base.pvalue, base.extreme)
    # Threads: the same draws, the same null distribution.
    assert np.array_equal(quibrel.permutation_test(TABLE, design="complete-blocks", threads=1).null_distribution,
                          quibrel.permutation_test(TABLE, design="complete-blocks", threads=2).null_distribution)


def test_missing_values_and_label_errors():
    with_nan = np.vstack([TABLE[:1], [[1.0, np.nan, 2.0]], TABLE[1:]])
    omitted = quibrel.permutation_test(with_nan, design="complete-blocks", nan_policy="omit", exact=True)
    plain = quibrel.permutation_test(TABLE, design="complete-blocks", exact=True)
    assert (omitted.statistic, omitted.pvalue) == (plain.statistic, plain.pvalue)
    assert [g.n for g in omitted.groups] == [4, 4, 4]
    assert np.isnan(quibrel.permutation_test(with_nan, design="complete-blocks").pvalue)
    with pytest.raises(ValueError, match="block 2 has a missing value"):
        quibrel.permutation_test(with_nan, design="complete-blocks", nan_policy="raise")
    with pytest.raises(ValueError, match="group 1 has 4 values, group 2 has 2"):
        quibrel.permutation_test(TABLE[:, 0], TABLE[:2, 1], design="complete-blocks")
    x, y = [1.0, 2.0, 3.0], [2.0, 1.0, 4.0]
    with pytest.raises(ValueError, match="block 'a' has a second value in group 2"):
        quibrel.permutation_test(x, y, blocks=(["a", "b", "c"], ["a", "a", "c"]), statistic="friedman")
    with pytest.raises(ValueError, match="block 'd' has no value in group 1"):
        quibrel.permutation_test(x, y, blocks=(["a", "b", "c"], ["a", "b", "d"]), design="complete-blocks")
    # A two-group statistic with blocks stays two groups within strata.
    assert quibrel.permutation_test(x, y, blocks=(["a", "b", "b"], ["a", "b", "b"]), statistic="t").statistic_name \
        == "z"


@pytest.mark.parametrize("missing", [None, float("nan"), "pandas NA"])
def test_a_missing_block_label_is_a_missing_value(missing):
    """A value whose block label is missing belongs to no block: refused, or
    under "omit" left out, and with it (complete blocks) the block it leaves
    without a value of its treatment. Never a block of its own."""
    if missing == "pandas NA":
        missing = pytest.importorskip("pandas").NA
    labels = [["u", "v", "w", "z"] for _ in range(3)]
    labels[1][2] = missing  # treatment 2's value of block w (row 3 of TABLE)
    values = list(TABLE.T)
    for policy in ("raise", "propagate"):
        with pytest.raises(ValueError, match=r"group 2 has a missing block label .* at position 3"):
            quibrel.permutation_test(*values, blocks=labels, statistic="friedman", nan_policy=policy)
    r = quibrel.permutation_test(*values, blocks=labels, statistic="friedman", nan_policy="omit", exact=True)
    assert [g.n for g in r.groups] == [3, 3, 3]
    assert r.statistic == pytest.approx(float(friedman(TABLE[[0, 1, 3]].tolist())), rel=1e-12)
    # Within strata the value alone goes: 4 and 3 values, as without it.
    strata = quibrel.permutation_test(*values[:2], blocks=labels[:2], statistic="ranksum", nan_policy="omit",
                                      exact=True)
    without = quibrel.permutation_test(values[0], np.delete(values[1], 2), blocks=[labels[0], ["u", "v", "z"]],
                                       statistic="ranksum", exact=True)
    assert [g.n for g in strata.groups] == [4, 3]
    assert (strata.statistic, strata.pvalue) == (without.statistic, without.pvalue)
    # Another treatment with no value there is a design fault, not a missing value.
    labels[2][3] = "y"
    with pytest.raises(ValueError, match="block 'y' has no value in group 1"):
        quibrel.permutation_test(*values, blocks=labels, statistic="friedman", nan_policy="omit")
