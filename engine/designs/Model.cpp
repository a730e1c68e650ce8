/*
 * Tests one term of a linear model by permutation, for one or more outcomes on the same rows.
 * RunModel checks the columns, picks the complete rows and turns covariates and term into centred
 * columns, which Orthonormalise makes into one basis with the term's columns last; Statistic
 * relies on that order. For each outcome it then prepares what the chosen method permutes, adds
 * back and refits on. Blocks of permutations run in parallel, each with its own scratch space and
 * counts, and the summed counts become the p-values. A permutation is applied to all outcomes at
 * once, which the p-value from the largest statistic needs.
 */
#include "Model.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <limits>
#include <numeric>

#include "Driver.h"
#include "Engines.h"
#include "LargeEngine.h"
#include "Parallel.h"
#include "Prepared.h"

namespace quibrel::engine {
namespace {

struct MethodName {
  const char *name;
  ModelMethod method;
};
// ParseModelMethod, Name and ModelMethodChoices all read this table, so a new method needs a row
// here as well as its case in RunModel's switch. The order is the one users see in the error text.
constexpr MethodName kMethods[] = {{"freedman-lane", ModelMethod::kFreedmanLane},
                                   {"manly", ModelMethod::kManly},
                                   {"ter-braak", ModelMethod::kTerBraak},
                                   {"draper-stoneman", ModelMethod::kDraperStoneman},
                                   {"kennedy", ModelMethod::kKennedy},
                                   {"huh-jhun", ModelMethod::kHuhJhun}};

// Columns are held column-major: column j of an n-row matrix at [j * n, (j + 1) * n).
using Matrix = std::vector<double>;

double Dot(const double *a, const double *b, std::size_t n) {
  // Products are summed in long double and rounded once at the end, which keeps the projections
  // built on this from gathering rounding error where the type is wider than double.
  long double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<long double>(a[i]) * b[i];
  return static_cast<double>(s);
}

// R's qr() default tolerance: a column whose part beyond the earlier ones is
// this small beside its own size adds nothing.
constexpr double kCollinear = 1e-7;

// Gram-Schmidt with a second pass (orthogonal to working precision): adds
// column v (n values) to the orthonormal basis q of `have` columns, its
// coefficients on them to r (have + 1 of them, the last its own norm).
// False when it lies within kCollinear of their span (relative to `size`).
bool Orthonormalise(Matrix &q, std::size_t have, std::vector<double> v, std::size_t n, double size,
                    std::vector<double> *r) {
  if (r != nullptr) r->assign(have + 1, 0);
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t j = 0; j < have; ++j) {
      // The coefficient comes from v as already reduced by the earlier columns. The second pass
      // finds only what rounding left behind, and r adds up both passes so that it still describes
      // the column as it came in.
      const double c = Dot(&q[j * n], v.data(), n);
      for (std::size_t i = 0; i < n; ++i) v[i] -= c * q[j * n + i];
      if (r != nullptr) (*r)[j] += c;
    }
  const double norm = std::sqrt(Dot(v.data(), v.data(), n));
  if (r != nullptr) (*r)[have] = norm;
  // Written as a negated test so that a NaN norm is refused too. On refusal q is untouched, but r
  // is already filled, and RefuseCollinear needs it to name the columns involved.
  if (!(norm > kCollinear * size)) return false;
  q.resize((have + 1) * n);
  for (std::size_t i = 0; i < n; ++i) q[have * n + i] = v[i] / norm;
  return true;
}

// A column of the design: its name and centred values (the intercept is
// kept apart: every column is centred, so orthogonal to it).
struct Column {
  std::string name;
  std::vector<double> values;
  // Kept after centring because the centred values alone can't show whether the intercept takes
  // part in a linear combination.
  double mean = 0;
};

std::vector<double> Centred(std::vector<double> v, double *mean) {
  long double s = 0;
  for (double x : v) s += x;
  const auto m = static_cast<double>(s / static_cast<long double>(v.size()));
  for (double &x : v) x -= m;
  if (mean != nullptr) *mean = m;
  return v;
}

// A data column's design columns over the kept rows: itself, or a dummy
// for each level present after the first present.
std::vector<Column> DesignColumns(const ModelColumn &c, const std::vector<std::size_t> &rows, std::string *firstLevel) {
  std::vector<Column> out;
  if (!c.categorical) {
    Column col{c.name, {}, 0};
    for (std::size_t i : rows) col.values.push_back(c.numbers[i]);
    col.values = Centred(std::move(col.values), &col.mean);
    out.push_back(std::move(col));
    return out;
  }
  // Levels are judged on the kept rows only, so one that lost its rows gets no all-zero column.
  // With levels A, B, C and no B left, A is the reference and C the one dummy; a single level left
  // gives no column at all.
  std::vector<char> present(c.levels.size(), 0);
  for (std::size_t i : rows) present[static_cast<std::size_t>(c.codes[i])] = 1;
  bool first = true;
  for (std::size_t level = 0; level < c.levels.size(); ++level) {
    if (!present[level]) continue;
    if (first) {
      first = false;
      if (firstLevel != nullptr) *firstLevel = c.levels[level];
      continue;
    }
    Column col{fmt::format("{}[{}]", c.name, c.levels[level]), {}, 0};
    for (std::size_t i : rows) col.values.push_back(c.codes[i] == static_cast<int32_t>(level) ? 1.0 : 0.0);
    col.values = Centred(std::move(col.values), &col.mean);
    out.push_back(std::move(col));
  }
  return out;
}

// Names the columns that `name` is a combination of: r holds its
// coefficients on the orthonormal basis of the earlier columns, rz (one
// vector a column) theirs; solved back to coefficients on the columns.
[[noreturn]] void RefuseCollinear(const std::vector<Column> &columns, std::size_t j,
                                  const std::vector<std::vector<double>> &rz, const std::vector<double> &r) {
  // Back substitution, last column first, in the triangular system whose column l is rz[l]. The
  // divisor is the norm of an accepted column, so it is above zero. If x2 = 2 * x1, r[0] is twice
  // rz[0][0] and b[0] comes out as 2.
  std::vector<double> b(j, 0);
  for (std::size_t i = j; i-- > 0;) {
    double s = r[i];
    for (std::size_t l = i + 1; l < j; ++l) s -= rz[l][i] * b[l];
    b[i] = s / rz[i][i];
  }
  const double size = std::sqrt(Dot(columns[j].values.data(), columns[j].values.data(), columns[j].values.size()));
  std::vector<std::string> with;
  // What remains of the mean after the other columns' share is the intercept's part: for x2 = 2 *
  // x1 + 3 it is 3, and the intercept is named beside x1.
  double mean = columns[j].mean;
  for (std::size_t i = 0; i < j; ++i) {
    // The coefficient is scaled by the column's own norm before it is compared, so that rounding
    // noise names no column, whatever units the columns are in.
    if (std::abs(b[i]) * rz[i][i] > 1e-6 * size) with.push_back("'" + columns[i].name + "'");
    mean -= b[i] * columns[i].mean;
  }
  if (with.empty() || std::abs(mean) > 1e-6 * (std::abs(columns[j].mean) + size))
    with.insert(with.begin(), "the intercept");
  std::string list;
  for (std::size_t i = 0; i < with.size(); ++i) list += (i == 0 ? "" : i + 1 == with.size() ? " and " : ", ") + with[i];
  throw TestError(
      fmt::format("the design is collinear: column '{}' is a linear combination of {}; leave one of "
                  "them out",
                  columns[j].name, list));
}

// The tail of the statistic the alternative reads: larger is more extreme.
double Oriented(double s, bool f, Alternative a) {
  if (f) return s;
  // One comparison then serves all the alternatives: under "less" an observed -2.1 becomes 2.1 and
  // a permuted -3 becomes 3, which counts as more extreme.
  return a == Alternative::kTwoSided ? std::abs(s) : a == Alternative::kGreater ? s : -s;
}
// The slack is relative, so an observed 0 has none. It lets arrangements that tie mathematically
// count as ties when their sums were rounded differently.
bool Reaches(double s, double observed) { return s >= observed - kModelTieTolerance * std::abs(observed); }

// The t (k = 1) or F of the last k of `columns` orthonormal basis vectors
// for v, on df residual degrees of freedom.
double Statistic(const double *basis, std::size_t columns, std::size_t k, const double *v, std::size_t n, double df,
                 double *residual) {
  std::copy(v, v + n, residual);
  double term = 0, c1 = 0;
  for (std::size_t j = 0; j < columns; ++j) {
    const double *q = basis + j * n;
    // Taken from v and not from the shrinking residual; with an orthonormal basis the two agree,
    // and the columns can be handled independently.
    const double c = Dot(q, v, n);
    for (std::size_t i = 0; i < n; ++i) residual[i] -= c * q[i];
    // Written as a sum because columns - k is unsigned. c1 ends as the last column's coefficient
    // and keeps its sign, which a one-sided t depends on.
    if (j + k >= columns) term += c * c, c1 = c;
  }
  const double rss = Dot(residual, residual, n);
  if (k == 1) return c1 / std::sqrt(rss / df);
  return (term / static_cast<double>(k)) / (rss / df);
}

// Householder QR of z (n x q, column-major), reflection j sending column j's
// entries j.. to -sign(z_jj) times their norm; the reflections are kept to
// apply Q' to other columns.
struct Householder {
  std::size_t n = 0;
  // Entry 0 of v[j] belongs to row j, so v[j] has n - j entries; Reflect shifts its index by j for
  // that reason.
  std::vector<std::vector<double>> v;  // reflection j: I - 2 v v' / v'v on entries j..
  static void Reflect(const std::vector<double> &w, std::size_t j, double *x, std::size_t n) {
    long double s = 0, ww = 0;
    for (std::size_t i = j; i < n; ++i)
      s += static_cast<long double>(w[i - j]) * x[i], ww += static_cast<long double>(w[i - j]) * w[i - j];
    // A column that is zero from row j down gives a zero vector; skipping it avoids 0 / 0 and
    // leaves x as it was.
    if (ww == 0) return;
    const long double f = 2 * s / ww;
    for (std::size_t i = j; i < n; ++i) x[i] = static_cast<double>(x[i] - f * w[i - j]);
  }
  void Apply(double *x) const {
    for (std::size_t j = 0; j < v.size(); ++j) Reflect(v[j], j, x, n);
  }
  static Householder Of(Matrix z, std::size_t n, std::size_t q) {
    Householder h;
    h.n = n;
    for (std::size_t j = 0; j < q; ++j) {
      const double *col = &z[j * n];
      long double norm = 0;
      for (std::size_t i = j; i < n; ++i) norm += static_cast<long double>(col[i]) * col[i];
      // The sign opposite to the leading entry makes w[0] a sum of magnitudes, so nothing cancels.
      // For (3, 4) the norm is 5, beta is -5 and w is (8, 4); then f = 2 * 40 / 80 = 1 and the
      // column becomes (-5, 0).
      const double beta = static_cast<double>(-std::copysign(std::sqrt(norm), static_cast<long double>(col[j])));
      // A copy, because the loop below starts at column j itself and overwrites it while w is
      // still in use.
      std::vector<double> w(col + j, col + n);
      w[0] -= beta;
      for (std::size_t l = j; l < q; ++l) Reflect(w, j, &z[l * n], n);
      h.v.push_back(std::move(w));
    }
    return h;
  }
};

// One entry per outcome: permutations whose own statistic reaches the observed one, and
// permutations whose largest statistic over the outcomes does.
struct Counts {
  std::vector<int64_t> extreme, maxExtreme;
};

// The lexicographic permutation of 0 .. n - 1 with this index.
void Unrank(int64_t index, std::vector<int32_t> &order) {
  const auto n = order.size();
  std::vector<int32_t> left(n);
  std::iota(left.begin(), left.end(), 0);
  std::vector<int64_t> factorial(n + 1, 1);
  for (std::size_t i = 1; i <= n; ++i) factorial[i] = factorial[i - 1] * static_cast<int64_t>(i);
  // Each digit of the index in the factorial system picks from the positions still left, in
  // ascending order. For n = 3 and index 4: 4 / 2! = 2 picks 2, the remainder 0 picks 0, then 1 is
  // left, giving 2, 0, 1. RunModel's limit on the count has to come first, as n! soon outgrows
  // int64_t.
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t f = factorial[n - 1 - i], d = index / f;
    index %= f;
    order[i] = left[static_cast<std::size_t>(d)];
    left.erase(left.begin() + d);
  }
}

}  // namespace

ModelMethod ParseModelMethod(std::string_view name) {
  for (const auto &m : kMethods)
    if (name == m.name) return m.method;
  throw OptionError(fmt::format("unknown model method '{}': use {}", name, ModelMethodChoices()));
}
const char *Name(ModelMethod method) {
  for (const auto &m : kMethods)
    if (m.method == method) return m.name;
  return "?";
}
std::string ModelMethodChoices() {
  std::string out;
  for (const auto &m : kMethods) out += (out.empty() ? "" : ", ") + std::string(m.name);
  return out;
}

ModelResult RunModel(const ModelData &data, const ModelOptions &options, const Progress &progress) {
  const Options &o = options.test;
  detail::CheckOptions(o);
  const ModelColumn &term = data.term;
  const bool f = term.categorical;
  if (f && o.alternative != Alternative::kTwoSided)
    throw OptionError(
        fmt::format("the categorical term '{}' is tested by an F, which has one tail: the alternative "
                    "is two-sided",
                    term.name));
  if (data.outcomes.empty()) throw TestError("a model needs an outcome");

  // Rows: every column as long as the term's; missing values refused or
  // their rows left out, for every outcome alike.
  const std::size_t rowsIn = term.size();
  std::vector<const ModelColumn *> all;
  for (const auto &c : data.outcomes) all.push_back(&c);
  all.push_back(&term);
  for (const auto &c : data.covariates) all.push_back(&c);
  // The lengths must agree before any row is read, since the row loop indexes each column by the
  // term's row numbers. Codes are checked from above only: a negative code means a missing value.
  for (const ModelColumn *c : all) {
    if (c->size() != rowsIn)
      throw TestError(fmt::format("column '{}' has {} values and '{}' has {}: a model's columns have one value a row",
                                  c->name, c->size(), term.name, rowsIn));
    if (c->categorical)
      for (int32_t code : c->codes)
        if (code >= static_cast<int32_t>(c->levels.size()))
          throw TestError(fmt::format("column '{}' has a level code beyond its levels", c->name));
  }
  for (const auto &c : data.outcomes)
    if (c.categorical)
      throw TestError(fmt::format("the outcome '{}' is not numeric: a linear model's outcome is a number", c.name));
  const auto where = [&](std::size_t i) {
    if (i >= data.lines.size()) return fmt::format("row {}", i + 1);
    return data.source.empty() ? fmt::format("line {}", data.lines[i])
                               : fmt::format("{}:{}", data.source, data.lines[i]);
  };
  std::vector<std::size_t> rows;
  int64_t dropped = 0;
  for (std::size_t i = 0; i < rowsIn; ++i) {
    bool missing = false;
    // The scan doesn't stop at the first missing value, so an infinite one further along the row
    // is refused even if the row would have been left out.
    for (const ModelColumn *c : all) {
      const bool absent = c->categorical ? c->codes[i] < 0 : std::isnan(c->numbers[i]);
      if (!c->categorical && std::isinf(c->numbers[i]))
        throw TestError(fmt::format("column '{}' has an infinite value ({})", c->name, where(i)));
      if (absent && o.missing == Missing::kRaise)
        throw TestError(
            fmt::format("column '{}' has a missing value ({}); leave such rows out with the omit "
                        "missing-value policy",
                        c->name, where(i)));
      missing = missing || absent;
    }
    if (missing) ++dropped;
    else rows.push_back(i);
  }
  const std::size_t n = rows.size();

  // The design: covariates' columns, then the term's, all centred.
  std::vector<Column> columns;
  for (const auto &c : data.covariates)
    for (auto &col : DesignColumns(c, rows, nullptr)) columns.push_back(std::move(col));
  // The boundary between the two parts of the design: columns below qz are covariates, the k from
  // qz on are the term's. The indexing of q, rz and columns below depends on it.
  const std::size_t qz = columns.size();  // besides the intercept
  std::string reference;
  for (auto &col : DesignColumns(term, rows, &reference)) columns.push_back(std::move(col));
  const std::size_t k = columns.size() - qz;
  if (f && k == 0)
    throw TestError(fmt::format("the term '{}' has one level{}: nothing to compare", term.name,
                                reference.empty() ? "" : " ('" + reference + "')"));
  const std::size_t p = columns.size() + 1;
  // This leaves at least 2 residual degrees of freedom. One covariate and a numeric term make p =
  // 3, so 5 rows are the fewest accepted. The check also keeps the unsigned n - p from wrapping.
  if (n < p + 2)
    throw TestError(
        fmt::format("{} subjects for a model of {} columns (the intercept included): at least {} are "
                    "needed (columns + 2)",
                    n, p, p + 2));
  Matrix q;  // orthonormal: Z's columns (intercept apart), then the term's
  std::vector<std::vector<double>> rz;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    std::vector<double> r;
    const double size = std::sqrt(Dot(columns[j].values.data(), columns[j].values.data(), n));
    // A constant column is all zeros once centred and is refused before Orthonormalise runs, so r
    // is still empty; it is filled with zeros and the message then names the intercept.
    if (!(size > 0) || !Orthonormalise(q, j, columns[j].values, n, size, &r)) {
      if (!(size > 0)) r.assign(j + 1, 0);
      RefuseCollinear(columns, j, rz, r);
    }
    rz.push_back(std::move(r));
  }
  const double dfFull = static_cast<double>(n - p);

  ModelResult result;
  result.method = options.method;
  result.n = static_cast<int64_t>(n);
  result.dropped = dropped;
  result.termDf = static_cast<int64_t>(k);
  result.residualDf = static_cast<int64_t>(n - p);
  result.degreesOfFreedom = result.residualDf;
  result.columns.push_back("intercept");
  for (const auto &c : columns) result.columns.push_back(c.name);
  result.statistic = f ? "F" : "t";
  result.statisticLabel = f ? fmt::format("F of the term '{}' ({} levels against '{}')", term.name, k + 1, reference)
                            : fmt::format("t of the coefficient of '{}'", term.name);
  result.alternative = o.alternative;
  result.upperTailOnly = f;
  result.ties = fmt::format("statistics within {:g} of the observed one, relative to its size, count as ties",
                            kModelTieTolerance);

  // What each method permutes (base), adds back (added), and refits on.
  const ModelMethod method = options.method;
  const std::size_t m = data.outcomes.size();
  const bool huhJhun = method == ModelMethod::kHuhJhun;
  // Huh-Jhun permutes coordinates in the space left after the intercept and covariates, which has
  // fewer dimensions than rows: 10 rows and one covariate column leave 8 positions.
  const std::size_t permuted = huhJhun ? n - qz - 1 : n;
  Householder house;
  Matrix basis;  // fixed-design methods: the refit's orthonormal columns, the term's last
  std::size_t basisColumns = qz + k;
  double df = dfFull;
  if (huhJhun) {
    // Filling with 1.0 makes column 0 the intercept; the covariates are copied in after it, so the
    // reflections remove both.
    Matrix z(n * (qz + 1), 1.0);
    for (std::size_t j = 0; j < qz; ++j) std::copy(columns[j].values.begin(), columns[j].values.end(), &z[(j + 1) * n]);
    house = Householder::Of(std::move(z), n, qz + 1);
    basisColumns = k;
    for (std::size_t j = 0; j < k; ++j) {
      std::vector<double> v = columns[qz + j].values;
      house.Apply(v.data());
      // After the reflections the first qz + 1 entries carry the part in the covariates' span, and
      // the rest are coordinates orthogonal to it. Outcomes are cut at the same place below, so
      // the two stay aligned.
      v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(qz + 1));
      const double size = std::sqrt(Dot(v.data(), v.data(), permuted));
      // The term's columns have already passed the collinearity test against the covariates, so a
      // failure here is reported as an internal error and not as a problem with the data.
      if (!Orthonormalise(basis, j, std::move(v), permuted, size, nullptr))
        throw std::logic_error("the term's columns lost rank beyond the covariates");
    }
    df = static_cast<double>(permuted - k);
  } else if (method == ModelMethod::kKennedy) {
    // Only the term's part of q is kept, already free of the covariates. The degrees of freedom
    // are n - k, so the statistic is on another scale than the full model's; the observed value is
    // recomputed on this scale further down.
    basis.assign(q.begin() + static_cast<std::ptrdiff_t>(qz * n), q.end());
    basisColumns = k;
    df = static_cast<double>(n - k);
  } else {
    basis = q;
  }
  std::vector<std::vector<double>> base(m), added(m);
  std::vector<double> residual(n);
  for (std::size_t j = 0; j < m; ++j) {
    std::vector<double> y;
    for (std::size_t i : rows) y.push_back(data.outcomes[j].numbers[i]);
    y = Centred(std::move(y), nullptr);
    OutcomeResult out;
    out.name = data.outcomes[j].name;
    out.observed = Statistic(q.data(), qz + k, k, y.data(), n, dfFull, residual.data());
    // Zero residual variation divides by zero and gives an infinity or a NaN; neither could be
    // compared with the permuted statistics.
    if (!std::isfinite(out.observed))
      throw TestError(
          fmt::format("the outcome '{}' is fitted exactly by the model (no residual variation): its {} "
                      "is undefined",
                      out.name, result.statistic));
    // The term is the last column, so a single division undoes the orthonormalisation and gives
    // the slope per unit of the original column.
    out.coefficient = f ? std::numeric_limits<double>::quiet_NaN() : Dot(&q[qz * n], y.data(), n) / rz[qz][qz];
    // Statistic left the full model's residuals in the shared buffer; they are copied for the ter
    // Braak case.
    const std::vector<double> fullResidual = residual;
    std::vector<double> reduced = y;  // R_Z y
    for (std::size_t c = 0; c < qz; ++c) {
      const double coef = Dot(&q[c * n], y.data(), n);
      for (std::size_t i = 0; i < n; ++i) reduced[i] -= coef * q[c * n + i];
    }
    switch (method) {
      case ModelMethod::kFreedmanLane:
        // The covariates' fitted part stays with its row and only the reduced residuals move. The
        // refit uses the whole basis, because shuffled residuals are in general no longer
        // orthogonal to the covariates.
        base[j] = reduced;
        added[j].resize(n);
        for (std::size_t i = 0; i < n; ++i) added[j][i] = y[i] - reduced[i];
        break;
      case ModelMethod::kManly:
        base[j] = y;
        break;
      case ModelMethod::kTerBraak:
        // These residuals have no term effect left, so the permuted statistics scatter around zero
        // and are held against the statistic of the original fit.
        base[j] = fullResidual;
        break;
      case ModelMethod::kDraperStoneman:
        // The outcome's residuals stay in place here; permuteTerm moves the term's columns
        // instead.
        base[j] = reduced;
        break;
      case ModelMethod::kKennedy:
        base[j] = reduced;
        break;
      case ModelMethod::kHuhJhun:
        // Overwrites y with its rotated form, which is fine only because reduced and the
        // coefficient have been taken from it by now.
        house.Apply(y.data());
        base[j].assign(y.begin() + static_cast<std::ptrdiff_t>(qz + 1), y.end());
        break;
    }
    if (f)
      out.asymptotic = boost::math::cdf(
          boost::math::complement(boost::math::fisher_f(static_cast<double>(k), dfFull), std::max(out.observed, 0.0)));
    else {
      // Upper tails go through complement and not 1 - cdf, which would lose the digits of a very
      // small p-value.
      const boost::math::students_t law(dfFull);
      out.asymptotic = o.alternative == Alternative::kTwoSided
                           ? 2 * boost::math::cdf(boost::math::complement(law, std::abs(out.observed)))
                       : o.alternative == Alternative::kGreater
                           ? boost::math::cdf(boost::math::complement(law, out.observed))
                           : boost::math::cdf(law, out.observed);
    }
    result.outcomes.push_back(std::move(out));
  }

  // One permutation's statistic for outcome j.
  struct Scratch {
    std::vector<double> v, residual;
    Matrix design;  // Draper-Stoneman's permuted term, orthonormalised
    std::vector<double> column;
    std::size_t rank = 0;  // its columns
  };
  // For Draper-Stoneman the order is not read here: s.design must already hold the result of
  // permuteTerm for the same permutation. The other methods use s.v and s.residual as work space,
  // so a Scratch can't be shared between threads.
  const auto evaluate = [&](const int32_t *order, std::size_t j, Scratch &s) {
    const std::vector<double> &b = base[j];
    if (method == ModelMethod::kDraperStoneman) {  // on the rank the permuted term keeps beyond Z
      // The residual degrees of freedom follow the rank actually kept: n = 12 with two covariate
      // columns leaves 7 at rank 2 and 8 at rank 1.
      const double t = Statistic(s.design.data(), s.rank, s.rank, b.data(), n, static_cast<double>(n - 1 - qz - s.rank),
                                 s.residual.data());
      return f && s.rank == 1 ? t * t : t;  // an F on one df
    }
    for (std::size_t i = 0; i < permuted; ++i) s.v[i] = b[static_cast<std::size_t>(order[i])];
    if (!added[j].empty())
      for (std::size_t i = 0; i < n; ++i) s.v[i] += added[j][i];
    return Statistic(basis.data(), basisColumns, k, s.v.data(), permuted, df, s.residual.data());
  };
  // Draper-Stoneman: the term's columns permuted, less their part in Z's
  // span, those that add nothing beyond the others left out (as lm() does);
  // false where none is left (statistic 0).
  const auto permuteTerm = [&](const int32_t *order, Scratch &s) {
    s.design.clear();
    s.rank = 0;
    for (std::size_t j = 0; j < k; ++j) {
      const std::vector<double> &x = columns[qz + j].values;
      for (std::size_t i = 0; i < n; ++i) s.column[i] = x[static_cast<std::size_t>(order[i])];
      for (std::size_t c = 0; c < qz; ++c) {
        const double coef = Dot(&q[c * n], s.column.data(), n);
        for (std::size_t i = 0; i < n; ++i) s.column[i] -= coef * q[c * n + i];
      }
      // Permuting doesn't change a column's length, so the original norm is the yardstick. A
      // column that falls almost wholly into the covariates' span is thus judged small and
      // dropped.
      const double size = std::sqrt(Dot(x.data(), x.data(), n));
      if (Orthonormalise(s.design, s.rank, s.column, n, size, nullptr)) ++s.rank;
    }
    return s.rank > 0;
  };

  std::vector<double> observed(m), orientedObserved(m);
  for (std::size_t j = 0; j < m; ++j) {
    observed[j] = result.outcomes[j].observed;
    // Running the identity through evaluate puts the observed value on the same scale and through
    // the same arithmetic as the permuted ones. Ter Braak is left out because its base has no term
    // effect and the identity would give about 0. The reported statistic stays that of the full
    // model.
    if (method != ModelMethod::kTerBraak) {  // the identity in the method's own form
      std::vector<int32_t> identity(permuted);
      std::iota(identity.begin(), identity.end(), 0);
      Scratch s{std::vector<double>(n), std::vector<double>(n), {}, std::vector<double>(n)};
      if (method == ModelMethod::kDraperStoneman) permuteTerm(identity.data(), s);
      observed[j] = evaluate(identity.data(), j, s);
    }
    orientedObserved[j] = Oriented(observed[j], f, o.alternative);
  }

  int64_t count = o.resamples;
  if (o.exact) {
    // A negative count signals that the factorial passes the limit. Under Huh-Jhun the factorial
    // is of the reduced number of positions, so 10 rows with one covariate need 8! = 40320
    // permutations, not 10!.
    count = CountPermutations(static_cast<int64_t>(permuted), kMaxExact);
    if (count < 0)
      throw TestError(
          fmt::format("exact: {}! permutations of {} positions exceed max_exact ({}); use Monte Carlo "
                      "resampling",
                      permuted, permuted, kMaxExact));
  }
  result.permuted = static_cast<int64_t>(permuted);
  result.exact = o.exact;
  result.evaluated = count;
  result.exactTotal = o.exact ? static_cast<double>(count) : 0;
  result.exactTotalLog10 = o.exact ? std::log10(static_cast<double>(count)) : 0;
  result.engine = Name(Engine::kLarge);
  result.generator = o.exact ? "none (every case enumerated)" : detail::LargeEngineGenerator();

  const int threads = detail::ThreadCount(o.threads);
  // Holds the blocks' boundaries, one more than there are blocks: block i covers firsts[i] up to,
  // but not including, firsts[i + 1].
  const std::vector<int64_t> firsts = detail::EvenChunks(count, threads, 1 << 12);
  const std::size_t blocks = firsts.size() - 1;
  // Each block writes to its own entry, so the threads need no lock; the entries are added up once
  // the parallel loop is over.
  std::vector<Counts> perBlock(blocks);
  detail::WorkShare share(&progress, count);
  detail::ParallelFor(threads, static_cast<int64_t>(blocks), share, [&](int64_t block, int, detail::Ticker &ticker) {
    Counts &c = perBlock[static_cast<std::size_t>(block)];
    c.extreme.assign(m, 0);
    c.maxExtreme.assign(m, 0);
    Scratch s{std::vector<double>(n), std::vector<double>(n), {}, std::vector<double>(n)};
    std::vector<int32_t> order(permuted);
    std::vector<double> stats(m);
    const int64_t begin = firsts[static_cast<std::size_t>(block)], end = firsts[static_cast<std::size_t>(block) + 1];
    // Places the block at its own first permutation, from where next_permutation steps on. The
    // step is skipped at the first index, or that permutation would go uncounted and the next
    // block's first would be counted twice.
    if (o.exact) Unrank(begin, order);
    for (int64_t index = begin; index < end; ++index) {
      if (o.exact) {
        if (index > begin) std::next_permutation(order.begin(), order.end());
      } else {
        // The random words are set by the stream and the permutation's index, not by the block or
        // the thread that happens to handle it.
        detail::PhiloxWords words(o.stream, index);
        detail::ShuffleAll(words, order.data(), static_cast<int32_t>(permuted));
      }
      // The term is permuted once for all outcomes. If nothing of it is left beyond the
      // covariates, each outcome gets the statistic 0 and the permutation still counts in the
      // total.
      const bool defined = method != ModelMethod::kDraperStoneman || permuteTerm(order.data(), s);
      double most = -std::numeric_limits<double>::infinity();
      for (std::size_t j = 0; j < m; ++j) {
        const double t = Oriented(defined ? evaluate(order.data(), j, s) : 0.0, f, o.alternative);
        c.extreme[j] += Reaches(t, orientedObserved[j]);
        most = std::max(most, t);
      }
      // A second loop, because the largest statistic is known only after the last outcome. With
      // observed values 2 and 3 and permuted ones 1.5 and 2.5, the first outcome adds to
      // maxExtreme but not to extreme, and the second adds to neither.
      for (std::size_t j = 0; j < m; ++j) c.maxExtreme[j] += Reaches(most, orientedObserved[j]);
      if (!ticker.Step()) return;
    }
  });
  if (progress) progress(count, count);

  for (std::size_t j = 0; j < m; ++j) {
    int64_t extreme = 0, maxExtreme = 0;
    for (const Counts &c : perBlock) extreme += c.extreme[j], maxExtreme += c.maxExtreme[j];
    OutcomeResult &out = result.outcomes[j];
    out.extreme = extreme;
    if (o.exact) {
      // A full enumeration takes the plain share, so 36 of 720 gives 0.05. The sampled branch adds
      // one to both numbers: 49 of 999 gives 50 / 1000 = 0.05.
      out.pvalue = static_cast<double>(extreme) / static_cast<double>(count);
      out.maxT = static_cast<double>(maxExtreme) / static_cast<double>(count);
    } else {
      out.pvalue = MonteCarloPValue(extreme, count);
      out.maxT = MonteCarloPValue(maxExtreme, count);
      // The interval describes the sampling error of the outcome's own p-value; maxT gets none,
      // and an exact run has no sampling error to describe.
      ClopperPearson(extreme, count, kPValueLevel, &out.ciLow, &out.ciHigh);
    }
  }
  result.hasInterval = !o.exact;
  return result;
}

}  // namespace quibrel::engine
