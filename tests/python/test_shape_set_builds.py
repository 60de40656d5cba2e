"""Every shape set of a dynamic build computes what a build fixed at that set computes: torch's
exports with a dynamic sequence length (or picture size), built with two sets of dynamic_input,
float and quantised, each set against a build fixed at it with input_size_list and against
torch's own output, the board equal to the simulator at every set."""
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


class Cut(nn.Module):
    """x [1, T, 8] -> `cut(x)` * 2: torch exports x[:, -1] as a Gather of index -1 and x[:, -3:] as
    a Slice from -3, each counted from the end of whichever length the set has."""

    def __init__(self, cut):
        super().__init__()
        self.cut = cut

    def forward(self, x):
        return self.cut(x) * 2


class LastStep(nn.Module):
    """x [1, T, 8] -> a GRU or an LSTM -> its output at the last step, out[:, -1] -> Linear(4)."""

    def __init__(self, cell):
        super().__init__()
        self.rnn, self.head = cell(8, 16, batch_first=True), nn.Linear(16, 4)

    def forward(self, x):
        return self.head(self.rnn(x)[0][:, -1])


class LastToken(nn.Module):
    """x [1, T, 16] -> a causal attention block -> the logits of the last token [1, 24], as a GPT
    gives the next token's."""

    def __init__(self):
        super().__init__()
        self.qkv, self.out, self.head = nn.Linear(16, 48), nn.Linear(16, 16), nn.Linear(16, 24)

    def forward(self, x):
        t = x.shape[1]
        q, k, v = self.qkv(x).split(16, dim=-1)
        mask = torch.full((t, t), torch.finfo(torch.float32).min).triu(1)
        x = x + self.out(torch.softmax(q @ k.transpose(1, 2) / 4 + mask, dim=-1) @ v)
        return self.head(x[:, -1])


# name: (the net, its features, the lengths in the order dynamic_input lists them, the least
# cosine to torch at every length)
SET_BUILDS = {
    "a one-node mean over the sequence": (Mean, 8, [16, 32], 0.999),
    "an einsum over the sequence": (Product, 8, [16, 32], 0.999),
    "a 2-layer encoder classifier": (lambda: Encoder(2), 32, [16, 32], 0.998),
    "a 2-layer encoder classifier, the longer set first": (lambda: Encoder(2), 32, [32, 16], 0.998),
    "rotary angles of the sequence read twice": (Rotary, 16, [16, 32], 0.999),
    "a sliding window's masks, a query's every key masked": (SlidingWindow, 16, [16, 32], 0.999),
    "the last step, x[:, -1]": (lambda: Cut(lambda x: x[:, -1]), 8, [20, 40], 0.9999),
    "the last step, x[:, -1], the longer set first": (lambda: Cut(lambda x: x[:, -1]), 8, [40, 20], 0.9999),
    "the step before the last, x[:, -2]": (lambda: Cut(lambda x: x[:, -2]), 8, [20, 40], 0.9999),
    "the last two steps, x[:, [-2, -1]]": (lambda: Cut(lambda x: x[:, [-2, -1]]), 8, [20, 40], 0.9999),
    "the last three steps, x[:, -3:]": (lambda: Cut(lambda x: x[:, -3:]), 8, [20, 40], 0.9999),
    "all but the last two steps, x[:, :-2]": (lambda: Cut(lambda x: x[:, :-2]), 8, [20, 40], 0.9999),
    "the steps from -4 to -1, x[:, -4:-1]": (lambda: Cut(lambda x: x[:, -4:-1]), 8, [20, 40], 0.9999),
    "a GRU classifier on out[:, -1]": (lambda: LastStep(nn.GRU), 8, [20, 40], 0.999),
    "an LSTM classifier on out[:, -1]": (lambda: LastStep(nn.LSTM), 8, [20, 40], 0.999),
    "a causal block's last-token logits": (LastToken, 16, [20, 40], 0.999),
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


def check_sets(tmp_path, make, sets, axes, least):
    """The net exported at its largest set with `axes` open, built with every set of `sets` (one
    input's shape each): each set's outputs as near torch as a build fixed at that set gives,
    the board equal to the simulator."""
    torch.manual_seed(0)
    net = make().eval()
    model = str(tmp_path / "net.onnx")
    torch.onnx.export(net, torch.zeros(max(sets, key=np.prod)), model, opset_version=14, input_names=["x"],
                      output_names=["y"], dynamic_axes={"x": axes})
    rng = np.random.default_rng(5)
    feeds = [[rng.standard_normal(s).astype(np.float32) for _ in range(2)] for s in sets]
    with torch.no_grad():
        want = [[net(torch.from_numpy(x)).numpy() for x in f] for f in feeds]

    dynamic = runs(model, [x for f in feeds for x in f], (None, CHIP), config={"dynamic_input": [[s] for s in sets]})
    for sim, board in zip(dynamic[None], dynamic[CHIP]):
        np.testing.assert_array_equal(board, sim)
    for k, shape in enumerate(sets):
        fixed = runs(model, feeds[k], (None,), inputs=["x"], input_size_list=[shape])[None]
        for got, f, w in zip(dynamic[None][2 * k:2 * k + 2], fixed, want[k]):
            assert got.shape == w.shape
            assert cosine(got, w) >= least and cosine(got, w) >= cosine(f, w) - 1e-5, (shape, cosine(got, w),
                                                                                       cosine(f, w))


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", SET_BUILDS)
def test_every_set_of_a_dynamic_build_computes_what_a_build_fixed_at_it_computes(tmp_path, monkeypatch, case):
    make, features, lengths, least = SET_BUILDS[case]
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    check_sets(tmp_path, make, [[1, t, features] for t in lengths], {1: "t"}, least)


class SelfAttention(nn.Module):
    """x [B, T, 32] -> nn.MultiheadAttention (4 heads, batch first) of x over itself."""

    def __init__(self):
        super().__init__()
        self.attention = nn.MultiheadAttention(32, 4, batch_first=True)

    def forward(self, x):
        return self.attention(x, x, x)[0]


class Vit(nn.Module):
    """x [B, 3, 32, 32] -> patches of 8 x 8 embedded in 32 features, a class token expanded over the batch
    before them, positions added -> 2 pre-norm encoder layers (4 heads, batch first) -> Linear(10) of the
    class token, as torchvision's VisionTransformer computes it."""

    def __init__(self):
        super().__init__()
        self.patches = nn.Conv2d(3, 32, 8, stride=8)
        self.token = nn.Parameter(torch.randn(1, 1, 32))
        self.positions = nn.Parameter(torch.randn(1, 17, 32) * 0.02)
        layer = nn.TransformerEncoderLayer(32, 4, 64, dropout=0.0, activation="gelu", batch_first=True,
                                           norm_first=True)
        self.encoder = nn.TransformerEncoder(layer, 2, enable_nested_tensor=False)
        self.head = nn.Linear(32, 10)

    def forward(self, x):
        x = self.patches(x).flatten(2).transpose(1, 2)
        x = torch.cat((self.token.expand(x.shape[0], -1, -1), x), dim=1) + self.positions
        return self.head(self.encoder(x)[:, 0])


def encoder_layer():
    return nn.TransformerEncoderLayer(d_model=32, nhead=4, dropout=0.0, batch_first=True)


# Batch-first attention folds the batch into the heads' axis (B * heads), which torch's export
# computes from the input's shape: each set's batch goes into the Reshapes and Transposes.
# name: (the net, the input's shape in each set as dynamic_input lists them, the axes left open,
# the least cosine to torch at every set)
BATCH_SET_BUILDS = {
    "a batch-first encoder layer at batches 1 and 2": (encoder_layer, [[1, 16, 32], [2, 16, 32]], {0: "b"}, 0.999),
    "a batch-first encoder layer at batch 2 of 16 steps and batch 1 of 8": (
        encoder_layer, [[2, 16, 32], [1, 8, 32]], {0: "b", 1: "t"}, 0.999),
    "a batch-first MultiheadAttention at batches 1 and 2": (SelfAttention, [[1, 16, 32], [2, 16, 32]], {0: "b"},
                                                            0.999),
    "a ViT at pictures of batch 1, 1 and 2": (Vit, [[1, 3, 32, 32], [1, 3, 32, 32], [2, 3, 32, 32]], {0: "b"}, 0.999),
}


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", BATCH_SET_BUILDS)
def test_every_batch_set_of_an_attention_build_computes_what_a_build_fixed_at_it_computes(tmp_path, monkeypatch,
                                                                                         case):
    make, sets, axes, least = BATCH_SET_BUILDS[case]
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    check_sets(tmp_path, make, sets, axes, least)


class Flat(nn.Module):
    """x [1, T, 8] -> x.reshape(1, 320) -> Linear(4): the Reshape fits T = 40 alone."""

    def __init__(self):
        super().__init__()
        self.head = nn.Linear(320, 4)

    def forward(self, x):
        return self.head(x.reshape(1, 320))


# name: (the net, the lengths in the order dynamic_input lists them, the message)
REFUSED_SETS = {
    "a fixed Reshape that one length fits": (Flat, [20, 40], r"Reshape\('/Reshape'\): cannot reshape \(1, 20, 8\)"),
    "a fixed Reshape that one length fits, the longer set first": (Flat, [40, 20],
                                                                    r"Reshape\('/Reshape'\): cannot reshape"),
    "an index past the shorter length": (lambda: Cut(lambda x: x[:, 30]), [20, 40],
                                         r"Gather\('/Gather'\): index 30 is out of range for an axis of size 20"),
}


@pytest.mark.parametrize("case", REFUSED_SETS)
def test_a_set_of_dynamic_input_that_the_model_cannot_run_is_refused_naming_the_set(tmp_path, case):
    make, lengths, message = REFUSED_SETS[case]
    model = str(tmp_path / "net.onnx")
    torch.onnx.export(make().eval(), torch.zeros(1, 40, 8), model, opset_version=14, input_names=["x"],
                      output_names=["y"], dynamic_axes={"x": {1: "t"}})
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP, dynamic_input=[[[1, t, 8]] for t in lengths]) == 0
    assert vexa.load_onnx(model=model) == 0
    with pytest.raises(ValueError, match=r"The model can not run the shape set \[\[1, 20, 8\]\] of dynamic_input: "
                                         + message):
        vexa.build(do_quantization=False)


# ---- quantised builds ---------------------------------------------------------------------------------------

class MeanPlus(nn.Module):
    """x [1, T, 8] -> x.mean(1) + 0.1: the mean over the sequence, then a constant."""

    def forward(self, x):
        return x.mean(1) + 0.1


class PooledLstm(nn.Module):
    """x [1, T, 8] -> a bidirectional LSTM -> mean over T -> Linear(4)."""

    def __init__(self):
        super().__init__()
        self.lstm, self.head = nn.LSTM(8, 16, batch_first=True, bidirectional=True), nn.Linear(32, 4)

    def forward(self, x):
        return self.head(self.lstm(x)[0].mean(1))


class PooledConv(nn.Module):
    """x [1, 3, H, W] -> Conv 3x3 -> Relu -> x.mean((2, 3)) -> Linear(4)."""

    def __init__(self):
        super().__init__()
        self.conv, self.head = nn.Conv2d(3, 8, 3, padding=1), nn.Linear(8, 4)

    def forward(self, x):
        return self.head(torch.relu(self.conv(x)).mean((2, 3)))


W8A8 = {"quantized_dtype": "w8a8"}
STEPS = [[1, 32, 8], [1, 16, 8]]
# name: (the net, the input's shape in each set, largest first, with the axes left open, the
# chip and the keys of the build, the offset of the inputs (a mean of zero-mean values compares
# little but noise), the least cosine to torch at every set)
QUANTISED_SET_BUILDS = {
    "a mean plus a constant, w8a8": (MeanPlus, STEPS, {1: "t"}, "qz0400", W8A8, 0.5, 0.999),
    "a mean plus a constant, w16a16i": (MeanPlus, STEPS, {1: "t"}, "qz0400", {"quantized_dtype": "w16a16i"}, 0.5,
                                        0.999),
    "a mean plus a constant, w8a16 on qz0300": (MeanPlus, STEPS, {1: "t"}, "qz0300", {"quantized_dtype": "w8a16"},
                                                0.5, 0.999),
    "a mean plus a constant, w8a8 at hybrid level 1": (MeanPlus, STEPS, {1: "t"}, "qz0400",
                                                       {**W8A8, "quantized_hybrid_level": 1}, 0.5, 0.999),
    "a convolution mean-pooled over the picture, w8a8": (PooledConv, [[1, 3, 32, 32], [1, 3, 16, 16]],
                                                         {2: "h", 3: "w"}, "qz0400",
                                                         {**W8A8, "mean_values": [[0, 0, 0]],
                                                          "std_values": [[1, 1, 1]]}, 0, 0.999),
    "a bidirectional LSTM classifier, mean-pooled, w8a8": (PooledLstm, STEPS, {1: "t"}, "qz0400", W8A8, 0, 0.998),
    "the last step, x[:, -1], w8a8 on qz0300": (lambda: Cut(lambda x: x[:, -1]), [[1, 40, 8], [1, 20, 8]], {1: "t"},
                                               "qz0300", W8A8, 0, 0.997),
    # (Its w8a8 build fixed at a set reaches 0.982: these weights quantise less well.)
    "a 2-layer encoder classifier, w8a8": (lambda: Encoder(2), [[1, 32, 32], [1, 16, 32]], {1: "t"}, "qz0400", W8A8,
                                          0, 0.975),
    "a batch-first encoder layer at batches 2 and 1, w8a8": (encoder_layer, [[2, 16, 32], [1, 16, 32]], {0: "b"},
                                                             "qz0400", W8A8, 0, 0.999),
}


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", QUANTISED_SET_BUILDS)
def test_every_set_of_a_quantised_dynamic_build_is_as_near_torch_as_a_build_fixed_at_it(tmp_path, monkeypatch,
                                                                                         case):
    # A mean over a dynamic axis divides by each set's own length: in every quantised build the
    # smaller set took a product by the larger one's 1/T, and ranges the larger one alone gave.
    # The calibration takes samples of the largest set; a build fixed at a set, the same samples
    # cut to it.
    make, sets, axes, chip, keys, offset, least = QUANTISED_SET_BUILDS[case]
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", chip)
    torch.manual_seed(0)
    net = make().eval()
    model = str(tmp_path / "net.onnx")
    torch.onnx.export(net, torch.zeros(sets[0]), model, opset_version=14, input_names=["x"], output_names=["y"],
                      dynamic_axes={"x": axes})
    rng = np.random.default_rng(3)
    samples = [rng.standard_normal(sets[0]).astype(np.float32) + offset for _ in range(8)]
    feeds = [[rng.standard_normal(s).astype(np.float32) + offset for _ in range(4)] for s in sets]
    with torch.no_grad():
        want = [[net(torch.from_numpy(x)).numpy() for x in f] for f in feeds]

    def dataset(shape):
        """The samples cut to `shape`, listed."""
        stem = tmp_path / ("cal_" + "x".join(map(str, shape)))
        for k, x in enumerate(samples):
            np.save(f"{stem}_{k}.npy", x[tuple(slice(0, d) for d in shape)])
        stem.with_suffix(".txt").write_text("".join(f"{stem}_{k}.npy\n" for k in range(len(samples))))
        return str(stem.with_suffix(".txt"))

    def built(**load):
        vexa = VEXA()
        assert vexa.config(target_platform=chip, **keys, **load.pop("config", {})) == 0
        assert vexa.load_onnx(model=model, **load) == 0
        assert vexa.build(dataset=dataset(load.get("input_size_list", sets)[0])) == 0
        return vexa

    dynamic = built(config={"dynamic_input": [[s] for s in sets]})
    outputs = {}
    for target in (None, chip):
        assert dynamic.init_runtime(target=target) == 0
        outputs[target] = [[dynamic.inference(inputs=[x], data_format="nchw")[0] for x in f] for f in feeds]
    dynamic.release()
    for k, shape in enumerate(sets):
        for sim, board in zip(outputs[None][k], outputs[chip][k]):
            np.testing.assert_array_equal(board, sim)
        fixed = built(inputs=["x"], input_size_list=[shape])
        assert fixed.init_runtime() == 0
        got = np.mean([cosine(y, w) for y, w in zip(outputs[None][k], want[k])])
        near = np.mean([cosine(fixed.inference(inputs=[x], data_format="nchw")[0], w)
                        for x, w in zip(feeds[k], want[k])])
        fixed.release()
        # One record serves every set: it holds each set's values, a little wider than one set's.
        assert got >= least and got >= near - 2e-3, (shape, got, near)
