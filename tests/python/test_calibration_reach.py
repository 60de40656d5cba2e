"""Calibration that cannot hold what inference feeds: a small detector whose score threshold is
an input given as 0.25 on every calibration line keeps every anchor at the thresholds 0.45 to
0.75, and one whose threshold is in the graph (torch.where(score > 0.45, score, 0)) keeps none
when no calibration picture passes it. The calibration names each such input and output, and
each way out it prints gives torch's detections."""

import re

import numpy as np
import pytest

from hybrid_edits import hybrid_step1, hybrid_step2, set_range
from vexa.api import VEXA

torch = pytest.importorskip("torch")
nn = torch.nn

WARNED = re.compile(r"^W warn_one_valued_tensors: (The graph (?:input|output) '([^']+)' .*)$", re.M)
THRESHOLDS = (0.3, 0.45, 0.6, 0.75)


class Detector(nn.Module):
    """x [1, 3, 32, 32] -> two stride-2 Convs -> 64 anchors: boxes [1, 64, 4] and their scores
    [1, 64], each kept where above the threshold `thr` (an input) or, `in_graph`, 0.45.
    `objects`: scores near 0 on noise and near 1 on a bright patch; else near 0.36 on noise."""

    def __init__(self, in_graph, objects):
        super().__init__()
        self.in_graph = in_graph
        self.body = nn.Sequential(nn.Conv2d(3, 8, 3, 2, 1), nn.ReLU(), nn.Conv2d(8, 16, 3, 2, 1), nn.ReLU())
        self.cls = nn.Conv2d(16, 1, 1)
        self.box = nn.Conv2d(16, 4, 1)
        with torch.no_grad():
            if objects:
                for w in (self.body[0].weight, self.body[2].weight, self.cls.weight):
                    w.abs_()
                self.cls.bias.fill_(-6.0)
            else:
                self.cls.weight.mul_(0.3)
                self.cls.bias.fill_(-0.6)

    def forward(self, x, thr=None):
        f = self.body(x)
        score = torch.sigmoid(self.cls(f)).flatten(1)
        boxes = self.box(f).flatten(2).transpose(1, 2)
        return boxes, torch.where(score > (0.45 if self.in_graph else thr), score, torch.zeros_like(score))


def picture(rng, patch=False):
    x = rng.uniform(-1, 1, (1, 3, 32, 32)).astype(np.float32)
    if patch:
        r, c = rng.integers(0, 24, 2)
        x[..., r:r + 6, c:c + 6] = 0.6
    return x


def export(folder, in_graph):
    torch.manual_seed(0)
    net = Detector(in_graph, objects=in_graph).eval()
    path = folder / f"detector{int(in_graph)}.onnx"
    args = (torch.zeros(1, 3, 32, 32),) + (() if in_graph else (torch.tensor([0.25]),))
    torch.onnx.export(net, args, str(path), opset_version=13, input_names=["x"] if in_graph else ["x", "thr"],
                      output_names=["boxes", "scores"])
    return net, str(path)


def listing(folder, name, lines):
    """A calibration list of `lines` (each a list of arrays, one per input)."""
    text = ""
    for i, arrays in enumerate(lines):
        for k, a in enumerate(arrays):
            np.save(folder / f"{name}{i}_{k}.npy", a)
        text += " ".join(f"{name}{i}_{k}.npy" for k in range(len(arrays))) + "\n"
    (folder / f"{name}.txt").write_text(text)
    return str(folder / f"{name}.txt")


@pytest.fixture(scope="module")
def detectors(tmp_path_factory):
    """The two models with torch, their calibration lists and held-out pictures."""
    folder = tmp_path_factory.mktemp("detectors")
    rng = np.random.default_rng(0)
    threshold, in_graph = export(folder, False), export(folder, True)
    plain = [picture(rng) for _ in range(8)]
    lists = {
        "one threshold": listing(folder, "one", [[x, np.array([0.25], np.float32)] for x in plain]),
        "thresholds": listing(folder, "spread",
                              [[x, np.array([t], np.float32)] for x, t in zip(plain, np.linspace(0.2, 0.8, 8))]),
        "plain": listing(folder, "plain", [[x] for x in plain]),
        "objects": listing(folder, "objects", [[picture(rng, True)] for _ in range(8)]),
    }
    tests = {"plain": [picture(rng) for _ in range(2)], "objects": [picture(rng, True) for _ in range(3)]}
    return {"threshold": threshold, "in graph": in_graph, "lists": lists, "tests": tests}


def engine(two_inputs, algorithm="normal"):
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", quantized_algorithm=algorithm,
                       mean_values=[[0, 0, 0]] + [[0]] * two_inputs, std_values=[[1, 1, 1]] + [[1]] * two_inputs) == 0
    return vexa


def built(model, data, capfd, two_inputs, algorithm="normal"):
    """A w8a8 build of `model` on the list `data`, and the calibration's warnings (text, tensor)."""
    vexa = engine(two_inputs, algorithm)
    assert vexa.load_onnx(model=model) == 0
    capfd.readouterr()
    assert vexa.build(dataset=data) == 0
    warned = WARNED.findall(capfd.readouterr().err)
    assert vexa.init_runtime() == 0
    return vexa, warned


def kept(vexa, net, feeds):
    """The anchors the build and torch keep, feed by feed."""
    got, want = [], []
    for feed in feeds:
        got.append(int((vexa.inference(inputs=feed, data_format="nchw")[1] > 0).sum()))
        with torch.no_grad():
            want.append(int((net(*map(torch.from_numpy, feed))[1] > 0).sum()))
    vexa.release()
    return got, want


def threshold_feeds(detectors):
    return [[x, np.array([t], np.float32)] for x in detectors["tests"]["plain"] for t in THRESHOLDS]


def test_a_threshold_fed_at_one_value_is_named_and_each_way_out_gives_torch_s_detections(detectors, tmp_path, capfd):
    net, model = detectors["threshold"]
    lists = detectors["lists"]
    vexa, warned = built(model, lists["one threshold"], capfd, True)
    assert [name for _, name in warned] == ["thr"], warned
    got, want = kept(vexa, net, threshold_feeds(detectors))
    assert got == [64] * len(got) and want == [64, 0, 0, 0] * 2  # every anchor kept at 0.45 to 0.75

    # Samples that span the thresholds.
    assert "Calibrate with samples whose 'thr' spans the values inference will feed" in warned[0][0]
    vexa, again = built(model, lists["thresholds"], capfd, True)
    assert again == []
    assert kept(vexa, net, threshold_feeds(detectors)) == (want, want)

    # The ranges of the tensors it names, set between the hybrid steps; step 2 says nothing more.
    edited = re.search(r"or set the min and max of ((?:'[^']+'(?:, )?)+) under quantize_parameters", warned[0][0])
    names = re.findall(r"'([^']+)'", edited[1])
    assert names[0] == "thr"
    vexa = engine(True)
    assert vexa.load_onnx(model=model) == 0
    files = hybrid_step1(vexa, lists["one threshold"], tmp_path, "detector0", {})
    for name in names:
        set_range(f"{files}.quantization.cfg", name, 0.0, 1.0)
    capfd.readouterr()
    vexa = hybrid_step2(files)
    assert not WARNED.search(capfd.readouterr().err)
    assert vexa.init_runtime() == 0
    assert kept(vexa, net, threshold_feeds(detectors)) == (want, want)


@pytest.mark.parametrize("algorithm", ["normal", "kl_divergence", "mmse"])
def test_an_output_no_calibration_picture_moves_is_named_and_pictures_that_pass_give_torch_s_detections(
        detectors, capfd, algorithm):
    net, model = detectors["in graph"]
    lists, tests = detectors["lists"], detectors["tests"]
    feeds = [[x] for x in tests["objects"] + tests["plain"]]
    vexa, warned = built(model, lists["plain"], capfd, False, algorithm)
    assert [name for _, name in warned] == ["scores"], warned
    assert "Calibrate with samples that reach the values the model is meant to produce at 'scores'" in warned[0][0]
    got, want = kept(vexa, net, feeds)
    assert got == [0] * len(feeds) and min(want[:3]) > 0 and want[3:] == [0, 0]
    vexa, again = built(model, lists["objects"], capfd, False, algorithm)
    assert again == []
    assert kept(vexa, net, feeds) == (want, want)
