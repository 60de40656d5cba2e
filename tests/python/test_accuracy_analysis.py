"""The accuracy analysis from Python: the bundled example quantised by the build and analysed
against the virtual board; the report files and the printed table."""

import os

import numpy as np
import pytest

from test_runtime_calls import EXAMPLES, LINUX_X86, example_engine


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
def test_accuracy_analysis_writes_the_reports_and_prints_the_table(tmp_path, monkeypatch, capfd):
    vexa = example_engine(tmp_path, monkeypatch)
    assert vexa.build(do_quantization=True, dataset=os.path.join(EXAMPLES, "dataset", "dataset.txt")) == 0
    capfd.readouterr()

    image = np.random.default_rng(3).integers(0, 256, (1, 3, 32, 32)).astype(np.float32)
    out = tmp_path / "analysis"
    assert vexa.accuracy_analysis(inputs=[image], output_dir=str(out), target="qz0400") == 0
    printed = capfd.readouterr().out
    report = (out / "error_analysis.txt").read_text()
    names = (out / "map_name_to_file.txt").read_text()
    assert "simulator_error" in report and "runtime_error" in report
    assert "simulator_error" in printed and "runtime_error" in printed
    assert "\x1b[" not in printed and "\x1b[" not in report  # colours only on a terminal
    rows = [line for line in report.splitlines() if line.startswith("[")]
    assert rows and rows[0].startswith("[Input] ")
    assert len(names.splitlines()) == len(rows) + 2
    assert any((out / "runtime" / "npy").iterdir())

    assert vexa.accuracy_analysis(inputs=(image,)) == -1  # a tuple is refused
    assert vexa.accuracy_analysis.__doc__
    vexa.release()
