"""The virtual board runs what the simulator runs with the same bits: a table of builds (chip,
data type, options), each run on one input on the simulator and on the board, and its device
model loaded into a fresh engine and run on the board again. A row is an id, the chip and a
function that builds in a folder and returns the engine, the feed and its layout."""

import ast
import math
import os
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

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


def hybrid(chip, raised):
    """The bundled model through the hybrid steps with the tensors `raised` computed in float16."""
    def build(folder):
        vexa = configured(chip)
        assert vexa.load_onnx(model=SMALL_CNN) == 0
        files = hybrid_step1(vexa, DATASET, folder, "small_cnn", {t: "float16" for t in raised})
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


class MyFancyOp:
    """A user operator of the domain com.mine: 2x + 1."""
    op_type = "MyFancyOp"

    def shape_infer(self, node, in_shapes, in_dtypes):
        return in_shapes.copy(), in_dtypes.copy()

    def compute(self, node, inputs):
        return [inputs[0] * 2 + 1]


@pytest.fixture(scope="module")
def fancy_model(tmp_path_factory):
    """x [1, 3, 8, 8] -> Conv -> MyFancyOp (com.mine, version 1) -> Relu -> y, the type registered."""
    from onnx import TensorProto, helper, numpy_helper
    import onnx
    VEXA().reg_plugin_op(MyFancyOp)
    folder = tmp_path_factory.mktemp("fancy")
    w = numpy_helper.from_array((np.random.default_rng(0).standard_normal((8, 3, 3, 3)) * 0.2).astype(np.float32), "w")
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1]),
         helper.make_node("MyFancyOp", ["c"], ["f"], name="fancy", domain="com.mine"),
         helper.make_node("Relu", ["f"], ["y"], name="relu")], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 8, 8])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.mine", 1)])
    onnx.save(model, str(folder / "fancy.onnx"))
    np.save(folder / "s0.npy", np.random.default_rng(1).random((1, 3, 8, 8), dtype=np.float32))
    (folder / "dataset.txt").write_text(f"{folder / 's0.npy'}\n")
    return folder


@pytest.mark.parametrize("quantised", [False, True], ids=["float", "w8a8"])
def test_a_user_operator_runs_on_the_simulator_and_no_board_takes_it_naming_its_node(
        fancy_model, quantised, tmp_path, monkeypatch):
    # Its compute is the user's, in this process: export refuses the device model, and the board
    # (given the built one) names the node with the domain and version it keeps.
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert vexa.load_onnx(model=str(fancy_model / "fancy.onnx")) == 0
    assert vexa.build(do_quantization=quantised, dataset=str(fancy_model / "dataset.txt")) == 0
    x = np.load(fancy_model / "s0.npy")
    assert vexa.init_runtime() == 0
    assert vexa.inference([x], data_format="nchw")[0].shape == (1, 8, 8, 8)
    node = "The node 'fancy' runs the user operator 'MyFancyOp' of the domain 'com.mine', version 1, "
    for path in ("m.vexa", "m.vexair"):
        with pytest.raises(ValueError, match=node) as refused:
            vexa.export_vexa(str(tmp_path / path))
        assert "the simulator runs its compute, a board cannot" in str(refused.value)
        assert not (tmp_path / path).exists() and not (tmp_path / "m.vexa").exists()
    with pytest.raises(ValueError, match="the node 'fancy' runs 'MyFancyOp' of the domain 'com.mine', version 1, "
                                         "an operator this board does not have"):
        vexa.init_runtime(target="qz0400")
    vexa.release()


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
