"""Two-step hybrid quantisation from Python: step 1 on a torch-exported CNN, the
configuration file edited as text (one tensor raised to float16, one range narrowed), step 2
on a fresh engine, export, and a simulated run close to the float model."""

import os
import re

import numpy as np
import onnx
import pytest

torch = pytest.importorskip("torch")

from vexa.api import VEXA  # noqa: E402

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


class SmallNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv1 = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(8, 8, 3, padding=1, stride=2)
        self.fc = torch.nn.Linear(8, 10)

    def forward(self, x):
        x = torch.relu(self.conv1(x))
        x = torch.relu(self.conv2(x))
        return self.fc(torch.flatten(torch.nn.functional.adaptive_avg_pool2d(x, 1), 1))


def test_edited_configuration_builds_a_model_close_to_float(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    net = SmallNet().eval()
    model = str(tmp_path / "small.fp32.onnx")
    torch.onnx.export(net, torch.zeros(1, 3, 32, 32), model, input_names=["x"], output_names=["y"])
    (tmp_path / "out").mkdir()

    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
    assert vexa.load_onnx(model=model) == 0
    dataset = os.path.join(EXAMPLES, "dataset", "dataset.txt")
    assert vexa.hybrid_quantization_step1(dataset=dataset, output_path="out") == 0
    vexa.release()
    base = str(tmp_path / "out" / "small.fp32")
    for suffix in (".model", ".data", ".quantization.cfg"):
        assert os.path.exists(base + suffix)

    # The first Relu's output in float16; the last tensor's range narrowed by a tenth.
    graph = onnx.load(base + ".model").graph
    relu = next(n.output[0] for n in graph.node if n.op_type == "Relu")
    cfg_path = base + ".quantization.cfg"
    text = open(cfg_path, encoding="utf8").read()
    assert f'\n    "{relu}":\n' in text
    text = text.replace("custom_quantize_layers: {}", f"custom_quantize_layers:\n    {relu}: float16", 1)
    records = list(re.finditer(r"\n    (\S+):\n        qtype: \S+\n        qmethod: \S+\n        dtype: int8\n"
                               r"        min:\n        -   (\S+)\n", text))
    last = records[-1]
    narrowed = float(last.group(2)) * 0.9
    text = text[: last.start(2)] + repr(narrowed) + text[last.end(2):]
    open(cfg_path, "w", encoding="utf8").write(text)

    fresh = VEXA()
    assert fresh.hybrid_quantization_step2(model_input=base + ".model", data_input=base + ".data",
                                           model_quantization_cfg=cfg_path) == 0
    assert fresh.export_vexa(str(tmp_path / "small.vexa")) == 0
    assert fresh.init_runtime() == 0
    rng = np.random.default_rng(3)
    got, want = [], []
    for _ in range(4):
        image = rng.integers(0, 256, (1, 3, 32, 32)).astype(np.float32)
        out = fresh.inference(inputs=[image], data_format="nchw")
        got.append(out[0].ravel())
        with torch.no_grad():
            want.append(net(torch.from_numpy(image / 255.0)).numpy().ravel())
    got, want = np.concatenate(got), np.concatenate(want)
    cosine = float(np.dot(got, want) / np.linalg.norm(got) / np.linalg.norm(want))
    assert cosine >= 0.99
    fresh.release()


def test_help_shows_the_step_parameters():
    doc = VEXA.hybrid_quantization_step1.__doc__
    for name in ("dataset", "expand_batch_size", "output_path", "proposal", "proposal_dataset_size", "custom_hybrid"):
        assert name in doc
    assert "model_quantization_cfg" in VEXA.hybrid_quantization_step2.__doc__
