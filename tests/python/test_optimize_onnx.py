"""The ONNX optimisation call from Python: the bundled example, annotated by a quantised build
in check mode, optimised into a device model with dump inputs."""

import os

import numpy as np
import pytest

from vexa.api import VEXA

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
KEYS = dict(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]], optimization_level=2)


def test_optimize_onnx_writes_the_device_model_and_the_dumps(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("DUMP_Q", raising=False)
    builder = VEXA(verbose="debug")
    assert builder.config(**KEYS) == 0
    assert builder.load_onnx(model=os.path.join(EXAMPLES, "model", "small_cnn.onnx")) == 0
    assert builder.build(do_quantization=True, dataset=os.path.join(EXAMPLES, "dataset", "dataset.txt")) == 0
    builder.release()
    os.rename("check.onnx", "annotated.onnx")

    image = tmp_path / "image.npy"
    np.save(image, np.random.default_rng(3).integers(-128, 128, (1, 3, 32, 32)).astype(np.int8))
    (tmp_path / "out").mkdir()
    vexa = VEXA()
    assert vexa.config(**KEYS) == 0
    assert vexa.optimize_onnx(model="annotated.onnx", optimized_path=str(tmp_path / "out" / "net.onnx"),
                              inputs_for_dump=[str(image)]) == 0
    assert (tmp_path / "out" / "net.vexa").is_file()
    assert not (tmp_path / "out" / "net.onnx").exists()  # the copy needs the check switch
    assert (tmp_path / "dump_q" / "simulator" / "logits.npy").is_file()
    assert "DUMP_Q" not in os.environ
    vexa.release()

    loaded = VEXA()
    assert loaded.load_vexa(path=str(tmp_path / "out" / "net.vexa")) == 0

    with pytest.raises(ValueError, match="should be a list"):
        VEXA().optimize_onnx(model="annotated.onnx", optimized_path=None, inputs_for_dump=str(image))
    doc = VEXA.optimize_onnx.__doc__
    for name in ("model", "optimized_path", "passes_enable", "inputs_for_dump"):
        assert name in doc
