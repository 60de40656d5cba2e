// The Caffe load check: the network run beside the converted graph on the same check inputs,
// in the maker's Caffe build or in OpenCV's dnn module as USE_QZ_CAFFE chose.
#include <string>

#include <opencv2/dnn.hpp>

#include "evaluator/ir/ir_session.h"
#include "platform/qzcaffe/qzcaffe.h"
#include "support/format.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/import_verifier/opencv_arrays.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/compare.h"

namespace vexa {

namespace {

// Returns the blobs for the session's first `n` outputs in the session's order, so that they pair
// by index with the converted graph's outputs.
std::vector<Array> run_qzcaffe(const Session& sess, const std::string& prototxt, const std::string& caffe_model,
                               const ArrayMap& caffe_inputs, size_t n,
                               const OrderedMap<std::string, std::string>& output_blobs) {
  qzcaffe::Net model(prototxt, caffe_model, qzcaffe::TEST);
  qzcaffe::set_mode_cpu();
  for (const auto& [name, a] : caffe_inputs) {
    if (!model.blobs.contains(name)) fail("The Caffe network {} has no blob '{}' for the input!", prototxt, name);
    // A reference into the network: the assignment below fills the blob itself, and must come
    // before forward. Shapes must match exactly, while the element type is converted to the
    // blob's.
    Array& data = model.blobs.at(name).data;
    if (data.shape() != a.shape())
      fail("The input '{}' of shape {} does not fit the Caffe blob of shape {}!", name, a.shape(), data.shape());
    data = a.astype(data.dtype());
  }
  model.forward();
  // A blob written again in place is the graph's "<blob>#<layer>": the blob holds the last.
  std::vector<Array> outs;
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = sess.get_outputs()[i].name;
    const auto known = output_blobs.find(name);
    // An entry in output_blobs wins. Without one, "conv1#relu1" reads the blob "conv1", and a name
    // without "#" is taken whole, since find then returns npos.
    const std::string blob = known != output_blobs.end() ? known->second : name.substr(0, name.find('#'));
    if (!model.blobs.contains(blob)) fail("The Caffe network {} has no blob '{}' for the output!", prototxt, blob);
    outs.push_back(model.blobs.at(blob).data);
  }
  return outs;
}

std::vector<Array> run_opencv(IRGraph& ir, const Session& sess, const std::string& prototxt,
                              const std::string& caffe_model, const ArrayMap& caffe_inputs, size_t n) {
  std::vector<std::string> output_name;
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = sess.get_outputs()[i].name;
    // OpenCV's forward takes layer names, not blob names, so each output is asked for by its first
    // producing node; that node must bear the Caffe layer's name.
    const auto producers = ir.pre_nodes(name);
    if (producers.empty()) fail("The graph output '{}' has no producing node to run in OpenCV!", name);
    output_name.push_back(producers[0]->name());
  }
  std::vector<Array> outs;
  try {
    cv::dnn::Net model = cv::dnn::readNetFromCaffe(prototxt, caffe_model);
    for (const auto& [name, a] : caffe_inputs) model.setInput(to_blob(a), name);
    std::vector<cv::Mat> mats;
    // The results come in the order of output_name, which is the session's output order.
    model.forward(mats, output_name);
    for (const cv::Mat& m : mats) outs.push_back(from_blob(m));
  } catch (const cv::Exception& e) {
    fail("OpenCV cannot run the Caffe network {} with {}: {}", prototxt, caffe_model, e.what());
  }
  return outs;
}

}  // namespace

// Runs the converted graph, then the Caffe network on the same inputs if both of its files are
// given and the chosen backend is allowed. The returned outputs are Caffe's when it ran, otherwise
// the graph's own.
CheckResult caffe_check(IRGraph& ir, const std::optional<std::string>& prototxt,
                        const std::optional<std::string>& caffeModel, const Map& inputs_meta, bool infer_by_qzcaffe,
                        bool infer_by_opencv, const std::string& dir,
                        const OrderedMap<std::string, std::string>& output_blobs) {
  VEXALog::d("caffe check ...");
  CheckResult r;
  ArrayMap ori_inputs;
  std::tie(r.onnx_inputs, ori_inputs) = check_inputs(inputs_meta);
  const Session sess(ir);
  const std::vector<Array> onnx_outputs = sess.run(r.onnx_inputs);
  // Set now so that a skipped Caffe run still has outputs to save and return.
  r.outputs = onnx_outputs;

  if (prototxt && !prototxt->empty() && caffeModel && !caffeModel->empty()) {
    const ArrayMap& caffe_inputs = r.onnx_inputs;
    const size_t n = onnx_outputs.size();
    const bool qz = load_check_settings().use_qz_caffe;
    // The setting picks the backend and the flags only permit it; there is no falling back. With
    // use_qz_caffe set and infer_by_qzcaffe false the check is skipped, even if infer_by_opencv is
    // true.
    if (qz ? !infer_by_qzcaffe : !infer_by_opencv) {
      VEXALog::w(qz ? "Some Ops not supported by toolkit-caffe, disable caffe check!"
                    : "Some Ops not supported by opencv-caffe, disable caffe check!");
    } else {
      // Replaces the graph's outputs in `r`; onnx_outputs still holds them for the comparison.
      r.outputs = qz ? run_qzcaffe(sess, *prototxt, *caffeModel, caffe_inputs, n, output_blobs)
                     : run_opencv(ir, sess, *prototxt, *caffeModel, caffe_inputs, n);
      const std::vector<std::string> names = session_output_names(sess, n, "Caffe network");
      print_check_results("caffe", names, optional_arrays(r.outputs), optional_arrays(onnx_outputs));
    }
    VEXALog::d("");
  }
  // Reached with or without a Caffe run, but not when a backend throws: then nothing is saved
  // here.
  _save_inputs_and_outputs(r.onnx_inputs, r.outputs, ori_inputs, {}, dir);
  return r;
}

}  // namespace vexa
