/* The host runtime library libvexa_api: the records, codes and entry points through which
 * the toolkit runs a device model on a board. One header for both sides: the runtime
 * bridge binds the entry points by name with the pointer types below, and the library
 * (here the virtual board, which runs the model on the host) defines them.
 *
 * Every entry point returns a negative VEXA_ERR_* code on failure and 0 or more on
 * success (a count, size, length or time where the entry point returns one). Records are
 * plain C structures with natural alignment, zero-filled by the caller; the layout is
 * fixed for 64-bit hosts. */
#ifndef VEXA_PLATFORM_VEXA_API_VEXA_API_H_
#define VEXA_PLATFORM_VEXA_API_VEXA_API_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXA_API_EXPORT __attribute__((visibility("default")))

/* ---- result codes ------------------------------------------------------------------ */
#define VEXA_SUCC 0
#define VEXA_ERR_FAIL (-1)
#define VEXA_ERR_TIMEOUT (-2)
#define VEXA_ERR_DEVICE_UNAVAILABLE (-3)
#define VEXA_ERR_MALLOC_FAIL (-4)
#define VEXA_ERR_PARAM_INVALID (-5)
#define VEXA_ERR_MODEL_INVALID (-6)
#define VEXA_ERR_CTX_INVALID (-7)
#define VEXA_ERR_INPUT_INVALID (-8)
#define VEXA_ERR_OUTPUT_INVALID (-9)
#define VEXA_ERR_DEVICE_UNMATCH (-10)
#define VEXA_ERR_INCOMPATILE_PRE_COMPILE_MODEL (-11)
#define VEXA_ERR_INCOMPATILE_OPTIMIZATION_LEVEL_VERSION (-12)
#define VEXA_ERR_TARGET_PLATFORM_UNMATCH (-13)
#define VEXA_ERR_RUNTIME_ABORT (-100)

/* ---- query codes (second argument of vexa_query) ----------------------------------- */
#define VEXA_QUERY_IN_OUT_NUM 0  /* VEXAInputOutputNum */
#define VEXA_QUERY_INPUT_ATTR 1  /* VEXATensorAttr, index set by the caller */
#define VEXA_QUERY_OUTPUT_ATTR 2 /* VEXATensorAttr, index set by the caller */
#define VEXA_QUERY_PERF_DETAIL 3 /* VEXAPerfDetail */
#define VEXA_QUERY_PERF_RUN 4    /* VEXAPerfRun */
#define VEXA_QUERY_SDK_VERSION 5 /* no record; versions come through vexa_get_sdk_version */

/* ---- context-creation flags (flag word of vexa_init2) ------------------------------ */
#define VEXA_FLAG_PRIOR_HIGH 0x0u
#define VEXA_FLAG_PRIOR_MEDIUM 0x1u
#define VEXA_FLAG_PRIOR_LOW 0x2u
#define VEXA_FLAG_ASYNC_MASK 0x4u
#define VEXA_FLAG_COLLECT_PERF_MASK 0x8u
#define VEXA_FLAG_EXECUTE_FALLBACK_PRIOR_DEVICE_GPU 0x400u
#define VEXA_FLAG_PRIV_COLLECT_MEMPROFILE_MASK 0x80000000u
#define VEXA_FLAG_PRIV_VEXA_PRECOMPILE_MASK 0x40000000u
#define VEXA_FLAG_LOAD_MODEL_IN_NPU 0x10u
#define VEXA_FLAG_PRIV_DUMP_FEATURE 0x20000000u
#define VEXA_FLAG_PRIV_DUMP_NEED_QUANT 0x10000000u
#define VEXA_FLAG_PRIV_DUMP_FEATURE_QUANT (VEXA_FLAG_PRIV_DUMP_FEATURE + VEXA_FLAG_PRIV_DUMP_NEED_QUANT)
#define VEXA_FLAG_PRIV_TRANSFER_SPLIT_MODEL 0x8000000u

/* ---- tensor element types and layouts ---------------------------------------------- */
#define VEXA_TENSOR_FLOAT32 0
#define VEXA_TENSOR_FLOAT16 1
#define VEXA_TENSOR_INT8 2
#define VEXA_TENSOR_UINT8 3
#define VEXA_TENSOR_INT16 4
#define VEXA_TENSOR_UINT16 5
#define VEXA_TENSOR_INT32 6
#define VEXA_TENSOR_UINT32 7
#define VEXA_TENSOR_INT64 8
#define VEXA_TENSOR_BOOL 9
#define VEXA_TENSOR_INT4 10

#define VEXA_TENSOR_NCHW 0
#define VEXA_TENSOR_NHWC 1
#define VEXA_TENSOR_NC1HWC2 2
#define VEXA_TENSOR_UNDEFINED 3

#define VEXA_MAX_DIMS 16
#define VEXA_MAX_NAME_LEN 256
/* The two version buffers of vexa_get_sdk_version hold this many bytes each. */
#define VEXA_VERSION_BUF_LEN 256

/* Handle of a runtime context, handed out by vexa_init2. */
typedef uint64_t vexa_context;

/* ---- records ------------------------------------------------------------------------ */

/* Board choice of vexa_init2: the device identifier (NUL-terminated UTF-8). */
typedef struct VEXADevInitExtend {
  const char* device_id;
} VEXADevInitExtend;

/* Split transfer of vexa_init2: the model arrives in pieces of model_split_size bytes. */
typedef struct VEXARtInitExtend {
  uint64_t vexa_context;
  uint32_t modelreal_model_offset;
  uint32_t real_model_size;
  uint32_t model_buffer_fd;
  uint32_t model_buffer_flags;
  uint32_t model_split_size;
  uint8_t reserved[108];
} VEXARtInitExtend;

/* One model input for vexa_inputs_set. */
typedef struct VEXAInput {
  uint32_t index;
  void* buf;
  uint32_t size;
  uint32_t pass_through;
  int32_t type;
  int32_t fmt;
} VEXAInput;

/* Run settings of vexa_run; the library writes frame_id. */
typedef struct VEXARunExtend {
  uint64_t frame_id;
  int32_t non_block;
  int32_t timeout_ms;
  int32_t fence_fd;
} VEXARunExtend;

typedef struct VEXAOutputExtend {
  uint64_t frame_id;
} VEXAOutputExtend;

/* One model output of vexa_outputs_get / vexa_outputs_release. With is_prealloc 0 the
 * library puts the address and length of its own buffer into buf and size. */
typedef struct VEXAOutput {
  uint8_t want_float;
  uint8_t is_prealloc;
  uint32_t index;
  void* buf;
  uint32_t size;
} VEXAOutput;

typedef struct VEXAInputOutputNum {
  uint32_t n_input;
  uint32_t n_output;
} VEXAInputOutputNum;

/* The per-layer performance text, owned by the library. */
typedef struct VEXAPerfDetail {
  char* perf_data;
  uint64_t data_len;
} VEXAPerfDetail;

typedef struct VEXAPerfRun {
  int64_t run_duration;
} VEXAPerfRun;

typedef struct VEXADumpDetail {
  char* dump_path;
  uint64_t path_len;
} VEXADumpDetail;

typedef struct VEXATensorAttr {
  uint32_t index;
  uint32_t n_dims;
  uint32_t dims[VEXA_MAX_DIMS];
  char name[VEXA_MAX_NAME_LEN];
  uint32_t n_elems;
  uint32_t size;
  int32_t fmt;
  int32_t type;
  int32_t qnt_type;
  int8_t fl;
  uint32_t zp;
  float scale;
  uint32_t w_stride;
  uint32_t stride_with_stride;
  uint8_t pass_through;
  uint32_t h_stride;
} VEXATensorAttr;

#if defined(__cplusplus)
#define VEXA_API_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VEXA_API_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

VEXA_API_STATIC_ASSERT(sizeof(void*) == 8, "the record layout is that of a 64-bit host");
VEXA_API_STATIC_ASSERT(sizeof(VEXADevInitExtend) == 8, "VEXADevInitExtend");
VEXA_API_STATIC_ASSERT(sizeof(VEXARtInitExtend) == 136, "VEXARtInitExtend");
VEXA_API_STATIC_ASSERT(offsetof(VEXARtInitExtend, model_split_size) == 24, "VEXARtInitExtend.model_split_size");
VEXA_API_STATIC_ASSERT(offsetof(VEXARtInitExtend, reserved) == 28, "VEXARtInitExtend.reserved");
VEXA_API_STATIC_ASSERT(sizeof(VEXAInput) == 32, "VEXAInput");
VEXA_API_STATIC_ASSERT(offsetof(VEXAInput, buf) == 8, "VEXAInput.buf");
VEXA_API_STATIC_ASSERT(offsetof(VEXAInput, size) == 16, "VEXAInput.size");
VEXA_API_STATIC_ASSERT(offsetof(VEXAInput, type) == 24, "VEXAInput.type");
VEXA_API_STATIC_ASSERT(offsetof(VEXAInput, fmt) == 28, "VEXAInput.fmt");
VEXA_API_STATIC_ASSERT(sizeof(VEXARunExtend) == 24, "VEXARunExtend");
VEXA_API_STATIC_ASSERT(offsetof(VEXARunExtend, timeout_ms) == 12, "VEXARunExtend.timeout_ms");
VEXA_API_STATIC_ASSERT(offsetof(VEXARunExtend, fence_fd) == 16, "VEXARunExtend.fence_fd");
VEXA_API_STATIC_ASSERT(sizeof(VEXAOutputExtend) == 8, "VEXAOutputExtend");
VEXA_API_STATIC_ASSERT(sizeof(VEXAOutput) == 24, "VEXAOutput");
VEXA_API_STATIC_ASSERT(offsetof(VEXAOutput, index) == 4, "VEXAOutput.index");
VEXA_API_STATIC_ASSERT(offsetof(VEXAOutput, buf) == 8, "VEXAOutput.buf");
VEXA_API_STATIC_ASSERT(offsetof(VEXAOutput, size) == 16, "VEXAOutput.size");
VEXA_API_STATIC_ASSERT(sizeof(VEXAInputOutputNum) == 8, "VEXAInputOutputNum");
VEXA_API_STATIC_ASSERT(sizeof(VEXAPerfDetail) == 16, "VEXAPerfDetail");
VEXA_API_STATIC_ASSERT(offsetof(VEXAPerfDetail, data_len) == 8, "VEXAPerfDetail.data_len");
VEXA_API_STATIC_ASSERT(sizeof(VEXAPerfRun) == 8, "VEXAPerfRun");
VEXA_API_STATIC_ASSERT(sizeof(VEXADumpDetail) == 16, "VEXADumpDetail");
VEXA_API_STATIC_ASSERT(sizeof(VEXATensorAttr) == 376, "VEXATensorAttr");
VEXA_API_STATIC_ASSERT(offsetof(VEXATensorAttr, dims) == 8, "VEXATensorAttr.dims");
VEXA_API_STATIC_ASSERT(offsetof(VEXATensorAttr, name) == 72, "VEXATensorAttr.name");
VEXA_API_STATIC_ASSERT(offsetof(VEXATensorAttr, n_elems) == 328, "VEXATensorAttr.n_elems");
VEXA_API_STATIC_ASSERT(offsetof(VEXATensorAttr, fmt) == 336, "VEXATensorAttr.fmt");
VEXA_API_STATIC_ASSERT(offsetof(VEXATensorAttr, type) == 340, "VEXATensorAttr.type");
VEXA_API_STATIC_ASSERT(offsetof(VEXATensorAttr, fl) == 348, "VEXATensorAttr.fl");
VEXA_API_STATIC_ASSERT(offsetof(VEXATensorAttr, zp) == 352, "VEXATensorAttr.zp");
VEXA_API_STATIC_ASSERT(offsetof(VEXATensorAttr, scale) == 356, "VEXATensorAttr.scale");
VEXA_API_STATIC_ASSERT(offsetof(VEXATensorAttr, pass_through) == 368, "VEXATensorAttr.pass_through");
VEXA_API_STATIC_ASSERT(offsetof(VEXATensorAttr, h_stride) == 372, "VEXATensorAttr.h_stride");

/* ---- entry points ------------------------------------------------------------------- */
/* Each is declared once as a function type; the library defines the functions, the bridge
 * binds pointers of these types. "long" follows the host's C long. */
#define VEXA_API_ENTRY_POINTS(X)                                                                                       \
  X(vexa_init, int32_t, (vexa_context * context, void* model, uint32_t size, uint32_t flag, VEXARtInitExtend* extend)) \
  X(vexa_destroy, int32_t, (vexa_context context))                                                                     \
  X(vexa_query, int32_t, (vexa_context context, int32_t cmd, void* info, uint32_t size))                               \
  X(vexa_inputs_set, int32_t, (vexa_context context, uint32_t n_inputs, VEXAInput * inputs))                           \
  X(vexa_run, int32_t, (vexa_context context, VEXARunExtend * extend))                                                 \
  X(vexa_outputs_get, int32_t,                                                                                         \
    (vexa_context context, uint32_t n_outputs, VEXAOutput * outputs, VEXAOutputExtend * extend))                       \
  X(vexa_outputs_release, int32_t, (vexa_context context, uint32_t n_outputs, VEXAOutput * outputs))                   \
  X(vexa_set_core_mask, int32_t, (vexa_context context, uint32_t core_mask))                                           \
  X(vexa_get_output_num, int32_t, (vexa_context context))                                                              \
  X(vexa_query_output_size, int32_t, (vexa_context context, int32_t index))                                            \
  X(vexa_get_output, int32_t, (vexa_context context, int32_t index, void* buf, int32_t size))                          \
  X(vexa_get_run_time, long, (vexa_context context))                                                                   \
  X(vexa_get_run_perf_detail_len, long, (vexa_context context))                                                        \
  X(vexa_get_run_perf_detail, int32_t, (vexa_context context, char* buf, long len))                                    \
  X(vexa_get_memory_detail_len, long, (vexa_context context))                                                          \
  X(vexa_get_memory_detail, int32_t, (vexa_context context, char* buf, long len))                                      \
  X(vexa_init2, int32_t,                                                                                               \
    (vexa_context * context, void* model, uint32_t size, uint32_t flag, VEXARtInitExtend* extend,                      \
     VEXADevInitExtend* dev_extend))                                                                                   \
  X(vexa_get_vexa_precompile_len, long, (vexa_context context))                                                        \
  X(vexa_get_vexa_precompile, int32_t, (vexa_context context, char* buf, long len))                                    \
  X(vexa_get_dump_path_len, long, (vexa_context context))                                                              \
  X(vexa_get_vexa_dump_path, int32_t, (vexa_context context, char* buf, long len))                                     \
  X(vexa_set_input_shapes, int32_t, (vexa_context context, uint32_t n_inputs, VEXATensorAttr * attrs))                 \
  X(vexa_get_sdk_version, int32_t,                                                                                     \
    (vexa_context context, char* api_buf, int32_t* api_len, char* drv_buf, int32_t* drv_len))

#define VEXA_API_DECLARE_TYPE(name, ret, args) typedef ret(name##_fn) args;
VEXA_API_ENTRY_POINTS(VEXA_API_DECLARE_TYPE)
#undef VEXA_API_DECLARE_TYPE

#define VEXA_API_DECLARE_FUNCTION(name, ret, args) VEXA_API_EXPORT ret name args;
VEXA_API_ENTRY_POINTS(VEXA_API_DECLARE_FUNCTION)
#undef VEXA_API_DECLARE_FUNCTION

/* Beside the twenty-three, and optional for a bridge (a library may lack it): the reason of
 * the last refusal of an entry point called on this thread, empty after a call that
 * succeeded or was refused without one. Copies up to len bytes of it into buf (no NUL
 * added) and returns its whole length in bytes. */
typedef long(vexa_last_error_fn)(char* buf, long len);
VEXA_API_EXPORT long vexa_last_error(char* buf, long len);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_PLATFORM_VEXA_API_VEXA_API_H_ */
