"""The Python binding: it agrees with the command-line tool, maps arguments
and errors onto the driver's, passes arrays without copies, and the ten
routines give the library's results."""
import ctypes
import json
import math
import os
import re
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import quibrel
from quibrel import _native, _permutation
from conftest import EXAMPLES, QUIBREL, ROOT

sys.path.insert(0, str(ROOT / "tests" / "cases"))
from published import load  # noqa: E402  (the routines' known answers, kept once for every test)
from refusals import load as load_refusals  # noqa: E402  (the engine's refusals, kept once for every front end)

PUBLISHED = load()
SLEEP1, SLEEP2 = np.loadtxt(EXAMPLES / "sleep_drug1.txt"), np.loadtxt(EXAMPLES / "sleep_drug2.txt")


def cli_json(*args):
    out = subprocess.run([QUIBREL, "--json", *map(str, args)], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def number(value):  # JSON has no infinities: the tool may write them as strings
    return float(value)


def assert_same_as_tool(r, c):
    """Every key the tool's JSON has that the result carries too."""
    assert (r.statistic, r.pvalue, r.extreme, r.evaluated, r.resamples, r.exact) == \
           (number(c["observed"]), c["pvalue"], c["extreme"], c.get("evaluated", c["resamples"]), c["resamples"],
            c.get("exact", c["method"] == "exact"))
    assert (list(r.pvalue_ci) if r.pvalue_ci else None) == c["pvalue_ci"]
    for key in ("design", "alternative", "engine", "generator", "stream", "method", "pvalue_level"):
        if key in c:
            assert getattr(r, key) == c[key], key
    if "statistic" in c:
        assert r.statistic_name == c["statistic"]
    for key, name in (("estimate", "estimate_name"), ("effect_size", "effect_size_name")):
        if key in c:
            assert (None if c[key] is None else (c[key]["name"], number(c[key]["value"]))) == \
                   (None if getattr(r, key) is None else (getattr(r, name), getattr(r, key))), key
    if "estimate_note" in c:
        assert r.estimate_note == c["estimate_note"]
    if "conf_int" in c:
        assert (None if c["conf_int"] is None else [number(v) for v in c["conf_int"]]) == \
               (None if r.conf_int is None else list(r.conf_int))
        assert r.conf_level == c.get("conf_level", r.conf_level)
    if "groups" in c:
        assert [(g.n, g.mean) for g in r.groups] == [(g["n"], number(g["mean"])) for g in c["groups"]]
    else:
        assert [(g.n, g.mean) for g in r.groups] == [(c["n1"], c["mean1"]), (c["n2"], c["mean2"])]


RNG = np.random.default_rng(11)
AGREE = [
    # id, groups, options; the command's flags follow from them
    ("defaults", (SLEEP1, SLEEP2), {}),
    ("diff greater", (SLEEP1, SLEEP2), {"statistic": "diff", "alternative": "greater", "stream": 5}),
    ("t less", (SLEEP1, SLEEP2), {"statistic": "t", "alternative": "less", "resamples": 2000, "stream": 11}),
    ("exact diff", ([2.1, 3.4, 1.9, 5.0, 2.8], [4.4, 6.0, 3.9, 5.2, 4.8, 7.1]), {"statistic": "diff", "exact": True}),
    ("welch, conf_level", (SLEEP1, SLEEP2), {"statistic": "welch", "conf_level": 0.9, "resamples": 999}),
    ("ranksum exact", (SLEEP1[:7], SLEEP2[:8]), {"statistic": "ranksum", "exact": True}),
    ("three groups", (SLEEP1, SLEEP2, SLEEP1 + 0.5), {"resamples": 999}),
    ("kruskal", (SLEEP1, SLEEP2, SLEEP1 + 0.5), {"statistic": "kruskal", "resamples": 999, "stream": 2}),
    ("paired", (SLEEP1, SLEEP2), {"paired": True}),
    ("paired signedrank exact", (SLEEP1, SLEEP2), {"paired": True, "statistic": "signedrank", "exact": True}),
    ("one-sample", (SLEEP1,), {"mu": 0.5, "statistic": "mean", "alternative": "greater"}),
    ("paired mu", (SLEEP1, SLEEP2), {"paired": True, "mu": -1.0, "statistic": "t"}),
    ("shift of group 1", (SLEEP1, SLEEP2), {"mu": -1.2, "statistic": "diff", "resamples": 1999}),
    ("missing omitted", ([1.0, float("nan"), 4.0, 2.5, 3.0], [5.0, 6.5, 4.0, float("nan"), 7.0]),
     {"nan_policy": "omit", "resamples": 999}),
    ("large engine", (RNG.normal(size=1500), RNG.normal(0.1, size=1200)), {"engine": "large", "resamples": 999}),
    # 4500 x 4500 pairwise differences: the estimate and its interval, the pairs never formed.
    ("estimate of 2e7 pairs", (RNG.normal(size=4500), RNG.normal(0.1, size=4500)), {"statistic": "ranksum", "resamples": 99}),
    # scipy's names, and a count written as a float (the command reads "1000.0" too).
    ("scipy's names", (SLEEP1, SLEEP2), {"n_resamples": 1e3, "random_state": np.int64(9)}),
    ("float resamples", (SLEEP1, SLEEP2), {"resamples": 2.5e3, "stream": 4}),
]


def cli_args(tmp_path, groups, options):
    files = []
    for i, values in enumerate(groups):
        files.append(tmp_path / f"{i}.txt")
        files[-1].write_text("\n".join(map(repr, map(float, values))))
    args = ["--one-sample"] if len(groups) == 1 else ["--paired"] if options.get("paired") else []
    args += files
    for key, flag in (("statistic", "-s"), ("alternative", "-a"), ("resamples", "-r"), ("stream", "--stream"),
                      ("n_resamples", "-r"), ("random_state", "--stream"),
                      ("mu", "--mu"), ("conf_level", "--conf-level"), ("engine", "--engine")):
        if key in options:
            args += [flag, options[key]]
    args += ["--exact"] if options.get("exact") else []
    args += ["--drop-missing"] if options.get("nan_policy") == "omit" else []
    return args


@pytest.mark.parametrize("name,groups,options", AGREE, ids=[c[0] for c in AGREE])
def test_agrees_with_the_command_line_tool(name, groups, options, tmp_path):
    r = quibrel.permutation_test(*groups, **options)
    assert_same_as_tool(r, cli_json(*cli_args(tmp_path, groups, options)))
    assert r.null_distribution.shape == (r.evaluated,)


def test_result_reads_like_a_test_report():
    text = repr(quibrel.permutation_test(SLEEP1, SLEEP2, statistic="diff", resamples=999))
    lines = text.splitlines()
    assert 4 <= len(lines) <= 10 and "p-value = " in text and "two-sided" in text
    assert "null_distribution" not in text and "array(" not in text


class Recorder:
    """The engine library, with quibrel_test's buffer addresses noted."""

    def __init__(self, engine):
        self._engine, self.calls = engine, []

    def __getattr__(self, name):
        return getattr(self._engine, name)

    def quibrel_test(self, groups, sizes, k, *rest):
        self.calls.append(([ctypes.cast(groups[j], ctypes.c_void_p).value for j in range(k)],
                           ctypes.cast(rest[3], ctypes.c_void_p).value))
        return self._engine.quibrel_test(groups, sizes, k, *rest)


def test_arrays_reach_the_driver_without_copies(monkeypatch):
    recorder = Recorder(_native.engine)
    monkeypatch.setattr(_permutation, "_engine", recorder)
    x, y = np.array([1.0, 4.0, 2.5, 3.0]), np.array([5.0, 6.5, 4.0])
    r = quibrel.permutation_test(x, y, resamples=500)
    (inputs, null), = recorder.calls
    assert inputs == [x.ctypes.data, y.ctypes.data], "contiguous doubles are passed as they are"
    assert r.null_distribution.ctypes.data == null and r.null_distribution.flags.owndata, \
        "the driver writes the array that is returned"
    assert r.null_distribution.shape == (500,) and np.all(np.isfinite(r.null_distribution))


@pytest.mark.parametrize("convert", [
    list, tuple, lambda v: np.array(v, dtype=np.float32), lambda v: np.array(v, dtype=np.int16),
    lambda v: np.array(v, dtype=np.uint8), lambda v: np.array(v, dtype=np.float64)[::-1][::-1],
    lambda v: np.array([v, v])[0],
], ids=["list", "tuple", "float32", "int16", "uint8", "view", "row"])
def test_accepts_any_real_sequence(convert):
    x, y = [1, 4, 2, 3, 8], [5, 7, 4, 9]
    expected = quibrel.permutation_test(np.array(x, float), np.array(y, float), resamples=300)
    r = quibrel.permutation_test(convert(x), convert(y), resamples=300)
    assert (r.statistic, r.pvalue) == (expected.statistic, expected.pvalue)


def test_accepts_pandas_series():
    pd = pytest.importorskip("pandas")
    x, y = [1.0, 4.0, 2.0, 3.0, 8.0], [5.0, 7.0, 4.0, 9.0]
    expected = quibrel.permutation_test(x, y, resamples=300)
    r = quibrel.permutation_test(pd.Series(x), pd.Series(y, dtype="Float64"), resamples=300)
    assert (r.statistic, r.pvalue) == (expected.statistic, expected.pvalue)


REFUSED = [
    ("complex array", (np.array([1 + 2j, 3.0, 4.0]), [1.0, 2.0, 5.0]), {}, ValueError, "complex"),
    ("complex list", ([1.0, 2.0, 4.0], [1j, 2.0, 5.0]), {}, ValueError, "complex"),
    ("scalar", (3.0, [1.0, 2.0, 5.0]), {}, ValueError, "single number"),
    ("scalar y", ([1.0, 2.0, 5.0], 4), {}, ValueError, "single number"),
    ("strings", (["a", "b", "c"], [1.0, 2.0, 3.0]), {}, ValueError, "real numbers"),
    ("two-dimensional", ([[1.0, 2.0], [3.0, 4.0]], [1.0, 2.0]), {}, ValueError, "one-dimensional"),
    ("resamples beyond 64 bits", ([1.0, 2.0, 4.0], [3.0, 4.0]), {"resamples": 2 ** 64 + 5}, ValueError, "resamples"),
    ("float resamples", ([1.0, 2.0, 4.0], [3.0, 4.0]), {"resamples": 99.5}, TypeError, "resamples"),
    ("NaN resamples", ([1.0, 2.0, 4.0], [3.0, 4.0]), {"resamples": float("nan")}, TypeError, "resamples"),
    ("infinite n_resamples", ([1.0, 2.0, 4.0], [3.0, 4.0]), {"n_resamples": float("inf")}, TypeError, "resamples"),
    ("resamples and n_resamples", ([1.0, 2.0, 4.0], [3.0, 4.0]), {"resamples": 99, "n_resamples": 99}, ValueError,
     "n_resamples"),
    ("stream and random_state", ([1.0, 2.0, 4.0], [3.0, 4.0]), {"stream": 3, "random_state": 4}, ValueError,
     "random_state"),
    ("Generator as random_state", ([1.0, 2.0, 4.0], [3.0, 4.0]), {"random_state": np.random.default_rng(1)},
     TypeError, "random_state must be an integer seed"),
    ("float random_state", ([1.0, 2.0, 4.0], [3.0, 4.0]), {"random_state": 1.0}, TypeError, "random_state"),
    ("bool stream", ([1.0, 2.0, 4.0], [3.0, 4.0]), {"stream": True}, TypeError, "stream"),
    ("threads beyond 32 bits", ([1.0, 2.0, 4.0], [3.0, 4.0]), {"threads": 2 ** 32}, ValueError, "threads"),
    ("statistic not a string", ([1.0, 2.0, 4.0], [3.0, 4.0]), {"statistic": 1}, TypeError, "statistic"),
    ("nan_policy", ([1.0, 2.0, 4.0], [3.0, 4.0]), {"nan_policy": "ignore"}, ValueError, "nan_policy"),
    ("paired and another design", ([1.0, 2.0, 4.0], [3.0, 4.0, 5.0]), {"paired": True, "design": "independent"},
     ValueError, "paired"),
]


@pytest.mark.parametrize("name,groups,options,error,fragment", REFUSED, ids=[c[0] for c in REFUSED])
def test_refuses_what_is_not_a_group_or_an_option(name, groups, options, error, fragment):
    with pytest.raises(error, match=fragment):
        quibrel.permutation_test(*groups, **options)


# The engine decides; the binding raises ValueError with its reason. Every
# refusal of the shared table (tests/cases/refusals.json), with the engine's
# options under their Python names; missing is nan_policy, "raise" unless
# the row says otherwise.
REFUSALS = load_refusals()
# nan_policy's names are scipy's ("propagate" has no engine counterpart) and
# the binding checks them itself (see REFUSED): an unknown policy never
# reaches the engine.
PYTHON_CANNOT_ASK = {"unknown missing-value policy"}


def test_refusal_rows_left_out_are_in_the_table():
    assert PYTHON_CANNOT_ASK <= {row["id"] for row in REFUSALS}


@pytest.mark.parametrize("row", [r for r in REFUSALS if r["id"] not in PYTHON_CANNOT_ASK], ids=lambda r: r["id"])
def test_engine_refusals_are_value_errors_with_its_reason(row):
    options = dict(row["options"])
    options["nan_policy"] = options.pop("missing", "raise")
    with pytest.raises(ValueError, match=re.escape(row["message"])):
        quibrel.permutation_test(*row["groups"], design=row["design"], statistic=row.get("statistic"), **options)


def test_library_engine_refuses_more_values_than_it_takes():
    most = int(_native.limits.library_max_values)
    with pytest.raises(ValueError, match=f"the library engine takes at most {most}"):
        quibrel.permutation_test(np.arange(1500.0), np.arange(most + 1 - 1500.0), engine="library")


def test_nan_policy():
    x, y = [1.0, 4.0, 2.0, 3.0, 8.0], [5.0, 7.0, 4.0, 9.0]
    holed = [1.0, 4.0, float("nan"), 2.0, 3.0, 8.0]
    clean = quibrel.permutation_test(x, y, resamples=400)
    omitted = quibrel.permutation_test(holed, y, resamples=400, nan_policy="omit")
    assert (omitted.statistic, omitted.pvalue, omitted.groups[0].n) == (clean.statistic, clean.pvalue, 5)
    propagated = quibrel.permutation_test(holed, y, resamples=400)
    assert math.isnan(propagated.statistic) and math.isnan(propagated.pvalue)
    assert propagated.null_distribution.size == 0 and "NaN" in repr(propagated)
    with pytest.raises(ValueError, match="statistic"):  # options are still the driver's to check
        quibrel.permutation_test(holed, y, statistic="mode")
    # A pair with a NaN on either side goes whole.
    px, py = [1.0, 2.5, 4.0, 3.0, 6.0, 5.5], [0.5, 2.0, float("nan"), 3.5, 4.0, 5.0]
    pairs = quibrel.permutation_test([1.0, 2.5, 3.0, 6.0, 5.5], [0.5, 2.0, 3.5, 4.0, 5.0], paired=True, exact=True)
    dropped = quibrel.permutation_test(px, py, paired=True, exact=True, nan_policy="omit")
    assert (dropped.statistic, dropped.pvalue, dropped.evaluated) == (pairs.statistic, pairs.pvalue, 2 ** 5)


def test_designs_follow_from_the_groups_given():
    x, y, z = [1.0, 4.0, 2.0, 3.0], [5.0, 7.0, 4.0, 9.0], [2.0, 2.5, 6.0]
    cases = [((x,), {}, "one-sample", 1), ((x, y), {}, "independent", 2), ((x, y), {"paired": True}, "paired", 2),
             ((x, y, z), {}, "independent", 3), ((x, y), {"design": "paired"}, "paired", 2)]
    for groups, options, design, k in cases:
        r = quibrel.permutation_test(*groups, resamples=200, **options)
        assert (r.design, len(r.groups)) == (design, k), (groups, options)


def test_threads_do_not_change_the_answer():
    rng = np.random.default_rng(7)
    x, y = rng.normal(size=300), rng.normal(0.2, size=250)
    one = quibrel.permutation_test(x, y, resamples=20000, threads=1, stream=3)
    every = quibrel.permutation_test(x, y, resamples=20000, threads=None, stream=3)
    assert (one.pvalue, one.extreme) == (every.pvalue, every.extreme)
    assert np.array_equal(one.null_distribution, every.null_distribution)


THREAD_POOL_CASES = [  # a pool's runs share nothing: the library engine on the calling thread, the large engine, exact
    ("library", dict(resamples=3000)),
    ("library_shift", dict(statistic="diff", resamples=3000)),
    ("large", dict(engine="large", resamples=3000)),
    ("exact", dict(statistic="ranksum", exact=True)),
    ("one_sample", dict(statistic="signedrank", resamples=3000, mu=0.2)),
]


def test_a_thread_pool_gets_the_serial_answers():
    from concurrent.futures import ThreadPoolExecutor
    rng = np.random.default_rng(20)
    data = [(np.round(rng.normal(size=9), 1), np.round(rng.normal(0.5, size=8), 1)) for _ in range(4)]
    calls = [(name, x, y, options) for name, options in THREAD_POOL_CASES for x, y in data]

    def run(call):
        name, x, y, options = call
        if name == "one_sample":
            return quibrel.permutation_test(x, **options)
        return quibrel.permutation_test(x, y, stream=4, **options)

    serial = [run(call) for call in calls]
    with ThreadPoolExecutor(max_workers=4) as pool:
        pooled = list(pool.map(run, calls * 4))
    for i, r in enumerate(pooled):
        alone = serial[i % len(calls)]
        assert (r.pvalue, r.extreme, r.statistic, r.conf_int) == (alone.pvalue, alone.extreme, alone.statistic,
                                                                 alone.conf_int), calls[i % len(calls)][0]
        assert np.array_equal(r.null_distribution, alone.null_distribution)


def test_progress_and_cancellation():
    x, y = np.arange(100.0), np.arange(100.0) + 3
    seen = []
    quibrel.permutation_test(x, y, resamples=200000, progress=lambda done, total: seen.append((done, total)))
    assert seen and all(0 <= done <= total for done, total in seen)

    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        quibrel.permutation_test(x, y, resamples=5000000, progress=stop)

    class Stop(Exception):
        pass

    def fail(done, total):
        raise Stop

    with pytest.raises(Stop):
        quibrel.permutation_test(x, y, resamples=5000000, progress=fail)


CTRL_C = """
import signal, sys, time, numpy as np, quibrel
signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
x = np.arange(1000.0)
print("running", flush=True)
start = time.monotonic()
try:
    quibrel.permutation_test(x, x + 1, resamples=quibrel.limits.max_resamples, threads=1)
except KeyboardInterrupt:
    print("interrupted after", time.monotonic() - start)
"""


def test_ctrl_c_cancels_a_run():
    env = {**os.environ, "PYTHONPATH": str(ROOT / "bindings" / "python")}
    p = subprocess.Popen([sys.executable, "-c", CTRL_C], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert p.stdout.readline() == "running\n"
        time.sleep(1)
        p.send_signal(signal.SIGINT)
        out = p.communicate(timeout=30)[0]
    finally:
        p.kill()
    assert out.startswith("interrupted after") and float(out.split()[-1]) < 10


def test_skipped_interval_says_why():
    # Counted exactly, but the interval's own table passes the counting limits.
    d = np.array([-1.0, 1.0, 3.0, 0.0, 2.0] * 520)
    r = quibrel.permutation_test(d, mu=0.75, statistic="mean", exact=True)
    assert r.counted and r.estimate is not None and r.conf_int is None
    assert "max_counting_cells" in r.estimate_note
    assert f"estimate: {r.estimate_note}" in repr(r).splitlines()
    assert quibrel.permutation_test(SLEEP1, SLEEP2, statistic="diff", resamples=19).estimate_note is None


def test_limits_are_the_drivers_table_and_print_readably():
    limits = quibrel.limits
    tool = dict(line.split() for line in subprocess.run([QUIBREL, "--limits"], capture_output=True, text=True,
                                                        check=True).stdout.splitlines())
    assert list(limits) == list(tool)  # the same rows, in the same order
    for name, value in limits.items():
        assert str(value) == tool[name] and getattr(limits, name) == value
        assert isinstance(value, float if "level" in name else int), name
    text = repr(limits)
    assert "object at 0x" not in text
    for name in limits:
        line, = [line for line in text.splitlines() if line.split()[:1] == [name]]
        assert str(limits[name]) in line and limits.describe(name) in line
    with pytest.raises(AttributeError, match="max_exact"):
        limits.max_exakt
def test_exact_results_have_no_resamples():
    r = quibrel.permutation_test(SLEEP1[:6], SLEEP2[:7], statistic="diff", exact=True)
    assert r.resamples is None and r.evaluated == math.comb(13, 6)
    r = quibrel.permutation_test(SLEEP1, SLEEP2, paired=True, statistic="signedrank", exact=True)
    assert r.resamples is None and r.evaluated == 2 ** 10
    r = quibrel.permutation_test(SLEEP1[:6], SLEEP2[:7], statistic="diff", resamples=999)
    assert r.resamples == r.evaluated == 999


def test_defaults_come_from_the_driver():
    r = quibrel.permutation_test(SLEEP1, SLEEP2)
    assert r.evaluated == quibrel.limits.default_resamples
    assert r.pvalue_level == quibrel.limits.pvalue_level
    if r.conf_int is not None:
        assert r.conf_level == quibrel.limits.default_conf_level
    assert quibrel.kMaxIndex == quibrel.limits.library_max_values - 1


def fbits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def dbits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same_double(got, expected):  # to the bit; "nan" in the cases means any NaN
    return math.isnan(got) if math.isnan(expected) else dbits(got) == dbits(expected)


@pytest.mark.parametrize("case", PUBLISHED["means"], ids=lambda c: c["name"])
def test_published_means(case):
    got = quibrel.MoyenneSerie(case["data"], case["permutation"], case["count"], case["first"])
    assert same_double(got, case["expected"])


@pytest.mark.parametrize("case", PUBLISHED["statistics"], ids=lambda c: c["name"])
def test_published_statistics(case):
    got = quibrel.StatistiqueTest(case["data1"], case["data2"], case["permutation"], case["n1"], case["n2"],
                                  case["testT"])
    assert same_double(got, case["expected"])


def test_published_generator_and_shuffles():
    generator = PUBLISHED["generator"]
    stream = generator["stream"]
    seed = ctypes.c_int32(stream["seed"])
    assert [fbits(quibrel.Ran3(seed)) for _ in stream["deviates"]] == stream["deviates"]
    assert seed.value == stream["seed_after"]
    for case in generator["init_skips"]["cases"]:  # one draw through the library's own seed
        quibrel.InitRan3(case["count"])
        key = np.zeros(1)
        quibrel.Melange(key, np.zeros(1, dtype=np.int32), 1, 0)
        assert fbits(key[0]) == stream["deviates"][case["consumed"]], case
    for case in generator["first_deviates"]["cases"]:
        assert fbits(quibrel.Ran3(ctypes.c_int32(case["seed"]))) == case["deviate"], case
    for case in PUBLISHED["shuffles"]["cases"]:
        n = case["n1"] + case["n2"]
        keys, perm = np.zeros(n), np.arange(n, dtype=np.int32)
        quibrel.InitRan3(case["stream"])
        quibrel.Melange(keys, perm, case["n1"], case["n2"])
        assert perm.tolist() == case["first"], case["stream"]
        quibrel.Melange(keys, perm, case["n1"], case["n2"])
        assert perm.tolist() == case["second"], case["stream"]
        if case["second_keys"]:
            assert [fbits(k) for k in keys] == case["second_keys"], case["stream"]


def test_routines_through_the_binding():
    g1, g2 = [1, 2, 3, 4], [2, 4, 6]
    assert quibrel.StatistiqueTest(g1, g2, testT=0x100) == -1.5, "only the low byte counts"
    assert quibrel.StatistiqueTest(g1, g2, testT=True) == -1.2179969144117253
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


def test_routines_take_arrays_without_copies():
    keys, perm = np.zeros(50), np.arange(50, dtype=np.int32)
    address = perm.ctypes.data
    quibrel.InitRan3(1)
    quibrel.Melange(keys, perm, 20, 30)
    assert perm.ctypes.data == address and sorted(perm.tolist()) == list(range(50))
