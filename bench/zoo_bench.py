#!/usr/bin/python3
"""Side-by-side latency of the evaluator and a measuring peer (onnxruntime-node) over the model
zoo of make_zoo.py, on one thread and on all cores.

Each (model, threads) pair runs in rounds that alternate the two runtimes, so that the load of
a shared machine falls on both alike; a round is a fresh process that builds its session, warms
up and times a number of runs. The table gives the median over every timed run of every round,
the ratio (ours / peer), the cosine of the two outputs, both session build times and our first
run (which makes the kernels' plans) as medians over rounds, and our peak resident memory over
the timed runs above the process start, the code paged in or compiled since (the libraries'
code, oneDNN's kernels made at run time) left out, against the bound (weights + 2 x the largest
live activation set).

usage: zoo_bench.py --bench BENCH_SESSION --zoo ZOO_DIR --peer-dir DIR [--models M,...]
                    [--threads 1,N] [--rounds R] [--runs N] [--warmup N] [--pin CORE]

The one-thread rows run both runtimes pinned to one core (--pin, default the last core the
process may use), so that neither gains from a core the other does not get.

The peer is installed on first use into --peer-dir from bench/peer/package.json and its lock
file (npm ci, install scripts off: the CPU build ships in the package itself).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

import numpy as np
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))


def zoo_models(zoo):
    """The zoo's models (make_zoo.py's MODEL_opsetN names), in name order."""
    return sorted(f[:-5] for f in os.listdir(zoo) if f.endswith(".onnx"))


def setup_peer(peer_dir):
    module = os.path.join(peer_dir, "node_modules", "onnxruntime-node")
    if os.path.isdir(module):
        return
    os.makedirs(peer_dir, exist_ok=True)
    for f in ("package.json", "package-lock.json"):
        shutil.copy(os.path.join(HERE, "peer", f), os.path.join(peer_dir, f))
    print(f"installing the measuring peer into {peer_dir}", flush=True)
    subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=peer_dir, check=True)


def make_inputs(name, model_path, out_base):
    """The model's inputs as .npy files (their paths, in input order): seeded normal values for
    a model of one input, make_zoo.py's example inputs (the text encoder's padding flags) for
    one of more."""
    model = onnx.load(model_path, load_external_data=False)
    inits = {t.name for t in model.graph.initializer}
    inputs = [v for v in model.graph.input if v.name not in inits]
    if len(inputs) == 1:
        shape = [d.dim_value or 1 for d in inputs[0].type.tensor_type.shape.dim]
        arrays = [np.random.default_rng(7).standard_normal(shape).astype(np.float32)]
    else:
        sys.path.insert(0, HERE)
        import make_zoo  # needs python3-torch, as the zoo itself
        arrays = make_zoo.example_inputs(name.rsplit("_opset", 1)[0], np.random.default_rng(7))
    paths = []
    for i, a in enumerate(arrays):
        paths.append(f"{out_base}.input{i}.npy")
        np.save(paths[-1], a)
    return paths


def run_json(argv, env=None, core=None):
    pin = (lambda: os.sched_setaffinity(0, {core})) if core is not None else None
    p = subprocess.run(argv, capture_output=True, text=True, env=env, preexec_fn=pin)
    if p.returncode != 0:
        sys.exit(f"{argv[0]} failed ({p.returncode}): {p.stderr.strip()}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def cosine(a, b):
    a, b = a.astype(np.float64).ravel(), b.astype(np.float64).ravel()
    if a.shape != b.shape:
        return float("nan")
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-300))


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", required=True, help="the bench_session executable")
    ap.add_argument("--zoo", required=True, help="folder of make_zoo.py's models")
    ap.add_argument("--peer-dir", required=True, help="where the peer is installed")
    ap.add_argument("--models", help="comma-separated names (default: every model of the zoo)")
    ap.add_argument("--threads", default=f"1,{len(os.sched_getaffinity(0))}")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--warmup", type=int, default=3)
    ap.add_argument("--pin", type=int, default=max(os.sched_getaffinity(0)),
                    help="the core of the one-thread rows (-1: no pinning)")
    args = ap.parse_args()

    setup_peer(args.peer_dir)
    env = dict(os.environ, NODE_PATH=os.path.join(args.peer_dir, "node_modules"))
    peer_script = os.path.join(HERE, "peer", "ort_run.js")
    work = os.path.join(args.zoo, "run")
    os.makedirs(work, exist_ok=True)

    pinned = f", one-thread rows pinned to core {args.pin}" if args.pin >= 0 else ""
    print(f"load average at start {load_average()}, cores {len(os.sched_getaffinity(0))}{pinned}")
    header = (f"{'model':<15}{'threads':>8}{'ours ms':>10}{'peer ms':>10}{'ratio':>8}{'cosine':>10}"
              f"{'build ours':>12}{'1st run':>9}{'build peer':>12}{'peak MB':>9}{'bound MB':>10}")
    print(header)
    print("-" * len(header), flush=True)
    for name in args.models.split(",") if args.models else zoo_models(args.zoo):
        model = os.path.join(args.zoo, name + ".onnx")
        xs = make_inputs(name, model, os.path.join(work, name))
        ours_inputs = [a for x in xs for a in ("--input", x)]
        with open(os.path.join(args.zoo, name + ".json")) as f:
            stats = json.load(f)
        for threads in [int(t) for t in args.threads.split(",")]:
            ours, peer, ours_build, ours_first, peer_build, peak = [], [], [], [], [], 0.0
            y_ours, y_peer = os.path.join(work, name + ".ours.npy"), os.path.join(work, name + ".peer.npy")
            core = args.pin if threads == 1 and args.pin >= 0 else None
            for _ in range(args.rounds):
                r = run_json([args.bench, model, "--runs", str(args.runs), "--warmup", str(args.warmup), "--threads",
                              str(threads), *ours_inputs, "--output", y_ours, "--json"], core=core)
                ours += r["run_ms"]
                ours_build.append(r["build_ms"])
                ours_first.append(r["first_ms"])
                peak = max(peak, r["peak_mb"] - r["base_mb"] - r["code_mb"])
                r = run_json(["node", peer_script, model, ",".join(xs), y_peer, str(threads), str(args.runs), str(args.warmup)],
                             env, core)
                peer += r["run_ms"]
                peer_build.append(r["build_ms"])
            mo, mp = statistics.median(ours), statistics.median(peer)
            bound = (stats["weights_bytes"] + 2 * stats["max_live_activation_bytes"]) / 1048576.0
            cos = cosine(np.load(y_ours), np.load(y_peer))
            print(f"{name:<15}{threads:>8}{mo:>10.2f}{mp:>10.2f}{mo / mp:>8.2f}{cos:>10.6f}"
                  f"{statistics.median(ours_build):>12.1f}{statistics.median(ours_first):>9.1f}"
                  f"{statistics.median(peer_build):>12.1f}"
                  f"{peak:>9.1f}{bound:>10.1f}", flush=True)
    print(f"load average at end {load_average()}")


if __name__ == "__main__":
    main()
