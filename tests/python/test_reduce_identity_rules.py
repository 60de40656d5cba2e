"""Nodes that compute nothing and shape operators leave the graph during the build; in check
mode the fuse stage's check compares the results."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode


def test_build_removes_identities_and_shape_operators(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    inits = [numpy_helper.from_array(np.array([0], dtype=np.int64), "ax0"),
             numpy_helper.from_array(np.zeros((1, 3, 4, 4), dtype=np.float32), "zero"),
             numpy_helper.from_array(np.array([0, 1, 2], dtype=np.int64), "all3"),
             numpy_helper.from_array(np.array([1, 2], dtype=np.int64), "run")]
    nodes = [helper.make_node("Identity", ["x"], ["i"], name="identity"),
             helper.make_node("Dropout", ["i"], ["d"], name="dropout"),
             helper.make_node("Unsqueeze", ["d", "ax0"], ["u"], name="unsqueeze"),
             helper.make_node("Squeeze", ["u", "ax0"], ["s"], name="squeeze"),
             helper.make_node("Add", ["s", "zero"], ["a"], name="add_zero"),
             helper.make_node("Relu", ["a"], ["r"], name="relu"),
             helper.make_node("Gather", ["r", "all3"], ["g"], name="gather_all", axis=1),
             helper.make_node("Sigmoid", ["g"], ["y0"], name="sigmoid"),
             helper.make_node("Gather", ["r", "run"], ["y1"], name="gather_run", axis=2)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("y0", TensorProto.FLOAT, None),
                               helper.make_tensor_value_info("y1", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    log, cosines, ops = build_in_check_mode(model, capfd)
    assert "fuse_ops check results:" in log
    assert cosines == [1.0, 1.0]
    for gone in ("Identity", "Dropout", "Unsqueeze", "Squeeze", "Add", "Gather"):
        assert gone not in ops, ops
