"""Distance tests from the command: PERMANOVA, ANOSIM and Mantel against
vegan 2.6-4 on a small table, Monte Carlo alike on any thread count, and the
refusals of bad matrices and sample sheets."""

import json

import pytest

# x <- matrix(c(1,0,3.5,2, 0,2,1,2, 4,1,0,0.5, 2,2,2,2, 0,0,5,1, 3,1.5,0,0),
#             nrow = 6, byrow = TRUE); rownames(x) <- paste0("s", 1:6)
TABLE = [[1, 0, 3.5, 2], [0, 2, 1, 2], [4, 1, 0, 0.5], [2, 2, 2, 2], [0, 0, 5, 1], [3, 1.5, 0, 0]]
SITES = ["A", "B", "A", "B", "A", "B"]
NAMES = [f"s{i}" for i in range(1, 7)]


def bray(a, b):
    return sum(abs(u - v) for u, v in zip(a, b)) / sum(u + v for u, v in zip(a, b))


def euclidean(a, b):
    return sum((u - v) ** 2 for u, v in zip(a, b)) ** 0.5


def write_matrix(path, metric, order=NAMES, first=""):
    rows = {n: r for n, r in zip(NAMES, TABLE)}
    lines = [",".join([f'"{first}"'] + [f'"{n}"' for n in order])]
    for a in order:
        lines.append(",".join([f'"{a}"'] + [repr(metric(rows[a], rows[b])) for b in order]))
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture
def files(tmp_path):
    sheet = tmp_path / "sheet.csv"
    sheet.write_text("sample,site\n" + "".join(f"{n},{s}\n" for n, s in zip(NAMES, SITES)))
    wide = tmp_path / "wide.csv"
    wide.write_text("site,sp1,sp2,sp3,sp4\n" + "".join(f"{s}," + ",".join(map(str, r)) + "\n" for s, r in zip(SITES, TABLE)))
    return {"bray": write_matrix(tmp_path / "bray.csv", bray),
            "euclid": write_matrix(tmp_path / "euclid.csv", euclidean, order=NAMES[::-1]),
            "sheet": sheet, "wide": wide, "dir": tmp_path}


def run_json(quibrel, *args):
    status, out, err = quibrel(*args, "--json")
    assert status == 0, err
    return json.loads(out)


# h <- how(complete = TRUE, maxperm = 1e6); g <- factor(SITES)
# adonis2(vegdist(x, "bray") ~ g, permutations = h): F 1.2043037643804684,
#   R2 0.23140535581781738, Pr(>F) 0.4
# anosim(vegdist(x, "bray"), g, permutations = h): R 0.074074074074073931, 0.5
# permutest(betadisper(vegdist(x, "bray"), g, type = "centroid"), permutations = h):
#   F 1.0129675678686354, Pr(>F) 0.40138888888888891 (all 720 orders)
@pytest.mark.parametrize("source", ["matrix", "wide"])
@pytest.mark.parametrize("statistic,observed,pvalue,total", [("permanova", 1.2043037643804684, 0.4, 20),
                                                             ("anosim", 0.074074074074073931, 0.5, 20),
                                                             ("permdisp", 1.0129675678686354, 0.40138888888888891, 720)])
def test_distance_exact_against_vegan(quibrel, files, source, statistic, observed, pvalue, total):
    data = (["--distances", files["bray"], "--labels", files["sheet"]] if source == "matrix" else
            ["--wide", files["wide"], "--group", "site", "--values-from", "sp1", "--metric", "bray-curtis"])
    j = run_json(quibrel, *data, "-s", statistic, "--exact")
    assert j["observed"] == pytest.approx(observed, rel=1e-12)
    assert j["pvalue"] == pytest.approx(pvalue, rel=1e-12)
    assert j["exact_total"] == total and j["method"] == "exact" and j["test"] == statistic
    assert [g["n"] for g in j["groups"]] == [3, 3]
    if statistic == "permanova":
        assert j["r2"] == pytest.approx(0.23140535581781738, rel=1e-12)


# mantel(vegdist(x, "bray"), vegdist(x, "euclidean"), method = M, permutations = h)
@pytest.mark.parametrize("method,r,p", [("pearson", 0.96442927129914591, 0.0027777777777777779),
                                        ("spearman", 0.97050977091203305, 0.0013888888888888889)])
def test_distance_mantel_against_vegan(quibrel, files, method, r, p):
    # The second matrix lists the samples in reverse: matched by name.
    j = run_json(quibrel, "--mantel", files["bray"], files["euclid"], "-s", method, "--exact")
    assert j["observed"] == pytest.approx(r, rel=1e-12)
    assert j["pvalue"] == pytest.approx(p, rel=1e-12)


def test_distance_monte_carlo_same_on_any_thread_count(quibrel, files):
    args = ["--distances", files["bray"], "--labels", files["sheet"], "-r", "999", "--stream", "3"]
    one = run_json(quibrel, *args, "--threads", "1")
    three = run_json(quibrel, *args, "--threads", "3")
    assert one["extreme"] == three["extreme"]
    assert one["pvalue"] == pytest.approx((one["extreme"] + 1) / 1000)


@pytest.mark.parametrize("edit,message", [
    (lambda rows: rows[2].__setitem__(5, "0.9"), "not symmetric: samples 's2' and 's5'"),
    (lambda rows: (rows[3].__setitem__(1, "-0.2"), rows[1].__setitem__(3, "-0.2")), "is -0.2"),
    (lambda rows: rows[4].__setitem__(4, "0.1"), "sample 's4' to itself is 0.1"),
    (lambda rows: rows[5].__setitem__(2, "NA"), "samples 's5' and 's2' is missing"),
    (lambda rows: rows[2].__setitem__(0, '"s9"'), "bray.csv:3: row 2 is named 's9'"),
    (lambda rows: rows[2].__setitem__(3, "abc"), "bray.csv:3: column 's3'"),
])
def test_distance_refuses_bad_matrices(quibrel, files, edit, message):
    rows = [line.split(",") for line in files["bray"].read_text().splitlines()]
    edit(rows)
    files["bray"].write_text("\n".join(",".join(r) for r in rows) + "\n")
    status, _, err = quibrel("--distances", files["bray"], "--labels", files["sheet"])
    assert status == 1 and message in err, err


@pytest.mark.parametrize("sheet,message", [
    ("sample,site\ns1,A\ns2,B\ns3,A\ns4,B\ns5,A\n", "sample 's6' of the distances has no label"),
    ("sample,site\ns1,A\ns2,B\ns3,A\nS4,B\ns5,A\ns6,B\n", "sheet.csv:5: sample 'S4' is not in the distances"),
    ("s1,A\ns2,B\ns3,A\ns4,B\ns5,A\ns6,B\ns1,B\n", "sheet.csv:7: sample 's1' is labelled again"),
    ("s1,A\ns2,A\ns3,A\ns4,A\ns5,A\ns6,A\n", "one group"),
])
def test_distance_refuses_bad_sheets(quibrel, files, sheet, message):
    files["sheet"].write_text(sheet)
    status, _, err = quibrel("--distances", files["bray"], "--labels", files["sheet"], "--exact")
    assert status == 1 and message in err, err


@pytest.mark.parametrize("args,message", [
    (["--distances", "D"], "--labels"),
    (["--wide", "W", "--group", "site", "--metric", "bray"], "unknown metric 'bray'"),
    (["--distances", "D", "--labels", "S", "-s", "anosim", "-a", "less"], "only the greater alternative"),
])
def test_distance_usage_errors(quibrel, files, args, message):
    names = {"D": files["bray"], "S": files["sheet"], "W": files["wide"]}
    status, _, err = quibrel(*[names.get(a, a) for a in args])
    assert status == 2 and message in err, err


def test_distance_mantel_refuses_other_samples(quibrel, files):
    other = write_matrix(files["dir"] / "other.csv", euclidean)
    text = other.read_text().replace('"s6"', '"S6"')
    other.write_text(text)
    status, _, err = quibrel("--mantel", files["bray"], other)
    assert status == 1 and "sample 's6' of" in err and "is not in" in err, err


@pytest.mark.parametrize("metric,edit,message", [
    ("bray-curtis", ("0,0,5,1", "0,0,-5,1"), "sample 5, feature 3: -5 is negative"),
    ("aitchison", None, "is not above zero"),  # zeros without a pseudocount
])
def test_distance_metric_refusals_name_the_sample(quibrel, files, metric, edit, message):
    if edit:
        files["wide"].write_text(files["wide"].read_text().replace(*edit))
    status, _, err = quibrel("--wide", files["wide"], "--group", "site", "--metric", metric)
    assert status == 1 and "wide.csv" in err and message in err, err


# Within blocks, vegan on all seven rows (x with 0.5,3,0,1 added):
#   h <- how(blocks = factor(c(1,1,1,1,2,2,2)), complete = TRUE, maxperm = 1e6)
#   adonis2(vegdist(x, "manhattan") ~ factor(c("A","B","A","B","A","B","B")),
#           permutations = h): F 1.6749745100260562, Pr(>F) 0.27777777777777779
def test_distance_within_blocks_against_vegan(quibrel, tmp_path):
    rows = TABLE + [[0.5, 3, 0, 1]]
    names = [f"s{i}" for i in range(1, 8)]
    lines = [",".join([""] + names)]
    for a, ra in zip(names, rows):
        lines.append(",".join([a] + [repr(sum(abs(u - v) for u, v in zip(ra, rb))) for rb in rows]))
    matrix = tmp_path / "manhattan.csv"
    matrix.write_text("\n".join(lines) + "\n")
    sheet = tmp_path / "sheet.csv"
    sheet.write_text("sample,treatment,plot\n" + "".join(
        f"{n},{g},{b}\n" for n, g, b in zip(names, "ABABABB", ["p1"] * 4 + ["p2"] * 3)))
    j = run_json(quibrel, "--distances", matrix, "--labels", sheet, "--block", "plot", "--exact")
    assert j["observed"] == pytest.approx(1.6749745100260562, rel=1e-12)
    assert j["pvalue"] == pytest.approx(0.27777777777777779, rel=1e-12)
    assert j["exact_total"] == 18 and j["blocks"] == 2
    status, _, err = quibrel("--distances", matrix, "--labels", sheet, "--block", "field")
    assert status == 1 and "no column 'field'" in err, err


def test_distance_wide_within_blocks_against_vegan(quibrel, tmp_path):
    """The same run from a table, its numeric block column no feature."""
    rows = TABLE + [[0.5, 3, 0, 1]]
    wide = tmp_path / "wide.csv"
    wide.write_text("treatment,plot,sp1,sp2,sp3,sp4\n" + "".join(
        f"{g},{b}," + ",".join(map(str, r)) + "\n" for g, b, r in zip("ABABABB", [1] * 4 + [2] * 3, rows)))
    j = run_json(quibrel, "--wide", wide, "--group", "treatment", "--block", "plot", "--metric", "manhattan",
                 "--exact")
    assert j["observed"] == pytest.approx(1.6749745100260562, rel=1e-12)
    assert j["pvalue"] == pytest.approx(0.27777777777777779, rel=1e-12)
    assert j["blocks"] == 2
