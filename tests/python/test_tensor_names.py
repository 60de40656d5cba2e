"""Every name a valid model holds goes through every step by the user's own name.

One small CNN whose graph input, weight, internal tensors, node and graph output take the
names of a table: names of 127, 128 and 300 bytes (the device model shortens those of 128 or
more, between characters), characters of several bytes past that limit, a name equal to
another one plus a suffix the toolkit derives names with, two names of one file name, and
short odd names (spaces, quotes, control characters, path, shell and C text, the names
PyTorch and TensorFlow write, the JSON-text output name of a trained wake-word model). Each
case runs through loading, the crops, the float and w8a8 builds, the exports, the simulator,
the board, the packages loaded back, the analysis, the hybrid steps and the demo project,
and must give what the model with plain names gives, bit for bit; its files land only in
the folders asked for.

Beside the table: a model of shape sets, the hybrid file's unquoted keys, the demo project's
odd file names and refusals, and the one-sided export cut."""

import collections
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
needs_cmake = pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("ninja") is None,
                                 reason="needs CMake and Ninja")

CHIP = "qz0400"
SHAPE = (1, 3, 16, 16)
INNER = (1, 8, 16, 16)  # the shape of c1, r1, c2 and r2
# The names a case may change, with their plain names (conv1 and relu1 are nodes).
PLAIN = {"input": "input", "w1": "w1", "c1": "c1", "r1": "r1", "c2": "c2", "r2": "r2", "p": "p", "y": "y",
         "conv1": "conv1", "relu1": "relu1"}


def cnn(path, names, batch=1):
    """input [batch, 3, 16, 16] -> Conv(w1, 3x3) -> c1 -> Relu -> r1 -> Conv(8, 3x3) -> c2 -> Relu -> r2
    -> GlobalAveragePool -> p -> Flatten -> Gemm(10) -> y; `names` renames entries of PLAIN. The
    model passes the ONNX checker."""
    n = {**PLAIN, **names}
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array((rng.standard_normal((8, 3, 3, 3)) * 0.3).astype(np.float32), n["w1"]),
             numpy_helper.from_array((rng.standard_normal(8) * 0.1).astype(np.float32), "b1"),
             numpy_helper.from_array((rng.standard_normal((8, 8, 3, 3)) * 0.1).astype(np.float32), "w2"),
             numpy_helper.from_array((rng.standard_normal((10, 8)) * 0.3).astype(np.float32), "w3")]
    nodes = [helper.make_node("Conv", [n["input"], n["w1"], "b1"], [n["c1"]], name=n["conv1"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", [n["c1"]], [n["r1"]], name=n["relu1"]),
             helper.make_node("Conv", [n["r1"], "w2"], [n["c2"]], name="conv2", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", [n["c2"]], [n["r2"]], name="relu2"),
             helper.make_node("GlobalAveragePool", [n["r2"]], [n["p"]], name="gap"),
             helper.make_node("Flatten", [n["p"]], ["f"], name="flat"),
             helper.make_node("Gemm", ["f", "w3"], [n["y"]], name="gemm", transB=1)]
    graph = helper.make_graph(nodes, "g",
                              [helper.make_tensor_value_info(n["input"], TensorProto.FLOAT, [batch, *SHAPE[1:]])],
                              [helper.make_tensor_value_info(n["y"], TensorProto.FLOAT, [batch, 10])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model, full_check=True)
    onnx.save(model, path)
    return path


FEED = np.random.default_rng(2).random(SHAPE, dtype=np.float32)
INNER_FEED = np.random.default_rng(3).random(INNER, dtype=np.float32)


def long_name(slot, size, fill="x"):
    """A name of `size` bytes that starts with the slot's plain name."""
    return slot + fill * (size - len(slot))


# The wake-word timer head of openWakeWord names its output so (139 characters).
WAKE_WORD_OUTPUT = json.dumps({"1": "1_minute_timer", "2": "5_minute_timer", "3": "10_minute_timer",
                               "4": "20_minute_timer", "5": "30_minute_timer", "6": "1_hour_timer"})

# The kinds of name: a text, or a maker of the name of each slot.
KINDS = {
    "127B": lambda t: long_name(t, 127), "128B": lambda t: long_name(t, 128), "300B": lambda t: long_name(t, 300),
    "e-acute past the limit": "é" * 70, "emoji past the limit": "😀" * 40,  # byte 123 inside a character
    "spaces": " a  b", "quotes": "q\"u'o`", "backslashes": "back\\slash\\", "dot-dot": "../../x",
    "colon": "a: b", "semicolon": "a;b", "hash": "#x", "control characters": "a\nb\tc\x85d\u2028e\x1b",
    "CJK": "卷积层", "emoji": "😀🎉", "digits": "0042", "number": "1e3",
    "shell": "$(touch pwned); `touch pwned2` > out && rm -rf ~",
    "C code": '"); system("touch pwned"); /* \\n */ //',
    "JSON": WAKE_WORD_OUTPUT,
    "PyTorch constant": "onnx::Conv_5", "PyTorch scope": "/layer1/layer1.0/Relu_output_0",
    "TensorFlow scope": "StatefulPartitionedCall/" + "model/block_3/" * 8 + "conv2d/BiasAdd:0",
}

# The slots of a kind's case. An internal case names c1 (which the hybrid edit names and the
# w8a8 build fuses into its Relu), r1 (op_target, custom_hybrid) and r2 (the export cut): a
# text as it is for c1 and with "1" and "2" after it for the other two.
SLOTS = {"input": ("input",), "weight": ("w1",), "internal": ("c1", "r1", "r2"), "node": ("conv1",),
         "output": ("y",)}


def kind_case(kind, slot):
    make = KINDS[kind]
    return {t: make(t) if callable(make) else make + ("" if i == 0 else str(i)) for i, t in enumerate(SLOTS[slot])}


CASES = {
    **{f"{kind} / {slot}": kind_case(kind, slot) for kind in KINDS for slot in SLOTS},
    "one prefix of 123 bytes": {"c1": "t" * 300 + "a", "r1": "t" * 300 + "b"},  # numbers 0 and 1
    "e-acute and emoji": {"c1": "é" * 70, "r1": "😀" * 40},
    # Two names of one file name: the board's dumps of both carry the tensor part "a_b".
    "slash and underscore": {"r1": "a/b", "r2": "a_b"},
    "dot and colon": {"r1": "a.b", "r2": "a:b"},
    "line breaks and escape": {"r1": "a\nb", "r2": "c\x1bd\u2028e", "y": "y\x85"},
    # PyYAML writes these keys folded over lines ('\n\n    ' for "\n").
    "a line break / internal": {"c1": "\n"}, "two line breaks / internal": {"c1": "a\n\n"},
    # A name the toolkit would derive from another name of the model.
    "input_quant_scale / internal": {"c1": "input_quant_scale"},
    "input_quant_zero_point / internal": {"c1": "input_quant_zero_point"},
    "input_quant_max / output": {"y": "input_quant_max"},
    "input_quant_scale / weight": {"w1": "input_quant_scale"},
    "t_quant_scale beside t": {"r1": "t", "c2": "t_quant_scale"},
    "300B_quant_scale / input": {"input": long_name("input", 300) + "_quant_scale"},
    "300B_quant_scale / weight": {"w1": long_name("w1", 300) + "_quant_scale"},
    "input_int8 / internal": {"c1": "input_int8"},
    "y_int8 / input": {"input": "y_int8"},
    "y_uxMatMul_out / internal": {"c2": "y_uxMatMul_out"},
    "y_int8 / internal": {"p": "y_int8"},
    "c1__int8": {"c2": "c1__int8"}, "c1__float16": {"c2": "c1__float16"},
    "input__float16": {"c2": "input__float16"}, "r1__float16": {"c2": "r1__float16"},
    "Relu_r1 / node beside an unnamed Relu": {"conv1": "Relu_r1", "relu1": ""},
}

# The cases whose demo project is built and run (the others are made and checked): names of
# each kind, the long, the multi-byte, the odd characters and the derived suffixes.
DEMO_BUILT = {"300B / input", "300B / output", "emoji past the limit / output", "control characters / output",
              "quotes / input", "JSON / output", "input_quant_scale / internal", "input_quant_zero_point / internal",
              "input_quant_max / output", "input_quant_scale / weight", "t_quant_scale beside t",
              "300B_quant_scale / input"}

FIGURES = re.compile(r"\d+\.\d+ \| \S+")


def shown(name):
    """A name as the reports show it: its characters that are not printable escaped."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in name)


def dataset(folder):
    folder.mkdir(exist_ok=True)
    rng = np.random.default_rng(1)
    for i in range(2):
        np.save(folder / f"{i}.npy", rng.random(SHAPE, dtype=np.float32))
    (folder / "list.txt").write_text("".join(f"{i}.npy\n" for i in range(2)))
    return str(folder / "list.txt")


def private_board(monkeypatch, folder):
    """A virtual board of the default chip in `folder`; the working folder is `folder`/cwd,
    where no step is asked to write."""
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(folder / "board"))
    for name in ("VEXA_VIRTUAL_BOARD_CHIP", "VEXA_VIRTUAL_BOARD_OS", "VEXA_VIRTUAL_BOARD_AARCH"):
        monkeypatch.delenv(name, raising=False)
    (folder / "cwd").mkdir(parents=True)
    monkeypatch.chdir(folder / "cwd")


def described(vexa):
    """The tensor names of the engine's per-input description, inputs first."""
    attrs = vexa.inputs_meta["attrs"]
    return sorted(attrs, key=lambda name: (attrs[name]["is_output"], attrs[name]["idx"]))


def analysed(folder, n, printed, board):
    """The figures of each row of the analysis in `folder`, after the checks that its rows and its
    name map show the user's names (escaped where they hold characters that are not printable)
    and, with the board, that each tensor's board dump is the simulator's, bit for bit."""
    rows = [line for line in (folder / "error_analysis.txt").read_text(encoding="utf8").split("\n")
            if line.startswith("[")]
    for t in ("input", "r1", "r2", "y"):
        assert any(f"] {shown(n[t])} " in r for r in rows), (t, n[t], rows)
    printed_rows = [line for line in printed.split("\n") if line.startswith("[")]
    assert all(c.isprintable() for r in rows + printed_rows for c in r), rows
    # (A name of line breaks and a letter may stand in any text: it is looked for in a row.)
    assert not any((name if len(name.strip()) > 2 else f"] {name} ") in printed
                   for name in n.values() if not name.isprintable()), printed

    lines = (folder / "map_name_to_file.txt").read_text(encoding="utf8").split("\n")
    width = lines[0].index("file_name")
    stems = {line[:width].rstrip(): line[width:].rstrip() for line in lines[2:] if line}
    assert len(set(stems.values())) == len(stems) and all(c.isprintable() for c in "".join(stems) + "".join(stems.values()))
    if board:
        files = {shown(f): f for f in os.listdir(folder / "simulator")}
        for t in ("r1", "r2"):
            file = files[stems[shown(n[t])]]
            np.testing.assert_array_equal(np.loadtxt(folder / "runtime" / file), np.loadtxt(folder / "simulator" / file))
    return [FIGURES.findall(r) for r in rows]


def build_and_run(folder, board_root, chip=CHIP):
    """Configures, builds and installs the demo project and runs its run.sh on the virtual board of
    `chip`: the output the demo program writes, and what it prints. A run that succeeds logs no
    error line."""
    log = ""
    for argv in (["cmake", "-G", "Ninja", "-S", folder, "-B", f"{folder}/build", "-DCMAKE_BUILD_TYPE=Debug",
                  "-DCMAKE_CXX_FLAGS_DEBUG=-O0"],
                 ["cmake", "--build", f"{folder}/build"], ["cmake", "--install", f"{folder}/build"]):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=300)
        log += r.stdout + r.stderr
        assert r.returncode == 0, log
    env = dict(os.environ, VEXA_VIRTUAL_BOARD_ROOT=board_root, VEXA_VIRTUAL_BOARD_CHIP=chip)
    r = subprocess.run(["sh", "run.sh"], cwd=f"{folder}/install", env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, log + r.stdout + r.stderr
    assert not [line for line in r.stderr.splitlines() if line.startswith("E ")], r.stderr
    return np.load(f"{folder}/install/data/outputs/runtime/output_0.npy"), r.stdout


def demo(vexa, folder, root, build, output):
    """The demo project of the exported model, whose output is `output`: its golden output (the
    output of the project's own run on the board when `build`). The project's README and
    program name the output as the user does."""
    assert vexa.demo_emitter(output_folder=str(folder), inputs=[str(root / "x.npy")]) == 0
    (golden,) = os.listdir(folder / "data" / "outputs" / "golden")
    assert len(golden.encode()) <= 255
    assert os.listdir(folder / "data" / "inputs") == ["x.npy"]
    readme = (folder / "README.md").read_text(encoding="utf8")
    assert f"    VEXA_VIRTUAL_BOARD_CHIP={CHIP} sh run.sh\n" in readme
    assert (f"    output 0 '{shown(output)}': data/outputs/runtime/output_0.npy, "
            f"golden data/outputs/golden/{golden}\n") in readme
    out = np.load(folder / "data" / "outputs" / "golden" / golden)
    if build:
        ran, printed = build_and_run(str(folder), str(root / "board"))
        np.testing.assert_array_equal(ran, out)
        assert f"output 0 '{shown(output)}' [1, 10] -> data/outputs/runtime/output_0.npy\n" in printed
    # The project holds copies of the runtime library (hundreds of MB in a sanitised build):
    # one per case would fill the disk.
    shutil.rmtree(folder)
    return out


def escaped(name):
    """`name` as a YAML double-quoted text of ASCII characters: escapes for the others."""
    def one(c):
        if c in '"\\':
            return "\\" + c
        if " " <= c <= "~":
            return c
        return f"\\u{ord(c):04x}" if ord(c) < 0x10000 else f"\\U{ord(c):08x}"
    return '"' + "".join(map(one, name)) + '"'


def hybrid(folder, n, data):
    """Hybrid steps 1 and 2, op_target and custom_hybrid naming r1 and r2, with c1 computed in
    float16 by an edit of the file that names it as the user does: by hand in UTF-8, by hand
    with escapes, and through PyYAML. The simulator's outputs of step 2."""
    folder.mkdir()
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP, op_target={n["r1"]: "npu"}) == 0
    assert vexa.load_onnx(model=str(folder.parent / "m.onnx")) == 0
    assert vexa.hybrid_quantization_step1(dataset=data, output_path=str(folder), custom_hybrid=[[n["r1"], n["r2"]]]) == 0
    vexa.release()
    cfg_path = folder / "m.quantization.cfg"
    text = cfg_path.read_text(encoding="utf8")
    assert text.startswith("# Tensor names are quoted")
    read = yaml.safe_load(text)  # a YAML reader of the user's own reads every name as it is
    assert read["custom_quantize_layers"] == {n["c2"]: "float16", n["r2"]: "float16"}  # from custom_hybrid
    for t in ("input", "c1", "r1", "r2", "y"):
        assert n[t] in read["quantize_parameters"], (t, n[t])

    def by_hand(quoted):
        return lambda t: t.replace("custom_quantize_layers:\n", f"custom_quantize_layers:\n    {quoted}: float16\n", 1)

    def with_pyyaml(t):
        cfg = yaml.safe_load(t)
        cfg["custom_quantize_layers"][n["c1"]] = "float16"
        return yaml.safe_dump(cfg)

    out = {}
    for edit_name, edit in (("UTF-8", by_hand(json.dumps(n["c1"], ensure_ascii=False))),
                            ("escapes", by_hand(escaped(n["c1"]))), ("PyYAML", with_pyyaml)):
        edited = folder / f"edited {edit_name}.cfg"
        edited.write_text(edit(text), encoding="utf8")
        vexa = VEXA()
        assert vexa.hybrid_quantization_step2(model_input=str(folder / "m.model"), data_input=str(folder / "m.data"),
                                              model_quantization_cfg=str(edited)) == 0
        assert vexa.init_runtime() == 0
        out[f"hybrid, edited {edit_name}"] = vexa.inference([FEED], data_format="nchw")[0]
        vexa.release()
    return out


def every_step(root, names, data, printed=lambda: "", build_demo=False):
    """What each step gives for the model of `names`, made in `root`; the checks that the steps
    name the user's tensors as the user does are made on the way. `printed` returns what was
    printed since its last call."""
    n = {**PLAIN, **names}
    cnn(str(root / "m.onnx"), names)
    np.save(root / "x.npy", FEED)
    got = {}
    for quantize, kind in ((False, "float"), (True, "w8a8")):
        d = root / kind
        d.mkdir()
        vexa = VEXA()
        assert vexa.config(target_platform=CHIP) == 0
        # Cropped to the model's own input and output, by their names.
        assert vexa.load_onnx(model=str(root / "m.onnx"), inputs=[n["input"]], input_size_list=[list(SHAPE)],
                              outputs=[n["y"]]) == 0
        assert vexa.build(do_quantization=quantize, dataset=data if quantize else None) == 0
        assert described(vexa) == [n["input"], n["y"]]
        assert vexa.export_vexa(str(d / "m.vexair")) == 0  # and m.vexa
        # The cut names an input and an inner tensor of the user's.
        assert vexa.export_vexa(str(d / "cut.vexair"), inputs=[n["input"]], outputs=[n["r2"]]) == 0  # and cut.vexa
        assert vexa.init_runtime() == 0
        got[f"{kind} simulator"] = vexa.inference([FEED], data_format="nchw")[0]
        assert vexa.init_runtime(target=CHIP) == 0
        got[f"{kind} board"] = vexa.inference([FEED], data_format="nchw")[0]
        np.testing.assert_array_equal(got[f"{kind} simulator"], got[f"{kind} board"])
        printed()
        assert vexa.accuracy_analysis([FEED], output_dir=str(d / "analysis")) == 0
        got[f"{kind} analysis"] = analysed(d / "analysis", n, printed(), board=False)
        # Into a folder two levels below one that does not exist yet.
        assert vexa.accuracy_analysis([FEED], output_dir=str(d / "deep" / "er" / "analysis"), target=CHIP) == 0
        got[f"{kind} board analysis"] = analysed(d / "deep" / "er" / "analysis", n, printed(), board=True)
        got[f"{kind} demo"] = demo(vexa, d / "demo", root, build_demo and quantize, n["y"])
        vexa.release()

        # The packages loaded back, each described by the user's names (a cut device model by
        # the engine's records of its tensors: the model input's).
        for package, target, io in (("m.vexair", None, ["input", "y"]), ("m.vexa", CHIP, ["input", "y"]),
                                    ("cut.vexair", None, ["input", "r2"]), ("cut.vexa", CHIP, ["input"])):
            vexa = VEXA()
            if target:
                assert vexa.config(target_platform=CHIP) == 0
            assert vexa.load_vexa(str(d / package)) == 0
            assert described(vexa) == [n[t] for t in io], (package, described(vexa))
            assert vexa.init_runtime(target=target) == 0
            got[f"{kind} {package}"] = vexa.inference([FEED], data_format="nchw")[0]
            vexa.release()

    # Cropped to inner tensors, by their names.
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP) == 0
    assert vexa.load_onnx(model=str(root / "m.onnx"), inputs=[n["r1"]], input_size_list=[list(INNER)],
                          outputs=[n["r2"]]) == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime(target=CHIP) == 0
    got["inner crop"] = vexa.inference([INNER_FEED], data_format="nchw")[0]
    vexa.release()

    got.update(hybrid(root / "hybrid", n, data))
    return got


# Folders whose files are named after tensors, at any depth below them: their files are
# counted, not named.
NAMED_FILES = {"golden", "simulator", "runtime", "vexa_dump"}


def layout(root):
    """The files under `root` as paths, each below a folder of NAMED_FILES as '<its folder>/*',
    without the build and install folders of a demo project."""
    files = collections.Counter()
    for folder, dirs, names in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if not (os.path.basename(rel) == "demo" and d in ("build", "install"))]
        named = bool(NAMED_FILES.intersection(rel.split(os.sep)))
        for name in names:
            files[os.path.join(rel, "*" if named else name)] += 1
    return files


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """What the model with plain names gives, made once for all cases, and its files."""
    root = tmp_path_factory.mktemp("plain")
    with pytest.MonkeyPatch.context() as monkeypatch:
        private_board(monkeypatch, root / "case")
        data = dataset(root / "data")
        return {"data": data, "got": every_step(root / "case", {}, data), "layout": layout(root / "case")}


@board_only
@pytest.mark.parametrize("names", CASES.values(), ids=CASES.keys())
def test_every_step_takes_the_names_of_the_users_model(request, tmp_path, monkeypatch, capfd, plain, names):
    root = tmp_path / "case"
    private_board(monkeypatch, root)
    got = every_step(root, names, plain["data"], lambda: capfd.readouterr().out,
                     build_demo=request.node.callspec.id in DEMO_BUILT)
    want = plain["got"]
    assert got.keys() == want.keys()
    for step, value in got.items():
        if "analysis" in step:
            assert value == want[step], step
        else:
            np.testing.assert_array_equal(value, want[step], err_msg=step)
    # No file outside the folders asked for, none in the working folder, none above the case.
    assert os.listdir(tmp_path) == ["case"]
    files = layout(root)
    assert files == plain["layout"], sorted((files - plain["layout"]) + (plain["layout"] - files))


@board_only
def test_long_names_in_a_model_of_shape_sets(tmp_path, monkeypatch):
    """The device model of shape sets takes the short names in every set's model: each set runs
    on the board as on the simulator, as the model with plain names does."""
    private_board(monkeypatch, tmp_path)
    folder = tmp_path / "data"
    folder.mkdir()
    rng = np.random.default_rng(1)
    for i in range(2):
        np.save(folder / f"{i}.npy", rng.random((4, *SHAPE[1:]), dtype=np.float32))
    (folder / "list.txt").write_text("0.npy\n1.npy\n")
    feeds = [rng.random((n, *SHAPE[1:]), dtype=np.float32) for n in (1, 4)]
    outputs = []
    for k, names in enumerate([{}, {slot: long_name(slot, 300) for slot in ("input", "w1", "c1", "y")}]):
        model = cnn(str(tmp_path / f"m{k}.onnx"), names, batch="N")
        for quantize in (False, True):
            vexa = VEXA()
            assert vexa.config(target_platform=CHIP, dynamic_input=[[[1, *SHAPE[1:]]], [[4, *SHAPE[1:]]]]) == 0
            assert vexa.load_onnx(model=model) == 0
            assert vexa.build(do_quantization=quantize, dataset=str(folder / "list.txt") if quantize else None) == 0
            for x in feeds:
                assert vexa.init_runtime() == 0
                simulated = vexa.inference([x], data_format="nchw")[0]
                assert vexa.init_runtime(target=CHIP) == 0
                np.testing.assert_array_equal(vexa.inference([x], data_format="nchw")[0], simulated)
                outputs.append(simulated)
            vexa.release()
    for plain_out, long_out in zip(outputs[:4], outputs[4:]):
        np.testing.assert_array_equal(long_out, plain_out)


# ---- the hybrid file's unquoted keys --------------------------------------------------------

def step1(folder, names, data):
    """Step 1 on the model of `names`: the configuration file written."""
    folder.mkdir(parents=True)
    cnn(str(folder / "m.onnx"), names)
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP) == 0
    assert vexa.load_onnx(model=str(folder / "m.onnx")) == 0
    assert vexa.hybrid_quantization_step1(dataset=data, output_path=str(folder)) == 0
    vexa.release()
    (cfg,) = glob.glob(str(folder / "*.quantization.cfg"))
    return cfg


def step2(cfg, line=None):
    """The output on the simulator of step 2 with `line` written under custom_quantize_layers."""
    base = cfg[: -len(".quantization.cfg")]
    text = open(cfg, encoding="utf8").read()
    if line:
        text = text.replace("custom_quantize_layers: {}", "custom_quantize_layers:\n    " + line)
    edited = base + ".edited.cfg"
    open(edited, "w", encoding="utf8").write(text)
    vexa = VEXA()
    assert vexa.hybrid_quantization_step2(model_input=base + ".model", data_input=base + ".data",
                                          model_quantization_cfg=edited) == 0
    assert vexa.init_runtime() == 0
    (output,) = vexa.inference(inputs=[FEED], data_format="nchw")
    vexa.release()
    return output


def test_the_hybrid_file_reads_unquoted_keys_as_an_earlier_file_wrote_them(tmp_path, capfd):
    data = dataset(tmp_path / "data")
    plain_cfg = step1(tmp_path / "plain", {}, data)
    unedited = step2(plain_cfg)
    float16 = step2(plain_cfg, '"c1": float16')
    assert not np.array_equal(unedited, float16)  # the edit shows in the output

    # 1e3 is the tensor "1e3"; "#x" is a comment, and the step says so.
    assert np.array_equal(step2(step1(tmp_path / "n1e3", {"c1": "1e3"}, data), "1e3: float16"), float16)
    cfg = step1(tmp_path / "hash", {"c1": "#x"}, data)
    capfd.readouterr()
    assert np.array_equal(step2(cfg, "#x: float16"), unedited)
    assert "'    #x: float16' is a YAML comment and changes nothing" in capfd.readouterr().err


def test_a_name_that_is_no_utf8_goes_through_the_hybrid_steps(tmp_path):
    """A tensor name of bytes that are no UTF-8 (ONNX Runtime runs such a model): step 1 writes
    it as a binary key, which step 2 reads back unedited and edited by hand or through PyYAML."""
    data = dataset(tmp_path / "data")
    plain_cfg = step1(tmp_path / "plain", {}, data)
    unedited, float16 = step2(plain_cfg), step2(plain_cfg, '"c1": float16')

    name = b"ZQ\xff\xfe"
    folder = tmp_path / "bytes"
    folder.mkdir()
    model = onnx.load(cnn(str(folder / "m.onnx"), {"c1": "ZQ__"}))
    (folder / "m.onnx").write_bytes(model.SerializeToString().replace(b"ZQ__", name))
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP) == 0
    assert vexa.load_onnx(model=str(folder / "m.onnx")) == 0
    assert vexa.hybrid_quantization_step1(dataset=data, output_path=str(folder)) == 0
    vexa.release()
    cfg = str(folder / "m.quantization.cfg")
    text = open(cfg, encoding="utf8").read()  # UTF-8 throughout
    assert "# A name that is no UTF-8 text is written as !!binary" in text
    assert '    !!binary "WlH//g==":\n' in text
    assert name in yaml.safe_load(text)["quantize_parameters"]
    np.testing.assert_array_equal(step2(cfg), unedited)
    np.testing.assert_array_equal(step2(cfg, '!!binary "WlH//g==": float16'), float16)
    edited = yaml.safe_load(text)
    edited["custom_quantize_layers"] = {name: "float16"}
    with open(cfg, "w", encoding="utf8") as f:
        f.write(yaml.safe_dump(edited))
    np.testing.assert_array_equal(step2(cfg), float16)


# ---- the demo project --------------------------------------------------------------------------

def built(folder, names=None, quantised=True):
    """An engine with the model of `names` loaded and built in `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    cnn(str(folder / "m.onnx"), names or {})
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP) == 0
    assert vexa.load_onnx(model=str(folder / "m.onnx")) == 0
    assert vexa.build(do_quantization=quantised, dataset=dataset(folder / "data") if quantised else None) == 0
    return vexa


@board_only
@needs_cmake
def test_a_demo_project_of_odd_file_names_builds_and_gives_the_golden_outputs(tmp_path, monkeypatch):
    # Two graph outputs of 300 bytes that differ in their last byte, a model file whose name
    # holds '"' and a backslash, and an input file whose name holds the demo program's list
    # separator '#'.
    private_board(monkeypatch, tmp_path)
    outputs = ["o" * 299 + "a", "o" * 299 + "b"]
    model = onnx.load(cnn(str(tmp_path / "m.onnx"), {"y": outputs[0]}))
    model.graph.node.append(helper.make_node("Relu", [outputs[0]], [outputs[1]], name="relu_y"))
    model.graph.output.append(helper.make_tensor_value_info(outputs[1], TensorProto.FLOAT, [1, 10]))
    onnx.save(model, str(tmp_path / "m.onnx"))
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP) == 0
    assert vexa.load_onnx(model=str(tmp_path / "m.onnx")) == 0
    assert vexa.build(do_quantization=False) == 0
    model_file = 'm"q\\x.vexa'
    assert vexa.export_vexa(str(tmp_path / model_file)) == 0
    np.save(tmp_path / "in#1.npy", FEED)
    folder = tmp_path / "demo"
    assert vexa.demo_emitter(output_folder=str(folder), inputs=[str(tmp_path / "in#1.npy")]) == 0
    vexa.release()

    assert os.listdir(folder / "data" / "inputs") == ["in_1.npy"]
    golden = sorted(os.listdir(folder / "data" / "outputs" / "golden"))
    assert len(golden) == 2 and all(len(g.encode()) <= 255 for g in golden)
    readme = (folder / "README.md").read_text()
    assert f"    VEXA_VIRTUAL_BOARD_CHIP={CHIP} sh run.sh\n" in readme
    listed = re.findall(r"    output (\d) '(o+[ab])': data/outputs/runtime/output_\1\.npy, golden data/outputs/golden/(\S+)\n",
                        readme)
    assert [(k, name) for k, name, _ in listed] == [("0", outputs[0]), ("1", outputs[1])]
    _, printed = build_and_run(str(folder), str(tmp_path / "board"))
    assert sorted(os.listdir(folder / "install")) == sorted(["data", "lib", model_file, "run.sh", "vexa_app_demo"])
    for k, name, golden_file in listed:
        assert f"output {k} '{name}' [1, 10] -> data/outputs/runtime/output_{k}.npy\n" in printed
        np.testing.assert_array_equal(np.load(folder / "install" / "data" / "outputs" / "runtime" / f"output_{k}.npy"),
                                      np.load(folder / "data" / "outputs" / "golden" / golden_file))


def test_a_refused_demo_leaves_no_folder_and_an_earlier_project_as_it_was(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    vexa = built(tmp_path, quantised=False)
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    np.save(tmp_path / "nchw.npy", FEED)
    np.save(tmp_path / "nhwc.npy", FEED.transpose(0, 2, 3, 1))
    before = sorted(os.listdir(tmp_path))

    # A refused input: no folder, none of the missing parents, nothing of the making.
    for folder in (tmp_path / "demo", tmp_path / "p" / "q" / "demo"):
        with pytest.raises(ValueError, match="nhwc.npy shape mismatch"):
            vexa.demo_emitter(output_folder=str(folder), inputs=[str(tmp_path / "nhwc.npy")])
        assert sorted(os.listdir(tmp_path)) == before

    # An earlier project is replaced by a complete one only.
    folder = tmp_path / "demo"
    assert vexa.demo_emitter(output_folder=str(folder), inputs=[str(tmp_path / "nchw.npy")]) == 0
    (folder / "mine.txt").write_text("earlier")
    with pytest.raises(ValueError, match="nhwc.npy shape mismatch"):
        vexa.demo_emitter(output_folder=str(folder), inputs=[str(tmp_path / "nhwc.npy")], overwrite=True)
    assert (folder / "mine.txt").read_text() == "earlier"
    assert vexa.demo_emitter(output_folder=str(folder), inputs=[str(tmp_path / "nchw.npy")], overwrite=True) == 0
    assert not (folder / "mine.txt").exists() and (folder / "src" / "main.cc").exists()
    assert sorted(os.listdir(tmp_path)) == sorted(before + ["demo"])
    vexa.release()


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
    vexa = built(tmp_path, quantised=False)
    device = lambda name: (tmp_path / f"{name}.vexa").read_bytes()
    cases = [  # (one side, both sides): the same cut model, byte for byte
        ({"outputs": ["r2"]}, {"inputs": ["input"], "outputs": ["r2"]}),
        ({"inputs": ["r1"]}, {"inputs": ["r1"], "outputs": ["y"]}),
        ({"inputs": [], "outputs": ["r1"]}, {"inputs": ["input"], "outputs": ["r1"]}),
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
    assert vexa.config(target_platform=CHIP) == 0
    assert vexa.load_onnx(model=str(tmp_path / "b.onnx")) == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.export_vexa(str(tmp_path / "rx.vexa"), inputs=["rx"]) == 0
    assert [i.name for i in onnx.load(str(tmp_path / "rx.edit.onnx")).graph.input if "quant" not in i.name] == ["rx", "z"]
    with pytest.raises(ValueError, match="leaves 'z' without a value"):
        vexa.export_vexa(str(tmp_path / "rx2.vexa"), inputs=["rx"], outputs=["y"])
    vexa.release()


def three_inputs(folder):
    """a, b, v [1, 3, 4, 4] -> Relu(a) + Relu(b * v) -> y, built w8a8 with mean and std per input, and
    the arrays of a sample: a cut at Relu(b * v) needs b and v alone."""
    nodes = [helper.make_node("Relu", ["a"], ["ra"], name="relu_a"), helper.make_node("Mul", ["b", "v"], ["bv"], name="mul"),
             helper.make_node("Relu", ["bv"], ["rbv"], name="relu_bv"), helper.make_node("Add", ["ra", "rbv"], ["y"], name="add")]
    info = [helper.make_tensor_value_info(t, TensorProto.FLOAT, [1, 3, 4, 4]) for t in ("a", "b", "v", "y")]
    onnx.save(helper.make_model(helper.make_graph(nodes, "g", info[:3], info[3:]),
                                opset_imports=[helper.make_opsetid("", 13)]), str(folder / "three.onnx"))
    rng = np.random.default_rng(4)
    for k in range(3):
        for name in "abv":
            np.save(folder / f"{name}{k}.npy", rng.uniform(0, 255, (1, 3, 4, 4)).astype(np.float32))
    (folder / "three.txt").write_text("".join(f"a{k}.npy b{k}.npy v{k}.npy\n" for k in range(3)))
    mean, std = [[0, 0, 0], [100, 120, 140], [130, 110, 90]], [[1, 1, 1], [50, 60, 70], [40, 50, 60]]
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP, mean_values=mean, std_values=std) == 0
    assert vexa.load_onnx(model=str(folder / "three.onnx")) == 0
    assert vexa.build(do_quantization=True, dataset=str(folder / "three.txt")) == 0
    b, v = np.load(folder / "b0.npy"), np.load(folder / "v0.npy")
    normalised = [(x - np.array(m, np.float32).reshape(1, 3, 1, 1)) / np.array(s, np.float32).reshape(1, 3, 1, 1)
                  for x, m, s in ((b, mean[1], std[1]), (v, mean[2], std[2]))]
    return vexa, {"b": b, "v": v}, np.maximum(normalised[0] * normalised[1], 0)


@board_only
@needs_cmake
def test_a_cut_that_drops_an_earlier_input_takes_those_it_keeps_in_order_on_every_path(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", CHIP)
    vexa, feed, want = three_inputs(tmp_path)
    cuts = {"outputs alone": ({"outputs": ["rbv"]}, ["b", "v"]),
            "b, v": ({"inputs": ["b", "v"], "outputs": ["rbv"]}, ["b", "v"]),
            "v, b": ({"inputs": ["v", "b"], "outputs": ["rbv"]}, ["v", "b"])}
    for k, (cut, _) in enumerate(cuts.values()):
        assert vexa.export_vexa(str(tmp_path / f"cut{k}.vexair"), **cut) == 0  # and cut{k}.vexa
    # The engine runs the whole model, not a cut: its demo names the way to the cut's.
    capfd.readouterr()
    assert vexa.demo_emitter(str(tmp_path / "demo_engine"), [str(tmp_path / f"{n}0.npy") for n in "abv"]) == -1
    said = " ".join(capfd.readouterr().err.split())
    assert "Please call 'export_vexa' first!" in said and f"The cut model '{tmp_path / 'cut2.vexa'}'" in said, said
    assert "load_vexa it, export_vexa and demo_emitter there" in said, said
    vexa.release()
    got = {}
    for k, (name, (_, order)) in enumerate(cuts.items()):
        arrays = [feed[n] for n in order]
        for path, target in ((f"cut{k}.vexair", None), (f"cut{k}.vexair", CHIP), (f"cut{k}.vexa", CHIP)):
            engine = VEXA()
            assert engine.load_vexa(str(tmp_path / path)) == 0
            assert sorted((r["idx"], n) for n, r in engine.inputs_meta["attrs"].items() if not r["is_output"]) == \
                list(enumerate(order)), (name, path)
            assert engine.init_runtime(target=target) == 0
            with pytest.raises(ValueError, match="3 array"):
                engine.inference([feed["b"]] * 3, data_format="nchw")
            (got[name, path, target],) = engine.inference(arrays, data_format="nchw")
            engine.release()
    first = next(iter(got.values()))
    for key, out in got.items():
        np.testing.assert_array_equal(out, first, err_msg=str(key))
    cosine = float(first.ravel() @ want.ravel() / (np.linalg.norm(first) * np.linalg.norm(want)))
    assert cosine > 0.99, cosine
    # The cut's demo, made where its package is loaded, gives its golden outputs.
    engine = VEXA()
    assert engine.load_vexa(str(tmp_path / "cut0.vexair")) == 0
    assert engine.export_vexa(str(tmp_path / "again.vexa")) == 0
    assert engine.demo_emitter(str(tmp_path / "demo"), [str(tmp_path / "b0.npy"), str(tmp_path / "v0.npy")]) == 0
    engine.release()
    ran, _ = build_and_run(str(tmp_path / "demo"), str(tmp_path / "board"))
    np.testing.assert_array_equal(ran, np.load(tmp_path / "demo" / "data" / "outputs" / "golden" / "rbv.npy"))
    np.testing.assert_array_equal(ran, first)
