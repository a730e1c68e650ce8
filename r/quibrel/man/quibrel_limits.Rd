\name{quibrel_limits}
\alias{quibrel_limits}
\alias{quibrel_version}
\title{The Test Driver's Limits, Defaults and Version}
\description{
  The limits and defaults of the engine, as it states them: values per test
  (\code{library_max_values} for the library's engine, \code{max_values} in
  all), \code{max_exact} splits enumerated, \code{default_resamples},
  \code{max_resamples}, \code{max_stream}, \code{max_kept_statistics},
  \code{pvalue_level} (of a Monte Carlo p-value's interval) and
  \code{default_conf_level}.
}
\usage{
quibrel_limits()
quibrel_version()
}
\value{A named list of numbers; the version as a string.}
\examples{
quibrel_limits()$default_resamples
quibrel_version()
}
