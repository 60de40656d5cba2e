// What the rules ask the compiler library about a convolution's layout: whether it wants
// the convolution wrapped in layout Transposes. The query sits above the rules: whoever runs
// them hands it over in the rule context (RuleQueries); without it asking is an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::rules {

// One 2-D convolution as the library's query takes it (lists sized as the library reads
// them: 4 shape entries, 2 kernel, stride and dilation entries, 4 pads).
struct ConvLayoutShape {
  std::string target;      // "QZNPU <generation>"
  std::string conv_dtype;  // "int8", "int16", ...
  std::vector<int64_t> input_shape;
  std::vector<int64_t> output_shape;
  int64_t group = 1;
  std::vector<int64_t> kernel_size;
  std::vector<int64_t> strides;
  std::vector<int64_t> dilations;
  std::vector<int64_t> pads;
};

// True when the library wants layout Transposes around the convolution.
using ConvLayoutQuery = bool (*)(const ConvLayoutShape& conv);

// The answer of `query`; a ValueError when there is no query or a list is not of its size.
bool conv_needs_transpose(ConvLayoutQuery query, const ConvLayoutShape& conv);

}  // namespace vexa::rules
