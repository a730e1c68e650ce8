"""The randomisation test, as the `quibrel` command runs it: the driver
(libquibrel_engine) validates every argument, states every limit and does the
work; this module maps Python arguments onto its options and its answer onto
a result object."""
import contextlib
import ctypes
import math
import operator
import signal
import threading
from collections.abc import Mapping
from typing import NamedTuple, Optional, Tuple

import numpy as np

from . import _native, _scipy_form
from ._native import Options, Progress, Result, c_double_p, c_int32_p, c_int64_p, c_integer
from ._native import engine as _engine  # the library; `engine` is an argument below

_ERROR_SIZE = 512
NAN_POLICIES = ("propagate", "raise", "omit")


class Group(NamedTuple):
    n: int          # values tested (after NaN were omitted)
    mean: float     # their raw mean


class PermutationTestResult:
    """What a test found. The first three attributes carry scipy's names and
    meanings; `null_distribution` holds every statistic the run evaluated
    (None when the run evaluates more than the driver keeps); `estimate_note`
    says why a statistic's estimate was skipped (None otherwise); `ties` how
    resamples tying with the observed statistic were decided (exactly on the
    decimals as written, or within rounding of the values as read)."""

    __slots__ = ("statistic", "pvalue", "null_distribution", "pvalue_ci", "pvalue_level", "estimate",
                 "estimate_name", "estimate_note", "conf_int", "conf_level", "conf_level_requested", "conf_method",
                 "effect_size", "effect_size_name", "design",
                 "statistic_name", "statistic_label", "alternative", "method", "description", "engine", "generator", "groups",
                 "resamples", "evaluated", "extreme", "exact", "stream", "mu", "two_sided", "counted", "exact_total",
                 "exact_extreme", "approximate", "df", "ties")

    def __init__(self, **fields):
        for name in self.__slots__:
            setattr(self, name, fields.get(name))

    def __repr__(self):
        if self.groups is None:  # scipy's form with a callable: the statistic may be an array
            return (f"Randomisation test: {self.design} relabellings, {self.description}\n"
                    f"statistic = {self.statistic}, p-value = {self.pvalue}\nalternative: {self.alternative}")
        lines = [f"Randomisation test: {self.design}, {self.description}"]
        p = f"p-value = {self.pvalue:.6g}"
        if self.approximate is not None:
            p += f" ({'z' if self.df == 0 else f'chi-squared on {self.df} df'} = {self.approximate:.6g})"
        if self.pvalue_ci is not None:
            p += f" ({_percent(self.pvalue_level)} interval {self.pvalue_ci[0]:.6g} to {self.pvalue_ci[1]:.6g})"
        lines.append(f"{self.statistic_label or self.statistic_name} = {self.statistic:.6g}, {p}")
        doubled = self.alternative == "two-sided" and self.two_sided == "doubled"
        lines.append(f"alternative: {self.alternative}" + (" (p: twice the smaller one-sided p)" if doubled else ""))
        if self.estimate is not None:
            line = f"estimate ({self.estimate_name}) = {self.estimate:.6g}"
            if self.conf_int is not None:
                line += (f", {_percent(self.conf_level)} interval {self.conf_int[0]:.6g} to {self.conf_int[1]:.6g}"
                         f" ({self.conf_method})")
            lines.append(line)
        if self.estimate_note:
            lines.append(f"estimate: {self.estimate_note}")
        if self.effect_size is not None:
            lines.append(f"effect size ({self.effect_size_name}) = {self.effect_size:.6g}")
        lines.append("groups: " + ", ".join(f"n = {g.n} mean = {g.mean:.6g}" for g in self.groups))
        if self.engine:
            lines.append(f"engine: {self.engine}" + ("" if self.exact or self.approximate is not None else
                                                      f", generator: {self.generator}, stream {self.stream}"))
        return "\n".join(lines)


def _percent(level):
    return f"{100 * level:.6g}%"


def _text(field):
    return field.decode("utf-8", "replace")


def _group(values, name):
    """values as contiguous doubles: the caller's own array when it already
    is one, otherwise one conversion. Only real numbers are groups."""
    dtype = getattr(values, "dtype", None)
    if (not isinstance(values, np.ndarray) and hasattr(values, "to_numpy")
            and getattr(dtype, "kind", None) in ("b", "i", "u", "f")):
        # pandas, nullable dtypes included: missing entries become NaN.
        values = values.to_numpy(dtype=np.float64, na_value=np.nan)
    array = np.asarray(values)
    if array.dtype.kind not in "biuf":
        what = "complex numbers" if array.dtype.kind == "c" else f"values of type {array.dtype}"
        raise ValueError(f"{name} must hold real numbers, not {what}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be a one-dimensional sequence of values"
                         + (", not a single number" if array.ndim == 0 else f", not {array.ndim}-dimensional"))
    return np.ascontiguousarray(array, dtype=np.float64)


def _name(value, name):
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, not {type(value).__name__}")
    return value.encode()


def _design(y, more, paired, design):
    if design is not None:
        if paired and design != "paired":
            raise ValueError(f"paired=True contradicts design={design!r}")
        return design
    if paired:
        return "paired"
    if y is None:
        if more:
            raise ValueError("y is None but further groups were given")
        return "one-sample"
    return "independent"


def _whole(value, name):
    """A count written as a float, as 1e3 is, taken as the integer it is;
    1.5, NaN and infinities are not counts."""
    if isinstance(value, (float, np.floating)):
        if not (math.isfinite(value) and float(value).is_integer()):
            raise TypeError(f"{name} must be a whole number, not {value!r}")
        return int(value)
    return value


def _alias(value, name, alias_value, alias):
    """One of an option and scipy's name for it."""
    if alias_value is None:
        return value
    if value is not None:
        raise ValueError(f"{name} and {alias} name the same option: give one of them")
    return alias_value


def _seed(random_state):
    """scipy's random_state as a stream: an integer seed names one. A
    Generator or RandomState has no stream to map onto."""
    if random_state is None:
        return None
    if not isinstance(random_state, (bool, np.bool_)):
        with contextlib.suppress(TypeError):
            return operator.index(random_state)
    raise TypeError(f"random_state must be an integer seed (it is taken as the stream), not "
                    f"{type(random_state).__name__}; the test draws from its own generator")


def permutation_test(x, y=None, *more, paired=False, design=None, statistic=None, alternative="two-sided",
                     resamples=None, stream=None, exact=False, mu=0.0, conf_level=None, threads=None, engine="auto",
                     nan_policy="propagate", progress=None, n_resamples=None, random_state=None, two_sided=None,
                     zero_method=None, blocks=None, method=None, scores=None, block_ranks=None, permutation_type=None,
                     vectorized=None, batch=None, axis=0, rng=None):
    """Randomisation (permutation) test.

    scipy's call is taken as written:
      permutation_test(data, statistic, *, permutation_type='independent',
                       vectorized=None, n_resamples=9999, batch=None,
                       alternative='two-sided', axis=0, rng=None)
    data a tuple or list of samples, statistic a callable (statistic(*samples),
    with `axis` when vectorized) or a name. The engine draws the relabellings
    (or, when n_resamples is np.inf or at least the number of distinct ones,
    enumerates every one) and the callable is evaluated on them in batches;
    p-values follow scipy exactly: exact runs count / total, Monte Carlo
    (b + 1) / (R + 1), ties within 1e-14 relative of the observed statistic,
    two-sided twice the smaller one-sided p. rng (or random_state) is an
    integer stream or a NumPy Generator / RandomState, from which one stream
    number is drawn: the same seed, the same answer, on any thread count.
    A name ("t", "ranksum", ...) or one of quibrel.statistics' callables
    (t, diff, welch, ranksum; paired_t, paired_mean; pearson) under its own
    permutation type runs the engine itself on 1-D samples: ties decided
    exactly (see below), and no Python call per relabelling. Measured
    (docs/performance.md, 50 + 50 values): about as fast as a vectorized
    callable here, which is itself 5 to 25 times faster than scipy's run;
    10 to 60 times faster than a callable evaluated one relabelling at a
    time (vectorized=False).

    Designs, from the groups given:
      permutation_test(x)                  one sample: x - mu, by sign flips
      permutation_test(x, y, paired=True)  paired: x - y, by sign flips
      permutation_test(x, y)               two independent groups
      permutation_test(x, y, z, ...)       k independent groups
      permutation_test({"a": x, "b": y, ...})
                                           k independent groups, labelled
      permutation_test(table, design="complete-blocks")
                                           complete blocks: a row a block,
                                           a column a treatment (a 2-D array
                                           or DataFrame), or x, y, z, ... the
                                           treatments, block m at position m
    or name it with design="independent" | "paired" | "one-sample" |
    "association" (association_test says more) | "complete-blocks".

    Groups are lists, NumPy arrays of any real dtype or pandas Series.
    Decimals tie as written: when every value (and mu) is the double nearest
    a whole number of one decimal step 10^-d (d <= 22, within 2^50 steps of
    zero), the test runs on those whole numbers, so splits tying with the
    observed one on the decimals as written count at any offset (epoch
    seconds, pressures, coordinates); result.ties says which way ties were
    decided.
    statistic: the design's default when None ("t" for two groups and paired
      or one-sample data, "F" for k groups); also "diff", "welch", "median",
      "ranksum", "kruskal", "mean", "signedrank"; association: "pearson"
      (default), "spearman", "kendall"; complete blocks: "friedman"
      (default; effect size Kendall's W), "quade", "page" (alternative
      "greater": an increasing trend over the treatments in order), "rcbd"
      (see quibrel_engine.h). A trend along the groups' order (two groups
      or more, every alternative, "greater" increasing with the order):
      "jt" (Jonckheere-Terpstra J) and "lbl" (linear-by-linear association
      Z, with group scores).
    scores: lbl's group scores, one a group in order (None: the groups'
      labels where x is a mapping {label: values} whose labels are all
      numbers, as the command and R score numeric labels; else 1, 2, ..., k).
    alternative: "two-sided", "greater" (group 1 larger, differences above
      zero) or "less".
    resamples: Monte Carlo resamples (None: the driver's default); a whole
      float such as 1e4 is taken too. Ignored when exact=True, which
      enumerates every split or sign pattern (the result's resamples is then
      None; evaluated counts the splits).
    stream: the random stream (None: stream 0); the same inputs and options
      always give the same answer.
    n_resamples, random_state: scipy's names for resamples and stream (an
      integer seed only); give either name of each, not both.
    conf_level: of the interval for the effect (None: the driver's default).
    threads: None or 0 for every core; engine: "auto", "library" or "large".
    nan_policy: "propagate" (NaN in any group: statistic and p-value are NaN,
      the options are still checked), "raise" (ValueError) or "omit" (NaN
      dropped; pairs with a NaN dropped whole).
    progress: called now and then as progress(done, total); an exception it
      raises cancels the run and is raised here. Ctrl-C cancels a run too.
    two_sided: how a two-sided p is formed. "distance" (the default, as coin):
      the share of statistics at least as far from the null centre as the
      observed one, |T - centre| >= |t - centre|. "doubled" (as scipy's
      permutation_test): twice the smaller one-sided p, at most 1.
    zero_method: zero differences in "signedrank". "wilcoxon" (the default,
      as R's wilcox.test): dropped before ranking. "pratt" (coin's default):
      ranked with the others, then given no sign.
    blocks: independent groups within blocks (strata: clinics, batches),
      a sequence of block labels for each group, one a value (any hashable
      labels; equal labels, one block). Relabellings keep each block's group
      sizes. Two groups, t, diff, ranksum: the statistic is z, the sum of
      group 1's values (t, diff) or of their ranks (ranksum, as block_ranks
      forms them) standardised over blocks, as coin's `| block`; exact=True
      counts its distribution. k groups, F or kruskal: chi2, coin's
      stratified quadratic form of the groups' sums of values or ranks
      (kruskal with one block is H); lbl: z over blocks. These enumerate
      every relabelling within blocks when exact=True.
    block_ranks: the ranks ranksum and kruskal sum within blocks. "within"
      (None, the default): mid-ranks within each block, unweighted.
      "van-elteren": the same divided by n_b + 1, n_b the block's size (van
      Elteren's statistic). "overall": mid-ranks over the whole sample,
      still relabelled within blocks only (coin's wilcox_test and
      kruskal_test with `| block`). The result's statistic_label names the
      form. Refused (ValueError) without blocks and for other statistics.
      With design="complete-blocks" or a statistic only complete blocks take
      (friedman, quade, page, rcbd): complete blocks, each label on exactly
      one value of every group, the blocks in the order first seen; each
      block's values are permuted among the groups. nan_policy="omit" leaves
      out a block with a NaN whole.
      A missing label (None, NaN, pandas.NA) is a missing value, never a
      block: refused (ValueError naming the group and position) unless
      nan_policy="omit", which leaves that value out (the group's n counts
      it no more) and, for complete blocks, every block then lacking a
      value of its group.
    method: how p is found: "monte-carlo" (the default), "exact" (the same
      as exact=True) or "asymptotic": nothing resampled, p from the normal
      law (k groups: chi-squared on k - 1 df) with the permutation
      distribution's own mean and variance, as coin's "asymptotic"; the
      result's approximate holds z (or chi-squared) and df its degrees of
      freedom (0: normal). welch and median have no such law.

    Bad arguments raise ValueError with the driver's reason; the numbers are
    those of `quibrel --json` for the same inputs.

    Threads: calls may run at once from any number of Python threads (a
    ThreadPoolExecutor over columns, say); each gives the answer it gives
    alone, and the GIL is released while the driver runs. `progress` is
    called on the thread that made the call. The routines InitRan3, Ran3 and
    Melange share one generator in the process and are not for concurrent use.
    """
    if (callable(y) or callable(statistic) or (isinstance(y, str) and isinstance(x, (tuple, list)))
            or permutation_type is not None or vectorized is not None or batch is not None or rng is not None):
        if more or paired or design is not None or blocks is not None:
            raise ValueError("permutation_test(data, statistic, ...) takes its samples in data: further groups, "
                             "paired, design and blocks belong to permutation_test(x, y, ...)")
        if y is not None and statistic is not None:
            raise ValueError("statistic given twice: as the second argument and as statistic=")
        if n_resamples is None and resamples is None:
            n_resamples = math.inf if exact else _native.limits.default_resamples
        return _scipy_call(x, statistic if y is None else y, permutation_type or "independent", vectorized,
                           _alias(resamples, "resamples", n_resamples, "n_resamples"), batch, alternative, axis,
                           _scipy_form.stream_of(rng, _alias(stream, "stream", random_state, "random_state")),
                           threads)
    if nan_policy not in NAN_POLICIES:
        raise ValueError(f"nan_policy must be one of {', '.join(NAN_POLICIES)}, not {nan_policy!r}")
    if isinstance(x, Mapping):  # {label: values}: the groups in the mapping's order, named
        if y is not None or more:
            raise ValueError("a mapping of groups holds every group: give no y or further groups")
        if len(x) < 2:
            raise ValueError(f"a mapping of groups needs two groups or more, not {len(x)}")
        if statistic == "lbl" and scores is None:
            scores = _native.label_scores(list(x))
        x, y, *more = x.values()
    complete = design == "complete-blocks" or (
        design is None and not paired and blocks is not None and isinstance(statistic, str)
        and statistic in _native.statistic_names("complete-blocks"))
    design = "complete-blocks" if complete else _design(y, more, paired, design)
    if complete and y is None and not more and np.ndim(x) == 2:  # a row a block, a column a treatment
        table = x.to_numpy(dtype=np.float64, na_value=np.nan) if hasattr(x, "to_numpy") else np.asarray(x)
        groups = [_group(table[:, j], f"column {j + 1}") for j in range(table.shape[1])]
    else:
        names = ["x"] + (["y"] if y is not None else []) + [f"group {i + 3}" for i in range(len(more))]
        groups = [_group(g, n) for g, n in zip([x] + ([y] if y is not None else []) + list(more), names)]
    if complete and blocks is not None:
        groups, blocks = _complete_blocks(blocks, groups, nan_policy == "omit"), None
    options = make_options(design=design, statistic=statistic, alternative=alternative, engine=engine,
                           two_sided=two_sided, zero_method=zero_method, resamples=resamples, stream=stream, mu=mu,
                           exact=exact, threads=threads, n_resamples=n_resamples, random_state=random_state,
                           conf_level=conf_level, method=method, scores=scores, block_ranks=block_ranks)
    propagate = nan_policy == "propagate" and any(np.isnan(g).any() for g in groups)
    options.missing = b"raise" if nan_policy == "raise" else b"omit"

    labels = None
    if blocks is not None:
        groups, labels = _block_labels(blocks, groups, nan_policy == "omit")
    k = len(groups)
    pointers = (c_double_p * k)(*(g.ctypes.data_as(c_double_p) for g in groups))
    sizes = (ctypes.c_int64 * k)(*(g.size for g in groups))
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    count = _engine.quibrel_null_distribution_size(pointers, sizes, k, ctypes.byref(options), labels is not None,
                                                   error, _ERROR_SIZE)
    if count < 0:
        raise ValueError(_text(error.value))
    if propagate:
        return _propagated(groups, options, design, statistic, alternative)

    # The driver writes the null distribution straight into the array returned
    # (none where it keeps none: the driver says).
    keep = count > 0
    null = np.empty(count, dtype=np.float64) if keep else None
    means, counts = (ctypes.c_double * k)(), (ctypes.c_int64 * k)()
    result = Result()
    tail = (ctypes.byref(options), means, counts, null.ctypes.data_as(c_double_p) if null is not None else None,
            count if null is not None else 0)
    if labels is None:
        run(progress, error, lambda report: _engine.quibrel_test(
            pointers, sizes, k, *tail, report, None, ctypes.byref(result), error, _ERROR_SIZE))
    else:
        label_pointers = (c_int32_p * k)(*(b.ctypes.data_as(c_int32_p) for b in labels))
        run(progress, error, lambda report: _engine.quibrel_test_blocked(
            pointers, label_pointers, sizes, k, *tail, report, None, ctypes.byref(result), error, _ERROR_SIZE))
    if null is not None and result.evaluated < count:
        null = null[:result.evaluated]
    return PermutationTestResult(
        statistic=result.statistic, pvalue=result.pvalue, null_distribution=null,
        pvalue_ci=(result.pvalue_low, result.pvalue_high) if result.has_pvalue_interval else None,
        pvalue_level=result.pvalue_level if result.has_pvalue_interval else None,
        estimate=result.estimate if result.has_estimate else None,
        estimate_name=_text(result.estimate_name) if result.has_estimate else None,
        estimate_note=_text(result.estimate_note) or None,
        conf_int=(result.conf_low, result.conf_high) if result.has_conf_int else None,
        conf_level=result.conf_level if result.has_conf_int else None,
        conf_level_requested=result.conf_level_requested if result.has_conf_int else None,
        conf_method=_text(result.conf_method) if result.has_conf_int else None,
        two_sided=_text(result.two_sided),
        effect_size=result.effect_size if result.has_effect_size else None,
        effect_size_name=_text(result.effect_size_name) if result.has_effect_size else None,
        design=_text(result.design), statistic_name=_text(result.statistic_name),
        statistic_label=_text(result.statistic_label), alternative=_text(result.alternative),
        # method as the command's JSON has it; the driver's wording kept as description.
        method=_method(result), description=_text(result.method),
        engine=_text(result.engine), generator=_text(result.generator),
        groups=tuple(Group(int(counts[j]), float(means[j])) for j in range(k)),
        # An exact run enumerates every split: it has no resamples, only the count it evaluated.
        resamples=None if result.exact or result.asymptotic else int(result.evaluated),
        evaluated=int(result.evaluated), extreme=int(result.extreme),
        exact=bool(result.exact), stream=int(options.stream), mu=float(options.mu),
        # Exact: the counts as numbers (whole below 2^53), and whether they were counted, not enumerated.
        counted=bool(result.counted), exact_total=result.exact_total if result.exact else None,
        exact_extreme=result.exact_extreme if result.exact else None,
        approximate=result.approximate if result.asymptotic else None,
        df=int(result.degrees_of_freedom) if result.asymptotic else None,
        ties=_text(result.ties))


def _scipy_call(data, statistic, permutation_type, vectorized, n_resamples, batch, alternative, axis, stream,
                threads):
    """scipy's form: the engine's own run for a statistic it knows (by name,
    or one of quibrel.statistics under its permutation type) on 1-D
    samples, else the callable on the engine's relabellings."""
    if isinstance(statistic, str):
        known = statistic
    else:
        mark = getattr(statistic, "_quibrel_statistic", None)
        known = mark[1] if mark is not None and mark[0] == permutation_type else None
    if known is None or not isinstance(data, (tuple, list)) or any(np.ndim(s) != 1 for s in data):
        if isinstance(statistic, str):
            raise ValueError(f"statistic {statistic!r} is run by the engine on one-dimensional samples in a tuple "
                             "or list; give a callable for other data")
        return _scipy_form.permutation_test(data, statistic, permutation_type=permutation_type,
                                            vectorized=vectorized, n_resamples=n_resamples, batch=batch,
                                            alternative=alternative, axis=axis, stream=stream)
    samples = [_group(s, f"sample {j + 1}") for j, s in enumerate(data)]
    sizes = [s.size for s in samples] * (2 if permutation_type == "samples" and len(samples) == 1 else 1)  # x, -x
    total = _scipy_form.Relabellings(permutation_type, sizes).count()
    exact = _scipy_form.resamples_of(n_resamples) >= total
    design = {"independent": "independent", "pairings": "association"}.get(
        permutation_type, "one-sample" if len(samples) == 1 else "paired")
    return permutation_test(*samples, design=design, statistic=known, alternative=alternative, exact=exact,
                            resamples=None if exact else n_resamples, stream=stream, threads=threads,
                            two_sided="doubled")


def _method(result):
    """How p was found, as the command's JSON names it."""
    return "exact" if result.exact else "asymptotic" if result.asymptotic else "monte-carlo"


def _missing_label(label):
    """None, NaN, NaT and pandas' NA mark a label that is missing: a missing
    value, never a block or group of its own."""
    if label is None:
        return True
    try:
        return bool(label != label)
    except TypeError:  # pandas.NA has no truth value
        return True


def _labelled(blocks, groups, omit):
    """Each group with its block labels as lists. A value whose label is
    missing is refused, or with omit left out (its group's size counts it
    no more)."""
    if not isinstance(blocks, (tuple, list)) or len(blocks) != len(groups):
        raise ValueError(f"blocks: give a sequence of block labels for each of the {len(groups)} groups")
    out = []
    for j, (labels, group) in enumerate(zip(blocks, groups)):
        labels = list(labels)
        if len(labels) != group.size:
            raise ValueError(f"blocks: group {j + 1} has {group.size} values but {len(labels)} block labels")
        missing = [i for i, label in enumerate(labels) if _missing_label(label)]
        if missing and not omit:
            raise ValueError(f"blocks: group {j + 1} has a missing block label ({labels[missing[0]]!r}) at position "
                             f"{missing[0] + 1}; a missing label is a missing value, never a block: "
                             f"nan_policy='omit' leaves such values out")
        if missing:
            kept = np.ones(group.size, dtype=bool)
            kept[missing] = False
            group, labels = np.ascontiguousarray(group[kept]), [label for label, k in zip(labels, kept) if k]
        out.append((group, labels, len(missing)))
    return out


def _complete_blocks(blocks, groups, omit):
    """The groups' values by block label: block m (in the order labels were
    first seen) at position m of every group. With omit, a value without a
    block label is left out, and so is every block that then lacks a value
    of its group: its value there is missing."""
    labelled = _labelled(blocks, groups, omit)
    order, where = {}, []
    for j, (group, labels, _) in enumerate(labelled):
        at = {}
        for i, label in enumerate(labels):
            if label in at:
                raise ValueError(f"complete blocks: block {label!r} has a second value in group {j + 1} (positions "
                                 f"{at[label] + 1} and {i + 1}); each block holds one value of every group")
            at[label] = i
            order.setdefault(label, len(order))
        where.append(at)
    kept = list(order)
    for j, at in enumerate(where):
        absent = [label for label in kept if label not in at]
        if absent and not labelled[j][2]:
            raise ValueError(f"complete blocks: block {absent[0]!r} has no value in group {j + 1}; each block holds "
                             f"one value of every group")
        kept = [label for label in kept if label in at]
    return [np.ascontiguousarray([group[at[label]] for label in kept], dtype=np.float64)
            for (group, _, _), at in zip(labelled, where)]


def _block_labels(blocks, groups, omit):
    """The groups (without values whose block label is missing, under omit)
    and their block labels as int32 arrays, labels numbered as first seen."""
    numbers = {}
    kept, out = [], []
    for group, labels, _ in _labelled(blocks, groups, omit):
        kept.append(group)
        out.append(np.array([numbers.setdefault(label, len(numbers)) for label in labels], dtype=np.int32))
    return kept, out


METHODS = ("monte-carlo", "exact", "asymptotic")


def make_options(*, design, statistic, alternative, engine, two_sided, zero_method, resamples, stream, mu, exact,
                 threads, n_resamples, random_state, conf_level=None, method=None, scores=None, block_ranks=None):
    """The driver's options from the Python arguments: types settled here,
    values left to the driver; missing is the caller's to set. method names
    how p is found ("monte-carlo", "exact", "asymptotic"); exact=True is
    method="exact"."""
    if method is not None and method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    if exact and method not in (None, "exact"):
        raise ValueError(f"exact=True contradicts method={method!r}")
    resamples = _whole(_alias(resamples, "resamples", n_resamples, "n_resamples"), "resamples")
    stream = _alias(stream, "stream", _seed(random_state), "random_state")
    options = Options()
    _engine.quibrel_options_init(ctypes.byref(options))
    options.design = _name(design, "design")
    if statistic is not None:
        options.statistic = _name(statistic, "statistic")
    options.alternative = _name(alternative, "alternative")
    options.engine = _name(engine, "engine")
    if two_sided is not None:
        options.two_sided = _name(two_sided, "two_sided")
    if zero_method is not None:
        options.zero_method = _name(zero_method, "zero_method")
    if block_ranks is not None:
        options.block_ranks = _name(block_ranks, "block_ranks")
    if resamples is not None:
        options.resamples = c_integer(resamples, "resamples", ctypes.c_int64)
    if stream is not None:
        options.stream = c_integer(stream, "stream", ctypes.c_int64)
    options.mu = float(mu)
    if conf_level is not None:
        options.conf_level = float(conf_level)
    options.exact = 1 if exact or method == "exact" else 0
    options.asymptotic = 1 if method == "asymptotic" else 0
    options.threads = 0 if threads is None else c_integer(threads, "threads", ctypes.c_int32)
    if scores is not None:
        try:
            values = np.ascontiguousarray(scores, dtype=np.float64)
        except (TypeError, ValueError):
            raise ValueError(f"scores must be numbers, one a group (got {scores!r})") from None
        if values.ndim != 1:
            raise ValueError("scores must be a flat sequence of numbers, one a group")
        options._scores = values  # kept alive with the options the driver reads it from
        options.scores = values.ctypes.data_as(c_double_p)
        options.score_count = values.size
    return options


def run(progress, error, call):
    """call(report) runs the driver with report as its progress callback
    (which calls progress(done, total) when given); its status becomes the
    exception it means, with the driver's reason from error."""
    raised = []

    def report(done, total, _data):
        if raised:
            return 1
        try:
            if progress is not None:
                progress(int(done), int(total))
            return 0
        except BaseException as e:  # KeyboardInterrupt included: the run stops, then it is raised
            raised.append(e)
            return 1

    with _ctrl_c_noted(raised):
        status = call(Progress(report))
    if raised:
        raise raised[0]
    if status == _native.QUIBREL_ENOMEM:
        raise MemoryError(_text(error.value))
    if status == _native.QUIBREL_ECANCELLED:
        raise KeyboardInterrupt(_text(error.value))
    if status != _native.QUIBREL_OK:
        raise ValueError(_text(error.value))


@contextlib.contextmanager
def _ctrl_c_noted(raised):
    """Python raises Ctrl-C's KeyboardInterrupt where the progress callback
    starts, outside any handler it has; ctypes would print and drop it and the
    run would go on. During a run Ctrl-C is only noted; the callback then
    cancels the run, and the interrupt is raised when it has returned."""
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
        yield  # Ctrl-C is someone else's business here
        return
    previous = signal.signal(signal.SIGINT, lambda *_: raised.append(KeyboardInterrupt()))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def _propagated(groups, options, design, statistic, alternative):
    """scipy's "propagate": NaN in, NaN out, nothing run."""
    return PermutationTestResult(
        statistic=math.nan, pvalue=math.nan, null_distribution=np.empty(0), design=design,
        statistic_name=statistic or "", statistic_label=statistic or "statistic", alternative=alternative,
        description="not run: NaN in the data (nan_policy='propagate')", exact=bool(options.exact),
        groups=tuple(Group(int(g.size), float(np.mean(g))) for g in groups), resamples=None if options.exact else 0, evaluated=0, extreme=0,
        stream=int(options.stream), mu=float(options.mu))


def association_test(x, y, statistic="pearson", *, alternative="two-sided", resamples=None, stream=None, exact=False,
                     conf_level=None, threads=None, engine="auto", nan_policy="propagate", progress=None,
                     n_resamples=None, random_state=None, two_sided=None, method=None):
    """Randomisation test of association between x and y, matched by
    position: y is permuted against x.

    statistic: "pearson" (r, the default), "spearman" (rho, mid-ranks) or
      "kendall" (tau-b). The estimate is the correlation itself; Pearson's r
      comes with Fisher's z interval (a normal approximation) from 4 pairs.
    alternative: "two-sided", "greater" (positive association) or "less".
    exact=True enumerates all n! orders of y (n at most 9 within the
    driver's max_exact). nan_policy="omit" drops a pair with a NaN whole.
    The other arguments and the result are permutation_test's."""
    return permutation_test(x, y, design="association", statistic=statistic, alternative=alternative,
                            resamples=resamples, stream=stream, exact=exact, conf_level=conf_level, threads=threads,
                            engine=engine, nan_policy=nan_policy, progress=progress, n_resamples=n_resamples,
                            random_state=random_state, two_sided=two_sided, method=method)
