// The reference model behind a C interface, for the Python-side tests that
// check other builds (the emulated 32-bit DLL) against it.
#include "ReferenceModel.h"

extern "C" {
// A handle owns a separate Generator with its own table and seed, so several can run side by side.
// The caller gives it back to ref_free once.
__attribute__((visibility("default"))) void *ref_new(void) { return new ref::Generator(); }
// The cast gives delete the real type; a null handle does nothing.
__attribute__((visibility("default"))) void ref_free(void *g) { delete static_cast<ref::Generator *>(g); }
__attribute__((visibility("default"))) void ref_init(void *g, int32_t count) {
  static_cast<ref::Generator *>(g)->Init(count);
}
// The seed here is the caller's, not the handle's: a negative one rebuilds the table and is set to
// 1.
__attribute__((visibility("default"))) float ref_draw(void *g, int32_t *seed) {
  return static_cast<ref::Generator *>(g)->Draw(*seed);
}
__attribute__((visibility("default"))) void ref_shuffle(void *g, double *keys, int32_t *perm, int32_t n1, int32_t n2) {
  static_cast<ref::Generator *>(g)->Shuffle(keys, perm, n1, n2);
}
__attribute__((visibility("default"))) double ref_statistic(const double *d1, const double *d2, const int32_t *perm,
                                                            int32_t n1, int32_t n2, int32_t testT) {
  return ref::Statistic(d1, d2, perm, n1, n2, testT);
}
__attribute__((visibility("default"))) double ref_mean(const double *d, const int32_t *perm, int32_t n, int32_t first) {
  return ref::Mean(d, perm, n, first);
}
}
