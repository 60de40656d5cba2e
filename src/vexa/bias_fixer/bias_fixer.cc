// The bias-correction walk: consumer groups, the float and fake-quantised runs of each
// corrected layer, the channel means added to its bias, and the quantised path carried on.
#include "vexa/bias_fixer/bias_fixer.h"

#include <algorithm>
#include <memory>

#include "support/error.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/progress.h"

namespace vexa {

namespace {

bool is_wb_op(const std::string& op) { return op == "Conv" || op == "ConvTranspose" || op == "Gemm"; }

// The reference points into `tab`, so it holds only while the record stays in the table.
const QuantRecord& record_of(const QuantTab& tab, const std::string& name, std::string_view what,
                             const onnx::NodeProto& node) {
  const auto it = tab.find(name);
  if (it == tab.end())
    fail(logged, "The {} '{}' of '{}' has no record in the quantisation table!", what, name, node.name());
  return it->second;
}

Array fake(const Array& values, const QuantRecord& par, const onnx::NodeProto* node, const IRGraph* ir,
           const std::string& name) {
  // An empty result means the record's format is unsupported; it is raised here, so callers can
  // use the array without a check.
  std::optional<Array> out = fake_tensor(values, &par, node, ir);
  if (!out) fail(logged, "'{}' has a format fake quantisation does not know!", name);
  return std::move(*out);
}

// The type the group input is held in: qmode_dtype for a "replace" record.
std::string held_dtype(const QuantRecord& par, const std::string& name) {
  if (text_is(par, qkey::qmode, "replace")) return get_text(par, qkey::qmode_dtype, name);
  return get_text(par, qkey::dtype, name);
}

// Adds to `bias` the mean of `diff` over every index but the channel axis `axis`.
void add_channel_means(const Array& f, const Array& q, int64_t axis, std::vector<double>& bias,
                       const std::string& b_name, const std::string& node) {
  if (f.shape() != q.shape())
    fail("The float and quantised outputs of '{}' differ in shape: {} and {}", node, shape_str(f.shape()),
         shape_str(q.shape()));
  if (f.ndim() <= axis)
    fail(logged, "The output of '{}' has the shape {}: no channel axis {} to correct the bias '{}' by!", node,
         shape_str(f.shape()), axis, b_name);
  const int64_t channels = f.dim(axis);
  // A bias longer than the channel count is accepted: the entries past `channels` keep their
  // values.
  if (static_cast<int64_t>(bias.size()) < channels)
    fail(logged, "The bias '{}' has {} entries, but the output of '{}' has {} channels!", b_name, bias.size(), node,
         channels);
  // The output is seen as outer x channels x inner. For the shape {2, 3, 4} and axis 1, inner is 4
  // and outer is 24 / 12 = 2, and channel 1 of the second outer block starts at (1 * 3 + 1) * 4 =
  // 16.
  int64_t inner = 1;
  for (int64_t d = axis + 1; d < f.ndim(); ++d) inner *= f.dim(d);
  // The lower bound of 1 keeps a zero dimension from dividing by zero; outer is then 0.
  const int64_t outer = f.size() / std::max<int64_t>(1, channels * inner);
  const std::vector<double> fv = f.to_vector<double>(), qv = q.to_vector<double>();
  for (int64_t c = 0; c < channels; ++c) {
    double sum = 0;
    for (int64_t o = 0; o < outer; ++o) {
      const size_t base = static_cast<size_t>((o * channels + c) * inner);
      for (int64_t k = 0; k < inner; ++k) sum += fv[base + static_cast<size_t>(k)] - qv[base + static_cast<size_t>(k)];
    }
    // With no values to average the bias entry stays as it was, instead of turning into NaN.
    const int64_t n = outer * inner;
    if (n > 0) bias[static_cast<size_t>(c)] += sum / static_cast<double>(n);
  }
}

// The quantised path's value of `name` from the quantised store: an input normalised inside its
// quantisation ("fuse_mean_std", "use_mean_std") is stored raw and enters the layers through
// its record.
Array quantised_value(const SessionFeed& inputs_data_q, const QuantTab& tab, const std::string& name,
                      const onnx::NodeProto& node) {
  const auto q = inputs_data_q.find(name);
  if (q == inputs_data_q.end()) fail("The quantised store holds no '{}' for '{}'", name, node.name());
  const auto r = tab.find(name);
  if (r != tab.end() &&
      (text_is(r->second, qkey::qmode, qval::fuse_mean_std) || text_is(r->second, qkey::qmode, qval::use_mean_std)))
    return fake(q->second, r->second, nullptr, nullptr, name);
  return q->second;
}

}  // namespace

// In the initialiser list `ir` is the constructor's parameter, which hides the inherited member of
// that name, so ir_orig binds to the caller's graph and not to the working copy.
IBC::IBC(IRGraph& ir, const QuantParam& param, QuantTab& quant_tab, bool is_layer)
    : MmseQaunt2(ir, param, quant_tab), ir_orig(ir), is_layer(is_layer) {}

LayerWB IBC::_get_w_b(const onnx::ModelProto& model) const {
  LayerWB wb = MmseQaunt2::_get_w_b(model);
  if (wb.b) wb.b->values = wb.b->values.copy();
  return wb;
}

// Used by the propagation step of _run. The bias goes through the record that quant_tab holds,
// while the correction step recomputes that record with cal_bias first. A weight or bias without a
// record is an error, but a layer without a constant weight just gives an empty feed and runs with
// its own constants.
SessionFeed IBC::_gen_best_wb(const onnx::ModelProto& layer) const {
  SessionFeed wb_feed;
  if (layer.graph().node_size() == 0) return wb_feed;
  const onnx::NodeProto& nod = layer.graph().node(0);
  if (!is_wb_op(nod.op_type())) return wb_feed;
  const LayerWB wb = _get_w_b(layer);
  if (!wb.w) return wb_feed;
  const QuantRecord& w_par = record_of(quant_tab, wb.w->name, "weight", nod);
  Array w_fake = fake(wb.w->values, w_par, &nod, ir.get(), wb.w->name);
  std::optional<Array> b_fake;
  if (wb.b) b_fake = fake(wb.b->values, record_of(quant_tab, wb.b->name, "bias", nod), &nod, ir.get(), wb.b->name);
  wb_feed.insert_or_assign(wb.w->name, std::move(w_fake));
  if (b_fake) wb_feed.insert_or_assign(wb.b->name, std::move(*b_fake));
  return wb_feed;
}

bool IBC::_can_skip(const std::string& i_name, const std::vector<const Session*>& sesses,
                    const std::vector<int64_t>& sesses_id, const std::vector<onnx::ModelProto>& ir_layers,
                    const OrderedMap<std::string, std::vector<int64_t>>& next_ids) const {
  return readers_can_skip(*ir, i_name, sesses, sesses_id, ir_layers, next_ids, false);
}

// Walks the layers in order, keeping a float and a quantised value for the tensors still needed.
// Each step gathers the readers of one input, corrects their biases, then runs them with
// fake-quantised constants so that later layers find their inputs in the quantised store.
// Correction has to come before propagation, and the clearing of the table has to come last,
// because the walk itself reads scales and zero points.
int IBC::_run() {
  // 1. Samples and run mode.
  const auto ds = param.inputs_meta.find("dataset");
  if (ds == param.inputs_meta.end() || !ds->second.is_text())
    fail(logged, "The bias correction needs a dataset file, but inputs_meta['dataset'] is not set!");
  const std::string dataset = ds->second.as_text();
  const std::vector<DatasetSample> input_paths = get_input_paths(dataset);
  const auto n_lines = static_cast<int64_t>(input_paths.size());
  if (n_lines == 0) fail(logged, "The dataset file '{}' lists no sample for the bias correction!", dataset);
  // If the working graph cannot take all samples as one batch, batch_size becomes the sample count
  // and the layers run once per sample. The channel axis below depends on this choice: an output
  // {N, C, H, W} has its channels on axis 1, the stacked form {n, 1, C, H, W} on axis 2.
  if (!ir->expand_batch(n_lines)) batch_size = n_lines;
  // Channels sit on axis 1 of one sample's output; per sample the outputs are stacked in
  // front of the session's own batch axis.
  const int64_t channel_axis = batch_size == 0 ? 1 : 2;

  // 2. Layer models, stores and marks.
  IRLayers layers = ir->create_ir_layers({.fuse_op = true, .quant_tab = &quant_tab});
  const std::vector<onnx::ModelProto>& ir_layers = layers.ir_layers;
  const auto n_ir_layers = static_cast<int64_t>(ir_layers.size());
  SessionFeed inputs_data_f, inputs_data_q;
  // Two separate marks: `visited` is kept per layer and says that its quantised outputs are in the
  // store, `adjusted` is kept per tensor and says that its group of readers has had its turn.
  std::vector<bool> visited(static_cast<size_t>(n_ir_layers), false);
  OrderedMap<std::string, bool> adjusted;
  for (const auto& [name, ids] : layers.ir_next_ids) adjusted.insert_or_assign(name, false);

  // 3. Progress.
  ProgressBar pbar("I IBC       ", n_ir_layers, 100);

  for (int64_t il = 0; il < n_ir_layers; ++il) {
    const onnx::ModelProto& layer = ir_layers[static_cast<size_t>(il)];
    if (layer.graph().node_size() == 0) fail("Layer {} has no node", il);
    // 4.1 Inputs that start a group: variable, with a record, not yet adjusted.
    std::vector<std::string> inputs;
    for (const std::string& name : layer.graph().node(0).input()) {
      if (name.empty() || ir->is_const(name) || !quant_tab.contains(name)) continue;
      const auto a = adjusted.find(name);
      if (a == adjusted.end() || !a->second) inputs.push_back(name);
    }

    // 4.2 The layer's own session and float run.
    std::vector<std::unique_ptr<Session>> sesses;
    // `sesses` and `sesses_id` run in parallel, with the current layer at index 0. Its session
    // stays null when the layer was already propagated as a member of an earlier group and has no
    // open input left, which is why the loops below test the pointer.
    std::vector<int64_t> sesses_id{il};
    sesses.emplace_back();
    if (!inputs.empty() || !visited[static_cast<size_t>(il)]) {
      sesses[0] = std::make_unique<Session>(*ir, layer);
      _update_inputs_data(*sesses[0], inputs_data_f, inputs_data_q, input_paths);
    }

    // 4.3 The consumer group of the single input left.
    if (inputs.size() == 1) {
      // A layer with two or more open inputs forms no group and corrects nothing here. Its inputs
      // are still marked as adjusted at the end of the step, so no later layer opens a group for
      // them either.
      const std::string& i_name = inputs[0];
      const QuantRecord& i_par = quant_tab.at(i_name);
      for (int64_t i : layers.ir_next_ids.at(i_name)) {
        if (i == il) continue;
        auto sess = std::make_unique<Session>(*ir, ir_layers[static_cast<size_t>(i)]);
        // A reader joins the group only when this call returns true. One left out gets its session
        // when the walk reaches it.
        if (_update_inputs_data(*sess, inputs_data_f, inputs_data_q, input_paths)) {
          sesses.push_back(std::move(sess));
          sesses_id.push_back(i);
        }
      }
      const std::string dtype = held_dtype(i_par, i_name);
      std::vector<const Session*> group;
      for (const auto& s : sesses) group.push_back(s.get());
      // Must follow the gathering of the group, since the decision looks at the sessions that
      // joined. A skipped group is still propagated in 4.5.
      const bool can_skip = _can_skip(i_name, group, sesses_id, ir_layers, layers.ir_next_ids);

      // 4.4 Each Conv, ConvTranspose or Gemm of the group with weight and bias.
      if ((dtype == "int4" || dtype == "int8" || dtype == "int16") && !can_skip) {
        for (size_t i = 0; i < sesses.size(); ++i) {
          const Session* sess = sesses[i].get();
          const onnx::ModelProto& sess_layer = ir_layers[static_cast<size_t>(sesses_id[i])];
          const onnx::NodeProto& nod = sess_layer.graph().node(0);
          if (!is_wb_op(nod.op_type())) continue;
          LayerWB wb = _get_w_b(sess_layer);
          // Without a bias there is nothing to add the difference to; the null test covers index
          // 0.
          if (!wb.w || !wb.b || !sess) continue;
          const std::string& w_name = wb.w->name;
          const std::string& b_name = wb.b->name;
          const QuantRecord& w_par = record_of(quant_tab, w_name, "weight", nod);

          const auto q_it = inputs_data_q.find(i_name);
          if (q_it == inputs_data_q.end()) fail("The quantised store holds no '{}'", i_name);
          // The group's input is put through its record whatever its mode, while the other inputs
          // go through quantised_value, which does so only for those normalised inside their
          // quantisation.
          const Array inp_q = fake(q_it->second, i_par, nullptr, nullptr, i_name);
          SessionFeed input_feed, input_feed_f;
          for (const session::TensorDesc& inp : sess->get_inputs()) {
            input_feed.insert_or_assign(
                inp.name, inp.name == i_name ? inp_q : quantised_value(inputs_data_q, quant_tab, inp.name, nod));
            // Without is_layer both runs see the same quantised inputs, so the difference comes
            // from weight and bias alone. With it the float run reads float inputs, and the
            // correction also takes in the error that has built up in the layers before.
            input_feed_f.insert_or_assign(inp.name, is_layer ? inputs_data_f.at(inp.name) : input_feed.at(inp.name));
          }

          // Float run: the layer's own constants, no simulation.
          const std::vector<Array> out_f = _sess_run(*sess, input_feed_f, {}, false);
          // Fake-quantised weight, and bias through the record recomputed on node copies.
          SessionFeed wb_feeds_;
          wb_feeds_.insert_or_assign(w_name, fake(wb.w->values, w_par, &nod, ir.get(), w_name));
          // cal_bias writes to this node's own table, so the recomputed bias record serves this
          // run and quant_tab keeps its own.
          QuantTab q_tab = _copy_node_tab(nod);
          cal_bias(*ir, nod, q_tab);
          const auto b_rec = q_tab.find(b_name);
          if (b_rec == q_tab.end())
            fail(logged, "The bias '{}' of '{}' has no record after cal_bias!", b_name, nod.name());
          wb_feeds_.insert_or_assign(b_name, fake(wb.b->values, b_rec->second, &nod, ir.get(), b_name));
          // Added only now, after the float run, whose separate feed must not contain the
          // fake-quantised constants.
          for (const auto& [name, v] : wb_feeds_) input_feed.insert_or_assign(name, v);
          const std::vector<Array> out = _sess_run(*sess, input_feed, {w_name, b_name});
          if (out_f.empty() || out.empty()) fail("The layer '{}' gave no output", nod.name());

          // The sum is made in double and cast back to the bias's own type at the end. If a
          // channel averages 0.50 in the float run and 0.47 in the quantised one, a bias of 0.10
          // becomes 0.13.
          std::vector<double> b_np = wb.b->values.to_vector<double>();
          add_channel_means(out_f[0], out[0], channel_axis, b_np, b_name, nod.name());
          const Array corrected = Array::from_vector(b_np, wb.b->values.shape()).astype(wb.b->values.dtype());
          ir_orig.set_const(b_name, corrected);
          // Only with is_layer does the working graph change; otherwise its bias stays uncorrected
          // for the rest of the walk and only the caller's graph has the new one.
          if (is_layer) ir->set_const(b_name, corrected);
        }
      }
    }

    // 4.5 Propagation on the quantised path.
    for (size_t i = 0; i < sesses.size(); ++i) {
      const Session* sess = sesses[i].get();
      const auto sess_id = static_cast<size_t>(sesses_id[i]);
      // Group members are run here ahead of their own turn. The mark keeps them from running again
      // when the walk gets to them.
      if (visited[sess_id] || !sess) continue;
      SessionFeed input_feed;
      const onnx::NodeProto& node0 = ir_layers[sess_id].graph().node(0);
      for (const session::TensorDesc& inp : sess->get_inputs())
        input_feed.insert_or_assign(inp.name, quantised_value(inputs_data_q, quant_tab, inp.name, node0));
      const SessionFeed wb_feed = _gen_best_wb(ir_layers[sess_id]);
      std::vector<std::string> wb_names;
      for (const auto& [name, v] : wb_feed) {
        // These replace the layer's constants for this run; their names go along in `wb_names`, in
        // the same order as in the feed.
        input_feed.insert_or_assign(name, v);
        wb_names.push_back(name);
      }
      std::vector<Array> out = _sess_run(*sess, input_feed, wb_names);
      const std::vector<session::TensorDesc>& outs = sess->get_outputs();
      for (size_t k = 0; k < out.size() && k < outs.size(); ++k)
        inputs_data_q.insert_or_assign(outs[k].name, std::move(out[k]));
      visited[sess_id] = true;
    }

    // 4.6 End of the layer.
    for (const std::string& name : inputs) adjusted.insert_or_assign(name, true);
    for (const std::string& name : layers.ir_can_frees[static_cast<size_t>(il)])
      if (inputs_data_f.erase(name)) inputs_data_q.erase(name);
    pbar.update();
    if (il == n_ir_layers - 1) pbar.set_description("IBC");
  }

  // 5. Parameters are to be computed again from the ranges.
  for (auto& [name, v] : quant_tab) {
    // One non-empty list is enough to clear both, so no record keeps a scale without its zero
    // point. Records where both are already empty are not written to.
    if (!is_empty_list(v, qkey::scale) || !is_empty_list(v, qkey::zero_point)) {
      set_value(v, qkey::scale, Value(List{}));
      set_value(v, qkey::zero_point, Value(List{}));
    }
  }
  return 0;
}

void IBC::run() {
  run_on_worker([this] { _run(); }, "The bias correction");
}

}  // namespace vexa
