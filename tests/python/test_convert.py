"""The first full conversion: the examples script turns the bundled model into a device model
that a fresh engine loads back."""

import os
import struct
import sys

from vexa.api import VEXA

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import convert  # noqa: E402


def test_example_script_writes_a_device_model_that_loads_back(tmp_path, capsys):
    out = tmp_path / "out" / "small_cnn.vexa"
    assert convert.main(["--output", str(out)]) == str(out)
    assert f"Wrote {out}" in capsys.readouterr().out

    data = out.read_bytes()
    assert data[:8] == b"VEXA\0\0\0\0"
    version, size = struct.unpack_from("<QQ", data, 8)
    assert version == 2 and 64 + size <= len(data)
    assert data[64 + 4:64 + 8] == b"VEXA"  # the description buffer's file identifier

    vexa = VEXA()
    assert vexa.load_vexa(str(out)) == 0
    again = tmp_path / "again.vexa"
    assert vexa.export_vexa(str(again)) == 0
    assert again.read_bytes() == data
    vexa.release()
