#!/usr/bin/python3
"""Converts every model of make_zoo.py's zoo the way a user would and prints one table.

For each model: a float build and a w8a8 build (calibrated on 8 inputs drawn apart from the test
input), each exported as a device model and run on the host simulator and on the virtual board.
Columns: build seconds (float + w8a8), the float simulator's cosine against the evaluator on the
original model, the w8a8 simulator's cosine against the float simulator, and the largest
difference between board and simulator in the float and in the w8a8 build. A model whose w8a8
cosine stays below 0.99 is built again with kl_divergence calibration, and accuracy_analysis
names its worst layer (lowest single-layer cosine) for each algorithm.

usage: zoo_convert.py --zoo ZOO_DIR --bench BENCH_SESSION [--models M,...] [--target qz0400]
                      [--work DIR]

PYTHONPATH must reach the built binding (build/python).
"""
import argparse
import contextlib
import json
import os
import subprocess
import sys
import time

import numpy as np
import onnx

from vexa.api import VEXA


def input_shapes(path):
    model = onnx.load(path, load_external_data=False)
    inits = {t.name for t in model.graph.initializer}
    return [[d.dim_value or 1 for d in v.type.tensor_type.shape.dim] for v in model.graph.input if v.name not in inits]


def draw(name, shapes, rng):
    """Random normal inputs; a text encoder's second input flags the last quarter as padding."""
    out = [rng.standard_normal(s).astype(np.float32) for s in shapes]
    if name.startswith("text_encoder") and len(out) > 1:
        out[1] = np.zeros(shapes[1], np.float32)
        out[1][..., -shapes[1][-1] // 4:] = 1.0
    return out


def data_format(shapes):
    return ["nchw" if len(s) == 4 else "undefined" for s in shapes]


def cosine(a, b):
    a, b = np.asarray(a, np.float64).ravel(), np.asarray(b, np.float64).ravel()
    if a.shape != b.shape:
        return float("nan")
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-300))


def evaluator(bench, model, inputs, work):
    paths = []
    for i, x in enumerate(inputs):
        paths.append(os.path.join(work, f"eval_in{i}.npy"))
        np.save(paths[-1], x)
    out = os.path.join(work, "eval_out.npy")
    argv = [bench, model, "--runs", "1", "--warmup", "0", "--output", out, "--json"]
    for p in paths:
        argv += ["--input", p]
    p = subprocess.run(argv, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"evaluator failed: {p.stderr.strip()}")
    return np.load(out)


def dataset(work, name, shapes, n=8):
    rng = np.random.default_rng(100)
    lines = []
    for k in range(n):
        files = []
        for i, x in enumerate(draw(name, shapes, rng)):
            files.append(f"cal{k}_{i}.npy")
            np.save(os.path.join(work, files[-1]), x)
        lines.append(" ".join(files))
    path = os.path.join(work, "dataset.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


@contextlib.contextmanager
def engine_log(path):
    """The engine's own output (it writes to the process's streams) sent to a file."""
    sys.stdout.flush()
    saved = [os.dup(1), os.dup(2)]
    with open(path, "a") as f:
        os.dup2(f.fileno(), 1)
        os.dup2(f.fileno(), 2)
        try:
            yield
        finally:
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            for fd in saved:
                os.close(fd)


def check(step, rc):
    if rc != 0:
        raise RuntimeError(f"{step} returned {rc}")


def convert(model, target, quantize, data, algorithm, inputs, fmt, work):
    """Builds, exports and runs on the simulator and the board: (seconds, simulator, board, engine)."""
    vexa = VEXA(verbose=False)
    check("config", vexa.config(target_platform=target, quantized_algorithm=algorithm))
    check("load_onnx", vexa.load_onnx(model=model))
    start = time.monotonic()
    check("build", vexa.build(do_quantization=quantize, dataset=data if quantize else None))
    seconds = time.monotonic() - start
    check("export_vexa", vexa.export_vexa(os.path.join(work, ("w8a8" if quantize else "float") + ".vexa")))
    check("init_runtime", vexa.init_runtime())
    sim = vexa.inference(inputs=inputs, data_format=fmt)[0]
    check("init_runtime (board)", vexa.init_runtime(target=target))
    board = vexa.inference(inputs=inputs, data_format=fmt)[0]
    return seconds, np.asarray(sim), np.asarray(board), vexa


def worst_layer(vexa, inputs, out_dir):
    """The layer of lowest single-layer simulator cosine in accuracy_analysis's report."""
    check("accuracy_analysis", vexa.accuracy_analysis(inputs=inputs, output_dir=out_dir))
    worst = (2.0, "")
    with open(os.path.join(out_dir, "error_analysis.txt")) as f:
        for line in f:
            if not line.startswith("["):
                continue
            head, _, rest = line.partition("] ")
            fields = rest.split()
            numbers = []
            for v in fields[1:]:
                try:
                    numbers.append(float(v))
                except ValueError:
                    pass
            if len(numbers) >= 3 and numbers[2] < worst[0]:
                worst = (numbers[2], f"{head[1:]} {fields[0]}")
    return worst


def measure(name, model, args, work):
    shapes = input_shapes(model)
    fmt = data_format(shapes)
    x = draw(name, shapes, np.random.default_rng(7))
    ref = evaluator(args.bench, model, x, work)
    data = dataset(work, name, shapes)
    t_f, sim_f, board_f, e = convert(model, args.target, False, None, "normal", x, fmt, work)
    e.release()
    t_q, sim_q, board_q, e = convert(model, args.target, True, data, "normal", x, fmt, work)
    row = {"model": name, "build_s": t_f + t_q, "float_cos": cosine(sim_f, ref), "w8a8_cos": cosine(sim_q, sim_f),
           "float_board_sim": float(np.abs(board_f - sim_f).max()),
           "w8a8_board_sim": float(np.abs(board_q.astype(np.float64) - sim_q).max())}
    if row["w8a8_cos"] < 0.99:
        row["worst_normal"] = worst_layer(e, x, os.path.join(work, "analysis_normal"))
        e.release()
        _, sim_k, _, e = convert(model, args.target, True, data, "kl_divergence", x, fmt, work)
        row["w8a8_cos_kl"] = cosine(sim_k, sim_f)
        row["worst_kl"] = worst_layer(e, x, os.path.join(work, "analysis_kl"))
    e.release()
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zoo", required=True, help="folder of make_zoo.py's models")
    ap.add_argument("--bench", required=True, help="the bench_session executable (the evaluator)")
    ap.add_argument("--models", help="comma-separated file names without .onnx (default: every model)")
    ap.add_argument("--target", default="qz0400")
    ap.add_argument("--work", help="working folder (default: ZOO_DIR/convert)")
    ap.add_argument("--json", help="also write the rows to this file")
    args = ap.parse_args()

    names = args.models.split(",") if args.models else sorted(
        f[:-5] for f in os.listdir(args.zoo) if f.endswith(".onnx"))
    args.bench = os.path.abspath(args.bench)
    root = os.path.abspath(args.work or os.path.join(args.zoo, "convert"))
    os.environ.setdefault("VEXA_VIRTUAL_BOARD_ROOT", os.path.join(root, "board"))
    header = (f"{'model':<26}{'build s':>9}{'float cos':>12}{'w8a8 cos':>10}{'float board-sim':>17}"
              f"{'w8a8 board-sim':>16}")
    print(header)
    print("-" * len(header), flush=True)
    rows = []
    cwd = os.getcwd()
    for name in names:
        model = os.path.abspath(os.path.join(args.zoo, name + ".onnx"))
        work = os.path.join(root, name)
        os.makedirs(work, exist_ok=True)
        os.chdir(work)
        try:
            with engine_log(os.path.join(work, "engine.log")):
                row = measure(name, model, args, work)
        except Exception as exc:  # a model that fails is a row of the table, not the end of the run
            row = {"model": name, "error": str(exc).strip().splitlines()[-1]}
        finally:
            os.chdir(cwd)
        rows.append(row)
        if "error" in row:
            print(f"{name:<26}  failed: {row['error']}", flush=True)
            continue
        print(f"{name:<26}{row['build_s']:>9.1f}{row['float_cos']:>12.6f}{row['w8a8_cos']:>10.5f}"
              f"{row['float_board_sim']:>17.3g}{row['w8a8_board_sim']:>16.3g}", flush=True)
    for row in rows:
        if "worst_normal" in row:
            print(f"{row['model']}: w8a8 cosine {row['w8a8_cos']:.5f} (normal), worst layer {row['worst_normal'][1]} "
                  f"({row['worst_normal'][0]:.5f}); {row['w8a8_cos_kl']:.5f} (kl_divergence), worst layer "
                  f"{row['worst_kl'][1]} ({row['worst_kl'][0]:.5f})")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    sys.exit(1 if any("error" in r for r in rows) else 0)


if __name__ == "__main__":
    main()
