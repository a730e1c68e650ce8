# The driver's limits and defaults, as its table lists them: a named list
# of values, each one's meaning in attr(, "description").
quibrel_limits <- function() structure(.Call(quibrel_r_limits), class = "quibrel_limits")
# A default the driver's table holds ("resamples", "conf_level"): the
# signatures ask it, so that no default is written twice.
driver_default <- function(name) .Call(quibrel_r_limits)[[paste0("default_", name)]]

print.quibrel_limits <- function(x, ...) {
  values <- vapply(unclass(x), function(v) format(v, scientific = FALSE, digits = 15), "")
  cat("Quibrel limits and defaults (the test driver's):\n")
  cat(sprintf("%-*s  %*s  %s\n", max(nchar(names(x))), names(x), max(nchar(values)), values,
              attr(x, "description")), sep = "")
  invisible(x)
}

quibrel_version <- function() .Call(quibrel_r_version)

perm_test <- function(x, ...) UseMethod("perm_test")

perm_test.default <- function(x, y = NULL, statistic = c("t", "diff", "welch", "median", "ranksum"),
                              alternative = c("two.sided", "less", "greater"), paired = FALSE, mu = 0,
                              resamples = driver_default("resamples"), stream = 0, exact = FALSE, conf.level = driver_default("conf_level"),
                              threads = NULL, zero.method = c("Wilcoxon", "Pratt"),
                              two.sided = c("distance", "doubled"), distribution = NULL, scores = NULL,
                              na.rm = FALSE, conf.int = NULL, block.ranks = NULL, ...) {
  refuse_unused(list(...), names(formals(perm_test.default)), "perm_test")
  check_flag(na.rm, "na.rm")
  # The driver validates names, counts and levels; only types are settled
  # here, and R's abbreviations ("g" for "greater") completed as match.arg
  # does. A name no choice starts with goes to the driver, which says why not.
  if (missing(statistic)) statistic <- NULL
  # coin spells the zero methods with a capital; the driver's names are lower case.
  zero.method <- if (missing(zero.method)) NULL else tolower(zero.method)
  if (missing(two.sided)) two.sided <- NULL
  alternative <- complete_alternative(alternative, !missing(alternative))
  if (!isTRUE(paired) && !isFALSE(paired)) stop("'paired' must be TRUE or FALSE")
  numeric_data <- function(v, name) {
    if (!is.numeric(v) && !is.logical(v)) stop(sprintf("'%s' must be numeric", name), call. = FALSE)
    # The driver would name the group; R users know the vector by its name.
    if (anyNA(v) && !na.rm) {
      stop(sprintf("'%s' has a missing value (NA) at position %d: na.rm = TRUE leaves them out (whole pairs when ",
                   name, which(is.na(v))[1L]),
           sprintf("paired), as do %s[!is.na(%s)] and the formula method's na.action", name, name), call. = FALSE)
    }
    as.double(v)
  }
  if (is.list(x) && !is.data.frame(x)) {
    if (!is.null(y)) stop("'y' must be NULL when 'x' is a list of groups")
    if (paired) stop("a list of groups cannot be paired")
    dname <- deparse1(substitute(x))
    labels <- names(x)
    groups <- lapply(seq_along(x), function(j) numeric_data(x[[j]], sprintf("x[[%d]]", j)))
    design <- "independent"
    # lbl: a named list's names are its groups' labels, scored by the driver's rule.
    if (identical(statistic, "lbl") && is.null(scores) && !is.null(labels)) scores <- default_scores(labels)
  } else if (is.null(y)) {
    if (paired) stop("'y' is missing for a paired test")
    dname <- deparse1(substitute(x))
    groups <- list(numeric_data(x, "x"))
    labels <- NULL
    design <- "one-sample"
  } else {
    dname <- paste(deparse1(substitute(x)), "and", deparse1(substitute(y)))
    groups <- list(numeric_data(x, "x"), numeric_data(y, "y"))
    labels <- c("x", "y")
    design <- if (paired) "paired" else "independent"
  }
  options <- c(list(design = design, statistic = statistic, alternative = alternative,
                    missing = if (na.rm) "omit" else "raise", resamples = resamples, stream = stream, mu = mu,
                    conf_level = conf.level, threads = threads, zero_method = zero.method, two_sided = two.sided,
                    scores = score_vector(scores), block_ranks = block.ranks),
               distribution_options(distribution, exact))
  r <- .Call(quibrel_r_test, groups, options, TRUE, NULL)
  if (is.null(r)) interrupted()
  as_htest(r, dname, labels, mu, stream, conf.int)
}

perm_test.formula <- function(formula, data, subset, na.action, ...) {
  if (missing(formula) || length(formula) != 3L) stop("'formula' missing or incorrect")
  m <- match.call(expand.dots = FALSE)
  if (is.matrix(eval(m$data, parent.frame()))) m$data <- as.data.frame(data)
  # y ~ g | block, as coin writes strata: the model frame reads y ~ g + block.
  rhs <- formula[[3L]]
  blocked <- is.call(rhs) && identical(rhs[[1L]], as.name("|"))
  if (blocked) {
    m$formula <- stats::as.formula(call("~", formula[[2L]], call("+", rhs[[2L]], rhs[[3L]])),
                                   env = environment(formula))
  }
  dots <- list(...)
  # Complete blocks: a missing value takes its whole block, so the frame
  # keeps every row and the blocks are settled from the rows' labels.
  complete <- blocked && is_blocks_statistic(dots$statistic)
  if (complete) m$na.action <- quote(stats::na.pass)
  m[[1L]] <- quote(stats::model.frame)
  m$... <- NULL
  mf <- eval(m, parent.frame())
  response <- attr(attr(mf, "terms"), "response")
  omitted <- names(attr(mf, "na.action"))
  if (complete) {
    # The drop policy: na.rm = TRUE, or an na.action given that drops rows.
    drop <- isTRUE(dots$na.rm) ||
      (!missing(na.action) && nrow(match.fun(na.action)(mf)) < nrow(mf))
    y <- setNames(mf[[response]], rownames(mf))
    result <- do.call(perm_complete_blocks, c(list(y, mf[[2L]], mf[[3L]]), replace(dots, "na.rm", list(drop))))
    result$data.name <- paste(names(mf), collapse = " by ")
    return(result)
  }
  # A missing group or block (na.action = na.pass keeps them) is a missing
  # value, never a level of its own: refused, or left out with na.rm.
  numeric_rhs <- length(mf) == 2L && is.numeric(mf[[-response]])
  labels <- if (blocked) 2:3 else if (length(mf) == 2L && !numeric_rhs) 2L
  for (j in labels) {
    unlabelled <- is.na(mf[[j]])
    if (!any(unlabelled)) next
    if (!isTRUE(dots$na.rm)) {
      stop(sprintf("'%s' is missing (NA) in row %s: a missing %s is a missing value, never one of its own; ",
                   names(mf)[j], rownames(mf)[which(unlabelled)[1L]], if (j == 2L) "group" else "block"),
           "na.rm = TRUE or na.action = na.omit leaves such rows out", call. = FALSE)
    }
    omitted <- c(omitted, rownames(mf)[unlabelled])
    mf <- mf[!unlabelled, , drop = FALSE]
  }
  dname <- paste(names(mf), collapse = " by ")
  na_action <- if (length(omitted)) structure(omitted, class = "omit")
  terms_named <- names(mf)
  names(mf) <- NULL
  y <- mf[[response]]
  if (is.matrix(y) && !inherits(y, "Pair")) {  # cbind(a, b, c) ~ g: a screen of a, b and c
    if (length(mf) > 2L) stop("'formula' must have one grouping variable on the right")
    if ("variables" %in% names(dots)) stop("a matrix response has a column a variable: leave out 'variables'")
    result <- if (length(mf) == 1L) perm_test.matrix(y, variables = "columns", ...) else
      perm_test.matrix(y, mf[[-response]], variables = "columns", ...)
    attr(result, "data.name") <- dname
    if (!is.null(na_action)) attr(result, "na.action") <- na_action
    return(result)
  }
  # lbl: the driver's rule for default scores, on the groups' labels (a
  # numeric variable's values, or a factor's levels).
  trend <- identical(dots$statistic, "jt") || identical(dots$statistic, "lbl")
  label_scores <- function(g) {
    if (!identical(dots$statistic, "lbl") || !is.null(dots$scores)) return(dots)
    c(dots, list(scores = default_scores(levels(g))))
  }
  if (blocked) {
    if (length(mf) != 3L) stop("'formula' must be y ~ group | block")
    g <- factor(mf[[2L]])
    block <- as.integer(factor(mf[[3L]]))
    result <- do.call(perm_blocked, c(list(unname(split(y, g)), unname(split(block, g))), label_scores(g)))
    result$groups$group <- levels(g)
  } else if (inherits(y, "Pair")) {  # Pair(x, y) ~ 1, as t.test reads it: the differences x - y
    if (length(mf) != 1L) stop("Pair(x, y) takes no grouping variable: use Pair(x, y) ~ 1")
    if ("paired" %in% names(dots)) stop("Pair(x, y) ~ 1 is a paired test already: leave out 'paired'")
    result <- perm_test.default(y[, 1L], y[, 2L], paired = TRUE, ...)
  } else if (length(mf) == 1L) {  # y ~ 1
    result <- perm_test.default(y, ...)
  } else if (numeric_rhs && !trend) {
    # A statistic of groups on a numeric variable: the user meant its values as groups.
    if (is.character(dots$statistic) && length(dots$statistic) == 1L &&
        !dots$statistic %in% design_statistics("association") && dots$statistic %in% design_statistics("independent")) {
      stop(sprintf(paste0("statistic \"%s\" compares groups, but '%s' is numeric, so %s ~ %s is an association ",
                          "(statistics %s); factor(%s) makes its values groups"),
                   dots$statistic, terms_named[-response], terms_named[response], terms_named[-response],
                   paste(design_statistics("association"), collapse = ", "), terms_named[-response]), call. = FALSE)
    }
    # A numeric right-hand side is a variable, not groups (as coin reads a
    # numeric regressor): the association of y with x, y permuted against x.
    result <- perm_association(mf[[-response]], y, ...)
  } else {
    if (length(mf) != 2L) stop("'formula' must have one grouping variable on the right")
    g <- factor(mf[[-response]])
    groups <- split(y, g)
    result <- if (nlevels(g) == 2L) {
      do.call(perm_test.default, c(list(groups[[1L]], groups[[2L]]), label_scores(g)))
    } else {
      do.call(perm_test.default, c(list(unname(groups)), label_scores(g)))
    }
    result$groups$group <- levels(g)
  }
  result$data.name <- dname
  result$na.action <- na_action
  result
}

# A screen: every column of x tested under one set of relabellings of the
# rows, with adjusted p-values; a data frame a row a column.
perm_test.matrix <- function(x, y = NULL, statistic = c("t", "diff", "welch", "median", "ranksum"),
                             alternative = c("two.sided", "less", "greater"), paired = FALSE, mu = 0,
                             resamples = driver_default("resamples"), stream = 0, exact = FALSE, adjust = NULL, na.rm = FALSE,
                             threads = NULL, zero.method = c("Wilcoxon", "Pratt"),
                             two.sided = c("distance", "doubled"), distribution = NULL,
                             variables = c("columns", "rows"), ...) {
  if (is.null(y) && !missing(statistic) && is_blocks_statistic(statistic)) {
    if (!missing(variables)) stop("a table of complete blocks has a row a block: leave out 'variables'", call. = FALSE)
    # A row a block, a column a treatment, as friedman.test(x) reads a matrix.
    if (!is.numeric(x) && !is.logical(x)) stop("'x' must be a numeric matrix", call. = FALSE)
    treatments <- if (is.null(colnames(x))) seq_len(ncol(x)) else colnames(x)
    result <- perm_complete_blocks(as.vector(x), factor(rep(treatments, each = nrow(x)), levels = treatments),
                                   factor(rep(seq_len(nrow(x)), ncol(x))), statistic = statistic,
                                   alternative = complete_alternative(alternative, !missing(alternative)),
                                   mu = mu, resamples = resamples, stream = stream, exact = exact, threads = threads,
                                   two.sided = if (!missing(two.sided)) two.sided, na.rm = na.rm,
                                   distribution = distribution, ...)
    result$data.name <- deparse1(substitute(x))
    return(result)
  }
  refuse_unused(list(...), names(formals(perm_test.matrix)), "perm_test (a screen)")
  dname <- deparse1(substitute(x))
  yname <- deparse1(substitute(y))
  if (!is.numeric(x) && !is.logical(x)) stop("'x' must be a numeric matrix", call. = FALSE)
  # A square matrix reads either way: which way is the user's to say.
  if (missing(variables) && nrow(x) == ncol(x)) {
    stop(sprintf("'x' is square (%d x %d): say where its variables are, variables = \"columns\" (a row a sample) ",
                 nrow(x), ncol(x)), "or variables = \"rows\" (a column a sample)", call. = FALSE)
  }
  if (!is.character(variables) || length(variables) < 1L || is.na(pmatch(variables[1L], c("columns", "rows")))) {
    stop("'variables' must be \"columns\" or \"rows\"", call. = FALSE)
  }
  if (pmatch(variables[1L], c("columns", "rows")) == 2L) {
    x <- t(x)
    if (is.matrix(y) || is.data.frame(y)) y <- t(as.matrix(y))
  }
  if (missing(statistic)) statistic <- NULL
  zero.method <- if (missing(zero.method)) NULL else tolower(zero.method)
  if (missing(two.sided)) two.sided <- NULL
  alternative <- complete_alternative(alternative, !missing(alternative))
  if (!isTRUE(paired) && !isFALSE(paired)) stop("'paired' must be TRUE or FALSE")
  check_flag(na.rm, "na.rm")
  na_action <- NULL
  variables <- colnames(x)
  if (is.null(variables)) variables <- paste0("V", seq_len(ncol(x)))
  if (is.null(y)) {
    if (paired) stop("'y' is missing for a paired test")
    values <- x
    groups <- NULL
    labels <- NULL
    design <- "one-sample"
  } else if (is.matrix(y) || is.data.frame(y)) {  # a second sample, the same columns
    y <- as.matrix(y)
    if (!is.numeric(y) && !is.logical(y)) stop("'y' must be a numeric matrix", call. = FALSE)
    if (ncol(y) != ncol(x)) stop(sprintf("'x' has %d columns and 'y' %d: a screen tests the same variables in both",
                                         ncol(x), ncol(y)), call. = FALSE)
    dname <- paste(dname, "and", yname)
    values <- rbind(x, y)
    groups <- rep(0:1, c(nrow(x), nrow(y)))
    labels <- c("x", "y")
    design <- if (paired) "paired" else "independent"
  } else {  # a group a row
    if (length(y) != nrow(x)) {
      stop(sprintf("'y' gives %d groups for the %d rows of 'x'%s", length(y), nrow(x),
                   if (length(y) == ncol(x)) ", one a column: variables = \"rows\" reads a column a sample" else ""),
           call. = FALSE)
    }
    # A missing group is a missing value, never a group of its own.
    if (anyNA(y) && !na.rm) {
      stop(sprintf("'y' has a missing group (NA) at row %d; na.rm = TRUE leaves such rows out", which(is.na(y))[1L]),
           call. = FALSE)
    }
    if (anyNA(y)) {
      na_action <- structure(if (is.null(rownames(x))) which(is.na(y)) else rownames(x)[is.na(y)], class = "omit")
      x <- x[!is.na(y), , drop = FALSE]
      y <- y[!is.na(y)]
    }
    dname <- paste(dname, "by", yname)
    g <- factor(y)
    refuse_single(g)
    values <- x
    groups <- as.integer(g) - 1L
    labels <- levels(g)
    design <- if (paired) "paired" else "independent"
  }
  storage.mode(values) <- "double"
  options <- c(list(design = design, statistic = statistic, alternative = alternative,
                    missing = if (na.rm) "omit" else "raise", resamples = resamples, stream = stream, mu = mu,
                    threads = threads, zero_method = zero.method, two_sided = two.sided),
               distribution_options(distribution, exact))
  if (!is.null(adjust)) {
    if (!is.character(adjust)) stop("'adjust' must be a character vector of adjustment names")
    adjust <- paste(adjust, collapse = ",")
  }
  r <- .Call(quibrel_r_screen, values, groups, variables, options, adjust)
  if (is.null(r)) interrupted()
  result <- as_screen(r, variables, if (r$groups == 1L) NULL else labels, dname, stream)
  attr(result, "na.action") <- na_action
  result
}

# A group of one row among others is most often a misspelt label ("Trt"
# among "treated"): refused, naming it and the nearest other label, rather
# than screened as a group of its own.
refuse_single <- function(g) {
  sizes <- table(g)
  single <- names(sizes)[sizes == 1L]
  if (!length(single)) return(invisible(NULL))
  others <- names(sizes)[sizes > 1L]
  nearest <- if (length(others)) others[which.min(adist(single[1L], others, ignore.case = TRUE))]
  stop(sprintf("'y': group '%s' has a single row (row %d); a screen compares groups of several rows%s", single[1L],
               which(g == single[1L])[1L], if (length(nearest)) sprintf(": is it a misspelt '%s'?", nearest) else ""),
       call. = FALSE)
}

as_screen <- function(r, variables, labels, dname, stream) {
  out <- data.frame(variable = variables, stringsAsFactors = FALSE)
  for (j in seq_len(r$groups)) {
    suffix <- if (is.null(labels)) "" else paste0(".", labels[j])
    out[[paste0("n", suffix)]] <- r$group_sizes[j, ]
    out[[paste0("mean", suffix)]] <- r$group_means[j, ]
  }
  out$statistic <- r$statistic
  out$p.value <- r$pvalue
  if (r$has_pvalue_interval) {
    out$p.value.low <- r$pvalue_low
    out$p.value.high <- r$pvalue_high
  }
  # An adjustment asked for has a value for every variable with a statistic.
  asked <- which(apply(r$adjusted, 1L, function(a) !all(is.nan(a))))
  for (a in asked) out[[r$adjustments[a]]] <- r$adjusted[a, ]
  out$note <- r$notes
  structure(out, class = c("quibrel_screen", "data.frame"),
            method = sprintf("Randomisation tests of %d variables: %s, %s", length(variables), r$statistic_name,
                             r$method),
            data.name = dname, alternative = gsub("-", ".", if (r$upper_tail_only) "greater" else r$alternative,
                                                  fixed = TRUE),
            adjustments = r$adjustments[asked], design = r$design, statistic.label = r$statistic_label,
            exact = r$exact, evaluated = r$evaluated, p.value.level = if (r$has_pvalue_interval) r$pvalue_level,
            stream = stream, engine = r$engine, generator = r$generator, ties = r$ties)
}

print.quibrel_screen <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (is.null(attr(x, "method"))) return(NextMethod())  # a subset that kept only the class
  cat("\n", strwrap(attr(x, "method"), prefix = "\t"), sep = "\n")
  cat("\n")
  cat("data:  ", attr(x, "data.name"), "\n", sep = "")
  cat("alternative: ", attr(x, "alternative"), "\n", sep = "")
  adjusted <- attr(x, "adjustments")
  cat("adjusted p-values: ", if (length(adjusted)) paste(adjusted, collapse = ", ") else "none", "\n", sep = "")
  if (!is.null(attr(x, "p.value.level"))) {
    cat(sprintf("Monte Carlo p-values, with %s percent intervals; stream %s\n",
                format(100 * attr(x, "p.value.level")), format(attr(x, "stream"))))
  }
  cat("\n")
  table <- x
  class(table) <- "data.frame"
  if (!any(nzchar(table$note))) table$note <- NULL
  print(table, digits = digits, ...)
  invisible(x)
}

# A screen's volcano: each variable's statistic against -log10 of its
# adjusted p (the first adjustment asked for, else the raw p), the
# variables of smallest p named.
plot.quibrel_screen <- function(x, adjust = attr(x, "adjustments")[1L], label = 12L, level = 0.05,
                                main = paste(strwrap(attr(x, "method"), 60L), collapse = "\n"),
                                xlab = attr(x, "statistic.label"), col = "grey40",
                                mark = "firebrick", ...) {
  p <- if (length(adjust) && !is.na(adjust)) {
    if (!adjust %in% names(x)) stop(sprintf("'adjust': no column \"%s\" in this screen", adjust), call. = FALSE)
    x[[adjust]]
  } else x$p.value
  shown <- is.finite(x$statistic) & is.finite(p) & p > 0
  y <- -log10(p)
  graphics::plot(x$statistic[shown], y[shown], pch = 19, col = ifelse(p[shown] < level, mark, col), main = main,
                 xlab = xlab, ylab = sprintf("-log10 %s", if (length(adjust) && !is.na(adjust)) paste(adjust, "p") else
                   "raw p"), ...)
  graphics::abline(h = -log10(level), lty = 2L, col = "grey60")
  named <- which(shown)[order(p[shown])][seq_len(min(label, sum(shown)))]
  if (length(named)) graphics::text(x$statistic[named], y[named], x$variable[named], pos = 4, cex = 0.8, xpd = NA)
  invisible(x)
}

# The association of x and y (pairs matched by position; the formula's
# na.action has dropped incomplete ones). Estimates are named as cor.test
# names them.
perm_association <- function(x, y, statistic = c("pearson", "spearman", "kendall"),
                             alternative = c("two.sided", "less", "greater"), resamples = driver_default("resamples"), stream = 0,
                             exact = FALSE, conf.level = driver_default("conf_level"), threads = NULL, two.sided = c("distance", "doubled"),
                             distribution = NULL, na.rm = FALSE, conf.int = NULL, ...) {
  refuse_unused(list(...), names(formals(perm_association)), "perm_test (association)")
  check_flag(na.rm, "na.rm")
  if (missing(statistic)) statistic <- NULL
  if (missing(two.sided)) two.sided <- NULL
  alternative <- complete_alternative(alternative, !missing(alternative))
  options <- c(list(design = "association", statistic = statistic, alternative = alternative,
                    missing = if (na.rm) "omit" else "raise",
                    resamples = resamples, stream = stream, mu = 0, conf_level = conf.level,
                    threads = threads, zero_method = NULL, two_sided = two.sided),
               distribution_options(distribution, exact))
  r <- .Call(quibrel_r_test, list(as.double(x), as.double(y)), options, TRUE, NULL)
  if (is.null(r)) interrupted()
  names <- c(pearson = "cor", spearman = "rho", kendall = "tau")
  r$estimate_name <- names[[r$statistic_name]]
  result <- as_htest(r, "", c("x", "y"), 0, stream, conf.int)
  names(result$null.value) <- c(pearson = "correlation", spearman = "rho", kendall = "tau")[[r$statistic_name]]
  result
}

# Groups within blocks: relabelled within each block only. Two groups, t,
# diff, ranksum: z, group 1's values or ranks within blocks summed and
# standardised over blocks; k groups, F or kruskal: chi2, the stratified
# quadratic form of the groups' sums (coin's); lbl: z over blocks.
perm_blocked <- function(groups, blocks, statistic = c("t", "diff", "ranksum", "F", "kruskal", "lbl"),
                         alternative = c("two.sided", "less", "greater"), mu = 0, resamples = driver_default("resamples"), stream = 0,
                         exact = FALSE, threads = NULL, two.sided = c("distance", "doubled"), distribution = NULL,
                         scores = NULL, na.rm = FALSE, conf.int = NULL, block.ranks = NULL, ...) {
  refuse_unused(list(...), names(formals(perm_blocked)), "perm_test (groups within blocks)")
  check_flag(na.rm, "na.rm")
  if (missing(statistic)) statistic <- NULL
  if (missing(two.sided)) two.sided <- NULL
  alternative <- complete_alternative(alternative, !missing(alternative))
  options <- c(list(design = "independent", statistic = statistic, alternative = alternative,
                    missing = if (na.rm) "omit" else "raise", resamples = resamples, stream = stream, mu = mu,
                    threads = threads, zero_method = NULL, two_sided = two.sided,
                    scores = score_vector(scores), block_ranks = block.ranks),
               distribution_options(distribution, exact))
  r <- .Call(quibrel_r_test, lapply(groups, as.double), options, TRUE, blocks)
  if (is.null(r)) interrupted()
  as_htest(r, "", if (length(groups) == 2L) c("x", "y"), mu, stream, conf.int)
}

# lbl's default scores for groups with these labels, by the driver's rule:
# the labels as numbers where every one reads as a number, else NULL (1 .. k).
default_scores <- function(labels) .Call(quibrel_r_label_scores, as.character(labels))

# The statistics a design takes, as the driver lists them.
design_statistics <- function(design) {
  strsplit(.Call(quibrel_r_statistic_names, design), ", ", fixed = TRUE)[[1L]]
}

# lbl's group scores as the driver reads them: NULL, or numbers.
score_vector <- function(scores) {
  if (is.null(scores)) return(NULL)
  if (!is.numeric(scores)) stop("'scores' must be numbers, one a group", call. = FALSE)
  as.double(scores)
}

# The statistics of complete blocks, as the driver names them.
blocks_statistics <- function() design_statistics("complete-blocks")

is_blocks_statistic <- function(statistic) {
  is.character(statistic) && length(statistic) == 1L && statistic %in% blocks_statistics()
}

# Complete blocks: y's values by group g and block, one of every group in
# each block; the blocks' values are permuted among the groups. A missing
# value, or a value whose group or block is missing (NA), is refused naming
# its block; with na.rm its block is left out whole (the driver drops the
# blocks of missing values; those of missing labels go here). A value with
# no block takes with it every block then lacking its group's value. The
# rows left out (names(y) where it has them) become the result's na.action.
perm_complete_blocks <- function(y, g, block, statistic, alternative = c("two.sided", "less", "greater"), mu = 0,
                                 resamples = driver_default("resamples"), stream = 0, exact = FALSE, threads = NULL,
                                 two.sided = c("distance", "doubled"), na.rm = FALSE, distribution = NULL,
                                 conf.int = NULL, ...) {
  refuse_unused(list(...), names(formals(perm_complete_blocks)), "perm_test (complete blocks)")
  check_flag(na.rm, "na.rm")
  if (missing(two.sided)) two.sided <- NULL
  alternative <- complete_alternative(alternative, !missing(alternative))
  if (!is.numeric(y) && !is.logical(y)) stop("the response must be numeric", call. = FALSE)
  rows <- names(y)
  g <- factor(g)
  # Blocks in the order their rows come, as the command reads a long table:
  # the m-th block is the m-th a Monte Carlo stream shuffles.
  block <- factor(block)
  block <- factor(block, levels = unique(as.character(block[!is.na(block)])))
  unplaced <- is.na(block)
  if (any(unplaced) && !na.rm) {
    stop(sprintf("complete blocks: row %d has no block (NA); a missing block is a missing value, never a block: ",
                 which(unplaced)[1L]),
         "na.rm = TRUE leaves it out, with the block that then lacks its value", call. = FALSE)
  }
  ungrouped <- !unplaced & is.na(g)
  holed <- !unplaced & !ungrouped & is.na(y)
  if (!na.rm && any(ungrouped | holed)) {
    at <- which(ungrouped | holed)[1L]
    stop(sprintf("complete blocks: block '%s' has a %s; na.rm = TRUE leaves such a block out whole", block[at],
                 if (ungrouped[at]) "value with no group (NA)" else sprintf("missing value (NA) in group '%s'", g[at])),
         call. = FALSE)
  }
  gone <- block %in% block[ungrouped]
  if (any(unplaced)) {
    placed <- !unplaced & !ungrouped
    counts <- table(block[placed], g[placed])
    orphans <- g[unplaced]
    lacking <- counts[, if (anyNA(orphans)) TRUE else as.character(unique(orphans)), drop = FALSE] == 0L
    gone <- gone | unplaced | block %in% rownames(counts)[rowSums(lacking) > 0L]
  }
  left_out <- gone | block %in% block[holed]
  y <- y[!gone]
  g <- g[!gone]
  block <- droplevels(block[!gone])
  counts <- table(block, g)
  off <- which(counts != 1L, arr.ind = TRUE)
  if (nrow(off)) {
    stop(sprintf("complete blocks: block '%s' holds %d values of group '%s'; each block holds one value of every group",
                 rownames(counts)[off[1L, 1L]], counts[off[1L, 1L], off[1L, 2L]], colnames(counts)[off[1L, 2L]]),
         call. = FALSE)
  }
  groups <- lapply(levels(g), function(level) {
    at <- g == level
    as.double(y[at][order(as.integer(block[at]))])
  })
  options <- c(list(design = "complete-blocks", statistic = statistic, alternative = alternative,
                    missing = if (na.rm) "omit" else "raise", resamples = resamples, stream = stream, mu = mu,
                    threads = threads, zero_method = NULL, two_sided = two.sided),
               distribution_options(distribution, exact))
  r <- .Call(quibrel_r_test, groups, options, TRUE, NULL)
  if (is.null(r)) interrupted()
  result <- as_htest(r, "", levels(g), 0, stream, conf.int)
  if (any(left_out)) result$na.action <- structure(if (is.null(rows)) which(left_out) else rows[left_out], class = "omit")
  result
}

# Arguments a method does not take are refused, each named: one left in
# `...` would otherwise vanish and the test run as if it were not there.
# Where another package's spelling or a near miss of a name was meant, the
# reason gives this package's.
refuse_unused <- function(dots, known, where) {
  if (!length(dots)) return(invisible(NULL))
  given <- names(dots)
  if (is.null(given)) given <- character(length(dots))
  known <- setdiff(known, "...")
  reasons <- vapply(seq_along(dots), function(i) {
    if (!nzchar(given[i])) return(sprintf("an unnamed argument (%s) has no place", shown(dots[[i]])))
    hint <- other_spelling(given[i], dots[[i]], known)
    sprintf("unused argument %s = %s%s", given[i], shown(dots[[i]]), if (is.null(hint)) "" else paste0(": ", hint))
  }, "")
  stop(sprintf("%s: %s", where, paste(reasons, collapse = "; ")), call. = FALSE)
}

shown <- function(value) {
  text <- paste(deparse(value, width.cutoff = 60L, nlines = 1L), collapse = "")
  if (nchar(text) > 40L) paste0(substr(text, 1L, 37L), "...") else text
}

# Other packages' names (t.test's var.equal, coin's nresample, ...) for
# what this package has, then the known names within a few edits.
other_spelling <- function(name, value, known) {
  if (name == "var.equal" && "statistic" %in% known) {
    return(if (isFALSE(value)) "Welch's t is statistic = \"welch\" (statistic = \"t\" pools the variances)" else
      "the pooled-variance t is statistic = \"t\", the default (Welch's is \"welch\")")
  }
  if (name == "conf.int") return("this test gives no interval for an estimate")
  renamed <- c(nresample = "resamples", B = "resamples", n_resamples = "resamples", nperm = "resamples",
               seed = "stream", random_state = "stream")
  if (name %in% names(renamed) && renamed[[name]] %in% known) {
    return(sprintf("here that is %s = %s", renamed[[name]], shown(value)))
  }
  distance <- utils::adist(name, known, ignore.case = TRUE)[1L, ]
  close <- known[distance == min(distance) & distance <= max(1L, nchar(name) %/% 4L)]
  if (length(close)) sprintf("did you mean %s?", paste(close, collapse = " or "))
}

check_flag <- function(value, name) {
  if (!isTRUE(value) && !isFALSE(value)) stop(sprintf("'%s' must be TRUE or FALSE", name), call. = FALSE)
}

# coin's names for how p is found: "approximate" (Monte Carlo resampling),
# "exact" (the same as exact = TRUE) or "asymptotic" (the normal or
# chi-squared law with the permutation moments, nothing resampled).
distribution_options <- function(distribution, exact) {
  if (is.null(distribution)) return(list(exact = exact, asymptotic = FALSE))
  choices <- c("approximate", "exact", "asymptotic")
  if (!is.character(distribution) || length(distribution) != 1L || is.na(pmatch(distribution, choices))) {
    stop("'distribution' must be one of \"approximate\", \"exact\", \"asymptotic\"", call. = FALSE)
  }
  distribution <- choices[pmatch(distribution, choices)]
  if (isTRUE(exact) && distribution != "exact") {
    stop(sprintf("exact = TRUE contradicts distribution = \"%s\"", distribution), call. = FALSE)
  }
  list(exact = distribution == "exact", asymptotic = distribution == "asymptotic")
}

interrupted <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  invokeRestart("abort")
}

# conf.int (t.test's and wilcox.test's): TRUE is taken where the statistic's
# estimate has an interval and refused, saying so, where it has none; FALSE
# leaves the interval out.
as_htest <- function(r, dname, labels, mu, stream, conf.int = NULL) {
  if (!is.null(conf.int)) {
    check_flag(conf.int, "conf.int")
    if (conf.int && !r$has_conf_int) {
      stop(sprintf("conf.int = TRUE: the estimate of statistic \"%s\" %s", r$statistic_name,
                   if (nzchar(r$estimate_note)) r$estimate_note else if (r$has_estimate) "has no interval" else
                     "is not formed, so it has no interval"), call. = FALSE)
    }
    if (!conf.int) r$has_conf_int <- FALSE
  }
  two_groups_or_less <- r$design != "complete-blocks" && (r$groups <= 2L || r$design != "independent")
  estimate <- if (r$has_estimate) setNames(r$estimate, r$estimate_name)
  # conf.level is the level the interval has (exact where counted), as
  # wilcox.test reports an achieved level; the level asked is kept beside it.
  conf.int <- if (r$has_conf_int) {
    structure(c(r$conf_low, r$conf_high), conf.level = r$conf_level, conf.level.requested = r$conf_level_requested,
              method = r$conf_method)
  }
  p.value.conf.int <- if (r$has_pvalue_interval) {
    structure(c(r$pvalue_low, r$pvalue_high), conf.level = r$pvalue_level)
  }
  alternative <- gsub("-", ".", r$alternative, fixed = TRUE)
  # mu: the location (one sample), the mean difference (paired) or the
  # shift of group 1 (two groups) under the null hypothesis.
  null.value <- if (two_groups_or_less) {
    setNames(mu, if (r$has_estimate) r$estimate_name else "location")
  }
  groups <- data.frame(n = r$group_sizes, mean = r$group_means)
  if (!is.null(labels)) groups <- cbind(group = labels, groups)
  structure(list(
    statistic = setNames(r$statistic, r$statistic_label),
    p.value = r$pvalue,
    p.value.conf.int = p.value.conf.int,
    conf.int = conf.int,
    estimate = estimate,
    estimate.note = if (nzchar(r$estimate_note)) r$estimate_note,
    null.value = null.value,
    alternative = if (two_groups_or_less || !r$upper_tail_only) alternative,
    tail = if (r$upper_tail_only) "greater" else alternative,
    null.centre = r$null_centre,
    method = sprintf("Randomisation test: %s, %s", r$statistic_name, r$method),
    data.name = dname,
    null.distribution = r$null_distribution,
    exact = r$exact,
    evaluated = r$evaluated,
    extreme = r$extreme,
    stream = stream,
    effect.size = if (r$has_effect_size) setNames(r$effect_size, r$effect_size_name),
    groups = groups,
    design = r$design,
    engine = r$engine,
    generator = r$generator,
    # How resamples tying with the observed statistic were decided.
    ties = r$ties,
    # Exact: the counts as numbers (whole below 2^53) and whether they were
    # counted rather than enumerated. Asymptotic: what p was read from.
    counted = r$counted,
    exact.total = if (r$exact) r$exact_total,
    exact.extreme = if (r$exact) r$exact_extreme,
    approximate = if (r$asymptotic) {
      setNames(r$approximate, if (r$degrees_of_freedom == 0L) "z" else "chi-squared")
    },
    parameter = if (r$asymptotic && r$degrees_of_freedom > 0L) c(df = r$degrees_of_freedom)
  ), class = c("quibrel_htest", "htest"))
}

print.quibrel_htest <- function(x, digits = getOption("digits"), ...) {
  out <- utils::capture.output(NextMethod(digits = digits, ...))
  if (!is.null(x$p.value.conf.int)) {
    ci <- x$p.value.conf.int
    line <- sprintf("%s percent interval of the Monte Carlo p-value: %s %s",
                    format(100 * attr(ci, "conf.level")),
                    format(ci[1L], digits = max(1L, digits - 3L)), format(ci[2L], digits = max(1L, digits - 3L)))
    at <- grep("p-value", out, fixed = TRUE)[1L]
    out <- if (is.na(at)) c(out, line) else append(out, line, after = at)
  }
  if (!is.null(x$approximate)) {
    line <- sprintf("asymptotic: p from %s = %s", names(x$approximate),
                    format(unname(x$approximate), digits = max(1L, digits - 3L)))
    at <- grep("p-value", out, fixed = TRUE)[1L]
    out <- if (is.na(at)) c(out, line) else append(out, line, after = at)
  }
  if (!is.null(x$estimate.note)) out <- c(out, paste("estimate", x$estimate.note), "")
  if (!is.null(x$na.action)) out <- c(out, sprintf("(%s)", naprint(x$na.action)), "")
  if (!is.null(x$effect.size)) {
    out <- c(out, "effect size:", utils::capture.output(print(x$effect.size, digits = digits)), "")
  }
  writeLines(out)
  invisible(x)
}

plot.quibrel_htest <- function(x, breaks = "Sturges", main = x$method, xlab = names(x$statistic),
                               col = "grey85", mark = "firebrick", xlim = NULL, ...) {
  d <- x$null.distribution
  if (!length(d) && isTRUE(x$exact)) {
    # Counted (beyond max_exact, or within blocks): the distribution is a
    # table of sums, never a list of statistics; its counts are drawn.
    share <- x$exact.extreme / x$exact.total
    if (!is.finite(share)) share <- x$p.value
    shares <- c(share, 1 - share)
    at <- graphics::barplot(shares, names.arg = c("at least as extreme", "less extreme"), col = c(mark, col),
                            ylim = c(0, 1.1), main = main, ylab = "share of all relabellings", ...)
    graphics::text(at, shares, sprintf("%s of %s", format(c(x$exact.extreme, x$exact.total - x$exact.extreme),
                                                          digits = 4), format(x$exact.total, digits = 4)), pos = 3)
    graphics::mtext(sprintf("%s = %s, p = %s (exact, counted)", names(x$statistic), format(unname(x$statistic),
                                                                                             digits = 4),
                            format(x$p.value, digits = 4)), side = 3, line = 0.2)
    return(invisible(x))
  }
  if (is.null(d)) stop("this result kept no null distribution")
  finite <- d[is.finite(d)]
  observed <- unname(x$statistic)
  # The other tail: as far from the null distribution's centre the other way.
  marks <- c(observed, if (identical(x$tail, "two.sided")) 2 * x$null.centre - observed)
  # The axis reaches the marks too: an observed value beyond every resampled
  # one (a large H, say) is drawn, not left off the plot.
  if (is.null(xlim)) xlim <- range(finite, marks[is.finite(marks)])
  hist(finite, breaks = breaks, main = main, xlab = xlab, col = col, xlim = xlim, ...)
  abline(v = marks, col = mark, lwd = 2, lty = c(1L, 2L)[seq_along(marks)])
  invisible(x)
}

# The alternative as match.arg would complete it ("g" for "greater"); a name
# no choice starts with goes to the driver, which says why not.
complete_alternative <- function(alternative, given) {
  choices <- c("two.sided", "less", "greater")
  if (!given) return(choices[1L])
  if (is.character(alternative) && length(alternative) == 1L) {
    full <- pmatch(alternative, choices)
    if (!is.na(full)) return(choices[full])
  }
  alternative
}
