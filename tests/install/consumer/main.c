/* A program outside the project that uses the installed library. */
#include <stdio.h>

#include <Quibrel1.h>

int main(void) {
  double g1[] = {1, 2, 3, 4}, g2[] = {2, 4, 6};
  int32_t order[] = {0, 1, 2, 3, 4, 5, 6};
  double keys[7];
  double *k = keys;
  int32_t *p = order;
  /* The pooled copy lets the last StatistiqueTest call pass NULL for the second group and pick
     both groups through order, which Melange must have shuffled by then. */
  double *pooled = CopieDonnees(g1, g2, 4, 3);
  InitRan3(0);
  Melange(&k, &p, 4, 3);
  printf("t=%.16g diff=%.16g shuffled=%.16g\n", StatistiqueTest(g1, g2, NULL, 4, 3, 1),
         StatistiqueTest(g1, g2, NULL, 4, 3, 0), StatistiqueTest(pooled, NULL, order, 4, 3, 1));
  DisposePtr(pooled);
  return 0;
}
