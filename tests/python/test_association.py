"""association_test: the command's numbers for the same inputs, and the
observed correlations against scipy's."""
import json
import subprocess

import numpy as np
import pytest
from scipy import stats

import quibrel
from conftest import QUIBREL

# Whole tenths with ties in x and in y.
X = [1.2, 1.5, 1.5, 0.9, 2.0, 1.7, 1.1, 1.3]
Y = [3.0, 3.1, 2.9, 3.1, 4.0, 3.6, 2.5, 3.1]


def command(tmp_path, *args):
    data = tmp_path / "pairs.csv"
    data.write_text("x,y\n" + "".join(f"{a},{b}\n" for a, b in zip(X, Y)))
    out = subprocess.run([QUIBREL, "--json", "--x", "x", "--y", "y", str(data), *args], capture_output=True,
                         text=True, check=True).stdout
    return json.loads(out)


@pytest.mark.parametrize("statistic,peer", [("pearson", stats.pearsonr), ("spearman", stats.spearmanr),
                                            ("kendall", stats.kendalltau)])
@pytest.mark.parametrize("exact", [False, True])
def test_agrees_with_the_command_and_scipy(statistic, peer, exact, tmp_path):
    r = quibrel.association_test(X, Y, statistic, exact=exact, stream=3, alternative="greater")
    c = command(tmp_path, "-s", statistic, "--stream", "3", "-a", "greater", *(["--exact"] if exact else []))
    assert (r.statistic, r.pvalue, r.extreme, r.evaluated) == (c["observed"], c["pvalue"], c["extreme"], c["evaluated"])
    assert r.design == "association" and r.estimate == r.statistic
    assert r.statistic == pytest.approx(peer(X, Y)[0], abs=1e-12)
    assert r.evaluated == (40320 if exact else 9999)
    if statistic == "pearson":
        assert r.conf_method == "Fisher z (normal approximation)"
        assert tuple(c["conf_int"]) == r.conf_int


def test_refusals_are_the_drivers():
    with pytest.raises(ValueError, match="at least 3 pairs"):
        quibrel.association_test([1, 2], [2, 1])
    with pytest.raises(ValueError, match="y is constant"):
        quibrel.association_test([1, 2, 3], [4, 4, 4], "kendall")
    with pytest.raises(ValueError, match="differ in length"):
        quibrel.association_test([1, 2, 3], [4, 5])
    r = quibrel.association_test([1, 2, np.nan, 4, 3], [2, 1, 5, 4, 4], "spearman", nan_policy="omit", exact=True)
    assert (r.groups[0].n, r.evaluated) == (4, 24)
