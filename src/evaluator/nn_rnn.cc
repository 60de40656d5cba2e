// Recurrent layers: RNN, GRU, LSTM (directions, sequence lengths, layouts, clip, custom
// activations, GRU's linear_before_reset, LSTM's peepholes and input_forget). The input
// projections of all time steps are one product (on the fast path on weights packed once per
// node); each step adds the recurrent product.
//
// The recurrent product of a step is small (a few rows of the hidden state by the weights):
// on the fast path it runs on the weights transposed once per node into panels read in
// order, one fused multiply-add chain per output in the order of the sum, on sums of up to
// 320 terms over up to 3 rows; larger ones run on the register kernel on the weights packed
// once per node, which sums each output in the same chain. The directions of a
// bidirectional layer run side by side.
#include <immintrin.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "evaluator/avx2_fma.h"
#include "evaluator/nn_common.h"
#include "evaluator/nn_gate_math.h"
#include "evaluator/nn_gemm.h"
#include "evaluator/nn_kernels.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"

namespace vexa::session::nn {

namespace {

enum class Act {
  relu,
  tanh,
  sigmoid,
  affine,
  leaky_relu,
  thresholded_relu,
  scaled_tanh,
  hard_sigmoid,
  elu,
  softsign,
  softplus
};

struct Activation {
  Act kind = Act::tanh;
  float alpha = 0.0f, beta = 0.0f;
  bool fast = false;  // tanh and sigmoid of floats on the vector kernels (equal to the scalar ones)

  template <class C>
  void apply(C* v, int64_t n) const {
    const C a = static_cast<C>(alpha), b = static_cast<C>(beta);
    if constexpr (std::is_same_v<C, float>) {
      if (fast && kind == Act::tanh) {
        tanh_rows(v, n);
        return;
      }
      if (fast && kind == Act::sigmoid) {
        sigmoid_rows(v, n);
        return;
      }
    }
    switch (kind) {
      case Act::relu:
        for (int64_t i = 0; i < n; ++i) v[i] = std::max(v[i], C(0));
        break;
      case Act::tanh:
        for (int64_t i = 0; i < n; ++i) v[i] = std::tanh(v[i]);
        break;
      case Act::sigmoid:
        for (int64_t i = 0; i < n; ++i) v[i] = C(1) / (C(1) + std::exp(-v[i]));
        break;
      case Act::affine:
        for (int64_t i = 0; i < n; ++i) v[i] = a * v[i] + b;
        break;
      case Act::leaky_relu:
        for (int64_t i = 0; i < n; ++i) v[i] = v[i] >= C(0) ? v[i] : a * v[i];
        break;
      case Act::thresholded_relu:
        for (int64_t i = 0; i < n; ++i) v[i] = v[i] > a ? v[i] : C(0);
        break;
      case Act::scaled_tanh:
        for (int64_t i = 0; i < n; ++i) v[i] = a * std::tanh(b * v[i]);
        break;
      case Act::hard_sigmoid:
        for (int64_t i = 0; i < n; ++i) v[i] = std::clamp(a * v[i] + b, C(0), C(1));
        break;
      case Act::elu:
        for (int64_t i = 0; i < n; ++i) v[i] = v[i] >= C(0) ? v[i] : a * (std::exp(v[i]) - C(1));
        break;
      case Act::softsign:
        for (int64_t i = 0; i < n; ++i) v[i] = v[i] / (C(1) + std::fabs(v[i]));
        break;
      case Act::softplus:
        for (int64_t i = 0; i < n; ++i) v[i] = std::log1p(std::exp(v[i]));
        break;
    }
  }
};

// Activation names and their alpha/beta defaults (nan: the function takes no such value).
struct ActInfo {
  std::string_view name;
  Act kind;
  float alpha, beta;
};
constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
constexpr ActInfo kActs[] = {
    {"relu", Act::relu, kNone, kNone},
    {"tanh", Act::tanh, kNone, kNone},
    {"sigmoid", Act::sigmoid, kNone, kNone},
    {"affine", Act::affine, 1.0f, 0.0f},
    {"leakyrelu", Act::leaky_relu, 0.01f, kNone},
    {"thresholdedrelu", Act::thresholded_relu, 1.0f, kNone},
    {"scaledtanh", Act::scaled_tanh, 1.0f, 1.0f},
    {"hardsigmoid", Act::hard_sigmoid, 0.2f, 0.5f},
    {"elu", Act::elu, 1.0f, kNone},
    {"softsign", Act::softsign, kNone, kNone},
    {"softplus", Act::softplus, kNone, kNone},
};

// `per_dir` activations for each direction; a list of one direction's worth serves both.
std::vector<Activation> activations(const KernelContext& ctx, int64_t dirs, const std::vector<std::string>& dflt) {
  std::vector<std::string> names = ctx.attr_strings("activations");
  const size_t per_dir = dflt.size();
  if (names.empty()) {
    for (int64_t d = 0; d < dirs; ++d) names.insert(names.end(), dflt.begin(), dflt.end());
  } else if (names.size() == per_dir && dirs == 2) {
    const std::vector<std::string> once = names;
    names.insert(names.end(), once.begin(), once.end());
  }
  if (names.size() != per_dir * static_cast<size_t>(dirs))
    ctx.fail("{} activations given, expected {}", names.size(), per_dir * static_cast<size_t>(dirs));
  const std::vector<float> alphas = ctx.attr_floats("activation_alpha"), betas = ctx.attr_floats("activation_beta");
  size_t ai = 0, bi = 0;
  std::vector<Activation> out;
  for (const std::string& n : names) {
    std::string lower;
    for (char ch : n) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const ActInfo* info = nullptr;
    for (const ActInfo& a : kActs)
      if (a.name == lower) info = &a;
    if (!info) ctx.fail("unknown activation '{}'", n);
    Activation a;
    a.kind = info->kind;
    a.fast = fast::enabled() && has_avx2_fma();
    if (!std::isnan(info->alpha)) a.alpha = ai < alphas.size() ? alphas[ai++] : info->alpha;
    if (!std::isnan(info->beta)) a.beta = bi < betas.size() ? betas[bi++] : info->beta;
    out.push_back(a);
  }
  return out;
}

enum class Cell { rnn, gru, lstm };

struct RnnDims {
  int64_t seq = 0, batch = 0, input = 0, hidden = 0, dirs = 1, gates = 1;
  bool batch_first = false;
  std::string direction;
};

RnnDims rnn_dims(const KernelContext& ctx, Cell cell) {
  RnnDims d;
  d.gates = cell == Cell::rnn ? 1 : cell == Cell::gru ? 3 : 4;
  d.batch_first = ctx.attr_int("layout", 0) != 0;
  d.direction = ctx.attr_string("direction", "forward");
  if (d.direction != "forward" && d.direction != "reverse" && d.direction != "bidirectional")
    ctx.fail("unknown direction '{}'", d.direction);
  d.dirs = d.direction == "bidirectional" ? 2 : 1;
  const Array& x = ctx.input(0);
  // W's shape alone: a kept packed form may hold W in place of the plain array.
  const Shape w = ctx.input_shape(1);
  if (x.ndim() != 3) ctx.fail("X of shape {} must have rank 3", shape_str(x.shape()));
  d.seq = x.dim(d.batch_first ? 1 : 0);
  d.batch = x.dim(d.batch_first ? 0 : 1);
  d.input = x.dim(2);
  d.hidden = ctx.attr_int("hidden_size", w.size() == 3 ? w[1] / d.gates : 0);
  if (d.hidden <= 0) ctx.fail("hidden_size {} must be positive", d.hidden);
  // The weight shapes below multiply it by up to 2 * gates.
  if (d.hidden > std::numeric_limits<int64_t>::max() / (2 * d.gates)) ctx.fail("hidden_size {} is too large", d.hidden);
  const int64_t gh = d.gates * d.hidden;
  auto expect_shape = [&](const Shape& a, const Shape& s, std::string_view what) {
    if (a != s) ctx.fail("{} of shape {} must have shape {}", what, shape_str(a), shape_str(s));
  };
  auto expect = [&](const Array& a, const Shape& s, std::string_view what) { expect_shape(a.shape(), s, what); };
  expect_shape(w, {d.dirs, gh, d.input}, "W");
  // R's shape alone: a kept transposed form may hold R in place of the plain array.
  expect_shape(ctx.input_shape(2), {d.dirs, gh, d.hidden}, "R");
  if (ctx.has_input(3)) expect(ctx.input(3), {d.dirs, 2 * gh}, "B");
  const Shape state = d.batch_first ? Shape{d.batch, d.dirs, d.hidden} : Shape{d.dirs, d.batch, d.hidden};
  if (ctx.has_input(5)) expect(ctx.input(5), state, "initial_h");
  if (cell == Cell::lstm) {
    if (ctx.has_input(6)) expect(ctx.input(6), state, "initial_c");
    if (ctx.has_input(7)) expect(ctx.input(7), {d.dirs, 3 * d.hidden}, "P");
  }
  for (size_t i = 1; i < ctx.num_inputs(); ++i)
    if (i != 4 && ctx.has_input(i) && ctx.input_dtype(i) != x.dtype())
      ctx.fail("input {} of type {} differs from X of type {}", i, dtype_name(ctx.input_dtype(i)),
               dtype_name(x.dtype()));
  return d;
}

std::vector<int64_t> sequence_lengths(const KernelContext& ctx, const RnnDims& d) {
  if (!ctx.has_input(4)) return std::vector<int64_t>(static_cast<size_t>(d.batch), d.seq);
  const Array& s = ctx.input(4);
  if (s.ndim() != 1 || s.dim(0) != d.batch || !is_integer_dtype(s.dtype()))
    ctx.fail("sequence_lens of shape {} must list {} integers", shape_str(s.shape()), d.batch);
  std::vector<int64_t> v = s.to_vector<int64_t>();
  for (int64_t len : v)
    if (len < 0 || len > d.seq) ctx.fail("sequence length {} is out of range [0, {}]", len, d.seq);
  return v;
}

// (d0, d1, rest) -> (d1, d0, rest): the batch-first layouts to and from the time-major one.
template <class C>
std::vector<C> swap01(const C* p, int64_t d0, int64_t d1, int64_t rest) {
  std::vector<C> out(static_cast<size_t>(d0 * d1 * rest));
  for (int64_t i = 0; i < d0; ++i)
    for (int64_t j = 0; j < d1; ++j)
      std::copy(p + (i * d1 + j) * rest, p + (i * d1 + j + 1) * rest, out.begin() + (j * d0 + i) * rest);
  return out;
}

// The recurrent weights of every direction transposed, in panels: per direction and gate, the
// gate's hidden columns in panels of one kernel call's width (128 columns with AVX-512, else
// 64) and a last one of fewer (rounded up to 16, the columns past the gate zero), each panel
// its `hidden` rows one after another, so that a step's product reads them in order.
struct Transposed {
  const void* key = nullptr;  // the weights' constant key; null: made for one run
  std::vector<float> rt;
};

constexpr int64_t kChainTerms = 320, kChainRows = 3;

int64_t chain_panel() { return has_avx512f() ? 128 : 64; }

// Where the panels of a gate of `hid` columns put element (p, c): its offset in the gate's
// panels, which take hid * gate_width(hid) floats.
int64_t gate_width(int64_t hid) { return (hid + 15) / 16 * 16; }
int64_t panel_offset(int64_t hid, int64_t p, int64_t c) {
  const int64_t w = chain_panel(), full = hid / w, q = c / w;
  if (q < full) return (q * hid + p) * w + c % w;
  return full * w * hid + p * (gate_width(hid) - full * w) + c - full * w;
}

VEXA_AVX2_FMA_BEGIN

// out[j] = sum over p < k of h[p] * panel[p * 8V + j], j < cols <= 8V: one fused multiply-add
// chain per output from zero, in p order.
template <int V>
void panel_chains8(const float* h, const float* panel, int64_t k, int64_t cols, float* out) {
  __m256 acc[V];
  for (auto& a : acc) a = _mm256_setzero_ps();
  for (int64_t p = 0; p < k; ++p) {
    const __m256 hv = _mm256_set1_ps(h[p]);
    const float* row = panel + p * 8 * V;
    for (int q = 0; q < V; ++q) acc[q] = _mm256_fmadd_ps(hv, _mm256_loadu_ps(row + 8 * q), acc[q]);
  }
  alignas(32) float tmp[8 * V];
  for (int q = 0; q < V; ++q) _mm256_store_ps(tmp + 8 * q, acc[q]);
  std::copy(tmp, tmp + cols, out);
}

VEXA_AVX2_FMA_END

VEXA_AVX512F_BEGIN

// The same on sixteen lanes: panel rows of 16V floats.
template <int V>
void panel_chains16(const float* h, const float* panel, int64_t k, int64_t cols, float* out) {
  __m512 acc[V];
  for (auto& a : acc) a = _mm512_setzero_ps();
  for (int64_t p = 0; p < k; ++p) {
    const __m512 hv = _mm512_set1_ps(h[p]);
    const float* row = panel + p * 16 * V;
    for (int q = 0; q < V; ++q) acc[q] = _mm512_fmadd_ps(hv, _mm512_loadu_ps(row + 16 * q), acc[q]);
  }
  alignas(64) float tmp[16 * V];
  for (int q = 0; q < V; ++q) _mm512_store_ps(tmp + 16 * q, acc[q]);
  std::copy(tmp, tmp + cols, out);
}

VEXA_AVX512F_END

// out[g * hid + c] = sum over p < hid of h[p] * R[g][c][p] for the `gates` gates whose panels
// start at rt, in the panels' order of the sum (each output's chain from zero, in p order).
void chain_product(const float* h, const float* rt, int64_t hid, int64_t gates, float* out) {
  const int64_t w = chain_panel(), full = hid / w, tail = gate_width(hid) - full * w;
  const bool wide = has_avx512f();
  using Chains = void (*)(const float*, const float*, int64_t, int64_t, float*);
  // Per panel width in sixteens.
  static constexpr Chains kWide[] = {nullptr,           panel_chains16<1>, panel_chains16<2>,
                                     panel_chains16<3>, panel_chains16<4>, panel_chains16<5>,
                                     panel_chains16<6>, panel_chains16<7>, panel_chains16<8>};
  static constexpr Chains kNarrow[] = {nullptr, panel_chains8<2>, panel_chains8<4>, panel_chains8<6>, panel_chains8<8>};
  const Chains whole = wide ? kWide[w / 16] : kNarrow[w / 16];
  const Chains last = tail == 0 ? nullptr : wide ? kWide[tail / 16] : kNarrow[tail / 16];
  for (int64_t g = 0; g < gates; ++g) {
    const float* gate = rt + g * hid * gate_width(hid);
    float* o = out + g * hid;
    for (int64_t q = 0; q < full; ++q) whole(h, gate + q * w * hid, hid, w, o + q * w);
    if (last) last(h, gate + full * w * hid, hid, hid - full * w, o + full * w);
  }
}

// R made again from its transposed form.
Array restore_recurrent(const Transposed& t, const RnnDims& d) {
  const int64_t hid = d.hidden, gh = d.gates * hid, gate = hid * gate_width(hid);
  Array r = Array::uninitialized(DType::float32, {d.dirs, gh, hid});
  float* out = r.mutable_data<float>();
  for (int64_t dir = 0; dir < d.dirs; ++dir)
    for (int64_t j = 0; j < gh; ++j)
      for (int64_t p = 0; p < hid; ++p)
        out[(dir * gh + j) * hid + p] =
            t.rt[static_cast<size_t>((dir * d.gates + j / hid) * gate + panel_offset(hid, p, j % hid))];
  return r;
}

// The transposed recurrent weights when the fast path serves this node's products, else null.
// Constant weights are transposed once and taken over from the evaluator.
template <class C>
std::shared_ptr<const Transposed> transposed_weights(KernelContext& ctx, const RnnDims& d) {
  if constexpr (!std::is_same_v<C, float>) {
    return nullptr;
  } else {
    if (!fast::enabled() || !has_avx2_fma() || d.batch > kChainRows || d.hidden > kChainTerms ||
        ctx.input_dtype(2) != DType::float32)
      return nullptr;
    const void* key = ctx.constant_key(2);
    bool made = false;
    auto make = [&] {
      made = true;
      auto t = std::make_shared<Transposed>();
      t->key = key;
      const int64_t hid = d.hidden, gh = d.gates * hid, gate = hid * gate_width(hid);
      const float* r = ctx.input(2).data<float>();
      t->rt.assign(static_cast<size_t>(d.dirs * d.gates * gate), 0.0f);
      for (int64_t dir = 0; dir < d.dirs; ++dir)
        for (int64_t j = 0; j < gh; ++j)
          for (int64_t p = 0; p < hid; ++p)
            t->rt[static_cast<size_t>((dir * d.gates + j / hid) * gate + panel_offset(hid, p, j % hid))] =
                r[(dir * gh + j) * hid + p];
      return std::shared_ptr<const Transposed>(std::move(t));
    };
    if (!key) return make();
    std::shared_ptr<const Transposed> t = fast::node_plan<Transposed>(
        ctx, [&](const Transposed& t) { return t.key == key; }, make);
    if (made) ctx.hold_constant(2, [t, d] { return restore_recurrent(*t, d); });
    return t;
  }
}

// W of every direction as the packed right operand (input x dirs * gates * hidden) of the
// input projections on the register kernel, where the fast path serves the recurrent products
// (`fast`), else null: sums of up to one inner block, one fused multiply-add chain each.
// Constant weights are packed once and taken over from the evaluator.
template <class C>
std::shared_ptr<const PackedConstant> packed_input_weights(KernelContext& ctx, const RnnDims& d, bool fast) {
  if constexpr (!std::is_same_v<C, float>) {
    return nullptr;
  } else {
    if (!fast || !gemm_available() || d.input > kPackedMaxKc || ctx.input_dtype(1) != DType::float32) return nullptr;
    // W (dirs * gh, input) read as B (input x dirs * gh): element (p, j) at j * input + p.
    const int64_t k = d.input, n = d.dirs * d.gates * d.hidden;
    auto pack = [k, n](const Array& w) { return pack_matrix(w.data<float>(), k, n, 1, k); };
    std::shared_ptr<const PackedConstant> packed = packed_constant(
        ctx, 1, pack, [k](const PackedMatrix& p, Array& w) { unpack_matrix(p, w.mutable_data<float>(), 1, k); });
    if (packed) return packed;
    return std::make_shared<const PackedConstant>(
        PackedConstant{nullptr, pack_matrix(ctx.input(1).data<float>(), k, n, 1, k, false)});
  }
}

// R of every direction as packed right operands of the recurrent products on the register
// kernel, where the fast recurrence does not serve them: per direction the columns of a
// step's product (`cols` of them from the first gate on) and, for GRU's hidden gate when it
// takes a product of its own, that gate's. The kernel sums each output in one fused
// multiply-add chain in the order of the sum, as the fast recurrence does. Constant weights
// are packed once for the node.
struct PackedRecurrent {
  const void* key = nullptr;
  std::vector<PackedMatrix> step, hidden;  // per direction
};

template <class C>
std::shared_ptr<const PackedRecurrent> packed_recurrent(KernelContext& ctx, const RnnDims& d, int64_t cols,
                                                        bool hidden_apart) {
  if constexpr (!std::is_same_v<C, float>) {
    return nullptr;
  } else {
    if (!fast::enabled() || !gemm_available() || ctx.input_dtype(2) != DType::float32) return nullptr;
    const void* key = ctx.constant_key(2);
    auto make = [&] {
      auto p = std::make_shared<PackedRecurrent>();
      p->key = key;
      const int64_t hid = d.hidden, gh = d.gates * hid;
      const float* r = ctx.input(2).data<float>();
      // Rows [r0, r0 + n) of R read as B (hidden x n): element (q, j) at (r0 + j) * hidden + q.
      for (int64_t dir = 0; dir < d.dirs; ++dir) {
        const float* rd = r + dir * gh * hid;
        p->step.push_back(pack_matrix(rd, hid, cols, 1, hid, key != nullptr));
        if (hidden_apart) p->hidden.push_back(pack_matrix(rd + 2 * hid * hid, hid, hid, 1, hid, key != nullptr));
      }
      return std::shared_ptr<const PackedRecurrent>(std::move(p));
    };
    if (!key) return make();
    return fast::node_plan<PackedRecurrent>(
        ctx, [&](const PackedRecurrent& p) { return p.key == key; }, make);
  }
}

template <class C>
void run_cell(KernelContext& ctx, Cell cell, const RnnDims& d) {
  const int64_t seq = d.seq, batch = d.batch, in = d.input, hid = d.hidden, gh = d.gates * hid;
  const std::vector<Activation> acts =
      activations(ctx, d.dirs,
                  cell == Cell::rnn   ? std::vector<std::string>{"Tanh"}
                  : cell == Cell::gru ? std::vector<std::string>{"Sigmoid", "Tanh"}
                                      : std::vector<std::string>{"Sigmoid", "Tanh", "Tanh"});
  const size_t per_dir = acts.size() / static_cast<size_t>(d.dirs);
  const bool has_clip = ctx.has_attr("clip");
  const C clip = static_cast<C>(ctx.attr_float("clip", 0.0f));
  if (has_clip && !(clip > C(0))) ctx.fail("clip {} must be positive", static_cast<double>(clip));
  const bool linear_before_reset = cell == Cell::gru && ctx.attr_int("linear_before_reset", 0) != 0;
  const bool input_forget = cell == Cell::lstm && ctx.attr_int("input_forget", 0) != 0;
  const std::vector<int64_t> lens = sequence_lengths(ctx, d);

  const Array xa = as_compute<C>(ctx.input(0));
  const std::shared_ptr<const Transposed> transposed = transposed_weights<C>(ctx, d);
  if (transposed) fast::note_taken();
  const std::shared_ptr<const PackedConstant> packed_w = packed_input_weights<C>(ctx, d, transposed != nullptr);
  // The plain W serves the input projections only off the packed path.
  const Array wa = packed_w ? Array() : as_compute<C>(ctx.input(1));
  // Each step's recurrent product makes every gate's columns but for GRU's hidden gate when
  // the reset comes before its product.
  const int64_t rec_cols = cell == Cell::gru && !linear_before_reset ? 2 * hid : gh;
  const std::shared_ptr<const PackedRecurrent> packed_r =
      transposed ? nullptr : packed_recurrent<C>(ctx, d, rec_cols, rec_cols != gh);
  // The plain R serves the products only off the fast path and the register kernel.
  const Array ra = transposed || packed_r ? Array() : as_compute<C>(ctx.input(2));
  // X, B and P are read where they are; X batch-first and absent B and P take storage of their
  // own.
  const std::vector<C> x_swapped = d.batch_first ? swap01(xa.data<C>(), batch, seq, in) : std::vector<C>();
  const C* const x = d.batch_first ? x_swapped.data() : xa.data<C>();
  const Array ba = ctx.has_input(3) ? as_compute<C>(ctx.input(3)) : Array(dtype_v<C>, {d.dirs * 2 * gh});
  auto state_input = [&](size_t i) {
    if (!ctx.has_input(i)) return std::vector<C>(static_cast<size_t>(d.dirs * batch * hid), C(0));
    const Array a = as_compute<C>(ctx.input(i));
    return d.batch_first ? swap01(a.data<C>(), batch, d.dirs, hid) : a.to_vector<C>();
  };
  std::vector<C> h_all = state_input(5);
  std::vector<C> c_all = cell == Cell::lstm ? state_input(6) : std::vector<C>();
  const Array pa =
      cell == Cell::lstm && ctx.has_input(7) ? as_compute<C>(ctx.input(7)) : Array(dtype_v<C>, {d.dirs * 3 * hid});
  const C* const bias = ba.data<C>();
  const C* const peep = pa.data<C>();

  // Y time-major, made where output 0 goes when it is not batch-first.
  Array ya(dtype_v<C>, {seq, d.dirs, batch, hid});
  C* const y = ya.mutable_data<C>();
  // Input projections: row t * batch + b of each direction, rows `xw_ld` apart; on the packed
  // path one product makes those of every direction side by side, else each direction has
  // its own.
  const int64_t xw_ld = packed_w ? d.dirs * gh : gh;
  std::vector<C> xw(static_cast<size_t>(seq * batch * d.dirs * gh));
  auto clamp = [&](C* v, int64_t n) {
    if (has_clip)
      for (int64_t i = 0; i < n; ++i) v[i] = std::clamp(v[i], -clip, clip);
  };

  if constexpr (std::is_same_v<C, float>) {
    if (packed_w) {
      gemm(x, in, seq * batch, packed_w->b, GemmEpilogue{}, xw.data(), xw_ld);
    }
  }
  // The directions are independent: on more than one thread they run side by side, each
  // with its own scratch rows.
  auto run_direction = [&](int64_t dir) {
    std::vector<C> hr(static_cast<size_t>(batch * gh)), g(static_cast<size_t>(gh)),
        rh(static_cast<size_t>(batch * hid));
    const bool reverse = d.direction == "reverse" || dir == 1;
    C* const xw_dir = xw.data() + dir * (packed_w ? gh : seq * batch * gh);
    const C* r = transposed || packed_r ? nullptr : ra.data<C>() + dir * gh * hid;
    // rows x (hidden of h) by R's rows [r0, r0 + cols) into out (row stride ldo).
    auto recurrent_product = [&](int64_t rows, const C* hv, int64_t r0, int64_t cols, C* out, int64_t ldo) {
      if constexpr (std::is_same_v<C, float>) {
        if (transposed) {
          // r0 and cols are whole gates.
          const float* rt = transposed->rt.data() + (dir * d.gates + r0 / hid) * hid * gate_width(hid);
          for (int64_t b = 0; b < rows; ++b) chain_product(hv + b * hid, rt, hid, cols / hid, out + b * ldo);
          return;
        }
        if (packed_r) {
          // r0 is 0 for a step's product, else GRU's hidden gate.
          const auto at = static_cast<size_t>(dir);
          gemm(hv, hid, rows, r0 == 0 ? packed_r->step[at] : packed_r->hidden[at], GemmEpilogue{}, out, ldo);
          return;
        }
      }
      gemm<C>(false, true, rows, cols, hid, C(1), hv, hid, r + r0 * hid, hid, C(0), out, ldo);
    };
    const C* wb = bias + dir * 2 * gh;
    const C* rb = wb + gh;
    const C* p = peep + dir * 3 * hid;
    const Activation* act = acts.data() + dir * static_cast<int64_t>(per_dir);
    C* h = h_all.data() + dir * batch * hid;
    C* cst = cell == Cell::lstm ? c_all.data() + dir * batch * hid : nullptr;
    // Input projections of every step, with the biases that are always added.
    if (!packed_w)
      gemm<C>(false, true, seq * batch, gh, in, C(1), x, in, wa.data<C>() + dir * gh * in, in, C(0), xw_dir, gh);
    for (int64_t row = 0; row < seq * batch; ++row) {
      C* v = xw_dir + row * xw_ld;
      for (int64_t j = 0; j < gh; ++j) {
        const bool separate_rb = cell == Cell::gru && j >= 2 * hid;  // GRU's hidden gate adds Rbh itself
        v[j] += wb[j] + (separate_rb ? C(0) : rb[j]);
      }
    }
    for (int64_t t = 0; t < seq; ++t) {
      // Recurrent products for all batch entries (finished ones are ignored below).
      recurrent_product(batch, h, 0, rec_cols, hr.data(), gh);
      for (int64_t b = 0; b < batch; ++b) {
        if (t >= lens[b]) continue;
        const int64_t ts = reverse ? lens[b] - 1 - t : t;
        const C* xv = xw_dir + (ts * batch + b) * xw_ld;
        const C* hv = hr.data() + b * gh;
        C* hb = h + b * hid;
        for (int64_t j = 0; j < rec_cols; ++j) g[j] = xv[j] + hv[j];
        if (cell == Cell::rnn) {
          clamp(g.data(), hid);
          act[0].apply(g.data(), hid);
          std::copy(g.begin(), g.begin() + hid, hb);
        } else if (cell == Cell::gru) {
          C* z = g.data();
          C* rg = g.data() + hid;
          C* hh = g.data() + 2 * hid;
          clamp(z, 2 * hid);
          act[0].apply(z, 2 * hid);
          if (linear_before_reset) {
            for (int64_t j = 0; j < hid; ++j) hh[j] = xv[2 * hid + j] + rg[j] * (hv[2 * hid + j] + rb[2 * hid + j]);
          } else {
            C* rhb = rh.data() + b * hid;
            for (int64_t j = 0; j < hid; ++j) rhb[j] = rg[j] * hb[j];
            recurrent_product(1, rhb, 2 * hid, hid, hh, hid);
            for (int64_t j = 0; j < hid; ++j) hh[j] += xv[2 * hid + j] + rb[2 * hid + j];
          }
          clamp(hh, hid);
          act[1].apply(hh, hid);
          for (int64_t j = 0; j < hid; ++j) hb[j] = (C(1) - z[j]) * hh[j] + z[j] * hb[j];
        } else {
          C* ig = g.data();
          C* og = g.data() + hid;
          C* fg = g.data() + 2 * hid;
          C* cg = g.data() + 3 * hid;
          C* cb = cst + b * hid;
          for (int64_t j = 0; j < hid; ++j) {
            ig[j] += p[j] * cb[j];
            fg[j] += p[2 * hid + j] * cb[j];
          }
          clamp(ig, hid);
          act[0].apply(ig, hid);
          if (input_forget) {
            for (int64_t j = 0; j < hid; ++j) fg[j] = C(1) - ig[j];
          } else {
            clamp(fg, hid);
            act[0].apply(fg, hid);
          }
          clamp(cg, hid);
          act[1].apply(cg, hid);
          for (int64_t j = 0; j < hid; ++j) cb[j] = fg[j] * cb[j] + ig[j] * cg[j];
          for (int64_t j = 0; j < hid; ++j) og[j] += p[hid + j] * cb[j];
          clamp(og, hid);
          act[0].apply(og, hid);
          std::copy(cb, cb + hid, cg);
          act[2].apply(cg, hid);
          for (int64_t j = 0; j < hid; ++j) hb[j] = og[j] * cg[j];
        }
        std::copy(hb, hb + hid, y + ((ts * d.dirs + dir) * batch + b) * hid);
      }
    }
  };
  parallel_for(d.dirs, 1, [&](int64_t d0, int64_t d1) {
    for (int64_t dir = d0; dir < d1; ++dir) run_direction(dir);
  });

  const DType dt = ctx.input(0).dtype();
  auto emit = [&](size_t i, std::vector<C> v, Shape time_major) {
    if (!ctx.output_wanted(i)) return;
    Shape s = time_major;
    if (d.batch_first) {
      v = swap01(v.data(), s[0], s[1], prod(s, 2, s.size()));
      std::swap(s[0], s[1]);
    }
    set_output(ctx, i, to_dtype(Array::from_vector(v, s), dt));
  };
  if (d.batch_first && ctx.output_wanted(0)) {
    // (seq, dirs, batch, hidden) -> (batch, seq, dirs, hidden)
    std::vector<C> v = swap01(y, seq * d.dirs, batch, hid);
    set_output(ctx, 0, to_dtype(Array::from_vector(v, {batch, seq, d.dirs, hid}), dt));
  } else if (ctx.output_wanted(0)) {
    set_output(ctx, 0, to_dtype(std::move(ya), dt));
  }
  emit(1, h_all, {d.dirs, batch, hid});
  if (cell == Cell::lstm) emit(2, c_all, {d.dirs, batch, hid});
}

void recurrent(KernelContext& ctx, Cell cell) {
  const RnnDims d = rnn_dims(ctx, cell);
  visit_dtype<kFloatCompute>(ctx.input(0).dtype(), [&]<class C>() { run_cell<C>(ctx, cell, d); });
}

}  // namespace

void rnn(KernelContext& ctx) { recurrent(ctx, Cell::rnn); }
void gru(KernelContext& ctx) { recurrent(ctx, Cell::gru); }
void lstm(KernelContext& ctx) { recurrent(ctx, Cell::lstm); }

}  // namespace vexa::session::nn
