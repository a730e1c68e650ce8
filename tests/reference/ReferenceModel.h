// A plain, literal model of the library's arithmetic: no fast paths, no range
// checks, one statement per step of the published algorithms. Every fast path
// of the library is compared with it bit for bit. It keeps its own generator
// state, so it can run side by side with the library.
#ifndef QUIBREL_TESTS_REFERENCE_MODEL_H
#define QUIBREL_TESTS_REFERENCE_MODEL_H

#include <cstdint>

namespace ref {

double Mean(const double *data, const int32_t *permutation, int32_t count, int32_t first);
double Statistic(const double *data1, const double *data2, const int32_t *permutation, int32_t n1, int32_t n2,
                 int32_t testT);

struct Generator {
  float ma[56] = {};
  int32_t inext = 0;
  int32_t inextp = 0;
  int32_t seed = 0;  // the model's own copy of the library's seed variable

  float Draw(int32_t &seedVariable);
  void Init(int32_t count);
  // Keys from Draw(seed), then the Shell sort, over n1 + n2 entries.
  void Shuffle(double *keys, int32_t *permutation, int32_t n1, int32_t n2);
};

int32_t ShellPasses(int32_t n);
void ShellSort(int32_t n, double *keys, int32_t *permutation);

}  // namespace ref

#endif
