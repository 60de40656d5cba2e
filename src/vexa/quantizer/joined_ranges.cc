// Graph outputs that Concats join from tensors of very different ranges: one integer range
// for the joined tensor, set by the widest part, leaves the narrow part a few of its steps (a
// detector's class scores beside its boxes in pixels, all 0 or one step).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vexa/host_package/host_package.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/output_figures.h"

namespace vexa {

namespace {

struct Range {
  double lo, hi;
};

// Covers all channels of a per-channel record: mins {-1, -3} and maxs {2, 5} give [-3, 5]. A
// tensor without a record, or one whose lists are still empty, has no range.
std::optional<Range> record_range(const QuantTab& tab, const std::string& name) {
  const auto it = tab.find(name);
  if (it == tab.end()) return std::nullopt;
  const std::vector<double> mn = get_reals(it->second, qkey::min), mx = get_reals(it->second, qkey::max);
  if (mn.empty() || mx.empty()) return std::nullopt;
  return Range{*std::min_element(mn.begin(), mn.end()), *std::max_element(mx.begin(), mx.end())};
}

// Gives none for a tensor held in a float type too, which is how joined_range_losses passes over
// the parts of the way that are not in integers.
std::optional<std::string> integer_dtype(const QuantTab& tab, const std::string& name) {
  const auto it = tab.find(name);
  if (it == tab.end()) return std::nullopt;
  std::optional<std::string> d = find_text(it->second, qkey::dtype);
  if (!d || !is_narrow_int_dtype(*d)) return std::nullopt;
  return d;
}

// Needs at least one name. Three names give the first in quotes followed by "and 2 more".
std::string names_text(const std::vector<std::string>& names) {
  return names.size() == 1 ? fmt::format("'{}'", names[0])
                           : fmt::format("'{}' and {} more", names[0], names.size() - 1);
}

}  // namespace

// For each graph output, compares the ranges of the tensors joined into it, then looks on the way
// to the output for the widest integer range that the narrowest of them must share. An output is
// dropped at the first test it fails, and the search goes on with the next.
std::vector<JoinedRangeLoss> joined_range_losses(const IRGraph& ir, const QuantTab& quant_tab) {
  std::vector<JoinedRangeLoss> out;
  for (const std::string& output : ir.outputs) {
    const std::optional<JoinedSources> s = joined_sources(ir, output);
    if (!s || s->tensors.size() < 2) continue;
    std::vector<Range> ranges;
    for (const std::string& t : s->tensors)
      if (const std::optional<Range> r = record_range(quant_tab, t)) ranges.push_back(*r);
    // One source without a range skips the output. Past this test ranges[t] and class_of[t] belong
    // to s->tensors[t], which the loops below rely on.
    if (ranges.size() != s->tensors.size()) continue;
    std::vector<double> spans;
    // A range whose ends are crossed counts as a span of 0 and not as a negative one.
    for (const Range& r : ranges) spans.push_back(std::max(0.0, r.hi - r.lo));
    int classes = 0;
    const std::vector<int> class_of = range_classes(spans, &classes);
    if (classes < 2) continue;
    JoinedRangeLoss loss{.output = output, .concat = s->concats.front()};
    // The narrowest class's tensors, in the order they are joined.
    loss.narrow_lo = INFINITY;
    // The ends start at opposite infinities, so the first tensor of the class sets both.
    loss.narrow_hi = -INFINITY;
    for (size_t t = 0; t < s->tensors.size(); ++t)
      if (class_of[t] == classes - 1) {
        loss.narrow.push_back(s->tensors[t]);
        loss.narrow_lo = std::min(loss.narrow_lo, ranges[t].lo);
        loss.narrow_hi = std::max(loss.narrow_hi, ranges[t].hi);
      }
    // The integer ranges on the way from them to the output: the widest holds them with wider parts.
    double widest = -1;
    for (const std::string& t : joining_tensors(ir, output, *s, loss.narrow)) {
      const std::optional<std::string> dtype = integer_dtype(quant_tab, t);
      const std::optional<Range> r = record_range(quant_tab, t);
      if (!dtype || !r) continue;
      loss.raise.push_back(t);
      // Starting from -1 lets even a range of zero width be taken, and the strict comparison keeps
      // the earlier tensor when two are equally wide.
      if (r->hi - r->lo > widest) {
        widest = r->hi - r->lo;
        loss.joined = t;
        loss.dtype = *dtype;
        loss.joined_lo = r->lo;
        loss.joined_hi = r->hi;
      }
    }
    // Two classes among the sources are not enough: an integer range on the way must also be more
    // than kJoinedRangeRatio times as wide as the narrow tensors' joint span.
    if (loss.raise.empty() || !(widest > (loss.narrow_hi - loss.narrow_lo) * kJoinedRangeRatio)) continue;
    const auto [d_min, d_max] = get_dtype_min_max(loss.dtype);
    const double codes = static_cast<double>(d_max - d_min);
    // With 255 steps over a joined range 640 wide, parts that span 1 get 1 / 640 * 255, about 0.4
    // of a step, which the warning words as less than one.
    loss.steps = (loss.narrow_hi - loss.narrow_lo) / widest * codes;
    loss.codes = codes;
    out.push_back(std::move(loss));
  }
  return out;
}

void warn_joined_ranges(const IRGraph& ir, const QuantTab& quant_tab, const std::optional<QuantParam>& param) {
  const bool integer_chip = integer_layers_only(ir.npu_target);
  // The proposal refuses all but a w8a8 model.
  const bool proposal_takes =
      !integer_chip && param && param->dtype_w == QDtype::int8 && param->dtype_a == QDtype::int8;
  for (const JoinedRangeLoss& l : joined_range_losses(ir, quant_tab)) {
    // The advice follows the chip: where layers are computed in integers only, the finer type to
    // name is int16, and elsewhere float16. Each tensor in raise gets an entry, so that no integer
    // range on the way is left as it was.
    const std::string dtype = integer_chip ? "int16" : "float16";
    std::vector<std::string> entries;
    for (const std::string& t : l.raise) entries.push_back(fmt::format("{}: {}", t, dtype));
    const std::string proposal = !proposal_takes
                                     ? std::string()
                                     : ", or have the proposal find what to raise (quantized_hybrid_level=1, or "
                                       "hybrid_quantization_step1(proposal=True))";
    const bool one = l.narrow.size() == 1;
    VEXALog::w(fmt::format(
        "The output '{}' joins, in the Concat '{}', tensors of very different ranges: {} {} [{:.4g}, {:.4g}], "
        "where the {} range of '{}' holds [{:.4g}, {:.4g}] for every part, so {} {} of the {:.0f} steps and {} "
        "precision. Compute the joined tensor up to the output in {} between the hybrid steps "
        "(custom_quantize_layers: {{{}}}){}.",
        l.output, l.concat, names_text(l.narrow), one ? "spans" : "span", l.narrow_lo, l.narrow_hi, l.dtype, l.joined,
        l.joined_lo, l.joined_hi, one ? "it keeps" : "they keep",
        l.steps < 1 ? std::string("less than one") : fmt::format("about {:.0f}", l.steps), l.codes,
        one ? "loses its" : "lose their", dtype, fmt::join(entries, ", "), proposal));
  }
}

}  // namespace vexa
