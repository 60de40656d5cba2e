// Quantisation annotations written into test models in the annotation format: one
// TensorAnnotation per record, parameter tensors "<tensor>_quant_<key>" as graph inputs and
// initializers.
#pragma once

#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/tensor_proto.h"

namespace vexa::test {

struct AnnRecord {
  std::string tensor;
  std::string dtype;
  std::vector<float> scale;
  std::vector<int32_t> zero_point;
  std::vector<float> min, max;
  std::string qmethod = "layer";
  std::vector<float> ori_min, ori_max;
  std::vector<std::string> skip;  // parameter keys left out (a damaged annotation)
};

inline void annotate(onnx::ModelProto& m, const AnnRecord& r) {
  onnx::GraphProto& g = *m.mutable_graph();
  onnx::TensorAnnotation& ann = *g.add_quantization_annotation();
  ann.set_tensor_name(r.tensor);
  auto entry = [&](const std::string& key, const std::string& value) {
    auto* e = ann.add_quant_parameter_tensor_names();
    e->set_key(key);
    e->set_value(value);
  };
  auto tensor = [&](const std::string& key, const Array& a) {
    const std::string name = r.tensor + "_quant_" + key;
    entry(key, name);
    for (const std::string& s : r.skip)
      if (s == key) return;
    *g.add_initializer() = to_tensor_proto(a, name, TensorStorage::typed);
    auto* vi = g.add_input();
    vi->set_name(name);
    vi->mutable_type()->mutable_tensor_type()->set_elem_type(to_onnx(a.dtype()));
    vi->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(a.size());
  };
  entry("dtype", r.dtype);
  entry("qmethod", r.qmethod);
  tensor("min", Array::from_vector(r.min));
  tensor("max", Array::from_vector(r.max));
  tensor("scale", Array::from_vector(r.scale));
  tensor("zero_point", Array::from_vector(r.zero_point));
  if (!r.ori_min.empty()) {
    tensor("ori_min", Array::from_vector(r.ori_min));
    tensor("ori_max", Array::from_vector(r.ori_max));
  }
}

}  // namespace vexa::test
