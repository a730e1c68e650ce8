"""Linear-model permutation tests through the command: the exact counts R's
lm() refits over every permutation gave (tests/engine/fixtures/
model_permutations.R, the same seven subjects), read from a table with a text
covariate, decimals at an offset and an eighth row with a missing value."""
import json

import pytest

ROWS = [
    # y, x, g, age, sex
    ("100012.31", "1.2", "a", "34", "F"),
    ("100015.02", "2.9", "b", "51", "M"),
    ("100011.87", "0.7", "c", "29", "F"),
    ("100018.44", "4.1", "a", "62", "M"),
    ("100014.90", "2.2", "b", "45", "M"),
    ("100016.73", "3.3", "c", "38", "F"),
    ("100013.05", "1.9", "b", "57", "F"),
    ("100017.61", "3.8", "a", "NA", "M"),
]
# term, method, extreme of 5040 (Huh-Jhun: of 24), from the R fixture.
R_COUNTS = [
    ("x", "freedman-lane", 69, 5040),
    ("x", "kennedy", 21, 5040),
    ("x", "huh-jhun", 1, 24),
    ("g", "manly", 1798, 5040),
    ("g", "draper-stoneman", 1392, 5040),
    ("g", "ter-braak", 1816, 5040),
]


@pytest.fixture
def table(tmp_path):
    path = tmp_path / "trial.csv"
    path.write_text("id,y,x,g,age,sex\n" + "".join(f"{i},{','.join(r)}\n" for i, r in enumerate(ROWS, 1)))
    return path


def run_json(quibrel, *args):
    status, out, err = quibrel("--json", *args)
    assert status == 0, err
    return json.loads(out)


@pytest.mark.parametrize("term,method,extreme,total", R_COUNTS)
def test_exact_counts_match_lm_refits(quibrel, table, term, method, extreme, total):
    j = run_json(quibrel, "--model", table, "--outcome", "y", "--test", term, "--covariates", "age,sex",
                 "--method", method, "--exact", "--drop-missing")
    assert j["method"] == method and j["sampling"] == "exact"
    assert j["statistic"] == ("F" if term == "g" else "t")
    assert (j["extreme"], j["evaluated"]) == (extreme, total)
    assert j["pvalue"] == pytest.approx(extreme / total, rel=1e-12)
    assert (j["n"], j["dropped"]) == (7, 1)


def test_monte_carlo_is_the_same_on_any_thread_count(quibrel, table):
    args = ["--model", table, "--outcome", "y", "--test", "x", "--covariates", "age,sex", "--drop-missing",
            "-r", "4999", "--stream", "3"]
    one = run_json(quibrel, *args, "--threads", "1")
    three = run_json(quibrel, *args, "--threads", "3")
    assert one["extreme"] == three["extreme"] and one["resamples"] == 4999
    assert one["pvalue"] == pytest.approx((one["extreme"] + 1) / 5000)
    assert one["pvalue"] == pytest.approx(69 / 5040, abs=0.01)


def test_several_outcomes_get_max_t(quibrel, tmp_path):
    path = tmp_path / "two.csv"
    path.write_text("y1,y2,x,age\n" + "".join(f"{a},{b},{c},{d}\n" for a, b, c, d in [
        (1.2, 3.1, 0.5, 30), (2.3, 2.2, 1.1, 41), (1.9, 4.5, 0.9, 35), (3.8, 1.9, 2.0, 52),
        (2.7, 2.8, 1.6, 47), (3.1, 3.9, 1.4, 39), (2.2, 2.5, 1.0, 58), (3.5, 3.3, 1.9, 44)]))
    j = run_json(quibrel, "--model", path, "--outcome", "y1,y2", "--test", "x", "--covariates", "age", "--exact")
    assert [o["outcome"] for o in j["outcomes"]] == ["y1", "y2"]
    for o in j["outcomes"]:
        assert o["pvalue"] <= o["pvalue_maxT"] <= 1
    assert "pvalue" not in j


@pytest.mark.parametrize("args,status,message", [
    (["--test", "x", "--covariates", "age,sex"], 1, "trial.csv:9"),  # the missing age, without --drop-missing
    (["--test", "x", "--covariates", "age,sex,age2", "--drop-missing"], 1,
     "column 'age2' is a linear combination of the intercept and 'age'"),
    (["--test", "x", "--covariates", "height"], 1, "no column 'height'"),
    (["--test", "x", "--covariates", "age", "--method", "anderson"], 2, "unknown model method 'anderson'"),
    (["--test", "g", "--covariates", "age", "-a", "greater", "--drop-missing"], 2, "one tail"),
    (["--test", "x", "--outcome", "sex", "--drop-missing"], 1, "trial.csv:2: column 'sex'"),
])
def test_refusals_name_the_problem(quibrel, table, args, status, message):
    lines = table.read_text().splitlines()
    age2 = [line + "," + ("NA" if ",NA," in line else str(2 * float(line.split(",")[4]) + 1)) for line in lines[1:]]
    table.write_text("\n".join([lines[0] + ",age2"] + age2) + "\n")
    if "--outcome" not in args:
        args = ["--outcome", "y"] + args
    status_, _, err = quibrel("--model", table, "--exact", *args)
    assert status_ == status, err
    assert message in err


def test_model_options_need_the_model(quibrel, table):
    status, _, err = quibrel("--model", table, "--outcome", "y")
    assert status == 2 and "--test COL" in err
