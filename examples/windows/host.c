/* A Windows host linked against Quibrel1.DLL's import library: the calls
 * read in the documented argument order on both 32- and 64-bit Windows. */
#include <stdio.h>

#include "Quibrel1_win32.h"

int main(void) {
  double drug1[] = {0.7, -1.6, -0.2, -1.2, -0.1, 3.4, 3.7, 0.8, 0.0, 2.0};
  double drug2[] = {1.9, 0.8, 1.1, 0.1, -0.1, 4.4, 5.5, 1.6, 4.6, 3.4};
  const int32_t n1 = 10, n2 = 10;
  double keys[20];
  int32_t order[20];
  for (int32_t i = 0; i < n1 + n2; ++i) order[i] = i;

  InitRan3(0);
  double *pooled = CopieDonnees(drug1, drug2, n1, n2);
  if (!pooled) return 1;
  const double observed = StatistiqueTest(drug1, drug2, NULL, n1, n2, 1);
  double *k = keys;
  int32_t *p = order;
  int extreme = 0;
  for (int r = 0; r < 9999; ++r) {
    Melange(&k, &p, n1, n2);
    const double t = StatistiqueTest(pooled, NULL, order, n1, n2, 1);
    extreme += (t < 0 ? -t : t) >= (observed < 0 ? -observed : observed) * (1 - 1e-12);
  }
  DisposePtr(pooled);
  printf("t = %.6f, two-sided p = %.4f\n", observed, (extreme + 1) / 10000.0);
  return 0;
}
