// The matching helpers every rule module shares: attributes, the one static-shape reader,
// operands (constant operands bound in either order of a commutative node, single
// readers), permutations, names, Reshape and Slice algebra, and the quantisation records
// a patch carries. A helper a second module needs lives here, never in a module.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/dim.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa::rules {

using Ints = std::vector<int64_t>;

// ---- lists ----------------------------------------------------------------------------

// True when `value` is an element of `range` (any range whose elements compare with it).
template <class R, class T>
bool contains(const R& range, const T& value) {
  return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

// ---- texts ----------------------------------------------------------------------------

// A count before its noun, read right for one: counted(1, "axis", "axes") is "1 axis",
// counted(3, "axis", "axes") is "3 axes".
template <class N>
requires std::is_integral_v<N> std::string counted(N n, std::string_view one, std::string_view many) {
  std::string text = std::to_string(n);
  text += ' ';
  text += n == 1 ? one : many;
  return text;
}

// ---- names ----------------------------------------------------------------------------

// True when `name` is a tensor, constant or node name of `ir`.
bool name_in_graph(const IRGraph& ir, std::string_view name);
// True when a node reads `name` or it is a graph output.
bool is_read(const IRGraph& ir, std::string_view name);

// ---- messages --------------------------------------------------------------------------

// The warning of a rule that declines on a model of dynamic input shapes: "The 'dynamic_input'
// function is enabled, disable <rule>!", and that the build leaves the rule out by itself.
// Logged as the calling rule's.
void warn_rule_left_out_for_dynamic_input(std::string_view rule,
                                          std::source_location loc = std::source_location::current());

// ---- opset ---------------------------------------------------------------------------

// The version of the default ONNX domain the model imports (another domain may come first);
// the graph's opset when the model lists none.
int64_t default_opset(const IRGraph& ir);

// ---- attributes -----------------------------------------------------------------------

// The attribute `name` of `node` as a T (int64_t, double, std::string, Ints,
// std::vector<double>), else with `with_default` its default for the graph's opset; none
// when neither is there or the value is of another type (a double reads an integer too).
template <class T>
std::optional<T> attr(const IRGraph& ir, const onnx::NodeProto& node, std::string_view name, bool with_default = true) {
  const AttrValue v = ir.get_attr(node, name, with_default);
  if (const T* x = std::get_if<T>(&v)) return *x;
  if constexpr (std::is_same_v<T, double>)
    if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return std::nullopt;
}
inline std::optional<int64_t> int_attr(const IRGraph& ir, const onnx::NodeProto& node, std::string_view name) {
  return attr<int64_t>(ir, node, name);
}
// The Transpose's perm (its default, the reversed axes, when absent and the rank is known);
// none when neither is known or it is empty.
std::optional<Ints> perm_of(const IRGraph& ir, const onnx::NodeProto& node);
// Each axis 0 .. n-1 once.
bool is_permutation(const Ints& perm);
// Why the perm of the Transpose `tp` is unusable, with the values: not known, no
// permutation, or (with `rank`) not one of `rank` axes ("the perm [0, 2, 2] of 't' is no
// permutation of 3 axes"); none when it is usable. The caller says why that stops it.
std::optional<std::string> perm_fault(const std::optional<Ints>& perm, const onnx::NodeProto& tp,
                                      std::optional<size_t> rank = std::nullopt);
// The permutation that undoes `perm` (a permutation): entry i is the position of i in it.
Ints inverse_perm(const Ints& perm);

// ---- shapes ---------------------------------------------------------------------------

// What the graph records of a tensor's shape, told apart three ways: no shape (the rank is
// unknown), a rank with some dimension not a fixed size (symbolic or unknown), or every
// dimension fixed, rank 0 (a scalar) included.
class StaticShape {
 public:
  StaticShape() = default;
  explicit StaticShape(DimList dims);

  bool ranked() const { return dims_.has_value(); }
  bool fixed() const { return ranked() && fixed_; }
  bool scalar() const { return ranked() && dims_->empty(); }
  std::optional<size_t> rank() const;
  // The recorded dimensions; none without a shape.
  const std::optional<DimList>& dims() const { return dims_; }
  // The sizes when every dimension is fixed; none otherwise.
  std::optional<Shape> sizes() const;

 private:
  std::optional<DimList> dims_;
  bool fixed_ = false;
};

// The one static-shape reader: the shape the graph records for `name` (a shape set's own
// while one is selected).
StaticShape shape_of(const IRGraph& ir, std::string_view name);
// Every dimension a fixed size: the sizes (rank 0 gives an empty list); none otherwise.
inline std::optional<Shape> known_dims(const IRGraph& ir, std::string_view name) { return shape_of(ir, name).sizes(); }
inline std::optional<size_t> rank_of(const IRGraph& ir, std::string_view name) { return shape_of(ir, name).rank(); }
// What keeps a uxMatMul from the product its rewrites picture, A [bA, K, 1, N] times B
// [bB, K, 1, M] of one K (the kernel reads other shapes as runs of K x N blocks); none when
// the recorded shapes show that form (K one size or one named symbol).
std::optional<std::string> uxmatmul_operand_fault(const IRGraph& ir, const onnx::NodeProto& mm);

// Why a Reshape of `tensor`'s recorded shape would not hold: a Conv, ConvTranspose or pooling
// writes it (or, through elementwise nodes and Transposes, the data it is computed from) of
// other spatial sizes than its record (ONNX records a SAME ConvTranspose and ceil_mode
// windows past the input otherwise than the operators give them); none when the record is not
// known to be wrong.
std::optional<std::string> record_disagrees(const IRGraph& ir, std::string_view tensor);
// The same, except that an empty record of a computed tensor counts as no shape (the
// graph records an unknown shape as []): a scalar only for a constant.
StaticShape recorded_shape(const IRGraph& ir, std::string_view name);

// ---- operands -------------------------------------------------------------------------

// Input `idx` is present and named.
inline bool has_input(const onnx::NodeProto& node, int idx) {
  return idx >= 0 && idx < node.input_size() && !node.input(idx).empty();
}
// The node reads `tensor` at some input.
inline bool reads(const onnx::NodeProto& node, std::string_view tensor) {
  return std::find(node.input().begin(), node.input().end(), tensor) != node.input().end();
}

// f(a, b) with the input positions (0, 1), then, when that declines (false, or empty() for
// results that have it) and the node is a two-input node of a commutative op type, (1, 0):
// a commutative match is written once. Returns the first result that does not decline,
// else the last.
template <class F>
auto commute(const onnx::NodeProto& node, F&& f) {
  auto declined = [](const auto& r) {
    if constexpr (requires { r.empty(); })
      return r.empty();
    else
      return !static_cast<bool>(r);
  };
  auto r = f(0, 1);
  if (!declined(r) || node.input_size() != 2 || !in_ops(COMMUTATIVE_OPS, node.op_type())) return r;
  return f(1, 0);
}
// The same with both orders tried whatever the op type: for rules that handle the mirror
// image themselves (a Sub with its operands either way round, a MatMul's operand sides).
template <class F>
auto either_order(F&& f) {
  auto r = f(0, 1);
  if constexpr (requires { r.empty(); }) {
    if (!r.empty()) return r;
  } else {
    if (static_cast<bool>(r)) return r;
  }
  return f(1, 0);
}

// A two-input node's constant operand and its other operand.
struct ConstOperand {
  int const_idx = 1;
  int other_idx = 0;
  std::string const_name, other_name;
  Array value;
};
enum class Operands {
  commuted,  // the constant at input 1, and at input 0 for a commutative op type
  either,    // the constant at either input whatever the op type
};
// The constant operand of a two-input node, input 1 tried first; none when no tried input
// is a constant (a node of another input count has none).
std::optional<ConstOperand> const_operand(const IRGraph& ir, const onnx::NodeProto& node,
                                          Operands order = Operands::commuted);

// The one node reading the outputs of `node`, when exactly one does and none is a graph
// output; nullptr otherwise.
inline const onnx::NodeProto* single_reader(const IRGraph& ir, const onnx::NodeProto& node) {
  return ir.single_consumer(node);
}
// Every reader of every output of `node` is one of `inside`, and no output is a graph output.
bool read_only_by(const IRGraph& ir, const onnx::NodeProto& node, const std::vector<const onnx::NodeProto*>& inside);
// The nodes stand as one piece: no output of a node but the last is a graph output or read
// by a node outside them (a region of variable size; a pattern states this itself).
bool reads_stay_inside(const IRGraph& ir, const std::vector<const onnx::NodeProto*>& nodes);

// ---- arrays ---------------------------------------------------------------------------

// float16, float32 or float64 (the types the rules compute in).
inline bool is_float(std::optional<DType> t) {
  return t && (*t == DType::float16 || *t == DType::float32 || *t == DType::float64);
}
// An array of `shape` filled with `value` in element type `dtype`.
Array filled(DType dtype, const Shape& shape, double value);
// Index values of a model (Gather, ScatterND) as positions along an axis of `extent`:
// negative ones counted from the end; none when one lies outside [-extent, extent).
std::optional<Ints> positions_on_axis(const Array& indices, int64_t extent);

// ---- constant values ------------------------------------------------------------------
// Every comparison names its tolerance; `ref` is taken in the constant's element type when
// that is a floating type, so tolerance 0 is exact equality on float16 data as well.

// |v - ref| <= atol + rtol |ref| (numpy's isclose).
inline bool isclose(double v, double ref, double rtol = 1e-5, double atol = 1e-8) {
  return std::abs(v - ref) <= atol + rtol * std::abs(ref);
}
// `ref` as an element of type `dtype` holds it (itself for a non-floating type).
double in_dtype(DType dtype, double ref);
// The one value of a one-element constant; none for a computed or left-out input, or
// another size.
std::optional<double> scalar_value(const IRGraph& ir, std::string_view name);
// A one-element constant within `tol` of `ref`.
bool scalar_near(const IRGraph& ir, std::string_view name, double ref, double tol);
// Every element (at least one) within `tol` of `ref`.
bool all_near(const Array& a, double ref, double tol);
// Every element equal to `v` (numerically: -0.0 equals 0.0, NaN equals nothing); false for
// an empty array.
bool all_equal(const Array& a, double v);

// ---- Reshape and Slice algebra --------------------------------------------------------

// The axis map of a Reshape between `merged` and `split` (equal element counts): for each
// axis of `merged`, the ascending run of consecutive axes of `split` whose extents multiply
// to it. Every axis of `split` appears exactly once: an extent-1 axis of `split` goes with
// an extent-1 axis of `merged` standing at that place, else with the axis before it (the
// first axis group when it leads); an extent-1 axis of `merged` with no such partner gets
// an empty entry. None when an axis of `merged` would have to be split, when an extent is
// not a positive number, or when either shape is empty.
//   calc_map_fuse([4, 6, 1], [4, 2, 3]) -> [[0], [1, 2], []]
using AxisMap = std::vector<std::vector<int64_t>>;
std::optional<AxisMap> calc_map_fuse(const Shape& merged, const Shape& split);
std::optional<AxisMap> calc_map_fuse(const DimList& merged, const DimList& split);

// Drops, from a Slice's parallel parameter lists, the entries of the axes it does not cut:
// input and output extent equal and a positive step (a negative step reverses the axis, so
// it stays unless the extent is 1). Unknown shapes or extents keep their entries; when
// every entry would go, the first stays, so the lists still describe the Slice. starts,
// ends and steps may be null (steps: all 1). Lists of another length than `axes` are a
// ValueError.
void remove_slice_invalid_param(std::vector<int64_t>* starts, std::vector<int64_t>* ends, std::vector<int64_t>& axes,
                                std::vector<int64_t>* steps, const std::optional<DimList>& i_shape,
                                const std::optional<DimList>& o_shape);

// A bypass Reshape leaves the data as it is: it only inserts or removes axes of extent 1,
// so both shapes list the same other extents in the same order (symbolic extents compare by
// name). Equal shapes are a bypass; shapes with other element counts are not. The graph is
// not consulted.
bool reshape_is_bypass(const IRGraph& ir, const DimList& in_shape, const DimList& out_shape);
bool reshape_is_bypass(const IRGraph& ir, const Shape& in_shape, const Shape& out_shape);

// ---- quantisation records -------------------------------------------------------------
// The rule engine calls these when it applies a patch's carries; rules record carries in
// the patch instead.

// Gives `new_name` a deep copy of the record of `old_name` (its `name` field, when it has
// one, naming the new tensor); nothing when the table holds no record of `old_name`.
void copy_par(QuantTab& quant_tab, const std::string& new_name, const std::string& old_name);
// A deep copy of the record of `old_name` under `new_name`, as it stands (its `name` field
// unchanged); nothing when the table holds no record of `old_name`.
void duplicate_par(QuantTab& quant_tab, const std::string& new_name, const std::string& old_name);
// Clears the value range (`min` and `max`, set to empty lists where present) of the record
// of `name`, whose values changed; an empty table or an unknown name change nothing.
void clean_min_max(QuantTab& quant_tab, std::string_view name);
// Lays the per-channel lists of the record of `name` out anew after its tensor's channel j
// became channel channel_map[j] of `channels`: each of min, max, scale, zero_point, ori_min
// and ori_max that holds one entry per old channel becomes a list of `channels` entries,
// entry j at channel_map[j] and 0 at the channels no old one reaches (zero points as
// int32, the others through float32); lists of another length stay. Nothing when the
// table holds no record of `name`.
void relay_channel_records(QuantTab& quant_tab, std::string_view name, const std::vector<int64_t>& channel_map,
                           int64_t channels);
// copy_par, then every element of the copy's `min` and `max` lists multiplied by `factor`.
void scale_par(QuantTab& quant_tab, const std::string& new_name, const std::string& old_name, double factor);

}  // namespace vexa::rules
