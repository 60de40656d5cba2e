// Loading a Caffe model: the path checks, the Caffe input's reading and fix-ups, the
// conversion, IR creation and the Caffe load check.
#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/format.h"
#include "vexa/caffe/caffe2onnx.h"
#include "vexa/caffe/caffe_io.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/vexa_base/loaders.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The converter's input order: none, one name or a list of names.
std::optional<std::vector<std::string>> input_names(const Value& input_name) {
  // None stays an absent order, which differs from an empty list: that one comes back as a present
  // vector with no names. A single name such as "data" becomes a list of one.
  if (input_name.is_none()) return std::nullopt;
  if (input_name.is_text()) return std::vector<std::string>{input_name.as_text()};
  std::vector<std::string> out;
  if (input_name.is_list())
    for (const Value& n : input_name.as_list()) {
      if (!n.is_text()) break;
      out.push_back(n.as_text());
    }
  // The loop above stops at the first entry that is not text, so a shorter result marks a bad
  // list: ["a", 3, "b"] leaves one name against three entries and is refused. An empty list
  // passes, 0 against 0.
  if (!input_name.is_list() || out.size() != input_name.as_list().size())
    fail(logged, "The input_name={:s} is invalid, need to be a name or a list of names!", input_name);
  return out;
}

}  // namespace

int VEXABase::load_caffe(const Value& caffe_model, const Value& caffe_blobs, const Value& input_name) {
  return error_catch([&] { return load_caffe_impl(caffe_model, caffe_blobs, input_name); });
}

// The arguments are checked before anything is converted, so a bad path or input name ends the
// load before ori_model_path and the source files are set here.
int VEXABase::load_caffe_impl(const Value& caffe_model, const Value& caffe_blobs, const Value& input_name) {
  TraceScope scope;
  _renew_released_for_load();
  std::error_code ec;
  // The text test has to come first, since as_text is only reached for a text value. With the
  // error_code overload, a file system error counts as a missing file instead of throwing.
  if (!caffe_model.is_text() || !std::filesystem::exists(caffe_model.as_text(), ec))
    fail(logged, "Model file {:s} not exists!", caffe_model);
  std::string prototxt = caffe_model.as_text();
  if (const std::string why = file_refusal(prototxt, "the model"); !why.empty()) fail(logged, "{}", why);
  if (!prototxt.ends_with(".prototxt"))
    fail(logged, "The extension of '{}' is not '.prototxt', please check if the model is correct!",
         path_basename(prototxt));
  if (!caffe_blobs.is_none() && !caffe_blobs.is_text())
    fail(logged, "The caffe_blobs={:s} is invalid, need to be a path!", caffe_blobs);
  // The optional keeps "no path" apart from an empty path: none selects the random blobs, while ""
  // is present and is refused below.
  const std::optional<std::string> blobs = caffe_blobs.is_text() ? std::optional(caffe_blobs.as_text()) : std::nullopt;
  // No weights given: random ones, which make the outputs meaningless. A path given that
  // names no file is a mistake (a typo would otherwise build on random weights too).
  if (!blobs)
    VEXALog::w(
        "Blobs file None not exists! Generate random blobs! The model's outputs mean nothing with them: give "
        "caffe_blobs the .caffemodel file of its weights.");
  else if (blobs->empty() || !std::filesystem::exists(*blobs, ec))
    fail(logged, "Blobs file '{}' not exists!", *blobs);
  else if (const std::string why = file_refusal(*blobs, "the blobs file"); !why.empty())
    fail(logged, "{}", why);
  const std::optional<std::vector<std::string>> inputname = input_names(input_name);

  // On a skip nothing below runs, neither conversion nor check; the argument checks above still
  // apply to it.
  if (_debug_convert_skip(caffe_model.as_text())) return 0;

  // Both records are made from the path the caller gave, before prototxt may be replaced by the
  // loader's path below.
  ori_model_path = absolute_normal_path(prototxt);
  add_source_file("the model file", prototxt);
  if (blobs) add_source_file("the blobs file", *blobs);
  const std::string tmp_onnx = temp_dir->path() + "/tmp.onnx";
  CaffeModel loaded = loadcaffemodel(prototxt, blobs, temp_dir->path());
  // The loader can hand back another prototxt; from here on that one is used, and caffe_check
  // reads it together with the blobs.
  if (loaded.prototxt_path && !loaded.prototxt_path->empty()) prototxt = *loaded.prototxt_path;
  Caffe2Onnx c2o(std::move(loaded.net), std::move(loaded.model), "tmp.onnx", {.inputname = inputname});
  onnx::ModelProto model = c2o.createOnnxModel();
  // The file has to be written before the guarded check, which takes its path, and both need the
  // model before it is moved into IR creation.
  write_file_atomic(tmp_onnx, model.SerializeAsString());
  guarded_onnx_check_file(tmp_onnx, &model, fmt::format("converted from '{}'", caffe_model.as_text()));
  _create_ir_and_inputs_meta(std::move(model));

  // The check dereferences ir, so it must follow IR creation. It also reads c2o's inference flags
  // and output blobs, so the converter has to live until here.
  if (check) {
    CheckResult r = caffe_check(*ir, prototxt, blobs, inputs_meta, c2o.infer_by_qzcaffe, c2o.infer_by_opencv,
                                load_check_dir(), c2o.output_blobs);
    input_feed = std::move(r.onnx_inputs);
    ori_outputs = std::move(r.outputs);
  }
  return 0;
}

}  // namespace vexa
