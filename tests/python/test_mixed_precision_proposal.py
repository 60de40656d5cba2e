"""The automatic mixed-precision proposal on a torch-exported CNN with one quantisation-hostile
Conv: one output channel of negative weights a thousand times the others stretches the
per-tensor weight range so that int8 loses every other channel, while the Relu after it (its
input is non-negative) silences that channel in float. The proposal raises exactly that layer
to float16, and a build with the proposal comes back close to the float model."""

import numpy as np
import onnx
import pytest

torch = pytest.importorskip("torch")

from vexa.api import VEXA  # noqa: E402


class Hostile(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv1 = torch.nn.Conv2d(3, 8, 3, padding=1, bias=False)
        self.conv2 = torch.nn.Conv2d(8, 8, 3, padding=1, bias=False)
        self.fc = torch.nn.Linear(8 * 8 * 8, 10)
        with torch.no_grad():
            self.conv1.weight[0] = -1000 * self.conv1.weight[0].abs()

    def forward(self, x):
        x = torch.nn.functional.max_pool2d(torch.relu(self.conv1(x)), 2)
        x = torch.nn.functional.max_pool2d(torch.relu(self.conv2(x)), 2)
        return self.fc(torch.flatten(x, 1))


CONFIG = dict(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]],
              quantized_method="layer")


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    d = tmp_path_factory.mktemp("proposal")
    net = Hostile().eval()
    model = str(d / "hostile.onnx")
    torch.onnx.export(net, torch.zeros(1, 3, 32, 32), model, input_names=["x"], output_names=["y"])
    rng = np.random.default_rng(1)
    samples = [rng.integers(0, 256, (1, 3, 32, 32)).astype(np.float32) for _ in range(4)]
    with open(d / "dataset.txt", "w") as f:
        for i, s in enumerate(samples):
            np.save(d / f"cal_{i}.npy", s)
            f.write(f"cal_{i}.npy\n")
    return net, model, str(d / "dataset.txt"), samples, d


def float_out(net, image):
    with torch.no_grad():
        return net(torch.from_numpy(image / 255.0)).numpy().ravel()


def cosine(vexa, net, images):
    got = np.concatenate([vexa.inference(inputs=[i], data_format="nchw")[0].ravel() for i in images])
    want = np.concatenate([float_out(net, i) for i in images])
    return float(np.dot(got, want) / np.linalg.norm(got) / np.linalg.norm(want))


def proposed(setup):
    """Step 1 with the proposal: the written entries and comments, and the hostile layer's outputs."""
    net, model, dataset, samples, d = setup
    out = d / "out"
    out.mkdir(exist_ok=True)
    vexa = VEXA()
    assert vexa.config(**CONFIG) == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.hybrid_quantization_step1(dataset=dataset, output_path=str(out), proposal=True) == 0
    vexa.release()
    lines = open(out / "hostile.quantization.cfg", encoding="utf8").read().splitlines()
    graph = onnx.load(str(out / "hostile.model")).graph
    conv = next(n for n in graph.node if n.op_type == "Conv")
    relu = next(n for n in graph.node if n.op_type == "Relu" and n.input[0] == conv.output[0])
    return lines, conv.output[0], relu.output[0]


def comment(line):
    """The similarity of a comment placed at column 100."""
    assert line[99:102] == " # ", line
    return float(line[102:])


def test_proposal_names_the_hostile_layer(setup):
    lines, conv_out, relu_out = proposed(setup)
    while lines[0].startswith("#"):  # the header: how names are written
        lines = lines[1:]
    assert lines[0].startswith("custom_quantize_layers:")
    before = comment(lines[0])
    entries = []
    for line in lines[1:]:
        if not line.startswith("    "):
            break
        entries.append(line)
    assert [e[:100].strip() for e in entries] == [f'"{conv_out}": float16', f'"{relu_out}": float16']
    assert "#" not in entries[0]
    after = comment(entries[1])
    assert before < 0.99 < 0.999765 < after


def test_build_with_the_proposal_is_close_to_float(setup, monkeypatch):
    net, model, dataset, samples, d = setup
    lines, _, _ = proposed(setup)
    after = comment([line for line in lines if line.startswith("    ") and "#" in line][0])
    rng = np.random.default_rng(3)
    others = [rng.integers(0, 256, (1, 3, 32, 32)).astype(np.float32) for _ in range(4)]
    got = {}
    monkeypatch.chdir(d)
    for level in (0, 1):
        vexa = VEXA()
        assert vexa.config(**CONFIG, quantized_hybrid_level=level) == 0
        assert vexa.load_onnx(model=model) == 0
        assert vexa.build(do_quantization=True, dataset=dataset) == 0
        assert vexa.init_runtime() == 0
        got[level] = (cosine(vexa, net, others), cosine(vexa, net, samples[:1]))
        vexa.release()
    assert got[0][0] < 0.99
    assert got[1][0] >= 0.999
    # On the proposal's own sample the built model agrees with the similarity it measured.
    assert abs(got[1][1] - after) <= 0.001
