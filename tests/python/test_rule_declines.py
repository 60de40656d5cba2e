"""Why a rewrite did not happen: with verbose="debug" the build's log names each rule whose op
chain matched at a node and that declined there, with its reason."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from vexa.api import VEXA


def rank_changing_transposes():
    """Transpose -> Reshape to another rank -> Transpose: the chain of the three-node fusion,
    which only folds a Reshape that keeps the rank."""
    nodes = [helper.make_node("Transpose", ["x"], ["t0"], name="t0", perm=[0, 2, 1, 3]),
             helper.make_node("Reshape", ["t0", "shape"], ["r"], name="r"),
             helper.make_node("Transpose", ["r"], ["y"], name="t1", perm=[0, 2, 1])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 3, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 3])],
                              [numpy_helper.from_array(np.array([1, 3, 8], np.int64), "shape")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model


def test_the_debug_log_gives_the_reason_of_a_declining_rule(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the verbose build writes its check models here
    onnx.save(rank_changing_transposes(), "model.onnx")
    vexa = VEXA(verbose="debug")
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model="model.onnx") == 0
    assert vexa.build(do_quantization=False) == 0
    vexa.release()
    log = capfd.readouterr().err
    fuse_log = log[log.index("D fuse_ops ..."):log.index("D fuse_ops done.")]
    assert ("D     fuse_transpose_reshape_transpose declined at 't0': "
            "the Reshape changes the rank from 4 to 3, so no one perm follows it\n") in fuse_log
