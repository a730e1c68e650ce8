/* The whole randomisation test behind a C interface, for hosts that want the
 * command-line tool's exact results (p-value, interval, null distribution)
 * without re-implementing them: the Python binding uses it. */
#ifndef QUIBREL_HOST_H
#define QUIBREL_HOST_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUIBREL_HOST_API __attribute__((visibility("default")))
#else
#define QUIBREL_HOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { QUIBREL_STATISTIC_T = 0, QUIBREL_STATISTIC_DIFF = 1 };
enum { QUIBREL_TWO_SIDED = 0, QUIBREL_GREATER = 1, QUIBREL_LESS = 2 };

typedef struct {
  int32_t statistic;   /* QUIBREL_STATISTIC_* */
  int32_t alternative; /* QUIBREL_TWO_SIDED, QUIBREL_GREATER, QUIBREL_LESS */
  int64_t resamples;   /* Monte Carlo resamples (ignored when exact) */
  int32_t stream;      /* InitRan3 count */
  int32_t exact;       /* nonzero: every split */
} quibrel_test_options;

typedef struct {
  double observed, mean1, mean2, pvalue, ci_low, ci_high, confidence_level;
  int64_t extreme;   /* statistics at least as extreme as the observed one */
  int64_t evaluated; /* resamples, or splits when exact */
  int32_t exact, has_interval;
} quibrel_test_result;

/* Runs the test. null_distribution, when not NULL, receives the resampled
 * (or enumerated) statistics and must hold null_capacity >= evaluated
 * entries. Returns 0, or a nonzero code with a one-line reason in error:
 * 1 bad arguments or data, 2 out of memory. */
QUIBREL_HOST_API int quibrel_permutation_test(const double *x, int32_t n1, const double *y, int32_t n2,
                                              const quibrel_test_options *options, double *null_distribution,
                                              int64_t null_capacity, quibrel_test_result *result, char *error,
                                              size_t error_size);

/* The number of splits of n1 + n2 values into groups of n1 and n2, or -1
 * above limit. */
QUIBREL_HOST_API int64_t quibrel_count_splits(int32_t n1, int32_t n2, int64_t limit);

/* Defaults shared with the command-line tool. */
QUIBREL_HOST_API int64_t quibrel_default_resamples(void);
QUIBREL_HOST_API int64_t quibrel_max_exact_splits(void);

#ifdef __cplusplus
}
#endif

#endif
