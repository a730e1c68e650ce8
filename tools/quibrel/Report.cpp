/*
 * Turns one finished test, held in a Described, into a string; printing or saving it is left to
 * the caller. The text and JSON reports read the summary numbers of the result directly, while the
 * terminal histogram and the SVG plot first pass the resampled statistics through Bin, so both
 * choose their axis by the same rule. The two plots therefore need nullDistribution to have been
 * kept when the test ran. No state is shared between the functions, so they can be called in any
 * order.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quibrel::tool {
namespace {

std::string Method(const host::Result &r) { return r.exact ? "exact" : "monte-carlo"; }

// The range low to high is cut into counts.size() bins of equal width; bin b starts at low + b *
// (high - low) / bins.
struct Histogram {
  double low = 0, high = 0;
  std::vector<int64_t> counts;
};

// Bins spanning the resampled statistics and the observed value, so the
// observed mark always falls on the axis.
Histogram Bin(const Described &d, int bins) {
  Histogram h;
  h.counts.assign(bins, 0);
  const auto &values = d.result.nullDistribution;
  // Seeding the range with the observed value is what keeps its mark on the axis even when every
  // resample lies to one side of it.
  h.low = h.high = d.result.observed;
  for (double v : values)
    if (std::isfinite(v)) h.low = std::min(h.low, v), h.high = std::max(h.high, v);
  // A range of zero width would make the bin width zero and the divisions below meaningless. With
  // an empty distribution and an observed value of 3, the axis runs from 2 to 4.
  if (!std::isfinite(h.low) || !std::isfinite(h.high) || h.low == h.high) {
    const double centre = std::isfinite(h.low) ? h.low : 0.0;
    h.low = centre - 1, h.high = centre + 1;
  }
  const double width = (h.high - h.low) / bins;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    // The largest value divides to exactly bins, one past the end, so the clamp puts it in the
    // last bin. With low 0, high 12 and 24 bins the width is 0.5: 3.2 goes to bin 6, and 12 gives
    // 24, clamped to 23.
    const int b = std::clamp(static_cast<int>((v - h.low) / width), 0, bins - 1);
    ++h.counts[b];
  }
  return h;
}

// Makes text fit for XML content. Working character by character into a new string means the
// ampersands of the inserted entities are not escaped a second time.
std::string Escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string TextReport(const Described &d) {
  const auto &r = d.result;
  std::string out;
  out += fmt::format("{:<12} n = {:<5} mean = {:<12.6g} {}\n", "group 1", d.n1, r.mean1, d.name1);
  out += fmt::format("{:<12} n = {:<5} mean = {:<12.6g} {}\n", "group 2", d.n2, r.mean2, d.name2);
  out += fmt::format("{:<12} {} = {:.6g}\n", "statistic",
                     d.options.statistic == host::Statistic::kStudentT ? "t" : "difference of means", r.observed);
  out += fmt::format("{:<12} {}\n", "alternative", host::Name(d.options.alternative));
  if (r.exact)
    out += fmt::format("{:<12} exact, all {} splits\n", "method", r.evaluated);
  else
    out += fmt::format("{:<12} {} resamples (Monte Carlo)\n", "method", r.evaluated);
  out += fmt::format("{:<12} {}\n", "stream", d.options.stream);
  // A result with an interval shows its p-value with those bounds; one without shows the count it
  // came from, extreme out of evaluated.
  if (r.hasInterval)
    out += fmt::format("{:<12} {:.6g}   ({:g}% interval {:.6g} to {:.6g})\n", "p-value", r.pvalue,
                       host::kConfidenceLevel * 100, r.ciLow, r.ciHigh);
  else
    out += fmt::format("{:<12} {:.6g}   ({} of {} splits)\n", "p-value", r.pvalue, r.extreme, r.evaluated);
  return out;
}

std::string JsonReport(const Described &d) {
  const auto &r = d.result;
  // The ordered variant keeps keys in insertion order, so the order of these assignments is the
  // order in the output.
  nlohmann::ordered_json j;
  j["statistic"] = host::Name(d.options.statistic);
  j["observed"] = r.observed;
  j["n1"] = d.n1;
  j["n2"] = d.n2;
  j["mean1"] = r.mean1;
  j["mean2"] = r.mean2;
  j["alternative"] = host::Name(d.options.alternative);
  j["method"] = Method(r);
  // With an exact test this is the number of splits enumerated, not the resamples option, which
  // such a run ignores.
  j["resamples"] = r.evaluated;
  j["stream"] = d.options.stream;
  j["extreme"] = r.extreme;
  j["pvalue"] = r.pvalue;
  // Without an interval this key and confidence_level are written as null instead of being left
  // out, so readers find the same keys in both cases.
  j["pvalue_ci"] = r.hasInterval ? nlohmann::ordered_json::array({r.ciLow, r.ciHigh}) : nlohmann::ordered_json();
  j["confidence_level"] = r.hasInterval ? nlohmann::ordered_json(host::kConfidenceLevel) : nlohmann::ordered_json();
  j["group1"] = d.name1;
  j["group2"] = d.name2;
  return j.dump(2) + "\n";
}

std::string TextHistogram(const Described &d, int bins, int width) {
  const Histogram h = Bin(d, bins);
  // At least 1, so that scaling the bars never divides by zero when no value was counted.
  const int64_t peak = std::max<int64_t>(1, *std::max_element(h.counts.begin(), h.counts.end()));
  const double binWidth = (h.high - h.low) / bins;
  std::string out = fmt::format("resampled {} statistics ({} values); '<' marks the observed {:.6g}\n",
                                host::Name(d.options.statistic), d.result.nullDistribution.size(), d.result.observed);
  // Must use the same width and clamp as Bin, so that the mark lands on the row where an equal
  // resampled value is counted.
  const int observedBin = std::clamp(static_cast<int>((d.result.observed - h.low) / binWidth), 0, bins - 1);
  for (int b = 0; b < bins; ++b) {
    // The fullest bin gets width characters: at width 50, a count of 30 against a peak of 120
    // gives 12.5, rounded to 13. A very small count can round to no bar at all, but its number is
    // still printed.
    const int bar = static_cast<int>(std::lround(static_cast<double>(h.counts[b]) * width / peak));
    out += fmt::format("{:>11.4g} | {:<{}} {}{}\n", h.low + b * binWidth, std::string(bar, '#'), width, h.counts[b],
                       b == observedBin ? "  <" : "");
  }
  return out;
}

std::string SvgPlot(const Described &d) {
  const int bins = 40;
  const Histogram h = Bin(d, bins);
  const int64_t peak = std::max<int64_t>(1, *std::max_element(h.counts.begin(), h.counts.end()));
  const double W = 760, H = 440, left = 70, right = 45, top = 56, bottom = 60;
  const double plotW = W - left - right, plotH = H - top - bottom;
  // Maps low to the left edge of the plot area, 70, and high to its right edge, 760 - 45 = 715.
  const auto xOf = [&](double v) { return left + (v - h.low) / (h.high - h.low) * plotW; };
  // SVG y grows downwards, so counts are subtracted from the baseline: zero sits at 56 + 324 = 380
  // and the peak at 56.
  const auto yOf = [&](double c) { return top + plotH - c / static_cast<double>(peak) * plotH; };

  std::string s = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n",
      W, H);
  // Keeps what follows the last slash, and cuts names above 28 bytes to 25 plus three dots. Escape
  // runs after this, so the cut cannot split an entity.
  const auto shortName = [](const std::string &name) {
    std::string base = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
    return base.size() > 28 ? base.substr(0, 25) + "..." : base;
  };
  s += fmt::format("<text x=\"{}\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">{}</text>\n", W / 2,
                   Escape(fmt::format("Randomisation distribution of the {} statistic: {} vs {}",
                                      host::Name(d.options.statistic), shortName(d.name1), shortName(d.name2))));
  const double barW = plotW / bins;
  for (int b = 0; b < bins; ++b) {
    if (h.counts[b] == 0) continue;
    const double y = yOf(static_cast<double>(h.counts[b]));
    s += fmt::format("<rect x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.2f}\" fill=\"#7a9cc6\" "
                     "stroke=\"white\" stroke-width=\"0.5\"/>\n",
                     left + b * barW, y, barW, top + plotH - y);
  }
  // Axes with five ticks each.
  s += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"black\"/>\n", left, top + plotH, left + plotW);
  s += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"black\"/>\n", left, top, top + plotH);
  for (int i = 0; i <= 4; ++i) {
    // Quarters of the range: from -4 to 4 the ticks fall at -4, -2, 0, 2 and 4.
    const double v = h.low + (h.high - h.low) * i / 4, x = xOf(v);
    s += fmt::format("<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\" stroke=\"black\"/>"
                     "<text x=\"{0:.2f}\" y=\"{3}\" text-anchor=\"middle\">{4:.4g}</text>\n",
                     x, top + plotH, top + plotH + 5, top + plotH + 18, v);
    const double c = static_cast<double>(peak) * i / 4, y = yOf(c);
    s += fmt::format("<line x1=\"{0}\" y1=\"{1:.2f}\" x2=\"{2}\" y2=\"{1:.2f}\" stroke=\"black\"/>"
                     "<text x=\"{3}\" y=\"{4:.2f}\" text-anchor=\"end\">{5:.0f}</text>\n",
                     left - 5, y, left, left - 8, y + 4, c);
  }
  s += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{} statistic</text>\n", left + plotW / 2, H - 15,
                   Escape(host::Name(d.options.statistic)));
  s += fmt::format("<text x=\"18\" y=\"{0}\" text-anchor=\"middle\" transform=\"rotate(-90 18 {0})\">"
                   "resamples per bin</text>\n",
                   top + plotH / 2);
  // Drawn last because SVG paints in document order, which puts the line on top of the bars.
  const double ox = xOf(d.result.observed);
  s += fmt::format("<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\" stroke=\"#c0392b\" stroke-width=\"2\" "
                   "stroke-dasharray=\"6 3\"/>\n"
                   "<text x=\"{0:.2f}\" y=\"{3}\" text-anchor=\"middle\" fill=\"#c0392b\">observed {4:.4g}, p = {5:.4g}</text>\n",
                   ox, top, top + plotH, top - 6, d.result.observed, d.result.pvalue);
  s += "</svg>\n";
  return s;
}

}  // namespace quibrel::tool
