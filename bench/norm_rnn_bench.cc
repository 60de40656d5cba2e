// uxNorm against the evaluator's LayerNormalization over the same elements, and uxLSTM
// against the evaluator's LSTM on the same weights, each as a one-node graph through the
// graph's session, runs alternating. Prints the medians and their ratios.
//
// usage: bench_norm_rnn [--runs N] [--norm-only]   (default 30; uxNorm on [1, 197, 768], LSTM sequence 64,
//                                                 batch 4, input and hidden 256)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "bench_args.h"
#include "evaluator/ir/ir_session.h"
#include "session_race.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace {

using vexa::Array;
using vexa::DType;
using vexa::Shape;
using vexa::bench::add_attr;
using vexa::bench::one_node_model;
using vexa::bench::race;
using vexa::bench::random_array;

}  // namespace

// Both matches go the same way: build two one-node graphs, draw their inputs, open a session on
// each, then hand both to race, so graph and session construction stays outside the call that
// times them.
int main(int argc, char** argv) {
  int runs = 30;
  bool norm_only = false;
  for (int i = 1; i < argc; ++i) {
    // The bounds test comes before argv[++i], so a --runs given last, with no number after it,
    // keeps the default of 30.
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (std::string(argv[i]) == "--norm-only") norm_only = true;
  }
  vexa::op_extensions();
  // The seed is fixed and a braced list is evaluated left to right, so the draws below come in the
  // same order in each run; moving one random_array call shifts the arrays drawn after it.
  std::mt19937 rng(7);

  // Normalisation of 197 rows of 768.
  vexa::IRGraph norm_ir(one_node_model(
      "uxNorm", {{"x", {1, 768, 1, 197}}, {"w", {1, 768, 1, 1}}, {"b", {1, 768, 1, 1}}}, [](onnx::NodeProto* n) {
        add_attr(n, "mode", std::string("layer"));
        auto* a = n->add_attribute();
        a->set_name("axes");
        a->set_type(onnx::AttributeProto::INTS);
        // Axis 1 has extent 768 in [1, 768, 1, 197], as axis -1 has in [1, 197, 768]: both nodes
        // normalise 197 groups of 768, 151296 elements.
        a->add_ints(1);
      }));
  vexa::IRGraph ln_ir(one_node_model("LayerNormalization", {{"x", {1, 197, 768}}, {"w", {768}}, {"b", {768}}},
                                     [](onnx::NodeProto* n) { add_attr(n, "axis", int64_t{-1}); }));
  const vexa::SessionFeed norm_feed = {{"x", random_array({1, 768, 1, 197}, rng)},
                                       {"w", random_array({1, 768, 1, 1}, rng)},
                                       {"b", random_array({1, 768, 1, 1}, rng)}};
  // Drawn afresh, not transposed from norm_feed: the two sides match in element count, not in
  // values, so their outputs cannot be compared.
  const vexa::SessionFeed ln_feed = {
      {"x", random_array({1, 197, 768}, rng)}, {"w", random_array({768}, rng)}, {"b", random_array({768}, rng)}};
  const vexa::Session norm_s(norm_ir), ln_s(ln_ir);
  const auto [t_norm, t_ln] = race(norm_s, norm_feed, ln_s, ln_feed, runs);
  // A ratio above 1 means uxNorm is the slower: 3 ms against 2 ms prints 1.50.
  std::printf("uxNorm [1, 768, 1, 197]: %.3f ms, LayerNormalization [1, 197, 768]: %.3f ms, ratio %.2f (load %s)\n",
              t_norm, t_ln, t_norm / t_ln, vexa::bench::load_average().c_str());

  // Leaves before the LSTM graphs and their weights are made.
  if (norm_only) return 0;

  // LSTM: sequence 64, batch 4, input and hidden 256.
  const int64_t s = 64, b = 4, in = 256, h = 256;
  // ONNX LSTM shapes: the leading 1 is the single direction, 4 * h = 1024 rows hold the four
  // gates' weights, and 8 * h = 2048 holds the input and recurrent biases.
  const std::vector<std::pair<std::string, Shape>> rnn_in = {
      {"x", {s, b, in}}, {"W", {1, 4 * h, in}}, {"R", {1, 4 * h, h}}, {"B", {1, 8 * h}}};
  vexa::IRGraph lstm_ir(one_node_model("LSTM", rnn_in, [&](onnx::NodeProto* n) { add_attr(n, "hidden_size", h); }));
  vexa::IRGraph ux_ir(one_node_model("uxLSTM", rnn_in, [&](onnx::NodeProto* n) {
    add_attr(n, "hidden_size", h);
    // Both layouts are set so that uxLSTM can take the same {s, b, in} array as LSTM, which by
    // default has the sequence first.
    add_attr(n, "input_layout", std::string("snc"));
    add_attr(n, "output_layout", std::string("snc"));
  }));
  // One feed serves both sessions, so the input names must stay the same in the two graphs.
  const vexa::SessionFeed rnn_feed = {{"x", random_array({s, b, in}, rng)},
                                      {"W", random_array({1, 4 * h, in}, rng, 0.1f)},
                                      {"R", random_array({1, 4 * h, h}, rng, 0.1f)},
                                      {"B", random_array({1, 8 * h}, rng, 0.1f)}};
  const vexa::Session ux_s(ux_ir), lstm_s(lstm_ir);
  const auto [t_ux, t_lstm] = race(ux_s, rnn_feed, lstm_s, rnn_feed, runs);
  std::printf("uxLSTM: %.3f ms, LSTM: %.3f ms, ratio %.2f (load %s)\n", t_ux, t_lstm, t_ux / t_lstm,
              vexa::bench::load_average().c_str());
  return 0;
}
