// Object forms of the Shape and DimRange tables of the device model schema. The readers
// (`fbs::Shape::dims()`, `fbs::DimRange::range()`) and builders (`fbs::CreateShape`,
// `fbs::ShapeBuilder`, ...) are flatc's code from vexa_model.fbs; these plain objects unpack
// a table into values and pack values into a builder. An absent field (none) and a present,
// empty vector stay apart in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vexa/fbs/vexa_model_generated.h"

namespace vexa {

class VEXAShape {
 public:
  std::optional<std::vector<int32_t>> dims;

  // From the Shape table at byte `pos` of `buf`.
  static VEXAShape InitFromBuf(const uint8_t* buf, size_t pos);
  // From the table that the 32-bit offset stored at `pos` leads to.
  static VEXAShape InitFromPackedBuf(const uint8_t* buf, size_t pos = 0);
  // From a reader; nullptr gives an object without dims.
  static VEXAShape InitFromObj(const fbs::Shape* shape);
  // Fills dims from a reader; leaves them as they are for nullptr or a table without dims.
  void UnPack(const fbs::Shape* shape);
  // Writes the vector (when dims is set), then the table; returns the table's offset.
  flatbuffers::Offset<fbs::Shape> Pack(flatbuffers::FlatBufferBuilder& builder) const;

  friend bool operator==(const VEXAShape&, const VEXAShape&) = default;
};

class VEXADimRange {
 public:
  std::optional<std::vector<VEXAShape>> range;

  static VEXADimRange InitFromBuf(const uint8_t* buf, size_t pos);
  static VEXADimRange InitFromPackedBuf(const uint8_t* buf, size_t pos = 0);
  static VEXADimRange InitFromObj(const fbs::DimRange* dim_range);
  void UnPack(const fbs::DimRange* dim_range);
  // Every Shape table first, in list order, then the offset vector, then the table.
  flatbuffers::Offset<fbs::DimRange> Pack(flatbuffers::FlatBufferBuilder& builder) const;

  friend bool operator==(const VEXADimRange&, const VEXADimRange&) = default;
};

}  // namespace vexa
