// The compiler's convolution-layout query, as the rules ask it.
#include "vexa/rules/common/conv_layout.h"

#include "support/error.h"

namespace vexa::rules {

namespace {
void check_size(const std::vector<int64_t>& list, size_t n, const char* what) {
  if (list.size() != n) fail("the convolution layout query takes {} {} entries, not {}", n, what, list.size());
}
}  // namespace

bool conv_needs_transpose(ConvLayoutQuery query, const ConvLayoutShape& conv) {
  if (!query) fail("no compiler library query for the convolution layout is given to the rules");
  // The library reads fixed counts from unsized arrays: shorter lists would be overread.
  check_size(conv.input_shape, 4, "input shape");
  check_size(conv.output_shape, 4, "output shape");
  check_size(conv.kernel_size, 2, "kernel size");
  check_size(conv.strides, 2, "stride");
  check_size(conv.dilations, 2, "dilation");
  check_size(conv.pads, 4, "pad");
  return query(conv);
}

}  // namespace vexa::rules
