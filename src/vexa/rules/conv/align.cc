// Channel-alignment convolutions beside a Concat or Split (1x1, one group, a weight that only
// moves channels) folded into the convolutions next to them.
#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "support/array_math.h"
#include "support/format.h"

#include "vexa/quant_vocab/record.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"

namespace vexa::rules {

using namespace conv_detail;

namespace {

// The activations that may stand between the producing Conv and the alignment convolution.
constexpr const char* kAlignActs = "Relu|Sigmoid|HardSigmoid|uxHardSwish|uxSwish|Tanh|LeakyRelu|PRelu|Clip|Cos|Sin";

// The channel map of an alignment weight [rows, cols, 1, 1] of zeros and ones. `by_column`
// (the backward fold): each input channel (column) goes to exactly one output channel and
// no output channel takes two, map[i] = the row of column i's one. Otherwise (the forward
// fold): each output channel (row) copies exactly one input channel, map[o] = the column of
// row o's one. A reason when the weight is none of these.
std::optional<std::string> channel_map(const Array& w, bool by_column, Ints& map) {
  if (w.ndim() != 4 || w.dim(2) != 1 || w.dim(3) != 1)
    return fmt::format("the alignment weight of shape {} is not 1x1, so it is no channel map", w.shape());
  const int64_t rows = w.dim(0), cols = w.dim(1);
  const std::vector<double> v = w.to_vector<double>();
  if (std::any_of(v.begin(), v.end(), [](double x) { return x != 0 && x != 1; }))
    return std::string("the alignment weight holds values other than 0 and 1, so it does more than move channels");
  const int64_t n = by_column ? cols : rows, other = by_column ? rows : cols;
  map.assign(static_cast<size_t>(n), -1);
  std::vector<bool> taken(static_cast<size_t>(other), false);
  for (int64_t i = 0; i < n; ++i) {
    int64_t ones = 0;
    for (int64_t j = 0; j < other; ++j) {
      const double x = by_column ? v[static_cast<size_t>(j * cols + i)] : v[static_cast<size_t>(i * cols + j)];
      if (x == 1) {
        ++ones;
        map[static_cast<size_t>(i)] = j;
      }
    }
    if (ones != 1)
      return by_column ? fmt::format(
                             "input channel {} goes to {} output channels, not one, so the producer cannot "
                             "write it in one place",
                             i, ones)
                       : fmt::format(
                             "output channel {} copies {} input channels, not one, so it is no copy of a "
                             "channel",
                             i, ones);
    if (by_column) {
      if (taken[static_cast<size_t>(map[static_cast<size_t>(i)])])
        return fmt::format("output channel {} takes two input channels, a sum the producer cannot write",
                           map[static_cast<size_t>(i)]);
      taken[static_cast<size_t>(map[static_cast<size_t>(i)])] = true;
    }
  }
  return std::nullopt;
}

// `a` with its entries along `axis` moved: entry i to position map[i] of `n`, the others
// zero (the same slab moved to several places adds up when `add`).
Array relay(const Array& a, int64_t axis, const Ints& map, int64_t n, bool add = false) {
  Shape shape = a.shape();
  const int64_t outer = std::accumulate(shape.begin(), shape.begin() + axis, int64_t{1}, std::multiplies<>());
  const int64_t inner = std::accumulate(shape.begin() + axis + 1, shape.end(), int64_t{1}, std::multiplies<>());
  const int64_t old_n = shape[static_cast<size_t>(axis)];
  shape[static_cast<size_t>(axis)] = n;
  const std::vector<double> v = a.to_vector<double>();
  std::vector<double> out(static_cast<size_t>(outer * n * inner), 0.0);
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i = 0; i < old_n; ++i)
      for (int64_t k = 0; k < inner; ++k) {
        double& dst = out[static_cast<size_t>((o * n + map[static_cast<size_t>(i)]) * inner + k)];
        const double src = v[static_cast<size_t>((o * old_n + i) * inner + k)];
        dst = add ? dst + src : src;
      }
  return Array::from_vector(out, shape).astype(a.dtype());
}

// The activation's value at 0 is 0 (so zero padding channels stay zero through it).
bool keeps_zero(const IRGraph& ir, const onnx::NodeProto& act) {
  const std::string& op = act.op_type();
  if (op == "Sigmoid" || op == "HardSigmoid" || op == "Cos") return false;
  if (op != "Clip") return true;
  double lo = -1, hi = 1;
  if (ir.opset < 11) {
    lo = attr<double>(ir, act, "min").value_or(-1);
    hi = attr<double>(ir, act, "max").value_or(1);
  } else {
    if (const auto v = scalar_value(ir, act.input_size() > 1 ? act.input(1) : "")) lo = *v;
    if (const auto v = scalar_value(ir, act.input_size() > 2 ? act.input(2) : "")) hi = *v;
  }
  return lo <= 0 && hi >= 0;
}

// Why the alignment Conv is more than a 1x1 map of each pixel onto itself: strides,
// dilations or pads other than the unit ones, or padding by auto_pad; none when it is not.
std::optional<std::string> why_not_pointwise(const IRGraph& ir, const onnx::NodeProto& conv) {
  if (!explicit_pads(ir, conv))
    return fmt::format("the alignment Conv '{}' pads by auto_pad '{}', so it is no plain map of each pixel",
                       conv.name(), auto_pad(ir, conv));
  for (const auto& [name, unit] : {std::pair<const char*, int64_t>{"strides", 1}, {"dilations", 1}, {"pads", 0}}) {
    const std::optional<Ints> v = attr<Ints>(ir, conv, name);
    if (!v || !all_of_value(*v, unit))
      return fmt::format("the alignment Conv '{}' has {} {}, so it does not map each pixel onto itself", conv.name(),
                         name, v ? fmt::format("{}", *v) : std::string("not known"));
  }
  return std::nullopt;
}

// The weight of a consumer Conv that reads `tensor` at its data input: a constant of rank
// 3 or more over `channels` input channels, one group.
std::optional<std::string> why_not_branch(const IRGraph& ir, const onnx::NodeProto& n, const std::string& tensor,
                                          int64_t channels) {
  if (n.op_type() != "Conv")
    return fmt::format("'{}' also reads the channels and is no Conv, so it cannot follow the new layout by its weight",
                       n.name());
  if (group_of(ir, n) != 1)
    return fmt::format(
        "'{}' is a grouped Conv (group {}), whose weight cannot follow the new layout channel by channel", n.name(),
        group_of(ir, n));
  if (std::count(n.input().begin(), n.input().end(), tensor) != 1 || n.input(0) != tensor)
    return fmt::format(
        "'{}' reads the channels at another input than its data, so its weight cannot follow the new "
        "layout",
        n.name());
  const std::optional<Array> w = ir.const_input(n, 1);
  if (!w) return fmt::format("the weight of '{}' is computed, so it cannot be laid out anew", n.name());
  if (w->ndim() < 3 || w->dim(1) != channels)
    return fmt::format("the weight of '{}' of shape {} does not span the {} channels, so it cannot be laid out anew",
                       n.name(), w->shape(), channels);
  return std::nullopt;
}

// The activation's parameters: constants, a PRelu slope per channel laid out anew (`slope`,
// none for one value); the decline where they cannot follow the new layout.
std::optional<RuleResult> activation_slope(const IRGraph& ir, const onnx::NodeProto& act, bool padding, bool align_bias,
                                           int64_t c, std::optional<Array>& slope) {
  for (int k = 1; k < act.input_size(); ++k)
    if (!act.input(k).empty() && !ir.is_const(act.input(k)))
      return decline(Cond("act_params"),
                     "the input {} '{}' of the activation '{}' is computed, so its parameters cannot follow the new "
                     "layout",
                     k, act.input(k), act.name());
  if (padding && !keeps_zero(ir, act))
    return decline(Cond("act_zero"),
                   "the {} '{}' turns the padding channels' zeros into other values, which the alignment keeps zero",
                   act.op_type(), act.name());
  if (align_bias)
    return decline(Cond("act_bias"),
                   "the alignment bias would pass through the {} '{}', and added before it would give another result",
                   act.op_type(), act.name());
  if (act.op_type() != "PRelu") return std::nullopt;
  slope = ir.get_const(act.input(1));
  if (slope->size() == 1) {
    slope.reset();
    return std::nullopt;
  }
  const Shape& s = slope->shape();
  const auto lead = std::find_if(s.begin(), s.end(), [](int64_t d) { return d != 1; });
  if (s.end() - lead != 3 || *lead != c || lead[1] != 1 || lead[2] != 1)
    return decline(Cond("slope"),
                   "the PRelu slope '{}' of shape {} is neither one value nor one per channel, so it cannot "
                   "follow the new layout",
                   act.input(1), s);
  return std::nullopt;
}

// The producer's and the activation's other readers (`branches`): Convs that follow the new
// layout; the decline of one that cannot.
std::optional<RuleResult> layout_readers(const IRGraph& ir, const onnx::NodeProto& tc, const onnx::NodeProto* act,
                                         const onnx::NodeProto& align, int64_t c,
                                         std::vector<const onnx::NodeProto*>& branches) {
  for (const onnx::NodeProto* n : ir.next_nodes(tc))
    if (n != act && n != &align) branches.push_back(n);
  if (act)
    for (const onnx::NodeProto* n : ir.next_nodes(*act))
      if (n != &align) branches.push_back(n);
  for (const onnx::NodeProto* n : branches) {
    const std::string& read = act && reads(*n, act->output(0)) ? act->output(0) : tc.output(0);
    if (auto why = why_not_branch(ir, *n, read, c)) return decline(Cond("reader"), *why);
  }
  return std::nullopt;
}

// A quantised table re-lays the producer's per-channel records: they must be there;
// `per_channel` tells whether the weight is quantised per channel.
std::optional<RuleResult> producer_records(const QuantTab& quant_tab, const Match& m, bool& per_channel) {
  if (quant_tab.empty()) return std::nullopt;
  for (const std::string& t : {m.value("w"), m.value("b")}) {
    if (t.empty()) continue;
    const auto it = quant_tab.find(t);
    if (it == quant_tab.end())
      return decline(
          Cond("record"),
          "the quantised table holds no record of '{}', so its quantisation cannot be carried to the new constant", t);
    if (!has_key(it->second, qkey::qmethod))
      return decline(
          Cond("qmethod"),
          "the record of '{}' has no qmethod, so it is not known whether the weight is quantised per channel", t);
  }
  per_channel = text_is(quant_tab.at(m.value("w")), qkey::qmethod, qval::channel);
  return std::nullopt;
}

}  // namespace

// Cat(A(Conv(x, W, b)), ...) with A an alignment Conv (optionally after an activation)
//   ->  Cat(Conv(x, W', b'), ...): the producer writes the aligned layout itself. Row
// map[i] of W' is row i of W, b' likewise plus the alignment bias; the channels no input
// reaches (padding) are zero. The producer's other consumer Convs read the new layout
// through weights whose input channels move the same way. An activation between them must
// keep zero at zero where there is padding, and then no alignment bias may pass through it.
// Its form by what the alignment reads ('src'): the producer itself, or an activation of it.
const Pattern _pat_fuse_align_conv_backward_direct = {
    {"align", "Conv", {"src", Const::any().as("aw"), "ab?"}, Readers::single},
    {"src", "Conv", {"x", "w", "b?"}, Readers::not_output}};
const Pattern _pat_fuse_align_conv_backward_act = {
    {"align", "Conv", {"src", Const::any().as("aw"), "ab?"}, Readers::single},
    {"src", kAlignActs, {"tc", "..."}, Readers::not_output},
    {"tc", "Conv", {"x", "w", "b?"}, Readers::not_output}};
RuleResult _p_fuse_align_conv_backward(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  QuantTab& quant_tab = cx.quant_tab;
  const Match& m = cx.match();
  const bool with_act = m.alternative() == "act";
  const onnx::NodeProto& align = m.node("align");
  const onnx::NodeProto& tc = m.node(with_act ? "tc" : "src");
  const onnx::NodeProto* act = with_act ? &m.node("src") : nullptr;
  if (group_of(ir, align) != 1 || group_of(ir, tc) != 1)
    return decline(Cond("group"), "'{}' is grouped (group {}), so its channels cannot be remapped one by one",
                   group_of(ir, align) != 1 ? align.name() : tc.name(),
                   group_of(ir, group_of(ir, align) != 1 ? align : tc));
  if (auto why = why_not_pointwise(ir, align)) return decline(Cond("pointwise"), *why);
  const onnx::NodeProto* cat = ir.single_consumer(align);
  if (cat->op_type() != "Concat" && cat->op_type() != "Split")
    return decline(Cond("join"),
                   "the alignment Conv '{}' feeds the {} '{}', not a Concat or Split, so it aligns no channels of a "
                   "join",
                   align.name(), cat->op_type(), cat->name());
  std::optional<Array> align_bias;
  if (m.has("ab") && !(align_bias = ir.get_const(m.value("ab"))))
    return decline(Cond("bias_computed"),
                   "the alignment bias '{}' is computed, so it cannot be added into the producer's bias",
                   m.value("ab"));
  const std::optional<Array> w = ir.get_const(m.value("w"));
  std::optional<Array> b;
  if (!w)
    return decline(Cond("weight_computed"), "the producer's weight '{}' is computed, so its rows cannot be moved",
                   m.value("w"));
  if (m.has("b") && !(b = ir.get_const(m.value("b"))))
    return decline(Cond("bias_computed"), "the producer's bias '{}' is computed, so its entries cannot be moved",
                   m.value("b"));
  Ints map;
  if (auto why = channel_map(m.array("aw"), true, map)) return decline(Cond("channel_map"), *why);
  const int64_t c = static_cast<int64_t>(map.size()), out = m.array("aw").dim(0);
  if (w->ndim() < 3 || w->dim(0) != c)
    return decline(Cond("weight_shape"),
                   "the producer's weight '{}' of shape {} does not give the {} aligned channels, so its rows do not "
                   "pair with the map",
                   m.value("w"), w->shape(), c);
  const bool padding = out > c;
  if (align_bias && all_equal(*align_bias, 0.0)) align_bias.reset();
  if (align_bias && align_bias->size() != out)
    return decline(Cond("bias_size"),
                   "the alignment bias '{}' holds {} values, not one per each of the {} channels, so it adds into no "
                   "bias",
                   m.value("ab"), align_bias->size(), out);

  std::optional<Array> slope;
  if (act)
    if (auto why = activation_slope(ir, *act, padding, align_bias.has_value(), c, slope)) return std::move(*why);
  std::vector<const onnx::NodeProto*> branches;
  if (auto why = layout_readers(ir, tc, act, align, c, branches)) return std::move(*why);
  bool per_channel = false;
  if (auto why = producer_records(quant_tab, m, per_channel)) return std::move(*why);

  Patch p(ir);
  const std::string w_new = p.add_const(m.value("w"), "_fuse", relay(*w, 0, map, out));
  onnx::NodeProto& e = p.edit(tc);
  e.set_input(1, w_new);
  std::string b_new;
  if (b || align_bias) {
    Array bias = b ? relay(b->reshape({c}), 0, map, out) : Array(w->dtype(), Shape{out});
    if (align_bias) bias = add(bias, align_bias->reshape({out}).astype(bias.dtype()));
    b_new = b ? p.add_const(m.value("b"), "_fuse", bias) : p.add_const(m.value("ab"), "_fuse", bias);
    set_input(e, 2, b_new);
  }
  const std::string tc_out = p.fresh(tc.output(0) + "_fuse");
  e.set_output(0, tc_out);
  std::string aligned = tc_out;
  if (act) {
    onnx::NodeProto& a = p.edit(*act);
    a.set_input(0, tc_out);
    if (slope) {
      const Shape& s = slope->shape();
      Shape flat = {c, 1, 1};
      Array relaid = relay(slope->reshape(flat), 0, map, out);
      Shape kept(s.begin(), s.end() - 3);
      kept.insert(kept.end(), {out, 1, 1});
      a.set_input(1, p.add_const(act->input(1), "_fuse", relaid.reshape(kept)));
    }
    aligned = p.fresh(act->output(0) + "_fuse");
    a.set_output(0, aligned);
  }
  for (const onnx::NodeProto* n : branches) {
    const std::string bw = p.add_const(n->input(1), "_fuse", relay(*ir.const_input(*n, 1), 1, map, out));
    onnx::NodeProto& eb = p.edit(*n);
    eb.set_input(1, bw);
    eb.set_input(0, act && n->input(0) == act->output(0) ? aligned : tc_out);
    p.copy_record(bw, n->input(1));
  }
  p.replace_value(align.output(0), aligned);
  p.remove(align);
  if (!quant_tab.empty()) {
    p.copy_record(tc_out, tc.output(0));
    p.copy_record(w_new, m.value("w"));
    if (act) p.copy_record(aligned, act->output(0));
    if (b) p.copy_record(b_new, m.value("b"));
    if (per_channel) {
      p.relay_channels(w_new, map, out);
      if (b) p.relay_channels(b_new, map, out);
    }
  }
  return p;
}

// Conv(A(Cat(...))) with A an alignment Conv without bias  ->  Conv'(Cat(...)): output
// channel o of A copies input channel map[o], so input channel map[o] of W' carries W's
// column o (the columns of channels copied twice add up).
// Its readers are Convs.
const Pattern _pat_fuse_align_conv_forward = {{"align",
                                               "Conv",
                                               {"x", Const::any().as("aw"), "ab?"},
                                               {Attr::is("group", 1, 1, 2), Down::readers_are("Conv")},
                                               Readers::not_output}};
// Matched by hand, beyond its pattern: a Concat or Split at any of its outputs above, each reader's weight below.
RuleResult _p_fuse_align_conv_forward(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& align = m.node("align");
  if (auto why = why_not_pointwise(ir, align)) return decline(Cond("pointwise"), *why);
  const std::vector<const onnx::NodeProto*> pre = ir.pre_nodes(align);
  if (pre.size() != 1 || (pre[0]->op_type() != "Concat" && pre[0]->op_type() != "Split"))
    return decline(Cond("join"),
                   "the alignment Conv '{}' does not read a Concat or Split alone, so it aligns no channels of a join",
                   align.name());
  Ints map;
  if (auto why = channel_map(m.array("aw"), false, map)) return decline(Cond("channel_map"), *why);
  if (m.has("ab")) {
    const std::optional<Array> bias = ir.get_const(m.value("ab"));
    if (!bias)
      return decline(Cond("bias_computed"), "the alignment bias '{}' is computed, so it is not known to be zero",
                     m.value("ab"));
    if (!all_equal(*bias, 0.0))
      return decline(Cond("bias"), "the alignment bias '{}' is not zero, and the readers' weights cannot carry it",
                     m.value("ab"));
  }
  const int64_t c_in = m.array("aw").dim(1), c_out = m.array("aw").dim(0);
  const std::vector<const onnx::NodeProto*> readers = ir.next_nodes(align);
  for (const onnx::NodeProto* n : readers)
    if (auto why = why_not_branch(ir, *n, align.output(0), c_out)) return decline(Cond("reader"), *why);

  Patch p(ir);
  for (const onnx::NodeProto* n : readers) {
    const std::string w_new = p.add_const(n->input(1), "_fuse", relay(*ir.const_input(*n, 1), 1, map, c_in, true));
    onnx::NodeProto& e = p.edit(*n);
    e.set_input(1, w_new);
    e.set_input(0, m.value("x"));
    p.copy_record(w_new, n->input(1));
  }
  p.remove(align);
  return p;
}

}  // namespace vexa::rules
