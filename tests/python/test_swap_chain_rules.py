"""A Transpose-Reshape-Transpose chain, a Transpose-Reshape pair before a Relu, a Gather by a
constant permutation before an Add and a ScatterND whose data and updates share one
permutation: the pair, the Gather and the ScatterND swap, and in check mode every fuse_ops
check keeps the outputs."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fired_rules, fuse_reports


def swap_model():
    rng = np.random.default_rng(5)
    indices = np.array([[3, 0], [1, 0], [4, 0], [0, 0], [2, 0]], dtype=np.int64).reshape(5, 1, 2)
    inits = [numpy_helper.from_array(np.array([4, 5, 3, 1], dtype=np.int64), "shape"),
             numpy_helper.from_array(np.array([2, 0, 1], dtype=np.int64), "perm_index"),
             numpy_helper.from_array(rng.standard_normal((1, 3, 1)).astype(np.float32), "bias"),
             numpy_helper.from_array(np.array([5, 1], dtype=np.int64), "column"),
             numpy_helper.from_array(indices, "indices"),
             numpy_helper.from_array(np.array([2, 20, 3, 1], dtype=np.int64), "pair_shape")]
    nodes = [helper.make_node("Transpose", ["x"], ["t"], name="tp", perm=[0, 2, 3, 1]),
             helper.make_node("Reshape", ["t", "shape"], ["r"], name="rs"),
             helper.make_node("Transpose", ["r"], ["y"], name="tp2", perm=[1, 0, 2, 3]),
             helper.make_node("Gather", ["g", "perm_index"], ["gathered"], name="gather", axis=1),
             helper.make_node("Add", ["gathered", "bias"], ["y2"], name="add"),
             helper.make_node("Reshape", ["d", "column"], ["data"], name="rs_data"),
             helper.make_node("Transpose", ["u"], ["updates"], name="tp_updates", perm=[1, 0]),
             helper.make_node("ScatterND", ["data", "indices", "updates"], ["y3"], name="scatter"),
             helper.make_node("Transpose", ["p"], ["pt"], name="pair_tp", perm=[0, 2, 3, 1]),
             helper.make_node("Reshape", ["pt", "pair_shape"], ["pr"], name="pair_rs"),
             helper.make_node("Relu", ["pr"], ["y4"], name="pair_relu")]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 5]),
              helper.make_tensor_value_info("g", TensorProto.FLOAT, [1, 3, 4]),
              helper.make_tensor_value_info("d", TensorProto.FLOAT, [1, 5]),
              helper.make_tensor_value_info("u", TensorProto.FLOAT, [1, 5]),
              helper.make_tensor_value_info("p", TensorProto.FLOAT, [2, 3, 4, 5])]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, [5, 4, 3, 1]),
               helper.make_tensor_value_info("y2", TensorProto.FLOAT, [1, 3, 4]),
               helper.make_tensor_value_info("y3", TensorProto.FLOAT, [5, 1]),
               helper.make_tensor_value_info("y4", TensorProto.FLOAT, [2, 20, 3, 1])]
    graph = helper.make_graph(nodes, "g", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model


def test_layout_chain_gather_and_scatternd_keep_the_outputs_in_check_mode(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, _, ops = build_in_check_mode(swap_model(), capfd)
    assert "fuse_ops check results:" in log
    fired = fired_rules(log)
    for key in ("swap_transpose_reshape", "swap_gather_add", "swap_reshape_scatternd"):
        assert key in fired, key
    reports = fuse_reports(log)
    assert reports
    for cosines in reports:
        assert sorted(name for name, _ in cosines) == ["y", "y2", "y3", "y4"]
        assert all(abs(c - 1.0) < 1e-6 for _, c in cosines), cosines
    assert "ScatterND" in ops
