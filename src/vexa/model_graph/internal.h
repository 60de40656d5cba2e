// Helpers shared by the graph's implementation files.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/onnx_node.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::graph_detail {

// A tensor value info; dims of a DimList become values or names.
onnx::ValueInfoProto make_value_info(const std::string& name, int32_t elem_type, const DimList* dims);
// Element type code to DType; UNDEFINED reads as unknown (nullopt).
std::optional<DType> dtype_of_code(int32_t code);
// Product of a tensor's dims, checked (a negative dim or an overflow throws).
int64_t tensor_size(const onnx::TensorProto& t);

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
// Deletes the elements from `from` on that `remove` picks, in one pass, the others keeping
// their order.
template <class T, class Pred>
void erase_where(google::protobuf::RepeatedPtrField<T>& list, const Pred& remove, int from = 0) {
  int keep = from;
  for (int i = from; i < list.size(); ++i) {
    if (remove(list.Get(i))) continue;
    if (i != keep) list.SwapElements(i, keep);
    ++keep;
  }
  if (keep < list.size()) list.DeleteSubrange(keep, list.size() - keep);
}

// Gives every initializer of `g` held in `store` its data back, as raw bytes.
void put_back_weights(onnx::GraphProto& g, const WeightStore& store);

// Python's list repr of names: ['a', 'b'].
std::string names_repr(const std::vector<std::string>& names);

bool is_quant_annotation_name(std::string_view name);

}  // namespace vexa::graph_detail

namespace vexa {

// The graph's name index. Positions are kept lazily: pos[n] is right for the positions
// below valid_to, and a lookup past it walks forward from there, so an edit followed by
// a lookup near it costs the distance between the two, not a scan of the list. The
// other tables are kept in step by the edit calls. Pointers in the tables are trusted
// only once position_of has found them in the list.
// Nodes, each once, in an order fixed by the edits alone; adding, dropping and asking cost
// O(1) however many there are (a constant or a shape read by thousands of nodes). Most
// names have one or two nodes: those lists are searched, and only a long list keeps a
// position table (a table per name made every re-index allocate for each of them).
class NodeRefs {
 public:
  using const_iterator = std::vector<onnx::NodeProto*>::const_iterator;
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  void add(onnx::NodeProto* n) {
    if (at_) {
      if (at_->try_emplace(n, items_.size()).second) items_.push_back(n);
      return;
    }
    if (std::find(items_.begin(), items_.end(), n) != items_.end()) return;
    items_.push_back(n);
    if (items_.size() > kSearched) {
      at_ = std::make_unique<std::unordered_map<const onnx::NodeProto*, size_t>>();
      for (size_t i = 0; i < items_.size(); ++i) at_->emplace(items_[i], i);
    }
  }
  // The last node takes the dropped one's place.
  void drop(const onnx::NodeProto* n) {
    size_t i = 0;
    if (at_) {
      auto it = at_->find(n);
      if (it == at_->end()) return;
      i = it->second;
      at_->erase(it);
    } else {
      i = static_cast<size_t>(std::find(items_.begin(), items_.end(), n) - items_.begin());
      if (i == items_.size()) return;
    }
    if (i + 1 != items_.size()) {
      items_[i] = items_.back();
      if (at_) (*at_)[items_[i]] = i;
    }
    items_.pop_back();
  }

 private:
  static constexpr size_t kSearched = 16;
  std::vector<onnx::NodeProto*> items_;
  std::unique_ptr<std::unordered_map<const onnx::NodeProto*, size_t>> at_;
};

struct IRGraph::Index {
  std::mutex mu;  // guards the lazy refresh done by const queries
  std::unordered_map<const onnx::NodeProto*, int64_t> pos;
  int64_t valid_to = 0;
  int64_t list_size = 0;  // node count after the last edit the index saw
  // Top-level nodes by node name, by tensor they write, by tensor they read as an input
  // (once per node), and by outer value their sub-graphs read.
  std::unordered_map<std::string, NodeRefs> by_name, producers, readers, outer_readers;
  // Node -> names of the Operand records that list it (as producer or consumer).
  std::unordered_map<const onnx::NodeProto*, std::vector<std::string>> linked;
  // Positions in consts / inputs_with_const, and graph output names, with the lengths of
  // those lists when they were indexed (entries appended since are indexed on lookup).
  std::unordered_map<std::string, int64_t> const_pos, input_pos;
  std::unordered_set<std::string> outputs;
  size_t consts_seen = 0, inputs_seen = 0, outputs_seen = 0;
};

}  // namespace vexa
