/*
 * Wraps the permutation test for C callers: it checks the raw arguments, translates them into
 * Options, runs the test and copies the result into caller-owned memory. Failures inside the run
 * become return codes and a message in the caller's buffer, so standard exceptions don't cross the
 * C boundary.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "PermutationTest.h"
#include "quibrel_host.h"

namespace {

void SetError(char *error, size_t size, const char *message) {
  if (error == nullptr || size == 0) return;
  // Keeps one byte for the terminator, so a size of 4 turns "unknown" into "unk".
  const size_t n = std::min(size - 1, std::strlen(message));
  std::memcpy(error, message, n);
  error[n] = '\0';
}

}  // namespace

extern "C" int quibrel_permutation_test(const double *x, int32_t n1, const double *y, int32_t n2,
                                        const quibrel_test_options *options, double *null_distribution,
                                        int64_t null_capacity, quibrel_test_result *result, char *error,
                                        size_t error_size) {
  using namespace quibrel::host;
  try {
    // A null array is accepted when its count is zero.
    if (options == nullptr || result == nullptr || n1 < 0 || n2 < 0 || (n1 > 0 && x == nullptr) ||
        (n2 > 0 && y == nullptr))
      throw TestError("missing or negative arguments");
    if (options->statistic != QUIBREL_STATISTIC_T && options->statistic != QUIBREL_STATISTIC_DIFF)
      throw TestError("unknown statistic");
    if (options->alternative < QUIBREL_TWO_SIDED || options->alternative > QUIBREL_LESS)
      throw TestError("unknown alternative");
    Options o;
    o.statistic = options->statistic == QUIBREL_STATISTIC_T ? Statistic::kStudentT : Statistic::kDifferenceOfMeans;
    o.alternative = options->alternative == QUIBREL_GREATER ? Alternative::kGreater
                    : options->alternative == QUIBREL_LESS  ? Alternative::kLess
                                                            : Alternative::kTwoSided;
    o.resamples = options->resamples;
    o.stream = options->stream;
    o.exact = options->exact != 0;
    o.keepNullDistribution = null_distribution != nullptr;
    const Result r = RunPermutationTest({x, static_cast<size_t>(n1)}, {y, static_cast<size_t>(n2)}, o);
    if (null_distribution != nullptr) {
      // The needed size is known after the run; a short buffer throws before anything is written
      // to it or to result.
      if (null_capacity < static_cast<int64_t>(r.nullDistribution.size()))
        throw TestError("the null distribution buffer is too small");
      std::copy(r.nullDistribution.begin(), r.nullDistribution.end(), null_distribution);
    }
    *result = {r.observed, r.mean1, r.mean2, r.pvalue, r.ciLow, r.ciHigh, r.hasInterval ? kConfidenceLevel : 0.0,
               r.extreme, r.evaluated, r.exact ? 1 : 0, r.hasInterval ? 1 : 0};
    return 0;
  } catch (const std::bad_alloc &) {
    // bad_alloc derives from std::exception, so its handler must come first for code 2 to be
    // returned rather than 1.
    SetError(error, error_size, "out of memory");
    return 2;
  } catch (const std::exception &e) {
    SetError(error, error_size, e.what());
    return 1;
  }
}

extern "C" int64_t quibrel_count_splits(int32_t n1, int32_t n2, int64_t limit) {
  if (n1 < 0 || n2 < 0) return -1;
  return quibrel::host::CountSplits(n1, n2, limit);
}

extern "C" int64_t quibrel_default_resamples(void) { return quibrel::host::kDefaultResamples; }
extern "C" int64_t quibrel_max_exact_splits(void) { return quibrel::host::kMaxExactSplits; }
