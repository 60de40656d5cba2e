// Export of device models and packages, loading them back, and the package format.
#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "built_engine.h"
#include "vexa/vexa_base/vexair_package.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;
namespace dm = device_model;
namespace fs = std::filesystem;

using Export = BuiltEngine;

TEST_F(Export, PlainModeCopiesTheDeviceModel) {
  VEXABase fresh("", false);
  // The two kinds of target refuse differently on an engine without a model: a device model path
  // logs an error and returns -1, a package path throws.
  EXPECT_EQ(fresh.export_vexa(dir.file("early.vexa")), -1);
  EXPECT_THAT(log.lines(),
              ::testing::Contains(HasSubstr("VEXA model does not exist, please load & build model first!")));
  EXPECT_FALSE(fs::exists(dir.file("early.vexa")));
  EXPECT_FALSE(fresh.vexa_path_exported);
  EXPECT_THAT(error_of([&] { fresh.export_vexa(dir.file("early.vexair")); }),
              HasSubstr("The ir model is None, please load model first !"));

  VEXABase e("", false);
  build(e);
  EXPECT_EQ(e.export_vexa(dir.file("m.vexa")), 0);
  // A plain export is a byte-for-byte copy of the device model that the engine holds.
  EXPECT_EQ(read_file(dir.file("m.vexa")), device_model(e));
  EXPECT_EQ(e.vexa_path_exported, dir.file("m.vexa"));

  // Outputs alone (an empty inputs list too) cut the model there, with its own inputs: the
  // cut is compiled anew and is no plain export.
  EXPECT_EQ(e.export_vexa(dir.file("n.vexa"), List{}, List{"y"}), 0);
  // The cut graph is saved beside the target under the target's stem: n.vexa gives n.edit.onnx.
  EXPECT_TRUE(fs::exists(dir.file("n.edit.onnx")));
  EXPECT_TRUE(fs::exists(dir.file("n.vexa")));
  // The path stays at the last plain export, so a cut does not pass for the engine's own model.
  EXPECT_EQ(e.vexa_path_exported, dir.file("m.vexa"));

  // A package path without a dot: package and device model beside it.
  EXPECT_EQ(e.export_vexa(dir.file("mvexair")), 0);
  EXPECT_TRUE(fs::exists(dir.file("mvexair")));
  // With no dot there is no extension to replace, so ".vexa" is appended: mvexair gives
  // mvexair.vexa, whereas m.vexair gives m.vexa.
  EXPECT_EQ(read_file(dir.file("mvexair.vexa")), device_model(e));
  EXPECT_EQ(e.vexa_path_exported, dir.file("mvexair.vexa"));

  // A folder where a file is written, empty or not, "." too: said so, and nothing written.
  fs::create_directories(dir.file("empty"));
  fs::create_directories(dir.file("p.vexa"));
  // The working directory is changed so that "." names the test's folder. It is a setting of the
  // whole process and goes back to the saved value once the refusals are done.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // The suggested path in the message is joined to the folder as it was given, so the form with a
  // trailing slash is checked as well.
  for (const std::string& folder : {dir.file("empty"), dir.path(), std::string("."), dir.file("empty/")}) {
    EXPECT_EQ(error_of([&] { e.export_vexa(folder); }),
              "export_vexa writes a file, but '" + folder +
                  "' is a folder: give the path of the file to write, for example '" + path_join(folder, "model.vexa") +
                  "'!");
  }
  // The package's own path is free here; the obstacle is p.vexa, where its device model would go.
  // Both targets must be checked before the first is written, or a package without its neighbour
  // would be left behind.
  EXPECT_THAT(error_of([&] { e.export_vexa(dir.file("p.vexair")); }),
              HasSubstr("'" + dir.file("p.vexa") + "' is a folder"));
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(dir.file("p.vexair")));
  EXPECT_TRUE(fs::is_empty(dir.file("empty")));
  // None of the refused calls moved the recorded path.
  EXPECT_EQ(e.vexa_path_exported, dir.file("mvexair.vexa"));
}

// A package path says where its device model goes beside it, and names the file it replaces
// there with its size.
TEST_F(Export, APackageSaysWhereItsDeviceModelGoesAndWhatItReplaces) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(e.export_vexa(dir.file("m.vexair")), 0);
  EXPECT_TRUE(log.has("I export_vexa: '" + dir.file("m.vexair") + "' gets the device model beside it as '" +
                      dir.file("m.vexa") + "'."));
  // Nothing stood at m.vexa before the export, so the notice is an information line without the
  // word "replaces".
  EXPECT_FALSE(log.has("replaces"));
  // A file of known size at the neighbour's place: its 20160 bytes must appear in the warning, and
  // the export still goes ahead and replaces it.
  write_file_atomic(dir.file("n.vexa"), std::string(20160, 'x'));
  ASSERT_EQ(e.export_vexa(dir.file("n.vexair")), 0);
  EXPECT_TRUE(log.has("W export_vexa: '" + dir.file("n.vexair") + "' gets the device model beside it as '" +
                      dir.file("n.vexa") + "', which replaces the file of 20160 bytes there!"));
  EXPECT_EQ(read_file(dir.file("n.vexa")), device_model(e));
  // A device model path names nothing beside it.
  const size_t lines = log.lines().size();
  ASSERT_EQ(e.export_vexa(dir.file("n.vexa")), 0);
  // Lines logged before this export do mention "beside", so the check starts at the count taken
  // just before the call.
  for (size_t i = lines; i < log.lines().size(); ++i) EXPECT_THAT(log.lines()[i], ::testing::Not(HasSubstr("beside")));
}

TEST_F(Export, LoadedDeviceModelIsCheckedAndCopied) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(e.export_vexa(dir.file("m.vexa")), 0);

  VEXABase fresh("", false);
  EXPECT_EQ(fresh.load_vexa(dir.file("m.vexa")), 0);
  // Loading copies the file to check_vexa_path inside the engine's temporary folder; the copy is
  // what later steps of these tests read.
  EXPECT_EQ(read_file(*fresh.check_vexa_path), read_file(dir.file("m.vexa")));
  // A device model carries no graph, so ir stays empty. That is why the second load below takes
  // the no-op path and not the refusal that an engine with a graph gives.
  EXPECT_FALSE(fresh.ir);
  // A second load of another model is a no-op: the first stays.
  write_file_atomic(dir.file("other.vexa"), "garbage");
  // The file holds garbage, yet the call returns 0: it is not taken in once a device model has
  // been loaded.
  EXPECT_EQ(fresh.load_vexa(dir.file("other.vexa")), 0);
  EXPECT_EQ(read_file(*fresh.check_vexa_path), read_file(dir.file("m.vexa")));
  // An engine that holds a graph refuses.
  EXPECT_EQ(e.load_vexa(dir.file("m.vexa")), -1);
  EXPECT_THAT(log.lines().back(), HasSubstr("The model has already been loaded, Please do not load again!"));
  // An empty path is reported as None.
  EXPECT_EQ(VEXABase("", false).load_vexa(""), -1);
  EXPECT_THAT(log.lines().back(), HasSubstr("Invalid VEXA model path: None"));
}

// A device model file whose description is `description`, for target `tp`.
std::string device_file(const std::string& description, uint64_t version = dm::kVersion, std::string tp = "qz0300",
                        std::string batch = "4") {
  // The batch size is stored as text, so a case can write one that is not a number. The version
  // passed to write() sets which header form the file gets.
  dm::Content c;
  c.description = description;
  c.target_platform = std::move(tp);
  c.batch_size = std::move(batch);
  return dm::write(c, version);
}

TEST_F(Export, DescriptionOfALoadedDeviceModelIsRestored) {
  const std::string desc =
      "{'attrs': {'x': {'idx': 0, 'is_output': False}}, 'quant_tab': {'x': {'dtype': 'int8', 'scale': [0.5]}}, "
      "'dynamic_shapes': {'x': [[1, 3, 8, 8], [1, 3, 16, 16]]}}";
  // The columns say what a load must bring back: tables for the quantiser table, the input records
  // and the dynamic shapes, args for the target platform, and batch for expand_batch_size, which
  // is 1 where nothing was taken.
  struct Case {
    const char* name;
    std::string bytes;
    bool tables;
    bool args;  // an unconfigured engine gets args with the target platform
    int64_t batch;
  };
  // A broken description costs the restored data, not the load. The list literal parses, so
  // platform and batch size are still taken although it gives no tables; the call expression is
  // not evaluated and gives nothing. A batch size of "four" falls back to 1 while the rest is
  // restored.
  const std::vector<Case> cases = {
      {"full form", device_file(desc), true, true, 4},
      {"mini form", device_file(desc, 4098), true, true, 4},
      {"version 1 header", device_file(desc, 1), true, true, 4},
      {"empty description", device_file(""), false, false, 1},
      {"a list literal", device_file("[1, 2]"), false, true, 4},
      {"code, not a literal", device_file("__import__('os').system('x')"), false, false, 1},
      {"mapping without attrs", device_file("{'quant_tab': {}}"), false, false, 1},
      {"batch size no number", device_file(desc, 2, "qz0300", "four"), true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_atomic(dir.file("d.vexa"), c.bytes);
    // A new engine for each case, since a second load on the same one would be a no-op.
    VEXABase e("", false);
    // Every row expects 0, whatever its description holds.
    ASSERT_EQ(e.load_vexa(dir.file("d.vexa")), 0);
    EXPECT_EQ(read_file(*e.check_vexa_path), c.bytes);
    EXPECT_EQ(e.expand_batch_size, c.batch);
    EXPECT_EQ(e.args != nullptr, c.args);
    if (c.args) {
      EXPECT_EQ(e.args->at("target_platform"), Value("qz0300"));
    }
    // The mapping without attrs is the one row with a quantiser but no tables: its quant_tab key
    // is enough to create one, although the target platform and batch size are not taken.
    EXPECT_EQ(e.quantizer != nullptr, c.tables || std::string(c.name) == "mapping without attrs");
    if (c.tables) {
      EXPECT_EQ(e.quantizer->quant_tab().at("x").at("scale"), Value(List{0.5}));
      EXPECT_EQ(e.inputs_meta.at("attrs").as_map().at("x").as_map().at("idx"), Value(0));
      // The description lists two shape sets for x, 8x8 and 16x16, and both come back.
      EXPECT_EQ(e.dynamic_shapes.as_map().at("x").as_list().size(), 2u);
    }
  }
}

TEST_F(Export, RefusedDeviceModelsLeaveNothingBehind) {
  // The smallest description that loads: both keys are there and both are empty. The damaged
  // variants below are cut from these bytes.
  const std::string good = device_file("{'attrs': {}, 'quant_tab': {}}");
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The files of the engine's temporary folder.
  const auto temp_files = [](const VEXABase& e) {
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(e.temp_dir->path())) names.push_back(f.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before two listings
    // are compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  // The version row keeps the first 8 bytes, so the magic still matches, and clears the 8 after
  // them, where the version stands. The last two rows have a valid start and lack data behind it:
  // one loses its final 16 bytes, the other keeps the first 64 alone.
  const std::vector<Case> cases = {
      {"empty file", "", "(wrong magic)!"},
      {"foreign file", "PK\3\4 a zip file, not a device model", "(wrong magic)!"},
      {"short file", "VEXA", "(wrong magic)!"},
      {"version 0", good.substr(0, 8) + std::string(8, '\0') + good.substr(16), "(wrong version)!"},
      {"truncated", good.substr(0, good.size() - 16), "is invalid (truncated or damaged"},
      {"header only", good.substr(0, 64), "is invalid (truncated or damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_atomic(dir.file("bad.vexa"), c.bytes);
    VEXABase e("", false);
    // Listed before the load, so that the comparison afterwards shows any file left by the refused
    // one.
    const std::vector<std::string> before = temp_files(e);
    EXPECT_EQ(e.load_vexa(dir.file("bad.vexa")), -1);
    EXPECT_THAT(log.lines().back(), HasSubstr(c.error));
    // The path itself stays set after a refusal; there is merely no file at it.
    EXPECT_FALSE(fs::exists(*e.check_vexa_path));
    EXPECT_EQ(temp_files(e), before);  // no copy of the refused file either
    // The engine still takes a valid model afterwards.
    write_file_atomic(dir.file("good.vexa"), good);
    // A refused load does not count as a load: the same engine takes the next file instead of
    // treating the call as a repeat.
    EXPECT_EQ(e.load_vexa(dir.file("good.vexa")), 0);
    EXPECT_EQ(read_file(*e.check_vexa_path), good);
  }

  // Encrypted models are only recognised; another configured target is refused.
  write_file_atomic(dir.file("enc.vexa"), std::string(dm::kCryptMarker) + "payload");
  VEXABase enc("", false);
  // The marker at the front is enough to recognise the file. Its payload is not a model, yet the
  // load returns 0 with a warning and keeps a copy.
  EXPECT_EQ(enc.load_vexa(dir.file("enc.vexa")), 0);
  EXPECT_THAT(log.warnings().back(), HasSubstr("is an encrypted model, please maek sure the model matches"));
  EXPECT_TRUE(fs::exists(*enc.check_vexa_path));

  VEXABase other("", false);
  // The file written by the loop above is for qz0300, the default of device_file(), so this
  // configuration conflicts with it.
  ASSERT_EQ(other.config(make_args({{"target_platform", "qz0400"}})), 0);
  EXPECT_THAT(error_of([&] { other.load_vexa(dir.file("good.vexa")); }),
              HasSubstr("The target_platform of '" + dir.file("good.vexa") +
                        "' is 'qz0300', but your config.target_platform is 'qz0400'!"));
  EXPECT_FALSE(fs::exists(*other.check_vexa_path));
  // The temporary engine lives until the end of the full expression, so its folder still exists
  // while it is listed. The comparison is by file name, as the two folders differ in path.
  EXPECT_EQ(temp_files(other), temp_files(VEXABase("", false)));
  EXPECT_FALSE(other.quantizer);
}

TEST_F(Export, PackageRoundTrip) {
  VEXABase e("", false);
  build(e);
  // Values that differ from what the float build leaves are put in by hand; otherwise the round
  // trip could pass with an empty table and a batch size of 1.
  e.quantizer->quant_tab().insert_or_assign("y", QuantRecord{{"dtype", "float16"}, {"min", List{-1.5}}});
  e.ir->expand_batch_size = 2;
  ASSERT_EQ(e.export_vexa(dir.file("m.vexair")), 0);
  EXPECT_EQ(read_file(dir.file("m.vexa")), device_model(e));

  VEXABase back("", false);
  ASSERT_EQ(back.load_vexa(dir.file("m.vexair")), 0);
  ASSERT_TRUE(back.ir && back.quantizer);
  EXPECT_EQ(back.ir->model.graph().SerializeAsString(), e.ir->model.graph().SerializeAsString());
  ASSERT_EQ(back.ir->initializer_dat->size(), e.ir->initializer_dat->size());
  // Equal sizes together with a match for each name show that neither side holds a weight the
  // other lacks.
  for (const auto& [name, a] : *e.ir->initializer_dat) EXPECT_TRUE(back.ir->initializer_dat->at(name).equals(a));
  EXPECT_EQ(back.ir->expand_batch_size, 2);
  EXPECT_EQ(Value(Map(*back.args)), Value(Map(*e.args)));
  EXPECT_EQ(back.npu_target, e.npu_target);
  EXPECT_EQ(Value(back.inputs_meta), Value(e.inputs_meta));
  EXPECT_EQ(back.quantizer->param(), e.quantizer->param());
  ASSERT_EQ(back.quantizer->quant_tab().size(), 1u);
  EXPECT_EQ(back.quantizer->quant_tab().at("y").at("min"), Value(List{-1.5}));
  // The device model travels inside the package and is written out on loading, so m.vexa beside it
  // is not what is read here.
  EXPECT_EQ(read_file(*back.check_vexa_path), device_model(e));

  // A configured engine loads it only under the same configuration.
  VEXABase same("", false);
  ASSERT_EQ(same.config(make_args()), 0);
  EXPECT_EQ(same.load_vexa(dir.file("m.vexair")), 0);
  VEXABase differs("", false);
  // One differing setting is enough for a refusal, and the check comes before the graph is kept.
  ASSERT_EQ(differs.config(make_args({{"optimization_level", 2}})), 0);
  EXPECT_THAT(error_of([&] { differs.load_vexa(dir.file("m.vexair")); }),
              HasSubstr("The config of epxort_vexair is inconsistent with load_vexair"));
  EXPECT_FALSE(differs.ir);
}

// A package of shape sets holds them largest first: an engine configured with the sets of the
// build loads it whatever their order (with both sets and the device model); other sets are
// refused.
TEST_F(Export, APackageOfShapeSetsLoadsUnderItsSetsInAnyOrder) {
  // Each set is a list with one shape per model input; the model here has a single input, x.
  const List small{ints({1, 3, 4, 4})}, large{ints({1, 3, 8, 8})}, other{ints({1, 3, 12, 12})};
  const onnx::ModelProto model = ModelBuilder(13)
                                     .input("x", {1, 3, "h", "w"})
                                     .init("w", iota({4, 3, 1, 1}))
                                     .node("Conv", {"x", "w"}, {"c"}, "conv")
                                     .node("Relu", {"c"}, {"y"}, "relu")
                                     .output("y", {1, 4, "h", "w"})
                                     .build();
  VEXABase e("", false);
  // The build is given the smaller set first, so the order in the package is not the order in the
  // configuration.
  ASSERT_EQ(e.config(make_args(Map{{"dynamic_input", List{small, large}}})), 0);
  ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", model)), 0);
  ASSERT_EQ(e.build(false).code, 0);
  ASSERT_EQ(e.export_vexa(dir.file("m.vexair")), 0);
  // The sets must agree as a whole: a subset is refused, and so is {large, large}, which has the
  // right count but lacks the small set.
  const struct {
    const char* name;
    List sets;
    bool loads;
  } cases[] = {
      {"as built", {small, large}, true},     {"largest first", {large, small}, true},  {"one of them", {large}, false},
      {"another set", {small, other}, false}, {"one set twice", {large, large}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VEXABase back("", false);
    ASSERT_EQ(back.config(make_args(Map{{"dynamic_input", c.sets}})), 0);
    if (!c.loads) {
      EXPECT_THAT(error_of([&] { back.load_vexa(dir.file("m.vexair")); }),
                  HasSubstr("The config of epxort_vexair is inconsistent with load_vexair"));
      EXPECT_FALSE(back.ir);
      continue;
    }
    ASSERT_EQ(back.load_vexa(dir.file("m.vexair")), 0);
    ASSERT_TRUE(back.ir && back.ir->dynamic_shapes);
    EXPECT_EQ(back.ir->n_dynamic, 2);
    // The device model in the package covers both sets, so the same bytes come back whichever
    // order the loading engine was configured with.
    EXPECT_EQ(read_file(*back.check_vexa_path), device_model(e));
  }
}

// A package whose JSON text is `json`, its blobs `blobs` after it: the magic, the format
// version and a reserved word, and the text's length, little-endian.
std::string package_bytes(const std::string& json, const std::string& blobs = "", const std::string& magic = "VEXAIRPK",
                          char version = 1) {
  std::string length(8, '\0');
  // Byte i takes bits 8i to 8i + 7 of the length, lowest first: a text of 300 bytes (0x12c) gives
  // 0x2c, 0x01 and six zeros.
  for (size_t i = 0; i < 8; ++i) length[i] = static_cast<char>((json.size() >> (8 * i)) & 0xff);
  // The header is 8 bytes of magic, 1 version byte, 7 zero bytes for the rest of the version and
  // the reserved word, and 8 bytes of length: 24 in all, the offset at which the text starts.
  return magic + std::string(1, version) + std::string(7, '\0') + length + json + blobs;
}

// A package's JSON text and blobs: the text's length at bytes 16..24.
struct PackageParts {
  std::string header, text, blobs;
  // An ordered JSON object keeps its keys in file order, so a dump after an edit differs from the
  // original text in the edited member alone.
  nlohmann::ordered_json top;
};
PackageParts parts_of(const std::string& bytes) {
  uint64_t n = 0;
  // Reads from the highest byte, 23, down to 16. The cast to uint8_t matters because a plain char
  // may be signed, and a byte of 0x80 or more would then fill the upper bits with ones.
  for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(bytes[16 + static_cast<size_t>(i)]);
  PackageParts p{bytes.substr(0, 24), bytes.substr(24, n), bytes.substr(24 + n), {}};
  p.top = nlohmann::ordered_json::parse(p.text);
  return p;
}

// The package as format 1 wrote it: no digests.
std::string as_format_1(const std::string& bytes) {
  PackageParts p = parts_of(bytes);
  // The blobs can stay as they are when the text shrinks, because the blob table counts offsets
  // from the end of the text. package_bytes() works out the new text length.
  p.top.erase("digests");
  return package_bytes(p.top.dump(), p.blobs, "VEXAIRPK", 1);
}

TEST_F(Export, ForeignAndDamagedPackagesAreRefused) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(e.export_vexa(dir.file("m.vexair")), 0);
  const std::string good = read_file(dir.file("m.vexair")), old = as_format_1(good);
  const PackageParts parts = parts_of(good);
  // A reference into parts, which therefore has to stay alive and unchanged while the cases are
  // built.
  const nlohmann::ordered_json& record = parts.top["record"];
  // One byte of the record changed where `text` first stands.
  const auto changed = [](std::string bytes, std::string_view text, std::string_view to) {
    // The header's length is not recomputed here, so the new text should be as long as the old
    // one. If the text is not found, replace() throws out_of_range, and the case cannot silently
    // test an undamaged package.
    return bytes.replace(bytes.find(text), text.size(), to);
  };
  // Byte `at` of the blob that `ref` names flipped.
  const auto flipped = [&](const nlohmann::ordered_json& ref, size_t at) {
    std::string bytes = good;
    // Position in the file: 24 header bytes, the text, the blob's offset from its table entry,
    // then the byte within the blob. One bit changes and no size does, so the digest has to catch
    // it.
    bytes[24 + parts.text.size() + parts.top["blobs"][ref.get<size_t>()][0].get<size_t>() + at] ^= 0x10;
    return bytes;
  };
  // A dict is stored as {"map": [[key, value], ...]}, so [0][1] is the value of the first weight,
  // and "blob" is its index in the blob table.
  const nlohmann::ordered_json& weight = record["initializer_dat"]["map"][0][1]["array"]["blob"];
  const std::string damaged = "The intermediate-graph package '" + dir.file("bad.vexair") + "' is damaged: ";
  const auto part = [&](std::string_view key, std::string_view what) {
    return fmt::format("{}the part '{}' ({}) does not match its digest!", damaged, key, what);
  };
  // Taken from the package itself, so the case that alters the first character of this digest does
  // not depend on the model's contents.
  const std::string quant_digest = parts.top["digests"]["quant_tab"].get<std::string>();
  const auto without_digest = [&](const char* key) {
    nlohmann::ordered_json top = parts.top;
    top["digests"].erase(key);
    // Packed again with a correct length and as format 2, so the absent digest is the sole reason
    // for the refusal. In format 1 digests are not required.
    return package_bytes(top.dump(), parts.blobs, "VEXAIRPK", 2);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The header rows come first, then the sizes, then the contents. Moving the weight's offset up
  // by 4 and its length down by 4 keeps the same end, so the entry stays within the blobs and its
  // digest is what fails. The format 1 rows have no digests, so there the record must contradict
  // itself to be refused: weights under a name that the graph does not use, or a setting that the
  // quantiser does not know.
  const std::vector<Case> cases = {
      {"pickle", "\x80\x04\x95 pickled", "is not an intermediate-graph package (wrong magic)!"},
      {"empty", "", "is not an intermediate-graph package (wrong magic)!"},
      {"other format", good.substr(0, 8) + std::string("\x03\0\0\0", 4) + good.substr(12),
       "of format 3, this toolkit reads formats 1 to 2!"},
      {"the reserved word", changed(good, std::string("\x02\0\0\0\0", 5), std::string("\x02\0\0\0\x01", 5)),
       damaged + "its reserved header word is not 0!"},
      {"truncated record", good.substr(0, 40), "is damaged: record truncated!"},
      {"truncated blobs", good.substr(0, good.size() - 1), "is damaged: truncated"},
      {"trailing bytes", good + "x", "is damaged: bytes after the last blob!"},
      // Every member the reader takes is checked against its digest, blobs and all.
      {"a byte of a weight", flipped(weight, 5), part("initializer_dat", "the weights")},
      {"a byte of the graph", flipped(record["model"]["onnx"], 2), part("model", "the graph")},
      {"a byte of the device model", flipped(record["vexa"]["bytes"], 70), part("vexa", "the device model")},
      {"the batch size", changed(good, R"("expand_batch_size":1)", R"("expand_batch_size":2)"),
       part("expand_batch_size", "the batch size")},
      {"a weight's place in the blob table",
       changed(good, parts.top["blobs"][weight.get<size_t>()].dump(),
               nlohmann::ordered_json::array({parts.top["blobs"][weight.get<size_t>()][0].get<uint64_t>() + 4,
                                              parts.top["blobs"][weight.get<size_t>()][1].get<uint64_t>() - 4})
                   .dump()),
       part("initializer_dat", "the weights")},
      {"a digest",
       changed(good, quant_digest, std::string(1, quant_digest[0] == '0' ? '1' : '0') + quant_digest.substr(1)),
       part("quant_tab", "the quantisation table")},
      {"no digest of a part", without_digest("npu_target"), damaged + "it carries no digest of 'npu_target'!"},
      {"a package of format 2 without digests", package_bytes(parts_of(old).text, parts.blobs, "VEXAIRPK", 2),
       damaged + "no 'digests'!"},
      // A package written before the digests is read as before: the record's own checks.
      {"format 1: a weight's name", changed(old, R"(["w",)", R"(["v",)"),
       damaged + "the weights of its model's tensor 'w' are missing (it holds weights under 'v', which its model "
                 "does not name)!"},
      {"format 1: a setting of the quantiser", changed(old, R"("dtype_w","float16")", R"("dtype_w","float17")"),
       damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_atomic(dir.file("bad.vexair"), c.bytes);
    VEXABase fresh("", false);
    EXPECT_THAT(error_of([&] { fresh.load_vexa(dir.file("bad.vexair")); }), HasSubstr(c.error));
    EXPECT_FALSE(fresh.ir);
    // Even where the device model's part is intact, a refused package leaves no copy of it in the
    // engine's folder.
    EXPECT_FALSE(fs::exists(*fresh.check_vexa_path));
  }
  // The package of format 1 itself loads whole.
  write_file_atomic(dir.file("old.vexair"), old);
  VEXABase back("", false);
  // The same bytes that carry the two altered format 1 cases load when unaltered, so those
  // refusals come from the changes and not from the old format.
  ASSERT_EQ(back.load_vexa(dir.file("old.vexair")), 0);
  EXPECT_EQ(back.ir->model.graph().SerializeAsString(), e.ir->model.graph().SerializeAsString());
  EXPECT_EQ(read_file(*back.check_vexa_path), device_model(e));
}

TEST_F(Export, NpuTargetTextsComeBackAndAnUnknownOneIsRefused) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(e.export_vexa(dir.file("m.vexair")), 0);
  // One package is read once and reused; each round changes its npu_target and nothing else.
  VexairPackage pkg = read_vexair(dir.file("m.vexair"));
  for_each_enum<NpuTarget>([&](auto t) {
    const std::string text(enum_text(t.value));
    SCOPED_TRACE(text);
    // The text and the value must convert both ways, because the package stores the text and the
    // engine holds the value.
    EXPECT_EQ(parse_enum<NpuTarget>(std::string_view(text)), t.value);
    pkg.npu_target = text;
    write_vexair(dir.file("t.vexair"), pkg);
    VEXABase back("", false);
    ASSERT_EQ(back.load_vexa(dir.file("t.vexair")), 0);
    EXPECT_EQ(back.npu_target, t.value);
    // The target is set on the engine and on its graph; the two must agree.
    EXPECT_EQ(back.ir->npu_target, t.value);
    EXPECT_EQ(read_vexair(dir.file("t.vexair")).npu_target, Value(text));
  });
  for (const char* bad : {"x9", "LITE", ""}) {
    SCOPED_TRACE(bad);
    pkg.npu_target = bad;
    // The writer stores whatever text it is given, so an unknown target comes to light on loading.
    write_vexair(dir.file("bad.vexair"), pkg);
    VEXABase fresh("", false);
    EXPECT_THAT(error_of([&] { fresh.load_vexa(dir.file("bad.vexair")); }),
                HasSubstr("Invalid target_platform '" + std::string(bad) + "'!"));
    EXPECT_FALSE(fresh.ir);
  }
}

TEST(VexairPackage, ValuesOfEveryKindComeBack) {
  TempDir dir;
  VexairPackage pkg;
  pkg.model.mutable_graph()->set_name("g");
  pkg.initializer_dat = std::make_shared<WeightStore>();
  pkg.initializer_dat->emplace("w16", Array(DType::float16, {2, 3}));
  pkg.initializer_dat->emplace("b", Array::from_vector<int64_t>({1, -2, 3}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  pkg.quantizer_param = Map{{"dtype_a", "int8"}, {"qnbins", 1024}};
  // Values that JSON has no form for: a tuple, an array, raw bytes with a zero in them, text that
  // is not UTF-8, infinity, and a float with a whole value, which must not return as an integer.
  pkg.inputs_meta = Map{{"attrs", Map{{"x", Map{{"shape", Tuple{1, 3}},
                                                {"values", Array::from_vector<float>({0.5f, -1.0f})},
                                                {"raw", Bytes(std::string("\0\xff", 2))},
                                                {"bad utf8", std::string("\xff\xfe")},
                                                {"inf", std::numeric_limits<double>::infinity()},
                                                {"one", 1.0},
                                                {"flags", List{true, Value()}}}}}}};
  pkg.args = Map{{"target_platform", "qz0300"}, {"kwargs", Map{}}};
  // A key that JSON cannot carry (a tensor name that is no UTF-8).
  pkg.quant_tab = QuantTab{{"x", QuantRecord{{"min", List{nan}}, {"zero_point", List{0}}}},
                           {std::string("ZQ\xff\xfe"), QuantRecord{{"min", List{1}}}}};
  pkg.npu_target = "f2";
  // The length is given explicitly because a string built from the literal alone would end at the
  // first zero byte.
  pkg.vexa = std::string("VEXA\0\0\0\0", 8);
  // The second shape set is absent (nullopt), which has to come back as absent and not as an empty
  // list.
  pkg.dynamic_shapes = DynamicShapes{{"x", ShapeSets{DimList{int64_t{1}, std::string("N")}, std::nullopt}}};
  pkg.dynamic_diff = DynamicDiff{{"c", ArraySets{Array::scalar<int32_t>(4), std::nullopt}}};
  write_vexair(dir.file("p.vexair"), pkg);

  const VexairPackage back = read_vexair(dir.file("p.vexair"));
  EXPECT_EQ(back.model.graph().name(), "g");
  EXPECT_TRUE(back.initializer_dat->at("w16").equals(pkg.initializer_dat->at("w16")));
  EXPECT_TRUE(back.initializer_dat->at("b").equals(pkg.initializer_dat->at("b")));
  // Arrays that come out of a package are read-only, whereas those put in were made writable or
  // not by their maker.
  EXPECT_TRUE(back.initializer_dat->at("b").readonly());
  EXPECT_EQ(back.quantizer_param, pkg.quantizer_param);
  EXPECT_EQ(repr(Value(back.inputs_meta)), repr(Value(pkg.inputs_meta)));
  EXPECT_EQ(back.args, pkg.args);
  // NaN is not equal to itself, so this entry cannot be compared like the others.
  EXPECT_TRUE(std::isnan(back.quant_tab.at("x").at("min").as_list()[0].as_float()));
  EXPECT_EQ(back.quant_tab.at(std::string("ZQ\xff\xfe")).at("min"), Value(List{1}));
  EXPECT_EQ(back.npu_target, Value("f2"));
  EXPECT_EQ(back.vexa, pkg.vexa);
  EXPECT_EQ(dynamic_shapes_value(*back.dynamic_shapes), dynamic_shapes_value(*pkg.dynamic_shapes));
  EXPECT_EQ(dynamic_diff_value(*back.dynamic_diff), dynamic_diff_value(*pkg.dynamic_diff));

  // Members that were not set must come back unset, not as empty objects, so a reader can tell a
  // package without a device model from one with an empty one.
  VexairPackage bare;
  write_vexair(dir.file("q.vexair"), bare);
  const VexairPackage q = read_vexair(dir.file("q.vexair"));
  EXPECT_FALSE(q.initializer_dat || q.vexa || q.dynamic_shapes || q.dynamic_diff);
  EXPECT_TRUE(q.args.is_none());
}

// Records nested deeper than the reader's bound, a record that is no JSON and an array far
// larger than its blob are refused naming the byte or the sizes, before anything recurses
// or allocates.
TEST(VexairPackage, DeepRecordsAndHugeArraysAreRefused) {
  TempDir dir;
  const std::string head = R"({"blobs":[],"record":)";
  const std::string deep = head + std::string(18200, '[') + std::string(18200, ']') + "}";
  // The outer object is level 1 and the first bracket, right after head, is level 2. The bracket
  // at index 255 therefore opens level 257, and with 24 header bytes and 21 of head it stands at
  // byte 300.
  const size_t beyond = 24 + head.size() + 255;  // the 257th level
  write_file_atomic(dir.file("deep.vexair"), package_bytes(deep));
  EXPECT_EQ(error_of([&] { read_vexair(dir.file("deep.vexair")); }),
            fmt::format("The intermediate-graph package '{}' is damaged: nested deeper than 256 at byte {}!",
                        dir.file("deep.vexair"), beyond));
  // The same bound for the record files (the hybrid steps' data file), strings aside.
  const std::string in_text = head + "[\"" + std::string(300, '[') + "\"]}";
  // Offsets count from the start of the file. In "[1, 2,, 3]" the second comma has index 6, and
  // {"map":[["x", is 13 characters long, so the number behind it starts at 13. Where the JSON is
  // sound but a value is wrong, the message gives the path in the record instead of a byte.
  for (const auto& [json, error] :
       {std::pair{deep, fmt::format("is damaged: nested deeper than 256 at byte {}!", beyond)},
        std::pair{in_text, std::string("is damaged: the record is no dict!")},
        std::pair{head + R"({"map":[["quant_tab",{"map":[["x",{"map":[["min",[1,{"float":"huge"}]]]}]]}]]}})",
                  std::string("is damaged: bad float at record['quant_tab']['x']['min'][1]!")},
        std::pair{head + R"({"map":[["a",1],["b"]]}})", std::string("is damaged: bad dict entry at record[1]!")},
        std::pair{head + "[1, 2,, 3]}",
                  fmt::format("is damaged: the record is no JSON at byte {}: syntax error", 24 + head.size() + 6)},
        // A number beyond a double's range, named where it starts.
        std::pair{head + R"({"map":[["x",5295e605]]}})",
                  fmt::format("is damaged: a number out of range at byte {} ('5295e605')!", 24 + head.size() + 13)}}) {
    // Same layout as a package but with another magic and version, which the reader is told to
    // expect.
    write_file_atomic(dir.file("deep.data"), package_bytes(json, "", "VEXAHQDT", 2));
    EXPECT_THAT(
        error_of([&] { read_record_file(dir.file("deep.data"), "VEXAHQDT", 2, "hybrid quantization data file"); }),
        HasSubstr(error));
  }
  // In a package, the part whose member holds the place.
  const std::string record = R"({"blobs":[],"record":{"qat":false,"quant_tab":{"map":[["x",)";
  // The bad text "1,]]}}}" appears twice, once to check the byte and once to check the part's
  // name. The last row fails in the blob table, which is outside the record, so no part is named.
  for (const auto& [json, error] :
       {std::pair{record + "5295e605]]}}}", fmt::format("is damaged: a number out of range at byte {} ('5295e605') in "
                                                        "the part 'quant_tab' (the quantisation table)!",
                                                        24 + record.size())},
        std::pair{record + "-1e999]]}}}", fmt::format("is damaged: a number out of range at byte {} ('-1e999') in the "
                                                      "part 'quant_tab' (the quantisation table)!",
                                                      24 + record.size())},
        std::pair{record + "1,]]}}}",
                  fmt::format("is damaged: the record is no JSON at byte {}: syntax error", 24 + record.size() + 2)},
        std::pair{record + "1,]]}}}", std::string("in the part 'quant_tab' (the quantisation table)!")},
        std::pair{std::string(R"({"blobs":[[0,1e400]],"record":{}})"),
                  fmt::format("is damaged: a number out of range at byte {} ('1e400')!", 24 + 13)}}) {
    // The default version 1 needs no digests, so these short texts get as far as the JSON reader.
    write_file_atomic(dir.file("number.vexair"), package_bytes(json));
    EXPECT_THAT(error_of([&] { read_vexair(dir.file("number.vexair")); }), HasSubstr(error));
  }

  VexairPackage pkg;
  pkg.initializer_dat = std::make_shared<WeightStore>();
  pkg.initializer_dat->emplace("w", Array(DType::float32, {2, 2}));
  write_vexair(dir.file("p.vexair"), pkg);
  const std::string good = read_file(dir.file("p.vexair"));
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(good[16 + static_cast<size_t>(i)]);
  std::string json = good.substr(24, n);
  const size_t at = json.find("[2,2]");
  // The shape must be found in the text before it is replaced; the text is printed if it is not.
  ASSERT_NE(at, std::string::npos) << json;
  // 1073741824 x 1024 float32 elements would need 4398046511104 bytes, while the blob keeps the 16
  // bytes of the 2x2 array. The sizes must be compared before memory is reserved.
  json.replace(at, 5, "[1073741824,1024]");
  // Packed as format 1 with the new text length, so the refusal comes from the array's size and
  // not from a digest or a wrong header.
  write_file_atomic(dir.file("huge.vexair"), package_bytes(json, good.substr(24 + n)));
  EXPECT_THAT(error_of([&] { read_vexair(dir.file("huge.vexair")); }),
              HasSubstr("is damaged: bad array (16 bytes of data for a float32 array of shape (1073741824, 1024) "
                        "(expected 4398046511104)) at record['initializer_dat']['w']!"));
}

TEST_F(Export, CropModeCompilesACutModel) {
  // The chain is a + b = s, Relu gives r, Neg gives y. A cut from s to r thus keeps the middle
  // node alone, and a cut from a and b to r drops only the Neg.
  const onnx::ModelProto two = ModelBuilder(13)
                                   .input("a", std::vector<int64_t>{1, 3, 4, 4})
                                   .input("b", std::vector<int64_t>{1, 3, 4, 4})
                                   .node("Add", {"a", "b"}, {"s"}, "add")
                                   .node("Relu", {"s"}, {"r"}, "relu")
                                   .node("Neg", {"r"}, {"y"}, "neg")
                                   .output("y", std::vector<int64_t>{1, 3, 4, 4})
                                   .build();
  VEXABase e("", false);
  build(e, {}, two);
  // Kept for comparison: compiling a cut must not replace the device model that the engine already
  // has.
  const std::string before = device_model(e);

  EXPECT_THAT(error_of([&] { e.export_vexa(dir.file("c.vexa"), Tuple{"a"}, List{"r"}); }),
              HasSubstr("The inputs must be a list, please check your inputs list !"));
  EXPECT_THAT(error_of([&] {
                e.export_vexa(dir.file("c.vexa"), List{"a", "zz"}, List{"r"});
              }),
              HasSubstr("The input name zz can not be found in ir model, please check your input name !"));
  // Both refusals came before the cut model was written, so no working file is left over.
  EXPECT_FALSE(fs::exists(dir.file("c.edit.onnx")));

  ASSERT_EQ(e.export_vexa(dir.file("c.vexa"), List{"s"}, List{"r"}), 0);
  EXPECT_TRUE(fs::exists(dir.file("c.edit.onnx")));
  const std::string cut = read_file(dir.file("c.vexa"));
  EXPECT_EQ(root(cut).inputs()->Get(0)->name()->str(), "s");
  EXPECT_EQ(root(cut).outputs()->Get(0)->name()->str(), "r");
  // This engine has made no plain export, so the path is still empty after a successful cut.
  EXPECT_FALSE(e.vexa_path_exported);
  EXPECT_EQ(device_model(e), before);  // the engine's own model and graph stay
  EXPECT_EQ(e.ir->node().size(), 3);

  // With a package: its description is rebuilt for the cut graph (inputs in the user's
  // order), it holds no device model, and loading it compiles one.
  ASSERT_EQ(e.export_vexa(dir.file("c.vexair"), List{"b", "a"}, List{"r"}), 0);
  const VexairPackage pkg = read_vexair(dir.file("c.vexair"));
  // The engine's own device model belongs to the uncut graph and would not match this one, so the
  // package goes without.
  EXPECT_FALSE(pkg.vexa);
  const Map& attrs = pkg.inputs_meta.at("attrs").as_map();
  EXPECT_EQ(pkg.inputs_meta.size(), 1u);
  // The list was {"b", "a"}, the reverse of the graph's order, so b gets index 0 and a gets index
  // 1.
  EXPECT_EQ(attrs.at("b").as_map().at("idx"), Value(0));
  EXPECT_EQ(attrs.at("a").as_map().at("idx"), Value(1));
  EXPECT_EQ(attrs.at("a").as_map().at("mean"), Value(List{0, 0, 0}));
  EXPECT_EQ(attrs.at("a").as_map().at("range"), Value(List{0, 1}));
  EXPECT_EQ(attrs.at("r").as_map().at("is_output"), Value(true));
  EXPECT_EQ(std::prev(attrs.end())->first, "r");  // output records after the input records

  VEXABase back("", false);
  // With no device model to copy, this load has to compile the cut graph; the output r in the
  // resulting file shows that it did.
  ASSERT_EQ(back.load_vexa(dir.file("c.vexair")), 0);
  EXPECT_EQ(root(read_file(*back.check_vexa_path)).outputs()->Get(0)->name()->str(), "r");
}

// A target that is the loaded model or its external data, by any name (another spelling, a
// symbolic or a hard link, the package's device model beside it, a cut's model file), is
// refused before anything is written; a copy of the model is an ordinary target.
TEST_F(Export, TheEngineSourceFilesAreNeverWrittenOver) {
  onnx::ModelProto model = conv_relu_model();
  onnx::TensorProto& w = *model.mutable_graph()->mutable_initializer(0);
  // The weight's bytes go to the file before they are cleared from the tensor. The tensor then
  // names w.bin as its location, which ONNX resolves from the model's folder.
  write_file_atomic(dir.file("w.bin"), w.raw_data());
  w.clear_raw_data();
  w.set_data_location(onnx::TensorProto::EXTERNAL);
  auto* loc = w.add_external_data();
  loc->set_key("location");
  loc->set_value("w.bin");
  VEXABase e("", false);
  build(e, {}, model);
  // Contents as they were before any export, to prove after each refusal that neither source file
  // was touched.
  const std::string m = dir.file("m.onnx"), bytes = read_file(m), weights = read_file(dir.file("w.bin"));
  fs::create_symlink(m, dir.file("link.onnx"));
  // A hard link is a second name for the same file and has no path to resolve back, so comparing
  // resolved paths alone would not recognise it.
  fs::create_hard_link(m, dir.file("hard.vexa"));
  fs::create_hard_link(m, dir.file("pk.vexa"));
  fs::create_symlink(m, dir.file("cut.edit.onnx"));
  // The target is the path passed in, and written is the file that would hit the source: for
  // pk.vexair the device model beside it, for cut.vexa the cut's model file. The last column names
  // a file that must not have been made by the time of the refusal.
  const struct {
    std::string target;
    bool cut;
    std::string written, what, absent;
  } cases[] = {
      {m, false, m, "the model file", ""},
      {dir.path() + "/./sub/../m.onnx", false, dir.path() + "/./sub/../m.onnx", "the model file", ""},
      {dir.file("link.onnx"), false, dir.file("link.onnx"), "the model file", ""},
      {dir.file("hard.vexa"), false, dir.file("hard.vexa"), "the model file", ""},
      {dir.file("pk.vexair"), false, dir.file("pk.vexa"), "the model file", dir.file("pk.vexair")},
      {dir.file("cut.vexa"), true, dir.file("cut.edit.onnx"), "the model file", dir.file("cut.vexa")},
      {dir.file("w.bin"), false, dir.file("w.bin"), "the external data file", ""},
  };
  // The spelling "/./sub/../m.onnx" resolves only if sub exists, so it is made before the loop.
  fs::create_directory(dir.file("sub"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string err =
        error_of([&] { c.cut ? e.export_vexa(c.target, List{}, List{"y"}) : e.export_vexa(c.target); });
    // The message gives the path as the caller spelled it, followed by the part that the file
    // plays for this engine.
    EXPECT_THAT(err, HasSubstr(fmt::format("export_vexa would write '{}', which is {} '", c.written, c.what)));
    EXPECT_THAT(err, HasSubstr("this engine read: please choose another path!"));
    EXPECT_EQ(read_file(m), bytes);
    EXPECT_EQ(read_file(dir.file("w.bin")), weights);
    if (!c.absent.empty()) EXPECT_FALSE(fs::exists(c.absent));
  }
  EXPECT_FALSE(e.vexa_path_exported);
  // Equal contents do not make it the same file: the copy is overwritten although its bytes match
  // the model, and its .onnx ending does not stop it from receiving a device model.
  fs::copy_file(m, dir.file("copy.onnx"));
  EXPECT_EQ(e.export_vexa(dir.file("copy.onnx")), 0);
  EXPECT_EQ(read_file(dir.file("copy.onnx")), device_model(e));
}

}  // namespace
}  // namespace vexa
