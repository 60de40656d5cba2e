/*
 * Turns the node records of the layer converters into ONNX protobuf messages. c2oNode gathers a
 * converter's results into one record, to_onnx later writes that record out, and onnx_attribute
 * picks the ONNX type of each attribute from the kind of its value. The functions share no state,
 * so they can be called in any order.
 */
#include "vexa/caffe/c2o_object.h"

#include "support/error.h"

namespace vexa {

std::string shape_text(const CaffeShape& shape) { return repr(shape); }

onnx::AttributeProto onnx_attribute(const std::string& node, const std::string& name, const Value& v) {
  onnx::AttributeProto a;
  a.set_name(name);
  switch (v.kind()) {
    case Value::Kind::bool_:
      a.set_type(onnx::AttributeProto::INT);
      a.set_i(v.as_bool() ? 1 : 0);
      return a;
    case Value::Kind::int_:
      a.set_type(onnx::AttributeProto::INT);
      a.set_i(v.as_int());
      return a;
    case Value::Kind::float_:
      a.set_type(onnx::AttributeProto::FLOAT);
      a.set_f(static_cast<float>(v.as_float()));
      return a;
    case Value::Kind::text:
      a.set_type(onnx::AttributeProto::STRING);
      a.set_s(v.as_text());
      return a;
    case Value::Kind::list: {
      // ONNX types a list as a whole, so the first pass must see each element before the type is
      // set. One float is enough: [1, 2.5] becomes FLOATS 1.0 and 2.5, while [1, 2] and an empty
      // list become INTS.
      bool floats = false;
      for (const Value& e : v.as_list()) {
        if (e.is_float())
          floats = true;
        else if (!e.is_int() && !e.is_bool())
          fail("Node '{}': attribute '{}' holds a {} in its list", node, name, e.kind_name());
      }
      a.set_type(floats ? onnx::AttributeProto::FLOATS : onnx::AttributeProto::INTS);
      for (const Value& e : v.as_list()) {
        if (floats)
          a.add_floats(static_cast<float>(e.as_number()));
        else
          a.add_ints(e.is_bool() ? (e.as_bool() ? 1 : 0) : e.as_int());
      }
      return a;
    }
    default: fail("Node '{}': attribute '{}' cannot hold a {}", node, name, v.kind_name());
  }
}

onnx::NodeProto C2oNode::to_onnx() const {
  onnx::NodeProto n;
  n.set_name(name);
  n.set_op_type(op_type);
  for (const std::string& i : inputs) n.add_input(i);
  for (const std::string& o : outputs) n.add_output(o);
  // The record's shapes and layer name are not written, since a NodeProto has no field for shapes.
  for (const auto& [key, value] : attributes) *n.add_attribute() = onnx_attribute(name, key, value);
  return n;
}

C2oNode c2oNode(const caffe::LayerParameter& layer, std::string nodename, std::string op_type, Names inname,
                Names outname, ShapeList input_shape, ShapeList output_shape, AttrMap dict) {
  // Only the name is taken from the layer record; the other arguments are moved.
  return C2oNode{.layer = layer.name(),
                 .name = std::move(nodename),
                 .op_type = std::move(op_type),
                 .inputs = std::move(inname),
                 .outputs = std::move(outname),
                 .input_shape = std::move(input_shape),
                 .output_shape = std::move(output_shape),
                 .attributes = std::move(dict)};
}

}  // namespace vexa
