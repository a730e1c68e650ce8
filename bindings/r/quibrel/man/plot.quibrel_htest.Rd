\name{plot.quibrel_htest}
\alias{plot.quibrel_htest}
\alias{print.quibrel_htest}
\alias{plot.quibrel_screen}
\title{Print and Plot a Randomisation Test}
\description{
  \code{print} shows the test as \code{\link[stats]{print.htest}} does, with
  the interval of a Monte Carlo p-value under it. \code{plot} draws the null
  distribution as a histogram with the observed statistic marked (for a
  two-sided test, also its mirror image about the distribution's mean); an
  exact test whose distribution was counted (beyond \code{max_exact}, or
  within blocks) lists no statistics, and its plot shows the counts: the
  share of relabellings at least as extreme as the observed one and the
  rest. For a screen (\code{\link{perm_test.matrix}}) \code{plot} draws each
  variable's statistic against \eqn{-\log_{10}} of its adjusted p-value,
  red below \code{level}, the \code{label} variables of smallest p named.
}
\usage{
\method{print}{quibrel_htest}(x, digits = getOption("digits"), ...)
\method{plot}{quibrel_htest}(x, breaks = "Sturges", main = x$method,
     xlab = names(x$statistic), col = "grey85", mark = "firebrick",
     xlim = NULL, ...)
\method{plot}{quibrel_screen}(x, adjust = attr(x, "adjustments")[1L],
     label = 12L, level = 0.05,
     main = paste(strwrap(attr(x, "method"), 60L), collapse = "\\n"),
     xlab = attr(x, "statistic.label"), col = "grey40",
     mark = "firebrick", ...)
}
\arguments{
  \item{x}{a result of \code{\link{perm_test}}.}
  \item{adjust}{the adjusted p-values drawn: a column of the screen; by
    default the first adjustment asked for (\code{NA}: the raw p-values).}
  \item{label}{how many variables, those of smallest p, are named.}
  \item{level}{the line drawn, and the p below which points are red.}
  \item{digits}{significant digits to print.}
  \item{breaks, main, xlab, col}{passed to \code{\link[graphics]{hist}}.}
  \item{mark}{the colour of the observed statistic's line (of the counted
    extremes, of a screen's points below \code{level}).}
  \item{xlim}{the range of the axis; by default that of the null
    distribution and the marked statistics, so that an observed value beyond
    every resampled one is still drawn.}
  \item{\dots}{passed to \code{print.htest} or \code{hist}.}
}
\value{\code{x}, invisibly.}
\examples{
r <- perm_test(len ~ supp, data = ToothGrowth, resamples = 999)
r
plot(r)
plot(perm_test(as.matrix(mtcars[, c("mpg", "disp", "hp")]), mtcars$am, resamples = 199))
}
