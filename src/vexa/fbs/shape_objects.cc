/*
 * Converts Shape and DimRange tables between their FlatBuffers form and plain objects. Reading
 * turns a buffer position into a table pointer, then goes through InitFromObj to UnPack, which
 * copies the values out, so the object no longer needs the buffer. Writing finishes children
 * before parents, and a DimRange hands its elements to VEXAShape in both directions.
 */
#include "vexa/fbs/shape_objects.h"

namespace vexa {

namespace {

template <class T>
const T* table_at(const uint8_t* buf, size_t pos) {
  // Views the bytes in place, so buf must hold a valid table at pos and outlive the pointer.
  return reinterpret_cast<const T*>(buf + pos);
}

template <class T>
const T* packed_table_at(const uint8_t* buf, size_t pos) {
  // The stored offset counts from its own position: 12 read at pos 4 leads to the table at 16.
  return table_at<T>(buf, pos + flatbuffers::ReadScalar<flatbuffers::uoffset_t>(buf + pos));
}

}  // namespace

VEXAShape VEXAShape::InitFromBuf(const uint8_t* buf, size_t pos) { return InitFromObj(table_at<fbs::Shape>(buf, pos)); }

VEXAShape VEXAShape::InitFromPackedBuf(const uint8_t* buf, size_t pos) {
  return InitFromObj(packed_table_at<fbs::Shape>(buf, pos));
}

VEXAShape VEXAShape::InitFromObj(const fbs::Shape* shape) {
  VEXAShape x;
  x.UnPack(shape);
  return x;
}

void VEXAShape::UnPack(const fbs::Shape* shape) {
  if (!shape || !shape->dims()) return;
  dims.emplace(shape->dims()->begin(), shape->dims()->end());
}

flatbuffers::Offset<fbs::Shape> VEXAShape::Pack(flatbuffers::FlatBufferBuilder& builder) const {
  flatbuffers::Offset<flatbuffers::Vector<int32_t>> vec;
  // FlatBuffers forbids nested building, so the vector must be complete before ShapeBuilder opens
  // the table.
  if (dims) vec = builder.CreateVector(*dims);
  fbs::ShapeBuilder b(builder);
  if (dims) b.add_dims(vec);
  return b.Finish();
}

VEXADimRange VEXADimRange::InitFromBuf(const uint8_t* buf, size_t pos) {
  return InitFromObj(table_at<fbs::DimRange>(buf, pos));
}

VEXADimRange VEXADimRange::InitFromPackedBuf(const uint8_t* buf, size_t pos) {
  return InitFromObj(packed_table_at<fbs::DimRange>(buf, pos));
}

VEXADimRange VEXADimRange::InitFromObj(const fbs::DimRange* dim_range) {
  VEXADimRange x;
  x.UnPack(dim_range);
  return x;
}

void VEXADimRange::UnPack(const fbs::DimRange* dim_range) {
  if (!dim_range || !dim_range->range()) return;
  std::vector<VEXAShape> out;
  out.reserve(dim_range->range()->size());
  for (const fbs::Shape* s : *dim_range->range()) out.push_back(VEXAShape::InitFromObj(s));
  range = std::move(out);
}

flatbuffers::Offset<fbs::DimRange> VEXADimRange::Pack(flatbuffers::FlatBufferBuilder& builder) const {
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fbs::Shape>>> vec;
  if (range) {
    std::vector<flatbuffers::Offset<fbs::Shape>> tables;
    tables.reserve(range->size());
    for (const VEXAShape& s : *range) tables.push_back(s.Pack(builder));
    vec = builder.CreateVector(tables);
  }
  fbs::DimRangeBuilder b(builder);
  // An unset range leaves the field absent, while an empty one still writes a vector of length 0.
  if (range) b.add_range(vec);
  return b.Finish();
}

}  // namespace vexa
