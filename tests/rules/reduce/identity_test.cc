// Nodes that compute nothing: each op type's identity and its near misses, the shape guard,
// inputs that only broadcast, and the bypass of a graph output in both directions.
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

// Checks that nodes which hand their data on unchanged are removed, and that near misses, alike
// but for one property, stay. Most models put the tested op between a Relu and a Neg, so it reads
// a computed tensor and writes an inner one; in them the Relu is n0 and writes t0, the op is n1
// and writes t1, and range records and checks rely on those names. The first test goes through the
// op types one by one. The second follows what happens to readers and graph outputs once a node is
// bypassed, and the last runs the shared removal function alone on global poolings.
const Shape k4 = {1, 3, 4, 4};

// The constants are float32 like the data of the chains, because ONNX wants both operands of an
// Add or Mul in one type.
Array full(const Shape& shape, float v) {
  Array a(DType::float32, shape);
  for (float& x : a.mutable_values<float>()) x = v;
  return a;
}
// The neutral operand for Add and Sub, but only by value: zeros of [1, 3, 4, 4] added to data of
// [1, 1, 4, 4] still widen it to three channels, so such a node can't go.
Array zeros(const Shape& shape) { return full(shape, 0); }
// Neutral for Mul, and the scale and variance of an identity BatchNormalization. In the Where rows
// it is the branch that differs from the data.
Array ones(const Shape& shape) { return full(shape, 1); }
// The pattern repeats over the elements in storage order: {1} gives all true, {0} all false, and
// {1, 0} alternates. It must hold at least one value, since its size is the divisor of the modulo
// below.
Array bools(const Shape& shape, std::vector<float> pattern) {
  Array a = full(shape, 0);
  auto v = a.mutable_values<float>();
  for (size_t i = 0; i < v.size(); ++i) v[i] = pattern[i % pattern.size()];
  // The values are filled in as floats and converted at the end, where 1 becomes true and 0 false.
  return a.astype(DType::bool_);
}

// x -> Relu -> op(t0, inputs) -> Neg -> y; with `at_output` the op writes y.
onnx::ModelProto around(Dims x, const std::string& op, std::vector<In> inputs = {},
                        std::vector<onnx::AttributeProto> attrs = {}, bool at_output = false, int64_t opset = 13) {
  // Opset 13 fits the default rows: there ReduceMean still has its axes as an attribute while
  // ReduceSum already takes them as an input. Rows that need another form of an operator pass
  // their own opset.
  Chain c(std::move(x), kF, opset);
  // The Relu gives the tested op an input with a producer, which the bypass needs when it has to
  // rename a graph output. It also means the data is never negative, which the Relu of a Relu row
  // relies on.
  c.op("Relu").op(op, std::move(inputs), std::move(attrs));
  // Without the Neg the tested op is the last in the chain and writes the graph output.
  if (!at_output) c.op("Neg");
  return c.build();
}

// The chain up to Relu, then `computed` = Identity(constant `value`), then op reading it
// where `inputs` name it: a parameter that is no constant.
onnx::ModelProto computed(Dims x, const std::string& op, std::vector<In> inputs, const Array& value,
                          std::vector<onnx::AttributeProto> attrs = {}) {
  Chain c(std::move(x));
  c.constant("param", value);
  // The Identity goes straight to the builder c.b and not through c.op, so the chain's current
  // tensor is still x when the Relu is added. The value equals the constant, and only the lack of
  // a stored constant can make the rule decline.
  c.b.node("Identity", {"param"}, {"computed"}, "id_param");
  c.op("Relu").op(op, std::move(inputs), std::move(attrs)).op("Neg");
  return c.build();
}

// Takes the row by value and returns it, so that it can wrap a row_fires or row_declines call
// inside the table.
RuleCase with_tab(RuleCase c, QuantTab tab) {
  c.quant_tab = std::move(tab);
  return c;
}

onnx::ModelProto dtype_cast(const char* i, const char* o) {
  return around(k4, "uxDtypeCast", {}, {attr("i_dtype", i), attr("o_dtype", o)});
}

// Data [2, 3] of zeros scattered with the Relu's output at `indices`.
onnx::ModelProto scatter(const Array& data, const Array& indices, const char* reduction = "none") {
  // The data under test is the last input, the updates, and not the first. Removing the node means
  // that its output equals the updates, which needs every position written once and in order. Over
  // zeros, adding gives the same as overwriting, while multiplying would give zeros. The reduction
  // attribute needs opset 16.
  return around({2, 3}, "ScatterND", {cst("data", data), cst("idx", indices), data_in}, {attr("reduction", reduction)},
                false, 16);
}
// The index pairs (0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2), laid out as [2, 3, 2] so that
// each of the 2 x 3 updates has its own pair.
Array every_pair(bool swap_two = false) {
  std::vector<int64_t> v;
  for (int64_t i = 0; i < 2; ++i)
    for (int64_t j = 0; j < 3; ++j) v.insert(v.end(), {i, j});
  // Exchanges the first two pairs, giving (0, 1), (0, 0) and so on. All positions are still
  // covered once, but the first two updates land in each other's place, so a test for coverage
  // alone would wrongly accept it.
  if (swap_two) std::swap_ranges(v.begin(), v.begin() + 2, v.begin() + 2);
  return Array::from_vector(v, {2, 3, 2});
}

// With scale 1, bias 0 and mean 0 what remains is x / sqrt(var + eps). For a variance of 1 and
// epsilon 1e-9 the sum rounds to 1 in float32; 1e-5 gives a factor of about 0.999995 and 1e-3 one
// of about 0.9995, which both change the data.
onnx::ModelProto batch_norm(const Array& var, float eps = 1e-5f) {
  return around(k4, "BatchNormalization",
                {cst("s", ones({3})), cst("b", zeros({3})), cst("m", zeros({3})), cst("v", var)},
                {attr("epsilon", eps)});
}

TEST(IdentityRules, EachOpTypeAndItsNearMisses) {
  // Used against two inputs of 12 elements: [1, 3, 4] already has this shape, while [1, 12] really
  // is reshaped.
  const Array same_shape = int64s({1, 3, 4});
  Array var = ones({3});
  // Only the middle channel is off, so a rule that looked at the first element alone would miss
  // it.
  var.mutable_values<float>()[1] = 0.999f;
  // ONNX lists the pads of all axes at the start and then those at the end, so four axes need 8
  // entries. The parentheses matter: with braces this would be a list of the two values 8 and 0.
  const std::vector<int64_t> no_pads(8, 0);
  // Some near misses keep the shape and would pass a comparison of shapes alone. Swapping the two
  // axes of size 4 in [1, 4, 1, 4] reorders the data, and a Resize by 1.2 turns 4 into floor(4.8)
  // = 4 yet samples elsewhere. Pads of 1 and -1 on the channels leave 3 channels, but shifted by
  // one. Others would give the right values in the wrong shape, such as ones of [1, 3, 4, 4] times
  // data of [1, 3, 1, 4]. Expanding to all ones is an identity because Expand broadcasts both ways
  // and a 1 keeps the input's size.
  const RuleCase cases[] = {
      // The shape guard (the one test of Reshape, ReduceMean, ReduceSum).
      row_fires("Reshape to its own shape", "remove_invalid_reshape",
                around({1, 3, 4}, "Reshape", {cst("s", same_shape)}), {{"Reshape", 0}}),
      row_declines("Reshape to another shape", "remove_invalid_reshape",
                   around({1, 12}, "Reshape", {cst("s", same_shape)})),
      row_declines("Reshape of a scalar", "remove_invalid_reshape",
                   around({}, "Reshape", {cst("s", Array(DType::int64, {0}))})),
      row_fires("ReduceMean over a unit axis", "remove_invalid_reducemen",
                around({1, 3, 1, 4}, "ReduceMean", {}, {attr("axes", Ints{2}), attr("keepdims", 1)}),
                {{"ReduceMean", 0}}),
      row_declines("ReduceMean over a longer axis", "remove_invalid_reducemen",
                   around({1, 3, 2, 4}, "ReduceMean", {}, {attr("axes", Ints{2}), attr("keepdims", 1)})),
      row_fires("ReduceSum over a unit axis", "remove_invalid_reducesum",
                around({1, 3, 1, 4}, "ReduceSum", {cst("ax", int64s({2}))}, {attr("keepdims", 1)}), {{"ReduceSum", 0}}),
      row_declines("ReduceSum over a longer axis", "remove_invalid_reducesum",
                   around({1, 3, 2, 4}, "ReduceSum", {cst("ax", int64s({2}))}, {attr("keepdims", 1)})),
      // Transpose
      row_fires("Transpose of unit axes", "remove_invalid_transpose",
                around({1, 1, 1, 5}, "Transpose", {}, {attr("perm", Ints{0, 2, 1, 3})}), {{"Transpose", 0}}),
      row_declines("Transpose of equal sizes", "remove_invalid_transpose",
                   around({1, 4, 1, 4}, "Transpose", {}, {attr("perm", Ints{0, 3, 2, 1})}),
                   "reorders axes of other sizes than 1 (shape [1, 4, 1, 4])"),
      // Cast
      row_fires("Cast to its own type", "remove_invalid_cast", around(k4, "Cast", {}, {attr("to", kF)}), {{"Cast", 0}}),
      row_declines("Cast to float16 and back", "remove_invalid_cast",
                   [] {
                     // Neither Cast is to its own input's type. Dropping the pair as a whole would
                     // also be wrong, since float16 rounds most float32 values.
                     Chain c(k4);
                     c.op("Relu")
                         .op("Cast", {}, {attr("to", onnx::TensorProto::FLOAT16)})
                         .op("Cast", {}, {attr("to", kF)});
                     return c.build();
                   }()),
      // Slice
      row_fires("Slice of a whole axis", "remove_invalid_slice",
                around(k4, "Slice", {cst("st", int64s({0})), cst("en", int64s({3})), cst("ax", int64s({1}))}),
                {{"Slice", 0}}),
      row_fires("Slice of whole axes, steps [1, 1]", "remove_invalid_slice",
                around(k4, "Slice",
                       {cst("st", int64s({0, 0})), cst("en", int64s({3, 4})), cst("ax", int64s({1, 2})),
                        cst("sp", int64s({1, 1}))}),
                {{"Slice", 0}}),
      row_declines(
          "Slice reversing a unit axis", "remove_invalid_slice",
          around(k4, "Slice",
                 {cst("st", int64s({0})), cst("en", int64s({-1000})), cst("ax", int64s({0})), cst("sp", int64s({-1}))}),
          "steps by -1 (steps [-1]), so it reverses the data"),
      row_declines(
          "Slice of computed steps", "remove_invalid_slice",
          computed(k4, "Slice",
                   {cst("st", int64s({0})), cst("en", int64s({3})), cst("ax", int64s({1})), tensor("computed")},
                   int64s({1}))),
      // uxDtypeCast
      with_tab(row_fires("int8 to int8 of equal ranges", "remove_invalid_dtypecast", dtype_cast("int8", "int8"),
                         {{"uxDtypeCast", 0}}),
               range_records({{"t0", 1.0}, {"t1", 1.0}})),
      with_tab(row_declines("int8 to int8 of other ranges", "remove_invalid_dtypecast", dtype_cast("int8", "int8"),
                            Cond("requantises")),
               range_records({{"t0", 1.0}, {"t1", 2.0}})),
      with_tab(row_fires("int8 to int8 with one record", "remove_invalid_dtypecast", dtype_cast("int8", "int8"),
                         {{"uxDtypeCast", 0}}),
               range_records({{"t0", 1.0}})),
      row_declines("int8 to int16", "remove_invalid_dtypecast", dtype_cast("int8", "int16"), Cond("dtype")),
      with_tab(row_fires("float16 to float16 whatever the records", "remove_invalid_dtypecast",
                         dtype_cast("float16", "float16"), {{"uxDtypeCast", 0}}),
               range_records({{"t0", 1.0}, {"t1", 2.0}})),
      // Add, Sub, Mul
      row_fires("Add of zeros", "remove_invalid_add", around(k4, "Add", {cst("z", zeros(k4))}), {{"Add", 0}}),
      row_fires("Add of zeros first", "remove_invalid_add", around(k4, "Add", {cst("z", zeros(k4)), data_in}),
                {{"Add", 0}}),
      row_fires("Add of a zero [1]", "remove_invalid_add", around(k4, "Add", {cst("z", zeros({1}))}), {{"Add", 0}}),
      row_declines("Add of a zero [1] first", "remove_invalid_add", around(k4, "Add", {cst("z", zeros({1})), data_in})),
      // A small constant may be an eps that keeps a quotient finite.
      row_declines("Add of 1e-9", "remove_invalid_add", around(k4, "Add", {cst("z", full({1}, 1e-9f))}),
                   "a constant of zeros"),
      row_declines("Add of 1e-6", "remove_invalid_add", around(k4, "Add", {cst("z", full({1}, 1e-6f))})),
      row_declines("Add of two computed operands", "remove_invalid_add", around(k4, "Add", {data_in, data_in})),
      row_declines("Add of zeros first to an operand that broadcasts", "remove_invalid_add",
                   around({1, 1, 4, 4}, "Add", {cst("z", zeros(k4)), data_in}), "is not of the output's shape"),
      // ONNX records a VALID ceil_mode MaxPool over 4 with kernel 3, stride 3 as 2 long; the
      // operator gives 1, which the zeros then broadcast to 2.
      row_declines("Add of zeros to a MaxPool recorded of another length", "remove_invalid_add", [] {
        // The recorded length and the one that the pooling really gives disagree here. By the
        // recorded shape [6, 6, 2] the Add looks like an identity, but removing it would leave a
        // tensor of length 1 where its readers expect 2.
        Chain c({6, 6, 4});
        c.op("MaxPool", {},
             {attr("auto_pad", std::string("VALID")), attr("ceil_mode", int64_t{1}), attr("kernel_shape", Ints{3}),
              attr("strides", Ints{3})});
        // The zeros take the recorded length 2, so a comparison of recorded shapes finds nothing
        // wrong.
        c.op("Add", {cst("z", zeros({6, 6, 2}))}).op("Neg");
        return c.build();
      }(), Cond("recorded-size")),
      // The same pooling of stride 2 over the shape sets 5 and 4: 2 long in the first, 1 in
      // the second, which the zeros broadcast to 2.
      [] {
        // Here the recorded shape is right for the model as built: length 5 with kernel 3 and
        // stride 2 gives 2. Only the second set, of length 4, shows the difference, so the rule
        // has to look at each shape set and not just at the recorded one.
        RuleCase c = row_declines("Add of zeros to a MaxPool that the second shape set gives another length",
                                  "remove_invalid_add", [] {
                                    Chain c({6, 6, 5});
                                    c.op("MaxPool", {},
                                         {attr("auto_pad", std::string("VALID")), attr("ceil_mode", int64_t{1}),
                                          attr("kernel_shape", Ints{3}), attr("strides", Ints{2})});
                                    c.op("Add", {cst("z", zeros({6, 6, 2}))}).op("Neg");
                                    return c.build();
                                  }(),
                                  "in shape set 1");
        // The call above passes part of the message; this adds the name of the condition, which
        // the row before gives through Cond. The row then pins both.
        c.declines = "recorded-size";
        // Sets count from 0, so the message's "shape set 1" is the one of length 4. The first
        // repeats the input shape the model was built with.
        c.shape_sets = {{{"x", {6, 6, 5}}}, {{"x", {6, 6, 4}}}};
        return c;
      }(),
      row_fires("Sub of zeros", "remove_invalid_sub", around(k4, "Sub", {cst("z", zeros(k4))}), {{"Sub", 0}}),
      row_declines("Sub from zeros", "remove_invalid_sub", around(k4, "Sub", {cst("z", zeros(k4)), data_in})),
      row_fires("Mul by ones", "remove_invalid_mul", around(k4, "Mul", {cst("o", ones({1}))}), {{"Mul", 0}}),
      row_fires("Mul by ones first", "remove_invalid_mul", around(k4, "Mul", {cst("o", ones(k4)), data_in}),
                {{"Mul", 0}}),
      row_declines("Mul by 1.0001", "remove_invalid_mul", around(k4, "Mul", {cst("o", full({1}, 1.0001f))})),
      row_declines("Mul by ones first of an operand that broadcasts", "remove_invalid_mul",
                   around({1, 3, 1, 4}, "Mul", {cst("o", ones({1, 3, 4, 4})), data_in}),
                   "is not of the output's shape"),
      // Expand
      row_fires("Expand to ones", "remove_invalid_expand", around(k4, "Expand", {cst("s", int64s({1, 1, 1, 1}))}),
                {{"Expand", 0}}),
      row_declines("Expand to a shape of other entries", "remove_invalid_expand",
                   around({2, 3, 4, 4}, "Expand", {cst("s", int64s({2, 1, 1, 1}))})),
      row_declines("Expand to a computed shape", "remove_invalid_expand",
                   computed(k4, "Expand", {tensor("computed")}, int64s({1, 1, 1, 1}))),
      // Concat, Split
      row_fires("Concat of one input", "remove_invalid_concat", around(k4, "Concat", {}, {attr("axis", 1)}),
                {{"Concat", 0}}),
      row_declines("Concat of two inputs, one empty", "remove_invalid_concat",
                   around(k4, "Concat", {cst("e", zeros({1, 0, 4, 4}))}, {attr("axis", 1)}),
                   "has 2 inputs, so its output joins them"),
      row_fires("Split into one output", "remove_invalid_split", around(k4, "Split", {}, {attr("axis", 1)}),
                {{"Split", 0}}),
      row_declines("Split with its sizes input", "remove_invalid_split",
                   around(k4, "Split", {cst("sp", int64s({3}))}, {attr("axis", 1)})),
      // Resize
      row_fires("Resize to its own shape", "remove_invalid_resize",
                around(k4, "Resize", {tensor(""), cst("sc", floats({1, 1, 1, 1}))}), {{"Resize", 0}}),
      row_declines("Resize in mode tf_half_pixel_for_nn", "remove_invalid_resize",
                   around(k4, "Resize", {tensor(""), cst("sc", floats({1, 1, 1, 1}))},
                          {attr("coordinate_transformation_mode", "tf_half_pixel_for_nn")}),
                   Cond("mode")),
      row_fires("Resize to its own sizes, align_corners", "remove_invalid_resize",
                around(k4, "Resize", {tensor(""), tensor(""), cst("sz", int64s({1, 3, 4, 4}))},
                       {attr("mode", "linear"), attr("coordinate_transformation_mode", "align_corners")}),
                {{"Resize", 0}}),
      row_fires("Resize to its own sizes, the scales empty", "remove_invalid_resize",
                around(k4, "Resize",
                       {cst("roi", Array(DType::float32, {0})), cst("sc", Array(DType::float32, {0})),
                        cst("sz", int64s({1, 3, 4, 4}))}),
                {{"Resize", 0}}),
      row_fires("Resize of opset 10 by scales of 1", "remove_invalid_resize",
                around(k4, "Resize", {cst("sc", floats({1, 1, 1, 1}))}, {}, false, 10), {{"Resize", 0}}),
      // floor(4 * 1.2) = 4: the shape stays, but each output pixel samples between input pixels.
      row_declines("Resize by 1.2 to its own shape, linear", "remove_invalid_resize",
                   around(k4, "Resize", {tensor(""), cst("sc", floats({1, 1, 1.2f, 1.2f}))}, {attr("mode", "linear")}),
                   Cond("scale")),
      row_declines("Resize by 1.2 to its own shape, nearest", "remove_invalid_resize",
                   around(k4, "Resize", {tensor(""), cst("sc", floats({1, 1, 1.2f, 1.2f}))}), Cond("scale")),
      row_declines("Resize of computed scales", "remove_invalid_resize",
                   [] {
                     // Built by hand and not with computed, because the output's shape has to be
                     // passed to build and no Neg follows.
                     Chain c(k4);
                     c.constant("param", floats({1, 1, 1, 1}));
                     c.b.node("Identity", {"param"}, {"computed"}, "id_param");
                     // The empty tensor name leaves out the optional roi, so the scales stand in
                     // their place as the third input.
                     c.op("Relu").op("Resize", {tensor(""), tensor("computed")});
                     // The shape of y is stated outright, as the scales that determine it come
                     // from a node. It equals the input's shape, so the shape alone gives no
                     // ground to decline.
                     return c.build("y", Dims{1, 3, 4, 4});
                   }(),
                   "the scales of 'n1' are computed"),
      // Pad
      row_fires("Pad of zeros", "remove_invalid_pad", around(k4, "Pad", {cst("p", int64s(no_pads))}), {{"Pad", 0}}),
      row_declines("Pad of 1 and -1", "remove_invalid_pad",
                   around(k4, "Pad", {cst("p", int64s({0, 1, 0, 0, 0, -1, 0, 0}))})),
      row_declines("Pad of computed pads", "remove_invalid_pad",
                   computed(k4, "Pad", {tensor("computed")}, int64s(no_pads))),
      // Where
      row_fires("Where all true", "remove_invalid_where",
                around(k4, "Where", {cst("c", bools(k4, {1})), data_in, cst("o", ones(k4))}), {{"Where", 0}}),
      row_fires("Where all false", "remove_invalid_where",
                around(k4, "Where", {cst("c", bools(k4, {0})), cst("o", ones(k4)), data_in}), {{"Where", 0}}),
      row_declines("Where of both values", "remove_invalid_where",
                   around(k4, "Where", {cst("c", bools(k4, {1, 0})), data_in, cst("o", ones(k4))}),
                   Cond("condition")),
      row_declines("Where of a computed condition", "remove_invalid_where",
                   computed(k4, "Where", {tensor("computed"), data_in, cst("o", ones(k4))}, bools(k4, {1}))),
      row_declines("Where all true of a branch that broadcasts", "remove_invalid_where",
                   around({1, 1, 4, 4}, "Where", {cst("c", bools(k4, {1})), data_in, cst("o", ones(k4))}),
                   "is not of the output's shape"),
      // Relu
      row_fires("Relu of a Relu", "remove_invalid_relu", around(k4, "Relu"), {{"Relu", 1}}),
      row_declines("Relu of a Neg", "remove_invalid_relu",
                   [] {
                     // Neg turns positive values negative, so the Relu after it does change data.
                     Chain c(k4);
                     c.op("Neg").op("Relu");
                     return c.build();
                   }()),
      row_declines("Relu of a graph input", "remove_invalid_relu",
                   [] {
                     // Nothing is known about the sign of a graph input, so its Relu has to stay,
                     // even though the same op after another Relu could go.
                     Chain c(k4);
                     c.op("Relu").op("Neg");
                     return c.build();
                   }()),
      // ScatterND
      row_fires("ScatterND of every position", "remove_invalid_scatternd", scatter(zeros({2, 3}), every_pair()),
                {{"ScatterND", 0}}),
      row_fires("ScatterND of every position, adding", "remove_invalid_scatternd",
                scatter(zeros({2, 3}), every_pair(), "add"), {{"ScatterND", 0}}),
      row_fires("ScatterND of every row", "remove_invalid_scatternd",
                scatter(zeros({2, 3}), Array::from_vector(std::vector<int64_t>{0, 1}, {2, 1})), {{"ScatterND", 0}}),
      row_declines("ScatterND multiplying", "remove_invalid_scatternd", scatter(zeros({2, 3}), every_pair(), "mul"),
                   "is 'mul', not 'none' or 'add'"),
      row_declines("ScatterND of two pairs swapped", "remove_invalid_scatternd",
                   scatter(zeros({2, 3}), every_pair(true)), "comes in row-major order"),
      row_declines("ScatterND over data of a non-zero", "remove_invalid_scatternd",
                   scatter(full({2, 3}, 0.5f), every_pair())),
      // BatchNormalization
      row_fires("BatchNormalization of identity statistics, epsilon 1e-9", "remove_invalid_bn",
                batch_norm(ones({3}), 1e-9f), {{"BatchNormalization", 0}}),
      row_declines("BatchNormalization of identity statistics, epsilon 1e-5, which scales by 1 - 5e-6",
                   "remove_invalid_bn", batch_norm(ones({3})), Cond("epsilon")),
      row_declines("BatchNormalization of a variance 0.999", "remove_invalid_bn", batch_norm(var)),
      row_declines("BatchNormalization of epsilon 1e-3, which scales", "remove_invalid_bn",
                   batch_norm(ones({3}), 1e-3f), Cond("epsilon")),
      // MaxPool, AveragePool
      row_fires("MaxPool 1 x 1", "remove_invalid_maxpool",
                around(k4, "MaxPool", {}, {attr("kernel_shape", Ints{1, 1})}), {{"MaxPool", 0}}),
      row_declines("MaxPool of kernel [1]", "remove_invalid_maxpool",
                   around({1, 3, 4}, "MaxPool", {}, {attr("kernel_shape", Ints{1})})),
      row_declines("MaxPool 1 x 1 of dilations 2", "remove_invalid_maxpool",
                   around(k4, "MaxPool", {}, {attr("kernel_shape", Ints{1, 1}), attr("dilations", Ints{2, 2})}),
                   "are [2, 2], not [1, 1], so it is not one element per window"),
      row_fires("AveragePool 1 x 1", "remove_invalid_avgpool",
                around(k4, "AveragePool", {}, {attr("kernel_shape", Ints{1, 1})}), {{"AveragePool", 0}}),
      row_declines("AveragePool of kernel [1]", "remove_invalid_avgpool",
                   around({1, 3, 4}, "AveragePool", {}, {attr("kernel_shape", Ints{1})})),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// The bypass: readers of the output read the carrier; a graph output keeps its name, the
// carrier's producer writing it, unless the carrier has no producer or is a graph output.
TEST(IdentityRules, BypassOfReadersAndGraphOutputs) {
  // A Reshape to its own shape stands in for all removable nodes here, because these rows are
  // about the rewiring and not about the match.
  const std::string key = "remove_invalid_reshape";
  const Array same = int64s({1, 3, 4});
  // The first three rows remove the node: once as writer of the graph output, once with two uses
  // in one reader, once with no reader. The others decline because the name y has to survive and
  // there is no producer free to take it over: the data comes from a graph input, is a graph
  // output itself or, in the Where row, is the constant of ones that the all-true condition
  // selects.
  const RuleCase cases[] = {
      {.name = "graph output: the producer writes it, its other reader reads it",
       .model =
           [&] {
             Chain c({1, 3, 4});
             // The side Neg is a second reader of the Relu's output t0, next to the Reshape that
             // writes y.
             c.op("Relu").side("Neg").op("Reshape", {cst("s", same)});
             return c.build();
           }(),
       .op_counts = {{"Reshape", 0}},
       .fired = {key},
       .passes = std::vector<std::string>{key},
       .check =
           [](const IRGraph& ir) {
             // Callers know the graph output by its name, so it is the inner tensor t0 that gives
             // way and the Relu now writes y.
             EXPECT_EQ(node_of(ir, "n0").output(0), "y");
             // With t0 gone, its other reader must be moved to y as well, or it would read a
             // tensor that no node writes.
             EXPECT_EQ(node_of(ir, "side_side").input(0), "y");
           }},
      {.name = "a reader of the output at two inputs",
       .model =
           [&] {
             Chain c({1, 3, 4});
             // The Add names the Reshape's output twice. Both uses have to be replaced; changing
             // just the first would leave the second pointing at a removed tensor.
             c.op("Relu").op("Reshape", {cst("s", same)}).op("Add", {data_in, data_in});
             return c.build();
           }(),
       .op_counts = {{"Reshape", 0}},
       .fired = {key},
       .passes = std::vector<std::string>{key},
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(inputs_of(node_of(ir, "n2")), (Names{"t0", "t0"}));
           }},
      {.name = "an output nothing reads",
       .model =
           [&] {
             Chain c({1, 3, 4});
             c.op("Relu").constant("s", same);
             // Added through c.b so that the chain doesn't advance: the Neg below still reads t0,
             // and the output named dead has no reader.
             c.b.node("Reshape", {"t0", "s"}, {"dead"}, "dead");
             c.op("Neg");
             return c.build();
           }(),
       .op_counts = {{"Reshape", 0}},
       .fired = {key},
       .passes = std::vector<std::string>{key}},
      row_declines(
          "graph output from a graph input", key,
          [&] {
            Chain c({1, 3, 4});
            // The Reshape joins x directly to y. Both are names of the graph's interface, so
            // neither can be replaced by the other.
            c.op("Reshape", {cst("s", same)});
            return c.build();
          }(),
          Cond("bypass_output")),
      row_declines(
          "graph output from another graph output", key,
          [&] {
            Chain c({1, 3, 4});
            // output_here makes t0 a graph output too. The Relu can't write one tensor under two
            // names, so the Reshape has to stay to supply the second.
            c.op("Relu").output_here().op("Reshape", {cst("s", same)});
            return c.build();
          }(),
          Cond("bypass_output")),
      row_declines("graph output from a constant", "remove_invalid_where",
                   around(k4, "Where", {cst("c", bools(k4, {1})), cst("o", ones(k4)), data_in}, {}, true),
                   Cond("bypass_output")),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// The conv module's global pooling rules hand over a 1 x 1 pooling.
TEST(IdentityRules, GlobalPoolingOfOnePixel) {
  // Over a single pixel the average and the maximum are both that pixel. For [1, 8, 2, 1] each
  // channel combines two values, so the node does real work.
  for (const char* op : {"GlobalAveragePool", "GlobalMaxPool"}) {
    // Both passes of the loop use the same row names, and the trace tells which op a failure
    // belongs to.
    SCOPED_TRACE(op);
    const RuleCase cases[] = {
        row_fires("of [1, 8, 1, 1]", "under_test", around({1, 8, 1, 1}, op), {{op, 0}}),
        row_declines("of [1, 8, 2, 1]", "under_test", around({1, 8, 2, 1}, op)),
    };
    // The function runs by itself here, registered for this op type, and the rows address it by
    // the key under_test. No other reduce rule can then take the node first and blur the result.
    run_rule_cases(cases, alone(op, rules::_p_remove_invalid_node));
  }
}

}  // namespace
}  // namespace vexa
