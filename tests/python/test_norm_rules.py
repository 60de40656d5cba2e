"""The build turns a LayerNormalization into uxNorm; in check mode the fuse stage's check
compares the results."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode


def test_build_converts_layernorm_and_checks_the_fused_graph(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(rng.uniform(0.5, 1.5, 32).astype(np.float32), "scale"),
             numpy_helper.from_array(rng.uniform(-1, 1, 32).astype(np.float32), "bias")]
    nodes = [helper.make_node("LayerNormalization", ["x", "scale", "bias"], ["n"], name="ln", axis=-1),
             helper.make_node("Relu", ["n"], ["y"], name="relu")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 10, 32])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    log, cosines, ops = build_in_check_mode(model, capfd)
    assert "convert_layernorm_to_uxnorm" in log
    assert cosines and all(c >= 0.99999 for c in cosines)
    assert "LayerNormalization" not in ops and "uxNorm" in ops
