// Identity-node removal: a node whose output carries one of its inputs value for value
// (equal shapes and the op type's own test) is taken out, its readers reading that input.
#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vexa/core_helpers/core_helpers.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/rules/common/pattern.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_internal.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::rules {

using namespace reduce_detail;

namespace {

// What an op test finds: the input that carries the output, or why the node computes
// something.
struct Carrier {
  int input = 0;
  std::string id;   // the condition that failed
  std::string why;  // empty: the node is an identity
};
// The node is an identity: input `input` carries its output.
Carrier carries(int input) { return {input, {}, {}}; }
Carrier refuse(Cond c, std::string why) { return {0, std::move(c.id), std::move(why)}; }
template <class... Args>
requires(sizeof...(Args) > 0) Carrier refuse(Cond c, fmt::format_string<Args...> f, Args&&... args) {
  return refuse(std::move(c), fmt::format(f, std::forward<Args>(args)...));
}
// Predicates on constants; an empty constant meets each (no element fails it).
template <class F>
bool every(const Array& a, F f) {
  const std::vector<double> v = a.to_vector<double>();
  return std::all_of(v.begin(), v.end(), f);
}
bool zeros(const Array& a) {
  return every(a, [](double x) { return x == 0; });
}
bool ones(const Array& a) {
  return every(a, [](double x) { return x == 1; });
}
bool no_negative(const Array& a) {
  return every(a, [](double x) { return !(x < 0); });
}

// Every element true (empty included), every one false, or both kinds.
enum class Truth { all_true, all_false, mixed };
Truth truth_of(const Array& cond) {
  const std::vector<double> v = cond.to_vector<double>();
  if (std::all_of(v.begin(), v.end(), [](double x) { return x != 0; })) return Truth::all_true;
  if (std::all_of(v.begin(), v.end(), [](double x) { return x == 0; })) return Truth::all_false;
  return Truth::mixed;
}

bool int_dtype(const std::optional<std::string>& d) { return d == "int4" || d == "int8" || d == "int16"; }

// A conversion between equal dtypes; for integer ones only while the two sides' records,
// where both exist, hold the same range.
Carrier dtype_cast_test(const IRGraph& ir, const onnx::NodeProto& cast, const QuantTab& quant_tab) {
  const auto i_dtype = attr<std::string>(ir, cast, "i_dtype", false);
  if (const auto o_dtype = attr<std::string>(ir, cast, "o_dtype", false); i_dtype != o_dtype)
    return refuse(Cond("dtype"), "'{}' converts {} to {}, so it changes the values' type and is no identity",
                  cast.name(), i_dtype.value_or("no dtype"), o_dtype.value_or("no dtype"));
  if (!int_dtype(i_dtype)) return carries(0);
  const auto in = quant_tab.find(cast.input(0)), out = quant_tab.find(cast.output(0));
  if (in == quant_tab.end() || out == quant_tab.end()) return carries(0);
  for (std::string_view key : {qkey::min, qkey::max})
    if (!(get_value(in->second, key, cast.input(0)) == get_value(out->second, key, cast.output(0))))
      return refuse(Cond("requantises"),
                    "'{}' and '{}' are quantised with another {}, so the {} cast requantises and is no identity",
                    cast.input(0), cast.output(0), key, *i_dtype);
  return carries(0);
}

// Where(constant condition, a, b): `a` when the condition is all true, `b` when all false.
Carrier where_test(const Match& m) {
  switch (truth_of(m.array("cond"))) {
    case Truth::all_true: return carries(1);
    case Truth::all_false: return carries(2);
    case Truth::mixed: break;
  }
  return refuse(Cond("condition"),
                "the condition '{}' of '{}' holds both true and false, so the output mixes '{}' and '{}'",
                m.value("cond"), m.node("n").name(), m.value("a"), m.value("b"));
}

// A ScatterND that writes updates of the data's shape over zeros at every position in
// row-major order (with "none" or "add") yields the updates.
Carrier scatternd_test(const IRGraph& ir, const Match& m) {
  const onnx::NodeProto& node = m.node("n");
  const auto reduction = attr<std::string>(ir, node, "reduction");
  if (reduction != "none" && reduction != "add")
    return refuse(Cond("reduction"),
                  "the reduction of '{}' is '{}', not 'none' or 'add', so the output is not the updates written over "
                  "zeros",
                  node.name(), reduction.value_or(""));
  const Array data = m.array("data"), indices = m.array("indices");
  const std::string& upd = m.value("updates");
  const std::optional<DimList> updates = shape_of(ir, upd).dims();
  if (!updates)
    return refuse(Cond("updates_shape"),
                  "the shape of the updates '{}' is unknown, so they are not known to cover the data", upd);
  if (*updates != to_dims(data.shape()))
    return refuse(Cond("updates_shape"),
                  "the updates '{}' are of shape {} and the data of {}, so the output is not the updates", upd,
                  dims_str(*updates), data.shape());
  // The full grid over the indices' leading dimensions: entry (i1, .., im) holds (i1, .., im).
  const std::string& ind = m.value("indices");
  const Shape& ishape = indices.shape();
  if (ishape.empty())
    return refuse(Cond("indices_rank"), "the indices '{}' are a scalar, so they list no positions to write", ind);
  const size_t m_rank = ishape.size() - 1;
  if (ishape.back() != static_cast<int64_t>(m_rank))
    return refuse(Cond("indices_rank"),
                  "the indices '{}' of shape {} hold positions of {} axes, not of the {} they run over, so they are "
                  "no grid of every position",
                  ind, ishape, ishape.back(), m_rank);
  const std::vector<int64_t> idx = indices.to_vector<int64_t>();
  std::vector<int64_t> at(m_rank, 0);
  for (size_t k = 0; k < idx.size(); k += m_rank) {
    if (!std::equal(at.begin(), at.end(), idx.begin() + static_cast<std::ptrdiff_t>(k)))
      return refuse(Cond("indices_order"),
                    "the indices '{}' hold [{}] where [{}] comes in row-major order, so the updates move", ind,
                    fmt::join(idx.begin() + static_cast<std::ptrdiff_t>(k),
                              idx.begin() + static_cast<std::ptrdiff_t>(k + m_rank), ", "),
                    fmt::join(at, ", "));
    for (size_t d = m_rank; d-- > 0;) {
      if (++at[d] < ishape[d]) break;
      at[d] = 0;
    }
  }
  return carries(2);
}

// A Transpose that moves unit axes only.
Carrier transpose_test(const IRGraph& ir, const onnx::NodeProto& node, const DimList& in_shape) {
  const auto perm = perm_of(ir, node);
  if (!perm || perm->size() != in_shape.size() || !is_permutation(*perm))
    return refuse(Cond("perm"),
                  *perm_fault(perm, node, in_shape.size()) + ", so it is not known to move unit axes only");
  Ints kept;
  for (int64_t p : *perm)
    if (in_shape[static_cast<size_t>(p)] != Dim(1)) kept.push_back(p);
  if (!std::is_sorted(kept.begin(), kept.end()))
    return refuse(Cond("perm_moves"),
                  "the perm {} of '{}' reorders axes of other sizes than 1 (shape {}), so it moves the data", *perm,
                  node.name(), dims_str(in_shape));
  return carries(0);
}

Carrier cast_test(const IRGraph& ir, const onnx::NodeProto& node) {
  const auto to = int_attr(ir, node, "to");
  const std::optional<DType> from = ir.get_dtype(node.input(0));
  if (!to)
    return refuse(Cond("cast_type"), "'{}' has no 'to' element type, so it is not known to keep the type", node.name());
  if (!from)
    return refuse(Cond("cast_type"), "the element type of '{}' is unknown, so the cast is not known to keep it",
                  node.input(0));
  if (const DType t = to_np_type(static_cast<int32_t>(*to)); t != *from)
    return refuse(Cond("cast_type"), "'{}' casts {} to {}, so it changes the values' type", node.name(),
                  dtype_name(*from), dtype_name(t));
  return carries(0);
}

// Equal shapes and no reversing step: every element in place.
Carrier slice_test(const IRGraph& ir, const onnx::NodeProto& node) {
  const std::optional<Array> steps = ir.get_const_optional(node, 4);
  if (!steps)
    return refuse(Cond("steps"),
                  "the steps '{}' of '{}' are computed, so it is not known to keep every element in place",
                  node.input(4), node.name());
  if (!every(*steps, [](double s) { return s != -1; }))
    return refuse(Cond("steps"), "'{}' steps by -1 (steps [{}]), so it reverses the data and is no identity",
                  node.name(), fmt::join(steps->to_vector<int64_t>(), ", "));
  return carries(0);
}

// y = (x - mean) / sqrt(var + eps) * scale + bias: x itself with scale 1, bias 0, mean 0,
// var 1 (the pattern) while 1 + eps rounds to 1 in float32 (eps below 2^-24), so that
// nothing is scaled.
Carrier batchnorm_test(const IRGraph& ir, const onnx::NodeProto& node) {
  const double eps = attr<double>(ir, node, "epsilon").value_or(1e-5);
  if (!(1.0f + static_cast<float>(eps) == 1.0f))
    return refuse(Cond("epsilon"), "the epsilon {} of '{}' scales the data by {}, so it is no identity", eps,
                  node.name(), 1 / std::sqrt(1 + eps));
  // By hand: the attribute exists from opset 14 on only.
  if (attr<int64_t>(ir, node, "training_mode").value_or(0) != 0)
    return refuse(Cond("training"), "'{}' runs in training mode, so it normalises by the batch's own statistics",
                  node.name());
  return carries(0);
}

// A 2-D pooling of one element per window at every position.
Carrier pool_test(const IRGraph& ir, const onnx::NodeProto& node) {
  static const std::pair<const char*, Ints> expected[] = {
      {"kernel_shape", {1, 1}}, {"strides", {1, 1}}, {"pads", {0, 0, 0, 0}}, {"dilations", {1, 1}}};
  for (const auto& [name, want] : expected) {
    std::optional<Ints> got = attr<Ints>(ir, node, name);
    // Before opset 19 an AveragePool has no dilations: it reads neighbouring elements.
    if (!got && node.op_type() == "AveragePool" && std::string_view(name) == "dilations" && ir.opset < 19) got = want;
    if (!got)
      return refuse(Cond("window"), "'{}' gives no {}, so its windows are not known to be [{}]", node.name(), name,
                    fmt::join(want, ", "));
    if (got != want)
      return refuse(Cond("window"),
                    "the {} of '{}' are [{}], not [{}], so it is not one element per window at every position", name,
                    node.name(), fmt::join(*got, ", "), fmt::join(want, ", "));
  }
  return carries(0);
}

// A Resize that samples every pixel where it stands: scale 1 on every axis (the scales all
// 1, or sizes equal to the input's; an equal shape alone may hide a scale such as 1.2, as
// floor(4 * 1.2) = 4), in a coordinate mode that maps each pixel onto itself at scale 1.
Carrier resize_test(const IRGraph& ir, const onnx::NodeProto& node, const DimList& in_shape) {
  const auto mode = attr<std::string>(ir, node, "coordinate_transformation_mode");
  if (mode == "tf_half_pixel_for_nn" || mode == "tf_crop_and_resize")
    return refuse(Cond("mode"), "the mode '{}' of '{}' moves pixels even at an equal size, so it is no identity", *mode,
                  node.name());
  // Opset 10: (x, scales); from 11 on: (x, roi, scales, sizes).
  const int scales_at = ir.opset < 11 ? 1 : 2, sizes_at = 3;
  const auto computed = [&](int idx) { return has_input(node, idx) && !ir.is_const(node.input(idx)); };
  for (int idx : {scales_at, sizes_at})
    if (computed(idx))
      return refuse(Cond("scale"), "the {} of '{}' are computed, so its scale is not known to be 1",
                    idx == sizes_at ? "sizes" : "scales", node.name());
  const std::optional<Array> scales = has_input(node, scales_at) ? ir.const_input(node, scales_at) : std::nullopt;
  if (scales && scales->size() > 0) {
    const std::vector<float> v = scales->to_vector<float>();  // ONNX's scales are float32
    if (std::any_of(v.begin(), v.end(), [](float x) { return x != 1; }))
      return refuse(Cond("scale"), "'{}' scales by {}, which samples between the pixels although the shape stays",
                    node.name(), v);
    return carries(0);
  }
  const std::optional<Array> sizes = ir.opset < 11 ? std::nullopt : ir.const_input(node, sizes_at);
  if (!sizes)
    return refuse(Cond("scale"), "'{}' gives neither scales nor sizes, so its scale is not known to be 1", node.name());
  const Ints want = sizes->to_vector<int64_t>();
  bool own = want.size() == in_shape.size();
  for (size_t i = 0; own && i < want.size(); ++i) own = in_shape[i].has_value() && in_shape[i].value() == want[i];
  if (!own)
    return refuse(Cond("scale"), "the sizes {} of '{}' are not the input's own, so its scale is not known to be 1",
                  want, node.name());
  return carries(0);
}

// The op type's test after its row's pattern (`m`, where the row has one); a type without
// one is decided by the shapes alone (Reshape, ReduceMean, ReduceSum, and the global
// poolings the conv rules hand over).
Carrier identity_test(const IRGraph& ir, const onnx::NodeProto& node, const Match* m, const DimList& in_shape,
                      const QuantTab& tab) {
  const std::string& op = node.op_type();
  static constexpr std::string_view kPatterned[] = {
      "Expand", "Add", "Sub", "Mul", "Where", "ScatterND", "Pad", "Relu", "BatchNormalization"};
  if (!m && std::find(std::begin(kPatterned), std::end(kPatterned), op) != std::end(kPatterned))
    return refuse(Cond("no_pattern"), "'{}' is tried without its row's pattern, which states what its {} test needs",
                  node.name(), op);
  if (op == "uxDtypeCast") return dtype_cast_test(ir, node, tab);
  // x + 0 (either order), x - 0, x * 1 (either order): the readers read x.
  if ((op == "Add" || op == "Sub" || op == "Mul")) return carries(m->index("n", "x"));
  if (op == "Where") return where_test(*m);
  if (op == "Concat" || op == "Split") {
    if (node.input_size() > 1)
      return refuse(Cond("inputs"), "'{}' has {} inputs, so its output joins them and is no copy of one", node.name(),
                    node.input_size());
    if (node.output_size() > 1)
      return refuse(Cond("outputs"), "'{}' has {} outputs, so each takes a part of the input and none is a copy of it",
                    node.name(), node.output_size());
    return carries(0);
  }
  if (op == "Resize") return resize_test(ir, node, in_shape);
  if (op == "ScatterND") return scatternd_test(ir, *m);
  if (op == "Transpose") return transpose_test(ir, node, in_shape);
  if (op == "Cast") return cast_test(ir, node);
  if (op == "Slice") return slice_test(ir, node);
  if (op == "BatchNormalization") return batchnorm_test(ir, node);
  if (op == "MaxPool" || op == "AveragePool") return pool_test(ir, node);
  // Expand, Pad and Relu: their patterns say it all.
  return carries(0);
}

}  // namespace

// The rows' patterns of the op types whose test reads constants or a producer.
const Pattern _pat_remove_invalid_expand = {{"n", "Expand", {"x", Const::where(ones, "a shape of ones")}}};
// Exact zeros only: a small constant is often the eps that keeps a later root or quotient finite.
const Pattern _pat_remove_invalid_add = {{"n", "Add", {"x", Const::where(zeros, "a constant of zeros")}}};
const Pattern _pat_remove_invalid_sub = {{"n", "Sub", {"x", Const::where(zeros, "a constant of zeros")}}};
const Pattern _pat_remove_invalid_mul = {{"n", "Mul", {"x", Const::where(ones, "a constant of ones")}}};
const Pattern _pat_remove_invalid_where = {{"n", "Where", {Const::any().as("cond"), "a", "b"}}};
const Pattern _pat_remove_invalid_scatternd = {
    {"n", "ScatterND", {Const::where(zeros, "data of zeros").as("data"), Const::any().as("indices"), "updates"}}};
const Pattern _pat_remove_invalid_pad = {
    {"n", "Pad", {"x", Const::where(no_negative, "pads of no negative entry"), "..."}}};
// Relu(Relu(x)) = Relu(x).
const Pattern _pat_remove_invalid_relu = {{"n", "Relu", {"p"}}, {"p", "Relu", {"_"}, Readers::any}};
const Pattern _pat_remove_invalid_bn = {
    {"n",
     "BatchNormalization",
     {"x", Const::where(ones, "a scale of ones"), Const::where(zeros, "a bias of zeros"),
      Const::where(zeros, "a mean of zeros"), Const::where(ones, "a variance of ones")}}};

// node(x, ...)  ->  x (or the input the op test names) when the node computes nothing: the
// readers of its output read that input; a graph output keeps its name, its producer
// writing it instead.
RuleResult _p_remove_invalid_node(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  QuantTab& quant_tab = cx.quant_tab;
  const onnx::NodeProto& node = *nodes[0];
  if (node.input_size() == 0 || node.output_size() == 0)
    return decline(Cond("io"), "'{}' has no input or no output, so there is no input to pass on", node.name());
  const auto in_shape = named_dims(ir, node.input(0)), out_shape = named_dims(ir, node.output(0));
  if (!in_shape || !out_shape)
    return decline(Cond("shape"), "the shape of '{}' is unknown or a scalar, so '{}' is not known to keep the shape",
                   in_shape ? node.output(0) : node.input(0), node.name());
  if (*in_shape != *out_shape) {
    const auto in = known_dims(ir, node.input(0)), out = known_dims(ir, node.output(0));
    if (in && out)
      return decline(Cond("shape_change"), "'{}' changes the shape from {} to {}, so it computes something",
                     node.name(), *in, *out);
    return decline(Cond("shape_change"), "'{}' changes the shape, so it computes something", node.name());
  }
  const Carrier c = identity_test(ir, node, cx.bound, *in_shape, quant_tab);
  if (!c.why.empty()) return decline(Cond(c.id), c.why);
  // An input that only broadcasts to the output's shape does not carry the output.
  const std::string& carrier = node.input(c.input);
  if (c.input != 0 && named_dims(ir, carrier) != out_shape)
    return decline(Cond("broadcast"),
                   "'{}' is not of the output's shape, so it only broadcasts into the output and does not carry it",
                   carrier);
  // Operands broadcast together: an operand's window record the operator does not give may
  // hide that the others widen the output past the carrier's data.
  if (const std::string& op = node.op_type(); op == "Add" || op == "Sub" || op == "Mul" || op == "Where")
    for (const std::string& in : node.input())
      if (const auto why = record_disagrees(ir, in)) return decline(Cond("recorded-size"), *why);
  Patch p(ir);
  if (!p.bypass(node, c.input)) {
    if (ir.is_graph_output(node.output(0)))
      return decline(Cond("bypass_output"),
                     "the graph output can't take over '{}' (no node writes it, or it is a graph output)", carrier);
    return decline(Cond("other_output"), "another output of '{}' is read, which bypassing it would leave unwritten",
                   node.name());
  }
  p.remove(node);
  return p;
}

}  // namespace vexa::rules
