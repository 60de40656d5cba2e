// Input setting, run, output fetching and the model and output queries.
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "support/format.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_runtime/internal.h"
#include "vexa/vexa_runtime/vexa_runtime.h"

namespace vexa {

namespace {

// Used for messages only; a code without a name is shown as its number.
std::string format_name(int32_t code) {
  const auto it = vexa_input_data_format_str().find(code);
  return it == vexa_input_data_format_str().end() ? std::to_string(code) : it->second;
}

// `what()` names the field; it is formatted only for the error.
template <class What>
uint32_t checked_u32(uint64_t v, const What& what) {
  // Signed callers cast to uint64_t first, so a negative value arrives as a huge one and is
  // refused as well: -1 becomes 18446744073709551615.
  if (v > std::numeric_limits<uint32_t>::max())
    throw VEXARuntimeError(fmt::format("{} is {}, beyond the runtime library's 32-bit field", what(), v));
  return static_cast<uint32_t>(v);
}

// The first n_dims extents of an attribute record; n_dims is checked against the 16 it holds.
Shape attr_shape(const VEXATensorAttr& attr, std::string_view what) {
  // The count comes from the library and bounds the read of attr.dims below, so it has to be
  // checked before the Shape is built.
  if (attr.n_dims > VEXA_MAX_DIMS)
    throw VEXARuntimeError(
        fmt::format("vexa_query reported n_dims {} for {} {}, more than the {} dims a tensor "
                    "attribute holds",
                    attr.n_dims, what, attr.index, VEXA_MAX_DIMS));
  return Shape(attr.dims, attr.dims + attr.n_dims);
}

}  // namespace

// ---- queries -----------------------------------------------------------------------------

VEXATensorAttr VEXARuntime::get_tensor_attr(uint32_t index, bool is_output) const {
  VEXATensorAttr attr{};
  // The record works both ways: the index goes in as the question and the library fills in the
  // rest.
  attr.index = index;
  const int32_t ret =
      api().vexa_query(ctx(), is_output ? VEXA_QUERY_OUTPUT_ATTR : VEXA_QUERY_INPUT_ATTR, &attr, sizeof(attr));
  if (ret < 0)
    throw VEXARuntimeError(fmt::format("Query {} tensor attribute of index {} failed! Error code: {}",
                                       is_output ? "output" : "input", index,
                                       runtime_detail::failure(api(), ret, board_info.virtual_board)));
  return attr;
}

std::pair<uint32_t, uint32_t> VEXARuntime::get_in_out_num() const {
  VEXAInputOutputNum num{};
  const int32_t ret = api().vexa_query(ctx(), VEXA_QUERY_IN_OUT_NUM, &num, sizeof(num));
  if (ret < 0)
    throw VEXARuntimeError(fmt::format("Get input output num failed! Error code: {}",
                                       runtime_detail::failure(api(), ret, board_info.virtual_board)));
  return {num.n_input, num.n_output};
}

std::pair<uint32_t, uint32_t> VEXARuntime::in_out_counts() const {
  const vexa_context c = ctx();
  // The counts are queried once per context and stored with its handle. A different handle
  // triggers a new query, and build_graph clears the cache for a new context. If the query throws,
  // nothing is stored under the new handle.
  if (!counts_ || counts_->first != c) counts_.emplace(c, get_in_out_num());
  return counts_->second;
}

int32_t VEXARuntime::get_output_num() const {
  const int32_t ret = api().vexa_get_output_num(ctx());
  if (ret < 0)
    throw VEXARuntimeError(fmt::format("Get output num failed! Error code: {}",
                                       runtime_detail::failure(api(), ret, board_info.virtual_board)));
  return ret;
}

int32_t VEXARuntime::get_output_size(int32_t index) const {
  const int32_t ret = api().vexa_query_output_size(ctx(), index);
  if (ret < 0)
    throw VEXARuntimeError(fmt::format("VEXA get output size failed, error code: {}",
                                       runtime_detail::failure(api(), ret, board_info.virtual_board)));
  return ret;
}

std::vector<int64_t> VEXARuntime::get_output_shape(int32_t index) const {
  VEXATensorAttr attr{};
  attr.index = static_cast<uint32_t>(index);
  const int32_t ret = api().vexa_query(ctx(), VEXA_QUERY_OUTPUT_ATTR, &attr, sizeof(attr));
  if (ret < 0)
    throw VEXARuntimeError(fmt::format("Query output tensor attribute of index {} failed! Error code: {}", index,
                                       runtime_detail::failure(api(), ret, board_info.virtual_board)));
  return attr_shape(attr, "output");
}

// `out` serves only as a template for shape and element type; its values are neither read nor
// changed. The output is fetched as float32 and then converted to the type of `out`, in a new
// array.
Array VEXARuntime::get_output(int32_t index, const Array& out) const {
  const uint64_t n = static_cast<uint64_t>(out.size());
  // The library takes the byte size as a signed 32-bit number. At 4 bytes a value, 536870911
  // values are the most that fit.
  if (n * 4 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    throw VEXARuntimeError(fmt::format("output {} of {} values does not fit one fetch buffer", index, n));
  Array values(DType::float32, out.shape());
  // An output without values passes null and size 0, so no storage is asked of an empty array.
  const int32_t ret =
      api().vexa_get_output(ctx(), index, n ? values.mutable_raw() : nullptr, static_cast<int32_t>(n * 4));
  if (ret < 0)
    throw VEXARuntimeError(fmt::format("VEXA get output failed. Error code: {}",
                                       runtime_detail::failure(api(), ret, board_info.virtual_board)));
  return values.astype(out.dtype());
}

// ---- inputs ------------------------------------------------------------------------------

int32_t VEXARuntime::set_inputs(const std::optional<std::vector<Array>>& inputs,
                                const std::optional<std::vector<std::string>>& data_format,
                                const std::optional<std::vector<int64_t>>& inputs_pass_through, bool eval_perf,
                                bool is_dynamic) {
  const VEXAApiLib& l = api();
  const vexa_context c = ctx();
  // The model's own count governs everything below: it sizes the records and bounds each loop over
  // them.
  const uint32_t in_num = in_out_counts().first;

  std::vector<Array> arrays;
  std::vector<int32_t> types, formats;
  std::vector<int64_t> pass;
  if (eval_perf) {
    // Ones in each input's own shape and type; int8 inputs are made up as uint8.
    OrderedMap<int32_t, std::string> type_names;
    // Inverts the table from name to code. Where several names share a code, the last one listed
    // wins.
    for (const auto& [name, code] : vexa_input_data_type()) type_names.insert_or_assign(code, name);
    for (uint32_t i = 0; i < in_num; ++i) {
      VEXATensorAttr attr = get_tensor_attr(i);
      // Changed before the type is recorded, so the code given to the library and the element type
      // of the array match.
      if (attr.type == VEXA_TENSOR_INT8) attr.type = VEXA_TENSOR_UINT8;
      const auto tn = type_names.find(attr.type);
      if (tn == type_names.end())
        throw VEXARuntimeError(
            fmt::format("input {} has the tensor type code {}, which names no element type", i, attr.type));
      types.push_back(attr.type);
      // Taking the model's own format means the format check for dynamic shapes cannot fail on
      // made-up inputs.
      formats.push_back(attr.fmt);
      pass.push_back(0);
      Array ones(dtype_from_name(tn->second), attr_shape(attr, "input"));
      // The value 1 is converted once to the target type and its bytes are then repeated. That way
      // the loop needs no case for each type: a float32 one is 4 bytes, a uint8 one a single byte.
      const Array one = Array::scalar<double>(1.0).astype(ones.dtype());
      const size_t item = ones.itemsize();
      auto* dst = static_cast<std::byte*>(ones.mutable_raw());
      for (int64_t k = 0; k < ones.size(); ++k) std::memcpy(dst + static_cast<size_t>(k) * item, one.raw(), item);
      arrays.push_back(std::move(ones));
    }
  } else {
    // The three optionals may be absent only with eval_perf, which returns its own values for all
    // of them; here they are dereferenced next.
    if (!inputs) throw VEXARuntimeError("set_inputs: inputs are required unless eval_perf is set");
    if (!data_format) throw VEXARuntimeError("set_inputs: data_format is required unless eval_perf is set");
    if (!inputs_pass_through) throw VEXARuntimeError("set_inputs: inputs_pass_through is required unless eval_perf");
    arrays = *inputs;
    // The type code comes from each array's own element type. Nothing is converted here: a type
    // missing from the table is an error.
    for (const Array& a : arrays) {
      const std::string name(dtype_name(a.dtype()));
      const auto it = vexa_input_data_type().find(name);
      if (it == vexa_input_data_type().end())
        throw VEXARuntimeError(fmt::format("The runtime takes no input of element type '{}'", name));
      types.push_back(it->second);
    }
    // Every entry is looked up, even those beyond the model's input count, so an unknown name
    // throws although its entry would not be used.
    for (const std::string& f : *data_format) {
      const auto it = vexa_input_data_format().find(f);
      if (it == vexa_input_data_format().end())
        throw VEXARuntimeError(fmt::format("Unknown input data format '{}' (nchw, nhwc, nc1hwc2 or undefined)", f));
      formats.push_back(it->second);
    }
    pass = *inputs_pass_through;
  }
  if (in_num == 0) throw VEXARuntimeError("The model reports no inputs: there are none to set");
  // Only too few entries are an error; extra ones are ignored, since the loops below stop at
  // in_num. These checks are what makes indexing arrays, types, formats and pass by i valid there.
  auto need = [&](size_t have, std::string_view what) {
    if (have < in_num)
      throw VEXARuntimeError(fmt::format("set_inputs: {} {} for the model's {} inputs", have, what, in_num));
  };
  need(arrays.size(), "inputs");
  need(formats.size(), "data formats");
  need(pass.size(), "pass-through flags");

  // Shapes are announced before the data is handed over. All of them are checked and collected
  // first, so a bad input throws before the library has changed any shape.
  if (is_dynamic) {
    std::vector<VEXATensorAttr> attrs(in_num);
    for (uint32_t i = 0; i < in_num; ++i) {
      // Starts from the model's attribute and replaces only the dimensions, so the other fields
      // keep what the library reported.
      VEXATensorAttr attr = get_tensor_attr(i);
      const Shape& shape = arrays[i].shape();
      // attr.dims has room for VEXA_MAX_DIMS extents, and the loop below writes one for each
      // dimension of the array.
      if (shape.size() > VEXA_MAX_DIMS)
        throw VEXARuntimeError(fmt::format("input {} has {} dimensions; a tensor attribute holds at most {}", i,
                                           shape.size(), VEXA_MAX_DIMS));
      attr.n_dims = static_cast<uint32_t>(shape.size());
      // The new extents are given in the order of the model's format. An nchw shape sent for an
      // nhwc input would put the extents on the wrong axes, so the formats must be equal.
      if (formats[i] != attr.fmt)
        throw VEXARuntimeError(fmt::format("set input shape failed. input data format = {}, required = {}",
                                           format_name(formats[i]), format_name(attr.fmt)));
      for (size_t j = 0; j < shape.size(); ++j)
        attr.dims[j] =
            checked_u32(static_cast<uint64_t>(shape[j]), [&] { return fmt::format("extent {} of input {}", j, i); });
      attrs[i] = attr;
    }
    const int32_t ret = l.vexa_set_input_shapes(c, in_num, attrs.data());
    if (ret < 0)
      throw VEXARuntimeError(fmt::format("Set input shape failed. error code: {}",
                                         runtime_detail::failure(api(), ret, board_info.virtual_board)));
  }

  // The records point at the arrays' own bytes, which the library only reads.
  std::vector<VEXAInput> records(in_num);
  for (uint32_t i = 0; i < in_num; ++i) {
    const Array& a = arrays[i];
    records[i].index = i;
    // No copy is made here, so `arrays` has to stay alive and unchanged until vexa_inputs_set
    // returns. The const_cast only fits the field's type.
    records[i].buf = const_cast<void*>(a.raw());
    records[i].size = checked_u32(a.nbytes(), [&] { return fmt::format("the byte size of input {}", i); });
    records[i].pass_through =
        checked_u32(static_cast<uint64_t>(pass[i]), [&] { return fmt::format("pass-through flag {}", i); });
    records[i].type = types[i];
    records[i].fmt = formats[i];
  }
  const int32_t ret = l.vexa_inputs_set(c, in_num, records.data());
  if (ret < 0)
    throw VEXARuntimeError(fmt::format("Set inputs failed. error code: {}",
                                       runtime_detail::failure(api(), ret, board_info.virtual_board)));
  return ret;
}

// ---- run and outputs ---------------------------------------------------------------------

RunResult VEXARuntime::run() const {
  VEXARunExtend ext{};
  // Seconds become the milliseconds the library expects: 300 gives 300000.
  ext.timeout_ms = static_cast<int32_t>(timeout_sec * 1000);
  const int32_t ret = api().vexa_run(ctx(), &ext);
  // Zero and positive results count as success. The frame id is the one the library wrote into ext
  // during this call.
  if (ret >= 0) return {ret, ext.frame_id};
  const std::string name = ret_code_name(ret);
  // Fetched before the branches, because restarting the server could come between the failure and
  // its reason.
  const std::string why = runtime_detail::failure(api(), ret, board_info.virtual_board);
  if (name == "VEXA_ERR_RUNTIME_ABORT") {
    // Restarting does not repeat the run: it still ends in the exception below, and the caller has
    // to start over.
    restart_vexa_server(adb_path, board_info, target_soc, device_id);
  } else if (name == "VEXA_ERR_TIMEOUT") {
    fail(logged,
         "Run timeout, if you load a very large model, please set a larger timeout by environment variable and "
         "restart, for example: \"export VEXA_RUN_TIMEOUT_SEC=300\".");
  }
  throw VEXARuntimeError(fmt::format("vexa run failed. error code: {}", why));
}

OutputsResult VEXARuntime::get_outputs(bool get_frame_id) const {
  const VEXAApiLib& l = api();
  const vexa_context c = ctx();
  const uint32_t outputs = in_out_counts().second;
  // The output index is a signed 32-bit number in get_output_shape, so the count must fit one.
  if (outputs > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    throw VEXARuntimeError(fmt::format("The model reports {} outputs, more than can be fetched", outputs));
  const auto n = static_cast<int32_t>(outputs);
  if (n == 0) throw VEXARuntimeError("The model reports no outputs: there are none to fetch");
  std::vector<Shape> shapes;
  std::vector<int64_t> counts;
  // The shapes are queried before the fetch, since they give the sizes to request and later to
  // verify. An output of shape 1 x 1000 has 1000 values and so needs 4000 bytes.
  for (int32_t i = 0; i < n; ++i) {
    shapes.push_back(get_output_shape(i));
    counts.push_back(shape_size(shapes.back()));
  }
  // The library hands out its own buffers (is_prealloc 0) until they are released.
  std::vector<VEXAOutput> records(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    // Asking for floats is what makes 4 bytes a value the right size for each output, whatever its
    // type in the model.
    records[k].want_float = 1;
    records[k].is_prealloc = 0;
    records[k].index = static_cast<uint32_t>(i);
    records[k].buf = nullptr;
    records[k].size =
        checked_u32(static_cast<uint64_t>(counts[k]) * 4, [&] { return fmt::format("the byte size of output {}", i); });
  }
  VEXAOutputExtend ext{};
  int32_t ret = l.vexa_outputs_get(c, static_cast<uint32_t>(n), records.data(), &ext);
  if (ret < 0)
    throw VEXARuntimeError(fmt::format("E Get outputs failed, error code: {}",
                                       runtime_detail::failure(api(), ret, board_info.virtual_board)));

  OutputsResult out;
  // A bad buffer is noted as text instead of thrown at once, because the library's buffers must be
  // released first. The text also ends the loop and is thrown after the release.
  std::string short_buffer;
  for (int32_t i = 0; i < n && short_buffer.empty(); ++i) {
    const size_t k = static_cast<size_t>(i);
    const uint64_t need = static_cast<uint64_t>(counts[k]) * 4;
    // The library may have changed size and buf, so both are checked before any byte is read. A
    // null buffer is accepted only for an output without values.
    if (records[k].size < need || (need > 0 && !records[k].buf)) {
      short_buffer = fmt::format(
          "vexa_outputs_get handed output {} in a buffer of {} bytes, less than the {} bytes of "
          "its {} float32 values",
          i, records[k].size, need, counts[k]);
      break;
    }
    // Takes `need` bytes and not records[k].size, so the surplus of a larger buffer stays out of
    // the array. This has to happen before the release below, which gives the buffer back.
    out.outputs.push_back(Array::from_bytes(DType::float32, shapes[k], records[k].buf, need));
  }
  ret = l.vexa_outputs_release(c, static_cast<uint32_t>(n), records.data());
  // A failed release is only logged, since the outputs have already been taken. host_memory is
  // left at false here, so even VEXA_ERR_MALLOC_FAIL becomes text and does not throw the results
  // away.
  if (ret < 0) VEXALog::w(fmt::format("Release outputs failed, ret code: {}", runtime_detail::failure(api(), ret)));
  if (!short_buffer.empty()) throw VEXARuntimeError(short_buffer);
  // Without the request, frame_id keeps the default of OutputsResult.
  if (get_frame_id) out.frame_id = ext.frame_id;
  return out;
}

}  // namespace vexa
