// A fake package root (the tests' fake adb and link relay, the runtime library of the
// build tree linked into its per-host folder, the build's resources) and a private virtual
// board for the runtime tests. The board's call log goes into the fake tools' call log, so
// that adb calls and library calls read in one order.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_host.h"
#include "support/files.h"
#include "vexa/fbs/device_model.h"
#include "vexa/vexa_runtime/vexa_runtime.h"

namespace vexa::test {

inline const std::string kLibFolder = std::string("api/lib/") + HOST_TOOL_FOLDER;

class RuntimeHost : public FakeHost {
 public:
  // `library`: the file linked in as libvexa_api.so (empty: none).
  explicit RuntimeHost(const std::string& library = std::string(VEXA_BINARY_DIR) + "/" + kLibFolder + "/libvexa_api.so")
      : board_dir_("vexa board root ") {
    namespace fs = std::filesystem;
    const fs::path lib_dir = fs::path(root()) / kLibFolder;
    fs::create_directories(lib_dir);
    if (!library.empty()) fs::create_symlink(library, lib_dir / "libvexa_api.so");
    for (const char* other : {"native_bridge.so", "libvexac.so"})
      fs::create_symlink(fs::path(VEXA_BINARY_DIR) / kLibFolder / other, lib_dir / other);
    // The packaged resources (the check inputs' sample picture).
    fs::create_directories(fs::path(root()) / "3rdparty");
    fs::create_symlink(fs::path(VEXA_BINARY_DIR) / "3rdparty" / "res", fs::path(root()) / "3rdparty" / "res");
    board_root_ = board_dir_.file("board");
    ::setenv("VEXA_VIRTUAL_BOARD_ROOT", board_root_.c_str(), 1);
    ::setenv("VEXA_VIRTUAL_BOARD_CALL_LOG", (std::string(::getenv("FAKE_TOOLS_DIR")) + "/calls.log").c_str(), 1);
    for (const char* v : {"VEXA_VIRTUAL_BOARD_FORCE", "VEXA_RUN_TIMEOUT_SEC", "VEXA_VIRTUAL_BOARD_CHIP"}) ::unsetenv(v);
    // The board's facts as adb reads them.
    adb_answer("shell cat /proc/device-tree/compatible", 0, "vexa,qz0400-evb\n");
    adb_answer("shell cat /proc/version", 0, "Linux version 5.10.110\n");
    adb_answer("shell uname -m", 0, "aarch64\n");
  }
  ~RuntimeHost() {
    for (const char* v : {"VEXA_VIRTUAL_BOARD_ROOT", "VEXA_VIRTUAL_BOARD_CALL_LOG", "VEXA_VIRTUAL_BOARD_FORCE",
                          "VEXA_RUN_TIMEOUT_SEC", "VEXA_VIRTUAL_BOARD_CHIP"})
      ::unsetenv(v);
  }

  const std::string& board_root() const { return board_root_; }
  static void force(const std::string& spec) { ::setenv("VEXA_VIRTUAL_BOARD_FORCE", spec.c_str(), 1); }
  static void unforce() { ::unsetenv("VEXA_VIRTUAL_BOARD_FORCE"); }

  // The library calls of the call log (the words after "vexa_api"), in order.
  std::vector<Argv> board_calls() const { return calls_of("vexa_api"); }
  std::vector<std::string> board_entries() const {
    std::vector<std::string> out;
    for (const Argv& c : board_calls()) out.push_back(c.at(0));
    return out;
  }

 private:
  TempDir board_dir_;
  std::string board_root_;
};

inline VEXARuntimeOptions qz0400(DeviceId device_id = std::nullopt) {
  VEXARuntimeOptions o;
  o.root_dir = "/tmp";
  o.target = "qz0400";
  o.device_id = std::move(device_id);
  return o;
}

}  // namespace vexa::test
