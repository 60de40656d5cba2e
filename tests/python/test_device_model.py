"""Device model export and loading from Python: the calls, their keywords and refusals, and
what a w8a8 device model holds."""

import inspect
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

CALLS = {
    "export_vexa": ["path", "inputs", "outputs"],
    "load_vexa": ["path", "load_model_in_npu"],
    "get_encrypted_vexa_model": ["input_model", "output_model", "crypt_level"],
    "demo_emitter": ["output_folder", "inputs", "overwrite"],
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_calls_have_their_keywords_and_a_docstring(name):
    doc = getattr(VEXA, name).__doc__
    assert doc and all(f"{k}" in doc.splitlines()[0] for k in CALLS[name])
    assert "Returns" in doc


def test_refusals_before_a_build(tmp_path):
    vexa = VEXA()
    assert vexa.export_vexa(path=str(tmp_path / "m.vexa")) == -1
    assert not (tmp_path / "m.vexa").exists()
    assert vexa.demo_emitter(output_folder=str(tmp_path / "demo")) == -1
    foreign = tmp_path / "foreign.vexa"
    foreign.write_bytes(b"PK\x03\x04 not a device model")
    assert vexa.load_vexa(str(foreign)) == -1
    encrypted = tmp_path / "enc.vexa"
    encrypted.write_bytes(b"CYPTVEXA\x01\x00\x00\x00payload")
    assert vexa.load_vexa(path=str(encrypted), load_model_in_npu=False) == 0
    bad = tmp_path / "m.vexair"
    bad.write_bytes(b"\x80\x04\x95pickled")
    with pytest.raises(ValueError, match="is not an intermediate-graph package"):
        VEXA().load_vexa(str(bad))


def test_demo_emitter_after_export_vexa(tmp_path, capfd):
    examples = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")
    vexa = VEXA(verbose=True)
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
    assert vexa.load_onnx(model=os.path.join(examples, "model", "small_cnn.onnx")) == 0
    assert vexa.build(do_quantization=False) == 0
    folder = str(tmp_path / "demo")
    capfd.readouterr()
    assert vexa.demo_emitter(output_folder=folder) == -1
    assert "E demo_emitter: Please call 'export_vexa' first! skip demo_emitter!" in capfd.readouterr().err

    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    image = os.path.join(examples, "dataset", "image_0.png")
    assert vexa.demo_emitter(output_folder=folder, inputs=image, overwrite=False) == 0
    assert (f'I Demo_emitter success. Folder named "{folder}" should be created. Please follow the introduction '
            f'of "{folder}/README.md" to execute the demo.') in capfd.readouterr().err
    assert (tmp_path / "demo" / "data" / "outputs" / "golden" / "logits.npy").exists()
    assert (tmp_path / "demo" / "data" / "inputs" / "image_0.npy").exists()
    assert "m.vexa" in (tmp_path / "demo" / "CMakeLists.txt").read_text()
    vexa.release()


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_a_w8a8_device_model_holds_a_byte_a_weight_and_runs_as_the_simulator(tmp_path, monkeypatch):
    # 46,080 weights: 184 kB in float32, 46 kB as int8 codes (and 10 kB of graph and records).
    rng = np.random.default_rng(3)
    w1 = numpy_helper.from_array((rng.standard_normal((64, 16, 3, 3)) * 0.2).astype(np.float32), "w1")
    w2 = numpy_helper.from_array((rng.standard_normal((64, 64, 3, 3)) * 0.05).astype(np.float32), "w2")
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w1"], ["c1"], pads=[1, 1, 1, 1]), helper.make_node("Relu", ["c1"], ["r1"]),
         helper.make_node("Conv", ["r1", "w2"], ["y"], pads=[1, 1, 1, 1])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 64, 8, 8])], [w1, w2])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "m.onnx"))
    samples = []
    for i in range(2):
        samples.append(tmp_path / f"s{i}.npy")
        np.save(samples[-1], rng.random((1, 16, 8, 8), dtype=np.float32))
    (tmp_path / "dataset.txt").write_text("".join(f"{s}\n" for s in samples))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    sizes, outputs = {}, {}
    for quantised in (True, False):
        vexa = VEXA()
        assert vexa.config(target_platform="qz0400", mean_values=[[0] * 16], std_values=[[1] * 16]) == 0
        assert vexa.load_onnx(model=str(tmp_path / "m.onnx")) == 0
        assert vexa.build(do_quantization=quantised, dataset=str(tmp_path / "dataset.txt")) == 0
        path = tmp_path / f"m_{quantised}.vexa"
        assert vexa.export_vexa(str(path)) == 0
        sizes[quantised] = path.stat().st_size
        if quantised:
            x = np.load(samples[0])
            for target in (None, "qz0400"):
                assert vexa.init_runtime(target=target) == 0
                outputs[target] = vexa.inference(inputs=[x], data_format="nchw")[0]
        vexa.release()
    assert sizes[True] < 46080 * 1.5 < sizes[False] / 2, sizes
    np.testing.assert_array_equal(outputs["qz0400"], outputs[None])
