// A whole two-sample randomisation test through the library's routines: the
// observed statistic in two-series mode, then either resampled splits
// (Melange + pooled-mode StatistiqueTest) or every split enumerated. Shared
// by the command-line tool and the Python binding, so both give the same
// numbers for the same inputs and options.
#ifndef QUIBREL_HOST_PERMUTATION_TEST_H
#define QUIBREL_HOST_PERMUTATION_TEST_H

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quibrel::host {

enum class Statistic { kStudentT, kDifferenceOfMeans };
enum class Alternative { kTwoSided, kGreater, kLess };

inline constexpr int64_t kDefaultResamples = 9999;
inline constexpr int32_t kDefaultStream = 0;
inline constexpr int64_t kMaxExactSplits = 1000000;
inline constexpr double kConfidenceLevel = 0.99;
// Resampled statistics within this many machine epsilons (relative to the
// observed value) count as ties: the same split summed in another order.
inline constexpr double kTieEpsilons = 100.0;

struct Options {
  Statistic statistic = Statistic::kStudentT;
  Alternative alternative = Alternative::kTwoSided;
  int64_t resamples = kDefaultResamples;
  int32_t stream = kDefaultStream;
  bool exact = false;
  bool keepNullDistribution = false;
};

struct Result {
  double observed = 0, mean1 = 0, mean2 = 0;
  int64_t extreme = 0;    // b: statistics at least as extreme as the observed one
  int64_t evaluated = 0;  // resamples, or the number of splits when exact
  double pvalue = 0;
  bool hasInterval = false;
  double ciLow = 0, ciHigh = 0;
  bool exact = false;
  std::vector<double> nullDistribution;  // when asked for
};

// Bad arguments or data for which the test is undefined; the message says why.
class TestError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Called now and then with (done, total); returning false is not supported:
// the run always completes.
using Progress = std::function<void(int64_t done, int64_t total)>;

// Throws TestError unless 1 <= resamples <= 2^31 - 1.
void CheckResamples(int64_t resamples);

Result RunPermutationTest(std::span<const double> group1, std::span<const double> group2, const Options &options,
                          const Progress &progress = {});

// b counted against the observed value with the tie tolerance above.
bool AtLeastAsExtreme(double resampled, double observed, Alternative alternative);

// (b + 1) / (R + 1) and its Clopper-Pearson interval for b of R at kConfidenceLevel.
double MonteCarloPValue(int64_t extreme, int64_t resamples);
void ClopperPearson(int64_t successes, int64_t trials, double level, double *low, double *high);

// The number of ways to choose n1 of n1 + n2, or -1 if it exceeds limit.
int64_t CountSplits(int32_t n1, int32_t n2, int64_t limit);

const char *Name(Statistic statistic);
const char *Name(Alternative alternative);

}  // namespace quibrel::host

#endif
