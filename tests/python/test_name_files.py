"""Tensor names where the toolkit makes file names and report lines of them: names that one
file name stands for (the board's dumps), control characters in the reports, a graph output
past the file system's limit through the demo project, names in the hybrid file read and
edited with PyYAML, the one-sided export cut and the demo project's odd file names.

One model maker and tables of names: a name of another kind joins a table by a line."""

import glob
import json
import os
import re
import shutil
import subprocess

import numpy as np
import onnx
import pytest
import yaml
from onnx import TensorProto, helper, numpy_helper

from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

board_only = pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")

# The slots of the model: graph input, the two internal tensors, graph output.
PLAIN = {"x": "x", "t1": "t1", "t2": "t2", "y": "y"}


def cnn(path, names=None):
    """x [1, 3, 16, 16] -Conv-> t1 [1, 8, 16, 16] -Conv-> t2 [1, 8, 16, 16] -Conv-> y [1, 4, 16, 16],
    the slots renamed by `names`; the model passes the ONNX checker. Returns the names."""
    n = dict(PLAIN, **(names or {}))
    rng = np.random.default_rng(0)
    shapes = [(8, 3, 3, 3), (8, 8, 3, 3), (4, 8, 3, 3)]
    weights = [numpy_helper.from_array((rng.standard_normal(s) * 0.3).astype(np.float32), f"w{i}")
               for i, s in enumerate(shapes)]
    chain = [n["x"], n["t1"], n["t2"], n["y"]]
    nodes = [helper.make_node("Conv", [chain[i], f"w{i}"], [chain[i + 1]], pads=[1, 1, 1, 1], name=f"conv{i}")
             for i in range(3)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n["x"], TensorProto.FLOAT, [1, 3, 16, 16])],
                              [helper.make_tensor_value_info(n["y"], TensorProto.FLOAT, [1, 4, 16, 16])], weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model, full_check=True)
    onnx.save(model, path)
    return n


FEED = np.random.default_rng(1).random((1, 3, 16, 16)).astype(np.float32)


def calibration(d):
    np.save(d / "calib.npy", FEED)
    (d / "dataset.txt").write_text(f"{d / 'calib.npy'}\n")
    return str(d / "dataset.txt")


def built(d, names=None, quantised=True, target="qz0400"):
    """An engine with the model of `names` loaded (and built) in the folder d."""
    d.mkdir(parents=True, exist_ok=True)
    n = cnn(str(d / "m.onnx"), names)
    vexa = VEXA()
    assert vexa.config(target_platform=target) == 0
    assert vexa.load_onnx(model=str(d / "m.onnx")) == 0
    if quantised is not None:
        assert vexa.build(do_quantization=quantised, dataset=calibration(d) if quantised else None) == 0
    return vexa, n


@pytest.fixture
def board(tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    for name in ("VEXA_VIRTUAL_BOARD_CHIP", "VEXA_VIRTUAL_BOARD_OS", "VEXA_VIRTUAL_BOARD_AARCH"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def shown(name):
    """A name as the reports show it: its control characters escaped."""
    return repr(name)[1:-1]


# ---- the accuracy analysis with a board ----------------------------------------------------------

REPORT_CASES = [
    # Two names of one file name: the board's dumps of both carry the tensor part "a_b".
    ("slash and underscore", {"t1": "a/b", "t2": "a_b"}),
    ("dot and colon", {"t1": "a.b", "t2": "a:b"}),
    # Line breaks and an escape character, which would split or colour a row.
    ("control characters", {"t1": "a\nb", "t2": "c\x1bd\u2028e", "y": "y\x85"}),
]

FIGURES = re.compile(r"\d+\.\d+ \| \S+")


def analysed(d, names):
    """The analysis against the board into a folder two levels below d that does not exist
    yet: the folder, the names, the rows of its report and its name map (shown names to
    file names)."""
    vexa, n = built(d, names)
    out = d / "deep" / "er" / "out"
    assert vexa.accuracy_analysis(inputs=[FEED], output_dir=str(out), target="qz0400") == 0
    vexa.release()
    rows = [line for line in (out / "error_analysis.txt").read_text(encoding="utf8").split("\n")
            if line.startswith("[")]
    lines = (out / "map_name_to_file.txt").read_text(encoding="utf8").split("\n")
    width = lines[0].index("file_name")
    stems = {line[:width].rstrip(): line[width:].rstrip() for line in lines[2:] if line}
    return out, n, rows, stems


@board_only
@pytest.mark.parametrize("case, names", REPORT_CASES, ids=[c[0] for c in REPORT_CASES])
def test_the_analysis_pairs_each_tensor_with_its_own_board_dump(board, capfd, case, names):
    _, _, plain_rows, _ = analysed(board / "plain", None)
    capfd.readouterr()
    out, n, rows, stems = analysed(board / "named", names)
    printed = capfd.readouterr().out

    # One row per tensor with the plain model's figures, the board's columns included.
    assert [FIGURES.findall(r) for r in rows] == [FIGURES.findall(r) for r in plain_rows]
    for key in ("t1", "t2"):
        assert any(r.startswith(f"[Conv] {shown(n[key])} ") for r in rows), (n[key], rows)
    for raw in ("\x1b", "\x85", "\u2028", "a\nb"):
        assert raw not in printed and all(raw not in r for r in rows) and raw not in "".join(stems)

    # The name map names a file of its own per tensor, under which the board's text copy
    # holds the board's values of that tensor: the simulator's, bit for bit.
    assert len(set(stems.values())) == len(stems)
    files = {shown(f): f for f in os.listdir(out / "simulator")}
    for key in ("t1", "t2"):
        file = files[stems[shown(n[key])]]
        np.testing.assert_array_equal(np.loadtxt(out / "runtime" / file), np.loadtxt(out / "simulator" / file))


# ---- the demo project --------------------------------------------------------------------------

def build_and_run(folder, board_root):
    """Configures, builds and installs the demo project and runs its run.sh."""
    log = ""
    for argv in (["cmake", "-G", "Ninja", "-S", folder, "-B", f"{folder}/build", "-DCMAKE_BUILD_TYPE=Debug",
                  "-DCMAKE_CXX_FLAGS_DEBUG=-O0"],
                 ["cmake", "--build", f"{folder}/build"], ["cmake", "--install", f"{folder}/build"]):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=300)
        log += r.stdout + r.stderr
        assert r.returncode == 0, log
    env = dict(os.environ, VEXA_VIRTUAL_BOARD_ROOT=board_root, VEXA_VIRTUAL_BOARD_CHIP="qz0400")
    r = subprocess.run(["sh", "run.sh"], cwd=f"{folder}/install", env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, log + r.stdout + r.stderr


@board_only
@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("ninja") is None, reason="needs CMake and Ninja")
def test_a_demo_project_of_odd_file_names_builds_and_gives_the_golden_outputs(board):
    # A graph output of 300 bytes, a model file whose name holds '"' and an input file whose
    # name holds the demo program's list separator '#'.
    vexa, _ = built(board, {"y": "o" * 300}, quantised=False)
    assert vexa.init_runtime() == 0
    assert vexa.inference(inputs=[FEED], data_format="nchw")[0].shape == (1, 4, 16, 16)
    assert vexa.export_vexa(str(board / 'm"q.vexa')) == 0
    np.save(board / "in#1.npy", FEED)
    folder = board / "demo"
    assert vexa.demo_emitter(output_folder=str(folder), inputs=[str(board / "in#1.npy")]) == 0
    vexa.release()

    assert os.listdir(folder / "data" / "inputs") == ["in_1.npy"]
    (golden,) = os.listdir(folder / "data" / "outputs" / "golden")
    assert len(golden.encode()) <= 255
    assert "VEXA_VIRTUAL_BOARD_CHIP=qz0300 sh run.sh" in (folder / "README.md").read_text()
    build_and_run(str(folder), str(board / "board"))
    assert (folder / "install" / 'm"q.vexa').exists()
    np.testing.assert_array_equal(np.load(folder / "install" / "data" / "outputs" / "runtime" / "output_0.npy"),
                                  np.load(folder / "data" / "outputs" / "golden" / golden))


def test_a_refused_demo_leaves_no_folder_and_an_earlier_project_as_it_was(board):
    vexa, _ = built(board, quantised=False)
    assert vexa.export_vexa(str(board / "m.vexa")) == 0
    np.save(board / "nchw.npy", FEED)
    np.save(board / "nhwc.npy", FEED.transpose(0, 2, 3, 1))
    before = sorted(os.listdir(board))

    # A refused input: no folder, none of the missing parents, nothing of the making.
    for folder in (board / "demo", board / "p" / "q" / "demo"):
        with pytest.raises(ValueError, match="nhwc.npy shape mismatch"):
            vexa.demo_emitter(output_folder=str(folder), inputs=[str(board / "nhwc.npy")])
        assert sorted(os.listdir(board)) == before

    # An earlier project is replaced by a complete one only.
    folder = board / "demo"
    assert vexa.demo_emitter(output_folder=str(folder), inputs=[str(board / "nchw.npy")]) == 0
    (folder / "mine.txt").write_text("earlier")
    with pytest.raises(ValueError, match="nhwc.npy shape mismatch"):
        vexa.demo_emitter(output_folder=str(folder), inputs=[str(board / "nhwc.npy")], overwrite=True)
    assert (folder / "mine.txt").read_text() == "earlier"
    assert vexa.demo_emitter(output_folder=str(folder), inputs=[str(board / "nchw.npy")], overwrite=True) == 0
    assert not (folder / "mine.txt").exists() and (folder / "src" / "main.cc").exists()
    assert sorted(os.listdir(board)) == sorted(before + ["demo"])
    vexa.release()


# ---- the hybrid file ---------------------------------------------------------------------------

# Names a plain YAML key would misread (a comment, a number, line breaks) or that need escapes.
HYBRID_NAMES = ["#x", "1e3", "a\x85b", "a\u2028b", "q\"u'o", "back\\slash", "\u5377\u79ef"]


def with_pyyaml(name):
    """The edit of a user's script: the file read and written back with PyYAML."""
    def edit(path):
        cfg = yaml.safe_load(open(path, encoding="utf8"))
        cfg["custom_quantize_layers"] = {name: "float16"}
        with open(path, "w", encoding="utf8") as f:
            yaml.safe_dump(cfg, f)
    return edit


def by_hand(line):
    """The edit by hand: `line` written under custom_quantize_layers."""
    def edit(path):
        text = open(path, encoding="utf8").read()
        with open(path, "w", encoding="utf8") as f:
            f.write(text.replace("custom_quantize_layers: {}", "custom_quantize_layers:\n    " + line))
    return edit


def step1(d, names):
    """Step 1 on the model of `names`: the names and the configuration file written."""
    (d / "out").mkdir(parents=True)
    n = cnn(str(d / "m.onnx"), names)
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400") == 0
    assert vexa.load_onnx(model=str(d / "m.onnx")) == 0
    assert vexa.hybrid_quantization_step1(dataset=calibration(d), output_path=str(d / "out")) == 0
    vexa.release()
    (cfg,) = glob.glob(str(d / "out" / "*.quantization.cfg"))
    return n, cfg


def step2(cfg, edit=lambda path: None):
    """The output on the simulator of step 2 with a copy of the configuration edited."""
    base = cfg[: -len(".quantization.cfg")]
    edited = base + ".edited.cfg"
    shutil.copy(cfg, edited)
    edit(edited)
    vexa = VEXA()
    assert vexa.hybrid_quantization_step2(model_input=base + ".model", data_input=base + ".data",
                                          model_quantization_cfg=edited) == 0
    assert vexa.init_runtime() == 0
    (output,) = vexa.inference(inputs=[FEED], data_format="nchw")
    vexa.release()
    return output


def test_the_hybrid_file_is_read_and_edited_by_the_users_own_names(tmp_path, capfd):
    _, plain_cfg = step1(tmp_path / "plain", None)
    unedited = step2(plain_cfg)
    float16 = step2(plain_cfg, by_hand('"t1": float16'))
    assert not np.array_equal(unedited, float16)  # the edit shows in the output

    for i, name in enumerate(HYBRID_NAMES):
        _, cfg = step1(tmp_path / f"n{i}", {"t1": name})
        text = open(cfg, encoding="utf8").read()
        assert text.startswith("# Tensor names are quoted")
        # A YAML reader of the user's own reads every name of the file as it is.
        read = yaml.safe_load(text)
        assert name in read["quantize_parameters"] and read["custom_quantize_layers"] == {}, name
        # The edit by the user's own name gives the plain model's output, bit for bit.
        for edit in (with_pyyaml(name), by_hand(f"{json.dumps(name)}: float16")):
            assert np.array_equal(step2(cfg, edit), float16), name

    # Without quotes, as an earlier file wrote names: 1e3 is the tensor "1e3"; "#x" is a
    # comment, and the step says so.
    _, cfg = step1(tmp_path / "plain_1e3", {"t1": "1e3"})
    assert np.array_equal(step2(cfg, by_hand("1e3: float16")), float16)
    _, cfg = step1(tmp_path / "plain_hash", {"t1": "#x"})
    capfd.readouterr()
    assert np.array_equal(step2(cfg, by_hand("#x: float16")), unedited)
    assert "'    #x: float16' is a YAML comment and changes nothing" in capfd.readouterr().err


# ---- the cut of export_vexa --------------------------------------------------------------------

def branches(path):
    """x -> Relu -> rx, z -> Relu -> rz, Add(rx, rz) -> y: a cut at rx alone still needs z."""
    nodes = [helper.make_node("Relu", ["x"], ["rx"], name="relu_x"), helper.make_node("Relu", ["z"], ["rz"], name="relu_z"),
             helper.make_node("Add", ["rx", "rz"], ["y"], name="add")]
    info = [helper.make_tensor_value_info(t, TensorProto.FLOAT, [1, 3, 4, 4]) for t in ("x", "z", "y")]
    onnx.save(helper.make_model(helper.make_graph(nodes, "g", info[:2], info[2:]),
                                opset_imports=[helper.make_opsetid("", 13)]), path)


def test_a_one_sided_cut_keeps_the_models_own_other_side(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    vexa, _ = built(tmp_path, quantised=False)
    device = lambda name: (tmp_path / f"{name}.vexa").read_bytes()
    cases = [  # (one side, both sides): the same cut model, byte for byte
        ({"outputs": ["t2"]}, {"inputs": ["x"], "outputs": ["t2"]}),
        ({"inputs": ["t1"]}, {"inputs": ["t1"], "outputs": ["y"]}),
        ({"inputs": [], "outputs": ["t1"]}, {"inputs": ["x"], "outputs": ["t1"]}),
    ]
    for k, (one, both) in enumerate(cases):
        assert vexa.export_vexa(str(tmp_path / f"one{k}.vexa"), **one) == 0
        assert vexa.export_vexa(str(tmp_path / f"both{k}.vexa"), **both) == 0
        assert device(f"one{k}") == device(f"both{k}"), one
    for side in ("inputs", "outputs"):
        with pytest.raises(ValueError, match=r"\bnope\b"):
            vexa.export_vexa(str(tmp_path / "bad.vexa"), **{side: ["nope"]})
    vexa.release()

    # Inputs alone keep the model's inputs that the cut still reads; inputs and outputs given
    # together must name them.
    branches(str(tmp_path / "b.onnx"))
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400") == 0
    assert vexa.load_onnx(model=str(tmp_path / "b.onnx")) == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.export_vexa(str(tmp_path / "rx.vexa"), inputs=["rx"]) == 0
    assert [i.name for i in onnx.load(str(tmp_path / "rx.edit.onnx")).graph.input if "quant" not in i.name] == ["rx", "z"]
    with pytest.raises(ValueError, match="leaves 'z' without a value"):
        vexa.export_vexa(str(tmp_path / "rx2.vexa"), inputs=["rx"], outputs=["y"])
    vexa.release()
