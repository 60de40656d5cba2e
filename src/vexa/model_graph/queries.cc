// Producer and consumer queries, shape and element-type reads and the shape write.
#include <algorithm>
#include <utility>

#include "support/error.h"
#include "support/format.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

using namespace graph_detail;

namespace {
// The mutable form of nodes found in a graph the caller may edit.
std::vector<onnx::NodeProto*> editable(const std::vector<const onnx::NodeProto*>& nodes) {
  std::vector<onnx::NodeProto*> out;
  out.reserve(nodes.size());
  for (const auto* n : nodes) out.push_back(const_cast<onnx::NodeProto*>(n));
  return out;
}
}  // namespace

// ---- producers and consumers ----------------------------------------------------------

std::vector<const onnx::NodeProto*> IRGraph::pre_nodes(std::string_view tensor) const {
  // Holds at most one node, as a tensor has a single producer slot. An unknown tensor and a record
  // without a producer both give an empty list.
  std::vector<const onnx::NodeProto*> out;
  if (auto it = operands.find(tensor); it != operands.end() && it->second.input) out.push_back(it->second.input);
  return out;
}

// Follows the order of the node's inputs. One producer may feed several of them, so the results
// are gathered through UniqueNodes.
std::vector<const onnx::NodeProto*> IRGraph::pre_nodes(const onnx::NodeProto& node) const {
  UniqueNodes<const onnx::NodeProto*> out;
  for (const auto& in : node.input())
    if (auto it = operands.find(in); it != operands.end()) out.add(it->second.input);
  return out.take();
}

// A reader list can hold the same node more than once, as when a node takes the tensor for two of
// its inputs, so the readers are gathered through UniqueNodes too.
std::vector<const onnx::NodeProto*> IRGraph::next_nodes(std::string_view tensor) const {
  UniqueNodes<const onnx::NodeProto*> out;
  if (auto it = operands.find(tensor); it != operands.end())
    for (auto* n : it->second.outputs) out.add(n);
  return out.take();
}

std::vector<const onnx::NodeProto*> IRGraph::next_nodes(const onnx::NodeProto& node) const {
  UniqueNodes<const onnx::NodeProto*> out;
  for (const auto& name : node.output())
    if (auto it = operands.find(name); it != operands.end())
      for (auto* n : it->second.outputs) out.add(n);
  return out.take();
}

// The mutable overloads run the const query and cast its result. Without std::as_const the call
// would pick this same overload again and never end.
std::vector<onnx::NodeProto*> IRGraph::pre_nodes(std::string_view tensor) {
  return editable(std::as_const(*this).pre_nodes(tensor));
}
std::vector<onnx::NodeProto*> IRGraph::pre_nodes(const onnx::NodeProto& node) {
  return editable(std::as_const(*this).pre_nodes(node));
}
std::vector<onnx::NodeProto*> IRGraph::next_nodes(std::string_view tensor) {
  return editable(std::as_const(*this).next_nodes(tensor));
}
std::vector<onnx::NodeProto*> IRGraph::next_nodes(const onnx::NodeProto& node) {
  return editable(std::as_const(*this).next_nodes(node));
}

// A null result stands for three cases alike: the tensor is a graph output, no node reads it, or
// several readers do. A graph output is ruled out first because its value also leaves the graph,
// so a lone reader is not its only use.
const onnx::NodeProto* IRGraph::single_consumer(std::string_view tensor) const {
  if (is_graph_output(tensor)) return nullptr;
  // The one name is wrapped in a span so that first_reader serves both this overload and a node's
  // whole output list. The span points at the parameter and is valid for this call only.
  const auto [first, several] = first_reader(operands, std::span<const std::string_view>(&tensor, 1));
  return several ? nullptr : first;
}

// Looks at all outputs together: one that is a graph output gives null, even if a single node
// reads the others.
const onnx::NodeProto* IRGraph::single_consumer(const onnx::NodeProto& node) const {
  for (const auto& out : node.output())
    if (is_graph_output(out)) return nullptr;
  const auto [first, several] = first_reader(operands, node.output());
  return several ? nullptr : first;
}

onnx::NodeProto* IRGraph::single_consumer(std::string_view tensor) {
  return const_cast<onnx::NodeProto*>(std::as_const(*this).single_consumer(tensor));
}
onnx::NodeProto* IRGraph::single_consumer(const onnx::NodeProto& node) {
  return const_cast<onnx::NodeProto*>(std::as_const(*this).single_consumer(node));
}

// True for a tensor that no node reads and that is no graph output. A name without an operand
// record counts as unread.
bool IRGraph::is_invalid(std::string_view tensor) const {
  if (auto it = operands.find(tensor); it != operands.end() && !it->second.outputs.empty()) return false;
  return !is_graph_output(tensor);
}

std::string IRGraph::get_quant_ann(std::string_view tensor, std::string_view key) const {
  // The search goes on past an annotation of this tensor that lacks the key, so a later annotation
  // of the same tensor can still answer. The first match wins.
  for (const auto& ann : graph().quantization_annotation()) {
    if (ann.tensor_name() != tensor) continue;
    for (const auto& kv : ann.quant_parameter_tensor_names())
      if (kv.key() == key) return kv.value();
  }
  return "";
}

// ---- shapes and element types ---------------------------------------------------------

std::optional<DimList> IRGraph::get_shape(std::string_view name, bool from_set) const {
  const std::string_view key = name;
  // With a shape set selected, the sources are asked from most to least specific: the lists being
  // recorded (only with from_set), the committed ones, then the main graph. An empty slot passes
  // the question on: if set 1 of 'x' is empty in dynamic_shapes_set, dynamic_shapes is asked next.
  if (dynamic_idx) {
    const auto idx = static_cast<size_t>(*dynamic_idx);
    auto slot = [&](const auto& slots) -> decltype(&slots[0]) {
      // A bad set number is an error, not a reason to fall back, but it is noticed only when a
      // table has an entry for the tensor.
      if (*dynamic_idx < 0 || idx >= slots.size())
        fail("The shape set {} of '{}' is out of range ({} sets)!", *dynamic_idx, name, slots.size());
      return &slots[idx];
    };
    if (from_set)
      if (auto it = dynamic_shapes_set.find(key); it != dynamic_shapes_set.end())
        if (const auto* s = slot(it->second); *s) return **s;
    if (from_set)
      if (auto it = dynamic_diff_set.find(key); it != dynamic_diff_set.end())
        if (const auto* a = slot(it->second); *a) return to_dims((*a)->shape());
    // A committed set without a value of its own reads from the main graph.
    if (dynamic_shapes)
      if (auto it = dynamic_shapes->find(key); it != dynamic_shapes->end())
        if (const auto* s = slot(it->second); *s) return **s;
    if (dynamic_diff)
      if (auto it = dynamic_diff->find(key); it != dynamic_diff->end())
        if (const auto* a = slot(it->second); *a) return to_dims((*a)->shape());
  }
  // The operand record comes before the initializer's own dims, so a record left with an old shape
  // hides newer dims.
  if (auto it = operands.find(key); it != operands.end() && it->second.shape) return it->second.shape;
  const int64_t p = const_pos(name);
  if (p < 0) return std::nullopt;
  const auto& t = graph().initializer(static_cast<int>(p));
  return DimList(t.dims().begin(), t.dims().end());
}

namespace {
// a * b for element counts; a product that leaves int64 is an error naming the shape.
int64_t count_mul(int64_t a, int64_t b, const DimList& shape) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) fail(logged, "the element count of shape {} overflows", dims_str(shape));
  return r;
}

// Element count of a shape; -1 when an entry is symbolic.
int64_t dims_count(const DimList& dims) {
  // Starts at 1, so a scalar's empty shape counts one element; [2, 3, 4] gives 24.
  int64_t n = 1;
  for (const Dim& d : dims) {
    const auto* v = std::get_if<int64_t>(&d);
    if (!v) return -1;
    n = count_mul(n, *v, dims);
  }
  return n;
}
}  // namespace

std::optional<int64_t> IRGraph::get_size(std::string_view name) const {
  // No shape at all gives nullopt, which callers must tell apart from the -1 of a shape with a
  // symbolic entry.
  const auto shape = get_shape(name);
  if (!shape) return std::nullopt;
  return dims_count(*shape);  // -1: undetermined
}

std::optional<DType> IRGraph::get_dtype(std::string_view name) const {
  // Reads the operand record, then the initializer. Unlike get_shape it does not look at the
  // selected shape set.
  if (auto it = operands.find(name); it != operands.end() && it->second.dtype) return it->second.dtype;
  const int64_t p = const_pos(name);
  if (p < 0) return std::nullopt;
  return dtype_of_code(graph().initializer(static_cast<int>(p)).data_type());
}

namespace {
template <class T>
std::vector<std::optional<T>>& set_slots(OrderedMap<std::string, std::vector<std::optional<T>>>& m,
                                         const std::string& name, int64_t n) {
  // The lookup creates the entry if there is none. Only an empty list is sized, so one that
  // already has slots keeps its length and values. A negative n would turn into a huge size;
  // set_shape rules that out through check_idx first.
  auto& slots = m[name];
  if (slots.empty()) slots.resize(static_cast<size_t>(n));
  return slots;
}
}  // namespace

bool IRGraph::set_shape(std::string_view name, const DimList& shape_in, const SetShapeOptions& options) {
  // The names bind by position, so their order must follow the order of the fields in
  // SetShapeOptions.
  const auto& [check_size, update_operands, dtype] = options;
  const std::string key(name);
  auto& g = graph();

  // With a shape set selected, the shape is only recorded for that set: the model and the operand
  // records stay as they are, and check_size and update_operands have no effect.
  if (dynamic_idx) {
    const int64_t idx = *dynamic_idx;
    auto check_idx = [&](size_t n) {
      if (idx < 0 || idx >= static_cast<int64_t>(n))
        fail("The shape set {} of '{}' is out of range ({} sets)!", idx, name, n);
    };
    // The set number is checked before a recording list is made.
    auto slots_of = [&](const auto& table) {
      auto it = table.find(key);
      // A negative n_dynamic is taken as 0, so that check_idx refuses every number instead of
      // comparing with a huge unsigned size.
      return it != table.end() ? it->second.size() : static_cast<size_t>(std::max<int64_t>(n_dynamic, 0));
    };
    // A tensor with a value is recorded as the reshaped value, not as a bare shape; get_shape then
    // derives the shape from that array.
    if (const_pos(name) >= 0 || dynamic_diff_set.contains(key)) {
      check_idx(slots_of(dynamic_diff_set));
      auto& slots = set_slots(dynamic_diff_set, key, n_dynamic);
      // A value already recorded for this set goes before the main graph's constant, so repeated
      // reshapes build on each other.
      std::optional<Array> value = slots[static_cast<size_t>(idx)];
      if (!value) value = get_const(name);
      if (!value) fail("The constant '{}' has no value for shape set {}!", name, idx);
      slots[static_cast<size_t>(idx)] = value->reshape(int_dims(shape_in, name));
    } else {
      // Both tables are checked before either gets a list, so a bad number leaves no half-made
      // record.
      check_idx(slots_of(dynamic_shapes_set));
      check_idx(slots_of(dynamic_dtypes_set));
      auto& shapes = set_slots(dynamic_shapes_set, key, n_dynamic);
      auto& dtypes = set_slots(dynamic_dtypes_set, key, n_dynamic);
      shapes[static_cast<size_t>(idx)] = shape_in;
      dtypes[static_cast<size_t>(idx)] = dtype;
    }
    return true;
  }

  // The record to rewrite and the old shape.
  onnx::ValueInfoProto* entry = nullptr;
  onnx::TensorProto* init = nullptr;
  DimList ori_shape;
  // A tensor that a rewrite has just made has no shape yet: nothing to hold the new one to.
  bool ori_known = true;
  const auto old_shape = [&] {
    const std::optional<DimList> known = get_shape(name);
    // An empty DimList is also a scalar's shape, so only this flag tells an unknown shape from a
    // scalar.
    ori_known = known.has_value();
    return known.value_or(DimList{});
  };
  const int64_t cp = const_pos(name);
  auto out_it = std::find(outputs.begin(), outputs.end(), name);
  // Constants are tested first because a constant also has a graph input entry, and its
  // initializer must change together with that entry.
  if (cp >= 0) {
    const int64_t q = input_pos(name);
    if (q < 0 || q >= g.input_size()) fail("The constant '{}' has no graph input entry!", name);
    entry = g.mutable_input(static_cast<int>(q));
    init = g.mutable_initializer(static_cast<int>(cp));
    ori_shape = DimList(init->dims().begin(), init->dims().end());
  } else if (out_it != outputs.end()) {
    // The position in `outputs` serves as the index into the model's output list, so both must
    // keep the same order.
    const auto q = out_it - outputs.begin();
    if (q >= g.output_size()) fail("The output '{}' is out of step with the model!", name);
    entry = g.mutable_output(static_cast<int>(q));
    ori_shape = old_shape();
  } else if (std::find(inputs.begin(), inputs.end(), name) != inputs.end()) {
    for (auto& in : *g.mutable_input())
      if (in.name() == name) {
        entry = &in;
        break;
      }
    if (!entry) fail("The input '{}' is out of step with the model!", name);
    ori_shape = old_shape();
  } else if (operands.contains(key)) {
    for (auto& vi : *g.mutable_value_info())
      if (vi.name() == name) {
        entry = &vi;
        break;
      }
    if (!entry) fail("Can't set the shape of '{}': it has no value info!", name);
    ori_shape = old_shape();
  } else {
    // A name known nowhere gets a new value info with the shape as given: no -1 is resolved, no
    // size compared and no operand record made.
    if (!dtype) fail("Can't set the shape of the unknown tensor '{}' without an element type!", name);
    *g.add_value_info() = make_value_info(key, to_onnx(*dtype), &shape_in);
    return true;
  }

  const int64_t ori_size = dims_count(ori_shape);
  DimList shape = shape_in;
  int64_t idx_neg = -1;
  for (size_t i = 0; i < shape.size(); ++i)
    if (const auto* v = std::get_if<int64_t>(&shape[i]); v && *v == -1) idx_neg = static_cast<int64_t>(i);
  // One entry of -1 is worked out from the old element count: [2, 3, 4] set to [-1, 6] has 24
  // elements and a product of 6, which gives [4, 6]. That needs a known old shape and no symbolic
  // entry in the new one.
  if (idx_neg >= 0) {
    if (!ori_known) fail(logged, "{}: set shape = {} fail, ori_shape = {}", name, dims_str(shape), "None");
    int64_t prod = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
      const auto* v = std::get_if<int64_t>(&shape[i]);
      if (!v) fail(logged, "{}: set shape = {} fail, ori_shape = {}", name, dims_str(shape), dims_str(ori_shape));
      if (*v != -1) prod = count_mul(prod, *v, shape);
    }
    // A zero among the other entries would make the division below one by zero.
    if (prod == 0) fail(logged, "{}: set shape = {} fail, ori_shape = {}", name, dims_str(shape), dims_str(ori_shape));
    // The quotient is cut to a whole number: 24 elements set to [-1, 7] give 3, and the check
    // below then refuses 21 against 24 if check_size is on.
    shape[static_cast<size_t>(idx_neg)] =
        static_cast<int64_t>(static_cast<double>(ori_size) / static_cast<double>(prod));
  }
  // Compared after the -1 is resolved, so [-1, 12] on a tensor of shape [2, 12] counts as no
  // change and nothing is written.
  if (shape == ori_shape) return true;
  if (check_size && ori_known && dims_count(shape) != ori_size)
    fail(logged, "{}: set shape = {} fail, ori_shape = {}", name, dims_str(shape), dims_str(ori_shape));
  // The model's records hold fixed dimensions only; refuse before anything is written.
  const Shape fixed = int_dims(shape, name);
  if (init) {
    // A constant's data must still match its dims, whatever check_size says.
    int64_t n = 1;
    for (int64_t d : fixed) {
      // Two negative entries would cancel out in the product: [-1, -1, 6] would count 6 and could
      // pass as a match.
      if (d < 0) {
        n = -1;
        break;
      }
      n = count_mul(n, d, shape);
    }
    if (n != tensor_size(*init))
      fail(logged, "{}: set shape = {} fail, ori_shape = {}", name, dims_str(shape), dims_str(ori_shape));
  }
  // The separately held value is reshaped before the first write, so a reshape that throws leaves
  // the model unchanged.
  std::optional<Array> stored;
  if (initializer_dat)
    if (auto it = initializer_dat->find(key); it != initializer_dat->end()) stored = it->second.reshape(fixed);

  if (init) {
    // Only the dims change; the element data stay in their stored order.
    init->clear_dims();
    for (int64_t d : fixed) init->add_dims(d);
  }
  inf_shape_set(*entry, fixed);
  if (stored) initializer_dat->insert_or_assign(key, std::move(*stored));
  // With update_operands off the record keeps its old shape, and get_shape goes on returning it if
  // it has one.
  if (update_operands)
    if (auto it = operands.find(key); it != operands.end()) it->second.shape = shape;
  return true;
}

}  // namespace vexa
