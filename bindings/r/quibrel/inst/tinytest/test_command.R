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

# One long table through both front ends: groups in R's factor levels (the
# command's --groups in that order), blocks in the order their rows come
# whatever R's sorted levels (b1, b10, b11, b12, b2, ...), numeric dose
# labels as lbl's default scores. Decimals with ties and a missing value.
long <- local({
  dose <- rep(c(0, 10, 50), times = 12)
  block <- rep(sprintf("b%d", 1:12), each = 3)
  y <- round(2 * (5 + dose / 40 + 1.5 * sin(seq_along(dose)))) / 2 + 0.25
  y[8] <- NA
  rows <- order(sin(seq_along(dose) * 7))  # neither groups nor blocks in sorted order
  data.frame(dose = dose[rows], block = block[rows], y = y[rows], arm = ifelse(dose[rows] > 5, "treated", "control"))
})
long_csv <- tempfile(fileext = ".csv")
write.csv(long, long_csv, row.names = FALSE, na = "NA")
on_long <- function(...) c("--long", long_csv, "--value", "y", "--drop-missing", ...)
long_cases <- list(
  lbl_label_scores = list(r = perm_test(y ~ dose, long, statistic = "lbl", resamples = 999, stream = 3),
                          args = on_long("--group", "dose", "--groups", "0,10,50", "-s", "lbl", "-r", "999",
                                         "--stream", "3")),
  one_sided_t = list(r = perm_test(y ~ arm, long, alternative = "greater", resamples = 999),
                     args = on_long("--group", "arm", "--groups", "control,treated", "-a", "greater", "-r", "999")),
  kruskal_within_blocks = list(r = perm_test(y ~ dose | block, long, statistic = "kruskal", resamples = 999,
                                             na.rm = TRUE),
                               args = on_long("--group", "dose", "--groups", "0,10,50", "--block", "block", "-s",
                                              "kruskal", "-r", "999")),
  lbl_within_blocks = list(r = perm_test(y ~ dose | block, long, statistic = "lbl", resamples = 999, stream = 5,
                                         na.rm = TRUE),
                           args = on_long("--group", "dose", "--groups", "0,10,50", "--block", "block", "-s", "lbl",
                                          "-r", "999", "--stream", "5")),
  page_complete_blocks = list(r = perm_test(y ~ dose | block, long, statistic = "page", resamples = 999,
                                            alternative = "greater", na.rm = TRUE),
                              args = on_long("--group", "dose", "--groups", "0,10,50", "--block", "block", "-s",
                                             "page", "-a", "greater", "-r", "999"))
)
for (case in names(long_cases)) {
  json <- run_command(long_cases[[case]]$args)
  r <- long_cases[[case]]$r
  expect_equal(json_number(json, "observed"), unname(r$statistic), tolerance = 1e-12, info = case)
  expect_equal(json_number(json, "extreme"), r$extreme, info = case)
  expect_equal(json_number(json, "pvalue"), r$p.value, tolerance = 0, info = case)
}
# The one-sided t: the direction is control - treated, as t.test's is for these levels.
expect_equal(unname(long_cases$one_sided_t$r$statistic),
             unname(t.test(y ~ arm, long, var.equal = TRUE)$statistic), tolerance = 1e-12)
