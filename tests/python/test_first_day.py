"""What a new user meets in the first day with models of their own: the accuracy report's
figures read as their values, the on/off keys take flags only, a second config after the load
applies or names what it cannot change, inference takes one array per input (none is no
exception) and float64 as everywhere else, a state_dict gets one message, the calibration
list is checked when it is read, and help() says what the calls do."""

import os
import re
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import vexa._vexa as core
from vexa.api import VEXA

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "model", "small_cnn.onnx")  # image [1, 3, 32, 32] -> logits [1, 10]
DATASET = os.path.join(ROOT, "examples", "dataset", "dataset.txt")
NORM = dict(mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])


def loaded(**keys):
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", **{**NORM, **keys}) == 0
    assert vexa.load_onnx(model=EXAMPLE) == 0
    return vexa


def picture(seed=0):
    return np.random.default_rng(seed).integers(0, 256, (1, 32, 32, 3)).astype(np.float32)


# ---- 1: the accuracy report's Euclidean distances --------------------------------------------

def test_each_euclidean_distance_of_the_report_reads_as_its_value(tmp_path, capfd):
    # A float build: the simulator computes in float16, so several layers differ from the float
    # model by less than 0.001, which the cut text showed as "5.7600" for 5.76e-04.
    vexa = loaded()
    assert vexa.build(do_quantization=False) == 0
    out = tmp_path / "analysis"
    assert vexa.accuracy_analysis([np.transpose(picture(), (0, 3, 1, 2))], output_dir=str(out)) == 0
    printed = capfd.readouterr().out
    rows = re.findall(r"^\[(\w+)\] (\S+) +(\S+) \| (\S+) +(\S+) \| (\S+) *$",
                      (out / "error_analysis.txt").read_text(), re.M)
    assert len(rows) >= 8
    small = 0
    for op, name, cos, euc, single_cos, single_euc in rows:
        golden = np.loadtxt(out / "golden" / f"{name}.txt")
        simulated = np.loadtxt(out / "simulator" / f"{name}.txt")
        want = float(np.linalg.norm(golden - simulated))  # the chained ("entire") distance
        got = float(euc)
        assert abs(got - want) <= 0.05 * want + 1e-12, (name, euc, want)
        assert len(euc) <= 8 and len(single_euc) <= 8, (name, euc, single_euc)
        small += 0 < want < 1e-3
        assert f"{cos} | {euc}" in printed  # the console shows the same cell
    assert small >= 2  # rows the cut text used to misread


# ---- 2: the on/off keys --------------------------------------------------------------------------

BOOL_KEYS = [name for name, typ, _, _, _ in core._config_keys() if typ == "bool"]


def test_every_key_the_table_types_bool_is_checked():
    assert set(BOOL_KEYS) >= {"compress_weight", "single_core_mode", "pruner", "quantize_weight", "remove_reshape",
                              "sparse_infer", "enable_flash_attention", "remove_weight", "sram_prefer",
                              "output_optimize"}


@pytest.mark.parametrize("key", BOOL_KEYS)
@pytest.mark.parametrize("value", ["False", "yes", 1, 0, None, [True]])
def test_an_on_off_key_refuses_what_is_no_bool_naming_the_key(key, value):
    with pytest.raises(ValueError, match=rf"\b{key}\b"):
        VEXA().config(target_platform="qz0300", **{key: value})


@pytest.mark.parametrize("key", BOOL_KEYS)
def test_an_on_off_key_takes_true_and_false(key):
    for value in (True, False):
        # sparse_infer is switched off on chips without sparse inference: qz0300 has it.
        assert VEXA().config(target_platform="qz0300", **{key: value}) == 0


def device_model(tmp_path, name, **keys):
    vexa = loaded(**keys)
    assert vexa.build(do_quantization=True, dataset=DATASET) == 0
    assert vexa.export_vexa(str(tmp_path / f"{name}.vexa")) == 0
    vexa.release()
    return (tmp_path / f"{name}.vexa").read_bytes()


def test_quantize_weight_false_builds_w8a8(tmp_path):
    # "False" used to switch the deprecated key on, and the build to w8a16.
    w8a8, w8a16 = device_model(tmp_path, "w8a8"), device_model(tmp_path, "w8a16", quantized_dtype="w8a16")
    assert w8a8 != w8a16
    assert device_model(tmp_path, "off", quantize_weight=False) == w8a8
    assert device_model(tmp_path, "on", quantize_weight=True) == w8a16


# ---- 3: a second config after the load -------------------------------------------------------------

def test_a_second_config_after_the_load_applies_the_keys_the_build_reads(tmp_path):
    vexa = loaded()
    assert vexa.config(target_platform="qz0300", quantized_dtype="w16a16i", **NORM) == 0
    assert vexa.build(do_quantization=True, dataset=DATASET) == 0
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    # The model of an engine configured so from the start.
    assert (tmp_path / "m.vexa").read_bytes() == device_model(tmp_path, "w16", quantized_dtype="w16a16i")
    assert b"int16" in (tmp_path / "m.vexa").read_bytes()


@pytest.mark.parametrize("keys, named", [
    (dict(mean_values=[[1, 1, 1]], std_values=[[255, 255, 255]]),
     r"mean_values \[\[1, 1, 1\]\] \(loaded with \[\[0, 0, 0\]\]\)"),
    ({}, r"mean_values None \(loaded with \[\[0, 0, 0\]\]\), std_values None \(loaded with \[\[255, 255, 255\]\]\)"),
    (dict(target_platform="qz0400", **NORM), r"target_platform 'qz0400' \(loaded with 'qz0300'\)"),
    (dict(optimization_level=2, **NORM), r"optimization_level 2 \(loaded with 3\)"),
])
def test_a_second_config_after_the_load_refuses_what_the_load_read(keys, named):
    vexa = loaded()
    keys.setdefault("target_platform", "qz0300")
    with pytest.raises(ValueError, match=rf"config: th(is key|ese keys) cannot change once the model is loaded "
                                         rf"\(the load read them\): {named}\. Each config call starts from the "
                                         rf"defaults"):
        vexa.config(**keys)
    # The engine is as before the refused call: its target and the loaded description.
    assert vexa.npu_target == "f2"
    assert vexa.inputs_meta["attrs"]["image"]["mean"] == [0, 0, 0]
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    got = vexa.inference([picture()])[0]
    fresh = loaded()
    assert fresh.build(do_quantization=False) == 0 and fresh.init_runtime() == 0
    assert np.array_equal(got, fresh.inference([picture()])[0])


def test_once_built_every_key_keeps_its_value():
    vexa = loaded()
    assert vexa.build(do_quantization=False) == 0
    assert vexa.config(target_platform="qz0300", **NORM) == 0  # the same values pass
    with pytest.raises(ValueError, match=r"cannot change once the model is built: quantized_algorithm "
                                         r"'kl_divergence' \(built with 'normal'\)"):
        vexa.config(target_platform="qz0300", quantized_algorithm="kl_divergence", **NORM)


# ---- 7: inference takes one array per model input, float64 as float32 ---------------------------------

@pytest.fixture
def simulated():
    vexa = loaded()
    assert vexa.build(do_quantization=True, dataset=DATASET) == 0
    assert vexa.init_runtime() == 0
    yield vexa
    vexa.release()


@pytest.mark.parametrize("count", [0, 2])
def test_inference_refuses_another_number_of_arrays_an_empty_list_too(simulated, count):
    with pytest.raises(ValueError, match=rf"The inputs hold {count} array\(s\), but the model has 1 input\(s\) "
                                         r"\['image'\]: one array per input is expected!"):
        simulated.inference([picture()] * count)


def test_inference_takes_float64_as_float32_as_calibration_takes_float64_npy(simulated, tmp_path):
    x = picture()
    assert np.array_equal(simulated.inference([x.astype(np.float64)])[0], simulated.inference([x])[0])
    # The calibration list: float64 and float32 .npy files of the same values build the same model.
    built = []
    for dtype in (np.float32, np.float64):
        folder = tmp_path / np.dtype(dtype).name
        folder.mkdir()
        for k in range(3):
            np.save(folder / f"s{k}.npy", np.transpose(picture(k), (0, 3, 1, 2)).astype(dtype))
        (folder / "list.txt").write_text("".join(f"s{k}.npy\n" for k in range(3)))
        vexa = loaded()
        assert vexa.build(do_quantization=True, dataset=str(folder / "list.txt")) == 0
        assert vexa.export_vexa(str(folder / "m.vexa")) == 0
        built.append((folder / "m.vexa").read_bytes())
        vexa.release()
    assert built[0] == built[1]


# ---- 8: a state_dict handed to load_pytorch --------------------------------------------------------

class _TouchOnLoad:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        import pathlib
        return pathlib.Path.touch, (pathlib.Path(self.path),)


def test_load_pytorch_on_a_file_of_torch_save_says_what_it_holds(tmp_path, capfd):
    torch = pytest.importorskip("torch")
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU())
    torch.save(net.state_dict(), tmp_path / "weights.pt")
    torch.save(net.state_dict(), tmp_path / "weights4.pt", pickle_protocol=4)
    torch.save(net, tmp_path / "whole.pt")
    marker = tmp_path / "pickle_ran"
    torch.save(_TouchOnLoad(str(marker)), tmp_path / "runs.pt")  # a pickle that would run code when read
    torch.jit.trace(net, torch.zeros(1, 3, 8, 8)).save(str(tmp_path / "script.pt"))
    weights = r"holds weights only \(a state_dict saved by torch.save\), not the model"
    pickled = r"holds an object pickled by torch.save \(such as a whole module\), not TorchScript"
    for name, held in [("weights.pt", weights), ("weights4.pt", weights), ("whole.pt", pickled), ("runs.pt", pickled)]:
        vexa = VEXA()
        vexa.config(target_platform="qz0300")
        capfd.readouterr()
        with pytest.raises(ValueError, match=rf"'{tmp_path / name}' {held}: a TorchScript file is needed\. .*"
                                             r"torch\.jit\.trace\(model\.eval\(\), example_input\)\.save"):
            vexa.load_pytorch(model=str(tmp_path / name), input_size_list=[[1, 3, 8, 8]])
        err = capfd.readouterr().err
        assert "Traceback" not in err and "updating to the latest version" not in err, err
        assert len([line for line in err.splitlines() if line.startswith("E ")]) == 2, err  # message, version
        # The way to read the file says that torch.load runs its pickle, and the safe form.
        assert "torch.load(path, weights_only=True)" in err, err
        assert ("runs the file's pickle, which can execute any code" in err) == (held == pickled), err
    assert not marker.exists()  # the files' pickles are read as opcodes, never run
    vexa = VEXA()
    vexa.config(target_platform="qz0300")
    assert vexa.load_pytorch(model=str(tmp_path / "script.pt"), input_size_list=[[1, 3, 8, 8]]) == 0


# ---- smaller: the calibration list's files -------------------------------------------------------------

def copy_pictures(folder, names):
    import cv2
    folder.mkdir(exist_ok=True)
    img = cv2.imread(os.path.join(ROOT, "examples", "dataset", "image_0.png"))
    kinds = {"rgb": img, "grey": cv2.cvtColor(img, cv2.COLOR_BGR2GRAY),
             "grey3": cv2.cvtColor(cv2.cvtColor(img, cv2.COLOR_BGR2GRAY), cv2.COLOR_GRAY2BGR),
             "rgba": cv2.cvtColor(img, cv2.COLOR_BGR2BGRA)}
    for name in names:
        cv2.imwrite(str(folder / f"{name}.png"), kinds[name])


def refused_before_any_stage(vexa, capfd, dataset, message):
    capfd.readouterr()
    with pytest.raises(ValueError, match=message):
        vexa.build(do_quantization=True, dataset=dataset)
    err = capfd.readouterr().err
    assert "OpFusing" not in err and "Quantizating" not in err, err  # no stage ran


@pytest.mark.parametrize("second, message", [
    ("nope.png", r"Line 3 of the dataset file '.*list.txt' names '.*nope.png', which does not exist!"),
    ("bad.png", r"Line 3 of the dataset file '.*list.txt' names the image '.*bad.png', which cannot be read"),
    ("bad.npz", r"Line 3 of the dataset file '.*list.txt' names '.*bad.npz': only \.jpg"),
])
def test_a_listed_file_that_cannot_be_read_is_named_with_its_line_before_any_stage(tmp_path, capfd, second,
                                                                                   message):
    pytest.importorskip("cv2")
    copy_pictures(tmp_path, ["rgb"])
    (tmp_path / "bad.png").write_bytes(b"\x89PNG\r\n\x1a\n truncated")
    (tmp_path / "bad.npz").write_bytes(b"PK")
    (tmp_path / "list.txt").write_text(f"rgb.png\n\n{second}\n")
    refused_before_any_stage(loaded(), capfd, str(tmp_path / "list.txt"), message)
    with pytest.raises(ValueError, match=message):
        loaded().hybrid_quantization_step1(dataset=str(tmp_path / "list.txt"), output_path=str(tmp_path))


def png_header_only(width, height):
    """An 8-bit RGB PNG of width x height with no image data."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) + chunk(b"IEND", b"")


def two_inputs(path):
    """a [1, 3, 8, 8] -> GlobalAveragePool -> Flatten [1, 3], plus b [1, 3] -> y."""
    import onnx
    from onnx import TensorProto, helper
    nodes = [helper.make_node("GlobalAveragePool", ["a"], ["p"]), helper.make_node("Flatten", ["p"], ["f"]),
             helper.make_node("Add", ["f", "b"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, 3, 8, 8]),
                                           helper.make_tensor_value_info("b", TensorProto.FLOAT, [1, 3])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    return path


@pytest.mark.parametrize("model, lines, message", [
    ("two", "b.npy rgb.png\n", r"Line 1 of the dataset file '.*list.txt' names '.*b.npy' for the input 'a' \(file 1 "
     r"of the line; the files of a line follow the inputs \['a', 'b'\]\): the array's shape is \[1, 3\], the input "
     r"takes \[1, 3, 8, 8\] \(NCHW; missing leading dimensions are 1\)!"),
    ("two", "a.npy b.npy\na.npy rgb.png\n", r"Line 2 of the dataset file '.*list.txt' names the picture '.*rgb.png' "
     r"for the input 'b' \(file 2 of the line; .*\), which takes \[1, 3\]: a picture gives an input of 4 "
     r"dimensions; list .npy arrays of shape \[1, 3\] \(NCHW\) for it!"),
    ("example", "rgb.png\nsmall.npy\n", r"Line 2 of the dataset file '.*list.txt' names '.*small.npy' for the input "
     r"'image' .*: the array's shape is \[1, 3, 16, 16\], the input takes \[1, 3, 32, 32\]"),
    ("example", "rgb.png\nbroken.npy\n", r"Line 2 of the dataset file '.*list.txt' names '.*broken.npy', which is "
     r"no .npy array that reads: '.*broken.npy': not a .npy file"),
    ("sets", "rgb.png\n", r"Line 1 of the dataset file '.*list.txt' names the picture '.*rgb.png' for the input "
     r"'image' .*, which takes \[4, 3, 32, 32\] \(the shape of the largest set of dynamic_input\): a picture is one "
     r"sample of batch 1; list .npy arrays of shape \[4, 3, 32, 32\] \(NCHW\) for it!"),
    ("example", "rgb.png\nnan.npy\n", r"Line 2 of the dataset file '.*list.txt' names '.*nan.npy', whose array holds "
     r"1 NaN or infinite value\(s\) of 3072 \(the first, at flat index 5, is nan\): calibration takes finite values!"),
    ("example", "rgb.png\ninf.npy\n", r"Line 2 of the dataset file '.*list.txt' names '.*inf.npy', whose array holds "
     r"2 NaN or infinite value\(s\) of 3072 \(the first, at flat index 7, is -inf\)"),
    ("example", "rgb.png\nbomb.png\n", r"Line 2 of the dataset file '.*list.txt' names the picture '.*bomb.png', which "
     r"is 32000 x 32000 pixels \(3.1 GB decoded\), more than an input of 32 x 32 can use: a picture for it is read up "
     r"to 67108864 pixels \(256 times the input's, and at least 2\^26\)!"),
    ("example", "huge.png\n", r"Line 1 of the dataset file '.*list.txt' names the picture '.*huge.png', which is "
     r"40000 x 40000 pixels, beyond OpenCV's bound of 1073741824 for a count of pixels \(CV_IO_MAX_IMAGE_PIXELS\), "
     r"which refuses it!"),
    # A picture is read as the format its extension names, never by what its bytes hold.
    *[("example", f"rgb.png\n{name}\n", rf"Line 2 of the dataset file '.*list.txt' names the picture '.*{name}', "
       rf"which holds {held} data, not the {named} its extension '\.{name.split('.')[1]}' names: a picture is read "
       r"only as the JPEG, PNG or BMP its extension names!")
      for name, held, named in (("tiff.png", "TIFF", "PNG"), ("pfm.jpg", "PFM", "JPEG"), ("hdr.bmp", "Radiance HDR", "BMP"),
                                ("ppm.png", "PPM", "PNG"), ("jpeg.png", "JPEG", "PNG"), ("png.jpeg", "PNG", "JPEG"))],
])
def test_each_line_of_the_list_fits_the_inputs_before_any_stage(tmp_path, capfd, model, lines, message):
    pytest.importorskip("cv2")
    copy_pictures(tmp_path, ["rgb"])
    np.save(tmp_path / "a.npy", np.zeros((1, 3, 8, 8), np.float32))
    np.save(tmp_path / "b.npy", np.zeros((1, 3), np.float32))
    np.save(tmp_path / "small.npy", np.zeros((1, 3, 16, 16), np.float32))
    (tmp_path / "broken.npy").write_bytes(b"PK")
    for name, at in (("nan", {5: np.nan}), ("inf", {7: -np.inf, 9: np.inf})):
        a = np.zeros((1, 3, 32, 32), np.float32)
        a.flat[list(at)] = list(at.values())
        np.save(tmp_path / f"{name}.npy", a)
    for name, side in (("bomb", 32000), ("huge", 40000)):  # headers alone: no decoder gets as far as the rows
        (tmp_path / f"{name}.png").write_bytes(png_header_only(side, side))
    # Pictures of 2 x 2 pixels that OpenCV decodes, under another format's extension.
    import cv2
    rgb = np.arange(12, dtype=np.uint8).reshape(2, 2, 3)
    (tmp_path / "tiff.png").write_bytes(cv2.imencode(".tiff", rgb)[1].tobytes())
    (tmp_path / "jpeg.png").write_bytes(cv2.imencode(".jpg", rgb)[1].tobytes())
    (tmp_path / "png.jpeg").write_bytes(cv2.imencode(".png", rgb)[1].tobytes())
    (tmp_path / "ppm.png").write_bytes(b"P6\n2 2\n255\n" + rgb.tobytes())
    (tmp_path / "pfm.jpg").write_bytes(b"PF\n2 2\n-1.0\n" + rgb.astype("<f4").tobytes())
    (tmp_path / "hdr.bmp").write_bytes(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n" + bytes(range(16)))
    (tmp_path / "list.txt").write_text(lines)
    vexa = VEXA()
    if model == "two":
        assert vexa.config(target_platform="qz0300") == 0
        assert vexa.load_onnx(model=two_inputs(str(tmp_path / "two.onnx"))) == 0
    elif model == "sets":
        import onnx
        m = onnx.load(EXAMPLE)
        for value in [*m.graph.input, *m.graph.output]:
            value.type.tensor_type.shape.dim[0].dim_param = "N"
        onnx.save(m, str(tmp_path / "sets.onnx"))
        assert vexa.config(target_platform="qz0300", dynamic_input=[[[1, 3, 32, 32]], [[4, 3, 32, 32]]], **NORM) == 0
        assert vexa.load_onnx(model=str(tmp_path / "sets.onnx")) == 0
    else:
        vexa = loaded()
    refused_before_any_stage(vexa, capfd, str(tmp_path / "list.txt"), message)


def test_arrays_of_fewer_dimensions_fit_as_calibration_reads_them(tmp_path, capfd):
    # The form the README documents: one line for the list says how the files are read.
    for k in range(3):
        np.save(tmp_path / f"chw{k}.npy", np.random.default_rng(k).random((3, 32, 32), np.float32) * 255)
    (tmp_path / "list.txt").write_text("".join(f"chw{k}.npy\n" for k in range(3)))
    capfd.readouterr()
    assert loaded().build(do_quantization=True, dataset=str(tmp_path / "list.txt")) == 0
    err = capfd.readouterr().err
    assert "is wrong" not in err, err
    said = re.findall(r"^I The dataset file '.*list.txt' lists 3 .npy file\(s\) of 3 without the "
                      r"leading dimension\(s\) of their input \(the first '.*chw0.npy', line 1, of shape \(3, 32, 32\) "
                      r"for the input 'image'\): each is read with them added, of size 1.$", err, re.M)
    assert len(said) == 1, err


def ranges_of(cfg_text):
    return re.findall(r"\n    (\S+):\n        qtype: \S+\n        qmethod: \S+\n        dtype: \S+\n"
                      r"        min:\n        -   (\S+)\n        max:\n        -   (\S+)\n", cfg_text)


@pytest.mark.parametrize("given, same_as, said", [
    ("grey", "grey3", r"lists 1 grey image\(s\) of 1 \(the first '.*grey.png', line 1\): each grey value is "
                      r"copied to the 3 channels of input 'image'"),
    ("rgba", "rgb", r"lists 1 image\(s\) of 1 with four channels \(RGBA; the first '.*rgba.png', line 1\): the "
                    r"fourth \(alpha\) channel is dropped for the 3 channels of input 'image'"),
])
def test_grey_and_rgba_pictures_for_a_3_channel_input_are_taken_as_said(tmp_path, capfd, given, same_as, said):
    pytest.importorskip("cv2")
    copy_pictures(tmp_path, [given, same_as])
    tables = {}
    for name in (given, same_as):
        (tmp_path / f"{name}.txt").write_text(f"{name}.png\n")
        out = tmp_path / f"out_{name}"
        out.mkdir()
        capfd.readouterr()
        assert loaded().hybrid_quantization_step1(dataset=str(tmp_path / f"{name}.txt"), output_path=str(out)) == 0
        err = capfd.readouterr().err
        assert bool(re.search(said, err)) == (name == given), err
        tables[name] = ranges_of((out / "small_cnn.quantization.cfg").read_text())
    assert len(tables[given]) > 5 and tables[given] == tables[same_as]


# ---- help() and the messages it describes -------------------------------------------------------------

def test_a_refused_call_logs_the_three_lines_help_names(tmp_path):
    code = "from vexa.api import VEXA\ntry:\n    VEXA().config(target_platform='qz9')\nexcept ValueError:\n    pass\n"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(core.__file__))))
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True)
    lines = r.stderr.splitlines()[-3:]
    assert re.fullmatch(r"E \w+: Invalid target_platform 'qz9'! The chips are \['qz0220', .*\]\.", lines[0]), r.stderr
    assert re.fullmatch(r"[IW] ={21} WARN\(\d+\) ={21}", lines[1]), r.stderr
    assert re.fullmatch(r"E vexa-lumora2 version: \S+", lines[2]), r.stderr
    doc = VEXA.__doc__
    assert "E <function>: <message>" in doc and "WARN(<n>)" in doc and "E vexa-lumora2 version: <version>" in doc


def test_an_unknown_key_names_the_nearest_key_first():
    with pytest.raises(ValueError) as e:
        VEXA().config(target_platfrom="qz0300")
    assert str(e.value).startswith("'target_platfrom' is not support! Maybe you mean 'target_platform'?\n")
    assert "Valid input is [" in str(e.value)


def test_help_says_what_is_corrected_what_runs_once_and_which_layouts():
    config = VEXA.config.__doc__
    for said in ("corrected and the call goes on", "optimization_level below 0 or above 3",
                 "quantized_hybrid_level below 0", "sparse_infer on", "The on/off keys",
                 "naming first the valid key that begins with it and '_' (target_platform for target), else the nearest",
                 "refused with the list of chips",
                 "keep the values it was loaded with", "the calibration samples take the shapes of the largest set",
                 "every value above 0 does the same", "Only 4-D float inputs are normalised"):
        assert said in " ".join(config.split()), said
    assert "run once per engine" in " ".join(VEXA.__doc__.split())
    assert "build runs once per engine" in VEXA.build.__doc__
    assert "Runs once per engine" in VEXA.hybrid_quantization_step1.__doc__
    assert "largest set" in VEXA.build.__doc__
    for call in (VEXA.accuracy_analysis, VEXA.demo_emitter):
        doc = " ".join(call.__doc__.split())
        assert "model's own layout (NCHW for a 4-D input)" in doc and '"nhwc"' in doc, call.__name__
    # The cells of the analysis table that hold no number.
    doc = " ".join(VEXA.accuracy_analysis.__doc__.split())
    assert "q_zero, q_nan or q_inf where the quantised model's is so and the float one is not" in doc
    assert "f_zero, f_nan or f_inf where the float model's tensor is all zeros or holds NaN or inf" in doc


def test_help_is_true_a_second_build_returns_minus_1():
    vexa = loaded()
    assert vexa.build(do_quantization=False) == 0
    assert vexa.build(do_quantization=False) == -1
    assert vexa.hybrid_quantization_step1(dataset=DATASET) == -1


def test_help_is_true_every_hybrid_level_above_0_builds_the_same_model(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    built = []
    for level in (1, 3):
        vexa = loaded(quantized_hybrid_level=level)
        assert vexa.build(do_quantization=True, dataset=DATASET) == 0
        assert vexa.export_vexa(str(tmp_path / f"{level}.vexa")) == 0
        built.append((tmp_path / f"{level}.vexa").read_bytes())
        vexa.release()
    assert built[0] == built[1]


# ---- what the README and help() say of the keys ---------------------------------------------------------

def test_the_keys_the_load_reads_are_those_the_readme_and_help_list(tmp_path):
    listed = re.search(r"not those the load read \(([^)]*)\)", " ".join(read_readme().split())).group(1)
    in_readme = re.findall(r"`(\w+)`", listed)
    in_help = re.search(r"the keys the load read \(([^)]*)\)", " ".join(VEXA.config.__doc__.split())).group(1)
    assert in_readme == [k.strip() for k in in_help.split(",")]
    # Each is refused once a model is loaded: check_data with the others.
    vexa = loaded()
    with pytest.raises(ValueError, match="check_data"):
        vexa.config(target_platform="qz0300", check_data=[np.zeros((1, 3, 32, 32), np.float32)], **NORM)


@pytest.mark.parametrize("chip, dtype, taken", [
    ("qz0220", "bfloat16", True), ("qz0230", "bfloat16", True), ("qz0220", "tfloat32", False),
    ("qz0230", "tfloat32", False), ("qz0300", "tfloat32", True)])
def test_float_dtype_refuses_tfloat32_alone_on_qz0220_and_qz0230(chip, dtype, taken):
    meaning = dict((k[0], k[3]) for k in core._config_keys())["float_dtype"]
    assert "on qz0220 and qz0230 config refuses tfloat32 (ValueError)" in meaning
    if taken:
        assert VEXA().config(target_platform=chip, float_dtype=dtype) == 0
    else:
        with pytest.raises(ValueError, match=f"Invalid float_dtype '{dtype}' in '{chip}'!"):
            VEXA().config(target_platform=chip, float_dtype=dtype)


@pytest.mark.parametrize("flags, bgr", [(True, [True, False]), (1, [True, False]), ([False, True], [False, True])])
def test_one_rgb2bgr_flag_is_input_0s_alone_as_the_key_says(tmp_path, flags, bgr):
    meaning = " ".join(dict((k[0], k[3]) for k in core._config_keys())["quant_img_RGB2BGR"].split())
    assert "one flag alone, True or 1, is the list [True]: input 0 alone" in meaning
    assert "a picture in the second input takes [False, True]" in meaning
    import onnx
    from onnx import TensorProto, helper
    graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["y"])], "g",
                              [helper.make_tensor_value_info(k, TensorProto.FLOAT, [1, 3, 8, 8]) for k in "ab"],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 8, 8])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "two.onnx"))
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", quant_img_RGB2BGR=flags) == 0
    assert vexa.load_onnx(model=str(tmp_path / "two.onnx")) == 0
    assert [bool(vexa.inputs_meta["attrs"][k]["rgb2bgr"]) for k in "ab"] == bgr
    vexa.release()


def read_readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf8") as f:
        return f.read()


# ---- arguments of a wrong type -------------------------------------------------------------------------

PROTO = "onnx.onnx_ml_pb2.ModelProto"
SAVE_IT = ": save the model first, onnx.save(model, 'model.onnx'), and pass that path!"
# (the call, what it is given (m: the loaded model object), the message); the engine is loaded.
WRONG_TYPES = [
    ("load_onnx", lambda v, m: v.load_onnx(model=m),
     f"model takes the path of an .onnx file (str | list[str]), not {PROTO}{SAVE_IT}"),
    ("load_onnx", lambda v, m: v.load_onnx(model=m.SerializeToString()),
     "model takes the path of an .onnx file (str | list[str]), not bytes!"),
    ("load_onnx", lambda v, m: v.load_onnx(model=EXAMPLE, inputs=[m], input_size_list=[[1, 3, 32, 32]]),
     f"inputs takes list[str] | None, but inputs[0] is {PROTO}!"),
    ("optimize_onnx", lambda v, m: v.optimize_onnx(model=m, optimized_path=None),
     f"model takes the path of an .onnx file (str), not {PROTO}{SAVE_IT}"),
    ("load_pytorch", lambda v, m: v.load_pytorch(model=m, input_size_list=[[1, 3, 32, 32]]),
     f"model takes str, not {PROTO}!"),
    ("load_caffe", lambda v, m: v.load_caffe(caffe_model="m.prototxt", caffe_blobs=m),
     f"caffe_blobs takes str | None, not {PROTO}!"),
    ("config", lambda v, m: v.config(target_platform="qz0300", mean_values=m),
     f"config: mean_values takes list[list[float]] | None, not {PROTO}!"),
    ("config", lambda v, m: v.config(target_platform="qz0300", op_target={"c1": m}),
     f"config: op_target takes dict[str, str] | None, but op_target['c1'] is {PROTO}!"),
    ("VEXA", lambda v, m: VEXA(verbose=m), f"verbose takes bool | str, not {PROTO}!"),
    ("VEXA", lambda v, m: VEXA(log_file=3), "log_file takes str | None, not int!"),
    ("build", lambda v, m: v.build(dataset=[DATASET]), "dataset takes str | None, not list!"),
    ("build", lambda v, m: v.build(do_quantization="yes", dataset=DATASET), "do_quantization takes bool, not str!"),
    ("build", lambda v, m: v.build(expand_batch_size=2 ** 70), "expand_batch_size takes int | None, not an int of "
                                                               "71 bits, beyond 64!"),
    ("hybrid_quantization_step1", lambda v, m: v.hybrid_quantization_step1(dataset=DATASET, custom_hybrid=[[m]]),
     f"custom_hybrid takes list[list[str]] | None, but custom_hybrid[0][0] is {PROTO}!"),
    ("hybrid_quantization_step2", lambda v, m: v.hybrid_quantization_step2(m, "m.data", "m.cfg"),
     f"model_input takes str, not {PROTO}!"),
    ("export_vexa", lambda v, m: v.export_vexa(m), f"path takes str, not {PROTO}!"),
    ("load_vexa", lambda v, m: v.load_vexa("m.vexa", load_model_in_npu="yes"), "load_model_in_npu takes bool, not str!"),
    ("init_runtime", lambda v, m: v.init_runtime(target=m), f"target takes str | None, not {PROTO}!"),
    ("init_runtime", lambda v, m: v.init_runtime(core_mask="1"), "core_mask takes int, not str!"),
    ("inference", lambda v, m: v.inference([picture()], data_format=m),
     f"data_format takes str | list[str] | None, not {PROTO}!"),
    ("accuracy_analysis", lambda v, m: v.accuracy_analysis([m]),
     f"inputs takes list[str | numpy.ndarray], but inputs[0] is {PROTO}!"),
    ("demo_emitter", lambda v, m: v.demo_emitter("demo", inputs=[np.random.default_rng(0)]),
     "inputs takes str | list[str] | None, but inputs[0] is numpy.random._generator.Generator!"),
    ("get_encrypted_vexa_model", lambda v, m: v.get_encrypted_vexa_model("m.vexa", m, 1),
     f"output_model takes str, not {PROTO}!"),
    ("eval_perf", lambda v, m: v.eval_perf(is_print=[True]), "is_print takes bool, not list!"),
]


@pytest.mark.parametrize("call, given, message", WRONG_TYPES, ids=[m[:40] for _, _, m in WRONG_TYPES])
def test_an_argument_of_a_wrong_type_is_refused_naming_the_parameter_and_the_type(tmp_path, monkeypatch, capfd, call,
                                                                                 given, message):
    import onnx
    monkeypatch.chdir(tmp_path)
    vexa = loaded()
    capfd.readouterr()
    with pytest.raises(ValueError) as refused:
        given(vexa, onnx.load(EXAMPLE))
    # One line, in a few hundred characters (the model printed took 20,885), and the usual report.
    assert str(refused.value) == message
    lines = capfd.readouterr().err.splitlines()[-3:]
    assert lines[0] == f"E {call}: {message}", lines
    assert re.fullmatch(r"[IW] ={21} WARN\(\d+\) ={21}", lines[1]) and lines[2].startswith("E vexa-lumora2 version:")


# ---- numpy arrays for the list keys, and lists the checks refuse ------------------------------------------

def test_numpy_arrays_for_the_list_keys_are_read_as_the_lists_they_hold(tmp_path):
    as_lists = loaded(quant_img_RGB2BGR=[True])
    as_arrays = VEXA()
    assert as_arrays.config(target_platform="qz0300", mean_values=np.array([[0, 0, 0]]),
                            std_values=[np.array([255.0, 255.0, 255.0])], quant_img_RGB2BGR=np.array([True])) == 0
    assert as_arrays.load_onnx(model=EXAMPLE) == 0
    for key in ("mean", "std", "rgb2bgr"):
        assert as_arrays.inputs_meta["attrs"]["image"][key] == as_lists.inputs_meta["attrs"]["image"][key], key
    # The same checks: a 0 in the std values, one array per input.
    with pytest.raises(ValueError, match=r"config: std_values \[\[255.0, 0.0, 255.0\]\] holds 0 for channel 1"):
        VEXA().config(target_platform="qz0300", mean_values=np.zeros((1, 3)), std_values=np.array([[255.0, 0, 255]]))
    with pytest.raises(ValueError, match=r"The 'nv13' in inputs_yuv_fmt is invalid!"):
        VEXA().config(target_platform="qz0300", inputs_yuv_fmt=np.array(["nv13"]))
    assert VEXA().config(target_platform="qz0300", inputs_yuv_fmt=np.array(["nv12"])) == 0


@pytest.mark.parametrize("mean, why", [
    ([[0, 127.5, 255]], r"The list of input 0 mixes integers and floats \(0 and 127.5\): give all integers or all "
                        r"floats, e.g. 0.0 for 0."),
    ([[np.float32(0.5), 1.0, 1.0]], r"In the list of input 0, array\(shape=\(\), dtype=float32\) is a numpy float32 "
                                    r"scalar, neither a Python int nor a float"),
    ([[0, 0, 0], 5], r"Give one list per model input \(or one flat list of numbers for a one-input model\)"),
])
def test_a_list_the_checks_refuse_is_refused_saying_why(mean, why):
    with pytest.raises(ValueError, match=r"is invalid format! " + why):
        VEXA().config(target_platform="qz0300", mean_values=mean)


# ---- which refusals raise: the calls' help and the README ----------------------------------------------

@pytest.fixture
def built(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    vexa = loaded()
    assert vexa.build(do_quantization=True, dataset=DATASET) == 0
    yield vexa
    vexa.release()


def test_the_refusals_help_names_raise(built, tmp_path, monkeypatch):
    cases = [  # (call, what it is given, the message, what its help says of it)
        (built.export_vexa, dict(path=str(tmp_path / "missing" / "m.vexa")), "cannot write",
         "Raises ValueError when the path cannot be written"),
        (built.accuracy_analysis, dict(inputs=[picture()], output_dir=str(tmp_path / "a")),
         r"The input\('image', index 0\) shape \(1, 32, 32, 3\) is wrong, expect 'nchw'",
         "an array or file whose shape does not fit its input in the model's own layout"),
        (sets_built(), dict(inputs=[os.path.join(os.path.dirname(DATASET), "image_0.png")], output_dir=str(tmp_path)),
         r"The file of inputs\[0\] must be in 'npy' format when enable dynamic_shapes!",
         "With dynamic_input the entries' shapes choose the shape set: arrays or .npy files, no pictures"),
    ]
    if os.path.exists("/usr/bin/adb") is False:
        monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
        monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0400")
        cases.append((built.init_runtime, dict(target="qz0300"), "VEXA_ERR_TARGET_PLATFORM_UNMATCH",
                      "when the board's runtime does not open the model: a board of another chip"))
        # Refused by the board, the analysis leaves none of the folders it made for its report.
        cases.append((built.accuracy_analysis,
                      dict(inputs=[picture().transpose(0, 3, 1, 2)], output_dir=str(tmp_path / "missing" / "analysis"),
                           target="qz0300"),
                      "VEXA_ERR_TARGET_PLATFORM_UNMATCH", "a board that does not run the model"))
    for call, given, message, said in cases:
        with pytest.raises(ValueError, match=message):
            call(**given)
        assert said in " ".join(call.__doc__.split()), call.__name__
    assert not (tmp_path / "missing").exists()


def sets_built():
    """The example built as a float model of one shape set."""
    vexa = loaded(dynamic_input=[[[1, 3, 32, 32]]])
    assert vexa.build(do_quantization=False) == 0
    return vexa.accuracy_analysis


@pytest.mark.parametrize("dtype", ["w8a16", "w16a16i", "w16a16i_dfp"])
def test_the_dtypes_the_proposal_refuses_are_those_its_help_names(tmp_path, dtype):
    for doc in (VEXA.hybrid_quantization_step1.__doc__, dict((k[0], k[3]) for k in core._config_keys())[
            "quantized_hybrid_level"]):
        assert "w8a16, w16a16i and w16a16i_dfp are refused" in " ".join(doc.split())
    for step1 in (True, False):
        vexa = loaded(quantized_dtype=dtype, quantized_hybrid_level=0 if step1 else 1)
        with pytest.raises(ValueError, match="Hybrid proposal not support dtype_w = int(8|16) & dtype_a ="):
            if step1:
                vexa.hybrid_quantization_step1(dataset=DATASET, output_path=str(tmp_path), proposal=True)
            else:
                vexa.build(do_quantization=True, dataset=DATASET)
        vexa.release()


def test_every_call_says_what_it_returns_and_raises():
    calls = [name for name, member in vars(VEXA).items()
             if not name.startswith("_") and callable(member) and member.__doc__]
    assert len(calls) >= 25
    for name in calls:
        doc = " ".join(getattr(VEXA, name).__doc__.split())
        assert re.search(r"\bReturns\b|\breturn\b", doc) and re.search(r"[Rr]aises", doc), name
    # The README says it once, before the first snippet.
    text = read_readme()
    assert text.index("**Returns and raises.**") < text.index("```python")


# ---- the files a call leaves -----------------------------------------------------------------------------

def test_a_cut_export_leaves_the_files_its_help_names(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    vexa = loaded()
    assert vexa.build(do_quantization=False) == 0
    (tmp_path / "out").mkdir()
    assert vexa.export_vexa(str(tmp_path / "out" / "cut.vexa"), outputs=["r2"]) == 0
    left = sorted(os.listdir(tmp_path / "out"))
    assert left == ["cut.edit.onnx", "cut.vexa"], left
    doc = " ".join(VEXA.export_vexa.__doc__.split())
    for name in left:
        assert name.replace("cut", "<stem>") in doc, name
    vexa.release()
