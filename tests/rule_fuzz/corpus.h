// The rule fuzzer's corpus: the models of the rule modules' test cases (written by the kit's
// runner under VEXA_RULE_CORPUS), each with the rows its case names, and mutants of them that
// put the case into the context its fixture does not picture.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "gen.h"

namespace vexa::fuzz {

struct CorpusCase {
  std::string name;
  onnx::ModelProto model;
  std::vector<std::string> rows;
  std::map<std::string, Shape> feed_shapes;
  std::optional<std::vector<std::string>> passes;  // the case runs these rows alone
};

// The cases in `dir` (none when it does not exist).
std::vector<CorpusCase> load_corpus(const std::string& dir);

// A mutant of `c`: one to three of an attribute drawn again (keepdims, strides, pads,
// dilations, perm, axis, auto_pad, modes), an integer constant changed (axes, starts, steps,
// shapes: negated, moved by one), a float constant of another rank or value, an intermediate
// made a graph output, a second reader of an intermediate, another topological order, the
// float16 twin, another element type of a graph input, an unknown dimension. None when the
// mutant cannot be typed.
std::optional<GenModel> mutate_case(const CorpusCase& c, Choices& ch, std::string* why);

}  // namespace vexa::fuzz
