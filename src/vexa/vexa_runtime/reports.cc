// Performance, memory and dump reports of the last run; the board's clocks.
#include <fmt/format.h>

#include "vexa/vexa_runtime/internal.h"
#include "vexa/vexa_runtime/vexa_runtime.h"

namespace vexa {

namespace {

using LenFn = long(vexa_context);
using TextFn = int32_t(vexa_context, char*, long);

int64_t length_of(const VEXAApiLib& lib, LenFn* fn, vexa_context c, std::string_view message) {
  const long ret = fn(c);
  if (ret < 0) throw VEXARuntimeError(fmt::format(fmt::runtime(message), runtime_detail::failure(lib, ret)));
  return ret;
}

// Exactly `len` bytes of the library's text, one character per byte, NULs included.
std::string text_of(const VEXAApiLib& lib, TextFn* fn, vexa_context c, int64_t len, std::string_view message,
                    std::string_view entry) {
  if (len < 0) throw VEXARuntimeError(fmt::format("{}: a buffer of {} bytes cannot be made", entry, len));
  std::string buf(static_cast<size_t>(len), '\0');
  const int32_t ret = fn(c, buf.data(), static_cast<long>(len));
  if (ret < 0) throw VEXARuntimeError(fmt::format(fmt::runtime(message), runtime_detail::failure(lib, ret)));
  return runtime_detail::bytes_text(buf.data(), buf.size(), len, entry, "text");
}

}  // namespace

int64_t VEXARuntime::get_run_time_on_hardware() const {
  return length_of(api(), api().vexa_get_run_time, ctx(), "Get running time on hardware failed. Error code: {}");
}
int64_t VEXARuntime::get_run_perf_detail_len() const {
  return length_of(api(), api().vexa_get_run_perf_detail_len, ctx(),
                   "Get performance detail length failed. Error code: {}");
}
int64_t VEXARuntime::get_memory_detail_len() const {
  return length_of(api(), api().vexa_get_memory_detail_len, ctx(), "Get memory detail length failed. Error code: {}");
}
int64_t VEXARuntime::get_dump_path_len() const {
  return length_of(api(), api().vexa_get_dump_path_len, ctx(), "Get dump path length failed. Error code: {}");
}

std::string VEXARuntime::get_run_perf_detail(int64_t data_len) const {
  return text_of(api(), api().vexa_get_run_perf_detail, ctx(), data_len,
                 "Get performance detail Failed. Error code: {}", "vexa_get_run_perf_detail");
}
std::string VEXARuntime::get_memory_detail(int64_t data_len) const {
  return text_of(api(), api().vexa_get_memory_detail, ctx(), data_len, "Get memory detail failed. Error code: {}",
                 "vexa_get_memory_detail");
}
std::string VEXARuntime::get_dump_path(int64_t path_len) const {
  return text_of(api(), api().vexa_get_vexa_dump_path, ctx(), path_len, "Get dump path failed. Error code: {}",
                 "vexa_get_vexa_dump_path");
}

std::string VEXARuntime::get_run_perf() const {
  const VEXAApiLib& l = api();
  const vexa_context c = ctx();
  if (perf_debug) {
    VEXAPerfDetail detail{};
    const int32_t ret = l.vexa_query(c, VEXA_QUERY_PERF_DETAIL, &detail, sizeof(detail));
    if (ret < 0)
      throw VEXARuntimeError(fmt::format("Query run perf failed, error code: {}", runtime_detail::failure(api(), ret)));
    if (detail.data_len == 0) return "";
    if (!detail.perf_data) throw VEXARuntimeError("vexa_query handed a performance text of no address");
    std::string out(detail.perf_data, static_cast<size_t>(detail.data_len));
    return runtime_detail::bytes_text(out.data(), out.size(), static_cast<int64_t>(out.size()), "vexa_query",
                                      "performance text");
  }
  VEXAPerfRun run{};
  const int32_t ret = l.vexa_query(c, VEXA_QUERY_PERF_RUN, &run, sizeof(run));
  if (ret < 0)
    throw VEXARuntimeError(fmt::format("Query run perf failed, error code: {}", runtime_detail::failure(api(), ret)));
  return std::to_string(run.run_duration);
}

void VEXARuntime::set_hardware_freq() const {
  set_cpu_freq(adb_path, target_soc, device_id);
  set_npu_freq(adb_path, target_soc, device_id);
  set_ddr_freq(adb_path, target_soc, device_id);
}

HardwareFreq VEXARuntime::get_hardware_freq() const {
  HardwareFreq out;
  out.insert_or_assign("cpu", get_cpu_freq(adb_path, target_soc, device_id));
  out.insert_or_assign("npu", get_npu_freq(adb_path, target_soc, device_id));
  out.insert_or_assign("ddr", get_ddr_freq(adb_path, target_soc, device_id));
  return out;
}

}  // namespace vexa
