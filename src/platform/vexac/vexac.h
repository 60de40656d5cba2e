/* The compiler library libvexac: builds device model files from annotated ONNX models and
 * answers two questions about convolutions. Opened with dlopen by the compiler bridge;
 * only these five symbols are exported (the last one optional for a bridge). */
#ifndef VEXA_PLATFORM_VEXAC_VEXAC_H_
#define VEXA_PLATFORM_VEXAC_VEXAC_H_

#include <stdbool.h>
#include <stdint.h>

#include "platform/nativeops/array_c.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXAC_EXPORT __attribute__((visibility("default")))

/* Result codes of the two build calls: 0 success, negative failure. */
#define VEXAC_OK 0
#define VEXAC_E_ARGS (-1)       /* an argument or the model file cannot be read */
#define VEXAC_E_QUANT (-2)      /* quantisation parameters missing or inconsistent */
#define VEXAC_E_OPERATOR (-3)   /* an operator the target does not run */
#define VEXAC_E_SHAPE_SETS (-4) /* shape ranges that do not match the models */
#define VEXAC_E_WRITE (-5)      /* the device model cannot be written */
#define VEXAC_E_MEMORY (-6)     /* the compiler ran out of memory (nothing written) */

/* Compiles the model at onnx_path into the device model file at vexa_path. Texts are
 * NUL-terminated UTF-8; means, stds and orders hold per-input values joined by "," with
 * the inputs joined by "#". */
VEXAC_EXPORT int32_t VEXACompiler_build(const char* target, const char* request_type, const char* onnx_path,
                                        const char* vexa_path, const char* dump_dir, const char* channel_means,
                                        const char* channel_stds, const char* channel_orders,
                                        const char* optimize_options, int32_t verbose_level,
                                        const char* external_data_dir, const char* model_type);

/* One device model for several shape sets: onnx_paths joined by "#" (one model per set);
 * shape_ranges per input joined by "#", the input's shapes by "@", dimensions by ",". */
VEXAC_EXPORT int32_t VEXACompiler_build_dynshape(const char* target, const char* request_type, const char* onnx_paths,
                                                 const char* vexa_path, const char* dump_dir, const char* channel_means,
                                                 const char* channel_stds, const char* channel_orders,
                                                 const char* optimize_options, const char* shape_ranges,
                                                 int32_t verbose_level, const char* external_data_dir,
                                                 const char* model_type);

/* True when a convolution of this geometry needs a transpose in front of it. Reads 4
 * input and output dimensions, 2 kernel sizes, strides and dilations and 4 pads. */
VEXAC_EXPORT bool ifNeedInsertTransposeForBatchConv(const char* target, const char* conv_dtype,
                                                    const int32_t* input_shape, const int32_t* output_shape,
                                                    int32_t group, const int32_t* kernel_size, const int32_t* strides,
                                                    const int32_t* dilations, const int32_t* pads);

/* Above 0 when the weight can run as a sparse weight on the target (the sparse type). */
VEXAC_EXPORT int32_t checkConvWeightSparseType(const char* target, const char* request_type, ArrayC weight,
                                               int32_t group);

/* The reason of the last refused build on this thread, empty after a build that succeeded:
 * up to len bytes of it copied into buf (no NUL added); the result is its whole length. */
VEXAC_EXPORT int32_t VEXACompiler_last_error(char* buf, int32_t len);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_PLATFORM_VEXAC_VEXAC_H_ */
