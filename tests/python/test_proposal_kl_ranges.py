"""The float16 proposal on a small CNN whose weights are fitted here, quantised with
kl_divergence and with mmse: the calibration pictures carry a few bright outliers, so that the
KL thresholds sit well inside the extremes. The proposal must measure the model the second step
builds (kl ranges, not the extremes; with mmse those ranges as its search refines them), and the
float16 tensors it proposes must make the built model closer to float on pictures other than its
own sample. A build with quantized_hybrid_level=1 whose proposal raises nothing is the build
without it."""

import os

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from vexa.api import VEXA  # noqa: E402


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.c1 = torch.nn.Conv2d(3, 16, 3, padding=1)
        self.b1 = torch.nn.BatchNorm2d(16)
        self.c2 = torch.nn.Conv2d(16, 16, 3, padding=1)
        self.b2 = torch.nn.BatchNorm2d(16)
        self.c3 = torch.nn.Conv2d(16, 32, 3, padding=1, stride=2)
        self.b3 = torch.nn.BatchNorm2d(32)
        self.fc = torch.nn.Linear(32, 10)

    def forward(self, x):
        h = torch.nn.functional.hardswish(self.b1(self.c1(x)))
        h = h + torch.nn.functional.hardswish(self.b2(self.c2(h)))
        h = torch.nn.functional.hardswish(self.b3(self.c3(h)))
        return self.fc(torch.flatten(torch.nn.functional.adaptive_avg_pool2d(h, 1), 1))


def pictures(rng, n):
    """Smooth pictures with a few very bright pixels (the outliers a KL threshold clips). They
    carry most of the teacher's output, so the all-int8 kl build is far from float; with dimmer
    ones it already meets the proposal's bar and nothing is raised."""
    x = rng.normal(0, 1, (n, 3, 32, 32)).astype(np.float32)
    x = (x + np.roll(x, 1, 2) + np.roll(x, 1, 3)) / 3
    for i in range(n):
        idx = rng.integers(0, 32, (2, 6))
        x[i, :, idx[0], idx[1]] = 9.0
    return x


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    d = tmp_path_factory.mktemp("proposal_kl")
    torch.manual_seed(0)
    rng = np.random.default_rng(0)
    teacher = torch.nn.Conv2d(3, 10, 32)
    net = Net()
    opt = torch.optim.Adam(net.parameters(), 1e-2)
    for _ in range(150):  # fit the net to a fixed linear teacher on fresh pictures
        x = torch.from_numpy(pictures(rng, 16))
        loss = torch.nn.functional.mse_loss(net(x), 4 * teacher(x).flatten(1).detach())
        opt.zero_grad()
        loss.backward()
        opt.step()
    net.eval()
    model = str(d / "fitted.onnx")
    torch.onnx.export(net, torch.zeros(1, 3, 32, 32), model, input_names=["x"], output_names=["y"])
    calib = pictures(rng, 4)
    with open(d / "dataset.txt", "w") as f:
        for i, s in enumerate(calib):
            np.save(d / f"cal_{i}.npy", s[None])
            f.write(f"cal_{i}.npy\n")
    others = pictures(rng, 6)
    return net, model, str(d / "dataset.txt"), calib, others, d


def cosine(vexa, net, images):
    got = np.concatenate([vexa.inference(inputs=[i[None]], data_format="nchw")[0].ravel() for i in images])
    with torch.no_grad():
        want = net(torch.from_numpy(np.stack(images))).numpy().ravel()
    return float(np.dot(got, want) / np.linalg.norm(got) / np.linalg.norm(want))


def two_steps(setup, proposal, tag, algorithm):
    """The build of `algorithm` in the two hybrid steps; the engine, the configuration's lines and
    the files' stem."""
    net, model, dataset, calib, others, d = setup
    out = d / f"{tag}_{algorithm}"
    out.mkdir(exist_ok=True)
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]],
                       quantized_algorithm=algorithm) == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.hybrid_quantization_step1(dataset=dataset, output_path=str(out), proposal=proposal) == 0
    vexa.release()
    base = str(out / "fitted")
    lines = open(base + ".quantization.cfg", encoding="utf8").read().splitlines()
    return step_two(base, base + ".quantization.cfg"), lines, base


def step_two(base, cfg):
    built = VEXA()
    assert built.hybrid_quantization_step2(model_input=base + ".model", data_input=base + ".data",
                                           model_quantization_cfg=cfg) == 0
    assert built.init_runtime() == 0
    return built


def comment(line):
    assert line[99:102] == " # ", line
    return float(line[102:])


# With mmse the proposal used to measure the kl ranges the search starts from: -0.1098 with no
# layer raised, where step 2's model gives 0.99997. That model meets the target at once:
# GEN_HYBRID_MODEL=1 has the proposal measure its candidates all the same.
@pytest.mark.parametrize("algorithm, every_candidate", [("kl_divergence", False), ("mmse", True)])
def test_proposal_measures_the_build_and_its_islands_raise_the_cosine(setup, monkeypatch, algorithm,
                                                                      every_candidate):
    net, model, dataset, calib, others, d = setup
    monkeypatch.chdir(d)
    if every_candidate:
        monkeypatch.setenv("GEN_HYBRID_MODEL", "1")
    plain, _, _ = two_steps(setup, False, "plain", algorithm)
    plain_sample, plain_others = cosine(plain, net, calib[:1]), cosine(plain, net, others)
    plain.release()

    raised, text, base = two_steps(setup, True, "proposal", algorithm)
    lines = [line for line in text if not line.startswith("#")]  # the header
    entries = []
    for line in lines[1:]:
        if not line.startswith("    "):
            break
        entries.append(line)
    assert entries and all(e[:100].rstrip().endswith(": float16") for e in entries)
    # The similarity before any tensor is raised is the build's on the proposal's sample
    # (measured on the extremes instead, it is another model's).
    assert comment(lines[0]) == pytest.approx(plain_sample, abs=2e-4)
    # The last measured candidate is the configuration step 2 builds, and so is one between.
    measured = [k for k, e in enumerate(entries) if len(e) > 100]
    assert cosine(raised, net, calib[:1]) == pytest.approx(comment(entries[measured[-1]]), abs=2e-4)
    if len(measured) > 1:
        k = measured[len(measured) // 2 - 1]
        at = text.index(lines[0])
        listed = text[:at] + ["custom_quantize_layers:"] + entries[:k + 1] + lines[1 + len(entries):]
        with open(base + ".listed.cfg", "w", encoding="utf8") as f:
            f.write("\n".join(listed) + "\n")
        between = step_two(base, base + ".listed.cfg")
        assert cosine(between, net, calib[:1]) == pytest.approx(comment(entries[k]), abs=2e-4)
        between.release()
    # The float16 tensors raise the cosine on the pictures the proposal never saw.
    assert cosine(raised, net, others) >= plain_others
    raised.release()


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "model", "small_cnn.onnx")
EXAMPLE_DATASET = os.path.join(ROOT, "examples", "dataset", "dataset.txt")


# On the bundled example the proposal raises nothing. With mmse the level-1 build used to run
# the search a second time on the searched table: other bytes and outputs.
@pytest.mark.parametrize("algorithm", ["kl_divergence", "mmse"])
def test_a_level_1_build_that_raises_nothing_is_the_level_0_build(tmp_path, monkeypatch, capfd, algorithm):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(2)
    images = [rng.integers(0, 256, (1, 32, 32, 3)).astype(np.float32) for _ in range(3)]
    got = []
    for level in (0, 1):
        vexa = VEXA()
        assert vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]],
                           quantized_algorithm=algorithm, quantized_hybrid_level=level) == 0
        assert vexa.load_onnx(model=EXAMPLE) == 0
        capfd.readouterr()
        assert vexa.build(do_quantization=True, dataset=EXAMPLE_DATASET) == 0
        searches = capfd.readouterr().err.count("The MMSE will consume a lot of memory!")
        assert vexa.export_vexa(str(tmp_path / f"level{level}.vexa")) == 0
        assert vexa.init_runtime() == 0
        outputs = [vexa.inference(inputs=[i], data_format="nhwc")[0] for i in images]
        vexa.release()
        got.append(((tmp_path / f"level{level}.vexa").read_bytes(), outputs, searches))
    assert got[1][0] == got[0][0]
    for a, b in zip(got[1][1], got[0][1]):
        np.testing.assert_array_equal(a, b)
    assert got[1][2] == got[0][2] == (algorithm == "mmse")
