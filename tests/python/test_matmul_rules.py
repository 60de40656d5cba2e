"""A Gemm and a batched MatMul become uxMatMul (and the Gemm a 1x1 convolution) in the
build; in check mode every fuse_ops check keeps the outputs."""

import re

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from vexa.api import VEXA


def matmul_model(path):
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
    onnx.save(model, str(path))
    return str(path)


def test_gemm_and_batched_matmul_keep_the_outputs_in_check_mode(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    vexa = VEXA(verbose="debug")
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=matmul_model(tmp_path / "mm.onnx")) == 0
    opt = vexa.build(do_quantization=False, return_opt_ir=True)
    vexa.release()
    log = capfd.readouterr().err
    assert "fuse_ops check results:" in log
    reports = log.split("fuse_ops check results:")[1:]
    for report in reports:
        cosines = re.findall(r'"(\w+)": cosine = ([0-9.]+)', report.split("check results:", 1)[0])
        assert [name for name, _ in cosines] == ["y"]
        assert all(float(c) >= 0.99999 for _, c in cosines)
    ops = [n.op_type for n in onnx.load_from_string(opt[1] if isinstance(opt, tuple) else opt).graph.node]
    assert "MatMul" not in ops and "Gemm" not in ops
    assert "uxMatMul" in ops
