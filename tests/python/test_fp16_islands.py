"""The float16 steps of a quantised build from Python: a torch-exported CNN ending in Softmax,
quantised, then simulated: the output comes back in float32 and close to the float model."""

import os

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from vexa.api import VEXA  # noqa: E402

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


class SoftmaxNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv1 = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(8, 8, 3, padding=1, stride=2)
        self.fc = torch.nn.Linear(8, 10)

    def forward(self, x):
        x = torch.relu(self.conv1(x))
        x = torch.relu(self.conv2(x))
        x = torch.flatten(torch.nn.functional.adaptive_avg_pool2d(x, 1), 1)
        return torch.softmax(self.fc(x) * 4.0, dim=1)


def test_quantised_softmax_model_simulates_in_float32(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    net = SoftmaxNet().eval()
    model = str(tmp_path / "softmax_net.onnx")
    torch.onnx.export(net, torch.zeros(1, 3, 32, 32), model, input_names=["x"], output_names=["prob"])

    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization=True, dataset=os.path.join(EXAMPLES, "dataset", "dataset.txt")) == 0
    assert vexa.init_runtime() == 0

    rng = np.random.default_rng(7)
    got, want = [], []
    for _ in range(4):
        image = rng.integers(0, 256, (1, 3, 32, 32)).astype(np.float32)
        out = vexa.inference(inputs=[image], data_format="nchw")
        assert len(out) == 1 and out[0].dtype == np.float32
        got.append(out[0].ravel())
        with torch.no_grad():
            want.append(net(torch.from_numpy(image / 255.0)).numpy().ravel())
    got, want = np.concatenate(got), np.concatenate(want)
    cosine = float(np.dot(got, want) / np.linalg.norm(got) / np.linalg.norm(want))
    assert cosine >= 0.999
    vexa.release()
