"""The scored statistics through the command, from a long table with text
labels, against coin (R 4, coin; the R calls beside the numbers)."""
import json

import pytest

# R: d <- data.frame(g = factor(rep(c("ctl", "trt", "hi"), c(4, 4, 3)), levels = c("ctl", "trt", "hi")),
#                   v = c(2.5, 3.1, 4.8, 3.1, 5.2, 6.0, 3.1, 7.4, 1.0, 2.5, 9.3))
ROWS = [("ctl", 2.5), ("trt", 5.2), ("hi", 1.0), ("ctl", 3.1), ("trt", 6.0), ("hi", 2.5), ("ctl", 4.8),
        ("trt", 3.1), ("hi", 9.3), ("ctl", 3.1), ("trt", 7.4)]


@pytest.fixture
def long_csv(tmp_path):
    path = tmp_path / "scores.csv"
    path.write_text("site,group,value\n" + "".join(f"s{i},{g},{v}\n" for i, (g, v) in enumerate(ROWS)))
    return path


def run_json(quibrel, *args):
    status, out, err = quibrel("--json", *args)
    assert status == 0, err
    return json.loads(out)


@pytest.mark.parametrize("statistic,alternative,observed,pvalue", [
    # dd <- droplevels(subset(d, g != "hi"))
    # ansari_test(v ~ g, data = dd, distribution = "exact", alternative = "greater")
    ("ansari", "greater", 0.661437827766, 0.842857142857),
    # mood_test(v ~ g, data = dd, distribution = "exact")
    ("mood", "two-sided", -0.444400903475, 0.771428571429),
    # normal_test(v ~ g, data = dd, distribution = "exact", alternative = "less")
    ("vdw", "less", -1.76643617315, 0.0571428571429),
])
def test_two_groups_exact_as_coin(quibrel, long_csv, statistic, alternative, observed, pvalue):
    r = run_json(quibrel, "--long", long_csv, "--group", "group", "--value", "value", "--groups", "ctl,trt",
                 "-s", statistic, "-a", alternative, "--exact")
    assert r["observed"] == pytest.approx(observed, abs=1e-10)
    assert r["pvalue"] == pytest.approx(pvalue, abs=1e-11)


@pytest.mark.parametrize("statistic,observed,pvalue", [
    # mood_test(v ~ g, data = d); klotz_test(v ~ g, data = d)
    ("mood", 6.12055069849, 0.0468747865058),
    ("klotz", 6.40343909276, 0.0406921717072),
])
def test_three_groups_asymptotic_as_coin(quibrel, long_csv, statistic, observed, pvalue):
    r = run_json(quibrel, "--long", long_csv, "--group", "group", "--value", "value", "-s", statistic,
                 "--asymptotic")
    assert r["observed"] == pytest.approx(observed, abs=1e-10)
    assert r["pvalue"] == pytest.approx(pvalue, abs=1e-10)


def test_uncountable_scores_are_refused_past_enumeration(quibrel, tmp_path):
    a = tmp_path / "a.txt"
    b = tmp_path / "b.txt"
    a.write_text("".join(f"{i * 0.37:.2f}\n" for i in range(30)))
    b.write_text("".join(f"{i * 0.41:.2f}\n" for i in range(30)))
    status, _, err = quibrel(a, b, "-s", "savage", "--exact")
    assert status == 1
    assert "the savage scores of these values are not whole numbers" in err
