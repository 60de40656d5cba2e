"""The runtime calls from Python: the bundled example built and run through inference on the
host simulator and on the virtual board, which give equal outputs; the board evaluations."""

import os

import numpy as np
import pytest

from vexa.api import VEXA
from vexa.api import vexa_platform as vp

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
LINUX_X86 = vp.os_platform == "Linux_x64" and vp.platform_machine == "x86_64"


def example_engine(tmp_path, monkeypatch):
    """An engine configured for the virtual board's chip with the example loaded, working in
    tmp_path, with a private virtual board."""
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    for name in ("VEXA_VIRTUAL_BOARD_CHIP", "VEXA_VIRTUAL_BOARD_OS", "VEXA_VIRTUAL_BOARD_AARCH"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
    assert vexa.load_onnx(model=os.path.join(EXAMPLES, "model", "small_cnn.onnx")) == 0
    return vexa


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_simulator_and_virtual_board_give_equal_outputs(tmp_path, monkeypatch):
    vexa = example_engine(tmp_path, monkeypatch)
    assert vexa.build(do_quantization=True, dataset=os.path.join(EXAMPLES, "dataset", "dataset.txt")) == 0

    images = np.random.default_rng(5).integers(0, 256, (2, 1, 3, 32, 32)).astype(np.float32)
    assert vexa.init_runtime() == 0
    sim = [vexa.inference(inputs=[x], data_format="nchw") for x in images]
    assert vexa.init_runtime(target="qz0400") == 0
    board = [vexa.inference(inputs=[x], data_format="nchw") for x in images]
    for s, b in zip(sim, board):
        assert len(s) == len(b) == 1
        assert s[0].dtype == b[0].dtype and s[0].shape == b[0].shape
        np.testing.assert_array_equal(s[0], b[0])
    assert not np.array_equal(sim[0][0], sim[1][0])  # the outputs follow the inputs

    assert vexa.init_runtime.__doc__ and vexa.inference.__doc__
    vexa.release()


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_board_evaluations_print_their_reports(tmp_path, monkeypatch, capfd):
    vexa = example_engine(tmp_path, monkeypatch)
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime(target="qz0400", perf_debug=True, eval_mem=True) == 0
    capfd.readouterr()

    text = vexa.eval_perf()
    out = capfd.readouterr().out
    assert text.startswith("CPU Current Frequency List:\n") and "\x1b[" not in text
    assert "Warning: The performance result" in out and "\x1b[" not in out and "ID" in out
    rows = (tmp_path / "eval_perf.csv").read_bytes().split(b"\r\n")
    assert rows[0].split(b",")[0] == b"ID" and len(rows) > 2

    memory = vexa.eval_memory()
    out = capfd.readouterr().out
    assert list(memory) == ["weight_memory", "internal_memory", "other_memory", "total_memory"]
    assert memory["total_memory"] == memory["weight_memory"] + memory["internal_memory"] + memory["other_memory"]
    assert "Memory Profile Info Dump" in out
    assert vexa.eval_perf.__doc__ and vexa.eval_memory.__doc__
    vexa.release()
