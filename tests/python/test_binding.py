"""The Python binding: the test agrees with the command-line tool, bad input
raises ValueError, and the ten routines give the library's results."""
import ctypes
import itertools
import json
import math
import struct
import subprocess

import numpy as np
import pytest

import quibrel
from conftest import EXAMPLES, QUIBREL

SLEEP1, SLEEP2 = np.loadtxt(EXAMPLES / "sleep_drug1.txt"), np.loadtxt(EXAMPLES / "sleep_drug2.txt")


def cli_json(*args):
    out = subprocess.run([QUIBREL, "--json", *map(str, args)], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


@pytest.mark.parametrize("options", [
    {},
    {"statistic": "diff", "alternative": "greater", "stream": 5},
    {"statistic": "t", "alternative": "less", "resamples": 2000, "stream": 11},
])
def test_agrees_with_the_command_line_tool(options):
    r = quibrel.permutation_test(SLEEP1, SLEEP2, **options)
    args = [EXAMPLES / "sleep_drug1.txt", EXAMPLES / "sleep_drug2.txt"]
    for key, flag in (("statistic", "-s"), ("alternative", "-a"), ("resamples", "-r"), ("stream", "--stream")):
        if key in options:
            args += [flag, options[key]]
    c = cli_json(*args)
    assert (r.statistic, r.pvalue, r.resamples, r.method, r.n1, r.n2) == \
           (c["observed"], c["pvalue"], c["resamples"], c["method"], c["n1"], c["n2"])
    assert list(r.pvalue_ci) == c["pvalue_ci"] and r.extreme == c["extreme"]
    assert r.null_distribution.shape == (r.resamples,)


def test_exact_agrees_with_the_tool_and_an_independent_enumeration(tmp_path):
    x, y = [2.1, 3.4, 1.9, 5.0, 2.8], [4.4, 6.0, 3.9, 5.2, 4.8, 7.1]
    r = quibrel.permutation_test(x, y, statistic="diff", exact=True)
    fx, fy = tmp_path / "x.txt", tmp_path / "y.txt"
    fx.write_text("\n".join(map(str, x)))
    fy.write_text("\n".join(map(str, y)))
    c = cli_json(fx, fy, "-s", "diff", "--exact")
    assert (r.pvalue, r.resamples, r.pvalue_ci, r.method) == (c["pvalue"], c["resamples"], None, "exact")
    pooled, observed = x + y, np.mean(x) - np.mean(y)
    splits = [np.mean([pooled[i] for i in g]) - np.mean([pooled[i] for i in range(11) if i not in g])
              for g in itertools.combinations(range(11), 5)]
    assert r.resamples == math.comb(11, 5)
    assert r.pvalue == sum(abs(s) >= abs(observed) * (1 - 1e-12) for s in splits) / len(splits)
    assert sorted(r.null_distribution) == pytest.approx(sorted(splits), abs=1e-12)


def test_null_distribution_gives_the_pvalue():
    r = quibrel.permutation_test(SLEEP1, SLEEP2, resamples=3000, stream=2)
    tolerance = 100 * np.finfo(float).eps * abs(r.statistic)
    b = int(np.sum(np.abs(r.null_distribution) >= abs(r.statistic) - tolerance))
    assert b == r.extreme and r.pvalue == (b + 1) / 3001
    assert r.pvalue_ci[0] <= r.pvalue <= r.pvalue_ci[1]


BAD = [
    ("NaN value", ([1.0, float("nan"), 2.0], [3.0, 4.0]), {}, "NaN"),
    ("infinite value", ([1.0, 2.0], [float("inf"), 4.0]), {}, "infinite"),
    ("empty group", ([], [3.0, 4.0, 5.0]), {}, "empty"),
    ("too many values", (np.arange(1500.0), np.arange(502.0)), {}, "2001"),
    ("unknown statistic", ([1.0, 2.0], [3.0, 4.0]), {"statistic": "median"}, "statistic"),
    ("unknown alternative", ([1.0, 2.0], [3.0, 4.0]), {"alternative": "sideways"}, "alternative"),
    ("zero resamples", ([1.0, 2.0], [3.0, 4.0]), {"resamples": 0}, "resamples"),
    ("negative resamples", ([1.0, 2.0], [3.0, 4.0]), {"resamples": -5}, "resamples"),
    ("resamples beyond 2^31-1", ([1.0, 2.0], [3.0, 4.0]), {"resamples": 2 ** 31}, "resamples"),
    ("negative stream", ([1.0, 2.0], [3.0, 4.0]), {"stream": -1}, "stream"),
    ("t with two values", ([1.0], [3.0]), {}, "at least 3"),
    ("zero variance", ([4.0, 4.0], [4.0, 4.0]), {}, "variance"),
    ("exact too large", (np.arange(20.0), np.arange(20.0)), {"exact": True}, "splits"),
    ("not numbers", (["a", "b"], [1.0, 2.0]), {}, "numbers"),
    ("two-dimensional", ([[1.0, 2.0]], [1.0, 2.0]), {}, "one-dimensional"),
]


@pytest.mark.parametrize("name,samples,options,fragment", BAD, ids=[b[0] for b in BAD])
def test_bad_input_raises_value_error(name, samples, options, fragment):
    with pytest.raises(ValueError, match=fragment):
        quibrel.permutation_test(*samples, **options)


def fbits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def test_routines_give_the_published_results():
    five = np.array([1.5, 2.5, 4.0, 8.0, 16.0])
    assert quibrel.MoyenneSerie(five, None, 3, 1) == 14.5 / 3
    assert quibrel.MoyenneSerie(five, [4, 3, 2, 1, 0], 2, 2) == 3.25
    assert math.isnan(quibrel.MoyenneSerie(five, None, 0, 0))
    g1, g2 = [1, 2, 3, 4], [2, 4, 6]
    assert quibrel.StatistiqueTest(g1, g2, testT=False) == -1.5
    assert quibrel.StatistiqueTest(g1, g2, testT=True) == -1.2179969144117253
    assert quibrel.StatistiqueTest(g1, g2, testT=0x100) == -1.5, "only the low byte counts"
    pooled = [1, 2, 3, 4, 2, 4, 6]
    assert quibrel.StatistiqueTest(pooled, None, [6, 5, 4, 3, 2, 1, 0], 4, 3, True) == 1.851640199545103

    seed = ctypes.c_int32(-1)
    stream = [quibrel.Ran3(seed) for _ in range(6)]
    assert [fbits(v) for v in stream] == [0x3D09563B, 0x3E6D69A1, 0x3F68D823, 0x3EC5721D, 0x3F6437EF, 0x3DCB8DE7]
    assert seed.value == 1

    quibrel.InitRan3(3)
    keys, perm = np.zeros(10), np.arange(10, dtype=np.int32)
    quibrel.Melange(keys, perm, 4, 6)
    assert perm.tolist() == [8, 7, 2, 6, 3, 0, 9, 5, 4, 1]
    assert np.all(np.diff(keys) >= 0)

    both = quibrel.CopieDonnees([1.0, 2.0, 3.0], [10.0, 20.0])
    assert both.tolist() == [1.0, 2.0, 3.0, 10.0, 20.0]
    block = quibrel.NewPtrClear(16)
    assert block and ctypes.string_at(block, 16) == b"\0" * 16
    quibrel.DisposePtr(block)
    assert quibrel.NewPtrClear(-1) is None and quibrel.MyNewHandle(100) is None
    ctypes.set_errno(0x12345)
    assert quibrel.MemError() == 0x2345


@pytest.mark.parametrize("call", [
    lambda: quibrel.MoyenneSerie([1.0, 2.0], None, 3, 0),
    lambda: quibrel.MoyenneSerie([1.0, 2.0], [0, 5], 2, 0),
    lambda: quibrel.StatistiqueTest([1.0, 2.0, 3.0], None, [0, 1, 7], 2, 1, True),
    lambda: quibrel.StatistiqueTest([1.0, 2.0], [1.0], None, 3, 1, True),
    lambda: quibrel.Melange(np.zeros(3), np.arange(3, dtype=np.int32), 2, 2),
    lambda: quibrel.Melange([0.0, 0.0], np.arange(2, dtype=np.int32), 1, 1),
    lambda: quibrel.Ran3(5),
])
def test_routines_refuse_calls_outside_the_library_limits(call):
    with pytest.raises((ValueError, TypeError)):
        call()


def test_arrays_are_passed_without_copies():
    keys, perm = np.zeros(50), np.arange(50, dtype=np.int32)
    address = perm.ctypes.data
    quibrel.InitRan3(1)
    quibrel.Melange(keys, perm, 20, 30)
    assert perm.ctypes.data == address and sorted(perm.tolist()) == list(range(50))
