#!/usr/bin/python3
"""The peak memory of a load and a build over the model's weights, in one or more build trees:
per stage (`load_onnx`; a float build; a w8a8 build over 8 calibration samples) a fresh
interpreter loads (and builds) the model, and its peak resident set (VmHWM) less the resident
set of the idle interpreter with the binding imported is divided by the model's size (its file
and its external data). The trees take turns, round by round; per tree and stage the median
of the rounds is printed. The process tree counts: the largest peak of the stage's child
processes (ONNX's check child of the load, and any other) is added to the interpreter's, a bound
of what the two held at once. Aims, for a model given with --model: the load at most 1.3 times
the model, a float build 2.5, a w8a8 build 3.0, each for the process tree; a tree's median over
its aim is MISSED (exit status 1). The aims are for models of 200 MiB and more, whose weights outweigh what every build holds
whatever its model (the libraries, the thread pool, the calibration's working set).

Without --model the benchmark writes its own small model, whose ratios it reports with no aim:
a convolution and two dense layers whose weights (68 MiB) are most of the file, the shape of
the classifier of AlexNet or VGG.

usage: build_memory.py [--model M.onnx] [--rounds N] [--stages load,float,w8a8] BUILD...
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

AIMS = {"load": 1.3, "float": 2.5, "w8a8": 3.0}

STAGE = """
import os, resource, sys
import numpy as np
def resident():
    with open("/proc/self/status") as f:
        d = dict(l.split(":", 1) for l in f)
    return int(d["VmRSS"].split()[0]) * 1024, int(d["VmHWM"].split()[0]) * 1024
from vexa.api import VEXA
model, stage, work = sys.argv[1:4]
shape = [int(d) for d in sys.argv[4].split(",")]
idle = resident()[0]
vexa = VEXA(verbose=False)
c = shape[1]
vexa.config(target_platform="qz0300", mean_values=[[0] * c], std_values=[[1] * c])
assert vexa.load_onnx(model=model) == 0
if stage != "load":
    dataset = None
    if stage == "w8a8":
        rng = np.random.default_rng(0)
        dataset = os.path.join(work, "dataset.txt")
        with open(dataset, "w") as f:
            for i in range(8):
                path = os.path.join(work, f"{i}.npy")
                np.save(path, rng.uniform(0, 1, shape).astype(np.float32))
                f.write(path + "\\n")
    assert vexa.build(do_quantization=stage == "w8a8", dataset=dataset) == 0
children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
print(resident()[1] - idle, children)
"""


def write_model(path):
    import numpy as np
    import onnx
    from onnx import helper, numpy_helper

    rng = np.random.default_rng(7)

    def weight(name, shape, fan_in):
        return numpy_helper.from_array((rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32), name)

    inits = [
        weight("conv.w", [64, 3, 3, 3], 27),
        weight("conv.b", [64], 27),
        weight("fc1.w", [1024, 16384], 16384),
        weight("fc1.b", [1024], 16384),
        weight("fc2.w", [1000, 1024], 1024),
        weight("fc2.b", [1000], 1024),
    ]
    nodes = [
        helper.make_node("Conv", ["x", "conv.w", "conv.b"], ["c"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c"], ["r"]),
        helper.make_node("MaxPool", ["r"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Flatten", ["p"], ["f"]),
        helper.make_node("Gemm", ["f", "fc1.w", "fc1.b"], ["h"], transB=1),
        helper.make_node("Relu", ["h"], ["hr"]),
        helper.make_node("Gemm", ["hr", "fc2.w", "fc2.b"], ["y"], transB=1),
    ]
    graph = helper.make_graph(nodes, "dense", [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 3, 32, 32])],
                              [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 1000])], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)


def input_shape(path):
    import onnx

    dims = onnx.load(path, load_external_data=False).graph.input[0].type.tensor_type.shape.dim
    return ",".join(str(d.dim_value or 1) for d in dims)


def model_bytes(path):
    import onnx

    size = os.path.getsize(path)
    folder = os.path.dirname(os.path.abspath(path))
    files = set()
    for t in onnx.load(path, load_external_data=False).graph.initializer:
        for e in t.external_data:
            if e.key == "location":
                files.add(e.value)
    return size + sum(os.path.getsize(os.path.join(folder, f)) for f in files)


def peak_over_idle(build, model, stage, work, shape):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    out = subprocess.run([sys.executable, "-c", STAGE, model, stage, work, shape], env=env, check=True, capture_output=True,
                         text=True).stdout.split()
    return int(out[-2]), int(out[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--stages", default="load,float,w8a8")
    ap.add_argument("builds", nargs="+")
    a = ap.parse_args()
    stages = a.stages.split(",")
    for s in stages:
        if s not in AIMS:
            sys.exit(f"unknown stage '{s}' (stages: {', '.join(AIMS)})")
    with tempfile.TemporaryDirectory() as work:
        model = a.model
        if not model:
            model = os.path.join(work, "dense.onnx")
            write_model(model)
        size = model_bytes(model)
        shape = input_shape(model)
        peaks = {(b, s): [] for b in a.builds for s in stages}
        for _ in range(a.rounds):
            for s in stages:
                for b in a.builds:
                    peaks[(b, s)].append(peak_over_idle(b, model, s, work, shape))
    print(f"{os.path.basename(model)}: {size / 2**20:.1f} MiB; peak over the idle interpreter and of the largest "
          f"child, median of {a.rounds}")
    print("| build | stage | peak MiB | child MiB | tree over the model | aim | met |")
    print("| --- | --- | ---: | ---: | ---: | ---: | --- |")
    missed = False
    for b in a.builds:
        for s in stages:
            peak = statistics.median(p for p, _ in peaks[(b, s)])
            child = statistics.median(c for _, c in peaks[(b, s)])
            ratio = (peak + child) / size
            row = f"| {b} | {s} | {peak / 2**20:.0f} | {child / 2**20:.0f} | {ratio:.2f}"
            if not a.model:
                print(f"{row} | - | - |")
                continue
            met = ratio <= AIMS[s]
            missed |= not met
            print(f"{row} | {AIMS[s]} | {'yes' if met else 'MISSED'} |")
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
