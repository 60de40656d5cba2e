#!/usr/bin/env python3
"""Writes the bundled example: a small image classifier (two Conv/Relu/MaxPool stages, global
average pooling and a Gemm classifier) with fixed random weights, and a few calibration images
with their dataset list. The files it writes are committed; run it again to recreate them.

Needs numpy and onnx (Debian: python3-numpy, python3-onnx).
"""

import os
import struct
import zlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
SIDE = 32


def conv(name, x, w, b, out):
    return helper.make_node("Conv", [x, w, b], [out], name=name, kernel_shape=[3, 3], pads=[1, 1, 1, 1])


def model():
    rng = np.random.default_rng(20240614)

    def weight(name, shape, fan_in):
        return numpy_helper.from_array((rng.standard_normal(shape) * np.sqrt(2.0 / fan_in)).astype(np.float32), name)

    inits = [
        weight("conv1.w", (8, 3, 3, 3), 27), numpy_helper.from_array(np.zeros(8, np.float32), "conv1.b"),
        weight("conv2.w", (16, 8, 3, 3), 72), numpy_helper.from_array(np.zeros(16, np.float32), "conv2.b"),
        weight("fc.w", (10, 16), 16), numpy_helper.from_array(np.zeros(10, np.float32), "fc.b"),
    ]
    nodes = [
        conv("conv1", "image", "conv1.w", "conv1.b", "c1"),
        helper.make_node("Relu", ["c1"], ["r1"], name="relu1"),
        helper.make_node("MaxPool", ["r1"], ["p1"], name="pool1", kernel_shape=[2, 2], strides=[2, 2]),
        conv("conv2", "p1", "conv2.w", "conv2.b", "c2"),
        helper.make_node("Relu", ["c2"], ["r2"], name="relu2"),
        helper.make_node("MaxPool", ["r2"], ["p2"], name="pool2", kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("GlobalAveragePool", ["p2"], ["gap"], name="gap"),
        helper.make_node("Flatten", ["gap"], ["feat"], name="flatten", axis=1),
        helper.make_node("Gemm", ["feat", "fc.w", "fc.b"], ["logits"], name="fc", transB=1),
    ]
    graph = helper.make_graph(nodes, "small_cnn",
                              [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 10])], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="vexa-example")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def png(path, rgb):
    """An 8-bit RGB image as a PNG file."""
    h, w, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[y].tobytes() for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def images(folder, count=4):
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:SIDE, 0:SIDE]
    names = []
    for i in range(count):
        r = (x * (4 + 2 * i)) % 256
        g = (y * (3 + i)) % 256
        b = ((x + y) * (2 + i)) % 256
        img = np.stack([r, g, b], axis=-1).astype(np.int16) + rng.integers(-20, 20, (SIDE, SIDE, 3))
        name = f"image_{i}.png"
        png(os.path.join(folder, name), np.clip(img, 0, 255).astype(np.uint8))
        names.append(name)
    return names


def main():
    os.makedirs(os.path.join(HERE, "model"), exist_ok=True)
    os.makedirs(os.path.join(HERE, "dataset"), exist_ok=True)
    onnx.save(model(), os.path.join(HERE, "model", "small_cnn.onnx"))
    names = images(os.path.join(HERE, "dataset"))
    # Paths in the list are relative to the list's own folder.
    with open(os.path.join(HERE, "dataset", "dataset.txt"), "w") as f:
        f.write("".join(n + "\n" for n in names))


if __name__ == "__main__":
    main()
