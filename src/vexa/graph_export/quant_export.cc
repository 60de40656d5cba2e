// The annotation writer: parameter tensors, TensorAnnotation entries, the annotation text
// of the doc strings and the writer that puts them into the model.
#include "vexa/graph_export/quant_export.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "support/format.h"
#include "support/tensor_proto.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_annotation/annotation_reader.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {

namespace {

// The value must be a list or a tuple, so callers test is_sequence first.
const std::vector<Value>& items_of(const Value& v) { return v.is_list() ? v.as_list() : v.as_tuple(); }
bool is_sequence(const Value& v) { return v.is_list() || v.is_tuple(); }

// The record value as numpy builds an array from it, narrowed: float64 to float32, int64
// to int32.
Array param_array(const Value& v, std::string_view name, std::string_view key) {
  auto refuse = [&]() {
    fail("The quantisation parameter '{}' of '{}' is {}, which forms no regular numeric array!", key, name, v);
  };
  Array a;
  if (v.is_array()) {
    a = v.as_array().copy();
  } else {
    Shape shape;
    // The shape is read along the first element of each level: [[1, 2], [3, 4]] gives [2, 2], and
    // a plain number gives rank zero. An empty list ends the descent with a dimension of 0, as
    // there is no first element to follow.
    for (const Value* p = &v; is_sequence(*p);) {
      const auto& items = items_of(*p);
      shape.push_back(static_cast<int64_t>(items.size()));
      if (items.empty()) break;
      p = &items.front();
    }
    std::vector<const Value*> leaves;
    // Checks every branch against the shape taken from the first one while gathering the numbers
    // in row order. [[1, 2], [3]] is refused because the second row has one item where two are
    // expected, and [1, [2]] because a list stands where a number belongs.
    std::function<void(const Value&, size_t)> collect = [&](const Value& x, size_t depth) {
      if (depth == shape.size()) {
        if (!x.is_number()) refuse();
        leaves.push_back(&x);
        return;
      }
      if (!is_sequence(x) || static_cast<int64_t>(items_of(x).size()) != shape[depth]) refuse();
      for (const Value& item : items_of(x)) collect(item, depth + 1);
    };
    collect(v, 0);
    // An empty list counts as float, as in numpy, so it ends up as float32 with no elements.
    bool any_float = leaves.empty(), any_int = false;
    for (const Value* leaf : leaves) {
      any_float = any_float || leaf->is_float();
      any_int = any_int || leaf->is_int();
    }
    // One float makes the whole array float, and otherwise one int makes it integer: [1, 2.5]
    // becomes 1.0 and 2.5, [True, 3] becomes 1 and 3. Only a list made up of bools stays bool.
    if (any_float) {
      std::vector<double> values;
      for (const Value* leaf : leaves) values.push_back(leaf->as_number());
      a = Array::from_vector(values, shape);
    } else if (any_int) {
      std::vector<int64_t> values;
      for (const Value* leaf : leaves) values.push_back(leaf->is_bool() ? int64_t{leaf->as_bool()} : leaf->as_int());
      a = Array::from_vector(values, shape);
    } else {
      std::vector<bool> values;
      for (const Value* leaf : leaves) values.push_back(leaf->as_bool());
      a = Array::from_vector(values, shape);
    }
  }
  // Narrowing comes last so that it covers both a ready array and one built from a list. Other
  // element types pass through unchanged.
  if (a.dtype() == DType::float64) return a.astype(DType::float32);
  if (a.dtype() == DType::int64) return a.astype(DType::int32);
  return a;
}

onnx::ValueInfoProto param_value_info(const std::string& name, int32_t elem, const Shape& shape) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(elem);
  // The shape is created before the loop, so a rank-zero parameter has a shape without dimensions
  // instead of no shape at all.
  auto* s = tt->mutable_shape();
  for (int64_t d : shape) s->add_dim()->set_dim_value(d);
  return vi;
}

// Present and non-empty (Python's truth of a list; an array by its element count).
bool non_empty(const Value* v) {
  // A bare number is judged by its truth, so 0.0 counts as absent, while the list [0.0] counts as
  // present because it has an element.
  if (!v || v->is_none()) return false;
  if (v->is_array()) return v->as_array().size() > 0;
  if (is_sequence(*v)) return !items_of(*v).empty();
  return v->truthy();
}

// ---- annotation text ----

std::string element_text(const Array& a, int64_t i) {
  // float32 is printed with seven decimals, so 0.5 becomes "0.5000000"; the other float types use
  // float_repr. uint64 has its own case because its upper half does not fit the int64 used for the
  // remaining integers.
  switch (a.dtype()) {
    case DType::float32: return fmt::format("{:.7f}", static_cast<double>(a.at<float>(i)));
    case DType::float64:
    case DType::float16:
    case DType::bfloat16: return float_repr(a.at<double>(i));
    case DType::bool_: return a.at<bool>(i) ? "True" : "False";
    case DType::uint64: return fmt::format("{}", a.at<uint64_t>(i));
    default: return fmt::format("{}", a.at<int64_t>(i));
  }
}

// Entry `k` of the array's first axis: an element, or for a higher rank the sub-array as
// numpy prints it ("[1 2 3 4]").
std::string first_axis_text(const Array& a, int64_t k) {
  if (a.ndim() <= 1) return element_text(a, k);
  // For shape [3, 4] each entry spans 12 / 3 = 4 elements, so entry 2 covers elements 8 to 11. The
  // first dimension must not be zero; array_summary returns early for an empty array.
  const int64_t inner = a.size() / a.shape()[0];
  std::string s = "[";
  for (int64_t j = 0; j < inner; ++j) s += (j ? " " : "") + element_text(a, k * inner + j);
  return s + "]";
}

// Shortens an array to its first and last entries: float32 values 0.5 and 0.25 give "[0.5000000,
// 0.2500000]", and a longer vector gets "..., " between the two. A single element is printed
// without brackets.
std::string array_summary(const Array& a) {
  const int64_t n = a.size();
  if (n == 0) return "";
  if (n == 1) return element_text(a, 0);
  const int64_t last = (a.ndim() == 0 ? 1 : a.shape()[0]) - 1;
  return fmt::format("[{}, {}{}]", first_axis_text(a, 0), n > 2 ? "..., " : "", first_axis_text(a, last));
}

// The order here is the order of these lines in the annotation text. The values are printed
// straight from the record, since quant_annotation_of makes no parameter tensors for them.
constexpr std::string_view kRequantKeys[] = {
    qkey::qmode,         qkey::qmode_dtype,       qkey::qmode_scale,  qkey::qmode_zero_point,
    qkey::qmode_op_name, qkey::qmode_multipliers, qkey::qmode_shifts, qkey::qmode_offsets};

// A text is taken as it is. Numbers are printed as reals whatever their type, so [3, 5] becomes
// "[3.0000000, 5.0000000]" and a single-item list loses its brackets.
std::string requant_text(const Value& v, std::string_view tensor, std::string_view key) {
  if (v.is_text()) return v.as_text();
  if (!is_sequence(v)) fail("quant_tab['{}']['{}'] must be a text or a list, not {}", tensor, key, v);
  const auto& items = items_of(v);
  auto number = [&](const Value& x) {
    if (!x.is_number()) fail("quant_tab['{}']['{}'] must hold numbers, not {}", tensor, key, x);
    return fmt::format("{:.7f}", x.as_number());
  };
  if (items.empty()) return "";
  if (items.size() == 1) return number(items[0]);
  return fmt::format("[{}, {}{}]", number(items.front()), items.size() > 2 ? "..., " : "", number(items.back()));
}

}  // namespace

// ---- entries and parameter tensors ----------------------------------------------------

onnx::StringStringEntryProto _make_ssentry(std::string_view key, std::string_view value) {
  onnx::StringStringEntryProto e;
  e.set_key(std::string(key));
  e.set_value(std::string(value));
  return e;
}

// The entry returned holds the name of a new tensor, not its numbers. The tensor itself is added
// to `params`, whose members must stay in step: one value info, one initializer and one array per
// name.
onnx::StringStringEntryProto _make_quant_ssentry(std::string_view name, std::string_view key, const Value& tensor,
                                                 QuantParamTensors& params) {
  const std::string base = quant_param_name(name, key);
  std::string pname = base;
  // The suffix counts up until the name is free among both the model's names and the parameters
  // made so far: base, then base_1, base_2 and so on.
  for (int64_t k = 1; params.taken.contains(pname) || params.tquant_map.contains(pname); ++k)
    pname = fmt::format("{}_{}", base, k);
  Array a = param_array(tensor, name, key);
  const int32_t elem = to_tensor_type(a.dtype());
  onnx::ValueInfoProto vi = param_value_info(pname, elem, a.shape());
  onnx::TensorProto init = to_tensor_proto(a, pname, TensorStorage::typed);
  // Everything that can refuse the value has run by now, so a refused value leaves `params` as it
  // was. The array is moved last, after its type, shape and content have been used.
  params.iinfos.push_back(std::move(vi));
  params.ivalues.push_back(std::move(init));
  params.tquant_map.insert_or_assign(pname, std::move(a));
  params.taken.insert(pname);
  return _make_ssentry(key, pname);
}

// A record lacking dtype or scale yields an annotation with at most a shapes entry, possibly none.
// It is still returned, so callers get one annotation per record. The record may be changed: a
// missing qmethod is filled in.
onnx::TensorAnnotation quant_annotation_of(const std::string& name, QuantRecord& rec, QuantParamTensors& params) {
  onnx::TensorAnnotation ann;
  ann.set_tensor_name(name);
  auto add = [&](onnx::StringStringEntryProto e) { *ann.add_quant_parameter_tensor_names() = std::move(e); };
  if (has_key(rec, qkey::dtype) && has_key(rec, qkey::scale)) {
    if (!has_key(rec, qkey::qmethod)) {
      const Value& scale = get_value(rec, qkey::scale, name);
      size_t n = 0;
      if (is_sequence(scale))
        n = items_of(scale).size();
      else if (scale.is_array())
        n = static_cast<size_t>(scale.as_array().size());
      else if (scale.is_text())
        n = scale.as_text().size();
      else
        fail("quant_tab['{}']['scale'] has no length: {}", name, scale);
      // The method is derived from the length of scale: [0.1] means layer, [0.1, 0.2, 0.3] means
      // channel, and an empty list also means layer. The choice is stored in the record, so later
      // readers of the table see it.
      set_text(rec, qkey::qmethod, n < 2 ? qval::layer : qval::channel);
    }
    add(_make_ssentry(qkey::dtype, get_text(rec, qkey::dtype, name)));
    add(_make_ssentry(qkey::qmethod, get_text(rec, qkey::qmethod, name)));
    if (const auto qcoeff = find_text(rec, qkey::qcoeff, name)) add(_make_ssentry(qkey::qcoeff, *qcoeff));
    // The tensors are made in the order scale, zero point, min, max, which becomes their order
    // among the graph's inputs and initializers. The annotation lists min and max first, so the
    // entries are held in locals until all four exist.
    const auto scale = _make_quant_ssentry(name, qkey::scale, get_value(rec, qkey::scale, name), params);
    const auto zp = _make_quant_ssentry(name, qkey::zero_point, get_value(rec, qkey::zero_point, name), params);
    const auto mn = _make_quant_ssentry(name, qkey::min, get_value(rec, qkey::min, name), params);
    const auto mx = _make_quant_ssentry(name, qkey::max, get_value(rec, qkey::max, name), params);
    for (const auto* e : {&mn, &mx, &scale, &zp}) add(*e);
    const Value* ori_min = find_key(rec, qkey::ori_min);
    const Value* ori_max = find_key(rec, qkey::ori_max);
    // The original range is written as a pair or not at all; one bound alone is left out.
    if (non_empty(ori_min) && non_empty(ori_max)) {
      add(_make_quant_ssentry(name, qkey::ori_min, *ori_min, params));
      add(_make_quant_ssentry(name, qkey::ori_max, *ori_max, params));
    }
  }
  // This stands outside the test for dtype and scale, so a tensor that is not quantised can still
  // carry its shapes.
  if (const Value* shapes = find_key(rec, qkey::shapes)) add(_make_quant_ssentry(name, qkey::shapes, *shapes, params));
  return ann;
}

// Each parameter is added both as a graph input and as an initializer of the same name, which in
// ONNX gives the input a default value. Everything is copied, because add_quant_to_ir still needs
// the arrays and the annotations for the doc strings.
void attach_quant_annotations(onnx::GraphProto& graph, const QuantParamTensors& params,
                              const std::vector<onnx::TensorAnnotation>& annotations) {
  for (const auto& vi : params.iinfos) *graph.add_input() = vi;
  for (const auto& t : params.ivalues) *graph.add_initializer() = t;
  for (const auto& a : annotations) *graph.add_quantization_annotation() = a;
}

// ---- annotation text ------------------------------------------------------------------

std::string _annotation_to_string(const onnx::TensorAnnotation& annotation,
                                  const OrderedMap<std::string, Array>& tquant_map, const QuantTab& quant_tab) {
  const std::string& name = annotation.tensor_name();
  std::string s = name + " {\n";
  for (const auto& e : annotation.quant_parameter_tensor_names()) {
    const auto it = tquant_map.find(e.value());
    // An entry whose value names a parameter tensor is shown by that tensor's numbers. One such as
    // the dtype, which names no tensor, is shown by the value itself.
    s += fmt::format("--> {}: {}\n", e.key(), it == tquant_map.end() ? e.value() : array_summary(it->second));
  }
  const auto rec = quant_tab.find(name);
  if (rec == quant_tab.end()) fail("The quantisation table has no record of '{}'!", name);
  for (std::string_view key : kRequantKeys) {
    const Value* v = find_key(rec->second, key);
    if (!v || v->is_none()) continue;
    s += fmt::format("--> {}: {}\n", key, requant_text(*v, name, key));
  }
  return s + "}\n";
}

// ---- the writer -----------------------------------------------------------------------

namespace {

bool is_float_record_dtype(std::string_view d) {
  return d == "float16" || d == "bfloat16" || d == "tfloat32" || d == "float32";
}

// [the smallest] (or [the largest]) element of a list of numbers, the element kept as it is.
Value extreme_of(const QuantRecord& rec, std::string_view key, std::string_view tensor, bool smallest) {
  // The doubles serve only for comparison; the element returned comes from the record, so an
  // integer stays an integer. The strict comparison keeps the first of equal values. The list must
  // not be empty, which adjust_float tests beforehand.
  const std::vector<double> values = get_reals(rec, key, tensor);
  const auto& items = items_of(get_value(rec, key, tensor));
  size_t best = 0;
  for (size_t i = 1; i < values.size(); ++i)
    if (smallest ? values[i] < values[best] : values[i] > values[best]) best = i;
  return List{items[best]};
}

// Returns the model inputs whose records hold a float type other than float32 (their own, or
// that of a conversion the border clean-up took out): their data enters in that type.
std::unordered_set<std::string> adjust_float(const IRGraph& ir, QuantTab& quant_tab) {
  const std::unordered_set<std::string> inputs(ir.inputs.begin(), ir.inputs.end());
  std::unordered_set<std::string> fed;
  // Only existing records are edited and no key is added or removed, so changing them during the
  // iteration is sound.
  for (auto& [k, v] : quant_tab) {
    if (inputs.count(k)) {
      const std::string& dtype = get_text(v, qkey::dtype, k);
      // A float32 input is recorded as float16 and stays out of `fed`. One recorded as bfloat16,
      // for example, keeps its type and is reported, so add_quant_to_ir gives it a feed_dtype
      // entry. Integer types are left alone.
      if (dtype == "float32")
        set_text(v, qkey::dtype, "float16");
      else if (is_float_record_dtype(dtype))
        fed.insert(k);
    }
    if (!ir.is_const(k) || !is_float_record_dtype(get_text(v, qkey::dtype, k))) continue;
    if (get_text(v, qkey::qmethod, k) != qval::channel) continue;
    // A per-channel float constant becomes per-layer, so its ranges shrink to one pair covering
    // all channels: min [-1, -3] with max [2, 1] becomes [-3] and [2]. A pair whose lower list is
    // empty is skipped.
    set_text(v, qkey::qmethod, qval::layer);
    for (const auto& [lo, hi] : {std::pair{qkey::min, qkey::max}, std::pair{qkey::ori_min, qkey::ori_max}}) {
      if (is_empty_list(v, lo, k)) continue;
      Value mn = extreme_of(v, lo, k, true), mx = extreme_of(v, hi, k, false);
      set_value(v, lo, std::move(mn));
      set_value(v, hi, std::move(mx));
    }
  }
  return fed;
}

}  // namespace

// The steps that edit the graph and the table come first, because the annotations are built from
// the records as they then stand. The table is changed for the caller too.
void add_quant_to_ir(IRGraph& ir, QuantTab& quant_tab, const AddQuantOptions& options) {
  if (options.rm_dtypecast) _remove_dtypecast(ir, quant_tab);
  if (options.rm_reshape) _remove_reshape(ir, quant_tab);
  std::unordered_set<std::string> fed;
  if (options.adjust_float) fed = adjust_float(ir, quant_tab);
  if (options.is_qcoeff) qcoeff_weight(ir, quant_tab);

  QuantParamTensors params;
  // The parameter tensors' names keep clear of every tensor the model names.
  for (const auto& [name, oper] : ir.operands) params.taken.insert(name);
  // Initializers are added as well as operands, so a generated parameter name cannot match either
  // kind.
  for (const onnx::TensorProto& t : ir.graph().initializer()) params.taken.insert(t.name());
  std::vector<onnx::TensorAnnotation> annotations;
  std::unordered_map<std::string, size_t> ann_of;
  for (auto& [k, v] : quant_tab) {
    // The position is stored instead of a pointer, since the vector may move its elements as it
    // grows.
    ann_of[k] = annotations.size();
    annotations.push_back(quant_annotation_of(k, v, params));
    // A tensor whose annotation came out empty gets no feed type, so this entry never stands
    // alone.
    if (fed.count(k) && annotations.back().quant_parameter_tensor_names_size() > 0)
      *annotations.back().add_quant_parameter_tensor_names() =
          _make_ssentry(qkey::feed_dtype, get_text(v, qkey::dtype, k));
  }
  attach_quant_annotations(ir.graph(), params, annotations);

  // Each tensor's text once; a tensor read by several nodes repeats it.
  std::unordered_map<std::string, std::string> texts;
  // Returns null for a tensor without a record, which the loops below use to skip it. The pointer
  // stays valid as further texts are added, because unordered_map does not move its elements when
  // it rehashes.
  auto text_of = [&](const std::string& name) -> const std::string* {
    if (!quant_tab.contains(name)) return nullptr;
    auto it = texts.find(name);
    if (it == texts.end())
      it = texts.emplace(name, _annotation_to_string(annotations[ann_of.at(name)], params.tquant_map, quant_tab)).first;
    return &it->second;
  };
  for (onnx::NodeProto& node : ir.node()) {
    // The text is appended to what the node already holds, so a second run on the same graph would
    // repeat it. Inputs come before the dashed line and outputs after it; the line is written even
    // if no tensor of the node has a record.
    std::string doc = node.doc_string();
    for (int i = 0; i < node.input_size(); ++i)
      if (const std::string* t = text_of(node.input(i))) doc += get_io_type(node.op_type(), true, i, ir.opset) + *t;
    if (node.op_type().starts_with("ux"))
      for (const auto& a : node.attribute())
        if (a.type() == onnx::AttributeProto::STRING && a.name().starts_with("q_"))
          if (const std::string* t = text_of(a.s())) doc += fmt::format("{}: {}", a.name(), *t);
    doc += "------------------------\n";
    for (int i = 0; i < node.output_size(); ++i)
      if (const std::string* t = text_of(node.output(i))) doc += get_io_type(node.op_type(), false, i, ir.opset) + *t;
    node.set_doc_string(std::move(doc));
  }
}

}  // namespace vexa
