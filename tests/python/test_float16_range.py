"""float16 leaving its range: a float16 build whose outputs hold inf or NaN that float16 made
says so once per run, on the simulator and on the board alike, naming the first layer output
that left the range and the ways out; constants beyond float16 are warned of at the build.
Infinities of the model's own, and overflows that no output keeps, pass in silence."""

import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from hybrid_edits import hybrid_step1, hybrid_step2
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


def save_model(path, nodes, constants, output, opset=13):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info(output, TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(v, k) for k, v in constants.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


def feed():
    return np.random.default_rng(1).standard_normal(SHAPE).astype(np.float32) * 12


def float_engine(path, **config):
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", **config) == 0
    assert vexa.load_onnx(model=path) == 0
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
    data = tmp_path / "data"
    data.mkdir()
    for i in range(2):
        np.save(data / f"{i}.npy", np.random.default_rng(10 + i).standard_normal(SHAPE).astype(np.float32) * 12)
    (data / "list.txt").write_text("0.npy\n1.npy\n")
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=path) == 0
    vexa = hybrid_step2(hybrid_step1(vexa, data / "list.txt", tmp_path, "m", {"c": "int16"}))
    assert vexa.init_runtime() == 0
    capfd.readouterr()
    assert np.isfinite(vexa.inference(inputs=[feed()], data_format="nchw")[0]).all()
    assert not RUN_WARNING.search(capfd.readouterr().err)
    vexa.release()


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
