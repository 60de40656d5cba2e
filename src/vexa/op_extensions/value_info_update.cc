// Completing the types of a model that holds custom operators, node by node, with the
// checks that a dynamic input shape can run through every Conv, Gemm and output.
#include <algorithm>

#include <fmt/format.h>

#include "support/error.h"
#include "support/format.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/shape_inference.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace op_ext_detail;

namespace {

constexpr const char* kBreak = "\n            ";

// Present, non-empty, every dimension a positive value.
bool type_has_shape(const onnx::TypeProto& type) {
  if (!type.tensor_type().has_shape()) return false;
  const DimList dims = _get_shape(type);
  return !dims.empty() && std::all_of(dims.begin(), dims.end(), [](const Dim& d) { return d.value_or(0) > 0; });
}

// An initializer whose data the model holds (not kept apart in the graph's weight store).
bool has_data(const onnx::TensorProto& t) {
  if (t.data_location() == onnx::TensorProto::EXTERNAL) return false;
  if (!t.raw_data().empty() || t.float_data_size() || t.int32_data_size() || t.int64_data_size() ||
      t.double_data_size() || t.uint64_data_size() || t.string_data_size())
    return true;
  return std::find(t.dims().begin(), t.dims().end(), 0) != t.dims().end();
}

// The value info written back: a tensor keeps its element type and known dims (a symbol
// loses its name; no shape stays no shape); other types are kept whole.
onnx::ValueInfoProto value_info_of(const std::string& name, const onnx::TypeProto& type) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  if (!type.has_tensor_type()) {
    *vi.mutable_type() = type;
    return vi;
  }
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(type.tensor_type().elem_type());
  if (type.tensor_type().has_shape())
    *tt->mutable_shape() = tensor_type(std::nullopt, _get_shape(type)).tensor_type().shape();
  return vi;
}

// A graph output's record beside its derived type: a dimension the derivation leaves open
// keeps its recorded size or name, and no derived shape keeps the recorded one, so that a
// rewrite inside the graph does not blur the interface.
void keep_record(const onnx::ValueInfoProto& recorded, onnx::ValueInfoProto& derived) {
  if (!recorded.type().has_tensor_type() || !derived.type().has_tensor_type()) return;
  const onnx::TypeProto::Tensor& rec = recorded.type().tensor_type();
  onnx::TypeProto::Tensor& der = *derived.mutable_type()->mutable_tensor_type();
  if (!rec.has_shape()) return;
  if (!der.has_shape()) {
    *der.mutable_shape() = rec.shape();
    return;
  }
  if (rec.shape().dim_size() != der.shape().dim_size()) return;
  for (int k = 0; k < der.shape().dim_size(); ++k)
    if (!der.shape().dim(k).has_dim_value()) *der.mutable_shape()->mutable_dim(k) = rec.shape().dim(k);
}

class Walk {
 public:
  Walk(IRGraph& ir, onnx::ModelProto& model) : ir_(ir), model_(model), g_(*model.mutable_graph()) {
    for (const auto& vi : g_.input()) types_[vi.name()] = vi.type();
    for (const auto& vi : g_.value_info()) types_[vi.name()] = vi.type();
    for (const auto& vi : g_.output()) types_[vi.name()] = vi.type();
    for (const auto& t : g_.initializer())
      if (has_data(t)) datas_[t.name()] = &t;
    // A Constant node's tensor is a constant input of its consumers, as in ONNX's inference
    // of the whole model (a Reshape's target shape, say).
    for (const auto& n : g_.node()) {
      if (n.op_type() != "Constant" || n.output_size() != 1) continue;
      for (const auto& a : n.attribute())
        if (a.name() == "value" && a.type() == onnx::AttributeProto::TENSOR && a.has_t()) datas_[n.output(0)] = &a.t();
    }
    for (const auto& o : g_.output()) out_names_.push_back(o.name());
  }

  void run(bool dynamic) {
    for (int i = 0; i < g_.node_size(); ++i) {
      const onnx::NodeProto& n = g_.node(i);
      if (!usable(n)) rederive(n);
      if (dynamic) check_dynamic(n);
    }
  }

 private:
  bool usable(const onnx::NodeProto& n) const {
    for (const auto& out : n.output()) {
      if (out.empty()) continue;
      auto it = types_.find(out);
      if (it == types_.end() || !type_has_shape(it->second)) return false;
    }
    return true;
  }

  void rederive(const onnx::NodeProto& n) {
    TypeMap in_types;
    DataMap in_datas;
    for (const auto& in : n.input()) {
      if (auto it = types_.find(in); it != types_.end()) in_types[in] = it->second;
      if (auto it = datas_.find(in); it != datas_.end()) in_datas[in] = it->second;
    }
    const OutputTypes out_types = _infer_shape_via_type_proto(ir_, model_, n, in_types, in_datas);
    for (const auto& out : n.output()) {
      if (out.empty()) continue;
      auto it = out_types.find(out);
      if (it == out_types.end())
        fail("{}('{}'): no type could be inferred for the output '{}'!", n.op_type(), n.name(), out);
      if (types_.count(out)) {
        auto* vis = g_.mutable_value_info();
        for (int j = 0; j < vis->size(); ++j)
          if (vis->Get(j).name() == out) {
            vis->DeleteSubrange(j, 1);
            break;
          }
      }
      types_[out] = it->second;
      onnx::ValueInfoProto vi = value_info_of(out, it->second);
      auto pos = std::find(out_names_.begin(), out_names_.end(), out);
      if (pos != out_names_.end()) {
        onnx::ValueInfoProto& output = *g_.mutable_output(static_cast<int>(pos - out_names_.begin()));
        keep_record(output, vi);
        output = std::move(vi);
      } else
        *g_.add_value_info() = std::move(vi);
    }
  }

  // The recorded type's dims, else the graph's current shape (symbols as none).
  std::optional<DimList> shape_for_dyn(const std::string& name) const {
    if (auto it = types_.find(name); it != types_.end()) return _get_shape(it->second);
    const auto dims = ir_.get_shape(name);
    if (!dims) return std::nullopt;
    DimList s;
    for (const auto& d : *dims) {
      if (const auto* v = std::get_if<int64_t>(&d))
        s.emplace_back(*v);
      else
        s.emplace_back(std::nullopt);
    }
    return s;
  }

  static std::string shape_text(const std::optional<DimList>& s) { return s ? dims_str(*s) : "None"; }

  void check_dynamic(const onnx::NodeProto& n) {
    if (n.op_type() == "Conv")
      check_conv(n);
    else if (n.op_type() == "Gemm")
      check_gemm(n);
    check_outputs(n);
  }

  void check_conv(const onnx::NodeProto& n) {
    const std::string in0 = n.input_size() > 0 ? n.input(0) : "";
    auto it = types_.find(in0);
    if (it == types_.end()) fail("Conv('{}'): the type of the data input '{}' is unknown!", n.name(), in0);
    const DimList i_shape = _get_shape(it->second);
    const std::vector<int64_t> kernel = ir_.get_attr_ints(n, "kernel_shape");
    const std::vector<int64_t> pads = ir_.get_attr_ints(n, "pads");
    const size_t nk = kernel.size();
    if (i_shape.size() < 2 + nk || pads.size() < 2 * nk)
      fail("Conv('{}'): the input shape {} and pads {} do not fit the kernel {}!", n.name(), dims_str(i_shape), pads,
           kernel);
    for (size_t k = 0; k < nk; ++k) {
      const auto& d = i_shape[2 + k];
      if (!d.has_value() || kernel[k] > d.value() + pads[k] + pads[k + nk])
        fail(logged, "The i_shape {} of Conv('{}') smaller than kernel_shape {}!{}The model can not be dynamic!",
             dims_str(i_shape), n.name(), kernel, kBreak);
    }
    const int64_t group = ir_.get_attr_int(n, "group");
    const auto w_shape = shape_for_dyn(n.input_size() > 1 ? n.input(1) : "");
    if (!w_shape || w_shape->size() < 2)
      fail("Conv('{}'): the weight shape {} has fewer than two dimensions!", n.name(), shape_text(w_shape));
    const auto& c_in = i_shape[1];
    const auto& c_w = (*w_shape)[1];
    if (!c_in.has_value() || !c_w.has_value() || c_in.value() != c_w.value() * group)
      fail(logged, "The i_shape {} of Conv('{}') does not match the w_shape {}!{}The model can not be dynamic!",
           dims_str(i_shape), n.name(), shape_text(w_shape), kBreak);
  }

  void check_gemm(const onnx::NodeProto& n) {
    auto a = shape_for_dyn(n.input_size() > 0 ? n.input(0) : "");
    auto b = shape_for_dyn(n.input_size() > 1 ? n.input(1) : "");
    if (!a || !b || a->size() < 2 || b->size() < 2)
      fail("Gemm('{}'): the input shapes {} and {} are not matrices!", n.name(), shape_text(a), shape_text(b));
    if (ir_.get_attr_int(n, "transA")) std::swap((*a)[0], (*a)[1]);
    if (ir_.get_attr_int(n, "transB")) std::swap((*b)[0], (*b)[1]);
    if ((*a)[1] != (*b)[0])
      fail(logged, "The A {} and B {} of Gemm('{}') is unmatched!{}The model can not be dynamic!", dims_str(*a),
           dims_str(*b), n.name(), kBreak);
  }

  void check_outputs(const onnx::NodeProto& n) {
    for (const auto& out : n.output()) {
      if (out.empty()) continue;
      std::string pre_msg;
      auto it = types_.find(out);
      if (it == types_.end()) {
        pre_msg = fmt::format("Can't infer the output shape of '{}' for {}('{}')", out, n.op_type(), n.name());
      } else {
        const DimList dims = _get_shape(it->second);
        const bool known = it->second.tensor_type().has_shape();
        if (known && std::all_of(dims.begin(), dims.end(), [](const Dim& d) { return d.value_or(0) > 0; })) continue;
        pre_msg = fmt::format("The shape {} of '{}' for {}('{}') is invalid!", known ? dims_str(dims) : "None", out,
                              n.op_type(), n.name());
      }
      std::string i_shapes = "[";
      for (int k = 0; k < n.input_size(); ++k) i_shapes += (k ? ", " : "") + shape_text(shape_for_dyn(n.input(k)));
      fail(logged, "{}{}The model can not be dynamic! The inputs shape is {}", pre_msg, kBreak, i_shapes + "]");
    }
  }

  IRGraph& ir_;
  onnx::ModelProto& model_;
  onnx::GraphProto& g_;
  TypeMap types_;
  DataMap datas_;
  std::vector<std::string> out_names_;
};

}  // namespace

bool update_model_value_info(IRGraph& ir, onnx::ModelProto& model, bool dynamic) {
  const auto& nodes = model.graph().node();
  if (std::none_of(nodes.begin(), nodes.end(), [](const auto& n) { return is_custom_op(n.op_type()); })) return false;
  auto& g = *model.mutable_graph();
  // A user operator keeps a domain that the model imports: a model that leaves the process (a
  // device model) still names the operator the user registered, with its version.
  const auto imported = [&](const std::string& domain) {
    return std::any_of(model.opset_import().begin(), model.opset_import().end(),
                       [&](const onnx::OperatorSetIdProto& imp) { return imp.domain() == domain; });
  };
  for (auto& n : *g.mutable_node())
    if (!n.domain().empty() && !(is_user_op(n.op_type()) && imported(n.domain()))) n.clear_domain();

  // On a failure the model keeps its former types.
  const auto inputs = g.input();
  const auto value_info = g.value_info();
  const auto outputs = g.output();
  try {
    std::string error;
    if (!onnx_infer_shapes(model, &error)) fail("ONNX shape inference of the model failed: {}", error);
    Walk(ir, model).run(dynamic);
  } catch (...) {
    *g.mutable_input() = inputs;
    *g.mutable_value_info() = value_info;
    *g.mutable_output() = outputs;
    throw;
  }
  return true;
}

}  // namespace vexa
