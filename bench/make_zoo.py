#!/usr/bin/python3
"""Writes the benchmark model zoo: real PyTorch exports of torchvision architectures and of small
sequence models, at batch 1, in eval mode, with seeded random weights (weights=None: nothing is
downloaded). Each model is exported at torch's default opset and, where that differs, at opset 17
as MODEL_opsetN.onnx. BatchNorm statistics are gathered from seeded random batches and BatchNorm,
LayerNorm and bias parameters get seeded non-trivial values, so that quantisation errors show.
Next to each model goes MODEL.json with the weight bytes and the largest set of activations alive
at once when the nodes run in order.

Needs Debian's python3-torch and python3-torchvision (see the README's benchmark section).

usage: make_zoo.py OUT_DIR [MODEL ...]     (default: every model; MODEL without the opset suffix)
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper, shape_inference

import torch
import torchvision
from torch.onnx import _constants

DEFAULT_OPSET = _constants.ONNX_DEFAULT_OPSET
OPSETS = sorted({DEFAULT_OPSET, 17})
IMAGE = (1, 3, 224, 224)


class TextEncoder(torch.nn.Module):
    """Two transformer encoder layers over embedded tokens; `pad` (1 where a position is padding)
    becomes the key padding mask inside the graph."""

    def __init__(self, dim=64, heads=4, ff=128, layers=2, classes=10):
        super().__init__()
        layer = torch.nn.TransformerEncoderLayer(dim, heads, ff, dropout=0.0, batch_first=True)
        self.encoder = torch.nn.TransformerEncoder(layer, layers, enable_nested_tensor=False)
        self.head = torch.nn.Linear(dim, classes)

    def forward(self, x, pad):
        y = self.encoder(x, src_key_padding_mask=pad > 0.5)
        return self.head(y.mean(dim=1))


class Recurrent(torch.nn.Module):
    """One recurrent layer (LSTM or GRU) over a sequence, its last step classified."""

    def __init__(self, kind, features=32, hidden=64, classes=10):
        super().__init__()
        self.rnn = getattr(torch.nn, kind)(features, hidden, batch_first=True)
        self.head = torch.nn.Linear(hidden, classes)

    def forward(self, x):
        y, _ = self.rnn(x)
        return self.head(y[:, -1])


class BiRecurrent(torch.nn.Module):
    """A bidirectional recurrent stack (LSTM or GRU) over a sequence, every step projected."""

    def __init__(self, kind, features=64, hidden=128, layers=2, classes=32):
        super().__init__()
        self.rnn = getattr(torch.nn, kind)(features, hidden, layers, batch_first=True, bidirectional=True)
        self.head = torch.nn.Linear(2 * hidden, classes)

    def forward(self, x):
        y, _ = self.rnn(x)
        return self.head(y)


class EinsumAttention(torch.nn.Module):
    """Transformer encoder layers whose attention is written with torch.einsum on [batch,
    heads, tokens, head dim] queries, keys and values."""

    def __init__(self, tokens, dim, heads, layers=2):
        super().__init__()
        self.tokens, self.heads, self.hd = tokens, heads, dim // heads
        self.qkv = torch.nn.ModuleList(torch.nn.Linear(dim, 3 * dim) for _ in range(layers))
        self.proj = torch.nn.ModuleList(torch.nn.Linear(dim, dim) for _ in range(layers))
        self.norm = torch.nn.ModuleList(torch.nn.LayerNorm(dim) for _ in range(layers))
        self.mlp = torch.nn.ModuleList(
            torch.nn.Sequential(torch.nn.LayerNorm(dim), torch.nn.Linear(dim, 2 * dim), torch.nn.GELU(),
                                torch.nn.Linear(2 * dim, dim)) for _ in range(layers))

    def forward(self, x):
        b = x.shape[0]
        for qkv, proj, norm, mlp in zip(self.qkv, self.proj, self.norm, self.mlp):
            t = qkv(norm(x)).reshape(b, self.tokens, 3, self.heads, self.hd).permute(2, 0, 3, 1, 4)
            s = torch.einsum("bhid,bhjd->bhij", t[0], t[1]) * self.hd ** -0.5
            o = torch.einsum("bhij,bhjd->bhid", s.softmax(dim=-1), t[2])
            x = x + proj(o.permute(0, 2, 1, 3).reshape(b, self.tokens, self.heads * self.hd))
            x = x + mlp(x)
        return x


class PartitionAttention(torch.nn.Module):
    """MaxViT's block or grid attention on [batch, channels, height, width]: the image cut into
    windows of p x p pixels (or a p x p grid of pixels far apart), einsum attention with a
    relative position bias inside each, an MLP, and the pixels put back."""

    def __init__(self, dim, heads, size, p, grid):
        super().__init__()
        self.dim, self.heads, self.hd, self.size, self.p, self.grid = dim, heads, dim // heads, size, p, grid
        self.norm1, self.norm2 = torch.nn.LayerNorm(dim), torch.nn.LayerNorm(dim)
        self.qkv, self.proj = torch.nn.Linear(dim, 3 * dim), torch.nn.Linear(dim, dim)
        self.bias = torch.nn.Parameter(0.1 * torch.randn(heads, p * p, p * p))
        self.mlp = torch.nn.Sequential(torch.nn.Linear(dim, 2 * dim), torch.nn.GELU(), torch.nn.Linear(2 * dim, dim))

    def forward(self, x):
        b, c, p, n = x.shape[0], self.dim, self.p, self.size // self.p
        if self.grid:
            x = x.reshape(b, c, p, n, p, n).permute(0, 3, 5, 2, 4, 1)
        else:
            x = x.reshape(b, c, n, p, n, p).permute(0, 2, 4, 3, 5, 1)
        x = x.reshape(b, n * n, p * p, c)
        t = self.qkv(self.norm1(x)).reshape(b, n * n, p * p, 3, self.heads, self.hd).permute(3, 0, 1, 4, 2, 5)
        s = torch.einsum("bghid,bghjd->bghij", t[0], t[1]) * self.hd ** -0.5 + self.bias
        o = torch.einsum("bghij,bghjd->bghid", s.softmax(dim=-1), t[2])
        x = x + self.proj(o.permute(0, 1, 3, 2, 4).reshape(b, n * n, p * p, c))
        x = x + self.mlp(self.norm2(x))
        x = x.reshape(b, n, n, p, p, c)
        x = x.permute(0, 5, 3, 1, 4, 2) if self.grid else x.permute(0, 5, 1, 3, 2, 4)
        return x.reshape(b, c, self.size, self.size)


class MaxVitStyle(torch.nn.Module):
    """A small MaxViT-like network: a strided stem, then per stage an inverted-residual
    convolution and block and grid attention (windows of 7 x 7), pooled and classified."""

    def __init__(self, dims=(64, 128), heads=(2, 4), image=112, classes=10):
        super().__init__()
        layers = [torch.nn.Conv2d(3, dims[0], 3, 2, 1), torch.nn.BatchNorm2d(dims[0]), torch.nn.GELU()]
        size, prev = image // 2, dims[0]
        for dim, h in zip(dims, heads):
            stride = 1 if dim == prev else 2
            size //= stride
            layers += [torch.nn.Conv2d(prev, 4 * dim, 1), torch.nn.BatchNorm2d(4 * dim), torch.nn.GELU(),
                       torch.nn.Conv2d(4 * dim, 4 * dim, 3, stride, 1, groups=4 * dim), torch.nn.BatchNorm2d(4 * dim),
                       torch.nn.GELU(), torch.nn.Conv2d(4 * dim, dim, 1),
                       PartitionAttention(dim, h, size, 7, False), PartitionAttention(dim, h, size, 7, True)]
            prev = dim
        self.body = torch.nn.Sequential(*layers)
        self.head = torch.nn.Linear(prev, classes)

    def forward(self, x):
        return self.head(self.body(x).mean(dim=(2, 3)))


class ConformerBlock(torch.nn.Module):
    """One conformer block on [batch, time, features]: half feed-forward, self-attention,
    the convolution module (pointwise, GLU, depthwise of kernel 31, BatchNorm, SiLU,
    pointwise), half feed-forward, LayerNorm."""

    def __init__(self, dim=144, heads=4, kernel=31):
        super().__init__()

        def ff():
            return torch.nn.Sequential(torch.nn.LayerNorm(dim), torch.nn.Linear(dim, 4 * dim), torch.nn.SiLU(),
                                       torch.nn.Linear(4 * dim, dim))

        self.ff1, self.ff2 = ff(), ff()
        self.attn_norm = torch.nn.LayerNorm(dim)
        self.attn = torch.nn.MultiheadAttention(dim, heads, batch_first=True)
        self.conv_norm = torch.nn.LayerNorm(dim)
        self.pw1 = torch.nn.Conv1d(dim, 2 * dim, 1)
        self.dw = torch.nn.Conv1d(dim, dim, kernel, padding=kernel // 2, groups=dim)
        self.bn = torch.nn.BatchNorm1d(dim)
        self.pw2 = torch.nn.Conv1d(dim, dim, 1)
        self.out_norm = torch.nn.LayerNorm(dim)

    def forward(self, x):
        x = x + 0.5 * self.ff1(x)
        y = self.attn_norm(x)
        x = x + self.attn(y, y, y, need_weights=False)[0]
        y = torch.nn.functional.glu(self.pw1(self.conv_norm(x).transpose(1, 2)), dim=1)
        y = self.pw2(torch.nn.functional.silu(self.bn(self.dw(y))))
        x = x + y.transpose(1, 2)
        x = x + 0.5 * self.ff2(x)
        return self.out_norm(x)


class NormUNet(torch.nn.Module):
    """A small UNet whose convolutions are followed by GroupNorm (8 groups) or InstanceNorm
    (affine) and SiLU: two levels down by strided convolution, up by nearest resizing, with
    the skips concatenated."""

    def __init__(self, norm, width=32, classes=4):
        super().__init__()

        def block(i, o, stride=1):
            n = torch.nn.GroupNorm(8, o) if norm == "group" else torch.nn.InstanceNorm2d(o, affine=True)
            return torch.nn.Sequential(torch.nn.Conv2d(i, o, 3, stride, 1), n, torch.nn.SiLU())

        w = width
        self.enc0, self.enc1, self.enc2 = block(3, w), block(w, 2 * w, 2), block(2 * w, 4 * w, 2)
        self.mid = block(4 * w, 4 * w)
        self.dec1, self.dec0 = block(6 * w, 2 * w), block(3 * w, w)
        self.up = torch.nn.Upsample(scale_factor=2, mode="nearest")
        self.out = torch.nn.Conv2d(w, classes, 1)

    def forward(self, x):
        e0 = self.enc0(x)
        e1 = self.enc1(e0)
        m = self.mid(self.enc2(e1))
        d1 = self.dec1(torch.cat([self.up(m), e1], dim=1))
        return self.out(self.dec0(torch.cat([self.up(d1), e0], dim=1)))


class AudioConv1d(torch.nn.Module):
    """A 1-D convolution network over audio feature frames (80 bins): Conv1d stacks with
    strides and dilations, BatchNorm and ReLU, a per-frame classifier."""

    def __init__(self, bins=80, width=256, classes=32):
        super().__init__()

        def conv(i, o, k, stride=1, dilation=1):
            return [torch.nn.Conv1d(i, o, k, stride, dilation * (k - 1) // 2, dilation), torch.nn.BatchNorm1d(o),
                    torch.nn.ReLU()]

        self.net = torch.nn.Sequential(*conv(bins, width, 5, 2), *conv(width, width, 3, 1, 2),
                                       *conv(width, width, 3, 1, 4), *conv(width, 2 * width, 3, 2),
                                       *conv(2 * width, 2 * width, 3, 1, 2), *conv(2 * width, width, 1),
                                       torch.nn.Conv1d(width, classes, 1))

    def forward(self, x):
        return self.net(x)


class ESPCN(torch.nn.Module):
    """Sub-pixel super-resolution (x3) of one channel: 5x5 and 3x3 convolutions with tanh, then
    DepthToSpace."""

    def __init__(self, scale=3):
        super().__init__()
        self.body = torch.nn.Sequential(torch.nn.Conv2d(1, 64, 5, 1, 2), torch.nn.Tanh(),
                                        torch.nn.Conv2d(64, 32, 3, 1, 1), torch.nn.Tanh(),
                                        torch.nn.Conv2d(32, scale * scale, 3, 1, 1))
        self.shuffle = torch.nn.PixelShuffle(scale)

    def forward(self, x):
        return self.shuffle(self.body(x))


class Segmenter(torch.nn.Module):
    """A torchvision segmentation model with its main output alone (the models return a dict)."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, x):
        return self.model(x)["out"]


def deeplabv3():
    # weights_backbone=None: the backbone's ImageNet weights would be downloaded otherwise
    return Segmenter(torchvision.models.segmentation.deeplabv3_mobilenet_v3_large(weights=None, weights_backbone=None))


def vit_small():
    return torchvision.models.VisionTransformer(image_size=224, patch_size=16, num_layers=2, num_heads=3,
                                                hidden_dim=192, mlp_dim=768)


# name -> (constructor, input shapes)
MODELS = {
    "resnet18": (lambda: torchvision.models.resnet18(weights=None), [IMAGE]),
    "mobilenet_v2": (lambda: torchvision.models.mobilenet_v2(weights=None), [IMAGE]),
    "mobilenet_v3_small": (lambda: torchvision.models.mobilenet_v3_small(weights=None), [IMAGE]),
    "squeezenet1_1": (lambda: torchvision.models.squeezenet1_1(weights=None), [IMAGE]),
    "shufflenet_v2": (lambda: torchvision.models.shufflenet_v2_x1_0(weights=None), [IMAGE]),
    "efficientnet_b0": (lambda: torchvision.models.efficientnet_b0(weights=None), [IMAGE]),
    "vit_small": (vit_small, [IMAGE]),
    "resnet50": (lambda: torchvision.models.resnet50(weights=None), [IMAGE]),
    "googlenet": (lambda: torchvision.models.googlenet(weights=None, aux_logits=False, init_weights=True), [IMAGE]),
    "densenet121": (lambda: torchvision.models.densenet121(weights=None), [IMAGE]),
    "regnet_y_400mf": (lambda: torchvision.models.regnet_y_400mf(weights=None), [IMAGE]),
    "deeplabv3_mobilenet_v3_large": (deeplabv3, [IMAGE]),
    "text_encoder": (TextEncoder, [(1, 16, 64), (1, 16)]),
    "lstm": (lambda: Recurrent("LSTM"), [(1, 20, 32)]),
    "gru": (lambda: Recurrent("GRU"), [(1, 20, 32)]),
    "mobilenet_v3_large": (lambda: torchvision.models.mobilenet_v3_large(weights=None), [IMAGE]),
    "mnasnet0_5": (lambda: torchvision.models.mnasnet0_5(weights=None), [IMAGE]),
    "einsum_vit": (lambda: EinsumAttention(197, 192, 3), [(1, 197, 192)]),
    "einsum_wide": (lambda: EinsumAttention(64, 256, 8), [(4, 64, 256)]),
    "einsum_short": (lambda: EinsumAttention(16, 64, 4), [(8, 16, 64)]),
    "maxvit_style": (MaxVitStyle, [(1, 3, 112, 112)]),
    "bilstm": (lambda: BiRecurrent("LSTM"), [(1, 64, 64)]),
    "bigru": (lambda: BiRecurrent("GRU"), [(1, 64, 64)]),
    "conformer": (ConformerBlock, [(1, 256, 144)]),
    "groupnorm_unet": (lambda: NormUNet("group"), [(1, 3, 128, 128)]),
    "instancenorm_unet": (lambda: NormUNet("instance"), [(1, 3, 128, 128)]),
    "audio_conv1d": (AudioConv1d, [(1, 80, 1000)]),
    "espcn": (ESPCN, [(1, 1, 240, 320)]),
}


def names(opset_names=True):
    """Every zoo file name (MODEL_opsetN)."""
    return [f"{m}_opset{o}" for m in MODELS for o in OPSETS] if opset_names else list(MODELS)


def example_inputs(name, rng):
    """Seeded inputs of the model's shapes; the padding flags of the text encoder mark the last
    quarter of the positions."""
    shapes = MODELS[name][1]
    out = [rng.standard_normal(s).astype(np.float32) for s in shapes]
    if name == "text_encoder":
        out[1] = np.zeros(shapes[1], np.float32)
        out[1][:, -shapes[1][1] // 4:] = 1.0
    return out


# Norms whose scale and shift get seeded values (InstanceNorm2d's too, made affine here).
NORMS = (torch.nn.BatchNorm1d, torch.nn.BatchNorm2d, torch.nn.LayerNorm, torch.nn.GroupNorm, torch.nn.InstanceNorm2d)


def seeded(name, seed):
    """The model with seeded weights, non-trivial norm parameters and biases, and BatchNorm
    statistics gathered from random batches."""
    torch.manual_seed(seed)
    model = MODELS[name][0]()
    gen = torch.Generator().manual_seed(seed + 1)
    with torch.no_grad():
        for mod in model.modules():
            if isinstance(mod, NORMS):
                mod.weight.copy_(1 + 0.2 * torch.randn(mod.weight.shape, generator=gen))
                mod.bias.copy_(0.2 * torch.randn(mod.bias.shape, generator=gen))
            elif isinstance(mod, torch.nn.Linear) and not mod.weight.abs().sum():
                # torchvision zeroes the ViT head: the outputs would be constant
                bound = mod.weight.shape[1] ** -0.5
                mod.weight.copy_(bound * (2 * torch.rand(mod.weight.shape, generator=gen) - 1))
            for pname, p in mod.named_parameters(recurse=False):
                if "bias" in pname and not isinstance(mod, NORMS):
                    p.copy_(0.05 * torch.randn(p.shape, generator=gen))
        bns = [m for m in model.modules() if isinstance(m, (torch.nn.BatchNorm1d, torch.nn.BatchNorm2d))]
        if bns:
            for bn in bns:
                bn.reset_running_stats()
                bn.momentum = None  # cumulative average over the batches
            model.train()
            rng = np.random.default_rng(seed + 2)
            for _ in range(4):
                model(torch.from_numpy(rng.standard_normal((8,) + MODELS[name][1][0][1:]).astype(np.float32)))
    return model.eval()


def export(name, opset, path):
    model = seeded(name, 1000 + list(MODELS).index(name))
    shapes = MODELS[name][1]
    inputs = tuple(torch.from_numpy(a) for a in example_inputs(name, np.random.default_rng(3)))
    input_names = ["input"] if len(shapes) == 1 else [f"input{i}" for i in range(len(shapes))]
    tmp = path + ".tmp"
    torch.onnx.export(model, inputs, tmp, opset_version=opset, do_constant_folding=True, input_names=input_names,
                      output_names=["output"])
    os.replace(tmp, path)


def stats(model):
    """Weight bytes and the largest live activation set when the nodes run in order."""
    inferred = shape_inference.infer_shapes(model, data_prop=True)
    size = {}
    for v in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        t = v.type.tensor_type
        itemsize = np.dtype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[t.elem_type]).itemsize
        size[v.name] = itemsize * int(np.prod([d.dim_value for d in t.shape.dim]))
    last = {}
    for i, n in enumerate(model.graph.node):
        for name in n.input:
            last[name] = i
    weights = {t.name for t in model.graph.initializer}
    outputs = {o.name for o in model.graph.output}
    live = {v.name: size.get(v.name, 0) for v in model.graph.input if v.name not in weights}
    peak = 0
    for i, n in enumerate(model.graph.node):
        for name in n.output:
            live[name] = size.get(name, 0)
        peak = max(peak, sum(live.values()))
        for name in list(live):
            if last.get(name, -1) <= i and name not in outputs:
                del live[name]
    return {"weights_bytes": sum(numpy_helper.to_array(t).nbytes for t in model.graph.initializer),
            "max_live_activation_bytes": peak}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out_dir, wanted = sys.argv[1], sys.argv[2:] or list(MODELS)
    os.makedirs(out_dir, exist_ok=True)
    for name in wanted:
        if name not in MODELS:
            sys.exit(f"unknown model '{name}' (known: {', '.join(MODELS)})")
        for opset in OPSETS:
            base = f"{name}_opset{opset}"
            path = os.path.join(out_dir, base + ".onnx")
            export(name, opset, path)
            with open(os.path.join(out_dir, base + ".json"), "w") as f:
                json.dump(stats(onnx.load(path)), f)
            print(f"wrote {path}", flush=True)


if __name__ == "__main__":
    main()
