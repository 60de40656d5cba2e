"""An NV12 input from Python: the bundled example built with inputs_yuv_fmt takes a luma and a
chroma plane on the simulator and on the virtual board, and agrees with the RGB model fed the
RGB of the same planes."""

import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import vexa._vexa as core
from similarity import cosine
from vexa.api import VEXA
from vexa.api import vexa_platform as vp

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
DATASET = os.path.join(EXAMPLES, "dataset", "dataset.txt")
LINUX_X86 = vp.os_platform == "Linux_x64" and vp.platform_machine == "x86_64"


def engine(**keys):
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]], **keys) == 0
    assert vexa.load_onnx(model=os.path.join(EXAMPLES, "model", "small_cnn.onnx")) == 0
    return vexa


def nv12_planes(h, w, seed):
    """The luma plane [1, h, w, 1] and the U, V pairs [1, h/2, w, 1] of a smooth picture (as
    images, channels last), and the RGB [1, 3, h, w] that BT.601 limited range gives back from
    them, rounded and clamped."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:h, 0:w] / max(h, w)
    phase = rng.uniform(0, 6.28, 3)
    rgb = np.stack([127 + 100 * np.sin(4 * xx + 3 * yy + p) for p in phase]).clip(0, 255)
    r, g, b = rgb
    y = (0.257 * r + 0.504 * g + 0.098 * b + 16).round().clip(0, 255)
    sub = rgb.reshape(3, h // 2, 2, w // 2, 2).mean(axis=(2, 4))
    u = (-0.148 * sub[0] - 0.291 * sub[1] + 0.439 * sub[2] + 128).round().clip(0, 255)
    v = (0.439 * sub[0] - 0.368 * sub[1] - 0.071 * sub[2] + 128).round().clip(0, 255)
    uv = np.stack([u, v], axis=-1).reshape(h // 2, w)
    uf, vf = u.repeat(2, 0).repeat(2, 1) - 128, v.repeat(2, 0).repeat(2, 1) - 128
    yf = 1.164 * (y - 16)
    back = np.stack([yf + 1.596 * vf, yf - 0.392 * uf - 0.813 * vf, yf + 2.017 * uf]).round().clip(0, 255)
    return (y[None, :, :, None].astype(np.float32), uv[None, :, :, None].astype(np.float32),
            back[None].astype(np.float32))


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_nv12_planes_on_simulator_and_board(tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    for name in ("VEXA_VIRTUAL_BOARD_CHIP", "VEXA_VIRTUAL_BOARD_OS", "VEXA_VIRTUAL_BOARD_AARCH"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)

    vexa = engine(inputs_yuv_fmt=["nv12"])
    assert vexa.build(do_quantization=True, dataset=DATASET) == 0
    attrs = vexa.inputs_meta["attrs"]
    assert attrs["image_y_channel"]["idx"] == 0 and attrs["image_y_channel"]["shape"] == [1, 1, 32, 32]
    assert attrs["image_uv_channel"]["idx"] == 1 and attrs["image_uv_channel"]["shape"] == [1, 1, 16, 32]
    assert "image" not in attrs

    ref = engine()
    assert ref.build(do_quantization=False) == 0
    assert ref.init_runtime() == 0
    for seed in (1, 2):
        y, uv, rgb = nv12_planes(32, 32, seed)
        want = ref.inference(inputs=[rgb], data_format="nchw")[0]
        assert vexa.init_runtime() == 0
        sim = vexa.inference(inputs=[y, uv])
        assert vexa.init_runtime(target="qz0400") == 0
        board = vexa.inference(inputs=[y, uv])
        np.testing.assert_array_equal(sim[0], board[0])
        assert cosine(sim[0], want) >= 0.99
    ref.release()
    vexa.release()


def picture_net(folder):
    """image [1, 3, h, w] -> Conv 3x3 (8) -> Relu -> Conv 3x3 (4) -> y, its picture size open, and a
    calibration list of four pictures per side (cal<side>.txt)."""
    rng = np.random.default_rng(0)
    nodes = [helper.make_node("Conv", ["image", "w1", "b1"], ["c1"], name="c1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c1"], ["r1"], name="r1"),
             helper.make_node("Conv", ["r1", "w2", "b2"], ["y"], name="c2", pads=[1, 1, 1, 1])]
    inits = [numpy_helper.from_array(rng.normal(0, 0.3, shape).astype(np.float32), name) for name, shape in
             (("w1", (8, 3, 3, 3)), ("b1", (8,)), ("w2", (4, 8, 3, 3)), ("b2", (4,)))]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, "h", "w"])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, "h", "w"])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, str(folder / "net.onnx"))
    for side in (16, 24):
        for i in range(4):
            np.save(folder / f"p{side}_{i}.npy", rng.uniform(0, 255, (1, 3, side, side)).astype(np.float32))
        (folder / f"cal{side}.txt").write_text("".join(f"p{side}_{i}.npy\n" for i in range(4)))
    return str(folder / "net.onnx")


def picture_engine(model, quantised, dataset=None, input_size_list=None, **keys):
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]], **keys) == 0
    assert vexa.load_onnx(model=model, inputs=["image"] if input_size_list else None,
                          input_size_list=input_size_list) == 0
    assert vexa.build(do_quantization=quantised, dataset=dataset) == 0
    return vexa


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("sides", [(16, 24), (16,), (24,)])
def test_nv12_planes_follow_every_shape_set_on_simulator_and_board(tmp_path, monkeypatch, sides):
    """Each set's planes run on both sides with the same bits, as close to the RGB float model as
    a build fixed at that set's picture."""
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    for name in ("VEXA_VIRTUAL_BOARD_CHIP", "VEXA_VIRTUAL_BOARD_OS", "VEXA_VIRTUAL_BOARD_AARCH"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)
    model = picture_net(tmp_path)
    sets = [[[1, 3, side, side]] for side in sides]
    largest = max(sides)
    vexa = picture_engine(model, True, f"cal{largest}.txt", dynamic_input=sets, inputs_yuv_fmt=["nv12"])
    attrs = vexa.inputs_meta["attrs"]
    assert attrs["image_y_channel"]["shape"] == [1, 1, largest, largest]
    assert attrs["image_uv_channel"]["shape"] == [1, 1, largest // 2, largest]
    ref = picture_engine(model, False, dynamic_input=sets)
    assert ref.init_runtime() == 0
    for side in sides:
        fixed = picture_engine(model, True, f"cal{side}.txt", [[1, 3, side, side]], inputs_yuv_fmt=["nv12"])
        assert fixed.init_runtime() == 0
        for seed in (1, 2):
            y, uv, rgb = nv12_planes(side, side, seed)
            want = ref.inference(inputs=[rgb], data_format="nchw")[0]
            assert vexa.init_runtime() == 0
            sim = vexa.inference(inputs=[y, uv])
            assert vexa.init_runtime(target="qz0400") == 0
            board = vexa.inference(inputs=[y, uv])
            assert sim[0].shape == want.shape
            np.testing.assert_array_equal(sim[0], board[0])
            assert cosine(sim[0], want) >= cosine(fixed.inference(inputs=[y, uv])[0], want) - 1e-3, (side, seed)
        fixed.release()
    ref.release()
    vexa.release()


def test_the_key_table_says_what_the_yuv_input_becomes_and_that_a_float_build_keeps_rgb(capfd):
    meaning = " ".join(dict((k[0], k[3]) for k in core._config_keys())["inputs_yuv_fmt"].split())
    assert ("A quantised build replaces the input [1, 3, H, W] by two, the luma plane <input>_y_channel [1, 1, H, W] "
            "and the interleaved chroma pairs <input>_uv_channel [1, 1, H/2, W]") in meaning
    assert "a float build ignores the key (saying so in an error line) and keeps the RGB input" in meaning
    vexa = engine(inputs_yuv_fmt=["nv12"])
    capfd.readouterr()
    assert vexa.build(do_quantization=False) == 0
    assert "E build:     inputs_yuv_fmt only available when do quantization is True" in capfd.readouterr().err
    attrs = vexa.inputs_meta["attrs"]
    assert attrs["image"]["shape"] == [1, 3, 32, 32] and "image_y_channel" not in attrs
    vexa.release()
