"""The quibrel command as a user meets it: results, formats and bad input."""
import itertools
import json
import math
import os
import pty
import re
import signal
import statistics
import subprocess
import threading
import time
import xml.dom.minidom
from fractions import Fraction

import pytest

from conftest import EXAMPLES, ROOT

SLEEP1 = EXAMPLES / "sleep_drug1.txt"
SLEEP2 = EXAMPLES / "sleep_drug2.txt"
ZEA = EXAMPLES / "zea_mays.csv"


def pooled_t(a, b):
    n1, n2 = len(a), len(b)
    m1, m2 = statistics.fmean(a), statistics.fmean(b)
    ss = sum((x - m1) ** 2 for x in a) + sum((x - m2) ** 2 for x in b)
    return (m1 - m2) / math.sqrt(ss / (n1 + n2 - 2) * (1 / n1 + 1 / n2))


def exact_p(a, b, statistic, alternative):
    """Every split of the pooled values, counted independently of the tool."""
    pooled = a + b
    observed = statistic(a, b)
    tol = 1e-9 * abs(observed)
    hits = total = 0
    for chosen in itertools.combinations(range(len(pooled)), len(a)):
        g1 = [pooled[i] for i in chosen]
        g2 = [pooled[i] for i in range(len(pooled)) if i not in chosen]
        s = statistic(g1, g2)
        total += 1
        if alternative == "two-sided":
            hits += abs(s) >= abs(observed) - tol
        elif alternative == "greater":
            hits += s >= observed - tol
        else:
            hits += s <= observed + tol
    return hits / total


def write(tmp_path, name, text, mode="w"):
    path = tmp_path / name
    if mode == "wb":
        path.write_bytes(text)
    else:
        path.write_text(text)
    return path


def run_json(quibrel, *args):
    status, out, err = quibrel("--json", *args)
    assert status == 0, err
    return json.loads(out)


def test_sleep_example_matches_student_t(quibrel):
    r = run_json(quibrel, SLEEP1, SLEEP2)
    assert r["statistic"] == "t" and r["method"] == "monte-carlo" and r["resamples"] == 9999
    assert r["n1"] == 10 and r["n2"] == 10
    assert r["observed"] == pytest.approx(-1.8608134674868526, rel=1e-12)
    lo, hi = r["pvalue_ci"]
    assert lo <= r["pvalue"] <= hi
    # Fisher's exact randomisation p for these data lies inside the interval.
    assert lo <= 0.0813 <= hi


@pytest.mark.parametrize("statistic,alternative", [("t", "two-sided"), ("diff", "greater"), ("diff", "less"),
                                                   ("t", "less")])
def test_exact_equals_independent_enumeration(quibrel, tmp_path, statistic, alternative):
    a = [3.1, 4.7, 2.2, 5.9, 4.4, 3.8]
    b = [5.5, 6.1, 4.9, 7.2, 5.0, 6.6, 5.8]
    fa, fb = write(tmp_path, "a.txt", "\n".join(map(str, a))), write(tmp_path, "b.txt", "\n".join(map(str, b)))
    r = run_json(quibrel, fa, fb, "--exact", "-s", statistic, "-a", alternative)
    stat = pooled_t if statistic == "t" else (lambda x, y: statistics.fmean(x) - statistics.fmean(y))
    assert r["method"] == "exact" and r["pvalue_ci"] is None and r["evaluated"] == math.comb(13, 6)
    assert r["resamples"] is None  # enumerated, not resampled
    assert r["pvalue"] == pytest.approx(exact_p(a, b, stat, alternative), abs=1e-15)
    # Monte Carlo on the same data lands within its own interval of the exact value.
    mc = run_json(quibrel, fa, fb, "-s", statistic, "-a", alternative, "-r", "20000", "--stream", "3")
    assert mc["pvalue_ci"][0] <= r["pvalue"] <= mc["pvalue_ci"][1]


def test_same_inputs_same_result_and_streams_differ(quibrel):
    first = run_json(quibrel, SLEEP1, SLEEP2, "--stream", "7")
    assert first == run_json(quibrel, SLEEP1, SLEEP2, "--stream", "7")
    assert first["stream"] == 7
    assert run_json(quibrel, SLEEP1, SLEEP2, "--stream", "8")["pvalue"] != first["pvalue"]


def test_long_format_and_group_order(quibrel):
    r = run_json(quibrel, "--long", ZEA, "--group", "fertilisation", "--value", "height_inches")
    assert (r["group1"], r["group2"], r["n1"], r["n2"]) == ("cross", "self", 15, 15)
    swapped = run_json(quibrel, "--long", ZEA, "--group", "fertilisation", "--value", "height_inches",
                       "--first", "self")
    assert swapped["group1"] == "self" and swapped["observed"] == pytest.approx(-r["observed"])


def test_csv_with_quotes_crlf_and_bom(quibrel, tmp_path):
    text = '\ufeff"group","value"\r\n"a, left",1.5\r\nb,2\r\n"a, left",2.5\r\nb,"4"\r\n"a, left",3\r\nb,5\r\n'
    path = write(tmp_path, "g.csv", text)
    r = run_json(quibrel, "--long", path, "--group", "group", "--value", "value", "-s", "diff")
    assert r["group1"] == "a, left" and r["mean1"] == pytest.approx(7 / 3) and r["mean2"] == pytest.approx(11 / 3)


def test_stdin_and_comments(quibrel, tmp_path):
    b = write(tmp_path, "b.txt", "# header\n\n2\n3\n  \n4\n")
    status, out, err = quibrel("--json", "-", b, stdin=b"1\r\n2\r\n# c\r\n3\r\n")
    assert status == 0, err
    assert json.loads(out)["mean1"] == 2.0 and json.loads(out)["n2"] == 3


def test_text_output_quiet_and_version(quibrel):
    status, out, err = quibrel(SLEEP1, SLEEP2, "-r", "999")
    assert status == 0 and err == ""
    labels = [line.split()[0] for line in out.splitlines()]
    assert labels == ["group", "group", "statistic", "alternative", "method", "stream", "p-value", "estimate",
                      "effect", "engine", "generator", "ties"]
    assert out.splitlines()[-1].split(None, 1)[1] == "exact on the data as written (decimal steps of 0.1)"
    status, out, _ = quibrel(SLEEP1, SLEEP2, "-r", "999", "--quiet")
    assert status == 0 and 0 < float(out) <= 1
    status, out, _ = quibrel("--version")
    assert status == 0 and out.startswith("quibrel ")


def test_plot_is_valid_svg_and_histogram_marks_observed(quibrel, tmp_path):
    svg = tmp_path / "null.svg"
    status, out, err = quibrel(SLEEP1, SLEEP2, "-r", "2000", "--plot", svg, "--histogram")
    assert status == 0, err
    doc = xml.dom.minidom.parse(str(svg))
    texts = " ".join(t.firstChild.data for t in doc.getElementsByTagName("text") if t.firstChild)
    assert "observed" in texts and "statistic" in texts and "Randomisation distribution" in texts
    assert len(doc.getElementsByTagName("rect")) > 5
    # Two-sided: the observed value and its mirror image each mark one bin.
    assert sum("  < observed" in line for line in out.splitlines()) == 1 and "#" in out
    assert sum("  < mirror" in line for line in out.splitlines()) == 1


BAD_INPUTS = [
    # (name, files {name: bytes}, extra args, message fragment)
    ("missing file", {}, ["nope.txt", "b.txt"], "nope.txt: No such file"),
    ("directory", {}, [".", "b.txt"], "is a directory"),
    ("non-numeric", {"a.txt": b"1\n2\nabc\n"}, ["a.txt", "b.txt"], "a.txt:3: not a number"),
    ("decimal comma", {"a.txt": b"1,5\n2\n"}, ["a.txt", "b.txt"], "decimal separator"),
    ("nan", {"a.txt": b"1\nnan\n"}, ["a.txt", "b.txt"], "a.txt:2: missing value 'nan'; --drop-missing"),
    ("-inf", {"a.txt": b"-inf\n2\n"}, ["a.txt", "b.txt"], "a.txt:1: not a finite number"),
    ("1e400", {"a.txt": b"1\n1e400\n"}, ["a.txt", "b.txt"], "a.txt:2: out of the range"),
    ("hex float", {"a.txt": b"0x1p3\n"}, ["a.txt", "b.txt"], "a.txt:1: not a number"),
    ("binary", {"a.txt": b"\x00\x01\x02\xff\n"}, ["a.txt", "b.txt"], "a.txt:1: binary data"),
    ("empty file", {"a.txt": b""}, ["a.txt", "b.txt"], "a.txt: no values"),
    ("only comments", {"a.txt": b"# x\n\n"}, ["a.txt", "b.txt"], "a.txt: no values"),
    ("t with two values", {"a.txt": b"1\n", "c.txt": b"2\n"}, ["a.txt", "c.txt"], "at least 3 values"),
    ("zero variance", {"a.txt": b"4\n4\n", "c.txt": b"4\n4\n"}, ["a.txt", "c.txt"], "all values are equal"),
    ("zero resamples", {}, ["a.txt", "b.txt", "-r", "0"], "resamples must be a whole number from 1 to"),
    ("resamples beyond 2^31-1", {}, ["a.txt", "b.txt", "-r", "2147483648"], "from 1 to 2147483647"),
    ("unknown option", {}, ["a.txt", "b.txt", "--frobnicate"], "--frobnicate"),
    ("histogram of too many resamples", {}, ["a.txt", "b.txt", "--histogram", "-r", "200000000"], "at most 100000000"),
    ("unknown statistic", {}, ["a.txt", "b.txt", "-s", "mode"], "mode"),
    ("one file", {}, ["a.txt"], "two files"),
    ("stdin twice", {}, ["-", "-"], "standard input"),
    ("exact too large", {"a.txt": b"1\n2\n" * 10, "c.txt": b"3\n1\n" * 10}, ["a.txt", "c.txt", "--exact", "-s", "welch"],
     "splits"),
    ("exact too large to count", {"a.txt": b"1\n2\n" * 10, "c.txt": b"3.141592653589793\n1\n" * 10},
     ["a.txt", "c.txt", "--exact"], "not whole numbers of a unit"),
    ("csv three groups paired", {"l.csv": b"g,v,p\na,1,x\nb,2,x\nc,3,y\n"},
     ["--paired", "--long", "l.csv", "--group", "g", "--value", "v", "--pair", "p"], "l.csv:4: a third group"),
    ("csv one group", {"l.csv": b"g,v\na,1\na,2\n"}, ["--long", "l.csv", "--group", "g", "--value", "v"],
     "at least two groups"),
    ("csv missing column", {"l.csv": b"g,v\na,1\nb,2\n"}, ["--long", "l.csv", "--group", "grp", "--value", "v"],
     "no column 'grp'"),
    ("csv ragged row", {"l.csv": b"g,v\na,1\nb\na,3\n"}, ["--long", "l.csv", "--group", "g", "--value", "v"],
     "l.csv:3: 1 fields"),
    ("csv bad value", {"l.csv": b"g,v\na,1\nb,x\n"}, ["--long", "l.csv", "--group", "g", "--value", "v"],
     "l.csv:3: column 'v': not a number"),
    ("csv unterminated quote", {"l.csv": b'g,v\na,"1\nb,2\n'}, ["--long", "l.csv", "--group", "g", "--value", "v"],
     "malformed CSV"),
    ("csv --first unknown", {"l.csv": b"g,v\na,1\nb,2\na,3\n"},
     ["--long", "l.csv", "--group", "g", "--value", "v", "--first", "z"], "--first 'z'"),
    ("csv empty", {"l.csv": b""}, ["--long", "l.csv", "--group", "g", "--value", "v"], "empty file"),
    ("header line", {"a.txt": b"height\n1\n2\n"}, ["a.txt", "b.txt"], "a.txt:1: not a number: 'height'; this looks "
     "like a header line"),
    ("missing NA", {"a.txt": b"1\n2\nNA\n"}, ["a.txt", "b.txt"], "a.txt:3: missing value 'NA'; --drop-missing"),
    ("missing dot", {"a.txt": b"1\n.\n"}, ["a.txt", "b.txt"], "a.txt:2: missing value '.'; --drop-missing"),
    ("csv empty value", {"l.csv": b"g,v\na,1\nb,\n"}, ["--long", "l.csv", "--group", "g", "--value", "v"],
     "l.csv:3: column 'v': missing value (empty field); --drop-missing"),
    ("paired lengths", {"c.txt": b"1\n2\n"}, ["--paired", "a.txt", "c.txt"], "a.txt has 3 values and c.txt has 2"),
    ("pair twice in a group", {"l.csv": b"g,v,p\na,1,x\nb,2,x\na,3,x\n"},
     ["--paired", "--long", "l.csv", "--group", "g", "--value", "v", "--pair", "p"],
     "l.csv:4: pair 'x' has a second row in group 'a' (the first is on line 2)"),
    ("pair without partner", {"l.csv": b"g,v,p\na,1,x\nb,2,x\na,3,y\nb,4,z\n"},
     ["--paired", "--long", "l.csv", "--group", "g", "--value", "v", "--pair", "p"],
     "l.csv:4: pair 'y' has no row in group 'b'"),
    ("paired long without --pair", {"l.csv": b"g,v\na,1\nb,2\n"},
     ["--paired", "--long", "l.csv", "--group", "g", "--value", "v"], "needs --pair"),
    # Only the labels the column holds are offered, not the mistyped one.
    ("--groups unknown label", {"l.csv": b"feed,v\ncasein,1\nsoybean,2\nhorsebean,3\n"},
     ["--long", "l.csv", "--group", "feed", "--value", "v", "--groups", "casein,soyabean"],
     "l.csv: no rows in group 'soyabean' (column 'feed' has 'casein', 'horsebean', 'soybean')"),
    ("unknown option with value", {}, ["a.txt", "b.txt", "--seed", "5"], "unknown option --seed"),
    ("negative stream", {}, ["a.txt", "b.txt", "--stream", "-1"], "stream must be a whole number from 0 to 2147483647"),
    ("alternative as a number", {}, ["a.txt", "b.txt", "-a", "1"], "unknown alternative '1'"),
    ("fractional resamples", {}, ["a.txt", "b.txt", "-r", "1.5"], "--resamples 1.5: not a whole number"),
    ("one-sided k groups", {"c.txt": b"5\n6\n7\n"}, ["a.txt", "b.txt", "c.txt", "-a", "greater"], "two-sided"),
    ("statistic of another design", {}, ["a.txt", "b.txt", "-s", "signedrank"], "signedrank"),
    ("mu with three groups", {"c.txt": b"5\n6\n7\n"}, ["a.txt", "b.txt", "c.txt", "--mu", "1"],
     "mu applies to one or two groups"),
    ("one-sample mu not finite", {}, ["--one-sample", "a.txt", "--mu", "inf"], "--mu inf"),
    ("association csv bad value", {"d.csv": b"x,y\n1,2\n2,oops\n3,4\n"}, ["--x", "x", "--y", "y", "d.csv"],
     "d.csv:3: column 'y': not a number: 'oops'"),
    ("association csv no column", {"d.csv": b"x,y\n1,2\n"}, ["--x", "x", "--y", "z", "d.csv"],
     "d.csv:1: no column 'z' (the header has 'x', 'y')"),
    ("association --x alone", {"d.csv": b"x,y\n1,2\n"}, ["--x", "x", "d.csv"], "--x and --y go together"),
    ("association lengths", {"c.txt": b"1\n2\n"}, ["--association", "a.txt", "c.txt"],
     "a.txt has 3 values and c.txt has 2"),
    ("association constant y", {"c.txt": b"5\n5\n5\n"}, ["--association", "a.txt", "c.txt"], "y is constant"),
    ("association mu", {}, ["--association", "a.txt", "b.txt", "--mu", "1"], "mu does not apply"),
]


OPTION_ERRORS = {"zero resamples", "resamples beyond 2^31-1", "unknown option", "unknown statistic", "one file",
                 "histogram of too many resamples", "paired long without --pair", "unknown option with value",
                 "negative stream", "alternative as a number", "fractional resamples", "one-sided k groups",
                 "statistic of another design", "mu with three groups", "one-sample mu not finite",
                 "association --x alone", "association mu"}


@pytest.mark.parametrize("name,files,args,fragment", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_gets_one_clear_line(quibrel, tmp_path, name, files, args, fragment):
    write(tmp_path, "a.txt", "1\n2\n3\n")
    write(tmp_path, "b.txt", "2\n3\n4\n")
    for fname, content in files.items():
        write(tmp_path, fname, content, mode="wb")
    status, out, err = quibrel(*args, cwd=tmp_path)
    assert status != 0, name
    if name in OPTION_ERRORS:
        assert status == 2, name
    assert out == "", "nothing on stdout"
    assert err.startswith("quibrel: ") and err.count("\n") == 1, err
    assert fragment in err, err


@pytest.mark.parametrize("args,canonical", [
    # A list option takes one comma-separated word; the files after it stay files.
    (["-s", "lbl", "--scores", "1,2", SLEEP1, SLEEP2], [SLEEP1, SLEEP2, "-s", "lbl", "--scores", "1,2"]),
    (["--scores", "1", "--scores", "2", "-s", "lbl", SLEEP1, SLEEP2], [SLEEP1, SLEEP2, "-s", "lbl", "--scores", "1,2"]),
    (["--long", ZEA, "--groups", "self,cross", "--group", "fertilisation", "--value", "height_inches"],
     ["--long", ZEA, "--group", "fertilisation", "--value", "height_inches", "--groups", "self,cross"]),
    # --one-sample takes its file before or after --mu.
    (["--one-sample", "--mu", "0.5", SLEEP1], ["--one-sample", SLEEP1, "--mu", "0.5"]),
], ids=["scores before files", "scores repeated", "groups before options", "one-sample mu first"])
def test_options_take_only_their_own_values(quibrel, args, canonical):
    got = run_json(quibrel, *args, "-r", "999")
    want = run_json(quibrel, *canonical, "-r", "999")
    assert got == want


def test_unreadable_file(quibrel, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    path = write(tmp_path, "a.txt", "1\n2\n")
    path.chmod(0)
    status, out, err = quibrel(path, SLEEP2)
    assert status == 1 and out == "" and "Permission denied" in err


@pytest.mark.parametrize("content,mean", [
    (b"\xef\xbb\xbf1\n2\n3\n", 2.0),           # UTF-8 byte-order mark
    (b"1\r\n2\r\n3\r\n", 2.0),                 # CRLF
    (b"+1\n  2  \n3e0\n", 2.0),                # sign, blanks, exponent
    (b"1\n2\n3", 2.0),                         # no final newline
    (b"1." + b"0" * 100000 + b"\n2\n3\n", 2.0),  # 100k digits that round to a double
    (b"0.5e-400\n2\n4\n", 2.0),                # below the smallest subnormal: rounds to 0
])
def test_documented_readings(quibrel, tmp_path, content, mean):
    a = write(tmp_path, "a.txt", content, mode="wb")
    r = run_json(quibrel, a, SLEEP2, "-r", "99")
    assert r["mean1"] == mean


def test_long_lines_are_refused_cleanly(quibrel, tmp_path):
    for content in (b"1" * 100000 + b"\n", b"7" * (10 * 1024 * 1024)):
        a = write(tmp_path, "a.txt", content, mode="wb")
        status, out, err = quibrel(a, SLEEP2)
        assert status == 1 and out == "" and err.count("\n") == 1 and len(err) < 300


def test_help_shows_plain_choices(quibrel):
    status, out, _ = quibrel("--help")
    assert status == 0
    for internal in ("ENUM", "->", "{", "0x", "TEXT", "INT"):
        assert internal not in out, internal
    for choice in ("ranksum", "kruskal", "signedrank", "two.sided", "--drop-missing", "--one-sample", "--pair"):
        assert choice in out


@pytest.mark.parametrize("written,count", [("1e3", 1000), ("1000", 1000), ("2.5e2", 250)])
def test_resamples_in_either_notation(quibrel, written, count):
    assert run_json(quibrel, SLEEP1, SLEEP2, "-r", written)["resamples"] == count


def test_more_values_than_the_library_takes(quibrel, tmp_path):
    a = write(tmp_path, "a.txt", "".join(f"{i % 7}\n" for i in range(1500)))
    b = write(tmp_path, "b.txt", "".join(f"{i % 5 + 0.5}\n" for i in range(600)))
    r = run_json(quibrel, a, b, "-r", "999")
    assert (r["n1"], r["n2"]) == (1500, 600) and r["engine"] == "large"
    assert r["mean1"] == statistics.fmean(i % 7 for i in range(1500))
    assert 0 < r["pvalue"] <= 1


def test_drop_missing_reports_what_was_dropped(quibrel, tmp_path):
    a = write(tmp_path, "a.txt", "1\nNA\n3\n.\n5\nnan\n")
    b = write(tmp_path, "b.txt", "2\n4\n\n6\nNaN\n")
    r = run_json(quibrel, a, b, "--drop-missing", "-s", "diff", "--exact")
    assert [(g["n"], g["dropped"]) for g in r["groups"]] == [(3, 3), (3, 1)]
    assert (r["mean1"], r["mean2"]) == (3.0, 4.0)
    diff = lambda x, y: statistics.fmean(x) - statistics.fmean(y)  # noqa: E731
    assert r["pvalue"] == pytest.approx(exact_p([1, 3, 5], [2, 4, 6], diff, "two-sided"), abs=1e-15)
    status, out, _ = quibrel(a, b, "--drop-missing", "-r", "99")
    assert status == 0 and "(3 missing dropped)" in out and "(1 missing dropped)" in out
    # Paired: a missing value on either side drops the pair.
    x = write(tmp_path, "x.txt", "1\nNA\n3\n4\n7\n")
    y = write(tmp_path, "y.txt", "0\n5\n.\n1\n2\n")
    r = run_json(quibrel, "--paired", x, y, "--drop-missing", "-s", "mean", "--exact")
    assert r["evaluated"] == 2 ** 3 and r["observed"] == pytest.approx((1 + 3 + 5) / 3)


LONG = ["--long", "l.csv", "--group", "g", "--value", "v"]
MISSING_LABELS = [
    ("group NA", "g,v\na,1\nNA,2\nb,3\n", LONG, "l.csv:3: column 'g': missing group label 'NA'"),
    ("group empty", "g,v\na,1\nb,2\n,3\n", LONG, "l.csv:4: column 'g': missing group label (empty field)"),
    ("group nan", "g,v\na,1\nb,2\n nan ,3\n", LONG, "l.csv:4: column 'g': missing group label 'nan'"),
    ("stratum dot", "g,v,s\na,1,s1\nb,2,.\n", LONG + ["--block", "s"], "l.csv:3: column 's': missing block label '.'"),
    ("complete block NA", "g,v,s\na,1,s1\nb,2,NA\n", LONG + ["--block", "s", "-s", "friedman"],
     "l.csv:3: column 's': missing block label 'NA'"),
    ("pair NA", "g,v,p\na,1,NA\nb,2,p1\n", ["--paired", *LONG, "--pair", "p"],
     "l.csv:2: column 'p': missing pair label 'NA'"),
    ("wide group NA", "g,x\na,1\nb,2\nNA,3\n", ["--wide", "l.csv", "--group", "g"],
     "l.csv:4: column 'g': missing group label 'NA'"),
    ("sample sheet NA", "sample,group\nS1,a\nS2,NA\nS3,b\n", ["--matrix", "m.csv", "--labels", "l.csv"],
     "l.csv:3: missing sample label 'NA'"),
]


@pytest.mark.parametrize("name,table,args,fragment", MISSING_LABELS, ids=[c[0] for c in MISSING_LABELS])
def test_missing_label_is_no_label(quibrel, tmp_path, name, table, args, fragment):
    write(tmp_path, "l.csv", table)
    write(tmp_path, "m.csv", "id,S1,S2,S3\nG1,1,2,3\n")
    status, out, err = quibrel(*args, "-r", "99", cwd=tmp_path)
    assert status == 1 and out == "" and fragment + "; --drop-missing leaves such rows out" in err, err


def test_drop_missing_labels_counts_each_groups_own_drops(quibrel, tmp_path):
    # Rows without a group label are no group "NA": dropped and counted apart.
    write(tmp_path, "l.csv", "g,v\na,1\nNA,100\nb,3\n,200\na,5\nb,7\na,NA\n")
    status, out, err = quibrel("--json", *LONG, "--drop-missing", "-s", "diff", "--exact", cwd=tmp_path)
    r = json.loads(out)
    assert [g["name"] for g in r["groups"]] == ["a", "b"] and r["unlabelled_dropped"] == 2
    assert [(g["n"], g["dropped"]) for g in r["groups"]] == [(2, 1), (2, 0)]
    diff = lambda x, y: statistics.fmean(x) - statistics.fmean(y)  # noqa: E731
    assert r["pvalue"] == pytest.approx(exact_p([1, 5], [3, 7], diff, "two-sided"), abs=1e-15)
    status, out, _ = quibrel(*LONG, "--drop-missing", "-r", "99", cwd=tmp_path)
    assert "no group     2 rows with a missing group label dropped" in out
    assert re.search(r"a +\(1 missing dropped\)\n", out) and "b   (" not in out
    # A block with a missing value is dropped whole, but only the group that
    # had it reports a drop; n says what the others lost.
    write(tmp_path, "cb.csv", "b,A,B,C\n1,1,2,3\n2,NA,5,4\n3,1,6,2\n4,3,3,5\n")
    status, out, err = quibrel("--json", "--complete-blocks", "cb.csv", "--block", "b", "--drop-missing", "--exact",
                               cwd=tmp_path)
    assert [(g["n"], g["dropped"]) for g in json.loads(out)["groups"]] == [(3, 1), (3, 0), (3, 0)], err
    # Paired: a pair missing on both sides is a drop in both groups; a
    # missing pair label drops the row in its own group.
    write(tmp_path, "p.csv", "g,v,p\nx,1,a\ny,2,a\nx,NA,b\ny,NA,b\nx,5,c\ny,7,c\nx,4,d\ny,9,d\nx,8,NA\n")
    status, out, err = quibrel("--json", "--paired", *LONG[:1], "p.csv", *LONG[2:], "--pair", "p", "--drop-missing",
                               "-s", "mean", "--exact", cwd=tmp_path)
    r = json.loads(out)
    assert [(g["n"], g["dropped"]) for g in r["groups"]] == [(3, 2), (3, 1)], err
    assert r["observed"] == pytest.approx(((1 - 2) + (5 - 7) + (4 - 9)) / 3)


def test_json_carries_every_key(quibrel):
    r = run_json(quibrel, SLEEP1, SLEEP2, "-r", "99")
    for key in ("version", "design", "statistic", "statistic_label", "observed", "alternative", "pvalue", "pvalue_ci",
                "pvalue_level", "extreme", "evaluated", "resamples", "exact", "method", "stream", "engine",
                "generator", "estimate", "estimate_note", "conf_int", "conf_level", "effect_size", "groups", "n1",
                "n2", "mean1", "mean2"):
        assert key in r, key
    assert r["groups"][0] == {"name": str(SLEEP1), "n": 10, "mean": 0.75, "dropped": 0}
    assert r["estimate"]["value"] == pytest.approx(0.75 - 2.33)
    assert r["estimate_note"] is None


# Hodges-Lehmann estimates at sizes whose pairs no list would hold: 4500 x
# 4500 differences for ranksum, 6325 x 6326 / 2 Walsh averages for
# signedrank, each against numpy's median of the pairs formed here (in
# halves, to keep the memory down), the order statistics its interval reads
# among the pairs.
LARGE_HL = [
    ("ranksum", [4500, 4500]),
    ("signedrank", [6325]),
]


@pytest.mark.parametrize("statistic,sizes", LARGE_HL, ids=[c[0] for c in LARGE_HL])
def test_hodges_lehmann_at_any_size(quibrel, tmp_path, statistic, sizes):
    import numpy as np
    samples = [np.array([(i * 37 + j) % 1000 - 400.5 + 0.001 * (i % 7) for i in range(n)]) for j, n in enumerate(sizes)]
    files = [write(tmp_path, f"{j}.txt", "".join(f"{v!r}\n" for v in s)) for j, s in enumerate(samples)]
    args = (["--one-sample"] if len(files) == 1 else []) + files + ["-s", statistic, "-r", "9"]
    r = run_json(quibrel, *args)
    assert r["estimate_note"] is None and r["evaluated"] == 9
    # The decimals as written, in whole thousandths (pairs' sums for the Walsh averages): exact integers.
    whole = [np.array([round(Fraction(repr(v)) * 1000) for v in s], dtype=np.int64) for s in samples]
    if len(samples) == 2:
        pairs, unit = np.subtract.outer(whole[0], whole[1]).ravel(), 1000
    else:
        d = whole[0]
        pairs, unit = np.concatenate([d[i] + d[i:] for i in range(len(d))]), 2000
    pairs.sort()
    h = len(pairs) // 2
    median = Fraction(int(pairs[h])) if len(pairs) % 2 else Fraction(int(pairs[h - 1]) + int(pairs[h]), 2)
    assert r["estimate"]["value"] == float(median / unit)
    pairs = pairs / unit
    # The ends are the q-th smallest and q-th largest pairs for one q (ties give each a range of ranks).
    low, high = r["conf_int"]
    count = len(pairs)
    lows = range(np.searchsorted(pairs, low) + 1, np.searchsorted(pairs, low, "right") + 1)
    highs = range(count + 1 - np.searchsorted(pairs, high, "right"), count + 1 - np.searchsorted(pairs, high))
    assert len(lows) and len(highs) and set(lows) & set(highs)


NUMBER = re.compile(r"-?[0-9]+(\.[0-9]+)?")


def svg_texts(path):
    doc = xml.dom.minidom.parse(str(path))
    return doc, " ".join(t.firstChild.data for t in doc.getElementsByTagName("text") if t.firstChild)


@pytest.mark.parametrize("args,unit,tails,title", [
    ([SLEEP1, SLEEP2, "-r", "500"], "resamples per bin", 2, "sleep_drug1.txt vs sleep_drug2.txt"),
    ([SLEEP1, SLEEP2, "-r", "500", "-a", "less"], "resamples per bin", 1, "sleep_drug1.txt vs sleep_drug2.txt"),
    ([SLEEP1, SLEEP2, "--exact", "-s", "diff"], "splits per bin", 2, "sleep_drug1.txt vs sleep_drug2.txt"),
    (["--paired", SLEEP1, SLEEP2, "--exact"], "sign patterns per bin", 2, "sleep_drug1.txt - sleep_drug2.txt"),
    (["--long", ZEA, "--group", "fertilisation", "--value", "height_inches", "-r", "500"], "resamples per bin", 2,
     "cross vs self"),
    # F grows with any difference: one tail, though the alternative is two-sided.
    (["--long", EXAMPLES / "plant_growth.csv", "--group", "group", "--value", "weight", "-r", "500"],
     "resamples per bin", 1, "ctrl vs trt1 vs trt2"),
    ([SLEEP1, SLEEP2, "-s", "F", "-r", "500"], "resamples per bin", 1, "sleep_drug1.txt vs sleep_drug2.txt"),
])
def test_plot_marks_the_counted_tails(quibrel, tmp_path, args, unit, tails, title):
    svg = tmp_path / "p.svg"
    status, _, err = quibrel(*args, "--plot", svg)
    assert status == 0, err
    doc, texts = svg_texts(svg)
    assert unit in texts and title in texts
    dashed = [line for line in doc.getElementsByTagName("line") if line.getAttribute("stroke-dasharray")]
    shaded = [r for r in doc.getElementsByTagName("rect") if r.getAttribute("class") == "counted"]
    assert len(dashed) == tails and len(shaded) == tails
    # The axis: tick labels (numbers) along one baseline, mapped linearly to x.
    ticks = [(float(t.firstChild.data), float(t.getAttribute("x")), t.getAttribute("y"))
             for t in doc.getElementsByTagName("text") if t.firstChild and NUMBER.fullmatch(t.firstChild.data)]
    baseline = max({y for _, _, y in ticks}, key=lambda y: float(y))
    axis = [(v, x) for v, x, y in ticks if y == baseline]
    (v0, x0), (v1, x1) = axis[0], axis[-1]
    at = [v0 + (float(line.getAttribute("x1")) - x0) * (v1 - v0) / (x1 - x0) for line in dashed]
    observed = float(re.search(r"observed (\S+),", texts).group(1))
    pixel = abs(v1 - v0) / abs(x1 - x0) * 0.02
    assert min(abs(v - observed) for v in at) <= pixel + abs(observed) * 1e-3
    if tails == 2:  # and its mirror image about zero
        assert abs(at[0] + at[1]) <= 2 * pixel + abs(observed) * 2e-3
    # Ticks sit on round numbers: multiples of a step of 1, 2 or 5 times a power of ten.
    step = axis[1][0] - axis[0][0]
    mantissa = step / 10 ** math.floor(math.log10(step))
    assert min(abs(mantissa - m) for m in (1, 2, 5)) < 1e-9, step
    assert all(abs(v / step - round(v / step)) < 1e-6 for v, _ in axis), axis


HISTOGRAM_ROW = re.compile(r"^ *(\S+) ([*+ ]) \| #* +(\d+)(?: \((\d+) of (\d+) as extreme\))?")


@pytest.mark.parametrize("a,b", [
    # Edges every 2.5: labels rounded to whole numbers would misplace half of them.
    (["5", "10", "15", "20", "25"], ["15", "20", "25", "30", "35", "45"]),
    # The observed value and its mirror fall inside bins that also hold less extreme splits.
    (["1.1", "2", "3.3", "4", "5.2", "6", "7.4"], ["2.5", "5", "6.5", "8.1", "9", "10.5"]),
])
def test_histogram_bins_are_what_they_say(quibrel, tmp_path, a, b):
    """Every split's difference of means, in exact fractions, binned by the
    printed edges: each row holds what its edges say, a '*' row only extreme
    splits, a '+' row some (the count given), and the red part of the SVG
    bars is the extreme share."""
    fa, fb = write(tmp_path, "a.txt", "\n".join(a)), write(tmp_path, "b.txt", "\n".join(b))
    svg = tmp_path / "p.svg"
    status, out, err = quibrel(fa, fb, "--exact", "-s", "diff", "--histogram", "--plot", svg)
    assert status == 0, err
    lines = out.split("null distribution", 1)[1].splitlines()[1:]
    rows = [HISTOGRAM_ROW.match(line) for line in lines[:-1]]
    assert all(rows), lines
    edges = [Fraction(row.group(1)) for row in rows] + [Fraction(lines[-1].strip())]
    assert len({hi - lo for lo, hi in zip(edges, edges[1:])}) == 1, edges
    pooled, n1 = [Fraction(v) for v in a + b], len(a)
    mean = lambda values: sum(values) / len(values)
    observed = mean(pooled[:n1]) - mean(pooled[n1:])
    diffs = []
    for chosen in itertools.combinations(range(len(pooled)), n1):
        rest = [pooled[i] for i in range(len(pooled)) if i not in chosen]
        diffs.append(mean([pooled[i] for i in chosen]) - mean(rest))
    for row, lo, hi in zip(rows, edges, edges[1:]):
        inside = [d for d in diffs if lo <= d < hi]
        extreme = sum(abs(d) >= abs(observed) for d in inside)
        assert int(row.group(3)) == len(inside), row.group(0)
        if inside:
            flag = "*" if extreme == len(inside) else "+" if extreme else " "
            assert row.group(2) == flag, row.group(0)
        if row.group(2) == "+":
            assert (int(row.group(4)), int(row.group(5))) == (extreme, len(inside)), row.group(0)
    doc = xml.dom.minidom.parse(str(svg))
    bars = [r for r in doc.getElementsByTagName("rect") if r.getAttribute("stroke") == "white"]
    height = {colour: sum(float(r.getAttribute("height")) for r in bars if r.getAttribute("fill") == colour)
              for colour in ("#c0392b", "#7a9cc6")}
    share = height["#c0392b"] / (height["#c0392b"] + height["#7a9cc6"])
    assert share == pytest.approx(sum(abs(d) >= abs(observed) for d in diffs) / len(diffs), abs=1e-3)


def test_plot_title_with_many_groups_fits_the_canvas(quibrel, tmp_path):
    # 740 pixels of 16-pixel sans-serif at 0.6 em a character (a generous
    # average for lower-case text): 77 characters to a line.
    feeds = ["casein", "horsebean", "linseed", "meatmeal", "soybean", "sunflower"]
    for labels in (feeds, [f"{feed}_supplemented_diet_group" for feed in feeds]):
        rows = "".join(f"{label},{v + j}\n" for j, label in enumerate(labels) for v in (1, 2, 4))
        data = write(tmp_path, "feeds.csv", "feed,weight\n" + rows)
        svg = tmp_path / "p.svg"
        status, _, err = quibrel("--long", data, "--group", "feed", "--value", "weight", "-r", "99", "--plot", svg)
        assert status == 0, err
        doc = xml.dom.minidom.parse(str(svg))
        title = [t for t in doc.getElementsByTagName("text") if t.getAttribute("class") == "title"]
        text = " ".join(t.firstChild.data for t in title)
        assert all(len(t.firstChild.data) <= 77 for t in title), text
        assert text.startswith("Randomisation distribution of the F statistic")
        assert all(feed[:6] in text for feed in feeds), text  # long names shortened alike
        # Above the plot and the observed value's label over it.
        top = min(float(line.getAttribute("y1")) for line in doc.getElementsByTagName("line")
                  if line.getAttribute("stroke-dasharray"))
        assert max(float(t.getAttribute("y")) for t in title) <= top - 8 - 12 - 4, text


def test_plot_and_histogram_keep_infinite_statistics(quibrel, tmp_path):
    a, b = write(tmp_path, "a.txt", "1\n1\n1\n"), write(tmp_path, "b.txt", "2\n2\n2\n")
    svg = tmp_path / "p.svg"
    status, out, err = quibrel(a, b, "--exact", "--plot", svg, "--histogram")
    assert status == 0, err
    assert "1 at -inf in the first bin, 1 at +inf in the last bin" in out
    counts = [int(m.group(1)) for m in re.finditer(r"\| #* +(\d+)", out)]
    assert sum(counts) == 20
    assert "1 at -inf in the first bin" in svg_texts(svg)[1]


def test_man_page_states_the_drivers_limits_and_every_option(quibrel):
    man = (ROOT / "docs" / "quibrel.1").read_text()
    status, out, _ = quibrel("--limits")
    assert status == 0
    limits = dict(line.split() for line in out.splitlines())
    section = man.split(".SH LIMITS", 1)[1].split(".SH ", 1)[0]
    for name, value in limits.items():
        entry = section.split(f".B {name}\n", 1)
        assert len(entry) == 2, f"{name} is not in LIMITS"
        stated = re.match(r"[0-9.]+", entry[1]).group(0)
        assert float(stated) == float(value), name
    assert set(re.findall(r"^\.B (\S+)$", section, re.M)) == set(limits), "LIMITS lists what --limits does not"
    status, out, _ = quibrel("--help")
    for option in set(re.findall(r"--[a-z][a-z-]+", out)):
        assert option.replace("-", "\\-") in man, option


# Constants in the driver's headers that tune how it works or count its
# choices, not what it takes.
TUNING = {"kAhead",  # LargeEngine.h: draws prefetched ahead of use
          "kJumpFrom",  # LibraryEngine.h: draws past which the generator jumps rather than steps
          "kValueTolerance",  # Statistics.h: how close statistics compared by value must come
          "kTieRoundings",  # Statistics.h: the tie tolerance on sums, in rounding units
          "kMostDecimals",  # Counting.h: decimals tried to make scores whole (its refusal names it)
          "kMostGridDecimals", "kMostSteps",  # Decimal.h: the finest decimal grid data are run on, not a refusal
          "kAdjustmentCount",  # Options.h: how many adjustments a screen offers
          "kModelTieTolerance",  # Model.h: how close a model's statistics must come to tie
          "kDistanceTolerance"}  # Distance.h: how close resampled distance statistics must come


def test_every_cap_in_the_drivers_headers_is_a_row_of_its_limits(quibrel):
    """A cap added to the driver without a row in its table would be one
    that no front end lists: each named constant must be a row (kMaxExact
    is max_exact) or a tuning constant named above."""
    status, out, _ = quibrel("--limits")
    rows = {name.replace("_", ""): value for name, value in (line.split() for line in out.splitlines())}
    constants = {}
    for header in (ROOT / "engine").rglob("*.h"):
        for name, value in re.findall(r"inline constexpr [\w:]+ (k[A-Z]\w*) = ([^;]+);", header.read_text()):
            constants[name] = value
    assert {"kMaxShiftOrderStatistics", "kMaxInputBytes", "kMaxExact"} <= set(constants)
    for name in set(constants) - TUNING:
        assert name[1:].lower() in rows, f"{name} is not in quibrel --limits"
    assert rows["maxexact"] == constants["kMaxExact"]


def test_interrupt_stops_cleanly(quibrel_exe, tmp_path):
    a = write(tmp_path, "a.txt", "".join(f"{i % 97}\n" for i in range(1000)))
    b = write(tmp_path, "b.txt", "".join(f"{i % 89}\n" for i in range(1000)))
    svg = tmp_path / "p.svg"
    p = subprocess.Popen([quibrel_exe, a, b, "-r", "1e6", "--plot", svg, "--threads", "1"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(1.0)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 130 and out == b"" and not svg.exists() and not list(tmp_path.glob("*.tmp"))
    # A second Ctrl-C ends even a run that is blocked reading its input.
    p = subprocess.Popen([quibrel_exe, "-", b], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.5)
    p.send_signal(signal.SIGINT)
    time.sleep(0.3)
    assert p.poll() is None
    p.send_signal(signal.SIGINT)
    assert p.wait(timeout=5) == 130
    p.stdin.close()


def test_input_over_the_byte_limit_is_refused_unread(quibrel, tmp_path):
    status, out, _ = quibrel("--limits")
    limit = int(dict(line.split() for line in out.splitlines())["max_input_bytes"])
    big = tmp_path / "big.txt"
    with open(big, "wb") as f:
        f.truncate(limit + 1)  # sparse: nothing is written, and nothing need be read
    status, out, err = quibrel(big, SLEEP2)
    assert status == 1 and out == "" and err == f"quibrel: {big}: larger than {limit >> 20} MiB, the most quibrel " \
                                                 "reads from one source\n"


def run_on_terminal(exe, args, env):
    """Runs the command with stderr on a pseudo-terminal; returns (status, stdout, what the terminal got)."""
    master, slave = pty.openpty()
    received = []

    def read():
        try:
            while chunk := os.read(master, 65536):
                received.append(chunk)
        except OSError:  # the terminal closed
            pass

    reader = threading.Thread(target=read)
    reader.start()
    p = subprocess.run([exe, *map(str, args)], stdout=subprocess.PIPE, stderr=slave, env=env, timeout=120)
    os.close(slave)
    reader.join(timeout=10)
    os.close(master)
    return p.returncode, p.stdout.decode(), b"".join(received).decode(errors="replace")


def test_progress_bar_only_on_a_terminal_and_not_under_ci(quibrel_exe):
    # Runs of a few seconds: the bar appears after half a second.
    args = [SLEEP1, SLEEP2, "-r", "5e6", "--threads", "1", "-q"]
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    status, out, terminal = run_on_terminal(quibrel_exe, [SLEEP1, SLEEP2, "-r", "1e7", "--threads", "1"], env)
    assert status == 0 and "p-value" in out
    assert re.search(r"\d+%  \d+:\d\d elapsed, about \d+:\d\d left", terminal), terminal[-300:]
    assert terminal.endswith("\r\033[K")  # cleared before the results print
    for quiet_args, quiet_env in ((args, env), (args[:-1], {**env, "CI": "true"})):
        status, _, terminal = run_on_terminal(quibrel_exe, quiet_args, quiet_env)
        assert status == 0 and terminal == ""


def test_association_columns_and_files_agree(quibrel, tmp_path):
    """Two CSV columns (a pair with a missing value dropped whole) and two
    number lists give the same test."""
    write(tmp_path, "d.csv", "id,h,w\n1,1.2,3.0\n2,1.5,NA\n3,1.5,2.9\n4,0.9,3.1\n5,2.0,4.0\n6,1.7,3.6\n")
    write(tmp_path, "h.txt", "1.2\n1.5\n0.9\n2.0\n1.7\n")
    write(tmp_path, "w.txt", "3.0\n2.9\n3.1\n4.0\n3.6\n")
    status, columns, err = quibrel("--json", "--x", "h", "--y", "w", "d.csv", "--drop-missing", "-s", "spearman",
                                   "--exact", cwd=tmp_path)
    assert status == 0, err
    status, files, err = quibrel("--json", "--association", "h.txt", "w.txt", "-s", "spearman", "--exact",
                                 cwd=tmp_path)
    assert status == 0, err
    c, f = json.loads(columns), json.loads(files)
    assert (c["design"], c["evaluated"], c["groups"][1]["dropped"]) == ("association", 120, 1)
    assert (c["observed"], c["pvalue"], c["extreme"]) == (f["observed"], f["pvalue"], f["extreme"])
    status, text, _ = quibrel("--association", "h.txt", "w.txt", "--exact", cwd=tmp_path)
    assert "exact, all 120 permutations" in text and "Fisher z (normal approximation)" in text


def test_counted_rank_sum_over_likert_categories(quibrel, tmp_path):
    """150 + 150 Likert values, C(300, 150) ~ 10^89 splits: the exact rank-sum
    p-values against numpy's sum over every count group 1 can take of each
    category (c_1 .. c_4, the fifth what is left), weighted by the product of
    C(t_j, c_j) in logarithms, the sum compared in doubled mid-ranks."""
    import random
    import numpy as np
    from scipy.special import gammaln, logsumexp
    draw = random.Random(1217)
    a = [draw.choices(range(1, 6), [1, 2, 3, 3, 2])[0] for _ in range(150)]
    b = [draw.choices(range(1, 6), [2, 3, 3, 2, 2])[0] for _ in range(150)]
    path = write(tmp_path, "likert.csv", "g,v\n" + "".join(f"a,{v}\n" for v in a) + "".join(f"b,{v}\n" for v in b))
    copies = [(a + b).count(v) for v in range(1, 6)]
    below = np.cumsum([0] + copies[:-1])
    ranks = [2 * below[j] + copies[j] + 1 for j in range(5)]  # doubled mid-ranks
    c = np.ix_(*[np.arange(t + 1) for t in copies[:4]])
    last = 150 - sum(c)
    log_choose = lambda t, k: gammaln(t + 1) - gammaln(k + 1) - gammaln(t - k + 1)
    valid = (last >= 0) & (last <= copies[4])
    weight = sum(log_choose(copies[j], c[j]) for j in range(4)) + log_choose(copies[4], np.clip(last, 0, copies[4]))
    weight = np.where(valid, weight, -np.inf)
    s = sum(c[j] * ranks[j] for j in range(4)) + last * ranks[4]
    observed = sum(ranks[v - 1] for v in a)
    total_ranks = 300 * 301
    far = lambda v: np.abs(v * 300 - total_ranks * 150)
    all_ = logsumexp(weight)
    expected = {"greater": s >= observed, "less": s <= observed, "two-sided": far(s) >= far(observed)}
    for alternative, side in expected.items():
        r = run_json(quibrel, "--long", path, "--group", "g", "--value", "v", "-s", "ranksum", "--exact",
                     "--alternative", alternative)
        assert r["counted"] and r["method"] == "exact"
        assert r["pvalue"] == pytest.approx(math.exp(logsumexp(np.where(side, weight, -np.inf)) - all_), rel=1e-9)
    assert r["exact_total"] == pytest.approx(math.comb(300, 150), rel=1e-12)


def test_counted_exact_diff_inverts_to_its_interval(quibrel, tmp_path):
    """300 + 300 Likert values, C(600, 300) ~ 10^179 splits: the interval for
    the shift against every threshold (A_obs - A) / (n1 - k) weighted by its
    count, from numpy's (size, sum) tables of each group over their distinct
    values, convolved for each k, sorted and read at the tail's count."""
    import random
    import numpy as np
    draw = random.Random(20261217)
    a = [draw.choices(range(1, 6), [1, 2, 3, 3, 2])[0] for _ in range(300)]
    b = [draw.choices(range(1, 6), [2, 3, 3, 2, 1])[0] for _ in range(300)]
    path = write(tmp_path, "likert.csv", "g,v\n" + "".join(f"a,{v}\n" for v in a) + "".join(f"b,{v}\n" for v in b))
    r = run_json(quibrel, "--long", path, "--group", "g", "--value", "v", "-s", "diff", "--exact")
    assert r["counted"] and r["estimate_note"] is None
    low, high = r["conf_int"]
    assert low < statistics.fmean(a) - statistics.fmean(b) < high
    # Each end is (integer) / (integer <= n1): a drop of group 1's sum over the members moved.
    for end in (low, high):
        assert any(abs(end * q - round(end * q)) < 1e-9 for q in range(1, 301)), end

    def table(values, rows):
        """Subsets by (size, sum) of values - 1."""
        t = np.zeros((rows + 1, 4 * rows + 1))
        t[0, 0] = 1
        for v in range(5):
            c = sum(1 for x in values if x - 1 == v)
            grown = np.zeros_like(t)
            for j in range(min(c, rows) + 1):
                grown[j:, v * j:] += float(math.comb(c, j)) * t[: rows + 1 - j, : t.shape[1] - v * j]
            t = grown
        return t

    one, two = table(a, 300), table(b, 300)
    observed = sum(x - 1 for x in a)
    thresholds, weights = [], []
    for k in range(300):  # splits keeping k of group 1 (k = 300: the observed split)
        counts = np.convolve(one[k], two[300 - k])
        sums = np.nonzero(counts)[0]
        thresholds.append((observed - sums) / (300 - k))
        weights.append(counts[sums])
    thresholds, weights = np.concatenate(thresholds), np.concatenate(weights)
    order = np.argsort(thresholds, kind="stable")
    thresholds, weights = thresholds[order], weights[order]
    total = weights.sum() + 1
    assert total == pytest.approx(math.comb(600, 300), rel=1e-12)
    needed = 0.025 * total  # a side's p at a shift: (1 + thresholds on its side) / total
    rising, falling = np.cumsum(weights), np.cumsum(weights[::-1])
    assert low == pytest.approx(thresholds[np.searchsorted(rising, needed)], rel=1e-12)
    assert high == pytest.approx(thresholds[::-1][np.searchsorted(falling, needed)], rel=1e-12)
    assert r["conf_level"] == pytest.approx(0.95, abs=1e-12)


# Output files: never an input, straight through where a file cannot be replaced, whole where it can.

@pytest.mark.parametrize("option,name,link", [
    ("--output", "a.txt", None),            # the input by its own name
    ("--output", "alias.txt", "symlink"),   # through a symbolic link
    ("--output", "alias.txt", "hardlink"),  # the same inode under another name
    ("--plot", "alias.svg", "symlink"),
    ("--output", "l.csv", None),            # a --long input
])
def test_output_that_names_an_input_is_refused(quibrel, tmp_path, option, name, link):
    a = write(tmp_path, "a.txt", "1\n2\n3\n")
    b = write(tmp_path, "b.txt", "2\n3\n4\n")
    long_csv = write(tmp_path, "l.csv", "g,v\nx,1\ny,2\nx,3\ny,4\n")
    target = long_csv if name == "l.csv" else a
    if link == "symlink":
        (tmp_path / name).symlink_to(target.name)
    elif link == "hardlink":
        os.link(target, tmp_path / name)
    before = target.read_bytes()
    data = ["--long", "l.csv", "--group", "g", "--value", "v"] if name == "l.csv" else ["a.txt", "b.txt"]
    status, out, err = quibrel(*data, "-r", "99", option, name, cwd=tmp_path)
    assert status == 2 and out == ""
    assert f"{option} {name} is the input file {target.name}" in err, err
    assert target.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({"a.txt", "b.txt", "l.csv", name})


def test_output_through_a_link_writes_its_target(quibrel, tmp_path):
    (tmp_path / "results").mkdir()
    (tmp_path / "latest.txt").symlink_to("results/run1.txt")  # dangling until written
    _, shown, _ = quibrel(SLEEP1, SLEEP2, "-r", "99")
    status, out, err = quibrel(SLEEP1, SLEEP2, "-r", "99", "--output", "latest.txt", cwd=tmp_path)
    assert status == 0 and out == "", err
    assert os.readlink(tmp_path / "latest.txt") == "results/run1.txt"
    assert (tmp_path / "results" / "run1.txt").read_text() == shown
    assert os.listdir(tmp_path / "results") == ["run1.txt"]


def test_output_to_a_pipe_and_devices_goes_straight_through(quibrel, quibrel_exe, tmp_path):
    _, shown, _ = quibrel(SLEEP1, SLEEP2, "-r", "99")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_text()))
    reader.start()
    status, out, err = quibrel(SLEEP1, SLEEP2, "-r", "99", "--output", fifo)
    reader.join(timeout=30)
    assert status == 0 and got == [shown] and fifo.is_fifo(), err
    # /dev/full: the write error is reported, not swallowed.
    status, out, err = quibrel(SLEEP1, SLEEP2, "-r", "99", "--output", "/dev/full", "--plot", tmp_path / "p.svg")
    assert status == 1 and err == "quibrel: /dev/full: write failed: No space left on device\n"
    # /dev/stdout for a user who may not write in /dev, into a pipe and into a file.
    demote = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
    if demote and subprocess.run(demote + ["true"]).returncode != 0:
        pytest.skip("cannot run as another user")
    args = [*demote, quibrel_exe, SLEEP1, SLEEP2, "-r", "99", "--output", "/dev/stdout", "--plot", "/dev/stderr"]
    p = subprocess.run(args, capture_output=True, timeout=60)
    assert p.returncode == 0 and p.stdout.decode() == shown and p.stderr.startswith(b"<?xml"), p.stderr
    with open(tmp_path / "redirected.txt", "wb") as sink:
        p = subprocess.run(args[:-2], stdout=sink, stderr=subprocess.PIPE, timeout=60)
    assert p.returncode == 0 and (tmp_path / "redirected.txt").read_text() == shown, p.stderr


@pytest.mark.parametrize("option", ["--plot", "--histogram"])
@pytest.mark.parametrize("args", [
    ["a.txt", "b.txt", "--exact"],  # 40 choose 20 splits: counted, not listed
    ["--long", "s.csv", "--group", "g", "--value", "y", "--block", "b", "--exact"],  # within blocks: counted
])
def test_counted_exact_distributions_are_not_drawn(quibrel, tmp_path, option, args):
    (tmp_path / "a.txt").write_text("\n".join(f"{0.1 * i + 0.05 * (i % 3):.2f}" for i in range(20)))
    (tmp_path / "b.txt").write_text("\n".join(f"{0.1 * i + 0.3:.2f}" for i in range(20)))
    (tmp_path / "s.csv").write_text("g,y,b\na,1.5,u\nb,2.5,u\na,2.5,v\nb,3.25,v\nb,NA,v\na,0.5,w\nb,0.75,w\n")
    status, out, err = quibrel(*args, option, *(["x.svg"] if option == "--plot" else []), "--drop-missing",
                               cwd=tmp_path)
    assert status == 2 and out == "" and "counts its distribution" in err and "--resamples N" in err, err
    assert not (tmp_path / "x.svg").exists()


@pytest.mark.parametrize("name", ["plot.png", "plot.PDF", "plot"])
def test_plot_takes_only_svg(quibrel, tmp_path, name):
    status, out, err = quibrel(SLEEP1, SLEEP2, "-r", "99", "--plot", name, cwd=tmp_path)
    assert status == 2 and out == "" and "the plot is SVG, and its file's name ends in .svg" in err
    assert list(tmp_path.iterdir()) == []
