// The annotation format: doc-string headings, parameter tensors and entries, the annotation
// text, and the writer over a graph (float adjustment, doc strings), read back by the one
// reader of the format.
#include "vexa/graph_export/quant_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/quant_annotation/annotation_reader.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {
namespace {

using test::ModelBuilder;
using test_common::error_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Order and duplicates are kept, because the tests check the sequence of the entries as well as
// their content.
Entries entries_of(const onnx::TensorAnnotation& a) {
  Entries out;
  for (const auto& e : a.quant_parameter_tensor_names()) out.emplace_back(e.key(), e.value());
  return out;
}

// A scalar gives an empty list. A dimension without a number would read as 0, so this suits only
// shapes that are fully known.
std::vector<int64_t> dims_of(const onnx::ValueInfoProto& vi) {
  std::vector<int64_t> out;
  for (const auto& d : vi.type().tensor_type().shape().dim()) out.push_back(d.dim_value());
  return out;
}

// Field order is kept, and the printed form of a record in the float adjustment test depends on
// it.
QuantRecord record(std::initializer_list<std::pair<const std::string, Value>> fields) {
  QuantRecord r;
  for (const auto& [k, v] : fields) r.insert_or_assign(k, v);
  return r;
}

TEST(GetIoType, HeadingsFromTheSchemasAndTheExceptions) {
  struct Case {
    const char* op;
    bool input;
    int64_t idx;
    int64_t opset;
    const char* heading;
  };
  // A heading comes from the operator's schema where that gives a name; otherwise it is X or Y
  // with the position, the number being dropped at 0. Conv input 1 is "W: ", while input 3, past
  // the schema, is "X3: ". The opset matters: BatchNormalization input 3 is mean at 12 and
  // input_mean at 15. Operator names are case sensitive, so "conv" falls back to "X1: ".
  const Case cases[] = {
      {"Conv", true, 1, 13, "W: "},
      {"Conv", true, 2, 13, "B: "},
      {"Conv", true, 3, 13, "X3: "},
      {"Conv", false, 0, 13, "Y: "},
      {"Concat", true, 0, 13, "X: "},
      {"Concat", true, 2, 13, "X2: "},
      {"Concat", false, 0, 13, "Y: "},
      {"Constant", false, 0, 13, "output: "},
      {"Constant", true, 0, 13, "X: "},
      {"BatchNormalization", true, 3, 12, "mean: "},
      {"BatchNormalization", true, 3, 15, "input_mean: "},
      {"BatchNormalization", true, 3, 13, "X3: "},
      {"BatchNormalization", false, 3, 12, "saved_mean: "},
      {"BatchNormalization", false, 3, 15, "Y3: "},
      {"Loop", true, 2, 13, "v_initial: "},
      {"Loop", true, 3, 13, "X3: "},
      {"Loop", false, 1, 13, "Y1: "},
      {"QLinearMatMul", true, 8, 13, "B: "},
      {"QLinearConv", true, 8, 13, "B: "},
      {"Softplus", true, 0, 13, "input: "},
      {"Relu", true, 0, 13, "X: "},
      {"uxMatMul", true, 2, 13, "C: "},
      {"uxLSTM", true, 1, 13, "X1: "},
      {"conv", true, 1, 13, "X1: "},
      {"Pad", true, 3, 13, "X3: "},
      {"LayerNormalization", true, 1, 17, "Scale: "},
      {"LayerNormalization", false, 1, 17, "Mean: "},
      {"ReduceMean", true, 1, 13, "axes: "},
      {"TopK", false, 1, 13, "Indices: "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(get_io_type(c.op, c.input, c.idx, c.opset), c.heading) << c.op << " " << c.input << " " << c.idx;
}

TEST(MakeQuantSsentry, ParameterTensorsAreNarrowedTypedAndCollected) {
  QuantParamTensors p;
  // The numbers do not go into the entry. Its value is the name of a tensor, built as tensor name,
  // "_quant_" and key, and the tensor itself is added to p. Both calls share p, so it collects in
  // call order.
  const auto scale = _make_quant_ssentry("conv_3_w", "scale", List{0.0123, 0.0456}, p);
  const auto zp = _make_quant_ssentry("conv_3_w", "zero_point", List{0, 0}, p);
  EXPECT_EQ(scale.key(), "scale");
  EXPECT_EQ(scale.value(), "conv_3_w_quant_scale");
  EXPECT_EQ(zp.value(), "conv_3_w_quant_zero_point");
  ASSERT_EQ(p.iinfos.size(), 2u);
  ASSERT_EQ(p.ivalues.size(), 2u);
  const onnx::TensorProto& s = p.ivalues[0];
  EXPECT_EQ(s.name(), "conv_3_w_quant_scale");
  // List values of double precision are narrowed to float32 and integers to int32, which is why
  // the comparison below uses float literals.
  EXPECT_EQ(s.data_type(), onnx::TensorProto::FLOAT);
  EXPECT_THAT(s.dims(), ElementsAre(2));
  EXPECT_THAT(s.float_data(), ElementsAre(0.0123f, 0.0456f));
  // Values sit in the typed field of the tensor and not in raw bytes, so code that reads
  // float_data or int32_data finds them.
  EXPECT_FALSE(s.has_raw_data());
  const onnx::TensorProto& z = p.ivalues[1];
  EXPECT_EQ(z.data_type(), onnx::TensorProto::INT32);
  EXPECT_THAT(z.int32_data(), ElementsAre(0, 0));
  for (const auto& vi : p.iinfos) EXPECT_EQ(dims_of(vi), std::vector<int64_t>{2});
  EXPECT_EQ(p.iinfos[1].type().tensor_type().elem_type(), onnx::TensorProto::INT32);
  // The map holds the same arrays under the same names as the tensors; the annotation text is
  // later looked up through these names.
  EXPECT_EQ(p.tquant_map.keys(), (std::vector<std::string>{"conv_3_w_quant_scale", "conv_3_w_quant_zero_point"}));
  EXPECT_EQ(p.tquant_map.at("conv_3_w_quant_scale").dtype(), DType::float32);
  EXPECT_EQ(p.tquant_map.at("conv_3_w_quant_zero_point").dtype(), DType::int32);

  struct Case {
    const char* name;
    Value value;
    int32_t elem;
    std::vector<int64_t> dims;
  };
  const List row1{1, 2, 3, 4}, row2{5, 6, 7, 8};
  // The element type follows the content: one float among integers makes the whole list FLOAT, and
  // an empty list is FLOAT with the shape {0}. An array keeps its own type, such as INT8. A plain
  // number becomes a tensor without dimensions, while a list of one keeps the shape {1}.
  const Case cases[] = {
      {"one element", List{0.5}, onnx::TensorProto::FLOAT, {1}},
      {"empty list", List{}, onnx::TensorProto::FLOAT, {0}},
      {"mixed ints and floats", List{1, 2.5}, onnx::TensorProto::FLOAT, {2}},
      {"float32 array", Array::from_vector<float>({1, 2}), onnx::TensorProto::FLOAT, {2}},
      {"int8 array", Array::from_vector<int8_t>({1, 2, 3}), onnx::TensorProto::INT8, {3}},
      {"nested lists", List{row1, row2}, onnx::TensorProto::INT32, {2, 4}},
      {"a number", 3, onnx::TensorProto::INT32, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantParamTensors q;
    _make_quant_ssentry("t", "min", c.value, q);
    EXPECT_EQ(q.ivalues[0].data_type(), c.elem);
    EXPECT_EQ(std::vector<int64_t>(q.ivalues[0].dims().begin(), q.ivalues[0].dims().end()), c.dims);
    EXPECT_EQ(dims_of(q.iinfos[0]), c.dims);
    EXPECT_EQ(q.iinfos[0].type().tensor_type().elem_type(), c.elem);
    EXPECT_FALSE(q.ivalues[0].has_raw_data());
  }
  QuantParamTensors nested;
  _make_quant_ssentry("t", "shapes", List{row1, row2}, nested);
  // Nested lists are flattened row by row, so the shape {2, 4} is needed to read them back.
  EXPECT_THAT(nested.ivalues[0].int32_data(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));

  // No regular numeric array: an error naming the tensor and the key; nothing collected.
  for (const Value& bad : {Value(List{List{1}, List{2, 3}}), Value("x"), Value(List{Value(), 1.0})}) {
    QuantParamTensors q;
    EXPECT_THAT(error_of([&] { _make_quant_ssentry("t", "scale", bad, q); }),
                HasSubstr("The quantisation parameter 'scale' of 't'"));
    // The value is checked before anything is stored. Otherwise the three collections could get
    // out of step, with an input declared and no tensor behind it.
    EXPECT_TRUE(q.iinfos.empty() && q.ivalues.empty() && q.tquant_map.empty());
  }
}

// The annotation of conv_3_w with the arrays of the worked example.
struct Example {
  onnx::TensorAnnotation ann;
  OrderedMap<std::string, Array> tquant;
  QuantTab tab;
  // The number of zero points follows the number of scales, while min and max stay at two values.
  // A test can therefore change the length of scale and still expect the same range lines.
  Example(std::vector<float> scale, QuantRecord rec = {}) {
    ann.set_tensor_name("conv_3_w");
    auto entry = [&](const char* k, std::string v) { *ann.add_quant_parameter_tensor_names() = _make_ssentry(k, v); };
    entry("dtype", "int8");
    entry("qmethod", "channel");
    const size_t n = scale.size();
    const std::pair<const char*, Array> arrays[] = {{"scale", Array::from_vector(scale)},
                                                    {"zero_point", Array::from_vector(std::vector<int32_t>(n, 0))},
                                                    {"min", Array::from_vector(std::vector<float>{-1.5621f, -5.7912f})},
                                                    {"max", Array::from_vector(std::vector<float>{1.5621f, 5.7912f})}};
    for (const auto& [key, a] : arrays) {
      // The entry's value and the key in tquant have to be the same text, since that is how the
      // printer finds the array. Entries such as dtype have no array and are printed as they are.
      const std::string name = std::string("conv_3_w_quant_") + key;
      entry(key, name);
      tquant.insert_or_assign(name, a);
    }
    tab.insert_or_assign("conv_3_w", std::move(rec));
  }
  // The text is built anew on each call, so a test may replace an array in between and see the
  // change.
  std::string text() const { return _annotation_to_string(ann, tquant, tab); }
};

TEST(AnnotationToString, WorkedExampleAndItsForms) {
  // Floats are printed with seven decimals from their float32 value, which is why -1.5621 shows as
  // -1.5621001. Integers such as the zero points have no decimals.
  EXPECT_EQ(Example({0.0123f, 0.0456f}).text(),
            "conv_3_w {\n"
            "--> dtype: int8\n"
            "--> qmethod: channel\n"
            "--> scale: [0.0123000, 0.0456000]\n"
            "--> zero_point: [0, 0]\n"
            "--> min: [-1.5621001, -5.7912002]\n"
            "--> max: [1.5621001, 5.7912002]\n"
            "}\n");
  // From three values on, only the first and the last are printed with dots between them; two
  // values are printed in full.
  EXPECT_THAT(Example({0.0123f, 0.0456f, 0.0789f}).text(), HasSubstr("--> scale: [0.0123000, ..., 0.0789000]\n"));
  EXPECT_THAT(Example({0.0123f, 0.0456f, 0.0789f}).text(), HasSubstr("--> zero_point: [0, ..., 0]\n"));

  // A single value is printed without brackets. 0.0078125 is 1/128, which float32 holds exactly
  // and seven decimals show in full.
  Example one({0.0078125f});
  EXPECT_THAT(one.text(), HasSubstr("--> scale: 0.0078125\n--> zero_point: 0\n"));
  // Replaces the array under the same name, so the entry stays and finds no values: the line is
  // kept with nothing after the colon.
  one.tquant.insert_or_assign("conv_3_w_quant_min", Array::from_vector(std::vector<float>{}));
  EXPECT_THAT(one.text(), HasSubstr("--> min: \n"));

  // Requantisation keys after the entries, in their fixed order, an empty list as an empty
  // text; keys outside that list give no line.
  QuantRecord rq = record({{"qmode_shifts", List{7, 7, 7}},
                           {"qmode_scale", List{}},
                           {"qmode", "fuse_mean_std"},
                           {"qmode_mean", List{1.0}},
                           {"qmode_multipliers", List{0.25}},
                           {"qmode_offsets", List{1, 2}}});
  const std::string text = Example({0.5f}, rq).text();
  EXPECT_THAT(text, HasSubstr("--> max: [1.5621001, 5.7912002]\n"
                              "--> qmode: fuse_mean_std\n"
                              "--> qmode_scale: \n"
                              "--> qmode_multipliers: 0.2500000\n"
                              "--> qmode_shifts: [7.0000000, ..., 7.0000000]\n"
                              "--> qmode_offsets: [1.0000000, 2.0000000]\n"
                              "}\n"));
  EXPECT_THAT(text, Not(HasSubstr("qmode_mean")));

  onnx::TensorAnnotation bare;
  bare.set_tensor_name("t");
  QuantTab t;
  t.insert_or_assign("t", QuantRecord{});
  // An empty record is enough for an annotation without entries, but the record has to exist: with
  // an empty table the same annotation is an error that names the tensor.
  EXPECT_EQ(_annotation_to_string(bare, {}, t), "t {\n}\n");
  EXPECT_THAT(error_of([&] { _annotation_to_string(bare, {}, QuantTab{}); }), HasSubstr("no record of 't'"));
}

// x -> Conv(w, b) -> c -> Relu -> y
IRGraph conv_graph() {
  // The Conv is node 0 and the Relu node 1, and tests below read doc strings by these positions.
  // The kernel has two output channels, which is why records for w often carry two scales.
  return IRGraph(ModelBuilder(13)
                     .input("x", std::vector<int64_t>{1, 2, 4, 4})
                     .init("w", test::iota({2, 2, 1, 1}))
                     .init("b", Array::from_vector<float>({0.5f, -0.5f}))
                     .node("Conv", {"x", "w", "b"}, {"c"}, "conv")
                     .node("Relu", {"c"}, {"y"}, "relu")
                     .output("y", std::vector<int64_t>{1, 2, 4, 4})
                     .build());
}

// Zero points and ranges get as many values as scale, so an empty scale gives a record of empty
// lists. No qmethod is set, which leaves the writer to derive it: one scale gives layer, several
// give channel.
QuantRecord int8_record(const std::string& name, List scale) {
  const size_t n = scale.size();
  return record({{"name", name},
                 {"dtype", "int8"},
                 {"scale", scale},
                 {"zero_point", List(n, Value(0))},
                 {"min", List(n, Value(-1.0))},
                 {"max", List(n, Value(1.0))}});
}

TEST(AddQuantToIr, OneAnnotationPerRecordWithItsTensorsInCreationOrder) {
  IRGraph ir = conv_graph();
  // Counted before the call, because the writer appends and these numbers mark where its own
  // tensors start.
  const int inputs = ir.graph().input_size(), inits = ir.graph().initializer_size();
  QuantTab tab;
  // Annotations follow the order of the table, not of the graph: c comes first here although x and
  // w feed it.
  tab.insert_or_assign("c", int8_record("c", List{0.5}));
  QuantRecord w = int8_record("w", List{0.25, 0.5});
  set_text(w, qkey::qcoeff, "1");
  // The first-measured range is written only when both ends have values. w has both and gets two
  // more entries; y below has an empty ori_max and therefore loses ori_min too.
  set_value(w, qkey::ori_min, List{-2.0, -3.0});
  set_value(w, qkey::ori_max, List{2.0, 3.0});
  tab.insert_or_assign("w", w);
  QuantRecord y = int8_record("y", List{0.5});
  set_value(y, qkey::ori_min, List{-2.0});
  set_value(y, qkey::ori_max, List{});
  tab.insert_or_assign("y", y);
  tab.insert_or_assign("b", record({{"dtype", "int32"}}));
  // Without a dtype the scale is not written either, so this annotation has the shapes entry
  // alone.
  tab.insert_or_assign("x", record({{"scale", List{0.1}}, {"shapes", List{List{1, 2, 4, 4}}}}));
  add_quant_to_ir(ir, tab, {.adjust_float = false});

  const auto& anns = ir.graph().quantization_annotation();
  ASSERT_EQ(anns.size(), 5);
  EXPECT_EQ(entries_of(anns[0]), (Entries{{"dtype", "int8"},
                                          {"qmethod", "layer"},
                                          {"min", "c_quant_min"},
                                          {"max", "c_quant_max"},
                                          {"scale", "c_quant_scale"},
                                          {"zero_point", "c_quant_zero_point"}}));
  EXPECT_EQ(entries_of(anns[1]), (Entries{{"dtype", "int8"},
                                          {"qmethod", "channel"},
                                          {"qcoeff", "1"},
                                          {"min", "w_quant_min"},
                                          {"max", "w_quant_max"},
                                          {"scale", "w_quant_scale"},
                                          {"zero_point", "w_quant_zero_point"},
                                          {"ori_min", "w_quant_ori_min"},
                                          {"ori_max", "w_quant_ori_max"}}));
  EXPECT_EQ(entries_of(anns[2]).size(), 6u);  // ori_max empty: no first-measured range
  EXPECT_TRUE(entries_of(anns[3]).empty());   // dtype without scale
  EXPECT_EQ(entries_of(anns[4]), (Entries{{"shapes", "x_quant_shapes"}}));
  // The derived method went into the records.
  EXPECT_EQ(tab.at("c").at("qmethod"), Value("layer"));
  EXPECT_EQ(tab.at("w").at("qmethod"), Value("channel"));

  // Added inputs and initializers, in creation order, behind the model's own.
  std::vector<std::string> added;
  for (int i = inputs; i < ir.graph().input_size(); ++i) added.push_back(ir.graph().input(i).name());
  // Tensors are created in another order than the entries name them: scale and zero_point come
  // first here, while the entries put min and max before them. The five records give 4 + 6 + 4 + 0
  // + 1 = 15 names; b adds none.
  EXPECT_EQ(added, (std::vector<std::string>{"c_quant_scale", "c_quant_zero_point", "c_quant_min", "c_quant_max",
                                             "w_quant_scale", "w_quant_zero_point", "w_quant_min", "w_quant_max",
                                             "w_quant_ori_min", "w_quant_ori_max", "y_quant_scale",
                                             "y_quant_zero_point", "y_quant_min", "y_quant_max", "x_quant_shapes"}));
  ASSERT_EQ(ir.graph().initializer_size() - inits, static_cast<int>(added.size()));
  // Each parameter tensor is both an input and an initializer, and the two lists have to grow by
  // the same names in the same order.
  for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(ir.graph().initializer(inits + int(i)).name(), added[i]);

  // The one reader reads the same records back.
  const QuantTab back = read_quant_annotations(ir.model);
  // Records without any entries survive the round trip: b comes back as a key although its
  // annotation is empty.
  EXPECT_EQ(back.keys(), (std::vector<std::string>{"c", "w", "y", "b", "x"}));
  EXPECT_EQ(back.at("w").at("scale"), Value(List{0.25, 0.5}));
  EXPECT_EQ(back.at("w").at("ori_max"), Value(List{2.0, 3.0}));
  EXPECT_EQ(back.at("w").at("qcoeff"), Value("1"));
  EXPECT_EQ(back.at("c").at("zero_point"), Value(List{0}));
  EXPECT_TRUE(check_quant_records(back).empty());
}

// A tensor of the model's named like a parameter tensor keeps its name; the parameter tensor
// takes the next free one, which the annotation names and the one reader follows.
TEST(AddQuantToIr, ParameterTensorsTakeNamesTheModelLeavesFree) {
  // The model already uses two names the writer would build for x: x_quant_scale, a constant, and
  // x_quant_min, the output of the Add.
  IRGraph ir(ModelBuilder()
                 .input("x", std::vector<int64_t>{1, 4})
                 .init("x_quant_scale", Array::from_vector<float>({1, 2, 3, 4}, {1, 4}))
                 .node("Add", {"x", "x_quant_scale"}, {"x_quant_min"}, "add")
                 .node("Relu", {"x_quant_min"}, {"y"}, "relu")
                 .output("y", std::vector<int64_t>{1, 4})
                 .build());
  QuantTab tab;
  tab.insert_or_assign("x", int8_record("x", List{0.5}));
  tab.insert_or_assign("x_quant_min", int8_record("x_quant_min", List{0.25}));
  add_quant_to_ir(ir, tab, {.adjust_float = false});
  const auto& anns = ir.graph().quantization_annotation();
  ASSERT_EQ(anns.size(), 2);
  // Only the names already taken get a number: scale and min end in _1, while max and zero_point
  // keep the plain form.
  EXPECT_EQ(entries_of(anns[0]), (Entries{{"dtype", "int8"},
                                          {"qmethod", "layer"},
                                          {"min", "x_quant_min_1"},
                                          {"max", "x_quant_max"},
                                          {"scale", "x_quant_scale_1"},
                                          {"zero_point", "x_quant_zero_point"}}));
  // Index 2 is the min entry, after dtype and qmethod. The tensor's own name already ends in
  // _quant_min, and the suffix is simply added once more.
  EXPECT_EQ(entries_of(anns[1])[2], (std::pair<std::string, std::string>{"min", "x_quant_min_quant_min"}));
  // The model's constant still has its four values; had the parameter tensor reused the name, the
  // lookup could have found the scale 0.5 instead.
  EXPECT_EQ(ir.get_const("x_quant_scale")->to_vector<float>(), (std::vector<float>{1, 2, 3, 4}));
  const QuantTab back = read_quant_annotations(ir.model);
  EXPECT_EQ(back.at("x").at("scale"), Value(List{0.5}));
  EXPECT_EQ(back.at("x_quant_min").at("scale"), Value(List{0.25}));
}

// The requantisation keys stay out of the annotations: no entries, no parameter tensors among
// the graph's inputs and initializers; the doc strings show them, and the reader takes their
// texts back from there.
TEST(AddQuantToIr, RequantisationSettingsAppearInTheDocStringsOnly) {
  IRGraph ir = conv_graph();
  const int inputs = ir.graph().input_size(), inits = ir.graph().initializer_size();
  QuantTab tab;
  QuantRecord x = int8_record("x", List{0.5});
  set_text(x, qkey::qmode, "fuse_mean_std");
  set_value(x, qkey::qmode_multipliers, List{16384.0, 20000.0});
  set_value(x, qkey::qmode_shifts, List{7, 8});
  set_value(x, qkey::qmode_offsets, List{-3.0, 4.0});
  tab.insert_or_assign("x", x);
  QuantRecord w = int8_record("w", List{0.25, 0.5});
  set_text(w, qkey::qmode, "symmetric");
  set_text(w, qkey::qmode_op_name, "conv");
  tab.insert_or_assign("w", w);
  QuantRecord c = int8_record("c", List{0.5});
  set_text(c, qkey::qmode, "replace");
  set_text(c, qkey::qmode_dtype, "float32");
  tab.insert_or_assign("c", c);
  add_quant_to_ir(ir, tab, {.adjust_float = false});

  for (const auto& a : ir.graph().quantization_annotation()) {
    SCOPED_TRACE(a.tensor_name());
    std::vector<std::string> keys;
    for (const auto& e : a.quant_parameter_tensor_names()) keys.push_back(e.key());
    // All three records carry a qmode, yet each annotation has the same six keys as a record
    // without one.
    EXPECT_EQ(keys, (std::vector<std::string>{"dtype", "qmethod", "min", "max", "scale", "zero_point"}));
  }
  // Four parameter tensors a record, nothing else.
  EXPECT_EQ(ir.graph().input_size(), inputs + 12);
  // Three records with scale, zero_point, min and max each make 3 * 4 = 12 new tensors.
  EXPECT_EQ(ir.graph().initializer_size(), inits + 12);
  for (const auto& t : ir.graph().initializer()) EXPECT_THAT(t.name(), Not(HasSubstr("qmode"))) << t.name();

  // Node 0 is the Conv, which touches x, w and c, so its one doc string shows all three records.
  const std::string& doc = ir.node()[0].doc_string();
  EXPECT_THAT(doc, HasSubstr("--> zero_point: 0\n--> qmode: fuse_mean_std\n--> qmode_multipliers: [16384.0000000, "
                             "20000.0000000]\n--> qmode_shifts: [7.0000000, 8.0000000]\n--> qmode_offsets: "
                             "[-3.0000000, 4.0000000]\n}\n"));
  EXPECT_THAT(doc, HasSubstr("--> qmode: symmetric\n--> qmode_op_name: conv\n}\n"));
  EXPECT_THAT(doc, HasSubstr("--> qmode: replace\n--> qmode_dtype: float32\n}\n"));

  // Read back: the texts from the doc strings, the lists nowhere.
  const QuantTab back = read_quant_annotations(ir.model);
  EXPECT_EQ(back.at("x").at("qmode"), Value("fuse_mean_std"));
  // Lists are not taken back from the doc string, where longer ones are shortened and digits are
  // rounded. Only the texts return.
  EXPECT_FALSE(back.at("x").contains("qmode_multipliers"));
  EXPECT_FALSE(back.at("x").contains("qmode_shifts"));
  EXPECT_EQ(back.at("w").at("qmode"), Value("symmetric"));
  EXPECT_EQ(back.at("w").at("qmode_op_name"), Value("conv"));
  EXPECT_EQ(back.at("c").at("qmode"), Value("replace"));
  EXPECT_EQ(back.at("c").at("qmode_dtype"), Value("float32"));
  EXPECT_FALSE(back.at("c").contains("qmode_op_name"));
  // A tensor named like the end of another's heading line is not mistaken for it.
  onnx::ModelProto odd = ir.model;
  auto* n = odd.mutable_graph()->mutable_node(0);
  // The added heading is for a tensor called "a: c", whose line ends like the heading of c. A
  // reader that matched only the end of the line would take symmetric for c; the right answer
  // stays replace.
  n->set_doc_string(n->doc_string() + "X: a: c {\n--> qmode: symmetric\n}\n");
  EXPECT_EQ(read_quant_annotations(odd).at("c").at("qmode"), Value("replace"));
}

TEST(AddQuantToIr, FloatAdjustment) {
  IRGraph ir = conv_graph();
  QuantTab tab;
  tab.insert_or_assign("x", record({{"dtype", "float32"}}));
  // Two channels are reduced to one range that covers both: the smaller of -1 and -3 is -3, the
  // larger of 2 and 5 is 5. The first-measured range is reduced in the same way, and the method
  // changes from channel to layer.
  tab.insert_or_assign("w", record({{"dtype", "float16"},
                                    {"qmethod", "channel"},
                                    {"min", List{-1, -3}},
                                    {"max", List{2, 5}},
                                    {"ori_min", List{-1, -3}},
                                    {"ori_max", List{2, 5}}}));
  // The adjustment is for float types only, so this int8 record keeps its two values and its
  // channel method.
  tab.insert_or_assign("b", record({{"dtype", "int8"}, {"qmethod", "channel"}, {"min", List{-1, -3}}}));
  add_quant_to_ir(ir, tab);
  // The caller's table is changed in place, so code that runs after the writer sees float16 for x.
  EXPECT_EQ(tab.at("x").at("dtype"), Value("float16"));
  EXPECT_EQ(repr(Value(tab.at("w"))),
            "{'dtype': 'float16', 'qmethod': 'layer', 'min': [-3], 'max': [5], 'ori_min': [-3], 'ori_max': [5]}");
  EXPECT_EQ(tab.at("b").at("min"), Value(List{-1, -3}));
  EXPECT_EQ(tab.at("b").at("qmethod"), Value("channel"));

  IRGraph plain = conv_graph();
  QuantTab untouched;
  untouched.insert_or_assign("x", record({{"dtype", "float32"}}));
  // With the option off, the table keeps float32; the calls above rely on the option being on by
  // default.
  add_quant_to_ir(plain, untouched, {.adjust_float = false});
  EXPECT_EQ(untouched.at("x").at("dtype"), Value("float32"));
}

// A model input whose record holds a float type of its own (its border conversion taken out)
// says so in its annotation, read back as the record's feed_dtype; a float32 input that the
// float adjustment marks float16, an integer input, a float constant and a writer without the
// adjustment say nothing.
TEST(AddQuantToIr, InputsOfTheirOwnFloatTypeSaySo) {
  struct Case {
    const char* dtype;
    bool adjust_float;
    const char* fed;  // nullptr: no entry
  };
  // The type before the adjustment decides. A float32 input ends up as float16 in the record but
  // gets no entry, while one that was float16 from the start does. Without the adjustment even
  // that input gets none.
  const Case cases[] = {{"float32", true, nullptr},
                        {"float16", true, "float16"},
                        {"bfloat16", true, "bfloat16"},
                        {"int8", true, nullptr},
                        {"float16", false, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, adjust_float {}", c.dtype, c.adjust_float));
    IRGraph ir = conv_graph();
    QuantTab tab;
    QuantRecord x = int8_record("x", List{0.5});
    set_text(x, qkey::dtype, c.dtype);
    tab.insert_or_assign("x", x);
    // A constant with a float16 record and no scales. It is not a model input, so its annotation
    // must stay without the entry in each of the cases.
    QuantRecord w = int8_record("w", List{});
    set_text(w, qkey::dtype, "float16");
    set_text(w, qkey::qmethod, "");
    tab.insert_or_assign("w", w);
    add_quant_to_ir(ir, tab, {.adjust_float = c.adjust_float});
    const auto& anns = ir.graph().quantization_annotation();
    ASSERT_EQ(anns.size(), 2);
    const auto feed_entries = [](const onnx::TensorAnnotation& a) {
      Entries out;
      for (const auto& e : entries_of(a))
        if (e.first == "feed_dtype") out.push_back(e);
      return out;
    };
    const Entries want = c.fed ? Entries{{"feed_dtype", c.fed}} : Entries{};
    EXPECT_EQ(feed_entries(anns[0]), want);
    EXPECT_TRUE(feed_entries(anns[1]).empty());
    const QuantTab back = read_quant_annotations(ir.model);
    // The reader has to give back the key exactly when the writer wrote it; absence is checked as
    // well as presence.
    EXPECT_EQ(back.at("x").contains("feed_dtype"), c.fed != nullptr);
    if (c.fed) {
      EXPECT_EQ(back.at("x").at("feed_dtype"), Value(c.fed));
    }
    EXPECT_FALSE(tab.at("x").contains("feed_dtype"));  // the table keeps its keys
  }
}

TEST(AddQuantToIr, DocStringsUnderTheOperatorsNames) {
  IRGraph empty = conv_graph();
  QuantTab none;
  add_quant_to_ir(empty, none);
  EXPECT_EQ(empty.graph().quantization_annotation_size(), 0);
  // The line of dashes separates inputs from outputs and is written for each node, even when
  // neither side has a record.
  for (const auto& n : empty.node()) EXPECT_EQ(n.doc_string(), "------------------------\n");

  IRGraph ir = conv_graph();
  QuantTab tab;
  tab.insert_or_assign("w", int8_record("w", List{0.5}));
  tab.insert_or_assign("c", int8_record("c", List{0.5}));
  add_quant_to_ir(ir, tab, {.adjust_float = false});
  // The text lists the fields in the order of the annotation entries, with min and max ahead of
  // scale.
  const std::string w_text =
      "w {\n--> dtype: int8\n--> qmethod: layer\n--> min: -1.0000000\n--> max: 1.0000000\n"
      "--> scale: 0.5000000\n--> zero_point: 0\n}\n";
  const std::string c_text =
      "c {\n--> dtype: int8\n--> qmethod: layer\n--> min: -1.0000000\n--> max: 1.0000000\n"
      "--> scale: 0.5000000\n--> zero_point: 0\n}\n";
  // The data input has no record: the weight still heads position 1.
  EXPECT_EQ(ir.node()[0].doc_string(), "W: " + w_text + "------------------------\nY: " + c_text);
  // The same record of c is shown twice, as the output Y of the Conv and as the input X of the
  // Relu. y has no record, so nothing follows the dashes.
  EXPECT_EQ(ir.node()[1].doc_string(), "X: " + c_text + "------------------------\n");
}

TEST(AddQuantToIr, InternalTensorsOfCustomOperatorsByTheirQAttributes) {
  // This has to come before the graph is built below, because types are worked out while it is
  // being constructed.
  install_op_extension_hooks();  // the graph types custom operators through the registry
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 4});
  // An attribute starting with q_ adds a block when its text names a tensor with a record, headed
  // by the attribute's name. q_other names a tensor without a record and q_count is a number, so
  // both are passed over.
  b.node("uxDtypeCast", {"x"}, {"y"}, "cast",
         {test::attr("i_dtype", "int8"), test::attr("o_dtype", "int8"), test::attr("q_inter", "inner"),
          test::attr("q_other", "nothing"), test::attr("q_count", int64_t{3})});
  b.value_info("y", std::vector<int64_t>{1, 4});
  b.output("y", std::vector<int64_t>{1, 4});
  IRGraph ir(b.build());
  QuantTab tab;
  tab.insert_or_assign("inner", int8_record("inner", List{0.5}));
  add_quant_to_ir(ir, tab);
  const std::string& doc = ir.node()[0].doc_string();
  // Neither x nor y has a record, so the inner tensor's block opens the doc string; it belongs
  // before the dashes, on the input side.
  EXPECT_THAT(doc, ::testing::StartsWith("q_inter: inner {\n--> dtype: int8\n"));
  EXPECT_THAT(doc, ::testing::EndsWith("}\n------------------------\n"));
  EXPECT_THAT(doc, Not(HasSubstr("q_other")));
  EXPECT_THAT(doc, Not(HasSubstr("q_count")));
}

TEST(AddQuantToIr, AFailureWhileBuildingLeavesTheModelWithoutAnnotations) {
  IRGraph ir = conv_graph();
  const int inputs = ir.graph().input_size();
  QuantTab tab;
  // This record is complete and comes first, so the failure happens after some work has already
  // been done for c.
  tab.insert_or_assign("c", int8_record("c", List{0.5}));
  QuantRecord y = int8_record("y", List{0.5});
  // A record with dtype and scale needs its zero points as well; without the key the writer raises
  // an error that names it.
  erase_key(y, qkey::zero_point);
  tab.insert_or_assign("y", y);
  EXPECT_THAT(error_of([&] { add_quant_to_ir(ir, tab); }), HasSubstr("'zero_point'"));
  EXPECT_EQ(ir.graph().quantization_annotation_size(), 0);
  // Annotations and tensors are attached only once everything has been built, so the finished part
  // for c does not reach the graph either.
  EXPECT_EQ(ir.graph().input_size(), inputs);
}

}  // namespace
}  // namespace vexa
