"""The build turns a LayerNormalization into uxNorm and an LSTM into uxLSTM; in check mode
the fuse stage's check compares the results."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fired_rules


def test_build_converts_layernorm_and_lstm_and_checks_the_fused_graph(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    rng = np.random.default_rng(0)
    hidden = 16
    inits = [numpy_helper.from_array(rng.uniform(0.5, 1.5, 32).astype(np.float32), "scale"),
             numpy_helper.from_array(rng.uniform(-1, 1, 32).astype(np.float32), "bias"),
             numpy_helper.from_array(rng.uniform(-0.3, 0.3, (1, 4 * hidden, 32)).astype(np.float32), "W"),
             numpy_helper.from_array(rng.uniform(-0.3, 0.3, (1, 4 * hidden, hidden)).astype(np.float32), "R"),
             numpy_helper.from_array(rng.uniform(-0.3, 0.3, (1, 8 * hidden)).astype(np.float32), "B"),
             numpy_helper.from_array(np.array([10, 1, hidden], dtype=np.int64), "shape")]
    nodes = [helper.make_node("LayerNormalization", ["x", "scale", "bias"], ["n"], name="ln", axis=-1),
             helper.make_node("LSTM", ["n", "W", "R", "B"], ["y", "yh", "yc"], name="lstm", hidden_size=hidden),
             helper.make_node("Reshape", ["y", "shape"], ["out"], name="reshape")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [10, 1, 32])],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    log, cosines, ops = build_in_check_mode(model, capfd)
    assert {"convert_layernorm_to_uxnorm", "fuse_lstm_transpose_reshape"} <= fired_rules(log)
    assert cosines and all(c >= 0.99999 for c in cosines)
    assert "LayerNormalization" not in ops and "uxNorm" in ops
    assert "LSTM" not in ops and "uxLSTM" in ops
