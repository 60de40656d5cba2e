"""A scalar affine after a HardSwish (a Mul and an Add of constants, which the build makes a
BatchNormalization) whose calibrated output range is the exact image of its input's: rounded
from the HardSwish's int8 codes, every element of the affine's output would take the same
fraction of a step (the fixture's bias is 0.45 of a step past a whole one), which the global
average pool and the gate of a squeeze-excite block pass on. Computed from the HardSwish's
unrounded value, the affine rounds each element apart: the per-channel mean error against the
float model stays a small part of a step, on every chip and data type, the board giving the
simulator's bits. Only the elements whose HardSwish is exactly 0 (inputs at or below -3) all
meet the affine's bias alone and still take its rounding."""

import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

C, HW, SCALE, FRACTION = 8, 16, 0.5, 0.45


def hardswish(x):
    return x * np.clip(x + 3, 0, 6) / 6


def float_model(x, w, wb, a, b, gates):
    """The affine's output y, the gated output, in float64, and per channel the share of
    elements whose HardSwish is 0."""
    c = np.einsum("oc,nchw->nohw", w, x) + wb[None, :, None, None]
    h = hardswish(c)
    y = a * h + b
    g1, g1b, g2, g2b = gates
    s = np.maximum(np.einsum("oc,nc->no", g1, y.mean((2, 3))) + g1b, 0)
    gate = np.clip((np.einsum("oc,nc->no", g2, s) + g2b) / 6 + 0.5, 0, 1)
    return y, y * gate[:, :, None, None], (h == 0).mean((0, 2, 3))


def fixture(folder):
    """The model (Conv 1x1, HardSwish, scalar Mul and Add, then a squeeze-excite gate), its
    dataset of 8 inputs, a test input and the float model's affine output on it. The bias is
    chosen so that b / step = 6 + FRACTION for the step the calibration gives the affine's output."""
    rng = np.random.default_rng(4)
    w, wb = rng.normal(0, 0.8, (C, 3)), rng.normal(0, 0.5, C)
    gates = (rng.normal(0, 0.5, (4, C)), rng.normal(0, 0.1, 4), rng.normal(0, 0.5, (C, 4)), rng.normal(0, 0.1, C))
    calib = [rng.standard_normal((1, 3, HW, HW)).astype(np.float32) for _ in range(8)]
    test = rng.standard_normal((1, 3, HW, HW)).astype(np.float32)
    h = np.concatenate([hardswish(np.einsum("oc,nchw->nohw", w, x) + wb[None, :, None, None]) for x in calib])
    step = SCALE * (max(h.max(), 0) - min(h.min(), 0)) / 255  # the exact image of the input's step
    b = step * (6 + FRACTION)
    assert SCALE * h.min() + b < 0 < SCALE * h.max() + b  # the image holds 0: no widening
    f32 = lambda v: numpy_helper.from_array(np.asarray(v, np.float32), None)

    def const(name, v):
        t = f32(v)
        t.name = name
        return t

    nodes = [
        helper.make_node("Conv", ["x", "w", "wb"], ["c"], name="conv"),
        helper.make_node("HardSwish", ["c"], ["h"], name="hswish"),
        helper.make_node("Mul", ["h", "a"], ["m"], name="mul"),
        helper.make_node("Add", ["m", "b"], ["y"], name="add"),
        helper.make_node("GlobalAveragePool", ["y"], ["p"], name="pool"),
        helper.make_node("Conv", ["p", "g1", "g1b"], ["s1"], name="squeeze"),
        helper.make_node("Relu", ["s1"], ["s2"], name="relu"),
        helper.make_node("Conv", ["s2", "g2", "g2b"], ["s3"], name="excite"),
        helper.make_node("HardSigmoid", ["s3"], ["gate"], name="gate", alpha=1 / 6, beta=0.5),
        helper.make_node("Mul", ["y", "gate"], ["out"], name="scale"),
    ]
    inits = [const("w", w.reshape(C, 3, 1, 1)), const("wb", wb), const("a", SCALE), const("b", b),
             const("g1", gates[0].reshape(4, C, 1, 1)), const("g1b", gates[1]),
             const("g2", gates[2].reshape(C, 4, 1, 1)), const("g2b", gates[3])]
    graph = helper.make_graph(nodes, "affine_se", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, HW, HW])],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, C, HW, HW]),
                               helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, C, HW, HW])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])
    model.ir_version = 8
    path = os.path.join(folder, "affine_se.onnx")
    onnx.save(model, path)
    lines = []
    for i, x in enumerate(calib):
        np.save(os.path.join(folder, f"c{i}.npy"), x)
        lines.append(f"c{i}.npy")
    with open(os.path.join(folder, "dataset.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    y, out, zeros = float_model(test.astype(np.float64), w, wb, SCALE, b, gates)
    return path, os.path.join(folder, "dataset.txt"), test, y, out, zeros, step


ROWS = [("qz0100", "w8a8"), ("qz0210", "w8a8"), ("qz0300", "w8a8"), ("qz0400", "w8a8"), ("qy0110", "w8a8"),
        ("qy0120", "w8a8"), ("qz0300", "w16a16i"), ("qz0210", "w8a16"), ("qy0110", "w16a16i_dfp")]


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("chip,dtype", ROWS, ids=[f"{c}-{d}" for c, d in ROWS])
def test_the_affine_after_a_hardswish_rounds_each_element_apart(chip, dtype, tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", chip)
    monkeypatch.chdir(tmp_path)
    path, dataset, test, y_float, out_float, zeros, step = fixture(str(tmp_path))
    vexa = VEXA()
    assert vexa.config(target_platform=chip, mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]],
                       quantized_dtype=dtype) == 0
    assert vexa.load_onnx(model=path) == 0
    assert vexa.build(do_quantization=True, dataset=dataset) == 0
    assert vexa.init_runtime() == 0
    simulated = vexa.inference([test], data_format="nchw")
    if chip != "qz0100":  # the toolkit runs no board of that chip
        assert vexa.init_runtime(target=chip) == 0
        on_board = vexa.inference([test], data_format="nchw")
        for s, g in zip(simulated, on_board):
            np.testing.assert_array_equal(g, s)
    vexa.release()
    out, y = simulated
    if dtype == "w8a8":  # the steps of the fixture's bias; the wider types' steps are finer still
        codes = (y.astype(np.float64) - y.min()) / step
        assert np.abs(codes - np.round(codes)).max() < 1e-3  # y holds the output's int8 codes
        # Per channel, in steps: from the HardSwish's int8 codes -0.38 to -0.47 on every channel
        # (the bias's -0.45 and the codes' own errors); from its unrounded value the zeros' share of
        # -0.45 and the noise of a mean of 256 roundings.
        mean_error = ((y - y_float) / step).mean((0, 2, 3))
        assert (np.abs(mean_error) < FRACTION * zeros + 0.06).all(), (mean_error, zeros)
        assert zeros.max() > 0.2  # a channel whose zeros show
        pooled = (out.astype(np.float64) - out_float).mean((0, 2, 3)) / step
        assert np.abs(pooled).max() < 0.1, pooled
    else:
        assert np.abs((y - y_float).mean((0, 2, 3))).max() < 0.1 * step
