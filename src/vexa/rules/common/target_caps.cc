/*
 * Holds a compile-time table with one capability row per NPU generation and hands out read-only
 * views of it. Two static checks tie the table to NpuTarget: its length must match the enum's list
 * of texts, and each row must stand at the index equal to its own target value. The lookup relies
 * on that order, turning the enumerator straight into an index instead of searching. Nothing is
 * built or changed at run time, so callers may keep the references and spans they get.
 */
#include "vexa/rules/common/target_caps.h"

#include <array>

#include "support/enum_text.h"
#include "support/error.h"

namespace vexa {

namespace {

// The strides and kernels of the ConvTranspose of the first two generations.
constexpr int64_t kPow2Strides[] = {2, 4, 8};

// Each row spells out every field, because one left out would silently take the default from the
// struct: a row without bus_bits would get 128, though lite, w1 and w2 have 64. Designators must
// also keep the declaration order of TargetCaps. The two optional limits use nullopt for no limit,
// and empty strides mean any stride, so neither may be read as zero or as nothing supported.
constexpr std::array<TargetCaps, 7> kCaps = {{
    {.target = NpuTarget::lite,
     .bus_bits = 64,
     .filter_bytes = 28672,
     .concat_channel_align = 8,
     .packing_conv_channels = 2048,
     .runs_conv_transpose = false,
     .conv_transpose_strides = kPow2Strides,
     .runs_where = false,
     .runs_softmax_axis_3 = false,
     .masked_softmax = false,
     .fuses_attention = false,
     .keeps_uxlayernorm = true,
     .names_norm_intermediates = false,
     .mul_reshape_any_map = false,
     .avgpool_as_conv = false,
     .fp16_avgpool_as_conv = false,
     .layout_transpose_elems = 262144},
    {.target = NpuTarget::v2,
     .bus_bits = 128,
     .filter_bytes = 22528,
     .concat_channel_align = 16,
     .packing_conv_channels = 2048,
     .runs_conv_transpose = false,
     .conv_transpose_strides = kPow2Strides,
     .runs_where = false,
     .runs_softmax_axis_3 = false,
     .masked_softmax = true,
     .fuses_attention = true,
     .keeps_uxlayernorm = false,
     .names_norm_intermediates = false,
     .mul_reshape_any_map = true,
     .avgpool_as_conv = false,
     .fp16_avgpool_as_conv = false,
     .layout_transpose_elems = std::nullopt},
    {.target = NpuTarget::t3,
     .bus_bits = 128,
     .filter_bytes = 14336,
     .concat_channel_align = 8,
     .packing_conv_channels = std::nullopt,
     .runs_conv_transpose = true,
     .conv_transpose_strides = {},
     .runs_where = false,
     .runs_softmax_axis_3 = false,
     .masked_softmax = true,
     .fuses_attention = true,
     .keeps_uxlayernorm = false,
     .names_norm_intermediates = true,
     .mul_reshape_any_map = false,
     .avgpool_as_conv = false,
     .fp16_avgpool_as_conv = false,
     .layout_transpose_elems = std::nullopt},
    {.target = NpuTarget::t4,
     .bus_bits = 128,
     .filter_bytes = 14336,
     .concat_channel_align = 8,
     .packing_conv_channels = 2048,
     .runs_conv_transpose = true,
     .conv_transpose_strides = {},
     .runs_where = true,
     .runs_softmax_axis_3 = true,
     .masked_softmax = true,
     .fuses_attention = true,
     .keeps_uxlayernorm = false,
     .names_norm_intermediates = false,
     .mul_reshape_any_map = false,
     .avgpool_as_conv = false,
     .fp16_avgpool_as_conv = true,
     .layout_transpose_elems = std::nullopt},
    {.target = NpuTarget::f2,
     .bus_bits = 128,
     .filter_bytes = 14336,
     .concat_channel_align = 8,
     .packing_conv_channels = 2048,
     .runs_conv_transpose = true,
     .conv_transpose_strides = {},
     .runs_where = true,
     .runs_softmax_axis_3 = true,
     .masked_softmax = true,
     .fuses_attention = true,
     .keeps_uxlayernorm = false,
     .names_norm_intermediates = false,
     .mul_reshape_any_map = false,
     .avgpool_as_conv = false,
     .fp16_avgpool_as_conv = true,
     .layout_transpose_elems = std::nullopt},
    {.target = NpuTarget::w1,
     .bus_bits = 64,
     .filter_bytes = 14336,
     .concat_channel_align = 8,
     .packing_conv_channels = std::nullopt,
     .runs_conv_transpose = true,
     .conv_transpose_strides = {},
     .runs_where = true,
     .runs_softmax_axis_3 = true,
     .masked_softmax = true,
     .fuses_attention = false,
     .keeps_uxlayernorm = false,
     .names_norm_intermediates = false,
     .mul_reshape_any_map = false,
     .avgpool_as_conv = true,
     .fp16_avgpool_as_conv = true,
     .layout_transpose_elems = std::nullopt},
    {.target = NpuTarget::w2,
     .bus_bits = 64,
     .filter_bytes = 14336,
     .concat_channel_align = 8,
     .packing_conv_channels = 2048,
     .runs_conv_transpose = true,
     .conv_transpose_strides = {},
     .runs_where = true,
     .runs_softmax_axis_3 = true,
     .masked_softmax = true,
     .fuses_attention = false,
     .keeps_uxlayernorm = false,
     .names_norm_intermediates = false,
     .mul_reshape_any_map = false,
     .avgpool_as_conv = false,
     .fp16_avgpool_as_conv = true,
     .layout_transpose_elems = std::nullopt},
}};

// The array size is written by hand, so a new generation needs both a larger size and its row
// before this builds.
static_assert(kCaps.size() == EnumTexts<NpuTarget>::texts.size(), "a generation without its row");
// Enlarging the array without adding a row passes the count check but fails here: the extra
// element is filled with defaults, its target is lite (0), and that differs from its index 7.
// Swapping the t3 and t4 rows fails too, since index 2 would then hold t4.
static_assert(
    [] {
      for (size_t i = 0; i < kCaps.size(); ++i)
        if (static_cast<size_t>(kCaps[i].target) != i) return false;
      return true;
    }(),
    "the rows stand in the order of NpuTarget");

}  // namespace

const TargetCaps& target_caps(NpuTarget target) {
  const auto i = static_cast<size_t>(target);
  // Guards against a number cast to NpuTarget that names no row; a negative one becomes a huge
  // size_t and is caught by the same comparison. The indexing below does no bounds check of its
  // own, so this test must come first.
  if (i >= kCaps.size()) fail("No capability row for the NPU generation {}!", static_cast<int>(target));
  return kCaps[i];
}

// Element i describes the generation whose enumerator value is i.
std::span<const TargetCaps> target_caps_table() { return kCaps; }

}  // namespace vexa
