/* One conformance table for every build of the library. It checks the
 * published cases (tests/cases/published.json), then prints a digest of long runs (generator
 * streams, shuffles with tied keys, statistics over shuffled data); two
 * builds that print the same digests computed the same bits. Built natively
 * against libQuibrel1.so, and for Windows against Quibrel1.dll loaded with
 * LoadLibrary, every routine found by name and by ordinal. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#endif
#include "PublishedCases.h"
#include "Quibrel1.h"

/* The members stand in the same order as the names table in main and as the export ordinals 1 to
   10. On Windows main fills the struct by position, slot i from names[i], and the native build
   uses a positional initializer. A member that is moved or added must therefore change in all of
   these places, or calls go to the wrong routine. */
typedef struct {
  double *(*CopieDonnees)(Serie, Serie, int32_t, int32_t);
  void (*DisposePtr)(void *);
  void (*InitRan3)(int32_t);
  void (*Melange)(double **, Permutation *, int32_t, int32_t);
  int16_t (*MemError)(void);
  double (*MoyenneSerie)(Serie, Permutation, int32_t, int32_t);
  QuibrelHandle (*MyNewHandle)(int32_t);
  void *(*NewPtrClear)(int32_t);
  float (*Ran3)(int32_t *);
  double (*StatistiqueTest)(Serie, Serie, Permutation, int32_t, int32_t, QuibrelBoolean);
} Api;

static int passes = 0, failures = 0;

static void check(int ok, const char *what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  /* ok may be any nonzero int, so it is reduced to 0 or 1 before it is counted. */
  passes += ok != 0;
  failures += !ok;
}

/* Copying the bytes avoids an aliasing violation, and comparing the integers tells -0.0 from 0.0,
   which == does not. */
static uint64_t bits64(double x) { uint64_t u; memcpy(&u, &x, 8); return u; }
static uint32_t bits32(float x) { uint32_t u; memcpy(&u, &x, 4); return u; }
static float float_of_bits(uint32_t u) { float x; memcpy(&x, &u, 4); return x; }

/* FNV-1a over the bytes given. */
static uint64_t mix(uint64_t h, const void *data, size_t n) {
  const unsigned char *p = (const unsigned char *)data;
  /* The product wraps modulo 2^64, as unsigned arithmetic defines. Each step feeds the next, so
     the order of the bytes counts as well as their values. */
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

/* Melange wants the addresses of two pointer variables. The parameters serve as those variables,
   which lets callers pass plain arrays. */
static void shuffle(const Api *api, double *keys, int32_t *perm, int32_t n1, int32_t n2) {
  api->Melange(&keys, &perm, n1, n2);
}

/* The published cases (tests/cases/published.json), then the memory services. */
static void published(const Api *api) {
  char what[160];
  for (size_t i = 0; i < PUBLISHED_COUNT(kPublishedMeans); ++i) {
    const PublishedMean *c = &kPublishedMeans[i];
    const double got = api->MoyenneSerie(c->data, c->permutation, c->count, c->first);
    snprintf(what, sizeof what, "mean: %s", c->name);
    check(isnan(c->expected) ? isnan(got) : bits64(got) == bits64(c->expected), what);
  }
  for (size_t i = 0; i < PUBLISHED_COUNT(kPublishedStatistics); ++i) {
    const PublishedStatistic *c = &kPublishedStatistics[i];
    const double got = api->StatistiqueTest(c->data1, c->data2, c->permutation, c->n1, c->n2, c->testT);
    snprintf(what, sizeof what, "statistic: %s", c->name);
    check(isnan(c->expected) ? isnan(got) : bits64(got) == bits64(c->expected), what);
  }

  int32_t seed = kPublishedStreamSeed, ok = 1;
  /* Every draw must match its published bits and also leave the seed variable at the published
     value, so the same variable is passed on from call to call. */
  for (size_t i = 0; i < PUBLISHED_COUNT(kPublishedStream); ++i)
    ok &= bits32(api->Ran3(&seed)) == kPublishedStream[i] && seed == kPublishedStreamSeedAfter;
  check(ok, "the published stream from seed -1");
  for (size_t i = 0; i < PUBLISHED_COUNT(kPublishedInitSkips); ++i) {
    const PublishedInitSkip *c = &kPublishedInitSkips[i];
    double key;
    int32_t one = 0;
    api->InitRan3(c->count);
    /* Shuffling a single entry draws one deviate and leaves it in key. It was widened from float,
       so the cast back loses nothing, and it must equal the stream's entry at index consumed. */
    shuffle(api, &key, &one, 1, 0);
    snprintf(what, sizeof what, "InitRan3(%d) then one draw", (int)c->count);
    check(bits32((float)key) == kPublishedStream[c->consumed], what);
  }
  for (size_t i = 0; i < PUBLISHED_COUNT(kPublishedFirstDeviates); ++i) {
    const PublishedFirstDeviate *c = &kPublishedFirstDeviates[i];
    seed = c->seed;
    snprintf(what, sizeof what, "first deviate from seed %d", (int)c->seed);
    check(bits32(api->Ran3(&seed)) == c->deviate, what);
  }

  for (size_t i = 0; i < PUBLISHED_COUNT(kPublishedShuffles); ++i) {
    const PublishedShuffle *c = &kPublishedShuffles[i];
    const int32_t n = c->n1 + c->n2;
    int32_t perm[64];
    double keys[64];
    /* Tested before perm and keys are written, since both hold 64 entries. A longer case is
       counted as a failure and not silently skipped. */
    if (n > 64) { check(0, "a published shuffle fits 64 entries"); continue; }
    for (int32_t j = 0; j < n; ++j) perm[j] = j;
    api->InitRan3(c->stream);
    shuffle(api, keys, perm, c->n1, c->n2);
    snprintf(what, sizeof what, "first shuffle of stream %d", (int)c->stream);
    check(memcmp(perm, c->first, sizeof(int32_t) * n) == 0, what);
    /* perm keeps the order left by the first shuffle, and the stream runs on; the second published
       order depends on both. */
    shuffle(api, keys, perm, c->n1, c->n2);
    ok = memcmp(perm, c->second, sizeof(int32_t) * n) == 0;
    for (int32_t j = 0; c->second_keys != NULL && j < n; ++j)
      ok &= bits64(keys[j]) == bits64((double)float_of_bits(c->second_keys[j]));
    snprintf(what, sizeof what, "second shuffle of stream %d", (int)c->stream);
    check(ok, what);
  }

  unsigned char *block = (unsigned char *)api->NewPtrClear(16);
  ok = block != NULL;
  /* ok guards the read, so a null block is never touched, and the loop stops at the first nonzero
     byte. */
  for (int i = 0; ok && i < 16; ++i) ok &= block[i] == 0;
  check(ok, "NewPtrClear(16) is zero-filled");
  api->DisposePtr(block);
  check(api->NewPtrClear(-1) == NULL, "negative size gives null");
  check(api->MyNewHandle(100) == NULL && api->MyNewHandle(0) == NULL, "MyNewHandle gives null");
  double a[] = {1, 2, 3}, b[] = {10, 20};
  double *both = api->CopieDonnees(a, b, 3, 2);
  check(both && both[0] == 1 && both[2] == 3 && both[3] == 10 && both[4] == 20, "CopieDonnees joins the samples");
  api->DisposePtr(both);
#ifdef _WIN32
  SetLastError(0x12345);
  check(api->MemError() == 0x2345, "MemError keeps the low 16 bits of the last error");
#endif
}

/* Long runs whose digests two builds must share. */
static void digests(const Api *api) {
  static double keys[2001], data[2001];
  static int32_t perm[2001];
  /* All seeds are negative; INT32_MIN is the one whose negation does not fit in 32 bits. */
  const int32_t seeds[] = {-1, -2, -55, -1618033, -5618033, -16777217, -20000000, -123456789, INT32_MIN};
  uint64_t h = 1469598103934665603ull;
  for (size_t s = 0; s < sizeof seeds / sizeof *seeds; ++s) {
    int32_t seed = seeds[s];
    for (int i = 0; i < 5000; ++i) { uint32_t u = bits32(api->Ran3(&seed)); h = mix(h, &u, 4); }
  }
  printf("digest generator %016llx\n", (unsigned long long)h);

  const int32_t sizes[] = {1, 2, 3, 7, 20, 64, 200, 1000, 2001};
  h = 1469598103934665603ull;
  int ties = 0;
  for (size_t z = 0; z < sizeof sizes / sizeof *sizes; ++z) {
    const int32_t n = sizes[z];
    /* Each size starts its own stream, 120 for n = 20, and perm restarts from the identity. A
       change to one size therefore leaves the draws of the others alone, though the digest still
       covers them all. */
    api->InitRan3(100 + n);
    for (int32_t i = 0; i < n; ++i) perm[i] = i;
    for (int round = 0; round < 30; ++round) {
      shuffle(api, keys, perm, n / 3, n - n / 3);
      h = mix(h, perm, sizeof(int32_t) * n);
      h = mix(h, keys, sizeof(double) * n);
      /* The keys come back in ascending order, so equal ones are neighbours. The break counts a
         shuffle once however many ties it has. */
      for (int32_t i = 1; i < n; ++i) if (keys[i] == keys[i - 1]) { ++ties; break; }
    }
  }
  printf("digest shuffles %016llx (%d with tied keys)\n", (unsigned long long)h, ties);

  h = 1469598103934665603ull;
  api->InitRan3(9);
  int32_t seed = 0;
  for (int32_t i = 0; i < 2001; ++i) {
    /* The initializers run left to right, so u is always the earlier deviate. Two draws inside one
       expression would have no fixed order. */
    const double u = api->Ran3(&seed), v = api->Ran3(&seed);
    data[i] = (u - 0.4) * pow(10.0, 12.0 * v - 3.0);
    perm[i] = i;
  }
  for (int round = 0; round < 40; ++round) {
    /* Even rounds shuffle only the first 37 positions. After the first 2001-entry round these hold
       indices from the whole of data, so the short statistics read widely spread entries too. */
    const int32_t n = round % 2 ? 2001 : 37;
    shuffle(api, keys, perm, n / 2, n - n / 2);
    for (int32_t testT = 0; testT <= 1; ++testT) {
      double r[3] = {api->StatistiqueTest(data, NULL, perm, n / 2, n - n / 2, testT),
                     api->StatistiqueTest(data, data + 1000, NULL, 1000, n / 2, testT),
                     api->MoyenneSerie(data, perm, n / 2, n - n / 2)};
      h = mix(h, r, sizeof r);
    }
  }
  printf("digest statistics %016llx\n", (unsigned long long)h);
}

int main(int argc, char **argv) {
  Api api;
#ifdef _WIN32
  HMODULE dll = LoadLibraryA(argc > 1 ? argv[1] : "Quibrel1.dll");
  if (!dll) { printf("FAIL cannot load the DLL (error %lu)\n", GetLastError()); return 1; }
  static const char *names[] = {"CopieDonnees", "DisposePtr", "InitRan3", "Melange", "MemError",
                                "MoyenneSerie", "MyNewHandle", "NewPtrClear", "Ran3", "StatistiqueTest"};
  FARPROC procs[10];
  int found = 1;
  for (int i = 0; i < 10; ++i) {
    procs[i] = GetProcAddress(dll, names[i]);
    found &= procs[i] != NULL && procs[i] == GetProcAddress(dll, MAKEINTRESOURCEA(i + 1));
  }
  check(found, "every routine found by name and by its ordinal");
  /* Leaves before any call could go through a null slot. */
  if (!found) return 1;
  void **slots = (void **)&api;
  /* Treats the struct as an array of ten pointers, which holds only while every member is a
     function pointer of that size. */
  for (int i = 0; i < 10; ++i) memcpy(&slots[i], &procs[i], sizeof(void *));
#else
  (void)argc, (void)argv;
  api = (Api){CopieDonnees, DisposePtr, InitRan3, Melange, MemError, MoyenneSerie, MyNewHandle, NewPtrClear, Ran3, StatistiqueTest};
#endif
  published(&api);
  digests(&api);
  printf("%d passed, %d failed\n", passes, failures);
  /* The exit status reflects the checks alone; the digests are printed for comparison with another
     build and cannot fail here. */
  return failures != 0;
}
