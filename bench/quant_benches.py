#!/usr/bin/python3
"""The quantisation benchmarks in alternating rounds: calibration (bench_calib), the host
simulator (bench_simulator), the mixed-precision proposal (bench_proposal), the pruner
(bench_pruner) and the whole build (bench_build: float, and w8a8 with normal and with
kl_divergence over 8 pictures), on the zoo's ResNet-18, MobileNetV2 and small ViT, at one thread
(the process pinned to one core) and at every core. With --base-dir a second build's programs
(another commit) take turns with these in every round, and the quantisation tables of the two
builds' whole builds are compared byte for byte (per model, algorithm and thread count).
Prints one row per bench, model, thread count and build: the medians of the rounds, the aim
and whether the medians meet it, and the load.

    /usr/bin/python3 bench/quant_benches.py --bench-dir build/bench --zoo /tmp/zoo [--base-dir B] [--rounds 3]
        [--models resnet18_opset17,...] [--benches calib,simulator,proposal,pruner,build] [--tables DIR]
"""
import argparse
import json
import os
import re
import filecmp
import statistics
import subprocess
import tempfile

MODELS = ["resnet18_opset17", "mobilenet_v2_opset17", "vit_small_opset17"]


def run(cmd, one_core):
    if one_core is not None:
        cmd = ["taskset", "-c", str(one_core)] + cmd
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=1800)
    if done.returncode != 0:
        why = done.stderr.strip().splitlines()[-5:]
        raise RuntimeError(f"{' '.join(cmd)} failed ({done.returncode})" + ("".join("\n  " + w for w in why)))
    return done.stdout


def number(pattern, text):
    m = re.search(pattern, text)
    return float(m.group(1)) if m else None


def calib(d, z, one_core, images):
    r = json.loads(run([f"{d}/bench_calib", f"{z}.onnx", f"{z}.json", "--images", str(images), "--json"], one_core))
    return {"ratio": r["time_ratio"], "peak": r["calib_peak_mb"] / r["weights_plus_batch_live_mb"],
            "cosine": r["int8_cosine"]}


def simulator(d, z, one_core, runs):
    out = run([f"{d}/bench_simulator", f"{z}.onnx", "--runs", str(runs)], one_core)
    return {"ratio": number(r"simulator / float\s+([\d.]+)", out),
            "board_diff": number(r"largest difference ([\d.e+-]+)", out)}


def proposal(d, z, one_core):
    r = json.loads(run([f"{d}/bench_proposal", f"{z}.onnx", f"{z}.json", "--json"], one_core))
    bound = r.get("bound_mb")
    return {"ratio": r["ratio_to_n_plus_m"], "peak_mb": r["peak_mb"], "bound_mb": bound, "ms": r["proposal_ms"]}


def pruner(d, z, one_core):
    out = run([f"{d}/bench_pruner", f"{z}.onnx", "--runs", "10"], one_core)
    return {"pruner_ms": number(r"pruner ([\d.]+) ms", out), "float_ms": number(r"one float inference ([\d.]+) ms", out)}


def build(d, z, one_core, tables):
    os.makedirs(tables, exist_ok=True)
    out = run([f"{d}/bench_build", f"{z}.onnx", "--images", "8", "--tables", tables, "--json"], one_core)
    r = json.loads([line for line in out.splitlines() if line.startswith("{")][-1])
    row = {"float_ms": r["float_build_ms"], "infer_ms": r["float_inferences_ms"], "float_peak": r["float_build_peak_mb"]}
    for alg, q in r["w8a8"].items():
        row[f"{alg}_ms"], row[f"{alg}_ratio"], row[f"{alg}_peak"] = q["build_ms"], q["ratio"], q["peak_mb"]
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench-dir", required=True)
    ap.add_argument("--base-dir")
    ap.add_argument("--zoo", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--images", type=int, default=50)
    ap.add_argument("--sim-runs", type=int, default=100)
    ap.add_argument("--core", type=int, default=3, help="the core of the one-thread runs")
    ap.add_argument("--models", default=",".join(MODELS))
    ap.add_argument("--benches", default="calib,simulator,proposal,pruner")
    ap.add_argument("--tables", help="folder of the whole builds' tables (default: a temporary one)")
    a = ap.parse_args()
    tables = a.tables or tempfile.mkdtemp(prefix="quant-bench-tables-")
    builds = [("this", a.bench_dir)] + ([("base", a.base_dir)] if a.base_dir else [])
    models = a.models.split(",")
    results = {}
    loads = []
    for r in range(a.rounds):
        for model in models:
            z = os.path.join(a.zoo, model)
            for threads, core in (("1", a.core), ("all", None)):
                for name, d in builds:
                    loads.append(os.getloadavg()[0])
                    jobs = {"calib": lambda: calib(d, z, core, a.images),
                            "simulator": lambda: simulator(d, z, core, a.sim_runs),
                            "proposal": lambda: proposal(d, z, core),
                            "build": lambda: build(d, z, core, os.path.join(tables, name, threads))}
                    if model.startswith("resnet18"):
                        jobs["pruner"] = lambda: pruner(d, z, core)
                    for bench, job in jobs.items():
                        if bench not in a.benches.split(","):
                            continue
                        try:
                            row = job()
                            results.setdefault((bench, model, threads, name), []).append(row)
                            print(json.dumps({"bench": bench, "model": model, "threads": threads, "build": name,
                                              "load": loads[-1], **row}), flush=True)
                        except (RuntimeError, ValueError, subprocess.TimeoutExpired) as e:
                            print(f"skipped: {e}", flush=True)
        print(f"round {r + 1} done, load {os.getloadavg()[0]:.1f}", flush=True)

    def med(rows, key):
        vals = [x[key] for x in rows if x.get(key) is not None]
        return statistics.median(vals) if vals else None

    print(f"load average (1 min) during the runs: {min(loads):.1f} to {max(loads):.1f}, "
          f"median {statistics.median(loads):.1f}; {a.rounds} rounds")
    print("| bench | model | threads | build | figure | aim | met |")
    print("| --- | --- | ---: | --- | --- | --- | --- |")
    for (bench, model, threads, name), rows in sorted(results.items()):
        if not rows:
            continue
        if bench == "calib":
            ratio, peak = med(rows, "ratio"), med(rows, "peak")
            cosine = med(rows, "cosine")
            fig = f"{ratio:.2f}x float runs, peak {peak:.2f}x bound" + (f", cosine {cosine:.6f}" if cosine else "")
            aim, met = "<= 1.5x, peak <= bound", ratio <= 1.5 and peak <= 1.0
        elif bench == "simulator":
            ratio = med(rows, "ratio")
            diff = med(rows, "board_diff")
            fig = f"{ratio:.2f}x float run" + (f", board - simulator {diff:g}" if diff is not None else "")
            aim, met = "<= 1.2x", ratio <= 1.2
        elif bench == "proposal":
            ratio, peak, bound = med(rows, "ratio"), med(rows, "peak_mb"), med(rows, "bound_mb")
            fig = f"{ratio:.2f}x N + M inferences ({med(rows, 'ms'):.0f} ms), peak {peak:.0f} MB" + (
                f" of {bound:.0f}" if bound else "")
            aim, met = "<= 1.5x, peak <= bound", ratio <= 1.5 and (bound is None or peak <= bound)
        elif bench == "build":
            f, i = med(rows, "float_ms"), med(rows, "infer_ms")
            fig = f"float {f:.0f} ms + 8 inferences {i:.0f} ms, peak {med(rows, 'float_peak'):.0f} MB"
            met = True
            for alg in ("normal", "kl_divergence"):
                if med(rows, f"{alg}_ms") is None:
                    continue
                ratio = med(rows, f"{alg}_ratio")
                met = met and ratio <= 2.0
                fig += (f"; {alg} {med(rows, f'{alg}_ms'):.0f} ms ({ratio:.2f}x), "
                        f"peak {med(rows, f'{alg}_peak'):.0f} MB")
            aim = "w8a8 <= 2x (float + inferences)"
        else:
            p, f = med(rows, "pruner_ms"), med(rows, "float_ms")
            fig = f"{p:.1f} ms" + (f", one float inference {f:.1f} ms" if f else "")
            aim, met = "under one float inference", f is not None and p < f
        print(f"| {bench} | {model} | {threads} | {name} | {fig} | {aim} | {'yes' if met else 'no'} |")
    if a.base_dir and "build" in a.benches.split(","):
        print("quantisation tables of the whole builds, this build against the base (the last round's):")
        for threads in ("1", "all"):
            here, there = os.path.join(tables, "this", threads), os.path.join(tables, "base", threads)
            for f in sorted(os.listdir(here)) if os.path.isdir(here) else []:
                other = os.path.join(there, f)
                same = os.path.exists(other) and filecmp.cmp(os.path.join(here, f), other, shallow=False)
                print(f"  {threads} thread(s) {f}: {'the same byte for byte' if same else 'DIFFERENT'}")


if __name__ == "__main__":
    main()
