// Matrix products: MatMul, MatMulInteger, QLinearMatMul, Gemm, Einsum, Det.
#include <algorithm>
#include <cmath>

#include "evaluator/nn_common.h"
#include "evaluator/nn_kernels.h"
#include "evaluator/nn_matmul.h"
#include "evaluator/nn_quant.h"
#include "evaluator/onednn.h"

namespace vexa::session::nn {

// Resolves the shapes of a product: a rank-1 `a` becomes one row and a rank-1 `b` one column, and
// the axis so added is left out of d.out again. a_index[i] and b_index[i] name the matrix of each
// operand that output matrix i reads, counted in matrices, so callers multiply them by m * k and k
// * n.
MatMulDims matmul_dims(const KernelContext& ctx, const Shape& a, const Shape& b) {
  if (a.empty() || b.empty())
    ctx.fail("inputs of shapes {} and {} must have rank 1 or more", shape_str(a), shape_str(b));
  Shape as = a, bs = b;
  if (a.size() == 1) as.insert(as.begin(), 1);
  if (b.size() == 1) bs.push_back(1);
  MatMulDims d;
  d.m = as[as.size() - 2];
  d.k = as.back();
  d.n = bs.back();
  if (bs[bs.size() - 2] != d.k) ctx.fail("inner dimensions of shapes {} and {} differ", shape_str(a), shape_str(b));
  const Shape ab(as.begin(), as.end() - 2), bb(bs.begin(), bs.end() - 2);
  const size_t r = std::max(ab.size(), bb.size());
  Shape batch(r, 1);
  for (size_t i = 0; i < r; ++i) {
    // Batch shapes align at their last axis, and an axis one operand lacks counts as 1. The test
    // adds before it subtracts because the sizes are unsigned and ab.size() - r could wrap.
    const int64_t x = i + ab.size() >= r ? ab[i + ab.size() - r] : 1;
    const int64_t y = i + bb.size() >= r ? bb[i + bb.size() - r] : 1;
    if (x != y && x != 1 && y != 1)
      ctx.fail("batch dimensions of shapes {} and {} do not broadcast", shape_str(a), shape_str(b));
    // Taking the other side when one is 1 lets a size of 0 through: 1 against 0 gives 0, so count
    // is 0 and the index loop, which divides by batch[j], does not run.
    batch[i] = x == 1 ? y : x;
  }
  d.a_batches = prod(ab, 0, ab.size());
  d.b_batches = prod(bb, 0, bb.size());
  const int64_t count = prod(batch, 0, r);
  d.a_index.resize(static_cast<size_t>(count));
  d.b_index.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    // Splits i into batch coordinates, last axis first, and rebuilds each operand's own matrix
    // number, where an axis of 1 adds nothing. With batch axes (2, 1) and (5), output 7 has
    // coordinates (1, 2), so a_index[7] = 1 and b_index[7] = 2.
    int64_t rem = i, ai = 0, bi = 0, as_ = 1, bs_ = 1;
    for (size_t j = r; j-- > 0;) {
      const int64_t idx = rem % batch[j];
      rem /= batch[j];
      if (j + ab.size() >= r) {
        const int64_t dim = ab[j + ab.size() - r];
        ai += (dim == 1 ? 0 : idx) * as_;
        as_ *= dim;
      }
      if (j + bb.size() >= r) {
        const int64_t dim = bb[j + bb.size() - r];
        bi += (dim == 1 ? 0 : idx) * bs_;
        bs_ *= dim;
      }
    }
    d.a_index[i] = ai;
    d.b_index[i] = bi;
  }
  d.out = batch;
  // Tests the shapes as given, not the promoted ones: two vectors leave only the batch shape,
  // which is empty, so the result is a scalar.
  if (a.size() > 1) d.out.push_back(d.m);
  if (b.size() > 1) d.out.push_back(d.n);
  return d;
}

namespace {

// Runs each product listed in the index tables into y, whose matrices lie one after another in
// batch order.
template <class T>
void batched_matmul(const MatMulDims& d, const T* a, const T* b, T* y) {
  const int64_t count = static_cast<int64_t>(d.a_index.size());
  // With a single b, a's matrices already lie in output order, so (8, 3, 4) x (4, 5) becomes one
  // 24 x 5 product over contiguous rows.
  if (d.b_batches == 1 && d.a_batches == count) {
    // One product with the batches stacked as rows.
    gemm<T>(false, false, count * d.m, d.n, d.k, T(1), a, d.k, b, d.n, T(0), y, d.n);
    return;
  }
  auto product = [&](int64_t i) {
    gemm<T>(false, false, d.m, d.n, d.k, T(1), a + d.a_index[i] * d.m * d.k, d.k, b + d.b_index[i] * d.k * d.n, d.n,
            T(0), y + i * d.m * d.n, d.n);
  };
  // Large products split themselves across the cores; small ones run side by side.
  constexpr int64_t kLarge = int64_t{1} << 18;
  // At least 1, as the work divides kLarge below and is 0 when a dimension is. A 16 x 16 x 16
  // product is 4096 steps, which gives chunks of 64 products.
  const int64_t work = std::max<int64_t>(d.m * d.n * d.k, 1);
  if (work >= kLarge) {
    for (int64_t i = 0; i < count; ++i) product(i);
    return;
  }
  parallel_for(count, std::max<int64_t>(1, kLarge / work), [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) product(i);
  });
}

// The compute types of MatMul and Gemm inputs.
constexpr TypeMask kProductTypes =
    kFloatCompute | type_bit(DType::int32) | type_bit(DType::int64) | type_bit(DType::uint32) | type_bit(DType::uint64);

void same_type(const KernelContext& ctx, const Array& a, const Array& b) {
  if (a.dtype() != b.dtype())
    ctx.fail("inputs of types {} and {} differ", dtype_name(a.dtype()), dtype_name(b.dtype()));
}

// int32 product of two zero-point-centred 8-bit inputs (a per row, b per column).
Array matmul_int32(const KernelContext& ctx, size_t ai, size_t a_zp, size_t bi, size_t b_zp) {
  // Takes input positions rather than arrays because MatMulInteger and QLinearMatMul place their
  // zero points differently. The dimensions come first: m and n set how many zero points each side
  // may have.
  const Array& a = ctx.input(ai);
  const Array& b = ctx.input(bi);
  const MatMulDims d = matmul_dims(ctx, a.shape(), b.shape());
  const std::vector<int32_t> az = q_zero_points(ctx, a_zp, d.m, "a_zero_point");
  const std::vector<int32_t> bz = q_zero_points(ctx, b_zp, d.n, "b_zero_point");
  Array y = new_output(ctx, DType::int32, d.out);
  if (fast::enabled()) {
    // Exact int16 products on the fast path, one per output matrix.
    const auto a16 = q8_centered16(ctx, a, az, d.m, d.k), b16 = q8_centered16(ctx, b, bz, d.n, 1);
    // Both operands must have an int16 form; if either has none, the int32 route below does the
    // whole product.
    if (a16 && b16) {
      int32_t* py = y.mutable_data<int32_t>();
      // With accumulate false each product overwrites its own m x n block of y, so y needs no
      // clearing first, even when k is 0.
      for (size_t i = 0; i < d.a_index.size(); ++i)
        gemm_s16(d.m, d.n, d.k, a16->data() + d.a_index[i] * d.m * d.k, d.k, b16->data() + d.b_index[i] * d.k * d.n,
                 d.n, py + static_cast<int64_t>(i) * d.m * d.n, d.n, false);
      fast::note_taken();
      return y;
    }
  }
  const std::vector<int32_t> ac = q8_centered(ctx, a, az, d.m, d.k);
  const std::vector<int32_t> bc = q8_centered(ctx, b, bz, d.n, 1);
  batched_matmul<int32_t>(d, ac.data(), bc.data(), y.mutable_data<int32_t>());
  return y;
}

}  // namespace

void matmul(KernelContext& ctx) {
  // A true result means the node is finished, output included, so nothing may be set after it. The
  // flag tells Gemm (true) from MatMul (false).
  if (matmul_fast(ctx, false)) return;
  const Array& a = ctx.input(0);
  const Array& b = ctx.input(1);
  same_type(ctx, a, b);
  const MatMulDims d = matmul_dims(ctx, a.shape(), b.shape());
  // C is the type the product is computed in, which may differ from the inputs' own; the result is
  // converted back to a's type before it is set.
  visit_dtype<kProductTypes>(a.dtype(), [&]<class C>() {
    const Array ac = as_compute<C>(a), bc = as_compute<C>(b);
    Array y = new_output(ctx, dtype_v<C>, d.out);
    batched_matmul<C>(d, ac.data<C>(), bc.data<C>(), y.mutable_data<C>());
    set_output(ctx, 0, to_dtype(std::move(y), a.dtype()));
  });
}

void matmul_integer(KernelContext& ctx) { set_output(ctx, 0, matmul_int32(ctx, 0, 2, 1, 3)); }

void qlinear_matmul(KernelContext& ctx) {
  const Array& b = ctx.input(3);
  // One b scale per column of the product. The fallback of 1 only keeps dim(-1) off a rank-0 b,
  // which matmul_dims then rejects.
  const int64_t n = b.ndim() > 0 ? b.dim(-1) : 1;
  const float as = q_scales(ctx, 1, 1, "a_scale")[0];
  const std::vector<float> bs = q_scales(ctx, 4, n, "b_scale");
  const float ys = q_scales(ctx, 6, 1, "y_scale")[0];
  const int32_t yz = q_zero_points(ctx, 7, 1, "y_zero_point")[0];
  const Array acc = matmul_int32(ctx, 0, 2, 3, 5);
  // The output type follows y's zero point where there is one, else the type of a.
  const DType out_t = ctx.has_input(7) ? ctx.input(7).dtype() : ctx.input(0).dtype();
  const int32_t* pa = acc.data<int32_t>();
  Array y(out_t, acc.shape());
  visit_dtype<kQ8Types>(out_t, [&]<class Q>() {
    Q* py = y.mutable_data<Q>();
    for (int64_t i = 0; i < acc.size(); ++i) {
      const float scale = as * q_at(bs, i % n) / ys;
      // Rounds before adding the zero point, since halves go to even in the default rounding mode:
      // a sum of 10 at scale 0.25 is 2.5, rounds to 2 and gives 5 with zero point 3, whereas
      // rounding 5.5 would give 6.
      py[i] = saturate_round<Q>(std::nearbyint(static_cast<float>(pa[i]) * scale) + static_cast<float>(yz));
    }
  });
  set_output(ctx, 0, std::move(y));
}

void gemm_op(KernelContext& ctx) {
  if (matmul_fast(ctx, true)) return;
  const Array& a = ctx.input(0);
  const Array& b = ctx.input(1);
  same_type(ctx, a, b);
  if (a.ndim() != 2 || b.ndim() != 2)
    ctx.fail("inputs of shapes {} and {} must be matrices", shape_str(a.shape()), shape_str(b.shape()));
  const bool ta = ctx.attr_int("transA", 0) != 0, tb = ctx.attr_int("transB", 0) != 0;
  const float alpha = ctx.attr_float("alpha", 1.0f), beta = ctx.attr_float("beta", 1.0f);
  // The transpose flags only swap which stored axis is read as rows; the arrays stay as they are
  // and gemm gets the flags.
  const int64_t m = a.dim(ta ? 1 : 0), k = a.dim(ta ? 0 : 1);
  const int64_t n = b.dim(tb ? 0 : 1);
  if (b.dim(tb ? 1 : 0) != k)
    ctx.fail("inner dimensions of shapes {} and {} differ", shape_str(a.shape()), shape_str(b.shape()));
  // A beta of 0 drops C from the sum, but its shape is still checked below.
  const bool with_c = ctx.has_input(2) && beta != 0.0f;
  if (ctx.has_input(2)) {
    const Shape& cs = ctx.input(2).shape();
    // C broadcasts one way, to (m, n): a scalar, (1), (n), (1, n), (m, 1) and (m, n) pass. A
    // vector lines up with the columns, so (m) fails unless m is n or 1.
    const bool ok = cs.size() <= 2 && (cs.size() < 1 || cs.back() == 1 || cs.back() == n) &&
                    (cs.size() < 2 || cs[0] == 1 || cs[0] == m);
    if (!ok) ctx.fail("C of shape {} does not broadcast to ({}, {})", shape_str(cs), m, n);
  }
  visit_dtype<kProductTypes>(a.dtype(), [&]<class C>() {
    const Array ac = as_compute<C>(a), bc = as_compute<C>(b);
    Array y = new_output(ctx, dtype_v<C>, {m, n});
    C* py = y.mutable_data<C>();
    if (with_c) {
      const Array cc = as_compute<C>(ctx.input(2));
      const C* pc = cc.data<C>();
      const Shape& cs = cc.shape();
      // An axis of 1 does not advance. For C of shape (3, 1) and n = 4, row_step alone holds, and
      // element (2, 1) of y reads pc[2 * 1 + 0].
      const bool row_step = cs.size() == 2 && cs[0] != 1;
      const bool col_step = !cs.empty() && cs.back() != 1;
      for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) py[i * n + j] = pc[(row_step ? i * cs.back() : 0) + (col_step ? j : 0)];
    }
    // C already lies spread out in y, so this call must come after the loop above: it scales y by
    // beta and adds the product. The row strides are the stored second dimensions, whatever the
    // transpose flags say.
    gemm<C>(ta, tb, m, n, k, static_cast<C>(alpha), ac.data<C>(), a.dim(1), bc.data<C>(), b.dim(1),
            with_c ? static_cast<C>(beta) : C(0), py, n);
    set_output(ctx, 0, to_dtype(std::move(y), a.dtype()));
  });
}

// ---- Einsum ------------------------------------------------------------------------------

namespace {

// Labels: letters are 0..51, the broadcast dimensions of "..." follow from 52.
constexpr int kEllipsisBase = 52;

struct Term {
  std::vector<int> labels;  // per axis
};

// Capitals take 0..25 and small letters 26..51, so 'B' is 1 and 'b' is 27. The order matters: an
// equation without an output lists its letters by this number. The caller has already checked that
// c is a letter.
int letter_id(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 26 : c - 'A'; }

// One term of the equation; "..." expands to `ell` labels, right-aligned to `ell_max`.
std::vector<int> parse_term(const KernelContext& ctx, const std::string& t, int64_t rank, bool is_output,
                            int64_t ell_max, int64_t* ell_rank) {
  std::vector<int> letters_before, letters_after;
  bool ellipsis = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.') {
      // The three dots must be adjacent and occur once; a fourth dot fails here because `ellipsis`
      // is already set. The skip of 2 and the loop's own step pass the group.
      if (ellipsis || t.compare(i, 3, "...") != 0) ctx.fail("malformed ellipsis in term '{}'", t);
      ellipsis = true;
      i += 2;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      (ellipsis ? letters_after : letters_before).push_back(letter_id(c));
    } else {
      ctx.fail("invalid character '{}' in equation term '{}'", c, t);
    }
  }
  const int64_t letters = static_cast<int64_t>(letters_before.size() + letters_after.size());
  int64_t ell = 0;
  if (is_output) {
    ell = ellipsis ? ell_max : 0;
  } else {
    // An input's "..." stands for the axes its letters leave over, possibly none: "b...ij" on rank
    // 5 gives 2. Without "..." the letters must match the rank exactly.
    ell = rank - letters;
    if (ell < 0 || (!ellipsis && ell != 0)) ctx.fail("term '{}' does not match an input of rank {}", t, rank);
  }
  if (ell_rank) *ell_rank = ell;
  std::vector<int> labels = letters_before;
  // Right alignment gives trailing axes the same label in each term: with ell_max 3, a term of 2
  // such axes gets labels 53 and 54 and lacks 52.
  for (int64_t e = 0; e < ell; ++e) labels.push_back(kEllipsisBase + static_cast<int>(ell_max - ell + e));
  labels.insert(labels.end(), letters_after.begin(), letters_after.end());
  return labels;
}

}  // namespace

// Turns the equation into labels per input axis, a size per label and the loop order that einsum()
// walks. The terms are parsed twice, since the labels of "..." depend on the largest number of
// axes it covers in the inputs.
EinsumLabels einsum_labels(const KernelContext& ctx) {
  std::string eq;
  for (char c : ctx.attr_string("equation", ""))
    if (c != ' ') eq += c;
  const size_t arrow = eq.find("->");
  // Without an arrow `arrow` is npos, and substr then takes the whole equation.
  const std::string lhs = eq.substr(0, arrow);
  std::vector<std::string> terms;
  for (size_t p = 0;;) {
    const size_t q = lhs.find(',', p);
    // An empty term is kept, as it stands for a scalar input: ",i" has two terms.
    terms.push_back(lhs.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) break;
    p = q + 1;
  }
  const size_t nin = ctx.num_inputs();
  if (terms.size() != nin) ctx.fail("equation '{}' has {} terms for {} inputs", eq, terms.size(), nin);
  for (size_t i = 0; i < nin; ++i) same_type(ctx, ctx.input(0), ctx.input(i));

  // Broadcast rank of "...": the largest over the inputs.
  int64_t ell_max = 0;
  for (size_t i = 0; i < nin; ++i) {
    int64_t e = 0;
    // Only the rank of "..." is used from this pass; the labels made with ell_max 0 are not valid
    // and are dropped.
    parse_term(ctx, terms[i], ctx.input(i).ndim(), false, 0, &e);
    ell_max = std::max(ell_max, e);
  }
  const int nlabels = kEllipsisBase + static_cast<int>(ell_max);
  EinsumLabels e;
  // A size of -1 marks a label not met yet, which keeps it apart from a real size of 0.
  e.size.assign(nlabels, -1);
  std::vector<int> count(nlabels, 0);
  e.in.resize(nin);
  for (size_t i = 0; i < nin; ++i) {
    e.in[i] = parse_term(ctx, terms[i], ctx.input(i).ndim(), false, ell_max, nullptr);
    for (size_t ax = 0; ax < e.in[i].size(); ++ax) {
      const int l = e.in[i][ax];
      const int64_t dim = ctx.input(i).dim(static_cast<int64_t>(ax));
      // Counts axes, not inputs, so the repeated letter of "ii" counts 2 and is summed when no
      // output is given.
      ++count[l];
      // A size of 1 broadcasts, for letters as for "..." (as numpy's einsum does).
      if (e.size[l] < 0 || e.size[l] == 1) {
        // A 1 gives way to a later size and never replaces one: sizes 1, 3, 1 settle on 3, and a 4
        // after that fails.
        if (e.size[l] < 0 || dim != 1) e.size[l] = dim;
      } else if (dim != e.size[l] && dim != 1) {
        ctx.fail("dimension {} of input {} does not match the size {} of its label", dim, i, e.size[l]);
      }
    }
  }
  if (arrow != std::string::npos) {
    // The rank passed is unused for an output term; its "..." always expands to the full ell_max
    // labels.
    e.out = parse_term(ctx, eq.substr(arrow + 2), 0, true, ell_max, nullptr);
    std::vector<bool> seen(nlabels, false);
    for (int l : e.out) {
      if (l < kEllipsisBase && count[l] == 0) ctx.fail("output label of equation '{}' is not in any input", eq);
      if (seen[l]) ctx.fail("output of equation '{}' repeats a label", eq);
      seen[l] = true;
    }
  } else {
    // With no arrow the output is the broadcast axes, then the letters met exactly once in label
    // order: "ij,jk" gives ik, and "ba" gives ab, a transpose.
    for (int l = kEllipsisBase; l < nlabels; ++l) e.out.push_back(l);
    for (int l = 0; l < kEllipsisBase; ++l)
      if (count[l] == 1) e.out.push_back(l);
  }
  std::vector<bool> in_out(nlabels, false);
  for (int l : e.out) in_out[l] = true;
  // einsum() relies on this order: positions from out.size() on are the summed labels. Broadcast
  // axes that an explicit output leaves out are summed too.
  e.loop = e.out;  // output labels, then the summed ones
  for (int l = 0; l < nlabels; ++l)
    if (count[l] > 0 && !in_out[l]) e.loop.push_back(l);
  for (int l : e.loop)
    if (e.size[l] < 0) e.size[l] = 1;
  // The loop visits every combination of label values: keep it within reach.
  constexpr double kMaxSteps = 1e11;
  // Held as a double because the product of the sizes could overflow int64 before it is compared.
  double steps = 1.0;
  for (int l : e.loop) steps *= static_cast<double>(e.size[l]);
  if (steps > kMaxSteps) ctx.fail("equation '{}' needs {:.3g} multiply-adds (too many)", eq, steps);
  return e;
}

void einsum(KernelContext& ctx) {
  const EinsumLabels e = einsum_labels(ctx);
  if (einsum_fast(ctx, e)) return;
  const size_t nin = ctx.num_inputs();
  const std::vector<int>& loop = e.loop;
  const std::vector<int64_t>& size = e.size;
  Shape out_shape;
  for (int l : e.out) out_shape.push_back(size[l]);
  // Element strides of each input per loop label (repeated labels add up: diagonals).
  const size_t nl = loop.size();
  // For "ij,jk->ik" on (2, 3) and (3, 4) the loop order is i, k, j, with strides 3, 0, 1 for the
  // first input and 0, 1, 4 for the second.
  std::vector<std::vector<int64_t>> stride(nin, std::vector<int64_t>(nl, 0));
  for (size_t i = 0; i < nin; ++i) {
    const Shape& s = ctx.input(i).shape();
    int64_t st = 1;
    for (size_t ax = s.size(); ax-- > 0;) {
      const auto pos = std::find(loop.begin(), loop.end(), e.in[i][ax]) - loop.begin();
      // An axis of 1 keeps stride 0, so its element is read again for each value of the label. For
      // "ii" on a 3 x 3 input the strides 1 and 3 add to 4, which visits elements 0, 4 and 8.
      if (s[ax] != 1) stride[i][pos] += st;
      st *= s[ax];
    }
  }
  // Stays 1 when nothing is summed, so each output element is then a single product.
  int64_t inner = 1;
  for (size_t j = e.out.size(); j < nl; ++j) inner *= size[loop[j]];

  const DType dt = ctx.input(0).dtype();
  auto run = [&]<class C>() {
    std::vector<Array> in;
    std::vector<const C*> ptr;
    // `in` owns the converted arrays and must outlive `ptr`, which points into them.
    for (size_t i = 0; i < nin; ++i) in.push_back(as_compute<C>(ctx.input(i)));
    for (auto& a : in) ptr.push_back(a.data<C>());
    Array y = new_output(ctx, dtype_v<C>, out_shape);
    C* py = y.mutable_data<C>();
    // The position carries over from one output element to the next and is not reset: after
    // `inner` steps the summed labels have wrapped to 0 and the carry has moved the output labels
    // on by one.
    std::vector<int64_t> idx(nl, 0), off(nin, 0);
    const int64_t total = y.size();
    for (int64_t o = 0; o < total && inner > 0; ++o) {
      C acc = C(0);
      for (int64_t s = 0; s < inner; ++s) {
        // Reading input 0 unchecked is sound because the equation has at least one term and the
        // terms match the inputs in number.
        C prod_v = ptr[0][off[0]];
        for (size_t i = 1; i < nin; ++i) prod_v = wrap_mul(prod_v, ptr[i][off[i]]);
        acc = wrap_add(acc, prod_v);
        // Advance the odometer (summed labels fastest, output labels after them).
        for (size_t j = nl; j-- > 0;) {
          for (size_t i = 0; i < nin; ++i) off[i] += stride[i][j];
          if (++idx[j] < size[loop[j]]) break;
          // Takes back the whole run of a wrapped label before the next one steps: with size 3 and
          // stride 4 the offset goes 0, 4, 8, 12 and returns to 0.
          for (size_t i = 0; i < nin; ++i) off[i] -= stride[i][j] * size[loop[j]];
          idx[j] = 0;
        }
      }
      py[o] = acc;
    }
    set_output(ctx, 0, to_dtype(std::move(y), dt));
  };
  if (is_float_dtype(dt))
    visit_dtype<kFloatCompute>(dt, run);
  else
    visit_dtype<kIntTypes>(dt, run);
}

// ---- Det ---------------------------------------------------------------------------------

void det(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  if (x.ndim() < 2 || x.dim(-1) != x.dim(-2))
    ctx.fail("input of shape {} must end in square matrices", shape_str(x.shape()));
  if (!is_float_dtype(x.dtype())) ctx.fail("unsupported element type {}", dtype_name(x.dtype()));
  const int64_t n = x.dim(-1);
  const Shape out_shape(x.shape().begin(), x.shape().end() - 2);
  // A plain matrix has no batch axes, and the empty product gives a count of 1.
  const int64_t count = prod(out_shape, 0, out_shape.size());
  const std::vector<double> v = x.to_vector<double>();
  std::vector<double> det_v(static_cast<size_t>(count));
  // Scratch shared by the matrices: elimination overwrites it, so each one is copied in afresh.
  std::vector<double> lu(static_cast<size_t>(n * n));
  for (int64_t b = 0; b < count; ++b) {
    std::copy(v.begin() + b * n * n, v.begin() + (b + 1) * n * n, lu.begin());
    // Starts at 1, which is also the result for 0 x 0 matrices, as the loop below does not run for
    // them.
    double d = 1.0;
    // LU decomposition with partial pivoting.
    for (int64_t c = 0; c < n && d != 0.0; ++c) {
      int64_t p = c;
      for (int64_t r = c + 1; r < n; ++r)
        if (std::fabs(lu[r * n + c]) > std::fabs(lu[p * n + c])) p = r;
      // The pivot is the largest magnitude left in the column, so zero means the matrix is
      // singular; stopping here also avoids dividing by it.
      if (lu[p * n + c] == 0.0) {
        d = 0.0;
        break;
      }
      if (p != c) {
        for (int64_t j = 0; j < n; ++j) std::swap(lu[p * n + j], lu[c * n + j]);
        // Each row swap flips the sign. For [[0, 2], [3, 4]] the rows swap, d goes to -1, then -3
        // with pivot 3, then -6 with pivot 2.
        d = -d;
      }
      d *= lu[c * n + c];
      for (int64_t r = c + 1; r < n; ++r) {
        const double f = lu[r * n + c] / lu[c * n + c];
        // Starts right of the pivot: the entries below it are not cleared, because later columns
        // do not read them.
        for (int64_t j = c + 1; j < n; ++j) lu[r * n + j] -= f * lu[c * n + j];
      }
    }
    det_v[b] = d;
  }
  set_output(ctx, 0, Array::from_vector(det_v, out_shape).astype(x.dtype()));
}

}  // namespace vexa::session::nn
