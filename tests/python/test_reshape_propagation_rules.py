"""A transformer block whose residual Add sits between Reshapes, and a Concat of reshaped
branches, built in check mode: the fuse stage's check keeps every output."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fired_rules, fuse_reports


def ints(name, v):
    return numpy_helper.from_array(np.array(v, dtype=np.int64), name)


def make(nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, "g", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model


def transformer_block():
    """x -> Relu -> {residual, Reshape -> MatMul -> Relu -> MatMul -> Reshape} -> Add -> Reshape."""
    rng = np.random.default_rng(5)
    w = lambda name: numpy_helper.from_array(rng.uniform(-0.2, 0.2, (16, 16)).astype(np.float32), name)
    inits = [ints("to_ffn", [1, 64, 16]), ints("to_map", [1, 64, 4, 4]), ints("out", [1, 64, 16]), w("w1"), w("w2")]
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="top"),
             helper.make_node("Reshape", ["t", "to_ffn"], ["h"], name="head"),
             helper.make_node("MatMul", ["h", "w1"], ["f1"], name="fc1"),
             helper.make_node("Relu", ["f1"], ["f2"], name="act"),
             helper.make_node("MatMul", ["f2", "w2"], ["f3"], name="fc2"),
             helper.make_node("Reshape", ["f3", "to_map"], ["r"], name="tail"),
             helper.make_node("Add", ["t", "r"], ["s"], name="residual"),
             helper.make_node("Reshape", ["s", "out"], ["y"], name="back")]
    return make(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64, 4, 4])],
                [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 64, 16])], inits)


def reshaped_concat():
    """Relu(a0) [1, 3, 4, 5] and Relu(b0) [1, 7, 4, 5] flattened, concatenated, and reshaped
    back into [1, 10, 4, 5] for a Conv."""
    rng = np.random.default_rng(6)
    inits = [ints("sa", [1, 60]), ints("sb", [1, 140]), ints("so", [1, 10, 4, 5]),
             numpy_helper.from_array(rng.uniform(-1, 1, (4, 10, 1, 1)).astype(np.float32), "w")]
    nodes = [helper.make_node("Relu", ["a0"], ["a1"], name="relu_a"),
             helper.make_node("Relu", ["b0"], ["b1"], name="relu_b"),
             helper.make_node("Reshape", ["a1", "sa"], ["a"], name="rs_a"),
             helper.make_node("Reshape", ["b1", "sb"], ["b"], name="rs_b"),
             helper.make_node("Concat", ["a", "b"], ["o"], name="concat", axis=1),
             helper.make_node("Reshape", ["o", "so"], ["o2"], name="rs_o"),
             helper.make_node("Conv", ["o2", "w"], ["y"], name="conv", kernel_shape=[1, 1])]
    inputs = [helper.make_tensor_value_info("a0", TensorProto.FLOAT, [1, 3, 4, 5]),
              helper.make_tensor_value_info("b0", TensorProto.FLOAT, [1, 7, 4, 5])]
    return make(nodes, inputs, [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 4, 5])], inits)


def check(model, capfd, outputs):
    log, cosines, ops = build_in_check_mode(model, capfd)
    assert "fuse_ops check results:" in log
    assert len(cosines) == len(outputs) and all(c >= 0.99999 for c in cosines)
    for report in fuse_reports(log):
        assert [name for name, _ in report] == outputs
        assert all(c >= 0.99999 for _, c in report)
    return log, ops


def test_a_transformer_block_keeps_its_output(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, _ = check(transformer_block(), capfd, ["y"])
    assert "fuse_transformer_FFN_reshape: remove node = ['tail']" in log


def test_a_concat_of_reshaped_branches_loses_its_reshapes(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    log, ops = check(reshaped_concat(), capfd, ["y"])
    assert "reduce_reshape_op_around_concat" in fired_rules(log)
    assert "Reshape" not in ops
