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
#include <fmt/ranges.h>

#include "evaluator/arena.h"
#include "evaluator/ir/ir_session.h"
#include "support/array_math.h"
#include "support/error.h"
#include "support/format.h"
#include "support/interrupt.h"
#include "support/kept_threads.h"
#include "support/scalar_ops.h"
#include "support/thread_pool.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quantizer/internal.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/out_of_memory.h"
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

// The graph inputs that the graph's nodes read, in merge order (by the first node that reads
// each), with the session's descriptions of them.
struct FedInputs {
  std::vector<const session::TensorDesc*> descs;
  std::vector<int> first_reader;
};

FedInputs fed_inputs(const IRGraph& g, const Session& whole) {
  FedInputs fed;
  std::unordered_set<std::string> taken;
  for (int n = 0; n < g.graph().node_size(); ++n)
    for (const std::string& in : g.graph().node(n).input()) {
      if (in.empty() || g.is_const(in) || !g.is_graph_input(in) || !taken.insert(in).second) continue;
      const auto d = std::find_if(whole.get_inputs().begin(), whole.get_inputs().end(),
                                  [&](const session::TensorDesc& t) { return t.name == in; });
      if (d == whole.get_inputs().end()) fail("The graph input '{}' is not an input of the graph's session", in);
      fed.descs.push_back(&*d);
      fed.first_reader.push_back(n);
    }
  return fed;
}

// A sample's fed inputs, each float32 one with its extremes.
struct Sample {
  std::vector<Array> values;
  std::vector<std::optional<Extremes>> extremes;
};

// The samples of the calibration in order. With more than one thread, the next sample is
// read on a kept thread while the graph runs on this one (reading and decoding a file is
// serial work); its loops stay off the pool. Where a sample is read changes no value of it:
// its loops give the same values on one thread as on the pool.
class SampleReader {
 public:
  SampleReader(DatasetInputs& dataset, const std::vector<const session::TensorDesc*>& fed)
      : dataset_(dataset), fed_(fed), read_ahead_(parallel_threads() > 1) {}
  ~SampleReader() {
    if (ahead_.valid()) ahead_.wait();
  }
  SampleReader(const SampleReader&) = delete;
  SampleReader& operator=(const SampleReader&) = delete;

  // Sample n, with sample `next` (when not negative) read ahead.
  Sample take(int64_t n, int64_t next) {
    std::optional<Sample> s;
    if (ahead_.valid()) {
      Sample ahead = ahead_.get();
      if (ahead_n_ == n) s = std::move(ahead);
    }
    if (!s) s = read(n);
    if (read_ahead_ && next >= 0) {
      ahead_n_ = next;
      ahead_ = run_on_kept_thread([this, next] {
        const CallerOnly alone;
        return read(next);
      });
    }
    return std::move(*s);
  }

 private:
  Sample read(int64_t n) {
    Sample s;
    for (const session::TensorDesc* d : fed_) {
      Array img = dataset_.read(*d, n);
      s.extremes.push_back(img.dtype() == DType::float32 ? std::optional(min_max(img, kPool)) : std::nullopt);
      s.values.push_back(std::move(img));
    }
    return s;
  }

  DatasetInputs& dataset_;
  const std::vector<const session::TensorDesc*>& fed_;
  bool read_ahead_;
  int64_t ahead_n_ = -1;
  std::future<Sample> ahead_;
};

// The graph's nodes from `first` up to `end` as a node-by-node session of their own: they
// read the values made before `first` as its inputs (graph inputs among them) and hand out
// `outputs`, values made before `end` that later nodes read. Node k of its runs is node
// first + k of the graph; each node computes as in a run of the whole graph.
struct Segment {
  int first = 0;
  std::optional<Session> session;
};

// Runs of the graph in segments, for values wanted from its nodes up to `stop` (exclusive)
// without running the nodes before them again: per segment, its end and the values made
// before it that a node of a later segment reads. None where the graph does not split so
// (a node with a sub-graph reads values its inputs do not name).
class SegmentPlan {
 public:
  static std::optional<SegmentPlan> make(IRGraph& g, int stop) {
    const auto& nodes = g.graph().node();
    for (const onnx::NodeProto& n : nodes)
      for (const onnx::AttributeProto& a : n.attribute())
        if (a.has_g() || a.graphs_size() > 0) return std::nullopt;
    SegmentPlan plan(g, stop);
    if (plan.layers_.ir_layers.size() != static_cast<size_t>(nodes.size())) return std::nullopt;
    return plan;
  }

  // The bytes of the values that cross the boundary before node x (0 < x < stop).
  int64_t crossing_bytes(int x) const { return crossing_[static_cast<size_t>(x)]; }

  // Whether a node from `end` on (below `stop`) reads the value `name`.
  bool read_from(const std::string& name, int end) const {
    const auto it = at_.find(name);
    return it != at_.end() && made_[it->second].last_reader >= end;
  }

  // The session of the nodes [first, end), its values from `arena`.
  Segment segment(IRGraph& g, int first, int end, std::shared_ptr<session::ActivationArena> arena) const {
    std::vector<onnx::ModelProto> layers(layers_.ir_layers.begin() + first, layers_.ir_layers.begin() + end);
    std::vector<std::string> outputs;
    for (const Made& v : made_)
      if (v.producer < end && v.producer >= -1 && v.last_reader >= end && !v.graph_input) outputs.push_back(v.name);
    JoinedLayers joined = join_layers(layers, std::vector<OrderedMap<std::string, Array>>(layers.size()), outputs);
    return Segment{first, Session::node_by_node(g, joined.model, std::move(joined.weights), std::move(arena))};
  }

 private:
  struct Made {
    std::string name;
    int producer = -1;     // the node that makes it; -1: a graph input
    int last_reader = -1;  // below `stop`
    bool graph_input = false;
  };

  SegmentPlan(IRGraph& g, int stop) : layers_(g.create_ir_layers({.log = false})) {
    const auto& nodes = g.graph().node();
    std::unordered_map<std::string, size_t>& at = at_;
    const auto add = [&](const std::string& name, int producer, bool input) {
      if (at.emplace(name, made_.size()).second) made_.push_back(Made{name, producer, -1, input});
    };
    for (const std::string& in : g.inputs) add(in, -1, true);
    for (int i = 0; i < nodes.size(); ++i)
      for (const std::string& o : nodes.Get(i).output())
        if (!o.empty()) add(o, i, false);
    for (int i = 0; i < std::min(stop, nodes.size()); ++i)
      for (const std::string& in : nodes.Get(i).input())
        if (const auto it = at.find(in); !in.empty() && it != at.end()) made_[it->second].last_reader = i;
    // A value crosses the boundaries after its producer up to its last reader.
    std::vector<int64_t> diff(static_cast<size_t>(stop) + 1, 0);
    for (const Made& v : made_) {
      if (v.graph_input || v.last_reader <= v.producer) continue;
      const std::optional<int64_t> n = g.get_size(v.name);
      const std::optional<DType> dt = g.get_dtype(v.name);
      const int64_t bytes = n.value_or(0) * static_cast<int64_t>(dt ? itemsize(*dt) : 4);
      diff[static_cast<size_t>(v.producer + 1)] += bytes;
      diff[static_cast<size_t>(v.last_reader + 1)] -= bytes;
    }
    crossing_.assign(static_cast<size_t>(stop) + 1, 0);
    for (size_t x = 1; x <= static_cast<size_t>(stop); ++x) crossing_[x] = crossing_[x - 1] + diff[x];
  }

  IRLayers layers_;
  std::vector<Made> made_;
  std::unordered_map<std::string, size_t> at_;
  std::vector<int64_t> crossing_;
};

// The one value calibration saw in every element of every sample of `name`, from its
// record's measured extremes; none where they differ or the record holds none.
std::optional<double> one_value(const QuantTab& tab, const std::string& name) {
  const auto it = tab.find(name);
  if (it == tab.end() || !has_key(it->second, qkey::ori_min) || !has_key(it->second, qkey::ori_max))
    return std::nullopt;
  const std::vector<double> lo = get_reals(it->second, qkey::ori_min, name),
                            hi = get_reals(it->second, qkey::ori_max, name);
  if (lo.size() != 1 || hi.size() != 1 || !std::isfinite(lo[0]) || lo[0] != hi[0]) return std::nullopt;
  return lo[0];
}

// The tensors that hold input `name`'s one value `v` as it is: the input, and each tensor a
// node makes from one of them and constants alone whose calibration saw `v` alone too (a
// Reshape of it), in the order they are reached. Their records hold the range the quantised
// layers read.
std::vector<std::string> one_valued_from(const IRGraph& g, const QuantTab& tab, const std::string& name, double v) {
  std::vector<std::string> held{name};
  std::unordered_set<std::string> seen{name};
  for (size_t k = 0; k < held.size(); ++k) {
    const std::string t = held[k];
    for (const onnx::NodeProto* n : g.next_nodes(t)) {
      const bool alone = std::all_of(n->input().begin(), n->input().end(),
                                     [&](const std::string& in) { return in.empty() || in == t || g.is_const(in); });
      if (!alone) continue;
      for (const std::string& out : n->output())
        if (!out.empty() && one_value(tab, out) == v && seen.insert(out).second) held.push_back(out);
    }
  }
  return held;
}

// A graph input or output that holds one value over the whole calibration has a range of
// that value alone: an input's other values are clipped to it at inference, an output keeps
// it for every input. Each is warned of once, with what mends it: samples that reach further,
// and for an input the ranges of the tensors holding its value set by the user, where the
// calibrator keeps such ranges.
void warn_one_valued_tensors(const IRGraph& g, const QuantTab& tab, bool user_ranges) {
  std::unordered_set<std::string> told;
  for (const std::string& name : g.inputs) {
    const std::optional<double> v = one_value(tab, name);
    if (!v || told.contains(name)) continue;
    const std::vector<std::string> held = one_valued_from(g, tab, name, *v);
    told.insert(held.begin(), held.end());  // an output that is the input as it is: told here
    std::string edit;
    if (user_ranges) {
      std::vector<std::string> quoted;
      for (const std::string& t : held) quoted.push_back(fmt::format("'{}'", t));
      edit = fmt::format(
          ", or set the min and max of {} under quantize_parameters to the range of those values between "
          "hybrid_quantization_step1 and hybrid_quantization_step2",
          fmt::join(quoted, ", "));
    }
    // A range of 0 alone takes a step of its own, which holds values near 0.
    const std::string clipped = *v == 0.0 ? "a value far from 0.0 is clipped"
                                          : fmt::format("a value beyond {} is clipped to it", float_repr(*v));
    VEXALog::w(fmt::format(
        "The graph input '{}' is {} in every element of every calibration sample: its quantised range is made of that "
        "one value, so at inference {}. Calibrate with samples whose '{}' spans the values inference will feed{}.",
        name, float_repr(*v), clipped, name, edit));
  }
  for (const std::string& name : g.outputs) {
    const std::optional<double> v = one_value(tab, name);
    if (!v || !told.insert(name).second) continue;
    VEXALog::w(fmt::format(
        "The graph output '{}' is {} in every element of every calibration sample: its quantised range is made of "
        "that one value, so the quantised output may be {} for every input. Calibrate with samples that reach the "
        "values the model is meant to produce at '{}' (a threshold in the model that no sample passes leaves its "
        "output at one value).",
        name, float_repr(*v), float_repr(*v), name));
  }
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
  if (probabilities_.contains(name)) {
    const auto [lo, hi] = value_extremes(tensors);
    merge_range(tab, name, c.range_of_extremes(name, lo, hi));
    return;
  }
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

  const FedInputs fed = fed_inputs(g, whole);
  SampleReader reader(dataset, fed.descs);
  for (int64_t b = 0; b < plan.n_batchs; ++b) {
    seen.clear();
    index.clear();
    ProgressBar bar(plan.description(b), plan.size(b), 100);
    const int64_t first = b * plan.run_batch_size;
    for (int64_t si = 0; si < plan.size(b); ++si) {
      Sample sample = reader.take(first + si, first + si + 1 < plan.n_lines ? first + si + 1 : -1);
      SessionFeed feed;
      for (size_t k = 0; k < fed.descs.size(); ++k) {
        if (sample.extremes[k])
          entry(fed.first_reader[k], input, fed.descs[k]->name).per_sample.push_back(*sample.extremes[k]);
        feed.insert_or_assign(fed.descs[k]->name, std::move(sample.values[k]));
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

// ---- the collection from the values as the graph makes them -------------------------------

namespace {

// A histogram of the magnitudes needs finite values.
[[noreturn]] void refuse_infinite_values(const IRGraph& g, std::string_view algorithm, const std::string& name,
                                         double lo, double hi) {
  fail(logged,
       "The calibration values of '{}' reach from {} to {}: quantized_algorithm='{}' searches a histogram of "
       "their magnitudes, which needs finite values.{}",
       name, float_repr(lo), float_repr(hi), algorithm, infinite_fill_remedy(g, name));
}

}  // namespace

void Quantizer::layer_range_by_values(DatasetInputs& dataset, const CalibBatches& plan) {
  IRGraph& g = graph();
  const Calibrator& c = calibrator();
  const bool counted = c.counts_magnitudes();
  // The runs of the whole graph and of its segments (for the scores) take their values from
  // one arena: each after the other, neither holds storage the other could use.
  const auto arena = std::make_shared<session::ActivationArena>();
  const Session whole = Session::node_by_node(g, arena);

  // Merge places as in layer_range_by_extremes. An output of another type than float32 is
  // neither merged nor scored; an internal tensor of another type keeps its values, which
  // range() then takes.
  enum Kind : int { input = 0, output = 1, internal = 2 };
  enum class Score { none, pending, keyed, done };
  struct Seen {
    int node = 0;
    Kind kind = output;
    std::string name;
    bool measured = true;
    int64_t elements = 0;            // of its first sample's value
    std::vector<CalibRange> inputs;  // a graph input: its range per sample, as each is read
    std::vector<Extremes> per_sample;
    std::vector<Array> held;
    double lo = 0, hi = 0;  // the joined extremes (the counted form)
    std::optional<int64_t> bins;
    std::vector<int64_t> counts;
    Score score = Score::none;
    EntropyKeys keys;
    double entropy = 0;
  };
  std::vector<Seen> seen;
  std::unordered_map<std::string, size_t> index;
  auto entry = [&](int node, Kind kind, const std::string& name) -> Seen& {
    const auto [it, added] = index.try_emplace(name, seen.size());
    if (added) seen.push_back(Seen{.node = node, .kind = kind, .name = name});
    return seen[it->second];
  };

  // A run of one sample: `observe` sees every value of the main graph's nodes as it is made
  // (in the form the run holds it) and the internal tensors of custom kernels (owned).
  const FedInputs fed = fed_inputs(g, whole);
  // A run of a session whose node k is node `first` + k of the graph; its outputs.
  const auto run_on = [&](const Session& session, int first, SessionFeed& feed, const auto& observe) {
    SessionInters inters;
    session::ValueSteps steps;
    steps.output = [&](int k_node, size_t k, Array& value, bool channels_last) {
      const int node = first + k_node;
      observe(node, output, g.graph().node(node).output(static_cast<int>(k)), value, channels_last);
      for (auto& [name, v] : inters) observe(node, internal, name, v, false);
      inters.clear();
      return true;
    };
    return session.run_steps(feed, steps, nullptr, inters);
  };
  const auto run = [&](SessionFeed& feed, const auto& observe) { (void)run_on(whole, 0, feed, observe); };
  const auto plain_shape = [](const Array& value, bool channels_last) {
    Shape s = value.shape();
    if (channels_last && s.size() > 2) std::rotate(s.begin() + 1, s.end() - 1, s.end());
    return s;
  };

  // Entropy scores: the keys of the first samples of the first batch, for as many tensors as
  // fit a quarter of the calibration budget at once (the scores' sorts take as much again);
  // the scores of those taken, in parallel.
  int64_t n_scored = 0, key_bytes = 0;
  // The keys of a tensor beyond half the budget are spilled to the build's temporary folder
  // where it has one: they hold a run of them in memory, not the first samples' values (the
  // smaller ones' sum reads fewer runs held whole).
  const auto spills = [&](int64_t elements) {
    return temp_folder_ && 4 * elements * n_scored > calib_budget_bytes_ / 2;
  };
  const auto held_key_bytes = [&](int64_t elements) {
    const int64_t bytes = 4 * elements * n_scored;
    return spills(elements) ? std::min(bytes, EntropyKeys::kSpilledBytes) : bytes;
  };
  const auto key_tensor = [&](Seen& t, int64_t elements) {
    t.score = Score::keyed;
    if (spills(elements)) {
      t.keys.spill_to(*temp_folder_);
      return;
    }
    // A tensor whose keys alone pass the budget holds the first samples' values at once.
    if (4 * elements * n_scored > calib_budget_bytes_ / 4) note_samples_at_once(n_scored);
    t.keys.reserve(static_cast<size_t>(elements * n_scored));
  };
  const auto take_keys = [&](Seen& t, const Array& value, bool channels_last, int64_t si) {
    if (si == 0 && t.score == Score::pending) {
      const int64_t bytes = held_key_bytes(value.size());
      if (key_bytes == 0 || key_bytes + bytes <= calib_budget_bytes_ / 4) {
        key_tensor(t, value.size());
        key_bytes += bytes;
      }
    }
    if (t.score == Score::keyed) t.keys.add(value, plain_shape(value, channels_last));
  };
  // The scores in parallel, in waves of a sixteenth of the budget of keys, or one score per
  // thread of the pool where that is more: each score's sort takes as many bytes again, on the
  // pool's threads, whose heaps keep them. The keys of a tensor beyond a sixteenth of the
  // budget are scored alone, their sort's buffer (up to a run of keys) beside no other.
  const auto score_taken = [&] {
    std::vector<Seen*> taken;
    for (Seen& t : seen)
      if (t.score == Score::keyed) taken.push_back(&t);
    const size_t width = static_cast<size_t>(std::max<int64_t>(1, parallel_threads()));
    const auto alone = [&](const Seen* t) { return t->keys.bytes() > calib_budget_bytes_ / 16; };
    for (size_t from = 0; from < taken.size();) {
      size_t to = from + 1;
      for (int64_t wave = taken[from]->keys.bytes();
           to < taken.size() && !alone(taken[from]) && !alone(taken[to]) &&
           (to - from < width || wave + taken[to]->keys.bytes() <= calib_budget_bytes_ / 16);
           ++to)
        wave += taken[to]->keys.bytes();
      parallel_for(static_cast<int64_t>(to - from), 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          Seen& t = *taken[from + static_cast<size_t>(i)];
          t.entropy = t.keys.score();
          t.score = Score::done;
        }
      });
      from = to;
    }
    key_bytes = 0;
    note_samples_at_once(1);
  };

  SampleReader reader(dataset, fed.descs);
  const auto feed_of = [&](int64_t n, int64_t next, Sample* kept) {
    Sample sample = reader.take(n, next);
    SessionFeed feed;
    for (size_t k = 0; k < fed.descs.size(); ++k) feed.insert_or_assign(fed.descs[k]->name, sample.values[k]);
    if (kept) *kept = std::move(sample);
    return feed;
  };
  for (int64_t b = 0; b < plan.n_batchs; ++b) {
    seen.clear();
    index.clear();
    n_scored = entropy_ && b == 0 ? std::min<int64_t>(5, plan.size(b)) : 0;
    const int64_t first = b * plan.run_batch_size, last = first + plan.size(b) - 1;
    {
      ProgressBar bar(plan.description(b), plan.size(b), 100);
      for (int64_t si = 0; si < plan.size(b); ++si) {
        Sample sample;
        const bool again = si + 1 == plan.size(b) && (counted || n_scored > 0);
        SessionFeed feed = feed_of(first + si, si + 1 < plan.size(b) ? first + si + 1 : again ? first : -1, &sample);
        for (size_t k = 0; k < fed.descs.size(); ++k) {
          if (!sample.extremes[k]) continue;
          const std::string& name = fed.descs[k]->name;
          entry(fed.first_reader[k], input, name)
              .inputs.push_back(c.takes_extremes()
                                    ? c.range_of_extremes(name, sample.extremes[k]->min, sample.extremes[k]->max)
                                    : c.range(name, std::span(&sample.values[k], 1)));
        }
        run(feed, [&](int node, Kind kind, const std::string& name, Array& value, bool channels_last) {
          Seen& t = entry(node, kind, name);
          if (value.dtype() != DType::float32) {
            if (kind == output)
              t.measured = false;
            else
              t.held.push_back(std::move(value));
            return;
          }
          t.per_sample.push_back(plain_min_max(value, channels_last, kPool));
          if (si == 0) t.elements = value.size();
          if (si < n_scored) {
            if (si == 0) t.score = Score::pending;
            take_keys(t, value, channels_last, si);
          }
        });
        if (si + 1 == n_scored) score_taken();
        bar.update();
      }
    }
    // Tensors beyond the budget: the first samples again, in segments of the graph whose
    // tensors' keys fit, each segment run from the values the one before handed on (cut
    // where few bytes cross), so that no node runs twice for a sample.
    const auto pending = [&] {
      return std::any_of(seen.begin(), seen.end(), [](const Seen& t) { return t.score == Score::pending; });
    };
    int stop = 0;
    for (const Seen& t : seen)
      if (t.score == Score::pending) stop = std::max(stop, t.node + 1);
    if (const std::optional<SegmentPlan> parts = stop > 0 ? SegmentPlan::make(g, stop) : std::nullopt) {
      std::vector<int64_t> node_keys(static_cast<size_t>(stop), 0);
      for (const Seen& t : seen)
        if (t.score == Score::pending) node_keys[static_cast<size_t>(t.node)] += held_key_bytes(t.elements);
      std::vector<SessionFeed> inputs, carried(static_cast<size_t>(n_scored));
      for (int64_t si = 0; si < n_scored; ++si)
        inputs.push_back(feed_of(first + si, si + 1 < n_scored ? first + si + 1 : counted ? first : -1, nullptr));
      for (int a = 0; a < stop;) {
        int end = a;
        for (int64_t keys = 0;
             end < stop && (keys == 0 || keys + node_keys[static_cast<size_t>(end)] <= calib_budget_bytes_ / 4);)
          keys += node_keys[static_cast<size_t>(end++)];
        int b = end;
        if (end < stop)
          for (int x = end; x >= std::max(a + 1, a + (end - a + 1) / 2); --x)
            if (parts->crossing_bytes(x) < parts->crossing_bytes(b)) b = x;
        // The segment's end holds its keys and every sample's values that cross the cut: a
        // later cut where the keys taken beyond b and the values crossing there hold less
        // (a large value read by the next few nodes only, kept for every sample otherwise).
        if (b < stop) {
          const int64_t held_at_b = parts->crossing_bytes(b) * n_scored;
          int64_t beyond = 0, best = held_at_b;
          int cut = b;
          for (int x = b; x < stop && beyond < held_at_b;) {
            beyond += node_keys[static_cast<size_t>(x++)];
            const int64_t held = beyond + (x < stop ? parts->crossing_bytes(x) * n_scored : 0);
            if (held < best) best = held, cut = x;
          }
          b = cut;
        }
        for (Seen& t : seen)
          if (t.score == Score::pending && t.node >= a && t.node < b) key_tensor(t, t.elements);
        const Segment seg = parts->segment(g, a, b, arena);
        for (int64_t si = 0; si < n_scored; ++si) {
          SessionFeed& held = carried[static_cast<size_t>(si)];
          SessionFeed feed;
          for (const session::TensorDesc& d : seg.session->get_inputs()) {
            const SessionFeed& from = held.contains(d.name) ? held : inputs[static_cast<size_t>(si)];
            const auto it = from.find(d.name);
            if (it == from.end()) fail("The value '{}' that node {} reads was not handed on to it", d.name, a);
            feed.insert_or_assign(d.name, it->second);
          }
          std::vector<Array> out =
              run_on(*seg.session, a, feed, [&](int node, Kind kind, const std::string& name, Array& value, bool cl) {
                if (value.dtype() != DType::float32) return;
                Seen& t = entry(node, kind, name);
                if (t.score == Score::keyed) t.keys.add(value, plain_shape(value, cl));
              });
          feed.clear();
          SessionFeed next;
          for (auto& [name, v] : held)
            if (parts->read_from(name, b)) next.insert_or_assign(name, std::move(v));
          const std::vector<session::TensorDesc>& outs = seg.session->get_outputs();
          for (size_t k = 0; k < out.size() && k < outs.size(); ++k)
            next.insert_or_assign(outs[k].name, std::move(out[k]));
          held = std::move(next);
          arena->give_back_cache_beyond_last_run();  // the values that came in of other sizes
          check_interrupt();
        }
        arena->give_back_pages();
        score_taken();
        a = b;
      }
    }
    while (pending()) {
      for (int64_t si = 0; si < n_scored; ++si) {
        SessionFeed feed = feed_of(first + si, si + 1 < n_scored ? first + si + 1 : counted ? first : -1, nullptr);
        run(feed, [&](int node, Kind kind, const std::string& name, Array& value, bool channels_last) {
          if (value.dtype() == DType::float32) take_keys(entry(node, kind, name), value, channels_last, si);
        });
        check_interrupt();
      }
      score_taken();
    }
    // The counted form: the batch once more, each value's magnitudes counted.
    bool counting = false;
    if (counted)
      for (Seen& t : seen) {
        if (t.kind == input || !t.measured || !t.held.empty()) continue;
        std::tie(t.lo, t.hi) = joined_extremes(t.per_sample);
        if (!std::isfinite(t.lo) || !std::isfinite(t.hi))
          refuse_infinite_values(g, enum_text(settings().qalgorithm.value_or(QuantAlgorithm::kl_divergence)), t.name,
                                 t.lo, t.hi);
        if (probabilities_.contains(t.name)) continue;  // no search: no counts
        t.bins = c.magnitude_bins(t.lo, t.hi);
        if (t.bins) t.counts.assign(static_cast<size_t>(*t.bins), 0), counting = true;
      }
    for (int64_t n = first; counting && n <= last; ++n) {
      SessionFeed feed = feed_of(n, n < last ? n + 1 : -1, nullptr);
      run(feed, [&](int node, Kind kind, const std::string& name, Array& value, bool) {
        Seen& t = entry(node, kind, name);
        if (!t.bins || value.dtype() != DType::float32) return;
        const double largest = t.hi > -t.lo ? t.hi : -t.lo;
        const std::vector<int64_t> counts = histogram(value, *t.bins, 0.0, largest, true);
        for (size_t k = 0; k < counts.size(); ++k) t.counts[k] += counts[k];
      });
      check_interrupt();  // a pass over the batch without a bar of its own
    }

    std::stable_sort(seen.begin(), seen.end(), [](const Seen& x, const Seen& y) {
      return std::pair(x.node, x.kind) < std::pair(y.node, y.kind);
    });
    for (const Seen& t : seen) {
      check_interrupt();  // a threshold search per tensor
      if (t.kind == input) {
        for (const CalibRange& r : t.inputs) merge_range(quant_tab_, t.name, r);
        continue;
      }
      if (!t.measured) continue;
      if (!t.held.empty()) {
        merge_range(quant_tab_, t.name, c.range(t.name, t.held));
      } else if (counted && probabilities_.contains(t.name)) {
        merge_range(quant_tab_, t.name, c.range_of_extremes(t.name, t.lo, t.hi));
      } else if (counted) {
        merge_range(quant_tab_, t.name, c.range_of_counts(t.name, t.lo, t.hi, t.counts));
      } else {
        const auto [lo, hi] = fold_extremes(t.per_sample);
        merge_range(quant_tab_, t.name, c.range_of_extremes(t.name, lo, hi));
      }
      if (t.kind == internal) set_value(quant_tab_.at(t.name), qkey::is_inter, true);
      if (n_scored > 0)
        entropy_->insert_or_assign(t.name, t.held.empty() ? t.entropy : _cal_entropy(first_five(t.held)));
    }
  }
}

// ---- the collection layer by layer -----------------------------------------------------

void Quantizer::layer_range_by_layers(DatasetInputs& dataset, const CalibBatches& plan, std::optional<int64_t> set) {
  IRGraph& g = graph();
  // A graph input as the dataset gives it: in the shape of shape set 0.
  const auto first_set_desc = [&](const session::TensorDesc& inp) {
    session::TensorDesc d = inp;
    if (const std::optional<DimList> shape = g.get_shape(inp.name)) d.shape = *shape;
    return d;
  };
  IRLayers layers = g.create_ir_layers({.dynamic_idx = set});
  if (layers.ir_layers.size() > g.can_frees.size())
    fail("The graph has {} free lists for {} layers!", g.can_frees.size(), layers.ir_layers.size());

  const std::unordered_set<std::string> graph_inputs(g.inputs.begin(), g.inputs.end());
  note_samples_at_once(plan.run_batch_size);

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
            Array img = set ? shape_set_sample(dataset.read(first_set_desc(inp), first + si),
                                               quantizer_detail::required_shape(inp))
                            : dataset.read(inp, first + si);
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
        if (entropy_ && b == 0 && !set) entropy_->insert_or_assign(o.name, _cal_entropy(first_five(values)));
      }
      for (const auto& [name, values] : internals_data) {
        _update_quant_tab(quant_tab_, name, values);
        set_value(quant_tab_.at(name), qkey::is_inter, true);
        if (entropy_ && b == 0 && !set) entropy_->insert_or_assign(name, _cal_entropy(first_five(values)));
      }
      internals_data.clear();
      for (const std::string& name : frees) inputs_data.erase(name);
      bar.update();
    }
  }
}

void Quantizer::layer_range_of_sets(DatasetInputs& dataset, const CalibBatches& plan) {
  const IRGraph& g = graph();
  // Only a graph in per-set mode holds each set's constants (a Reshape's target) for the sets.
  if (!g.dynamic_shapes || g.dynamic_shapes->empty() || !g.dynamic_diff) return;
  for (int64_t s = 1; s < g.n_dynamic; ++s) layer_range_by_layers(dataset, plan, s);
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
  probabilities_ = probability_tensors(g);

  int64_t max_feature_size = 0;
  for (const std::vector<std::string>& frees : g.can_frees)
    for (const std::string& name : frees) max_feature_size = std::max(max_feature_size, g.get_size(name).value_or(0));
  const bool whole = calibrator().whole_dataset();
  const CalibBatches plan = calib_batches(n_lines, max_feature_size, whole, calib_budget_bytes_);
  if (calibrator().takes_extremes() && !entropy_) {
    // Ranges from the values' extremes alone: one run of the whole graph per sample, each
    // value reduced as it is made.
    note_samples_at_once(1);
    layer_range_by_extremes(dataset, plan);
  } else if (calibrator().takes_extremes() || calibrator().counts_magnitudes()) {
    // Ranges (and scores) that the values give one at a time: one run of the whole graph
    // node by node per sample, and another per sample for counts.
    note_samples_at_once(1);  // one sample's values at a time, the scores' keys within the budget
    layer_range_by_values(dataset, plan);
  } else {
    layer_range_by_layers(dataset, plan, std::nullopt);
  }
  layer_range_of_sets(dataset, plan);
  warn_one_valued_tensors(g, quant_tab_, calibrator().keeps_user_ranges());
  VEXALog::d("");
  return 0;
}

}  // namespace vexa
