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
    broken.pt   a file that is no TorchScript archive

    make_torch_fixtures.py <folder>
"""

import os
import sys
from typing import List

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


def save(module, example, path):
    torch.jit.trace(module, example, check_trace=False).save(path)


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

    qat = Qat().train()
    qat.qconfig = tq.QConfig(
        activation=tq.FakeQuantize.with_args(observer=tq.MovingAverageMinMaxObserver, quant_min=0, quant_max=255,
                                             dtype=torch.quint8),
        weight=tq.FakeQuantize.with_args(observer=tq.MovingAverageMinMaxObserver, quant_min=-128, quant_max=127,
                                         dtype=torch.qint8, qscheme=torch.per_tensor_symmetric))
    tq.prepare_qat(qat, inplace=True)
    for _ in range(4):
        qat(torch.rand(1, 3, 8, 8))
    qat.apply(tq.disable_observer)
    qat.eval()
    save(qat, torch.rand(1, 3, 8, 8), os.path.join(folder, "qat.pt"))

    with open(os.path.join(folder, "broken.pt"), "wb") as f:
        f.write(b"this is no TorchScript archive\n")
    with open(os.path.join(folder, "done"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
