// Data as the user wrote them. A reading such as 1013.2 or 1700000000.4 is
// not a double: it is a decimal, and its double is off by up to half an ulp
// of the reading, which at an offset (timestamps, pressures, coordinates) is
// far more than the rounding the tie rule allows for. When every value of a
// run is the double nearest to a whole number of steps 10^-d, the run is
// carried out on those whole numbers instead, counted from a point of the
// grid amid the data: every sum of them is exact, so splits that tie in
// exact arithmetic on the written data tie here too, at any offset, and the
// same draws give the same p-value at offset 0 and at 1.7e9. Results in the
// data's units are mapped back (a difference divided by the step count, a
// location from the grid's origin).
#ifndef QUIBREL_ENGINE_DECIMAL_H
#define QUIBREL_ENGINE_DECIMAL_H

#include <span>
#include <string>
#include <vector>

#include "Options.h"

namespace quibrel::engine::detail {

// The most decimals a grid has: 10^22 is the largest power of ten a double
// holds exactly.
inline constexpr int kMostGridDecimals = 22;
// Whole numbers of steps stay below 2^50: x * 10^d then rounds to the right
// one (its error is below a quarter), and sums of millions of them stay
// exact in a double's 53 bits or in compensated sums.
inline constexpr double kMostSteps = 0x1p50;

class DecimalGrid {
 public:
  // The grid that fits every finite value (NaN is skipped; an infinity, or
  // a value off every grid of at most kMostGridDecimals, gives none). origin:
  // where the whole numbers count from, a value of the grid (it must fit as
  // well); by default the grid point nearest the middle of the data.
  static DecimalGrid Find(std::span<const std::span<const double>> runs, std::span<const double> also = {});
  static DecimalGrid Find(std::span<const std::span<const double>> runs, std::span<const double> also, double origin);

  bool Found() const { return found_; }
  int Decimals() const { return decimals_; }
  // x as whole steps from the origin, exactly (NaN stays NaN); x on the grid.
  double Whole(double x) const;
  // A difference of data values (a shift, a mean difference) in whole steps.
  double Steps(double x) const;
  // Back in the data's units: a difference of steps, and a location counted
  // from the origin (one rounding each).
  double Units(double steps) const { return steps / scale_; }
  double Location(double steps) const { return (originSteps_ + steps) / scale_; }
  // The mean in the data's units of whole steps (NaN skipped), correctly
  // rounded while its sum and count stay below 2^53.
  double Mean(std::span<const double> wholes) const;
  // Each run's Mean; matched runs (paired, association) over the positions
  // where no run is missing, as the test keeps them.
  std::vector<double> Means(std::span<const std::span<const double>> wholes, bool matched) const;
  // Run j's Mean over the positions where no run is missing (the other runs
  // need not be on this grid).
  double MatchedMean(std::span<const std::span<const double>> runs, std::size_t j) const;
  // Every value of each run as Whole gives it.
  std::vector<std::vector<double>> Wholes(std::span<const std::span<const double>> runs) const;
  // "decimal steps of 0.01", for the result's note on ties.
  std::string Describe() const;

 private:
  bool found_ = false;
  int decimals_ = 0;
  double scale_ = 1;        // 10^decimals, exact
  double originSteps_ = 0;  // the origin as whole steps from zero
};

// What a result says about ties: decided exactly on the decimals as written,
// or within a few rounding units of the values as read.
std::string TiesOnGrid(const DecimalGrid &grid);
extern const char *const kTiesAsRead;

}  // namespace quibrel::engine::detail

#endif
