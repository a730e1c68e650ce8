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

# block.ranks: each form against coin, asymptotic. "overall" is coin's own
# wilcox_test and kruskal_test with | block; "within" and "van-elteren" are
# its independence_test of the ranks within each block, the latter divided
# by the block's size + 1 (van Elteren's weights).
if (requireNamespace("coin", quietly = TRUE)) {
  clinics$clinic <- factor(clinics$clinic)
  n_b <- ave(clinics$score, clinics$clinic, FUN = length)
  clinics$weighted <- clinics$within / (n_b + 1)
  forms <- list(within = coin::independence_test(within ~ arm | clinic, data = clinics, teststat = "scalar"),
                "van-elteren" = coin::independence_test(weighted ~ arm | clinic, data = clinics, teststat = "scalar"),
                overall = coin::wilcox_test(score ~ arm | clinic, data = clinics))
  for (form in names(forms)) {
    r <- perm_test(score ~ arm | clinic, data = clinics, statistic = "ranksum", block.ranks = form,
                   distribution = "asymptotic")
    expect_equal(unname(r$statistic), as.numeric(coin::statistic(forms[[form]])), tolerance = 1e-10, info = form)
    expect_equal(r$p.value, as.numeric(coin::pvalue(forms[[form]])), tolerance = 1e-10, info = form)
  }
  r <- perm_test(breaks ~ tension | wool, data = warpbreaks, statistic = "kruskal", block.ranks = "overall",
                 distribution = "asymptotic")
  k <- coin::kruskal_test(breaks ~ tension | wool, data = warpbreaks)
  expect_equal(unname(r$statistic), as.numeric(coin::statistic(k)), tolerance = 1e-10)
  expect_equal(r$p.value, as.numeric(coin::pvalue(k)), tolerance = 1e-10)
  expect_equal(names(r$statistic), "overall rank sums within blocks, quadratic form")
}
expect_error(perm_test(score ~ arm | clinic, data = clinics, statistic = "t", block.ranks = "overall"),
             "block-ranks option (overall) applies to rank statistics", fixed = TRUE)
expect_error(perm_test(clinics$score[1:6], clinics$score[7:12], statistic = "ranksum", block.ranks = "within"),
             "this test has no blocks", fixed = TRUE)
