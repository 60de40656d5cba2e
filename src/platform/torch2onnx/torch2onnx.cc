/*
 * Has a Python child process do the PyTorch work and turns its answers into C++ reports. convert
 * and forward each build a JSON request and pass it to run_child, which writes it to a file,
 * starts the script and parses the response file; they then fill their report from that response.
 * Arrays and models travel beside the JSON as files. An error that the child describes in its
 * response ends up in a field of the report, while a child that dies, hangs or leaves unparsable
 * JSON goes to fail.
 */
#include "platform/torch2onnx/torch2onnx.h"

#include <nlohmann/json.hpp>

#include "support/error.h"
#include "support/files.h"
#include "support/memory_info.h"
#include "support/npy.h"
#include "support/process.h"

namespace vexa::torch2onnx {

namespace {

using json = nlohmann::ordered_json;

// Recurses through containers. JSON has one sequence type, so a tuple and a list look alike
// afterwards, and an array becomes a flat list of doubles without its shape.
json to_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::none: return nullptr;
    case Value::Kind::bool_: return v.as_bool();
    case Value::Kind::int_: return v.as_int();
    case Value::Kind::float_: return v.as_float();
    case Value::Kind::text: return v.as_text();
    case Value::Kind::bytes: return v.as_bytes().data;
    case Value::Kind::list:
    case Value::Kind::tuple: {
      json out = json::array();
      for (const Value& x : v.is_list() ? v.as_list() : v.as_tuple()) out.push_back(to_json(x));
      return out;
    }
    case Value::Kind::map: {
      json out = json::object();
      for (const auto& [k, x] : v.as_map()) out[k] = to_json(x);
      return out;
    }
    case Value::Kind::array: {
      json out = json::array();
      for (double x : v.as_array().to_vector<double>()) out.push_back(x);
      return out;
    }
  }
  return nullptr;
}

Value to_value(const json& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  // Tested before is_number, which also holds for integers: 3 stays an int64_t and 3.0 becomes a
  // double.
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_number()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_array()) {
    List out;
    for (const json& x : j) out.push_back(to_value(x));
    return out;
  }
  Map out;
  for (const auto& [k, x] : j.items()) out.insert_or_assign(k, to_value(x));
  return out;
}

std::optional<ChildError> error_of(const json& res, const char* key) {
  // A missing key means that the step reported no error; fields absent from a reported error
  // become empty strings.
  if (!res.contains(key)) return std::nullopt;
  const json& e = res.at(key);
  return ChildError{e.value("repr", ""), e.value("message", ""), e.value("traceback", ""), e.value("brief", "")};
}

// Runs the child script on one request and returns its response; a child that cannot be
// started, ends without a response or runs out of time is an error naming it.
json run_child(const std::string& scripts_dir, const TempDir& work, const json& request, std::string& log) {
  const std::string req = work.file("request.json"), res = work.file("response.json");
  write_file_atomic(req, request.dump());
  const std::string script = path_join(scripts_dir, "torch_child.py");
  ProcessOptions options;
  options.timeout = kChildTimeout;
  options.env = {{"PYTHONDONTWRITEBYTECODE", "1"}};
  cap_child_blas_threads(options.env);
  const ProcessResult r = run_process({std::string(kPython), script, req, res}, options);
  log = r.err;
  // Checked before the exit code, so that a timeout gets its own message and not that of a failed
  // process.
  if (r.timed_out)
    fail("The PyTorch process ({} {}) did not finish within {} seconds!", kPython, script, kChildTimeout);
  if (r.exit_code != 0) {
    // Keeps the last 4000 bytes, as a Python traceback names the error at its end.
    std::string tail = r.err.size() > 4000 ? r.err.substr(r.err.size() - 4000) : r.err;
    fail("The PyTorch process ({} {}) ended with status {}:\n{}", kPython, script, r.exit_code, tail);
  }
  // Only JSON errors are reworded here; an error of another type from read_file passes through.
  try {
    return json::parse(read_file(res));
  } catch (const json::exception& e) {
    fail("The PyTorch process left an unreadable response {}: {}", res, e.what());
  }
}

onnx::ModelProto read_model(const std::string& path) {
  onnx::ModelProto m;
  if (!m.ParseFromString(read_file(path))) fail("The ONNX model {} written by PyTorch does not parse!", path);
  return m;
}

}  // namespace

ConvertReport convert(const ConvertRequest& request) {
  // Has to live until the model is read below, since the request, the response and converted.onnx
  // lie in it.
  TempDir work("vexa-torch-");
  const std::string converted = work.file("converted.onnx");
  json req = {{"command", "convert"},
              {"model", request.model},
              {"converter_dir", request.converter_dir},
              {"input_shapes", to_json(request.input_shapes)},
              {"opset", request.opset},
              {"check", request.check},
              {"converted", converted},
              {"tmp_onnx", request.tmp_onnx}};
  ConvertReport rep;
  const json res = run_child(request.scripts_dir, work, req, rep.log);
  // A null here, like a missing key, leaves the version unset.
  if (res.contains("torch_version") && res.at("torch_version").is_string())
    rep.torch_version = res.at("torch_version").get<std::string>();
  rep.load_error = error_of(res, "load_error");
  rep.load_out_of_memory = res.value("load_out_of_memory", false);
  if (res.contains("saved_form") && res.at("saved_form").is_string())
    rep.saved_form = res.at("saved_form").get<std::string>();
  rep.refusal = error_of(res, "refusal");
  rep.import_error = error_of(res, "import_error");
  if (res.contains("qat_inf")) rep.qat_inf = to_value(res.at("qat_inf"));
  rep.convert_error = error_of(res, "convert_error");
  rep.is_quantized_error = error_of(res, "is_quantized_error");
  rep.qat = res.value("qat", false);
  if (res.contains("quantized_engine")) rep.quantized_engine = res.at("quantized_engine").get<std::string>();
  rep.second_attempt_error = error_of(res, "second_attempt_error");
  // The key only signals that a model was written; the path is the one sent in the request. When
  // both keys are present the converter's model wins, and with neither rep.model stays empty.
  if (res.contains("converted")) {
    rep.model = read_model(converted);
  } else if (res.contains("second_attempt")) {
    rep.model = read_model(request.tmp_onnx);
    rep.second_attempt = true;
  }
  return rep;
}

ForwardReport forward(const std::string& scripts_dir, const std::string& model,
                      const std::optional<std::string>& quantized_engine, const std::vector<Array>& inputs) {
  TempDir work("vexa-torch-");
  json files = json::array();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string f = work.file("in_" + std::to_string(i) + ".npy");
    save_npy(f, inputs[i]);
    files.push_back(f);
  }
  json req = {{"command", "forward"}, {"model", model}, {"inputs", files}, {"out_dir", work.path()}};
  // The key is sent in either case, with null when no engine was given.
  req["quantized_engine"] = quantized_engine ? json(*quantized_engine) : json(nullptr);
  ForwardReport rep;
  const json res = run_child(scripts_dir, work, req, rep.log);
  rep.error = error_of(res, "error");
  // Leaves before the outputs are read, because at throws on a missing key and a failed run need
  // not have one.
  if (rep.error) return rep;
  for (const json& o : res.at("outputs")) {
    ForwardOutput out{load_npy(o.at("file").get<std::string>()), std::nullopt};
    // A scale marks a quantized output; zero_point must then be present too, or at throws.
    if (o.contains("scale")) out.quant = std::pair{o.at("scale").get<double>(), o.at("zero_point").get<int64_t>()};
    rep.outputs.push_back(std::move(out));
  }
  return rep;
}

}  // namespace vexa::torch2onnx
