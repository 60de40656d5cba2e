// The board runtime: the bridge to the host runtime library libvexa_api and the runtime
// object VEXARuntime through which the engine runs a device model on a development board.
//
// One VEXARuntime stands for one opened runtime on one board. Construction resolves the
// chip, loads the library and binds its twenty-three entry points (and vexa_last_error where
// the library has it), reads the board's facts and the run time-out, checks the link mode
// and opens the adb forward. build_graph
// transfers the device model and creates the runtime context; set_inputs, run and
// get_outputs run it; the queries and reports read what the library keeps in the context;
// release removes the forward, destroys the context and unloads the library.
//
// Every count and length the library hands back is checked before a buffer is read. A
// failing library result is reported by its name from vexa_runtime_api_ret_code, followed
// by the library's reason where it gives one.
// Failures are VEXARuntimeError (not logged); the unsupported target, an unavailable
// device and a run time-out go through the logger's error call (ValueError).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/vexa_api/vexa_api.h"
#include "support/array.h"
#include "support/ordered_map.h"
#include "vexa/vexa_platform/vexa_platform.h"
#include "vexa/vexa_runtime/tables.h"

namespace vexa {

// ---- errors ----------------------------------------------------------------------------

// A failure of a runtime operation, carrying its message; not logged where it is raised.
class VEXARuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text from the library that is not one character per byte (a byte of 0x80 or above).
class TextDecodeError : public VEXARuntimeError {
 public:
  using VEXARuntimeError::VEXARuntimeError;
};

// ---- the library -----------------------------------------------------------------------

// The loaded library: its native handle and its entry points, bound once.
struct VEXAApiLib {
#define VEXA_RUNTIME_LIB_FIELD(name, ret, args) name##_fn* name = nullptr;
  VEXA_API_ENTRY_POINTS(VEXA_RUNTIME_LIB_FIELD)
#undef VEXA_RUNTIME_LIB_FIELD
  // Optional: the library's reason for its last refusal (none when it lacks the entry point).
  vexa_last_error_fn* vexa_last_error = nullptr;
  void* handle = nullptr;
};

// ---- the runtime object ----------------------------------------------------------------

struct VEXARuntimeOptions {
  std::string root_dir;
  std::string target;
  DeviceId device_id;
  bool perf_debug = false;
  bool eval_memory = false;
  bool async_mode = false;
  int64_t core_mask = 0;
  std::string fallback_prior_dev = "cpu";
  bool dump = false;
  std::string dump_type = "int8";
};

struct TransferSize {
  bool need_split = false;
  uint64_t size = 0;  // the piece length when split, else the model's size
};

struct RunResult {
  int32_t ret = 0;
  uint64_t frame_id = 0;  // the run record's frame id as the library left it
};

struct OutputsResult {
  std::vector<Array> outputs;        // float32, in output order
  std::optional<uint64_t> frame_id;  // with get_frame_id
};

struct SdkVersion {
  std::string banner;   // six lines
  std::string api_ver;  // the library's API version
  std::string drv_ver;  // the driver text: server line, line feed, runtime line
};

// The board's current frequencies: exactly the keys "cpu", "npu", "ddr", in this order.
using HardwareFreq = OrderedMap<std::string, FreqList>;

class VEXARuntime {
 public:
  // Resolves the target, loads the library, reads the board facts and the time-out
  // (VEXA_RUN_TIMEOUT_SEC, whole seconds from 1 to 2147483, 180 when unset), checks the
  // host's link mode and opens the link. Every step's error ends the construction.
  explicit VEXARuntime(const VEXARuntimeOptions& options);
  // Destroys a context and unloads a library that release() has not (no adb command).
  ~VEXARuntime();
  VEXARuntime(const VEXARuntime&) = delete;
  VEXARuntime& operator=(const VEXARuntime&) = delete;

  // Fields, in the order construction sets them.
  std::string root_dir;
  std::optional<VEXAApiLib> lib;
  std::optional<vexa_context> context;
  DeviceId device_id;
  bool perf_debug = false;
  bool eval_memory = false;
  std::string target_soc;  // upper case
  bool async_mode = false;
  int64_t core_mask = 0;
  std::string platform_machine;
  std::string os_platform;
  AdbPath adb_path;
  std::optional<std::string> nlr_path;
  bool graph_is_built = false;
  bool dump = false;
  std::string dump_type;
  std::string fallback_prior_dev;
  BoardInfo board_info;
  int64_t timeout_sec = 180;
  std::optional<std::string> api_ver, drv_ser_ver, drv_rt_ver;
  // The engine's DEBUG_FULL_RUNTIME switch: mini-runtime chips never get a split transfer.
  bool debug_full_runtime = false;

  // "target set by user is: {}" at level I; the upper-case chip, or the logger's error
  // "Unsupport target: {}".
  static std::string _get_hardware(const std::string& target);
  // "<system>_x64" for a 64-bit host, else "x32".
  static std::string _get_host_os_platform();
  // 'i' for "int", 'f' for "float" and "float32", '?' for "bool"; none for any other.
  static std::optional<char> _get_type_format(std::string_view dtype_name);
  // The run time-out of VEXA_RUN_TIMEOUT_SEC (180 unset); ValueError naming the variable
  // for anything but a whole number from 1 to 2147483.
  static int64_t read_run_timeout();

  void _load_library();
  void _release_context();
  void release();

  bool get_graph_is_built() const { return graph_is_built; }
  bool get_perf_debug() const { return perf_debug; }
  bool get_eval_memory() const { return eval_memory; }
  bool need_dump() const { return dump; }

  // Context creation. The flag word of the switches; whether and how the model is split.
  uint32_t init_flags(uint64_t model_size, bool load_model_in_npu) const;
  TransferSize get_transfer_size_info(uint64_t vexa_model_size) const;
  static TransferSize get_transfer_size_info(std::string_view target_soc, uint64_t vexa_model_size,
                                             bool debug_full_runtime);
  // The model bytes go to the library without a copy; models of 4 GiB or more are refused.
  int32_t build_graph(std::span<const uint8_t> vexa_model, bool load_model_in_npu = false);
  int32_t build_graph(std::string_view vexa_model, bool load_model_in_npu = false);
  // The board server's "a.b.c" of a version text, and its number a*1000^2 + b*1000 + c.
  static std::optional<std::string> _extract_version(std::string_view text);
  static int64_t _version_to_num(const std::optional<std::string>& ver_str, int max_parts = 3,
                                 int64_t part_size = 1000);

  // Inputs. `data_format` holds layout names; `inputs_pass_through` one flag per input
  // (required unless eval_perf, which makes up ones of each input's attribute shape).
  VEXATensorAttr get_tensor_attr(uint32_t index, bool is_output = false) const;
  int32_t set_inputs(const std::optional<std::vector<Array>>& inputs,
                     const std::optional<std::vector<std::string>>& data_format,
                     const std::optional<std::vector<int64_t>>& inputs_pass_through = std::nullopt,
                     bool eval_perf = false, bool is_dynamic = false);

  // Run and outputs.
  RunResult run() const;
  OutputsResult get_outputs(bool get_frame_id = false) const;

  // Model and output queries.
  std::pair<uint32_t, uint32_t> get_in_out_num() const;
  // get_in_out_num of the current context, asked once per context (its counts never change):
  // set_inputs and get_outputs take them from here.
  std::pair<uint32_t, uint32_t> in_out_counts() const;
  int32_t get_output_num() const;
  int32_t get_output_size(int32_t index) const;
  std::vector<int64_t> get_output_shape(int32_t index) const;
  // Output `index` fetched alone, as float32 values converted to the template's type.
  Array get_output(int32_t index, const Array& out) const;

  // Reports of the last run.
  int64_t get_run_time_on_hardware() const;
  int64_t get_run_perf_detail_len() const;
  int64_t get_memory_detail_len() const;
  int64_t get_dump_path_len() const;
  std::string get_run_perf_detail(int64_t data_len) const;
  std::string get_memory_detail(int64_t data_len) const;
  std::string get_dump_path(int64_t path_len) const;
  std::string get_run_perf() const;

  // Versions: fills api_ver, drv_ser_ver and drv_rt_ver.
  SdkVersion get_sdk_version();

  // Board clocks, through the board-connection operations.
  void set_hardware_freq() const;
  HardwareFreq get_hardware_freq() const;

  // The board's precompiled form of the context's model (driver 0.9.7 or later).
  std::string get_precompile_model();
  // The driver version of a driver text: its first word (one old text reads as "0.9.1").
  static std::string _driver_version(std::string_view drv_text);

 private:
  const VEXAApiLib& api() const;
  vexa_context ctx() const;  // the context, or VEXARuntimeError before build_graph / after release
  bool lib_loaded_ = false;
  mutable std::optional<std::pair<vexa_context, std::pair<uint32_t, uint32_t>>> counts_;  // per context
};

}  // namespace vexa
