// Helpers shared by the graph's implementation files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::graph_detail {

// A tensor value info; dims of a DimList become values or names.
onnx::ValueInfoProto make_value_info(const std::string& name, int32_t elem_type, const DimList* dims);
// Element type code to DType; UNDEFINED reads as unknown (nullopt).
std::optional<DType> dtype_of_code(int32_t code);
// Product of a tensor's dims, checked (a negative dim or an overflow throws).
int64_t tensor_size(const onnx::TensorProto& t);

// Visits every node of every graph-valued attribute of `node`, at every depth, in order.
void for_each_nested_node(const onnx::NodeProto& node, const std::function<void(const onnx::NodeProto&)>& f);
void for_each_nested_node(onnx::NodeProto& node, const std::function<void(onnx::NodeProto&)>& f);
bool has_subgraph(const onnx::NodeProto& node);
// Names read inside the node's sub-graphs that none of those sub-graphs defines
// (outer-scope reads), without empty names, in first-read order.
std::vector<std::string> outer_reads(const onnx::NodeProto& node);

// Same message, or equal in every field.
bool same_node(const onnx::NodeProto& a, const onnx::NodeProto& b);

// Node-list surgery that keeps every other node message where it is.
onnx::NodeProto* insert_at(NodeList& list, int64_t idx, const onnx::NodeProto& node);
void erase_at(NodeList& list, int64_t idx);
template <class T>
void erase_message(google::protobuf::RepeatedPtrField<T>& list, const T* msg) {
  for (int i = 0; i < list.size(); ++i)
    if (&list.Get(i) == msg) {
      list.DeleteSubrange(i, 1);
      return;
    }
}

// Gives every initializer of `g` held in `store` its data back, as raw bytes.
void put_back_weights(onnx::GraphProto& g, const WeightStore& store);

// Python's list repr of names: ['a', 'b'].
std::string names_repr(const std::vector<std::string>& names);

bool is_quant_annotation_name(std::string_view name);

}  // namespace vexa::graph_detail
