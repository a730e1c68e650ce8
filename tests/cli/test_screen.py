"""Screens through the command: many variables under one set of relabellings,
checked against an enumeration written here (every split, t by the textbook
formula in exact arithmetic, the adjustments as their authors define them),
against the single-variable mode, and across the layouts that carry the same
data; then hostile tables and the output's atomicity."""
import csv
import io
import itertools
import json
import math
import random
import signal
import subprocess
import time
import xml.dom.minidom
from fractions import Fraction

import pytest
from scipy import stats

from conftest import EXAMPLES

# 4 + 4 subjects; ties within variables, d = 2a + 1 ties a's t on every split,
# and flat has no t at all (left out of every adjustment).
TINY = {
    "a": ["1", "2", "2", "3", "4", "5", "5", "6"],
    "b": ["5", "5.5", "6", "7", "5", "8", "9", "9"],
    "c": ["2", "3", "2", "4", "9", "8", "9", "7"],
    "d": ["3", "5", "5", "7", "9", "11", "11", "13"],
    "e": ["1", "4", "2", "8", "3", "3", "5", "1"],
    "flat": ["3"] * 8,
}
TINY_GROUPS = ["ctl"] * 4 + ["trt"] * 4


def write_wide(path, columns, groups=None, group_name="g", sep=","):
    names = ([group_name] if groups else []) + list(columns)
    rows = [sep.join(names)]
    for i in range(len(next(iter(columns.values())))):
        rows.append(sep.join(([groups[i]] if groups else []) + [str(columns[c][i]) for c in columns]))
    path.write_text("\n".join(rows) + "\n")
    return path


def signed_t2(x, y):
    """Pooled two-sample t squared, with t's sign: orders splits as t does, exactly."""
    n1, n2 = len(x), len(y)
    m1, m2 = sum(x) / n1, sum(y) / n2
    ss = sum((v - m1) ** 2 for v in x) + sum((v - m2) ** 2 for v in y)
    if ss == 0:
        return None
    d = m1 - m2
    t2 = d * d / (ss / (n1 + n2 - 2) * (Fraction(1, n1) + Fraction(1, n2)))
    return t2 if d >= 0 else -t2


def enumerate_screen(columns, n1, alternative):
    """Raw and adjusted p-values of every variable with a t, by enumeration."""
    values = {name: [Fraction(v) for v in col] for name, col in columns.items()}
    n = len(next(iter(values.values())))

    def extremeness(s):
        return {"two-sided": abs(s), "greater": s, "less": -s}[alternative]

    names = [k for k in values if signed_t2(values[k][:n1], values[k][n1:]) is not None]
    splits = list(itertools.combinations(range(n), n1))
    e = {k: [] for k in names}  # extremeness of each variable on each split
    for chosen in splits:
        rest = [i for i in range(n) if i not in chosen]
        for k in names:
            e[k].append(extremeness(signed_t2([values[k][i] for i in chosen], [values[k][i] for i in rest])))
    observed = {k: extremeness(signed_t2(values[k][:n1], values[k][n1:])) for k in names}
    B, m = len(splits), len(names)
    raw = {k: Fraction(sum(v >= observed[k] for v in e[k]), B) for k in names}
    single = {k: Fraction(sum(max(e[j][b] for j in names) >= observed[k] for b in range(B)), B) for k in names}

    def step_down(order, reaches):
        """Successive extremes from the end of order backwards, then made monotone."""
        out, running = {}, Fraction(0)
        for i, k in enumerate(order):
            p = Fraction(sum(reaches(order[i:], b, k) for b in range(B)), B)
            running = max(running, p)
            out[k] = running
        return out

    max_t = step_down(sorted(names, key=lambda k: -observed[k]),
                      lambda later, b, k: max(e[j][b] for j in later) >= observed[k])
    # Each split's raw p of each variable: the share of splits at least as extreme as it.
    split_p = {k: [Fraction(sum(w >= v for w in e[k]), B) for v in e[k]] for k in names}
    min_p = step_down(sorted(names, key=lambda k: raw[k]),
                      lambda later, b, k: min(split_p[j][b] for j in later) <= raw[k])
    # Benjamini-Hochberg and -Yekutieli: step-up over the m defined variables.
    ranked = sorted(names, key=lambda k: raw[k])
    harmonic = sum(Fraction(1, i) for i in range(1, m + 1))
    bh, by, low_bh, low_by = {}, {}, Fraction(1), Fraction(1)
    for i in range(m, 0, -1):
        k = ranked[i - 1]
        low_bh = min(low_bh, raw[k] * m / i)
        low_by = min(low_by, raw[k] * m * harmonic / i)
        bh[k], by[k] = low_bh, low_by
    return {"p": raw, "maxT-single-step": single, "maxT-step-down": max_t, "minP-step-down": min_p, "BH": bh,
            "BY": by}, B


@pytest.mark.parametrize("alternative", ["two-sided", "less"])
def test_exact_screen_against_enumeration(quibrel, tmp_path, alternative):
    wide = write_wide(tmp_path / "tiny.csv", TINY, TINY_GROUPS)
    expected, splits = enumerate_screen(TINY, 4, alternative)
    args = ["--wide", wide, "--group", "g", "--exact", "--adjust", "all", "-a", alternative]
    status, out, err = quibrel("--json", *args)
    assert status == 0, err
    r = json.loads(out)
    assert (r["design"], r["statistic"], r["method"], r["evaluated"]) == ("independent", "t", "exact", splits)
    assert r["groups"] == ["ctl", "trt"]
    got = {v["name"]: v for v in r["variables"]}
    assert [v["name"] for v in r["variables"]] == list(TINY)
    for name, v in got.items():
        if name == "flat":
            assert v["pvalue"] is None and all(p is None for p in v["adjusted"].values()) and v["note"]
            continue
        x = [float(s) for s in TINY[name]]
        assert v["observed"] == pytest.approx(
            (sum(x[:4]) - sum(x[4:])) / 4 / math.sqrt(
                (sum((a - sum(x[:4]) / 4) ** 2 for a in x[:4]) + sum((a - sum(x[4:]) / 4) ** 2 for a in x[4:]))
                / 6 * 0.5), rel=1e-12)
        assert v["pvalue"] == pytest.approx(float(expected["p"][name]), rel=1e-12), name
        for adjustment in ("maxT-single-step", "maxT-step-down", "minP-step-down", "BH", "BY"):
            assert v["adjusted"][adjustment] == pytest.approx(float(expected[adjustment][name]), rel=1e-12), \
                (name, adjustment)
    below = {k: sum(p < Fraction(1, 20) for p in ps.values()) for k, ps in expected.items()}
    assert err == (f"6 variables, statistic t(ctl-trt), exact, all {splits} splits; p < 0.05: {below['p']} raw, "
                   f"{below['maxT-single-step']} maxT-single-step, {below['maxT-step-down']} maxT-step-down, "
                   f"{below['minP-step-down']} minP-step-down, {below['BH']} BH, {below['BY']} BY; "
                   "1 without a statistic, left out (see note)\n")

    # The table: the same numbers, ordered by maxT-single-step (then the larger |t|), flat last.
    status, out, _ = quibrel(*args)
    assert status == 0
    rows = list(csv.DictReader(io.StringIO(out), delimiter="\t"))
    assert list(rows[0]) == ["variable", "n_ctl", "n_trt", "mean_ctl", "mean_trt", "t(ctl-trt)", "p",
                             "maxT-single-step", "maxT-step-down", "minP-step-down", "BH", "BY", "note"]
    assert rows[-1]["variable"] == "flat" and rows[-1]["p"] == "NA" and rows[-1]["note"]
    keys = [(expected["maxT-single-step"][row["variable"]], -abs(float(row["t(ctl-trt)"]))) for row in rows[:-1]]
    assert keys == sorted(keys)
    for row in rows[:-1]:
        assert float(row["maxT-step-down"]) == pytest.approx(float(expected["maxT-step-down"][row["variable"]]),
                                                             rel=1e-5)


SUBJECTS = 12


def single_and_screen_args(design, tmp_path):
    rng = random.Random(7)
    values = [round(rng.gauss(0, 1) + (0.8 if i % 2 else 0), 3) for i in range(SUBJECTS)]
    groups = ["x" if i % 2 == 0 else "y" for i in range(SUBJECTS)]
    pairs = [str(i // 2) for i in range(SUBJECTS)]
    path = tmp_path / "one.csv"
    path.write_text("pair,g,v,noise\n" + "".join(f"{p},{g},{v},{rng.random()}\n"
                                                  for p, g, v in zip(pairs, groups, values)))
    if design == "one-sample":
        (tmp_path / "v.txt").write_text("".join(f"{v}\n" for v in values))
        return (["--one-sample", tmp_path / "v.txt", "--mu", "0.3"],
                ["--wide", path, "--one-sample", "--values", "v", "--mu", "0.3"])
    long = ["--long", path, "--group", "g", "--value", "v"]
    wide = ["--wide", path, "--group", "g", "--values", "v"]
    if design == "paired":
        return (["--paired", *long, "--pair", "pair"], ["--paired", *wide, "--pair", "pair"])
    return long, wide


@pytest.mark.parametrize("design,extra", [
    ("independent", ["-s", "t"]),
    ("independent", ["-s", "welch", "-a", "less"]),
    ("independent", ["-s", "ranksum", "--engine", "large"]),
    ("paired", ["-s", "t"]),
    ("one-sample", ["-s", "signedrank"]),
])
def test_one_variable_screen_is_the_single_test(quibrel, tmp_path, design, extra):
    single, screen = single_and_screen_args(design, tmp_path)
    common = ["-r", "999", "--stream", "3", *extra]
    s = json.loads(quibrel("--json", *single, *common)[1])
    status, out, err = quibrel("--json", *screen, *common)
    assert status == 0, err
    r = json.loads(out)
    (v,) = r["variables"]
    assert (r["statistic"], r["engine"], r["evaluated"]) == (s["statistic"], s["engine"], s["evaluated"])
    assert (v["observed"], v["pvalue"], v["extreme"], v["pvalue_ci"]) == \
        (s["observed"], s["pvalue"], s["extreme"], s["pvalue_ci"])
    assert [(g["n"], g["mean"]) for g in v["groups"]] == [(g["n"], g["mean"]) for g in s["groups"]]


@pytest.mark.parametrize("k,label_form,transpose", [(2, "one a line", True), (3, "by name", False)])
def test_matrix_and_labels_give_the_wide_table(quibrel, tmp_path, k, label_form, transpose):
    rng = random.Random(k)
    samples = [f"S{i}" for i in range(3 * k + 1)]
    labels = [f"grp{rng.randrange(k)}" for _ in samples]
    labels[:k] = [f"grp{j}" for j in range(k)]  # every group has a sample
    genes = [f"gene{j}" for j in range(6)]
    data = {g: [str(round(rng.gauss(0, 1), 2)) for _ in samples] for g in genes}
    data["gene2"][4] = "NA"
    wide = write_wide(tmp_path / "wide.csv", {"sample": samples, **data}, labels)
    if transpose:
        write_wide(tmp_path / "m.tsv", {"gene": samples, **data}, sep="\t")
    else:
        (tmp_path / "m.tsv").write_text("\n".join(["id\t" + "\t".join(samples)] +
                                                  [g + "\t" + "\t".join(data[g]) for g in genes]) + "\n")
    if label_form == "one a line":
        (tmp_path / "labels.txt").write_text("".join(f"{lab}\n" for lab in labels))
    else:
        rows = list(zip(samples, labels))
        rng.shuffle(rows)
        (tmp_path / "labels.txt").write_text("sample,group\n" + "".join(f"{s},{lab}\n" for s, lab in rows))
    common = ["-r", "499", "--drop-missing", "--adjust", "all"]
    status, by_wide, err = quibrel("--wide", wide, "--group", "g", "--values", ",".join(genes), *common)
    assert status == 0, err
    # The columns from the first gene on (the sample names' column before them left out) are the same choice.
    assert quibrel("--wide", wide, "--group", "g", "--values-from", genes[0], *common)[1] == by_wide
    matrix = ["--matrix", tmp_path / "m.tsv", "--labels", tmp_path / "labels.txt"] + (["--transpose"] if transpose else [])
    status, by_matrix, err = quibrel(*matrix, *common)
    assert status == 0, err
    assert by_matrix == by_wide
    assert by_wide.count("\n") == 7 and by_wide.startswith("variable\tn_grp0\tn_grp1\t")
    # --csv: the same table, comma-separated.
    status, as_csv, _ = quibrel(*matrix, *common, "--csv")
    assert list(csv.reader(io.StringIO(as_csv))) == list(csv.reader(io.StringIO(by_wide), delimiter="\t"))


HOSTILE = [
    # name, files, args, status, message
    ("ragged row", {"w.csv": "g,a,b\nx,1,2\ny,2\n"}, ["--wide", "w.csv", "--group", "g"], 1,
     "w.csv:3: 2 fields where the header has 3"),
    ("value column not numeric", {"w.csv": "g,a,b\nx,1,2\ny,2,3\nx,3,z\ny,4,5\n"},
     ["--wide", "w.csv", "--group", "g", "--values", "a,b"], 1, "w.csv:4: column 'b': not a number: 'z'"),
    ("duplicate column", {"w.csv": "g,a,b,a\nx,1,2,3\n"}, ["--wide", "w.csv", "--group", "g"], 1,
     "w.csv:1: column 'a' appears twice (columns 2 and 4)"),
    ("empty file", {"w.csv": ""}, ["--wide", "w.csv", "--group", "g"], 1, "w.csv: empty file"),
    ("header only", {"w.csv": "g,a\n"}, ["--wide", "w.csv", "--group", "g"], 1, "w.csv: no rows below the header"),
    ("one group label", {"w.csv": "g,a\nx,1\nx,2\nx,3\n"}, ["--wide", "w.csv", "--group", "g"], 1,
     "w.csv: column 'g' has one group, 'x'"),
    ("missing value", {"w.csv": "g,a\nx,1\ny,\nx,3\ny,4\n"}, ["--wide", "w.csv", "--group", "g"], 1,
     "w.csv:3: column 'a': missing value (empty field); --drop-missing"),
    ("unknown value column", {"w.csv": "g,a\nx,1\ny,2\n"}, ["--wide", "w.csv", "--group", "g", "--values", "A"], 1,
     "w.csv:1: no column 'A' for --values (the header has 'g', 'a')"),
    ("unknown first value column", {"w.csv": "g,a\nx,1\ny,2\n"},
     ["--wide", "w.csv", "--group", "g", "--values-from", "b"], 1,
     "w.csv:1: no column 'b' for --values-from (the header has 'g', 'a')"),
    ("chosen range not numeric", {"w.csv": "g,a,b,note\nx,1,2,ok\ny,2,3,ok\nx,4,4,ok\ny,1,1,ok\n"},
     ["--wide", "w.csv", "--group", "g", "--values-from", "a"], 1, "w.csv:2: column 'note': not a number: 'ok'"),
    ("values and values-from", {"w.csv": "g,a\nx,1\n"},
     ["--wide", "w.csv", "--group", "g", "--values", "a", "--values-from", "a"], 2,
     "give either --values or --values-from, not both"),
    ("no numeric column", {"w.csv": "g,a\nx,p\ny,q\nx,r\ny,s\n"}, ["--wide", "w.csv", "--group", "g"], 1,
     "w.csv: no numeric column to test (left out as not numeric: 'a' (line 2: not a number: 'p'))"),
    ("pair twice in a group", {"w.csv": "p,g,a\n1,pre,1\n1,post,2\n1,pre,3\n"},
     ["--wide", "w.csv", "--paired", "--group", "g", "--pair", "p"], 1,
     "w.csv:4: pair '1' has a second row in group 'pre' (the first is on line 2)"),
    ("pair without partner", {"w.csv": "p,g,a\n1,pre,1\n1,post,2\n2,pre,3\n"},
     ["--wide", "w.csv", "--paired", "--group", "g", "--pair", "p"], 1, "w.csv:4: pair '2' has no row in group 'post'"),
    ("matrix not a number", {"m.csv": "id,S1,S2\nG1,1,zz\n", "l.txt": "a\nb\n"},
     ["--matrix", "m.csv", "--labels", "l.txt"], 1, "m.csv:2: variable 'G1', sample 'S2': not a number: 'zz'"),
    ("matrix duplicate variable", {"m.csv": "id,S1,S2\nG1,1,2\nG1,3,4\n", "l.txt": "a\nb\n"},
     ["--matrix", "m.csv", "--labels", "l.txt"], 1, "m.csv:3: variable 'G1' appears twice (first on line 2)"),
    ("unknown sample", {"m.csv": "id,S1,S2\nG1,1,2\n", "l.txt": "S1,a\nS3,b\n"},
     ["--matrix", "m.csv", "--labels", "l.txt"], 1, "l.txt:2: no sample 'S3' in m.csv"),
    ("unlabelled sample", {"m.csv": "id,S1,S2,S3\nG1,1,2,3\n", "l.txt": "S1,a\nS3,b\n"},
     ["--matrix", "m.csv", "--labels", "l.txt"], 1, "l.txt: no label for 1 of the samples of m.csv: 'S2'"),
    ("labels with a header", {"m.csv": "id,S1,S2\nG1,1,2\n", "l.txt": "group\na\nb\n"},
     ["--matrix", "m.csv", "--labels", "l.txt"], 1, "l.txt: 3 labels for the 2 samples of m.csv"),
    ("no --group", {"w.csv": "g,a\nx,1\n"}, ["--wide", "w.csv"], 2, "--wide needs --group COL"),
    ("unknown adjustment", {"w.csv": "g,a\nx,1\n"}, ["--wide", "w.csv", "--group", "g", "--adjust", "holm"], 2,
     "unknown adjustment 'holm'"),
    ("doubled two-sided", {"w.csv": "g,a\nx,1\ny,2\nx,3\ny,4\n"},
     ["--wide", "w.csv", "--group", "g", "--two-sided", "doubled"], 2, "doubled two-sided rule does not apply"),
    ("no --labels", {"m.csv": "id,S1\n"}, ["--matrix", "m.csv"], 2, "--matrix needs --labels FILE"),
    ("--adjust without a screen", {"a.txt": "1\n2\n"}, ["a.txt", "a.txt", "--adjust", "BH"], 2,
     "--adjust goes with --wide or --matrix"),
]


@pytest.mark.parametrize("name,files,args,status,message", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_tables_are_refused_and_nothing_is_written(quibrel, tmp_path, name, files, args, status, message):
    for fname, content in files.items():
        (tmp_path / fname).write_text(content)
    got, out, err = quibrel(*args, "--output", "out.tsv", "--plot", "out.svg", cwd=tmp_path)
    assert got == status, err
    assert out == "" and err.startswith("quibrel: ") and err.count("\n") == 1, err
    assert message in err, err
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(files), "no output, no temporary file"


def test_hundred_thousand_columns_in_seconds(quibrel, tmp_path):
    columns = 100_000
    rng = random.Random(5)
    header = "g," + ",".join(f"v{i}" for i in range(columns))
    rows = [("a" if r < 3 else "b") + "," + ",".join(str(rng.randrange(50)) for _ in range(columns)) for r in range(6)]
    (tmp_path / "wide.csv").write_text("\n".join([header, *rows]) + "\n")
    start = time.monotonic()
    status, out, err = quibrel("--wide", tmp_path / "wide.csv", "--group", "g", "--exact")
    assert status == 0, err
    assert out.count("\n") == columns + 1 and err.startswith(f"{columns} variables, statistic t(a-b), exact, all 20 splits")
    # A name given twice at the far end of the header: found at once, not by comparing every pair.
    (tmp_path / "dup.csv").write_text("\n".join([header + ",v7", *(r + ",1" for r in rows)]) + "\n")
    status, out, err = quibrel("--wide", tmp_path / "dup.csv", "--group", "g", "--exact")
    assert status == 1 and f":1: column 'v7' appears twice (columns 9 and {columns + 2})" in err
    assert time.monotonic() - start < 60


MTCARS = EXAMPLES / "mtcars.csv"


SHEET_SAMPLES = ["S1", "S2", "S3", "S4", "S5", "S6", "S7"]
SHEET_GROUPS = ["treated", "control", "treated", "control", "control", "treated", "control"]


@pytest.mark.parametrize("sheet,args", [
    ("".join(f"{g}\n" for g in SHEET_GROUPS), []),
    ("sample,group\n" + "".join(f"{s},{g}\n" for s, g in zip(SHEET_SAMPLES, SHEET_GROUPS)), []),
    ("group,sample\n" + "".join(f"{g},{s}\n" for s, g in reversed(list(zip(SHEET_SAMPLES, SHEET_GROUPS)))), []),
    ("batch,group,sample,sex\n" + "".join(f"{i % 2},{g},{s},F\n" for i, (s, g) in enumerate(zip(SHEET_SAMPLES, SHEET_GROUPS))),
     ["--label-column", "group"]),
    ("group\n" + "".join(f"{g}\n" for g in SHEET_GROUPS), ["--label-column", "group"]),
], ids=["in order", "sample,group", "group,sample", "named columns", "one named column"])
def test_sample_sheets_give_the_same_screen(quibrel, tmp_path, sheet, args):
    """Every form of the sheet labels the samples alike; the statistic points from the first
    group to the second, as its header and the summary say."""
    genes = {"G1": [1.5, 2.0, 3.25, 4.0, 5.5, 6.0, 7.0], "G2": [2.0, 1.0, 4.5, 3.0, 5.0, 8.0, 1.5]}
    (tmp_path / "m.csv").write_text("gene," + ",".join(SHEET_SAMPLES) + "\n"
                                    + "".join(f"{g}," + ",".join(map(str, v)) + "\n" for g, v in genes.items()))
    (tmp_path / "labels.csv").write_text(sheet)
    status, out, err = quibrel("--matrix", "m.csv", "--labels", "labels.csv", *args, "--exact", cwd=tmp_path)
    assert status == 0, err
    assert err.startswith("2 variables, statistic t(treated-control), exact, all 35 splits")
    rows = {r["variable"]: r for r in csv.DictReader(io.StringIO(out), delimiter="\t")}
    for gene, values in genes.items():
        treated = [v for v, g in zip(values, SHEET_GROUPS) if g == "treated"]
        control = [v for v, g in zip(values, SHEET_GROUPS) if g == "control"]
        t = stats.ttest_ind(treated, control).statistic
        assert float(rows[gene]["t(treated-control)"]) == pytest.approx(t, rel=1e-5)
        assert (rows[gene]["n_treated"], rows[gene]["n_control"]) == ("3", "4")


@pytest.mark.parametrize("sheet,args,message", [
    ("sample,batch,group\nS1,1,a\nS2,1,b\n", [], "l.csv:1: 3 fields; a labels file has one (the label) or two "
     "(sample, label) columns, or a header naming them: --label-column COL"),
    ("sample,group\nS1,a\nS2,b\n", ["--label-column", "grp"],
     "l.csv:1: no column 'grp' for --label-column (the header has 'sample', 'group')"),
    ("id,group\nx1,a\nx2,b\n", ["--label-column", "group"], "l.csv: no column names the samples of m.csv"),
    # One "Trt" among "treated": a typo, not a third group.
    ("S1,treated\nS2,control\nS3,treated\nS4,Trt\nS5,control\n", [],
     "l.csv: group 'Trt' has a single sample; a screen's groups have two or more (the labels file has "
     "'treated' (2), 'control' (2), 'Trt' (1))"),
])
def test_sample_sheet_refusals(quibrel, tmp_path, sheet, args, message):
    (tmp_path / "m.csv").write_text("gene,S1,S2,S3,S4,S5\nG1,1,2,3,4,5.5\n")
    (tmp_path / "l.csv").write_text(sheet)
    status, out, err = quibrel("--matrix", "m.csv", "--labels", "l.csv", *args, "-r", "99", cwd=tmp_path)
    assert status == 1 and out == "" and message in err, err


def test_single_row_group_in_a_wide_screen_is_refused(quibrel, tmp_path):
    (tmp_path / "w.csv").write_text("g,x\nctl,1\nctl,2\ntrt,3\ntrt,4\nTrt,5\n")
    status, out, err = quibrel("--wide", "w.csv", "--group", "g", "-r", "99", cwd=tmp_path)
    assert status == 1 and out == "" and "group 'Trt' has a single row" in err, err


def test_equal_adjusted_p_put_the_larger_statistic_first(quibrel, tmp_path):
    """Both variables separate the groups completely: every adjusted p is the floor, 2 of
    20 splits; 'big' (|t| about 110) goes before 'small' (|t| about 3), though listed after."""
    (tmp_path / "w.csv").write_text("g,small,big\na,1,1\na,2,1.1\na,3.5,1.2\nb,4,10\nb,5,10.1\nb,6,10.2\n")
    status, out, err = quibrel("--wide", "w.csv", "--group", "g", "--exact", cwd=tmp_path)
    rows = list(csv.DictReader(io.StringIO(out), delimiter="\t"))
    assert status == 0 and [r["variable"] for r in rows] == ["big", "small"], err
    assert {r["maxT-single-step"] for r in rows} == {"0.1"} and {r["p"] for r in rows} == {"0.1"}
    # Paired: x minus y, the group column's first label first.
    (tmp_path / "p.csv").write_text("id,visit,y\n1,pre,5\n1,post,3\n2,pre,6\n2,post,4.5\n3,pre,4\n3,post,4.25\n")
    status, out, err = quibrel("--wide", "p.csv", "--paired", "--group", "visit", "--pair", "id", "--exact",
                               cwd=tmp_path)
    row = next(csv.DictReader(io.StringIO(out), delimiter="\t"))
    assert status == 0 and "statistic t(pre-post)" in err
    assert float(row["t(pre-post)"]) == pytest.approx(stats.ttest_rel([5, 6, 4], [3, 4.5, 4.25]).statistic, rel=1e-5)


def test_columns_that_are_not_data_are_left_out_unless_named(quibrel, tmp_path):
    """A subject code (text) and a row number 1..n are no variables to test; numbers
    that are not 1..n in order are."""
    (tmp_path / "w.csv").write_text(
        "subject,id,g,weight,visit\n"
        "s01,1,ctl,1000000.25,2\ns02,2,trt,1000000.75,1\ns03,3,ctl,1000000.5,3\n"
        "s04,4,trt,1000001.25,4\ns05,5,ctl,1000000.25,5\ns06,6,trt,1000001.5,6\n")
    status, out, err = quibrel("--wide", "w.csv", "--group", "g", "--exact", cwd=tmp_path)
    assert status == 0, err
    rows = {r["variable"]: r for r in csv.DictReader(io.StringIO(out), delimiter="\t")}
    assert sorted(rows) == ["visit", "weight"]
    assert float(rows["weight"]["mean_trt"]) == pytest.approx(1000001.1666667, abs=1e-6)
    assert "left out column 'id', which numbers the rows 1, 2, 3, ... (an ID, not data); name it in --values" in err
    assert "left out 1 column that is not numeric: 'subject'" in err
    status, out, err = quibrel("--wide", "w.csv", "--group", "g", "--values", "id,weight", "--exact", cwd=tmp_path)
    assert status == 0, err
    assert sorted(r["variable"] for r in csv.DictReader(io.StringIO(out), delimiter="\t")) == ["id", "weight"]
    assert "left out" not in err


def test_output_file_plot_and_interrupt(quibrel, quibrel_exe, tmp_path):
    args = ["--wide", MTCARS, "--group", "transmission", "-r", "999"]
    status, shown, err = quibrel(*args)
    assert status == 0 and "left out 1 column that is not numeric: 'model'" in err
    status, out, _ = quibrel(*args, "--output", tmp_path / "t.tsv", "--plot", tmp_path / "v.svg")
    assert status == 0 and out == "" and (tmp_path / "t.tsv").read_text() == shown
    svg = xml.dom.minidom.parse(str(tmp_path / "v.svg"))
    circles = svg.getElementsByTagName("circle")
    assert len(circles) == 10
    red = sum(c.getAttribute("fill") == "#c0392b" for c in circles)
    rows = list(csv.DictReader(io.StringIO(shown), delimiter="\t"))
    assert red == sum(float(r["maxT-single-step"]) < 0.05 for r in rows)
    # The points of the smallest p carry their variables' names (ten variables: all of them).
    names = sorted(t.firstChild.data for t in svg.getElementsByTagName("text") if t.getAttribute("class") == "name")
    assert names == sorted(r["variable"] for r in rows)
    # Ctrl-C: exit 130 and neither file, whole or in part.
    p = subprocess.Popen([quibrel_exe, *args[:-1], "1e7", "--threads", "1", "--output", tmp_path / "i.tsv",
                          "--plot", tmp_path / "i.svg"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(1.0)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 130 and out == b"" and err.endswith(b"quibrel: interrupted\n")
    assert sorted(f.name for f in tmp_path.iterdir()) == ["t.tsv", "v.svg"]
