\name{plot.quibrel_htest}
\alias{plot.quibrel_htest}
\alias{print.quibrel_htest}
\title{Print and Plot a Randomisation Test}
\description{
  \code{print} shows the test as \code{\link[stats]{print.htest}} does, with
  the interval of a Monte Carlo p-value under it. \code{plot} draws the null
  distribution as a histogram with the observed statistic marked (for a
  two-sided test, also its mirror image about the distribution's mean).
}
\usage{
\method{print}{quibrel_htest}(x, digits = getOption("digits"), ...)
\method{plot}{quibrel_htest}(x, breaks = "Sturges", main = x$method,
     xlab = names(x$statistic), col = "grey85", mark = "firebrick",
     xlim = NULL, ...)
}
\arguments{
  \item{x}{a result of \code{\link{perm_test}}.}
  \item{digits}{significant digits to print.}
  \item{breaks, main, xlab, col}{passed to \code{\link[graphics]{hist}}.}
  \item{mark}{the colour of the observed statistic's line.}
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
}
