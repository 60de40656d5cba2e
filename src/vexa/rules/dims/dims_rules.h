// The dims rule module: nodes of rank 1 to 3 raised to 4-D, reductions normalised or lowered
// to pooling and convolution, Tile, 1x1 Resize and broadcasting made explicit, Gather with a
// kept axis, the NHWC layout of TensorFlow-converted models moved to NCHW; nodes above rank 4
// lowered to 4-D, window partitions fused into uxWindow, and channel Gather, Split and Concat
// carried out through 1x1 convolutions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/rules/common/rule.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/dims/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups dims_rules();

// ---- layout modes of the rank raising ------------------------------------------------------
// A layout mode says where each dimension of a tensor of rank 1 to 3 goes in its 4-D form:
// a capital letter is one of its dimensions (A the first), 1 an inserted unit dimension, a
// lower-case letter a dimension multiplied into the capital before it ("AbC11": [A*B, C, 1,
// 1]). The ten modes: "AB11", "1A1B", "11AB", "1A11", "AB1C", "1ABC", "AC1B", "AbC11",
// "ABc11", "1Abc11". `name` labels the list in messages.

// The shape (or a list laid out like one: Resize scales, a layer norm's normalized_shape)
// in the mode's 4-D form. A shorter list keeps its entries where broadcasting puts them
// ([C] under "AB1C" stays [C]); a longer one than the mode covers is handed back with a
// warning; an unknown mode is an error.
std::vector<int64_t> _new_shape(const std::vector<int64_t>& shape, std::string_view mode, std::string_view name);
std::vector<double> _new_shape(const std::vector<double>& shape, std::string_view mode, std::string_view name);
// Axes of the tensor (negative ones counted from its last dimension) as 4-D axes.
std::vector<int64_t> _new_axes(const std::vector<int64_t>& axes, std::string_view mode, std::string_view name);
// A Transpose's permutation as a 4-D one; its output comes out in the mode's arrangement,
// under "AC1B" in the "AB1C" one.
std::vector<int64_t> _new_perm(const std::vector<int64_t>& perm, std::string_view mode, std::string_view name);
// A pads list (begins, then ends) in the 4-D layout: the unit dimensions get 0 and 0.
std::vector<int64_t> _new_pads(const std::vector<int64_t>& pads, std::string_view mode, std::string_view name);

// The layout mode _p_unsqueeze_to_4d chooses for `node`; none when it declines the node
// before choosing. Public for the tests of the choice.
std::optional<std::string> unsqueeze_mode(const IRGraph& ir, const onnx::NodeProto& node);

// The averaging node of a mean over one axis of a 4-D tensor: a 1x1 Conv of weights
// 1 / k_shape[1] in the data's element type for the channel axis, else an AveragePool of
// window k_shape[2:]. k_shape is in convolution-weight layout [out, in, height, width].
// Returns the builder's result.
std::string make_avg(Graph& g, int64_t axis, const std::string& inp, const std::vector<int64_t>& k_shape,
                     const std::string& name, Outputs outputs = {}, NameList outputs_ref = {});

// The repeat counts of a chain of Tiles that multiply to `x`, none above MAX_KERNEL_SIZE:
// [x] up to MAX_KERNEL_SIZE, else the largest divisor of each running value and the last
// quotient; empty when `x` exceeds MAX_FM_SIZE or a running value has no such divisor.
std::vector<int64_t> _1x1_resize_to_tile_size(int64_t x, int64_t MAX_FM_SIZE, int64_t MAX_KERNEL_SIZE);

// ---- rank lowering --------------------------------------------------------------------
// A 5-D node loses its size-1 dimension `axis_rm` (0 or 1); `name` labels the list in
// messages.

// Axes renumbered (negative ones counted from the 5-D end).
Ints _new_axes(const Ints& axes, int64_t axis_rm, std::string_view name);
// Pads (begins, then ends) without the dimension's begin and end; a list too short for it
// is an error.
Ints _new_pads(const Ints& pads, int64_t axis_rm, std::string_view name);
std::vector<double> _new_pads(const std::vector<double>& pads, int64_t axis_rm, std::string_view name);
// The list without its entry `axis_rm`; a list too short for it is an error.
Ints _new_shape(const Ints& shape, int64_t axis_rm, std::string_view name);
std::vector<double> _new_shape(const std::vector<double>& shape, int64_t axis_rm, std::string_view name);

// The fixed sizes of a tensor: a constant's dimensions, a computed tensor's recorded shape
// (an empty record counting as none).
std::optional<Shape> sizes_of(const IRGraph& ir, std::string_view name);
// Input `i` of `nod` as `shape`: a constant rewritten (in place when the node alone reads
// it), else a Reshape in front.
void input_as(Patch& p, const onnx::NodeProto& nod, int i, const Shape& shape);
// Output `i` of `nod` written by a Reshape to `shape`, the node writing a new tensor.
void output_back(Patch& p, const onnx::NodeProto& nod, int i, const Shape& shape);
// Why `nod` cannot be put between Reshapes: a computed input or read output of it is empty,
// and a Reshape reads a 0 in its target as the input's extent; none when no tensor is.
std::optional<std::string> empty_tensor(const IRGraph& ir, const onnx::NodeProto& nod);

// ---- window analysis ------------------------------------------------------------------

// The window mode ("partition", "reverse", "partition_num_first") and the first of the four
// window axes of a Transpose's output `shape` under `perm`; none for rank 4 or less or no
// square window block.
std::optional<std::pair<std::string, int64_t>> _get_window_and_pos(const Shape& shape, const Ints& perm);
// The first run of axes of `input_shape` starting at an extent equal to target_shape[0]
// whose product reaches the target's element count: (first axis, last axis), or (first
// axis, the axis after the last) when the product passes it; none when there is no run.
std::optional<std::pair<int64_t, int64_t>> _find_shape_position(const Shape& input_shape, const Shape& target_shape);

}  // namespace vexa::rules
