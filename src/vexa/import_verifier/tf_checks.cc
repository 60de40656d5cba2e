// The TensorFlow frozen-graph and TensorFlow Lite load checks and the MXNet load check: the
// source model run through its framework's seam beside the converted graph, on the same
// check inputs (dequantised and in the source layout where the model's inputs differ).
#include <string>

#include "evaluator/ir/ir_session.h"
#include "platform/frameworks/frameworks.h"
#include "support/array_math.h"
#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/compare.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {

namespace {

// A value that is present but not text gives the fallback too, just as a missing key does.
std::string text_or(const Map& rec, const char* key, const char* fallback) {
  const auto it = rec.find(key);
  return it != rec.end() && it->second.is_text() ? it->second.as_text() : fallback;
}

// An NCHW model input whose source takes NHWC, with four dimensions.
bool source_is_nhwc(const Map& rec) {
  // Both fallbacks are nchw, so a record without layout_ori is left as it is. The dimensions are
  // counted in the record's shape, not in the generated array.
  return text_or(rec, "layout", "nchw") == "nchw" && text_or(rec, "layout_ori", "nchw") == "nhwc" &&
         rec.at("shape").is_list() && rec.at("shape").as_list().size() == 4;
}

// A single number becomes a scalar array and a list a one-dimensional one, both in float64, so
// that the arithmetic on zero point and scale is not done in a narrow integer type.
Array array_of_number_value(const Value& v, std::string_view what) {
  if (v.is_array()) return v.as_array().astype(DType::float64);
  if (v.is_int() || v.is_float() || v.is_bool())
    return Array::scalar<double>(v.is_float() ? v.as_float() : v.is_int() ? double(v.as_int()) : double(v.as_bool()));
  if (v.is_list() || v.is_tuple()) {
    std::vector<double> out;
    for (const Value& x : v.is_list() ? v.as_list() : v.as_tuple()) {
      if (!x.is_int() && !x.is_float()) fail("The input's {} {} holds no number!", what, repr(v));
      out.push_back(x.is_float() ? x.as_float() : double(x.as_int()));
    }
    return Array::from_vector(out);
  }
  fail("The input's {} {} is no number!", what, repr(v));
}

// Unlike session_output_names, this takes no count from the source, so a differing number of
// outputs does not stop the check here.
std::vector<std::string> all_session_output_names(const Session& sess) {
  std::vector<std::string> names;
  for (const auto& o : sess.get_outputs()) names.push_back(o.name);
  return names;
}

}  // namespace

// Two sets of inputs are kept apart: the source gets the converted copies in tf_inputs, while the
// graph runs on r.onnx_inputs unchanged. It is the graph's feed, not the converted copies, that is
// saved with the source's outputs as reference.
OnnxCheckResult pb_check(IRGraph& ir, const std::string& pb_file, const Map& inputs_meta,
                         const std::vector<std::string>& outputs_name, const QuantTab& qat_inf,
                         const std::string& dir) {
  VEXALog::d("pb check ...");
  OnnxCheckResult r;
  std::tie(r.onnx_inputs, r.ori_inputs) = check_inputs(inputs_meta);
  ArrayMap tf_inputs;
  for (const auto& [name, a] : r.onnx_inputs) {
    const Map& rec = inputs_meta.at("attrs").as_map().at(name).as_map();
    // The subtraction is done in float64 because an unsigned type would wrap below zero. With zero
    // point 128 and scale 0.5, a stored 120 becomes -8 and then -4.0. Records lacking either key
    // skip this step.
    Array t = a;
    // TensorFlow takes a quantised model input dequantised, and in its own layout: the
    // dequantised values are the ones transposed.
    if (rec.contains("scale") && rec.contains("zero_point"))
      t = multiply(subtract(t.astype(DType::float64), array_of_number_value(rec.at("zero_point"), "zero_point")),
                   array_of_number_value(rec.at("scale"), "scale"))
              .astype(DType::float32);
    // The order {0, 2, 3, 1} moves the channels last: {1, 3, 224, 224} becomes {1, 224, 224, 3}.
    if (source_is_nhwc(rec)) t = transpose(t, {0, 2, 3, 1});
    tf_inputs.insert_or_assign(name, std::move(t));
  }
  r.outputs = frameworks::seams().infer_pb(pb_file, outputs_name, tf_inputs);
  const Session sess(ir);
  const std::vector<Array> onnx_outputs = sess.run(r.onnx_inputs);
  print_check_results("pb", all_session_output_names(sess), optional_arrays(r.outputs), optional_arrays(onnx_outputs));
  VEXALog::d("");
  _save_inputs_and_outputs(r.onnx_inputs, r.outputs, r.ori_inputs, qat_inf, dir);
  return r;
}

TfliteCheckResult tflite_check(IRGraph& ir, const std::string& tflite_file, const Map& inputs_meta,
                               const QuantTab& qat_inf, bool debug_new_output, const std::string& dir) {
  VEXALog::d("tflite check ...");
  TfliteCheckResult r;
  std::tie(r.onnx_inputs, r.ori_inputs) = check_inputs(inputs_meta);
  ArrayMap tflite_inputs;
  for (const auto& [name, a] : r.onnx_inputs) {
    const Map& rec = inputs_meta.at("attrs").as_map().at(name).as_map();
    // Only the layout is adapted here; unlike in pb_check, quantised inputs go in with their
    // stored values.
    tflite_inputs.insert_or_assign(name, source_is_nhwc(rec) ? transpose(a, {0, 2, 3, 1}) : a);
  }
  const Session sess(ir);
  const std::vector<Array> onnx_outputs = sess.run(r.onnx_inputs);

  std::unique_ptr<frameworks::LiteInterpreter> interpreter =
      frameworks::seams().open_lite_interpreter(tflite_file, debug_new_output);
  const std::vector<frameworks::TensorDetail> input_details = interpreter->get_input_details();
  const std::vector<frameworks::TensorDetail> output_details = interpreter->get_output_details();
  std::vector<frameworks::TensorDetail> tensor_details;
  if (debug_new_output) tensor_details = interpreter->get_tensor_details();
  // The loop follows the model's inputs, so each of them must have an array under its name, while
  // a graph input the model does not list is passed over. All tensors have to be set before
  // invoke, and results are read only after it.
  for (const frameworks::TensorDetail& inp : input_details) {
    const auto it = tflite_inputs.find(inp.name);
    if (it == tflite_inputs.end())
      fail("The TensorFlow Lite model's input '{}' is no input of the converted graph!", inp.name);
    interpreter->set_tensor(inp.index, it->second);
  }
  interpreter->invoke();

  const std::vector<std::string> names = all_session_output_names(sess);
  // One quantisation entry per output position: the parameters of an 8-bit unsigned
  // interpreter output, absent elsewhere.
  bool any_quant = false;
  // The graph's output names lead, and each yields exactly one entry in outputs and one in
  // quant_params, found or not. That keeps both lists aligned with names and with onnx_outputs.
  for (const std::string& name : names) {
    std::optional<Array> t;
    std::optional<std::pair<double, int64_t>> q;
    // The output records are searched first, so they win over a tensor of the same name in the
    // full list. That second list is empty unless debug_new_output is set.
    for (const std::vector<frameworks::TensorDetail>* list :
         std::initializer_list<const std::vector<frameworks::TensorDetail>*>{&output_details, &tensor_details}) {
      for (const frameworks::TensorDetail& td : *list) {
        if (td.name != name) continue;
        t = interpreter->get_tensor(td.index);
        if (t->dtype() == DType::uint8) {
          // The direct pair is preferred. Otherwise the first scale and first zero point stand for
          // the whole tensor, with 0 if no zero point is listed: scales {0.5} without zero points
          // give (0.5, 0).
          if (td.quantization) {
            q = td.quantization;
          } else if (td.quantization_parameters && !td.quantization_parameters->first.empty()) {
            const auto& [scales, zps] = *td.quantization_parameters;
            q = std::pair{scales.front(), zps.empty() ? int64_t{0} : zps.front()};
          }
        }
        // The first record with the name settles it; the break after the inner loop then keeps the
        // second list from replacing the tensor.
        break;
      }
      if (t) break;
    }
    any_quant = any_quant || q.has_value();
    // An absent tensor is stored as an empty optional rather than left out, since dropping it
    // would shift the later outputs against their names.
    r.outputs.push_back(std::move(t));
    r.quant_params.push_back(q);
  }

  // The variable is read at each call and must be exactly "1". The dump comes after invoke so that
  // the tensors hold this run's results.
  if (const char* dump = std::getenv("DUMP_Q"); dump && std::string_view(dump) == "1") {
    const std::string folder = path_join(dir.empty() ? std::string(".") : dir, "dump_q/tflite");
    make_folders(folder, "the tensor dump folder of DUMP_Q=1");
    // The records are fetched anew because tensor_details is filled only with debug_new_output,
    // and the dump does not depend on that flag.
    for (const frameworks::TensorDetail& td : interpreter->get_tensor_details()) {
      Array t = interpreter->get_tensor(td.index);
      // Widening to int32 comes first, since uint8 cannot hold the negative results: 0 becomes
      // -128 and 255 becomes 127.
      if (t.dtype() == DType::uint8) t = subtract(t.astype(DType::int32), Array::scalar<int32_t>(128));
      const std::string dump_q_path = path_join(folder, tensor_file_stem(td.name));
      save_npy(dump_q_path + ".npy", t);
      std::string text;
      // One value per line with six decimals, so 1 is written as 1.000000. The shape is kept only
      // in the .npy file.
      for (double x : t.to_vector<double>()) text += fmt::format("{:f}\n", x);
      write_file_atomic(dump_q_path + ".txt", text);
    }
  }

  // A position without parameters is compared on its stored values (scale 1, zero point 0).
  std::optional<std::vector<std::pair<double, int64_t>>> quant_params;
  // With no quantised output the list itself stays absent. One quantised output is enough to make
  // it full length: parameters at the second of two positions give {(1.0, 0), (scale, zero
  // point)}.
  if (any_quant) {
    quant_params.emplace();
    for (const auto& q : r.quant_params) quant_params->push_back(q.value_or(std::pair<double, int64_t>{1.0, 0}));
  }
  print_check_results("tflite", names, r.outputs, optional_arrays(onnx_outputs), std::nullopt, quant_params);
  VEXALog::d("");
  _save_inputs_and_outputs(r.onnx_inputs, reference_arrays(r.outputs), r.ori_inputs, qat_inf, dir);
  return r;
}

// The placeholder has no elements and keeps the later arrays at their positions, since a plain
// list of arrays cannot mark an entry as absent.
std::vector<Array> reference_arrays(const std::vector<std::optional<Array>>& outputs) {
  std::vector<Array> out;
  for (const std::optional<Array>& o : outputs) out.push_back(o ? *o : Array::from_vector(std::vector<float>{}));
  return out;
}

CheckResult mxnet_check(IRGraph& ir, const std::string& symbol, const std::string& params, const Map& inputs_meta,
                        const std::string& dir) {
  VEXALog::d("mxnet check ...");
  CheckResult r;
  ArrayMap ori_inputs;
  std::optional<std::string> input_name;
  // The inputs are made here and not by check_inputs so that the one input's name can be noted and
  // a second one refused during the same pass. Output records do not count.
  for (const auto& [name, rec] : inputs_meta.at("attrs").as_map()) {
    if (rec.as_map().at("is_output").truthy()) continue;
    auto [feed, raw] = create_random_data(rec.as_map(), {}, 0, name);
    r.onnx_inputs.insert_or_assign(name, std::move(feed));
    ori_inputs.insert_or_assign(name, std::move(raw));
    // The test stands before the assignment, so it passes for the first input and fails at the
    // second.
    if (input_name) fail(logged, "MXNet model currently only support single input model! ");
    input_name = name;
  }
  const Session sess(ir);
  const std::vector<Array> onnx_outputs = sess.run(r.onnx_inputs);
  if (!input_name) fail("The converted MXNet model has no input to hand to MXNet!");
  // MXNet gets the array under the fixed name "data", whatever the converted graph calls its
  // input. The call contributes a single array, so the reference has one output even when the
  // graph has several.
  r.outputs.push_back(frameworks::seams().mxnet_run(symbol, {"data"}, params, r.onnx_inputs.at(*input_name)));
  print_check_results("mxnet", all_session_output_names(sess), optional_arrays(r.outputs),
                      optional_arrays(onnx_outputs));
  VEXALog::d("");
  _save_inputs_and_outputs(r.onnx_inputs, r.outputs, ori_inputs, {}, dir);
  return r;
}

}  // namespace vexa
