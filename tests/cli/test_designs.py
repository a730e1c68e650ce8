"""Every design through the command against exact enumeration done here, in
rational arithmetic on the values as written: a split whose statistic ties
the observed one in decimal arithmetic counts, as the tie rule promises,
though the doubles' rounding may put it a hair either side."""
import csv
import itertools
import json
import math
from fractions import Fraction

import pytest
from scipy import stats

from conftest import EXAMPLES

ZEA = EXAMPLES / "zea_mays.csv"


def exact(x):
    """x as written (a number or its decimal text), as an exact rational."""
    return Fraction(str(x))


def run_json(quibrel, *args, cwd=None):
    status, out, err = quibrel("--json", *args, cwd=cwd)
    assert status == 0, err
    return json.loads(out)


def write_values(tmp_path, name, values):
    path = tmp_path / name
    path.write_text("".join(f"{v}\n" for v in values))
    return path


def count(observed, keys, alternative, centre=Fraction(0)):
    """(extreme, total) of exact keys against the observed key."""
    if alternative == "greater":
        hits = sum(k >= observed for k in keys)
    elif alternative == "less":
        hits = sum(k <= observed for k in keys)
    else:
        hits = sum(abs(k - centre) >= abs(observed - centre) for k in keys)
    return hits, len(keys)


def splits(values, sizes):
    """Every way to deal the values into groups of these sizes."""
    if len(sizes) == 1:
        yield [list(values)]
        return
    for chosen in itertools.combinations(range(len(values)), sizes[0]):
        rest = [values[i] for i in range(len(values)) if i not in chosen]
        for tail in splits(rest, sizes[1:]):
            yield [[values[i] for i in chosen]] + tail


def between_ss(groups):
    """Between-group sum of squares: orders splits as F does (the total is fixed)."""
    pooled = [v for g in groups for v in g]
    mean = sum(pooled) / len(pooled)
    return sum(len(g) * (sum(g) / len(g) - mean) ** 2 for g in groups)


def midranks(values):
    order = sorted(values)
    return {v: Fraction(2 * order.index(v) + 1 + order.count(v), 2) for v in set(values)}


def kruskal_key(groups):
    """sum R_j^2 / n_j with mid-ranks: orders splits as H does."""
    ranks = midranks([v for g in groups for v in g])
    return sum(sum(ranks[v] for v in g) ** 2 / len(g) for g in groups)


def sign_flip(differences, key):
    """Keys of every sign pattern of the differences."""
    return [key([s * d for s, d in zip(signs, differences)])
            for signs in itertools.product((1, -1), repeat=len(differences))]


def signed_rank(differences):
    """Wilcoxon V: mid-ranks of |d| summed over positive d."""
    ranks = midranks([abs(d) for d in differences])
    return sum(ranks[abs(d)] for d in differences if d > 0)


def maize_differences():
    with open(ZEA, newline="") as f:
        rows = list(csv.DictReader(f))
    height = {(r["pot_pair"], r["fertilisation"]): exact(r["height_inches"]) for r in rows}
    pairs = list(dict.fromkeys(r["pot_pair"] for r in rows))
    return [height[p, "cross"] - height[p, "self"] for p in pairs], pairs, height


MAIZE_LONG = ["--long", ZEA, "--group", "fertilisation", "--value", "height_inches"]


@pytest.mark.parametrize("statistic,alternative", [("mean", "two-sided"), ("t", "two-sided"), ("t", "greater"),
                                                   ("mean", "less")])
def test_paired_maize_against_sign_flip_enumeration(quibrel, statistic, alternative):
    d, _, _ = maize_differences()
    # The one-sample t under sign flips is a monotone function of the sum:
    # the sum of squares does not change.
    expected = count(sum(d), sign_flip(d, sum), alternative)
    if alternative == "two-sided":
        assert expected == (1726, 32768)  # Fisher's published figure, confirmed by the enumeration
    r = run_json(quibrel, "--paired", *MAIZE_LONG, "--pair", "pot_pair", "-s", statistic, "-a", alternative, "--exact")
    assert (r["design"], r["exact"]) == ("paired", True)
    assert (r["extreme"], r["evaluated"]) == expected
    assert r["pvalue"] == pytest.approx(expected[0] / expected[1], rel=1e-15)
    assert [g["name"] for g in r["groups"]] == ["cross", "self"] and [g["n"] for g in r["groups"]] == [15, 15]


def test_paired_files_signed_rank_against_enumeration(quibrel, tmp_path):
    d, pairs, height = maize_differences()
    # Rows shuffled within the CSV do not matter; in files the line is the pair.
    cross = write_values(tmp_path, "cross.txt", [float(height[p, "cross"]) for p in pairs])
    self_ = write_values(tmp_path, "self.txt", [float(height[p, "self"]) for p in pairs])
    v = signed_rank(d)
    total_rank = Fraction(len(d) * (len(d) + 1), 2)
    expected = count(v, sign_flip(d, signed_rank), "two-sided", centre=total_rank / 2)
    r = run_json(quibrel, "--paired", cross, self_, "-s", "signedrank", "--exact")
    assert r["observed"] == float(v)
    assert (r["extreme"], r["evaluated"]) == expected
    # The same pairs read from the long file give the same test.
    long = run_json(quibrel, "--paired", *MAIZE_LONG, "--pair", "pot_pair", "-s", "signedrank", "--exact")
    assert (long["extreme"], long["evaluated"]) == expected


def test_one_sample_against_sign_flip_enumeration(quibrel, tmp_path):
    values = [3.1, 1.2, 4.4, 2.0, 5.5, 0.9, 3.7, 2.8, 4.9]
    mu = 2.5
    path = write_values(tmp_path, "x.txt", values)
    d = [exact(v) - exact(mu) for v in values]
    for alternative in ("two-sided", "less", "greater"):
        expected = count(sum(d), sign_flip(d, sum), alternative)
        r = run_json(quibrel, "--one-sample", path, "--mu", mu, "-s", "mean", "-a", alternative, "--exact")
        assert r["design"] == "one-sample" and r["mu"] == mu
        assert (r["extreme"], r["evaluated"]) == expected, alternative


def test_mu_shifts_paired_differences_and_group_1(quibrel, tmp_path):
    # Paired: the differences minus mu are flipped.
    d, _, _ = maize_differences()
    mu = 2.5
    shifted = [v - exact(mu) for v in d]
    for alternative in ("two-sided", "greater"):
        expected = count(sum(shifted), sign_flip(shifted, sum), alternative)
        r = run_json(quibrel, "--paired", *MAIZE_LONG, "--pair", "pot_pair", "--mu", mu, "-s", "mean", "-a",
                     alternative, "--exact")
        assert r["mu"] == mu and (r["extreme"], r["evaluated"]) == expected, alternative
    # Two groups: group 1 minus mu against group 2.
    a, b, shift = [5.1, 6.3, 4.8, 7.0, 5.5], [3.2, 2.9, 4.1, 3.8], 1.5
    fa, fb = write_values(tmp_path, "a.txt", a), write_values(tmp_path, "b.txt", b)
    for alternative in ("two-sided", "less"):
        expected = two_group_exact([exact(v) - exact(shift) for v in a], b, alternative)
        r = run_json(quibrel, fa, fb, "--mu", shift, "-a", alternative, "--exact")
        assert r["mu"] == shift and Fraction(r["extreme"], r["evaluated"]) == expected, alternative


K_GROUPS = {"a": [2.1, 3.4, 1.9], "b": [4.2, 3.9, 5.1], "c": [2.8, 3.4]}  # a tie across groups


@pytest.mark.parametrize("statistic,key", [("F", between_ss), ("kruskal", kruskal_key)])
def test_k_groups_against_enumeration(quibrel, tmp_path, statistic, key):
    groups = [[exact(v) for v in g] for g in K_GROUPS.values()]
    pooled = [v for g in groups for v in g]
    keys = [key(split) for split in splits(pooled, [len(g) for g in groups])]
    expected = count(key(groups), keys, "greater")
    assert expected[1] == math.factorial(8) // (6 * 6 * 2)
    files = [write_values(tmp_path, f"{name}.txt", values) for name, values in K_GROUPS.items()]
    r = run_json(quibrel, *files, "-s", statistic, "--exact")
    assert (r["extreme"], r["evaluated"]) == expected
    if statistic == "F":
        ssb = between_ss(groups)
        ssw = sum((v - sum(g) / len(g)) ** 2 for g in groups for v in g)
        assert r["observed"] == pytest.approx(float(ssb / 2 / (ssw / 5)), rel=1e-12)
    assert "n1" not in r and [g["n"] for g in r["groups"]] == [3, 3, 2]


def test_long_groups_select_and_order(quibrel, tmp_path):
    rows = ["g,v"] + [f"{name},{v}" for name, values in K_GROUPS.items() for v in values] + ["z,9", "z,10"]
    path = tmp_path / "k.csv"
    path.write_text("\n".join(rows) + "\n")
    r = run_json(quibrel, "--long", path, "--group", "g", "--value", "v", "--groups", "c,a,b", "-s", "kruskal",
                 "--exact")
    assert [g["name"] for g in r["groups"]] == ["c", "a", "b"] and [g["n"] for g in r["groups"]] == [2, 3, 3]
    groups = [[exact(v) for v in K_GROUPS[name]] for name in "cab"]
    keys = [kruskal_key(s) for s in splits([v for g in groups for v in g], [2, 3, 3])]
    assert (r["extreme"], r["evaluated"]) == count(kruskal_key(groups), keys, "greater")
    two = run_json(quibrel, "--long", path, "--group", "g", "--value", "v", "--groups", "b,a", "-s", "diff")
    assert (two["group1"], two["group2"]) == ("b", "a")
    assert two["observed"] == pytest.approx(float(sum(map(exact, K_GROUPS["b"])) / 3 - sum(map(exact, K_GROUPS["a"])) / 3))


OFFSET_1 = [1000000003, 1000000005, 1000000008, 1000000001, 1000000009, 1000000004]
OFFSET_2 = [1000000002, 1000000000, 1000000006, 1000000001, 1000000003]
REVERSED = [0.1, 0.2, 0.7, 0.4, 1.3]


def two_group_exact(a, b, alternative):
    """Exact p for t or diff: both order splits as the sum of group 1 does."""
    a, b = [exact(v) for v in a], [exact(v) for v in b]
    pooled = a + b
    centre = sum(pooled) * len(a) / len(pooled)
    keys = [sum(pooled[i] for i in chosen) for chosen in itertools.combinations(range(len(pooled)), len(a))]
    hits, total = count(sum(a), keys, alternative, centre=centre)
    return Fraction(hits, total)


@pytest.mark.parametrize("name,a,b,args,expected", [
    # Large offsets: the exact p and t, not what cancellation leaves of them.
    ("offset 1e9", OFFSET_1, OFFSET_2, ["-a", "two-sided"], Fraction(73, 462)),
    # Constant within, different between: t is -inf, and only its own split is as extreme.
    ("constant groups", [1, 1, 1], [2, 2, 2], ["-a", "less"], Fraction(1, 20)),
    # The same values in both groups: t is 0 in exact arithmetic, so every split ties or beats it.
    ("same values, two-sided", REVERSED, REVERSED[::-1], ["-a", "two-sided"], Fraction(1)),
    ("same values, greater", REVERSED, REVERSED[::-1], ["-a", "greater"], Fraction(71, 126)),
    ("same values, less", REVERSED, REVERSED[::-1], ["-a", "less"], Fraction(71, 126)),
    ("same values, diff", REVERSED, REVERSED[::-1], ["-a", "greater", "-s", "diff"], Fraction(71, 126)),
], ids=lambda c: c if isinstance(c, str) else None)
def test_soundness_families(quibrel, tmp_path, name, a, b, args, expected):
    alternative = args[args.index("-a") + 1]
    assert two_group_exact(a, b, alternative) == expected  # the figure is confirmed independently
    fa, fb = write_values(tmp_path, "a.txt", a), write_values(tmp_path, "b.txt", b)
    r = run_json(quibrel, fa, fb, "--exact", *args)
    assert Fraction(r["extreme"], r["evaluated"]) == expected and r["pvalue"] == float(expected)


def test_large_offset_statistic_and_means(quibrel, tmp_path):
    a, b = [exact(v) for v in OFFSET_1], [exact(v) for v in OFFSET_2]
    m1, m2 = sum(a) / len(a), sum(b) / len(b)
    ssw = sum((v - m1) ** 2 for v in a) + sum((v - m2) ** 2 for v in b)
    t2 = (m1 - m2) ** 2 / (ssw / 9 * (Fraction(1, 6) + Fraction(1, 5)))
    fa, fb = write_values(tmp_path, "a.txt", OFFSET_1), write_values(tmp_path, "b.txt", OFFSET_2)
    r = run_json(quibrel, fa, fb, "-r", "99")
    assert r["observed"] == pytest.approx(math.sqrt(t2), rel=1e-9)
    # The text report prints the means to enough digits to tell them apart.
    status, out, err = quibrel(fa, fb, "-r", "99")
    assert status == 0, err
    printed = [Fraction(line.split("mean = ")[1].split()[0]) for line in out.splitlines() if "mean = " in line]
    for shown, true in zip(printed, (m1, m2)):
        assert abs(shown - true) < abs(m1 - m2) / 1000


def test_infinite_observed_is_a_string_in_json(quibrel, tmp_path):
    fa, fb = write_values(tmp_path, "a.txt", [1, 1, 1]), write_values(tmp_path, "b.txt", [2, 2, 2])
    r = run_json(quibrel, fa, fb, "--exact", "-a", "less", "--histogram")
    assert r["observed"] == "-inf"
    bins = r["histogram"]
    # No statistic is lost: the infinite ones are counted in the edge bins.
    assert sum(b["count"] for b in bins) == 20
    assert bins[0]["low"] == "-inf" and bins[-1]["high"] == "inf"
    assert all(x["high"] == y["low"] for x, y in zip(bins, bins[1:]))


def test_interval_levels_are_those_reached(quibrel, tmp_path):
    """One value against six: 7 splits, so no finite interval reaches 95%;
    the report gives the infinite one at its level, 1, beside the level asked.
    With 924 splits the exact level is 1 - 2 floor(924 * 0.025) / 924."""
    one = write_values(tmp_path, "one.txt", [7.5])
    six = write_values(tmp_path, "six.txt", [3.1, 4.2, 5.0, 2.2, 6.1, 4.4])
    for statistic in ("ranksum", "diff"):
        r = run_json(quibrel, "-s", statistic, "--exact", one, six)
        assert (r["conf_int"], r["conf_level"], r["conf_level_requested"], r["conf_method"]) == \
               (["-inf", "inf"], 1.0, 0.95, "exact"), statistic
    x = write_values(tmp_path, "x.txt", [7.1, 9.4, 8.8, 10.2, 9.9, 8.1])
    y = write_values(tmp_path, "y.txt", [6.2, 7.7, 8.0, 6.9, 7.3, 8.5])
    r = run_json(quibrel, "-s", "diff", "--exact", x, y)
    assert r["conf_level"] == pytest.approx(1 - 2 * math.floor(924 * 0.025) / 924, rel=1e-15)
    r = run_json(quibrel, "-s", "diff", x, y)
    assert (r["conf_level"], r["conf_method"]) == (0.95, "Monte Carlo")


def wilcoxon_signed_rank(differences):
    """Wilcoxon's V with zeros dropped before ranking (signed_rank ranks
    every difference given, zeros included: Pratt's rule)."""
    return signed_rank([d for d in differences if d != 0])


def test_zero_methods_against_sign_flip_enumeration(quibrel, tmp_path):
    """Zero differences: dropped before ranking (wilcoxon, the default) or
    ranked and given no sign (pratt), each against its own enumeration."""
    values = [1.5, 0, 2, -0.5, 0, 3, 2.5, 1, -2, 0.5]
    path = write_values(tmp_path, "d.txt", values)
    d = [exact(v) for v in values]
    nonzero = [v for v in d if v != 0]
    for method, rank_sum, ranked in (("wilcoxon", wilcoxon_signed_rank, nonzero), ("pratt", signed_rank, d)):
        # V's null mean: half the ranks that a sign can move (a zero's has none).
        ranks = midranks([abs(v) for v in ranked])
        centre = Fraction(sum(ranks[abs(v)] for v in ranked if v != 0), 2)
        for alternative in ("two-sided", "greater"):
            extreme, total = count(rank_sum(d), sign_flip(d, rank_sum), alternative, centre=centre)
            r = run_json(quibrel, "--one-sample", path, "-s", "signedrank", "--exact", "--zero-method", method,
                         "-a", alternative)
            assert r["observed"] == float(rank_sum(d)), method
            assert (r["extreme"], r["evaluated"]) == (extreme, total), (method, alternative)


def test_doubled_two_sided_p_against_enumeration(quibrel, tmp_path):
    """--two-sided doubled: twice the smaller one-sided p, at most 1, as
    scipy forms it; exact and Monte Carlo."""
    a, b = [5.1, 6.3, 4.8, 7.0, 5.5, 4.1], [3.2, 2.9, 4.1, 3.8, 5.0]
    fa, fb = write_values(tmp_path, "a.txt", a), write_values(tmp_path, "b.txt", b)
    greater = two_group_exact(a, b, "greater")
    less = two_group_exact(a, b, "less")
    r = run_json(quibrel, fa, fb, "-s", "diff", "--exact", "--two-sided", "doubled")
    assert r["two_sided"] == "doubled"
    assert r["pvalue"] == pytest.approx(float(min(1, 2 * min(greater, less))), rel=1e-15)
    # Monte Carlo: the same rule on (b + 1) / (R + 1) of each tail, from the same resamples.
    runs = {alternative: run_json(quibrel, fa, fb, "-s", "diff", "-r", 999, "-a", alternative)
            for alternative in ("greater", "less")}
    r = run_json(quibrel, fa, fb, "-s", "diff", "-r", 999, "--two-sided", "doubled")
    assert r["pvalue"] == pytest.approx(min(1, 2 * min(runs["greater"]["pvalue"], runs["less"]["pvalue"])), rel=1e-15)
    status, _, err = quibrel("--two-sided", "doubled", "-s", "F", fa, fb, fa)
    assert status == 2 and "one tail" in err


def blocked_rows():
    """Two arms in four clinics (the last with one arm only), ties within clinics."""
    return [("A", "drug", "2.3"), ("A", "drug", "3.1"), ("A", "drug", "3.1"), ("A", "placebo", "1.9"),
            ("A", "placebo", "2.2"), ("A", "placebo", "3.1"), ("B", "drug", "1.8"), ("B", "drug", "4.0"),
            ("B", "placebo", "2.0"), ("B", "placebo", "2.8"), ("C", "drug", "2.9"), ("C", "drug", "3.5"),
            ("C", "placebo", "3.3"), ("C", "placebo", "1.2"), ("D", "placebo", "2.6"), ("D", "placebo", "2.2")]


@pytest.mark.parametrize("statistic,alternative", [("t", "two-sided"), ("diff", "less"), ("ranksum", "two-sided"),
                                                   ("ranksum", "greater")])
def test_blocks_against_enumeration_within_blocks(quibrel, tmp_path, statistic, alternative):
    rows = blocked_rows()
    path = tmp_path / "clinics.csv"
    path.write_text("clinic,arm,score\n" + "".join(",".join(r) + "\n" for r in rows))
    clinics = sorted({c for c, _, _ in rows})
    # Each clinic's scores (values, or mid-ranks within the clinic) and its drug count.
    scores, firsts = [], []
    for c in clinics:
        values = [exact(v) for cc, _, v in rows if cc == c]
        ranks = midranks(values)
        scores.append([ranks[v] if statistic == "ranksum" else v for v in values])
        firsts.append(sum(1 for cc, arm, _ in rows if cc == c and arm == "drug"))
    # Drug rows come first within each clinic in this file.
    observed = sum(sum(s[:n1]) for s, n1 in zip(scores, firsts))
    centre = sum(Fraction(n1) * sum(s) / len(s) for s, n1 in zip(scores, firsts))
    keys = [sum(sum(s[i] for i in chosen) for s, chosen in zip(scores, choice))
            for choice in itertools.product(*(itertools.combinations(range(len(s)), n1)
                                              for s, n1 in zip(scores, firsts)))]
    extreme, total = count(observed, keys, alternative, centre)
    r = run_json(quibrel, "--long", path, "--group", "arm", "--value", "score", "--block", "clinic", "-s", statistic,
                 "-a", alternative, "--exact")
    assert (r["extreme"], r["evaluated"]) == (extreme, total)
    assert r["statistic"] == "z"
    # Monte Carlo lands near the exact p, the same on one thread and two.
    mc = [run_json(quibrel, "--long", path, "--group", "arm", "--value", "score", "--block", "clinic", "-s", statistic,
                   "-a", alternative, "-r", "20000", "--threads", str(t)) for t in (1, 2)]
    assert mc[0]["extreme"] == mc[1]["extreme"]
    p = extreme / total
    assert abs(mc[0]["extreme"] / 20000 - p) <= 4 * math.sqrt(p * (1 - p) / 20000)


@pytest.mark.parametrize("args,status,says", [
    (["--paired", "--pair", "clinic"], 2, "--block goes with independent groups"),
    (["-s", "welch"], 2, "the welch statistic is not tested within blocks"),
    (["--groups", "drug,placebo,other"], 1, "other"),
    (["-s", "t", "--block-ranks", "overall"], 2, "the block-ranks option (overall) applies to rank statistics"),
    (["-s", "ranksum", "--block-ranks", "sideways"], 2, "unknown block-ranks form 'sideways'"),
])
def test_blocks_refusals(quibrel, tmp_path, args, status, says):
    path = tmp_path / "clinics.csv"
    path.write_text("clinic,arm,score\n" + "".join(",".join(r) + "\n" for r in blocked_rows()))
    code, out, err = quibrel("--long", path, "--group", "arm", "--value", "score", "--block", "clinic", *args)
    assert code == status and says in err and out == ""


# --asymptotic: p from the normal (k groups: chi-squared) law with the
# permutation moments, against scipy's large-sample forms of the same tests.
@pytest.mark.filterwarnings("ignore:Sample size too small")
@pytest.mark.parametrize("args, oracle", [
    (["-s", "ranksum"], lambda x, y: stats.mannwhitneyu(x, y, method="asymptotic", use_continuity=False).pvalue),
    (["--paired", "-s", "signedrank"],
     lambda x, y: stats.wilcoxon(x, y, method="approx", correction=False, zero_method="wilcox").pvalue),
    (["--association", "-s", "kendall"], lambda x, y: stats.kendalltau(x, y, method="asymptotic").pvalue),
])
def test_asymptotic_against_scipy(quibrel, tmp_path, args, oracle):
    x = [0.7, -1.6, -0.2, -1.2, -0.1, 3.4, 3.7, 0.8, 0.0, 2.0]
    y = [1.9, 0.8, 1.1, 0.1, -0.1, 4.4, 5.5, 1.6, 4.6, 3.4]
    a, b = write_values(tmp_path, "a.txt", x), write_values(tmp_path, "b.txt", y)
    out = run_json(quibrel, "--asymptotic", *args, a, b)
    assert out["method"] == "asymptotic" and out["resamples"] is None and out["approximate"]["df"] == 0
    assert out["pvalue"] == pytest.approx(oracle(x, y), rel=1e-9)
    status, text, _ = quibrel("--asymptotic", *args, a, b)
    assert status == 0 and "normal approximation, z = " in text


def test_asymptotic_k_groups_and_refusals(quibrel, tmp_path):
    groups = [[4.17, 5.58, 5.18, 6.11, 4.50], [4.81, 4.17, 4.41, 3.59, 5.87], [6.31, 5.12, 5.54, 5.50, 5.37]]
    files = [write_values(tmp_path, f"g{i}.txt", g) for i, g in enumerate(groups)]
    out = run_json(quibrel, "--asymptotic", "-s", "kruskal", *files)
    h = stats.kruskal(*groups)
    assert out["approximate"]["df"] == 2
    assert out["approximate"]["statistic"] == pytest.approx(h.statistic, rel=1e-12)
    assert out["pvalue"] == pytest.approx(h.pvalue, rel=1e-9)
    for extra, says in [(["--exact"], "exclude each other"), (["-s", "welch"], "no permutation moments"),
                        (["--histogram"], "resamples none")]:
        status, _, err = quibrel("--asymptotic", *extra, files[0], files[1])
        assert status == 2 and says in err, err


ROUNDING = EXAMPLES / "rounding_times.csv"


def rounding_rows():
    """R's RoundingTimes (friedman.test's help page): a runner a row, three ways of rounding first base."""
    with open(ROUNDING, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0][1:], [(r[0], r[1:]) for r in rows[1:]]


def block_keys(rows, statistic):
    """Every relabelling within blocks (each row permuted), keyed in exact fractions:
    friedman by sum_j (R_j - b (k + 1) / 2)^2, page by L, rcbd by the treatments' sum of squares."""
    rows = [[exact(v) for v in row] for row in rows]
    k = len(rows[0])

    def key(table):
        if statistic == "rcbd":
            columns = [sum(row[j] for row in table) for j in range(k)]
            mean = sum(columns) / k
            return sum((c - mean) ** 2 for c in columns)
        ranks = [[midranks(row)[v] for v in row] for row in table]
        sums = [sum(r[j] for r in ranks) for j in range(k)]
        if statistic == "page":
            return sum((j + 1) * s for j, s in enumerate(sums))
        return sum((s - Fraction(len(table) * (k + 1), 2)) ** 2 for s in sums)

    keys = [key(list(choice)) for choice in itertools.product(*(list(itertools.permutations(row)) for row in rows))]
    return key(rows), keys


@pytest.mark.parametrize("statistic,alternative", [("friedman", "two-sided"), ("rcbd", "two-sided"),
                                                   ("page", "greater"), ("page", "less"), ("page", "two-sided")])
def test_complete_blocks_exact_against_enumeration(quibrel, tmp_path, statistic, alternative):
    names, rows = rounding_rows()
    rows = [values for _, values in rows[:4]]  # four runners: (3!)^4 relabellings
    path = tmp_path / "four.csv"
    path.write_text(",".join(names) + "\n" + "".join(",".join(r) + "\n" for r in rows))
    observed, keys = block_keys(rows, statistic)
    k, b = len(names), len(rows)
    centre = Fraction(b * k * (k + 1) ** 2, 4)  # E[L]
    upper = alternative if statistic == "page" else "greater"
    extreme, total = count(observed, keys, upper, centre)
    r = run_json(quibrel, "--complete-blocks", path, "-s", statistic, "-a", alternative, "--exact")
    assert (r["extreme"], r["evaluated"]) == (extreme, total) and total == 6 ** 4
    assert r["design"] == "complete-blocks" and r["method"] == "exact"
    if statistic == "page" and alternative == "greater":  # untied rows: scipy's exact distribution of L
        scipy_stats = pytest.importorskip("scipy.stats")
        page = scipy_stats.page_trend_test([[float(v) for v in row] for row in rows], method="exact")
        assert r["observed"] == page.statistic
        assert r["pvalue"] == pytest.approx(page.pvalue, rel=1e-12)


def test_complete_blocks_wide_and_long_read_the_same_blocks(quibrel, tmp_path):
    """The bundled table, and the same runs as long rows in another order, against scipy and R's help page."""
    scipy_stats = pytest.importorskip("scipy.stats")
    names, rows = rounding_rows()
    wide = run_json(quibrel, "--complete-blocks", ROUNDING, "--block", "runner", "--stream", "3")
    columns = [[float(v[j]) for _, v in rows] for j in range(len(names))]
    friedman = scipy_stats.friedmanchisquare(*columns).statistic
    assert wide["observed"] == pytest.approx(friedman, rel=1e-12)
    assert round(wide["observed"], 3) == 11.143  # friedman.test's help page
    assert wide["effect_size"] == {"name": "Kendall's W", "value": pytest.approx(friedman / (22 * 2), rel=1e-12)}
    assert [g["name"] for g in wide["groups"]] == names
    long_rows = [(runner, name, v) for runner, values in rows for name, v in zip(names, values)]
    long_rows = long_rows[1::2] + long_rows[::2]  # blocks and treatments interleaved out of order
    path = tmp_path / "long.csv"
    path.write_text("runner,rounding,time\n" + "".join(",".join(r) + "\n" for r in long_rows))
    long = run_json(quibrel, "--long", path, "--group", "rounding", "--value", "time", "--block", "runner",
                    "--groups", ",".join(names), "-s", "friedman", "--stream", "3")
    assert (long["observed"], long["extreme"], long["pvalue"]) == (wide["observed"], wide["extreme"], wide["pvalue"])
    # Two treatments: the F of the block analysis is the paired t squared.
    f = run_json(quibrel, "--complete-blocks", ROUNDING, "--values", "round_out,wide_angle", "-s", "rcbd")
    t = scipy_stats.ttest_rel(columns[0], columns[2]).statistic
    assert f["observed"] == pytest.approx(t * t, rel=1e-9)
    status, out, err = quibrel("--complete-blocks", ROUNDING, "--block", "runner")
    assert status == 0 and "Kendall's W = 0.253247" in out and "Friedman chi-squared" in out and err == ""


def test_complete_blocks_leave_out_a_column_numbering_the_rows(quibrel):
    """Without --block, the runner numbers 1..22 are no fourth treatment: friedman.test on the
    three roundings gives 11.14 (p = 0.0038, chi-squared on 2 df)."""
    scipy_stats = pytest.importorskip("scipy.stats")
    names, rows = rounding_rows()
    status, out, err = quibrel("--json", "--complete-blocks", ROUNDING, "-r", "999")
    r = json.loads(out)
    assert status == 0 and [g["name"] for g in r["groups"]] == names, err
    columns = [[float(v[j]) for _, v in rows] for j in range(len(names))]
    assert r["observed"] == pytest.approx(scipy_stats.friedmanchisquare(*columns).statistic, rel=1e-12)
    assert round(r["observed"], 2) == 11.14
    assert "left out column 'runner', which numbers the rows 1, 2, 3, ... (an ID, not data); name it in --values" in err
    # Named, it is a treatment again.
    r = run_json(quibrel, "--complete-blocks", ROUNDING, "--values", "runner,round_out", "-r", "99")
    assert [g["name"] for g in r["groups"]] == ["runner", "round_out"]


@pytest.mark.parametrize("rows,args,status,says", [
    ("b1,A,1\nb1,B,2\nb2,A,3\nb2,A,4\nb2,B,1\n", [], 1, "data.csv:5: block 'b2' has a second row of group 'A' "
                                                         "(the first is on line 4)"),
    ("b1,A,1\nb1,B,2\nb2,A,3\nb3,A,4\nb3,B,1\n", [], 1, "data.csv:4: block 'b2' has no row of group 'B'"),
    ("b1,A,1\nb1,B,2\nb2,A,3\nb2,B,NA\n", [], 1, "data.csv:5: column 'y': missing value"),
    ("b1,A,1\nb1,B,2\nb2,A,3\nb2,B,NA\n", ["--drop-missing"], 1, "1 block left of 2"),
    ("b1,A,1\nb1,B,2\nb2,A,3\nb2,B,4\n", ["-a", "greater"], 2, "only the two-sided alternative applies"),
])
def test_complete_blocks_refusals(quibrel, tmp_path, rows, args, status, says):
    path = tmp_path / "data.csv"
    path.write_text("block,g,y\n" + rows)
    code, out, err = quibrel("--long", path, "--group", "g", "--value", "y", "--block", "block", "-s", "friedman",
                             *args, cwd=tmp_path)
    assert code == status and says in err and out == ""


def test_complete_blocks_usage(quibrel):
    for args, says in [(["--complete-blocks"], "--complete-blocks takes a FILE"),
                       (["--complete-blocks", ROUNDING, "--values", "runner,round_out", "--block", "runner"],
                        "cannot be a treatment"),
                       (["--complete-blocks", ROUNDING, "--paired"], "a design of their own")]:
        status, out, err = quibrel(*args)
        assert status == 2 and says in err and out == "", err


DOSES = [("0", "2.1"), ("0", "3.0"), ("0", "2.5"), ("10", "2.9"), ("10", "3.0"), ("50", "3.1"),
         ("50", "4.2"), ("50", "3.9"), ("10", "3.0")]


def test_trend_statistics_against_enumeration(quibrel, tmp_path):
    """-s jt from files and -s lbl from --long, whose numeric labels are the
    scores: every split, in fractions."""
    groups = {}
    for dose, y in DOSES:
        groups.setdefault(dose, []).append(exact(y))
    ordered = [groups[d] for d in ("0", "10", "50")]
    sizes = [len(g) for g in ordered]
    pooled = [v for g in ordered for v in g]
    every = list(splits(pooled, sizes))

    def j(gs):
        return sum(Fraction(int(a < b) * 2 + int(a == b), 2)
                   for i in range(len(gs)) for k in range(i + 1, len(gs)) for a in gs[i] for b in gs[k])

    files = [write_values(tmp_path, f"dose{d}.txt", [y for dose, y in DOSES if dose == d]) for d in ("0", "10", "50")]
    r = run_json(quibrel, *files, "-s", "jt", "--exact", "-a", "greater")
    assert r["observed"] == j(ordered)
    assert (r["extreme"], r["evaluated"]) == count(j(ordered), [j(s) for s in every], "greater")

    def t(gs):
        return sum(score * v for score, g in zip((0, 10, 50), gs) for v in g)

    n = len(pooled)
    centre = sum(score * size for score, size in zip((0, 10, 50), sizes)) * sum(pooled) / n
    path = tmp_path / "doses.csv"
    path.write_text("dose,y\n" + "".join(f"{d},{y}\n" for d, y in DOSES))
    by_labels = run_json(quibrel, "--long", path, "--group", "dose", "--value", "y", "-s", "lbl", "--exact")
    assert (by_labels["extreme"], by_labels["evaluated"]) == count(t(ordered), [t(s) for s in every], "two-sided",
                                                                   centre)
    given = run_json(quibrel, "--long", path, "--group", "dose", "--value", "y", "-s", "lbl", "--exact",
                     "--scores", "0,10,50")
    assert given["scores"] == [0, 10, 50] and given["observed"] == by_labels["observed"]


@pytest.mark.parametrize("args,status,says", [
    (["-s", "lbl", "--scores", "low,mid,high"], 2, "--scores low: not a number"),
    (["-s", "lbl", "--scores", "1,2"], 1, "lbl: 2 group scores for 3 groups"),
    (["-s", "lbl", "--scores", "5,5,5"], 2, "every group score is equal"),
    (["-s", "jt", "--scores", "1,2,3"], 2, "group scores apply to the lbl statistic only"),
])
def test_trend_refusals(quibrel, tmp_path, args, status, says):
    path = tmp_path / "doses.csv"
    path.write_text("dose,y\n" + "".join(f"{d},{y}\n" for d, y in DOSES))
    code, out, err = quibrel("--long", path, "--group", "dose", "--value", "y", *args)
    assert code == status and says in err and out == ""


# coin, asymptotic: "overall" is wilcox_test(y ~ g | b); the others are
# independence_test(y ~ g | b, teststat = "scalar", ytrafo = function(data)
# trafo(data, numeric_trafo = f, block = b)) with f rank_trafo ("within")
# or function(x) rank(x) / (length(x) + 1) ("van-elteren").
@pytest.mark.parametrize("form,z,p,label", [
    ("within", 1.71621482993126, 0.0861227299024401, "within-block rank sums, standardised"),
    ("van-elteren", 1.6722266113878, 0.0944796448509877, "van Elteren rank sums, standardised"),
    ("overall", 1.79870610810153, 0.0720651822087919, "overall rank sums within blocks, standardised"),
])
def test_block_ranks_against_coin(quibrel, tmp_path, form, z, p, label):
    rows = [("A", 1, "3.1"), ("A", 1, "4.7"), ("A", 1, "2.2"), ("A", 2, "2.9"), ("A", 2, "3.1"),
            ("B", 1, "5.5"), ("B", 1, "6.0"), ("B", 2, "4.1"), ("B", 2, "6.0"), ("B", 2, "3.8"), ("B", 2, "5.2"),
            ("C", 1, "7.2"), ("C", 1, "8.4"), ("C", 1, "6.1"), ("C", 1, "8.4"), ("C", 2, "6.6"), ("C", 2, "7.2"),
            ("C", 2, "5.9"), ("C", 2, "7.0")]
    path = tmp_path / "blocks.csv"
    path.write_text("b,g,y\n" + "".join(f"{b},{g},{y}\n" for b, g, y in rows))
    r = run_json(quibrel, "--long", path, "--group", "g", "--value", "y", "--block", "b", "-s", "ranksum",
                 "--asymptotic", "--block-ranks", form)
    assert r["statistic_label"] == label
    assert r["observed"] == pytest.approx(z, rel=1e-12) and r["pvalue"] == pytest.approx(p, rel=1e-10)
