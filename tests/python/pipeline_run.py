"""One conversion of a model, every step that writes a file or gives outputs, into one folder: a
float and a w8a8 build (device model, intermediate-graph package, simulator and virtual-board
outputs), the w8a8 build's accuracy analysis and demo project, hybrid step 1's files with
step 2's device model built from them, and hybrid step 1's files with the mixed-precision
proposal. test_thread_counts.py runs it at several CPU counts and compares the folders byte
for byte.

usage: pipeline_run.py MODEL.onnx DATASET.txt INPUT.npy OUT_DIR
"""
import os
import sys

import numpy as np

from vexa.api import VEXA

CHIP = "qz0400"


def configured():
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP, mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
    return vexa


def outputs(vexa, x, prefix):
    """The simulator's and the virtual board's outputs on x, saved as .npy."""
    for target in (None, CHIP):
        assert vexa.init_runtime(target=target) == 0
        got = vexa.inference([x], data_format="nchw")
        for k, y in enumerate(got):
            np.save(f"{prefix}_{'board' if target else 'simulator'}_{k}.npy", y)


def main(model, dataset, input_file, out):
    os.environ["VEXA_VIRTUAL_BOARD_CHIP"] = CHIP
    os.makedirs(out, exist_ok=True)
    os.chdir(out)
    x = np.load(input_file)
    for kind in ("float", "w8a8"):
        vexa = configured()
        assert vexa.load_onnx(model=model) == 0
        assert vexa.build(do_quantization=kind == "w8a8", dataset=dataset) == 0
        assert vexa.export_vexa(f"{kind}.vexa") == 0
        assert vexa.export_vexa(f"{kind}.vexair") == 0
        outputs(vexa, x, kind)
        if kind == "w8a8":
            assert vexa.accuracy_analysis([x], output_dir="analysis") == 0
            assert vexa.demo_emitter("demo", [input_file]) == 0
        vexa.release()

    vexa = configured()
    assert vexa.load_onnx(model=model) == 0
    os.makedirs("hybrid")
    assert vexa.hybrid_quantization_step1(dataset=dataset, output_path="hybrid") == 0
    vexa.release()
    # The mixed-precision proposal's hybrid file: its layers and the figures in its comments.
    vexa = configured()
    assert vexa.load_onnx(model=model) == 0
    os.makedirs("proposal")
    assert vexa.hybrid_quantization_step1(dataset=dataset, output_path="proposal", proposal=True,
                                          proposal_dataset_size=2) == 0
    vexa.release()
    name = os.path.splitext(os.path.basename(model))[0]
    vexa = VEXA()
    assert vexa.hybrid_quantization_step2(model_input=f"hybrid/{name}.model", data_input=f"hybrid/{name}.data",
                                          model_quantization_cfg=f"hybrid/{name}.quantization.cfg") == 0
    assert vexa.export_vexa("hybrid.vexa") == 0
    outputs(vexa, x, "hybrid")
    vexa.release()


if __name__ == "__main__":
    main(*sys.argv[1:5])
