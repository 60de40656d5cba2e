"""A channel shuffle between Convs (folded into the first Conv's weights), the same shuffle
behind a Relu (which becomes a channel Gather), a Conv followed by a channel Gather (folded
into the Conv) and a small attention block with a fused Q/K/V projection (its heads split)
build in check mode; the fuse stage's check keeps every output."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fired_rules, fuse_reports

RNG = np.random.default_rng(7)


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)


def weights(name, shape):
    return const(name, RNG.uniform(-1, 1, shape))


def model(nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, "g", inputs, outputs, inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(m)
    return m


def channel_shuffle(relu=False):
    """Conv -> [1, 2, 4, 6, 6] -> Transpose of the two groups -> [1, 8, 6, 6] -> Conv; with
    `relu`, a Relu between the first Conv and the shuffle."""
    shuffled = "r0" if relu else "c0"
    nodes = [helper.make_node("Conv", ["x", "w0"], ["c0"], name="conv0", kernel_shape=[3, 3], pads=[1, 1, 1, 1])]
    if relu:
        nodes.append(helper.make_node("Relu", ["c0"], ["r0"], name="relu"))
    nodes += [helper.make_node("Reshape", [shuffled, "s5"], ["g5"], name="groups"),
             helper.make_node("Transpose", ["g5"], ["t5"], name="shuffle", perm=[0, 2, 1, 3, 4]),
             helper.make_node("Reshape", ["t5", "s4"], ["m4"], name="merge"),
             helper.make_node("Conv", ["m4", "w1"], ["y"], name="conv1", kernel_shape=[1, 1])]
    inits = [weights("w0", (8, 3, 3, 3)), weights("w1", (4, 8, 1, 1)),
             const("s5", [1, 2, 4, 6, 6], np.int64), const("s4", [1, 8, 6, 6], np.int64)]
    return model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 6, 6])],
                 [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 6, 6])], inits)


def conv_channel_gather():
    """Conv of six channels, then a Gather of four of them in another order."""
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
             helper.make_node("Gather", ["c", "pick"], ["g"], name="pick", axis=1),
             helper.make_node("Relu", ["g"], ["y"], name="relu")]
    inits = [weights("w", (6, 3, 3, 3)), weights("b", (6,)), const("pick", [5, 0, 3, 1], np.int64)]
    return model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                 [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], inits)


def attention_block():
    """x [5, 8] -> Gemm -> [5, 1, 24] -> Split into q, k, v; a scaling Mul on q; two heads of
    width 4 each; the scores' Softmax; the heads merged back and projected."""
    nodes = [helper.make_node("Gemm", ["x", "W", "B"], ["p"], name="proj"),
             helper.make_node("Reshape", ["p", "s3"], ["p3"], name="to3d"),
             helper.make_node("Split", ["p3", "sizes"], ["q", "k", "v"], name="split", axis=2),
             helper.make_node("Mul", ["q", "scale"], ["q1"], name="scale_q"),
             helper.make_node("Reshape", ["q1", "heads"], ["qr"], name="q_rs"),
             helper.make_node("Transpose", ["qr"], ["qt"], name="q_tp", perm=[1, 0, 2]),
             helper.make_node("Reshape", ["k", "heads"], ["kr"], name="k_rs"),
             helper.make_node("Transpose", ["kr"], ["kt"], name="k_tp", perm=[1, 2, 0]),
             helper.make_node("Reshape", ["v", "heads"], ["vr"], name="v_rs"),
             helper.make_node("Transpose", ["vr"], ["vt"], name="v_tp", perm=[1, 0, 2]),
             helper.make_node("MatMul", ["qt", "kt"], ["s"], name="qk"),
             helper.make_node("Softmax", ["s"], ["a"], name="softmax", axis=-1),
             helper.make_node("MatMul", ["a", "vt"], ["o"], name="av"),
             helper.make_node("Transpose", ["o"], ["ot"], name="o_tp", perm=[1, 0, 2]),
             helper.make_node("Reshape", ["ot", "flat"], ["of"], name="o_rs"),
             helper.make_node("MatMul", ["of", "Wo"], ["y"], name="out_proj")]
    inits = [weights("W", (8, 24)), weights("B", (24,)), weights("Wo", (8, 8)), const("scale", 0.5),
             const("s3", [5, 1, 24], np.int64), const("sizes", [8, 8, 8], np.int64),
             const("heads", [5, 2, 4], np.int64), const("flat", [5, 8], np.int64)]
    return model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [5, 8])],
                 [helper.make_tensor_value_info("y", TensorProto.FLOAT, [5, 8])], inits)


def shuffle_behind_relu():
    return channel_shuffle(relu=True)


# Per model, the rows that must fire and the op types the optimised model may not hold.
EXPECTED = {
    channel_shuffle: (["merge_conv_channel_inner_perm"], ["Reshape", "Transpose", "Gather"]),
    shuffle_behind_relu: (["replace_inner_dim_shuffle_rs_tp_to_gather_rs"], ["Transpose"]),
    conv_channel_gather: (["fuse_conv_gather"], ["Gather"]),
    attention_block: (["fuse_multihead_attention_reshape_to_gather_split"], ["Gather", "Softmax"]),
}


@pytest.mark.parametrize("make", list(EXPECTED))
def test_the_fuse_check_keeps_every_output(make, tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, cosines, ops = build_in_check_mode(make(), capfd)
    assert "fuse_ops check results:" in log
    assert len(cosines) == 1 and cosines[0] >= 0.99999
    for report in fuse_reports(log):
        assert [name for name, _ in report] == ["y"]
        assert all(c >= 0.99999 for _, c in report)
    rows, gone = EXPECTED[make]
    fired = fired_rules(log)
    for row in rows:
        assert row in fired, row
    for op in gone:
        assert op not in ops, op
