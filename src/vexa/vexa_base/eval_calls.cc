// The board evaluations of the engine: the measured run with its performance report and
// "eval_perf.csv", and the memory profile with its report.
#include <filesystem>

#include <fmt/format.h>

#include "support/error.h"
#include "support/files.h"
#include "vexa/vexa_base/eval_report.h"
#include "vexa/vexa_base/runtime_io.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_platform/internal.h"
#include "vexa/vexa_platform/vexa_platform.h"
#include "vexa/vexa_runtime/vexa_runtime.h"

namespace vexa {

namespace {

// Terminal codes that colour the debug warning. eval_perf cuts both out of the text it returns, so
// a further colour used in the report has to be erased there too.
constexpr std::string_view kYellow = "\x1b[1;33m";
constexpr std::string_view kReset = "\x1b[0m";

using platform_detail::lower;
using platform_detail::split_lines;

// The search goes on at the place of the cut. `what` must not be empty: an empty text is found at
// the same place again and the loop would not end.
void erase_all(std::string& s, std::string_view what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// The checks both evaluations open with; `what` names the profile in the warning.
void require_board_runtime(const VEXABase& e, std::string_view what) {
  // The simulator is tested first, so its users get the message on setting a target rather than
  // the one on a missing runtime.
  if (e.use_simulator && !e.use_simulator->empty())
    fail(logged, "Not support in simulator environment, please set target in init_runtime!");
  if (!e.vexa_runtime) fail(logged, "The runtime has not been initialized, please call init_runtime first!");
  // Dynamic shapes only bring a warning; the evaluation goes on.
  if (!engine_sets(e).empty())
    VEXALog::w(fmt::format("only support first shape of {} for dynamic shape input model now!", what));
}

// The name is lowered before the lookup, so its case does not matter.
bool supported_chip(const VEXARuntime& rt) { return support_soc_npu_target().contains(lower(rt.target_soc)); }

// The one measured run: the graph built when it is not, inputs the runtime makes itself.
void measured_run(VEXARuntime& rt, std::string_view vexa_model, bool is_dynamic) {
  // A runtime that already has its graph keeps it, so a second evaluation does not build again.
  if (!rt.get_graph_is_built()) rt.build_graph(vexa_model);
  rt.set_inputs(std::nullopt, std::nullopt, std::nullopt, /*eval_perf=*/true, is_dynamic);
  rt.run();
  (void)rt.get_outputs();
}

}  // namespace

// ---- performance ---------------------------------------------------------------------------

std::optional<std::string> VEXABase::eval_perf(bool is_print, bool fix_freq) {
  // Returns the frequencies followed by the performance text, whether or not they are printed. An
  // unsupported chip gives nothing, while a run without a record is raised as a failure.
  return error_catch([&]() -> std::optional<std::string> {
    TraceScope scope;
    require_board_runtime(*this, "performance profile");
    // Done before the frequencies are read, so that the report shows the ones in force during the
    // run.
    if (fix_freq) vexa_runtime->set_hardware_freq();
    const std::string freq = format_freq_info(vexa_runtime->get_hardware_freq());
    if (is_print) VEXALog::p(freq);
    if (!supported_chip(*vexa_runtime)) {
      VEXALog::e("The eval_perf not support on simulator!", false);
      return std::nullopt;
    }
    const std::optional<PerfRecord> perfs = _get_run_perf_on_hardware();
    if (!perfs) fail(logged, "Performance information is empty, some mistakes may happened.");
    std::string detail = format_perf_detail(*perfs);
    if (is_print) VEXALog::p(detail);
    // The table is written only when the run gave a detail text, which needs perf_debug, and the
    // driver version passes the gate. The file lands in the working directory.
    if (perfs->string && perf_csv_gate(vexa_runtime->drv_rt_ver)) {
      write_file_atomic("eval_perf.csv", perf_csv(*perfs->string));
      VEXALog::i("The result of eval_perf is also saved to eval_perf.csv!");
    }
    // Done after printing, so the terminal gets the colours and the caller plain text.
    erase_all(detail, kYellow);
    erase_all(detail, kReset);
    return freq + detail;
  });
}

// Runs the model once and reads the figures from the runtime. With perf_debug the record holds the
// runtime's text; without it, only the total time, so `string` stays unset and eval_perf writes no
// table.
std::optional<PerfRecord> VEXABase::_get_run_perf_on_hardware() {
  if (!ensure_vexa_model()) {
    VEXALog::e("VEXA model is None", false);
    return std::nullopt;
  }
  // Must come before the figures are asked for, as they describe this run.
  measured_run(*vexa_runtime, *vexa_model, !engine_sets(*this).empty());
  if (vexa_runtime->get_perf_debug()) {
    // The length is asked for first because the call that fetches the text takes it.
    const int64_t detail_len = vexa_runtime->get_run_perf_detail_len();
    if (detail_len == 0) {
      VEXALog::e("Get model perf detail success, but detail is empty!", false);
      _print_traceback("");
      return std::nullopt;
    }
    return _collect_hardware_perf_detail(vexa_runtime->get_run_perf_detail(detail_len));
  }
  PerfRecord record;
  record.total_time = vexa_runtime->get_run_time_on_hardware();
  VEXALog::i("You can set perf_debug to True in init_runtime to get more detail performance information!");
  return record;
}

// A text without the marker is kept whole. With it, only the marked lines stay, each without its
// first 12 characters: a line of 20 keeps its last 8, and one of 12 or fewer becomes an empty
// line.
PerfRecord VEXABase::_collect_hardware_perf_detail(std::string_view detail) {
  PerfRecord record;
  record.string = std::string(detail);
  if (detail.find(kPerfMarker) == std::string_view::npos) return record;
  VEXALog::w("libvexart.so in board is old, please update!");
  std::string out;
  for (const std::string& line : split_lines(strip_space(detail)))
    if (line.find(kPerfMarker) != std::string::npos) out += (line.size() > 12 ? line.substr(12) : "") + "\n";
  record.string = std::move(out);
  return record;
}

// Needs the runtime even for a finished record, because get_perf_debug decides on the warning
// line.
std::string VEXABase::format_perf_detail(const PerfRecord& detail) const {
  if (!vexa_runtime) fail("The performance report needs an open runtime!");
  std::string out;
  if (vexa_runtime->get_perf_debug())
    out +=
        fmt::format("{}Warning: The performance result is just for debugging, may worse than actual performance!{}\n",
                    kYellow, kReset);
  if (detail.string) out += *detail.string;
  // A record without a time gets neither line, which also keeps the division away from zero. The
  // time is in microseconds: 4000 gives 1000000 / 4000, so "FPS: 250.00".
  if (detail.total_time > 0) {
    out += fmt::format("Total Time(us): {}\n", detail.total_time);
    out += fmt::format("FPS: {:.2f}\n", 1000000.0 / static_cast<double>(detail.total_time));
  }
  return out;
}

// ---- memory --------------------------------------------------------------------------------

std::optional<MemoryRecord> VEXABase::eval_memory(bool is_print) {
  // Unlike eval_perf, a missing profile is no failure here: the helper has logged the reason and
  // the caller gets nothing.
  return error_catch([&]() -> std::optional<MemoryRecord> {
    TraceScope scope;
    require_board_runtime(*this, "memory detail");
    if (!supported_chip(*vexa_runtime)) {
      VEXALog::e("The eval_memory not support on simulator!", false);
      return std::nullopt;
    }
    const std::optional<MemoryRecord> detail = _get_memory_detail_on_hardware();
    if (is_print && detail) VEXALog::p(format_memory_detail(*detail));
    return detail;
  });
}

std::optional<MemoryRecord> VEXABase::_get_memory_detail_on_hardware() {
  VEXARuntime& rt = *vexa_runtime;
  if (!rt.get_eval_memory()) {
    VEXALog::e("When init runtime, parameter <eval_mem> should be set to True, or we can not eval memory!", false);
    return std::nullopt;
  }
  // The qy chips' runtime holds the profile from the load on; one that has none before a run
  // (the virtual board's) gets the run the other chips take.
  const bool direct =
      npu_target && (*npu_target == NpuTarget::t3 || *npu_target == NpuTarget::w1) && rt.get_memory_detail_len() > 0;
  // When the profile is already there, neither the device model nor a run is needed.
  if (!direct) {
    if (!ensure_vexa_model()) {
      VEXALog::e("VEXA model is None, please load model first!", false);
      return std::nullopt;
    }
    measured_run(*vexa_runtime, *vexa_model, !engine_sets(*this).empty());
  }
  // Asked again, since the run above may just have produced the profile.
  const int64_t length = rt.get_memory_detail_len();
  if (length == 0) {
    VEXALog::e("Get memory detail success, but detail is empty!", false);
    _print_traceback("");
    return std::nullopt;
  }
  const std::string text = rt.get_memory_detail(length);
  // The length is compared with the number of characters, not bytes, so a character of several
  // bytes counts once. A profile read without a run skips this test.
  if (!direct && static_cast<int64_t>(utf8_length(text)) != length) {
    VEXALog::e(fmt::format("Catch exception when getting memory detail, len of memory_detail_str {} vs {}",
                           utf8_length(text), length),
               false);
    return std::nullopt;
  }
  return _collect_memory_detail(text);
}

// Picks the figures by the label found in a line; when a label comes twice the later line wins.
// "Total Memory" is not part of the two longer labels, so a weight or internal line never sets the
// total.
MemoryRecord VEXABase::_collect_memory_detail(std::string_view memory_detail_str) {
  MemoryRecord r;
  int64_t total = 0;
  for (const std::string& line : split_lines(memory_detail_str)) {
    if (line.find("Total Weight Memory") != std::string::npos) r.weight_memory = memory_figure(line);
    if (line.find("Total Internal Memory") != std::string::npos) r.internal_memory = memory_figure(line);
    if (line.find("Total Memory") != std::string::npos) total = memory_figure(line);
  }
  // Without a total the sum stands in and nothing is left for the rest. Weight 3000 and internal
  // 1000 with a total of 4500 leave 500 as other; with no total line they give 4000 and 0.
  if (total == 0) total = r.weight_memory + r.internal_memory;
  r.total_memory = total;
  r.other_memory = total - r.weight_memory - r.internal_memory;
  return r;
}

// The closing note states the model's own size, taken from vexa_model, so a record alone is not
// enough.
std::string VEXABase::format_memory_detail(const MemoryRecord& detail) const {
  if (!vexa_model) fail("The memory report needs the device model, which the engine does not hold!");
  const std::string rule(54, '=');
  auto line = [](std::string_view label, int64_t value) {
    // readable_value gives the unit first and the figure second, the reverse of the printed order.
    const auto [unit, text] = readable_value(value);
    return fmt::format("    {}: {} {}\n", label, text, unit);
  };
  const auto [model_unit, model_text] = readable_value(static_cast<int64_t>(vexa_model->size()));
  std::string out = rule + "\n";
  out += "            Memory Profile Info Dump                  \n";
  out += rule + "\n";
  out += "NPU model memory detail(bytes):\n";
  out += line("Weight Memory", detail.weight_memory);
  out += line("Internal Tensor Memory", detail.internal_memory);
  out += line("Other Memory", detail.other_memory);
  out += line("Total Memory", detail.total_memory);
  out += "\n";
  out += "INFO: When evaluating memory usage, we need consider  \n";
  out += fmt::format("the size of model, current model size is: {} {}       \n", model_text, model_unit);
  out += rule + "\n";
  return out;
}

}  // namespace vexa
