"""Attention masks in the forms torch's exports write, through float16 and w8a8 builds at
optimisation levels 2 and 3, against torch: two-layer attention classifiers over 16 tokens of
64 values (sharp query and key weights, as trained attention has them) with a padding mask of
6 to 16 real tokens as a second input, exported at opset 14."""
import math

import numpy as np
import pytest

torch = pytest.importorskip("torch")
import onnx  # noqa: E402
from torch import nn  # noqa: E402

from vexa.api import VEXA  # noqa: E402

T, D, H = 16, 64, 4
FMIN = torch.finfo(torch.float32).min


class Attention(nn.Module):
    """One self-attention layer whose scores take the mask in the form `form`."""

    def __init__(self, form):
        super().__init__()
        self.form = form
        self.q, self.k, self.v, self.o = (nn.Linear(D, D) for _ in range(4))
        self.ln = nn.LayerNorm(D)
        with torch.no_grad():
            self.q.weight.mul_(3.0)
            self.k.weight.mul_(3.0)
        if form == "relative_bias":
            self.bias = nn.Parameter(torch.randn(H, T, T) * 2.0)

    def forward(self, x, m):
        heads = lambda t: t.view(1, T, H, D // H).transpose(1, 2)  # noqa: E731
        q, k, v = heads(self.q(x)), heads(self.k(x)), heads(self.v(x))
        s = q @ k.transpose(-1, -2) / math.sqrt(D // H)
        pad = m < 0.5
        if self.form == "keep_times_finfo_min":  # the BERT family's extended mask
            s = s + (1.0 - m[:, None, None, :]) * FMIN
        elif self.form == "causal_inf":
            s = s + torch.triu(torch.full((T, T), float("-inf")), 1)
        elif self.form == "fill_1e9_rows":  # padded queries wholly masked
            s = s.masked_fill(pad[:, None, :, None] | pad[:, None, None, :], -1e9)
        elif self.form == "fill_inf":
            s = s.masked_fill(pad[:, None, None, :], float("-inf"))
        elif self.form == "gpt2_where":
            s = torch.where(torch.tril(torch.ones(T, T, dtype=torch.bool)), s, torch.tensor(FMIN))
        elif self.form == "relative_bias":
            s = s + self.bias
        a = torch.softmax(s, -1) @ v
        return self.ln(x + self.o(a.transpose(1, 2).reshape(1, T, D)))


class Classifier(nn.Module):
    def __init__(self, form):
        super().__init__()
        self.form = form
        if form == "encoder_padding":
            layer = nn.TransformerEncoderLayer(D, H, 128, dropout=0.0, batch_first=True)
            self.body = nn.TransformerEncoder(layer, 2, enable_nested_tensor=False)
        elif form.startswith("multihead"):
            self.body = nn.ModuleList([nn.MultiheadAttention(D, H, batch_first=True) for _ in range(2)])
        else:
            self.body = nn.ModuleList([Attention(form) for _ in range(2)])
        with torch.no_grad():
            for name, p in self.named_parameters():
                if name.endswith("in_proj_weight"):
                    p[: 2 * D].mul_(3.0)
        self.head = nn.Linear(D, 10)

    def forward(self, x, m):
        if self.form == "encoder_padding":
            x = self.body(x, src_key_padding_mask=m < 0.5)
        elif self.form.startswith("multihead"):
            causal = torch.triu(torch.ones(T, T, dtype=torch.bool), 1)
            mask = causal if self.form == "multihead_bool" else torch.zeros(T, T).masked_fill(causal, float("-inf"))
            for layer in self.body:
                x = x + layer(x, x, x, attn_mask=mask, need_weights=False)[0]
        else:
            for layer in self.body:
                x = layer(x, m)
        return self.head(x.mean(1))


def sample(rng):
    x = rng.standard_normal((1, T, D)).astype(np.float32)
    m = np.zeros((1, T), np.float32)
    m[0, : rng.integers(6, T + 1)] = 1
    return x, m


def cosine(a, b):
    a, b = np.asarray(a, np.float64).ravel(), np.asarray(b, np.float64).ravel()
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


# form: whether a float16 build below level 3 refuses it (a finite fill float16 cannot hold).
FORMS = {
    "keep_times_finfo_min": True,
    "encoder_padding": False,
    "causal_inf": False,
    "fill_1e9_rows": True,
    "fill_inf": False,
    "gpt2_where": True,
    "relative_bias": False,
    "multihead_float": False,
    "multihead_bool": False,
}


@pytest.fixture(scope="module")
def exports(tmp_path_factory):
    """Per form: the model file, the calibration list, the test inputs and torch's outputs."""
    folder = tmp_path_factory.mktemp("masks")
    rng = np.random.default_rng(1)
    samples = [sample(rng) for _ in range(8)]
    # Two of the calibration samples are the test inputs (an output beyond the calibrated
    # range would be clipped, whatever the masks do); the second has 7 padded positions, whose
    # rows the -1e9 form masks wholly.
    samples[1][1][0, 9:] = 0
    tests = samples[:2]
    lines = []
    for i, (x, m) in enumerate(samples):
        np.save(folder / f"x{i}.npy", x)
        np.save(folder / f"m{i}.npy", m)
        lines.append((f"x{i}.npy", f"m{i}.npy"))
    out = {}
    for form in FORMS:
        torch.manual_seed(0)
        net = Classifier(form).eval()
        path = folder / f"{form}.onnx"
        x0, m0 = (torch.from_numpy(a) for a in tests[0])
        torch.onnx.export(net, (x0, m0), str(path), opset_version=14, input_names=["x", "m"], output_names=["y"])
        two = len(onnx.load(str(path)).graph.input) == 2  # the causal forms do not read m
        listing = folder / f"{form}.txt"
        listing.write_text("".join(f"{x} {m}\n" if two else f"{x}\n" for x, m in lines))
        with torch.no_grad():
            want = [net(torch.from_numpy(x), torch.from_numpy(m)).numpy() for x, m in tests]
        feeds = [[x, m] if two else [x] for x, m in tests]
        out[form] = (str(path), str(listing), feeds, want)
    return out


@pytest.mark.parametrize("level", [2, 3])
@pytest.mark.parametrize("form", list(FORMS))
def test_masked_attention_keeps_its_outputs(exports, form, level, capfd):
    path, listing, feeds, want = exports[form]
    for quantised in (False, True):
        vexa = VEXA()
        assert vexa.config(target_platform="qz0400", optimization_level=level) == 0
        assert vexa.load_onnx(model=path) == 0
        if not quantised and level < 3 and FORMS[form]:
            with pytest.raises(ValueError, match=r"below the lowest float16 \(-65504\).*optimization_level=3.*"
                                                 r"float_dtype='bfloat16'"):
                vexa.build(do_quantization=False)
            vexa.release()
            continue
        assert vexa.build(do_quantization=quantised, dataset=listing if quantised else None) == 0
        assert vexa.init_runtime() == 0
        got = [vexa.inference(inputs=f, data_format="nchw")[0] for f in feeds]
        vexa.release()
        for g, w in zip(got, want):
            assert np.isfinite(g).all(), f"{'w8a8' if quantised else 'float'}: not finite"
            assert cosine(g, w) >= (0.995 if quantised else 0.9999), "w8a8" if quantised else "float"
    # Every mask form here is one the range rule takes: no softmax is left stretched.
    assert "The scores '" not in capfd.readouterr().err
