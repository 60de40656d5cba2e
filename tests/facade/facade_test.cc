// The facade: the defaults of every configuration key, keyword configuration with extra
// settings, and its forwards to the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "vexa/facade/vexa.h"

#include "support/files.h"

namespace vexa {
namespace {

using test::error_of;
using ::testing::HasSubstr;

TEST(Facade, DefaultsCoverEveryNamedKeyInOrder) { EXPECT_EQ(VEXA::config_defaults().keys(), config_param_names()); }

TEST(Facade, KeywordConfiguration) {
  struct Case {
    const char* name;
    Map keys;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"target only", {{"target_platform", "qz0300"}}, ""},
      {"defaults need a target", {}, "The 'target_platform' has not been set yet"},
      {"extra setting", {{"target_platform", "qz0300"}, {"sram_prefer", true}}, ""},
      {"unknown name",
       {{"target_platform", "qz0300"}, {"optimisation_level", 2}},
       "'optimisation_level' is not support! Maybe you mean 'optimization_level'?"},
      {"abbreviated words",
       {{"target_platform", "qz0300"}, {"opt_level", 2}},
       "'opt_level' is not support! Maybe you mean 'optimization_level'?"},
      {"kwargs is no key", {{"target_platform", "qz0300"}, {"kwargs", Map{}}}, "'kwargs' is not support!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VEXA vexa;
    const std::string err = error_of([&] { EXPECT_EQ(vexa.config(c.keys), 0); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "<no error>");
      ASSERT_NE(vexa.base().args, nullptr);
      const ConfigArgs& args = *vexa.base().args;
      for (const auto& [k, v] : VEXA::config_defaults()) {
        if (!c.keys.contains(k)) {
          EXPECT_EQ(args.at(k), v) << k;
        }
      }
      EXPECT_EQ(args.at("kwargs").as_map().size(), c.keys.size() - 1);
    } else {
      EXPECT_THAT(err, HasSubstr(c.error));
    }
  }
}

TEST(Facade, LoadsAndReleases) {
  TempDir dir;
  const onnx::ModelProto m = test::ModelBuilder(13).input("x", {2}).output("y", {2}).node("Relu", {"x"}, {"y"}).build();
  const std::string path = dir.file("m.onnx");
  write_file_atomic(path, m.SerializeAsString());

  VEXA vexa;
  ASSERT_EQ(vexa.config({{"target_platform", "qz0210"}}), 0);
  ASSERT_EQ(vexa.load_onnx(path), 0);
  EXPECT_EQ(vexa.base().inputs_meta.at("attrs").as_map().keys(), (std::vector<std::string>{"x", "y"}));
  const std::string temp = vexa.base().temp_dir->path();
  EXPECT_TRUE(std::filesystem::is_directory(temp));
  vexa.release();
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(vexa.base().ir, nullptr);
  EXPECT_FALSE(vexa.base().check_vexa_path);
}

}  // namespace
}  // namespace vexa
