"""Models of older opsets are upgraded by the build's base optimisation; in check mode the
upgraded graph's outputs are compared with the reference outputs of the load check."""

import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from vexa.api import VEXA


def tensor(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def old_model(path, opset):
    """Softmax over axis 1, an upsampling, a Clip and a Pad, in the forms of `opset`."""
    inits = [helper.make_tensor("scales", TensorProto.FLOAT, [4], [1, 1, 2, 2])]
    nodes = [helper.make_node("Softmax", ["x"], ["s"], name="softmax", axis=1)]
    if opset < 10:
        nodes += [helper.make_node("Upsample", ["s", "scales"], ["u"], name="upsample", mode="nearest"),
                  helper.make_node("Clip", ["u"], ["c"], name="clip", min=0.01, max=0.2),
                  helper.make_node("Pad", ["c"], ["y"], name="pad", pads=[0, 0, 1, 1, 0, 0, 1, 1], value=0.5)]
    else:  # Upsample is deprecated from opset 10: the opset-11 Resize, bounds and pads as inputs
        inits += [helper.make_tensor("roi", TensorProto.FLOAT, [0], []),
                  helper.make_tensor("lo", TensorProto.FLOAT, [], [0.01]),
                  helper.make_tensor("hi", TensorProto.FLOAT, [], [0.2]),
                  helper.make_tensor("pads", TensorProto.INT64, [8], [0, 0, 1, 1, 0, 0, 1, 1]),
                  helper.make_tensor("value", TensorProto.FLOAT, [], [0.5])]
        nodes += [helper.make_node("Resize", ["s", "roi", "scales"], ["u"], name="upsample", mode="nearest"),
                  helper.make_node("Clip", ["u", "lo", "hi"], ["c"], name="clip"),
                  helper.make_node("Pad", ["c", "pads", "value"], ["y"], name="pad")]
    graph = helper.make_graph(nodes, "g", [tensor("x", [1, 3, 4, 4])], [tensor("y", [1, 3, 10, 10])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return str(path)


@pytest.mark.parametrize("opset", [9, 11])
def test_upgrade_keeps_the_outputs_in_check_mode(tmp_path, capfd, monkeypatch, opset):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    vexa = VEXA(verbose="debug")
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=old_model(tmp_path / f"old{opset}.onnx", opset)) == 0
    assert vexa.build(do_quantization=False) == 0
    vexa.release()
    log = capfd.readouterr().err
    assert "opset_convert check results:" in log
    report = log.split("opset_convert check results:", 1)[1]
    cosines = re.findall(r'"(\w+)": cosine = ([0-9.]+)', report.split("base_optimize", 1)[0])
    assert cosines == [("y", "1.0")]


def computed_reshape_model(path, op, axis, read, mid=None, opset=11, x_shape=(1, 12, 8), inner=(3, 4)):
    """x [1, 12, 8] reshaped to [1, 3, 4, 8] (x [n, a, b] to [n, *inner, b]) by a shape that Shape,
    Gather and Concat compute, then `mid` (an element-wise op) when given and `op` (at `opset`)
    over `axis`; with `read`, a Neg reads its result. The output declares no shape."""
    inits = [helper.make_tensor("i0", TensorProto.INT64, [1], [0]),
             helper.make_tensor("i2", TensorProto.INT64, [1], [2]),
             helper.make_tensor("mid", TensorProto.INT64, [2], list(inner))]
    nodes = [helper.make_node("Shape", ["x"], ["xs"]),
             helper.make_node("Gather", ["xs", "i0"], ["d0"], axis=0),
             helper.make_node("Gather", ["xs", "i2"], ["d2"], axis=0),
             helper.make_node("Concat", ["d0", "mid", "d2"], ["to"], axis=0),
             helper.make_node("Reshape", ["x", "to"], ["r"])]
    if mid:
        nodes.append(helper.make_node(mid, ["r"], ["q"]))
    nodes.append(helper.make_node(op, ["q" if mid else "r"], ["s" if read else "y"], axis=axis))
    if read:
        nodes.append(helper.make_node("Neg", ["s"], ["y"]))
    graph = helper.make_graph(nodes, "g", [tensor("x", list(x_shape))], [tensor("y", None)], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]), str(path))
    return str(path)


def float_build(model, x):
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    (y,) = vexa.inference(inputs=[x], data_format="nchw")
    vexa.release()
    return y


@pytest.mark.parametrize("op, axis, read", [("Softmax", -2, False), ("LogSoftmax", -3, True), ("Softmax", -3, True)])
def test_a_negative_axis_after_a_computed_reshape_builds(tmp_path, op, axis, read):
    x = np.random.default_rng(0).standard_normal((1, 12, 8)).astype(np.float32)
    y = float_build(computed_reshape_model(tmp_path / "m.onnx", op, axis, read), x)
    # Up to opset 12 the operator normalises the input folded to two dimensions at the axis.
    rows = x.reshape(int(np.prod([1, 3, 4, 8][:axis + 4])), -1).astype(np.float64)
    e = np.exp(rows - rows.max(axis=1, keepdims=True))
    want = e / e.sum(axis=1, keepdims=True)
    if op == "LogSoftmax":
        want = np.log(want)
    want = (-want if read else want).reshape(1, 3, 4, 8)
    assert y.shape == want.shape
    np.testing.assert_allclose(y, want, rtol=0, atol=2**-10 * np.abs(want).max())  # float16 between the layers


# x [1, 4, 2] of -2 to 1.5 by 0.5, reshaped to [1, 2, 2, 2] by a computed shape, `mid`, then `op`
# over `axis`: ONNX Runtime's outputs (optimisations off).
AFTER_ONE_MORE_NODE = [
    ("Softmax", -2, 11, "Relu", [0.25, 0.25, 0.25, 0.25, 0.101536, 0.167405, 0.276004, 0.455054]),
    ("LogSoftmax", -3, 12, "Tanh", [-3.17056, -3.11168, -2.96812, -2.66865, -2.20653, -1.74441, -1.44493, -1.30138]),
]


@pytest.mark.parametrize("op, axis, opset, mid, want", AFTER_ONE_MORE_NODE)
def test_a_negative_axis_after_a_computed_reshape_and_one_more_node_builds(tmp_path, op, axis, opset, mid, want):
    model = computed_reshape_model(tmp_path / "m.onnx", op, axis, False, mid, opset, (1, 4, 2), (2, 2))
    y = float_build(model, np.linspace(-2, 1.5, 8, dtype=np.float32).reshape(1, 4, 2))
    want = np.array(want, np.float32).reshape(1, 2, 2, 2)
    assert y.shape == want.shape
    np.testing.assert_allclose(y, want, rtol=0, atol=2**-10 * np.abs(want).max())  # float16 between the layers
