#!/usr/bin/python3
"""The load time of one model, `VEXA().load_onnx(model=...)`, in two or more build trees (for
example before and after a change), in alternated rounds: one fresh interpreter per load, the
trees taking turns, so that a change of the machine's load touches them alike. Prints per
tree the median and the lowest of its rounds and the median's difference to the first tree;
for a tree that has the packaged ONNX check child (base/onnx_check/vexa_onnx_check), the
child's own time on the model as well.

With --input-size the load gives the model's first input that shape (inputs=, input_size_list=),
so that the model with its new shape is checked as well.

usage: load_bench.py --model M [--rounds N] [--channels C] [--input-size D,D,...] BUILD...
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

LOAD = """
import sys, time
from vexa.api import VEXA
vexa = VEXA()
c = int(sys.argv[2])
vexa.config(target_platform="qz0300", mean_values=[[0] * c], std_values=[[1] * c])
shape = [int(d) for d in sys.argv[3].split(",")] if sys.argv[3] else None
crop = {}
if shape:
    import onnx
    crop = {"inputs": [onnx.load(sys.argv[1], load_external_data=False).graph.input[0].name], "input_size_list": [shape]}
t = time.perf_counter()
r = vexa.load_onnx(model=sys.argv[1], **crop)
print(time.perf_counter() - t if r == 0 else -1)
"""


def load_seconds(build, model, channels, input_size):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    out = subprocess.run([sys.executable, "-c", LOAD, model, str(channels), input_size], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    seconds = float(out[-1])
    if seconds < 0:
        sys.exit(f"{build}: the load of {model} failed")
    return seconds


def child_seconds(build, model):
    tool = os.path.join(build, "python", "vexa", "base", "onnx_check", "vexa_onnx_check")
    if not os.path.exists(tool):
        return None
    t = time.perf_counter()
    subprocess.run([tool, "--memory-limit", str(16 << 30), model], check=True, capture_output=True)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--channels", type=int, default=3, help="channels of the model's input (mean and std)")
    ap.add_argument("--input-size", default="", help="a shape for the model's first input, as D,D,...")
    ap.add_argument("builds", nargs="+")
    args = ap.parse_args()
    times = {b: [] for b in args.builds}
    child = {b: [] for b in args.builds}
    for r in range(args.rounds):
        order = args.builds if r % 2 == 0 else args.builds[::-1]
        for b in order:
            times[b].append(load_seconds(b, args.model, args.channels, args.input_size))
            c = child_seconds(b, args.model)
            if c is not None:
                child[b].append(c)
    size = os.path.getsize(args.model) / 2 ** 20
    shape = f", input size {args.input_size}" if args.input_size else ""
    print(f"{os.path.basename(args.model)} ({size:.1f} MiB){shape}, {args.rounds} alternated rounds, "
          f"load average {os.getloadavg()[0]:.1f}")
    print("| build | load_onnx median s | lowest s | median vs first | check child median s |")
    print("| --- | ---: | ---: | ---: | ---: |")
    first = statistics.median(times[args.builds[0]])
    for b in args.builds:
        med = statistics.median(times[b])
        c = f"{statistics.median(child[b]):.3f}" if child[b] else "-"
        print(f"| {b} | {med:.3f} | {min(times[b]):.3f} | {med - first:+.3f} | {c} |")


if __name__ == "__main__":
    main()
