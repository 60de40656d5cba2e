"""Recurrent layers as torch exports them, used as users write them: a GRU or LSTM classifier
over the last hidden state (`_, h = gru(x); fc(h[-1])`) of one or two layers, bidirectional,
given an initial state, of a fixed or a dynamic length, and one that also returns Y. Each
builds in float (within 1e-3 of torch) and in every quantised dtype of a chip that has
recurrent layers, and the virtual board gives the simulator's bits. A recurrent node whose
outputs are omitted or read by nothing builds beside a Resize to sizes computed from a Shape."""

import numpy as np
import onnx
import pytest
import torch
from onnx import TensorProto, helper, numpy_helper

from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

SEQ, FEATURES, HIDDEN = 5, 8, 16


class Classifier(torch.nn.Module):
    """fc over the last layer's final hidden state; with `both`, the last step of Y beside it."""

    def __init__(self, cell, layers, bidirectional, initial, both):
        super().__init__()
        self.cell, self.initial, self.both = cell, initial, both
        self.rnn = getattr(torch.nn, cell)(FEATURES, HIDDEN, num_layers=layers, bidirectional=bidirectional,
                                           batch_first=True)
        self.fc = torch.nn.Linear(HIDDEN, 4)

    def forward(self, x, *state):
        y, h = self.rnn(x, state if self.cell == "LSTM" and state else state[0]) if self.initial else self.rnn(x)
        h = h[0] if self.cell == "LSTM" else h
        out = self.fc(h[-1])
        return (out, y[:, -1]) if self.both else out


# name: (cell, layers, bidirectional, initial state given, dynamic length, Y returned too)
EXPORTS = {
    "GRU, h_n": ("GRU", 1, False, False, False, False),
    "GRU, h_n, dynamic length": ("GRU", 1, False, False, True, False),
    "GRU, h_n, two layers": ("GRU", 2, False, False, False, False),
    "GRU, h_n, bidirectional": ("GRU", 1, True, False, False, False),
    "GRU, h_n, h0 given": ("GRU", 1, False, True, False, False),
    "GRU, h_n, two bidirectional layers, h0 given, dynamic length": ("GRU", 2, True, True, True, False),
    "GRU, h_n and Y": ("GRU", 1, False, False, False, True),
    "LSTM, h_n, two bidirectional layers, h0 and c0 given, dynamic length": ("LSTM", 2, True, True, True, False),
}
# The chip and what it builds: float and its quantised dtypes.
CHIP, DTYPES = "qz0300", [None, "w8a8", "w8a16", "w16a16i", "w16a16i_dfp"]


def export(tmp_path, cell, layers, bidirectional, initial, dynamic, both):
    """The model's file, its inputs' names and a feed, and torch's outputs on it."""
    torch.manual_seed(0)
    net = Classifier(cell, layers, bidirectional, initial, both).eval()
    rng = np.random.default_rng(1)
    state = [layers * (2 if bidirectional else 1), 1, HIDDEN]
    feed = [rng.standard_normal((1, SEQ, FEATURES)).astype(np.float32)]
    names = ["x"]
    if initial:
        names += ["h0", "c0"] if cell == "LSTM" else ["h0"]
        feed += [rng.standard_normal(state).astype(np.float32) for _ in names[1:]]
    path = str(tmp_path / "rnn.onnx")
    outputs = ["y", "last"] if both else ["y"]
    torch.onnx.export(net, tuple(torch.from_numpy(a) for a in feed), path, opset_version=14, input_names=names,
                      output_names=outputs, dynamic_axes={"x": {1: "length"}} if dynamic else None)
    with torch.no_grad():
        want = net(*(torch.from_numpy(a) for a in feed))
    want = [w.numpy() for w in (want if both else (want,))]
    return path, names, feed, want


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", sorted(EXPORTS))
def test_a_recurrent_export_builds_and_runs_on_the_board_as_on_the_simulator(tmp_path, monkeypatch, case):
    cell, layers, bidirectional, initial, dynamic, both = EXPORTS[case]
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", CHIP)
    path, names, feed, want = export(tmp_path, cell, layers, bidirectional, initial, dynamic, both)
    files = []
    for i, a in enumerate(feed):
        np.save(tmp_path / f"in{i}.npy", a)
        files.append(f"in{i}.npy")
    (tmp_path / "dataset.txt").write_text(" ".join(files) + "\n")
    for dtype in DTYPES:
        vexa = VEXA()
        assert vexa.config(target_platform=CHIP, **({"quantized_dtype": dtype} if dtype else {})) == 0
        sizes = {"inputs": names, "input_size_list": [list(a.shape) for a in feed]} if dynamic else {}
        assert vexa.load_onnx(model=path, **sizes) == 0
        assert vexa.build(do_quantization=dtype is not None,
                          dataset=str(tmp_path / "dataset.txt") if dtype else None) == 0, dtype
        assert vexa.init_runtime() == 0
        sim = vexa.inference(inputs=feed, data_format="nchw")
        assert vexa.init_runtime(target=CHIP) == 0
        board = vexa.inference(inputs=feed, data_format="nchw")
        vexa.release()
        assert len(sim) == len(want) == len(board)
        for s, b, w in zip(sim, board, want):
            np.testing.assert_array_equal(b, s, err_msg=str(dtype))
            if dtype is None:
                np.testing.assert_allclose(s.reshape(w.shape), w, rtol=0, atol=1e-3)
            else:
                assert np.isfinite(s).all() and np.abs(s.reshape(w.shape) - w).max() < 0.05, (dtype, s, w)


# cell: the node's outputs, every one omitted ('') or read by nothing
UNREAD = {
    "GRU, Y omitted, Y_h read by nothing": ("GRU", ["", "h"]),
    "LSTM, Y and Y_h omitted, Y_c read by nothing": ("LSTM", ["", "", "c"]),
    "RNN, its one output omitted": ("RNN", [""]),
}


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("case", sorted(UNREAD))
def test_a_recurrent_node_that_feeds_nothing_beside_a_resize_to_computed_sizes_builds(tmp_path, monkeypatch, case):
    """r = Resize(x, sizes = Concat(Shape(x)[0:2], [2W])), nearest, beside a recurrent node of
    x whose outputs feed nothing (ONNX Runtime runs it): the float and the w8a8 build give r,
    and the board the simulator's bits."""
    cell, outputs = UNREAD[case]
    gates = {"GRU": 3, "LSTM": 4, "RNN": 1}[cell]
    seq, width = 4, 8
    rng = np.random.default_rng(0)
    weights = [numpy_helper.from_array((rng.standard_normal((1, gates * 6, n)) * 0.3).astype(np.float32), name)
               for name, n in (("w", width), ("r", 6))]
    ints = [numpy_helper.from_array(np.asarray(v, np.int64), n) for n, v in (("zero", [0]), ("two", [2]),
                                                                            ("wide", [2 * width]))]
    nodes = [helper.make_node(cell, ["x", "w", "r"], outputs, hidden_size=6),
             helper.make_node("Shape", ["x"], ["s"]), helper.make_node("Slice", ["s", "zero", "two"], ["lead"]),
             helper.make_node("Concat", ["lead", "wide"], ["sizes"], axis=0),
             helper.make_node("Resize", ["x", "", "", "sizes"], ["y"], mode="nearest")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [seq, 1, width])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [seq, 1, 2 * width])],
                              weights + ints)
    path = str(tmp_path / "rnn.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", CHIP)
    feed = rng.standard_normal((seq, 1, width)).astype(np.float32)
    np.save(tmp_path / "in0.npy", feed)
    (tmp_path / "dataset.txt").write_text("in0.npy\n")
    for quantised in (False, True):
        vexa = VEXA()
        assert vexa.config(target_platform=CHIP) == 0
        assert vexa.load_onnx(model=path) == 0
        assert vexa.build(do_quantization=quantised, dataset=str(tmp_path / "dataset.txt")) == 0
        assert vexa.init_runtime() == 0
        (sim,) = vexa.inference(inputs=[feed], data_format="nchw")
        assert vexa.init_runtime(target=CHIP) == 0
        (board,) = vexa.inference(inputs=[feed], data_format="nchw")
        vexa.release()
        np.testing.assert_array_equal(board, sim)
        # within a step of eight bits, or float16's rounding
        atol, rtol = (np.ptp(feed) / 255, 0) if quantised else (0, 1e-3)
        np.testing.assert_allclose(sim.reshape(seq, 1, -1), feed.repeat(2, axis=-1), rtol=rtol, atol=atol)
