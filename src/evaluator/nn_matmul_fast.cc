// MatMul and Gemm in float32 on oneDNN. A plan per input shape splits the product into row
// ranges of each output matrix (batches stacked as rows when the right operand is one
// matrix), one primitive per distinct range size; a constant right operand is reordered
// once into the primitives' own layout, as the reference BLAS calls would pack it per call.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "evaluator/fusion.h"
#include "evaluator/nn_gemm.h"
#include "evaluator/nn_matmul.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"
#include "support/array_math.h"

namespace vexa::session::nn {

namespace {

using dnnl::memory;

// The least work worth a row range of its own on the register kernel (multiply-adds).
constexpr int64_t kItemWork = int64_t{1} << 19;
// A oneDNN product's row ranges hang on the shape alone: a primitive may block its inner sum
// otherwise for another number of rows, so that ranges cut by the thread count would round
// with it. Each takes at least kRangeWork multiply-adds and kRangeRows rows, at most
// kMaxRanges of them (two rounds on fifteen threads, four on eight): fewer and larger
// ranges would leave threads idle, more and smaller slow one thread down.
constexpr int64_t kRangeWork = int64_t{1} << 20, kMaxRanges = 30, kRangeRows = 64;

struct Item {
  int64_t a = 0, b = 0, y = 0;  // element offsets of the range in A, B and Y
  int64_t rows = 0;
  size_t prim = 0;
};

struct Prim {
  memory::desc src, weights, dst, bias, scratch;
  dnnl::primitive p;
};

// How the product reads its operands.
struct Geometry {
  int64_t m = 0, k = 0, n = 0;
  bool ta = false, tb = false;
  Shape out;
  std::vector<int64_t> a_index{0}, b_index{0};  // per output matrix
  bool stacked = false;                         // one right matrix: the left batches read as one tall matrix
};

struct Plan {
  Shape a_shape, b_shape;
  bool serial = false;  // too little work to share: every item on the calling thread
  std::string post_key;
  const void* b_key = nullptr;  // the constant right operand the plan was made for
  bool is_packed = false;       // `packed` holds it
  bool bias = false, sum = false;
  std::vector<Prim> prims;
  std::vector<Item> items;
  memory::desc b_user;
  Array packed;  // the constant right matrix in the primitives' layout
};

std::string post_key(const ChainPostOps& c, bool bias, bool sum, float sum_scale) {
  std::string k = fmt::format("{}{}{}", bias ? "b" : "", sum ? "s" : "", sum_scale);
  for (const auto& e : c.eltwise) k += fmt::format("|{}:{}:{}", static_cast<int>(e.alg), e.alpha, e.beta);
  return k;
}

memory::desc matrix(int64_t rows, int64_t cols, bool transposed, int64_t ld) {
  return transposed ? memory::desc({rows, cols}, memory::data_type::f32, memory::dims{1, ld})
                    : memory::desc({rows, cols}, memory::data_type::f32, memory::dims{ld, 1});
}

// `b` gives the right operand's data when it is a constant (`b_key`) to pack.
std::shared_ptr<const Plan> make_plan(const Geometry& g, const Shape& a_shape, const Shape& b_shape,
                                      const std::function<const Array&()>& b, const void* b_key,
                                      const ChainPostOps& chain, bool bias, bool sum, float sum_scale) {
  auto plan = std::make_shared<Plan>();
  plan->a_shape = a_shape;
  plan->b_shape = b_shape;
  plan->post_key = post_key(chain, bias, sum, sum_scale);
  plan->b_key = b_key;
  plan->bias = bias;
  plan->sum = sum;
  const int64_t count = static_cast<int64_t>(g.a_index.size());
  const int64_t matrices = g.stacked ? 1 : count, rows = g.stacked ? count * g.m : g.m;
  const int64_t work = count * g.m * g.n * g.k;
  int64_t per_range = rows;
  const int64_t target = std::min(kMaxRanges, work / kRangeWork);
  plan->serial = target <= 1;
  if (matrices < target) {
    const int64_t ranges = std::min((target + matrices - 1) / matrices, std::max<int64_t>(1, rows / kRangeRows));
    per_range = (rows + ranges - 1) / ranges;
  }
  const int64_t lda = g.ta ? g.m : g.k, ldb = g.tb ? g.k : g.n;
  plan->b_user = matrix(g.k, g.n, g.tb, ldb);
  const bool pack =
      b_key && (g.stacked || std::all_of(g.b_index.begin(), g.b_index.end(), [](int64_t i) { return i == 0; }));
  dnnl::post_ops ops;
  if (sum) ops.append_sum(sum_scale);
  for (const auto& e : chain.eltwise) ops.append_eltwise(1.0f, e.alg, e.alpha, e.beta);
  std::map<int64_t, size_t> prim_of;
  fast::OneThread one;
  for (int64_t mi = 0; mi < matrices; ++mi) {
    for (int64_t r0 = 0; r0 < rows; r0 += per_range) {
      Item it;
      it.rows = std::min(rows, r0 + per_range) - r0;
      const int64_t am = g.stacked ? 0 : g.a_index[static_cast<size_t>(mi)];
      it.a = am * g.m * g.k + (g.ta ? r0 : r0 * g.k);
      it.b = (g.stacked ? 0 : g.b_index[static_cast<size_t>(mi)]) * g.k * g.n;
      it.y = mi * g.m * g.n + r0 * g.n;
      auto found = prim_of.find(it.rows);
      if (found == prim_of.end()) {
        Prim p;
        p.src = matrix(it.rows, g.k, g.ta, lda);
        p.dst = matrix(it.rows, g.n, false, g.n);
        if (bias) p.bias = memory::desc({1, g.n}, memory::data_type::f32, memory::format_tag::ab);
        const memory::desc w_any({g.k, g.n}, memory::data_type::f32, memory::format_tag::any);
        const memory::desc& w = !pack ? plan->b_user : plan->prims.empty() ? w_any : plan->prims.front().weights;
        auto create = [&](const memory::desc& wm) {
          const auto desc = bias ? dnnl::matmul::desc(p.src, wm, p.bias, p.dst) : dnnl::matmul::desc(p.src, wm, p.dst);
          return dnnl::matmul::primitive_desc(desc, fast::attributes(ops), fast::engine());
        };
        const dnnl::matmul::primitive_desc pd = create(w);
        if (!fast::optimised(pd.impl_info_str())) return nullptr;
        p.weights = pd.weights_desc();
        if (pack && !plan->prims.empty() && p.weights != plan->prims.front().weights) return nullptr;
        p.scratch = pd.scratchpad_desc();
        p.p = dnnl::matmul(pd);
        found = prim_of.emplace(it.rows, plan->prims.size()).first;
        plan->prims.push_back(std::move(p));
      }
      it.prim = found->second;
      plan->items.push_back(it);
    }
  }
  if (pack) {
    plan->is_packed = true;
    const LongLivedBuffers long_lived;
    plan->packed = fast::reorder(plan->b_user, b().data<float>(), plan->prims.front().weights);
  }
  return plan;
}

// Where a product's output matrices go when a Transpose that keeps the columns last follows
// it: the transposed output's shape, each matrix's offset and the row stride in it.
struct OutputLayout {
  Shape shape;
  std::vector<int64_t> matrix_at;
  int64_t ld = 0;
};

// The layout of the Transpose fused after a MatMul of output shape `out` (its only step),
// or none when there is no such step or it moves the columns.
std::optional<OutputLayout> transposed_output(const KernelContext& ctx, const Shape& out) {
  const std::vector<FusedStep>& steps = ctx.fused_steps();
  if (steps.size() != 1 || steps[0].node->op_type() != "Transpose" || out.size() < 2) return std::nullopt;
  const size_t rank = out.size();
  std::vector<int64_t> perm;
  for (const auto& a : steps[0].node->attribute())
    if (a.name() == "perm") perm.assign(a.ints().begin(), a.ints().end());
  if (perm.size() != rank || perm.back() != static_cast<int64_t>(rank) - 1) return std::nullopt;
  std::vector<bool> seen(rank, false);
  for (int64_t p : perm) {
    if (p < 0 || p >= static_cast<int64_t>(rank) || seen[static_cast<size_t>(p)]) return std::nullopt;
    seen[static_cast<size_t>(p)] = true;
  }
  OutputLayout l;
  l.shape.resize(rank);
  for (size_t d = 0; d < rank; ++d) l.shape[d] = out[static_cast<size_t>(perm[d])];
  // Each output axis's stride in the transposed array.
  const std::vector<int64_t> t_strides = strides_of(l.shape);
  std::vector<int64_t> stride(rank);
  for (size_t d = 0; d < rank; ++d) stride[static_cast<size_t>(perm[d])] = t_strides[d];
  l.ld = stride[rank - 2];
  const int64_t matrices = prod(out, 0, rank - 2);
  l.matrix_at.resize(static_cast<size_t>(matrices));
  for (int64_t mi = 0; mi < matrices; ++mi) {
    int64_t at = 0, rest = mi;
    for (size_t d = rank - 2; d-- > 0;) {
      at += rest % out[d] * stride[d];
      rest /= out[d];
    }
    l.matrix_at[static_cast<size_t>(mi)] = at;
  }
  return l;
}

// The operand's value as a float32 array of `shape` (broadcast from its own shape).
Array broadcast_to(const Array& c, int64_t m, int64_t n) {
  Array out = Array::uninitialized(DType::float32, {m, n});
  const float* pc = c.data<float>();
  float* po = out.mutable_data<float>();
  const Shape& cs = c.shape();
  const bool row_step = cs.size() == 2 && cs[0] != 1, col_step = !cs.empty() && cs.back() != 1;
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) po[i * n + j] = pc[(row_step ? i * cs.back() : 0) + (col_step ? j : 0)];
  return out;
}

// Output matrix i = a's matrix a_index[i] (rows k apart) x b's matrix b_index[i] (element
// (p, j) at p * rs + j * cs), each distinct right matrix packed once on the pool, then one
// loop over row ranges of every output matrix (each range a product of its own, run serially
// inside its chunk). The output matrices go where `layout` says, else one after another.
void computed_products(const Geometry& g, const float* pb, int64_t rs, int64_t cs, const float* pa,
                       const GemmEpilogue& e, const OutputLayout* layout, float* py) {
  const int64_t matrices = static_cast<int64_t>(g.a_index.size());
  std::vector<int64_t> slot(static_cast<size_t>(*std::max_element(g.b_index.begin(), g.b_index.end()) + 1), -1);
  std::vector<int64_t> distinct;
  for (int64_t bi : g.b_index)
    if (slot[static_cast<size_t>(bi)] < 0) {
      slot[static_cast<size_t>(bi)] = static_cast<int64_t>(distinct.size());
      distinct.push_back(bi);
    }
  std::vector<PackedMatrix> packed(distinct.size());
  const int64_t pack_work = g.k * g.n;
  parallel_for(static_cast<int64_t>(distinct.size()), grain_for(pack_work), [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i)
      packed[static_cast<size_t>(i)] =
          pack_matrix(pb + distinct[static_cast<size_t>(i)] * g.k * g.n, g.k, g.n, rs, cs, false);
  });
  // The ranges follow the thread count: the register kernel gives every row the same bits
  // whatever rows a call takes with it.
  const int64_t target = std::min(parallel_threads(), matrices * g.m * g.n * g.k / kItemWork);
  const int64_t ranges = matrices < target ? (target + matrices - 1) / matrices : 1;
  const int64_t per_range = std::min(g.m, ((g.m + ranges - 1) / ranges + 5) / 6 * 6);
  const int64_t per_matrix = (g.m + per_range - 1) / per_range;
  // Too little work to share: every range on the calling thread.
  parallel_for(matrices * per_matrix, target <= 1 ? matrices * per_matrix : 1, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t mi = i / per_matrix, r0 = i % per_matrix * per_range, r1 = std::min(g.m, r0 + per_range);
      const size_t at = static_cast<size_t>(mi);
      const int64_t y_at = layout ? layout->matrix_at[at] + r0 * layout->ld : (mi * g.m + r0) * g.n;
      GemmEpilogue em = e;
      if (em.sum) em.sum += y_at;
      if (e.rows_done) em.rows_done = [&, y_at](int64_t q0, int64_t n) { e.rows_done(y_at / g.n + q0, n); };
      gemm(pa + (g.a_index[at] * g.m + r0) * g.k, g.k, r1 - r0,
           packed[static_cast<size_t>(slot[static_cast<size_t>(g.b_index[at])])], em, py + y_at,
           layout ? layout->ld : g.n);
    }
  });
}

// The product on the register kernel, when the left operand is read untransposed and the
// fused steps fit the epilogue. A constant right operand of one matrix is packed once for
// the node; a computed one is packed for this call, each of its matrices once, so that two
// computed operands need no compiled product of their own. A fused residual Add is added to
// the finished products, as the Add node after the MatMul adds it (summed first, its rounding
// would grow with the products' count); the output is the residual operand itself when this
// is its last reader and the products take one inner block.
bool matmul_packed(KernelContext& ctx, const Geometry& g, const std::optional<Array>& bias,
                   const std::optional<Array>& sum_operand, float sum_scale, const ChainPostOps& chain,
                   const Array* step_sum, bool fused, const OutputLayout* layout) {
  if (!gemm_available() || g.ta || g.n < 8 || g.k < 8) return false;
  const bool constant = ctx.constant_key(1) != nullptr;
  if (constant && !g.stacked && (g.a_index.size() != 1 || g.b_index.front() != 0)) return false;
  // A transposed output is written matrix by matrix; a constant or stacked right operand
  // takes the product's one tall call, and the Transpose then runs as its own node. Handing
  // the product to oneDNN instead would round it apart from the MatMul run alone.
  if (layout && (constant || g.stacked)) layout = nullptr;
  GemmEpilogue e;
  if (!set_activation(chain, e.act)) return false;
  // B's element (p, j) is at p * rs + j * cs.
  const int64_t rs = g.tb ? 1 : g.n, cs = g.tb ? g.k : 1;
  std::shared_ptr<const PackedConstant> plan;
  if (constant)
    plan = packed_constant(
        ctx, 1, [&](const Array& b) { return pack_matrix(b.data<float>(), g.k, g.n, rs, cs); },
        [rs, cs](const PackedMatrix& p, Array& b) { unpack_matrix(p, b.mutable_data<float>(), rs, cs); },
        fmt::format("matrix {} {} {} {}", g.k, g.n, rs, cs));
  const Array& a = ctx.input(0);
  std::optional<Array> y;
  if (step_sum) {
    const FusedStep& s = ctx.fused_steps()[*chain.add_step];
    if (s.last_use[chain.add_operand] && step_sum->writable_alone() && g.k <= kPackedMaxKc)
      y = step_sum->reshape(g.out);
  }
  if (!y) y = Array::uninitialized(DType::float32, layout ? layout->shape : g.out);
  float* py = y->mutable_data<float>();
  e.bias = bias ? bias->data<float>() : nullptr;
  e.sum = step_sum      ? (y->raw() == step_sum->raw() ? py : step_sum->data<float>())
          : sum_operand ? sum_operand->data<float>()
                        : nullptr;
  e.ld_sum = g.n;
  e.sum_scale = sum_scale;
  e.sum_last = step_sum != nullptr;
  const float* pa = a.data<float>();
  // The run's step on the output (the last fused step's), on each block of rows as it is made.
  const bool stepped = ctx.has_output_step() && !layout && (ctx.fused_steps().empty() || fused);
  if (stepped) e.rows_done = [&](int64_t r0, int64_t n) { ctx.output_step(*y, r0 * g.n, n * g.n); };
  if (plan || g.stacked) {
    const int64_t rows = static_cast<int64_t>(g.a_index.size()) * g.m;
    if (plan) {
      gemm(pa, g.k, rows, plan->b, e, py, g.n);
    } else {
      const PackedMatrix b = pack_matrix(ctx.input(1).data<float>(), g.k, g.n, rs, cs, false);
      gemm(pa, g.k, rows, b, e, py, g.n);
    }
  } else {
    computed_products(g, ctx.input(1).data<float>(), rs, cs, pa, e, layout, py);
  }
  ctx.fused_done = fused || layout;
  ctx.output_step_done = stepped;  // gemm calls rows_done on every row it is given
  fast::note_taken();
  set_output(ctx, 0, std::move(*y));
  return true;
}

}  // namespace

namespace {

// The axes of an operand of `labels` in the order of `want` (its labels, each once), and
// whether that order reads its elements as they lie (the axes of more than one element
// already in order).
std::vector<int64_t> axes_in(const std::vector<int>& labels, const std::vector<int>& want, const Shape& shape,
                             bool& in_place) {
  std::vector<int64_t> perm;
  for (int l : want) perm.push_back(std::find(labels.begin(), labels.end(), l) - labels.begin());
  in_place = true;
  int64_t last = -1;
  for (int64_t ax : perm) {
    if (shape[static_cast<size_t>(ax)] == 1) continue;
    in_place = in_place && ax > last;
    last = ax;
  }
  return perm;
}

}  // namespace

bool einsum_fast(KernelContext& ctx, const EinsumLabels& e) {
  if (!fast::enabled() || !gemm_available() || ctx.num_inputs() != 2) return false;
  const Array& a = ctx.input(0);
  const Array& b = ctx.input(1);
  if (a.dtype() != DType::float32 || b.dtype() != DType::float32) return false;
  // Where each label is: bit 1 in a, 2 in b, 4 in the output. A label repeated within an
  // operand (a diagonal) or of a size-1 axis that broadcasts is no plain product.
  std::vector<int> where(e.size.size(), 0);
  for (int i = 0; i < 2; ++i) {
    const Array& x = ctx.input(static_cast<size_t>(i));
    for (size_t ax = 0; ax < e.in[i].size(); ++ax) {
      const int l = e.in[i][ax];
      if ((where[l] & (1 << i)) != 0 || x.dim(static_cast<int64_t>(ax)) != e.size[l]) return false;
      where[l] |= 1 << i;
    }
  }
  for (int l : e.out) where[l] |= 4;
  // Batch labels in both and the output, rows in a's alone, columns in b's, the summed ones
  // in both inputs alone (in a's order); each group of the output in the output's order.
  std::vector<int> batch, rows, cols, summed;
  for (int l : e.out) {
    if (where[l] == 7)
      batch.push_back(l);
    else if (where[l] == 5)
      rows.push_back(l);
    else if (where[l] == 6)
      cols.push_back(l);
    else
      return false;
  }
  for (int l : e.in[0])
    if (where[l] == 3)
      summed.push_back(l);
    else if (where[l] == 1)
      return false;  // summed within a alone
  for (int l : e.in[1])
    if (where[l] == 2) return false;
  auto extent = [&](const std::vector<int>& ls) {
    int64_t n = 1;
    for (int l : ls) n *= e.size[l];
    return n;
  };
  Geometry g;
  const int64_t count = extent(batch);
  g.m = extent(rows);
  g.n = extent(cols);
  g.k = extent(summed);
  if (count == 0 || g.m == 0 || g.n < 8 || g.k < 8) return false;
  for (int l : e.out) g.out.push_back(e.size[l]);
  check_output(ctx, DType::float32, g.out);

  auto cat = [](std::initializer_list<const std::vector<int>*> parts) {
    std::vector<int> v;
    for (const auto* p : parts) v.insert(v.end(), p->begin(), p->end());
    return v;
  };
  // a as (batch, rows, summed); b as (batch, summed, cols) or (batch, cols, summed).
  bool a_in_place = false, b_in_place = false, bt_in_place = false, y_in_place = false;
  const std::vector<int64_t> a_perm = axes_in(e.in[0], cat({&batch, &rows, &summed}), a.shape(), a_in_place);
  const std::vector<int64_t> b_perm = axes_in(e.in[1], cat({&batch, &summed, &cols}), b.shape(), b_in_place);
  axes_in(e.in[1], cat({&batch, &cols, &summed}), b.shape(), bt_in_place);
  const std::vector<int> y_labels = cat({&batch, &rows, &cols});
  Shape y_shape;
  for (int l : y_labels) y_shape.push_back(e.size[l]);
  const std::vector<int64_t> y_perm = axes_in(y_labels, e.out, y_shape, y_in_place);
  std::optional<Array> a_copy, b_copy;
  if (!a_in_place) a_copy = transpose(a, a_perm, kPool);
  if (!b_in_place && !bt_in_place) b_copy = transpose(b, b_perm, kPool);
  const bool tb = !b_in_place && bt_in_place;
  g.a_index.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) g.a_index[static_cast<size_t>(i)] = i;
  g.b_index = g.a_index;
  // The product's output is the node's when the output's labels are in its order, else it
  // is permuted into the output by one copy.
  Array y = Array::uninitialized(DType::float32, y_in_place ? g.out : y_shape);
  computed_products(g, (b_copy ? *b_copy : b).data<float>(), tb ? 1 : g.n, tb ? g.k : 1,
                    (a_copy ? *a_copy : a).data<float>(), GemmEpilogue{}, nullptr, y.mutable_data<float>());
  fast::note_taken();
  set_output(ctx, 0, y_in_place ? std::move(y) : transpose(y, y_perm, kPool));
  return true;
}

bool matmul_fast(KernelContext& ctx, bool gemm) {
  if (!fast::enabled() || !ctx.has_input(0) || !ctx.has_input(1)) return false;
  const Array& a = ctx.input(0);
  const Shape b_shape = ctx.input_shape(1);
  if (a.dtype() != DType::float32 || ctx.input_dtype(1) != DType::float32) return false;
  Geometry g;
  if (gemm) {
    if (a.ndim() != 2 || b_shape.size() != 2) return false;
    g.ta = ctx.attr_int("transA", 0) != 0;
    g.tb = ctx.attr_int("transB", 0) != 0;
    g.m = a.dim(g.ta ? 1 : 0);
    g.k = a.dim(g.ta ? 0 : 1);
    g.n = b_shape[g.tb ? 0 : 1];
    if (b_shape[g.tb ? 1 : 0] != g.k || ctx.attr_float("alpha", 1.0f) != 1.0f) return false;
    g.out = {g.m, g.n};
  } else {
    const MatMulDims d = matmul_dims(ctx, a.shape(), b_shape);
    g.m = d.m;
    g.k = d.k;
    g.n = d.n;
    g.out = d.out;
    g.a_index = d.a_index;
    g.b_index = d.b_index;
    g.stacked = d.b_batches == 1 && d.a_batches == static_cast<int64_t>(d.a_index.size());
  }
  if (g.m == 0 || g.n == 0 || g.k == 0 || g.a_index.empty()) return false;
  check_output(ctx, DType::float32, g.out);

  // Gemm's C: a bias when it holds one row, a sum of the output (scaled by beta) otherwise.
  std::optional<Array> bias, sum_operand;
  float sum_scale = 1.0f;
  if (gemm && ctx.has_input(2) && ctx.attr_float("beta", 1.0f) != 0.0f) {
    const Array& c = ctx.input(2);
    const float beta = ctx.attr_float("beta", 1.0f);
    if (c.dtype() != DType::float32) return false;
    const Shape& cs = c.shape();
    const bool ok = cs.size() <= 2 && (cs.size() < 1 || cs.back() == 1 || cs.back() == g.n) &&
                    (cs.size() < 2 || cs[0] == 1 || cs[0] == g.m);
    if (!ok) return false;  // the reference names the error
    if (cs.size() < 2 || cs[0] == 1) {
      Array row = broadcast_to(c.size() == 1 ? c.reshape({1}) : c.reshape({1, c.size()}), 1, g.n);
      if (beta != 1.0f)
        for (float& v : row.mutable_values<float>()) v *= beta;
      bias = std::move(row);
    } else {
      sum_operand = broadcast_to(c, g.m, g.n);
      sum_scale = beta;
    }
  }
  ChainPostOps chain;
  if (!ctx.fused_steps().empty()) {
    // A bias is one value per column of the kernel's output: not when a one-axis right operand
    // leaves the output without its column axis (the last axis is then the rows').
    const bool per_column = !g.out.empty() && g.out.back() == g.n;
    const std::optional<ChainPostOps> c =
        chain_post_ops(ctx.fused_steps(), ctx.node().output(0), g.out, !gemm && per_column);
    if (c && !(c->add_step && !ctx.fused_steps()[*c->add_step].inputs[c->add_operand]))
      chain = *c;
    else
      chain.eltwise.clear();
    if (c && chain.bias_step) bias = *ctx.fused_steps()[*chain.bias_step].inputs[chain.bias_operand];
  }
  const bool fused = !ctx.fused_steps().empty() && (chain.bias_step || chain.add_step || !chain.eltwise.empty());
  const Array* step_sum = chain.add_step ? ctx.fused_steps()[*chain.add_step].inputs[chain.add_operand] : nullptr;
  const bool sum = sum_operand.has_value() || step_sum;

  const std::optional<OutputLayout> layout = gemm ? std::nullopt : transposed_output(ctx, g.out);
  if (matmul_packed(ctx, g, bias, sum_operand, sum_scale, chain, step_sum, fused, layout ? &*layout : nullptr))
    return true;

  const std::string pkey = post_key(chain, bias.has_value(), sum, sum_scale);
  // A constant right operand is packed once and taken over from the evaluator.
  const void* weights_key = ctx.constant_key(1);
  const std::function<const Array&()> b = [&]() -> const Array& { return ctx.input(1); };
  bool made = false;
  const std::shared_ptr<const Plan> plan = fast::node_plan<Plan>(
      ctx,
      [&](const Plan& p) {
        return p.a_shape == a.shape() && p.b_shape == b_shape && p.post_key == pkey && p.b_key == weights_key;
      },
      [&]() -> std::shared_ptr<const Plan> {
        try {
          made = true;
          return make_plan(g, a.shape(), b_shape, b, weights_key, chain, bias.has_value(), sum, sum_scale);
        } catch (const dnnl::error&) {
          return nullptr;
        }
      });
  if (!plan) return false;
  if (made && plan->is_packed)
    ctx.hold_constant(1, [plan, b_shape] {
      Array out = Array::uninitialized(DType::float32, b_shape);
      fast::reorder_into(plan->prims.front().weights, plan->packed.raw(), plan->b_user, out.mutable_raw());
      return out;
    });

  // The output: the residual operand itself when this is its last reader, else a copy of it.
  std::optional<Array> y;
  if (step_sum) {
    const FusedStep& s = ctx.fused_steps()[*chain.add_step];
    if (s.last_use[chain.add_operand] && step_sum->writable_alone()) y = *step_sum;
  }
  if (!y) {
    y = Array::uninitialized(DType::float32, g.out);
    const Array* from = step_sum ? step_sum : sum_operand ? &*sum_operand : nullptr;
    if (from) std::memcpy(y->mutable_raw(), from->raw(), from->nbytes());
  } else {
    *y = y->reshape(g.out);
  }
  const float* pa = a.data<float>();
  const float* pb = plan->is_packed ? static_cast<const float*>(plan->packed.raw()) : b().data<float>();
  const float* pbias = bias ? bias->data<float>() : nullptr;
  float* py = y->mutable_data<float>();
  const auto items = static_cast<int64_t>(plan->items.size());
  parallel_for(items, plan->serial ? items : 1, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const Item& it = plan->items[static_cast<size_t>(i)];
      const Prim& p = plan->prims[it.prim];
      fast::CallArgs args;
      args.add(DNNL_ARG_SRC, p.src, pa + it.a).add(DNNL_ARG_WEIGHTS, p.weights, pb + (plan->is_packed ? 0 : it.b));
      args.add(DNNL_ARG_DST, p.dst, py + it.y);
      if (pbias) args.add(DNNL_ARG_BIAS, p.bias, pbias);
      fast::execute(p.p, p.scratch, args);
    }
  });
  ctx.fused_done = fused;
  fast::note_taken();
  set_output(ctx, 0, std::move(*y));
  return true;
}

}  // namespace vexa::session::nn
