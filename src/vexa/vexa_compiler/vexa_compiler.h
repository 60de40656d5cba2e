// The bridge to the compiler library libvexac: its configuration and normalisation records,
// the two build calls and the two convolution queries. The library is opened once per
// process, by its full path in the package's per-host library folder, the first time the
// bridge is used, and never closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nativeops/array_c.h"
#include "support/array.h"
#include "support/value.h"
#include "vexa/quantizer/compiler_queries.h"

namespace vexa {

// The path the bridge opens: get_vexa_lib_path("libvexac").
const std::string& vexac_lib_path();

// A text as the library takes it: its UTF-8 bytes and one NUL (cut at an embedded NUL by
// the library, which reads up to the first one). The caller keeps it alive over the call.
std::string string_to_c_char_p(std::string_view in_str);

// The values as 32-bit integers in a buffer of their own; a value outside the 32-bit range
// throws ValueError.
std::vector<int32_t> list_to_pinter_int(const std::vector<int64_t>& lst);

// Describes `arr` (which must outlive the call that receives the record), as the kernel
// bridge's _c_arr does: dimensions, element count, numpy's type number, byte strides and
// the data address. More than 20 dimensions and extents beyond 32 bits throw ValueError.
ArrayC numpy_to_array_t(const Array& arr);

// The compiler configuration of one run; every field is handed to the library as given.
struct VEXAConfig {
  std::string target;
  std::string request_type;
  std::string optimize_options;
  std::string dump_dir;
  int64_t verbose_level = 0;
  std::string external_data_dir;
  std::string model_type;
};

// Per-input normalisation values as the texts the library parses: the values of one input
// joined by ",", the inputs by "#".
class VEXANormalize {
 public:
  // Each argument: a list holding one sequence (list, tuple or text) of values per input.
  explicit VEXANormalize(const Value& channel_means = List(), const Value& channel_stds = List(),
                         const Value& channel_orders = List());

  // The text of one per-input value list, values written as Python prints them (1, 0.5,
  // 1e-05, True). Not a list: "normalize values must be a list" through the error call; an
  // entry that is no sequence throws ValueError.
  static std::string serializeToString(const Value& channel_values);

  std::string channel_means;
  std::string channel_stds;
  std::string channel_orders;
};

// The geometry of one convolution, asked about by if_insert_tp_for_conv. Each getter
// converts the field anew.
struct VEXAConvShape {
  std::string target;
  std::string conv_dtype;
  std::vector<int64_t> input_shape;
  std::vector<int64_t> output_shape;
  int64_t group = 1;
  std::vector<int64_t> kernel_size;
  std::vector<int64_t> strides;
  std::vector<int64_t> dilations;
  std::vector<int64_t> pads;

  std::string get_target() const { return string_to_c_char_p(target); }
  std::string get_conv_dtype() const { return string_to_c_char_p(conv_dtype); }
  std::vector<int32_t> get_input_shape() const { return list_to_pinter_int(input_shape); }
  std::vector<int32_t> get_output_shape() const { return list_to_pinter_int(output_shape); }
  int32_t get_group() const;
  std::vector<int32_t> get_kernel_size() const { return list_to_pinter_int(kernel_size); }
  std::vector<int32_t> get_strides() const { return list_to_pinter_int(strides); }
  std::vector<int32_t> get_dilations() const { return list_to_pinter_int(dilations); }
  std::vector<int32_t> get_pads() const { return list_to_pinter_int(pads); }
};

// Error of a build call whose library result is negative (not the logger's ValueError;
// nothing is logged).
class VEXACompilerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Native interface for compiling static device models.
class VEXACompiler {
 public:
  VEXACompiler() = delete;

  // Opens the library now (it is otherwise opened by the first call); a failure throws
  // ValueError with the loader's message.
  static void load();

  // Compiles the model at `onnx_path` into the device model file at `vexa_path`; returns the
  // library's code when it is 0 or more, else throws VEXACompilerError
  // "VEXACompiler_build failed. Error code: {}" (for a device model that could not be
  // written, followed by where it was to go).
  static int32_t build(const std::string& onnx_path, const VEXAConfig& config, const VEXANormalize& normalize,
                       const std::string& vexa_path);

  // One device model for every shape set: `dyn_shape_range` holds per input its shapes in
  // shape-set order, `onnx_paths` one model per set. Throws VEXACompilerError
  // "VEXACompiler_build_dynshape failed. Error code: {}" on a negative code.
  static int32_t build_dynshape(const std::vector<std::vector<std::vector<int64_t>>>& dyn_shape_range,
                                const std::vector<std::string>& onnx_paths, const VEXAConfig& config,
                                const VEXANormalize& normalize, const std::string& vexa_path);

  // True when the library wants a transpose in front of this convolution.
  static bool if_insert_tp_for_conv(const VEXAConvShape& conv_shape);

  // The library's sparse answer for a convolution weight (above 0: it can run sparse).
  static int32_t if_sparse_infer_for_conv(const std::string& target, const std::string& request_type,
                                          const Array& weight, int64_t group);

  // The joined texts of build_dynshape: paths by "#"; dimensions by ",", shapes by "@",
  // inputs by "#".
  static std::string join_paths(const std::vector<std::string>& onnx_paths);
  static std::string join_shape_ranges(const std::vector<std::vector<std::vector<int64_t>>>& dyn_shape_range);
};

// The quantiser's questions to the compiler library, answered through this bridge.
std::shared_ptr<const CompilerQueries> compiler_queries();

}  // namespace vexa
