// Engines, configurations and small models for the engine tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_of.h"
#include "log_recorder.h"
#include "model_builder.h"
#include "support/files.h"
#include "vexa/facade/vexa.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa::test {

// The facade's defaults with the given keys replaced, and an empty "kwargs".
inline std::shared_ptr<ConfigArgs> make_args(const Map& keys = {}, const Map& kwargs = {}) {
  auto args = std::make_shared<ConfigArgs>(VEXA::config_defaults());
  args->insert_or_assign("target_platform", "qz0300");
  for (const auto& [k, v] : keys) args->insert_or_assign(k, v);
  args->insert_or_assign("kwargs", kwargs);
  return args;
}

// What error_of gives for a call that returns.
inline const std::string kNoError = "<no error>";

// Sets an environment variable for the scope's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs its scope in a fresh, empty working folder and expects it empty at the end: an
// engine in check mode writes its check files into its check_dir, which a test points at a
// folder of its own, never into the folder the test program runs in.
class InEmptyWorkingFolder {
 public:
  InEmptyWorkingFolder() : back_(std::filesystem::current_path()) { std::filesystem::current_path(cwd_.path()); }
  ~InEmptyWorkingFolder() {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(cwd_.path())) left.push_back(e.path().filename());
    std::filesystem::current_path(back_);
    EXPECT_THAT(left, ::testing::IsEmpty()) << "written into the working folder";
  }
  InEmptyWorkingFolder(const InEmptyWorkingFolder&) = delete;
  InEmptyWorkingFolder& operator=(const InEmptyWorkingFolder&) = delete;

 private:
  TempDir cwd_;
  std::filesystem::path back_;
};

inline List ints(std::initializer_list<int64_t> v) {
  List out;
  for (int64_t x : v) out.emplace_back(x);
  return out;
}

// x [shape] -> Relu -> y: the smallest model with one input.
inline onnx::ModelProto relu_model(std::vector<int64_t> shape, int64_t opset = 13) {
  return ModelBuilder(opset).input("x", shape).node("Relu", {"x"}, {"y"}, "relu").output("y", shape).build();
}

// Writes a model into `dir` and returns its path.
inline std::string save_model(const TempDir& dir, const std::string& name, const onnx::ModelProto& m) {
  const std::string path = dir.file(name);
  write_file_atomic(path, m.SerializeAsString());
  return path;
}

}  // namespace vexa::test
