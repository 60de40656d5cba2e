"""Every shape set of a dynamic build computes what a build fixed at that set computes: torch's
exports with a dynamic sequence length, built with two sets of dynamic_input, each set against
a build fixed at it with input_size_list and against torch's own output, the board equal to
the simulator at every set."""
import numpy as np
import pytest
import torch
from torch import nn

from similarity import cosine
from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

CHIP = "qz0400"


class Mean(nn.Module):
    """x [1, T, 8] -> x.mean(1) [1, 8]: one ReduceMean, its output the graph's."""

    def forward(self, x):
        return x.mean(1)


class Product(nn.Module):
    """x [1, T, 8] -> Relu(einsum('btd,de->bte', x, w)) [1, T, 4]."""

    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(8, 4))

    def forward(self, x):
        return torch.relu(torch.einsum("btd,de->bte", x, self.w))


class Encoder(nn.Module):
    """x [1, T, 32] -> nn.TransformerEncoder (4 heads, batch first) -> mean over T -> Linear(5)."""

    def __init__(self, layers):
        super().__init__()
        layer = nn.TransformerEncoderLayer(32, 4, 64, dropout=0.0, batch_first=True)
        self.encoder = nn.TransformerEncoder(layer, layers)
        self.head = nn.Linear(32, 5)

    def forward(self, x):
        return self.head(self.encoder(x).mean(1))


class Rotary(nn.Module):
    """x [1, T, 16] -> queries and keys turned by the angles of arange(T), as Llama's rotary
    embedding turns them (its cos and sin each read by both), -> their scores [1, T, T]."""

    def __init__(self):
        super().__init__()
        self.q, self.k = nn.Linear(16, 16), nn.Linear(16, 16)
        self.register_buffer("inv_freq", 1.0 / 10000 ** (torch.arange(0, 16, 2).float() / 16))

    def forward(self, x):
        angles = torch.arange(x.shape[1]).float()[:, None] * self.inv_freq[None, :]
        emb = torch.cat((angles, angles), dim=-1)
        cos, sin = emb.cos(), emb.sin()

        def turn(y):
            return y * cos + torch.cat((-y[..., 8:], y[..., :8]), dim=-1) * sin

        return torch.matmul(turn(self.q(x)), turn(self.k(x)).transpose(1, 2))


class SlidingWindow(nn.Module):
    """x [1, T, 16] -> its last 8 positions zeroed -> attention of x over itself with Mistral's
    masks: causal, a window of 8 and the keys of zero features masked, each a fill of
    finfo(float32).min. The last query's window holds masked keys alone: torch weighs every key
    alike there."""

    def forward(self, x):
        t = x.shape[1]
        i = torch.arange(t)
        x = x * (i < t - 8).float()[None, :, None]
        least = torch.finfo(torch.float32).min
        mask = torch.full((t, t), least).triu(1).masked_fill((i[:, None] - i[None, :]) >= 8, least)[None]
        mask = mask.masked_fill(mask.eq(0) & x.abs().sum(-1).eq(0)[:, None, :], least)
        return torch.softmax(torch.matmul(x, x.transpose(1, 2)) / 4 + mask, dim=-1).matmul(x)


# name: (the net, its features, the lengths in the order dynamic_input lists them, the least
# cosine to torch at every length)
SET_BUILDS = {
    "a one-node mean over the sequence": (Mean, 8, [16, 32], 0.999),
    "an einsum over the sequence": (Product, 8, [16, 32], 0.999),
    "a 2-layer encoder classifier": (lambda: Encoder(2), 32, [16, 32], 0.998),
    "a 2-layer encoder classifier, the longer set first": (lambda: Encoder(2), 32, [32, 16], 0.998),
    "rotary angles of the sequence read twice": (Rotary, 16, [16, 32], 0.999),
    "a sliding window's masks, a query's every key masked": (SlidingWindow, 16, [16, 32], 0.999),
}


def runs(model, feeds, targets, **load):
    """The float build's outputs on each feed, per target (None: the simulator)."""
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP, **load.pop("config", {})) == 0
    assert vexa.load_onnx(model=model, **load) == 0
    assert vexa.build(do_quantization=False) == 0
    out = {}
    for target in targets:
        assert vexa.init_runtime(target=target) == 0
        out[target] = [vexa.inference(inputs=[x], data_format="nchw")[0] for x in feeds]
    vexa.release()
    return out


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", SET_BUILDS)
def test_every_set_of_a_dynamic_build_computes_what_a_build_fixed_at_it_computes(tmp_path, monkeypatch, case):
    make, features, lengths, least = SET_BUILDS[case]
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    torch.manual_seed(0)
    net = make().eval()
    model = str(tmp_path / "net.onnx")
    torch.onnx.export(net, torch.zeros(1, max(lengths), features), model, opset_version=14, input_names=["x"],
                      output_names=["y"], dynamic_axes={"x": {1: "t"}})
    rng = np.random.default_rng(5)
    feeds = {t: [rng.standard_normal((1, t, features)).astype(np.float32) for _ in range(2)] for t in lengths}
    with torch.no_grad():
        want = {t: [net(torch.from_numpy(x)).numpy() for x in feeds[t]] for t in lengths}

    every = [x for t in lengths for x in feeds[t]]
    dynamic = runs(model, every, (None, CHIP), config={"dynamic_input": [[[1, t, features]] for t in lengths]})
    for sim, board in zip(dynamic[None], dynamic[CHIP]):
        np.testing.assert_array_equal(board, sim)
    for k, t in enumerate(lengths):
        fixed = runs(model, feeds[t], (None,), inputs=["x"], input_size_list=[[1, t, features]])[None]
        for got, f, w in zip(dynamic[None][2 * k:2 * k + 2], fixed, want[t]):
            assert got.shape == w.shape
            assert cosine(got, w) >= least and cosine(got, w) >= cosine(f, w) - 1e-5, (t, cosine(got, w),
                                                                                       cosine(f, w))
