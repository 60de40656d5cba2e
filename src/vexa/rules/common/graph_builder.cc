// The node builder of the rule functions, writing into a patch.
#include <fmt/format.h>

#include <algorithm>

#include "support/error.h"
#include "support/onnx_node.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/rules/common/patch.h"

namespace vexa::rules {

namespace {

// The kind must be tested too: an open input also has an empty tensor name, but it gets a name
// later and so takes up its position.
bool absent(const Input& in) { return in.kind() == Input::Kind::tensor && in.tensor().empty(); }

}  // namespace

// given_ stays false, so Graph::op takes the branch that makes new_count() fresh names. count(1)
// is therefore the same as the default.
Outputs Outputs::count(int n) {
  if (n < 1) fail("Outputs::count: a node needs at least one output, not {}", n);
  Outputs o;
  o.count_ = n;
  return o;
}

// Moves the list parameter of `op_type` to the form of the graph's opset.
void Graph::normalise_forms(std::string_view op_type, std::vector<Input>& inputs, Attrs& attrs) const {
  const IRGraph& ir = patch_.ir();
  auto lp = param_input(op_type);
  if (!lp) return;
  auto attr = std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == lp->param; });
  // A none value counts as not given. It is erased first so that it neither clashes with input 1
  // nor is turned into an input.
  if (attr != attrs.end() && !attr->second.present()) {
    attrs.erase(attr);
    attr = attrs.end();
  }
  // An open or constant input 1 counts as given; just the empty tensor name does not.
  bool has_input = inputs.size() > 1 && !absent(inputs[1]);
  if (attr != attrs.end() && has_input)
    fail("{}: '{}' is given both as an attribute and as input 1", op_type, lp->param);
  // Attribute to input: at opset 13, ReduceSum with axes {1} loses the attribute and gets an int64
  // constant [1] as input 1.
  if (ir.opset >= lp->since) {
    if (attr == attrs.end()) return;
    const auto& a = attr->second.proto();
    if (a.type() != onnx::AttributeProto::INTS) fail("{}: '{}' must be a list of integers", op_type, lp->param);
    // The integers are copied out before the erase, because a refers into the element being
    // erased.
    std::vector<int64_t> values(a.ints().begin(), a.ints().end());
    attrs.erase(attr);
    // Fills positions 0 and 1 with left-out inputs where needed, so that inputs[1] exists.
    if (inputs.empty()) inputs.emplace_back("");
    if (inputs.size() < 2) inputs.emplace_back("");
    inputs[1] = Input(std::move(values));
    return;
  }
  if (!has_input) return;
  std::vector<int64_t> values;
  const Input& in = inputs[1];
  if (in.kind() == Input::Kind::array) {
    if (!is_integer_dtype(in.array().dtype()))
      fail("{}: '{}' must hold integers, not {}", op_type, lp->param, dtype_name(in.array().dtype()));
    values = in.array().to_vector<int64_t>();
  } else {
    // An open input has no value yet, so it fails here just like a tensor that is not constant.
    auto c = in.kind() == Input::Kind::tensor ? patch_.get_const(in.tensor()) : std::nullopt;
    if (!c) fail("{}: '{}' must be a constant at opset {}, where it is an attribute", op_type, lp->param, ir.opset);
    values = c->to_vector<int64_t>();
  }
  // The values are already copied, so the reference in may dangle from here on. Removing the entry
  // shifts later inputs down by one.
  inputs.erase(inputs.begin() + 1);
  while (inputs.size() > 1 && absent(inputs.back())) inputs.pop_back();
  // Trailing left-out inputs were dropped above. A real one left over has no place in the older
  // form: Pad at opset 10 with inputs x, pads and a fill value ends here.
  if (inputs.size() > 1) fail("{} takes one input at opset {}", op_type, ir.opset);
  attrs.emplace_back(std::string(lp->param), AttrArg(values));
}

// Settles the parameter form, fixes the names, builds the node message with its constants, and
// hands it to the patch last. A failure in the checks of this function therefore comes before the
// node is added.
OpResult Graph::op(std::string_view op_type, std::vector<Input> inputs, OpArgs args) {
  if (op_type.empty()) fail("Graph.op: the op type is empty");
  const std::vector<std::string>& refs = args.outputs_ref.names();
  // outputs_ref excludes given outputs and any count other than 1. A count of 1 looks the same as
  // the default and passes.
  if ((args.outputs.given() || args.outputs.new_count() != 1) && !refs.empty())
    fail("{}: 'outputs' and 'outputs_ref' given together", op_type);
  // Must run before names are made: it can add or remove input 1, and constants are named by input
  // position.
  normalise_forms(op_type, inputs, args.attrs);

  // Names the caller gives are kept as they are; made names avoid them.
  for (const auto& o : args.outputs.names())
    if (o.name && !o.name->empty()) patch_.reserve(*o.name);
  // Reserved before any call to fresh, so that a made name cannot take one the caller chose.
  if (!args.name.empty()) patch_.reserve(args.name);

  // The first non-empty candidate wins, so a left-out input or a none output is passed over. Relu
  // on "x" gives node "x_Relu" and output "x_Relu_out"; with no candidate, the op type alone is
  // the base.
  std::string anchor;
  if (!refs.empty()) {
    anchor = refs.front();
  } else {
    for (const auto& o : args.outputs.names())
      if (anchor.empty() && o.name) anchor = *o.name;
    for (const auto& in : inputs)
      if (anchor.empty() && in.kind() == Input::Kind::tensor) anchor = in.tensor();
  }
  const std::string type(op_type);
  const std::string node_name =
      !args.name.empty() ? args.name : patch_.fresh(anchor.empty() ? type : anchor + "_" + type);

  onnx::NodeProto node;
  node.set_op_type(type);
  node.set_name(node_name);
  std::string opened;
  for (size_t j = 0; j < inputs.size(); ++j) {
    const Input& in = inputs[j];
    if (in.kind() == Input::Kind::tensor) {
      node.add_input(in.tensor());
      continue;
    }
    // j is the position among all inputs, so for {"x", Array} the constant's name ends in "_in1".
    std::string name = patch_.fresh(fmt::format("{}_in{}", node_name, j));
    if (in.kind() == Input::Kind::array)
      patch_.set_const(name, in.array());
    else if (opened.empty())
      opened = name;
    node.add_input(name);
  }

  OpResult result;
  auto out_base = [&](size_t i, size_t n) {
    return n == 1 ? node_name + "_out" : fmt::format("{}_out{}", node_name, i);
  };
  if (!refs.empty()) {
    for (const auto& r : refs) result.outputs.push_back(patch_.fresh(r + "_" + type + "_out"));
  } else if (args.outputs.given()) {
    const auto& names = args.outputs.names();
    // A none entry keeps its place in the numbering: {nullptr, "h"} gives "<node>_out0" and "h".
    for (size_t i = 0; i < names.size(); ++i)
      result.outputs.push_back(names[i].name ? *names[i].name : patch_.fresh(out_base(i, names.size())));
  } else {
    auto n = static_cast<size_t>(args.outputs.new_count());
    for (size_t i = 0; i < n; ++i) result.outputs.push_back(patch_.fresh(out_base(i, n)));
  }
  for (const auto& o : result.outputs) node.add_output(o);

  for (const auto& [key, value] : args.attrs) {
    if (!value.present()) continue;
    // Compares with the attributes already on the node. None values were skipped before this, so a
    // none entry beside a real one of the same name is no clash.
    if (find_attr(node, key)) fail("{}: attribute '{}' given twice", op_type, key);
    *node.add_attribute() = value.to_proto(key);
  }

  patch_.add(std::move(node));
  // The name is empty when nothing was opened and the caller gave an empty output list.
  result.name = !opened.empty() ? opened : result.outputs.empty() ? std::string() : result.outputs.front();
  return result;
}

OpResult Patch::op(std::string_view op_type, std::vector<Input> inputs, OpArgs args) {
  return Graph(*this).op(op_type, std::move(inputs), std::move(args));
}

}  // namespace vexa::rules
