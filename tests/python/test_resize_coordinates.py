"""A Resize built for the chip computes on the simulator what the operator defines: the source
coordinates of align_corners and pytorch_half_pixel read the output's length, also where the
input's length times the scale is no whole number, in float and w8a8 builds."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from vexa.api import VEXA


def source(coord, x, scale, n, out):
    """Source coordinates of output positions x on an axis of n elements resized to out."""
    if coord == "half_pixel":
        return (x + 0.5) / scale - 0.5
    if coord == "pytorch_half_pixel":
        return (x + 0.5) / scale - 0.5 if out > 1 else np.zeros_like(x)
    assert coord == "align_corners"
    return x * (n - 1) / (out - 1) if out > 1 else np.zeros_like(x)


def taps(mode, xs):
    """Input positions (before clamping to the axis) and weights of source coordinates xs."""
    f = np.floor(xs)
    if mode == "nearest":  # round_prefer_floor
        return [(np.where(xs - f == 0.5, f, np.round(xs)), np.ones_like(xs))]
    if mode == "linear":
        return [(f, 1 - (xs - f)), (f + 1, xs - f)]
    assert mode == "cubic"  # Keys' kernel, A = -0.75

    def keys(t, a=-0.75):
        t = np.abs(t)
        return np.where(t <= 1, ((a + 2) * t - (a + 3)) * t * t + 1,
                        np.where(t < 2, ((a * t - 5 * a) * t + 8 * a) * t - 4 * a, 0))
    return [(f + k, keys(xs - (f + k))) for k in (-1, 0, 1, 2)]


def resize_reference(x, out_shape, scales, mode, coord):
    """x resized one axis after the other; positions past an edge read the edge element."""
    y = x.astype(np.float64)
    for axis, (n, out, scale) in enumerate(zip(x.shape, out_shape, scales)):
        xs = source(coord, np.arange(out, dtype=np.float64), scale, n, out)
        moved = np.moveaxis(y, axis, -1)
        y = np.moveaxis(sum(w * moved[..., np.clip(i, 0, n - 1).astype(np.int64)] for i, w in taps(mode, xs)),
                        -1, axis)
    return y


def resize_model(path, shape, mode, coord, opset, scales=None, sizes=None):
    """x -> Resize (by constant scales or sizes) -> y, the output without a declared shape."""
    inits = [numpy_helper.from_array(np.zeros(0, np.float32), "roi")]
    inputs = ["x", "roi", "scales"]
    inits.append(numpy_helper.from_array(np.array(scales if sizes is None else [], np.float32), "scales"))
    if sizes is not None:
        inits.append(numpy_helper.from_array(np.array(sizes, np.int64), "sizes"))
        inputs.append("sizes")
    node = helper.make_node("Resize", inputs, ["y"], name="resize", mode=mode, coordinate_transformation_mode=coord)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]), str(path))
    return str(path)


# id: mode, coordinate mode, input shape, scales (None: by sizes), output height and width, opset
CASES = {
    "linear 19 x 16 by 0.5": ("linear", "align_corners", [1, 3, 19, 16], 0.5, (9, 8), 13),
    "linear 19 x 16 by 0.5 at opset 11": ("linear", "align_corners", [1, 3, 19, 16], 0.5, (9, 8), 11),
    "linear 5 x 5 by 0.5": ("linear", "align_corners", [1, 3, 5, 5], 0.5, (2, 2), 13),
    "linear 19 x 16 by 1.5": ("linear", "align_corners", [1, 3, 19, 16], 1.5, (28, 24), 13),
    "nearest 7 x 7 by 1.5": ("nearest", "align_corners", [1, 3, 7, 7], 1.5, (10, 10), 11),
    "cubic 19 x 16 by 0.5": ("cubic", "align_corners", [1, 3, 19, 16], 0.5, (9, 8), 13),
    "pytorch_half_pixel 3 x 16 by 0.5 to one row": ("linear", "pytorch_half_pixel", [1, 3, 3, 16], 0.5, (1, 8), 13),
    "linear 19 x 16 by sizes 9 x 8": ("linear", "align_corners", [1, 3, 19, 16], None, (9, 8), 13),
    "half_pixel 19 x 16 by 0.5": ("linear", "half_pixel", [1, 3, 19, 16], 0.5, (9, 8), 13),
}


def built(tmp_path, model, x, quantised):
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=model) == 0
    dataset = None
    if quantised:
        np.save(tmp_path / "x.npy", x)
        (tmp_path / "dataset.txt").write_text("x.npy\n")
        dataset = str(tmp_path / "dataset.txt")
    assert vexa.build(do_quantization=quantised, dataset=dataset) == 0
    assert vexa.init_runtime() == 0
    y = vexa.inference(inputs=[x], data_format="nchw")
    vexa.release()
    return y


@pytest.mark.parametrize("mode, coord, shape, scale, out, opset", CASES.values(), ids=CASES.keys())
def test_a_float_build_resizes_as_the_operator_defines(tmp_path, mode, coord, shape, scale, out, opset):
    full = [shape[0], shape[1], *out]
    if scale is None:
        scales = [o / n for o, n in zip(full, shape)]
        model = resize_model(tmp_path / "resize.onnx", shape, mode, coord, opset, sizes=full)
    else:
        scales = [1, 1, scale, scale]
        model = resize_model(tmp_path / "resize.onnx", shape, mode, coord, opset, scales=scales)
    x = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
    (y,) = built(tmp_path, model, x, quantised=False)
    want = resize_reference(x, full, scales, mode, coord)
    assert y.shape == want.shape
    # float16 between the layers: two roundings of the largest value
    np.testing.assert_allclose(y, want, rtol=0, atol=2**-10 * np.abs(want).max())


# id: mode, coordinate mode, input shape, scale, output height and width, error bound in the
# input's int8 steps
QUANTISED = {
    # Nearest keeps its input's values, so the quantised build holds them to its step.
    "nearest 7 x 7 by 1.5": ("nearest", "align_corners", [1, 3, 7, 7], 1.5, (10, 10), 1.0),
    # An average's range is narrower than its input's: the input keeps its own, unclipped.
    "linear 16 x 16 by 0.5": ("linear", "half_pixel", [1, 3, 16, 16], 0.5, (8, 8), 1.0),
    "linear 19 x 16 by 0.5": ("linear", "align_corners", [1, 3, 19, 16], 0.5, (9, 8), 1.0),
    "cubic 16 x 16 by 0.5": ("cubic", "half_pixel", [1, 3, 16, 16], 0.5, (8, 8), 1.5),
}


@pytest.mark.parametrize("mode, coord, shape, scale, out, steps", QUANTISED.values(), ids=QUANTISED.keys())
def test_a_w8a8_build_resizes_as_the_operator_defines(tmp_path, mode, coord, shape, scale, out, steps):
    full, scales = [shape[0], shape[1], *out], [1, 1, scale, scale]
    model = resize_model(tmp_path / "resize.onnx", shape, mode, coord, 13, scales=scales)
    x = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
    (y,) = built(tmp_path, model, x, quantised=True)
    want = resize_reference(x, full, scales, mode, coord)
    step = (x.max() - x.min()) / 255
    assert y.shape == want.shape
    np.testing.assert_allclose(y, want, rtol=0, atol=steps * step)
