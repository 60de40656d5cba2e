"""A quantised float cast to integers: the int8 grid holds whole numbers only nearly and a Cast
truncates, so a w8a8 build warns of each Cast to an integer type that reads a quantised
tensor, naming it and the tensors to compute in float16 between the hybrid steps; with them
in float16 the indices are the float build's, on the simulator and the board."""

import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from hybrid_edits import hybrid_step1, hybrid_step2
from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

# The values the index is computed from: multiples of a quarter, whose scaled values are whole.
X = np.array([[-2, -1.75, -1.5, -1, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 0.5]], np.float32)
TABLE = (np.arange(8, dtype=np.float32) * 10)[:, None] + np.arange(4, dtype=np.float32)
CAST_WARNING = re.compile(r"^W warn_quantised_integer_casts: (.*)$", re.M)


def index_model(path, to=TensorProto.INT32, tail=True):
    """x [1, 16] -> Mul 4 -> Cast(to) -> Abs -> Mod 8 -> Gather from an [8, 4] table -> y."""
    nodes = [helper.make_node("Mul", ["x", "k"], ["s"], name="scale"),
             helper.make_node("Cast", ["s"], ["i"], name="to_index", to=to)]
    inits = [numpy_helper.from_array(np.array(4.0, np.float32), "k")]
    out = "i"
    if tail:
        nodes += [helper.make_node("Abs", ["i"], ["a"], name="abs"),
                  helper.make_node("Mod", ["a", "eight"], ["m"], name="mod"),
                  helper.make_node("Gather", ["table", "m"], ["y"], name="lookup", axis=0)]
        inits += [numpy_helper.from_array(np.array(8, np.int32), "eight"), numpy_helper.from_array(TABLE, "table")]
        out = "y"
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16])],
                              [helper.make_tensor_value_info(out, TensorProto.FLOAT if tail else to, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


def dataset(folder):
    folder.mkdir(exist_ok=True)
    rng = np.random.default_rng(0)
    for i in range(4):
        np.save(folder / f"{i}.npy", (np.round(rng.uniform(-2, 2, (1, 16)) * 4) / 4).astype(np.float32))
    (folder / "list.txt").write_text("".join(f"{i}.npy\n" for i in range(4)))
    return str(folder / "list.txt")


def built(model, data, quantised, capfd):
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=model) == 0
    capfd.readouterr()
    assert vexa.build(do_quantization=quantised, dataset=data if quantised else None) == 0
    return vexa, CAST_WARNING.findall(capfd.readouterr().err)


def indices(y):
    return np.rint(y[..., 0] / 10).astype(np.int64)


WARNED = [  # (Cast target, quantised build, the warning's text or none)
    pytest.param(TensorProto.INT32, True, "The Cast 'to_index' truncates the int8 tensor '{s}' to int32", id="int32"),
    pytest.param(TensorProto.INT64, True, "The Cast 'to_index' truncates the int8 tensor '{s}' to int64", id="int64"),
    pytest.param(TensorProto.UINT8, True, "The Cast 'to_index' truncates the int8 tensor '{s}' to uint8", id="uint8"),
    pytest.param(TensorProto.BOOL, True, None, id="bool: zero is exact"),
    pytest.param(TensorProto.INT32, False, None, id="float build"),
]


@pytest.mark.parametrize("to, quantised, warning", WARNED)
def test_a_cast_of_a_quantised_tensor_to_integers_is_warned_of(tmp_path, capfd, to, quantised, warning):
    model = index_model(tmp_path / "m.onnx", to=to, tail=False)
    vexa, told = built(model, dataset(tmp_path / "data"), quantised, capfd)
    vexa.release()
    if warning is None:
        assert told == []
        return
    assert len(told) == 1
    s = re.search(r"the int8 tensor '([^']+)'", told[0]).group(1)
    assert told[0].startswith(warning.format(s=s) + ": int8 holds whole numbers only nearly (2 as 1.98, truncated "
                              "to 1), so the integers it makes may be one below the float model's. Compute ")
    assert re.search(r"custom_quantize_layers: \{[^}]*" + re.escape(s) + r": float16\}\)\.$", told[0])


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_the_tensors_the_warning_names_in_float16_give_the_float_indices(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    model, data = index_model(tmp_path / "m.onnx"), dataset(tmp_path / "data")
    vexa, _ = built(model, data, False, capfd)
    assert vexa.init_runtime() == 0
    want = indices(vexa.inference(inputs=[X], data_format="nchw")[0])
    vexa.release()
    np.testing.assert_array_equal(want, np.abs(X * 4).astype(np.int64) % 8)

    vexa, told = built(model, data, True, capfd)
    assert vexa.init_runtime() == 0
    moved = indices(vexa.inference(inputs=[X], data_format="nchw")[0])
    vexa.release()
    assert (moved != want).any()  # the fault the warning is for
    listed = re.search(r"custom_quantize_layers: \{(.*)\}\)\.$", told[0]).group(1)
    layers = [entry.split(": ")[0] for entry in listed.split(", ")]
    assert all(entry.endswith(": float16") for entry in listed.split(", "))

    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=model) == 0
    files = hybrid_step1(vexa, data, tmp_path, "m", {t: "float16" for t in layers})
    capfd.readouterr()
    vexa = hybrid_step2(files)
    assert CAST_WARNING.findall(capfd.readouterr().err) == []
    got = {}
    for target in (None, "qz0300"):
        assert vexa.init_runtime(target=target) == 0
        got[target] = vexa.inference(inputs=[X], data_format="nchw")[0]
    vexa.release()
    np.testing.assert_array_equal(got["qz0300"], got[None])
    np.testing.assert_array_equal(indices(got[None]), want)
