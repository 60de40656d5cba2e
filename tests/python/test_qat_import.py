"""A quantisation-aware-trained PyTorch module (fake quantisation, per-channel symmetric
weights, uint8 activations; biased convolutions on two branches joined by Concat, then an
average pool) exported to ONNX and built through vexa.api.VEXA."""

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402
from torch.ao.quantization import FakeQuantize, MovingAverageMinMaxObserver, PerChannelMinMaxObserver  # noqa: E402

from vexa.api import VEXA  # noqa: E402


def act_fq():
    return FakeQuantize(observer=MovingAverageMinMaxObserver, quant_min=0, quant_max=255, dtype=torch.quint8)


def weight_fq():
    return FakeQuantize(observer=PerChannelMinMaxObserver, quant_min=-128, quant_max=127, dtype=torch.qint8,
                        qscheme=torch.per_channel_symmetric, ch_axis=0)


class QatBranches(nn.Module):
    def __init__(self):
        super().__init__()
        self.c1, self.c2, self.c3 = nn.Conv2d(3, 8, 3, padding=1), nn.Conv2d(8, 8, 3, padding=1), nn.Conv2d(8, 8, 1)
        self.fq_w = nn.ModuleList([weight_fq() for _ in range(3)])
        self.fq_in, self.fq_a, self.fq_b, self.fq_c, self.fq_cat, self.fq_out = (act_fq() for _ in range(6))

    def conv(self, i, x, conv):
        return nn.functional.conv2d(x, self.fq_w[i](conv.weight), conv.bias, padding=conv.padding)

    def forward(self, x):
        a = self.fq_a(torch.relu(self.conv(0, self.fq_in(x), self.c1)))
        b = self.fq_b(torch.relu(self.conv(1, a, self.c2)))
        c = self.fq_c(self.conv(2, a, self.c3))
        y = self.fq_cat(torch.cat([b, c], 1))
        return self.fq_out(nn.functional.avg_pool2d(y, 2))


def cosine(a, b):
    a, b = a.ravel().astype(np.float64), b.ravel().astype(np.float64)
    return float(a @ b / np.sqrt((a @ a) * (b @ b)))


def annotated_parameters(path):
    """(scales, zero points) of every annotated tensor of a check model."""
    g = onnx.load(path).graph
    inits = {t.name: numpy_helper.to_array(t) for t in g.initializer}
    out = set()
    for ann in g.quantization_annotation:
        keys = {e.key: e.value for e in ann.quant_parameter_tensor_names}
        if "scale" in keys and "zero_point" in keys:
            s, z = inits[keys["scale"]].ravel(), inits[keys["zero_point"]].ravel()
            if s.size:
                out.add((tuple(np.float32(s).tolist()), tuple(int(v) for v in z)))
    return out


def trained_export(m, path, opset):
    """`m` fed 8 batches for its observers, frozen, and exported to `path` as x -> y: the input
    drawn then and the module's output on it."""
    for _ in range(8):
        m(torch.rand(1, 3, 16, 16) * 2 - 1)
    m.apply(torch.ao.quantization.disable_observer).eval()
    x = torch.rand(1, 3, 16, 16) * 2 - 1
    with torch.no_grad():
        want = m(x).numpy()
    torch.onnx.export(m, x, str(path), opset_version=opset, input_names=["x"], output_names=["y"])
    return x, want


def test_exported_qat_module_builds_and_simulates_like_the_module(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    torch.manual_seed(0)
    m = QatBranches()
    x, want = trained_export(m, "qat.onnx", 17)

    vexa = VEXA(verbose="debug")
    assert vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert vexa.load_onnx(model="qat.onnx") == 0
    assert vexa.build(do_quantization=False) == 0

    # The imported table holds the module's parameters: uint8 zero points less 128, the
    # weights' per-channel scales with zero points 0.
    got = annotated_parameters("check2.5_elimate_quant.onnx")
    for fq in (m.fq_in, m.fq_a, m.fq_b, m.fq_c, m.fq_cat, m.fq_out):
        want_par = ((float(np.float32(fq.scale.item())),), (int(fq.zero_point.item()) - 128,))
        assert want_par in got
    for fq in m.fq_w:
        scales = tuple(np.float32(fq.scale.numpy()).tolist())
        assert (scales, (0,) * len(scales)) in got

    assert vexa.init_runtime() == 0
    out = vexa.inference(inputs=[x.numpy()], data_format="nchw")
    assert len(out) == 1
    assert cosine(np.asarray(out[0]), want) >= 0.999
    vexa.release()
