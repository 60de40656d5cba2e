"""The first full conversion: the examples script turns the bundled model into a device model
that a fresh engine loads back."""

import ast
import os
import re
import struct
import sys

import pytest

from vexa.api import VEXA

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import convert  # noqa: E402


def every_chip():
    """The chips config takes, as its refusal of another name lists them."""
    with pytest.raises(ValueError) as refused:
        VEXA().config(target_platform="no such chip")
    return ast.literal_eval(str(refused.value).split("The chips are ", 1)[1].rstrip("."))


def test_example_reads_its_own_images():
    img = convert.read_png(os.path.join(ROOT, "examples", "dataset", "image_0.png"))
    assert img.shape == (32, 32, 3) and img.dtype.name == "uint8"


def test_example_normalises_only_its_4_d_inputs():
    # Token ids, a sequence and a video take 0 and 1; the picture the options' values.
    inputs = [("image", [1, 3, 8, 8]), ("input_ids", [1, 16]), ("sequence", [1, 16, 8]), ("video", [1, 3, 2, 8, 8])]
    assert convert.per_channel("mean", "0", inputs) == [[0.0] * 3, [0.0] * 16, [0.0] * 16, [0.0] * 3]
    assert convert.per_channel("std", "255", inputs) == [[255.0] * 3, [1.0] * 16, [1.0] * 16, [1.0] * 3]
    assert convert.per_channel("std", "58,57,56", inputs[:2]) == [[58.0, 57.0, 56.0], [1.0] * 16]


def test_example_script_writes_a_device_model_that_loads_back(tmp_path, capsys):
    out = tmp_path / "out" / "small_cnn.vexa"
    assert convert.main(["--output", str(out)]) == str(out)
    printed = capsys.readouterr().out
    assert f"Wrote {out}" in printed
    # The quantised model on the simulator agrees with the float model on the first image, yet
    # is not the float model: its outputs differ from the float ones.
    m = re.search(r"Output 0: cosine ([0-9.]+) to the float model, top-1 (\d+) \(float (\d+)\), "
                  r"largest difference ([0-9.e+-]+)", printed)
    assert m, printed
    assert float(m.group(1)) > 0.99 and m.group(2) == m.group(3)
    assert float(m.group(4)) > 0, printed

    data = out.read_bytes()
    # The compiled network carries integer quantisation parameters: int8 records with their
    # scale tensors.
    assert b"_quant_scale" in data and b"int8" in data
    assert data[:8] == b"VEXA\0\0\0\0"
    version, size = struct.unpack_from("<QQ", data, 8)
    assert version == 3 and 64 + size <= len(data)
    assert data[64 + 4:64 + 8] == b"VEXA"  # the description buffer's file identifier

    vexa = VEXA()
    assert vexa.load_vexa(str(out)) == 0
    again = tmp_path / "again.vexa"
    assert vexa.export_vexa(str(again)) == 0
    assert again.read_bytes() == data
    vexa.release()


@pytest.mark.parametrize("chip", every_chip())
def test_the_example_ends_with_its_check_on_every_chip(tmp_path, capsys, chip):
    # A chip that builds no float model is checked against the float model computed on the host.
    out = tmp_path / "small_cnn.vexa"
    assert convert.main(["--target", chip, "--output", str(out)]) == str(out)
    printed = capsys.readouterr().out.splitlines()
    assert printed[0] == f"Wrote {out}"
    m = re.fullmatch(r"Output 0: cosine ([0-9.]+) to the float model, top-1 (\d+) \(float (\d+)\), "
                     r"largest difference ([0-9.e+-]+)", printed[-1])
    assert m, printed
    assert float(m.group(1)) > 0.999 and m.group(2) == m.group(3)
    assert (chip in convert.INTEGER_ONLY) == (printed[1:-1] == [
        f"{chip} builds no float model: the reference is the float model computed on the host"]), printed
