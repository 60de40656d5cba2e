// The import of ONNX quantisation annotations: the annotation walk, the derived ranges and
// the removal of what was read.
#include "vexa/vexa_base/annotation_import.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "support/format.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_annotation/annotation_reader.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The keys whose value is the name of an initializer; under any other key the text itself is the
// data. The reading pass and the later pass that spares tensors still named both go by this list.
constexpr std::string_view kTensorKeys[] = {qkey::min, qkey::max, qkey::scale, qkey::zero_point};

bool is_tensor_key(std::string_view key) {
  return std::find(std::begin(kTensorKeys), std::end(kTensorKeys), key) != std::end(kTensorKeys);
}

// Removes the entries `drop` selects, keeping the order of the others.
template <class T, class Pred>
void remove_where(google::protobuf::RepeatedPtrField<T>& list, Pred drop) {
  // Positions below `kept` hold the entries that stay, and each swap sends a dropped one back to a
  // position already visited. Dropping b from a b c d gives a c b d, then a c d b, and the tail is
  // cut. SwapElements exchanges pointers, so the messages keep their addresses, which the
  // address-based predicates of the callers need.
  int kept = 0;
  for (int i = 0; i < list.size(); ++i) {
    if (drop(list.Get(i))) continue;
    if (i != kept) list.SwapElements(i, kept);
    ++kept;
  }
  if (kept < list.size()) list.DeleteSubrange(kept, list.size() - kept);
}

// The value tensors of a record that were single numbers: key -> tensor name.
using ScalarSources = OrderedMap<std::string, std::vector<std::pair<std::string, std::string>>>;

}  // namespace

AnnotationImport import_quant_annotations(IRGraph& ir) {
  AnnotationImport out;
  QuantTab& qat_inf = out.qat_inf;
  // Pointers into the graph's own lists, here and in anns_rm, are matched by address at the
  // removal: until then no message they point to may be deleted.
  std::vector<const onnx::TensorProto*> consts_rm;
  std::vector<std::string> names_rm;
  std::unordered_set<std::string> names_read;
  std::vector<const onnx::TensorAnnotation*> anns_rm;
  ScalarSources scalars;

  for (const onnx::TensorAnnotation& ann : ir.graph().quantization_annotation()) {
    QuantRecord rec;
    std::vector<std::pair<std::string, std::string>> rec_scalars;
    for (const onnx::StringStringEntryProto& e : ann.quant_parameter_tensor_names()) {
      if (!is_tensor_key(e.key())) {
        rec.insert_or_assign(e.key(), e.value());
        continue;
      }
      // A name of no initializer leaves its key out of the record; if that was the scale or the
      // zero point, the entry fails the test below and stays in the list.
      const onnx::TensorProto* tensor = ir.get_const_tensor(e.value());
      if (!tensor) {
        VEXALog::w(
            fmt::format("quantization_anotation value: {} is not existed, please onnx model is valid!", e.value()));
        continue;
      }
      const std::optional<Array> a = ir.get_array(tensor);
      if (!a)
        fail(logged, "The value tensor '{}' of the quantization_annotation of '{}' cannot be read!", e.value(),
             ann.tensor_name());
      rec.insert_or_assign(e.key(), quant_param_value(e.key(), *a));
      if (a->ndim() == 0) rec_scalars.emplace_back(e.key(), e.value());
      // Annotations may share a value tensor (QDQ exporters write one scale for many).
      if (names_read.insert(e.value()).second) {
        consts_rm.push_back(tensor);
        names_rm.push_back(e.value());
      }
    }
    // The tensors of an entry passed over here are already queued for removal; the second walk
    // over the list takes their names out of `gone` again.
    if (!rec.contains(std::string(qkey::scale)) || !rec.contains(std::string(qkey::zero_point))) continue;
    if (text_is(rec, qkey::qcoeff, "1")) out.is_qcoeff = true;
    qat_inf.insert_or_assign(ann.tensor_name(), std::move(rec));
    // Stored even when empty, because refuse_scalar looks the name up with at().
    scalars.insert_or_assign(ann.tensor_name(), std::move(rec_scalars));
    anns_rm.push_back(&ann);
  }

  _adjust_npu_dtype(ir, qat_inf);

  // A single number in place of the per-channel list has no length to pair channels by.
  auto refuse_scalar = [&](const std::string& name, std::string_view key) {
    for (const auto& [k, tensor] : scalars.at(name))
      if (k == key)
        fail(logged,
             "The {} '{}' of the quantization_annotation of '{}' is a single number, expect a list of one value per "
             "channel!",
             key, tensor, name);
  };
  for (auto& [name, rec] : qat_inf) {
    const Value* scale = find_key(rec, qkey::scale);
    if (!scale) continue;
    // A single-number scale is refused whatever the dtype, a single-number zero point only once
    // is_quant_dtype holds, where it is used to derive the range.
    refuse_scalar(name, qkey::scale);
    if (!scale->truthy()) continue;
    const std::string& dtype = get_text(rec, qkey::dtype, name);
    if (!is_quant_dtype(dtype)) continue;
    refuse_scalar(name, qkey::zero_point);
    const std::optional<std::string> qtype = find_text(rec, qkey::qtype, name);
    auto [mn, mx] = get_min_max_from_scale_zp(get_reals(rec, qkey::scale, name), get_ints(rec, qkey::zero_point, name),
                                              dtype, qtype ? std::optional<std::string_view>(*qtype) : std::nullopt);
    // Replaces any min and max that the annotation itself gave.
    set_reals(rec, qkey::min, mn);
    set_reals(rec, qkey::max, mx);
  }

  if (qat_inf.empty()) fail(logged, "Only support onnx model that with 'quantization_annotation' information!");

  // One taken entry with qcoeff is enough to send every node through set_weight.
  if (out.is_qcoeff)
    for (const onnx::NodeProto& node : ir.node()) set_weight(ir, qat_inf, node, true);

  // The value tensors leave the initializers (with their held-apart data) and the graph
  // inputs, the taken entries the annotation list; a value tensor that an entry left in the
  // list names stays with it.
  const std::unordered_set<const onnx::TensorAnnotation*> anns_set(anns_rm.begin(), anns_rm.end());
  // If a taken and an untaken entry both name 's0', it starts out in this set and the loop below
  // erases it, so the untaken entry still finds its tensor.
  std::unordered_set<std::string> gone = std::move(names_read);
  for (const onnx::TensorAnnotation& ann : ir.graph().quantization_annotation()) {
    if (anns_set.count(&ann)) continue;
    for (const onnx::StringStringEntryProto& e : ann.quant_parameter_tensor_names())
      if (is_tensor_key(e.key())) gone.erase(e.value());
  }
  std::unordered_set<const onnx::TensorProto*> consts_set;
  // The names are read through the pointers now, since the messages are deleted with the
  // initializers; names_rm holds copies and still serves afterwards.
  for (const onnx::TensorProto* t : consts_rm)
    if (gone.count(t->name())) consts_set.insert(t);
  remove_where(*ir.graph().mutable_initializer(), [&](const onnx::TensorProto& t) { return consts_set.count(&t) > 0; });
  if (ir.initializer_dat)
    for (const std::string& name : names_rm)
      if (gone.count(name)) ir.initializer_dat->erase(name);
  // ONNX lets an initializer be listed among the graph inputs too; left there without its value,
  // the name would become an input that has to be fed.
  remove_where(*ir.graph().mutable_input(), [&](const onnx::ValueInfoProto& in) { return gone.count(in.name()) > 0; });
  remove_where(*ir.graph().mutable_quantization_annotation(),
               [&](const onnx::TensorAnnotation& a) { return anns_set.count(&a) > 0; });

  for (onnx::NodeProto& node : ir.node()) node.clear_doc_string();

  // With this flag VEXABase::build refuses do_quantization and takes its QAT branch.
  ir.qat = true;
  ir.rebuild();
  if (ir.opt_level == 3)
    VEXALog::w(
        "The QAT model is loaded, but the config.optimization_level = 3, and some performance optimization passes "
        "will affect the accuracy.\n                 If you need more consistent accuracy, you can try changing "
        "config.optimization_level to 2.");
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> weight_activation_dtypes(const IRGraph& ir,
                                                                                           const QuantTab& qat_inf) {
  std::optional<std::string> w, a;
  const std::unordered_set<std::string> consts(ir.consts.begin(), ir.consts.end());
  auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  for (const auto& [name, rec] : qat_inf) {
    // A later record of the same kind overwrites the earlier until both are set: constants of int8
    // and then int4, followed by an int16 activation, give int4 and int16.
    const std::string& dtype = get_text(rec, qkey::dtype, name);
    (consts.count(name) ? w : a) = dtype;
    if (set(w) && set(a)) break;
  }
  return {set(w) ? w : std::nullopt, set(a) ? a : std::nullopt};
}

}  // namespace vexa
