"""On a lite target the build brings pooling and a wide convolution within the NPU's limits:
a GlobalAveragePool over 20 x 20 becomes depthwise Convs of windows up to 7, whole-map 9 x 9
MaxPool and AveragePool become global pooling and then cascades, and a Conv of 1600 input
channels is split over its input channels; the fuse stage's check compares the results."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode


def _pools_and_wide_conv():
    rng = np.random.default_rng(0)
    inits = [
        numpy_helper.from_array(rng.uniform(-0.05, 0.05, (4, 1600, 3, 3)).astype(np.float32), "w"),
        numpy_helper.from_array(rng.uniform(-1, 1, 4).astype(np.float32), "b"),
    ]
    nodes = [
        helper.make_node("Conv", ["x", "w", "b"], ["c"], name="wide", pads=[1, 1, 1, 1]),
        helper.make_node("GlobalAveragePool", ["c"], ["y_gap"], name="gap"),
        helper.make_node("MaxPool", ["z"], ["y_max"], name="max9", kernel_shape=[9, 9]),
        helper.make_node("AveragePool", ["z"], ["y_avg"], name="avg9", kernel_shape=[9, 9]),
    ]
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1600, 20, 20]),
         helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 8, 9, 9])],
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in ("y_gap", "y_max", "y_avg")],
        inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def test_lite_build_tiles_pooling_and_wide_conv_and_checks_them(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, cosines, _ = build_in_check_mode(_pools_and_wide_conv(), capfd, target_platform="qz0220", opt_ir=False)
    for rule in ("convert_global_avgpool_to_conv", "convert_maxpool_to_global_maxpool", "tiling_global_maxpool",
                 "convert_avgpool_to_global", "tiling_conv_channelin"):
        assert rule + ": remove node" in log
    assert len(cosines) == 3 and all(c >= 0.99999 for c in cosines)
