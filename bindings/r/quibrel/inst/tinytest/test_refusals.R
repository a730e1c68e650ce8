# Every refusal of the engine's shared table (the repository's
# tests/cases/refusals.json, which configure installs beside these tests)
# reaches R as an error carrying the engine's reason: one line, no R call
# attached. Rows perm_test can ask go through it, with its argument names
# and the design its groups imply; the others (a design or a group count it
# cannot express, NaN, which perm_test refuses itself, missing and engine,
# which it has no argument for) through the package's entry point, with the
# engine's option names.
library(quibrel)

# The JSON the table is written in: objects, arrays, strings (escapes are
# \" and \\ only), numbers, true and false.
read_json <- function(path) {
  text <- paste(readLines(path, warn = FALSE), collapse = "\n")
  pattern <- '"(\\\\.|[^"\\\\])*"|-?[0-9][0-9.eE+-]*|true|false|[][{}:,]'
  tokens <- regmatches(text, gregexpr(pattern, text, perl = TRUE))[[1L]]
  at <- 1L
  take <- function() {
    at <<- at + 1L
    tokens[at - 1L]
  }
  items <- function(close, item) {
    out <- list()
    while (tokens[at] != close) {
      out <- item(out)
      if (tokens[at] == ",") take()
    }
    take()
    out
  }
  value <- function() {
    token <- take()
    if (token == "{") {
      items("}", function(out) {
        key <- value()
        stopifnot(take() == ":")
        out[[key]] <- value()
        out
      })
    } else if (token == "[") {
      items("]", function(out) {
        out[[length(out) + 1L]] <- value()
        out
      })
    } else if (startsWith(token, '"')) {
      gsub("\\\\(.)", "\\1", substr(token, 2L, nchar(token) - 1L))
    } else if (token %in% c("true", "false")) {
      token == "true"
    } else {
      as.numeric(token)
    }
  }
  value()
}

path <- system.file("tinytest", "refusals.json", package = "quibrel")
expect_true(nzchar(path), info = "configure installs refusals.json beside the tests")
if (!nzchar(path)) exit_file("refusals.json is missing")

# Group values and the numeric options are numbers or "nan", "inf", "-inf";
# scores, an array of them.
number <- function(v) if (is.character(v)) c(nan = NaN, inf = Inf, "-inf" = -Inf)[[v]] else v
numeric_options <- c("resamples", "stream", "threads", "mu", "conf_level")
rows <- lapply(read_json(path)$refusals, function(row) {
  row$groups <- lapply(row$groups, function(g) vapply(g, number, 0))
  options <- if (is.null(row$options)) list() else row$options
  row$options <- Map(function(v, name) {
    if (name %in% numeric_options) number(v) else if (name == "scores") vapply(v, number, 0) else v
  }, options, names(options))
  row
})
expect_true(length(rows) > 20)

# perm_test's arguments for a row, or NULL where it has no way to ask it.
perm_test_arguments <- function(row) {
  k <- length(row$groups)
  fits <- switch(row$design, independent = k >= 2, paired = k == 2, "one-sample" = k == 1, FALSE)
  options <- row$options
  if (!fits || anyNA(unlist(row$groups)) || any(c("missing", "engine") %in% names(options))) return(NULL)
  names(options) <- sub("_", ".", names(options), fixed = TRUE)  # conf.level, two.sided, zero.method
  groups <- if (row$design == "independent" && k > 2) list(row$groups) else row$groups
  c(groups, if (row$design == "paired") list(paired = TRUE),
    if (!is.null(row$statistic)) list(statistic = row$statistic), options)
}

asked_by_perm_test <- 0L
for (row in rows) {
  arguments <- perm_test_arguments(row)
  err <- tryCatch({
    if (is.null(arguments)) {
      options <- c(list(design = row$design, statistic = row$statistic), row$options)
      .Call(quibrel:::quibrel_r_test, row$groups, options, TRUE, NULL)
    } else {
      asked_by_perm_test <- asked_by_perm_test + 1L
      do.call(perm_test, arguments)
    }
    NULL
  }, error = identity)
  expect_inherits(err, "error", info = row$id)
  if (!inherits(err, "error")) next
  message <- conditionMessage(err)
  expect_true(grepl(row$message, message, fixed = TRUE), info = sprintf("%s: %s", row$id, message))
  expect_null(conditionCall(err), info = row$id)
  expect_false(grepl("\n", message, fixed = TRUE), info = row$id)
}
# Most rows are refused through perm_test itself.
expect_true(asked_by_perm_test > length(rows) / 2, info = sprintf("%d of %d", asked_by_perm_test, length(rows)))

# A statistic of groups on a numeric grouping variable says how to make it groups.
for (statistic in c("kruskal", "F", "ranksum")) {
  expect_error(perm_test(Ozone ~ Month, airquality, statistic = statistic),
               sprintf("statistic \"%s\" compares groups, but 'Month' is numeric.*factor\\(Month\\)", statistic),
               info = statistic)
}
expect_silent(perm_test(Ozone ~ factor(Month), airquality, statistic = "kruskal", resamples = 99))
