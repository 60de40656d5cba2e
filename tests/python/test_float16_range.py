"""float16 leaving its range: a float16 build whose outputs hold inf or NaN that float16 made
says so once per run, on the simulator and on the board alike, naming the first layer output
that left the range and the ways out; constants beyond float16 are warned of at the build.
Finite outputs computed from an inf that float16's rounding made (a later layer held inf or
NaN from it) are said once per run alike, in place of a line per tensor. Infinities of the
model's own, and overflows that no output and no later layer keeps, pass in silence. Below the
range alike: a layer output that float16 flushes to zero (its values, or its weights, below
half of float16's smallest step) or keeps with most of its digits lost is named once per run,
with the ways out; tiny weights are no constants. Every way out a warning prints, followed
literally, mends the fault it names; a constant whose overflow cannot reach an output (a fill
that a scatter overwrites, an infinity that an integer reader clips) is not warned of. A finite
input beyond the float type of the build is taken as the type's largest value, never as an
infinity, said once per run."""

import re
from functools import partial

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from hybrid_edits import hybrid_step1, hybrid_step2
from similarity import cosine
from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

SHAPE = [1, 3, 8, 8]
RUN_WARNING = re.compile(r"^W (inference|vexa_api: vexa_run): The output .* made by float16: .*$", re.M)
WAYS_OUT = ("Ways out: float_dtype='bfloat16', or, between the hybrid steps, that layer in int16 "
            "(custom_quantize_layers: {%s: int16}).")


def weight(shape, scale, seed=0):
    return (np.random.default_rng(seed).standard_normal(shape) * scale).astype(np.float32)


def big_weight():
    w = weight((4, 3, 3, 3), 0.1)
    w[0, 0, 1, 1], w[2, 1, 0, 0] = 85000.0, -85000.0
    return w


# name: (nodes, constants, output, the tensor named, what the warning says of it)
CASES = {
    "Conv": ([helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1])],
             {"w": weight((4, 3, 3, 3), 2000.0)}, "c", "'c', the output of the Conv 'conv',", r"it reached \d+"),
    "Conv and Softmax": ([helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1]),
                          helper.make_node("Softmax", ["c"], ["y"], name="soft", axis=1)],
                         {"w": weight((4, 3, 3, 3), 2000.0)}, "y", "'c', the output of the Conv 'conv',",
                         r"it reached \d+"),
    "ConvTranspose": ([helper.make_node("ConvTranspose", ["x", "w"], ["y"], name="up")],
                      {"w": weight((3, 4, 3, 3), 2000.0)}, "y", "'y', the output of the ConvTranspose 'up',",
                      r"it reached \d+"),
    "Exp": ([helper.make_node("Exp", ["x"], ["y"], name="exp")], {}, "y", "'y', the output of the Exp 'exp',",
            r"it reached [\d.e+]+"),
    "Mul by 30000": ([helper.make_node("Mul", ["x", "k"], ["y"], name="scale")],
                     {"k": np.array(30000, np.float32)}, "y", "'y', the output of the Mul 'scale',",
                     r"it reached \d+"),
    "Add 65500": ([helper.make_node("Add", ["x", "k"], ["y"], name="shift")],
                  {"k": np.array(65500, np.float32)}, "y", "'y', the output of the Add 'shift',", r"it reached \d+"),
    "weights beyond float16": ([helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1])],
                               {"w": big_weight()}, "c", "'c', the output of the Conv 'conv',",
                               r"its constant 'w' holds 85000, which float16 takes as inf"),
}


def save_model(path, nodes, constants, output, opset=13, shape=SHAPE):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info(output, TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(v, k) for k, v in constants.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


def feed():
    return np.random.default_rng(1).standard_normal(SHAPE).astype(np.float32) * 12


def loaded_engine(path, **config):
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", **config) == 0
    assert vexa.load_onnx(model=path) == 0
    return vexa


def calibration_list(tmp_path):
    """Two samples drawn as feed() draws, and their list."""
    data = tmp_path / "data"
    data.mkdir()
    for i in range(2):
        np.save(data / f"{i}.npy", np.random.default_rng(10 + i).standard_normal(SHAPE).astype(np.float32) * 12)
    (data / "list.txt").write_text("0.npy\n1.npy\n")
    return data / "list.txt"


def float_engine(path, **config):
    vexa = loaded_engine(path, **config)
    assert vexa.build(do_quantization=False) == 0
    return vexa


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", sorted(CASES))
def test_an_output_float16_made_inf_or_nan_is_named_once_per_run(tmp_path, monkeypatch, capfd, case):
    nodes, constants, output, layer, why = CASES[case]
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    capfd.readouterr()
    vexa = float_engine(save_model(tmp_path / "m.onnx", nodes, constants, output))
    built = capfd.readouterr().err
    told = re.findall(r"^W check_float16_constants: (.*)$", built, re.M)
    if case == "weights beyond float16":
        assert told == ["The constant 'w' of the Conv 'conv' holds 85000, beyond float16 (magnitudes up to 65504): "
                        "its float16 layer takes it as inf. " + WAYS_OUT % "c"]
    else:
        assert told == []
    outputs = {}
    for target in (None, "qz0300"):
        assert vexa.init_runtime(target=target) == 0
        for _ in range(2):
            outputs[target] = vexa.inference(inputs=[feed()], data_format="nchw")[0]
            lines = RUN_WARNING.findall(capfd.readouterr().err)
            assert lines == ["inference" if target is None else "vexa_api: vexa_run"], (target, lines)
    vexa.release()
    np.testing.assert_array_equal(outputs["qz0300"], outputs[None])
    out = outputs[None]
    bad = int(np.count_nonzero(~np.isfinite(out)))
    assert bad > 0
    capfd.readouterr()
    # The line itself: the output and its count, the layer, why, the ways out.
    vexa = float_engine(save_model(tmp_path / "m.onnx", nodes, constants, output))
    assert vexa.init_runtime() == 0
    vexa.inference(inputs=[feed()], data_format="nchw")
    line = re.search(r"^W inference: (.*)$", capfd.readouterr().err, re.M).group(1)
    vexa.release()
    assert line.startswith(f"The output '{output}' ({bad} of {out.size} values) holds inf or NaN made by float16: "
                           f"{layer} is the first layer output to leave the float16 range (magnitudes up to 65504): ")
    assert re.search(why, line) and line.endswith(WAYS_OUT % layer.split("'")[1])


def test_the_ways_out_keep_the_outputs_finite(tmp_path, capfd):
    nodes, constants, output, _, _ = CASES["Conv and Softmax"]
    path = save_model(tmp_path / "m.onnx", nodes, constants, output)
    vexa = float_engine(path, float_dtype="bfloat16")
    assert vexa.init_runtime() == 0
    capfd.readouterr()
    assert np.isfinite(vexa.inference(inputs=[feed()], data_format="nchw")[0]).all()
    assert not RUN_WARNING.search(capfd.readouterr().err)
    vexa.release()

    # A w8a8 build with the overflowing Conv in int16 between the hybrid steps.
    vexa = hybrid_step2(hybrid_step1(loaded_engine(path), calibration_list(tmp_path), tmp_path, "m", {"c": "int16"}))
    assert vexa.init_runtime() == 0
    capfd.readouterr()
    assert np.isfinite(vexa.inference(inputs=[feed()], data_format="nchw")[0]).all()
    assert not RUN_WARNING.search(capfd.readouterr().err)
    vexa.release()


# Finite outputs from an inf that float16 made: name: (nodes, constants, output, what the
# warning says of the first layer output to leave the range and of the later one).
SPREAD = {
    "a gate of a log power": (
        [helper.make_node("Mul", ["x", "x"], ["p"], name="square"),
         helper.make_node("Mul", ["p", "k"], ["e"], name="power"),
         helper.make_node("Log", ["e"], ["l"], name="log"),
         helper.make_node("Mul", ["l", "minus"], ["n"], name="negate"),
         helper.make_node("Add", ["n", "bias"], ["s"], name="shift"),
         helper.make_node("Sigmoid", ["s"], ["g"], name="gate"),
         helper.make_node("Mul", ["x", "g"], ["y"], name="gated")],
        {"k": np.array(1000, np.float32), "minus": np.array(-1, np.float32), "bias": np.array(14, np.float32)}, "y",
        r"'e', the output of the Mul 'power', .*: it reached [\d.e+]+, which float16 rounds to inf, and 'l', the "
        r"output of the Log 'log', computed from it, held inf or NaN\."),
}
SPREAD_WARNING = re.compile(r"^W (inference|vexa_api: vexa_run): The outputs are finite, but computed from inf or NaN "
                            r"that float16 made: (.*)$", re.M)


def qz0300_board(tmp_path, monkeypatch):
    """A virtual board of the test's own, a qz0300."""
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", sorted(SPREAD))
def test_finite_outputs_from_an_inf_float16_made_are_named_once_per_run(tmp_path, monkeypatch, capfd, case):
    nodes, constants, output, said = SPREAD[case]
    qz0300_board(tmp_path, monkeypatch)
    vexa, outputs = float_engine(save_model(tmp_path / "m.onnx", nodes, constants, output)), {}
    for target in (None, "qz0300"):
        assert vexa.init_runtime(target=target) == 0
        for _ in range(2):
            capfd.readouterr()
            outputs[target] = vexa.inference(inputs=[feed()], data_format="nchw")[0]
            err = capfd.readouterr().err
            lines = SPREAD_WARNING.findall(err)
            assert [who for who, _ in lines] == ["inference" if target is None else "vexa_api: vexa_run"], err
            assert re.search(said, lines[0][1]) and lines[0][1].endswith(" Way out: float_dtype='bfloat16'.")
            assert "is out of the float16" not in err and not RUN_WARNING.search(err)
    vexa.release()
    np.testing.assert_array_equal(outputs["qz0300"], outputs[None])
    assert np.isfinite(outputs[None]).all()
    assert cosine(outputs[None], reference(nodes, constants, output, feed())) < 0.9


# Infinities float16 did not make, and overflows no output keeps: nothing is said.
SILENT = {
    "Log of zero": ([helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Neg", ["r"], ["n"]),
                     helper.make_node("Relu", ["n"], ["z"]), helper.make_node("Log", ["z"], ["y"], name="log")],
                    {}, "y"),
    "Sigmoid after the overflow": ([helper.make_node("Mul", ["x", "k"], ["m"], name="scale"),
                                    helper.make_node("Sigmoid", ["m"], ["y"], name="squash")],
                                   {"k": np.array(30000, np.float32)}, "y"),
    "within the range": ([helper.make_node("Mul", ["x", "k"], ["y"], name="scale")],
                         {"k": np.array(100, np.float32)}, "y"),
    "a mask of -inf": ([helper.make_node("Add", ["x", "mask"], ["y"], name="masked")],
                       {"mask": np.where(np.arange(8) < 4, 0, -np.inf).astype(np.float32)}, "y"),
}


@pytest.mark.parametrize("case", sorted(SILENT))
def test_what_float16_did_not_leave_in_an_output_is_not_warned_of(tmp_path, capfd, case):
    nodes, constants, output = SILENT[case]
    capfd.readouterr()
    vexa = float_engine(save_model(tmp_path / "m.onnx", nodes, constants, output), optimization_level=2)
    assert "check_float16_constants" not in capfd.readouterr().err
    assert vexa.init_runtime() == 0
    out = vexa.inference(inputs=[feed()], data_format="nchw")[0]
    assert not RUN_WARNING.search(capfd.readouterr().err)
    assert np.isfinite(out).all() == (case not in ("Log of zero", "a mask of -inf"))
    vexa.release()


# ---- below the range ---------------------------------------------------------------------------

FADE_WARNING = re.compile(r"^W (inference|vexa_api: vexa_run): float16 (flushes|keeps) .*$", re.M)
TINY = {  # name: (nodes, constants, output, what the warning says of the layer)
    "Conv of weights up to 1.9e-8": (
        [helper.make_node("Conv", ["x", "w"], ["y"], name="conv", pads=[1, 1, 1, 1])],
        {"w": weight((4, 3, 3, 3), 1.9e-8 / 3.5)}, "y",
        r"float16 flushes 'y', the output of the Conv 'conv', to zero, the first layer output it takes so: its "
        r"constant 'w' holds magnitudes up to [\d.]+e-08, at most half of float16's smallest step \(5.96e-08\), "
        r"which its float16 layer takes as zeros\. "),
    "Conv of weights up to 1.9e-9": (
        [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1]),
         helper.make_node("Relu", ["c"], ["y"], name="relu")],
        {"w": weight((4, 3, 3, 3), 1.9e-9 / 3.5)}, "y",
        r"float16 flushes 'c', the output of the Conv 'conv', to zero, .*: its constant 'w' holds magnitudes up to "
        r"[\d.]+e-09, .*\. "),
    "a square of values near 1e-4": (
        [helper.make_node("Mul", ["x", "k"], ["a"], name="scale"), helper.make_node("Mul", ["a", "a"], ["y"],
                                                                                    name="square")],
        {"k": np.array(1e-5, np.float32)}, "y",
        r"float16 keeps 'y', the output of the Mul 'square', with most of its digits lost, the first layer output it "
        r"takes so: its largest magnitude, [\d.]+e-0\d, lies below 1.91e-06, where float16's smallest step "
        r"\(5.96e-08\) leaves at most 5 of its 11 significant bits\. "),
}


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", sorted(TINY))
def test_a_layer_output_float16_flushes_is_named_once_per_run(tmp_path, monkeypatch, capfd, case):
    nodes, constants, output, said = TINY[case]
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    path = save_model(tmp_path / "m.onnx", nodes, constants, output)
    vexa = float_engine(path)  # tiny weights are no constants: the build goes on
    for target in (None, "qz0300"):
        assert vexa.init_runtime(target=target) == 0
        for _ in range(2):
            capfd.readouterr()
            vexa.inference(inputs=[feed()], data_format="nchw")
            lines = FADE_WARNING.findall(capfd.readouterr().err)
            assert [who for who, _ in lines] == ["inference" if target is None else "vexa_api: vexa_run"], lines
    vexa.release()
    assert vexa.config(target_platform="qz0300") == 0 and vexa.load_onnx(model=path) == 0
    assert vexa.build(do_quantization=False) == 0 and vexa.init_runtime() == 0
    capfd.readouterr()
    vexa.inference(inputs=[feed()], data_format="nchw")
    line = re.search(r"^W inference: (.*)$", capfd.readouterr().err, re.M).group(1)
    vexa.release()
    layer = re.search(r"float16 \w+ '(\w+)'", line).group(1)
    assert re.match(said, line) and line.endswith(WAYS_OUT % layer), line


@pytest.mark.parametrize("case", sorted(TINY))
def test_the_ways_out_keep_what_float16_flushes(tmp_path, capfd, case):
    nodes, constants, output, _ = TINY[case]
    path = save_model(tmp_path / "m.onnx", nodes, constants, output)
    x = feed()
    want = reference(nodes, constants, output, x)
    assert np.abs(want).max() > 0
    vexa = float_engine(path, float_dtype="bfloat16")
    assert vexa.init_runtime() == 0
    capfd.readouterr()
    got = vexa.inference(inputs=[x], data_format="nchw")[0]
    assert not FADE_WARNING.search(capfd.readouterr().err)
    vexa.release()
    assert cosine(got, want) > 0.999
    # A w8a8 build: no layer is a constant, and the int8 codes hold the tiny values.
    vexa = loaded_engine(path)
    assert vexa.build(do_quantization=True, dataset=str(calibration_list(tmp_path))) == 0
    assert vexa.init_runtime() == 0
    assert cosine(vexa.inference(inputs=[x], data_format="nchw")[0], want) > 0.99
    vexa.release()


def reference(nodes, constants, output, x, **inputs):
    """The model's output in float64 on `x` (and the other `inputs`), from numpy: Conv (3x3,
    pads 1), Relu, Log, Sigmoid, Softmax, Add, ScatterND, Mul."""
    values = {"x": x, **inputs, **constants}
    values = {k: v if v.dtype == np.int64 else v.astype(np.float64) for k, v in values.items()}
    for node in nodes:
        a = values[node.input[0]]
        if node.op_type == "Conv":
            w = values[node.input[1]]
            p = np.pad(a, ((0, 0), (0, 0), (1, 1), (1, 1)))
            windows = np.lib.stride_tricks.sliding_window_view(p, (3, 3), axis=(2, 3))  # n, c, h, w, 3, 3
            values[node.output[0]] = np.einsum("nchwij,ocij->nohw", windows, w)
        elif node.op_type == "Relu":
            values[node.output[0]] = np.maximum(a, 0)
        elif node.op_type == "Log":
            values[node.output[0]] = np.log(a)
        elif node.op_type == "Sigmoid":
            values[node.output[0]] = 1 / (1 + np.exp(-a))
        elif node.op_type == "Softmax":
            axis = next((att.i for att in node.attribute if att.name == "axis"), -1)
            e = np.exp(a - a.max(axis, keepdims=True))
            values[node.output[0]] = e / e.sum(axis, keepdims=True)
        elif node.op_type == "Add":
            values[node.output[0]] = a + values[node.input[1]]
        elif node.op_type == "ScatterND":
            out = a.copy()
            for index, update in zip(values[node.input[1]], values[node.input[2]]):
                out[tuple(index)] = update
            values[node.output[0]] = out
        else:
            values[node.output[0]] = a * values[node.input[1]]
    return values[output]


# Zeros that float16 did not make, and small values it holds: nothing is said.
QUIET = {
    "Relu of negatives": ([helper.make_node("Abs", ["x"], ["a"], name="abs"), helper.make_node("Neg", ["a"], ["n"]),
                           helper.make_node("Relu", ["n"], ["y"], name="relu")], {}, "y"),
    "Mul by 1e-5": ([helper.make_node("Mul", ["x", "k"], ["y"], name="scale")], {"k": np.array(1e-5, np.float32)}, "y"),
}


@pytest.mark.parametrize("case", sorted(QUIET))
def test_zeros_float16_did_not_make_are_not_warned_of(tmp_path, capfd, case):
    nodes, constants, output = QUIET[case]
    vexa = float_engine(save_model(tmp_path / "m.onnx", nodes, constants, output))
    assert vexa.init_runtime() == 0
    capfd.readouterr()
    vexa.inference(inputs=[feed()], data_format="nchw")
    assert not FADE_WARNING.search(capfd.readouterr().err)
    vexa.release()


# ---- an input beyond the float type --------------------------------------------------------------

LOWEST = np.finfo(np.float32).min
# A Softmax of rows of mask fills: a row of finfo(float32).min alone, one holding 1e5 (beyond
# float16, within bfloat16), one with an infinity of its own, which stays one.
BEYOND_INPUT = np.array([[0, LOWEST, 0, LOWEST], [LOWEST] * 4, [1e5, 0, 0, 0], [-np.inf, 1, 2, 3]],
                        np.float32).reshape(1, 1, 4, 4)
BEYOND = {  # name: (config, quantised, the type, values beyond it, how they are taken)
    "float16": ({}, False, "float16", 7, "-65504 or 65504"),
    "bfloat16": ({"float_dtype": "bfloat16"}, False, "bfloat16", 6, "-3.38953e+38"),
    "tfloat32": ({"float_dtype": "tfloat32"}, False, "tfloat32", 6, "-3.40116e+38"),
    "w8a16, its input converted by a cast": ({"quantized_dtype": "w8a16"}, True, "float16", 7, "-65504 or 65504"),
}


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", sorted(BEYOND))
def test_a_finite_input_beyond_the_float_type_is_taken_as_its_largest_value(tmp_path, monkeypatch, capfd, case):
    config, quantised, type_name, count, taken = BEYOND[case]
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", **config) == 0
    path = save_model(tmp_path / "m.onnx", [helper.make_node("Softmax", ["x"], ["y"], axis=-1)], {}, "y",
                      shape=list(BEYOND_INPUT.shape))
    assert vexa.load_onnx(model=path) == 0
    if quantised:
        np.save(tmp_path / "c.npy", np.where(BEYOND_INPUT == -np.inf, 0, BEYOND_INPUT))
        (tmp_path / "list.txt").write_text("c.npy\n")
    assert vexa.build(do_quantization=quantised, dataset=str(tmp_path / "list.txt") if quantised else None) == 0
    x = BEYOND_INPUT.copy()
    said = (f"The input 'x' holds {count} of 16 values beyond {type_name} (magnitudes up to "
            f"{65504 if type_name == 'float16' else taken.lstrip('-')}), the largest -3.40282e+38: each is taken as "
            f"{taken}, {type_name}'s largest value of its sign, not as an infinity.")
    outputs = {}
    for target in (None, "qz0300"):
        assert vexa.init_runtime(target=target) == 0
        for _ in range(2):
            capfd.readouterr()
            outputs[target] = vexa.inference(inputs=[x], data_format="nchw")[0]
            lines = re.findall(r"^W (prepare_input|vexa_api: vexa_inputs_set): (.*)$", capfd.readouterr().err, re.M)
            assert lines == [("prepare_input" if target is None else "vexa_api: vexa_inputs_set", said)], lines
    vexa.release()
    np.testing.assert_array_equal(x, BEYOND_INPUT)  # the caller's array stays as it was
    np.testing.assert_array_equal(outputs["qz0300"], outputs[None])
    # float32's Softmax: the row of fills uniform, 1e5 the whole of its row.
    z = BEYOND_INPUT.astype(np.float64)
    e = np.exp(z - z.max(axis=-1, keepdims=True))
    np.testing.assert_allclose(outputs[None], e / e.sum(axis=-1, keepdims=True), atol=2e-3)


def test_a_float64_input_beyond_float32_is_taken_as_float32s_largest_then_as_the_builds(tmp_path, monkeypatch,
                                                                                          capfd):
    # 1e300 and 1e39 leave float32: float32's largest value of their sign, not infinities, which
    # the float16 ceiling then takes as 65504 with the others beyond it.
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    x = np.array([1e300, -1e39, 1e5, -1e6, 1, 2]).reshape(1, 1, 1, 6)
    vexa = float_engine(save_model(tmp_path / "m.onnx", [helper.make_node("Neg", ["x"], ["y"])], {}, "y",
                                   shape=[1, 1, 1, 6]))
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    outputs = {}
    for target in (None, "qz0300"):
        assert vexa.init_runtime(target=target) == 0
        capfd.readouterr()
        outputs[target] = vexa.inference(inputs=[x], data_format="nchw")[0]
        err = capfd.readouterr().err
        assert ("The input('x', index 0) holds 2 of 6 float64 values beyond float32 (magnitudes up to 3.40282e+38), "
                "the largest 1e+300: each is taken as -3.40282e+38 or 3.40282e+38, float32's largest value of its "
                "sign, not as an infinity.") in err, err
        assert ("holds 4 of 6 values beyond float16 (magnitudes up to 65504), the largest 3.40282e+38: each is "
                "taken as -65504 or 65504") in err, err
    vexa.release()
    np.testing.assert_array_equal(outputs["qz0300"], outputs[None])
    np.testing.assert_array_equal(outputs[None], -np.array([[[[65504, -65504, 65504, -65504, 1, 2]]]], np.float32))


# NaN carried on as ONNX Runtime carries it, in a float build on both sides, by Relu as by the
# operators around it; no other value changes.
NAN_OPS = {
    "Relu": ([helper.make_node("Relu", ["x"], ["y"])], lambda x: np.maximum(x, 0)),  # NaN stays, as numpy keeps it
    "Relu after a Sigmoid": ([helper.make_node("Sigmoid", ["x"], ["s"]), helper.make_node("Relu", ["s"], ["y"])],
                             lambda x: 1 / (1 + np.exp(-x))),
    "Relu of a sum": ([helper.make_node("Add", ["x", "x"], ["s"]), helper.make_node("Relu", ["s"], ["y"])],
                      lambda x: np.maximum(2 * x, 0)),
    "Mul": ([helper.make_node("Mul", ["x", "x"], ["y"])], lambda x: x * x),
    "ReduceMax": ([helper.make_node("ReduceMax", ["x"], ["y"], axes=[3], keepdims=1)],
                  lambda x: np.max(x, axis=3, keepdims=True)),
}


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", sorted(NAN_OPS))
def test_nan_is_carried_on_by_every_operator_on_the_simulator_and_the_board(tmp_path, monkeypatch, case):
    nodes, computes = NAN_OPS[case]
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    x = np.linspace(-2, 2, 192, dtype=np.float32).reshape(SHAPE)
    x[0, 0, 0, 0] = x[0, 1, 2, 3] = np.nan
    vexa = float_engine(save_model(tmp_path / "m.onnx", nodes, {}, "y"))
    got = {}
    for target in (None, "qz0300"):
        assert vexa.init_runtime(target=target) == 0
        got[target] = vexa.inference(inputs=[x], data_format="nchw")[0]
    vexa.release()
    np.testing.assert_array_equal(got["qz0300"], got[None])
    want = computes(x.astype(np.float64))
    np.testing.assert_array_equal(np.isnan(got[None]), np.isnan(want))
    np.testing.assert_allclose(got[None][~np.isnan(want)], want[~np.isnan(want)], rtol=2e-3, atol=2e-3)


# ---- every way out followed --------------------------------------------------------------------

# The warnings of a build and of its runs that carry ways out (the source before the text).
TOLD = re.compile(r"^W (?:check_float16_constants|inference|vexa_api: vexa_run): "
                  r"((?:The constant|The outputs?|float16 flushes|float16 keeps) .*)$", re.M)
FMIN = np.finfo(np.float32).min


class Trigger:
    """A model that shows a fault: its inputs' names, calibration samples and test feeds (each a
    list of arrays, one per input), and `holds(got)`: the outputs on the feeds are finite and
    close to what the model computes."""

    def __init__(self, path, inputs, samples, feeds, holds):
        self.path, self.inputs, self.samples, self.feeds, self.holds = path, inputs, samples, feeds, holds


def close_to(want, least=0.99):
    return lambda got: all(np.isfinite(g).all() and cosine(g, w) >= least for g, w in zip(got, want))


def graph_trigger(table, name, tmp_path):
    nodes, constants, output = table[name][:3]
    path = save_model(tmp_path / "m.onnx", nodes, constants, output)
    samples = [[np.random.default_rng(10 + i).standard_normal(SHAPE).astype(np.float32) * 12] for i in range(2)]
    return Trigger(path, ["x"], samples, [[feed()]], close_to([reference(nodes, constants, output, feed())]))


def scatter_nodes():
    return [helper.make_node("ScatterND", ["fill", "rows", "m"], ["mask"], name="scatter"),
            helper.make_node("Add", ["x", "mask"], ["s"], name="add"),
            helper.make_node("Softmax", ["s"], ["y"], name="soft", axis=-1)]


def scatter_trigger(tmp_path, rows=3):
    """Scores plus a mask that a ScatterND writes into a fill of finfo(float32).min, then a
    softmax: with `rows` 3 the scatter writes 3 of the 4 rows, and the last one, all fill, is
    uniform in float32 and NaN where the fill is -inf; with 4 it writes every row."""
    constants = {"fill": np.full((1, 1, 4, 8), FMIN, np.float32),
                 "rows": np.array([[0, 0, r] for r in range(rows)], np.int64)}
    graph = helper.make_graph(scatter_nodes(), "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 4, 8]),
                                                     helper.make_tensor_value_info("m", TensorProto.FLOAT, [rows, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(v, k) for k, v in constants.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, str(tmp_path / "m.onnx"))

    def sample(seed):
        rng = np.random.default_rng(seed)
        return [(rng.standard_normal((1, 1, 4, 8)) * 3).astype(np.float32),
                np.where(rng.random((rows, 8)) < 0.3, -10000.0, 0.0).astype(np.float32)]

    feeds = [sample(1)]
    want = [reference(scatter_nodes(), constants, "y", x, m=m) for x, m in feeds]
    return Trigger(str(tmp_path / "m.onnx"), ["x", "m"], [sample(10 + i) for i in range(4)], feeds, close_to(want))


def mask_input_trigger(tmp_path):
    """The Llama decoder of library_models fed its 4-D mask of 0 and finfo(float32).min."""
    torch = pytest.importorskip("torch")
    import library_models as lm
    net = lm.make("llama_mask_input", 32)
    rng = np.random.default_rng(3)
    pairs = [lm.token_sample(rng, 32, real, side) for real, side in ((5, "right"), (5, "left"), (16, "left"))]
    feeds = [[ids, lm.mask_4d(mask, 32)] for ids, mask in pairs]
    path = str(tmp_path / "m.onnx")
    torch.onnx.export(net, tuple(torch.from_numpy(a) for a in feeds[0]), path, opset_version=14,
                      input_names=["input_ids", "attention_mask_4d"], output_names=["logits"])
    samples = []
    for i in range(4):
        ids, mask = lm.token_sample(rng, 32, int(rng.integers(1, 33)))
        samples.append([ids, lm.mask_4d(mask, 32)])
    want = lm.reference(net, feeds)

    def holds(got):  # at the real tokens
        return all(np.isfinite(g).all() and lm.kept_cosine(g, w, m) >= 0.99 for g, w, (_, m) in zip(got, want, pairs))

    return Trigger(path, ["input_ids", "attention_mask_4d"], samples, feeds, holds)


# A layer in front that stays in integers when the Conv is listed float16.
RELU_CONV = {"a Relu, then weights beyond float16": (
    [helper.make_node("Relu", ["x"], ["r"], name="relu"),
     helper.make_node("Conv", ["r", "w"], ["c"], name="conv", pads=[1, 1, 1, 1])], {"w": big_weight()}, "c")}

TRIGGERS = {
    "Mul by 30000": partial(graph_trigger, CASES, "Mul by 30000"),
    "a gate of a log power": partial(graph_trigger, SPREAD, "a gate of a log power"),
    "weights beyond float16": partial(graph_trigger, CASES, "weights beyond float16"),
    "a Relu, then weights beyond float16": partial(graph_trigger, RELU_CONV, "a Relu, then weights beyond float16"),
    "a fill the scatter leaves": scatter_trigger,
    "a fill the scatter overwrites": partial(scatter_trigger, rows=4),
    "a 4-D mask input of finfo.min": mask_input_trigger,
    "Conv of weights up to 1.9e-8": partial(graph_trigger, TINY, "Conv of weights up to 1.9e-8"),
    "a square of values near 1e-4": partial(graph_trigger, TINY, "a square of values near 1e-4"),
}


def outcome(trigger, build, folder, capfd):
    """What the build `build` (kind: "float", "quantised", or "hybrid" with `layers` between the
    steps; its config; whether the inputs are fed within float16's range) of `trigger`'s model
    says, and its outputs on the feeds."""
    kind, config, layers, clipped = build
    folder.mkdir()

    def fed(arrays):
        return [np.clip(a, -65504, 65504) if clipped and a.dtype == np.float32 else a for a in arrays]

    dataset = write_list(folder, [fed(s) for s in trigger.samples])
    capfd.readouterr()
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", **config) == 0
    assert vexa.load_onnx(model=trigger.path) == 0
    if kind == "hybrid":
        vexa = hybrid_step2(hybrid_step1(vexa, dataset, folder, "m", layers))
    elif kind == "float":
        assert vexa.build(do_quantization=False) == 0
    else:
        assert vexa.build(dataset=str(dataset)) == 0
    assert vexa.init_runtime() == 0
    got = [vexa.inference(inputs=fed(f), data_format="nchw")[0] for f in trigger.feeds]
    vexa.release()
    return TOLD.findall(capfd.readouterr().err), got


def write_list(folder, samples):
    lines = []
    for i, arrays in enumerate(samples):
        for k, a in enumerate(arrays):
            np.save(folder / f"s{i}_{k}.npy", a)
        lines.append(" ".join(f"s{i}_{k}.npy" for k in range(len(arrays))) + "\n")
    (folder / "list.txt").write_text("".join(lines))
    return folder / "list.txt"


def ways_out(line):
    """The ways out a warning prints, each as it reads."""
    found = re.search(r"Ways? out(?: \([^)]*\))?: (.*)\.$", line)
    assert found, line
    return re.split(r", or,? ", found.group(1))


def follow(way, build):
    """The build that `build` becomes with the way out `way` taken literally."""
    kind, config, layers, clipped = build
    if setting := re.fullmatch(r"(float_dtype|quantized_dtype)='(\w+)'(?:, whose .*)?", way):
        quantised = kind if kind != "float" or setting[1] == "float_dtype" else "quantised"
        return quantised, {**config, setting[1]: setting[2]}, layers, clipped
    if listed := re.fullmatch(r"between the hybrid steps, that layer in int16 \(custom_quantize_layers: \{(.*)\}\)",
                              way):
        return "hybrid", config, {**(layers or {}), **dict(e.split(": ") for e in listed[1].split(", "))}, clipped
    if re.fullmatch(r"the input '[^']+' fed within the float16 range \(magnitudes up to 65504\)", way):
        return kind, config, layers, True
    pytest.fail(f"a way out this test does not know: {way}")


W8A16 = {"quantized_dtype": "w8a16"}
FOLLOWED = {  # name: (trigger, kind, config, layers listed between the hybrid steps, whether its fault shows)
    "float16, constants beyond float16": ("weights beyond float16", "float", {}, None, True),
    "float16, a fill a scatter leaves": ("a fill the scatter leaves", "float", {}, None, True),
    "float16, a fill a scatter overwrites": ("a fill the scatter overwrites", "float", {}, None, False),
    "w8a8, a float16 Conv of weights beyond float16": ("a Relu, then weights beyond float16", "hybrid", {},
                                                       {"c": "float16"}, True),
    # An integer reader clips the scatter's -inf to its range.
    "w8a8, a float16 scatter's fill": ("a fill the scatter leaves", "hybrid", {}, {"mask": "float16"}, False),
    "w8a16, a Mul beyond float16": ("Mul by 30000", "quantised", W8A16, None, True),
    "float16, a gate of a log power beyond float16": ("a gate of a log power", "float", {}, None, True),
    "w8a16, a gate of a log power beyond float16": ("a gate of a log power", "quantised", W8A16, None, True),
    # The conversion of a finite input beyond float16 made inf here; where it is taken as
    # float16's largest value, the build shows no fault and says nothing.
    "w8a16, a 4-D mask input of finfo.min": ("a 4-D mask input of finfo.min", "quantised", W8A16, None, None),
    "float16, a Conv of tiny weights": ("Conv of weights up to 1.9e-8", "float", {}, None, True),
    "float16, a square of tiny values": ("a square of values near 1e-4", "float", {}, None, True),
    "w8a16, a square of tiny values": ("a square of values near 1e-4", "quantised", W8A16, None, True),
}


@pytest.mark.parametrize("case", sorted(FOLLOWED))
def test_each_way_out_a_warning_prints_mends_its_fault(tmp_path, capfd, case):
    """A warning names a fault the build shows (outputs not finite, or far from the model's), and
    each way out it prints, followed literally, gives outputs close to the model's with no such
    warning."""
    name, kind, config, layers, shows = FOLLOWED[case]
    trigger = TRIGGERS[name](tmp_path)
    build = (kind, config, layers, False)
    told, got = outcome(trigger, build, tmp_path / "trigger", capfd)
    assert bool(told) == (not trigger.holds(got)), told
    if shows is not None:
        assert bool(told) == shows, told
    ways = sorted({way for line in told for way in ways_out(line)})
    assert bool(ways) == bool(told)
    for i, way in enumerate(ways):
        again, got = outcome(trigger, follow(way, build), tmp_path / f"way{i}", capfd)
        assert again == [] and trigger.holds(got), (way, again)
