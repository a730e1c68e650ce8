// What every design's run shares, whatever it relabels: how a two-sided
// test is read, the cap on a kept null distribution, the names a result
// gives to where its relabellings came from, and lbl's default scores. A
// design asks these; none spells them again.
#ifndef QUIBREL_ENGINE_FRAME_H
#define QUIBREL_ENGINE_FRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Options.h"

namespace quibrel::engine::detail {

// Two-sided, read as twice the smaller one-sided p (TwoSided::kDoubled).
bool Doubled(const Options &o);

// Refuses keeping `count` statistics: past kMaxKeptStatistics (a TestError
// where the data decided the count, an exact run; else an OptionError), or
// into a caller's buffer that holds fewer.
void CheckKept(const Options &o, int64_t count);

// A result's generator: every case enumerated, the distribution counted,
// nothing resampled (asymptotic), or the engine that drew the relabellings.
extern const char *const kEnumeratedGenerator;
extern const char *const kCountedGenerator;
extern const char *const kNoGenerator;
const char *GeneratorOf(Engine engine);

// lbl's group scores: those given, else 1, 2, ..., k.
std::vector<double> GroupScores(const Options &o, std::size_t k);

}  // namespace quibrel::engine::detail

#endif
