#!/usr/bin/python3
"""Build times of dynamic builds (two and three shape sets) and of fixed builds of torch exports,
two builds of the package side by side: rounds that alternate them (the order turned each round,
so that the load of a shared machine falls on both alike), each build in a process of its own,
and per build the ratio of the median times (after / before).

usage: set_builds.py --before PYTHON_DIR --after PYTHON_DIR [--rounds R] [--pin CORE] [--builds NAME,...]

PYTHON_DIR is a build folder's python/ (the vexa package). The builds run pinned to one core
(--pin, default the last core the process may use), on the simulator's host only.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r'''
import json, sys, time
import numpy as np, torch
from torch import nn
from vexa.api import VEXA

torch.manual_seed(0)
torch.set_num_threads(1)
name, quantised, sets, tmp = sys.argv[1], sys.argv[2] == "1", json.loads(sys.argv[3]), sys.argv[4]


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.enc = nn.TransformerEncoder(nn.TransformerEncoderLayer(32, 4, 64, dropout=0.0, batch_first=True), 2)
        self.head = nn.Linear(32, 5)

    def forward(self, x):
        return self.head(self.enc(x).mean(1))


class Gru(nn.Module):
    def __init__(self):
        super().__init__()
        self.rnn, self.head = nn.GRU(32, 64, batch_first=True), nn.Linear(64, 4)

    def forward(self, x):
        return self.head(self.rnn(x)[0].mean(1))


class Convs(nn.Module):
    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 32, 3, 2, 1), nn.ReLU(),
                                  nn.Conv2d(32, 32, 3, padding=1), nn.ReLU())
        self.head = nn.Linear(32, 10)

    def forward(self, x):
        return self.head(self.body(x).mean((2, 3)))


def resnet18():
    import torchvision
    return torchvision.models.resnet18(num_classes=10)


net, axes = {"encoder": (Encoder, {1: "t"}), "gru": (Gru, {1: "t"}), "convs": (Convs, {2: "h", 3: "w"}),
             "resnet18": (resnet18, {2: "h", 3: "w"})}[name]
net = net().eval()
model = f"{tmp}/{name}.onnx"
torch.onnx.export(net, torch.zeros(sets[0]), model, opset_version=14, input_names=["x"], output_names=["y"],
                  dynamic_axes={"x": axes})
rng = np.random.default_rng(0)
for k in range(4):
    np.save(f"{tmp}/{name}_{k}.npy", rng.standard_normal(sets[0]).astype(np.float32))
with open(f"{tmp}/{name}.txt", "w") as f:
    f.write("".join(f"{tmp}/{name}_{k}.npy\n" for k in range(4)))
vexa = VEXA()
keys = {"dynamic_input": [[s] for s in sets]} if len(sets) > 1 else {}
if name in ("convs", "resnet18"):
    keys.update(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
assert vexa.config(target_platform="qz0400", **keys) == 0
load = {} if len(sets) > 1 else {"inputs": ["x"], "input_size_list": sets}
assert vexa.load_onnx(model=model, **load) == 0
start = time.perf_counter()
assert vexa.build(do_quantization=quantised, dataset=f"{tmp}/{name}.txt" if quantised else None) == 0
print(json.dumps({"build_s": time.perf_counter() - start}))
'''

# name: (model, quantised, the sets of its input, largest first: one set is a fixed build)
BUILDS = {
    "encoder, 2 sets, float": ("encoder", False, [[1, 64, 32], [1, 16, 32]]),
    "encoder, 3 sets, w8a8": ("encoder", True, [[1, 64, 32], [1, 32, 32], [1, 16, 32]]),
    "encoder, fixed, w8a8": ("encoder", True, [[1, 64, 32]]),
    "gru, 2 sets, w8a8": ("gru", True, [[1, 64, 32], [1, 16, 32]]),
    "gru, fixed, float": ("gru", False, [[1, 64, 32]]),
    "convs, 2 sets, w8a8": ("convs", True, [[1, 3, 96, 96], [1, 3, 48, 48]]),
    "convs, fixed, w8a8": ("convs", True, [[1, 3, 96, 96]]),
    "resnet18, 2 sets, w8a8": ("resnet18", True, [[1, 3, 224, 224], [1, 3, 160, 160]]),
    "resnet18, fixed, w8a8": ("resnet18", True, [[1, 3, 224, 224]]),
}


def run(python_dir, build, pin, tmp):
    model, quantised, sets = build
    env = dict(os.environ, PYTHONPATH=python_dir, OMP_NUM_THREADS="1")
    argv = ["taskset", "-c", str(pin), "/usr/bin/python3", "-c", CHILD, model, "1" if quantised else "0",
            json.dumps(sets), tmp]
    r = subprocess.run(argv, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(f"{model}: {r.stderr.strip()[-400:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])["build_s"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--pin", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--builds", help="comma-separated model names (default: every build)")
    a = ap.parse_args()
    only = a.builds.split(",") if a.builds else None
    dirs = {"before": a.before, "after": a.after}
    with tempfile.TemporaryDirectory() as tmp:
        for label, build in BUILDS.items():
            if only and build[0] not in only:
                continue
            times = {"before": [], "after": []}
            for r in range(a.rounds):
                for side in (("before", "after") if r % 2 == 0 else ("after", "before")):
                    times[side].append(run(dirs[side], build, a.pin, tmp))
            b, f = statistics.median(times["before"]), statistics.median(times["after"])
            print(f"{label:28s} before {b:7.3f} s  after {f:7.3f} s  after/before {f / b:5.3f}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
