// Accumulations as Einsums with a constant weight, which the two-input Einsum lowering then
// turns into matrix products: ReduceSum and ReduceMean on float32 data (a weight of ones, or
// of 1/n), CumSum (a triangular weight of ones) and GatherElements with constant indices (a
// one-hot weight). Dimension k of the data takes the letter 'a' + k; a new subscript the
// letter after the data's.
#include <algorithm>
#include <set>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/op_extensions/kernels.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::rules {

namespace {

// The largest weight the rules write: the kernels' cap on one output.
constexpr int64_t kMaxWeightBytes = int64_t{1} << 32;

// letters(3) gives "abc". Nothing here stops at 'z', so callers must decline ranks that need more
// than 26 letters before they use the equation.
std::string letters(int64_t r) {
  std::string s;
  for (int64_t k = 0; k < r; ++k) s += static_cast<char>('a' + k);
  return s;
}

// rows x cols elements of `bytes` each stay within the cap.
bool weight_fits(int64_t rows, int64_t cols, int64_t bytes) {
  // Both products are checked for overflow, since a wrapped value could pass as small. With 4-byte
  // elements a 32768 x 32768 weight is exactly 2^32 bytes and still fits; a side of 32769 does
  // not. A size of 0 fits.
  int64_t n = 0;
  return rows >= 0 && cols >= 0 && !__builtin_mul_overflow(rows, cols, &n) && !__builtin_mul_overflow(n, bytes, &n) &&
         n <= kMaxWeightBytes;
}

}  // namespace

// ReduceSum(x [2, 3, 4], axes [1], keepdims 1)  ->  Reshape(Einsum(x, ones [3]) "abc,b->ac", [2, 1, 4])
// CumSum(x [2, 3], axis 1)                      ->  Einsum(x, triangle [3, 3]) "ab,cb->ac"
RuleResult _p_convert_accumulate_op_to_einsum(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  // Both branches fill in the same three things: the weight, its subscripts equation_l2 and the
  // result's subscripts equation_r. The code after them builds the nodes from these. Every decline
  // comes before the Patch is made.
  const onnx::NodeProto& nod = *nodes[0];
  const bool cumsum = nod.op_type() == "CumSum";
  if (!cumsum && nod.op_type() != "ReduceSum" && nod.op_type() != "ReduceMean")
    return decline(Cond("form"), "{} is no accumulate operator, so there is no weight to write for it", nod.op_type());
  // An unrecorded type is declined here as well, because an empty optional differs from float32.
  if (ir.get_dtype(nod.input(0)) != DType::float32)
    return decline(Cond("dtype"), "'{}' is not float32, the type of the ones weight the Einsum takes", nod.input(0));
  const auto in_dims = shape_of(ir, nod.input(0)).dims();
  const auto out_dims = shape_of(ir, nod.output(0)).dims();
  std::optional<Ints> axes;
  std::optional<Array> axis_value;
  if (cumsum) {
    // The weight is written into the graph as a constant, so the axis must be known now, not when
    // the model runs.
    axis_value = nod.input_size() > 1 ? ir.get_const(nod.input(1)) : std::nullopt;
    if (!axis_value)
      return decline(Cond("axes"), "the axis of '{}' is {}, so the triangle weight has no known side", nod.name(),
                     nod.input_size() > 1 ? fmt::format("computed ('{}')", nod.input(1)) : "not given");
  } else {
    axes = get_reduce_axes(ir, nod);
    if (!axes)
      return decline(Cond("shape"), "the axes of '{}' are computed, so the reduced subscripts are not known",
                     nod.name());
  }
  if (!in_dims || in_dims->empty())
    return decline(Cond("shape"), "'{}' has no known shape of rank 1 or more, so it has no subscripts to write",
                   nod.input(0));
  // A result of rank 0 stops here, which includes a full reduction that drops its axes.
  if (!out_dims || out_dims->empty())
    return decline(Cond("shape"), "'{}' has no known shape of rank 1 or more, so the result's subscripts are not known",
                   nod.output(0));
  const int64_t r = static_cast<int64_t>(in_dims->size());
  const std::string equation_l1 = letters(r);
  std::string equation_l2, equation_r;
  std::set<int64_t> reduced;
  Array weight;
  if (cumsum) {
    // Even a one-element list such as [1] is declined; only a rank 0 axis passes.
    if (axis_value->ndim() != 0)
      return decline(Cond("axes"), "the axis '{}' has {}, not a scalar, so it names no one axis", nod.input(1),
                     counted(axis_value->ndim(), "dimension", "dimensions"));
    int64_t axis = axis_value->at<int64_t>(0);
    if (axis < -r || axis >= r)
      return decline(Cond("axes"), "the axis {} is outside the data's rank {}, so it names no axis to accumulate", axis,
                     r);
    // For rank 2, axis -1 becomes 1, so it can index the shape and the equation below.
    if (axis < 0) axis += r;
    // The accumulated axis needs a second letter, so the highest rank taken is 25, where the new
    // letter is 'z'.
    if (r + 1 > 26)
      return decline(Cond("rank"),
                     "rank {} leaves no letter of the 26 for the accumulated subscript, so no equation can be written",
                     r);
    const int64_t exclusive = int_attr(ir, nod, "exclusive").value_or(0);
    const int64_t reverse = int_attr(ir, nod, "reverse").value_or(0);
    if (exclusive < 0 || exclusive > 1)
      return decline(Cond("shape"), "exclusive {} is not 0 or 1, so the triangle of the weight is not known",
                     exclusive);
    if (reverse < 0 || reverse > 1)
      return decline(Cond("shape"), "reverse {} is not 0 or 1, so the direction of the sum is not known", reverse);
    const Dim& d = (*in_dims)[axis];
    if (!d.has_value())
      return decline(Cond("axes"), "axis {} of '{}' has no fixed size, so the triangle weight has no known side", axis,
                     nod.input(0));
    const int64_t cum_len = d.value();
    if (!weight_fits(cum_len, cum_len, 4))
      return decline(Cond("constant"), "a {} x {} weight would pass the cap of 2^32 bytes, too large a constant to add",
                     cum_len, cum_len);
    // For rank 2 and axis 1 the data is "ab" and the new letter 'c'. The weight becomes "cb" and
    // the result "ac": b is summed away and c takes its place.
    const char new_letter = static_cast<char>('a' + r);
    equation_l2 = {new_letter, equation_l1[axis]};
    equation_r = equation_l1;
    equation_r[axis] = new_letter;
    // The loop below writes only the ones; the other elements keep the zeros the array starts
    // with.
    weight = Array(DType::float32, Shape{cum_len, cum_len});
    float* w = weight.mutable_data<float>();
    // Row is the output position and column the input position. For length 3 the rows are 100,
    // 110, 111; with exclusive 1 they are 000, 100, 110, as the diagonal drops out.
    for (int64_t j = 0; j < cum_len; ++j)
      for (int64_t i = 0; i <= j - exclusive; ++i) {
        // Reverse mirrors both indices, so length 3 gives rows 111, 011, 001 and each output sums
        // from its own position to the end.
        const int64_t row = reverse ? cum_len - 1 - j : j, col = reverse ? cum_len - 1 - i : i;
        w[row * cum_len + col] = 1.0f;
      }
  } else {
    for (int64_t a : *axes) {
      if (a < 0)
        return decline(Cond("axes"), "the reduce axis {} is negative, and the subscripts are written for axes from 0",
                       a);
      if (a >= r)
        return decline(Cond("axes"),
                       "the reduce axis {} is outside the data's rank {}, so it names no subscript to sum", a, r);
      // The set drops repeated axes, so an axis listed twice gets one letter and one weight
      // dimension.
      reduced.insert(a);
    }
    // One pass in axis order keeps equation_l2 and weight_shape aligned. Data [2, 3, 4] reduced
    // over 0 and 2 gives "ac" with shape [2, 4], and "b" for the result.
    Shape weight_shape;
    for (int64_t k = 0; k < r; ++k) {
      if (!reduced.count(k)) {
        equation_r += equation_l1[k];
        continue;
      }
      if (!(*in_dims)[k].has_value())
        return decline(Cond("axes"),
                       "the reduced axis {} of '{}' has no fixed size, so the ones weight cannot be shaped", k,
                       nod.input(0));
      equation_l2 += equation_l1[k];
      weight_shape.push_back((*in_dims)[k].value());
    }
    // Only a full reduction needs an extra letter, so rank 26 still passes when some axis is kept.
    if (r + (equation_r.empty() ? 1 : 0) > 26)
      return decline(Cond("rank"), "rank {} leaves no letter of the 26 for the result, so no equation can be written",
                     r);
    int64_t n = 1;
    for (int64_t s : weight_shape)
      if (__builtin_mul_overflow(n, s, &n))
        return decline(Cond("shape"),
                       "the ones weight of shape {} has more elements than an int64 counts, so it cannot be made",
                       weight_shape);
    // An empty axis list ends here too, since the product over no sizes is 1.
    if (n == 1) return decline(Cond("form"), "the weight would hold one element: nothing is reduced");
    if (!weight_fits(n, 1, 4))
      return decline(Cond("constant"),
                     "a weight of {} elements would pass the cap of 2^32 bytes, too large a constant to add", n);
    // The mean over axes of 3 and 4 elements uses 1/12 throughout. The division is done in double
    // and rounded to float once.
    const float value = nod.op_type() == "ReduceMean" ? static_cast<float>(1.0 / static_cast<double>(n)) : 1.0f;
    weight = filled(DType::float32, weight_shape, value);
  }
  std::string equation = equation_l1 + "," + equation_l2 + "->" + equation_r;
  // With every axis reduced the result would have no subscript. A trailing dimension of 1 on the
  // weight supplies one: for data [2, 3] the weight goes from [2, 3] to [2, 3, 1], the equation is
  // "ab,abc->c" and the Einsum yields shape [1].
  if (equation_r.empty()) {
    Shape s = weight.shape();
    s.push_back(1);
    weight = weight.reshape(s);
    const char new_axis_chr = static_cast<char>('a' + r);
    equation = equation_l1 + "," + equation_l2 + new_axis_chr + "->" + new_axis_chr;
  }
  const bool keepdims = !cumsum && int_attr(ir, nod, "keepdims").value_or(1) != 0;
  std::optional<Shape> out_shape;
  // ONNX infers no sizes for an Einsum: written straight to the result, it would leave a
  // dimension that is not fixed without a name, and the graph's shape record would lose it.
  if (!keepdims && !known_dims(ir, nod.output(0)))
    return decline(Cond("shape"),
                   "the shape of '{}' is not known in sizes, and the Einsum that would write it keeps none",
                   nod.output(0));
  // The Reshape takes its target as a constant, so every size of the result must be known.
  if (keepdims) {
    out_shape = known_dims(ir, nod.output(0));
    if (!out_shape)
      return decline(Cond("shape"),
                     "the shape of '{}' is not known, so the Reshape that keeps the reduced axes has no target",
                     nod.output(0));
  }
  Patch p(ir);
  const std::string einsum_out =
      p.op("Einsum", {nod.input(0), weight}, {.name = nod.name(), .attrs = {{"equation", equation}}});
  if (keepdims) {
    // The Einsum's own output lacks the reduced axes. With keepdims the result has the data's
    // rank, so k indexes both: [2, 1, 4] without axis 1 leaves [2, 4]. A full reduction records
    // the [1] made above.
    DimList new_out_shape;
    for (int64_t k = 0; k < r; ++k)
      if (!reduced.count(k)) new_out_shape.push_back((*out_dims)[k]);
    if (equation_r.empty()) new_out_shape = {Dim(1)};
    p.set_shape(einsum_out, new_out_shape, ir.get_dtype(nod.output(0)));
    p.op("Reshape", {einsum_out, *out_shape}, {.outputs = nod.output()});
  } else {
    // No Reshape follows, so the Einsum itself must write the original result name for its
    // readers. This relies on the Einsum still being the last node added.
    p.added().back().set_output(0, nod.output(0));
  }
  p.remove(nod);
  return p;
}

// GatherElements(x [2, 3, 4], constant idx [2, 5, 4], axis 1)  ->  Einsum(x, one-hot [2, 5, 4, 3]) "abc,adcb->adc"
RuleResult _p_gatherelements_to_einsum(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  // Each output element becomes a sum over the gathered axis in which the one-hot weight leaves a
  // single term.
  const onnx::NodeProto& ge = *nodes[0];
  int64_t axis = int_attr(ir, ge, "axis").value_or(0);
  const std::optional<Array> indices = ir.get_const(ge.input(1));
  if (!indices)
    return decline(Cond("shape"), "the indices '{}' are computed, so the one-hot weight is not known", ge.input(1));
  const auto feature_shape = known_dims(ir, ge.input(0));
  if (!feature_shape || feature_shape->empty())
    return decline(Cond("shape"), "'{}' has no known shape of rank 1 or more, so it has no subscripts to write",
                   ge.input(0));
  const Shape& indices_shape = indices->shape();
  if (indices_shape.empty())
    return decline(Cond("axes"), "the indices '{}' are a scalar, so they pick along no axis", ge.input(1));
  const int64_t r = static_cast<int64_t>(feature_shape->size());
  if (static_cast<int64_t>(indices_shape.size()) != r)
    return decline(Cond("rank"), "the indices '{}' are of rank {}, not the data's {}, so they pair with no element",
                   ge.input(1), indices_shape.size(), r);
  if (axis < -r || axis >= r)
    return decline(Cond("axes"), "the axis {} is outside the data's rank {}, so it names no axis to gather along", axis,
                   r);
  if (axis < 0) axis += r;
  if (r + 1 > 26)
    return decline(Cond("rank"),
                   "rank {} leaves no letter of the 26 for the gathered subscript, so no equation can be written", r);
  // Off the gathered axis, data and weight share their letters in the equation, so those sizes
  // must be equal. On the axis itself they may differ, as 3 and 5 do in the example above.
  for (int64_t k = 0; k < r; ++k)
    if (k != axis && (*feature_shape)[k] != indices_shape[k])
      return decline(Cond("axes"),
                     "the data {} and the indices {} differ in size on axis {} outside the gathered axis {}, so the "
                     "one-hot weight would not line up",
                     *feature_shape, indices_shape, k, axis);
  const int64_t D = (*feature_shape)[axis];
  // An unrecorded type counts as float64 from here on, for the type check, the size cap and the
  // weight.
  const DType dtype = ir.get_dtype(ge.input(0)).value_or(DType::float64);
  // The Einsum becomes a uxMatMul of the data and the one-hot weight.
  if (!in_mask(kernels::kUxMatMulTypes, dtype))
    return decline(Cond("dtype"), "'{}' is of element type {}, which the matrix product does not take", ge.input(0),
                   dtype_name(dtype));
  // The weight holds D elements per index: indices [2, 5, 4] and D = 3 make 40 x 3 float32
  // elements, or 480 bytes.
  if (!weight_fits(indices->size(), D, static_cast<int64_t>(itemsize(dtype))))
    return decline(Cond("constant"),
                   "a one-hot weight of {} x {} would pass the cap of 2^32 bytes, too large a constant to add",
                   indices->size(), D);
  std::vector<int64_t> picked(static_cast<size_t>(indices->size()));
  for (int64_t i = 0; i < indices->size(); ++i) {
    const int64_t v = indices->at<int64_t>(i);
    // The range is tested before wrapping, so for D = 3 the values -3 to 2 pass and -1 becomes 2.
    // Each entry of picked is then a valid column.
    if (v < -D || v >= D)
      fail("GatherElements({}): index {} is out of bounds for axis {} with size {}!", ge.name(), v, axis, D);
    picked[i] = v < 0 ? v + D : v;
  }
  // D goes last, so the weight is one row of D elements per index, in the order of the indices.
  Array onehot(DType::float32, [&] {
    Shape s = indices_shape;
    s.push_back(D);
    return s;
  }());
  float* w = onehot.mutable_data<float>();
  // With D = 3, flat index 7 that picks 2 sets element 7 * 3 + 2 = 23. Repeated picks do not
  // collide, since every index has its own row.
  for (size_t i = 0; i < picked.size(); ++i) w[static_cast<int64_t>(i) * D + picked[i]] = 1.0f;
  const std::string equation_p1 = letters(r);
  std::string equation_p3 = equation_p1;
  equation_p3[axis] = static_cast<char>('a' + r);
  // The axis letter comes last to match the weight's last dimension: for rank 3 and axis 1 the
  // parts are "abc", "adcb" and "adc".
  const std::string equation_p2 = equation_p3 + equation_p1[axis];
  Patch p(ir);
  // Both Einsum inputs must share one type, so the float32 one-hot is cast when the data's type
  // differs. The output keeps its name, so its readers stay connected.
  p.op("Einsum", {ge.input(0), dtype == DType::float32 ? onehot : onehot.astype(dtype)},
       {.outputs = ge.output(0),
        .name = ge.name() + "_2einsum",
        .attrs = {{"equation", equation_p1 + "," + equation_p2 + "->" + equation_p3}}});
  p.remove(ge);
  return p;
}

}  // namespace vexa::rules
