/*
 * Lets a kernel expose a value computed midway: the value is looked up by the tensor name in a
 * node attribute, recorded for calibration, and passed through a fake quantiser when the table has
 * a record for it. The quantiser is one process-wide function pointer, which has to be installed
 * before a kernel meets such a record. fakes_intermediate makes the same lookup without a value,
 * so a kernel can learn beforehand whether quant_intermediate will alter one.
 */
#include "vexa/op_extensions/intermediates.h"

#include <atomic>

#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa {

namespace kernels {

namespace {
std::atomic<IntermediateFake> g_intermediate_fake{nullptr};
}  // namespace

void set_intermediate_fake(IntermediateFake fake) { g_intermediate_fake.store(fake); }

}  // namespace kernels

namespace op_ext_detail {

namespace {

// The record of the name in `attr`, none when the name is missing or the table lacks it.
const QuantRecord* record_of(const QuantTab* quant_tab, const std::optional<std::string>& name) {
  if (!quant_tab || !name) return nullptr;
  const auto it = quant_tab->find(*name);
  return it == quant_tab->end() ? nullptr : &it->second;
}

kernels::IntermediateFake installed_fake(const onnx::NodeProto& node, const std::string& name) {
  // Loaded once, so the pointer tested is the pointer returned even if another thread installs a
  // different one meanwhile.
  const kernels::IntermediateFake fake = kernels::g_intermediate_fake.load();
  if (!fake)
    fail("{}: the quantisation table holds a record of its internal tensor '{}', but no fake quantiser is installed",
         node_what(node), name);
  return fake;
}

}  // namespace

std::optional<std::string> intermediate_name(const IRGraph& ir, const onnx::NodeProto& node, const char* attr) {
  const AttrValue v = ir.get_attr(node, attr);
  if (is_none(v)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  fail("{}: the attribute '{}' names an internal tensor and must be a text, not {}", node_what(node), attr,
       attr_repr(v));
}

bool fakes_intermediate(const IRGraph& ir, const onnx::NodeProto& node, std::initializer_list<const char*> attrs,
                        const QuantTab* quant_tab) {
  bool any = false;
  for (const char* attr : attrs) {
    const std::optional<std::string> name = intermediate_name(ir, node, attr);
    if (!record_of(quant_tab, name)) continue;
    // Called only for its error when no quantiser is installed; the loop runs on after a hit so
    // that every attribute gets this check.
    installed_fake(node, *name);
    any = true;
  }
  return any;
}

Array quant_intermediate(const IRGraph& ir, const onnx::NodeProto& node, const char* attr, const Array& value,
                         OrderedMap<std::string, Array>* inters, const QuantTab* quant_tab) {
  const std::optional<std::string> name = intermediate_name(ir, node, attr);
  // Recorded before quantisation, so calibration sees the raw value even when the table already
  // holds a record.
  if (inters) inters->insert_or_assign(name.value_or(std::string()), value);
  const QuantRecord* record = record_of(quant_tab, name);
  if (!record) return value;
  // A record is found only through a name, so `name` holds a value here.
  const kernels::IntermediateFake fake = installed_fake(node, *name);
  Array q = naming_node(node, [&] { return fake(value, *record); });
  return q.dtype() == DType::float32 ? q : q.astype(DType::float32);
}

}  // namespace op_ext_detail

}  // namespace vexa
