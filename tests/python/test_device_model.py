"""Device model export and loading from Python: the calls, their keywords and refusals, what
a w8a8 device model holds, its compressed weights and their digest, and the refusals of the
calls around the file (an encrypted output in place of its input, a file-size limit, a board
of another chip)."""

import inspect
import os
import re
import subprocess
import sys
import textwrap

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
@pytest.mark.parametrize("quantised, keys, per_weight", [
    (True, {}, (1.0, 1.5)),
    (False, {}, (2.0, 2.5)),
    (False, {"float_dtype": "bfloat16"}, (2.0, 2.5)),
], ids=["w8a8", "float16", "bfloat16"])
def test_a_device_model_holds_its_weights_in_their_layers_format_and_runs_as_the_simulator(
        tmp_path, monkeypatch, quantised, keys, per_weight):
    # 46,080 weights: 184 kB in float32, 46 kB as int8 codes, 92 kB in two bytes (and 10 kB of
    # graph and records); the 128 biases stay float32.
    rng = np.random.default_rng(3)
    w1 = numpy_helper.from_array((rng.standard_normal((64, 16, 3, 3)) * 0.2).astype(np.float32), "w1")
    w2 = numpy_helper.from_array((rng.standard_normal((64, 64, 3, 3)) * 0.05).astype(np.float32), "w2")
    b1 = numpy_helper.from_array((rng.standard_normal(64) * 0.1).astype(np.float32), "b1")
    b2 = numpy_helper.from_array((rng.standard_normal(64) * 0.1).astype(np.float32), "b2")
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
         helper.make_node("Relu", ["c1"], ["r1"]),
         helper.make_node("Conv", ["r1", "w2", "b2"], ["y"], pads=[1, 1, 1, 1])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 64, 8, 8])], [w1, w2, b1, b2])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "m.onnx"))
    samples = []
    for i in range(2):
        samples.append(tmp_path / f"s{i}.npy")
        np.save(samples[-1], rng.random((1, 16, 8, 8), dtype=np.float32))
    (tmp_path / "dataset.txt").write_text("".join(f"{s}\n" for s in samples))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0] * 16], std_values=[[1] * 16], **keys) == 0
    assert vexa.load_onnx(model=str(tmp_path / "m.onnx")) == 0
    assert vexa.build(do_quantization=quantised, dataset=str(tmp_path / "dataset.txt")) == 0
    path = tmp_path / "m.vexa"
    assert vexa.export_vexa(str(path)) == 0
    low, high = per_weight
    assert 46080 * low < path.stat().st_size < 46080 * high, path.stat().st_size
    x = np.load(samples[0])
    outputs = {}
    for target in (None, "qz0400"):
        assert vexa.init_runtime(target=target) == 0
        outputs[target] = vexa.inference(inputs=[x], data_format="nchw")[0]
    vexa.release()
    np.testing.assert_array_equal(outputs["qz0400"], outputs[None])
    np.testing.assert_array_equal(board_outputs(path, x), outputs[None])


# ---- compressed weights, their digest, and the refusals of the calls around the file -------

def sparse_conv_model(path, zero=0.7):
    """x [1, 16, 8, 8] -> Conv(64, 3x3) -> Relu -> Conv(64, 3x3) -> y, 70% of the weights zero."""
    rng = np.random.default_rng(3)
    ws = []
    for name, shape, scale in (("w1", (64, 16, 3, 3), 0.2), ("w2", (64, 64, 3, 3), 0.05)):
        w = (rng.standard_normal(shape) * scale).astype(np.float32)
        w[rng.random(shape) < zero] = 0
        ws.append(numpy_helper.from_array(w, name))
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w1"], ["c1"], pads=[1, 1, 1, 1]), helper.make_node("Relu", ["c1"], ["r1"]),
         helper.make_node("Conv", ["r1", "w2"], ["y"], pads=[1, 1, 1, 1])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 64, 8, 8])], ws)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    rng = np.random.default_rng(4)
    samples = []
    for i in range(2):
        samples.append(path.parent / f"s{i}.npy")
        np.save(samples[-1], rng.random((1, 16, 8, 8), dtype=np.float32))
    (path.parent / "dataset.txt").write_text("".join(f"{s}\n" for s in samples))
    return str(path), str(path.parent / "dataset.txt"), np.load(samples[0])


def exported(tmp_path, quantised, **config):
    model, dataset, x = sparse_conv_model(tmp_path / "m.onnx")
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0] * 16], std_values=[[1] * 16], **config) == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization=quantised, dataset=dataset) == 0
    path = tmp_path / f"m_{quantised}_{sorted(config.items())}.vexa"
    assert vexa.export_vexa(str(path)) == 0
    return vexa, path, x


def board_outputs(path, x):
    vexa = VEXA()
    assert vexa.load_vexa(str(path)) == 0
    assert vexa.init_runtime(target="qz0400") == 0
    out = vexa.inference(inputs=[x], data_format="nchw")[0]
    vexa.release()
    return out


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("quantised", [False, True], ids=["float", "w8a8"])
def test_compressed_weights_run_bit_for_bit_as_the_plain_ones(tmp_path, monkeypatch, quantised):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    sizes, outputs = {}, {}
    for compress in (False, True):
        vexa, path, x = exported(tmp_path, quantised, compress_weight=compress)
        sizes[compress] = path.stat().st_size
        for target in (None, "qz0400"):
            assert vexa.init_runtime(target=target) == 0
            outputs[(compress, target)] = vexa.inference(inputs=[x], data_format="nchw")[0]
        vexa.release()
        outputs[(compress, "loaded")] = board_outputs(path, x)
    # 46,080 weights, 70% of them zero.
    assert sizes[True] < sizes[False] * 0.6, sizes
    for key, out in outputs.items():
        np.testing.assert_array_equal(out, outputs[(False, None)], err_msg=str(key))


@pytest.fixture(params=[False, True], ids=["plain", "compressed"])
def w8a8_file(request, tmp_path, monkeypatch):
    """The exported w8a8 device model, its networks compressed or not, and its sample."""
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    vexa, path, x = exported(tmp_path, True, compress_weight=request.param)
    vexa.release()
    return path, x


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_a_flipped_byte_of_the_networks_is_refused_or_changes_nothing(w8a8_file, capfd):
    path, x = w8a8_file
    want = board_outputs(path, x)
    good = path.read_bytes()
    # The networks are most of the file: offsets spread over its second half hit them.
    offsets = np.linspace(len(good) // 2, len(good) - 64, 25).astype(int)
    refused = 0
    for at in offsets:
        damaged = bytearray(good)
        damaged[at] ^= 0x01
        path.write_bytes(bytes(damaged))
        vexa = VEXA()
        capfd.readouterr()
        if vexa.load_vexa(str(path)) == -1:
            assert "is invalid (truncated or damaged: " in capfd.readouterr().err
            refused += 1
            continue
        assert vexa.init_runtime(target="qz0400") == 0
        np.testing.assert_array_equal(vexa.inference(inputs=[x], data_format="nchw")[0], want, err_msg=str(at))
        vexa.release()
    assert refused >= 20, refused


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_a_changed_byte_of_the_description_block_is_refused_naming_it(w8a8_file, capfd):
    path, x = w8a8_file
    good = path.read_bytes()
    # The description text (inputs_meta's records and quant_tab) near the start of the file.
    start = good.index(b"{'attrs': ")
    end = good.index(b"}}", good.index(b"'quant_tab': ", start)) + 2
    output = good.index(b"'y': {", start)
    shape = good.index(b"'shape': [1, 64, 8, 8]", output) + len(b"'shape': ")
    edits = [(f"byte {at}", at, bytes([good[at] ^ 0x01])) for at in np.linspace(start, end - 1, 24).astype(int)]
    edits.append(("the output's shape", shape, b"[1, 8, 8, 64]"))
    for what, at, new in edits:
        damaged = bytearray(good)
        damaged[at:at + len(new)] = new
        path.write_bytes(bytes(damaged))
        capfd.readouterr()
        assert VEXA().load_vexa(str(path)) == -1, what
        assert (f"The '{path}' is invalid (truncated or damaged: the device model's description text (inputs_meta "
                "and quant_tab) does not match its digest)!") in capfd.readouterr().err, what
    path.write_bytes(good)
    board_outputs(path, x)  # the file as written loads and runs


def test_a_flipped_byte_of_a_package_is_refused_naming_its_part(tmp_path):
    """Every byte the reader of an intermediate-graph package takes is checked (its header,
    and the record's parts by their digests): each flip is refused, and the file as written
    loads and runs."""
    model, dataset, x = sparse_conv_model(tmp_path / "m.onnx")
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0] * 16], std_values=[[1] * 16]) == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization=True, dataset=dataset) == 0
    path = tmp_path / "m.vexair"
    assert vexa.export_vexa(str(path)) == 0
    assert vexa.init_runtime() == 0
    want = vexa.inference(inputs=[x], data_format="nchw")[0]
    vexa.release()
    good = path.read_bytes()
    named = set()
    for at in np.linspace(0, len(good) - 1, 40).astype(int):
        damaged = bytearray(good)
        damaged[at] ^= 0x01
        path.write_bytes(bytes(damaged))
        with pytest.raises(ValueError, match="intermediate-graph package") as refused:
            VEXA().load_vexa(str(path))
        named.update(re.findall(r"the part '([\w.]+)' \(.*\) does not match its digest!", str(refused.value)))
    assert {"initializer_dat", "vexa"} <= named, named  # the weights and the device model: most of the file
    path.write_bytes(good)
    back = VEXA()
    assert back.load_vexa(str(path)) == 0
    assert back.init_runtime() == 0
    np.testing.assert_array_equal(back.inference(inputs=[x], data_format="nchw")[0], want)
    back.release()


def test_the_encrypted_model_never_replaces_its_plain_model(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("VEXA_CRYPT_KEY", "correct horse battery staple")
    vexa, path, _ = exported(tmp_path, False)
    plain = path.read_bytes()
    os.symlink(path, tmp_path / "link.vexa")
    for out in (path, tmp_path / "." / path.name, tmp_path / "link.vexa"):
        capfd.readouterr()
        assert vexa.get_encrypted_vexa_model(str(path), str(out), 1) == 1
        assert f"the output model '{out}' is the input model" in capfd.readouterr().err
        assert path.read_bytes() == plain
    assert vexa.get_encrypted_vexa_model(str(path), str(tmp_path / "enc.vexa"), 1) == 0
    assert (tmp_path / "enc.vexa").read_bytes()[:8] == b"CYPTVEXA"
    vexa.release()


LIMITED = textwrap.dedent("""
    import resource, signal, sys
    from vexa.api import VEXA
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    vexa = VEXA()
    vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    vexa.load_onnx(model=sys.argv[1])
    vexa.build(do_quantization=False)
    vexa.export_vexa(sys.argv[2] + "/m.vexa")
    resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))

    def build_anew():
        again = VEXA()
        again.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
        again.load_onnx(model=sys.argv[1])
        again.build(do_quantization=False)

    for call in (lambda: vexa.export_vexa(sys.argv[2] + "/again.vexa"),
                 lambda: vexa.demo_emitter(sys.argv[2] + "/demo"), build_anew):
        try:
            call()
        except ValueError as e:
            print("refused:", str(e).splitlines()[-1])
""")


def test_a_file_size_limit_is_named_alike_by_export_the_demo_and_the_build(tmp_path):
    examples = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")
    r = subprocess.run([sys.executable, "-c", LIMITED, os.path.join(examples, "model", "small_cnn.onnx"),
                        str(tmp_path)], capture_output=True, text=True, timeout=300)
    refused = [line for line in r.stdout.splitlines() if line.startswith("refused:")]
    assert len(refused) == 3, r.stdout + r.stderr
    # No folder has more room past the limit: the limit and its way out are named, not TMPDIR.
    said = ("File too large: it would pass the process's file size limit (ulimit -f) of 16384 bytes. Raise or lift "
            "that limit (ulimit -f unlimited) where the process starts")
    assert all(line.endswith(said) for line in refused), refused
    assert "TMPDIR" not in r.stdout
    assert "Input/output error" not in r.stdout + r.stderr
    assert not (tmp_path / "demo").exists()


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_a_board_of_another_chip_has_one_name_in_the_log_and_the_error(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0400s")
    model, _, _ = sparse_conv_model(tmp_path / "m.onnx")
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", mean_values=[[0] * 16], std_values=[[1] * 16]) == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization=False) == 0
    capfd.readouterr()
    with pytest.raises(ValueError, match="the model is built for 'qz0300', the board is a qz0400 ") as refused:
        vexa.init_runtime(target="qz0300")
    logged = capfd.readouterr().err
    assert "E vexa_api: vexa_init2: the model is built for 'qz0300', the board is a qz0400\n" in logged
    assert "the board is a qz0400s" not in logged + str(refused.value)
    vexa.release()
