/* Types and limits shared by <Quibrel1.h> and <Quibrel1_win32.h>. */
#ifndef QUIBREL1_TYPES_H
#define QUIBREL1_TYPES_H

#include <stdint.h>

/* Caller-owned array of IEEE 754 doubles. */
typedef double *Serie;
/* Caller-owned array of 32-bit element indexes into a Serie. */
typedef int32_t *Permutation;
/* A 32-bit argument slot of which only the low byte counts: 0 is false.
 * Deliberately not C/C++ bool: 0x00000100 must read as false. */
typedef int32_t QuibrelBoolean;
/* A relocatable-block handle; this library never produces a non-null one. */
typedef void **QuibrelHandle;

/* Highest index of any Serie or Permutation entry a routine touches. */
enum { kMaxIndex = 2000 };

#endif /* QUIBREL1_TYPES_H */
