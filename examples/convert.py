#!/usr/bin/env python3
"""Converts the bundled example model into a device model file.

    PYTHONPATH=build/python /usr/bin/python3 examples/convert.py [--target qz0300] [--output out/small_cnn.vexa]

Configures the toolkit for the target chip, loads the ONNX model, builds it (float unless
--quantize is given) and exports the device model; prints the path of the file it wrote.
"""

import argparse
import os
import sys

from vexa.api import VEXA

HERE = os.path.dirname(os.path.abspath(__file__))


def run(step, result):
    if result != 0:
        sys.exit(f"convert: {step} failed (returned {result})")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default=os.path.join(HERE, "model", "small_cnn.onnx"), help="ONNX model")
    parser.add_argument("--dataset", default=os.path.join(HERE, "dataset", "dataset.txt"),
                        help="calibration dataset list")
    parser.add_argument("--target", default="qz0300", help="target chip (config target_platform)")
    parser.add_argument("--output", default=os.path.join("out", "small_cnn.vexa"), help="device model to write")
    parser.add_argument("--quantize", action="store_true",
                        help="quantise with the dataset (needs the quantiser; a float build otherwise)")
    parser.add_argument("--verbose", action="store_true", help="log every step")
    args = parser.parse_args(argv)

    output = os.path.abspath(args.output)
    os.makedirs(os.path.dirname(output), exist_ok=True)
    vexa = VEXA(verbose=args.verbose)
    run("config", vexa.config(target_platform=args.target, mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]))
    run("load_onnx", vexa.load_onnx(model=args.model))
    run("build", vexa.build(do_quantization=args.quantize, dataset=args.dataset if args.quantize else None))
    run("export_vexa", vexa.export_vexa(output))
    vexa.release()
    print(f"Wrote {output}")
    return output


if __name__ == "__main__":
    main()
