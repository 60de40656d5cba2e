// The node record of one converted Caffe layer: what every layer converter hands back to the
// Caffe-to-ONNX converter, built through the one factory c2oNode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/caffe/caffe.pb.h"

namespace vexa {

// One shape per tensor, each a list of dimensions ([N, C, H, W] for images).
using CaffeShape = std::vector<int64_t>;
using ShapeList = std::vector<CaffeShape>;
using Names = std::vector<std::string>;
// ONNX attribute name to value: an int, a float, a text, or a list of ints or of floats.
using AttrMap = OrderedMap<std::string, Value>;

struct C2oNode {
  std::string layer;  // name of the Caffe layer it was made from
  std::string name;
  std::string op_type;
  Names inputs;
  Names outputs;
  ShapeList input_shape;
  ShapeList output_shape;
  AttrMap attributes;

  // The ONNX node: name, type, inputs, outputs and one attribute per entry (default domain).
  onnx::NodeProto to_onnx() const;
};

// "[1, 3, 224, 224]": a shape in messages.
std::string shape_text(const CaffeShape& shape);

// The factory every converter calls; `dict` empty: a node without attributes.
C2oNode c2oNode(const caffe::LayerParameter& layer, std::string nodename, std::string op_type, Names inname,
                Names outname, ShapeList input_shape, ShapeList output_shape, AttrMap dict = {});

// An attribute value as ONNX holds it; a value of another kind is an error naming the node
// and the attribute.
onnx::AttributeProto onnx_attribute(const std::string& node, const std::string& name, const Value& v);

}  // namespace vexa
