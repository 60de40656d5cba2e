#!/usr/bin/env python3
"""Converts the bundled example model into a quantised device model file and checks it on the simulator.

    PYTHONPATH=build/python /usr/bin/python3 examples/convert.py [--target qz0300] [--output out/small_cnn.vexa]

Configures the toolkit for the target chip, loads the ONNX model, quantises it with the
calibration dataset (a float build with --float), exports the device model, then runs the
first dataset image through the host simulator on the quantised model and on a float build
of the same model and prints how closely the two outputs agree.
"""

import argparse
import os
import struct
import sys
import zlib

import numpy as np

from vexa.api import VEXA

HERE = os.path.dirname(os.path.abspath(__file__))
MEAN, STD = [[0, 0, 0]], [[255, 255, 255]]


def run(step, result):
    if result != 0:
        sys.exit(f"convert: {step} failed (returned {result})")


def read_png(path):
    """An 8-bit grey or RGB, non-interlaced PNG as an HxWxC uint8 array."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"convert: {path} is not a PNG file")
    pos, idat, head = 8, b"", None
    while pos + 8 <= len(data):
        size, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + size]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + size
    if head is None or head[2] != 8 or head[3] not in (0, 2) or head[6] != 0:
        sys.exit(f"convert: {path}: only 8-bit grey or RGB, non-interlaced PNG images are read here")
    w, h, c = head[0], head[1], 3 if head[3] == 2 else 1
    raw = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(h, 1 + w * c)
    out = np.zeros((h, w * c), np.int32)
    for y in range(h):
        kind, row = raw[y, 0], raw[y, 1:].astype(np.int32)
        up = out[y - 1] if y else np.zeros(w * c, np.int32)
        if kind in (0, 2):
            out[y] = (row + (up if kind == 2 else 0)) % 256
            continue
        for x in range(w * c):  # Sub, Average, Paeth depend on the decoded left neighbour
            left = out[y, x - c] if x >= c else 0
            ul = up[x - c] if x >= c else 0
            if kind == 1:
                pred = left
            elif kind == 3:
                pred = (left + up[x]) // 2
            else:
                p = left + up[x] - ul
                pa, pb, pc = abs(p - left), abs(p - up[x]), abs(p - ul)
                pred = left if pa <= pb and pa <= pc else (up[x] if pb <= pc else ul)
            out[y, x] = (row[x] + pred) % 256
    return out.astype(np.uint8).reshape(h, w, c)


def first_image(dataset):
    with open(dataset) as f:
        names = [line.split()[0] for line in f if line.strip()]
    if not names:
        sys.exit(f"convert: {dataset} lists no input")
    path = os.path.join(os.path.dirname(os.path.abspath(dataset)), names[0])
    if path.endswith(".npy"):
        return np.load(path, allow_pickle=False)
    return read_png(path)


def simulate(vexa, image):
    run("init_runtime", vexa.init_runtime())
    return vexa.inference(inputs=[image[np.newaxis].astype(np.float32)], data_format="nhwc")


def engine(args, quantize):
    vexa = VEXA(verbose=args.verbose)
    run("config", vexa.config(target_platform=args.target, mean_values=MEAN, std_values=STD))
    run("load_onnx", vexa.load_onnx(model=args.model))
    run("build", vexa.build(do_quantization=quantize, dataset=args.dataset if quantize else None))
    return vexa


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default=os.path.join(HERE, "model", "small_cnn.onnx"), help="ONNX model")
    parser.add_argument("--dataset", default=os.path.join(HERE, "dataset", "dataset.txt"),
                        help="calibration dataset list")
    parser.add_argument("--target", default="qz0300", help="target chip (config target_platform)")
    parser.add_argument("--output", default=os.path.join("out", "small_cnn.vexa"), help="device model to write")
    parser.add_argument("--float", dest="quantize", action="store_false", help="build without quantisation")
    parser.add_argument("--no-check", dest="check", action="store_false",
                        help="skip the simulator comparison with the float model")
    parser.add_argument("--verbose", action="store_true", help="log every step")
    args = parser.parse_args(argv)

    output = os.path.abspath(args.output)
    os.makedirs(os.path.dirname(output), exist_ok=True)
    vexa = engine(args, args.quantize)
    run("export_vexa", vexa.export_vexa(output))
    print(f"Wrote {output}")
    if args.quantize and args.check:
        image = first_image(args.dataset)
        quant = simulate(vexa, image)
        ref = engine(args, False)
        flt = simulate(ref, image)
        ref.release()
        for i, (q, f) in enumerate(zip(quant, flt)):
            q, f = np.asarray(q, np.float64).ravel(), np.asarray(f, np.float64).ravel()
            cos = float(q @ f / (np.linalg.norm(q) * np.linalg.norm(f) or 1.0))
            print(f"Output {i}: cosine {cos:.6f} to the float model, top-1 {int(q.argmax())} "
                  f"(float {int(f.argmax())}), largest difference {float(np.abs(q - f).max()):.4g}")
    vexa.release()
    return output


if __name__ == "__main__":
    main()
