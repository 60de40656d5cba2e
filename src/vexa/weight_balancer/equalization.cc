// The shared operations of the two equalisers: tables, searches, pair check, key values,
// reduction, factors and the scalings of either side.
#include "vexa/weight_balancer/equalization.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "support/array_math.h"
#include "support/error.h"
#include "vexa/quantizer/kl_search.h"

namespace vexa {

// ---- tables -------------------------------------------------------------------------------

const std::map<int64_t, std::vector<std::string_view>>& OPTIMIZATION_LAYERTYPE_CONFIG() {
  // Built once on first use and kept for the whole run, so references into it stay valid. The
  // listed operations let a positive per-channel factor through unchanged, as in Relu(s * x) = s *
  // Relu(x). Level 2 adds Add and Sub, which do so only when both operands carry the same factor;
  // pair_is_closed checks that.
  static const std::map<int64_t, std::vector<std::string_view>> table = [] {
    const std::vector<std::string_view> level1 = {"Relu",        "MaxPool",           "GlobalMaxPool", "PRelu",
                                                  "AveragePool", "GlobalAveragePool", "LeakyRelu",     "Identity"};
    std::vector<std::string_view> level2 = level1;
    level2.insert(level2.end(), {"Add", "Sub"});
    return std::map<int64_t, std::vector<std::string_view>>{{1, level1}, {2, level2}};
  }();
  return table;
}

bool is_equalization_type(std::string_view op_type) {
  return std::ranges::find(EQUALIZATION_OPERATION_TYPE, op_type) != std::end(EQUALIZATION_OPERATION_TYPE);
}

const std::vector<std::string_view>& pass_through_types(int64_t level) {
  const auto& table = OPTIMIZATION_LAYERTYPE_CONFIG();
  auto it = table.find(level);
  // An unknown level throws here, so the two graph searches fail on it as soon as they test their
  // first node.
  if (it == table.end()) fail("optimize_level {} is not a key of OPTIMIZATION_LAYERTYPE_CONFIG (1 or 2)", level);
  return it->second;
}

namespace {

bool is_pass_through(std::string_view op_type, int64_t level) {
  // Both calls return the same static vector, which is what makes comparing the found iterator
  // with end() valid.
  return std::ranges::find(pass_through_types(level), op_type) != pass_through_types(level).end();
}

// The five op types the key values and scalings accept; the matrix types among them have
// no channel layout here.
void check_op_type(const onnx::NodeProto& op) {
  static constexpr std::string_view accepted[] = {"Gemm", "MatMul", "uxMatMul", "Conv", "ConvTranspose"};
  if (std::ranges::find(accepted, op.op_type()) == std::end(accepted))
    fail("Unsupported Op type {}({}) for Equalization Optimization.", op.name(), op.op_type());
  if (!is_equalization_type(op.op_type()))
    fail("Equalization of {}({}) is not handled: only Conv and ConvTranspose have channel key values and scalings.",
         op.name(), op.op_type());
}

Array const_of(const IRGraph& ir, const onnx::NodeProto& op, int idx, const char* what) {
  // ONNX marks an omitted optional input with an empty name, so that counts as missing just like a
  // short input list.
  if (op.input_size() <= idx || op.input(idx).empty()) fail("The node {} has no {} input", op.name(), what);
  std::optional<Array> a = ir.get_const(op.input(idx));
  if (!a) fail("The {} '{}' of {} is not a constant", what, op.input(idx), op.name());
  return *a;
}

int64_t group_of(const IRGraph& ir, const onnx::NodeProto& op) {
  const int64_t g = ir.get_attr_int(op, "group");
  // The group is used as a divisor by the callers, so zero must not get past this point.
  if (g < 1) fail("The group of {} must be positive, not {}", op.name(), g);
  return g;
}

// The weight regrouped along axis 0 into `g` groups and its first two grouped axes swapped
// behind the third: [g, A / g, B, k...] -> [B, g, A / g, k...] -> [B * g, rest].
Array interleaved_rows(const Array& w, int64_t g, const onnx::NodeProto& op) {
  // The permutation below needs a third grouped axis, and the grouped shape has one axis more than
  // the weight.
  if (w.ndim() < 3 || w.ndim() > 5) fail("Unexpected dimension of weight of {}.", op.name());
  if (w.dim(0) % g != 0) fail("The group {} of {} does not divide the weight's {} rows", g, op.name(), w.dim(0));
  Shape grouped{g, w.dim(0) / g};
  grouped.insert(grouped.end(), w.shape().begin() + 1, w.shape().end());
  std::vector<int64_t> perm{2, 0, 1};
  for (int64_t d = 3; d < static_cast<int64_t>(grouped.size()); ++d) perm.push_back(d);
  // A weight [4, 3, 5, 5] with g = 2 is grouped to [2, 2, 3, 5, 5], transposed to [3, 2, 2, 5, 5]
  // and flattened to [6, 50].
  const Array t = transpose(w.reshape(grouped), perm);
  return t.reshape({t.dim(0) * t.dim(1), -1});
}

// Float weights and factors in the weight's own element type.
template <class F>
decltype(auto) with_float(DType dtype, const onnx::NodeProto& op, F&& f) {
  // Both instantiations of f must return the same type, because decltype(auto) deduces a single
  // return type from all the return statements.
  if (dtype == DType::float32) return f.template operator()<float>();
  if (dtype == DType::float64) return f.template operator()<double>();
  fail("The weight of {} has element type {}; equalisation scales float32 and float64 weights", op.name(),
       dtype_name(dtype));
}

std::vector<double> factors_of(const Array& scale_factor) { return scale_factor.to_vector<double>(); }

void check_count(const std::vector<double>& f, int64_t want, const onnx::NodeProto& op, const char* side) {
  // The index functions passed to scaled read f without a bounds check, so the count must be exact
  // before any scaling starts.
  if (static_cast<int64_t>(f.size()) != want)
    fail("{} scale factors for the {} {} channels of {}", f.size(), want, side, op.name());
}

template <class T>
T apply(T v, double f, ScaleOp how) {
  // The factor is converted to T before the operation, so a float weight is scaled with a float
  // factor and not with a double one.
  return how == ScaleOp::multiply ? static_cast<T>(v * static_cast<T>(f)) : static_cast<T>(v / static_cast<T>(f));
}

// Element i of a copy of `w` (rows of `row_len` elements) scaled by factor index(row, col).
template <class T, class Index>
Array scaled(const Array& w, int64_t rows, int64_t row_len, const std::vector<double>& f, ScaleOp how, Index index) {
  // The loops write to the copy, so w keeps its values. The product rows * row_len must equal the
  // element count of w.
  Array out = w.copy();
  T* p = out.mutable_data<T>();
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t k = 0; k < row_len; ++k) p[r * row_len + k] = apply(p[r * row_len + k], f[index(r, k)], how);
  return out;
}

int64_t inner_size(const Array& w, int64_t from) {
  // Starting at 1 makes the result 1 when no axis is left: [8, 4, 3, 3] from axis 2 gives 9, and
  // [8, 4] from axis 2 gives 1.
  int64_t n = 1;
  for (int64_t d = from; d < w.ndim(); ++d) n *= w.dim(d);
  return n;
}

}  // namespace

// ---- pure helpers -------------------------------------------------------------------------

Array calculate_scale(const Array& upstream_key_values, const Array& downstream_key_values, double value_threshold,
                      double scale_clip_value) {
  // The loops below pair u[i] with d[i], so both arrays need the same number of elements in the
  // same layout.
  if (upstream_key_values.shape() != downstream_key_values.shape())
    fail("The key values differ in shape: {} upstream, {} downstream", shape_str(upstream_key_values.shape()),
         shape_str(downstream_key_values.shape()));
  const DType dt = promote_types(upstream_key_values.dtype(), downstream_key_values.dtype());
  // Only a promoted type of float32 is computed in float32; every other type goes through float64.
  const DType out_t = dt == DType::float32 ? DType::float32 : DType::float64;
  const auto compute = [&]<class T>() {
    const std::vector<T> u = upstream_key_values.to_vector<T>(), d = downstream_key_values.to_vector<T>();
    std::vector<T> s(u.size());
    // This equals sqrt(d / u). Multiplying u by it and dividing d by it brings both to sqrt(u *
    // d): u = 4 and d = 1 give 0.5, and both sides become 2.
    for (size_t i = 0; i < u.size(); ++i) s[i] = T(1) / std::sqrt(u[i] / d[i]);
    if (scale_clip_value == 0) fail("float division");
    // The bounds are reciprocal, so a clip value of 10 keeps factors within 0.1 to 10. A zero u
    // with a positive d gives infinity and ends at the upper bound; a zero d with a positive u
    // gives 0 and ends at the lower one.
    const double lo = 1.0 / scale_clip_value, hi = scale_clip_value;
    for (size_t i = 0; i < u.size(); ++i) {
      T v = s[i];
      if (v < static_cast<T>(lo)) v = static_cast<T>(lo);  // NaN stays NaN through both bounds
      if (static_cast<T>(hi) < v) v = static_cast<T>(hi);
      // Must come after the clipping, since it overrides it. When u and d are both 0 the factor is
      // NaN, and a positive threshold turns it into 1, which leaves that channel as it is.
      if (u[i] + d[i] < static_cast<T>(value_threshold)) v = T(1);
      s[i] = v;
    }
    return Array::from_vector(s, upstream_key_values.shape());
  };
  return out_t == DType::float32 ? compute.operator()<float>() : compute.operator()<double>();
}

Array reduce_by_axis(const std::vector<Array>& params, ReduceMethod method, int64_t axis) {
  if (params.empty()) fail("need at least one array to concatenate");
  DType dt = params[0].dtype();
  for (const Array& p : params) dt = promote_types(dt, p.dtype());
  // The reduction runs in float32 or float64 only; integers and other float types are widened to
  // float64.
  if (dt != DType::float32) dt = DType::float64;
  std::vector<Array> same;
  for (const Array& p : params) same.push_back(p.dtype() == dt ? p : p.astype(dt));
  // The copy is needed because the magnitudes are written back in place and the arrays in params
  // must keep their values.
  Array joined = concat(same, axis).copy();
  const bool square = method == ReduceMethod::SQUARE_MAX || method == ReduceMethod::SQUARE_MEAN;
  // The switch only validates the method. Past it, whatever is not one of the two maxima must be
  // one of the two means, which the last two lines rely on.
  switch (method) {
    case ReduceMethod::ABSOLUTE_MAX:
    case ReduceMethod::ABSOLUTE_MEAN:
    case ReduceMethod::SQUARE_MAX:
    case ReduceMethod::SQUARE_MEAN: break;
    default: fail("Equalization method {} is not support.", static_cast<int>(method));
  }
  const auto magnitudes = [&]<class T>() {
    for (T& v : joined.mutable_values<T>()) v = square ? v * v : std::fabs(v);
  };
  if (dt == DType::float32)
    magnitudes.operator()<float>();
  else
    magnitudes.operator()<double>();
  const bool max = method == ReduceMethod::ABSOLUTE_MAX || method == ReduceMethod::SQUARE_MAX;
  // The same axis serves for joining and for reducing, so all arrays contribute to one result per
  // row when axis is 1. A row [-3, 2] gives 3 for ABSOLUTE_MAX and 6.5 for SQUARE_MEAN.
  return reduce(joined, max ? ReduceOp::max : ReduceOp::mean, {axis});
}

// ---- the shared object --------------------------------------------------------------------

double ChannelBalancer::cal_entropy(const std::vector<Array>& tensors) const { return vexa::cal_entropy(tensors); }

// Walks breadth-first from the first output through pass-through nodes and stops each branch at
// the first Conv-like node. No value means some branch met an operation that can neither pass nor
// absorb a factor; an empty result means no such node was found. find_pairs skips the node in both
// cases.
std::optional<NodeSearch> ChannelBalancer::find_down_node(const onnx::NodeProto& cur_node) {
  NodeSearch found;
  if (cur_node.output_size() == 0) return found;
  std::deque<onnx::NodeProto*> work;
  for (onnx::NodeProto* n : ir.next_nodes(cur_node.output(0))) work.push_back(n);
  while (!work.empty()) {
    onnx::NodeProto* m = work.front();
    work.pop_front();
    const bool pass = is_pass_through(m->op_type(), optimize_level);
    if (!pass && !is_equalization_type(m->op_type())) return std::nullopt;
    if (pass) {
      if (m->output_size() > 0)
        for (onnx::NodeProto* n : ir.next_nodes(m->output(0))) work.push_back(n);
    } else if (std::ranges::find(found.names, m->name()) == found.names.end()) {
      // Two branches can lead to the same node, for instance around an Add, so names are checked
      // to list it once.
      found.names.push_back(m->name());
      found.ops.push_back(m);
    }
  }
  return found;
}

// The reverse walk, started from the data input of each downstream node. It collects all the
// producers that must be scaled together: for convolutions A and B joined by an Add that feeds C,
// starting at C finds both A and B at level 2.
std::optional<NodeSearch> ChannelBalancer::find_up_node(const std::vector<onnx::NodeProto*>& downstream_ops) {
  NodeSearch found;
  for (const onnx::NodeProto* d : downstream_ops) {
    if (d->input_size() == 0) continue;
    std::deque<onnx::NodeProto*> work;
    for (onnx::NodeProto* n : ir.pre_nodes(d->input(0))) work.push_back(n);
    while (!work.empty()) {
      onnx::NodeProto* n = work.front();
      work.pop_front();
      const bool pass = is_pass_through(n->op_type(), optimize_level);
      if (!pass && !is_equalization_type(n->op_type())) return std::nullopt;
      if (pass) {
        // Unlike the downward walk, this one follows each input, because both operands of an Add
        // or Sub need the same factors.
        for (const std::string& in : n->input())
          for (onnx::NodeProto* p : ir.pre_nodes(in)) work.push_back(p);
      } else if (std::ranges::find(found.names, n->name()) == found.names.end()) {
        found.names.push_back(n->name());
        found.ops.push_back(n);
      }
    }
  }
  return found;
}

// Spreads the factors from the upstream outputs through the pass-through nodes and returns false
// as soon as they would reach something that does not undo them. A second phase then checks the
// inputs of each node passed on the way.
bool ChannelBalancer::pair_is_closed(const EqualizationPair& pair) {
  std::unordered_set<const onnx::NodeProto*> up(pair.upstream_ops.begin(), pair.upstream_ops.end());
  std::unordered_set<const onnx::NodeProto*> down(pair.downstream_ops.begin(), pair.downstream_ops.end());
  std::unordered_set<const onnx::NodeProto*> between;
  std::unordered_set<std::string> scaled;  // the tensors whose channels carry the factors
  const std::unordered_set<std::string> graph_outputs(ir.outputs.begin(), ir.outputs.end());
  std::deque<std::string> work;
  // A tensor is queued only when its insertion into scaled succeeds, so each one is expanded once.
  for (const onnx::NodeProto* u : pair.upstream_ops)
    if (u->output_size() > 0 && scaled.insert(u->output(0)).second) work.push_back(u->output(0));
  while (!work.empty()) {
    const std::string t = work.front();
    work.pop_front();
    // A graph output would show the scaled values to the user of the model.
    if (graph_outputs.count(t)) return false;
    for (onnx::NodeProto* n : ir.next_nodes(t)) {
      // The walk ends at a downstream node, since its weight takes the inverse factors and its
      // output is unchanged.
      if (down.count(n)) {
        // Only the data input of a downstream node may read the scaled channels.
        for (int i = 1; i < n->input_size(); ++i)
          if (n->input(i) == t) return false;
        continue;
      }
      // An upstream node reached here would read scaled input, although only its output channels
      // are meant to be scaled.
      if (!is_pass_through(n->op_type(), optimize_level) || up.count(n)) return false;
      if (between.insert(n).second && n->output_size() > 0 && scaled.insert(n->output(0)).second)
        work.push_back(n->output(0));
    }
  }
  // Every operand of an Add or Sub, and the data input of the other pass-through nodes,
  // carries the factors; any further input of those (a slope) must not.
  for (const onnx::NodeProto* n : between) {
    const bool all_operands = n->op_type() == "Add" || n->op_type() == "Sub";
    for (int i = 0; i < n->input_size(); ++i) {
      const bool carries = scaled.count(n->input(i)) > 0;
      if ((i == 0 || all_operands) != carries) return false;
    }
  }
  return true;
}

std::vector<EqualizationPair> ChannelBalancer::find_pairs() {
  const IRLayers layers = ir.create_ir_layers();
  std::unordered_set<std::string> upstream_nodes_names;
  std::vector<EqualizationPair> pairs;
  std::vector<onnx::NodeProto*> nodes;
  // The pairs keep these pointers, so the nodes must stay in the graph for as long as the pairs
  // are used.
  for (onnx::NodeProto& n : ir.node()) nodes.push_back(&n);
  for (size_t i = 0; i < layers.ir_layers.size() && i < nodes.size(); ++i) {
    onnx::NodeProto& cur = *nodes[i];
    // A node already claimed as upstream is skipped. With A and B joined by an Add before C, A
    // yields the pair {A, B} to {C}, and B is then passed over. This relies on distinct node
    // names.
    if (upstream_nodes_names.count(cur.name()) || !is_equalization_type(cur.op_type())) continue;
    const std::optional<NodeSearch> down = find_down_node(cur);
    if (!down || down->ops.empty()) continue;
    const std::optional<NodeSearch> upn = find_up_node(down->ops);
    if (!upn) continue;
    EqualizationPair pair{upn->ops, down->ops};
    // A rejected pair does not record its names, so its other upstream nodes are still examined in
    // their own turn.
    if (!pair.upstream_ops.empty() && !pair_is_closed(pair)) continue;
    upstream_nodes_names.insert(upn->names.begin(), upn->names.end());
    if (!pair.upstream_ops.empty()) pairs.push_back(std::move(pair));
  }
  return pairs;
}

// Builds a matrix with one row per output channel and appends the optional parts as further
// columns. A Conv weight [8, 4, 3, 3] gives [8, 36], the bias makes it [8, 37], and activation
// statistics of shape [8, 2] make it [8, 39].
Array ChannelBalancer::key_value_from_upstream(const onnx::NodeProto& op, bool including_bias, bool including_act,
                                               double bias_multiplier, double act_multiplier) const {
  check_op_type(op);
  std::vector<Array> blocks;
  const Array w = const_of(ir, op, 1, "weight");
  if (op.op_type() == "ConvTranspose") {
    const int64_t g = group_of(ir, op);
    // A ConvTranspose weight has its output channels per group on axis 1, so it must be regrouped
    // before its rows can stand for outputs.
    blocks.push_back(interleaved_rows(w, g, op));
  } else {
    if (w.ndim() < 1) fail("Unexpected dimension of weight of {}.", op.name());
    blocks.push_back(w.reshape({w.dim(0), -1}));
  }
  const int64_t rows = blocks[0].dim(0);
  if (including_bias && op.input_size() == 3) {
    const Array b = const_of(ir, op, 2, "bias");
    if (b.size() != rows) fail("The bias of {} holds {} values for {} output channels", op.name(), b.size(), rows);
    // The multiplier is cast to the bias type so that a double scalar does not widen the result.
    // It sets how much the bias weighs against the weight values in a later reduction.
    blocks.push_back(multiply(b, Array::scalar(bias_multiplier).astype(b.dtype())).reshape({rows, 1}));
  }
  if (including_act) {
    // The statistics are looked up by output tensor name and must be present before this is called
    // with including_act.
    auto it = act.find(op.output(0));
    if (it == act.end()) fail("No activation statistics of '{}', the output of {}", op.output(0), op.name());
    const Array& a = it->second;
    if (a.ndim() != 2 || a.dim(0) != rows)
      fail("The activation statistics of '{}' have shape {}, not {} rows", op.output(0), shape_str(a.shape()), rows);
    blocks.push_back(multiply(a, Array::scalar(act_multiplier).astype(a.dtype())));
  }
  // All blocks are brought to one common type before they are joined along the columns.
  DType dt = blocks[0].dtype();
  for (const Array& b : blocks) dt = promote_types(dt, b.dtype());
  for (Array& b : blocks)
    if (b.dtype() != dt) b = b.astype(dt);
  return blocks.size() == 1 ? blocks[0] : concat(blocks, 1);
}

// The counterpart for input channels, with the two layouts exchanged: a ConvTranspose has its
// inputs on axis 0, while a Conv has them per group on axis 1. A Conv weight [8, 4, 3, 3] with
// group 1 becomes [4, 72]. Other operation types get their weight back in its own shape.
Array ChannelBalancer::key_value_from_downstream(const onnx::NodeProto& op) const {
  const Array w = const_of(ir, op, 1, "weight");
  if (op.op_type() == "ConvTranspose") {
    if (w.ndim() < 1) fail("Unexpected dimension of weight of {}.", op.name());
    return w.reshape({w.dim(0), -1});
  }
  if (op.op_type() == "Conv") return interleaved_rows(w, group_of(ir, op), op);
  return w;
}

void ChannelBalancer::scale_output_channels(const onnx::NodeProto& op, const Array& scale_factor, ScaleOp how) {
  check_op_type(op);
  const Array w = const_of(ir, op, 1, "weight");
  const bool has_bias = op.input_size() == 3;
  const std::optional<Array> b = has_bias ? std::optional(const_of(ir, op, 2, "bias")) : std::nullopt;
  const std::vector<double> f = factors_of(scale_factor);
  if (w.ndim() < 2) fail("Unexpected dimension of weight of {}.", op.name());
  Array new_w;
  int64_t c_out = 0;
  if (op.op_type() == "ConvTranspose") {
    const int64_t g = group_of(ir, op);
    if (w.dim(0) % g != 0) fail("The group {} of {} does not divide the weight's {} rows", g, op.name(), w.dim(0));
    const int64_t rows_per_group = w.dim(0) / g, per_group = w.dim(1), k = inner_size(w, 2);
    c_out = g * per_group;
    check_count(f, c_out, op, "output");
    new_w = with_float(w.dtype(), op, [&]<class T>() {
      // The row selects the group and the column selects the channel within it. With g = 2 and a
      // weight [4, 3, 3, 3], k is 9 and there are 6 factors; row 3, column 20 uses factor (3 / 2)
      // * 3 + 20 / 9 = 5.
      return scaled<T>(w, w.dim(0), per_group * k, f, how,
                       [&](int64_t r, int64_t c) { return (r / rows_per_group) * per_group + c / k; });
    });
  } else {
    // Axis 0 of a Conv weight already counts the outputs of all groups, so the group does not
    // matter here and row r takes factor r.
    c_out = w.dim(0);
    check_count(f, c_out, op, "output");
    const int64_t k = inner_size(w, 1);
    new_w = with_float(w.dtype(), op,
                       [&]<class T>() { return scaled<T>(w, c_out, k, f, how, [](int64_t r, int64_t) { return r; }); });
  }
  std::optional<Array> new_b;
  if (b) {
    // The bias is added to the output, so it takes the same factor per channel as the weight. Its
    // size is checked because scaled reads c_out elements.
    if (b->size() != c_out) fail("The bias of {} holds {} values for {} output channels", op.name(), b->size(), c_out);
    new_b = with_float(b->dtype(), op, [&]<class T>() {
      return scaled<T>(*b, c_out, 1, f, how, [](int64_t r, int64_t) { return r; });
    });
  }
  // The graph is written only after both arrays have been computed, so a failed check above leaves
  // the weight and the bias as they were.
  ir.set_const(op.input(1), new_w);
  if (new_b) ir.set_const(op.input(2), *new_b);
}

// Scales the weight alone: the bias is added after the inputs have been combined, so a factor on
// the inputs does not touch it.
void ChannelBalancer::scale_input_channels(const onnx::NodeProto& op, const Array& scale_factor, ScaleOp how) {
  check_op_type(op);
  const Array w = const_of(ir, op, 1, "weight");
  const std::vector<double> f = factors_of(scale_factor);
  if (w.ndim() < 2) fail("Unexpected dimension of weight of {}.", op.name());
  Array new_w;
  if (op.op_type() == "ConvTranspose") {
    check_count(f, w.dim(0), op, "input");
    const int64_t k = inner_size(w, 1);
    new_w = with_float(w.dtype(), op, [&]<class T>() {
      return scaled<T>(w, w.dim(0), k, f, how, [](int64_t r, int64_t) { return r; });
    });
  } else {
    const int64_t g = group_of(ir, op);
    if (w.dim(0) % g != 0) fail("The group {} of {} does not divide its {} output channels", g, op.name(), w.dim(0));
    const int64_t rows_per_group = w.dim(0) / g, per_group = w.dim(1), k = inner_size(w, 2);
    check_count(f, g * per_group, op, "input");
    new_w = with_float(w.dtype(), op, [&]<class T>() {
      // For a depthwise Conv weight [8, 1, 3, 3] with group 8, rows_per_group and per_group are
      // both 1, so row r uses factor r and 8 factors are needed.
      return scaled<T>(w, w.dim(0), per_group * k, f, how,
                       [&](int64_t r, int64_t c) { return (r / rows_per_group) * per_group + c / k; });
    });
  }
  ir.set_const(op.input(1), new_w);
}

// Runs _run on a worker thread and blocks until it ends, so the caller sees it as an ordinary
// call.
void ChannelBalancer::run() {
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      _run();
    } catch (...) {
      // An exception that left the thread function would end the process through std::terminate,
      // so it is stored and thrown again in the calling thread.
      error = std::current_exception();
    }
  });
  // Joining first also makes the read of error below free of a data race.
  worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace vexa
