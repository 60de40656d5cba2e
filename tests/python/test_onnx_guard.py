"""ONNX's own checker and shape inference run on a model from outside in a child process
first: every crafted file on which the library crashes or hangs is refused through the API
with its message, the process lives and the engine keeps the model it held; the model with
new input shapes (a crop's input_size_list, the shape sets of dynamic_input) is checked the
same way."""
import glob
import os
import re
import shutil

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from vexa.api import VEXA

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SWEEP = sorted(glob.glob(os.path.join(ROOT, "tests", "fuzz", "cases", "onnx", "sweep-*")))
SMALL_CNN = os.path.join(ROOT, "examples", "model", "small_cnn.onnx")
LIMIT = 2  # seconds: VEXA_ONNX_CHECK_TIMEOUT_SEC for the tests


@pytest.fixture
def short_limit(monkeypatch):
    monkeypatch.setenv("VEXA_ONNX_CHECK_TIMEOUT_SEC", str(LIMIT))


def expected_refusal(stem, path):
    """The net's message for a sweep file "<op>-<segv|fpe|hang>-<top|sub>"."""
    head = f"The model '{path}' is refused: ONNX's shape inference "
    if "-hang-" in stem:
        return head + f"did not finish within {LIMIT} s on it"
    return head + ("crashed on it with signal SIGFPE (8)" if "-fpe-" in stem else
                   "crashed on it with signal SIGSEGV (11)")


def test_every_crafted_file_is_refused_and_the_engine_keeps_its_model(tmp_path, short_limit):
    assert len(SWEEP) == 27
    vexa = VEXA()
    vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    assert vexa.load_onnx(model=SMALL_CNN) == 0
    for file in SWEEP:
        stem = os.path.basename(file)[len("sweep-"):]
        path = str(tmp_path / f"{stem}.onnx")
        shutil.copyfile(file, path)
        with pytest.raises(ValueError) as refused:
            vexa.load_onnx(model=path)
        message = str(refused.value)
        if "ONNX's" not in message:
            continue  # refused by the structural checks before the child
        assert message.startswith(expected_refusal(stem, path)), message
        op = stem.split("-")[0]
        assert f", in the node {op}(" in message.lower() or op == "default", message
        if stem.endswith("-sub"):
            assert "of the graph 'body' of Scan('') (node 0))" in message, message
    # The example is still the loaded model: it builds and runs.
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    out = vexa.inference(inputs=[np.zeros((1, 3, 32, 32), np.float32)], data_format="nchw")
    assert out[0].shape == (1, 10)
    vexa.release()
    # And the same engine loads another model.
    assert vexa.load_onnx(model=SMALL_CNN) == 0


def slow_model(tmp_path):
    """16 MaxPools (kernel 1, stride 2, SAME_LOWER) on sides of 2^31 - 1, which the toolkit's
    checks take: ONNX's inference counts each side down one stride at a time, a fraction of a
    second per node and stage."""
    side = 2 ** 31 - 1
    nodes = [helper.make_node("MaxPool", [f"x{i}"], [f"y{i}"], name=f"pool{i}", kernel_shape=[1], strides=[2],
                              auto_pad="SAME_LOWER") for i in range(16)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(f"x{i}", TensorProto.FLOAT, [1, 1, side])
                                           for i in range(16)],
                              [helper.make_tensor_value_info(f"y{i}", TensorProto.FLOAT, None) for i in range(16)])
    path = str(tmp_path / "slow.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]), path)
    return path


def test_a_model_past_the_time_limit_is_refused_when_read(tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_ONNX_CHECK_TIMEOUT_SEC", "1")
    model = slow_model(tmp_path)
    vexa = VEXA()
    vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    assert vexa.load_onnx(model=SMALL_CNN) == 0
    with pytest.raises(ValueError, match=re.escape(f"The model '{model}' is refused: ONNX's shape inference did not "
                                                   "finish within 1 s on it, in the node MaxPool('pool")):
        vexa.load_onnx(model=model)
    assert vexa.build(do_quantization=False) == 0  # the example is still the loaded model
    vexa.release()


def pool_model(tmp_path):
    """x [1, 1, H] -> MaxPool (kernel 1, stride 2, SAME_LOWER) -> y: ONNX's inference loops
    about H / 2 times over the padding, for ever on an H near 2^62."""
    node = helper.make_node("MaxPool", ["x"], ["y"], name="pool", kernel_shape=[1], strides=[2],
                            auto_pad="SAME_LOWER")
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, "H"])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, "H2"])])
    path = str(tmp_path / "pool.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]), path)
    return path


HUGE = 2 ** 62


@pytest.mark.parametrize("how", ["input_size_list", "dynamic_input"])
def test_new_input_shapes_are_checked_before_the_inference(tmp_path, short_limit, how):
    model = pool_model(tmp_path)
    vexa = VEXA()
    keys = {"dynamic_input": [[[1, 1, HUGE]]]} if how == "dynamic_input" else {}
    vexa.config(target_platform="qz0300", mean_values=[[0]], std_values=[[1]], **keys)
    load = {"inputs": ["x"], "input_size_list": [[1, 1, HUGE]]} if how == "input_size_list" else {}
    with pytest.raises(ValueError) as refused:
        vexa.load_onnx(model=model, **load)
    what = ("with the given inputs and input_size_list" if how == "input_size_list" else
            f"with the input shapes [[1, 1, {HUGE}]] of dynamic_input")
    assert str(refused.value) == (f"The model '{model}' {what} is refused: ONNX's shape inference did not finish "
                                  f"within {LIMIT} s on it, in the node MaxPool('pool') (node 0)!")
    # The shapes a model can take load as before.
    if how == "input_size_list":
        assert vexa.load_onnx(model=model, inputs=["x"], input_size_list=[[1, 1, 8]]) == 0
    vexa.release()
