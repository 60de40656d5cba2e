// The compile step: the float16 target check, the compiler's normalisation values and
// configuration, and the compiler call (in process, or in a child process in test mode).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <variant>

#include "support/format.h"
#include "support/running_clock.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_base/build_vexa.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/trace.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {

namespace {

constexpr std::string_view kNoFloat16Ops[] = {"Conv", "ConvTranspose", "Gemm", "MatMul", "uxMatMul",
                                              "LSTM", "uxLSTM",        "GRU",  "uxGRU"};

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

VexacBuildBody& build_body() {
  static VexacBuildBody body = &VEXACompiler::build;
  return body;
}

// The normalisation values per model input, in the inputs' order (their "idx"): the compiler
// gives each graph input the values at its position, and the description's map need not list
// the inputs so (a YUV input's two planes are described after the other inputs).
VEXANormalize make_normalize(const Map& inputs_meta, const QuantTab& quant_tab) {
  List means, stds, orders;
  const Value& attrs = inputs_meta.at("attrs");
  std::vector<std::pair<const std::string*, const Map*>> inputs;
  for (const auto& [name, rec_value] : attrs.as_map())
    if (!rec_value.as_map().at("is_output").truthy()) inputs.emplace_back(&name, &rec_value.as_map());
  const auto idx = [](const Map& rec) {
    const auto it = rec.find("idx");
    return it != rec.end() && it->second.is_int() ? it->second.as_int() : int64_t{0};
  };
  std::stable_sort(inputs.begin(), inputs.end(),
                   [&](const auto& a, const auto& b) { return idx(*a.second) < idx(*b.second); });
  for (const auto& [name_ptr, rec_ptr] : inputs) {
    const std::string& name = *name_ptr;
    const Map& rec = *rec_ptr;
    const std::string& dtype = rec.at("dtype").as_text();
    const List& mean = rec.at("mean").as_list();
    const List& std_ = rec.at("std").as_list();
    auto all_equal = [](const List& l, double v) {
      if (l.empty()) return false;
      for (const Value& x : l)
        if (!x.is_number() || x.as_number() != v) return false;
      return true;
    };
    const auto q = quant_tab.find(name);
    const bool integer_case = dtype != "float32" && q != quant_tab.end() && all_equal(mean, 0) && all_equal(std_, 1);
    const size_t n = mean.size();
    if (integer_case) {
      const std::vector<double> scale = get_reals(q->second, qkey::scale, name);
      const std::vector<int64_t> zp = get_ints(q->second, qkey::zero_point, name);
      if (scale.empty() || zp.empty())
        fail("quant_tab['{}'] has an empty {}", name, scale.empty() ? qkey::scale : qkey::zero_point);
      int64_t zero = zp[0];
      if (dtype == "uint8") zero += 128;
      if (dtype == "uint16") zero += 32768;
      if (scale[0] == 0) fail("float division by zero");
      const int64_t inv = static_cast<int64_t>(std::nearbyint(1.0 / scale[0]));
      means.emplace_back(List(n, Value(zero)));
      stds.emplace_back(List(n, Value(inv)));
    } else {
      means.emplace_back(mean);
      stds.emplace_back(std_);
    }
    List order;
    for (size_t i = 0; i < n; ++i) order.emplace_back(static_cast<int64_t>(i));
    orders.emplace_back(std::move(order));
  }
  return VEXANormalize(means, stds, orders);
}

// "compress=0, global_fuse=1, ...": the compiler's option text.
std::string optimize_options(const ConfigView& cfg, const IRGraph& ir, NpuTarget npu_target) {
  std::vector<std::pair<std::string, bool>> options = {
      {"compress", cfg.compress_weight},
      {"global_fuse", !(ir.qat && ir.opt_level < 3)},
      {"output_optimize", cfg.output_optimize},
      {"pipeline_fuse", cfg.sram_prefer},
      {"enable_flash_attention", cfg.enable_flash_attention},
      {"conv_eltwise_activation_fuse", true},
  };
  if ((npu_target == NpuTarget::v2 || npu_target == NpuTarget::f2) && cfg.single_core_mode)
    options.emplace_back("multi-core-model-mode", true);
  std::string out;
  for (const auto& [key, on] : options) out += fmt::format("{}{}={}", out.empty() ? "" : ", ", key, on ? 1 : 0);
  return out;
}

// Per graph input, its shapes, one per dynamic shape set.
std::vector<std::vector<std::vector<int64_t>>> dyn_input_shapes(const IRGraph& ir) {
  std::vector<std::vector<std::vector<int64_t>>> out;
  for (const std::string& name : ir.inputs) {
    const ShapeSets& sets = ir.dynamic_shapes->at(name);
    std::vector<std::vector<int64_t>> shapes;
    for (size_t i = 0; i < sets.size(); ++i) {
      if (!sets[i]) fail("The input '{}' has no shape in dynamic shape set {}!", name, i);
      shapes.push_back(int_dims(*sets[i], name));
    }
    out.push_back(std::move(shapes));
  }
  return out;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

BuildOutcome vexac_build_in_child(const std::string& onnx_path, const VEXAConfig& config, const VEXANormalize& norm,
                                  const std::string& vexa_path, std::chrono::milliseconds limit) {
  if (build_body() == &VEXACompiler::build) VEXACompiler::load();  // no library opening after the fork
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("cannot create a pipe for the compiler process");
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    fail("cannot start the compiler process");
  }
  if (pid == 0) {
    // The child ends with the thread that waits for it, which ends only with the process: a
    // parent killed before this line is seen by its id.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::close(fds[0]);
    // A fault ends the child by its signal, which the parent classifies: handlers that the
    // process installed (a sanitizer's, the interpreter's) would turn it into an exit. The
    // parent's SIGTERM at the time limit ends it too (the build notes SIGTERM while it runs).
    for (const int sig : {SIGSEGV, SIGFPE, SIGBUS, SIGILL, SIGABRT, SIGTERM}) ::signal(sig, SIG_DFL);
    try {
      const int64_t code = build_body()(onnx_path, config, norm, vexa_path);
      ssize_t ignored = ::write(fds[1], &code, sizeof code);
      (void)ignored;
      ::_exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::fflush(stderr);
    }
    ::_exit(1);
  }
  ::close(fds[1]);

  // The limit counts the time this process runs: stopped or frozen, the child is owed it.
  const RunningClock::Watch watch;
  const auto deadline = RunningClock::now() + limit;
  int status = 0;
  bool ended = false;
  while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid)) {
    if (RunningClock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  BuildOutcome ret = int64_t{-1};
  int64_t code = 0;
  pollfd p{fds[0], POLLIN, 0};
  if (::poll(&p, 1, 0) == 1 && ::read(fds[0], &code, sizeof code) == static_cast<ssize_t>(sizeof code)) ret = code;
  ::close(fds[0]);
  if (!ended) {
    kill_and_reap(pid);
    return std::string("Timeout");
  }
  const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  if (exit_code == 0) return ret;
  if (exit_code == 1 || exit_code == -8) return std::string("Crash");
  if (exit_code == -6 || exit_code == -9 || exit_code == -11) return std::string("Hang");
  return fmt::format("Unkonw{}", exit_code);
}

VexacBuildBody set_vexac_build_body(VexacBuildBody body) {
  VexacBuildBody old = build_body();
  build_body() = body ? body : &VEXACompiler::build;
  return old;
}

void VEXABase::_check_target(const IRGraph& ir, const QuantTab& quant_tab) {
  if (!npu_target || !integer_layers_only(*npu_target)) return;
  for (const onnx::NodeProto& node : ir.node()) {
    if (!in_ops(kNoFloat16Ops, node.op_type()) || node.input_size() == 0) continue;
    const auto q = quant_tab.find(node.input(0));
    if (q == quant_tab.end()) continue;
    const auto dt = q->second.find(std::string(qkey::dtype));
    if (dt == q->second.end() || !(dt->second == Value("float16"))) continue;
    fail(logged, "The {}('{}') not supported 'float16' dtype at {}!", node.op_type(), node.name(),
         get_soc_from_npu_target_str(enum_text(*npu_target)));
  }
}

std::optional<int64_t> VEXABase::_build_vexa(IRGraph& ir, QuantTab& quant_tab, const Map* meta) {
  if (!temp_dir || !check_vexa_path) fail("The engine has been released!");
  // A device model of an earlier build must not pass for the result of this one.
  std::error_code ec;
  std::filesystem::remove(*check_vexa_path, ec);
  return compile_vexa(ir, quant_tab, temp_dir->file("check.onnx"), *check_vexa_path, true, meta);
}

std::optional<int64_t> VEXABase::compile_vexa(IRGraph& ir, QuantTab& quant_tab, const std::string& onnx_path,
                                              const std::string& vexa_path, bool allow_dynamic, const Map* meta) {
  TraceScope scope;
  // Bytes held from the engine's earlier device model must not stand for the one written now.
  if (check_vexa_path && vexa_path == *check_vexa_path) vexa_model.reset();
  _check_target(ir, quant_tab);
  std::error_code ec;
  if (debug_disable_vexac()) {
    write_file_atomic(vexa_path, "None");
    return 0;
  }
  const VEXANormalize norm = make_normalize(meta ? *meta : inputs_meta, quant_tab);

  if (!args || !npu_target) fail(logged, "Please call vexa.config first!");
  if (!quantizer || !quantizer->param()) fail("The engine holds no quantisation settings (quantizer.param)!");
  const ConfigView view = cfg();
  VEXAConfig config;
  config.target = "QZNPU " + std::string(enum_text(*npu_target));
  config.request_type = setting_text(quantizer->param()->dtype_a);
  int64_t verbose_level = 0;
  if (env_is_one("DUMP_Q")) {
    if (!std::filesystem::exists("dump_q", ec)) std::filesystem::create_directory("dump_q", ec);
    config.dump_dir = "dump_q/compiler_simulator";
    verbose_level = 5;
  } else {
    config.dump_dir = temp_dir->path() + "/dumps";
    verbose_level = verbose == Value(false) ? 0 : 3;
    if (!VEXALog::release()) verbose_level = 0;
  }
  config.optimize_options = optimize_options(view, ir, *npu_target);
  if (DEBUG_VEXAC_VERBOSE) verbose_level = 5;
  config.external_data_dir = temp_dir->path() + "/check_external_data";
  config.verbose_level = verbose_level;
  config.model_type = !DEBUG_FULL_RUNTIME && (*npu_target == NpuTarget::t3 || *npu_target == NpuTarget::w1 ||
                                              *npu_target == NpuTarget::w2)
                          ? "mini"
                          : "full";

  VEXALog::i("vexa building ...");
  BuildOutcome ret;
  if (env_is_one("TEST_MODE")) {
    ret = vexac_build_in_child(onnx_path, config, norm, vexa_path, std::chrono::seconds(20));
  } else if (allow_dynamic && ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
    ret = int64_t{VEXACompiler::build_dynshape(dyn_input_shapes(ir), dyn_check_onnx_paths, config, norm, vexa_path)};
  } else {
    ret = int64_t{VEXACompiler::build(onnx_path, config, norm, vexa_path)};
  }
  if (const auto* text = std::get_if<std::string>(&ret)) {
    VEXALog::w(fmt::format("vexac.build fail ({})!", *text));
    return std::nullopt;
  }
  const int64_t code = std::get<int64_t>(ret);
  if (code < 0) {
    VEXALog::w(fmt::format("vexac.build fail ({})!", code));
    return std::nullopt;
  }
  VEXALog::i("vexa buiding done.");
  return code;
}

}  // namespace vexa
