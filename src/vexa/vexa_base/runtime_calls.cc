// The runtime calls of the engine: opening the simulator or a board runtime, inference,
// the choice of the dynamic shape set, device listing and the SDK version.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/error.h"
#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/core_helpers/engine_access.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/qmath/qmath.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/compiler_input.h"
#include "vexa/vexa_base/runtime_io.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_platform/vexa_platform.h"
#include "vexa/vexa_runtime/vexa_runtime.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa {

namespace {

// Works byte by byte, so "GPU" becomes "gpu". The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Releases a board runtime while `other` stays open: the adb forward of the board link is
// removed only when the two address different boards by name (a forward without a name may
// be the one the other runtime uses).
void release_runtime(VEXARuntime& rt, const VEXARuntime* other) {
  // An id that is absent and one that is empty both count as unnamed. With ids "a" and "b" the
  // link is not shared and rt is released fully; with "a" and no id, or "a" twice, it is treated
  // as shared.
  const auto named = [](const DeviceId& id) { return id && !id->empty(); };
  const bool shared_link =
      other && !(named(rt.device_id) && named(other->device_id) && *rt.device_id != *other->device_id);
  if (!shared_link) {
    rt.release();
    return;
  }
  // Only the context goes, so the link stays up for the other runtime. Clearing graph_is_built
  // keeps the object from claiming a graph that went with its context.
  rt._release_context();
  rt.graph_is_built = false;
}

// The NPU cores each chip may be restricted to, in the order messages list them.
const std::vector<int64_t>* core_mask_values(const std::string& chip) {
  // The lists are static because callers receive a pointer to them, which must outlive the call.
  // The chip name has to be lower-case already, and a null result means that the chip takes no
  // core mask.
  static const std::vector<int64_t> qz0400 = {0, 1, 2, 4, 3, 7, 65535};
  static const std::vector<int64_t> qz0300 = {0, 1, 2, 3, 65535};
  if (chip == "qz0400") return &qz0400;
  if (chip == "qz0300") return &qz0300;
  return nullptr;
}

// The shape {1, 3, 224, 224} reads "[1, 3, 224, 224]" and an empty one "[]".
std::string shape_text(const Shape& s) { return fmt::format("[{}]", fmt::join(s, ", ")); }

// One dimension that is not an integer makes the whole shape unknown, because a partly known shape
// could not be compared with an array's shape. Empty dims give an empty Shape, which differs from
// nullopt.
std::optional<Shape> int_dims(const DimList& dims) {
  Shape out;
  for (const Dim& d : dims) {
    const auto* v = std::get_if<int64_t>(&d);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// A set without a known shape is shown as None, for example "[[1, 3, 224, 224], None]", so
// positions in the message match the set numbers.
std::string sets_text(const std::vector<std::optional<Shape>>& sets) {
  std::vector<std::string> parts;
  for (const auto& s : sets) parts.push_back(s ? shape_text(*s) : "None");
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// The element count of a Python len() over an inference argument.
int64_t length_of(const Value& v) {
  // Kinds outside this switch fail instead of counting as empty, so a caller has to deal with none
  // before asking.
  switch (v.kind()) {
    case Value::Kind::list: return static_cast<int64_t>(v.as_list().size());
    case Value::Kind::tuple: return static_cast<int64_t>(v.as_tuple().size());
    case Value::Kind::map: return static_cast<int64_t>(v.as_map().size());
    case Value::Kind::text: return static_cast<int64_t>(v.as_text().size());
    case Value::Kind::bytes: return static_cast<int64_t>(v.as_bytes().data.size());
    // An array counts its first axis, as len() does in numpy: the shape {0, 3} has length 0 and
    // {2, 0} has length 2, although both hold no element.
    case Value::Kind::array:
      if (v.as_array().ndim() == 0) fail("The inputs are a zero-dimensional array, which has no length!");
      return v.as_array().shape()[0];
    default: fail("The inputs {} have no length!", repr(v));
  }
}

// The caller must have checked that v is a list or a tuple, since whatever is not a list is read
// as a tuple.
const std::vector<Value>& items_of(const Value& v) { return v.is_list() ? v.as_list() : v.as_tuple(); }

// Calls f(name, idx, record, text) for each record of inputs_meta's attrs that describes a
// model input (not an output, no fixed values) with an integer idx and a text under `key`.
template <class F>
void each_described_input(const Map& inputs_meta, const char* key, F&& f) {
  // Without a map under "attrs" there is nothing to visit and f is never called; this is no error
  // here, while _get_dynamic_idx fails on the same state.
  const auto attrs = inputs_meta.find("attrs");
  if (attrs == inputs_meta.end() || !attrs->second.is_map()) return;
  for (const auto& [name, rec_value] : attrs->second.as_map()) {
    if (!rec_value.is_map()) continue;
    const Map& rec = rec_value.as_map();
    const auto is_out = rec.find("is_output");
    const auto idx = rec.find("idx");
    const auto text = rec.find(key);
    // Records that do not fit are skipped silently. The idx handed to f is known to be an integer
    // but its range is not checked, so each callback tests it against its own arrays before
    // indexing.
    if ((is_out != rec.end() && is_out->second.truthy()) || rec.contains("values") || idx == rec.end() ||
        !idx->second.is_int() || text == rec.end() || !text->second.is_text())
      continue;
    f(name, idx->second.as_int(), rec, text->second.as_text());
  }
}

}  // namespace

// The engine's dynamic shape sets: the graph's, or without a graph those of the loaded
// device model's description; empty for a model without sets.
SetShapes engine_sets(const VEXABase& e) {
  // Maps an input name to one shape per set. The position in the list is the set number, so an
  // unknown shape is stored as nullopt and not left out; dropping it would shift the sets behind
  // it.
  SetShapes sets;
  if (e.ir) {
    if (e.ir->dynamic_shapes)
      for (const auto& [name, per_set] : *e.ir->dynamic_shapes) {
        auto& list = sets[name];
        for (const auto& s : per_set) list.push_back(s ? int_dims(*s) : std::nullopt);
      }
  } else if (e.dynamic_shapes.is_map()) {
    for (const auto& [name, per_set] : e.dynamic_shapes.as_map()) {
      // This check is what allows items_of below, which accepts only a list or a tuple.
      if (!per_set.is_list() && !per_set.is_tuple())
        fail("The dynamic shapes of '{}' are not a list of shapes: {}", name, repr(per_set));
      auto& list = sets[name];
      for (const Value& s : items_of(per_set)) list.push_back(whole_extents(s));
    }
  }
  return sets;
}

// ---- opening ------------------------------------------------------------------------------

int VEXABase::init_runtime(std::optional<std::string> target, std::optional<std::string> device_id, bool perf_debug,
                           bool eval_mem, bool async_mode, int64_t core_mask,
                           std::optional<std::string> fallback_prior_device, bool dump, const std::string& dump_type) {
  return error_catch([&] {
    // The target is moved because the implementation takes it by value and may replace it, by the
    // environment variable or by the chip's canonical name.
    return init_runtime_impl(std::move(target), device_id, perf_debug, eval_mem, async_mode, core_mask,
                             fallback_prior_device, dump, dump_type);
  });
}

// Arguments are checked first, then the call splits: no target makes a simulator from the graph, a
// target opens a board runtime and builds the device model on it. It returns -1 after a logged
// error about the model, 0 for the simulator, and the result of build_graph for a board. Other
// refusals leave through fail.
int VEXABase::init_runtime_impl(std::optional<std::string> target, const std::optional<std::string>& device_id,
                                bool perf_debug, bool eval_mem, bool async_mode, int64_t core_mask,
                                const std::optional<std::string>& fallback_prior_device, bool dump,
                                const std::string& dump_type) {
  TraceScope scope;
  // With an error_code, exists() reports a file system error as false instead of throwing, so an
  // unreadable path ends in the message below.
  std::error_code ec;
  if (!check_vexa_path || !std::filesystem::exists(*check_vexa_path, ec)) {
    if (report_temp_dir_gone()) return -1;
    VEXALog::e("VEXA model does not exist, please load & build model first!", false);
    return -1;
  }
  set_vexa_model(*this, *check_vexa_path);

  // The variable wins over the argument even when no target was given, so it can turn a simulator
  // call into a board call. Set but empty, it is ignored.
  if (const char* cover = std::getenv("DEBUG_COVER_TARGET"); cover && *cover) target = cover;
  // Another name of a chip is that chip; the messages show any other name as given.
  if (target && !target->empty() && soc_aliases().find(lower(*target)) != soc_aliases().end())
    target = canonical_soc(*target);
  // An absent target and an empty one both mean the simulator. The lower-case chip serves the
  // lookups, while *target keeps its spelling for the messages.
  const bool has_target = target && !target->empty();
  const std::string chip = has_target ? lower(*target) : "";
  if (has_target && !soc_npu_target(chip)) {
    fail(logged, "The target '{}' is not a known chip, valid values are {}!", *target, chip_names());
  }

  // Checked regardless of case and also for the simulator, so a wrong value is refused before
  // anything is opened.
  if (fallback_prior_device) {
    const std::string f = lower(*fallback_prior_device);
    if (f != "gpu" && f != "cpu") fail(logged, "only support fallback_prior_device values are in [cpu, gpu]");
  }
  // Zero skips these checks, so it is accepted for the simulator and for chips without a mask
  // list. Any other value must be in the chip's list: 4 passes on qz0400 but is refused on qz0300.
  if (core_mask != 0) {
    if (!has_target) fail(logged, "The 'core_mask' not support in simulator!");
    const std::vector<int64_t>* valid = core_mask_values(chip);
    if (!valid) fail(logged, "The 'core_mask' not support in {}!", *target);
    if (std::find(valid->begin(), valid->end(), core_mask) == valid->end())
      fail(logged, "The core_mask = {} is invalid! valid values are in [{}]!", core_mask, fmt::join(*valid, ", "));
  }

  if (!has_target) {
    // The simulator works from the graph, which an engine that only loaded a device model does not
    // have.
    if (!ir) {
      VEXALog::e(
          "VEXA model that loaded by 'load_vexa' not support inference on the simulator, please set 'target' first!\n"
          "                If you really want to inference on the simulator, use 'load_xxx' & 'build' instead of "
          "'load_vexa'!",
          false);
      return -1;
    }
    // A simulator that cannot be made leaves the runtime of before in use.
    simulator = std::make_unique<Simulator>(*this);
    // Set only once the simulator exists. inference_impl looks at this flag before it looks at
    // vexa_runtime, so from here on inference goes to the simulator even if a board runtime is
    // still open.
    use_simulator = "onnx";
    VEXALog::i("Target is None, use simulator!");
    return 0;
  }

  // A model configured for one chip must not be opened on another: target 'qz0400' with a
  // configured 'qz0300' is refused, and so is a configuration without a text target_platform. The
  // comparison uses the lower-case name, so the case of the given target does not matter.
  if (args) {
    const auto it = args->find("target_platform");
    const Value configured = it == args->end() ? Value() : it->second;
    if (!(configured.is_text() && configured.as_text() == chip))
      fail(logged, "The 'target' is {}, but your config.target_platform is '{:s}'!", *target, configured);
  }
  if (chip == "qz0100") fail(logged, "The {} does not support inference with NPU by toolkit!", *target);

  // adb's daemon on the board restarted with root rights; the outcome does not matter.
  const DeviceId board = device_id && !device_id->empty() ? device_id : std::nullopt;
  // Skipped when no adb is found. An empty device_id is passed to adb as no id at all.
  if (const AdbPath adb = get_adb_path()) (void)exec_adb_command(adb, board, "root");

  // The options take the target as resolved above, not as the caller passed it.
  VEXARuntimeOptions options;
  options.root_dir = root_dir;
  options.target = *target;
  options.device_id = device_id;
  options.perf_debug = perf_debug;
  options.eval_memory = eval_mem;
  options.async_mode = async_mode;
  options.core_mask = core_mask;
  // The runtime compares the lower-case name: "GPU" asks for the GPU as well.
  options.fallback_prior_dev = fallback_prior_device ? lower(*fallback_prior_device) : "";
  options.dump = dump;
  options.dump_type = dump_type;
  // The new runtime is opened beside the one in use, which it replaces only once its graph
  // is built: a refused open leaves the engine as it was (simulator or board runtime).
  // The board takes the device model: the simulator's sessions (the weights in the forms its
  // kernels read) go first, and the graph's weights held in the compiler input's pages leave
  // the process until a run reads them again. A simulator left in use makes its sessions anew.
  if (simulator) simulator->release_sessions();
  if (ir && ir->initializer_dat) {
    // Several initializers can share one buffer. insert() reports true only for the first sight of
    // a pointer, so the pages of each buffer are dropped once.
    std::unordered_set<const Buffer*> dropped;
    for (const auto& [name, a] : *ir->initializer_dat)
      if (a.buffer() && dropped.insert(a.buffer().get()).second) a.buffer()->drop_resident_pages();
  }
  auto opened = std::make_unique<VEXARuntime>(options);
  opened->debug_full_runtime = DEBUG_FULL_RUNTIME;
  if (perf_debug && !opened->target_soc.empty())
    VEXALog::i("Flag perf_debug has been set, it will affect the performance of inference!");
  if (eval_mem && !opened->target_soc.empty())
    VEXALog::i("Flag eval_mem has been set, it will affect the performance of inference!");
  int32_t ret = 0;
  try {
    // The model is passed as a view of its bytes without a copy, so its pages may be dropped only
    // after build_graph has returned.
    ret = opened->build_graph(std::string_view(*vexa_model), load_model_in_npu);
    vexa_model->drop_pages();  // the board holds its own copy
  } catch (...) {
    // The inner try keeps the real cause: a std::exception thrown while cleaning up becomes a
    // warning, and the bare throw below passes on the error of the build. The runtime in use is
    // named as the other one, so a link it may share is not removed.
    try {
      release_runtime(*opened, vexa_runtime.get());
    } catch (const std::exception& e) {
      VEXALog::w(fmt::format("The refused board runtime could not be released: {}", e.what()));
    }
    throw;
  }
  // The old runtime is released while the new one is already open, hence opened is passed as the
  // other side. Releasing it without that argument could remove the adb forward the new runtime
  // depends on.
  if (vexa_runtime) release_runtime(*vexa_runtime, opened.get());
  vexa_runtime = std::move(opened);
  // Clearing the flag sends inference to the board, since a set flag takes precedence over
  // vexa_runtime.
  use_simulator.reset();

  // Written last, so a refused call keeps the parameters of the runtime still in use. The target
  // is the resolved one, whereas fallback_prior_device is kept in the spelling the caller gave;
  // options that were absent are stored as an empty Value.
  Map par;
  par.insert_or_assign("target", *target);
  par.insert_or_assign("device_id", device_id ? Value(*device_id) : Value());
  par.insert_or_assign("perf_debug", perf_debug);
  par.insert_or_assign("eval_mem", eval_mem);
  par.insert_or_assign("async_mode", async_mode);
  par.insert_or_assign("core_mask", core_mask);
  par.insert_or_assign("fallback_prior_device", fallback_prior_device ? Value(*fallback_prior_device) : Value());
  init_runtime_par = std::move(par);
  return ret;
}

// Can be called repeatedly, as a second call finds no runtime and returns. No other runtime is
// considered here, so this is the full release and not the partial one of release_runtime.
void VEXABase::_release_vexa_runtime() {
  if (!vexa_runtime) return;
  vexa_runtime->release();
  vexa_runtime.reset();
}

// Sets the model from its file only when none is set and the file is still there. The state is
// asked again at the end, so the result tells whether a model is usable now, not whether this call
// loaded it.
bool VEXABase::ensure_vexa_model() {
  std::error_code ec;
  if (!is_vexa_model_set(*this) && check_vexa_path && std::filesystem::exists(*check_vexa_path, ec))
    set_vexa_model(*this, *check_vexa_path);
  return is_vexa_model_set(*this);
}

// ---- dynamic shape sets -----------------------------------------------------------------

std::optional<int64_t> VEXABase::_get_dynamic_idx(const List& input_paths,
                                                  const std::vector<std::string>& data_format) {
  // Finds the one set that fits all inputs by elimination. Every set starts as possible, each
  // input strikes out the sets whose shape for it differs, and the first one left is the choice.
  // With sets [1, 3, 224, 224] and [1, 3, 448, 448], an input of {1, 3, 448, 448} leaves flags
  // {false, true} and selects 1.
  TraceScope scope;
  const SetShapes sets = engine_sets(*this);
  // No sets means a model with fixed shapes; nullopt is then the normal answer and no failure.
  if (sets.empty()) return std::nullopt;

  // The number of sets is taken from the first input in the map; the comparison below stops at the
  // shorter of n and the list at hand, so flags is not overrun.
  const size_t n = sets.begin()->second.size();
  std::vector<bool> flags(n, true);
  std::optional<int64_t> selected;
  const auto attrs = inputs_meta.find("attrs");
  if (attrs == inputs_meta.end() || !attrs->second.is_map()) fail("inputs_meta has no 'attrs' to match the inputs");
  const int64_t bs = batch_size(*this);
  for (const auto& [name, rec_value] : attrs->second.as_map()) {
    if (!rec_value.is_map()) continue;
    const Map& rec = rec_value.as_map();
    if (const auto o = rec.find("is_output"); o != rec.end() && o->second.truthy()) continue;
    if (rec.contains("values")) continue;
    const auto idx_it = rec.find("idx");
    if (idx_it == rec.end() || !idx_it->second.is_int()) fail("inputs_meta['attrs']['{}'] has no integer 'idx'", name);
    const int64_t idx = idx_it->second.as_int();
    // The sign is tested first, because a negative idx cast to size_t would become a huge number.
    if (idx < 0 || static_cast<size_t>(idx) >= input_paths.size())
      fail("The inputs have no entry for input {} ('{}'): {} given", idx, name, input_paths.size());
    const Value& entry = input_paths[static_cast<size_t>(idx)];

    Shape shape;
    // A text entry is the path of an .npy file, read here for its shape. inference_impl passes
    // arrays only, so its calls take the other branch.
    if (entry.is_text()) {
      const std::string& given = entry.as_text();
      // Whitespace around the path is cut, so " a.npy\n" opens "a.npy". A blank text has no first
      // character to find and becomes an empty path, which the extension test then refuses.
      const size_t b = given.find_first_not_of(" \t\n\r\v\f");
      const std::string path =
          b == std::string::npos ? "" : given.substr(b, given.find_last_not_of(" \t\n\r\v\f") - b + 1);
      if (lower(path_splitext(path_basename(path)).second) != ".npy")
        fail(logged, "The file of inputs[{}] must be in 'npy' format when enable dynamic_shapes!", idx);
      if (file_kind(path) == FileKind::missing) fail("No such file: '{}'", path);
      if (const std::string why = file_refusal(path, "the input file"); !why.empty()) fail(logged, "{}", why);
      try {
        shape = load_npy(path).shape();
      } catch (const ValueError&) {
        fail(logged, "The ndarray of {} is invalid!", path);
      }
    } else if (entry.is_array()) {
      shape = entry.as_array().shape();
    } else {
      fail(logged, "Invalid inputs[{}]={}!", idx, repr(entry));
    }

    if (!data_format.empty()) {
      if (static_cast<size_t>(idx) >= data_format.size())
        fail("The data_format has no entry for input {} ({} entries)", idx, data_format.size());
      // The sets are compared with channels in second place, so a four-dimensional nhwc shape is
      // reordered first: {1, 224, 224, 3} becomes {1, 3, 224, 224}. Other ranks are compared as
      // they are.
      if (data_format[static_cast<size_t>(idx)] == "nhwc" && shape.size() == 4)
        shape = {shape[0], shape[3], shape[1], shape[2]};
    }
    if (bs > 1) {
      if (shape.empty()) fail("The inputs[{}] has no dimensions to hold the batch of {}", idx, bs);
      // The sets describe a single item. With a batch of 4, {4, 3, 224, 224} is compared as {1, 3,
      // 224, 224}; a first extent other than the batch stays and has to match by itself.
      if (shape[0] == bs) shape[0] = 1;
    }
    const auto set_it = sets.find(name);
    if (set_it == sets.end()) fail("The dynamic shapes have no entry for the input '{}'", name);
    const std::vector<std::optional<Shape>>& list = set_it->second;
    // Two refusals are kept apart: here the shape belongs to no set of this input, further down it
    // belongs to one, but not to a set that also fits the inputs before it.
    if (std::none_of(list.begin(), list.end(), [&](const auto& s) { return s && *s == shape; }))
      fail(logged, "The inputs[{}].shape {} is not in {}!", idx, shape_text(shape), sets_text(list));
    for (size_t i = 0; i < list.size() && i < n; ++i)
      if (!list[i] || *list[i] != shape) flags[i] = false;
    const auto first = std::find(flags.begin(), flags.end(), true);
    if (first == flags.end()) {
      // The set chosen by the earlier inputs tells which shape this one should have had. If input
      // 0 fits only set 0 and input 1 has its shape of set 1, the message names input 1's shape in
      // set 0.
      const auto& expect = selected && static_cast<size_t>(*selected) < list.size() ? list[*selected] : std::nullopt;
      fail(logged, "The inputs[{}].shape {} is not correct! expect {}", idx, shape_text(shape),
           expect ? shape_text(*expect) : "None");
    }
    // Each input may move the choice upwards but not back, since flags only change from true to
    // false. If input 0 has the same shape in sets 0 and 1, the choice is 0 at first and becomes 1
    // once input 1 fits set 1 alone.
    selected = first - flags.begin();
  }
  // Still nullopt if every record was an output or had fixed values.
  return selected;
}

// ---- inference ----------------------------------------------------------------------------

std::optional<InferenceResult> VEXABase::inference(const Value& inputs, const Value& data_format,
                                                   const Value& inputs_pass_through, bool get_frame_id) {
  return error_catch([&] { return inference_impl(inputs, data_format, inputs_pass_through, get_frame_id); });
}

std::optional<InferenceResult> VEXABase::simulated_inference(Simulator& simulator, const Value& inputs,
                                                             const Value& data_format) {
  // Passing a simulator skips the checks on the engine's own runtime and leaves use_simulator
  // untouched. The empty Value for the flags means that no input is passed through.
  return error_catch([&] { return inference_impl(inputs, data_format, Value(), false, &simulator); });
}

// Brings all inputs, layouts and flags into one checked form, then hands them to the given
// simulator, the engine's simulator or the board. Checks placed before that split hold for all
// three, so a rule added further down would apply to one path only. Some refusals log and return
// nullopt, others leave through fail.
std::optional<InferenceResult> VEXABase::inference_impl(const Value& inputs_arg, const Value& data_format_arg,
                                                        const Value& pass_arg, bool get_frame_id, Simulator* on) {
  TraceScope scope;
  // Tested before the runtime check, so that a released engine is told to load a model again and
  // not merely to call init_runtime.
  if (!on && !temp_dir) {
    VEXALog::e(
        "The engine has been released: it holds no model and no runtime. Load a model again (load_onnx and build, or "
        "load_vexa) and call init_runtime, or use a new VEXA()!",
        false);
    return std::nullopt;
  }
  if (!on && !use_simulator && !vexa_runtime) {
    VEXALog::e("The runtime has not been initialized, please call init_runtime first!", false);
    return std::nullopt;
  }
  // An empty list holds one array per model input as little as a list of two does: both
  // are refused the same way.
  if (const std::vector<std::string> model_inputs = described_inputs(inputs_meta);
      inputs_arg.is_list() && inputs_arg.as_list().empty() && !model_inputs.empty())
    fail(logged, "The inputs hold 0 array(s), but the model has {} input(s) {}: one array per input is expected!",
         model_inputs.size(), model_inputs);
  // None has to be tested first, because length_of fails on it.
  if (inputs_arg.is_none() || length_of(inputs_arg) == 0) {
    VEXALog::e("Inputs are invalid!", false);
    return std::nullopt;
  }
  List inputs;
  if (inputs_arg.is_list()) {
    inputs = inputs_arg.as_list();
  } else {
    // Whatever is not a list becomes the single entry of one. A bare array passes this way, while
    // a tuple, map or text is wrapped too and then refused by the type check below.
    VEXALog::w("Inputs should be placed in a list, like [img1, img2], both the img1 and img2 are ndarray.");
    inputs.push_back(inputs_arg);
  }
  const size_t n = inputs.size();
  for (size_t i = 0; i < n; ++i) {
    const Value& e = inputs[i];
    if (e.is_none() || (e.is_array() && e.as_array().size() == 0)) {
      VEXALog::e(fmt::format("Size of inputs[{}] is invalid!", i), false);
      return std::nullopt;
    }
    if (!e.is_array()) {
      // A tuple of arrays is one entry, the tuple itself: its arrays are no entries of their own.
      const std::string tuple =
          inputs_arg.is_tuple() ? fmt::format(
                                      " The inputs are a tuple of {} item(s), taken as one entry, the tuple: give a "
                                      "list, one array per model input, like [img1, img2].",
                                      inputs_arg.as_tuple().size())
                                : "";
      VEXALog::e(fmt::format("Type of inputs[{}] is not np.ndarray!{}", i, tuple), false);
      return std::nullopt;
    }
    const std::string dtype(dtype_name(e.as_array().dtype()));
    // float64 is taken as float32, as float64 .npy files are everywhere else.
    if (!vexa_input_data_type().contains(dtype) && e.as_array().dtype() != DType::float64) {
      VEXALog::e(fmt::format("Unsupport inputs[{}].dtype: {}", i, dtype), false);
      return std::nullopt;
    }
  }
  std::vector<Value> names;
  if (data_format_arg.is_none()) {
    names.assign(n, Value("nhwc"));
    // The counter lives in the engine and limits the reminder: calls that find it at 0, 1 or 2
    // warn and raise it, and from 3 on the default is applied silently.
    if (!n_tips_data_format) n_tips_data_format = 0;
    if (*n_tips_data_format < 3) {
      VEXALog::w("The 'data_format' is not set, and its default value is 'nhwc'!");
      ++*n_tips_data_format;
    }
  } else if (data_format_arg.is_text()) {
    names.assign(n, data_format_arg);
  } else if (data_format_arg.is_list()) {
    if (data_format_arg.as_list().size() != n) {
      VEXALog::e("The lengths of data_format and inputs are not equal.", false);
      return std::nullopt;
    }
    names = data_format_arg.as_list();
  } else if (data_format_arg.is_tuple()) {
    names = data_format_arg.as_tuple();
  } else {
    fail("The data_format must be none, a layout name or a sequence of layout names, not {}", repr(data_format_arg));
  }
  std::vector<std::string> layouts;
  List shown;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].is_text()) fail("The data_format[{}] is {}, not a layout name", i, repr(names[i]));
    // Stored in lower case, since all later comparisons are with names such as "nhwc"; the user
    // may write "NHWC".
    layouts.push_back(lower(names[i].as_text()));
    shown.emplace_back(layouts.back());
  }
  // All names are converted before the first is checked, so the message can show the complete
  // list.
  for (const std::string& l : layouts)
    if (!vexa_input_data_format().contains(l)) {
      VEXALog::e(fmt::format("Unsupport data format: {}", repr(Value(shown))), false);
      return std::nullopt;
    }

  std::vector<Value> flags_given;
  if (pass_arg.is_none()) {
    flags_given.assign(n, Value(int64_t{0}));
  } else if (pass_arg.is_list()) {
    if (pass_arg.as_list().size() != n) {
      VEXALog::e("The lengths of inputs_pass_through and inputs are not equal.", false);
      return std::nullopt;
    }
    flags_given = pass_arg.as_list();
  } else if (pass_arg.is_tuple()) {
    flags_given = pass_arg.as_tuple();
  } else {
    fail("The inputs_pass_through must be none or a sequence of flags, not {}", repr(pass_arg));
  }
  std::vector<int64_t> flags;
  for (size_t i = 0; i < flags_given.size(); ++i) {
    const Value& f = flags_given[i];
    // A bool is turned into 1 or 0, an integer is kept as given. Later code tests only for zero,
    // so any other number means passed through.
    if (f.is_bool())
      flags.push_back(f.as_bool() ? 1 : 0);
    else if (f.is_int())
      flags.push_back(f.as_int());
    else
      fail("The inputs_pass_through[{}] is {}, not a flag", i, repr(f));
  }

  // One array per model input: extra arrays would be dropped without a word.
  if (const std::vector<std::string> model_inputs = described_inputs(inputs_meta);
      !model_inputs.empty() && n != model_inputs.size())
    fail(logged, "The inputs hold {} array(s), but the model has {} input(s) {}: one array per input is expected!{}", n,
         model_inputs.size(), model_inputs, dropped_inputs_note(n, model_inputs.size()));

  // Channel blocks (nc1hwc2) are the layout of no array the simulator or the board takes:
  // refused alike on both.
  for (size_t i = 0; i < layouts.size(); ++i)
    if (layouts[i] == "nc1hwc2") {
      const std::vector<std::string> names = described_inputs(inputs_meta);
      fail(logged,
           "The data_format 'nc1hwc2' of the input({}) is not taken: the simulator and the board read no array in "
           "channel blocks; give it as 'nhwc' or 'nchw' (data_format='nchw' for the model's own layout)!",
           input_label(i < names.size() ? names[i] : "", static_cast<int64_t>(i)));
    }

  // An array for an integer or bool input is taken in the input's type where that type holds
  // each of its values, refused otherwise: one rule for the simulator and the board. Float
  // inputs take float64 as float32.
  each_described_input(
      inputs_meta, "dtype", [&](const std::string& name, int64_t i, const Map&, const std::string& dtype) {
        // Passed-through arrays are left out here, since converting them would hide a wrong type
        // from the check further down. An index beyond flags counts as not passed through.
        if (i < 0 || static_cast<size_t>(i) >= n || (static_cast<size_t>(i) < flags.size() && flags[i] != 0)) return;
        inputs[i] = fed_in_input_type(inputs[i].as_array(), dtype_from_name(dtype), input_label(name, i));
      });
  // Runs after the conversion to integer types and before the check of passed-through types, and
  // the order matters: it ignores the flags, so a passed-through float64 array reaches that check
  // as float32 and fits a float32 input.
  for (size_t i = 0; i < n; ++i)
    if (inputs[i].as_array().dtype() == DType::float64) {
      const std::vector<std::string> names = described_inputs(inputs_meta);
      inputs[i] = fed_float64_as_float32(inputs[i].as_array(), input_label(i < names.size() ? names[i] : "", i));
    }

  // A passed-through array holds the input's values normalised, in the type the model's
  // input takes: refused alike on the simulator and on the board.
  each_described_input(
      inputs_meta, "dtype", [&](const std::string& name, int64_t i, const Map&, const std::string& dtype) {
        // The exact counterpart of the condition in the conversion above, so a described input is
        // either converted or checked for its type, not both. Nothing is converted here: int8
        // passed through to a float32 input is refused.
        if (i < 0 || static_cast<size_t>(i) >= n || static_cast<size_t>(i) >= flags.size() || flags[i] == 0) return;
        const std::string given(dtype_name(inputs[i].as_array().dtype()));
        if (given != dtype)
          fail(logged,
               "The inputs[{}] ('{}') is passed through as {}, but a passed-through input takes its values normalised "
               "((x - mean) / std) in {}, the type of the model's input!",
               i, name, given, dtype);
      });

  // Placed after the checks because it needs arrays in every position and the lower-case layouts.
  // The arrays themselves are not reordered by it, only their shapes are compared.
  const std::optional<int64_t> dynamic_idx = _get_dynamic_idx(inputs, layouts);

  std::vector<Array> arrays;
  for (const Value& v : inputs) arrays.push_back(v.as_array());
  if (on) {
    InputList list(arrays.begin(), arrays.end());
    // A simulator run has no frames, so both frame ids stay empty.
    return InferenceResult{on->inference(list, layouts, flags, dynamic_idx), std::nullopt, std::nullopt};
  }
  // The simulator flag decides before vexa_runtime is looked at, which matters when both exist.
  if (use_simulator && !use_simulator->empty()) {
    if (*use_simulator != "onnx") {
      VEXALog::e("Unknow use_simulator flag", false);
      return std::nullopt;
    }
    if (!simulator) fail("The simulator has been released, please call init_runtime again!");
    InputList list(arrays.begin(), arrays.end());
    return InferenceResult{simulator->inference(list, layouts, flags, dynamic_idx), std::nullopt, std::nullopt};
  }
  if (!vexa_runtime) fail("The board runtime has been released, please call init_runtime again!");
  return board_inference(std::move(arrays), std::move(layouts), flags, get_frame_id, dynamic_idx);
}

// Feeds the board in two steps: first each array is brought to the described input's shape and
// layout, then to the layout the runtime itself reports. After the run the outputs are adapted
// with the same sets and the same set index as the inputs. The caller must have checked that
// vexa_runtime is not null.
std::optional<InferenceResult> VEXABase::board_inference(std::vector<Array> inputs,
                                                         std::vector<std::string> data_format,
                                                         const std::vector<int64_t>& inputs_pass_through,
                                                         bool get_frame_id, std::optional<int64_t> dynamic_idx) {
  if (!ensure_vexa_model()) {
    VEXALog::e("VEXA model is None, please load model first!", false);
    return std::nullopt;
  }
  VEXARuntime& rt = *vexa_runtime;
  // The graph can be missing on an open runtime, so it is built on demand; that needs the model
  // bytes, hence ensure_vexa_model comes first.
  if (!rt.get_graph_is_built()) {
    VEXALog::w("We need do some initial work, it will increase call time of inference for the first time.");
    rt.build_graph(std::string_view(*vexa_model));
  }

  // Each array read as the simulator reads it, against the described input of its position.
  const SetShapes sets = engine_sets(*this);
  each_described_input(
      inputs_meta, "layout", [&](const std::string& name, int64_t i, const Map& rec, const std::string& layout) {
        // Passed-through inputs keep their array in this step.
        if (i < 0 || static_cast<size_t>(i) >= inputs.size() || static_cast<size_t>(i) >= data_format.size() ||
            (static_cast<size_t>(i) < inputs_pass_through.size() && inputs_pass_through[i] != 0))
          return;
        std::optional<Shape> shape;
        // With a set index the shape comes from that set alone. If the set has none for this
        // input, the shape in the record is not used instead, as it may belong to another set.
        if (dynamic_idx) {
          if (const auto per_set = sets.find(name);
              per_set != sets.end() && *dynamic_idx >= 0 && static_cast<size_t>(*dynamic_idx) < per_set->second.size())
            shape = per_set->second[static_cast<size_t>(*dynamic_idx)];
        } else if (const auto s = rec.find("shape"); s != rec.end()) {
          shape = whole_extents(s->second);
        }
        // Without a known shape there is nothing to fit the array to, so it goes on unchanged.
        if (!shape || shape->empty()) return;
        inputs[i] = board_feed(inputs[i], data_format[i], *shape, layout, batch_size(*this), input_label(name, i));
      });

  const bool remove_reshape = args && args->contains("remove_reshape") && args->at("remove_reshape").truthy();
  // The runtime names the inputs as the device model does; the description keeps the graph's
  // names (a loaded device model without its graph: the user's names its description gives).
  const TensorRenames graph_names = !remove_reshape ? TensorRenames{}
                                    : ir            ? user_names(limit_name_map(*ir))
                                                    : loaded_user_names;
  if (!data_format.empty()) {
    // Created at the first run and kept by the engine, so later runs hand the same storage to the
    // scope below, which covers the whole loop.
    if (!board_input_storage) board_input_storage = std::make_shared<RecycledStorage>();
    const BufferSourceScope storage(board_input_storage);
    for (size_t i = 0; i < inputs.size(); ++i) {
      // Layouts given as a tuple can be fewer than the inputs, so the index is tested before
      // data_format[i] is read.
      if (i >= data_format.size())
        fail("The data_format has no entry for input {} ({} entries)", i, data_format.size());
      const VEXATensorAttr attr = rt.get_tensor_attr(static_cast<uint32_t>(i));
      const auto fmt_it = vexa_input_data_format_str().find(attr.fmt);
      if (fmt_it == vexa_input_data_format_str().end())
        fail("The runtime reports the unknown format code {} for input {}", attr.fmt, i);
      RuntimeInput rt_in{attr_name(attr), fmt_it->second, {}};
      // Bounded by both the reported rank and VEXA_MAX_DIMS, so a larger reported rank does not
      // read past that limit.
      for (uint32_t d = 0; d < attr.n_dims && d < VEXA_MAX_DIMS; ++d) rt_in.dims.push_back(attr.dims[d]);
      // Stays empty unless remove_reshape is on; adapt_input_layout then works from the runtime's
      // own dimensions without a described rank.
      std::optional<size_t> described_rank;
      if (remove_reshape) {
        const Value* shape = nullptr;
        const auto g = graph_names.find(rt_in.name);
        // A name without an entry in graph_names was not renamed and is looked up as it is.
        const std::string& described = g == graph_names.end() ? rt_in.name : g->second;
        if (const auto attrs = inputs_meta.find("attrs"); attrs != inputs_meta.end() && attrs->second.is_map())
          if (const auto r = attrs->second.as_map().find(described);
              r != attrs->second.as_map().end() && r->second.is_map())
            if (const auto s = r->second.as_map().find("shape"); s != r->second.as_map().end()) shape = &s->second;
        if (!shape) fail("inputs_meta['attrs'] has no shape of the runtime's input '{}'", rt_in.name);
        // The rank is the number of listed extents, so [1, 3, 224, 224] gives 4; a shape that is
        // neither list nor tuple gives 0.
        described_rank = shape->is_list() || shape->is_tuple() ? items_of(*shape).size() : 0;
      }
      // Applied to every input, passed through or not, in contrast to board_feed above.
      inputs[i] = adapt_input_layout(inputs[i], data_format[i], rt_in, described_rank);
    }
  }

  // Whether the model is dynamic depends on its having sets at all, not on an index having been
  // selected.
  rt.set_inputs(inputs, data_format, inputs_pass_through, /*eval_perf=*/false, /*is_dynamic=*/!sets.empty());
  const RunResult run = rt.run();
  OutputsResult fetched = rt.get_outputs(get_frame_id);
  InferenceResult result{std::move(fetched.outputs), std::nullopt, std::nullopt};
  // Stands in when there is no quantizer, such as after loading only a device model, so
  // adapt_outputs gets a table in either case.
  static const QuantTab no_records;
  adapt_outputs(result.outputs, inputs_meta, quantizer ? quantizer->quant_tab() : no_records, sets, dynamic_idx,
                batch_size(*this));
  // Two ids are returned on request, one from fetching the outputs and one from the run, so a
  // caller can compare which frame the outputs belong to.
  if (get_frame_id) {
    result.outputs_frame_id = fetched.frame_id;
    result.run_frame_id = run.frame_id;
  }
  return result;
}

// ---- devices and versions -----------------------------------------------------------------

DeviceLists VEXABase::list_devices() {
  return error_catch([&] {
    TraceScope scope;
    DeviceLists out{get_adb_devices(), get_ntb_devices()};
    // A device reported by both lists is kept under ntb only: adb {a, b} and ntb {b} give adb {a}
    // and ntb {b}.
    std::erase_if(out.adb,
                  [&](const std::string& s) { return std::find(out.ntb.begin(), out.ntb.end(), s) != out.ntb.end(); });
    return out;
  });
}

// The version is asked of an open board runtime with a built graph, so the simulator is refused
// and a missing graph is built first, as board_inference does. The first call can therefore take
// as long as loading the model onto the board.
std::string VEXABase::get_sdk_version() {
  return error_catch([&] {
    TraceScope scope;
    if (use_simulator && !use_simulator->empty())
      fail(logged, "Not support in simulator environment, please set target in init_runtime!");
    if (!vexa_runtime) fail(logged, "The runtime has not been initialized, please call init_runtime first!");
    if (!vexa_runtime->get_graph_is_built()) {
      if (!ensure_vexa_model()) fail(logged, "VEXA model is None, please load model first!");
      vexa_runtime->build_graph(std::string_view(*vexa_model));
    }
    return vexa_runtime->get_sdk_version().banner;
  });
}

}  // namespace vexa
