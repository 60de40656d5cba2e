// The Shape and DimRange tables: object forms packed and unpacked, checked by FlatBuffers'
// own verifier and read through flatc's readers.
#include <gtest/gtest.h>

#include "vexa/fbs/shape_objects.h"

namespace vexa {
namespace {

// Finishes `root` with the "VEXA" identifier and checks the buffer with the verifier.
template <class T>
std::vector<uint8_t> finish(flatbuffers::FlatBufferBuilder& b, flatbuffers::Offset<T> root) {
  b.Finish(root, fbs::ModelIdentifier());
  // The builder owns the finished bytes and is local to each test, so the copy lets readers stay
  // valid for as long as the returned vector lives.
  std::vector<uint8_t> buf(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  flatbuffers::Verifier v(buf.data(), buf.size());
  // These must be EXPECT checks: the ASSERT macros return without a value and would not compile in
  // a function that returns a vector.
  EXPECT_TRUE(v.VerifyBuffer<T>(fbs::ModelIdentifier()));
  EXPECT_TRUE(flatbuffers::BufferHasIdentifier(buf.data(), "VEXA"));
  return buf;
}

TEST(ShapeTable, AbsentEmptyAndValuesStayApart) {
  struct Case {
    const char* name;
    std::optional<std::vector<int32_t>> dims;
  };
  // An absent field and a vector of length 0 are different states, and the -1 shows that a
  // negative dimension survives the round trip.
  const Case cases[] = {{"absent", std::nullopt}, {"empty", std::vector<int32_t>{}}, {"nchw", {{1, 3, 224, -1}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flatbuffers::FlatBufferBuilder b;
    VEXAShape s;
    s.dims = c.dims;
    const auto buf = finish(b, s.Pack(b));
    const auto* reader = flatbuffers::GetRoot<fbs::Shape>(buf.data());
    EXPECT_EQ(reader->dims() == nullptr, !c.dims.has_value());
    if (c.dims) {
      // A fatal check, because the loop below indexes the reader by the expected size and could
      // run past a shorter vector.
      ASSERT_EQ(reader->dims()->size(), c.dims->size());
      for (size_t j = 0; j < c.dims->size(); ++j) EXPECT_EQ(reader->dims()->Get(j), (*c.dims)[j]);
    }
    EXPECT_EQ(VEXAShape::InitFromPackedBuf(buf.data()), s);
    EXPECT_EQ(VEXAShape::InitFromObj(reader), s);
  }
  EXPECT_FALSE(VEXAShape::InitFromObj(nullptr).dims.has_value());
}

TEST(ShapeTable, FieldSitsInSlotZeroAndANullOffsetWritesNoField) {
  flatbuffers::FlatBufferBuilder b;
  // FlatBuffers does not allow a vector to be built while a table is open, so the dims come before
  // CreateShape.
  const auto dims = b.CreateVector(std::vector<int32_t>{1, 3, 224, 224});
  const auto buf = finish(b, fbs::CreateShape(b, dims));
  const auto* reader = flatbuffers::GetRoot<fbs::Shape>(buf.data());
  EXPECT_EQ(reader->dims()->size(), 4u);
  EXPECT_EQ(reader->dims()->Get(2), 224);
  // A vtable starts with two 16-bit sizes, so slot n lies at byte 4 + 2n and slot 0 gives 4.
  EXPECT_EQ(fbs::Shape::VT_DIMS, 4);
  EXPECT_EQ(fbs::DimRange::VT_RANGE, 4);

  flatbuffers::FlatBufferBuilder b2;
  // Offset 0 equals the default for an offset field, so the builder skips it and the reader
  // returns null.
  const auto buf2 = finish(b2, fbs::CreateShape(b2, 0));
  EXPECT_EQ(flatbuffers::GetRoot<fbs::Shape>(buf2.data())->dims(), nullptr);

  // Unpacking into an object that has dims keeps them for a table without the field.
  VEXAShape keep;
  keep.dims = std::vector<int32_t>{7};
  keep.UnPack(flatbuffers::GetRoot<fbs::Shape>(buf2.data()));
  EXPECT_EQ(keep.dims, std::vector<int32_t>{7});
}

TEST(DimRangeTable, ShapesInOrderAndAbsentStaysAbsent) {
  VEXAShape a, b0, none;
  a.dims = std::vector<int32_t>{1, 3, 224, 224};
  b0.dims = std::vector<int32_t>{1, 3, 320, 320};
  for (const auto& range :
       {std::optional<std::vector<VEXAShape>>{}, std::optional<std::vector<VEXAShape>>{std::vector<VEXAShape>{}},
        std::optional<std::vector<VEXAShape>>{{a, b0, none}}}) {
    VEXADimRange r;
    r.range = range;
    flatbuffers::FlatBufferBuilder b;
    const auto buf = finish(b, r.Pack(b));
    const auto* reader = flatbuffers::GetRoot<fbs::DimRange>(buf.data());
    EXPECT_EQ(reader->range() == nullptr, !range.has_value());
    if (range && range->size() == 3) {
      EXPECT_EQ(reader->range()->Get(1)->dims()->Get(3), 320);
      EXPECT_EQ(reader->range()->Get(2)->dims(), nullptr);
    }
    EXPECT_EQ(VEXADimRange::InitFromPackedBuf(buf.data()), r);
    // The first word of the buffer is the root table's offset from byte 0, so its value serves
    // directly as the position InitFromBuf takes.
    const size_t root = flatbuffers::ReadScalar<flatbuffers::uoffset_t>(buf.data());
    EXPECT_EQ(VEXADimRange::InitFromBuf(buf.data(), root), r);
  }
}

TEST(DimRangeTable, VerifierRejectsADamagedBuffer) {
  VEXADimRange r;
  r.range.emplace(2);
  (*r.range)[0].dims = std::vector<int32_t>{1, 2};
  flatbuffers::FlatBufferBuilder b;
  auto buf = finish(b, r.Pack(b));
  // The bytes stay intact and just the length handed to the verifier shrinks: 4 bytes hold the
  // root offset without the identifier, and the last cut drops a single byte.
  for (size_t cut : {size_t{4}, buf.size() / 2, buf.size() - 1}) {
    flatbuffers::Verifier v(buf.data(), cut);
    EXPECT_FALSE(v.VerifyBuffer<fbs::DimRange>(fbs::ModelIdentifier())) << cut;
  }
}

}  // namespace
}  // namespace vexa
