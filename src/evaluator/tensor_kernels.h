// Kernels of the tensor family, listed in tensor_registry.cc. A `_vN` suffix marks the
// operator version from which that form applies.
#pragma once

#include "evaluator/kernel.h"

namespace vexa::session::tensor {

// Reshaping and rearranging (tensor_shape.cc).
void reshape_v1(KernelContext& ctx);
// Reshape from version 5 on, where the target shape comes from an input instead of an attribute.
void reshape_v5(KernelContext& ctx);
void squeeze_v1(KernelContext& ctx);
void squeeze_v13(KernelContext& ctx);
void unsqueeze_v1(KernelContext& ctx);
void unsqueeze_v13(KernelContext& ctx);
void flatten(KernelContext& ctx);
void shape_op(KernelContext& ctx);
void size_op(KernelContext& ctx);
void transpose_op(KernelContext& ctx);
void expand(KernelContext& ctx);
void tile_v1(KernelContext& ctx);
void tile_v6(KernelContext& ctx);
void depth_to_space(KernelContext& ctx);
void space_to_depth(KernelContext& ctx);

// Cutting and joining (tensor_slice.cc).
void concat(KernelContext& ctx);
void split_v1(KernelContext& ctx);
void split_v2(KernelContext& ctx);
void split_v13(KernelContext& ctx);
void slice_v1(KernelContext& ctx);
void slice_v10(KernelContext& ctx);
void pad_v1(KernelContext& ctx);
void pad_v2(KernelContext& ctx);
void pad_v11(KernelContext& ctx);

// Indexing by tensors (tensor_gather.cc).
void gather(KernelContext& ctx);
void gather_elements(KernelContext& ctx);
void gather_nd(KernelContext& ctx);
// Serves two registry rows, Scatter from version 9 and ScatterElements from version 11, so a
// change here affects both operators.
void scatter_elements(KernelContext& ctx);
void scatter_elements_v16(KernelContext& ctx);
void scatter_nd(KernelContext& ctx);
void scatter_nd_v16(KernelContext& ctx);
void onehot_v9(KernelContext& ctx);
void onehot_v11(KernelContext& ctx);
void nonzero(KernelContext& ctx);
void compress(KernelContext& ctx);
void unique(KernelContext& ctx);
void reverse_sequence(KernelContext& ctx);

// Interpolation (tensor_resize.cc).
void resize_v10(KernelContext& ctx);
// Reads roi, scales and sizes from inputs 1, 2 and 3. Exactly one of scales and sizes may be
// non-empty, unless the input has rank 0.
void resize_v11(KernelContext& ctx);
// Accepts 4-D input only and scales just its last two axes. All three Upsample forms reject a
// scale below 1, which the Resize forms allow.
void upsample_v1(KernelContext& ctx);
// Takes one scale per input axis from an attribute, so the rank is free.
void upsample_v7(KernelContext& ctx);
void upsample_v9(KernelContext& ctx);

// Reductions (tensor_reduce.cc).
void reduce_sum(KernelContext& ctx);
// Here axes is an optional input, while the other reductions declared in this group read an
// attribute.
void reduce_sum_v13(KernelContext& ctx);
void reduce_sum_square(KernelContext& ctx);
void reduce_mean(KernelContext& ctx);
void reduce_max(KernelContext& ctx);
void reduce_min(KernelContext& ctx);
void reduce_prod(KernelContext& ctx);
void reduce_l1(KernelContext& ctx);
void reduce_l2(KernelContext& ctx);
void reduce_log_sum(KernelContext& ctx);
void reduce_log_sum_exp(KernelContext& ctx);
void argmax(KernelContext& ctx);
void argmin(KernelContext& ctx);
// Needs the k attribute: its fallback of -1 is rejected as out of range.
void topk_v1(KernelContext& ctx);
void topk_v10(KernelContext& ctx);
void cumsum(KernelContext& ctx);

// Generators (tensor_generate.cc).
void constant(KernelContext& ctx);
void constant_of_shape(KernelContext& ctx);
void range_op(KernelContext& ctx);
void eye_like(KernelContext& ctx);
void trilu(KernelContext& ctx);
void random_normal(KernelContext& ctx);
void random_normal_like(KernelContext& ctx);
void random_uniform(KernelContext& ctx);
void random_uniform_like(KernelContext& ctx);
void bernoulli(KernelContext& ctx);
void multinomial(KernelContext& ctx);

// Control flow (tensor_control.cc).
void if_op(KernelContext& ctx);
void loop(KernelContext& ctx);
void scan_v8(KernelContext& ctx);
void scan_v9(KernelContext& ctx);

}  // namespace vexa::session::tensor
