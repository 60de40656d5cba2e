// Two-convolution rebalancing: channels of a convolution's input that use little of the
// tensor's one range are scaled up in the convolution that makes them and scaled down
// again in the convolutions that read them.
#include <cfloat>

#include "support/array_math.h"
#include "support/error.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Upper limit on the gain of one channel: a range top of 6 over a channel maximum of 0.5 asks for
// 12 and gets 8.
constexpr double kFactorCap = 8;
// The same threshold decides whether any work is done and which channels are scaled, so producer
// and consumers treat the same set of channels.
constexpr double kRescaleThreshold = 1.0001;
constexpr std::string_view kFactorsKey = "s";

bool is_activation(const std::string& op) {
  return op == "Relu" || op == "Clip" || op == "LeakyRelu" || op == "uxHardSwish";
}

// Multiplies (or divides) the entries of `w` with index `c` on `axis` (0 or 1) by `f`, in
// the weight's element type.
void scale_channel(Array& w, size_t axis, int64_t c, double f, bool divide, const std::string& name) {
  if (w.ndim() <= static_cast<int64_t>(axis) || c >= w.shape()[axis])
    fail("index {} is out of bounds for axis {} of the weight '{}' of shape {}", c, axis, name, shape_str(w.shape()));
  // With shape [16, 32, 3, 3], axis 1 gives inner 9, stride 288 and outer 16, so channel 2 is
  // elements 18 to 26 of each block of 288. Axis 0 gives inner 288 and one block, so channel 2 is
  // elements 576 to 863. A one-dimensional bias has inner 1.
  int64_t inner = 1;
  for (size_t d = axis + 1; d < w.shape().size(); ++d) inner *= w.shape()[d];
  const int64_t outer = axis == 0 ? 1 : w.shape()[0];
  const int64_t stride = axis == 0 ? 0 : w.shape()[1] * inner;
  visit_dtype<type_bit(DType::float32) | type_bit(DType::float64)>(
      w.dtype(),
      [&]<class T>() {
        T* p = w.mutable_data<T>();
        const auto k = static_cast<T>(f);
        for (int64_t o = 0; o < outer; ++o)
          for (int64_t i = o * stride + c * inner, e = i + inner; i < e; ++i) p[i] = divide ? p[i] / k : p[i] * k;
      },
      "_opt_two_conv");
}

Array weight_copy(const IRGraph& ir, const onnx::NodeProto& conv, int idx) {
  std::optional<Array> w = ir.get_const(conv.input(idx), {.ref = false});
  if (!w) fail("The input {} '{}' of Conv '{}' is no constant", idx, conv.input(idx), conv.name());
  return std::move(*w);
}

}  // namespace

void Quantizer::_opt_two_conv(onnx::NodeProto& node, const TensorValues& inputs_data) {
  IRGraph& g = graph();
  if (settings().qmethod != QuantMethod::channel || node.op_type() != "Conv" || node.input_size() == 0) return;
  const std::string t = node.input(0);
  const std::optional<DimList> shape = g.get_shape(t);
  const auto rec = quant_tab_.find(t);
  const auto data = inputs_data.find(t);
  if (rec == quant_tab_.end() || data == inputs_data.end() || !shape || shape->size() != 4) return;
  QuantRecord& r = rec->second;
  // A tensor read by several Convs is worked out at the first of them; the key makes later calls
  // return here, so its channels are not scaled twice.
  if (has_key(r, kFactorsKey)) return;

  set_value(r, kFactorsKey, List{});
  const std::vector<double> lo = get_reals(r, qkey::min, t), hi = get_reals(r, qkey::max, t);
  if (lo.empty() || hi.empty()) fail("quant_tab['{}'] has no range to rebalance", t);
  const double L = lo[0], U = hi[0];
  const auto* channels = std::get_if<int64_t>(&(*shape)[1]);
  if (!channels) fail("The channel count of '{}' is not a fixed size", t);
  const int64_t C = *channels;

  // Per channel, the extremes over every array (reduced over batch, rows and columns).
  std::vector<double> mn(static_cast<size_t>(C), FLT_MAX), mx(static_cast<size_t>(C), -FLT_MAX);
  for (const Array& x : data->second) {
    // More channels than C are accepted, and the surplus is ignored by the loop below.
    if (x.ndim() != 4 || x.shape()[1] < C)
      fail("The values of '{}' of shape {} have no {} channels on axis 1", t, shape_str(x.shape()), C);
    const std::vector<double> x_min = reduce_min(x, {0, 2, 3}).to_vector<double>();
    const std::vector<double> x_max = reduce_max(x, {0, 2, 3}).to_vector<double>();
    for (size_t c = 0; c < static_cast<size_t>(C); ++c) {
      if (x_min[c] < mn[c]) mn[c] = x_min[c];
      if (x_max[c] > mx[c]) mx[c] = x_max[c];
    }
  }
  std::vector<double> factors;
  bool rescale = false;
  for (size_t c = 0; c < static_cast<size_t>(C); ++c) {
    // Each ratio tells how far that side can grow before it meets the tensor's range. A zero
    // extreme gives 0 and an extreme of the opposite sign gives a negative ratio; neither limits
    // the factor. With range -1 to 6, a channel spanning -0.5 to 2 has ratios 3 and 2; the smaller
    // one, 2, stretches it to -1 to 4, still inside the range.
    const double rmax = mx[c] != 0 ? U / mx[c] : 0, rmin = mn[c] != 0 ? L / mn[c] : 0;
    double f = 1;
    if (rmax > 0 && rmin > 0)
      f = std::min(rmax, rmin);
    else if (rmax > 0)
      f = rmax;
    else if (rmin > 0)
      f = rmin;
    f = std::min(f, kFactorCap);
    factors.push_back(f);
    rescale |= f > kRescaleThreshold;
  }
  set_reals(r, kFactorsKey, factors);
  if (!rescale) return;

  const std::vector<onnx::NodeProto*> consumers = g.next_nodes(t);
  // Scaling the tensor changes what every reader sees, and only a Conv has a weight here that can
  // divide the factor out again.
  for (const onnx::NodeProto* n : consumers)
    if (n->op_type() != "Conv") return;
  std::vector<onnx::NodeProto*> producers = g.pre_nodes(t);
  // One activation may stand between the producing Conv and the tensor. Its input is then scaled
  // too, so that input must have no second reader, which would receive scaled values with nothing
  // to undo them.
  if (!producers.empty() && is_activation(producers[0]->op_type())) {
    const std::string t2 = producers[0]->input(0);
    if (g.next_nodes(t2).size() != 1) return;
    producers = g.pre_nodes(t2);
  }
  if (producers.empty() || producers[0]->op_type() != "Conv") return;
  const onnx::NodeProto& producer = *producers[0];

  // Every consumer is checked before any weight changes, so a refusal leaves the graph as it was.
  std::vector<Array> consumer_w;
  for (const onnx::NodeProto* n : consumers) {
    // Only ordinary and depthwise consumers are handled, since in both an input channel maps to
    // one index on a single weight axis.
    const int64_t group = g.get_attr_int(*n, "group");
    if (group != 1 && !(group > 1 && group == C)) fail(logged, "Not support group != i_shape[1]!");
    consumer_w.push_back(weight_copy(g, *n, 1));
  }
  Array w0 = weight_copy(g, producer, 1);
  std::optional<Array> b0;
  if (producer.input_size() > 2) b0 = g.get_const(producer.input(2), {.ref = false});
  for (size_t c = 0; c < factors.size(); ++c) {
    if (factors[c] <= kRescaleThreshold) continue;
    // Output channels lie on axis 0 of a Conv weight. The bias is added after the product, so it
    // needs the same factor for the whole output to scale.
    scale_channel(w0, 0, static_cast<int64_t>(c), factors[c], false, producer.input(1));
    if (b0) scale_channel(*b0, 0, static_cast<int64_t>(c), factors[c], false, producer.input(2));
  }
  for (size_t k = 0; k < consumers.size(); ++k) {
    // An ordinary Conv weight holds input channels on axis 1. A depthwise weight has size 1 there,
    // and axis 0 selects the channel.
    const size_t axis = g.get_attr_int(*consumers[k], "group") == 1 ? 1 : 0;
    for (size_t c = 0; c < factors.size(); ++c)
      if (factors[c] > kRescaleThreshold)
        scale_channel(consumer_w[k], axis, static_cast<int64_t>(c), factors[c], true, consumers[k]->input(1));
  }
  // Until this point the scaling touched only local arrays; the graph receives the new weights
  // once all of them are ready.
  g.set_const(producer.input(1), w0);
  if (b0) g.set_const(producer.input(2), *b0);
  for (size_t k = 0; k < consumers.size(); ++k) g.set_const(consumers[k]->input(1), consumer_w[k]);
}

}  // namespace vexa
