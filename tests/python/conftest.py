"""Fixtures the Python tests share."""

import onnx
import pytest
from onnx import TensorProto, helper


@pytest.fixture
def relu_model(tmp_path):
    """A one-node model: x [1, 3, 4, 4] -> Relu -> y."""
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"], name="relu")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])])
    path = str(tmp_path / "relu.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    return path
