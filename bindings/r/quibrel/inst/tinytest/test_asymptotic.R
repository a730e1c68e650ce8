# distribution = "asymptotic" against coin's asymptotic distributions and R's
# own large-sample tests on R's data sets; an exact run's counts as numbers.
library(quibrel)

if (requireNamespace("coin", quietly = TRUE)) {
  t <- perm_test(extra ~ group, data = sleep, distribution = "asymptotic")
  coin_t <- coin::oneway_test(extra ~ group, data = sleep)
  expect_equal(unname(t$approximate), as.numeric(coin::statistic(coin_t)), tolerance = 1e-12)
  expect_equal(t$p.value, as.numeric(coin::pvalue(coin_t)), tolerance = 1e-12)
  expect_null(t$p.value.conf.int)
  expect_true(grepl("asymptotic", t$method, fixed = TRUE))

  rho <- perm_test(mpg ~ wt, data = mtcars, statistic = "spearman", distribution = "asymptotic")
  expect_equal(rho$p.value, as.numeric(coin::pvalue(coin::spearman_test(mpg ~ wt, data = mtcars))),
               tolerance = 1e-10)

  clinics <- data.frame(
    clinic = factor(c("A", "A", "A", "A", "A", "A", "B", "B", "B", "B", "C", "C", "C", "C", "D", "D")),
    arm = factor(c("drug", "drug", "drug", "placebo", "placebo", "placebo", "drug", "drug", "placebo", "placebo",
                   "drug", "drug", "placebo", "placebo", "placebo", "placebo"), levels = c("drug", "placebo")),
    score = c(2.3, 3.1, 3.1, 1.9, 2.2, 3.1, 1.8, 4.0, 2.0, 2.8, 2.9, 3.5, 3.3, 1.2, 2.6, 2.2))
  blocked <- perm_test(score ~ arm | clinic, data = clinics, distribution = "asymptotic")
  expect_equal(blocked$p.value, as.numeric(coin::pvalue(coin::oneway_test(score ~ arm | clinic, data = clinics))),
               tolerance = 1e-10)
} else if (nzchar(Sys.getenv("QUIBREL_REQUIRE_ALL_TESTS"))) {
  stop("coin is needed for these tests (r-cran-coin)")
}

h <- perm_test(weight ~ group, data = PlantGrowth, statistic = "kruskal", distribution = "asymptotic")
k <- kruskal.test(weight ~ group, data = PlantGrowth)
expect_equal(h$p.value, k$p.value, tolerance = 1e-12)
expect_equal(unname(h$parameter), 2L)
w <- perm_test(sleep$extra[1:10], sleep$extra[11:20], statistic = "ranksum", distribution = "asym")
expect_equal(w$p.value, suppressWarnings(wilcox.test(extra ~ group, data = sleep, exact = FALSE,
                                                     correct = FALSE))$p.value, tolerance = 1e-12)

screen <- perm_test(as.matrix(mtcars[, c("mpg", "wt", "qsec")]), mtcars$am, statistic = "ranksum",
                    distribution = "asymptotic")
expect_equal(attr(screen, "adjustments"), c("BH", "BY"))
expect_equal(screen$BH, p.adjust(screen$p.value, "BH"), tolerance = 1e-15)
expect_error(perm_test(extra ~ group, data = sleep, distribution = "asymptotic", exact = TRUE), "contradicts")
expect_error(perm_test(extra ~ group, data = sleep, distribution = "asymptotic", statistic = "welch"),
             "no permutation moments")

# An exact run past max_exact is counted; its counts are numbers.
set.seed(1)
likert <- perm_test(sample(1:5, 40, TRUE), sample(1:5, 45, TRUE), statistic = "ranksum", exact = TRUE)
expect_true(likert$counted)
expect_equal(likert$exact.total, choose(85, 40), tolerance = 1e-12)
