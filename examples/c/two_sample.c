/* A complete two-sample randomisation test through the library's C API:
 * pooled copy, observed statistic, then shuffles of a permutation and the
 * statistic over each shuffled split.
 *   two_sample FILE1 FILE2 [RESAMPLES]
 * Each file holds one number per line; '#' lines are comments. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <Quibrel1.h>

static int read_values(const char *path, double *values, int capacity) {
  FILE *f = fopen(path, "r");
  if (!f) { perror(path); exit(1); }
  char line[256];
  int n = 0;
  while (fgets(line, sizeof line, f)) {
    char *end;
    if (line[0] == '#' || line[0] == '\n') continue;
    double v = strtod(line, &end);
    if (end == line || n == capacity) { fprintf(stderr, "%s: bad value or too many values\n", path); exit(1); }
    values[n++] = v;
  }
  fclose(f);
  return n;
}

int main(int argc, char **argv) {
  if (argc < 3) { fprintf(stderr, "usage: %s FILE1 FILE2 [RESAMPLES]\n", argv[0]); return 2; }
  static double x[kMaxIndex + 1], y[kMaxIndex + 1], keys[kMaxIndex + 1];
  static int32_t order[kMaxIndex + 1];
  const int32_t n1 = read_values(argv[1], x, kMaxIndex + 1);
  const int32_t n2 = read_values(argv[2], y, kMaxIndex + 1 - n1);
  const long resamples = argc > 3 ? strtol(argv[3], NULL, 10) : 9999;

  InitRan3(0); /* stream 0: the same data always give the same answer */
  double *pooled = CopieDonnees(x, y, n1, n2);
  if (!pooled) { fprintf(stderr, "out of memory\n"); return 1; }
  const double observed = StatistiqueTest(x, y, NULL, n1, n2, 1);
  for (int32_t i = 0; i < n1 + n2; ++i) order[i] = i;

  double *k = keys;
  int32_t *p = order;
  long extreme = 0;
  for (long r = 0; r < resamples; ++r) {
    Melange(&k, &p, n1, n2);
    const double t = StatistiqueTest(pooled, NULL, order, n1, n2, 1);
    if (fabs(t) >= fabs(observed) * (1 - 1e-12)) ++extreme;
  }
  DisposePtr(pooled);
  printf("n1 = %d, n2 = %d, t = %.6f, two-sided p = %.4f (%ld resamples)\n", n1, n2, observed,
         (extreme + 1.0) / (resamples + 1.0), resamples);
  return 0;
}
