/*
 * Quibrel1 — the computational core of a two-sample randomisation test.
 *
 * Ten plain routines over caller-owned arrays: series means, the two-sample
 * statistic, a seeded subtractive generator, a shuffle, a pooled copy and
 * memory services. Results are exact to the bit on every platform: IEEE 754
 * double arithmetic with rounding to nearest, sums in the documented order,
 * no fused multiply-add, and the generator's single-precision steps where
 * documented below.
 *
 * Usable from C and C++. On Linux the routines are exported with C linkage
 * from libQuibrel1.so under exactly these names. A host of the 32-bit Windows
 * Quibrel1.DLL must use <Quibrel1_win32.h> instead: that DLL takes its
 * arguments in a non-C order (docs/windows.md).
 *
 * Limits shared by every routine: an index into a Serie or a Permutation is
 * within 0..kMaxIndex, so a group, a series or a permutation holds at most
 * 2001 entries. Each routine documents what it does when a caller breaks
 * that or another precondition; none of those behaviours reads or writes
 * outside the ranges the caller stated.
 *
 * Threading: Ran3, InitRan3 and Melange share the process-wide generator and
 * must not overlap. The other routines touch only their arguments and may run
 * concurrently on distinct arrays.
 */
#ifndef QUIBREL1_H
#define QUIBREL1_H

#include "Quibrel1_types.h"

/* The version of this header and of the library it declares. The build
 * refuses to configure unless it equals the project's (CMakeLists.txt). */
#define QUIBREL1_VERSION_MAJOR 1
#define QUIBREL1_VERSION_MINOR 0
#define QUIBREL1_VERSION_PATCH 0
#define QUIBREL1_VERSION_STRING "1.0.0"

#if defined(_WIN32)
/* Windows exports are pinned by the .def files (names, ordinals). */
#define QUIBREL_API
#elif defined(__GNUC__)
#define QUIBREL_API __attribute__((visibility("default")))
#else
#define QUIBREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * CopieDonnees — ordinal 1.
 * Returns a new zero-filled block of (n1 + n2) doubles holding donnees1[0..n1-1]
 * followed by donnees2[0..n2-1], copied bit for bit (NaN payloads and -0.0
 * survive). donnees1 is read only if n1 >= 1, donnees2 only if n2 >= 1.
 * The caller owns the block and releases it with DisposePtr.
 * Returns NULL when memory runs out (nothing is read then), and also — without
 * allocating or reading — when n1 or n2 is negative, when n1 + n2 exceeds
 * kMaxIndex + 1, or when a sample that would be read is NULL.
 * n1 = n2 = 0 returns what NewPtrClear(0) gives.
 */
QUIBREL_API double *CopieDonnees(Serie donnees1, Serie donnees2, int32_t n1, int32_t n2);

/*
 * DisposePtr — ordinal 2.
 * Returns a block from NewPtrClear or CopieDonnees to the heap. NULL is
 * accepted and ignored. The outcome is not reported.
 */
QUIBREL_API void DisposePtr(void *ptr);

/*
 * InitRan3 — ordinal 3.
 * Restarts the shared generator: sets the library's seed variable to -1, then
 * makes count draws through it and discards them (count <= 0 makes none, and
 * the table is rebuilt at the next draw). The deviates that follow depend on
 * count alone; count = 2147483647 terminates.
 */
QUIBREL_API void InitRan3(int32_t count);

/*
 * Melange — ordinal 4.
 * Gives each of the N = n1 + n2 positions a fresh key from the shared
 * generator (keys[i] = Ran3 deviate widened to double, i ascending) and sorts
 * the keys ascending with a Shell sort of halving gaps, carrying the
 * permutation entries along. Equal keys are never exchanged. The permutation is
 * rearranged from its current order, not reset. cles and permutation are the
 * addresses of the caller's pointer variables, which are read, never changed.
 * Only the first N entries of each array are touched; the keys array only if
 * N >= 1, the permutation only where two entries move.
 * N <= 0 draws nothing and moves nothing. Breaches do nothing at all (no draw):
 * a negative n1 or n2, N > kMaxIndex + 1, or a NULL reference or array pointer.
 */
QUIBREL_API void Melange(double **cles, Permutation *permutation, int32_t n1, int32_t n2);

/*
 * MemError — ordinal 5.
 * The low 16 bits of the calling thread's last system error code (errno on
 * POSIX, GetLastError on Windows): a code of 0x00012345 reads as 0x2345.
 */
QUIBREL_API int16_t MemError(void);

/*
 * MoyenneSerie — ordinal 6.
 * Mean of nombre consecutive entries starting at position debut: of
 * donnees[debut + i] when permutation is NULL, else of
 * donnees[permutation[debut + i]]. The sum starts at 0.0, adds entries in
 * ascending i, and is divided by nombre with no guard: nombre = 0 gives NaN,
 * nombre < 0 gives -0.0 and reads nothing.
 * Breaches return NaN without reading the offending entry: a position
 * debut + i outside 0..kMaxIndex, a permutation entry outside 0..kMaxIndex,
 * or donnees NULL with nombre >= 1.
 */
QUIBREL_API double MoyenneSerie(Serie donnees, Permutation permutation, int32_t nombre, int32_t debut);

/*
 * MyNewHandle — ordinal 7.
 * Ignores size, reserves nothing and returns NULL.
 */
QUIBREL_API QuibrelHandle MyNewHandle(int32_t size);

/*
 * NewPtrClear — ordinal 8.
 * A new block of size bytes, all zero, or NULL when memory runs out. A negative
 * size is a request for 2 GiB or more: NULL, without asking the allocator.
 * NewPtrClear(0) gives what the platform allocator gives for zero bytes.
 */
QUIBREL_API void *NewPtrClear(int32_t size);

/*
 * Ran3 — ordinal 9.
 * Next uniform deviate in [0, 1) of the shared subtractive generator (lags 55
 * and 24, modulus 4000000, scale 2.5e-7 applied in double then rounded to
 * single). A negative *seed first rebuilds the shared table from that seed and
 * sets *seed to 1; a non-negative *seed is left unchanged. Before any rebuild
 * in the process every deviate is 0.0.
 * A NULL seed reference draws as if through a non-negative seed.
 */
QUIBREL_API float Ran3(int32_t *seed);

/*
 * StatistiqueTest — ordinal 10.
 * Compares group 1 (n1 values) with group 2 (n2 values):
 *   two-series mode (donnees2 non-NULL): group 1 is donnees1[0..n1-1],
 *     group 2 is donnees2[0..n2-1];
 *   pooled mode (donnees2 NULL): group 1 is donnees1[permutation[0..n1-1]],
 *     group 2 is donnees1[permutation[n1..n1+n2-1]]; with a NULL permutation,
 *     the first n1 entries of donnees1 and the n2 entries after them.
 * testT low byte 0: returns m1 - m2 (means as MoyenneSerie computes them).
 * Otherwise Student's t with pooled variance, using raw-moment sums of squares:
 *   v_k = sum(x*x) - (m_k*m_k)*n_k; q = (v1 + v2) / (n1 + n2 - 2);
 *   r = 1/n1 + 1/n2; returns (m1 - m2) / sqrt(q * r).
 * Nothing is guarded: zero variance, n1 + n2 = 2 or an empty group give the
 * IEEE infinities or NaN of those formulas.
 * Breaches return NaN without reading out of range: a negative n1 or n2, a
 * group or pooled series longer than kMaxIndex + 1 entries, a permutation
 * entry outside 0..kMaxIndex, or a NULL array that would be read.
 */
QUIBREL_API double StatistiqueTest(Serie donnees1, Serie donnees2, Permutation permutation,
                                   int32_t n1, int32_t n2, QuibrelBoolean testT);

#ifdef __cplusplus
}
#endif

#endif /* QUIBREL1_H */
