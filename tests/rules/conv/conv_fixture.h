// Small convolution networks with seeded random weights for the conv module's rules, and
// the module's tables as the rule engine walks them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rules/conv/conv_rules.h"

namespace vexa::test {

using test_common::RuleCase;
using test_common::run_rule_cases;

// A convolution: Conv or ConvTranspose, its output channels, kernel, group and attributes
// (empty lists are left off, so the ONNX defaults apply).
struct ConvSpec {
  int64_t out_c = 4;
  Ints kernel = {3, 3};
  int64_t group = 1;
  Ints pads = {}, strides = {}, dilations = {};
  bool bias = true;
  std::string op = "Conv";
  std::string auto_pad = {};  // left off when empty
};

// The shared chain from the graph input x (nodes n0, n1, ...; outputs t0, t1, ...) with the
// convolution network's steps and seeded weights, all of the element type `dtype`; build()
// makes the current tensor the output y through an Identity "out".
class Net : public Chain {
 public:
  explicit Net(Ints in_shape, int64_t opset = 13, DType dtype = DType::float32)
      : Chain(in_shape, dtype, opset), channels_(in_shape.at(1)), dtype_(dtype) {}

  // Seeded values in [-1, 1), as the rule-test runner draws its feed.
  Array rand(Shape shape) { return test_common::seeded_array(dtype_, shape, 100 + seed_++); }
  // Seeded values in [lo, lo + 1).
  Array rand_pos(Shape shape, float lo = 0.5f) {
    Array a = test_common::seeded_array(DType::float32, shape, 100 + seed_++);
    for (float& v : a.mutable_values<float>()) v = lo + (v + 1) / 2;
    return a.astype(dtype_);
  }
  std::string init(const std::string& name, const Array& a) {
    constant(name, a);
    return name;
  }

  Net& conv(const ConvSpec& s, std::optional<std::string> weight = std::nullopt) {
    const std::string n = next_name();
    const int64_t in_c = channels_;
    Shape w_shape = s.op == "Conv" ? Shape{s.out_c, in_c / s.group} : Shape{in_c, s.out_c / s.group};
    w_shape.insert(w_shape.end(), s.kernel.begin(), s.kernel.end());
    std::vector<std::string> in = {cur, weight ? *weight : init(n + "_w", rand(w_shape))};
    if (s.bias) in.push_back(init(n + "_b", rand({s.out_c})));
    std::vector<onnx::AttributeProto> attrs = {attr("group", s.group)};
    if (!s.pads.empty()) attrs.push_back(attr("pads", s.pads));
    if (!s.strides.empty()) attrs.push_back(attr("strides", s.strides));
    if (!s.dilations.empty()) attrs.push_back(attr("dilations", s.dilations));
    if (!s.auto_pad.empty()) attrs.push_back(attr("auto_pad", s.auto_pad));
    channels_ = s.out_c;
    node(s.op, in, attrs);
    return *this;
  }
  Net& bn(std::vector<onnx::AttributeProto> attrs = {}) {
    const std::string n = next_name();
    const Shape c = {channels_};
    node("BatchNormalization",
         {cur, init(n + ".gamma", rand(c)), init(n + ".beta", rand(c)), init(n + ".mean", rand(c)),
          init(n + ".var", rand_pos(c))},
         attrs);
    return *this;
  }
  // An element-wise op with a constant operand, the constant first or second.
  Net& with_const(const std::string& op, const Array& c, bool const_first = false) {
    const std::string k = init(next_name() + "_c", c);
    node(op, const_first ? std::vector<std::string>{k, cur} : std::vector<std::string>{cur, k});
    return *this;
  }
  Net& pad(const Ints& amounts, const std::string& mode = "constant", std::optional<Array> value = std::nullopt) {
    const std::string n = next_name();
    std::vector<std::string> in = {cur, init(n + "_pads", Array::from_vector(amounts))};
    if (value) in.push_back(init(n + "_value", *value));
    channels_ += amounts.size() == 8 ? amounts[1] + amounts[5] : 0;
    node("Pad", in, {attr("mode", mode.c_str())});
    return *this;
  }
  Net& op(const std::string& op_type, std::vector<onnx::AttributeProto> attrs = {},
          std::vector<std::string> more = {}) {
    std::vector<std::string> in = {cur};
    in.insert(in.end(), more.begin(), more.end());
    node(op_type, in, attrs);
    return *this;
  }
  Net& slice(const Ints& starts, const Ints& ends, std::optional<Ints> axes = std::nullopt,
             std::optional<Ints> steps = std::nullopt) {
    const std::string n = next_name();
    std::vector<std::string> in = {cur, init(n + "_starts", Array::from_vector(starts)),
                                   init(n + "_ends", Array::from_vector(ends))};
    if (axes || steps) in.push_back(axes ? init(n + "_axes", Array::from_vector(*axes)) : "");
    if (steps) in.push_back(init(n + "_steps", Array::from_vector(*steps)));
    node("Slice", in);
    return *this;
  }
  // Any node with its inputs given in full.
  Net& node(const std::string& op_type, std::vector<std::string> in, std::vector<onnx::AttributeProto> attrs = {},
            int n_outputs = 1) {
    Chain::node(op_type, std::move(in), std::move(attrs), n_outputs);
    return *this;
  }
  onnx::ModelProto build() {
    b.node("Identity", {cur}, {"y"}, "out").output("y", std::nullopt, dtype_);
    return b.build();
  }
  int64_t channels() const { return channels_; }

 private:
  uint64_t seed_ = 0;
  int64_t channels_;
  DType dtype_;
};

// The module's fuse table alone: the folds' cases, whose 3-D and grouped Convs the convert
// table would rewrite as well.
inline RuleGroups conv_fuse_rules() { return {.fuse = rules::conv_rules().fuse}; }

// The module's row of key `key` (its pattern matched before its rule when called directly).
inline const RuleRow& conv_row(std::string_view key) {
  const RuleGroups g = rules::conv_rules();
  for (RuleTableView t : {g.fuse, g.convert})
    for (const RuleRow& r : t)
      if (r.key == key) return r;
  throw std::invalid_argument("no conv row " + std::string(key));
}

// Runs `tables` over `model` and returns the graph.
inline std::unique_ptr<IRGraph> run_tables(const onnx::ModelProto& model, const RuleGroups& tables,
                                           IRGraphOptions options = {}) {
  auto ir = std::make_unique<IRGraph>(model, options);
  GraphOptimizer opt(*ir, nullptr, nullptr, nullptr);
  opt.rule_groups = tables;
  opt.fuse_ops();
  return ir;
}

// Runs the conv fuse table over `model` and returns the graph.
inline std::unique_ptr<IRGraph> fused(const onnx::ModelProto& model, IRGraphOptions options = {}) {
  return run_tables(model, conv_fuse_rules(), options);
}

// Runs both conv tables over `model` and returns the graph.
inline std::unique_ptr<IRGraph> converted(const onnx::ModelProto& model, IRGraphOptions options = {}) {
  return run_tables(model, rules::conv_rules(), options);
}

}  // namespace vexa::test
