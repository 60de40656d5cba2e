// The TorchScript fixtures that make_torch_fixtures.py writes with Debian's PyTorch, and the
// converter doubles beside this file.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "build_tree.h"  // VEXA_BINARY_DIR
#include "support/error.h"
#include "support/files.h"
#include "support/process.h"

namespace vexa::test {

inline std::string torch_double(const std::string& name) {
  return std::string(VEXA_SOURCE_DIR) + "/tests/import_verifier/torch_doubles/" + name;
}

// Whether `dir` holds the fixtures of the script as it is: its "done" was written after the
// script last changed.
inline bool torch_fixtures_fresh(const std::string& dir, const std::string& script) {
  std::error_code ec;
  const auto done = std::filesystem::last_write_time(dir + "/done", ec);
  if (ec) return false;
  const auto changed = std::filesystem::last_write_time(script, ec);
  return !ec && done >= changed;
}

// The fixtures' folder, made once by the first test that needs it; tests running at the
// same time write their own copies and the first finished one is renamed into place (a
// folder an older script made is moved aside first).
inline const std::string& torch_fixtures() {
  static const std::string dir = std::string(VEXA_BINARY_DIR) + "/tests/torch_fixtures";
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string script = std::string(VEXA_SOURCE_DIR) + "/tests/import_verifier/make_torch_fixtures.py";
    if (torch_fixtures_fresh(dir, script)) return;
    const std::string pid = std::to_string(::getpid());
    const std::string part = dir + ".part-" + pid;
    const ProcessResult r = run_process({"/usr/bin/python3", script, part}, {.timeout = 600});
    if (!r.ok()) fail("make_torch_fixtures.py failed ({}): {}", r.exit_code, r.err);
    std::error_code ec;
    if (std::filesystem::exists(dir, ec) && !torch_fixtures_fresh(dir, script)) {
      const std::string stale = dir + ".stale-" + pid;
      std::filesystem::rename(dir, stale, ec);
      std::filesystem::remove_all(stale, ec);
    }
    std::filesystem::rename(part, dir, ec);
    if (ec) std::filesystem::remove_all(part, ec);  // another test placed its copy first
    if (!torch_fixtures_fresh(dir, script)) fail("no TorchScript fixtures of {} in {}", script, dir);
  });
  return dir;
}

inline std::string torch_fixture(const std::string& name) { return torch_fixtures() + "/" + name; }

}  // namespace vexa::test
