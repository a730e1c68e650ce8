\name{perm_test}
\alias{perm_test}
\alias{perm_test.default}
\alias{perm_test.formula}
\title{Randomisation (Permutation) Tests}
\description{
  Two-sample, k-sample, paired and one-sample randomisation tests, by Monte
  Carlo resampling from a reproducible random stream or by exact enumeration
  of every split or sign pattern. The engine is the test driver shared with the
  \command{quibrel} command and the Python package: the same inputs and options
  give the same numbers everywhere.
}
\usage{
perm_test(x, ...)

\method{perm_test}{default}(x, y = NULL,
          statistic = c("t", "diff", "welch", "median", "ranksum"),
          alternative = c("two.sided", "less", "greater"), paired = FALSE,
          mu = 0, resamples = driver_default("resamples"), stream = 0, exact = FALSE,
          conf.level = driver_default("conf_level"), threads = NULL, zero.method = c("Wilcoxon", "Pratt"),
          two.sided = c("distance", "doubled"), distribution = NULL, scores = NULL,
          na.rm = FALSE, conf.int = NULL, block.ranks = NULL, ...)

\method{perm_test}{formula}(formula, data, subset, na.action, ...)
}
\arguments{
  \item{x}{a numeric vector of data values, or a list of numeric vectors, one
    per group (k groups).}
  \item{y}{an optional numeric vector: the second group, or the second member
    of each pair when \code{paired = TRUE}. Without it the test is one-sample.}
  \item{statistic}{the test statistic. Two independent groups: \code{"t"}
    (pooled Student t, the default), \code{"diff"} (difference of means),
    \code{"welch"}, \code{"median"} (difference of medians), \code{"ranksum"}
    (Wilcoxon rank sum of the first group, mid-ranks). Paired or one-sample:
    \code{"t"}, \code{"mean"}, \code{"signedrank"}. Three or more groups:
    \code{"F"} (the default) or \code{"kruskal"}. A trend along the groups'
    order (two groups or more, every alternative, \code{"greater"} meaning
    increasing with the order): \code{"jt"} (Jonckheere-Terpstra J, ties
    counting 1/2, two-sided about \eqn{E J = (N^2 - \sum n_j^2) / 4}) and
    \code{"lbl"} (linear-by-linear association Z with group \code{scores},
    as \pkg{coin}'s \code{independence_test} with scores). Association (\code{y ~ x}
    with a numeric \code{x}): \code{"pearson"} (the default),
    \code{"spearman"}, \code{"kendall"} (tau-b). Complete blocks (\code{y ~
    g | block}, one value of every group a block): \code{"friedman"}
    (Friedman's chi-squared as \code{\link[stats]{friedman.test}}, with
    Kendall's W as its effect size), \code{"quade"} (as
    \code{\link[stats]{quade.test}}), \code{"page"} (Page's L,
    \code{"greater"} an increasing trend over the groups' levels in order),
    \code{"rcbd"} (the treatments' F of the two-way analysis without
    interaction). The driver checks the name.}
  \item{alternative}{\code{"two.sided"}, \code{"less"} or \code{"greater"}
    (the first group larger, or differences above \code{mu}), or any
    abbreviation of one (\code{"g"}), as \code{\link{match.arg}} takes them. \code{"F"} and
    \code{"kruskal"} are two-sided only.}
  \item{scores}{\code{"lbl"}: a score for each group, in the groups' order
    (not all equal). By default the groups' labels are the scores when
    every one reads as a decimal number (the formula's levels, \code{y ~
    dose} with a numeric right-hand side naming ordered groups for
    \code{"jt"} and \code{"lbl"}, or a named list's names), else 1, 2, ...,
    k: the driver's one rule, which the command and Python follow too.}
  \item{block.ranks}{the ranks \code{"ranksum"} and \code{"kruskal"} sum
    within blocks (\code{values ~ group | block}): \code{"within"} (or
    \code{NULL}, the default) mid-ranks within each block, unweighted;
    \code{"van-elteren"} the same divided by \eqn{n_b + 1}, \eqn{n_b} the
    block's size (van Elteren's statistic); \code{"overall"} mid-ranks over
    the whole sample, still relabelled within blocks only (\pkg{coin}'s
    \code{wilcox_test} and \code{kruskal_test} with \code{| block}). The
    statistic's name in the result says which. Refused without blocks and
    for other statistics.}
  \item{paired}{whether \code{x} and \code{y} are pairs: their differences are
    tested by sign flips.}
  \item{mu}{the hypothesised location of a one-sample test or of the paired
    differences; independent groups are tested for no difference.}
  \item{resamples}{the number of Monte Carlo resamples; ignored when
    \code{exact}. Its default is the driver's.}
  \item{stream}{the random stream: the same stream always gives the same
    result.}
  \item{exact}{enumerate every split or sign pattern (up to the driver's limit,
    \code{quibrel_limits()$max_exact}; beyond it the sums of whole-number
    scores are counted, and the result's \code{counted} is \code{TRUE}).}
  \item{distribution}{coin's name for how the p-value is found, or any
    abbreviation: \code{"approximate"} (Monte Carlo, the default),
    \code{"exact"} (the same as \code{exact = TRUE}) or \code{"asymptotic"}:
    nothing resampled, p from the normal law (three or more groups:
    chi-squared on k - 1 degrees of freedom) with the permutation
    distribution's own mean and variance, as coin's asymptotic distribution
    (no continuity correction). \code{"welch"} and \code{"median"} have no
    such law.}
  \item{conf.level}{the level asked of the interval for the effect. The
    interval's attribute \code{conf.level} is the level it has: exact where
    its distribution is counted (at least the level asked; 1 where too few
    splits or sign patterns leave an end infinite), else the level asked;
    attributes \code{conf.level.requested} and \code{method} (\code{"exact"},
    \code{"Monte Carlo"}, \code{"normal approximation"}) say which.}
  \item{na.rm}{the missing-value policy. \code{FALSE}: a missing value
    (\code{NA}) is an error naming where it is; \code{TRUE}: missing values
    are left out (a pair with one goes whole; in complete blocks its block
    goes whole), and the groups' sizes count what was tested.}
  \item{conf.int}{as for \code{\link[stats]{t.test}}, an interval is
    reported by default wherever the statistic's estimate has one (the
    default \code{"t"}: the difference of means with the interval for a
    shift, \code{"diff"}'s, as both order splits alike). \code{TRUE} is taken
    where the statistic's estimate has an interval (which is then reported
    whether asked for or not) and refused, saying so, where it has none;
    \code{FALSE} leaves the interval out of the result.}
  \item{threads}{the number of threads; \code{NULL} uses every core the
    process may use. The result does not depend on it.}
  \item{zero.method}{zero differences in the signed rank statistic:
    \code{"Wilcoxon"} (the default, as \code{wilcox.test}) drops them before
    ranking; \code{"Pratt"} (as \pkg{coin}'s default) ranks them with the
    others and gives them no sign.}
  \item{two.sided}{how a two-sided p-value is formed: \code{"distance"} (the
    default, as \pkg{coin}) counts the statistics at least as far from their
    null expectation as the observed one, \eqn{|T - \mu_T| \ge |t - \mu_T|};
    \code{"doubled"} (as scipy's \code{permutation_test}) takes twice the
    smaller one-sided p-value, at most 1.}
  \item{formula}{\code{values ~ group}, with \code{group} a factor (or
    anything \code{factor()} accepts) whose levels, in their order, are the
    groups; \code{values ~ group | block} for groups compared within
    blocks (strata), as coin writes it: for two groups the statistic is z,
    the sum of group 1's values (\code{"t"}, \code{"diff"}) or of their ranks
    (\code{"ranksum"}, as \code{block.ranks} forms them) standardised over blocks, and
    \code{exact = TRUE} counts its distribution block by block; for
    \code{"F"} and \code{"kruskal"} it is chi2, coin's stratified quadratic
    form of the groups' sums of values or of ranks, and for
    \code{"lbl"} z over blocks, each enumerated by \code{exact = TRUE}
    (\code{"jt"} is refused); with \code{statistic} one of
    \code{"friedman"}, \code{"quade"}, \code{"page"} or \code{"rcbd"},
    complete blocks of any number of groups, each block holding exactly one
    value of every group, the values permuted among the groups within each
    block (exact: all \eqn{(k!)^b} relabellings). Groups follow the
    factor's levels (the command's \code{--groups} in that order gives the
    same numbers); blocks go in the order their rows come, as the command
    reads them, so one stream gives one answer from both. A statistic of
    groups with a numeric right-hand side is refused with the hint
    \code{factor(x)}, which makes its values groups; \code{values ~ 1} for a
    one-sample test; or
    \code{Pair(x, y) ~ 1} for a paired test of the differences \code{x - y},
    as \code{\link[stats]{t.test}} reads it; or \code{y ~ x} with a numeric
    \code{x} for the association of x and y (y permuted against x, as coin
    reads a numeric regressor): the estimate is the correlation, named
    \code{"cor"}, \code{"rho"} or \code{"tau"} as
    \code{\link[stats]{cor.test}} names it, with Fisher's z interval for
    \code{"cor"}; \code{exact = TRUE} enumerates all n! orders. A matrix
    response, \code{cbind(a, b, c) ~ group}, tests each of its columns under
    one set of relabellings, with adjusted p-values: see
    \code{\link{perm_test.matrix}}.}
  \item{data}{an optional data frame holding the variables in the formula.}
  \item{subset}{an optional vector selecting the observations to use.}
  \item{na.action}{what to do with missing values; defaults to
    \code{getOption("na.action")}, except for complete blocks (see
    Details).}
  \item{\dots}{further arguments passed to the default method. An argument
    that no method takes is an error naming it, with the spelling meant
    where one is close: \code{var.equal} (the \code{statistic} says it:
    \code{"t"} pools the variances, \code{"welch"} does not),
    \code{nresample} or \code{B} (\code{resamples}), \code{seed}
    (\code{stream}), and near misses of the argument names
    (\code{statisitc}: did you mean \code{statistic}?).}
}
\details{
  Missing values are an error in the default method unless \code{na.rm =
  TRUE}; the formula method drops them through \code{na.action}, with
  \code{Pair(x, y) ~ 1} and \code{y ~ x} the whole pair. A missing group or
  block label is a missing value, never a level of its own: where
  \code{na.action = na.pass} keeps one, it is an error unless \code{na.rm =
  TRUE}, which leaves its row out. Complete blocks (\code{y ~ g | block}
  with \code{"friedman"}, \code{"quade"}, \code{"page"} or \code{"rcbd"})
  keep every row whatever \code{na.action}: a missing value, or a value
  whose group or block is missing, is an error naming its block (or row),
  unless \code{na.rm = TRUE} or an \code{na.action} given that drops rows
  (\code{na.omit}), which leave its block out whole (a value with no block
  takes with it the block left lacking its group's value), as the
  \command{quibrel} command's \option{--drop-missing} does. The rows left
  out are the result's \code{na.action} and are counted when it is
  printed. Errors carry the driver's reason.

  Exact on decimal data: a value such as 1013.2 or 1700000000.4 is a
  decimal whose double is off by up to half an ulp of it. When every value
  (and \code{mu}) is the double nearest to a whole number of one decimal
  step \eqn{10^{-d}} (\eqn{d \le 22}, within \eqn{2^{50}} steps of zero),
  the test is run on those whole numbers: a resample that ties with the
  observed statistic on the data as written always counts, at any offset,
  and one \code{stream} gives one p-value at any offset. Other values keep
  a tolerance of a few rounding units; the result's \code{ties} says which.
  A Monte Carlo p-value is \eqn{(b + 1)/(R + 1)}, with b the resamples at
  least as extreme as the observed statistic, and comes with its
  Clopper-Pearson interval; an exact p-value is the share of all splits at
  least as extreme. Long runs stop at an interrupt (Ctrl-C).

  Runs share no state: calls from several R processes, or from threads of
  an embedding program, each give the answer they give alone, and a run's
  own \code{threads} never change its result.
}
\value{
  An object of classes \code{"quibrel_htest"} and \code{"htest"} with the
  components of \code{\link[stats]{t.test}}'s result (\code{statistic},
  \code{p.value}, \code{conf.int}, \code{estimate}, \code{null.value},
  \code{alternative}, \code{method}, \code{data.name}) and
  \item{p.value.conf.int}{the interval of a Monte Carlo p-value, with its
    level as attribute \code{conf.level} (\code{NULL} when exact).}
  \item{null.distribution}{the resampled (or enumerated) statistics, unless
    there are more than \code{quibrel_limits()$max_kept_statistics}.}
  \item{exact, evaluated, extreme, stream}{how the p-value was reached:
    resamples or splits evaluated, and how many were at least as extreme.}
  \item{estimate.note}{why the statistic's estimate or interval was
    skipped, when it was (the interval for a shift beyond
    \code{quibrel_limits()$max_shift_order_statistics}, or, for a counted
    exact test, past \code{max_counting_cells} or
    \code{max_counting_table}); \code{NULL} otherwise.}
  \item{effect.size}{a standardised effect, when the statistic has one.}
  \item{groups}{a data frame of the groups' sizes and means.}
  \item{na.action}{the rows the formula method left out for missing values
    (class \code{"omit"}), or \code{NULL}.}
  \item{design, engine, generator}{what the driver ran.}
  \item{ties}{how resamples tying with the observed statistic were decided:
    \code{"exact on the data as written (decimal steps of 0.1)"}, or
    \code{"within rounding of the values as read"} (see Details).}
  \item{counted, exact.total}{an exact run: whether the distribution was
    counted rather than enumerated, and its splits or sign patterns as a
    number (whole below 2^53); \code{exact.total} is \code{NULL} otherwise.}
  \item{approximate, parameter}{an asymptotic run: the standardised statistic
    the p-value was read from (\code{z}, or \code{chi-squared} with its
    degrees of freedom in \code{parameter}); \code{NULL} otherwise.}
}
\seealso{\code{\link{perm_test.matrix}} for many variables at once,
  \code{\link{plot.quibrel_htest}}, \code{\link{quibrel_limits}},
  \code{\link[stats]{t.test}}, \code{\link[stats]{wilcox.test}}}
\examples{
perm_test(len ~ supp, data = ToothGrowth)
perm_test(weight ~ group, data = PlantGrowth, resamples = 999)
perm_test(sleep$extra[1:10], sleep$extra[11:20], paired = TRUE, exact = TRUE)
wide <- data.frame(drug1 = sleep$extra[1:10], drug2 = sleep$extra[11:20])
perm_test(Pair(drug1, drug2) ~ 1, data = wide, exact = TRUE)  # the same test
warpbreaks1 <- aggregate(breaks ~ wool + tension, data = warpbreaks, FUN = mean)
perm_test(breaks ~ tension | wool, data = warpbreaks1, statistic = "friedman", exact = TRUE)
doses <- data.frame(dose = rep(c(0, 10, 50), each = 4),
                    y = c(2.1, 3.0, 2.5, 2.2, 2.9, 3.0, 3.1, 2.7, 4.2, 3.9, 3.0, 3.6))
perm_test(y ~ dose, data = doses, statistic = "jt", alternative = "greater")
perm_test(y ~ dose, data = doses, statistic = "lbl", exact = TRUE)  # scores 0, 10, 50
r <- perm_test(len ~ supp, data = ToothGrowth, statistic = "welch", stream = 1)
plot(r)
}
