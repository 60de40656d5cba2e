// The one measure behind every accuracy figure the toolkit gives of a model: each graph output
// judged on its own; an output that Concats join, through operators that only move values,
// from tensors of very different ranges, judged part by part (one int8 range for the whole
// output leaves the small part a few steps); each shape set on its own. A figure given for
// the model is the worst of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

// The sizes of tensor `name` in shape set `set` of the graph's set table: none when the table
// holds no shape for it there or one of its dimensions is not a fixed size.
std::optional<Shape> set_sizes(const IRGraph& ir, const std::string& name, int64_t set);

// The tensors Concats join into a graph output, through operators that only move values
// (Concat, Reshape, Flatten, Squeeze, Unsqueeze, Identity, Transpose, Cast, uxDtypeCast):
// which of them each value of the output comes from.
struct JoinedSources {
  std::vector<std::string> concats;  // the joining Concats' names, from the output back
  std::vector<std::string> tensors;  // the joined tensors, in the order they are met
  std::vector<int32_t> of_value;     // per value of one sample's output (row-major): its tensor
};
// None when no Concat joins the output, or a shape on the way is not known in shape set
// `set` (none: the graph's own shapes, or those of its selected set).
std::optional<JoinedSources> joined_sources(const IRGraph& ir, const std::string& output,
                                            std::optional<int64_t> set = std::nullopt);

// Two joined tensors are of very different ranges when the spans (largest minus least value)
// of their classes are this far apart: the smaller one keeps at most 1/16 of the output's
// integer steps.
inline constexpr double kJoinedRangeRatio = 16;

// The range classes of tensors of the given spans (largest minus least value): from the widest
// down, a span joins the class whose widest span is within kJoinedRangeRatio of it. The class
// of each (0 the widest), and their count.
std::vector<int> range_classes(const std::vector<double>& spans, int* classes);

// The tensors between the joined tensors `from` (of `sources`) and the graph output they are
// joined into (the Concats' and the value-moving operators' outputs that hold their values,
// the output included), in graph order.
std::vector<std::string> joining_tensors(const IRGraph& ir, const std::string& output, const JoinedSources& sources,
                                         const std::vector<std::string>& from);

// A part of a graph output judged on its own: the values of the joined tensors of one range
// class (their spans within kJoinedRangeRatio of the class's largest).
struct OutputPart {
  std::string name;                  // its first tensor, with the count of the others
  std::vector<std::string> tensors;  // in the order the output's values meet them
  std::vector<int64_t> positions;    // its values' positions in one sample's output, ascending
  double lo = 0, hi = 0;             // the least and largest value of the reference
};
// The parts of an output whose joined tensors fall into two range classes or more, from the
// reference values of its samples (every sample's values one after another, the sample's
// size that of `sources`); none when they fall into one (the output is judged whole).
std::vector<OutputPart> output_parts(const JoinedSources& sources, const Array& reference);

// One judged figure: the cosine similarity of an output, or of one part of it, with the
// reference, in one shape set, kept as its cosine distance.
struct OutputFigure {
  std::string output;
  std::string part;                  // empty: the whole output
  std::optional<int64_t> shape_set;  // none: a model of fixed shapes
  double distance = 0;               // 1 - cosine, in [0, 2]
  double cosine() const { return 1.0 - distance; }
};
// The subject of a figure as messages name it: "'y'", "the part '/Sigmoid_out' of 'y'",
// with " at shape set 1" for a set.
std::string figure_subject(const OutputFigure& f);
// The figure that decides: the largest distance (the first of equals).
const OutputFigure& worst_figure(const std::vector<OutputFigure>& figures);

// The cosine distance 1 - u.v / (|u| |v|) of `n` values, accumulated in double and kept in
// [0, 2]: two zero vectors are at distance 0, a zero vector and another at 1, values that are
// not finite at 2 (every figure of the toolkit reads them so).
double judged_distance(const double* u, const double* v, size_t n);
// A figure's cosine as the toolkit prints it alone: 1 - distance.
inline double judged_cosine(const double* u, const double* v, size_t n) { return 1.0 - judged_distance(u, v, n); }

// One shape set's reference outputs, ready to judge others by: each output's values, or each
// part's where its joined tensors are of very different ranges.
class OutputReference {
 public:
  // The figures of `got` (as the reference: output i's values of every sample one after
  // another, in the reference's order). Arrays of other sizes throw ValueError.
  std::vector<OutputFigure> judge(const std::vector<Array>& got) const;
  // The outputs and parts judged, in the order of the figures.
  struct Unit {
    size_t output;  // its position among the outputs
    std::string name, part;
    std::vector<int64_t> at;     // the positions of its values in the output, all samples; empty: all
    std::vector<double> values;  // the reference's values there
    std::optional<int64_t> shape_set;
  };
  const std::vector<Unit>& units() const { return units_; }
  size_t outputs() const { return sizes_.size(); }

 private:
  friend class OutputJudge;
  std::vector<Unit> units_;
  std::vector<size_t> sizes_;  // each output's value count
};

// The judging of one graph's outputs: each output's joined sources in each shape set, found
// once.
class OutputJudge {
 public:
  explicit OutputJudge(const IRGraph& ir);
  // The reference of the outputs `names` (graph outputs; others are judged whole) on its
  // samples in shape set `set` (none: the graph's own shapes): `reference[i]` holds output
  // i's values of every sample one after another. Each output is judged whole, or part by
  // part where its joined tensors are of very different ranges in these values.
  OutputReference reference(const std::vector<std::string>& names, const std::vector<Array>& reference,
                            std::optional<int64_t> set = std::nullopt) const;
  // reference(names, reference, set).judge(got).
  std::vector<OutputFigure> judge(const std::vector<std::string>& names, const std::vector<Array>& reference,
                                  const std::vector<Array>& got, std::optional<int64_t> set = std::nullopt) const;
  // The parts of output `name` in `set`, from its reference values (as reference() finds them).
  std::vector<OutputPart> parts(const std::string& name, const Array& reference,
                                std::optional<int64_t> set = std::nullopt) const;

 private:
  // Per set (index 0: the graph's own shapes, then set k at k + 1), output -> its sources.
  std::vector<OrderedMap<std::string, JoinedSources>> sources_;
};

}  // namespace vexa
