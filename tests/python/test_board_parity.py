"""The virtual board runs what the simulator runs with the same bits: a table of builds (chip,
data type, options), each run on one input on the simulator and on the board, and its device
model loaded into a fresh engine and run on the board again. A row is an id, the chip and a
function that builds in a folder and returns the engine, the feed and its layout. A float16
build's input reaches each of its readers rounded once, on both sides."""

import ast
import math
import os
from dataclasses import dataclass
from typing import Callable

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from hybrid_edits import hybrid_step1, hybrid_step2
from test_runtime_calls import EXAMPLES, LINUX_X86
from test_tensor_names import build_and_run, needs_cmake
from vexa.api import VEXA

SMALL_CNN = os.path.join(EXAMPLES, "model", "small_cnn.onnx")  # image [1, 3, 32, 32] -> logits [1, 10]
DATASET = os.path.join(EXAMPLES, "dataset", "dataset.txt")
PICTURE = np.random.default_rng(0).integers(0, 256, (1, 32, 32, 3)).astype(np.uint8)
W8A16_CHIPS = ("qz0210", "qz0300")

pytestmark = pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")


def configured(chip, **keys):
    vexa = VEXA()
    assert vexa.config(target_platform=chip, mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]], **keys) == 0
    return vexa


def bundled(chip, **keys):
    """The bundled model built with `keys`."""
    def build(folder):
        vexa = configured(chip, **keys)
        assert vexa.load_onnx(model=SMALL_CNN) == 0
        assert vexa.build(do_quantization=True, dataset=DATASET) == 0
        return vexa, [PICTURE], "nhwc"
    return build


def hybrid(chip, raised, dtype="float16"):
    """The bundled model through the hybrid steps with the tensors `raised` computed in `dtype`."""
    def build(folder):
        vexa = configured(chip)
        assert vexa.load_onnx(model=SMALL_CNN) == 0
        files = hybrid_step1(vexa, DATASET, folder, "small_cnn", {t: dtype for t in raised})
        return hybrid_step2(files), [PICTURE], "nhwc"
    return build


def decoder_step(chip, seed):
    """A GPT-2 style decoder step at batch 2 with a KV cache (past keys and values [2, 4, 31, 32],
    the second row left-padded, the mask by masked_fill), built with mmse."""
    def build(folder):
        torch = pytest.importorskip("torch")
        nn = torch.nn
        B, H, P, Dh, V = 2, 4, 31, 32, 1000
        D = H * Dh

        class Step(nn.Module):
            def __init__(self):
                super().__init__()
                self.emb, self.pos = nn.Embedding(V, D), nn.Embedding(64, D)
                self.ln1, self.qkv, self.o = nn.LayerNorm(D), nn.Linear(D, 3 * D), nn.Linear(D, D)
                self.ln2, self.fc, self.pr = nn.LayerNorm(D), nn.Linear(D, 4 * D), nn.Linear(4 * D, D)
                self.lnf, self.head = nn.LayerNorm(D), nn.Linear(D, V, bias=False)

            def forward(self, ids, pk, pv, mask):
                x = self.emb(ids) + self.pos.weight[P:P + 1]
                q, k, v = self.qkv(self.ln1(x)).split(D, -1)
                q, k, v = (t.view(B, 1, H, Dh).transpose(1, 2) for t in (q, k, v))
                k, v = torch.cat([pk, k], 2), torch.cat([pv, v], 2)
                s = (q @ k.transpose(-1, -2) / math.sqrt(Dh)).masked_fill(mask[:, None, None, :] < 0.5, float("-inf"))
                x = x + self.o((torch.softmax(s, -1) @ v).transpose(1, 2).reshape(B, 1, D))
                x = x + self.pr(nn.functional.gelu(self.fc(self.ln2(x))))
                return self.head(self.lnf(x))

        torch.manual_seed(seed)
        rng = np.random.default_rng(seed)
        names = ["ids", "pk", "pv", "mask"]
        samples = []
        for _ in range(4):
            sample = [rng.integers(0, V, (B, 1)).astype(np.int64),
                      rng.standard_normal((B, H, P, Dh)).astype(np.float32),
                      rng.standard_normal((B, H, P, Dh)).astype(np.float32), np.ones((B, P + 1), np.float32)]
            sample[3][1, :rng.integers(3, 12)] = 0
            samples.append(sample)
        lines = []
        for i, sample in enumerate(samples):
            for name, a in zip(names, sample):
                np.save(folder / f"{name}{i}.npy", a)
            lines.append(" ".join(f"{name}{i}.npy" for name in names))
        (folder / "dataset.txt").write_text("\n".join(lines) + "\n")
        torch.onnx.export(Step().eval(), tuple(torch.from_numpy(a) for a in samples[0]), str(folder / "step.onnx"),
                          opset_version=14, input_names=names, output_names=["logits"])
        vexa = VEXA()
        assert vexa.config(target_platform=chip, quantized_algorithm="mmse") == 0
        assert vexa.load_onnx(model=str(folder / "step.onnx")) == 0
        assert vexa.build(do_quantization=True, dataset=str(folder / "dataset.txt")) == 0
        return vexa, samples[0], "nchw"
    return build


def library_decoder(chip, form, **keys):
    """A token model of library_models (length 16) calibrated with padded samples."""
    def build(folder):
        pytest.importorskip("torch")
        import library_models as lm
        rng = np.random.default_rng(0)
        dataset = lm.calibration_list(folder, rng, 16, 4)
        vexa = VEXA()
        assert vexa.config(target_platform=chip, **keys) == 0
        assert vexa.load_onnx(model=lm.export(lm.make(form, 16), folder / f"{form}.onnx", 16)) == 0
        assert vexa.build(do_quantization=True, dataset=str(dataset)) == 0
        return vexa, list(lm.token_sample(rng, 16, 5, "left")), "nchw"
    return build


@dataclass
class Row:
    id: str
    chip: str
    build: Callable


ROWS = [
    *(Row(f"w8a16-{chip}", chip, bundled(chip, quantized_dtype="w8a16")) for chip in W8A16_CHIPS),
    # The first Conv, which reads the model's input, raised to float16 between the hybrid steps.
    *(Row(f"float16-first-conv-{chip}", chip, hybrid(chip, ["c1"])) for chip in ("qz0300", "qz0400")),
    # On the chips that compute no layer in float16 the layers are raised to int16.
    *(Row(f"int16-first-layers-{chip}", chip, hybrid(chip, ["c1", "r1"], "int16")) for chip in ("qy0110", "qy0110b")),
    # The scores MatMul multiplies two activations; with seed 6 the symmetric scale of its second
    # operand rounds to another float32 from the range in double than from the range in float32.
    Row("decoder-kv-cache-mmse-qz0400", "qz0400", decoder_step("qz0400", 6)),
    # The mask sum that an Equal reads, on unit steps.
    Row("llama-2024-mask-w8a8-qz0300", "qz0300", library_decoder("qz0300", "llama_2024")),
    Row("llama-438-mask-w16a16i-dfp-qy0110", "qy0110", library_decoder("qy0110", "llama_438",
                                                                        quantized_dtype="w16a16i_dfp")),
]


@pytest.mark.parametrize("row", ROWS, ids=lambda r: r.id)
def test_the_board_gives_the_simulators_outputs(row, tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", row.chip)
    monkeypatch.chdir(tmp_path)
    vexa, feed, layout = row.build(tmp_path)
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    assert vexa.init_runtime() == 0
    simulated = vexa.inference(feed, data_format=layout)
    assert vexa.init_runtime(target=row.chip) == 0
    on_board = vexa.inference(feed, data_format=layout)
    vexa.release()
    loaded = VEXA()
    assert loaded.load_vexa(str(tmp_path / "m.vexa")) == 0
    assert loaded.init_runtime(target=row.chip) == 0
    again = loaded.inference(feed, data_format=layout)
    loaded.release()
    for name, got in (("board", on_board), ("load_vexa then the board", again)):
        assert len(got) == len(simulated), name
        for s, g in zip(simulated, got):
            np.testing.assert_array_equal(g, s, err_msg=name)


# ---- every reader of a float16 build's input takes it rounded once ---------------------------

def x_model(path, nodes, constants=()):
    """x [1, 4, 8, 8] -> nodes -> y, opset 13."""
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(v, k) for k, v in constants])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return str(path)


node = helper.make_node
# y is 0 wherever the readers of x take the same value: the float model's y.
READERS = {
    "Add(Neg(x), x)": [node("Neg", ["x"], ["n"]), node("Add", ["n", "x"], ["y"])],
    "Mean(Neg(x), x)": [node("Neg", ["x"], ["n"]), node("Mean", ["n", "x"], ["y"])],
    "Sub(Conv(x), x), the Conv an identity": [node("Conv", ["x", "eye"], ["c"]), node("Sub", ["c", "x"], ["y"])],
    "Relu(x) - x - Relu(Neg(x))": [node("Relu", ["x"], ["r"]), node("Sub", ["r", "x"], ["d"]),
                                   node("Neg", ["x"], ["n"]), node("Relu", ["n"], ["m"]),
                                   node("Sub", ["d", "m"], ["y"])],
}


@pytest.mark.parametrize("case", sorted(READERS))
def test_every_reader_of_a_float16_input_takes_it_rounded_once(case, tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    monkeypatch.chdir(tmp_path)
    eye = np.eye(4, dtype=np.float32).reshape(4, 4, 1, 1)
    model = x_model(tmp_path / "m.onnx", READERS[case], [("eye", eye)] if "Conv" in case else [])
    x = np.random.default_rng(4).standard_normal((1, 4, 8, 8)).astype(np.float32) * 4
    assert np.count_nonzero(x.astype(np.float16).astype(np.float32) != x) > 200  # the rounding shows
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    got = {}
    for target in (None, "qz0300"):
        assert vexa.init_runtime(target=target) == 0
        got[target or "simulator"] = vexa.inference([x], data_format="nchw")[0]
    vexa.release()
    loaded = VEXA()
    assert loaded.load_vexa(str(tmp_path / "m.vexa")) == 0
    assert loaded.init_runtime(target="qz0300") == 0
    got["load_vexa then the board"] = loaded.inference([x], data_format="nchw")[0]
    loaded.release()
    for where, y in got.items():
        np.testing.assert_array_equal(y, np.zeros_like(x), err_msg=where)


@needs_cmake
def test_the_demo_project_of_a_w8a16_build_gives_its_golden_outputs(tmp_path, monkeypatch):
    # The demo program passes its normalised data through: the float16 input still takes it in float16.
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.chdir(tmp_path)
    vexa, _, _ = bundled("qz0300", quantized_dtype="w8a16")(tmp_path)
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    np.save(tmp_path / "x.npy", PICTURE.transpose(0, 3, 1, 2).astype(np.float32))
    assert vexa.demo_emitter(output_folder=str(tmp_path / "demo"), inputs=[str(tmp_path / "x.npy")]) == 0
    vexa.release()
    (golden,) = os.listdir(tmp_path / "demo" / "data" / "outputs" / "golden")
    got, _ = build_and_run(str(tmp_path / "demo"), str(tmp_path / "board"), "qz0300")
    np.testing.assert_array_equal(got, np.load(tmp_path / "demo" / "data" / "outputs" / "golden" / golden))


def test_the_w8a16_rows_cover_every_chip_that_takes_it():
    with pytest.raises(ValueError) as refused:
        VEXA().config(target_platform="no such chip")
    chips = ast.literal_eval(str(refused.value).split("The chips are ", 1)[1].rstrip("."))
    taking = []
    for chip in chips:
        try:
            taking += [chip] if VEXA().config(target_platform=chip, quantized_dtype="w8a16") == 0 else []
        except ValueError:
            pass
    assert sorted(taking) == sorted(W8A16_CHIPS)
