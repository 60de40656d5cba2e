"""The runtime calls from Python: the bundled example built and run through inference on the
host simulator and on the virtual board, which give equal outputs; the board evaluations; one
engine used from several threads."""

import os
import threading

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
    # A board that refuses the model (another chip) leaves the simulator in use, which makes
    # again the sessions the board's open let go.
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    with pytest.raises(ValueError, match="the board is a qz0300"):
        vexa.init_runtime(target="qz0400")
    np.testing.assert_array_equal(vexa.inference(inputs=[images[0]], data_format="nchw")[0], sim[0][0])
    monkeypatch.delenv("VEXA_VIRTUAL_BOARD_CHIP")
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


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("chip, quantised", [("qz0300", False), ("qz0400", False), ("qy0110", True),
                                             ("qy0110b", True), ("qy0120", True), ("qy0120b", True)])
def test_eval_memory_reports_right_after_init_runtime_with_eval_mem_on_every_chip(tmp_path, monkeypatch, chip,
                                                                                  quantised):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", chip)
    monkeypatch.chdir(tmp_path)
    vexa = VEXA()
    assert vexa.config(target_platform=chip, mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
    assert vexa.load_onnx(model=os.path.join(EXAMPLES, "model", "small_cnn.onnx")) == 0
    dataset = os.path.join(EXAMPLES, "dataset", "dataset.txt")
    assert vexa.build(do_quantization=quantised, dataset=dataset if quantised else None) == 0
    assert vexa.init_runtime(target=chip, eval_mem=True) == 0
    memory = vexa.eval_memory(is_print=False)  # no inference before it
    assert memory and memory["weight_memory"] > 0 and memory["total_memory"] > memory["weight_memory"], memory
    vexa.release()


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_board_inference_from_threads_gives_each_the_outputs_of_its_own_pictures(tmp_path, monkeypatch):
    vexa = example_engine(tmp_path, monkeypatch)
    assert vexa.build(do_quantization=True, dataset=os.path.join(EXAMPLES, "dataset", "dataset.txt")) == 0
    assert vexa.init_runtime(target="qz0400") == 0
    pictures = np.random.default_rng(11).integers(0, 256, (8, 4, 1, 3, 32, 32)).astype(np.float32)
    want = [[vexa.inference(inputs=[p], data_format="nchw")[0] for p in own] for own in pictures]
    wrong = [0] * len(pictures)

    def run(t):
        for k in range(50):
            out = vexa.inference(inputs=[pictures[t][k % 4]], data_format="nchw")[0]
            wrong[t] += not np.array_equal(out, want[t][k % 4])

    threads = [threading.Thread(target=run, args=(t,)) for t in range(len(pictures))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert wrong == [0] * len(pictures)
    vexa.release()


class cstHeldRelu:
    """A Relu that tells the test when a call of the engine runs it and tries to release the
    engine from within that call."""
    op_type = "cstHeldRelu"
    engine = None
    computing = threading.Event()
    refusals = []

    def shape_infer(self, node, in_shapes, in_dtypes):
        return in_shapes, in_dtypes

    def compute(self, node, inputs):
        try:
            cstHeldRelu.engine.release()
        except ValueError as e:
            cstHeldRelu.refusals.append(str(e))
        cstHeldRelu.computing.set()
        return [np.maximum(inputs[0], 0)]


def test_release_waits_for_a_build_whose_user_operator_needs_the_interpreter(tmp_path):
    onnx = pytest.importorskip("onnx")
    model = onnx.load(os.path.join(EXAMPLES, "model", "small_cnn.onnx"))
    for node in model.graph.node:
        if node.op_type == "Relu":
            node.op_type = "cstHeldRelu"
    onnx.save(model, str(tmp_path / "held.onnx"))

    vexa = VEXA()
    cstHeldRelu.engine, cstHeldRelu.refusals = vexa, []
    cstHeldRelu.computing.clear()
    assert vexa.reg_plugin_op(cstHeldRelu) == 0
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
    assert vexa.load_onnx(model=str(tmp_path / "held.onnx")) == 0
    result = []

    def run():
        try:
            result.append(vexa.build(do_quantization=True, dataset=os.path.join(EXAMPLES, "dataset", "dataset.txt")))
        finally:
            cstHeldRelu.computing.set()  # a build that never computed ends the wait too

    build = threading.Thread(target=run)
    build.start()
    cstHeldRelu.computing.wait()
    # Both wait for the build, whose later computations take the interpreter meanwhile.
    assert "image" in vexa.inputs_meta["attrs"]
    vexa.release()
    build.join()
    assert result == [0]
    assert vexa.init_runtime() == -1  # released after the build: nothing left to run
    assert cstHeldRelu.refusals and all("Call release once" in r for r in cstHeldRelu.refusals)
    assert "from within its running build, on the same thread" in cstHeldRelu.refusals[0]
    assert "is waited for" in VEXA.release.__doc__

