// Helpers shared by the quantiser's stages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "evaluator/session.h"
#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/record.h"

namespace vexa::quantizer_detail {

// A record before calibration: `name` (when given), dtype, qmethod and qtype, then empty
// min, max, scale and zero_point lists.
inline QuantRecord uncalibrated_record(std::string_view name, std::string_view dtype, std::string_view qmethod,
                                       std::string_view qtype) {
  QuantRecord r;
  if (!name.empty()) set_text(r, qkey::name, name);
  set_text(r, qkey::dtype, dtype);
  set_text(r, qkey::qmethod, qmethod);
  set_text(r, qkey::qtype, qtype);
  for (std::string_view key : {qkey::min, qkey::max, qkey::scale, qkey::zero_point}) set_value(r, key, List{});
  return r;
}

// Biases of Conv, ConvTranspose and Gemm nodes that the QAT information gave no range
// (a float bias beside fake-quantised data and weights) take the range of their values,
// per channel when the weight's record is per channel, as calibration gives them.
void qat_bias_ranges(const IRGraph& g, QuantTab& tab);

// The ranges of `tab` aligned over `g` (with the products measured before their masks, none:
// without), "float16" for undecided dtypes, the record check of check mode; `log` the run's
// lines and the warnings of records without a quantisation type.
void optimize_table(IRGraph& g, QuantTab& tab, const OrderedMap<std::string, std::pair<double, double>>* products,
                    bool log);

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

// The samples of the dataset file that inputs_meta['dataset'] names, and each model input
// of a sample read and normalised as its record says. A missing setting or a file that
// lists no sample fails naming it.
class DatasetInputs {
 public:
  explicit DatasetInputs(const Map& inputs_meta);
  int64_t size() const { return static_cast<int64_t>(input_paths_.size()); }
  // Input `inp` of sample `n`.
  Array read(const session::TensorDesc& inp, int64_t n);

 private:
  const Map& inputs_meta_;
  std::string dataset_;
  std::vector<std::vector<std::string>> input_paths_;
  std::vector<int64_t> line_nos_;
  std::unordered_map<std::string, InputReader> readers_;
};

}  // namespace vexa::quantizer_detail
