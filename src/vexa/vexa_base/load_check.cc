/*
 * Produces reference data for a graph: random inputs are generated from the metadata records, the
 * graph is run on them in a session, and feed, outputs and raw inputs are saved as value files.
 * The to_value overloads build the Value form those files hold, and array_map_of and array_list_of
 * turn such a Value back into arrays, refusing other content. Inputs are keyed by name, whereas
 * outputs are known only by their position in the list.
 */
#include "vexa/vexa_base/load_check.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/session/ir/ir_session.h"
#include "support/format.h"
#include "support/npy.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/vexa_base/value_file.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

std::string in_dir(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : path_join(dir, name);
}

}  // namespace

OnnxCheckResult onnx_check(IRGraph& ir, const Map& inputs_meta, const std::string& dir) {
  OnnxCheckResult r;
  for (const auto& [name, rec] : inputs_meta.at("attrs").as_map()) {
    // The attrs map also describes the outputs; they get no generated data.
    if (rec.as_map().at("is_output").truthy()) continue;
    // One call yields both the fed and the raw form, and both are stored under the same name, so
    // the two maps always have the same keys.
    auto [feed, raw] = create_random_data(rec.as_map());
    r.onnx_inputs.insert_or_assign(name, std::move(feed));
    r.ori_inputs.insert_or_assign(name, std::move(raw));
  }
  const Session sess(ir);
  r.outputs = sess.run(r.onnx_inputs);
  // The empty QuantTab means that this path writes no QAT file.
  _save_inputs_and_outputs(r.onnx_inputs, r.outputs, r.ori_inputs, QuantTab(), dir);
  return r;
}

void _save_inputs_and_outputs(const ArrayMap& onnx_inputs, const std::vector<Array>& ori_outputs,
                              const ArrayMap& ori_inputs, const QuantTab& qat_inf, const std::string& dir) {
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

// An entry that is no array fails the whole conversion, so a caller never gets a partial map; an
// empty map is valid. The text in what only names the source in the message.
ArrayMap array_map_of(const Value& v, std::string_view what) {
  if (!v.is_map()) fail("The {} does not hold a map of arrays!", what);
  ArrayMap out;
  for (const auto& [k, a] : v.as_map()) {
    if (!a.is_array()) fail("The {} does not hold a map of arrays!", what);
    out.insert_or_assign(k, a.as_array());
  }
  return out;
}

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
