# perm_test on a matrix (a screen): adjusted p-values against multtest's
# complete enumeration and p.adjust, each column against perm_test on that
# column alone, the formula form against the matrix form.
library(quibrel)

near <- function(a, b, tol = 1e-12) isTRUE(all.equal(as.numeric(a), as.numeric(b), tolerance = tol))
columns <- function(r) setNames(lapply(names(r), function(n) r[[n]]), names(r))

# 5 + 5 subjects, 6 variables, the first two shifted; 252 splits.
X <- matrix(c(2.1, 3.4, 1.9, 2.8, 3.0, 0.4, 1.1, -0.3, 0.9, 0.2,
              1.2, 0.8, 1.9, 1.4, 0.3, 0.1, -0.6, 0.7, 0.0, -0.2,
              0.5, -1.1, 0.3, 1.6, -0.4, 0.2, 0.9, -0.8, 1.3, 0.6,
              -0.7, 0.4, 1.2, -1.5, 0.8, 0.3, -0.2, 1.7, -0.9, 0.1,
              1.0, 0.2, -0.3, 0.6, 1.4, -1.2, 0.5, 0.9, -0.1, 0.7,
              0.3, 1.8, -0.6, 0.1, -1.0, 0.4, -0.5, 1.1, 0.2, -1.3),
            nrow = 10, dimnames = list(NULL, paste0("v", 1:6)))
cl <- rep(0:1, each = 5)

screen <- perm_test(X, cl, exact = TRUE, adjust = "all")
expect_inherits(screen, c("quibrel_screen", "data.frame"))
expect_equal(screen$variable, colnames(X))
expect_equal(screen$n.0, rep(5, 6))
expect_equal(attr(screen, "evaluated"), choose(10, 5))
expect_true(near(screen$statistic, sapply(1:6, function(v) t.test(X[1:5, v], X[6:10, v], var.equal = TRUE)$statistic)))
expect_true(near(screen$BH, p.adjust(screen$p.value, "BH")))
expect_true(near(screen$BY, p.adjust(screen$p.value, "BY")))

# multtest enumerates every labelling when B = 0; its t is class 1's mean
# minus class 0's, the negative of ours.
have_multtest <- requireNamespace("multtest", quietly = TRUE)
expect_true(have_multtest || !nzchar(Sys.getenv("QUIBREL_REQUIRE_ALL_TESTS")),
            info = "multtest (r-bioc-multtest) is needed for the screen's oracle")
if (have_multtest) {
  enumerated <- function(procedure) {
    utils::capture.output(out <- procedure(t(X), cl, test = "t.equalvar", side = "abs", B = 0))
    out[order(out$index), ]
  }
  maxt <- enumerated(multtest::mt.maxT)
  minp <- enumerated(multtest::mt.minP)
  expect_true(near(screen$statistic, -maxt$teststat))
  expect_true(near(screen$p.value, maxt$rawp))
  expect_true(near(screen[["maxT-step-down"]], maxt$adjp))
  expect_true(near(screen[["minP-step-down"]], minp$adjp))
  expect_true(any(screen[["maxT-step-down"]] < screen[["maxT-single-step"]]))  # the data tell them apart
}

# The formula form is the matrix form; groups are the factor's levels.
frame <- data.frame(X, g = factor(ifelse(cl == 0, "ctrl", "trt")))
by_formula <- perm_test(cbind(v1, v2, v3, v4, v5, v6) ~ g, data = frame, resamples = 999, stream = 4)
by_matrix <- perm_test(X, frame$g, resamples = 999, stream = 4)
expect_identical(columns(by_formula), columns(by_matrix))
expect_equal(attr(by_formula, "data.name"), "cbind(v1, v2, v3, v4, v5, v6) by g")
expect_equal(names(by_matrix)[1:5], c("variable", "n.ctrl", "mean.ctrl", "n.trt", "mean.trt"))
expect_equal(attr(by_matrix, "adjustments"), c("maxT-single-step", "maxT-step-down", "BH", "BY"))
expect_true(all(by_matrix$p.value.low <= by_matrix$p.value & by_matrix$p.value <= by_matrix$p.value.high))
shown <- utils::capture.output(print(by_formula))
expect_true(any(grepl("Randomisation tests of 6 variables: t, 999 resamples", shown, fixed = TRUE)))
expect_true(any(grepl("adjusted p-values: maxT-single-step, maxT-step-down, BH, BY", shown, fixed = TRUE)))

# Each column's raw p is perm_test's on that column alone, for k groups and
# for pairs (rows of x with the same rows of y).
three <- factor(rep(c("a", "b", "c"), c(4, 3, 3)))
k_groups <- perm_test(X, three, resamples = 499, stream = 2)
pairs <- perm_test(X[1:5, ], X[6:10, ], paired = TRUE, statistic = "signedrank", resamples = 499, stream = 2)
for (v in 1:6) {
  alone <- perm_test(split(X[, v], three), resamples = 499, stream = 2)
  expect_equal(c(k_groups$statistic[v], k_groups$p.value[v]), unname(c(alone$statistic, alone$p.value)), info = v)
  alone <- perm_test(X[1:5, v], X[6:10, v], paired = TRUE, statistic = "signedrank", resamples = 499, stream = 2)
  expect_equal(c(pairs$statistic[v], pairs$p.value[v]), unname(c(alone$statistic, alone$p.value)), info = v)
}
expect_equal(eval(formals(quibrel:::perm_test.matrix)$resamples, asNamespace("quibrel")),
             quibrel_limits()$default_resamples)

# Missing values: refused, naming the variable and row, or each variable
# tested on its own rows (na.rm = TRUE).
holed <- X
holed[7, 3] <- NA
err <- tryCatch(perm_test(holed, cl), error = identity)
expect_true(is.null(conditionCall(err)) &&
              grepl("variable 'v3' has a missing value (NaN) for subject 7", conditionMessage(err), fixed = TRUE),
            info = conditionMessage(err))
dropped <- perm_test(holed, cl, na.rm = TRUE, exact = TRUE)
expect_equal(dropped$n.1, c(5, 5, 4, 5, 5, 5))
expect_equal(dropped$p.value[-3], screen$p.value[-3])

# The driver's refusals, as R errors with its reason and no call.
refusals <- list(
  unknown_adjustment = quote(perm_test(X, cl, adjust = "Holm")),
  doubled = quote(perm_test(X, cl, two.sided = "doubled")),
  one_sided_k_groups = quote(perm_test(X, three, alternative = "greater")),
  groups_per_row = quote(perm_test(X, cl[-1]))
)
for (case in names(refusals)) {
  err <- tryCatch({ eval(refusals[[case]]); NULL }, error = identity)
  expect_inherits(err, "error", info = case)
  expect_true(is.null(conditionCall(err)) && nzchar(conditionMessage(err)), info = case)
}
expect_error(perm_test(X, cl, resamples = 99, conf.level = 0.9), "unused argument conf.level = 0.9")

# A square matrix reads either way: refused until 'variables' says which.
# Oracle: t.test on the row or column each variable is.
square <- X[1:6, ]
g6 <- rep(c("ctrl", "trt"), 3)
expect_error(perm_test(square, g6), "'x' is square (6 x 6)", fixed = TRUE)
welch_free <- function(v) unname(t.test(v[g6 == "ctrl"], v[g6 == "trt"], var.equal = TRUE)$statistic)
by_columns <- perm_test(square, g6, variables = "columns", resamples = 99)
by_rows <- perm_test(square, g6, variables = "rows", resamples = 99)
expect_true(near(by_columns$statistic, apply(square, 2L, welch_free), 1e-10))
expect_true(near(by_rows$statistic, apply(square, 1L, welch_free), 1e-10))
expect_error(perm_test(t(X), cl), "variables = \"rows\" reads a column a sample", fixed = TRUE)

# Labels: a missing group is a missing value, refused or left out with
# na.rm (and counted); a group of one row, a misspelt label, is refused.
labels <- c("treated", "control")[cl + 1L]
labels[4] <- NA
expect_error(perm_test(X, labels), "missing group (NA) at row 4; na.rm = TRUE", fixed = TRUE)
unlabelled <- perm_test(X, labels, na.rm = TRUE, resamples = 99)
expect_equal(unlabelled$n.treated, rep(4, 6))
expect_equal(length(attr(unlabelled, "na.action")), 1L)
expect_true(near(unlabelled$statistic[1], t.test(X[6:10, 1], X[-c(4, 6:10), 1], var.equal = TRUE)$statistic, 1e-10))
labels[4] <- "Trt"
expect_error(perm_test(X, labels, na.rm = TRUE),
             "group 'Trt' has a single row (row 4); a screen compares groups of several rows: is it a misspelt 'treated'?",
             fixed = TRUE)
