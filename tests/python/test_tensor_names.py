"""Every name a valid model holds goes through every step by the user's own name: names of 128
bytes or more (which the device model shortens, between characters), a name equal to another
one plus a suffix the toolkit derives names with, and the JSON-text output name of a trained
wake-word model. One small CNN, its tensors renamed case by case; each case must give what the
model with plain names gives, bit for bit."""

import json
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

CHIP = "qz0400"
SHAPE = (1, 3, 16, 16)
# The slots a case may rename, with their plain names.
PLAIN = {"input": "input", "w1": "w1", "c1": "c1", "r1": "r1", "c2": "c2", "r2": "r2", "p": "p", "y": "y",
         "conv1": "conv1"}


def cnn(path, names, batch=1):
    """input [batch, 3, 16, 16] -> Conv(w1, 3x3) -> c1 -> Relu -> r1 -> Conv(8, 3x3) -> c2 -> Relu -> r2
    -> GlobalAveragePool -> p -> Flatten -> Gemm(10) -> y; `names` renames slots of PLAIN (conv1 is the
    first Conv's node)."""
    n = {**PLAIN, **names}
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array((rng.standard_normal((8, 3, 3, 3)) * 0.3).astype(np.float32), n["w1"]),
             numpy_helper.from_array((rng.standard_normal(8) * 0.1).astype(np.float32), "b1"),
             numpy_helper.from_array((rng.standard_normal((8, 8, 3, 3)) * 0.1).astype(np.float32), "w2"),
             numpy_helper.from_array((rng.standard_normal((10, 8)) * 0.3).astype(np.float32), "w3")]
    nodes = [helper.make_node("Conv", [n["input"], n["w1"], "b1"], [n["c1"]], name=n["conv1"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", [n["c1"]], [n["r1"]], name="relu1"),
             helper.make_node("Conv", [n["r1"], "w2"], [n["c2"]], name="conv2", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", [n["c2"]], [n["r2"]], name="relu2"),
             helper.make_node("GlobalAveragePool", [n["r2"]], [n["p"]], name="gap"),
             helper.make_node("Flatten", [n["p"]], ["f"], name="flat"),
             helper.make_node("Gemm", ["f", "w3"], [n["y"]], name="gemm", transB=1)]
    graph = helper.make_graph(nodes, "g",
                              [helper.make_tensor_value_info(n["input"], TensorProto.FLOAT, [batch, *SHAPE[1:]])],
                              [helper.make_tensor_value_info(n["y"], TensorProto.FLOAT, [batch, 10])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model, full_check=True)
    onnx.save(model, path)
    return path


def long_name(slot, size, fill="x"):
    """A name of `size` bytes that starts with the slot's plain name."""
    return slot + fill * (size - len(slot))


# The wake-word timer head of openWakeWord names its output so (139 characters).
WAKE_WORD_OUTPUT = json.dumps({"1": "1_minute_timer", "2": "5_minute_timer", "3": "10_minute_timer",
                               "4": "20_minute_timer", "5": "30_minute_timer", "6": "1_hour_timer"})


def inner(size):
    """The inner tensors that the hybrid edit (c1), op_target, custom_hybrid and the cut (r1, r2) name."""
    return {slot: long_name(slot, size) for slot in ("c1", "r1", "r2")}


CASES = [
    *[{slot: long_name(slot, size)} for slot in ("input", "w1", "conv1", "y") for size in (127, 128, 300)],
    *[inner(size) for size in (127, 128, 300)],
    {"c1": "t" * 300 + "a", "r1": "t" * 300 + "b"},  # one prefix of 123 bytes: numbers 0 and 1
    {"y": "é" * 70}, {"input": "😀" * 40}, {"c1": "é" * 70, "r1": "😀" * 40}, {"w1": "😀" * 40},  # byte 123 in a character
    {"y": WAKE_WORD_OUTPUT},
    # A name the toolkit would derive from another name of the model.
    {"c1": "input_quant_scale"}, {"c1": "input_quant_zero_point"}, {"y": "input_quant_max"},
    {"w1": "input_quant_scale"}, {"r1": "t", "c2": "t_quant_scale"},
    {"input": long_name("input", 300) + "_quant_scale"}, {"w1": long_name("w1", 300) + "_quant_scale"},
    {"c1": "input_int8"}, {"c2": "y_uxMatMul_out"}, {"p": "y_int8"},
    {"c2": "c1__int8"}, {"c2": "c1__float16"}, {"c2": "input__float16"}, {"c2": "r1__float16"},
]


def case_id(names):
    def short(v):
        return v if len(v) < 24 else f"{v[:12]}..{len(v.encode())}B"
    return ",".join(f"{k}={short(v)}" for k, v in names.items())


def figures(report):
    """The numbers of the analysis table in order (no name of the cases holds a decimal number)."""
    body = report[report.index("-----"):]
    return re.findall(r"-?\d+\.\d+(?:e[-+]?\d+)?", body)


def user_name(names, slot):
    return names.get(slot, PLAIN[slot])


def dataset(folder):
    folder.mkdir(exist_ok=True)
    rng = np.random.default_rng(1)
    for i in range(2):
        np.save(folder / f"{i}.npy", rng.random(SHAPE, dtype=np.float32))
    (folder / "list.txt").write_text("".join(f"{i}.npy\n" for i in range(2)))
    return str(folder / "list.txt")


def engine(model, names):
    """An engine with the model loaded, cut to its own input and output by their names."""
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP) == 0
    assert vexa.load_onnx(model=model, inputs=[user_name(names, "input")], input_size_list=[list(SHAPE)],
                          outputs=[user_name(names, "y")]) == 0
    return vexa


def convert(folder, names, quantize, data):
    """What each step gives for the model with `names`: outputs of the simulator and the board,
    of the packages loaded back, of the cut model, and the analysis' figures with and without
    the board."""
    folder.mkdir()
    model = cnn(str(folder / "m.onnx"), names)
    x = np.random.default_rng(2).random(SHAPE, dtype=np.float32)
    out = {}
    vexa = engine(model, names)
    assert vexa.build(do_quantization=quantize, dataset=data if quantize else None) == 0
    assert vexa.export_vexa(str(folder / "m.vexair")) == 0
    # The cut names an input and an inner tensor of the user's.
    assert vexa.export_vexa(str(folder / "cut.vexa"), inputs=[user_name(names, "input")],
                            outputs=[user_name(names, "r2")]) == 0
    assert vexa.init_runtime() == 0
    out["simulator"] = vexa.inference([x], data_format="nchw")[0]
    assert vexa.init_runtime(target=CHIP) == 0
    out["board"] = vexa.inference([x], data_format="nchw")[0]
    for target in (None, CHIP):
        report = folder / f"analysis_{target}"
        assert vexa.accuracy_analysis([x], output_dir=str(report), target=target) == 0
        out[f"analysis {target}"] = (report / "error_analysis.txt").read_text()
    vexa.release()

    vexa = VEXA()
    assert vexa.load_vexa(str(folder / "m.vexair")) == 0
    assert vexa.init_runtime() == 0
    out["package, simulator"] = vexa.inference([x], data_format="nchw")[0]
    vexa.release()
    for model_file in ("m.vexa", "cut.vexa"):
        vexa = VEXA()
        assert vexa.config(target_platform=CHIP) == 0
        assert vexa.load_vexa(str(folder / model_file)) == 0
        assert vexa.init_runtime(target=CHIP) == 0
        out[f"{model_file}, board"] = vexa.inference([x], data_format="nchw")[0]
        vexa.release()
    return out


def hybrid(folder, names, data):
    """Hybrid steps 1 and 2 with the inner tensor c1 computed in float16 (named as the user
    names it) and op_target naming r1: the simulator's output of step 2."""
    folder.mkdir()
    model = cnn(str(folder / "m.onnx"), names)
    vexa = VEXA()
    assert vexa.config(target_platform=CHIP, op_target={user_name(names, "r1"): "npu"}) == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.hybrid_quantization_step1(dataset=data, output_path=str(folder),
                                          custom_hybrid=[[user_name(names, "r1"), user_name(names, "r2")]]) == 0
    vexa.release()
    cfg_path = folder / "m.quantization.cfg"
    cfg = cfg_path.read_text(encoding="utf-8")
    for slot in ("c1", "r2", "y"):  # the file names the user's tensors
        assert user_name(names, slot) in cfg or json.dumps(user_name(names, slot))[1:-1] in cfg
    edit = f"custom_quantize_layers:\n    {json.dumps(user_name(names, 'c1'), ensure_ascii=False)}: float16\n"
    cfg_path.write_text(re.sub(r"custom_quantize_layers:.*\n(    .*\n)*", edit, cfg, count=1), encoding="utf-8")
    vexa = VEXA()
    assert vexa.hybrid_quantization_step2(model_input=str(folder / "m.model"), data_input=str(folder / "m.data"),
                                          model_quantization_cfg=str(cfg_path)) == 0
    assert vexa.init_runtime() == 0
    x = np.random.default_rng(2).random(SHAPE, dtype=np.float32)
    result = vexa.inference([x], data_format="nchw")[0]
    vexa.release()
    return result


def private_board(monkeypatch, folder):
    """A virtual board of the default chip in `folder`, which is also the working folder."""
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(folder / "board"))
    for name in ("VEXA_VIRTUAL_BOARD_CHIP", "VEXA_VIRTUAL_BOARD_OS", "VEXA_VIRTUAL_BOARD_AARCH"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(folder)


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """What the model with plain names gives, built once for all cases."""
    folder = tmp_path_factory.mktemp("plain")
    with pytest.MonkeyPatch.context() as monkeypatch:
        private_board(monkeypatch, folder)
        data = dataset(folder / "data")
        return {"data": data, "hybrid": hybrid(folder / "hybrid", {}, data),
                **{q: convert(folder / f"q{q}", {}, q, data) for q in (False, True)}}


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("names", CASES, ids=case_id)
def test_every_step_takes_the_names_of_the_users_model(tmp_path, monkeypatch, plain, names):
    private_board(monkeypatch, tmp_path)
    for quantize in (False, True):
        got = convert(tmp_path / f"q{quantize}", names, quantize, plain["data"])
        want = plain[quantize]
        assert got.keys() == want.keys()
        for step, value in got.items():
            if step.startswith("analysis"):
                assert figures(value) == figures(want[step]), (quantize, step)
                for slot in ("input", "r1", "y"):  # the rows name the user's tensors
                    assert f"] {user_name(names, slot)} " in value, (quantize, step, slot)
            else:
                np.testing.assert_array_equal(value, want[step], err_msg=f"quantize={quantize}, {step}")
        np.testing.assert_array_equal(got["simulator"], got["board"])
    np.testing.assert_array_equal(hybrid(tmp_path / "hybrid", names, plain["data"]), plain["hybrid"])


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_long_names_in_a_model_of_shape_sets(tmp_path, monkeypatch):
    """The device model of shape sets takes the short names in every set's model: each set runs
    on the board as on the simulator, as the model with plain names does."""
    private_board(monkeypatch, tmp_path)
    folder = tmp_path / "data"
    folder.mkdir()
    rng = np.random.default_rng(1)
    for i in range(2):
        np.save(folder / f"{i}.npy", rng.random((4, *SHAPE[1:]), dtype=np.float32))
    (folder / "list.txt").write_text("0.npy\n1.npy\n")
    feeds = [rng.random((n, *SHAPE[1:]), dtype=np.float32) for n in (1, 4)]
    outputs = []
    for k, names in enumerate([{}, {slot: long_name(slot, 300) for slot in ("input", "w1", "c1", "y")}]):
        model = cnn(str(tmp_path / f"m{k}.onnx"), names, batch="N")
        for quantize in (False, True):
            vexa = VEXA()
            assert vexa.config(target_platform=CHIP, dynamic_input=[[[1, *SHAPE[1:]]], [[4, *SHAPE[1:]]]]) == 0
            assert vexa.load_onnx(model=model) == 0
            assert vexa.build(do_quantization=quantize, dataset=str(folder / "list.txt") if quantize else None) == 0
            for x in feeds:
                assert vexa.init_runtime() == 0
                simulated = vexa.inference([x], data_format="nchw")[0]
                assert vexa.init_runtime(target=CHIP) == 0
                np.testing.assert_array_equal(vexa.inference([x], data_format="nchw")[0], simulated)
                outputs.append(simulated)
            vexa.release()
    for plain_out, long_out in zip(outputs[:4], outputs[4:]):
        np.testing.assert_array_equal(long_out, plain_out)
