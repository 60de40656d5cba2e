"""The build runs the operator parameter correction with its defaults: no change list, and in
check mode the check model of the stage."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper

from vexa.api import VEXA


def test_build_corrects_the_gemm_bias_and_writes_the_check_model(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    w = helper.make_tensor("w", TensorProto.FLOAT, [3, 4], np.arange(12, dtype=np.float32))
    b = helper.make_tensor("b", TensorProto.FLOAT, [4], [1, 2, 3, 4])
    graph = helper.make_graph([helper.make_node("Gemm", ["x", "w", "b"], ["y"], name="gemm")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4])], [w, b])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), "gemm.onnx")
    vexa = VEXA(verbose="debug")
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model="gemm.onnx") == 0
    assert vexa.build(do_quantization=False) == 0
    vexa.release()
    log = capfd.readouterr().err
    assert "D correct_ops ..." in log and "D correct_ops done." in log
    assert "correct_ops results:" not in log  # the build does not ask for the list
    assert "correct_ops check results:" in log
    assert os.path.exists("check2_correct_ops.onnx")
