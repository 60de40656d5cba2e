"""Device model export and loading from Python: the calls, their keywords and refusals."""

import inspect
import os

import pytest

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
