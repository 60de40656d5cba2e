"""A float build in check mode with `pruner=True` removes the zero filters of a model and
the pruner stage's check compares the pruned graph with the reference outputs."""

import re

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from vexa.api import VEXA


def _model_with_zero_filters():
    rng = np.random.default_rng(0)
    w1 = rng.uniform(-1, 1, (8, 3, 3, 3)).astype(np.float32)
    b1 = rng.uniform(-1, 1, 8).astype(np.float32)
    w1[[1, 6]] = 0
    b1[[1, 6]] = 0
    inits = [numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(b1, "b1"),
             numpy_helper.from_array(rng.uniform(-1, 1, (4, 8, 1, 1)).astype(np.float32), "w2")]
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c"], name="conv1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "w2"], ["y"], name="conv2")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def test_check_mode_build_prunes_zero_filters(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    onnx.save(_model_with_zero_filters(), "model.onnx")
    vexa = VEXA(verbose="debug")
    assert vexa.config(target_platform="qz0300", pruner=True) == 0
    assert vexa.load_onnx(model="model.onnx") == 0
    assert vexa.build(do_quantization=False) == 0
    vexa.release()
    log = capfd.readouterr().err
    assert "pruner results:" in log
    assert re.search(r"    Weight: -[0-9.]+ MB \(-[0-9.]+%\)", log)
    report = log[log.index("pruner check results:"):].split("\n\n")[0]
    cosines = [float(v) for v in re.findall(r'"[^"]+": cosine = ([-0-9.e+]+)', report)]
    assert cosines and all(c >= 0.99999 for c in cosines)
    pruned = onnx.load("check5_pruner.onnx")
    w1 = [t for t in pruned.graph.initializer if t.name == "w1"]
    assert not w1 or numpy_helper.to_array(w1[0]).shape[0] == 6
