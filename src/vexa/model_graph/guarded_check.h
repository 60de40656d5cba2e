// The net under check_inference_input: ONNX's own shape inference and checker run on a
// model from outside first in a child process of the toolkit's own (vexa_onnx_check, in
// src/vexa/onnx_check), so that a crash, a hang or a runaway allocation of the library on a
// crafted model refuses the model instead of ending the caller's process.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/error.h"

namespace vexa {

// What the child and its caller share: the attribute the child marks each node with, its
// exit statuses beside 0, and the names of its stages as the messages give them.
inline constexpr char kNodeMark[] = "__vexa_onnx_check_node";
inline constexpr int kOnnxCheckUnusable = 2;     // usage, or a model it cannot read
inline constexpr int kOnnxCheckOutOfMemory = 3;  // an allocation failed at the limit
inline constexpr int kOnnxCheckOutOfTime = 4;    // its own alarm at the time limit
inline constexpr char kStageInference[] = "shape inference";
inline constexpr char kStageChecker[] = "checker";
inline constexpr char kStageStrict[] = "strict shape inference";

// The child's limits for models of `bytes` bytes in all, from the platform settings in
// force; VEXA_ONNX_CHECK_TIMEOUT_SEC (whole seconds, 1 to 2147483) replaces the time limit.
struct OnnxCheckLimits {
  double seconds = 0;
  uint64_t memory = 0;  // bytes of address space
};
OnnxCheckLimits onnx_check_limits(uint64_t bytes);

// The child's program below the package root (existence not checked).
inline constexpr char kOnnxCheckTool[] = "base/onnx_check/vexa_onnx_check";
std::string onnx_check_tool_path();

// One model for the child: the file at `path`, read unchanged from disk, or, when `path` is
// empty, `model` written to a private temporary file. `model` (when given) also tells whether
// a node counts as a custom operator, which makes the graph infer the model a second way.
// `what` names the model in the messages (the quoted path when empty).
struct GuardedModel {
  const onnx::ModelProto* model = nullptr;
  std::string path;
  std::string what;
};

// A model refused by the checks below (a ValueError: callers that turn other errors of a
// conversion into a warning let it pass).
class OnnxCheckRefusal : public ValueError {
 public:
  using ValueError::ValueError;
};

// Runs in one child, on each model in turn, what the toolkit runs of ONNX's library on a
// model it reads: the shape inference as IRGraph::infer_shapes runs it (with its retry), the
// checker, and the strict shape inference with type checks. The library's errors are left to
// the caller. A child that a signal ends, that runs out of its memory limit or that passes
// its time limit refuses the model: ValueError naming the model, the stage, the signal or the
// limit, and the node whose inference was running when it is known (OnnxCheckRefusal). A
// child that cannot run is a ValueError saying so.
void guarded_onnx_check(const std::vector<GuardedModel>& models);

// guarded_onnx_check of one model file started on a thread of its own, so that the caller's
// own reading of the file runs meanwhile. finish() (with the message the caller parsed)
// waits for it and refuses as guarded_onnx_check does; destroyed before (the caller's read
// failed), it stops the child and refuses nothing.
class PendingOnnxCheck {
 public:
  explicit PendingOnnxCheck(std::string path, std::string what = {});
  ~PendingOnnxCheck();
  PendingOnnxCheck(const PendingOnnxCheck&) = delete;
  PendingOnnxCheck& operator=(const PendingOnnxCheck&) = delete;
  void finish(const onnx::ModelProto& model);

 private:
  std::string path_, what_;
  std::atomic<bool> stop_{false};
  std::exception_ptr error_;
  std::thread thread_;
};

// One model file, read unchanged from disk (`model`: its parsed message, when at hand).
void guarded_onnx_check_file(const std::string& path, const onnx::ModelProto* model = nullptr,
                             std::string_view what = {});

// One model held in memory.
void guarded_onnx_check_model(const onnx::ModelProto& model, std::string_view what);

}  // namespace vexa
