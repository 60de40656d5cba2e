// uxNorm: layer, RMS, mean-variance and pixel normalisation over `axes`, then scale and bias.
#include <atomic>

#include "support/array_math.h"
#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

namespace {

std::atomic<IntermediateFake> g_intermediate_fake{nullptr};

// A number that does not widen `a` (a Python float against a numpy array).
Array number_like(double v, const Array& a) {
  return Array::scalar(v).astype(is_float_dtype(a.dtype()) ? a.dtype() : DType::float64);
}

// Records `value` under the tensor name in attribute `attr` and fake-quantises it by the
// table's record of that name, when the table holds one and a quantiser is installed.
Array quant_intermediate(IRGraph& ir, const onnx::NodeProto& node, const char* attr, const Array& value,
                         OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab) {
  const AttrValue v = ir.get_attr(node, attr);
  const std::string name = std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string();
  inters.insert_or_assign(name, value);
  if (!quant_tab || name.empty()) return value;
  const auto it = quant_tab->find(name);
  const IntermediateFake fake = g_intermediate_fake.load();
  if (it == quant_tab->end() || !fake) return value;
  return fake(value, it->second);
}

}  // namespace

void set_intermediate_fake(IntermediateFake f) { g_intermediate_fake.store(f); }

std::vector<Array> uxNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab) {
  const AttrValue mode_v = ir.get_attr(node, "mode");
  const std::string mode = std::holds_alternative<std::string>(mode_v) ? std::get<std::string>(mode_v) : "";
  const double eps = ir.get_attr_float(node, "eps");
  const std::vector<int64_t> axes = ir.get_attr_ints(node, "axes");
  if (inputs.empty()) fail("{}('{}'): no input given", node.op_type(), node.name());
  const Array& x = inputs[0];
  const auto mean = [&](const Array& a) { return reduce_mean(a, axes, true); };
  const auto root = [&](const Array& var) { return sqrt(add(var, number_like(eps, var))); };

  Array y;
  if (mode == "layer" && ir.npu_target == "t3") {
    Array xu = quant_intermediate(ir, node, "q_xu", subtract(x, mean(x)), inters, quant_tab);
    Array recip = divide(number_like(1.0, xu), root(mean(multiply(xu, xu))));
    recip = quant_intermediate(ir, node, "q_recip", recip, inters, quant_tab);
    y = quant_intermediate(ir, node, "q_y", multiply(xu, recip), inters, quant_tab);
  } else if (mode == "layer") {
    const Array xc = subtract(x, mean(x));
    y = divide(xc, root(mean(multiply(xc, xc))));
  } else if (mode == "rms") {
    y = divide(x, root(mean(multiply(x, x))));
  } else if (mode == "mean_var") {
    const Array m = mean(x);
    y = divide(subtract(x, m), root(subtract(mean(multiply(x, x)), multiply(m, m))));
  } else if (mode == "pixel") {
    y = divide(x, root(reduce_sum(multiply(x, x), axes, true)));
  } else {
    fail("{}('{}'): mode '{}' is none of layer, rms, mean_var and pixel", node.op_type(), node.name(), mode);
  }
  if (inputs.size() > 1) y = multiply(y, inputs[1]);
  if (inputs.size() > 2) y = add(y, inputs[2]);
  return {y};
}

}  // namespace vexa::kernels
