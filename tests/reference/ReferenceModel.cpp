/*
 * Computes means, the two-sample statistic, random draws and the key-sorting shuffle in plain
 * steps. Draw keeps a table of floats that a negative seed rebuilds, Init forces that rebuild and
 * discards a number of draws, and Shuffle sorts fresh draws while carrying the permutation along.
 * The permutation then tells Mean and Statistic which pooled entries form each group. The casts
 * fix where values round to float, so changing them changes the results.
 */
#include "ReferenceModel.h"

#include <cmath>
#include <cstdlib>

namespace ref {

double Mean(const double *data, const int32_t *permutation, int32_t count, int32_t first) {
  double sum = 0.0;
  for (int32_t i = 0; i < count; i++) {
    if (permutation == nullptr) sum = sum + data[first + i];
    else sum = sum + data[permutation[first + i]];
  }
  return sum / (double)count;
}

static double Entry(const double *data1, const double *data2, const int32_t *permutation, int32_t n1, int group,
                    int32_t i) {
  if (data2 != nullptr) return group == 1 ? data1[i] : data2[i];
  int32_t position = group == 1 ? i : n1 + i;
  if (permutation == nullptr) return data1[position];
  return data1[permutation[position]];
}

double Statistic(const double *data1, const double *data2, const int32_t *permutation, int32_t n1, int32_t n2,
                 int32_t testT) {
  double m1, m2;
  if (data2 != nullptr) {
    m1 = Mean(data1, nullptr, n1, 0);
    m2 = Mean(data2, nullptr, n2, 0);
  } else {
    m1 = Mean(data1, permutation, n1, 0);
    m2 = Mean(data1, permutation, n2, n1);
  }
  // Just the low byte of testT counts: 256 gives the plain difference and 257 gives t.
  if ((testT & 0xFF) == 0) return m1 - m2;
  double s1 = 0.0;
  for (int32_t i = 0; i < n1; i++) {
    double x = Entry(data1, data2, permutation, n1, 1, i);
    double square = x * x;
    s1 = s1 + square;
  }
  double s2 = 0.0;
  for (int32_t i = 0; i < n2; i++) {
    double x = Entry(data1, data2, permutation, n1, 2, i);
    double square = x * x;
    s2 = s2 + square;
  }
  double p1 = (m1 * m1) * (double)n1;
  double v1 = s1 - p1;
  double p2 = (m2 * m2) * (double)n2;
  double v2 = s2 - p2;
  double q = (v1 + v2) / (double)(n1 + n2 - 2);
  double r = 1.0 / (double)n1 + 1.0 / (double)n2;
  double d = std::sqrt(q * r);
  return (m1 - m2) / d;
}

float Generator::Draw(int32_t &seedVariable) {
  const double base = 1618033.0, modulus = 4000000.0, scale = 2.5e-7;
  if (seedVariable < 0) {
    float v = (float)(base + (double)seedVariable);
    if (v >= 0) {
      v = (float)(v - modulus * (double)(int32_t)(v / modulus));
    } else {
      // Wraps a negative start value into the table's range: v = -1 gives 4000000 - 1 + 0 =
      // 3999999.
      double a = (double)std::abs((int64_t)(int32_t)v);
      v = (float)(modulus - a + modulus * (double)(int32_t)(a / modulus));
    }
    ma[55] = v;
    float w = 1.0f;
    for (int32_t i = 1; i <= 54; i++) {
      // 21 and 55 share no factor, so i = 1 to 54 fills slots 1 to 54 once each; slot 55 already
      // holds the start value.
      int32_t p = (21 * i) % 55;
      ma[p] = w;
      w = (float)((double)v - (double)w);
      if (w < 0) w = (float)((double)w + modulus);
      v = ma[p];
    }
    for (int32_t k = 1; k <= 4; k++) {
      for (int32_t i = 1; i <= 55; i++) {
        // Works in place, so order matters: i = 1 reads slot 32, while i = 25 reads slot 1 as
        // already changed in this pass.
        ma[i] = (float)((double)ma[i] - (double)ma[1 + ((i + 30) % 55)]);
        if (ma[i] < 0) ma[i] = (float)((double)ma[i] + modulus);
      }
    }
    inext = 0;
    inextp = 31;
    seedVariable = 1;
  }
  inext = inext + 1;
  if (inext == 56) inext = 1;
  inextp = inextp + 1;
  if (inextp == 56) inextp = 1;
  float v = (float)((double)ma[inext] - (double)ma[inextp]);
  if (v < 0) v = (float)((double)v + modulus);
  ma[inext] = v;
  return (float)((double)v * scale);
}

void Generator::Init(int32_t count) {
  // With count 0 no draw happens here, and the seed of -1 leaves the rebuild to the next draw.
  seed = -1;
  for (int64_t i = 1; i <= count; i++) Draw(seed);
}

int32_t ShellPasses(int32_t n) {
  if (n <= 1) return 0;
  // The small addend keeps powers of two from rounding down: 8 gives 3 passes, 7 gives 2.
  return (int32_t)(std::log((double)n) * 1.442695022 + 0.00001);
}

void ShellSort(int32_t n, double *keys, int32_t *permutation) {
  int32_t passes = ShellPasses(n);
  int32_t m = n;
  for (int32_t pass = 1; pass <= passes; pass++) {
    m = m / 2;
    for (int32_t j = 1; j <= n - m; j++) {
      int32_t i = j;
      while (true) {
        int32_t l = i + m;
        // The strict comparison leaves equal keys where they are and ends the walk back.
        if (keys[l - 1] < keys[i - 1]) {
          double key = keys[i - 1];
          keys[i - 1] = keys[l - 1];
          keys[l - 1] = key;
          int32_t entry = permutation[i - 1];
          permutation[i - 1] = permutation[l - 1];
          permutation[l - 1] = entry;
          i = i - m;
          if (i >= 1) continue;
        }
        break;
      }
    }
  }
}

// The permutation is rearranged from its current order, so successive shuffles build on one
// another.
void Generator::Shuffle(double *keys, int32_t *permutation, int32_t n1, int32_t n2) {
  int32_t n = n1 + n2;
  for (int32_t i = 0; i < n; i++) keys[i] = (double)Draw(seed);
  ShellSort(n, keys, permutation);
}

}  // namespace ref
