"""A Ctrl-C during the long steps: the MMSE range search stops between its layers and within
one layer's search, an interrupted hybrid_quantization_step1 leaves either its whole new
set of files or none of it, never a set part new and part old, hybrid_quantization_step2
stops before its compile and accuracy_analysis within its layers, and a Ctrl-C within a user
operator's compute stops the call that ran it as KeyboardInterrupt."""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import onnx
from onnx import TensorProto, helper, numpy_helper

from test_new_user_faults import BUILD_SCRIPT
import vexa as vexa_package

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(vexa_package.__file__)))


def child_env():
    return dict(os.environ, PYTHONPATH=PACKAGE)


def default_sigint():
    # A runner started in the background of a shell ignores SIGINT, and the child's interpreter
    # would inherit that and never see the Ctrl-C.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def conv_stack(path, layers, seed=0):
    """input [1, 3, 192, 192] -> one Conv (cin -> cout, k x k) + Relu per entry of `layers` ->
    GlobalAveragePool -> y."""
    rng = np.random.default_rng(seed)
    nodes, inits, x = [], [], "input"
    for k, (cin, cout, ks) in enumerate(layers):
        inits.append(numpy_helper.from_array((rng.standard_normal((cout, cin, ks, ks)) * 0.1).astype(np.float32),
                                             f"w{k}"))
        nodes += [helper.make_node("Conv", [x, f"w{k}"], [f"c{k}"], pads=[ks // 2] * 4),
                  helper.make_node("Relu", [f"c{k}"], [f"r{k}"])]
        x = f"r{k}"
    nodes.append(helper.make_node("GlobalAveragePool", [x], ["y"]))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 192, 192])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, layers[-1][1], 1, 1])], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    return path


def dataset(folder, n):
    rng = np.random.default_rng(2)
    for i in range(n):
        np.save(folder / f"x{i}.npy", rng.random((1, 3, 192, 192), dtype=np.float32))
    (folder / "list.txt").write_text("".join(f"x{i}.npy\n" for i in range(n)))
    return str(folder / "list.txt")


# ---- the MMSE search stops between its layers and within one ---------------------------------

# The Ctrl-C test's build, the ranges found by the MMSE search.
MMSE_SCRIPT = BUILD_SCRIPT.replace("std_values=[[1, 1, 1]])", 'std_values=[[1, 1, 1]], quantized_algorithm="mmse")')
assert MMSE_SCRIPT != BUILD_SCRIPT

BAR = re.compile(r"MmseQuant2(?: \((\w)\s*\d+%\))?\s*:.*\|\s*(\d+)/(\d+)\s*$")


def test_a_ctrl_c_stops_the_mmse_search_within_the_layer_it_searches(tmp_path):
    # The first layer's weight search (50 runs of a 7x7 Conv over 8 samples) and each later layer
    # take far longer than a stop does.
    model = conv_stack(str(tmp_path / "net.onnx"), [(3, 32, 7), (32, 32, 3), (32, 32, 3)])
    data = dataset(tmp_path, 8)
    child = subprocess.Popen([sys.executable, "-c", MMSE_SCRIPT, model, data], env=child_env(),
                             stderr=subprocess.PIPE, cwd=tmp_path, preexec_fn=default_sigint)
    text, line, at = b"", b"", None
    while ch := child.stderr.read(1):
        text += ch
        if ch not in b"\r\n":
            line += ch
            continue
        bar = BAR.search(line.decode(errors="replace"))
        line = b""
        if at is None and bar and bar.group(1) == "w":  # a weight search has begun: Ctrl-C
            at = (int(bar.group(2)), int(bar.group(3)))
            child.send_signal(signal.SIGINT)
    assert child.wait(timeout=120) == -signal.SIGINT
    assert at, "the MMSE search never began"
    out = text.decode(errors="replace")
    assert "stopped" in out and "KeyboardInterrupt" in out and "built" not in out.split()
    bars = [BAR.search(s) for s in re.split(r"[\r\n]", out)]
    after = [(b.group(1), int(b.group(2))) for b in bars if b][-1]
    # Before the stage's last layer, and within the weight search that the signal met: the bar
    # never moved on to the layer's activation search or to the next layer.
    assert at[0] < at[1]
    assert after == ("w", at[0]), (at, after)


# ---- an interrupted hybrid step 1 leaves its whole set or none of it --------------------------

STEP1_SCRIPT = textwrap.dedent("""
    import json, signal, sys
    from vexa import _vexa
    from vexa.api import VEXA
    model, data, step = sys.argv[1], sys.argv[2], int(sys.argv[3])
    outcomes = []
    for folder in sys.argv[4:]:
        vexa = VEXA()
        vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
        assert vexa.load_onnx(model=model) == 0
        _vexa._signal_at_file_step(step, signal.SIGINT)  # a Ctrl-C at the step-th file step
        try:
            assert vexa.hybrid_quantization_step1(dataset=data, output_path=folder) == 0
            outcomes.append("returned")
        except KeyboardInterrupt:
            outcomes.append("stopped")
        _vexa._signal_at_file_step(0, 0)
    print(json.dumps(outcomes))
""")

SET = ("net.model", "net.data", "net.quantization.cfg")


def folder_files(folder):
    """Every entry of the folder (hidden ones included) with its bytes."""
    return {p.name: p.read_bytes() for p in folder.iterdir()}


def step1(model, data, step, *folders):
    run = subprocess.run([sys.executable, "-c", STEP1_SCRIPT, model, data, str(step), *map(str, folders)],
                         env=child_env(), capture_output=True, text=True, timeout=300, cwd=folders[0],
                         preexec_fn=default_sigint)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


def test_an_interrupted_step1_leaves_the_whole_new_set_or_none_of_it(tmp_path):
    # The same file name in two folders: an older model, and the one step 1 is run on now.
    (tmp_path / "old").mkdir()
    (tmp_path / "new").mkdir()
    old_model = conv_stack(str(tmp_path / "old" / "net.onnx"), [(3, 8, 3), (8, 8, 3)], seed=1)
    new_model = conv_stack(str(tmp_path / "new" / "net.onnx"), [(3, 8, 3), (8, 8, 3)], seed=2)
    data = dataset(tmp_path, 2)
    sets = {}
    for name, model in (("old", old_model), ("new", new_model)):
        (tmp_path / f"{name}_set").mkdir()
        assert step1(model, data, 0, tmp_path / f"{name}_set") == ["returned"]
        sets[name] = folder_files(tmp_path / f"{name}_set")
        assert sorted(sets[name]) == sorted(SET)
    assert sets["old"] != sets["new"]

    seen = set()
    for step in range(1, 30):  # a Ctrl-C at each step of the set's writes, until past the last
        beside_old, alone = tmp_path / f"beside_old{step}", tmp_path / f"alone{step}"
        beside_old.mkdir()
        alone.mkdir()
        for name, content in sets["old"].items():
            (beside_old / name).write_bytes(content)
        outcomes = step1(new_model, data, step, beside_old, alone)
        found = {"beside_old": folder_files(beside_old), "alone": folder_files(alone)}
        # The whole new set, or none of it: the old set as it was, or nothing.
        assert found["beside_old"] in (sets["old"], sets["new"]), (step, sorted(found["beside_old"]))
        assert found["alone"] in ({}, sets["new"]), (step, sorted(found["alone"]))
        for where, files in found.items():
            seen.add((outcomes[0 if where == "beside_old" else 1], "new" if files == sets["new"] else "none"))
        if outcomes == ["returned", "returned"]:
            break
    else:
        raise AssertionError("the signal still came at step 29")
    # A stop before the commit keeps what was there; one during it lets the set finish.
    assert seen == {("stopped", "none"), ("stopped", "new"), ("returned", "new")}, seen


# ---- an interrupted hybrid step 2 leaves no device model standing for its result --------------

STEP2_SCRIPT = textwrap.dedent("""
    import sys
    from vexa.api import VEXA
    model, data, out = sys.argv[1:4]
    vexa = VEXA()
    vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]],
                quantized_algorithm="mmse")
    assert vexa.load_onnx(model=model) == 0
    assert vexa.hybrid_quantization_step1(dataset=data, output_path=out) == 0
    files = [f"{out}/net.model", f"{out}/net.data", f"{out}/net.quantization.cfg"]
    assert vexa.hybrid_quantization_step2(*files) == 0
    assert vexa.export_vexa(f"{out}/first.vexa") == 0
    print("again", file=sys.stderr, flush=True)
    try:
        vexa.hybrid_quantization_step2(*files)
        print("not stopped", file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        print("stopped", file=sys.stderr, flush=True)
    print("export", vexa.export_vexa(f"{out}/second.vexa"), file=sys.stderr, flush=True)
""")


def test_an_interrupted_step2_leaves_no_device_model_of_an_earlier_one(tmp_path):
    # Step 2 writes one file, the device model, in the engine's own folder: an earlier step 2's
    # goes first, so that after a stop the export finds none rather than the earlier one.
    model = conv_stack(str(tmp_path / "net.onnx"), [(3, 32, 7), (32, 32, 3)])
    data = dataset(tmp_path, 4)
    child = subprocess.Popen([sys.executable, "-c", STEP2_SCRIPT, model, data, str(tmp_path)], env=child_env(),
                             stderr=subprocess.PIPE, cwd=tmp_path, preexec_fn=default_sigint)
    text, again, sent = b"", False, False
    while ch := child.stderr.read(1):
        text += ch
        again = again or text.endswith(b"again\n")
        if again and not sent and text.endswith(b"MmseQuant2 (w"):  # the second refinement has begun
            child.send_signal(signal.SIGINT)
            sent = True
    assert child.wait(timeout=120) == 0, text.decode(errors="replace")[-2000:]
    out = text.decode(errors="replace")
    assert sent and "stopped" in out and "export -1" in out, out[-2000:]
    assert (tmp_path / "first.vexa").is_file() and not (tmp_path / "second.vexa").exists()


# A step 2 of the calibrator that refines nothing, stopped at moments its log marks: the stop
# comes before the compile, the engine holds no device model, and step 2 run again on it
# generates the model an uninterrupted one did.
STEP2_MOMENTS_SCRIPT = textwrap.dedent("""
    import json, signal, sys
    from vexa import _vexa
    from vexa.api import VEXA
    model, data, out = sys.argv[1:4]
    vexa = VEXA()
    vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
    assert vexa.load_onnx(model=model) == 0
    assert vexa.hybrid_quantization_step1(dataset=data, output_path=out) == 0
    files = [f"{out}/net.model", f"{out}/net.data", f"{out}/net.quantization.cfg"]
    assert vexa.hybrid_quantization_step2(*files) == 0
    assert vexa.export_vexa(f"{out}/whole.vexa") == 0
    whole = open(f"{out}/whole.vexa", "rb").read()
    outcomes = {}
    for moment in sys.argv[4:]:
        _vexa._signal_at_log(moment, signal.SIGINT)
        try:
            vexa.hybrid_quantization_step2(*files)
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "stopped"
        _vexa._signal_at_log("", 0)
        exported = vexa.export_vexa(f"{out}/after.vexa")
        assert vexa.hybrid_quantization_step2(*files) == 0 and vexa.export_vexa(f"{out}/again.vexa") == 0
        outcomes[moment] = [outcome, exported, open(f"{out}/again.vexa", "rb").read() == whole]
    print(json.dumps(outcomes))
""")

# Log lines of step 2 in its order: the configuration applied, its ranges kept, the compiler's
# input made.
STEP2_MOMENTS = ("quant_tuner ...", "skip re-quantization", "The default input dtype of 'input' is changed")


def test_a_ctrl_c_stops_step2_before_its_compile(tmp_path):
    model = conv_stack(str(tmp_path / "net.onnx"), [(3, 8, 3), (8, 8, 3)])
    data = dataset(tmp_path, 2)
    run = subprocess.run([sys.executable, "-c", STEP2_MOMENTS_SCRIPT, model, data, str(tmp_path), *STEP2_MOMENTS],
                         env=child_env(), capture_output=True, text=True, timeout=300, cwd=tmp_path,
                         preexec_fn=default_sigint)
    assert run.returncode == 0, run.stderr[-3000:]
    outcomes = json.loads(run.stdout.strip().splitlines()[-1])
    assert outcomes == {moment: ["stopped", -1, True] for moment in STEP2_MOMENTS}, outcomes


# ---- an interrupted accuracy analysis stops within the layer it compares ---------------------

ANALYSIS_SCRIPT = textwrap.dedent("""
    import os, sys
    from vexa.api import VEXA
    model, data, sample, out = sys.argv[1:5]
    vexa = VEXA()
    vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization=True, dataset=data) == 0
    print("analysis", file=sys.stderr, flush=True)
    try:
        vexa.accuracy_analysis(inputs=[sample], output_dir=out)
        print("not stopped", file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        print("stopped", file=sys.stderr, flush=True)
    report = os.path.join(out, "error_analysis.txt")
    print("report", os.path.exists(report), file=sys.stderr, flush=True)
    # The engine serves on: the analysis again, to its end.
    print("again", vexa.accuracy_analysis(inputs=[sample], output_dir=out), os.path.exists(report),
          file=sys.stderr, flush=True)
""")

ANALYSIS_BAR = re.compile(r"AccuracyAnalysing\s*:.*\|\s*(\d+)/(\d+)\s*$")


def test_a_ctrl_c_stops_the_accuracy_analysis_within_its_layers(tmp_path):
    # Each layer's runs and snapshots (192 x 192 tensors of 32 channels, as text too) take far
    # longer than a stop does.
    model = conv_stack(str(tmp_path / "net.onnx"), [(3, 32, 3)] + [(32, 32, 3)] * 4)
    data = dataset(tmp_path, 2)
    child = subprocess.Popen([sys.executable, "-c", ANALYSIS_SCRIPT, model, data, str(tmp_path / "x0.npy"),
                              str(tmp_path / "analysis")], env=child_env(), stderr=subprocess.PIPE, cwd=tmp_path,
                             preexec_fn=default_sigint)
    text, line, began, at = b"", b"", False, None
    while ch := child.stderr.read(1):
        text += ch
        if ch not in b"\r\n":
            line += ch
            continue
        began = began or line == b"analysis"
        bar = ANALYSIS_BAR.search(line.decode(errors="replace"))
        line = b""
        if began and at is None and bar and int(bar.group(1)) == 1:  # the first layer is done: Ctrl-C
            at = int(bar.group(2))
            child.send_signal(signal.SIGINT)
    assert child.wait(timeout=120) == 0, text.decode(errors="replace")[-2000:]
    out = text.decode(errors="replace")
    assert at, "the analysis never began"
    first = out[out.index("analysis\n"):out.index("report ")]
    shown = [int(b.group(1)) for b in map(ANALYSIS_BAR.search, re.split(r"[\r\n]", first)) if b]
    # Stopped before its last layer, without the report; the next analysis runs to its end.
    assert "stopped" in first and max(shown) < at, (at, shown, out[-2000:])
    assert "report False" in out and "again 0 True" in out, out[-2000:]


# ---- SIGINT and SIGTERM stop the stage that runs, of a wide Concat too -----------------------

ROUTE_SCRIPT = textwrap.dedent("""
    import struct, sys
    from vexa.api import VEXA
    cfg, weights, n, layer, ref, n_weights = sys.argv[1:7]
    with open(cfg, "w") as f:  # one [route] of n references to one layer
        f.write("[net]\\nwidth=4\\nheight=4\\nchannels=1\\n\\n" + layer + "\\n[route]\\nlayers=" +
                ",".join([ref] * int(n)) + "\\n")
    with open(weights, "wb") as f:
        f.write(struct.pack("<3iQ", 0, 2, 0, 0) + struct.pack(f"<{n_weights}f", *[0.1] * int(n_weights)))
    vexa = VEXA()
    vexa.config(target_platform="qz0400")
    assert vexa.load_darknet(cfg, weights) == 0
    print("built", vexa.build(do_quantization=False), flush=True)
""")

# The layer, how the route names it, its weight count and the references.
ROUTES = {
    "convolutional": ("[convolutional]\nfilters=1\nsize=1\nactivation=linear\n", "0", 2, 200000),
    "connected": ("[connected]\noutput=1\nactivation=linear\n", "-1", 17, 100000),
}


def route_child(tmp_path, layer):
    text, ref, n_weights, n = ROUTES[layer]
    return subprocess.Popen([sys.executable, "-c", ROUTE_SCRIPT, str(tmp_path / "net.cfg"), str(tmp_path / "net.weights"),
                             str(n), text, ref, str(n_weights)], env=dict(child_env(), TMPDIR=str(tmp_path)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path, preexec_fn=default_sigint)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_stops_the_fuse_stage_of_a_route_of_200000_references(tmp_path, sig):
    # The stage's rewrites of the Concat once took time by the square of its inputs (minutes
    # here) and looked for a stop only between walks over the graph.
    child = route_child(tmp_path, "convolutional")
    text = b""
    while ch := child.stderr.read(1):
        text += ch
        if re.search(rb"OpFusing 1 : 100%[^\r\n]*$", text):  # the fuse stage's first convert walk is done
            child.send_signal(sig)
            break
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        raise AssertionError("the stage went on for a minute after the signal")
    assert child.returncode == -sig, (text + err).decode(errors="replace")[-2000:]
    assert b"built" not in out
    assert not [p.name for p in tmp_path.iterdir() if p.name not in ("net.cfg", "net.weights")]  # no temporary folder left


def test_a_route_of_100000_references_to_a_2d_layer_builds(tmp_path):
    # The one firing that turns its Concat to the 4-D form once re-indexed all 100,000 inputs
    # at each of them (minutes, deaf to signals).
    child = route_child(tmp_path, "connected")
    try:
        out, err = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        child.kill()
        raise AssertionError("the build went on for two minutes")
    assert child.returncode == 0 and out.split() == [b"built", b"0"], err.decode(errors="replace")[-2000:]


# ---- a Ctrl-C within a user operator's compute stops the call as a Ctrl-C ---------------------

USER_OP_SCRIPT = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import numpy as np
    from vexa.api import VEXA
    model, data, sample, out = sys.argv[1:5]
    stop = {"how": None}

    class cstHalf:
        op_type = "cstHalf"

        def shape_infer(self, node, in_shapes, in_dtypes):
            return in_shapes, in_dtypes

        def compute(self, node, inputs):
            how, stop["how"] = stop["how"], None
            if how == "raise":
                raise KeyboardInterrupt
            if how == "ctrl-c":
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(5)  # the interpreter's handler raises KeyboardInterrupt here, on its thread
            return [inputs[0] * 0.5]

    def engine():
        vexa = VEXA()
        vexa.reg_plugin_op(cstHalf)
        vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
        assert vexa.load_onnx(model=model) == 0
        return vexa

    x = np.load(sample)
    built = engine()
    assert built.build(do_quantization=True, dataset=data) == 0
    assert built.init_runtime() == 0
    calls = {
        "build": lambda: engine().build(do_quantization=True, dataset=data),
        "inference": lambda: built.inference(inputs=[x], data_format="nchw")[0].shape,
        "accuracy_analysis": lambda: built.accuracy_analysis(inputs=[x], output_dir=out),
    }
    outcomes = {}
    for name, call in calls.items():
        for how in ("raise", "ctrl-c", None):  # then once more without a stop: the engine still serves
            stop["how"] = how
            try:
                outcome = repr(call())
            except KeyboardInterrupt:
                outcome = "KeyboardInterrupt"
            except ValueError as e:
                outcome = "ValueError: " + str(e)
            outcomes[f"{name} {how}"] = outcome
    print(json.dumps(outcomes))
""")


def test_a_ctrl_c_within_a_user_operators_compute_raises_keyboard_interrupt(tmp_path):
    # A service loop that catches ValueError, the refusals' type, must not swallow it.
    rng = np.random.default_rng(3)
    graph = helper.make_graph(
        [helper.make_node("Conv", ["input", "w"], ["c"], pads=[1, 1, 1, 1]),
         helper.make_node("cstHalf", ["c"], ["h"]),
         helper.make_node("Relu", ["h"], ["y"])], "g",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 192, 192])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 192, 192])],
        [numpy_helper.from_array((rng.standard_normal((8, 3, 3, 3)) * 0.1).astype(np.float32), "w")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "half.onnx"))
    data = dataset(tmp_path, 2)
    run = subprocess.run([sys.executable, "-c", USER_OP_SCRIPT, str(tmp_path / "half.onnx"), data,
                          str(tmp_path / "x0.npy"), str(tmp_path / "analysis")],
                         env=child_env(), capture_output=True, text=True, timeout=300, cwd=tmp_path,
                         preexec_fn=default_sigint)
    assert run.returncode == 0, run.stderr[-3000:]
    outcomes = json.loads(run.stdout.strip().splitlines()[-1])
    assert outcomes == {
        "build raise": "KeyboardInterrupt", "build ctrl-c": "KeyboardInterrupt", "build None": "0",
        "inference raise": "KeyboardInterrupt", "inference ctrl-c": "KeyboardInterrupt",
        "inference None": "(1, 8, 192, 192)",
        "accuracy_analysis raise": "KeyboardInterrupt", "accuracy_analysis ctrl-c": "KeyboardInterrupt",
        "accuracy_analysis None": "0",
    }, outcomes
