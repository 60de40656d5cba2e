// The body of the compile step's test-mode child process, replaceable so that tests can
// stand in a compile that hangs, crashes or fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "vexa/vexa_compiler/vexa_compiler.h"

namespace vexa {

using VexacBuildBody = int32_t (*)(const std::string& onnx_path, const VEXAConfig& config,
                                   const VEXANormalize& normalize, const std::string& vexa_path);

// Sets the child's body (nullptr: VEXACompiler::build, the default); returns the former one.
VexacBuildBody set_vexac_build_body(VexacBuildBody body);

// What the test-mode child delivered: the compiler's code (-1 when it delivered none), or
// how it ended: "Timeout" (still running after `limit`, then ended), "Crash" (exit code 1,
// SIGFPE), "Hang" (SIGABRT, SIGKILL, SIGSEGV) or "Unkonw<exit code>".
using BuildOutcome = std::variant<int64_t, std::string>;

// Runs the child's body on these arguments in a forked child process and waits for it at
// most `limit`.
BuildOutcome vexac_build_in_child(const std::string& onnx_path, const VEXAConfig& config, const VEXANormalize& norm,
                                  const std::string& vexa_path, std::chrono::milliseconds limit);

}  // namespace vexa
