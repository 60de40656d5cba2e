// Whole-graph transforms: Constant nodes to initializers, float16/double to float32, and
// batch expansion.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "support/array_math.h"
#include "support/error.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace graph_detail;

namespace {

// The tensor a Constant node holds, named after its first output: the tensor form and the
// numeric scalar and list forms; none for the text and sparse forms.
std::optional<onnx::TensorProto> constant_tensor(const onnx::NodeProto& n) {
  // Only attribute 0 is read, so the form is chosen from that one alone; a node without attributes
  // or outputs gives none.
  if (n.attribute_size() == 0 || n.output_size() == 0) return std::nullopt;
  const auto& a = n.attribute(0);
  std::optional<Array> value;
  onnx::TensorProto t;
  if (a.type() == onnx::AttributeProto::TENSOR && a.has_t())
    t = a.t();
  else if (a.name() == "value_float" && a.type() == onnx::AttributeProto::FLOAT)
    value = Array::scalar<float>(a.f());
  else if (a.name() == "value_floats" && a.type() == onnx::AttributeProto::FLOATS)
    value = Array::from_vector(std::vector<float>(a.floats().begin(), a.floats().end()));
  else if (a.name() == "value_int" && a.type() == onnx::AttributeProto::INT)
    value = Array::scalar<int64_t>(a.i());
  else if (a.name() == "value_ints" && a.type() == onnx::AttributeProto::INTS)
    value = Array::from_vector(std::vector<int64_t>(a.ints().begin(), a.ints().end()));
  else
    return std::nullopt;
  // The scalar and list forms pass through an Array, while the tensor form is already a copy in
  // `t`, so the naming below does not touch the node.
  if (value) t = to_tensor_proto(*value, n.output(0));
  // The tensor inside the attribute may carry another name or none; readers refer to the node's
  // output name, so that one must win.
  t.set_name(n.output(0));
  return t;
}

// Other element codes, bfloat16 among them, are left as they are by the float32 conversion.
bool is_fp16_or_double(int32_t code) { return code == onnx::TensorProto::FLOAT16 || code == onnx::TensorProto::DOUBLE; }

// (d0, 1, d2) repeated `n` times along axis 1.
Array repeat_axis1(const Array& v, int64_t n, const std::string& name) {
  if (v.ndim() != 3 || v.dim(1) != 1)
    fail("The LSTM initial state '{}' of shape {} can't be expanded along its batch axis!", name, shape_str(v.shape()));
  Array out(v.dtype(), Shape{v.dim(0), n, v.dim(2)});
  // Bytes of one (i, 0) row, the unit copied below; it is 0 when the last axis is empty, and the
  // copy is then skipped.
  const size_t row = static_cast<size_t>(v.dim(2)) * v.itemsize();
  const auto* src = static_cast<const std::byte*>(v.raw());
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  // With v of shape (2, 1, d2) and n = 3, source row 0 lands in rows 0, 1, 2 and source row 1 in
  // rows 3, 4, 5, as i * n + b gives.
  for (int64_t i = 0; i < v.dim(0); ++i)
    for (int64_t b = 0; b < n; ++b)
      if (row) std::memcpy(dst + (static_cast<size_t>(i * n + b)) * row, src + static_cast<size_t>(i) * row, row);
  return out;
}

}  // namespace

// ---- Constant nodes -------------------------------------------------------------------

std::optional<Array> IRGraph::get_constant(std::string_view name) const {
  // Only the first producer counts, and its tensor is decoded anew at each call.
  const auto producers = pre_nodes(name);
  if (producers.empty() || producers[0]->op_type() != "Constant") return std::nullopt;
  const auto t = constant_tensor(*producers[0]);
  if (!t) return std::nullopt;
  return to_array(*t);
}

// Works in two passes: the loop over the nodes only collects, and the graph is edited after it. A
// name clash therefore fails with the graph still unchanged, and the node pointers held in
// `converted` stay good until the erase.
void IRGraph::constant_to_initializer() {
  auto& g = graph();
  // A Constant that writes a graph output stays a node, so that the output keeps a producer.
  std::unordered_set<std::string> out_names;
  for (const auto& o : g.output()) out_names.insert(o.name());
  std::unordered_set<std::string> taken(consts.begin(), consts.end());
  for (const auto& in : g.input()) taken.insert(in.name());

  std::vector<const onnx::NodeProto*> converted;
  std::vector<onnx::TensorProto> tensors;
  for (const auto& n : g.node()) {
    if (n.op_type() != "Constant" || n.output_size() == 0 || out_names.count(n.output(0))) continue;
    auto t = constant_tensor(n);
    if (!t) continue;
    if (taken.count(t->name()))
      fail("The Constant node '{}' writes '{}', which is also an initializer or a graph input!", n.name(), t->name());
    converted.push_back(&n);
    tensors.push_back(std::move(*t));
  }
  for (auto& t : tensors) {
    // The tensor gets a graph input entry beside its initializer. Its name, type and dims must be
    // read first, since the initializer takes the tensor by move.
    const DimList dims(t.dims().begin(), t.dims().end());
    *g.add_input() = make_value_info(t.name(), t.data_type(), &dims);
    *g.add_initializer() = std::move(t);
  }
  {
    // Nodes are matched by address, so empty or repeated node names do not matter.
    const std::unordered_set<const onnx::NodeProto*> gone(converted.begin(), converted.end());
    erase_where(node(), [&](const onnx::NodeProto& n) { return gone.contains(&n); });
  }
  // Nothing was edited when no node was converted, so the rebuild is needed only here.
  if (!converted.empty()) rebuild();
}

// ---- float32 conversion ---------------------------------------------------------------

bool IRGraph::convert_to_fp32() {
  // A type is recorded in several places: initializers, value infos, `operands` and node
  // attributes. They are changed together, because a value left at float16 or double would meet
  // float32 at its readers.
  bool changed = false;
  auto& g = graph();
  for (auto& t : *g.mutable_initializer()) {
    if (!is_fp16_or_double(t.data_type())) continue;
    // A weight kept in `initializer_dat` is converted there, and its initializer entry then needs
    // only the new type code.
    Array* held = nullptr;
    if (initializer_dat)
      if (auto it = initializer_dat->find(t.name()); it != initializer_dat->end()) held = &it->second;
    if (held) {
      Array a = held->astype(DType::float32);
      a.set_readonly();
      *held = std::move(a);
    } else {
      // The decoding has to come before the typed fields are cleared. ONNX keeps typed float16
      // values in int32_data and doubles in double_data; left in place, they would stand beside
      // the new raw bytes as a second value.
      const Array a = to_array(t).astype(DType::float32);
      t.clear_int32_data();
      t.clear_double_data();
      *t.mutable_raw_data() = std::move(*to_tensor_proto(a, t.name()).mutable_raw_data());
    }
    // Set last, because `to_array` above needs the old type code to read the old data.
    t.set_data_type(onnx::TensorProto::FLOAT);
    changed = true;
  }

  std::vector<std::string> names;
  for (auto* list : {g.mutable_input(), g.mutable_output(), g.mutable_value_info()})
    for (auto& vi : *list) {
      // Sequence and other non-tensor values have no element type at this level and are passed
      // over.
      if (!vi.type().has_tensor_type()) continue;
      auto* tt = vi.mutable_type()->mutable_tensor_type();
      if (!is_fp16_or_double(tt->elem_type())) continue;
      tt->set_elem_type(onnx::TensorProto::FLOAT);
      names.push_back(vi.name());
      changed = true;
    }
  // `operands` keeps its own dtype per name and has to follow the value infos; a name it does not
  // hold is skipped.
  for (const auto& name : names)
    if (auto it = operands.find(name); it != operands.end()) it->second.dtype = DType::float32;

  for (auto& n : node()) {
    if (n.op_type() == "Cast") {
      const AttrValue to = get_attr(n, "to");
      // Only casts to float16 or double are redirected; a cast to int64, say, keeps its target.
      if (const auto* v = std::get_if<int64_t>(&to); v && is_fp16_or_double(static_cast<int32_t>(*v))) {
        set_attr(n, "to", int64_t{onnx::TensorProto::FLOAT});
        changed = true;
      }
    } else if (n.op_type() == "Constant") {
      // A Constant's tensor as an initializer's: the Casts and value infos beside it are
      // float32 now, and its readers would meet the two types.
      if (n.attribute_size() == 0 || n.attribute(0).type() != onnx::AttributeProto::TENSOR) continue;
      const onnx::TensorProto& t = n.attribute(0).t();
      if (!is_fp16_or_double(t.data_type())) continue;
      // `t` refers into the attribute being replaced, so the new tensor is built in full, name
      // included, before it is assigned over it.
      const Array a = to_array(t).astype(DType::float32);
      *n.mutable_attribute(0)->mutable_t() = to_tensor_proto(a, t.name());
      changed = true;
    } else if (n.op_type() == "ConstantOfShape") {
      // Without `value` the fill is float32 0 already.
      const AttrValue value = get_attr(n, "value");
      const auto* t = std::get_if<const onnx::TensorProto*>(&value);
      if (!t || !*t || !is_fp16_or_double((*t)->data_type())) continue;
      const Array a = to_array(**t).astype(DType::float32);
      // A separate tensor, since the old one is still owned by the attribute that `set_attr` is
      // about to write.
      onnx::TensorProto fresh = to_tensor_proto(a, (*t)->name(), TensorStorage::typed);
      set_attr(n, "value", &fresh);
      changed = true;
    }
  }
  return changed;
}

// ---- batch expansion ------------------------------------------------------------------

bool IRGraph::expand_batch(int64_t batch_size) {
  // Each graph input must have a known shape whose first dimension is the number 1. A symbolic
  // dimension, a scalar or a name absent from `operands` is refused. This and the check after it
  // run before any edit, so they can return without restoring.
  for (const auto& name : inputs) {
    auto it = operands.find(name);
    const std::optional<DimList>* s = it != operands.end() ? &it->second.shape : nullptr;
    const bool one =
        s && *s && !(*s)->empty() && std::holds_alternative<int64_t>((**s)[0]) && std::get<int64_t>((**s)[0]) == 1;
    if (!one) {
      VEXALog::w(
          fmt::format("This model does not support expand batch, because the shape[0] of {} is not equal to 1!", name));
      return false;
    }
  }
  // The operator type alone decides, whatever axes the node reduces over.
  for (const auto& n : graph().node())
    if (in_ops(REDUCE_OPS, n.op_type())) {
      VEXALog::w(
          fmt::format("This model does not support expand batch, because there is an OP of type {}!", n.op_type()));
      return false;
    }

  // The backup; node messages are restored in place so that node handles stay valid.
  const onnx::ModelProto model_bak = model;
  // The weight store lies outside the model proto, so the model copy alone would not bring back
  // constants rewritten through `set_const`.
  std::optional<WeightStore> store_bak;
  if (initializer_dat) store_bak = *initializer_dat;
  auto restore = [&]() {
    auto& g = graph();
    const auto& b = model_bak.graph();
    *g.mutable_input() = b.input();
    *g.mutable_output() = b.output();
    *g.mutable_value_info() = b.value_info();
    *g.mutable_initializer() = b.initializer();
    for (int i = 0; i < g.node_size() && i < b.node_size(); ++i) g.mutable_node(i)->CopyFrom(b.node(i));
    if (store_bak) *initializer_dat = *store_bak;
  };

  try {
    auto& g = graph();
    // Shapes recorded at batch 1 must not survive, as the check at the end would take them for
    // results at the new batch; `infer_shapes` fills the list again.
    g.clear_value_info();
    std::unordered_set<std::string> const_set(consts.begin(), consts.end());
    for (auto& in : *g.mutable_input()) {
      // Initializers are listed among the graph inputs too, and their first dimension is no batch
      // axis.
      if (const_set.count(in.name()) || !in.type().tensor_type().has_shape()) continue;
      auto* shape = in.mutable_type()->mutable_tensor_type()->mutable_shape();
      if (shape->dim_size() > 0) shape->mutable_dim(0)->set_dim_value(batch_size);
    }

    // At batch 1 the constants already fit, so only the shape inference and its check run.
    if (batch_size > 1) {
      // Names of constants already rewritten. Two Reshape nodes may share the shape [1, 64]: at
      // batch 8 the first makes it [8, 64], and without this list the second would find no leading
      // 1 and make it [8, 8, 64].
      std::vector<std::string> const_expanded;
      auto expanded = [&](const std::string& name) {
        return std::find(const_expanded.begin(), const_expanded.end(), name) != const_expanded.end();
      };
      auto is_const = [&](const std::string& name) { return !name.empty() && const_set.count(name) > 0; };
      // A constant input is an initializer or a Constant node's tensor; a new value goes
      // where the old one is held (a Constant node's tensor is replaced in place).
      auto value_of = [&](const std::string& name) -> std::optional<Array> {
        if (name.empty()) return std::nullopt;
        return is_const(name) ? get_const(name, {.ref = false}) : get_constant(name);
      };
      auto put_value = [&](const std::string& name, const Array& v) {
        if (is_const(name)) return set_const(name, v);
        for (auto& c : node())
          if (c.op_type() == "Constant" && c.output_size() > 0 && c.output(0) == name) {
            const onnx::TensorProto t = to_tensor_proto(v, "");
            // The node may have held a list form such as `value_ints`. All attributes go, so that
            // the new tensor is attribute 0, the one `constant_tensor` reads.
            c.clear_attribute();
            set_attr(c, "value", &t);
            return;
          }
      };
      for (auto& n : node()) {
        const std::string& op = n.op_type();
        if (op == "Reshape") {
          if (n.input_size() < 2) continue;
          const std::string shape = n.input(1);
          if (expanded(shape)) continue;
          const auto held = value_of(shape);
          if (!held) continue;
          std::vector<int64_t> v = held->to_vector<int64_t>();
          if (v.empty()) continue;  // a scalar result has no batch axis
          // At batch 8, [1, 77, 768] becomes [8, 77, 768], and [77, 768], which has no leading 1,
          // gains an axis and also becomes [8, 77, 768].
          if (v[0] == 1)
            v[0] = batch_size;
          else
            v.insert(v.begin(), batch_size);
          put_value(shape, Array::from_vector(v));
          const_expanded.push_back(shape);
        } else if (op == "Transpose") {
          const AttrValue perm = get_attr(n, "perm");
          const auto* v = std::get_if<std::vector<int64_t>>(&perm);
          // A permutation that keeps axis 0 first already leaves the batch in place. Otherwise the
          // axes shift by one behind a new leading axis, as in the Reshape case that inserts one:
          // (1, 0, 2) becomes (0, 2, 1, 3).
          if (!v || v->empty() || (*v)[0] == 0) continue;
          std::vector<int64_t> p{0};
          for (int64_t x : *v) p.push_back(x + 1);
          set_attr(n, "perm", p);
        } else if (op == "Resize") {
          // Input 3 is `sizes`, which states the output's batch outright; a Resize driven by
          // scales needs no edit.
          if (n.input_size() <= 3) continue;
          const std::string sizes = n.input(3);
          if (expanded(sizes)) continue;
          const auto held = value_of(sizes);
          if (!held) continue;
          const Array& s = *held;
          if (s.size() < 1 || s.at<int64_t>(0) != 1) fail(logged, "Not support 'sizes' for Resize({})!", n.name());
          std::vector<int64_t> v = s.to_vector<int64_t>();
          v[0] = batch_size;
          // The constant keeps its shape and element type; only its first value differs.
          put_value(sizes, Array::from_vector(v, s.shape()).astype(s.dtype()));
          const_expanded.push_back(sizes);
        } else if (op == "Slice") {
          auto input = [&](int k) { return k < n.input_size() ? n.input(k) : std::string(); };
          // A Constant node's tensor, else an initializer or the input's default.
          auto optional_in = [&](int k) {
            if (auto c = is_const(input(k)) ? std::nullopt : value_of(input(k))) return c;
            return get_const_optional(n, k);
          };
          const auto starts = value_of(input(1));
          const auto ends = value_of(input(2));
          const auto axes = optional_in(3);
          const auto steps = optional_in(4);
          // Only element 0 is looked at; an empty list takes nothing from the batch axis.
          auto first_is = [](const std::optional<Array>& a, int64_t v) {
            return !a || (a->size() > 0 && a->at<int64_t>(0) == v);
          };
          // Such a slice takes the whole batch axis of size 1 and must now take all samples: with
          // starts [0], ends [1], axes [0] and steps [1], ends becomes [8] at batch 8. A missing
          // axes or steps input counts as matching.
          const bool can_expand = first_is(starts, 0) && first_is(ends, 1) && first_is(axes, 0) && first_is(steps, 1);
          if (can_expand && ends && !expanded(input(2))) {
            // The element is written as int64 and the result cast back, so int32 `ends` remain
            // int32.
            Array e = ends->astype(DType::int64);
            e.mutable_data<int64_t>()[0] = batch_size;
            put_value(input(2), e.astype(ends->dtype()));
            const_expanded.push_back(input(2));
          }
        } else if (op == "Concat") {
          // A constant joined to per-sample tensors along another axis (a class token, a
          // learned prefix) is the same for every sample: it is repeated along the batch.
          const bool joins_samples = std::any_of(n.input().begin(), n.input().end(),
                                                 [&](const std::string& k) { return !value_of(k); });
          // With constants only, the result is a constant as well and stays at batch 1.
          if (!joins_samples) continue;
          const AttrValue axis_attr = get_attr(n, "axis");
          const auto* axis = std::get_if<int64_t>(&axis_attr);
          for (const std::string& k : n.input()) {
            if (expanded(k)) continue;
            const auto held = value_of(k);
            if (!held || held->ndim() < 2 || held->dim(0) != 1) continue;
            // Along axis 0 the constant adds entries to the batch axis itself, so it is not
            // repeated; for rank 3, axis -3 is the same axis.
            if (!axis || *axis == 0 || *axis == -held->ndim()) continue;
            // At batch 8 a [1, 1, 768] token becomes [8, 1, 768].
            put_value(k, concat(std::vector<Array>(static_cast<size_t>(batch_size), *held), 0));
            const_expanded.push_back(k);
          }
        } else if (op == "LSTM") {
          for (const auto& name : n.input()) {
            // Initial states are recognised by "initial" in the value's name, not by input
            // position. A state shared by two LSTM nodes is expanded once; a second pass would
            // fail in `repeat_axis1`, as axis 1 is no longer 1.
            if (name.find("initial") == std::string::npos || expanded(name)) continue;
            const auto val = get_const(name);
            if (!val) fail("LSTM('{}'): the initial state '{}' is no constant!", n.name(), name);
            set_const(name, repeat_axis1(*val, batch_size, name));
            const_expanded.push_back(name);
          }
        }
      }
      for (auto& out : *g.mutable_output()) {
        if (!out.type().tensor_type().has_shape()) continue;
        auto* shape = out.mutable_type()->mutable_tensor_type()->mutable_shape();
        if (shape->dim_size() == 0) continue;
        auto* d = shape->mutable_dim(0);
        // The old size is multiplied, not replaced, so an output whose first dimension was 2
        // becomes 16 at batch 8.
        d->set_dim_value(d->has_dim_value() ? d->dim_value() * batch_size : 0);
      }
    }

    infer_shapes(model);

    // On a repeated name the later list wins: value infos over outputs, outputs over inputs.
    OrderedMap<std::string, std::optional<DimList>> shapes;
    for (const auto* list : {&g.input(), &g.output(), &g.value_info()})
      for (const auto& vi : *list)
        if (!const_set.count(vi.name())) shapes.insert_or_assign(vi.name(), inf_shape(vi));
    const std::string* unknown = nullptr;
    for (const auto& [name, op] : operands) {
      // An omitted optional output is no tensor; a constant's value gives its shape (a
      // description of a folded tensor may still name it).
      if (name.empty() || const_set.count(name)) continue;
      auto it = shapes.find(name);
      if (it == shapes.end()) {
        unknown = &name;
        break;
      }
      // An operand whose shape was unknown before, or which is a scalar, only has to appear in the
      // lists; the others must come out with positive numbers in every dimension.
      if (!op.shape || op.shape->empty()) continue;
      const std::optional<DimList>& s = it->second;
      const bool fixed = s && !s->empty() && std::all_of(s->begin(), s->end(), [](const Dim& d) {
                           return std::holds_alternative<int64_t>(d) && std::get<int64_t>(d) > 0;
                         });
      if (!fixed) {
        unknown = &name;
        break;
      }
    }
    if (unknown) {
      const std::string why =
          fmt::format("This model does not support expand batch! The shape of '{}' is not known at batch {}.", *unknown,
                      batch_size);
      restore();
      VEXALog::w(why);
      return false;
    }
  } catch (...) {
    // Errors raised by the edits or the inference undo the changes too, but reach the caller as
    // exceptions, while a refusal returns false.
    restore();
    throw;
  }
  // Recorded only after the check has passed, so a refused expansion leaves the previous value.
  expand_batch_size = batch_size;
  return true;
}

}  // namespace vexa
