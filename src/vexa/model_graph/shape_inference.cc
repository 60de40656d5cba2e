// Shape inference with the process's error stream silenced.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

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

}  // namespace

// ONNX's inference of the convolutions reads the weight's leading dimensions and takes the
// kernel from the weight's dimensions without checking the weight's rank: a crafted weight
// makes it read out of bounds. Each version's inference is wrapped once with that check; a
// weight that does not fit is a node inference error, which the inference passes over.
void guard_library_inference() {
  struct Conv {
    const char* op;
    size_t x, w;  // input positions of the data and the weight
  };
  static constexpr Conv kConvs[] = {
      {"Conv", 0, 1}, {"ConvInteger", 0, 1}, {"QLinearConv", 0, 3}, {"ConvTranspose", 0, 1}};
  static std::once_flag once;
  std::call_once(once, [] {
    std::unordered_set<const onnx::OpSchema*> seen;
    for (const Conv& c : kConvs)
      for (int v = 1; v <= 64; ++v) {
        const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(c.op, v);
        if (!schema || !seen.insert(schema).second || !schema->GetTypeAndShapeInferenceFunction()) continue;
        auto inner = schema->GetTypeAndShapeInferenceFunction();
        const_cast<onnx::OpSchema*>(schema)->TypeAndShapeInferenceFunction([inner, c](onnx::InferenceContext& ctx) {
          if (onnx::hasInputShape(ctx, c.x) && onnx::hasInputShape(ctx, c.w)) {
            const int x_rank = ctx.getInputType(c.x)->tensor_type().shape().dim_size();
            const int w_rank = ctx.getInputType(c.w)->tensor_type().shape().dim_size();
            const bool kernel_given = ctx.getAttribute("kernel_shape") != nullptr;
            if (x_rank >= 2 && (w_rank < 2 || (!kernel_given && w_rank != x_rank)))
              fail_shape_inference("the weight of rank ", w_rank, " does not fit the input of rank ", x_rank);
          }
          inner(ctx);
        });
      }
    // Control flow: the library's inference reads the body graphs without asking whether
    // the node has them.
    struct Flow {
      const char* op;
      const char* graphs[2];
    };
    static constexpr Flow kFlows[] = {
        {"Scan", {"body", nullptr}}, {"Loop", {"body", nullptr}}, {"If", {"then_branch", "else_branch"}}};
    for (const Flow& f : kFlows)
      for (int v = 1; v <= 64; ++v) {
        const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(f.op, v);
        if (!schema || !seen.insert(schema).second || !schema->GetTypeAndShapeInferenceFunction()) continue;
        auto inner = schema->GetTypeAndShapeInferenceFunction();
        const_cast<onnx::OpSchema*>(schema)->TypeAndShapeInferenceFunction([inner, f](onnx::InferenceContext& ctx) {
          for (const char* g : f.graphs) {
            if (!g) continue;
            const onnx::AttributeProto* a = ctx.getAttribute(g);
            if (!a || !a->has_g()) fail_shape_inference("the graph attribute '", g, "' is missing");
          }
          inner(ctx);
        });
      }
  });
}

bool onnx_infer_shapes(onnx::ModelProto& model, std::string* error, bool flat) {
  guard_library_inference();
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
