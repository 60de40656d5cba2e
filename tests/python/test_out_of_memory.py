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


def save_model(path, nodes, inits, x_shape, y_shape):
    graph = helper.make_graph(nodes, "m", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_shape)], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)


def dense_model(path):
    rng = np.random.default_rng(5)
    w = (rng.standard_normal((COLS, ROWS)) / np.sqrt(ROWS)).astype(np.float32)
    save_model(path, [helper.make_node("Gemm", ["x", "w"], ["y"], name="fc", transB=1)], [numpy_helper.from_array(w, "w")],
               [1, ROWS], [1, COLS])


def conv_model(path):
    """A convolution whose build runs the pool's threads, and little else."""
    w = np.random.default_rng(6).standard_normal((16, 3, 3, 3)).astype(np.float32)
    save_model(path, [helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], [numpy_helper.from_array(w, "w")],
               [1, 3, 64, 64], [1, 16, 64, 64])


def attention_model(path, t=128, d=64, heads=2):
    """Two heads of einsum attention (as torch exports them): its products go to BLAS from the
    pool's threads, each with a buffer of the library's."""
    rng = np.random.default_rng(7)
    inits = [numpy_helper.from_array((rng.standard_normal((d, d)) / 8).astype(np.float32), "w" + p) for p in "qkvo"]
    inits += [numpy_helper.from_array(np.array([1, t, heads, d // heads], np.int64), "heads"),
              numpy_helper.from_array(np.array([1, t, d], np.int64), "flat")]
    nodes = []
    for p in "qkv":
        nodes += [helper.make_node("MatMul", ["x", "w" + p], [p + "x"]), helper.make_node("Reshape", [p + "x", "heads"], [p])]
    nodes += [helper.make_node("Einsum", ["q", "k"], ["s"], equation="bqhd,bkhd->bhqk"),
              helper.make_node("Softmax", ["s"], ["a"], axis=-1),
              helper.make_node("Einsum", ["a", "v"], ["o"], equation="bhqk,bkhd->bqhd"),
              helper.make_node("Reshape", ["o", "flat"], ["of"]), helper.make_node("MatMul", ["of", "wo"], ["y"])]
    save_model(path, nodes, inits, [1, t, d], [1, t, d])


def layers_model(path, n=1024, layers=16):
    """Dense layers of 4 MiB each: the virtual board restores each one's values into a file of its
    own, and maps the file (64 MiB) once all are written."""
    rng = np.random.default_rng(8)
    inits = [numpy_helper.from_array((rng.standard_normal((n, n)) / 32).astype(np.float32), f"fc{i}.weight")
             for i in range(layers)]
    names = ["x"] + [f"h{i}" for i in range(layers - 1)] + ["y"]
    nodes = [helper.make_node("Gemm", [names[i], f"fc{i}.weight"], [names[i + 1]], name=f"fc{i}", transB=1)
             for i in range(layers)]
    save_model(path, nodes, inits, [1, n], [1, n])


MODELS = {"dense": dense_model, "conv": conv_model, "attention": attention_model, "layers": layers_model}

# Each case: what runs before the limit, then the step under it. The limit is the address
# space the process has mapped when the step starts, and `room` MiB more. With a running pool,
# a build of the small convolution comes first, so that the pool's threads (and their malloc
# arenas) exist under the limit, as in a process that has built before.
CHILD = r"""
import os, resource, sys
import numpy as np
from vexa.api import VEXA
case, model, warm_model, work, room = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
def limit():
    mapped = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (room << 20), resource.RLIM_INFINITY))
    print("LIMIT", mapped + (room << 20), flush=True)
import onnx
shape = [d.dim_value for d in onnx.load(model, load_external_data=False).graph.input[0].type.tensor_type.shape.dim]
x = np.random.default_rng(0).uniform(-1, 1, shape).astype(np.float32)
dataset = os.path.join(work, "dataset.txt")
with open(dataset, "w") as f:
    for i in range(4):
        np.save(os.path.join(work, f"{i}.npy"), x * (i + 1) / 4)
        f.write(os.path.join(work, f"{i}.npy") + "\n")
if warm_model != "-":
    warm = VEXA(verbose=False)
    warm.config(target_platform="qz0300")
    assert warm.load_onnx(model=warm_model) == 0 and warm.build(do_quantization=False) == 0
    warm.release()
vexa = VEXA(verbose=False)
vexa.config(target_platform="qz0300")
try:
    assert vexa.load_onnx(model=model) == 0
    if case.startswith(("float build", "w8a8 build", "an attention's float build")):
        limit()
        quantised = case.startswith("w8a8 build")
        vexa.build(do_quantization=quantised, dataset=dataset if quantised else None)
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
    # (the model, whether the pool runs before the limit, the step the message names, the room
    # under the limit in MiB, what it must not say)
    "float build": ("dense", False, "Out of memory while ", 64, ["Calibration held"]),
    # Calibration holds one sample's values at a time: fewer samples would fail alike.
    "w8a8 build": ("dense", False, "Out of memory while ", 64, ["Calibration held", "fewer samples"]),
    "starting the virtual board": ("dense", False, "Out of memory while starting the runtime", 16,
                                   ["VEXA_ERR_MODEL_INVALID"]),
    "inference on the virtual board": ("dense", False, "Out of memory while running the inference", 1, []),
    # The pool's threads each take a buffer of OpenBLAS's (128 MiB), which finds no room here: its
    # allocator retried for ever, and the build never ended.
    "an attention's float build with a running pool": ("attention", True, "Out of memory while ", 100, []),
    # The layers' values fit one by one, the mapping of their file does not: the board read the
    # network's weights as missing ("should contain one and only one value field").
    "starting the virtual board with the layers written": ("layers", False, "Out of memory while starting the runtime",
                                                           48, ["VEXA_ERR_MODEL_INVALID", "value field"]),
}


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("models")
    paths = {}
    for name, write in MODELS.items():
        paths[name] = str(folder / f"{name}.onnx")
        write(paths[name])
    return paths


@pytest.mark.parametrize("case", list(CASES))
def test_an_out_of_memory_under_an_address_space_limit_names_the_limit(case, models, tmp_path):
    model, warm, step, room, not_said = CASES[case]
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(vexa.__file__)))
    # OpenBLAS on one thread from the start (as services often set it): it holds no buffer before
    # the build asks for one.
    env = dict(os.environ, PYTHONPATH=package_root, VEXA_VIRTUAL_BOARD_ROOT=str(tmp_path / "board"),
               VEXA_VIRTUAL_BOARD_CHIP="qz0300", OPENBLAS_NUM_THREADS="1")
    r = subprocess.run(["/usr/bin/python3", "-c", CHILD, case, models[model], models["conv"] if warm else "-",
                        str(tmp_path), str(room)], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=600)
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
