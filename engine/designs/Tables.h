// Contingency tables: Pearson's chi-squared, the likelihood-ratio G^2 and
// Fisher's exact test of independence of an r x c table of counts. Under
// independence with both margins fixed, every table with those margins has
// its hypergeometric probability; the exact p-values sum the probabilities
// of the tables at least as extreme as the observed one, found by walking
// every such table cell by cell (rows first, the last row and column set by
// the margins).
#ifndef QUIBREL_ENGINE_TABLES_H
#define QUIBREL_ENGINE_TABLES_H

#include <cstdint>
#include <vector>

namespace quibrel::engine::detail {

struct TableTest {
  double chisq = 0, g2 = 0;
  int64_t df = 0;
  double chisqAsymptotic = 1, g2Asymptotic = 1;  // chi-squared law on df
  // Exact (filled when exact is asked): Fisher's p as R's fisher.test forms
  // it (tables no more probable than the observed one, to a relative 1e-7),
  // and the probability of chi^2 or G^2 at least the observed.
  double fisher = 1, chisqExact = 1, g2Exact = 1;
  int64_t tables = 0;  // tables walked
};

// counts: rows of equal length, non-negative. Rows and columns whose total
// is zero are left out (they carry no information). Throws TestError when
// fewer than two rows or columns remain, or, exact, when the tables with
// these margins number more than kMaxExact.
TableTest TestTable(const std::vector<std::vector<int64_t>> &counts, bool exact);

}  // namespace quibrel::engine::detail

#endif
