"""A model on tensors of rank 1 to 3 (a 1-D Conv and MaxPool, a rank-3 Softmax and
ReduceMean, a rank-2 Add with a constant): the build raises its nodes to 4-D between
Reshapes (the ReduceMean, a float32 one, goes to a matrix product instead), and in check
mode every fuse_ops check keeps the outputs."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fired_rules, fuse_reports


def low_rank_model():
    rng = np.random.default_rng(11)
    inits = [numpy_helper.from_array(rng.standard_normal((8, 4, 3)).astype(np.float32), "w"),
             numpy_helper.from_array(rng.standard_normal(8).astype(np.float32), "b"),
             numpy_helper.from_array(rng.standard_normal(8).astype(np.float32), "shift")]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", kernel_shape=[3], pads=[1, 1]),
             helper.make_node("MaxPool", ["c"], ["p"], name="pool", kernel_shape=[2], strides=[2]),
             helper.make_node("Softmax", ["p"], ["s"], name="softmax", axis=-1),
             helper.make_node("ReduceMean", ["s"], ["m"], name="mean", axes=[2], keepdims=0),
             helper.make_node("Add", ["m", "shift"], ["y"], name="add")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 16])],
                              [helper.make_tensor_value_info("s", TensorProto.FLOAT, [1, 8, 8]),
                               helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model


def test_low_rank_nodes_are_raised_and_keep_the_outputs(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, _, ops = build_in_check_mode(low_rank_model(), capfd)
    # The opset-13 Softmax becomes a uxSoftmaxV13 first, which its own row raises; the float32
    # ReduceMean becomes a matrix product before the dims rules see it.
    fired = fired_rules(log)
    for key in ("unsqueeze_to_4d_conv", "unsqueeze_to_4d_maxpool", "convert_softmax_to_uxsoftmaxv13",
                "unsqueeze_to_4d_uxsoftmaxv13", "convert_reducemean_to_einsum", "unsqueeze_to_4d_add"):
        assert key in fired, key
    reports = fuse_reports(log)
    assert reports
    for cosines in reports:
        assert sorted(name for name, _ in cosines) == ["s", "y"]
        assert all(c >= 0.99999 for _, c in cosines), cosines
    assert "Conv" in ops and "uxSoftmaxV13" in ops
