// Device model files: header forms, the description block of both forms, damaged files, the
// weights a network holds as codes, and those a later network shares with the first.
#include "vexa/fbs/device_model.h"

#include <cmath>
#include <functional>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "support/files.h"
#include "support/tensor_proto.h"

namespace vexa {
namespace {

namespace dm = device_model;
using test_common::error_of;

// The tests write copies of this fixture and change only what they examine. The input has two
// shapes in its range and the output has none, so both a present and an absent shape_range are
// read back. The networks are arbitrary bytes that no ONNX parser accepts as a model, so a test
// that restores a network sets its own.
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
  // The explicit length keeps the leading zero byte; taken as a plain C string, the second network
  // would come out empty instead of 3 bytes long.
  c.networks = {"onnx-bytes-0", std::string("\0\1\2", 3)};
  return c;
}

// Stores v with its lowest byte first, so 4097 (0x1001) becomes 01 10 followed by six zero bytes.
// The text is taken by value, so the caller's file stays as it was. Indexing checks nothing: at +
// 8 must lie within the string.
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
  // Stored versions up to and including 4096 are the full form, larger ones are the mini form of
  // version stored - 4096, so 4098 reads as mini version 2. Version 1 of either form has a 24-byte
  // header, the later ones here a 64-byte one.
  const Case cases[] = {
      {2, dm::Kind::full, 2, 64},    {1, dm::Kind::full, 1, 24},    {4096, dm::Kind::full, 4096, 64},
      {4097, dm::Kind::mini, 1, 24}, {4098, dm::Kind::mini, 2, 64}, {6, dm::Kind::full, 6, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string bytes = dm::write(content(), c.stored);
    // The readers below take this header along with the bytes, because where the block starts
    // depends on the form and version found here.
    const dm::Header h = dm::read_header(bytes);
    EXPECT_EQ(h.kind, c.kind);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.offset, c.offset);
    const dm::Description d = dm::read_description(bytes, h);
    EXPECT_EQ(d.target_platform, "qz0300");
    EXPECT_EQ(d.description, content().description);
    EXPECT_EQ(d.batch_size, "4");  // the mini form's from the Model buffer after its block

    // Both forms carry the networks and the input description for the runtime.
    const fbs::Model& m = dm::model_root(bytes, h);
    // An assertion that ends the test, since Get(1) below would reach past a shorter list.
    ASSERT_EQ(m.networks()->size(), 2u);
    EXPECT_EQ(m.networks()->Get(1)->onnx_model()->size(), 3u);
    EXPECT_EQ(m.inputs()->Get(0)->std()->Get(1), 57.12);
    EXPECT_EQ(m.inputs()->Get(0)->shape_range()->range()->Get(1)->dims()->Get(2), 16);
    EXPECT_EQ(m.outputs()->Get(0)->shape_range(), nullptr);
    EXPECT_EQ(m.target()->str(), "QZNPU f2");
    EXPECT_NO_THROW(dm::check_model_digest(bytes, h));
  }
  // The writer refuses version 0 outright, so a test that needs such a file patches the version
  // field of a good one.
  EXPECT_EQ(error_of([] { dm::write(content(), 0); }), "device model version 0 is invalid");
}

// The kind is settled from the first bytes alone: the marker needs nothing after it to count as
// encrypted, and input too short for a header is reported as bad_magic instead of raising an
// error.
TEST(DeviceModel, EncryptedWrongMagicAndWrongVersion) {
  const std::string good = dm::write(content());
  EXPECT_EQ(dm::read_header(std::string(dm::kCryptMarker) + "anything").kind, dm::Kind::encrypted);
  EXPECT_EQ(dm::read_header(std::string(dm::kCryptMarker)).kind, dm::Kind::encrypted);
  EXPECT_EQ(dm::read_header("").kind, dm::Kind::bad_magic);
  EXPECT_EQ(dm::read_header("VEXA").kind, dm::Kind::bad_magic);
  EXPECT_EQ(dm::read_header("VEXB" + good.substr(4)).kind, dm::Kind::bad_magic);
  // The 8 magic bytes are intact here, but 20 bytes are fewer than even the 24-byte header of
  // version 1.
  EXPECT_EQ(dm::read_header(good.substr(0, 20)).kind, dm::Kind::bad_magic);
  EXPECT_EQ(dm::read_header(with_u64(good, 8, 0)).kind, dm::Kind::bad_version);
  // The boundary value: 4096 is the full form of version 4096, not a mini form of version 0.
  EXPECT_EQ(dm::read_header(with_u64(good, 8, 4096 + 0)).kind, dm::Kind::full);
}

TEST(DeviceModel, DamagedDescriptionBlocksAreErrors) {
  for (uint64_t stored : {uint64_t{2}, uint64_t{4098}}) {
    SCOPED_TRACE(stored);
    const std::string good = dm::write(content(), stored);
    // Both stored versions have a 64-byte header, so the cuts leave no block at all, six bytes of
    // it, about half the file, and all but the last 8 bytes.
    for (size_t cut : {size_t{64}, size_t{70}, good.size() / 2, good.size() - 8}) {
      const std::string bytes = good.substr(0, cut);
      const dm::Header h = dm::read_header(bytes);
      // Only some error is asked for, as the wording may differ with the form and the place of the
      // cut.
      EXPECT_NE(error_of([&] { dm::model_root(bytes, h); }), "<no error>") << cut;
    }
  }
  // Mini: a text length beyond the block, and text that is no base64 JSON.
  std::string mini = dm::write(content(), 4098);
  const dm::Header h = dm::read_header(mini);
  std::string long_text = mini;
  // The block begins at byte 64 with the length of its text. Two bytes of 0xff make that length at
  // least 65535, far more than this small file holds.
  long_text[64] = '\xff';
  long_text[65] = '\xff';
  EXPECT_EQ(error_of([&] { dm::read_description(long_text, h); }), "the device model's description text is truncated");
  std::string bad_text = mini;
  // Byte 128 lies 64 bytes into the block, within the text, and '!' is no character of the base64
  // alphabet.
  bad_text[128] = '!';
  EXPECT_NE(error_of([&] { dm::read_description(bad_text, h); }), "<no error>");
  // A full block whose root table lacks the description fields.
  flatbuffers::FlatBufferBuilder b;
  // A table created without arguments is a well-formed buffer whose fields are all absent, so the
  // structure is accepted and the error has to come from the missing description.
  fbs::FinishModelBuffer(b, fbs::CreateModel(b));
  std::string empty = dm::write(content());
  // Keeps the magic and version of a good file and replaces everything after its 64-byte header.
  empty.resize(64);
  empty.append(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
  // The size field at byte 16 must follow the new block; otherwise the size check would refuse the
  // file first, with another message.
  empty = with_u64(empty, 16, b.GetSize());
  EXPECT_EQ(error_of([&] { dm::read_description(empty, dm::read_header(empty)); }),
            "the device model's description has no description");
  // The full form's block fills the file after the header, as the header's size says: another
  // size, bytes appended or cut are refused by both readers.
  for (uint64_t stored : {uint64_t{1}, uint64_t{3}}) {
    // Version 1 is included because its block starts at byte 24, so the count of bytes after the
    // header has to use the offset and not a fixed 64.
    const std::string whole = dm::write(content(), stored);
    const dm::Header h = dm::read_header(whole);
    const uint64_t n = h.export_data_size;
    ASSERT_EQ(n, whole.size() - h.offset);
    struct Case {
      std::string bytes;
      uint64_t size, held;
    };
    // The first three cases change only the size field and the last two only the length of the
    // file. 2^63 would be negative as a signed number, so the size must be compared and printed as
    // unsigned. "appended" adds 8 bytes, which gives n + 8 held against n stated.
    const Case cases[] = {{with_u64(whole, 16, 0), 0, n},
                          {with_u64(whole, 16, uint64_t{1} << 63), uint64_t{1} << 63, n},
                          {with_u64(whole, 16, n - 1), n - 1, n},
                          {whole + "appended", n, n + 8},
                          {whole.substr(0, whole.size() - 8), n, n - 8}};
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("version {}, size {}, {} bytes after the header", stored, c.size, c.held));
      const std::string want = fmt::format(
          "the device model's header gives its description block {} bytes, the file holds {} after its header", c.size,
          c.held);
      EXPECT_EQ(error_of([&] { dm::model_root(c.bytes, dm::read_header(c.bytes)); }), want);
      EXPECT_EQ(error_of([&] { dm::read_description(c.bytes, dm::read_header(c.bytes)); }), want);
    }
  }
}

// The place in `bytes` of what `field` points at in the Model root.
size_t root_offset(const std::string& bytes, const std::function<const void*(const fbs::Model&)>& field) {
  // The Model root is a view into the bytes, so subtracting the start of the string from a field's
  // address gives its index there. This works only on the caller's own string, not on a copy, and
  // only while model_root still accepts it, so the place is looked up before the byte is changed.
  return static_cast<size_t>(static_cast<const char*>(field(dm::model_root(bytes, dm::read_header(bytes)))) -
                             bytes.data());
}

TEST(DeviceModel, AChangedByteOfWhatTheReadersReadIsRefusedNamingItsPart) {
  using Field = std::function<const void*(const fbs::Model&)>;
  // Makes a Field for byte `at` of a text field. Both captures are by value because the result is
  // stored in the case table and called after this lambda has returned.
  const auto text = [](auto get, size_t at) -> Field {
    return [get, at](const fbs::Model& m) -> const void* { return get(m)->data() + at; };
  };
  struct Case {
    const char* name;
    uint64_t stored;
    std::function<void(std::string&)> change;
    std::string part;
  };
  // Flips one bit of the content and leaves offsets and lengths alone, so the buffer still reads
  // as well formed and only the digest can notice. The batch size "4" (0x34), for example, becomes
  // "0" (0x30), which is a plausible value.
  const auto flip = [](Field where) {
    return [where](std::string& bytes) { bytes[root_offset(bytes, where)] ^= 0x04; };
  };
  // The header changes are chosen to keep the file readable: versions 2 and 6 both have a 64-byte
  // header, so the block is still found where it was and the mismatch is reported for the header
  // itself.
  const std::vector<Case> cases = {
      {"the version", 2, [](std::string& b) { b = with_u64(b, 8, 6); }, "header"},
      {"the mini form's version", 4098, [](std::string& b) { b = with_u64(b, 8, 4099); }, "header"},
      {"the mini form's block size", 4098,
       [](std::string& b) {
         // One byte more or less, where the Model buffer after the block keeps its place.
         const uint64_t n = dm::read_header(b).export_data_size;
         // The Model buffer follows the block at the next multiple of 8. With n = 20, 19 still
         // rounds up to 24; with n = 17, 16 would move the buffer from 24 to 16, so 18 is taken
         // instead.
         b = with_u64(b, 16, n % 8 == 1 ? n + 1 : n - 1);
       },
       "header"},
      {"the mini form's text", 4098, [](std::string& b) { b[64 + 64 + 5] ^= 0x01; }, "description block"},
      {"the description text", 2, flip(text([](const fbs::Model& m) { return m.description(); }, 3)),
       "description text (inputs_meta and quant_tab)"},
      {"the mini form's description text", 4098, flip(text([](const fbs::Model& m) { return m.description(); }, 3)),
       "description text (inputs_meta and quant_tab)"},
      {"the batch size", 2, flip(text([](const fbs::Model& m) { return m.batch_size(); }, 0)),
       "target and build settings"},
      {"the compiler target", 2, flip(text([](const fbs::Model& m) { return m.target(); }, 7)),
       "target and build settings"},
      {"an input's mean", 2,
       flip([](const fbs::Model& m) -> const void* { return m.inputs()->Get(0)->mean()->data() + 1; }),
       "description of its inputs"},
      {"an input's second shape", 2, flip([](const fbs::Model& m) -> const void* {
         // The pointer steps over whole dimensions, so this is the third one of {1, 3, 16, 16};
         // the flipped bit in its low byte turns 16 into 20.
         return m.inputs()->Get(0)->shape_range()->range()->Get(1)->dims()->data() + 2;
       }),
       "description of its inputs"},
      {"an output's shape", 2,
       flip([](const fbs::Model& m) -> const void* { return m.outputs()->Get(0)->shape()->dims()->data() + 1; }),
       "description of its outputs"},
      {"an output's type", 2,
       flip([](const fbs::Model& m) -> const void* { return m.outputs()->Get(0)->dtype()->data() + 5; }),
       "description of its outputs"},
      {"a network's digest", 2,
       flip([](const fbs::Model& m) -> const void* { return m.networks()->Get(1)->digest()->data() + 9; }),
       "list of networks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = dm::write(content(), c.stored);
    // The unchanged file must pass first, so that the refusal below can only come from the change.
    ASSERT_NO_THROW(dm::check_model_digest(bytes, dm::read_header(bytes)));
    c.change(bytes);
    EXPECT_EQ(error_of([&] { dm::check_model_digest(bytes, dm::read_header(bytes)); }),
              "the device model's " + c.part + " does not match its digest");
  }
}

// A full file of `version` around the Model buffer that `b` finished, its header as the writer
// makes it.
std::string file_of(const flatbuffers::FlatBufferBuilder& b, uint64_t version) {
  // Builds the 64-byte header by hand: magic at 0, version at 8, block size at 16, zeros up to the
  // block. It therefore suits full versions from 2 on, not version 1 with its 24 bytes. The
  // builder must be finished already, since its buffer and size are read here.
  std::string bytes(64, '\0');
  bytes.replace(0, 8, std::string(dm::kMagic));
  bytes = with_u64(bytes, 8, version);
  bytes = with_u64(bytes, 16, b.GetSize());
  bytes.append(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
  return bytes;
}

// A file of `version` whose Model buffer carries no digest, as the writer made them before it.
std::string without_model_digest(uint64_t version) {
  flatbuffers::FlatBufferBuilder b;
  // Only the description, platform and batch size are set. The digest stays absent, which the
  // writer itself offers no way to ask for here.
  const auto root = fbs::CreateModel(b, b.CreateString("{}"), b.CreateString("qz0300"), b.CreateString("1"));
  fbs::FinishModelBuffer(b, root);
  return file_of(b, version);
}

// The two files differ only in their version: below kDigestVersion a missing digest is accepted,
// from that version on it is an error. Otherwise a digest could simply be left out of a newer
// file.
TEST(DeviceModel, OnlyAFileWrittenBeforeTheModelDigestMayLackIt) {
  const std::string old = without_model_digest(2);
  EXPECT_NO_THROW(dm::check_model_digest(old, dm::read_header(old)));
  EXPECT_EQ(dm::read_description(old, dm::read_header(old)).target_platform, "qz0300");
  const std::string lacking = without_model_digest(dm::kDigestVersion);
  EXPECT_EQ(error_of([&] { dm::check_model_digest(lacking, dm::read_header(lacking)); }),
            "the device model of version 3 carries no digest");
}

// A network whose weight w [2, 3] the file holds as int8 codes (per row: scale 0.5 and zero
// point 0, scale 0.25 and zero point 1) beside a weight b it holds as it is.
std::string coded_file(dm::WeightCodes w, bool w_has_data = false, const Shape& w_dims = {2, 3}) {
  // The initializer w gets a name, type and shape but normally no data, because its values come
  // from the codes stored beside the graph. Data in it as well is a case the reader refuses.
  onnx::ModelProto m;
  onnx::TensorProto& t = *m.mutable_graph()->add_initializer();
  t.set_name("w");
  t.set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : w_dims) t.add_dims(d);
  // Six values fill the default shape {2, 3}, so this flag belongs with the default dimensions.
  if (w_has_data)
    for (int i = 0; i < 6; ++i) t.add_float_data(1.0f);
  onnx::TensorProto& b = *m.mutable_graph()->add_initializer();
  b.set_name("b");
  b.set_data_type(onnx::TensorProto::FLOAT);
  b.add_dims(1);
  b.add_float_data(7.0f);
  dm::Content c = content();
  c.networks = {m.SerializeAsString()};
  // The outer list runs parallel to the networks: entry i holds the codes of network i.
  c.network_weights = {{std::move(w)}};
  return dm::write(c);
}

// A value is (code - zero point) * scale, with one pair of parameters per row. The codes are -3,
// -2, -1 and 0, 1, 127, so row 0 gives -1.5, -1, -0.5 and row 1 gives (0 - 1) * 0.25 = -0.25, then
// 0, then (127 - 1) * 0.25 = 31.5. The explicit length 6 keeps the zero byte in the middle.
dm::WeightCodes codes_of_w() {
  return {.name = "w",
          .dtype = "int8",
          .codes = std::string("\xfd\xfe\xff\x00\x01\x7f", 6),
          .param_shape = {2, 1},
          .scale = {0.5f, 0.25f},
          .zero_point = {0.0f, 1.0f}};
}

// Restores network 0 with no first network to share from. The result is a model of its own, so a
// temporary string of bytes may be passed.
onnx::ModelProto network_of(const std::string& bytes) {
  return dm::network_model(*dm::model_root(bytes, dm::read_header(bytes)).networks()->Get(0), "network 0");
}

TEST(DeviceModel, WeightsHeldAsCodesComeBackAsTheirValues) {
  const onnx::ModelProto m = network_of(coded_file(codes_of_w()));
  EXPECT_EQ(to_array(m.graph().initializer(0)).to_vector<float>(),
            (std::vector<float>{-1.5f, -1.0f, -0.5f, -0.25f, 0.0f, 31.5f}));
  EXPECT_EQ(to_array(m.graph().initializer(1)).to_vector<float>(), std::vector<float>{7.0f});
  // Values of two-byte float formats, without parameters: float16 and bfloat16 of
  // -1.5, 65504 (bfloat16: 65536), 2^-24, -0, inf, 0.1 (0.0999755859375; bfloat16: 0.10009765625).
  for (const auto& [type, codes, last] :
       {std::tuple("float16", std::string("\x00\xbe\xff\x7b\x01\x00\x00\x80\x00\x7c\x66\x2e", 12), 0.0999755859375f),
        std::tuple("bfloat16", std::string("\xc0\xbf\x80\x47\x80\x33\x00\x80\x80\x7f\xcd\x3d", 12), 0.10009765625f)}) {
    SCOPED_TRACE(type);
    // Each value takes two bytes, low byte first: 00 be is 0xbe00, which is -1.5 in float16.
    // Twelve bytes therefore fill the six elements of w, and the parameters are left empty because
    // these are values, not quantized codes.
    const onnx::ModelProto f = network_of(coded_file({.name = "w", .dtype = type, .codes = codes}));
    const std::vector<float> v = to_array(f.graph().initializer(0)).to_vector<float>();
    EXPECT_EQ(v, (std::vector<float>{-1.5f, std::string_view(type) == "float16" ? 65504.0f : 65536.0f, 0x1p-24f, -0.0f,
                                     std::numeric_limits<float>::infinity(), last}));
    // -0.0f compares equal to 0.0f, so the comparison above would also pass if the sign were lost.
    EXPECT_TRUE(std::signbit(v[3]));
  }
  // A file without codes (as written before them) holds its weights inside its networks.
  dm::Content c = content();
  // The model restored above, now with its values inside and no codes beside it, has to come back
  // byte for byte.
  c.networks = {m.SerializeAsString()};
  EXPECT_EQ(network_of(dm::write(c)).SerializeAsString(), m.SerializeAsString());

  struct Case {
    const char* name;
    std::function<void(dm::WeightCodes&)> change;
    bool w_has_data;
    std::string error;
    Shape w_dims = {2, 3};
  };
  // Each change breaks one rule and keeps those that would otherwise be reported in its place, so
  // the expected text shows which check refused. In the last case 2^31 * 2^30 = 2^61 elements
  // would need 2^63 bytes as float32.
  const std::vector<Case> cases = {
      {"short codes", [](dm::WeightCodes& w) { w.codes.pop_back(); }, false,
       "network 0: the codes of the weight 'w' hold 5 bytes, its 6 elements of int8 take 6"},
      {"another weight", [](dm::WeightCodes& w) { w.name = "v"; }, false,
       "network 0: it holds codes of 'v', which is none of its initializers"},
      {"a weight with data", [](dm::WeightCodes&) {}, true,
       "network 0: it holds codes of 'w', whose initializer is no float32 tensor without data"},
      {"parameters across",
       [](dm::WeightCodes& w) {
         // The last dimension 2 is neither 1 nor 3, so it does not broadcast, whereas {2, 1} does.
         // Two scales still match the count for this shape, which leaves the shape as the only
         // fault.
         w.param_shape = {1, 2};
       },
       false, "network 0: the parameters of the weight 'w' have shape (1, 2), which does not broadcast to its (2, 3)"},
      {"parameters short", [](dm::WeightCodes& w) { w.zero_point.pop_back(); }, false,
       "network 0: the weight 'w' has 2 scales and 1 zero points for parameters of shape (2, 1)"},
      {"codes of float32", [](dm::WeightCodes& w) { w.dtype = "float32"; }, false,
       "network 0: the weight 'w' holds codes of type 'float32', not one of int8, uint8, int16, uint16, float16 and "
       "bfloat16"},
      {"float16 values with scales",
       [](dm::WeightCodes& w) {
         w.dtype = "float16";
         // Doubling the codes to 12 bytes gives the right size for six float16 values, so the
         // complaint is about the scales and not the length.
         w.codes += w.codes;
       },
       false, "network 0: the weight 'w' holds float16 values with scales or zero points"},
      {"short float16 values",
       [](dm::WeightCodes& w) { w = {.name = "w", .dtype = "bfloat16", .codes = std::string(11, '\0')}; }, false,
       "network 0: the codes of the weight 'w' hold 11 bytes, its 6 elements of bfloat16 take 12"},
      // Refused before the room for the values is made.
      {"an initializer of 2^61 elements",
       [](dm::WeightCodes&) {},
       false,
       "network 0: the codes of the weight 'w' hold 6 bytes, its 2305843009213693952 elements of int8 take "
       "2305843009213693952",
       {int64_t{1} << 31, int64_t{1} << 30}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    dm::WeightCodes w = codes_of_w();
    k.change(w);
    // Writing happens outside error_of: the writer accepts codes that do not fit their
    // initializer, and the refusal has to come from the reader.
    const std::string bytes = coded_file(w, k.w_has_data, k.w_dims);
    EXPECT_EQ(error_of([&] { network_of(bytes); }), k.error);
  }
}

// A network whose weight w of `n` elements the file holds as int8 codes 0, 1, 2, ... (scale
// 0.5, zero point 0), changed by `change`.
std::string wide_coded_file(int64_t n, const std::function<void(dm::WeightCodes&)>& change = {}) {
  dm::WeightCodes w{.name = "w", .dtype = "int8", .param_shape = {1}, .scale = {0.5f}, .zero_point = {0.0f}};
  // The remainder keeps the codes within 0 to 99, which int8 holds without a sign change; element
  // i therefore restores to (i % 100) * 0.5.
  for (int64_t i = 0; i < n; ++i) w.codes += static_cast<char>(i % 100);
  // The change runs after the codes are filled in, so it can shorten or double them. The default
  // is an empty function, which would throw if called.
  if (change) change(w);
  return coded_file(w, false, {n});
}

onnx::ModelProto restored(const std::string& bytes, bool stand_ins, const dm::WeightSink* apart = nullptr) {
  return dm::network_model(*dm::model_root(bytes, dm::read_header(bytes)).networks()->Get(0), "network 0", nullptr,
                           false, stand_ins, apart);
}

TEST(DeviceModel, ARestoreForTheChecksHoldsStandInsOfTheLargeWeightsAndRefusesAlike) {
  // 16385 floats (64 KiB and 4 bytes): a stand-in of 4 bytes; 6 floats keep their values.
  const onnx::ModelProto big = restored(wide_coded_file(16385), true);
  // Compared as raw bytes, because 4 bytes cannot yield the 16385 values of the weight.
  EXPECT_EQ(big.graph().initializer(0).raw_data(), std::string(4, '\0'));
  EXPECT_EQ(to_array(big.graph().initializer(1)).to_vector<float>(), std::vector<float>{7.0f});
  const onnx::ModelProto small = restored(wide_coded_file(6), true);
  EXPECT_EQ(to_array(small.graph().initializer(0)).to_vector<float>(),
            (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f}));
  // What a restore refuses of a large weight, the restore for the checks refuses in the same words.
  const std::vector<std::pair<const char*, std::function<void(dm::WeightCodes&)>>> cases = {
      {"short codes", [](dm::WeightCodes& w) { w.codes.pop_back(); }},
      {"parameters short", [](dm::WeightCodes& w) { w.zero_point.clear(); }},
      {"parameters across", [](dm::WeightCodes& w) { w.param_shape = {2}; }},
      {"float16 values with scales",
       [](dm::WeightCodes& w) {
         w.dtype = "float16";
         // Twice the bytes suits float16, so the size check passes and the leftover scale and zero
         // point are what is refused.
         w.codes += w.codes;
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    const std::string bytes = wide_coded_file(16385, change);
    const std::string error = error_of([&] { restored(bytes, false); });
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error_of([&] { restored(bytes, true); }), error);
  }
}

TEST(DeviceModel, WeightsWantedApartAreHandedOverWithTheirValues) {
  const std::string bytes = wide_coded_file(6);
  std::vector<std::pair<std::string, Array>> taken;
  const dm::WeightSink sink{.wanted =
                                [](const onnx::ModelProto&) {
                                  // Asks for b too, although the file holds it with its data, to
                                  // show that a request alone does not move a weight out of the
                                  // network.
                                  return std::unordered_set<std::string>{"w", "b"};
                                },
                            .take = [&](const std::string& name, Array a) { taken.emplace_back(name, std::move(a)); }};
  const onnx::ModelProto m = restored(bytes, false, &sink);
  // Only weights held as codes go apart: b, held as it is, keeps its data.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].first, "w");
  // What is handed over must equal what an ordinary restore puts into the initializer.
  EXPECT_TRUE(taken[0].second.equals(to_array(restored(bytes, false).graph().initializer(0))));
  // The initializer of w stays in the graph without values, so whoever asks for weights apart has
  // to keep the arrays received.
  EXPECT_FALSE(holds_data(m.graph().initializer(0)));
  EXPECT_EQ(to_array(m.graph().initializer(1)).to_vector<float>(), std::vector<float>{7.0f});
}

// Two networks: the first holds w as codes and b as it is, the second holds both without
// data and names them shared.
std::string shared_file(std::vector<std::string> shared, int64_t second_b_dims = 1) {
  const onnx::ModelProto first = network_of(coded_file(codes_of_w()));  // w restored, b as it is
  onnx::ModelProto held = first;
  // Takes the restored values out again, whichever of the two fields holds them: the first network
  // is written with codes for w, and a weight with both codes and data is refused on reading.
  held.mutable_graph()->mutable_initializer(0)->clear_raw_data();
  held.mutable_graph()->mutable_initializer(0)->clear_float_data();
  onnx::ModelProto second;
  for (const auto& t : first.graph().initializer()) {
    onnx::TensorProto& bare = *second.mutable_graph()->add_initializer();
    bare.set_name(t.name());
    bare.set_data_type(t.data_type());
    *bare.mutable_dims() = t.dims();
  }
  // The default 1 leaves b as the first network has it; another number gives the two networks
  // different shapes for the same name.
  second.mutable_graph()->mutable_initializer(1)->set_dims(0, second_b_dims);
  dm::Content c = content();
  c.networks = {held.SerializeAsString(), second.SerializeAsString()};
  // The second network brings no codes of its own, so its values can come only from the first.
  c.network_weights = {{codes_of_w()}, {}};
  c.network_shared = {{}, std::move(shared)};
  return dm::write(c);
}

TEST(DeviceModel, ALaterNetworkTakesTheWeightsItSharesFromTheFirst) {
  const std::string bytes = shared_file({"w", "b"});
  const fbs::Model& root = dm::model_root(bytes, dm::read_header(bytes));
  // The first network is restored before the second, which copies its shared weights from it,
  // including w, whose values exist only after its codes are decoded. It must stay alive during
  // the second call, which gets a pointer to it.
  const onnx::ModelProto first = dm::network_model(*root.networks()->Get(0), "network 0");
  EXPECT_TRUE(dm::network_shared(*root.networks()->Get(0)).empty());
  EXPECT_EQ(dm::network_shared(*root.networks()->Get(1)), (std::vector<std::string>{"w", "b"}));
  const onnx::ModelProto second = dm::network_model(*root.networks()->Get(1), "network 1", &first);
  ASSERT_EQ(second.graph().initializer_size(), 2);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(second.graph().initializer(i).SerializeAsString(), first.graph().initializer(i).SerializeAsString());
  // A file without shared names is written as before: no field of it in the buffer.
  dm::Content c = content();
  const std::string plain = dm::write(c);
  c.network_shared = {{}, {}};
  // Empty lists of shared names must leave no trace, so the bytes equal those of content that
  // never set them.
  EXPECT_EQ(dm::write(c), plain);

  struct Case {
    const char* name;
    std::string bytes;
    bool with_first;
    std::string error;
  };
  // The writer takes these names and shapes as given; the mismatch shows only when the second
  // network is restored against the first.
  const std::vector<Case> cases = {
      {"no first network given", shared_file({"w"}), false,
       "network 1: it shares weights of the first network, which is not given"},
      {"a name it does not hold", shared_file({"v"}), true,
       "network 1: it shares 'v', which is none of its initializers without data"},
      {"another shape", shared_file({"b"}, 2), true,
       "network 1: it shares 'b', which the first network holds of no such type and shape"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fbs::Model& r = dm::model_root(k.bytes, dm::read_header(k.bytes));
    const onnx::ModelProto f = dm::network_model(*r.networks()->Get(0), "network 0");
    EXPECT_EQ(error_of([&] { dm::network_model(*r.networks()->Get(1), "network 1", k.with_first ? &f : nullptr); }),
              k.error);
  }
  // The first network shares nothing.
  c.network_shared = {{"w"}, {}};
  // Here the writer itself refuses, since the first network has no earlier one to take weights
  // from.
  EXPECT_NE(error_of([&] { dm::write(c); }), "<no error>");
}

// The coded file with its networks compressed, or not; the codes repeat, as zero weights do.
std::string big_coded_file(bool compressed) {
  dm::WeightCodes w = codes_of_w();
  // 6000 zero codes and the six of w make the 6006 elements declared below. One scale for all
  // replaces the pair per row, because the shape {2, 1} does not fit a weight of one dimension.
  w.codes = std::string(6000, '\0') + w.codes;
  w.param_shape = {1};
  w.scale = {0.5f};
  w.zero_point = {0.0f};
  onnx::ModelProto m;
  onnx::TensorProto& t = *m.mutable_graph()->add_initializer();
  t.set_name("w");
  t.set_data_type(onnx::TensorProto::FLOAT);
  t.add_dims(6006);
  dm::Content c = content();
  c.networks = {m.SerializeAsString()};
  c.network_weights = {{w}};
  c.compressed = compressed;
  return dm::write(c);
}

TEST(DeviceModel, CompressedNetworksComeBackBitForBit) {
  const std::string plain = big_coded_file(false), packed = big_coded_file(true);
  // At least 5000 bytes must be saved, which the run of 6000 equal codes allows even with the
  // extra fields of a compressed network.
  EXPECT_LT(packed.size() + 5000, plain.size());
  EXPECT_EQ(network_of(packed).SerializeAsString(), network_of(plain).SerializeAsString());
  const fbs::Network& n = *dm::model_root(packed, dm::read_header(packed)).networks()->Get(0);
  EXPECT_EQ(n.compression()->str(), "zlib");
  // Reading the weights of a network already undoes the compression, so callers see the codes as
  // they were given.
  EXPECT_EQ(dm::network_weights(n).front().codes, std::string(6000, '\0') + codes_of_w().codes);
  // A plain file stores no compression and no sizes: its bytes change by the digest alone.
  const fbs::Network& p = *dm::model_root(plain, dm::read_header(plain)).networks()->Get(0);
  EXPECT_EQ(p.compression(), nullptr);
  EXPECT_EQ(p.onnx_model_size(), 0u);
  EXPECT_EQ(p.digest()->size(), 32u);
}

TEST(DeviceModel, AFileWrittenAsItsCodesGoHoldsTheBytesOfTheModel) {
  // Codes of more than one digest block (the blocks of a field written at once are hashed at
  // once), in plain and compressed networks, in both forms.
  dm::WeightCodes w = codes_of_w();
  // 2^20 + 7 bytes and the six codes of w make 1048589, an odd length, so the data does not end on
  // an even block boundary.
  w.codes = std::string((size_t{1} << 20) + 7, '\x05') + w.codes;
  w.param_shape = {1};
  w.scale = {0.5f};
  w.zero_point = {0.0f};
  TempDir dir;
  for (const bool compressed : {false, true})
    for (const uint64_t version : {dm::kVersion, dm::kMiniVersionBase + dm::kVersion}) {
      SCOPED_TRACE(testing::Message() << compressed << " " << version);
      dm::Content c = content();
      // The networks of content() are no real models and lack these weights, which does not
      // matter: only the written bytes are compared, and nothing is restored. Two weights in one
      // network and one in the next cover the step from weight to weight and from network to
      // network.
      c.network_weights = {{w, codes_of_w()}, {codes_of_w()}};
      c.compressed = compressed;
      const std::string bytes = dm::write(c, version);
      const std::string path = dir.file("model.vexa");
      // Has to come after the in-memory write, because the content is moved from here and must not
      // be used again in this round.
      dm::write_file(path, std::move(c), version);
      EXPECT_EQ(read_file(path), bytes);
    }
}

// The place in `bytes` of what `field` points at in network 0.
size_t offset_of(const std::string& bytes, const std::function<const void*(const fbs::Network&)>& field) {
  // The same address arithmetic as root_offset, for a field of network 0: it needs the caller's
  // own string, still undamaged.
  const fbs::Network& n = *dm::model_root(bytes, dm::read_header(bytes)).networks()->Get(0);
  return static_cast<size_t>(static_cast<const char*>(field(n)) - bytes.data());
}

TEST(DeviceModel, AFlippedByteOfANetworkIsRefusedByItsDigest) {
  struct Case {
    const char* name;
    bool compressed;
    std::function<const void*(const fbs::Network&)> where;
  };
  // Points at the stored codes, which in the compressed case are compressed bytes. That case
  // expects the same message, so the damage is reported by the digest and not as a failure to
  // decompress.
  const auto codes = [](const fbs::Network& n) -> const void* { return n.weights()->Get(0)->codes()->data() + 2; };
  const std::vector<Case> cases = {
      {"a weight code", false, codes},
      {"a weight's scale", false,
       [](const fbs::Network& n) -> const void* {
         // Byte 5 is the second byte of the second scale. Flipping it turns 0.25f from 0x3e800000
         // into 0x3e801000, a slightly larger and quite believable number.
         return reinterpret_cast<const char*>(n.weights()->Get(0)->scale()->data()) + 5;
       }},
      {"the graph", false,
       [](const fbs::Network& n) -> const void* {
         // Searches the serialized graph for its name and points at the 'x' in it. The flip makes
         // that an 'h', so the model would still parse and only carry another name. The view does
         // not copy, so the address stays inside the file.
         const std::string_view onnx(reinterpret_cast<const char*>(n.onnx_model()->data()), n.onnx_model()->size());
         return onnx.data() + onnx.find("onnx-graph-name") + 3;
       }},
      {"compressed codes", true, codes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dm::WeightCodes w = codes_of_w();
    onnx::ModelProto m;
    m.mutable_graph()->set_name("onnx-graph-name");
    onnx::TensorProto& t = *m.mutable_graph()->add_initializer();
    t.set_name("w");
    t.set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : {2, 3}) t.add_dims(d);
    dm::Content k = content();
    k.networks = {m.SerializeAsString()};
    k.network_weights = {{w}};
    k.compressed = c.compressed;
    std::string bytes = dm::write(k);
    // Shows that the file restores before the flip, and must run before it, as the place is looked
    // up in a sound file.
    ASSERT_NO_THROW(network_of(bytes));
    bytes[offset_of(bytes, c.where)] ^= 0x10;
    EXPECT_EQ(error_of([&] { network_of(bytes); }), "network 0 is damaged: what it holds does not match its digest");
  }
}

TEST(DeviceModel, ANetworkWrittenWithoutADigestIsReadAsBefore) {
  flatbuffers::FlatBufferBuilder b;
  const std::string onnx = content().networks[0];
  // Only the ONNX bytes are passed, so the digest, the codes and the compression of this network
  // are all absent.
  const auto net = fbs::CreateNetwork(b, b.CreateVector(reinterpret_cast<const uint8_t*>(onnx.data()), onnx.size()));
  const auto root = fbs::CreateModel(b, b.CreateString(""), b.CreateString("qz0300"), b.CreateString("1"), 0, 0, 0, 0,
                                     0, 0, 0, b.CreateVector(std::vector{net}));
  fbs::FinishModelBuffer(b, root);
  // Version 2 comes before the model digest as well, so a file with neither digest is consistent
  // with its version.
  const std::string bytes = file_of(b, 2);
  const fbs::Network& n = *dm::model_root(bytes, dm::read_header(bytes)).networks()->Get(0);
  EXPECT_EQ(n.digest(), nullptr);
  EXPECT_NO_THROW(dm::check_network_digest(n, "network 0"));
}

}  // namespace
}  // namespace vexa
