# perm_test against R's own tests, coin and exact enumeration in R: every
# expected value is computed here, independently of the package.
library(quibrel)

near <- function(a, b, tol = 1e-10) isTRUE(all.equal(as.numeric(a), as.numeric(b), tolerance = tol))

# Statistics equal to those of the classical tests (same direction: group 1 is
# the first factor level, as in t.test's formula method).
tg_welch <- perm_test(len ~ supp, data = ToothGrowth, statistic = "welch", resamples = 999)
expect_true(near(tg_welch$statistic, t.test(len ~ supp, data = ToothGrowth)$statistic))
expect_equal(tg_welch$data.name, "len by supp")
expect_inherits(tg_welch, "htest")
expect_equal(length(tg_welch$null.distribution), 999L)
expect_true(near(perm_test(len ~ supp, data = ToothGrowth, resamples = 99)$statistic,
                 t.test(len ~ supp, data = ToothGrowth, var.equal = TRUE)$statistic))
pg_f <- perm_test(weight ~ group, data = PlantGrowth, resamples = 99)
expect_true(near(pg_f$statistic, oneway.test(weight ~ group, data = PlantGrowth, var.equal = TRUE)$statistic))
expect_equal(pg_f$groups$group, levels(PlantGrowth$group))
expect_equal(pg_f$groups$n, as.vector(table(PlantGrowth$group)))
drug1 <- sleep$extra[sleep$group == 1]
drug2 <- sleep$extra[sleep$group == 2]
expect_true(near(perm_test(drug1, drug2, paired = TRUE, resamples = 99)$statistic,
                 t.test(drug1, drug2, paired = TRUE)$statistic))
expect_true(near(perm_test(drug2, mu = 1, resamples = 99)$statistic, t.test(drug2, mu = 1)$statistic))
shifted <- perm_test(drug1, drug2, paired = TRUE, mu = -1, resamples = 99)
expect_true(near(shifted$statistic, t.test(drug1, drug2, paired = TRUE, mu = -1)$statistic))
expect_equal(unname(shifted$null.value), -1)
expect_true(near(perm_test(extra ~ 1, data = sleep, resamples = 99)$statistic, t.test(sleep$extra)$statistic))

# Exact Wilcoxon tests on tie-free data: p, Hodges-Lehmann estimate and the
# exact interval, for each alternative.
ctrl <- PlantGrowth$weight[PlantGrowth$group == "ctrl"]
trt1 <- PlantGrowth$weight[PlantGrowth$group == "trt1"]
trt2 <- PlantGrowth$weight[PlantGrowth$group == "trt2"]
stopifnot(!anyDuplicated(c(ctrl, trt2)), !anyDuplicated(abs(ctrl - trt1)))
for (alternative in c("two.sided", "less", "greater")) {
  ours <- perm_test(ctrl, trt2, statistic = "ranksum", alternative = alternative, exact = TRUE)
  theirs <- wilcox.test(ctrl, trt2, alternative = alternative, exact = TRUE, conf.int = TRUE)
  expect_equal(unname(ours$statistic), unname(theirs$statistic), info = alternative)
  expect_true(near(ours$p.value, theirs$p.value), info = alternative)
  expect_true(near(ours$estimate, theirs$estimate, 1e-8), info = alternative)
  expect_true(near(ours$conf.int, theirs$conf.int, 1e-8), info = alternative)
  expect_equal(ours$alternative, alternative)

  ours <- perm_test(ctrl, trt1, paired = TRUE, statistic = "signedrank", alternative = alternative, exact = TRUE)
  theirs <- wilcox.test(ctrl, trt1, paired = TRUE, alternative = alternative, exact = TRUE, conf.int = TRUE)
  expect_equal(unname(ours$statistic), unname(theirs$statistic), info = alternative)
  expect_true(near(ours$p.value, theirs$p.value), info = alternative)
  expect_true(near(ours$estimate, theirs$estimate, 1e-8), info = alternative)
  expect_true(near(ours$conf.int, theirs$conf.int, 1e-8), info = alternative)
}

# The level an exact interval has, from R's own signed-rank distribution;
# with one value against six no finite interval reaches 95%, so the ends are
# infinite (wilcox.test shows 1.4 to 5.3 at its achieved 71%).
six <- c(1.5, 2, -0.5, 3, 2.5, 1)
r6 <- perm_test(six, statistic = "signedrank", exact = TRUE)
expect_true(near(attr(r6$conf.int, "conf.level"), 1 - 2 * psignrank(qsignrank(0.025, 6) - 1, 6)))
expect_equal(attr(r6$conf.int, "conf.level.requested"), 0.95)
expect_equal(attr(r6$conf.int, "method"), "exact")
one <- perm_test(7.5, c(3.1, 4.2, 5.0, 2.2, 6.1, 4.4), statistic = "ranksum", exact = TRUE)
expect_equal(as.numeric(one$conf.int), c(-Inf, Inf))
expect_equal(attr(one$conf.int, "conf.level"), 1)

# Exact enumeration in R: every split of two groups of six (difference of
# means, with the rank-sum check's tolerance of ties), every split of three
# groups of three (F), every sign pattern of eight differences (t).
extreme_p <- function(stats, observed, alternative) {
  tol <- 1e-9 * max(1, abs(observed))
  switch(alternative,
         two.sided = mean(abs(stats) >= abs(observed) - tol),
         greater = mean(stats >= observed - tol),
         less = mean(stats <= observed + tol))
}
a <- ctrl[1:6]
b <- trt1[1:6]
pooled <- c(a, b)
splits <- combn(12, 6)
diffs <- apply(splits, 2, function(i) mean(pooled[i]) - mean(pooled[-i]))
for (alternative in c("two.sided", "less", "greater")) {
  ours <- perm_test(a, b, statistic = "diff", alternative = alternative, exact = TRUE)
  expect_equal(ours$evaluated, ncol(splits))
  expect_true(near(ours$p.value, extreme_p(diffs, mean(a) - mean(b), alternative), 1e-14), info = alternative)
}

f_stat <- function(values, group) anova(lm(values ~ group))$`F value`[1]
three <- c(ctrl[1:3], trt1[1:3], trt2[1:3])
labels <- factor(rep(c("ctrl", "trt1", "trt2"), each = 3))
f_all <- unlist(lapply(seq_len(ncol(combn(9, 3))), function(j) {
  first <- combn(9, 3)[, j]
  rest <- setdiff(1:9, first)
  apply(combn(6, 3), 2, function(i) {
    g <- integer(9); g[first] <- 1L; g[rest[i]] <- 2L; g[g == 0L] <- 3L
    f_stat(three, factor(g))
  })
}))
ours <- perm_test(split(three, labels), exact = TRUE)
expect_equal(ours$evaluated, length(f_all))
expect_true(near(ours$p.value, extreme_p(f_all, f_stat(three, labels), "greater"), 1e-14))

d <- (ctrl - trt1)[1:8]
signs <- as.matrix(expand.grid(rep(list(c(-1, 1)), 8)))
t_all <- apply(signs, 1, function(s) { v <- s * abs(d); mean(v) / (sd(v) / sqrt(8)) })
for (alternative in c("two.sided", "less", "greater")) {
  ours <- perm_test(d, alternative = alternative, exact = TRUE)
  expect_equal(ours$evaluated, 256)
  expect_true(near(ours$p.value, extreme_p(t_all, t.test(d)$statistic, alternative), 1e-14), info = alternative)
}

# coin's exact permutation distributions (two-sided; coin orients one-sided
# alternatives by its own linear statistic).
if (requireNamespace("coin", quietly = TRUE)) {
  frame <- data.frame(y = c(a, b), g = factor(rep(c("a", "b"), each = 6)))
  expect_true(near(perm_test(y ~ g, data = frame, statistic = "diff", exact = TRUE)$p.value,
                   coin::pvalue(coin::oneway_test(y ~ g, data = frame, distribution = "exact")), 1e-8))
  frame <- data.frame(y = c(ctrl, trt2), g = factor(rep(c("ctrl", "trt2"), each = 10)))
  expect_true(near(perm_test(y ~ g, data = frame, statistic = "ranksum", exact = TRUE)$p.value,
                   coin::pvalue(coin::wilcox_test(y ~ g, data = frame, distribution = "exact")), 1e-8))
}

# Monte Carlo: the p-value is the count in the kept null distribution, and
# its interval covers it.
mc <- perm_test(len ~ supp, data = ToothGrowth, statistic = "diff", resamples = 1999, stream = 3)
observed <- unname(mc$statistic)
b_count <- sum(abs(mc$null.distribution) >= abs(observed) - 1e-9 * abs(observed))
expect_true(near(mc$p.value, (b_count + 1) / 2000, 1e-14))
expect_true(mc$p.value.conf.int[1] <= mc$p.value && mc$p.value <= mc$p.value.conf.int[2])
expect_false(mc$exact)

# Zero differences: Wilcoxon's rule (dropped before ranking) is wilcox.test's
# and coin's zero.method = "Wilcoxon"; Pratt's (ranked, no sign) is coin's
# default. Exact p-values against coin's for each.
zd <- c(1.5, 0, 2, -0.5, 0, 3, 2.5, 1, -2, 0.5)
for (method in c("Wilcoxon", "Pratt")) {
  ours <- perm_test(zd, statistic = "signedrank", exact = TRUE, zero.method = method)
  theirs <- coin::wilcoxsign_test(zd ~ numeric(length(zd)), distribution = "exact", zero.method = method)
  expect_true(near(ours$p.value, coin::pvalue(theirs)), info = method)
}

# A doubled two-sided p: twice the smaller one-sided p of the same splits.
dx <- c(5.1, 6.3, 4.8, 7.0, 5.5, 4.1)
dy <- c(3.2, 2.9, 4.1, 3.8, 5.0)
one_sided <- sapply(c("greater", "less"), function(a) perm_test(dx, dy, statistic = "diff", alternative = a,
                                                                   exact = TRUE)$p.value)
expect_true(near(perm_test(dx, dy, statistic = "diff", exact = TRUE, two.sided = "doubled")$p.value,
                 min(1, 2 * min(one_sided))))
