"""The quibrel command as a user meets it: results, formats and bad input."""
import itertools
import json
import math
import os
import statistics
import xml.dom.minidom

import pytest

from conftest import EXAMPLES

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
    assert r["method"] == "exact" and r["pvalue_ci"] is None and r["resamples"] == math.comb(13, 6)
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
                      "effect", "engine", "generator"]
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
    ("exact too large", {"a.txt": b"1\n2\n" * 10, "c.txt": b"3\n1\n" * 10}, ["a.txt", "c.txt", "--exact"], "splits"),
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
]


@pytest.mark.parametrize("name,files,args,fragment", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_gets_one_clear_line(quibrel, tmp_path, name, files, args, fragment):
    write(tmp_path, "a.txt", "1\n2\n3\n")
    write(tmp_path, "b.txt", "2\n3\n4\n")
    for fname, content in files.items():
        write(tmp_path, fname, content, mode="wb")
    status, out, err = quibrel(*args, cwd=tmp_path)
    assert status != 0, name
    assert out == "", "nothing on stdout"
    assert err.startswith("quibrel: ") and err.count("\n") == 1, err
    assert fragment in err, err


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
