// Decodes the input into a sequence of library calls and runs each against
// the plain reference model of the tests, requiring every result bit for bit:
// generator draws with any seed, shuffles of any size up to the limit,
// means and statistics over arbitrary doubles (NaN, infinities, subnormals,
// -0.0, huge values) in both modes, Boolean slots with any upper bytes, and
// pooled copies. Calls that break a precondition must give their documented
// result.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "Quibrel1.h"
#include "ReferenceModel.h"

namespace {

constexpr int32_t kEntries = 2001;

// A finding: says which check failed, then stops for libFuzzer to record it.
#define Require(ok) ((ok) ? void() : Fail(#ok, __LINE__))
[[noreturn]] void Fail(const char *check, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, check);
  std::abort();
}

// Results compare bit for bit. A NaN result only has to be a NaN: IEEE 754
// leaves the sign of a NaN from arithmetic unspecified, and clang (which
// builds this target) folds some of them with the other sign. The shipped
// GCC builds are pinned to the hardware's NaN by the unit tests.
uint64_t Bits(double x) { return std::isnan(x) ? 0x7FF8000000000000ull : std::bit_cast<uint64_t>(x); }

struct Mirror {
  ref::Generator model;
  std::vector<double> keys = std::vector<double>(kEntries), refKeys = std::vector<double>(kEntries);
  std::vector<int32_t> perm = std::vector<int32_t>(kEntries), refPerm = std::vector<int32_t>(kEntries);
  std::vector<double> data;
  int32_t seed = 0, refSeed = 0;
};

double Value(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());  // anything, NaN payloads included
    case 1:
      return static_cast<double>(in.ConsumeIntegralInRange(-20, 20));  // exact values and ties
    case 2:
      return in.ConsumeFloatingPoint<double>();
    default:
      return std::ldexp(static_cast<double>(in.ConsumeIntegral<int16_t>()), in.ConsumeIntegralInRange(-1080, 1000));
  }
}

void FillData(FuzzedDataProvider &in, Mirror &m) {
  m.data.resize(in.ConsumeIntegralInRange<size_t>(1, kEntries));
  const double a = Value(in), b = Value(in);
  for (auto &v : m.data) v = in.remaining_bytes() > 8 ? Value(in) : (in.ConsumeBool() ? a : b);
}

void FillPermutation(FuzzedDataProvider &in, Mirror &m, int32_t count) {
  const auto size = static_cast<int32_t>(m.data.size());
  for (int32_t i = 0; i < count; ++i) m.perm[i] = m.refPerm[i] = in.ConsumeIntegralInRange(0, size - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  static Mirror m;
  // Every input starts from the same generator state.
  InitRan3(1);
  m.model.Init(1);
  std::iota(m.perm.begin(), m.perm.end(), 0);
  m.refPerm = m.perm;
  m.data.assign(16, 1.0);

  for (int op = 0; op < 48 && in.remaining_bytes() > 0; ++op) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0: {
        const int32_t count = in.ConsumeBool() ? in.ConsumeIntegralInRange(-5, 200)
                                               : in.ConsumeIntegralInRange(0, 20000);
        InitRan3(count);
        m.model.Init(count);
        break;
      }
      case 1: {
        if (in.ConsumeBool()) m.seed = m.refSeed = in.ConsumeIntegral<int32_t>();
        for (int i = in.ConsumeIntegralInRange(1, 60); i > 0; --i) {
          const float got = Ran3(&m.seed), want = m.model.Draw(m.refSeed);
          Require(std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want) && m.seed == m.refSeed);
        }
        break;
      }
      case 2: {
        const int32_t n = in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 40) : in.ConsumeIntegralInRange(0, kEntries);
        const int32_t n1 = in.ConsumeIntegralInRange(0, n);
        double *k = m.keys.data();
        int32_t *p = m.perm.data();
        Melange(&k, &p, n1, n - n1);
        m.model.Shuffle(m.refKeys.data(), m.refPerm.data(), n1, n - n1);
        Require(std::memcmp(m.perm.data(), m.refPerm.data(), sizeof(int32_t) * n) == 0);
        Require(std::memcmp(m.keys.data(), m.refKeys.data(), sizeof(double) * n) == 0);
        break;
      }
      case 3:
        FillData(in, m);
        break;
      case 4: {
        const auto size = static_cast<int32_t>(m.data.size());
        const int32_t count = in.ConsumeIntegralInRange(0, size), first = in.ConsumeIntegralInRange(0, size - count);
        const bool through = in.ConsumeBool();
        if (through) FillPermutation(in, m, size);
        const int32_t *perm = through ? m.perm.data() : nullptr;
        Require(Bits(MoyenneSerie(m.data.data(), const_cast<int32_t *>(perm), count, first)) ==
                Bits(ref::Mean(m.data.data(), perm, count, first)));
        break;
      }
      case 5: {
        const auto size = static_cast<int32_t>(m.data.size());
        const auto slot = in.ConsumeIntegral<int32_t>();  // only the low byte counts
        if (in.ConsumeBool()) {                           // two series: the data split in two
          const int32_t n1 = in.ConsumeIntegralInRange(0, size), n2 = size - n1;
          double *d2 = m.data.data() + n1;
          Require(Bits(StatistiqueTest(m.data.data(), n2 > 0 ? d2 : m.data.data(), nullptr, n1, n2, slot)) ==
                  Bits(ref::Statistic(m.data.data(), n2 > 0 ? d2 : m.data.data(), nullptr, n1, n2, slot)));
        } else {
          const int32_t n = in.ConsumeIntegralInRange(0, size), n1 = in.ConsumeIntegralInRange(0, n);
          const bool through = in.ConsumeBool();
          if (through) FillPermutation(in, m, n);
          int32_t *perm = through ? m.perm.data() : nullptr;
          Require(Bits(StatistiqueTest(m.data.data(), nullptr, perm, n1, n - n1, slot)) ==
                  Bits(ref::Statistic(m.data.data(), nullptr, perm, n1, n - n1, slot)));
        }
        break;
      }
      case 6: {
        const auto size = static_cast<int32_t>(m.data.size());
        const int32_t n1 = in.ConsumeIntegralInRange(0, size);
        double *block = CopieDonnees(m.data.data(), m.data.data(), n1, size - n1);
        Require(block != nullptr);
        Require(n1 == 0 || std::memcmp(block, m.data.data(), sizeof(double) * n1) == 0);
        Require(std::memcmp(block + n1, m.data.data(), sizeof(double) * (size - n1)) == 0);
        DisposePtr(block);
        break;
      }
      default: {  // breaches: documented results, nothing read out of range
        const auto size = static_cast<int32_t>(m.data.size());
        const int32_t first = in.ConsumeIntegral<int32_t>(), count = in.ConsumeIntegralInRange(1, 5000);
        if (first < 0 || int64_t{first} + count > kEntries)
          Require(std::isnan(MoyenneSerie(m.data.data(), nullptr, count, first)));
        const int32_t bad = in.ConsumeBool() ? kEntries + in.ConsumeIntegralInRange(0, 1000)
                                             : -1 - in.ConsumeIntegralInRange(0, 1000);
        int32_t perm[2] = {0, bad};
        Require(std::isnan(StatistiqueTest(m.data.data(), nullptr, perm, 1, 1, in.ConsumeIntegral<int32_t>())));
        Require(CopieDonnees(m.data.data(), m.data.data(), -1, size) == nullptr);
        const int32_t n1 = in.ConsumeIntegralInRange(0, 3000);
        double *k = m.keys.data();
        int32_t *p = m.perm.data();
        Melange(&k, &p, n1, kEntries + 1 - n1 + in.ConsumeIntegralInRange(0, 100));  // refused: no draw
        break;
      }
    }
  }
  return 0;
}
