/* The array descriptor handed to the native libraries (the numeric kernel library
 * native_bridge and the compiler library), and the kernel library's eleven entry points.
 * Plain C: the layout is part of the interface with the libraries. */
#ifndef VEXA_NATIVEOPS_ARRAY_C_H
#define VEXA_NATIVEOPS_ARRAY_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ARRAYC_MAX_DIMS 20

/* An n-dimensional array described in place: extents, byte strides and the address of
 * its first element. Entries of `shape` and `strides` from `ndim` on are 0; `size` is the
 * element count (1 for no axes). The record owns no memory. */
typedef struct ArrayC {
  int32_t ndim;
  int32_t shape[ARRAYC_MAX_DIMS];
  int32_t size;
  int32_t dtype;
  int32_t strides[ARRAYC_MAX_DIMS];
  void* ptr;
} ArrayC;

#ifdef __cplusplus
#define ARRAYC_STATIC_ASSERT static_assert
#else
#define ARRAYC_STATIC_ASSERT _Static_assert
#endif
ARRAYC_STATIC_ASSERT(offsetof(ArrayC, ndim) == 0, "ArrayC.ndim offset");
ARRAYC_STATIC_ASSERT(offsetof(ArrayC, shape) == 4, "ArrayC.shape offset");
ARRAYC_STATIC_ASSERT(offsetof(ArrayC, size) == 84, "ArrayC.size offset");
ARRAYC_STATIC_ASSERT(offsetof(ArrayC, dtype) == 88, "ArrayC.dtype offset");
ARRAYC_STATIC_ASSERT(offsetof(ArrayC, strides) == 92, "ArrayC.strides offset");
ARRAYC_STATIC_ASSERT(offsetof(ArrayC, ptr) == 176, "ArrayC.ptr offset");
ARRAYC_STATIC_ASSERT(sizeof(ArrayC) == 184, "ArrayC size");
#undef ARRAYC_STATIC_ASSERT

/* Element-type codes: numpy's type numbers on 64-bit Linux. The three types numpy has no
 * number for take user-type numbers. */
enum {
  ARRAYC_BOOL = 0,
  ARRAYC_INT8 = 1,
  ARRAYC_UINT8 = 2,
  ARRAYC_INT16 = 3,
  ARRAYC_UINT16 = 4,
  ARRAYC_INT32 = 5,
  ARRAYC_UINT32 = 6,
  ARRAYC_INT64 = 7,
  ARRAYC_UINT64 = 8,
  ARRAYC_FLOAT32 = 11,
  ARRAYC_FLOAT64 = 12,
  ARRAYC_FLOAT16 = 23,
  ARRAYC_BFLOAT16 = 256,
  ARRAYC_INT4 = 257,
  ARRAYC_UINT4 = 258
};

/* Status of the kernels that return one: 0 on success; otherwise nothing was written. */
enum {
  NB_OK = 0,
  NB_BAD_DESCRIPTOR = 1, /* inconsistent record, or not C-contiguous */
  NB_BAD_DTYPE = 2,      /* an element type the kernel does not take */
  NB_BAD_SHAPE = 3,      /* extents that do not fit together */
  NB_BAD_ARGUMENT = 4,   /* a scalar argument out of its range */
  NB_IO_ERROR = 5        /* the file could not be written; errno holds the system's reason */
};

static inline const char* nb_status_text(int32_t status) {
  switch (status) {
    case NB_OK: return "success";
    case NB_BAD_DESCRIPTOR: return "an array descriptor is inconsistent or not contiguous";
    case NB_BAD_DTYPE: return "an element type is not supported";
    case NB_BAD_SHAPE: return "the array shapes do not fit together";
    case NB_BAD_ARGUMENT: return "a scalar argument is out of range";
    case NB_IO_ERROR: return "the file could not be written";
    default: return "unknown status";
  }
}

/* Signatures of the entry points of native_bridge, in their order of declaration. Result
 * arrays are allocated by the caller and filled through their descriptors. The element-wise
 * kernels (fake and the three roundings) may write over their input: `out` then describes
 * the input's own storage; a result that overlaps the input otherwise is refused
 * (NB_BAD_ARGUMENT). */
typedef double (*nb_cosine_fn)(const ArrayC* u, const ArrayC* v);
typedef double (*nb_mean_squared_error_fn)(const ArrayC* u, const ArrayC* v);
typedef int32_t (*nb_mean_squared_error_channel_fn)(const ArrayC* u, const ArrayC* v, ArrayC* out);
typedef int32_t (*nb_fake_fn)(const ArrayC* tensor, const ArrayC* scale, const ArrayC* zp, int32_t d_min, int32_t d_max,
                              ArrayC* out);
typedef int32_t (*nb_fake_fp16_fn)(const ArrayC* tensor, ArrayC* out);
typedef int32_t (*nb_fake_bfp16_fn)(const ArrayC* tensor, ArrayC* out);
typedef int32_t (*nb_fake_tfp32_fn)(const ArrayC* tensor, ArrayC* out);
typedef int32_t (*nb_uxLRN_fn)(const ArrayC* tensor, int32_t inWidth, int32_t inHeight, int32_t channels,
                               int32_t batch_size, float alpha, float beta, float bias, int32_t local_size,
                               ArrayC* out);
typedef int32_t (*nb_savetxt_fn)(const char* path, const ArrayC* tensor);
typedef int32_t (*nb_calc_kl_fn)(const ArrayC* distrib, int32_t target_bin, ArrayC* out);
typedef int32_t (*nb_sum_p_n_fn)(const ArrayC* tensor, ArrayC* out);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_NATIVEOPS_ARRAY_C_H */
