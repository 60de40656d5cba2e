// Device model files: header forms, the description block of both forms, damaged files.
#include "vexa/fbs/device_model.h"

#include <gtest/gtest.h>

#include "../common/error_of.h"

namespace vexa {
namespace {

namespace dm = device_model;
using test_common::error_of;

dm::Content content() {
  dm::Content c;
  c.description = "{'attrs': {}, 'quant_tab': {}, 'dynamic_shapes': {}}";
  c.target_platform = "qz0300";
  c.batch_size = "4";
  c.target = "QZNPU f2";
  dm::TensorDesc in;
  in.name = "x";
  in.dtype = "float32";
  in.layout = "NHWC";
  in.shape = {1, 3, 8, 8};
  in.shape_range = {{1, 3, 8, 8}, {1, 3, 16, 16}};
  in.mean = {0.5, 1, 2};
  in.std = {58.395, 57.12, 57.375};
  in.channel_order = {0, 1, 2};
  c.inputs = {in};
  c.outputs = {dm::TensorDesc{.name = "y", .dtype = "float32", .layout = "NCHW", .shape = {1, 10}}};
  c.networks = {"onnx-bytes-0", std::string("\0\1\2", 3)};
  return c;
}

std::string with_u64(std::string bytes, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return bytes;
}

TEST(DeviceModel, HeaderFormsByStoredVersion) {
  struct Case {
    uint64_t stored;
    dm::Kind kind;
    uint64_t version;
    size_t offset;
  };
  const Case cases[] = {
      {2, dm::Kind::full, 2, 64},    {1, dm::Kind::full, 1, 24},    {4096, dm::Kind::full, 4096, 64},
      {4097, dm::Kind::mini, 1, 24}, {4098, dm::Kind::mini, 2, 64}, {6, dm::Kind::full, 6, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string bytes = dm::write(content(), c.stored);
    const dm::Header h = dm::read_header(bytes);
    EXPECT_EQ(h.kind, c.kind);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.offset, c.offset);
    const dm::Description d = dm::read_description(bytes, h);
    EXPECT_EQ(d.target_platform, "qz0300");
    EXPECT_EQ(d.description, content().description);
    EXPECT_EQ(d.batch_size, c.kind == dm::Kind::mini ? "1" : "4");  // the mini form stores none

    // Both forms carry the networks and the input description for the runtime.
    const fbs::Model& m = dm::model_root(bytes, h);
    ASSERT_EQ(m.networks()->size(), 2u);
    EXPECT_EQ(m.networks()->Get(1)->onnx_model()->size(), 3u);
    EXPECT_EQ(m.inputs()->Get(0)->std()->Get(1), 57.12);
    EXPECT_EQ(m.inputs()->Get(0)->shape_range()->range()->Get(1)->dims()->Get(2), 16);
    EXPECT_EQ(m.outputs()->Get(0)->shape_range(), nullptr);
    EXPECT_EQ(m.target()->str(), "QZNPU f2");
  }
  EXPECT_EQ(error_of([] { dm::write(content(), 0); }), "device model version 0 is invalid");
}

TEST(DeviceModel, EncryptedWrongMagicAndWrongVersion) {
  const std::string good = dm::write(content());
  EXPECT_EQ(dm::read_header(std::string(dm::kCryptMarker) + "anything").kind, dm::Kind::encrypted);
  EXPECT_EQ(dm::read_header(std::string(dm::kCryptMarker)).kind, dm::Kind::encrypted);
  EXPECT_EQ(dm::read_header("").kind, dm::Kind::bad_magic);
  EXPECT_EQ(dm::read_header("VEXA").kind, dm::Kind::bad_magic);
  EXPECT_EQ(dm::read_header("VEXB" + good.substr(4)).kind, dm::Kind::bad_magic);
  EXPECT_EQ(dm::read_header(good.substr(0, 20)).kind, dm::Kind::bad_magic);
  EXPECT_EQ(dm::read_header(with_u64(good, 8, 0)).kind, dm::Kind::bad_version);
  EXPECT_EQ(dm::read_header(with_u64(good, 8, 4096 + 0)).kind, dm::Kind::full);
}

TEST(DeviceModel, DamagedDescriptionBlocksAreErrors) {
  for (uint64_t stored : {uint64_t{2}, uint64_t{4098}}) {
    SCOPED_TRACE(stored);
    const std::string good = dm::write(content(), stored);
    for (size_t cut : {size_t{64}, size_t{70}, good.size() / 2, good.size() - 8}) {
      const std::string bytes = good.substr(0, cut);
      const dm::Header h = dm::read_header(bytes);
      EXPECT_NE(error_of([&] { dm::model_root(bytes, h); }), "<no error>") << cut;
    }
  }
  // Mini: a text length beyond the block, and text that is no base64 JSON.
  std::string mini = dm::write(content(), 4098);
  const dm::Header h = dm::read_header(mini);
  std::string long_text = mini;
  long_text[64] = '\xff';
  long_text[65] = '\xff';
  EXPECT_EQ(error_of([&] { dm::read_description(long_text, h); }), "the device model's description text is truncated");
  std::string bad_text = mini;
  bad_text[128] = '!';
  EXPECT_NE(error_of([&] { dm::read_description(bad_text, h); }), "<no error>");
  // A full block whose root table lacks the description fields.
  flatbuffers::FlatBufferBuilder b;
  fbs::FinishModelBuffer(b, fbs::CreateModel(b));
  std::string empty = dm::write(content());
  empty.resize(64);
  empty.append(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
  EXPECT_EQ(error_of([&] { dm::read_description(empty, dm::read_header(empty)); }),
            "the device model's description has no description");
}

}  // namespace
}  // namespace vexa
