// Series mean and the two-sample statistic.
//
// Every sum runs in ascending index order, one rounding per addition; the
// t statistic's squares are rounded before they are added. The build forbids
// contraction, so no multiply-add can fuse two roundings into one.
#include <cmath>
#include <limits>

#include "QuibrelLimits.h"
#include "Quibrel1.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Running sum and sum of squares of one group. Both are accumulated in the
// same ascending order that two separate passes would use; keeping them in
// one loop only saves reading each entry (and its index) twice.
struct Moments {
  double sum = 0.0;
  double squares = 0.0;
  bool valid = true;
};

Moments DirectMoments(const double *x, int32_t n) {
  Moments m;
  for (int32_t i = 0; i < n; ++i) {
    const double v = x[i];
    m.sum += v;
    m.squares += v * v;
  }
  return m;
}

// Continues g's sums over x[order[0..n-1]], in that order.
void Accumulate(Moments &g, const double *x, const int32_t *order, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const int32_t index = order[i];
    if (!quibrel::IndexInRange(index)) {
      g.valid = false;
      return;
    }
    const double v = x[index];
    g.sum += v;
    g.squares += v * v;
  }
}

// Both groups read through the permutation in one loop: four running sums
// that never mix, each still in ascending order, so the additions of one
// group overlap with those of the other instead of waiting on them.
void GatheredMoments(const double *x, const int32_t *order, int32_t n1, int32_t n2, Moments &g1, Moments &g2) {
  const int32_t *order2 = order + n1;
  const int32_t common = n1 < n2 ? n1 : n2;
  for (int32_t i = 0; i < common; ++i) {
    const int32_t a = order[i], b = order2[i];
    if (!quibrel::IndexInRange(a) || !quibrel::IndexInRange(b)) {
      g1.valid = false;
      return;
    }
    const double u = x[a], v = x[b];
    g1.sum += u;
    g1.squares += u * u;
    g2.sum += v;
    g2.squares += v * v;
  }
  Accumulate(g1, x, order + common, n1 - common);
  Accumulate(g2, x, order2 + common, n2 - common);
}

// Student's t with pooled variance from the two groups' moments, in the
// documented order of operations.
double StudentT(const Moments &g1, const Moments &g2, int32_t n1, int32_t n2) {
  if (!g1.valid || !g2.valid) return kNaN;
  const double m1 = g1.sum / n1;
  const double m2 = g2.sum / n2;
  const double v1 = g1.squares - (m1 * m1) * n1;
  const double v2 = g2.squares - (m2 * m2) * n2;
  const double q = (v1 + v2) / (n1 + n2 - 2);
  const double r = 1.0 / n1 + 1.0 / n2;
  const double d = std::sqrt(q * r);
  return (m1 - m2) / d;
}

}  // namespace

extern "C" double MoyenneSerie(Serie donnees, Permutation permutation, int32_t nombre, int32_t debut) {
  double sum = 0.0;
  if (nombre <= 0) return sum / nombre;  // no entry read: NaN for 0, -0.0 below
  if (donnees == nullptr || !quibrel::StretchInRange(debut, nombre)) return kNaN;
  if (permutation == nullptr) {
    const double *x = donnees + debut;
    for (int32_t i = 0; i < nombre; ++i) sum += x[i];
  } else {
    const int32_t *order = permutation + debut;
    for (int32_t i = 0; i < nombre; ++i) {
      const int32_t index = order[i];
      if (!quibrel::IndexInRange(index)) return kNaN;
      sum += donnees[index];
    }
  }
  return sum / nombre;
}

extern "C" double StatistiqueTest(Serie donnees1, Serie donnees2, Permutation permutation, int32_t n1,
                                  int32_t n2, QuibrelBoolean testT) {
  if (n1 < 0 || n2 < 0) return kNaN;
  const bool studentT = quibrel::IsTrue(testT);

  if (donnees2 != nullptr) {  // two-series mode
    if (n1 > quibrel::kMaxEntries || n2 > quibrel::kMaxEntries) return kNaN;
    if (n1 > 0 && donnees1 == nullptr) return kNaN;
    if (!studentT) return MoyenneSerie(donnees1, nullptr, n1, 0) - MoyenneSerie(donnees2, nullptr, n2, 0);
    return StudentT(DirectMoments(donnees1, n1), DirectMoments(donnees2, n2), n1, n2);
  }

  // Pooled mode: both groups live in donnees1.
  if (int64_t{n1} + n2 > quibrel::kMaxEntries) return kNaN;
  if (n1 + n2 > 0 && donnees1 == nullptr) return kNaN;
  if (!studentT)
    return MoyenneSerie(donnees1, permutation, n1, 0) - MoyenneSerie(donnees1, permutation, n2, n1);
  if (permutation == nullptr)  // groups are the first n1 entries and the n2 after them
    return StudentT(DirectMoments(donnees1, n1), DirectMoments(donnees1 + n1, n2), n1, n2);
  Moments g1, g2;
  GatheredMoments(donnees1, permutation, n1, n2, g1, g2);
  return StudentT(g1, g2, n1, n2);
}
