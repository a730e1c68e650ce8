// Permutation tests of a linear-model term against a plain reference
// written here: every permutation refitted from scratch by least squares
// (normal equations in long double), each method built from its published
// form; and against p-values R computed with lm() refits
// (fixtures/model_permutations.R).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "Model.h"

namespace {

using namespace quibrel::engine;
using Real = long double;
using Mat = std::vector<std::vector<Real>>;  // rows

// Eight subjects: an outcome at an offset with decimals, a numeric term, a
// three-level term, a numeric and a text covariate.
const std::vector<double> kY = {100012.31, 100015.02, 100011.87, 100018.44, 100014.90, 100016.73, 100013.05, 100017.61};
const std::vector<double> kX = {1.2, 2.9, 0.7, 4.1, 2.2, 3.3, 1.9, 3.8};
// Each code is an index into the levels Factor is given, here 0 for a, 1 for b and 2 for c. Entry
// i of every array belongs to the same subject, so the arrays must keep one order.
const std::vector<int32_t> kG = {0, 1, 2, 0, 1, 2, 1, 0};
const std::vector<double> kAge = {34, 51, 29, 62, 45, 38, 57, 41};
const std::vector<int32_t> kSex = {0, 1, 0, 1, 1, 0, 0, 1};

// Copies the first n entries, so n must not exceed the size of v. The tests pass 6, 7 or 8 to work
// on a prefix of the same subjects.
ModelColumn Numeric(std::string name, const std::vector<double> &v, std::size_t n) {
  ModelColumn c;
  c.name = std::move(name);
  c.numbers.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  return c;
}
// Codes are copied as they stand, without a check against levels. A code of -1 marks a missing
// value, which ModelMissing uses.
ModelColumn Factor(std::string name, const std::vector<int32_t> &codes, std::vector<std::string> levels,
                   std::size_t n) {
  ModelColumn c;
  c.name = std::move(name);
  c.categorical = true;
  c.codes.assign(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(n));
  c.levels = std::move(levels);
  return c;
}
// The order of the covariates matters: Brute reads covariates[0] as numbers and covariates[1] as a
// two-level code, and the refusal cases edit them by the same positions.
ModelData Data(bool categorical, std::size_t n) {
  ModelData d;
  d.outcomes.push_back(Numeric("y", kY, n));
  d.term = categorical ? Factor("g", kG, {"a", "b", "c"}, n) : Numeric("x", kX, n);
  d.covariates = {Numeric("age", kAge, n), Factor("sex", kSex, {"F", "M"}, n)};
  return d;
}

// Least squares by the normal equations, Gauss-Jordan with pivoting.
struct Fit {
  std::vector<Real> beta, residual;
  Real rss = 0;
  Mat inverse;  // (A'A)^-1
};
// Solves on one augmented matrix [A'A | I | A'y]. Once the left block is reduced to the identity,
// the middle block is the inverse and the last column is beta. With p = 4 a row has 9 entries: the
// identity starts at 4 and A'y is at 8. The columns of a must be linearly independent, since each
// pivot is divided by.
Fit LeastSquares(const Mat &a, const std::vector<Real> &y) {
  const std::size_t n = a.size(), p = a[0].size();
  Mat m(p, std::vector<Real>(2 * p + 1, 0));
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t r = 0; r < n; ++r) m[i][j] += a[r][i] * a[r][j];
    m[i][p + i] = 1;
    for (std::size_t r = 0; r < n; ++r) m[i][2 * p] += a[r][i] * y[r];
  }
  for (std::size_t c = 0; c < p; ++c) {
    // The largest remaining entry of column c becomes the pivot, which limits rounding error. Only
    // rows from c down are searched, because the rows above are already reduced.
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < p; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) pivot = r;
    std::swap(m[c], m[pivot]);
    // Taken by value, because the division below overwrites m[c][c] itself. The factor f is copied
    // for the same reason.
    const Real d = m[c][c];
    for (auto &v : m[c]) v /= d;
    for (std::size_t r = 0; r < p; ++r)
      if (r != c) {
        const Real f = m[r][c];
        for (std::size_t j = 0; j < 2 * p + 1; ++j) m[r][j] -= f * m[c][j];
      }
  }
  Fit fit;
  fit.inverse.assign(p, std::vector<Real>(p));
  for (std::size_t i = 0; i < p; ++i) {
    fit.beta.push_back(m[i][2 * p]);
    for (std::size_t j = 0; j < p; ++j) fit.inverse[i][j] = m[i][p + j];
  }
  // Residuals come from the original a and y, not from the reduced matrix, so they also hold
  // whatever rounding is left in beta.
  for (std::size_t r = 0; r < n; ++r) {
    Real f = 0;
    for (std::size_t j = 0; j < p; ++j) f += a[r][j] * fit.beta[j];
    fit.residual.push_back(y[r] - f);
    fit.rss += (y[r] - f) * (y[r] - f);
  }
  return fit;
}

// The t of the last column (k = 1) or the F of the last k columns of a.
Real Stat(const Mat &a, const std::vector<Real> &y, std::size_t k) {
  // The term's columns must be the last k of a, as Join places them. Eight subjects with
  // intercept, age, sex and x give p = 4 and 4 residual degrees of freedom; with the three-level
  // term p = 5 and 3 are left.
  const Fit full = LeastSquares(a, y);
  const std::size_t p = a[0].size();
  const Real df = static_cast<Real>(a.size() - p);
  if (k == 1) return full.beta[p - 1] / std::sqrt(full.rss / df * full.inverse[p - 1][p - 1]);
  Real rssReduced = 0;
  // No columns remain once the term is removed, as for the Kennedy and Huh-Jhun designs. The
  // reduced model then predicts 0 everywhere, and its residual sum of squares is the plain sum of
  // squares of y, with no mean taken off.
  if (p == k) {
    for (Real v : y) rssReduced += v * v;
  } else {
    Mat z = a;
    // Shortening each row drops the last k columns and leaves the covariates alone.
    for (auto &row : z) row.resize(p - k);
    rssReduced = LeastSquares(z, y).rss;
  }
  return ((rssReduced - full.rss) / static_cast<Real>(k)) / (full.rss / df);
}

// Puts b's columns to the right of a's, row by row. Brute passes the covariates first so that the
// term ends up where Stat looks for it.
Mat Join(const Mat &a, const Mat &b) {
  Mat out = a;
  for (std::size_t r = 0; r < a.size(); ++r) out[r].insert(out[r].end(), b[r].begin(), b[r].end());
  return out;
}
// Row i of the result is row p[i] of a. Whole rows move, so the two indicator columns of a
// three-level term stay together.
Mat Permuted(const Mat &a, const std::vector<int> &p) {
  Mat out;
  for (int i : p) out.push_back(a[static_cast<std::size_t>(i)]);
  return out;
}
std::vector<Real> Permuted(const std::vector<Real> &v, const std::vector<int> &p) {
  std::vector<Real> out;
  for (int i : p) out.push_back(v[static_cast<std::size_t>(i)]);
  return out;
}
// Works on its own copy of a. With sign -1 it subtracts, which is how Brute gets fitted values as
// y minus residuals.
std::vector<Real> Plus(std::vector<Real> a, const std::vector<Real> &b, Real sign = 1) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += sign * b[i];
  return a;
}
// Residuals of each column of b on a.
Mat ResidualColumns(const Mat &a, const Mat &b) {
  Mat out(b.size(), std::vector<Real>(b[0].size()));
  for (std::size_t j = 0; j < b[0].size(); ++j) {
    std::vector<Real> col;
    for (const auto &row : b) col.push_back(row[j]);
    const Fit f = LeastSquares(a, col);
    for (std::size_t r = 0; r < b.size(); ++r) out[r][j] = f.residual[r];
  }
  return out;
}

// The complete Q of z's Householder QR (R's qr.Q(complete = TRUE)).
Mat CompleteQ(const Mat &z) {
  const std::size_t n = z.size(), q = z[0].size();
  // qm starts as the identity and is multiplied on the right by each reflection in turn, so it
  // ends as H1 H2 ... Hq, the full n by n orthogonal matrix.
  Mat a = z, qm(n, std::vector<Real>(n, 0));
  for (std::size_t i = 0; i < n; ++i) qm[i][i] = 1;
  for (std::size_t j = 0; j < q; ++j) {
    Real norm = 0;
    for (std::size_t i = j; i < n; ++i) norm += a[i][j] * a[i][j];
    norm = std::sqrt(norm);
    std::vector<Real> v(n, 0);
    for (std::size_t i = j; i < n; ++i) v[i] = a[i][j];
    // The norm is added with the sign of a[j][j], so the two never cancel and v does not lose
    // digits. Entries of v above j stay 0, which leaves the rows already reduced untouched.
    v[j] += a[j][j] >= 0 ? norm : -norm;
    Real vv = 0;
    for (Real e : v) vv += e * e;
    const auto reflect = [&](Mat &m, bool rows) {  // m <- H m (rows) or m <- m H
      for (std::size_t c = 0; c < (rows ? m[0].size() : m.size()); ++c) {
        Real s = 0;
        for (std::size_t i = 0; i < n; ++i) s += v[i] * (rows ? m[i][c] : m[c][i]);
        for (std::size_t i = 0; i < n; ++i) (rows ? m[i][c] : m[c][i]) -= 2 * s / vv * v[i];
      }
    };
    // Later columns of a must be reflected before the next pass reads them, while qm only
    // accumulates the product.
    reflect(a, true);
    reflect(qm, false);
  }
  return qm;
}

struct Reference {
  Real observed = 0;
  int64_t extreme = 0, total = 0;
  std::vector<Real> oriented;  // every permutation's, in lexicographic order
};

// Every permutation of the method's positions, the statistic refitted.
Reference Brute(const ModelData &d, ModelMethod method, Alternative alt, std::size_t outcome = 0) {
  const std::size_t n = d.term.size();
  Mat z, x;
  std::vector<Real> y;
  for (std::size_t i = 0; i < n; ++i) {
    // One covariate row: intercept, age, and 1 for level M of sex. Level F is the baseline and
    // gets no column of its own.
    z.push_back({1, d.covariates[0].numbers[i], d.covariates[1].codes[i] == 1 ? 1.0L : 0.0L});
    // Level a is the baseline, so the term becomes two indicators: a is (0, 0), b is (1, 0) and c
    // is (0, 1). That makes k = 2, and Stat returns an F instead of a t.
    if (d.term.categorical) x.push_back({d.term.codes[i] == 1 ? 1.0L : 0.0L, d.term.codes[i] == 2 ? 1.0L : 0.0L});
    else x.push_back({d.term.numbers[i]});
    y.push_back(d.outcomes[outcome].numbers[i]);
  }
  const std::size_t k = x[0].size();
  const Mat m = Join(z, x);
  const Fit reduced = LeastSquares(z, y), full = LeastSquares(m, y);
  const std::vector<Real> fittedZ = Plus(y, reduced.residual, -1), fittedM = Plus(y, full.residual, -1);
  std::vector<Real> shift(n, 0);  // X times the term's coefficients
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t j = 0; j < k; ++j) shift[r] += x[r][j] * full.beta[z[0].size() + j];
  // The term with the covariates regressed out, used by Kennedy's method as its whole design.
  const Mat xr = ResidualColumns(z, x);
  const Mat q = CompleteQ(z);
  std::vector<Real> w;
  Mat v;
  // Columns of q after the covariates' own span everything orthogonal to them. Projecting y and
  // the term on these gives w and v with n - 3 rows, so eight subjects leave five positions to
  // permute.
  for (std::size_t c = z[0].size(); c < n; ++c) {
    Real s = 0;
    std::vector<Real> row(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      s += q[i][c] * y[i];
      for (std::size_t j = 0; j < k; ++j) row[j] += q[i][c] * x[i][j];
    }
    w.push_back(s);
    v.push_back(row);
  }
  const auto one = [&](const std::vector<int> &p) -> Real {
    switch (method) {
      case ModelMethod::kFreedmanLane:
        // The covariates' fit stays with its subjects and only the reduced model's residuals move,
        // after which the full model is refitted.
        return Stat(m, Plus(Permuted(reduced.residual, p), fittedZ), k);
      case ModelMethod::kManly:
        return Stat(m, Permuted(y, p), k);
      case ModelMethod::kTerBraak:
        // Permuted residuals of the full model are added to its fit, then the term's estimated
        // part is taken out. The refitted coefficient is thus centred on zero, not on the
        // estimate.
        return Stat(m, Plus(Plus(Permuted(full.residual, p), fittedM), shift, -1), k);
      case ModelMethod::kDraperStoneman:
        // Only the term's rows move; the outcome and the covariates keep their places.
        return Stat(Join(z, Permuted(x, p)), y, k);
      case ModelMethod::kKennedy:
        // The design holds the term alone, so Stat counts n - k residual degrees of freedom: 7 for
        // eight subjects and a numeric term, where the full model has 4.
        return Stat(xr, Permuted(reduced.residual, p), k);
      case ModelMethod::kHuhJhun:
        return Stat(v, Permuted(w, p), k);
    }
    return 0;
  };
  // Huh-Jhun permutes the projected values, so eight subjects give 5! = 120 arrangements; the
  // other methods permute all eight, 8! = 40320.
  std::vector<int> p(method == ModelMethod::kHuhJhun ? w.size() : n);
  // The ascending start is required: next_permutation goes on in lexicographic order and stops
  // after the last one, so the do loop visits each order once, the identity included.
  std::iota(p.begin(), p.end(), 0);
  Reference ref;
  // For ter Braak the identity would give a statistic of about 0, because the term's estimated
  // part is subtracted, so the observed value comes from the unpermuted outcome.
  ref.observed = method == ModelMethod::kTerBraak ? Stat(m, y, k) : one(p);
  const auto oriented = [&](Real s) {
    // Turns each alternative into "larger is more extreme": an F or a greater-than t is kept, a
    // less-than t is negated, a two-sided t loses its sign.
    return k > 1 || alt == Alternative::kGreater ? s : alt == Alternative::kLess ? -s : std::fabs(s);
  };
  const Real o = oriented(ref.observed);
  do {
    ref.oriented.push_back(oriented(one(p)));
    // The relative slack of 1e-9 counts permutations whose statistic equals the observed one but
    // differs in its last digits after a refit.
    ref.extreme += ref.oriented.back() >= o - 1e-9L * std::fabs(o);
    ++ref.total;
  } while (std::next_permutation(p.begin(), p.end()));
  return ref;
}

struct Case {
  ModelMethod method;
  bool categorical;
  Alternative alternative;
};

constexpr ModelMethod kAllMethods[] = {ModelMethod::kFreedmanLane,   ModelMethod::kManly,   ModelMethod::kTerBraak,
                                       ModelMethod::kDraperStoneman, ModelMethod::kKennedy, ModelMethod::kHuhJhun};

// Six methods with three alternatives for the t and one for the F give 24 cases. The F is left at
// two-sided because RunModel refuses a one-sided F, as kRefusals checks.
std::vector<Case> Cases() {
  std::vector<Case> out;
  for (ModelMethod m : kAllMethods) {
    for (Alternative a : {Alternative::kTwoSided, Alternative::kGreater, Alternative::kLess})
      out.push_back({m, false, a});
    out.push_back({m, true, Alternative::kTwoSided});
  }
  return out;
}

class ModelExact : public testing::TestWithParam<Case> {};

TEST_P(ModelExact, MatchesRefitsOfEveryPermutation) {
  const Case c = GetParam();
  const ModelData d = Data(c.categorical, 8);
  ModelOptions o;
  o.method = c.method;
  o.test.exact = true;
  o.test.alternative = c.alternative;
  o.test.threads = 3;
  const ModelResult r = RunModel(d, o);
  const Reference ref = Brute(d, c.method, c.alternative);
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.evaluated, ref.total);
  EXPECT_EQ(r.outcomes[0].extreme, ref.extreme);
  EXPECT_DOUBLE_EQ(r.outcomes[0].pvalue, static_cast<double>(ref.extreme) / static_cast<double>(ref.total));
  // The reported statistic is the full model's whatever the method.
  const Reference manly = Brute(d, ModelMethod::kManly, c.alternative);
  // Manly's observed value is the plain full-model statistic. It stands in for ref.observed
  // because Kennedy's has other degrees of freedom.
  EXPECT_NEAR(r.outcomes[0].observed, static_cast<double>(manly.observed), 1e-9 * std::fabs(r.outcomes[0].observed));
}

INSTANTIATE_TEST_SUITE_P(AllMethods, ModelExact, testing::ValuesIn(Cases()), [](const auto &info) {
  std::string name = Name(info.param.method);
  name += info.param.categorical ? "_F" : std::string("_t_") + Name(info.param.alternative);
  // Test names may hold only letters, digits and underscores, so hyphens in a method's or
  // alternative's name are replaced.
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// R: lm() refitted over every permutation of the first seven subjects
// (fixtures/model_permutations.R); Kennedy's observed statistic is in its
// own form (n - k residual df), the others the model's.
struct RCase {
  const char *term, *method;
  double observed;
  int64_t extreme, total;
};
// The included file supplies the initializers, so each of its entries must follow the field order
// of RCase.
constexpr RCase kR[] = {
#include "fixtures/model_permutations.inc"
};

TEST(ModelAgainstR, ExactCountsOfLmRefits) {
  for (const RCase &c : kR) {
    SCOPED_TRACE(std::string(c.term) + " " + c.method);
    const bool categorical = std::string(c.term) == "g";
    ModelOptions o;
    o.method = ParseModelMethod(c.method);
    o.test.exact = true;
    // Seven subjects leave 7! = 5040 permutations, or 4! = 24 for Huh-Jhun, whose three covariate
    // columns use up three positions.
    const ModelResult r = RunModel(Data(categorical, 7), o);
    EXPECT_EQ(r.evaluated, c.total);
    EXPECT_EQ(r.outcomes[0].extreme, c.extreme);
    if (o.method != ModelMethod::kKennedy) {
      EXPECT_NEAR(r.outcomes[0].observed, c.observed, 1e-8 * std::fabs(c.observed));
    }
  }
}

// Two outcomes under one set of permutations: each raw p, and the max-T
// adjusted p from the larger of the two statistics of every permutation.
TEST(ModelMaxT, SharesPermutationsAcrossOutcomes) {
  for (const bool categorical : {false, true}) {
    ModelData d = Data(categorical, 8);
    ModelColumn second = d.outcomes[0];
    second.name = "y2";
    second.numbers = {3.1, 2.2, 4.5, 1.9, 2.8, 3.9, 2.5, 3.3};
    d.outcomes.push_back(second);
    ModelOptions o;
    o.test.exact = true;
    const ModelResult r = RunModel(d, o);
    const Reference a = Brute(d, o.method, Alternative::kTwoSided, 0),
                    b = Brute(d, o.method, Alternative::kTwoSided, 1);
    ASSERT_EQ(r.outcomes.size(), 2u);
    // Brings the observed values to the scale of Reference::oriented: a two-sided t is compared by
    // absolute value, while an F is used as it is.
    const Real observed[] = {categorical ? a.observed : std::fabs(a.observed),
                             categorical ? b.observed : std::fabs(b.observed)};
    for (std::size_t j = 0; j < 2; ++j) {
      int64_t most = 0;
      // Index i is the same permutation in a and b, because Brute lists both in lexicographic
      // order. The maximum is therefore taken within one shared permutation.
      for (std::size_t i = 0; i < a.oriented.size(); ++i)
        most += std::max(a.oriented[i], b.oriented[i]) >= observed[j] - 1e-9L * observed[j];
      EXPECT_EQ(r.outcomes[j].extreme, (j == 0 ? a : b).extreme);
      EXPECT_DOUBLE_EQ(r.outcomes[j].maxT, static_cast<double>(most) / static_cast<double>(a.total));
    }
  }
}

// Monte Carlo: resample r's permutation is the same on any number of
// threads, and the counts land near the exact ones.
TEST(ModelMonteCarlo, SameOnAnyThreadCountAndNearExact) {
  for (ModelMethod m : kAllMethods) {
    SCOPED_TRACE(Name(m));
    ModelOptions o;
    o.method = m;
    o.test.resamples = 20000;
    o.test.stream = 7;
    o.test.threads = 1;
    const ModelData d = Data(false, 8);
    const ModelResult one = RunModel(d, o);
    o.test.threads = 4;
    const ModelResult four = RunModel(d, o);
    EXPECT_EQ(one.outcomes[0].extreme, four.outcomes[0].extreme);
    o.test.exact = true;
    const double exact = RunModel(d, o).outcomes[0].pvalue;
    // Four binomial standard errors for 20000 resamples: at an exact p of 0.5 that is about
    // 0.0141. The added 1e-4 keeps some room when p is close to 0 or 1.
    EXPECT_NEAR(one.outcomes[0].pvalue, exact, 4 * std::sqrt(exact * (1 - exact) / 20000) + 1e-4);
    EXPECT_LE(one.outcomes[0].ciLow, one.outcomes[0].pvalue);
    EXPECT_GE(one.outcomes[0].ciHigh, one.outcomes[0].pvalue);
  }
}

// Missing values: refused naming column and line, or their rows left out
// and counted, which tests the rows that remain.
TEST(ModelMissing, RefusedOrOmitted) {
  ModelData d = Data(false, 8);
  d.covariates[1].codes[2] = -1;
  d.lines = {2, 3, 4, 5, 6, 7, 8, 9};
  ModelOptions o;
  o.test.exact = true;
  try {
    RunModel(d, o);
    ADD_FAILURE() << "a missing covariate was not refused";
  } catch (const TestError &e) {
    EXPECT_NE(std::string(e.what()).find("'sex' has a missing value (line 4)"), std::string::npos) << e.what();
  }
  o.test.missing = Missing::kOmit;
  const ModelResult r = RunModel(d, o);
  EXPECT_EQ(r.n, 7);
  EXPECT_EQ(r.dropped, 1);
  ModelData kept = Data(false, 8);
  // The expected data are built by removing the same subject from complete columns. Sex keeps its
  // values in codes, not numbers, so it is handled separately below.
  for (auto *c : {&kept.outcomes[0], &kept.term, &kept.covariates[0]}) c->numbers.erase(c->numbers.begin() + 2);
  kept.covariates[1].codes.erase(kept.covariates[1].codes.begin() + 2);
  EXPECT_EQ(r.outcomes[0].extreme, Brute(kept, o.method, Alternative::kTwoSided).extreme);
}

// One way to spoil valid input: change edits the data or options, and message is a part of the
// error text that must appear.
struct Refusal {
  const char *name;
  void (*change)(ModelData &, ModelOptions &);
  const char *message;
};
const Refusal kRefusals[] = {
    {"collinear",
     [](ModelData &d, ModelOptions &) {
       d.covariates.push_back(d.covariates[0]);
       d.covariates.back().name = "age2";
       // A combination of all three earlier columns, so the message has to name each of them. The
       // first subject gets 2 * 34 + 3 * 0 + 1 = 69.
       for (std::size_t i = 0; i < 8; ++i) d.covariates.back().numbers[i] = 2 * kAge[i] + 3 * kSex[i] + 1;
     },
     "column 'age2' is a linear combination of the intercept, 'age' and 'sex[M]'"},
    {"term in the covariates' span",
     [](ModelData &d, ModelOptions &) {
       // Built from the intercept and age alone, which is why the expected message leaves out sex.
       // Age 34 gives 5 - 17 = -12.
       for (std::size_t i = 0; i < 8; ++i) d.term.numbers[i] = 5 - kAge[i] / 2;
     },
     "column 'x' is a linear combination of the intercept and 'age'"},
    {"constant term", [](ModelData &d, ModelOptions &) { d.term.numbers.assign(8, 2.5); },
     "column 'x' is a linear combination of the intercept"},
    {"too few subjects", [](ModelData &d, ModelOptions &) { d = Data(true, 6); },
     "6 subjects for a model of 5 columns (the intercept included): at least 7"},
    {"one-sided F",
     [](ModelData &d, ModelOptions &o) {
       d = Data(true, 8);
       o.test.alternative = Alternative::kGreater;
     },
     "tested by an F, which has one tail"},
    {"exact beyond the cap",
     [](ModelData &d, ModelOptions &) {
       for (auto *c : {&d.outcomes[0], &d.term, &d.covariates[0]})
         c->numbers.insert(c->numbers.end(), c->numbers.begin(), c->numbers.end());
       d.covariates[1].codes.insert(d.covariates[1].codes.end(), kSex.begin(), kSex.end());
     },
     "16! permutations of 16 positions exceed max_exact (1000000)"},
    {"text outcome", [](ModelData &d, ModelOptions &) { d.outcomes[0] = d.covariates[1]; },
     "the outcome 'sex' is not numeric"},
    {"unequal columns", [](ModelData &d, ModelOptions &) { d.covariates[0].numbers.pop_back(); },
     "column 'age' has 7 values and 'x' has 8"},
};

TEST(ModelRefusals, NameTheProblem) {
  for (const Refusal &c : kRefusals) {
    SCOPED_TRACE(c.name);
    // Fresh data and options for each case, so one change cannot leak into the next. The change
    // runs last and may replace the data entirely.
    ModelData d = Data(false, 8);
    ModelOptions o;
    o.test.exact = true;
    c.change(d, o);
    try {
      RunModel(d, o);
      ADD_FAILURE() << "not refused";
    } catch (const TestError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
