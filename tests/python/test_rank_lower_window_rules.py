"""A model with a 5-D Softmax and Add and a channels-last window partition written as
Reshape-Transpose-Reshape: the build lowers the 5-D nodes to 4-D between Reshapes, fuses the
partition into uxWindow, and in check mode every fuse_ops check keeps the outputs."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fired_rules, fuse_reports


def five_d_and_window_model():
    rng = np.random.default_rng(5)
    inits = [numpy_helper.from_array(rng.standard_normal(6).astype(np.float32), "shift"),
             numpy_helper.from_array(np.array([1, 2, 4, 2, 4, 4], np.int64), "split"),
             numpy_helper.from_array(np.array([4, 4, 4, 4], np.int64), "windows")]
    nodes = [helper.make_node("Softmax", ["x"], ["s"], name="softmax", axis=-1),
             helper.make_node("Add", ["s", "shift"], ["y"], name="add"),
             helper.make_node("Reshape", ["img", "split"], ["r"], name="r1"),
             helper.make_node("Transpose", ["r"], ["t"], name="tp", perm=[0, 1, 3, 2, 4, 5]),
             helper.make_node("Reshape", ["t", "windows"], ["w"], name="r2")]
    graph = helper.make_graph(nodes, "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 5, 6]),
                               helper.make_tensor_value_info("img", TensorProto.FLOAT, [1, 8, 8, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 5, 6]),
                               helper.make_tensor_value_info("w", TensorProto.FLOAT, [4, 4, 4, 4])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model


def test_five_d_nodes_lowered_and_window_fused(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, cosines, ops = build_in_check_mode(five_d_and_window_model(), capfd)
    assert "fuse_ops check results:" in log
    fired = fired_rules(log)
    for key in ("fuse_reshape_tp_reshape_to_uxWindow", "squeeze_to_4d_uxsoftmaxv13", "squeeze_to_4d_add"):
        assert key in fired, key
    reports = fuse_reports(log)
    assert reports
    for report in reports:
        assert sorted(name for name, _ in report) == ["w", "y"]
        assert all(c >= 0.999999 for _, c in report), report
    assert cosines and all(abs(c - 1.0) < 1e-6 for c in cosines), cosines
    assert "uxWindow" in ops
