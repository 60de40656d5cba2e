// Shape inference with the process's error stream silenced.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include "support/array.h"
#include "support/error.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/custom_ops.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/shape_inference.h"

namespace vexa {

using namespace graph_detail;

namespace {

// Points file descriptor 2 at the null device for its lifetime; restores it on every path.
// Holds a process-wide lock throughout: two silencings that overlapped in two threads could
// otherwise restore in the wrong order and leave the stream on the null device. Recursive,
// for an inference started from inside a silenced one (custom operators' typing).
class SilencedStderr {
 public:
  SilencedStderr() : lock_(mutex()) {
    null_fd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd_ < 0) fail("Can't open /dev/null: {}", std::strerror(errno));
    save_fd_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    if (save_fd_ < 0) {
      const int err = errno;
      ::close(null_fd_);
      fail("Can't duplicate the error stream: {}", std::strerror(err));
    }
    if (::dup2(null_fd_, 2) < 0) {
      const int err = errno;
      ::close(null_fd_);
      ::close(save_fd_);
      fail("Can't redirect the error stream: {}", std::strerror(err));
    }
  }
  ~SilencedStderr() {
    ::dup2(save_fd_, 2);
    ::close(null_fd_);
    ::close(save_fd_);
  }
  SilencedStderr(const SilencedStderr&) = delete;
  SilencedStderr& operator=(const SilencedStderr&) = delete;

 private:
  static std::recursive_mutex& mutex() {
    static std::recursive_mutex m;
    return m;
  }

  std::lock_guard<std::recursive_mutex> lock_;
  int null_fd_ = -1;
  int save_fd_ = -1;
};

// Moves the type information of `inferred` (a shape-inferred copy of `live`) into `live`
// without touching its node messages: value infos, graph inputs and outputs, at every
// sub-graph level.
void transplant_types(onnx::GraphProto& live, onnx::GraphProto& inferred) {
  live.mutable_value_info()->Swap(inferred.mutable_value_info());
  live.mutable_input()->Swap(inferred.mutable_input());
  live.mutable_output()->Swap(inferred.mutable_output());
  if (live.node_size() != inferred.node_size()) return;
  for (int i = 0; i < live.node_size(); ++i) {
    auto& ln = *live.mutable_node(i);
    auto& in = *inferred.mutable_node(i);
    if (ln.attribute_size() != in.attribute_size()) continue;
    for (int j = 0; j < ln.attribute_size(); ++j) {
      auto& la = *ln.mutable_attribute(j);
      auto& ia = *in.mutable_attribute(j);
      if (la.has_g() && ia.has_g()) transplant_types(*la.mutable_g(), *ia.mutable_g());
      if (la.graphs_size() == ia.graphs_size())
        for (int k = 0; k < la.graphs_size(); ++k) transplant_types(*la.mutable_graphs(k), *ia.mutable_graphs(k));
    }
  }
}

// What a failed in-place inference of a graph without sub-graphs puts back. The inference
// appends a value info for each name it did not know, gives an untyped entry the inferred
// type, and merges into a typed one: it fills an unknown element type or dimension, and a
// known dimension takes the inferred one when that has a value (a different value, rank,
// element type or kind fails before the entry is written), bringing its denotation along.
// An entry of a tensor type with an element type and a value at every dimension, none
// denoted, can thus only gain denotations and is put back by clearing them; every other
// entry of the three lists is saved as bytes, and the appended value infos are dropped.
class HeldTypes {
 public:
  explicit HeldTypes(onnx::GraphProto& g) : g_(g), sizes_{g.value_info_size(), g.input_size(), g.output_size()} {
    for (int l = 0; l < 3; ++l) {
      const List& list = *lists(g_)[l];
      for (int i = 0; i < list.size(); ++i) {
        if (only_gains_denotations(list.Get(i))) continue;
        if (!list.Get(i).AppendToString(&bytes_))
          fail("Can't save the types of the graph '{}' before shape inference!", g_.name());
        saved_.push_back({l, i, bytes_.size()});
      }
    }
  }

  void restore() {
    auto l3 = lists(g_);
    auto& vi = *l3[0];
    if (vi.size() > sizes_[0]) vi.DeleteSubrange(sizes_[0], vi.size() - sizes_[0]);
    size_t next = 0, from = 0;
    for (int l = 0; l < 3; ++l) {
      auto& list = *l3[l];
      if (list.size() != sizes_[l]) fail("Can't restore the types of the graph '{}'!", g_.name());
      for (int i = 0; i < list.size(); ++i) {
        onnx::ValueInfoProto& e = *list.Mutable(i);
        if (next < saved_.size() && saved_[next].list == l && saved_[next].at == i) {
          const size_t to = saved_[next++].end;
          if (!e.ParseFromArray(bytes_.data() + from, static_cast<int>(to - from)))
            fail("Can't restore the types of the graph '{}'!", g_.name());
          from = to;
          continue;
        }
        for (auto& d : *e.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim()) {
          d.clear_denotation();
          d.mutable_unknown_fields()->Clear();
        }
      }
    }
  }

 private:
  struct Saved {
    int list, at;
    size_t end;  // of its bytes
  };
  using List = google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>;
  static std::array<List*, 3> lists(onnx::GraphProto& g) {
    return {g.mutable_value_info(), g.mutable_input(), g.mutable_output()};
  }
  static bool only_gains_denotations(const onnx::ValueInfoProto& vi) {
    if (vi.type().value_case() != onnx::TypeProto::kTensorType) return false;
    const auto& t = vi.type().tensor_type();
    if (t.elem_type() == onnx::TensorProto::UNDEFINED || !t.has_shape()) return false;
    for (const auto& d : t.shape().dim())
      if (!d.has_dim_value() || d.has_denotation() || !d.unknown_fields().empty()) return false;
    return true;
  }

  onnx::GraphProto& g_;
  std::array<int, 3> sizes_;
  std::string bytes_;
  std::vector<Saved> saved_;
};

// What inference functions of this ONNX library take for granted without checking it: the
// recurrent operators' first versions read the sequence and batch dimensions of X, Gemm's
// first versions the two dimensions of A and B, STFT the signal's length; Split divides by
// its number of outputs. Each entry: the operator, the schema versions concerned, and an
// input with the rank it must have, or (input -1) the fewest outputs the node needs.
struct Need {
  const char* op;
  int since_from, since_to;
  int input;
  int value;
};
constexpr Need kNeeds[] = {
    {"RNN", 1, 6, 0, 3},  {"GRU", 1, 6, 0, 3},    {"LSTM", 1, 6, 0, 3},    {"Gemm", 1, 6, 0, 2},
    {"Gemm", 1, 6, 1, 2}, {"STFT", 17, 64, 0, 3}, {"Split", 1, 64, -1, 1},
};

bool applies(const Need& need, std::string_view op, int since) {
  return op == need.op && since >= need.since_from && since <= need.since_to;
}

// The convolutions' inference reads the weight's leading dimensions and takes the kernel
// from the weight's dimensions without checking the weight's rank.
struct ConvInputs {
  const char* op;
  int x, w;  // input positions of the data and the weight
};
constexpr ConvInputs kConvs[] = {{"Conv", 0, 1}, {"ConvInteger", 0, 1}, {"QLinearConv", 0, 3}, {"ConvTranspose", 0, 1}};

bool weight_misfits(int x_rank, int w_rank, bool kernel_given) {
  return x_rank >= 2 && (w_rank < 2 || (!kernel_given && w_rank != x_rank));
}

// Bounds on what a model declares, as the toolkit can hold it. A dimension: what the
// evaluator's matrix kernels index (BLAS takes 32-bit sizes), far beyond a real model's, and
// small enough that the library's inference, which counts some dimensions down by a stride
// one step at a time (SAME padding), ends within seconds. An element count: what Array holds
// (its bytes counted in int64). A rank: far beyond a real model's; the library's inference
// adds as many dimensions as a shape operand is declared long.
constexpr int64_t kMaxDimension = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxElements = std::numeric_limits<int64_t>::max() / 8;
constexpr int kMaxRank = 64;

// Attributes that inference functions divide by, loop over or index unchecked: the windows
// of the convolutions and pools (a stride of 0 or -1 divides by 0 or overflows; a kernel,
// dilation or pad beyond a dimension's bound overflows), the block sizes of DepthToSpace and
// SpaceToDepth (squared unchecked), MaxRoiPool's two entries of pooled_shape, GatherND's
// batch_dims (a negative count indexes before the first dimension). Each entry: the
// operators, the attribute, the number of entries it must have (0: any number), and the
// range of its values.
struct AttrNeed {
  std::initializer_list<const char*> ops;
  const char* attr;
  int entries;
  int64_t lo, hi;
};
constexpr std::initializer_list<const char*> kConvOps = {"Conv", "ConvInteger", "QLinearConv", "ConvTranspose"};
constexpr std::initializer_list<const char*> kWindowOps = {"Conv",          "ConvInteger", "QLinearConv",
                                                           "ConvTranspose", "AveragePool", "MaxPool",
                                                           "LpPool",        "MaxRoiPool",  "MaxUnpool"};
const AttrNeed kAttrNeeds[] = {
    {kWindowOps, "strides", 0, 1, kMaxDimension},
    {kWindowOps, "dilations", 0, 1, kMaxDimension},
    {kWindowOps, "kernel_shape", 0, 1, kMaxDimension},
    {kWindowOps, "pads", 0, 0, kMaxDimension},
    {{"ConvTranspose"}, "output_padding", 0, 0, kMaxDimension},
    {{"ConvTranspose"}, "output_shape", 0, 0, kMaxDimension},
    {kConvOps, "group", 0, 1, kMaxDimension},
    {{"MaxRoiPool"}, "pooled_shape", 2, 1, kMaxDimension},
    {{"DepthToSpace", "SpaceToDepth"}, "blocksize", 0, 1, kMaxDimension},
    {{"GatherND"}, "batch_dims", 0, 0, kMaxRank},
};

bool names(std::initializer_list<const char*> ops, std::string_view op) {
  return std::any_of(ops.begin(), ops.end(), [&](const char* o) { return op == o; });
}

// What is wrong with the attribute's entries, or empty.
std::string attr_misfit(const AttrNeed& need, const onnx::AttributeProto& a) {
  if (need.entries > 0 && a.ints_size() != need.entries)
    return fmt::format("has {} entries; the operator needs {}", a.ints_size(), need.entries);
  auto misfit = [&](int64_t v) -> std::string {
    if (v == 0 && need.lo == 1) return "holds a 0";
    if (v < need.lo || v > need.hi)
      return fmt::format("holds {}; the operator takes values from {} to {}", v, need.lo, need.hi);
    return {};
  };
  if (a.type() == onnx::AttributeProto::INT || (a.type() == onnx::AttributeProto::UNDEFINED && a.has_i()))
    return misfit(a.i());
  for (int64_t v : a.ints())
    if (std::string what = misfit(v); !what.empty()) return what;
  return {};
}

// Bytes per element of the element types whose raw data the library's inference copies as
// whole elements (0: none of those).
size_t element_bytes(int32_t type) {
  switch (type) {
    case onnx::TensorProto::INT16:
    case onnx::TensorProto::UINT16:
    case onnx::TensorProto::FLOAT16:
    case onnx::TensorProto::BFLOAT16: return 2;
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::UINT32: return 4;
    case onnx::TensorProto::DOUBLE:
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::UINT64:
    case onnx::TensorProto::COMPLEX64: return 8;
    case onnx::TensorProto::COMPLEX128: return 16;
    default: return 0;
  }
}

std::string type_name(int32_t type) {
  const std::string& n = onnx::TensorProto::DataType_Name(static_cast<onnx::TensorProto::DataType>(type));
  return n.empty() ? std::to_string(type) : n;
}

// The values a tensor's element type keeps in one entry of its typed data field, and that
// field (null: an element type with no such field, or one this library does not know).
struct TypedField {
  const char* name;
  int per_element;  // entries per element; -2: two elements per entry (4-bit types)
  int (onnx::TensorProto::*count)() const;
};
TypedField typed_field(int32_t type) {
  using T = onnx::TensorProto;
  switch (type) {
    case T::FLOAT: return {"float_data", 1, &T::float_data_size};
    case T::COMPLEX64: return {"float_data", 2, &T::float_data_size};
    case T::DOUBLE: return {"double_data", 1, &T::double_data_size};
    case T::COMPLEX128: return {"double_data", 2, &T::double_data_size};
    case T::INT64: return {"int64_data", 1, &T::int64_data_size};
    case T::UINT32:
    case T::UINT64: return {"uint64_data", 1, &T::uint64_data_size};
    case T::STRING: return {"string_data", 1, &T::string_data_size};
    case T::INT32:
    case T::INT16:
    case T::INT8:
    case T::UINT16:
    case T::UINT8:
    case T::BOOL:
    case T::FLOAT16:
    case T::BFLOAT16: return {"int32_data", 1, &T::int32_data_size};
    case 21:  // UINT4
    case 22:  // INT4
      return {"int32_data", -2, &T::int32_data_size};
    default: return {nullptr, 0, nullptr};
  }
}

// Bytes of raw data for n elements of the element type (-1: a type without raw data, or
// one this library does not know).
int64_t raw_bytes(int32_t type, int64_t n) {
  if (type == 21 || type == 22) return n / 2 + n % 2;
  const size_t b = element_bytes(type);
  if (b)
    return n > std::numeric_limits<int64_t>::max() / static_cast<int64_t>(b) ? std::numeric_limits<int64_t>::max()
                                                                             : n * static_cast<int64_t>(b);
  switch (type) {
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::BOOL: return n;
    default: return -1;
  }
}

bool holds_no_data(const onnx::TensorProto& t) {
  return !t.has_raw_data() && t.float_data_size() == 0 && t.int32_data_size() == 0 && t.string_data_size() == 0 &&
         t.int64_data_size() == 0 && t.double_data_size() == 0 && t.uint64_data_size() == 0;
}

// The element count of dims within the bounds above (-1: more than kMaxElements).
int64_t element_count(const google::protobuf::RepeatedField<int64_t>& dims) {
  int64_t n = 1;
  for (int64_t d : dims) {
    if (d == 0) return 0;
    if (d < 0 || n > kMaxElements / d) n = -1;
    if (n > 0) n *= d;
  }
  return n;
}

// What is wrong with the data of a tensor whose dims are within the bounds, or empty. The
// data of a tensor stored outside the model are read elsewhere; a tensor with no data at all
// passes when `absent_ok` (its data is held apart, or stood in for at load).
std::string data_misfit(const onnx::TensorProto& t, bool absent_ok) {
  if (t.data_location() == onnx::TensorProto::EXTERNAL || t.has_segment()) return {};
  const int64_t n = element_count(t.dims());
  if (n < 0) return fmt::format("has more than the {} elements the toolkit takes", kMaxElements);
  auto shape = [&] { return shape_str(Shape(t.dims().begin(), t.dims().end())); };
  if (holds_no_data(t)) {
    if (absent_ok || n == 0) return {};
    return fmt::format("holds no data; its shape {} needs {} elements", shape(), n);
  }
  if (t.has_raw_data()) {
    const int64_t want = raw_bytes(t.data_type(), n);
    if (want < 0)
      return t.data_type() == onnx::TensorProto::STRING ? "holds raw data, which a string tensor cannot" : "";
    const auto have = static_cast<int64_t>(t.raw_data().size());
    if (have != want)
      return fmt::format("holds {} bytes of raw data; its shape {} of element type {} needs {}", have, shape(),
                         type_name(t.data_type()), want);
    return {};
  }
  const TypedField f = typed_field(t.data_type());
  if (!f.name) return {};
  const int64_t want = f.per_element < 0 ? n / 2 + n % 2 : n * f.per_element;
  const int64_t have = (t.*f.count)();
  if (have != want)
    return fmt::format("holds {} values in {}; its shape {} of element type {} needs {}", have, f.name, shape(),
                       type_name(t.data_type()), want);
  return {};
}

}  // namespace

void check_raw_data(const onnx::GraphProto& g) {
  for (const auto& t : g.initializer()) {
    const size_t bytes = element_bytes(t.data_type());
    if (bytes > 1 && t.has_raw_data() && t.raw_data().size() % bytes != 0)
      fail("The initializer '{}' holds {} bytes of raw data, not a whole number of {}-byte elements!", t.name(),
           t.raw_data().size(), bytes);
  }
  for (const auto& n : g.node())
    for (const auto& a : n.attribute()) {
      if (a.has_g()) check_raw_data(a.g());
      for (const auto& sub : a.graphs()) check_raw_data(sub);
    }
}

namespace {

int input_rank(onnx::InferenceContext& ctx, int i) {
  return onnx::hasInputShape(ctx, static_cast<size_t>(i))
             ? ctx.getInputType(static_cast<size_t>(i))->tensor_type().shape().dim_size()
             : -1;
}

int known_rank(const onnx::TypeProto& t) {
  return t.value_case() == onnx::TypeProto::kTensorType && t.tensor_type().has_shape()
             ? t.tensor_type().shape().dim_size()
             : -1;
}

// Axis attributes whose inference indexes the dimensions of an input unchecked: the
// operator, the attribute, its default, and the input whose declared rank bounds it (the
// axis lies in [-rank, rank - 1]).
struct AxisNeed {
  const char* op;
  const char* attr;
  int64_t default_value;
  int input;
};
constexpr AxisNeed kAxisNeeds[] = {{"LayerNormalization", "axis", -1, 0}};

// Inputs whose inference adds a dimension per entry of a shape operand (declared or given):
// no longer than kMaxRank.
struct InputNeed {
  const char* op;
  int input;
};
constexpr InputNeed kShapeOperands[] = {{"ConstantOfShape", 0}, {"Expand", 1}, {"Reshape", 1}};
// Sizes an inference divides by, given as data: a scalar of at least 1, or entries of at
// least 0.
constexpr InputNeed kSizeOperands[] = {{"SplitToSequence", 1}};

// The model-level side of the checks above, on what the model declares (and the rank rules
// of kNeeds and the convolutions), the kinds of value the library's inference and checker
// trust without checking (dimensions, tensor data, names, attribute ranges), and the
// duplicates that leave it open which declaration the library's inference takes; at every
// sub-graph depth.
class InferenceInputCheck {
 public:
  explicit InferenceInputCheck(const onnx::ModelProto& m) {
    for (const auto& o : m.opset_import())
      if (!versions_.emplace(o.domain(), o.version()).second)
        fail("The model imports the operator set of the domain '{}' more than once!",
             o.domain().empty() ? "ai.onnx" : o.domain());
    check_raw_data(m.graph());
    graph(m.graph(), nullptr);
  }

 private:
  // A declared shape: its rank (-1: a declaration without a shape) and dimensions (-1: not
  // known).
  struct Declared {
    int rank = -1;
    std::vector<int64_t> dims;
  };
  // What one graph declares, and the graph around it for the names its nodes read from
  // outside.
  struct Scope {
    const onnx::GraphProto* g;
    std::unordered_set<std::string_view> names;  // graph inputs, initializers, node outputs
    std::unordered_map<std::string_view, std::vector<Declared>> shapes;
    std::unordered_map<std::string_view, const onnx::TensorProto*> data;  // initializers, Constant values
    const Scope* outer;
    template <class T>
    static auto lookup(const Scope* s, const std::string& name, T Scope::*map) -> decltype(&(s->*map).at(name)) {
      for (; s; s = s->outer)
        if (const auto it = (s->*map).find(name); it != (s->*map).end()) return &it->second;
      return nullptr;
    }
    const std::vector<Declared>* find(const std::string& name) const { return lookup(this, name, &Scope::shapes); }
    const onnx::TensorProto* tensor(const std::string& name) const {
      const auto* t = lookup(this, name, &Scope::data);
      return t ? *t : nullptr;
    }
    bool declares(const std::string& name) const {
      for (const Scope* s = this; s; s = s->outer)
        if (s->names.contains(name)) return true;
      return false;
    }
  };

  // Declared dimensions: none negative, none beyond kMaxDimension, at most kMaxRank of
  // them, at most kMaxElements in all; `what` names the declaration.
  template <class What>
  static void check_dims(const std::vector<int64_t>& dims, const std::vector<bool>& known, What&& what) {
    if (dims.size() > static_cast<size_t>(kMaxRank))
      fail("{} has rank {}, more than the {} the toolkit takes!", what(), dims.size(), kMaxRank);
    int64_t n = 1;
    bool over = false;
    for (size_t i = 0; i < dims.size(); ++i) {
      if (!known[i]) continue;
      const int64_t d = dims[i];
      if (d < 0) fail("{} has the dimension {} at axis {}; a dimension cannot be negative!", what(), d, i);
      if (d > kMaxDimension)
        fail("{} has the dimension {} at axis {}, more than the {} the toolkit takes!", what(), d, i, kMaxDimension);
      if (d == 0) return;
      if (n > kMaxElements / d) over = true;
      if (!over) n *= d;
    }
    if (over) fail("{} has more than the {} elements the toolkit takes!", what(), kMaxElements);
  }

  static void check_value_info(const onnx::GraphProto& g, const onnx::ValueInfoProto& vi) {
    if (vi.type().value_case() != onnx::TypeProto::kTensorType || !vi.type().tensor_type().has_shape()) return;
    const auto& shape = vi.type().tensor_type().shape();
    std::vector<int64_t> dims;
    std::vector<bool> known;
    for (const auto& d : shape.dim()) {
      dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
      known.push_back(d.has_dim_value());
    }
    check_dims(dims, known, [&] { return fmt::format("The value '{}' the graph '{}' declares", vi.name(), g.name()); });
  }

  // A tensor's dimensions and the data it holds. `what` names it ("The initializer 'w' of
  // the graph 'g'").
  template <class What>
  static void check_tensor(const onnx::TensorProto& t, What&& what, bool absent_ok = true) {
    const std::vector<int64_t> dims(t.dims().begin(), t.dims().end());
    check_dims(dims, std::vector<bool>(dims.size(), true), what);
    if (const std::string misfit = data_misfit(t, absent_ok); !misfit.empty()) fail("{} {}!", what(), misfit);
  }

  template <class What>
  static void check_sparse(const onnx::SparseTensorProto& t, What&& what) {
    const std::vector<int64_t> dims(t.dims().begin(), t.dims().end());
    check_dims(dims, std::vector<bool>(dims.size(), true), what);
    check_tensor(t.values(), [&] { return what() + " (its values)"; });
    check_tensor(t.indices(), [&] { return what() + " (its indices)"; });
  }

  void graph(const onnx::GraphProto& g, const Scope* outer) {
    std::unordered_map<std::string, std::string> declared;  // name to what declares it
    auto declare = [&](const std::string& name, std::string what, bool weight) {
      if (name.empty()) return;
      auto [it, fresh] = declared.emplace(name, what);
      // An initializer may also be a graph input (its default value).
      if (!fresh && !(weight && it->second == "a graph input"))
        fail("The graph '{}' declares the value '{}' twice: as {} and as {}!", g.name(), name, it->second, what);
      if (!fresh) it->second = what;
    };
    Scope scope{&g, {}, {}, {}, outer};
    auto shape_of = [](const onnx::TypeProto& t) {
      Declared d;
      d.rank = known_rank(t);
      if (d.rank > 0)
        for (const auto& dim : t.tensor_type().shape().dim())
          d.dims.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
      return d;
    };
    auto tensor_shape = [](const auto& dims) {
      return Declared{static_cast<int>(dims.size()), {dims.begin(), dims.end()}};
    };
    for (const auto& vi : g.input()) {
      declare(vi.name(), "a graph input", false);
      check_value_info(g, vi);
      scope.names.insert(vi.name());
      scope.shapes[vi.name()].push_back(shape_of(vi.type()));
    }
    for (const auto& t : g.initializer()) {
      declare(t.name(), "an initializer", true);
      check_tensor(t, [&] { return fmt::format("The initializer '{}' of the graph '{}'", t.name(), g.name()); });
      scope.names.insert(t.name());
      scope.shapes[t.name()].push_back(tensor_shape(t.dims()));
      scope.data.emplace(t.name(), &t);
    }
    for (const auto& t : g.sparse_initializer()) {
      declare(t.values().name(), "an initializer", true);
      check_sparse(
          t, [&] { return fmt::format("The sparse initializer '{}' of the graph '{}'", t.values().name(), g.name()); });
      scope.names.insert(t.values().name());
      scope.shapes[t.values().name()].push_back(tensor_shape(t.dims()));
    }
    for (const auto& n : g.node())
      for (const auto& out : n.output()) {
        declare(out, fmt::format("an output of {}('{}')", n.op_type(), n.name()), false);
        scope.names.insert(out);
      }
    for (const auto* list : {&g.value_info(), &g.output()})
      for (const auto& vi : *list) {
        check_value_info(g, vi);
        scope.shapes[vi.name()].push_back(shape_of(vi.type()));
      }
    for (const auto& n : g.node())
      for (const auto& a : n.attribute()) {
        auto what = [&] {
          return fmt::format("The tensor of the attribute '{}' of {}('{}') in the graph '{}'", a.name(), n.op_type(),
                             n.name(), g.name());
        };
        if (a.has_t()) check_tensor(a.t(), what, n.op_type() != "Constant");
        for (const auto& t : a.tensors()) check_tensor(t, what, false);
        if (a.has_sparse_tensor()) check_sparse(a.sparse_tensor(), what);
        for (const auto& t : a.sparse_tensors()) check_sparse(t, what);
        if (n.op_type() == "Constant" && n.output_size() > 0 && a.name() == "value" && a.has_t()) {
          scope.data.emplace(n.output(0), &a.t());
          scope.shapes[n.output(0)].push_back(tensor_shape(a.t().dims()));
        }
      }
    for (const auto& n : g.node()) {
      node(n, scope);
      for (const auto& a : n.attribute()) {
        if (a.has_g()) graph(a.g(), &scope);
        for (const auto& sub : a.graphs()) graph(sub, &scope);
      }
    }
  }

  // The first declared rank of input `i` other than `unless` (-1: none known).
  static int misfit_rank(const onnx::NodeProto& n, int i, const Scope& scope, int unless) {
    if (i >= n.input_size()) return -1;
    if (const auto* decls = scope.find(n.input(i)))
      for (const Declared& d : *decls)
        if (d.rank >= 0 && d.rank != unless) return d.rank;
    return -1;
  }

  static int rank_of(const onnx::NodeProto& n, int i, const Scope& scope) { return misfit_rank(n, i, scope, -1); }

  // The first declared length of the 1-D input `i` (-1: none known).
  static int64_t length_of(const onnx::NodeProto& n, int i, const Scope& scope) {
    if (i >= n.input_size()) return -1;
    if (const auto* decls = scope.find(n.input(i)))
      for (const Declared& d : *decls)
        if (d.rank == 1 && d.dims[0] >= 0) return d.dims[0];
    return -1;
  }

  static const onnx::AttributeProto* attribute(const onnx::NodeProto& n, std::string_view name) {
    for (const auto& a : n.attribute())
      if (a.name() == name) return &a;
    return nullptr;
  }

  // The node's inputs against its schema: no fewer than it needs, none it requires empty;
  // its outputs no fewer than it needs. For the operators whose inference reads the inputs
  // it requires without asking whether the node has them: the ai.onnx.ml domain's.
  static void check_arity(const onnx::NodeProto& n, const onnx::OpSchema& schema) {
    if (schema.domain() != "ai.onnx.ml") return;
    if (n.input_size() < schema.min_input())
      fail("{}('{}') has {} inputs; the operator needs at least {}!", n.op_type(), n.name(), n.input_size(),
           schema.min_input());
    const auto& formal = schema.inputs();
    for (int i = 0; i < n.input_size() && i < static_cast<int>(formal.size()); ++i)
      if (n.input(i).empty() && formal[i].GetOption() == onnx::OpSchema::Single)
        fail("The input {} ('{}') of {}('{}') is empty; the operator requires it!", i, formal[i].GetName(), n.op_type(),
             n.name());
    if (n.output_size() < schema.min_output())
      fail("{}('{}') has {} outputs; the operator needs at least {}!", n.op_type(), n.name(), n.output_size(),
           schema.min_output());
  }

  void node(const onnx::NodeProto& n, const Scope& scope) const {
    const onnx::GraphProto& g = *scope.g;
    for (int i = 0; i < n.input_size(); ++i)
      if (!n.input(i).empty() && !scope.declares(n.input(i)))
        fail(
            "The input '{}' of {}('{}') in the graph '{}' is declared nowhere: no graph input, initializer or node "
            "output of that graph or one around it has that name!",
            n.input(i), n.op_type(), n.name(), g.name());
    const auto v = versions_.find(n.domain() == "ai.onnx" ? "" : n.domain());
    if (v == versions_.end()) return;
    const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(n.op_type(), static_cast<int>(v->second), n.domain());
    if (!schema) return;
    check_arity(n, *schema);
    // The inference functions read a required attribute without asking whether it is there.
    for (const auto& [name, a] : schema->attributes())
      if (a.required && !attribute(n, name))
        fail("{}('{}') has no attribute '{}'; the operator requires it!", n.op_type(), n.name(), name);
    if (n.op_type() == "Scan")
      if (const auto* a = attribute(n, "num_scan_inputs")) {
        // Scan-8 takes the sequence lengths first; the inference counts the state values as the
        // other inputs.
        const int inputs = n.input_size() - (schema->SinceVersion() < 9 ? 1 : 0);
        if (a->i() < 1 || a->i() > inputs)
          fail("The attribute 'num_scan_inputs' of Scan('{}') is {}; the node has {} inputs to scan!", n.name(), a->i(),
               std::max(inputs, 0));
      }
    for (const AttrNeed& need : kAttrNeeds) {
      if (!names(need.ops, n.op_type())) continue;
      if (const auto* a = attribute(n, need.attr))
        if (const std::string what = attr_misfit(need, *a); !what.empty())
          fail("The attribute '{}' of {}('{}') {}!", a->name(), n.op_type(), n.name(), what);
    }
    for (const Need& need : kNeeds) {
      if (!applies(need, n.op_type(), schema->SinceVersion())) continue;
      if (need.input < 0 && n.output_size() < need.value)
        fail("{}('{}') has {} outputs; the operator needs at least {}!", n.op_type(), n.name(), n.output_size(),
             need.value);
      if (need.input < 0) continue;
      if (const int r = misfit_rank(n, need.input, scope, need.value); r >= 0)
        fail("The input '{}' of {}('{}') has rank {}; the operator needs rank {}!", n.input(need.input), n.op_type(),
             n.name(), r, need.value);
    }
    for (const ConvInputs& c : kConvs) {
      if (n.op_type() != c.op) continue;
      const int x = rank_of(n, c.x, scope), w = rank_of(n, c.w, scope);
      if (x >= 0 && w >= 0 && weight_misfits(x, w, attribute(n, "kernel_shape") != nullptr))
        fail("The weight '{}' of {}('{}') has rank {}, which does not fit its input '{}' of rank {}!", n.input(c.w),
             n.op_type(), n.name(), w, n.input(c.x), x);
    }
    for (const AxisNeed& need : kAxisNeeds) {
      if (n.op_type() != need.op) continue;
      const int r = rank_of(n, need.input, scope);
      if (r < 0) continue;
      const auto* a = attribute(n, need.attr);
      const int64_t axis = a ? a->i() : need.default_value;
      if (axis < -r || axis >= r)
        fail("The attribute '{}' of {}('{}') is {}{}, outside the {} dimensions of its input '{}'!", need.attr,
             n.op_type(), n.name(), axis, a ? "" : " (its default)", r, n.input(need.input));
    }
    for (const InputNeed& need : kShapeOperands) {
      if (n.op_type() != need.op) continue;
      if (const int64_t len = length_of(n, need.input, scope); len > kMaxRank)
        fail("The input '{}' of {}('{}') gives a shape of {} dimensions, more than the {} the toolkit takes!",
             n.input(need.input), n.op_type(), n.name(), len, kMaxRank);
    }
    for (const InputNeed& need : kSizeOperands) {
      if (n.op_type() != need.op || need.input >= n.input_size()) continue;
      const onnx::TensorProto* t = scope.tensor(n.input(need.input));
      if (!t || holds_no_data(*t) || t->data_location() == onnx::TensorProto::EXTERNAL) continue;
      std::optional<Array> a;
      try {
        a = to_array(*t);
      } catch (const ValueError&) {
        continue;
      }
      if (a->dtype() != DType::int32 && a->dtype() != DType::int64) continue;
      const Array sizes = a->astype(DType::int64);
      const int64_t lo = sizes.ndim() == 0 ? 1 : 0;
      for (int64_t s : sizes.values<int64_t>())
        if (s < lo)
          fail("The input '{}' of {}('{}') holds the size {}; the operator takes sizes of at least {}!",
               n.input(need.input), n.op_type(), n.name(), s, lo);
    }
  }

  std::unordered_map<std::string, int64_t> versions_;
};

}  // namespace

void check_inference_input(const onnx::ModelProto& model) { InferenceInputCheck{model}; }

namespace {

// An inference context that hands on the data of an input only when it holds exactly its
// elements (see data_misfit).
class DataCheckedContext : public onnx::InferenceContext {
 public:
  explicit DataCheckedContext(onnx::InferenceContext& ctx) : ctx_(ctx) {}
  const onnx::AttributeProto* getAttribute(const std::string& name) const override { return ctx_.getAttribute(name); }
  size_t getNumInputs() const override { return ctx_.getNumInputs(); }
  const onnx::TypeProto* getInputType(size_t i) const override { return ctx_.getInputType(i); }
  const onnx::TensorProto* getInputData(size_t i) const override {
    const onnx::TensorProto* t = ctx_.getInputData(i);
    return t && data_misfit(*t, false).empty() ? t : nullptr;
  }
  size_t getNumOutputs() const override { return ctx_.getNumOutputs(); }
  onnx::TypeProto* getOutputType(size_t i) override { return ctx_.getOutputType(i); }
  onnx::GraphInferencer* getGraphAttributeInferencer(const std::string& name) override {
    return ctx_.getGraphAttributeInferencer(name);
  }
  const onnx::SparseTensorProto* getInputSparseData(size_t i) const override { return ctx_.getInputSparseData(i); }
  const onnx::TensorShapeProto* getSymbolicInput(size_t i) const override { return ctx_.getSymbolicInput(i); }

 private:
  onnx::InferenceContext& ctx_;
};

}  // namespace

// Wraps each version's inference of the operators above once with their checks: an input
// or attribute that does not fit is a node inference error, which the inference passes over.
void guard_library_inference() {
  static std::once_flag once;
  std::call_once(once, [] {
    using Check = std::function<void(onnx::InferenceContext&, int since)>;
    std::map<std::string_view, std::vector<Check>> checks;
    for (const ConvInputs& c : kConvs)
      checks[c.op].push_back([c](onnx::InferenceContext& ctx, int) {
        const int x_rank = input_rank(ctx, c.x), w_rank = input_rank(ctx, c.w);
        if (x_rank >= 0 && w_rank >= 0 && weight_misfits(x_rank, w_rank, ctx.getAttribute("kernel_shape") != nullptr))
          fail_shape_inference("the weight of rank ", w_rank, " does not fit the input of rank ", x_rank);
      });
    for (const Need& need : kNeeds)
      checks[need.op].push_back([need](onnx::InferenceContext& ctx, int since) {
        if (!applies(need, need.op, since)) return;
        if (need.input < 0 && static_cast<int>(ctx.getNumOutputs()) < need.value)
          fail_shape_inference("the node has ", ctx.getNumOutputs(), " outputs; the operator needs at least ",
                               need.value);
        const int r = need.input < 0 ? -1 : input_rank(ctx, need.input);
        if (r >= 0 && r != need.value)
          fail_shape_inference("input ", need.input, " has rank ", r, "; the operator needs rank ", need.value);
      });
    for (const AttrNeed& need : kAttrNeeds)
      for (const char* op : need.ops)
        checks[op].push_back([need](onnx::InferenceContext& ctx, int) {
          if (const onnx::AttributeProto* a = ctx.getAttribute(need.attr))
            if (const std::string what = attr_misfit(need, *a); !what.empty())
              fail_shape_inference("the attribute '", need.attr, "' ", what);
        });
    // Control flow: the library's inference reads the body graphs without asking whether
    // the node has them.
    struct Flow {
      const char* op;
      const char* graphs[2];
    };
    static constexpr Flow kFlows[] = {
        {"Scan", {"body", nullptr}}, {"Loop", {"body", nullptr}}, {"If", {"then_branch", "else_branch"}}};
    for (const Flow& f : kFlows)
      checks[f.op].push_back([f](onnx::InferenceContext& ctx, int) {
        for (const char* g : f.graphs) {
          if (!g) continue;
          const onnx::AttributeProto* a = ctx.getAttribute(g);
          if (!a || !a->has_g()) fail_shape_inference("the graph attribute '", g, "' is missing");
        }
      });
    // Every inference function, of every domain, sees the data of an input (an initializer
    // or a Constant's value) only when it holds exactly its elements: the library reads such
    // data as far as it parsed it, and past its end. A tensor whose data is held apart or
    // stood in for at load holds none in the model; to the inference it is a value of its
    // declared type, as any input whose data it does not know.
    // (The list of all schemas is a copy: each is wrapped in the registry. A schema without
    // an inference function of its own is inferred through its function body's operators,
    // and left as it is: a wrapper would stand for a function that infers nothing.)
    for (const onnx::OpSchema& copy : onnx::OpSchemaRegistry::get_all_schemas_with_history()) {
      const onnx::OpSchema* s = onnx::OpSchemaRegistry::Schema(copy.Name(), copy.SinceVersion(), copy.domain());
      if (!s || s->SinceVersion() != copy.SinceVersion() || !s->has_type_and_shape_inference_function()) continue;
      std::vector<Check> list;
      if (s->domain().empty())
        if (const auto it = checks.find(s->Name()); it != checks.end()) list = it->second;
      const int since = s->SinceVersion();
      const bool einsum = s->domain().empty() && s->Name() == "Einsum";
      const_cast<onnx::OpSchema*>(s)->TypeAndShapeInferenceFunction([inner = s->GetTypeAndShapeInferenceFunction(),
                                                                     list = std::move(list), since,
                                                                     einsum](onnx::InferenceContext& ctx) {
        DataCheckedContext checked(ctx);
        for (const Check& check : list) check(checked, since);
        inner(checked);
        if (einsum) complete_einsum_shape(checked);
      });
    }
  });
}

bool onnx_infer_shapes(onnx::ModelProto& model, std::string* error, bool flat) {
  guard_library_inference();
  try {
    check_raw_data(model.graph());
  } catch (const ValueError& e) {
    if (error) *error = e.what();
    return false;
  }
  onnx::GraphProto& live = *model.mutable_graph();
  // The inference writes value infos and interface types, and through the nodes those of
  // their sub-graphs. A graph without sub-graphs is inferred in place (no copy of its
  // value infos to make and free), what the inference may change held to be put back when
  // it fails part way; a graph with sub-graphs is inferred on a copy.
  if (flat ||
      std::none_of(live.node().begin(), live.node().end(), [](const onnx::NodeProto& n) { return has_subgraph(n); })) {
    HeldTypes held(live);
    try {
      onnx::shape_inference::InferShapes(model);
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      held.restore();
      return false;
    }
    return true;
  }
  onnx::ModelProto copy = model;
  try {
    onnx::shape_inference::InferShapes(copy);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  transplant_types(live, *copy.mutable_graph());
  return true;
}

void onnx_infer_shapes_retrying(onnx::ModelProto& model, bool flat) {
  if (onnx_infer_shapes(model, nullptr, flat)) return;
  for (auto& out : *model.mutable_graph()->mutable_output())
    if (out.type().has_tensor_type()) out.mutable_type()->mutable_tensor_type()->clear_shape();
  onnx_infer_shapes(model, nullptr, flat);
}

void IRGraph::infer_shapes(onnx::ModelProto& m, const InferShapesOptions& options) {
  bool check_model = options.check;
  const bool dynamic = options.dynamic;
  bool has_ext = false;
  {
    SilencedStderr silenced;
    onnx_infer_shapes_retrying(m, options.flat);
    const auto& hooks = custom_op_hooks();
    if (options.plain) {
      // No custom operator: nothing for the registry to type.
    } else if (hooks.update_model_value_info) {
      has_ext = hooks.update_model_value_info(*this, m, dynamic);
    } else {
      for (const auto& n : m.graph().node())
        if (counts_as_custom_op(n.op_type())) has_ext = true;
    }
  }
  for (const auto& out : m.graph().output()) {
    const auto& shape = out.type().tensor_type().shape();
    if (shape.dim_size() == 0) check_model = false;
    for (const auto& d : shape.dim())
      if (!d.has_dim_value() || d.dim_value() <= 0) check_model = false;
  }
  if (m.graph().input_size() == 0) check_model = false;
  if (!has_ext && check_model && !initializer_dat) run_checker(m);
}

namespace {

// The op types of the default domain that the onnx library defines in no operator set, in
// the order the nodes first use them: custom operators that no registration names.
std::vector<std::string> unknown_op_types(const onnx::GraphProto& g) {
  std::vector<std::string> out;
  for (const auto& n : g.node()) {
    if ((n.domain() != "" && n.domain() != "ai.onnx") || counts_as_custom_op(n.op_type())) continue;
    if (std::find(out.begin(), out.end(), n.op_type()) != out.end()) continue;
    if (!onnx::OpSchemaRegistry::Schema(n.op_type(), std::numeric_limits<int>::max(), n.domain()))
      out.push_back(n.op_type());
  }
  return out;
}

}  // namespace

void run_checker(const onnx::ModelProto& m) {
  try {
    onnx::checker::check_model(m);
  } catch (const std::exception& e) {
    const std::vector<std::string> unknown = unknown_op_types(m.graph());
    if (unknown.empty()) fail("The ONNX checker rejects the model: {}", e.what());
    fail(
        "The ONNX checker rejects the model: {}\n'{}' {} no ONNX operator: a custom operator is registered with "
        "vexa.reg_plugin_op (an object with op_type, shape_infer and compute) before the model is loaded.",
        e.what(), fmt::join(unknown, "', '"), unknown.size() > 1 ? "are" : "is");
  }
}

}  // namespace vexa
