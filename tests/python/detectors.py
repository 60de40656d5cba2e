"""Small models whose outputs the accuracy figures must judge apart: an anchor-free detector
head whose boxes in pixels and class sigmoids a Concat joins (YOLOv8's one output, or that
tensor split into two outputs as YOLOv5's head gives them), and a sum over a sequence whose
range grows with its length (shape sets of several lengths share one range)."""
import numpy as np
import torch


class Detector(torch.nn.Module):
    """Boxes in pixels (up to about 64) beside six class sigmoids (0 to 1, most near 0 as a
    trained head's), joined on the channel axis ("joined", [1, 10, 64]) or that joined tensor
    split into boxes [1, 4, 64] and scores obj x cls [1, 5, 64] ("two outputs"). Input
    [1, 3, 32, 32]."""

    def __init__(self, split=False):
        super().__init__()
        torch.manual_seed(0)
        self.split = split
        self.body = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3, 2, 1), torch.nn.ReLU(),
                                        torch.nn.Conv2d(8, 16, 3, 2, 1), torch.nn.ReLU())
        self.box = torch.nn.Conv2d(16, 4, 1)
        self.cls = torch.nn.Conv2d(16, 6, 1)
        with torch.no_grad():
            self.cls.bias.fill_(-3.0)  # most anchors hold no object
        gy, gx = torch.meshgrid(torch.arange(8.0), torch.arange(8.0), indexing="ij")
        self.register_buffer("grid", torch.stack((gx, gy)).reshape(1, 2, 64) + 0.5)

    def forward(self, x):
        f = self.body(x)
        d = self.box(f).reshape(1, 4, 64)
        boxes = torch.cat(((self.grid + d[:, :2].tanh()) * 4, d[:, 2:].exp().clamp(max=8.0) * 8), 1)
        joined = torch.cat((boxes, self.cls(f).reshape(1, 6, 64).sigmoid()), 1)
        if not self.split:
            return joined
        return joined[:, :4], joined[:, 4:5] * joined[:, 5:]

    @staticmethod
    def samples(n=4, seed=2):
        rng = np.random.default_rng(seed)
        return [rng.integers(0, 256, (1, 3, 32, 32)).astype(np.float32) for _ in range(n)]

    def export(self, path):
        torch.onnx.export(self.eval(), torch.zeros(1, 3, 32, 32), str(path), opset_version=13, input_names=["x"])
        return str(path)

    def reference(self, image):
        """The float outputs for an image of 0 to 255, as a list."""
        with torch.no_grad():
            out = self.eval()(torch.from_numpy(image / 255.0))
        return [o.numpy() for o in (out if self.split else (out,))]


class SumHead(torch.nn.Module):
    """fc(x.sum(1)) over a sequence x [1, T, 16] of values in [0, 1): the sum's range grows with
    T, and one range for every shape set leaves the short sequences fewer steps."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.fc = torch.nn.Linear(16, 8)

    def forward(self, x):
        return self.fc(x.sum(1))

    @staticmethod
    def samples(n=4, seed=4, steps=64):
        rng = np.random.default_rng(seed)
        return [rng.random((1, steps, 16)).astype(np.float32) for _ in range(n)]

    def export(self, path):
        torch.onnx.export(self.eval(), torch.zeros(1, 64, 16), str(path), opset_version=13, input_names=["x"],
                          dynamic_axes={"x": {1: "T"}})
        return str(path)


def scores_of(outputs, split):
    """The class scores a detector's outputs hold."""
    return outputs[1] if split else outputs[0][:, 4:]


def judged_cosine(got, want):
    """The cosine as the toolkit's figures read it: 1 for two zero vectors, 0 for one."""
    got, want = np.asarray(got, np.float64).ravel(), np.asarray(want, np.float64).ravel()
    norms = np.linalg.norm(got) * np.linalg.norm(want)
    return float(got @ want / norms) if norms else float(not got.any() and not want.any())


def write_samples(folder, samples):
    """The samples as .npy files in `folder` with their calibration list: (samples, list path)."""
    for i, s in enumerate(samples):
        np.save(folder / f"s{i}.npy", s)
    dataset = folder / "dataset.txt"
    dataset.write_text("".join(f"s{i}.npy\n" for i in range(len(samples))))
    return samples, dataset
