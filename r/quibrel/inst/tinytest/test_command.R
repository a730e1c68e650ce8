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
                    args = c("--one-sample", write_values(drug2), "--mu", "1", "-s", "mean", "-r", "999"))
)
for (case in names(cases)) {
  json <- run_command(cases[[case]]$args)
  r <- cases[[case]]$r
  expect_equal(json_number(json, "observed"), unname(r$statistic), tolerance = 0, info = case)
  expect_equal(json_number(json, "pvalue"), r$p.value, tolerance = 0, info = case)
  expect_equal(json_number(json, "extreme"), r$extreme, info = case)
  expect_equal(json_number(json, "evaluated"), r$evaluated, info = case)
}
