"""A build leaves the normalisation recognisers and matrix lowerings that no table lists
alone: a channels-last group normalisation and a Reshape-Gemm pair convert by the tables'
own rules, and the fuse stage's check finds the results unchanged."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode


def test_group_norm_chain_and_reshape_gemm_build_without_the_untabled_rules(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    rng = np.random.default_rng(0)
    n, h, w, c, groups = 1, 4, 4, 8, 2
    inits = [numpy_helper.from_array(np.array([n, h, w, groups, c // groups], dtype=np.int64), "split"),
             numpy_helper.from_array(np.array([n, h, w, c], dtype=np.int64), "back"),
             numpy_helper.from_array(np.array(2.0, dtype=np.float32), "two"),
             numpy_helper.from_array(np.array(1e-5, dtype=np.float32), "eps"),
             numpy_helper.from_array(rng.uniform(0.5, 1.5, c).astype(np.float32), "gamma"),
             numpy_helper.from_array(rng.uniform(-1, 1, c).astype(np.float32), "beta"),
             numpy_helper.from_array(np.array([1, c * h * w], dtype=np.int64), "flat"),
             numpy_helper.from_array(rng.uniform(-0.3, 0.3, (c * h * w, 10)).astype(np.float32), "W"),
             numpy_helper.from_array(rng.uniform(-1, 1, 10).astype(np.float32), "B")]
    nodes = [helper.make_node("Reshape", ["x", "split"], ["x5"], name="gn_rs"),
             helper.make_node("ReduceMean", ["x5"], ["m"], name="gn_mean", axes=[1, 2, 4]),
             helper.make_node("Sub", ["x5", "m"], ["d"], name="gn_sub"),
             helper.make_node("Pow", ["d", "two"], ["sq"], name="gn_pow"),
             helper.make_node("ReduceMean", ["sq"], ["v"], name="gn_var", axes=[1, 2, 4]),
             helper.make_node("Add", ["v", "eps"], ["ve"], name="gn_eps"),
             helper.make_node("Sqrt", ["ve"], ["r"], name="gn_sqrt"),
             helper.make_node("Div", ["d", "r"], ["q"], name="gn_div"),
             helper.make_node("Reshape", ["q", "back"], ["g4"], name="gn_back"),
             helper.make_node("Mul", ["g4", "gamma"], ["gs"], name="gn_scale"),
             helper.make_node("Add", ["gs", "beta"], ["gn_out"], name="gn_shift"),
             helper.make_node("Transpose", ["gn_out"], ["nchw"], name="to_nchw", perm=[0, 3, 1, 2]),
             helper.make_node("Reshape", ["nchw", "flat"], ["fm"], name="fc_rs"),
             helper.make_node("Gemm", ["fm", "W", "B"], ["fc"], name="fc")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [n, h, w, c])],
                              [helper.make_tensor_value_info("gn_out", TensorProto.FLOAT, None),
                               helper.make_tensor_value_info("fc", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    log, cosines, ops = build_in_check_mode(model, capfd)
    assert "fuse_ops check results:" in log
    assert len(cosines) == 2 and all(c >= 0.99999 for c in cosines), cosines
    assert not {"uxLayerNorm", "uxMeanVarianceNormalization", "uxRMSNorm"} & set(ops), ops
