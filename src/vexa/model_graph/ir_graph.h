// The intermediate graph: one ONNX model plus the tables derived from it, the settings
// the later stages read, and the accessors every rewrite uses.
//
// Node handles. Nodes are the model's own onnx::NodeProto messages, handed out as
// `onnx::NodeProto*`. The graph never reallocates node messages: insertion, removal and
// sorting move pointers inside `model.graph.node`, and shape inference writes its results
// into the existing messages. A handle therefore stays valid across every edit and every
// rebuild, except when
//   - its node is removed (remove_node(s), the dead-node clean-up of a rebuild, a Constant
//     node turned into an initializer), or
//   - the caller replaces or clears `model` itself (assigning a new ModelProto).
// `insert_node` stores a copy of the caller's message and returns the stored node; the
// caller's message is not a handle of the graph.
// The model's messages live on the graph's own arena, laid out in the order they were
// copied in. A removed node's message stays there, cleared, for the next insertion to take
// (a stale handle may thus name a new node); the tensor data of removed messages is given
// back at once.
//
// Operand records (and lists taken from the tables) are rebuilt by every rebuild: a
// reference to an Operand fetched before a rebuild is stale afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/hash_slots.h"
#include "support/ordered_map.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/model_graph/npu_target.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;
class FileSet;  // support/files.h

// ---- shapes ---------------------------------------------------------------------------

// The graph's shapes (DimList, support/dim.h) hold fixed sizes and symbolic names (possibly
// empty), never none.
// Integer dims; a symbolic entry throws ValueError naming `what`.
Shape int_dims(const DimList& dims, std::string_view what);
DimList to_dims(const Shape& shape);

// ---- attribute values -----------------------------------------------------------------

// What get_attr returns and set_attr takes. A present attribute reads as:
// FLOAT -> double, INT -> int64_t, STRING -> std::string (text), TENSOR / GRAPH -> the
// node's own message, FLOATS -> vector<double>, INTS -> vector<int64_t>, STRINGS ->
// vector<string> (bytes), TENSORS / GRAPHS -> the node's own messages. A default can also
// be an Array (ConstantOfShape's `value`). monostate stands for none.
using AttrValue = std::variant<std::monostate, int64_t, double, std::string, std::vector<int64_t>, std::vector<double>,
                               std::vector<std::string>, const onnx::TensorProto*, const onnx::GraphProto*,
                               std::vector<const onnx::TensorProto*>, std::vector<const onnx::GraphProto*>, Array>;

inline bool is_none(const AttrValue& v) { return std::holds_alternative<std::monostate>(v); }
// Python's equality of attribute values: numbers across int and float, lists element by
// element, messages field by field, arrays by type, shape and bytes.
bool attr_equal(const AttrValue& a, const AttrValue& b);
// Python's repr of the value, for messages.
std::string attr_repr(const AttrValue& v);
// The value of one attribute of `node`, as get_attr reads a present one.
AttrValue attr_value(const onnx::NodeProto& node, const onnx::AttributeProto& a);

// Attribute defaults: an op type's entry is flat (one map for every opset) or versioned
// (opset version -> map; a lookup falls back to older versions).
using AttrMap = std::vector<std::pair<std::string, AttrValue>>;
struct AttrDefaults {
  std::string op_type;
  std::optional<AttrMap> flat;
  std::vector<std::pair<int64_t, AttrMap>> versions;  // ascending
};
// The shared, read-only table (in table order).
const std::vector<AttrDefaults>& def_attr();
const AttrDefaults* find_def_attr(std::string_view op_type);

// ---- records --------------------------------------------------------------------------

// Node pointers in one array, the first two held in place (no allocation for most lists).
class NodePtrs {
 public:
  NodePtrs() = default;
  NodePtrs(const NodePtrs&) = delete;
  NodePtrs& operator=(const NodePtrs&) = delete;
  NodePtrs(NodePtrs&& o) noexcept { take(o); }
  NodePtrs& operator=(NodePtrs&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~NodePtrs() { release(); }
  onnx::NodeProto** data() { return cap_ > kInline ? heap_ : in_; }
  onnx::NodeProto* const* data() const { return cap_ > kInline ? heap_ : in_; }
  size_t size() const { return size_; }
  onnx::NodeProto*& operator[](size_t i) { return data()[i]; }
  onnx::NodeProto* operator[](size_t i) const { return data()[i]; }
  onnx::NodeProto** begin() { return data(); }
  onnx::NodeProto** end() { return data() + size_; }
  void reserve(size_t n);
  void push_back(onnx::NodeProto* n) {
    if (size_ == cap_) reserve(size_t{cap_} * 2);
    data()[size_++] = n;
  }
  void erase(onnx::NodeProto** at) {
    std::copy(at + 1, end(), at);
    --size_;
  }
  void resize_down(size_t n) { size_ = static_cast<uint32_t>(n); }
  void clear() { size_ = 0; }

 private:
  static constexpr uint32_t kInline = 2;
  void release() {
    if (cap_ > kInline) delete[] heap_;
    cap_ = kInline;
    size_ = 0;
  }
  void take(NodePtrs& o) {
    size_ = o.size_;
    cap_ = o.cap_;
    if (cap_ > kInline)
      heap_ = o.heap_;
    else
      std::copy(o.in_, o.in_ + size_, in_);
    o.cap_ = kInline;
    o.size_ = 0;
  }
  union {
    onnx::NodeProto* in_[kInline] = {};
    onnx::NodeProto** heap_;
  };
  uint32_t size_ = 0, cap_ = kInline;
};

// The readers of a value, once per input position, in the order they were linked. Adding
// and dropping cost O(1) however many there are: a long list finds a node through a
// position table and leaves a hole where it dropped one, which iteration skips; the holes
// are closed once they outnumber the readers. A null reader is not listed. Two readers
// are held in place (most values have one or two), more in one array.
class ReaderList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = onnx::NodeProto*;
    using difference_type = std::ptrdiff_t;
    using pointer = onnx::NodeProto* const*;
    using reference = onnx::NodeProto* const&;
    const_iterator() = default;
    reference operator*() const { return *p_; }
    pointer operator->() const { return p_; }
    const_iterator& operator++() {
      ++p_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const const_iterator& o) const { return p_ == o.p_; }

   private:
    friend class ReaderList;
    const_iterator(pointer p, pointer end) : p_(p), end_(end) { skip(); }
    void skip() {
      while (p_ != end_ && !*p_) ++p_;
    }
    pointer p_ = nullptr;
    pointer end_ = nullptr;
  };
  using iterator = const_iterator;

  ReaderList() = default;
  ReaderList(std::initializer_list<onnx::NodeProto*> nodes);
  ReaderList(const ReaderList& o);
  ReaderList(ReaderList&& o) noexcept;
  ReaderList& operator=(const ReaderList& o);
  ReaderList& operator=(ReaderList&& o) noexcept;
  ~ReaderList();

  const_iterator begin() const { return {items_.data(), items_.data() + items_.size()}; }
  const_iterator end() const { return {items_.data() + items_.size(), items_.data() + items_.size()}; }
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // The i-th reader (i < size()).
  onnx::NodeProto* operator[](size_t i) const;
  onnx::NodeProto* front() const { return *begin(); }

  void push_back(onnx::NodeProto* n);
  // Drops the first entry of `n`; false when it is not listed.
  bool drop(const onnx::NodeProto* n);
  // Drops every entry of `n`; returns how many.
  size_t drop_all(const onnx::NodeProto* n);
  // Every entry of `from` becomes `to`, in place.
  void replace(const onnx::NodeProto* from, onnx::NodeProto* to);
  // Drops every entry, keeping the memory for the next ones.
  void clear();

 private:
  // A node's positions in items_, ascending from `head` (those before it were dropped), so
  // that dropping its first entry costs O(1) however often it is listed.
  struct Places {
    std::vector<uint32_t> at;
    size_t head = 0;
    size_t size() const { return at.size() - head; }
  };
  using Positions = std::unordered_map<const onnx::NodeProto*, Places>;
  void index_all();
  void close_holes();
  void drop_holes_if_many();

  NodePtrs items_;  // nullptr: a dropped entry (only with at_)
  size_t live_ = 0;
  std::unique_ptr<Positions> at_;  // node -> its positions in items_, ascending (long lists)
};

// The per-tensor record. Producer and consumers are handles into the graph's model.
struct Operand {
  onnx::NodeProto* input = nullptr;  // producing node, nullptr when none
  ReaderList outputs;                // consuming nodes, once per input position
  int swap_up = 0;                   // next to the readers: a scan of the flags reads both
  uint32_t build_id = 0;             // while the tables are built: the record's number in that build
  std::optional<DimList> shape;      // from the tensor's value info; none: no shape known (rank unknown)
  std::optional<DType> dtype;        // none when the graph does not know it
  int64_t used_cnt = 0;
};

// Weight store: tensor name -> read-only array. Shared (deep copies of a graph may share it).
using WeightStore = std::unordered_map<std::string, Array>;

// Shapes per dynamic shape set (one entry per set; none for a set without a shape).
using ShapeSets = std::vector<std::optional<DimList>>;
using DynamicShapes = OrderedMap<std::string, ShapeSets>;
// Constant values per dynamic shape set.
using ArraySets = std::vector<std::optional<Array>>;
using DynamicDiff = OrderedMap<std::string, ArraySets>;
using DtypeSets = std::vector<std::optional<DType>>;

// The user's interface edits applied by a rebuild: new graph inputs (with shapes and
// optional initial values, matched by position) and new graph outputs. Present (not
// std::nullopt) counts as given even when its lists are empty.
struct EditPar {
  std::vector<std::string> inputs;
  std::vector<DimList> shapes;
  std::vector<std::optional<Array>> values;  // empty: no initial values
  std::vector<std::string> outputs;
  // Edits from outside (a user's new inputs and shapes): the edited model is checked by
  // guarded_onnx_check, which names it so, before ONNX's inference runs on it in process.
  std::optional<std::string> outside;
  // For a name the graph lacks, said after "is invalid!": the graph ("The model 'm.onnx'")
  // and where its names are to be found. Empty: the refusal alone.
  std::string graph_named;
  std::string names_shown;
};

struct OpConvertRecord {
  std::string from;     // name of the replaced node
  std::string from_op;  // its op type
};

// Ordered set of node names (a flat index over the list; lookups build no key).
class NameSet {
 public:
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  void insert(const std::string& name) { insert(std::hash<std::string_view>{}(name), name); }
  // With the name's std::hash, for one hash serving several tables.
  void insert(size_t hash, const std::string& name) {
    if (find(hash, name)) return;
    order_.push_back(name);
    index_.insert(hash, static_cast<uint32_t>(order_.size() - 1));
  }
  void clear() {
    order_.clear();
    index_.clear();
  }
  void reserve(size_t n) {
    order_.reserve(n);
    index_.reserve(n);
  }
  size_t size() const { return order_.size(); }
  auto begin() const { return order_.begin(); }
  auto end() const { return order_.end(); }
  const std::vector<std::string>& names() const { return order_; }

 private:
  const uint32_t* find(std::string_view name) const { return find(std::hash<std::string_view>{}(name), name); }
  const uint32_t* find(size_t hash, std::string_view name) const {
    return index_.find(hash, [&](uint32_t i) { return order_[i] == name; });
  }
  std::vector<std::string> order_;
  HashSlots<uint32_t> index_;
};

// What a graph is made with and what a copy of it carries over; copied whole.
struct IRGraphSettings {
  int64_t opt_level = 3;
  bool check = false;
  bool verbose = false;
  bool qat = false;  // also switched on by a rebuild that meets QuantizeLinear / DequantizeLinear
  NpuTarget npu_target = NpuTarget::lite;
  std::optional<std::string> ori_model_path;
  std::optional<OrderedMap<std::string, std::string>> op_target;
  std::optional<std::vector<std::string>> share_weights;
  std::vector<std::string> weights_for_align;
  int64_t expand_batch_size = 1;
};

// Constructor arguments: the settings and what the first rebuild starts from.
struct IRGraphOptions {
  IRGraphSettings settings;
  std::optional<DynamicShapes> dynamic_shapes;
  std::optional<DynamicDiff> dynamic_diff;
  std::shared_ptr<WeightStore> initializer_dat;  // nullptr: every weight stays in the model
  std::optional<EditPar> edit_par;               // applied by the closing rebuild
  // Names already known to hold test data in place of their weights (a copy passes its own).
  std::vector<std::string> weights_missing;
  // A graph output that is also a graph input becomes the output of an Identity of that
  // input (copy_input_outputs): the load's form of such a model.
  bool copy_input_outputs = false;
  // Weights read apart from the model's message (read_onnx_model's `apart`), their tensors
  // without data: the first rebuild hands those of the store to it as they are and puts the
  // others back into their tensors.
  WeightStore weights_apart;
  // The model's value infos are those a rebuild's clean-up gives it (the model of a graph as
  // its last rebuild left it): the first rebuild keeps them instead of inferring them again.
  bool typed = false;
};

// ---- options of the graph's calls ---------------------------------------------------------
// Designated initialisers name what differs from the defaults: ir.rebuild({.sort_nodes = true}).

struct RebuildOptions {
  bool clean_shape = false;  // drop the recorded value infos and infer them afresh
  bool sort_nodes = false;
  std::optional<EditPar> edit_par;  // interface edits applied first
  bool clean_node = false;          // drop nodes that no graph output depends on
  bool copy_input_outputs = false;  // after the interface edits: see IRGraphOptions
  bool typed = false;               // the value infos kept as they are: see IRGraphOptions
};

struct GetConstOptions {
  bool ref = true;       // the stored array itself (read-only); false: a writable copy
  bool from_set = true;  // honour the values recorded for the selected dynamic shape set
};

struct SetShapeOptions {
  bool check_size = true;       // refuse a shape of another element count
  bool update_operands = true;  // also rewrite the tensor's Operand record
  std::optional<DType> dtype;   // element type of a tensor the graph does not know yet
};

struct InferShapesOptions {
  bool check = true;     // run the ONNX checker on a qualifying model
  bool dynamic = false;  // check that custom operators run with the shapes of a shape set
  bool flat = false;     // the caller knows that no node of the model has a sub-graph
  bool plain = false;    // the caller knows that no node counts as a custom operator
};

struct DeepcopyOptions {
  bool share_initializer_dat = true;  // share the read-only weight arrays (a map of its own)
  std::optional<EditPar> edit_par;    // interface edits applied to the copy
  bool keep_dynamic = true;           // keep the dynamic shape sets
  // A copy of a graph without a weight store gets a store of its own, its matrix operators'
  // weights held apart there (as a graph made with a store holds them).
  bool hold_weights = false;
  // The copy keeps this graph's value infos instead of inferring them again: for a graph whose
  // model is as its last rebuild left it (the copy is then the same graph, made faster).
  bool typed = false;
};

struct IRLayersOptions {
  bool fuse_op = false;  // one layer per fused pair the compiler runs together
  const QuantTab* quant_tab = nullptr;
  bool log = true;
  std::optional<int64_t> dynamic_idx;  // the shape set whose shapes and constants the layers carry
};

using NodeList = google::protobuf::RepeatedPtrField<onnx::NodeProto>;

// Deletes the node at `idx` / at positions `at` (any order, each once; sorted here) in one
// pass from the first of them, the others keeping their order and their messages. A graph's
// lists live on its arena: there the erased messages stay in the list as cleared elements
// for the next insertions, their tensor data given back.
void erase_at(NodeList& list, int64_t idx);
void erase_positions(NodeList& list, std::vector<int64_t>& at);

// Size limits of IRGraph::save_onnx (the defaults are the system's; tests lower them).
struct SaveLimits {
  // Weight bytes (n_bytes) from which a save that is not forced leaves the held-apart
  // weights out.
  int64_t max_weight = 1073741824;
  // Bytes from which a filled model no longer fits one protobuf message: a forced save
  // then keeps the held-apart weights in an external data file beside the model.
  int64_t max_protobuf = 2147483647;
  // Non-zero: the held-apart weights written into the model's message begin at a multiple of
  // this many bytes of its file (at most 64), to be read in place as arrays of their type.
  size_t weight_align = 0;
};
// Sees the bytes a save writes: the file's path and the piece.
using SaveWritten = std::function<void(const std::string& file, std::string_view bytes)>;

// One operator pair the device compiler runs fused: producer and consumer op types (the
// producer's classified type: "Conv" or "DwConv" for convolutions) and the NPU generations.
struct FusePair {
  std::string_view name;
  std::string_view ops[2];
  std::span<const NpuTarget> target;
};
// The fused pairs, in table order.
std::span<const FusePair> compiler_fuse_tab();

// The per-layer split: single-layer models, per layer the tensors that may be dropped
// once it has run, and per non-constant tensor the layers whose first node reads it.
struct IRLayers {
  std::vector<onnx::ModelProto> ir_layers;
  std::vector<std::vector<std::string>> ir_can_frees;
  OrderedMap<std::string, std::vector<int64_t>> ir_next_ids;
};

// Layer models joined into one model: its nodes in layer order, the values of the
// constants that take the place of the graph's (see join_layers).
struct JoinedLayers {
  onnx::ModelProto model;
  OrderedMap<std::string, Array> weights;
};

// The layers as one model: the layers' nodes in order; each constant once, but where two
// layers hold one constant with different values (`values[i]`: the values replacing layer
// i's constants), each further value under a fresh name that its layer's nodes read; as
// graph inputs the layers' non-constant inputs that no earlier layer makes; as outputs the
// names of `outputs` that the joined model makes or takes (in that order). The opset is the
// first layer's.
JoinedLayers join_layers(const std::vector<onnx::ModelProto>& layers,
                         const std::vector<OrderedMap<std::string, Array>>& values,
                         const std::vector<std::string>& outputs);

// ---- the graph ------------------------------------------------------------------------

// The settings are the graph's own fields (ir.opt_level, ir.npu_target, ...); settings()
// hands them out as one struct.
class IRGraph : public IRGraphSettings {
 public:
  // Takes the model (move it in: its initializers are then handed over, not copied; the other
  // messages are copied onto the graph's arena) and ends with rebuild({.edit_par = ...}).
  explicit IRGraph(onnx::ModelProto onnx_model, IRGraphOptions options = {});
  ~IRGraph();
  IRGraph(const IRGraph&) = delete;
  IRGraph& operator=(const IRGraph&) = delete;

  const IRGraphSettings& settings() const { return *this; }

  // Model and shortcuts.
 private:
  std::unique_ptr<google::protobuf::Arena> model_arena_;  // before `model`: outlives it

 public:
  onnx::ModelProto& model;  // on model_arena_; assigning a ModelProto copies into it
  onnx::GraphProto& graph() { return *model.mutable_graph(); }
  const onnx::GraphProto& graph() const { return model.graph(); }
  NodeList& node() { return *model.mutable_graph()->mutable_node(); }
  const NodeList& node() const { return model.graph().node(); }

  // Derived tables, rebuilt by every rebuild.
  OrderedMap<std::string, Operand> operands;
  std::vector<std::string> inputs;             // graph inputs that are not initializers
  std::vector<std::string> inputs_with_const;  // all graph inputs
  std::vector<std::string> consts;             // initializer names, in initializer order
  std::vector<std::string> outputs;
  NameSet nodes;                                    // names of the top-level nodes
  std::vector<std::vector<std::string>> can_frees;  // per node position
  int64_t n_bytes = 0;

  // Flags a rebuild only ever switches on.
  bool has_op_extensions = false;

  // Weight store (nullptr: none) and the names whose data could not be loaded and were
  // filled with random test data; a build that needs real weights refuses while it is
  // not empty.
  std::shared_ptr<WeightStore> initializer_dat;
  std::vector<std::string> weights_missing;

  int64_t opset = 0;  // read once, at construction

  // Dynamic shape sets.
  std::optional<DynamicShapes> dynamic_shapes;
  std::optional<DynamicDiff> dynamic_diff;
  int64_t n_dynamic = 0;
  std::optional<int64_t> dynamic_idx;
  DynamicDiff dynamic_diff_set;
  DynamicShapes dynamic_shapes_set;
  OrderedMap<std::string, DtypeSets> dynamic_dtypes_set;

  std::vector<std::string> node_swap_up;

  // State the later stages keep on the graph (a copy starts without it).
  OrderedMap<std::string, OpConvertRecord> op_convert_history;
  std::vector<std::string> op_convert_stop;
  OrderedMap<std::string, std::vector<std::string>> const_share_tab;
  std::optional<bool> do_quantization;
  std::optional<std::string> quantize_dtype;
  std::string unsqueeze_2d_mode = "1A1B";
  std::optional<std::string> act_quant_dtype;
  std::optional<std::string> float_dtype;  // the type the unquantised layers compute in

  // ---- rebuild and its steps ----------------------------------------------------------

  // Re-derives every table from the model, after applying `edit_par` and cleaning the model.
  void rebuild(const RebuildOptions& options = {});
  // Shape inference of `model` in place (node messages keep their identity), with file
  // descriptor 2 silenced; custom operators are typed through the operator registry.
  // Runs the ONNX checker on a qualifying model when `check` is true.
  void infer_shapes(onnx::ModelProto& model, const InferShapesOptions& options = {});
  // Rebuild internals, public for the stages that replay them.
  int _clean_model(bool clean_shape, bool clean_node = false);
  void _sort_nodes();
  void _create_can_frees();

  // ---- producers and consumers --------------------------------------------------------

  // Producers and consumers from the Operand records, each node once. A const graph hands
  // out const nodes.
  std::vector<onnx::NodeProto*> pre_nodes(std::string_view tensor);
  std::vector<const onnx::NodeProto*> pre_nodes(std::string_view tensor) const;
  std::vector<onnx::NodeProto*> pre_nodes(const onnx::NodeProto& node);
  std::vector<const onnx::NodeProto*> pre_nodes(const onnx::NodeProto& node) const;
  std::vector<onnx::NodeProto*> next_nodes(std::string_view tensor);
  std::vector<const onnx::NodeProto*> next_nodes(std::string_view tensor) const;
  std::vector<onnx::NodeProto*> next_nodes(const onnx::NodeProto& node);
  std::vector<const onnx::NodeProto*> next_nodes(const onnx::NodeProto& node) const;
  // The one node that reads `tensor`, when exactly one node does and the tensor is no graph
  // output; nullptr otherwise. The node form asks the same of all of its outputs together.
  onnx::NodeProto* single_consumer(std::string_view tensor);
  const onnx::NodeProto* single_consumer(std::string_view tensor) const;
  onnx::NodeProto* single_consumer(const onnx::NodeProto& node);
  const onnx::NodeProto* single_consumer(const onnx::NodeProto& node) const;
  // No consumer and no graph output.
  bool is_invalid(std::string_view tensor) const;
  // The graph inputs that no graph output needs: no node reads them, or only nodes whose
  // results reach no graph output (a rebuild with clean_node drops both).
  std::vector<std::string> unneeded_inputs() const;
  // Position in the node list (same message, else the first equal one), -1 when absent.
  // Found through the name index, without a scan of the list.
  int64_t index(const onnx::NodeProto& node) const;

  // ---- name index ---------------------------------------------------------------------
  // Kept in step with the edit calls of this class and rebuilt by every rebuild. Direct
  // edits of node messages (renaming a node, rewiring an input without set_input) are seen
  // by the next rebuild.

  bool is_const(std::string_view name) const;         // an initializer (consts)
  bool is_graph_input(std::string_view name) const;   // a graph input, constants included
  int64_t input_pos(std::string_view name) const;     // its first place in inputs_with_const, or -1
  bool is_graph_output(std::string_view name) const;  // one of outputs
  // A node of the list bears this name (nodes inserted since the last rebuild included).
  bool has_node_name(std::string_view name) const;
  // Value of a quantisation annotation key, "" when absent.
  std::string get_quant_ann(std::string_view tensor, std::string_view key) const;
  // Number of node inputs, nested sub-graphs included, that read the constant `name`.
  int64_t const_readers(std::string_view name) const;

  // ---- attributes ---------------------------------------------------------------------

  // The attribute, else (with ret_def_attr) its default for the graph's opset, completed
  // from shapes. An absent attribute of an op type without defaults throws ValueError.
  AttrValue get_attr(const onnx::NodeProto& node, std::string_view name, bool ret_def_attr = true) const;
  // Typed reads: a missing value or another type throws ValueError naming node and attribute.
  int64_t get_attr_int(const onnx::NodeProto& node, std::string_view name) const;
  double get_attr_float(const onnx::NodeProto& node, std::string_view name) const;
  std::string get_attr_str(const onnx::NodeProto& node, std::string_view name) const;
  std::vector<int64_t> get_attr_ints(const onnx::NodeProto& node, std::string_view name) const;
  std::vector<double> get_attr_floats(const onnx::NodeProto& node, std::string_view name) const;
  // Writes (none or an empty list deletes).
  void set_attr(onnx::NodeProto& node, std::string_view name, const AttrValue& val);
  void remove_attr(onnx::NodeProto& node, std::string_view name);
  bool same_attr(const onnx::NodeProto& node_0, const onnx::NodeProto& node_1) const;

  // ---- constants ----------------------------------------------------------------------

  // The initializer's value: with ref, the weight-store array itself (shared) or the
  // decoded tensor, read-only either way; ref false gives a writable copy.
  std::optional<Array> get_array(const onnx::TensorProto* tensor, bool ref = true) const;
  // By name, honouring the selected dynamic shape set; none when the name is no constant.
  std::optional<Array> get_const(std::string_view name, const GetConstOptions& options = {}) const;
  // The value of input `idx` of `node` when it is a constant (read-only); none for a
  // computed, left-out or missing input.
  std::optional<Array> const_input(const onnx::NodeProto& node, int64_t idx) const;
  // The model's own initializer message, nullptr when the name is no constant.
  onnx::TensorProto* get_const_tensor(std::string_view name);
  const onnx::TensorProto* get_const_tensor(std::string_view name) const;
  // Constant input `idx` of `node`, or the ONNX default of a left-out optional input.
  std::optional<Array> get_const_optional(const onnx::NodeProto& node, int64_t idx, bool ref = false) const;
  // Overwrites the tensor's data when shape and element type match; false otherwise.
  bool set_array(onnx::TensorProto& tensor, const Array& arr, bool ref = true);
  // Writes the constant `name` (creating it when needed); `model` nullptr: the graph's own.
  void set_const(std::string_view name, const Array& arr, bool ref = true, onnx::ModelProto* model = nullptr);

  // ---- shapes and element types -------------------------------------------------------

  std::optional<DimList> get_shape(std::string_view name, bool from_set = true) const;
  // Product of the dims; -1 when a dimension is symbolic; none for an unknown name.
  std::optional<int64_t> get_size(std::string_view name) const;
  std::optional<DType> get_dtype(std::string_view name) const;
  bool set_shape(std::string_view name, const DimList& shape, const SetShapeOptions& options = {});

  // ---- node edits ---------------------------------------------------------------------

  void _add_operand(const std::string& name, onnx::NodeProto* i_node, std::vector<onnx::NodeProto*> o_nodes);
  void _add_new_operands(onnx::NodeProto* node);
  // Stores a copy of `node` at `idx` (0..node count) and returns the stored node.
  onnx::NodeProto* insert_node(int64_t idx, const onnx::NodeProto& node);
  // Places each node after its last producer, else before its first consumer, else at
  // the front; returns the largest position a node of the batch holds (-1 when empty).
  int64_t insert_nodes(const std::vector<onnx::NodeProto>& nodes);
  void remove_node(const onnx::NodeProto& node);
  int64_t remove_nodes(const std::vector<onnx::NodeProto*>& nodes);
  // Rename one input / output of the node. The Operand records
  // learn of it at a later remove_node of the bypassed node or at the next rebuild.
  // set_input re-indexes every read of the node: renaming many inputs of one node goes
  // through set_inputs.
  void set_input(onnx::NodeProto& node, int64_t idx, const std::string& name);
  void set_output(onnx::NodeProto& node, int64_t idx, const std::string& name);
  // The node's inputs become `names` (as many as given), its reads re-indexed once: the
  // node's old and new input counts, however many inputs change.
  void set_inputs(onnx::NodeProto& node, const google::protobuf::RepeatedPtrField<std::string>& names);
  // Appends an input to the node, as set_input renames one.
  void add_input(onnx::NodeProto& node, const std::string& name);
  // Brings the Operand records of `names` in line with the node list after renames through
  // set_input and set_output: the producer is the first node of the list writing the name,
  // the readers are the nodes reading it (once per input, in list order) and the readers
  // inside sub-graphs the record held. A name without a record gets one; constants have none.
  void relink(std::span<const std::string> names);
  // Moves nodes so that each stands after the nodes writing what it reads (its sub-graphs'
  // reads of outer values included), keeping the order of the list wherever that holds;
  // true when a node moved. A cycle through the data flow is a ValueError naming a node on
  // it, the list left as it was.
  bool order_by_data_flow();
  // Renames the node, keeping the name index in step (the name is taken as given).
  void set_name(onnx::NodeProto& node, const std::string& name);

  // ---- edge surgery -------------------------------------------------------------------
  // These keep the Operand records and the name index in step and keep the names of the
  // graph outputs.

  // Makes every reader of `old_name` (node inputs, and reads inside sub-graphs that do not
  // define the name themselves) read `new_name`. When `old_name` is a graph output,
  // `new_name` takes over its name instead: its producer writes `old_name` and its readers
  // follow, so the graph keeps its output names. That is refused (false, nothing changed)
  // when `new_name` is no output of a node of the list or is a graph output itself.
  bool replace_value(const std::string& old_name, const std::string& new_name);
  // replace_value for each (old, new) pair in turn; the index of the first pair refused (the
  // pairs before it stay applied, the rest are not), -1 when none is. A node that several
  // pairs rewire costs its input count once and each rewired input O(1), not its input count
  // per pair.
  int64_t replace_values(std::span<const std::pair<std::string, std::string>> pairs);
  // Readies `node` for removal: the readers of its output 0 read its input `input` instead
  // (replace_value). False, nothing changed, when either name is empty, another output
  // of the node is still read, or replace_value refuses. The node itself stays in the list:
  // the rule engine (or the caller) removes it.
  bool bypass(onnx::NodeProto& node, int64_t input = 0);

  // ---- swap-up flags ------------------------------------------------------------------

  // `swap_ops`: the op types a Reshape or Transpose may travel through (the swap rules'
  // list), passed by the caller.
  void update_swap_up(std::span<const std::string_view> swap_ops);
  void update_swap_up(const std::vector<std::string>& swap_ops);
  void set_swap_up(const std::vector<std::string>& names);

  // ---- model building and saving ------------------------------------------------------

  // A model over a copy of `graph` with the system's header, shape-inferred by infer_shapes.
  onnx::ModelProto make_model(const onnx::GraphProto& graph, int64_t opset = 12, bool check = true);
  // Writes the model to `path` (temporary file, then rename) with the held-apart weights
  // put back; from limits.max_weight on (unless `save_large`) they are left out with a
  // warning; a forced save too large for one message writes them to "<file>.data".
  void save_onnx(const std::string& path, bool save_large = false, const SaveLimits& limits = {}) const;
  // The same as files of `files`, put in place by its commit (the external data first);
  // `written`, when given, sees each piece written to each file (the model's bytes at once,
  // the external data tensor by tensor).
  void save_onnx(FileSet& files, const std::string& path, bool save_large = false, const SaveLimits& limits = {},
                 const SaveWritten& written = {}) const;

  // ---- dynamic shape sets -------------------------------------------------------------

  // Selects set `idx` (the accessors then record per set), or deselects (none), committing
  // the recordings first with `update_set`.
  void set_dynamic_idx(std::optional<int64_t> idx, bool update_set = false);
  // A non-empty `shapes` registers new input-shape sets; none or empty re-infers the
  // per-set shapes of every tensor.
  void update_dynamic_shapes(const std::optional<DynamicShapes>& shapes = std::nullopt, bool log = false);
  // Per shape set, a copy of the model as update_dynamic_shapes infers it: the set's input
  // shapes and constants, no recorded shapes beside the per-set ones, no graph outputs (and
  // Reshape kept as it is).
  std::vector<onnx::ModelProto> shape_set_models() const;
  // The graph inputs' shapes in shape set `set`, as dynamic_input lists them ("[[1, 20, 8]]").
  std::string shape_set_text(int64_t set) const;

  // ---- whole-graph operations ---------------------------------------------------------

  // An independent graph over a copy of the model, with the settings of this one; by
  // default it shares the read-only weight arrays (through a map of its own) and keeps
  // the dynamic shape sets.
  std::unique_ptr<IRGraph> deepcopy(const DeepcopyOptions& options = {}) const;
  // True when the compiler runs `node` and its consumer `node2` fused on this NPU target.
  bool can_fuse(const onnx::NodeProto& node, const onnx::NodeProto& node2, bool relu = false,
                const QuantTab* quant_tab = nullptr) const;
  // One single-layer model per node (or per fused pair with `fuse_op`), in node order;
  // with `dynamic_idx`, the layers carry that shape set's shapes and constants. The graph
  // itself is not changed.
  IRLayers create_ir_layers(const IRLayersOptions& options = {});
  // The value of a tensor written by a Constant node; none for every other tensor.
  std::optional<Array> get_constant(std::string_view name) const;
  // Constant nodes of the main graph (but those writing a graph output) become initializers.
  void constant_to_initializer();
  // float16 and double data and types become float32; true when anything changed.
  bool convert_to_fp32();
  // Rewrites a batch-1 graph for `batch_size` samples; false (graph as before, warning
  // logged) when the model can't be expanded.
  bool expand_batch(int64_t batch_size);
  // (weight MiB at 4 bytes per element, tera-operations of one inference).
  std::pair<double, double> calc_params_tflops() const;
  // Node count per op type, in op-type order.
  std::map<std::string, int64_t> calc_node_freq() const;

 private:
  struct Index;
  struct ValueView;
  struct WideReads;

  int64_t const_pos(std::string_view name) const;
  void edit_interface(const std::optional<EditPar>& edit_par, bool& clean_node);
  // Each graph output named as a graph input is renamed "<name>_out" (made unique) and
  // written by a new Identity reading the input, so that the two are distinct tensors.
  void copy_input_outputs();
  std::vector<DimList> put_shape_set(onnx::ModelProto& work, const DynamicShapes& table, const DynamicShapes& old,
                                     int64_t i) const;
  void load_weights(std::vector<std::string>& const_moves, bool has_external, bool edited);
  // The weights apart: the store takes those of `moves` that it does not hold, their tensors
  // take the others back.
  void place_apart_weights(const std::unordered_set<std::string>& moves);
  // `flat`: no node of the list has a sub-graph (known from the clean-up's walk).
  void build_tables(bool sort_nodes, bool flat);
  // _clean_model; with `check_types_for`, a value info without a usable type (found on
  // the way) switches clean_shape on, with a warning as from that caller. `typed` (unless
  // clean_shape is or becomes on): the value infos the clean-up keeps are not inferred again,
  // where it drops none of a tensor that a node writes and none reads.
  int clean_model(bool clean_shape, bool clean_node, std::optional<std::source_location> check_types_for,
                  bool typed = false);
  void reorder_nodes(const std::vector<int64_t>& orders);
  void fill_can_frees(size_t from);

  // Name index upkeep (name_index.cc).
  // `names` (a rebuild's node table) is filled on the way, when given.
  void reindex_nodes(NameSet* names = nullptr) const;
  void reindex_links();
  void index_add(onnx::NodeProto* node);
  void index_drop(onnx::NodeProto* node, int64_t pos, bool erased = true);
  void index_reads(onnx::NodeProto* node, bool add);
  // One name's reader entry of the index (an empty name has none).
  void index_read(onnx::NodeProto* node, const std::string& name, bool add);
  void index_outputs(onnx::NodeProto* node, bool add);
  int64_t position_of(const onnx::NodeProto* node) const;
  onnx::NodeProto* first_producer(const std::string& name) const;
  // `wide`, when given, counts the reads of nodes of many inputs (one scan of each for all
  // the names asked about).
  std::vector<onnx::NodeProto*> readers_in_order(const std::string& name, WideReads* wide = nullptr) const;
  void link_producer(Operand& op, onnx::NodeProto* node);
  void link_consumer(Operand& op, onnx::NodeProto* node);
  void unlink(onnx::NodeProto* node);
  // remove_node without taking the node out of the list: returns the listed node and its
  // position, the records and the index no longer knowing it. `pos` comes in as index(node)
  // when the caller has it, else -1.
  onnx::NodeProto* detach_node(const onnx::NodeProto& node, int64_t& pos);
  // Asks the cache for the table slots that detaching `node` reads first.
  void prefetch_records(const onnx::NodeProto& node) const;
  void rename_node_reads(onnx::NodeProto& node, const std::string& from, const std::string& to, WideReads& wide);

  std::unique_ptr<Index> index_;
  // Weights whose data the model's message does not hold until the first rebuild has placed
  // them (IRGraphOptions::weights_apart); read as constants meanwhile.
  WeightStore apart_;
  // The operator scan of the last clean-up's walk, up to the first custom operator or
  // refused operator: QAT nodes met, a custom operator met, SequenceConstruct met; and
  // whether no node had a sub-graph.
  struct OpScan {
    bool qat = false, custom = false, refused = false, flat = true;
  } op_scan_;
};

}  // namespace vexa
