#!/usr/bin/python3
"""How far two vector widths part: for each model of make_zoo.py's zoo, a w8a8 build at each
width (the same script: 8 calibration inputs, qz0400), then every device model run on the host
simulator and the virtual board at every width.

Per model it prints:
- outputs: the largest difference between the outputs of one device model run at two widths,
  on the simulator and on the board, in quantisation steps of the output (the scale of the
  int8 tensor the output is converted from); the aim is at most 1;
- scales: of the tensors whose ranges the two builds set, how many got another scale, and the
  largest relative difference of a scale (0 where both builds chose the same).

Widths: "avx512" (the machine's own kernels, when it has AVX-512F), "avx2" (VEXA_MAX_ISA=avx2,
ONEDNN_MAX_CPU_ISA=AVX2) and, with --emulated BUILD, "emu512": the sixteen-lane kernels emulated
on AVX2 instructions by a build configured with -DVEXA_EMULATE_AVX512=ON (its vexa_python target
built; its own oneDNN capped at AVX2 as well).

usage: width_agreement.py --zoo ZOO_DIR --build BUILD [--emulated BUILD] [--models M,...]
                          [--work DIR]
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET = "qz0400"


def widths(args):
    flags = open("/proc/cpuinfo").read().split("\nflags")[1].split("\n")[0].split()
    out = {}
    if "avx512f" in flags:
        out["avx512"] = (args.build, {})
    out["avx2"] = (args.build, {"VEXA_MAX_ISA": "avx2", "ONEDNN_MAX_CPU_ISA": "AVX2"})
    if args.emulated:
        out["emu512"] = (args.emulated, {"ONEDNN_MAX_CPU_ISA": "AVX2"})
    return out


def worker(task, model, work):
    """In a process at one width: 'build' writes w8a8.vexa, w8a8.vexair and the hybrid file;
    'run:PREFIX' runs PREFIX.vexair on the simulator and PREFIX.vexa on the board."""
    sys.path.insert(0, HERE)
    import zoo_convert as zc
    from vexa.api import VEXA

    name = os.path.basename(model)[:-5]
    shapes = zc.input_shapes(model)
    fmt = zc.data_format(shapes)
    os.chdir(work)
    if task == "build":
        data = zc.dataset(work, name, shapes)
        with zc.engine_log(os.path.join(work, "engine.log")):
            vexa = VEXA()
            zc.check("config", vexa.config(target_platform=TARGET))
            zc.check("load_onnx", vexa.load_onnx(model=model))
            zc.check("build", vexa.build(do_quantization=True, dataset=data))
            zc.check("export", vexa.export_vexa("w8a8.vexa"))
            zc.check("export package", vexa.export_vexa("w8a8.vexair"))
            vexa.release()
            os.makedirs("hybrid", exist_ok=True)
            vexa = VEXA()
            zc.check("config", vexa.config(target_platform=TARGET))
            zc.check("load_onnx", vexa.load_onnx(model=model))
            zc.check("step 1", vexa.hybrid_quantization_step1(dataset=data, output_path="hybrid"))
            vexa.release()
        return
    prefix = task.split(":", 1)[1]
    x = zc.draw(name, shapes, np.random.default_rng(7))
    with zc.engine_log(os.path.join(work, "engine.log")):
        for kind, path, target in (("simulator", prefix + ".vexair", None), ("board", prefix + ".vexa", TARGET)):
            vexa = VEXA()
            zc.check("load_vexa", vexa.load_vexa(path))
            zc.check("init_runtime", vexa.init_runtime(target=target))
            for k, y in enumerate(vexa.inference(inputs=x, data_format=fmt)):
                np.save(f"built_{os.path.basename(os.path.dirname(prefix))}.{kind}.{k}.npy", y)
            vexa.release()


def spawn(width, spec, task, model, work):
    build, env = spec
    env = {**os.environ, **env, "WIDTH": width, "PYTHONPATH": os.path.join(build, "python"),
           "VEXA_VIRTUAL_BOARD_CHIP": TARGET}
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", task, model, work], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{width} {task}: {(r.stdout + r.stderr).strip()[-600:]}")


def ranges(cfg_path):
    import yaml
    with open(cfg_path) as f:
        return yaml.safe_load(f)["quantize_parameters"] or {}


def output_steps(params, n_outputs, outputs):
    steps = []
    for name in outputs[:n_outputs]:
        rec = params.get(name) if params.get(name, {}).get("dtype") == "int8" else params.get(name + "_int8")
        steps.append(float(rec["scale"][0]) if rec and rec.get("scale") else float("nan"))
    return steps


def model_outputs(model):
    import onnx
    return [o.name for o in onnx.load(model, load_external_data=False).graph.output]


def measure(model, specs, root):
    name = os.path.basename(model)[:-5]
    works = {}
    for width, spec in specs.items():
        works[width] = os.path.join(root, name, width)
        os.makedirs(works[width], exist_ok=True)
        spawn(width, spec, "build", model, works[width])
    for built in specs:
        for width, spec in specs.items():
            spawn(width, spec, f"run:{os.path.join(works[built], 'w8a8')}", model, works[width])
    outs = model_outputs(model)
    cfg = {w: ranges(os.path.join(works[w], "hybrid", name + ".quantization.cfg")) for w in specs}
    row = {"model": name, "outputs": {}, "scales": {}}
    names = list(specs)
    for built in names:
        steps = output_steps(cfg[built], len(outs), outs)
        for kind in ("simulator", "board"):
            got = {}
            for w in names:
                k, ys = 0, []
                while os.path.exists(p := os.path.join(works[w], f"built_{built}.{kind}.{k}.npy")):
                    ys.append(np.load(p))
                    k += 1
                got[w] = ys
            worst = 0.0
            for i, a in enumerate(names):
                for b in names[i + 1:]:
                    for k, (ya, yb) in enumerate(zip(got[a], got[b])):
                        d = float(np.abs(ya.astype(np.float64) - yb).max()) if ya.size else 0.0
                        worst = max(worst, d / steps[k] if k < len(steps) and steps[k] > 0 else d)
            row["outputs"][f"{built} on {kind}"] = worst
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            common = [t for t in cfg[a] if t in cfg[b] and cfg[a][t].get("scale") and cfg[b][t].get("scale")]
            rel = [abs(float(cfg[a][t]["scale"][j]) - float(cfg[b][t]["scale"][j])) /
                   max(abs(float(cfg[a][t]["scale"][j])), 1e-30)
                   for t in common for j in range(min(len(cfg[a][t]["scale"]), len(cfg[b][t]["scale"])))]
            apart = sum(1 for t in common if cfg[a][t]["scale"] != cfg[b][t]["scale"])
            row["scales"][f"{a}/{b}"] = (apart, len(common), max(rel, default=0.0))
    return row


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(*sys.argv[2:5])
        return
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zoo", required=True)
    ap.add_argument("--build", required=True, help="the build folder (its python/ holds the binding)")
    ap.add_argument("--emulated", help="a build folder configured with -DVEXA_EMULATE_AVX512=ON")
    ap.add_argument("--models", help="comma-separated file names without .onnx (default: every model)")
    ap.add_argument("--work", help="working folder (default: ZOO_DIR/widths)")
    ap.add_argument("--json", help="also write the rows to this file")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.emulated = args.emulated and os.path.abspath(args.emulated)
    specs = widths(args)
    names = args.models.split(",") if args.models else sorted(
        f[:-5] for f in os.listdir(args.zoo) if f.endswith(".onnx"))
    root = os.path.abspath(args.work or os.path.join(args.zoo, "widths"))
    os.environ.setdefault("VEXA_VIRTUAL_BOARD_ROOT", os.path.join(root, "board"))
    print(f"widths: {', '.join(specs)}; outputs in quantisation steps of the output (aim: at most 1)", flush=True)
    rows = []
    for name in names:
        try:
            row = measure(os.path.abspath(os.path.join(args.zoo, name + ".onnx")), specs, root)
        except Exception as exc:
            row = {"model": name, "error": str(exc).strip().splitlines()[-1]}
        rows.append(row)
        if "error" in row:
            print(f"{name}: ERROR {row['error']}", flush=True)
            continue
        outs = ", ".join(f"{k} {v:.2f}" for k, v in row["outputs"].items())
        scales = ", ".join(f"{k} {a}/{n} apart (largest {r:.2e})" for k, (a, n, r) in row["scales"].items())
        print(f"{name}: outputs {outs}; scales {scales}", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    # Two outputs k steps apart measure k steps within the float rounding of their difference.
    missed = [r["model"] for r in rows if "error" in r or max(r["outputs"].values()) > 1.0 + 1e-3]
    if missed:
        print(f"MISSED: more than one step (or an error) on {', '.join(missed)}")
        sys.exit(1)


if __name__ == "__main__":
    main()
