#include "Tables.h"

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "Asymptotic.h"
#include "Options.h"

namespace quibrel::engine::detail {
namespace {

struct Margins {
  std::vector<int64_t> rows, columns;
  int64_t n = 0;
};

// Pearson's X^2 and G^2 of a table against the expected counts of its margins.
void Statistics(const std::vector<int64_t> &cells, const Margins &m, double *chisq, double *g2) {
  const std::size_t c = m.columns.size();
  double x = 0, g = 0;
  for (std::size_t i = 0; i < m.rows.size(); ++i)
    for (std::size_t j = 0; j < c; ++j) {
      const double expected = static_cast<double>(m.rows[i]) * static_cast<double>(m.columns[j]) /
                              static_cast<double>(m.n);
      const auto o = static_cast<double>(cells[i * c + j]);
      x += (o - expected) * (o - expected) / expected;
      if (o > 0) g += 2 * o * std::log(o / expected);
    }
  *chisq = x;
  *g2 = g;
}

}  // namespace

TableTest TestTable(const std::vector<std::vector<int64_t>> &counts, bool exact) {
  // Keep the rows and columns with a count.
  std::vector<std::size_t> keptRows, keptColumns;
  const std::size_t width = counts.empty() ? 0 : counts.front().size();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    int64_t total = 0;
    for (int64_t v : counts[i]) total += v;
    if (total > 0) keptRows.push_back(i);
  }
  for (std::size_t j = 0; j < width; ++j) {
    int64_t total = 0;
    for (const auto &row : counts) total += row[j];
    if (total > 0) keptColumns.push_back(j);
  }
  if (keptRows.size() < 2 || keptColumns.size() < 2)
    throw TestError(
        fmt::format("the table has {} rows and {} columns with counts; a test of independence needs at "
                    "least 2 of each",
                    keptRows.size(), keptColumns.size()));
  const std::size_t r = keptRows.size(), c = keptColumns.size();
  Margins m;
  m.rows.assign(r, 0);
  m.columns.assign(c, 0);
  std::vector<int64_t> observed(r * c);
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c; ++j) {
      const int64_t v = counts[keptRows[i]][keptColumns[j]];
      observed[i * c + j] = v;
      m.rows[i] += v;
      m.columns[j] += v;
      m.n += v;
    }
  TableTest out;
  out.df = static_cast<int64_t>((r - 1) * (c - 1));
  Statistics(observed, m, &out.chisq, &out.g2);
  out.chisqAsymptotic = ChiSquaredPValue(out.chisq, out.df);
  out.g2Asymptotic = ChiSquaredPValue(out.g2, out.df);
  if (!exact) return out;

  // log P(table) = sum log r_i! + sum log c_j! - log n! - sum log x_ij!
  std::vector<double> logFactorial(static_cast<std::size_t>(m.n) + 1, 0.0);
  for (int64_t k = 2; k <= m.n; ++k)
    logFactorial[static_cast<std::size_t>(k)] = logFactorial[static_cast<std::size_t>(k - 1)] +
                                                std::log(static_cast<double>(k));
  double constant = -logFactorial[static_cast<std::size_t>(m.n)];
  for (int64_t v : m.rows) constant += logFactorial[static_cast<std::size_t>(v)];
  for (int64_t v : m.columns) constant += logFactorial[static_cast<std::size_t>(v)];
  const auto logProbability = [&](const std::vector<int64_t> &cells) {
    double lp = constant;
    for (int64_t v : cells) lp -= logFactorial[static_cast<std::size_t>(v)];
    return lp;
  };
  const double observedLog = logProbability(observed);
  // R's fisher.test: tables with d <= d_obs (1 + 1e-7) count.
  const double fisherBound = observedLog + std::log1p(1e-7);
  // Ties of X^2 and G^2 in exact arithmetic differ by rounding only.
  const double chisqBound = out.chisq * (1 - 1e-10), g2Bound = out.g2 * (1 - 1e-10);
  double fisher = 0, chisqP = 0, g2P = 0;
  std::vector<int64_t> cells(r * c, 0), columnLeft = m.columns;
  // Row i, column j: the cell takes every count its row and column leave;
  // the last column of a row and the whole last row follow from the margins.
  std::function<void(std::size_t, std::size_t, int64_t)> walk = [&](std::size_t i, std::size_t j, int64_t rowLeft) {
    if (i == r - 1) {  // the last row is what the columns leave
      for (std::size_t k = 0; k < c; ++k) cells[i * c + k] = columnLeft[k];
      if (++out.tables > kMaxExact)
        throw TestError(
            fmt::format("exact: the tables with these margins number more than the {} the exact mode "
                        "enumerates; use Monte Carlo resampling or the asymptotic test",
                        kMaxExact));
      const double lp = logProbability(cells), p = std::exp(lp);
      if (lp <= fisherBound) fisher += p;
      double x = 0, g = 0;
      Statistics(cells, m, &x, &g);
      if (x >= chisqBound) chisqP += p;
      if (g >= g2Bound) g2P += p;
      return;
    }
    if (j == c - 1) {
      if (rowLeft > columnLeft[j]) return;
      cells[i * c + j] = rowLeft;
      columnLeft[j] -= rowLeft;
      walk(i + 1, 0, m.rows[i + 1]);
      columnLeft[j] += rowLeft;
      return;
    }
    // What the later columns of this row can still take bounds this cell below.
    int64_t later = 0;
    for (std::size_t k = j + 1; k < c; ++k) later += columnLeft[k];
    for (int64_t v = std::max<int64_t>(0, rowLeft - later); v <= std::min(rowLeft, columnLeft[j]); ++v) {
      cells[i * c + j] = v;
      columnLeft[j] -= v;
      walk(i, j + 1, rowLeft - v);
      columnLeft[j] += v;
    }
  };
  walk(0, 0, m.rows[0]);
  out.fisher = std::min(1.0, fisher);
  out.chisqExact = std::min(1.0, chisqP);
  out.g2Exact = std::min(1.0, g2P);
  return out;
}

}  // namespace quibrel::engine::detail
