// A temporary package root (its path holds a blank) with the tests' fake adb and link relay
// at their packaged places, a fake process table, and the platform settings pointing at
// them for the life of the fixture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_tree.h"  // VEXA_BINARY_DIR
#include "fake_escape.h"
#include "log_recorder.h"
#include "support/files.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa::test {

using Argv = std::vector<std::string>;

class FakeHost {
 public:
  explicit FakeHost(HostIdentity host = {"Linux", true, "x86_64"}) : saved_(*platform_settings()), dir_("vexa board ") {
    namespace fs = std::filesystem;
    root_ = dir_.file("package root");
    fake_ = dir_.file("fake");
    proc_ = dir_.file("proc");
    for (const std::string& d : {root_, fake_, proc_}) fs::create_directories(d);
    adb_ = install("3rdparty/platform-tools/adb/linux-x86_64/adb");
    relay_ = install("3rdparty/platform-tools/nlr/linux-x86_64/npu_link_relay");
    // The build's ONNX check child, which every model read goes through.
    const fs::path check = fs::path(root_) / kOnnxCheckTool;
    fs::create_directories(check.parent_path());
    fs::create_symlink(fs::path(VEXA_BINARY_DIR) / kOnnxCheckTool, check);
    ::setenv("FAKE_TOOLS_DIR", fake_.c_str(), 1);
    settings_.root_dir = root_;
    settings_.installed_adb = dir_.file("usr/bin/adb");  // absent unless a test installs it
    settings_.host = host;
    settings_.proc_dir = proc_;
    settings_.read_timeout = 20;
    settings_.transfer_timeout = 20;
    apply();
  }
  ~FakeHost() { set_platform_settings(saved_); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  PlatformSettings& settings() { return settings_; }
  void apply() { set_platform_settings(settings_); }
  void set_host(HostIdentity host) {
    settings_.host = std::move(host);
    apply();
  }

  const std::string& root() const { return root_; }
  const std::string& adb() const { return adb_; }
  const std::string& relay() const { return relay_; }

  // A copy of the fake at `relative` below the package root (or at an absolute path).
  std::string install(const std::string& relative) {
    namespace fs = std::filesystem;
    const fs::path p = relative.starts_with('/') ? fs::path(relative) : fs::path(root_) / relative;
    fs::create_directories(p.parent_path());
    fs::copy_file(FAKE_TOOL, p, fs::copy_options::overwrite_existing);
    return p.string();
  }

  // The answer of the program named `tool` ("adb", "npu_link_relay") to a call whose
  // arguments (after "-s ID") are `key`.
  void answer(const std::string& tool, const std::string& key, int status, const std::string& out,
              const std::string& err = "", bool hang = false) {
    std::ofstream t(fake_ + "/" + tool + ".table", std::ios::app);
    t << escape_field(key) << '\t' << status << '\t' << escape_field(out) << '\t' << escape_field(err)
      << (hang ? "\thang" : "") << '\n';
  }
  void adb_answer(const std::string& key, int status, const std::string& out, const std::string& err = "") {
    answer("adb", key, status, out, err);
  }
  // An answer of adb that comes before those given so far (the first matching line answers).
  void adb_answer_first(const std::string& key, int status, const std::string& out) {
    const std::string table = fake_ + "/adb.table";
    std::string before;
    if (std::ifstream in(table); in) before.assign(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(table);
    adb_answer(key, status, out);
    std::ofstream(table, std::ios::app) << before;
  }

  // Every call: the program path, then its arguments.
  std::vector<Argv> calls() const {
    std::vector<Argv> out;
    std::ifstream log(fake_ + "/calls.log");
    for (std::string line; std::getline(log, line);) out.push_back(unescape_fields(line));
    return out;
  }
  // The arguments of the calls of one program.
  std::vector<Argv> calls_of(const std::string& program) const {
    std::vector<Argv> out;
    for (const Argv& c : calls())
      if (c.at(0) == program) out.emplace_back(c.begin() + 1, c.end());
    return out;
  }
  std::vector<Argv> adb_calls() const { return calls_of(adb_); }
  void clear_calls() { std::filesystem::remove(fake_ + "/calls.log"); }

  // A process of the fake process table; `state` as the kernel's stat line gives it.
  // `cmdline` none: no command line file; empty: an empty one (a process in its exit).
  void add_process(int pid, const std::string& name, char state, const std::optional<std::string>& cmdline = {}) {
    namespace fs = std::filesystem;
    const fs::path d = fs::path(proc_) / std::to_string(pid);
    fs::create_directories(d);
    std::ofstream(d / "stat") << pid << " (" << name << ") " << state << " 1 1 1 0 -1\n";
    if (cmdline) {
      std::ofstream file(d / "cmdline");
      if (!cmdline->empty()) file << *cmdline << '\0';
    }
  }

 private:
  PlatformSettings saved_;
  PlatformSettings settings_;
  TempDir dir_;
  std::string root_, fake_, proc_, adb_, relay_;
};

}  // namespace vexa::test
