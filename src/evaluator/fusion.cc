#include "evaluator/fusion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "support/onnx_node.h"

namespace vexa::session {

namespace {

bool is_activation(std::string_view op) {
  return op == "Relu" || op == "LeakyRelu" || op == "Clip" || op == "Sigmoid" || op == "Tanh" || op == "HardSwish";
}

// The activations a convolution's kernels take besides those: HardSigmoid, which oneDNN has no
// post-operation for, so that only our own epilogues apply it.
bool is_conv_activation(std::string_view op) { return is_activation(op) || op == "HardSigmoid"; }

// Walks the graph from one value to the node that alone reads it.
struct Walker {
  const FusionGraph& g;

  const onnx::NodeProto& node(int i) const { return *g.nodes[static_cast<size_t>(i)]; }
  static const std::string& out(const onnx::NodeProto& n) { return n.output(0); }

  // The one reader of `value` with op type `op` and a single output; -1 when the value has
  // another reader, leaves the graph or the reader differs.
  int only_reader(const std::string& value, std::string_view op) const {
    if (g.escapes(value)) return -1;
    const std::vector<int> r = g.readers(value);
    if (r.size() != 1) return -1;
    const onnx::NodeProto& n = node(r[0]);
    if (!is_default_domain(n.domain()) || n.output_size() != 1 || (!op.empty() && n.op_type() != op)) return -1;
    return r[0];
  }

  static int count_input(const onnx::NodeProto& n, const std::string& value) {
    return static_cast<int>(std::count(n.input().begin(), n.input().end(), value));
  }

  // Add reading `value` once: its index, or -1.
  int add_after(const std::string& value) const {
    const int a = only_reader(value, "Add");
    return a >= 0 && node(a).input_size() == 2 && count_input(node(a), value) == 1 ? a : -1;
  }

  // A channel shuffle of `value` as exporters write it: Reshape to (N, groups, C / groups,
  // D...), Transpose swapping those two axes, Reshape back to rank of `value`; the three
  // nodes, or none. The shapes are checked by the kernel.
  std::vector<int> shuffle_after(const std::string& value) const {
    const int r1 = only_reader(value, "Reshape");
    if (r1 < 0 || node(r1).input_size() != 2 || node(r1).input(0) != value) return {};
    const int t = only_reader(out(node(r1)), "Transpose");
    if (t < 0 || node(t).input_size() != 1) return {};
    const std::optional<std::vector<int64_t>> perm = attr_ints(node(t), "perm");
    if (!perm || perm->size() < 4 || (*perm)[0] != 0 || (*perm)[1] != 2 || (*perm)[2] != 1) return {};
    for (size_t i = 3; i < perm->size(); ++i)
      if ((*perm)[i] != static_cast<int64_t>(i)) return {};
    const int r2 = only_reader(out(node(t)), "Reshape");
    if (r2 < 0 || node(r2).input_size() != 2 || node(r2).input(0) != out(node(t))) return {};
    return {r1, t, r2};
  }

  // `conv`: the activations after a convolution.
  int activation_after(const std::string& value, bool conv) const {
    const int r = only_reader(value, "");
    if (r < 0) return -1;
    const onnx::NodeProto& n = node(r);
    const bool kind = conv ? is_conv_activation(n.op_type()) : is_activation(n.op_type());
    return kind && n.input_size() >= 1 && n.input(0) == value && count_input(n, value) == 1 ? r : -1;
  }

  // h * Sigmoid(h), the Mul's operands in either order: the Sigmoid and the Mul, or none.
  std::vector<int> silu_after(const std::string& h) const {
    if (g.escapes(h)) return {};
    const std::vector<int> r = g.readers(h);
    if (r.size() != 2) return {};
    const int sig = node(r[0]).op_type() == "Sigmoid" ? r[0] : r[1], mul = sig == r[0] ? r[1] : r[0];
    if (node(sig).op_type() != "Sigmoid" || node(sig).input_size() != 1 || node(sig).output_size() != 1 ||
        node(mul).op_type() != "Mul" || node(mul).input_size() != 2 || node(mul).output_size() != 1 ||
        count_input(node(mul), h) != 1 || only_reader(out(node(sig)), "Mul") != mul)
      return {};
    return {sig, mul};
  }

  // x * 0.5 * (1 + erf(x / sqrt 2)) over the value h, in either order of the two products:
  // Mul(Mul(h, Add(Erf(Div(h, c)), 1)), 0.5) or Mul(Mul(h, 0.5), Add(Erf(Div(h, c)), 1)).
  std::vector<int> gelu_after(const std::string& h) const {
    if (g.escapes(h)) return {};
    const std::vector<int> r = g.readers(h);
    if (r.size() != 2) return {};
    for (int k = 0; k < 2; ++k) {
      const int div = r[k], mul = r[1 - k];
      if (node(div).op_type() != "Div" || node(div).input_size() != 2 || node(div).input(0) != h ||
          node(div).input(1) == h || node(mul).op_type() != "Mul" || node(mul).output_size() != 1)
        continue;
      const int erf = only_reader(out(node(div)), "Erf");
      const int add = erf >= 0 ? only_reader(out(node(erf)), "Add") : -1;
      if (add < 0 || node(add).input_size() != 2) continue;
      const int after_add = only_reader(out(node(add)), "Mul");
      if (after_add < 0) continue;
      if (after_add == mul && count_input(node(mul), h) == 1) {
        const int half = only_reader(out(node(mul)), "Mul");
        if (half >= 0) return {div, erf, add, mul, half};
      } else if (count_input(node(mul), h) == 1 && only_reader(out(node(mul)), "Mul") == after_add) {
        return {div, erf, add, mul, after_add};
      }
    }
    return {};
  }

  // After an instance normalisation: a Reshape (GroupNorm as exporters write it puts the
  // groups' planes back into channels), a Mul and an Add (per-channel scale and shift), then
  // Relu or SiLU; each optional, in that order. The shapes and operands are checked by the
  // kernel.
  std::vector<int> norm_tail_after(std::string value) const {
    std::vector<int> members;
    auto take = [&](int i) {
      members.push_back(i);
      value = out(node(i));
    };
    if (const int r = only_reader(value, "Reshape"); r >= 0 && node(r).input_size() == 2 && node(r).input(0) == value)
      take(r);
    if (const int m = only_reader(value, "Mul");
        m >= 0 && node(m).input_size() == 2 && count_input(node(m), value) == 1)
      take(m);
    if (const int a = add_after(value); a >= 0) take(a);
    if (const int r = only_reader(value, "Relu"); r >= 0 && node(r).input_size() == 1) {
      take(r);
    } else if (const std::vector<int> silu = silu_after(value); !silu.empty()) {
      members.insert(members.end(), silu.begin(), silu.end());
    }
    return members;
  }

  // The layer normalisation exporters write over the input x of the ReduceMean `head`:
  // Sub(x, mean), Pow(d, e), ReduceMean, Add(eps), Sqrt, Div(d, s), then an optional Mul and an
  // optional Add after it. The constants are checked when the steps run.
  std::vector<int> layer_norm_after(int head) const {
    const onnx::NodeProto& h = node(head);
    if (h.input_size() != 1) return {};
    const int sub = only_reader(out(h), "Sub");
    if (sub < 0 || node(sub).input_size() != 2 || node(sub).input(0) != h.input(0) || node(sub).input(1) != out(h))
      return {};
    const std::string& d = out(node(sub));
    if (g.escapes(d)) return {};
    const std::vector<int> r = g.readers(d);
    if (r.size() != 2) return {};
    const int pow = node(r[0]).op_type() == "Pow" ? r[0] : r[1], div = r[0] == pow ? r[1] : r[0];
    if (node(pow).op_type() != "Pow" || node(pow).input_size() != 2 || node(pow).input(0) != d ||
        node(pow).input(1) == d || node(pow).output_size() != 1)
      return {};
    const int var = only_reader(out(node(pow)), "ReduceMean");
    const int add = var >= 0 && node(var).input_size() == 1 ? only_reader(out(node(var)), "Add") : -1;
    const int sqrt = add >= 0 && count_input(node(add), out(node(var))) == 1 ? only_reader(out(node(add)), "Sqrt") : -1;
    if (sqrt < 0 || only_reader(out(node(sqrt)), "Div") != div || node(div).input_size() != 2 ||
        node(div).input(0) != d || node(div).input(1) != out(node(sqrt)))
      return {};
    std::vector<int> members{sub, pow, var, add, sqrt, div};
    const int mul = only_reader(out(node(div)), "Mul");
    if (mul >= 0 && node(mul).input_size() == 2 && count_input(node(mul), out(node(div))) == 1) {
      members.push_back(mul);
      if (const int shift = add_after(out(node(mul))); shift >= 0) members.push_back(shift);
    }
    return members;
  }
};

// ---- reading the steps -----------------------------------------------------------------

float attr_float(const onnx::NodeProto& n, std::string_view name, float dflt) {
  const onnx::AttributeProto* a = find_attr(n, name);
  return a && a->type() == onnx::AttributeProto::FLOAT ? a->f() : dflt;
}

// The single float32 value of step input i; none when absent or of another kind.
// The one float32 element of step s's input i; none when it holds more, or when its rank is
// above `rank` (broadcasting would then widen the result: a [1, 1, 1, 1] constant on an [8]).
std::optional<float> scalar(const FusedStep& s, size_t i, int64_t rank = -1) {
  if (i >= s.inputs.size() || !s.inputs[i]) return std::nullopt;
  const Array& a = *s.inputs[i];
  if (a.dtype() != DType::float32 || a.size() != 1 || (rank >= 0 && a.ndim() > rank)) return std::nullopt;
  return a.data<float>()[0];
}

// The input of step s that is not `chain` (the step reads `chain` once).
size_t other_input(const FusedStep& s, const std::string& chain) { return s.node->input(0) == chain ? 1 : 0; }

std::optional<ChainPostOps::Eltwise> activation(const FusedStep& s) {
  const onnx::NodeProto& n = *s.node;
  const std::string& op = n.op_type();
  if (op == "Relu") return ChainPostOps::Eltwise{dnnl::algorithm::eltwise_relu};
  if (op == "LeakyRelu") {
    // The fused forms give +0 where a LeakyRelu of slope 0 gives alpha x, -0 for a negative x.
    const float alpha = attr_float(n, "alpha", 0.01f);
    if (alpha == 0.0f) return std::nullopt;
    return ChainPostOps::Eltwise{dnnl::algorithm::eltwise_relu, alpha};
  }
  if (op == "Sigmoid") return ChainPostOps::Eltwise{dnnl::algorithm::eltwise_logistic};
  if (op == "Tanh") return ChainPostOps::Eltwise{dnnl::algorithm::eltwise_tanh};
  if (op == "HardSwish") return ChainPostOps::Eltwise{dnnl::algorithm::eltwise_hardswish, 1.0f / 6.0f, 0.5f};
  if (op == "HardSigmoid") {
    // An attribute of another type is left to the node's kernel to report.
    for (const char* name : {"alpha", "beta"})
      if (const onnx::AttributeProto* a = find_attr(n, name); a && a->type() != onnx::AttributeProto::FLOAT)
        return std::nullopt;
    return ChainPostOps::Eltwise{dnnl::algorithm::undef, attr_float(n, "alpha", 0.2f), attr_float(n, "beta", 0.5f),
                                 true};
  }
  if (op == "Clip") {
    float lo = std::numeric_limits<float>::lowest(), hi = std::numeric_limits<float>::max();
    if (find_attr(n, "min") || find_attr(n, "max")) {  // before opset 11
      lo = attr_float(n, "min", lo);
      hi = attr_float(n, "max", hi);
    } else {
      for (size_t i = 1; i < 3; ++i) {
        if (i >= s.inputs.size() || n.input(static_cast<int>(i)).empty()) continue;
        const std::optional<float> v = scalar(s, i);
        if (!v) return std::nullopt;
        (i == 1 ? lo : hi) = *v;
      }
    }
    if (!(lo <= hi)) return std::nullopt;
    return ChainPostOps::Eltwise{dnnl::algorithm::eltwise_clip, lo, hi};
  }
  return std::nullopt;
}

bool near(std::optional<float> v, double want) { return v && std::fabs(*v - want) <= 1e-6 * std::fabs(want); }

// The five GELU steps from `first` (as gelu_after orders them) over the value h.
bool is_gelu(const std::vector<FusedStep>& steps, size_t first, const std::string& h, int64_t rank) {
  if (first + 5 > steps.size()) return false;
  const FusedStep &div = steps[first], &add = steps[first + 2], &mul = steps[first + 3], &last = steps[first + 4];
  if (div.node->op_type() != "Div" || !near(scalar(div, 1, rank), std::sqrt(2.0))) return false;
  if (!near(scalar(add, other_input(add, steps[first + 1].node->output(0)), rank), 1.0)) return false;
  // One product holds 0.5: the second in the first order, the first in the other.
  const bool half_last =
      mul.node->input(0) == h ? mul.node->input(1) == add.node->output(0) : mul.node->input(0) == add.node->output(0);
  const FusedStep& half = half_last ? last : mul;
  const std::string& chain = half_last ? mul.node->output(0) : h;
  return near(scalar(half, other_input(half, chain), rank), 0.5);
}

// The Sigmoid step at `first` and a Mul of its output by the value h after it.
bool is_silu(const std::vector<FusedStep>& steps, size_t first, const std::string& h) {
  if (first + 2 > steps.size()) return false;
  const onnx::NodeProto &sig = *steps[first].node, &mul = *steps[first + 1].node;
  if (sig.op_type() != "Sigmoid" || sig.input_size() != 1 || sig.input(0) != h || mul.op_type() != "Mul" ||
      mul.input_size() != 2)
    return false;
  return (mul.input(0) == h && mul.input(1) == sig.output(0)) || (mul.input(1) == h && mul.input(0) == sig.output(0));
}

}  // namespace

namespace {

// The one float32 operand of step s besides `chain` when it holds `cols` values along the
// last axis (any leading dimensions 1, rank at most `rank`); null otherwise.
const Array* row_operand(const FusedStep& s, const std::string& chain, int64_t cols, int64_t rank) {
  const Array* a = s.inputs[other_input(s, chain)];
  if (!a || a->dtype() != DType::float32 || a->ndim() > rank || a->ndim() < 1 || a->size() != cols ||
      a->shape().back() != cols)
    return nullptr;
  return a;
}

bool last_axis(const onnx::NodeProto& n, int64_t rank) {
  if (n.input_size() != 1) return false;
  const onnx::AttributeProto* a = find_attr(n, "axes");
  if (!a || a->type() != onnx::AttributeProto::INTS || a->ints_size() != 1) return false;
  const onnx::AttributeProto* keep = find_attr(n, "keepdims");
  if (keep && keep->i() == 0) return false;
  return a->ints(0) == -1 || a->ints(0) == rank - 1;
}

}  // namespace

std::optional<DecomposedLayerNorm> decomposed_layer_norm(const onnx::NodeProto& head,
                                                         const std::vector<FusedStep>& steps, int64_t rank,
                                                         int64_t cols) {
  static constexpr std::string_view kOps[] = {"Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Add"};
  if (steps.size() < 6 || steps.size() > 8 || rank < 1 || cols < 1) return std::nullopt;
  for (size_t k = 0; k < steps.size(); ++k)
    if (steps[k].node->op_type() != kOps[k]) return std::nullopt;
  if (!last_axis(head, rank) || !last_axis(*steps[2].node, rank)) return std::nullopt;
  const std::optional<float> e = scalar(steps[1], 1, rank);
  if (!e || *e != 2.0f) return std::nullopt;
  const std::optional<float> eps = scalar(steps[3], other_input(steps[3], steps[2].node->output(0)), rank);
  if (!eps) return std::nullopt;
  DecomposedLayerNorm out{*eps};
  if (steps.size() > 6) {
    out.scale = row_operand(steps[6], steps[5].node->output(0), cols, rank);
    if (!out.scale) return std::nullopt;
  }
  if (steps.size() > 7) {
    out.bias = row_operand(steps[7], steps[6].node->output(0), cols, rank);
    if (!out.bias) return std::nullopt;
  }
  return out;
}

std::vector<int> fusion_group(const FusionGraph& g, int head) {
  const Walker w{g};
  const onnx::NodeProto& n = w.node(head);
  if (!is_default_domain(n.domain()) || n.output_size() < 1 || n.output(0).empty()) return {};
  const std::string& op = n.op_type();
  std::vector<int> members;
  std::string value = n.output(0);
  auto take = [&](int i) {
    members.push_back(i);
    value = w.node(i).output(0);
  };
  if (op == "Conv") {
    if (n.output_size() != 1) return {};
    if (const int a = w.add_after(value); a >= 0) take(a);
    if (const int r = w.activation_after(value, true); r >= 0) {
      take(r);
    } else if (const std::vector<int> silu = w.silu_after(value); !silu.empty()) {
      members.insert(members.end(), silu.begin(), silu.end());
    } else if (const std::vector<int> gelu = w.gelu_after(value); !gelu.empty()) {
      members.insert(members.end(), gelu.begin(), gelu.end());
    }
  } else if (op == "BatchNormalization") {
    // The Relu after it (a normalisation before each convolution, as in dense blocks).
    if (n.output_size() != 1) return {};
    if (const int r = w.only_reader(value, "Relu"); r >= 0 && w.node(r).input_size() == 1) take(r);
  } else if (op == "Concat") {
    // The MaxPool reading it alone: pooled from the inputs, the concatenation never made.
    if (const int p = w.only_reader(value, "MaxPool"); p >= 0 && w.node(p).input_size() == 1) take(p);
    // Or a channel shuffle: the channels written in their shuffled order.
    if (members.empty()) members = w.shuffle_after(value);
  } else if (op == "InstanceNormalization") {
    if (n.output_size() != 1) return {};
    members = w.norm_tail_after(value);
  } else if (op == "ReduceMean") {
    members = w.layer_norm_after(head);
  } else if (op == "MatMul" || op == "Gemm") {
    // MatMul: a bias Add, then a residual Add.
    if (op == "MatMul")
      for (int k = 0; k < 2; ++k)
        if (const int a = w.add_after(value); a >= 0) take(a);
    if (const int r = w.activation_after(value, false); r >= 0) {
      take(r);
    } else if (const std::vector<int> gelu = w.gelu_after(value); !gelu.empty()) {
      members.insert(members.end(), gelu.begin(), gelu.end());
    }
    // A lone MatMul: the Transpose of its output (attention's heads put back side by side).
    if (op == "MatMul" && members.empty())
      if (const int t = w.only_reader(value, "Transpose"); t >= 0 && w.node(t).input_size() == 1) take(t);
  }
  return members;
}

std::optional<ChainPostOps> chain_post_ops(const std::vector<FusedStep>& steps, const std::string& head_output,
                                           const Shape& out_shape, bool bias_allowed) {
  ChainPostOps c;
  // The value the chain has reached (the head's output, then each step's).
  const std::string* chain = &head_output;
  for (size_t k = 0; k < steps.size(); ++k) {
    const FusedStep& s = steps[k];
    const std::string& op = s.node->op_type();
    if (op == "Add" && !c.add_step && (k == 0 || (k == 1 && c.bias_step))) {
      const size_t o = other_input(s, *chain);
      const Array* plain = s.inputs[o];
      const Array* cl = o < s.inputs_cl.size() ? s.inputs_cl[o] : nullptr;
      static const Shape none;
      const Shape& shape = plain ? plain->shape() : none;
      if (bias_allowed && k == 0 && plain && plain->dtype() == DType::float32 && !out_shape.empty() &&
          plain->size() == out_shape.back() &&
          (plain->ndim() == 1 || shape_size(Shape(shape.begin(), shape.end() - 1)) == 1) &&
          static_cast<size_t>(plain->ndim()) <= out_shape.size()) {
        c.bias_step = k;
        c.bias_operand = o;
      } else if ((plain && plain->dtype() == DType::float32 && shape == out_shape) ||
                 (!plain && cl && cl->dtype() == DType::float32)) {
        c.add_step = k;
        c.add_operand = o;
      } else {
        return std::nullopt;
      }
    } else if (op == "Sigmoid" && is_silu(steps, k, *chain)) {
      c.eltwise.push_back({dnnl::algorithm::eltwise_swish, 1.0f});
      chain = &steps[k + 1].node->output(0);
      k += 1;
      continue;
    } else if (is_conv_activation(op)) {
      const std::optional<ChainPostOps::Eltwise> e = activation(s);
      if (!e) return std::nullopt;
      c.eltwise.push_back(*e);
    } else if (op == "Div" && is_gelu(steps, k, *chain, static_cast<int64_t>(out_shape.size()))) {
      c.eltwise.push_back({dnnl::algorithm::eltwise_gelu_erf});
      chain = &steps[k + 4].node->output(0);
      k += 4;
      continue;
    } else {
      return std::nullopt;
    }
    chain = &s.node->output(0);
  }
  return c;
}

dnnl::post_ops to_post_ops(const ChainPostOps& chain, bool with_sum) {
  dnnl::post_ops ops;
  if (with_sum && chain.add_step) ops.append_sum(1.0f);
  for (const ChainPostOps::Eltwise& e : chain.eltwise) {
    if (e.hard_sigmoid) fail("a HardSigmoid step has no oneDNN post-operation");
    ops.append_eltwise(1.0f, e.alg, e.alpha, e.beta);
  }
  return ops;
}

}  // namespace vexa::session
