"""A decomposed softmax, an RMS norm, a Where-masked softmax and a Split-Sigmoid-Mul GLU
become Softmax (then uxSoftmaxV13), uxNorm, uxSoftmaxMask and uxGlu on a target of
generation v2; in check mode the fuse stage's check keeps every output."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fired_rules


def exported_model():
    rng = np.random.default_rng(7)
    f32 = lambda v: np.array(v, dtype=np.float32)
    inits = [numpy_helper.from_array(f32(2.0), "two"),
             numpy_helper.from_array(f32(1e-6), "eps"),
             numpy_helper.from_array(f32(1.0), "one"),
             numpy_helper.from_array(rng.uniform(0.5, 1.5, 16).astype(np.float32), "weight"),
             numpy_helper.from_array(np.array([-1], dtype=np.int64), "last"),
             numpy_helper.from_array(f32(-1e9), "minus_inf")]
    nodes = [  # RMS norm over the last axis with a weight
             helper.make_node("Pow", ["x", "two"], ["sq"], name="rms_pow"),
             helper.make_node("ReduceMean", ["sq"], ["ms"], name="rms_mean", axes=[-1]),
             helper.make_node("Add", ["ms", "eps"], ["mse"], name="rms_eps"),
             helper.make_node("Sqrt", ["mse"], ["root"], name="rms_sqrt"),
             helper.make_node("Div", ["one", "root"], ["inv"], name="rms_div"),
             helper.make_node("Mul", ["x", "inv"], ["xn"], name="rms_mul"),
             helper.make_node("Mul", ["xn", "weight"], ["rms"], name="rms_weight"),
             # the gated linear unit along the last axis: [1, 4, 8, 16] -> [1, 4, 8, 8]
             helper.make_node("Split", ["rms"], ["a", "b"], name="glu_split", axis=-1),
             helper.make_node("Sigmoid", ["b"], ["gate"], name="glu_sigmoid"),
             helper.make_node("Mul", ["a", "gate"], ["glu"], name="glu_mul"),
             # a softmax written out without the maximum
             helper.make_node("Exp", ["glu"], ["e"], name="sm_exp"),
             helper.make_node("ReduceSum", ["e", "last"], ["se"], name="sm_sum", keepdims=1),
             helper.make_node("Div", ["e", "se"], ["softmax"], name="sm_div"),
             # the attention mask as a Where before a softmax along 3
             helper.make_node("Where", ["mask", "minus_inf", "glu"], ["masked"], name="mask_where"),
             helper.make_node("Softmax", ["masked"], ["masked_softmax"], name="mask_softmax", axis=3)]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8, 16]),
              helper.make_tensor_value_info("mask", TensorProto.BOOL, [1, 1, 1, 8])]
    outputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 4, 8, 8])
               for n in ("softmax", "masked_softmax")]
    graph = helper.make_graph(nodes, "g", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    onnx.checker.check_model(model)
    return model


def test_softmax_rms_mask_and_glu_keep_the_outputs_in_check_mode(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, cosines, ops = build_in_check_mode(exported_model(), capfd, target_platform="qz0400")
    for rule in ("replace_rms_norm", "fuse_split_sigmoid_mul_to_glu", "replace_mxnet_softmax",
                 "fuse_where_softmax_to_uxsoftmaxmask"):
        assert rule in fired_rules(log), rule
    assert len(cosines) == 2 and all(c >= 0.99999 for c in cosines), cosines
    for op in ("uxNorm", "uxGlu", "uxSoftmaxV13", "uxSoftmaxMask"):
        assert op in ops, (op, ops)
    for op in ("Pow", "Sigmoid", "Exp", "Where", "Softmax"):
        assert op not in ops, (op, ops)
