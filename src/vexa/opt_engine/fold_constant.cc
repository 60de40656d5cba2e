// Constant folding: every node is evaluated once per dynamic shape set as a one-node model
// (graph inputs fed with generated data); the nodes whose outputs follow from constants and
// input shapes alone are replaced by initialisers, the taken branch of an If whose
// condition is known takes its place, and outputs that became constants leave the model.
//
// The walk holds the values it folds and those some node reads as more than a shape (an
// operand of a node that may fold, a shape, index or count, a branch's read, an integer).
// Any other value that is no constant is let go once made, its shapes kept: a reader of it
// is fed zeros of those shapes, which give its outputs the shapes the values give.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "evaluator/ir/ir_session.h"
#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "support/onnx_node.h"
#include "support/tensor_proto.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/onnx_passes/onnx_passes.h"
#include "vexa/opt_engine/dynamic_check.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/progress.h"
#include "vexa/vexa_log/trace.h"
#include "vexa/vexa_log/value_text.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {

namespace {

std::atomic<FoldInputData> fold_input_data{nullptr};

constexpr int64_t kMaxZeroTestElements = 10485760;
constexpr int64_t kLargeModelBytes = 1073741824;

template <class T>
bool contains(const std::vector<T>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Every element is zero (NaN is none): a Conv by it gives its bias, a Mul by it zeros, whatever
// the other input holds. Tiny values are no zeros: what they make is small, not constant.
bool all_zero(const Array& a) {
  return visit_dtype(a.dtype(), [&]<class S>() {
    const S* p = a.data<S>();
    for (int64_t i = 0; i < a.size(); ++i)
      if (cast_value<double>(p[i]) != 0) return false;
    return true;
  });
}

constexpr int kAnyInput = -1;

// Standard op types whose outputs' shapes follow from the shapes of the inputs at these
// places (kAnyInput: every input), whatever the values there: a shape, index, count, scale or
// size input is left out. Shape and Size give only what the shape says.
struct ShapedBy {
  std::string_view op_type;
  std::initializer_list<int> inputs;
};
constexpr ShapedBy shaped_by_shapes[] = {
    {"Abs", {kAnyInput}},
    {"Acos", {kAnyInput}},
    {"Acosh", {kAnyInput}},
    {"Add", {kAnyInput}},
    {"ArgMax", {0}},
    {"ArgMin", {0}},
    {"Asin", {kAnyInput}},
    {"Asinh", {kAnyInput}},
    {"Atan", {kAnyInput}},
    {"Atanh", {kAnyInput}},
    {"AveragePool", {kAnyInput}},
    {"BatchNormalization", {kAnyInput}},
    {"Cast", {kAnyInput}},
    {"CastLike", {kAnyInput}},
    {"Ceil", {kAnyInput}},
    {"Celu", {kAnyInput}},
    {"Clip", {kAnyInput}},
    {"Concat", {kAnyInput}},
    {"Conv", {kAnyInput}},
    {"ConvTranspose", {kAnyInput}},
    {"Cos", {kAnyInput}},
    {"Cosh", {kAnyInput}},
    {"CumSum", {0}},
    {"DepthToSpace", {kAnyInput}},
    {"Div", {kAnyInput}},
    {"Einsum", {kAnyInput}},
    {"Elu", {kAnyInput}},
    {"Erf", {kAnyInput}},
    {"Exp", {kAnyInput}},
    {"Expand", {0}},
    {"Flatten", {kAnyInput}},
    {"Floor", {kAnyInput}},
    {"Gather", {0}},
    {"GatherElements", {0}},
    {"GatherND", {0}},
    {"Gelu", {kAnyInput}},
    {"Gemm", {kAnyInput}},
    {"GlobalAveragePool", {kAnyInput}},
    {"GlobalLpPool", {kAnyInput}},
    {"GlobalMaxPool", {kAnyInput}},
    {"GroupNormalization", {kAnyInput}},
    {"GRU", {0, 1, 2, 3, 5}},
    {"HardSigmoid", {kAnyInput}},
    {"HardSwish", {kAnyInput}},
    {"Hardmax", {kAnyInput}},
    {"Identity", {kAnyInput}},
    {"InstanceNormalization", {kAnyInput}},
    {"LayerNormalization", {kAnyInput}},
    {"LeakyRelu", {kAnyInput}},
    {"Log", {kAnyInput}},
    {"LogSoftmax", {kAnyInput}},
    {"LpNormalization", {kAnyInput}},
    {"LpPool", {kAnyInput}},
    {"LRN", {kAnyInput}},
    {"LSTM", {0, 1, 2, 3, 5, 6, 7}},
    {"MatMul", {kAnyInput}},
    {"Max", {kAnyInput}},
    {"MaxPool", {kAnyInput}},
    {"Mean", {kAnyInput}},
    {"MeanVarianceNormalization", {kAnyInput}},
    {"Min", {kAnyInput}},
    {"Mish", {kAnyInput}},
    {"Mul", {kAnyInput}},
    {"Neg", {kAnyInput}},
    {"Pad", {0, 2}},
    {"Pow", {kAnyInput}},
    {"PRelu", {kAnyInput}},
    {"Reciprocal", {kAnyInput}},
    {"ReduceL1", {0}},
    {"ReduceL2", {0}},
    {"ReduceLogSum", {0}},
    {"ReduceLogSumExp", {0}},
    {"ReduceMax", {0}},
    {"ReduceMean", {0}},
    {"ReduceMin", {0}},
    {"ReduceProd", {0}},
    {"ReduceSum", {0}},
    {"ReduceSumSquare", {0}},
    {"Relu", {kAnyInput}},
    {"Reshape", {0}},
    {"Resize", {0, 1}},
    {"RNN", {0, 1, 2, 3, 5}},
    {"Round", {kAnyInput}},
    {"Selu", {kAnyInput}},
    {"Shape", {kAnyInput}},
    {"Sigmoid", {kAnyInput}},
    {"Sign", {kAnyInput}},
    {"Sin", {kAnyInput}},
    {"Sinh", {kAnyInput}},
    {"Size", {kAnyInput}},
    {"Slice", {0}},
    {"Softmax", {kAnyInput}},
    {"Softplus", {kAnyInput}},
    {"Softsign", {kAnyInput}},
    {"SpaceToDepth", {kAnyInput}},
    {"Split", {0}},
    {"Sqrt", {kAnyInput}},
    {"Squeeze", {0}},
    {"Sub", {kAnyInput}},
    {"Sum", {kAnyInput}},
    {"Tan", {kAnyInput}},
    {"Tanh", {kAnyInput}},
    {"ThresholdedRelu", {kAnyInput}},
    {"Tile", {0}},
    {"Transpose", {kAnyInput}},
    {"Unsqueeze", {0}},
    {"Where", {1, 2}},
};

// Whether the outputs of `node` take their shapes from the shape of its input `pos` alone.
bool shaped_by_shape(const onnx::NodeProto& node, int pos) {
  if (!node.domain().empty() && node.domain() != "ai.onnx") return false;
  for (const ShapedBy& row : shaped_by_shapes) {
    if (row.op_type != node.op_type()) continue;
    return std::any_of(row.inputs.begin(), row.inputs.end(), [&](int p) { return p == kAnyInput || p == pos; });
  }
  return false;
}

// Zeros of a value's shape: fresh pages that are read as zeros and held by no one (a reader
// cannot write them).
Array zeros_standing_in(DType dtype, const Shape& shape) {
  const LongLivedBuffers fresh;
  Array a(dtype, shape, std::make_shared<Buffer>(static_cast<size_t>(shape_size(shape)) * itemsize(dtype)));
  a.set_readonly();
  return a;
}

std::string tuple_text(const Shape& s) { return shape_str(s); }

// What constant output `name` holds, for the message that every output is one: its shape
// and its value (one value everywhere, the values of up to 10 elements, else their range).
std::string constant_output_text(const std::string& name, const Array& a) {
  const std::string head = fmt::format("'{}' of shape {}", name, a.shape());
  if (a.size() == 0) return head + " is empty";
  const std::vector<double> v = a.to_vector<double>();
  auto number = [&](double x) -> std::string {
    if (x == 0) x = 0;  // a zero of either sign (x * 0 for a negative x) is shown as 0
    if (a.dtype() == DType::bool_) return x != 0 ? "True" : "False";
    if (a.dtype() == DType::float64) return float_repr(x);
    if (is_float_dtype(a.dtype())) return float32_repr(static_cast<float>(x));
    return fmt::format("{}", static_cast<int64_t>(x));
  };
  const auto same = [&](double x) { return x == v[0] || (std::isnan(x) && std::isnan(v[0])); };
  if (std::all_of(v.begin(), v.end(), same))
    return fmt::format("{} is {}{}", head, number(v[0]), v.size() > 1 ? " everywhere" : "");
  if (v.size() <= 10) return fmt::format("{} holds {}", head, numpy_str_1d(a));
  double lo = v[0], hi = v[0];
  for (double x : v) lo = std::fmin(lo, x), hi = std::fmax(hi, x);
  return fmt::format("{} holds values from {} to {}", head, number(lo), number(hi));
}

Shape ints_of(const Value& v) {
  Shape s;
  if (!v.is_list()) return s;
  for (const Value& d : v.as_list()) s.push_back(d.is_int() ? d.as_int() : -1);
  return s;
}

// The -1 (unknown) extents of a value info made free, so the evaluator takes any extent.
onnx::ValueInfoProto free_unknown_dims(onnx::ValueInfoProto v, bool all) {
  if (!v.type().tensor_type().has_shape()) return v;  // an unknown shape stays unknown, not rank 0
  for (auto& d : *v.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim())
    if (all || (d.has_dim_value() && d.dim_value() < 0)) d.Clear();
  return v;
}

// The names `n` reads, with those the nodes of its branch graphs read (outer names among them).
void read_names(const onnx::NodeProto& n, std::vector<std::string>& out) {
  out.insert(out.end(), n.input().begin(), n.input().end());
  for (const auto& a : n.attribute()) {
    if (a.type() == onnx::AttributeProto::GRAPH)
      for (const auto& sn : a.g().node()) read_names(sn, out);
    for (const auto& g : a.graphs())
      for (const auto& sn : g.node()) read_names(sn, out);
  }
}

struct Extract {
  std::vector<onnx::NodeProto> node;
  std::vector<onnx::ValueInfoProto> inputs;
  std::vector<onnx::TensorProto> initial;
};

class Fold {
 public:
  // A graph input that is not an initializer.
  bool is_model_input(std::string_view name) const { return ir_.is_graph_input(name) && !ir_.is_const(name); }

  Fold(GraphOptimizer& opt, QuantTab* qat_inf, bool check_disable, bool dynamic_enable)
      : opt_(opt),
        ir_(opt.ir),
        qat_inf_(qat_inf),
        check_disable_(check_disable),
        dynamic_enable_(dynamic_enable),
        indent_(check_disable ? "    " : "") {}

  // The walk and the update; true when an If gave its place to its taken branch.
  bool run();

 private:
  const Map* input_record(const std::string& name) const;
  bool fixed_input(const std::string& name) const;
  bool marked(const onnx::NodeProto* n) const;
  bool folded(const onnx::NodeProto* n) const;
  void mark(const onnx::NodeProto* n, bool v);

  std::vector<std::string> select(onnx::NodeProto& node, int64_t i);
  void qat_bookkeeping(const onnx::NodeProto& node);
  void branches(onnx::NodeProto& copy, const onnx::NodeProto& node, int64_t i,
                std::vector<std::string>& need_add_const);
  Extract inline_branch(const onnx::GraphProto& sub, const onnx::NodeProto& node,
                        const std::vector<std::string>& consts, const std::vector<std::string>& consts_append);
  onnx::ModelProto sub_model(onnx::NodeProto& node, int64_t i, std::vector<std::string>& need_add_const);
  void promote(const std::string& name, const onnx::ValueInfoProto& record);
  void evaluate(const onnx::NodeProto& node, int64_t i, const onnx::ModelProto& model);
  void empty_outputs(const onnx::NodeProto& node, int64_t i);
  const Array& input_data(const std::string& name, int64_t it);
  void update();
  bool has_invalid_node(bool tables_current) const;
  void check_inputs(const std::vector<std::string>& inputs_ori);
  bool may_fold_by_zero(const onnx::NodeProto& node, const std::unordered_set<std::string_view>& maybe_const) const;
  void plan_values();
  void let_go_of_values(const onnx::NodeProto& node, int64_t i);
  std::optional<Array> conv_outputs_shaped(const onnx::NodeProto& node, int64_t i, const SessionFeed& feed);

  GraphOptimizer& opt_;
  IRGraph& ir_;
  QuantTab* qat_inf_;
  const bool check_disable_;
  const bool dynamic_enable_;
  const std::string indent_;

  std::unordered_map<std::string, std::vector<Array>> inputs_data_;
  OrderedMap<std::string, onnx::ValueInfoProto*> values_info_;
  std::deque<onnx::ValueInfoProto> guessed_;  // value infos the walk made for outputs without one
  std::vector<bool> removes_;
  OrderedMap<std::string, Shape> update_shapes_;
  bool need_optimize_ = false;
  std::map<int64_t, Extract> extract_graphs_;
  std::vector<std::string> detached_;  // empty outputs of nodes that stay, now constants
  // The values that are no constants and that a reader needs as they are (plan_values).
  std::unordered_set<std::string> values_needed_;
  // The values let go of: their types and shapes, per shape set.
  std::unordered_map<std::string, std::vector<std::pair<DType, Shape>>> shapes_only_;
};

const Map* Fold::input_record(const std::string& name) const {
  if (!opt_.inputs_meta) return nullptr;
  auto attrs = opt_.inputs_meta->find("attrs");
  if (attrs == opt_.inputs_meta->end() || !attrs->second.is_map()) return nullptr;
  auto it = attrs->second.as_map().find(name);
  return it != attrs->second.as_map().end() && it->second.is_map() ? &it->second.as_map() : nullptr;
}

bool Fold::fixed_input(const std::string& name) const {
  const Map* rec = input_record(name);
  return rec && rec->contains("values");
}

bool Fold::marked(const onnx::NodeProto* n) const {
  const int64_t idx = ir_.index(*n);
  return idx >= 0 && static_cast<size_t>(idx) < removes_.size() && removes_[static_cast<size_t>(idx)];
}

// Marked and not an If whose place its taken branch takes: the branch goes on computing the
// If's outputs from what it reads, so they are no constants.
bool Fold::folded(const onnx::NodeProto* n) const { return marked(n) && !extract_graphs_.contains(ir_.index(*n)); }

void Fold::mark(const onnx::NodeProto* n, bool v) {
  const int64_t idx = ir_.index(*n);
  if (idx >= 0 && static_cast<size_t>(idx) < removes_.size()) removes_[static_cast<size_t>(idx)] = v;
}

// Whether the node is foldable; keeps the marks up to date and returns the inputs that
// must become constants of the graph (a node a foldable producer marked but that is not
// foldable itself).
std::vector<std::string> Fold::select(onnx::NodeProto& node, int64_t i) {
  std::vector<std::string> need_add_const;
  bool can_remove = true;
  const auto self = static_cast<size_t>(i);
  if (node.op_type() != "Shape") {
    for (const auto& inp : node.input()) {
      if (inp.empty() || ir_.is_const(inp)) continue;
      if (is_model_input(inp) && fixed_input(inp)) continue;
      const std::vector<onnx::NodeProto*> p = ir_.pre_nodes(inp);
      if (!p.empty() && folded(p.front())) {
        if (!contains(need_add_const, inp)) need_add_const.push_back(inp);
      } else {
        can_remove = false;
      }
    }
    const std::string& op = node.op_type();
    if (!can_remove && (op == "Conv" || op == "ConvTranspose") && node.input_size() > 1) {
      const std::optional<DimList> w_shape = ir_.get_shape(node.input(1));
      if (w_shape && !w_shape->empty()) {
        int64_t n = 1;
        bool known = true;
        for (const Dim& d : *w_shape) {
          const auto* v = std::get_if<int64_t>(&d);
          if (!v || __builtin_mul_overflow(n, *v, &n)) known = false;
        }
        if (known && n < kMaxZeroTestElements) {
          const std::optional<Array> w = ir_.get_const(node.input(1));
          if (w && all_zero(*w)) can_remove = true;
        }
      }
    }
    if (!can_remove && op == "Mul" && node.input_size() > 1) {
      std::optional<Array> c = ir_.get_const(node.input(0));
      if (!c) c = ir_.get_const(node.input(1));
      if (c && all_zero(*c)) can_remove = true;
    }
    if (removes_[self]) {
      if (can_remove)
        need_add_const.clear();
      else
        removes_[self] = false;
    } else {
      need_add_const.clear();
    }
    if (!can_remove) return need_add_const;
  }
  removes_[self] = true;
  for (const onnx::NodeProto* n : ir_.next_nodes(node)) mark(n, true);
  if (qat_inf_) qat_bookkeeping(node);
  return need_add_const;
}

void Fold::qat_bookkeeping(const onnx::NodeProto& node) {
  if (node.output_size() == 0) return;
  const std::string& o_name = node.output(0);
  if (node.op_type() == "DequantizeLinear") {
    if (qat_inf_->contains(o_name)) return;
    const auto param = [&](int idx, std::string_view what) {
      const std::string in = idx < node.input_size() ? node.input(idx) : std::string();
      std::optional<Array> v = in.empty() ? std::nullopt : ir_.get_const(in);
      if (!v) {
        auto it = inputs_data_.find(in);
        if (in.empty() || it == inputs_data_.end() || it->second.empty())
          fail(logged, "The '{}' is smissing in DeQuantize '{}'!", what, node.name());
        v = it->second.front();
      }
      if (v->ndim() == 0) v = v->reshape({1});
      return *v;
    };
    const Array scale = param(1, "scale");
    const Array zp = param(2, "zp");
    if (scale.ndim() != 1 || zp.ndim() != 1)
      fail(logged, "Current not support DeQuantize scale shape {} or zp shape {}!", tuple_text(scale.shape()),
           tuple_text(zp.shape()));
    if (zp.dtype() != DType::int8 && zp.dtype() != DType::uint8 && zp.dtype() != DType::int32)
      fail(logged, "Current not support DeQuantize dtype {}!", dtype_name(zp.dtype()));
    QuantRecord r;
    set_text(r, qkey::dtype, dtype_name(zp.dtype()));
    set_reals(r, qkey::scale, scale.to_vector<double>());
    set_ints(r, qkey::zero_point, zp.to_vector<int64_t>());
    qat_inf_->insert_or_assign(o_name, std::move(r));
    return;
  }
  if (!in_ops(NO_CHANGE_NODE, node.op_type()) || node.input_size() == 0) return;
  const std::string& i_name = node.input(0);
  if (auto it = qat_inf_->find(i_name); it != qat_inf_->end() && !qat_inf_->contains(o_name)) {
    QuantRecord par = std::move(it->second);
    qat_inf_->erase(i_name);
    qat_inf_->insert_or_assign(o_name, std::move(par));
  }
}

// The taken branch of an If in the If's place: branch output k written under the If's output
// k (passed on by an Identity when no node of the branch writes it, or when it is written
// already), the branch's own constants and inputs, and the folded values it reads made
// constants of the graph.
Extract Fold::inline_branch(const onnx::GraphProto& sub, const onnx::NodeProto& node,
                            const std::vector<std::string>& consts, const std::vector<std::string>& consts_append) {
  std::map<std::string, std::string> rename;
  std::vector<std::string> written;
  for (const auto& sn : sub.node()) written.insert(written.end(), sn.output().begin(), sn.output().end());
  Extract e;
  std::vector<onnx::NodeProto> forwards;
  for (int k = 0; k < std::min(sub.output_size(), node.output_size()); ++k) {
    const std::string& from = sub.output(k).name();
    if (node.output(k).empty()) continue;
    if (contains(written, from) && rename.emplace(from, node.output(k)).second) continue;
    onnx::NodeProto& id = forwards.emplace_back();
    id.set_op_type("Identity");
    id.set_name(fmt::format("{}_output{}", node.name(), k));
    id.add_input(rename.contains(from) ? rename.at(from) : from);
    id.add_output(node.output(k));
  }
  const auto renamed = [&](std::string& name) {
    if (auto it = rename.find(name); it != rename.end()) name = it->second;
  };
  for (const auto& sn : sub.node()) {
    onnx::NodeProto n = sn;
    for (auto& out : *n.mutable_output()) renamed(out);
    for (auto& in : *n.mutable_input()) renamed(in);
    e.node.push_back(std::move(n));
  }
  e.node.insert(e.node.end(), forwards.begin(), forwards.end());
  for (const auto& in : sub.input())
    if (contains(consts, in.name()) && !contains(consts_append, in.name())) e.inputs.push_back(in);
  for (const auto& t : sub.initializer())
    if (!contains(consts_append, t.name())) e.initial.push_back(t);
  // A value of a folded node that the branch reads outlives its producer as a constant.
  for (const std::string& name : consts_append) {
    const std::vector<onnx::NodeProto*> p = ir_.pre_nodes(name);
    if (p.empty() || !folded(p.front()) || ir_.is_const(name)) continue;
    if (auto v = values_info_.find(name); v != values_info_.end())
      promote(name, *v->second);
    else
      ir_.set_const(name, inputs_data_.at(name).front());
  }
  return e;
}

// Makes the branch graphs of the sub-model's If or Loop copy self-contained and decides
// whether the node folds, is replaced by its taken branch (If) or stays (Loop).
void Fold::branches(onnx::NodeProto& copy, const onnx::NodeProto& node, int64_t i,
                    std::vector<std::string>& need_add_const) {
  const auto self = static_cast<size_t>(i);
  std::string b_name = "body";
  if (node.op_type() == "If") {
    std::optional<Array> cond;
    if (auto it = inputs_data_.find(node.input(0)); it != inputs_data_.end() && !it->second.empty())
      cond = it->second.front();
    else
      cond = ir_.get_const(node.input(0));
    if (!cond || cond->size() == 0) fail(logged, "The condition of If('{}') has no value to fold with!", node.name());
    b_name = cond->to_vector<double>().front() != 0 ? "then_branch" : "else_branch";
  }
  bool use_out_opers = false;
  for (auto& attr : *copy.mutable_attribute()) {
    if (attr.type() != onnx::AttributeProto::GRAPH) continue;
    onnx::GraphProto& sub = *attr.mutable_g();
    std::vector<std::string> consts, consts_append;
    for (const auto& t : sub.initializer()) consts.push_back(t.name());
    std::vector<std::string> reads;
    for (const auto& sn : sub.node()) read_names(sn, reads);
    for (const std::string& name : reads) {
      if (name.empty() || contains(consts, name)) continue;
      std::optional<Array> value;
      if (auto it = inputs_data_.find(name); it != inputs_data_.end() && !it->second.empty())
        value = it->second.front();
      // A model input the branch is the first to read gets its data here.
      else if (is_model_input(name))
        value = input_data(name, 0);
      if (ir_.is_const(name)) value = ir_.get_const(name);
      if (!value) continue;
      // As an initializer only: a branch's inputs are its formal parameters.
      *sub.add_initializer() = to_tensor_proto(*value, name);
      consts.push_back(name);
      consts_append.push_back(name);
    }
    if (attr.name() != b_name) {
      if (!consts_append.empty()) use_out_opers = true;
      continue;
    }
    if (!removes_[self] || consts_append.empty()) continue;
    for (const std::string& name : consts_append) {
      const std::vector<onnx::NodeProto*> p = ir_.pre_nodes(name);
      // A model input read by the branch is no constant either, unless its values are fixed.
      const bool live_input = p.empty() && is_model_input(name) && !fixed_input(name);
      if ((!p.empty() && !folded(p.front())) || live_input) {
        removes_[self] = false;
        break;
      }
    }
    if (removes_[self]) continue;
    if (node.op_type() == "If") {
      extract_graphs_[i] = inline_branch(sub, node, consts, consts_append);
      removes_[self] = true;
    }
    for (const onnx::NodeProto* n : ir_.next_nodes(node)) mark(n, false);
    need_add_const.push_back(node.input_size() ? node.input(0) : std::string());
  }
  if (removes_[self] && use_out_opers) need_optimize_ = true;
}

void Fold::promote(const std::string& name, const onnx::ValueInfoProto& record) {
  const std::vector<Array>& sets = inputs_data_.at(name);
  const Array& data0 = sets.front();
  ir_.set_const(name, data0);
  if (ir_.n_dynamic <= 1) return;
  bool shape_diff = false, data_diff = false;
  for (size_t s = 1; s < sets.size(); ++s) {
    if (sets[s].shape() != data0.shape())
      shape_diff = true;
    else if (values_differ(sets[s], data0))
      data_diff = true;
  }
  if (!shape_diff && !data_diff) return;
  if (!ir_.dynamic_diff) ir_.dynamic_diff.emplace();
  ArraySets list(sets.begin(), sets.end());
  ir_.dynamic_diff->insert_or_assign(name, std::move(list));
  if (shape_diff) {
    const auto pos =
        std::find(ir_.inputs_with_const.begin(), ir_.inputs_with_const.end(), name) - ir_.inputs_with_const.begin();
    // Its dimensions that differ between the sets are no fixed extent (-1 marks them in the
    // records): a later reader's one-node model declares them unknown.
    if (pos < ir_.graph().input_size())
      *ir_.graph().mutable_input(static_cast<int>(pos)) = free_unknown_dims(record, false);
  }
}

onnx::ModelProto Fold::sub_model(onnx::NodeProto& node, int64_t i, std::vector<std::string>& need_add_const) {
  onnx::GraphProto graph;
  const bool blank = node.name().find_first_not_of(" \t\n\r\f\v") == std::string::npos;
  graph.set_name(blank && node.output_size() ? node.output(0) : node.name());
  onnx::NodeProto& copy = *graph.add_node() = node;
  if (node.op_type() == "If" || node.op_type() == "Loop") branches(copy, node, i, need_add_const);

  const bool free_inputs = dynamic_enable_ && ir_.n_dynamic > 1;
  std::vector<onnx::ValueInfoProto> iinfos;
  std::vector<const onnx::TensorProto*> ivalues;
  // Records are compared only with those of the same name (equal ones share it): a node may
  // read thousands of tensors.
  std::unordered_multimap<std::string, size_t> iinfo_at;
  const auto add_unique = [&](const onnx::ValueInfoProto& rec) {
    const auto [lo, hi] = iinfo_at.equal_range(rec.name());
    for (auto it = lo; it != hi; ++it)
      if (google::protobuf::util::MessageDifferencer::Equals(iinfos[it->second], rec)) return;
    iinfo_at.emplace(rec.name(), iinfos.size());
    iinfos.push_back(rec);
  };
  std::unordered_set<std::string_view> value_names;
  for (const auto& name : node.input()) {
    if (name.empty()) continue;
    if (const int64_t k = ir_.input_pos(name); k >= 0) {
      const onnx::ValueInfoProto& rec = ir_.graph().input(static_cast<int>(k));
      add_unique(free_inputs && !ir_.is_const(name) ? free_unknown_dims(rec, true) : rec);
    } else if (auto v = values_info_.find(name); v != values_info_.end()) {
      onnx::ValueInfoProto& rec = *v->second;
      if (rec.type().tensor_type().has_shape())
        for (auto& d : *rec.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim())
          if (d.dim_value() == 0) d.set_dim_value(-1);
      const onnx::ValueInfoProto local = free_unknown_dims(rec, free_inputs);
      const size_t before = iinfos.size();
      add_unique(local);
      if (iinfos.size() != before)
        for (const std::string& c : need_add_const)
          if (c == name && !ir_.is_const(name)) promote(name, rec);
    } else {
      fail(logged, "Can not find tensor value info for '{}'!", name);
    }
    if (const onnx::TensorProto* t = ir_.get_const_tensor(name))
      if (value_names.insert(t->name()).second) ivalues.push_back(t);
  }
  if (!removes_[static_cast<size_t>(i)] && !dynamic_enable_) _dynamic_check(ir_, node);
  if (node.op_type() == "BatchNormalization" && node.output_size() > 1)
    fail(logged,
         "The '{}' of type {} is in Training mode, which is not supperted.\n"
         "                 Please re-save the model with Training mode disabled!",
         node.name(), node.op_type());
  for (auto& r : iinfos) *graph.add_input() = std::move(r);
  for (const onnx::TensorProto* t : ivalues) *graph.add_initializer() = *t;

  std::vector<onnx::ValueInfoProto> oinfos;
  for (const auto& name : node.output()) {
    if (name.empty()) continue;  // an optional output left out
    if (auto v = values_info_.find(name); v != values_info_.end()) {
      onnx::ValueInfoProto rec = *v->second;
      if (ir_.is_graph_output(name)) {
        onnx::ValueInfoProto bare;
        bare.set_name(name);
        bare.mutable_type()->mutable_tensor_type()->set_elem_type(rec.type().tensor_type().elem_type());
        rec = std::move(bare);
      }
      oinfos.push_back(free_unknown_dims(std::move(rec), false));
      continue;
    }
    const int pos = node.op_type() == "QuantizeLinear" ? 2 : node.op_type() == "DequantizeLinear" ? 1 : 0;
    onnx::ValueInfoProto rec;
    rec.set_name(name);
    auto* tt = rec.mutable_type()->mutable_tensor_type();
    if (pos < graph.input_size()) tt->set_elem_type(graph.input(pos).type().tensor_type().elem_type());
    guessed_.push_back(rec);
    values_info_.insert_or_assign(name, &guessed_.back());
    oinfos.push_back(std::move(rec));
  }
  bool check = true;
  for (const auto& r : oinfos)
    if (r.type().tensor_type().shape().dim_size() == 0) {
      check = false;
      break;
    }
  for (auto& r : oinfos) *graph.add_output() = std::move(r);
  return ir_.make_model(graph, ir_.opset, check);
}

// The generated data of the model input `name` in shape set `it`, made once per set by its
// first reader.
const Array& Fold::input_data(const std::string& name, int64_t it) {
  std::vector<Array>& list = inputs_data_[name];
  while (static_cast<int64_t>(list.size()) <= it) {
    const int64_t set = static_cast<int64_t>(list.size());
    const Map* rec = input_record(name);
    if (!rec) fail(logged, "The model input '{}' has no description to make its data from!", name);
    Shape i_shape = ints_of(rec->contains("shape") ? rec->at("shape") : Value());
    if (dynamic_enable_ && ir_.dynamic_shapes && ir_.dynamic_shapes->contains(name)) {
      const ShapeSets& sets = ir_.dynamic_shapes->at(name);
      if (set < static_cast<int64_t>(sets.size()) && sets[static_cast<size_t>(set)])
        i_shape = int_dims(*sets[static_cast<size_t>(set)], name);
    }
    list.push_back(fold_input_data.load()(name, *rec, i_shape, set));
  }
  return list[static_cast<size_t>(it)];
}

// The outputs of the node at `i` that are empty in every shape set and whose recorded shape
// holds an extent 0 (so that the emptiness follows from shapes, not from the generated
// values, as a NonZero's would). An empty tensor is a constant; its producer folds only when
// all its outputs are empty, else the empty ones leave it as constants of their own and it
// goes on writing the others. A Concat drops an empty input while it keeps another.
void Fold::empty_outputs(const onnx::NodeProto& node, int64_t i) {
  const auto self = static_cast<size_t>(i);
  std::vector<std::string> empty;
  for (const std::string& name : node.output()) {
    auto d = inputs_data_.find(name);
    auto v = values_info_.find(name);
    if (name.empty() || d == inputs_data_.end() || d->second.empty() || v == values_info_.end()) continue;
    const std::optional<DimList> dims = inf_shape(*v->second);
    const bool recorded_empty = dims && std::any_of(dims->begin(), dims->end(), [](const Dim& e) {
                                  const auto* n = std::get_if<int64_t>(&e);
                                  return n && *n == 0;
                                });
    if (recorded_empty && std::all_of(d->second.begin(), d->second.end(), [](const Array& a) { return a.size() == 0; }))
      empty.push_back(name);
  }
  // A node replaced by its taken branch writes its outputs through the branch.
  if (empty.empty() || extract_graphs_.contains(i)) return;
  if (!removes_[self]) {
    const bool all = std::all_of(node.output().begin(), node.output().end(),
                                 [&](const std::string& name) { return name.empty() || contains(empty, name); });
    if (all) {
      removes_[self] = true;
      for (const onnx::NodeProto* n : ir_.next_nodes(node)) mark(n, true);
      for (const std::string& name : empty)
        if (ir_.is_graph_output(name) && !ir_.is_const(name)) promote(name, *values_info_.at(name));
    } else {
      for (const std::string& name : empty) {
        if (!ir_.is_const(name)) promote(name, *values_info_.at(name));
        detached_.push_back(name);
      }
    }
  }
  for (const std::string& name : empty)
    for (onnx::NodeProto* nod : ir_.next_nodes(name)) {
      if (nod->op_type() != "Concat" || nod->input_size() < 2) continue;
      auto* ins = nod->mutable_input();
      if (auto at = std::find(ins->begin(), ins->end(), name); at != ins->end()) ins->erase(at);
    }
}

void Fold::evaluate(const onnx::NodeProto& node, int64_t i, const onnx::ModelProto& model) {
  const Session sess(ir_, model);
  std::vector<std::string> add_const_names;
  const int64_t n_sets = std::max<int64_t>(ir_.n_dynamic, 1);
  for (int64_t it = 0; it < n_sets; ++it) {
    SessionFeed feed;
    for (const auto& in : sess.get_inputs()) {
      if (is_model_input(in.name)) input_data(in.name, it);
      auto d = inputs_data_.find(in.name);
      if (d != inputs_data_.end() && static_cast<int64_t>(d->second.size()) > it) {
        feed.insert_or_assign(in.name, d->second[static_cast<size_t>(it)]);
        continue;
      }
      auto s = shapes_only_.find(in.name);
      if (s == shapes_only_.end() || static_cast<int64_t>(s->second.size()) <= it)
        fail(logged, "The input '{}' of {}('{}') has no value to fold with!", in.name, node.op_type(), node.name());
      const auto& [dtype, shape] = s->second[static_cast<size_t>(it)];
      feed.insert_or_assign(in.name, zeros_standing_in(dtype, shape));
    }
    if (it > 0 && ir_.dynamic_diff && !ir_.dynamic_diff->empty())
      for (const auto& t : model.graph().initializer())
        if (auto dd = ir_.dynamic_diff->find(t.name()); dd != ir_.dynamic_diff->end()) {
          const ArraySets& sets = dd->second;
          if (it < static_cast<int64_t>(sets.size()) && sets[static_cast<size_t>(it)])
            feed.insert_or_assign(t.name(), *sets[static_cast<size_t>(it)]);
        }
    std::vector<Array> outs;
    try {
      std::optional<Array> shaped = conv_outputs_shaped(node, i, feed);
      outs = shaped ? std::vector<Array>{std::move(*shaped)} : sess.run(feed);
    } catch (const ValueError& e) {
      // A set of dynamic_input that the model cannot run is named, not the node alone.
      if (ir_.n_dynamic <= 1) throw;
      fail(logged,
           "The model can not run the shape set {} of dynamic_input: {}\n"
           "                              Every shape set of dynamic_input must be one that the model runs: a size "
           "the model fixes (a Reshape to a constant shape, an index past a shorter length) may fit some sets only!",
           ir_.shape_set_text(it), e.what());
    }

    if (node.op_type() == "Cast" && feed.empty() && node.input_size() && ir_.get_dtype(node.input(0)) == DType::bool_ &&
        !outs.empty()) {
      const AttrValue to = ir_.get_attr(node, "to");
      if (std::holds_alternative<int64_t>(to) && std::get<int64_t>(to) == onnx::TensorProto::FLOAT) {
        std::vector<float> v;
        for (double x : outs[0].to_vector<double>()) v.push_back(x != 0 ? 1.0f : 0.0f);
        outs[0] = Array::from_vector(v, outs[0].shape());
      }
    }
    if (dynamic_enable_ && node.op_type() == "Reshape" && node.input_size() > 1 && !outs.empty()) {
      const std::string& shape_name = node.input(1);
      const std::optional<Array> shape = ir_.get_const(shape_name);
      bool has_neg = false;
      if (shape)
        for (int64_t v : shape->to_vector<int64_t>()) has_neg |= v == -1;
      if (!has_neg) {
        if (!inputs_data_.contains(shape_name)) {
          inputs_data_[shape_name];
          add_const_names.push_back(shape_name);
        }
        inputs_data_[shape_name].push_back(Array::from_vector(outs[0].shape()));
      }
    }
    for (size_t j = 0; j < outs.size(); ++j) {
      const std::string& name = sess.get_outputs()[j].name;
      const Array& o = outs[j];
      inputs_data_[name].push_back(o);
      if (it == 0) {
        if (!opt_.shapes_rt.contains(name)) opt_.shapes_rt.insert_or_assign(name, o.shape());
        if (auto v = values_info_.find(name); v != values_info_.end()) {
          const std::optional<DimList> ori = inf_shape(*v->second);
          if (ori != to_dims(o.shape()) && !update_shapes_.contains(name))
            update_shapes_.insert_or_assign(name, o.shape());
        }
      }
      // A node replaced by its taken branch keeps writing its outputs through the branch.
      if (removes_[static_cast<size_t>(i)] && !extract_graphs_.contains(i) && ir_.is_graph_output(name) &&
          !ir_.is_const(name)) {
        ir_.set_const(name, o);
        add_const_names.push_back(name);
      }
    }
  }
  empty_outputs(node, i);
  for (const std::string& name : add_const_names) {
    const std::vector<Array>& sets = inputs_data_[name];
    bool varies = false;
    for (size_t s = 1; s < sets.size() && !varies; ++s) varies = values_differ(sets[s], sets[0]);
    if (!varies) continue;
    if (!ir_.dynamic_diff) ir_.dynamic_diff.emplace();
    ir_.dynamic_diff->insert_or_assign(name, ArraySets(sets.begin(), sets.end()));
  }
}

// Whether a Mul or a Conv may fold by a zero operand or weight whatever its other input holds
// (select's tests): an all-zero constant, or a value that may become a constant in the walk.
bool Fold::may_fold_by_zero(const onnx::NodeProto& node,
                            const std::unordered_set<std::string_view>& maybe_const) const {
  const std::string& op = node.op_type();
  const auto zero = [&](const std::string& name) {
    if (maybe_const.contains(name)) return true;
    const std::optional<Array> c = ir_.get_const(name);
    return c && all_zero(*c);
  };
  if (op == "Mul") return std::any_of(node.input().begin(), node.input().end(), zero);
  if ((op == "Conv" || op == "ConvTranspose") && node.input_size() > 1) return zero(node.input(1));
  return false;
}

// Which values that are no constants the walk keeps. A node may fold (a superset of those
// that do) where it is a Shape, holds a branch, may give an empty output, reads constants
// and values of nodes that may fold alone, or may fold by a zero operand. A value is needed
// where a node reads it at an input that shapes its outputs by more than its shape, where its
// type is no float type, where its reader may fold by a zero, and where a value its reader
// makes is needed (the outputs of Shape and Size follow from the shape alone).
void Fold::plan_values() {
  const auto& nodes = ir_.node();
  const auto constant = [&](const std::string& name) {
    return name.empty() || ir_.is_const(name) || (is_model_input(name) && fixed_input(name));
  };
  std::unordered_set<std::string_view> maybe_const;
  std::vector<bool> by_zero(static_cast<size_t>(nodes.size()), false);
  for (int i = 0; i < nodes.size(); ++i) {
    const onnx::NodeProto& n = nodes.Get(i);
    by_zero[static_cast<size_t>(i)] = may_fold_by_zero(n, maybe_const);
    bool may_fold = n.op_type() == "Shape" || has_subgraph(n) || by_zero[static_cast<size_t>(i)];
    for (int k = 0; k < n.output_size() && !may_fold; ++k) {
      auto v = values_info_.find(n.output(k));
      const std::optional<DimList> dims = v != values_info_.end() ? inf_shape(*v->second) : std::nullopt;
      may_fold = dims && std::any_of(dims->begin(), dims->end(), [](const Dim& e) {
                   const auto* d = std::get_if<int64_t>(&e);
                   return d && *d == 0;
                 });
    }
    if (!may_fold)
      may_fold = std::all_of(n.input().begin(), n.input().end(),
                             [&](const std::string& name) { return constant(name) || maybe_const.contains(name); });
    if (may_fold)
      for (const std::string& out : n.output()) maybe_const.insert(out);
  }
  for (int i = nodes.size() - 1; i >= 0; --i) {
    const onnx::NodeProto& n = nodes.Get(i);
    const bool shape_alone = n.op_type() == "Shape" || n.op_type() == "Size";
    const bool outputs_needed = !shape_alone && std::any_of(n.output().begin(), n.output().end(),
                                                            [&](const auto& o) { return values_needed_.contains(o); });
    for (int k = 0; k < n.input_size(); ++k) {
      const std::string& name = n.input(k);
      if (constant(name)) continue;
      const std::optional<DType> dtype = ir_.get_dtype(name);
      if (outputs_needed || by_zero[static_cast<size_t>(i)] || !shaped_by_shape(n, k) || !dtype ||
          !is_float_dtype(*dtype))
        values_needed_.insert(name);
    }
    if (has_subgraph(n)) {
      std::vector<std::string> reads;
      read_names(n, reads);
      for (const std::string& name : reads)
        if (!constant(name)) values_needed_.insert(name);
    }
  }
}

// After node `i` ran: the float values it made that no reader needs and that fold into no
// constant leave the walk, their types and shapes kept.
void Fold::let_go_of_values(const onnx::NodeProto& node, int64_t i) {
  if (removes_[static_cast<size_t>(i)]) return;
  for (const std::string& name : node.output()) {
    if (name.empty() || values_needed_.contains(name) || ir_.is_const(name)) continue;
    auto d = inputs_data_.find(name);
    if (d == inputs_data_.end() ||
        !std::all_of(d->second.begin(), d->second.end(), [](const Array& a) { return is_float_dtype(a.dtype()); }))
      continue;
    std::vector<std::pair<DType, Shape>>& shapes = shapes_only_[name];
    for (const Array& a : d->second) shapes.emplace_back(a.dtype(), a.shape());
    inputs_data_.erase(d);
  }
}

// The output of a Conv whose input was let go and whose output will be (neither needed nor
// folded), as zeros of the shape the evaluator gives it: the evaluator runs the Conv's window
// over one channel per group of one sample instead (the spatial extents follow from the
// window alone), and the batch and channels are the input's and the weights'. None where the
// Conv is not of that kind or its shapes do not match (the whole Conv then runs and says
// what is wrong).
std::optional<Array> Fold::conv_outputs_shaped(const onnx::NodeProto& node, int64_t i, const SessionFeed& feed) {
  if (node.op_type() != "Conv" || (!node.domain().empty() && node.domain() != "ai.onnx") || node.input_size() < 2 ||
      node.output_size() != 1 || removes_[static_cast<size_t>(i)] || values_needed_.contains(node.output(0)) ||
      ir_.is_const(node.output(0)) || !shapes_only_.contains(node.input(0)))
    return std::nullopt;
  const auto array_of = [&](const std::string& name) -> std::optional<Array> {
    if (auto f = feed.find(name); f != feed.end()) return f->second;
    return ir_.get_const(name);
  };
  const std::optional<Array> x = array_of(node.input(0)), w = array_of(node.input(1));
  if (!x || !w || x->dtype() != DType::float32 || w->dtype() != DType::float32 || x->ndim() < 3 ||
      w->ndim() != x->ndim() || x->size() == 0 || w->size() == 0)
    return std::nullopt;
  int64_t group = 1;
  for (const auto& a : node.attribute())
    if (a.name() == "group") group = a.i();
  const int64_t c = x->dim(1), m = w->dim(0);
  if (group <= 0 || c % group != 0 || w->dim(1) != c / group || m % group != 0) return std::nullopt;
  if (node.input_size() > 2 && !node.input(2).empty()) {
    const std::optional<Array> b = array_of(node.input(2));
    if (!b || b->dtype() != DType::float32 || b->ndim() != 1 || b->dim(0) != m) return std::nullopt;
  }
  Shape x_one = x->shape(), w_one = w->shape();
  x_one[0] = 1;
  x_one[1] = group;
  w_one[0] = group;
  w_one[1] = 1;
  onnx::GraphProto graph;
  graph.set_name(node.name());
  onnx::NodeProto& copy = *graph.add_node() = node;
  copy.mutable_input()->DeleteSubrange(2, copy.input_size() - 2);
  SessionFeed one;
  for (int k = 0; k < 2; ++k) {
    const Array a(DType::float32, k == 0 ? x_one : w_one);
    onnx::ValueInfoProto& in = *graph.add_input();
    in.set_name(node.input(k));
    in.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    one.insert_or_assign(node.input(k), a);
  }
  onnx::ValueInfoProto& out = *graph.add_output();
  out.set_name(node.output(0));
  out.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  const std::vector<Array> y = Session(ir_, ir_.make_model(graph, ir_.opset, false)).run(one);
  if (y.size() != 1 || y[0].ndim() != x->ndim()) return std::nullopt;
  Shape shape = y[0].shape();
  shape[0] = x->dim(0);
  shape[1] = m;
  return zeros_standing_in(y[0].dtype(), shape);
}

bool Fold::has_invalid_node(bool tables_current) const {
  for (const onnx::NodeProto& n : ir_.node())
    for (const auto& out : n.output()) {
      if (out.empty()) continue;
      bool consumed;
      if (tables_current) {
        consumed = !ir_.next_nodes(out).empty();
      } else {
        // The tables still describe the graph before the update: only whether a consumer
        // was recorded is read, never the (possibly removed) nodes themselves.
        auto it = ir_.operands.find(out);
        consumed = it != ir_.operands.end() && !it->second.outputs.empty();
      }
      if (!consumed && !ir_.is_graph_output(out)) return true;
    }
  return false;
}

void Fold::check_inputs(const std::vector<std::string>& inputs_ori) {
  std::vector<std::string> gone;
  for (const std::string& name : inputs_ori)
    if (!is_model_input(name)) gone.push_back(name);
  if (gone.empty()) return;
  for (const std::string& name : gone) {
    if (opt_.inputs_meta)
      if (auto a = opt_.inputs_meta->find("attrs"); a != opt_.inputs_meta->end() && a->second.is_map())
        a->second.as_map().erase(name);
    if (opt_.inputs_feed) opt_.inputs_feed->erase(name);
  }
  VEXALog::w(fmt::format(
      "The inputs {} of model are invalid in graph, now remove it!\n                Therefore, the final inputs is "
      "{},\n"
      "                Please ensure that the inputs in 'dataset.txt' and 'inference (simulator and runtime) / "
      "accuracy_analysis' are consistent with the final inputs!",
      gone, ir_.inputs));
}

void Fold::update() {
  onnx::GraphProto& g = ir_.graph();
  if (dynamic_enable_ && ir_.dynamic_shapes)
    for (const std::string& name : std::vector<std::string>(ir_.inputs)) {
      auto it = ir_.dynamic_shapes->find(name);
      if (it != ir_.dynamic_shapes->end() && !it->second.empty() && it->second.front())
        ir_.set_shape(name, *it->second.front(), {.check_size = false});
    }
  for (const auto& [name, shape] : update_shapes_)
    if (auto v = values_info_.find(name); v != values_info_.end()) inf_shape_set(*v->second, shape);

  // An empty output of a node that stays is written under a name no node reads: the
  // constant holds the value.
  for (const std::string& name : detached_) {
    const std::string unread = tensor_name_join(ir_, name, "_empty");
    for (onnx::NodeProto& n : *g.mutable_node())
      for (std::string& out : *n.mutable_output())
        if (out == name) out = unread;
  }
  std::vector<std::string> names_rm;
  for (int64_t i = static_cast<int64_t>(removes_.size()) - 1; i >= 0; --i) {
    if (!removes_[static_cast<size_t>(i)] || i >= g.node_size()) continue;
    names_rm.push_back(g.node(static_cast<int>(i)).name());
    erase_at(*g.mutable_node(), i);
    auto e = extract_graphs_.find(i);
    if (e == extract_graphs_.end()) continue;
    for (size_t j = 0; j < e->second.node.size(); ++j) {
      *g.add_node() = e->second.node[j];
      for (int k = g.node_size() - 1; k > static_cast<int>(i + static_cast<int64_t>(j)); --k)
        g.mutable_node()->SwapElements(k, k - 1);
    }
    for (const auto& t : e->second.initial) *g.add_initializer() = t;
    for (const auto& in : e->second.inputs) *g.add_input() = in;
  }
  VEXALog::d(indent_ + "fold_constant done.");

  std::vector<onnx::ValueInfoProto> outputs_rm;
  std::vector<int> outputs_rm_idx;
  for (int k = 0; k < g.output_size(); ++k)
    if (ir_.is_const(g.output(k).name())) {
      outputs_rm.push_back(g.output(k));
      outputs_rm_idx.push_back(k);
    }
  if (opt_.outputs_truth && !opt_.outputs_truth->empty())
    for (auto it = outputs_rm_idx.rbegin(); it != outputs_rm_idx.rend(); ++it)
      if (static_cast<size_t>(*it) < opt_.outputs_truth->size())
        opt_.outputs_truth->erase(opt_.outputs_truth->begin() + *it);
  Map* attrs = nullptr;
  if (opt_.inputs_meta)
    if (auto a = opt_.inputs_meta->find("attrs"); a != opt_.inputs_meta->end() && a->second.is_map())
      attrs = &a->second.as_map();
  for (const auto& o : outputs_rm) {
    for (int k = 0; k < g.output_size(); ++k)
      if (g.output(k).name() == o.name()) {
        g.mutable_output()->DeleteSubrange(k, 1);
        break;
      }
    if (attrs) attrs->erase(o.name());
  }
  std::vector<std::string> inputs_rm;
  if (attrs)
    for (const auto& [name, rec] : *attrs)
      if (rec.is_map() && rec.as_map().contains("values")) {
        if (opt_.inputs_feed) opt_.inputs_feed->erase(name);
        inputs_rm.push_back(name);
      }

  const bool changed = !names_rm.empty() || !outputs_rm.empty() || !inputs_rm.empty() || has_invalid_node(false) ||
                       !update_shapes_.empty();
  if (changed) {
    if (!names_rm.empty()) VEXALog::d(fmt::format("{}fold_constant remove nodes = {}", indent_, names_rm));
    if (!outputs_rm.empty()) {
      std::vector<std::string> names;
      for (const auto& o : outputs_rm) names.push_back(o.name());
      if (outputs_rm.size() == ir_.outputs.size()) {
        std::vector<std::string> values;
        for (const auto& o : outputs_rm) values.push_back(constant_output_text(o.name(), *ir_.get_const(o.name())));
        fail(logged,
             "All outputs {} of model are constants: they depend on no input of the model ({}), so no model is left "
             "to compute!",
             names, fmt::join(values, "; "));
      }
      std::vector<std::string> npy_files;
      for (const auto& o : outputs_rm) {
        const std::string npy_name = fmt::format("{}.npy", tensor_file_stem(o.name()));
        save_npy(opt_.check_dir.empty() ? npy_name : path_join(opt_.check_dir, npy_name), *ir_.get_const(o.name()));
        npy_files.push_back(npy_name);
      }
      VEXALog::w(fmt::format(
          "These outputs {} of model are constants, remove it from VEXA model!\n"
          "                 Therefore, in the post-processing, these constants can not be obtained from the outputs of "
          "inference,\n                 And the user can obtain it from {} in the current directory!",
          names, npy_files));
    }
    if (!inputs_rm.empty())
      VEXALog::w(
          fmt::format("These inputs {} of model are constants, remove it!\n"
                      "                 Therefore, these inputs do not need to be set during model inference.",
                      inputs_rm));
    if (!update_shapes_.empty()) VEXALog::d("Fixed the shape information of some tensor!");
    ir_.rebuild();
    if (need_optimize_) {
      const std::vector<std::string> inputs_ori = ir_.inputs;
      try {
        ir_.model = optimize(ir_.model, opt_.passes);
      } catch (const std::bad_alloc&) {
        throw;  // no memory: no pass is left out on that account
      } catch (const std::exception&) {
        // The model stays as it was.
      }
      ir_.rebuild({.clean_shape = true});
      check_inputs(inputs_ori);
    }
    if (has_invalid_node(true)) {
      const std::vector<std::string> inputs_ori = ir_.inputs;
      ir_.rebuild({.clean_node = true});
      check_inputs(inputs_ori);
    }
    for (const std::string& out_name : ir_.outputs) {
      const std::optional<DimList> shape = ir_.get_shape(out_name);
      if (!shape || shape->empty() || !attrs) continue;
      if (auto rec = attrs->find(out_name); rec != attrs->end() && rec->second.is_map())
        rec->second.as_map().insert_or_assign("shape", Value(dims_list(*shape)));
    }
    if (qat_inf_ && !qat_inf_->empty()) {
      std::vector<std::string> drop;
      for (const auto& [key, rec] : *qat_inf_)
        if (!ir_.is_graph_input(key) && !ir_.operands.contains(key) && !ir_.is_graph_output(key)) drop.push_back(key);
      for (const std::string& key : drop) qat_inf_->erase(key);
    }
    if (ir_.check && !check_disable_) {
      opt_.save_check_model("check1_fold_constant.onnx");
      opt_._calc_cosine("fold_constant");
    } else if (ir_.verbose && !check_disable_) {
      opt_.save_check_model("check1_fold_constant.onnx");
    }
  }
  if (!check_disable_) VEXALog::d("");
}

bool Fold::run() {
  onnx::GraphProto& g = ir_.graph();
  for (auto& v : *g.mutable_value_info()) values_info_.insert_or_assign(v.name(), &v);
  for (auto& v : *g.mutable_output()) values_info_.insert_or_assign(v.name(), &v);
  removes_.assign(static_cast<size_t>(ir_.node().size()), false);
  plan_values();
  std::unique_ptr<ProgressBar> bar;
  if ((ir_.n_bytes > kLargeModelBytes || ir_.node().size() > 1000) && ir_.verbose)
    bar = std::make_unique<ProgressBar>(fmt::format("I    {}FoldConstant ", indent_), ir_.node().size());
  for (int64_t i = 0; i < ir_.node().size(); ++i) {
    onnx::NodeProto& node = *ir_.node().Mutable(static_cast<int>(i));
    const std::vector<std::string> can_free = static_cast<size_t>(i) < ir_.can_frees.size()
                                                  ? ir_.can_frees[static_cast<size_t>(i)]
                                                  : std::vector<std::string>{};
    std::vector<std::string> need_add_const = select(node, i);
    const onnx::ModelProto model = sub_model(node, i, need_add_const);
    evaluate(node, i, model);
    let_go_of_values(node, i);
    for (const std::string& name : can_free) {
      inputs_data_.erase(name);
      shapes_only_.erase(name);
    }
    if (bar) bar->update();
  }
  update();
  return !extract_graphs_.empty();
}

}  // namespace

void set_fold_input_data(FoldInputData make) { fold_input_data.store(make); }

void GraphOptimizer::fold_constant(QuantTab* qat_inf, bool check_disable, bool dynamic_enable) {
  TraceScope scope;
  VEXALog::d(fmt::format("{}fold_constant ...", check_disable ? "    " : ""));
  if (!fold_input_data.load())
    fail(logged,
         "cannot import name 'create_random_data': constant folding has no generator of input data "
         "(set_fold_input_data)");
  if (dynamic_enable) {
    if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
      bool origin_dynamic = false;
      if (inputs_meta)
        if (auto a = inputs_meta->find("attrs"); a != inputs_meta->end() && a->second.is_map())
          for (const auto& [name, rec] : a->second.as_map()) {
            if (!rec.is_map()) continue;
            const Map& r = rec.as_map();
            if (r.contains("is_output") && r.at("is_output").truthy()) continue;
            if (r.contains("origin_dynamic") && r.at("origin_dynamic").truthy()) origin_dynamic = true;
          }
      if (origin_dynamic)
        ir.dynamic_diff.emplace();
      else
        dynamic_enable = false;
    } else {
      dynamic_enable = false;
    }
  }
  ir.constant_to_initializer();
  // The nodes of an inlined branch were not walked: what they compute from constants and
  // input shapes alone folds in another walk.
  while (Fold(*this, qat_inf, check_disable, dynamic_enable).run()) ir.constant_to_initializer();
}

}  // namespace vexa
