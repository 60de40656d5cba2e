"""The float16 proposal on a small CNN whose weights are fitted here, quantised with
kl_divergence: the calibration pictures carry a few bright outliers, so that the KL thresholds
sit well inside the extremes. The proposal must measure the model the second step builds
(kl ranges, not the extremes), and the float16 tensors it proposes must make the built model
closer to float on pictures other than its own sample."""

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


def two_steps(setup, proposal, tag):
    """The kl build in the two hybrid steps; the engine and the configuration's lines."""
    net, model, dataset, calib, others, d = setup
    out = d / tag
    out.mkdir(exist_ok=True)
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]],
                       quantized_algorithm="kl_divergence") == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.hybrid_quantization_step1(dataset=dataset, output_path=str(out), proposal=proposal) == 0
    vexa.release()
    base = str(out / "fitted")
    lines = open(base + ".quantization.cfg", encoding="utf8").read().splitlines()
    built = VEXA()
    assert built.hybrid_quantization_step2(model_input=base + ".model", data_input=base + ".data",
                                           model_quantization_cfg=base + ".quantization.cfg") == 0
    assert built.init_runtime() == 0
    return built, lines


def comment(line):
    assert line[99:102] == " # ", line
    return float(line[102:])


def test_proposal_measures_the_kl_build_and_its_islands_raise_the_cosine(setup, monkeypatch):
    net, model, dataset, calib, others, d = setup
    monkeypatch.chdir(d)
    plain, _ = two_steps(setup, False, "plain")
    plain_sample, plain_others = cosine(plain, net, calib[:1]), cosine(plain, net, others)
    plain.release()

    raised, lines = two_steps(setup, True, "proposal")
    lines = [line for line in lines if not line.startswith("#")]  # the header
    entries = []
    for line in lines[1:]:
        if not line.startswith("    "):
            break
        entries.append(line)
    assert entries and all(e[:100].rstrip().endswith(": float16") for e in entries)
    # The similarity before any tensor is raised is the kl build's on the proposal's sample
    # (measured on the extremes instead, it is another model's).
    assert comment(lines[0]) == pytest.approx(plain_sample, abs=2e-4)
    # The last measured candidate is the configuration step 2 builds.
    last = comment([e for e in entries if len(e) > 100][-1])
    assert cosine(raised, net, calib[:1]) == pytest.approx(last, abs=2e-4)
    # The float16 tensors raise the cosine on the pictures the proposal never saw.
    assert cosine(raised, net, others) >= plain_others
    raised.release()
