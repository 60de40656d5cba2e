// Constants: the weight store, external tensor data, constant reads and writes, and the
// defaults of left-out optional inputs.
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "support/error.h"
#include "support/files.h"
#include "support/format.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/model_graph/shape_inference.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace graph_detail;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxProtobuf = 2000000000;
constexpr int64_t kExternalMoveSize = 262144;
constexpr size_t kStoreBytes = 1048576;

// A load that may fall back to test data (the file is missing or unreadable).
struct LoadFailed {
  std::string why;
};

int64_t parse_count(const std::string& text, const std::string& key, const std::string& tensor) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0)
    fail("The external data {} '{}' of '{}' is not a valid byte count!", key, text, tensor);
  return v;
}

// Where the external data of `t` beside the model file `model_path` lies: a location that
// leaves the model's folder as written or resolves out of it (external_data_path), a file that
// is missing or cannot be read, a range beyond the file and a size that does not match the
// dims are refused; without a model path test data stands in (LoadFailed).
struct ExternalRange {
  std::string path;
  InputFile file;
  int64_t start = 0, count = 0;
  DType dtype = DType::float32;

  // `count` bytes from `start` into `dst`.
  void read_into(void* dst, const onnx::TensorProto& t) const {
    const size_t got = file.read_at(static_cast<uint64_t>(start), dst, static_cast<size_t>(count));
    if (got != static_cast<size_t>(count))
      fail("The external data file '{}' of '{}' ended after {} of its {} bytes while it was read!", path, t.name(),
           start + static_cast<int64_t>(got), start + count);
  }
};

ExternalRange external_range(const onnx::TensorProto& t, const std::optional<std::string>& model_path) {
  std::string location;
  std::optional<int64_t> offset, length;
  for (const auto& e : t.external_data()) {
    if (e.key() == "location")
      location = e.value();
    else if (e.key() == "offset")
      offset = parse_count(e.value(), "offset", t.name());
    else if (e.key() == "length")
      length = parse_count(e.value(), "length", t.name());
  }
  if (!model_path) {
    (void)external_data_path(location, "", t.name());  // the location's own faults are refused all the same
    throw LoadFailed{"no model path"};
  }
  const fs::path path = external_data_path(location, *model_path, t.name());
  // Anything but a file is never opened (a FIFO would block, a device never end, a folder has
  // no data) and is refused as what it is.
  if (const FileKind kind = file_kind(path.string()); kind != FileKind::regular)
    fail("The external data file '{}' of '{}' {}!", path.string(), t.name(), file_kind_text(kind));
  InputFile file(path.string(), "the external data file");
  const int64_t size = static_cast<int64_t>(file.size());
  const int64_t start = offset.value_or(0);
  if (start > size || (length && *length > size - start))
    fail("The external data of '{}' (offset {}, length {}) lies beyond the end of '{}' ({} bytes)!", t.name(), start,
         length ? std::to_string(*length) : "none", path.string(), size);
  const int64_t count = length.value_or(size - start);
  const auto dt = dtype_of_code(t.data_type());
  if (!dt || !is_array_dtype(*dt))
    fail("The external tensor '{}' has an unsupported element type {}!", t.name(), t.data_type());
  const int64_t expect = static_cast<int64_t>(raw_data_size(*dt, tensor_size(t)));
  if (count != expect) fail("The external data of '{}' holds {} bytes, expected {}!", t.name(), count, expect);
  return {path.string(), std::move(file), start, count, *dt};
}

// Reads the external data of `t` into its raw_data.
void load_external(onnx::TensorProto& t, const std::optional<std::string>& model_path) {
  const ExternalRange r = external_range(t, model_path);
  std::string data(static_cast<size_t>(r.count), '\0');
  r.read_into(data.data(), t);
  t.set_raw_data(std::move(data));
}

// The external data of `t` as its read-only array, read into it straight from the file where
// the bytes are its elements as they stand (4-bit and bool data are decoded from a copy).
Array load_external_array(const onnx::TensorProto& t, const std::optional<std::string>& model_path) {
  const ExternalRange r = external_range(t, model_path);
  Array a;
  if (r.dtype == DType::int4 || r.dtype == DType::uint4 || r.dtype == DType::bool_) {
    onnx::TensorProto copy = t;
    copy.clear_external_data();
    copy.clear_data_location();
    std::string data(static_cast<size_t>(r.count), '\0');
    r.read_into(data.data(), t);
    copy.set_raw_data(std::move(data));
    a = to_array(copy);
  } else {
    const LongLivedBuffers apart_pages;
    a = Array::uninitialized(r.dtype, Shape(t.dims().begin(), t.dims().end()));
    r.read_into(a.mutable_raw(), t);
  }
  a.set_readonly();
  return a;
}

// The model's serialised size with the data of `apart` in their tensors (which hold none).
uint64_t size_with(const onnx::ModelProto& model, const WeightStore& apart) {
  const auto vs = [](uint64_t v) { return static_cast<uint64_t>(graph_detail::varint_size(v)); };
  const uint64_t graph = model.graph().ByteSizeLong();
  uint64_t grown = graph;
  for (const onnx::TensorProto& t : model.graph().initializer()) {
    const auto it = apart.find(t.name());
    if (it == apart.end()) continue;
    const uint64_t before = t.ByteSizeLong();
    const uint64_t raw = raw_data_size(it->second.dtype(), it->second.size());
    const uint64_t after = before + 1 + vs(raw) + raw;
    grown += after + vs(after) - before - vs(before);
  }
  return model.ByteSizeLong() + grown + vs(grown) - graph - vs(graph);
}

// While one lives, each tensor named in `apart` or `stand_ins` that holds no data holds one
// byte of raw data: ONNX's checker asks a tensor for one data field, not for its size, and
// their data is read apart (or made there).
class CheckerPlaceholders {
 public:
  CheckerPlaceholders(onnx::GraphProto& g, const WeightStore& apart, const std::unordered_set<std::string>& stand_ins) {
    if (apart.empty() && stand_ins.empty()) return;
    for (auto& t : *g.mutable_initializer()) {
      if ((!apart.count(t.name()) && !stand_ins.count(t.name())) || holds_data(t)) continue;
      t.set_raw_data(std::string(1, '\0'));
      held_.push_back(&t);
    }
  }
  ~CheckerPlaceholders() {
    for (onnx::TensorProto* t : held_) t->clear_raw_data();
  }
  CheckerPlaceholders(const CheckerPlaceholders&) = delete;
  CheckerPlaceholders& operator=(const CheckerPlaceholders&) = delete;

 private:
  std::vector<onnx::TensorProto*> held_;
};

// Bounds on sizes that model data sets: the test data of a tensor whose data is missing
// (its declared dims) and the entry count of a defaulted per-axis input.
constexpr int64_t kMaxTestDataElements = int64_t{1} << 29;  // 4 GiB of float64 while made
constexpr int64_t kMaxDefaultEntries = int64_t{1} << 16;

// Test data for a tensor whose data could not be loaded: 2u - 1 for u uniform in [0, 1), from
// a generator seeded by the tensor's name (the same data each time it is made), converted to
// the tensor's element type a block at a time, so that no float64 copy of the whole is held.
class StandIn {
 public:
  explicit StandIn(const onnx::TensorProto& t) : t_(t) {
    const auto dt = dtype_of_code(t.data_type());
    if (!dt || !is_array_dtype(*dt)) fail("Can't make test data for '{}' of element type {}!", t.name(), t.data_type());
    dtype_ = *dt;
    shape_ = Shape(t.dims().begin(), t.dims().end());
    n_ = shape_size(shape_);
    if (n_ > kMaxTestDataElements)
      fail("Can't make test data for '{}': its shape {} holds {} elements, more than the {} allowed!", t.name(),
           shape_str(shape_), n_, kMaxTestDataElements);
  }

  // The data as the tensor's raw data.
  std::string raw() const {
    std::string out;
    out.reserve(raw_data_size(dtype_, n_));
    blocks([&](const Array& block, int64_t) { out += to_tensor_proto(block, "").raw_data(); });
    return out;
  }

  // The data as an array of the tensor's shape.
  Array array() const {
    Array out = Array::uninitialized(dtype_, shape_);
    blocks([&](const Array& block, int64_t at) {
      std::memcpy(static_cast<std::byte*>(out.mutable_raw()) + static_cast<size_t>(at) * block.itemsize(), block.raw(),
                  block.nbytes());
    });
    return out;
  }

 private:
  // `take`(block of the element type, index of its first element), in order.
  template <class Take>
  void blocks(Take&& take) const {
    uint64_t seed = 1469598103934665603ull;  // FNV-1a of the name
    for (const char c : t_.name()) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // SplitMix64: test data needs no better generator, and a gigabyte of it is made in a second.
    auto draw = [state = seed]() mutable {
      uint64_t z = state += 0x9e3779b97f4a7c15ull;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      return z ^ (z >> 31);
    };
    constexpr int64_t kBlock = int64_t{1} << 16;  // even: 4-bit blocks pack whole bytes
    for (int64_t at = 0; at < n_; at += kBlock) {
      Array u(DType::float64, Shape{std::min(kBlock, n_ - at)});
      // u: the top 53 bits of a draw as a fraction, exact and below 1.
      for (double& v : u.mutable_values<double>()) v = 2 * (static_cast<double>(draw() >> 11) * 0x1.0p-53) - 1;
      take(u.astype(dtype_), at);
    }
  }

  const onnx::TensorProto& t_;
  DType dtype_ = DType::float32;
  Shape shape_;
  int64_t n_ = 0;
};

Array scalar_of(DType dt, double v) {
  Array a(dt, Shape{});
  visit_dtype(dt, [&]<class T>() { a.mutable_data<T>()[0] = cast_value<T>(v); });
  return a;
}

Array arange(int64_t n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return Array::from_vector(v);
}

// Lowest and largest finite values of an element type.
std::pair<double, double> dtype_range(DType dt, const onnx::NodeProto& node) {
  switch (dt) {
    case DType::float16: return {-65504.0, 65504.0};
    case DType::bfloat16: return {-3.3895313892515355e38, 3.3895313892515355e38};
    case DType::float32: return {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    case DType::float64: return {-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    case DType::int4: return {-8, 7};
    case DType::uint4: return {0, 15};
    case DType::int8: return {-128, 127};
    case DType::uint8: return {0, 255};
    case DType::int16: return {-32768, 32767};
    case DType::uint16: return {0, 65535};
    case DType::int32: return {std::numeric_limits<int32_t>::lowest(), std::numeric_limits<int32_t>::max()};
    case DType::uint32: return {0, std::numeric_limits<uint32_t>::max()};
    case DType::int64:
      return {static_cast<double>(std::numeric_limits<int64_t>::lowest()),
              static_cast<double>(std::numeric_limits<int64_t>::max())};
    case DType::uint64: return {0, static_cast<double>(std::numeric_limits<uint64_t>::max())};
    default: fail("Clip('{}'): no value range for element type {}!", node.name(), dtype_name(dt));
  }
}

}  // namespace

// ---- weight store ---------------------------------------------------------------------

namespace {

// Calls f(tensor) for every tensor that node attributes hold, in `g`'s nodes and in every
// graph below them, and for the initializers of those graphs (not `g`'s own).
template <class F>
void for_each_nested_tensor(onnx::GraphProto& g, const F& f) {
  for (auto& n : *g.mutable_node())
    for (auto& a : *n.mutable_attribute()) {
      if (a.has_t()) f(*a.mutable_t());
      for (auto& t : *a.mutable_tensors()) f(t);
      auto sub = [&](onnx::GraphProto& body) {
        for (auto& t : *body.mutable_initializer()) f(t);
        for_each_nested_tensor(body, f);
      };
      if (a.has_g()) sub(*a.mutable_g());
      for (auto& body : *a.mutable_graphs()) sub(body);
    }
}

}  // namespace

void IRGraph::load_weights(std::vector<std::string>& const_moves, bool has_external, bool edited) {
  auto& g = graph();
  const bool fresh = !has_op_extensions && initializer_dat->empty() && !edited;
  std::unordered_set<std::string> moves(const_moves.begin(), const_moves.end());
  // External data first, against the model's folder wherever the process works, in the main
  // graph and in every sub-graph alike: the model is checked below with all its data in it.
  const auto load = [&](onnx::TensorProto& t) {
    bool loaded = true;
    try {
      load_external(t, ori_model_path);
    } catch (const LoadFailed&) {
      VEXALog::w(fmt::format("Load external data for '{}' failed! Generate random data for test!", t.name()));
      weights_missing.push_back(t.name());
      loaded = false;
    }
    t.clear_external_data();
    t.clear_data_location();
    return loaded;
  };
  // The data of a tensor that moves into the store is read into its array (test data of one
  // whose data is missing is made there): its tensor never holds it.
  std::unordered_set<std::string> stand_ins;
  if (has_external)
    for (auto& t : *g.mutable_initializer()) {
      if (t.data_location() != onnx::TensorProto::EXTERNAL) continue;
      const bool moving = moves.count(t.name()) || tensor_size(t) > kExternalMoveSize;
      if (moving && moves.insert(t.name()).second) const_moves.push_back(t.name());
      if (!moving) {
        if (!load(t)) t.set_raw_data(StandIn(t).raw());
        continue;
      }
      try {
        apart_.insert_or_assign(t.name(), load_external_array(t, ori_model_path));
      } catch (const LoadFailed&) {
        VEXALog::w(fmt::format("Load external data for '{}' failed! Generate random data for test!", t.name()));
        weights_missing.push_back(t.name());
        stand_ins.insert(t.name());
      }
      t.clear_external_data();
      t.clear_data_location();
    }
  for_each_nested_tensor(g, [&](onnx::TensorProto& t) {
    if (t.data_location() == onnx::TensorProto::EXTERNAL && !load(t)) t.set_raw_data(StandIn(t).raw());
  });

  // Model check of a freshly loaded model.
  if (fresh) {
    bool chk = true;
    for (const auto& out : g.output())
      if (!out.type().tensor_type().has_shape()) {
        chk = false;
        break;
      }
    const CheckerPlaceholders placeholders(g, apart_, stand_ins);
    if (!has_external) {
      if (size_with(model, apart_) > static_cast<uint64_t>(kMaxProtobuf))
        VEXALog::w("This protobuf of onnx model is too large (>2GB). Do not Call check_model!");
      else if (chk)
        run_checker(model);
    } else if (chk) {
      run_checker(model);
    }
  }
  place_apart_weights(moves);

  if (const_moves.empty()) return;
  for (auto& t : *g.mutable_initializer()) {
    if (!moves.count(t.name()) || initializer_dat->count(t.name())) continue;
    const bool stand_in = stand_ins.count(t.name());
    if (stand_in) shed_payload(t);
    Array a = stand_in ? StandIn(t).array() : *get_array(&t);
    a.set_readonly();
    initializer_dat->insert_or_assign(t.name(), std::move(a));
    shed_payload(t);
  }
}

void IRGraph::place_apart_weights(const std::unordered_set<std::string>& moves) {
  if (apart_.empty()) return;
  for (auto& t : *graph().mutable_initializer()) {
    const auto it = apart_.find(t.name());
    if (it == apart_.end()) continue;
    if (initializer_dat && moves.count(t.name()) && !initializer_dat->count(t.name()))
      initializer_dat->insert_or_assign(t.name(), it->second);
    else
      *t.mutable_raw_data() = std::move(*to_tensor_proto(it->second, t.name()).mutable_raw_data());
  }
  apart_.clear();
}

// ---- constant reads -------------------------------------------------------------------

std::optional<Array> IRGraph::get_array(const onnx::TensorProto* tensor, bool ref) const {
  if (!tensor) return std::nullopt;
  if (initializer_dat) {
    auto it = initializer_dat->find(tensor->name());
    if (it != initializer_dat->end()) return ref ? it->second : it->second.copy();
  }
  if (!apart_.empty())
    if (auto it = apart_.find(tensor->name()); it != apart_.end()) return ref ? it->second : it->second.copy();
  Array a = to_array(*tensor);  // decoded afresh: the reference form is read-only
  if (ref) a.set_readonly();
  return a;
}

namespace {
template <class T>
const std::optional<T>& set_entry(const std::vector<std::optional<T>>& slots, int64_t idx, std::string_view name) {
  if (idx < 0 || idx >= static_cast<int64_t>(slots.size()))
    fail("The shape set {} of '{}' is out of range ({} sets)!", idx, name, slots.size());
  return slots[static_cast<size_t>(idx)];
}
}  // namespace

std::optional<Array> IRGraph::get_const(std::string_view name, const GetConstOptions& options) const {
  const auto [ref, from_set] = options;
  const std::string key(name);
  if (dynamic_idx) {
    if (auto it = dynamic_diff_set.find(key); it != dynamic_diff_set.end() && from_set)
      if (const auto& v = set_entry(it->second, *dynamic_idx, name)) return *v;
    if (dynamic_diff)
      if (auto it = dynamic_diff->find(key); it != dynamic_diff->end())
        if (const auto& v = set_entry(it->second, *dynamic_idx, name)) return *v;
  }
  const int64_t p = const_pos(name);
  if (p < 0) return std::nullopt;
  return get_array(&graph().initializer(static_cast<int>(p)), ref);
}

onnx::TensorProto* IRGraph::get_const_tensor(std::string_view name) {
  const int64_t p = const_pos(name);
  return p < 0 ? nullptr : graph().mutable_initializer(static_cast<int>(p));
}

const onnx::TensorProto* IRGraph::get_const_tensor(std::string_view name) const {
  const int64_t p = const_pos(name);
  return p < 0 ? nullptr : &graph().initializer(static_cast<int>(p));
}

std::optional<Array> IRGraph::const_input(const onnx::NodeProto& node, int64_t idx) const {
  if (idx < 0 || idx >= node.input_size() || node.input(static_cast<int>(idx)).empty()) return std::nullopt;
  return get_const(node.input(static_cast<int>(idx)));
}

int64_t IRGraph::const_readers(std::string_view name) const {
  std::lock_guard lock(index_->mu);
  const std::string key(name);
  int64_t n = 0;
  auto count = [&](const onnx::NodeProto& nd) {
    for (const auto& in : nd.input())
      if (in == key) ++n;
  };
  // The readers the name index knows: node inputs, and the sub-graphs that read it.
  if (const ValueRefs* refs = index_->values.find(key))
    for (const auto* c : refs->readers)
      if (position_of(c) >= 0) count(*c);
  if (const NodeRefs* refs = index_->outer_readers.find(key))
    for (const auto* c : *refs)
      if (position_of(c) >= 0) for_each_nested_node(*c, count);
  return n;
}

std::optional<Array> IRGraph::get_const_optional(const onnx::NodeProto& node, int64_t idx, bool ref) const {
  const std::string name = idx >= 0 && idx < node.input_size() ? node.input(static_cast<int>(idx)) : "";
  if (!name.empty())
    if (auto c = get_const(name, {.ref = ref})) return c;

  const std::string& op = node.op_type();
  auto rank_of_input0 = [&]() -> int64_t {
    const std::string in0 = node.input_size() > 0 ? node.input(0) : "";
    const auto shape = get_shape(in0);
    if (!shape) fail("{}('{}'): the shape of input '{}' is unknown!", op, node.name(), in0);
    return static_cast<int64_t>(shape->size());
  };
  if (op == "Slice") {
    const std::string starts = node.input_size() > 1 ? node.input(1) : "";
    const auto shape = get_shape(starts);
    if (!shape || shape->empty() || !std::holds_alternative<int64_t>((*shape)[0]))
      fail("Slice('{}'): the shape of starts '{}' is unknown!", node.name(), starts);
    const int64_t n = std::get<int64_t>((*shape)[0]);
    if (n < 0) fail("Slice('{}'): the shape of starts '{}' is invalid!", node.name(), starts);
    if (n > kMaxDefaultEntries)
      fail("Slice('{}'): starts '{}' has {} entries, more than the {} allowed!", node.name(), starts, n,
           kMaxDefaultEntries);
    if (idx == 3) return arange(n);
    if (idx == 4) return Array::from_vector(std::vector<int64_t>(static_cast<size_t>(n), 1));
    return std::nullopt;
  }
  if (in_ops(REDUCE_OPS, op)) {
    if (idx != 1) return std::nullopt;
    const AttrValue noop = get_attr(node, "noop_with_empty_axes");
    const bool keep_empty = std::holds_alternative<int64_t>(noop)  ? std::get<int64_t>(noop) != 0
                            : std::holds_alternative<double>(noop) ? std::get<double>(noop) != 0
                                                                   : false;
    if (keep_empty) return Array(DType::float64, Shape{0});
    return arange(rank_of_input0());
  }
  if (op == "Split") {
    if (idx == 1) return Array(DType::float64, Shape{0});
    return std::nullopt;
  }
  if (op == "Pad") {
    if (idx == 2) return Array::scalar<int64_t>(0);
    if (idx == 3) return arange(rank_of_input0());
    return std::nullopt;
  }
  if (op == "Clip") {
    const std::string in0 = node.input_size() > 0 ? node.input(0) : "";
    const DType dt = get_dtype(in0).value_or(DType::float32);
    const auto [lo, hi] = dtype_range(dt, node);
    if (idx == 1) return scalar_of(dt, lo);
    if (idx == 2) return scalar_of(dt, hi);
    return std::nullopt;
  }
  if (op == "Dropout") {
    if (idx == 1) return Array::scalar<double>(0.5);
    if (idx == 2) return Array::scalar<bool>(false);
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- constant writes ------------------------------------------------------------------

namespace {
template <class Field, class T>
void assign_field(Field& field, const std::vector<T>& values) {
  field.Clear();
  field.Reserve(static_cast<int>(values.size()));
  for (const T& v : values) field.Add(v);
}
}  // namespace

bool IRGraph::set_array(onnx::TensorProto& tensor, const Array& arr, bool ref) {
  const Shape shape(tensor.dims().begin(), tensor.dims().end());
  const auto dt = dtype_of_code(tensor.data_type());
  if (shape != arr.shape() || !dt || *dt != arr.dtype()) return false;
  if (initializer_dat) {
    if (auto it = initializer_dat->find(tensor.name()); it != initializer_dat->end()) {
      Array a = ref ? arr : arr.copy();
      a.set_readonly();
      it->second = std::move(a);
      return true;
    }
  }
  if (tensor.float_data_size() > 0) {
    assign_field(*tensor.mutable_float_data(), arr.to_vector<float>());
  } else if (tensor.double_data_size() > 0) {
    assign_field(*tensor.mutable_double_data(), arr.to_vector<double>());
  } else if (tensor.int32_data_size() > 0) {
    // Half-precision values keep their bits, as ONNX stores them.
    std::vector<int32_t> v;
    if (arr.dtype() == DType::float16)
      for (auto h : arr.values<float16_t>()) v.push_back(h.bits);
    else if (arr.dtype() == DType::bfloat16)
      for (auto h : arr.values<bfloat16_t>()) v.push_back(h.bits);
    else
      v = arr.to_vector<int32_t>();
    assign_field(*tensor.mutable_int32_data(), v);
  } else if (tensor.int64_data_size() > 0) {
    assign_field(*tensor.mutable_int64_data(), arr.to_vector<int64_t>());
  } else if (!tensor.raw_data().empty()) {
    tensor.set_raw_data(to_tensor_proto(arr, tensor.name()).raw_data());
  } else {
    fail(logged, "Unsupport const data type!");
  }
  return true;
}

void IRGraph::set_const(std::string_view name, const Array& arr, bool ref, onnx::ModelProto* m) {
  const std::string key(name);
  if (!m && dynamic_idx) {
    // Checked before the entry is made: a refused write leaves no recording behind.
    auto it = dynamic_diff_set.find(key);
    const auto n_slots = it != dynamic_diff_set.end() ? static_cast<int64_t>(it->second.size()) : n_dynamic;
    if (*dynamic_idx < 0 || *dynamic_idx >= n_slots)
      fail("The shape set {} of '{}' is out of range ({} sets)!", *dynamic_idx, name, n_slots);
    auto& slots = dynamic_diff_set[key];
    if (slots.empty()) slots.resize(static_cast<size_t>(n_dynamic));
    slots[static_cast<size_t>(*dynamic_idx)] = arr;
    return;
  }
  onnx::ModelProto& target = m ? *m : model;
  auto& g = *target.mutable_graph();

  onnx::TensorProto* old = nullptr;
  int64_t q = -1;
  const int64_t p = const_pos(name);
  if (p >= 0) {
    if (p >= g.initializer_size()) fail("The constant '{}' is out of step with the model's initializers!", name);
    old = g.mutable_initializer(static_cast<int>(p));
    if (set_array(*old, arr, ref)) return;
    // A constant re-created in place needs its graph input entry: refused before any write.
    q = input_pos(name);
    if (q < 0 || q >= g.input_size()) fail("The constant '{}' has no graph input entry!", name);
  }

  onnx::TensorProto t;
  const bool to_store = !m && initializer_dat && (initializer_dat->count(key) > 0 || arr.nbytes() > kStoreBytes);
  if (to_store) {
    t.set_name(key);
    t.set_data_type(to_onnx(arr.dtype()));
    for (int64_t d : arr.shape()) t.add_dims(d);
    Array a = ref ? arr : arr.copy();
    a.set_readonly();
    initializer_dat->insert_or_assign(key, std::move(a));
  } else {
    t = to_tensor_proto(arr, key, TensorStorage::typed);
  }
  const DimList dims = to_dims(arr.shape());
  onnx::ValueInfoProto vi = make_value_info(key, to_onnx(arr.dtype()), &dims);

  if (old) {
    old->Swap(&t);
    g.mutable_input(static_cast<int>(q))->Swap(&vi);
  } else {
    *g.add_initializer() = std::move(t);
    *g.add_input() = std::move(vi);
    if (!m) {
      inputs_with_const.push_back(key);
      consts.push_back(key);
    }
  }
}

}  // namespace vexa
