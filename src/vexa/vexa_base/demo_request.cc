// demo_emitter: the preconditions and the configuration of the C++ demo project generator.
#include <filesystem>

#include "support/files.h"
#include "support/format.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Number of model inputs: the graph's, or, for a loaded device model, the input records
// of the per-input description.
size_t model_input_count(const IRGraph* ir, const Map& inputs_meta) {
  if (ir) return ir->inputs.size();
  size_t n = 0;
  if (const auto it = inputs_meta.find("attrs"); it != inputs_meta.end() && it->second.is_map())
    for (const auto& [name, rec] : it->second.as_map())
      if (rec.is_map() && rec.as_map().contains("is_output") && !rec.as_map().at("is_output").truthy()) ++n;
  return n;
}

}  // namespace

int VEXABase::demo_emitter(const std::string& output_folder, const Value& inputs, const Value& overwrite) {
  return error_catch([&] { return demo_emitter_impl(output_folder, inputs, overwrite); });
}

int VEXABase::demo_emitter_impl(const std::string& output_folder, Value inputs, const Value& overwrite) {
  TraceScope scope;
  namespace fs = std::filesystem;
  if (!vexa_path_exported) {
    VEXALog::w("Please call 'export_vexa' first! skip demo_emitter!");
    return -1;
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(output_folder, ec))) {
    if (overwrite == Value(false) && overwrite.is_bool()) {
      VEXALog::w(fmt::format("The output_folder '{}' already exists, please set 'overwrite=True', skip demo_emitter!",
                             output_folder));
      return -1;
    }
    if (overwrite.truthy()) {
      // Only a folder this call made earlier is removed, never anything else.
      if (fs::is_symlink(fs::symlink_status(output_folder, ec)) || !fs::is_directory(output_folder, ec) ||
          !fs::exists(path_join(output_folder, kDemoMarker), ec)) {
        VEXALog::w(fmt::format(
            "The output_folder '{}' already exists and is not a demo project made by demo_emitter, it is not "
            "removed, skip demo_emitter!",
            output_folder));
        return -1;
      }
    }
  }

  if (!inputs.is_none()) {
    if (inputs.is_text()) inputs = List{inputs};
    const std::vector<Value> entries = inputs.is_tuple() ? inputs.as_tuple() : inputs.as_list();
    const size_t want = model_input_count(ir.get(), inputs_meta);
    if (entries.size() != want) fail(logged, "Feed {} inputs, but the model has {} inputs!", entries.size(), want);
    for (const Value& e : entries)
      if (!e.is_text() || !fs::exists(e.as_text(), ec)) fail(logged, "The input file '{:s}' not found!", e);
    inputs = List(entries);
  }

  Map cpp_gen_cfg;
  cpp_gen_cfg.insert_or_assign("path", path_dirname(*vexa_path_exported));
  cpp_gen_cfg.insert_or_assign("inputs", inputs);
  cpp_gen_cfg.insert_or_assign("vexa_name", path_basename(*vexa_path_exported));
  cpp_gen_cfg.insert_or_assign("output_folder", output_folder);
  // The project generator (template copy, input data, golden outputs, build files; it
  // removes an earlier demo output of an existing folder with overwrite true, and marks the
  // folders it makes with kDemoMarker) is not part of this toolkit yet: nothing is removed
  // or written.
  fail(logged, "The C++ demo project generator is not available in this version of the toolkit!");
}

}  // namespace vexa
