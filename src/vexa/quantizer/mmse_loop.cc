// The MMSE range search's layer loop and its two searches: the weight range of Conv,
// ConvTranspose and Gemm layers, and the input activation ranges of every layer.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "evaluator/layout.h"
#include "support/error.h"
#include "support/files.h"
#include "support/interrupt.h"
#include "support/squared_errors.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/mmse_search.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace mmse_search {

namespace {
std::mutex cache_mutex;
std::optional<std::filesystem::path>& cache_path() {
  static std::optional<std::filesystem::path> path;
  return path;
}
}  // namespace

void set_debug_cache(std::optional<std::filesystem::path> path) {
  const std::lock_guard lock(cache_mutex);
  cache_path() = std::move(path);
}

std::optional<std::filesystem::path> debug_cache() {
  const std::lock_guard lock(cache_mutex);
  return cache_path();
}

double factor(int64_t k, int64_t n) { return 0.5 + (1.5 / static_cast<double>(n - 1)) * static_cast<double>(k); }

int64_t percent(int64_t k, int64_t n) {
  return static_cast<int64_t>(static_cast<double>(k) / static_cast<double>(n) * 100.0);
}

const std::string& decisive_dtype(const QuantRecord& par) {
  if (text_is(par, qkey::qmode, "replace")) return get_text(par, qkey::qmode_dtype);
  return get_text(par, qkey::dtype);
}

std::vector<double> channel_mse(const Array& u, const Array& v, int64_t axis) {
  if (u.shape() != v.shape())
    fail("The channel errors need arrays of one shape, not {} and {}", shape_str(u.shape()), shape_str(v.shape()));
  if (axis < 0 || axis >= static_cast<int64_t>(u.ndim()))
    fail("An array of shape {} has no channel axis {}", shape_str(u.shape()), axis);
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= u.dim(k);
  for (int64_t k = axis + 1; k < static_cast<int64_t>(u.ndim()); ++k) inner *= u.dim(k);
  const int64_t ch = u.dim(axis);
  // Channels on axis 1 of four axes: the kernel library's form.
  if (use_nativeops && u.size() > 0) {
    const Shape four{outer, ch, inner, 1};
    return nativeops2::mean_squared_error_channel(u.reshape(four), v.reshape(four)).to_vector<double>();
  }
  const std::vector<double> a = u.to_vector<double>(), b = v.to_vector<double>();
  std::vector<double> sum(static_cast<size_t>(ch), 0.0);
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t c = 0; c < ch; ++c) {
      const size_t at = static_cast<size_t>((o * ch + c) * inner);
      double s = 0;
      for (int64_t i = 0; i < inner; ++i) {
        const double d = a[at + static_cast<size_t>(i)] - b[at + static_cast<size_t>(i)];
        s += d * d;
      }
      sum[static_cast<size_t>(c)] += s;
    }
  for (double& s : sum) s /= static_cast<double>(outer * inner);
  return sum;
}

}  // namespace mmse_search

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool is_int8_16(std::string_view dtype) { return dtype == "int8" || dtype == "int16"; }

Array fake_or_fail(const Array& tensor, const QuantRecord* par, const onnx::NodeProto* node, const IRGraph* ir,
                   double a, std::string_view name) {
  std::optional<Array> out = fake_tensor(tensor, par, node, ir, a);
  if (!out) fail("The record of '{}' names no format that fake quantisation knows", name);
  return std::move(*out);
}

// fake_or_fail of a candidate factor in `spare`'s storage where it is a float32 array of the
// same shape that no other array shares (the candidate that lost before it): a fresh array
// per candidate had every page of it faulted in again. A record of one scale and zero point
// fakes the tensor straight into that storage.
Array fake_candidate(const Array& tensor, const QuantRecord* par, double a, std::string_view name, Array& spare) {
  if (tensor.dtype() != DType::float32 || spare.dtype() != DType::float32 || spare.shape() != tensor.shape() ||
      !spare.writable_alone())
    return fake_or_fail(tensor, par, nullptr, nullptr, a, name);
  Array out = std::move(spare);
  if (const std::optional<FakeScalar> one = par ? fake_scalar(*par, a) : std::nullopt) {
    fake_scalar_to(tensor, out, *one);
    return out;
  }
  std::memcpy(out.mutable_raw(), tensor.raw(), tensor.nbytes());
  if (!fake_tensor_in_place(out, par, nullptr, nullptr, a))
    fail("The record of '{}' names no format that fake quantisation knows", name);
  return out;
}

void describe(ProgressBar* pbar, const std::string& text) {
  if (pbar) pbar->set_description(text);
}

// ---- error sums by samples: the kernel library's bits, the outputs used as they are made --

// The widest registers the error sums take: the kernels' (VEXA_MAX_ISA caps them). Every
// width gives the same bits.
squared_errors::Width sum_width() {
  using squared_errors::Width;
  static const Width width = [] {
    switch (mmse_search::error_sum_lanes()) {
      case 8: return Width::avx512;
      case 4: return Width::avx2;
      default: return Width::sse2;
    }
  }();
  return width;
}

// A float value as the error sums read it: float32 and float64 as they are, others in float32.
Array as_summed(const Array& a) {
  return a.dtype() == DType::float32 || a.dtype() == DType::float64 ? a : a.astype(DType::float32);
}

// f(u, v) on the typed data of two float32 or float64 arrays.
template <class F>
void with_floats(const Array& u, const Array& v, F&& f) {
  const auto second = [&](const auto* a) {
    if (v.dtype() == DType::float64)
      f(a, v.data<double>());
    else
      f(a, v.data<float>());
  };
  if (u.dtype() == DType::float64)
    second(u.data<double>());
  else
    second(u.data<float>());
}

// The squared errors of one sample-stacked value, given sample by sample: the sums of the
// whole value's mean squared error (squared_errors' order over its elements).
struct ValueErrors {
  squared_errors::Lanes lanes{};
  int64_t row = 0;
  void add(const Array& ref_row, const Array& out_row, int64_t i, int64_t samples) {
    const Array u = as_summed(ref_row), v = as_summed(out_row);
    if (u.size() != v.size())
      fail("mean_squared_error: u and v have {} and {} elements", u.size() * samples, v.size() * samples);
    row = u.size();
    with_floats(u, v,
                [&](const auto* a, const auto* b) { squared_errors::add(a, b, row, i * row, lanes, sum_width()); });
  }
  double mean(int64_t samples) const { return squared_errors::total(lanes) / static_cast<double>(row * samples); }
};

// The per-channel errors of mmse_search::channel_mse along stacked axis `axis` (1 or more),
// given sample by sample: each channel's elements in order, a run per plane.
struct ChannelErrors {
  std::vector<squared_errors::Lanes> lanes;
  // The same lanes lane by lane ([lane][channel]) while channels-last rows are added; empty
  // while `lanes` holds them.
  std::vector<double> by_lane;
  int64_t outer = 1, inner = 1;  // one sample's
  ChannelErrors(const Shape& row, int64_t axis) {
    for (int64_t k = 0; k + 1 < axis; ++k) outer *= row[static_cast<size_t>(k)];
    for (size_t k = static_cast<size_t>(axis); k < row.size(); ++k) inner *= row[k];
    lanes.assign(static_cast<size_t>(row[static_cast<size_t>(axis - 1)]), squared_errors::Lanes{});
  }
  void add(const Array& ref_row, const Array& out_row, int64_t i) {
    by_channel();
    const auto ch = static_cast<int64_t>(lanes.size());
    with_floats(ref_row, out_row, [&](const auto* a, const auto* b) {
      for (int64_t o = 0; o < outer; ++o)
        for (int64_t c = 0; c < ch; ++c) {
          const int64_t at = (o * ch + c) * inner;
          squared_errors::add(a + at, b + at, inner, (i * outer + o) * inner, lanes[static_cast<size_t>(c)],
                              sum_width());
        }
    });
  }
  // The same from the float32 rows channels-last ((outer, inner..., channels)): each pixel's
  // channels add to their own sequences at the pixel's position, in the order `add` takes
  // them, so the sums are the same bits.
  void add_cl(const Array& ref_cl, const Array& out_cl, int64_t i) {
    const auto ch = static_cast<int64_t>(lanes.size());
    if (ref_cl.size() != outer * inner * ch || out_cl.size() != ref_cl.size())
      fail("The channel errors of {} channels need rows of {} values, not {} and {}", ch, outer * inner * ch,
           ref_cl.size(), out_cl.size());
    if (by_lane.empty()) {
      by_lane.resize(static_cast<size_t>(squared_errors::kLanes * ch));
      for (size_t c = 0; c < lanes.size(); ++c)
        for (size_t l = 0; l < lanes[c].size(); ++l) by_lane[l * lanes.size() + c] = lanes[c][l];
    }
    const float* a = ref_cl.data<float>();
    const float* b = out_cl.data<float>();
    for (int64_t p = 0; p < outer * inner; ++p) {
      const int64_t pos = i * outer * inner + p;
      squared_errors::add_across(a + p * ch, b + p * ch, ch, by_lane.data() + (pos % squared_errors::kLanes) * ch,
                                 sum_width());
    }
  }
  std::vector<double> means(int64_t samples) {
    by_channel();
    std::vector<double> e;
    for (const squared_errors::Lanes& l : lanes)
      e.push_back(squared_errors::total(l) / static_cast<double>(samples * outer * inner));
    return e;
  }

 private:
  void by_channel() {
    if (by_lane.empty()) return;
    for (size_t c = 0; c < lanes.size(); ++c)
      for (size_t l = 0; l < lanes[c].size(); ++l) lanes[c][l] = by_lane[l * lanes.size() + c];
    by_lane.clear();
  }
};

// The mean squared error over every float output, each element weighted equally: the error
// of the outputs flattened and joined, without joining them. Outputs of other types (the
// booleans of a comparison that makes a mask) give no error to weigh.
double joint_mse(const MmseQaunt2& m, const SessionFeed& ref, const SessionFeed& outputs) {
  const auto as_float = [](const Array& a) {
    return a.dtype() == DType::float32 || a.dtype() == DType::float64 ? a : a.astype(DType::float32);
  };
  double sum = 0, last = 0;
  int64_t n = 0, floats = 0;
  for (const auto& [name, out] : outputs) {
    if (!is_float_dtype(out.dtype())) continue;
    last = m._calc_mse(as_float(ref.at(name)), as_float(out));
    sum += last * static_cast<double>(out.size());
    n += out.size();
    ++floats;
  }
  if (floats == 1) return last;  // its own error, not rounded through the weighting
  return n == 0 ? std::nan("") : sum / static_cast<double>(n);
}

// ---- debug cache: the table as JSON, non-finite floats and tuples tagged -----------------

nlohmann::ordered_json to_json(const Value& v, std::string_view tensor) {
  switch (v.kind()) {
    case Value::Kind::none: return nullptr;
    case Value::Kind::bool_: return v.as_bool();
    case Value::Kind::int_: return v.as_int();
    case Value::Kind::float_: {
      const double d = v.as_float();
      if (std::isfinite(d)) return d;
      return nlohmann::ordered_json{{"__float__", std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf"}};
    }
    case Value::Kind::text: return v.as_text();
    case Value::Kind::list:
    case Value::Kind::tuple: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const Value& e : v.is_list() ? v.as_list() : v.as_tuple()) a.push_back(to_json(e, tensor));
      if (v.is_tuple()) return nlohmann::ordered_json{{"__tuple__", a}};
      return a;
    }
    case Value::Kind::map: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.as_map()) o[k] = to_json(e, tensor);
      return o;
    }
    default: fail("The record of '{}' holds a {}, which the MMSE cache cannot store", tensor, v.kind_name());
  }
}

Value from_json(const nlohmann::ordered_json& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_number()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_array()) {
    List l;
    for (const auto& e : j) l.push_back(from_json(e));
    return Value(std::move(l));
  }
  if (j.size() == 1 && j.contains("__float__") && j["__float__"].is_string()) {
    const std::string t = j["__float__"].get<std::string>();
    if (t == "nan") return Value(std::nan(""));
    if (t == "inf" || t == "-inf") return Value(t == "inf" ? kInf : -kInf);
  }
  if (j.size() == 1 && j.contains("__tuple__") && j["__tuple__"].is_array())
    return Value(Tuple(from_json(j["__tuple__"]).as_list()));
  Map m;
  for (const auto& [k, e] : j.items()) m.insert_or_assign(k, from_json(e));
  return Value(std::move(m));
}

// The cached table, every record checked: a map whose range and parameter lists hold
// numbers and whose dtype is a text.
QuantTab load_cache(const std::filesystem::path& path) {
  const std::string text = read_file(path.string(), "the MMSE cache", kTextFileLimit);
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    fail("The MMSE cache '{}' is no JSON: {}", path.string(), e.what());
  }
  if (!j.is_object()) fail("The MMSE cache '{}' holds no table of records", path.string());
  QuantTab tab;
  for (const auto& [name, rec] : j.items()) {
    if (!rec.is_object()) fail("The MMSE cache '{}' holds no record for '{}'", path.string(), name);
    Value v = from_json(rec);
    QuantRecord& par = tab.insert_or_assign(name, std::move(v.as_map())).first->second;
    if (const Value* d = find_key(par, qkey::dtype); d && !d->is_text())
      fail("The MMSE cache '{}': the dtype of '{}' is no text", path.string(), name);
    for (std::string_view key : {qkey::min, qkey::max, qkey::scale, qkey::zero_point}) {
      const Value* l = find_key(par, key);
      if (!l) continue;
      bool ok = l->is_list();
      if (ok)
        for (const Value& e : l->as_list()) ok = ok && e.is_number();
      if (!ok) fail("The MMSE cache '{}': '{}' of '{}' is no list of numbers", path.string(), key, name);
    }
  }
  return tab;
}

void save_cache(const std::filesystem::path& path, const QuantTab& tab) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, par] : tab) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, v] : par) o[k] = to_json(v, name);
    j[name] = std::move(o);
  }
  write_file_atomic(path.string(), j.dump(1), {.sync = false});
}

}  // namespace

// ---- weight range search -----------------------------------------------------------------

SessionFeed MmseQaunt2::_gen_best_wb(const onnx::ModelProto& layer, const Session* sess,
                                     const SessionFeed& inputs_data_f, const SessionFeed& inputs_data_q,
                                     const std::optional<std::string>& i_name, const QuantRecord* i_par,
                                     ProgressBar* pbar) const {
  SessionFeed wb_feed;
  if (layer.graph().node_size() == 0) fail("The layer model has no node");
  const onnx::NodeProto& nod = layer.graph().node(0);
  const std::string& op = nod.op_type();
  if (op != "Conv" && op != "ConvTranspose" && op != "Gemm") return wb_feed;
  const LayerWB wb = _get_w_b(layer);
  if (!wb.w) return wb_feed;
  const std::string& w_name = wb.w->name;
  QuantRecord& w_par = quant_tab.at(w_name);

  const std::string& w_dtype = sess ? get_text(w_par, qkey::dtype) : std::string();
  if (sess && (w_dtype == "int4" || w_dtype == "int8" || w_dtype == "int16")) {
    SessionFeed input_feed;
    // A float32 input of one scale and zero point is faked once, in the form the runs read
    // (below); the plain form stands in until then.
    const Array* x_q = i_name ? &inputs_data_q.at(*i_name) : nullptr;
    const std::optional<FakeScalar> one =
        x_q && i_par && x_q->dtype() == DType::float32 ? fake_scalar(*i_par, 1.0) : std::nullopt;
    std::optional<Array> inp_q;
    if (i_name) inp_q = one ? *x_q : fake_or_fail(*x_q, i_par, nullptr, nullptr, 1.0, *i_name);
    for (const session::TensorDesc& d : sess->get_inputs())
      input_feed.insert_or_assign(d.name, i_name && d.name == *i_name ? *inp_q : inputs_data_q.at(d.name));

    const session::TensorDesc& o_desc = sess->get_outputs().at(0);
    const DimList& o_shape = o_desc.shape;
    if (o_shape.size() < 2)
      fail("The first output '{}' of the layer '{}' has the shape {}: no plane of two axes to size", o_desc.name,
           nod.name(), dims_str(o_shape));
    int64_t ch = static_cast<int64_t>(get_value(w_par, qkey::min).as_list().size());
    if (o_shape[o_shape.size() - 1].value() * o_shape[o_shape.size() - 2].value() < 196) ch = 1;
    const bool per_channel = ch > 1;
    double best_cos = kInf, best_s = 1.0;
    std::vector<double> cos_c(per_channel ? static_cast<size_t>(ch) : 0, kInf);
    std::vector<double> s_c(cos_c.size(), 1.0);
    const Array& ref = inputs_data_f.at(o_desc.name);
    // The output channels: the last axis of a matrix product; else axis 1 of one sample's
    // output (the stacked store puts the samples before it).
    const int64_t ch_axis = o_shape.size() <= 2 ? static_cast<int64_t>(ref.ndim()) - 1 : (batch_size > 0 ? 2 : 1);

    std::vector<std::string> wb_names{w_name};
    if (wb.b) wb_names.push_back(wb.b->name);
    const std::vector<double> w_scale = get_reals(w_par, qkey::scale);
    // The input is the same for every candidate: channels-last once where the layer reads so.
    // Per-channel errors are summed from the outputs channels-last, as the convolution makes them.
    const std::optional<HeldLayer> held =
        sess->get_inputs().size() == 1
            ? held_layer(layer, *sess, wb_names, input_feed.at(sess->get_inputs()[0].name), per_channel && ch_axis == 2)
            : std::nullopt;
    const bool fake_held = held && one && held->input == *i_name;
    const Array x_cl = held ? stacked_cl(input_feed.at(held->input), fake_held ? &*one : nullptr) : Array();
    if (one && !fake_held && input_feed.contains(*i_name))
      input_feed.insert_or_assign(*i_name, stacked_fake(*x_q, *one));
    if (held) input_feed.erase(held->input);  // the runs read x_cl and the constants alone
    // The kernel library's sums, by samples: channels on a stacked axis past the samples'.
    const bool by_samples =
        mmse_search::use_nativeops && batch_size > 0 && ch_axis >= 1 && ch_axis < static_cast<int64_t>(ref.ndim());
    // Candidate k's weight and bias in the feed.
    const auto set_candidate = [&](double sw) {
      input_feed.insert_or_assign(w_name, fake_or_fail(wb.w->values, &w_par, &nod, ir.get(), sw, w_name));
      if (!wb.b) return;
      QuantTab q_tab = _copy_node_tab(nod);
      std::vector<double> scaled = w_scale;
      for (double& v : scaled) v *= sw;
      set_reals(q_tab.at(w_name), qkey::scale, scaled);
      cal_bias(*ir, nod, q_tab);
      input_feed.insert_or_assign(wb.b->name,
                                  fake_or_fail(wb.b->values, &q_tab.at(wb.b->name), &nod, ir.get(), 1.0, wb.b->name));
    };
    const auto take_whole = [&](double e1, double sw) {
      if (e1 < best_cos) best_cos = e1, best_s = sw;
    };
    const auto take_channels = [&](const std::vector<double>& e, double sw) {
      if (static_cast<int64_t>(e.size()) < ch)
        fail("The weight '{}' has {} channels, but the output '{}' of shape {} holds {} along its channel axis", w_name,
             ch, o_desc.name, shape_str(ref.shape()), e.size());
      for (size_t c = 0; c < static_cast<size_t>(ch); ++c)
        if (e[c] < cos_c[c]) cos_c[c] = e[c], s_c[c] = sw;
    };
    // One candidate's error sums, sample by sample.
    struct Sums {
      ValueErrors whole;
      std::optional<ChannelErrors> channels;
    };
    const auto add_sample = [&](Sums& sums, const std::vector<Array>& out, int64_t i) {
      if (out.empty()) fail("The layer '{}' gave no output", nod.name());
      const Array ref_i = sample_view(ref, i, o_desc.name);
      if (!per_channel) {
        sums.whole.add(ref_i, out[0], i, batch_size);
        return;
      }
      if (out[0].shape() != ref_i.shape()) {
        Shape got{batch_size};
        got.insert(got.end(), out[0].shape().begin(), out[0].shape().end());
        fail("The channel errors need arrays of one shape, not {} and {}", shape_str(ref.shape()), shape_str(got));
      }
      if (!sums.channels) sums.channels.emplace(ref_i.shape(), ch_axis);
      sums.channels->add(as_summed(ref_i), as_summed(out[0]), i);
    };
    const auto take_sums = [&](Sums& sums, double sw) {
      if (per_channel)
        take_channels(sums.channels->means(batch_size), sw);
      else
        take_whole(sums.whole.mean(batch_size), sw);
    };
    const auto show = [&](int64_t k) {
      if (mmse_search::DEBUG_TQDM_MORE)
        describe(pbar, fmt::format("MmseQuant2 (w{:2}%)", mmse_search::percent(k, n_iter_w)));
    };
    if (held && by_samples && (per_channel || ch == 1)) {
      // Scored in groups of candidates, samples outside: each sample's reference is read for
      // the whole group while it is in cache. A candidate's sums still take its samples in
      // order, so its errors are the same bits. The group's weights are held at once.
      const int64_t per_candidate =
          std::max<int64_t>(1, static_cast<int64_t>(wb.w->values.nbytes() + (wb.b ? wb.b->values.nbytes() : 0)));
      const int64_t group = std::clamp<int64_t>(candidate_group_bytes / per_candidate, 1, n_iter_w);
      for (int64_t k0 = 0; k0 < n_iter_w; k0 += group) {
        const int64_t k1 = std::min(n_iter_w, k0 + group);
        const int64_t n = k1 - k0;
        std::vector<HeldSampleRun> runs;
        for (int64_t k = k0; k < k1; ++k) {
          check_interrupt();
          set_candidate(mmse_search::factor(k, n_iter_w));
          runs.push_back(_held_sample_runs_as_made(*held, x_cl, input_feed));
        }
        std::vector<Sums> sums(static_cast<size_t>(n));
        for (int64_t i = 0; i < batch_size; ++i) {
          std::optional<Array> ref_cl;  // sample i's reference channels-last, made once for the group
          for (int64_t k = 0; k < n; ++k) {
            check_interrupt();  // one layer's search alone may take long
            show(k0 + (i * n + k) / batch_size);
            Sums& sum = sums[static_cast<size_t>(k)];
            std::vector<session::HeldValue> outs = runs[static_cast<size_t>(k)](i);
            if (per_channel && !outs.empty() && outs[0].channels_last && outs[0].value.dtype() == DType::float32 &&
                ref.dtype() == DType::float32) {
              const Array ref_i = sample_view(ref, i, o_desc.name);
              if (!ref_cl) ref_cl = session::to_channels_last(ref_i);
              if (outs[0].value.shape() != ref_cl->shape())
                fail("The channel errors need arrays of one shape, not {} and {} (channels-last)",
                     shape_str(ref_cl->shape()), shape_str(outs[0].value.shape()));
              if (!sum.channels) sum.channels.emplace(ref_i.shape(), ch_axis);
              sum.channels->add_cl(*ref_cl, outs[0].value, i);
              continue;
            }
            add_sample(sum, plain_outputs(std::move(outs)), i);
          }
        }
        for (int64_t k = 0; k < n; ++k) take_sums(sums[static_cast<size_t>(k)], mmse_search::factor(k0 + k, n_iter_w));
      }
    } else {
      for (int64_t k = 0; k < n_iter_w; ++k) {
        check_interrupt();  // one layer's search alone may take long
        show(k);
        const double sw = mmse_search::factor(k, n_iter_w);
        set_candidate(sw);
        if (by_samples && (per_channel || ch == 1)) {
          // Scored as each sample's output is made; the outputs are not kept.
          if (!held) _simulate_symmetric(*sess, input_feed);
          const SampleRun run =
              held ? _held_sample_runs(*held, x_cl, input_feed) : _sample_runs(*sess, input_feed, wb_names);
          Sums one;
          for (int64_t i = 0; i < batch_size; ++i) add_sample(one, run(i), i);
          take_sums(one, sw);
          continue;
        }
        const std::vector<Array> out =
            held ? _held_run(*held, x_cl, input_feed) : _sess_run(*sess, input_feed, wb_names);
        if (out.empty()) fail("The layer '{}' gave no output", nod.name());
        if (!per_channel) {
          if (ch != 1) continue;  // no channel to score
          take_whole(_calc_mse(ref, out[0]), sw);
          continue;
        }
        take_channels(mmse_search::channel_mse(ref, out[0], ch_axis), sw);
      }
    }
    Map best;
    if (per_channel) {
      best.insert_or_assign("cos", Value(real_list(cos_c)));
      best.insert_or_assign("s", Value(real_list(s_c)));
    } else {
      best.insert_or_assign("cos", best_cos);
      best.insert_or_assign("s", best_s);
    }
    _update_par(best, w_par);
    cal_scale_zp(*ir, w_par);
  }

  wb_feed.insert_or_assign(w_name, fake_or_fail(wb.w->values, &w_par, &nod, ir.get(), 1.0, w_name));
  if (wb.b) {
    if (sess) cal_bias(*ir, nod, quant_tab);
    wb_feed.insert_or_assign(wb.b->name,
                             fake_or_fail(wb.b->values, &quant_tab.at(wb.b->name), &nod, ir.get(), 1.0, wb.b->name));
  }
  return wb_feed;
}

// ---- activation range search -------------------------------------------------------------

void MmseQaunt2::_search_input(MmseRun& st, const std::string& i_name, const std::vector<const Session*>& sesses,
                               const std::vector<int64_t>& sesses_id) const {
  QuantRecord& i_par = quant_tab.at(i_name);
  const std::string dtype = mmse_search::decisive_dtype(i_par);
  const bool can_skip = _can_skip(i_name, sesses, sesses_id, st.ir_layers, st.next_ids);
  if (!is_int8_16(dtype) || can_skip || st.kept.contains(i_name)) return;

  std::vector<SessionFeed> wb_feeds;
  for (size_t i = 0; i < sesses.size(); ++i)
    wb_feeds.push_back(_gen_best_wb(st.ir_layers.at(static_cast<size_t>(sesses_id[i])), sesses[i], st.inputs_data_f,
                                    st.inputs_data_q, i_name, &i_par, st.pbar));
  std::vector<std::vector<std::string>> wb_names;
  for (const SessionFeed& f : wb_feeds) wb_names.push_back(f.keys());

  const auto first = [&](std::string_view key) { return get_reals(i_par, key).at(0); };
  const bool try_normal = (first(qkey::max) - first(qkey::min)) <= (first(qkey::ori_max) - first(qkey::ori_min)) * 0.9;
  QuantRecord i_par_ = i_par;
  double best_cos = kInf, best_s = 1.0;
  bool found = false, normal = false;
  Array best_inp, spare;
  std::optional<FakeScalar> best_one;  // the winner's parameters where it was faked by samples
  SessionFeed best_outputs;
  // Where every reader reads the input channels-last, the candidates are made in that form.
  std::vector<std::optional<HeldLayer>> held;
  for (size_t i = 0; i < sesses.size(); ++i)
    held.push_back(held_layer(st.ir_layers.at(static_cast<size_t>(sesses_id[i])), *sesses[i], wb_names[i],
                              st.inputs_data_q.at(i_name)));
  const bool all_held =
      !held.empty() && std::all_of(held.begin(), held.end(), [](const auto& h) { return h.has_value(); });
  Array data_q = all_held ? stacked_cl(st.inputs_data_q.at(i_name)) : st.inputs_data_q.at(i_name);
  // Reader i's feed on a candidate input, its runs sample by sample, and the readers' outputs
  // sample-stacked by output name.
  const auto reader_feed = [&](const Array& inp_q, size_t i) {
    SessionFeed feed;
    for (const session::TensorDesc& d : sesses[i]->get_inputs())
      feed.insert_or_assign(d.name, d.name == i_name ? inp_q : st.inputs_data_q.at(d.name));
    for (const auto& [name, value] : wb_feeds[i]) feed.insert_or_assign(name, value);
    return feed;
  };
  const auto reader_runs = [&](const Array& inp_q, size_t i) {
    if (all_held) return _held_sample_runs(*held[i], inp_q, wb_feeds[i]);
    SessionFeed feed = reader_feed(inp_q, i);
    _simulate_symmetric(*sesses[i], feed);
    return _sample_runs(*sesses[i], std::move(feed), wb_names[i]);
  };
  const auto run_readers = [&](const Array& inp_q) {
    SessionFeed outputs;
    for (size_t i = 0; i < sesses.size(); ++i) {
      std::vector<Array> out;
      if (batch_size > 0) {
        out = stack_runs(reader_runs(inp_q, i), *sesses[i]);
      } else {
        SessionFeed feed = reader_feed(inp_q, i);
        out = _sess_run(*sesses[i], feed, wb_names[i]);
      }
      const std::vector<session::TensorDesc>& descs = sesses[i]->get_outputs();
      for (size_t j = 0; j < out.size() && j < descs.size(); ++j)
        outputs.insert_or_assign(descs[j].name, std::move(out[j]));
    }
    return outputs;
  };
  // joint_mse of run_readers with the kernel library's sums, scored as each sample's outputs
  // are made instead of stacked: where the readers' outputs have names of their own.
  std::vector<std::string> out_names;
  for (const Session* sess : sesses)
    for (const session::TensorDesc& d : sess->get_outputs()) out_names.push_back(d.name);
  const bool by_samples = mmse_search::use_nativeops && batch_size > 0 &&
                          std::set<std::string>(out_names.begin(), out_names.end()).size() == out_names.size();
  // With one scale and zero point (`one`), a candidate of held readers is faked a sample at a
  // time into one sample's storage just before their runs on it, while it is in cache: the
  // whole candidate is made for the winner alone.
  // Where the readers' windows read few of its pixels, the fake after the first whole one is
  // of those pixels alone: the others, which no convolution reads, keep an earlier candidate's.
  Array one_sample;
  std::vector<SampleRun> one_runs;
  std::vector<std::pair<int64_t, int64_t>> read;
  bool one_faked = false;  // one_sample holds a whole fake
  const auto error_by_samples = [&](const Array& inp_q, const std::optional<FakeScalar>& one) {
    std::vector<SampleRun> runs;
    if (one && one_runs.empty()) {
      Shape row{1};
      row.insert(row.end(), data_q.shape().begin() + 1, data_q.shape().end());
      one_sample = Array::uninitialized(DType::float32, row);
      for (size_t i = 0; i < sesses.size(); ++i) one_runs.push_back(reader_runs(one_sample, i));
      if (fake_read_pixels) {
        std::vector<const onnx::ModelProto*> readers;
        for (int64_t id : sesses_id) readers.push_back(&st.ir_layers.at(static_cast<size_t>(id)));
        read = read_runs(readers, Shape(row.begin() + 1, row.end()));
      }
    }
    if (!one)
      for (size_t i = 0; i < sesses.size(); ++i) runs.push_back(reader_runs(inp_q, i));
    OrderedMap<std::string, ValueErrors> errors;
    for (int64_t s = 0; s < batch_size; ++s) {
      if (one) {
        Array to = sample_view(one_sample, 0, i_name);
        if (one_faked && !read.empty())
          fake_scalar_runs_to(sample_view(data_q, s, i_name), to, *one, read);
        else
          fake_scalar_to(sample_view(data_q, s, i_name), to, *one);
        one_faked = true;
      }
      for (size_t i = 0; i < sesses.size(); ++i) {
        const std::vector<Array> out = one ? one_runs[i](0) : runs[i](s);
        const std::vector<session::TensorDesc>& descs = sesses[i]->get_outputs();
        for (size_t j = 0; j < out.size() && j < descs.size(); ++j) {
          if (!is_float_dtype(out[j].dtype())) continue;
          const std::string& name = descs[j].name;
          auto it = errors.find(name);
          if (it == errors.end()) it = errors.insert_or_assign(name, ValueErrors{}).first;
          it->second.add(sample_view(st.inputs_data_f.at(name), s, name), out[j], s, batch_size);
        }
      }
    }
    double sum = 0, last = 0;
    int64_t n = 0;
    for (const auto& [name, e] : errors) {
      last = e.mean(batch_size);
      sum += last * static_cast<double>(e.row * batch_size);
      n += e.row * batch_size;
    }
    if (errors.size() == 1) return last;
    return n == 0 ? std::nan("") : sum / static_cast<double>(n);
  };
  for (int il2 = 0; il2 < (try_normal ? 2 : 1); ++il2) {
    if (il2 == 1) {
      set_value(i_par_, qkey::min, get_value(i_par_, qkey::ori_min));
      set_value(i_par_, qkey::max, get_value(i_par_, qkey::ori_max));
      cal_scale_zp(*ir, i_par_);
    }
    for (int64_t it_a = 0; it_a < n_iter_a; ++it_a) {
      check_interrupt();
      if (mmse_search::DEBUG_TQDM_MORE)
        describe(st.pbar,
                 fmt::format("MmseQuant2 ({}{:2}%)", il2 == 0 ? 'a' : 'n', mmse_search::percent(it_a, n_iter_a)));
      const double sa = mmse_search::factor(it_a, n_iter_a);
      const std::optional<FakeScalar> one =
          by_samples && all_held && data_q.dtype() == DType::float32 ? fake_scalar(i_par_, sa) : std::nullopt;
      Array inp_q = one ? Array() : fake_candidate(data_q, &i_par_, sa, i_name, spare);
      SessionFeed outputs;
      const double cos_avg =
          by_samples ? error_by_samples(inp_q, one) : joint_mse(*this, st.inputs_data_f, outputs = run_readers(inp_q));
      if (cos_avg < best_cos) {
        best_cos = cos_avg, best_s = sa, found = true, best_one = one;
        spare = std::exchange(best_inp, std::move(inp_q));
        best_outputs = std::move(outputs);
        if (il2 == 1) normal = true;
      } else {
        spare = std::move(inp_q);
      }
    }
  }
  // Every score NaN: the record and the data stay, and the propagation runs the readers.
  if (!found) return;
  if (normal)
    for (std::string_view key : {qkey::min, qkey::max, qkey::scale, qkey::zero_point})
      set_value(i_par, key, get_value(i_par_, key));
  _update_par(Map{{"cos", best_cos}, {"s", best_s}}, i_par, dtype);
  // Scored by samples, the winner's outputs are made again (the same values).
  // The candidates' storage goes before the winner's outputs and plain form are made.
  spare = Array();
  if (best_one) best_inp = stacked_fake(data_q, *best_one);
  data_q = Array();
  if (by_samples) best_outputs = run_readers(best_inp);
  st.inputs_data_q.insert_or_assign(i_name, all_held ? stacked_plain(best_inp) : std::move(best_inp));
  for (auto& [name, value] : best_outputs) st.inputs_data_q.insert_or_assign(name, std::move(value));
  for (int64_t id : sesses_id) st.visited.at(static_cast<size_t>(id)) = 1;
}

void MmseQaunt2::_search_inputs(MmseRun& st, int64_t il, const std::vector<std::string>& inputs) const {
  for (const std::string& i_name : inputs) {
    QuantRecord& i_par = quant_tab.at(i_name);
    cal_scale_zp(*ir, i_par);
    const std::string dtype = mmse_search::decisive_dtype(i_par);
    if (!is_int8_16(dtype) || st.kept.contains(i_name)) continue;
    const Array& data_q = st.inputs_data_q.at(i_name);
    const Array& data_f = st.inputs_data_f.at(i_name);
    double best_cos = kInf, best_s = 1.0;
    std::optional<Array> best_inp;
    for (int64_t it_a = 0; it_a < n_iter_a; ++it_a) {
      check_interrupt();
      if (mmse_search::DEBUG_TQDM_MORE)
        describe(st.pbar, fmt::format("MmseQuant2 (a{:2}%)", mmse_search::percent(it_a, n_iter_a)));
      const double sa = mmse_search::factor(it_a, n_iter_a);
      Array inp_q = fake_or_fail(data_q, &i_par, nullptr, nullptr, sa, i_name);
      const double cos_avg = _calc_mse(data_f, inp_q);
      if (cos_avg < best_cos) best_cos = cos_avg, best_s = sa, best_inp = std::move(inp_q);
    }
    if (best_inp) {
      _update_par(Map{{"cos", best_cos}, {"s", best_s}}, i_par, dtype);
      st.inputs_data_q.insert_or_assign(i_name, std::move(*best_inp));
    }
    st.visited.at(static_cast<size_t>(il)) = 0;
  }
}

// ---- the layer loop ----------------------------------------------------------------------

int MmseQaunt2::_run() {
  const std::optional<std::filesystem::path> cache = mmse_search::debug_cache();
  const bool use_cache = mmse_search::DEBUG_MMSE_SKIP && cache;
  if (use_cache && std::filesystem::exists(*cache)) {
    QuantTab loaded = load_cache(*cache);
    for (auto& [name, par] : loaded) quant_tab.insert_or_assign(name, std::move(par));
    return 0;
  }
  if (const char* env = std::getenv("DEBUG_ACCURACY_TEST"); env && std::string_view(env) == "1")
    mmse_search::DEBUG_TQDM_MORE = false;

  const Value* dataset = find_key(param.inputs_meta, "dataset");
  if (!dataset || !dataset->is_text())
    fail(logged, "The MMSE search needs a dataset file, but inputs_meta['dataset'] is not set!");
  const std::vector<DatasetSample> input_paths = get_input_paths(dataset->as_text());
  batch_size = static_cast<int64_t>(input_paths.size());

  MmseRun st;
  {
    IRLayers layers = ir->create_ir_layers({.fuse_op = true, .quant_tab = &quant_tab});
    st.ir_layers = std::move(layers.ir_layers);
    st.can_frees = std::move(layers.ir_can_frees);
    st.next_ids = std::move(layers.ir_next_ids);
  }
  const auto n_ir_layers = static_cast<int64_t>(st.ir_layers.size());
  st.visited.assign(static_cast<size_t>(n_ir_layers), 0);
  for (const auto& [name, ids] : st.next_ids) st.adjusted.insert_or_assign(name, false);
  st.kept = probability_tensors(*ir);
  VEXALog::w(
      "The MMSE will consume a lot of memory!\n"
      "        If an error is reported due to insufficient memory, please increase the memory (For example, increase "
      "the swap partition size),\n"
      "        or reduce the number of datasets!");
  ProgressBar pbar("I MmseQuant2       ", n_ir_layers, 100);
  st.pbar = &pbar;
  const auto adjusted = [&](const std::string& name) {
    const auto it = st.adjusted.find(name);
    return it != st.adjusted.end() && it->second;
  };

  for (int64_t il = 0; il < n_ir_layers; ++il) {
    const onnx::ModelProto& layer = st.ir_layers[static_cast<size_t>(il)];
    if (layer.graph().node_size() == 0) fail("The layer {} has no node", il);
    const onnx::NodeProto& node0 = layer.graph().node(0);
    std::vector<std::string> inputs_all, inputs;
    for (const std::string& name : node0.input())
      if (!name.empty() && !ir->is_const(name) && quant_tab.contains(name)) inputs_all.push_back(name);
    for (const std::string& name : inputs_all)
      if (!adjusted(name)) inputs.push_back(name);

    std::vector<std::unique_ptr<Session>> sesses(1);
    std::vector<int64_t> sesses_id{il};
    if (!(inputs.empty() && st.visited[static_cast<size_t>(il)])) {
      sesses[0] = std::make_unique<Session>(*ir, layer, true);
      _update_inputs_data(*sesses[0], st.inputs_data_f, st.inputs_data_q, input_paths);
    }
    if (inputs.size() == 1) {
      const std::string& i_name = inputs[0];
      cal_scale_zp(*ir, quant_tab.at(i_name));
      for (int64_t i : st.next_ids.at(i_name)) {
        if (i == il) continue;
        auto s = std::make_unique<Session>(*ir, st.ir_layers.at(static_cast<size_t>(i)), true);
        if (_update_inputs_data(*s, st.inputs_data_f, st.inputs_data_q, input_paths)) {
          sesses.push_back(std::move(s));
          sesses_id.push_back(i);
        }
      }
      std::vector<const Session*> ptrs;
      for (const auto& s : sesses) ptrs.push_back(s.get());
      _search_input(st, i_name, ptrs, sesses_id);
    } else if (inputs.size() > 1) {
      _search_inputs(st, il, inputs);
    }

    // Propagation. The weight search is given the last unhandled input, or for a layer
    // without one the last input with a record (none when there is none).
    std::optional<std::string> i_name;
    if (!inputs.empty())
      i_name = inputs.back();
    else if (!inputs_all.empty())
      i_name = inputs_all.back();
    for (size_t k = 0; k < sesses.size(); ++k) {
      const int64_t sess_id = sesses_id[k];
      if (st.visited[static_cast<size_t>(sess_id)]) continue;
      const Session& sess = *sesses[k];
      SessionFeed input_feed;
      const QuantRecord* i_par = nullptr;
      for (const session::TensorDesc& d : sess.get_inputs()) {
        const auto rec = quant_tab.find(d.name);
        i_par = rec == quant_tab.end() ? nullptr : &rec->second;
        input_feed.insert_or_assign(d.name,
                                    fake_or_fail(st.inputs_data_q.at(d.name), i_par, nullptr, nullptr, 1.0, d.name));
      }
      if (inputs.empty()) i_par = i_name ? &quant_tab.at(*i_name) : nullptr;
      const SessionFeed wb_feed = _gen_best_wb(st.ir_layers.at(static_cast<size_t>(sess_id)), &sess, st.inputs_data_f,
                                               st.inputs_data_q, i_name, i_par, &pbar);
      for (const auto& [name, value] : wb_feed) input_feed.insert_or_assign(name, value);
      std::vector<Array> outputs = _sess_run(sess, input_feed, wb_feed.keys());
      const std::vector<session::TensorDesc>& descs = sess.get_outputs();
      for (size_t j = 0; j < outputs.size() && j < descs.size(); ++j)
        st.inputs_data_q.insert_or_assign(descs[j].name, std::move(outputs[j]));
      st.visited[static_cast<size_t>(sess_id)] = 1;
    }

    for (const std::string& name : inputs) st.adjusted.insert_or_assign(name, true);
    for (const std::string& name : st.can_frees.at(static_cast<size_t>(il)))
      if (st.inputs_data_f.contains(name)) {
        st.inputs_data_f.erase(name);
        st.inputs_data_q.erase(name);
      }
    if (il == n_ir_layers - 1 && mmse_search::DEBUG_TQDM_MORE) pbar.set_description("MmseQuant2");
    pbar.update(1);
  }

  for (auto& [name, par] : quant_tab) {
    const Value* s = find_key(par, qkey::scale);
    const Value* z = find_key(par, qkey::zero_point);
    const bool filled =
        (s && !(s->is_list() && s->as_list().empty())) || (z && !(z->is_list() && z->as_list().empty()));
    if (!filled) continue;
    set_value(par, qkey::scale, Value(List{}));
    set_value(par, qkey::zero_point, Value(List{}));
  }
  pbar.close();
  VEXALog::i("");
  if (use_cache) save_cache(*cache, quant_tab);
  return 0;
}

}  // namespace vexa
