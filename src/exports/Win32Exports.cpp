// The 32-bit Windows argument layout (docs/windows.md): each thunk below
// declares its routine's parameters last-first as stdcall and forwards them in
// declaration order; the .def file exports it under the routine's plain name.
#include "Quibrel1.h"

#define QUIBREL_THUNK extern "C" __attribute__((stdcall, force_align_arg_pointer))

QUIBREL_THUNK double *X86_CopieDonnees(int32_t n2, int32_t n1, Serie donnees2, Serie donnees1) {
  return CopieDonnees(donnees1, donnees2, n1, n2);
}

QUIBREL_THUNK void X86_DisposePtr(void *ptr) { DisposePtr(ptr); }

QUIBREL_THUNK void X86_InitRan3(int32_t count) { InitRan3(count); }

QUIBREL_THUNK void X86_Melange(int32_t n2, int32_t n1, Permutation *permutation, double **cles) {
  Melange(cles, permutation, n1, n2);
}

QUIBREL_THUNK int16_t X86_MemError() { return MemError(); }

QUIBREL_THUNK double X86_MoyenneSerie(int32_t debut, int32_t nombre, Permutation permutation, Serie donnees) {
  return MoyenneSerie(donnees, permutation, nombre, debut);
}

QUIBREL_THUNK QuibrelHandle X86_MyNewHandle(int32_t size) { return MyNewHandle(size); }

QUIBREL_THUNK void *X86_NewPtrClear(int32_t size) { return NewPtrClear(size); }

QUIBREL_THUNK float X86_Ran3(int32_t *seed) { return Ran3(seed); }

QUIBREL_THUNK double X86_StatistiqueTest(QuibrelBoolean testT, int32_t n2, int32_t n1, Permutation permutation,
                                         Serie donnees2, Serie donnees1) {
  return StatistiqueTest(donnees1, donnees2, permutation, n1, n2, testT);
}
