/*
 * Makes the inputs of a load check, runs the converted graph on them and stores what was fed and
 * produced. In onnx_check the inputs come from check_inputs, go through a Session and end with its
 * outputs in _save_inputs_and_outputs, which turns them into Values with to_value; array_map_of
 * and array_list_of go the other way and refuse anything that is not made of arrays. One
 * process-wide settings object decides whether the raw inputs are also exported as a dataset.
 */
#include "vexa/import_verifier/load_check.h"

#include <cstdlib>

#include "evaluator/ir/ir_session.h"
#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "vexa/import_verifier/value_file.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {

namespace {

std::string in_dir(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : path_join(dir, name);
}

}  // namespace

// Null has to be ruled out first, because a string_view must not be made from a null pointer. The
// match is exact: "1" gives true, while "01", "true" and "" give false.
bool use_qz_caffe_of(const char* env_value) { return env_value && std::string_view(env_value) == "1"; }

// The reference is to one object shared by the whole process, so a write through it changes every
// later check. The environment is read in the first call only; setting the variable afterwards has
// no effect.
LoadCheckSettings& load_check_settings() {
  static LoadCheckSettings settings{use_qz_caffe_of(std::getenv("USE_QZ_CAFFE")), GEN_DATASET};
  return settings;
}

std::pair<ArrayMap, ArrayMap> check_inputs(const Map& inputs_meta) {
  std::pair<ArrayMap, ArrayMap> out;
  for (const auto& [name, rec] : inputs_meta.at("attrs").as_map()) {
    // Output records stand in the same map as the inputs and take no data. Both maps receive the
    // same names in the same order, so a feed and its raw value can be paired by name.
    if (rec.as_map().at("is_output").truthy()) continue;
    auto [feed, raw] = create_random_data(rec.as_map(), {}, 0, name);
    out.first.insert_or_assign(name, std::move(feed));
    out.second.insert_or_assign(name, std::move(raw));
  }
  return out;
}

std::vector<std::string> session_output_names(const Session& sess, size_t n, std::string_view source) {
  const auto& outs = sess.get_outputs();
  // This guards the indexing below. With three graph outputs and n = 2 the first two names come
  // back; with n = 4 the check ends here.
  if (outs.size() < n) fail("The converted graph has {} outputs, the {} {}!", outs.size(), source, n);
  std::vector<std::string> names;
  for (size_t j = 0; j < n; ++j) names.push_back(outs[j].name);
  return names;
}

std::vector<std::optional<Array>> optional_arrays(const std::vector<Array>& arrays) {
  return {arrays.begin(), arrays.end()};
}

OnnxCheckResult onnx_check(IRGraph& ir, const Map& inputs_meta, const std::string& dir) {
  OnnxCheckResult r;
  std::tie(r.onnx_inputs, r.ori_inputs) = check_inputs(inputs_meta);
  const Session sess(ir);
  r.outputs = sess.run(r.onnx_inputs);
  _save_inputs_and_outputs(r.onnx_inputs, r.outputs, r.ori_inputs, QuantTab(), dir);
  return r;
}

void _save_inputs_and_outputs(const ArrayMap& onnx_inputs, const std::vector<Array>& ori_outputs,
                              const ArrayMap& ori_inputs, const QuantTab& qat_inf, const std::string& dir) {
  if (load_check_settings().gen_dataset) {
    std::string line;
    // The raw values are exported, not the normalised feed. The list is written after the arrays
    // it names; inputs a and b, if their stems are unchanged, give the line "a.npy  b.npy  " with
    // two spaces after each name.
    for (const auto& [name, a] : ori_inputs) {
      const std::string file = tensor_file_stem(name) + ".npy";
      save_npy(in_dir(dir, file), a);
      line += file + "  ";
    }
    write_file_atomic(in_dir(dir, kCheckDatasetList), line + "\n");
  }
  save_value_file(in_dir(dir, kCheckOnnxInputs), to_value(onnx_inputs));
  save_value_file(in_dir(dir, kCheckOriOutputs), to_value(ori_outputs));
  if (!ori_inputs.empty()) save_value_file(in_dir(dir, kCheckOriInputs), to_value(ori_inputs));
  if (!qat_inf.empty()) {
    Map records;
    for (const auto& [name, rec] : qat_inf) records.insert_or_assign(name, rec);
    save_value_file(in_dir(dir, kCheckQatInf), Value(records));
  }
}

Value to_value(const ArrayMap& m) {
  Map out;
  for (const auto& [k, a] : m) out.insert_or_assign(k, a);
  return out;
}

Value to_value(const std::vector<Array>& l) {
  List out;
  for (const Array& a : l) out.emplace_back(a);
  return out;
}

ArrayMap array_map_of(const Value& v, std::string_view what) {
  if (!v.is_map()) fail("The {} does not hold a map of arrays!", what);
  ArrayMap out;
  for (const auto& [k, a] : v.as_map()) {
    if (!a.is_array()) fail("The {} does not hold a map of arrays!", what);
    out.insert_or_assign(k, a.as_array());
  }
  return out;
}

// The order of the list is kept, since outputs are identified by position alone.
std::vector<Array> array_list_of(const Value& v, std::string_view what) {
  if (!v.is_list()) fail("The {} does not hold a list of arrays!", what);
  std::vector<Array> out;
  for (const Value& a : v.as_list()) {
    if (!a.is_array()) fail("The {} does not hold a list of arrays!", what);
    out.push_back(a.as_array());
  }
  return out;
}

}  // namespace vexa
