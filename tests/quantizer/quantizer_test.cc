// The quantiser's fills, constant records with the sparse check, the table of a
// quantisation-aware-trained model, the package settings and the check-mode record test.
#include <cmath>

#include "../common/quantizer_kit.h"
#include "vexa/vexa_compiler/vexa_compiler.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

// x -> Conv(w, b) -> c -> Relu -> r -> Conv(w2) -> out
onnx::ModelProto conv_chain(const Array& w) {
  // The other shapes fix what w may be: b has 4 values and w2 reads 4 channels, so w needs 4
  // output and 3 input channels. The pads of 1 let a 3x3 kernel keep the 8x8 size declared for the
  // output.
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 8, 8})
      .init("w", w)
      .init("b", random_array({4}, 2, -0.1f, 0.1f))
      .init("w2", random_array({2, 4, 1, 1}, 3))
      .node("Conv", {"x", "w", "b"}, {"c"}, "conv", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
      .node("Relu", {"c"}, {"r"}, "relu")
      .node("Conv", {"r", "w2"}, {"out"}, "conv2")
      .output("out", std::vector<int64_t>{1, 2, 8, 8})
      .build();
}

// The path is only stored in the map here; whether a dataset is opened depends on the fill, which
// lets a test pass a path that does not exist.
Map chain_meta(const std::string& dataset) {
  return inputs_meta(dataset, Map{{"x", input_record(0, {1, 3, 8, 8}, 127.5, 64.0)}});
}

// The dataset path names no existing list, so the zero return of run stands for a fill that took
// its records from the graph and its constants alone. The first two cases are float throughout;
// the third quantises the weights and leaves the activations in float.
TEST(Fills, FloatTablesReadNoDataAndWeightOnlyQuantisesTheConstants) {
  struct Case {
    std::string dtype_a, dtype_w;
    bool quantised_weights;
  };
  for (const Case& c :
       {Case{"float16", "float16", false}, Case{"bfloat16", "float16", false}, Case{"float16", "int8", true}}) {
    SCOPED_TRACE(c.dtype_a + "/" + c.dtype_w);
    auto ir = graph_of(conv_chain(random_array({4, 3, 3, 3}, 1)));
    QuantParam p = float_param(c.dtype_a, c.dtype_w, chain_meta("/nonexistent/list.txt"));
    // This replaces the whole parameter set built just above, so the float16 activation dtype has
    // to be set after it; set earlier, it would be overwritten by the int8 one.
    if (c.quantised_weights) p = int8_param(chain_meta("/nonexistent/list.txt"), "channel");
    if (c.quantised_weights) p.dtype_a = QDtype::float16;
    Quantizer q(ir.get(), p);
    // The record is planted under a name the graph lacks, so no later step could overwrite it: it
    // disappears only if run drops the old table.
    q.quant_tab().insert_or_assign("stale", QuantRecord{{"name", "stale"}});
    EXPECT_EQ(q.run(chain_meta("/nonexistent/list.txt")), 0);
    EXPECT_FALSE(q.quant_tab().contains("stale"));  // every fill starts a new table
    for (const char* act : {"x", "c", "r", "out"}) {
      SCOPED_TRACE(act);
      const QuantRecord& r = q.quant_tab().at(act);
      // The parameter computation may legalise a float type, never to an integer one.
      EXPECT_THAT(get_text(r, qkey::dtype), ::testing::MatchesRegex("b?float(16|32)"));
      EXPECT_TRUE(is_empty_list(r, qkey::min));
      // An empty min together with an absent ori_min marks a range that was never measured; a
      // calibrated record carries both fields filled.
      EXPECT_FALSE(r.contains("ori_min"));
    }
    const QuantRecord& w = q.quant_tab().at("w");
    EXPECT_EQ(w.at("shape"), Value(List{4, 3, 3, 3}));
    if (c.quantised_weights) {
      EXPECT_EQ(w.at("qmethod"), Value("channel"));
      // w is [4, 3, 3, 3], so the channel method gives one range and one scale for each of its 4
      // output channels, even though the activations stay in float.
      EXPECT_EQ(reals(w, qkey::ori_min).size(), 4u);
      EXPECT_EQ(reals(w, qkey::scale).size(), 4u);
    } else {
      EXPECT_EQ(w.at("dtype"), Value(c.dtype_w));
      EXPECT_TRUE(is_empty_list(w, qkey::min));
      EXPECT_FALSE(w.contains("ori_min"));
    }
  }
}

// A constant of its own in each input-shape set (folded from a set's dimensions): its one
// record holds every set's values.
TEST(Fills, AConstantPerShapeSetTakesTheRangeOfEverySet) {
  // The model itself carries only the first set's values of k, 0.125 to 0.25. A range of -0.25 to
  // 0.5 can therefore come only from reading the second set as well.
  const onnx::ModelProto model = ModelBuilder(13)
                                     .input("x", std::vector<int64_t>{1, 4})
                                     .init("k", Array::from_vector(std::vector<float>{0.125f, 0.25f, 0.125f, 0.25f}))
                                     .node("Mul", {"x", "k"}, {"y"}, "mul")
                                     .output("y", std::vector<int64_t>{1, 4})
                                     .build();
  IRGraphOptions o;
  // One array per shape set, in the order of the sets given to update_dynamic_shapes below. The
  // two must agree in number: two arrays here, two dimension lists for x there.
  o.dynamic_diff = DynamicDiff{{"k", ArraySets{Array::from_vector(std::vector<float>{0.125f, 0.25f, 0.125f, 0.25f}),
                                               Array::from_vector(std::vector<float>{0.5f, -0.25f, 0.5f, 0.5f})}}};
  auto ir = graph_of(model, o);
  ir->update_dynamic_shapes(DynamicShapes{{"x", ShapeSets{DimList{1, 4}, DimList{1, 4}}}});
  // Empty input metadata is enough, because the test calls the constant pass directly and no
  // activation is measured.
  Quantizer q(ir.get(), int8_param({}));
  EXPECT_EQ(q._get_const_range(), 0);
  const QuantRecord& k = q.quant_tab().at("k");
  // The union over the sets: min(0.125, -0.25) = -0.25 and max(0.25, 0.5) = 0.5. Had each set
  // replaced the one before, the minimum would still match by luck of the order, so the order of
  // the arrays is not what is tested.
  EXPECT_EQ(reals(k, qkey::min), std::vector<double>{-0.25});
  EXPECT_EQ(reals(k, qkey::max), std::vector<double>{0.5});
}

// Unlike the float fills above, this one needs real samples, so the dataset is written to a
// temporary directory that must outlive the run. The graph is in check mode, the mode in which
// _optimize_param examines the types of the record fields.
TEST(Fills, CalibrationGivesEveryRecordItsParameters) {
  TempDir dir;
  auto ir = graph_of(conv_chain(random_array({4, 3, 3, 3}, 1)), {.settings = {.check = true}});
  const Map meta = chain_meta(write_dataset(dir, "cal", 3, 16, 16));
  Quantizer q(ir.get(), int8_param(meta));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(q.run(meta), 0);
  (void)::testing::internal::GetCapturedStderr();
  // The float32 input x is converted at the border: x_int8 takes its measured record.
  EXPECT_EQ(q.quant_tab().keys(), (std::vector<std::string>{"x", "c", "r", "out", "w", "b", "w2", "x_int8"}));
  EXPECT_EQ(get_text(q.quant_tab().at("x"), qkey::dtype), "float32");
  for (const auto& [name, r] : q.quant_tab()) {
    SCOPED_TRACE(name);
    // x itself stays float32, so it is left out of the parameter check; the scale and zero point
    // of the input belong to x_int8, which the loop does visit.
    if (name == "x") continue;
    // One value even for w with its 4 output channels: this run quantises per layer, where the
    // channel method would give 4.
    EXPECT_EQ(reals(r, qkey::scale).size(), 1u);
    EXPECT_EQ(get_ints(r, qkey::zero_point).size(), 1u);
  }
  // Relu's output is never negative: its range starts at 0.
  EXPECT_EQ(reals(q.quant_tab().at("r"), qkey::ori_min), std::vector<double>{0.0});
  // A graph input is measured on its prepared values: (pixel - 127.5) / 64.
  EXPECT_GE(reals(q.quant_tab().at("x"), qkey::ori_min)[0], -127.5 / 64 - 1e-6);
  // With 8-bit pixels the extremes are (0 - 127.5) / 64 = -1.9921875 and (255 - 127.5) / 64 =
  // 1.9921875. Raw pixels would reach far beyond them; the 1e-6 allows for float rounding.
  EXPECT_LE(reals(q.quant_tab().at("x"), qkey::ori_max)[0], 127.5 / 64 + 1e-6);
}

TEST(ConstRange, OneRecordAtFirstQuantisedUseWithTheSparseCheck) {
  // Half of the weight's elements are zero: the sparse engines take it.
  Array sparse = random_array({4, 3, 3, 3}, 4, 0.1f, 1.0f);
  auto v = sparse.mutable_values<float>();
  // The weight has 4 * 3 * 3 * 3 = 108 elements and this clears 54 of them. The random values
  // start at 0.1, so none of the remaining ones is zero and the share is exactly one half.
  for (size_t i = 0; i < v.size(); i += 2) v[i] = 0;
  struct Case {
    std::string target;
    bool sparse_infer;
    std::string qtype;
    bool has_sparse;
  };
  // Both conditions are needed: the same weight is marked sparse, and turned from asym to sym,
  // only with sparse_infer on the v2 target. Dropping either one leaves an ordinary asym record
  // without the sparse field.
  for (const Case& c :
       {Case{"v2", true, "sym", true}, Case{"lite", true, "asym", false}, Case{"v2", false, "asym", false}}) {
    SCOPED_TRACE(c.target + (c.sparse_infer ? " sparse_infer" : ""));
    auto ir =
        graph_of(conv_chain(sparse), {.settings = {.npu_target = *parse_enum<NpuTarget>(std::string_view(c.target))}});
    QuantParam p = int8_param({}, "channel");
    p.sparse_infer = c.sparse_infer;
    Quantizer q(ir.get(), p);
    // The compiler has to be set before the constant pass, which consults it while it builds the
    // records of convolution weights.
    q.set_compiler(compiler_queries());
    q._get_const_range();
    const QuantRecord& w = q.quant_tab().at("w");
    EXPECT_EQ(w.at("qtype"), Value(c.qtype));
    EXPECT_EQ(w.contains("sparse"), c.has_sparse);
    if (c.has_sparse) {
      EXPECT_EQ(w.at("sparse"), Value(1));
      // The vectors compare in order, so this also fixes where the fields stand: sparse comes
      // after shape and before the original range. A field added or moved in the record changes
      // this list.
      EXPECT_EQ(w.keys(), (std::vector<std::string>{"name", "dtype", "qmethod", "qtype", "min", "max", "scale",
                                                    "zero_point", "shape", "sparse", "ori_min", "ori_max"}));
    }
    // The decision is made per weight, not per model: w2 is fed to a Conv in the same graph, with
    // the same settings, and gets no sparse field.
    EXPECT_EQ(q.quant_tab().at("w2").contains("sparse"), false);  // dense
  }
  // The check asks the compiler; a quantiser without one refuses rather than guessing.
  {
    auto ir = graph_of(conv_chain(sparse), {.settings = {.npu_target = NpuTarget::v2}});
    QuantParam p = int8_param({}, "channel");
    p.sparse_infer = true;
    Quantizer q(ir.get(), p);
    EXPECT_EQ(error_of([&] { q._get_const_range(); }),
              "The sparse check of convolution weights needs the compiler bridge!");
  }

  // A constant shared by a Mul (per-layer only) and a Conv: the first use in graph order decides.
  auto shared = ModelBuilder(13)
                    .input("x", std::vector<int64_t>{1, 2, 1, 1})
                    .init("k", Array::from_vector(std::vector<float>{-1, 2, 3, -4}).reshape({2, 2, 1, 1}))
                    .node("Mul", {"x", "k"}, {"m"}, "mul")
                    .node("Conv", {"m", "k"}, {"out"}, "conv")
                    .output("out", std::vector<int64_t>{2, 2, 1, 1})
                    .build();
  auto ir = graph_of(shared);
  Quantizer q(ir.get(), int8_param({}, "channel"));
  q._get_const_range();
  // The constant pass makes no activation records, and the two uses of k share a single one.
  ASSERT_EQ(q.quant_tab().keys(), std::vector<std::string>{"k"});
  EXPECT_EQ(q.quant_tab().at("k").at("qmethod"), Value("layer"));
  // Per channel, the rows {-1, 2} and {3, -4} would give the two minima -1 and -4. The single -4
  // confirms that the Mul's layer method won over the requested channel method.
  EXPECT_EQ(reals(q.quant_tab().at("k"), qkey::min), std::vector<double>{-4.0});

  // Without range computation a float16 record keeps empty ranges.
  Quantizer f(ir.get(), float_param("float16", "float16"));
  // The second quantiser works on the graph the first has already processed but has a table of its
  // own, so the range measured above must not show up in its record.
  f._get_const_range(false);
  EXPECT_TRUE(is_empty_list(f.quant_tab().at("k"), qkey::min));
  EXPECT_FALSE(f.quant_tab().at("k").contains("ori_min"));
}

// x -> Sigmoid -> s; Concat(inputs) -> c -> Relu -> out, where "g" is an empty constant.
onnx::ModelProto concat_model(const std::vector<std::string>& inputs) {
  // g has shape [1, 0, 8, 8] and adds no channels, so the output has 3 + 3 = 6 channels whether g
  // is listed or not. The caller's input list alone decides if g is used.
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 8, 8})
      .init("g", Array(DType::float32, Shape{1, 0, 8, 8}))
      .node("Sigmoid", {"x"}, {"s"}, "sig")
      .node("Concat", inputs, {"c"}, "cat", {attr("axis", int64_t{1})})
      .node("Relu", {"c"}, {"out"}, "relu")
      .output("out", std::vector<int64_t>{1, 6, 8, 8})
      .build();
}

TEST(ConstRange, AnEmptyConstantHasNoRangeAndItsConcatQuantisesAsWithoutIt) {
  TempDir dir;
  const Map meta = chain_meta(write_dataset(dir, "cal", 3, 8, 8));
  const auto table = [&](const std::vector<std::string>& inputs) {
    auto ir = graph_of(concat_model(inputs));
    Quantizer q(ir.get(), int8_param(meta));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(q.run(meta), 0);
    (void)::testing::internal::GetCapturedStderr();
    // The lambda returns the table by value. The quantiser and the graph end with the call, so a
    // reference to the table would dangle.
    return q.quant_tab();
  };
  // g appears twice, once in first place and once between the real inputs, so neither taking the
  // first input as the model for the others nor walking over adjacent pairs may trip on it.
  const QuantTab with = table({"g", "x", "g", "s"}), without = table({"x", "s"});
  EXPECT_FALSE(with.contains("g"));
  for (const char* name : {"x", "s", "c", "out"}) {
    SCOPED_TRACE(name);
    for (std::string_view key : {qkey::dtype, qkey::min, qkey::max, qkey::scale, qkey::zero_point})
      EXPECT_EQ(with.at(name).at(std::string(key)), without.at(name).at(std::string(key))) << key;
  }
}

// x -> Conv(w, b) -> c -> BatchNormalization(s, bb, m, v) -> y -> Relu -> r -> ArgMax -> am
onnx::ModelProto qat_model() {
  // The convolution has 2 output channels, which is why the statistics of the normalisation have 2
  // values and an annotation of y may hold two scales. ArgMax over axis 1 reduces these channels
  // to one, and its output holds int64 indices, not real values.
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 4, 4})
      .init("w", random_array({2, 3, 1, 1}, 1))
      .init("b", random_array({2}, 2))
      .init("s", Array::from_vector(std::vector<float>{1, 1}))
      .init("bb", Array::from_vector(std::vector<float>{0, 0}))
      .init("m", Array::from_vector(std::vector<float>{0.5f, -0.5f}))
      .init("v", Array::from_vector(std::vector<float>{1, 2}))
      .node("Conv", {"x", "w", "b"}, {"c"}, "conv")
      .node("BatchNormalization", {"c", "s", "bb", "m", "v"}, {"y"}, "bn")
      .node("Relu", {"y"}, {"r"}, "relu")
      .node("ArgMax", {"r"}, {"am"}, "argmax", {attr("axis", int64_t{1})})
      .output("r", std::vector<int64_t>{1, 2, 4, 4})
      .output("am", std::vector<int64_t>{1, 1, 4, 4}, test::kI64)
      .build();
}

// Each annotation below takes a different path through _gen_quant_tab: range given, range derived,
// scale alone, float, and no record at all. The call consumes the entries it uses, so the table
// passed in is changed.
TEST(QatTable, RecordsFromTheAnnotations) {
  auto ir = graph_of(qat_model());
  Map x_rec = input_record(0, {1, 3, 4, 4}, 0, 1);
  x_rec.insert_or_assign("zero_point", List{128});
  x_rec.insert_or_assign("scale", List{0.5});
  QuantParam p{.dtype_w = QDtype::int8,
               .dtype_a = QDtype::int8,
               .qtype = QType::asym,
               .qmethod = QuantMethod::layer,
               .inputs_meta = inputs_meta("", Map{{"x", x_rec}})};
  Quantizer q(ir.get(), p);
  QuantTab qat;
  qat.insert_or_assign(
      "c", QuantRecord{{"dtype", "uint8"}, {"zero_point", List{128}}, {"min", List{-1.0}}, {"max", List{0.5}}});
  qat.insert_or_assign("w", QuantRecord{{"dtype", "int8"}, {"scale", List{0.5}}, {"zero_point", List{-1}}});
  qat.insert_or_assign("b", QuantRecord{{"dtype", "uint8"}, {"scale", List{0.5}}, {"zero_point", List{128}}});
  qat.insert_or_assign("y", QuantRecord{{"dtype", "int8"},
                                        {"scale", List{0.1, 0.2}},
                                        {"zero_point", List{0, 0}},
                                        {"min", List{-1.0}},
                                        {"qcoeff", "q"}});
  qat.insert_or_assign("r", QuantRecord{{"dtype", "int16"}, {"scale", List{0.25}}, {"narrow_range", true}});
  qat.insert_or_assign("m", QuantRecord{{"dtype", "float16"},
                                        {"min", List{-0.5}},
                                        {"max", List{0.5}},
                                        {"scale", List{1.0, 2.0}},
                                        {"qmethod", "layer"}});
  qat.insert_or_assign("am", QuantRecord{{"dtype", "int32"}});
  // The recorder has to exist before the call, as the warnings about leftover entries are read
  // from it at the end.
  test::LogRecorder log;
  EXPECT_EQ(q._gen_quant_tab(qat), 0);

  // Activations in the graph's operand order, constants at first use, then the mean.
  EXPECT_EQ(q.quant_tab().keys(), (std::vector<std::string>{"x", "r", "c", "y", "w", "b", "m"}));
  EXPECT_EQ(qat.keys(), std::vector<std::string>{"am"});  // only what matched no tensor stays
  const auto rec = [&](const char* k) { return Value(q.quant_tab().at(k)); };
  // uint8 becomes int8 on the same real range.
  EXPECT_EQ(rec("c"), Value(Map{{"name", "c"},
                                {"dtype", "int8"},
                                {"qtype", "asym"},
                                {"qmethod", "layer"},
                                {"min", List{-1.0}},
                                {"max", List{0.5}},
                                {"scale", List{}},
                                {"zero_point", List{0}},
                                {"narrow_range", false},
                                {"ori_min", List{-1.0}},
                                {"ori_max", List{0.5}}}));
  // A scale and zero point without a range give the range instead.
  EXPECT_EQ(reals(q.quant_tab().at("w"), qkey::min), std::vector<double>{-63.5});
  // real = (q - zero_point) * scale over the int8 range: (-128 + 1) * 0.5 = -63.5 and (127 + 1) *
  // 0.5 = 64.
  EXPECT_EQ(reals(q.quant_tab().at("w"), qkey::max), std::vector<double>{64.0});
  // Once the range is derived, the given scale is kept as ori_scale and scale itself is emptied,
  // ready for the later parameter computation.
  EXPECT_EQ(reals(q.quant_tab().at("w"), qkey::ori_scale), std::vector<double>{0.5});
  EXPECT_TRUE(is_empty_list(q.quant_tab().at("w"), qkey::scale));
  EXPECT_EQ(reals(q.quant_tab().at("b"), qkey::min), std::vector<double>{-64.0});
  // uint8 counts from 0 to 255: (0 - 128) * 0.5 = -64 and (255 - 128) * 0.5 = 63.5.
  EXPECT_EQ(reals(q.quant_tab().at("b"), qkey::max), std::vector<double>{63.5});
  // Two scales without a method: per channel; a min without a max is replaced too.
  EXPECT_EQ(q.quant_tab().at("y").at("qmethod"), Value("channel"));
  // -128 * 0.1 = -12.8 and -128 * 0.2 = -25.6. The annotated min of -1 is dropped, since a range
  // counts only when both ends are given.
  EXPECT_EQ(reals(q.quant_tab().at("y"), qkey::min), (std::vector<double>{-12.8, -25.6}));
  EXPECT_EQ(q.quant_tab().at("y").at("qcoeff"), Value("q"));
  // A scale without a zero point derives nothing.
  EXPECT_EQ(reals(q.quant_tab().at("r"), qkey::scale), std::vector<double>{0.25});
  EXPECT_TRUE(is_empty_list(q.quant_tab().at("r"), qkey::min));
  EXPECT_EQ(q.quant_tab().at("r").at("narrow_range"), Value(true));
  // BatchNormalization's mean has no quantised use; its entry makes a record of its own,
  // float16 taken as it stands, a given method kept over two scales.
  EXPECT_EQ(q.quant_tab().at("m").at("dtype"), Value("float16"));
  EXPECT_EQ(q.quant_tab().at("m").at("qmethod"), Value("layer"));
  // The graph input's range from its input record's zero point and scale.
  EXPECT_EQ(reals(q.quant_tab().at("x"), qkey::min), std::vector<double>{-64.0});
  EXPECT_EQ(reals(q.quant_tab().at("x"), qkey::max), std::vector<double>{63.5});
  // The input keeps its zero point of 128 as given, unlike c, whose 128 was moved to 0 with the
  // change to int8. Its dtype is still the empty string, meaning undecided.
  EXPECT_EQ(get_ints(q.quant_tab().at("x"), qkey::zero_point), std::vector<int64_t>{128});
  EXPECT_EQ(q.quant_tab().at("x").at("dtype"), Value(""));
  const std::vector<std::string> w = log.warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_THAT(w[0], ::testing::EndsWith("The qat_inf is not Empty!"));
  EXPECT_THAT(w[1], HasSubstr("qat_inf = {'am': {'dtype': 'int32'}}"));

  // An entry without a dtype is refused naming the tensor.
  QuantTab no_dtype;
  no_dtype.insert_or_assign("c", QuantRecord{{"scale", List{0.5}}});
  EXPECT_THAT(error_of([&] { q._gen_quant_tab(no_dtype); }), HasSubstr("qat_inf['c'] has no 'dtype'!"));
}

// Only c is annotated, with a range but no scale. load_qat_inf goes further than _gen_quant_tab:
// it also computes the scale of c and settles the dtype of y, which had no entry.
TEST(QatTable, TheFillEndsWithUndecidedDtypesInFloat16AndParameters) {
  auto ir = graph_of(qat_model());
  QuantParam p{.dtype_w = QDtype::int8,
               .dtype_a = QDtype::int8,
               .qtype = QType::asym,
               .qmethod = QuantMethod::layer,
               .inputs_meta = inputs_meta("", Map{{"x", input_record(0, {1, 3, 4, 4}, 0, 1)}})};
  Quantizer q(ir.get(), p);
  QuantTab qat;
  qat.insert_or_assign("c", QuantRecord{{"dtype", "int8"}, {"min", List{-2.0}}, {"max", List{2.0}}});
  EXPECT_EQ(q.load_qat_inf(qat, p.inputs_meta), 0);
  EXPECT_TRUE(qat.empty());
  EXPECT_EQ(q.quant_tab().at("y").at("dtype"), Value("float16"));
  EXPECT_EQ(reals(q.quant_tab().at("c"), qkey::scale).size(), 1u);
}

TEST(Settings, PackageMapRoundTripAndRefusals) {
  QuantParam p = int8_param(Map{{"dataset", "d.txt"}}, "channel", "kl_divergence");
  p.sparse_infer = true;
  // The map must hold all that is needed to rebuild the settings, hence the comparison of whole
  // objects after the round trip. A float setting leaves out qalgorithm and must still come back
  // equal.
  const Map m = quant_param_map(p);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"dtype_w", "dtype_a", "qtype", "qmethod", "qalgorithm", "qnbins",
                                                "inputs_meta", "sparse_infer"}));
  EXPECT_EQ(quant_param_from_map(m), p);
  const QuantParam f = float_param("float16", "float16");
  EXPECT_FALSE(quant_param_map(f).contains("qalgorithm"));
  EXPECT_EQ(quant_param_from_map(quant_param_map(f)), f);
  // Values are not converted: the text 1024 is refused for an int setting, just as the number 8 is
  // for a text one. The message names the key and shows the value, with quotes if it is text.
  EXPECT_EQ(error_of([] {
              quant_param_from_map(Map{{"qnbins", "1024"}});
            }),
            "quantizer.param['qnbins'] must be an int, not '1024'");
  EXPECT_EQ(error_of([] {
              quant_param_from_map(Map{{"dtype_a", 8}});
            }),
            "quantizer.param['dtype_a'] must be a str, not 8");
}

TEST(OptimizeParam, CompletionAndTheCheckModeRecordTest) {
  auto ir = graph_of(qat_model(), {.settings = {.check = true}});
  Quantizer q(ir.get(), int8_param({}));
  test::LogRecorder log;
  // The three records differ in dtype and qtype: a has an empty dtype and no qtype, b is complete,
  // and c has None as its dtype. Only a is warned about and becomes float16; None is left alone,
  // so it is not the same as empty.
  q.quant_tab().insert_or_assign("a", QuantRecord{{"name", "a"}, {"dtype", ""}, {"qtype", Value()}});
  q.quant_tab().insert_or_assign("b", QuantRecord{{"name", "b"}, {"dtype", "float32"}, {"qtype", "asym"}});
  q.quant_tab().insert_or_assign("c", QuantRecord{{"name", "c"}, {"dtype", Value()}, {"qtype", "asym"}});
  EXPECT_EQ(q._optimize_param(), 0);
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_THAT(log.warnings()[0], ::testing::EndsWith(": a has not quantize param!"));
  EXPECT_EQ(q.quant_tab().at("a").at("dtype"), Value("float16"));
  EXPECT_EQ(q.quant_tab().at("b").at("dtype"), Value("float32"));
  EXPECT_TRUE(q.quant_tab().at("c").at("dtype").is_none());

  struct Case {
    const char* what;
    QuantRecord fields;
    const char* message;  // nullptr: passes
  };
  // An empty list, None and a plain 0.0 count as not set and pass, while a plain 1.5 is refused
  // for not being a list. In the first case the integer 1 in second place is accepted after a
  // float. In the last, both max and scale are wrong and max is the one reported.
  const Case cases[] = {
      {"plain float", {{"min", List{0.5, 1}}}, nullptr},
      {"not set", {{"min", List{}}, {"max", Value()}, {"scale", 0.0}}, nullptr},
      {"int min", {{"min", List{1}}}, "k: min_type != float"},
      {"array float", {{"min", List{Value(Array::scalar(0.5f))}}}, "k: min_type != float"},
      {"array double", {{"max", List{Value(Array::scalar(0.5))}}}, "k: max_type != float"},
      {"plain number", {{"min", 1.5}}, "k: min != list"},
      {"tuple", {{"scale", Tuple{0.5}}}, "k: scale != list"},
      {"int zero point", {{"zero_point", List{0}}}, nullptr},
      {"float zero point", {{"zero_point", List{0.0}}}, "k: zp_type != int"},
      {"bool zero point", {{"zero_point", List{true}}}, "k: zp_type != int"},
      {"array zero point", {{"zero_point", List{Value(Array::scalar(int64_t{0}))}}}, "k: zp_type != int"},
      {"first failure only", {{"max", 2.0}, {"scale", 3.0}}, "k: max != list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuantRecord r{{"name", "k"}, {"dtype", "int8"}, {"qtype", "asym"}};
    for (const auto& [key, v] : c.fields) r.insert_or_assign(key, v);
    // A new table for each case, so that no record of an earlier case, or a, b and c from above,
    // takes part in the test.
    q.quant_tab() = QuantTab();
    q.quant_tab().insert_or_assign("k", r);
    EXPECT_EQ(error_of([&] { q._optimize_param(); }), c.message ? c.message : "<no error>");
    // Outside check mode nothing is examined.
    ir->check = false;
    EXPECT_EQ(error_of([&] { q._optimize_param(); }), "<no error>");
    // The graph is shared by the cases; left off, check mode would hide the errors that the
    // following ones expect.
    ir->check = true;
  }
}

}  // namespace
}  // namespace vexa
