"""An NHWC island and Split gates (Sigmoid-Mul, HardSwish-Add) between Transposes lose their
Transposes in a build; in check mode the fuse stage's check compares every output."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode


def test_build_removes_the_transposes_of_an_island_and_a_gate(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(rng.uniform(-1, 1, (1, 6, 6, 4)).astype(np.float32), "c0"),
             numpy_helper.from_array(np.array([4, 4], np.int64), "sizes")]
    nodes = [
        # Island: Transpose, Relu, Add of a constant, Concat, Transpose.
        helper.make_node("Transpose", ["x"], ["t0"], name="to_nhwc", perm=[0, 2, 3, 1]),
        helper.make_node("Relu", ["t0"], ["r0"], name="relu0"),
        helper.make_node("Add", ["r0", "c0"], ["a0"], name="add0"),
        helper.make_node("Concat", ["a0", "t0"], ["cat0"], name="cat0", axis=3),
        helper.make_node("Transpose", ["cat0"], ["y0"], name="to_nchw", perm=[0, 3, 1, 2]),
        # Gate: Transpose, Split, Sigmoid, Mul, Transpose.
        helper.make_node("Transpose", ["z"], ["u0"], name="gate_in", perm=[0, 2, 3, 1]),
        helper.make_node("Split", ["u0", "sizes"], ["s0", "s1"], name="split", axis=3),
        helper.make_node("Sigmoid", ["s1"], ["g"], name="sigmoid"),
        helper.make_node("Mul", ["s0", "g"], ["m"], name="gate"),
        helper.make_node("Transpose", ["m"], ["y1"], name="gate_out", perm=[0, 3, 1, 2]),
        # A gate with HardSwish, which no region of transpose-transparent ops crosses, and Add.
        helper.make_node("Transpose", ["z"], ["v0"], name="gate2_in", perm=[0, 2, 3, 1]),
        helper.make_node("Split", ["v0", "sizes"], ["q0", "q1"], name="split2", axis=3),
        helper.make_node("HardSwish", ["q1"], ["h"], name="hardswish"),
        helper.make_node("Add", ["q0", "h"], ["n"], name="gate2"),
        helper.make_node("Transpose", ["n"], ["y2"], name="gate2_out", perm=[0, 3, 1, 2]),
    ]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 6, 6]),
                                           helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 8, 5, 7])],
                              [helper.make_tensor_value_info("y0", TensorProto.FLOAT, None),
                               helper.make_tensor_value_info("y1", TensorProto.FLOAT, None),
                               helper.make_tensor_value_info("y2", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])
    log, cosines, ops = build_in_check_mode(model, capfd)
    assert "fuse_ops check results:" in log
    assert "reduce_tp_in_mesh_forward: remove node" in log
    assert "reduce_transpose_op_around_split_sub_graph: remove node" in log
    assert len(cosines) == 3 and all(c >= 0.99999 for c in cosines)
    assert "Transpose" not in ops
