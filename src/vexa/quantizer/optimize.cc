// Between range collection and parameter computation: the ranges aligned, undecided
// dtypes made float16, and in check mode the form of every record's numbers verified.
#include <fmt/format.h>

#include "support/error.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/internal.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Set: present and neither none, an empty list or text, nor a numeric zero.
bool is_set(const Value* v) {
  if (!v) return false;
  switch (v->kind()) {
    case Value::Kind::none: return false;
    case Value::Kind::list: return !v->as_list().empty();
    case Value::Kind::tuple: return !v->as_tuple().empty();
    case Value::Kind::text: return !v->as_text().empty();
    case Value::Kind::map: return !v->as_map().empty();
    case Value::Kind::array: return v->as_array().size() != 0;
    default: return v->truthy();
  }
}

struct FieldCheck {
  std::string_view key;
  Value::Kind element;
  const char* list_message;  // "{}" takes the record's key
  const char* type_message;
};

}  // namespace

int Quantizer::_get_layer_range_and_products() {
  IRGraph& g = graph();
  // The products are internal tensors of their uxMatMul for the length of the calibration.
  constexpr const char* kProduct = "q_matmul";
  std::vector<std::pair<onnx::NodeProto*, std::string>> probes;
  for (const onnx::NodeProto* mm : masked_products(g)) {
    onnx::NodeProto& n = g.node()[static_cast<int>(g.index(*mm))];
    probes.emplace_back(&n, tensor_name_join(g, n.output(0), "_product"));
    g.set_attr(n, kProduct, probes.back().second);
  }
  const auto untag = [&] {
    for (const auto& [n, name] : probes) g.remove_attr(*n, kProduct);
  };
  try {
    _get_layer_range();
  } catch (...) {
    untag();
    throw;
  }
  untag();
  for (const auto& [n, name] : probes) {
    auto it = quant_tab_.find(name);
    if (it == quant_tab_.end()) continue;
    // The measured extremes (a calibrator's clipped range would move the bound); a product
    // whose record holds none (a float16 one of a w8a16 build) bounds nothing.
    const auto measured = [&](std::string_view key) {
      return has_key(it->second, key) ? get_reals(it->second, key, name) : std::vector<double>{};
    };
    const std::vector<double> lo = measured(qkey::ori_min), hi = measured(qkey::ori_max);
    if (!lo.empty() && !hi.empty()) product_ranges_.insert_or_assign(n->output(0), std::pair(lo[0], hi[0]));
    quant_tab_.erase(it);
    if (entropy_) entropy_->erase(name);
  }
  return 0;
}

namespace quantizer_detail {

void optimize_table(IRGraph& g, QuantTab& tab, const ProductRanges* products, bool log) {
  QuantOptimizer optimizer(g);
  optimizer.product_ranges = products;
  optimizer.run(tab, log);

  for (auto& [k, v] : tab) {
    if (log && get_value(v, qkey::qtype, k).is_none()) VEXALog::w(fmt::format("{} has not quantize param!", k));
    Value& dtype = get_value(v, qkey::dtype, k);
    if (dtype.is_text() && dtype.as_text().empty()) dtype = "float16";
  }
  if (!g.check) return;

  static const FieldCheck kChecks[] = {
      {qkey::min, Value::Kind::float_, "{}: min != list", "{}: min_type != float"},
      {qkey::max, Value::Kind::float_, "{}: max != list", "{}: max_type != float"},
      {qkey::scale, Value::Kind::float_, "{}: scale != list", "{}: scale_type != float"},
      {qkey::zero_point, Value::Kind::int_, "{}: zero_point != list", "{}: zp_type != int"},
  };
  for (const auto& [k, v] : tab)
    for (const FieldCheck& c : kChecks) {
      const Value* f = find_key(v, c.key);
      if (!is_set(f)) continue;
      // Exact kinds: a tuple is no list, an int no float, an array scalar neither.
      if (!f->is_list()) fail(logged, "{}", fmt::format(fmt::runtime(c.list_message), k));
      if (f->as_list().front().kind() != c.element) fail(logged, "{}", fmt::format(fmt::runtime(c.type_message), k));
    }
}

}  // namespace quantizer_detail

int Quantizer::_optimize_param() {
  quantizer_detail::optimize_table(graph(), quant_tab_, &product_ranges_, true);
  return 0;
}

}  // namespace vexa
