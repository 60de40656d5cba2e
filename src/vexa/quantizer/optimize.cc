// Between range collection and parameter computation: the ranges aligned, undecided
// dtypes made float16, and in check mode the form of every record's numbers verified.
#include <fmt/format.h>

#include "support/error.h"
#include "vexa/quant_tuner/quant_tuner.h"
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

int Quantizer::_optimize_param() {
  IRGraph& g = graph();
  QuantOptimizer(g).run(quant_tab_);

  for (auto& [k, v] : quant_tab_) {
    if (get_value(v, qkey::qtype, k).is_none()) VEXALog::w(fmt::format("{} has not quantize param!", k));
    Value& dtype = get_value(v, qkey::dtype, k);
    if (dtype.is_text() && dtype.as_text().empty()) dtype = "float16";
  }
  if (!g.check) return 0;

  static const FieldCheck kChecks[] = {
      {qkey::min, Value::Kind::float_, "{}: min != list", "{}: min_type != float"},
      {qkey::max, Value::Kind::float_, "{}: max != list", "{}: max_type != float"},
      {qkey::scale, Value::Kind::float_, "{}: scale != list", "{}: scale_type != float"},
      {qkey::zero_point, Value::Kind::int_, "{}: zero_point != list", "{}: zp_type != int"},
  };
  for (const auto& [k, v] : quant_tab_)
    for (const FieldCheck& c : kChecks) {
      const Value* f = find_key(v, c.key);
      if (!is_set(f)) continue;
      // Exact kinds: a tuple is no list, an int no float, an array scalar neither.
      if (!f->is_list()) fail(logged, "{}", fmt::format(fmt::runtime(c.list_message), k));
      if (f->as_list().front().kind() != c.element) fail(logged, "{}", fmt::format(fmt::runtime(c.type_message), k));
    }
  return 0;
}

}  // namespace vexa
