// The MMSE search object: the worker thread, the skip test, the similarity measures, the
// layer weights and record edits, the batched layer runs and the input stores.
#include "vexa/quantizer/mmse_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "evaluator/avx2_fma.h"
#include "evaluator/layout.h"
#include "support/error.h"
#include "support/interrupt.h"
#include "support/onnx_node.h"
#include "support/thread_pool.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/internal.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The array needs at least one axis: on a 0-d shape begin() + 1 would run past the end. An array
// of {8, 3, 4} has rows of {3, 4}.
Shape row_shape(const Array& a) { return Shape(a.shape().begin() + 1, a.shape().end()); }

// memcpy that writes around the cache: the stacked arrays are written once and read much
// later, so the destination lines are not fetched first.
void stream_copy(std::byte* out, const std::byte* in, size_t n) {
#if defined(__x86_64__)
  // _mm_stream_si128 needs a 16-byte aligned destination, so up to 15 leading bytes go through
  // memcpy. An address with remainder 5 gives a head of 11; an aligned one gives 0 through the
  // outer % 16. The min keeps a copy shorter than the head inside n.
  const size_t head = std::min(n, (16 - reinterpret_cast<uintptr_t>(out) % 16) % 16);
  std::memcpy(out, in, head);
  size_t k = head;
  // Only `out` is aligned here; `in` may sit at any address, hence the unaligned load.
  for (; k + 16 <= n; k += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k)));
  std::memcpy(out + k, in + k, n - k);
  // Streaming stores are weakly ordered. The fence completes them before this chunk counts as
  // done, so another thread that then reads the stacked array sees the data.
  _mm_sfence();
#else
  std::memcpy(out, in, n);
#endif
}

// Writes `src` into element i of `dst` along its first axis, converted to dst's type.
void store_sample(Array& dst, int64_t i, const Array& src, std::string_view what) {
  // This check also guards the write: the offset below is built from src.size(), which is the row
  // size of dst only while the shapes agree. The index i is not checked, so callers keep it within
  // the first axis.
  if (src.shape() != row_shape(dst))
    fail("Sample {} of '{}' has the shape {}, but the stacked array holds rows of {}", i, what, shape_str(src.shape()),
         shape_str(row_shape(dst)));
  // The row offset counts in dst's item size, as src may have another type.
  auto* out = static_cast<std::byte*>(dst.mutable_raw()) + static_cast<size_t>(i) * src.size() * dst.itemsize();
  // On the pool: a layer's outputs are large, and the copy sits between its runs.
  if (src.dtype() == dst.dtype()) {
    const auto* in = static_cast<const std::byte*>(src.raw());
    // The range is in bytes, with a grain of 64 KiB. A chunk can start at any address, which is
    // why stream_copy aligns its own head.
    kPool(static_cast<int64_t>(src.nbytes()), int64_t{1} << 16,
          [&](int64_t b, int64_t e) { stream_copy(out + b, in + b, static_cast<size_t>(e - b)); });
    return;
  }
  // The types differ, so the two nested visits pick the source and target types once and the inner
  // loop converts element by element.
  visit_dtype(src.dtype(), [&]<class S>() {
    const S* in = src.data<S>();
    visit_dtype(dst.dtype(), [&]<class D>() {
      D* o = reinterpret_cast<D*>(out);
      kPool(src.size(), grain_for(1), [&](int64_t b, int64_t e) {
        for (int64_t k = b; k < e; ++k) o[k] = cast_value<D>(in[k]);
      });
    });
  });
}

}  // namespace

// Returns an array of n rows whose contents are not set: a reused buffer still holds its old
// values, so the caller must write every row. Although const, it changes buffers_ and high_water_
// without a lock, so calls must not overlap.
Array MmseQaunt2::stacked(int64_t n, const Shape& row, DType dtype) const {
  Shape shape{n};
  shape.insert(shape.end(), row.begin(), row.end());
  const size_t nbytes = static_cast<size_t>(shape_size(shape)) * itemsize(dtype);
  // A buffer is unused once this list holds its only reference. The list runs from the least
  // to the most recently taken buffer; the latest unused writable one of the size is taken.
  std::shared_ptr<Buffer> buffer;
  // Counts the bytes in use once this request is served: the new array plus the buffers that
  // something besides the list still refers to.
  size_t used = nbytes;
  for (auto it = buffers_.rbegin(); it != buffers_.rend(); ++it)
    if (it->use_count() > 1)
      used += (*it)->size();
    else if (!buffer && !(*it)->readonly() && (*it)->size() == nbytes)
      buffer = *it;
  // A reused buffer is taken out and appended again, which keeps the list ordered from least to
  // most recently taken.
  if (buffer)
    std::erase(buffers_, buffer);
  else
    buffer = std::make_shared<Buffer>(nbytes, false);
  buffers_.push_back(buffer);
  // Unused buffers are kept while all of the list holds no more than the most its arrays ever
  // held at once (the earliest taken go first): the spares never raise that peak. Read-only
  // ones are dropped.
  high_water_ = std::max(high_water_, used);
  size_t held = 0;
  for (const std::shared_ptr<Buffer>& b : buffers_) held += b->size();
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    // The buffer just handed out cannot go here, because the local `buffer` still holds a second
    // reference. With a high water of 100 bytes, 60 in use and a spare of 50, held is 110, so the
    // spare goes and held falls to 60.
    if (it->use_count() == 1 && ((*it)->readonly() || held > high_water_)) {
      held -= (*it)->size();
      it = buffers_.erase(it);
    } else {
      ++it;
    }
  }
  return Array(dtype, std::move(shape), std::move(buffer));
}

// The results match how many 64-bit values fit in a 512, 256 or 128-bit register. Emulated AVX-512
// does not count as 8 lanes and falls through to the AVX2 test.
int mmse_search::error_sum_lanes() {
  if (session::has_avx512f() && !session::kEmulatedAvx512) return 8;
  return session::has_avx2_fma() ? 4 : 2;
}

// Returns element i of the first axis without copying: the view uses a's buffer at a shifted
// offset. For float32 of {8, 3, 4} a row is 48 bytes, so sample 2 starts 96 bytes in. Writes
// through a view land in the stacked array, which stacked_cl and stacked_plain rely on.
Array sample_view(const Array& a, int64_t i, std::string_view what) {
  if (a.ndim() < 1 || i < 0 || i >= a.dim(0))
    fail("'{}' of shape {} holds no sample {}", what, shape_str(a.shape()), i);
  Shape row = row_shape(a);
  const size_t row_bytes = static_cast<size_t>(shape_size(row)) * a.itemsize();
  return Array(a.dtype(), std::move(row), a.buffer(), a.offset() + static_cast<size_t>(i) * row_bytes);
}

// The graph is copied deeply, so the search works on its own copy rather than on the caller's
// graph.
MmseQaunt2::MmseQaunt2(const IRGraph& ir, const QuantParam& param, QuantTab& quant_tab)
    : ir(ir.deepcopy()), param(param), quant_tab(quant_tab) {}

// Cosine similarity over the flattened values. The fallback compares element counts, not shapes,
// so {2, 3} against {6} is accepted. For (1, 0) and (1, 1) it gives 1 / sqrt(2), about 0.707.
double MmseQaunt2::_fast_cosine(const Array& u, const Array& v) const {
  if (mmse_search::use_nativeops) return nativeops2::cosine(u, v);
  const std::vector<double> a = u.to_vector<double>(), b = v.to_vector<double>();
  if (a.size() != b.size())
    fail("operands could not be broadcast together with shapes ({},) ({},)", a.size(), b.size());
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return ab / std::sqrt(aa * bb);  // 0 / 0 for a zero vector
}

// Mean of the squared differences over all elements; (1, 2) against (1, 4) gives 4 / 2 = 2. The
// fallback fails on NaN or infinity instead of returning a score that could not be compared.
double MmseQaunt2::_calc_mse(const Array& u, const Array& v) const {
  // Arrays are row-major contiguous (views included): the kernel reads them in place.
  if (mmse_search::use_nativeops) return nativeops2::mean_squared_error(u, v);
  const std::vector<double> a = u.to_vector<double>(), b = v.to_vector<double>();
  if (a.size() != b.size())
    fail("Found input variables with inconsistent numbers of samples: [{}, {}]", a.size(), b.size());
  for (const std::vector<double>* x : {&a, &b})
    for (double e : *x) {
      if (std::isnan(e)) fail("Input contains NaN.");
      if (std::isinf(e)) fail("Input contains infinity or a value too large for dtype('float64').");
    }
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum / static_cast<double>(a.size());
}

// Passes true for multi_input_skips: one consumer session with more than one input is enough to
// skip the tensor.
bool MmseQaunt2::_can_skip(const std::string& i_name, const std::vector<const Session*>& sesses,
                           const std::vector<int64_t>& sesses_id, const std::vector<onnx::ModelProto>& ir_layers,
                           const OrderedMap<std::string, std::vector<int64_t>>& next_ids) const {
  return readers_can_skip(*ir, i_name, sesses, sesses_id, ir_layers, next_ids, true);
}

// ---- layer weights and parameter records -------------------------------------------------

QuantTab MmseQaunt2::_copy_node_tab(const onnx::NodeProto& node) const {
  // Gathers the records of this node's inputs alone. Inputs without a record are left out, and a
  // name the node uses twice gets one entry.
  QuantTab tab;
  for (const std::string& name : node.input())
    if (auto it = quant_tab.find(name); it != quant_tab.end()) tab.insert_or_assign(name, it->second);
  return tab;
}

// Finds the weight and bias of the model's first node among the initializers. Inputs 0 and 1 both
// count as the weight, so a constant left operand is found too; input 2 is the bias. What has no
// match stays as LayerWB initialises it.
LayerWB MmseQaunt2::_get_w_b(const onnx::ModelProto& model) const {
  const onnx::GraphProto& g = model.graph();
  if (g.node_size() == 0) fail("The layer model has no node to take a weight from");
  const onnx::NodeProto& node = g.node(0);
  LayerWB wb;
  const auto take = [&](const onnx::TensorProto& init) {
    std::optional<Array> values = ir->get_array(&init);
    if (!values) fail("The constant '{}' of the layer '{}' has no values", init.name(), node.name());
    return LayerConst{init, std::move(*values), init.name()};
  };
  for (const onnx::TensorProto& init : g.initializer()) {
    // Must come before node.input(1) is read. As it sits in the loop, a model without initializers
    // returns an empty-handed result rather than failing, even if its node has one input.
    if (node.input_size() < 2)
      fail("The layer '{}' has {} input(s); its weight is input 1", node.name(), node.input_size());
    // A later match replaces an earlier one.
    if (init.name() == node.input(1) || init.name() == node.input(0)) wb.w = take(init);
    if (node.input_size() > 2 && init.name() == node.input(2)) wb.b = take(init);
  }
  return wb;
}

// Applies the multiplier "s" of the best candidate to the scale in `par` and rebuilds min and max
// to match. A list works per channel on the stored range; a single number applies to the whole
// scale. limits_dtype, when not empty, replaces the record's own dtype as the source of the
// integer limits.
void MmseQaunt2::_update_par(const Map& best, QuantRecord& par, std::string_view limits_dtype) const {
  const auto s_it = best.find("s");
  if (s_it == best.end()) fail("The best candidate of '{}' has no scale multiplier 's'", record_label(par));
  const Value& s = s_it->second;
  const auto [qmin, qmax] = get_dtype_min_max(limits_dtype.empty() ? get_text(par, qkey::dtype) : limits_dtype);
  std::vector<double> scale = get_reals(par, qkey::scale);
  const std::vector<int64_t> zp = get_ints(par, qkey::zero_point);

  if (s.is_list()) {
    std::vector<double> mn = get_reals(par, qkey::min), mx = get_reals(par, qkey::max);
    const List& mult = s.as_list();
    std::vector<size_t> changed;
    for (size_t i = 0; i < mult.size(); ++i) {
      if (!mult[i].is_number())
        fail("The scale multipliers of '{}' must be numbers, not {}", record_label(par), repr(mult[i]));
      const double m = mult[i].as_number();
      // Both 1 and 0 mean "leave this channel alone". They are passed over before the bounds
      // check, so a list may be longer than the record if its extra entries are 1 or 0.
      if (m == 1.0 || m == 0.0) continue;
      if (i >= mn.size() || i >= mx.size() || i >= scale.size() || i >= zp.size())
        fail("'{}' has no channel {} for the scale multiplier {}", record_label(par), i, m);
      // A channel whose min equals its max has no range to rescale and keeps its values.
      if (mn[i] != mx[i]) changed.push_back(i);
    }
    if (changed.empty()) return;
    for (size_t i : changed) {
      scale[i] *= mult[i].as_number();
      // Uses the scale just updated, so the order matters. With limits -128 and 127, zero point
      // 10, scale 0.1 and multiplier 0.5, the scale becomes 0.05 and the range -138 * 0.05 = -6.9
      // to 117 * 0.05 = 5.85.
      mn[i] = static_cast<double>(qmin - zp[i]) * scale[i];
      mx[i] = static_cast<double>(qmax - zp[i]) * scale[i];
    }
    set_reals(par, qkey::scale, scale);
    set_reals(par, qkey::min, mn);
    set_reals(par, qkey::max, mx);
    return;
  }
  if (!s.is_number())
    fail("The scale multiplier of '{}' must be a number or a list, not {}", record_label(par), repr(s));
  const double m = s.as_number();
  if (m == 1.0) return;
  // numpy: float32 scales times the multiplier stay float32; the range is float64.
  if (zp.size() != scale.size() && zp.size() != 1)
    fail("'{}' has {} scale(s) but {} zero point(s)", record_label(par), scale.size(), zp.size());
  // Unlike the list case, the old min and max are not read: both are rebuilt with one entry per
  // scale.
  std::vector<double> mn(scale.size()), mx(scale.size());
  for (size_t i = 0; i < scale.size(); ++i) {
    const float sc = static_cast<float>(scale[i]) * static_cast<float>(m);
    // A single zero point serves all scales; otherwise each scale has its own, as checked above.
    const auto z = static_cast<int32_t>(zp[zp.size() == 1 ? 0 : i]);
    scale[i] = sc;
    mn[i] = static_cast<double>(qmin - z) * sc;
    mx[i] = static_cast<double>(qmax - z) * sc;
  }
  set_reals(par, qkey::min, mn);
  set_reals(par, qkey::max, mx);
  set_reals(par, qkey::scale, scale);
}

// ---- batched layer runs ----------------------------------------------------------------

std::vector<Array> MmseQaunt2::_sess_run(const Session& sess, SessionFeed& inputs,
                                         const std::vector<std::string>& wb_names, bool quant) const {
  // Replaces values in the caller's own feed, so after a call with `quant` the feed holds the
  // simulated arrays.
  if (quant) _simulate_symmetric(sess, inputs);
  // A batch_size of 0 means the samples are already stacked in the batch axis and go through in
  // one run; wb_names plays no part then.
  if (batch_size == 0) return sess.run(inputs);

  return stack_runs(_sample_runs(sess, inputs, wb_names), sess);
}

// Feed entries without a record in quant_tab stay as they are.
void MmseQaunt2::_simulate_symmetric(const Session& sess, SessionFeed& inputs) const {
  for (auto& [name, value] : inputs)
    if (auto it = quant_tab.find(name); it != quant_tab.end()) value = simu_symmetric(value, *ir, &it->second, sess);
}

// Returns a function that runs the session on sample i. It holds `sess` by reference, so the
// session must outlive it. Copies of the function share one feed, so their calls must not overlap.
MmseQaunt2::SampleRun MmseQaunt2::_sample_runs(const Session& sess, SessionFeed inputs,
                                               const std::vector<std::string>& wb_names) const {
  // One feed of the same names for every sample: weights whole, the rest element i.
  auto whole = std::make_shared<std::vector<bool>>();
  // Flags are kept by position. They line up with the feed because the feed is a copy of the same
  // map and its keys never change.
  for (const auto& [name, value] : inputs)
    whole->push_back(std::find(wb_names.begin(), wb_names.end(), name) != wb_names.end());
  // The feed is copied before `inputs` moves into the lambda. Both are needed: the feed's entries
  // are overwritten by views of one sample, while `inputs` keeps the full arrays to cut the next
  // view from.
  auto feed = std::make_shared<SessionFeed>(inputs);
  return [&sess, inputs = std::move(inputs), whole, feed](int64_t i) {
    size_t k = 0;
    for (auto& [name, value] : *feed) {
      if (!(*whole)[k]) value = sample_view(inputs.at(name), i, name);
      ++k;
    }
    return sess.run(*feed);
  };
}

// Runs samples 0 to batch_size - 1 in order and puts their outputs under a new leading axis: with
// batch_size 8, an output of {1, 16, 7, 7} is stacked as {8, 1, 16, 7, 7}.
std::vector<Array> MmseQaunt2::stack_runs(const SampleRun& run, const Session& sess) const {
  std::vector<Array> result;
  for (int64_t i = 0; i < batch_size; ++i) {
    const std::vector<Array> outs = run(i);
    // The first sample's outputs fix the number, shapes and types of the stacked arrays;
    // store_sample rejects a later sample of another shape.
    if (i == 0)
      for (const Array& o : outs) result.push_back(stacked(batch_size, o.shape(), o.dtype()));
    if (outs.size() > result.size())
      fail("Sample {} gave {} outputs of the layer '{}', the first sample {}", i, outs.size(), sess.get_node0_name(),
           result.size());
    for (size_t j = 0; j < outs.size(); ++j) store_sample(result[j], i, outs[j], sess.get_outputs()[j].name);
  }
  return result;
}

namespace {

// Whether `par` simulates its tensor symmetrically for the layer that `node0` names.
bool symmetric_for(const QuantRecord* par, const std::string& node0) {
  // A missing or empty record counts as not symmetric. The mode applies just to the layer the
  // record names, so other readers of the same tensor get false.
  return par && !par->empty() && text_is(*par, qkey::qmode, qval::symmetric) &&
         node0 == get_text(*par, qkey::qmode_op_name);
}

}  // namespace

// Builds a session in which the constants named in `fed` are inputs instead of initializers, so
// that new weights can be fed without building another session. Returns nullopt when the layer or
// its input does not qualify, and the caller needs another way to run it.
std::optional<MmseQaunt2::HeldLayer> MmseQaunt2::held_layer(const onnx::ModelProto& layer, const Session& sess,
                                                            const std::vector<std::string>& fed, const Array& x,
                                                            bool cl_outputs) const {
  const onnx::GraphProto& g = layer.graph();
  if (batch_size == 0 || g.node_size() != 1 || g.node(0).op_type() != "Conv" || !is_default_domain(g.node(0).domain()))
    return std::nullopt;
  // Four axes are the least that work: the sample axis, then batch, channel and one spatial axis.
  if (sess.get_inputs().size() != 1 || x.dtype() != DType::float32 || x.ndim() < 4) return std::nullopt;
  const std::string& input = sess.get_inputs()[0].name;
  const auto rec = quant_tab.find(input);
  // Held runs feed x as it is and apply simu_symmetric to the constants alone, so a layer whose
  // input needs that simulation is turned down.
  if (symmetric_for(rec == quant_tab.end() ? nullptr : &rec->second, sess.get_node0_name())) return std::nullopt;
  onnx::ModelProto held = layer;
  onnx::GraphProto& hg = *held.mutable_graph();
  for (const std::string& name : fed) {
    auto* inits = hg.mutable_initializer();
    const auto it =
        std::find_if(inits->begin(), inits->end(), [&](const onnx::TensorProto& t) { return t.name() == name; });
    if (it == inits->end()) return std::nullopt;
    // The type and dims are read through `it`, so the initializer may be erased only after the new
    // input is complete. Left in place, the name would be both an input and an initializer.
    onnx::ValueInfoProto* in = hg.add_input();
    in->set_name(name);
    onnx::TypeProto_Tensor* type = in->mutable_type()->mutable_tensor_type();
    type->set_elem_type(it->data_type());
    for (int64_t d : it->dims()) type->mutable_shape()->add_dim()->set_dim_value(d);
    inits->erase(it);
  }
  return HeldLayer{std::make_unique<Session>(*ir, held, true, nullptr, cl_outputs), input};
}

// Marks with 1 the positions of a spatial plane that some window of the convolution reads, in
// row-major order. Returns nullopt when that cannot be worked out here, which callers must take as
// "all may be read".
std::optional<std::vector<char>> MmseQaunt2::conv_read_pixels(const onnx::ModelProto& layer, const Shape& plane) {
  const onnx::GraphProto& g = layer.graph();
  if (g.node_size() == 0 || g.node(0).op_type() != "Conv") return std::nullopt;
  const onnx::NodeProto& node = g.node(0);
  const size_t nd = plane.size();
  // kernel_shape is optional in ONNX. Without it, the kernel is taken from the weight's dims after
  // the first two: {64, 32, 3, 3} gives {3, 3}.
  std::optional<std::vector<int64_t>> kernel = attr_ints(node, "kernel_shape");
  if (!kernel && node.input_size() > 1)
    for (const onnx::TensorProto& t : g.initializer())
      if (t.name() == node.input(1) && t.dims_size() >= 2)
        kernel = std::vector<int64_t>(t.dims().begin() + 2, t.dims().end());
  const std::string pad_mode = attr_string(node, "auto_pad").value_or("NOTSET");
  // The SAME modes derive their padding from the input size, which is not computed here, so they
  // give no answer.
  if (!kernel || (pad_mode != "NOTSET" && pad_mode != "VALID")) return std::nullopt;
  const std::vector<int64_t> ones(nd, 1), zeros(2 * nd, 0);
  const std::vector<int64_t> strides = attr_ints(node, "strides").value_or(ones);
  const std::vector<int64_t> dilations = attr_ints(node, "dilations").value_or(ones);
  const std::vector<int64_t> pads = pad_mode == "VALID" ? zeros : attr_ints(node, "pads").value_or(zeros);
  if (kernel->size() != nd || strides.size() != nd || dilations.size() != nd || pads.size() != 2 * nd)
    return std::nullopt;
  // The coordinates along each axis that some window reads.
  std::vector<std::vector<char>> along(nd);
  for (size_t a = 0; a < nd; ++a) {
    const int64_t in = plane[a], k = (*kernel)[a], st = strides[a], d = dilations[a];
    const int64_t begin = pads[a], end = pads[a + nd];
    if (in < 0 || k <= 0 || st <= 0 || d <= 0 || begin < 0 || end < 0) return std::nullopt;
    const int64_t extent = (k - 1) * d + 1;
    // The test for a too small input is needed because integer division truncates toward zero:
    // with 2 inputs, kernel 3 and stride 2, (2 - 3) / 2 + 1 would claim one window. With 5 inputs,
    // kernel 1 and stride 2, it gives 3 windows, which read 0, 2 and 4.
    const int64_t outs = in + begin + end < extent ? 0 : (in + begin + end - extent) / st + 1;
    // Windows can reach into the padding, where x is negative or at least `in`; those reads mark
    // nothing.
    along[a].assign(static_cast<size_t>(in), 0);
    for (int64_t o = 0; o < outs; ++o)
      for (int64_t t = 0; t < k; ++t)
        if (const int64_t x = o * st - begin + t * d; x >= 0 && x < in) along[a][static_cast<size_t>(x)] = 1;
  }
  int64_t n = 1;
  for (int64_t e : plane) n *= e;
  std::vector<char> read(static_cast<size_t>(n), 0);
  for (int64_t p = 0; p < n; ++p) {
    bool r = true;
    // A pixel is read only if its coordinate is read along every axis. The index is split from the
    // last axis up: in a {3, 4} plane, p = 7 gives column 3, then row 1. An axis of length 0 makes
    // n zero, so the modulo never meets it.
    for (size_t a = nd, rest = static_cast<size_t>(p); a-- > 0 && r;) {
      r = along[a][rest % static_cast<size_t>(plane[a])] != 0;
      rest /= static_cast<size_t>(plane[a]);
    }
    read[static_cast<size_t>(p)] = r ? 1 : 0;
  }
  return read;
}

// Gives the element ranges, end exclusive, of one channels-last sample that cover all the readers
// read. An empty result means no usable selection, so the whole sample has to be handled.
std::vector<std::pair<int64_t, int64_t>> MmseQaunt2::read_runs(const std::vector<const onnx::ModelProto*>& readers,
                                                               const Shape& row) {
  constexpr int64_t kCall = 256;  // a run's call costs about as much as faking this many elements
  if (row.size() < 3 || readers.empty()) return {};
  // Drops the batch axis in front and the channels at the back: {2, 56, 56, 64} leaves {56, 56}.
  const Shape plane(row.begin() + 1, row.end() - 1);
  std::vector<char> read;
  for (const onnx::ModelProto* layer : readers) {
    std::optional<std::vector<char>> pixels = conv_read_pixels(*layer, plane);
    if (!pixels) return {};
    // Joins the readers' masks: a pixel is kept if at least one layer reads it. All masks have the
    // same length, since they describe the same plane.
    if (read.empty())
      read = std::move(*pixels);
    else
      for (size_t p = 0; p < read.size(); ++p) read[p] = static_cast<char>(read[p] | (*pixels)[p]);
  }
  const auto pixels = static_cast<int64_t>(read.size());
  const int64_t ch = row.back(), images = row.front();
  std::vector<std::pair<int64_t, int64_t>> runs;
  int64_t cost = 0;
  for (int64_t im = 0; im < images; ++im)
    for (int64_t p = 0; p < pixels; ++p) {
      if (!read[static_cast<size_t>(p)]) continue;
      const int64_t begin = (im * pixels + p) * ch;
      // A short gap is cheaper to bridge than to start another run, so runs may cover unread
      // pixels. With 64 channels, pixels 0 and 2 leave a gap of 64 and merge into 0 to 192; with
      // 256 channels the gap is 256 and a new run starts.
      if (!runs.empty() && begin - runs.back().second < kCall) {
        cost += begin + ch - runs.back().second;
        runs.back().second = begin + ch;
      } else {
        cost += kCall + ch;
        runs.emplace_back(begin, begin + ch);
      }
    }
  // Runs must save more than a quarter of the work. A 1x1 kernel with stride 2 on 56x56 pixels of
  // 256 channels gives 784 runs of cost 512, or 401408 against 802816 elements, so they are
  // returned.
  if (4 * cost >= 3 * images * pixels * ch) return {};
  return runs;
}

namespace {

// A sample's shape channels-last ((B, C, D...) as (B, D..., C)), or back.
Shape sample_cl_shape(const Array& a, bool to_last, std::string_view what) {
  // One axis is the sample axis, so rank 4 leaves a row with batch, channel and at least one
  // spatial axis.
  if (a.ndim() < 4)
    fail("'{}' of shape {} holds no samples of rank 3 or more to turn channels-last", what, shape_str(a.shape()));
  Shape row = row_shape(a);
  if (!to_last) return session::plain_shape_of_cl(row);
  // The channel count is saved before the erase removes it: {2, 3, 8, 8} becomes {2, 8, 8, 3}.
  const int64_t c = row[1];
  row.erase(row.begin() + 1);
  row.push_back(c);
  return row;
}

}  // namespace

// Copies a stacked input to channels-last and, if `fake` is given, fakes the copy; `plain` itself
// is not changed.
Array MmseQaunt2::stacked_cl(const Array& plain, const FakeScalar* fake) const {
  constexpr std::string_view what = "a channels-last input";
  if (fake && plain.dtype() != DType::float32)
    fail("A {} input is no float32 value to fake on its way channels-last", dtype_name(plain.dtype()));
  Array out = stacked(plain.dim(0), sample_cl_shape(plain, true, what), plain.dtype());
  // Sample by sample: each is faked while it is in cache.
  for (int64_t i = 0; i < plain.dim(0); ++i) {
    // `row` is a view into `out`, so the conversion and the faking write straight into the stacked
    // result.
    Array row = sample_view(out, i, what);
    session::to_channels_last(sample_view(plain, i, what), row);
    if (fake) fake_scalar_over(row, *fake);
  }
  return out;
}

// The reverse of stacked_cl in layout alone: values that were faked on the way in stay faked.
Array MmseQaunt2::stacked_plain(const Array& cl) const {
  constexpr std::string_view what = "a channels-last input";
  Array out = stacked(cl.dim(0), sample_cl_shape(cl, false, what), cl.dtype());
  for (int64_t i = 0; i < cl.dim(0); ++i) {
    Array row = sample_view(out, i, what);
    session::from_channels_last(sample_view(cl, i, what), row);
  }
  return out;
}

// Writes the faked values to a new float32 array and leaves x as it was, so one x can serve
// several candidates.
Array MmseQaunt2::stacked_fake(const Array& x, const FakeScalar& fake) const {
  if (x.ndim() < 1) fail("A stacked array has a sample axis; the shape {} has none", shape_str(x.shape()));
  Array out = stacked(x.dim(0), row_shape(x), DType::float32);
  fake_scalar_to(x, out, fake);
  return out;
}

std::vector<Array> MmseQaunt2::_held_run(const HeldLayer& h, const Array& x_cl, const SessionFeed& consts) const {
  return stack_runs(_held_sample_runs(h, x_cl, consts), *h.sess);
}

MmseQaunt2::SampleRun MmseQaunt2::_held_sample_runs(const HeldLayer& h, const Array& x_cl,
                                                    const SessionFeed& consts) const {
  // The lambda keeps the inner run function by value, but that one still refers to `h`, which must
  // outlive both.
  return [run = _held_sample_runs_as_made(h, x_cl, consts)](int64_t i) { return plain_outputs(run(i)); };
}

// Takes the outputs by value so that those already in plain layout can be moved instead of copied.
std::vector<Array> MmseQaunt2::plain_outputs(std::vector<session::HeldValue> outs) {
  std::vector<Array> plain;
  for (session::HeldValue& o : outs)
    plain.push_back(o.channels_last ? session::from_channels_last(o.value) : std::move(o.value));
  return plain;
}

// Prepares a run function for a held layer. run_held gets values without names, so the feed
// follows the order of the session's inputs. Every input other than h.input must be present in
// `consts`.
MmseQaunt2::HeldSampleRun MmseQaunt2::_held_sample_runs_as_made(const HeldLayer& h, const Array& x_cl,
                                                                const SessionFeed& consts) const {
  const std::vector<session::TensorDesc>& descs = h.sess->get_inputs();
  auto feed = std::make_shared<std::vector<session::HeldValue>>();
  size_t at = 0;
  for (const session::TensorDesc& d : descs) {
    if (d.name == h.input) {
      at = feed->size();
      // Holds the place of the layer input, flagged as channels-last; `at` remembers the slot that
      // each run fills with its sample.
      feed->push_back({Array(), true});
      continue;
    }
    const auto rec = quant_tab.find(d.name);
    const Array& v = consts.at(d.name);
    // The symmetric simulation of a constant happens once here and not again for each sample.
    feed->push_back({rec == quant_tab.end() ? v : simu_symmetric(v, *ir, &rec->second, *h.sess), false});
  }
  // `h` is held by reference and must outlive the function. The feed is shared and changed by each
  // call, so calls must not overlap.
  return [&h, x_cl, feed, at](int64_t i) {
    (*feed)[at].value = sample_view(x_cl, i, h.input);
    return h.sess->run_held(*feed);
  };
}

// ---- layer input stores ----------------------------------------------------------------

bool MmseQaunt2::_update_inputs_data(const Session& sess, SessionFeed& inputs_data_f, SessionFeed& inputs_data_q,
                                     const std::vector<DatasetSample>& input_paths) const {
  SessionFeed input_feed;
  const auto n_lines = static_cast<int64_t>(input_paths.size());
  for (const session::TensorDesc& inp : sess.get_inputs()) {
    const std::string& name = inp.name;
    const auto rec = quant_tab.find(name);
    const QuantRecord* par = rec == quant_tab.end() ? nullptr : &rec->second;
    if (!inputs_data_f.contains(name)) {
      // An input that is neither stored nor a graph input must be the output of a layer not yet
      // run. Returning false leaves the layer to a later attempt, while graph inputs already
      // loaded stay in the stores.
      if (std::find(ir->inputs.begin(), ir->inputs.end(), name) == ir->inputs.end()) return false;
      const quantizer_detail::InputReader r = quantizer_detail::input_reader(param.inputs_meta, name);
      const Shape shape = quantizer_detail::input_shape(param.inputs_meta, name);
      if (n_lines == 0) fail(logged, "The dataset lists no sample for the input '{}'!", name);
      Array* f = nullptr;
      Array* q = nullptr;
      for (int64_t si = 0; si < n_lines; ++si) {
        const DatasetSample& line = input_paths[static_cast<size_t>(si)];
        if (r.idx < 0 || r.idx >= static_cast<int64_t>(line.size()))
          fail(logged, "Sample {} of the dataset lists {} file(s), but the input '{}' takes the file at idx {}!", si,
               line.size(), name, r.idx);
        // The file is read once and preprocessed twice, the second time with the input's record,
        // to fill the float and the quantized store.
        const Array img = get_input_img(Value(line[static_cast<size_t>(r.idx)]), "nchw", shape, r.layout, r.rgb2bgr);
        const Array img_f = preprocess_input(img, r.layout, r.mean, r.std, r.dtype);
        const Array img_q = preprocess_input(img, r.layout, r.mean, r.std, r.dtype, par);
        // Stacked into the batch axis (row 0 of each sample), or each sample whole.
        const Array row_f = batch_size == 0 ? sample_view(img_f, 0, name) : img_f;
        const Array row_q = batch_size == 0 ? sample_view(img_q, 0, name) : img_q;
        // The stacked arrays can be made only now, as their shape and type come from the first
        // preprocessed image. store_sample then holds later samples, and the quantized rows, to
        // that shape.
        if (si == 0) {
          f = &inputs_data_f.insert_or_assign(name, stacked(n_lines, row_f.shape(), img_f.dtype())).first->second;
          q = &inputs_data_q.insert_or_assign(name, stacked(n_lines, row_f.shape(), img_q.dtype())).first->second;
        }
        store_sample(*f, si, row_f, name);
        store_sample(*q, si, row_q, name);
      }
    }
    input_feed.insert_or_assign(name, inputs_data_f.at(name));
  }
  // Runs without simulation and with no weight names, so with a batch_size all inputs are split by
  // sample. The outputs go into the float store, where the layers that read them find their
  // inputs.
  std::vector<Array> outputs = _sess_run(sess, input_feed, {}, false);
  const std::vector<session::TensorDesc>& outs = sess.get_outputs();
  for (size_t idx = 0; idx < outputs.size() && idx < outs.size(); ++idx)
    inputs_data_f.insert_or_assign(outs[idx].name, std::move(outputs[idx]));
  return true;
}

void MmseQaunt2::run() {
  run_on_worker([this] { _run(); }, "The MMSE search");
}

// ---- shared with the bias correction ---------------------------------------------------

bool readers_can_skip(const IRGraph& ir, const std::string& i_name, const std::vector<const Session*>& sesses,
                      const std::vector<int64_t>& sesses_id, const std::vector<onnx::ModelProto>& ir_layers,
                      const OrderedMap<std::string, std::vector<int64_t>>& next_ids, bool multi_input_skips) {
  // The order of the tests matters: a graph input needs no consumer list, while any other name
  // without one is an error.
  if (std::find(ir.inputs.begin(), ir.inputs.end(), i_name) != ir.inputs.end()) return true;
  const auto it = next_ids.find(i_name);
  if (it == next_ids.end()) fail("'{}' is no graph input and has no consumer list", i_name);
  // Sessions are compared with consumers by number; if some consumer has no session, the tensor is
  // skipped.
  if (sesses.size() != it->second.size()) return true;
  if (multi_input_skips)
    for (const Session* s : sesses)
      if (s->get_inputs().size() > 1) return true;
  for (size_t k = 0; k < sesses.size(); ++k) {
    if (k >= sesses_id.size()) fail("No layer id for consumer session {} of '{}'", k, i_name);
    const int64_t id = sesses_id[k];
    if (id < 0 || id >= static_cast<int64_t>(ir_layers.size()))
      fail("Layer id {} of '{}' is out of the {} layers", id, i_name, ir_layers.size());
    const onnx::GraphProto& g = ir_layers[static_cast<size_t>(id)].graph();
    if (g.node_size() == 0) fail("Layer {} has no node", id);
    // A single consumer whose operator is not in no_change_node is enough to keep the tensor in
    // the search.
    if (!in_ops(no_change_node, g.node(0).op_type())) return false;
  }
  return true;
}

// Logs a failure under the name in `what` and rethrows it, so the caller still has to handle the
// exception. One not derived from std::exception passes through without a log entry.
void run_on_worker(const std::function<void()>& work, std::string_view what) {
  try {
    run_on_thread(work);
  } catch (const std::exception& e) {
    VEXALog::e(fmt::format("{} failed: {}", what, e.what()), false);
    throw;
  }
}

}  // namespace vexa
