"""A focus block (four strided Slices of the input concatenated on the channels, then a Conv)
becomes one 2x2 Conv with one-hot weights; in check mode the fuse stage's check keeps the
output."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fired_rules, fuse_reports

END = np.iinfo(np.int64).max


def focus_model():
    rng = np.random.default_rng(3)
    ints = lambda name, v: numpy_helper.from_array(np.array(v, dtype=np.int64), name)
    inits = [ints("ends", [END, END]), ints("axes", [2, 3]), ints("steps", [2, 2]),
             ints("s00", [0, 0]), ints("s10", [1, 0]), ints("s01", [0, 1]), ints("s11", [1, 1]),
             numpy_helper.from_array(rng.uniform(-1, 1, (8, 12, 3, 3)).astype(np.float32), "w")]
    # x[..., ::2, ::2], x[..., 1::2, ::2], x[..., ::2, 1::2], x[..., 1::2, 1::2] as exported
    nodes = [helper.make_node("Slice", ["x", s, "ends", "axes", "steps"], [s + "_out"], name="slice_" + s)
             for s in ("s00", "s10", "s01", "s11")]
    nodes += [helper.make_node("Concat", [s + "_out" for s in ("s00", "s10", "s01", "s11")], ["focus"],
                               name="focus", axis=1),
              helper.make_node("Conv", ["focus", "w"], ["y"], name="conv", kernel_shape=[3, 3], pads=[1, 1, 1, 1])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 16, 16])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 8, 8])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model


def test_a_focus_block_becomes_one_conv_in_check_mode(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, cosines, ops = build_in_check_mode(focus_model(), capfd)
    assert "fuse_focus_slice" in fired_rules(log)
    assert len(cosines) == 1 and cosines[0] >= 0.99999
    for report in fuse_reports(log):
        assert [name for name, _ in report] == ["y"]
        assert all(c >= 0.99999 for _, c in report)
    assert "Slice" not in ops and "Concat" not in ops


def split_concat_model():
    """Parallel Slices of x along the channels, a Split-Add-Concat block on their first
    piece and three duplicate Relus of the second; and a Split-Mul-Concat block on a second
    input, whose Mul spreads over the whole tensor (the first block's Split joins the Slices'
    Split instead)."""
    ints = lambda name, v: numpy_helper.from_array(np.array(v, dtype=np.int64), name)
    inits = [ints("ax", [1]), ints("s0", [0]), ints("e0", [4]), ints("s1", [4]), ints("e1", [END]),
             ints("len", [2, 2]), numpy_helper.from_array(np.array([0.5], dtype=np.float32), "half")]
    nodes = [helper.make_node("Slice", ["x", "s0", "e0", "ax"], ["lo"], name="slice_lo"),
             helper.make_node("Slice", ["x", "s1", "e1", "ax"], ["hi"], name="slice_hi"),
             helper.make_node("Split", ["lo", "len"], ["p0", "p1"], name="split", axis=1),
             helper.make_node("Add", ["p1", "half"], ["q1"], name="add"),
             helper.make_node("Concat", ["p0", "q1"], ["block"], name="concat", axis=1),
             helper.make_node("Split", ["w", "len"], ["w0", "w1"], name="split_w", axis=1),
             helper.make_node("Mul", ["w1", "half"], ["v1"], name="mul_w"),
             helper.make_node("Concat", ["w0", "v1"], ["block_w"], name="concat_w", axis=1)]
    for i in range(3):
        nodes += [helper.make_node("Relu", ["hi"], [f"r{i}"], name=f"relu{i}"),
                  helper.make_node("Neg", [f"r{i}"], [f"dup{i}"], name=f"neg{i}")]
    outputs = [helper.make_tensor_value_info("block", TensorProto.FLOAT, [1, 4, 5, 5])]
    outputs += [helper.make_tensor_value_info(f"dup{i}", TensorProto.FLOAT, [1, 2, 5, 5]) for i in range(3)]
    outputs += [helper.make_tensor_value_info("block_w", TensorProto.FLOAT, [1, 4, 5, 5])]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 6, 5, 5]),
              helper.make_tensor_value_info("w", TensorProto.FLOAT, [1, 4, 5, 5])]
    graph = helper.make_graph(nodes, "g", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model


def test_parallel_slices_a_split_add_concat_block_and_duplicates_in_check_mode(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    log, cosines, ops = build_in_check_mode(split_concat_model(), capfd)
    fired = fired_rules(log)
    for key in ("replace_parallel_slice_by_split", "merge_inner_math_op_between_split_concat", "remove_parallel_relu"):
        assert key in fired, key
    assert len(cosines) == 5 and all(c >= 0.999999 for c in cosines)
    for report in fuse_reports(log):
        assert sorted(name for name, _ in report) == ["block", "block_w", "dup0", "dup1", "dup2"]
        assert all(c >= 0.999999 for _, c in report)
    assert ops.count("Relu") == 1 and "Slice" not in ops and ops.count("Concat") == 1
