# What the R layer adds: defaults asked from the driver, errors as R errors,
# missing values, formula handling, reproducible streams, interrupts,
# printing and plotting.
library(quibrel)

limits <- quibrel_limits()
defaults <- formals(quibrel:::perm_test.default)
# The signatures ask the driver: evaluated, they are its values.
in_package <- function(default) eval(default, asNamespace("quibrel"))
expect_equal(in_package(defaults$resamples), limits$default_resamples)
expect_equal(in_package(defaults$conf.level), limits$default_conf_level)

# The driver's refusals arrive as R errors carrying its one-line reason,
# without an R call attached (test_refusals.R runs the engine's whole table);
# here the caps one past the driver's own values, and what R refuses itself.
# A refused run leaves the next one unharmed.
x <- c(4.2, 5.1, 3.9, 6.0, 5.5)
y <- c(6.1, 7.3, 5.8, 6.6, 7.9)
refusals <- list(
  missing_value = quote(perm_test(c(x, NA), y)),
  too_many_resamples = quote(perm_test(x, y, resamples = limits$max_resamples + 1)),
  stream_too_large = quote(perm_test(x, y, stream = limits$max_stream + 1))
)
for (case in names(refusals)) {
  err <- tryCatch({ eval(refusals[[case]]); NULL }, error = identity)
  expect_inherits(err, "error", info = case)
  expect_true(is.null(conditionCall(err)) && nzchar(conditionMessage(err)) &&
                !grepl("\n", conditionMessage(err)), info = case)
}
expect_true(is.finite(perm_test(x, y, resamples = 99)$p.value))
expect_error(perm_test(x, y, resamples = 99.5), "whole number")
expect_error(perm_test(letters, y), "numeric")

# Missing values: refused by the default method, dropped by the formula
# method's na.action (na.omit by default), refused under na.fail.
frame <- data.frame(v = c(x, NA, y, NA), g = rep(c("a", "b"), each = 6))
complete <- perm_test(x, y, resamples = 199, stream = 5)
dropped <- perm_test(v ~ g, data = frame, resamples = 199, stream = 5)
expect_equal(dropped$p.value, complete$p.value)
expect_equal(dropped$statistic, complete$statistic)
expect_equal(dropped$groups$n, c(5, 5))
expect_error(perm_test(v ~ g, data = frame, na.action = na.fail))
expect_equal(perm_test(v ~ g, data = frame, subset = g == "a" | v > 6, resamples = 199)$groups$n, c(5, 4))

# The default method names the argument and what it can do about NA; it
# has no na.action of its own.
err <- tryCatch(perm_test(x, c(y[1:2], NA, y[4:5])), error = conditionMessage)
expect_true(grepl("'y' has a missing value (NA) at position 3", err, fixed = TRUE), info = err)
expect_true(grepl("y[!is.na(y)]", err, fixed = TRUE) && grepl("formula method", err), info = err)

# Pair(x, y) ~ 1 is the paired test of the differences x - y, as t.test
# reads it; a pair with an NA goes whole. Oracle: t.test's own t, and the
# 2^5 sign patterns of the differences enumerated here.
wide <- data.frame(a = c(x, NA, 1), b = c(y, 2, NA))
pair <- perm_test(Pair(a, b) ~ 1, data = wide, exact = TRUE)
expect_equal(pair$design, "paired")
expect_equal(pair$groups$n, c(5, 5))
expect_equal(unname(pair$statistic), unname(t.test(Pair(a, b) ~ 1, data = wide)$statistic))
d <- x - y
signs <- as.matrix(expand.grid(rep(list(c(-1, 1)), length(d))))
t_all <- apply(signs, 1L, function(s) { e <- s * d; mean(e) / (sd(e) / sqrt(length(e))) })
t_obs <- mean(d) / (sd(d) / sqrt(length(d)))
expect_equal(pair$p.value, mean(abs(t_all) >= abs(t_obs) * (1 - 1e-9)))
expect_equal(pair$p.value, perm_test(x, y, paired = TRUE, exact = TRUE)$p.value)
expect_error(perm_test(Pair(a, b) ~ g, data = cbind(wide, g = rep(1:2, length.out = nrow(wide)))), "Pair")
expect_error(perm_test(Pair(a, b) ~ 1, data = wide, paired = TRUE), "paired")

# Abbreviated alternatives, as match.arg completes them.
for (abbreviation in c("g", "gr", "l", "t", "two")) {
  full <- match.arg(abbreviation, c("two.sided", "less", "greater"))
  r <- perm_test(x, y, alternative = abbreviation, resamples = 99, stream = 3)
  expect_equal(r$alternative, full, info = abbreviation)
  expect_equal(r$p.value, perm_test(x, y, alternative = full, resamples = 99, stream = 3)$p.value, info = abbreviation)
}

# Factor levels fix the order of the groups, not the order of appearance.
frame <- data.frame(v = c(y, x), g = factor(rep(c("b", "a"), each = 5), levels = c("b", "a")))
expect_equal(perm_test(v ~ g, data = frame, statistic = "diff", resamples = 9)$statistic,
             c(diff = mean(y) - mean(x)), check.attributes = FALSE)

# Streams: the same stream repeats the run, another stream is another run.
first <- perm_test(x, y, resamples = 499, stream = 11)
expect_identical(perm_test(x, y, resamples = 499, stream = 11)$null.distribution, first$null.distribution)
expect_false(identical(perm_test(x, y, resamples = 499, stream = 12)$null.distribution, first$null.distribution))
exact <- perm_test(x, y, exact = TRUE)
expect_true(exact$exact)
expect_equal(length(exact$null.distribution), choose(10, 5))
expect_null(exact$p.value.conf.int)

# An interrupt (SIGINT, as from Ctrl-C) stops a run within moments and
# reaches R as an interrupt condition; the package works afterwards. The run
# would take a minute or more; a lost signal fails the test, it cannot hang.
if (.Platform$OS.type == "unix") {
  system(sprintf("(sleep 1; kill -INT %d)", Sys.getpid()), wait = FALSE)  # the whole group in the background
  started <- Sys.time()
  outcome <- tryCatch(perm_test(rnorm(1000), rnorm(1000), resamples = 2e6, threads = 1),
                      interrupt = function(e) "interrupted")
  expect_equal(outcome, "interrupted")
  expect_true(as.numeric(difftime(Sys.time(), started, units = "secs")) < 20)
  expect_true(is.finite(perm_test(x, y, resamples = 99)$p.value))
}

# Printing follows t.test's layout, with the Monte Carlo interval under the
# p-value; plotting draws the null distribution.
printed <- capture.output(print(perm_test(len ~ supp, data = ToothGrowth, resamples = 999)))
expect_true(any(grepl("^data:  len by supp$", printed)))
at <- grep("p-value", printed)[1]
expect_true(grepl("interval of the Monte Carlo p-value", printed[at + 1]))
expect_true(any(grepl("alternative hypothesis", printed)))
pdf(NULL)
expect_silent(plot(first))
expect_silent(plot(perm_test(weight ~ group, data = PlantGrowth, resamples = 99)))
# An observed H beyond every resampled one still lies on the axis.
kw <- perm_test(list(1:5, 11:15, 21:25), statistic = "kruskal", resamples = 99, stream = 1)
expect_true(unname(kw$statistic) > max(kw$null.distribution))
plot(kw)
expect_true(par("usr")[1] <= kw$statistic && kw$statistic <= par("usr")[2])
dev.off()

# The default t prints an interval, as t.test does: the shift interval it
# shares with diff (both order splits by group 1's sum), near t.test's.
tg_t <- perm_test(len ~ supp, data = ToothGrowth, resamples = 1999, stream = 2)
tg_diff <- perm_test(len ~ supp, data = ToothGrowth, statistic = "diff", resamples = 1999, stream = 2)
expect_equal(as.vector(tg_t$conf.int), as.vector(tg_diff$conf.int), tolerance = 0)
expect_equal(as.vector(tg_t$conf.int), as.vector(t.test(len ~ supp, ToothGrowth, var.equal = TRUE)$conf.int),
             tolerance = 0.1)
expect_true(any(grepl("95 percent confidence interval", capture.output(print(tg_t)))))

# plot() for every kind of result. A counted exact test draws its counts:
# 20 against 20 values on a 0.1 grid is counted, with no statistic listed.
pdf(NULL)
counted <- perm_test(round(sin(1:20) + 0.3, 1), round(cos(1:20), 1), exact = TRUE)
expect_true(counted$counted && !length(counted$null.distribution))
bars <- plot(counted)
expect_equal(bars$exact.extreme / bars$exact.total, bars$p.value)
# A screen: each variable's statistic against -log10 of its adjusted p, named.
screen <- perm_test(as.matrix(mtcars[, c("mpg", "disp", "hp", "qsec")]), mtcars$am, resamples = 199)
expect_silent(plot(screen))
expect_error(plot(screen, adjust = "holm"), "no column \"holm\"")
dev.off()
