// The closed settings as enums: every value through the configuration and the package file
// and back, the refusals (key and valid values named) where they are read, and no source
// below those places that compares a setting's text.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_base/vexair_package.h"

namespace vexa {
namespace {

using namespace test;

// The settings written into a package file and read back.
VexairPackage through_file(const TempDir& dir, VexairPackage pkg) {
  // Every call writes to the same name in the directory, so each package has to be read back
  // before the next call replaces it, as happens here.
  const std::string path = dir.file("settings.vexair");
  write_vexair(path, pkg);
  return read_vexair(path);
}

// Collects the texts of E in the order in which for_each_enum visits its enumerators; the literal
// lists checked below depend on that order.
template <class E>
std::vector<std::string> texts_of() {
  std::vector<std::string> out;
  // The visitor is handed a wrapper whose value member is the enumerator, hence e.value and not e.
  for_each_enum<E>([&](auto e) { out.emplace_back(enum_text(e.value)); });
  return out;
}

TEST(SettingEnums, EveryConfigurationValueRoundTripsThroughConfigAndThePackage) {
  TempDir dir;
  // Each key with its values; qz0210 (generation t4) takes every one of them.
  struct Key {
    const char* name;
    std::vector<std::string> values;
    // Reads the key's typed field and turns it back into text, so one loop can check fields of
    // different enum types.
    std::function<std::string(const ConfigView&)> typed;
  };
  // Each reader goes through the enum, not the raw text, so a value that parsed to the wrong
  // enumerator shows up as a different text. The format reader dereferences the first input's
  // entry, which holds a format because the loop gives a list with one text in it.
  const std::vector<Key> keys = {
      {"quantized_algorithm", texts_of<QuantAlgorithm>(),
       [](const ConfigView& c) { return std::string(enum_text(c.quantized_algorithm)); }},
      {"quantized_dtype", texts_of<QuantizedDtype>(),
       [](const ConfigView& c) { return std::string(enum_text(c.quantized_dtype)); }},
      {"quantized_method", texts_of<QuantMethod>(),
       [](const ConfigView& c) { return std::string(enum_text(c.quantized_method)); }},
      {"float_dtype", texts_of<FloatDtype>(),
       [](const ConfigView& c) { return std::string(enum_text(c.float_dtype)); }},
      {"inputs_yuv_fmt", texts_of<YuvFmt>(),
       [](const ConfigView& c) { return std::string(enum_text(*c.inputs_yuv_fmt.at(0))); }},
  };
  // The loop takes its values from the enums themselves and would not notice a renamed, missing or
  // reordered text; these literals pin two of the lists.
  EXPECT_EQ(keys[0].values, (std::vector<std::string>{"normal", "mmse", "kl_divergence"}));
  EXPECT_EQ(keys[1].values, (std::vector<std::string>{"w8a8", "w8a16", "w16a16i", "w16a16i_dfp"}));
  for (const Key& k : keys)
    for (const std::string& v : k.values) {
      SCOPED_TRACE(fmt::format("{} = {}", k.name, v));
      // The formats are given as a list with one entry per input, so "nv12" is passed as ["nv12"],
      // while the other keys take the bare text.
      const Value given = std::string_view(k.name) == "inputs_yuv_fmt" ? Value(List{v}) : Value(v);
      // A new engine for each value keeps a setting of the previous round from standing in for
      // this one.
      VEXABase engine("", false);
      auto args = make_args({{"target_platform", "qz0210"}, {k.name, given}});
      ASSERT_EQ(engine.config(args), 0);
      EXPECT_EQ(args->at(k.name), given);  // the namespace keeps the text
      EXPECT_EQ(k.typed(engine.cfg()), v);
      VexairPackage pkg;
      // The package takes the whole namespace as config left it, not just the key under test.
      pkg.args = Value(*args);
      const VexairPackage back = through_file(dir, pkg);
      ASSERT_TRUE(back.args.is_map());
      // This view is built from the map read back, without the engine, so the text has to survive
      // the file and parse again on its own.
      EXPECT_EQ(k.typed(config_view(back.args.as_map())), v);
    }
}

TEST(SettingEnums, TheConfigurationRefusesEveryOtherValueNamingKeyAndValidValues) {
  struct Refusal {
    const char* key;
    Value value;
    // The whole message, compared with Eq: a changed quote, comma or order of the valid values
    // fails the test.
    std::string message;
  };
  const std::string alg = "expect in ['normal', 'mmse', 'kl_divergence']!";
  const std::string dtype = "expect in ['w8a8', 'w8a16', 'w16a16i', 'w16a16i_dfp']!";
  const std::string method = "expect in ['layer', 'channel']!";
  const std::string fdt = "expect in ['float16', 'bfloat16', 'tfloat32']!";
  // Matching is exact and case-sensitive, and values that are not texts are refused too, printed
  // in Python's style: 1 as '1', an empty Value as 'None', true as 'True'. A list around a valid
  // text is not unwrapped. For the formats the message names the offending entry and not the list,
  // so ["nv12", "uv420"] complains about 'uv420' alone.
  const Refusal refusals[] = {
      {"quantized_algorithm", "Normal", "Invalid quantized_algorithm 'Normal', " + alg},
      {"quantized_algorithm", "", "Invalid quantized_algorithm '', " + alg},
      {"quantized_algorithm", 1, "Invalid quantized_algorithm '1', " + alg},
      {"quantized_algorithm", Value(), "Invalid quantized_algorithm 'None', " + alg},
      {"quantized_dtype", "w4a8", "Invalid quantized_dtype 'w4a8', " + dtype},
      {"quantized_dtype", "W8A8", "Invalid quantized_dtype 'W8A8', " + dtype},
      {"quantized_dtype", List{"w8a8"}, "Invalid quantized_dtype '['w8a8']', " + dtype},
      {"quantized_method", "Layer", "Invalid quantized_method 'Layer', " + method},
      {"quantized_method", true, "Invalid quantized_method 'True', " + method},
      {"float_dtype", "float32", "Invalid float_dtype 'float32', " + fdt},
      {"float_dtype", "fp16", "Invalid float_dtype 'fp16', " + fdt},
      {"inputs_yuv_fmt", List{"yuv420"},
       "The 'yuv420' in inputs_yuv_fmt is invalid! expect in ['nv12', 'nv21', None, False]!"},
      {"inputs_yuv_fmt", List{"nv12", "uv420"},
       "The 'uv420' in inputs_yuv_fmt is invalid! expect in ['nv12', 'nv21', None, False]!"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(fmt::format("{} = {}", r.key, repr(r.value)));
    VEXABase engine("", false);
    LogRecorder log;
    EXPECT_THAT(error_of([&] {
                  engine.config(make_args({{"target_platform", "qz0210"}, {r.key, r.value}}));
                }),
                ::testing::Eq(r.message));
    // A refused call leaves the engine without a namespace; the engine is new in each round, so a
    // null here cannot be hidden by an earlier success.
    EXPECT_EQ(engine.args, nullptr);
  }
  // A namespace changed after the call is read again by the typed view, which refuses in the
  // same words.
  VEXABase engine("", false);
  // The engine reads the same namespace object that args points to, which is why the changes made
  // through args below reach engine.cfg().
  auto args = make_args();
  ASSERT_EQ(engine.config(args), 0);
  args->insert_or_assign("quantized_method", "per_tensor");
  LogRecorder log;
  // Only the end of the message is compared, which leaves room for words in front of it.
  EXPECT_THAT(error_of([&] { engine.cfg(); }), ::testing::EndsWith("Invalid quantized_method 'per_tensor', " + method));
  // Restores a valid method first, so that the next refusal can only come from the formats.
  args->insert_or_assign("quantized_method", "layer");
  // The two leading entries are accepted as inputs without a format; the third is the one named.
  args->insert_or_assign("inputs_yuv_fmt", List{Value(), false, "nv16"});
  EXPECT_THAT(error_of([&] { engine.cfg(); }),
              ::testing::EndsWith("The 'nv16' in inputs_yuv_fmt is invalid! expect in ['nv12', 'nv21', None, False]!"));
  // None and False (0 as well) are an input without a format.
  args->insert_or_assign("inputs_yuv_fmt", List{Value(), false, 0, "nv21"});
  // Entries without a format keep their place: four go in and four come out, with nv21 still
  // belonging to the fourth input.
  EXPECT_EQ(engine.cfg().inputs_yuv_fmt, (std::vector<std::optional<YuvFmt>>{{}, {}, {}, YuvFmt::nv21}));
}

TEST(SettingEnums, EveryQuantiserSettingRoundTripsThroughThePackage) {
  TempDir dir;
  std::vector<QuantParam> params;
  // One parameter set per enumerator with the other fields at their defaults, so a failure points
  // at a single setting. The element type is used for weights and activations at once, which
  // covers both keys.
  for_each_enum<QDtype>([&](auto d) { params.push_back(QuantParam{.dtype_w = d.value, .dtype_a = d.value}); });
  for_each_enum<QType>([&](auto q) { params.push_back(QuantParam{.qtype = q.value}); });
  for_each_enum<QuantMethod>([&](auto m) { params.push_back(QuantParam{.qmethod = m.value}); });
  // A bin count goes along with each algorithm, so the comparison below covers a number beside the
  // texts.
  for_each_enum<QuantAlgorithm>([&](auto a) { params.push_back(QuantParam{.qalgorithm = a.value, .qnbins = 1024}); });
  params.push_back(QuantParam{});  // every setting unset: the float path's empty texts
  for (const QuantParam& p : params) {
    const Map m = quant_param_map(p);
    SCOPED_TRACE(repr(Value(m)));
    VexairPackage pkg;
    pkg.quantizer_param = m;
    const VexairPackage back = through_file(dir, pkg);
    ASSERT_TRUE(back.quantizer_param.is_map());
    // Compares the whole structure: a setting that was unset must come back unset, not filled in
    // on the way.
    EXPECT_EQ(quant_param_from_map(back.quantizer_param.as_map()), p);
  }
  // The texts the file holds are the settings' own.
  const Map m = quant_param_map(QuantParam{.dtype_w = QDtype::int16,
                                           .dtype_a = QDtype::float16,
                                           .qtype = QType::dfp,
                                           .qmethod = QuantMethod::channel,
                                           .qalgorithm = QuantAlgorithm::kl_divergence});
  // A round trip passes with any spelling that writer and reader share; these literals fix what is
  // written.
  EXPECT_EQ(m.at("dtype_w"), Value("int16"));
  EXPECT_EQ(m.at("dtype_a"), Value("float16"));
  EXPECT_EQ(m.at("qtype"), Value("dfp"));
  EXPECT_EQ(m.at("qmethod"), Value("channel"));
  EXPECT_EQ(m.at("qalgorithm"), Value("kl_divergence"));
  // An unset setting still has its key in the map, with an empty text as its value.
  EXPECT_EQ(quant_param_map(QuantParam{}).at("qmethod"), Value(""));
}

TEST(SettingEnums, APackageWithAnUnknownSettingIsRefusedNamingKeyAndValidValues) {
  struct Refusal {
    const char* key;
    const char* value;
    std::string valid;
  };
  // Covers each closed setting of the quantiser, with unknown words and, in 'Int8', a known word
  // in the wrong case.
  const Refusal refusals[] = {
      {"dtype_w", "int32", "['int4', 'int8', 'int16', 'float16', 'bfloat16', 'tfloat32']"},
      {"dtype_a", "Int8", "['int4', 'int8', 'int16', 'float16', 'bfloat16', 'tfloat32']"},
      {"qtype", "symmetric", "['asym', 'sym', 'dfp']"},
      {"qmethod", "tensor", "['layer', 'channel']"},
      {"qalgorithm", "entropy", "['normal', 'mmse', 'kl_divergence']"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(error_of([&] {
                // The map holds only the key under test, so no other setting can be the one
                // refused.
                quant_param_from_map(Map{{r.key, r.value}});
              }),
              fmt::format("quantizer.param['{}'] must be one of {}, not '{}'", r.key, r.valid, r.value));
  }
}

// No source of the system compares a closed setting's text: the texts are parsed where
// they arrive (parse_enum, parse_setting) and only enumerators travel below. The element-type
// names (QDtype, FloatDtype) are left out: the records hold them as data (settings.h).
TEST(SettingEnums, NoSourceComparesASettingsText) {
  struct Setting {
    const char* name;
    std::vector<std::string> texts;
  };
  // The texts are taken from the enums, so a new enumerator is searched for without a change here;
  // a new enum needs its own entry.
  const Setting settings[] = {
      {"QuantAlgorithm", texts_of<QuantAlgorithm>()},
      {"QuantMethod", texts_of<QuantMethod>()},
      {"QType", texts_of<QType>()},
      {"QuantizedDtype", texts_of<QuantizedDtype>()},
      {"YuvFmt", texts_of<YuvFmt>()},
      {"WalkDir", texts_of<WalkDir>()},
      {"NpuTarget", texts_of<NpuTarget>()},
  };
  // Words of other vocabularies spelled like a setting's text, and the sources (a file, or a
  // folder ending in "/") where they are compared as those.
  const std::vector<std::pair<std::string, std::string>> other_words = {
      {"layer", "src/vexa/op_extensions/kernels_norm.cc"},  // uxNorm's mode
      {"layer", "src/vexa/rules/norm/"},
  };
  const std::filesystem::path root(VEXA_SOURCE_DIR);
  size_t files = 0;
  for (const char* folder : {"src/vexa", "python/src"})
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      ++files;
      // Relative to the root, in the form the entries of other_words are written in.
      const std::string rel = std::filesystem::relative(entry.path(), root).string();
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        // Drops the comment part of the line, since a comment may quote a comparison freely.
        if (const size_t c = line.find("//"); c != std::string::npos) line.resize(c);
        for (const Setting& setting : settings)
          for (const std::string& text : setting.texts) {
            // A plain search comes first because building a regex for every text on every line
            // would be slow.
            if (line.find('"' + text + '"') == std::string::npos) continue;
            // Matches the quoted text after or before == or !=, or as the first argument of one of
            // the four calls, as in mode == "layer" or starts_with("layer"). Since both quotes
            // belong to the pattern, "layer_norm" does not count as "layer".
            const std::regex compared("(==|!=)\\s*\"" + text + "\"|\"" + text + "\"\\s*(==|!=)|" +
                                      "(compare|find|starts_with|ends_with)\\(\\s*\"" + text + "\"");
            if (!std::regex_search(line, compared)) continue;
            // Text and place must both match: "layer" is accepted under src/vexa/rules/norm/, but
            // "channel" there would still be reported. A trailing slash means a path prefix,
            // otherwise the whole path has to be equal.
            const bool other = std::any_of(other_words.begin(), other_words.end(), [&](const auto& w) {
              return w.first == text && (w.second.back() == '/' ? rel.starts_with(w.second) : rel == w.second);
            });
            // An expectation and not an assertion, so one run reports every offending line.
            EXPECT_TRUE(other) << rel << ":" << n << " compares the " << setting.name << " text '" << text
                               << "': " << line;
          }
      }
    }
  // Guards against a scan that passes because it found few or no files.
  EXPECT_GT(files, 300u);
}

}  // namespace
}  // namespace vexa
