"""User operators from Python: registration of the cstSoftmax class with its warnings and
refusals, and a torch-exported model whose Softmax became cstSoftmax, built quantised and
simulated through the user's compute."""

import os

import numpy as np
import pytest

from vexa.api import VEXA
from vexa.api.plugin_op import get_node_attr
from vexa._vexa import _plugin_op

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")

WARNING = ("The op_type = '{}' is invalid, Ignore this call!\n"
           "                 If you only need to overwrite the runtime implementation of the existing ONNX OP,\n"
           "                 Please directly call the runtime interface to implement it.")
REGISTERED = ("The op_type = '{}' is registered already, Ignore this call!\n"
              "                 Its first registration serves every engine of this process until it ends.")
INVALID = "The 'plugin_op' parameter of vexa.reg_plugin_op is incorrect"


class cstSoftmax:
    op_type = 'cstSoftmax'
    calls = []

    def shape_infer(self, node, in_shapes, in_dtypes):
        out_shapes = in_shapes.copy()
        out_dtypes = in_dtypes.copy()
        return out_shapes, out_dtypes

    def compute(self, node, inputs):
        x = inputs[0]
        axis = get_node_attr(node, 'axis')
        x_max = np.max(x, axis=axis, keepdims=True)
        tmp = np.exp(x - x_max)
        s = np.sum(tmp, axis=axis, keepdims=True)
        outputs = [tmp / s]
        cstSoftmax.calls.append((node.name, x, outputs[0]))
        return outputs


def registered():
    return _plugin_op._registered_types()


@pytest.fixture(scope="module")
def cst_engine():
    """The engine that registered cstSoftmax for the process (once: the registry keeps it)."""
    vexa = VEXA()
    assert "cstSoftmax" not in registered()
    assert vexa.reg_plugin_op(cstSoftmax) == 0
    assert registered()[-1] == "cstSoftmax"
    assert vexa.plugin_op == ["cstSoftmax"]
    return vexa


def test_cst_softmax_registers_once(cst_engine, capfd):
    vexa = cst_engine
    capfd.readouterr()
    count = len(registered())
    # Again, on this engine or another: the warning that says so, nothing changes.
    for engine in (vexa, VEXA()):
        assert engine.reg_plugin_op(cstSoftmax()) == 0
        assert REGISTERED.format("cstSoftmax") in capfd.readouterr().err
    assert len(registered()) == count and vexa.plugin_op == ["cstSoftmax"]


def make_op(op_type=..., shape_infer=True, compute=True):
    """A class with the given op_type (absent for ...) and two well-formed functions, or the
    given ones, or none (False)."""
    body = {}
    if op_type is not ...:
        body["op_type"] = op_type
    if shape_infer:
        body["shape_infer"] = shape_infer if callable(shape_infer) else (
            lambda self, node, in_shapes, in_dtypes: (in_shapes, in_dtypes))
    if compute:
        body["compute"] = compute if callable(compute) else (lambda self, node, inputs: inputs)
    return type("Op", (), body)


@pytest.mark.parametrize("op_type", ["Softmax", "uxLayerNorm"])
def test_reserved_names_are_ignored_with_the_warning(op_type, capfd):
    vexa = VEXA()
    capfd.readouterr()
    count = len(registered())
    assert vexa.reg_plugin_op(make_op(op_type)) == 0
    assert WARNING.format(op_type) in capfd.readouterr().err
    assert len(registered()) == count and vexa.plugin_op == []


def test_names_are_compared_exactly_and_instances_are_taken():
    vexa = VEXA()
    op = make_op("softmax")()
    assert vexa.reg_plugin_op(op) == 0
    assert "softmax" in registered() and vexa.plugin_op == ["softmax"]


@pytest.mark.parametrize("case", [
    dict(),                                            # no op_type
    dict(op_type=""),
    dict(op_type=7),
    dict(op_type="cstWrongOrder", shape_infer=lambda self, node, in_dtypes, in_shapes: None),
    dict(op_type="cstExtra", shape_infer=lambda self, node, in_shapes, in_dtypes, extra=1: None),
    dict(op_type="cstVariadic", compute=lambda self, node, inputs, *more: None),
    dict(op_type="cstNoCompute", compute=False),
    dict(op_type="cstNoShape", shape_infer=False),
], ids=["missing", "empty", "not-text", "order", "extra-default", "variadic", "no-compute", "no-shape-infer"])
def test_invalid_objects_are_refused_without_the_warning(case, capfd):
    vexa = VEXA()
    capfd.readouterr()
    count = len(registered())
    cls = make_op(**case)
    with pytest.raises(ValueError) as err:
        vexa.reg_plugin_op(cls)
    assert str(err.value).startswith(INVALID) and str(err.value).endswith("need to be implemented.\n")
    assert "Ignore this call" not in capfd.readouterr().err
    assert len(registered()) == count and vexa.plugin_op == []


def test_a_class_that_cannot_be_made_is_an_error():
    class NeedsArgs:
        op_type = "cstNeedsArgs"

        def __init__(self, x):
            pass

    with pytest.raises(ValueError, match="__init__"):
        VEXA().reg_plugin_op(NeedsArgs)
    assert "cstNeedsArgs" not in registered()


def softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def test_model_with_cst_softmax_builds_quantised_and_simulates_through_compute(cst_engine, tmp_path, monkeypatch):
    torch = pytest.importorskip("torch")
    onnx = pytest.importorskip("onnx")
    monkeypatch.chdir(tmp_path)

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            torch.manual_seed(0)
            self.conv1 = torch.nn.Conv2d(3, 8, 3, padding=1)
            self.conv2 = torch.nn.Conv2d(8, 6, 3, padding=1, stride=2)

        def forward(self, x):
            return torch.softmax(self.conv2(torch.relu(self.conv1(x))), dim=1)

    net = Net().eval()
    torch.onnx.export(net, torch.zeros(1, 3, 32, 32), "net.onnx", input_names=["x"], output_names=["prob"])
    model = onnx.load("net.onnx")
    for node in model.graph.node:
        if node.op_type == "Softmax":
            node.op_type = "cstSoftmax"
    onnx.save(model, "cst.onnx")

    vexa = cst_engine
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
    assert vexa.load_onnx(model="cst.onnx") == 0
    cstSoftmax.calls.clear()
    assert vexa.build(do_quantization=True, dataset=os.path.join(EXAMPLES, "dataset", "dataset.txt")) == 0
    assert cstSoftmax.calls  # calibration ran the user's compute
    assert vexa.plugin_op == ["cstSoftmax"]
    assert vexa.init_runtime() == 0

    image = np.random.default_rng(7).integers(0, 256, (1, 3, 32, 32)).astype(np.float32)
    cstSoftmax.calls.clear()
    out = vexa.inference(inputs=[image], data_format="nchw")
    assert len(cstSoftmax.calls) == 1
    name, x, y = cstSoftmax.calls[0]
    assert name == "/Softmax"
    np.testing.assert_allclose(y, softmax(x, 1), rtol=1e-6)
    # The model's output is the user's result in the output's int8 steps (1/255 wide).
    assert out[0].shape == (1, 6, 16, 16) and out[0].dtype == np.float32
    np.testing.assert_allclose(out[0], y, atol=1 / 255)
    with torch.no_grad():
        want = net(torch.from_numpy(image / 255.0)).numpy()
    np.testing.assert_allclose(out[0], want, atol=0.02)

    # An error raised in compute reaches the script as ValueError, naming it.
    def broken(self, node, inputs):
        raise RuntimeError("no softmax today")

    original = cstSoftmax.compute
    cstSoftmax.compute = broken
    try:
        with pytest.raises(ValueError, match="no softmax today"):
            vexa.inference(inputs=[image], data_format="nchw")
    finally:
        cstSoftmax.compute = original
    vexa.release()


def test_get_node_attr_reads_onnx_nodes_too():
    onnx = pytest.importorskip("onnx")
    node = onnx.helper.make_node("cstX", ["a"], ["b"], axis=-1, mode="fast", pads=[1, 2], scale=0.5)
    assert get_node_attr(node, "axis") == -1
    assert get_node_attr(node, "mode") == "fast"
    assert get_node_attr(node, "pads") == [1, 2]
    assert get_node_attr(node, "scale") == 0.5
    assert get_node_attr(node, "missing") is None
    with pytest.raises(ValueError):
        get_node_attr(object(), "axis")


def test_help_shows_the_parameter():
    assert "plugin_op" in VEXA.reg_plugin_op.__doc__.splitlines()[0]
