"""One model, one result: a ResNet-style network and a small ViT (torch exports) converted at 1, 2, 4, 8, 9 and all
CPUs (taskset) writes the same files byte for byte (device models, packages, hybrid files, the
analysis and the demo project with its golden outputs) and gives the same outputs on the
simulator and the virtual board; the demo program, built once, gives its golden outputs at
every CPU count. On a machine with AVX-512 the same holds with the kernels capped at AVX2."""
import filecmp
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import vexa

torch = pytest.importorskip("torch")

# One result at every CPU count is the plain run's to show (the library's thread-count tests
# also run sanitised): a sanitised conversion pinned to one CPU of a loaded machine takes minutes.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the conversion pinned to few CPUs under the sanitizers")

HERE = os.path.dirname(os.path.abspath(__file__))
CPUS = len(os.sched_getaffinity(0))
COUNTS = sorted({n for n in (1, 2, 4, 8, 9, CPUS) if n <= CPUS})


class Block(torch.nn.Module):
    def __init__(self, c_in, c_out, stride):
        super().__init__()
        self.c1 = torch.nn.Conv2d(c_in, c_out, 3, stride, 1, bias=False)
        self.b1 = torch.nn.BatchNorm2d(c_out)
        self.c2 = torch.nn.Conv2d(c_out, c_out, 3, 1, 1, bias=False)
        self.b2 = torch.nn.BatchNorm2d(c_out)
        self.down = None
        if stride != 1 or c_in != c_out:
            self.down = torch.nn.Sequential(torch.nn.Conv2d(c_in, c_out, 1, stride, bias=False),
                                            torch.nn.BatchNorm2d(c_out))

    def forward(self, x):
        y = self.b2(self.c2(torch.relu(self.b1(self.c1(x)))))
        return torch.relu(y + (self.down(x) if self.down is not None else x))


class SmallResNet(torch.nn.Module):
    """Its 3x3 convolutions take 1024, 256 and 64 tiles of 2x2 outputs at 64, 128 and 256
    channels: the sizes where a kernel choice could follow the thread count."""

    def __init__(self):
        super().__init__()
        self.stem = torch.nn.Sequential(torch.nn.Conv2d(3, 64, 3, 1, 1, bias=False), torch.nn.BatchNorm2d(64),
                                        torch.nn.ReLU())
        self.layers = torch.nn.Sequential(Block(64, 64, 1), Block(64, 128, 2), Block(128, 256, 2))
        self.fc = torch.nn.Linear(256, 10)

    def forward(self, x):
        return self.fc(torch.flatten(torch.nn.functional.adaptive_avg_pool2d(self.layers(self.stem(x)), 1), 1))


class SmallViT(torch.nn.Module):
    """Patches of 4x4 pixels, a class token and two encoder layers (the attention's and the
    MLP's products, LayerNorm, GELU, Softmax), its class token classified."""

    def __init__(self, dim=128, heads=4, tokens=256):
        super().__init__()
        self.patch = torch.nn.Conv2d(3, dim, 4, 4)
        self.cls = torch.nn.Parameter(torch.randn(1, 1, dim) * 0.5)
        self.pos = torch.nn.Parameter(torch.randn(1, tokens + 1, dim) * 0.1)
        layer = torch.nn.TransformerEncoderLayer(dim, heads, 2 * dim, dropout=0.0, activation="gelu",
                                                 batch_first=True, norm_first=True)
        self.encoder = torch.nn.TransformerEncoder(layer, 2, enable_nested_tensor=False)
        self.norm = torch.nn.LayerNorm(dim)
        self.head = torch.nn.Linear(dim, 10)

    def forward(self, x):
        p = self.patch(x).flatten(2).transpose(1, 2)
        y = self.encoder(torch.cat([self.cls.expand(x.shape[0], -1, -1), p], 1) + self.pos)
        return self.head(self.norm(y[:, 0]))


@pytest.fixture(scope="module", params=["resnet_style", "vit_style"])
def model_files(tmp_path_factory, request):
    """The exported model (BatchNorm statistics taken on pictures), 8 calibration arrays and
    a test input, all in [0, 255]."""
    root = tmp_path_factory.mktemp(request.param)
    torch.manual_seed(0)
    net = SmallResNet() if request.param == "resnet_style" else SmallViT()
    rng = np.random.default_rng(0)
    pictures = rng.integers(0, 256, (9, 3, 64, 64)).astype(np.float32)
    net.train()
    with torch.no_grad():
        net(torch.from_numpy(pictures / 255.0))
    net.eval()
    model = str(root / f"{request.param}.onnx")
    torch.onnx.export(net, torch.zeros(1, 3, 64, 64), model, input_names=["image"], output_names=["logits"],
                      opset_version=13 if request.param == "vit_style" else None)
    lines = []
    for k in range(8):
        np.save(root / f"cal_{k}.npy", pictures[k:k + 1])
        lines.append(f"cal_{k}.npy\n")
    dataset = root / "dataset.txt"
    dataset.write_text("".join(lines))
    x = root / "input.npy"
    np.save(x, pictures[8:9])
    return root, model, str(dataset), str(x)


def widths():
    flags = open("/proc/cpuinfo").read().split("\nflags")[1].split("\n")[0].split()
    # The cap alone, as a user sets it: it carries to oneDNN, in the board's runtime library too.
    return [{}, {"VEXA_MAX_ISA": "avx2"}] if "avx512f" in flags else [{}]


def differing(a, b):
    """Relative paths of the files that differ between two folders, or exist in one only."""
    cmp = filecmp.dircmp(a, b)
    out = [os.path.join(cmp.left, f) for f in cmp.left_only + cmp.right_only + cmp.funny_files]
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    out += [os.path.join(a, f) for f in mismatch + errors]
    for sub in cmp.common_dirs:
        out += differing(os.path.join(a, sub), os.path.join(b, sub))
    return [os.path.relpath(p, a) if p.startswith(a) else p for p in out]


def cpus(n):
    return ["taskset", "-c", f"0-{n - 1}"]


def pipeline(model_files, width, n, out):
    """The conversion of pipeline_run.py at n CPUs into the folder out."""
    root, model, dataset, x = model_files
    r = subprocess.run(cpus(n) + [sys.executable, os.path.join(HERE, "pipeline_run.py"), model, dataset, x, out],
                       env={**os.environ, **width}, capture_output=True, text=True)
    assert r.returncode == 0, f"{n} CPUs, exit {r.returncode}:\n{r.stdout[-2000:]}\n{r.stderr[-4000:]}"


@pytest.fixture(scope="module", params=widths(), ids=lambda w: w.get("VEXA_MAX_ISA", "widest"))
def width(request):
    return request.param


@pytest.fixture(scope="module")
def first_run(model_files, width, tmp_path_factory):
    """The files of the conversion at the first CPU count, which every other count must give."""
    out = str(tmp_path_factory.mktemp("first") / f"cpus{COUNTS[0]}")
    pipeline(model_files, width, COUNTS[0], out)
    return out


# One count per test, so that each stays short under the sanitisers on a busy machine.
@pytest.mark.parametrize("n", COUNTS[1:])
def test_every_step_gives_one_result_at_every_cpu_count(model_files, width, first_run, n, tmp_path):
    out = str(tmp_path / f"cpus{n}")
    pipeline(model_files, width, n, out)
    # Each folder holds two copies of the runtime library: compared, then removed.
    assert differing(first_run, out) == [], f"files that differ from those made at {COUNTS[0]} CPU"
    shutil.rmtree(out)


def test_the_board_gives_the_simulators_outputs(first_run):
    for kind in ("float", "w8a8", "hybrid"):
        a, b = np.load(f"{first_run}/{kind}_simulator_0.npy"), np.load(f"{first_run}/{kind}_board_0.npy")
        assert np.array_equal(a, b), kind


def test_the_demo_program_gives_its_golden_outputs_at_every_cpu_count(width, first_run, tmp_path):
    # The demo program, built once, at every CPU count.
    demo = f"{first_run}/demo"
    for step in (["cmake", "-G", "Ninja", "-S", demo, "-B", f"{demo}/build", "-DCMAKE_BUILD_TYPE=Debug",
                  "-DCMAKE_CXX_FLAGS_DEBUG=-O0"], ["cmake", "--build", f"{demo}/build"],
                 ["cmake", "--install", f"{demo}/build"]):
        r = subprocess.run(step, capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
    golden = np.load(f"{demo}/install/data/outputs/golden/logits.npy")
    board = str(tmp_path / "board")
    for n in COUNTS:
        r = subprocess.run(cpus(n) + ["sh", "run.sh"], cwd=f"{demo}/install", capture_output=True, text=True,
                           env={**os.environ, **width, "VEXA_VIRTUAL_BOARD_ROOT": board,
                                "VEXA_VIRTUAL_BOARD_CHIP": "qz0400"})
        assert r.returncode == 0, r.stdout + r.stderr
        got = np.load(f"{demo}/install/data/outputs/runtime/output_0.npy")
        assert got.tobytes() == golden.tobytes(), f"the demo at {n} CPUs"


# The threads of a process that built the example w8a8 and ran it on the simulator and the
# virtual board: the pool's (as many as OMP_NUM_THREADS names, or the CPUs taskset leaves it), on
# which the compiler's and the board's libraries run their loops too, and at most three more (one
# of them the watcher that keeps the time limits of child processes off the time the process
# spends stopped, which stays once a limit has run).
THREADS_CHILD = r"""
import os, sys
import numpy as np
from vexa.api import VEXA
examples = sys.argv[1]
vexa = VEXA(verbose=False)
vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
assert vexa.load_onnx(model=os.path.join(examples, "model", "small_cnn.onnx")) == 0
assert vexa.build(do_quantization=True, dataset=os.path.join(examples, "dataset", "dataset.txt")) == 0
x = np.random.default_rng(0).uniform(0, 255, (1, 3, 32, 32)).astype(np.float32)
assert vexa.init_runtime() == 0
vexa.inference(inputs=[x], data_format="nchw")
assert vexa.init_runtime(target="qz0300") == 0
vexa.inference(inputs=[x], data_format="nchw")
print("THREADS", len(os.listdir("/proc/self/task")))
"""


@pytest.mark.parametrize("threads, how", [(2, "OMP_NUM_THREADS"), (3, "taskset")])
def test_a_process_keeps_the_pools_threads_and_no_more(threads, how, tmp_path):
    if threads > CPUS:
        pytest.skip(f"{threads} CPUs needed")
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(vexa.__file__)))
    env = {**os.environ, "PYTHONPATH": package_root, "VEXA_VIRTUAL_BOARD_ROOT": str(tmp_path / "board"),
           "VEXA_VIRTUAL_BOARD_CHIP": "qz0300"}
    env.pop("OMP_NUM_THREADS", None)
    command = ["/usr/bin/python3", "-c", THREADS_CHILD, os.path.join(HERE, "..", "..", "examples")]
    if how == "OMP_NUM_THREADS":
        env["OMP_NUM_THREADS"] = str(threads)
    else:
        command = cpus(threads) + command
    r = subprocess.run(command, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    count = int(r.stdout.split("THREADS")[-1])
    assert count <= threads + 3, f"{count} threads with {how} at {threads}"
