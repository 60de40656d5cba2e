"""Faults a new user meets on the first day: a refused load leaves the engine as before it,
the virtual board takes and refuses the arrays the simulator takes and refuses (inputs given
in the wrong order named, with the shapes given), a dynamic shape build runs alike on both,
a build stops at Ctrl-C, the board keeps no dump folder of an analysis, a model whose
inputs only its If's branches read loads with fixed shapes and, with its condition's input
fixed, builds the branch it takes, and a refusal keeps the line it had and says what fixes
it."""

import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
from functools import partial

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from similarity import cosine
from test_runtime_calls import EXAMPLES, LINUX_X86, example_engine
import vexa as vexa_package
import vexa._vexa as core
from vexa.api import VEXA

DATASET = os.path.join(EXAMPLES, "dataset", "dataset.txt")
SMALL_CNN = os.path.join(EXAMPLES, "model", "small_cnn.onnx")
NEVER_LOADED = r"The model has not been loaded, please load it first!"


def conv_model(path, batch="N", spatial=(64, 64), pool=True):
    """input [batch, 3, H, W] -> Conv(8, 3x3) -> Relu -> Conv(8, 3x3) -> Relu -> GlobalAveragePool
    -> Flatten -> Gemm(10) -> y."""
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array((rng.standard_normal((8, 3, 3, 3)) * 0.3).astype(np.float32), "w1"),
             numpy_helper.from_array((rng.standard_normal(8) * 0.1).astype(np.float32), "b1"),
             numpy_helper.from_array((rng.standard_normal((8, 8, 3, 3)) * 0.1).astype(np.float32), "w2"),
             numpy_helper.from_array((rng.standard_normal((10, 8)) * 0.3).astype(np.float32), "w3")]
    nodes = [helper.make_node("Conv", ["input", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c1"], ["r1"]),
             helper.make_node("Conv", ["r1", "w2"], ["c2"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c2"], ["r2"]),
             helper.make_node("GlobalAveragePool", ["r2"], ["p"]),
             helper.make_node("Flatten", ["p"], ["f"]),
             helper.make_node("Gemm", ["f", "w3"], ["y"], transB=1)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("input", TensorProto.FLOAT,
                                                                         [batch, 3, *spatial])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch, 10])], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    return path


def npy_dataset(folder, shape, n=4):
    """n .npy samples of `shape` (NCHW, values in [0, 1)) and the list naming them."""
    folder.mkdir(exist_ok=True)
    rng = np.random.default_rng(1)
    for i in range(n):
        np.save(folder / f"{i}.npy", rng.random(shape, dtype=np.float32))
    (folder / "list.txt").write_text("".join(f"{i}.npy\n" for i in range(n)))
    return str(folder / "list.txt")


# ---- a refused load leaves the engine as before it ------------------------------------------

REFUSED_LOADS = [
    pytest.param({}, {}, r"The input shape \['N', 3, 64, 64\] of 'input' is not support!", id="dynamic batch"),
    pytest.param({"mean_values": [[0, 0]]}, {"inputs": ["input"], "input_size_list": [[1, 3, 64, 64]]},
                 r"The len of mean_values \(\[0, 0\]\) for input 0 is wrong, expect 3!", id="mean_values length"),
]


@pytest.mark.parametrize("config, load, message", REFUSED_LOADS)
def test_build_after_a_refused_load_gives_the_never_loaded_answer(tmp_path, capfd, config, load, message):
    model = conv_model(str(tmp_path / "dyn.onnx"))
    vexa = VEXA()
    vexa.config(target_platform="qz0300", **config)
    with pytest.raises(ValueError, match=message):
        vexa.load_onnx(model=model, **load)
    capfd.readouterr()
    assert vexa.build(do_quantization=False) == -1
    assert NEVER_LOADED in capfd.readouterr().err
    vexa.release()


def grey_model(tmp_path):
    """x [1, 1, 8, 8] -> Relu -> y: a one-channel model."""
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, 8, 8])])
    path = str(tmp_path / "grey.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    return path


@pytest.mark.parametrize("second, message", [
    ("dynamic", r"The input shape \['N', 3, 64, 64\] of 'input' is not support!"),
    ("grey", r"The len of mean_values \(\[0, 0, 0\]\) for input 0 is wrong, expect 1!"),
])
def test_a_refused_load_keeps_the_model_loaded_before(tmp_path, second, message):
    vexa = VEXA()
    vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    assert vexa.load_onnx(model=SMALL_CNN) == 0
    model = conv_model(str(tmp_path / "dyn.onnx")) if second == "dynamic" else grey_model(tmp_path)
    with pytest.raises(ValueError, match=message):
        vexa.load_onnx(model=model)
    # The example is still the loaded model, with its description: it builds and runs.
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    out = vexa.inference(inputs=[np.zeros((1, 3, 32, 32), np.float32)], data_format="nchw")
    assert out is not None and out[0].shape == (1, 10)
    vexa.release()


def test_the_dynamic_batch_refusal_shows_the_call_that_fixes_the_shapes(tmp_path):
    model = conv_model(str(tmp_path / "dyn.onnx"))
    vexa = VEXA()
    vexa.config(target_platform="qz0300")
    with pytest.raises(ValueError) as refused:
        vexa.load_onnx(model=model)
    text = str(refused.value)
    assert "For example: vexa.load_onnx(model=..., inputs=['input'], input_size_list=[[1, 3, 64, 64]])" in text
    assert "with a batch of 1" in text
    # The config key it names is one config takes.
    named = re.findall(r"'(\w+)' parameter of 'vexa.config'", text)
    assert named == ["dynamic_input"] and named[0] in {k[0] for k in core._config_keys()}
    # The call it shows loads the model.
    assert vexa.load_onnx(model=model, inputs=["input"], input_size_list=[[1, 3, 64, 64]]) == 0
    assert vexa.build(do_quantization=False) == 0
    vexa.release()


# ---- the board reads its feeds as the simulator does -----------------------------------------

FEEDS = [  # (array of the image x [1, 3, 32, 32] given as, data_format): refused with the message, or taken
    (lambda x: x, None, r"The input\('image', index 0\) shape \(1, 3, 32, 32\) is wrong, expect 'nhwc' like \(1, 32, 32, 3\)!"),
    (lambda x: x.transpose(0, 2, 3, 1), "nchw",
     r"The input\('image', index 0\) shape \(1, 32, 32, 3\) is wrong, expect 'nchw' like \(1, 3, 32, 32\)!"),
    (lambda x: x[:, :, :31], "nchw",
     r"The input\('image', index 0\) shape \(1, 3, 31, 32\) is wrong, expect 'nchw' like \(1, 3, 32, 32\)!"),
    (lambda x: x.transpose(0, 2, 3, 1)[:, :, :31], "nhwc",
     r"The input\('image', index 0\) shape \(1, 32, 31, 3\) is wrong, expect 'nhwc' like \(1, 32, 32, 3\)!"),
    (lambda x: x[..., None], "nhwc", r"The input\('image', index 0\) shape \(1, 3, 32, 32, 1\) is wrong"),
    (lambda x: x, "nchw", None),
    (lambda x: x.transpose(0, 2, 3, 1), None, None),
    (lambda x: np.ascontiguousarray(x.transpose(0, 2, 3, 1)), "nhwc", None),
    (lambda x: x[0], "nchw", None),  # the batch dimension added, with a warning
    # Channel blocks are no layout either takes, whatever the array's shape.
    *((given, layout, r"The data_format 'nc1hwc2' of the input\('image', index 0\) is not taken: the simulator and "
                      r"the board read no array in channel blocks; give it as 'nhwc' or 'nchw'")
      for given in (lambda x: x, lambda x: x.transpose(0, 2, 3, 1)) for layout in ("nc1hwc2", "NC1HWC2")),
]


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("quantised", [False, True], ids=["float", "w8a8"])
def test_the_board_takes_and_refuses_the_feeds_the_simulator_does(tmp_path, monkeypatch, quantised):
    vexa = example_engine(tmp_path, monkeypatch)
    assert vexa.build(do_quantization=quantised, dataset=DATASET if quantised else None) == 0
    x = np.random.default_rng(5).random((1, 3, 32, 32), dtype=np.float32) * 255
    answers = {}
    for target in (None, "qz0400"):
        assert vexa.init_runtime(target=target) == 0
        for k, (given, data_format, message) in enumerate(FEEDS):
            if message:
                with pytest.raises(ValueError, match=message):
                    vexa.inference(inputs=[given(x)], data_format=data_format)
            else:
                answers[(target, k)] = vexa.inference(inputs=[given(x)], data_format=data_format)[0]
    vexa.release()
    reference = answers[(None, 5)]
    for key, out in answers.items():
        np.testing.assert_array_equal(out, reference, err_msg=str(key))


def typed_input(path, elem):
    """x [1, 4] of the ONNX type `elem` -> Cast(float) -> Mul 1 -> y: y shows x as the model took it."""
    graph = helper.make_graph([helper.make_node("Cast", ["x"], ["c"], to=TensorProto.FLOAT),
                               helper.make_node("Mul", ["c", "one"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", elem, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
                              [numpy_helper.from_array(np.array([1], np.float32), "one")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    return path


def not_held(dtype, value, at, held):
    return (rf"The input\('x', index 0\) takes {dtype}, and its array of \w+ holds {re.escape(value)} at "
            rf"\[{at}\], which is no {dtype} value \({re.escape(held)}\): give an array of {dtype}!")


WHOLE = {t: f"a whole number from {np.iinfo(t).min} to {np.iinfo(t).max}" for t in ("int64", "int32", "uint8", "int8")}
# Per input type, (array fed, the values the model takes, or the refusal): one rule on both sides.
TYPED_FEEDS = {
    "int64": [(np.array([[3, 2, 5, 1]], np.float32), [3, 2, 5, 1]),
              (np.array([[3, 2, 5, 1]], np.float64), [3, 2, 5, 1]),
              (np.array([[3.7, 2.2, 5.9, 1]], np.float32), not_held("int64", "3.7", "0, 0", WHOLE["int64"])),
              (np.array([[1, 2, np.inf, 1]], np.float32), not_held("int64", "inf", "0, 2", WHOLE["int64"]))],
    "int32": [(np.array([[2 ** 32 + 3, 2, 1, 0]], np.int64), not_held("int32", "4294967299", "0, 0", WHOLE["int32"])),
              (np.array([[1, 2 ** 32 - 1, 1, 0]], np.int64), not_held("int32", "4294967295", "0, 1", WHOLE["int32"])),
              (np.array([[1e12, 0, 1, 2]], np.float32), not_held("int32", "1000000000000", "0, 0", WHOLE["int32"])),
              (np.array([[-7, 9, 0, 1]], np.int64), [-7, 9, 0, 1]),
              (np.array([[1, 2, 3, 4]], np.float16), [1, 2, 3, 4])],
    "bool": [(np.array([[np.nan, 0, 1, 1]], np.float32), not_held("bool", "nan", "0, 0", "0 or 1")),
             (np.array([[0, 1, 2, 1]], np.int32), not_held("bool", "2", "0, 2", "0 or 1")),
             (np.array([[0, 1, 0, 1]], np.uint8), [0, 1, 0, 1]),
             (np.array([[0.0, 1.0, 1.0, 0.0]], np.float32), [0, 1, 1, 0])],
    "uint8": [(np.array([[300, 0, 1, 2]], np.int32), not_held("uint8", "300", "0, 0", WHOLE["uint8"])),
              (np.array([[1, -1, 1, 2]], np.int8), not_held("uint8", "-1", "0, 1", WHOLE["uint8"])),
              (np.array([[255, 0, 1, 2]], np.float32), [255, 0, 1, 2])],
    "int8": [(np.array([[200, 0, 1, 2]], np.int32), not_held("int8", "200", "0, 0", WHOLE["int8"])),
             (np.array([[-128, 0, 1, 2.5]], np.float32), not_held("int8", "2.5", "0, 3", WHOLE["int8"])),
             (np.array([[-128, 0, 1, 127]], np.int64), [-128, 0, 1, 127])],
}


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("dtype", sorted(TYPED_FEEDS))
def test_an_integer_input_takes_the_values_its_type_holds_on_both_and_refuses_the_others(tmp_path, monkeypatch,
                                                                                         dtype):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    monkeypatch.chdir(tmp_path)
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    elem = {"int64": TensorProto.INT64, "int32": TensorProto.INT32, "bool": TensorProto.BOOL,
            "uint8": TensorProto.UINT8, "int8": TensorProto.INT8}[dtype]
    assert vexa.load_onnx(model=typed_input(str(tmp_path / "m.onnx"), elem)) == 0
    assert vexa.build(do_quantization=False) == 0
    for target in (None, "qz0300"):
        assert vexa.init_runtime(target=target) == 0
        for given, taken in TYPED_FEEDS[dtype]:
            if isinstance(taken, str):
                with pytest.raises(ValueError, match=taken):
                    vexa.inference([given], data_format="nchw")
            else:
                out = vexa.inference([given], data_format="nchw")[0]
                np.testing.assert_array_equal(out, np.array([taken], np.float32), err_msg=f"{target} {given.dtype}")
    vexa.release()


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_swapped_inputs_are_refused_naming_the_input_and_the_shape_given(tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    graph = helper.make_graph(
        [helper.make_node("Unsqueeze", ["b", "axis"], ["bu"]), helper.make_node("Add", ["a", "bu"], ["y"])], "g",
        [helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, 16, 64]),
         helper.make_tensor_value_info("b", TensorProto.FLOAT, [1, 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 16, 64])],
        [numpy_helper.from_array(np.array([2], np.int64), "axis")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "two.onnx"))
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400") == 0
    assert vexa.load_onnx(model=str(tmp_path / "two.onnx")) == 0
    assert vexa.build(do_quantization=False) == 0
    a, b = np.zeros((1, 16, 64), np.float32), np.zeros((1, 16), np.float32)
    either = (r"The input\('a', index 0\) shape \(1, 16\) is wrong, expect \[1, 16, 64\]!|"
              r"The input\('b', index 1\) shape \(1, 16, 64\) is wrong, expect \[1, 16\]!")
    for target in (None, "qz0400"):
        assert vexa.init_runtime(target=target) == 0
        with pytest.raises(ValueError, match=either):
            vexa.inference(inputs=[b, a], data_format="nchw")
        assert vexa.inference(inputs=[a, b], data_format="nchw")[0].shape == (1, 16, 64)
    vexa.release()


# ---- a dynamic shape build runs alike on the board and the simulator ------------------------

@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("sets", [
    [[1, 3, 64, 64], [4, 3, 64, 64]],  # the batch alone differs
    [[1, 3, 32, 32], [1, 3, 64, 48]],  # the pooled extents differ
], ids=["batch", "extents"])
def test_board_and_simulator_agree_bit_for_bit_on_every_shape_set(tmp_path, monkeypatch, sets):
    # The GlobalAveragePool that dynamic_input keeps in the engine's graph is compiled per set
    # as Convs: the simulator runs the set's graph as the compiler is given it.
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    model = conv_model(str(tmp_path / "dyn.onnx"), batch="N", spatial=("H", "W"))
    biggest = max(sets, key=np.prod)
    dataset = npy_dataset(tmp_path / "data", biggest)
    vexa = VEXA()
    vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]],
                dynamic_input=[[s] for s in sets])
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization=True, dataset=dataset) == 0
    rng = np.random.default_rng(7)
    feeds = [rng.random(s, dtype=np.float32) for s in sets for _ in range(2)]
    outputs = {}
    for target in (None, "qz0400"):
        assert vexa.init_runtime(target=target) == 0
        outputs[target] = [vexa.inference(inputs=[x], data_format="nchw")[0] for x in feeds]
    vexa.release()
    for x, sim, board in zip(feeds, outputs[None], outputs["qz0400"]):
        assert sim.shape == (x.shape[0], 10)
        np.testing.assert_array_equal(board, sim)


# ---- a build stops at Ctrl-C and a terminated one leaves no temporary folder ------------------

BUILD_SCRIPT = textwrap.dedent("""
    import sys
    from vexa.api import VEXA
    vexa = VEXA()
    vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
    assert vexa.load_onnx(model=sys.argv[1]) == 0
    print("building", file=sys.stderr, flush=True)
    try:
        vexa.build(do_quantization=True, dataset=sys.argv[2])
    except KeyboardInterrupt:
        print("stopped", file=sys.stderr, flush=True)
        raise
    print("built", file=sys.stderr, flush=True)
""")


def wide_model(path):
    """input [1, 3, 192, 192] -> six Conv(32, 3x3) + Relu -> GlobalAveragePool -> y: some
    tens of milliseconds per calibration sample."""
    rng = np.random.default_rng(0)
    nodes, inits, x = [], [], "input"
    for k in range(6):
        w = numpy_helper.from_array((rng.standard_normal((32, 3 if k == 0 else 32, 3, 3)) * 0.1).astype(np.float32),
                                    f"w{k}")
        inits.append(w)
        nodes += [helper.make_node("Conv", [x, f"w{k}"], [f"c{k}"], pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [f"c{k}"], [f"r{k}"])]
        x = f"r{k}"
    nodes.append(helper.make_node("GlobalAveragePool", [x], ["y"]))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 192, 192])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 32, 1, 1])], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    return path


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_during_the_build_stops_it_between_steps(tmp_path, sig):
    model = wide_model(str(tmp_path / "wide.onnx"))
    np.save(tmp_path / "x.npy", np.random.default_rng(2).random((1, 3, 192, 192), dtype=np.float32))
    (tmp_path / "list.txt").write_text("x.npy\n" * 400)  # far more steps than a stop takes
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    package = os.path.dirname(os.path.dirname(os.path.abspath(vexa_package.__file__)))
    env = dict(os.environ, TMPDIR=str(private_tmp), PYTHONPATH=package)
    # The child starts with the signal at its default action, as a terminal's foreground job
    # does: a runner started in the background of a shell ignores SIGINT, and the child's
    # interpreter would inherit that and never see the Ctrl-C.
    child = subprocess.Popen([sys.executable, "-c", BUILD_SCRIPT, model, str(tmp_path / "list.txt")], env=env,
                             stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                             preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL))
    seen = []
    for line in child.stderr:  # the signal goes once calibration has begun
        seen.append(line)
        if "Quantizating" in line:
            break
    child.send_signal(sig)
    rest = child.stderr.read()
    assert child.wait(timeout=120) == -sig
    text = "".join(seen) + rest
    assert "built" not in text.split() and "vexa building" not in text
    if sig == signal.SIGINT:
        assert "stopped" in text and "KeyboardInterrupt" in text
        assert "ValueError" not in text  # no error report for a stop
    assert not list(private_tmp.iterdir())  # the engine's temporary folder went with the process


# ---- the board keeps no dump folder of an analysis --------------------------------------------

@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_each_analysis_on_the_board_removes_its_dump_folder_there(tmp_path, monkeypatch):
    vexa = example_engine(tmp_path, monkeypatch)
    assert vexa.build(do_quantization=True, dataset=DATASET) == 0
    dumps = tmp_path / "board" / "userdata" / "vexa_dump"
    image = np.random.default_rng(3).integers(0, 256, (1, 3, 32, 32)).astype(np.float32)
    for k in range(2):
        out = tmp_path / f"analysis{k}"
        assert vexa.accuracy_analysis(inputs=[image], output_dir=str(out), target="qz0400") == 0
        # The tensors were fetched before the board's folder went.
        assert len(list((out / "runtime" / "npy").glob("*_float.npy"))) > 5
        assert "runtime_error" in (out / "error_analysis.txt").read_text()
        assert dumps.is_dir() and not list(dumps.iterdir())
    vexa.release()


# ---- inputs read only inside an If's branches -------------------------------------------------

def branch_model(path):
    """A voice-activity-detector-like model of opset 16: Equal(sr, 16000) chooses between two
    branches that alone read `input` [B, 512] and `state` [2, B, 128]; outputs `output` [B, 1] and
    `stateN` [2, B, 128]."""
    def branch(name, gain):
        g = numpy_helper.from_array(np.array(gain, np.float32), f"{name}_gain")
        nodes = [helper.make_node("ReduceMean", ["input"], [f"{name}_m"], axes=[1], keepdims=1),
                 helper.make_node("Mul", [f"{name}_m", f"{name}_gain"], [f"{name}_s"]),
                 helper.make_node("Sigmoid", [f"{name}_s"], [f"{name}_out"]),
                 helper.make_node("Mul", ["state", f"{name}_gain"], [f"{name}_state"])]
        return helper.make_graph(nodes, name, [], [
            helper.make_tensor_value_info(f"{name}_out", TensorProto.FLOAT, None),
            helper.make_tensor_value_info(f"{name}_state", TensorProto.FLOAT, None)], [g])
    nodes = [helper.make_node("Constant", [], ["rate"], value=numpy_helper.from_array(np.array(16000, np.int64))),
             helper.make_node("Equal", ["sr", "rate"], ["is16k"]),
             helper.make_node("If", ["is16k"], ["o", "s"], name="If_0", then_branch=branch("then", 2.0),
                              else_branch=branch("else", 3.0)),
             helper.make_node("Identity", ["o"], ["output"]),
             helper.make_node("Identity", ["s"], ["stateN"])]
    graph = helper.make_graph(nodes, "vad", [
        helper.make_tensor_value_info("input", TensorProto.FLOAT, ["", ""]),
        helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, "", 128]),
        helper.make_tensor_value_info("sr", TensorProto.INT64, [])], [
        helper.make_tensor_value_info("output", TensorProto.FLOAT, ["", 1]),
        helper.make_tensor_value_info("stateN", TensorProto.FLOAT, ["", "", ""])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 16)])
    onnx.checker.check_model(model)
    onnx.save(model, path)
    return path


def test_inputs_read_only_inside_the_branches_take_their_fixed_shapes(tmp_path, capfd):
    model = branch_model(str(tmp_path / "vad.onnx"))
    vexa = VEXA()
    vexa.config(target_platform="qz0400")
    assert vexa.load_onnx(model=model, inputs=["input", "state", "sr"],
                          input_size_list=[[1, 512], [2, 1, 128], []]) == 0
    capfd.readouterr()
    # Control flow that the data decides is not compiled: the build names the If.
    with pytest.raises(ValueError, match=r"The If\('If_0'\) will cause the graph to be a dynamic graph!"):
        vexa.build(do_quantization=False)
    vexa.release()


def test_a_fixed_rate_builds_the_branch_it_takes(tmp_path, monkeypatch):
    # sr fixed to 16000: the If gives its place to the then branch, which goes on reading input
    # and state, so nothing after it folds into a constant.
    monkeypatch.chdir(tmp_path)
    model = branch_model(str(tmp_path / "vad.onnx"))

    def loaded():
        vexa = VEXA()
        vexa.config(target_platform="qz0400")
        assert vexa.load_onnx(model=model, inputs=["input", "state", "sr"],
                              input_size_list=[[1, 512], [2, 1, 128], []],
                              input_initial_val=[None, None, np.array(16000, np.int64)]) == 0
        return vexa

    vexa = loaded()
    optimised = onnx.load_from_string(vexa.build(do_quantization=False, return_opt_ir=True))
    vexa.release()
    assert "If" not in [n.op_type for n in optimised.graph.node]
    assert [i.name for i in optimised.graph.input if i.name in ("input", "state", "sr")] == ["input", "state"]
    assert [o.name for o in optimised.graph.output] == ["output", "stateN"]
    vexa = loaded()
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    rng = np.random.default_rng(7)
    x = rng.standard_normal((1, 512)).astype(np.float32)
    state = rng.standard_normal((2, 1, 128)).astype(np.float32)
    out, state_n = vexa.inference(inputs=[x, state])
    vexa.release()
    # The float build computes in float16.
    np.testing.assert_allclose(out.reshape(1, 1), 1 / (1 + np.exp(-2 * x.mean(axis=1, keepdims=True))), rtol=2e-3)
    np.testing.assert_allclose(state_n.reshape(2, 1, 128), 2 * state, rtol=2e-3, atol=2e-3)


def test_a_name_no_node_reads_stays_refused(tmp_path):
    model = branch_model(str(tmp_path / "vad.onnx"))
    vexa = VEXA()
    vexa.config(target_platform="qz0400")
    with pytest.raises(ValueError, match=r"The 'missing' in inputs=\['input', 'missing', 'sr'\] is invalid!"):
        vexa.load_onnx(model=model, inputs=["input", "missing", "sr"], input_size_list=[[1, 512], [2, 1, 128], []])
    vexa.release()


# ---- the proposal says when it stops below its target ------------------------------------------------

def conv_chain(folder, layers):
    """`layers` 1x1 Convs of 8 channels on [1, 8, 4, 4], each one's quantisation error carried by the next,
    with two .npy samples."""
    rng = np.random.default_rng(0)
    nodes, inits, x = [], [], "x"
    for i in range(layers):
        inits.append(numpy_helper.from_array(rng.standard_normal((8, 8, 1, 1)).astype(np.float32) / np.sqrt(8),
                                             f"w{i}"))
        nodes.append(helper.make_node("Conv", [x, f"w{i}"], [f"c{i}"]))
        x = f"c{i}"
    graph = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 4, 4])],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, 8, 4, 4])], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(folder / "chain.onnx"))
    for k in range(2):
        np.save(folder / f"s{k}.npy", rng.standard_normal((1, 8, 4, 4)).astype(np.float32))
    (folder / "chain.txt").write_text("s0.npy\ns1.npy\n")
    return str(folder / "chain.onnx"), str(folder / "chain.txt")


@pytest.mark.parametrize("layers, short", [(36, True), (6, False)], ids=["stopped by the position rule", "reached"])
def test_a_proposal_below_its_target_warns_with_the_cosine_target_and_rule(tmp_path, capfd, layers, short):
    model, dataset = conv_chain(tmp_path, layers)
    vexa = VEXA()
    vexa.config(target_platform="qz0300")
    vexa.load_onnx(model=model)
    capfd.readouterr()
    assert vexa.hybrid_quantization_step1(dataset=dataset, output_path=str(tmp_path), proposal=True) == 0
    warned = [line for line in capfd.readouterr().err.splitlines() if "The mixed-precision proposal" in line]
    layers_cfg = (tmp_path / "chain.quantization.cfg").read_text().split("quantize_parameters:")[0]
    reached = float(layers_cfg.strip().splitlines()[-1].split("# ")[1])  # the last entry's cosine
    if not short:
        assert warned == [] and reached > 0.999765
        return
    assert len(warned) == 1 and reached <= 0.999765, warned
    assert warned[0].startswith(f"W proposal: The mixed-precision proposal stopped at cosine {reached:.6f} to the "
                                "float model on the first sample, below its target 0.999765: it stops once it has "
                                "raised more than 10 layers and more than a third of its"), warned[0]
    entries = [line for line in layers_cfg.split("custom_quantize_layers:")[1].splitlines() if line.strip().startswith('"')]
    assert len(entries) == int(re.search(r"here at (\d+) layers", warned[0]).group(1))
    for doc in (VEXA.hybrid_quantization_step1.__doc__, VEXA.config.__doc__):
        assert "more than 10 layers and more than a third of its candidates" in " ".join(doc.split())


# ---- an error and the closing banner ------------------------------------------------------------------

def test_an_error_starts_on_a_line_of_its_own_and_the_banner_follows(tmp_path, capfd):
    # A sample of the wrong shape is refused before any stage draws a bar (the bar an error
    # interrupts is the logger's test).
    np.save(tmp_path / "wrong.npy", np.zeros((1, 3, 31, 32), np.float32))
    (tmp_path / "list.txt").write_text("wrong.npy\n")
    vexa = VEXA()
    vexa.config(target_platform="qz0300")
    vexa.load_onnx(model=SMALL_CNN)  # warns twice: no mean_values, no std_values
    capfd.readouterr()
    with pytest.raises(ValueError, match=r"the array's shape is \[1, 3, 31, 32\], the input takes \[1, 3, 32, 32\]"):
        vexa.build(do_quantization=True, dataset=str(tmp_path / "list.txt"))
    lines = capfd.readouterr().err.splitlines()
    error = [k for k, line in enumerate(lines) if "the array's shape is" in line]
    assert error and lines[error[0]].startswith("E "), lines[-6:]
    assert not any("%|" in line for line in lines), lines  # no stage ran
    # The banner as help(VEXA) gives it, shown as W after warnings, with nothing before the rule.
    banner = lines[error[0] + 1]
    assert re.fullmatch(r"W ={21} WARN\(\d+\) ={21}", banner), banner
    assert re.search(r"^ *I ={21} WARN\(<n>\) ={21}$", VEXA.__doc__, re.M) and "shown as W when above 0" in \
        " ".join(VEXA.__doc__.split())


# ---- messages that point at the fix --------------------------------------------------------------------

NORM = dict(mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])


def engine(**keys):
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", **keys) == 0
    return vexa


def example(**keys):
    vexa = engine(**{**NORM, **keys})
    assert vexa.load_onnx(model=SMALL_CNN) == 0
    return vexa


def simulated(tmp_path):
    vexa = example()
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    return vexa


def exported(tmp_path):
    vexa = example()
    assert vexa.build(do_quantization=False) == 0
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    return vexa


def rnn_model(folder):
    """x [5, 1, 8] -> LSTM(16) whose initial states are Expands of zeros, named as torch.onnx.export names them
    ('/rnn/Expand_output_0', folded to constants at the load) -> its last state -> Gemm(4) -> y; one sample."""
    rng = np.random.default_rng(0)
    w = lambda *shape: numpy_helper.from_array((rng.standard_normal(shape) * 0.3).astype(np.float32))
    inits = [numpy_helper.from_array(np.zeros((1, 1, 16), np.float32), "/rnn/Constant_output_0"),
             numpy_helper.from_array(np.array([1, 1, 16], np.int64), "/rnn/Concat_output_0")]
    for name, shape in [("W", (1, 64, 8)), ("R", (1, 64, 16)), ("B", (1, 128)), ("fc.w", (4, 16))]:
        inits.append(w(*shape))
        inits[-1].name = name
    nodes = [helper.make_node("Expand", ["/rnn/Constant_output_0", "/rnn/Concat_output_0"],
                              [f"/rnn/Expand{s}_output_0"], name=f"/rnn/Expand{s}") for s in ("", "_1")]
    nodes += [helper.make_node("LSTM", ["x", "W", "R", "B", "", "/rnn/Expand_output_0", "/rnn/Expand_1_output_0"],
                               ["/rnn/LSTM_output_0", "/rnn/LSTM_output_1"], name="/rnn/LSTM", hidden_size=16),
              helper.make_node("Flatten", ["/rnn/LSTM_output_1"], ["h"], name="/Flatten", axis=2),
              helper.make_node("Gemm", ["h", "fc.w"], ["y"], name="/fc/Gemm", transB=1)]
    graph = helper.make_graph(nodes, "rnn", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [5, 1, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(folder / "rnn.onnx"))
    np.save(folder / "x.npy", rng.standard_normal((5, 1, 8)).astype(np.float32))
    (folder / "rnn.txt").write_text("x.npy\n")
    return str(folder / "rnn.onnx")


def hybrid_entry(tmp_path, name):
    """Step 1 on rnn_model, then step 2 with custom_quantize_layers {name: int16}."""
    cfg = tmp_path / "rnn.quantization.cfg"
    if not cfg.exists():
        vexa = engine()
        assert vexa.load_onnx(model=rnn_model(tmp_path)) == 0
        assert vexa.hybrid_quantization_step1(dataset=str(tmp_path / "rnn.txt"), output_path=str(tmp_path)) == 0
        (tmp_path / "step1.cfg").write_text(cfg.read_text())
    text = (tmp_path / "step1.cfg").read_text()
    cfg.write_text(text.replace("custom_quantize_layers: {}", f'custom_quantize_layers:\n    "{name}": int16'))
    return engine().hybrid_quantization_step2(*(str(tmp_path / f"rnn.{k}") for k in ("model", "data")), str(cfg))


def loaded(model):
    vexa = engine()
    assert vexa.load_onnx(model=model) == 0
    return vexa


def unnamed_if(folder):
    """x [1, 4] -> If(ReduceSum(x) > 0: Relu(x), else Neg(x)) -> y, the If without a name."""
    branch = lambda op, out: helper.make_graph([helper.make_node(op, ["x"], [out])], op, [],
                                               [helper.make_tensor_value_info(out, TensorProto.FLOAT, [1, 4])])
    nodes = [helper.make_node("ReduceSum", ["x"], ["s"], keepdims=0), helper.make_node("Greater", ["s", "zero"], ["c"]),
             helper.make_node("If", ["c"], ["y"], then_branch=branch("Relu", "t"), else_branch=branch("Neg", "e"))]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
                              [numpy_helper.from_array(np.array(0, np.float32), "zero")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(folder / "if.onnx"))
    return str(folder / "if.onnx")


def custom_op(folder, op_type):
    """x [1, 4] -> <op_type>(x) -> Relu -> y."""
    graph = helper.make_graph([helper.make_node(op_type, ["x"], ["c"]), helper.make_node("Relu", ["c"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(folder / "custom.onnx"))
    return str(folder / "custom.onnx")


def exclusive_cumsum(folder):
    """x [1, 1, 3] -> CumSum(axis 1, exclusive) -> z: over an axis of length 1, 0 whatever x holds."""
    graph = helper.make_graph([helper.make_node("CumSum", ["x", "axis"], ["z"], exclusive=1)], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 3])],
                              [helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 1, 3])],
                              [numpy_helper.from_array(np.array(1, np.int64), "axis")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)]), str(folder / "cumsum.onnx"))
    return str(folder / "cumsum.onnx")


def detector(folder, post):
    """x [1, 3, 8, 8] -> Conv 'box' -> Reshape [1, 4, 64] -> Transpose -> boxes [1, 64, 4], and Conv 'cls' ->
    Reshape -> scores_raw [1, 3, 64] -> Sigmoid -> s; then `post` of them: NonMaxSuppression 'nms'(boxes, s; 10
    boxes, IoU 0.5, score 0.2), or NonZero 'keep'(ReduceMax(s over the classes) > 0.5)."""
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(rng.standard_normal(shape).astype(np.float32), name)
             for name, shape in (("box.w", (4, 3, 1, 1)), ("cls.w", (3, 3, 1, 1)))]
    inits += [numpy_helper.from_array(np.array(v, dtype), name) for name, v, dtype in (
        ("rows4", [1, 4, 64], np.int64), ("rows3", [1, 3, 64], np.int64), ("most", [10], np.int64),
        ("iou", [0.5], np.float32), ("least", [0.2], np.float32), ("half", 0.5, np.float32))]
    nodes = [helper.make_node("Conv", ["x", "box.w"], ["b"], name="box"),
             helper.make_node("Reshape", ["b", "rows4"], ["b4"]),
             helper.make_node("Transpose", ["b4"], ["boxes"], perm=[0, 2, 1]),
             helper.make_node("Conv", ["x", "cls.w"], ["c"], name="cls"),
             helper.make_node("Reshape", ["c", "rows3"], ["scores_raw"]),
             helper.make_node("Sigmoid", ["scores_raw"], ["s"])]
    if post == "NonMaxSuppression":
        nodes.append(helper.make_node("NonMaxSuppression", ["boxes", "s", "most", "iou", "least"], ["y"], name="nms"))
    else:
        nodes += [helper.make_node("ReduceMax", ["s"], ["m"], axes=[1], keepdims=0),
                  helper.make_node("Greater", ["m", "half"], ["k"]), helper.make_node("NonZero", ["k"], ["y"], name="keep")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.INT64, None)], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(folder / f"{post}.onnx"))
    return str(folder / f"{post}.onnx")


def cut_detector(folder, post, outputs):
    """The detector loaded with `outputs` and built."""
    vexa = engine()
    assert vexa.load_onnx(model=detector(folder, post), outputs=outputs) == 0
    return vexa.build(do_quantization=False)


def cut_way(op):
    """What a refusal of the detector's `op` adds: the cut before its post-processing."""
    cut = ["boxes", "scores_raw"] if op == "NonMaxSuppression" else ["scores_raw"]
    return (f"\n                  A {op} makes as many values as its data lets through (a detector's post-processing), "
            f"which no NPU model holds: cut the model before that post-processing, vexa.load_onnx(model=..., "
            f"outputs={cut}) (the tensors it reads from the network), and run the rest on the host"
            + ("; a cut at the NonMaxSuppression's own inputs would keep the class offsets that a batched NMS adds to "
               "its boxes, which float16 holds only to steps of 8 at 8192" if op == "NonMaxSuppression" else "") + ".")


class cstFirstDay:  # a custom operator of this file's own name: the registry is the process's
    op_type = "cstFirstDay"

    def shape_infer(self, node, in_shapes, in_dtypes):
        return in_shapes.copy(), in_dtypes.copy()

    def compute(self, node, inputs):
        return [inputs[0] * 2]


def dynamic_example(folder, spatial=False):
    """The example model with its batch named "N" (the README's model_dynamic.onnx), with
    `spatial` its input's height and width named "H" and "W" too."""
    model = onnx.load(SMALL_CNN)
    for value in [*model.graph.input, *model.graph.output]:
        value.type.tensor_type.shape.dim[0].dim_param = "N"
    if spatial:
        for k, name in ((2, "H"), (3, "W")):
            model.graph.input[0].type.tensor_type.shape.dim[k].dim_param = name
    onnx.save(model, str(folder / "dynamic.onnx"))
    return str(folder / "dynamic.onnx")


NCHW_PICTURE = np.zeros((1, 3, 32, 32), np.float32)
# (the refused call, the line a Part gives (kept, first), what the message adds, the call it points to, which
# then succeeds); each call gets the test's folder.
MESSAGES = {
    "input_size_list in NHWC order": (
        lambda d: example().load_onnx(model=SMALL_CNN, inputs=["image"], input_size_list=[[1, 32, 32, 3]]), "",
        "The input_size_list[0] [1, 32, 32, 3] of the input 'image' is its fixed shape [1, 3, 32, 32] in NHWC order: "
        "input_size_list gives each shape in the model's own order, NCHW, so give [1, 3, 32, 32]!",
        lambda d: example().load_onnx(model=SMALL_CNN, inputs=["image"], input_size_list=[[1, 3, 32, 32]])),
    "input_size_list in NHWC order for a dynamic batch": (
        lambda d: engine(**NORM).load_onnx(model=dynamic_example(d), inputs=["image"],
                                           input_size_list=[[1, 32, 32, 3]]), "",
        "The input_size_list[0] [1, 32, 32, 3] of the input 'image' is its shape ['N', 3, 32, 32] in NHWC order: "
        "input_size_list gives each shape in the model's own order, NCHW, so give [1, 3, 32, 32]!",
        lambda d: engine(**NORM).load_onnx(model=dynamic_example(d), inputs=["image"],
                                           input_size_list=[[1, 3, 32, 32]])),
    "input_size_list in NHWC order for open batch and picture sizes": (
        lambda d: engine(**NORM).load_onnx(model=dynamic_example(d, spatial=True), inputs=["image"],
                                           input_size_list=[[1, 48, 40, 3]]), "",
        "The input_size_list[0] [1, 48, 40, 3] of the input 'image' is its shape ['N', 3, 'H', 'W'] in NHWC order: "
        "input_size_list gives each shape in the model's own order, NCHW, so give [1, 3, 48, 40]!",
        lambda d: engine(**NORM).load_onnx(model=dynamic_example(d, spatial=True), inputs=["image"],
                                           input_size_list=[[1, 3, 48, 40]])),
    "a hybrid entry of an LSTM's initial state": (
        lambda d: hybrid_entry(d, "/rnn/Expand_output_0"),
        "Invalid operands name '/rnn/Expand_output_0' in custom_quantize_layers!",
        "'/rnn/Expand_output_0' is a constant of the model, the initial_h (input 5) of the LSTM '/rnn/LSTM', and "
        "takes the data type of the node that reads it: list its output '/rnn/LSTM_output_0' instead, which takes "
        "the node's constant inputs along.", lambda d: hybrid_entry(d, "/rnn/LSTM_output_0")),
    "an array for demo_emitter": (
        lambda d: exported(d).demo_emitter(str(d / "demo"), [NCHW_PICTURE]),
        "The input file 'array(shape=(1, 3, 32, 32), dtype=float32)' not found!",
        " demo_emitter takes the path of a file per input (an image, or a .npy file holding the input in the "
        "model's own layout), not an array: save it first, numpy.save('input.npy', array), and pass that path!",
        lambda d: np.save(d / "input.npy", NCHW_PICTURE) or exported(d).demo_emitter(str(d / "demo"),
                                                                                     [str(d / "input.npy")])),
    "an NCHW array without data_format": (
        lambda d: simulated(d).inference([NCHW_PICTURE]),
        "The input('image', index 0) shape (1, 3, 32, 32) is wrong, expect 'nhwc' like (1, 32, 32, 3)!",
        " It is the model's NCHW shape: an array in that layout takes data_format='nchw'.",
        lambda d: 0 if simulated(d).inference([NCHW_PICTURE], data_format="nchw")[0].shape == (1, 10) else -1),
    "mean_values and std_values of another length": (
        lambda d: engine(mean_values=[[0, 0]], std_values=[[1, 1, 1]]),
        "The shape of std_values is different from mean_values!",
        " For input 0, mean_values holds 2 values [0, 0] and std_values 3 values [1, 1, 1]: give both the same "
        "number of values, one per channel.",
        lambda d: VEXA().config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])),
    "mean_values and std_values for other numbers of inputs": (
        lambda d: engine(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1], [1, 1, 1]]),
        "The shape of std_values is different from mean_values!",
        " mean_values holds lists for 1 input, std_values for 2 inputs: give one list of each per model input.",
        None),
    "a custom operator not registered": (
        lambda d: engine().load_onnx(model=custom_op(d, "cstFirstDay")),
        "The ONNX checker rejects the model: No Op registered for cstFirstDay with domain_version of 13",
        "\n'cstFirstDay' is no ONNX operator: a custom operator is registered with vexa.reg_plugin_op (an object "
        "with op_type, shape_infer and compute) before the model is loaded.",
        lambda d: VEXA().reg_plugin_op(cstFirstDay) or engine().load_onnx(model=custom_op(d, "cstFirstDay"))),
    "an output that depends on no input": (
        lambda d: loaded(exclusive_cumsum(d)).build(do_quantization=False),
        "All outputs ['z'] of model are constants",
        ": they depend on no input of the model ('z' of shape [1, 1, 3] is 0.0 everywhere), so no model is left to "
        "compute!",
        None),
    "a target typo": (
        lambda d: VEXA().config(target_platform="qz300"), "Invalid target_platform 'qz300'!",
        " The chips are ['qz0220', 'qz0230', 'qz0400', 'qz0400s', 'qy0110', 'qy0120', 'qz0210', 'qz0300', 'qy0110b', "
        "'qy0120b', 'qz0100'].", lambda d: VEXA().config(target_platform="qz0400s")),
    "an unnamed If": (
        lambda d: loaded(unnamed_if(d)).build(do_quantization=False),
        "The If('') will cause the graph to be a dynamic graph! Remove it manually and try again!\n",
        "                  The If has no name: it is node 2 of the 3 of the graph (counted from 0), writing 'y'.",
        None),
    **{f"a detector's {op}": (
        lambda d, op=op: loaded(detector(d, op)).build(do_quantization=False),
        f"The input 0 of {op}('{name}') need to be constant! It will cause the graph to be a dynamic graph!\n"
        f"                  Remove {op}('{name}') manually and try again!", cut_way(op),
        lambda d, op=op: cut_detector(d, op, ["boxes", "scores_raw"] if op == "NonMaxSuppression" else ["scores_raw"]))
       for op, name in (("NonMaxSuppression", "nms"), ("NonZero", "keep"))},
    "a NaN among integer means": (
        lambda d: engine(mean_values=[[float("nan"), 0, 0]]),
        "config: mean_values [[nan, 0, 0]] holds nan for channel 0 of input 0; each value must be a finite number!", "",
        lambda d: VEXA().config(target_platform="qz0300", mean_values=[[0, 0, 0]])),
    "a std whose reciprocal leaves float32": (
        lambda d: engine(std_values=[[1.0, 1e-50, 1.0]]),
        "config: std_values [[1.0, 1e-50, 1.0]] holds 1e-50 for channel 1 of input 0; the input is divided by these "
        "values in float32, where 1 / 1e-50 is beyond the largest value 3.4028235e+38: each must be at least "
        "2.938736052218037e-39 in magnitude!", "",
        lambda d: VEXA().config(target_platform="qz0300", std_values=[[1.0, 1e-30, 1.0]])),
    "hybrid step 2 given the model and the configuration for each other": (
        lambda d: hybrid_swapped(d, swapped=True),
        "The model_input file 'small_cnn.quantization.cfg' and the model_quantization_cfg file 'small_cnn.model' are "
        "given for each other: 'small_cnn.model' is the model step 1 wrote with 'small_cnn.data', for model_input, and "
        "'small_cnn.quantization.cfg' the quantization configuration (YAML), for model_quantization_cfg!", "",
        lambda d: hybrid_swapped(d, swapped=False)),
    "a BatchNormalization exported in training mode": (
        lambda d: loaded(batch_norm(d, training=True)).build(do_quantization=False),
        "Not support output mean/var/saved_mean/saved_var in 'BatchNormalization'(opset-9)!",
        " The node 'bn' gives 5 outputs, as a model exported in training mode does: export it in inference mode "
        "(model.eval() before torch.onnx.export), whose BatchNormalization gives its output alone.",
        lambda d: loaded(batch_norm(d, training=False)).build(do_quantization=False)),
    "build after load_vexa": (
        lambda d: device_model_loaded(d).build(do_quantization=False),
        "The model has not been loaded, please load it first!",
        " The engine holds the device model that load_vexa loaded, which is built already and is not built again: "
        "init_runtime(target=...) runs it, and a model to build is loaded with load_onnx (or another load_ call) in a "
        "new VEXA().", lambda d: device_model_loaded(d).init_runtime(target=CHIP)),
    "a one-value list for an input that is no picture": (
        lambda d: picture_and_vector_engine(d, [[123.675, 116.28, 103.53], [0]], [[58.395, 57.12, 57.375], [1]]),
        "The len of mean_values ([0]) for input 1 is wrong, expect 10!",
        " An input left as it is takes None or [] in mean_values, one value per channel of dimension 1 otherwise.",
        lambda d: picture_and_vector_engine(d, [[123.675, 116.28, 103.53], None], [[58.395, 57.12, 57.375], []])),
    "a list left out before the next input's": (
        lambda d: picture_and_vector_engine(d, [[0, 0, 0], [0, 0, 0]], [[1, 1, 1], [1, 1, 1]], three=True),
        "The len of mean_values ([0, 0, 0]) for input 1 is wrong, expect 10!",
        " mean_values gives 2 list(s) for the model's 3 inputs, taken in input order: is the list of an input before it "
        "missing? An input left as it is takes None or [] in mean_values, one value per channel of dimension 1 "
        "otherwise.",
        lambda d: picture_and_vector_engine(d, [[0, 0, 0], None, [0, 0, 0]], [[1, 1, 1], None, [1, 1, 1]], three=True)),
    **{f"a model input of {t}": (
        lambda d, t=t: loaded(typed_input(str(d / "m.onnx"), getattr(TensorProto, t.upper()))).build(
            do_quantization=False),
        f"Not support input data type '{t}'!",
        f" The model input 'x' is {t}: the inputs taken are float32 (float16 and float64 load as float32), int64, "
        "int32, uint8, int8 and bool; export it in one of them (a Cast after it keeps the model's computation).",
        None) for t in ("int16", "uint16", "uint32", "uint64")},
    "a model input with a dimension of 0": (
        lambda d: engine().load_onnx(model=small_graph(d / "zero.onnx", [helper.make_node("Relu", ["x"], ["y"])],
                                                       {"x": [1, 0, 4]})),
        "The input shape [1, 0, 4] of 'x' is not support!",
        " Its dimension of size 0 holds no values: a model input takes at least one value in every dimension; export "
        "the model with sizes of 1 or more.", None),
    "a cut export of a tensor the rules removed": (
        lambda d: exported(d).export_vexa(str(d / "cut.vexa"), outputs=["feat"]),
        "The 'feat' in outputs=['feat'] is invalid!",
        " The built model has no tensor 'feat': a cut names tensors of the optimised model, which the build's rules "
        "may rename or remove: the rows of accuracy_analysis name them, as does the model hybrid_quantization_step1 "
        "writes (<name>.model).", lambda d: exported(d).export_vexa(str(d / "cut.vexa"), outputs=["r2"])),
    "a load cut at a name the file lacks": (
        lambda d: example().load_onnx(model=SMALL_CNN, outputs=["features"]),
        "The 'features' in outputs=['features'] is invalid!",
        f" The model '{SMALL_CNN}' has no tensor 'features': inputs and outputs name tensors of the file as it holds "
        "them, its inputs and the outputs of its nodes (an ONNX viewer shows them).",
        lambda d: example().load_onnx(model=SMALL_CNN, outputs=["feat"])),
    "a load cut at a constant": (
        lambda d: example().load_onnx(model=SMALL_CNN, outputs=["fc.w"]), "The 'fc.w' in outputs=['fc.w'] is invalid!",
        f" The model '{SMALL_CNN}' holds 'fc.w' as a constant, which no node computes: inputs and outputs name tensors "
        "of the file as it holds them, its inputs and the outputs of its nodes (an ONNX viewer shows them).", None),
    "a tuple of arrays for inference": (
        lambda d: simulated(d).inference((NCHW_PICTURE,), data_format="nchw"), "Type of inputs[0] is not np.ndarray!",
        " The inputs are a tuple of 1 item(s), taken as one entry, the tuple: give a list, one array per model input, "
        "like [img1, img2].",
        lambda d: 0 if simulated(d).inference([NCHW_PICTURE], data_format="nchw")[0].shape == (1, 10) else -1),
    "a grey array without its channel axis": (
        lambda d: grey_wide(d).inference([np.zeros((1, 32, 128), np.float32)]),
        "The input('x', index 0) shape (1, 32, 128) is wrong, expect 'nhwc' like (1, 32, 128, 1)!",
        " With leading axes of 1 added, (1, 1, 32, 128), it is the model's NCHW shape: an array in that layout takes "
        "data_format='nchw'.",
        lambda d: 0 if grey_wide(d).inference([np.zeros((1, 32, 128), np.float32)], data_format="nchw")[0].shape
        == (1, 1, 32, 128) else -1),
    "a hybrid level in a float build": (
        lambda d: example(quantized_hybrid_level=1).build(do_quantization=False), "",
        "The quantized_hybrid_level = 1 needs a quantised build: its proposal raises to float16 the fewest layers of "
        "the quantised model that bring it near the float model, and a float build (do_quantization = False) "
        "quantises none, every layer computes in float16. Build with do_quantization=True and a dataset, or leave "
        "quantized_hybrid_level at 0 for a float build!",
        lambda d: example(quantized_hybrid_level=1).build(do_quantization=True, dataset=picture_list(d))),
    **{f"inference after release, {'the board' if target else 'the simulator'}": (
        lambda d, target=target: released(d, target).inference([PICTURE], data_format="nchw"),
        "The engine has been released: it holds no model and no runtime. Load a model again (load_onnx and build, or "
        "load_vexa) and call init_runtime, or use a new VEXA()!", "",
        lambda d, target=target: run_again(released(d, target), target)) for target in (None, "qz0300")},
}


def grey_wide(d):
    """x [1, 1, 32, 128] -> Relu -> y, built as a float model, on the simulator."""
    vexa = loaded(small_graph(d / "grey.onnx", [helper.make_node("Relu", ["x"], ["y"])], {"x": [1, 1, 32, 128]}))
    assert vexa.build(do_quantization=False) == 0 and vexa.init_runtime() == 0
    return vexa


def hybrid_swapped(d, swapped):
    """Hybrid step 1 of the example into the working folder, then step 2 with model_input and
    model_quantization_cfg given for each other when `swapped`."""
    if not (d / "small_cnn.data").exists():
        vexa = example()
        assert vexa.hybrid_quantization_step1(dataset=picture_list(d)) == 0
        vexa.release()
    files = ["small_cnn.model", "small_cnn.data", "small_cnn.quantization.cfg"]
    if swapped:
        files[0], files[2] = files[2], files[0]
    return VEXA().hybrid_quantization_step2(model_input=files[0], data_input=files[1], model_quantization_cfg=files[2])


def batch_norm(d, training):
    """x [1, 3, 4, 4] -> BatchNormalization 'bn' (opset 13) -> y, with the four extra outputs of a
    training export when `training`."""
    rng = np.random.default_rng(0)
    stats = {k: rng.random(3).astype(np.float32) + 0.5 for k in ("s", "b", "m", "v")}
    outputs = ["y", "mean", "var", "saved_mean", "saved_var"] if training else ["y"]
    return small_graph(d / f"bn_{training}.onnx", [helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"],
                                                                    outputs, name="bn")],
                       {"x": [1, 3, 4, 4]}, stats, outputs=("y",))


def device_model_loaded(d):
    """A fresh engine holding the example's float device model, loaded with load_vexa."""
    if not (d / "m.vexa").exists():
        exported(d)
    vexa = VEXA()
    assert vexa.load_vexa(str(d / "m.vexa")) == 0
    return vexa


def picture_and_vector_engine(d, mean, std, three=False):
    """A model of a picture [1, 3, 8, 8] and a vector [1, 10] (and a second picture when `three`),
    each through a Relu to an output, loaded with `mean` and `std`; 0 once loaded."""
    inputs = {"image": [1, 3, 8, 8], "vec": [1, 10], **({"image2": [1, 3, 8, 8]} if three else {})}
    nodes = [helper.make_node("Relu", [k], [f"{k}_out"]) for k in inputs]
    model = small_graph(d / "pv.onnx", nodes, inputs, outputs=tuple(f"{k}_out" for k in inputs))
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP, mean_values=mean, std_values=std) == 0
    return vexa.load_onnx(model=model)


def released(d, target):
    """The example built, its runtime (`target`: the board, or the simulator) opened, then released."""
    os.environ["VEXA_VIRTUAL_BOARD_CHIP"] = CHIP
    vexa = example()
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime(target=target) == 0
    vexa.release()
    return vexa


def run_again(vexa, target):
    """The released engine as the message says: the model loaded and built again, its runtime opened."""
    assert vexa.load_onnx(model=SMALL_CNN) == 0 and vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime(target=target) == 0
    return 0 if vexa.inference([PICTURE], data_format="nchw") is not None else -1


@pytest.mark.parametrize("case", MESSAGES)
def test_a_message_keeps_the_line_it_had_and_says_what_fixes_it(tmp_path, monkeypatch, capfd, case):
    refused, kept, added, fix = MESSAGES[case]
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", CHIP)
    capfd.readouterr()
    try:  # a ValueError, or a call out of order: -1 (None) after its one E line
        returned, text = refused(tmp_path), None
    except ValueError as e:
        text = str(e)
    logged = capfd.readouterr().err.splitlines()
    if text is None:
        assert returned in (-1, None), returned
        errors = [line for line in logged if line.startswith("E ")]
        assert len(errors) == 1, logged[-4:]
        text = errors[0].split(": ", 1)[1]
    assert text.startswith(kept) and text.endswith(added), text
    assert any(line.startswith("E ") and line.endswith(text.splitlines()[0]) for line in logged), logged[-4:]
    if fix:
        assert fix(tmp_path) == 0


# ---- each way out a message prints, followed as it reads ----------------------------------------------

CHIP = "qz0300"
FILL = np.float32(-1e4)


def small_graph(path, nodes, inputs, inits=None, opset=13, outputs=("y",)):
    """A model of `nodes` over the float inputs `inputs` (name: shape) and the constants `inits`."""
    graph = helper.make_graph(nodes, "g",
                              [helper.make_tensor_value_info(k, TensorProto.FLOAT, s) for k, s in inputs.items()],
                              [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs],
                              [numpy_helper.from_array(v, k) for k, v in (inits or {}).items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


def samples(folder, arrays):
    """A dataset list of one line per sample, each sample a list of arrays."""
    folder.mkdir(exist_ok=True)
    lines = []
    for i, sample in enumerate(arrays):
        for k, a in enumerate(sample):
            np.save(folder / f"s{i}_{k}.npy", a)
        lines.append(" ".join(f"s{i}_{k}.npy" for k in range(len(sample))))
    (folder / "list.txt").write_text("\n".join(lines) + "\n")
    return str(folder / "list.txt")


def softmax(s):
    e = np.exp(s - s.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def close(got, want, tol=1e-2):
    return got is not None and got.shape == want.shape and bool(np.allclose(got, want, atol=tol, equal_nan=True))


def configured(change, **keys):
    """An engine configured with `keys` and what the way out sets (None removes a key)."""
    keys = {"target_platform": CHIP, **keys, **change.get("config", {})}
    vexa = VEXA()
    assert vexa.config(**{k: v for k, v in keys.items() if v is not None}) == 0
    return vexa


def float_run(vexa, model, feeds, **build):
    """The outputs of `model` built (float unless a dataset is given) on the simulator."""
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization="dataset" in build, **build) == 0
    assert vexa.init_runtime() == 0
    return vexa.inference(inputs=feeds, data_format="nchw")


def pad_before_maxpool(d, change):
    """A zero Pad before a 3x3 MaxPool over negative values: folded into the pool's own padding
    at level 3, the windows at the border would take the values instead of the zeros."""
    model = small_graph(d / "pad.onnx", [helper.make_node("Pad", ["x", "pads"], ["p"], name="pad"),
                                         helper.make_node("MaxPool", ["p"], ["y"], kernel_shape=[3, 3])],
                        {"x": [1, 2, 6, 6]}, {"pads": np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)})
    x = -np.abs(np.random.default_rng(0).standard_normal((1, 2, 6, 6))).astype(np.float32)
    windows = np.lib.stride_tricks.sliding_window_view(np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1))), (3, 3), (2, 3))
    return close(float_run(configured(change), model, [x])[0], windows.max((-1, -2)))


def qat_batch_norm(d, change):
    """A trained fake-quantised Conv whose quantised output a BatchNorm reads: folded into the
    Conv at level 3, the Conv's output takes the BatchNorm's range."""
    torch = pytest.importorskip("torch")
    from test_qat_import import act_fq, trained_export, weight_fq
    nn = torch.nn

    class QatBn(nn.Module):
        def __init__(self):
            super().__init__()
            self.c, self.bn = nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8)
            self.fw, self.fi, self.fc, self.fo = weight_fq(), act_fq(), act_fq(), act_fq()

        def forward(self, x):
            y = self.fc(nn.functional.conv2d(self.fi(x), self.fw(self.c.weight), self.c.bias, padding=1))
            return self.fo(torch.relu(self.bn(y)))

    torch.manual_seed(0)
    m = QatBn()
    m.bn.weight.data, m.bn.bias.data = torch.rand(8) * 2 + 0.5, torch.rand(8)
    m.bn.running_mean, m.bn.running_var = torch.rand(8), torch.rand(8) + 0.2
    x, want = trained_export(m, d / "qat.onnx", 13)
    got = float_run(configured(change, mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]), str(d / "qat.onnx"),
                    [x.numpy()])[0]
    return cosine(got, want) >= 0.99995


def float_mask_cast(d, change):
    """Where(Cast(m, BOOL), fill, x) -> Softmax over a float mask input fed 2 where it masks:
    once the Cast goes (level 3), the masked softmax masks where m is 1 only."""
    model = small_graph(d / "mask.onnx", [helper.make_node("Cast", ["m"], ["b"], name="cast", to=TensorProto.BOOL),
                                          helper.make_node("Where", ["b", "fill", "x"], ["s"]),
                                          helper.make_node("Softmax", ["s"], ["y"], axis=-1)],
                        {"x": [1, 1, 4, 8], "m": [1, 1, 1, 8]}, {"fill": np.array(FILL)})
    rng = np.random.default_rng(0)
    x = rng.standard_normal((1, 1, 4, 8)).astype(np.float32)
    masked = np.arange(8).reshape(1, 1, 1, 8) % 3 == 1
    m = (masked * (1.0 if change.get("feed_0_1") == "m" else 2.0)).astype(np.float32)
    return close(float_run(configured(change), model, [x, m])[0], softmax(np.where(masked, FILL, x)), 1e-3)


def picture_normalisation(d, change):
    """ImageNet's mean and std of a PyTorch model, in its [0, 1] scale, for pictures of 0 to 255
    fed as they are: the model takes (x / 255 - mean) / std."""
    mean, std = np.array([0.485, 0.456, 0.406]), np.array([0.229, 0.224, 0.225])
    times = change.get("mean_std_times", 1)
    w = np.random.default_rng(0).standard_normal((4, 3, 1, 1)).astype(np.float32)
    model = small_graph(d / "conv.onnx", [helper.make_node("Conv", ["x", "w"], ["y"])], {"x": [1, 3, 4, 4]}, {"w": w})
    x = np.random.default_rng(1).integers(0, 256, (1, 3, 4, 4)).astype(np.float32)
    vexa = configured(change, mean_values=[(mean * times).tolist()], std_values=[(std * times).tolist()])
    normalised = (x / 255 - mean.reshape(1, 3, 1, 1)) / std.reshape(1, 3, 1, 1)
    return close(float_run(vexa, model, [x])[0], np.einsum("nchw,oc->nohw", normalised, w[:, :, 0, 0]), 0.05)


def masked_softmax(d, change, build):
    """Softmax(x + mask) over a constant mask of -inf (of finfo(float32).min in a float build)
    where it masks, in the build `build`: at level 3 the fill becomes -10000, which masks as
    -inf does."""
    masked = np.arange(8).reshape(1, 1, 1, 8) % 3 == 1
    mask = np.where(masked, -np.inf if build == "quantised" else np.finfo(np.float32).min, 0).astype(np.float32)
    model = small_graph(d / "mask.onnx", [helper.make_node("Add", ["x", "mask"], ["s"], name="masked"),
                                          helper.make_node("Softmax", ["s"], ["y"], axis=-1)],
                        {"x": [1, 1, 4, 8]}, {"mask": mask})
    x = np.random.default_rng(0).standard_normal((1, 1, 4, 8)).astype(np.float32)
    if build == "quantised":
        np.save(d / "x.npy", x)
        (d / "list.txt").write_text("x.npy\n")
        build_keys = {"dataset": str(d / "list.txt")}
    else:
        build_keys = {}
    # kl_divergence searches a histogram of the calibration values, which an infinity refuses.
    algorithm = "kl_divergence" if build == "quantised" else None
    vexa = configured(change, optimization_level=2, mean_values=[[0]], std_values=[[1]], quantized_algorithm=algorithm)
    return close(float_run(vexa, model, [x], **build_keys)[0], softmax(np.where(masked, -np.inf, x)), 0.02)


def einsum_with_ellipsis(d, change):
    """An Einsum of a [2, 2, 3] input and a [3, 4] weight, its batch written '...': the equation
    no rule completes keeps the Einsum in the device model; written with letters it is converted."""
    eq = "aij,jk->aik" if change.get("explicit_einsum") else "...ij,jk->...ik"
    w = np.random.default_rng(0).standard_normal((3, 4)).astype(np.float32)
    model = small_graph(d / "einsum.onnx", [helper.make_node("Einsum", ["x", "w"], ["y"], name="e", equation=eq)],
                        {"x": [2, 2, 3]}, {"w": w})
    x = np.random.default_rng(1).standard_normal((2, 2, 3)).astype(np.float32)
    vexa = configured(change, mean_values=[[0, 0]], std_values=[[1, 1]])
    got = float_run(vexa, model, [x])[0]
    assert vexa.export_vexa(str(d / "einsum.vexa")) == 0
    return close(got, np.einsum("aij,jk->aik", x, w)) and b"Einsum" not in (d / "einsum.vexa").read_bytes()


def open_batch(d, change):
    """A Conv over an input of an open batch [N, 3, 4, 4], loaded as it is or as the refusal of
    its open shape asks."""
    w = np.random.default_rng(0).standard_normal((2, 3, 1, 1)).astype(np.float32)
    model = small_graph(d / "open.onnx", [helper.make_node("Conv", ["x", "w"], ["y"])], {"x": ["N", 3, 4, 4]},
                        {"w": w})
    x = np.random.default_rng(1).standard_normal((1, 3, 4, 4)).astype(np.float32)
    vexa = configured(change, mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
    assert vexa.load_onnx(model=model, **change.get("load", {})) == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    return close(vexa.inference(inputs=[x], data_format="nchw")[0], np.einsum("nchw,oc->nohw", x, w[:, :, 0, 0]))


def fill_as_output(d, change):
    """Where(x > 0, -inf, x), an output of the model: level 3 takes the fill as -10000."""
    model = small_graph(d / "fill.onnx", [helper.make_node("Greater", ["x", "zero"], ["c"]),
                                          helper.make_node("Where", ["c", "fill", "x"], ["y"], name="fill")],
                        {"x": [1, 1, 4, 8]}, {"zero": np.array(0, np.float32), "fill": np.array(-np.inf, np.float32)})
    x = np.random.default_rng(0).standard_normal((1, 1, 4, 8)).astype(np.float32)
    got = float_run(configured(change, mean_values=[[0]], std_values=[[1]]), model, [x])[0]
    return close(got, np.where(x > 0, -np.inf, x))


def conv_offset_mask(d, change):
    """Softmax(s + Conv(m; 12, -12)) over a soft mask m of 0, 0.5 and 1: the offset 12 m - 12
    keeps the halves at s - 6, where the masked softmax of level 3 takes them as kept."""
    model = small_graph(d / "offset.onnx", [helper.make_node("Conv", ["m", "w", "b"], ["o"], name="offset"),
                                            helper.make_node("Add", ["s", "o"], ["a"]),
                                            helper.make_node("Softmax", ["a"], ["y"], axis=-1)],
                        {"s": [1, 1, 4, 8], "m": [1, 1, 4, 8]},
                        {"w": np.full((1, 1, 1, 1), 12, np.float32), "b": np.array([-12], np.float32)})
    s = np.random.default_rng(0).standard_normal((1, 1, 4, 8)).astype(np.float32)
    m = (np.arange(32).reshape(1, 1, 4, 8) % 3 / 2).astype(np.float32)
    vexa = configured(change, mean_values=[[0], [0]], std_values=[[1], [1]])
    return close(float_run(vexa, model, [s, m])[0], softmax(s + 12 * m - 12), 1e-3)


def wide_range_16_bits(d, change):
    """y = 30000 x in a 16-bit quantised build."""
    model = small_graph(d / "wide.onnx", [helper.make_node("Mul", ["x", "k"], ["y"])], {"x": [1, 2, 4, 4]},
                        {"k": np.array(30000, np.float32)})
    x = np.random.default_rng(0).standard_normal((1, 2, 4, 4)).astype(np.float32)
    vexa = configured(change, quantized_dtype="w16a16i_dfp", mean_values=[[0, 0]], std_values=[[1, 1]])
    return close(float_run(vexa, model, [x], dataset=samples(d / "data", [[x]]))[0], 30000 * x, 2)


PICTURE = np.random.default_rng(0).random((1, 3, 32, 32)).astype(np.float32) * 255


def example_run(vexa):
    """The example model's output on PICTURE, or None."""
    out = vexa.inference(inputs=[PICTURE], data_format="nchw")
    return None if out is None else out[0]


def device_model_run(d, change):
    """The example's device model loaded with load_vexa and run with init_runtime() as it reads,
    or as the way out changes it; against the build's own run on the simulator."""
    vexa = example()
    assert vexa.build(do_quantization=False) == 0 and vexa.export_vexa(str(d / "m.vexa")) == 0
    assert vexa.init_runtime() == 0
    want = example_run(vexa)
    if change.get("load_onnx"):
        vexa = example()
        assert vexa.build(do_quantization=False) == 0
    else:
        vexa = VEXA()
        assert vexa.load_vexa(str(d / "m.vexa")) == 0
    if vexa.init_runtime(**({"target": CHIP} if change.get("target") else {})) != 0:
        return False
    return close(example_run(vexa), want, 0)


def first_calls(d, change, left_out):
    """The example configured, loaded, built and run on the simulator, the call `left_out`
    (config or init_runtime) made only where the way out puts it first."""
    vexa = VEXA()
    if left_out != "config" or change.get("first") == "config":
        assert vexa.config(target_platform=CHIP, **NORM) == 0
    assert vexa.load_onnx(model=SMALL_CNN) == 0
    assert vexa.build(do_quantization=False) == 0
    if left_out != "init_runtime" or change.get("first") == "init_runtime":
        assert vexa.init_runtime() == 0
    return example_run(vexa) is not None


def memory_without_eval_mem(d, change):
    """eval_memory on the board, the runtime initialised with eval_mem as the way out gives."""
    vexa = example()
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime(target=CHIP, **({"eval_mem": True} if change.get("eval_mem") else {})) == 0
    memory = vexa.eval_memory()
    return memory is not None and memory["total_memory"] > 0


def hybrid_float16_fill(d, change):
    """Softmax(s + (1 - m) finfo(float32).min) over a mask input m of 0 and 1, the Mul of the
    fill given float16 between the hybrid steps: step 1 at level 2 keeps the fill, which float16
    holds as -inf (times 0 NaN); at level 3 it becomes -10000."""
    masked = np.arange(8).reshape(1, 1, 1, 8) % 3 == 1
    model = small_graph(d / "fill.onnx", [helper.make_node("Sub", ["one", "m"], ["t"]),
                                          helper.make_node("Mul", ["t", "fill"], ["f"], name="fill"),
                                          helper.make_node("Add", ["s", "f"], ["a"]),
                                          helper.make_node("Softmax", ["a"], ["y"], axis=-1)],
                        {"s": [1, 1, 4, 8], "m": [1, 1, 1, 8]},
                        {"one": np.array(1, np.float32), "fill": np.array(np.finfo(np.float32).min)})
    s = np.random.default_rng(0).standard_normal((1, 1, 4, 8)).astype(np.float32)
    m = (~masked).astype(np.float32)
    vexa = configured(change, optimization_level=2, mean_values=[[0], [0]], std_values=[[1], [1]])
    assert vexa.load_onnx(model=model) == 0
    assert vexa.hybrid_quantization_step1(dataset=samples(d / "data", [[s, m]]), output_path=str(d)) == 0
    cfg = d / "fill.quantization.cfg"
    cfg.write_text(cfg.read_text().replace("custom_quantize_layers: {}", 'custom_quantize_layers:\n    "f": float16'))
    step2 = VEXA()
    assert step2.hybrid_quantization_step2(str(d / "fill.model"), str(d / "fill.data"), str(cfg)) == 0
    assert step2.init_runtime() == 0
    return close(step2.inference(inputs=[s, m], data_format="nchw")[0], softmax(np.where(masked, -np.inf, s)), 0.02)


def demo_before_export(d, change):
    """demo_emitter of the example built, its device model exported first where the way out says."""
    vexa = example()
    assert vexa.build(do_quantization=False) == 0
    if change.get("first") == "export_vexa":
        assert vexa.export_vexa(str(d / "m.vexa")) == 0
    np.save(d / "input.npy", NCHW_PICTURE)
    return vexa.demo_emitter(str(d / "demo"), [str(d / "input.npy")]) == 0


def config_call(d, change):
    """config as the user gave it (no target_platform), or as the way out completes it."""
    return VEXA().config(**change.get("config", {})) == 0


def named_input(d, change):
    """The example's own input named to fix its shape, with the shape the way out adds: loads
    and runs as the model."""
    vexa = engine(**NORM)
    assert vexa.load_onnx(model=SMALL_CNN, inputs=["image"], **change.get("load", {})) == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    return example_run(vexa) is not None


def picture_list(d):
    """The list of one calibration sample, the example's picture as x.npy in `d`."""
    np.save(d / "x.npy", NCHW_PICTURE)
    (d / "list.txt").write_text("x.npy\n")
    return str(d / "list.txt")


def step2_configured(d, change):
    """Hybrid step 2 of the example, by an engine configured again unless the way out says not."""
    vexa = example()
    assert vexa.hybrid_quantization_step1(dataset=picture_list(d), output_path=str(d)) == 0
    step2 = VEXA() if change.get("no_config") else engine(**NORM, quantized_algorithm="kl_divergence")
    files = (str(d / f"small_cnn.{k}") for k in ("model", "data", "quantization.cfg"))
    assert step2.hybrid_quantization_step2(*files) == 0
    assert step2.init_runtime() == 0
    return example_run(step2) is not None


def analysis_inputs(d, change):
    """accuracy_analysis of the example built quantised, given the inputs the way out names."""
    vexa = example()
    assert vexa.build(do_quantization=True, dataset=picture_list(d)) == 0
    inputs = [str(d / "x.npy")] if change.get("inputs") else None
    return vexa.accuracy_analysis(inputs=inputs, output_dir=str(d / "snapshot")) == 0


def input_given_a_value(d, change):
    """y = a + b, a given a value at the load, mean_values and std_values listed for both inputs
    unless the way out removes those of a."""
    model = small_graph(d / "add.onnx", [helper.make_node("Add", ["a", "b"], ["y"])],
                        {"a": [1, 2, 2, 2], "b": [1, 2, 2, 2]})
    a, b = (np.random.default_rng(k).standard_normal((1, 2, 2, 2)).astype(np.float32) for k in (0, 1))
    lists = [[0, 0]] if change.get("removed") == "a" else [[0, 0], [0, 0]]
    vexa = configured(change, mean_values=lists, std_values=[[1, 1] for _ in lists])
    assert vexa.load_onnx(model=model, inputs=["a", "b"], input_size_list=[[1, 2, 2, 2]] * 2,
                          input_initial_val=[a, None]) == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    return close(vexa.inference(inputs=[b], data_format="nchw")[0], a + b)


def perf_on_the_simulator(d, change):
    """eval_perf of the example, the runtime initialised on the simulator or with the target the
    way out sets."""
    vexa = example()
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime(**({"target": CHIP} if change.get("target") else {})) == 0
    return vexa.eval_perf(is_print=False) is not None


def temporary_folder_removed(d, change):
    """export_vexa, init_runtime and demo_emitter of the example built in an engine whose
    temporary folder a cleaner of old files removed, or released and built again as the way out
    says."""
    place = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = str(d)  # the engine's folder in a place of its own, which the cleaner empties
    try:
        vexa = example()
    finally:
        os.environ.pop("TMPDIR") if place is None else os.environ.update(TMPDIR=place)
    assert vexa.build(do_quantization=False) == 0
    for folder in d.glob("vexa-*"):
        shutil.rmtree(folder)
    if change.get("built_again"):
        vexa.release()
        assert vexa.config(target_platform="qz0300", **NORM) == 0
        assert vexa.load_onnx(model=SMALL_CNN) == 0 and vexa.build(do_quantization=False) == 0
    np.save(d / "input.npy", NCHW_PICTURE)
    done = [vexa.export_vexa(str(d / "m.vexa")), vexa.init_runtime(),
            vexa.demo_emitter(str(d / "demo"), [str(d / "input.npy")])]
    return done == [0, 0, 0]


WAYS_OUT = {  # name: (the message's ways out, each a pattern of the text it prints, the calls the fault shows in)
    "a BatchNorm folded into a trained quantised Conv": (
        [r"driftting in QAT model\.\n +To disable this optimization, (please set 'optimization_level = 2' in "
         r"'vexa.config')",
         r"If you need more consistent accuracy, (you can try changing config.optimization_level to 2)"],
        qat_batch_norm),
    "a float mask whose Cast to BOOL goes": (
        [r"(the input \['m'\] should be feed as \[0\., 0\., 1\. \.\.\.\]), instead of float value not equal to 0/1\."
         r"\nTo disable this optimization, please set 'optimization_level = 2' in 'vexa.config'",
         r"instead of float value not equal to 0/1\.\nTo disable this optimization, (please set 'optimization_level = "
         r"2' in 'vexa.config')"],
        float_mask_cast),
    "a PyTorch mean and std below 1": (
        [r"\(If it is a Pytorch / Caffe model, (you can try multiplying this value by 255)\)"], picture_normalisation),
    "a mask of -inf in a quantised build": (
        [r"(Set optimization_level=3), which corrects the fills below -3e\+38"],
        partial(masked_softmax, build="quantised")),
    "a mask of -inf in a float16 build": (
        [r"(Set optimization_level=3), which corrects it to -10000",
         r"corrects it to -10000, or (float_dtype='bfloat16')"],
        partial(masked_softmax, build="float")),
    "an Einsum whose batch is an ellipsis": (
        [r"(write a letter for each dimension of each input, without '\.\.\.', and the output after '->')"],
        einsum_with_ellipsis),
    # Named with its shape as the refusal asks, the input is not cropped: no note says to leave the names out.
    "an input of an open batch": (
        [r"(Please set the 'inputs' / 'input_size_list' parameters of 'vexa.load_onnx'), or set",
         r"or (set the 'dynamic_input' parameter of 'vexa.config') to fix",
         r"(don't set 'inputs'/'input_size_list'/'outputs')"], open_batch),
    "a fill of -inf the model outputs": (
        [r"Set opt_level to 2 or lower to disable this correction \((config\(optimization_level=2\))\)"],
        fill_as_output),
    "a Conv offset that masks a softmax": (
        [r"Convert it to uxsoftmaxmask op for inference speedup\.\nTo disable this optimization, (please set "
         r"'optimization_level = 2' in 'vexa.config')"], conv_offset_mask),
    "a range beyond 16-bit fixed point": (
        [r"Please try other quantized_dtype: (quantized_dtype='w16a16i') scales"], wide_range_16_bits),
    "a device model run on the simulator": (
        [r"not support inference on the simulator, (please set 'target' first)!",
         r"If you really want to inference on the simulator, (use 'load_xxx' & 'build' instead of 'load_vexa')!"],
        device_model_run),
    "load_onnx before config": ([r"(Please call vexa\.config first)!"], partial(first_calls, left_out="config")),
    "inference before init_runtime": (
        [r"The runtime has not been initialized, (please call init_runtime first)!"],
        partial(first_calls, left_out="init_runtime")),
    "memory evaluated without eval_mem": (
        [r"(parameter <eval_mem> should be set to True), or we can not eval memory!"], memory_without_eval_mem),
    "a float16 Mul of a fill below float16's lowest": (
        [r"and -inf times 0 is NaN; (hybrid_quantization_step1 at optimization_level=3) corrects"],
        hybrid_float16_fill),
    "demo_emitter before export_vexa": ([r"(Please call 'export_vexa' first)! skip demo_emitter!"], demo_before_export),
    "config without target_platform": (
        [r"(Please set it according to the actual platform)!"], config_call),
    # Named with its shape, the model's own input is not cropped: no note says to leave the names out.
    "inputs without input_size_list": (
        [r"If 'inputs' set, (the 'input_size_list' should be set also)!",
         r"(don't set 'inputs'/'input_size_list'/'outputs')"], named_input),
    "hybrid step 2 configured again": (
        [r"(it is better not to call the 'vexa\.config' in step2)!"], step2_configured),
    "accuracy_analysis without inputs": (
        [r"(Please set inputs!  e\.g\. inputs=\['xxx\.jpg'\] or inputs=\['xxx\.npy'\])"], analysis_inputs),
    "an input given a value, its mean and std listed": (
        [r"(Please don't forget to remove the corresponding 'mean'/'std' of '\w+' in vexa\.config)!"],
        input_given_a_value),
    "eval_perf on the simulator": (
        [r"Not support in simulator environment, (please set target in init_runtime)!"], perf_on_the_simulator),
    "the engine's temporary folder removed under a built model": (
        [r"The engine's temporary folder '[^']+' is gone: something outside the toolkit removed it from '[^']+' "
         r"\(a cleaner of old files in the temporary folder\?\), and the built model with it\. (Call release\(\), "
         r"then config, load and build the model again)!"], temporary_folder_removed),
}

FOLLOW = [  # the way out as it reads -> what changes
    (r"please set 'optimization_level = (\d)' in 'vexa.config'|you can try changing config.optimization_level to (\d)",
     lambda m: {"config": {"optimization_level": int(m[1] or m[2])}}),
    # Fed otherwise, the same build warns again.
    (r"the input \['(\w+)'\] should be feed as \[0\., 0\., 1\. \.\.\.\]",
     lambda m: {"feed_0_1": m[1], "same_build": True}),
    (r"you can try multiplying this value by (\d+)", lambda m: {"mean_std_times": int(m[1])}),
    (r"Set optimization_level=(\d)", lambda m: {"config": {"optimization_level": int(m[1])}}),
    (r"float_dtype='(\w+)'", lambda m: {"config": {"float_dtype": m[1]}}),
    (r"config\(optimization_level=(\d)\)", lambda m: {"config": {"optimization_level": int(m[1])}}),
    (r"quantized_dtype='(\w+)'", lambda m: {"config": {"quantized_dtype": m[1]}}),
    (r"please set 'target' first|please set target in init_runtime", lambda m: {"target": True}),
    (r"use 'load_xxx' & 'build' instead of 'load_vexa'", lambda m: {"load_onnx": True}),
    (r"[Pp]lease call (?:vexa\.)?'?(\w+)'? first", lambda m: {"first": m[1]}),
    (r"Please don't forget to remove the corresponding 'mean'/'std' of '(\w+)' in vexa\.config",
     lambda m: {"removed": m[1]}),
    (r"Please set it according to the actual platform", lambda m: {"config": {"target_platform": CHIP}}),
    (r"the 'input_size_list' should be set also", lambda m: {"load": {"input_size_list": [[1, 3, 32, 32]]}}),
    (r"it is better not to call the 'vexa\.config' in step2", lambda m: {"no_config": True}),
    (r"Please set inputs!  e\.g\. inputs=\['xxx\.jpg'\] or inputs=\['xxx\.npy'\]", lambda m: {"inputs": True}),
    (r"Call release\(\), then config, load and build the model again", lambda m: {"built_again": True}),
    (r"hybrid_quantization_step1 at optimization_level=(\d)", lambda m: {"config": {"optimization_level": int(m[1])}}),
    (r"parameter <eval_mem> should be set to True", lambda m: {"eval_mem": True}),
    (r"write a letter for each dimension of each input, without '\.\.\.', and the output after '->'",
     lambda m: {"explicit_einsum": True}),
    # The example the refusal gives: every input with its shape, the open batch 1.
    (r"Please set the 'inputs' / 'input_size_list' parameters of 'vexa.load_onnx'",
     lambda m: {"load": {"inputs": ["x"], "input_size_list": [[1, 3, 4, 4]]}}),
    (r"set the 'dynamic_input' parameter of 'vexa.config'", lambda m: {"config": {"dynamic_input": [[[1, 3, 4, 4]]]}}),
]


def follow(way):
    for pattern, change in FOLLOW:
        if m := re.fullmatch(pattern, way):
            return change(m)
    pytest.fail(f"a way out this test does not know: {way}")


def tried(attempt, folder, change, capfd):
    """What the calls of `attempt` in `folder` with `change` print (the text of an error they
    raise too) and whether they give what the model computes."""
    folder.mkdir()
    capfd.readouterr()
    try:
        holds = attempt(folder, change)
        raised = ""
    except ValueError as e:
        holds, raised = False, str(e)
    return capfd.readouterr().err + raised, holds


@pytest.mark.parametrize("level", [2, 3])
def test_a_zero_pad_before_a_max_pooling_of_negative_values_keeps_its_zeros(tmp_path, capfd, level):
    """The Pad stays where the pool's own padding would lose its zeros: level 3 computes what
    level 2 does, and warns of no drift."""
    capfd.readouterr()
    assert pad_before_maxpool(tmp_path, {"config": {"optimization_level": level}})
    assert "driftting" not in capfd.readouterr().err


@pytest.mark.parametrize("case", WAYS_OUT)
def test_each_way_out_a_message_prints_ends_its_fault(tmp_path, monkeypatch, capfd, case):
    """The message comes where the fault shows, and each way out it prints, followed as it
    reads, gives what the model computes without the message."""
    ways_out, attempt = WAYS_OUT[case]
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", CHIP)
    told, holds = tried(attempt, tmp_path / "given", {}, capfd)
    ways = sorted({m[1] for pattern in ways_out for m in re.finditer(pattern, told)})
    assert ways and not holds, told[-2000:]
    for i, way in enumerate(ways):
        again, holds = tried(attempt, tmp_path / f"way{i}", follow(way), capfd)
        warned = any(re.search(pattern, again) for pattern in ways_out)
        assert holds and warned == follow(way).get("same_build", False), (way, again[-2000:])


def test_the_level_that_corrects_fills_is_not_offered_for_an_infinity_of_another_source(tmp_path, monkeypatch):
    """Log(Relu(-|x|)) is -inf wherever Relu gives 0: no fill of a constant, so level 3, which
    corrects fills, is not offered, and refuses the same range."""
    monkeypatch.chdir(tmp_path)
    nodes = [helper.make_node("Abs", ["x"], ["a"]), helper.make_node("Neg", ["a"], ["n"]),
             helper.make_node("Relu", ["n"], ["r"]), helper.make_node("Log", ["r"], ["l"]),
             helper.make_node("Softmax", ["l"], ["y"], axis=-1)]
    model = small_graph(tmp_path / "log.onnx", nodes, {"x": [1, 1, 4, 8]})
    dataset = samples(tmp_path / "data", [[np.random.default_rng(0).standard_normal((1, 1, 4, 8)).astype(np.float32)]])
    refusals = []
    for level in (2, 3):
        vexa = VEXA()
        assert vexa.config(target_platform=CHIP, optimization_level=level, quantized_algorithm="kl_divergence",
                           mean_values=[[0]], std_values=[[1]]) == 0
        assert vexa.load_onnx(model=model) == 0
        with pytest.raises(ValueError) as e:
            vexa.build(do_quantization=True, dataset=dataset)
        refusals.append(str(e.value))
    assert "reach from -inf" in refusals[0] and "optimization_level" not in refusals[0], refusals[0]
    assert refusals[1] == refusals[0]
