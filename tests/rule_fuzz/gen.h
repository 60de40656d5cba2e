// The rule fuzzer's model generator: valid ONNX models that hold a rule row's op chain, read
// from the row itself, in random context.
//
// Every random decision is drawn from a choice stream (Choices): the same stream gives the
// same model, and a stream that made a row fire is kept and mutated into neighbours of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"

namespace vexa::fuzz {

// The random decisions of one model: replayed from `stream` while it lasts, then drawn from
// the generator and appended.
class Choices {
 public:
  explicit Choices(uint64_t seed, std::vector<uint32_t> stream = {}) : stream_(std::move(stream)), rng_(seed) {}

  // 0 .. n-1 (0 when n <= 1).
  uint32_t below(uint32_t n);
  bool chance(double p) { return below(1000) < static_cast<uint32_t>(p * 1000); }
  int64_t range(int64_t lo, int64_t hi) { return lo + below(static_cast<uint32_t>(hi - lo + 1)); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(static_cast<uint32_t>(v.size()))];
  }
  double real(double lo, double hi) { return lo + (hi - lo) * below(1u << 20) / double(1u << 20); }
  const std::vector<uint32_t>& stream() const { return stream_; }

  // A neighbour of `stream`: a few decisions changed, sometimes the tail dropped.
  static std::vector<uint32_t> mutate(const std::vector<uint32_t>& stream, uint64_t seed);

 private:
  std::vector<uint32_t> stream_;
  size_t pos_ = 0;
  std::mt19937_64 rng_;
};

// What the chain of a row needs: its op types and, for rows matched along the node list,
// the producer count of each element.
struct ChainSpec {
  std::vector<std::string> ops;
  std::vector<int> n_pre_nodes;
};

// The shapes of the graph inputs that are no constants, by name: one input-shape set.
using ShapeSet = std::map<std::string, Shape>;

struct GenModel {
  onnx::ModelProto model;
  // Sizes of the graph inputs declared with unknown dimensions.
  std::map<std::string, Shape> feed_shapes;
  // Input-shape sets (dynamic_input), largest first, the model declared at the first; empty:
  // none.
  std::vector<ShapeSet> shape_sets;
};

// A model holding `chain`, or none with the reason in `why` (an op the generator has no
// form of, or a draw that stayed invalid).
std::optional<GenModel> generate(const ChainSpec& chain, Choices& c, std::string* why);

// The graph's nodes in another topological order, drawn from `c`.
void reorder_nodes(onnx::GraphProto& g, Choices& c);
// The graph's nodes in the topological order that takes, of the nodes whose inputs are made,
// the one listed last: the readers of each tensor, and the inputs' first readers, come the
// other way round, which the fuse stage's depth-first sort keeps.
void latest_ready_order(onnx::GraphProto& g);

// `model` with its graph inputs declared at `shapes` (the others as they are), its value
// infos dropped and its outputs typed by ONNX's strict inference; none where that fails.
std::optional<onnx::ModelProto> model_at(const onnx::ModelProto& model, const ShapeSet& shapes);

// `gm` with two input-shape sets: one extent of one graph input takes a second size (twice,
// one more or one less, or 1), the model declared at the larger set with every input's size
// fixed; none when the model is not valid at both (a constant tied to the size).
std::optional<GenModel> two_shape_sets(const GenModel& gm, Choices& c);

// Op types the generator can place.
bool knows_op(const std::string& op);

}  // namespace vexa::fuzz
