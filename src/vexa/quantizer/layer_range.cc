// Activation ranges: the dataset runs through the graph one layer at a time, in batches
// bounded by a memory budget, each sample's values held only until their last reader has
// run; every float32 activation and every internal tensor of a custom operator is folded
// into its record. Float activation types get empty float records without any data.
#include <algorithm>
#include <cstdio>
#include <future>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "evaluator/ir/ir_session.h"
#include "support/array_math.h"
#include "support/error.h"
#include "support/format.h"
#include "support/scalar_ops.h"
#include "support/thread_pool.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/quantizer/internal.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/progress.h"

namespace vexa {

using quantizer_detail::DatasetInputs;

namespace {

bool is_int_activation(const std::optional<QDtype>& d) {
  return d == QDtype::int4 || d == QDtype::int8 || d == QDtype::int16;
}

// A float record as the float path makes it: dtype, then empty method, type and lists.
QuantRecord float_template(const std::optional<QDtype>& dtype) {
  return quantizer_detail::uncalibrated_record("", setting_text(dtype), "", "");
}

// The arrays an entropy score reads: the first five of a batch.
std::span<const Array> first_five(const std::vector<Array>& values) {
  return std::span(values).first(std::min<size_t>(values.size(), 5));
}

}  // namespace

// ---- range merge ------------------------------------------------------------------------

void Quantizer::merge_range(QuantTab& tab, const std::string& name, const CalibRange& range) {
  auto it = tab.find(name);
  if (it == tab.end()) {
    const QuantParam& p = settings();
    it = tab.insert_or_assign(name, quantizer_detail::uncalibrated_record(name, setting_text(p.dtype_a), qval::layer,
                                                                          setting_text(p.qtype)))
             .first;
  }
  QuantRecord& r = it->second;
  if (is_empty_list(r, qkey::min, name) && is_empty_list(r, qkey::max, name)) {
    set_reals(r, qkey::min, {range.lo});
    set_reals(r, qkey::max, {range.hi});
    set_reals(r, qkey::ori_min, {range.ori_lo});
    set_reals(r, qkey::ori_max, {range.ori_hi});
    return;
  }
  // numpy's minimum / maximum of the stored list and the new one-element list: NaN wins.
  const auto fold = [&](std::string_view key, double v, bool lower) {
    std::vector<double> stored = has_key(r, key) ? get_reals(r, key, name) : std::vector<double>{};
    if (stored.empty()) stored.push_back(v);
    for (double& s : stored) s = lower ? nan_min(s, v) : nan_max(s, v);
    set_reals(r, key, stored);
  };
  fold(qkey::min, range.lo, true);
  fold(qkey::max, range.hi, false);
  fold(qkey::ori_min, range.ori_lo, true);
  fold(qkey::ori_max, range.ori_hi, false);
}

void Quantizer::_update_quant_tab(QuantTab& tab, const std::string& name, const Array& tensor) {
  merge_range(tab, name, calibrator().range(name, std::span(&tensor, 1)));
}

void Quantizer::_update_quant_tab(QuantTab& tab, const std::string& name, const std::vector<Array>& tensors) {
  const Calibrator& c = calibrator();
  if (tensors.empty()) fail("The calibration values of '{}' are an empty list", name);
  merge_range(tab, name, c.range(name, tensors));
}

// ---- the collection from extremes -----------------------------------------------------------

void Quantizer::layer_range_by_extremes(DatasetInputs& dataset, const CalibBatches& plan) {
  IRGraph& g = graph();
  const Calibrator& c = calibrator();
  const Session whole = Session::observable(g);

  // A tensor's merge place is the node that makes it, or for a graph input the first node
  // that reads it; at a node, its inputs first, then its outputs, then the internal tensors
  // of its kernel, as the layer-wise collection merges them.
  enum Kind : int { input = 0, output = 1, internal = 2 };
  struct Seen {
    int node = 0;
    Kind kind = output;
    std::string name;
    std::vector<Extremes> per_sample;
  };
  std::vector<Seen> seen;
  std::unordered_map<std::string, size_t> index;
  auto entry = [&](int node, Kind kind, const std::string& name) -> Seen& {
    const auto [it, added] = index.try_emplace(name, seen.size());
    if (added) seen.push_back(Seen{node, kind, name, {}});
    return seen[it->second];
  };

  std::vector<const session::TensorDesc*> fed;  // graph inputs that a node reads, in merge order
  std::vector<int> first_reader;
  {
    std::unordered_set<std::string> taken;
    for (int n = 0; n < g.graph().node_size(); ++n)
      for (const std::string& in : g.graph().node(n).input()) {
        if (in.empty() || g.is_const(in) || !g.is_graph_input(in) || !taken.insert(in).second) continue;
        const auto d = std::find_if(whole.get_inputs().begin(), whole.get_inputs().end(),
                                    [&](const session::TensorDesc& t) { return t.name == in; });
        if (d == whole.get_inputs().end()) fail("The graph input '{}' is not an input of the graph's session", in);
        fed.push_back(&*d);
        first_reader.push_back(n);
      }
  }

  // A sample's fed inputs, each float32 one with its extremes.
  struct Sample {
    std::vector<Array> values;
    std::vector<std::optional<Extremes>> extremes;
  };
  const auto read_sample = [&](int64_t n) {
    Sample s;
    for (const session::TensorDesc* d : fed) {
      Array img = dataset.read(*d, n);
      s.extremes.push_back(img.dtype() == DType::float32 ? std::optional(min_max(img, kPool)) : std::nullopt);
      s.values.push_back(std::move(img));
    }
    return s;
  };
  // With more than one thread, the next sample is read on a thread of its own while the graph
  // runs on this one (reading and decoding a file is serial work); its loops stay off the pool.
  const bool read_ahead = parallel_threads() > 1;
  int64_t samples = 0;
  for (int64_t b = 0; b < plan.n_batchs; ++b) samples += plan.size(b);
  std::future<Sample> ahead;
  for (int64_t b = 0; b < plan.n_batchs; ++b) {
    seen.clear();
    index.clear();
    ProgressBar bar(plan.description(b), plan.size(b), 100);
    const int64_t first = b * plan.run_batch_size;
    for (int64_t si = 0; si < plan.size(b); ++si) {
      const int64_t n = first + si;
      Sample sample = ahead.valid() ? ahead.get() : read_sample(n);
      if (read_ahead && n + 1 < samples)
        ahead = std::async(std::launch::async, [&read_sample, n] {
          const CallerOnly alone;
          return read_sample(n + 1);
        });
      SessionFeed feed;
      for (size_t k = 0; k < fed.size(); ++k) {
        if (sample.extremes[k]) entry(first_reader[k], input, fed[k]->name).per_sample.push_back(*sample.extremes[k]);
        feed.insert_or_assign(fed[k]->name, std::move(sample.values[k]));
      }
      whole.run_observed(feed, [&](const session::ObservedValue& v, bool inter) {
        if (v.value.dtype() != DType::float32) return;
        entry(v.node, inter ? internal : output, v.name)
            .per_sample.push_back(v.extremes ? *v.extremes : plain_min_max(v.value, v.channels_last, kPool));
      });
      bar.update();
    }
    std::stable_sort(seen.begin(), seen.end(), [](const Seen& x, const Seen& y) {
      return std::pair(x.node, x.kind) < std::pair(y.node, y.kind);
    });
    for (const Seen& t : seen) {
      if (t.kind == input) {  // a graph input merges sample by sample, as each is read
        for (const Extremes& e : t.per_sample)
          merge_range(quant_tab_, t.name, c.range_of_extremes(t.name, e.min, e.max));
        continue;
      }
      const auto [lo, hi] = fold_extremes(t.per_sample);
      merge_range(quant_tab_, t.name, c.range_of_extremes(t.name, lo, hi));
      if (t.kind == internal) set_value(quant_tab_.at(t.name), qkey::is_inter, true);
    }
  }
}

// ---- the collection -----------------------------------------------------------------------

int Quantizer::_get_layer_range() {
  IRGraph& g = graph();
  const QuantParam& p = settings();

  if (!is_int_activation(p.dtype_a)) {
    const QuantRecord tmpl = float_template(p.dtype_a);
    for (const auto& [name, op] : g.operands) {
      if (op.dtype != DType::float32 || quant_tab_.contains(name)) continue;
      QuantRecord r = tmpl;
      set_text(r, qkey::name, name);
      set_value(r, qkey::shape, op.shape ? Value(dims_list(*op.shape)) : Value());
      quant_tab_.insert_or_assign(name, std::move(r));
    }
    for (const onnx::NodeProto& node : g.node()) {
      if (!node.op_type().starts_with("ux")) continue;
      for (const onnx::AttributeProto& a : node.attribute()) {
        if (a.type() != onnx::AttributeProto::STRING || !a.name().starts_with("q_")) continue;
        const std::string& inter = a.s();
        if (quant_tab_.contains(inter)) continue;
        QuantRecord r = tmpl;
        set_text(r, qkey::name, inter);
        set_value(r, qkey::is_inter, true);
        quant_tab_.insert_or_assign(inter, std::move(r));
      }
    }
    return 0;
  }

  DatasetInputs dataset(p.inputs_meta);
  const int64_t n_lines = dataset.size();

  int64_t max_feature_size = 0;
  for (const std::vector<std::string>& frees : g.can_frees)
    for (const std::string& name : frees) max_feature_size = std::max(max_feature_size, g.get_size(name).value_or(0));
  const bool whole = calibrator().whole_dataset();
  const CalibBatches plan = calib_batches(n_lines, max_feature_size, whole, calib_budget_bytes_);
  // Ranges from the values' extremes alone: one run of the whole graph per sample, each
  // value reduced as it is made.
  if (calibrator().takes_extremes() && !entropy_) {
    layer_range_by_extremes(dataset, plan);
    VEXALog::d("");
    return 0;
  }

  IRLayers layers = g.create_ir_layers();
  if (layers.ir_layers.size() > g.can_frees.size())
    fail("The graph has {} free lists for {} layers!", g.can_frees.size(), layers.ir_layers.size());

  const std::unordered_set<std::string> graph_inputs(g.inputs.begin(), g.inputs.end());

  for (int64_t b = 0; b < plan.n_batchs; ++b) {
    // Tensor -> its value per sample of the batch; an entry is dropped after its last reader.
    std::unordered_map<std::string, std::vector<std::optional<Array>>> inputs_data;
    ProgressBar bar(plan.description(b), static_cast<int64_t>(layers.ir_layers.size()), 100);
    for (size_t i = 0; i < layers.ir_layers.size(); ++i) {
      const Session sess(g, layers.ir_layers[i]);
      const std::vector<std::string>& frees = g.can_frees[i];
      OrderedMap<std::string, std::vector<Array>> internals_data;
      const int64_t first = b * plan.run_batch_size;
      for (int64_t si = 0; si < plan.size(b); ++si) {
        SessionFeed input_feed;
        for (const session::TensorDesc& inp : sess.get_inputs()) {
          std::vector<std::optional<Array>>& list = inputs_data[inp.name];
          if (graph_inputs.count(inp.name) && static_cast<int64_t>(list.size()) < si + 1) {
            Array img = dataset.read(inp, first + si);
            if (img.dtype() == DType::float32) _update_quant_tab(quant_tab_, inp.name, img);
            list.emplace_back(std::move(img));
          }
          if (static_cast<int64_t>(list.size()) <= si || !list[static_cast<size_t>(si)])
            fail("The input '{}' of layer '{}' has not been computed for sample {}", inp.name, sess.get_node0_name(),
                 first + si);
          input_feed.insert_or_assign(inp.name, *list[static_cast<size_t>(si)]);
        }
        SessionInters inters;
        std::vector<Array> out = sess.run(input_feed, inters);
        input_feed.clear();
        for (const std::string& name : frees)
          if (auto it = inputs_data.find(name); it != inputs_data.end() && static_cast<int64_t>(it->second.size()) > si)
            it->second[static_cast<size_t>(si)].reset();
        const auto& descs = sess.get_outputs();
        for (size_t j = 0; j < out.size() && j < descs.size(); ++j)
          inputs_data[descs[j].name].emplace_back(std::move(out[j]));
        for (auto& [name, value] : inters) internals_data[name].push_back(std::move(value));
      }
      for (const session::TensorDesc& o : sess.get_outputs()) {
        auto it = inputs_data.find(o.name);
        if (it == inputs_data.end() || it->second.empty() || !it->second[0] || it->second[0]->dtype() != DType::float32)
          continue;
        std::vector<Array> values;
        values.reserve(it->second.size());
        for (const std::optional<Array>& v : it->second)
          if (v) values.push_back(*v);
        _update_quant_tab(quant_tab_, o.name, values);
        if (entropy_ && b == 0) entropy_->insert_or_assign(o.name, _cal_entropy(first_five(values)));
      }
      for (const auto& [name, values] : internals_data) {
        _update_quant_tab(quant_tab_, name, values);
        set_value(quant_tab_.at(name), qkey::is_inter, true);
        if (entropy_ && b == 0) entropy_->insert_or_assign(name, _cal_entropy(first_five(values)));
      }
      internals_data.clear();
      for (const std::string& name : frees) inputs_data.erase(name);
      bar.update();
    }
  }
  VEXALog::d("");
  return 0;
}

}  // namespace vexa
