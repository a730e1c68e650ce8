# Complete blocks (perm_test(y ~ g | block) with a complete-blocks statistic,
# or a matrix a row a block): observed statistics against friedman.test,
# quade.test and the two-way analysis of variance, exact p-values against
# an enumeration of every permutation within blocks written here, with
# friedman.test and quade.test forming each statistic.
library(quibrel)

# Four blocks of three treatments: ties within blocks, two blocks of equal range.
small <- matrix(c(10, 12, 12,
                  20, 26, 21,
                  7, 9, 13,
                  5, 5, 8) / 8, nrow = 4, byrow = TRUE, dimnames = list(NULL, c("A", "B", "C")))
long <- data.frame(y = as.vector(small), g = factor(rep(colnames(small), each = 4)), block = factor(rep(1:4, 3)))

# Every relabelling within blocks: (3!)^4 tables, each row permuted.
orders <- list(c(1, 2, 3), c(1, 3, 2), c(2, 1, 3), c(2, 3, 1), c(3, 1, 2), c(3, 2, 1))
enumerated <- function(statistic) {
  observed <- statistic(small)
  choices <- expand.grid(rep(list(seq_along(orders)), nrow(small)))
  values <- apply(choices, 1L, function(choice) {
    statistic(t(vapply(seq_len(nrow(small)), function(m) small[m, orders[[choice[m]]]], numeric(3))))
  })
  # friedman.test and quade.test round differently on permuted rows: equal
  # in exact arithmetic means equal to 1e-9 here.
  c(extreme = sum(values >= observed - 1e-9 * abs(observed)), total = length(values))
}

for (name in c("friedman", "quade")) {
  oracle <- switch(name, friedman = function(x) unname(friedman.test(x)$statistic),
                   quade = function(x) unname(quade.test(x)$statistic))
  want <- enumerated(oracle)
  r <- perm_test(y ~ g | block, data = long, statistic = name, exact = TRUE)
  expect_equal(unname(r$statistic), oracle(small), tolerance = 1e-12, info = name)
  expect_equal(as.numeric(c(r$extreme, r$evaluated)), as.numeric(want), info = name)
  expect_equal(r$p.value, want[["extreme"]] / want[["total"]], info = name)
  expect_identical(r$design, "complete-blocks")
}

# R's help-page data: friedman.test's RoundingTimes and quade.test's dataFreq.
RoundingTimes <- matrix(c(5.40, 5.50, 5.55, 5.85, 5.70, 5.75, 5.20, 5.60, 5.50, 5.55, 5.50, 5.40, 5.90, 5.85, 5.70,
                          5.45, 5.55, 5.60, 5.40, 5.40, 5.35, 5.45, 5.50, 5.35, 5.25, 5.15, 5.00, 5.85, 5.80, 5.70,
                          5.25, 5.20, 5.10, 5.65, 5.55, 5.45, 5.60, 5.35, 5.45, 5.05, 5.00, 4.95, 5.50, 5.50, 5.40,
                          5.45, 5.55, 5.50, 5.55, 5.55, 5.35, 5.45, 5.50, 5.55, 5.50, 5.45, 5.25, 5.65, 5.60, 5.40,
                          5.70, 5.65, 5.55, 6.30, 6.30, 6.25), nrow = 22, byrow = TRUE,
                        dimnames = list(1:22, c("Round Out", "Narrow Angle", "Wide Angle")))
dataFreq <- matrix(c(5, 4, 7, 10, 12, 1, 3, 1, 0, 2, 16, 12, 22, 22, 35, 5, 4, 3, 5, 4, 10, 9, 7, 13, 10,
                     19, 18, 28, 37, 58, 10, 7, 6, 8, 7), nrow = 7, byrow = TRUE,
                   dimnames = list(Store = as.character(1:7), Brand = LETTERS[1:5]))
f <- perm_test(RoundingTimes, statistic = "friedman", resamples = 1999)
expect_equal(unname(f$statistic), unname(friedman.test(RoundingTimes)$statistic), tolerance = 1e-12)
expect_equal(unname(f$effect.size), unname(friedman.test(RoundingTimes)$statistic) / (22 * 2), tolerance = 1e-12)
expect_identical(names(f$effect.size), "Kendall's W")
expect_identical(f$groups$group, colnames(RoundingTimes))
q <- perm_test(dataFreq, statistic = "quade", resamples = 1999)
expect_equal(unname(q$statistic), unname(quade.test(dataFreq)$statistic), tolerance = 1e-12)

# rcbd: the treatments' F of the two-way analysis without interaction.
frame <- data.frame(y = as.vector(RoundingTimes), method = factor(rep(colnames(RoundingTimes), each = 22)),
                    runner = factor(rep(1:22, 3)))
rcbd <- perm_test(y ~ method | runner, data = frame, statistic = "rcbd", resamples = 999)
expect_equal(unname(rcbd$statistic), anova(lm(y ~ runner + method, data = frame))["method", "F value"],
             tolerance = 1e-10)

if (requireNamespace("coin", quietly = TRUE)) {
  # coin's Friedman test is the same chi-squared (its asymptotic p is the chi-squared tail).
  peer <- coin::friedman_test(y ~ method | runner, data = frame)
  expect_equal(unname(f$statistic), as.numeric(coin::statistic(peer)), tolerance = 1e-10)
} else if (nzchar(Sys.getenv("QUIBREL_REQUIRE_ALL_TESTS"))) {
  stop("coin is needed for these tests (r-cran-coin)")
}

# Page: an increasing trend is "greater"; one thread and two draw alike.
one <- perm_test(small, statistic = "page", alternative = "greater", resamples = 4999, threads = 1)
two <- perm_test(small, statistic = "page", alternative = "greater", resamples = 4999, threads = 2)
expect_identical(one$p.value, two$p.value)
expect_identical(one$alternative, "greater")
expect_equal(unname(one$statistic), sum(seq_len(3) * colSums(t(apply(small, 1L, rank)))))

# Blocks must be complete; a missing value leaves out its block with na.rm.
expect_error(perm_test(y ~ g | block, data = long[-5, ], statistic = "friedman"),
             "block '1' holds 0 values of group 'B'")
holed <- small
holed[2, 3] <- NA
expect_error(perm_test(holed, statistic = "friedman"), "block '2' has a missing value (NA) in group 'C'", fixed = TRUE)
expect_equal(perm_test(holed, statistic = "friedman", na.rm = TRUE, exact = TRUE)$statistic,
             perm_test(small[-2, ], statistic = "friedman", exact = TRUE)$statistic)
expect_error(perm_test(small, statistic = "friedman", alternative = "greater"), "only the two-sided alternative")

# y ~ g | block with one missing value: refused naming its block, or with
# na.rm = TRUE or an na.action that drops rows, the block left out whole and
# counted. A missing group or block is a missing value as well, never a
# level. Oracle: friedman.test on the other blocks.
trial <- data.frame(id = sprintf("P%02d", 1:15), block = rep(paste0("b", 1:5), each = 3),
                    g = rep(c("A", "B", "C"), 5),
                    y = 1e6 + c(0.12, 0.47, 0.31, 0.55, 0.61, 0.20, 0.08, 0.93, 0.44, 0.37, 0.52, 0.71, 0.26, 0.19, 0.88))
without_b3 <- unname(friedman.test(y ~ g | block, data = trial[trial$block != "b3", ])$statistic)
holes <- list(value = list(column = "y", error = "block 'b3' has a missing value (NA) in group 'B'"),
              group = list(column = "g", error = "block 'b3' has a value with no group (NA)"),
              block = list(column = "block", error = "row 8 has no block (NA)"))
for (hole in names(holes)) {
  data <- trial
  data[8, holes[[hole]]$column] <- NA  # b3's value of B
  err <- tryCatch(perm_test(y ~ g | block, data = data, statistic = "friedman"), error = identity)
  expect_true(is.null(conditionCall(err)) && grepl(holes[[hole]]$error, conditionMessage(err), fixed = TRUE),
              info = conditionMessage(err))
  for (drop in list(list(na.rm = TRUE), list(na.action = na.omit))) {
    r <- do.call(perm_test, c(list(y ~ g | block, data = data, statistic = "friedman", exact = TRUE), drop))
    expect_equal(unname(r$statistic), without_b3, info = hole)
    expect_equal(r$groups$n, c(4, 4, 4), info = hole)
    expect_equal(length(r$na.action), 3L, info = hole)
    expect_true(any(grepl("3 observations deleted due to missingness", capture.output(print(r)))), info = hole)
  }
}
