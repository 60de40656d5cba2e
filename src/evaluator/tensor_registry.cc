// Table of the tensor kernel family: shapes, indexing, interpolation, reductions,
// generators and control flow. Rows of one operator are ordered by version.
#include "evaluator/kernel.h"
#include "evaluator/tensor_kernels.h"

namespace vexa::session {

namespace {
using namespace tensor;

constexpr KernelEntry kTensorKernels[] = {
    {"ArgMax", 1, argmax},
    {"ArgMin", 1, argmin},
    {"Bernoulli", 15, bernoulli},
    {"Compress", 9, compress},
    {"Concat", 1, concat, true},
    {"Constant", 1, constant},
    {"ConstantOfShape", 9, constant_of_shape},
    {"CumSum", 11, cumsum},
    {"DepthToSpace", 1, depth_to_space},
    {"Expand", 8, expand},
    {"EyeLike", 9, eye_like},
    {"Flatten", 1, flatten},
    {"Gather", 1, gather},
    {"GatherElements", 11, gather_elements},
    {"GatherND", 11, gather_nd},
    {"If", 1, if_op},
    {"Loop", 1, loop},
    {"Multinomial", 7, multinomial},
    {"NonZero", 9, nonzero},
    {"OneHot", 9, onehot_v9},
    {"OneHot", 11, onehot_v11},
    {"Pad", 1, pad_v1, true},  // channels-last values pass through a Pad of no padding
    {"Pad", 2, pad_v2, true},
    {"Pad", 11, pad_v11, true},
    {"RandomNormal", 1, random_normal},
    {"RandomNormalLike", 1, random_normal_like},
    {"RandomUniform", 1, random_uniform},
    {"RandomUniformLike", 1, random_uniform_like},
    {"Range", 11, range_op},
    {"ReduceL1", 1, reduce_l1},
    {"ReduceL2", 1, reduce_l2},
    {"ReduceLogSum", 1, reduce_log_sum},
    {"ReduceLogSumExp", 1, reduce_log_sum_exp},
    {"ReduceMax", 1, reduce_max},
    {"ReduceMean", 1, reduce_mean, true},
    {"ReduceMin", 1, reduce_min},
    {"ReduceProd", 1, reduce_prod},
    {"ReduceSum", 1, reduce_sum},
    {"ReduceSum", 13, reduce_sum_v13},  // axes become an input
    {"ReduceSumSquare", 1, reduce_sum_square},
    {"Reshape", 1, reshape_v1},
    {"Reshape", 5, reshape_v5},  // shape becomes an input
    {"Resize", 10, resize_v10},
    {"Resize", 11, resize_v11},  // roi, sizes and the coordinate modes
    {"ReverseSequence", 10, reverse_sequence},
    {"Scan", 8, scan_v8},
    {"Scan", 9, scan_v9},  // no batch axis; per-input axes and directions
    {"Scatter", 9, scatter_elements},
    {"ScatterElements", 11, scatter_elements},
    {"ScatterElements", 16, scatter_elements_v16},  // reduction
    {"ScatterND", 11, scatter_nd},
    {"ScatterND", 16, scatter_nd_v16},  // reduction
    {"Shape", 1, shape_op, true},       // the logical shape of a channels-last value
    {"Size", 1, size_op},
    {"Slice", 1, slice_v1, true},    // channel ranges of channels-last values
    {"Slice", 10, slice_v10, true},  // starts, ends, axes, steps become inputs
    {"SpaceToDepth", 1, space_to_depth},
    {"Split", 1, split_v1},
    {"Split", 2, split_v2},
    {"Split", 13, split_v13},  // split becomes an input
    {"Squeeze", 1, squeeze_v1},
    {"Squeeze", 13, squeeze_v13},  // axes become an input
    {"Tile", 1, tile_v1},
    {"Tile", 6, tile_v6},
    {"TopK", 1, topk_v1},
    {"TopK", 10, topk_v10},  // k becomes an input
    {"Transpose", 1, transpose_op},
    {"Trilu", 14, trilu},
    {"Unique", 11, unique},
    {"Unsqueeze", 1, unsqueeze_v1},
    {"Unsqueeze", 13, unsqueeze_v13},  // axes become an input
    {"Upsample", 1, upsample_v1},      // height_scale and width_scale of an NCHW input
    {"Upsample", 7, upsample_v7},
    {"Upsample", 9, upsample_v9},  // scales become an input
};

}  // namespace

std::span<const KernelEntry> tensor_kernels() { return kTensorKernels; }

}  // namespace vexa::session
