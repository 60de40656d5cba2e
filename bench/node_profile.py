#!/usr/bin/python3
"""Per-node times of the evaluator against the measuring peer's own profiler on one model of the
zoo, to find which layers a latency gap comes from.

Both runtimes run the model in alternating rounds (fresh processes, as zoo_bench.py runs them;
one thread pinned to one core, or every core): the evaluator through bench_session --nodes, the
peer with its profiler on. Each runtime fuses nodes in its own way and names them in its own
way, so nodes are matched by layer kind: the op type of the head node with the shapes of its
first two inputs (data and weights). Per kind the table gives the count, both runtimes' sums of
per-node medians in microseconds, their difference and ratio; the largest differences first.

usage: node_profile.py --bench BENCH_SESSION --peer-dir DIR MODEL.onnx [--threads N] [--rounds R]
                       [--runs N] [--warmup N] [--pin CORE] [--top K]
"""
import argparse
import collections
import json
import os
import statistics
import sys
import tempfile

import onnx
from onnx import shape_inference

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zoo_bench  # noqa: E402  (peer setup, inputs, pinned runs)


def shapes_of(model):
    """Value name -> shape (a list of ints), from the model's shape inference and initializers."""
    inferred = shape_inference.infer_shapes(model, data_prop=True)
    out = {}
    for v in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        out[v.name] = [d.dim_value for d in v.type.tensor_type.shape.dim]
    for t in model.graph.initializer:
        out[t.name] = list(t.dims)
    return out


def kind(op, in_shapes):
    return f"{op} {' '.join('x'.join(map(str, s)) for s in in_shapes[:2])}"


def peer_profile(path, warmup):
    """Layer kind -> node name -> times (us) of the timed runs in the peer's trace."""
    with open(path) as f:
        events = json.load(f)
    runs = sorted(e["ts"] for e in events if e.get("name") == "model_run")
    start = runs[warmup] if len(runs) > warmup else 0
    out = collections.defaultdict(lambda: collections.defaultdict(list))
    for e in events:
        if e.get("cat") != "Node" or e["ts"] < start or not e["name"].endswith("_kernel_time"):
            continue
        args = e["args"]
        ins = [list(d.values())[0] for d in args.get("input_type_shape", [])]
        out[kind(args["op_name"], ins)][e["name"]].append(float(e["dur"]))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", required=True, help="the bench_session executable")
    ap.add_argument("--peer-dir", required=True, help="where the peer is installed")
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--warmup", type=int, default=3)
    ap.add_argument("--pin", type=int, default=max(os.sched_getaffinity(0)),
                    help="the core of a one-thread profile (-1: no pinning)")
    ap.add_argument("--top", type=int, default=25)
    args = ap.parse_args()

    zoo_bench.setup_peer(args.peer_dir)
    env = dict(os.environ, NODE_PATH=os.path.join(args.peer_dir, "node_modules"))
    peer_script = os.path.join(zoo_bench.HERE, "peer", "ort_run.js")
    model = onnx.load(args.model)
    shapes = shapes_of(model)
    by_name = {n.name: n for n in model.graph.node}
    core = args.pin if args.threads == 1 and args.pin >= 0 else None
    work = tempfile.mkdtemp(prefix="node_profile_")
    name = os.path.basename(args.model)[:-5]
    xs = zoo_bench.make_inputs(name, args.model, os.path.join(work, name))
    ours = collections.defaultdict(lambda: collections.defaultdict(list))
    peer = collections.defaultdict(lambda: collections.defaultdict(list))
    ours_ms, peer_ms = [], []
    print(f"load average at start {zoo_bench.load_average()}, threads {args.threads}", flush=True)
    for r in range(args.rounds):
        nodes = os.path.join(work, f"ours{r}.json")
        res = zoo_bench.run_json([args.bench, args.model, "--runs", str(args.runs), "--warmup", str(args.warmup),
                                  "--threads", str(args.threads), *[a for x in xs for a in ("--input", x)],
                                  "--nodes", nodes, "--json"], core=core)
        ours_ms += res["run_ms"]
        with open(nodes) as f:
            entries = json.load(f)
        for e in entries:
            n = by_name.get(e["name"])
            ins = [shapes.get(i, []) for i in n.input] if n is not None else []
            label = "+".join(e["ops"])
            ours[kind(e["ops"][0], ins)][f"{e['name']} ({label})"] += e["us"]
        trace = os.path.join(work, f"peer{r}.json")
        res = zoo_bench.run_json(["node", peer_script, args.model, ",".join(xs), os.path.join(work, "y.npy"),
                                  str(args.threads), str(args.runs), str(args.warmup), trace], env, core)
        peer_ms += res["run_ms"]
        for k, v in peer_profile(trace, args.warmup).items():
            for n, t in v.items():
                peer[k][n] += t

    def sums(table):
        return {k: (len(v), sum(statistics.median(t) for t in v.values())) for k, v in table.items()}

    so, sp = sums(ours), sums(peer)
    rows = [(k, so.get(k, (0, 0.0)), sp.get(k, (0, 0.0))) for k in set(so) | set(sp)]
    rows.sort(key=lambda r: r[1][1] - r[2][1], reverse=True)
    print(f"whole run: ours {statistics.median(ours_ms):.2f} ms, peer {statistics.median(peer_ms):.2f} ms; "
          f"node sums: ours {sum(v[1] for v in so.values()) / 1000:.2f} ms, "
          f"peer {sum(v[1] for v in sp.values()) / 1000:.2f} ms")
    print(f"{'layer kind':<58}{'n ours':>7}{'n peer':>7}{'ours us':>10}{'peer us':>10}{'diff':>9}{'ratio':>7}")
    for k, (no, to), (np_, tp) in rows[:args.top]:
        ratio = f"{to / tp:7.2f}" if tp > 0 else "      -"
        print(f"{k[:57]:<58}{no:>7}{np_:>7}{to:>10.0f}{tp:>10.0f}{to - tp:>9.0f}{ratio}")
    by_op_o, by_op_p = collections.Counter(), collections.Counter()
    for k, (_, t) in so.items():
        by_op_o[k.split()[0]] += t
    for k, (_, t) in sp.items():
        by_op_p[k.split()[0]] += t
    print("by op type (us): " + ", ".join(f"{op} {by_op_o[op]:.0f}/{by_op_p[op]:.0f}"
                                          for op in sorted(set(by_op_o) | set(by_op_p),
                                                           key=lambda o: -(by_op_o[o] + by_op_p[o]))))
    print(f"load average at end {zoo_bench.load_average()}")


if __name__ == "__main__":
    main()
