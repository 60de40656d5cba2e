/*
 * Checks the conversion between Array and onnx::TensorProto in both directions, and what it
 * refuses. Random arrays go through to_tensor_proto, a serialise and parse step and to_array, and
 * have to come back equal. Fixed values then pin the protobuf field an element type lands in and
 * how it is packed. The last two tests edit a small float tensor case by case, to check the exact
 * error texts of to_array and the answers of holds_data.
 */
#include "support/tensor_proto.h"

#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// Every element type with random bit patterns (NaN payloads and subnormals among them).
Array random_array(DType d, Shape shape, uint32_t seed) {
  Array a(d, std::move(shape));
  std::mt19937 rng(seed);
  auto* p = static_cast<uint8_t*>(a.mutable_raw());
  for (size_t i = 0; i < a.nbytes(); ++i) {
    // int4 is kept sign-extended in a byte of its own: r = 0x3F keeps 0xF, 0xF ^ 0x8 is 7, and 7 -
    // 8 gives -1, stored as 0xFF. A low nibble of 0x7 gives 15 - 8 = 7.
    const auto r = static_cast<uint8_t>(rng());
    // Only 0 and 1 for bool: another byte would be read back as true and no longer match its
    // source.
    if (d == DType::bool_)
      p[i] = r & 1;
    else if (d == DType::uint4)
      p[i] = r & 0xF;
    else if (d == DType::int4)
      p[i] = static_cast<uint8_t>(static_cast<int8_t>((r & 0xF) ^ 0x8) - 8);
    else
      p[i] = r;
  }
  return a;
}

// Passes the message through its wire format, so the tests see what a reader of the bytes gets.
// The checks are EXPECT_, since ASSERT_ cannot be used in a function that returns a value.
onnx::TensorProto reparse(const onnx::TensorProto& t) {
  std::string bytes;
  EXPECT_TRUE(t.SerializeToString(&bytes));
  onnx::TensorProto back;
  EXPECT_TRUE(back.ParseFromString(bytes));
  return back;
}

const DType kAllTypes[] = {DType::float32, DType::float64, DType::float16, DType::bfloat16, DType::int4,
                           DType::uint4,   DType::int8,    DType::int16,   DType::int32,    DType::int64,
                           DType::uint8,   DType::uint16,  DType::uint32,  DType::uint64,   DType::bool_};

TEST(TensorProto, RoundTripsEveryTypeThroughRawAndTypedFields) {
  // A scalar, an empty tensor, an odd length and rank 3. Seven 4-bit elements need 4 packed bytes,
  // with the last high nibble unused.
  const Shape shapes[] = {{}, {0}, {7}, {2, 3, 5}};
  for (DType d : kAllTypes) {
    for (const Shape& shape : shapes) {
      for (TensorStorage storage : {TensorStorage::raw, TensorStorage::typed}) {
        SCOPED_TRACE(
            fmt::format("{} {} {}", dtype_name(d), shape_str(shape), storage == TensorStorage::raw ? "raw" : "typed"));
        // The seed depends on type and rank but not on storage, so raw and typed carry the same
        // array: float32 (code 1) in shape (2, 3, 5) gives 1 * 31 + 3 = 34.
        const Array a = random_array(d, shape, static_cast<uint32_t>(to_onnx(d) * 31 + shape.size()));
        const onnx::TensorProto t = reparse(to_tensor_proto(a, "w", storage));
        EXPECT_EQ(t.name(), "w");
        EXPECT_EQ(t.data_type(), to_onnx(d));
        // Holds for the empty shape too: raw storage sets the field even with no bytes to put in
        // it.
        EXPECT_EQ(t.has_raw_data(), storage == TensorStorage::raw);
        // Random bits can form NaNs, which are unequal to themselves under ==, so this relies on
        // equals() accepting identical ones.
        EXPECT_TRUE(to_array(t).equals(a));
      }
    }
  }
}

TEST(TensorProto, FieldLayoutIsOnnxs) {
  // float16 bits (a NaN payload among them) are kept exactly in int32_data.
  Array h =
      Array::from_vector<float16_t>({float16_t::from_bits(0x7C01), float16_t::from_bits(0x8001), float16_t(1.0f)});
  // 0x8001 has its top bit set and must arrive as 32769, not sign-extended to a negative int32.
  onnx::TensorProto th = to_tensor_proto(h, "h", TensorStorage::typed);
  EXPECT_EQ(std::vector<int32_t>(th.int32_data().begin(), th.int32_data().end()),
            (std::vector<int32_t>{0x7C01, 0x8001, 0x3C00}));

  // int4 packs two per byte, low nibble first, in raw_data and in int32_data.
  Array q = Array::from_vector<int4_t>({int4_t(1), int4_t(-2), int4_t(7)});
  // -2 is 0xE in four bits, so 1 and -2 make 0xE1; 7 is left alone in the second byte, whose high
  // nibble is zero.
  EXPECT_EQ(to_tensor_proto(q, "q").raw_data(), std::string("\xE1\x07", 2));
  onnx::TensorProto tq = to_tensor_proto(q, "q", TensorStorage::typed);
  EXPECT_EQ(std::vector<int32_t>(tq.int32_data().begin(), tq.int32_data().end()), (std::vector<int32_t>{0xE1, 0x07}));
  EXPECT_EQ(to_tensor_proto(q, "q").data_type(), 22);

  // Narrow integers are one value each in int32_data, signed as their type; uint32 in uint64_data.
  onnx::TensorProto t8 = to_tensor_proto(Array::from_vector<int8_t>({-5, 100}), "t", TensorStorage::typed);
  EXPECT_EQ(t8.int32_data(0), -5);
  onnx::TensorProto tu = to_tensor_proto(Array::from_vector<uint32_t>({4000000000u}), "u", TensorStorage::typed);
  // 4000000000 is above the int32 maximum of 2147483647, so a signed 32-bit field could not hold
  // it.
  EXPECT_EQ(tu.uint64_data(0), 4000000000u);
  EXPECT_EQ(tu.float_data_size() + tu.int32_data_size() + tu.int64_data_size(), 0);

  // Stray bool bytes read as true; out-of-range int32_data values wrap as numpy's astype.
  onnx::TensorProto tb;
  tb.set_data_type(9);
  tb.add_dims(3);
  // The length is given because the first byte is NUL, which would otherwise end the literal as an
  // empty string.
  tb.set_raw_data(std::string("\x00\x02\x01", 3));
  EXPECT_EQ(to_array(tb).to_vector<int>(), (std::vector<int>{0, 1, 1}));
  onnx::TensorProto tw;
  tw.set_data_type(2);
  tw.add_dims(2);
  // For uint8, 300 - 256 = 44, and -1 becomes 255.
  tw.add_int32_data(300);
  tw.add_int32_data(-1);
  EXPECT_EQ(to_array(tw).to_vector<int>(), (std::vector<int>{44, 255}));
}

TEST(TensorProto, BadTensorsNameTheTensor) {
  // A valid header without data: float32 in shape (2, 3), so 6 elements or 24 bytes. Each case
  // breaks it in one way.
  auto base = [] {
    onnx::TensorProto t;
    t.set_name("conv.w");
    t.set_data_type(1);
    t.add_dims(2);
    t.add_dims(3);
    return t;
  };
  struct Case {
    const char* what;
    void (*edit)(onnx::TensorProto&);
    const char* message;
  };
  const Case cases[] = {
      {"short raw data", [](onnx::TensorProto& t) { t.set_raw_data(std::string(20, '\0')); },
       "tensor 'conv.w': 20 bytes of raw data for shape (2, 3) of float32 (expected 24)"},
      {"typed count",
       [](onnx::TensorProto& t) {
         for (int i = 0; i < 5; ++i) t.add_float_data(1);
       },
       "tensor 'conv.w': 5 values in float_data for shape (2, 3) of float32 (expected 6)"},
      {"wrong typed field",
       [](onnx::TensorProto& t) {
         // The count is right but the field is wrong; the message counts float_data, which is
         // empty.
         for (int i = 0; i < 6; ++i) t.add_int32_data(1);
       },
       "tensor 'conv.w': 0 values in float_data for shape (2, 3) of float32 (expected 6)"},
      {"int4 count",
       [](onnx::TensorProto& t) {
         t.set_data_type(22);
         // Six int4 elements pack into 3 values, so one value per element is too many.
         for (int i = 0; i < 6; ++i) t.add_int32_data(1);
       },
       "tensor 'conv.w': 6 values in int32_data for shape (2, 3) of int4 (expected 3)"},
      {"unknown type", [](onnx::TensorProto& t) { t.set_data_type(17); }, "tensor 'conv.w': unknown element type 17"},
      {"string",
       [](onnx::TensorProto& t) {
         t.set_data_type(8);
         t.add_string_data("a");
       },
       "tensor 'conv.w': string tensors are not supported"},
      {"complex", [](onnx::TensorProto& t) { t.set_data_type(14); },
       "tensor 'conv.w': element type complex64 (14) is not supported"},
      {"negative dim", [](onnx::TensorProto& t) { t.set_dims(1, -3); },
       "tensor 'conv.w': invalid dimension -3 in shape (2, -3)"},
      {"huge dims",
       [](onnx::TensorProto& t) {
         // The element count would be 2^80, which wraps to 0 in 64 bits and would then agree with
         // the absent data.
         t.set_dims(0, int64_t{1} << 40);
         t.set_dims(1, int64_t{1} << 40);
       },
       "tensor 'conv.w': shape (1099511627776, 1099511627776) is too large"},
      {"external",
       [](onnx::TensorProto& t) {
         t.set_data_location(onnx::TensorProto_DataLocation_EXTERNAL);
         auto* e = t.add_external_data();
         e->set_key("location");
         e->set_value("w.bin");
       },
       "tensor 'conv.w': data is held in an external file and must be loaded first"},
      {"segment", [](onnx::TensorProto& t) { t.mutable_segment()->set_begin(0); },
       "tensor 'conv.w': segmented tensor data is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    onnx::TensorProto t = base();
    c.edit(t);
    try {
      to_array(t);
      // Does not leave the test as FAIL() would, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// An empty tensor holds its (no) elements; a tensor whose data lies elsewhere does not.
TEST(TensorProto, HoldsData) {
  struct Case {
    const char* what;
    std::function<void(onnx::TensorProto&)> edit;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"raw data", [](onnx::TensorProto& t) { t.set_raw_data(std::string(8, '\0')); }, true},
      {"typed data", [](onnx::TensorProto& t) { t.add_float_data(1), t.add_float_data(2); }, true},
      {"no data", [](onnx::TensorProto&) {}, false},
      {"no elements", [](onnx::TensorProto& t) { t.set_dims(0, 0); }, true},
      {"scalar without data", [](onnx::TensorProto& t) { t.clear_dims(); }, false},
      {"external",
       [](onnx::TensorProto& t) {
         // The bytes are present and of the right size, yet the external location decides the
         // answer.
         t.set_raw_data(std::string(8, '\0'));
         t.set_data_location(onnx::TensorProto_DataLocation_EXTERNAL);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    onnx::TensorProto t;
    t.set_data_type(onnx::TensorProto::FLOAT);
    // Two floats, so 8 bytes or two values count as complete. Clearing the dims leaves a scalar,
    // which still needs one element.
    t.add_dims(2);
    c.edit(t);
    EXPECT_EQ(holds_data(t), c.holds);
  }
}

}  // namespace
}  // namespace vexa
