// Quantisation annotations written into test models in the annotation format: one
// TensorAnnotation per record, parameter tensors "<tensor>_quant_<key>" as graph inputs and
// initializers.
#pragma once

#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/tensor_proto.h"
#include "vexa/qmath/record.h"
#include "vexa/quant_annotation/annotation_reader.h"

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

// The whole table written in the annotation format, the requantisation settings included:
// one annotation per record that has a dtype and a scale; lists as float32 or int32
// parameter tensors ("<tensor>_quant_<key>"). Stands in for the annotation export in tests.
inline void annotate_table(onnx::ModelProto& m, const QuantTab& tab) {
  onnx::GraphProto& g = *m.mutable_graph();
  for (const auto& [tensor, par] : tab) {
    if (!has_key(par, qkey::dtype) || !has_key(par, qkey::scale)) continue;
    onnx::TensorAnnotation& ann = *g.add_quantization_annotation();
    ann.set_tensor_name(tensor);
    auto entry = [&](std::string_view key, const std::string& value) {
      auto* e = ann.add_quant_parameter_tensor_names();
      e->set_key(std::string(key));
      e->set_value(value);
    };
    auto tensor_entry = [&](std::string_view key, const Array& a) {
      const std::string name = tensor + "_quant_" + std::string(key);
      entry(key, name);
      *g.add_initializer() = to_tensor_proto(a, name, TensorStorage::typed);
      auto* vi = g.add_input();
      vi->set_name(name);
      vi->mutable_type()->mutable_tensor_type()->set_elem_type(to_onnx(a.dtype()));
      for (int64_t d : a.shape())
        vi->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(d);
    };
    auto floats = [&](std::string_view key) {
      std::vector<float> v;
      for (double x : get_reals(par, key, tensor)) v.push_back(static_cast<float>(x));
      return Array::from_vector(v);
    };
    auto ints = [&](std::string_view key) {
      std::vector<int32_t> v;
      for (int64_t x : get_ints(par, key, tensor)) v.push_back(static_cast<int32_t>(x));
      return Array::from_vector(v);
    };
    for (std::string_view key : kAnnotationTextKeys)
      if (const auto t = find_text(par, key)) entry(key, *t);
    for (std::string_view key : {qkey::scale, qkey::zero_point, qkey::min, qkey::max, qkey::ori_min, qkey::ori_max}) {
      if (!has_key(par, key)) continue;
      if (key.starts_with("ori_") &&
          (is_empty_list(par, qkey::ori_min) || !has_key(par, qkey::ori_max) || is_empty_list(par, qkey::ori_max)))
        continue;
      tensor_entry(key, key == qkey::zero_point ? ints(key) : floats(key));
    }
    for (std::string_view key : kAnnotationQmodeTextKeys)
      if (const auto t = find_text(par, key)) entry(key, *t);
    for (std::string_view key : kAnnotationQmodeTensorKeys)
      if (has_key(par, key))
        tensor_entry(key, key == qkey::qmode_zero_point || key == qkey::qmode_shifts ? ints(key) : floats(key));
  }
}

}  // namespace vexa::test
