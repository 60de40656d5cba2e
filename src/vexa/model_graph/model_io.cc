#include "vexa/model_graph/model_io.h"

#include <algorithm>
#include <limits>

#include "support/error.h"
#include "support/files.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/model_graph/shape_inference.h"

namespace vexa {

onnx::ModelProto read_onnx_model(const std::string& path) {
  const InputFile file(path, "the model");
  // ONNX's checks in their child run while this process reads the model itself.
  PendingOnnxCheck guard(path);
  if (file.size() > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    fail("The model '{}' is larger than 2GB; keep its weights in external data!", path);
  const std::string data = file.read_all();
  onnx::ModelProto m;
  if (!m.ParseFromString(data) || (!m.has_graph() && m.opset_import_size() == 0))
    fail("'{}' is not an ONNX model (or the file is truncated)!", path);
  check_inference_input(m);
  guard.finish(m);
  return m;
}

namespace {

void add_external_files(const onnx::GraphProto& g, const std::string& folder, std::vector<std::string>& out) {
  for (const onnx::TensorProto& t : g.initializer())
    for (const auto& e : t.external_data())
      if (e.key() == "location" && !e.value().empty()) {
        std::string p = path_join(folder, e.value());
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
      }
  for (const onnx::NodeProto& n : g.node())
    for (const onnx::AttributeProto& a : n.attribute()) {
      if (a.has_g()) add_external_files(a.g(), folder, out);
      for (const onnx::GraphProto& sub : a.graphs()) add_external_files(sub, folder, out);
    }
}

}  // namespace

std::vector<std::string> external_data_files(const onnx::ModelProto& model, const std::string& folder) {
  std::vector<std::string> out;
  add_external_files(model.graph(), folder, out);
  return out;
}

onnx::ModelProto model_with_header(onnx::GraphProto graph, int64_t opset) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.set_producer_name("qz");
  auto* imp = m.add_opset_import();
  imp->set_domain("");
  imp->set_version(opset);
  *m.mutable_graph() = std::move(graph);
  return m;
}

}  // namespace vexa
