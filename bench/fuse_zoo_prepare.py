"""Writes, for each model of the benchmark zoo, the graph as the build hands it to the rule
engine (the verbose build's last check model before the fuse stage: "check2_correct_ops.onnx",
or where the correction pass changed nothing the fold's or the base optimisation's), for
bench_fuse_zoo to time the fuse stage alone:

    PYTHONPATH=build/python /usr/bin/python3 bench/fuse_zoo_prepare.py --zoo /tmp/zoo --out /tmp/zoo/fuse
    build/bench/bench_fuse_zoo --runs 7 /tmp/zoo/fuse/*.onnx 2>/dev/null
"""
import argparse
import glob
import os
import shutil
import sys
import tempfile

from vexa.api import VEXA


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--zoo", required=True, help="folder of make_zoo.py's models")
    ap.add_argument("--out", required=True, help="folder for the prepared models")
    ap.add_argument("--target", default="qz0400")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    models = sorted(glob.glob(os.path.join(args.zoo, "*.onnx")))
    if not models:
        sys.exit(f"no .onnx model in {args.zoo}")
    here = os.getcwd()
    for model in models:
        with tempfile.TemporaryDirectory() as work:
            os.chdir(work)
            try:
                vexa = VEXA(verbose=True, log_file=os.path.join(work, "build.log"))
                if vexa.config(target_platform=args.target) != 0 or vexa.load_onnx(model=model) != 0:
                    sys.exit(f"{model}: config or load_onnx failed")
                vexa.build(do_quantization=False)
                vexa.release()
                # A stage that changes nothing writes no check model.
                stages = ("check2_correct_ops.onnx", "check1_fold_constant.onnx", "check0_base_optimize.onnx")
                prepared = next((os.path.join(work, f) for f in stages if os.path.exists(os.path.join(work, f))), None)
                if prepared is None:
                    sys.exit(f"{model}: the build wrote none of {', '.join(stages)}")
                shutil.copy(prepared, os.path.join(args.out, os.path.basename(model)))
                print("wrote", os.path.join(args.out, os.path.basename(model)), flush=True)
            finally:
                os.chdir(here)


if __name__ == "__main__":
    main()
