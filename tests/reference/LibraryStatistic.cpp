/*
 * Evaluates a split with the engine, then for t and diff overwrites the value alone with the
 * result of StatistiqueTest.
 */
#include "LibraryStatistic.h"

#include "Quibrel1.h"

namespace ref {

using quibrel::engine::detail::Evaluation;
using quibrel::engine::detail::Id;

Evaluation LibraryStatistic(const quibrel::engine::detail::Sample &sample, const int32_t *order, double *scratch) {
  Evaluation e = quibrel::engine::detail::EvaluateSplit(sample, order, scratch);
  const Id id = sample.def->id;
  if (id != Id::kT && id != Id::kDiff) return e;
  // The library reads its arrays through non-const pointers but never writes them.
  e.value = StatistiqueTest(const_cast<double *>(sample.values.data()), nullptr, const_cast<int32_t *>(order),
                            static_cast<int32_t>(sample.sizes[0]), static_cast<int32_t>(sample.sizes[1]),
                            id == Id::kT ? 1 : 0);
  // StatistiqueTest works on sample.values, so a result in data units still has to be multiplied
  // by sample.unit.
  if (sample.def->inDataUnits) e.value *= sample.unit;
  return e;
}

}  // namespace ref
