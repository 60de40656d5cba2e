"""Valid models whose float build computes what ONNX computes (here in numpy), each a few nodes
as a differential fuzzer against ONNX Runtime reduced them: Pads before max poolings at the
default level, a mean over every axis of a batch of two, Softmax axes that count from the end
at opset 11, a Resize to computed sizes beside a recurrent node that feeds nothing, and grid
offsets of float64 or float16 constants added to a tensor Cast to their type."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from vexa.api import VEXA

CHIP = "qz0300"


def model(path, nodes, inits, shape, outputs=("y",), opset=13):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]), str(path))
    return str(path)


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype), name)


def windows_max(x, k, pad, mode="constant"):
    """The k x k windows' maxima (stride 1) of x padded by `pad` on each side of height and width."""
    p = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)), mode=mode)
    return np.lib.stride_tricks.sliding_window_view(p, (k, k), (2, 3)).max((-1, -2))


# ---- the fixtures: (ONNX model written into a folder, the same in numpy, input shape) -----------

def pad_pool(before, mode, k, pad, pool="MaxPool", shift=-4.0):
    """[before ->] Pad (`mode`, `pad` on each side) -> `pool` (k x k, or global)."""
    def onnx_model(path):
        nodes = [helper.make_node(before, ["x"], ["b"])] if before else []
        nodes.append(helper.make_node("Pad", ["b" if before else "x", "pads"], ["p"], mode=mode))
        attrs = {"kernel_shape": [k, k]} if pool == "MaxPool" else {}
        nodes.append(helper.make_node(pool, ["p"], ["y"], **attrs))
        return model(path, nodes, [const("pads", [0, 0, pad, pad, 0, 0, pad, pad], np.int64)], [1, 4, 8, 8])

    def forward(x):
        b = np.maximum(x, 0) if before == "Relu" else x
        if pool == "GlobalMaxPool":
            return np.pad(b, ((0, 0), (0, 0), (pad, pad), (pad, pad)), mode=mode).max((2, 3), keepdims=True)
        return windows_max(b, k, pad, mode)
    return onnx_model, forward, (1, 4, 8, 8), shift


def mean_of_product():
    """x [2, 64, 64, 8] @ w [8, 64] (2 KiB), then ReduceMean over every axis."""
    w = (np.random.default_rng(3).standard_normal((8, 64)) * 0.3).astype(np.float32)

    def onnx_model(path):
        nodes = [helper.make_node("MatMul", ["x", "w"], ["m"]),
                 helper.make_node("ReduceMean", ["m"], ["y"], axes=[0, 1, 2, 3], keepdims=1)]
        return model(path, nodes, [const("w", w)], [2, 64, 64, 8])

    def forward(x):
        return (x.astype(np.float64) @ w).mean(keepdims=True).astype(np.float32)
    return onnx_model, forward, (2, 64, 64, 8), 0.0


def softmax_opset11(read):
    """x reshaped to its own computed shape (rank unknown to shape inference), an AveragePool,
    then Softmax(axis -2) at opset 11: over the last two axes folded into one. `read`: the
    Softmax feeds the output; else a branch of its own beside a Relu of x, feeding nothing."""
    def onnx_model(path):
        nodes = [helper.make_node("Shape", ["x"], ["s"]), helper.make_node("Reshape", ["x", "s"], ["r"]),
                 helper.make_node("AveragePool", ["r"], ["a"], kernel_shape=[2, 2]),
                 helper.make_node("Softmax", ["a"], ["y" if read else "z"], axis=-2)]
        if not read:
            nodes.append(helper.make_node("Relu", ["x"], ["y"]))
        return model(path, nodes, [], [1, 4, 8, 8], opset=11)

    def forward(x):
        if not read:
            return np.maximum(x, 0)
        a = np.lib.stride_tricks.sliding_window_view(x, (2, 2), (2, 3)).mean((-1, -2))
        flat = a.reshape(a.shape[0] * a.shape[1], -1).astype(np.float64)
        e = np.exp(flat - flat.max(1, keepdims=True))
        return (e / e.sum(1, keepdims=True)).reshape(a.shape).astype(np.float32)
    return onnx_model, forward, (1, 4, 8, 8), 0.0


def resize_beside_unread_gru():
    """x's rows q, then y = Resize(q, sizes = Concat(Shape(q)[0:2], [16])), nearest, beside a GRU
    of q whose Y is omitted and whose Y_h feeds nothing."""
    rng = np.random.default_rng(2)
    w, r = ((rng.standard_normal((1, 18, n)) * 0.3).astype(np.float32) for n in (8, 6))

    def onnx_model(path):
        nodes = [helper.make_node("Reshape", ["x", "rows"], ["q"]),
                 helper.make_node("GRU", ["q", "w", "r"], ["", "h"], hidden_size=6),
                 helper.make_node("Shape", ["q"], ["s"]), helper.make_node("Slice", ["s", "zero", "two"], ["lead"]),
                 helper.make_node("Concat", ["lead", "wide"], ["sizes"], axis=0),
                 helper.make_node("Resize", ["q", "", "", "sizes"], ["y"], mode="nearest")]
        inits = [const("rows", [32, 1, 8], np.int64), const("w", w), const("r", r), const("zero", [0], np.int64),
                 const("two", [2], np.int64), const("wide", [16], np.int64)]
        return model(path, nodes, inits, [1, 4, 8, 8])

    def forward(x):
        return x.reshape(32, 1, 8).repeat(2, axis=2)
    return onnx_model, forward, (1, 4, 8, 8), 0.0


def grid_offsets(dtype, as_node):
    """A grid decoder exported without a dtype, as torch 1.13 writes `x + (torch.arange(8) + 0.5)`: x
    Cast to `dtype`, then Add the offsets 0.5 ... 7.5 (a Constant node, or an initializer, of `dtype`)
    and Add 1 of `dtype` again: both inputs of each Add are `dtype`."""
    def onnx_model(path):
        to = TensorProto.DOUBLE if dtype == np.float64 else TensorProto.FLOAT16
        held = [const("grid", np.arange(8) + 0.5, dtype), const("one", 1.0, dtype)]
        nodes = [helper.make_node("Cast", ["x"], ["xd"], to=to), helper.make_node("Add", ["xd", "grid"], ["a"]),
                 helper.make_node("Add", ["a", "one"], ["y"])]
        if as_node:
            nodes[1:1] = [helper.make_node("Constant", [], [t.name], value=t) for t in held]
        return model(path, nodes, [] if as_node else held, [1, 4, 8, 8])

    def forward(x):
        return (x.astype(dtype) + (np.arange(8) + 0.5).astype(dtype) + dtype(1)).astype(np.float32)
    return onnx_model, forward, (1, 4, 8, 8), 0.0


CASES = {
    "Pad 0, then a 3x3 MaxPool of negative values": pad_pool(None, "constant", 3, 1),
    "Pad 0, then a GlobalMaxPool of negative values": pad_pool(None, "constant", 0, 1, "GlobalMaxPool"),
    "Relu, Pad 0, then a 3x3 MaxPool": pad_pool("Relu", "constant", 3, 1, shift=0.0),
    "reflect Pad 2, then a 3x3 MaxPool": pad_pool(None, "reflect", 3, 2),
    "reflect Pad 2, then a 5x5 MaxPool": pad_pool(None, "reflect", 5, 2),
    "MatMul, then ReduceMean over every axis of a batch of two": mean_of_product(),
    "Softmax axis -2 at opset 11 after a computed Reshape and an AveragePool": softmax_opset11(True),
    "Softmax axis -2 at opset 11 on a branch that feeds no output": softmax_opset11(False),
    "Resize to sizes from Shape beside a GRU of omitted Y that feeds nothing": resize_beside_unread_gru(),
    "float64 grid offsets as Constant nodes": grid_offsets(np.float64, as_node=True),
    "float64 grid offsets as initializers": grid_offsets(np.float64, as_node=False),
    "float16 grid offsets as Constant nodes": grid_offsets(np.float16, as_node=True),
}


@pytest.mark.parametrize("fixture", CASES.values(), ids=CASES.keys())
def test_a_float_build_computes_what_the_model_does(tmp_path, fixture):
    onnx_model, forward, shape, shift = fixture
    x = (np.random.default_rng(0).standard_normal(shape) + shift).astype(np.float32)
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP) == 0  # at the default optimization_level, 3
    assert vexa.load_onnx(model=onnx_model(tmp_path / "model.onnx")) == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    (y,) = vexa.inference(inputs=[x], data_format="nchw")
    vexa.release()
    want = forward(x)
    assert y.shape == want.shape
    assert np.allclose(y, want, atol=1e-2, rtol=1e-2), float(np.abs(y - want).max())
