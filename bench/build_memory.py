#!/usr/bin/python3
"""The peak memory of a load and a build over the model's weights, in one or more build trees:
per stage (`load_onnx`; a float build; a w8a8 build over 8 calibration samples; `board`: a
float build, one simulator run, then init_runtime on the virtual board and one run there, whose
outputs must be the simulator's bits; `load_vexa` of the tree's w8a8 device model of the model,
written once beforehand) a fresh interpreter loads (and builds) the model, and its peak
resident set (VmHWM) less the resident set of the idle interpreter with the binding imported
is divided by the model's size (its file and its external data; for `load_vexa` the device
model's file). A model whose first input takes int64 (token ids) gets ids below 1000 and no
normalisation. The trees take turns, round by round; per tree and stage the median
of the rounds is printed. The process tree counts: every 5 ms the resident sets of the stage's
process and of its child processes (ONNX's check child of the load, and any other, once it runs
a program of its own: a fork's copy of the interpreter's pages is shared) are added up, and the
tree's peak is the largest sum or the interpreter's own peak where that is more. Aims, for a model given with --model: the load at most 1.3 times
the model, a float build 2.5, a w8a8 build 3.0, the board after the simulator 2.5, load_vexa 2.0
(times the device model), each for the process tree; beside them, the most address space the
stage's process mapped (VmPeak) and the threads it holds at its end; a tree's median over
its aim is MISSED (exit status 1). The aims are for models of 200 MiB and more, whose weights outweigh what every build holds
whatever its model (the libraries, the thread pool, the calibration's working set).

Without --model the benchmark writes its own small model, whose ratios it reports with no aim:
a convolution and two dense layers whose weights (68 MiB) are most of the file, the shape of
the classifier of AlexNet or VGG.

usage: build_memory.py [--model M.onnx] [--rounds N] [--stages load,float,w8a8,board,load_vexa] BUILD...
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

AIMS = {"load": 1.3, "float": 2.5, "w8a8": 3.0, "board": 2.5, "load_vexa": 2.0}

STAGE = """
import os, sys
import numpy as np
def resident():
    with open("/proc/self/status") as f:
        d = dict(l.split(":", 1) for l in f)
    return int(d["VmRSS"].split()[0]) * 1024, int(d["VmHWM"].split()[0]) * 1024
def space():
    with open("/proc/self/status") as f:
        d = dict(l.split(":", 1) for l in f)
    return int(d["VmPeak"].split()[0]) * 1024, int(d["Threads"])
from vexa.api import VEXA
model, stage, work, vexa_file = sys.argv[1:5]
shape = [int(d) for d in sys.argv[5].split(",")]
ids = sys.argv[6] == "int64"  # token ids in place of values
rng = np.random.default_rng(0)
def sample():
    if ids:
        return rng.integers(0, 1000, shape).astype(np.int64)
    return rng.uniform(0, 1, shape).astype(np.float32)
idle = resident()[0]
vexa = VEXA(verbose=False)
if stage == "load_vexa":
    assert vexa.load_vexa(vexa_file) == 0
    print(idle, resident()[1], *space())
    sys.exit(0)
if ids:
    vexa.config(target_platform="qz0300")
else:
    c = shape[1]
    vexa.config(target_platform="qz0300", mean_values=[[0] * c], std_values=[[1] * c])
assert vexa.load_onnx(model=model) == 0
if stage != "load":
    dataset = None
    if stage in ("w8a8", "device"):
        dataset = os.path.join(work, "dataset.txt")
        with open(dataset, "w") as f:
            for i in range(8):
                path = os.path.join(work, f"{i}.npy")
                np.save(path, sample())
                f.write(path + "\\n")
    assert vexa.build(do_quantization=stage in ("w8a8", "device"), dataset=dataset) == 0
if stage == "device":
    assert vexa.export_vexa(vexa_file) == 0
if stage == "board":
    x = sample()
    layout = "nchw" if x.ndim == 4 else None
    assert vexa.init_runtime() == 0
    simulated = vexa.inference([x], data_format=layout)
    assert vexa.init_runtime(target="qz0300") == 0
    board = vexa.inference([x], data_format=layout)
    assert all(a.tobytes() == b.tobytes() for a, b in zip(simulated, board)), "the board differs from the simulator"
print(idle, resident()[1], *space())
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
    """The first input's shape (its free dimensions 1) and whether it takes int64 (token ids)."""
    import onnx

    t = onnx.load(path, load_external_data=False).graph.input[0].type.tensor_type
    kind = "int64" if t.elem_type == onnx.TensorProto.INT64 else "values"
    return ",".join(str(d.dim_value or 1) for d in t.shape.dim), kind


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


def status(pid):
    """The process's name and resident set in bytes (none when it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            d = dict(line.split(":", 1) for line in f if ":" in line)
        return d["Name"].strip(), int(d.get("VmRSS", "0 kB").split()[0]) * 1024
    except (OSError, KeyError, ValueError):
        return None


def descendants(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        return out
    return out + [d for c in out for d in descendants(c)]


def device_model(build, model, work, shape):
    """The build tree's w8a8 device model of the model (8 calibration samples), written once."""
    path = os.path.join(work, f"w8a8_{abs(hash(build))}.vexa")
    if not os.path.exists(path):
        peak_over_idle(build, model, "device", work, shape, path)
    return path


def peak_over_idle(build, model, stage, work, shape, vexa_file="-"):
    """The stage's peak over the idle interpreter: its own, and the process tree's."""
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), VEXA_VIRTUAL_BOARD_CHIP="qz0300")
    p = subprocess.Popen([sys.executable, "-c", STAGE, model, stage, work, vexa_file, *shape], env=env,
                         stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    name = os.path.basename(sys.executable)
    tree = 0
    while p.poll() is None:
        own = status(p.pid)
        if own:
            total = own[1]
            for c in descendants(p.pid):
                st = status(c)
                if st and not name.startswith(st[0]):  # a fork not yet running its program shares the pages
                    total += st[1]
            tree = max(tree, total)
        time.sleep(0.005)
    out = p.stdout.read().split()
    if p.returncode != 0 or len(out) < 4:
        raise SystemExit(f"the {stage} stage failed in {build} (exit status {p.returncode})")
    idle, own_peak, space_peak, threads = (int(v) for v in out[-4:])
    return own_peak - idle, max(tree, own_peak) - idle, space_peak, threads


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
        vexa_files = {b: device_model(b, model, work, shape) for b in a.builds} if "load_vexa" in stages else {}
        vexa_sizes = {b: os.path.getsize(f) for b, f in vexa_files.items()}
        for _ in range(a.rounds):
            for s in stages:
                for b in a.builds:
                    peaks[(b, s)].append(peak_over_idle(b, model, s, work, shape, vexa_files.get(b, "-")))
    print(f"{os.path.basename(model)}: {size / 2**20:.1f} MiB; peak over the idle interpreter, its own and its "
          f"process tree's, median of {a.rounds}; the most address space the stage's process mapped (VmPeak) "
          "and its threads at the end")
    print("| build | stage | peak MiB | process tree MiB | over the model | tree over the model | address space MiB "
          "| threads | aim | met |")
    print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    missed = False
    for b in a.builds:
        for s in stages:
            peak = statistics.median(p[0] for p in peaks[(b, s)])
            tree = statistics.median(p[1] for p in peaks[(b, s)])
            space_peak = statistics.median(p[2] for p in peaks[(b, s)])
            threads = statistics.median(p[3] for p in peaks[(b, s)])
            over = vexa_sizes[b] if s == "load_vexa" else size
            ratio = tree / over
            row = (f"| {b} | {s} | {peak / 2**20:.0f} | {tree / 2**20:.0f} | {peak / over:.2f} | {ratio:.2f} "
                   f"| {space_peak / 2**20:.0f} | {threads:.0f}")
            if not a.model:
                print(f"{row} | - | - |")
                continue
            met = ratio <= AIMS[s]
            missed |= not met
            print(f"{row} | {AIMS[s]} | {'yes' if met else 'MISSED'} |")
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
