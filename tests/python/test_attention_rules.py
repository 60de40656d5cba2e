"""A transformer attention block (projections, MatMul, Div, mask Add, Softmax, MatMul) built for
a target of generation v2 becomes one uxSDPAttention node; in check mode the fuse stage's check
keeps the output."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode


def attention_block(seq=4, hidden=16, heads=2):
    depth = hidden // heads
    rng = np.random.default_rng(5)
    inits = [numpy_helper.from_array(rng.standard_normal((hidden, hidden)).astype(np.float32) * 0.3, w)
             for w in ("wq", "wk", "wv")]
    inits += [numpy_helper.from_array(np.array([1, seq, heads, depth], dtype=np.int64), "heads"),
              numpy_helper.from_array(np.array([1, seq, hidden], dtype=np.int64), "merged"),
              numpy_helper.from_array(np.array(np.sqrt(depth), dtype=np.float32), "root")]
    nodes = []
    for name, perm in (("q", [0, 2, 1, 3]), ("k", [0, 2, 3, 1]), ("v", [0, 2, 1, 3])):
        nodes += [helper.make_node("MatMul", ["x", "w" + name], [name + "_p"], name=name + "_proj"),
                  helper.make_node("Reshape", [name + "_p", "heads"], [name + "_r"], name=name + "_heads"),
                  helper.make_node("Transpose", [name + "_r"], [name], name=name + "_t", perm=perm)]
    nodes += [helper.make_node("MatMul", ["q", "k"], ["scores"], name="qk"),
              helper.make_node("Div", ["scores", "root"], ["scaled"], name="scale"),
              helper.make_node("Add", ["scaled", "mask"], ["masked"], name="mask_add"),
              helper.make_node("Softmax", ["masked"], ["weights"], name="softmax", axis=-1),
              helper.make_node("MatMul", ["weights", "v"], ["context"], name="qkv"),
              helper.make_node("Transpose", ["context"], ["context_t"], name="context_t", perm=[0, 2, 1, 3]),
              helper.make_node("Reshape", ["context_t", "merged"], ["y"], name="merge")]
    graph = helper.make_graph(nodes, "attention",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, seq, hidden]),
                               helper.make_tensor_value_info("mask", TensorProto.FLOAT, [1, 1, seq, seq])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, seq, hidden])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def test_attention_block_fuses_on_v2_and_keeps_the_output(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, cosines, ops = build_in_check_mode(attention_block(), capfd, target_platform="qz0400")
    assert "fuse_matmul_softmax_matmul_to_sdpa" in log
    assert cosines and all(c >= 0.99999 for c in cosines)
    assert ops.count("uxSDPAttention") == 1
    assert "Softmax" not in ops and "Div" not in ops
