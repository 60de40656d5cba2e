#!/usr/bin/env python3
"""Converts the bundled example model into a quantised device model file and checks it on the simulator.

    PYTHONPATH=build/python /usr/bin/python3 examples/convert.py [--target qz0300] [--output out/small_cnn.vexa]

Configures the toolkit for the target chip, loads the ONNX model, quantises it with the
calibration dataset (a float build with --float), exports the device model, then runs the
first dataset sample through the host simulator on the quantised model and on a float build
of the same model and prints how closely the two outputs agree. The chips whose layers all
compute in integers (qy0110, qy0110b, qy0120, qy0120b) build no float model: there the
reference is the float model computed on the host, as accuracy_analysis computes it.

The dataset list names, per line, one file per model input: 8-bit PNG images (height x
width x channels) or .npy arrays in the model's own layout (NCHW for a 4-D input), with or
without the batch dimension. The mean and standard deviation take one value per channel
of each 4-D (picture) input, the channel count read from the model (--mean and --std set
them; by default 0 and 255, which scale 8-bit data to [0, 1]); an input of another rank
(token ids, a sequence) is not normalised and takes 0 and 1. The first sample is checked
against the model before anything is built or written.
"""

import argparse
import contextlib
import os
import struct
import sys
import tempfile
import zlib

import numpy as np
import onnx

from vexa.api import VEXA

HERE = os.path.dirname(os.path.abspath(__file__))
# The chips that build no float model (do_quantization=False is refused there).
INTEGER_ONLY = ("qy0110", "qy0110b", "qy0120", "qy0120b")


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


def model_inputs(path):
    """The model's inputs that take data (not initializers): [(name, shape)], shape as ints (0: open)."""
    model = onnx.load(path, load_external_data=False)
    fixed = {t.name for t in model.graph.initializer}
    return [(i.name, [d.dim_value for d in i.type.tensor_type.shape.dim])
            for i in model.graph.input if i.name not in fixed]


def channels(shape):
    """The channel count that mean and std values are given for: dimension 1 of an input of rank 2 or more."""
    return shape[1] if len(shape) >= 2 else 1


def per_channel(option, value, inputs):
    """The --mean or --std option as one list per model input, one value per channel; an input
    that is not 4-D (no picture) is not normalised: 0 or 1 for each of its channels."""
    values = [float(v) for v in value.split(",")]
    out = []
    for name, shape in inputs:
        ch = channels(shape)
        if len(shape) != 4:
            out.append([0.0 if option == "mean" else 1.0] * ch)
            continue
        if len(values) not in (1, ch):
            sys.exit(f"convert: --{option} {value} gives {len(values)} values, but input '{name}' "
                     f"(shape {shape}) has {ch} channels: give one value or {ch}")
        out.append(values * ch if len(values) == 1 else values)
    return out


def first_sample(dataset, inputs):
    """The files of the dataset's first line, read and checked against the model inputs: the arrays and
    their layouts ("nhwc" for images, "nchw" for .npy arrays)."""
    if not os.path.isfile(dataset):
        sys.exit(f"convert: the dataset list {dataset} does not exist")
    with open(dataset) as f:
        lines = [line.split() for line in f if line.strip()]
    if not lines:
        sys.exit(f"convert: {dataset} lists no input")
    if len(lines[0]) != len(inputs):
        sys.exit(f"convert: the first line of {dataset} names {len(lines[0])} file(s), but the model has "
                 f"{len(inputs)} input(s) {[n for n, _ in inputs]}: one file per input")
    arrays, layouts = [], []
    for name, (input_name, shape) in zip(lines[0], inputs):
        path = os.path.join(os.path.dirname(os.path.abspath(dataset)), name)
        if not os.path.isfile(path):
            sys.exit(f"convert: {path} (line 1 of {dataset}) does not exist")
        if path.lower().endswith(".npy"):
            a = np.load(path, allow_pickle=False)
            want = shape if a.ndim == len(shape) else shape[1:]
            if a.ndim not in (len(shape), len(shape) - 1) or any(w and w != d for w, d in zip(want, a.shape)):
                sys.exit(f"convert: {path} holds an array of shape {list(a.shape)}, but input '{input_name}' "
                         f"takes {shape} (.npy data in the model's layout, NCHW for images, batch optional)")
            arrays.append((a if a.ndim == len(shape) else a[np.newaxis]).astype(np.float32))
            layouts.append("nchw")
        elif path.lower().endswith(".png"):
            img = read_png(path)
            if len(shape) != 4 or img.shape[2] != channels(shape):
                sys.exit(f"convert: {path} is an image of {img.shape[2]} channel(s), but input '{input_name}' "
                         f"takes {shape}")
            arrays.append(img[np.newaxis].astype(np.float32))
            layouts.append("nhwc")
        else:
            sys.exit(f"convert: {path}: only .png images and .npy arrays are read here")
    return arrays, layouts


def simulate(vexa, sample):
    arrays, layouts = sample
    run("init_runtime", vexa.init_runtime())
    return vexa.inference(inputs=arrays, data_format=layouts)


@contextlib.contextmanager
def quiet_stdout():
    """Standard output, the library's included, sent nowhere: accuracy_analysis prints its table there."""
    sys.stdout.flush()
    saved, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)


def host_float(vexa, sample):
    """The float model's outputs on the first sample, computed on the host: the golden tensors of
    accuracy_analysis on the quantised engine, in output order."""
    arrays, layouts = sample
    nchw = [a.transpose(0, 3, 1, 2) if layout == "nhwc" else a for a, layout in zip(arrays, layouts)]
    attrs = vexa.inputs_meta["attrs"]
    outputs = [name for _, name in sorted((r["idx"], n) for n, r in attrs.items() if r.get("is_output"))]
    with tempfile.TemporaryDirectory() as folder:
        with quiet_stdout():
            run("accuracy_analysis", vexa.accuracy_analysis(nchw, output_dir=folder))
        with open(os.path.join(folder, "map_name_to_file.txt"), encoding="utf8") as f:
            rows = f.read().splitlines()[2:]
        stems = {}
        for name in outputs:  # "<name padded> <stem>.txt"
            row = next((r for r in rows if r.startswith(name) and r[len(name):len(name) + 1] == " "), None)
            if row is None:
                sys.exit(f"convert: accuracy_analysis wrote no tensor of the output '{name}'")
            stems[name] = row[len(name):].strip()[:-len(".txt")]
        return [np.load(os.path.join(folder, "golden", "npy", stems[name] + ".npy")) for name in outputs]


def engine(args, quantize, mean, std):
    vexa = VEXA(verbose=args.verbose)
    run("config", vexa.config(target_platform=args.target, mean_values=mean, std_values=std))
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
    parser.add_argument("--mean", default="0",
                        help="per-channel mean: one value for every channel or one per channel, comma-separated")
    parser.add_argument("--std", default="255", help="per-channel standard deviation, as --mean")
    parser.add_argument("--verbose", action="store_true", help="log every step")
    args = parser.parse_args(argv)

    if not os.path.isfile(args.model):
        sys.exit(f"convert: the model {args.model} does not exist")
    inputs = model_inputs(args.model)
    mean, std = per_channel("mean", args.mean, inputs), per_channel("std", args.std, inputs)
    sample = first_sample(args.dataset, inputs) if args.quantize else None
    output = os.path.abspath(args.output)
    os.makedirs(os.path.dirname(output), exist_ok=True)
    vexa = engine(args, args.quantize, mean, std)
    run("export_vexa", vexa.export_vexa(output))
    print(f"Wrote {output}")
    if args.quantize and args.check:
        quant = simulate(vexa, sample)
        if args.target.lower() in INTEGER_ONLY:
            print(f"{args.target} builds no float model: the reference is the float model computed on the host")
            flt = host_float(vexa, sample)
        else:
            ref = engine(args, False, mean, std)
            flt = simulate(ref, sample)
            ref.release()
        # The toolkit's own measure: each output, and each part of one that joins values of very
        # different ranges (a detector's boxes beside its class scores), judged on its own.
        figures = vexa.compare_outputs(quant, flt)
        names = list(dict.fromkeys(fig["output"] for fig in figures))
        for i, (q, f) in enumerate(zip(quant, flt)):
            q, f = np.asarray(q, np.float64).ravel(), np.asarray(f, np.float64).ravel()
            mine = [fig for fig in figures if fig["output"] == names[i]]
            cos = f"cosine {mine[0]['cosine']:.6f} to the float model, " if len(mine) == 1 else ""
            print(f"Output {i}: {cos}top-1 {int(q.argmax())} (float {int(f.argmax())}), "
                  f"largest difference {float(np.abs(q - f).max()):.4g}")
            for fig in mine if len(mine) > 1 else []:
                print(f"  its part '{fig['part']}': cosine {fig['cosine']:.6f} to the float model")
    vexa.release()
    return output


if __name__ == "__main__":
    main()
