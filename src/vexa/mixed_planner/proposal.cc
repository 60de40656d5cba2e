// The proposal driver: float reference, per-layer sensitivity, nested candidates measured
// until the outputs are close enough, and the resulting custom_quantize_layers.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "support/enum_text.h"
#include "support/memory_info.h"
#include "vexa/host_package/host_package.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/mixed_planner/mixed_planner.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/progress.h"

namespace vexa {

namespace {

constexpr std::string_view kLayers = "custom_quantize_layers";
constexpr std::string_view kParams = "quantize_parameters";
constexpr double kSimilarityEnough = 0.999765;
// Two references at most this cosine distance apart differ by the rounding of kernels alone
// (6.8e-14 for a 2-layer decoder): a candidate's similarities to either agree in about six
// digits.
constexpr double kSameOutputs = 1e-10;
constexpr int kBarColumns = 100;

Map& cfg_map(Map& cfg, std::string_view key) {
  const auto it = cfg.find(std::string(key));
  if (it == cfg.end()) fail("The hybrid config has no '{}'", key);
  if (it->second.is_none()) it->second = Map();
  if (!it->second.is_map()) fail("The hybrid config's '{}' must be a dict, not {}", key, repr(it->second));
  return it->second.as_map();
}

void set_layers(Map& cfg, Map layers) { cfg.insert_or_assign(std::string(kLayers), std::move(layers)); }

bool has_record_const(const onnx::ModelProto& m, const QuantTab& tab) {
  for (const onnx::TensorProto& c : m.graph().initializer())
    if (tab.contains(c.name())) return true;
  return false;
}

}  // namespace

double cosine_distance(const std::vector<double>& u, const std::vector<double>& v) {
  if (u.size() != v.size())
    fail("The outputs of a pass hold {} values, the float reference {}: they can't be compared", v.size(), u.size());
  return judged_distance(u.data(), v.data(), u.size());
}

std::string similarity_text(double s) { return float_repr(s); }

namespace {

// A candidate's similarity as its comment shows it: with the similarity to the loaded model
// beside it where it has one.
std::string figure_text(const Candidate& c) {
  const std::string worst = c.worst ? fmt::format(" (lowest: {})", *c.worst) : "";
  if (!c.loaded_similarity) return similarity_text(*c.similarity) + worst;
  return fmt::format("{} to the corrected float model{}, {} to the loaded model", similarity_text(*c.similarity), worst,
                     similarity_text(*c.loaded_similarity));
}

// The proposal raises the layers of the last candidate measured: the warning when its cosine
// stays at or below the target, naming the rule that ended the measurement; none otherwise.
std::optional<std::string> below_target(const std::vector<Candidate>& solution, int64_t samples) {
  if (!proposal_target_applies()) return std::nullopt;
  int64_t p = -1;
  for (size_t i = 0; i < solution.size(); ++i)
    if (solution[i].similarity) p = static_cast<int64_t>(i);
  if (p < 0) return std::nullopt;
  const Candidate& last = solution[static_cast<size_t>(p)];
  const double s = *last.similarity;
  if (s > kSimilarityEnough) return std::nullopt;
  const int64_t n = static_cast<int64_t>(solution.size());
  const std::string rule =
      p == n - 1 ? fmt::format("it raised all {} layers of the model and has no candidate left", n - 1)
                 : fmt::format(
                       "it stops once it has raised more than 10 layers and more than a third of its {} candidates "
                       "(0 to {} layers raised), here at {} layers",
                       n, n - 1, p);
  // Measured against the float model as corrected, the cosine to the loaded one beside it.
  const std::string to =
      last.loaded_similarity
          ? fmt::format("to the corrected float model ({:.6f} to the loaded model)", *last.loaded_similarity)
          : std::string("to the float model");
  const std::string of = last.worst ? fmt::format(" (lowest: {})", *last.worst) : "";
  return fmt::format(
      "The mixed-precision proposal stopped at cosine {:.6f}{} {} on the first {}, below its target "
      "{}: {}. The layers it lists reach that cosine; list more under custom_quantize_layers to go further.",
      s, of, to, samples == 1 ? std::string("sample") : fmt::format("{} samples", samples),
      similarity_text(kSimilarityEnough), rule);
}

}  // namespace

bool proposal_target_applies() {
  const char* env = std::getenv("GEN_HYBRID_MODEL");
  return !env || std::string_view(env) != "1";
}

bool proposal_position_reached(int64_t p, int64_t n) {
  return p > 10 && static_cast<double>(p) > static_cast<double>(n) / 3.0;
}

bool proposal_finished(double s, int64_t p, int64_t n) {
  return (proposal_target_applies() && s > kSimilarityEnough) || proposal_position_reached(p, n);
}

HybridProposal::HybridProposal(const IRGraph& ir_, const QuantParam& param_, const QuantTab& quant_tab_,
                               Map& hybrid_cfg_)
    : ir(ir_.deepcopy({.hold_weights = true})),
      param(param_),
      quant_tab(quant_tab_),
      hybrid_cfg(hybrid_cfg_),
      pages_(std::make_shared<PageCache>()),
      arena_(std::make_shared<session::ActivationArena>(/*lean_cache=*/true, /*lean_bound=*/1.25, pages_)) {}

HybridProposal::~HybridProposal() { pages_->close(); }

namespace {

template <class M>
bool same_keys(const M& a, const M& b) {
  if (a.size() != b.size()) return false;
  auto x = a.begin();
  for (const auto& y : b)
    if ((x++)->first != y.first) return false;
  return true;
}

}  // namespace

void assign_record(QuantRecord& dst, const QuantRecord& src) {
  if (!same_keys(dst, src)) {
    dst = src;
    return;
  }
  auto d = dst.begin();
  for (const auto& [key, v] : src) (d++)->second = v;
}

void assign_tab(QuantTab& dst, const QuantTab& src) {
  if (!same_keys(dst, src)) {
    dst = src;
    return;
  }
  auto d = dst.begin();
  for (const auto& [name, rec] : src) assign_record((d++)->second, rec);
}

namespace {

bool same_record(const DiffTab& a, const DiffTab& b, const std::string& name) {
  const QuantRecord* x = a.find(name);
  const QuantRecord* y = b.find(name);
  if (x == y) return true;
  return x && y && *x == *y;
}

using InternalNames = std::unordered_map<std::string, std::vector<std::string>>;

void add_internals(std::vector<std::string>& names, const InternalNames& internals, const std::string& node) {
  if (const auto it = internals.find(node); it != internals.end())
    names.insert(names.end(), it->second.begin(), it->second.end());
}

// A layer session reads from the table only the records of its inputs and outputs, and those
// of its node's internal tensors.
std::vector<std::string> io_names(const Session& sess, const InternalNames& internals) {
  std::vector<std::string> names;
  for (const session::TensorDesc& in : sess.get_inputs()) names.push_back(in.name);
  for (const session::TensorDesc& out : sess.get_outputs()) names.push_back(out.name);
  add_internals(names, internals, sess.get_node0_name());
  return names;
}

// The same names read from the layer model, as its session lists them (the graph's inputs
// that are no initializers, then its outputs): no session needs to be built for them.
std::vector<std::string> io_names(const onnx::ModelProto& layer, const InternalNames& internals) {
  const onnx::GraphProto& g = layer.graph();
  std::unordered_set<std::string> inits;
  for (const onnx::TensorProto& t : g.initializer()) inits.insert(t.name());
  std::vector<std::string> names;
  for (const onnx::ValueInfoProto& in : g.input())
    if (!inits.contains(in.name())) names.push_back(in.name());
  for (const onnx::ValueInfoProto& out : g.output()) names.push_back(out.name());
  if (g.node_size() > 0) add_internals(names, internals, g.node(0).name());
  return names;
}

bool same_records(const std::vector<std::string>& io, const DiffTab& a, const DiffTab& b) {
  return std::all_of(io.begin(), io.end(), [&](const std::string& name) { return same_record(a, b, name); });
}

// The layers before which the passes after `pass` start (`starts`, one per pass), where
// none of the passes between reaches down to (those compute the values again): the running
// values a pass holds for the later ones. `first_needed` receives the least of them (`n`
// without).
std::vector<size_t> later_starts(const std::vector<size_t>& starts, size_t pass, size_t n, size_t& first_needed) {
  std::vector<size_t> keep;
  first_needed = n;
  for (size_t k = pass + 1; k < starts.size(); ++k)
    if (starts[k] < first_needed) {
      keep.push_back(starts[k]);
      first_needed = starts[k];
    }
  return keep;
}

}  // namespace

std::vector<Array> HybridProposal::run_pass(const std::function<const Session&(size_t)>& session_of, size_t n,
                                            DiffTab tab, PassTrace& trace, size_t changed_from,
                                            const std::vector<size_t>& keep, bool only_keep) {
  size_t start = 0;
  if (trace.valid && trace.before.size() == n && trace.tab.empty() == tab.empty()) {
    start = std::min(changed_from, n);
    for (size_t j = 0; j < start; ++j)
      if (trace.warned[j] || !same_records(trace.io[j], tab, trace.tab)) {
        start = j;
        break;
      }
    if (start < n)
      while (start > 0 && !trace.held[start]) --start;
  }
  // The last pass's table only tells where this one starts: it goes before the layers run.
  trace.tab = DiffTab();
  RunningMap inputs_data = start < n ? (start > 0 ? trace.before[start] : RunningMap()) : RunningMap();
  std::vector<Array> outputs_data;
  if (start == n) {
    outputs_data = trace.outputs;
  } else {
    if (start > 0)
      outputs_data.assign(trace.outputs.begin(),
                          trace.outputs.begin() + static_cast<std::ptrdiff_t>(trace.n_outputs_before[start]));
    trace.before.resize(n);
    trace.held.resize(n);
    trace.n_outputs_before.resize(n);
    trace.warned.resize(n);
    if (trace.io.size() != n) trace.io.assign(n, {});  // the names are kept per layer of these passes
    // A layer that warned is run again by every later pass, from the last values held
    // before it: the checkpoints keep those passes short.
    const bool strided =
        !only_keep || std::any_of(trace.warned.begin(), trace.warned.begin() + static_cast<std::ptrdiff_t>(start),
                                  [](char w) { return w != 0; });
    const size_t stride = std::max<size_t>(1, static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(n)))));
    auto holds = [&](size_t j) {
      return (strided && j % stride == 0) || std::find(keep.begin(), keep.end(), j) != keep.end();
    };
    for (size_t j = 0; j < start; ++j)
      if (trace.held[j] && !holds(j)) {
        trace.before[j] = RunningMap();
        trace.held[j] = false;
      }
    for (size_t j = start; j < n; ++j) {
      const bool hold = holds(j);
      trace.before[j] = hold ? inputs_data : RunningMap();
      trace.held[j] = hold;
      trace.n_outputs_before[j] = outputs_data.size();
      const Session& sess = session_of(j);
      if (trace.io[j].empty())
        trace.io[j] = io_names(sess, internal_names_);  // the same for every session of the layer
      const int64_t warns = VEXALog::n_warn();
      _infer_by_sess(sess, inputs_data, outputs_data, can_frees[j], tab);
      ++n_layer_runs;
      trace.warned[j] = VEXALog::n_warn() != warns;
    }
    trace.outputs = outputs_data;
  }
  trace.tab = std::move(tab);
  trace.valid = true;
  ++n_passes;
  // The next pass planned starts past the layers that read the graph inputs: their samples
  // go, prepared again (the same) by a pass that runs those layers after all.
  if (keep.empty() || keep.front() > last_input_reader_) drop_input_samples();
  if (std::all_of(outputs_data.begin(), outputs_data.end(), [](const Array& a) { return a.size() == 0; }))
    fail("A pass over the layers produced no output value");
  return outputs_data;
}

const OutputReference& HybridProposal::reference_of(const std::vector<Array>& outputs_data_f) {
  // The arrays kept hold their storage: the same storage is the same reference.
  const bool same = reference_ && reference_of_.size() == outputs_data_f.size() &&
                    std::equal(outputs_data_f.begin(), outputs_data_f.end(), reference_of_.begin(),
                               [](const Array& a, const Array& b) {
                                 return a.raw() == b.raw() && a.nbytes() == b.nbytes() && a.dtype() == b.dtype();
                               });
  if (!same) {
    if (!judge_) judge_.emplace(*ir);
    reference_.emplace(
        judge_->reference(pass_outputs(), outputs_data_f, n_sets() > 1 ? std::optional<int64_t>(0) : std::nullopt));
    reference_of_ = outputs_data_f;
  }
  return *reference_;
}

std::vector<OutputFigure> HybridProposal::figures(const std::vector<Array>& outputs_data_f,
                                                  const std::vector<Array>& got) {
  return reference_of(outputs_data_f).judge(got);
}

std::vector<OutputFigure> HybridProposal::set_figures(int64_t k, const std::vector<Array>& outputs_f,
                                                      const std::vector<Array>& got) {
  if (k == 0) return figures(outputs_f, got);
  SetState& s = sets_.at(static_cast<size_t>(k - 1));
  if (!s.reference) {
    if (!judge_) judge_.emplace(*ir);
    s.reference.emplace(judge_->reference(pass_outputs(), s.outputs_f, k));
  }
  return s.reference->judge(got);
}

ProposalResult HybridProposal::proposal(int64_t dataset_size) {
  if (dataset_size < 1) fail(logged, "The proposal_dataset_size must >= 1!");
  const auto ds = param.inputs_meta.find("dataset");
  if (ds == param.inputs_meta.end() || !ds->second.is_text())
    fail(logged, "The proposal needs a dataset file, but inputs_meta['dataset'] is not set!");
  input_paths = get_input_paths(ds->second.as_text());
  if (input_paths.empty()) fail(logged, "The dataset file '{}' lists no sample!", ds->second.as_text());
  n_lines = std::min<int64_t>(dataset_size, static_cast<int64_t>(input_paths.size()));

  // The layer sessions are built, run and dropped in turn, each packing its layer's weights
  // and taking its values: the pages of the buffers dropped serve the next ones. The heap,
  // which holds their small parts, is trimmed once at the end, not after every pass: on 15
  // threads those trims took 5 to 20 ms of ResNet-18's 200 and left its peak where it was.
  const PageCacheScope in_pages(pages_);
  struct ReleasePages {
    PageCache& pages;
    ~ReleasePages() {
      pages.release_cached();
      trim_heap();
    }
  } release_pages{*pages_};

  // The samples run one at a time through the graph as it is: a batch of them would need its
  // shapes restated, which a model's constant shapes (a Reshape's, a mask's) often forbid.
  internal_names_.clear();
  for (const onnx::NodeProto& node : ir->node())
    if (std::vector<std::string> inner = internal_tensors(node); !inner.empty())
      internal_names_.emplace(node.name(), std::move(inner));
  sets_.clear();
  active_set_ = 0;
  IRLayers layers = ir->create_ir_layers({.fuse_op = true});
  ir_layers = std::move(layers.ir_layers);
  can_frees = std::move(layers.ir_can_frees);
  // A dynamic model is measured in each of its shape sets: one range per tensor serves them
  // all, and a smaller set may lose what the largest keeps.
  if (ir->n_dynamic > 1 && ir->dynamic_shapes && !ir->dynamic_shapes->empty() && ir->dynamic_diff) {
    ir->update_dynamic_shapes();  // the sets' shapes of the tensors the build added (conversions)
    for (int64_t k = 1; k < ir->n_dynamic; ++k) {
      IRLayers set_layers = ir->create_ir_layers({.fuse_op = true, .dynamic_idx = k});
      if (set_layers.ir_layers.size() != ir_layers.size())
        fail("Shape set {} of the model has {} layers, the first {}", k, set_layers.ir_layers.size(), ir_layers.size());
      sets_.push_back({.ir_layers = std::move(set_layers.ir_layers)});
    }
  }
  last_input_reader_ = 0;
  for (size_t i = 0; i < ir_layers.size(); ++i)
    for (const std::string& name : io_names(ir_layers[i], internal_names_))
      if (ir->is_graph_input(name) && !ir->is_const(name)) last_input_reader_ = i;
  kept_.clear();  // sessions of an earlier call are of other layers

  std::string higher_bit;
  const std::string a = param.dtype_a ? std::string(enum_text(*param.dtype_a)) : std::string("None");
  const std::string w = param.dtype_w ? std::string(enum_text(*param.dtype_w)) : std::string("None");
  if (a == w && w == "int4") {
    higher_bit = "int8";
  } else if (a == w && w == "int8") {
    if (integer_layers_only(ir->npu_target))
      fail(logged, "Hybrid proposal not support at {}!", get_soc_from_npu_target_str(enum_text(ir->npu_target)));
    higher_bit = "float16";
  }
  if (higher_bit.empty()) fail(logged, "Hybrid proposal not support dtype_w = {} & dtype_a = {}!", w, a);

  // Step 1: the float reference; each layer's session goes when the next one comes.
  std::vector<Array> outputs_data_f;
  judge_.reset();
  reference_.reset();
  {
    ProgressBar bar("I HybridProposal Step 1/4", static_cast<int64_t>(ir_layers.size()) * n_sets(), kBarColumns);
    for (int64_t k = 0; k < n_sets(); ++k) {
      const InSet in(*this, k);
      RunningMap inputs_data;
      std::vector<Array> outputs_data;
      for (size_t i = 0; i < ir_layers.size(); ++i) {
        const Session sess(*ir, ir_layers[i], false, arena_, held_forms);
        ++n_sessions;
        _infer_by_sess(sess, inputs_data, outputs_data, can_frees[i]);
        bar.update();
      }
      ++n_passes;
      (k == 0 ? outputs_data_f : sets_[static_cast<size_t>(k - 1)].outputs_f) = std::move(outputs_data);
    }
  }
  // The loaded model, where the build corrected it, as a second reference where it differs.
  outputs_loaded_.reset();
  loaded_reference_.reset();
  if (loaded) {
    outputs_loaded_ = loaded_outputs();
    if (outputs_loaded_) {
      const double d = worst_figure(figures(outputs_data_f, *outputs_loaded_)).distance;
      VEXALog::d(
          fmt::format("HybridProposal: the loaded model's outputs on the samples are at cosine distance {} to "
                      "the corrected float model's.",
                      similarity_text(d)));
      if (d <= kSameOutputs)
        outputs_loaded_.reset();
      else
        loaded_reference_.emplace(judge_->reference(pass_outputs(), *outputs_loaded_));
    }
  }

  const Sensitivity sensitivity = _calc_sensitivity(higher_bit, outputs_data_f);
  const std::vector<Candidate> solution = _calc_solution(sensitivity, higher_bit, outputs_data_f);
  if (const std::optional<std::string> short_of = below_target(solution, n_lines)) VEXALog::w(*short_of);

  ProposalResult r;
  for (const Candidate& c : solution) {
    if (!c.lid_new_add) {
      if (c.similarity) r.map_comment = figure_text(c);
      continue;
    }
    if (!c.similarity) continue;
    const onnx::GraphProto& g = ir_layers.at(static_cast<size_t>(*c.lid_new_add)).graph();
    const int n = g.node_size();
    for (int j = 0; j < n; ++j)
      for (const std::string& name : g.node(j).output()) {
        if (!quant_tab.contains(name) || r.layers.contains(name)) continue;
        r.layers.insert_or_assign(name, higher_bit);
        if (j >= n - 1) r.comments.insert_or_assign(name, figure_text(c));
        break;
      }
  }
  return r;
}

Sensitivity HybridProposal::_calc_sensitivity(const std::string& higher_bit, const std::vector<Array>& outputs_data_f) {
  QuantTab raised = quant_tab;
  {
    Map& custom = cfg_map(hybrid_cfg, kLayers);
    for (const auto& [k, rec] : cfg_map(hybrid_cfg, kParams))
      if (!ir->is_graph_input(k)) custom.insert_or_assign(k, higher_bit);
  }
  _add_fake_convert(*ir, raised, hybrid_cfg);
  const int64_t n_warn = VEXALog::n_warn();
  compute_param(*ir, raised, param);
  // `raised` as a marking with no layer listed leaves it: every record outside a pass's reach.
  QuantTab cleared = raised;
  set_layers(hybrid_cfg, Map());
  _add_fake_convert(*ir, cleared, hybrid_cfg);
  // Each pass's table is marked and computed within its reach when `cleared` computes to
  // `raised` again and `raised` was computed without a warning (the whole table's computation
  // then leaves the records outside the reach as they are, logging nothing for them); else
  // each pass's whole table is.
  std::optional<ParamLinks> links;
  if (VEXALog::n_warn() == n_warn) {
    QuantTab again = cleared;
    compute_param(*ir, again, param);
    if (const DiffTab d = diff_tab(raised, again); d.base && d.diff.empty()) links.emplace(*ir, raised);
  }

  const size_t n = ir_layers.size();
  std::vector<ConstKey> raised_keys;
  std::vector<std::vector<std::string>> io;
  std::vector<char> own;  // constants at the lower precision too: the layer's own session when lowered
  // The raised sessions are built as the first pass reaches them: each one's plain constants
  // go once its kernels hold their own forms, before the next one's are made.
  for (size_t i = 0; i < n; ++i) {
    raised_keys.push_back(const_key(i, raised));
    io.push_back(io_names(ir_layers[i], internal_names_));
    own.push_back(has_record_const(ir_layers[i], quant_tab));
  }

  const std::string lower = param.dtype_a ? std::string(enum_text(*param.dtype_a)) : std::string("None");
  QuantTab work = links ? QuantTab() : raised;  // each pass's whole table is made here, then `raised` again
  auto pass_table = [&](size_t i) {
    set_layers(hybrid_cfg, _get_custom_layers(ir_layers[i], lower));
    if (links) return mark_within_reach(*ir, raised, *links, hybrid_cfg, param);
    _add_fake_convert(*ir, work, hybrid_cfg);
    compute_param(*ir, work, param);
    return take_diff(raised, work);
  };
  // Where each pass starts, as run_pass finds it when no layer warns: at the layer the pass
  // before ran lowered through its own session, or before, at the first layer whose records
  // differ between the two tables. The records are compared before their parameters are
  // computed (which records that are equal keep equal): a pass that starts later than
  // planned starts from the values held for it. Each pass's records within its marking's
  // reach are marked alone; every other record is as `cleared` holds it.
  std::vector<size_t> starts(n, 0);
  {
    std::unordered_map<std::string, size_t> first_io;  // the first layer reading or making a record
    for (size_t j = 0; j < n; ++j)
      for (const std::string& name : io[j]) first_io.try_emplace(name, j);
    auto marked = [&](size_t i) {
      set_layers(hybrid_cfg, _get_custom_layers(ir_layers[i], lower));
      QuantTab t;
      for (const std::string& name : _fake_convert_reach(*ir, raised, hybrid_cfg))
        t.insert_or_assign(name, raised.at(name));
      _add_fake_convert(*ir, t, hybrid_cfg);
      return t;
    };
    QuantTab last = marked(0);
    for (size_t k = 1; k < n; ++k) {
      QuantTab pass_tab = marked(k);
      starts[k] = own[k - 1] ? k - 1 : k;
      // `rec` of one table against the other's record, or the cleared one outside its reach.
      auto compare = [&](const std::string& name, const QuantRecord& rec, const QuantTab& other) {
        const auto j = first_io.find(name);
        if (j == first_io.end() || j->second >= starts[k]) return;
        const auto o = other.find(name);
        if (rec != (o != other.end() ? o->second : cleared.at(name))) starts[k] = j->second;
      };
      for (const auto& [name, rec] : pass_tab) compare(name, rec, last);
      for (const auto& [name, rec] : last)
        if (!pass_tab.contains(name)) compare(name, rec, pass_tab);
      last = std::move(pass_tab);
    }
    QuantTab().swap(cleared);
  }

  Sensitivity sensitivity;
  std::vector<PassTrace> traces(static_cast<size_t>(n_sets()));  // each set's passes
  size_t dropped = 0;                                            // the sessions of the layers before it are gone
  ProgressBar bar("I HybridProposal Step 2/4", static_cast<int64_t>(n), kBarColumns);
  for (size_t i = 0; i < n; ++i) {
    DiffTab pass_tab = pass_table(i);
    size_t first_needed = n;
    const std::vector<size_t> keep = later_starts(starts, i, n, first_needed);
    const size_t changed_from = i > 0 && own[i - 1] ? i - 1 : i;
    // The layers no later pass runs: their sessions go (built again should a layer warn and
    // a pass run it again).
    const size_t drop_to = std::max(dropped, std::min(first_needed, i + 1));
    double distance = 0;
    for (int64_t k = 0; k < n_sets(); ++k) {
      const InSet in(*this, k);
      const Session* lowered = own[i] ? &layer_session(i, pass_tab) : nullptr;
      auto session_of = [&](size_t j) -> const Session& {
        return j == i && lowered ? *lowered : layer_session(j, raised, &raised_keys[j]);
      };
      DiffTab tab = k + 1 < n_sets() ? pass_tab : std::move(pass_tab);
      const std::vector<Array> v =
          run_pass(session_of, n, std::move(tab), traces[static_cast<size_t>(k)], changed_from, keep, true);
      if (own[i]) drop_sessions(i, &raised_keys[i]);
      for (size_t j = dropped; j < drop_to; ++j) drop_sessions(j);
      distance = std::max(distance, worst_figure(set_figures(k, outputs_data_f, v)).distance);
    }
    dropped = drop_to;
    sensitivity.insert_or_assign(static_cast<int64_t>(i), distance);
    bar.update();
  }
  return sensitivity;
}

std::vector<Candidate> HybridProposal::_gen_solution(const std::vector<int64_t>& sorted_lids) {
  std::vector<Candidate> out;
  out.reserve(sorted_lids.size() + 1);
  for (size_t i = 0; i <= sorted_lids.size(); ++i) {
    Candidate c;
    c.layer_ids.assign(sorted_lids.begin(), sorted_lids.begin() + static_cast<std::ptrdiff_t>(i));
    if (i > 0) c.lid_new_add = sorted_lids[i - 1];
    out.push_back(std::move(c));
  }
  return out;
}

Map HybridProposal::_get_custom_layers(const onnx::ModelProto& m, const std::string& dtype) const {
  Map out;
  for (const onnx::NodeProto& node : m.graph().node())
    for (const std::string& name : node.output())
      if (quant_tab.contains(name)) {
        out.insert_or_assign(name, dtype);
        break;
      }
  return out;
}

std::vector<Candidate> HybridProposal::_calc_solution(const Sensitivity& sensitivity, const std::string& higher_bit,
                                                      const std::vector<Array>& outputs_data_f) {
  std::vector<std::pair<int64_t, double>> d_order(sensitivity.begin(), sensitivity.end());
  std::stable_sort(d_order.begin(), d_order.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  std::vector<int64_t> sorted_lid;
  for (const auto& [lid, score] : d_order) sorted_lid.push_back(lid);
  std::vector<Candidate> solution = _gen_solution(sorted_lid);

  const size_t n_layers = ir_layers.size();
  // The raised sessions go before the base ones are built: held beside them they would
  // set the peak; the few a candidate raises are built again when it does.
  // The base sessions are built as the first pass reaches them (each one's plain constants
  // gone before the next one's are made).
  kept_.clear();
  for (SetState& set : sets_) set.kept.clear();
  // Per shape set, each layer's session of the candidate's pass.
  std::vector<std::vector<const Session*>> run_lists(static_cast<size_t>(n_sets()),
                                                     std::vector<const Session*>(n_layers));
  std::vector<std::vector<std::string>> io;
  OrderedMap<std::string, int64_t> map_const_i;
  {
    ProgressBar bar("I HybridProposal Step 3/4", static_cast<int64_t>(n_layers), kBarColumns);
    for (size_t i = 0; i < n_layers; ++i) {
      io.push_back(io_names(ir_layers[i], internal_names_));
      for (const onnx::TensorProto& c : ir_layers[i].graph().initializer())
        if (quant_tab.contains(c.name())) map_const_i.insert_or_assign(c.name(), static_cast<int64_t>(i));
      bar.update();
    }
  }

  auto set_candidate_layers = [&](const Candidate& c) {
    Map custom;
    for (int64_t lid : c.layer_ids)
      for (const auto& [name, dtype] : _get_custom_layers(ir_layers.at(static_cast<size_t>(lid)), higher_bit))
        custom.insert_or_assign(name, dtype);
    set_layers(hybrid_cfg, std::move(custom));
  };
  // A candidate's table is that of the model its layers build (made on copies of the graph
  // and the base table by the caller's steps), read back onto the graph: kept as the records
  // that differ from the base table.
  auto make_candidate = [&](const Candidate& c) {
    set_candidate_layers(c);
    // The proposal's graph is as its copy's rebuild left it: the candidate's copy keeps its types.
    const std::unique_ptr<IRGraph> built = ir->deepcopy({.typed = true});
    built->verbose = true;  // the conversions' rule run draws no bars
    QuantTab built_tab = quant_tab;
    if (model_maker)
      model_maker(*built, built_tab, hybrid_cfg);
    else
      step_two_model(*built, built_tab, hybrid_cfg, param);
    std::string why;
    std::optional<QuantTab> t = read_back_model(*ir, quant_tab, *built, built_tab, &why);
    if (!t) fail("The model that the candidate of {} layer(s) builds can't be measured: {}", c.layer_ids.size(), why);
    return diff_tab(quant_tab, *t);
  };
  const int64_t n = static_cast<int64_t>(solution.size());
  // The candidates that may be measured (the measurement ends by the position rule at the
  // latest): each one's table is made once, kept as the records that differ from the
  // candidate before (`steps`), with the layers whose constants' records differ (as == compares
  // them: `changed`) and where its pass starts, as run_pass finds it when no layer warns: at its
  // first changed layer, or before, at the first layer whose records differ from the
  // candidate before it. A table whose making logged warnings is made again when measured,
  // logging them again.
  int64_t last_measured = n - 1;
  for (int64_t p = 0; p < n; ++p)
    if (proposal_position_reached(p, n)) {
      last_measured = p;
      break;
    }
  const size_t n_measured = static_cast<size_t>(last_measured) + 1;
  std::vector<size_t> starts(n_measured, 0);
  std::vector<QuantTab> steps(n_measured);
  std::vector<std::vector<size_t>> changed(n_measured);
  std::vector<char> warned(n_measured, 0);
  {
    // Compared as two whole tables are, two tables differ only in the records either holds
    // apart from the base table, and in those of the base unequal to themselves (a NaN inside).
    std::unordered_set<std::string> unequal;
    for (const auto& [name, rec] : quant_tab)
      if (!(rec == rec)) unequal.insert(name);
    DiffTab before(quant_tab);  // the candidate before
    for (size_t p = 0; p < n_measured; ++p) {
      const int64_t n_warn = VEXALog::n_warn();
      DiffTab t = make_candidate(solution[p]);
      warned[p] = VEXALog::n_warn() != n_warn;
      std::unordered_set<std::string> differ;  // the records that == takes for changed
      // Both tables hold every record of the base table (make_candidate fails otherwise).
      for (const auto& [name, rec] : t.diff) {
        const QuantRecord& was = *before.find(name);
        if (!(was == rec)) differ.insert(name);
        if (!identical_records(was, rec)) steps[p].insert_or_assign(name, rec);
      }
      for (const auto& [name, rec] : before.diff)
        if (!t.diff.contains(name)) {  // back to the base table's record
          const QuantRecord& now = quant_tab.at(name);
          if (!(now == rec)) differ.insert(name);
          steps[p].insert_or_assign(name, now);
        }
      for (const std::string& name : unequal)
        if (!t.diff.contains(name) && !before.diff.contains(name)) differ.insert(name);
      for (const auto& [name, li] : map_const_i)
        if (differ.contains(name)) changed[p].push_back(static_cast<size_t>(li));
      std::sort(changed[p].begin(), changed[p].end());
      changed[p].erase(std::unique(changed[p].begin(), changed[p].end()), changed[p].end());
      starts[p] = changed[p].empty() ? n_layers : changed[p].front();
      for (size_t j = 0; p > 0 && j < starts[p]; ++j)
        if (std::any_of(io[j].begin(), io[j].end(), [&](const std::string& name) { return differ.contains(name); })) {
          starts[p] = j;
          break;
        }
      before = std::move(t);
    }
  }

  bool finished = false;
  std::vector<PassTrace> traces(static_cast<size_t>(n_sets()));  // each set's passes
  ProgressBar bar("I HybridProposal Step 4/4", n, kBarColumns);
  for (int64_t p = 0; p < n; ++p) {
    if (finished) {
      bar.update();
      continue;
    }
    Candidate& c = solution[static_cast<size_t>(p)];
    const size_t q = static_cast<size_t>(p);
    // The records that differ from the base table: the last pass's with this candidate's steps.
    DiffTab pass_tab = p > 0 ? traces[0].tab : DiffTab(quant_tab);
    for (auto& [name, rec] : steps.at(q))
      if (identical_records(rec, quant_tab.at(name)))
        pass_tab.diff.erase(name);
      else
        pass_tab.diff.insert_or_assign(name, std::move(rec));
    QuantTab().swap(steps[q]);
    if (warned[q]) {
      (void)make_candidate(c);  // the same table, its warnings logged again
    } else {
      set_candidate_layers(c);
    }
    size_t changed_from = n_layers;
    for (const size_t k : changed[q]) changed_from = std::min(changed_from, k);
    size_t first_needed = n_layers;
    const std::vector<size_t> keep = later_starts(starts, static_cast<size_t>(p), n_layers, first_needed);
    std::vector<OutputFigure> f;
    for (int64_t set = 0; set < n_sets(); ++set) {
      const InSet in(*this, set);
      std::vector<const Session*>& run_list = run_lists[static_cast<size_t>(set)];
      for (const size_t k : changed[q]) {
        // A layer raised stays raised in the later candidates (each raises a longer prefix of
        // the ranking): its earlier session goes, before the new one is built.
        drop_sessions(k);
        run_list[k] = &layer_session(k, pass_tab);
      }
      auto session_of = [&](size_t j) -> const Session& {
        if (!run_list[j]) run_list[j] = &layer_session(j, quant_tab);
        return *run_list[j];
      };
      DiffTab tab = set + 1 < n_sets() ? pass_tab : std::move(pass_tab);
      const std::vector<Array> v =
          run_pass(session_of, n_layers, std::move(tab), traces[static_cast<size_t>(set)], changed_from, keep, true);
      for (OutputFigure& figure : set_figures(set, outputs_data_f, v)) f.push_back(std::move(figure));
      if (set == 0 && outputs_loaded_ && loaded_reference_)
        c.loaded_similarity = worst_figure(loaded_reference_->judge(v)).cosine();
    }
    const OutputFigure& w = worst_figure(f);
    const double s = w.cosine();
    c.similarity = s;
    if (f.size() > 1) c.worst = figure_subject(w);
    finished = proposal_finished(s, p, n);
    bar.update();
  }
  bar.close();
  kept_.clear();
  for (SetState& set : sets_) set.kept.clear();
  return solution;
}

}  // namespace vexa
