// Control flow: If, Loop and Scan run their sub-graphs through the session's runner.
#include <algorithm>

#include "evaluator/tensor_kernels.h"
#include "evaluator/tensor_util.h"

namespace vexa::session::tensor {
namespace {

// Hands back the graph by reference, without copying it. Dereferencing `g` after the check relies
// on ctx.fail not returning, as the other checks in these kernels do.
const onnx::GraphProto& graph_attr(const KernelContext& ctx, std::string_view name) {
  const onnx::GraphProto* g = ctx.attr_graph(name);
  if (!g) ctx.fail("has no '{}' graph", name);
  return *g;
}

bool truth(const KernelContext& ctx, const Array& a, std::string_view what) {
  return single_value(ctx, a, what).at<bool>(0);
}

// An empty stack for a scan output that no iteration produced: leading axis 0, the rest
// of the shape and the type as the graph declares them (float32 scalars when it does not).
Array empty_scan_output(const onnx::GraphProto& body, int output) {
  // The 0 is the iteration axis, and the declared dimensions of one iteration's value follow it: a
  // body output declared [2, 3] gives {0, 2, 3}.
  Shape shape{0};
  DType dtype = DType::float32;
  if (output < body.output_size() && body.output(output).type().has_tensor_type()) {
    const auto& t = body.output(output).type().tensor_type();
    // Element type 0 is ONNX's "undefined". That, or a type an Array cannot hold, leaves float32
    // in place.
    if (t.elem_type() != 0 && is_array_dtype(static_cast<DType>(t.elem_type())))
      dtype = static_cast<DType>(t.elem_type());
    bool known = t.has_shape();
    // A single symbolic or negative dimension discards the whole declared shape, because appending
    // just the known ones would give a wrong rank. [N, 3] with N symbolic therefore yields {0}.
    for (const auto& d : t.shape().dim()) known = known && d.has_dim_value() && d.dim_value() >= 0;
    if (known)
      for (const auto& d : t.shape().dim()) shape.push_back(d.dim_value());
  }
  return Array(dtype, shape);
}

// Collects per-iteration values of the scan outputs, bounding their total size.
struct ScanParts {
  // parts[k] holds the values of scan output k in the order the iterations ran.
  std::vector<std::vector<Array>> parts;
  // Running total over all scan outputs together, not per output.
  int64_t bytes = 0;

  explicit ScanParts(size_t n) : parts(n) {}
  void add(const KernelContext& ctx, size_t k, Array a) {
    // The size is counted before the value is stored, so a body that keeps producing output fails
    // at the iteration that crosses the limit, not later when the values are stacked.
    bytes += static_cast<int64_t>(a.nbytes());
    if (bytes > kMaxOutputBytes) ctx.fail("scan outputs exceed the {} byte limit", kMaxOutputBytes);
    parts[k].push_back(std::move(a));
  }
};

// Stack of one scan output's iteration values along `axis` of the result, reversed first
// when `reverse`.
Array stack_scan(const KernelContext& ctx, std::vector<Array> parts, int64_t axis, bool reverse,
                 const onnx::GraphProto& body, int body_output) {
  // With no iterations there is no value to take a type or shape from, so the body's declaration
  // supplies them.
  if (parts.empty()) return empty_scan_output(body, body_output);
  // Changes the order of the iterations in the result; the contents of each iteration's value are
  // untouched.
  if (reverse) std::reverse(parts.begin(), parts.end());
  Array stacked = stack(ctx, parts, "scan output");
  const int64_t rank = stacked.ndim();
  // The axis is resolved against the stacked rank, one more than the rank of a single value. For
  // values of rank 2, -1 means axis 2 of the result.
  const int64_t a = norm_axis(ctx, axis, rank, "scan_output_axes entry");
  if (a == 0) return stacked;
  std::vector<int64_t> perm;  // the iteration axis moves from 0 to a
  for (int64_t d = 1; d < rank; ++d) perm.push_back(d);
  // The loop listed the other axes in order, and 0 is now placed at position a. For rank 3 and a =
  // 1, {1, 2} becomes {1, 0, 2}, so result axis 1 is the iteration axis.
  perm.insert(perm.begin() + a, 0);
  return transpose(stacked, perm, kPool);
}

// Runs a scan body over `steps` iterations: states are carried, scan inputs are sliced
// along their axes (from the end when reversed), scan outputs collected per iteration.
struct ScanResult {
  std::vector<Array> states;
  ScanParts outputs;
};

// Expects `axes` to be normalised already and `axes` and `reverse` to have one entry per scan
// input. It is shared by both Scan kernels; scan_v8 calls it once per batch entry.
ScanResult run_scan(const KernelContext& ctx, const onnx::GraphProto& body, std::vector<Array> states,
                    const std::vector<Array>& scans, const std::vector<int64_t>& axes,
                    const std::vector<int64_t>& reverse, int64_t steps) {
  // Read before `states` is moved into the result below.
  const size_t n = states.size();
  const auto n_out = static_cast<size_t>(body.output_size());
  // Both counts are unsigned, so this check also keeps n_out - n from wrapping around when the
  // collectors are sized.
  if (n_out < n) ctx.fail("body has {} outputs for {} state variables", n_out, n);
  if (static_cast<size_t>(body.input_size()) != n + scans.size())
    ctx.fail("body has {} inputs for {} states and {} scan inputs", body.input_size(), n, scans.size());
  ScanResult res{std::move(states), ScanParts(n_out - n)};
  for (int64_t t = 0; t < steps; ++t) {
    // The body takes its inputs by position: the current states first, then one slice of each scan
    // input.
    std::vector<Array> feed = res.states;
    // With 4 steps, a reversed input is read at 3, 2, 1, 0 while a forward one is read at 0, 1, 2,
    // 3 in the same iterations.
    for (size_t j = 0; j < scans.size(); ++j) feed.push_back(take(scans[j], axes[j], reverse[j] ? steps - 1 - t : t));
    std::vector<Array> out = ctx.run_subgraph(body, feed);
    // The count is checked before the loops below index `out`, which both trust it to hold n_out
    // values.
    if (out.size() != n_out) ctx.fail("body returned {} values, expected {}", out.size(), n_out);
    // The first n outputs replace the states for the next iteration; the others are collected as
    // scan outputs. With zero steps the initial states come back unchanged.
    for (size_t i = 0; i < n; ++i) res.states[i] = std::move(out[i]);
    for (size_t k = n; k < n_out; ++k) res.outputs.add(ctx, k - n, std::move(out[k]));
  }
  return res;
}

// Axis of each scan input (normalised) and its length, the same for all.
int64_t scan_length(const KernelContext& ctx, const std::vector<Array>& scans, std::vector<int64_t>& axes) {
  // -1 marks that no length has been seen yet, which lets the first input set it. A real length of
  // 0 still takes part in the comparison.
  int64_t steps = -1;
  for (size_t j = 0; j < scans.size(); ++j) {
    axes[j] = norm_axis(ctx, axes[j], scans[j].ndim(), "scan_input_axes entry");
    const int64_t len = scans[j].shape()[static_cast<size_t>(axes[j])];
    if (steps >= 0 && len != steps) ctx.fail("scan inputs differ in length ({} and {})", steps, len);
    steps = len;
  }
  return std::max<int64_t>(steps, 0);
}

// An absent or empty attribute becomes n zeros, which the callers read as axis 0 or forward
// direction. Otherwise the entry count must match exactly, so callers can index the result without
// further checks.
std::vector<int64_t> sized_attr(const KernelContext& ctx, std::string_view name, size_t n) {
  std::vector<int64_t> v = ctx.attr_ints(name);
  if (v.empty()) v.assign(n, 0);
  if (v.size() != n) ctx.fail("{} has {} entries, expected {}", name, v.size(), n);
  return v;
}

}  // namespace

// Runs just the chosen branch and feeds it no explicit inputs. The branch's outputs become the
// node's outputs by position, so the counts must agree.
void if_op(KernelContext& ctx) {
  const bool cond = truth(ctx, ctx.input(0), "cond");
  const onnx::GraphProto& branch = graph_attr(ctx, cond ? "then_branch" : "else_branch");
  std::vector<Array> out = ctx.run_subgraph(branch, {});
  if (out.size() != ctx.num_outputs())
    ctx.fail("branch returned {} values for {} outputs", out.size(), ctx.num_outputs());
  ctx.outputs = std::move(out);
}

// Body inputs are the iteration number, the condition and the n carried values; body outputs are
// the condition, the n carried values and then the scan outputs. With n = 2, out[0] is the
// condition, out[1] and out[2] are carried and out[3] is the first scan output.
void loop(KernelContext& ctx) {
  const onnx::GraphProto& body = graph_attr(ctx, "body");
  std::optional<int64_t> trips;
  // A missing input and an empty tensor both mean "no trip count"; the condition below is treated
  // the same way.
  if (ctx.has_input(0) && ctx.input(0).size() > 0) trips = int_scalar(ctx, 0, "trip count M");
  std::optional<bool> cond;
  if (ctx.has_input(1) && ctx.input(1).size() > 0) cond = truth(ctx, ctx.input(1), "cond");
  if (!trips && !cond) ctx.fail("has neither a trip count nor a condition and would never end");
  std::vector<Array> carried;
  for (size_t i = 2; i < ctx.num_inputs(); ++i) carried.push_back(ctx.input(i));
  const size_t n = carried.size();
  const auto n_out = static_cast<size_t>(body.output_size());
  if (static_cast<size_t>(body.input_size()) != n + 2)
    ctx.fail("body has {} inputs for {} loop-carried values", body.input_size(), n);
  // Guards the unsigned subtraction that sizes the collector on the next line.
  if (n_out < n + 1) ctx.fail("body has {} outputs for {} loop-carried values", n_out, n);
  ScanParts scans(n_out - 1 - n);
  bool keep = cond.value_or(true);
  // A trip count of 0 or less, or an initial condition of false, runs no iteration: the carried
  // inputs are then returned as they came and the scan outputs are empty.
  for (int64_t i = 0; keep && (!trips || i < *trips); ++i) {
    std::vector<Array> feed{Array::scalar<int64_t>(i), Array::scalar<bool>(keep)};
    feed.insert(feed.end(), carried.begin(), carried.end());
    std::vector<Array> out = ctx.run_subgraph(body, feed);
    if (out.size() != n_out) ctx.fail("body returned {} values, expected {}", out.size(), n_out);
    // Without a condition input the body's condition output is ignored and the trip count alone
    // ends the loop. When it turns false, this iteration's carried values and scan outputs are
    // still kept, as the test comes at the next loop head.
    if (cond) keep = truth(ctx, out[0], "body condition");
    for (size_t k = 0; k < n; ++k) carried[k] = std::move(out[k + 1]);
    for (size_t k = n + 1; k < n_out; ++k) scans.add(ctx, k - n - 1, std::move(out[k]));
  }
  ctx.outputs = std::move(carried);
  // n + 1 + k is the position of scan output k among the body's outputs, needed to look up its
  // declared type if no iteration ran.
  for (size_t k = 0; k < scans.parts.size(); ++k)
    ctx.outputs.push_back(stack_scan(ctx, std::move(scans.parts[k]), 0, false, body, static_cast<int>(n + 1 + k)));
  fit_outputs(ctx);
}

// Each batch entry is run as a separate scan over its own sequence, and the results are stacked
// back along a leading batch axis.
void scan_v8(KernelContext& ctx) {
  const onnx::GraphProto& body = graph_attr(ctx, "body");
  const int64_t m = ctx.attr_int("num_scan_inputs", -1);
  // Input 0 is the optional sequence_lens, so it is left out of the count and the states start at
  // input 1.
  const int64_t total = static_cast<int64_t>(ctx.num_inputs()) - 1;
  // The default of -1 makes a missing attribute fail here as well. At least one scan input is
  // required, which is what lets scans[0] supply the batch size and length below.
  if (m < 1 || m > total) ctx.fail("num_scan_inputs {} is out of range for {} inputs", m, total);
  const auto n = static_cast<size_t>(total - m);
  std::vector<Array> states, scans;
  for (size_t i = 0; i < n; ++i) states.push_back(ctx.input(1 + i));
  for (size_t j = 0; j < static_cast<size_t>(m); ++j) scans.push_back(ctx.input(1 + n + j));
  const std::vector<int64_t> dirs = sized_attr(ctx, "directions", scans.size());
  for (const Array& a : states)
    if (a.ndim() < 1) ctx.fail("state variables need a batch axis");
  for (const Array& a : scans)
    if (a.ndim() < 2) ctx.fail("scan inputs need batch and sequence axes");
  const int64_t batch = scans[0].shape()[0];
  const int64_t max_len = scans[0].shape()[1];
  for (const Array& a : scans)
    if (a.shape()[0] != batch || a.shape()[1] != max_len) ctx.fail("scan inputs differ in batch or sequence length");
  for (const Array& a : states)
    if (a.shape()[0] != batch) ctx.fail("state variables and scan inputs differ in batch size");
  // Without sequence_lens each batch entry uses the full sequence length.
  std::vector<int64_t> lens(static_cast<size_t>(batch), max_len);
  if (ctx.has_input(0)) {
    lens = int_input(ctx, 0, "sequence_lens");
    if (static_cast<int64_t>(lens.size()) != batch)
      ctx.fail("sequence_lens has {} entries for a batch of {}", lens.size(), batch);
    // The prefix copy and the padding below rely on this range; a longer length would read past
    // the input and write past the padded output.
    for (int64_t l : lens)
      if (l < 0 || l > max_len) ctx.fail("sequence length {} is out of range [0, {}]", l, max_len);
  }
  std::vector<std::vector<Array>> final_states(n), outputs;
  for (int64_t b = 0; b < batch; ++b) {
    std::vector<Array> s, x;
    for (const Array& a : states) s.push_back(take(a, 0, b));
    for (const Array& a : scans) {
      // Only the first lens[b] steps take part, read from the end when reversed.
      const Array full = take(a, 0, b);
      Shape shape = full.shape();
      shape[0] = lens[static_cast<size_t>(b)];
      Array part(full.dtype(), shape);
      // Taking the batch entry leaves the sequence as leading axis, so the first lens[b] steps are
      // one contiguous prefix. With length 2 of 5, a reversed scan reads step 1, then step 0.
      if (part.nbytes()) std::memcpy(part.mutable_raw(), full.raw(), part.nbytes());
      x.push_back(std::move(part));
    }
    // The axes are all 0 because the batch axis has already been taken off each scan input.
    ScanResult r = run_scan(ctx, body, s, x, std::vector<int64_t>(scans.size(), 0), dirs, lens[static_cast<size_t>(b)]);
    for (size_t i = 0; i < n; ++i) final_states[i].push_back(std::move(r.states[i]));
    // Sized after the first run, which tells how many scan outputs there are.
    if (outputs.empty()) outputs.resize(r.outputs.parts.size());
    for (size_t k = 0; k < r.outputs.parts.size(); ++k) {
      // Steps past the sequence length stay zero.
      std::vector<Array>& p = r.outputs.parts[k];
      Array stacked = p.empty() ? empty_scan_output(body, static_cast<int>(n + k)) : stack(ctx, p, "scan output");
      Shape shape = stacked.shape();
      // Sequences of different length give stacks of different length; they must share max_len
      // before they can be stacked over the batch.
      shape[0] = max_len;
      Array padded = new_output(ctx, stacked.dtype(), shape, "scan output");
      if (stacked.nbytes()) std::memcpy(padded.mutable_raw(), stacked.raw(), stacked.nbytes());
      outputs[k].push_back(std::move(padded));
    }
  }
  ctx.outputs.clear();
  for (size_t i = 0; i < n; ++i) ctx.outputs.push_back(stack(ctx, final_states[i], "state"));
  for (auto& o : outputs) ctx.outputs.push_back(stack(ctx, o, "scan output"));
  fit_outputs(ctx);
}

// Inputs are the n states followed by the m scan inputs, with no batch axis and no sequence
// lengths. Unlike scan_v8, it lets each scan input and output choose its own axis.
void scan_v9(KernelContext& ctx) {
  const onnx::GraphProto& body = graph_attr(ctx, "body");
  const int64_t m = ctx.attr_int("num_scan_inputs", -1);
  const auto total = static_cast<int64_t>(ctx.num_inputs());
  if (m < 1 || m > total) ctx.fail("num_scan_inputs {} is out of range for {} inputs", m, total);
  const auto n = static_cast<size_t>(total - m);
  std::vector<Array> states, scans;
  for (size_t i = 0; i < n; ++i) states.push_back(ctx.input(i));
  for (size_t j = 0; j < static_cast<size_t>(m); ++j) scans.push_back(ctx.input(n + j));
  std::vector<int64_t> in_axes = sized_attr(ctx, "scan_input_axes", scans.size());
  const std::vector<int64_t> in_dirs = sized_attr(ctx, "scan_input_directions", scans.size());
  const int64_t steps = scan_length(ctx, scans, in_axes);
  const auto body_outputs = static_cast<size_t>(body.output_size());
  // Avoids unsigned wrap-around when the body declares fewer outputs than there are states;
  // run_scan rejects such a body.
  const size_t k_out = body_outputs > n ? body_outputs - n : 0;
  const std::vector<int64_t> out_axes = sized_attr(ctx, "scan_output_axes", k_out);
  const std::vector<int64_t> out_dirs = sized_attr(ctx, "scan_output_directions", k_out);
  ScanResult r = run_scan(ctx, body, states, scans, in_axes, in_dirs, steps);
  ctx.outputs = std::move(r.states);
  // The output direction affects the stacking order alone; the iterations themselves have already
  // run in the order set by the input directions.
  for (size_t k = 0; k < r.outputs.parts.size(); ++k)
    ctx.outputs.push_back(
        stack_scan(ctx, std::move(r.outputs.parts[k]), out_axes[k], out_dirs[k] != 0, body, static_cast<int>(n + k)));
  fit_outputs(ctx);
}

}  // namespace vexa::session::tensor
