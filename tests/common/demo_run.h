// A generated demo project built with CMake and run on the virtual board, for the tests that
// compile demos.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace vexa::test {

struct DemoRun {
  std::string folder;
  std::string chip = "qz0400";  // the virtual board's chip
  std::string log;              // the build's and the run's output, for a failure message
};

// Configures (Ninja, unoptimised), builds and installs the demo project of `d.folder`, then
// runs its run.sh from the install folder or, `elsewhere`, by its path from the root folder,
// on the virtual board of `board_root`; false with the output in `d.log` when a step fails.
inline bool build_and_run(DemoRun& d, const std::string& board_root, bool elsewhere = false) {
  const std::vector<std::vector<std::string>> steps = {
      {"cmake", "-G", "Ninja", "-S", d.folder, "-B", d.folder + "/build", "-DCMAKE_BUILD_TYPE=Debug",
       "-DCMAKE_CXX_FLAGS_DEBUG=-O0"},
      {"cmake", "--build", d.folder + "/build"},
      {"cmake", "--install", d.folder + "/build"},
  };
  for (const auto& argv : steps) {
    const ProcessResult r = run_process(argv, {.timeout = 300});
    d.log += r.out + r.err;
    if (!r.ok()) return false;
  }
  const ProcessResult r =
      run_process({"sh", elsewhere ? d.folder + "/install/run.sh" : "run.sh"},
                  {.cwd = elsewhere ? "/" : d.folder + "/install",
                   .env = {{"VEXA_VIRTUAL_BOARD_ROOT", board_root}, {"VEXA_VIRTUAL_BOARD_CHIP", d.chip}},
                   .timeout = 120});
  d.log += r.out + r.err;
  return r.ok();
}

}  // namespace vexa::test
