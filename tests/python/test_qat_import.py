"""A quantisation-aware-trained PyTorch module (fake quantisation, per-channel symmetric
weights, uint8 activations) exported to ONNX and built through vexa.api.VEXA."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402
from torch.ao.quantization import FakeQuantize, MovingAverageMinMaxObserver, PerChannelMinMaxObserver  # noqa: E402

from vexa.api import VEXA  # noqa: E402


class QatConvRelu(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1, bias=False)
        self.fq_in = FakeQuantize(observer=MovingAverageMinMaxObserver, quant_min=0, quant_max=255,
                                  dtype=torch.quint8)
        self.fq_w = FakeQuantize(observer=PerChannelMinMaxObserver, quant_min=-128, quant_max=127,
                                 dtype=torch.qint8, qscheme=torch.per_channel_symmetric, ch_axis=0)
        self.fq_out = FakeQuantize(observer=MovingAverageMinMaxObserver, quant_min=0, quant_max=255,
                                   dtype=torch.quint8)

    def forward(self, x):
        y = nn.functional.conv2d(self.fq_in(x), self.fq_w(self.conv.weight), None, padding=1)
        return self.fq_out(nn.functional.relu(y))


def cosine(a, b):
    a, b = a.ravel().astype(np.float64), b.ravel().astype(np.float64)
    return float(a @ b / np.sqrt((a @ a) * (b @ b)))


def test_exported_qat_module_builds_and_simulates_like_the_module(tmp_path):
    torch.manual_seed(0)
    m = QatConvRelu()
    for _ in range(8):
        m(torch.rand(1, 3, 16, 16) * 2 - 1)
    m.apply(torch.ao.quantization.disable_observer).eval()
    x = torch.rand(1, 3, 16, 16) * 2 - 1
    with torch.no_grad():
        want = m(x).numpy()
    path = str(tmp_path / "qat.onnx")
    torch.onnx.export(m, x, path, opset_version=17, input_names=["x"], output_names=["y"])

    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert vexa.load_onnx(model=path) == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    got = vexa.inference(inputs=[x.numpy()], data_format="nchw")
    assert len(got) == 1
    assert cosine(np.asarray(got[0]), want) >= 0.999
    vexa.release()
