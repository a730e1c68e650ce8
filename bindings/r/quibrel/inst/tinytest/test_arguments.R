# Arguments no method takes are refused, naming them and the spelling
# meant where one is close (t.test's var.equal, coin's nresample, typos);
# conf.int is taken where an interval is given and refused where none is.
library(quibrel)

x <- c(1020.15, 1021.48, 1019.82, 1022.07, 1020.93)
y <- c(1022.41, 1023.02, 1021.77, 1023.86, 1022.79)
frame <- data.frame(id = paste0("S", 1:10), v = c(x, y), g = rep(c("ctl", "trt"), each = 5), site = rep(1:5, 2),
                    w = c(3.1, 2.2, 4.0, 2.9, 3.3, 5.0, 4.4, 3.8, 6.1, 4.9))
refused <- list(
  list(quote(perm_test(x, y, var.equal = FALSE)), "unused argument var.equal = FALSE: Welch's t is statistic = \"welch\""),
  list(quote(perm_test(x, y, var.equal = TRUE)), "the pooled-variance t is statistic = \"t\", the default"),
  list(quote(perm_test(v ~ g, data = frame, nresample = 999)), "unused argument nresample = 999: here that is resamples = 999"),
  list(quote(perm_test(v ~ g, data = frame, statisitc = "ranksum")), "statisitc = \"ranksum\": did you mean statistic?"),
  list(quote(perm_test(v ~ g | site, data = frame, stram = 2)), "(groups within blocks): unused argument stram = 2: did you mean stream?"),
  list(quote(perm_test(v ~ g | site, data = frame, statistic = "friedman", paired = TRUE)), "(complete blocks): unused argument paired = TRUE"),
  list(quote(perm_test(v ~ w, data = frame, seed = 4)), "(association): unused argument seed = 4: here that is stream = 4"),
  list(quote(perm_test(cbind(v, w) ~ g, data = frame, conf.int = TRUE)), "(a screen): unused argument conf.int = TRUE: this test gives no interval"),
  list(quote(perm_test(x, y, tails = 2, alternatve = "less")), "unused argument tails = 2; unused argument alternatve = \"less\": did you mean alternative?"),
  list(quote(perm_test(list(x, y, x + 1), conf.int = TRUE)), "conf.int = TRUE: the estimate of statistic \"F\""),
  list(quote(perm_test(x, y, statistic = "welch", conf.int = TRUE)), "conf.int = TRUE: the estimate of statistic \"welch\" has no interval")
)
for (case in refused) {
  err <- tryCatch({ eval(case[[1L]]); NULL }, error = identity)
  expect_true(inherits(err, "error") && is.null(conditionCall(err)) &&
                grepl(case[[2L]], conditionMessage(err), fixed = TRUE),
              info = paste(deparse1(case[[1L]]), "->", if (inherits(err, "error")) conditionMessage(err) else "no error"))
}

# conf.int = TRUE where the estimate has an interval changes nothing;
# FALSE leaves the interval out.
plain <- perm_test(x, y, statistic = "diff", stream = 3, resamples = 999)
expect_identical(perm_test(x, y, statistic = "diff", stream = 3, resamples = 999, conf.int = TRUE)$conf.int,
                 plain$conf.int)
expect_true(!is.null(plain$conf.int) &&
              is.null(perm_test(x, y, statistic = "diff", stream = 3, resamples = 999, conf.int = FALSE)$conf.int))

# A missing group or stratum kept by na.pass is a missing value, never a
# level: refused, or left out (and counted) with na.rm. Oracle: t.test on
# the labelled rows.
holed <- frame
holed$g[3] <- NA
expect_error(perm_test(v ~ g, data = holed, na.action = na.pass), "'g' is missing (NA) in row 3", fixed = TRUE)
kept <- perm_test(v ~ g, data = holed, na.action = na.pass, na.rm = TRUE, exact = TRUE)
expect_equal(kept$groups$n, c(4, 5))
expect_equal(unname(kept$statistic), unname(t.test(v ~ g, data = holed, var.equal = TRUE)$statistic))
expect_equal(length(kept$na.action), 1L)
holed <- frame
holed$site[7] <- NA
expect_error(perm_test(v ~ g | site, data = holed, na.action = na.pass), "'site' is missing (NA) in row 7", fixed = TRUE)
expect_equal(perm_test(v ~ g | site, data = holed, na.action = na.pass, na.rm = TRUE, exact = TRUE)$groups$n, c(5, 4))
