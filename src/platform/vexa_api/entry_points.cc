// The C entry points of libvexa_api on the virtual board. No exception crosses them: a
// refusal is its result code with a line on stderr.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/vexa_api/board.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa::vboard {

namespace {

constexpr std::string_view kApiVersion = "1.6.0 (vexa virtual board, host stand-in)";
constexpr std::string_view kDriverVersion = "0.9.8 (vexa_server: {}, virtual board)";
constexpr std::string_view kServerVersion = "2.1.0";
constexpr std::string_view kRuntimeVersion = "vexart 1.6.0 (virtual board runtime on the host)";

// The core mask that names all of a chip's NPU cores, and the cores of each chip.
constexpr uint32_t kAllCores = 0xffff;
int npu_cores(std::string_view chip) {
  if (chip == "qz0400") return 3;
  if (chip == "qz0300") return 2;
  return 1;
}

std::vector<std::string> no_details() { return {}; }

// The reason of the last refusal on this thread, for vexa_last_error.
thread_local std::string last_error;

void refuse(std::string_view entry, std::string_view msg) {
  log_line('E', entry, msg);
  last_error.assign(msg);
}

// One entry point's call: the call log (with the lines `details` makes, only when calls are
// logged), a forced result, and every failure turned into its code.
template <class R, class F, class D = std::vector<std::string> (*)()>
R guarded(std::string_view entry, F&& body, D&& details = no_details) {
  last_error.clear();
  const HookEnv env = hook_env();
  if (env.call_log && *env.call_log) log_call(entry, details());
  if (const std::optional<int64_t> r = forced_int_in(env.force, entry, "ret")) return static_cast<R>(*r);
  try {
    return static_cast<R>(body());
  } catch (const Refusal& r) {
    refuse(entry, r.message);
    return r.code;
  } catch (const std::bad_alloc&) {
    refuse(entry, "out of memory");
    return VEXA_ERR_MALLOC_FAIL;
  } catch (const std::exception& e) {
    refuse(entry, e.what());
    return VEXA_ERR_FAIL;
  } catch (...) {
    refuse(entry, "unknown failure");
    return VEXA_ERR_FAIL;
  }
}

std::mutex registry_mu;
std::unordered_map<vexa_context, std::shared_ptr<Context>>& registry() {
  static std::unordered_map<vexa_context, std::shared_ptr<Context>> map;
  return map;
}

// Runs `body` on the context under its lock.
template <class F>
auto with_context(vexa_context handle, F&& body) {
  std::shared_ptr<Context> ctx = find_context(handle);
  if (!ctx) throw Refusal{VEXA_ERR_CTX_INVALID, fmt::format("no context {}", handle)};
  std::lock_guard lock(ctx->mu);
  return body(*ctx);
}

// Copies up to `len` bytes of `text` into the caller's buffer.
int32_t copy_text(std::string_view text, char* buf, long len) {
  if (len < 0 || (len > 0 && !buf)) throw Refusal{VEXA_ERR_PARAM_INVALID, "no buffer"};
  const size_t n = std::min(text.size(), static_cast<size_t>(len));
  if (n > 0) std::memcpy(buf, text.data(), n);
  return VEXA_SUCC;
}

int32_t create(vexa_context* context, void* model, uint32_t size, uint32_t flag, VEXARtInitExtend* extend,
               VEXADevInitExtend* dev_extend) {
  if (!context || !model || size == 0) throw Refusal{VEXA_ERR_PARAM_INVALID, "no context pointer or no model"};
  // A split transfer's pieces join into the same bytes: only their size is checked.
  if ((flag & VEXA_FLAG_PRIV_TRANSFER_SPLIT_MODEL) && (!extend || extend->model_split_size == 0))
    throw Refusal{VEXA_ERR_PARAM_INVALID, "a split transfer without a piece size"};
  std::shared_ptr<Context> ctx = create_context(board_copy(static_cast<const char*>(model), size), flag,
                                                dev_extend ? dev_extend->device_id : nullptr);
  *context = register_context(std::move(ctx));
  return VEXA_SUCC;
}

}  // namespace

vexa_context register_context(std::shared_ptr<Context> ctx) {
  static std::atomic<vexa_context> next{0x5641000000000001ull};
  const vexa_context handle = next++;
  std::lock_guard lock(registry_mu);
  registry().emplace(handle, std::move(ctx));
  return handle;
}

std::shared_ptr<Context> find_context(vexa_context handle) {
  std::lock_guard lock(registry_mu);
  const auto it = registry().find(handle);
  return it == registry().end() ? nullptr : it->second;
}

bool remove_context(vexa_context handle) {
  std::lock_guard lock(registry_mu);
  return registry().erase(handle) > 0;
}

}  // namespace vexa::vboard

using namespace vexa::vboard;
using vexa::Array;

extern "C" {

int32_t vexa_init(vexa_context* context, void* model, uint32_t size, uint32_t flag, VEXARtInitExtend* extend) {
  return guarded<int32_t>("vexa_init", [&] { return create(context, model, size, flag, extend, nullptr); });
}

int32_t vexa_init2(vexa_context* context, void* model, uint32_t size, uint32_t flag, VEXARtInitExtend* extend,
                   VEXADevInitExtend* dev_extend) {
  return guarded<int32_t>("vexa_init2", [&] { return create(context, model, size, flag, extend, dev_extend); });
}

int32_t vexa_destroy(vexa_context context) {
  return guarded<int32_t>("vexa_destroy", [&] {
    if (!remove_context(context)) throw Refusal{VEXA_ERR_CTX_INVALID, fmt::format("no context {}", context)};
    return VEXA_SUCC;
  });
}

int32_t vexa_query(vexa_context context, int32_t cmd, void* info, uint32_t size) {
  return guarded<int32_t>("vexa_query", [&] {
    return with_context(context, [&](Context& c) -> int32_t {
      auto record = [&](uint32_t want) {
        if (!info || size != want)
          throw Refusal{VEXA_ERR_PARAM_INVALID, fmt::format("query {} takes a record of {} bytes", cmd, want)};
      };
      switch (cmd) {
        case VEXA_QUERY_IN_OUT_NUM: {
          record(sizeof(VEXAInputOutputNum));
          auto* num = static_cast<VEXAInputOutputNum*>(info);
          num->n_input = static_cast<uint32_t>(c.inputs.size());
          num->n_output = static_cast<uint32_t>(c.outputs.size());
          return VEXA_SUCC;
        }
        case VEXA_QUERY_INPUT_ATTR:
        case VEXA_QUERY_OUTPUT_ATTR: {
          record(sizeof(VEXATensorAttr));
          auto* attr = static_cast<VEXATensorAttr*>(info);
          c.fill_attr(*attr, cmd == VEXA_QUERY_OUTPUT_ATTR);
          if (const auto n = forced_int("vexa_query", "n_dims")) attr->n_dims = static_cast<uint32_t>(*n);
          return VEXA_SUCC;
        }
        case VEXA_QUERY_PERF_DETAIL: {
          record(sizeof(VEXAPerfDetail));
          auto* detail = static_cast<VEXAPerfDetail*>(info);
          detail->perf_data = c.perf_text.data();
          detail->data_len = c.perf_text.size();
          notice_host_figure("per-layer time table");
          return VEXA_SUCC;
        }
        case VEXA_QUERY_PERF_RUN: {
          record(sizeof(VEXAPerfRun));
          static_cast<VEXAPerfRun*>(info)->run_duration = c.run_us;
          notice_host_figure("run time");
          return VEXA_SUCC;
        }
        default: throw Refusal{VEXA_ERR_PARAM_INVALID, fmt::format("unknown query {}", cmd)};
      }
    });
  });
}

int32_t vexa_inputs_set(vexa_context context, uint32_t n_inputs, VEXAInput* inputs) {
  auto details = [&] {
    std::vector<std::string> lines;
    for (uint32_t k = 0; inputs && k < n_inputs; ++k)
      lines.push_back(fmt::format("index={} type={} fmt={} size={} pass_through={}", inputs[k].index, inputs[k].type,
                                  inputs[k].fmt, inputs[k].size, inputs[k].pass_through));
    return lines;
  };
  return guarded<int32_t>(
      "vexa_inputs_set",
      [&] {
        return with_context(context, [&](Context& c) {
          c.set_inputs(n_inputs, inputs);
          return VEXA_SUCC;
        });
      },
      details);
}

int32_t vexa_set_input_shapes(vexa_context context, uint32_t n_inputs, VEXATensorAttr* attrs) {
  auto details = [&] {
    std::vector<std::string> lines;
    for (uint32_t k = 0; attrs && k < n_inputs; ++k) {
      std::string dims;
      for (uint32_t j = 0; j < attrs[k].n_dims && j < VEXA_MAX_DIMS; ++j)
        dims += (j ? "x" : "") + std::to_string(attrs[k].dims[j]);
      lines.push_back(fmt::format("index={} dims={} fmt={}", attrs[k].index, dims, attrs[k].fmt));
    }
    return lines;
  };
  return guarded<int32_t>(
      "vexa_set_input_shapes",
      [&] {
        return with_context(context, [&](Context& c) {
          c.set_input_shapes(n_inputs, attrs);
          return VEXA_SUCC;
        });
      },
      details);
}

int32_t vexa_run(vexa_context context, VEXARunExtend* extend) {
  return guarded<int32_t>(
      "vexa_run", [&] { return with_context(context, [&](Context& c) { return c.run(extend); }); },
      [&] {
        return std::vector<std::string>{extend ? fmt::format("timeout_ms={}", extend->timeout_ms)
                                               : std::string("no run record")};
      });
}

int32_t vexa_outputs_get(vexa_context context, uint32_t n_outputs, VEXAOutput* outputs, VEXAOutputExtend* extend) {
  return guarded<int32_t>("vexa_outputs_get", [&] {
    return with_context(context, [&](Context& c) {
      if (!outputs || n_outputs != c.outputs.size())
        throw Refusal{VEXA_ERR_PARAM_INVALID,
                      fmt::format("{} output records for the model's {} outputs", n_outputs, c.outputs.size())};
      if (!c.has_results) throw Refusal{VEXA_ERR_OUTPUT_INVALID, "no run has produced outputs"};
      for (uint32_t k = 0; k < n_outputs; ++k) {
        VEXAOutput& o = outputs[k];
        if (o.index >= c.results.size())
          throw Refusal{VEXA_ERR_PARAM_INVALID, fmt::format("output record {} names output {}", k, o.index)};
        if (o.want_float != 1)
          throw Refusal{VEXA_ERR_PARAM_INVALID, "the virtual board hands out float outputs only (want_float 1)"};
        const Array& r = c.results[o.index];
        const size_t bytes = r.nbytes();
        if (o.is_prealloc) {
          if (!o.buf || o.size < bytes)
            throw Refusal{VEXA_ERR_OUTPUT_INVALID,
                          fmt::format("output {} needs {} bytes, its buffer holds {}", o.index, bytes, o.size)};
          std::memcpy(o.buf, r.raw(), bytes);
          continue;
        }
        // The board's own buffer, held until the record comes back.
        o.buf = const_cast<void*>(r.raw());
        o.size = static_cast<uint32_t>(bytes);
        if (const auto forced_size = forced_int("vexa_outputs_get", "size"))
          o.size = static_cast<uint32_t>(*forced_size);
        c.handed_out.emplace(o.buf, r);
      }
      if (extend) extend->frame_id = c.frame_id;
      return VEXA_SUCC;
    });
  });
}

int32_t vexa_outputs_release(vexa_context context, uint32_t n_outputs, VEXAOutput* outputs) {
  return guarded<int32_t>("vexa_outputs_release", [&] {
    return with_context(context, [&](Context& c) {
      if (!outputs) throw Refusal{VEXA_ERR_PARAM_INVALID, "no output records"};
      bool unknown = false;
      for (uint32_t k = 0; k < n_outputs; ++k) {
        if (outputs[k].is_prealloc) continue;
        const auto it = c.handed_out.find(outputs[k].buf);
        if (it == c.handed_out.end())
          unknown = true;
        else
          c.handed_out.erase(it);
      }
      if (unknown) throw Refusal{VEXA_ERR_OUTPUT_INVALID, "a record names a buffer the board did not hand out"};
      return VEXA_SUCC;
    });
  });
}

int32_t vexa_set_core_mask(vexa_context context, uint32_t core_mask) {
  auto details = [&] { return std::vector<std::string>{fmt::format("core_mask=0x{:x}", core_mask)}; };
  return guarded<int32_t>(
      "vexa_set_core_mask",
      [&] {
        return with_context(context, [&](Context& c) {
          // 0xffff asks for all of the chip's cores; any other mask names cores by their bits.
          const int cores = npu_cores(c.target_platform);
          if (core_mask != kAllCores && core_mask >> cores != 0)
            throw Refusal{
                VEXA_ERR_PARAM_INVALID,
                fmt::format("core mask 0x{:x} names cores the board lacks: a {} has {} NPU core{} (mask 0x{:x}, "
                            "or 0x{:x} for all)",
                            core_mask, c.target_platform, cores, cores == 1 ? "" : "s", (1u << cores) - 1, kAllCores)};
          c.core_mask = core_mask;
          return VEXA_SUCC;
        });
      },
      details);
}

int32_t vexa_get_output_num(vexa_context context) {
  return guarded<int32_t>("vexa_get_output_num",
                          [&] { return with_context(context, [&](Context& c) { return c.outputs.size(); }); });
}

int32_t vexa_query_output_size(vexa_context context, int32_t index) {
  return guarded<int32_t>("vexa_query_output_size", [&] {
    return with_context(context, [&](Context& c) {
      if (index < 0 || static_cast<size_t>(index) >= c.outputs.size())
        throw Refusal{VEXA_ERR_PARAM_INVALID, fmt::format("no output {}", index)};
      return vexa::shape_size(c.output_shape(static_cast<size_t>(index))) * 4;
    });
  });
}

int32_t vexa_get_output(vexa_context context, int32_t index, void* buf, int32_t size) {
  return guarded<int32_t>("vexa_get_output", [&] {
    return with_context(context, [&](Context& c) {
      if (index < 0 || static_cast<size_t>(index) >= c.outputs.size())
        throw Refusal{VEXA_ERR_PARAM_INVALID, fmt::format("no output {}", index)};
      if (!c.has_results) throw Refusal{VEXA_ERR_OUTPUT_INVALID, "no run has produced outputs"};
      const Array& r = c.results[static_cast<size_t>(index)];
      return copy_text(std::string_view(static_cast<const char*>(r.raw()), r.nbytes()), static_cast<char*>(buf), size);
    });
  });
}

long vexa_get_run_time(vexa_context context) {
  return guarded<long>("vexa_get_run_time", [&] {
    return with_context(context, [&](Context& c) {
      notice_host_figure("run time");
      return c.run_us;
    });
  });
}

long vexa_get_run_perf_detail_len(vexa_context context) {
  return guarded<long>("vexa_get_run_perf_detail_len",
                       [&] { return with_context(context, [&](Context& c) { return c.perf_text.size(); }); });
}

int32_t vexa_get_run_perf_detail(vexa_context context, char* buf, long len) {
  return guarded<int32_t>("vexa_get_run_perf_detail", [&] {
    return with_context(context, [&](Context& c) {
      notice_host_figure("per-layer time table");
      return copy_text(c.perf_text, buf, len);
    });
  });
}

long vexa_get_memory_detail_len(vexa_context context) {
  return guarded<long>("vexa_get_memory_detail_len",
                       [&] { return with_context(context, [&](Context& c) { return c.memory_text.size(); }); });
}

int32_t vexa_get_memory_detail(vexa_context context, char* buf, long len) {
  return guarded<int32_t>("vexa_get_memory_detail", [&] {
    return with_context(context, [&](Context& c) {
      notice_host_figure("memory profile");
      return copy_text(c.memory_text, buf, len);
    });
  });
}

long vexa_get_vexa_precompile_len(vexa_context context) {
  return guarded<long>("vexa_get_vexa_precompile_len",
                       [&] { return with_context(context, [&](Context& c) { return c.model.size(); }); });
}

int32_t vexa_get_vexa_precompile(vexa_context context, char* buf, long len) {
  return guarded<int32_t>("vexa_get_vexa_precompile", [&] {
    return with_context(context, [&](Context& c) { return copy_text(c.model, buf, len); });
  });
}

long vexa_get_dump_path_len(vexa_context context) {
  return guarded<long>("vexa_get_dump_path_len",
                       [&] { return with_context(context, [&](Context& c) { return c.dump_path.size(); }); });
}

int32_t vexa_get_vexa_dump_path(vexa_context context, char* buf, long len) {
  return guarded<int32_t>("vexa_get_vexa_dump_path", [&] {
    return with_context(context, [&](Context& c) { return copy_text(c.dump_path, buf, len); });
  });
}

int32_t vexa_get_sdk_version(vexa_context context, char* api_buf, int32_t* api_len, char* drv_buf, int32_t* drv_len) {
  return guarded<int32_t>("vexa_get_sdk_version", [&] {
    return with_context(context, [&](Context&) {
      if (!api_buf || !api_len || !drv_buf || !drv_len) throw Refusal{VEXA_ERR_PARAM_INVALID, "no version buffers"};
      const std::string server = forced("vexa_get_sdk_version", "server").value_or(std::string(kServerVersion));
      const std::string api(kApiVersion);
      const std::string drv = fmt::format(fmt::runtime(kDriverVersion), server) + "\n" + std::string(kRuntimeVersion);
      const size_t a = std::min<size_t>(api.size(), VEXA_VERSION_BUF_LEN);
      const size_t d = std::min<size_t>(drv.size(), VEXA_VERSION_BUF_LEN);
      std::memcpy(api_buf, api.data(), a);
      std::memcpy(drv_buf, drv.data(), d);
      *api_len = static_cast<int32_t>(a);
      *drv_len = static_cast<int32_t>(d);
      if (const auto n = forced_int("vexa_get_sdk_version", "length")) *api_len = static_cast<int32_t>(*n);
      return VEXA_SUCC;
    });
  });
}

long vexa_last_error(char* buf, long len) {
  if (buf && len > 0) std::memcpy(buf, last_error.data(), std::min(last_error.size(), static_cast<size_t>(len)));
  return static_cast<long>(last_error.size());
}

}  // extern "C"
