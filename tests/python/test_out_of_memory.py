"""An out-of-memory under an address-space limit that the test sets inside a child process
(resource.setrlimit), one case per step: the message names the limit that ran out with its
figure, says no word of the machine's free memory as the way out, and offers only a way out
that the step's need shows will help."""
import os
import re
import subprocess

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import vexa

# AddressSanitizer's shadow memory takes the address space that the limit would cut: its
# allocator then stops the child instead of the toolkit's message.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="address-space limits under AddressSanitizer")

# A dense model whose weights (96 MiB) outweigh what every build holds whatever its model.
ROWS, COLS = 4096, 6144


def dense_model(path):
    rng = np.random.default_rng(5)
    w = (rng.standard_normal((COLS, ROWS)) / np.sqrt(ROWS)).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("Gemm", ["x", "w"], ["y"], name="fc", transB=1)], "dense",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, ROWS])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, COLS])], [numpy_helper.from_array(w, "w")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)


# Each case: what runs before the limit, then the step under it. The limit is the address
# space the process has mapped when the step starts, and `room` MiB more.
CHILD = r"""
import os, resource, sys
import numpy as np
from vexa.api import VEXA
case, model, work, room = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def limit():
    mapped = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (room << 20), resource.RLIM_INFINITY))
    print("LIMIT", mapped + (room << 20), flush=True)
x = np.random.default_rng(0).uniform(-1, 1, (1, 4096)).astype(np.float32)
dataset = os.path.join(work, "dataset.txt")
with open(dataset, "w") as f:
    for i in range(4):
        np.save(os.path.join(work, f"{i}.npy"), x * (i + 1) / 4)
        f.write(os.path.join(work, f"{i}.npy") + "\n")
vexa = VEXA(verbose=False)
vexa.config(target_platform="qz0300")
try:
    assert vexa.load_onnx(model=model) == 0
    if case in ("float build", "w8a8 build"):
        limit()
        vexa.build(do_quantization=case == "w8a8 build", dataset=dataset if case == "w8a8 build" else None)
    else:
        assert vexa.build(do_quantization=True, dataset=dataset) == 0
        if case == "inference on the virtual board":
            assert vexa.init_runtime(target="qz0300") == 0
            limit()
            for _ in range(4):
                vexa.inference(inputs=[x])
        else:
            limit()
            vexa.init_runtime(target="qz0300")
    print("NO FAILURE")
except ValueError as e:
    print("MESSAGE", e)
"""

CASES = {
    # (the step the message names, the room under the limit in MiB, what it must not say)
    "float build": ("Out of memory while ", 64, ["Calibration held"]),
    # Calibration holds one sample's values at a time: fewer samples would fail alike.
    "w8a8 build": ("Out of memory while ", 64, ["Calibration held", "fewer samples"]),
    "starting the virtual board": ("Out of memory while starting the runtime", 16, ["VEXA_ERR_MODEL_INVALID"]),
    "inference on the virtual board": ("Out of memory while running the inference", 1, []),
}


@pytest.fixture(scope="module")
def dense(tmp_path_factory):
    path = tmp_path_factory.mktemp("dense") / "dense.onnx"
    dense_model(str(path))
    return str(path)


@pytest.mark.parametrize("case", list(CASES))
def test_an_out_of_memory_under_an_address_space_limit_names_the_limit(case, dense, tmp_path):
    step, room, not_said = CASES[case]
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(vexa.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root, VEXA_VIRTUAL_BOARD_ROOT=str(tmp_path / "board"),
               VEXA_VIRTUAL_BOARD_CHIP="qz0300")
    r = subprocess.run(["/usr/bin/python3", "-c", CHILD, case, dense, str(tmp_path), str(room)], env=env, cwd=tmp_path,
                       capture_output=True, text=True, timeout=600)
    out = r.stdout
    limit = re.search(r"^LIMIT (\d+)$", out, re.M)
    message = re.search(r"^MESSAGE (.*)$", out, re.M | re.S)
    assert limit and message, (out[-2000:], r.stderr[-2000:])
    said = message.group(1).strip()
    limit_mib = int(limit.group(1)) / 2**20
    assert said.startswith(step), said
    assert f"at its address-space limit of {limit_mib:.0f} MiB (RLIMIT_AS, as `ulimit -v` sets it)" in said, said
    assert "raise the limit" in said.lower() and "ulimit -v" in said, said
    # The machine's free memory is no way out of a process limit; nor a temporary folder.
    for wrong in ["free memory for it", "Free memory,", "more available on the machine.", "TMPDIR",
                  "temporary file"] + not_said:
        assert wrong not in said, (wrong, said)
