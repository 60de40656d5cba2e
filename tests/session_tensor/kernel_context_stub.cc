// KernelContext for the tests while the evaluator's own kernel.cc is not in the tree.
#include "platform/session/kernel.h"
#include "support/tensor_proto.h"

namespace vexa::session {

// The inputs are borrowed pointers, null where an optional input is absent, so the arrays must
// outlive the context.
KernelContext::KernelContext(const onnx::NodeProto& node, int opset, std::vector<const Array*> inputs,
                             SubgraphRunner run_subgraph)
    : node_(node), opset_(opset), inputs_(std::move(inputs)), run_subgraph_(std::move(run_subgraph)) {}

// Returns the caller's array by reference. For an optional input a kernel must ask has_input
// first, as an absent one raises an error here.
const Array& KernelContext::input(size_t i) const {
  if (!has_input(i)) fail("input {} is missing", i);
  return *inputs_[i];
}

bool KernelContext::has_attr(std::string_view name) const { return attr(name) != nullptr; }

// The pointer leads into node_ and is valid no longer than it; null means absent.
const onnx::AttributeProto* KernelContext::attr(std::string_view name) const {
  for (const auto& a : node_.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

namespace {
// Shared by the attr_ getters: absence gives null and hence the caller's default, while a present
// attribute of another type is an error. An axis stored as FLOAT thus fails in attr_int instead of
// turning into the default.
const onnx::AttributeProto* typed(const KernelContext& ctx, std::string_view name,
                                  onnx::AttributeProto::AttributeType type) {
  const onnx::AttributeProto* a = ctx.attr(name);
  if (a && a->type() != type) ctx.fail("attribute '{}' has the wrong type", name);
  return a;
}
}  // namespace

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

// A present but empty list is returned empty; the default stands for absence alone.
std::vector<int64_t> KernelContext::attr_ints(std::string_view name, std::vector<int64_t> dflt) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::INTS);
  return a ? std::vector<int64_t>(a->ints().begin(), a->ints().end()) : dflt;
}

std::vector<float> KernelContext::attr_floats(std::string_view name, std::vector<float> dflt) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::FLOATS);
  return a ? std::vector<float>(a->floats().begin(), a->floats().end()) : dflt;
}

// With no default to pass, an absent attribute and an empty list look alike to the kernel.
std::vector<std::string> KernelContext::attr_strings(std::string_view name) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::STRINGS);
  return a ? std::vector<std::string>(a->strings().begin(), a->strings().end()) : std::vector<std::string>{};
}

std::optional<Array> KernelContext::attr_tensor(std::string_view name) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::TENSOR);
  if (!a) return std::nullopt;
  return to_array(a->t());
}

// The graph belongs to the node. Null means absent, so a kernel must check before it dereferences
// the pointer for run_subgraph.
const onnx::GraphProto* KernelContext::attr_graph(std::string_view name) const {
  const auto* a = typed(*this, name, onnx::AttributeProto::GRAPH);
  return a ? &a->g() : nullptr;
}

std::vector<Array> KernelContext::run_subgraph(const onnx::GraphProto& g, const std::vector<Array>& inputs) const {
  // Turns a missing runner into an error that names the node.
  if (!run_subgraph_) fail("cannot run a sub-graph here");
  return run_subgraph_(g, inputs);
}

// Puts the node's type and name in front, for example Split('s1'): followed by the message.
void KernelContext::fail_text(const std::string& message) const {
  throw ValueError(fmt::format("{}('{}'): {}", node_.op_type(), node_.name(), message));
}

}  // namespace vexa::session
