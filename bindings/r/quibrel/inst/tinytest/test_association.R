# y ~ x with a numeric x: the association of x and y, y permuted against x.
# Correlations against cor() and cor.test(); the exact p against all 6!
# orders enumerated here, the statistic compared as a whole number
# (concordant less discordant pairs; n sum x y for the tenths given).
library(quibrel)

frame <- data.frame(x = c(1.2, 1.5, 1.5, 0.9, 2.0, 1.7), y = c(3.0, 3.1, 2.9, 3.1, 4.0, 3.6))
near <- function(a, b, tol = 1e-12) isTRUE(all(abs(a - b) <= tol))

for (method in c("pearson", "spearman", "kendall")) {
  r <- perm_test(y ~ x, data = frame, statistic = method, exact = TRUE)
  peer <- suppressWarnings(cor.test(frame$x, frame$y, method = method))
  expect_true(near(unname(r$estimate), cor(frame$x, frame$y, method = method)), info = method)
  expect_equal(names(r$estimate), names(peer$estimate), info = method)
  expect_equal(names(r$null.value), names(peer$null.value), info = method)
  expect_equal(r$evaluated, factorial(6), info = method)
  expect_equal(r$design, "association")
}

# Exact p, two-sided and greater, against the enumeration in integers.
orders <- function(n) if (n == 1L) matrix(1L) else do.call(rbind, lapply(seq_len(n), function(i) {
  rest <- orders(n - 1L)
  cbind(i, matrix(setdiff(seq_len(n), i)[rest], nrow = nrow(rest)))
}))
perms <- orders(6L)
tx <- round(frame$x * 10)
ty <- round(frame$y * 10)
keys <- list(
  pearson = function(p) 6 * sum(tx * ty[p]) - sum(tx) * sum(ty),
  kendall = function(p) sum(outer(tx, tx, function(a, b) sign(a - b)) * outer(ty[p], ty[p], function(a, b) sign(a - b))) / 2
)
for (method in names(keys)) {
  k <- apply(perms, 1L, keys[[method]])
  observed <- keys[[method]](1:6)
  two <- perm_test(y ~ x, data = frame, statistic = method, exact = TRUE)
  greater <- perm_test(y ~ x, data = frame, statistic = method, exact = TRUE, alternative = "greater")
  expect_equal(two$extreme, sum(abs(k) >= abs(observed)), info = method)
  expect_equal(greater$extreme, sum(k >= observed), info = method)
}

# Pearson's interval is cor.test's Fisher z; NA pairs go with na.action.
pearson <- perm_test(y ~ x, data = frame, resamples = 99)
expect_true(near(pearson$conf.int[1:2], cor.test(frame$x, frame$y)$conf.int[1:2]))
expect_equal(attr(pearson$conf.int, "method"), "Fisher z (normal approximation)")
gappy <- rbind(frame, data.frame(x = c(NA, 3), y = c(5, NA)))
expect_equal(perm_test(y ~ x, data = gappy, resamples = 99)$p.value, pearson$p.value)
expect_error(perm_test(y ~ x, data = frame[1:2, ]), "at least 3 pairs")
expect_error(perm_test(y ~ x, data = transform(frame, x = 1)), "x is constant")
