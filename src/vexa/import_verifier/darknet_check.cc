// The Darknet load check: the network read by OpenCV's dnn module from the configuration
// and the weights, run beside the converted graph on the same check inputs.
#include <string>

#include <opencv2/dnn.hpp>

#include "evaluator/ir/ir_session.h"
#include "support/format.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/import_verifier/opencv_arrays.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/compare.h"

namespace vexa {

CheckResult darknet_check(IRGraph& ir, const std::string& darknet_model, const std::string& darknet_weight,
                          const Map& inputs_meta, const std::string& dir) {
  VEXALog::d("darknet check ...");
  CheckResult r;
  ArrayMap ori_inputs;
  std::tie(r.onnx_inputs, ori_inputs) = check_inputs(inputs_meta);
  const Session sess(ir);
  const std::vector<Array> onnx_outputs = sess.run(r.onnx_inputs);

  try {
    cv::dnn::Net net = cv::dnn::readNetFromDarknet(darknet_model, darknet_weight);
    // The network's input is the converted graph's input up to its first "_" ("000_net").
    OrderedMap<std::string, Array> darknet_inputs;
    for (const auto& [name, a] : r.onnx_inputs) darknet_inputs.insert_or_assign(name.substr(0, name.find('_')), a);
    // A Region layer decodes boxes: the layer two before it (the tensor it reads, before the
    // Permute that OpenCV puts in between) is the output to compare.
    std::vector<std::string> new_output_names;
    for (const std::string& name : net.getUnconnectedOutLayersNames()) {
      const int id = net.getLayerId(name);
      const cv::Ptr<cv::dnn::Layer> layer = net.getLayer(id);
      new_output_names.push_back(layer->type == "Region" ? net.getLayer(id - 2)->name : layer->name);
    }
    for (const auto& [name, a] : darknet_inputs) net.setInput(to_blob(a));
    std::vector<cv::Mat> outs;
    net.forward(outs, new_output_names);
    for (const cv::Mat& m : outs) r.outputs.push_back(from_blob(m));
  } catch (const cv::Exception& e) {
    fail("OpenCV cannot run the Darknet network {} with {}: {}", darknet_model, darknet_weight, e.what());
  }

  if (r.outputs.size() != onnx_outputs.size())
    fail("The Darknet network gives {} outputs, the converted graph {}!", r.outputs.size(), onnx_outputs.size());
  const std::vector<std::string> names = session_output_names(sess, onnx_outputs.size(), "Darknet network");
  print_check_results("darknet", names, optional_arrays(r.outputs), optional_arrays(onnx_outputs));
  VEXALog::d("");
  _save_inputs_and_outputs(r.onnx_inputs, r.outputs, ori_inputs, {}, dir);
  return r;
}

}  // namespace vexa
