# Trend along ordered groups (statistic "jt", "lbl") and k groups within
# blocks: the statistics against coin's (independence_test with group scores,
# oneway_test stratified by block), the exact p-values against an
# enumeration written here of every relabelling.
library(quibrel)

doses <- data.frame(
  dose = c(1, 1, 1, 2, 2, 2, 4, 4, 4),
  y = c(2.1, 3.0, 2.5, 2.9, 3.0, 3.1, 4.2, 3.9, 3.0),
  site = c("a", "b", "a", "b", "a", "b", "a", "b", "a"))

# Every distinct assignment of the labels to the values (9! / (3! 3! 3!) = 1680).
relabellings <- function(labels) {
  out <- list()
  place <- function(left, chosen) {
    if (!length(left)) {
      out[[length(out) + 1L]] <<- chosen
      return(invisible())
    }
    for (l in unique(left)) place(left[-match(l, left)], c(chosen, l))
  }
  place(labels, integer())
  out
}
every <- relabellings(rep(1:3, each = 3))
expect_equal(length(every), 1680L)
j_of <- function(y, g) {
  sum(outer(seq_along(y), seq_along(y), function(a, b) (g[a] < g[b]) * ((y[a] < y[b]) + (y[a] == y[b]) / 2)))
}
group <- match(doses$dose, c(1, 2, 4))

# jt: J and its exact p in each direction.
js <- vapply(every, function(g) j_of(doses$y, g), 0)
j <- j_of(doses$y, group)
centre <- (9^2 - 3 * 3^2) / 4
for (alternative in c("greater", "less", "two.sided")) {
  r <- perm_test(y ~ dose, data = doses, statistic = "jt", exact = TRUE, alternative = alternative)
  want <- switch(alternative, greater = mean(js >= j), less = mean(js <= j),
                 two.sided = mean(abs(js - centre) >= abs(j - centre)))
  expect_equal(unname(r$statistic), j)
  expect_equal(r$p.value, want, tolerance = 1e-12)
}

# lbl: the doses are the scores (a numeric right-hand side names ordered
# groups for a trend statistic); scores given override them.
t_of <- function(g, s) sum(s[g] * doses$y)
for (s in list(c(1, 2, 4), c(0, 1, 5))) {
  r <- if (identical(s, c(1, 2, 4))) {
    perm_test(y ~ dose, data = doses, statistic = "lbl", exact = TRUE)
  } else {
    perm_test(y ~ dose, data = doses, statistic = "lbl", scores = s, exact = TRUE)
  }
  ts <- vapply(every, t_of, 0, s = s)
  e <- sum(s[group]) * mean(doses$y)
  expect_equal(r$p.value, mean(abs(ts - e) >= abs(t_of(group, s) - e) - 1e-9), tolerance = 1e-12)
  if (requireNamespace("coin", quietly = TRUE)) {
    d <- transform(doses, g = factor(dose))
    coin_z <- coin::statistic(coin::independence_test(y ~ g, data = d, scores = list(g = s)))
    expect_equal(unname(r$statistic), as.numeric(coin_z), tolerance = 1e-10)
  }
}

# k groups within blocks: coin's stratified statistics (kruskal's ranks
# taken within blocks, as the two-group rank sum within blocks is).
if (requireNamespace("coin", quietly = TRUE)) {
  d <- transform(doses, g = factor(dose), site = factor(site))
  d$within <- ave(d$y, d$site, FUN = rank)
  f <- perm_test(y ~ g | site, data = d, statistic = "F", resamples = 999)
  h <- perm_test(y ~ g | site, data = d, statistic = "kruskal", resamples = 999)
  l <- perm_test(y ~ g | site, data = d, statistic = "lbl", scores = c(1, 2, 4), resamples = 999)
  expect_equal(unname(f$statistic), as.numeric(coin::statistic(coin::oneway_test(y ~ g | site, data = d))),
               tolerance = 1e-10)
  expect_equal(unname(h$statistic), as.numeric(coin::statistic(coin::oneway_test(within ~ g | site, data = d))),
               tolerance = 1e-10)
  expect_equal(unname(l$statistic),
               as.numeric(coin::statistic(coin::independence_test(y ~ g | site, data = d,
                                                                  scores = list(g = c(1, 2, 4))))),
               tolerance = 1e-10)
  expect_equal(f$groups$group, c("1", "2", "4"))
  # The asymptotic p: coin's asymptotic distribution of the same statistics.
  ha <- perm_test(y ~ g | site, data = d, statistic = "kruskal", distribution = "asymptotic")
  expect_equal(ha$p.value, as.numeric(coin::pvalue(coin::oneway_test(within ~ g | site, data = d))),
               tolerance = 1e-10)
  la <- perm_test(y ~ dose, data = doses, statistic = "lbl", distribution = "asymptotic")
  expect_equal(la$p.value,
               as.numeric(coin::pvalue(coin::independence_test(y ~ g, data = d, scores = list(g = c(1, 2, 4))))),
               tolerance = 1e-10)
} else if (nzchar(Sys.getenv("QUIBREL_REQUIRE_ALL_TESTS"))) {
  stop("coin is needed for these tests (r-cran-coin)")
}

# Refusals: the driver's reasons, and non-numbers before it.
expect_error(perm_test(y ~ dose, data = doses, statistic = "lbl", scores = c(1, 2)), "2 group scores for 3 groups")
expect_error(perm_test(y ~ dose, data = doses, statistic = "lbl", scores = c(3, 3, 3)), "every group score is equal")
expect_error(perm_test(y ~ dose, data = doses, statistic = "lbl", scores = c("a", "b", "c")), "must be numbers")
expect_error(perm_test(y ~ dose | site, data = doses, statistic = "jt"), "jt statistic is not tested within blocks")
