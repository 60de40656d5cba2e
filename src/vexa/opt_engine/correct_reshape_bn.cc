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
void correct_reshape(Pass& p, onnx::NodeProto& node) {
  IRGraph& ir = p.ir;
  const std::string& shape_in = input_or_empty(node, 1);
  const auto p_const = ir.get_const(shape_in);
  const auto o_shape = node.output_size() > 0 ? known_shape(ir, node.output(0)) : std::nullopt;
  if (!p_const || !o_shape) return;
  const std::vector<int64_t> p_shape = p_const->to_vector<int64_t>();
  // The output's rank is the length of the shape input: a record of another rank is stale.
  if (o_shape->size() != p_shape.size()) return;
  const std::vector<int64_t> o_vec(o_shape->begin(), o_shape->end());
  if (p_shape == o_vec) return;

  std::optional<ArraySets> shapes;
  if (ir.dynamic_diff) {
    shapes = set_shapes(ir, node.output(0), p_shape.size());
    if (!shapes || shapes->empty()) return;  // no shape for some set: nothing to write
  }
  std::string inp1 = shape_in;
  const bool keeps_name = std::find(p_shape.begin(), p_shape.end(), -1) != p_shape.end() ||
                          std::find(p_shape.begin(), p_shape.end(), 0) != p_shape.end();
  if (!keeps_name) inp1 = fresh_name(ir, inp1, fmt::format("_{}", p.i_n));
  if (!shapes) {
    ir.set_const(inp1, Array::from_vector(o_vec));
  } else {
    const Array first = *(*shapes)[0];
    ir.dynamic_diff->insert_or_assign(inp1, std::move(*shapes));
    ir.set_const(inp1, first);
  }
  ir.set_input(node, 1, inp1);
  p.log(node, "correct shape param");
}

// Negative float variances become 0 (whatever the storage: typed fields, raw bytes or
// the weight store); then mean and variance fold into scale and B:
//   scale' = scale / sqrt(var + eps),  B' = B - scale * mean / sqrt(var + eps),
//   mean' = 0, var' = 1, eps' = 0,
// so that the node computes scale' * x + B' exactly as before.
void correct_batch_norm(Pass& p, onnx::NodeProto& node) {
  IRGraph& ir = p.ir;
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
        ir.set_const(var_name, *var_np);
        p.log(node, "correct neg var param");
      }
    }
  }
  if (ir.qat && ir.opt_level != 3) return;

  const std::string& mean_name = input_or_empty(node, 3);
  const auto mean_np = ir.get_const(mean_name);
  bool fold = false;
  if (mean_np)
    for (double m : mean_np->to_vector<double>()) fold = fold || m != 0;
  if (var_np)
    for (double v : var_np->to_vector<double>()) fold = fold || v != 1;
  if (!fold) return;
  const auto scale_np = ir.get_const(input_or_empty(node, 1));
  const auto b_np = ir.get_const(input_or_empty(node, 2));
  if (!scale_np || !b_np || !mean_np || !var_np) return;  // a statistic computed in the graph

  const auto scale = scale_np->to_vector<double>(), b = b_np->to_vector<double>();
  const auto mean = mean_np->to_vector<double>(), var = var_np->to_vector<double>();
  const std::vector<const std::vector<double>*> args = {&scale, &b, &mean, &var};
  size_t n = 1;
  for (const auto* a : args) {
    if (a->size() != 1 && n != 1 && a->size() != n) return;  // shapes that do not broadcast
    n = std::max(n, a->size());
  }
  const double eps = ir.get_attr_float(node, "epsilon");
  const auto scale_new = zip(args, [&](const auto& x) { return x[0] / std::sqrt(x[3] + eps); });
  const auto b_new = zip(args, [&](const auto& x) { return x[1] - (x[0] * x[2]) / std::sqrt(x[3] + eps); });
  const Shape& wide = scale.size() == n  ? scale_np->shape()
                      : b.size() == n    ? b_np->shape()
                      : mean.size() == n ? mean_np->shape()
                                         : var_np->shape();
  const Array values[4] = {
      Array::from_vector(scale_new, wide).astype(scale_np->dtype()),
      Array::from_vector(b_new, wide).astype(b_np->dtype()),
      Array(mean_np->dtype(), mean_np->shape()),
      Array::from_vector(std::vector<double>(static_cast<size_t>(var_np->size()), 1.0), var_np->shape())
          .astype(var_np->dtype()),
  };
  for (int k = 1; k <= 4; ++k) {
    const std::string name = fresh_name(ir, node.input(k), fmt::format("_{}", p.i_n));
    ir.set_input(node, k, name);
    ir.set_const(name, values[k - 1]);
  }
  ir.set_attr(node, "epsilon", 0.0);
  p.log(node, "fuse mean/var to scale/B");
}

}  // namespace vexa::correct_detail
