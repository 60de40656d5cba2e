// The runtime object: construction, the library and its entry points, release.
#include <dlfcn.h>

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "support/error.h"
#include "support/thread_pool.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_runtime/internal.h"
#include "vexa/vexa_runtime/vexa_runtime.h"

namespace vexa {

namespace {

constexpr int64_t kDefaultTimeoutSec = 180;
// The largest time-out whose milliseconds fit the run record's signed 32-bit field.
constexpr int64_t kMaxTimeoutSec = 2147483;

// A decimal whole number with an optional sign and blanks around it, as Python's int().
std::optional<int64_t> parse_whole(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------

std::string VEXARuntime::_get_hardware(const std::string& target) {
  VEXALog::i(fmt::format("target set by user is: {}", target));
  if (soc_npu_target(runtime_detail::lower(target))) return runtime_detail::upper(target);
  fail(logged, "Unsupport target: {}", target);
}

std::string VEXARuntime::_get_host_os_platform() {
  const HostIdentity host = platform_settings()->host;
  return host.is_64bit ? host.system + "_x64" : std::string("x32");
}

std::optional<char> VEXARuntime::_get_type_format(std::string_view dtype_name) {
  if (dtype_name == "int") return 'i';
  if (dtype_name == "float" || dtype_name == "float32") return 'f';
  if (dtype_name == "bool") return '?';
  return std::nullopt;
}

int64_t VEXARuntime::read_run_timeout() {
  const char* v = std::getenv("VEXA_RUN_TIMEOUT_SEC");
  if (!v) return kDefaultTimeoutSec;
  const std::optional<int64_t> sec = parse_whole(v);
  if (!sec || *sec < 1 || *sec > kMaxTimeoutSec)
    fail("VEXA_RUN_TIMEOUT_SEC must be a whole number of seconds from 1 to {}, not '{}'", kMaxTimeoutSec, v);
  return *sec;
}

VEXARuntime::VEXARuntime(const VEXARuntimeOptions& options)
    : root_dir(options.root_dir),
      device_id(options.device_id),
      perf_debug(options.perf_debug),
      eval_memory(options.eval_memory),
      target_soc(_get_hardware(options.target)),
      async_mode(options.async_mode),
      core_mask(options.core_mask) {
  _load_library();
  try {
    platform_machine = vexa::platform_machine();
    os_platform = _get_host_os_platform();
    adb_path = get_adb_path();
    nlr_path = get_nlr_path();
    graph_is_built = false;
    dump = options.dump;
    dump_type = options.dump_type;
    fallback_prior_dev = options.fallback_prior_dev;
    board_info = get_board_info(adb_path, device_id);
    timeout_sec = read_run_timeout();
    check_and_update_npu_libs(adb_path, board_info, target_soc, device_id);
    start_nlr_or_adb(adb_path, target_soc, device_id);
  } catch (...) {
    _release_context();
    throw;
  }
}

VEXARuntime::~VEXARuntime() {
  if (!lib_loaded_) return;
  if (context) (void)lib->vexa_destroy(*context);
  ::dlclose(lib->handle);
}

// ---- the library -----------------------------------------------------------------------

void VEXARuntime::_load_library() {
  const std::string path = get_vexa_lib_path("libvexa_api");
  VEXAApiLib l;
  // The library stays mapped after dlclose: a thread that used it keeps thread-local slots
  // pointing into it, which the leak checker's exit scan would read after an unmap.
  l.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!l.handle) {
    const char* err = ::dlerror();
    throw VEXARuntimeError(err ? err : path + ": cannot be loaded");
  }
  auto bind = [&](const char* name) -> void* {
    ::dlerror();
    void* sym = ::dlsym(l.handle, name);
    if (sym) return sym;
    const char* err = ::dlerror();
    const std::string msg = err ? err : fmt::format("{}: undefined symbol: {}", path, name);
    ::dlclose(l.handle);
    throw VEXARuntimeError(msg);
  };
#define VEXA_RUNTIME_BIND(name, ret, args) l.name = reinterpret_cast<name##_fn*>(bind(#name));
  VEXA_API_ENTRY_POINTS(VEXA_RUNTIME_BIND)
#undef VEXA_RUNTIME_BIND
  l.vexa_last_error = reinterpret_cast<vexa_last_error_fn*>(::dlsym(l.handle, "vexa_last_error"));
  ::dlerror();
  share_pool_with(l.handle);  // the board's loops run on this process's pool
  lib = l;
  lib_loaded_ = true;
}

const VEXAApiLib& VEXARuntime::api() const {
  if (!lib_loaded_) throw VEXARuntimeError("The runtime library is not loaded (the runtime was released)");
  return *lib;
}

vexa_context VEXARuntime::ctx() const {
  if (!context) throw VEXARuntimeError("The runtime has no context: build_graph has not succeeded, or it was released");
  return *context;
}

void VEXARuntime::_release_context() {
  counts_.reset();
  if (!lib_loaded_) {
    context.reset();
    return;
  }
  if (context) (void)lib->vexa_destroy(*context);
  context.reset();
  // Unloading goes through the loader library's dlclose, as on every host but Windows.
  void* libdl = load_libdl();
  using dlclose_fn = int (*)(void*);
  ::dlerror();
  auto* close = reinterpret_cast<dlclose_fn>(::dlsym(libdl, "dlclose"));
  lib_loaded_ = false;
  if (!close) {
    const char* err = ::dlerror();
    ::dlclose(lib->handle);
    ::dlclose(libdl);
    throw VEXARuntimeError(err ? err : "dlclose: undefined symbol");
  }
  (void)close(lib->handle);
  ::dlclose(libdl);
}

void VEXARuntime::release() {
  if (adb_path) (void)remove_adb_forward(adb_path, device_id);
  _release_context();
  graph_is_built = false;
}

}  // namespace vexa
