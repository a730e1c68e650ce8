/* quibrel_engine.h: the whole randomisation test behind a C interface.
 *
 * This is the one engine behind every front end: the quibrel command, the
 * Python package and the R package call it and translate its errors; none of
 * them re-validates its arguments or retypes its limits (they list
 * quibrel_limit_at's table). Installed with libquibrel_engine.so.1; the exported
 * symbols are exactly the functions declared here.
 *
 * Designs and statistics (names are passed as strings, so that no binding
 * mirrors an enum):
 *   design "independent"  k >= 2 groups of values. Two groups (group 1 - mu
 *                         against group 2): statistic "t" (pooled Student t,
 *                         default; estimate the difference of means with
 *                         the interval for a shift, diff's, as both order
 *                         splits alike), "diff" (mean 1 - mean 2), "welch",
 *                         "median" (median 1 - median 2), "ranksum" (W, the
 *                         Mann-Whitney form of group 1's rank sum: rank sum
 *                         - n1 (n1 + 1) / 2, as R's wilcox.test reports it;
 *                         mid-ranks). Three or more: "F" (one-way analysis
 *                         of variance, default), "kruskal" (Kruskal-Wallis
 *                         H, mid-ranks); mu must be 0.
 *                         Trend along the groups' order (k >= 2, every
 *                         alternative, "greater" increasing with the order,
 *                         mu 0): "jt" (Jonckheere-Terpstra J: over pairs of
 *                         groups i < j, the pairs x in i, y in j with x < y,
 *                         ties counting 1/2; two-sided by distance from
 *                         E[J] = (N^2 - sum n_j^2) / 4; O(N log N) a
 *                         resample), "lbl" (linear-by-linear association:
 *                         T = sum_i score(group of i) y_i, reported as
 *                         Z = (T - E[T]) / sqrt(Var[T]) with the permutation
 *                         moments, as coin's independence_test; group scores
 *                         from options.scores, by default 1 .. k). Exact by
 *                         enumeration within max_exact (neither is counted
 *                         beyond it). Screens refuse both.
 *   design "paired"       2 groups of equal length; the differences x - y - mu are
 *                         tested by sign flips: "t" (one-sample t, default),
 *                         "mean", "signedrank" (Wilcoxon V, mid-ranks).
 *   design "one-sample"   1 group, x - mu tested by sign flips, as "paired".
 *   design "association"  2 groups of equal length, x and y matched by
 *                         position (n pairs, at least 3); y is permuted
 *                         against x: "pearson" (r, default), "spearman"
 *                         (rho, mid-ranks), "kendall" (tau-b, ties as R's
 *                         cor(method = "kendall")). The estimate is the
 *                         correlation itself, with Fisher's z interval
 *                         (normal approximation) for r from 4 pairs on.
 *                         Missing values drop their pair; a constant x or
 *                         y is refused; mu must be 0. Exact: all n!
 *                         orders (within max_exact: n <= 9). Each resample
 *                         is one permutation of n positions: the library
 *                         engine's shuffle exactly as for independent
 *                         groups, or the large engine's whole shuffle.
 *   design "complete-blocks"  k >= 2 groups (treatments) of equal length b
 *                         >= 2, the m-th value of every group in block m
 *                         (paired is its case k = 2). Each block's k values
 *                         are permuted among the treatments, independently
 *                         block by block: "friedman" (default; Friedman's
 *                         chi-squared with mid-ranks within blocks and R's
 *                         friedman.test tie correction; effect size Kendall's
 *                         W = chi2 / (b (k - 1))), "quade" (Quade's F as R's
 *                         quade.test forms it; +inf where every block's
 *                         ranks are explained, where R gives NaN), "page"
 *                         (Page's L = sum_j j R_j over the treatments in the
 *                         order given, R_j their rank sums; "greater" is an
 *                         increasing trend, two-sided measured from E[L] =
 *                         b k (k + 1)^2 / 4), "rcbd" (the F of the two-way
 *                         analysis without interaction, treatments against
 *                         the residual). friedman, quade and rcbd take only
 *                         "two-sided" (large is extreme). A missing value is
 *                         refused, or with missing="omit" drops its whole
 *                         block; values equal within every block are
 *                         refused; mu must be 0. Monte Carlo resample r
 *                         shuffles block 1, 2, ... in turn with the large
 *                         engine's words of (stream, r) (its whole shuffle
 *                         of k positions); exact: all (k!)^b relabellings
 *                         (within max_exact). group_means and group_sizes
 *                         describe the treatments over the blocks tested.
 *
 * Alternatives: "two-sided" (also "two.sided"), "greater" (group 1 larger,
 * or differences above zero), "less". k-group statistics are one-sided by
 * nature (large is extreme) and take only "two-sided".
 *
 * Decimals: when every value of a run (and mu) is the double nearest to a
 * whole number of one decimal step 10^-d (d <= 22, within 2^50 steps of
 * zero), the run is made on those whole numbers, counted from a grid point
 * amid the data: ties are then decided on the data as written, at any
 * offset, and results in the data's units are mapped back (group means
 * correctly rounded). Association takes a grid for x and one for y; screens
 * one a variable (one for all where diff, median or mean, or a nonzero mu,
 * meet across variables). quibrel_result.ties says which way ties went.
 *
 * Ties: a resample counts as at least as extreme when its statistic equals
 * the observed one in exact arithmetic, whatever order its sums were formed
 * in. Each statistic is compared through a key that orders splits as it
 * does, formed with compensated sums ("64 units": 64 rounding units):
 *
 *   statistics             key                                 tolerance
 *   t, diff, ranksum       sum of group 1                      64 units of sum |x|
 *   sign flips             sum of signed differences           64 units of sum |d|
 *   F                      within-group sum of squares         64 units of the observed key
 *                          (smaller is more extreme)
 *   kruskal                between-group squares of ranks      64 units of the observed key
 *   pearson, spearman      sum x_i y_i, centred                64 units of sqrt(sum x^2 sum y^2)
 *   lbl                    sum_j c_j S_j, c_j centred scores   64 units of max |c_j| sum |x|
 *   rcbd                   treatments' sum of squares          64 units of it and of sum |x|
 *   kendall, jt, friedman, concordance, 2J, sums of doubled    none: whole numbers
 *   quade, page            mid-ranks
 *   welch, median          the value itself                    1e-10 relative; median 64
 *                                                              units of the largest value
 *
 * Independent groups are centred on their pooled median (of an even sample
 * of them past 65536 values) before any statistic is formed: no statistic
 * moves, and large offsets do not cancel; sign flips work on the
 * differences. Data whose largest magnitude lies outside [2^-256, 2^256]
 * are first divided by a power of two, exactly; results in the data's
 * units are reported in them. Group means, the difference of means and the
 * effect sizes come from compensated means accurate to a few rounding units
 * at any offset. Infinite statistics (groups constant within, different
 * between) are ordered like any other; an observed statistic that is
 * undefined (NaN) is an error.
 *
 * Threads: every function here may be called from any number of threads at
 * once. Each run owns its generator, scratch and results; concurrent runs
 * share nothing but the caller's input arrays, which they only read, and
 * give bit for bit the answers they give alone. Each run needs its own
 * options, result, error and null-distribution buffers (options may be
 * shared when no thread writes them). A run may use several threads of its
 * own (options.threads); the progress callback is called only on the
 * thread that called quibrel_test. The library's exported routines
 * (Quibrel1.h) keep their one process-wide generator: they are not used
 * here.
 */
#ifndef QUIBREL_ENGINE_H
#define QUIBREL_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUIBREL_ENGINE_API __attribute__((visibility("default")))
#else
#define QUIBREL_ENGINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of quibrel_test and quibrel_count_statistics. */
enum { QUIBREL_OK = 0, QUIBREL_EINVAL = 1, QUIBREL_ENOMEM = 2, QUIBREL_ECANCELLED = 3 };

/* NULL strings take the default; fill with quibrel_options_init first. */
typedef struct {
  const char *design;      /* "independent" | "paired" | "one-sample" | "association" | "complete-blocks" */
  const char *statistic;   /* see above; NULL: the design's default */
  const char *alternative; /* "two-sided" | "two.sided" | "greater" | "less" */
  const char *engine;      /* "auto" | "library" | "large" */
  const char *missing;     /* "raise" (NaN is an error) | "omit" (NaN dropped) */
  int64_t resamples;       /* Monte Carlo resamples; ignored when exact */
  int64_t stream;          /* random stream, 0 .. max_stream */
  double mu;               /* hypothesised location (one-sample), mean
                              difference (paired) or shift of group 1 */
  double conf_level;       /* of the interval for the effect, in (0, 1) */
  int32_t exact;           /* nonzero: every split or sign pattern, enumerated
                              (or beyond max_exact counted, see quibrel_result) */
  int32_t threads;         /* 0: every core the process may use */
  const char *two_sided;   /* "distance" (default): |T - centre| >= |t - centre|;
                              "doubled": twice the smaller one-sided p, at most 1 */
  const char *zero_method; /* signedrank: "wilcoxon" (default) drops zero differences
                              before ranking; "pratt" ranks them, with no sign */
  int32_t asymptotic;      /* nonzero: no resampling; p from the normal law (k
                              groups: chi-squared, k - 1 df) with the permutation
                              distribution's own mean and variance: z = (T - E T) /
                              sqrt(Var T) for sums of scores, (N - 1) SS_between /
                              SS_total for F and kruskal, r sqrt(n - 1) for pearson
                              and spearman, S / sqrt(Var S) with ties for kendall,
                              (J - E J) / sqrt(Var J) with ties for jt, lbl's Z;
                              within blocks the z or quadratic form reported (on
                              the rank of V degrees of freedom); no
                              continuity correction. Refused with exact, and for
                              welch and median. Screens: BH and BY only. */
  const double *scores;    /* lbl: score_count scores, one a group in the groups'
                              order (score_count must equal k); NULL or
                              score_count 0: 1, 2, ..., k. Refused for any other
                              statistic. */
  int64_t score_count;
  const char *block_ranks; /* ranksum and kruskal within blocks (quibrel_test_blocked):
                              "within" (NULL: the default) mid-ranks within each block,
                              unweighted; "van-elteren" the same divided by n_b + 1,
                              n_b the block's size (van Elteren's statistic); "overall"
                              mid-ranks over the whole sample, relabelled within
                              blocks (coin's wilcox_test and kruskal_test with a block
                              factor). Refused for other statistics and without
                              blocks. */
} quibrel_options;

typedef struct {
  double statistic; /* observed, in the data's units */
  double pvalue;
  double pvalue_low, pvalue_high; /* Clopper-Pearson interval of a Monte Carlo p */
  double pvalue_level;            /* its level, 0 when exact */
  double estimate;                /* see estimate_name */
  double conf_low, conf_high;     /* interval for the effect (may be +-inf one-sided) */
  double conf_level;              /* the interval's coverage (see conf_method) */
  double effect_size;             /* see effect_size_name */
  int64_t extreme;                /* statistics at least as extreme as the observed one */
  int64_t evaluated;              /* resamples, or splits / sign patterns / permutations when exact */
  int32_t exact, has_pvalue_interval, has_estimate, has_conf_int, has_effect_size;
  int32_t groups; /* k, after the design's reduction (paired, association: 2) */
  char design[16], statistic_name[16], statistic_label[48], alternative[16];
  char method[64], estimate_name[48], effect_size_name[32], engine[16], generator[48];
  double null_centre;      /* two-sided: extreme means far from this value */
  int32_t upper_tail_only; /* only large values are extreme (k groups) */
  char estimate_note[160]; /* empty, or why the statistic's estimate or interval
                              was skipped (an interval a counted exact test has no
                              splits of its own to invert) */
  /* conf_level is the level the interval has: exact ("exact": at least the
   * level asked, 1 where too few splits made an end infinite) or the level
   * asked ("Monte Carlo", "normal approximation"). */
  double conf_level_requested;
  char conf_method[32];
  char two_sided[16]; /* the two-sided rule used ("distance", "doubled") */
  /* Exact runs: extreme and evaluated as doubles (+inf past about 1.8e308).
   * counted: beyond max_exact the distribution of the statistic's sum was
   * counted rather than enumerated; extreme and evaluated then hold the
   * counts below 2^53 splits (or sign patterns) and are 0 beyond. */
  double exact_extreme, exact_total;
  int32_t counted;
  /* Asymptotic runs (evaluated 0): the standardised statistic the p-value
   * was read from, z (degrees_of_freedom 0) or chi-squared. */
  int32_t asymptotic, degrees_of_freedom;
  double approximate;
  /* How ties with the observed statistic were decided: "exact on the data
   * as written (decimal steps of 0.1)" when every value is the double
   * nearest a whole number of one decimal step, else "within rounding of
   * the values as read ..." (see Ties above). */
  char ties[160];
} quibrel_result;

/* Called now and then from the calling thread; a nonzero return cancels the
 * run, which then returns QUIBREL_ECANCELLED and writes nothing. */
typedef int (*quibrel_progress)(int64_t done, int64_t total, void *data);

QUIBREL_ENGINE_API const char *quibrel_version(void);
/* The driver's limits and defaults, one table for every front end: entry
 * index (0 .. quibrel_limit_count() - 1) has a name ("max_exact"), a value,
 * whether that value is a whole number (a count, exact in the double) and a
 * one-line description; the strings are static. Returns 1, or 0 (nothing
 * written) for an index outside the table. */
QUIBREL_ENGINE_API int32_t quibrel_limit_count(void);
QUIBREL_ENGINE_API int32_t quibrel_limit_at(int32_t index, const char **name, double *value, int32_t *whole,
                                            const char **description);
/* The statistics a design takes, as "friedman, quade, page, rcbd" (static;
 * NULL for an unknown design). Front ends read it to tell which design a
 * statistic named belongs to (complete blocks from block labels). */
QUIBREL_ENGINE_API const char *quibrel_statistic_names(const char *design);
/* lbl's default group scores, one rule for every front end: when each of
 * the k labels (the groups' labels, in the groups' order) reads as a decimal
 * number ("0", "2.5", "-1e3"; blanks around it allowed; no "inf", "nan" or
 * hexadecimal), writes those numbers to scores (k entries; may be NULL) and
 * returns 1; otherwise writes nothing and returns 0, and the scores are the
 * driver's 1, 2, ..., k. Groups without labels (files, lists) take 1 .. k.
 * The groups' order is the front end's: the command's --groups order, else
 * the labels' first appearance; R's factor levels; Python's argument order. */
QUIBREL_ENGINE_API int32_t quibrel_label_scores(const char *const *labels, int32_t k, double *scores);
QUIBREL_ENGINE_API void quibrel_options_init(quibrel_options *options);
/* sizeof of the two structs, for bindings that lay them out themselves. */
QUIBREL_ENGINE_API size_t quibrel_options_size(void);
QUIBREL_ENGINE_API size_t quibrel_result_size(void);

/* How many statistics the run evaluates: the size a null distribution buffer
 * needs. Cheap enough to call before every quibrel_test: it checks the
 * options, the design and the sizes, and scans the values once for missing
 * and infinite ones (missing="omit" changes the sizes), but copies, centres
 * and ranks nothing. 0 for an exact run beyond max_exact, whose distribution
 * is counted (no statistic is evaluated one by one). -1 with a reason in
 * error when the run would be refused for those; what only the values decide
 * (all equal, an undefined observed statistic, scores that cannot be counted)
 * quibrel_test alone refuses, as it refuses block_ranks (the count sizes a
 * quibrel_test_blocked run's buffer too, whatever its ranks' form). */
QUIBREL_ENGINE_API int64_t quibrel_count_statistics(const double *const *groups, const int64_t *sizes, int32_t k,
                                                    const quibrel_options *options, char *error, size_t error_size);
/* The null distribution a run keeps, for a binding that returns it: the
 * size of its buffer, or 0 where the run keeps none (asymptotic; counted;
 * within blocks (blocked nonzero) and exact, whose distribution is counted;
 * more statistics than max_kept_statistics, where the run goes on without
 * keeping them). -1 with a reason in error as quibrel_count_statistics. */
QUIBREL_ENGINE_API int64_t quibrel_null_distribution_size(const double *const *groups, const int64_t *sizes, int32_t k,
                                                          const quibrel_options *options, int32_t blocked, char *error,
                                                          size_t error_size);

/* Runs the test on k groups (group j: sizes[j] doubles at groups[j]).
 * group_means and group_sizes, when not NULL, receive k entries: each
 * group's raw mean and its size after missing values were dropped.
 * null_distribution, when not NULL, receives the resampled statistics and
 * must hold null_capacity >= quibrel_count_statistics(...) entries (checked
 * before the data are prepared, which happens once per call).
 * Returns QUIBREL_OK, or a code with a one-line reason in error. */
QUIBREL_ENGINE_API int quibrel_test(const double *const *groups, const int64_t *sizes, int32_t k,
                                    const quibrel_options *options, double *group_means, int64_t *group_sizes,
                                    double *null_distribution, int64_t null_capacity, quibrel_progress progress,
                                    void *progress_data, quibrel_result *result, char *error, size_t error_size);

/* quibrel_test for independent groups whose values fall into blocks
 * (strata): blocks[j] holds a label for each of group j's values (any
 * integers; equal labels make a block), and every relabelling keeps each
 * block's group sizes. Two groups, t, diff or ranksum (see statistic_label):
 * statistic "z", the standardised sum of group 1's scores over blocks (the
 * values, or mid-ranks as options.block_ranks forms them); exact counts the sum's
 * distribution block by block (no null distribution is kept then). k >= 2
 * groups, F or kruskal: statistic "chi2", the quadratic form
 * (T - E)' V^+ (T - E) of the groups' score sums T over blocks with their
 * permutation moments E and V summed over blocks (coin's stratified
 * test; kruskal with one block is H); lbl: "z", the group-scored sum
 * standardised by the same moments. These are exact by enumerating every
 * relabelling within blocks (within max_exact). jt is refused. One block
 * gives quibrel_test's answer. Monte Carlo draws through the large engine,
 * block by block in the order blocks are first met reading group 1's values
 * (missing ones aside), then group 2's, ...: the labels' values never order
 * them, so front ends may number blocks as they please. */
QUIBREL_ENGINE_API int quibrel_test_blocked(const double *const *groups, const int32_t *const *blocks,
                                            const int64_t *sizes, int32_t k, const quibrel_options *options,
                                            double *group_means, int64_t *group_sizes, double *null_distribution,
                                            int64_t null_capacity, quibrel_progress progress, void *progress_data,
                                            quibrel_result *result, char *error, size_t error_size);

/* Screens: many variables tested under one set of relabellings, with
 * adjusted p-values (Westfall-Young max-T single-step and step-down, min-P
 * step-down, Benjamini-Hochberg and Benjamini-Yekutieli). Each resample
 * relabels the subjects once and every variable is evaluated under it; a
 * variable's raw p is the one quibrel_test gives it alone (to the bit, when
 * it has no missing values). Extremeness, of which the maxima are taken: the
 * statistic ("greater", k groups), its negative ("less") or its distance
 * from the null centre ("two-sided"; the "doubled" rule is refused). Across
 * variables, max-T compares t, welch, F, kruskal and the one-sample t as
 * they are (unit-free ratios, as multtest's mt.maxT takes t), and diff,
 * ranksum, mean and signedrank standardised, (key - E) / sd, by the exact
 * permutation moments of that variable's own scores (two groups: E = n1 S /
 * n, Var = n1 n2 / (n (n - 1)) sum (u - mean u)^2; sign flips: E = 0, Var =
 * sum u^2), with missing values omitted over its present subjects and the
 * group sizes each relabelling gives them; where that map is one for every
 * variable (complete data, no ties) the maxima are the unstandardised ones,
 * to the bit. median is refused under max-T (no exact moments). Raw p and
 * min-P are unchanged by this. A
 * variable's own resamples follow the tie rule above; another variable's
 * statistic reaches this one's observed one when it is no smaller by more
 * than 1e-10 relative. Monte Carlo shares count the observed labelling once
 * more, (count + 1) / (resamples + 1); exact ones are count / splits.
 * Step-down adjustments are made monotone in order of observed extremeness
 * (max-T) or raw p (min-P). min-P keeps every resampled statistic and is
 * refused beyond max_minp_statistics (variables x resamples). Missing
 * values: refused with the variable and subject named, or with
 * missing="omit" each variable is tested on its own subjects under the
 * common relabelling (independent groups: its statistic then compared by
 * value, 1e-10 relative). A variable whose statistic is undefined (constant,
 * too few values) gets NaN statistic and p-values and a note, and is left
 * out of every adjustment. Design "association" is refused. Threads: as
 * quibrel_test. */
enum {
  QUIBREL_MAXT_SINGLE_STEP = 0,
  QUIBREL_MAXT_STEP_DOWN = 1,
  QUIBREL_MINP_STEP_DOWN = 2,
  QUIBREL_BH = 3,
  QUIBREL_BY = 4,
  QUIBREL_ADJUSTMENTS = 5
};
/* "maxT-single-step", "maxT-step-down", "minP-step-down", "BH", "BY"; NULL
 * outside 0 .. QUIBREL_ADJUSTMENTS - 1. */
QUIBREL_ENGINE_API const char *quibrel_adjustment_name(int32_t index);

/* Where quibrel_screen writes, variable by variable in the data's order;
 * any pointer may be NULL. k is the number of groups (independent: the
 * largest label + 1; paired: 2; one-sample: 1). Nothing is written unless the
 * screen succeeds. */
typedef struct {
  double *statistic;  /* [variables] observed statistic, NaN when undefined */
  double *pvalue;     /* [variables] raw permutation p */
  double *pvalue_low; /* [variables] its Clopper-Pearson interval (Monte Carlo) */
  double *pvalue_high;
  int64_t *extreme;     /* [variables] resamples at least as extreme */
  double *adjusted;     /* [variables * QUIBREL_ADJUSTMENTS] a row per variable,
                           NaN where not asked for or undefined */
  int64_t *group_sizes; /* [variables * k] values per group after missing ones were dropped */
  double *group_means;  /* [variables * k] raw group means (paired: of x and y) */
  char *notes;          /* [variables * note_size] why a statistic is undefined, or "" */
  size_t note_size;
} quibrel_screen_output;

/* Runs a screen: values holds subjects x variables, variable-major
 * (variable v's value for subject i at values[v * subjects + i]); groups
 * holds each subject's group (independent: 0 .. k - 1; paired: 0 for x and 1
 * for y, the m-th x pairing with the m-th y; one-sample: NULL or all 0);
 * names (NULL, or one per variable) name variables in messages; adjustments
 * is a comma-separated list of the names above, "all", NULL / "default"
 * (all but minP-step-down) or "none". summary receives what the variables share
 * (design, statistic, alternative, method, engine, generator, evaluated,
 * exact, groups); its per-test fields are zero. Returns QUIBREL_OK or a code
 * with a one-line reason in error. */
QUIBREL_ENGINE_API int quibrel_screen(const double *values, int64_t subjects, int64_t variables, const int32_t *groups,
                                      const char *const *names, const quibrel_options *options, const char *adjustments,
                                      quibrel_progress progress, void *progress_data, quibrel_screen_output *output,
                                      quibrel_result *summary, char *error, size_t error_size);

/* Relabellings for a statistic the caller evaluates itself (scipy's
 * permutation_test form of the Python package): the engine draws or
 * enumerates them, the caller applies them. kind and sizes (k samples):
 *   "independent"  k >= 2 samples of sizes[j] >= 1 values, n = their sum; a
 *                  relabelling is an order of the n pooled positions (sample
 *                  1's first): sample j takes the next sizes[j] of it. n
 *                  integers each.
 *   "samples"      k >= 2 samples of equal size n; observation m's values
 *                  are exchanged among the samples: entry m k + s is the
 *                  sample whose m-th value sample s receives. n k each.
 *   "pairings"     k >= 1 samples of equal size n, each put in a new order:
 *                  entry s n + i is the position of sample s's value that
 *                  its i-th receives. n k each.
 * quibrel_relabelling_count: the distinct relabellings (multinomial,
 * (k!)^n, (n!)^k), a double (exact below 2^53), or -1 with a reason in
 * error. quibrel_relabellings writes relabellings first .. first + count - 1
 * into out (count rows of the widths above). exact nonzero: every
 * relabelling, numbered in a fixed order (independent: sample 1's positions
 * as combinations in lexicographic order, slowest, then sample 2's of the
 * rest, ...; samples: observation 1's k! orders lexicographic, fastest;
 * pairings: sample 1's n! orders lexicographic, fastest), refused beyond
 * max_exact. Otherwise relabelling r is drawn from the large engine's words
 * of (stream, r): independent its whole shuffle of n positions; samples
 * with k = 2 its signs (a negative sign exchanges the pair, as the paired
 * design flips it), k > 2 a whole shuffle of k per observation in turn (as
 * complete blocks); pairings a whole shuffle of n per sample in turn. A
 * relabelling is the same whichever batch it is asked in. Returns
 * QUIBREL_OK or a code with a one-line reason in error. */
QUIBREL_ENGINE_API double quibrel_relabelling_count(const char *kind, const int64_t *sizes, int32_t k, char *error,
                                                    size_t error_size);
QUIBREL_ENGINE_API int quibrel_relabellings(const char *kind, const int64_t *sizes, int32_t k, int64_t stream,
                                            int32_t exact, int64_t first, int64_t count, int32_t *out, char *error,
                                            size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
