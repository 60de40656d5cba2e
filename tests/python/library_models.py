"""Token models written as the common transformer library writes them (its Llama of 2024 with
the mask compared to 0, eager and as torch exports scaled_dot_product_attention; its Llama of
4.38 with the mask made of two comparisons; GPT-2; BERT with the fills -10000 and
finfo(float32).min; Mistral, Qwen2, Phi-3 and Gemma-2 with their sliding-window masks), with
the samples, calibration lists and comparisons their tests share. Each model takes `input_ids`
and `attention_mask` ([1, L] int64) and gives logits [1, L, V]; llama_mask_input takes the 4-D
mask itself (mask_4d, additive_mask) in place of `attention_mask`."""
import math
from pathlib import Path

import numpy as np
import torch
from torch import nn

from similarity import cosine

VOCAB, D, HEADS, FFN, LAYERS = 1000, 128, 4, 256, 2
HD = D // HEADS


def sharpen(*linears):
    """The sharp scores of trained attention: the query and key weights times 3."""
    with torch.no_grad():
        for linear in linears:
            linear.weight.mul_(3.0)


def sdpa_as_exported(q, k, v, mask):
    """scaled_dot_product_attention as torch's ONNX export writes it: query and transposed key
    each scaled by the root of 1 / sqrt(E), a float mask added (a boolean one made 0 / -inf
    first), Softmax, MatMul."""
    root = torch.sqrt(1.0 / torch.sqrt(torch._shape_as_tensor(q)[-1:].to(torch.float32)))
    if mask.dtype == torch.bool:
        mask = torch.zeros(mask.shape).masked_fill(~mask, float("-inf"))
    return torch.matmul(torch.softmax(torch.matmul(q * root, k.transpose(-2, -1) * root) + mask, dim=-1), v)


# ---- the masks ------------------------------------------------------------------------------

def padding_filled(causal_mask, attention_mask):
    """The library's causal mask [L, L] expanded over the batch, finfo.min where the 0/1 mask
    plus it is 0."""
    min_dtype = torch.finfo(torch.float32).min
    causal_mask = causal_mask[None, None, :, :].expand(attention_mask.shape[0], 1, -1, -1)
    causal_mask = causal_mask.clone()
    mask_length = attention_mask.shape[-1]
    padding_mask = causal_mask[:, :, :, :mask_length] + attention_mask[:, None, None, :]
    padding_mask = padding_mask == 0
    causal_mask[:, :, :, :mask_length] = causal_mask[:, :, :, :mask_length].masked_fill(padding_mask, min_dtype)
    return causal_mask


def llama_mask_2024(attention_mask, length):
    """The library's causal mask since 2024 (Llama, Mistral, Qwen2, Gemma): a triangle of 0 and
    finfo.min plus the 0/1 mask, compared to 0, filled with finfo.min."""
    min_dtype = torch.finfo(torch.float32).min
    cache_position = torch.arange(length)
    causal_mask = torch.full((length, length), fill_value=min_dtype, dtype=torch.float32)
    causal_mask = torch.triu(causal_mask, diagonal=1)
    causal_mask *= torch.arange(length) > cache_position.reshape(-1, 1)
    return padding_filled(causal_mask, attention_mask)


def llama_mask_2025(attention_mask, length, boolean=False):
    """The library's masks since 2025 (its masking functions without vmap): the causal
    comparison of positions times the boolean padding mask; eager attention takes 0 where
    kept and finfo.min elsewhere, the attention function the boolean mask itself, with rows
    that keep nothing made to keep everything (as for torch before 2.5)."""
    cache_position = torch.arange(length)
    kv_arange = torch.arange(length)
    causal_mask = kv_arange <= cache_position.view(-1, 1)
    causal_mask = causal_mask[None, None, :, :].expand(attention_mask.shape[0], -1, -1, -1)
    causal_mask = causal_mask * attention_mask.bool()[:, None, None, :]
    if boolean:
        return causal_mask | torch.all(~causal_mask, dim=-1, keepdim=True)
    return torch.where(causal_mask, torch.tensor(0.0), torch.tensor(torch.finfo(torch.float32).min))


class LlamaMask438(nn.Module):
    """The library's causal mask of early 2024 (4.38): a boolean triangle times finfo.min, the
    positions where both it and the padding mask are 0 filled with finfo.min."""

    def __init__(self, length):
        super().__init__()
        full = torch.full((length, length), fill_value=True, dtype=torch.bool)
        self.register_buffer("causal_mask", torch.triu(full, diagonal=1), persistent=False)

    def forward(self, attention_mask, length):
        min_dtype = torch.finfo(torch.float32).min
        causal_mask = self.causal_mask[None, None, :, :].repeat(attention_mask.shape[0], 1, 1, 1).to(torch.float32)
        causal_mask = causal_mask * min_dtype
        mask_length = attention_mask.shape[-1]
        padding_mask = causal_mask[..., :mask_length].eq(0.0) * attention_mask[:, None, None, :].eq(0.0)
        causal_mask[..., :mask_length] = causal_mask[..., :mask_length].masked_fill(padding_mask, min_dtype)
        return causal_mask[:, :, :length, :length]


# ---- Llama ----------------------------------------------------------------------------------

class RMSNorm(nn.Module):
    def __init__(self, eps=1e-6):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(D))
        self.eps = eps

    def forward(self, x):
        variance = x.to(torch.float32).pow(2).mean(-1, keepdim=True)
        return self.weight * (x * torch.rsqrt(variance + self.eps))


def rotate_half(x):
    return torch.cat((-x[..., x.shape[-1] // 2:], x[..., : x.shape[-1] // 2]), dim=-1)


def llama_mask_max(attention_mask, length):
    """A causal triangle of finfo.min plus the padding fill (1 - m) * finfo.min, clamped back to
    finfo.min (their sum is -inf) with torch.max."""
    min_dtype = torch.finfo(torch.float32).min
    causal = torch.triu(torch.full((length, length), min_dtype), diagonal=1)[None, None]
    padding = (1.0 - attention_mask[:, None, None, :].to(torch.float32)) * min_dtype
    return torch.max(causal + padding, torch.tensor(min_dtype))


def repeat_kv(t, n_rep):
    """Grouped-query attention: each key/value head serves n_rep query heads."""
    b, kv_heads, length, hd = t.shape
    return t[:, :, None, :, :].expand(b, kv_heads, n_rep, length, hd).reshape(b, kv_heads * n_rep, length, hd)


class LlamaLayer(nn.Module):
    def __init__(self, sdpa, kv_heads=HEADS):
        super().__init__()
        self.sdpa, self.kv_heads = sdpa, kv_heads
        self.q_proj, self.k_proj, self.v_proj, self.o_proj = (
            nn.Linear(D, n * HD, bias=False) for n in (HEADS, kv_heads, kv_heads, HEADS))
        self.gate_proj, self.up_proj = nn.Linear(D, FFN, bias=False), nn.Linear(D, FFN, bias=False)
        self.down_proj = nn.Linear(FFN, D, bias=False)
        self.input_layernorm, self.post_attention_layernorm = RMSNorm(), RMSNorm()
        sharpen(self.q_proj, self.k_proj)

    def forward(self, x, cos, sin, mask):
        b, length, _ = x.shape
        h = self.input_layernorm(x)
        q = self.q_proj(h).view(b, length, HEADS, HD).transpose(1, 2)
        k, v = (p(h).view(b, length, self.kv_heads, HD).transpose(1, 2) for p in (self.k_proj, self.v_proj))
        q, k = q * cos + rotate_half(q) * sin, k * cos + rotate_half(k) * sin
        if self.kv_heads != HEADS:
            k, v = repeat_kv(k, HEADS // self.kv_heads), repeat_kv(v, HEADS // self.kv_heads)
        causal_mask = mask[:, :, :, : k.shape[-2]]
        if self.sdpa:
            a = sdpa_as_exported(q, k, v, causal_mask)
        else:
            w = torch.matmul(q, k.transpose(2, 3)) / math.sqrt(HD) + causal_mask
            a = torch.matmul(nn.functional.softmax(w, dim=-1, dtype=torch.float32).to(q.dtype), v)
        x = x + self.o_proj(a.transpose(1, 2).contiguous().reshape(b, length, D))
        h = self.post_attention_layernorm(x)
        return x + self.down_proj(nn.functional.silu(self.gate_proj(h)) * self.up_proj(h))


class Llama(nn.Module):
    """`mask`: "2024" (compared to 0), "438" (two comparisons), "2025" (boolean, made 0 /
    finfo.min for eager attention) or "max" (the fills' sum clamped with torch.max); `sdpa`: the
    attention as torch exports scaled_dot_product_attention; `kv_heads`: grouped-query attention
    with fewer key/value heads."""

    def __init__(self, length, mask="2024", sdpa=False, kv_heads=HEADS):
        super().__init__()
        self.length, self.mask = length, mask
        self.embed_tokens = nn.Embedding(VOCAB, D)
        self.layers = nn.ModuleList([LlamaLayer(sdpa, kv_heads) for _ in range(LAYERS)])
        self.norm = RMSNorm()
        self.lm_head = nn.Linear(D, VOCAB, bias=False)
        self.mask438 = LlamaMask438(length) if mask == "438" else None
        self.register_buffer("inv_freq", 1.0 / (10000 ** (torch.arange(0, HD, 2).float() / HD)), persistent=False)

    def forward(self, input_ids, attention_mask):
        x, cos, sin = self.embed(input_ids)
        length = x.shape[1]
        if self.mask == "2024":
            mask = llama_mask_2024(attention_mask, length)
        elif self.mask == "2025":
            mask = llama_mask_2025(attention_mask, length, boolean=self.layers[0].sdpa)
        elif self.mask == "max":
            mask = llama_mask_max(attention_mask, length)
        else:
            mask = self.mask438(attention_mask, length)
        return self.decode(x, cos, sin, mask)

    def embed(self, input_ids):
        """The embeddings and the rotary cos and sin."""
        x = self.embed_tokens(input_ids)
        position_ids = torch.arange(x.shape[1])[None]
        freqs = (self.inv_freq[None, :, None].float() @ position_ids[:, None, :].float()).transpose(1, 2)
        emb = torch.cat((freqs, freqs), dim=-1)
        return x, emb.cos()[:, None], emb.sin()[:, None]

    def decode(self, x, cos, sin, mask):
        for layer in self.layers:
            x = layer(x, cos, sin, mask)
        return self.lm_head(self.norm(x))


class LlamaMaskInput(Llama):
    """Llama fed its 4-D additive mask (B, 1, L, L) as a float input, as the library's models
    take a mask made beforehand: 0 where kept, finfo(float32).min elsewhere (mask_4d)."""

    def forward(self, input_ids, attention_mask_4d):
        return self.decode(*self.embed(input_ids), attention_mask_4d)


def mask_4d(attention_mask, length):
    """The library's 4-D mask of a [1, length] 0/1 mask, as numpy."""
    return llama_mask_2024(torch.from_numpy(np.asarray(attention_mask)), length).numpy()


def additive_mask(attention_mask):
    """The causal and padding mask of a [B, L] 0/1 mask as (B, 1, L, L) float32: 0 where a query
    sees a key, finfo(float32).min elsewhere."""
    length = attention_mask.shape[-1]
    seen = np.tril(np.ones((length, length), bool))[None, None] & (attention_mask[:, None, None, :] == 1)
    return np.where(seen, 0.0, np.finfo(np.float32).min).astype(np.float32)


# ---- GPT-2 and BERT -------------------------------------------------------------------------

class Gpt2(nn.Module):
    """GPT-2: where(causal buffer, w, finfo.min) plus (1 - m) * finfo.min."""

    def __init__(self, length):
        super().__init__()
        self.wte, self.wpe = nn.Embedding(VOCAB, D), nn.Embedding(length, D)
        self.register_buffer("bias", torch.tril(torch.ones((length, length), dtype=torch.bool)).view(1, 1, length, length))
        self.c_attn = nn.ModuleList([nn.Linear(D, 3 * D) for _ in range(LAYERS)])
        self.c_proj = nn.ModuleList([nn.Linear(D, D) for _ in range(LAYERS)])
        self.ln = nn.ModuleList([nn.LayerNorm(D) for _ in range(LAYERS + 1)])
        self.lm_head = nn.Linear(D, VOCAB, bias=False)
        with torch.no_grad():
            for c in self.c_attn:
                c.weight[: 2 * D].mul_(3.0)

    def forward(self, input_ids, attention_mask):
        length = input_ids.shape[-1]
        x = self.wte(input_ids) + self.wpe(torch.arange(length)[None])
        attention_mask = attention_mask.view(1, -1)[:, None, None, :].to(dtype=x.dtype)
        attention_mask = (1.0 - attention_mask) * torch.finfo(x.dtype).min
        split = lambda t: t.view(1, length, HEADS, HD).permute(0, 2, 1, 3)  # noqa: E731
        for c_attn, c_proj, ln in zip(self.c_attn, self.c_proj, self.ln):
            query, key, value = (split(t) for t in c_attn(ln(x)).split(D, dim=2))
            w = torch.matmul(query, key.transpose(-1, -2)) / torch.full([], value.size(-1) ** 0.5, dtype=x.dtype)
            mask_value = torch.full([], torch.finfo(w.dtype).min, dtype=w.dtype)
            w = torch.where(self.bias[:, :, :length, :length], w, mask_value) + attention_mask
            a = torch.matmul(nn.functional.softmax(w, dim=-1), value)
            x = x + c_proj(a.permute(0, 2, 1, 3).reshape(1, length, D))
        return self.lm_head(self.ln[-1](x))


class Bert(nn.Module):
    """BERT: one extended mask (1 - m) * fill for every layer (`fill`: "finfo" for
    finfo(float32).min, as the library writes it since 2022, or "-10000" as before)."""

    def __init__(self, length, fill="finfo"):
        super().__init__()
        self.fill = torch.finfo(torch.float32).min if fill == "finfo" else -10000.0
        self.word, self.position = nn.Embedding(VOCAB, D), nn.Embedding(length, D)
        self.ln = nn.LayerNorm(D)
        self.qkvo = nn.ModuleList([nn.ModuleList(nn.Linear(D, D) for _ in range(4)) for _ in range(LAYERS)])
        self.norms = nn.ModuleList([nn.LayerNorm(D) for _ in range(LAYERS)])
        self.head = nn.Linear(D, VOCAB)
        sharpen(*(linear for q, k, _, _ in self.qkvo for linear in (q, k)))

    def forward(self, input_ids, attention_mask):
        length = input_ids.shape[-1]
        x = self.ln(self.word(input_ids) + self.position(torch.arange(length)[None]))
        ext = (1.0 - attention_mask[:, None, None, :].to(dtype=x.dtype)) * self.fill
        heads = lambda t: t.view(1, length, HEADS, HD).permute(0, 2, 1, 3)  # noqa: E731
        for (q, k, v, o), norm in zip(self.qkvo, self.norms):
            s = torch.matmul(heads(q(x)), heads(k(x)).transpose(-1, -2)) / math.sqrt(HD)
            p = nn.functional.softmax(s + ext, dim=-1)
            x = norm(x + o(torch.matmul(p, heads(v(x))).permute(0, 2, 1, 3).reshape(1, length, D)))
        return self.head(x)


# name: (class, keywords)
FORMS = {
    "llama_2024": (Llama, {"mask": "2024"}),
    "llama_2024_sdpa": (Llama, {"mask": "2024", "sdpa": True}),
    "llama_438": (Llama, {"mask": "438"}),
    "llama_2025": (Llama, {"mask": "2025"}),
    "llama_2025_sdpa": (Llama, {"mask": "2025", "sdpa": True}),
    "llama_max_gqa2": (Llama, {"mask": "max", "kv_heads": 2}),
    "llama_max": (Llama, {"mask": "max"}),
    "gpt2": (Gpt2, {}),
    "bert_finfo": (Bert, {"fill": "finfo"}),
    "bert_10000": (Bert, {"fill": "-10000"}),
    "llama_mask_input": (LlamaMaskInput, {}),
}


def make(form, length, seed=0):
    torch.manual_seed(seed)
    cls, keywords = FORMS[form]
    return cls(length, **keywords).eval()


# ---- samples, calibration lists, exports, comparison ----------------------------------------

def token_sample(rng, length, real, side="right"):
    """input_ids and attention_mask ([1, length] int64) with `real` tokens, padded on `side`."""
    ids = rng.integers(0, VOCAB, (1, length)).astype(np.int64)
    mask = np.zeros((1, length), np.int64)
    if side == "right":
        mask[0, :real] = 1
    else:
        mask[0, length - real:] = 1
    return ids, mask


def calibration_list(folder, rng, length, count, padded=True, name="calibration", side="right"):
    """A list of `count` samples (padded on `side` to 1..length real tokens, or none padded)
    in `folder`; returns its path."""
    folder = Path(folder)
    lines = []
    for i in range(count):
        real = int(rng.integers(1, length + 1)) if padded else length
        ids, mask = token_sample(rng, length, real, side)
        np.save(folder / f"{name}_ids{i}.npy", ids)
        np.save(folder / f"{name}_mask{i}.npy", mask)
        lines.append(f"{name}_ids{i}.npy {name}_mask{i}.npy\n")
    path = folder / f"{name}.txt"
    path.write_text("".join(lines))
    return path


def export(net, path, length, opset=14):
    ids, mask = (torch.from_numpy(a) for a in token_sample(np.random.default_rng(0), length, length))
    torch.onnx.export(net, (ids, mask), str(path), opset_version=opset, input_names=["input_ids", "attention_mask"],
                      output_names=["logits"])
    return str(path)


def reference(net, samples):
    with torch.no_grad():
        return [net(torch.from_numpy(ids), torch.from_numpy(mask)).numpy() for ids, mask in samples]


def kept_cosine(got, want, mask):
    """The cosine of the logits at the real tokens (the positions that count)."""
    keep = np.asarray(mask).reshape(-1).astype(bool)
    return cosine(np.asarray(got).reshape(-1, VOCAB)[keep], np.asarray(want).reshape(-1, VOCAB)[keep])


# ---- T5's encoder ---------------------------------------------------------------------------

def t5_buckets(length, buckets=32, max_distance=128):
    """The library's bidirectional relative position buckets of a length x length attention."""
    rel = torch.arange(length)[None, :] - torch.arange(length)[:, None]
    half = buckets // 2
    out = (rel > 0).to(torch.long) * half
    rel = torch.abs(rel)
    exact = half // 2
    large = exact + (torch.log(rel.float() / exact) / math.log(max_distance / exact) * (half - exact)).to(torch.long)
    large = torch.min(large, torch.full_like(large, half - 1))
    return out + torch.where(rel < exact, rel, large)


class T5Layer(nn.Module):
    def __init__(self):
        super().__init__()
        self.q, self.k, self.v, self.o = (nn.Linear(D, D, bias=False) for _ in range(4))
        self.wi, self.wo = nn.Linear(D, FFN, bias=False), nn.Linear(FFN, D, bias=False)
        self.attn_norm, self.ff_norm = RMSNorm(), RMSNorm()
        with torch.no_grad():  # the library's initialisation (factor 1)
            nn.init.normal_(self.q.weight, std=(D * HD) ** -0.5)
            for p in (self.k, self.v):
                nn.init.normal_(p.weight, std=D ** -0.5)
            nn.init.normal_(self.o.weight, std=(HEADS * HD) ** -0.5)
            nn.init.normal_(self.wi.weight, std=D ** -0.5)
            nn.init.normal_(self.wo.weight, std=FFN ** -0.5)

    def forward(self, x, position_bias):
        b, length, _ = x.shape
        heads = lambda t: t.view(b, -1, HEADS, HD).transpose(1, 2)  # noqa: E731
        h = self.attn_norm(x)
        scores = torch.matmul(heads(self.q(h)), heads(self.k(h)).transpose(3, 2))  # no scaling
        scores += position_bias
        p = nn.functional.softmax(scores.float(), dim=-1).type_as(scores)
        x = x + self.o(torch.matmul(p, heads(self.v(h))).transpose(1, 2).contiguous().view(b, -1, D))
        return x + self.wo(nn.functional.relu(self.wi(self.ff_norm(x))))


class T5Encoder(nn.Module):
    """T5's encoder: a relative position bias of buckets, to which the padding mask
    (1 - m) * finfo.min is added once, the sum added to every layer's unscaled scores."""

    def __init__(self, length):
        super().__init__()
        self.embed_tokens = nn.Embedding(VOCAB, D)
        self.relative_attention_bias = nn.Embedding(32, HEADS)
        self.layers = nn.ModuleList([T5Layer() for _ in range(LAYERS)])
        self.final_norm = RMSNorm()
        self.lm_head = nn.Linear(D, VOCAB, bias=False)
        self.register_buffer("buckets", t5_buckets(length), persistent=False)
        with torch.no_grad():
            nn.init.normal_(self.relative_attention_bias.weight, std=D ** -0.5)

    def forward(self, input_ids, attention_mask):
        x = self.embed_tokens(input_ids)
        ext = (1.0 - attention_mask[:, None, None, :].to(x.dtype)) * torch.finfo(x.dtype).min
        position_bias = self.relative_attention_bias(self.buckets).permute([2, 0, 1]).unsqueeze(0) + ext
        for layer in self.layers:
            x = layer(x, position_bias)
        return self.lm_head(self.final_norm(x))


FORMS["t5_encoder"] = (T5Encoder, {})


# ---- DistilBERT -----------------------------------------------------------------------------

class DistilBert(nn.Module):
    """DistilBERT: the query scaled, the scores filled with finfo.min where the 0/1 mask, viewed
    as [1, 1, 1, L] and expanded over them, is 0."""

    def __init__(self, length):
        super().__init__()
        self.word, self.position = nn.Embedding(VOCAB, D), nn.Embedding(length, D)
        self.ln = nn.LayerNorm(D, eps=1e-12)
        self.qkvo = nn.ModuleList([nn.ModuleList(nn.Linear(D, D) for _ in range(4)) for _ in range(LAYERS)])
        self.ffn = nn.ModuleList([nn.Sequential(nn.Linear(D, FFN), nn.GELU(), nn.Linear(FFN, D)) for _ in range(LAYERS)])
        self.sa_ln = nn.ModuleList([nn.LayerNorm(D, eps=1e-12) for _ in range(LAYERS)])
        self.out_ln = nn.ModuleList([nn.LayerNorm(D, eps=1e-12) for _ in range(LAYERS)])
        self.head = nn.Linear(D, VOCAB)
        sharpen(*(linear for q, k, _, _ in self.qkvo for linear in (q, k)))

    def forward(self, input_ids, attention_mask):
        bs, length = input_ids.shape
        x = self.ln(self.word(input_ids) + self.position(torch.arange(length)[None]))
        heads = lambda t: t.view(bs, -1, HEADS, HD).transpose(1, 2)  # noqa: E731
        for (q, k, v, o), ffn, sa_ln, out_ln in zip(self.qkvo, self.ffn, self.sa_ln, self.out_ln):
            scores = torch.matmul(heads(q(x)) / math.sqrt(HD), heads(k(x)).transpose(2, 3))
            mask = (attention_mask == 0).view(bs, 1, 1, length).expand_as(scores)
            scores = scores.masked_fill(mask, torch.tensor(torch.finfo(scores.dtype).min))
            a = torch.matmul(nn.functional.softmax(scores, dim=-1), heads(v(x)))
            x = sa_ln(o(a.transpose(1, 2).contiguous().view(bs, -1, D)) + x)
            x = out_ln(ffn(x) + x)
        return self.head(x)


FORMS["distilbert"] = (DistilBert, {})


# ---- Mistral, Qwen2, Phi-3 and Gemma-2 ------------------------------------------------------

def sliding_mask_2024(attention_mask, length, sliding_window=None):
    """The causal mask of Mistral, Qwen2 and Phi-3 (the library's of late 2024): the triangle of
    finfo.min, widened by the positions that a sliding window leaves behind, plus the 0/1 mask,
    compared to 0, filled with finfo.min."""
    min_dtype = torch.finfo(torch.float32).min
    cache_position = torch.arange(length)
    causal_mask = torch.full((length, length), fill_value=min_dtype, dtype=torch.float32)
    diagonal_attend_mask = torch.arange(length) > cache_position.reshape(-1, 1)
    if sliding_window is not None:
        sliding_attend_mask = torch.arange(length) <= (cache_position.reshape(-1, 1) - sliding_window)
        # The library's `|=`; torch 1.13 exports no bitwise_or, and on booleans it is Or.
        diagonal_attend_mask = torch.logical_or(diagonal_attend_mask, sliding_attend_mask)
    causal_mask *= diagonal_attend_mask
    return padding_filled(causal_mask, attention_mask)


def rotary(length, theta):
    inv_freq = 1.0 / (theta ** (torch.arange(0, HD, 2).float() / HD))
    freqs = (inv_freq[None, :, None] @ torch.arange(length)[None, None, :].float()).transpose(1, 2)
    emb = torch.cat((freqs, freqs), dim=-1)
    return emb.cos()[:, None], emb.sin()[:, None]


class GemmaRMSNorm(nn.Module):
    """Gemma's RMSNorm: computed in float32, scaled by 1 + weight (the weight starts at 0)."""

    def __init__(self, eps=1e-6):
        super().__init__()
        self.eps = eps
        self.weight = nn.Parameter(torch.zeros(D))

    def forward(self, x):
        output = x.float() * torch.rsqrt(x.float().pow(2).mean(-1, keepdim=True) + self.eps)
        return (output * (1.0 + self.weight.float())).type_as(x)


class DecoderLayer(nn.Module):
    """One layer of `family`: "mistral" (grouped-query attention), "qwen2" (biases on q, k and
    v), "phi3" (one projection for q, k and v and one for gate and up) or "gemma2" (norms before
    and after attention and MLP, scores scaled by query_pre_attn_scalar and soft-capped, GELU;
    `sliding`: its sliding-window layers mask the positions the window leaves behind)."""

    def __init__(self, family, kv_heads, sliding=None):
        super().__init__()
        self.family, self.kv_heads, self.sliding = family, kv_heads, sliding
        q, kv = HEADS * HD, kv_heads * HD
        if family == "phi3":
            self.qkv_proj = nn.Linear(D, q + 2 * kv, bias=False)
            self.gate_up_proj = nn.Linear(D, 2 * FFN, bias=False)
            sharpen_rows = self.qkv_proj
        else:
            bias = family == "qwen2"
            self.q_proj, self.k_proj, self.v_proj = (nn.Linear(D, n, bias=bias) for n in (q, kv, kv))
            self.gate_proj, self.up_proj = nn.Linear(D, FFN, bias=False), nn.Linear(D, FFN, bias=False)
            sharpen_rows = None
        self.o_proj = nn.Linear(q, D, bias=False)
        self.down_proj = nn.Linear(FFN, D, bias=False)
        norm = GemmaRMSNorm if family == "gemma2" else RMSNorm
        self.input_layernorm, self.post_attention_layernorm = norm(), norm()
        if family == "gemma2":
            self.pre_feedforward_layernorm, self.post_feedforward_layernorm = norm(), norm()
        if sharpen_rows is None:
            sharpen(self.q_proj, self.k_proj)
        else:
            with torch.no_grad():
                sharpen_rows.weight[: q + kv].mul_(3.0)

    def attention(self, h, cos, sin, mask):
        b, length, _ = h.shape
        if self.family == "phi3":
            qkv = self.qkv_proj(h)
            query_pos = HEADS * HD
            q = qkv[..., :query_pos]
            k = qkv[..., query_pos: query_pos + self.kv_heads * HD]
            v = qkv[..., query_pos + self.kv_heads * HD:]
        else:
            q, k, v = self.q_proj(h), self.k_proj(h), self.v_proj(h)
        q = q.view(b, length, -1, HD).transpose(1, 2)
        k, v = (t.view(b, length, -1, HD).transpose(1, 2) for t in (k, v))
        q, k = q * cos + rotate_half(q) * sin, k * cos + rotate_half(k) * sin
        k, v = repeat_kv(k, HEADS // self.kv_heads), repeat_kv(v, HEADS // self.kv_heads)
        if self.family == "gemma2":
            if self.sliding is not None:
                min_dtype = torch.finfo(h.dtype).min
                sliding_window_mask = torch.tril(torch.ones_like(mask, dtype=torch.bool), diagonal=-self.sliding)
                # The library's fill is the number itself, which torch 1.13 exports as a double.
                mask = torch.where(sliding_window_mask, torch.tensor(min_dtype), mask)
            w = torch.matmul(q, k.transpose(2, 3)) * HD ** -0.5
            w = torch.tanh(w / 50.0) * 50.0
        else:
            w = torch.matmul(q, k.transpose(2, 3)) / math.sqrt(HD)
        w = w + mask[:, :, :, : k.shape[-2]]
        a = torch.matmul(nn.functional.softmax(w, dim=-1, dtype=torch.float32).to(q.dtype), v)
        return self.o_proj(a.transpose(1, 2).contiguous().reshape(b, length, -1))

    def mlp(self, h):
        if self.family == "phi3":
            gate, up_states = self.gate_up_proj(h).chunk(2, dim=-1)
            return self.down_proj(up_states * nn.functional.silu(gate))
        act = (lambda t: nn.functional.gelu(t, approximate="tanh")) if self.family == "gemma2" else nn.functional.silu
        return self.down_proj(act(self.gate_proj(h)) * self.up_proj(h))

    def forward(self, x, cos, sin, mask):
        if self.family == "gemma2":
            x = x + self.post_attention_layernorm(self.attention(self.input_layernorm(x), cos, sin, mask))
            return x + self.post_feedforward_layernorm(self.mlp(self.pre_feedforward_layernorm(x)))
        x = x + self.attention(self.input_layernorm(x), cos, sin, mask)
        return x + self.mlp(self.post_attention_layernorm(x))


class Decoder(nn.Module):
    """Mistral (grouped-query attention, a sliding window), Qwen2 (its biases, a rotary base of
    10^6, no window), Phi-3 (a sliding window) and Gemma-2 (the embedding scaled by sqrt(D),
    every other layer in a sliding window, the logits soft-capped), each with the mask of
    sliding_mask_2024."""

    def __init__(self, length, family, kv_heads=2, window=None):
        super().__init__()
        self.family = family
        self.window = None if family == "gemma2" else window
        self.theta = 1e6 if family == "qwen2" else 10000.0
        self.embed_tokens = nn.Embedding(VOCAB, D)
        self.layers = nn.ModuleList([
            DecoderLayer(family, kv_heads, window if family == "gemma2" and i % 2 == 0 else None)
            for i in range(LAYERS)])
        self.norm = GemmaRMSNorm() if family == "gemma2" else RMSNorm()
        self.lm_head = nn.Linear(D, VOCAB, bias=False)

    def forward(self, input_ids, attention_mask):
        x = self.embed_tokens(input_ids)
        length = x.shape[1]
        if self.family == "gemma2":
            x = x * torch.tensor(D ** 0.5, dtype=x.dtype)
        cos, sin = rotary(length, self.theta)
        mask = sliding_mask_2024(attention_mask, length, self.window)
        for layer in self.layers:
            x = layer(x, cos, sin, mask)
        logits = self.lm_head(self.norm(x))
        if self.family == "gemma2":
            logits = torch.tanh(logits / 30.0) * 30.0
        return logits


FORMS["mistral"] = (Decoder, {"family": "mistral", "window": 24})
FORMS["qwen2"] = (Decoder, {"family": "qwen2"})
FORMS["phi3"] = (Decoder, {"family": "phi3", "window": 24})
FORMS["gemma2"] = (Decoder, {"family": "gemma2", "kv_heads": 2, "window": 16})
