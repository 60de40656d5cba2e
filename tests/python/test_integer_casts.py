"""A quantised float cast to integers: the int8 grid holds whole numbers only nearly and a Cast
truncates, so a w8a8 build warns of each Cast to an integer type that reads a quantised
tensor, naming it, the tensors it is computed from and what the integers fetch, to compute in
float16 between the hybrid steps (int16 and a range whose grid holds whole numbers on the chips
that compute no layer in float16); with them so the outputs are the float build's, on the
simulator and the board."""

import re
from functools import partial

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from hybrid_edits import hybrid_step1, hybrid_step2, set_range
from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

# The values the index is computed from: multiples of a quarter, whose scaled values are whole.
X = np.array([[-2, -1.75, -1.5, -1, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 0.5]], np.float32)
TABLE = (np.arange(8, dtype=np.float32) * 10)[:, None] + np.arange(4, dtype=np.float32)
CAST_WARNING = re.compile(r"^W warn_quantised_integer_casts: (.*)$", re.M)


def index_model(path, to=TensorProto.INT32, tail=True, k=4.0):
    """x [1, 16] -> Mul k -> Cast(to) -> Abs -> Mod 8 -> Gather from an [8, 4] table -> y."""
    nodes = [helper.make_node("Mul", ["x", "k"], ["s"], name="scale"),
             helper.make_node("Cast", ["s"], ["i"], name="to_index", to=to)]
    inits = [numpy_helper.from_array(np.array(k, np.float32), "k")]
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


# The lookup of the lookup model: 32 entries, -2.5 to 13 in halves.
LOOKED_UP = np.arange(32, dtype=np.float32) / 2 - 2.5
X40 = np.linspace(-4, 4, 40, dtype=np.float32)[None]


def lookup_model(path, tail=True, floor=False):
    """x [1, 40] -> Sigmoid -> Mul 31 [-> Floor] -> Cast(int64) -> Gather from the 32 entries -> y
    (the Cast truncates 31 * sigmoid(x) >= 0 as a Floor does)."""
    nodes = [helper.make_node("Sigmoid", ["x"], ["p"], name="sigmoid"),
             helper.make_node("Mul", ["p", "k"], ["s"], name="scale")]
    if floor:
        nodes.append(helper.make_node("Floor", ["s"], ["f"], name="floor"))
    nodes.append(helper.make_node("Cast", ["f" if floor else "s"], ["i"], name="to_index", to=TensorProto.INT64))
    inits = [numpy_helper.from_array(np.array(31.0, np.float32), "k")]
    out = "i"
    if tail:
        nodes.append(helper.make_node("Gather", ["table", "i"], ["y"], name="lookup", axis=0))
        inits.append(numpy_helper.from_array(LOOKED_UP, "table"))
        out = "y"
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 40])],
                              [helper.make_tensor_value_info(out, TensorProto.FLOAT if tail else TensorProto.INT64,
                                                             None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


# Inputs whose 31 * sigmoid(x) lies just above a whole number: a quantised grid holds them on
# either side of it, and the truncation gives the whole number below for some.
X_NEAR = np.log((np.arange(40) % 29 + 1.05) / (31 - (np.arange(40) % 29 + 1.05))).astype(np.float32)[None]


def lookup_indices(x):
    return np.floor(31 / (1 + np.exp(-x.astype(np.float64)))).astype(np.int64)


def dataset(folder, shape=(1, 16), spread=2.0, quarters=True):
    folder.mkdir(exist_ok=True)
    rng = np.random.default_rng(0)
    for i in range(4):
        x = rng.uniform(-spread, spread, shape)
        np.save(folder / f"{i}.npy", (np.round(x * 4) / 4 if quarters else x).astype(np.float32))
    (folder / "list.txt").write_text("".join(f"{i}.npy\n" for i in range(4)))
    return str(folder / "list.txt")


def built(model, data, quantised, capfd, chip="qz0300"):
    vexa = VEXA()
    assert vexa.config(target_platform=chip) == 0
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


def listed_layers(warning):
    """The entries of custom_quantize_layers that a warning lists: [(tensor, dtype)]."""
    listed = re.search(r"custom_quantize_layers: \{(.*?)\}\)", warning).group(1)
    return [tuple(entry.split(": ")) for entry in listed.split(", ")]


WHOLE = re.compile(r"with the range of '([^']+)' under quantize_parameters set to \[(\S+), (\S+)\]")

# The lookup model without its lookup: the index is the output.
index_of_lookup = partial(lookup_model, tail=False)

WAYS = [  # (chip, model, its input's shape, calibration spread, the way out after the list, {f} the Cast's input)
    pytest.param("qz0300", lookup_model, X40.shape, 2.0, "", id="qz0300: float16, the lookup's output too"),
    pytest.param("qy0110b", index_of_lookup, X40.shape, 4.5,
                 ", with the range of '{f}' under quantize_parameters set to [0.0, 31.99951171875]: its int16 step "
                 "1/2048 holds whole numbers exactly (qy0110b/qy0120b compute no layer in float16; a range edit "
                 "needs quantized_algorithm='normal')", id="qy0110b: int16 and a range of whole steps"),
    pytest.param("qy0120", index_of_lookup, X40.shape, 4.5,
                 ", with the range of '{f}' under quantize_parameters set to [0.0, 31.99951171875]: its int16 step "
                 "1/2048 holds whole numbers exactly (qy0110/qy0120 compute no layer in float16; a range edit "
                 "needs quantized_algorithm='normal')", id="qy0120: int16 and a range of whole steps"),
    pytest.param("qy0110b", partial(index_model, tail=False, k=40000.0), X.shape, 2.0,
                 "; but no int16 range of '{f}' holds whole numbers exactly (its range is too wide for an int16 step "
                 "of 1), and qy0110b/qy0120b compute no layer in float16: on these chips no setting makes the "
                 "integers exact", id="qy0110b: none for a range over 65535"),
]


@pytest.mark.parametrize("chip, make, shape, spread, after", WAYS)
def test_the_warning_proposes_what_the_chip_takes(tmp_path, capfd, chip, make, shape, spread, after):
    model = make(tmp_path / "m.onnx")
    vexa, told = built(model, dataset(tmp_path / "data", shape, spread, quarters=False), True, capfd, chip)
    vexa.release()
    assert len(told) == 1
    f = re.search(r"the int8 tensor '([^']+)'", told[0]).group(1)
    layers = listed_layers(told[0])
    dtype = "float16" if chip.startswith("qz") else "int16"
    assert {d for _, d in layers} == {dtype}
    names = [t for t, _ in layers]
    if chip.startswith("qz"):  # the chain up to the Cast's input, then the lookup's output
        assert names[-2] == f and names[-1].startswith("y")
        taken = (f", and what is taken with the integers it makes ({names[-1]}, which its quantised grid rounds "
                 "and clips to the calibrated range),")
    else:
        assert names[-1] == f
        taken = ""
    entries = ", ".join(f"{t}: {dtype}" for t in names)
    assert told[0].endswith(f"Compute it and the tensors it is computed from{taken} in {dtype} between the hybrid "
                            f"steps (custom_quantize_layers: {{{entries}}}){after.format(f=f)}.")


def float_reference(model, data, capfd, chip, x):
    """The float build's output on the simulator and the board (one), or none where the chip has no float build."""
    if chip.startswith("qy"):
        return None
    vexa, _ = built(model, data, False, capfd, chip)
    got = []
    for target in (None, chip):
        assert vexa.init_runtime(target=target) == 0
        got.append(vexa.inference(inputs=[x], data_format="nchw")[0])
    vexa.release()
    np.testing.assert_array_equal(got[1], got[0])
    return got[0]


FOLLOWED = [  # (chip, model, calibration spread, feed, what the float model gives, compared as)
    pytest.param("qz0300", index_model, 2.0, X, np.abs(X * 4).astype(np.int64) % 8, indices, id="qz0300 indices"),
    pytest.param("qz0300", lookup_model, 2.0, X40, LOOKED_UP[lookup_indices(X40)], None,
                 id="qz0300 lookup, bit for bit"),
    pytest.param("qy0110b", index_of_lookup, 4.5, X_NEAR, lookup_indices(X_NEAR), None,
                 id="qy0110b indices in int16"),
]


def test_a_floor_before_the_cast_holds_its_whole_numbers_on_unit_steps(tmp_path, capfd):
    """The Floor's whole numbers take int8 steps of one: each reaches the Cast as itself, so no
    warning, and the indices are the float model's."""
    model = lookup_model(tmp_path / "m.onnx", tail=False, floor=True)
    vexa, told = built(model, dataset(tmp_path / "data", X40.shape, 4.5, quarters=False), True, capfd, "qz0300")
    assert told == []
    assert vexa.init_runtime() == 0
    got = vexa.inference(inputs=[X40], data_format="nchw")[0]
    vexa.release()
    np.testing.assert_array_equal(got, lookup_indices(X40))


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("chip, make, spread, x, want, read", FOLLOWED)
def test_what_the_warning_names_gives_the_float_values(tmp_path, monkeypatch, capfd, chip, make, spread, x, want,
                                                        read):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", chip)
    read = read or (lambda y: y)
    model = make(tmp_path / "m.onnx")
    data = dataset(tmp_path / "data", x.shape, spread, quarters=x is X)
    floated = float_reference(model, data, capfd, chip, x)
    if floated is not None:
        np.testing.assert_array_equal(read(floated), want)
        want = floated

    vexa, told = built(model, data, True, capfd, chip)
    assert vexa.init_runtime(target=chip) == 0
    moved = vexa.inference(inputs=[x], data_format="nchw")[0]
    vexa.release()
    assert (read(moved) != read(want)).any()  # the fault the warning is for
    assert len(told) == 1

    vexa = VEXA()
    assert vexa.config(target_platform=chip) == 0
    assert vexa.load_onnx(model=model) == 0
    files = hybrid_step1(vexa, data, tmp_path, "m", dict(listed_layers(told[0])))
    if whole := WHOLE.search(told[0]):
        set_range(f"{files}.quantization.cfg", whole.group(1), float(whole.group(2)), float(whole.group(3)))
    capfd.readouterr()
    vexa = hybrid_step2(files)
    assert CAST_WARNING.findall(capfd.readouterr().err) == []
    got = {}
    for target in (None, chip):
        assert vexa.init_runtime(target=target) == 0
        got[target] = vexa.inference(inputs=[x], data_format="nchw")[0]
    vexa.release()
    np.testing.assert_array_equal(got[chip], got[None])
    np.testing.assert_array_equal(read(got[None]).ravel(), read(want).ravel())
