/*
 * Opens the vexac compiler library at run time and turns the toolkit's values into the C arguments
 * its entry points take. Each use goes through g_vexac(), which resolves the symbols once and
 * keeps them for the life of the process. A build flattens the configuration, normalisation lists,
 * paths and shape ranges into delimited text, holds that text in locals during the call, and turns
 * a negative result code into an exception. The convolution queries take the same route, and
 * compiler_queries() offers the sparse one through the CompilerQueries interface. Integers are
 * range-checked before they are narrowed for the library.
 */
#include "vexa/vexa_compiler/vexa_compiler.h"

#include <dlfcn.h>

#include <limits>

#include <fmt/format.h>

#include "platform/vexac/vexac.h"
#include "support/error.h"
#include "support/files.h"
#include "support/text.h"
#include "support/thread_pool.h"
#include "vexa/host_package/host_package.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The opened library, its four entry points and the optional reason, resolved once per process.
struct Vexac {
  // The pointer types come from the header's declarations through decltype, which is unevaluated,
  // so naming the functions here creates no link-time need for the library.
  decltype(&VEXACompiler_build) build = nullptr;
  decltype(&VEXACompiler_build_dynshape) build_dynshape = nullptr;
  decltype(&ifNeedInsertTransposeForBatchConv) need_transpose = nullptr;
  decltype(&checkConvWeightSparseType) sparse_type = nullptr;
  // Optional: a library without it gives its result codes alone.
  decltype(&VEXACompiler_last_error) last_error = nullptr;

  Vexac() {
    const std::string& path = vexac_lib_path();
    // RTLD_NOW makes unresolved functions fail here rather than in the middle of a build;
    // RTLD_LOCAL keeps the library's symbols from satisfying references of libraries loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) fail("{}", ::dlerror());
    resolve(handle, "VEXACompiler_build", build);
    resolve(handle, "VEXACompiler_build_dynshape", build_dynshape);
    resolve(handle, "ifNeedInsertTransposeForBatchConv", need_transpose);
    resolve(handle, "checkConvWeightSparseType", sparse_type);
    // Looked up without resolve(), since a null result is allowed here; the dlerror() call after
    // it drops the message a failed lookup leaves behind.
    last_error = reinterpret_cast<decltype(last_error)>(::dlsym(handle, "VEXACompiler_last_error"));
    ::dlerror();
    share_pool_with(handle);  // the compiler's loops run on this process's pool
  }

  // The library's reason for the build it refused last on this thread; empty when it gives none.
  std::string reason() const { return last_error_text(last_error); }

  // Looks up a required symbol and throws when it is absent. The cast cannot check the signature,
  // so name and field must be paired correctly by the caller.
  template <class F>
  static void resolve(void* handle, const char* name, F& fn) {
    ::dlerror();
    void* sym = ::dlsym(handle, name);
    if (!sym) {
      // dlerror() gives null when the symbol exists but its value is null, hence the fallback
      // text.
      const char* err = ::dlerror();
      fail("{}", err ? err : fmt::format("{}: undefined symbol: {}", vexac_lib_path(), name));
    }
    fn = reinterpret_cast<F>(sym);
  }
};

// A failed open is retried by the next use.
const Vexac& g_vexac() {
  // A constructor that throws leaves the static uninitialised, which is what makes the retry work;
  // concurrent first uses wait for one initialisation. The path from vexac_lib_path() is cached
  // separately, so a retry opens the same path.
  static const Vexac lib;
  return lib;
}

int32_t to_int32(int64_t v, std::string_view what) {
  // The check must precede the cast, which would otherwise change the value silently: 2147483648
  // throws here instead of becoming -2147483648.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    fail("The {} {} does not fit in a 32-bit integer!", what, v);
  return static_cast<int32_t>(v);
}

// One value as Python's str() writes it in the normalisation texts.
std::string value_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::bool_: return v.as_bool() ? "True" : "False";
    case Value::Kind::int_: return std::to_string(v.as_int());
    case Value::Kind::float_: return float_repr(v.as_float());
    case Value::Kind::text: return v.as_text();
    default: return str(v);
  }
}

}  // namespace

const std::string& vexac_lib_path() {
  static const std::string path = get_vexa_lib_path("libvexac");
  return path;
}

// The terminator is part of the string's size, so "ab" gives three bytes. Pass the result on
// through data(); appending to it would put text after the NUL, where C code does not look.
std::string string_to_c_char_p(std::string_view in_str) {
  std::string out(in_str);
  out.push_back('\0');
  return out;
}

std::vector<int32_t> list_to_pinter_int(const std::vector<int64_t>& lst) {
  std::vector<int32_t> out;
  out.reserve(lst.size());
  for (int64_t v : lst) out.push_back(to_int32(v, "value"));
  return out;
}

ArrayC numpy_to_array_t(const Array& arr) { return *_c_arr(arr); }

VEXANormalize::VEXANormalize(const Value& means, const Value& stds, const Value& orders)
    : channel_means(serializeToString(means)),
      channel_stds(serializeToString(stds)),
      channel_orders(serializeToString(orders)) {}

// Joins the entries with '#' and the items of an entry with ',': the list [[1, 2], "RGB"] becomes
// "1,2#R,G,B". The outer value must be a list, while an entry may be a list, a tuple or a text,
// which is split into single chars. An empty list gives an empty string.
std::string VEXANormalize::serializeToString(const Value& channel_values) {
  if (!channel_values.is_list()) fail(logged, "normalize values must be a list");
  std::string out;
  // A flag rather than a test for empty output, because an empty first entry writes nothing yet
  // still needs its separator: [[], [1]] gives "#1".
  bool first_entry = true;
  for (const Value& entry : channel_values.as_list()) {
    if (!first_entry) out += '#';
    first_entry = false;
    std::vector<Value> items;
    if (entry.is_list())
      items = entry.as_list();
    else if (entry.is_tuple())
      items = entry.as_tuple();
    else if (entry.is_text())
      for (char c : entry.as_text()) items.emplace_back(std::string(1, c));
    else
      fail("'{}' object is not iterable", entry.kind_name());
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      out += value_text(items[i]);
    }
  }
  return out;
}

// Forces the open now, so that a missing library or symbol throws here instead of at the first
// build or query.
void VEXACompiler::load() { g_vexac(); }

int32_t VEXAConvShape::get_group() const { return to_int32(group, "group"); }

std::string VEXACompiler::join_paths(const std::vector<std::string>& onnx_paths) {
  std::string out;
  for (size_t i = 0; i < onnx_paths.size(); ++i) out += (i ? "#" : "") + onnx_paths[i];
  return out;
}

// Three levels, three separators: '#' between the outer entries, '@' between the lists inside one,
// ',' between numbers. {{{1, 3}, {2, 4}}, {{5, 6}}} becomes "1,3@2,4#5,6".
std::string VEXACompiler::join_shape_ranges(const std::vector<std::vector<std::vector<int64_t>>>& ranges) {
  std::string out;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i) out += '#';
    for (size_t j = 0; j < ranges[i].size(); ++j) {
      if (j) out += '@';
      for (size_t k = 0; k < ranges[i][j].size(); ++k) out += (k ? "," : "") + std::to_string(ranges[i][j][k]);
    }
  }
  return out;
}

namespace {

// The arguments both build calls share, converted for the library; they live as long as
// this object, which outlives the call.
struct BuildArgs {
  // The calls receive pointers into these strings, so the object must be a named local of the
  // caller.
  std::string target, request, model, vexa, dump, means, stds, orders, options, external, model_type;
  int32_t verbose;
  BuildArgs(const std::string& model_text, const VEXAConfig& c, const VEXANormalize& n, const std::string& vexa_path)
      : target(string_to_c_char_p(c.target)),
        request(string_to_c_char_p(c.request_type)),
        model(string_to_c_char_p(model_text)),
        vexa(string_to_c_char_p(vexa_path)),
        dump(string_to_c_char_p(c.dump_dir)),
        means(string_to_c_char_p(n.channel_means)),
        stds(string_to_c_char_p(n.channel_stds)),
        orders(string_to_c_char_p(n.channel_orders)),
        options(string_to_c_char_p(c.optimize_options)),
        external(string_to_c_char_p(c.external_data_dir)),
        model_type(string_to_c_char_p(c.model_type)),
        verbose(to_int32(c.verbose_level, "verbose level")) {}
};

// The error of a build that returned `code`, with the library's reason: a device model that
// could not be written says where it was to go instead (a temporary file of the toolkit: in
// which folder, and that TMPDIR moves it).
VEXACompilerError build_error(std::string_view call, int32_t code, const std::string& vexa_path) {
  // The compiler's own out-of-memory is the engine's: the report says where and what may be done.
  if (code == VEXAC_E_MEMORY) throw OutOfMemory(fmt::format("{}: the compiler ran out of memory", call));
  // The reason is kept per thread and for the last refused build, so this must run on the building
  // thread before it starts another build. Running out of memory throws above instead of
  // returning, so the caller's own throw is then never reached.
  std::string text = fmt::format("{} failed. Error code: {}", call, code);
  if (code == VEXAC_E_WRITE)
    text += ": " + write_failure_text(vexa_path, "the compiler could not write the device model");
  else if (const std::string why = g_vexac().reason(); !why.empty())
    text += ": " + why;
  return VEXACompilerError(text);
}

}  // namespace

int32_t VEXACompiler::build(const std::string& onnx_path, const VEXAConfig& config, const VEXANormalize& normalize,
                            const std::string& vexa_path) {
  // Converted before g_vexac() is called, so a verbose level out of range throws without the
  // library being opened.
  const BuildArgs a(onnx_path, config, normalize, vexa_path);
  const int32_t code = g_vexac().build(a.target.data(), a.request.data(), a.model.data(), a.vexa.data(), a.dump.data(),
                                       a.means.data(), a.stds.data(), a.orders.data(), a.options.data(), a.verbose,
                                       a.external.data(), a.model_type.data());
  // Only negative codes are failures; zero and positive ones go back to the caller as they are.
  if (code < 0) throw build_error("VEXACompiler_build", code, vexa_path);
  return code;
}

int32_t VEXACompiler::build_dynshape(const std::vector<std::vector<std::vector<int64_t>>>& dyn_shape_range,
                                     const std::vector<std::string>& onnx_paths, const VEXAConfig& config,
                                     const VEXANormalize& normalize, const std::string& vexa_path) {
  // Kept apart from BuildArgs because only this call takes shape ranges; they go between the
  // options and the verbose level.
  const std::string shapes = string_to_c_char_p(join_shape_ranges(dyn_shape_range));
  const BuildArgs a(join_paths(onnx_paths), config, normalize, vexa_path);
  const int32_t code = g_vexac().build_dynshape(
      a.target.data(), a.request.data(), a.model.data(), a.vexa.data(), a.dump.data(), a.means.data(), a.stds.data(),
      a.orders.data(), a.options.data(), shapes.data(), a.verbose, a.external.data(), a.model_type.data());
  if (code < 0) throw build_error("VEXACompiler_build_dynshape", code, vexa_path);
  return code;
}

bool VEXACompiler::if_insert_tp_for_conv(const VEXAConvShape& s) {
  // The getters' results are held in locals so that the pointers taken from them stay valid
  // throughout the call.
  const std::string target = s.get_target(), dtype = s.get_conv_dtype();
  const std::vector<int32_t> in = s.get_input_shape(), out = s.get_output_shape();
  const int32_t group = s.get_group();
  const std::vector<int32_t> kernel = s.get_kernel_size(), strides = s.get_strides(), dilations = s.get_dilations(),
                             pads = s.get_pads();
  return g_vexac().need_transpose(target.data(), dtype.data(), in.data(), out.data(), group, kernel.data(),
                                  strides.data(), dilations.data(), pads.data());
}

int32_t VEXACompiler::if_sparse_infer_for_conv(const std::string& target, const std::string& request_type,
                                               const Array& weight, int64_t group) {
  const std::string t = string_to_c_char_p(target), r = string_to_c_char_p(request_type);
  const ArrayC w = numpy_to_array_t(weight);
  return g_vexac().sparse_type(t.data(), r.data(), w, to_int32(group, "group"));
}

namespace {

// Holds no state and forwards to the static query, writing the dtype as its enum text for the
// request type.
class BridgeQueries final : public CompilerQueries {
 public:
  int32_t sparse_conv_weight(std::string_view npu_target, QDtype dtype, const Array& weight,
                             int64_t group) const override {
    return VEXACompiler::if_sparse_infer_for_conv(std::string(npu_target), std::string(enum_text(dtype)), weight,
                                                  group);
  }
};

}  // namespace

std::shared_ptr<const CompilerQueries> compiler_queries() {
  // All callers share this one instance. Creating it does not open the library; the first query
  // does, so an open failure appears there.
  static const auto queries = std::make_shared<const BridgeQueries>();
  return queries;
}

}  // namespace vexa
