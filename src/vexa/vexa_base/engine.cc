// Engine set-up, construction and release.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>

#include "support/files.h"
#include "support/format.h"
#include "vexa/import_verifier/random_data.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/qmath/fp16_ops.h"
#include "vexa/rules/common/rule.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_compiler/vexa_compiler.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/version.h"
#include "vexa/vexa_platform/vexa_platform.h"
#include "vexa/vexa_runtime/vexa_runtime.h"

#ifndef VEXA_DOWNLOAD_URL
#define VEXA_DOWNLOAD_URL ""
#endif
#ifndef VEXA_ISSUE_URL
#define VEXA_ISSUE_URL ""
#endif

namespace vexa {

namespace {

// Only the exact text "1" counts; an unset variable, "true" or "01" gives false.
bool read_gen_model() {
  const char* v = std::getenv("GEN_MODEL");
  return v && std::string_view(v) == "1";
}

// Read while the library loads.
const bool kDisableVexac = read_gen_model();

// The folder above the one holding the module that carries the engine: for the Python
// package, the folder that holds the package folder "vexa".
std::string installation_root() {
  // dladdr on this function's own address finds the library or program it was linked into. Without
  // a name for it, a made-up file in the working directory stands in, so the steps below still
  // have a last component to drop.
  Dl_info info{};
  std::filesystem::path module;
  if (dladdr(reinterpret_cast<void*>(&installation_root), &info) && info.dli_fname && *info.dli_fname)
    module = info.dli_fname;
  else
    module = std::filesystem::current_path() / "module";
  // With ".." added the path is shortened as text only, without following links:
  // "/opt/py/vexa/engine.so" becomes "/opt/py/vexa/.." and then "/opt/py/".
  std::error_code ec;
  std::filesystem::path root = std::filesystem::absolute(module, ec).parent_path() / "..";
  return root.lexically_normal().generic_string();
}

}  // namespace

bool debug_disable_vexac() { return kDisableVexac; }
std::string_view upgrade_download_url() { return VEXA_DOWNLOAD_URL; }
std::string_view upgrade_issue_url() { return VEXA_ISSUE_URL; }

// Gives the rules their answers as callbacks. The convolution query copies the rule's shape field
// by field into the compiler's own argument type, so a field added to one has to be added here
// too.
RuleQueries engine_rule_queries() {
  return {.conv_layout =
              [](const rules::ConvLayoutShape& c) {
                return VEXACompiler::if_insert_tp_for_conv({.target = c.target,
                                                            .conv_dtype = c.conv_dtype,
                                                            .input_shape = c.input_shape,
                                                            .output_shape = c.output_shape,
                                                            .group = c.group,
                                                            .kernel_size = c.kernel_size,
                                                            .strides = c.strides,
                                                            .dilations = c.dilations,
                                                            .pads = c.pads});
              },
          .float16_ops = get_want_need_fp16};
}

// The first parameter has no name and no effect: root_dir comes from installation_root instead.
// What is set here for one model (ir_opset, the temporary folder) is set again by
// _renew_after_release, so a new per-model field needs its start value in both places.
VEXABase::VEXABase(const std::string& /*root_dir*/, Value verbose_arg) {
  install_op_extension_hooks();  // graphs see the custom operator types
  // Constant folding feeds the model's inputs with the load check's data.
  set_fold_input_data([](const std::string& name, const Map& attr, const Shape& shape, int64_t it) {
    // Folding needs only the first member of the returned pair.
    return create_random_data(attr, shape, it, name).first;
  });
  make_temp_dir();
  root_dir = installation_root();
  toolkit_version = vexa::toolkit_version();
  VEXALog::i("vexa-lumora2 version: " + toolkit_version);
  verbose = std::move(verbose_arg);
  ir_opset = IR_OPSET;
  tf_ver = {"1.12.0", "2.14.0"};
  // A truthy `verbose` turns the checks on only when VEXALog::release() is false, while the text
  // "debug" turns them on in either case.
  check = (!VEXALog::release() && verbose.truthy()) || (verbose.is_text() && verbose.as_text() == "debug");
  debug_convert_skip = DEBUG_CONVERT_SKIP;
}

VEXABase::~VEXABase() = default;

// Ends the work on the current model. An empty temp_dir is afterwards the mark of a released
// engine, on which _renew_released_for_load relies. The configuration in `args` is not touched
// here, nor are fields such as vexa_model and source_files, which _renew_after_release clears at
// the next load.
void VEXABase::release() {
  error_catch([&] {
    TraceScope scope;
    // Left alone on x86-64 Windows hosts, whose machine name is "AMD64".
    std::string machine = platform_machine();
    for (char& c : machine) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (machine != "amd64") ::unsetenv("VEXA_LOG_LEVEL");
    // The path lies inside temp_dir, so it is dropped before the folder is.
    check_vexa_path.reset();
    // The runtime goes first, while the temporary folder, the graph and the simulator still exist.
    _release_vexa_runtime();
    temp_dir.reset();
    simulator.reset();  // before the graph it borrows
    ir.reset();
    inputs_dropped.clear();
    qat_inf.clear();
    quantizer.reset();
    input_feed.reset();
    ori_inputs.reset();
    ori_outputs.reset();
  });
}

// Used by the constructor and again after a release. Emplacing replaces a folder still held, so
// check_vexa_path must be taken anew from the new one.
void VEXABase::make_temp_dir() {
  temp_dir.emplace("vexa-");
  check_vexa_path = temp_dir->file("check.vexa");
  remove_dead_temporaries();  // what killed processes left there
}

// True, with an error logged, when the temporary folder has vanished under the engine. An engine
// that holds no folder, as after release(), gives false. `loc` makes the message carry the
// caller's place.
bool VEXABase::report_temp_dir_gone(std::source_location loc) const {
  // An empty text means the folder is still there; otherwise the text is the part of the sentence
  // that follows "temporary folder".
  const std::string gone = temp_dir ? temp_dir->gone() : std::string();
  if (gone.empty()) return false;
  VEXALog::e(fmt::format("The engine's temporary folder {}, and the built model with it. Call release(), then "
                         "config, load and build the model again!",
                         gone),
             false, loc);
  return true;
}

// Brings the per-model state back to its start for the next load. It must run only on a released
// engine, since it clears vexa_model and replaces the temporary folder without asking;
// _renew_released_for_load makes that check.
void VEXABase::_renew_after_release() {
  make_temp_dir();
  ori_model_path.reset();
  source_files.clear();
  inputs_meta = Map();
  qat_inf.clear();
  hybrid_model_flag = false;
  load_model_in_npu = false;
  dynamic_shapes = Value();
  loaded_user_names = {};
  dynamic_diff_multi_onnx.reset();
  ir_opset = IR_OPSET;
  expand_batch_size = 1;
  init_runtime_par = Map();
  vexa_path_exported.reset();
  vexa_path_cut.reset();
  dyn_check_onnx_paths.clear();
  use_simulator.reset();
  vexa_model.reset();
  board_input_storage.reset();
  n_tips_data_format.reset();
}

// Either refuses the load, does nothing, or renews the engine: refused while a built model is
// held, nothing for an engine that was not released or has no configuration, renewed after a
// release.
void VEXABase::_renew_released_for_load() {
  // The built model's quantiser, device model and runtimes stay with it until release: a load
  // would mix two models in one engine.
  std::error_code ec;
  // The temp_dir test lets a released engine through: vexa_model may still be set then, and
  // without the test the next load would be refused. A check.vexa file on disk counts as a built
  // model even when the other two are empty.
  if (temp_dir && (quantizer || vexa_model || (check_vexa_path && std::filesystem::exists(*check_vexa_path, ec))))
    fail(logged,
         "The engine holds {}: no other model is loaded into it. Call release() first, then config and load the "
         "next model!",
         ori_model_path ? fmt::format("the built model of '{}'", *ori_model_path) : std::string("a built model"));
  // With the folder still open there was no release, so the state is kept as it is.
  if (temp_dir || !args) return;
  // The configuration as the last config call left it, before the earlier load's own edits.
  if (!committed_config.empty()) args = std::make_shared<ConfigArgs>(committed_config);
  // Comes after the new `args`, which it leaves alone.
  _renew_after_release();
}

// Logs the text line by line as errors, then the advice as a warning. Empty lines are skipped, so
// an empty text logs the advice alone, which the evaluations use for an empty profile.
void VEXABase::_print_traceback(std::string_view traceback_info) {
  size_t start = 0;
  while (start <= traceback_info.size()) {
    size_t end = traceback_info.find('\n', start);
    // The last piece has no newline; `start` then becomes size + 1 and ends the loop.
    if (end == std::string_view::npos) end = traceback_info.size();
    const std::string_view piece = traceback_info.substr(start, end - start);
    if (!piece.empty()) VEXALog::e(piece, false);
    start = end + 1;
  }
  std::string hint =
      "If you can't handle this error, please try updating to the latest version of the lumora2 and runtime from:\n";
  hint += "  " + std::string(upgrade_download_url()) + "\n";
  hint +=
      "  If the error still exists in the latest version, please collect the corresponding error logs and the model,\n";
  hint += "  convert script, and input data that can reproduce the problem, and then submit an issue on:\n";
  hint += "  " + std::string(upgrade_issue_url());
  VEXALog::w(hint, false);
}

void VEXABase::add_source_file(std::string what, const std::string& path) {
  add_source_files({{std::move(what), path}});
}

// Records files the engine has read, so that _source_target_refusal can keep them from being
// overwritten. Paths are compared as absolute, normalized text: "m.onnx" and "./m.onnx" are one
// file, and the first description given for it stays.
void VEXABase::add_source_files(std::vector<SourceFile> files) {
  // Filled from the earlier files and added to below, so it catches repeats within `files` too.
  std::unordered_set<std::string> known;
  for (const SourceFile& s : source_files) known.insert(s.path);
  for (SourceFile& f : files) {
    std::error_code ec;
    std::string abs = std::filesystem::absolute(f.path, ec).lexically_normal().generic_string();
    // When no absolute path can be made, the path is kept as given rather than lost.
    if (ec) abs = f.path;
    if (!known.insert(abs).second) continue;
    source_files.push_back({std::move(f.what), std::move(abs)});
  }
}

// Returns the reason for refusing, or an empty text when no target is a file the engine read.
std::string VEXABase::_source_target_refusal(std::string_view call, const std::vector<std::string>& targets) const {
  // The same file by device and inode, whatever its name: each file looked up once.
  const auto id = [](const std::string& path) -> std::optional<std::pair<dev_t, ino_t>> {
    struct stat st {};
    // stat follows links, so a target that links to a source is recognised. A path that cannot be
    // looked up has no identity.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair(st.st_dev, st.st_ino);
  };
  std::vector<std::pair<const std::string*, std::pair<dev_t, ino_t>>> present;
  // A target that does not exist yet cannot be a source, so only existing ones are kept; with none
  // left, the sources need no lookup.
  for (const std::string& target : targets)
    if (const auto t = id(target)) present.emplace_back(&target, *t);
  if (present.empty()) return {};
  std::vector<const SourceFile*> sources;
  for (const SourceFile& s : source_files) sources.push_back(&s);
  // `sources` holds pointers, so this entry has to live until the message is formatted.
  const SourceFile model{"the model file", ori_model_path.value_or("")};
  if (ori_model_path) sources.push_back(&model);
  std::vector<std::optional<std::pair<dev_t, ino_t>>> ids;
  for (const SourceFile* s : sources) ids.push_back(id(s->path));
  // A source that is gone has an empty id, which never equals a target's.
  for (const auto& [target, t] : present)
    for (size_t k = 0; k < sources.size(); ++k)
      if (ids[k] == t)
        return fmt::format("{} would write '{}', which is {} '{}' this engine read: please choose another path!", call,
                           *target, sources[k]->what, sources[k]->path);
  return {};
}

// Meant to run before anything is written. Each target is first tested by itself, for being a
// folder and for write_refusal, and only then are all of them compared with the files read. For a
// folder "out" and the example name "m.vexa" the message suggests "out/m.vexa".
void VEXABase::_check_write_targets(std::string_view call, const std::vector<std::string>& targets,
                                    std::string_view example_name, std::source_location loc) const {
  for (const std::string& file : targets) {
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec))
      VEXALog::raise(fmt::format("{} writes a file, but '{}' is a folder: give the path of the file to write, for "
                                 "example '{}'!",
                                 call, file, path_join(file, example_name)),
                     loc);
    // An empty text from write_refusal means there is no objection.
    if (const std::string why = write_refusal(file); !why.empty()) VEXALog::raise(why, loc);
  }
  if (const std::string why = _source_target_refusal(call, targets); !why.empty()) VEXALog::raise(why, loc);
}

// Without a check_dir the bare name is returned, which is relative to the working directory.
std::string VEXABase::check_file(std::string_view name) const {
  return check_dir.empty() ? std::string(name) : path_join(check_dir, name);
}

}  // namespace vexa
