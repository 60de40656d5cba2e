"""The build folds a BatchNormalization into the Conv before it and an edge Pad into the
MaxPool after it; in check mode the fuse stage's check compares the results."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode


def _conv_bn_relu_pad_maxpool():
    rng = np.random.default_rng(0)
    c = 4
    inits = [
        numpy_helper.from_array(rng.uniform(-1, 1, (c, 3, 3, 3)).astype(np.float32), "w"),
        numpy_helper.from_array(rng.uniform(-1, 1, c).astype(np.float32), "b"),
        numpy_helper.from_array(rng.uniform(0.5, 1.5, c).astype(np.float32), "gamma"),
        numpy_helper.from_array(rng.uniform(-1, 1, c).astype(np.float32), "beta"),
        numpy_helper.from_array(rng.uniform(-1, 1, c).astype(np.float32), "mean"),
        numpy_helper.from_array(rng.uniform(0.5, 1.5, c).astype(np.float32), "var"),
        numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], dtype=np.int64), "pads"),
    ]
    nodes = [
        helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", pads=[1, 1, 1, 1]),
        helper.make_node("BatchNormalization", ["c", "gamma", "beta", "mean", "var"], ["n"], name="bn"),
        helper.make_node("Relu", ["n"], ["r"], name="relu"),
        helper.make_node("Pad", ["r", "pads"], ["p"], name="pad", mode="edge"),
        helper.make_node("MaxPool", ["p"], ["y"], name="pool", kernel_shape=[3, 3], strides=[2, 2]),
    ]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def test_build_folds_bn_and_pad_and_checks_the_fused_graph(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, cosines, ops = build_in_check_mode(_conv_bn_relu_pad_maxpool(), capfd)
    assert "fuse_bn_into_conv" in log and "fuse_pad_into_maxpool" in log
    assert cosines and all(c >= 0.99999 for c in cosines)
    assert "BatchNormalization" not in ops and "Pad" not in ops
