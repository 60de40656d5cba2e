"""TorchScript fixtures of the PyTorch loader and check tests, written into the given folder:

    cnn.pt      a small CNN, input [1, 3, 32, 32], one output [1, 10]
    nested.pt   inputs x, y [1, 3, 8, 8], outputs ((x + 1, x * y), y - 1)
    quant.pt    a quantised module (qnnpack) whose output is quint8
    qat.pt      a quantisation-aware-trained module: its export holds QuantizeLinear/DequantizeLinear
    complex.pt  inputs x, y [4, 5], output torch.complex(x, y)
    qint8.pt    input x [2, 3], output x quantised to qint8
    table.pt    a scripted Conv2d, input [1, 3, 8, 8], with an attribute of 8,000,000 integers
                (its data.pkl about 40 MB)
    wide.pt     a Linear(1024, 4) without bias, input [1, 1024]: one float32 storage of 4096 elements
    text.pt     Embedding(50, 16) then LSTM(16, 8), traced: input ids [1, 7] (int64), output [1, 7, 8]
    text_scripted.pt  the same, scripted
    heads_list.pt     a Conv2d and two 1x1 heads, scripted, returning [a, b]: input [1, 3, 8, 8]
    heads_dict.pt     the same, traced, returning {"out": a, "aux": b}
    qat_default.pt    quantisation-aware-trained with torch's default QAT setting (fused observer
                      and fake quantisation, a reduced activation range, per-channel weights),
                      observers off: input [1, 3, 8, 8]
    untyped.pt  scripted: the ids [1, 7] reach an Embedding only in a branch, so no type is told
    sizes.pt    scripted: returns the sizes of its input [1, 3, 8, 8] as a list of ints
    broken.pt   a file that is no TorchScript archive

    make_torch_fixtures.py <folder>
"""

import os
import sys
from typing import Dict, List

import torch
import torch.ao.quantization as tq


class SmallCnn(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.bn1 = torch.nn.BatchNorm2d(8)
        self.conv2 = torch.nn.Conv2d(8, 16, 3, stride=2, padding=1)
        self.fc = torch.nn.Linear(16, 10)

    def forward(self, x):
        y = torch.relu(self.bn1(self.conv1(x)))
        y = torch.nn.functional.max_pool2d(y, 2)
        y = torch.relu(self.conv2(y))
        y = torch.nn.functional.adaptive_avg_pool2d(y, 1).flatten(1)
        return self.fc(y)


class Nested(torch.nn.Module):
    def forward(self, x, y):
        return ((x + 1, x * y), y - 1)


class Quantised(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.quant = tq.QuantStub()
        self.conv = torch.nn.Conv2d(3, 4, 3)
        self.relu = torch.nn.ReLU()

    def forward(self, x):
        return self.relu(self.conv(self.quant(x)))


class Qat(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.quant = tq.QuantStub()
        self.conv = torch.nn.Conv2d(3, 4, 3)
        self.relu = torch.nn.ReLU()
        self.dequant = tq.DeQuantStub()

    def forward(self, x):
        return self.dequant(self.relu(self.conv(self.quant(x))))


class Complex(torch.nn.Module):
    def forward(self, x, y):
        return torch.complex(x, y)


class Qint8(torch.nn.Module):
    def forward(self, x):
        return torch.quantize_per_tensor(x, 0.1, 0, torch.qint8)


class Table(torch.nn.Module):
    table: List[int]

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3)
        self.table = list(range(8_000_000))

    def forward(self, x):
        return self.conv(x)


class Text(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.emb = torch.nn.Embedding(50, 16)
        self.lstm = torch.nn.LSTM(16, 8, batch_first=True)

    def forward(self, ids):
        y, _ = self.lstm(self.emb(ids))
        return y


class Heads(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3, padding=1)
        self.a = torch.nn.Conv2d(4, 2, 1)
        self.b = torch.nn.Conv2d(4, 3, 1)

    def forward(self, x) -> List[torch.Tensor]:
        y = torch.relu(self.conv(x))
        return [self.a(y), self.b(y)]


class DictHeads(Heads):
    def forward(self, x) -> Dict[str, torch.Tensor]:  # type: ignore[override]
        y = torch.relu(self.conv(x))
        return {"out": self.a(y), "aux": self.b(y)}


class Untyped(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.emb = torch.nn.Embedding(50, 4)
        self.lookup = True

    def forward(self, ids):
        if self.lookup:
            return self.emb(ids)
        return ids


class Sizes(torch.nn.Module):
    def forward(self, x) -> List[int]:
        return x.size()


def save(module, example, path):
    torch.jit.trace(module, example, check_trace=False).save(path)


def save_qat(qconfig, path):
    """A Qat module trained a little under `qconfig`, saved with its observers off."""
    qat = Qat().train()
    qat.qconfig = qconfig
    tq.prepare_qat(qat, inplace=True)
    for _ in range(4):
        qat(torch.rand(1, 3, 8, 8))
    qat.apply(tq.disable_observer)
    qat.eval()
    save(qat, torch.rand(1, 3, 8, 8), path)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    torch.manual_seed(0)
    cnn = SmallCnn().eval()
    with torch.no_grad():  # batch-norm statistics that are not the identity
        cnn.bn1.running_mean.uniform_(-0.5, 0.5)
        cnn.bn1.running_var.uniform_(0.5, 2.0)
    save(cnn, torch.rand(1, 3, 32, 32), os.path.join(folder, "cnn.pt"))
    save(Nested(), (torch.rand(1, 3, 8, 8), torch.rand(1, 3, 8, 8)), os.path.join(folder, "nested.pt"))
    save(Complex(), (torch.rand(4, 5), torch.rand(4, 5)), os.path.join(folder, "complex.pt"))
    save(Qint8(), torch.rand(2, 3), os.path.join(folder, "qint8.pt"))
    torch.jit.script(Table().eval()).save(os.path.join(folder, "table.pt"))
    save(torch.nn.Linear(1024, 4, bias=False).eval(), torch.rand(1, 1024), os.path.join(folder, "wide.pt"))

    torch.backends.quantized.engine = "qnnpack"
    q = Quantised().eval()
    q.qconfig = tq.get_default_qconfig("qnnpack")
    tq.prepare(q, inplace=True)
    for _ in range(4):
        q(torch.rand(1, 3, 8, 8))
    tq.convert(q, inplace=True)
    save(q, torch.rand(1, 3, 8, 8), os.path.join(folder, "quant.pt"))

    save_qat(tq.QConfig(
        activation=tq.FakeQuantize.with_args(observer=tq.MovingAverageMinMaxObserver, quant_min=0, quant_max=255,
                                             dtype=torch.quint8),
        weight=tq.FakeQuantize.with_args(observer=tq.MovingAverageMinMaxObserver, quant_min=-128, quant_max=127,
                                         dtype=torch.qint8, qscheme=torch.per_tensor_symmetric)),
        os.path.join(folder, "qat.pt"))

    text = Text().eval()
    save(text, torch.zeros(1, 7, dtype=torch.long), os.path.join(folder, "text.pt"))
    torch.jit.script(text).save(os.path.join(folder, "text_scripted.pt"))
    heads = Heads().eval()
    torch.jit.script(heads).save(os.path.join(folder, "heads_list.pt"))
    dict_heads = DictHeads().eval()
    dict_heads.load_state_dict(heads.state_dict())
    torch.jit.trace(dict_heads, torch.rand(1, 3, 8, 8), strict=False).save(os.path.join(folder, "heads_dict.pt"))
    torch.jit.script(Untyped().eval()).save(os.path.join(folder, "untyped.pt"))
    torch.jit.script(Sizes()).save(os.path.join(folder, "sizes.pt"))

    save_qat(tq.get_default_qat_qconfig(), os.path.join(folder, "qat_default.pt"))

    with open(os.path.join(folder, "broken.pt"), "wb") as f:
        f.write(b"this is no TorchScript archive\n")
    with open(os.path.join(folder, "done"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
