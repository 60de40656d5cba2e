"""Reshapes travel through element-wise ops and softmax during the build; in check mode the
fuse stage's check compares the results."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fired_rules


def test_build_moves_reshapes_through_add_mul_softmax_chains(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(np.array([1, 4, 36], dtype=np.int64), "s0"),
             numpy_helper.from_array(np.array([1, 4, 6, 6], dtype=np.int64), "s1"),
             numpy_helper.from_array(rng.uniform(-1, 1, (4, 1)).astype(np.float32), "c0"),
             numpy_helper.from_array(rng.uniform(0.5, 1.5, (1, 4, 1)).astype(np.float32), "c1"),
             numpy_helper.from_array(np.array([6, 8], dtype=np.int64), "s2"),
             numpy_helper.from_array(rng.uniform(0.5, 1.5, (1, 8)).astype(np.float32), "c2")]
    nodes = [helper.make_node("Reshape", ["x", "s0"], ["r0"], name="r0"),
             helper.make_node("Add", ["r0", "c0"], ["a0"], name="add0"),
             helper.make_node("Mul", ["a0", "c1"], ["m0"], name="mul0"),
             helper.make_node("Softmax", ["m0"], ["sm0"], name="softmax0", axis=1),
             helper.make_node("Reshape", ["sm0", "s1"], ["y0"], name="r1"),
             helper.make_node("Reshape", ["x2", "s2"], ["r2"], name="r2"),
             helper.make_node("Mul", ["r2", "c2"], ["m2"], name="mul2"),
             helper.make_node("Softmax", ["m2"], ["y2"], name="softmax2", axis=1)]
    graph = helper.make_graph(nodes, "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 6, 6]),
                               helper.make_tensor_value_info("x2", TensorProto.FLOAT, [2, 3, 8])],
                              [helper.make_tensor_value_info("y0", TensorProto.FLOAT, None),
                               helper.make_tensor_value_info("y2", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    log, cosines, ops = build_in_check_mode(model, capfd)
    assert "swap_reshape_add" in fired_rules(log)
    assert len(cosines) == 2 and all(c >= 0.99999 for c in cosines)
    assert ops.count("Reshape") < 3
