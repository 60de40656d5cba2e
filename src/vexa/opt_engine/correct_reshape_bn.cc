// Reshape shapes written out in full, and batch-normalisation statistics repaired and
// folded into scale and bias.
#include <cmath>

#include "vexa/opt_engine/correct_internal.h"

namespace vexa::correct_detail {

namespace {

// Per-set output shapes of a Reshape as int64 arrays; none when a set has no known shape
// of the given rank.
std::optional<ArraySets> set_shapes(const IRGraph& ir, const std::string& name, size_t rank) {
  if (!ir.dynamic_shapes) return std::nullopt;
  auto it = ir.dynamic_shapes->find(name);
  if (it == ir.dynamic_shapes->end()) return std::nullopt;
  ArraySets out;
  for (const auto& dims : it->second) {
    if (!dims || dims->size() != rank) return std::nullopt;
    std::vector<int64_t> shape;
    for (const auto& d : *dims) {
      const auto* v = std::get_if<int64_t>(&d);
      if (!v) return std::nullopt;
      shape.push_back(*v);
    }
    out.push_back(Array::from_vector(shape));
  }
  return out;
}

// Element-wise over arrays of equal size or of one element, in double.
template <class F>
std::vector<double> zip(const std::vector<const std::vector<double>*>& args, F f) {
  size_t n = 1;
  for (const auto* a : args) n = std::max(n, a->size());
  std::vector<double> out(n);
  std::vector<double> xs(args.size());
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < args.size(); ++k) xs[k] = (*args[k])[args[k]->size() == 1 ? 0 : i];
    out[i] = f(xs);
  }
  return out;
}

}  // namespace

// Reshape(x, [1, -1]) with a recorded output [1, 1000]  ->  Reshape(x, [1, 1000]).
// A shape with -1 or 0 entries is overwritten under its own name, any other one is
// written to a new constant "<name>_<i_n>".
Correction correct_reshape(const Step& s) {
  const IRGraph& ir = s.ir;
  const onnx::NodeProto& node = s.node;
  Correction c(ir);
  const std::string& shape_in = input_or_empty(node, 1);
  const auto p_const = ir.get_const(shape_in);
  const auto o_shape = node.output_size() > 0 ? known_sizes(ir, node.output(0)) : std::nullopt;
  if (!p_const || !o_shape) return c;
  const std::vector<int64_t> p_shape = p_const->to_vector<int64_t>();
  // The output's rank is the length of the shape input: a record of another rank is stale.
  if (o_shape->size() != p_shape.size()) return c;
  const std::vector<int64_t> o_vec(o_shape->begin(), o_shape->end());
  if (p_shape == o_vec) return c;

  std::optional<ArraySets> shapes;
  if (ir.dynamic_diff) {
    shapes = set_shapes(ir, node.output(0), p_shape.size());
    if (!shapes || shapes->empty()) return c;  // no shape for some set: nothing to write
  }
  const bool keeps_name = std::find(p_shape.begin(), p_shape.end(), -1) != p_shape.end() ||
                          std::find(p_shape.begin(), p_shape.end(), 0) != p_shape.end();
  const std::string inp1 = keeps_name ? shape_in : c.patch.node_name(shape_in, fmt::format("_{}", s.i_n));
  if (!shapes) {
    c.patch.set_const(inp1, Array::from_vector(o_vec));
  } else {
    c.patch.set_const(inp1, *(*shapes)[0]);
    c.patch.set_const_sets(inp1, std::move(*shapes));
  }
  if (inp1 != shape_in) c.edit(node).set_input(1, inp1);
  c.log(node, "correct shape param");
  return c;
}

// Negative float variances become 0 (whatever the storage: typed fields, raw bytes or
// the weight store); then mean and variance fold into scale and B:
//   scale' = scale / sqrt(var + eps),  B' = B - scale * mean / sqrt(var + eps),
//   mean' = 0, var' = 1, eps' = 0,
// so that the node computes scale' * x + B' exactly as before.
Correction correct_batch_norm(const Step& s) {
  const IRGraph& ir = s.ir;
  const onnx::NodeProto& node = s.node;
  Correction c(ir);
  const std::string& var_name = input_or_empty(node, 4);
  std::optional<Array> var_np;
  if (const onnx::TensorProto* var = ir.get_const_tensor(var_name)) {
    var_np = ir.get_const(var_name, {.ref = false});
    if (var->data_type() == onnx::TensorProto::FLOAT) {
      bool repaired = false;
      for (float& v : var_np->mutable_values<float>())
        if (v < 0) {
          v = 0;
          repaired = true;
        }
      if (repaired) {
        c.patch.set_const(var_name, var_np->copy());
        c.log(node, "correct neg var param");
      }
    }
  }
  if (ir.qat && ir.opt_level != 3) return c;

  const std::string& mean_name = input_or_empty(node, 3);
  const auto mean_np = ir.get_const(mean_name);
  bool fold = false;
  if (mean_np)
    for (double m : mean_np->to_vector<double>()) fold = fold || m != 0;
  if (var_np)
    for (double v : var_np->to_vector<double>()) fold = fold || v != 1;
  if (!fold) return c;
  const auto scale_np = ir.get_const(input_or_empty(node, 1));
  const auto b_np = ir.get_const(input_or_empty(node, 2));
  if (!scale_np || !b_np || !mean_np || !var_np) return c;  // a statistic computed in the graph

  const auto scale = scale_np->to_vector<double>(), b = b_np->to_vector<double>();
  const auto mean = mean_np->to_vector<double>(), var = var_np->to_vector<double>();
  const std::vector<const std::vector<double>*> args = {&scale, &b, &mean, &var};
  size_t n = 1;
  for (const auto* a : args) {
    if (a->size() != 1 && n != 1 && a->size() != n) return c;  // shapes that do not broadcast
    n = std::max(n, a->size());
  }
  const double eps = ir.get_attr_float(node, "epsilon");
  const auto scale_new = zip(args, [&](const auto& x) { return x[0] / std::sqrt(x[3] + eps); });
  const auto b_new = zip(args, [&](const auto& x) { return x[1] - (x[0] * x[2]) / std::sqrt(x[3] + eps); });
  const Shape& wide = scale.size() == n  ? scale_np->shape()
                      : b.size() == n    ? b_np->shape()
                      : mean.size() == n ? mean_np->shape()
                                         : var_np->shape();
  Array values[4] = {
      Array::from_vector(scale_new, wide).astype(scale_np->dtype()),
      Array::from_vector(b_new, wide).astype(b_np->dtype()),
      Array(mean_np->dtype(), mean_np->shape()),
      Array::from_vector(std::vector<double>(static_cast<size_t>(var_np->size()), 1.0), var_np->shape())
          .astype(var_np->dtype()),
  };
  for (int k = 1; k <= 4; ++k) {
    const std::string name = c.patch.node_name(node.input(k), fmt::format("_{}", s.i_n));
    c.edit(node).set_input(k, name);
    c.patch.set_const(name, std::move(values[k - 1]));
  }
  rules::set_attr(c.edit(node), "epsilon", 0.0);
  c.log(node, "fuse mean/var to scale/B");
  return c;
}

}  // namespace vexa::correct_detail
