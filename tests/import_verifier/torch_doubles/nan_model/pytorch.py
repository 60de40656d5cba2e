"""Converter double: a model of the CNN fixture's input and output whose output is NaN."""

import onnx
from onnx import TensorProto, helper


def from_pytorch(module, input_shapes, opset=17):
    nodes = [
        helper.make_node("Sub", ["x", "x"], ["zero"]),
        helper.make_node("Div", ["zero", "zero"], ["nan"]),
        helper.make_node("ReduceMean", ["nan"], ["mean"], axes=[2, 3], keepdims=0),
        helper.make_node("Tile", ["mean", "reps"], ["y"]),
    ]
    reps = helper.make_tensor("reps", TensorProto.INT64, [2], [1, 4])
    graph = helper.make_graph(nodes, "nan", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 32, 32])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 12])], [reps])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), False, {}


def is_quantized_model(module):
    return False
