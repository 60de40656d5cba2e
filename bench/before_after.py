#!/usr/bin/python3
"""Two builds of the evaluator side by side on the zoo: per model and thread count, rounds that
alternate the two bench_session programs (the order turned each round, so that the load of a
shared machine falls on both alike), and the ratio of their median run times (after / before).

usage: before_after.py --before BENCH_SESSION --after BENCH_SESSION --zoo ZOO_DIR
                       [--models M,...] [--threads 1,N] [--rounds R] [--runs N] [--pin CORE]

The one-thread rows run pinned to one core (--pin, default the last core the process may use).
A ratio above --limit (default 1.05) is listed at the end as MISSED (exit status 1).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys


def run(bench, model, threads, runs, pin):
    argv = [bench, model, "--runs", str(runs), "--warmup", "3", "--threads", str(threads), "--json"]
    if threads == 1:
        argv = ["taskset", "-c", str(pin)] + argv
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{bench} {model}: {r.stderr.strip()[-300:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])["run_ms"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--zoo", required=True)
    ap.add_argument("--models", help="comma-separated names without .onnx (default: every model)")
    ap.add_argument("--threads", default=f"1,{len(os.sched_getaffinity(0))}")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--pin", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--limit", type=float, default=1.05)
    args = ap.parse_args()
    names = args.models.split(",") if args.models else sorted(
        f[:-5] for f in os.listdir(args.zoo) if f.endswith(".onnx"))
    print(f"load average at start {os.getloadavg()[0]:.2f}; width: "
          f"{os.environ.get('VEXA_MAX_ISA', 'widest')}; one-thread rows pinned to core {args.pin}")
    print(f"{'model':<34}{'threads':>8}{'before ms':>11}{'after ms':>10}{'ratio':>8}", flush=True)
    missed = []
    for name in names:
        model = os.path.join(args.zoo, name + ".onnx")
        for threads in (int(t) for t in args.threads.split(",")):
            times = {"before": [], "after": []}
            try:
                for r in range(args.rounds):
                    order = ("before", "after") if r % 2 == 0 else ("after", "before")
                    for which in order:
                        times[which] += run(getattr(args, which), model, threads, args.runs, args.pin)
            except RuntimeError as exc:
                print(f"{name:<34}{threads:>8}  ERROR {exc}", flush=True)
                continue
            b, a = statistics.median(times["before"]), statistics.median(times["after"])
            print(f"{name:<34}{threads:>8}{b:>11.3f}{a:>10.3f}{a / b:>8.3f}", flush=True)
            if a / b > args.limit:
                missed.append(f"{name} at {threads}")
    print(f"load average at end {os.getloadavg()[0]:.2f}")
    if missed:
        print("MISSED (after / before above the limit): " + ", ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    main()
