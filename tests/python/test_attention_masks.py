"""Attention masks in the forms torch's exports write, through float16, bfloat16 and w8a8
builds at optimisation levels 2 and 3, against torch: two-layer attention classifiers over 16
tokens of 64 values (sharp query and key weights, as trained attention has them) with a padding
mask of 6 to 16 real tokens as a second input, exported at opset 14; then BERT, GPT-2, a
Llama-style 4-D mask and a T5 encoder as the common model libraries write them, at opsets 14
and 17, calibrated with and without padding."""
import math
import re

import numpy as np
import pytest

torch = pytest.importorskip("torch")
import onnx  # noqa: E402
from hybrid_edits import set_custom_layers  # noqa: E402
from onnx import numpy_helper  # noqa: E402
from similarity import cosine  # noqa: E402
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


# form: the float types whose float build below level 3 refuses it (a finite fill they hold as
# -inf: finfo(float32).min in both, -1e9 in float16 alone).
BOTH = ("float16", "bfloat16")
FORMS = {
    "keep_times_finfo_min": BOTH,
    "encoder_padding": (),
    "causal_inf": (),
    "fill_1e9_rows": ("float16",),
    "fill_inf": (),
    "gpt2_where": BOTH,
    "relative_bias": (),
    "multihead_float": (),
    "multihead_bool": (),
}


def build_float(vexa, float_dtype, refused):
    """A float build in `float_dtype`; True when it is refused as it must be."""
    if float_dtype not in refused:
        assert vexa.build(do_quantization=False) == 0
        return False
    with pytest.raises(ValueError, match=rf"below the lowest {float_dtype} .*optimization_level=3") as e:
        vexa.build(do_quantization=False)
    # bfloat16 is named as a way out only where it holds the fill.
    assert ("float_dtype='bfloat16'" in str(e.value)) == (float_dtype == "float16" and "bfloat16" not in refused)
    return True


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
    for kind in ("float16", "bfloat16", "w8a8"):
        vexa = VEXA()
        float_dtype = "float16" if kind == "w8a8" else kind
        assert vexa.config(target_platform="qz0400", optimization_level=level, float_dtype=float_dtype) == 0
        assert vexa.load_onnx(model=path) == 0
        if kind == "w8a8":
            assert vexa.build(dataset=listing) == 0
        elif build_float(vexa, kind, FORMS[form] if level < 3 else ()):
            vexa.release()
            continue
        assert vexa.init_runtime() == 0
        got = [vexa.inference(inputs=f, data_format="nchw")[0] for f in feeds]
        vexa.release()
        for g, w in zip(got, want):
            assert np.isfinite(g).all(), f"{kind}: not finite"
            assert cosine(g, w) >= (0.995 if kind == "w8a8" else 0.999 if kind == "bfloat16" else 0.9999), kind
    # Every mask form here is one the range rule takes: no softmax is left stretched.
    assert "The scores '" not in capfd.readouterr().err


# ---- models as the common libraries write them --------------------------------------------

L, HD = 16, 64  # tokens, hidden size (4 heads)


class Bert(nn.Module):
    """BERT: one extended mask (1 - m) * finfo.min for every layer, added after the scale
    (`int_first`: 1 - m taken in integers)."""

    def __init__(self, layers=2, int_first=False):
        super().__init__()
        self.int_first = int_first
        self.qkv = nn.ModuleList([nn.ModuleList(nn.Linear(HD, HD) for _ in range(4)) for _ in range(layers)])
        self.norms = nn.ModuleList([nn.LayerNorm(HD) for _ in range(layers)])
        for q, k, _, _ in self.qkv:
            with torch.no_grad():
                q.weight.mul_(3.0)
                k.weight.mul_(3.0)

    def forward(self, x, attention_mask):
        if self.int_first:
            ext = (1 - attention_mask[:, None, None, :]).to(dtype=x.dtype) * torch.finfo(x.dtype).min
        else:
            ext = (1.0 - attention_mask[:, None, None, :].to(dtype=x.dtype)) * torch.finfo(x.dtype).min
        heads = lambda t: t.view(1, L, H, HD // H).permute(0, 2, 1, 3)  # noqa: E731
        for (q, k, v, o), norm in zip(self.qkv, self.norms):
            s = torch.matmul(heads(q(x)), heads(k(x)).transpose(-1, -2)) / math.sqrt(HD // H)
            p = nn.functional.softmax(s + ext, dim=-1)
            x = norm(x + o(torch.matmul(p, heads(v(x))).permute(0, 2, 1, 3).reshape(1, L, HD)))
        return x


class Gpt2(nn.Module):
    """GPT-2: where(causal buffer, s, finfo.min), then the padding mask (1 - m) * finfo.min added
    (`bent`: the mask taken through its magnitude, -|mask|, a node the range rule does not
    follow; `clamped`: the mask clamped at 0, which it follows)."""

    def __init__(self, layers=2, clamped=False, bent=False):
        super().__init__()
        self.clamped, self.bent = clamped, bent
        self.register_buffer("bias", torch.tril(torch.ones((L, L), dtype=torch.bool)).view(1, 1, L, L))
        self.c_attn = nn.ModuleList([nn.Linear(HD, 3 * HD) for _ in range(layers)])
        self.c_proj = nn.ModuleList([nn.Linear(HD, HD) for _ in range(layers)])
        self.ln = nn.ModuleList([nn.LayerNorm(HD) for _ in range(layers)])
        with torch.no_grad():
            for c in self.c_attn:
                c.weight[: 2 * HD].mul_(3.0)

    def forward(self, x, attention_mask):
        attention_mask = attention_mask.view(1, -1)[:, None, None, :].to(dtype=x.dtype)
        attention_mask = (1.0 - attention_mask) * torch.finfo(x.dtype).min
        if self.clamped:
            attention_mask = attention_mask.clamp(max=0.0)
        if self.bent:
            attention_mask = -attention_mask.abs()
        split = lambda t: t.view(1, L, H, HD // H).permute(0, 2, 1, 3)  # noqa: E731
        for c_attn, c_proj, ln in zip(self.c_attn, self.c_proj, self.ln):
            query, key, value = (split(t) for t in c_attn(ln(x)).split(HD, dim=2))
            w = torch.matmul(query, key.transpose(-1, -2))
            w = w / torch.full([], value.size(-1) ** 0.5, dtype=w.dtype)
            mask_value = torch.full([], torch.finfo(w.dtype).min, dtype=w.dtype)
            w = torch.where(self.bias[:, :, :L, :L], w, mask_value) + attention_mask
            a = torch.matmul(nn.functional.softmax(w, dim=-1), value)
            x = x + c_proj(a.permute(0, 2, 1, 3).reshape(1, L, HD))
        return x


class Llama(nn.Module):
    """Llama: a 4-D mask of the causal and the padding fills, then torch.max(s, finfo.min)."""

    def __init__(self, layers=2):
        super().__init__()
        self.proj = nn.ModuleList([nn.ModuleList(nn.Linear(HD, HD, bias=False) for _ in range(4)) for _ in range(layers)])
        for q, k, _, _ in self.proj:
            with torch.no_grad():
                q.weight.mul_(3.0)
                k.weight.mul_(3.0)

    def forward(self, x, attention_mask):
        fmin = torch.finfo(x.dtype).min
        causal = torch.full((L, L), torch.tensor(fmin))
        cond = torch.arange(L)
        causal.masked_fill_(cond < (cond + 1).view(L, 1), 0)
        inverted = 1.0 - attention_mask[:, None, None, :].expand(1, 1, L, L).to(x.dtype)
        mask = inverted.masked_fill(inverted.to(torch.bool), fmin) + causal[None, None]
        heads = lambda t: t.view(1, L, H, HD // H).transpose(1, 2)  # noqa: E731
        for q, k, v, o in self.proj:
            w = torch.matmul(heads(q(x)), heads(k(x)).transpose(2, 3)) / math.sqrt(HD // H)
            w = torch.max(w + mask, torch.tensor(fmin))
            p = nn.functional.softmax(w, dim=-1, dtype=torch.float32)
            x = x + o(torch.matmul(p, heads(v(x))).transpose(1, 2).reshape(1, L, HD))
        return x


class T5(nn.Module):
    """T5's encoder: a relative position bias of buckets, the padding mask added to it once, the
    sum added to every layer's unscaled scores."""

    def __init__(self, layers=2):
        super().__init__()
        self.proj = nn.ModuleList([nn.ModuleList(nn.Linear(HD, HD, bias=False) for _ in range(4)) for _ in range(layers)])
        self.relative_attention_bias = nn.Embedding(32, H)
        with torch.no_grad():
            self.relative_attention_bias.weight.mul_(2.0)
            for q, k, _, _ in self.proj:
                q.weight.mul_(3.0 / math.sqrt(HD // H))
                k.weight.mul_(3.0)

    def position_bias(self):
        rel = torch.arange(L)[None, :] - torch.arange(L)[:, None]
        buckets = (rel > 0).to(torch.long) * 16
        rel = torch.abs(rel)
        large = 8 + (torch.log(rel.float() / 8) / math.log(128 / 8) * 8).to(torch.long)
        buckets = buckets + torch.where(rel < 8, rel, torch.min(large, torch.full_like(large, 15)))
        return self.relative_attention_bias(buckets).permute([2, 0, 1]).unsqueeze(0)

    def forward(self, x, attention_mask):
        ext = (1.0 - attention_mask[:, None, None, :].to(x.dtype)) * torch.finfo(x.dtype).min
        bias = self.position_bias() + ext
        heads = lambda t: t.view(1, -1, H, HD // H).transpose(1, 2)  # noqa: E731
        for q, k, v, o in self.proj:
            scores = torch.matmul(heads(q(x)), heads(k(x)).transpose(3, 2))
            scores += bias
            p = nn.functional.softmax(scores.float(), dim=-1).type_as(scores)
            x = x + o(torch.matmul(p, heads(v(x))).transpose(1, 2).reshape(1, L, HD))
        return x


LIBRARY = {"bert": Bert, "gpt2": Gpt2, "gpt2_clamped": lambda: Gpt2(clamped=True), "llama": Llama, "t5": T5}
REAL = (1, 2, L // 3, 3 * L // 4, L)  # real tokens of the test samples


def library_sample(rng, real):
    x = rng.standard_normal((1, L, HD)).astype(np.float32)
    m = np.zeros((1, L), np.int64)
    m[0, :real] = 1
    return x, m


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    """Per (form, opset): the model file and torch's outputs on the test samples; the
    calibration lists with padding and without, and the test samples."""
    folder = tmp_path_factory.mktemp("library")
    rng = np.random.default_rng(2)
    tests = [library_sample(rng, r) for r in REAL]
    lists = {}
    for padded in (True, False):
        lines = []
        for i in range(12):
            x, m = library_sample(rng, int(rng.integers(1, L + 1)) if padded else L)
            np.save(folder / f"x{padded:d}{i}.npy", x)
            np.save(folder / f"m{padded:d}{i}.npy", m)
            lines.append(f"x{padded:d}{i}.npy m{padded:d}{i}.npy\n")
        lists[padded] = folder / f"calibration{padded:d}.txt"
        lists[padded].write_text("".join(lines))
    models = {}
    for form, make in LIBRARY.items():
        torch.manual_seed(0)
        net = make().eval()
        with torch.no_grad():
            want = [net(torch.from_numpy(x), torch.from_numpy(m)).numpy() for x, m in tests]
        for opset in (14, 17):
            path = folder / f"{form}_{opset}.onnx"
            x0, m0 = (torch.from_numpy(a) for a in tests[0])
            torch.onnx.export(net, (x0, m0), str(path), opset_version=opset, input_names=["x", "m"])
            models[form, opset] = (str(path), want)
    return models, lists, tests


def library_build(library, form, opset, level, kind="w8a8", padded=True, **settings):
    """The outputs of a build of the form on the test samples (None: refused as it must be)."""
    models, lists, tests = library
    path, _ = models[form, opset]
    vexa = VEXA()
    float_dtype = "float16" if kind == "w8a8" else kind
    assert vexa.config(target_platform="qz0400", optimization_level=level, float_dtype=float_dtype, **settings) == 0
    assert vexa.load_onnx(model=path) == 0
    if kind == "w8a8":
        assert vexa.build(dataset=str(lists[padded])) == 0
    elif build_float(vexa, kind, BOTH if level < 3 else ()):
        vexa.release()
        return None
    assert vexa.init_runtime() == 0
    got = [vexa.inference(inputs=[x, m], data_format="nchw")[0] for x, m in tests]
    vexa.release()
    return got


def expect_close(got, want, least):
    for real, g, w in zip(REAL, got, want):
        assert np.isfinite(g).all(), f"{real} real tokens: not finite"
        assert cosine(g, w) >= least, f"{real} real tokens: {cosine(g, w):.4f}"


@pytest.mark.parametrize("opset", [14, 17])
@pytest.mark.parametrize("level", [2, 3])
@pytest.mark.parametrize("form", list(LIBRARY))
def test_library_attention_keeps_its_outputs(library, form, level, opset, capfd):
    """Every test sample, from one real token to none padded, in float16, bfloat16 (the fill
    finfo(float32).min refused below level 3 in both) and w8a8."""
    want = library[0][form, opset][1]
    for kind, least in (("float16", 0.9999), ("bfloat16", 0.999), ("w8a8", 0.995)):
        got = library_build(library, form, opset, level, kind)
        if got is not None:
            expect_close(got, want, least)
    assert "The scores '" not in capfd.readouterr().err


class TorchEncoder(nn.Module):
    """torch's own encoder with a key padding mask: its scores' masked products are reshaped."""

    def __init__(self):
        super().__init__()
        layer = nn.TransformerEncoderLayer(HD, H, 2 * HD, batch_first=True, dropout=0.0)
        self.enc = nn.TransformerEncoder(layer, 2, enable_nested_tensor=False)

    def forward(self, x, attention_mask):
        return self.enc(x, src_key_padding_mask=attention_mask < 0.5)


def test_a_w8a16_build_of_masked_scores_keeps_its_outputs(tmp_path):
    """The scores' products of a w8a16 build are float16 and hold no calibrated range: the build
    goes on without one (it stopped at "has no 'ori_min'"), every test sample close to torch's."""
    torch.manual_seed(0)
    net = TorchEncoder().eval()
    rng = np.random.default_rng(3)
    samples = [library_sample(rng, r) for r in REAL]
    samples = [(x, m.astype(np.float32)) for x, m in samples]
    with torch.no_grad():
        want = [net(torch.from_numpy(x), torch.from_numpy(m)).numpy() for x, m in samples]
    path = tmp_path / "encoder.onnx"
    torch.onnx.export(net, tuple(torch.from_numpy(a) for a in samples[-1]), str(path), opset_version=17,
                      input_names=["x", "m"])
    lines = []
    for i, (x, m) in enumerate(samples):
        np.save(tmp_path / f"x{i}.npy", x)
        np.save(tmp_path / f"m{i}.npy", m)
        lines.append(f"x{i}.npy m{i}.npy\n")
    (tmp_path / "calibration.txt").write_text("".join(lines))
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", quantized_dtype="w8a16") == 0
    assert vexa.load_onnx(model=str(path)) == 0
    assert vexa.build(dataset=str(tmp_path / "calibration.txt")) == 0
    assert vexa.init_runtime() == 0
    got = [vexa.inference(inputs=[x, m], data_format="nchw")[0] for x, m in samples]
    vexa.release()
    expect_close(got, want, 0.999)


@pytest.mark.parametrize("level", [2, 3])
@pytest.mark.parametrize("form", list(LIBRARY))
def test_calibration_without_padding_keeps_the_masks(library, form, level, capfd):
    """Calibrated on full-length samples alone, the padding masks still hold their fills."""
    expect_close(library_build(library, form, 14, level, padded=False), library[0][form, 14][1], 0.995)
    assert "no calibration sample fills it" not in capfd.readouterr().err


@pytest.mark.parametrize("algorithm", ["kl_divergence", "mmse"])
def test_histograms_of_infinite_fills_name_the_tensor_and_the_level(library, algorithm):
    """GPT-2 at level 2 sums two finfo(float32).min fills to -inf, which a histogram cannot take;
    level 3 builds."""
    with pytest.raises(ValueError, match=r"The calibration values of '[^']+' reach from -inf to .*"
                                         rf"quantized_algorithm='{algorithm}'.*Set optimization_level=3"):
        library_build(library, "gpt2", 14, 2, quantized_algorithm=algorithm)
    expect_close(library_build(library, "gpt2", 14, 3, quantized_algorithm=algorithm), library[0]["gpt2", 14][1], 0.995)


def test_hybrid_steps_give_the_build_answer_at_level_2(library, tmp_path, monkeypatch):
    """T5 at level 2: the hybrid steps build as the build does, with finite outputs; step 2
    refuses float16 for the layer that holds the fill."""
    models, lists, tests = library
    path, want = models["t5", 14]
    monkeypatch.chdir(tmp_path)
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", optimization_level=2) == 0
    assert vexa.load_onnx(model=path) == 0
    assert vexa.hybrid_quantization_step1(dataset=str(lists[True])) == 0
    vexa.release()
    model = onnx.load("t5_14.model")
    fill_layer = next(n.output[0] for n in model.graph.node if n.op_type == "Mul" and any(
        i.name in n.input and numpy_helper.to_array(i).min() < -1e38 for i in model.graph.initializer))
    for layers, refused in ((None, False), ({fill_layer: "float16"}, True)):
        if layers:
            set_custom_layers("t5_14.quantization.cfg", layers)
        vexa = VEXA()
        assert vexa.config(target_platform="qz0400", optimization_level=2) == 0
        step2 = dict(model_input="t5_14.model", data_input="t5_14.data", model_quantization_cfg="t5_14.quantization.cfg")
        if refused:
            with pytest.raises(ValueError, match=rf"'{fill_layer}: float16' not supported .* holds -3.40282.*-inf"):
                vexa.hybrid_quantization_step2(**step2)
        else:
            assert vexa.hybrid_quantization_step2(**step2) == 0
            assert vexa.init_runtime() == 0
            expect_close([vexa.inference(inputs=[x, m], data_format="nchw")[0] for x, m in tests], want, 0.995)
        vexa.release()


def variant(library, tmp_path, make):
    """A variant's model file and torch's outputs on the test samples."""
    torch.manual_seed(0)
    net = make().eval()
    tests = library[2]
    path = tmp_path / "variant.onnx"
    torch.onnx.export(net, tuple(torch.from_numpy(a) for a in tests[0]), str(path), opset_version=14,
                      input_names=["x", "m"])
    with torch.no_grad():
        return str(path), [net(torch.from_numpy(x), torch.from_numpy(m)).numpy() for x, m in tests]


@pytest.mark.parametrize("dtype", ["int16", "float16"])
def test_a_stretched_softmax_is_warned_with_remedies_that_work(library, tmp_path, monkeypatch, capfd, dtype):
    """A padding mask through a node the range rule does not follow: the warning names the
    tensors to set int16 (or float16) and quantized_hybrid_level=1; each brings the outputs back."""
    path, want = variant(library, tmp_path, lambda: Gpt2(bent=True))
    _, lists, tests = library
    monkeypatch.chdir(tmp_path)
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400") == 0
    assert vexa.load_onnx(model=path) == 0
    assert vexa.hybrid_quantization_step1(dataset=str(lists[True])) == 0
    vexa.release()
    warned = re.findall(r"The scores '[^']+' of uxSoftmaxV13 '[^']+' range over .* Set quantized_hybrid_level=1 in "
                        r"config, or give (.*) int16 \(or float16\) under custom_quantize_layers",
                        capfd.readouterr().err)
    assert len(warned) == 2  # one per layer
    names = [n for w in warned for n in re.findall(r"'([^']+)'", w)]
    assert len(names) == 6 and not any("__" in n for n in names)  # the select, the sum, the softmax output
    set_custom_layers("variant.quantization.cfg", {n: dtype for n in names})
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400") == 0
    assert vexa.hybrid_quantization_step2(model_input="variant.model", data_input="variant.data",
                                          model_quantization_cfg="variant.quantization.cfg") == 0
    assert vexa.init_runtime() == 0
    expect_close([vexa.inference(inputs=[x, m], data_format="nchw")[0] for x, m in tests], want, 0.995)
    vexa.release()
    assert "The scores '" not in capfd.readouterr().err
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", quantized_hybrid_level=1) == 0
    assert vexa.load_onnx(model=path) == 0
    assert vexa.build(dataset=str(lists[True])) == 0
    assert vexa.init_runtime() == 0
    expect_close([vexa.inference(inputs=[x, m], data_format="nchw")[0] for x, m in tests], want, 0.995)
    vexa.release()


def test_a_mask_that_no_calibration_sample_fills_is_warned(library, tmp_path, capfd):
    """1 - m taken in integers hides what the mask holds: calibrated without padding, the
    build warns, naming the mask; calibrated with padded samples, as it says, the build is
    silent and close to torch."""
    path, want = variant(library, tmp_path, lambda: Bert(int_first=True))
    got = {}
    for padded in (False, True):
        vexa = VEXA()
        assert vexa.config(target_platform="qz0400") == 0
        assert vexa.load_onnx(model=path) == 0
        assert vexa.build(dataset=str(library[1][padded])) == 0
        assert vexa.init_runtime() == 0
        got[padded] = [vexa.inference(inputs=[x, m], data_format="nchw")[0] for x, m in library[2]]
        vexa.release()
        err = capfd.readouterr().err
        assert len(re.findall(r"The mask '[^']+' added to the scores of uxSDPAttention '[^']+' is made with a fill of "
                              r"-10000.0 \(the constant '[^']+'\), but no calibration sample fills it: .* "
                              r"Calibrate with samples that mask some positions", err)) == (not padded)
    expect_close(got[True], want, 0.995)
    assert min(cosine(g, w) for g, w in zip(got[False], want)) < 0.995  # the fault it names
