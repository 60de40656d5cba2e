// The internal tensors of a kernel (uxSDPAttention's scores and weights, uxNorm's steps on
// "t3"): recorded for calibration under the tensor name that a "q_" attribute of the node
// holds, and fake-quantised by the quantisation table's record of that name through the
// installed IntermediateFake (kernels.h), which the quantisation arithmetic installs.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/ordered_map.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {
class IRGraph;
}

namespace vexa::op_ext_detail {

// The tensor name in attribute `attr` of `node`, its default included; none when the node
// lacks it and the default table has no value for it. A present attribute of another kind
// than text is an error naming the node.
std::optional<std::string> intermediate_name(const IRGraph& ir, const onnx::NodeProto& node, const char* attr);

// Whether the table holds a record under the name in any of `attrs`, so that the kernel
// fake-quantises one of its internal tensors. Such a record while no IntermediateFake is
// installed is an error naming the node.
bool fakes_intermediate(const IRGraph& ir, const onnx::NodeProto& node, std::initializer_list<const char*> attrs,
                        const QuantTab* quant_tab);

// `value` recorded in `inters` (when given; the array itself, not a copy) under the name in
// `attr` (no name: the empty name, each such tensor replacing the last); then, when the
// table holds a record under that name, its fake-quantised copy (float32), else `value`.
Array quant_intermediate(const IRGraph& ir, const onnx::NodeProto& node, const char* attr, const Array& value,
                         OrderedMap<std::string, Array>* inters, const QuantTab* quant_tab);

}  // namespace vexa::op_ext_detail
