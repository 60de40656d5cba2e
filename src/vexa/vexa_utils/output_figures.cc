/*
 * Measures how far computed outputs are from reference outputs, with separate figures for parts of
 * an output that were joined from tensors of very different value ranges. Labeller walks back from
 * an output and labels each value with its source tensor; output_parts then groups the sources by
 * the span of their reference values. OutputJudge does the walk for each output and shape set when
 * it is built, and its reference method turns reference arrays into units of picked values.
 * OutputReference::judge compares computed arrays with those units, and worst_figure picks the
 * largest distance.
 */
#include "vexa/vexa_utils/output_figures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "support/array_math.h"
#include "support/error.h"

namespace vexa {

namespace {

// Operators whose output holds their first input's values in the same order.
bool keeps_order(std::string_view op) {
  static const std::unordered_set<std::string_view> kOps{"Reshape",  "Flatten", "Squeeze",    "Unsqueeze",
                                                         "Identity", "Cast",    "uxDtypeCast"};
  return kOps.contains(op);
}

// A tensor's shape in shape set `set` (none: the graph's own, or its selected set's), read from
// the graph's set tables without selecting the set.
std::optional<DimList> shape_in(const IRGraph& ir, const std::string& name, std::optional<int64_t> set) {
  if (set) {
    // A negative set turns into a huge index here, fails both size tests and falls through to the
    // graph's own shape.
    const auto k = static_cast<size_t>(*set);
    if (ir.dynamic_shapes)
      if (const auto it = ir.dynamic_shapes->find(name); it != ir.dynamic_shapes->end())
        if (k < it->second.size() && it->second[k]) return *it->second[k];
    if (ir.dynamic_diff)
      if (const auto it = ir.dynamic_diff->find(name); it != ir.dynamic_diff->end())
        if (k < it->second.size() && it->second[k]) return to_dims(it->second[k]->shape());
  }
  return ir.get_shape(name);
}

std::optional<Shape> known_shape(const IRGraph& ir, const std::string& name, std::optional<int64_t> set) {
  const std::optional<DimList> dims = shape_in(ir, name, set);
  if (!dims) return std::nullopt;
  Shape s;
  for (const Dim& d : *dims) {
    const auto* v = std::get_if<int64_t>(&d);
    if (!v || *v < 0) return std::nullopt;
    s.push_back(*v);
  }
  return s;
}

std::optional<int64_t> int_attr(const IRGraph& ir, const onnx::NodeProto& n, std::string_view key) {
  const AttrValue a = ir.get_attr(n, key);
  if (const auto* v = std::get_if<int64_t>(&a)) return *v;
  return std::nullopt;
}

// Each value of a tensor labelled with the joined tensor it comes from, walking back through
// the operators that move values.
struct Labeller {
  // `out` collects the sources in label order: label i stands for out.tensors[i]. `index` finds
  // the label of a tensor met again, so a tensor joined twice keeps one label.
  const IRGraph& ir;
  std::optional<int64_t> set;
  JoinedSources& out;
  std::unordered_map<std::string, int32_t> index;

  static constexpr int kMaxDepth = 256;

  std::optional<Array> labels(const std::string& t, int depth) {
    // The result is an int32 array of the tensor's own shape. One failure anywhere below gives
    // nullopt all the way up, so labels are either complete or absent.
    const std::optional<Shape> shape = known_shape(ir, t, set);
    if (!shape || depth > kMaxDepth) return std::nullopt;
    const std::vector<const onnx::NodeProto*> pre = ir.pre_nodes(t);
    // A tensor without exactly one producer, or whose producer has no inputs, is a source itself
    // and takes the last branch.
    const onnx::NodeProto* p = pre.size() == 1 && pre[0]->input_size() > 0 ? pre[0] : nullptr;
    std::optional<Array> got;
    if (p && p->op_type() == "Concat") {
      const std::optional<int64_t> axis = int_attr(ir, *p, "axis");
      if (!axis) return std::nullopt;
      // Recorded before the inputs are walked, so the Concat nearest the output comes first, and
      // one reached by two paths is listed twice.
      out.concats.push_back(p->name());
      std::vector<Array> parts;
      for (const std::string& in : p->input()) {
        std::optional<Array> l = labels(in, depth + 1);
        if (!l) return std::nullopt;
        parts.push_back(std::move(*l));
      }
      const int64_t rank = static_cast<int64_t>(shape->size());
      if (*axis < -rank || *axis >= rank) return std::nullopt;
      for (const Array& a : parts)
        if (a.ndim() != rank) return std::nullopt;
      // A negative axis counts from the end: -1 with rank 3 is axis 2. Joining {1, 4} labelled 0
      // with {1, 2} labelled 1 on axis 1 gives 0 0 0 0 1 1.
      got = concat(parts, *axis < 0 ? *axis + rank : *axis);
    } else if (p && p->op_type() == "Transpose") {
      std::optional<Array> l = labels(p->input(0), depth + 1);
      if (!l) return std::nullopt;
      const AttrValue a = ir.get_attr(*p, "perm");
      std::vector<int64_t> perm;
      if (const auto* v = std::get_if<std::vector<int64_t>>(&a)) perm = *v;
      if (!perm.empty() && static_cast<int64_t>(perm.size()) != l->ndim()) return std::nullopt;
      got = transpose(*l, perm);
    } else if (p && keeps_order(p->op_type())) {
      std::optional<Array> l = labels(p->input(0), depth + 1);
      if (!l || l->size() != shape_size(*shape)) return std::nullopt;
      got = l->reshape(*shape);
    } else {
      // Other producers end the walk: the tensor becomes a source and all its values get its
      // label.
      const auto [it, fresh] = index.try_emplace(t, static_cast<int32_t>(out.tensors.size()));
      if (fresh) out.tensors.push_back(t);
      Array a(DType::int32, *shape);
      std::fill_n(a.mutable_data<int32_t>(), a.size(), it->second);
      return a;
    }
    // The moved labels must arrive in the shape that the graph records, or label positions would
    // no longer match value positions.
    if (got->shape() != *shape) return std::nullopt;
    return got;
  }
};

// The samples of a flattened output: its size over one sample's, which must divide it.
size_t samples_in(size_t values, size_t per_sample, const std::string& output) {
  if (per_sample == 0 || values % per_sample != 0)
    fail("The values of '{}' ({}) are not a whole number of samples of {} values", output, values, per_sample);
  return values / per_sample;
}

}  // namespace

std::optional<Shape> set_sizes(const IRGraph& ir, const std::string& name, int64_t set) {
  if (!ir.dynamic_shapes || set < 0) return std::nullopt;
  const auto it = ir.dynamic_shapes->find(name);
  const auto k = static_cast<size_t>(set);
  if (it == ir.dynamic_shapes->end() || k >= it->second.size() || !it->second[k]) return std::nullopt;
  Shape s;
  for (const Dim& d : *it->second[k]) {
    const std::optional<int64_t> v = d.as_int();
    if (!v || *v < 0) return std::nullopt;
    s.push_back(*v);
  }
  return s;
}

std::optional<JoinedSources> joined_sources(const IRGraph& ir, const std::string& output, std::optional<int64_t> set) {
  JoinedSources s;
  Labeller l{ir, set, s, {}};
  std::optional<Array> labels = l.labels(output, 0);
  // Without a Concat on the way there is nothing joined, even if labelling succeeded.
  if (!labels || s.concats.empty()) return std::nullopt;
  const int32_t* p = labels->data<int32_t>();
  s.of_value.assign(p, p + labels->size());
  return s;
}

std::vector<int> range_classes(const std::vector<double>& spans, int* classes) {
  std::vector<size_t> by_span(spans.size());
  std::iota(by_span.begin(), by_span.end(), size_t{0});
  // Widest span first, so each class is opened by its widest member. If the ratio were 4, spans
  // 100, 30 and 20 would go: 30 * 4 = 120, not below 100, same class; 20 * 4 = 80, below 100, new
  // class.
  std::stable_sort(by_span.begin(), by_span.end(), [&](size_t a, size_t b) { return spans[a] > spans[b]; });
  std::vector<int> class_of(spans.size(), -1);
  int n = 0;
  double top = 0;
  for (size_t t : by_span) {
    // The test is against the class's widest span, not the previous one, so small steps can't add
    // up within a class. n == 0 opens the first class even when all spans are 0.
    if (n == 0 || spans[t] * kJoinedRangeRatio < top) {
      ++n;
      top = spans[t];
    }
    class_of[t] = n - 1;
  }
  *classes = n;
  return class_of;
}

std::vector<std::string> joining_tensors(const IRGraph& ir, const std::string& output, const JoinedSources& sources,
                                         const std::vector<std::string>& from) {
  const std::unordered_set<std::string> joined(sources.tensors.begin(), sources.tensors.end());
  const std::unordered_set<std::string> wanted(from.begin(), from.end());
  // Whether a tensor of the tree holds values of `from`, found once per tensor.
  std::unordered_map<std::string, bool> holds;
  std::vector<std::string> out;
  const auto visit = [&](const auto& self, const std::string& t, int depth) -> bool {
    // Joined tensors end the walk and are not listed themselves; the list holds the output and
    // what lies between.
    if (joined.contains(t)) return wanted.contains(t);
    if (const auto it = holds.find(t); it != holds.end()) return it->second;
    bool any = false;
    if (depth <= 256)
      for (const onnx::NodeProto* p : ir.pre_nodes(t)) {
        if (p->op_type() == "Concat") {
          // The recursive call stands left of || so that it runs for each input; with `any` first,
          // a hit would skip the remaining inputs and their tensors would go unlisted.
          for (const std::string& in : p->input()) any = self(self, in, depth + 1) || any;
        } else if (p->input_size() > 0) {
          any = self(self, p->input(0), depth + 1) || any;
        }
      }
    holds.emplace(t, any);
    if (any) out.push_back(t);
    return any;
  };
  visit(visit, output, 0);
  const auto at = [&](const std::string& t) {
    const std::vector<const onnx::NodeProto*> p = ir.pre_nodes(t);
    return p.empty() ? int64_t{-1} : ir.index(*p.front());
  };
  std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) { return at(a) < at(b); });
  return out;
}

std::vector<OutputPart> output_parts(const JoinedSources& sources, const Array& reference) {
  const size_t per = sources.of_value.size();
  if (sources.tensors.size() < 2 || per == 0) return {};
  const std::vector<double> ref = reference.to_vector<double>();
  const size_t n = samples_in(ref.size(), per, "the joined output");
  const size_t k = sources.tensors.size();
  std::vector<double> lo(k, std::numeric_limits<double>::infinity()), hi(k, -std::numeric_limits<double>::infinity());
  for (size_t s = 0; s < n; ++s)
    for (size_t i = 0; i < per; ++i) {
      const double v = ref[s * per + i];
      // A single infinity would make the span infinite and distort the classes. A source without
      // finite values keeps lo above hi and gets span 0.
      if (!std::isfinite(v)) continue;
      const size_t t = static_cast<size_t>(sources.of_value[i]);
      lo[t] = std::min(lo[t], v);
      hi[t] = std::max(hi[t], v);
    }
  std::vector<double> spans(k);
  for (size_t t = 0; t < k; ++t) spans[t] = hi[t] >= lo[t] ? hi[t] - lo[t] : 0.0;
  int classes = 0;
  const std::vector<int> class_of = range_classes(spans, &classes);
  if (classes < 2) return {};
  // The parts in the order of their first value.
  std::vector<int> part_of_class(static_cast<size_t>(classes), -1);
  std::vector<OutputPart> parts;
  // Positions are those within one sample. For labels 0 0 1 0 with the two sources in different
  // classes, the first part gets positions 0, 1, 3 and the second gets 2.
  for (size_t i = 0; i < per; ++i) {
    const size_t t = static_cast<size_t>(sources.of_value[i]);
    int& p = part_of_class[static_cast<size_t>(class_of[t])];
    if (p < 0) {
      p = static_cast<int>(parts.size());
      parts.emplace_back();
      parts.back().lo = std::numeric_limits<double>::infinity();
      parts.back().hi = -std::numeric_limits<double>::infinity();
    }
    OutputPart& part = parts[static_cast<size_t>(p)];
    part.positions.push_back(static_cast<int64_t>(i));
    if (std::find(part.tensors.begin(), part.tensors.end(), sources.tensors[t]) == part.tensors.end()) {
      part.tensors.push_back(sources.tensors[t]);
      part.lo = std::min(part.lo, lo[t]);
      part.hi = std::max(part.hi, hi[t]);
    }
  }
  for (OutputPart& part : parts) {
    part.name = part.tensors.size() == 1 ? part.tensors[0]
                                         : fmt::format("{} and {} more", part.tensors[0], part.tensors.size() - 1);
    if (part.lo > part.hi) part.lo = part.hi = 0;
  }
  return parts;
}

std::string figure_subject(const OutputFigure& f) {
  std::string s =
      f.part.empty() ? fmt::format("'{}'", f.output) : fmt::format("the part '{}' of '{}'", f.part, f.output);
  if (f.shape_set) s += fmt::format(" at shape set {}", *f.shape_set);
  return s;
}

const OutputFigure& worst_figure(const std::vector<OutputFigure>& figures) {
  if (figures.empty()) fail("No figure to judge: the model has no output");
  const OutputFigure* w = &figures.front();
  // The strict comparison keeps the first of equal figures. The result refers into `figures`,
  // which has to outlive it.
  for (const OutputFigure& f : figures)
    if (f.distance > w->distance) w = &f;
  return *w;
}

// Cosine distance within 0..2, where scale doesn't count: (3, 4) against (4, 3) has uv 24, uu 25,
// vv 25 and gives 1 - 24 / 25 = 0.04, while (1, 1) against (2, 2) gives 0.
double judged_distance(const double* u, const double* v, size_t n) {
  double uv = 0, uu = 0, vv = 0;
  for (size_t i = 0; i < n; ++i) {
    uv += u[i] * v[i];
    uu += u[i] * u[i];
    vv += v[i] * v[i];
  }
  // NaN or infinite input, or squares that overflow, count as the largest distance, so
  // worst_figure has a number to compare.
  if (!std::isfinite(uv) || !std::isfinite(uu) || !std::isfinite(vv)) return 2.0;
  // Zero vectors have no direction: two of them agree fully, one against a nonzero vector counts
  // as unrelated. Empty input also ends here with 0.
  if (uu == 0 && vv == 0) return 0.0;
  if (uu == 0 || vv == 0) return 1.0;
  // Two roots are multiplied because uu * vv could overflow where each alone is finite.
  const double d = 1.0 - uv / (std::sqrt(uu) * std::sqrt(vv));
  return std::isfinite(d) ? std::clamp(d, 0.0, 2.0) : 2.0;
}

OutputJudge::OutputJudge(const IRGraph& ir) {
  const int64_t sets = std::max<int64_t>(ir.n_dynamic, 0);
  // Slot 0 holds the sources for no set and slot k + 1 those for set k, so n_dynamic 2 makes three
  // slots. Both parts and reference use the same shift.
  sources_.resize(static_cast<size_t>(sets) + 1);
  for (int64_t k = -1; k < sets; ++k)
    for (const std::string& out : ir.outputs)
      if (std::optional<JoinedSources> s = joined_sources(ir, out, k < 0 ? std::nullopt : std::optional<int64_t>(k)))
        sources_[static_cast<size_t>(k + 1)].insert_or_assign(out, std::move(*s));
}

std::vector<OutputPart> OutputJudge::parts(const std::string& name, const Array& reference,
                                           std::optional<int64_t> set) const {
  const size_t k = set ? static_cast<size_t>(*set) + 1 : 0;
  if (k >= sources_.size()) return {};
  const auto it = sources_[k].find(name);
  return it == sources_[k].end() ? std::vector<OutputPart>{} : output_parts(it->second, reference);
}

OutputReference OutputJudge::reference(const std::vector<std::string>& names, const std::vector<Array>& reference,
                                       std::optional<int64_t> set) const {
  if (reference.size() != names.size())
    fail("{} outputs named and {} reference arrays: they can't be judged", names.size(), reference.size());
  OutputReference r;
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<double> values = reference[i].to_vector<double>();
    r.sizes_.push_back(values.size());
    const std::vector<OutputPart> ps = parts(names[i], reference[i], set);
    // Without parts the unit covers the whole output, marked by an empty `at`, which judge tests
    // for.
    if (ps.empty()) {
      r.units_.push_back({i, names[i], "", {}, std::move(values), set});
      continue;
    }
    const size_t k = set ? static_cast<size_t>(*set) + 1 : 0;
    const size_t per = sources_[k].at(names[i]).of_value.size();
    const size_t n = samples_in(values.size(), per, names[i]);
    for (const OutputPart& p : ps) {
      OutputReference::Unit u{i, names[i], p.name, {}, {}, set};
      u.at.reserve(p.positions.size() * n);
      // The positions of one sample are repeated for each: {4, 5} with per 6 and two samples gives
      // 4, 5, 10, 11.
      for (size_t s = 0; s < n; ++s)
        for (int64_t j : p.positions) u.at.push_back(static_cast<int64_t>(s * per) + j);
      u.values.reserve(u.at.size());
      for (int64_t j : u.at) u.values.push_back(values[static_cast<size_t>(j)]);
      r.units_.push_back(std::move(u));
    }
  }
  return r;
}

std::vector<OutputFigure> OutputReference::judge(const std::vector<Array>& got) const {
  if (got.size() != sizes_.size())
    fail("{} computed outputs for a reference of {}: they can't be judged", got.size(), sizes_.size());
  std::vector<std::vector<double>> values(got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // All outputs are converted and size-checked first, as the units index into them without
    // further tests.
    values[i] = got[i].to_vector<double>();
    if (values[i].size() != sizes_[i])
      fail("Output {} holds {} values, its reference {}: they can't be compared", i, values[i].size(), sizes_[i]);
  }
  std::vector<OutputFigure> figures;
  figures.reserve(units_.size());
  std::vector<double> picked;
  for (const Unit& u : units_) {
    const std::vector<double>& g = values[u.output];
    const double* v = g.data();
    if (!u.at.empty()) {
      // The buffer is reused from unit to unit, so v holds only until the next resize. Its values
      // follow the order of u.values.
      picked.resize(u.at.size());
      for (size_t j = 0; j < u.at.size(); ++j) picked[j] = g[static_cast<size_t>(u.at[j])];
      v = picked.data();
    }
    figures.push_back({u.name, u.part, u.shape_set, judged_distance(u.values.data(), v, u.values.size())});
  }
  return figures;
}

std::vector<OutputFigure> OutputJudge::judge(const std::vector<std::string>& names, const std::vector<Array>& reference,
                                             const std::vector<Array>& got, std::optional<int64_t> set) const {
  // The parameter `reference` hides the method of that name, hence this->. The reference units are
  // rebuilt on each call; keeping an OutputReference avoids that for repeated comparisons.
  return this->reference(names, reference, set).judge(got);
}

}  // namespace vexa
