/*
 * Gives a kernel its view of one node: inputs in whichever form they are held, typed attributes,
 * output slots, and errors that carry the node's op type and name. An input slot may be backed by
 * a plain array, a channels-last array or a held constant. input() and input_cl() return the form
 * asked for when it is there, and otherwise convert once and cache the result in the context. The
 * setters keep spans and pointers rather than copies, and have to run before the kernel reads,
 * because the lookups consult them on every call.
 */
#include "evaluator/kernel.h"

#include "evaluator/layout.h"
#include "support/onnx_node.h"
#include "support/tensor_proto.h"

namespace vexa::session {

namespace {

// Takes a plain int, so a value outside the listed enumerators still gets a name for the error
// text.
std::string_view attr_type_name(int type) {
  switch (type) {
    case onnx::AttributeProto::FLOAT: return "float";
    case onnx::AttributeProto::INT: return "int";
    case onnx::AttributeProto::STRING: return "string";
    case onnx::AttributeProto::TENSOR: return "tensor";
    case onnx::AttributeProto::GRAPH: return "graph";
    case onnx::AttributeProto::SPARSE_TENSOR: return "sparse tensor";
    case onnx::AttributeProto::TYPE_PROTO: return "type";
    case onnx::AttributeProto::FLOATS: return "floats";
    case onnx::AttributeProto::INTS: return "ints";
    case onnx::AttributeProto::STRINGS: return "strings";
    case onnx::AttributeProto::TENSORS: return "tensors";
    case onnx::AttributeProto::GRAPHS: return "graphs";
    case onnx::AttributeProto::SPARSE_TENSORS: return "sparse tensors";
    case onnx::AttributeProto::TYPE_PROTOS: return "types";
    default: return "undefined";
  }
}

// The attribute when present; a present one of another type fails naming both types.
const onnx::AttributeProto* typed(const KernelContext& ctx, std::string_view name,
                                  onnx::AttributeProto::AttributeType type) {
  const onnx::AttributeProto* a = ctx.attr(name);
  // An absent attribute passes through as nullptr, which lets each attr_* getter fall back to its
  // default.
  if (a && a->type() != type)
    ctx.fail("attribute '{}' is of type {}, expected {}", name, attr_type_name(a->type()), attr_type_name(type));
  return a;
}

}  // namespace

// own_inputs_ is declared before inputs_, so the vector is in its final place when the span is
// made over it. Copying is deleted, so that span cannot end up pointing into another context's
// list.
KernelContext::KernelContext(const onnx::NodeProto& node, int opset, std::vector<const Array*> inputs,
                             SubgraphRunner run_subgraph)
    : node_(node),
      opset_(opset),
      own_inputs_(std::move(inputs)),
      inputs_(own_inputs_),
      run_subgraph_(std::move(run_subgraph)) {}

KernelContext::KernelContext(const onnx::NodeProto& node, int opset, BorrowedInputs inputs, SubgraphRunner run_subgraph)
    : node_(node), opset_(opset), inputs_(inputs.inputs), run_subgraph_(std::move(run_subgraph)) {}

// Tries the plain array, then an earlier conversion, then the channels-last form, then a held
// constant's restore(). The caches are mutable and filled without a lock, so calls that may
// convert must not overlap across threads.
const Array& KernelContext::input(size_t i) const {
  if (!has_input(i)) fail("input {} is missing", i);
  if (inputs_[i]) return *inputs_[i];
  // Sized for all inputs at once: later calls do not reallocate, and references already returned
  // stay valid.
  converted_.resize(inputs_.size());
  if (!converted_[i]) {
    const void* source = input_is_cl(i) ? static_cast<const void*>(inputs_cl_[i]) : held_[i];
    // With one value at slots 0 and 2, slot 0 records itself and converts; slot 2 then finds first
    // = 0 and takes input(0). The recursion is one level deep, since slot `first` maps to itself.
    if (const size_t first = converted_at_.try_emplace(source, i).first->second; first != i)
      converted_[i] = input(first);
    else
      converted_[i] = input_is_cl(i) ? from_channels_last(*inputs_cl_[i]) : held_[i]->restore();
  }
  return *converted_[i];
}

Shape KernelContext::input_shape(size_t i) const {
  if (!has_input(i)) fail("input {} is missing", i);
  if (inputs_[i]) return inputs_[i]->shape();
  // Channels-last storage orders its axes differently, so the shape is mapped back to the logical
  // one; the element type needs no such step.
  if (input_is_cl(i)) return plain_shape_of_cl(inputs_cl_[i]->shape());
  return held_[i]->shape;
}

DType KernelContext::input_dtype(size_t i) const {
  if (!has_input(i)) fail("input {} is missing", i);
  if (inputs_[i]) return inputs_[i]->dtype();
  if (input_is_cl(i)) return inputs_cl_[i]->dtype();
  return held_[i]->dtype;
}

// The lock covers make() too, so two readers asking for one tag do not both build it. make() must
// not call get() on the same object, as std::mutex is not recursive.
std::shared_ptr<const void> ConstantForms::get(std::string_view tag,
                                               const std::function<std::shared_ptr<const void>()>& make) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(made_, [](const auto& m) { return m.second.expired(); });
  // Holders release a form without taking mu_, so one may expire after the sweep above; lock() is
  // therefore tested, and a miss falls through to make().
  for (const auto& [t, form] : made_)
    if (t == tag)
      if (std::shared_ptr<const void> f = form.lock()) return f;
  std::shared_ptr<const void> f = make();
  // Only a weak reference is listed, so the caller must keep the returned pointer. A null form is
  // not listed, and the next reader tries again.
  if (f) made_.emplace_back(std::string(tag), f);
  return f;
}

// Only records the request, and ignores it for an input that has no constant key.
void KernelContext::hold_constant(size_t i, std::function<Array()> restore) {
  if (constant_key(i)) held_requests_.emplace_back(i, std::move(restore));
}

void KernelContext::output_step(const Array& y, int64_t begin, int64_t n) const {
  if (n <= 0) return;
  // A placed step takes precedence over a plain one and gets the whole array, since it needs the
  // run's position to find its other operand.
  if (placed_step_) return (*placed_step_)(y, begin, n);
  if (!output_step_) return;
  // The offset is in bytes: begin = 8 starts the view 32 bytes further into y's buffer.
  Array run(DType::float32, Shape{n}, y.buffer(), y.offset() + static_cast<size_t>(begin) * sizeof(float));
  (*output_step_)(run);
}

void KernelContext::set_constants(std::span<const void* const> keys, std::span<const HeldConstant* const> held) {
  constant_keys_ = keys;
  held_ = held;
}

const Array& KernelContext::input_cl(size_t i) const {
  if (!has_input(i)) fail("input {} is missing", i);
  if (input_is_cl(i)) return *inputs_cl_[i];
  converted_cl_.resize(inputs_.size());
  // Mirrors input() with its own cache and slot map. A held constant is restored through input(i)
  // first, so it then sits in both caches.
  if (!converted_cl_[i]) {
    const void* source = inputs_[i] ? static_cast<const void*>(inputs_[i]) : held_[i];
    if (const size_t first = converted_cl_at_.try_emplace(source, i).first->second; first != i)
      converted_cl_[i] = input_cl(first);
    else
      converted_cl_[i] = to_channels_last(input(i));
  }
  return *converted_cl_[i];
}

namespace {

// `a` when the evaluator's value slot is the one holder of its buffer.
std::optional<Array> sole_holder(const Array& a) {
  if (!a.writable_alone()) return std::nullopt;
  return a;
}

}  // namespace

std::optional<Array> KernelContext::reuse_input(size_t i) const {
  // Only a slot held plain qualifies: a form converted on demand is not offered, and without a
  // last-use list nothing is.
  if (!last_use_ || i >= last_use_->size() || !(*last_use_)[i] || i >= inputs_.size() || !inputs_[i])
    return std::nullopt;
  return sole_holder(*inputs_[i]);
}

std::optional<Array> KernelContext::reuse_input_cl(size_t i) const {
  if (!last_use_ || i >= last_use_->size() || !(*last_use_)[i] || !input_is_cl(i)) return std::nullopt;
  return sole_holder(*inputs_cl_[i]);
}

void KernelContext::set_channels_last(std::span<const Array* const> inputs_cl,
                                      const std::vector<bool>& output_prefers_cl) {
  inputs_cl_ = inputs_cl;
  output_prefers_cl_ = &output_prefers_cl;
}

void KernelContext::set_output_cl(size_t i, Array cl) {
  if (i >= num_outputs()) return;
  // Sized on the first call, so outputs_cl stays empty for a node that stores no output this way.
  if (outputs_cl.size() < num_outputs()) outputs_cl.resize(num_outputs());
  outputs_cl[i] = std::move(cl);
}

bool KernelContext::has_attr(std::string_view name) const { return attr(name) != nullptr; }

const onnx::AttributeProto* KernelContext::attr(std::string_view name) const { return find_attr(node_, name); }

int64_t KernelContext::attr_int(std::string_view name, int64_t dflt) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::INT);
  return a ? a->i() : dflt;
}

float KernelContext::attr_float(std::string_view name, float dflt) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::FLOAT);
  return a ? a->f() : dflt;
}

std::string KernelContext::attr_string(std::string_view name, std::string_view dflt) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::STRING);
  return a ? a->s() : std::string(dflt);
}

std::vector<int64_t> KernelContext::attr_ints(std::string_view name, std::vector<int64_t> dflt) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::INTS);
  return a ? std::vector<int64_t>(a->ints().begin(), a->ints().end()) : dflt;
}

std::vector<float> KernelContext::attr_floats(std::string_view name, std::vector<float> dflt) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::FLOATS);
  return a ? std::vector<float>(a->floats().begin(), a->floats().end()) : dflt;
}

std::vector<std::string> KernelContext::attr_strings(std::string_view name) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::STRINGS);
  return a ? std::vector<std::string>(a->strings().begin(), a->strings().end()) : std::vector<std::string>{};
}

std::optional<Array> KernelContext::attr_tensor(std::string_view name) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::TENSOR);
  if (!a) return std::nullopt;
  // A conversion error is raised again through fail(), which adds the node and the attribute name.
  try {
    return to_array(a->t());
  } catch (const ValueError& e) {
    fail("attribute '{}': {}", name, e.what());
  }
}

const onnx::GraphProto* KernelContext::attr_graph(std::string_view name) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::GRAPH);
  // Points into the node's own proto, so it is valid only while the node is.
  return a ? &a->g() : nullptr;
}

std::vector<Array> KernelContext::run_subgraph(const onnx::GraphProto& g, const std::vector<Array>& inputs) const {
  // Calling an empty std::function would throw std::bad_function_call, which names no node.
  if (!run_subgraph_) fail("sub-graph '{}' cannot run here", g.name());
  return run_subgraph_(g, inputs);
}

void KernelContext::fail_text(const std::string& message, std::source_location loc) const {
  raise_at(fmt::format("{}('{}'): {}", node_.op_type(), node_.name(), message), loc);
}

}  // namespace vexa::session
