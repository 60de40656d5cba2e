"""NHWC Transposes travel through element-wise ops, Concat and Softmax and cancel, and a
stride-3 ConvTranspose becomes the pad operator plus a Conv on a lite target; in check mode
the fuse stage's check compares the results."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode


def test_build_moves_transposes_and_lowers_a_stride_3_conv_transpose(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(rng.uniform(-1, 1, (4,)).astype(np.float32), "c0"),
             numpy_helper.from_array(rng.uniform(0.5, 1.5, (1, 1, 1, 4)).astype(np.float32), "c1"),
             numpy_helper.from_array(rng.uniform(-1, 1, (1, 6, 6, 2)).astype(np.float32), "c2"),
             numpy_helper.from_array(rng.uniform(-1, 1, (6, 2, 3, 3)).astype(np.float32), "w"),
             numpy_helper.from_array(rng.uniform(-1, 1, (2,)).astype(np.float32), "b")]
    nodes = [helper.make_node("Transpose", ["x"], ["t0"], name="to_nhwc", perm=[0, 2, 3, 1]),
             helper.make_node("Add", ["t0", "c0"], ["a0"], name="add0"),
             helper.make_node("Mul", ["a0", "c1"], ["m0"], name="mul0"),
             helper.make_node("Relu", ["m0"], ["r0"], name="relu0"),
             helper.make_node("Concat", ["r0", "c2"], ["cat0"], name="cat0", axis=3),
             helper.make_node("Softmax", ["cat0"], ["sm0"], name="softmax0", axis=3),
             helper.make_node("Transpose", ["sm0"], ["t1"], name="to_nchw", perm=[0, 3, 1, 2]),
             helper.make_node("ConvTranspose", ["t1", "w", "b"], ["y"], name="deconv", strides=[3, 3],
                              pads=[1, 1, 1, 1])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 6, 6])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    log, cosines, ops = build_in_check_mode(model, capfd, target_platform="qz0220")
    for key in ("swap_transpose_add", "swap_transpose_mul", "swap_transpose_relu", "swap_transpose_concat",
                "convert_deconv_to_uxconvtransposepad_conv"):
        assert f"{key}: remove node" in log
    # The Softmax is crossed by the first Transpose or by the second, which meets the first there.
    assert "swap_transpose_softmax: remove node" in log or "swap_softmax_transpose: remove node" in log
    assert len(cosines) == 1 and all(c >= 0.99999 for c in cosines)
    assert "ConvTranspose" not in ops and "uxConvTransposePad" in ops
    assert "Transpose" not in ops
