// One-node Conv and pooling sessions, as the layer-wise simulator runs them (a graph input in,
// a graph output out): per shape the median run on the channels-last kernels (the tensors
// converted to channels-last and back around them), on the plain-layout kernels (forced on
// every shape they run), and in the form the evaluator picks by shape. The three take turns in
// blocks, so that a change of the machine's load reaches them alike; the load average is
// printed with the figures.
//
// usage: bench_layer_layout [--runs N] [--warmup N] [--threads N] [--case TEXT]
// --case keeps the cases whose name holds TEXT.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_args.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"
#include "evaluator/session.h"
#include "support/tensor_proto.h"

namespace {

using vexa::Array;
using vexa::Shape;
using vexa::session::fast::PlainLayout;

// One row of the table in main. The trailing fields may be left out of an initializer: an omitted
// group stays 1, and an empty kernel, strides or pads list means the node gets no such attribute.
struct Case {
  const char* name;
  const char* op;
  Shape x, w;  // w empty: pooling
  std::vector<int64_t> kernel, strides, pads;
  int64_t group = 1;
};

// Builds the case's one-node model. The weights are drawn from the caller's generator, so the
// values a case gets depend on the cases built before it.
onnx::ModelProto model_of(const Case& c, std::mt19937& rng) {
  onnx::ModelProto m = vexa::bench::one_node_model(c.op, {{"x", c.x}}, [&](onnx::NodeProto* n) {
    auto ints = [&](const char* name, const std::vector<int64_t>& v) {
      // Without the attribute the ONNX default holds: strides of 1, no padding, and for a Conv the
      // kernel shape read from w. Pooling has no w to read it from, so those rows must give a
      // kernel.
      if (v.empty()) return;
      auto* a = n->add_attribute();
      a->set_name(name);
      a->set_type(onnx::AttributeProto::INTS);
      for (int64_t i : v) a->add_ints(i);
    };
    ints("kernel_shape", c.kernel);
    ints("strides", c.strides);
    ints("pads", c.pads);
    if (c.group != 1) {
      auto* a = n->add_attribute();
      a->set_name("group");
      a->set_type(onnx::AttributeProto::INT);
      a->set_i(c.group);
    }
  });
  // Pooling takes x alone. A Conv also gets a bias with one value per output channel, so w of {16,
  // 8, 3, 3} goes with b of {16}.
  if (!c.w.empty()) {
    auto* g = m.mutable_graph();
    *g->add_initializer() = vexa::to_tensor_proto(vexa::bench::random_array(c.w, rng, 0.1f), "w");
    *g->add_initializer() = vexa::to_tensor_proto(vexa::bench::random_array({c.w[0]}, rng, 0.1f), "b");
    // Conv reads its inputs by position, so w must come before b, and both after x.
    g->mutable_node(0)->add_input("w");
    g->mutable_node(0)->add_input("b");
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200, warmup = 5, threads = 0;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--runs" || a == "--warmup" || a == "--threads") && i + 1 < argc) {
      // atoi gives 0 for text that is no number and negatives are raised to 0. Zero is a usable
      // value for warmup (none) and for threads (the pool's own count is kept).
      const int v = std::max(0, std::atoi(argv[++i]));
      (a == "--runs" ? runs : a == "--warmup" ? warmup : threads) = v;
    } else if (a == "--case" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_layer_layout [--runs N] [--warmup N] [--threads N] [--case TEXT]\n");
      return 2;
    }
  }
  // With zero runs there would be zero blocks, and the per_block division below would divide by
  // zero.
  runs = std::max(runs, 1);
  // Set before any session is built or run, and before the header prints the count in use.
  if (threads > 0) vexa::session::parallel_set_threads(threads);
  // Columns: name, op, x, w, kernel, strides, pads, group. A depthwise row has a group equal to
  // its channels and 1 as the second dimension of w. Pads list all the begins, then all the ends:
  // the 1-D row's {2, 2} with kernel 5 keeps the length, 100 + 4 - 5 + 1 = 100.
  const std::vector<Case> cases = {
      {"example conv1 3->8 32x32 3x3", "Conv", {1, 3, 32, 32}, {8, 3, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"example conv2 8->16 16x16 3x3", "Conv", {1, 8, 16, 16}, {16, 8, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"1->16 64x64 3x3", "Conv", {1, 1, 64, 64}, {16, 1, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"4->16 32x32 3x3", "Conv", {1, 4, 32, 32}, {16, 4, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"3->16 112x112 3x3 s2", "Conv", {1, 3, 112, 112}, {16, 3, 3, 3}, {}, {2, 2}, {1, 1, 1, 1}},
      {"8->8 32x32 3x3", "Conv", {1, 8, 32, 32}, {8, 8, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"16->16 8x8 3x3", "Conv", {1, 16, 8, 8}, {16, 16, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"32->64 8x8 3x3", "Conv", {1, 32, 8, 8}, {64, 32, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"1-D 8->16 100 k5", "Conv", {1, 8, 100}, {16, 8, 5}, {5}, {}, {2, 2}},
      {"dw 16 32x32 3x3", "Conv", {1, 16, 32, 32}, {16, 1, 3, 3}, {}, {}, {1, 1, 1, 1}, 16},
      {"16->32 32x32 3x3", "Conv", {1, 16, 32, 32}, {32, 16, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"32->32 16x16 1x1", "Conv", {1, 32, 16, 16}, {32, 32, 1, 1}, {}, {}, {}},
      {"mobilenet 32->16 112x112 1x1", "Conv", {1, 32, 112, 112}, {16, 32, 1, 1}, {}, {}, {}},
      {"squeezenet 64->16 55x55 1x1", "Conv", {1, 64, 55, 55}, {16, 64, 1, 1}, {}, {}, {}},
      {"8->16 64x64 3x3", "Conv", {1, 8, 64, 64}, {16, 8, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"8->16 56x56 1x1", "Conv", {1, 8, 56, 56}, {16, 8, 1, 1}, {}, {}, {}},
      {"16->16 56x56 1x1", "Conv", {1, 16, 56, 56}, {16, 16, 1, 1}, {}, {}, {}},
      {"24->16 28x28 1x1", "Conv", {1, 24, 28, 28}, {16, 24, 1, 1}, {}, {}, {}},
      {"dw 32 56x56 3x3", "Conv", {1, 32, 56, 56}, {32, 1, 3, 3}, {}, {}, {1, 1, 1, 1}, 32},
      {"resnet conv1 3->64 224 7x7 s2", "Conv", {1, 3, 224, 224}, {64, 3, 7, 7}, {}, {2, 2}, {3, 3, 3, 3}},
      {"64->64 56x56 3x3", "Conv", {1, 64, 56, 56}, {64, 64, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"64->128 56 3x3 s2", "Conv", {1, 64, 56, 56}, {128, 64, 3, 3}, {}, {2, 2}, {1, 1, 1, 1}},
      {"64->128 56 1x1 s2", "Conv", {1, 64, 56, 56}, {128, 64, 1, 1}, {}, {2, 2}, {}},
      {"128->128 28x28 3x3", "Conv", {1, 128, 28, 28}, {128, 128, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"256->256 14x14 3x3", "Conv", {1, 256, 14, 14}, {256, 256, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"512->512 7x7 3x3", "Conv", {1, 512, 7, 7}, {512, 512, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"example pool 8 32x32 2x2 s2", "MaxPool", {1, 8, 32, 32}, {}, {2, 2}, {2, 2}, {}},
      {"example pool 16 16x16 2x2 s2", "MaxPool", {1, 16, 16, 16}, {}, {2, 2}, {2, 2}, {}},
      {"resnet pool 64 112 3x3 s2", "MaxPool", {1, 64, 112, 112}, {}, {3, 3}, {2, 2}, {1, 1, 1, 1}},
      {"average 32 28x28 3x3", "AveragePool", {1, 32, 28, 28}, {}, {3, 3}, {}, {1, 1, 1, 1}},
  };
  std::printf("threads %lld, %d runs per form in 10 blocks, load average %s\n",
              static_cast<long long>(vexa::session::parallel_threads()), runs, vexa::bench::load_average().c_str());
  std::printf("%-34s %10s %10s %10s %9s\n", "case", "cl ms", "plain ms", "chosen ms", "cl/plain");
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    // A case-sensitive substring match: "dw" keeps the two depthwise rows. A skipped case draws
    // nothing from rng, so a filtered run can give a case other values than the full run does.
    if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
    // One session per form: a channels-last plan takes the constant weights over from its session.
    const onnx::ModelProto model = model_of(c, rng);
    const vexa::session::Evaluator sessions[3] = {vexa::session::Evaluator{onnx::ModelProto(model)},
                                                  vexa::session::Evaluator{onnx::ModelProto(model)},
                                                  vexa::session::Evaluator{onnx::ModelProto(model)}};
    // One feed for all three forms, so that their times differ by kernel and layout and not by
    // data.
    const vexa::session::Feed feed{{"x", vexa::bench::random_array(c.x, rng)}};
    std::vector<double> ms[3];
    // The order ties sessions, ms and the printed columns together: 0 is channels-last, 1 plain, 2
    // chosen by shape.
    const PlainLayout forms[3] = {PlainLayout::never, PlainLayout::always, PlainLayout::by_shape};
    // per_block rounds up, so the timed runs can exceed the number asked for: 200 gives 10 blocks
    // of 20, 25 gives 10 blocks of 3 (30 runs), 4 gives 4 blocks of 1.
    const int blocks = std::min(runs, 10), per_block = (runs + blocks - 1) / blocks;
    for (int k = 0; k < blocks; ++k)
      for (int f = 0; f < 3; ++f) {
        // The setting is global and not part of a session, so it has to be switched before each
        // block; sessions[f] runs under forms[f] alone.
        vexa::session::fast::set_plain_layout(forms[f]);
        // The warm-up is repeated in every block, because the block before it ran another form and
        // left the caches filled with that form's data.
        for (int i = 0; i < warmup + per_block; ++i) {
          const auto t = std::chrono::steady_clock::now();
          // y lives until the end of the iteration, so freeing the outputs falls outside the
          // measured time.
          const std::vector<Array> y = sessions[f].run(feed);
          if (i >= warmup) ms[f].push_back(vexa::bench::ms_since(t));
        }
      }
    // The next case's sessions are built under whatever setting is left here.
    vexa::session::fast::set_plain_layout(PlainLayout::by_shape);
    // A cl/plain above 1 means the plain kernels were faster: 0.30 ms against 0.20 ms prints 1.50.
    const double cl = vexa::bench::median(ms[0]), plain = vexa::bench::median(ms[1]);
    std::printf("%-34s %10.4f %10.4f %10.4f %9.2f\n", c.name, cl, plain, vexa::bench::median(ms[2]), cl / plain);
  }
  std::printf("load average after %s\n", vexa::bench::load_average().c_str());
  return 0;
}
