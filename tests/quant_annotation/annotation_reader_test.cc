// Quantisation annotations read back into records, and what a compiler refuses in them.
#include "vexa/quant_annotation/annotation_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/annotated_model.h"
#include "../common/error_of.h"
#include "../common/model_builder.h"

namespace vexa {
namespace {

using test::annotate;
using test::AnnRecord;
using test_common::error_of;
using ::testing::HasSubstr;

// Writes quantisation annotations into a one-node Conv model, reads them back as records, and
// checks which records are accepted. The two steps report trouble differently:
// read_quant_annotations throws when an annotation refers to a tensor that is not in the model,
// while check_quant_records returns a list of messages that is empty when all is well. Tests that
// read annotations build their own model here, so what one adds never reaches another.
onnx::ModelProto conv_model() {
  return test::ModelBuilder()
      .input("x", std::vector<int64_t>{1, 2, 4, 4})
      .init("w", test::iota({2, 2, 1, 1}))
      .node("Conv", {"x", "w"}, {"y"}, "conv")
      .output("y", std::vector<int64_t>{1, 2, 4, 4})
      .build();
}

TEST(AnnotationReader, RecordsComeBackInOrderWithTheirTypes) {
  onnx::ModelProto m = conv_model();
  // y is annotated before w, and the table must keep that order, which the check on its first
  // entry relies on.
  annotate(m, {.tensor = "y",
               .dtype = "int8",
               .scale = {0.5f},
               .zero_point = {-3},
               .min = {-1.5f},
               .max = {2.0f},
               .ori_min = {-2.0f},
               .ori_max = {3.0f}});
  // The weight has shape 2x2x1x1, so its per-channel parameters hold two values, one for each
  // output channel.
  annotate(m, {.tensor = "w",
               .dtype = "int8",
               .scale = {0.25f, 0.125f},
               .zero_point = {0, 0},
               .min = {-1, -2},
               .max = {1, 2},
               .qmethod = "channel"});
  // Index 1 is the annotation of w, the second one added. The value of this entry is the text
  // itself, not the name of a tensor, and it must come back as the string "1".
  auto* e = m.mutable_graph()->mutable_quantization_annotation(1)->add_quant_parameter_tensor_names();
  e->set_key("qcoeff");
  e->set_value("1");

  const QuantTab tab = read_quant_annotations(m);
  ASSERT_EQ(tab.size(), 2u);
  EXPECT_EQ(tab.begin()->first, "y");
  const QuantRecord& y = tab.at("y");
  EXPECT_EQ(y.at("dtype"), Value("int8"));
  // No qmethod was given for y above, yet its record reads "layer".
  EXPECT_EQ(y.at("qmethod"), Value("layer"));
  // The parameters are written as floats; values such as 0.5 and -1.5 convert to double exactly,
  // so equality holds.
  EXPECT_EQ(y.at("scale"), Value(List{0.5}));
  EXPECT_EQ(y.at("zero_point"), Value(List{-3}));
  EXPECT_TRUE(y.at("zero_point").as_list()[0].is_int());
  EXPECT_EQ(y.at("min"), Value(List{-1.5}));
  EXPECT_EQ(y.at("ori_max"), Value(List{3.0}));
  EXPECT_FALSE(y.contains("qcoeff"));
  const QuantRecord& w = tab.at("w");
  EXPECT_EQ(w.at("qcoeff"), Value("1"));
  EXPECT_EQ(w.at("scale"), Value(List{0.25, 0.125}));
  EXPECT_FALSE(w.contains("ori_min"));
  // Lengths need to agree only within a record: one value per list for y, two for w.
  EXPECT_TRUE(check_quant_records(tab).empty());
}

TEST(AnnotationReader, AnEntryNamingNoTensorIsAnError) {
  onnx::ModelProto m = conv_model();
  // With skip, the zero_point entry still names its tensor, but that tensor is left out of the
  // model.
  annotate(m, {.tensor = "y",
               .dtype = "int8",
               .scale = {0.5f},
               .zero_point = {0},
               .min = {-1},
               .max = {1},
               .skip = {"zero_point"}});
  EXPECT_THAT(error_of([&] { read_quant_annotations(m); }),
              HasSubstr("'zero_point' of tensor 'y' names 'y_quant_zero_point', which the model does not hold"));
}

TEST(AnnotationReader, IntegerRecordsNeedEveryParameterOfOneLength) {
  struct Case {
    const char* name;
    QuantRecord rec;
    const char* problem;  // "" when accepted
  };
  // Only the length of these lists matters to the checks, so they serve as scale, min and max
  // alike.
  const List one{0.5}, two{0.5, 0.25};
  // Integer dtypes need scale, zero_point, min and max, all of one length. The ori range may be
  // absent, but when present it must match that length too. A float16 record or one without a
  // dtype passes with none of this.
  const Case cases[] = {
      {"int8 complete", {{"dtype", "int8"}, {"scale", one}, {"zero_point", List{0}}, {"min", one}, {"max", one}}, ""},
      {"uint8 without zero_point",
       {{"dtype", "uint8"}, {"scale", one}, {"min", one}, {"max", one}},
       "The uint8 tensor 't' has no quantisation parameter 'zero_point'!"},
      {"int16 without min and max",
       {{"dtype", "int16"}, {"scale", one}, {"zero_point", List{0}}},
       "The int16 tensor 't' has no quantisation parameter 'min', 'max'!"},
      {"int8 per channel scale, one zero point",
       {{"dtype", "int8"}, {"scale", two}, {"zero_point", List{0}}, {"min", two}, {"max", two}},
       "The quantisation parameters of the int8 tensor 't' differ in length"},
      {"int8 ori range of another length",
       {{"dtype", "int8"},
        {"scale", one},
        {"zero_point", List{0}},
        {"min", one},
        {"max", one},
        {"ori_min", two},
        {"ori_max", two}},
       "differ in length"},
      {"float16 without parameters", {{"dtype", "float16"}}, ""},
      {"no dtype", {{"scale", one}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantTab tab;
    tab.insert_or_assign("t", c.rec);
    const auto problems = check_quant_records(tab);
    if (*c.problem == 0) {
      EXPECT_TRUE(problems.empty());
    } else {
      // Exactly one message per faulty record, even when two parameters are missing: 'min' and
      // 'max' share one. Stopping here also protects the index below.
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_THAT(problems[0], HasSubstr(c.problem));
    }
  }
}

}  // namespace
}  // namespace vexa
