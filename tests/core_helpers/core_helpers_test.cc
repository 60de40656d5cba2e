/*
 * Checks the helpers that read and write shapes and element types in ONNX value infos, and the
 * accessors that take shapes, batch size and model bytes from an engine. The shape tests build
 * their messages through one local builder, as a plain tensor or a sequence of tensors, and
 * compare what comes back with dimension lists. The accessor tests run on two small local structs
 * instead of a real engine and graph, and the model-bytes test also writes files to the temporary
 * folder.
 */
#include "vexa/core_helpers/core_helpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>

#include "support/error.h"
#include "vexa/core_helpers/engine_access.h"

namespace vexa {
namespace {

// The empty alternative of a dimension, distinct from an empty name: in the cases below the
// default reading gives "" for it, the reading with none gives it back.
const Dim kNone = std::monostate{};

// dims: an int64 is a dim_value, a text a dim_param, none a dimension holding neither.
onnx::ValueInfoProto tensor_info(const DimList& dims, bool sequence = false) {
  onnx::ValueInfoProto inf;
  inf.set_name("x");
  // Tensor and sequence share one oneof in the type, so only the chosen branch may be touched: a
  // mutable call on the other would clear it.
  onnx::TypeProto_Tensor* t =
      sequence ? inf.mutable_type()->mutable_sequence_type()->mutable_elem_type()->mutable_tensor_type()
               : inf.mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  // Called even when dims is empty, so {} yields a present shape of rank 0 and not an absent one.
  auto* shape = t->mutable_shape();
  for (const Dim& d : dims) {
    auto* dim = shape->add_dim();
    if (const auto* v = std::get_if<int64_t>(&d)) dim->set_dim_value(*v);
    if (const auto* s = std::get_if<std::string>(&d)) dim->set_dim_param(*s);
  }
  return inf;
}

TEST(CoreHelpers, ReadingModes) {
  struct Case {
    DimList stored;
    DimList by_default;
    DimList with_none;
  };
  // By default sizes come back as stored, 0 and -1 included, and a dimension with neither field
  // reads as "". With none asked for, only the positive sizes survive: {1, "N", 224} gives {1,
  // none, 224} and {0, -1} gives {none, none}.
  const std::vector<Case> cases = {
      {{int64_t{1}, "N", int64_t{224}}, {int64_t{1}, "N", int64_t{224}}, {int64_t{1}, kNone, int64_t{224}}},
      {{int64_t{0}, int64_t{-1}}, {int64_t{0}, int64_t{-1}}, {kNone, kNone}},
      {{kNone, ""}, {"", ""}, {kNone, kNone}},
      {{}, {}, {}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const auto plain = tensor_info(cases[k].stored);
    EXPECT_EQ(inf_shape(plain), cases[k].by_default);
    EXPECT_EQ(inf_shape(plain, true), cases[k].with_none);
    EXPECT_EQ(inf_seq_shape(plain), std::nullopt);  // a tensor has no sequence type
    const auto seq = tensor_info(cases[k].stored, true);
    EXPECT_EQ(inf_seq_shape(seq), cases[k].by_default);
    EXPECT_EQ(inf_seq_shape(seq, true), cases[k].with_none);
    EXPECT_EQ(inf_shape(seq), std::nullopt);  // a sequence has no tensor type
  }
  // No shape is an unknown rank; a shape without dims is rank 0.
  EXPECT_EQ(inf_shape(onnx::ValueInfoProto()), std::nullopt);
  onnx::ValueInfoProto typed;
  typed.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  EXPECT_EQ(inf_shape(typed), std::nullopt);
  typed.mutable_type()->mutable_tensor_type()->mutable_shape();
  EXPECT_EQ(inf_shape(typed), DimList{});
}

TEST(CoreHelpers, WritingReplacesDimensions) {
  // Against the three dimensions present before each write, these ranks make the writer shrink to
  // 0, grow to 4 and keep 3; 0 and -1 must be stored unchanged.
  const std::vector<Shape> shapes = {{}, {1, 3, 224, 224}, {0, -1, 5}};
  for (bool seq : {false, true}) {
    for (const Shape& s : shapes) {
      auto inf = tensor_info({int64_t{1}, "batch", kNone}, seq);
      seq ? inf_seq_shape_set(inf, s) : inf_shape_set(inf, s);
      const auto& t = seq ? inf.type().sequence_type().elem_type().tensor_type() : inf.type().tensor_type();
      ASSERT_TRUE(t.has_shape());  // rank 0 stays a present shape
      EXPECT_EQ(t.elem_type(), onnx::TensorProto::FLOAT);
      DimList expect;
      for (int64_t v : s) expect.emplace_back(v);
      EXPECT_EQ(seq ? inf_seq_shape(inf) : inf_shape(inf), expect);
      for (const auto& d : t.shape().dim()) EXPECT_FALSE(d.has_dim_param());
    }
  }
  // Absent parts are created.
  onnx::ValueInfoProto empty;
  inf_seq_shape_set(empty, {2});
  EXPECT_EQ(inf_seq_shape(empty), (DimList{2}));
}

TEST(CoreHelpers, ElementTypes) {
  const std::vector<std::pair<int32_t, DType>> pairs = {
      {onnx::TensorProto::FLOAT, DType::float32},
      {onnx::TensorProto::UINT8, DType::uint8},
      {onnx::TensorProto::INT8, DType::int8},
      {onnx::TensorProto::UINT16, DType::uint16},
      {onnx::TensorProto::INT16, DType::int16},
      {onnx::TensorProto::INT32, DType::int32},
      {onnx::TensorProto::INT64, DType::int64},
      {onnx::TensorProto::BOOL, DType::bool_},
      {onnx::TensorProto::FLOAT16, DType::float16},
      {onnx::TensorProto::DOUBLE, DType::float64},
      {onnx::TensorProto::UINT32, DType::uint32},
      {onnx::TensorProto::UINT64, DType::uint64},
      {onnx::TensorProto::BFLOAT16, DType::bfloat16},
      {onnx::TensorProto::STRING, DType::string},
      {21, DType::uint4},
      {22, DType::int4},
  };
  // Each row is checked in both directions, so no two rows may share a code or a type.
  for (const auto& [code, dtype] : pairs) {
    EXPECT_EQ(to_np_type(code), dtype) << code;
    EXPECT_EQ(to_tensor_type(dtype), code) << code;
  }
  // 20 and 23 sit on either side of the accepted 21 and 22, and 17 follows the BFLOAT16 code, so a
  // plain range check would not pass.
  for (int32_t bad : {0, 17, 20, 23, -1}) EXPECT_THROW(to_np_type(bad), ValueError) << bad;
  EXPECT_THROW(to_tensor_type(DType::undefined), ValueError);
}

TEST(CoreHelpers, DtypeClasses) {
  for (const char* n : {"int4", "int8", "int16", "int32"}) EXPECT_TRUE(is_int(n)) << n;
  for (const char* n : {"float16", "bfloat16", "float32", "tfloat32"}) EXPECT_TRUE(is_float(n)) << n;
  // Names match exactly, case and spaces included, and uint8, int64 and float64 fall in neither
  // class although they are numeric types.
  for (const char* n : {"uint8", "int64", "float64", "Int8", "int8 ", ""}) {
    EXPECT_FALSE(is_int(n)) << n;
    EXPECT_FALSE(is_float(n)) << n;
  }
}

struct FakeGraph {
  std::optional<std::vector<Shape>> dynamic_shapes;
  int64_t expand_batch_size = 1;
};
// The accessors work on any type with these field names; a null ir means the engine has no graph
// yet.
struct FakeEngine {
  std::unique_ptr<FakeGraph> ir;
  std::optional<std::vector<Shape>> dynamic_shapes;
  int64_t expand_batch_size = 1;
  std::optional<FileBytes> vexa_model;
};

TEST(EngineAccess, GraphValuesWinOverTheEngineOwn) {
  FakeEngine base;
  EXPECT_EQ(dym_shapes(base), std::nullopt);
  EXPECT_EQ(batch_size(base), 1);
  base.dynamic_shapes = std::vector<Shape>{{1, 3}};
  base.expand_batch_size = 2;
  EXPECT_EQ(dym_shapes(base), base.dynamic_shapes);
  EXPECT_EQ(batch_size(base), 2);
  // From here both sources hold values that differ, batch size 2 in the engine against 8 in the
  // graph, so the result shows which one was read.
  base.ir = std::make_unique<FakeGraph>();
  base.ir->dynamic_shapes = std::vector<Shape>{{4, 3}, {8, 3}};
  base.ir->expand_batch_size = 8;
  EXPECT_EQ(dym_shapes(base), base.ir->dynamic_shapes);
  EXPECT_EQ(batch_size(base), 8);
}

TEST(EngineAccess, DeviceModelBytesAreReadOnce) {
  const std::string dir = ::testing::TempDir();
  // The process id keeps test processes that run at the same time from writing each other's files.
  const std::string first = dir + "model_a_" + std::to_string(::getpid());
  const std::string empty = dir + "model_empty_" + std::to_string(::getpid());
  const std::string missing = dir + "no_such_model";
  { std::ofstream(first, std::ios::binary) << std::string("VEXA\0\x01", 6); }
  { std::ofstream(empty, std::ios::binary); }

  FakeEngine base;
  EXPECT_FALSE(is_vexa_model_set(base));
  EXPECT_THROW(set_vexa_model(base, missing), ValueError);
  // A failed read must leave the engine unset, or the next call would take the bytes as already
  // held and skip the good file.
  EXPECT_FALSE(is_vexa_model_set(base));
  set_vexa_model(base, first);
  // The length is given because the bytes contain a zero: built from the bare literal, the string
  // would end after the 4 bytes of "VEXA".
  EXPECT_EQ(base.vexa_model, std::string("VEXA\0\x01", 6));
  set_vexa_model(base, missing);  // not opened: the bytes are already held
  EXPECT_EQ(base.vexa_model, std::string("VEXA\0\x01", 6));

  FakeEngine other;
  // An empty file still counts as set: what matters is that the optional holds a value, not how
  // many bytes are in it.
  set_vexa_model(other, empty);
  EXPECT_TRUE(is_vexa_model_set(other));
  EXPECT_EQ(other.vexa_model, std::string());
  other.vexa_model.reset();  // set to none: read again
  set_vexa_model(other, first);
  EXPECT_EQ(other.vexa_model->size(), 6u);
}

}  // namespace
}  // namespace vexa
