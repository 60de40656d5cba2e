// Helpers shared by the quantiser's stages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/session/session.h"
#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa::quantizer_detail {

// The debug line of a stage that another part of the system provides and this build lacks.
void skipped(std::string_view what);

// How one model input is read from a dataset line: its record in inputs_meta['attrs'].
struct InputReader {
  int64_t idx = 0;
  std::string layout;
  bool rgb2bgr = false;
  std::vector<double> mean, std;
  std::string dtype;
};

// The record of `input`; a missing record or key, or a value of another kind, fails
// naming it.
InputReader input_reader(const Map& inputs_meta, const std::string& input);

// The record's 'shape' of `input` (batch axis first, in its layout).
Shape input_shape(const Map& inputs_meta, const std::string& input);

// The declared shape of a session input; a dimension without a size fails.
Shape required_shape(const session::TensorDesc& inp);

}  // namespace vexa::quantizer_detail
