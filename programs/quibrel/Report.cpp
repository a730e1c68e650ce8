/*
 * Renders finished test results as aligned text, JSON, a character histogram, a delimited table
 * and SVG plots; the statistics arrive already computed in the Described structures. For a single
 * test's distribution, CountedTails derives the region that counts as extreme, Bin sorts the
 * resampled statistics into a Histogram on round edges, and the text, JSON and SVG forms read that
 * same Histogram. The JSON writers start from SummaryJson and then add or replace keys. A screen's
 * table takes its row order from ScreenOrder, while its plot picks its p-values through
 * PlotAdjustment. Each function builds its string from const input and keeps no state between
 * calls.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quibrel::tool {
namespace {

using Json = nlohmann::ordered_json;
// Serves both as an open cut in Tails and as the starting value of the minimum and maximum
// searches below.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// JSON has no infinity: infinite values are written as the strings "inf" and
// "-inf"; an undefined value (an effect size of constant data) as null.
Json Number(double v) {
  // The NaN test comes first because NaN would fail the infinity test and fall through as a plain
  // number. The library would write an infinity as null, which would make it look like an
  // undefined value, hence the strings.
  if (std::isnan(v)) return nullptr;
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return v;
}

// The statistics counted as at least as extreme: x <= lowCut or x >= highCut,
// on the sides the alternative has.
struct Tails {
  // A side that is not counted keeps its infinite cut and has its flag cleared. The plot relies on
  // the first to leave that side unshaded, and Counted relies on the second.
  double lowCut = -kInf, highCut = kInf;
  bool low = true, high = true;
  // Stays NaN for one-sided tests, which the histogram and the plot take to mean that there is no
  // mirror to draw.
  double mirror = std::numeric_limits<double>::quiet_NaN();  // two-sided: the observed value reflected
  // Statistics this close to a cut count with it: a resample that ties the
  // observed value in exact arithmetic may differ from it in the last bits.
  double slack = 0;
};

// An upper-tail statistic ignores the alternative. Two-sided, the cuts lie equally far from the
// null centre: observed 3 with centre 1 gives reach 2, cuts -1 and 3, and mirror -1. Observed -1
// gives the same cuts with the mirror at 3.
Tails CountedTails(const Described &d) {
  const double t = d.result.observed;
  Tails tails;
  if (d.result.upperTailOnly || d.result.alternative == engine::Alternative::kGreater) {
    tails.low = false, tails.highCut = t;
  } else if (d.result.alternative == engine::Alternative::kLess) {
    tails.lowCut = t, tails.high = false;
  } else {
    // The absolute value keeps lowCut at or below highCut whichever side of the centre the
    // observed value falls on.
    const double centre = d.result.nullCentre, reach = std::fabs(t - centre);
    tails.lowCut = centre - reach, tails.highCut = centre + reach;
    tails.mirror = 2 * centre - t;
  }
  // The slack grows with the larger finite cut but starts from 1, so cuts of -1 and 3 give 3e-9
  // and cuts within 1 of zero give 1e-9. Infinite cuts are passed over, since they would make the
  // slack infinite and count every number.
  double scale = 1;
  for (double cut : {tails.lowCut, tails.highCut})
    if (std::isfinite(cut)) scale = std::max(scale, std::fabs(cut));
  tails.slack = 1e-9 * scale;
  return tails;
}

// A NaN statistic fails both comparisons and is not counted. With an infinite cut on a counted
// side, a statistic of that same infinity still counts, since infinity equals itself.
bool Counted(const Tails &tails, double x) {
  return (tails.low && x <= tails.lowCut + tails.slack) || (tails.high && x >= tails.highCut - tails.slack);
}

// A round step: 1, 2 or 5 times a power of ten, near range / intervals.
struct Step {
  // NiceStep can also set 10 here, for a raw step that is nearer the next power of ten.
  int64_t mantissa = 1;
  int exponent = 0;
  double Value() const { return Scaled(mantissa, exponent); }
  // n * 10^e with one rounding, so that edges print as the round numbers they are.
  static double Scaled(int64_t n, int e) {
    // The power is built by multiplication, which is exact for doubles up to 10^22, so the
    // division or product at the end is the one rounding. 3 / 10 prints as 0.3, where 3 * 0.1
    // would give 0.30000000000000004.
    double power = 1;
    for (int i = 0; i < std::abs(e); ++i) power *= 10;
    return e < 0 ? static_cast<double>(n) / power : static_cast<double>(n) * power;
  }
};

// The range must be positive and finite, since its logarithm is cast to an int; callers widen an
// empty range first. A range of 12 over 5 intervals gives raw 2.4, so the step is 2; a range of 40
// gives raw 8, so the mantissa is 10 and the step 10.
Step NiceStep(double range, int intervals) {
  const double raw = range / intervals;
  Step step{1, static_cast<int>(std::floor(std::log10(raw)))};
  const double fraction = raw / std::pow(10.0, step.exponent);
  step.mantissa = fraction < 1.5 ? 1 : fraction < 3.5 ? 2 : fraction < 7.5 ? 5 : 10;
  return step;
}

std::string Tick(double v, double step) {
  if (std::fabs(v) < step * 1e-9) v = 0;  // no "-0" or 1e-17 from the arithmetic
  if (step >= 1e-4 && step < 1e7) {
    // The small addition guards against a logarithm that lands just under a whole number. Without
    // it a step of 0.001 whose logarithm came out a hair below -3 would get four decimals.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    return fmt::format("{:.{}f}", v, decimals);
  }
  // Very small or very large steps would need long runs of zeros in fixed notation, so they use
  // the general format.
  return fmt::format("{:.6g}", v);
}

struct Histogram {
  // The doubles here are derived from the integers below and kept for quick arithmetic. Edges that
  // are printed or compared go through Edge.
  double low = 0, high = 0, width = 0, step = 0;  // finite edges; ticks every step
  // Edge j is (first + j) * unit * 10^exponent: round numbers, computed with one rounding each.
  int64_t first = 0, unit = 1;
  // perStep bins make up one tick interval, so edges 0, perStep, 2 * perStep and so on are the
  // ticks.
  int exponent = 0, perStep = 1;
  std::vector<int64_t> counts;
  // Each entry lies between 0 and the same bin's count, so the difference is the part of the bin
  // that is not extreme.
  std::vector<int64_t> extreme;  // of each bin's count, those at least as extreme as the observed value
  int64_t negativeInfinite = 0, positiveInfinite = 0;  // counted in the first / last bin
  // Valid for j from 0 to counts.size(), one more edge than there are bins.
  double Edge(int64_t j) const { return Step::Scaled((first + j) * unit, exponent); }
  // Finds the bin of a value by division and then corrects the guess against the real edges. A
  // value outside the axis goes to the nearest end bin, infinities included.
  int Bin(double v) const {
    // Both tests are written negated, so that NaN ends in bin 0. What passes them is finite and
    // between the edges, which keeps the cast to int below in range.
    if (!(v > low)) return 0;
    if (!(v < high)) return static_cast<int>(counts.size()) - 1;
    // For a value just under high the quotient can round up to the number of bins, so it is capped
    // at the last one.
    int b = std::min(static_cast<int>((v - low) / width), static_cast<int>(counts.size()) - 1);
    // The division may round across an edge; and a statistic on an edge in
    // exact arithmetic, a few rounding units below it, belongs above it.
    const double snap = 1e-9 * width;
    while (b > 0 && v < Edge(b) - snap) --b;
    while (b + 1 < static_cast<int>(counts.size()) && v >= Edge(b + 1) - snap) ++b;
    return b;
  }
  // A bin wholly, partly or not at all at least as extreme. An empty bin
  // counts as its edges do: wholly when both are in the counted region.
  enum class Share { kNone, kPart, kAll };
  // A bin that holds statistics is judged by them and not by its edges, because a cut can run
  // through the middle of a bin whose statistics all lie on one side of it.
  Share Extent(const Tails &tails, int b) const {
    const auto i = static_cast<std::size_t>(b);
    if (counts[i] > 0) return extreme[i] == counts[i] ? Share::kAll : extreme[i] > 0 ? Share::kPart : Share::kNone;
    // An empty bin has nothing to count, so its two edges stand in. This keeps the marks of a tail
    // unbroken across gaps in the distribution.
    const bool low = Counted(tails, Edge(b)), high = Counted(tails, Edge(b + 1));
    return low && high ? Share::kAll : low || high ? Share::kPart : Share::kNone;
  }
  // Edge j printed with every digit that tells it from its neighbours.
  std::string Label(int64_t j) const {
    // Trailing zeros of the unit move into the exponent: unit 50 with exponent -2 becomes 5 with
    // -1, so the edges need one decimal. The unit is at least 5, so the loop ends.
    int64_t digits = unit;
    int e = exponent;
    while (digits % 10 == 0) digits /= 10, ++e;
    const double v = Edge(j);
    // The edges ascend, so the largest magnitude is at one end or the other.
    const double largest = std::max(std::fabs(Edge(0)), std::fabs(Edge(static_cast<int64_t>(counts.size()))));
    if (e >= -9 && largest < 1e15) return fmt::format("{:.{}f}", v, std::max(0, -e));
    // The digits run from the leading place of the largest edge down to the place of the unit. A
    // largest edge of 3.2e16 with e = 14 gives 16 - 14 + 1 = 3 digits. The cap is 17 because more
    // digits tell no two doubles apart.
    const int significant = static_cast<int>(std::floor(std::log10(largest))) - e + 1;
    return fmt::format("{:.{}g}", v, std::clamp(significant, 1, 17));
  }
};

// Bins on round numbers spanning the resampled statistics and the counted
// region's edges, so the observed mark always falls on the axis. Infinite
// statistics are kept, in the edge bins.
Histogram Bin(const Described &d, const Tails &tails, int target) {
  // Traced for statistics from -2.3 to 3.1 and a target of 24: the range 5.4 gives step 1, the
  // axis runs from -3 to 4 in 7 intervals, and 4 bins per interval gives 28 bins, the nearest to
  // 24 on offer. The target is therefore a wish, and callers must read the real number from
  // counts.size().
  Histogram h;
  double lo = kInf, hi = -kInf;
  // Infinite values would leave no finite axis, and the mirror is NaN for a one-sided test, so
  // both are passed over here.
  const auto include = [&](double v) {
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  };
  for (double v : d.result.nullDistribution) include(v);
  include(d.result.observed);
  include(tails.mirror);
  // lo is still above hi when nothing finite was seen. Both become 0, and the next step widens
  // that to -1 to 1.
  if (lo > hi) lo = hi = 0;
  if (lo == hi) {
    // NiceStep needs a positive range. A distribution that is constant at 50 gets the axis 45 to
    // 55 before rounding.
    const double pad = lo == 0 ? 1 : std::fabs(lo) * 0.1;
    lo -= pad, hi += pad;
  }
  const Step step = NiceStep(hi - lo, 5);
  h.step = step.Value();
  // The extra interval is added even when the maximum falls exactly on a step. Otherwise that
  // maximum would sit on the closing edge instead of inside a bin.
  const double intervalsLow = std::floor(lo / h.step), intervalsHigh = std::floor(hi / h.step) + 1;
  const double intervals = intervalsHigh - intervalsLow;  // the maximum falls inside the last bin
  // Bins per tick interval: a divisor of 100 that keeps the bin edges round.
  for (int candidate : {1, 2, 4, 5, 10, 20})
    if (std::fabs(intervals * candidate - target) < std::fabs(intervals * h.perStep - target)) h.perStep = candidate;
  // Splitting a step into hundredths keeps the bin edges whole multiples: step 1 with 4 bins has
  // unit 25 and exponent -2, so edges lie 0.25 apart. This works because each candidate above
  // divides 100.
  h.unit = step.mantissa * (100 / h.perStep);
  h.exponent = step.exponent - 2;
  // The first edge is a whole number of steps, which is why every perStep-th edge is a tick: -3
  // steps of 4 bins gives first = -12, and -12 * 25 / 100 = -3.
  h.first = static_cast<int64_t>(intervalsLow) * h.perStep;
  const int bins = std::max(1, static_cast<int>(intervals) * h.perStep);
  h.counts.assign(static_cast<std::size_t>(bins), 0);
  h.extreme.assign(static_cast<std::size_t>(bins), 0);
  // The limits come from Edge rather than from lo and hi, so that Bin(v) compares against the same
  // doubles that get printed. They must be set before the first call of Bin(v) below.
  h.low = h.Edge(0);
  h.high = h.Edge(bins);
  h.width = (h.high - h.low) / bins;
  for (double v : d.result.nullDistribution) {
    // An undefined statistic is left out, so the counts can add up to less than the size of the
    // distribution.
    if (std::isnan(v)) continue;
    if (v == -kInf) ++h.negativeInfinite;
    if (v == kInf) ++h.positiveInfinite;
    const auto b = static_cast<std::size_t>(h.Bin(v));
    ++h.counts[b];
    // Extremeness is decided by the value itself and not by its bin, which is how a bin can be
    // extreme in part.
    if (Counted(tails, v)) ++h.extreme[b];
  }
  return h;
}

// Empty when all statistics are finite, which callers test before adding the note. With both kinds
// it reads "2 at -inf in the first bin, 1 at +inf in the last bin".
std::string InfiniteNote(const Histogram &h) {
  std::string note;
  if (h.negativeInfinite > 0) note += fmt::format("{} at -inf in the first bin", h.negativeInfinite);
  if (h.positiveInfinite > 0)
    note += fmt::format("{}{} at +inf in the last bin", note.empty() ? "" : ", ", h.positiveInfinite);
  return note;
}

// Makes a name or label fit for SVG text. It is one pass over the input, so the ampersand of a
// replacement is not escaped again. Multi-byte UTF-8 characters pass through byte by byte.
std::string Escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Characters, not bytes: UTF-8 continuation bytes do not count.
std::size_t Characters(const std::string &text) {
  // Code points are counted by their first bytes, so a two-byte letter such as é counts as 1. The
  // title widths and the cuts in Shortened rest on this count.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// At most most characters, the last three "..." when cut, never inside a character.
std::string Shortened(const std::string &text, std::size_t most) {
  if (Characters(text) <= most) return text;
  // end walks over bytes while seen counts characters, and the loop stops at the first byte of the
  // first character to drop. Ten letters with most = 8 keep 5 and add the three dots. With most at
  // 3 or less, only the dots remain.
  std::size_t keep = most > 3 ? most - 3 : 0, end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end)
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == keep) break;
  return text.substr(0, end) + "...";
}

// What follows the last slash is kept, so that a source given as a path shows as its file name.
std::string ShortName(const std::string &name, std::size_t most = 28) {
  const auto slash = name.find_last_of('/');
  return Shortened(slash == std::string::npos ? name : name.substr(slash + 1), most);
}

// What was tested, in about most characters: group names are shortened
// alike until the line fits, and beyond a readable length the middle groups
// are left out.
std::string Subject(const Described &d, std::size_t most) {
  // The at() calls throw if a name is absent. The default case goes on to the independent and
  // block designs, which can have many groups and so need the fitting below.
  switch (d.result.design) {
    case engine::Design::kOneSample:
      return fmt::format("{} - {:g}", ShortName(d.names.at(0)), d.options.mu);
    case engine::Design::kPaired:
      return fmt::format("{} - {} (paired)", ShortName(d.names.at(0)), ShortName(d.names.at(1)));
    case engine::Design::kAssociation:
      return fmt::format("{} with {} (association)", ShortName(d.names.at(0)), ShortName(d.names.at(1)));
    default:
      break;
  }
  // Each name is cut to the same length, so that no group is favoured.
  const auto join = [&](std::size_t each) {
    std::string out;
    for (const auto &name : d.names) out += (out.empty() ? "" : " vs ") + ShortName(name, each);
    return out;
  };
  constexpr std::size_t kShortest = 8;
  // Tries 28 characters a name, then 27, and so on down to 8, and takes the first line that fits,
  // so names lose no more than they must.
  for (std::size_t each = 28; each >= kShortest; --each)
    if (const std::string out = join(each); Characters(out) <= most) return out;
  const std::size_t k = d.names.size();
  // Two names of 8 characters joined by " vs " take 20 at most, so in the plot, which has room for
  // 77, this form is reached with more groups than two.
  return fmt::format("{} vs {} ... vs {} ({} groups)", ShortName(d.names[0], kShortest),
                     ShortName(d.names[1], kShortest), ShortName(d.names[k - 1], kShortest), k);
}

// mu is a test's own for one sample, paired differences and two groups.
bool TakesMu(const engine::Result &r) {
  if (r.design == engine::Design::kAssociation || r.design == engine::Design::kCompleteBlocks) return false;
  return r.design != engine::Design::kIndependent || r.groups.size() == 2;
}

// mu joins the means of a one-sample test because it is what the mean is compared with, so
// MeanDigits picks enough digits to tell the two apart.
std::vector<double> Means(const Described &d) {
  std::vector<double> means;
  for (const auto &g : d.result.groups) means.push_back(g.mean);
  if (d.result.design == engine::Design::kOneSample) means.push_back(d.options.mu);
  return means;
}

}  // namespace

// Picks the significant digits that keep different means apart in print. For 100.2 and 100.5 the
// gap is 0.3 and the size 100.5, a ratio of 335, so three digits are added to the basic six. The
// result lies between 6 and 17.
int MeanDigits(const std::vector<double> &means) {
  std::vector<double> sorted;
  // Non-finite means are dropped first: NaN would break the ordering that std::sort requires, and
  // an infinity would spoil the size.
  for (double m : means)
    if (std::isfinite(m)) sorted.push_back(m);
  // After sorting, the smallest gap is found between neighbours. Equal means are skipped, since a
  // gap of 0 would ask for endless digits.
  std::sort(sorted.begin(), sorted.end());
  double size = 0, gap = kInf;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    size = std::max(size, std::fabs(sorted[i]));
    if (i > 0 && sorted[i] > sorted[i - 1]) gap = std::min(gap, sorted[i] - sorted[i - 1]);
  }
  // The gap is still infinite when there is one mean or all are equal; there is nothing to tell
  // apart, so six digits do.
  if (!std::isfinite(gap) || size == 0) return 6;
  return std::clamp(6 + static_cast<int>(std::ceil(std::log10(size / gap))), 6, 17);
}

// A count of splits to four digits, from its logarithm past the double
// range: "3.497e+599" as {:.4g} would print it had it fitted.
std::string CountText(double count, double log10Count) {
  if (std::isfinite(count)) return fmt::format("{:.4g}", count);
  // The whole part of the logarithm is the exponent and the rest gives the mantissa: 599.5437
  // splits into 599 and 10^0.5437 = 3.497.
  int exponent = static_cast<int>(std::floor(log10Count));
  double mantissa = std::pow(10.0, log10Count - exponent);
  // Four-digit rounding could carry the mantissa to 10. 9.9996 with exponent 599 becomes 0.99996
  // with 600 and prints as 1e+600 instead of 10e+599.
  if (std::round(mantissa * 1000) >= 10000) mantissa /= 10, ++exponent;
  return fmt::format("{:.4g}e+{}", mantissa, exponent);
}

// How a two-sided p was formed, where it is not the default.
std::string DoubledNote(const engine::Result &r) {
  return r.alternative == engine::Alternative::kTwoSided && r.twoSided == engine::TwoSided::kDoubled
             ? "   (p: twice the smaller one-sided p)"
             : "";
}

// What an asymptotic p was read from: "normal approximation, z = 1.96".
std::string ApproximateNote(const engine::Result &r) {
  // Zero degrees of freedom marks the normal approximation; any other value is read as
  // chi-squared.
  if (r.degreesOfFreedom == 0) return fmt::format("normal approximation, z = {:.6g}", r.approximate);
  return fmt::format("chi-squared approximation, {} df, chi-squared = {:.6g}", r.degreesOfFreedom, r.approximate);
}

// Every line starts with a name padded to 12 characters, so the values line up in one column.
// Lines that do not apply to the test are left out, not printed empty.
std::string TextReport(const Described &d) {
  const auto &r = d.result;
  // One precision is chosen over all the means and used for each of them and for mu, so that
  // printed values can be compared with each other.
  const int digits = MeanDigits(Means(d));
  std::string out;
  for (std::size_t j = 0; j < r.groups.size(); ++j) {
    const auto &g = r.groups[j];
    const std::string label = r.design == engine::Design::kOneSample     ? std::string("sample")
                              : r.design == engine::Design::kAssociation ? std::string(j == 0 ? "x" : "y")
                                                                         : fmt::format("group {}", j + 1);
    const std::string mean = fmt::format("{:.{}g}", g.mean, digits);
    // A group without a name prints an empty one, since the list of names may be shorter than that
    // of the groups.
    out += fmt::format("{:<12} n = {:<5} mean = {:<12} {}", label, g.n, mean, j < d.names.size() ? d.names[j] : "");
    if (g.dropped > 0) out += fmt::format("   ({} missing dropped)", g.dropped);
    out += '\n';
  }
  if (d.unlabelled > 0)
    out += fmt::format("{:<12} {} row{} with a missing group label dropped\n", "no group", d.unlabelled,
                       d.unlabelled == 1 ? "" : "s");
  // One-sample tests show mu even when it is 0, because the mean is tested against it. Other
  // designs show it when the test takes it and it was moved from 0.
  if (r.design == engine::Design::kOneSample || (TakesMu(r) && d.options.mu != 0))
    out += fmt::format("{:<12} {:.{}g}\n", "mu", d.options.mu, digits);
  if (!d.options.scores.empty()) {
    std::string scores;
    for (double s : d.options.scores) scores += fmt::format("{}{:g}", scores.empty() ? "" : ", ", s);
    out += fmt::format("{:<12} {}\n", "scores", scores);
  }
  out += fmt::format("{:<12} {} = {:.6g}", "statistic", r.statistic, r.observed);
  if (!r.statisticLabel.empty() && r.statisticLabel != r.statistic) out += fmt::format("   ({})", r.statisticLabel);
  out += '\n';
  out += fmt::format("{:<12} {}{}\n", "alternative", engine::Name(r.alternative), DoubledNote(r));
  out += fmt::format("{:<12} {}\n", "method", r.Method());
  out += fmt::format("{:<12} {}\n", "stream", d.options.stream);
  // The order of these branches matters. An asymptotic p has no count behind it, a p with an
  // interval shows the interval, and a counted run with nothing enumerated shows approximate
  // totals; the last branch can then print whole numbers.
  if (r.asymptotic) out += fmt::format("{:<12} {:.6g}   ({})\n", "p-value", r.pvalue, ApproximateNote(r));
  else if (r.hasInterval)
    out += fmt::format("{:<12} {:.6g}   ({:g}% interval {:.6g} to {:.6g})\n", "p-value", r.pvalue,
                       engine::kPValueLevel * 100, r.ciLow, r.ciHigh);
  else if (r.counted && r.evaluated == 0)  // counts past 2^53
    out += fmt::format("{:<12} {:.6g}   (about {} of {} {})\n", "p-value", r.pvalue,
                       CountText(r.exactExtreme, r.exactExtremeLog10), CountText(r.exactTotal, r.exactTotalLog10),
                       d.result.Unit());
  else
    out += fmt::format("{:<12} {:.6g}   ({} of {} {})\n", "p-value", r.pvalue, r.extreme, r.evaluated, d.result.Unit());
  if (r.hasEstimate) {
    out += fmt::format("{:<12} {} = {:.6g}", "estimate", r.estimateName, r.estimate);
    if (r.hasConfInt) {
      out += fmt::format("   ({:.4g}% interval {:.6g} to {:.6g}, {}", r.confLevel * 100, r.confLow, r.confHigh,
                         r.confMethod);
      // An exact interval can attain more than the level asked, for instance 96.88% for 95%, and
      // may have to reach infinity to do so. One-sided tests get no remark, since an infinite end
      // is normal there.
      if (r.confLevel > r.confLevelAsked && (std::isinf(r.confLow) || std::isinf(r.confHigh)) &&
          r.alternative == engine::Alternative::kTwoSided)
        out += fmt::format("; no finite interval reaches the {:g}% asked", r.confLevelAsked * 100);
      out += ')';
    }
    out += '\n';
  }
  if (!r.estimateNote.empty()) out += fmt::format("{:<12} {}\n", "estimate", r.estimateNote);
  if (r.hasEffectSize) out += fmt::format("{:<12} {} = {:.6g}\n", "effect", r.effectSizeName, r.effectSize);
  out += fmt::format("{:<12} {}\n", "engine", r.engine);
  if (!r.generator.empty()) out += fmt::format("{:<12} {}\n", "generator", r.generator);
  if (!r.ties.empty()) out += fmt::format("{:<12} {}\n", "ties", r.ties);
  return out;
}

// The keys a single test's JSON and a screen's share, from what both runs were.
Json SummaryJson(const engine::RunSummary &r, int64_t stream) {
  // The JSON type keeps keys in the order they are first assigned, so this order is the order in
  // the output. A caller that assigns a key again changes its value and not its place.
  Json j;
  j["version"] = QUIBREL_VERSION;
  j["design"] = engine::Name(r.design);
  j["statistic"] = r.statistic;
  j["statistic_label"] = r.statisticLabel;
  j["alternative"] = engine::Name(r.alternative);
  j["two_sided"] = engine::Name(r.twoSided);
  // A default Json is null. Keys that do not apply are written as null here, so readers find the
  // same keys whatever the kind of run.
  j["pvalue_level"] = r.hasInterval ? Json(engine::kPValueLevel) : Json();
  j["evaluated"] = r.evaluated;
  j["resamples"] = r.exact || r.asymptotic ? Json() : Json(r.evaluated);  // only Monte Carlo resamples
  j["exact"] = r.exact;
  j["method"] = r.exact ? "exact" : r.asymptotic ? "asymptotic" : "monte-carlo";
  // Exact runs: the splits as a number (past 2^53 not a whole count), and
  // whether their statistic's distribution was counted rather than enumerated.
  j["exact_total"] = r.exact ? Json(r.exactTotal) : Json();
  j["counted"] = r.counted;
  j["stream"] = stream;
  j["engine"] = r.engine;
  j["generator"] = r.generator;
  j["ties"] = r.ties;
  return j;
}

// Optional results are null when absent, but mu, scores, the two-group keys and the histogram are
// left out altogether. Values that may be infinite or undefined go through Number.
std::string JsonReport(const Described &d) {
  const auto &r = d.result;
  Json j = SummaryJson(r, d.options.stream);
  j["observed"] = Number(r.observed);
  j["pvalue"] = r.pvalue;
  j["pvalue_ci"] = r.hasInterval ? Json::array({r.ciLow, r.ciHigh}) : Json();
  j["extreme"] = r.extreme;
  j["exact_extreme"] = r.exact ? Json(r.exactExtreme) : Json();
  // A braced list of pairs that each start with a string becomes a JSON object, here with the keys
  // statistic and df.
  j["approximate"] = r.asymptotic ? Json{{"statistic", Number(r.approximate)}, {"df", r.degreesOfFreedom}} : Json();
  j["estimate"] = r.hasEstimate ? Json{{"name", r.estimateName}, {"value", Number(r.estimate)}} : Json();
  j["estimate_note"] = r.estimateNote.empty() ? Json() : Json(r.estimateNote);
  j["conf_int"] = r.hasConfInt ? Json::array({Number(r.confLow), Number(r.confHigh)}) : Json();
  j["conf_level"] = r.hasConfInt ? Json(r.confLevel) : Json();
  j["conf_level_requested"] = r.hasConfInt ? Json(r.confLevelAsked) : Json();
  j["conf_method"] = r.hasConfInt ? Json(r.confMethod) : Json();
  j["effect_size"] = r.hasEffectSize ? Json{{"name", r.effectSizeName}, {"value", Number(r.effectSize)}} : Json();
  if (TakesMu(r)) j["mu"] = d.options.mu;
  if (!d.options.scores.empty()) j["scores"] = d.options.scores;  // lbl's group scores, as given
  // Created as an array so that an empty list is written as [] and not as null.
  Json groups = Json::array();
  for (std::size_t i = 0; i < r.groups.size(); ++i)
    groups.push_back({{"name", i < d.names.size() ? d.names[i] : ""},
                      {"n", r.groups[i].n},
                      {"mean", Number(r.groups[i].mean)},
                      {"dropped", r.groups[i].dropped}});
  j["groups"] = groups;
  j["unlabelled_dropped"] = d.unlabelled;
  if (r.groups.size() == 2) {  // the two-group keys of earlier versions
    j["n1"] = r.groups[0].n;
    j["n2"] = r.groups[1].n;
    j["mean1"] = Number(r.groups[0].mean);
    j["mean2"] = Number(r.groups[1].mean);
    j["group1"] = d.names.size() > 0 ? d.names[0] : "";
    j["group2"] = d.names.size() > 1 ? d.names[1] : "";
  }
  if (d.histogram) {
    const Tails tails = CountedTails(d);
    // 24 is a target, so the number of bins written depends on the data.
    const Histogram h = Bin(d, tails, 24);
    Json bins = Json::array();
    for (std::size_t b = 0; b < h.counts.size(); ++b) {
      // This j is the index of an edge and hides the document's j inside the loop, which is why
      // the bins are collected first and stored after it.
      const auto j = static_cast<int64_t>(b);
      // An end bin that took in infinite statistics is written as open, with "-inf" or "inf" as
      // its limit, so that its count is true of its range.
      const double low = b == 0 && h.negativeInfinite > 0 ? -kInf : h.Edge(j);
      const double high = b + 1 == h.counts.size() && h.positiveInfinite > 0 ? kInf : h.Edge(j + 1);
      bins.push_back({{"low", Number(low)}, {"high", Number(high)}, {"count", h.counts[b]}});
    }
    j["histogram"] = bins;
  }
  // Strings in the document must be valid UTF-8, since dump throws on any that are not.
  return j.dump(2) + "\n";
}

namespace {

// Serves both as an entry of the outcomes list and, for a model with one outcome, as keys of the
// document itself.
Json OutcomeJson(const engine::ModelResult &r, const engine::OutcomeResult &o) {
  Json j;
  j["outcome"] = o.name;
  j["observed"] = Number(o.observed);
  j["coefficient"] = r.statistic == "t" ? Json(Number(o.coefficient)) : Json();
  j["pvalue"] = o.pvalue;
  j["pvalue_ci"] = r.hasInterval ? Json::array({o.ciLow, o.ciHigh}) : Json();
  j["extreme"] = o.extreme;
  j["pvalue_asymptotic"] = o.asymptotic;
  // Null for a single outcome, where there is no family of outcomes to adjust over.
  j["pvalue_maxT"] = r.outcomes.size() > 1 ? Json(o.maxT) : Json();
  return j;
}

}  // namespace

// First the lines common to the model, then a block of lines for each outcome.
std::string ModelText(const ModelDescribed &d) {
  const auto &r = d.result;
  std::string out;
  std::string columns;
  for (const auto &c : r.columns) columns += (columns.empty() ? "" : ", ") + c;
  out += fmt::format("{:<12} {}   ({} columns: {})\n", "model", d.file, r.columns.size(), columns);
  out += fmt::format("{:<12} {}", "subjects", r.n);
  if (r.dropped > 0)
    out += fmt::format("   ({} row{} with a missing value dropped)", r.dropped, r.dropped == 1 ? "" : "s");
  out += '\n';
  out += fmt::format("{:<12} {}   ({})\n", "statistic", r.statistic, r.statisticLabel);
  out += fmt::format("{:<12} {}\n", "alternative", engine::Name(r.alternative));
  out += fmt::format("{:<12} {}, {}\n", "method", engine::Name(r.method),
                     r.exact ? fmt::format("exact, all {} permutations of {}", r.evaluated, r.permuted)
                             : fmt::format("{} resamples (Monte Carlo)", r.evaluated));
  out += fmt::format("{:<12} {}\n", "stream", d.options.test.stream);
  // The degrees of freedom belong to the model, so this text is built once and repeated for every
  // outcome.
  const std::string df = r.statistic == "t" ? fmt::format("t on {} df", r.residualDf)
                                            : fmt::format("F on {} and {} df", r.termDf, r.residualDf);
  for (const auto &o : r.outcomes) {
    out += fmt::format("{:<12} {}: {} = {:.6g}", "outcome", o.name, r.statistic, o.observed);
    if (r.statistic == "t") out += fmt::format(", coefficient = {:.6g}", o.coefficient);
    out += '\n';
    if (r.hasInterval)
      out += fmt::format("{:<12} {:.6g}   ({:g}% interval {:.6g} to {:.6g})\n", "p-value", o.pvalue,
                         engine::kPValueLevel * 100, o.ciLow, o.ciHigh);
    else out += fmt::format("{:<12} {:.6g}   ({} of {} permutations)\n", "p-value", o.pvalue, o.extreme, r.evaluated);
    out += fmt::format("{:<12} {:.6g}   ({})\n", "model p", o.asymptotic, df);
    if (r.outcomes.size() > 1) out += fmt::format("{:<12} {:.6g}\n", "max-T p", o.maxT);
  }
  out += fmt::format("{:<12} {}\n", "generator", r.generator);
  out += fmt::format("{:<12} {}\n", "ties", r.ties);
  return out;
}

std::string ModelJson(const ModelDescribed &d) {
  const auto &r = d.result;
  Json j = SummaryJson(r, d.options.test.stream);
  j["design"] = "model";
  // The value SummaryJson gave, "exact", "asymptotic" or "monte-carlo", is kept under sampling
  // before the next line reuses the method key for the name of r.method. Swapping the two lines
  // would lose it.
  j["sampling"] = j["method"];
  j["method"] = engine::Name(r.method);
  j["file"] = d.file;
  j["term"] = d.term;
  j["covariates"] = d.covariates;
  j["columns"] = r.columns;
  j["n"] = r.n;
  j["dropped"] = r.dropped;
  j["term_df"] = r.termDf;
  j["residual_df"] = r.residualDf;
  j["permuted"] = r.permuted;
  // With one outcome its values are also put at the top level, where a reader need not open the
  // list. With several they appear in the list alone, as they would overwrite each other.
  if (r.outcomes.size() == 1) j.update(OutcomeJson(r, r.outcomes[0]));
  Json outcomes = Json::array();
  for (const auto &o : r.outcomes) outcomes.push_back(OutcomeJson(r, o));
  j["outcomes"] = outcomes;
  return j.dump(2) + "\n";
}

// Draws one line a bin, labelled with its lower edge, and a last line with the closing edge. bins
// is a target and width the length of the longest bar.
std::string TextHistogram(const Described &d, int bins, int width) {
  const Tails tails = CountedTails(d);
  const Histogram h = Bin(d, tails, bins);
  // At least 1, so that a distribution with nothing to count does not divide by zero. There is at
  // least one bin, so max_element has an element to point to.
  const int64_t peak = std::max<int64_t>(1, *std::max_element(h.counts.begin(), h.counts.end()));
  const auto &r = d.result;
  const auto n = static_cast<int>(h.counts.size());
  std::vector<std::string> edges;
  // There is one more edge than bins. An end that holds infinite statistics is labelled as
  // infinite instead of by its number.
  for (int b = 0; b <= n; ++b)
    edges.push_back(b == 0 && h.negativeInfinite > 0 ? "-inf" : b == n && h.positiveInfinite > 0 ? "+inf" : h.Label(b));
  std::size_t column = 0;
  for (const auto &edge : edges) column = std::max(column, edge.size());
  std::string
      out = fmt::format("null distribution of {} ({} {}); '*' bins count as at least as extreme, '+' bins in part\n",
                        r.statistic, r.nullDistribution.size(), d.result.Unit());
  const std::string note = InfiniteNote(h);
  if (!note.empty()) out += fmt::format("infinite statistics: {}\n", note);
  // An infinite observed value lands in the first or last bin, so its mark shows there.
  const int observedBin = h.Bin(r.observed);
  // -1 matches no bin, so a test without a mirror gets no mirror mark.
  const int mirrorBin = std::isnan(tails.mirror) ? -1 : h.Bin(tails.mirror);
  for (int b = 0; b < n; ++b) {
    const int64_t count = h.counts[static_cast<std::size_t>(b)];
    // Bars are scaled to the peak: a count of 30 under a peak of 120 at width 40 draws 10 marks. A
    // small count can round to no marks, which is why the count is printed beside the bar.
    const int bar = static_cast<int>(std::lround(static_cast<double>(count) * width / static_cast<double>(peak)));
    const Histogram::Share share = h.Extent(tails, b);
    // An empty bin can be partly extreme by its edges, but "0 of 0" would say nothing, so the
    // remark needs a count.
    std::string mark = share == Histogram::Share::kPart && count > 0
                           ? fmt::format(" ({} of {} as extreme)", h.extreme[static_cast<std::size_t>(b)], count)
                           : std::string();
    // When both fall in one bin, as with an observed value at the null centre, the observed mark
    // is the one shown.
    if (b == observedBin) mark += fmt::format("  < observed {:.6g}", r.observed);
    else if (b == mirrorBin) mark += fmt::format("  < mirror {:.6g}", tails.mirror);
    const char flag = share == Histogram::Share::kAll ? '*' : share == Histogram::Share::kPart ? '+' : ' ';
    out += fmt::format("{:>{}} {} | {:<{}} {}{}\n", edges[static_cast<std::size_t>(b)], column, flag,
                       std::string(static_cast<std::size_t>(bar), '#'), width, count, mark);
  }
  out += fmt::format("{:>{}}\n", edges.back(), column);
  return out;
}

// Later elements are painted over earlier ones, so the order is background, title, shaded regions,
// bars, axes, and last the observed and mirror lines.
std::string SvgPlot(const Described &d) {
  const auto &r = d.result;
  const Tails tails = CountedTails(d);
  const Histogram h = Bin(d, tails, 40);
  const int64_t peak = std::max<int64_t>(1, *std::max_element(h.counts.begin(), h.counts.end()));
  // The title: one line when it fits, else the subject on a line of its own.
  // A 16-pixel sans-serif character is about 0.6 em wide on average.
  const double W = 760, titleFont = 16, titleRoom = W - 20;
  // 740 pixels at 0.6 * 16 = 9.6 a character gives 77 characters.
  const auto titleChars = static_cast<std::size_t>(titleRoom / (0.6 * titleFont));
  const std::string head = fmt::format("Randomisation distribution of the {} statistic{}:", r.statistic,
                                       r.statisticLabel.empty() || r.statisticLabel == r.statistic
                                           ? std::string()
                                           : fmt::format(" ({})", r.statisticLabel));
  std::vector<std::string> title{head + " " + Subject(d, titleChars)};
  // The subject alone is already fitted to this length. Together with the head it may be too long,
  // and then each gets a line.
  if (Characters(title[0]) > titleChars) title = {head, Subject(d, titleChars)};
  // A second title line moves the top down by 20. The height of the whole picture is fixed, so the
  // plot area gives up the space.
  const double H = 460, left = 70, right = 45, bottom = 76, top = 64 + 20 * static_cast<double>(title.size() - 1);
  const double plotW = W - left - right, plotH = H - top - bottom, base = top + plotH;
  // Clamping puts infinite values at the ends of the axis. The division needs high above low,
  // which Bin ensures.
  const auto xOf = [&](double v) { return left + (std::clamp(v, h.low, h.high) - h.low) / (h.high - h.low) * plotW; };
  // Counts are whole, so ticks are at least 1 apart: a peak of 2 would otherwise get a step of
  // 0.5.
  const double yStep = std::max(1.0, NiceStep(static_cast<double>(peak), 4).Value());
  // Rounded up to a whole step so that the axis ends on a tick: a peak of 130 has step 20 and a
  // top of 140.
  const double yTop = std::ceil(static_cast<double>(peak) / yStep) * yStep;
  const auto yOf = [&](double c) { return base - c / yTop * plotH; };

  std::string s = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n",
      W, H);
  for (std::size_t i = 0; i < title.size(); ++i) {
    // A line longer than it should be (a long statistic label) is squeezed to fit.
    const std::string squeeze = Characters(title[i]) > titleChars
                                    ? fmt::format(" textLength=\"{}\" lengthAdjust=\"spacingAndGlyphs\"", titleRoom)
                                    : std::string();
    s += fmt::format("<text class=\"title\" x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-size=\"{}\"{}>{}</text>\n",
                     W / 2, 24 + 20 * i, titleFont, squeeze, Escape(title[i]));
  }
  // The counted regions, shaded behind the bars.
  if (tails.lowCut > h.low || tails.lowCut == kInf)
    s += fmt::format(
        "<rect class=\"counted\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" fill=\"#c0392b\" "
        "fill-opacity=\"0.12\"/>\n",
        left, top, xOf(tails.lowCut) - left, plotH);
  // An uncounted upper side has its cut at +inf and draws nothing. A cut of -inf means that
  // everything counts, and xOf clamps it to the left end, so the whole width is shaded.
  if (tails.highCut < h.high || tails.highCut == -kInf) {
    const double x = xOf(tails.highCut);
    s += fmt::format(
        "<rect class=\"counted\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" fill=\"#c0392b\" "
        "fill-opacity=\"0.12\"/>\n",
        x, top, left + plotW - x, plotH);
  }
  // A bar is red for the statistics at least as extreme and blue for the
  // rest, stacked when a bin holds both.
  for (std::size_t b = 0; b < h.counts.size(); ++b) {
    const double x = left + static_cast<double>(b) * h.width / (h.high - h.low) * plotW;
    const double barW = h.width / (h.high - h.low) * plotW;
    // The extreme part comes first and so sits at the bottom of the stack; below carries its
    // height to the second part.
    const int64_t parts[] = {h.extreme[b], h.counts[b] - h.extreme[b]};
    double below = 0;
    for (int part = 0; part < 2; ++part) {
      if (parts[part] == 0) continue;
      const double y = yOf(below + static_cast<double>(parts[part]));
      s += fmt::format(
          "<rect x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.2f}\" fill=\"{}\" "
          "stroke=\"white\" stroke-width=\"0.5\"/>\n",
          x, y, barW, yOf(below) - y, part == 0 ? "#c0392b" : "#7a9cc6");
      below += static_cast<double>(parts[part]);
    }
  }
  // Axes, ticks on round numbers.
  s += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"black\"/>\n", left, base, left + plotW);
  s += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"black\"/>\n", left, top, base);
  // Edge 0 is a tick and the number of bins is a multiple of perStep, so the ticks begin and end
  // exactly at the ends of the axis.
  for (int64_t j = 0; j <= static_cast<int64_t>(h.counts.size()); j += h.perStep) {
    const double v = h.Edge(j), x = xOf(v);
    s += fmt::format(
        "<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\" stroke=\"black\"/>"
        "<text x=\"{0:.2f}\" y=\"{3}\" text-anchor=\"middle\">{4}</text>\n",
        x, base, base + 5, base + 18, Tick(v, h.step));
  }
  // c is a running sum and can drift a little above yTop; the tolerance keeps the top tick from
  // being lost.
  for (double c = 0; c <= yTop + yStep * 1e-9; c += yStep) {
    const double y = yOf(c);
    s += fmt::format(
        "<line x1=\"{0}\" y1=\"{1:.2f}\" x2=\"{2}\" y2=\"{1:.2f}\" stroke=\"black\"/>"
        "<text x=\"{3}\" y=\"{4:.2f}\" text-anchor=\"end\">{5}</text>\n",
        left - 5, y, left, left - 8, y + 4, Tick(c, yStep));
  }
  s += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{} statistic</text>\n", left + plotW / 2, base + 38,
                   Escape(r.statistic));
  s += fmt::format(
      "<text x=\"18\" y=\"{0}\" text-anchor=\"middle\" transform=\"rotate(-90 18 {0})\">"
      "{1} per bin</text>\n",
      top + plotH / 2, d.result.Unit());
  const std::string note = InfiniteNote(h);
  std::string footer = "shaded: counted as at least as extreme";
  if (!note.empty()) footer += "; infinite statistics: " + note;
  s += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-size=\"11\">{}</text>\n", left + plotW / 2,
                   H - 12, Escape(footer));
  // Draws a dashed line over the height of the plot with a label at y. The observed label is
  // placed above the plot and the mirror's inside it, so the two stay readable when the lines are
  // close.
  const auto mark = [&](double v, const std::string &label, double y) {
    const double x = xOf(v);
    s += fmt::format(
        "<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\" stroke=\"#c0392b\" stroke-width=\"2\" "
        "stroke-dasharray=\"6 3\"/>\n"
        "<text x=\"{0:.2f}\" y=\"{3}\" text-anchor=\"middle\" fill=\"#c0392b\">{4}</text>\n",
        x, top, base, y, Escape(label));
  };
  // xOf draws an infinite value at the end of the axis, so the label says that the position is not
  // the value.
  const std::string edge = std::isinf(r.observed) ? " (at the edge)" : "";
  mark(r.observed, fmt::format("observed {:.4g}{}, p = {:.4g}", r.observed, edge, r.pvalue), top - 8);
  if (!std::isnan(tails.mirror)) mark(tails.mirror, fmt::format("mirror {:.4g}", tails.mirror), top + 14);
  s += "</svg>\n";
  return s;
}

namespace {

constexpr double kLevel = 0.05;           // the summary's and the plot's line
constexpr std::size_t kNamedPoints = 12;  // screen plots name the points of the smallest p

bool IsMaxOrMin(engine::Adjustment a) {
  return a == engine::Adjustment::kMaxTSingleStep || a == engine::Adjustment::kMaxTStepDown ||
         a == engine::Adjustment::kMinPStepDown;
}

// The adjustment the table is ordered by, or none (raw p).
std::optional<engine::Adjustment> SortAdjustment(const engine::ScreenResult &r) {
  // The first such adjustment in the order of r.adjustments is taken when there are several.
  for (const auto a : r.adjustments)
    if (IsMaxOrMin(a)) return a;
  return std::nullopt;
}

// The plot's p: the table's order, else the first adjustment asked for, else raw.
std::optional<engine::Adjustment> PlotAdjustment(const engine::ScreenResult &r) {
  if (const auto a = SortAdjustment(r)) return a;
  if (!r.adjustments.empty()) return r.adjustments.front();
  return std::nullopt;
}

double PValue(const engine::VariableResult &v, std::optional<engine::Adjustment> a) {
  // adjusted is indexed by the enumerator's value and not by its place in r.adjustments, so it
  // needs a slot for every adjustment that was asked for.
  return a ? v.adjusted[static_cast<std::size_t>(*a)] : v.pvalue;
}

// A field as RFC 4180 writes it: quoted when it holds the separator, a
// quote or a line end.
std::string Field(const std::string &s, char separator) {
  // What needs quoting depends on the separator: a comma in a tab-separated table stays bare. A
  // quote inside is doubled, so a"b is written as "a""b".
  if (s.find_first_of(std::string{separator, '"', '\n', '\r'}) == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + '"';
}

// Undefined values are written as NA, a spelling that IsMissing also accepts on reading.
std::string Cell(double v, int digits = 6) {
  return std::isnan(v) ? std::string("NA") : fmt::format("{:.{}g}", v, digits);
}

// The group columns' suffixes: each group's label (one sample: none).
std::vector<std::string> GroupColumns(const ScreenDescribed &d, const char *stem) {
  // With groups the label is added to the stem, as in mean_control, so the columns follow the
  // order of d.groups.
  if (d.groups.empty()) return {stem};
  std::vector<std::string> out;
  for (const auto &g : d.groups) out.push_back(fmt::format("{}_{}", stem, g));
  return out;
}

// The plot's horizontal quantity, and its name.
struct Effect {
  std::string name;
  double Of(const ScreenDescribed &d, const engine::VariableResult &v) const {
    const auto &r = d.result;
    // A variable without groups gives NaN, which keeps it out of the plot.
    if (r.design == engine::Design::kOneSample) return v.groups.empty() ? kNaN : v.groups[0].mean - d.options.test.mu;
    if (v.groups.size() == 2) return v.groups[0].mean - v.groups[1].mean;
    return v.observed;
  }
};

// The cases here must stay in step with those of Effect::Of, or the axis would name a quantity
// other than the one drawn.
Effect EffectOf(const ScreenDescribed &d) {
  const auto &r = d.result;
  if (r.design == engine::Design::kOneSample) return {fmt::format("mean - {:g}", d.options.test.mu)};
  if (d.groups.size() == 2)
    return {fmt::format("difference of means ({} - {})", Shortened(d.groups[0], 24), Shortened(d.groups[1], 24))};
  return {fmt::format("{} statistic", r.statistic)};
}

// The statistic and the way it points, as the table's header and the
// summary name it: "t(treated-control)" (group 1 minus group 2; paired, x
// minus y), "t(mean-0)" for one sample, the name alone for k groups.
std::string ScreenStatistic(const ScreenDescribed &d) {
  const auto &r = d.result;
  if (r.design == engine::Design::kOneSample) return fmt::format("{}(mean-{:g})", r.statistic, d.options.test.mu);
  if (d.groups.size() == 2) return fmt::format("{}({}-{})", r.statistic, d.groups[0], d.groups[1]);
  return r.statistic;
}

}  // namespace

// Returns indices into the variables and leaves the data in place. The order is by the p of
// SortAdjustment, then by the statistic, then by raw p.
std::vector<std::size_t> ScreenOrder(const ScreenDescribed &d) {
  const auto &vars = d.result.variables;
  const auto by = SortAdjustment(d.result);
  std::vector<std::size_t> order(vars.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // NaN compares false with everything and would break the ordering that the sort requires. As
  // infinity it sorts behind every real p-value.
  const auto key = [](double p) { return std::isnan(p) ? kInf : p; };
  // Equal adjusted p (maxT gives many at its floor): the farther statistic
  // first, in the alternative's direction.
  const double sign = d.result.alternative == engine::Alternative::kLess ? -1.0 : 1.0;
  // With equal adjusted p, statistics of 5.2 and -6.1 rank -6.1 first in a two-sided test and 5.2
  // first for the greater alternative.
  const auto extremeness = [&](double s) {
    if (std::isnan(s)) return -kInf;
    return d.result.alternative == engine::Alternative::kTwoSided ? std::fabs(s) : sign * s;
  };
  // The sort is stable and starts from the input order, so variables that tie on all three keys
  // stay in the order they were read.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double ka = key(PValue(vars[a], by)), kb = key(PValue(vars[b], by));
    if (ka != kb) return ka < kb;
    const double ea = extremeness(vars[a].observed), eb = extremeness(vars[b].observed);
    if (ea != eb) return ea > eb;
    return key(vars[a].pvalue) < key(vars[b].pvalue);
  });
  return order;
}

// The header and the rows are built separately and must push their fields in the same order: name,
// sizes, means, statistic, p, interval, adjustments, note.
std::string ScreenTable(const ScreenDescribed &d, char separator) {
  const auto &r = d.result;
  std::vector<std::string> head{"variable"};
  for (const char *stem : {"n", "mean"})
    for (auto &name : GroupColumns(d, stem)) head.push_back(std::move(name));
  head.insert(head.end(), {ScreenStatistic(d), "p"});
  if (r.hasInterval) head.insert(head.end(), {"p_low", "p_high"});
  for (const auto a : r.adjustments) head.emplace_back(engine::Name(a));
  head.emplace_back("note");
  std::string out;
  const auto row = [&](const std::vector<std::string> &fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += separator;
      out += Field(fields[i], separator);
    }
    out += '\n';
  };
  row(head);
  std::vector<std::string> fields;
  for (const std::size_t i : ScreenOrder(d)) {
    const auto &v = r.variables[i];
    // assign empties the reused vector, so nothing of the previous row remains.
    fields.assign(1, d.variables.at(i));
    std::vector<double> means;
    // The sizes go straight into the row, while the means wait, because their columns come after
    // all the sizes and their precision needs all of them.
    for (const auto &g : v.groups) fields.push_back(std::to_string(g.n)), means.push_back(g.mean);
    const int digits = MeanDigits(means);
    for (double m : means) fields.push_back(Cell(m, digits));
    fields.push_back(Cell(v.observed));
    fields.push_back(Cell(v.pvalue));
    if (r.hasInterval) fields.push_back(Cell(v.ciLow)), fields.push_back(Cell(v.ciHigh));
    for (const auto a : r.adjustments) fields.push_back(Cell(v.adjusted[static_cast<std::size_t>(a)]));
    // Written even when empty, so that each row has as many fields as the header.
    fields.push_back(v.note);
    row(fields);
  }
  return out;
}

// Variables are listed in input order here, unlike in the table; sorted_by names the p-value that
// orders the table.
std::string ScreenJson(const ScreenDescribed &d) {
  const auto &r = d.result;
  Json j = SummaryJson(r, d.options.test.stream);
  if (r.design != engine::Design::kIndependent || d.groups.size() == 2) j["mu"] = d.options.test.mu;
  j["groups"] = d.groups;
  Json adjustments = Json::array();
  for (const auto a : r.adjustments) adjustments.push_back(engine::Name(a));
  j["adjustments"] = adjustments;
  const auto by = SortAdjustment(r);
  j["sorted_by"] = by ? engine::Name(*by) : "p";
  Json variables = Json::array();
  for (std::size_t i = 0; i < r.variables.size(); ++i) {
    const auto &v = r.variables[i];
    Json groups = Json::array();
    for (std::size_t g = 0; g < v.groups.size(); ++g)
      groups.push_back({{"name", g < d.groups.size() ? d.groups[g] : ""},
                        {"n", v.groups[g].n},
                        {"mean", Number(v.groups[g].mean)},
                        {"dropped", v.groups[g].dropped}});
    Json adjusted = Json::object();
    // Keyed by the adjustment's name, so readers do not depend on the order in the adjustments
    // list.
    for (const auto a : r.adjustments) adjusted[engine::Name(a)] = Number(v.adjusted[static_cast<std::size_t>(a)]);
    variables.push_back({{"name", d.variables.at(i)},
                         {"groups", groups},
                         {"observed", Number(v.observed)},
                         {"pvalue", Number(v.pvalue)},
                         {"pvalue_ci", r.hasInterval ? Json::array({Number(v.ciLow), Number(v.ciHigh)}) : Json()},
                         {"extreme", v.extreme},
                         {"adjusted", adjusted},
                         {"note", v.note.empty() ? Json() : Json(v.note)}});
  }
  j["variables"] = variables;
  return j.dump(2) + "\n";
}

std::string ScreenSummary(const ScreenDescribed &d) {
  const auto &r = d.result;
  // Counts strictly below 0.05. An undefined p compares false and is left out, and the summary
  // reports those separately at its end.
  const auto below = [&](std::optional<engine::Adjustment> a) {
    return std::count_if(r.variables.begin(), r.variables.end(), [&](const auto &v) { return PValue(v, a) < kLevel; });
  };
  std::string out = fmt::format("{} variable{}, statistic {}, {}; p < {:g}: {} raw", r.variables.size(),
                                r.variables.size() == 1 ? "" : "s", ScreenStatistic(d), r.Method(), kLevel,
                                below(std::nullopt));
  for (const auto a : r.adjustments) out += fmt::format(", {} {}", below(a), engine::Name(a));
  const auto undefined = std::count_if(r.variables.begin(), r.variables.end(),
                                       [](const auto &v) { return std::isnan(v.pvalue); });
  if (undefined > 0) out += fmt::format("; {} without a statistic, left out (see note)", undefined);
  return out + "\n";
}

std::string ScreenPlot(const ScreenDescribed &d) {
  const auto &r = d.result;
  const auto by = PlotAdjustment(r);
  const std::string pName = by ? fmt::format("{} adjusted p", engine::Name(*by)) : std::string("raw p");
  const Effect effect = EffectOf(d);
  struct Point {
    double x, y, p;
    std::size_t i;
  };
  std::vector<Point> points;
  for (std::size_t i = 0; i < r.variables.size(); ++i) {
    const double p = PValue(r.variables[i], by), x = effect.Of(d, r.variables[i]);
    // p > 0 is false for NaN as well as for 0, so the logarithm below is finite. The footer counts
    // the variables dropped here.
    if (std::isfinite(x) && p > 0) points.push_back({x, -std::log10(p), p, i});
  }
  // The smallest p the count of resamples or splits allows: no point lies above it.
  // Asymptotic p-values have no such floor.
  const double floorP = r.asymptotic ? 1.0 : 1.0 / static_cast<double>(r.exact ? r.evaluated : r.evaluated + 1);
  // The height starts at the higher of the two reference lines, so that both fit in the plot even
  // when all points lie lower.
  double xLow = kInf, xHigh = -kInf, yHigh = std::max(-std::log10(floorP), -std::log10(kLevel));
  for (const auto &pt : points)
    xLow = std::min(xLow, pt.x), xHigh = std::max(xHigh, pt.x), yHigh = std::max(yHigh, pt.y);
  if (points.empty()) xLow = -1, xHigh = 1;
  // A single point, or points that share one effect, would leave a zero range, which neither
  // NiceStep nor xOf can take.
  if (xLow == xHigh) {
    const double pad = xLow == 0 ? 1 : std::fabs(xLow) * 0.1;
    xLow -= pad, xHigh += pad;
  }
  const Step xStep = NiceStep(xHigh - xLow, 5), yStep = NiceStep(yHigh, 4);
  const double xs = xStep.Value(), ys = yStep.Value();
  // Widened to whole steps so that the axis starts and ends on a tick: -1.3 to 2.2 has step 0.5
  // and becomes -1.5 to 2.5.
  xLow = std::floor(xLow / xs) * xs, xHigh = std::ceil(xHigh / xs) * xs;
  yHigh = std::ceil(yHigh / ys) * ys;

  const double W = 760, H = 500, left = 70, right = 30, top = 56, bottom = 80;
  const double plotW = W - left - right, plotH = H - top - bottom, base = top + plotH;
  // No clamping is needed, since the limits were taken from the points themselves and then
  // widened.
  const auto xOf = [&](double v) { return left + (v - xLow) / (xHigh - xLow) * plotW; };
  const auto yOf = [&](double v) { return base - v / yHigh * plotH; };
  const std::string title = fmt::format("{} variables: {} statistic, {}", r.variables.size(), r.statistic, r.Method());
  std::string s = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text class=\"title\" x=\"{2}\" y=\"26\" text-anchor=\"middle\" font-size=\"16\">{3}</text>\n",
      W, H, W / 2, Escape(Shortened(title, 70)));
  // Axes and ticks on round numbers.
  s += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"black\"/>\n", left, base, left + plotW);
  s += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"black\"/>\n", left, top, base);
  // A sum that should reach zero may stop at something like 5e-17; Tick prints that as zero.
  for (double v = xLow; v <= xHigh + xs * 1e-9; v += xs)
    s += fmt::format(
        "<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\" stroke=\"black\"/>"
        "<text x=\"{0:.2f}\" y=\"{3}\" text-anchor=\"middle\">{4}</text>\n",
        xOf(v), base, base + 5, base + 18, Tick(v, xs));
  for (double v = 0; v <= yHigh + ys * 1e-9; v += ys)
    s += fmt::format(
        "<line x1=\"{0}\" y1=\"{1:.2f}\" x2=\"{2}\" y2=\"{1:.2f}\" stroke=\"black\"/>"
        "<text x=\"{3}\" y=\"{4:.2f}\" text-anchor=\"end\">{5}</text>\n",
        left - 5, yOf(v), left, left - 8, yOf(v) + 4, Tick(v, ys));
  s += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n", left + plotW / 2, base + 38,
                   Escape(effect.name));
  s += fmt::format(
      "<text x=\"18\" y=\"{0}\" text-anchor=\"middle\" transform=\"rotate(-90 18 {0})\">"
      "-log10 {1}</text>\n",
      top + plotH / 2, Escape(pName));
  // The 0.05 line, and the ceiling the count of resamples or splits sets.
  // Labels above the 0.05 line and below the ceiling, where points rarely are.
  const auto level = [&](double p, const std::string &label, const char *dash, double offset) {
    const double y = yOf(-std::log10(p));
    s += fmt::format(
        "<line class=\"level\" x1=\"{0}\" y1=\"{1:.2f}\" x2=\"{2}\" y2=\"{1:.2f}\" stroke=\"#888\" "
        "stroke-dasharray=\"{3}\"/><text x=\"{2}\" y=\"{4:.2f}\" text-anchor=\"end\" fill=\"#555\" "
        "font-size=\"11\">{5}</text>\n",
        left, y, left + plotW, dash, y + offset, Escape(label));
  };
  level(kLevel, fmt::format("p = {:g}", kLevel), "6 3", -4);
  if (!r.asymptotic) level(floorP, fmt::format("smallest p {} {} allow", r.evaluated, r.Unit()), "2 3", 13);
  for (const auto &pt : points)
    s += fmt::format(
        "<circle class=\"variable\" cx=\"{:.2f}\" cy=\"{:.2f}\" r=\"3.5\" fill=\"{}\" fill-opacity=\"0.75\">"
        "<title>{}: {:.4g}, p = {:.4g}</title></circle>\n",
        xOf(pt.x), yOf(pt.y), pt.p < kLevel ? "#c0392b" : "#7a9cc6", Escape(d.variables.at(pt.i)), pt.x, pt.p);
  // Names beside the strongest points, so that the plot reads without
  // hovering; a few only, to stay legible.
  std::vector<Point> strongest(points);
  // y is -log10 p, so the highest points are those with the smallest p.
  std::sort(strongest.begin(), strongest.end(), [](const Point &a, const Point &b) { return a.y > b.y; });
  strongest.resize(std::min<std::size_t>(strongest.size(), kNamedPoints));
  for (const auto &pt : strongest) {
    // In the last quarter of the width a name is written to the left of its point, as to the right
    // it could run out of the picture.
    const bool leftward = xOf(pt.x) > left + plotW * 0.75;
    s += fmt::format(
        "<text class=\"name\" x=\"{:.2f}\" y=\"{:.2f}\" text-anchor=\"{}\" font-size=\"10\" "
        "fill=\"#333\">{}</text>\n",
        xOf(pt.x) + (leftward ? -6 : 6), yOf(pt.y) + 3, leftward ? "end" : "start",
        Escape(Shortened(d.variables.at(pt.i), 24)));
  }
  std::string footer = fmt::format("red: {} < {:g}", pName, kLevel);
  // Said when some points went without a name; with twelve points or fewer all are named.
  if (strongest.size() < points.size()) footer += fmt::format("; the {} smallest p named", strongest.size());
  if (points.size() < r.variables.size())
    footer += fmt::format("; {} variables without a statistic not drawn", r.variables.size() - points.size());
  s += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-size=\"11\">{}</text>\n", left + plotW / 2,
                   H - 12, Escape(footer));
  s += "</svg>\n";
  return s;
}

std::string DistanceText(const DistanceDescribed &d) {
  const auto &r = d.result;
  std::string out;
  const char *test = r.test == engine::DistanceTest::kPermanova    ? "PERMANOVA"
                     : r.test == engine::DistanceTest::kAnosim     ? "ANOSIM"
                     : r.test == engine::DistanceTest::kDispersion ? "PERMDISP"
                                                                   : "Mantel";
  out += fmt::format("{:<12} {} on {} samples{}\n", "test", test, r.n,
                     d.metric.empty() ? std::string() : fmt::format(" ({} distances)", d.metric));
  // The word groups stands on the first line and is blank on the rest, so the names line up
  // beneath each other.
  for (std::size_t g = 0; g < r.groupSizes.size(); ++g)
    out += fmt::format("{:<12} {} (n = {})\n", g == 0 ? "groups" : "", g < d.groups.size() ? d.groups[g] : "",
                       r.groupSizes[g]);
  // Shown for more than one block, since a single block puts no limit on the permutations.
  if (r.blocks > 1) out += fmt::format("{:<12} {}, labels permuted within each\n", "blocks", r.blocks);
  out += fmt::format("{:<12} {} = {:.6g}\n", "statistic", r.statisticLabel, r.observed);
  if (r.test == engine::DistanceTest::kPermanova)
    out += fmt::format("{:<12} {:.6g} (SS among {:.6g} on {} df, within {:.6g} on {} df)\n", "R2", r.r2, r.ssAmong,
                       r.dfAmong, r.ssWithin, r.dfWithin);
  out += fmt::format("{:<12} {}\n", "alternative", engine::Name(r.alternative));
  // The line is left open here for the optional interval; the format string of the method line
  // begins with the line break that closes it.
  out += fmt::format("{:<12} {:.6g}", "p-value", r.pvalue);
  if (r.hasInterval)
    out += fmt::format("  ({:g}% interval {:.4g} to {:.4g})", 100 * engine::kPValueLevel, r.ciLow, r.ciHigh);
  out += fmt::format("\n{:<12} {}\n", "method", r.Method());
  out += fmt::format("{:<12} {}\n", "engine", r.engine);
  out += fmt::format("{:<12} {}\n", "generator", r.generator);
  out += fmt::format("{:<12} {}\n", "ties", r.ties);
  return out;
}

// The result passes to SummaryJson as a run summary, so the common keys match those of the other
// reports.
std::string DistanceJson(const DistanceDescribed &d) {
  const auto &r = d.result;
  Json j = SummaryJson(r, d.options.stream);
  j["test"] = r.test == engine::DistanceTest::kPermanova    ? "permanova"
              : r.test == engine::DistanceTest::kAnosim     ? "anosim"
              : r.test == engine::DistanceTest::kDispersion ? "permdisp"
                                                            : "mantel";
  j["metric"] = d.metric.empty() ? Json() : Json(d.metric);
  j["n"] = r.n;
  j["blocks"] = r.blocks;
  j["observed"] = Number(r.observed);
  j["pvalue"] = r.pvalue;
  j["pvalue_ci"] = r.hasInterval ? Json::array({r.ciLow, r.ciHigh}) : Json();
  j["extreme"] = r.extreme;
  j["exact_extreme"] = r.exact ? Json(r.exactExtreme) : Json();
  // These keys are absent for the other tests instead of null, so readers should look at test
  // before asking for them.
  if (r.test == engine::DistanceTest::kPermanova) {
    j["r2"] = Number(r.r2);
    j["ss_total"] = Number(r.ssTotal);
    j["ss_among"] = Number(r.ssAmong);
    j["ss_within"] = Number(r.ssWithin);
    j["df"] = Json::array({r.dfAmong, r.dfWithin});
  }
  Json groups = Json::array();
  for (std::size_t g = 0; g < r.groupSizes.size(); ++g)
    groups.push_back({{"name", g < d.groups.size() ? d.groups[g] : ""}, {"n", r.groupSizes[g]}});
  j["groups"] = groups;
  return j.dump(2) + "\n";
}

}  // namespace quibrel::tool
