"""A Gemm and a batched MatMul become uxMatMul (and the Gemm a 1x1 convolution) in the
build; in check mode every fuse_ops check keeps the outputs."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fuse_reports


def matmul_model():
    rng = np.random.default_rng(3)
    inits = [numpy_helper.from_array(rng.standard_normal((16, 32)).astype(np.float32), "w"),
             numpy_helper.from_array(rng.standard_normal(16).astype(np.float32), "bias"),
             numpy_helper.from_array(np.array([2, 4, 4], dtype=np.int64), "shape")]
    nodes = [helper.make_node("Gemm", ["x", "w", "bias"], ["fc"], name="fc", transB=1),
             helper.make_node("Reshape", ["fc", "shape"], ["r"], name="reshape"),
             helper.make_node("MatMul", ["r", "r"], ["y"], name="bmm")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 32])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4, 4])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model


def test_gemm_and_batched_matmul_keep_the_outputs_in_check_mode(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, _, ops = build_in_check_mode(matmul_model(), capfd)
    assert "fuse_ops check results:" in log
    for cosines in fuse_reports(log):
        assert [name for name, _ in cosines] == ["y"]
        assert all(c >= 0.99999 for _, c in cosines)
    assert "MatMul" not in ops and "Gemm" not in ops
    assert "uxMatMul" in ops


def einsum_accumulate_model():
    """Einsum(x, y) "bij,bjk->bik", then a ReduceMean and a CumSum of its result."""
    inits = [numpy_helper.from_array(np.array(1, dtype=np.int64), "axis")]
    nodes = [helper.make_node("Einsum", ["x", "y"], ["e"], name="einsum", equation="bij,bjk->bik"),
             helper.make_node("ReduceMean", ["e"], ["mean"], name="mean", axes=[2], keepdims=1),
             helper.make_node("CumSum", ["e", "axis"], ["cum"], name="cum", exclusive=1)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3, 4]),
                                           helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4, 5])],
                              [helper.make_tensor_value_info("mean", TensorProto.FLOAT, [2, 3, 1]),
                               helper.make_tensor_value_info("cum", TensorProto.FLOAT, [2, 3, 5])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model


def test_einsum_reducemean_and_cumsum_become_matrix_products_in_check_mode(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    log, _, ops = build_in_check_mode(einsum_accumulate_model(), capfd)
    assert "fuse_ops check results:" in log
    for cosines in fuse_reports(log):
        assert sorted(name for name, _ in cosines) == ["cum", "mean"]
        assert all(c >= 0.99999 for _, c in cosines)
    assert not {"Einsum", "ReduceMean", "CumSum"} & set(ops)
