/*
 * Runs a model one layer at a time, each layer in its own session, and passes layer outputs
 * through the formats of their records before later layers read them. build_layer_sessions makes
 * the sessions while a layer's fake-quantised constants stand in the graph, and puts the graph's
 * own back after each layer. plan_layers then resolves records and value names into slots, and
 * run_layers walks the layers over those slots: gather inputs, run, store outputs, call hooks,
 * free. The helpers in run_detail are shared with the joined graph run, so that both store a value
 * by the same steps. The rest prepares graph inputs: their float ceiling, saturation, quantisation
 * and batch layout.
 */
#include "vexa/simulator/layer_run.h"
#include "vexa/simulator/run_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "support/error.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/progress.h"

namespace vexa {

// The environment is read at each call, and only the exact text "1" turns dumping on; an unset
// variable or "true" does not.
bool dump_q_requested() {
  const char* v = std::getenv("DUMP_Q");
  return v && std::string_view(v) == "1";
}

// Takes the extremes of an output before its rounding and keeps the first output of each kind.
// Calls must come in the order the layers run, because after_rounded depends on `rounded` having
// been set by an earlier call.
void Float16Watch::note(int64_t position, const std::string& tensor, const FloatExtremes& before) {
  if (before.nan || std::isinf(before.min) || std::isinf(before.max)) {
    if (!not_finite) not_finite = Escape{position, tensor, 0.0};
    // The test reads `rounded` from earlier calls, so the list holds only outputs met after
    // float16 had already made an inf. The cap bounds what a long run collects.
    if (rounded && after_rounded.size() < kZeroedKept) after_rounded.push_back(Escape{position, tensor, 0.0});
    return;
  }
  // From here on both extremes are finite, so `rounded` means a finite value that the rounding
  // takes to inf. With min -3 and max 2 the magnitude reached is 3.
  const double reached = std::max(std::abs(double(before.min)), std::abs(double(before.max)));
  if (reached >= kFloat16RoundsToInf && !rounded) rounded = Escape{position, tensor, reached};
  if (reached > 0 && reached < kFloat16FewDigits && !faded) faded = Escape{position, tensor, reached};
  // A magnitude of exactly 0 means that the output was all zeros before the rounding, so it is
  // listed apart from `faded`, which needs a value above 0.
  if (reached == 0 && zeroed.size() < kZeroedKept) zeroed.push_back(Escape{position, tensor, 0.0});
}

namespace {

// A value through its record's format, in its own storage when nothing else holds it; a
// format fake quantisation does not know is an error. `dump`: the dump switch (none: DUMP_Q).
Array fake_value(Array value, const QuantRecord& par, const std::string& name, const IRGraph& ir, bool can_dump,
                 std::optional<bool> dump) {
  if (!fake_tensor_in_place(value, &par, nullptr, &ir, 1.0, can_dump, dump))
    fail("The quantisation record of '{}' names a format that cannot be simulated", name);
  return value;
}

bool symmetric(const QuantRecord* par) { return par && !par->empty() && text_is(*par, qkey::qmode, qval::symmetric); }

// The plan holds its own copy of the record, so it does not depend on the table's entry staying in
// place.
LayerPlan::Record held_record(const QuantRecord* r) { return r ? std::make_shared<const QuantRecord>(*r) : nullptr; }

}  // namespace

namespace run_detail {

// The pointer leads into the table itself and holds only as long as the table keeps that entry;
// null means that the name has no record.
const QuantRecord* record_of(const QuantTab& quant_tab, const std::string& name) {
  const auto it = quant_tab.find(name);
  return it == quant_tab.end() ? nullptr : &it->second;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return !names.empty() && std::find(names.begin(), names.end(), name) != names.end();
}

// Sample `i` of a batch-first array: the array without its first axis, as a view.
Array sample_of(const Array& a, int64_t i) {
  // An array without axes has no samples to pick, so it is reported as having size 0 instead of
  // reading a first dimension that is not there.
  if (a.ndim() == 0 || a.shape()[0] <= i)
    fail("index {} is out of bounds for axis 0 with size {}", i, a.ndim() == 0 ? 0 : a.shape()[0]);
  const Shape rest(a.shape().begin() + 1, a.shape().end());
  const size_t bytes = static_cast<size_t>(shape_size(rest)) * a.itemsize();
  // The view shares the buffer and only moves the offset. For float32 of shape {4, 3, 2} a sample
  // is 3 * 2 * 4 = 24 bytes, so sample 2 starts 48 bytes after the array's own offset.
  return Array(a.dtype(), rest, a.buffer(), a.offset() + static_cast<size_t>(i) * bytes);
}

// Cuts sample i out of each input, runs `once` on the cuts and copies the results into arrays with
// a leading axis of n. Sample 0 settles the number, types and shapes of the results, and the later
// ones must fit them.
std::vector<Array> sample_by_sample(int64_t n, const std::vector<Array>& inputs,
                                    const std::function<std::vector<Array>(const std::vector<Array>&)>& once,
                                    const std::string& what) {
  std::vector<Array> out;
  std::vector<Array> one(inputs.size());
  for (int64_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < inputs.size(); ++k) one[k] = sample_of(inputs[k], i);
    const std::vector<Array> out_ = once(one);
    if (i == 0)
      for (const Array& r : out_) {
        // With n = 4 a result of shape {1, 10} gets room for {4, 1, 10}, the same layout
        // as_samples gives the inputs, so it can be cut again for the next layer.
        Shape s{n};
        s.insert(s.end(), r.shape().begin(), r.shape().end());
        out.push_back(Array::uninitialized(r.dtype(), s));
      }
    for (size_t k = 0; k < out_.size(); ++k) {
      if (k >= out.size()) fail("sample {} of {} gave more results than sample 0", i, what);
      Array& dst = out[k];
      const Array& src = out_[k];
      // Equal types and a byte count that is exactly one n-th of the destination keep the copy
      // below inside the slice of sample i.
      if (src.dtype() != dst.dtype() || static_cast<size_t>(src.nbytes()) * static_cast<size_t>(n) != dst.nbytes())
        fail("sample {} of {} gave a result of another shape or type than sample 0", i, what);
      std::memcpy(static_cast<std::byte*>(dst.mutable_raw()) + static_cast<size_t>(i) * src.nbytes(), src.raw(),
                  src.nbytes());
    }
  }
  return out;
}

// Settles ahead of the run how an output is stored, so that store_form looks up no records. An
// output that is skipped, has no record or belongs to a run without fake quantisation gets a plan
// without `par`.
LayerPlan::Output plan_output(const IRGraph& ir, const QuantTab& quant_tab, const std::string& name, bool fake,
                              const std::vector<std::string>& skip_fake) {
  LayerPlan::Output o;
  o.par = held_record(fake && !listed(skip_fake, name) ? record_of(quant_tab, name) : nullptr);
  if (!o.par) return o;
  o.scalar = fake_scalar(*o.par);
  if (!text_is(*o.par, qkey::qmode, qval::use_mean_std)) {
    // Where the record has a qmode_dtype it decides, and its dtype is not looked at.
    const Value* dtype = find_key(*o.par, has_key(*o.par, qkey::qmode_dtype) ? qkey::qmode_dtype : qkey::dtype);
    o.float_kept = dtype && dtype->is_text() && dtype->as_text() == "float32";
    const std::vector<const onnx::NodeProto*> made_by = ir.pre_nodes(name);
    // Only an integer format needs this mark: 0/0 gives NaN, for which an integer has no code, so
    // store_form makes it zero first.
    o.quotient = dtype && dtype->is_text() && is_quant_dtype(dtype->as_text()) && !made_by.empty() &&
                 made_by[0]->op_type() == "Div";
  }
  return o;
}

// Only NaN is replaced. An infinity, such as the result of 1/0, stays as it is for the
// quantisation that follows.
void zero_undefined_quotients(std::span<float> values) {
  for (float& v : values)
    if (std::isnan(v)) v = 0.0f;
}

// Gives the record for re-quantising a value as a layer reads it, which comes on top of the
// storing of that value when it was made. Null, for no record, another mode or a run without fake
// quantisation, means that the value is read as stored.
LayerPlan::Record input_record(const QuantTab& quant_tab, const std::string& name, bool fake) {
  const QuantRecord* par = fake ? record_of(quant_tab, name) : nullptr;
  if (!symmetric(par)) return nullptr;
  // The symmetric parameters come from the range as the device model holds it, in float32.
  QuantRecord held = *par;
  for (std::string_view key : {qkey::min, qkey::max})
    if (has_key(held, key)) {
      std::vector<double> v = get_reals(held, key, name);
      // The trip through float changes the number: 0.1 becomes about 0.10000000149. The change is
      // made in a copy, so the table keeps its range.
      for (double& x : v) x = static_cast<float>(x);
      set_reals(held, key, v);
    }
  return std::make_shared<const QuantRecord>(std::move(held));
}

// Stores a fresh output in its record's format, trying the cheap cases first: a float32 kept as it
// is, then one scale and zero point, then the general path. The order matters, since NaN quotients
// must be zero before either quantising path sees them.
void store_form(Array& value, const LayerPlan::Output& o, const std::string& name, const IRGraph& ir, bool dumping,
                Float16Watch* watch, int64_t position) {
  // While dumping, even a value that would not change goes on to the general path, because that is
  // where it can be saved.
  if (o.float_kept && !dumping && value.dtype() == DType::float32) return;
  if (o.quotient && value.dtype() == DType::float32) {
    const std::span<const float> v = value.values<float>();
    // The values are scanned before anything is written, so that a buffer shared with other
    // holders is copied only when there is a NaN to replace.
    if (std::any_of(v.begin(), v.end(), [](float x) { return std::isnan(x); })) {
      if (!value.writable_alone()) value = value.copy();
      zero_undefined_quotients(value.mutable_values<float>());
    }
  }
  // The short path saves nothing, so it is closed while dumping.
  if (o.scalar && !dumping) {
    fake_scalar_in_place(value, *o.scalar);
  } else if (o.par && watch) {
    // Stays empty unless the call fills it with the extremes it met, and the watch is then not
    // told of this output.
    std::optional<FloatExtremes> seen;
    if (!fake_tensor_in_place(value, o.par.get(), seen, &ir, dumping, dumping))
      fail("The quantisation record of '{}' names a format that cannot be simulated", name);
    if (seen) watch->note(position, name, *seen);
  } else if (o.par) {
    // The value is moved in and back out, so that this call adds no second holder and the work can
    // be done in its own storage.
    value = fake_value(std::move(value), *o.par, name, ir, dumping, dumping);
  }
}

}  // namespace run_detail

using namespace run_detail;

// Rewrites the declared batch of a layer's inputs and outputs to 1. With n = 4, {4, 3, 8} becomes
// {1, 3, 8}, while a symbolic first dimension or one of another size stays.
void declare_one_sample(onnx::ModelProto& layer, int64_t n) {
  onnx::GraphProto& g = *layer.mutable_graph();
  std::unordered_set<std::string> inits;
  for (const onnx::TensorProto& t : g.initializer()) inits.insert(t.name());
  auto one = [&](onnx::ValueInfoProto& vi) {
    // Constants may also be listed among the inputs; their first dimension belongs to their data
    // and must stay, even where it happens to equal n.
    if (inits.count(vi.name()) || !vi.type().has_tensor_type() || !vi.type().tensor_type().has_shape()) return;
    auto* shape = vi.mutable_type()->mutable_tensor_type()->mutable_shape();
    if (shape->dim_size() > 0 && shape->dim(0).has_dim_value() && shape->dim(0).dim_value() == n)
      shape->mutable_dim(0)->set_dim_value(1);
  };
  for (onnx::ValueInfoProto& vi : *g.mutable_input()) one(vi);
  for (onnx::ValueInfoProto& vi : *g.mutable_output()) one(vi);
}

namespace {

// fake_weight_bias with its result built in `arr_bak`, each entry made before its constant
// is replaced, so that a failure part way leaves what to put back.
void fake_weight_bias_into(IRGraph& ir, onnx::ModelProto& layer, const QuantTab& quant_tab,
                           const FakeWeightOptions& options, OrderedMap<std::string, Array>& arr_bak) {
  onnx::GraphProto& g = *layer.mutable_graph();
  // The pages of the weights read (where they are a file's: the compiler input's, the board's)
  // leave the process once their copies are made, so that the weights and their
  // fake-quantised copies are not all held at once.
  // Held weakly: a buffer that no array holds any more (a constant's decoded copy, a weight
  // replaced by its fake copy) is gone and has no pages to drop.
  std::unordered_map<const Buffer*, std::weak_ptr<const Buffer>> read;
  // The destructor does the dropping, so it also happens when an exception ends the loop. `read`
  // is declared first and therefore still exists at that point.
  const struct DropRead {
    std::unordered_map<const Buffer*, std::weak_ptr<const Buffer>>& pages;
    ~DropRead() {
      for (const auto& [_, weak] : pages)
        if (const std::shared_ptr<const Buffer> b = weak.lock()) b->drop_resident_pages();
    }
  } drop_read{read};
  std::unordered_set<std::string> taken;  // handed to take_unstored: their messages hold no data
  for (const onnx::NodeProto& node : g.node()) {
    for (onnx::TensorProto& c : *g.mutable_initializer()) {
      const QuantRecord* par = record_of(quant_tab, c.name());
      if (!par || listed(options.skip_fake, c.name()) || taken.count(c.name())) continue;
      const std::optional<Array> arr = ir.get_array(&c);
      if (!arr) continue;
      read.insert_or_assign(arr->buffer().get(), arr->buffer());
      if (arr->size() == 0) {
        VEXALog::w(fmt::format("The size of constant '{}' of the '{}'({}) node is zero!", c.name(), node.name(),
                               node.op_type()));
        continue;
      }
      // The entry is made even when the constant turns out to stay as it is. build_graph_run takes
      // an entry here as the sign that a constant has a record and moves its data out of the
      // layer.
      arr_bak.insert_or_assign(c.name(), *arr);
      const std::optional<Array> fake = fake_tensor(*arr, par, &node, &ir);
      // A constant that its format leaves bit for bit as it is (codes read back from a device
      // model, a weight stored rounded) stays the array it is, shared, with no copy.
      if (fake && fake->equals(*arr)) {
        if (options.on_fake) options.on_fake(c.name(), *arr, *fake);
        continue;
      }
      bool set = false;
      // Only constants whose data is not in the graph's initializer_dat can be handed over; the
      // others are replaced in the graph, where restore_weight_bias finds them again.
      if (fake && options.take_unstored && !(ir.initializer_dat && ir.initializer_dat->count(c.name()))) {
        // float32 results of a float16 (or integer) constant: the constant's own type.
        if (fake->shape() == arr->shape()) {
          options.take_unstored(c.name(), fake->dtype() == arr->dtype() ? *fake : fake->astype(arr->dtype()));
          drop_data(c);
          taken.insert(c.name());
          set = true;
        }
      } else {
        set = fake && ir.set_array(c, *fake);
        // A refused result of another type is tried once more in the constant's own type before
        // the constant is given up as unquantised.
        if (fake && !set && fake->dtype() != arr->dtype()) set = ir.set_array(c, fake->astype(arr->dtype()));
      }
      if (!set) {
        VEXALog::w(
            fmt::format("The fake-quantised value of constant '{}' of the '{}'({}) node does not fit it{}: the "
                        "constant stays unquantised!",
                        c.name(), node.name(), node.op_type(),
                        fake ? fmt::format(" (shape {}, {})", shape_str(fake->shape()), dtype_name(fake->dtype()))
                             : std::string(" (its record names no format to simulate)")));
        continue;
      }
      // The callback comes after the replacement has worked, and it gets the result as computed,
      // which may be float32 even where the constant was stored in its own type.
      if (options.on_fake) options.on_fake(c.name(), *arr, *fake);
    }
  }
}

}  // namespace

// The caller has to pass the returned arrays to restore_weight_bias. When an exception leaves this
// function they are lost, which is why FakeWeightScope builds them in a member instead.
OrderedMap<std::string, Array> fake_weight_bias(IRGraph& ir, onnx::ModelProto& layer, const QuantTab& quant_tab,
                                                const FakeWeightOptions& options) {
  OrderedMap<std::string, Array> arr_bak;
  fake_weight_bias_into(ir, layer, quant_tab, options, arr_bak);
  return arr_bak;
}

// Puts back only what the graph holds in initializer_dat. A constant whose data was in the layer's
// own message is left as it is, and a name gone from the map is not added again.
void restore_weight_bias(IRGraph& ir, const onnx::ModelProto& layer, const OrderedMap<std::string, Array>& arr_bak) {
  if (arr_bak.empty() || !ir.initializer_dat) return;
  for (const onnx::TensorProto& c : layer.graph().initializer()) {
    const auto bak = arr_bak.find(c.name());
    if (bak == arr_bak.end()) continue;
    const auto held = ir.initializer_dat->find(c.name());
    if (held != ir.initializer_dat->end()) held->second = bak->second;  // the very array read before
  }
}

FakeWeightScope::FakeWeightScope(IRGraph& ir, onnx::ModelProto& layer, const QuantTab& quant_tab,
                                 const FakeWeightOptions& options)
    : ir_(ir), layer_(layer) {
  // A constructor that throws gets no destructor call, so the constants replaced so far have to be
  // put back here.
  try {
    fake_weight_bias_into(ir, layer, quant_tab, options, arr_bak_);
  } catch (...) {
    restore_weight_bias(ir_, layer_, arr_bak_);  // the constants replaced before the failure
    throw;
  }
}

FakeWeightScope::~FakeWeightScope() { restore_weight_bias(ir_, layer_, arr_bak_); }

namespace {

// The records are listed in the order of the session's inputs and outputs, so position k in the
// plan and in the session mean the same tensor.
LayerPlan::Layer plan_layer(const IRGraph& ir, const Session& sess, const QuantTab& quant_tab, bool fake,
                            const std::vector<std::string>& skip_fake) {
  LayerPlan::Layer layer;
  for (const session::TensorDesc& inp : sess.get_inputs())
    layer.input_records.push_back(input_record(quant_tab, inp.name, fake));
  for (const session::TensorDesc& out : sess.get_outputs())
    layer.outputs.push_back(plan_output(ir, quant_tab, out.name, fake, skip_fake));
  return layer;
}

// One layer's results for its gathered inputs (a symmetric record applied per the plan):
// one run, or one per sample of an expanded batch put back together.
std::vector<Array> layer_results(const IRGraph& ir, const Session& sess, std::vector<Array>& feed,
                                 const QuantTab& quant_tab, bool fake) {
  // Without fake quantisation the session is given an empty table, so that no record can influence
  // its run.
  const QuantTab no_records;
  const QuantTab* run_tab = fake ? &quant_tab : &no_records;

  if (ir.expand_batch_size <= 1) return sess.run_inputs(feed, run_tab);
  return sample_by_sample(
      ir.expand_batch_size, feed, [&](const std::vector<Array>& one) { return sess.run_inputs(one, run_tab); },
      fmt::format("layer '{}'", sess.get_node0_name()));
}

// The input a layer takes: a symmetric record re-quantises it for the layer it names.
Array layer_input(const IRGraph& ir, const Session& sess, const Array& value, const LayerPlan::Record& par) {
  // The re-quantised array goes to this layer alone; the stored value is unchanged for its other
  // readers.
  return par ? simu_symmetric(value, ir, par.get(), sess) : value;
}

// One layer's run by its plan over a feature map; `dumping`: fake quantisation saves what it
// converts.
void run_layer(const IRGraph& ir, const Session& sess, const LayerPlan::Layer& plan, FeatureMap& feature_map,
               const QuantTab& quant_tab, bool fake, bool dumping) {
  std::vector<Array> feed;
  const auto& inputs = sess.get_inputs();
  feed.reserve(inputs.size());
  for (size_t k = 0; k < inputs.size(); ++k) {
    const auto it = feature_map.find(inputs[k].name);
    if (it == feature_map.end())
      fail("The input '{}' of layer '{}' has not been computed", inputs[k].name, sess.get_node0_name());
    feed.push_back(layer_input(ir, sess, it->second, plan.input_records[k]));
  }
  std::vector<Array> out = layer_results(ir, sess, feed, quant_tab, fake);
  const auto& descs = sess.get_outputs();
  for (size_t k = 0; k < out.size() && k < descs.size(); ++k) {
    const std::string& name = descs[k].name;
    // A value already in the map wins over the computed one, so a caller can set a layer's output
    // beforehand.
    if (feature_map.contains(name)) continue;
    store_form(out[k], plan.outputs[k], name, ir, dumping);
    feature_map.emplace(name, std::move(out[k]));
  }
}

}  // namespace

// Needs all sessions present, because their input and output names are what it resolves. Each name
// gets one slot, so that the run addresses values by index and not by looking up strings.
LayerPlan plan_layers(const IRGraph& ir, const SessionList& sessions, const QuantTab& quant_tab,
                      const LayerRunOptions& options) {
  LayerPlan plan;
  plan.fake = options.fake;
  plan.skip_fake = options.skip_fake;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!sessions[i]) fail("The session of layer {} was dropped after its run", i);
    plan.layers.push_back(plan_layer(ir, *sessions[i], quant_tab, options.fake, options.skip_fake));
  }
  const std::unordered_set<std::string> graph_inputs(ir.inputs.begin(), ir.inputs.end());
  plan.graph_inputs.resize(sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i)
    for (size_t k = 0; k < sessions[i]->get_inputs().size(); ++k)
      if (graph_inputs.count(sessions[i]->get_inputs()[k].name)) plan.graph_inputs[i].push_back(k);
  auto slot = [&](const std::string& name) {
    // The size before insertion is the index of the next new name. If layer 0 reads x and writes
    // y, they get 0 and 1; a layer 1 that reads y and writes z then gets 1 and 2.
    const auto [it, added] = plan.slot_of.try_emplace(name, plan.slot_names.size());
    if (added) plan.slot_names.push_back(name);
    return it->second;
  };
  for (size_t i = 0; i < sessions.size(); ++i) {
    LayerPlan::Layer& layer = plan.layers[i];
    for (const session::TensorDesc& d : sessions[i]->get_inputs()) layer.in_slots.push_back(slot(d.name));
    for (const session::TensorDesc& d : sessions[i]->get_outputs()) layer.out_slots.push_back(slot(d.name));
  }
  // Names that no session reads or writes have no slot, so there is nothing to free for them.
  for (size_t i = 0; i < sessions.size() && i < ir.can_frees.size(); ++i)
    for (const std::string& name : ir.can_frees[i])
      if (const auto it = plan.slot_of.find(name); it != plan.slot_of.end()) plan.layers[i].frees.push_back(it->second);
  return plan;
}

// Null stands both for a name without a slot and for a slot that is empty, not yet computed or
// already freed.
const Array* LayerValues::find(const std::string& name) const {
  const auto it = plan_.slot_of.find(name);
  return it == plan_.slot_of.end() || !slots_[it->second] ? nullptr : &*slots_[it->second];
}

const Array* LayerValues::output(size_t k) const {
  const std::vector<size_t>& out = plan_.layers[layer_].out_slots;
  return k < out.size() && slots_[out[k]] ? &*slots_[out[k]] : nullptr;
}

// Visits the values present in slot order, the order in which the plan first met their names.
void LayerValues::each(const std::function<void(const std::string&, const Array&)>& f) const {
  for (size_t s = 0; s < slots_.size(); ++s)
    if (slots_[s]) f(plan_.slot_names[s], *slots_[s]);
}

// Plans the layer anew at each call, which suits single layers; run_layers reuses one plan. Saving
// needs can_dump as well as the switch, and DUMP_Q counts only where `dump` is not given.
void infer_by_sess(const IRGraph& ir, const Session& sess, FeatureMap& feature_map, const QuantTab& quant_tab,
                   bool fake, bool can_dump, const std::vector<std::string>& skip_fake, std::optional<bool> dump) {
  run_layer(ir, sess, plan_layer(ir, sess, quant_tab, fake, skip_fake), feature_map, quant_tab, fake,
            can_dump && dump.value_or(dump_q_requested()));
}

// An input that nothing reads also gives true, since no reader is a conversion.
bool enters_as_float16(const IRGraph& ir, const std::string& input) {
  const auto readers = ir.next_nodes(input);
  return std::none_of(readers.begin(), readers.end(),
                      [](const onnx::NodeProto* n) { return n->op_type() == "uxDtypeCast"; });
}

namespace {

// The ceiling of the float type a record stores its tensor in, none for other formats.
std::optional<FloatCeiling> record_ceiling(const QuantRecord* par) {
  if (!par || par->empty() || text_is(*par, qkey::qmode, qval::use_mean_std)) return std::nullopt;
  const std::optional<std::string> dtype =
      find_text(*par, has_key(*par, qkey::qmode_dtype) ? qkey::qmode_dtype : qkey::dtype);
  if (dtype == "float16") return FloatCeiling{"float16", kFloat16Largest};
  if (dtype == "bfloat16") return FloatCeiling{"bfloat16", kBfloat16Largest};
  if (dtype == "tfloat32") return FloatCeiling{"tfloat32", kTfloat32Largest};
  return std::nullopt;
}

}  // namespace

// The input's own record decides first. Without one, or with a float32 one, the ceiling comes from
// the conversions that read the input, and a single reader that is no conversion to a limited
// float type means no ceiling.
std::optional<FloatCeiling> input_float_ceiling(const IRGraph& ir, const QuantTab& quant_tab, const std::string& input,
                                                const QuantRecord* par) {
  if (const std::optional<FloatCeiling> own = record_ceiling(par)) return own;
  if (par && !par->empty() && !text_is(*par, qkey::dtype, "float32")) return std::nullopt;
  const std::vector<const onnx::NodeProto*> readers = ir.next_nodes(input);
  std::optional<FloatCeiling> widest;
  for (const onnx::NodeProto* n : readers) {
    if (n->op_type() != "uxDtypeCast" || n->output_size() < 1) return std::nullopt;
    const std::optional<FloatCeiling> c = record_ceiling(record_of(quant_tab, n->output(0)));
    if (!c) return std::nullopt;
    // The widest range wins, so that nothing is clipped that one of the readers can hold: with
    // float16 and bfloat16 conversions, 70000 is beyond the first but must reach the second
    // unchanged.
    if (!widest || c->largest > widest->largest) widest = c;
  }
  return widest;
}

// Clips finite values beyond the ceiling and returns the message about it, or none when nothing
// changed. Infinities and NaN of the input stay as they are.
std::optional<std::string> saturate_float_input(Array& img, const FloatCeiling& ceiling, std::string_view name) {
  if (img.dtype() != DType::float32 || img.size() == 0) return std::nullopt;
  const FloatExtremes e = float_extremes(img.data<float>(), img.size());
  const auto largest = static_cast<float>(ceiling.largest);
  // Most of the cost is saved here when the extremes are in range; a NaN forces the full scan,
  // since other values may still be too large.
  if (!e.nan && e.min >= -largest && e.max <= largest) return std::nullopt;
  const float* x = img.data<float>();
  int64_t count = 0;
  float reached = 0;
  bool below = false, above = false;
  for (int64_t i = 0; i < img.size(); ++i)
    if (std::isfinite(x[i]) && std::abs(x[i]) > largest) {
      ++count;
      if (std::abs(x[i]) > std::abs(reached)) reached = x[i];
      (x[i] < 0 ? below : above) = true;
    }
  if (count == 0) return std::nullopt;
  // The copy is made only once a value is known to need clipping, so that the caller's other
  // holders of the buffer never see the change.
  if (!img.writable_alone()) img = img.copy();
  float* y = img.mutable_data<float>();
  // With a ceiling of 65504, -70000 becomes -65504 and 1e6 becomes 65504.
  for (int64_t i = 0; i < img.size(); ++i)
    if (std::isfinite(y[i]) && std::abs(y[i]) > largest) y[i] = std::copysign(largest, y[i]);
  const std::string top = fmt::format("{:.6g}", ceiling.largest);
  const std::string taken = below && above ? fmt::format("-{} or {}", top, top) : below ? "-" + top : top;
  return fmt::format(
      "The input '{}' holds {} of {} values beyond {} (magnitudes up to {}), the largest {:.6g}: each is taken as {}, "
      "{}'s largest value of its sign, not as an infinity.",
      name, count, img.size(), ceiling.type, top, reached, taken, ceiling.type);
}

// Inserts an axis of 1 behind the batch, so that a sample cut by sample_of keeps a batch axis: {4,
// 3, 8} becomes {4, 1, 3, 8}, and each sample is {1, 3, 8}, as declare_one_sample declares it.
Array as_samples(Array a, int64_t n) {
  if (n <= 1) return a;
  Shape s = a.shape();
  s.insert(s.begin() + (s.empty() ? 0 : 1), 1);
  return a.reshape(s);
}

Array quantize_graph_input(Array img, const QuantRecord* par, std::string_view dtype, const IRGraph& ir, bool can_dump,
                           std::optional<bool> dump) {
  if (!par || par->empty()) return img;
  // An int8 or uint8 input already holds codes, so it is turned back into float32 values instead
  // of being quantised.
  if (dtype == "int8" || dtype == "uint8") return dequant_tensor(img, *par, "float32", dtype);
  return fake_value(std::move(img), *par, find_text(*par, qkey::name).value_or(""), ir, can_dump, dump);
}

// Prepares the short ways for repeated inputs. `folded` is preferred and `scalar` is set only
// without it; with neither, or for int8 and uint8 codes, the run takes the general path.
GraphInputPlan plan_graph_input(const QuantRecord* par, std::string_view dtype) {
  GraphInputPlan plan;
  plan.dtype = dtype;
  if (!par || par->empty()) return plan;
  plan.par = std::make_shared<const QuantRecord>(*par);
  if (dtype == "int8" || dtype == "uint8") return plan;
  plan.folded = folded_scalar(*par);
  // fake_tensor hands a record with an empty scale or zero point list back as it is.
  bool lists = false;
  // A record whose lists cannot be examined is no error at this point: `lists` stays false and the
  // general path deals with the record when an input comes.
  try {
    lists = !is_empty_list(*par, qkey::scale) && !is_empty_list(*par, qkey::zero_point);
  } catch (const std::exception&) {
  }
  if (!plan.folded && lists) plan.scalar = fake_scalar(*par);
  return plan;
}

Array quantize_graph_input(Array img, const GraphInputPlan& plan, const IRGraph& ir, bool dumping) {
  if (!dumping) {
    // The folded form can decline an array; the call then goes on to the general path below, as
    // `scalar` is not set beside `folded`.
    if (plan.folded && folded_scalar_in_place(img, *plan.folded)) return img;
    if (plan.scalar) {
      fake_scalar_in_place(img, *plan.scalar);
      return img;
    }
  }
  return quantize_graph_input(std::move(img), plan.par.get(), plan.dtype, ir, dumping, dumping);
}

RecycledStorage::~RecycledStorage() {
  // Only blocks waiting for reuse are freed here; those handed out by take and not given back are
  // not in the list.
  for (const auto& [data, nbytes] : free_) std::free(data);
}

// Reuses a block only when its size matches exactly. Its old contents are not cleared, so the
// caller must write before it reads.
std::byte* RecycledStorage::take(size_t nbytes, uint64_t& tag) {
  tag = 0;
  {
    std::lock_guard guard(mu_);
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if (it->second == nbytes) {
        std::byte* data = it->first;
        free_.erase(it);
        return data;
      }
  }
  // Reached after the lock is released, so a slow allocation does not hold up other threads.
  void* data = std::aligned_alloc(64, nbytes);
  if (!data) throw std::bad_alloc();
  return static_cast<std::byte*>(data);
}

// Keeps at most keep_ blocks and drops the oldest. With keep_ = 2 and A, B waiting, giving back C
// frees A and leaves B, C; with keep_ = 0 the block itself is freed.
void RecycledStorage::give_back(std::byte* data, size_t nbytes, uint64_t) noexcept {
  std::byte* dropped = data;
  if (keep_ > 0) {
    std::lock_guard guard(mu_);
    if (free_.size() < keep_) {
      dropped = nullptr;
    } else {
      dropped = free_.front().first;
      free_.erase(free_.begin());
    }
    free_.emplace_back(data, nbytes);  // within the capacity reserved
  }
  std::free(dropped);
}

SessionList build_layer_sessions(IRGraph& ir, const QuantTab& quant_tab, const LayerSessionOptions& options) {
  IRLayers layers = ir.create_ir_layers({.log = options.log, .dynamic_idx = options.dynamic_idx});
  std::optional<ProgressBar> bar;
  if (!options.progress.empty()) bar.emplace(options.progress, static_cast<int64_t>(layers.ir_layers.size()));
  SessionList sessions;
  sessions.reserve(layers.ir_layers.size());
  // The layers run one after another: one arena serves them all.
  const auto arena = std::make_shared<session::ActivationArena>();
  for (onnx::ModelProto& layer : layers.ir_layers) {
    if (ir.expand_batch_size > 1) declare_one_sample(layer, ir.expand_batch_size);
    {
      // The session must be built inside this scope, while the graph holds the fake values. The
      // scope must also end before the layer is emptied below, because the constants to restore
      // are found by the layer's own list.
      std::optional<FakeWeightScope> fake;
      if (options.fake) fake.emplace(ir, layer, quant_tab, options.fake_weight);
      sessions.push_back(std::make_shared<Session>(ir, layer, false, arena));
    }
    layer = onnx::ModelProto();
    if (bar) bar->update();
  }
  return sessions;
}

void run_layers(const IRGraph& ir, SessionList& sessions, const QuantTab& quant_tab, FeatureMap& feature_map,
                const LayerRunHooks& hooks, const LayerRunOptions& options) {
  const LayerPlan* plan = options.plan;
  std::optional<LayerPlan> own;
  // Only the switches and the number of layers are compared, so a caller that changes records must
  // make a new plan itself; an old one would go on using its copies.
  if (!plan || plan->fake != options.fake || plan->skip_fake != options.skip_fake ||
      plan->layers.size() != sessions.size())
    plan = &own.emplace(plan_layers(ir, sessions, quant_tab, options));
  const bool dumping = options.can_dump && options.dump.value_or(dump_q_requested());
  // The caller's values that layers read or write move into their slots.
  std::vector<std::optional<Array>> slots(plan->slot_names.size());
  // The names are collected and erased afterwards, since erasing would disturb the loop over the
  // map. If a layer throws, the moved values do not return to the feature map.
  std::vector<std::string> moved;
  for (auto& [name, value] : feature_map)
    if (const auto it = plan->slot_of.find(name); it != plan->slot_of.end()) {
      slots[it->second] = std::move(value);
      moved.push_back(name);
    }
  for (const std::string& name : moved) feature_map.erase(name);

  std::vector<Array> feed;
  for (size_t i = 0; i < sessions.size(); ++i) {
    const Session* sess = sessions[i].get();
    if (!sess) fail("The session of layer {} was dropped after its run", i);
    const LayerPlan::Layer& layer = plan->layers[i];
    if (hooks.before_layer) hooks.before_layer(i);
    // Comes before the inputs are gathered and replaces what the slot held, so a graph input can
    // be made just when its layer needs it.
    if (hooks.graph_input)
      for (size_t k : plan->graph_inputs[i]) slots[layer.in_slots[k]] = hooks.graph_input(i, sess->get_inputs()[k]);
    feed.clear();
    for (size_t k = 0; k < layer.in_slots.size(); ++k) {
      const std::optional<Array>& v = slots[layer.in_slots[k]];
      if (!v)
        fail("The input '{}' of layer '{}' has not been computed", sess->get_inputs()[k].name, sess->get_node0_name());
      feed.push_back(layer_input(ir, *sess, *v, layer.input_records[k]));
    }
    std::vector<Array> out = layer_results(ir, *sess, feed, quant_tab, options.fake);
    feed.clear();  // the inputs' last holders among the layer's own go before its outputs are faked
    for (size_t k = 0; k < out.size() && k < layer.out_slots.size(); ++k) {
      std::optional<Array>& dst = slots[layer.out_slots[k]];
      // A value the caller supplied for this output is kept, and the computed one is neither
      // stored nor reported to the watch.
      if (dst) continue;
      store_form(out[k], layer.outputs[k], sess->get_outputs()[k].name, ir, dumping, options.float16_watch,
                 static_cast<int64_t>(i));
      dst = std::move(out[k]);
    }
    // The hook must run before the frees, as it may look at the inputs that end their use with
    // this layer.
    if (hooks.after_layer) hooks.after_layer(i, *sess, LayerValues(*plan, slots, i));
    for (size_t s : layer.frees) slots[s].reset();
    // Leaves an empty entry in the caller's list, so these sessions cannot run again: the next
    // walk fails on the null check above.
    if (options.infer_once) sessions[i].reset();
  }
  // What was not freed goes back to the caller's map, graph outputs and unused supplied values
  // alike.
  for (size_t s = 0; s < slots.size(); ++s)
    if (slots[s]) feature_map.insert_or_assign(plan->slot_names[s], std::move(*slots[s]));
}

}  // namespace vexa
