"""Faults a new user meets on the first day: a refused load leaves the engine as before it,
the virtual board takes and refuses the arrays the simulator takes and refuses (inputs given
in the wrong order named, with the shapes given), a dynamic shape build runs alike on both,
a build stops at Ctrl-C, the board keeps no dump folder of an analysis, a model whose
inputs only its If's branches read loads with fixed shapes and, with its condition's input
fixed, builds the branch it takes, and a refusal keeps the line it had and says what fixes
it."""

import os
import re
import signal
import subprocess
import sys
import textwrap

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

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


class cstFirstDay:  # a custom operator of this file's own name: the registry is the process's
    op_type = "cstFirstDay"

    def shape_infer(self, node, in_shapes, in_dtypes):
        return in_shapes.copy(), in_dtypes.copy()

    def compute(self, node, inputs):
        return [inputs[0] * 2]


NCHW_PICTURE = np.zeros((1, 3, 32, 32), np.float32)
# (the refused call, the line a Part gives (kept, first), what the message adds, the call it points to, which
# then succeeds); each call gets the test's folder.
MESSAGES = {
    "input_size_list in NHWC order": (
        lambda d: example().load_onnx(model=SMALL_CNN, inputs=["image"], input_size_list=[[1, 32, 32, 3]]), "",
        "The input_size_list[0] [1, 32, 32, 3] of the input 'image' is its fixed shape [1, 3, 32, 32] in NHWC order: "
        "input_size_list gives each shape in the model's own order, NCHW, so give [1, 3, 32, 32]!",
        lambda d: example().load_onnx(model=SMALL_CNN, inputs=["image"], input_size_list=[[1, 3, 32, 32]])),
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
}


@pytest.mark.parametrize("case", MESSAGES)
def test_a_message_keeps_the_line_it_had_and_says_what_fixes_it(tmp_path, monkeypatch, capfd, case):
    refused, kept, added, fix = MESSAGES[case]
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as e:
        refused(tmp_path)
    text = str(e.value)
    assert text.startswith(kept) and text.endswith(added), text
    logged = capfd.readouterr().err.splitlines()
    assert any(line.startswith("E ") and line.endswith(text.splitlines()[0]) for line in logged), logged[-4:]
    if fix:
        assert fix(tmp_path) == 0
