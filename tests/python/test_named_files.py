"""Files a user names that are no regular file: a folder, a FIFO without a writer, /dev/zero
(through a link that carries the slot's extension) and a missing path, in each slot where a
file is named, are refused at once as what they are, and the same engine then takes a good
file; a symbolic link to a good file works as the file does. The same for the files a call
writes (the export path, the log file, the hybrid step's files, the analysis files): a folder,
a FIFO, a device node and a socket there are refused as what they are and left as they were.
The FIFO cases run in a child process under a time limit, so that a reader or a writer that
blocks on one fails the test instead of hanging the run."""

import os
import re
import socket
import stat
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import vexa as vexa_package
from vexa.api import VEXA

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(HERE)), "examples")
MODEL = os.path.join(EXAMPLES, "model", "small_cnn.onnx")
DATASET = os.path.join(EXAMPLES, "dataset", "dataset.txt")
PICTURE = os.path.join(EXAMPLES, "dataset", "image_0.png")
FIFO_LIMIT = 120  # seconds for a child that imports, loads and builds the example once

KIND_TEXT = {"folder": "is a directory, not a file", "fifo": "is a FIFO (named pipe), not a file",
             "zero": "is a character device, not a file"}


def configured():
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
    return vexa


def loaded():
    vexa = configured()
    assert vexa.load_onnx(model=MODEL) == 0
    return vexa


def built():
    vexa = loaded()
    assert vexa.build(do_quantization=True, dataset=DATASET) == 0
    return vexa


def good_list(folder):
    path = os.path.join(folder, "good_list.txt")
    with open(path, "w") as f:
        f.write(PICTURE + "\n")  # absolute: a link to the list lies in another folder
    return path


def good_npy(folder):
    path = os.path.join(folder, "good.npy")
    np.save(path, np.zeros((1, 3, 32, 32), np.float32))
    return path


def list_naming(folder, entry):
    path = os.path.join(folder, "entry_list.txt")
    with open(path, "w") as f:
        f.write(entry + "\n")
    return path


def annotated(folder):
    """The example annotated by a quantised build in check mode (its check.onnx), in `folder`."""
    here = os.getcwd()
    os.chdir(folder)  # the build of check mode writes its stages into the working folder
    try:
        vexa = VEXA(verbose="debug")
        assert vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
        assert vexa.load_onnx(model=MODEL) == 0
        assert vexa.build(do_quantization=True, dataset=DATASET) == 0
        vexa.release()
        os.replace("check.onnx", "annotated.onnx")
    finally:
        os.chdir(here)
    VEXA()  # the console back at its default level
    return os.path.join(folder, "annotated.onnx")


def hybrid_files(folder):
    out = os.path.join(folder, "step1")
    os.makedirs(out, exist_ok=True)
    assert loaded().hybrid_quantization_step1(dataset=DATASET, output_path=out) == 0
    return os.path.join(out, "small_cnn")


# Per slot: the extension its files carry, the good file, the message for a missing path, a
# fresh engine with what the call needs, and the call on a path (a ValueError or -1 refuses).
SLOTS = {
    "dataset list": dict(
        ext=".txt", good=good_list, missing="Dataset file {} not found!", engine=lambda folder: loaded(),
        call=lambda vexa, path, folder: vexa.build(do_quantization=True, dataset=path)),
    "list entry": dict(
        ext=".npy", good=good_npy, missing="names '{}', which does not exist!", engine=lambda folder: loaded(),
        call=lambda vexa, path, folder: vexa.build(do_quantization=True, dataset=list_naming(folder, path))),
    "model": dict(
        ext=".onnx", good=lambda folder: MODEL, missing="Model file {} not exists!", engine=lambda folder: configured(),
        call=lambda vexa, path, folder: vexa.load_onnx(model=path)),
    "picture": dict(
        ext=".png", good=lambda folder: PICTURE, missing="The image of {} is invalid!",
        engine=lambda folder: built(),
        call=lambda vexa, path, folder: vexa.accuracy_analysis(inputs=[path],
                                                               output_dir=os.path.join(folder, "analysis"))),
    "npy input": dict(
        ext=".npy", good=good_npy, missing="The npy file '{}' does not exist!", engine=lambda folder: built(),
        call=lambda vexa, path, folder: vexa.accuracy_analysis(inputs=[path],
                                                               output_dir=os.path.join(folder, "analysis"))),
    "hybrid config": dict(
        ext=".cfg", good=lambda folder: hybrid_files(folder) + ".quantization.cfg",
        missing="The model_quantization_cfg file {} not found!", engine=lambda folder: VEXA(),
        call=lambda vexa, path, folder: vexa.hybrid_quantization_step2(
            model_input=os.path.join(folder, "step1", "small_cnn.model"),
            data_input=os.path.join(folder, "step1", "small_cnn.data"), model_quantization_cfg=path)),
}


def make_path(slot, kind, folder, good):
    """The path of `kind` for `slot`, made in `folder`."""
    if kind == "zero" and slot == "dataset list":
        return "/dev/zero"
    path = os.path.join(folder, kind + SLOTS[slot]["ext"])
    if kind == "folder":
        os.mkdir(path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "zero":
        os.symlink("/dev/zero", path)
    elif kind == "link":
        os.symlink(good, path)
    return path


class StderrText:
    """What the process writes to file descriptor 2 inside the block (the engine's error lines)."""

    def __enter__(self):
        sys.stderr.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        sys.stderr.flush()
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode(errors="replace")
        self.file.close()


def refusal(call, slot, kind):
    """What the engine said of a call that must refuse (a ValueError or -1): the error and its
    error lines."""
    raised, result = "", None
    with StderrText() as err:
        try:
            result = call()
        except ValueError as e:
            raised = str(e)
    assert raised or result == -1, (slot, kind, result)
    return raised + "\n" + err.text


def run_case(slot, kind, folder):
    """The refusal of `kind` in `slot`, then the same engine on the good file; AssertionError on
    a fault."""
    s = SLOTS[slot]
    good = s["good"](folder)
    path = make_path(slot, kind, folder, good)
    vexa = s["engine"](folder)
    if kind == "link":
        assert s["call"](vexa, path, folder) == 0
        return
    said = refusal(lambda: s["call"](vexa, path, folder), slot, kind)
    want = (re.escape(s["missing"].format(path)) if kind == "missing"
            else re.escape(path) + r"'(, which)? " + re.escape(KIND_TEXT[kind]) + "!")
    assert re.search(want, said), (want, said)
    assert s["call"](vexa, good, folder) == 0


@pytest.mark.parametrize("kind", ["folder", "zero", "missing", "link", "fifo"])
@pytest.mark.parametrize("slot", list(SLOTS))
def test_a_named_path_that_is_no_regular_file_is_refused_as_what_it_is(tmp_path, slot, kind):
    if kind != "fifo":
        run_case(slot, kind, str(tmp_path))
    else:
        run_in_child("run_case", slot, kind, tmp_path, "reader")


# External data through links, as ONNX Runtime (1.31) reads it: a location is taken when the
# file it names, links resolved, lies in the model's folder or in the folder of the model
# file's own real path. Each layout: the model file and the weights file (the location
# "weights.bin" beside the model) as (path in tmp_path, the link it is or None); whether the
# load takes it, and the folder the refusal names beside the model's.
LINKED_DATA = {
    "a model hub's cache": ("snap/model.onnx", "../blobs/aaa", "snap/weights.bin", "../blobs/bbb", True),
    "the model a link, the weights beside it": ("snap/model.onnx", "../blobs/aaa", "snap/weights.bin", None, True),
    "a link within the folder": ("model/model.onnx", None, "model/weights.bin", "sub/w.bin", True),
    "an absolute link out": ("model/model.onnx", None, "model/weights.bin", "{tmp}/elsewhere/w.bin", False),
    "a relative link out": ("model/model.onnx", None, "model/weights.bin", "../elsewhere/w.bin", False),
    "a hub's weights linked to a third folder": ("snap/model.onnx", "../blobs/aaa", "snap/weights.bin",
                                                 "../third/bbb", False),
}


def place(tmp_path, at, link, data):
    """`data` at tmp_path/at, or at the file the link `link` there names (made beside it)."""
    path = tmp_path / at
    path.parent.mkdir(parents=True, exist_ok=True)
    if link is None:
        path.write_bytes(data)
        return
    link = link.format(tmp=tmp_path)
    target = path.parent / link
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(data)
    os.symlink(link, path)


@pytest.mark.parametrize("layout", sorted(LINKED_DATA))
def test_external_data_through_links_is_read_as_onnx_runtime_reads_it(tmp_path, layout):
    import onnx
    from onnx import helper, numpy_helper

    model_at, model_link, weights_at, weights_link, taken = LINKED_DATA[layout]
    w = np.linspace(-2, 2, 12, dtype=np.float32).reshape(3, 4)
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "0.weight"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [2, 3])],
                              [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [2, 4])],
                              [numpy_helper.from_array(w, "0.weight")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    made = tmp_path / "made"
    made.mkdir()
    onnx.save(model, str(made / "model.onnx"), save_as_external_data=True, location="weights.bin",
              size_threshold=0)
    place(tmp_path, model_at, model_link, (made / "model.onnx").read_bytes())
    place(tmp_path, weights_at, weights_link, (made / "weights.bin").read_bytes())
    path = str(tmp_path / model_at)

    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    if not taken:
        real = os.path.realpath(tmp_path / weights_at)
        folder, model_folder = str(tmp_path / os.path.dirname(model_at)), os.path.dirname(os.path.realpath(path))
        folders = (f"both the model's folder '{folder}' and the folder '{model_folder}' of the model file's real path"
                   if model_link else f"the model's folder '{folder}' (the folder of the model file's real path too)")
        with pytest.raises(ValueError, match=re.escape(
                f"The external data location 'weights.bin' of '0.weight' resolves to '{real}' (links followed), "
                f"outside {folders}: external data is read only from within")):
            vexa.load_onnx(model=path)
        return
    assert np.array_equal(numpy_helper.to_array(onnx.load(path).graph.initializer[0]), w)
    assert vexa.load_onnx(model=path) == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    x = np.linspace(-1, 1, 6, dtype=np.float32).reshape(2, 3)
    np.testing.assert_allclose(vexa.inference(inputs=[x])[0], x @ w, rtol=2e-3, atol=2e-3)


def run_in_child(case, slot, kind, tmp_path, who):
    """`case`(slot, kind, folder) of this module in a child process under FIFO_LIMIT."""
    code = f"import sys; sys.path.insert(0, {HERE!r}); import {__name__} as t; t.{case}({slot!r}, {kind!r}, " \
           f"{str(tmp_path)!r})"
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(vexa_package.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root)
    try:
        r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                           timeout=FIFO_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the {slot} {who} still waits on a FIFO after {FIFO_LIMIT} s")
    assert r.returncode == 0, r.stderr[-3000:]


# Per written file: its name in a fresh folder, a fresh engine with what the call needs, and
# the call that writes it (a ValueError or -1 refuses).
WRITERS = {
    "export path": dict(name="out.vexa", engine=built, call=lambda vexa, path, folder: vexa.export_vexa(path)),
    "package path": dict(name="out.vexair", engine=built, call=lambda vexa, path, folder: vexa.export_vexa(path)),
    "log file": dict(name="convert.log", engine=lambda: None,
                     call=lambda vexa, path, folder: VEXA(verbose=True, log_file=path) and 0),
    "hybrid step 1 file": dict(
        name="small_cnn.quantization.cfg", engine=loaded,
        call=lambda vexa, path, folder: vexa.hybrid_quantization_step1(dataset=DATASET, output_path=folder)),
    "analysis file": dict(
        name="error_analysis.txt", engine=built,
        call=lambda vexa, path, folder: vexa.accuracy_analysis(inputs=[PICTURE], output_dir=folder)),
    "analysis text file": dict(
        name="golden/image.txt", engine=built,
        call=lambda vexa, path, folder: vexa.accuracy_analysis(inputs=[PICTURE], output_dir=folder)),
    "optimized device model": dict(
        name="net.vexa", engine=configured,
        call=lambda vexa, path, folder: vexa.optimize_onnx(model=annotated(folder),
                                                           optimized_path=os.path.join(folder, "net.onnx"))),
}
WRITTEN_KIND_TEXT = dict(KIND_TEXT, device="is a character device, not a file", socket="is a socket, not a file")


def run_writer_case(slot, kind, folder):
    """The refusal of a `kind` where `slot` writes, which stays as it was; AssertionError on a fault."""
    w = WRITERS[slot]
    out = os.path.join(folder, "out")
    path = os.path.join(out, w["name"])
    os.makedirs(os.path.dirname(path))
    held = None
    if kind == "folder":
        os.mkdir(path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # as /dev/null
    elif kind == "socket":
        held = socket.socket(socket.AF_UNIX)
        held.bind(path)
    mode = os.lstat(path).st_mode
    vexa = w["engine"]()
    said = refusal(lambda: w["call"](vexa, path, out), slot, kind)
    want = re.escape(f"'{path}' {WRITTEN_KIND_TEXT[kind]}, and is left as it is!")
    if kind == "folder" and slot in ("export path", "package path", "optimized device model"):
        # export_vexa and optimize_onnx say which path to give instead of a folder.
        call = "optimize_onnx" if slot == "optimized device model" else "export_vexa"
        want = re.escape(f"{call} writes a file, but '{path}' is a folder: give the path of the file to write")
    assert re.search(want, said), (want, said)
    assert os.lstat(path).st_mode == mode
    if held:
        held.close()


@pytest.mark.parametrize("kind", ["folder", "device", "socket", "fifo"])
@pytest.mark.parametrize("slot", list(WRITERS))
def test_a_written_path_that_is_no_regular_file_is_refused_and_left(tmp_path, slot, kind):
    if kind == "device" and os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    if kind != "fifo":
        run_writer_case(slot, kind, str(tmp_path))
    else:
        run_in_child("run_writer_case", slot, kind, tmp_path, "writer")


def dump_q_run(folder):
    vexa = built()
    assert vexa.init_runtime() == 0
    os.environ["DUMP_Q"] = "1"
    try:
        vexa.inference(inputs=[np.zeros((1, 32, 32, 3), np.uint8)])
    finally:
        del os.environ["DUMP_Q"]


def step1_run(folder):
    loaded().hybrid_quantization_step1(dataset=DATASET, output_path=os.path.join(folder, "dump_q"))


# Where a call makes or writes into a folder and a file, a FIFO or a device is there instead:
# refused before any work, naming the path and what it is.
@pytest.mark.parametrize("kind", ["file", "fifo", "device"])
@pytest.mark.parametrize("run, said", [
    (dump_q_run, "Cannot create the tensor dump folder of DUMP_Q=1 'dump_q/simulator': 'dump_q' {}, not a folder!"),
    (step1_run, "The output_path '{folder}/dump_q' {}, not a folder: give the folder that the three files of step 1 "
                "go into!"),
])
def test_a_folder_path_that_is_no_folder_is_refused_as_what_it_is(tmp_path, monkeypatch, run, said, kind):
    if kind == "device" and os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "dump_q"
    if kind == "file":
        path.write_text("x")
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    mode = os.lstat(path).st_mode
    is_text = {"file": "is a file", "fifo": "is a FIFO (named pipe)", "device": "is a character device"}[kind]
    with pytest.raises(ValueError) as e:
        run(str(tmp_path))
    assert str(e.value) == said.format(is_text, folder=tmp_path)
    assert os.lstat(path).st_mode == mode


# A str that holds no UTF-8 text (os.fsdecode's form of a name that is not UTF-8) is refused
# naming the argument and the character, where a path is given and in a list of paths.
@pytest.mark.parametrize("call, named", [
    (lambda vexa, bad: vexa.load_onnx(model=bad), "model"),
    (lambda vexa, bad: vexa.export_vexa(bad), "path"),
    (lambda vexa, bad: VEXA(verbose=True, log_file=bad), "log_file"),
    (lambda vexa, bad: vexa.build(do_quantization=True, dataset=bad), "dataset"),
    (lambda vexa, bad: vexa.hybrid_quantization_step1(dataset=DATASET, output_path=bad), "output_path"),
    (lambda vexa, bad: vexa.optimize_onnx(model=MODEL, optimized_path=bad), "optimized_path"),
    (lambda vexa, bad: vexa.accuracy_analysis(inputs=[bad]), "text"),
])
def test_a_path_that_is_no_utf8_is_refused_naming_the_argument(call, named):
    bad = os.fsdecode(b"caf\xe9.onnx")
    with pytest.raises(ValueError) as e:
        call(configured(), bad)
    assert str(e.value) == (f"The {named} 'caf\\udce9.onnx' is no UTF-8 text: its character 4 is the lone surrogate "
                            "\\udce9, which stands for a byte that is no UTF-8 (as os.fsdecode gives a file name's). "
                            "The toolkit takes UTF-8 text only: for a path, rename the file or folder!")


# Under an ASCII filesystem encoding (LC_ALL=C without Python's UTF-8 mode) os.fsdecode gives the
# bytes of a UTF-8 name outside ASCII as lone surrogates too: such a name is refused naming the
# interpreter's encoding and its way out; bytes that are no UTF-8 keep the refusal above.
ASCII_CHILD = """
import os, sys
from vexa.api import VEXA
try:
    VEXA().load_onnx(model=os.fsdecode(bytes.fromhex(sys.argv[1])))
except ValueError as e:
    print(ascii(str(e)))
"""


@pytest.mark.parametrize("name, said", [
    (b"caf\xc3\xa9.onnx",
     "The model 'caf\\udcc3\\udca9.onnx' is no UTF-8 text: its character 4 is the lone surrogate \\udcc3, which "
     "stands for a byte that the interpreter's filesystem encoding 'ascii' does not decode, though its bytes are UTF-8 "
     "text. Python runs with an ASCII filesystem encoding here (as under LC_ALL=C): run it with PYTHONUTF8=1 or in a "
     "UTF-8 locale (LC_ALL=C.UTF-8, say)!"),
    (b"caf\xe9.onnx",
     "The model 'caf\\udce9.onnx' is no UTF-8 text: its character 4 is the lone surrogate \\udce9, which stands for a "
     "byte that is no UTF-8 (as os.fsdecode gives a file name's). The toolkit takes UTF-8 text only: for a path, "
     "rename the file or folder!"),
], ids=["UTF-8 bytes", "bytes of no UTF-8"])
def test_a_utf8_name_under_an_ascii_filesystem_encoding_names_the_encoding(name, said):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "LANG", "PYTHONUTF8"))}
    env.update(LC_ALL="C", PYTHONUTF8="0")
    r = subprocess.run(["/usr/bin/python3", "-c", ASCII_CHILD, name.hex()], env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.stdout.strip() == ascii(said), r.stdout + r.stderr
