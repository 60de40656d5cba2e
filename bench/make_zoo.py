#!/usr/bin/python3
"""Writes the benchmark model zoo: ResNet-18, MobileNetV2, SqueezeNet 1.1, ShuffleNetV2 x1.0
and a small ViT (ViT-Ti/16), at batch 1 with random weights, shaped as torchvision's eval-mode
ONNX exports at opset 17 are (batch-norm folded into the convolutions, dropout gone, ReLU6 as
Clip, GELU as Erf, LayerNormalization nodes). Next to each MODEL.onnx goes MODEL.json with the
weight bytes and the largest set of activations alive at once when the nodes run in order.

usage: make_zoo.py OUT_DIR [MODEL ...]     (default: every model)
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, shape_inference


class Builder:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits, self.count = [], [], {}

    def name(self, base):
        i = self.count.get(base, 0)
        self.count[base] = i + 1
        return f"{base}_{i}"

    def const(self, value, base="const"):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(value), n))
        return n

    def node(self, op, inputs, n_out=1, **attrs):
        n = self.name(op)
        outs = [n] if n_out == 1 else [f"{n}:{i}" for i in range(n_out)]
        self.nodes.append(helper.make_node(op, inputs, outs, name=n, **attrs))
        return outs[0] if n_out == 1 else outs

    def weight(self, shape, fan_in, base="w"):
        return self.const((self.rng.standard_normal(shape) * np.sqrt(2.0 / fan_in)).astype(np.float32), base)

    def conv(self, x, cin, cout, k, stride=1, pad=0, group=1):
        w = self.weight((cout, cin // group, k, k), cin // group * k * k, "conv.w")
        b = self.const((self.rng.standard_normal(cout) * 0.01).astype(np.float32), "conv.b")
        return self.node("Conv", [x, w, b], kernel_shape=[k, k], strides=[stride, stride], pads=[pad] * 4,
                         group=group, dilations=[1, 1])

    def relu(self, x):
        return self.node("Relu", [x])

    def relu6(self, x):
        return self.node("Clip", [x, self.const(np.float32(0)), self.const(np.float32(6))])

    def linear(self, x, cin, cout):
        w = self.weight((cout, cin), cin, "fc.w")
        b = self.const(np.zeros(cout, np.float32), "fc.b")
        return self.node("Gemm", [x, w, b], alpha=1.0, beta=1.0, transB=1)

    def matmul_bias(self, x, cin, cout):
        w = self.weight((cin, cout), cin, "linear.w")
        b = self.const((self.rng.standard_normal(cout) * 0.01).astype(np.float32), "linear.b")
        return self.node("Add", [self.node("MatMul", [x, w]), b])

    def layer_norm(self, x, dim):
        scale = self.const((1 + 0.1 * self.rng.standard_normal(dim)).astype(np.float32), "ln.w")
        bias = self.const((0.1 * self.rng.standard_normal(dim)).astype(np.float32), "ln.b")
        return self.node("LayerNormalization", [x, scale, bias], axis=-1, epsilon=1e-6)

    def model(self, name, x_shape, out_shape):
        self.nodes[-1].output[0] = "output"
        graph = helper.make_graph(self.nodes, name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, x_shape)],
                                  [helper.make_tensor_value_info("output", TensorProto.FLOAT, out_shape)], self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="make_zoo")
        onnx.checker.check_model(m)
        return m


def resnet18():
    b = Builder(18)

    def block(x, cin, cout, stride):
        y = b.relu(b.conv(x, cin, cout, 3, stride, 1))
        y = b.conv(y, cout, cout, 3, 1, 1)
        skip = b.conv(x, cin, cout, 1, stride) if stride != 1 or cin != cout else x
        return b.relu(b.node("Add", [y, skip]))

    x = b.relu(b.conv("input", 3, 64, 7, 2, 3))
    x = b.node("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1], ceil_mode=0)
    cin = 64
    for stage, cout in enumerate([64, 128, 256, 512]):
        for i in range(2):
            x = block(x, cin, cout, 2 if i == 0 and stage > 0 else 1)
            cin = cout
    x = b.node("Flatten", [b.node("GlobalAveragePool", [x])], axis=1)
    x = b.linear(x, 512, 1000)
    return b.model("resnet18", [1, 3, 224, 224], [1, 1000])


def mobilenet_v2():
    b = Builder(2)
    x = b.relu6(b.conv("input", 3, 32, 3, 2, 1))
    cin = 32
    for t, c, n, s in [(1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 4, 2), (6, 96, 3, 1), (6, 160, 3, 2),
                       (6, 320, 1, 1)]:
        for i in range(n):
            stride = s if i == 0 else 1
            hidden = cin * t
            y = x if t == 1 else b.relu6(b.conv(x, cin, hidden, 1))
            y = b.relu6(b.conv(y, hidden, hidden, 3, stride, 1, group=hidden))
            y = b.conv(y, hidden, c, 1)
            x = b.node("Add", [x, y]) if stride == 1 and cin == c else y
            cin = c
    x = b.relu6(b.conv(x, 320, 1280, 1))
    x = b.node("Flatten", [b.node("GlobalAveragePool", [x])], axis=1)
    x = b.linear(x, 1280, 1000)
    return b.model("mobilenet_v2", [1, 3, 224, 224], [1, 1000])


def squeezenet1_1():
    b = Builder(11)

    def fire(x, cin, squeeze, e1, e3):
        s = b.relu(b.conv(x, cin, squeeze, 1))
        return b.node("Concat", [b.relu(b.conv(s, squeeze, e1, 1)), b.relu(b.conv(s, squeeze, e3, 3, 1, 1))], axis=1)

    def pool(x):
        return b.node("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[0, 0, 0, 0], ceil_mode=1)

    x = pool(b.relu(b.conv("input", 3, 64, 3, 2)))
    x = pool(fire(fire(x, 64, 16, 64, 64), 128, 16, 64, 64))
    x = pool(fire(fire(x, 128, 32, 128, 128), 256, 32, 128, 128))
    x = fire(fire(x, 256, 48, 192, 192), 384, 48, 192, 192)
    x = fire(fire(x, 384, 64, 256, 256), 512, 64, 256, 256)
    x = b.relu(b.conv(x, 512, 1000, 1))
    x = b.node("Flatten", [b.node("GlobalAveragePool", [x])], axis=1)
    return b.model("squeezenet1_1", [1, 3, 224, 224], [1, 1000])


def shufflenet_v2():
    b = Builder(20)

    def shuffle(x, c, hw):
        x = b.node("Reshape", [x, b.const(np.array([1, 2, c // 2, hw, hw], np.int64), "shape")])
        x = b.node("Transpose", [x], perm=[0, 2, 1, 3, 4])
        return b.node("Reshape", [x, b.const(np.array([1, c, hw, hw], np.int64), "shape")])

    def branch2(x, cin, bf, stride):
        y = b.relu(b.conv(x, cin, bf, 1))
        y = b.conv(y, bf, bf, 3, stride, 1, group=bf)
        return b.relu(b.conv(y, bf, bf, 1))

    def unit(x, cin, cout, stride, hw):
        bf = cout // 2
        if stride == 1:
            x1, x2 = b.node("Split", [x, b.const(np.array([bf, bf], np.int64), "split")], n_out=2, axis=1)
            out = b.node("Concat", [x1, branch2(x2, bf, bf, 1)], axis=1)
        else:
            y1 = b.relu(b.conv(b.conv(x, cin, cin, 3, stride, 1, group=cin), cin, bf, 1))
            out = b.node("Concat", [y1, branch2(x, cin, bf, stride)], axis=1)
        return shuffle(out, cout, hw)

    x = b.relu(b.conv("input", 3, 24, 3, 2, 1))
    x = b.node("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1], ceil_mode=0)
    cin, hw = 24, 56
    for repeats, cout in zip([4, 8, 4], [116, 232, 464]):
        hw //= 2
        for i in range(repeats):
            x = unit(x, cin, cout, 2 if i == 0 else 1, hw)
            cin = cout
    x = b.relu(b.conv(x, 464, 1024, 1))
    x = b.node("ReduceMean", [x], axes=[2, 3], keepdims=0)
    x = b.linear(x, 1024, 1000)
    return b.model("shufflenet_v2", [1, 3, 224, 224], [1, 1000])


def vit_tiny():
    b = Builder(16)
    dim, heads, layers, mlp, patch, seq = 192, 3, 12, 768, 16, 197
    hd = dim // heads
    x = b.conv("input", 3, dim, patch, patch)
    x = b.node("Reshape", [x, b.const(np.array([1, dim, seq - 1], np.int64), "shape")])
    x = b.node("Transpose", [x], perm=[0, 2, 1])
    cls = b.const((0.02 * b.rng.standard_normal((1, 1, dim))).astype(np.float32), "class_token")
    cls = b.node("Expand", [cls, b.const(np.array([1, 1, 1], np.int64), "shape")])
    x = b.node("Concat", [cls, x], axis=1)
    x = b.node("Add", [x, b.const((0.02 * b.rng.standard_normal((1, seq, dim))).astype(np.float32), "pos_embedding")])
    scale = b.const(np.float32(hd**-0.25), "scale")
    for _ in range(layers):
        h = b.layer_norm(x, dim)
        qkv = b.matmul_bias(h, dim, 3 * dim)
        qkv = b.node("Reshape", [qkv, b.const(np.array([1, seq, 3, heads, hd], np.int64), "shape")])
        qkv = b.node("Transpose", [qkv], perm=[2, 0, 3, 1, 4])
        q, k, v = (b.node("Gather", [qkv, b.const(np.int64(i), "index")], axis=0) for i in range(3))
        q = b.node("Mul", [q, scale])
        k = b.node("Mul", [b.node("Transpose", [k], perm=[0, 1, 3, 2]), scale])
        att = b.node("Softmax", [b.node("MatMul", [q, k])], axis=-1)
        o = b.node("Transpose", [b.node("MatMul", [att, v])], perm=[0, 2, 1, 3])
        o = b.node("Reshape", [o, b.const(np.array([1, seq, dim], np.int64), "shape")])
        x = b.node("Add", [x, b.matmul_bias(o, dim, dim)])
        h = b.matmul_bias(b.layer_norm(x, dim), dim, mlp)
        g = b.node("Erf", [b.node("Div", [h, b.const(np.float32(np.sqrt(2.0)))])])
        g = b.node("Mul", [b.node("Mul", [h, b.node("Add", [g, b.const(np.float32(1))])]), b.const(np.float32(0.5))])
        x = b.node("Add", [x, b.matmul_bias(g, mlp, dim)])
    x = b.layer_norm(x, dim)
    x = b.node("Gather", [x, b.const(np.int64(0), "index")], axis=1)
    x = b.linear(x, dim, 1000)
    return b.model("vit_tiny", [1, 3, 224, 224], [1, 1000])


MODELS = {"resnet18": resnet18, "mobilenet_v2": mobilenet_v2, "squeezenet1_1": squeezenet1_1,
          "shufflenet_v2": shufflenet_v2, "vit_tiny": vit_tiny}


def stats(model):
    """Weight bytes and the largest live activation set when the nodes run in order."""
    inferred = shape_inference.infer_shapes(model, strict_mode=True)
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
    live, peak = {"input": size["input"]}, 0
    for i, n in enumerate(model.graph.node):
        for name in n.output:
            live[name] = size[name]
        peak = max(peak, sum(live.values()))
        for name in list(live):
            if last.get(name, -1) <= i and name != "output":
                del live[name]
    return {"weights_bytes": sum(numpy_helper.to_array(t).nbytes for t in model.graph.initializer if t.name in weights),
            "max_live_activation_bytes": peak}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out_dir, names = sys.argv[1], sys.argv[2:] or list(MODELS)
    os.makedirs(out_dir, exist_ok=True)
    for name in names:
        if name not in MODELS:
            sys.exit(f"unknown model '{name}' (known: {', '.join(MODELS)})")
        model = MODELS[name]()
        path = os.path.join(out_dir, name + ".onnx")
        tmp = path + ".tmp"
        onnx.save(model, tmp)
        os.replace(tmp, path)
        with open(os.path.join(out_dir, name + ".json"), "w") as f:
            json.dump(stats(model), f)


if __name__ == "__main__":
    main()
