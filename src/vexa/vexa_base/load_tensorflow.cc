// Loading a TensorFlow frozen graph: the version check, the path and argument checks, the
// QAT weight ranges of the graph as read, the graph kept in the temporary directory, the
// conversion (a failure of which warns and answers -1), the input and output order, the
// QAT information re-keyed onto the converted Conv weights, IR creation and the frozen-graph
// load check.
#include <filesystem>
#include <string>

#include "platform/frameworks/frameworks.h"
#include "support/files.h"
#include "support/format.h"
#include "vexa/host_utils/versions.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/vexa_base/loaders.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The name without its last "/"-separated component ("" for a name without "/").
std::string parent_name(const std::string& name) {
  const size_t p = name.rfind('/');
  return p == std::string::npos ? std::string() : name.substr(0, p);
}

// A missing attribute gives 0, and so does one that holds another type, since protobuf returns the
// default for a oneof member that is not set.
int64_t attr_int(const tensorflow::NodeDef& n, const char* key) {
  const auto it = n.attr().find(key);
  return it == n.attr().end() ? 0 : it->second.i();
}

bool attr_bool(const tensorflow::NodeDef& n, const char* key) {
  const auto it = n.attr().find(key);
  return it != n.attr().end() && it->second.b();
}

// The vector is empty both for a node without a "value" attribute and for a tensor with no
// float_val entries. The caller tells these apart from a node that was not found by wrapping the
// result in an optional.
std::vector<double> float_values(const tensorflow::NodeDef& n) {
  const auto it = n.attr().find("value");
  std::vector<double> out;
  if (it != n.attr().end())
    for (float f : it->second.tensor().float_val()) out.push_back(f);
  return out;
}

List list_of(const std::vector<double>& v) {
  List out;
  for (double x : v) out.emplace_back(x);
  return out;
}

// Names the first output of each node in TensorFlow's "node:index" form: "input" becomes
// "input:0".
std::vector<std::string> tensor_names(const std::vector<std::string>& nodes) {
  std::vector<std::string> out;
  for (const std::string& n : nodes) out.push_back(n + ":0");
  return out;
}

// The caller must have checked that the value is a list. The word in what, "input" or "output",
// serves the error message alone.
std::vector<std::string> texts_of(const Value& list, std::string_view what) {
  std::vector<std::string> out;
  for (const Value& v : list.as_list()) {
    if (!v.is_text()) fail("The {} name {} is no text!", what, repr(v));
    out.push_back(v.as_text());
  }
  return out;
}

}  // namespace

// Collects the ranges of the fake-quantisation nodes that act on Conv weights. The bool turns true
// at the first FakeQuantWithMinMaxVars node of any use, so it can be true with an empty table.
// Each such node scans the whole graph several times, so the cost grows with their number times
// the node count.
std::pair<bool, QuantTab> gen_qat_conv_weight_inf(const tensorflow::GraphDef& pb_graph) {
  bool qat = false;
  QuantTab qat_inf;
  for (const tensorflow::NodeDef& f : pb_graph.node()) {
    if (f.op() != "FakeQuantWithMinMaxVars") continue;
    qat = true;
    bool conv_use = false;
    for (const tensorflow::NodeDef& n : pb_graph.node()) {
      if (n.op() != "Conv2D" && n.op() != "DepthwiseConv2dNative") continue;
      // The comparison is on the exact text, so an input written with an output index, such as
      // "fq:1", or as a control input, "^fq", does not count as a use.
      if (std::find(n.input().begin(), n.input().end(), f.name()) != n.input().end()) {
        conv_use = true;
        break;
      }
    }
    const std::string producer = f.input_size() > 0 ? f.input(0) : std::string();
    // Together the two flags sort the producers. An Identity leaves identity true and a Mul sets
    // mul, so both are kept; a Relu clears identity and leaves mul false, so its fake-quantisation
    // node is passed over. A producer that no node is named after counts as an Identity.
    bool identity = true, mul = false;
    for (const tensorflow::NodeDef& n : pb_graph.node()) {
      if (n.name() != producer) continue;
      if (n.op() != "Identity") identity = false;
      if (n.op() == "Mul") {
        mul = true;
        break;
      }
    }
    if (!conv_use || (!identity && !mul)) continue;

    // The range inputs are looked up one name level higher: an input "conv/wq/min/read" leads to
    // the node "conv/wq/min", whose "value" attribute is then read.
    const std::string min_name = parent_name(f.input_size() > 1 ? f.input(1) : std::string());
    const std::string max_name = parent_name(f.input_size() > 2 ? f.input(2) : std::string());
    const int64_t num_bits = attr_int(f, "num_bits");
    const bool narrow_range = attr_bool(f, "narrow_range");
    // The optionals separate a constant that was not found, which fails below, from one that was
    // found without values, which is recorded as an empty list.
    std::optional<std::vector<double>> min_v, max_v;
    for (const tensorflow::NodeDef& n : pb_graph.node()) {
      if (n.name() == min_name) min_v = float_values(n);
      if (n.name() == max_name) max_v = float_values(n);
      // The search stops when both ranges hold values, not merely when both nodes were seen, so a
      // later node of the same name can still replace an empty one.
      if (min_v && max_v && !min_v->empty() && !max_v->empty()) break;
    }
    if (!min_v) fail("The fake-quantisation node '{}' has no min constant '{}'!", f.name(), min_name);
    if (!max_v) fail("The fake-quantisation node '{}' has no max constant '{}'!", f.name(), max_name);
    // The key has to be a piece of the converted weight's name, because update_weight_quant_info
    // finds the record by substring. A node named "conv1/weights_quant/fq" is stored under its own
    // name, others under their producer's.
    const std::string key = f.name().find("weights_quant") != std::string::npos ? f.name() : producer;
    QuantRecord rec;
    rec.insert_or_assign("min", list_of(*min_v));
    rec.insert_or_assign("max", list_of(*max_v));
    rec.insert_or_assign("dtype", "int" + std::to_string(num_bits));
    rec.insert_or_assign("narrow_range", narrow_range);
    // Two fake-quantisation nodes with the same producer share a key, and the later one in the
    // graph replaces the earlier.
    qat_inf.insert_or_assign(key, std::move(rec));
  }
  // The move is needed because a named local placed in a braced result would be copied.
  return {qat, std::move(qat_inf)};
}

// Rebuilds the list in the order of name_list: entries b, a with the names a, b come out as a, b.
// An entry that is not named is dropped, a name without an entry adds nothing, and a name given
// twice adds its entry twice.
void reorder_io(onnx::ModelProto& model, const std::vector<std::string>& name_list, bool is_input) {
  auto* list = is_input ? model.mutable_graph()->mutable_input() : model.mutable_graph()->mutable_output();
  std::vector<onnx::ValueInfoProto> holding;
  // Entries are taken from the back, which is where RemoveLast works. That leaves holding in
  // reverse order, which does no harm since the list is refilled by name.
  while (!list->empty()) {
    holding.push_back(std::move(*list->rbegin()));
    list->RemoveLast();
  }
  for (const std::string& name : name_list)
    for (const onnx::ValueInfoProto& e : holding)
      if (e.name() == name) *list->Add() = e;
}

// Moves each record from its TensorFlow name to the name of the Conv weight that contains it: the
// record for "conv1/w" goes to a weight "conv1/w/read:0". A Conv whose weight matches no key ends
// the conversion, so the table must cover every Conv.
void update_weight_quant_info(const onnx::ModelProto& onnx_model, QuantTab& qat_inf) {
  for (const onnx::NodeProto& node : onnx_model.graph().node()) {
    if (node.op_type() != "Conv") continue;
    const std::string w = node.input_size() > 1 ? node.input(1) : std::string();
    std::optional<std::string> key;
    for (const auto& [k, rec] : qat_inf)
      if (w.find(k) != std::string::npos) {
        // The first match in the table's order wins. The key is copied out, and the loop left,
        // before the table is changed, so no iterator or reference into it outlives the change.
        key = k;
        break;
      }
    if (!key) fail(logged, "The {} dismatch name in QAT information !", w);
    // Copied first, because storing under the new name and erasing the old one both change the
    // table.
    QuantRecord rec = qat_inf.at(*key);
    qat_inf.insert_or_assign(w, std::move(rec));
    // When the weight already has the key's name, erasing would remove the record just stored.
    if (*key != w) qat_inf.erase(*key);
  }
}

// The text in missing is a format string with one placeholder for the path, filled at run time, so
// each loader can word its own message. The checks run from existence to suffix, and the path is
// read as text once is_text has held.
std::string checked_model_path(const Value& path, std::string_view missing, std::string_view extension) {
  std::error_code ec;
  if (!path.is_text() || !std::filesystem::exists(path.as_text(), ec))
    fail(logged, "{}", fmt::format(fmt::runtime(missing), fmt::format("{:s}", path)));
  if (const std::string why = file_refusal(path.as_text(), "the model"); !why.empty()) fail(logged, "{}", why);
  if (!path.as_text().ends_with(extension))
    fail(logged, "The extension of '{}' is not '{}', please check if the model is correct!",
         path_basename(path.as_text()), extension);
  return path.as_text();
}

std::string tensorflow_missing(std::string_view call, const std::string& import_error, std::string_view way) {
  return fmt::format(
      "TensorFlow cannot be imported by {} ({}): {} needs it and its ONNX converter tf2onnx, which are not installed "
      "with the toolkit (Debian has neither). Convert the model to ONNX where they are installed ({}) and load that "
      "with load_onnx!",
      frameworks::kPython, import_error, call, way);
}

// Gives warnings and the trace but does not end the load: the caller still has to return -1.
void warn_tf_load_failure(std::string_view kind, const std::string& path, const std::string& tf_version,
                          const std::string& trace) {
  VEXALog::w(fmt::format("Catch exception when loading {} model: {}!", kind, path));
  VEXALog::w(fmt::format(
      "Make sure that the tensorflow version of '{}' is consistent with the installed tensorflow version '{}'!", path,
      tf_version));
  VEXABase::_print_traceback(trace);
}

int VEXABase::tf_ver_check(const Value& tflite) {
  return error_catch([&] { return tf_ver_check_impl(tflite); });
}

// Both pointers may be null. A caller that passes import_error gets the reason there and words the
// failure itself; without it the pip advice is logged here. The result is -1 when TensorFlow
// cannot be imported, while a version outside the range gives a warning and 0.
int VEXABase::tf_ver_check_impl(const Value& tflite, std::string* installed, std::string* import_error) {
  TraceScope scope;
  const frameworks::TfProbe probe = frameworks::seams().tf_probe();
  // Filled before the import result is looked at, so the caller has the probe's version text on
  // either outcome.
  if (installed) *installed = probe.version;
  // The supported range follows the interpreter that hosts TensorFlow.
  if (probe.python_minor) tf_ver.at(1) = frameworks::tf_highest_for_python_minor(probe.python_minor);
  if (!probe.importable && import_error) {
    *import_error = probe.error.empty() ? std::string("no reason given") : probe.error;
    return -1;
  }
  if (!probe.importable) {
    VEXALog::w("'import tensorflow' failed! Please use the following command to reinstall it:");
    VEXALog::w(fmt::format("  pip3 install 'tensorflow>={},<={}'", tf_ver.at(0), tf_ver.at(1)));
    VEXALog::w(
        fmt::format("In addition, it is recommended that the TensorFlow version is consistent with the "
                    "version of\n                the {} model to avoid the model cannot be parsed.",
                    tflite.truthy() ? "tflite" : "pb"));
    return -1;
  }
  const std::string& v = probe.version;
  try {
    // Both bounds are inclusive. version_compare throws a ValueError for text it cannot place,
    // which is why the two tests share one try block.
    if (version_compare(v, tf_ver.at(0)) < 0 || version_compare(v, tf_ver.at(1)) > 0)
      VEXALog::w(
          fmt::format("The installed TensorFlow version {} is not in the range of {} ~ {}.\n                It "
                      "is recommended to be within this range, otherwise the model conversion may fail.",
                      v, tf_ver.at(0), tf_ver.at(1)));
    // Independent of the test above: 2.9.0 gets this warning even when it lies within the
    // supported range.
    if (version_compare(v, "2.8.2") >= 0 && version_compare(v, "2.11.1") <= 0)
      VEXALog::w(
          fmt::format("The installed TensorFlow version {} may cause exceptions!\n                Please avoid "
                      "installing versions between 2.8.2 ~ 2.11.1!",
                      v));
  } catch (const ValueError&) {
    // A release text such as a local build tag cannot be placed in the ranges: the check
    // only warns, so it says so and lets the load go on.
    VEXALog::w(fmt::format("The installed TensorFlow version {} cannot be compared with the supported range {} ~ {}!",
                           repr(Value(v)), tf_ver.at(0), tf_ver.at(1)));
  }
  return 0;
}

int VEXABase::load_tensorflow(const Value& tf_pb, const Value& inputs, const Value& input_size_list,
                              const Value& outputs, const Value& input_is_nchw) {
  return error_catch([&] { return load_tensorflow_impl(tf_pb, inputs, input_size_list, outputs, input_is_nchw); });
}

// TensorFlow is probed before the path is looked at, so a missing installation is reported ahead
// of a wrong file name. A conversion that throws gives a warning and -1, except for a refusal by
// the ONNX checker.
int VEXABase::load_tensorflow_impl(const Value& tf_pb, const Value& inputs, const Value& input_size_list,
                                   const Value& outputs, const Value& input_is_nchw_arg) {
  TraceScope scope;
  _renew_released_for_load();
  std::string tf_version, import_error;
  // The false value would choose "pb" in the import advice; since import_error is passed, that
  // advice is not logged and the message below takes its place.
  if (tf_ver_check_impl(Value(false), &tf_version, &import_error) != 0) {
    VEXALog::e(tensorflow_missing("load_tensorflow", import_error,
                                  "python3 -m tf2onnx.convert --graphdef model.pb --inputs <input>:0 --outputs "
                                  "<output>:0 --output model.onnx"),
               false);
    return -1;
  }
  const std::string path = checked_model_path(tf_pb, "Model file {} does not exist!", ".pb");
  if (!inputs.is_list()) fail(logged, "The inputs {} must be a list!", inputs);
  VEXALog::w("The inputs name should be a tensor name instead of node name");
  if (!outputs.is_list()) fail(logged, "The outputs {} must be a list!", outputs);
  if (!is_list_of_lists(input_size_list))
    fail(logged, "The input_size_list {} must be a list of list!", input_size_list);
  const bool input_is_nchw = input_is_nchw_arg.truthy();

  // The skip is tried for a single input only, and the shapes are converted for it just in that
  // case.
  if (inputs.as_list().size() == 1 && _debug_convert_skip(path, shapes_of(input_size_list))) return 0;

  tensorflow::GraphDef graph;
  if (!graph.ParseFromString(read_file(path, "the model")))
    fail("The file {} holds no valid TensorFlow GraphDef!", path);
  // Has to be read from the GraphDef, where the fake-quantisation nodes still carry their
  // TensorFlow names; the records move to the ONNX weight names after the conversion.
  auto [is_qat, inf] = gen_qat_conv_weight_inf(graph);
  qat_inf = std::move(inf);
  // TensorFlow 1.x's graph transforms belong to TensorFlow itself, which is not hosted here.
  const std::string pb_file = temp_dir->path() + "/optimized_tf.pb";
  // Written for the load check at the end, which runs this file against the IR.
  write_file_atomic(pb_file, graph.SerializeAsString());

  // Declared outside the try block so that the handler can still take the trace from it.
  TraceScope region("conversion");
  try {
    frameworks::GraphDefConvert req;
    req.graph_def = graph.SerializeAsString();
    req.input_names = tensor_names(texts_of(inputs, "input"));
    req.output_names = tensor_names(texts_of(outputs, "output"));
    const List& sizes = input_size_list.as_list();
    // Fewer shapes than names are accepted, and the remaining inputs then get no override. More
    // would make the loop below index past the last name.
    if (sizes.size() > req.input_names.size())
      fail("input_size_list holds {} shapes for {} input names!", sizes.size(), req.input_names.size());
    for (size_t i = 0; i < sizes.size(); ++i) req.shape_override.insert_or_assign(req.input_names[i], sizes[i]);
    // Caps the opset for the converter: an ir_opset of 20 becomes 18, and 13 stays 13.
    req.opset = std::min<int64_t>(ir_opset, 18);
    if (!input_is_nchw) req.inputs_as_nchw = req.input_names;
    onnx::ModelProto model = frameworks::seams().from_graph_def(req);
    ori_model_path = absolute_normal_path(path);
    add_source_file("the model file", path);
    std::vector<Shape> shapes = shapes_of(input_size_list);
    // The given shapes are NHWC while the converted inputs are NCHW, so [1, 224, 224, 3] becomes
    // [1, 3, 224, 224]. The braced list copies the four values before s is overwritten. Shapes of
    // another rank stay as given.
    if (!input_is_nchw)
      for (Shape& s : shapes)
        if (s.size() == 4) s = {s[0], s[3], s[1], s[2]};
    if (req.input_names.size() > 1) reorder_io(model, req.input_names);
    if (req.output_names.size() > 1) reorder_io(model, req.output_names, false);
    // Skipped without QAT, where the table is empty and the first Conv would fail for want of a
    // matching key.
    if (is_qat) update_weight_quant_info(model, qat_inf);
    guarded_onnx_check_model(model, fmt::format("converted from '{}'", path));
    _create_ir_and_inputs_meta(std::move(model), req.input_names, shapes, false, is_qat, std::nullopt, !input_is_nchw);
  } catch (const OnnxCheckRefusal&) {
    // Passed on ahead of the general handler, so a refusal by the checker reaches error_catch
    // instead of ending as a warning and -1.
    throw;
  } catch (const std::exception& ex) {
    const std::string trace = format_trace(take_trace(region), ex);
    warn_tf_load_failure("tensorflow", path, tf_version, trace);
    return -1;
  }

  if (check) {
    // Stands outside the try block, so an exception here is not reported as a failed conversion.
    // The output names are built again because the request went out of scope with that block.
    OnnxCheckResult r =
        pb_check(*ir, pb_file, inputs_meta, tensor_names(texts_of(outputs, "output")), qat_inf, load_check_dir());
    input_feed = std::move(r.onnx_inputs);
    ori_outputs = std::move(r.outputs);
    ori_inputs = std::move(r.ori_inputs);
  }
  return 0;
}

}  // namespace vexa
