"""3-D convolutions as video models write them (torch Conv3d: a spatial-temporal kernel, a
spatial one of a single frame, a temporal one, a temporal stride), by channels and frames:
each builds in float (within 1e-3 of torch) and in w8a8, the virtual board gives the
simulator's bits, and the device model holds the convolution's own weights, whatever the
frames: at most twice their float16 bytes in float, their float16 bytes in w8a8."""

import os

import numpy as np
import pytest
import torch

from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

CHIP, SIDE = "qz0300", 8


class Video(torch.nn.Module):
    """Conv3d(channels -> channels, kernel, stride, pads) + ReLU + Conv3d(1 x 1 x 1) -> channels."""

    def __init__(self, channels, kernel, stride, pads):
        super().__init__()
        self.conv = torch.nn.Conv3d(channels, channels, kernel, stride, pads)
        self.mix = torch.nn.Conv3d(channels, channels, 1)

    def forward(self, x):
        return self.mix(torch.relu(self.conv(x)))


# name: (channels, frames, kernel, stride, pads)
CASES = {
    "3 x 3 x 3 over 8 frames, 128 channels": (128, 8, (3, 3, 3), 1, 1),
    "3 x 3 x 3 over 16 frames, 64 channels": (64, 16, (3, 3, 3), 1, 1),
    "3 x 3 x 3, temporal stride 2, 16 frames": (64, 16, (3, 3, 3), (2, 1, 1), 1),
    "1 x 3 x 3 over 8 frames": (64, 8, (1, 3, 3), 1, (0, 1, 1)),
    "3 x 1 x 1 over 8 frames": (256, 8, (3, 1, 1), 1, (1, 0, 0)),
}


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", sorted(CASES))
def test_a_3d_convolution_costs_its_own_weights(tmp_path, monkeypatch, case):
    channels, frames, kernel, stride, pads = CASES[case]
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", CHIP)
    torch.manual_seed(0)
    net = Video(channels, kernel, stride, pads).eval()
    rng = np.random.default_rng(0)
    shape = (1, channels, frames, SIDE, SIDE)
    x = rng.standard_normal(shape).astype(np.float32)
    path = str(tmp_path / "video.onnx")
    torch.onnx.export(net, torch.from_numpy(x), path, opset_version=14, input_names=["x"], output_names=["y"])
    with torch.no_grad():
        want = net(torch.from_numpy(x)).numpy()
    float16_bytes = 2 * sum(p.numel() for p in net.parameters())
    for i in range(2):
        np.save(tmp_path / f"{i}.npy", rng.standard_normal(shape).astype(np.float32))
    (tmp_path / "dataset.txt").write_text("0.npy\n1.npy\n")
    for quantised, most in ((False, 2 * float16_bytes), (True, float16_bytes)):
        vexa = VEXA()
        assert vexa.config(target_platform=CHIP, mean_values=[[0] * channels], std_values=[[1] * channels]) == 0
        assert vexa.load_onnx(model=path) == 0
        assert vexa.build(do_quantization=quantised, dataset=str(tmp_path / "dataset.txt")) == 0
        device = str(tmp_path / f"video{int(quantised)}.vexa")
        assert vexa.export_vexa(device) == 0
        assert os.path.getsize(device) <= most, (quantised, os.path.getsize(device), float16_bytes)
        assert vexa.init_runtime() == 0
        sim = vexa.inference(inputs=[x], data_format="nchw")[0]
        assert vexa.init_runtime(target=CHIP) == 0
        board = vexa.inference(inputs=[x], data_format="nchw")[0]
        vexa.release()
        np.testing.assert_array_equal(board, sim)
        if quantised:
            cos = float(sim.ravel() @ want.ravel() / np.linalg.norm(sim) / np.linalg.norm(want))
            assert cos > 0.99, cos
        else:
            np.testing.assert_allclose(sim, want, rtol=0, atol=1e-3)
