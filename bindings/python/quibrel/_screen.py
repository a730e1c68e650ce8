"""Screens: many variables tested under one set of relabellings, with
adjusted p-values. The driver (quibrel_screen) validates and does the work;
this module lays the samples out as it reads them (subjects x variables,
variable-major, a group label a subject) and its answer out as arrays."""
import ctypes
import math

import numpy as np

from ._native import ADJUSTMENTS, Result, ScreenOutput, c_double_p, c_int32_p, c_int64_p
from ._native import engine as _engine
from ._permutation import (_ERROR_SIZE, NAN_POLICIES, _design, _method, _name, _percent, _text, make_options, run)

_NOTE_SIZE = 256
_PROPAGATED = "NaN in the data (nan_policy='propagate')"


class PermutationTestsResult:
    """What a screen found, one entry a variable in the data's order.

    names: the variables' names (DataFrame columns, `names=`, or their
    positions 0, 1, ...); statistic, pvalue, extreme: arrays; pvalue_ci:
    (variables, 2) Clopper-Pearson intervals of Monte Carlo p-values, None
    when exact; adjusted: {adjustment name: array} for the adjustments asked;
    group_labels, group_sizes, group_means: (variables, groups) sizes after
    missing values were dropped and raw means; notes: why a variable's
    statistic is undefined, or "" (such a variable has NaN statistic and
    p-values and is left out of every adjustment); left_out: subjects left
    out for a missing group (nan_policy="omit"). to_frame() gives the
    table as a pandas DataFrame."""

    __slots__ = ("names", "statistic", "pvalue", "pvalue_ci", "pvalue_level", "adjusted", "extreme", "group_labels",
                 "group_sizes", "group_means", "notes", "design", "statistic_name", "statistic_label", "alternative",
                 "method", "description", "engine", "generator", "resamples", "evaluated", "exact", "stream", "mu",
                 "two_sided", "left_out")

    def __init__(self, **fields):
        for name in self.__slots__:
            setattr(self, name, fields.get(name))

    def to_frame(self, sort_by=None, ascending=True):
        """A pandas DataFrame, a row a variable (index "variable"): n_<group>
        and mean_<group> for each group, statistic, pvalue (pvalue_low and
        pvalue_high when Monte Carlo), a column an adjustment, and note.
        In the data's order, or sorted (stably) by sort_by, a column name or
        a list of them, as DataFrame.sort_values sorts."""
        import pandas as pd
        columns = {}
        for j, label in enumerate(self.group_labels):
            columns[f"n_{label}"] = self.group_sizes[:, j]
            columns[f"mean_{label}"] = self.group_means[:, j]
        columns["statistic"] = self.statistic
        columns["pvalue"] = self.pvalue
        if self.pvalue_ci is not None:
            columns["pvalue_low"], columns["pvalue_high"] = self.pvalue_ci[:, 0], self.pvalue_ci[:, 1]
        columns.update(self.adjusted)
        columns["note"] = self.notes
        frame = pd.DataFrame(columns, index=pd.Index(list(self.names), name="variable"))
        if sort_by is not None:
            frame = frame.sort_values(sort_by, ascending=ascending, kind="stable")
        return frame

    def __repr__(self):
        lines = [f"Randomisation tests: {self.design}, {self.statistic_label or self.statistic_name}, "
                 f"{self.description}; {len(self.names)} variables"]
        doubled = self.alternative == "two-sided" and self.two_sided == "doubled"
        lines.append(f"alternative: {self.alternative}" + (" (p: twice the smaller one-sided p)" if doubled else ""))
        lines.append("adjusted: " + (", ".join(self.adjusted) or "none"))
        if self.pvalue_ci is not None:
            lines.append(f"p-values: Monte Carlo, {_percent(self.pvalue_level)} intervals in pvalue_ci")
        header = ["variable", "statistic", "pvalue", *self.adjusted]
        shown = min(len(self.names), 10)
        rows = [[str(self.names[v]), f"{self.statistic[v]:.6g}", f"{self.pvalue[v]:.6g}",
                 *(f"{p[v]:.6g}" for p in self.adjusted.values())] for v in range(shown)]
        widths = [max(len(row[c]) for row in [header, *rows]) for c in range(len(header))]
        for row in [header, *rows]:
            lines.append("  " + "  ".join(cell.rjust(width) for cell, width in zip(row, widths)))
        if shown < len(self.names):
            lines.append(f"  ... {len(self.names) - shown} more (to_frame() has them all)")
        if self.engine:
            lines.append(f"engine: {self.engine}" + ("" if self.exact else
                                                      f", generator: {self.generator}, stream {self.stream}"))
        return "\n".join(lines)


def _real(array, name):
    if array.dtype.kind not in "biuf":
        what = "complex numbers" if array.dtype.kind == "c" else f"values of type {array.dtype}"
        raise ValueError(f"{name} must hold real numbers, not {what}")
    return array


def _sample(values, name, axis):
    """One sample as (observations, variables) doubles, with its column
    names when it is a DataFrame."""
    columns = None
    if hasattr(values, "columns") and hasattr(values, "to_numpy"):  # a pandas DataFrame
        columns = [str(c) for c in values.columns]
        array = np.stack([_column(values[c], f"{name}[{c!r}]") for c in values.columns], axis=1) \
            if len(values.columns) else np.empty((len(values), 0))
    else:
        if hasattr(values, "to_numpy") and getattr(getattr(values, "dtype", None), "kind", "") in tuple("biuf"):
            values = values.to_numpy(dtype=np.float64, na_value=np.nan)  # a Series, nullable dtypes included
        array = _real(np.asarray(values), name)
        if array.ndim == 1:
            array = array[:, None]
        elif array.ndim == 2:
            try:
                array = np.moveaxis(array, axis, 0)
            except np.AxisError:
                raise ValueError(f"axis {axis} is out of range for {name}, which is two-dimensional") from None
        else:
            raise ValueError(f"{name} must be one- or two-dimensional (observations along axis, variables along "
                             f"the other), not " + ("a single number" if array.ndim == 0 else
                                                    f"{array.ndim}-dimensional"))
    return array.astype(np.float64, copy=False), columns


def _column(series, name):
    if getattr(series.dtype, "kind", None) in ("b", "i", "u", "f"):
        return series.to_numpy(dtype=np.float64, na_value=np.nan)
    return _real(np.asarray(series), name)


def _long(frame, group, values, omit):
    """A DataFrame a row per subject: its group column's levels (categories
    in their order, else sorted) are the groups; values name the variables
    (None: every other column). A subject whose group is missing (None,
    NaN) is refused, or with omit left out; the count left out is returned
    last."""
    if values is None:
        values = [c for c in frame.columns if group is None or c != group]
    elif isinstance(values, str):
        values = [values]
    array = np.stack([_column(frame[c], f"column {c!r}") for c in values], axis=1) if len(values) else \
        np.empty((len(frame), 0))
    if group is None:
        return array, [str(c) for c in values], None, ["x"], 0
    import pandas as pd
    column = frame[group]
    if isinstance(column.dtype, pd.CategoricalDtype):
        codes, levels = column.cat.codes.to_numpy(), list(column.cat.categories)
    else:
        codes, levels = pd.factorize(column, sort=True)
        levels = list(levels)
    levels = [str(level) for level in levels]
    unlabelled = codes < 0
    if unlabelled.any() and not omit:
        row = int(np.flatnonzero(unlabelled)[0])
        raise ValueError(f"column {group!r} has a missing group ({column.iloc[row]!r}) in row {row + 1}; a missing "
                         f"group is a missing value, never a group: nan_policy='omit' leaves such subjects out")
    if unlabelled.any():
        array, codes = array[~unlabelled], codes[~unlabelled]
    _refuse_single(codes, levels, group)
    return array, [str(c) for c in values], codes.astype(np.int32), levels, int(unlabelled.sum())


def _refuse_single(codes, levels, group):
    """A group of one subject among others is most often a misspelt label
    ("Trt" among "treated"): refused, naming it, rather than screened as a
    group of its own."""
    import difflib
    sizes = np.bincount(codes, minlength=len(levels))
    for j in np.flatnonzero(sizes == 1):
        others = [level for i, level in enumerate(levels) if i != j and sizes[i] > 1]
        close = difflib.get_close_matches(levels[j].lower(), [o.lower() for o in others], n=1, cutoff=0.0)
        suggestion = next((o for o in others if close and o.lower() == close[0]), None)
        raise ValueError(f"column {group!r}: group {levels[j]!r} has a single subject (row "
                         f"{int(np.flatnonzero(codes == j)[0]) + 1}); a screen compares groups of several subjects"
                         + (f": is it a misspelt {suggestion!r}?" if suggestion else ""))


def _adjust(adjust):
    if adjust is None:
        return None
    if isinstance(adjust, str):
        return adjust.encode()
    return b",".join(_name(a, "adjust") for a in adjust)


def permutation_tests(x, y=None, *more, axis=0, group=None, values=None, names=None, paired=False, design=None,
                      statistic=None, alternative="two-sided", adjust=None, resamples=None, stream=None, exact=False,
                      mu=0.0, threads=None, engine="auto", nan_policy="raise", progress=None, n_resamples=None,
                      random_state=None, two_sided=None, zero_method=None, method=None):
    """Randomisation tests of many variables at once (a screen), with
    p-values adjusted for testing them all.

    Every resample relabels the subjects once and every variable is tested
    under that relabelling, so the maxima over variables carry their
    dependence (Westfall and Young). A variable's raw p is the one
    permutation_test gives it alone with the same options and stream (when
    it has no missing value).

    Samples are arrays of observations x variables, observations along
    `axis` (as scipy's functions take them; 1-D arrays are one variable),
    or pandas DataFrames, a row an observation and a column a variable:
      permutation_tests(x)                  one sample: x - mu, by sign flips
      permutation_tests(x, y, paired=True)  paired: rows of x and y aligned
      permutation_tests(x, y)               two independent groups
      permutation_tests(x, y, z, ...)       k independent groups
    Every sample has the same variables. Or one DataFrame, a row a subject:
      permutation_tests(df, group="g", values=["a", "b"])
    the levels of column `group` (its categories in order, else sorted) are
    the groups; values names the variables (None: every other column);
    without group the frame is one sample. With paired=True the m-th row of
    the first level pairs with the m-th row of the second.
    names: the variables' names for arrays (DataFrames have theirs);
      messages name variables by them.

    adjust: adjustments, a list or a comma-separated string of
      "maxT-single-step", "maxT-step-down", "minP-step-down", "BH", "BY",
      or "all"; None: the driver's default (all but minP-step-down, which
      keeps every resampled statistic and is capped by
      limits.max_minp_statistics, variables x resamples; with
      method="asymptotic", which resamples nothing, BH and BY).
    statistic, alternative, resamples, stream, exact, mu, threads, engine,
      two_sided, zero_method, n_resamples, random_state, method: as
      permutation_test.
      Two-sided maxima compare distances from the null centre, so
      two_sided="doubled" is refused.
    nan_policy: "raise" (the default, as the quibrel command: ValueError
      naming the variable and subject, so that no variable drops out
      unnoticed), "omit" (each variable tested on its own subjects under the
      common relabelling; pairs with a NaN dropped whole) or "propagate" (a
      variable with NaN gets NaN statistic and p-values and a note, and is
      left out of the adjustments; the others are tested).
      A subject whose group is missing (None, NaN in the group column) is
      a missing value, never a group: refused, or left out under "omit"
      (the result's left_out counts them). A group of a single subject in
      the group column (a misspelt label, most often) is refused, naming
      it.
    progress: called now and then as progress(done, total); an exception it
      raises cancels the run and is raised here. Ctrl-C cancels a run too.

    Returns a PermutationTestsResult (arrays; to_frame() for a DataFrame).
    Bad arguments raise ValueError with the driver's reason.

    Threads: calls may run at once from any number of Python threads; each
    gives the answer it gives alone, and the GIL is released while the driver
    runs. `threads` never changes the answer. `progress` is called on the
    thread that made the call.
    """
    if nan_policy not in NAN_POLICIES:
        raise ValueError(f"nan_policy must be one of {', '.join(NAN_POLICIES)}, not {nan_policy!r}")
    frame = hasattr(x, "columns") and (group is not None or values is not None)
    if frame:
        if y is not None or more:
            raise ValueError("a DataFrame with group or values is the whole data: give no further samples")
        data, columns, labels, group_labels, left_out = _long(x, group, values, nan_policy == "omit")
        design = design or ("paired" if paired else "independent" if group is not None else "one-sample")
        if paired and design != "paired":
            raise ValueError(f"paired=True contradicts design={design!r}")
        if names is not None:
            raise ValueError("a DataFrame names its variables: give no names")
    else:
        left_out = 0
        design = _design(y, more, paired, design)
        samples = [x] + ([y] if y is not None else []) + list(more)
        group_labels = ["x"] + (["y"] if y is not None else []) + [f"group {i + 3}" for i in range(len(more))]
        parsed = [_sample(s, n, axis) for s, n in zip(samples, group_labels)]
        widths = [a.shape[1] for a, _ in parsed]
        if len(set(widths)) > 1:
            raise ValueError("every sample must have the same variables: " +
                             ", ".join(f"{n} has {w}" for n, w in zip(group_labels, widths)))
        data = np.concatenate([a for a, _ in parsed], axis=0)
        labels = np.repeat(np.arange(len(parsed), dtype=np.int32), [a.shape[0] for a, _ in parsed])
        columns = next((c for _, c in parsed if c is not None), None)
        if names is not None:
            columns = list(names)
    subjects, variables = data.shape
    if design == "one-sample" and len(group_labels) == 1:
        labels = None
    if columns is not None and len(columns) != variables:
        raise ValueError(f"{len(columns)} names for {variables} variables")
    variable_names = list(columns) if columns is not None else list(range(variables))

    options = make_options(design=design, statistic=statistic, alternative=alternative, engine=engine,
                           two_sided=two_sided, zero_method=zero_method, resamples=resamples, stream=stream, mu=mu,
                           exact=exact, threads=threads, n_resamples=n_resamples, random_state=random_state,
                           method=method)
    options.missing = b"raise" if nan_policy == "raise" else b"omit"
    adjustments = _adjust(adjust)

    # "propagate": variables with NaN are not tested; the others are, alone.
    # With none left the driver still checks the options, on every variable.
    run_on = np.arange(variables)
    if nan_policy == "propagate":
        clean = ~np.isnan(data).any(axis=0)
        if clean.any():
            run_on = np.flatnonzero(clean)
    tested = data if run_on.size == variables else data[:, run_on]
    values_array = np.ascontiguousarray(tested.T)  # variable-major: variable v's subjects together
    engine_names = None
    if columns is not None or run_on.size != variables:
        # Messages name a variable by its name, or by its position among all of them.
        engine_names = [str(columns[v]) if columns is not None else str(v + 1) for v in run_on]
    out = _screen(values_array, subjects, labels, engine_names, options, adjustments, progress)

    k = out["k"]
    result_fields = {}
    for key in ("statistic", "pvalue", "pvalue_low", "pvalue_high"):
        full = np.full(variables, math.nan)
        full[run_on] = out[key]
        result_fields[key] = full
    extreme = np.zeros(variables, dtype=np.int64)
    extreme[run_on] = out["extreme"]
    adjusted_all = np.full((variables, len(ADJUSTMENTS)), math.nan)
    adjusted_all[run_on] = out["adjusted"]
    sizes = np.zeros((variables, k), dtype=np.int64)
    means = np.full((variables, k), math.nan)
    sizes[run_on], means[run_on] = out["group_sizes"], out["group_means"]
    notes = np.array([""] * variables, dtype=object)
    notes[run_on] = out["notes"]
    if nan_policy == "propagate":
        holed = np.isnan(data).any(axis=0)
        for v in np.flatnonzero(holed):
            for key in ("statistic", "pvalue", "pvalue_low", "pvalue_high"):
                result_fields[key][v] = math.nan
            extreme[v] = 0
            adjusted_all[v] = math.nan
            group_of = np.zeros(subjects, dtype=np.int32) if labels is None else labels
            sizes[v] = [np.count_nonzero(group_of == j) for j in range(k)]
            means[v] = [np.mean(data[group_of == j, v]) for j in range(k)]
            notes[v] = _PROPAGATED
    # An adjustment asked for has a value for every variable with a statistic.
    adjusted = {name: adjusted_all[:, a] for a, name in enumerate(ADJUSTMENTS)
                if not np.all(np.isnan(adjusted_all[:, a]))}
    summary = out["summary"]
    exact_run = bool(summary.exact)
    interval = not exact_run and not summary.asymptotic  # Monte Carlo p-values alone have one
    return PermutationTestsResult(
        names=variable_names, statistic=result_fields["statistic"], pvalue=result_fields["pvalue"],
        pvalue_ci=np.column_stack([result_fields["pvalue_low"], result_fields["pvalue_high"]]) if interval else None,
        pvalue_level=summary.pvalue_level if interval else None, adjusted=adjusted, extreme=extreme,
        group_labels=tuple(group_labels), group_sizes=sizes, group_means=means, notes=notes,
        design=_text(summary.design), statistic_name=_text(summary.statistic_name),
        statistic_label=_text(summary.statistic_label), alternative=_text(summary.alternative),
        method=_method(summary), description=_text(summary.method),
        engine=_text(summary.engine), generator=_text(summary.generator),
        resamples=int(summary.evaluated) if interval else None, evaluated=int(summary.evaluated), exact=exact_run,
        stream=int(options.stream), mu=float(options.mu), two_sided=_text(summary.two_sided), left_out=left_out)


def _screen(values, subjects, labels, names, options, adjustments, progress):
    """One call of quibrel_screen; values (variables, subjects) C-contiguous."""
    variables = values.shape[0]
    # Group rows: the driver's k is the largest label + 1 (paired 2, one-sample
    # 1), and it succeeds only when every group has a subject.
    width = 2 if labels is None or labels.size == 0 else max(2, min(int(labels.max()) + 1, subjects))
    statistic, pvalue, low, high = (np.empty(variables) for _ in range(4))
    extreme = np.empty(variables, dtype=np.int64)
    adjusted = np.empty((variables, len(ADJUSTMENTS)))
    sizes = np.empty(variables * width, dtype=np.int64)
    means = np.empty(variables * width)
    notes = ctypes.create_string_buffer(variables * _NOTE_SIZE)
    output = ScreenOutput(statistic.ctypes.data_as(c_double_p), pvalue.ctypes.data_as(c_double_p),
                          low.ctypes.data_as(c_double_p), high.ctypes.data_as(c_double_p),
                          extreme.ctypes.data_as(c_int64_p), adjusted.ctypes.data_as(c_double_p),
                          sizes.ctypes.data_as(c_int64_p), means.ctypes.data_as(c_double_p),
                          ctypes.cast(notes, ctypes.POINTER(ctypes.c_char)), _NOTE_SIZE)
    name_array = None
    if names is not None:
        encoded = [n.encode() for n in names]
        name_array = (ctypes.c_char_p * len(encoded))(*encoded)
    groups = None
    if labels is not None:
        labels = np.ascontiguousarray(labels, dtype=np.int32)
        groups = labels.ctypes.data_as(c_int32_p)
    summary = Result()
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    run(progress, error, lambda report: _engine.quibrel_screen(
        values.ctypes.data_as(c_double_p), subjects, variables, groups, name_array, ctypes.byref(options),
        adjustments, report, None, ctypes.byref(output), ctypes.byref(summary), error, _ERROR_SIZE))
    k = int(summary.groups)
    return {"statistic": statistic, "pvalue": pvalue, "pvalue_low": low, "pvalue_high": high, "extreme": extreme,
            "adjusted": adjusted, "group_sizes": sizes[:variables * k].reshape(variables, k),
            "group_means": means[:variables * k].reshape(variables, k),
            "notes": [_text(notes.raw[v * _NOTE_SIZE:(v + 1) * _NOTE_SIZE].split(b"\0", 1)[0])
                      for v in range(variables)],
            "k": k, "summary": summary}
