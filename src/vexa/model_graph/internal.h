// Helpers shared by the graph's implementation files.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <onnx/defs/shape_inference.h>
#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/hash_slots.h"
#include "support/onnx_node.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::graph_detail {

// A tensor value info; dims of a DimList become values or names.
onnx::ValueInfoProto make_value_info(const std::string& name, int32_t elem_type, const DimList* dims);
// Element type code to DType; UNDEFINED reads as unknown (nullopt).
std::optional<DType> dtype_of_code(int32_t code);
// The refusals of a value info of `g` whose type the graph does not take: "Unknow elem_type
// for <name>!" (a type other than a tensor's or a sequence's) and "ONNX element type <code>
// has no array element type" (an element type without an array type), each followed by the
// node that makes the value, the type found and why it is not taken.
std::string value_type_refusal(const onnx::GraphProto& g, const onnx::ValueInfoProto& vi);
std::string element_type_refusal(const onnx::GraphProto& g, const onnx::ValueInfoProto& vi, int32_t code);
// Product of a tensor's dims, checked (a negative dim or an overflow throws).
int64_t tensor_size(const onnx::TensorProto& t);

// Whether a part of a value's type holds anything: what ByteSizeLong() > 0 answers, without
// walking the message (a shape's dims, at every value info of every rebuild).
inline bool holds_fields(const onnx::TypeProto_Tensor& t) {
  return t.has_elem_type() || t.has_shape() || !t.unknown_fields().empty();
}
inline bool holds_fields(const onnx::TypeProto_Sequence& t) { return t.has_elem_type() || !t.unknown_fields().empty(); }

// Same message, or equal in every field.
bool same_node(const onnx::NodeProto& a, const onnx::NodeProto& b);

// Appends `n` unless it is null or an equal node is listed already.
template <class Ptr>
void add_unique(std::vector<Ptr>& out, std::type_identity_t<Ptr> n) {
  if (!n) return;
  for (const auto* m : out)
    if (same_node(*m, *n)) return;
  out.push_back(n);
}

// A list built as add_unique builds it, node by node; once it is long a node is compared
// only with those of its name (equal nodes share it): a tensor may have thousands of readers.
template <class Ptr>
class UniqueNodes {
 public:
  void add(Ptr n) {
    if (!n) return;
    if (list_.size() < kLinear) {
      add_unique(list_, n);
      if (list_.size() == kLinear)
        for (size_t i = 0; i < list_.size(); ++i) by_name_.emplace(list_[i]->name(), i);
      return;
    }
    const auto [lo, hi] = by_name_.equal_range(n->name());
    for (auto it = lo; it != hi; ++it)
      if (same_node(*list_[it->second], *n)) return;
    by_name_.emplace(n->name(), list_.size());
    list_.push_back(n);
  }
  std::vector<Ptr> take() { return std::move(list_); }

 private:
  static constexpr size_t kLinear = 16;
  std::vector<Ptr> list_;
  std::unordered_multimap<std::string_view, size_t> by_name_;
};

// Values met, each once, in the order first met: a short list is searched, a long one (the
// thousands of producers of a Concat) also kept in a set.
template <class T>
class DistinctValues {
 public:
  // True when `v` is new; it is listed then.
  bool add(T v) {
    if (list_.size() <= kSearched ? std::find(list_.begin(), list_.end(), v) != list_.end() : !set_.insert(v).second)
      return false;
    list_.push_back(v);
    if (list_.size() == kSearched + 1) set_.insert(list_.begin(), list_.end());
    return true;
  }
  const std::vector<T>& values() const { return list_; }

 private:
  static constexpr size_t kSearched = 16;
  std::vector<T> list_;
  std::unordered_set<T> set_;
};

// Node-list surgery that keeps every other node message where it is.
onnx::NodeProto* insert_at(NodeList& list, int64_t idx, const onnx::NodeProto& node);
// Empties the data fields of a tensor and gives their memory back (clearing keeps it, and
// on an arena it would stay until the graph goes).
inline void shed_payload(onnx::TensorProto& t) {
  if (t.GetArena() == nullptr) {
    onnx::TensorProto data;
    data.mutable_float_data()->Swap(t.mutable_float_data());
    data.mutable_int32_data()->Swap(t.mutable_int32_data());
    data.mutable_int64_data()->Swap(t.mutable_int64_data());
  } else {
    t.clear_float_data();
    t.clear_int32_data();
    t.clear_int64_data();
  }
  if (t.has_raw_data()) std::string().swap(*t.mutable_raw_data());
  t.clear_raw_data();
}
// The same for the tensors a node's attributes hold, in its sub-graphs too.
void shed_payload(onnx::NodeProto& n);
inline void shed_payload(onnx::ValueInfoProto&) {}
// Lets go of the elements from `keep` on. On an arena they stay in the list as cleared
// elements that its next additions take again (an arena gives no memory back).
template <class T>
void drop_tail(google::protobuf::RepeatedPtrField<T>& list, int keep) {
  if (keep >= list.size()) return;
  if (list.GetArena() == nullptr) {
    list.DeleteSubrange(keep, list.size() - keep);
    return;
  }
  for (int i = keep; i < list.size(); ++i) shed_payload(*list.Mutable(i));
  while (list.size() > keep) list.RemoveLast();
}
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
  drop_tail(list, keep);
}

// The first reader of the values `names` (in the order next_nodes lists them) and whether
// a reader unequal to it follows, i.e. next_nodes has two or more entries; no list built.
// One record's step of it: true once a reader unequal to `first` (set by the first one met)
// is met.
inline bool meets_second_reader(const Operand& op, const onnx::NodeProto*& first) {
  for (const auto* c : op.outputs) {
    if (!first)
      first = c;
    else if (!same_node(*first, *c))
      return true;
  }
  return false;
}
template <class Names>
std::pair<const onnx::NodeProto*, bool> first_reader(const OrderedMap<std::string, Operand>& operands,
                                                     const Names& names) {
  const onnx::NodeProto* first = nullptr;
  for (const auto& name : names)
    if (auto it = operands.find(name); it != operands.end() && meets_second_reader(it->second, first))
      return {first, true};
  return {first, false};
}

// The tensors of a node list as the depth-first order walks them, numbered 0.. by the
// caller: node i reads ids[at[i], writes[i]) and writes ids[writes[i], at[i + 1]);
// reads[id] counts the reads of tensor id.
struct NodeTensors {
  std::vector<uint32_t> at, writes, ids, reads;
  void clear(size_t nodes, size_t tensors);
  void begin_node() { at.push_back(static_cast<uint32_t>(ids.size())); }
  void read(uint32_t id) {
    ids.push_back(id);
    ++reads[id];
  }
  void begin_writes() { writes.push_back(static_cast<uint32_t>(ids.size())); }
  void write(uint32_t id) { ids.push_back(id); }
  void end() { at.push_back(static_cast<uint32_t>(ids.size())); }
};
// The depth-first visit order of the nodes from the graph inputs (numbers of tensors that
// nodes read, with their names), or empty when the list stays as it is: the walk failed,
// missed a node or gave the list's own order.
std::vector<int64_t> visit_order(const NodeTensors& t,
                                 const std::vector<std::pair<uint32_t, const std::string*>>& inputs);
[[noreturn]] void fail_unread_input(const std::string& name);

// The bytes of a varint of `v`.
size_t varint_size(uint64_t v);

// The raw data `a` gives its tensor (as to_tensor_proto encodes it): a view of its own bytes
// where they are the encoding, else the encoding, kept in `made` (a deque: its texts stay
// where they are).
std::string_view raw_of(const Array& a, std::deque<std::string>& made);

// Python's list repr of names: ['a', 'b'].
std::string names_repr(const std::vector<std::string>& names);

bool is_quant_annotation_name(std::string_view name);

// After the library's Einsum inference, which gives the output's rank alone: the output's
// open dimensions take the size (else the name) their subscripts have in the inputs; a
// node whose inputs' shapes, equation or sizes leave one unknown keeps what it has.
void complete_einsum_shape(onnx::InferenceContext& ctx);

}  // namespace vexa::graph_detail

namespace vexa {

// Nodes, each once, in an order fixed by the edits alone; adding, dropping and asking cost
// O(1) however many there are (a constant or a shape read by thousands of nodes). Most
// names have one or two nodes: those are held in place (no allocation), short lists are
// searched, and only a long list keeps a position table.
class NodeRefs {
 public:
  using const_iterator = onnx::NodeProto* const*;
  const_iterator begin() const { return nodes_.data(); }
  const_iterator end() const { return nodes_.data() + nodes_.size(); }
  bool empty() const { return nodes_.size() == 0; }
  size_t size() const { return nodes_.size(); }
  void add(onnx::NodeProto* n) {
    if (at_) {
      if (at_->try_emplace(n, nodes_.size()).second) nodes_.push_back(n);
      return;
    }
    if (std::find(begin(), end(), n) != end()) return;
    nodes_.push_back(n);
    if (nodes_.size() > kSearched) {
      at_ = std::make_unique<std::unordered_map<const onnx::NodeProto*, size_t>>();
      for (size_t i = 0; i < nodes_.size(); ++i) at_->emplace(nodes_[i], i);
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
      i = static_cast<size_t>(std::find(begin(), end(), n) - begin());
      if (i == nodes_.size()) return;
    }
    const size_t last = nodes_.size() - 1;
    if (i != last) {
      nodes_[i] = nodes_[last];
      if (at_) (*at_)[nodes_[i]] = i;
    }
    nodes_.resize_down(last);
  }

 private:
  static constexpr size_t kSearched = 16;
  NodePtrs nodes_;
  std::unique_ptr<std::unordered_map<const onnx::NodeProto*, size_t>> at_;
};

// The top-level nodes that write and that read (as an input) one tensor name.
struct ValueRefs {
  NodeRefs producers, readers;
};

// Text-keyed table: entries in one vector, found through HashSlots by a string_view
// (no key is built for a lookup; each key's hash is computed once and kept). Entries are
// never erased one by one: an emptied value stays until clear(), which keeps the entries
// for the next fill to overwrite (a rebuild walks them once, not to destroy and again to
// build them).
template <class V>
class NameMap {
 public:
  static size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  V* find(std::string_view key) { return find(hash(key), key); }
  // With the key's hash(), for one hash serving several tables.
  V* find(size_t h, std::string_view key) {
    const uint32_t* i = slot(h, key);
    return i ? &entries_[*i].second : nullptr;
  }
  const V* find(std::string_view key) const { return const_cast<NameMap*>(this)->find(key); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void prefetch(size_t h) const { slots_.prefetch(h); }
  V& operator[](std::string_view key) { return value(intern(key)); }
  // The position of key's entry (added when missing); positions stay until clear().
  uint32_t intern(std::string_view key) { return intern(hash(key), key); }
  uint32_t intern(size_t h, std::string_view key) {
    if (const uint32_t* i = slot(h, key)) return *i;
    return append(h, key, V{});
  }
  V& value(uint32_t i) { return entries_[i].second; }
  // Adds (key, v) unless the key is present; true when added.
  bool try_emplace(std::string_view key, V v) {
    const size_t h = std::hash<std::string_view>{}(key);
    if (find(h, key)) return false;
    append(h, key, std::move(v));
    return true;
  }
  // The entries stay constructed, for the next fill to overwrite in place.
  void clear() {
    live_ = 0;
    slots_.clear();
  }
  void reserve(size_t n) {
    entries_.reserve(n);
    slots_.reserve(n);
  }
  // (key, value) entries in insertion order.
  auto begin() const { return entries_.cbegin(); }
  auto end() const { return entries_.cbegin() + static_cast<std::ptrdiff_t>(live_); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.begin() + static_cast<std::ptrdiff_t>(live_); }
  size_t size() const { return live_; }

 private:
  uint32_t append(size_t h, std::string_view key, V v) {
    if (live_ < entries_.size()) {
      entries_[live_].first.assign(key);
      entries_[live_].second = std::move(v);
    } else {
      entries_.emplace_back(std::string(key), std::move(v));
    }
    const auto i = static_cast<uint32_t>(live_++);
    slots_.insert(h, i);
    return i;
  }
  const uint32_t* slot(size_t h, std::string_view key) const {
    return slots_.find(h, [&](uint32_t e) { return entries_[e].first == key; });
  }
  std::vector<std::pair<std::string, V>> entries_;  // the first live_ are in use
  size_t live_ = 0;
  HashSlots<uint32_t> slots_;
};

// Pointer -> value, in one flat table.
template <class T, class V>
class PointerMap {
 public:
  const V* find(const T* p) const {
    const Slot* s = slots_.find(hash(p), [&](const Slot& e) { return e.key == p; });
    return s ? &s->value : nullptr;
  }
  void set(const T* p, V v) {
    if (Slot* s = slots_.find(hash(p), [&](const Slot& e) { return e.key == p; }))
      s->value = std::move(v);
    else
      slots_.insert(hash(p), Slot{p, std::move(v)});
  }
  void erase(const T* p) {
    slots_.erase(hash(p), [&](const Slot& e) { return e.key == p; });
  }
  bool empty() const { return slots_.empty(); }
  void clear() { slots_.clear(); }
  void reserve(size_t n) { slots_.reserve(n); }

 private:
  struct Slot {
    const T* key = nullptr;
    V value{};
  };
  static size_t hash(const T* p) { return reinterpret_cast<uintptr_t>(p); }
  HashSlots<Slot> slots_;
};

// Per node of the list, in one flat table keyed by the node's address (16-byte slots,
// linear probing): its position, when known, and the Operand records that list it (as
// producer or consumer), the latter as chains in one pool. A rebuild's clear() keeps the
// memory. A node's records are visited and forgotten all at once; forgotten entries stay
// in the pool until clear(). Records are never erased between two fills (only a rebuild
// drops them, then refills).
class NodeRecords {
 public:
  // The node's position, nullptr when none is recorded.
  const uint32_t* position(const onnx::NodeProto* n) const {
    const Entry* e = find(n);
    return e && e->pos != kEnd ? &e->pos : nullptr;
  }
  void set_position(const onnx::NodeProto* n, int64_t i) { get(n).pos = static_cast<uint32_t>(i); }
  void drop_position(const onnx::NodeProto* n) {
    if (Entry* e = find(n)) {
      e->pos = kEnd;
      if (e->first == kEnd) erase(e);
    }
  }
  void prefetch(const onnx::NodeProto* n) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(n)]);
  }
  // Forgets every position (the links stay).
  void clear_positions() { clear_field(&Entry::pos, &Entry::first); }

  void add(const onnx::NodeProto* n, Operand* rec) {
    const auto at = static_cast<uint32_t>(pool_.size());
    Entry& e = get(n);
    pool_.push_back(Link{rec, e.first});
    e.first = at;
  }
  // f(record) for every record of `n`; f must not add links.
  template <class F>
  void for_each(const onnx::NodeProto* n, const F& f) const {
    const Entry* e = find(n);
    for (uint32_t i = e ? e->first : kEnd; i != kEnd; i = pool_[i].next) f(*pool_[i].rec);
  }
  void forget(const onnx::NodeProto* n) {
    if (Entry* e = find(n)) {
      e->first = kEnd;
      if (e->pos == kEnd) erase(e);
    }
  }
  // `to` takes over the records of `from`.
  void move(const onnx::NodeProto* from, const onnx::NodeProto* to) {
    const Entry* ef = find(from);
    if (!ef || ef->first == kEnd || from == to) return;
    const uint32_t chain = ef->first;
    forget(from);
    uint32_t last = chain;
    while (pool_[last].next != kEnd) last = pool_[last].next;
    Entry& et = get(to);
    pool_[last].next = et.first;
    et.first = chain;
  }
  // Forgets every link (the positions stay). Without links in the pool no entry has one.
  void clear_links() {
    if (pool_.empty()) return;
    clear_field(&Entry::first, &Entry::pos);
    pool_.clear();
  }

  void clear() {
    if (used_ > 0) std::fill(slots_.begin(), slots_.end(), Entry{});
    used_ = 0;
    pool_.clear();
  }
  void reserve(size_t nodes, size_t links) {
    if (nodes * 2 > slots_.size()) rehash(nodes * 2);
    pool_.reserve(links);
  }

 private:
  static constexpr uint32_t kEnd = static_cast<uint32_t>(-1);
  struct Entry {
    const onnx::NodeProto* node = nullptr;  // nullptr: an empty slot
    uint32_t pos = kEnd;
    uint32_t first = kEnd;  // first link in pool_
  };
  struct Link {
    Operand* rec;
    uint32_t next;
  };
  size_t mask() const { return slots_.size() - 1; }
  size_t home(const onnx::NodeProto* n) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(n) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  Entry* find(const onnx::NodeProto* n) {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(n);; i = (i + 1) & mask()) {
      if (slots_[i].node == n) return &slots_[i];
      if (!slots_[i].node) return nullptr;
    }
  }
  const Entry* find(const onnx::NodeProto* n) const { return const_cast<NodeRecords*>(this)->find(n); }
  Entry& get(const onnx::NodeProto* n) {
    if (Entry* e = find(n)) return *e;
    if ((used_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    ++used_;
    return place(Entry{n});
  }
  Entry& place(const Entry& e) {
    size_t i = home(e.node);
    while (slots_[i].node) i = (i + 1) & mask();
    slots_[i] = e;
    return slots_[i];
  }
  // Later entries of the run move back into the gap unless their home lies after it.
  void erase(Entry* e) {
    auto i = static_cast<size_t>(e - slots_.data());
    for (size_t j = (i + 1) & mask(); slots_[j].node; j = (j + 1) & mask())
      if (((j - home(slots_[j].node)) & mask()) >= ((j - i) & mask())) {
        slots_[i] = slots_[j];
        i = j;
      }
    slots_[i] = Entry{};
    --used_;
  }
  void rehash(size_t at_least) {
    size_t capacity = 16;
    while (capacity < at_least) capacity *= 2;
    std::vector<Entry> old(capacity);
    old.swap(slots_);
    shift_ = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift_;
    used_ = 0;
    for (const Entry& e : old)
      if (e.node && (e.pos != kEnd || e.first != kEnd)) {
        place(e);
        ++used_;
      }
  }
  // Sets `field` to none everywhere and drops the entries left without `other` too.
  void clear_field(uint32_t Entry::*field, uint32_t Entry::*other) {
    if (used_ == 0) return;
    size_t emptied = 0;
    for (Entry& e : slots_)
      if (e.node) {
        e.*field = kEnd;
        emptied += e.*other == kEnd;
      }
    if (emptied) rehash(slots_.size());
  }

  std::vector<Entry> slots_;
  size_t used_ = 0;
  unsigned shift_ = 64;
  std::vector<Link> pool_;
};

// The graph's name index. Positions are kept lazily: a node's is right for the positions
// below valid_to, and a lookup past it walks forward from there, so an edit followed by
// a lookup near it costs the distance between the two, not a scan of the list. The
// other tables are kept in step by the edit calls. Pointers in the tables are trusted
// only once position_of has found them in the list.
struct IRGraph::Index {
  std::mutex mu;  // guards the lazy refresh done by const queries
  // Node -> position in the list and the Operand records that list it.
  NodeRecords nodes;
  int64_t valid_to = 0;
  int64_t list_size = 0;    // node count after the last edit the index saw
  int64_t last_found = -1;  // the position position_of found last (a guess to try first)
  // The links are those a rebuild made from the node list, and no edit call ran since.
  bool links_fresh = false;
  // Top-level nodes by node name; by tensor name, those writing it and those reading it as
  // an input (once per node); and by outer value their sub-graphs read.
  NameMap<NodeRefs> by_name;
  NameMap<ValueRefs> values;
  NameMap<NodeRefs> outer_readers;
  // Positions in consts / inputs_with_const, and graph output names, with the lengths of
  // those lists when they were indexed (entries appended since are indexed on lookup).
  NameMap<int64_t> const_pos, input_pos;
  NameMap<bool> outputs;
  size_t consts_seen = 0, inputs_seen = 0, outputs_seen = 0;
};

// The input positions of nodes of many inputs, by name, from one scan of each such node, kept
// in step by the renames that take and put them; a node of few inputs is scanned at each
// question. It serves the edits of one call: inputs changed past it would leave it stale.
struct IRGraph::WideReads {
  static constexpr int kWide = 16;
  // The positions of the node's inputs that read `name` (no longer listed: the caller
  // renames them and puts them under the new name).
  std::vector<int> take(const onnx::NodeProto& n, const std::string& name) {
    if (n.input_size() <= kWide) return scan(n, name);
    Table& t = table(n);
    auto it = t.find(name);
    if (it == t.end()) return {};
    std::vector<int> at = std::move(it->second);
    t.erase(it);
    return at;
  }
  void put(const onnx::NodeProto& n, const std::string& name, const std::vector<int>& at) {
    if (n.input_size() <= kWide || at.empty()) return;
    std::vector<int>& mine = table(n)[name];
    mine.insert(mine.end(), at.begin(), at.end());
  }
  size_t count(const onnx::NodeProto& n, const std::string& name) {
    if (n.input_size() <= kWide) return static_cast<size_t>(std::count(n.input().begin(), n.input().end(), name));
    const Table& t = table(n);
    auto it = t.find(name);
    return it == t.end() ? 0 : it->second.size();
  }

 private:
  using Table = std::unordered_map<std::string, std::vector<int>>;
  static std::vector<int> scan(const onnx::NodeProto& n, const std::string& name) {
    std::vector<int> at;
    for (int i = 0; i < n.input_size(); ++i)
      if (n.input(i) == name) at.push_back(i);
    return at;
  }
  Table& table(const onnx::NodeProto& n) {
    auto [it, added] = nodes_.try_emplace(&n);
    if (added)
      for (int i = 0; i < n.input_size(); ++i) it->second[n.input(i)].push_back(i);
    return it->second;
  }
  std::unordered_map<const onnx::NodeProto*, Table> nodes_;
};

}  // namespace vexa
