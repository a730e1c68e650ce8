// R's side of the driver: converts R vectors to the driver's C interface and
// its results back to a list; perm_test() in R/perm_test.R builds the htest.
// No C++ object lives across a call that may leave by an R error (a longjmp):
// buffers come from R's heap, freed with everything else.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "quibrel_engine.h"

namespace {

const char *OptionalString(SEXP value, const char *what) {
  if (Rf_isNull(value)) return nullptr;
  if (!Rf_isString(value) || XLENGTH(value) != 1 || STRING_ELT(value, 0) == NA_STRING)
    Rf_errorcall(R_NilValue, "%s must be a single string", what);
  return CHAR(STRING_ELT(value, 0));
}

// R has no 64-bit integers: counts arrive as doubles and must be whole.
int64_t WholeNumber(SEXP value, const char *what) {
  if (!Rf_isNumeric(value) || XLENGTH(value) != 1) Rf_errorcall(R_NilValue, "%s must be a single number", what);
  const double v = Rf_asReal(value);
  if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) > 9.0e18)
    Rf_errorcall(R_NilValue, "%s must be a whole number", what);
  return static_cast<int64_t>(v);
}

double Number(SEXP value, const char *what) {
  if (!Rf_isNumeric(value) || XLENGTH(value) != 1) Rf_errorcall(R_NilValue, "%s must be a single number", what);
  return Rf_asReal(value);
}

void CheckInterrupt(void *) { R_CheckUserInterrupt(); }

// An interrupt raised inside R_ToplevelExec stops there instead of unwinding
// through the driver's C++ frames; the run is cancelled and R re-signals it.
int Progress(int64_t, int64_t, void *interrupted) {
  if (R_ToplevelExec(CheckInterrupt, nullptr)) return 0;
  *static_cast<int *>(interrupted) = 1;
  return 1;
}

SEXP Named(const char **names, int n) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
  Rf_setAttrib(list, R_NamesSymbol, labels);
  UNPROTECT(2);
  return list;
}

SEXP Real(double v) { return Rf_ScalarReal(v); }

// One value of the driver's limits table, by name.
double Limit(const char *wanted) {
  const char *name = nullptr;
  double value = 0;
  for (int32_t i = 0; quibrel_limit_at(i, &name, &value, nullptr, nullptr); ++i)
    if (std::strcmp(name, wanted) == 0) return value;
  Rf_errorcall(R_NilValue, "the driver has no limit named %s", wanted);
}

// The driver's options from perm_test()'s named list (design, statistic,
// alternative, missing, engine, resamples, stream, mu, conf_level, exact,
// asymptotic, threads, zero_method, two_sided, scores, block_ranks): types settled here, values left to the
// driver.
void ReadOptions(SEXP options, quibrel_options *out) {
  auto option = [&](const char *name) -> SEXP {
    SEXP names = Rf_getAttrib(options, R_NamesSymbol);
    for (R_xlen_t i = 0; i < XLENGTH(options); ++i)
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(options, i);
    return R_NilValue;
  };
  quibrel_options &o = *out;
  quibrel_options_init(&o);
  o.design = OptionalString(option("design"), "design");
  o.statistic = OptionalString(option("statistic"), "statistic");
  o.alternative = OptionalString(option("alternative"), "alternative");
  o.missing = OptionalString(option("missing"), "missing");
  o.engine = OptionalString(option("engine"), "engine");
  o.zero_method = OptionalString(option("zero_method"), "zero.method");
  o.two_sided = OptionalString(option("two_sided"), "two.sided");
  o.block_ranks = OptionalString(option("block_ranks"), "block.ranks");
  if (!Rf_isNull(option("resamples"))) o.resamples = WholeNumber(option("resamples"), "resamples");
  if (!Rf_isNull(option("stream"))) o.stream = WholeNumber(option("stream"), "stream");
  if (!Rf_isNull(option("mu"))) o.mu = Number(option("mu"), "mu");
  if (!Rf_isNull(option("conf_level"))) o.conf_level = Number(option("conf_level"), "conf.level");
  for (auto [name, field] : {std::pair{"exact", &o.exact}, std::pair{"asymptotic", &o.asymptotic}}) {
    if (Rf_isNull(option(name))) continue;
    const int flag = Rf_asLogical(option(name));
    if (flag == NA_LOGICAL) Rf_errorcall(R_NilValue, "%s must be TRUE or FALSE", name);
    *field = flag;
  }
  if (!Rf_isNull(option("threads"))) {
    const int64_t threads = WholeNumber(option("threads"), "threads");
    if (threads < INT32_MIN || threads > INT32_MAX) Rf_errorcall(R_NilValue, "threads must be a whole number");
    o.threads = static_cast<int32_t>(threads);
  }
  // lbl's group scores: a double vector the caller keeps alive (the options list).
  if (SEXP scores = option("scores"); !Rf_isNull(scores)) {
    if (TYPEOF(scores) != REALSXP) Rf_errorcall(R_NilValue, "scores must be numbers, one a group");
    o.scores = REAL(scores);
    o.score_count = XLENGTH(scores);
  }
}

}  // namespace

extern "C" {

SEXP quibrel_r_version(void) { return Rf_mkString(quibrel_version()); }

// The statistics a design takes, as the driver lists them ("friedman, quade, ...").
SEXP quibrel_r_statistic_names(SEXP design) {
  if (!Rf_isString(design) || XLENGTH(design) != 1) Rf_errorcall(R_NilValue, "design must be one string");
  const char *names = quibrel_statistic_names(CHAR(STRING_ELT(design, 0)));
  return Rf_mkString(names == nullptr ? "" : names);
}

// lbl's default scores for groups with these labels, by the driver's rule:
// the labels as numbers, or NULL (the driver's 1 .. k).
SEXP quibrel_r_label_scores(SEXP labels) {
  if (TYPEOF(labels) != STRSXP || XLENGTH(labels) > INT32_MAX) Rf_errorcall(R_NilValue, "labels must be strings");
  const auto k = static_cast<int32_t>(XLENGTH(labels));
  const char **texts = reinterpret_cast<const char **>(R_alloc(k > 0 ? k : 1, sizeof(char *)));
  for (int32_t j = 0; j < k; ++j)
    texts[j] = STRING_ELT(labels, j) == NA_STRING ? nullptr : Rf_translateCharUTF8(STRING_ELT(labels, j));
  SEXP scores = PROTECT(Rf_allocVector(REALSXP, k));
  const int32_t numbers = quibrel_label_scores(texts, k, REAL(scores));
  UNPROTECT(1);
  return numbers ? scores : R_NilValue;
}

// The driver's table as a named list of values, the descriptions beside
// them; quibrel_limits() in R/perm_test.R makes it print as a table.
SEXP quibrel_r_limits(void) {
  const int n = quibrel_limit_count();
  SEXP values = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP descriptions = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    const char *name = "", *description = "";
    double value = 0;
    quibrel_limit_at(i, &name, &value, nullptr, &description);
    SET_VECTOR_ELT(values, i, Real(value));
    SET_STRING_ELT(names, i, Rf_mkChar(name));
    SET_STRING_ELT(descriptions, i, Rf_mkChar(description));
  }
  Rf_setAttrib(values, R_NamesSymbol, names);
  Rf_setAttrib(values, Rf_install("description"), descriptions);
  UNPROTECT(3);
  return values;
}

// groups: a list of double vectors; options: a named list (design, statistic,
// alternative, missing, resamples, stream, mu, conf_level, exact, threads,
// zero_method, two_sided);
// keep: whether to return the null distribution.
// blocks: NULL, or a list of integer vectors, a block label for each value of
// each group (quibrel_test_blocked).
SEXP quibrel_r_test(SEXP groups, SEXP options, SEXP keep, SEXP blocks) {
  if (!Rf_isNewList(groups)) Rf_errorcall(R_NilValue, "groups must be a list of numeric vectors");
  const R_xlen_t k = XLENGTH(groups);
  if (k > INT32_MAX) Rf_errorcall(R_NilValue, "too many groups");
  const double **data = reinterpret_cast<const double **>(R_alloc(k > 0 ? k : 1, sizeof(double *)));
  int64_t *sizes = reinterpret_cast<int64_t *>(R_alloc(k > 0 ? k : 1, sizeof(int64_t)));
  for (R_xlen_t j = 0; j < k; ++j) {
    SEXP g = VECTOR_ELT(groups, j);
    if (TYPEOF(g) != REALSXP) Rf_errorcall(R_NilValue, "groups must be double vectors");
    data[j] = REAL(g);
    sizes[j] = XLENGTH(g);
  }

  const int32_t **labels = nullptr;
  if (!Rf_isNull(blocks)) {
    if (!Rf_isNewList(blocks) || XLENGTH(blocks) != k) Rf_errorcall(R_NilValue, "blocks must be a list, one a group");
    labels = reinterpret_cast<const int32_t **>(R_alloc(k > 0 ? k : 1, sizeof(int32_t *)));
    for (R_xlen_t j = 0; j < k; ++j) {
      SEXP b = VECTOR_ELT(blocks, j);
      if (TYPEOF(b) != INTSXP || XLENGTH(b) != sizes[j])
        Rf_errorcall(R_NilValue, "blocks must hold an integer label for each value");
      labels[j] = INTEGER(b);
    }
  }

  quibrel_options o;
  ReadOptions(options, &o);

  char error[512] = "";
  SEXP null = R_NilValue;
  int protected_ = 0;
  // As many statistics as the driver keeps (none: it says which runs keep none).
  if (Rf_asLogical(keep) == TRUE) {
    const int64_t count = quibrel_null_distribution_size(data, sizes, static_cast<int32_t>(k), &o, labels != nullptr,
                                                         error, sizeof error);
    if (count < 0) Rf_errorcall(R_NilValue, "%s", error);
    if (count > 0) {
      null = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(count)));
      ++protected_;
    }
  }
  SEXP means = PROTECT(Rf_allocVector(REALSXP, k));
  SEXP group_sizes = PROTECT(Rf_allocVector(REALSXP, k));
  protected_ += 2;
  int64_t *n_after = reinterpret_cast<int64_t *>(R_alloc(k > 0 ? k : 1, sizeof(int64_t)));
  quibrel_result r;
  int interrupted = 0;
  double *kept = Rf_isNull(null) ? nullptr : REAL(null);
  const int64_t capacity = Rf_isNull(null) ? 0 : XLENGTH(null);
  const int code = labels == nullptr
                       ? quibrel_test(data, sizes, static_cast<int32_t>(k), &o, REAL(means), n_after, kept, capacity,
                                      Progress, &interrupted, &r, error, sizeof error)
                       : quibrel_test_blocked(data, labels, sizes, static_cast<int32_t>(k), &o, REAL(means), n_after,
                                              kept, capacity, Progress, &interrupted, &r, error, sizeof error);
  if (code == QUIBREL_ECANCELLED && interrupted) {
    UNPROTECT(protected_);
    return R_NilValue;  // perm_test() signals the interrupt
  }
  if (code != QUIBREL_OK) Rf_errorcall(R_NilValue, "%s", error);
  for (R_xlen_t j = 0; j < k; ++j) REAL(group_sizes)[j] = static_cast<double>(n_after[j]);

  const char *names[] = {"statistic",
                         "pvalue",
                         "pvalue_low",
                         "pvalue_high",
                         "pvalue_level",
                         "estimate",
                         "conf_low",
                         "conf_high",
                         "conf_level",
                         "effect_size",
                         "extreme",
                         "evaluated",
                         "exact",
                         "has_pvalue_interval",
                         "has_estimate",
                         "has_conf_int",
                         "has_effect_size",
                         "groups",
                         "design",
                         "statistic_name",
                         "statistic_label",
                         "alternative",
                         "method",
                         "estimate_name",
                         "effect_size_name",
                         "engine",
                         "generator",
                         "estimate_note",
                         "null_centre",
                         "upper_tail_only",
                         "group_means",
                         "group_sizes",
                         "null_distribution",
                         "conf_level_requested",
                         "conf_method",
                         "counted",
                         "exact_total",
                         "exact_extreme",
                         "asymptotic",
                         "degrees_of_freedom",
                         "approximate",
                         "ties"};
  const int n = sizeof names / sizeof names[0];
  SEXP out = PROTECT(Named(names, n));
  ++protected_;
  int i = 0;
  for (double v :
       {r.statistic, r.pvalue, r.pvalue_low, r.pvalue_high, r.pvalue_level, r.estimate, r.conf_low, r.conf_high,
        r.conf_level, r.effect_size, static_cast<double>(r.extreme), static_cast<double>(r.evaluated)})
    SET_VECTOR_ELT(out, i++, Real(v));
  for (int32_t v : {r.exact, r.has_pvalue_interval, r.has_estimate, r.has_conf_int, r.has_effect_size})
    SET_VECTOR_ELT(out, i++, Rf_ScalarLogical(v != 0));
  SET_VECTOR_ELT(out, i++, Rf_ScalarInteger(r.groups));
  for (const char *s : {r.design, r.statistic_name, r.statistic_label, r.alternative, r.method, r.estimate_name,
                        r.effect_size_name, r.engine, r.generator, r.estimate_note})
    SET_VECTOR_ELT(out, i++, Rf_mkString(s));
  SET_VECTOR_ELT(out, i++, Real(r.null_centre));
  SET_VECTOR_ELT(out, i++, Rf_ScalarLogical(r.upper_tail_only != 0));
  SET_VECTOR_ELT(out, i++, means);
  SET_VECTOR_ELT(out, i++, group_sizes);
  SET_VECTOR_ELT(out, i++, null);
  SET_VECTOR_ELT(out, i++, Real(r.conf_level_requested));
  SET_VECTOR_ELT(out, i++, Rf_mkString(r.conf_method));
  SET_VECTOR_ELT(out, i++, Rf_ScalarLogical(r.counted != 0));
  SET_VECTOR_ELT(out, i++, Real(r.exact_total));
  SET_VECTOR_ELT(out, i++, Real(r.exact_extreme));
  SET_VECTOR_ELT(out, i++, Rf_ScalarLogical(r.asymptotic != 0));
  SET_VECTOR_ELT(out, i++, Rf_ScalarInteger(r.degrees_of_freedom));
  SET_VECTOR_ELT(out, i++, Real(r.approximate));
  SET_VECTOR_ELT(out, i++, Rf_mkString(r.ties));
  UNPROTECT(protected_);
  return out;
}

// A screen. values: a double matrix, a row a subject and a column a
// variable (R's column-major layout is the driver's variable-major one);
// groups: NULL or an integer vector, a label a row (0-based, as the driver
// reads them); names: NULL or a character vector, a name a column; options
// as quibrel_r_test's; adjust: NULL or the driver's comma-separated list.
// Returns NULL when interrupted, else a list of the driver's answers: vectors
// a variable, group_sizes and group_means k x variables, adjusted
// adjustments x variables (a column a variable, as the driver writes rows).
SEXP quibrel_r_screen(SEXP values, SEXP groups, SEXP names, SEXP options, SEXP adjust) {
  if (TYPEOF(values) != REALSXP || !Rf_isMatrix(values)) Rf_errorcall(R_NilValue, "values must be a double matrix");
  const int64_t subjects = Rf_nrows(values), variables = Rf_ncols(values);
  // The driver reads a label a subject and a name a variable: the lengths are this side's to keep.
  const int32_t *labels = nullptr;
  int32_t largest = 0;
  if (!Rf_isNull(groups)) {
    if (TYPEOF(groups) != INTSXP || XLENGTH(groups) != subjects)
      Rf_errorcall(R_NilValue, "groups must be an integer vector, a label a subject");
    labels = INTEGER(groups);
    for (int64_t i = 0; i < subjects; ++i) largest = labels[i] > largest ? labels[i] : largest;
  }
  const char **name_list = nullptr;
  if (!Rf_isNull(names)) {
    if (TYPEOF(names) != STRSXP || XLENGTH(names) != variables)
      Rf_errorcall(R_NilValue, "names must be a character vector, a name a variable");
    name_list = reinterpret_cast<const char **>(R_alloc(variables > 0 ? variables : 1, sizeof(char *)));
    for (int64_t v = 0; v < variables; ++v) name_list[v] = Rf_translateCharUTF8(STRING_ELT(names, v));
  }
  quibrel_options o;
  ReadOptions(options, &o);
  const char *adjustments = OptionalString(adjust, "adjust");

  // The driver's k is the largest label + 1 (paired 2, one-sample 1), and it
  // succeeds only when every group has a subject: at most subjects rows.
  const int64_t width = std::max<int64_t>(2, std::min<int64_t>(int64_t{largest} + 1, subjects));
  const int adjustment_count = [] {
    int n = 0;
    while (quibrel_adjustment_name(n) != nullptr) ++n;
    return n;
  }();
  const char *fields[] = {"statistic",    "pvalue",          "pvalue_low",     "pvalue_high",         "extreme",
                          "adjusted",     "adjustments",     "group_sizes",    "group_means",         "notes",
                          "groups",       "design",          "statistic_name", "statistic_label",     "alternative",
                          "method",       "engine",          "generator",      "evaluated",           "exact",
                          "pvalue_level", "upper_tail_only", "two_sided",      "has_pvalue_interval", "ties"};
  const int n_fields = sizeof fields / sizeof fields[0];
  SEXP out = PROTECT(Named(fields, n_fields));
  SEXP statistic = Rf_allocVector(REALSXP, variables);
  SET_VECTOR_ELT(out, 0, statistic);
  SEXP pvalue = Rf_allocVector(REALSXP, variables);
  SET_VECTOR_ELT(out, 1, pvalue);
  SEXP low = Rf_allocVector(REALSXP, variables);
  SET_VECTOR_ELT(out, 2, low);
  SEXP high = Rf_allocVector(REALSXP, variables);
  SET_VECTOR_ELT(out, 3, high);
  SEXP adjusted = Rf_allocMatrix(REALSXP, adjustment_count, static_cast<int>(variables));
  SET_VECTOR_ELT(out, 5, adjusted);
  const std::size_t note_size = 256;
  auto *extreme = reinterpret_cast<int64_t *>(R_alloc(variables > 0 ? variables : 1, sizeof(int64_t)));
  auto *sizes = reinterpret_cast<int64_t *>(R_alloc(variables * width > 0 ? variables * width : 1, sizeof(int64_t)));
  auto *means = reinterpret_cast<double *>(R_alloc(variables * width > 0 ? variables * width : 1, sizeof(double)));
  char *notes = R_alloc(variables > 0 ? variables : 1, note_size);
  quibrel_screen_output output{REAL(statistic), REAL(pvalue), REAL(low), REAL(high), extreme,
                               REAL(adjusted),  sizes,        means,     notes,      note_size};
  quibrel_result summary;
  char error[512] = "";
  int interrupted = 0;
  const int code = quibrel_screen(REAL(values), subjects, variables, labels, name_list, &o, adjustments, Progress,
                                  &interrupted, &output, &summary, error, sizeof error);
  if (code == QUIBREL_ECANCELLED && interrupted) {
    UNPROTECT(1);
    return R_NilValue;  // perm_test() signals the interrupt
  }
  if (code != QUIBREL_OK) Rf_errorcall(R_NilValue, "%s", error);

  const int k = summary.groups;
  SEXP counts = Rf_allocVector(REALSXP, variables);
  SET_VECTOR_ELT(out, 4, counts);
  for (int64_t v = 0; v < variables; ++v) REAL(counts)[v] = static_cast<double>(extreme[v]);
  SEXP adjustment_names = Rf_allocVector(STRSXP, adjustment_count);
  SET_VECTOR_ELT(out, 6, adjustment_names);
  for (int a = 0; a < adjustment_count; ++a) SET_STRING_ELT(adjustment_names, a, Rf_mkChar(quibrel_adjustment_name(a)));
  SEXP group_sizes = Rf_allocMatrix(REALSXP, k, static_cast<int>(variables));
  SET_VECTOR_ELT(out, 7, group_sizes);
  SEXP group_means = Rf_allocMatrix(REALSXP, k, static_cast<int>(variables));
  SET_VECTOR_ELT(out, 8, group_means);
  for (int64_t i = 0; i < variables * k; ++i) {
    REAL(group_sizes)[i] = static_cast<double>(sizes[i]);
    REAL(group_means)[i] = means[i];
  }
  SEXP note_list = Rf_allocVector(STRSXP, variables);
  SET_VECTOR_ELT(out, 9, note_list);
  for (int64_t v = 0; v < variables; ++v) SET_STRING_ELT(note_list, v, Rf_mkCharCE(notes + v * note_size, CE_UTF8));
  int i = 10;
  SET_VECTOR_ELT(out, i++, Rf_ScalarInteger(k));
  for (const char *text : {summary.design, summary.statistic_name, summary.statistic_label, summary.alternative,
                           summary.method, summary.engine, summary.generator})
    SET_VECTOR_ELT(out, i++, Rf_mkString(text));
  SET_VECTOR_ELT(out, i++, Real(static_cast<double>(summary.evaluated)));
  SET_VECTOR_ELT(out, i++, Rf_ScalarLogical(summary.exact != 0));
  SET_VECTOR_ELT(out, i++, Real(summary.pvalue_level));
  SET_VECTOR_ELT(out, i++, Rf_ScalarLogical(summary.upper_tail_only != 0));
  SET_VECTOR_ELT(out, i++, Rf_mkString(summary.two_sided));
  SET_VECTOR_ELT(out, i++, Rf_ScalarLogical(summary.has_pvalue_interval != 0));
  SET_VECTOR_ELT(out, i++, Rf_mkString(summary.ties));
  UNPROTECT(1);
  return out;
}

static const R_CallMethodDef kCallMethods[] = {{"quibrel_r_version", reinterpret_cast<DL_FUNC>(&quibrel_r_version), 0},
                                               {"quibrel_r_limits", reinterpret_cast<DL_FUNC>(&quibrel_r_limits), 0},
                                               {"quibrel_r_statistic_names",
                                                reinterpret_cast<DL_FUNC>(&quibrel_r_statistic_names), 1},
                                               {"quibrel_r_label_scores",
                                                reinterpret_cast<DL_FUNC>(&quibrel_r_label_scores), 1},
                                               {"quibrel_r_test", reinterpret_cast<DL_FUNC>(&quibrel_r_test), 4},
                                               {"quibrel_r_screen", reinterpret_cast<DL_FUNC>(&quibrel_r_screen), 5},
                                               {nullptr, nullptr, 0}};

void R_init_quibrel(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, kCallMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

}  // extern "C"
