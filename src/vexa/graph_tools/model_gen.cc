// Stand-alone ONNX models: one node wrapped into a checked model, and the graph cut into
// part models of bounded constant size.
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <onnx/shape_inference/implementation.h>

#include "support/error.h"
#include "support/onnx_node.h"
#include "support/ordered_map.h"
#include "support/tensor_proto.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/model_graph/shape_inference.h"

namespace vexa {

namespace {

onnx::ValueInfoProto tensor_value_info(const std::string& name, const Array& a) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(to_onnx(a.dtype()));
  auto* shape = tt->mutable_shape();  // present even for rank 0
  for (int64_t d : a.shape()) shape->add_dim()->set_dim_value(d);
  return vi;
}

}  // namespace

onnx::ModelProto gen_onnx(const onnx::NodeProto& node, const std::vector<std::optional<Array>>& inputs,
                          const std::vector<bool>& inputs_is_const, const std::vector<Array>& outputs,
                          const std::string& name, int64_t opset) {
  onnx::GraphProto g;
  g.set_name(name);
  *g.add_node() = node;
  // The index runs over node input positions, so an absent value must still hold its place in the
  // vector for later values to meet the right names.
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i]) continue;
    // Has to come before node.input(i), which must not be given an index past the end.
    if (i >= static_cast<size_t>(node.input_size()))
      fail("{}('{}'): a value is given for input {} of a node with {} inputs!", node.op_type(), node.name(), i,
           node.input_size());
    const std::string& in = node.input(static_cast<int>(i));
    // An empty name is an absent optional input; a value given for it is dropped and needs no
    // constant flag.
    if (in.empty()) continue;
    *g.add_input() = tensor_value_info(in, *inputs[i]);
    // The flag list may be shorter than the inputs as long as each position that becomes a graph
    // input has a flag.
    if (i >= inputs_is_const.size())
      fail("{}('{}'): no constant flag for input {} ({} flags)!", node.op_type(), node.name(), i,
           inputs_is_const.size());
    if (inputs_is_const[i]) *g.add_initializer() = to_tensor_proto(*inputs[i], in, TensorStorage::typed);
  }
  // Outputs of the node beyond the given arrays are accepted and simply do not become graph
  // outputs.
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i >= static_cast<size_t>(node.output_size()))
      fail("{}('{}'): an array is given for output {} of a node with {} outputs!", node.op_type(), node.name(), i,
           node.output_size());
    const std::string& out = node.output(static_cast<int>(i));
    if (!out.empty()) *g.add_output() = tensor_value_info(out, outputs[i]);
  }
  onnx::ModelProto m = model_with_header(std::move(g), opset);
  guard_library_inference();
  // Only inference errors gain the op type and node name here; run_checker stands outside the try,
  // so what it reports passes on unchanged.
  try {
    onnx::shape_inference::InferShapes(m);
  } catch (const std::exception& e) {
    fail("{}('{}'): shape inference of the single-node model failed: {}", node.op_type(), node.name(), e.what());
  }
  run_checker(m);
  return m;
}

// Works in three passes: cut the node list, give each tensor of a part a role, then build the
// models from the roles. The parts hold pointers into the graph's own nodes, so the graph must not
// change meanwhile.
std::vector<onnx::ModelProto> spilt_ir(const IRGraph& ir) {
  const auto& graph = ir.graph();
  const std::unordered_set<std::string> consts(ir.consts.begin(), ir.consts.end());

  // Cut.
  std::vector<std::vector<const onnx::NodeProto*>> parts(1);
  int64_t bytes = 0;
  // Constants already charged to the current part. One read by several nodes of a part counts
  // once, but it counts again after a cut because each part carries its own copy.
  std::unordered_set<std::string> counted;
  for (const auto& node : graph.node()) {
    parts.back().push_back(&node);
    for (const auto& in : node.input()) {
      if (!consts.count(in) || !counted.insert(in).second) continue;
      const auto shape = ir.get_shape(in);
      const auto dtype = ir.get_dtype(in);
      if (!shape || !dtype) fail("The constant '{}' has no known shape or element type!", in);
      // A float32 constant of [1024, 1024] adds 1048576 * 4 = 4194304 bytes. With one such
      // constant per node, twelve nodes reach 50331648 and stay together; the thirteenth brings
      // 54525952, above 52428800, and closes the part.
      bytes += shape_size(int_dims(*shape, in)) * static_cast<int64_t>(itemsize(*dtype));
    }
    // Tested after all inputs of the node are added, so a part may exceed the bound by what its
    // last node brings. A sum of exactly 52428800 does not cut.
    if (bytes > kSplitBytes) {
      parts.emplace_back();
      bytes = 0;
      counted.clear();
    }
  }
  // When the last node closes its run, the part opened behind it is empty and is dropped. A graph
  // without nodes loses its only part here and returns the empty list below.
  if (parts.back().empty()) parts.pop_back();
  if (parts.size() <= 1) return {};

  // Roles: C constant, I fed from outside, O handed out, F kept inside. Absent optional
  // inputs and outputs (empty names) take no role.
  std::vector<OrderedMap<std::string, char>> roles;
  // Relies on the nodes being in topological order: a tensor read before its producer is seen
  // counts as coming from outside the part.
  for (const auto& part : parts) {
    OrderedMap<std::string, char> table;
    for (const auto* node : part) {
      for (const auto& in : node->input()) {
        if (in.empty()) continue;
        auto it = table.find(in);
        // Tested first, so a constant is C whatever role the name had before.
        if (consts.count(in))
          table.insert_or_assign(in, 'C');
        else if (it == table.end())
          table.insert_or_assign(in, 'I');
        else if (it->second == 'O')
          it->second = 'F';
      }
      // Runs after the inputs of the same node. A name that already has a role keeps it; a new one
      // starts as O and turns F at its first reader in the part.
      for (const auto& out : node->output())
        if (!out.empty() && !table.contains(out)) table.insert_or_assign(out, 'O');
    }
    // A tensor that an earlier part both makes and reads is F there, yet this part needs it from
    // outside, so the earlier role goes back to O. Example: part 0 makes and reads t (F); part 1
    // reads t (I), and part 0 must now list t as an output. The current table is added to roles
    // only afterwards, so it is not touched.
    for (const auto& [name, role] : table) {
      if (role != 'I') continue;
      for (auto& earlier : roles)
        if (auto it = earlier.find(name); it != earlier.end() && it->second == 'F') it->second = 'O';
    }
    roles.push_back(std::move(table));
  }

  // Models.
  std::unordered_map<std::string, const onnx::ValueInfoProto*> infos;
  // Later loops overwrite earlier entries, so for a name listed more than once the graph output's
  // info wins over value_info, and that over the graph input's.
  for (const auto& vi : graph.input()) infos[vi.name()] = &vi;
  for (const auto& vi : graph.value_info()) infos[vi.name()] = &vi;
  for (const auto& vi : graph.output()) infos[vi.name()] = &vi;
  std::unordered_map<std::string, const onnx::TensorProto*> inits;
  for (const auto& t : graph.initializer()) inits.emplace(t.name(), &t);

  std::vector<onnx::ModelProto> models;
  for (size_t k = 0; k < parts.size(); ++k) {
    auto info = [&](const std::string& name) -> const onnx::ValueInfoProto& {
      auto it = infos.find(name);
      if (it == infos.end()) fail("The tensor '{}' of part {} has no value info!", name, k);
      return *it->second;
    };
    onnx::GraphProto g;
    g.set_name(fmt::format("{}_{}", graph.name(), k));
    for (const auto* node : parts[k]) *g.add_node() = *node;
    // Tensors kept inside need a value info as well; a missing one stops the split through info().
    for (const auto& [name, role] : roles[k]) {
      if (role == 'I')
        *g.add_input() = info(name);
      else if (role == 'O')
        *g.add_output() = info(name);
      else if (role == 'F')
        *g.add_value_info() = info(name);
    }
    // A separate loop, so that constants follow the inputs fed from outside in each part's input
    // list.
    for (const auto& [name, role] : roles[k]) {
      if (role != 'C') continue;
      *g.add_input() = info(name);
      // Weights held apart (or a shape set's own value) go into the part with their data.
      const bool held_apart = ir.initializer_dat && ir.initializer_dat->count(name);
      // If no data is found on the chosen path, the constant remains a graph input without an
      // initializer.
      if (ir.dynamic_idx || held_apart) {
        if (auto a = ir.get_const(name)) *g.add_initializer() = to_tensor_proto(*a, name);
      } else if (auto it = inits.find(name); it != inits.end()) {
        *g.add_initializer() = *it->second;
      }
    }
    onnx::ModelProto m = model_with_header(std::move(g), ir.opset);
    // The default domain already has its opset from model_with_header; copying it too would import
    // that domain twice. The other domains keep the versions of the source model.
    for (const auto& imp : ir.model.opset_import())
      if (!is_default_domain(imp.domain())) *m.add_opset_import() = imp;
    models.push_back(std::move(m));
  }
  return models;
}

}  // namespace vexa
