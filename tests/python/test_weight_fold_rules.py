"""A Mul before a Gemm, an Add after it and a channel shuffle behind a Conv fold into the
weights in the build; in check mode every fuse_ops check keeps the outputs."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fuse_reports


def weight_fold_model():
    rng = np.random.default_rng(5)

    def const(name, shape, dtype=np.float32):
        return numpy_helper.from_array(rng.standard_normal(shape).astype(dtype), name)

    inits = [const("scale", (32,)), const("w", (16, 32)), const("bias", (16,)), const("shift", (16,)),
             const("kernel", (8, 3, 3, 3)), const("kernel_bias", (8,)),
             numpy_helper.from_array(np.array([1, 2, 4, 8, 8], dtype=np.int64), "split"),
             numpy_helper.from_array(np.array([1, 8, 8, 8], dtype=np.int64), "merge")]
    nodes = [helper.make_node("Mul", ["x", "scale"], ["xs"], name="scale"),
             helper.make_node("Gemm", ["xs", "w", "bias"], ["g"], name="fc", transB=1),
             helper.make_node("Add", ["g", "shift"], ["fc"], name="shift"),
             helper.make_node("Conv", ["img", "kernel", "kernel_bias"], ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("Reshape", ["c", "split"], ["r"], name="split"),
             helper.make_node("Transpose", ["r"], ["t"], name="shuffle", perm=[0, 2, 1, 3, 4]),
             helper.make_node("Reshape", ["t", "merge"], ["shuffled"], name="merge")]
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 32]),
         helper.make_tensor_value_info("img", TensorProto.FLOAT, [1, 3, 8, 8])],
        [helper.make_tensor_value_info("fc", TensorProto.FLOAT, [2, 16]),
         helper.make_tensor_value_info("shuffled", TensorProto.FLOAT, [1, 8, 8, 8])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model


def test_mul_add_and_channel_shuffle_fold_into_weights_in_check_mode(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, _, ops = build_in_check_mode(weight_fold_model(), capfd)
    reports = fuse_reports(log)
    assert reports
    for cosines in reports:
        assert sorted(name for name, _ in cosines) == ["fc", "shuffled"]
        assert all(c >= 0.99999 for _, c in cosines)
    assert "Mul" not in ops and "Add" not in ops
