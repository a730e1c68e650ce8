// Contingency tables against R: fisher.test and chisq.test (R 4), coin's
// chisq_test by Monte Carlo for the exact chi-squared p, and a 2 x 2
// enumeration by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Options.h"
#include "Tables.h"

namespace {

using quibrel::engine::TestError;
using quibrel::engine::detail::TestTable;
using Counts = std::vector<std::vector<int64_t>>;

// t1 <- matrix(c(3,1,0, 2,4,1, 0,2,5), 3, byrow = TRUE)
// fisher.test(t1)$p.value; chisq.test(t1); G2 = 2 sum(t1 log(t1 / expected))
TEST(Tables, ThreeByThreeAsR) {
  const auto t = TestTable({{3, 1, 0}, {2, 4, 1}, {0, 2, 5}}, true);
  EXPECT_EQ(t.df, 4);
  EXPECT_NEAR(t.fisher, 0.0355030318266, 1e-11);
  EXPECT_NEAR(t.chisq, 11.2897959184, 1e-9);
  EXPECT_NEAR(t.chisqAsymptotic, 0.0234930975286, 1e-11);
  EXPECT_NEAR(t.g2, 12.9608945697, 1e-9);
  EXPECT_NEAR(t.g2Asymptotic, 0.0114684591163, 1e-11);
  // coin: chisq_test(r ~ c, data = <t1 as rows>, distribution = approximate(nresample = 1e6)): 0.019384,
  // standard error 0.00014.
  EXPECT_NEAR(t.chisqExact, 0.019384, 0.0007);
}

// t2 <- matrix(c(5,0,2, 1,6,3), 2, byrow = TRUE); fisher.test(t2); chisq.test(t2)
// A zero column added is left out.
TEST(Tables, ZeroCellsAndAnEmptyColumn) {
  const auto t = TestTable({{5, 0, 2, 0}, {1, 6, 3, 0}}, true);
  EXPECT_EQ(t.df, 2);
  EXPECT_NEAR(t.fisher, 0.0106951871658, 1e-11);
  EXPECT_NEAR(t.chisq, 8.60523809524, 1e-9);
  EXPECT_NEAR(t.chisqAsymptotic, 0.0135330688056, 1e-11);
}

// 2 x 2 with margins 3, 3 / 3, 3: the top-left cell a = 0..3 has
// probabilities C(3,a) C(3,3-a) / C(6,3) = 1, 9, 9, 1 over 20; every
// expected count is 1.5, so X^2 = 4 (a - 1.5)^2 / 1.5, 6 at a = 0 and 3:
// the observed a = 3 is matched by a = 0 alone.
TEST(Tables, TwoByTwoByHand) {
  const auto t = TestTable({{3, 0}, {0, 3}}, true);
  EXPECT_EQ(t.tables, 4);
  EXPECT_NEAR(t.fisher, 0.1, 1e-15);
  EXPECT_NEAR(t.chisqExact, 0.1, 1e-15);
  EXPECT_NEAR(t.g2Exact, 0.1, 1e-15);
  EXPECT_NEAR(t.chisq, 6, 1e-12);
}

TEST(Tables, RefusesATableOfOneColumn) { EXPECT_THROW(TestTable({{3, 0}, {2, 0}}, false), TestError); }

}  // namespace
