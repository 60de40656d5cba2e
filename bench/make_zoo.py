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


def seeded(name, seed):
    """The model with seeded weights, non-trivial norm parameters and biases, and BatchNorm
    statistics gathered from random batches."""
    torch.manual_seed(seed)
    model = MODELS[name][0]()
    gen = torch.Generator().manual_seed(seed + 1)
    with torch.no_grad():
        for mod in model.modules():
            if isinstance(mod, (torch.nn.BatchNorm2d, torch.nn.LayerNorm)):
                mod.weight.copy_(1 + 0.2 * torch.randn(mod.weight.shape, generator=gen))
                mod.bias.copy_(0.2 * torch.randn(mod.bias.shape, generator=gen))
            elif isinstance(mod, torch.nn.Linear) and not mod.weight.abs().sum():
                # torchvision zeroes the ViT head: the outputs would be constant
                bound = mod.weight.shape[1] ** -0.5
                mod.weight.copy_(bound * (2 * torch.rand(mod.weight.shape, generator=gen) - 1))
            for pname, p in mod.named_parameters(recurse=False):
                if "bias" in pname and not isinstance(mod, (torch.nn.BatchNorm2d, torch.nn.LayerNorm)):
                    p.copy_(0.05 * torch.randn(p.shape, generator=gen))
        bns = [m for m in model.modules() if isinstance(m, torch.nn.BatchNorm2d)]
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
