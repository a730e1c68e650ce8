# perm_test(y ~ g | block): two groups within blocks against coin's exact
# stratified distributions (its oneway_test on the values, and on ranks taken
# within blocks), and the same answer on one thread and two.
library(quibrel)

clinics <- data.frame(
  clinic = c("A", "A", "A", "A", "A", "A", "B", "B", "B", "B", "C", "C", "C", "C", "D", "D"),
  arm = factor(c("drug", "drug", "drug", "placebo", "placebo", "placebo", "drug", "drug", "placebo", "placebo",
                 "drug", "drug", "placebo", "placebo", "placebo", "placebo"), levels = c("drug", "placebo")),
  score = c(2.3, 3.1, 3.1, 1.9, 2.2, 3.1, 1.8, 4.0, 2.0, 2.8, 2.9, 3.5, 3.3, 1.2, 2.6, 2.2))

exact_t <- perm_test(score ~ arm | clinic, data = clinics, exact = TRUE)
exact_r <- perm_test(score ~ arm | clinic, data = clinics, statistic = "ranksum", exact = TRUE)
expect_true(grepl("exact by counting", exact_t$method, fixed = TRUE))
expect_equal(exact_t$groups$group, c("drug", "placebo"))

if (requireNamespace("coin", quietly = TRUE)) {
  clinics$clinic <- factor(clinics$clinic)
  values <- coin::oneway_test(score ~ arm | clinic, data = clinics, distribution = "exact")
  expect_equal(unname(exact_t$statistic), as.numeric(coin::statistic(values)), tolerance = 1e-10)
  expect_equal(exact_t$p.value, as.numeric(coin::pvalue(values)), tolerance = 1e-10)
  clinics$within <- ave(clinics$score, clinics$clinic, FUN = rank)
  ranks <- coin::oneway_test(within ~ arm | clinic, data = clinics, distribution = "exact")
  expect_equal(unname(exact_r$statistic), as.numeric(coin::statistic(ranks)), tolerance = 1e-10)
  expect_equal(exact_r$p.value, as.numeric(coin::pvalue(ranks)), tolerance = 1e-10)
} else if (nzchar(Sys.getenv("QUIBREL_REQUIRE_ALL_TESTS"))) {
  stop("coin is needed for these tests (r-cran-coin)")
}

one <- perm_test(score ~ arm | clinic, data = clinics, resamples = 4999, threads = 1)
two <- perm_test(score ~ arm | clinic, data = clinics, resamples = 4999, threads = 2)
expect_identical(one$p.value, two$p.value)
expect_true(abs(one$p.value - exact_t$p.value) < 0.03)
expect_error(perm_test(score ~ arm | clinic, data = clinics, statistic = "welch"), "not tested within blocks")
