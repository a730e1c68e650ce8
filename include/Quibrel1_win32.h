/*
 * Calling Quibrel1.DLL from a Windows host, in the natural argument order.
 *
 * 64-bit Windows: the routines use the platform's x64 convention; this header
 * only includes <Quibrel1.h>. Link with the import library libQuibrel1.dll.a
 * (or Quibrel1.lib) or load the DLL at run time.
 *
 * 32-bit Windows: the DLL's argument layout is not C's; docs/windows.md
 * (README-windows.md in the Windows zip) describes it. This header declares
 * each routine as the machine sees it, Quibrel1Raw_<name> (stdcall, parameters
 * last-first), bound to the export <name> by the import library
 * libQuibrel1.dll.a, and wraps it in an inline function of the routine's own
 * name taking the documented order. A host that uses GetProcAddress declares
 * its function pointers like the Quibrel1Raw_ declarations below.
 */
#ifndef QUIBREL1_WIN32_H
#define QUIBREL1_WIN32_H

#if !defined(_M_IX86) && !defined(__i386__)
#include "Quibrel1.h"
#else

#include "Quibrel1_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUIBREL1_RAW __declspec(dllimport)

/* The DLL's exports as the machine sees them: parameters last-first. */
QUIBREL1_RAW double *__stdcall Quibrel1Raw_CopieDonnees(int32_t n2, int32_t n1, Serie donnees2, Serie donnees1);
QUIBREL1_RAW void __stdcall Quibrel1Raw_DisposePtr(void *ptr);
QUIBREL1_RAW void __stdcall Quibrel1Raw_InitRan3(int32_t count);
QUIBREL1_RAW void __stdcall Quibrel1Raw_Melange(int32_t n2, int32_t n1, Permutation *permutation, double **cles);
QUIBREL1_RAW int16_t __stdcall Quibrel1Raw_MemError(void);
QUIBREL1_RAW double __stdcall Quibrel1Raw_MoyenneSerie(int32_t debut, int32_t nombre, Permutation permutation,
                                                        Serie donnees);
QUIBREL1_RAW QuibrelHandle __stdcall Quibrel1Raw_MyNewHandle(int32_t size);
QUIBREL1_RAW void *__stdcall Quibrel1Raw_NewPtrClear(int32_t size);
QUIBREL1_RAW float __stdcall Quibrel1Raw_Ran3(int32_t *seed);
QUIBREL1_RAW double __stdcall Quibrel1Raw_StatistiqueTest(QuibrelBoolean testT, int32_t n2, int32_t n1,
                                                           Permutation permutation, Serie donnees2, Serie donnees1);

/* The routines in their documented order; see <Quibrel1.h> for behaviour. */
static inline double *CopieDonnees(Serie donnees1, Serie donnees2, int32_t n1, int32_t n2) {
  return Quibrel1Raw_CopieDonnees(n2, n1, donnees2, donnees1);
}
static inline void DisposePtr(void *ptr) { Quibrel1Raw_DisposePtr(ptr); }
static inline void InitRan3(int32_t count) { Quibrel1Raw_InitRan3(count); }
static inline void Melange(double **cles, Permutation *permutation, int32_t n1, int32_t n2) {
  Quibrel1Raw_Melange(n2, n1, permutation, cles);
}
static inline int16_t MemError(void) { return Quibrel1Raw_MemError(); }
static inline double MoyenneSerie(Serie donnees, Permutation permutation, int32_t nombre, int32_t debut) {
  return Quibrel1Raw_MoyenneSerie(debut, nombre, permutation, donnees);
}
static inline QuibrelHandle MyNewHandle(int32_t size) { return Quibrel1Raw_MyNewHandle(size); }
static inline void *NewPtrClear(int32_t size) { return Quibrel1Raw_NewPtrClear(size); }
static inline float Ran3(int32_t *seed) { return Quibrel1Raw_Ran3(seed); }
static inline double StatistiqueTest(Serie donnees1, Serie donnees2, Permutation permutation, int32_t n1, int32_t n2,
                                     QuibrelBoolean testT) {
  return Quibrel1Raw_StatistiqueTest(testT, n2, n1, permutation, donnees2, donnees1);
}

#ifdef __cplusplus
}
#endif

#endif /* 32-bit x86 */
#endif /* QUIBREL1_WIN32_H */
