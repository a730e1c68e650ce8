# The same inputs and options through the quibrel command give the same
# numbers: both run the one test driver. Needs the built command, found
# through QUIBREL_EXE or on the PATH.
library(quibrel)

exe <- Sys.getenv("QUIBREL_EXE", Sys.which("quibrel"))
if (!nzchar(exe) || !file.exists(exe)) exit_file("the quibrel command is not built")

write_values <- function(v) {
  path <- tempfile(fileext = ".txt")
  writeLines(sprintf("%.17g", v), path)
  path
}
json_number <- function(json, key) {
  m <- regmatches(json, regexpr(sprintf("\"%s\"\\s*:\\s*[-+0-9.eE]+", key), json))
  as.numeric(sub(".*:\\s*", "", m))
}
run_command <- function(args) {
  out <- system2(exe, c(args, "--json"), stdout = TRUE, stderr = FALSE)
  paste(out, collapse = "\n")
}

oj <- ToothGrowth$len[ToothGrowth$supp == "OJ"]
vc <- ToothGrowth$len[ToothGrowth$supp == "VC"]
plants <- split(PlantGrowth$weight, PlantGrowth$group)
drug1 <- sleep$extra[sleep$group == 1]
drug2 <- sleep$extra[sleep$group == 2]
cases <- list(
  welch = list(r = perm_test(oj, vc, statistic = "welch", resamples = 999, stream = 7),
               args = c(write_values(oj), write_values(vc), "-s", "welch", "-r", "999", "--stream", "7")),
  ranksum_less = list(r = perm_test(oj, vc, statistic = "ranksum", alternative = "less", resamples = 499),
                      args = c(write_values(oj), write_values(vc), "-s", "ranksum", "-a", "less", "-r", "499")),
  anova = list(r = perm_test(unname(plants), resamples = 999, stream = 2),
               args = c(vapply(plants, write_values, ""), "-r", "999", "--stream", "2")),
  paired = list(r = perm_test(drug1, drug2, paired = TRUE, exact = TRUE),
                args = c("--paired", write_values(drug1), write_values(drug2), "--exact")),
  one_sample = list(r = perm_test(drug2, mu = 1, statistic = "mean", resamples = 999),
                    args = c("--one-sample", write_values(drug2), "--mu", "1", "-s", "mean", "-r", "999")),
  association = list(r = perm_test(mpg ~ wt, data = mtcars, statistic = "kendall", resamples = 999, stream = 4),
                     args = c("--association", write_values(mtcars$wt), write_values(mtcars$mpg), "-s", "kendall",
                              "-r", "999", "--stream", "4"))
)
for (case in names(cases)) {
  json <- run_command(cases[[case]]$args)
  r <- cases[[case]]$r
  expect_equal(json_number(json, "observed"), unname(r$statistic), tolerance = 0, info = case)
  expect_equal(json_number(json, "pvalue"), r$p.value, tolerance = 0, info = case)
  expect_equal(json_number(json, "extreme"), r$extreme, info = case)
  expect_equal(json_number(json, "evaluated"), r$evaluated, info = case)
}

# quibrel_limits() is the driver's table, as the command lists it: the same
# names in the same order with the same values, and it prints as a table
# with what each one means.
listed <- strsplit(system2(exe, "--limits", stdout = TRUE), " ", fixed = TRUE)
limits <- quibrel_limits()
expect_equal(names(limits), vapply(listed, `[`, "", 1L))
expect_equal(unname(unlist(limits)), as.numeric(vapply(listed, `[`, "", 2L)))
printed <- capture.output(print(limits))
for (name in names(limits)) {
  line <- grep(sprintf("^%s ", name), printed, value = TRUE)
  expect_equal(length(line), 1L, info = name)
  expect_true(grepl(attr(limits, "description")[names(limits) == name], line, fixed = TRUE), info = name)
}
expect_false(any(grepl("^\\$", printed)))

# The Hodges-Lehmann estimate of 4500 x 4500 differences (never formed) is
# the command's, and as R's own median of them.
x <- seq(-400.5, by = 0.37, length.out = 4500)
y <- rev(x) + 0.3
large <- perm_test(x, y, statistic = "ranksum", resamples = 19)
expect_null(large$estimate.note)
expect_equal(unname(large$estimate), median(outer(x, y, "-")), tolerance = 1e-12)
json <- run_command(c(write_values(x), write_values(y), "-s", "ranksum", "-r", "19"))
expect_equal(unname(large$estimate),
             as.numeric(sub('.*"estimate": [{][^}]*"value": ([^,}[:space:]]+).*', "\\1", json)))

# An interval skipped (a counted exact mean whose interval's own table
# passes the counting limits) says why, in the result and in print, with the
# command's own words.
d <- rep(c(-1, 1, 3, 0, 2), length.out = 2600)
skipped <- perm_test(d, mu = 0.75, statistic = "mean", distribution = "exact")
expect_null(skipped$conf.int)
expect_true(grepl("max_counting_cells", skipped$estimate.note, fixed = TRUE))
note <- sub('.*"estimate_note": "([^"]*)".*', "\\1",
            run_command(c("--one-sample", write_values(d), "--mu", "0.75", "-s", "mean", "--exact")))
expect_equal(skipped$estimate.note, note)
expect_true(any(capture.output(print(skipped)) == paste("estimate", note)))
expect_null(perm_test(oj, vc, statistic = "ranksum", resamples = 19)$estimate.note)
