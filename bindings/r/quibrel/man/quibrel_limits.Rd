\name{quibrel_limits}
\alias{quibrel_limits}
\alias{print.quibrel_limits}
\alias{quibrel_version}
\title{The Test Driver's Limits, Defaults and Version}
\description{
  The limits and defaults of the engine, as its own table lists them (the
  same as \code{quibrel --limits}): values per test
  (\code{library_max_values} for the library's engine, \code{max_values} in
  all), \code{max_exact} splits enumerated, \code{default_resamples},
  \code{max_resamples}, \code{max_stream}, \code{max_kept_statistics},
  \code{max_shift_order_statistics} (behind the interval for a shift),
  \code{pvalue_level} (of a Monte Carlo p-value's interval),
  \code{default_conf_level} and \code{max_input_bytes} (the command's
  readers).
}
\usage{
quibrel_limits()
\method{print}{quibrel_limits}(x, ...)
quibrel_version()
}
\arguments{
  \item{x}{the limits.}
  \item{...}{ignored.}
}
\value{A named list of numbers of class \code{"quibrel_limits"}, each
  one's meaning in its attribute \code{description}; printed, a table. The
  version as a string.}
\examples{
quibrel_limits()$default_resamples
quibrel_version()
}
