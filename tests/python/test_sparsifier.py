"""Builds in check mode sparsify a model with a constant filter and with ReLU channels that
die for pixel inputs, and the sparsifier stage's check finds the same outputs; a dataset
line naming a text file is refused."""

import importlib.util
import os
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from vexa.api import VEXA


def _example_maker():
    """The bundled example's writer, for its PNG encoder."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "make_example.py")
    spec = importlib.util.spec_from_file_location("make_example", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _model_with_dead_channels():
    rng = np.random.default_rng(0)
    w1 = rng.uniform(-1, 1, (8, 3, 3, 3)).astype(np.float32)
    b1 = rng.uniform(0.1, 1, 8).astype(np.float32)
    # For inputs in [0, 1] filters 2 and 5 never rise above 0; filter 4 is the constant 0.6.
    w1[[2, 5]] = -np.abs(w1[[2, 5]])
    b1[[2, 5]] = -0.2
    w1[4] = 0
    b1[4] = 0.6
    inits = [numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(b1, "b1"),
             numpy_helper.from_array(rng.uniform(-1, 1, (4, 8, 1, 1)).astype(np.float32), "w2"),
             numpy_helper.from_array(rng.uniform(-1, 1, 4).astype(np.float32), "b2")]
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c"], name="conv1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "w2", "b2"], ["y"], name="conv2")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def _vexa(tmp_path):
    onnx.save(_model_with_dead_channels(), str(tmp_path / "model.onnx"))
    vexa = VEXA(verbose="debug")
    assert vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
    assert vexa.load_onnx(model=str(tmp_path / "model.onnx")) == 0
    return vexa


def _pictures(tmp_path):
    rng = np.random.default_rng(1)
    png = _example_maker().png
    names = []
    for k in range(3):
        names.append(f"img{k}.png")
        png(str(tmp_path / names[-1]), rng.integers(0, 256, (8, 8, 3), dtype=np.uint8))
    (tmp_path / "dataset.txt").write_text("\n".join(names) + "\n")
    return str(tmp_path / "dataset.txt")


def _checked_build(tmp_path, capfd, do_quantization):
    """A build in check mode whose sparsifier stage keeps every output's cosine at 0.99999 or
    more; the weights of the stage's check model."""
    vexa = _vexa(tmp_path)
    assert vexa.build(do_quantization=do_quantization, dataset=_pictures(tmp_path)) == 0
    vexa.release()
    log = capfd.readouterr().err
    report = log[log.index("sparsifier check results:"):].split("\n\n")[0]
    cosines = [float(v) for v in re.findall(r'"[^"]+": cosine = ([-0-9.e+]+)', report)]
    assert cosines and all(c >= 0.99999 for c in cosines)
    return {t.name: numpy_helper.to_array(t) for t in onnx.load("check4_sparsifier.onnx").graph.initializer}


# A float build leaves its dataset aside: nothing bounds the input, yet the constant filter 4
# folds into conv2.
def test_float_build_in_check_mode(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    w = _checked_build(tmp_path, capfd, False)
    assert not w["w2"][:, 4].any() and w["w1"][[2, 5]].all(axis=(1, 2, 3)).all()


# A quantised build reads the pictures' element type: inputs in [0, 1] kill filters 2 and 5.
def test_quantised_build_bounds_the_input_by_its_pictures(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    w = _checked_build(tmp_path, capfd, True)
    assert not w["w1"][[2, 5]].any()
    assert not w["w2"][:, [2, 4, 5]].any()


def test_dataset_naming_a_text_file_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the load check leaves its data files in the working directory
    (tmp_path / "dataset.txt").write_text("notes.txt\n")
    (tmp_path / "notes.txt").write_text("no picture\n")
    vexa = _vexa(tmp_path)
    # Refused when the list is read, before any stage runs.
    with pytest.raises(ValueError, match=r"Line 1 of the dataset file '.*dataset.txt' names '.*notes.txt': only "
                                         r"\.jpg, \.jpeg, \.png and \.bmp images and \.npy arrays are read!"):
        vexa.build(do_quantization=True, dataset=str(tmp_path / "dataset.txt"))
    vexa.release()
