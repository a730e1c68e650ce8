\name{perm_test.matrix}
\alias{perm_test.matrix}
\alias{print.quibrel_screen}
\alias{quibrel_screen}
\title{Randomisation Tests of Many Variables at Once (Screens)}
\description{
  Tests every column of a matrix under one set of relabellings of its rows,
  with p-values adjusted for testing them all: Westfall and Young's max-T
  (single-step and step-down) and min-P (step-down), and the
  Benjamini-Hochberg and Benjamini-Yekutieli step-up adjustments of the raw
  permutation p-values. Each resample relabels the rows once and every
  column is tested under that relabelling, so the maxima over columns carry
  their dependence. The result is a data frame with a row a variable.
}
\usage{
\method{perm_test}{matrix}(x, y = NULL,
          statistic = c("t", "diff", "welch", "median", "ranksum"),
          alternative = c("two.sided", "less", "greater"), paired = FALSE,
          mu = 0, resamples = driver_default("resamples"), stream = 0, exact = FALSE,
          adjust = NULL, na.rm = FALSE, threads = NULL,
          zero.method = c("Wilcoxon", "Pratt"),
          two.sided = c("distance", "doubled"), distribution = NULL,
          variables = c("columns", "rows"), ...)

\method{print}{quibrel_screen}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{x}{a numeric matrix, a row a subject and a column a variable (its
    column names name the variables; see \code{variables}), or for
    \code{print}, a screen.}
  \item{variables}{where the variables are: \code{"columns"} (a row a
    subject, the default) or \code{"rows"} (a column a subject, as genes
    by samples are often laid out; a second matrix \code{y} is read the
    same way). A square matrix reads either way, so for one this must be
    given: it is an error otherwise.}
  \item{y}{the grouping: a factor (or anything \code{\link{factor}}
    takes), an entry a row of \code{x}, whose levels in their order are the
    groups (a missing group, \code{NA}, is an error, or with \code{na.rm =
    TRUE} its row is left out, listed in attribute \code{na.action}; a group
    of a single row, most often a misspelt label, is an error naming it);
    or a second matrix with the same columns, the second group (a
    row a subject) or with \code{paired = TRUE} the second member of each
    pair, row by row. Without it the test is one-sample; without it and with
    \code{statistic} \code{"friedman"}, \code{"quade"}, \code{"page"} or
    \code{"rcbd"}, \code{x} is a table of complete blocks (a row a block, a
    column a treatment, as \code{\link[stats]{friedman.test}} reads a
    matrix), tested as one \code{htest} (\code{na.rm = TRUE} leaves out a
    block with a missing value).}
  \item{statistic, alternative, mu, resamples, stream, exact, threads, zero.method, distribution}{as for
    \code{\link{perm_test}}; the statistic is the same for every column.}
  \item{paired}{whether the groups are pairs: with a second matrix, its
    rows pair with the rows of \code{x}; with a grouping of two levels, the
    m-th row of the first level pairs with the m-th row of the second.}
  \item{adjust}{the adjusted p-values wanted: a character vector of
    \code{"maxT-single-step"}, \code{"maxT-step-down"},
    \code{"minP-step-down"}, \code{"BH"}, \code{"BY"}, or \code{"all"};
    \code{NULL} takes the driver's default, all but
    \code{"minP-step-down"} (which keeps every resampled statistic: it is
    refused beyond \code{quibrel_limits()$max_minp_statistics} variables
    times resamples); with \code{distribution = "asymptotic"}, which
    resamples nothing, \code{"BH"} and \code{"BY"}.}
  \item{na.rm}{\code{FALSE}: a missing value is an error naming the variable
    and the row (subject); \code{TRUE}: each variable is tested on its own
    rows with a value, under the relabellings of all of them (a pair goes
    whole), as \pkg{multtest} does.}
  \item{two.sided}{only \code{"distance"} applies: the maxima compare
    distances from the null centre, and the driver refuses
    \code{"doubled"}.}
  \item{digits}{significant digits printed.}
  \item{\dots}{for the matrix method, nothing: an argument it does not
    take is an error naming it (with the spelling meant where one is close,
    as for \code{\link{perm_test}}); for \code{print}, passed to
    \code{print.data.frame}.}
}
\details{
  A matrix is a screen, whatever its number of columns, because the shape
  of the result follows the type of the data rather than its size: a
  numeric vector gives one \code{htest}, a matrix a data frame a column,
  and code looping over sets of columns gets a data frame every time (use
  \code{x[, 1]} for one column's \code{htest}). The method belongs to
  \code{perm_test} rather than to a function of its own because a screen is
  the same test applied to many responses, as \code{\link[stats]{lm}} fits
  each column of a matrix response: the arguments, defaults and checks are
  \code{perm_test}'s, and \code{perm_test(cbind(a, b, c) ~ g, data)}, the
  formula method with a matrix response, reads as its one-variable form
  does. Its \code{na.action} drops a row missing any of the variables; with
  \code{na.action = na.pass} and \code{na.rm = TRUE} each variable keeps
  its own rows.

  A column's raw p-value is the one \code{perm_test} gives that column
  alone, with the same options and stream, when it has no missing value.
  Adjusted p-values count the resamples (or, when exact, the splits or sign
  patterns) whose largest statistic, over all variables (single-step) or
  over the variable and those less extreme than it (step-down, made
  monotone), reaches the variable's observed one; min-P does so with each
  resample's raw p-values. Monte Carlo shares count the observed labelling
  once more, \eqn{(b + 1)/(R + 1)}, as the raw p-values do; exact ones are
  shares of every split. A variable whose statistic is undefined (constant,
  too few values) has \code{NaN} statistic and p-values, a \code{note}, and
  is left out of every adjustment. Errors carry the driver's reason; long
  runs stop at an interrupt (Ctrl-C); \code{threads} never changes the
  result.
}
\value{
  A data frame of class \code{"quibrel_screen"}, a row a variable in the
  order of the columns of \code{x}: \code{variable}; \code{n.<group>} and
  \code{mean.<group>} for each group (its size after missing values were
  dropped, and its mean; one-sample: \code{n} and \code{mean}; two
  matrices: the groups \code{x} and \code{y}); \code{statistic};
  \code{p.value}, with \code{p.value.low} and \code{p.value.high}, its
  Clopper-Pearson interval, when Monte Carlo; a column an adjustment asked
  for, named as in \code{adjust}; and \code{note}. Attributes:
  \code{method}, \code{data.name}, \code{alternative}, \code{adjustments},
  \code{na.action} (rows left out for a missing group, or \code{NULL}),
  \code{design}, \code{exact}, \code{evaluated}, \code{stream},
  \code{engine}, \code{generator}. Printed, the method line and the
  adjustments come first.
}
\references{
  Westfall, P. H. and Young, S. S. (1993) \emph{Resampling-Based Multiple
  Testing}. Wiley.
}
\seealso{\code{\link{perm_test}}, \code{\link[stats]{p.adjust}}, and
  \pkg{multtest}'s \code{mt.maxT} and \code{mt.minP}.}
\examples{
# Three measurements of the chick weights, by diet 1 against diet 2.
wide <- reshape(ChickWeight[ChickWeight$Time \%in\% c(10, 16, 21) &
                            ChickWeight$Diet \%in\% 1:2, ],
                idvar = c("Chick", "Diet"), timevar = "Time", direction = "wide")
perm_test(cbind(weight.10, weight.16, weight.21) ~ Diet, data = droplevels(wide),
          resamples = 999)

# The same as a matrix and a grouping, every adjustment.
x <- as.matrix(iris[iris$Species != "setosa", 1:4])
g <- droplevels(iris$Species[iris$Species != "setosa"])
r <- perm_test(x, g, resamples = 999, adjust = "all")
r[order(r$p.value), c("variable", "statistic", "p.value", "maxT-step-down")]
}
