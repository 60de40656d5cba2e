// The rules' shared matching helpers: names, attributes, shapes, operands, arrays, Reshape
// and Slice algebra, quantisation records.
#include "vexa/rules/common/helpers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "support/error.h"
#include "support/value.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

// The caller's source location is passed on to the logger instead of the position of this helper.
void warn_rule_left_out_for_dynamic_input(std::string_view rule, std::source_location loc) {
  VEXALog::w(fmt::format("The 'dynamic_input' function is enabled, disable {}! The build leaves it out by itself: "
                         "nothing needs to be set.",
                         rule),
             true, false, loc);
}

namespace {

// One dimension without a fixed integer makes the whole result none. An empty list gives an empty
// Shape, which stands for a scalar rather than an unknown shape.
std::optional<Shape> fixed_dims(const DimList& dims) {
  Shape out;
  for (const auto& d : dims) {
    if (!std::holds_alternative<int64_t>(d)) return std::nullopt;
    out.push_back(std::get<int64_t>(d));
  }
  return out;
}

// Rebuilds lists, tuples and maps level by level and copies arrays explicitly, so that editing a
// duplicated record cannot reach nested data of its source. Other kinds are returned as they are.
Value deep_copy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::list: {
      List out;
      for (const auto& x : v.as_list()) out.push_back(deep_copy(x));
      return out;
    }
    case Value::Kind::tuple: {
      std::vector<Value> out;
      for (const auto& x : v.as_tuple()) out.push_back(deep_copy(x));
      return Tuple(std::move(out));
    }
    case Value::Kind::map: {
      Map out;
      for (const auto& [k, x] : v.as_map()) out.insert_or_assign(k, deep_copy(x));
      return out;
    }
    case Value::Kind::array: return v.as_array().copy();
    default: return v;
  }
}

}  // namespace

bool name_in_graph(const IRGraph& ir, std::string_view name) {
  // The indexes take different key types, hence the string made here. A name counts as taken if a
  // tensor, a node or a constant has it.
  const std::string key(name);
  // Nodes inserted since the last rebuild are not in `nodes` yet; the name index has them.
  return ir.operands.contains(key) || ir.nodes.contains(name) || ir.is_const(key) || ir.has_node_name(key);
}

bool is_read(const IRGraph& ir, std::string_view name) {
  // A graph output counts as read even when no node consumes it, because its value leaves the
  // graph.
  return ir.is_graph_output(name) || !ir.next_nodes(name).empty();
}

std::optional<Ints> perm_of(const IRGraph& ir, const onnx::NodeProto& node) {
  std::optional<Ints> p = attr<Ints>(ir, node, "perm");
  // An empty perm is reported like a missing one, so callers have one case to handle instead of
  // two.
  if (!p || p->empty()) return std::nullopt;
  return p;
}

// Each entry must lie in range and be new. With as many entries as axes, that means each axis
// occurs once: [0, 2, 1] passes, [0, 0, 1] stops at the second 0. Negative axes are refused, and
// an empty perm passes.
bool is_permutation(const Ints& perm) {
  std::vector<bool> seen(perm.size(), false);
  for (int64_t p : perm) {
    if (p < 0 || p >= static_cast<int64_t>(perm.size()) || seen[static_cast<size_t>(p)]) return false;
    seen[static_cast<size_t>(p)] = true;
  }
  return true;
}

// Returns the reason a perm cannot be used, or none when it can. With a rank given, the length
// must match as well; without one, the entries alone are judged.
std::optional<std::string> perm_fault(const std::optional<Ints>& perm, const onnx::NodeProto& tp,
                                      std::optional<size_t> rank) {
  if (!perm) return fmt::format("the perm of '{}' is not known", tp.name());
  const bool usable = is_permutation(*perm) && (!rank || perm->size() == *rank);
  if (usable) return std::nullopt;
  if (rank) return fmt::format("the perm {} of '{}' is no permutation of {} axes", *perm, tp.name(), *rank);
  return fmt::format("the perm {} of '{}' is no permutation", *perm, tp.name());
}

// The perm must already be a valid permutation, since its entries are used as indexes unchecked.
// For [2, 0, 1] the loop sets inv[2]=0, inv[0]=1 and inv[1]=2, giving [1, 2, 0].
Ints inverse_perm(const Ints& perm) {
  Ints inv(perm.size());
  for (size_t i = 0; i < perm.size(); ++i) inv[static_cast<size_t>(perm[i])] = static_cast<int64_t>(i);
  return inv;
}

// fixed_ is computed from the member dims_, not from the parameter, which has been moved from.
// This needs dims_ to be declared before fixed_ in the class.
StaticShape::StaticShape(DimList dims) : dims_(std::move(dims)), fixed_(all_values(*dims_)) {}

// None means the rank is unknown; a scalar has the known rank 0.
std::optional<size_t> StaticShape::rank() const {
  if (!dims_) return std::nullopt;
  return dims_->size();
}

std::optional<Shape> StaticShape::sizes() const {
  // Past this test every dimension has a value, so value() below can be called without further
  // checks.
  if (!fixed()) return std::nullopt;
  Shape out;
  out.reserve(dims_->size());
  for (const Dim& d : *dims_) out.push_back(d.value());
  return out;
}

StaticShape shape_of(const IRGraph& ir, std::string_view name) {
  std::optional<DimList> dims = ir.get_shape(name);
  // An unknown shape becomes a default StaticShape, which has no rank, rather than one with an
  // empty dimension list.
  if (!dims) return {};
  return StaticShape(std::move(*dims));
}

// Returns none when both operands have the layout the message describes, otherwise the reason. A
// node with fewer than two inputs gives none too, so callers must not take none as proof that both
// operands exist.
std::optional<std::string> uxmatmul_operand_fault(const IRGraph& ir, const onnx::NodeProto& mm) {
  if (mm.input_size() < 2) return std::nullopt;
  const StaticShape a = shape_of(ir, mm.input(0)), b = shape_of(ir, mm.input(1));
  const auto str = [](const StaticShape& s) {
    return s.ranked() ? dims_str(*s.dims()) : std::string("of unknown shape");
  };
  const auto laid_out = [](const StaticShape& s) {
    return s.ranked() && s.dims()->size() == 4 && (*s.dims())[2] == Dim(int64_t{1});
  };
  // One K: the same size, or the same named symbol.
  const auto one_k = [](const Dim& x, const Dim& y) {
    // Two unnamed symbols may compare equal without standing for the same size, so equality alone
    // is not enough when there is no value.
    return x == y && (x.has_value() || (x.is_symbol() && !x.symbol().empty()));
  };
  // A of [2, 8, 1, 16] with B of [3, 8, 1, 5] is accepted, because axis 1 is 8 in both. With B of
  // [3, 4, 1, 5] the sizes 8 and 4 differ and the reason is returned.
  if (laid_out(a) && laid_out(b) && one_k((*a.dims())[1], (*b.dims())[1])) return std::nullopt;
  return fmt::format(
      "the uxMatMul '{}' takes A '{}' {} and B '{}' {}, not known as [bA, K, 1, N] and [bB, K, 1, M] of one K, so "
      "its product is not the one this rewrite pictures",
      mm.name(), mm.input(0), str(a), mm.input(1), str(b));
}

StaticShape recorded_shape(const IRGraph& ir, std::string_view name) {
  if (name.empty()) return {};
  StaticShape s = shape_of(ir, name);
  // A rank-0 record on a tensor that is not constant is treated as unknown, so callers do not rely
  // on it as a real scalar shape.
  if (s.scalar() && !ir.is_const(name)) return {};
  return s;
}

// Finds a constant among exactly two inputs and reports its value with both positions and names.
// bind answers for one assignment of the positions and gives none if position c is not constant;
// order selects which helper tries the assignments.
std::optional<ConstOperand> const_operand(const IRGraph& ir, const onnx::NodeProto& node, Operands order) {
  if (node.input_size() != 2) return std::nullopt;
  const auto bind = [&](int other, int c) -> std::optional<ConstOperand> {
    std::optional<Array> value = ir.const_input(node, c);
    if (!value) return std::nullopt;
    return ConstOperand{c, other, node.input(c), node.input(other), std::move(*value)};
  };
  if (order == Operands::either) return either_order(bind);
  return commute(node, bind);
}

// True when the readers of all the node's outputs are in the given list. Being a graph output
// counts as a read from outside. The list must hold pointers to the graph's own nodes, as
// next_nodes returns them.
bool read_only_by(const IRGraph& ir, const onnx::NodeProto& node, const std::vector<const onnx::NodeProto*>& inside) {
  for (const std::string& out : node.output()) {
    if (out.empty()) continue;
    if (ir.is_graph_output(out)) return false;
    for (const onnx::NodeProto* r : ir.next_nodes(out))
      if (!contains(inside, r)) return false;
  }
  return true;
}

bool reads_stay_inside(const IRGraph& ir, const std::vector<const onnx::NodeProto*>& nodes) {
  // The last node is exempt, since its outputs are the result of the matched group and may be read
  // anywhere. Writing i + 1 < size() also avoids the wrap-around of size() - 1 on an empty list.
  for (size_t i = 0; i + 1 < nodes.size(); ++i)
    if (!read_only_by(ir, *nodes[i], nodes)) return false;
  return true;
}

Array filled(DType dtype, const Shape& shape, double value) {
  // Fills in float64 and converts once at the end, so one loop serves every dtype. Integers beyond
  // 2^53 are not all exact on this path.
  Array a(DType::float64, shape);
  for (double& v : a.mutable_values<double>()) v = value;
  return a.astype(dtype);
}

// The empty domain and "ai.onnx" are two spellings of the default ONNX domain. The graph's own
// opset is the fallback when the model imports neither.
int64_t default_opset(const IRGraph& ir) {
  for (const auto& o : ir.model.opset_import())
    if (o.domain().empty() || o.domain() == "ai.onnx") return o.version();
  return ir.opset;
}

// Turns negative indices into positions from the start. With extent 4, [-1, 0] becomes [3, 0],
// while 4 or -5 makes the whole result none. With extent 0, any index at all is refused.
std::optional<Ints> positions_on_axis(const Array& indices, int64_t extent) {
  Ints out = indices.to_vector<int64_t>();
  for (int64_t& v : out) {
    if (v < -extent || v >= extent) return std::nullopt;
    if (v < 0) v += extent;
  }
  return out;
}

// Rounds the reference as the array's own elements were rounded. 0.1 in float32 is not the double
// 0.1, so without this a comparison with a zero tolerance would fail on a matching constant.
double in_dtype(DType dtype, double ref) {
  if (!is_float_dtype(dtype)) return ref;
  return Array::scalar(ref).astype(dtype).to_vector<double>()[0];
}

std::optional<double> scalar_value(const IRGraph& ir, std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::optional<Array> c = ir.get_const(name);
  // The element count decides, not the rank, so a constant of shape [1, 1] counts as a scalar
  // here.
  if (!c || c->size() != 1) return std::nullopt;
  return c->to_vector<double>()[0];
}

// The closeness test itself is that of all_near, including its rounding of ref to the constant's
// dtype. A name that is empty or not constant gives false.
bool scalar_near(const IRGraph& ir, std::string_view name, double ref, double tol) {
  if (name.empty()) return false;
  const std::optional<Array> c = ir.get_const(name);
  return c && c->size() == 1 && all_near(*c, ref, tol);
}

bool all_near(const Array& a, double ref, double tol) {
  // Without this an empty array would pass, as all_of holds for an empty range. A NaN element
  // fails the test below, because a comparison with NaN is false.
  if (a.size() == 0) return false;
  const double want = in_dtype(a.dtype(), ref);
  const std::vector<double> values = a.to_vector<double>();
  return std::all_of(values.begin(), values.end(), [&](double x) { return std::abs(x - want) <= tol; });
}

// Compares exactly and, unlike all_near, does not round v to the array's dtype: 0.1 does not match
// a float32 0.1, whereas 0.5 does. An empty array gives false.
bool all_equal(const Array& a, double v) {
  const std::vector<double> values = a.to_vector<double>();
  return !values.empty() && std::all_of(values.begin(), values.end(), [v](double x) { return x == v; });
}

// For each axis of merged, lists the consecutive axes of split whose product it is. Merged [6, 4]
// and split [2, 3, 4] give [[0, 1], [2]]. None means the shapes are not related by fusing
// neighbouring axes.
std::optional<AxisMap> calc_map_fuse(const Shape& merged, const Shape& split) {
  if (merged.empty() || split.empty()) return std::nullopt;
  auto positive = [](int64_t d) { return d > 0; };
  // Zero and negative sizes are refused, as a product holding a zero no longer tells where one
  // group ends and the next begins.
  if (!std::all_of(merged.begin(), merged.end(), positive) || !std::all_of(split.begin(), split.end(), positive))
    return std::nullopt;
  const size_t na = merged.size(), nb = split.size();
  AxisMap map(na);
  size_t j = 0;
  for (size_t i = 0; i < na; ++i) {
    auto& group = map[i];
    int64_t prod = 1;
    while (j < nb && prod < merged[i]) {
      // Dividing instead of multiplying keeps the product from overflowing. For merged [4, 6] and
      // split [3, 8], axis 0 gives a product of 3; then 8 exceeds 4 / 3 = 1, so the second axis
      // would cross the border.
      if (split[j] > merged[i] / prod) return std::nullopt;  // axis j straddles two axes
      prod *= split[j];
      group.push_back(static_cast<int64_t>(j++));
    }
    // Reached with a smaller product when split runs out or its axes do not multiply up to the
    // size: merged [6] with split [4] stops at 4.
    if (prod != merged[i]) return std::nullopt;
    // An extent-1 axis pairs with one of split's; further ones stay with this group unless
    // the next axis is an extent-1 axis that takes them.
    if (merged[i] == 1 && j < nb && split[j] == 1) group.push_back(static_cast<int64_t>(j++));
    // Merged [2, 3] with split [2, 1, 3] gives [[0, 1], [2]], while merged [2, 1, 3] gives [[0],
    // [1], [2]], as the extent-1 axis waits for its partner. An extent-1 axis of merged without a
    // partner gets an empty group.
    bool next_is_one = i + 1 < na && merged[i + 1] == 1;
    while (j < nb && split[j] == 1 && !next_is_one) group.push_back(static_cast<int64_t>(j++));
  }
  // Axes of split left over mean that its total size is larger than that of merged.
  if (j != nb) return std::nullopt;
  return map;
}

std::optional<AxisMap> calc_map_fuse(const DimList& merged, const DimList& split) {
  auto a = fixed_dims(merged), b = fixed_dims(split);
  if (!a || !b) return std::nullopt;
  return calc_map_fuse(*a, *b);
}

// Removes the entries of a Slice that leave their axis unchanged, editing the lists in place. Null
// lists are passed over. Without both shapes, or with shapes of different rank, nothing is
// removed.
void remove_slice_invalid_param(std::vector<int64_t>* starts, std::vector<int64_t>* ends, std::vector<int64_t>& axes,
                                std::vector<int64_t>* steps, const std::optional<DimList>& i_shape,
                                const std::optional<DimList>& o_shape) {
  const size_t n = axes.size();
  auto check = [n](const std::vector<int64_t>* list, const char* what) {
    if (list && list->size() != n) fail("Slice parameters out of step: {} {} for {} axes", list->size(), what, n);
  };
  // The lengths are checked before the shapes are looked at, so lists out of step fail even where
  // nothing would be removed. The indexing by k below depends on this.
  check(starts, "starts");
  check(ends, "ends");
  check(steps, "steps");
  if (!i_shape || !o_shape || i_shape->size() != o_shape->size()) return;
  const auto rank = static_cast<int64_t>(i_shape->size());
  std::vector<bool> keep(n, true);
  for (size_t k = 0; k < n; ++k) {
    // Negative axes count from the end. One still out of range is kept as it is, not dropped.
    int64_t a = axes[k] < 0 ? axes[k] + rank : axes[k];
    if (a < 0 || a >= rank) continue;
    const Dim& di = (*i_shape)[static_cast<size_t>(a)];
    const Dim& d_o = (*o_shape)[static_cast<size_t>(a)];
    // Equal fixed sizes before and after are required; a symbolic size leaves the entry in place.
    if (!std::holds_alternative<int64_t>(di) || di != d_o) continue;
    int64_t step = steps ? (*steps)[k] : 1;
    // With a positive step, an unchanged size means the whole axis was taken. A negative step can
    // keep the size and still reverse the data, as on an axis of 5 with step -1, so it goes only
    // when the extent is 1.
    if (step > 0 || std::get<int64_t>(di) == 1) keep[k] = false;
  }
  // If every entry is redundant the first one stays, so that the lists do not become empty.
  if (n > 0 && std::none_of(keep.begin(), keep.end(), [](bool b) { return b; })) keep[0] = true;
  // The same mask is applied to each list, which keeps starts, ends, axes and steps parallel.
  for (auto* list : {starts, ends, &axes, steps}) {
    if (!list) continue;
    std::vector<int64_t> kept;
    for (size_t k = 0; k < n; ++k)
      if (keep[k]) kept.push_back((*list)[k]);
    *list = std::move(kept);
  }
}

// Compares the shapes with their extent-1 axes left out, order kept. [1, 3, 1, 4] to [3, 4, 1] is
// a bypass; [3, 4] to [4, 3] is not, although the element count agrees.
bool reshape_is_bypass(const IRGraph&, const DimList& in_shape, const DimList& out_shape) {
  auto squeezed = [](const DimList& dims) {
    DimList out;
    for (const auto& d : dims)
      if (d != Dim(int64_t{1})) out.push_back(d);
    return out;
  };
  return squeezed(in_shape) == squeezed(out_shape);
}

bool reshape_is_bypass(const IRGraph& ir, const Shape& in_shape, const Shape& out_shape) {
  return reshape_is_bypass(ir, to_dims(in_shape), to_dims(out_shape));
}

// Copies a record under a new name and, unlike duplicate_par, also rewrites the name stored inside
// it. A record without such an entry does not gain one.
void copy_par(QuantTab& quant_tab, const std::string& new_name, const std::string& old_name) {
  if (new_name == old_name || !quant_tab.contains(old_name)) return;
  duplicate_par(quant_tab, new_name, old_name);
  QuantRecord& record = quant_tab.at(new_name);
  if (const std::string key(qkey::name); record.contains(key)) record.insert_or_assign(key, Value(new_name));
}

// Copies the record deeply and leaves its entries as they are, including a stored name. An
// existing record under new_name is replaced.
void duplicate_par(QuantTab& quant_tab, const std::string& new_name, const std::string& old_name) {
  auto it = quant_tab.find(old_name);
  if (it == quant_tab.end() || new_name == old_name) return;
  QuantRecord record;
  for (const auto& [key, value] : it->second) record.insert_or_assign(key, deep_copy(value));
  // The copy is complete before this insertion, which may move the table's storage and invalidate
  // it.
  quant_tab.insert_or_assign(new_name, std::move(record));
}

void clean_min_max(QuantTab& quant_tab, std::string_view name) {
  auto it = quant_tab.find(std::string(name));
  if (it == quant_tab.end()) return;
  // The entries are emptied rather than erased, so code that looks up the keys still finds them. A
  // missing key is not added.
  for (std::string_view k : {qkey::min, qkey::max})
    if (const std::string key(k); it->second.contains(key)) it->second.insert_or_assign(key, Value(List{}));
}

// Spreads per-channel values over a new channel count: old channel j moves to channel_map[j], and
// unmapped channels get 0. With map [2, 0] and 3 channels, min [-1, -2] becomes [-2, 0, -1]. Each
// map entry must lie in 0 to channels - 1, as it is used as an index unchecked.
void relay_channel_records(QuantTab& quant_tab, std::string_view name, const std::vector<int64_t>& channel_map,
                           int64_t channels) {
  auto it = quant_tab.find(std::string(name));
  if (it == quant_tab.end()) return;
  QuantRecord& par = it->second;
  const size_t n_old = channel_map.size();
  for (std::string_view key : {qkey::min, qkey::max, qkey::scale, qkey::zero_point, qkey::ori_min, qkey::ori_max}) {
    const Value* v = find_key(par, key);
    if (!v) continue;
    if (key == qkey::zero_point) {
      const std::vector<int64_t> old = get_ints(par, key, name);
      // A list whose length differs from the map, such as a single per-tensor value beside several
      // channels, is left alone.
      if (old.size() != n_old) continue;
      std::vector<int64_t> relaid(static_cast<size_t>(channels), 0);
      // Zero points are narrowed to 32 bits and the real values below are rounded to float, even
      // though the vectors hold wider types.
      for (size_t j = 0; j < n_old; ++j) relaid[static_cast<size_t>(channel_map[j])] = static_cast<int32_t>(old[j]);
      set_ints(par, key, relaid);
    } else {
      const std::vector<double> old = get_reals(par, key, name);
      if (old.size() != n_old) continue;
      std::vector<double> relaid(static_cast<size_t>(channels), 0.0);
      for (size_t j = 0; j < n_old; ++j)
        relaid[static_cast<size_t>(channel_map[j])] = static_cast<double>(static_cast<float>(old[j]));
      set_reals(par, key, relaid);
    }
  }
}

// Copies the record through copy_par, so the stored name follows, then multiplies min and max by
// factor. The other entries are copied unscaled.
void scale_par(QuantTab& quant_tab, const std::string& new_name, const std::string& old_name, double factor) {
  if (new_name == old_name || !quant_tab.contains(old_name)) return;
  copy_par(quant_tab, new_name, old_name);
  QuantRecord& record = quant_tab.at(new_name);
  for (std::string_view k : {qkey::min, qkey::max}) {
    const std::string key(k);
    if (!record.contains(key) || !record.at(key).is_list()) continue;
    List scaled;
    // Elements that are not numbers are passed through, so the list keeps its length.
    for (const Value& v : record.at(key).as_list()) scaled.push_back(v.is_number() ? Value(v.as_number() * factor) : v);
    record.insert_or_assign(key, Value(std::move(scaled)));
  }
}

namespace {

// The spatial sizes the windowed node (Conv, ConvTranspose, AveragePool, MaxPool) gives its
// output by the operator's definition from input dims `in`; none where an input size, the
// kernel or an attribute is unknown. A ceil_mode window must start inside the input or its
// leading padding; VALID windows never pass the input; a ConvTranspose under SAME padding
// gives the input's size times the stride.
std::optional<Shape> window_sizes(const IRGraph& ir, const onnx::NodeProto& nod, const std::optional<DimList>& in) {
  const std::string& op = nod.op_type();
  const bool conv = op == "Conv" || op == "ConvTranspose";
  if (!in || in->size() < 3) return std::nullopt;
  const size_t nd = in->size() - 2;
  // All spatial sizes must be known, which makes the value_or(0) in the loop below a formality.
  for (size_t a = 2; a < in->size(); ++a)
    if (!(*in)[a].has_value()) return std::nullopt;
  // A missing or empty list gives n copies of the default. A list of the wrong length gives none,
  // which ends the calculation further down.
  const auto ints = [&](std::string_view name, size_t n, int64_t dflt) -> std::optional<Ints> {
    const std::optional<Ints> v = attr<Ints>(ir, nod, name, false);
    if (!v || v->empty()) return Ints(n, dflt);
    if (v->size() != n) return std::nullopt;
    return v;
  };
  // The default 0 marks a kernel_shape that was not given, since a real kernel is at least 1.
  std::optional<Ints> k = ints("kernel_shape", nd, 0);
  if (k && k->front() == 0 && conv && nod.input_size() > 1) {
    // For Conv and ConvTranspose the kernel can be read from the weight, whose dimensions after
    // the first two are the kernel sizes: weight [16, 8, 3, 3] gives [3, 3].
    const std::optional<Shape> w = recorded_shape(ir, nod.input(1)).sizes();
    if (w && w->size() == nd + 2) k = Ints(w->begin() + 2, w->end());
  }
  const std::optional<Ints> s = ints("strides", nd, 1), d = ints("dilations", nd, 1);
  const std::string auto_pad = attr<std::string>(ir, nod, "auto_pad").value_or("NOTSET");
  const bool same = auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER";
  // Explicit pads matter under NOTSET alone; the automatic modes start from zero here. The list
  // holds all leading pads first and then all trailing ones, hence the nd + a below.
  const std::optional<Ints> pads = auto_pad == "NOTSET" ? ints("pads", 2 * nd, 0) : Ints(2 * nd, 0);
  const std::optional<Ints> out_pad = ints("output_padding", nd, 0);
  if (!k || !s || !d || !pads || !out_pad) return std::nullopt;
  // An explicit output_shape settles the sizes of a ConvTranspose, so the formula is bypassed.
  if (op == "ConvTranspose")
    if (const std::optional<Ints> shape = attr<Ints>(ir, nod, "output_shape", false); shape && !shape->empty())
      return shape->size() == nd ? std::optional<Shape>(*shape) : std::nullopt;
  const bool ceil = !conv && auto_pad == "NOTSET" && int_attr(ir, nod, "ceil_mode").value_or(0) != 0;
  Shape out(nd);
  for (size_t a = 0; a < nd; ++a) {
    const int64_t n = (*in)[a + 2].value_or(0), st = (*s)[a], pb = (*pads)[a], pe = (*pads)[nd + a];
    // Also refuses a pooling node without kernel_shape, whose kernel is still 0 at this point.
    if ((*k)[a] < 1 || st < 1 || (*d)[a] < 1) return std::nullopt;
    // The span one window covers including the gaps of dilation: kernel 3 with dilation 2 covers 5
    // positions.
    const int64_t extent = ((*k)[a] - 1) * (*d)[a] + 1;
    if (op == "ConvTranspose") {
      // Input 4, stride 2, kernel 4, pads 1 and 1 and no output padding give 2 * 3 + 0 + 4 - 1 - 1
      // = 8.
      out[a] = same ? n * st : st * (n - 1) + (*out_pad)[a] + extent - pb - pe;
      continue;
    }
    if (same) {
      // SAME padding gives the input size over the stride, rounded up: 5 with stride 2 gives 3.
      out[a] = (n + st - 1) / st;
      continue;
    }
    const int64_t span = n + pb + pe - extent;
    // The window is larger than the padded input, so it fits nowhere. The test also keeps a
    // negative number out of the integer division below.
    if (span < 0) return std::nullopt;
    // Input 7, kernel 3, stride 2 and no pads leave a span of 4, so 4 / 2 + 1 = 3 windows.
    out[a] = (ceil ? (span + st - 1) / st : span / st) + 1;
    // Input 5, kernel 1, stride 3 and no pads first give 3 windows under ceil_mode, starting at 0,
    // 3 and 6. The last starts past the input, so 2 remain.
    if (ceil && (out[a] - 1) * st >= n + pb) --out[a];
  }
  return out;
}

}  // namespace

// Returns a reason when the recorded shape of tensor contradicts the window that produces its
// sizes, or cannot be checked against it. None means no contradiction was found, which includes
// tensors that could not be traced back. The first loop walks up to the window, the second carries
// its axes down again, and the lambda compares the sizes.
std::optional<std::string> record_disagrees(const IRGraph& ir, std::string_view tensor) {
  // Back to the windowed node through nodes whose output has the shape of their first input,
  // through elementwise nodes whose other operands are constants and through Transposes: the
  // asked tensor's record holds the window's sizes on the axes these move them to, except
  // where a constant broadcasts an axis to its own extent.
  // One-input elementwise nodes.
  static constexpr std::string_view kKeepShape[] = {"Identity",   "Dropout", "Relu",      "LeakyRelu",
                                                    "Clip",       "Sigmoid", "Tanh",      "Neg",
                                                    "Abs",        "Sqrt",    "Exp",       "Log",
                                                    "Erf",        "Cast",    "HardSwish", "HardSigmoid",
                                                    "Softplus",   "Not",     "Floor",     "Ceil",
                                                    "Reciprocal", "Sin",     "Cos",       "Tan",
                                                    "Asin",       "Acos",    "Atan",      "Sinh",
                                                    "Cosh",       "Asinh",   "Acosh",     "Atanh",
                                                    "Round",      "Sign",    "IsNaN",     "IsInf",
                                                    "Elu",        "Selu",    "Celu",      "Softsign",
                                                    "Mish",       "Gelu",    "Shrink",    "ThresholdedRelu"};
  // Their other inputs are parameters that broadcast into the first.
  static constexpr std::string_view kFirstShape[] = {"PRelu",
                                                     "Softmax",
                                                     "LogSoftmax",
                                                     "Hardmax",
                                                     "LRN",
                                                     "BatchNormalization",
                                                     "InstanceNormalization",
                                                     "LayerNormalization",
                                                     "LpNormalization",
                                                     "MeanVarianceNormalization"};
  static constexpr std::string_view kBroadcast[] = {
      "Add", "Sub",  "Mul",   "Div",   "Pow",  "Max",         "Min",     "Mod",
      "Sum", "Mean", "Where", "Equal", "Less", "LessOrEqual", "Greater", "GreaterOrEqual",
      "And", "Or",   "Xor"};
  // Each entry pairs a tensor with its writer. The first is the asked tensor, the last the first
  // output of the node where the walk stopped.
  std::vector<std::pair<std::string, const onnx::NodeProto*>> path;
  const onnx::NodeProto* w = nullptr;
  for (std::string t(tensor); !ir.is_const(t);) {
    const std::vector<const onnx::NodeProto*> writers = ir.pre_nodes(t);
    // The tensor must have one writer and be its first output, because the shape rules used here
    // speak of first outputs.
    if (writers.size() != 1 || writers.front()->output(0) != t) return std::nullopt;
    const onnx::NodeProto& k = *writers.front();
    path.emplace_back(t, &k);
    if ((in_ops(kKeepShape, k.op_type()) || in_ops(kFirstShape, k.op_type()) || k.op_type() == "Transpose") &&
        k.input_size() >= 1) {
      t = k.input(0);
      continue;
    }
    // One operand may be computed, the rest must be constant, otherwise the sizes could come from
    // either side. Add(x, x) is refused as well, since x is counted twice.
    if (in_ops(kBroadcast, k.op_type())) {
      const std::string* data = nullptr;
      int computed = 0;
      for (const std::string& i : k.input())
        if (!ir.is_const(i)) {
          data = &i;
          ++computed;
        }
      if (computed != 1) return std::nullopt;
      t = *data;
      continue;
    }
    w = &k;
    break;
  }
  // Still null when the walk ended at a constant. Otherwise w is the first node the walk could not
  // pass, which need not be a window; its type is tested next.
  if (!w) return std::nullopt;
  const std::string& op = w->op_type();
  if (op != "Conv" && op != "ConvTranspose" && op != "AveragePool" && op != "MaxPool") return std::nullopt;
  const std::optional<DimList> in = shape_of(ir, w->input(0)).dims();
  if (!in || in->size() < 3) return std::nullopt;
  // From the window's output on: where each spatial axis of the window stands in each tensor
  // (-1 once a constant of that extent above 1 broadcasts it: the records after it give that
  // extent, as the data does), and the tensor's rank.
  const size_t nd = in->size() - 2;
  std::vector<Ints> axes(path.size());
  std::vector<size_t> ranks(path.size());
  // Runs from the window's output towards the asked tensor. Entry i + 1 is the data input of node
  // i, so its axes and rank are the starting point for entry i.
  for (size_t i = path.size(); i-- > 0;) {
    const onnx::NodeProto& k = *path[i].second;
    if (i + 1 == path.size()) {
      axes[i].resize(nd);
      // The spatial axes follow batch and channel, so a rank-4 window output starts with [2, 3].
      std::iota(axes[i].begin(), axes[i].end(), int64_t{2});
      ranks[i] = in->size();
      continue;
    }
    axes[i] = axes[i + 1];
    ranks[i] = ranks[i + 1];
    if (k.op_type() == "Transpose") {
      const std::optional<Ints> perm = perm_of(ir, k);
      if (!perm || perm->size() != ranks[i] || !is_permutation(*perm)) return std::nullopt;
      // Output axis p of a Transpose holds input axis perm[p], so an axis moves to the place where
      // its number stands in perm. With [0, 2, 3, 1], axes 2 and 3 move to 1 and 2.
      for (int64_t& a : axes[i])
        if (a >= 0) a = std::find(perm->begin(), perm->end(), a) - perm->begin();
    } else if (in_ops(kBroadcast, k.op_type())) {
      std::vector<Shape> consts;
      for (const std::string& c : k.input()) {
        if (!ir.is_const(c)) continue;
        const std::optional<Shape> cs = known_dims(ir, c);
        if (!cs) return std::nullopt;
        consts.push_back(*cs);
        // A constant of higher rank raises the rank of the result, so the maximum is settled
        // before any axis is shifted.
        ranks[i] = std::max(ranks[i], cs->size());
      }
      for (int64_t& a : axes[i]) {
        if (a < 0) continue;
        // Broadcasting aligns shapes at their last axis: growing from rank 4 to 5 moves each axis
        // up by one.
        a += static_cast<int64_t>(ranks[i] - ranks[i + 1]);
        for (const Shape& cs : consts) {
          // j is the same axis counted in the constant, negative where the constant does not reach
          // that far. In rank 4, a constant [8, 1, 1] has extent 1 at axes 2 and 3 and changes
          // nothing, while a constant [5] marks axis 3 as broadcast.
          const int64_t j = a - static_cast<int64_t>(ranks[i] - cs.size());
          if (j >= 0 && cs[static_cast<size_t>(j)] != 1) a = -1;
          if (a < 0) break;
        }
      }
    }
  }
  const std::string& window_out = path.back().first;
  const std::string from =
      tensor == window_out ? std::string() : fmt::format(", which takes its sizes from '{}',", window_out);
  // The record of `tensor` against what the window gives, from the window's input dims `at_in`
  // and the record `rec` of one shape set (`set` names it in the reason).
  const auto disagrees = [&](const std::optional<DimList>& at_in, const std::optional<Shape>& rec,
                             const std::string& set) -> std::optional<std::string> {
    // Unknown or mismatched ranks leave nothing to compare; the axis positions found above would
    // not fit such a record.
    if (!at_in || at_in->size() != in->size() || !rec || rec->size() != ranks.front()) return std::nullopt;
    const std::optional<Shape> given = window_sizes(ir, *w, at_in);
    Shape recorded, gives;
    bool loose = false;
    for (size_t a = 0; a < nd; ++a) {
      // Axes a constant has broadcast are skipped, so they play no part in the sizes compared or
      // in the loose test.
      const int64_t at = axes.front()[a];
      if (at < 0) continue;
      recorded.push_back((*rec)[static_cast<size_t>(at)]);
      if (given) gives.push_back((*given)[a]);
      loose = loose || !(*at_in)[a + 2].has_value();
    }
    // Every spatial axis was broadcast by a constant, so the record says nothing about the window.
    if (recorded.empty()) return std::nullopt;
    // A fixed record of a window over sizes not fixed cannot be checked: it may hold for one
    // input size alone. (The other shape sets are looked at only for what they give.)
    if (loose && set.empty())
      return fmt::format(
          "'{}'{} is recorded of spatial size {}, but the {} '{}' reads '{}' of sizes not fixed, so the "
          "record may not be what it gives",
          tensor, from, recorded, op, w->name(), w->input(0));
    if (given && !loose && gives != recorded)
      return fmt::format(
          "'{}'{} is recorded of spatial size {}{}, but the {} '{}' gives {}, so the record is not the shape "
          "of its data",
          tensor, from, recorded, set, op, w->name(), gives);
    // Reached when the sizes agree, or when the window's result could not be worked out.
    return std::nullopt;
  };
  // The selected shapes are checked first, with an empty set name. That name is what allows the
  // report on sizes that are not fixed.
  if (std::optional<std::string> why = disagrees(in, known_dims(ir, tensor), "")) return why;
  // Every shape set's record: one that holds in the selected set may not in another, where the
  // window reads other sizes.
  if (!ir.dynamic_shapes) return std::nullopt;
  const auto in_sets = ir.dynamic_shapes->find(w->input(0)), rec_sets = ir.dynamic_shapes->find(std::string(tensor));
  // Both the window's input and the asked tensor need per-set shapes, as each comparison takes the
  // two from the same set.
  if (in_sets == ir.dynamic_shapes->end() || rec_sets == ir.dynamic_shapes->end()) return std::nullopt;
  // Index i names the same shape set in both lists; the walk ends with the shorter one.
  for (size_t i = 0; i < in_sets->second.size() && i < rec_sets->second.size(); ++i) {
    const std::optional<DimList>& rec = rec_sets->second[i];
    if (!rec) continue;
    // A record with a size that is not fixed gives none here, and the comparison then passes it
    // over.
    const std::optional<Shape> sizes = StaticShape(*rec).sizes();
    if (std::optional<std::string> why = disagrees(in_sets->second[i], sizes, fmt::format(" in shape set {}", i)))
      return why;
  }
  return std::nullopt;
}

}  // namespace vexa::rules
