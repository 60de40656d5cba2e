"""The build folds a BatchNormalization into the Conv before it and an edge Pad into the
MaxPool after it; in check mode the fuse stage's check compares the results."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fired_rules


def _conv_bn_relu_pad_maxpool():
    rng = np.random.default_rng(0)
    c = 4
    inits = [
        numpy_helper.from_array(rng.uniform(-1, 1, (c, 3, 3, 3)).astype(np.float32), "w"),
        numpy_helper.from_array(rng.uniform(-1, 1, c).astype(np.float32), "b"),
        numpy_helper.from_array(rng.uniform(0.5, 1.5, c).astype(np.float32), "gamma"),
        numpy_helper.from_array(rng.uniform(-1, 1, c).astype(np.float32), "beta"),
        numpy_helper.from_array(rng.uniform(-1, 1, c).astype(np.float32), "mean"),
        numpy_helper.from_array(rng.uniform(0.5, 1.5, c).astype(np.float32), "var"),
        numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], dtype=np.int64), "pads"),
    ]
    nodes = [
        helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", pads=[1, 1, 1, 1]),
        helper.make_node("BatchNormalization", ["c", "gamma", "beta", "mean", "var"], ["n"], name="bn"),
        helper.make_node("Relu", ["n"], ["r"], name="relu"),
        helper.make_node("Pad", ["r", "pads"], ["p"], name="pad", mode="edge"),
        helper.make_node("MaxPool", ["p"], ["y"], name="pool", kernel_shape=[3, 3], strides=[2, 2]),
    ]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def test_build_folds_bn_and_pad_and_checks_the_fused_graph(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, cosines, ops = build_in_check_mode(_conv_bn_relu_pad_maxpool(), capfd)
    assert {"fuse_bn_into_conv", "fuse_pad_into_maxpool"} <= fired_rules(log)
    assert cosines and all(c >= 0.99999 for c in cosines)
    assert "BatchNormalization" not in ops and "Pad" not in ops


def _operators_as_convolutions():
    """x [1, 16, 6, 6] read by a nearest x2 Resize, a DepthToSpace, a Pad of three channels
    and a Slice of channels 3 to 10, each before a Relu and a graph output."""
    inits = [
        numpy_helper.from_array(np.array([1, 1, 2, 2], dtype=np.float32), "scales"),
        numpy_helper.from_array(np.array([0, 2, 0, 0, 0, 1, 0, 0], dtype=np.int64), "pads"),
        numpy_helper.from_array(np.array([0, 3, 0, 0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([1, 10, 6, 6], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([0, 1, 2, 3], dtype=np.int64), "axes"),
    ]
    nodes = [
        helper.make_node("Resize", ["x", "", "scales"], ["r"], name="resize", mode="nearest"),
        helper.make_node("DepthToSpace", ["x"], ["d"], name="d2s", blocksize=2),
        helper.make_node("Pad", ["x", "pads"], ["p"], name="pad"),
        helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["s"], name="slice"),
    ]
    outputs = []
    for i, t in enumerate("rdps"):
        nodes.append(helper.make_node("Relu", [t], [f"y{i}"], name=f"relu{i}"))
        outputs.append(helper.make_tensor_value_info(f"y{i}", TensorProto.FLOAT, None))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16, 6, 6])],
                              outputs, inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def test_build_at_level_3_re_expresses_operators_as_convolutions(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    log, cosines, ops = build_in_check_mode(_operators_as_convolutions(), capfd, optimization_level=3)
    for row in ("convert_resize_to_deconv", "convert_depth2space_to_deconv2d", "convert_pad_to_conv"):
        assert f"{row}: remove node" in log, row
    assert "convert to Deconvolution" not in log  # it computes what the Resize did: no drift to warn of
    assert "fuse_ops check results:" in log
    assert len(cosines) == 4 and all(c >= 0.99999 for c in cosines), cosines
    for gone in ("Resize", "DepthToSpace", "Pad"):
        assert gone not in ops, ops
    assert ops.count("ConvTranspose") == 2 and ops.count("Conv") == 1, ops
    # The Slice's parameter clean-up leaves it one axis, which the channel-slice rule keeps.
    assert ("convert_unaligned_channel_slice_2_conv declined at 'slice' [bounds_count]: 'slice' gives 1 start, 1 end, 1 axis"
            " and 1 step, not four each") in log
