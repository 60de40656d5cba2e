"""The Python API: configuration by keyword, ONNX loading and the description read back."""

import json
import os
import re
import shutil
import struct
import zlib

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from vexa.api import VEXA


def save_model(path, nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, str(path))
    return str(path)


def tensor(name, shape, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


@pytest.fixture
def relu_model(tmp_path):
    return save_model(tmp_path / "relu.onnx", [helper.make_node("Relu", ["x"], ["y"], name="relu")],
                      [tensor("x", [1, 3, 4, 4])], [tensor("y", [1, 3, 4, 4])])


@pytest.fixture
def add_model(tmp_path):
    return save_model(tmp_path / "add.onnx", [helper.make_node("Add", ["a", "b"], ["y"], name="add")],
                      [tensor("a", [1, 4]), tensor("b", [1, 4])], [tensor("y", [1, 4])])


def test_config_and_load_describe_the_model(relu_model):
    vexa = VEXA(verbose=False)
    assert vexa.config(target_platform="QZ0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]],
                       quant_img_RGB2BGR=True) == 0
    assert vexa.npu_target == "f2"
    assert vexa.load_onnx(model=relu_model) == 0
    attrs = vexa.inputs_meta["attrs"]
    assert list(attrs) == ["x", "y"]
    assert attrs["x"] == {"idx": 0, "shape": [1, 3, 4, 4], "layout": "nchw", "layout_ori": "nchw",
                          "is_output": False, "range": [0, 1], "origin_dynamic": False, "dtype": "float32",
                          "mean": [0, 0, 0], "std": [255, 255, 255], "rgb2bgr": True}
    assert attrs["y"] == {"is_output": True, "idx": 0, "shape": [1, 3, 4, 4], "dtype": "float32", "layout": "nchw"}
    vexa.release()


def test_unknown_key_gets_the_nearest_name():
    vexa = VEXA()
    with pytest.raises(ValueError, match=r"'mean_value' is not support! Maybe you mean 'mean_values'\?"):
        vexa.config(target_platform="qz0300", mean_value=[1])


@pytest.mark.parametrize("keys, message", [
    ({}, "The 'target_platform' has not been set yet"),
    ({"target_platform": "qz0300", "mean_values": [[np.float32(0.5)]]}, "is invalid format!"),
    ({"target_platform": "qz0300", "mean_values": (0, 0, 0)}, r"The mean_values \(0, 0, 0\) must be a list!"),
    ({"target_platform": "qz0220", "float_dtype": "tfloat32"}, "Invalid float_dtype 'tfloat32' in 'qz0220'!"),
    ({"target_platform": "qz0300", "output_optimize": 1}, "The value of output_optimize only support <class 'bool'> !"),
])
def test_config_refusals(keys, message):
    with pytest.raises(ValueError, match=message):
        VEXA().config(**keys)


def test_missing_model_names_the_file(tmp_path):
    vexa = VEXA()
    vexa.config(target_platform="qz0300")
    missing = str(tmp_path / "absent.onnx")
    with pytest.raises(ValueError, match=f"Model file {missing} not exists!"):
        vexa.load_onnx(model=missing)


def test_fixed_input_values_cross_as_arrays(add_model):
    vexa = VEXA()
    vexa.config(target_platform="qz0300")
    assert vexa.load_onnx(add_model, inputs=["a", "b"], input_size_list=[[1, 4], [1, 4]],
                          input_initial_val=[np.ones((1, 4), np.float32), None]) == 0
    attrs = vexa.inputs_meta["attrs"]
    assert list(attrs) == ["b", "y"]
    assert attrs["b"]["idx"] == 0  # positions follow the cropped graph
    with pytest.raises(ValueError, match=r"Unsupport input_initial_val\[0\].dtype: float64"):
        vexa.load_onnx(add_model, inputs=["a", "b"], input_size_list=[[1, 4], [1, 4]],
                       input_initial_val=[np.ones((1, 4)), None])


def test_dynamic_sets_given_as_arrays(tmp_path):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "h", "w"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, "h", "w"])
    model = save_model(tmp_path / "dyn.onnx", [helper.make_node("Relu", ["x"], ["y"], name="relu")], [x], [y])
    small, large = np.zeros((1, 3, 4, 4), np.float32), np.ones((1, 3, 8, 8), np.float32)
    vexa = VEXA()
    vexa.config(target_platform="qz0300", dynamic_input=[[small], [large]])
    vexa.load_onnx(model)
    rec = vexa.inputs_meta["attrs"]["x"]
    assert rec["shape"] == [1, 3, 8, 8] and rec["origin_dynamic"] is True
    assert [v.shape for v in rec["values"]] == [(1, 3, 8, 8), (1, 3, 4, 4)]
    np.testing.assert_array_equal(rec["values"][0], large)


def test_log_file_receives_the_version_line(tmp_path):
    log = tmp_path / "vexa.log"
    VEXA(verbose=True, log_file=str(log))
    assert "vexa-lumora2 version: " in log.read_text()


def test_build_float_and_the_optimised_graph(relu_model):
    vexa = VEXA(verbose=False)
    assert vexa.config(target_platform="QZ0300") == 0
    assert vexa.load_onnx(model=relu_model) == 0
    opt = vexa.build(do_quantization=False, return_opt_ir=True)
    model = onnx.load_from_string(opt)
    assert [n.op_type for n in model.graph.node] == ["Relu"]
    built = VEXA(verbose=False)
    assert built.config(target_platform="QZ0300") == 0
    assert built.load_onnx(model=relu_model) == 0
    assert built.build(do_quantization=False) == 0
    assert built.build(do_quantization=False) == -1  # built once already
    assert VEXA.build.__doc__ and "compiles the loaded model" in VEXA.build.__doc__


def test_build_refuses_quantising_without_a_dataset(relu_model):
    vexa = VEXA(verbose=False)
    vexa.config(target_platform="QZ0300")
    vexa.load_onnx(model=relu_model)
    assert vexa.build() == -1


FUZZ_CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "cases")


def lstm_model(path, x_shape, opset_imports):
    """An LSTM of the first version (hidden size 1, Y asked for) over x, its weights as initializers."""
    w = helper.make_tensor("W", TensorProto.FLOAT, [1, 4, 2], [0.5] * 8)
    r = helper.make_tensor("R", TensorProto.FLOAT, [1, 4, 1], [0.5] * 4)
    node = helper.make_node("LSTM", ["x", "W", "R"], ["y"], name="lstm", hidden_size=1, output_sequence=1)
    graph = helper.make_graph([node], "g", [tensor("x", x_shape)], [tensor("y", None)], [w, r])
    onnx.save(helper.make_model(graph, opset_imports=opset_imports), str(path))
    return str(path)


@pytest.mark.parametrize("make, message", [
    # Found by fuzzing: the default domain imported four times, x declared four times, and
    # an LSTM of operator set 6 on an x of rank 1; ONNX's shape inference crashed on it.
    (lambda tmp: shutil.copy(os.path.join(FUZZ_CASES, "onnx", "lstm_opset6_rank"), tmp / "fuzzed.onnx"),
     "The model imports the operator set of the domain 'ai.onnx' more than once!"),
    # Found by fuzzing: Slice's axes as 2 bytes of int64 raw data, read past its buffer.
    (lambda tmp: shutil.copy(os.path.join(FUZZ_CASES, "onnx", "slice_axes_raw_data_of_two_bytes"), tmp / "raw.onnx"),
     "The initializer 'ax' holds 2 bytes of raw data, not a whole number of 8-byte elements!"),
    (lambda tmp: lstm_model(tmp / "rank.onnx", [2], [helper.make_opsetid("", 6)]),
     "The input 'x' of LSTM('lstm') has rank 1; the operator needs rank 3!"),
    (lambda tmp: save_model(tmp / "twice.onnx", [helper.make_node("Relu", ["x"], ["y"], name="a"),
                                                 helper.make_node("Neg", ["x"], ["y"], name="b")],
                            [tensor("x", [1, 3])], [tensor("y", [1, 3])]),
     "The graph 'g' declares the value 'y' twice: as an output of Relu('a') and as an output of Neg('b')!"),
])
def test_a_model_onnx_cannot_infer_safely_is_refused(tmp_path, relu_model, capfd, make, message):
    vexa = VEXA(verbose=False)
    vexa.config(target_platform="qz0300")
    with pytest.raises(ValueError, match=re.escape(message)):
        vexa.load_onnx(model=str(make(tmp_path)))
    assert message in capfd.readouterr().err
    # The process and the engine go on.
    assert vexa.load_onnx(model=relu_model) == 0
    assert list(vexa.inputs_meta["attrs"]) == ["x", "y"]


def test_an_lstm_of_operator_set_6_over_a_sequence_loads(tmp_path):
    vexa = VEXA(verbose=False)
    vexa.config(target_platform="qz0300")
    assert vexa.load_onnx(model=lstm_model(tmp_path / "lstm.onnx", [3, 1, 2], [helper.make_opsetid("", 6)])) == 0
    assert vexa.inputs_meta["attrs"]["y"]["shape"] == [3, 1, 1, 1]


EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


@pytest.mark.parametrize("algorithm", ["normal", "kl_divergence", "mmse"])
def test_build_quantises_the_example_with_its_dataset(tmp_path, monkeypatch, algorithm):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("GEN_MODEL", "1")
    vexa = VEXA(verbose=False)
    vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]],
                quantized_algorithm=algorithm)
    vexa.load_onnx(model=os.path.join(EXAMPLES, "model", "small_cnn.onnx"))
    assert vexa.build(do_quantization=True, dataset=os.path.join(EXAMPLES, "dataset", "dataset.txt")) == 0


def read_png_rgb(path):
    """An 8-bit RGB PNG without interlacing as a (1, 3, h, w) float32 array."""
    raw = open(path, "rb").read()
    pos, idat = 8, b""
    while pos < len(raw):
        (size,) = struct.unpack_from(">I", raw, pos)
        kind, body = raw[pos + 4:pos + 8], raw[pos + 8:pos + 8 + size]
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 2, 0)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + size
    data, stride = zlib.decompress(idat), w * 3
    rows, prev = [], bytearray(stride)
    for y in range(h):
        kind, line = data[y * (stride + 1)], bytearray(data[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prev[i], prev[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    img = np.frombuffer(b"".join(rows), dtype=np.uint8).reshape(h, w, 3)
    return img.transpose(2, 0, 1)[None].astype(np.float32)


def test_mmse_build_simulates_close_to_the_float_model(tmp_path, monkeypatch):
    # The example built with the MMSE range search and without quantisation, both run on the
    # host simulator over the same pictures.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("GEN_MODEL", "1")
    dataset = os.path.join(EXAMPLES, "dataset", "dataset.txt")
    pictures = [read_png_rgb(os.path.join(EXAMPLES, "dataset", line.strip())) for line in open(dataset) if line.strip()]
    outputs = {}
    for quantise in (False, True):
        vexa = VEXA(verbose=False)
        vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]],
                    quantized_algorithm="mmse")
        vexa.load_onnx(model=os.path.join(EXAMPLES, "model", "small_cnn.onnx"))
        assert vexa.build(do_quantization=quantise, dataset=dataset) == 0
        assert vexa.init_runtime() == 0
        outputs[quantise] = np.concatenate(
            [np.asarray(vexa.inference(inputs=[p], data_format="nchw")[0], dtype=np.float64).ravel()
             for p in pictures])
        vexa.release()
    f, q = outputs[False], outputs[True]
    assert not np.array_equal(f, q)
    assert np.dot(f, q) / np.sqrt(np.dot(f, f) * np.dot(q, q)) >= 0.99


def package_quant_tab(path):
    """The quantisation table of an intermediate-graph package, record by record."""
    raw = open(path, "rb").read()
    assert raw[:8] == b"VEXAIRPK"
    (size,) = struct.unpack_from("<Q", raw, 16)
    record = json.loads(raw[24:24 + size])["record"]
    return {name: dict(entries["map"]) for name, entries in record["quant_tab"]["map"]}


def test_kl_divergence_ranges_lie_within_the_measured_ones(tmp_path, monkeypatch):
    # The same build with both algorithms: the measured ranges agree, and every range of the
    # KL search (after the same range optimisation) lies within the measured one.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("GEN_MODEL", "1")
    tabs = {}
    for algorithm in ("normal", "kl_divergence"):
        vexa = VEXA(verbose=False)
        vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]],
                    quantized_algorithm=algorithm)
        vexa.load_onnx(model=os.path.join(EXAMPLES, "model", "small_cnn.onnx"))
        assert vexa.build(do_quantization=True, dataset=os.path.join(EXAMPLES, "dataset", "dataset.txt")) == 0
        assert vexa.export_vexa(str(tmp_path / f"{algorithm}.vexair")) == 0
        tabs[algorithm] = package_quant_tab(tmp_path / f"{algorithm}.vexair")
    measured, kl = tabs["normal"], tabs["kl_divergence"]
    assert kl.keys() == measured.keys()
    ranged = [name for name, r in kl.items() if r["dtype"] == "int8" and r.get("ori_min")]
    assert len(ranged) >= 10
    for name in ranged:
        k, m = kl[name], measured[name]
        assert k["ori_min"] == m["ori_min"] and k["ori_max"] == m["ori_max"], name
        for lo, hi, m_lo, m_hi in zip(k["min"], k["max"], m["min"], m["max"]):
            assert m_lo - 1e-6 <= lo <= hi <= m_hi + 1e-6, name


def test_an_empty_dataset_list_is_refused_naming_the_file(tmp_path, monkeypatch, relu_model):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("GEN_MODEL", "1")
    empty = tmp_path / "empty.txt"
    empty.write_text("\n\n")
    vexa = VEXA(verbose=False)
    vexa.config(target_platform="qz0300")
    vexa.load_onnx(model=relu_model)
    with pytest.raises(ValueError, match=f"The dataset file '{empty}' lists no calibration sample!"):
        vexa.build(do_quantization=True, dataset=str(empty))
