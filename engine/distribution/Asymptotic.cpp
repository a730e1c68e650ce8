/*
 * Turns the observed statistic of a prepared test into a z score or a chi-squared value and reads
 * its p-value from that law's tail. CheckApproximation turns away option clashes and unsupported
 * statistics; Approximate then picks the variance formula by the statistic's comparison kind. The
 * z branches pass through Normal, which rejects an undefined score, and share the tail and sign
 * steps at the end, while the between-groups branch returns early with its own degrees of freedom.
 * No state is kept between calls.
 */
#include "Asymptotic.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <boost/math/special_functions/gamma.hpp>
#include <fmt/format.h>

#include "Prepared.h"

namespace quibrel::engine::detail {
namespace {

// Per run of tied values: sum t (t - 1) (2t + 5), t (t - 1) and
// t (t - 1) (t - 2), the terms of Kendall's variance with ties.
struct TieSums {
  double v5 = 0, v1 = 0, v2 = 0;
};

TieSums TiesOf(std::span<const double> values) {
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  TieSums s;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    // Runs are found by exact equality after sorting, and a lone value adds nothing to the three
    // sums. For 1, 2, 2, 2 the run of t = 3 gives v5 = 3 * 2 * 11 = 66, v1 = 6 and v2 = 6.
    const auto t = static_cast<double>(j - i);
    s.v5 += t * (t - 1) * (2 * t + 5);
    s.v1 += t * (t - 1);
    s.v2 += t * (t - 1) * (t - 2);
    i = j;
  }
  return s;
}

double Normal(double z, const char *statistic) {
  // Callers divide by the standard deviation without checking it, so a zero variance arrives here
  // as an infinity or NaN.
  if (!std::isfinite(z))
    throw TestError(
        fmt::format("asymptotic: the {} statistic's permutation variance is zero (no variation to "
                    "approximate)",
                    statistic));
  return z;
}

}  // namespace

namespace {
// These cases must match those of the switch in Approximate: a kind listed only here would pass
// the check and then be refused there.
bool HasApproximation(const StatisticDef &def) {
  switch (def.comparison) {
    case Comparison::kGroup1Sum:
    case Comparison::kSignedSum:
    case Comparison::kWithinSquares:
    case Comparison::kBetweenSquares:
    case Comparison::kCrossProduct:
    case Comparison::kConcordance:
    case Comparison::kPairCount:
    case Comparison::kScoredSum:
      return true;
    default:
      return false;
  }
}
}  // namespace

void CheckApproximation(const Options &options, const StatisticDef &def) {
  if (options.exact)
    throw OptionError("exact and asymptotic exclude each other: choose one (or neither, for Monte Carlo)");
  if (!HasApproximation(def))
    throw OptionError(
        fmt::format("asymptotic: the {} statistic has no permutation moments to approximate with "
                    "(sums of scores, F, kruskal and the correlations have); use Monte Carlo "
                    "resampling or exact",
                    def.name));
}

double NormalPValue(double z, Alternative alternative) {
  switch (alternative) {
    case Alternative::kGreater:
      // Taking the tail from erfc, rather than as one less the lower tail, keeps small p-values
      // from cancelling to zero at large z.
      return std::erfc(z / std::numbers::sqrt2) / 2;
    case Alternative::kLess:
      return std::erfc(-z / std::numbers::sqrt2) / 2;
    case Alternative::kTwoSided:
      break;
  }
  return std::min(1.0, std::erfc(std::fabs(z) / std::numbers::sqrt2));
}

double ChiSquaredPValue(double x, int64_t df) {
  if (!(x > 0)) return 1;
  // The upper tail is the regularised gamma function Q(df / 2, x / 2); for df = 2 and x = 6 it is
  // exp(-3), about 0.0498.
  return boost::math::gamma_q(static_cast<double>(df) / 2, x / 2);
}

Approximation Approximate(const Prepared &p, Evaluation observed, Alternative alternative) {
  const Sample &s = p.sample;
  const StatisticDef &def = *p.def;
  const auto n = static_cast<double>(s.n());
  Approximation a;
  switch (def.comparison) {
    case Comparison::kGroup1Sum: {
      const auto n1 = static_cast<double>(s.sizes[0]);
      // For values 1, 2, 3, 4 and n1 = 2 this is 2 * 2 / (4 * 3) * 5 = 1.67, the variance of the
      // six possible group sums.
      const double variance = n1 * (n - n1) / (n * (n - 1)) * Moments(s.values).squares;
      a.statistic = Normal((observed.key - s.keyCentre) / std::sqrt(variance), def.name);
      break;
    }
    case Comparison::kSignedSum: {
      CompensatedSum squares;
      for (double u : s.values) squares.Add(u * u);
      a.statistic = Normal(observed.key / std::sqrt(squares.Value()), def.name);
      break;
    }
    case Comparison::kWithinSquares:
    case Comparison::kBetweenSquares: {
      // Two-pass: each group's mean, then its squared distance from the
      // pooled one, which stays accurate when the groups nearly agree.
      const TwoPass all = Moments(s.values);
      CompensatedSum between;
      for (std::size_t j = 0; j < s.sizes.size(); ++j) {
        // Relies on the values lying group by group, group j starting at offsets[j].
        const std::span<const double> g(s.values.data() + s.offsets[j], static_cast<std::size_t>(s.sizes[j]));
        const double d = Moments(g).mean - all.mean;
        between.Add(static_cast<double>(s.sizes[j]) * d * d);
      }
      if (!(all.squares > 0))
        throw TestError(fmt::format("asymptotic: all values are equal: the {} statistic is undefined", def.name));
      // Groups {1, 2} and {3, 4} give 3 * 4 / 5 = 2.4 on 1 degree of freedom. Neither the observed
      // key nor the alternative is used in this branch.
      a.statistic = (n - 1) * between.Value() / all.squares;
      a.df = static_cast<int64_t>(s.sizes.size()) - 1;
      a.pvalue = ChiSquaredPValue(a.statistic, a.df);
      return a;
    }
    case Comparison::kCrossProduct:
      // Works from the coefficient itself, not the key: r = 0.5 with n = 17 gives z = 2.
      a.statistic = Normal(observed.value * std::sqrt(n - 1), def.name);
      break;
    case Comparison::kScoredSum:
      a.statistic = Normal(observed.value, def.name);
      break;  // lbl: Z already
    case Comparison::kPairCount: {
      // Var J over the relabellings with the values' ties (Lehmann's form):
      // the terms of N, of the group sizes and of the tie runs, on 72, and
      // two products of sizes and ties. The key is 2J, its centre 2 E[J].
      TieSums g;
      // Each group enters the variance as a tie run of its size would, because pairs inside a
      // group are not compared.
      for (int64_t size : s.sizes) {
        const auto m = static_cast<double>(size);
        g.v5 += m * (m - 1) * (2 * m + 5), g.v1 += m * (m - 1), g.v2 += m * (m - 1) * (m - 2);
      }
      const TieSums x = TiesOf(s.values);
      double variance = (n * (n - 1) * (2 * n + 5) - g.v5 - x.v5) / 72 + g.v1 * x.v1 / (8 * n * (n - 1));
      // With n = 2 the divisor would be zero, and the term has nothing to add since no run can
      // hold three.
      if (n > 2) variance += g.v2 * x.v2 / (36 * n * (n - 1) * (n - 2));
      a.statistic = Normal((observed.key - s.keyCentre) / 2 / std::sqrt(variance), def.name);
      break;
    }
    case Comparison::kConcordance: {
      // Var S over the n! orders of y, both variables' ties kept (Kendall).
      const TieSums x = TiesOf(p.raw[0]), y = TiesOf(p.raw[1]);
      // Without ties only the first term counts: n = 3 gives 3 * 2 * 11 / 18 = 3.67.
      const double variance = (n * (n - 1) * (2 * n + 5) - x.v5 - y.v5) / 18 +
                              x.v2 * y.v2 / (9 * n * (n - 1) * (n - 2)) + x.v1 * y.v1 / (2 * n * (n - 1));
      a.statistic = Normal(observed.key / std::sqrt(variance), def.name);
      break;
    }
    default:
      throw OptionError(fmt::format("asymptotic: no approximation for the {} statistic", def.name));
  }
  a.pvalue = NormalPValue(a.statistic, alternative);
  // The p-value is taken before this flip, since the alternative refers to the unflipped
  // direction; flipping first would swap the greater and less tails.
  if (def.reversed) a.statistic = -a.statistic;  // the scores' own sign (StatisticDef::reversed)
  return a;
}

}  // namespace quibrel::engine::detail
