// Permutation tests of one term of a linear model with nuisance covariates:
// y = Z g + X b + e, Z the intercept and the covariates, X the tested term's
// columns (one for a numeric term, tested by the t of its coefficient; a
// dummy a level but the first for a categorical one, tested by the F of the
// term). Under the null b = 0; the methods differ in what they permute
// (Winkler et al. 2014, Table 2; Anderson & Legendre 1999):
//   Freedman-Lane    y* = P R_Z y + H_Z y, refit y* on [Z X]
//   Manly            y* = P y, refit on [Z X]
//   ter Braak        y* = P R_M y (M = [Z X]: the full model's residuals),
//                    refit on [Z X]; the same statistic as adding H_M y back
//                    and testing b = b-hat
//   Draper-Stoneman  X* = P X, refit y on [Z X*]
//   Kennedy          y* = P R_Z y, refit on R_Z X alone (n - k residual df)
//   Huh-Jhun         w = Q'y, V = Q'X with Q the n - rank(Z) columns of the
//                    complete Householder Q of Z beyond its first rank(Z)
//                    (LAPACK's and R's qr(): each reflection sends the column
//                    to -sign(z_jj) times its norm), w* = P w, refit on V
// where H_Z is the projection on Z's columns and R_Z = I - H_Z. A
// permutation of X that loses rank beyond Z (Draper-Stoneman) is tested on
// the rank it keeps, as lm() drops aliased columns; none kept: statistic 0.
//
// Exact: every permutation of the n subjects (n - rank Z for Huh-Jhun) in
// lexicographic order, the identity included, p the share at least as
// extreme; refused beyond kMaxExact. Monte Carlo: resample r permutes by
// ShuffleAll over the large engine's words of (stream, r), so any thread
// count gives the same answer, and every outcome is permuted alike; p =
// (b + 1) / (R + 1). Statistics within kModelTieTolerance of the observed
// one, relative to its size, count as at least as extreme.
//
// Many outcomes share the permutations; the single-step max-T adjusted p of
// an outcome is the share of permutations whose largest statistic over the
// outcomes (|t|, t, -t by the alternative, or F) reaches its observed one.
#ifndef QUIBREL_ENGINE_MODEL_H
#define QUIBREL_ENGINE_MODEL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"

namespace quibrel::engine {

enum class ModelMethod { kFreedmanLane, kManly, kTerBraak, kDraperStoneman, kKennedy, kHuhJhun };
ModelMethod ParseModelMethod(std::string_view name);  // throws OptionError naming the choices
const char *Name(ModelMethod method);
std::string ModelMethodChoices();

inline constexpr double kModelTieTolerance = 1e-9;

// One column of the table: numbers (NaN missing), or labels coded 0, 1, ...
// in levels' order (-1 missing); the first level is the reference.
struct ModelColumn {
  std::string name;
  bool categorical = false;
  std::vector<double> numbers;
  std::vector<int32_t> codes;
  std::vector<std::string> levels;
  std::size_t size() const { return categorical ? codes.size() : numbers.size(); }
};

struct ModelData {
  std::vector<ModelColumn> outcomes;  // numeric
  ModelColumn term;
  std::vector<ModelColumn> covariates;
  // Where each row came from (a file's line, the file named by source), for
  // messages; empty: rows numbered from 1.
  std::vector<int64_t> lines;
  std::string source;
};

struct ModelOptions {
  Options test;  // alternative, missing, resamples, stream, exact, threads
  ModelMethod method = ModelMethod::kFreedmanLane;
};

struct OutcomeResult {
  std::string name;
  double observed = 0;     // t or F of the term in the full model
  double coefficient = 0;  // numeric term: its coefficient; else NaN
  int64_t extreme = 0;     // statistics at least as extreme (identity included when exact)
  double pvalue = 0, ciLow = 0, ciHigh = 0;
  double asymptotic = 0;  // p from Student's t or Fisher's F on the model's df
  double maxT = 0;        // single-step max-T adjusted p over the outcomes
};

struct ModelResult : RunSummary {
  ModelMethod method = ModelMethod::kFreedmanLane;
  int64_t n = 0;                     // subjects used
  int64_t dropped = 0;               // rows left out for a missing value (Missing::kOmit)
  int64_t termDf = 1;                // columns of the term
  int64_t residualDf = 0;            // n - columns of the full model
  int64_t permuted = 0;              // positions permuted: n, or n - rank Z (Huh-Jhun)
  std::vector<std::string> columns;  // the design's columns, intercept first, the term's last
  std::vector<OutcomeResult> outcomes;
};

// Throws TestError (OptionError for the options alone) where the test is
// refused: no outcome, columns of unequal length, a categorical outcome, a
// missing value (unless omitted), fewer subjects than columns + 2, a
// collinear design (naming the columns), a term of one level, a one-sided
// alternative for an F, more permutations than kMaxExact for an exact run.
ModelResult RunModel(const ModelData &data, const ModelOptions &options, const Progress &progress = {});

}  // namespace quibrel::engine

#endif
