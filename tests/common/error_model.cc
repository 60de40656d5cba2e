#include "error_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/array_math.h"
#include "support/onnx_node.h"

namespace vexa::test {
namespace {

using Ops = std::set<std::string, std::less<>>;

// Values copied from inputs without arithmetic; the listed input positions carry the data (-1:
// every input).
const std::map<std::string, std::vector<int>, std::less<>>& moving_ops() {
  // clang-format off
  static const std::map<std::string, std::vector<int>, std::less<>> ops = {
      {"Identity", {-1}}, {"Transpose", {0}}, {"Reshape", {0}}, {"Flatten", {0}}, {"Squeeze", {0}},
      {"Unsqueeze", {0}}, {"Expand", {0}}, {"Tile", {0}}, {"Slice", {0}}, {"Split", {0}}, {"Gather", {0}},
      {"GatherElements", {0}}, {"GatherND", {0}}, {"DepthToSpace", {0}}, {"SpaceToDepth", {0}},
      {"Compress", {0}}, {"ReverseSequence", {0}}, {"Trilu", {0}}, {"MaxPool", {0}}, {"GlobalMaxPool", {0}},
      {"ReduceMax", {0}}, {"ReduceMin", {0}}, {"Pad", {0}}, {"Resize", {0}}, {"Upsample", {0}},
      {"CenterCropPad", {0}}, {"Concat", {-1}}, {"Max", {-1}}, {"Min", {-1}}, {"Where", {1, 2}},
      {"ScatterND", {0, 2}}, {"ScatterElements", {0, 2}}, {"Scatter", {0, 2}}, {"uxWindow", {0}},
      {"uxReorg", {0}}, {"uxConvTransposePad", {0}}, {"SequenceAt", {0}}, {"MaxRoiPool", {0}},
  };
  // clang-format on
  return ops;
}

// Element functions exact to the last bit or discontinuous (taken as exact): the input's bound
// passes through.
const Ops& passing_ops() {
  static const Ops ops = {"Relu", "Abs",     "Neg",  "Clip",     "Floor",       "Ceil", "Round",
                          "Sign", "Dropout", "Cast", "CastLike", "uxDtypeCast", "Mod",  "Hardmax"};
  return ops;
}

// Sums over their inputs' elements, linear in each input.
const Ops& summing_ops() {
  static const Ops ops = {"Conv",        "ConvTranspose",     "MatMul",    "Gemm",       "Einsum",   "uxMatMul",
                          "AveragePool", "GlobalAveragePool", "ReduceSum", "ReduceMean", "ReduceL1", "CumSum"};
  return ops;
}

const Ops& softmax_ops() {
  static const Ops ops = {"Softmax", "LogSoftmax", "uxSoftmaxV13", "uxLogSoftmaxV13", "uxSoftmaxMask"};
  return ops;
}

const Ops& norm_ops() {
  static const Ops ops = {
      "LayerNormalization", "InstanceNormalization",      "MeanVarianceNormalization", "uxLayerNorm", "uxNorm",
      "uxRMSNorm",          "uxMeanVarianceNormalization"};
  return ops;
}

// Functions of one element of each input (broadcast): the +-E probes give the first-order
// bound exactly.
const Ops& element_ops() {
  // clang-format off
  static const Ops ops = {
      "Sigmoid", "Tanh", "Exp", "Log", "Sqrt", "Reciprocal", "Pow", "Erf", "Softplus", "Softsign",
      "Elu", "Selu", "Celu", "HardSigmoid", "HardSwish", "LeakyRelu", "PRelu", "ThresholdedRelu",
      "Sin", "Cos", "Tan", "Asin", "Acos", "Atan", "Sinh", "Cosh", "Asinh", "Acosh", "Atanh",
      "Mish", "Shrink", "uxSwish", "uxGelu", "uxMish", "uxHardSwish", "uxActivation", "BatchNormalization"};
  // clang-format on
  return ops;
}

const Ops& recurrent_ops() {
  static const Ops ops = {"LSTM", "GRU", "RNN", "uxLSTM", "uxGRU"};
  return ops;
}

double unit_roundoff(DType t) {
  switch (t) {
    case DType::float16: return std::ldexp(1.0, -11);
    case DType::bfloat16: return std::ldexp(1.0, -8);
    case DType::float64: return std::ldexp(1.0, -53);
    default: return std::ldexp(1.0, -24);
  }
}

// The unit round-off of the steps inside a kernel: float16 and bfloat16 compute in float32 and
// round once at the end.
double internal_roundoff(DType t) {
  return t == DType::float16 || t == DType::bfloat16 ? std::ldexp(1.0, -24) : unit_roundoff(t);
}

// The relative rounding of a kernel of `k` internal steps writing a value of type t.
double steps_rounding(DType t, double k) {
  return k * internal_roundoff(t) + (internal_roundoff(t) < unit_roundoff(t) ? unit_roundoff(t) : 0);
}

// The rounding of a sum of n terms relative to the sum of their magnitudes, for values of
// element type t: the worst case gamma_n, or for long sums the probabilistic bound of Higham and
// Mary (2019), lambda sqrt(n) u + n u^2, which holds with probability at least
// 1 - 2 n exp(-lambda^2 / 2) when the roundings are independent and of mean zero (lambda = 10:
// below 1e-16 for the longest sums of the tests).
double sum_rounding(int64_t n, DType t) {
  constexpr double lambda = 10;
  const double u = std::ldexp(1.0, -24), terms = static_cast<double>(std::max<int64_t>(n, 1)), nu = terms * u;
  const double worst = nu < 0.5 ? nu / (1 - nu) : 1.0;
  const double likely = lambda * std::sqrt(terms) * u + terms * u * u;
  return std::min(worst, likely) + 2 * unit_roundoff(t);
}

Array f64(const Array& a) { return a.dtype() == DType::float64 ? a : a.astype(DType::float64); }

Array abs_of(const Array& a) {
  Array r = f64(a).copy();
  for (double& x : r.mutable_values<double>()) x = std::abs(x);
  return r;
}

Array scaled(const Array& a, double k) {
  Array r = f64(a).copy();
  for (double& x : r.mutable_values<double>()) x *= k;
  return r;
}

// |a - b| element by element (same shape).
Array abs_diff(const Array& a, const Array& b) { return abs_of(subtract(f64(a), f64(b))); }

double max_of(const Array& a) {
  double m = 0;
  const Array d = f64(a);
  for (double x : d.values<double>())
    if (std::isfinite(x)) m = std::max(m, std::abs(x));
  return m;
}

bool all_zero(const Array& a) {
  const Array d = f64(a);
  const auto v = d.values<double>();
  return std::all_of(v.begin(), v.end(), [](double x) { return x == 0; });
}

// a broadcast to `shape`.
Array broadcast_to(const Array& a, const Shape& shape) { return add(f64(a), Array(DType::float64, shape)); }

// Non-finite bounds (an overflow in the analysis) become the largest double at finite values;
// bounds at non-finite values become 0 there: those elements must come out identical. The
// elements `open` names (none when empty) are left unbounded instead: infinity at non-finite
// values, the largest double at finite ones.
Array finite_bound(Array bound, const Array& y, const std::vector<bool>& open) {
  const Array d = f64(y);
  const auto v = d.values<double>();
  auto b = bound.mutable_values<double>();
  for (size_t i = 0; i < b.size(); ++i) {
    const bool unbounded = !open.empty() && open[i];
    if (!std::isfinite(v[i]))
      b[i] = unbounded ? std::numeric_limits<double>::infinity() : 0;
    else if (!std::isfinite(b[i]) || unbounded)
      b[i] = std::numeric_limits<double>::max();
  }
  return bound;
}

// No bound at all: the analysis leaves the element open.
bool unbounded(double b) { return !(b < std::numeric_limits<double>::max()); }

class Analysis {
 public:
  Analysis(IRGraph& ir, const SessionFeed& feed) : ir_(ir) {
    std::vector<std::string> names;
    for (const auto& node : ir.node())
      for (const std::string& o : node.output())
        if (!o.empty()) names.push_back(o);
    for (const auto& [name, value] : feed) values_.insert_or_assign(name, value);
    if (names.empty()) return;
    const std::vector<Array> got = Session(ir).run(feed, names, nullptr);
    for (size_t i = 0; i < names.size(); ++i) values_.insert_or_assign(names[i], got[i]);
    for (const auto& node : ir.node()) {
      for (const std::string& o : node.output())
        if (!o.empty()) producers_.insert_or_assign(o, &node);
      for (const std::string& in : node.input())
        if (!in.empty()) ++readers_[in];
    }
    for (const std::string& o : ir.outputs) ++readers_[o];
  }

  void run() {
    static const bool trace = std::getenv("VEXA_ERROR_MODEL_TRACE") != nullptr;
    for (const auto& node : ir_.node()) {
      try {
        visit(node);
        if (trace)
          for (const std::string& o : node.output())
            if (auto it = bounds_.find(o); it != bounds_.end())
              std::fprintf(stderr, "error model: %s '%s' -> '%s': bound up to %.3g, values up to %.3g\n",
                           node.op_type().c_str(), node.name().c_str(), o.c_str(), max_of(it->second),
                           max_of(*value(o)));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the error model cannot take node '" << node.name() << "' (" << node.op_type()
                      << "): " << e.what();
        return;
      }
    }
  }

  std::optional<Array> value(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    if (auto it = values_.find(name); it != values_.end()) return it->second;
    return ir_.get_const(name);
  }

  // Constants computed by a rewrite: one rounding each.
  void round_constants(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const std::optional<Array> c = ir_.get_const(name);
      if (!c || !is_float_dtype(c->dtype())) continue;
      Array e = f64(*c).copy();
      for (double& x : e.mutable_values<double>()) x = rounding_of(x, c->dtype());
      bounds_.insert_or_assign(name, e);
    }
  }

  // The constant `name` carries `bound`.
  void carry(const std::string& name, const Array& bound) {
    bounds_.insert_or_assign(name, bound.astype(DType::float64));
  }

  // The bound of a float value (zeros when it carries none).
  Array bound(const std::string& name) const {
    if (auto it = bounds_.find(name); it != bounds_.end()) return it->second;
    const std::optional<Array> v = value(name);
    return Array(DType::float64, v ? v->shape() : Shape{});
  }

 private:
  bool carries(const std::string& name) const { return bounds_.count(name) > 0; }

  bool is_float(const std::string& name) const {
    const std::optional<Array> v = value(name);
    return v && is_float_dtype(v->dtype());
  }

  // Runs `node` alone on `inputs` (by input name; other inputs take their values), giving its
  // outputs. The inputs' element types as given: float64 where the analysis computes.
  std::vector<Array> run_node(const onnx::NodeProto& node, const std::map<std::string, Array>& inputs) const {
    onnx::ModelProto m;
    m.set_ir_version(ir_.model.ir_version());
    *m.mutable_opset_import() = ir_.model.opset_import();
    onnx::GraphProto& g = *m.mutable_graph();
    g.set_name("one_node");
    *g.add_node() = node;
    SessionFeed feed;
    for (const std::string& name : node.input()) {
      if (name.empty() || feed.find(name) != feed.end()) continue;
      auto it = inputs.find(name);
      const Array a = it != inputs.end() ? it->second : *value(name);
      g.add_input()->set_name(name);
      feed.insert_or_assign(name, a);
    }
    for (const std::string& o : node.output())
      if (!o.empty()) g.add_output()->set_name(o);
    std::vector<Array> got = Session(ir_, m).run(feed);
    std::vector<Array> outs;
    size_t k = 0;
    for (const std::string& o : node.output()) outs.push_back(o.empty() ? Array() : got[k++]);
    return outs;
  }

  // The element type the analysis runs `node` in: float64 where its kernels take it, else
  // float32, else the inputs' own types (kOwnTypes).
  DType compute_type(const onnx::NodeProto& node) const {
    if (auto it = compute_types_.find(node.name() + "/" + node.output(0)); it != compute_types_.end())
      return it->second;
    DType chosen = kOwnTypes;
    for (DType t : {DType::float64, DType::float32}) {
      try {
        run_in(node, t, [](const std::string&, const Array& v) { return v; });
        chosen = t;
        break;
      } catch (const std::exception&) {
      }
    }
    compute_types_.insert_or_assign(node.name() + "/" + node.output(0), chosen);
    return chosen;
  }

  // The node run on its float inputs in `t` (kOwnTypes: their own), `change` applied to them
  // (as float64) by name first.
  std::vector<Array> run_in(const onnx::NodeProto& node, DType t,
                            const std::function<Array(const std::string&, const Array&)>& change) const {
    std::map<std::string, Array> inputs;
    for (const std::string& name : node.input()) {
      if (name.empty() || inputs.count(name)) continue;
      const std::optional<Array> v = value(name);
      if (!v) continue;
      if (!is_float_dtype(v->dtype())) {
        inputs.insert_or_assign(name, *v);
        continue;
      }
      inputs.insert_or_assign(name, change(name, f64(*v)).astype(t == kOwnTypes ? v->dtype() : t));
    }
    return run_node(node, inputs);
  }

  std::vector<Array> run_changed(const onnx::NodeProto& node,
                                 const std::function<Array(const std::string&, const Array&)>& change) const {
    return run_in(node, compute_type(node), change);
  }

  void set(const onnx::NodeProto& node, size_t k, Array e) {
    const std::string& name = node.output(static_cast<int>(k));
    if (name.empty() || !is_float(name)) return;
    const Array y = *value(name);
    if (e.shape() != y.shape()) e = broadcast_to(e, y.shape());
    if (e.shape() != y.shape())
      throw std::runtime_error("the bound of '" + name + "' comes out " + shape_str(e.shape()) + " for a value of " +
                               shape_str(y.shape()));
    bounds_.insert_or_assign(name, finite_bound(f64(e).copy(), y, open_elements(node, k, y)));
  }

  // The elements of output k that the inputs' bounds leave open, found where the output holds
  // an infinity or a NaN or an input an unbounded element: the node run again (in its own
  // element types) with each float input at either end of its bound, its zeros +0 at one end
  // and -0 at the other (the sign of a zero is no value a rewrite keeps: a sum may start
  // from +0, a copy keep -0). A non-finite element is open where an end gives another value
  // (a pole or an overflow within the bound: 1 / (0 +- e) is +inf, -inf or finite); a finite
  // one where an end gives a non-finite value (tanh of an open infinity). None when nothing
  // is open.
  std::vector<bool> open_elements(const onnx::NodeProto& node, size_t k, const Array& y) const {
    const Array yd = f64(y);
    const auto yv = yd.values<double>();
    const auto any_non_finite = [](std::span<const double> v) {
      return std::any_of(v.begin(), v.end(), [](double x) { return !std::isfinite(x); });
    };
    const std::vector<std::string> inputs = float_inputs(node);
    bool look = any_non_finite(yv);
    for (const std::string& name : inputs)
      if (!look && carries(name)) {
        const Array b = bound(name);
        look = std::any_of(b.values<double>().begin(), b.values<double>().end(), unbounded);
      }
    if (!look) return {};
    std::vector<bool> open(yv.size(), false);
    for (const std::string& name : inputs) {
      const Array b = bound(name), v = f64(*value(name));
      const bool zeros =
          std::any_of(v.values<double>().begin(), v.values<double>().end(), [](double x) { return x == 0; });
      if (!zeros && all_zero(b)) continue;  // both ends are the value itself
      for (const double side : {1.0, -1.0}) {
        std::vector<Array> moved;
        try {
          moved = run_in(node, kOwnTypes, [&](const std::string& n, const Array& x) {
            if (n != name) return x;
            Array end = add(x, scaled(b, side));
            for (double& e : end.mutable_values<double>())
              if (e == 0) e = std::copysign(0.0, side);
            return end;
          });
        } catch (const std::exception&) {
          return {};  // not run alone: as strict as before
        }
        const Array m = f64(moved[k]);
        if (m.shape() != y.shape()) continue;
        const auto mv = m.values<double>();
        for (size_t i = 0; i < yv.size(); ++i) {
          const bool same = mv[i] == yv[i] || (std::isnan(mv[i]) && std::isnan(yv[i]));
          if (std::isfinite(yv[i]) ? !std::isfinite(mv[i]) : !same) open[i] = true;
        }
      }
    }
    return open;
  }

  // One rounding of each output (u |y| and half the spacing of its type's subnormals), `k` times.
  Array rounding(const std::string& out, double k) const {
    const Array y = *value(out);
    Array e = f64(y).copy();
    for (double& x : e.mutable_values<double>()) x = k * rounding_of(x, y.dtype());
    return e;
  }

  std::vector<std::string> float_inputs(const onnx::NodeProto& node) const {
    std::vector<std::string> names;
    for (const std::string& name : node.input())
      if (!name.empty() && is_float(name) && std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
    return names;
  }

  bool any_input_carries(const onnx::NodeProto& node) const {
    for (const std::string& name : node.input())
      if (carries(name)) return true;
    return false;
  }

  void visit(const onnx::NodeProto& node) {
    const std::string& op = node.op_type();
    bool float_out = false;
    for (const std::string& o : node.output()) float_out = float_out || (!o.empty() && is_float(o));
    if (!float_out) return;
    if (has_subgraph(node)) return control_flow(node);
    if (auto it = moving_ops().find(op); it != moving_ops().end()) return moving(node, it->second);
    if (passing_ops().count(op)) return passing(node);
    if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") return arithmetic(node);
    if (op == "Sum" || op == "Mean") return sum_mean(node);
    if (summing_ops().count(op)) return summing(node);
    if (softmax_ops().count(op)) return softmax(node);
    if (norm_ops().count(op)) return normalisation(node);
    if (op == "uxSDPAttention") return attention(node);
    return perturbed(node);
  }

  void control_flow(const onnx::NodeProto& node) {
    double e = 0;
    for (const auto& [name, b] : bounds_) e = std::max(e, max_of(b));
    for (size_t k = 0; k < static_cast<size_t>(node.output_size()); ++k) {
      const std::string& o = node.output(static_cast<int>(k));
      if (o.empty() || !is_float(o)) continue;
      Array r = scaled(abs_of(*value(o)), steps_rounding(value(o)->dtype(), 16));
      set(node, k, add(r, Array::scalar(4 * e)));
    }
  }

  void moving(const onnx::NodeProto& node, const std::vector<int>& data) {
    if (!any_input_carries(node) && node.op_type() != "Resize" && node.op_type() != "Upsample") return;
    const auto is_data = [&](int i) {
      return std::find(data.begin(), data.end(), -1) != data.end() ||
             std::find(data.begin(), data.end(), i) != data.end();
    };
    std::map<std::string, Array> inputs;
    for (int i = 0; i < node.input_size(); ++i) {
      const std::string& name = node.input(i);
      const std::optional<Array> v = value(name);
      if (name.empty() || !v) continue;
      if (is_data(i) && is_float_dtype(v->dtype())) {
        inputs.insert_or_assign(name, bound(name));
      } else if (node.op_type() == "Pad" && i == 2) {
        inputs.insert_or_assign(name, Array(DType::float64, v->shape()));  // the pad value carries no error
      } else {
        inputs.insert_or_assign(name, *v);
      }
    }
    onnx::NodeProto n = node;
    if (node.op_type() == "Pad")
      if (onnx::AttributeProto* a = find_attr(n, "value")) a->set_f(0);
    std::vector<Array> e;
    try {
      e = run_node(n, inputs);
    } catch (const std::exception&) {  // no float64 kernel: the largest bound everywhere
      return perturbed(node);
    }
    const std::string mode = attr_string(node, "mode").value_or("nearest");
    const bool interpolates = (node.op_type() == "Resize" || node.op_type() == "Upsample") && mode != "nearest";
    for (size_t k = 0; k < e.size(); ++k) {
      if (node.output(static_cast<int>(k)).empty() || !is_float(node.output(static_cast<int>(k)))) continue;
      Array b = abs_of(e[k]);
      if (interpolates) {
        // cubic weights reach 1.5 in magnitude; the weights and the coordinates round too
        const Array mag = abs_of(run_changed(
            node, [&](const std::string& name, const Array& v) { return name == node.input(0) ? abs_of(v) : v; })[k]);
        b = add(scaled(b, mode == "cubic" ? 2.0 : 1.0), scaled(mag, steps_rounding(value(node.output(0))->dtype(), 8)));
      }
      set(node, k, b);
    }
  }

  void passing(const onnx::NodeProto& node) {
    const std::string& out = node.output(0);
    const Array y = *value(out);
    const std::optional<Array> x = value(node.input(0));
    const bool from_float = x && is_float_dtype(x->dtype());
    Array e = from_float && node.op_type() != "Hardmax" ? bound(node.input(0)) : Array(DType::float64, y.shape());
    if (from_float && unit_roundoff(y.dtype()) > unit_roundoff(x->dtype()))
      e = add(e, rounding(out, 1));  // a narrowing cast
    if (!carries(node.input(0)) && all_zero(e)) return;
    set(node, 0, e);
  }

  void arithmetic(const onnx::NodeProto& node) {
    const std::string& op = node.op_type();
    const Array a = f64(*value(node.input(0))), b = f64(*value(node.input(1)));
    const Array ea = bound(node.input(0)), eb = bound(node.input(1));
    Array e;
    if (op == "Add" || op == "Sub") {
      e = add(ea, eb);
      if (op == "Add") e = add(e, fused_residual(node));
    } else if (op == "Mul") {
      e = add(multiply(abs_of(b), ea), multiply(abs_of(a), eb));
    } else {
      const Array ab = abs_of(b);
      e = add(divide(ea, ab), divide(multiply(abs_of(a), eb), multiply(ab, ab)));
    }
    set(node, 0, add(e, rounding(node.output(0), 1)));
  }

  // An Add that alone reads a Conv's output runs fused with it, and the Conv's kernel may start
  // its sums from the Add's other operand (the exact Add of KernelContext::exact_add is the
  // node-by-node runs' alone): that operand is one more term of each sum, whose rounding
  // reaches it as well.
  Array fused_residual(const onnx::NodeProto& add_node) const {
    for (int k = 0; k < 2; ++k) {
      const std::string& in = add_node.input(k);
      const auto p = producers_.find(in);
      const auto r = readers_.find(in);
      if (p == producers_.end() || p->second->op_type() != "Conv" || p->second->output(0) != in ||
          r == readers_.end() || r->second != 1)
        continue;
      const DType t = value(add_node.output(0))->dtype();
      return scaled(abs_of(*value(add_node.input(1 - k))), sum_rounding(sum_length(*p->second) + 1, t));
    }
    return Array::scalar(0.0);
  }

  void sum_mean(const onnx::NodeProto& node) {
    Array e = Array::scalar(0.0), mag = Array::scalar(0.0);
    for (const std::string& name : node.input()) {
      e = add(e, bound(name));
      mag = add(mag, abs_of(*value(name)));
    }
    const double n = static_cast<double>(node.input_size());
    if (node.op_type() == "Mean") {
      e = scaled(e, 1 / n);
      mag = scaled(mag, 1 / n);
    }
    const DType t = value(node.output(0))->dtype();
    set(node, 0, add(e, scaled(mag, sum_rounding(node.input_size(), t))));
  }

  // The length of each of the node's sums.
  int64_t sum_length(const onnx::NodeProto& node) const {
    const std::string& op = node.op_type();
    const Array x = *value(node.input(0));
    const Array y = *value(node.output(0));
    const auto dim = [](const Array& a, int64_t i) { return a.dim(i < 0 ? i + a.ndim() : i); };
    if (op == "Conv" || op == "ConvTranspose") {
      const Array w = *value(node.input(1));
      int64_t n = x.dim(1) / std::max<int64_t>(attr_int(node, "group").value_or(1), 1);
      for (int64_t i = 2; i < w.ndim(); ++i) n *= w.dim(i);
      return n + 1;
    }
    if (op == "MatMul") return dim(x, -1);
    if (op == "Gemm") return (attr_int(node, "transA").value_or(0) ? x.dim(0) : dim(x, -1)) + 1;
    if (op == "uxMatMul") return x.ndim() > 1 ? x.dim(1) : 1;
    if (op == "AveragePool") {
      int64_t n = 1;
      for (int64_t k : attr_ints(node, "kernel_shape").value_or(std::vector<int64_t>{})) n *= k;
      return n;
    }
    if (op == "CumSum") {
      int64_t n = 1;
      for (int64_t d : x.shape()) n = std::max(n, d);
      return n;
    }
    if (op == "Einsum") return einsum_length(node);
    return std::max<int64_t>(1, x.size() / std::max<int64_t>(y.size(), 1));  // the reductions
  }

  // The product of the extents of the labels an Einsum sums over (in no output term).
  int64_t einsum_length(const onnx::NodeProto& node) const {
    std::string eq = attr_string(node, "equation").value_or("");
    eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
    const size_t arrow = eq.find("->");
    const std::string lhs = eq.substr(0, arrow), rhs = arrow == std::string::npos ? "" : eq.substr(arrow + 2);
    std::map<char, int64_t> extent;
    size_t start = 0;
    for (int k = 0; k < node.input_size(); ++k) {
      const size_t end = std::min(lhs.find(',', start), lhs.size());
      const std::string term = lhs.substr(start, end - start);
      start = end + 1;
      const Array v = *value(node.input(k));
      const size_t dots = term.find("...");
      const std::string head = term.substr(0, dots), tail = dots == std::string::npos ? "" : term.substr(dots + 3);
      for (size_t i = 0; i < head.size() && static_cast<int64_t>(i) < v.ndim(); ++i)
        extent[head[i]] = v.dim(static_cast<int64_t>(i));
      for (size_t i = 0; i < tail.size(); ++i) {
        const int64_t d = v.ndim() - static_cast<int64_t>(tail.size()) + static_cast<int64_t>(i);
        if (d >= 0) extent[tail[i]] = v.dim(d);
      }
    }
    int64_t n = 1;
    for (const auto& [label, size] : extent) {
      const bool summed = arrow == std::string::npos ? std::count(lhs.begin(), lhs.end(), label) > 1
                                                     : rhs.find(label) == std::string::npos;
      if (summed) n *= size;
    }
    return n;
  }

  void summing(const onnx::NodeProto& node) {
    const std::vector<Array> mag = run_changed(node, [](const std::string&, const Array& v) { return abs_of(v); });
    std::vector<Array> pushed;
    if (any_input_carries(node))
      pushed = run_changed(node, [&](const std::string& name, const Array& v) { return add(abs_of(v), bound(name)); });
    const DType t = value(node.output(0))->dtype();
    const double r = sum_rounding(sum_length(node), t);
    Array e = scaled(abs_of(mag[0]), r);
    if (!pushed.empty()) e = add(e, abs_diff(pushed[0], mag[0]));
    set(node, 0, e);
  }

  // The axes a softmax or a normalisation reduces over.
  std::vector<int64_t> reduced_axes(const onnx::NodeProto& node, int64_t rank) const {
    const std::string& op = node.op_type();
    const auto from = [&](int64_t a) {
      std::vector<int64_t> axes;
      for (int64_t i = a < 0 ? a + rank : a; i < rank; ++i) axes.push_back(i);
      return axes;
    };
    if (op == "Softmax" || op == "LogSoftmax") {
      const int64_t axis = attr_int(node, "axis").value_or(ir_.opset < 13 ? 1 : -1);
      if (ir_.opset < 13) return from(axis);
      return {axis < 0 ? axis + rank : axis};
    }
    if (softmax_ops().count(op)) {
      const int64_t axis = attr_int(node, "axis").value_or(-1);
      return {axis < 0 ? axis + rank : axis};
    }
    if (op == "LayerNormalization") return from(attr_int(node, "axis").value_or(-1));
    if (op == "InstanceNormalization") return from(2);
    if (op == "uxRMSNorm") return from(-1);
    if (op == "uxLayerNorm") {
      const auto shape = attr_ints(node, "normalized_shape");
      return from(-static_cast<int64_t>(shape ? shape->size() : 1));
    }
    std::vector<int64_t> axes =
        attr_ints(node, "axes")
            .value_or(op == "MeanVarianceNormalization" ? std::vector<int64_t>{0, 2, 3} : std::vector<int64_t>{-1});
    for (int64_t& a : axes) a = a < 0 ? a + rank : a;
    return axes;
  }

  // reduced_axes and the count of elements each reduction over them takes.
  std::pair<std::vector<int64_t>, int64_t> reduction(const onnx::NodeProto& node, const Array& x) const {
    std::vector<int64_t> axes = reduced_axes(node, x.ndim());
    int64_t n = 1;
    for (int64_t a : axes) n *= x.dim(a);
    return {std::move(axes), n};
  }

  void softmax(const onnx::NodeProto& node) {
    const Array x = f64(*value(node.input(0)));
    const Array y = f64(*value(node.output(0)));
    const auto [axes, n] = reduction(node, x);
    const DType t = value(node.output(0))->dtype();
    const bool log = node.op_type() == "LogSoftmax" || node.op_type() == "uxLogSoftmaxV13";
    // The exponentials' arguments x - max(x) round by u |x - max(x)|: each exponential by that
    // much, the sum by its terms' share of it (an element that vanishes adds nothing).
    Array dist = abs_of(subtract(x, reduce_max(x, axes, true)));
    {
      auto d = dist.mutable_values<double>();
      const auto yv = y.values<double>();
      for (size_t i = 0; i < d.size(); ++i) {
        const double weight = log ? std::exp(yv[i]) : yv[i];
        if (!std::isfinite(d[i]) || weight == 0) d[i] = 0;
      }
    }
    Array weights = y;
    if (log) {
      weights = y.copy();
      for (double& v : weights.mutable_values<double>()) v = std::exp(v);
    }
    const Array weighted = reduce_sum(multiply(weights, dist), axes, true);
    // relative to y: the inputs' error (dy_i = y_i (dx_i - sum_j y_j dx_j)), the arguments, the
    // sum and the kernel's steps
    const Array e = bound(node.input(0));
    Array rel = add(e, reduce_sum(multiply(weights, e), axes, true));
    rel = add(rel, scaled(add(dist, weighted), 4 * internal_roundoff(t)));
    rel = add(rel, Array::scalar(sum_rounding(n, t) + steps_rounding(t, 8)));
    set(node, 0, log ? add(rel, scaled(abs_of(y), unit_roundoff(t))) : multiply(rel, abs_of(y)));
  }

  // uxSDPAttention, step by step as its kernel computes it: with Q, K and V regrouped as
  // [ab, dk, n], [ab, dk, m] and [ab, c, m] and the mask as [m0, m1, m3] over [ab, m, n], the
  // scores S = K^T Q (sums of dk terms), z = scale S (+ mask), the softmax of z down the keys,
  // O = V P (sums of m terms). To first order:
  //   - z_j errs by d_j = |scale| ((|K|^T E_Q + E_K^T |Q|)_j + g_dk (|K|^T |Q|)_j)
  //     + u (2 |scale S_j| + |z_j - max z|) (+ E_mask + u |z_j| for the mask's sum): the
  //     inputs' errors, the scores' sum, the product by the scale and the scale's own rounding
  //     (an attribute a rewrite may have folded a factor into), and the exponential's argument
  //     z - max z (the rounding of max z shifts every argument alike and cancels in the
  //     normalisation);
  //   - e^z has condition number |z|: the argument's error d_j is a relative error of e^{z_j},
  //     so p_j errs by p_j (d_j + sum_i p_i d_i), plus the exponential's, the sum's, the
  //     reciprocal's and the product's own roundings relative to p_j;
  //   - O = V P errs by |V| |dP| + E_V P + g_m |V| P, and rounds to its type by u |O|.
  // Float16 and bfloat16 data take every step in float32 and round the result once.
  void attention(const onnx::NodeProto& node) {
    const Array q = f64(*value(node.input(0))), k = f64(*value(node.input(1))), v = f64(*value(node.input(2)));
    const Array eq = bound(node.input(0)), ek = bound(node.input(1)), ev = bound(node.input(2));
    const Array y = f64(*value(node.output(0)));
    const DType t = value(node.output(0))->dtype();
    const double u = internal_roundoff(t);
    const int64_t ab = q.dim(0), dk = q.dim(1), c = v.dim(1);
    const int64_t n = q.size() / (ab * dk), m = k.size() / (ab * dk);
    const double f = ir_.get_attr_float(node, "scale");
    const bool has_mask = node.input_size() == 4 && !node.input(3).empty();
    const Array mask = has_mask ? f64(*value(node.input(3))) : Array(DType::float64, Shape{1, 1, 1, 1});
    const Array emask = has_mask ? bound(node.input(3)) : mask;
    const int64_t m0 = mask.dim(0), m1 = mask.dim(1), m3 = mask.dim(3);
    const DType steps_type = internal_roundoff(t) < unit_roundoff(t) ? DType::float32 : t;
    const double g_dk = sum_rounding(dk, steps_type), g_m = sum_rounding(m, steps_type);
    const double steps = g_m + steps_rounding(steps_type, 8);
    const auto pq = q.values<double>(), pk = k.values<double>(), pv = v.values<double>();
    const auto peq = eq.values<double>(), pek = ek.values<double>(), pev = ev.values<double>();
    const auto pm = mask.values<double>(), pem = emask.values<double>();
    const auto py = y.values<double>();
    Array e(DType::float64, y.shape());
    auto pe = e.mutable_values<double>();
    const auto at = [](int64_t i) { return static_cast<size_t>(i); };
    std::vector<double> z(at(m)), d(z.size()), p(z.size());
    for (int64_t a = 0; a < ab; ++a)
      for (int64_t i = 0; i < n; ++i) {
        double top = -std::numeric_limits<double>::infinity();
        for (int64_t j = 0; j < m; ++j) {
          double s = 0, mag = 0, carried = 0;
          for (int64_t x = 0; x < dk; ++x) {
            const size_t ik = at((a * dk + x) * m + j), iq = at((a * dk + x) * n + i);
            s += pk[ik] * pq[iq];
            mag += std::abs(pk[ik] * pq[iq]);
            carried += std::abs(pk[ik]) * peq[iq] + pek[ik] * std::abs(pq[iq]);
          }
          const size_t jj = at(j);
          z[jj] = f * s;
          d[jj] = std::abs(f) * (carried + g_dk * mag) + 2 * u * std::abs(f * s);
          if (has_mask) {
            const size_t im = at((m0 == 1 ? 0 : a) * m1 * m3 + (m1 == 1 ? 0 : j) * m3 + (m3 == 1 ? 0 : i));
            z[jj] += pm[im];
            d[jj] += pem[im] + u * std::abs(z[jj]);
          }
          top = std::max(top, z[jj]);
        }
        double sum = 0, spread = 0;
        for (size_t j = 0; j < z.size(); ++j) {
          p[j] = std::isfinite(z[j]) ? std::exp(z[j] - top) : 0;
          sum += p[j];
        }
        for (size_t j = 0; j < z.size(); ++j) {
          p[j] /= sum;
          if (p[j] > 0) d[j] += u * std::abs(z[j] - top);
          spread += p[j] * d[j];
        }
        for (int64_t ci = 0; ci < c; ++ci) {
          double err = 0;
          for (int64_t j = 0; j < m; ++j) {
            const size_t iv = at((a * c + ci) * m + j), jj = at(j);
            err += std::abs(pv[iv]) * p[jj] * (d[jj] + spread + steps + g_m) + pev[iv] * p[jj];
          }
          const size_t io = at((a * c + ci) * n + i);
          pe[io] = err + unit_roundoff(t) * std::abs(py[io]);
        }
      }
    set(node, 0, e);
  }

  // Input `i` of a normalisation (its scale or bias) broadcast to x's shape, none when left out;
  // InstanceNormalization's are per channel.
  std::optional<Array> affine_input(const onnx::NodeProto& node, int i, const Array& x) const {
    if (node.input_size() <= i || node.input(i).empty() || !is_float(node.input(i))) return std::nullopt;
    Array a = f64(*value(node.input(i)));
    if (node.op_type() == "InstanceNormalization" && x.ndim() > 1) {
      Shape per_channel(static_cast<size_t>(x.ndim()), 1);
      per_channel[1] = a.size();
      a = a.reshape(per_channel);
    }
    return broadcast_to(a, x.shape());
  }

  void normalisation(const onnx::NodeProto& node) {
    const Array x = f64(*value(node.input(0)));
    const Array y = f64(*value(node.output(0)));
    const auto [axes, n] = reduction(node, x);
    const DType t = value(node.output(0))->dtype();
    const double u = unit_roundoff(t), ui = internal_roundoff(t);
    const double eps = attr_float(node, "epsilon").value_or(attr_float(node, "eps").value_or(1e-5f));
    const bool rms = node.op_type() == "uxRMSNorm" || attr_string(node, "mode").value_or("") == "rms";
    const Array mean = rms ? Array::scalar(0.0) : reduce_mean(x, axes, true);
    const Array centred = subtract(x, mean);
    const Array var = reduce_mean(multiply(centred, centred), axes, true);
    const Array sd = vexa::sqrt(add(var, Array::scalar(eps)));
    const Array normed = broadcast_to(divide(centred, sd), x.shape());  // y^
    const bool affine =
        attr_int(node, "elementwise_affine").value_or(1) != 0 && node.op_type() != "MeanVarianceNormalization";
    const std::optional<Array> scale = affine ? affine_input(node, 1, x) : std::nullopt;
    const std::optional<Array> shift = affine ? affine_input(node, 2, x) : std::nullopt;
    const Array gain = scale ? abs_of(*scale) : Array(DType::float64, Shape{});
    const Array one = Array::scalar(1.0), g = scale ? gain : one;
    // the two-pass form: the mean's rounding over the deviation, the deviation's; widened by
    // E[x^2] / (Var[x] + eps) times double's rounding of n terms for the one-pass form summed
    // in double (E[x^2] - E[x]^2 of the float32 path over one axis)
    const Array spread = divide(reduce_mean(multiply(x, x), axes, true), add(var, Array::scalar(eps)));
    const double gamma = sum_rounding(n, t);
    const double gamma_double = 2 * static_cast<double>(std::max<int64_t>(n, 1)) * unit_roundoff(DType::float64);
    Array round = add(
        divide(scaled(reduce_mean(abs_of(x), axes, true), gamma), sd),
        multiply(abs_of(normed), add(Array::scalar(gamma), add(scaled(spread, gamma_double), Array::scalar(4 * ui)))));
    round = multiply(round, g);
    // the affine step's own rounding, and the output's
    Array terms = multiply(g, abs_of(normed));
    if (shift) terms = add(terms, abs_of(*shift));
    round = add(add(round, scaled(terms, 2 * ui)), scaled(abs_of(y), u));
    Array e = round;
    if (any_input_carries(node)) e = add(e, propagated(node, 0, 2.0));
    set(node, 0, e);
  }

  // Output k's response to the inputs' bounds, probed: each float input moved by its bound (+, -
  // and two seeded sign patterns, scaled down to first order), the largest change per element,
  // summed over the inputs and multiplied by `spread`.
  Array propagated(const onnx::NodeProto& node, size_t k, double spread) const {
    const std::vector<Array> base = run_changed(node, [](const std::string&, const Array& v) { return v; });
    Array total(DType::float64, base[k].shape());
    std::mt19937_64 rng(0x5eed);
    for (const std::string& name : float_inputs(node)) {
      if (!carries(name)) continue;
      const Array e = bound(name);
      const double emax = max_of(e);
      if (emax == 0) continue;
      // probes small enough for first order, large enough to stand above the rounding of the
      // type the node runs in
      const DType t = compute_type(node);
      const double rel = t == DType::float64 ? 1e-6 : t == DType::float32 ? 1e-3 : 3e-2;
      const double scale = rel * std::max(max_of(*value(name)), 1e-30) / emax;
      Array worst(DType::float64, base[k].shape());
      for (int probe = 0; probe < 4; ++probe) {
        Array s = e.copy();
        for (double& v : s.mutable_values<double>()) {
          const double sign = probe == 0 ? 1.0 : probe == 1 ? -1.0 : (rng() & 1 ? 1.0 : -1.0);
          v *= sign * scale;
        }
        const std::vector<Array> moved =
            run_changed(node, [&](const std::string& n, const Array& v) { return n == name ? add(v, s) : v; });
        worst = maximum(worst, scaled(abs_diff(moved[k], base[k]), 1 / scale));
      }
      total = add(total, worst);
    }
    return scaled(total, spread);
  }

  void perturbed(const onnx::NodeProto& node) {
    const std::string& op = node.op_type();
    const bool elementwise = element_ops().count(op) > 0;
    const bool recurrent = recurrent_ops().count(op) > 0;
    const bool carried = any_input_carries(node);
    for (size_t k = 0; k < static_cast<size_t>(node.output_size()); ++k) {
      const std::string& o = node.output(static_cast<int>(k));
      if (o.empty() || !is_float(o)) continue;
      const DType t = value(o)->dtype();
      Array e = scaled(abs_of(*value(o)), steps_rounding(t, 8));
      if (op == "BatchNormalization" && node.input_size() >= 5 && k == 0) {
        // s (x - m) / sqrt(v + eps) + b, each step rounded
        const Array x = f64(*value(node.input(0))), s = f64(*value(node.input(1))), b = f64(*value(node.input(2))),
                    m = f64(*value(node.input(3))), v = f64(*value(node.input(4)));
        Shape per_channel(static_cast<size_t>(x.ndim()), 1);
        if (x.ndim() > 1) per_channel[1] = x.dim(1);
        const auto ch = [&](const Array& a) { return a.reshape(a.size() == 1 ? Shape{} : per_channel); };
        const double eps = attr_float(node, "epsilon").value_or(1e-5f);
        const Array sd = vexa::sqrt(add(ch(v), Array::scalar(eps)));
        const Array terms = add(divide(multiply(abs_of(ch(s)), add(abs_of(x), abs_of(ch(m)))), sd), abs_of(ch(b)));
        e = add(e, scaled(terms, 4 * internal_roundoff(t)));
      }
      if (recurrent && node.input_size() > 2) {
        // each step sums the input's and the hidden state's terms: 4 u (|y| + 1) per step and term
        const Array x = *value(node.input(0)), r = *value(node.input(2));
        const int64_t steps = x.ndim() > 0 ? x.dim(0) : 1;
        const int64_t terms = (x.ndim() > 0 ? x.dim(x.ndim() - 1) : 1) + (r.ndim() > 0 ? r.dim(r.ndim() - 1) : 1) + 2;
        e = add(scaled(add(abs_of(*value(o)), Array::scalar(1.0)),
                       4 * internal_roundoff(t) * static_cast<double>(steps * terms)),
                scaled(abs_of(*value(o)), unit_roundoff(t)));
      }
      if (carried) e = add(e, propagated(node, k, elementwise ? 1.0 : 2.0));
      set(node, k, e);
    }
  }

  static constexpr DType kOwnTypes = DType::undefined;

  IRGraph& ir_;
  mutable std::map<std::string, DType> compute_types_;
  std::map<std::string, Array, std::less<>> values_;
  std::map<std::string, Array, std::less<>> bounds_;
  std::map<std::string, const onnx::NodeProto*, std::less<>> producers_;
  std::map<std::string, int, std::less<>> readers_;  // node inputs and graph outputs naming each value
};

}  // namespace

double rounding_of(double x, DType t) {
  const int half_subnormal = t == DType::float16    ? -25
                             : t == DType::bfloat16 ? -134
                             : t == DType::float64  ? -1075
                                                    : -150;
  return unit_roundoff(t) * std::abs(x) + std::ldexp(1.0, half_subnormal);
}

std::vector<Array> rounding_bounds(IRGraph& ir, const SessionFeed& feed, std::vector<Array>* values,
                                   const std::vector<std::string>& rounded,
                                   const std::map<std::string, Array>& carried) {
  Analysis a(ir, feed);
  a.round_constants(rounded);
  for (const auto& [name, bound] : carried) a.carry(name, bound);
  a.run();
  std::vector<Array> bounds;
  for (const std::string& name : ir.outputs) {
    const std::optional<Array> v = a.value(name);
    if (values) values->push_back(v ? *v : Array());
    bounds.push_back(a.bound(name));
  }
  return bounds;
}

std::optional<std::string> first_outside_bound(const Array& got, const Array& want, const Array& bound,
                                               bool nan_equal) {
  if (got.dtype() != want.dtype())
    return fmt::format("element type {}, want {}", dtype_name(got.dtype()), dtype_name(want.dtype()));
  if (got.shape() != want.shape())
    return fmt::format("shape {}, want {}", shape_str(got.shape()), shape_str(want.shape()));
  const std::vector<double> g = got.to_vector<double>(), w = want.to_vector<double>();
  const auto element = [&](size_t i) { return fmt::format("element {}: got {}, want {}", i, g[i], w[i]); };
  if (!is_float_dtype(want.dtype())) {
    for (size_t i = 0; i < g.size(); ++i)
      if (g[i] != w[i]) return element(i);
    return std::nullopt;
  }
  const Array b = broadcast_to(bound, want.shape());
  const auto bv = b.values<double>();
  // the granularity of subnormal results
  const double tiny = 16 * (want.dtype() == DType::float16    ? std::ldexp(1.0, -24)
                            : want.dtype() == DType::bfloat16 ? std::ldexp(1.0, -133)
                                                              : std::ldexp(1.0, -149));
  for (size_t i = 0; i < g.size(); ++i) {
    if (unbounded(bv[i])) continue;
    if (std::isnan(w[i]) || std::isnan(g[i])) {
      if (!(nan_equal && std::isnan(w[i]) && std::isnan(g[i]))) return element(i);
      continue;
    }
    if (!std::isfinite(w[i]) || !std::isfinite(g[i])) {
      if (g[i] != w[i]) return element(i);
      continue;
    }
    const double allowed = bv[i] == 0 ? 0.0 : bv[i] + tiny;
    if (std::abs(g[i] - w[i]) > allowed)
      return element(i) + (bv[i] == 0 ? std::string(" (bit for bit: a value only moved, copied or selected)")
                                      : fmt::format(" (rounding bound {})", bv[i]));
  }
  return std::nullopt;
}

void expect_within_bound(const Array& got, const Array& want, const Array& bound, bool nan_equal) {
  if (const std::optional<std::string> fault = first_outside_bound(got, want, bound, nan_equal))
    ADD_FAILURE() << *fault;
}

}  // namespace vexa::test
