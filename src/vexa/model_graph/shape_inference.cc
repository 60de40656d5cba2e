// Shape inference with the process's error stream silenced.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include "support/error.h"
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

// Attributes that inference functions divide by or index unchecked: the convolutions' and
// pools' divide by each stride, MaxRoiPool's reads two entries of pooled_shape. Each entry:
// the operator, the attribute, and the number of entries it must have (0: any number, none
// of them 0).
struct AttrNeed {
  const char* op;
  const char* attr;
  int entries;
};
constexpr AttrNeed kAttrNeeds[] = {
    {"Conv", "strides", 0},
    {"ConvInteger", "strides", 0},
    {"QLinearConv", "strides", 0},
    {"AveragePool", "strides", 0},
    {"MaxPool", "strides", 0},
    {"LpPool", "strides", 0},
    {"MaxRoiPool", "pooled_shape", 2},
};

// What is wrong with the attribute's entries, or empty.
std::string attr_misfit(const AttrNeed& need, const onnx::AttributeProto& a) {
  if (need.entries > 0 && a.ints_size() != need.entries)
    return fmt::format("has {} entries; the operator needs {}", a.ints_size(), need.entries);
  if (need.entries == 0 && std::find(a.ints().begin(), a.ints().end(), 0) != a.ints().end()) return "holds a 0";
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

// The model-level side of the checks above, on the ranks the model declares, and the
// duplicates that leave it open which declaration the library's inference takes.
class InferenceInputCheck {
 public:
  explicit InferenceInputCheck(const onnx::ModelProto& m) {
    for (const auto& o : m.opset_import())
      if (!versions_.emplace(o.domain(), o.version()).second)
        fail("The model imports the operator set of the domain '{}' more than once!",
             o.domain().empty() ? "ai.onnx" : o.domain());
    graph(m.graph(), nullptr);
    check_raw_data(m.graph());
  }

 private:
  // The ranks declared in one graph (-1: a declaration without a shape), and the graph
  // around it for the names its nodes read from outside.
  struct Scope {
    std::unordered_map<std::string, std::vector<int>> ranks;
    const Scope* outer;
    const std::vector<int>* find(const std::string& name) const {
      for (const Scope* s = this; s; s = s->outer)
        if (const auto it = s->ranks.find(name); it != s->ranks.end()) return &it->second;
      return nullptr;
    }
  };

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
    Scope scope{{}, outer};
    for (const auto& vi : g.input()) {
      declare(vi.name(), "a graph input", false);
      scope.ranks[vi.name()].push_back(known_rank(vi.type()));
    }
    for (const auto& t : g.initializer()) {
      declare(t.name(), "an initializer", true);
      scope.ranks[t.name()].push_back(t.dims_size());
    }
    for (const auto& t : g.sparse_initializer()) {
      declare(t.values().name(), "an initializer", true);
      scope.ranks[t.values().name()].push_back(t.dims_size());
    }
    for (const auto& n : g.node())
      for (const auto& out : n.output())
        declare(out, fmt::format("an output of {}('{}')", n.op_type(), n.name()), false);
    for (const auto* list : {&g.value_info(), &g.output()})
      for (const auto& vi : *list) scope.ranks[vi.name()].push_back(known_rank(vi.type()));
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
    if (const auto* ranks = scope.find(n.input(i)))
      for (int r : *ranks)
        if (r >= 0 && r != unless) return r;
    return -1;
  }

  static int rank_of(const onnx::NodeProto& n, int i, const Scope& scope) { return misfit_rank(n, i, scope, -1); }

  void node(const onnx::NodeProto& n, const Scope& scope) const {
    const auto v = versions_.find(n.domain());
    if (v == versions_.end()) return;
    const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(n.op_type(), static_cast<int>(v->second), n.domain());
    if (!schema) return;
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
    for (const AttrNeed& need : kAttrNeeds) {
      if (n.op_type() != need.op) continue;
      for (const auto& a : n.attribute())
        if (a.name() == need.attr)
          if (const std::string what = attr_misfit(need, a); !what.empty())
            fail("The attribute '{}' of {}('{}') {}!", a.name(), n.op_type(), n.name(), what);
    }
    for (const ConvInputs& c : kConvs) {
      if (n.op_type() != c.op) continue;
      const int x = rank_of(n, c.x, scope), w = rank_of(n, c.w, scope);
      const bool kernel_given = std::any_of(n.attribute().begin(), n.attribute().end(),
                                            [](const auto& a) { return a.name() == "kernel_shape"; });
      if (x >= 0 && w >= 0 && weight_misfits(x, w, kernel_given))
        fail("The weight '{}' of {}('{}') has rank {}, which does not fit its input '{}' of rank {}!", n.input(c.w),
             n.op_type(), n.name(), w, n.input(c.x), x);
    }
  }

  std::unordered_map<std::string, int64_t> versions_;
};

}  // namespace

void check_inference_input(const onnx::ModelProto& model) { InferenceInputCheck{model}; }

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
      checks[need.op].push_back([need](onnx::InferenceContext& ctx, int) {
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
    for (auto& [op, list] : checks) {
      std::unordered_set<const onnx::OpSchema*> seen;
      for (int v = 1; v <= 64; ++v) {
        const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(std::string(op), v);
        if (!schema || !seen.insert(schema).second || !schema->GetTypeAndShapeInferenceFunction()) continue;
        const int since = schema->SinceVersion();
        const_cast<onnx::OpSchema*>(schema)->TypeAndShapeInferenceFunction(
            [inner = schema->GetTypeAndShapeInferenceFunction(), list, since](onnx::InferenceContext& ctx) {
              for (const Check& check : list) check(ctx, since);
              inner(ctx);
            });
      }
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

void IRGraph::infer_shapes(onnx::ModelProto& m, const InferShapesOptions& options) {
  bool check_model = options.check;
  const bool dynamic = options.dynamic;
  bool has_ext = false;
  {
    SilencedStderr silenced;
    if (!onnx_infer_shapes(m, nullptr, options.flat)) {
      // Retry without the recorded output shapes; a second failure keeps the model as is.
      for (auto& out : *m.mutable_graph()->mutable_output())
        if (out.type().has_tensor_type()) out.mutable_type()->mutable_tensor_type()->clear_shape();
      onnx_infer_shapes(m, nullptr, options.flat);
    }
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

void run_checker(const onnx::ModelProto& m) {
  try {
    onnx::checker::check_model(m);
  } catch (const std::exception& e) {
    fail("The ONNX checker rejects the model: {}", e.what());
  }
}

}  // namespace vexa
