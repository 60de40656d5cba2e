"""What a new user meets after the first conversion: board calls work where only the
Python package was built, values that used to pass unnoticed are refused naming the call,
the argument and what is expected, and the load check leaves its data files where a later
run finds them."""

import os
import platform
import shutil
import subprocess

import numpy as np
import pytest

import vexa._vexa as core
from vexa.api import VEXA

BUILD = os.environ.get("VEXA_BUILD_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(core.__file__))))


# ---- board calls after the main command -----------------------------------------------------

@pytest.mark.skipif(shutil.which("ninja") is None or not os.path.exists(os.path.join(BUILD, "build.ninja")),
                    reason="needs the Ninja build tree of the module")
def test_building_the_python_module_builds_the_board_tools():
    # scripts/convert builds the target vexa_python alone: the adb and link relay stand-ins
    # that list_devices and init_runtime(target=...) run must be among its inputs.
    inputs = subprocess.run(["ninja", "-C", BUILD, "-t", "inputs", "vexa_python"], capture_output=True, text=True,
                            check=True).stdout.split()
    host = "linux-aarch64" if platform.machine() in ("aarch64", "arm64") else "linux-x86_64"
    for tool in (f"3rdparty/platform-tools/adb/{host}/adb", f"3rdparty/platform-tools/nlr/{host}/npu_link_relay"):
        assert tool in inputs, tool


def test_list_devices_names_the_virtual_board(tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    if os.path.exists("/usr/bin/adb"):
        pytest.skip("an installed adb takes precedence over the packaged one")
    assert VEXA().list_devices() == (["vexa-virtual-board"], [])


# ---- values that used to pass unnoticed -------------------------------------------------------

@pytest.mark.parametrize("keys, message", [
    ({"mean_values": [[0, 0, 0]], "std_values": [[255, 0, 255]]},
     r"config: std_values \[\[255, 0, 255\]\] holds 0 for channel 1 of input 0; the input is divided by these "
     r"values, so each must be a non-zero number!"),
    ({"std_values": [[0.0]]},
     r"config: std_values \[\[0.0\]\] holds 0 for channel 0 of input 0"),
    ({"quant_img_RGB2BGR": "no"},
     r"config: quant_img_RGB2BGR 'no' is not a flag; expected True or False, or a list of them with one per input!"),
    ({"quant_img_RGB2BGR": [True, "yes"]},
     r"config: quant_img_RGB2BGR \[True, 'yes'\] is not a flag"),
])
def test_config_refuses_what_it_used_to_take(keys, message):
    with pytest.raises(ValueError, match=message):
        VEXA().config(target_platform="qz0300", **keys)


@pytest.mark.parametrize("verbose", ["loud", "DEBUG", "", 2, [True]])
def test_an_unknown_verbose_value_is_refused(verbose):
    with pytest.raises(ValueError, match=r"VEXA: verbose .* is not valid; expected True, False or 'debug'!"):
        VEXA(verbose=verbose)


@pytest.mark.parametrize("verbose", [True, False, "debug", None, 0, 1])
def test_the_verbose_values_are_taken(verbose, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    VEXA(verbose=verbose).release()


def test_accuracy_analysis_with_more_arrays_than_model_inputs(relu_model, tmp_path):
    vexa = VEXA()
    vexa.config(target_platform="qz0300")
    assert vexa.load_onnx(model=relu_model) == 0
    assert vexa.build(do_quantization=False) == 0
    x = np.zeros((1, 3, 4, 4), np.float32)
    with pytest.raises(ValueError, match=r"accuracy_analysis: the inputs hold 2 entries, but the model has 1 "
                                         r"input\(s\) \['x'\]: one array or file per input is expected!"):
        vexa.accuracy_analysis(inputs=[x, x], output_dir=str(tmp_path / "analysis"))
    vexa.release()


# ---- the load check's data files ------------------------------------------------------------

def test_the_load_check_leaves_its_data_files_in_the_working_folder(relu_model, tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    vexa = VEXA(verbose="debug")
    vexa.config(target_platform="qz0300")
    assert vexa.load_onnx(model=relu_model) == 0
    vexa.release()
    for name in ("check_onnx_inputs.vxval", "check_ori_outputs.vxval", "check_ori_inputs.vxval"):
        assert (work / name).is_file(), name


# ---- 8-bit pictures on the board ---------------------------------------------------------------

def test_a_picture_as_uint8_runs_as_its_float_values_on_board_and_simulator(tmp_path, monkeypatch):
    # The board normalises and quantises 8-bit pixels of a float input as the simulator does
    # (it took them for integer codes of the quantised input).
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    examples = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                            "examples")
    monkeypatch.syspath_prepend(examples)
    from convert import read_png
    vexa = VEXA()
    vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    assert vexa.load_onnx(model=os.path.join(examples, "model", "small_cnn.onnx")) == 0
    assert vexa.build(do_quantization=True, dataset=os.path.join(examples, "dataset", "dataset.txt")) == 0
    picture = read_png(os.path.join(examples, "dataset", "image_0.png"))[None]
    outputs = []
    for target in (None, "qz0400"):
        assert vexa.init_runtime(target=target) == 0
        for data in (picture.astype(np.float32), picture):
            outputs.append(vexa.inference(inputs=[data], data_format="nhwc")[0])
    vexa.release()
    for out in outputs[1:]:
        np.testing.assert_array_equal(out, outputs[0])
