// The proposal's layer sessions and one layer's run over all samples.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "evaluator/layout.h"
#include "support/array_math.h"
#include "support/format.h"
#include "support/thread_pool.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/mixed_planner/mixed_planner.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Puts the graph's held-apart constants back (the very arrays read before) on every way out.
class ConstRestore {
 public:
  explicit ConstRestore(IRGraph& ir) : ir_(ir) {}
  ~ConstRestore() {
    if (!ir_.initializer_dat) return;
    for (const auto& [name, arr] : bak)
      if (const auto held = ir_.initializer_dat->find(name); held != ir_.initializer_dat->end()) held->second = arr;
  }
  ConstRestore(const ConstRestore&) = delete;
  ConstRestore& operator=(const ConstRestore&) = delete;
  OrderedMap<std::string, Array> bak;

 private:
  IRGraph& ir_;
};

const Value& input_key(const Map& rec, const std::string& input, std::string_view key) {
  const auto it = rec.find(std::string(key));
  if (it == rec.end()) fail(logged, "inputs_meta['attrs']['{}'] has no '{}'!", input, key);
  return it->second;
}

std::vector<double> numbers(const Value& v, const std::string& input, std::string_view key) {
  if (v.is_array()) return v.as_array().to_vector<double>();
  std::vector<double> out;
  if (v.is_list() || v.is_tuple())
    for (const Value& x : v.is_list() ? v.as_list() : v.as_tuple()) {
      if (!x.is_number()) break;
      out.push_back(x.as_number());
    }
  if ((!v.is_list() && !v.is_tuple()) || out.size() != (v.is_list() ? v.as_list().size() : v.as_tuple().size()))
    fail(logged, "inputs_meta['attrs']['{}']['{}'] must be a list of numbers, not {}!", input, key, repr(v));
  return out;
}

// Whether fake_tensor with `par` gives the same elements on `v` in either form: element by
// element with one set of parameters, and no message that reads the values in order.
bool order_free(const QuantRecord* par, const Array& v) {
  if (!par || par->empty()) return true;
  if (const Value* qmode = find_key(*par, qkey::qmode);
      qmode && qmode->is_text() && (qmode->as_text() == qval::use_mean_std || qmode->as_text() == qval::fuse_mean_std))
    return false;
  if (fake_scalar(*par)) return true;
  const Value* dtype = find_key(*par, has_key(*par, qkey::qmode_dtype) ? qkey::qmode_dtype : qkey::dtype);
  if (!dtype || !dtype->is_text()) return false;
  const std::string& d = dtype->as_text();
  if (d == "float32" || d == "bfloat16" || d == "tfloat32") return true;
  if (d != "float16" || v.dtype() != DType::float32) return false;
  // The float16 range warning names the extremes in plain order.
  const FloatExtremes e = float_extremes(v.data<float>(), v.size(), kPool);
  return e.nan || (!std::isinf(e.min) && !std::isinf(e.max));
}

void make_plain(session::HeldValue& h) {
  if (!h.channels_last) return;
  h.value = session::from_channels_last(h.value);
  h.channels_last = false;
}

std::string text(const Value& v, const std::string& input, std::string_view key) {
  if (!v.is_text()) fail(logged, "inputs_meta['attrs']['{}']['{}'] must be a str, not {}!", input, key, repr(v));
  return v.as_text();
}

bool identical(const Value& a, const Value& b);

bool identical_items(const std::vector<Value>& a, const std::vector<Value>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), identical);
}

bool identical_maps(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  auto y = b.begin();
  for (const auto& [key, v] : a) {
    if (key != y->first || !identical(v, y->second)) return false;
    ++y;
  }
  return true;
}

// The same value bit for bit, kinds and orders included (== takes 1 for 1.0 and True, 0.0
// for -0.0, and a dict's keys in any order).
bool identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::float_: {
      const double x = a.as_float(), y = b.as_float();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Value::Kind::list: return identical_items(a.as_list(), b.as_list());
    case Value::Kind::tuple: return identical_items(a.as_tuple(), b.as_tuple());
    case Value::Kind::map: return identical_maps(a.as_map(), b.as_map());
    case Value::Kind::array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      return x.dtype() == y.dtype() && x.shape() == y.shape() && std::memcmp(x.raw(), y.raw(), x.nbytes()) == 0;
    }
    default: return a == b;
  }
}

}  // namespace

bool identical_records(const QuantRecord& a, const QuantRecord& b) { return identical_maps(a, b); }

const QuantRecord* DiffTab::find(const std::string& name) const {
  if (const auto it = diff.find(name); it != diff.end()) return &it->second;
  if (!base) return nullptr;
  const auto it = base->find(name);
  return it == base->end() ? nullptr : &it->second;
}

DiffTab diff_tab(const QuantTab& base, const QuantTab& full) {
  DiffTab t;
  if (std::any_of(base.begin(), base.end(), [&](const auto& e) { return !full.contains(e.first); })) {
    t.diff = full;
    return t;
  }
  t.base = &base;
  for (const auto& [name, rec] : full)
    if (const auto b = base.find(name); b == base.end() || !identical_maps(b->second, rec))
      t.diff.insert_or_assign(name, rec);
  return t;
}

DiffTab take_diff(const QuantTab& base, QuantTab& work) {
  bool same_names = base.size() == work.size();
  auto w = work.cbegin();
  for (auto b = base.begin(); same_names && b != base.end(); ++b, ++w) same_names = b->first == w->first;
  if (!same_names) {
    DiffTab t = diff_tab(base, work);
    work = base;
    return t;
  }
  DiffTab t(base);
  auto b = base.begin();
  for (auto& [name, rec] : work) {
    if (!identical_maps(b->second, rec)) {
      t.diff.insert_or_assign(name, rec);
      assign_record(rec, b->second);
    }
    ++b;
  }
  return t;
}

const QuantTab& HybridProposal::empty_tab() {
  static const QuantTab tab;
  return tab;
}

std::unique_ptr<Session> HybridProposal::_gen_sess(onnx::ModelProto& m, const DiffTab& tab, bool forbit_release,
                                                   std::vector<BuildWarning>* warned) {
  if (m.graph().node_size() == 0) fail("The layer model holds no node");
  const onnx::NodeProto& node = m.graph().node(0);
  ConstRestore restore(*ir);
  for (onnx::TensorProto& c : *m.mutable_graph()->mutable_initializer()) {
    const QuantRecord* par = tab.find(c.name());
    if (!par) continue;
    const std::optional<Array> arr = ir->get_array(&c);
    if (!arr) continue;
    restore.bak.insert_or_assign(c.name(), *arr);
    const std::optional<Array> fake = fake_tensor(*arr, par, &node, ir.get());
    bool set = fake && ir->set_array(c, *fake);
    // A float32 result for a constant of another element type: in the constant's own type.
    if (fake && !set && fake->dtype() != arr->dtype()) set = ir->set_array(c, fake->astype(arr->dtype()));
    if (set) continue;
    const std::string w = fmt::format(
        "The fake-quantised value of constant '{}' of the '{}'({}) node does not fit it ({}): the "
        "layer is measured with its float value!",
        c.name(), node.name(), node.op_type(),
        fake ? fmt::format("shape {}, {}", shape_str(fake->shape()), dtype_name(fake->dtype()))
             : std::string("its record names no format to simulate"));
    const std::source_location here = std::source_location::current();
    VEXALog::w(w, true, false, here);
    if (warned) warned->push_back({w, here});
  }
  auto sess = std::make_unique<Session>(*ir, m, forbit_release, arena_, held_forms);
  ++n_sessions;
  return sess;
}

HybridProposal::ConstKey HybridProposal::const_key(size_t i, const DiffTab& tab) const {
  ConstKey key;
  for (const onnx::TensorProto& c : ir_layers.at(i).graph().initializer()) {
    const QuantRecord* par = tab.find(c.name());
    key.push_back(par ? std::optional(*par) : std::nullopt);
  }
  return key;
}

const Session& HybridProposal::layer_session(size_t i, const DiffTab& tab, const ConstKey* known) {
  if (kept_.size() != ir_layers.size()) kept_.resize(ir_layers.size());
  // A given key is copied only into a session built for it.
  ConstKey made;
  if (!known) made = const_key(i, tab);
  const ConstKey& key = known ? *known : made;
  for (const KeptSession& k : kept_[i])
    if (k.key == key) {
      if (!known)
        for (const BuildWarning& w : k.warnings) VEXALog::w(w.text, true, false, w.loc);
      return *k.sess;
    }
  onnx::ModelProto fresh = ir_layers[i];
  KeptSession k{.key = known ? ConstKey(*known) : std::move(made)};  // the built key moves in
  k.sess = _gen_sess(fresh, tab, false, &k.warnings);
  kept_[i].push_back(std::move(k));
  size_t kept = 0;
  for (const std::vector<KeptSession>& layer : kept_) kept += layer.size();
  most_sessions_kept = std::max(most_sessions_kept, kept);
  return *kept_[i].back().sess;
}

void HybridProposal::drop_sessions(size_t i, const ConstKey* keep) {
  if (i >= kept_.size()) return;
  std::erase_if(kept_[i], [&](const KeptSession& k) { return !keep || k.key != *keep; });
}

const std::vector<Array>& HybridProposal::input_samples(const std::string& name, const QuantRecord* par) {
  // The samples depend on the record only through whether it normalises them itself.
  const auto cached = input_pars.find(name);
  const bool held_raw =
      cached != input_pars.end() && normalised_in_quantisation(cached->second ? &*cached->second : nullptr);
  const bool same = cached != input_pars.end() && held_raw == normalised_in_quantisation(par);
  if (!same) {
    const auto attrs = param.inputs_meta.find("attrs");
    if (attrs == param.inputs_meta.end() || !attrs->second.is_map()) fail(logged, "inputs_meta has no 'attrs'!");
    const auto rec_it = attrs->second.as_map().find(name);
    if (rec_it == attrs->second.as_map().end() || !rec_it->second.is_map())
      fail(logged, "inputs_meta['attrs'] has no record of the input '{}'!", name);
    const Map& rec = rec_it->second.as_map();
    const Value& idx = input_key(rec, name, "idx");
    if (!idx.is_int()) fail(logged, "inputs_meta['attrs']['{}']['idx'] must be an int, not {}!", name, repr(idx));
    Shape shape;
    for (double d : numbers(input_key(rec, name, "shape"), name, "shape")) shape.push_back(static_cast<int64_t>(d));
    const std::string layout = text(input_key(rec, name, "layout"), name, "layout");
    const bool rgb2bgr = input_key(rec, name, "rgb2bgr").truthy();
    const std::vector<double> mean = numbers(input_key(rec, name, "mean"), name, "mean");
    const std::vector<double> std_ = numbers(input_key(rec, name, "std"), name, "std");
    const std::string dtype = text(input_key(rec, name, "dtype"), name, "dtype");
    // Another shape set takes the samples cut to its shape, as its calibration does.
    const std::optional<Shape> cut = active_set_shape(name);
    const Shape& held_shape = cut ? *cut : shape;
    // Samples of a record that normalises them itself are the files' arrays as read: the
    // samples of another record are made from them instead of reading the files again.
    const std::vector<Array>* read = nullptr;
    if (const auto held = input_imgs.find(name);
        held_raw && held != input_imgs.end() && held->second.size() == static_cast<size_t>(n_lines) &&
        std::all_of(held->second.begin(), held->second.end(), [&](const Array& a) { return a.shape() == held_shape; }))
      read = &held->second;
    // Kept across passes: mapped apart from the heap, they leave no hole in it when they go.
    const LongLivedBuffers long_lived;
    std::vector<Array> samples;
    for (int64_t s = 0; s < n_lines; ++s) {
      const std::vector<std::string>& line = input_paths.at(static_cast<size_t>(s));
      if (idx.as_int() < 0 || idx.as_int() >= static_cast<int64_t>(line.size()))
        fail(logged, "Sample {} of the dataset lists {} file(s), but the input '{}' takes the file at idx {}!", s + 1,
             line.size(), name, idx.as_int());
      const Array img =
          read ? (*read)[static_cast<size_t>(s)]
               : get_input_img(Value(line[static_cast<size_t>(idx.as_int())]), "nchw", shape, layout, rgb2bgr);
      Array sample = preprocess_input(img, layout, mean, std_, dtype, par);
      if (cut && sample.shape() != *cut) sample = shape_set_sample(sample, *cut);
      samples.push_back(std::move(sample));
    }
    input_imgs.insert_or_assign(name, std::move(samples));
    input_pars.insert_or_assign(name, par ? std::optional(*par) : std::nullopt);
  }
  return input_imgs.at(name);
}

std::optional<std::vector<Array>> HybridProposal::loaded_outputs() {
  const std::vector<std::string> order = pass_outputs();
  const Session sess(*loaded);
  for (const session::TensorDesc& in : sess.get_inputs())
    if (!ir->is_graph_input(in.name) || ir->is_const(in.name)) return std::nullopt;
  std::vector<size_t> at;
  for (const std::string& name : order) {
    const auto& outs = sess.get_outputs();
    const auto it =
        std::find_if(outs.begin(), outs.end(), [&](const session::TensorDesc& d) { return d.name == name; });
    if (it == outs.end()) return std::nullopt;
    at.push_back(static_cast<size_t>(it - outs.begin()));
  }
  // Per output, every sample's values one after another, as the passes hold them.
  std::vector<std::vector<Array>> made(order.size());
  for (int64_t s = 0; s < n_lines; ++s) {
    SessionFeed feed;
    for (const session::TensorDesc& in : sess.get_inputs())
      feed.insert_or_assign(in.name, input_samples(in.name, nullptr).at(static_cast<size_t>(s)));
    std::vector<Array> got = sess.run(feed);
    for (size_t k = 0; k < order.size(); ++k) made[k].push_back(std::move(got.at(at[k])));
  }
  std::vector<Array> out;
  for (std::vector<Array>& output : made) {
    for (Array& a : output) a = a.reshape({a.size()});
    out.push_back(output.size() == 1 ? output[0] : concat(output, 0));
  }
  return out;
}

std::vector<std::string> HybridProposal::pass_outputs() const {
  std::vector<std::string> order;
  for (const onnx::ModelProto& layer : ir_layers)
    for (const onnx::ValueInfoProto& out : layer.graph().output())
      if (ir->is_graph_output(out.name())) order.push_back(out.name());
  return order;
}

HybridProposal::InSet::InSet(HybridProposal& p, int64_t k) : p_(p), k_(k) {
  if (k_ > 0) p_.swap_set(k_);
}

HybridProposal::InSet::~InSet() {
  if (k_ > 0) p_.swap_set(k_);
}

void HybridProposal::swap_set(int64_t k) {
  SetState& s = sets_.at(static_cast<size_t>(k - 1));
  std::swap(ir_layers, s.ir_layers);
  std::swap(kept_, s.kept);
  std::swap(input_imgs, s.input_imgs);
  std::swap(input_pars, s.input_pars);
  active_set_ = active_set_ == k ? 0 : k;
}

std::optional<Shape> HybridProposal::active_set_shape(const std::string& name) const {
  if (active_set_ == 0 || !ir->dynamic_shapes) return std::nullopt;
  const auto it = ir->dynamic_shapes->find(name);
  const auto k = static_cast<size_t>(active_set_);
  if (it == ir->dynamic_shapes->end() || k >= it->second.size() || !it->second[k])
    fail("The input '{}' has no shape in shape set {}", name, active_set_);
  Shape out;
  for (const Dim& d : *it->second[k]) {
    const auto* v = std::get_if<int64_t>(&d);
    if (!v) fail("The input '{}' has an open dimension in shape set {}", name, active_set_);
    out.push_back(*v);
  }
  return out;
}

void HybridProposal::drop_input_samples() {
  input_imgs.clear();
  input_pars.clear();
}

void HybridProposal::_infer_by_sess(const Session& sess, RunningMap& inputs_data, std::vector<Array>& outputs_data,
                                    const std::vector<std::string>& can_free, const DiffTab& tab) {
  const size_t n = static_cast<size_t>(std::max<int64_t>(n_lines, 1));
  std::vector<std::vector<session::HeldValue>> feeds(n);
  for (auto& feed : feeds) feed.reserve(sess.get_inputs().size());
  for (const session::TensorDesc& in : sess.get_inputs()) {
    const std::string& name = in.name;
    const QuantRecord* par = tab.find(name);
    if (ir->is_graph_input(name) && !ir->is_const(name)) {
      const std::vector<Array>& samples = input_samples(name, par);
      SampleValues values;
      values.reserve(samples.size());
      for (const Array& sample : samples) {
        if (tab.empty()) {
          values.push_back(session::HeldValue{sample});
          continue;
        }
        std::optional<Array> fake = fake_tensor(sample, par);
        if (!fake) fail("The quantisation record of '{}' names a format that cannot be simulated", name);
        values.push_back(session::HeldValue{std::move(*fake)});
      }
      inputs_data.insert_or_assign(name, std::move(values));
    }
    const auto held = inputs_data.find(name);
    if (held == inputs_data.end()) fail("The value of '{}' is not computed before the layer that reads it", name);
    if (held->second.size() != n)
      fail("The value of '{}' holds {} sample(s), the pass {}", name, held->second.size(), n);
    // Read here for the last time, the values leave the map first: held nowhere else (no pass
    // keeps them), the conversion or the layer itself may write over their storage.
    SampleValues values = held->second;
    if (std::find(can_free.begin(), can_free.end(), name) != can_free.end()) inputs_data.erase(name);
    const std::optional<QuantRecord> cvt = _get_fake_par(par, sess.get_node0_name());
    const QuantRecord* fed_par = cvt ? &*cvt : par;
    for (size_t s = 0; s < n; ++s) {
      session::HeldValue value = std::move(values[s]);
      if (cvt) {
        if (value.channels_last && !order_free(&*cvt, value.value)) make_plain(value);
        if (!fake_tensor_in_place(value.value, &*cvt))
          fail("The conversion of '{}' names a format that cannot be simulated", name);
      }
      // The symmetric requantisation computes its own parameters: on the plain value.
      if (fed_par && text_is(*fed_par, qkey::qmode, qval::symmetric)) make_plain(value);
      value.value = simu_symmetric(value.value, *ir, fed_par, sess);
      feeds[s].push_back(std::move(value));
    }
  }
  const std::vector<session::TensorDesc>& outs = sess.get_outputs();
  // Graph outputs, and values whose record reads them in order, in the plain form.
  const auto wants_plain = [&](const std::string& name, const QuantRecord* par, const Array& v, bool channels_last) {
    return channels_last && (ir->is_graph_output(name) || !order_free(par, v));
  };
  const auto fake = [&](Array& value, const std::string& name, const QuantRecord* par) {
    if (!fake_tensor_in_place(value, par, nullptr, ir.get()))
      fail("The quantisation record of '{}' names a format that cannot be simulated", name);
  };
  // The records of the internal tensors its kernels quantise (a fused attention's steps).
  const QuantTab inner = internal_records(sess.get_node0_name(), tab);
  // A layer's one output takes its fake quantisation in the run, as its node makes it: by
  // the producing kernel on each block it finishes where the record goes element by element
  // (one scale, float16), else on the whole value right after the node. `faked`: 1 done,
  // 2 done by runs (float16: `half` finishes it). The run steps its graph outputs that no node
  // reads alone: the steps see this one output only.
  const QuantRecord* out_par = outs.size() == 1 ? tab.find(outs[0].name) : nullptr;
  std::vector<SampleValues> made(outs.size());
  for (auto& m : made) m.reserve(n);
  for (size_t s = 0; s < n; ++s) {
    char faked = 0;
    std::optional<Float16ByRuns> half;
    session::ValueSteps steps;
    steps.output = [&](int, size_t, Array& value, bool channels_last) {
      if (wants_plain(outs[0].name, out_par, value, channels_last)) return false;
      // A value that shares its storage (a reshaped input) is copied, as the run's result
      // would be, and faked in the copy's storage.
      if (value.dtype() == DType::float32 && !value.writable_alone()) value = value.copy();
      fake(value, outs[0].name, out_par);
      faked = 1;
      return true;
    };
    steps.output_run = [&](int, size_t) -> std::optional<session::ValueSteps::RunStep> {
      if (Float16ByRuns::takes(*out_par)) {
        half.emplace(*out_par);
        faked = 2;
        return [h = &*half](Array& run) { h->run(run); };
      }
      const Value* scale = find_key(*out_par, qkey::scale);
      const Value* zero_point = find_key(*out_par, qkey::zero_point);
      const bool listed = scale && zero_point && scale->is_list() && !scale->as_list().empty() &&
                          zero_point->is_list() && !zero_point->as_list().empty();
      const std::optional<FakeScalar> one = listed ? fake_scalar(*out_par) : std::nullopt;
      if (!one) return std::nullopt;
      faked = 1;
      return [p = *one](Array& run) { fake_scalar_over(run, p); };
    };
    std::vector<session::HeldValue> results =
        sess.run_held_taking(std::move(feeds[s]), inner.empty() ? nullptr : &inner, out_par ? &steps : nullptr);
    for (size_t k = 0; k < results.size() && k < outs.size(); ++k) {
      const std::string& name = outs[k].name;
      session::HeldValue value = std::move(results[k]);
      if (faked == 2) {
        half->finish(value.value, value.channels_last);
      } else if (const QuantRecord* par = tab.find(name); par && !faked) {
        if (wants_plain(name, par, value.value, value.channels_last)) make_plain(value);
        fake(value.value, name, par);
      }
      if (ir->is_graph_output(name)) make_plain(value);
      made[k].push_back(std::move(value));
    }
  }
  for (size_t k = 0; k < made.size(); ++k) {
    const std::string& name = outs[k].name;
    if (ir->is_graph_output(name)) {
      // The graph output as the model delivers it (through the conversion of its record at
      // the graph's edge, when it has one), every sample's values one after another.
      const std::optional<QuantRecord> edge = _get_fake_par(tab.find(name), kGraphOutputReader);
      std::vector<Array> flat;
      for (const session::HeldValue& v : made[k]) {
        Array a = v.value.reshape({v.value.size()});
        if (edge) {
          a = a.copy();
          if (!fake_tensor_in_place(a, &*edge))
            fail("The conversion of '{}' names a format that cannot be simulated", name);
        }
        flat.push_back(std::move(a));
      }
      outputs_data.push_back(flat.size() == 1 ? flat[0] : concat(flat, 0));
    }
    inputs_data.insert_or_assign(name, std::move(made[k]));
  }
  for (const std::string& name : can_free) inputs_data.erase(name);
}

QuantTab HybridProposal::internal_records(const std::string& node, const DiffTab& tab) const {
  QuantTab inner;
  if (tab.empty()) return inner;
  const auto it = internal_names_.find(node);
  if (it == internal_names_.end()) return inner;
  for (const std::string& name : it->second)
    if (const QuantRecord* r = tab.find(name)) inner.insert_or_assign(name, *r);
  return inner;
}

}  // namespace vexa
