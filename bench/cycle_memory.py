#!/usr/bin/python3
"""Native memory over repeated engine cycles in one process, as a service runs them: per cycle
an engine (`vexa.api.VEXA`) is made, configured for qz0300, loads the example model, builds it
w8a8 over the example dataset and is released; in mode `simulator` it also opens the host
simulator and runs one inference before the release, in mode `board` the virtual board (qz0300,
in a temporary folder). Each mode runs in a fresh interpreter of the build tree's binding and,
with --bench, through the library alone (`bench_cycle_memory`, the same cycles through
`vexa::VEXA`), which tells the binding's growth from the library's. The resident set (VmRSS)
and malloc's heap in use are sampled every --every cycles; after --warmup cycles the script
prints their least-squares slope in kB per cycle and the rise from the warm-up's last sample to
the last one. Aim: the resident set rises at most 1 MiB (MISSED, exit status 1).

usage: cycle_memory.py [--cycles 2000] [--every 100] [--warmup 200] [--modes plain,simulator,board]
                       [--bench build/bench/bench_cycle_memory] BUILD
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

AIM_KB = 1024
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CYCLES = """
import ctypes, os, sys
import numpy as np
from vexa.api import VEXA

root, mode = sys.argv[1], sys.argv[2]
cycles, every = int(sys.argv[3]), int(sys.argv[4])

class MallInfo2(ctypes.Structure):
    _fields_ = [(k, ctypes.c_size_t) for k in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2

def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def heap_kb():
    m = libc.mallinfo2()
    return (m.uordblks + m.hblkhd) // 1024

model = os.path.join(root, "examples/model/small_cnn.onnx")
dataset = os.path.join(root, "examples/dataset/dataset.txt")
picture = (np.arange(32 * 32 * 3) * 37 % 251).astype(np.uint8).reshape(32, 32, 3)
for c in range(1, cycles + 1):
    v = VEXA(verbose=False)
    v.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    if v.load_onnx(model=model) != 0:
        sys.exit("load_onnx failed")
    if v.build(do_quantization=True, dataset=dataset) != 0:
        sys.exit("the build failed")
    if mode != "plain":
        if v.init_runtime(target="qz0300" if mode == "board" else None) != 0:
            sys.exit("init_runtime failed")
        if v.inference(inputs=[picture]) is None:
            sys.exit("the inference failed")
    v.release()
    if c % every == 0:
        print(f"cycle {c} rss {rss_kb()} kB heap {heap_kb()} kB", flush=True)
"""

SAMPLE = re.compile(r"^cycle (\d+) rss (\d+) kB heap (\d+) kB$")


def slope(points):
    n = len(points)
    sx = sum(x for x, _ in points)
    sy = sum(y for _, y in points)
    sxx = sum(x * x for x, _ in points)
    sxy = sum(x * y for x, y in points)
    d = n * sxx - sx * sx
    return (n * sxy - sx * sy) / d if d else 0.0


def run(command, env, what):
    r = subprocess.run(command, env=env, capture_output=True, text=True)
    samples = [tuple(int(g) for g in m.groups()) for m in map(SAMPLE.match, r.stdout.splitlines()) if m]
    if r.returncode not in (0, 1) or not samples:
        tail = "\n".join(r.stderr.splitlines()[-10:])
        sys.exit(f"{what} failed (exit status {r.returncode}):\n{tail}")
    return samples


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build", help="the build tree (its python/ holds the binding)")
    p.add_argument("--cycles", type=int, default=2000)
    p.add_argument("--every", type=int, default=100)
    p.add_argument("--warmup", type=int, default=200)
    p.add_argument("--modes", default="plain,simulator,board")
    p.add_argument("--bench", help="bench_cycle_memory of the same tree, to run the cycles through the library too")
    a = p.parse_args()
    modes = [m for m in a.modes.split(",") if m]
    for m in modes:
        if m not in ("plain", "simulator", "board"):
            sys.exit(f"--modes takes plain, simulator and board, not '{m}'")
    if a.every < 1 or a.cycles < a.every or not 0 <= a.warmup < a.cycles:
        sys.exit("--every must be at least 1 and at most --cycles, --warmup below --cycles")

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"{a.cycles} cycles, samples every {a.every}, slopes after cycle {a.warmup}; load {load}")
    print("| mode | through | RSS after warm-up, kB | RSS at end, kB | RSS kB/cycle | RSS rise, kB "
          "| heap kB/cycle | heap rise, kB |")
    print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    missed = False
    with tempfile.TemporaryDirectory(prefix="vexa-cycle-memory-") as work:
        env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(a.build), "python"),
                   VEXA_VIRTUAL_BOARD_ROOT=os.path.join(work, "board"), VEXA_VIRTUAL_BOARD_CHIP="qz0300")
        for mode in modes:
            runs = [("binding", [sys.executable, "-c", CYCLES, ROOT, mode, str(a.cycles), str(a.every)])]
            if a.bench:
                runs.append(("library", [a.bench, "--cycles", str(a.cycles), "--every", str(a.every),
                                         "--warmup", str(a.warmup), "--mode", mode]))
            for through, command in runs:
                after = [s for s in run(command, env, f"{mode} through the {through}") if s[0] >= a.warmup]
                if len(after) < 2:
                    sys.exit("fewer than two samples after the warm-up: lower --every or --warmup")
                rise = after[-1][1] - after[0][1]
                missed |= rise > AIM_KB
                print(f"| {mode} | {through} | {after[0][1]} | {after[-1][1]} "
                      f"| {slope([(c, r) for c, r, _ in after]):.3f} | {rise} "
                      f"| {slope([(c, h) for c, _, h in after]):.3f} | {after[-1][2] - after[0][2]} |", flush=True)
    print(f"aim: every resident set rise <= {AIM_KB} kB: {'MISSED' if missed else 'met'}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
