/*
 * Loads the native_bridge shared library and offers its kernels as functions on Array. The first
 * call that needs the library opens it and resolves every entry point into one table, which all
 * later calls share. A wrapper describes its arrays as ArrayC records that point into the arrays'
 * own storage, narrows integer arguments to 32 bits with a range check, and calls the kernel. Most
 * kernels return a status, which becomes an error unless it is NB_OK; cosine and
 * mean_squared_error return their value directly. The descriptors own no data, so the arrays must
 * outlive the call.
 */
#include "vexa/native_bridge/native_bridge.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "support/error.h"
#include "support/files.h"
#include "vexa/host_package/host_package.h"

namespace vexa {

namespace {

// The function pointers are valid only while `handle` stays open, so it is not closed once every
// slot is bound.
struct NativeLib {
  std::string so_path;
  void* handle = nullptr;
  nb_cosine_fn cosine = nullptr;
  nb_mean_squared_error_fn mean_squared_error = nullptr;
  nb_mean_squared_error_channel_fn mean_squared_error_channel = nullptr;
  nb_fake_fn fake = nullptr;
  nb_fake_fp16_fn fake_fp16 = nullptr;
  nb_fake_bfp16_fn fake_bfp16 = nullptr;
  nb_fake_tfp32_fn fake_tfp32 = nullptr;
  nb_uxLRN_fn uxLRN = nullptr;
  nb_savetxt_fn savetxt = nullptr;
  nb_calc_kl_fn calc_kl = nullptr;
  nb_sum_p_n_fn sum_p_n = nullptr;
};

// Looks up one symbol and stores it in its typed slot. A missing symbol closes the library before
// failing, because the half-filled table is dropped and nothing else would release the handle. The
// slot's type must match the kernel's real signature: the cast can't check it.
template <class Fn>
void bind(NativeLib& lib, Fn& slot, const char* symbol) {
  dlerror();
  void* p = dlsym(lib.handle, symbol);
  if (!p) {
    dlclose(lib.handle);
    fail("The kernel library '{}' has no entry point '{}'", lib.so_path, symbol);
  }
  slot = reinterpret_cast<Fn>(p);
}

NativeLib open_native_lib() {
  NativeLib lib;
  lib.so_path = get_vexa_lib_path("native_bridge");
  // RTLD_NOW makes unresolved functions fail here, with a message, and not in the middle of a
  // kernel; RTLD_LOCAL keeps the library's symbols from serving later loads.
  lib.handle = dlopen(lib.so_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) {
    const char* err = dlerror();
    fail("Can not load the kernel library '{}': {}", lib.so_path, err ? err : "unknown error");
  }
  bind(lib, lib.cosine, "cosine");
  bind(lib, lib.mean_squared_error, "mean_squared_error");
  bind(lib, lib.mean_squared_error_channel, "mean_squared_error_channel");
  bind(lib, lib.fake, "fake");
  bind(lib, lib.fake_fp16, "fake_fp16");
  bind(lib, lib.fake_bfp16, "fake_bfp16");
  bind(lib, lib.fake_tfp32, "fake_tfp32");
  bind(lib, lib.uxLRN, "uxLRN");
  bind(lib, lib.savetxt, "savetxt");
  bind(lib, lib.calc_kl, "calc_kl");
  bind(lib, lib.sum_p_n, "sum_p_n");
  return lib;
}

// Opened once; an open that throws leaves the static unset, so the next call tries again.
const NativeLib& native_lib() {
  // The path is taken at the first successful open, so set_vexa_root_dir and set_host_platform
  // have to be called before it to affect which library is used.
  static const NativeLib lib = open_native_lib();
  return lib;
}

// Refuses what a plain cast would change silently: 2147483648 would otherwise reach the kernel as
// -2147483648.
int32_t checked_i32(int64_t v, std::string_view kernel, std::string_view what) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    fail("{}: {} = {} does not fit a 32-bit integer", kernel, what, v);
  return static_cast<int32_t>(v);
}

void check_status(int32_t status, std::string_view kernel) {
  if (status != NB_OK)
    fail("The kernel '{}' of '{}' failed with status {}: {}", kernel, native_lib().so_path, status,
         nb_status_text(status));
}

void check_float(const Array& a, std::string_view kernel, std::string_view what) {
  if (a.dtype() != DType::float32 && a.dtype() != DType::float64)
    fail("{}: {} must be float32 or float64, not {}", kernel, what, dtype_name(a.dtype()));
}

// Compares element counts, not shapes: (2, 3) against (6,) passes.
void check_pair(const Array& u, const Array& v, std::string_view kernel) {
  check_float(u, kernel, "u");
  check_float(v, kernel, "v");
  if (u.size() != v.size()) fail("{}: u and v have {} and {} elements", kernel, u.size(), v.size());
}

// Describes a result array. The caller's `d` owns the descriptor, so the returned pointer stays
// valid until `d` is reset or destroyed; mutable_raw() comes first so that the descriptor takes
// the pointer the array has afterwards.
ArrayC* out_arr(std::unique_ptr<ArrayC>& d, Array& out) {
  out.mutable_raw();  // a result array is writable
  d = _c_arr(out);
  return d.get();
}

}  // namespace

// Maps an element type to the code the kernels' C interface uses; a type without a code there is
// refused instead of being passed on as something else.
int32_t arrayc_dtype(DType dtype) {
  switch (dtype) {
    case DType::bool_: return ARRAYC_BOOL;
    case DType::int8: return ARRAYC_INT8;
    case DType::uint8: return ARRAYC_UINT8;
    case DType::int16: return ARRAYC_INT16;
    case DType::uint16: return ARRAYC_UINT16;
    case DType::int32: return ARRAYC_INT32;
    case DType::uint32: return ARRAYC_UINT32;
    case DType::int64: return ARRAYC_INT64;
    case DType::uint64: return ARRAYC_UINT64;
    case DType::float32: return ARRAYC_FLOAT32;
    case DType::float64: return ARRAYC_FLOAT64;
    case DType::float16: return ARRAYC_FLOAT16;
    case DType::bfloat16: return ARRAYC_BFLOAT16;
    case DType::int4: return ARRAYC_INT4;
    case DType::uint4: return ARRAYC_UINT4;
    default: fail("An array of element type {} can not be described", dtype_name(dtype));
  }
}

namespace {

// The descriptor of `arr` written into `d` (see _c_arr).
void describe(const Array& arr, ArrayC& d) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (arr.ndim() > ARRAYC_MAX_DIMS)
    fail("An array of {} axes can not be described: at most {} axes", arr.ndim(), ARRAYC_MAX_DIMS);
  // This does not make the extent check below redundant: shape (3000000000, 0) has size 0 and
  // passes here, but its first extent doesn't fit.
  if (arr.size() > kMax) fail("An array of {} elements can not be described: at most {}", arr.size(), kMax);
  d = ArrayC{};  // all zero
  d.ndim = static_cast<int32_t>(arr.ndim());
  d.size = static_cast<int32_t>(arr.size());
  d.dtype = arrayc_dtype(arr.dtype());
  // Strides are in bytes and built from the last axis outwards: float32 of shape (2, 3, 4) gets
  // 48, 16, 4.
  int64_t stride = static_cast<int64_t>(arr.itemsize());
  for (int64_t i = arr.ndim() - 1; i >= 0; --i) {
    const int64_t extent = arr.shape()[static_cast<size_t>(i)];
    // Checked before the multiplication below, so both factors are under 2^31 and the product
    // can't overflow int64_t.
    if (extent > kMax || stride > kMax)
      fail("An array of shape {} can not be described: extents and strides must fit 32 bits", shape_str(arr.shape()));
    d.shape[i] = static_cast<int32_t>(extent);
    d.strides[i] = static_cast<int32_t>(stride);
    // An extent of 0 counts as 1, so the outer strides don't collapse to 0: float32 of shape (2,
    // 0, 3) gets 12, 12, 4.
    stride *= extent > 0 ? extent : 1;
  }
  // ArrayC has one pointer field for inputs and results alike, hence the cast. A descriptor that a
  // kernel writes through must come from an array made writable first.
  d.ptr = const_cast<void*>(arr.raw());
}

}  // namespace

// The caller owns the descriptor but not the data behind it: `arr` must outlive the result and
// keep its storage.
std::unique_ptr<ArrayC> _c_arr(const Array& arr) {
  auto d = std::make_unique<ArrayC>();
  describe(arr, *d);
  return d;
}

// Loads the library if no call has done so yet, and so can fail like any kernel call.
const std::string& native_so_path() { return native_lib().so_path; }

namespace nativeops2 {

double cosine(const Array& u, const Array& v) {
  const NativeLib& lib = native_lib();
  check_pair(u, v, "cosine");
  // The temporary descriptors live until the end of the full expression, so the raw pointers hold
  // for the whole call. The kernel's double is the result; there is no status to check.
  return lib.cosine(_c_arr(u).get(), _c_arr(v).get());
}

double mean_squared_error(const Array& u, const Array& v) {
  const NativeLib& lib = native_lib();
  check_pair(u, v, "mean_squared_error");
  return lib.mean_squared_error(_c_arr(u).get(), _c_arr(v).get());
}

Array mean_squared_error_channel(const Array& u, const Array& v) {
  const NativeLib& lib = native_lib();
  if (u.ndim() == 0) fail("mean_squared_error_channel: u has no axes");
  // One value per channel, counted on axis 1 for four axes and on axis 0 otherwise: (8, 16, 32,
  // 32) gives 16 values, (10, 5) gives 10.
  Array out(DType::float64, {u.ndim() == 4 ? u.shape()[1] : u.shape()[0]});
  std::unique_ptr<ArrayC> od;
  check_status(lib.mean_squared_error_channel(_c_arr(u).get(), _c_arr(v).get(), out_arr(od, out)),
               "mean_squared_error_channel");
  return out;
}

namespace {

// The fake kernel from `tensor` into `out` (which may be `tensor` itself).
void fake_into(const Array& tensor, const ArrayC& s, const ArrayC& z, int64_t d_min, int64_t d_max, Array& out) {
  const NativeLib& lib = native_lib();
  const int32_t lo = checked_i32(d_min, "fake", "d_min");
  const int32_t hi = checked_i32(d_max, "fake", "d_max");
  // Done before either descriptor is filled, so that in place, where `out` is `tensor`, both take
  // the same pointer.
  out.mutable_raw();  // a result array is writable
  ArrayC t, o;
  describe(tensor, t);
  describe(out, o);
  check_status(lib.fake(&t, &s, &z, lo, hi, &o), "fake");
}

void fake_into(const Array& tensor, const Array& scale, const Array& zp, int64_t d_min, int64_t d_max, Array& out) {
  ArrayC s, z;
  describe(scale, s);
  describe(zp, z);
  fake_into(tensor, s, z, d_min, d_max, out);
}

// A descriptor of one float32 number, of shape (1,).
ArrayC one_number(const float& v) {
  // The descriptor keeps the address of `v`, so the number must outlive it. Callers pass their own
  // float parameters, which last until they return; a literal would be gone after the full
  // expression.
  ArrayC d{};
  d.ndim = 1;
  d.shape[0] = 1;
  d.size = 1;
  d.dtype = ARRAYC_FLOAT32;
  d.strides[0] = sizeof(float);
  d.ptr = const_cast<float*>(&v);
  return d;
}

// Shared by the fp16, bfp16 and tfp32 kernels, whose common signature lets one function type carry
// all three. `out` may be `tensor` itself, which is how the in-place forms call it.
void round_into(nb_fake_fp16_fn fn, const Array& tensor, Array& out, std::string_view kernel) {
  out.mutable_raw();
  ArrayC t, o;
  describe(tensor, t);
  describe(out, o);
  check_status(fn(&t, &o), kernel);
}

Array round_through(nb_fake_fp16_fn fn, const Array& tensor, std::string_view kernel) {
  // The contents are indeterminate until the kernel has written them; a failed status throws
  // before the array is returned.
  Array out = Array::uninitialized(tensor.dtype(), tensor.shape());
  round_into(fn, tensor, out, kernel);
  return out;
}

}  // namespace

Array fake(const Array& tensor, const Array& scale, const Array& zp, int64_t d_min, int64_t d_max) {
  Array out = Array::uninitialized(tensor.dtype(), tensor.shape());
  fake_into(tensor, scale, zp, d_min, d_max, out);
  return out;
}

// The same array is source and result, so the kernel reads and writes one storage and no second
// array is allocated.
void fake_in_place(Array& tensor, const Array& scale, const Array& zp, int64_t d_min, int64_t d_max) {
  fake_into(tensor, scale, zp, d_min, d_max, tensor);
}

// The scalar form wraps both numbers as one-element float32 arrays, so it runs the same kernel as
// the form with arrays.
Array fake(const Array& tensor, float scale, float zp, int64_t d_min, int64_t d_max) {
  Array out = Array::uninitialized(tensor.dtype(), tensor.shape());
  fake_into(tensor, one_number(scale), one_number(zp), d_min, d_max, out);
  return out;
}

void fake_in_place(Array& tensor, float scale, float zp, int64_t d_min, int64_t d_max) {
  fake_into(tensor, one_number(scale), one_number(zp), d_min, d_max, tensor);
}

void fake_into(const Array& tensor, float scale, float zp, int64_t d_min, int64_t d_max, Array& out) {
  fake_into(tensor, one_number(scale), one_number(zp), d_min, d_max, out);
}

// Applies the fake kernel to the half-open element ranges in `runs`, counted over the flat
// storage, and leaves the rest of `out` as it was. Runs {0, 4} and {10, 12} write elements 0 to 3
// and 10 to 11. Runs are checked one by one as they are reached, so a bad one fails after those
// before it have been written.
void fake_runs_into(const Array& tensor, float scale, float zp, int64_t d_min, int64_t d_max, Array& out,
                    std::span<const std::pair<int64_t, int64_t>> runs) {
  if (tensor.dtype() != DType::float32 || out.dtype() != DType::float32 || tensor.shape() != out.shape())
    fail("fake: runs of a float32 tensor go into a float32 array of its shape, not {} {} into {} {}",
         dtype_name(tensor.dtype()), shape_str(tensor.shape()), dtype_name(out.dtype()), shape_str(out.shape()));
  const NativeLib& lib = native_lib();
  const int32_t lo = checked_i32(d_min, "fake", "d_min");
  const int32_t hi = checked_i32(d_max, "fake", "d_max");
  const auto* x = static_cast<const float*>(tensor.raw());
  auto* y = static_cast<float*>(out.mutable_raw());
  // Two half-open ranges overlap exactly when each begins before the other ends; this also refuses
  // `out` being `tensor`, unless it is empty.
  if (x < y + out.size() && y < x + tensor.size()) fail("fake: the runs' result shares storage with the tensor");
  const ArrayC s = one_number(scale), z = one_number(zp);
  // One descriptor of each side, a run of n elements as shape (n,).
  ArrayC t = s, o = s;
  for (const auto& [begin, end] : runs) {
    if (begin < 0 || end < begin || end > tensor.size())
      fail("fake: the run [{}, {}) is not within the {} elements", begin, end, tensor.size());
    // An empty run is valid but never reaches the kernel.
    if (begin == end) continue;
    // Type and stride stay as copied from the scale's descriptor; only length and pointer change
    // per run. As just the run's length is narrowed, the tensor as a whole may exceed the 32-bit
    // element limit that describe sets.
    t.shape[0] = o.shape[0] = t.size = o.size = checked_i32(end - begin, "fake", "a run's length");
    t.ptr = const_cast<float*>(x + begin);
    o.ptr = y + begin;
    check_status(lib.fake(&t, &s, &z, lo, hi, &o), "fake");
  }
}

Array fake_fp16(const Array& tensor) { return round_through(native_lib().fake_fp16, tensor, "fake_fp16"); }
Array fake_bfp16(const Array& tensor) { return round_through(native_lib().fake_bfp16, tensor, "fake_bfp16"); }
Array fake_tfp32(const Array& tensor) { return round_through(native_lib().fake_tfp32, tensor, "fake_tfp32"); }
// Passing the tensor as its own result overwrites it with the rounded values.
void fake_fp16_in_place(Array& tensor) { round_into(native_lib().fake_fp16, tensor, tensor, "fake_fp16"); }
void fake_bfp16_in_place(Array& tensor) { round_into(native_lib().fake_bfp16, tensor, tensor, "fake_bfp16"); }
void fake_tfp32_in_place(Array& tensor) { round_into(native_lib().fake_tfp32, tensor, tensor, "fake_tfp32"); }
void fake_fp16_into(const Array& tensor, Array& out) { round_into(native_lib().fake_fp16, tensor, out, "fake_fp16"); }
void fake_bfp16_into(const Array& tensor, Array& out) {
  round_into(native_lib().fake_bfp16, tensor, out, "fake_bfp16");
}
void fake_tfp32_into(const Array& tensor, Array& out) {
  round_into(native_lib().fake_tfp32, tensor, out, "fake_tfp32");
}

Array uxLRN(const Array& tensor, int64_t inWidth, int64_t inHeight, int64_t channels, int64_t batch_size, double alpha,
            double beta, double bias, int64_t local_size) {
  const NativeLib& lib = native_lib();
  Array out = Array::uninitialized(tensor.dtype(), tensor.shape());
  // Declared outside the call so that the result's descriptor lives in a named owner until the
  // function returns.
  std::unique_ptr<ArrayC> od;
  // The three factors are narrowed from double to float for the kernel, which may round them; the
  // integers are range-checked instead, and one that doesn't fit fails before the kernel runs.
  check_status(
      lib.uxLRN(_c_arr(tensor).get(), checked_i32(inWidth, "uxLRN", "inWidth"),
                checked_i32(inHeight, "uxLRN", "inHeight"), checked_i32(channels, "uxLRN", "channels"),
                checked_i32(batch_size, "uxLRN", "batch_size"), static_cast<float>(alpha), static_cast<float>(beta),
                static_cast<float>(bias), checked_i32(local_size, "uxLRN", "local_size"), out_arr(od, out)),
      "uxLRN");
  return out;
}

void savetxt(const std::string& path, const Array& tensor) {
  const NativeLib& lib = native_lib();
  // c_str() ends at the first NUL for the kernel, so a path of "a", NUL, "b" would write to "a".
  if (path.find('\0') != std::string::npos) fail("savetxt: the path holds a NUL character");
  // The kernel renames its file over the path: what is no regular file there stays.
  if (const std::string why = write_refusal(path); !why.empty()) fail("{}", why);
  const auto desc = _c_arr(tensor);
  // errno is cleared before the call, so a nonzero value afterwards was set during it, and copied
  // right after, before another library call can overwrite it.
  errno = 0;
  const int32_t status = lib.savetxt(path.c_str(), desc.get());
  const int err = errno;
  // The system's own error text is used only when the kernel reports an I/O error and errno was
  // set; other failures are described by their status.
  if (status == NB_IO_ERROR && err != 0)
    fail("The kernel 'savetxt' could not write '{}': {}", path, std::strerror(err));
  if (status != NB_OK)
    fail("The kernel 'savetxt' could not write '{}' (status {}: {})", path, status, nb_status_text(status));
}

KlSearch calc_kl(const Array& distrib, int64_t target_bin) {
  const NativeLib& lib = native_lib();
  Array out(DType::float64, {2});
  std::unique_ptr<ArrayC> od;
  check_status(lib.calc_kl(_c_arr(distrib).get(), checked_i32(target_bin, "calc_kl", "target_bin"), out_arr(od, out)),
               "calc_kl");
  const double* r = out.data<double>();
  // The kernel returns both results as doubles; the second is cut to an integer, so 128.0 becomes
  // 128.
  return {r[0], static_cast<int64_t>(r[1])};
}

Array sum_p_n(const Array& tensor) {
  const NativeLib& lib = native_lib();
  // The kernel fills exactly two float32 values, whatever the shape of `tensor`.
  Array out(DType::float32, {2});
  std::unique_ptr<ArrayC> od;
  check_status(lib.sum_p_n(_c_arr(tensor).get(), out_arr(od, out)), "sum_p_n");
  return out;
}

}  // namespace nativeops2

}  // namespace vexa
