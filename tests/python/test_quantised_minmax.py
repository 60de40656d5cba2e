"""Valid models whose w8a8 build computes what plain min/max quantisation computes (every
activation, the output too, fake-quantised by the range its calibration measured, here in
numpy): a ScatterND whose updates are computed from its own data, dilated Convs whose kernel
spans about their input or more, divisions whose denominator is quantised to zero, with an
eps in the float model that keeps it from zero, a cubic Resize, a saturated Tanh, ReduceL2
over channels of unlike scales, Pads by a value outside their input's range after an average
and Tanh below its window. The board gives the simulator's bits."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from similarity import cosine
from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

CHIP = "qz0300"


def fake(v, lo, hi):
    """v through eight bits over [min(lo, 0), max(hi, 0)] (zero point and scale as min/max
    quantisation takes them); an undefined value (0 / 0) is stored as 0."""
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = (hi - lo) / 255 or 1.0
    zp = np.round(-lo / scale)
    q = np.clip(np.round(np.where(np.isnan(v), 0.0, v) / scale) + zp, 0, 255)
    return ((q - zp) * scale).astype(np.float32)


def minmax_baseline(forward, calibration, x):
    """forward(x, q) with every activation q(name, value) fake-quantised by the range that the
    calibration samples gave it."""
    ranges = {}

    def measure(name, v):
        lo, hi = float(np.nanmin(v)), float(np.nanmax(v))
        old = ranges.get(name, (lo, hi))
        ranges[name] = (min(old[0], lo), max(old[1], hi))
        return v

    for sample in calibration:
        forward(sample, measure)
    return forward(x, lambda name, v: fake(v, *ranges[name]))


def model(path, nodes, inits, shape):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return str(path)


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype), name)


# ---- the fixtures: (ONNX model written into a folder, the same in numpy) ---------------------

def celu(x):
    return np.where(x > 0, x, np.expm1(np.minimum(x, 0))).astype(np.float32)


def scatter(updates):
    """d = Celu(x); rows 0 and 2 of d[0] written with updates computed from rows 1 and 3 (a
    slice assigned in place from the tensor's own values)."""
    ops = {"double": ("Mul", lambda g: 2 * g), "negated": ("Neg", lambda g: -g),
           "sigmoid": ("Sigmoid", lambda g: 1 / (1 + np.exp(-g)))}
    op, of = ops[updates]

    def onnx_model(path):
        nodes = [helper.make_node("Celu", ["x"], ["d"]), helper.make_node("GatherND", ["d", "gi"], ["g"]),
                 helper.make_node(op, ["g", "two"] if op == "Mul" else ["g"], ["u"]),
                 helper.make_node("ScatterND", ["d", "si", "u"], ["y"])]
        inits = [const("gi", [[0, 1], [0, 3]], np.int64), const("si", [[0, 0], [0, 2]], np.int64), const("two", 2.0)]
        return model(path, nodes, inits, [1, 4, 8, 8])

    def forward(x, q):
        d = q("d", celu(q("x", x)))
        u = q("u", of(q("g", d[0, [1, 3]])).astype(np.float32))
        y = d.copy()
        y[0, [0, 2]] = u
        return q("y", y)
    return onnx_model, forward, (1, 4, 8, 8)


def box_decode():
    """s = Sigmoid(x) over [1, 3, 16, 9]; its first two columns written over in place with
    (s * 2 - 0.5 + grid) * 8, as a detector's head decodes boxes: the rows written reach about
    a hundred times the probabilities they sit beside."""
    grid = np.arange(16, dtype=np.float32).reshape(1, 1, 16, 1)
    idx = np.stack(np.meshgrid(np.arange(3), np.arange(16), np.arange(2), indexing="ij"), -1)
    idx = np.concatenate([np.zeros(idx.shape[:-1] + (1,), np.int64), idx], -1)[None]

    def onnx_model(path):
        nodes = [helper.make_node("Sigmoid", ["x"], ["s"]),
                 helper.make_node("Slice", ["s", "starts", "ends", "axes"], ["v"]),
                 helper.make_node("Mul", ["v", "two"], ["m"]), helper.make_node("Add", ["m", "off"], ["a"]),
                 helper.make_node("Mul", ["a", "stride"], ["u"]),
                 helper.make_node("ScatterND", ["s", "idx", "u"], ["y"])]
        inits = [const("starts", [0], np.int64), const("ends", [2], np.int64), const("axes", [3], np.int64),
                 const("two", 2.0), const("off", grid - 0.5), const("stride", 8.0), const("idx", idx, np.int64)]
        return model(path, nodes, inits, [1, 3, 16, 9])

    def forward(x, q):
        s = q("s", (1 / (1 + np.exp(-q("x", x)))).astype(np.float32))
        a = q("a", q("m", s[..., :2] * 2) + grid - 0.5)
        y = s.copy()
        y[..., :2] = q("u", a * 8)
        return q("y", y)
    return onnx_model, forward, (1, 3, 16, 9)


def conv2d(x, w, dilation, pad, stride):
    xp = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    k = w.shape[2]
    oh = (xp.shape[2] - dilation * (k - 1) - 1) // stride + 1
    ow = (xp.shape[3] - dilation * (k - 1) - 1) // stride + 1
    y = np.zeros((x.shape[0], w.shape[0], oh, ow), np.float64)
    for ky in range(k):
        for kx in range(k):
            patch = xp[:, :, ky * dilation::stride, kx * dilation::stride][:, :, :oh, :ow]
            y += np.einsum("nchw,mc->nmhw", patch, w[:, :, ky, kx])
    return y.astype(np.float32)


def dilated(hw, k, dilation, pad, stride=1):
    """A Conv of 8 to 24 channels, random weights, whose dilated kernel spans its input."""
    rng = np.random.default_rng(1)
    w = (rng.standard_normal((24, 8, k, k)) * 0.2).astype(np.float32)
    b = (rng.standard_normal(24) * 0.1).astype(np.float32)

    def onnx_model(path):
        node = helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[k, k], dilations=[dilation] * 2,
                                pads=[pad] * 4, strides=[stride] * 2)
        return model(path, [node], [const("w", w), const("b", b)], [1, 8, *hw])

    def forward(x, q):
        return q("y", conv2d(q("x", x), w, dilation, pad, stride) + b[:, None, None])
    return onnx_model, forward, (1, 8, *hw)


def relu_ratio():
    """Relu(x) / (Relu(x) + 1e-5): 0 wherever x is at most 0."""
    def onnx_model(path):
        nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Add", ["r", "eps"], ["d"]),
                 helper.make_node("Div", ["r", "d"], ["y"])]
        return model(path, nodes, [const("eps", 1e-5)], [1, 8, 8, 8])

    def forward(x, q):
        r = q("r", np.maximum(q("x", x), 0))
        with np.errstate(invalid="ignore", divide="ignore"):
            return q("y", r / q("d", r + np.float32(1e-5)))
    return onnx_model, forward, (1, 8, 8, 8)


def padded_norm():
    """x padded by 2, then x / (||x|| over the channels + 1e-6): the padding's rows are 0."""
    def onnx_model(path):
        nodes = [helper.make_node("Pad", ["x", "pads"], ["p"]), helper.make_node("Mul", ["p", "p"], ["sq"]),
                 helper.make_node("ReduceSum", ["sq", "axes"], ["s"], keepdims=1), helper.make_node("Sqrt", ["s"], ["n"]),
                 helper.make_node("Add", ["n", "eps"], ["d"]), helper.make_node("Div", ["p", "d"], ["y"])]
        inits = [const("pads", [0, 0, 2, 2, 0, 0, 2, 2], np.int64), const("axes", [1], np.int64), const("eps", 1e-6)]
        return model(path, nodes, inits, [1, 8, 8, 8])

    def forward(x, q):
        p = q("p", np.pad(q("x", x), ((0, 0), (0, 0), (2, 2), (2, 2))))
        n = q("n", np.sqrt(q("s", q("sq", p * p).sum(axis=1, keepdims=True))))
        with np.errstate(invalid="ignore", divide="ignore"):
            return q("y", p / q("d", n + np.float32(1e-6)))
    return onnx_model, forward, (1, 8, 8, 8)


def scatter_whole():
    """d written over in whole by -Sigmoid(d): the output holds the updates alone, in [-1, 0],
    though the data spans about [-30, 30]."""
    def onnx_model(path):
        nodes = [helper.make_node("Sigmoid", ["x"], ["s"]), helper.make_node("Mul", ["s", "minus"], ["u"]),
                 helper.make_node("ScatterND", ["x", "idx", "u"], ["y"])]
        return model(path, nodes, [const("minus", -1.0), const("idx", [[0]], np.int64)], [1, 4, 8, 8])

    def forward(x, q):
        s = q("s", 1 / (1 + np.exp(-q("x", x))))
        return q("y", q("u", -s).astype(np.float32))
    return onnx_model, forward, (1, 4, 8, 8), 8.0


def cubic_weights(n, scale, a=-0.75):
    """The [n * scale, n] weights of a cubic Resize along one axis (half_pixel, taps clamped at
    the edges)."""
    m = int(np.floor(n * scale))
    w = np.zeros((m, n))
    for o in range(m):
        xs = (o + 0.5) / scale - 0.5
        b = int(np.floor(xs))
        r = xs - b
        taps = [((a * (r + 1) - 5 * a) * (r + 1) + 8 * a) * (r + 1) - 4 * a, ((a + 2) * r - (a + 3)) * r * r + 1,
                ((a + 2) * (1 - r) - (a + 3)) * (1 - r) ** 2 + 1,
                ((a * (2 - r) - 5 * a) * (2 - r) + 8 * a) * (2 - r) - 4 * a]
        for k, c in enumerate(taps if r else [0, 1, 0, 0]):
            w[o, min(max(b - 1 + k, 0), n - 1)] += c
    return w


def cubic_after_relu():
    """Relu, then a cubic Resize by 2: the cubic overshoots below 0 beside the steps of its input."""
    hw = cubic_weights(8, 2.0)

    def onnx_model(path):
        nodes = [helper.make_node("Relu", ["x"], ["r"]),
                 helper.make_node("Resize", ["r", "", "scales"], ["y"], mode="cubic")]
        return model(path, nodes, [const("scales", [1, 1, 2, 2])], [1, 4, 8, 8])

    def forward(x, q):
        r = q("r", np.maximum(q("x", x), 0))
        return q("y", np.einsum("oh,nchw,pw->ncop", hw, r, hw).astype(np.float32))
    return onnx_model, forward, (1, 4, 8, 8)


def l2_norm(axes, keepdims=1):
    """ReduceL2 of eight channels whose scales span 30 times."""
    def onnx_model(path):
        node = helper.make_node("ReduceL2", ["x"], ["y"], axes=axes, keepdims=keepdims)
        return model(path, [node], [], [1, 8, 8, 8])

    def forward(x, q):
        return q("y", np.sqrt((q("x", x).astype(np.float64) ** 2).sum(axis=tuple(axes), keepdims=bool(keepdims)))
                 .astype(np.float32))
    return onnx_model, forward, (1, 8, 8, 8), np.geomspace(1, 30, 8).reshape(1, 8, 1, 1) / 8


def halved(x):
    """The 2 x 2 means of x: AveragePool 2 x 2 of stride 2, and a linear Resize by 0.5 (the
    half-pixel taps of each output sit halfway between two inputs on either axis)."""
    n, c, h, w = x.shape
    return x.reshape(n, c, h // 2, 2, w // 2, 2).mean((3, 5), dtype=np.float64).astype(np.float32)


def padded(x, value):
    return np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)), constant_values=value).astype(np.float32)


def pad_after(halving, value):
    """x halved by `halving` (AveragePool, a linear Resize by scales, or by sizes computed from
    Shape), then Pad 1 by a constant `value`, or by one a Where computes ("where": the input's
    largest value less 5 where it passes 0.5)."""
    def onnx_model(path):
        inits = [const("pads", [0, 0, 1, 1, 0, 0, 1, 1], np.int64)]
        if halving == "AveragePool":
            nodes = [helper.make_node("AveragePool", ["x"], ["h"], kernel_shape=[2, 2], strides=[2, 2])]
        elif halving == "scales":
            nodes = [helper.make_node("Resize", ["x", "", "scales"], ["h"], mode="linear")]
            inits.append(const("scales", [1, 1, 0.5, 0.5]))
        else:
            nodes = [helper.make_node("Shape", ["x"], ["s"]), helper.make_node("Slice", ["s", "zero", "two"], ["lead"]),
                     helper.make_node("Concat", ["lead", "hw"], ["sizes"], axis=0),
                     helper.make_node("Resize", ["x", "", "", "sizes"], ["h"], mode="linear")]
            inits += [const("zero", [0], np.int64), const("two", [2], np.int64), const("hw", [8, 8], np.int64)]
        if value == "where":
            nodes += [helper.make_node("ReduceMax", ["x"], ["m"], keepdims=0),
                      helper.make_node("Greater", ["m", "half"], ["g"]), helper.make_node("Sub", ["m", "five"], ["l"]),
                      helper.make_node("Where", ["g", "l", "m"], ["v"])]
            inits += [const("half", 0.5), const("five", 5.0)]
        else:
            inits.append(const("v", value))
        nodes.append(helper.make_node("Pad", ["h", "pads", "v"], ["y"]))
        return model(path, nodes, inits, [1, 3, 16, 16])

    def forward(x, q):
        x = q("x", x)
        v = value
        if value == "where":
            m = x.max()
            v = q("v", np.float32(m - 5 if m > 0.5 else m))
        return q("y", padded(q("h", halved(x)), v))
    return onnx_model, forward, (1, 3, 16, 16), lambda rng, shape: rng.random(shape)


def pad_in_a_chain():
    """Sigmoid, AveragePool, Transpose, Pad 1.5, Reshape, Add 1: the pad value reaches the
    tensors below the Pad through the layout nodes."""
    def onnx_model(path):
        nodes = [helper.make_node("Sigmoid", ["x"], ["s"]),
                 helper.make_node("AveragePool", ["s"], ["a"], kernel_shape=[2, 2], strides=[2, 2]),
                 helper.make_node("Transpose", ["a"], ["t"], perm=[0, 1, 3, 2]),
                 helper.make_node("Pad", ["t", "pads", "v"], ["p"]), helper.make_node("Reshape", ["p", "flat"], ["r"]),
                 helper.make_node("Add", ["r", "one"], ["y"])]
        inits = [const("pads", [0, 0, 1, 1, 0, 0, 1, 1], np.int64), const("v", 1.5), const("flat", [1, -1], np.int64),
                 const("one", 1.0)]
        return model(path, nodes, inits, [1, 4, 8, 8])

    def forward(x, q):
        s = q("s", (1 / (1 + np.exp(-q("x", x)))).astype(np.float32))
        t = q("t", q("a", halved(s)).transpose(0, 1, 3, 2))
        r = q("r", q("p", padded(t, 1.5)).reshape(1, -1))
        return q("y", r + 1)
    return onnx_model, forward, (1, 4, 8, 8)


def tanh_below():
    """1 + Tanh(x) over x in [-10.4, -1.4]: the Tanh's window cut at its low end alone, its
    output of one sign (steps of 1 / 255)."""
    def onnx_model(path):
        nodes = [helper.make_node("Tanh", ["x"], ["t"]), helper.make_node("Add", ["t", "one"], ["y"])]
        return model(path, nodes, [const("one", 1.0)], [1, 64])

    def forward(x, q):
        return q("y", q("t", np.tanh(q("x", x))) + 1)
    return onnx_model, forward, (1, 64), lambda rng, shape: rng.uniform(-10.4, -1.4, shape)


def log_softmax_tanh():
    """L = LogSoftmax(x), then L * (1 + Tanh(L + L)): the Tanh's input almost wholly below its
    window."""
    def onnx_model(path):
        nodes = [helper.make_node("LogSoftmax", ["x"], ["l"], axis=-1), helper.make_node("Add", ["l", "l"], ["d"]),
                 helper.make_node("Tanh", ["d"], ["t"]), helper.make_node("Add", ["t", "one"], ["a"]),
                 helper.make_node("Mul", ["l", "a"], ["y"])]
        return model(path, nodes, [const("one", 1.0)], [1, 4, 16])

    def forward(x, q):
        x = q("x", x).astype(np.float64)
        lse = x.max(-1, keepdims=True) + np.log(np.exp(x - x.max(-1, keepdims=True)).sum(-1, keepdims=True))
        lsm = q("l", (x - lse).astype(np.float32))
        return q("y", lsm * q("a", q("t", np.tanh(q("d", lsm + lsm))) + 1))
    return onnx_model, forward, (1, 4, 16), 3.0


# id: fixture, how far below the baseline's cosine to the float model the build may be
CASES = {
    "ScatterND of doubled rows": (scatter("double"), 1e-3),
    "ScatterND of negated rows": (scatter("negated"), 1e-3),
    "ScatterND of Sigmoid rows": (scatter("sigmoid"), 1e-3),
    "Conv 8 x 8, kernel 5, dilation 2, pads 4": (dilated((8, 8), 5, 2, 4), 1e-3),
    "Conv 11 x 12, kernel 7, dilation 2, pads 6": (dilated((11, 12), 7, 2, 6), 1e-3),
    "Conv 16 x 16, kernel 7, dilation 3, pads 9, stride 2": (dilated((16, 16), 7, 3, 9, 2), 1e-3),
    "Relu(x) / (Relu(x) + eps)": (relu_ratio(), 1e-2),
    "padded x / (norm + eps)": (padded_norm(), 1e-2),
    "ScatterND over its whole data of -Sigmoid(data)": (scatter_whole(), 1e-3),
    "ScatterND decoding boxes in place over a Sigmoid": (box_decode(), 1e-3),
    "cubic Resize by 2 after a Relu": (cubic_after_relu(), 1e-3),
    "ReduceL2 over the height and width, channels 30 times apart": (l2_norm([2, 3]), 1e-3),
    "ReduceL2 over the width, dropped": (l2_norm([3], 0), 1e-3),
    "ReduceL2 over the channels": (l2_norm([1]), 1e-3),
    "AveragePool, Pad -0.5 over pictures in [0, 1]": (pad_after("AveragePool", -0.5), 1e-3),
    "AveragePool, Pad 1.5 over pictures in [0, 1]": (pad_after("AveragePool", 1.5), 1e-3),
    "linear Resize by scales, Pad -0.5": (pad_after("scales", -0.5), 1e-3),
    "linear Resize to sizes from Shape, Pad -0.5": (pad_after("sizes", -0.5), 1e-3),
    "AveragePool, Pad by a value a Where computes": (pad_after("AveragePool", "where"), 1e-3),
    "Sigmoid, AveragePool, Transpose, Pad 1.5, Reshape, Add": (pad_in_a_chain(), 1e-3),
    "1 + Tanh below its window": (tanh_below(), 1e-3),
    "LogSoftmax times 1 + Tanh of its double": (log_softmax_tanh(), 1e-3),
}


def w8a8_run(folder, monkeypatch, model_path, calibration, x):
    """The w8a8 build of the model calibrated on `calibration`, run on `x`: the simulator's
    output, the same values on the board (integer outputs come from it as float32)."""
    for i, sample in enumerate(calibration):
        np.save(folder / f"{i}.npy", sample)
    (folder / "dataset.txt").write_text("".join(f"{i}.npy\n" for i in range(len(calibration))))
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP) == 0
    assert vexa.load_onnx(model=model_path) == 0
    assert vexa.build(do_quantization=True, dataset=str(folder / "dataset.txt")) == 0
    assert vexa.init_runtime() == 0
    (y,) = vexa.inference(inputs=[x], data_format="nchw")
    if LINUX_X86:
        monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", CHIP)
        assert vexa.init_runtime(target=CHIP) == 0
        (on_board,) = vexa.inference(inputs=[x], data_format="nchw")
        assert on_board.tobytes() == y.tobytes() if y.dtype == on_board.dtype else np.array_equal(on_board, y)
    vexa.release()
    return y


@pytest.mark.parametrize("fixture, below", CASES.values(), ids=CASES.keys())
def test_a_w8a8_build_computes_as_minmax_quantisation(tmp_path, monkeypatch, fixture, below):
    onnx_model, forward, shape, *draw = fixture
    # How the inputs are drawn: the scale of normal draws (a number or one per channel), or a
    # function of the generator and the shape.
    draw = draw[0] if draw else 1.0
    if not callable(draw):
        draw = (lambda scale: lambda rng, shape: rng.standard_normal(shape) * scale)(draw)
    rng = np.random.default_rng(0)
    calibration = [draw(rng, shape).astype(np.float32) for _ in range(4)]
    x = draw(rng, shape).astype(np.float32)
    y = w8a8_run(tmp_path, monkeypatch, onnx_model(tmp_path / "model.onnx"), calibration, x)

    with np.errstate(invalid="ignore", divide="ignore"):
        want = forward(x, lambda name, v: v)
    assert np.isfinite(y).all()
    baseline = cosine(minmax_baseline(forward, calibration, x), want)
    assert cosine(y, want) >= baseline - below


def test_one_plus_a_saturated_tanh_is_zero(tmp_path, monkeypatch):
    """1 + Tanh(x), calibrated up to tanh(3.03) = 0.9953: at x far below 0 the float model gives
    0, as min/max quantisation does, since -1 is a level of Tanh's grid."""
    def onnx_model(path):
        nodes = [helper.make_node("Tanh", ["x"], ["t"]), helper.make_node("Add", ["t", "one"], ["y"])]
        return model(path, nodes, [const("one", 1.0)], [1, 64])

    rng = np.random.default_rng(0)
    calibration = [np.concatenate([[-20.0, 3.03], rng.uniform(-20, 3.03, 62)]).astype(np.float32)[None]
                   for _ in range(4)]
    x = np.linspace(-12, 3, 64, dtype=np.float32)[None]
    y = w8a8_run(tmp_path, monkeypatch, onnx_model(tmp_path / "model.onnx"), calibration, x)
    saturated = x < -4
    assert saturated.sum() > 30 and np.all(y[saturated] == 0), y[saturated]
    assert cosine(y, 1 + np.tanh(x)) >= cosine(minmax_baseline(lambda v, q: q("y", q("t", np.tanh(q("x", v))) + 1),
                                                               calibration, x), 1 + np.tanh(x)) - 1e-3


def test_a_cast_to_integers_of_whole_numbers_gives_the_float_models_integers(tmp_path, monkeypatch):
    """Cast(Cast(x, float) * 3, int32) of an int32 x: the product's whole numbers on unit steps
    reach the Cast as themselves, where int8 steps of about a third would hold 6 as 5.99 and
    truncate it to 5."""
    def onnx_model(path):
        nodes = [helper.make_node("Cast", ["x"], ["f"], to=TensorProto.FLOAT),
                 helper.make_node("Mul", ["f", "three"], ["m"]),
                 helper.make_node("Cast", ["m"], ["y"], to=TensorProto.INT32)]
        graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.INT32, [1, 64])],
                                  [helper.make_tensor_value_info("y", TensorProto.INT32, None)], [const("three", 3.0)])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
        return str(path)

    rng = np.random.default_rng(0)
    calibration = [np.concatenate([[-15, 14], rng.integers(-15, 15, 62)]).astype(np.int32)[None] for _ in range(4)]
    x = rng.integers(-15, 15, (1, 64)).astype(np.int32)
    y = w8a8_run(tmp_path, monkeypatch, onnx_model(tmp_path / "model.onnx"), calibration, x)
    assert np.array_equal(y, x * 3)
