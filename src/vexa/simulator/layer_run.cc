#include "vexa/simulator/layer_run.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/qmath/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// A value through its record's format; a format fake quantisation does not know is an error.
Array fake_value(const Array& value, const QuantRecord& par, const std::string& name, const IRGraph& ir,
                 bool can_dump) {
  std::optional<Array> out = fake_tensor(value, &par, nullptr, &ir, 1.0, can_dump);
  if (!out) fail("The quantisation record of '{}' names a format that cannot be simulated", name);
  return std::move(*out);
}

const QuantRecord* record_of(const QuantTab& quant_tab, const std::string& name) {
  const auto it = quant_tab.find(name);
  return it == quant_tab.end() ? nullptr : &it->second;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return !names.empty() && std::find(names.begin(), names.end(), name) != names.end();
}

// Sample `i` of a batch-first array: the array without its first axis, as a view.
Array sample_of(const Array& a, int64_t i) {
  if (a.ndim() == 0 || a.shape()[0] <= i)
    fail("index {} is out of bounds for axis 0 with size {}", i, a.ndim() == 0 ? 0 : a.shape()[0]);
  const Shape rest(a.shape().begin() + 1, a.shape().end());
  const size_t bytes = static_cast<size_t>(shape_size(rest)) * a.itemsize();
  return Array(a.dtype(), rest, a.buffer(), a.offset() + static_cast<size_t>(i) * bytes);
}

}  // namespace

OrderedMap<std::string, Array> fake_weight_bias(IRGraph& ir, onnx::ModelProto& layer, const QuantTab& quant_tab,
                                                const std::vector<std::string>& skip_fake) {
  OrderedMap<std::string, Array> arr_bak;
  onnx::GraphProto& g = *layer.mutable_graph();
  for (const onnx::NodeProto& node : g.node()) {
    for (onnx::TensorProto& c : *g.mutable_initializer()) {
      const QuantRecord* par = record_of(quant_tab, c.name());
      if (!par || listed(skip_fake, c.name())) continue;
      const std::optional<Array> arr = ir.get_array(&c);
      if (!arr) continue;
      if (arr->size() == 0) {
        VEXALog::w(fmt::format("The size of constant '{}' of the '{}'({}) node is zero!", c.name(), node.name(),
                               node.op_type()));
        continue;
      }
      arr_bak.insert_or_assign(c.name(), *arr);
      // A result that does not fit the constant (or none) leaves it as it was.
      if (const std::optional<Array> fake = fake_tensor(*arr, par, &node, &ir)) (void)ir.set_array(c, *fake);
    }
  }
  return arr_bak;
}

void infer_by_sess(const IRGraph& ir, const Session& sess, FeatureMap& feature_map, const QuantTab& quant_tab,
                   bool fake, bool can_dump, const std::vector<std::string>& skip_fake) {
  SessionFeed feed;
  for (const session::TensorDesc& inp : sess.get_inputs()) {
    const auto it = feature_map.find(inp.name);
    if (it == feature_map.end())
      fail("The input '{}' of layer '{}' has not been computed", inp.name, sess.get_node0_name());
    const QuantRecord* par = fake ? record_of(quant_tab, inp.name) : nullptr;
    feed.insert_or_assign(inp.name, par ? simu_symmetric(it->second, ir, par, sess) : it->second);
  }
  const QuantTab no_records;
  const QuantTab* run_tab = fake ? &quant_tab : &no_records;

  std::vector<Array> out;
  const int64_t n = ir.expand_batch_size;
  if (n > 1) {
    for (int64_t i = 0; i < n; ++i) {
      SessionFeed one;
      for (const auto& [name, value] : feed) one.insert_or_assign(name, sample_of(value, i));
      const std::vector<Array> out_ = sess.run(one, std::nullopt, run_tab);
      if (i == 0)
        for (const Array& r : out_) {
          Shape s{n};
          s.insert(s.end(), r.shape().begin(), r.shape().end());
          out.push_back(Array::uninitialized(r.dtype(), s));
        }
      for (size_t k = 0; k < out_.size(); ++k) {
        if (k >= out.size()) fail("sample {} of layer '{}' gave more results than sample 0", i, sess.get_node0_name());
        Array& dst = out[k];
        const Array& src = out_[k];
        if (src.dtype() != dst.dtype() || static_cast<size_t>(src.nbytes()) * static_cast<size_t>(n) != dst.nbytes())
          fail("sample {} of layer '{}' gave a result of another shape or type than sample 0", i,
               sess.get_node0_name());
        std::memcpy(static_cast<std::byte*>(dst.mutable_raw()) + static_cast<size_t>(i) * src.nbytes(), src.raw(),
                    src.nbytes());
      }
    }
  } else {
    out = sess.run(feed, std::nullopt, run_tab);
  }

  const auto& descs = sess.get_outputs();
  for (size_t k = 0; k < out.size() && k < descs.size(); ++k) {
    const std::string& name = descs[k].name;
    if (feature_map.contains(name)) continue;
    const QuantRecord* par = fake ? record_of(quant_tab, name) : nullptr;
    if (par && !listed(skip_fake, name))
      feature_map.insert_or_assign(name, fake_value(out[k], *par, name, ir, can_dump));
    else
      feature_map.insert_or_assign(name, std::move(out[k]));
  }
}

Array quantize_graph_input(const Array& img, const QuantRecord* par, std::string_view dtype, const IRGraph& ir,
                           bool can_dump) {
  if (!par || par->empty()) return img;
  if (dtype == "int8" || dtype == "uint8") return dequant_tensor(img, *par, "float32", dtype);
  return fake_value(img, *par, find_text(*par, qkey::name).value_or(""), ir, can_dump);
}

std::vector<std::unique_ptr<Session>> build_layer_sessions(IRGraph& ir, const QuantTab& quant_tab,
                                                           const LayerSessionOptions& options) {
  IRLayers layers = ir.create_ir_layers({.log = options.log, .dynamic_idx = options.dynamic_idx});
  std::vector<std::unique_ptr<Session>> sessions;
  sessions.reserve(layers.ir_layers.size());
  for (onnx::ModelProto& layer : layers.ir_layers) {
    OrderedMap<std::string, Array> arr_bak;
    auto restore = [&] {
      for (const auto& [name, arr] : arr_bak) ir.set_const(name, arr);
    };
    try {
      if (options.fake) arr_bak = fake_weight_bias(ir, layer, quant_tab, options.skip_fake);
      sessions.push_back(std::make_unique<Session>(ir, layer));
    } catch (...) {
      restore();
      throw;
    }
    restore();
    layer = onnx::ModelProto();
  }
  return sessions;
}

void run_layers(const IRGraph& ir, std::vector<std::unique_ptr<Session>>& sessions, const QuantTab& quant_tab,
                FeatureMap& feature_map, const LayerRunHooks& hooks, const LayerRunOptions& options) {
  const std::unordered_set<std::string> graph_inputs(ir.inputs.begin(), ir.inputs.end());
  for (size_t i = 0; i < sessions.size(); ++i) {
    const Session* sess = sessions[i].get();
    if (!sess) fail("The session of layer {} was dropped after its run", i);
    if (hooks.before_layer) hooks.before_layer(i);
    if (hooks.graph_input)
      for (const session::TensorDesc& inp : sess->get_inputs())
        if (graph_inputs.count(inp.name)) feature_map.insert_or_assign(inp.name, hooks.graph_input(i, inp));
    infer_by_sess(ir, *sess, feature_map, quant_tab, options.fake, options.can_dump, options.skip_fake);
    if (hooks.after_layer) hooks.after_layer(i, *sess, feature_map);
    if (i < ir.can_frees.size())
      for (const std::string& name : ir.can_frees[i]) feature_map.erase(name);
    if (options.infer_once) sessions[i].reset();
  }
}

}  // namespace vexa
