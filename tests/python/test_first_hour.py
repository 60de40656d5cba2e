"""What a new user meets first: inputs the model does not take are refused with a clear
error, an input that no output needs is named at load and the others build, an error is
reported once, colours stay off pipes and log files, and help() explains every call and
configuration key."""

import inspect
import os
import re
import subprocess
import sys
from functools import partial

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import vexa._vexa as core
from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ESC = "\x1b["


def loaded(model, **keys):
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], **keys) == 0
    assert vexa.load_onnx(model=model) == 0
    return vexa


# ---- inputs the model does not take ------------------------------------------------------

def test_config_suggests_the_nearest_key_for_every_unknown_key():
    for typo, near in [("target_platfrom", "target_platform"), ("mean_value", "mean_values"),
                       ("sram_prefered", "sram_prefer"), ("target", "target_platform")]:
        with pytest.raises(ValueError, match=rf"'{typo}' is not support! Maybe you mean '{near}'\?"):
            VEXA().config(**{typo: "qz0300"})


def test_normalisation_values_for_more_inputs_than_the_model_has(relu_model):
    for key in ("mean_values", "std_values"):
        vexa = VEXA()
        vexa.config(target_platform="qz0300", **{key: [[1, 1, 1], [2, 2, 2]]})
        with pytest.raises(ValueError, match=rf"The config {key} \[\[1, 1, 1\], \[2, 2, 2\]\] holds values for 2 "
                                             r"inputs, but the model has 1 input\(s\) \['x'\]!"):
            vexa.load_onnx(model=relu_model)


def test_normalisation_values_for_fewer_inputs_than_the_model_has(tmp_path, capfd):
    import onnx
    from onnx import TensorProto, helper
    inputs = [helper.make_tensor_value_info(t, TensorProto.FLOAT, [1, 3, 4, 4]) for t in ("a", "b")]
    graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["y"])], "g", inputs,
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "two.onnx"))
    vexa = VEXA()
    vexa.config(target_platform="qz0300", mean_values=[[1, 1, 1]], std_values=[[2, 2, 2]])
    capfd.readouterr()
    assert vexa.load_onnx(model=str(tmp_path / "two.onnx")) == 0
    err = capfd.readouterr().err
    for key, said in (("mean_values", "zeros"), ("std_values", "ones")):
        assert (f"The config.{key} is None, {said} will be set for input 1! ({key} gives 1 list(s) for the model's 2 "
                "inputs: one list per input, in input order.)") in err, err
        assert f"for input 0!" not in err, err
    vexa.release()


# Only 4-D float inputs are normalised: other values for an input of another rank are refused
# at the load, before their lengths are checked (a list given per feature is refused for the
# rank). 0 and 1 are taken; an integer input's values are ignored, with a warning.
# name: (the input's shape and element type, mean_values, std_values, what the load says)
BY_RANK = {
    "[1, 32, 64], means 0 to 31, std 2": (
        [1, 32, 64], TensorProto.FLOAT, [list(range(32))], [[2] * 32],
        "The input 'x' (input 0) of shape [1, 32, 64] is given mean_values [" + ", ".join(map(str, range(32)))
        + "] and std_values [" + ", ".join(["2"] * 32) + "], but only 4-D inputs are normalised: on an input of "
        "another rank they would be recorded and not applied. Normalise its data before it is fed, and give None for "
        "that input in mean_values and std_values (or one 0 and one 1 per entry of its dimension 1, of size 32: "
        "[0] * 32 in mean_values, [1] * 32 in std_values)!"),
    # A picture without its batch: dimension 1 is its height, not its 3 channels.
    "[3, 320, 320], a mean per colour": (
        [3, 320, 320], TensorProto.FLOAT, [[123.675, 116.28, 103.53]], [[58.395, 57.12, 57.375]],
        "of shape [3, 320, 320] is given mean_values [123.675, 116.28, 103.53] and std_values [58.395, 57.12, 57.375], "
        "but only 4-D inputs are normalised: on an input of another rank they would be recorded and not applied. "
        "Normalise its data before it is fed, and give None for that input in mean_values and std_values (or one 0 "
        "and one 1 per entry of its dimension 1, of size 320: [0] * 320 in mean_values, [1] * 320 in std_values)!"),
    "[3, 320, 320], None for the input": ([3, 320, 320], TensorProto.FLOAT, [None], [None], None),
    "[1, 32, 64], a mean per feature": (
        [1, 32, 64], TensorProto.FLOAT, [[5] * 64], None, "of shape [1, 32, 64] is given mean_values [5, 5,"),
    "[2, 3], means alone": ([2, 3], TensorProto.FLOAT, [[10, 20, 30]], None,
                            "of shape [2, 3] is given mean_values [10, 20, 30], but only 4-D"),
    "[1, 3, 2, 4, 4], stds alone": ([1, 3, 2, 4, 4], TensorProto.FLOAT, [[0, 0, 0]], [[2, 4, 8]],
                                    "of shape [1, 3, 2, 4, 4] is given std_values [2, 4, 8], but only 4-D"),
    "[6], a float mean": ([6], TensorProto.FLOAT, [[0.5]], [[1.0]],
                          "of shape [6] is given mean_values [0.5], but only 4-D inputs are normalised: on an input of "
                          "another rank they would be recorded and not applied. Normalise its data before it is fed, "
                          "and give None for that input in mean_values and std_values (or [0] in mean_values, [1] in "
                          "std_values)!"),
    "[1, 32, 64], 0 and 1": ([1, 32, 64], TensorProto.FLOAT, [[0] * 32], [[1.0] * 32], None),
    "[1, 32, 64], none": ([1, 32, 64], TensorProto.FLOAT, None, None, None),
    "[1, 3, 4, 4], normalised": ([1, 3, 4, 4], TensorProto.FLOAT, [[10, 20, 30]], [[2, 4, 8]], None),
    "[1, 16] int64, ignored": ([1, 16], TensorProto.INT64, None, [[255] * 16],
                               "Input dtype is 'int64', the std_values for input 0 are ignored!"),
}


@pytest.mark.parametrize("case", sorted(BY_RANK))
def test_normalisation_of_an_input_that_is_not_4_d_is_refused_at_the_load(tmp_path, capfd, case):
    shape, elem, mean, std, said = BY_RANK[case]
    nodes = [helper.make_node("Identity", ["x"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", elem, shape)],
                              [helper.make_tensor_value_info("y", elem, shape)])
    path = str(tmp_path / "m.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", mean_values=mean, std_values=std) == 0
    capfd.readouterr()
    if said and "is given" in said:
        with pytest.raises(ValueError, match=re.escape(said)):
            vexa.load_onnx(model=path)
        return
    assert vexa.load_onnx(model=path) == 0
    err = capfd.readouterr().err
    assert (said or "are ignored") in err if elem == TensorProto.INT64 else "are ignored" not in err
    record = vexa.inputs_meta["attrs"]["x"]
    given = lambda values: values and values[0] is not None and elem == TensorProto.FLOAT
    assert record["mean"] == (mean[0] if given(mean) else [0] * record["shape"][1])
    assert record["std"] == (std[0] if given(std) else [1] * record["shape"][1])
    vexa.release()


def test_inference_with_more_arrays_than_model_inputs(relu_model):
    vexa = loaded(relu_model)
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    x = np.zeros((1, 3, 4, 4), np.float32)
    assert len(vexa.inference(inputs=[x], data_format="nchw")) == 1
    with pytest.raises(ValueError, match=r"The inputs hold 2 array\(s\), but the model has 1 input\(s\) \['x'\]: "
                                         r"one array per input is expected!"):
        vexa.inference(inputs=[x, x], data_format="nchw")
    vexa.release()


@pytest.mark.parametrize("lines, bad_line", [
    ("s0.npy\ns0.npy s1.npy\n", 2),
    ("s0.npy s1.npy\ns0.npy\n", 1),
    ("\n  \ns0.npy s1.npy\n", 3),
    ("\ns0.npy\n\ns0.npy\n", None),  # blank lines are skipped, also before the first sample
])
def test_dataset_line_with_more_files_than_model_inputs(relu_model, tmp_path, lines, bad_line):
    for k in range(2):
        np.save(tmp_path / f"s{k}.npy", np.zeros((1, 3, 4, 4), np.float32))
    dataset = tmp_path / "dataset.txt"
    dataset.write_text(lines)
    vexa = loaded(relu_model)
    if bad_line is None:
        assert vexa.build(do_quantization=True, dataset=str(dataset)) == 0
    else:
        with pytest.raises(ValueError, match=rf"Line {bad_line} of the dataset file '.*dataset.txt' lists 2 file\(s\), "
                                             r"but the model has 1 input\(s\) \['x'\]"):
            vexa.build(do_quantization=True, dataset=str(dataset))
    vexa.release()


# An input that no output needs: read by no node, or only by nodes whose results reach no
# output (an export's token_type_ids that the model ignores). It goes at load, said once; the
# configuration's lists given per input of the model keep the others' entries.
UNNEEDED = {  # how u is read, whether the build quantises
    "unread": ([], False),
    "read by a dead node": ([helper.make_node("Sigmoid", ["u"], ["s"])], False),
    "read by a dead chain, w8a8": ([helper.make_node("Sigmoid", ["u"], ["s"]), helper.make_node("Relu", ["s"], ["r"])],
                                   True),
}
DROPPED = ("No output of the model needs the input(s) ['u']: they are removed at load. inference, accuracy_analysis, "
           "the dataset file and the device model take the other input(s) ['a', 'b'], one array or file each.")


def three_inputs(path, reading_u):
    """a, u, b [1, 3, 4, 4] -> y = 2a + b; `reading_u` reads u."""
    nodes = [helper.make_node("Add", ["a", "a"], ["a2"]), helper.make_node("Add", ["a2", "b"], ["y"]), *reading_u]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(t, TensorProto.FLOAT, [1, 3, 4, 4])
                                           for t in ("a", "u", "b")],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return str(path)


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", sorted(UNNEEDED))
def test_an_input_no_output_needs_is_named_at_load_and_the_others_build(tmp_path, monkeypatch, capfd, case):
    reading_u, quantised = UNNEEDED[case]
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(2)
    a, u, b = (rng.standard_normal((1, 3, 4, 4)).astype(np.float32) * 4 for _ in range(3))
    for i in range(2):
        np.save(tmp_path / f"a{i}.npy", rng.standard_normal((1, 3, 4, 4)).astype(np.float32) * 4)
        np.save(tmp_path / f"b{i}.npy", rng.standard_normal((1, 3, 4, 4)).astype(np.float32) * 4)
    (tmp_path / "dataset.txt").write_text("a0.npy b0.npy\na1.npy b1.npy\n")  # files of the kept inputs
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", mean_values=[[1, 1, 1], [5, 5, 5], [2, 2, 2]],
                       std_values=[[2, 2, 2], [9, 9, 9], [4, 4, 4]]) == 0
    capfd.readouterr()
    assert vexa.load_onnx(model=three_inputs(tmp_path / "m.onnx", reading_u)) == 0
    err = capfd.readouterr().err
    assert re.findall(r"^W \w+: (No output .*)$", err, re.M) == [DROPPED]
    assert "config.mean_values is None" not in err and "config.std_values is None" not in err
    assert vexa.build(do_quantization=quantised, dataset="dataset.txt" if quantised else None) == 0
    assert "No output" not in capfd.readouterr().err  # said once
    # One array per input the model had is refused, naming what went and why.
    assert vexa.init_runtime() == 0
    with pytest.raises(ValueError, match=re.escape(
            "The inputs hold 3 array(s), but the model has 2 input(s) ['a', 'b']: one array per input is expected! "
            "The input(s) ['u'] were removed at load: no output of the model needs them.")):
        vexa.inference([a, u, b], data_format="nchw")
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    got = {}
    for target in (None, "qz0300"):
        assert vexa.init_runtime(target=target) == 0
        got[target or "simulator"] = vexa.inference([a, b], data_format="nchw")[0]
    np.save(tmp_path / "a.npy", a)
    np.save(tmp_path / "b.npy", b)
    with pytest.raises(ValueError, match=re.escape("Feed 3 inputs, but the model has 2 inputs! The input(s) ['u']")):
        vexa.demo_emitter(output_folder=str(tmp_path / "demo"), inputs=["a.npy", "u.npy", "b.npy"])
    assert vexa.demo_emitter(output_folder=str(tmp_path / "demo"), inputs=["a.npy", "b.npy"]) == 0
    vexa.release()
    loaded = VEXA()
    assert loaded.load_vexa(str(tmp_path / "m.vexa")) == 0
    assert loaded.init_runtime(target="qz0300") == 0
    got["load_vexa then the board"] = loaded.inference([a, b], data_format="nchw")[0]
    loaded.release()
    (golden,) = os.listdir(tmp_path / "demo" / "data" / "outputs" / "golden")
    got["the demo project's golden output"] = np.load(tmp_path / "demo" / "data" / "outputs" / "golden" / golden)
    want = 2 * (a - 1) / 2 + (b - 2) / 4  # a and b normalised with their own lists
    for where, y in got.items():
        np.testing.assert_array_equal(y, got["simulator"], err_msg=where)
    if quantised:
        assert np.corrcoef(want.ravel(), got["simulator"].ravel())[0, 1] > 0.999
    else:
        np.testing.assert_allclose(got["simulator"], want, rtol=2e-3, atol=2e-3)


# A graph input that is also a graph output, as ONNX allows it: the input stays an input and its
# output becomes a copy of it (<input>_out), in its place among the outputs, on the simulator and
# the board alike, float16 and w8a8; a model of such copies alone builds and runs.
def aux_model(path, aux_read):
    """image [1, 3, 4, 4] -> Relu -> f; aux [1, 4] an output too, read by aux @ W -> logits when
    `aux_read`; outputs in ONNX's order."""
    nodes = [helper.make_node("Relu", ["image"], ["f"])]
    outputs = [helper.make_tensor_value_info("aux", TensorProto.FLOAT, [1, 4])]
    if aux_read:
        nodes.append(helper.make_node("MatMul", ["aux", "W"], ["logits"]))
        outputs.append(helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 2]))
    outputs.append(helper.make_tensor_value_info("f", TensorProto.FLOAT, [1, 3, 4, 4]))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 4, 4]),
                                           helper.make_tensor_value_info("aux", TensorProto.FLOAT, [1, 4])],
                              outputs, [numpy_helper.from_array(AUX_W, "W")] if aux_read else [])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return str(path)


def copy_model(path, aux_read=None):
    """x [1, 4] -> x: no node."""
    graph = helper.make_graph([], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return str(path)


AUX_W = (np.arange(8, dtype=np.float32).reshape(4, 2) - 3) / 4
INPUT_OUTPUTS = {  # model, what it computes from the feed (ONNX Runtime's outputs), the output names
    "read by a node too": (partial(aux_model, aux_read=True), lambda image, aux: [aux, aux @ AUX_W, np.maximum(image, 0)],
                           ["aux_out", "logits", "f"]),
    "passed straight through": (partial(aux_model, aux_read=False), lambda image, aux: [aux, np.maximum(image, 0)],
                                ["aux_out", "f"]),
    "x -> x": (copy_model, lambda x: [x], ["x_out"]),
}


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("quantised", [False, True], ids=["float16", "w8a8"])
@pytest.mark.parametrize("case", sorted(INPUT_OUTPUTS))
def test_an_input_that_is_an_output_stays_an_input_and_its_output_a_copy(tmp_path, monkeypatch, capfd, case,
                                                                        quantised):
    make, computes, output_names = INPUT_OUTPUTS[case]
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    monkeypatch.chdir(tmp_path)
    model = onnx.load(make(tmp_path / "m.onnx"))
    names = [i.name for i in model.graph.input]
    rng = np.random.default_rng(3)
    feed = [rng.standard_normal([d.dim_value for d in i.type.tensor_type.shape.dim]).astype(np.float32)
            for i in model.graph.input]
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=str(tmp_path / "m.onnx")) == 0
    assert "No output" not in capfd.readouterr().err
    attrs = vexa.inputs_meta["attrs"]
    assert [(k, r["is_output"], r["idx"]) for k, r in attrs.items()] == \
        [*((k, False, i) for i, k in enumerate(names)), *((k, True, i) for i, k in enumerate(output_names))]
    for k in range(2):
        for name, a in zip(names, feed):
            np.save(tmp_path / f"{name}{k}.npy", a * (k + 1))
    (tmp_path / "list.txt").write_text("".join(" ".join(f"{n}{k}.npy" for n in names) + "\n" for k in range(2)))
    assert vexa.build(do_quantization=quantised, dataset=str(tmp_path / "list.txt") if quantised else None) == 0
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    got = {}
    for target in (None, "qz0300"):
        assert vexa.init_runtime(target=target) == 0
        got[target] = vexa.inference(feed, data_format="nchw")
    vexa.release()
    want = computes(*feed)
    assert len(got[None]) == len(got["qz0300"]) == len(want)
    for s, b, w in zip(got[None], got["qz0300"], want):
        np.testing.assert_array_equal(b, s)
        assert s.shape == w.shape
        np.testing.assert_allclose(s, w, atol=0.05 if quantised else 2e-3, rtol=0.05 if quantised else 2e-3)


def test_init_runtime_names_an_unknown_chip(relu_model):
    vexa = loaded(relu_model)
    assert vexa.build(do_quantization=False) == 0
    with pytest.raises(ValueError, match=r"The target 'qz9999' is not a known chip, valid values are "
                                         r"\['qz0220', 'qz0230', 'qz0400', .*'qz0100'\]!"):
        vexa.init_runtime(target="qz9999")
    vexa.release()


@pytest.mark.parametrize("call, args", [
    ("export_vexa", ("m.vexa",)), ("load_onnx", ("m.onnx",)), ("build", ()), ("init_runtime", ()),
    ("inference", ([],)), ("accuracy_analysis", ([],)), ("eval_perf", ()), ("load_vexa", ("m.vexa",)),
])
def test_every_call_refuses_unknown_keyword_arguments(call, args):
    with pytest.raises(TypeError, match=rf"(?s){call}\(\): incompatible function arguments.*bogus_option=1"):
        getattr(VEXA(), call)(*args, bogus_option=1)
    # as the README's "Returns and raises" and help(VEXA) say
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = " ".join(f.read().split())
    assert "A keyword the call does not take (`build(batch_size=4)`) or a missing argument raises `TypeError`" in readme
    assert "A keyword a call does not take, or a missing argument, raises TypeError" in " ".join(VEXA.__doc__.split())


# ---- one report per error, colours, paths -------------------------------------------------

def child_env():
    """The environment of a fresh interpreter that imports this vexa package."""
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(core.__file__))))


def run_python(code, cwd):
    """Runs code in a fresh interpreter with stdout and stderr on pipes."""
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=child_env(), capture_output=True, text=True)


def test_an_error_is_reported_once_and_only_terminals_get_colours(tmp_path):
    log = tmp_path / "convert.log"
    code = f"""
from vexa.api import VEXA
vexa = VEXA(verbose=True, log_file={str(log)!r})
try:
    vexa.config(target_platform="qz9", mean_values=[[0]])
except ValueError as e:
    print("caught:", e)
"""
    r = run_python(code, tmp_path)
    message = "Invalid target_platform 'qz9'! The chips are ['qz0220', 'qz0230', 'qz0400', 'qz0400s', 'qy0110', " \
              "'qy0120', 'qz0210', 'qz0300', 'qy0110b', 'qy0120b', 'qz0100']."
    assert r.stdout == f"caught: {message}\n"  # the exception carries the message, not a trace
    assert r.stderr.count(message) == 1, r.stderr
    assert re.search(rf"^E \w+: {re.escape(message)}$", r.stderr, re.M), r.stderr
    assert "WARN(" in r.stderr and "version" in r.stderr
    assert "Traceback" not in r.stderr
    text = log.read_text()
    assert ESC not in r.stderr and ESC not in r.stdout and ESC not in text
    assert f": {message}\n" in text
    # The trace stays in the log file, with paths from the repository's top.
    trace = text[text.index("Traceback (most recent call last):"):]
    files = re.findall(r'File "([^"]+)"', trace)
    assert files and all(f.startswith("src/vexa/") for f in files), files
    assert trace.count(message) == 1


def test_a_terminal_gets_colours(tmp_path):
    import pty
    code = "from vexa.api import VEXA\ntry:\n    VEXA().config(target_platform='qz9')\nexcept ValueError:\n    pass\n"
    main, sub = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, env=child_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=sub)
    os.close(sub)
    seen = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    proc.wait()
    os.close(main)
    assert b"\x1b[1;31mE\x1b[0m" in seen, seen


# ---- help ----------------------------------------------------------------------------------

def help_text(obj):
    import pydoc
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def test_help_of_config_lists_every_key():
    text = help_text(VEXA.config)
    keys = core._config_keys()
    assert len(keys) > 20
    for name, typ, default, meaning, extra in keys:
        assert f"    {name} ({typ}" in text, name
        if not extra:
            assert f"{name}: {typ} = {default}" in text, name  # in the signature line
    assert "remove_weight" in text and "target_platform (str | None, default None: must be set)" in text


def test_every_call_documents_its_parameters_and_result():
    cls_doc = inspect.getdoc(VEXA)
    assert "one object per conversion job" in cls_doc
    for name, member in VEXA.__dict__.items():
        if name.startswith("_") or isinstance(member, property):
            continue
        doc = member.__doc__
        signature = doc.split("\n", 1)[0]
        assert "handle" not in signature and "kwargs" not in signature.replace("extra_settings", ""), signature
        params = re.findall(r"(\w+):", signature.split("(", 1)[1].split(")")[0])
        params = [p for p in params if p != "self"]
        for p in params:
            assert re.search(rf"^    {p}\b|^    [\w, ]*\b{p}\b[\w, ]*:", doc, re.M), (name, p)
        assert "Returns" in doc or "returns" in doc or "Raises" in doc, name
    load = VEXA.load_onnx.__doc__.split("\n", 1)[0]
    assert "model: str" in load and "input_size_list: list[list[int]] | None = None" in load
    assert "inputs: list[numpy.ndarray]" in VEXA.inference.__doc__.split("\n", 1)[0]


def test_the_stub_is_the_modules_signatures():
    stub = os.path.join(ROOT, "python", "vexa", "_vexa.pyi")
    generated = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make-stub")], capture_output=True,
                               text=True, check=True).stdout
    with open(stub) as f:
        assert f.read() == generated, "python/vexa/_vexa.pyi is stale: run scripts/make-stub python/vexa/_vexa.pyi"
    built = os.path.join(os.path.dirname(core.__file__), "_vexa.pyi")
    assert os.path.isfile(built)  # installed with the module
    flakes = subprocess.run(["/usr/bin/python3", "-m", "pyflakes", stub], capture_output=True, text=True)
    assert (flakes.returncode, flakes.stdout + flakes.stderr) == (0, "")


def test_the_readme_key_table_is_the_modules():
    table = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "config-table")], capture_output=True,
                           text=True, check=True).stdout
    with open(os.path.join(ROOT, "README.md")) as f:
        assert table in f.read(), "the README's key table is stale: scripts/config-table prints it"
