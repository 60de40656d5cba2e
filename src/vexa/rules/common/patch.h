// The whole change of one rule firing, as data: the rule reads the graph (const) and fills a
// Patch; the rule engine applies it in one place (apply_patch in the optimizer), so a rule
// that declines has changed nothing.
//
//   // Reshape(Reshape(x, s0), s1)  ->  Reshape(x, s1)
//   RuleResult _p_fuse_two_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
//     static const Pattern pat = {{"r0", "Reshape", {"x", "_"}}, {"r1", "Reshape", {"r0", Const::any().as("s1")}}};
//     auto m = pat.match(ir, nodes);
//     if (!m) return m.decline();  // "'r1' input 1: expected a constant, got computed 'shape'"
//     Patch p(ir);
//     p.op("Reshape", {m.value("x"), m.value("s1")}, {.outputs = m.node("r1").output()});
//     p.remove(m.nodes());
//     return p;
//   }
//
// What the row's op chain does not say (which input reads what, constants, either order of
// a commutative node, readers of intermediates) the rule states once as a Pattern
// (pattern.h), never edge by edge; every decline gives a reason. One idiom for each edit:
// p.op adds a node, replace_value (or bypass) rewires readers, edit changes a node kept,
// set_input (builder.h) sets or appends an input of a message. New constants take the data's
// element type (a float16 Conv gets a float16 bias).
//
// What a patch holds, in the order the engine applies it:
//   1. constants: new ones (set_const, add_const, the builder's constant inputs) and
//      rewritten ones (rewrite_const: in place when the rewritten reader is the constant's
//      only reader, else under a new name; decided there and nowhere else), then the
//      values of constants per dynamic shape set (set_const_sets);
//   2. value-info updates (set_shape);
//   3. edits of nodes the rule keeps (edit: the node's new message; inputs and outputs are
//      renamed through the graph, attributes taken as they stand);
//   4. rewires (replace_value, bypass), in the order given: every reader of a value reads
//      another one; the only way a rule redirects readers it does not edit itself;
//   5. quantisation-record carries (copy_record, duplicate_record, clear_range,
//      relay_channels, scale_record), the convert stop list, the copies of shared constants,
//      the conversion records, the aligned weights and the custom-operator flag;
//   6. the removal of the nodes to remove, then the insertion of the new nodes.
// Node handles are the graph's own nodes (the matched ones, or found through the graph);
// a handle names a node of the graph the patch was made for.
//
// Adding a node, making a name and editing a node look for a stop asked for
// (check_interrupt_often): a rule's long loop over a node's inputs ends at a Ctrl-C, before
// anything of the graph has changed.
//
// Names the patch makes (fresh, name_join, node_name, the builder's) are new among the
// graph's tensors, constants and node names and every name the patch holds, and depend
// only on the graph and the calls, so the runs over dynamic shape sets make the same ones.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/dim.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/rules/common/builder.h"

namespace vexa::rules {

class Patch {
 public:
  struct ConstWrite {
    std::string name;
    Array value;
  };
  struct ShapeWrite {
    std::string name;
    DimList shape;
    std::optional<DType> dtype;  // for a tensor the graph does not know yet
  };
  struct Edit {
    const onnx::NodeProto* node;  // the graph's node
    onnx::NodeProto message;      // what it becomes
  };
  struct Rewire {
    std::string from, to;
  };
  struct ConstSets {
    std::string name;
    ArraySets values;  // one per dynamic shape set
  };
  struct Share {
    std::string shared, copy;
  };
  struct Carry {
    enum class Kind { copy, duplicate, clear_range, relay_channels, scaled };
    Kind kind;
    std::string to, from;  // clear_range, relay_channels: `to` only
    // relay_channels: entry j of a per-channel list moves to position channel_map[j] of a
    // list of `channels` entries.
    std::vector<int64_t> channel_map = {};
    int64_t channels = 0;
    double factor = 1;  // scaled: the factor of the range
  };
  struct Conversion {
    std::string node;        // the new node
    OpConvertRecord record;  // the node it stands in for
  };

  explicit Patch(const IRGraph& ir) : ir_(&ir) {}

  const IRGraph& ir() const { return *ir_; }

  // ---- names ----------------------------------------------------------------------------

  // True when the graph (see name_in_graph) or this patch bears `name`.
  bool taken(std::string_view name) const;
  // `base` when it is free, else base + "_1", "_2", ...; the name is reserved.
  std::string fresh(const std::string& base);
  // name + suffix, then with "_1", "_2", ... appended (oper_name_join's form); reserved.
  std::string name_join(std::string_view name, std::string_view suffix);
  // name + post, grown by "+" until free (node_name_join's form); reserved.
  std::string node_name(std::string_view name, std::string_view post);
  // Marks a name the rule gives as taken, so that made names avoid it.
  void reserve(const std::string& name);

  // ---- nodes ----------------------------------------------------------------------------

  // Removes a node of the graph (a second call for the same node changes nothing).
  void remove(const onnx::NodeProto& node);
  void remove(std::span<const onnx::NodeProto* const> nodes);
  // Inserts a new node; the reference stays valid until the next node is added.
  onnx::NodeProto& add(onnx::NodeProto node);
  // The node builder (see builder.h): appends one node and returns what later calls read.
  OpResult op(std::string_view op_type, std::vector<Input> inputs = {}, OpArgs args = {});
  // The new message of a node of the graph the rule keeps: a copy of the node at the first
  // call, the same message at every later one (references stay valid). A new name is taken
  // as given; outputs may go from the end only when nothing reads them.
  onnx::NodeProto& edit(const onnx::NodeProto& node);
  // The node as the patch leaves it: its edit, else the node itself.
  const onnx::NodeProto& current(const onnx::NodeProto& node) const;
  bool removes(const onnx::NodeProto& node) const;

  // ---- constants ------------------------------------------------------------------------

  // Stores `value` under `name`: a new constant (a name from fresh or name_join) or a new
  // value of an existing one.
  void set_const(const std::string& name, Array value);
  // A new constant under name_join(base, suffix); returns its name.
  std::string add_const(std::string_view base, std::string_view suffix, Array value);
  // The new value of the constant `name` for the node that reads it, rewritten by the rule:
  // stored under `name` itself when that node is its only reader and it is no graph
  // output, else under a new name (name_join of `base`, `name` when empty, and `suffix`)
  // so the other readers and the graph output keep the old value. Returns the name
  // written; the rewritten node must read it.
  std::string rewrite_const(const std::string& name, Array value, std::string_view suffix, std::string_view base = {});
  // The same for input `idx` of a node of the graph: a new name becomes that input of the
  // node's edit.
  std::string rewrite_input(const onnx::NodeProto& node, int idx, Array value, std::string_view suffix,
                            std::string_view base = {});
  // The values of the constant `name` per dynamic shape set (its entry of the graph's
  // dynamic_diff), beside the value set_const gives the model.
  void set_const_sets(const std::string& name, ArraySets values);
  // The value the patch stores under `name`, else the graph's constant; none for a name
  // that is neither.
  std::optional<Array> get_const(std::string_view name) const;
  bool is_const(std::string_view name) const;

  // ---- rewires --------------------------------------------------------------------------

  // Every reader of `old_name` reads `new_name` (IRGraph::replace_value). When `old_name` is
  // a graph output, `new_name` takes over its name instead, which is refused (false,
  // nothing recorded) unless a node of the graph writes `new_name` and it is no graph
  // output itself.
  bool replace_value(const std::string& old_name, const std::string& new_name);
  // The readers of the node's output 0 read its input `input` (replace_value); false,
  // nothing recorded, when a name is empty, another output of the node is read, or the
  // rewire is refused. The node stays: remove it too.
  bool bypass(const onnx::NodeProto& node, int64_t input = 0);

  // ---- value infos, records, marks ------------------------------------------------------

  void set_shape(const std::string& name, DimList shape, std::optional<DType> dtype = std::nullopt);
  // The record of `from` copied to `to` (copy_par); nothing when the table has none.
  void copy_record(const std::string& to, const std::string& from);
  // The same, the copy as it stands (duplicate_par: its `name` field unchanged).
  void duplicate_record(const std::string& to, const std::string& from);
  // The value range of `name`'s record cleared (clean_min_max): its values changed.
  void clear_range(const std::string& name);
  // The per-channel lists of `name`'s record laid out anew (relay_channel_records): the
  // tensor's channel j became channel channel_map[j] of `channels`.
  void relay_channels(const std::string& name, std::vector<int64_t> channel_map, int64_t channels);
  // The record of `from` copied to `to` with every element of its range multiplied by
  // `factor` (a sum of `factor` times the values `from` holds); nothing without a record.
  void scale_record(const std::string& to, const std::string& from, double factor);
  // The new node `node` stands in for `replaced` (the graph's op_convert_history, which the
  // range optimiser reads); a later record under the same name replaces an earlier one.
  void record_conversion(const std::string& node, const onnx::NodeProto& replaced);
  // A weight the compiler aligns (the graph's weights_for_align).
  void align_weight(const std::string& name);
  // Nodes no later rule may rewrite (the graph's convert stop list).
  void stop_convert(const std::string& node_name);
  // `copy` was made of the shared constant `shared` (the graph's const_share_tab).
  void record_share(const std::string& shared, const std::string& copy);
  // The graph holds the system's own operators from now on.
  void need_op_extensions() { op_extensions_ = true; }

  // ---- what the engine reads ------------------------------------------------------------

  const std::vector<const onnx::NodeProto*>& removed() const { return removed_; }
  const std::vector<onnx::NodeProto>& added() const { return added_; }
  std::vector<onnx::NodeProto>& added() { return added_; }
  const std::deque<Edit>& edits() const { return edits_; }
  const std::vector<ConstWrite>& consts() const { return consts_; }
  const std::vector<ConstSets>& const_sets() const { return const_sets_; }
  const std::vector<ShapeWrite>& shapes() const { return shapes_; }
  const std::vector<Rewire>& rewires() const { return rewires_; }
  const std::vector<Carry>& carries() const { return carries_; }
  const std::vector<std::string>& stops() const { return stops_; }
  const std::vector<Share>& shares() const { return shares_; }
  const std::vector<Conversion>& conversions() const { return conversions_; }
  const std::vector<std::string>& aligned() const { return aligned_; }
  bool op_extensions() const { return op_extensions_; }

  // Nothing to apply.
  bool empty() const;
  // The same change but for the values of constants and the shapes written: the test the
  // engine's runs over dynamic shape sets pass.
  bool same_form(const Patch& other) const;

 private:
  ConstWrite* find_const(std::string_view name);
  const ConstWrite* find_const(std::string_view name) const;
  Edit* find_edit(const onnx::NodeProto& node);
  const Edit* find_edit(const onnx::NodeProto& node) const;

  // Found by a string_view without a key built.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // A patch may make thousands of names, remove and edit thousands of nodes (a Concat's
  // inputs): each is found through a table.
  const IRGraph* ir_;
  std::unordered_set<std::string, NameHash, std::equal_to<>> names_;  // every name made or given
  std::vector<const onnx::NodeProto*> removed_;
  std::unordered_set<const onnx::NodeProto*> removed_set_;
  std::vector<onnx::NodeProto> added_;
  std::deque<Edit> edits_;
  std::unordered_map<const onnx::NodeProto*, size_t> edit_at_;  // node -> its entry of edits_
  std::vector<ConstWrite> consts_;
  std::vector<ConstSets> const_sets_;
  std::vector<ShapeWrite> shapes_;
  std::vector<Rewire> rewires_;
  std::vector<Carry> carries_;
  std::vector<std::string> stops_;
  std::vector<Share> shares_;
  std::vector<Conversion> conversions_;
  std::vector<std::string> aligned_;
  bool op_extensions_ = false;
};

// The split sizes of a Split, the axes of a reduction, written into the node's edit in the
// form of the graph's opset, as the graph tools' set_split_split and set_reduce_axes write
// them: the attribute, or the constant input 1, in place when the node alone reads that
// constant, else a new one named after the node ("<node>_split", "<node>_axes"); from
// opset 18 a Split loses its num_outputs.
void write_split(Patch& p, const onnx::NodeProto& node, const std::vector<int64_t>& split);
void write_reduce_axes(Patch& p, const onnx::NodeProto& node, const std::vector<int64_t>& axes);

// The node builder over a patch: functions that build nodes for a rule take one.
class Graph {
 public:
  explicit Graph(Patch& patch) : patch_(patch) {}
  OpResult op(std::string_view op_type, std::vector<Input> inputs = {}, OpArgs args = {});
  Patch& patch() { return patch_; }

 private:
  void normalise_forms(std::string_view op_type, std::vector<Input>& inputs, Attrs& attrs) const;
  Patch& patch_;
};

}  // namespace vexa::rules
