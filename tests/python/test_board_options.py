"""Builds and runtime options on the virtual board, each against the simulator bit for bit and
again after load_vexa: the float types each chip takes (and the one a chip refuses), a batch,
shape sets with and without remove_weight, inputs passed through, every core mask the help
lists; a refused init_runtime leaves the engine as it was; refusals say why."""

import os

import numpy as np
import onnx
import pytest
import torch

from vexa.api import VEXA
from vexa.api import vexa_platform as vp

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODEL = os.path.join(ROOT, "examples", "model", "small_cnn.onnx")
DATASET = os.path.join(ROOT, "examples", "dataset", "dataset.txt")
NORM = dict(mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])

pytestmark = pytest.mark.skipif(not (vp.os_platform == "Linux_x64" and vp.platform_machine == "x86_64"),
                                reason="adb is packaged for Linux x86-64 hosts")


@pytest.fixture
def board(tmp_path, monkeypatch):
    """A private virtual board; board(chip) makes it that chip."""
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    for name in ("VEXA_VIRTUAL_BOARD_CHIP", "VEXA_VIRTUAL_BOARD_OS", "VEXA_VIRTUAL_BOARD_AARCH",
                 "VEXA_VIRTUAL_BOARD_FORCE", "VEXA_VIRTUAL_BOARD_CALL_LOG"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)
    return lambda chip: monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", chip)


def built(chip, quantised, model=MODEL, dataset=DATASET, batch=None, **keys):
    vexa = VEXA()
    assert vexa.config(target_platform=chip, **{**NORM, **keys}) == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization=quantised, dataset=dataset if quantised else None,
                      expand_batch_size=batch) == 0
    return vexa


def pictures(shape, seed):
    return np.random.default_rng(seed).integers(0, 256, shape).astype(np.uint8)


def three_ways(vexa, chip, on_chip, calls, path):
    """The outputs of each call (its inference keywords) on the simulator, on the board and on
    the board after load_vexa of the exported device model: each the same bit for bit."""
    assert vexa.export_vexa(path) == 0
    assert vexa.init_runtime() == 0
    sim = [vexa.inference(**c) for c in calls]
    on_chip(chip)
    assert vexa.init_runtime(target=chip) == 0
    loaded = VEXA()
    assert loaded.load_vexa(path) == 0
    assert loaded.init_runtime(target=chip) == 0
    for where, engine in (("board", vexa), ("board after load_vexa", loaded)):
        for c, want in zip(calls, sim):
            got = engine.inference(**c)
            assert len(got) == len(want), where
            for g, w in zip(got, want):
                assert g.dtype == w.dtype and g.shape == w.shape, where
                assert np.array_equal(g, w), f"{where}: {np.count_nonzero(g != w)} of {w.size} values differ"
    loaded.release()
    return sim


def feeds(shape=(1, 32, 32, 3), seed=0):
    """A picture, and float values off any grid in the model's layout."""
    noise = np.random.default_rng(seed + 1).normal(128, 60, shape).astype(np.float32)
    return [{"inputs": [pictures(shape, seed)]}, {"inputs": [noise.transpose(0, 3, 1, 2)], "data_format": "nchw"}]


# ---- float types ------------------------------------------------------------------------------------------

FLOAT_CHIPS = ["qz0210", "qz0220", "qz0230", "qz0300", "qz0400"]


@pytest.mark.parametrize("chip", FLOAT_CHIPS)
@pytest.mark.parametrize("dtype", ["bfloat16", "tfloat32"])
def test_float_types_run_on_the_board_of_every_chip_that_takes_them(board, tmp_path, chip, dtype):
    if dtype == "tfloat32" and chip in ("qz0220", "qz0230"):
        with pytest.raises(ValueError, match=f"Invalid float_dtype 'tfloat32' in '{chip}'! {chip} runs float16 or "
                                             "bfloat16 layers."):
            VEXA().config(target_platform=chip, float_dtype=dtype)
        return
    sim = three_ways(built(chip, False, float_dtype=dtype), chip, board, feeds(), str(tmp_path / "m.vexa"))
    # The layers compute in that type: a build of another type gives other values (float16's
    # fraction is tfloat32's, so tfloat32 is held against bfloat16).
    other = built(chip, False, float_dtype="float16" if dtype == "bfloat16" else "bfloat16")
    assert other.init_runtime() == 0
    assert not np.array_equal(other.inference(**feeds()[1])[0], sim[1][0])


# ---- a batch ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("chip, quantised", [("qz0300", False), ("qz0300", True), ("qz0400", False),
                                             ("qz0400", True), ("qy0110", True), ("qy0120b", True)])
def test_a_batch_of_four_is_taken_and_given_by_the_device_model(board, tmp_path, chip, quantised):
    vexa = built(chip, quantised, batch=4)
    sim = three_ways(vexa, chip, board, feeds((4, 32, 32, 3), 3), str(tmp_path / "m.vexa"))
    for out in sim:
        assert out[0].shape == (4, 10)
        assert len({row.tobytes() for row in out[0]}) == 4  # one result per sample


# ---- shape sets -------------------------------------------------------------------------------------------

@pytest.fixture
def dynamic_model(tmp_path):
    """The README's model_dynamic.onnx, and a calibration list of batch-4 arrays."""
    model = onnx.load(MODEL)
    for value in [*model.graph.input, *model.graph.output]:
        value.type.tensor_type.shape.dim[0].dim_param = "N"
    path = str(tmp_path / "model_dynamic.onnx")
    onnx.save(model, path)
    rng = np.random.default_rng(0)
    for k in range(4):
        np.save(tmp_path / f"batch4_{k}.npy", rng.integers(0, 256, (4, 3, 32, 32)).astype(np.float32))
    (tmp_path / "dataset_batch4.txt").write_text("".join(f"batch4_{k}.npy\n" for k in range(4)))
    return path, str(tmp_path / "dataset_batch4.txt")


@pytest.mark.parametrize("chip", ["qz0300", "qz0400"])
@pytest.mark.parametrize("quantised", [False, True])
def test_shape_sets_run_on_the_board_and_remove_weight_keeps_one_copy(board, tmp_path, dynamic_model, chip,
                                                                      quantised):
    model, dataset = dynamic_model
    sizes = {}
    for remove_weight in (False, True):
        vexa = built(chip, quantised, model=model, dataset=dataset, remove_weight=remove_weight,
                     dynamic_input=[[[1, 3, 32, 32]], [[4, 3, 32, 32]]])
        path = str(tmp_path / f"m_{remove_weight}.vexa")
        calls = feeds((4, 32, 32, 3), 5) + feeds((1, 32, 32, 3), 6)
        sim = three_ways(vexa, chip, board, calls, path)
        assert [s[0].shape for s in sim] == [(4, 10), (4, 10), (1, 10), (1, 10)]
        sizes[remove_weight] = os.path.getsize(path)
        vexa.release()
    assert sizes[True] < sizes[False]


@pytest.mark.parametrize("chip, quantised", [("qz0300", False), ("qz0300", True), ("qy0110", True)])
def test_shape_sets_of_two_inputs_that_differ_in_batch_and_size_run_on_the_board(board, tmp_path, chip, quantised):
    # The first set's batch of 2 beside the second's 1 and larger picture: no rewrite may take an axis
    # of the larger set for one of 1 in every set.
    from test_board_parity import picture_and_vector
    model = picture_and_vector(tmp_path, "N", "H")
    sets = [[[2, 3, 16, 16], [2, 8]], [[1, 3, 24, 24], [1, 8]]]
    rng = np.random.default_rng(4)
    for k in range(3):
        np.save(tmp_path / f"img{k}.npy", rng.standard_normal(sets[1][0]).astype(np.float32))
        np.save(tmp_path / f"vec{k}.npy", rng.standard_normal(sets[1][1]).astype(np.float32))
    (tmp_path / "sets.txt").write_text("".join(f"img{k}.npy vec{k}.npy\n" for k in range(3)))
    vexa = built(chip, quantised, model=model, dataset=str(tmp_path / "sets.txt"), dynamic_input=sets,
                 mean_values=[[0, 0, 0], [0] * 8], std_values=[[1, 1, 1], [1] * 8])
    calls = [{"inputs": [rng.standard_normal(shape).astype(np.float32) for shape in s], "data_format": "nchw"}
             for s in sets for _ in range(2)]
    sim = three_ways(vexa, chip, board, calls, str(tmp_path / "m.vexa"))
    assert [out[0].shape for out in sim] == [(2, 5), (2, 5), (1, 5), (1, 5)]
    vexa.release()


# ---- inputs passed through --------------------------------------------------------------------------------

MEAN, STD = [10, 20, 30], [50, 60, 70]


@pytest.mark.parametrize("chip, keys", [("qz0300", {}), ("qz0300", {"float_dtype": "bfloat16"}),
                                        ("qz0400", {"quantized_dtype": "w8a8"}),
                                        ("qz0300", {"quantized_dtype": "w16a16i"}), ("qz0400", {"batch": 4})])
def test_an_input_passed_through_takes_its_normalised_values_on_both_sides(board, tmp_path, chip, keys):
    keys = dict(keys)
    batch = keys.pop("batch", None)
    quantised = "quantized_dtype" in keys
    vexa = built(chip, quantised, batch=batch, mean_values=[MEAN], std_values=[STD], **keys)
    raw = np.random.default_rng(8).normal(128, 60, (batch or 1, 32, 32, 3)).astype(np.float32)
    normalised = ((raw.astype(np.float64) - MEAN) / STD).astype(np.float32)
    calls = [{"inputs": [raw]},
             {"inputs": [normalised], "inputs_pass_through": [1]},
             {"inputs": [normalised.transpose(0, 3, 1, 2)], "data_format": "nchw", "inputs_pass_through": [1]}]
    sim = three_ways(vexa, chip, board, calls, str(tmp_path / "m.vexa"))
    assert np.array_equal(sim[0][0], sim[1][0]) and np.array_equal(sim[0][0], sim[2][0])
    # Codes or any other type than the model input's are refused, alike on both sides.
    for target in (None, chip):
        assert vexa.init_runtime(target=target) == 0
        with pytest.raises(ValueError, match=r"The inputs\[0\] \('image'\) is passed through as int8, but a "
                                             r"passed-through input takes its values normalised \(\(x - mean\) / "
                                             r"std\) in float32, the type of the model's input!"):
            vexa.inference([normalised.astype(np.int8)], inputs_pass_through=[1])


IMAGENET = dict(mean_values=[[123.675, 116.28, 103.53]], std_values=[[58.395, 57.12, 57.375]])


@pytest.mark.parametrize("chip, keys", [("qz0300", {"quantized_dtype": "w16a16i"}), ("qz0400", {})])
def test_the_readme_normalisation_of_a_passed_through_input_is_the_toolkits_bit_for_bit(board, tmp_path, chip, keys):
    # How the README says the toolkit normalises, as numpy code, run on a model cut after its
    # first Conv (the logits hide most of an input's last bits).
    text = " ".join(open(os.path.join(ROOT, "README.md"), encoding="utf8").read().split())
    expression = "((x.astype(np.float64) - mean) / std).astype(np.float32)"
    assert f"holds `(x - mean) / std` as the toolkit computes it, per channel: `{expression}`" in text
    vexa = VEXA()
    assert vexa.config(target_platform=chip, **IMAGENET, **keys) == 0
    assert vexa.load_onnx(model=MODEL, outputs=["c1"]) == 0
    assert vexa.build(do_quantization="quantized_dtype" in keys, dataset=DATASET) == 0
    x = np.random.default_rng(9).uniform(0, 255, (4, 1, 32, 32, 3)).astype(np.float32)
    mean, std = (np.array(IMAGENET[k][0]) for k in ("mean_values", "std_values"))
    normalised = eval(expression)
    in_float32 = (x - mean.astype(np.float32)) / std.astype(np.float32)
    calls = [{"inputs": [s]} for s in x] + [{"inputs": [s], "inputs_pass_through": [1]} for s in normalised]
    sim = three_ways(vexa, chip, board, calls, str(tmp_path / "m.vexa"))
    for raw, passed in zip(sim[:4], sim[4:]):
        assert np.array_equal(raw[0], passed[0])
    # float32 arithmetic, which the README said before, misses in the last bit of some values.
    assert vexa.init_runtime() == 0
    missed = sum(np.count_nonzero(vexa.inference([s], inputs_pass_through=[1])[0] != want[0])
                 for s, want in zip(in_float32, sim[:4]))
    assert missed > 0
    vexa.release()


# ---- core masks -------------------------------------------------------------------------------------------

CORE_MASKS = {"qz0300": [1, 2, 3, 65535], "qz0400": [1, 2, 4, 3, 7, 65535]}


@pytest.mark.parametrize("chip", sorted(CORE_MASKS))
def test_every_core_mask_the_help_lists_opens_the_board(board, tmp_path, monkeypatch, chip):
    assert "65535 for all of them" in VEXA.init_runtime.__doc__
    vexa = built(chip, True)
    x = pictures((1, 32, 32, 3), 9)
    assert vexa.init_runtime() == 0
    want = vexa.inference([x])[0]
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    loaded = VEXA()
    assert loaded.load_vexa(str(tmp_path / "m.vexa")) == 0
    board(chip)
    log = tmp_path / "calls.log"
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CALL_LOG", str(log))
    for mask in CORE_MASKS[chip]:
        for engine in (vexa, loaded):
            log.write_text("")
            assert engine.init_runtime(target=chip, core_mask=mask) == 0
            assert f"vexa_api\tvexa_set_core_mask\tcore_mask=0x{mask:x}" in log.read_text().splitlines()
            assert np.array_equal(engine.inference([x])[0], want)


# ---- a refused init_runtime -------------------------------------------------------------------------------

def test_a_refused_init_runtime_leaves_the_engine_as_it_was(board, monkeypatch):
    vexa = built("qz0300", True)
    x = pictures((1, 32, 32, 3), 10)
    assert vexa.init_runtime() == 0
    want = vexa.inference([x])[0]

    def refused(match, **keys):
        with pytest.raises(ValueError, match=match):
            vexa.init_runtime(**keys)

    # The simulator stays in use: no frame ids.
    refused(r"The 'target' is qz0400, but your config.target_platform is 'qz0300'!", target="qz0400")
    board("qz0400")
    refused("VEXA_ERR_TARGET_PLATFORM_UNMATCH: the model is built for 'qz0300', the board is a qz0400",
            target="qz0300", core_mask=65535)
    assert [len(r) for r in [vexa.inference([x], get_frame_id=True)]] == [1]

    # A board runtime stays open, its frames going on.
    board("qz0300")
    assert vexa.init_runtime(target="qz0300", core_mask=1) == 0
    first = vexa.inference([x], get_frame_id=True)
    for force in ("vexa_set_core_mask:ret=-5", "vexa_init2:ret=-6"):
        monkeypatch.setenv("VEXA_VIRTUAL_BOARD_FORCE", force)
        refused("failed. error code: VEXA_ERR_", target="qz0300", core_mask=2)
    monkeypatch.delenv("VEXA_VIRTUAL_BOARD_FORCE")
    board("qz0400")
    refused("VEXA_ERR_TARGET_PLATFORM_UNMATCH", target="qz0300")
    after = vexa.inference([x], get_frame_id=True)
    assert first[1:] == [1, 1] and after[1:] == [2, 2]
    assert np.array_equal(first[0], want) and np.array_equal(after[0], want)


# ---- the reasons inside the errors ------------------------------------------------------------------------

class Recurrent(torch.nn.Module):
    def __init__(self, cell):
        super().__init__()
        self.r = cell(8, 16, batch_first=True)
        self.fc = torch.nn.Linear(16, 4)

    def forward(self, x):
        y, _ = self.r(x)
        return self.fc(y[:, -1])


@pytest.mark.parametrize("cell", ["LSTM", "GRU"])
def test_the_compiler_names_the_layer_and_the_chip_it_refuses(tmp_path, cell):
    torch.manual_seed(0)
    path = str(tmp_path / f"{cell}.onnx")
    torch.onnx.export(Recurrent(getattr(torch.nn, cell)).eval(), torch.zeros(1, 5, 8), path, opset_version=13,
                      input_names=["x"], output_names=["y"])
    np.save(tmp_path / "x.npy", np.random.default_rng(0).normal(size=(1, 5, 8)).astype(np.float32))
    (tmp_path / "dataset.txt").write_text("x.npy\n")
    for chip in ["qz0220", "qz0230", "qy0110", "qy0110b", "qy0120", "qy0120b", "qz0300"]:
        vexa = VEXA()
        assert vexa.config(target_platform=chip) == 0
        assert vexa.load_onnx(model=path) == 0
        # The float build where the chip makes one, else the quantised.
        build = lambda: vexa.build(do_quantization=chip.startswith("qy"), dataset=str(tmp_path / "dataset.txt"))
        if chip == "qz0300":
            assert build() == 0
            continue
        with pytest.raises(ValueError) as refused:
            build()
        text = str(refused.value)
        assert text.startswith("VEXACompiler_build failed. Error code: -3: operator 'ux" + cell), text
        assert text.endswith(f"is not supported on {chip}") and "QZNPU" not in text, text


def test_a_board_refusal_says_why(board):
    vexa = built("qz0300", False)
    board("qz0300")
    assert vexa.init_runtime(target="qz0300") == 0
    # Channel blocks are refused before the board reads the array, as on the simulator.
    with pytest.raises(ValueError, match=r"^The data_format 'nc1hwc2' of the input\('image', index 0\) is not taken"):
        vexa.inference([np.zeros((1, 3, 32, 32), np.float32)], data_format="nc1hwc2")
    with pytest.raises(ValueError, match=r"^Get board target failed, ret code: 1\. .*'board-7'"):
        vexa.init_runtime(target="qz0300", device_id="board-7")
    # A board whose chip no table names: what its device tree reads.
    board("qz300")
    with pytest.raises(ValueError, match=r"VEXA_ERR_TARGET_PLATFORM_UNMATCH: the model is built for 'qz0300', the "
                                         r"board's chip is unknown: its device tree names 'vexa,qz300-virtual-board', "
                                         r"'vexa,qz300', no chip the toolkit knows \(VEXA_VIRTUAL_BOARD_CHIP sets the "
                                         r"chip of the virtual board\)$"):
        vexa.init_runtime(target="qz0300")
