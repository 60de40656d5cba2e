"""A model produced by "tf2onnx" with an NHWC block, divisions and subtractions by
constants: the build moves the block to NCHW (the Transposes travel through it and cancel, or
the layout rule turns it round) and the arithmetic to Mul and Add; in check mode every
fuse_ops check keeps the outputs."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fuse_reports


def tf_model():
    rng = np.random.default_rng(5)
    inits = [numpy_helper.from_array(rng.uniform(0.5, 1.5, 3).astype(np.float32), "scale"),
             numpy_helper.from_array(rng.standard_normal(3).astype(np.float32), "shift"),
             numpy_helper.from_array(np.array([0, 1, 1, 0, 0, 1, 1, 0], dtype=np.int64), "pads"),
             numpy_helper.from_array(np.array(-1.0, dtype=np.float32), "lo"),
             numpy_helper.from_array(np.array(1.0, dtype=np.float32), "hi"),
             numpy_helper.from_array(np.array([2.0, 4.0, 8.0], dtype=np.float32).reshape(3, 1, 1), "div"),
             numpy_helper.from_array(np.array([0.5], dtype=np.float32), "sub")]
    nodes = [helper.make_node("Transpose", ["x"], ["nhwc"], name="to_nhwc", perm=[0, 2, 3, 1]),
             helper.make_node("Mul", ["nhwc", "scale"], ["m"], name="mul"),
             helper.make_node("Add", ["m", "shift"], ["a"], name="add"),
             helper.make_node("Pad", ["a", "pads"], ["p"], name="pad"),
             helper.make_node("Clip", ["p", "lo", "hi"], ["c"], name="clip"),
             helper.make_node("LeakyRelu", ["c"], ["l"], name="lrelu", alpha=0.1),
             helper.make_node("Transpose", ["l"], ["nchw"], name="to_nchw", perm=[0, 3, 1, 2]),
             helper.make_node("Div", ["nchw", "div"], ["d"], name="divide"),
             helper.make_node("Sub", ["d", "sub"], ["y"], name="subtract")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 10, 10])], inits)
    model = helper.make_model(graph, producer_name="tf2onnx", opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model


def test_tf2onnx_model_keeps_the_outputs_in_check_mode(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, _, ops = build_in_check_mode(tf_model(), capfd)
    reports = fuse_reports(log)
    assert reports
    for cosines in reports:
        assert [name for name, _ in cosines] == ["y"]
        assert all(c >= 0.99999 for _, c in cosines)
    assert "Div" not in ops and "Sub" not in ops
    assert "Transpose" not in ops
