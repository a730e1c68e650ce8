#include "Decimal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quibrel::engine::detail {

const char *const kTiesAsRead = "within rounding of the values as read (not decimals of one step)";

namespace {

// x is the double nearest to a whole number of steps of 1 / scale, which
// stays below kMostSteps: the product rounds to it (see kMostSteps), and the
// quotient, one correctly rounded division, gives x back.
bool OnGrid(double x, double scale) {
  const double whole = std::nearbyint(x * scale);
  return std::fabs(whole) < kMostSteps && whole / scale == x;
}

}  // namespace

DecimalGrid DecimalGrid::Find(std::span<const std::span<const double>> runs, std::span<const double> also) {
  return Find(runs, also, std::numeric_limits<double>::quiet_NaN());
}

DecimalGrid DecimalGrid::Find(std::span<const std::span<const double>> runs, std::span<const double> also,
                              double origin) {
  DecimalGrid grid;
  // Whether every value of the runs and of `also` passes.
  const auto every = [&](auto &&passes) {
    for (const auto &run : runs)
      for (double x : run)
        if (!passes(x)) return false;
    return std::all_of(also.begin(), also.end(), passes);
  };
  double largest = 0;
  bool any = false;
  const bool finite = every([&](double x) {
    if (std::isnan(x)) return true;
    if (!std::isfinite(x)) return false;
    largest = std::max(largest, std::fabs(x));
    any = true;
    return true;
  });
  if (!finite || !any) return grid;
  // The decimals only grow: a value on the grid of 10^-d is on every finer
  // one whose step counts still fit.
  int d = 0;
  double scale = 1;
  const auto fits = [&](double x) {
    if (std::isnan(x)) return true;
    while (!OnGrid(x, scale)) {
      if (++d > kMostGridDecimals) return false;
      scale *= 10;  // exact up to 10^22
      if (largest * scale >= kMostSteps) return false;
    }
    return true;
  };
  if (!every(fits)) return grid;
  if (!std::isnan(origin) && !fits(origin)) return grid;

  grid.found_ = true;
  grid.decimals_ = d;
  grid.scale_ = scale;
  if (!std::isnan(origin)) {
    grid.originSteps_ = std::nearbyint(origin * scale);
  } else {
    // The middle of the range keeps the whole numbers (and the squares the
    // statistics form of them) as small as any one origin can.
    double low = kMostSteps, high = -kMostSteps;
    for (const auto &run : runs)
      for (double x : run)
        if (!std::isnan(x))
          low = std::min(low, std::nearbyint(x * scale)), high = std::max(high, std::nearbyint(x * scale));
    grid.originSteps_ = std::nearbyint((low + high) / 2);
  }
  return grid;
}

double DecimalGrid::Whole(double x) const { return std::nearbyint(x * scale_) - originSteps_; }

double DecimalGrid::Steps(double x) const { return std::nearbyint(x * scale_); }

double DecimalGrid::Mean(std::span<const double> wholes) const {
  __extension__ using Int128 = __int128;
  Int128 sum = 0;
  int64_t n = 0;
  for (double w : wholes)
    if (!std::isnan(w)) sum += static_cast<Int128>(w), ++n;  // whole, below 2^51
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  // (origin n + sum) / (n 10^d): one division of two whole numbers.
  const Int128 numerator = sum + static_cast<Int128>(originSteps_) * n;
  const Int128 denominator = static_cast<Int128>(n) * static_cast<Int128>(scale_);
  const Int128 exact = Int128{1} << 53;
  if (numerator < exact && -numerator < exact && denominator < exact)
    return static_cast<double>(numerator) / static_cast<double>(denominator);
  return static_cast<double>(static_cast<long double>(numerator) / static_cast<long double>(denominator));
}

double DecimalGrid::MatchedMean(std::span<const std::span<const double>> runs, std::size_t j) const {
  std::vector<double> kept;
  for (std::size_t i = 0; i < runs[j].size(); ++i)
    if (std::none_of(runs.begin(), runs.end(), [&](const auto &other) { return std::isnan(other[i]); }))
      kept.push_back(runs[j][i]);
  return Mean(kept);
}

std::vector<double> DecimalGrid::Means(std::span<const std::span<const double>> wholes, bool matched) const {
  std::vector<double> means;
  for (std::size_t j = 0; j < wholes.size(); ++j) means.push_back(matched ? MatchedMean(wholes, j) : Mean(wholes[j]));
  return means;
}

std::vector<std::vector<double>> DecimalGrid::Wholes(std::span<const std::span<const double>> runs) const {
  std::vector<std::vector<double>> out(runs.size());
  for (std::size_t j = 0; j < runs.size(); ++j) {
    out[j].reserve(runs[j].size());
    for (double x : runs[j]) out[j].push_back(Whole(x));
  }
  return out;
}

std::string DecimalGrid::Describe() const {
  if (decimals_ == 0) return "whole numbers";
  return fmt::format("decimal steps of 0.{}1", std::string(static_cast<std::size_t>(decimals_ - 1), '0'));
}

std::string TiesOnGrid(const DecimalGrid &grid) {
  return grid.Found() ? fmt::format("exact on the data as written ({})", grid.Describe()) : kTiesAsRead;
}

}  // namespace quibrel::engine::detail
