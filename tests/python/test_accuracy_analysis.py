"""The accuracy analysis from Python: the bundled example quantised by the build and analysed
against the virtual board; the report files and the printed table."""

import os
import re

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


# ---- outputs judged on their own, part by part and set by set ----------------------------------

torch = pytest.importorskip("torch")

from detectors import Detector, SumHead, judged_cosine, write_samples  # noqa: E402
from vexa.api import VEXA  # noqa: E402

PICTURES = dict(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])


def test_a_joined_output_is_judged_part_by_part_wherever_a_figure_is_given(tmp_path, monkeypatch, capfd):
    # The detector's one output joins boxes in pixels (up to about 30) and class sigmoids (0 to
    # 0.5); the w8a8 build gives the joined tensor one range, set by the boxes, which leaves the
    # scores 4 of its 255 steps. The whole output's cosine stays at 0.9999 and was the only figure
    # the analysis gave; the build said nothing.
    monkeypatch.chdir(tmp_path)
    net = Detector()
    model = net.export(tmp_path / "det.onnx")
    samples, dataset = write_samples(tmp_path, Detector.samples())
    vexa = VEXA()
    assert vexa.config(**PICTURES) == 0
    assert vexa.load_onnx(model=model) == 0
    capfd.readouterr()
    assert vexa.build(do_quantization=True, dataset=str(dataset)) == 0
    warned = [line for line in capfd.readouterr().err.splitlines() if "tensors of very different ranges" in line]
    assert len(warned) == 1
    entries = re.search(r"custom_quantize_layers: \{(.*)\}\)", warned[0])[1]
    assert "in the Concat '/Concat'" in warned[0] and "of the 255 steps" in warned[0], warned[0]

    # compare_outputs: the scores part at its own cosine, the boxes at theirs.
    assert vexa.init_runtime() == 0
    image = Detector.samples(1, seed=9)[0]
    got = vexa.inference(inputs=[image], data_format="nchw")
    want = net.reference(image)
    figures = vexa.compare_outputs(got, want)
    # xy (up to 30), wh (7 to 9) and the scores: three range classes, each judged apart.
    assert len(figures) == 3 and all(f["part"] and f["output"] == figures[0]["output"] for f in figures)
    scores = figures[-1]
    assert scores == min(figures, key=lambda f: f["cosine"])
    assert scores["cosine"] == pytest.approx(judged_cosine(got[0][:, 4:], want[0][:, 4:]), abs=1e-9)
    assert scores["cosine"] < 0.99 < judged_cosine(got[0], want[0])
    with pytest.raises(ValueError, match="can't be compared"):
        vexa.compare_outputs(got, [want[0][:, :4]])
    with pytest.raises(ValueError, match="holds 2 arrays"):
        vexa.compare_outputs(got + got, want)

    # accuracy_analysis: a row per part, and the lowest figure named at the end.
    out = tmp_path / "analysis"
    capfd.readouterr()
    assert vexa.accuracy_analysis(inputs=[image], output_dir=str(out)) == 0
    report = (out / "error_analysis.txt").read_text()
    parts = [line for line in report.splitlines() if line.startswith("[") and "(part '" in line]
    assert len(parts) == 3, report
    # The scores are all 0 in the quantised model: the analysis's cell says so.
    assert "q_zero" in parts[-1] and scores["cosine"] == 0
    lowest = report.splitlines()[-1]
    assert lowest == ("The lowest cosine of the outputs (entire): q_zero (no similarity: the quantised values are "
                      f"all 0) in the row of {scores['output']} (part '{scores['part']}')"), lowest
    assert "(part '" not in (out / "map_name_to_file.txt").read_text()  # no files of their own
    vexa.release()

    # The way out the warning gives: those tensors in float16 between the hybrid steps.
    step1 = VEXA()
    assert step1.config(**PICTURES) == 0
    assert step1.load_onnx(model=model) == 0
    assert step1.hybrid_quantization_step1(dataset=str(dataset), output_path=str(tmp_path)) == 0
    step1.release()
    cfg = tmp_path / "det.quantization.cfg"
    cfg.write_text(cfg.read_text().replace("custom_quantize_layers: {}", "custom_quantize_layers: {" + entries + "}"))
    step2 = VEXA()
    capfd.readouterr()
    assert step2.hybrid_quantization_step2(model_input=str(tmp_path / "det.model"),
                                           data_input=str(tmp_path / "det.data"), model_quantization_cfg=str(cfg)) == 0
    assert "tensors of very different ranges" not in capfd.readouterr().err
    assert step2.init_runtime() == 0
    raised = step2.inference(inputs=[image], data_format="nchw")
    assert min(f["cosine"] for f in step2.compare_outputs(raised, want)) > 0.999
    step2.release()


@pytest.mark.parametrize("dtype, offered", [("w8a8", True), ("w16a16i", False), ("w16a16i_dfp", False)])
def test_the_joined_range_warning_offers_the_proposal_only_where_it_takes_the_model(tmp_path, monkeypatch, capfd,
                                                                                    dtype, offered):
    # The proposal refuses all but a w8a8 model: the warning of a w16a16i build named it as a way out.
    monkeypatch.chdir(tmp_path)
    model = Detector().export(tmp_path / "det.onnx")
    _, dataset = write_samples(tmp_path, Detector.samples())
    vexa = VEXA()
    assert vexa.config(**PICTURES, quantized_dtype=dtype) == 0
    assert vexa.load_onnx(model=model) == 0
    capfd.readouterr()
    assert vexa.build(do_quantization=True, dataset=str(dataset)) == 0
    warned = [line for line in capfd.readouterr().err.splitlines() if "tensors of very different ranges" in line]
    assert len(warned) == 1
    assert ("have the proposal find what to raise" in warned[0]) == offered, warned[0]
    vexa.release()


def test_the_analysis_of_a_dynamic_model_gives_every_shape_set(tmp_path, monkeypatch):
    # Shape sets T = 64 and 8 share one range per tensor: the short set loses more. The analysis
    # measured the given inputs' set alone; it adds each other set's output rows, measured on the
    # inputs cut to its shape, and names the lowest.
    monkeypatch.chdir(tmp_path)
    net = SumHead()
    model = net.export(tmp_path / "sum.onnx")
    samples, dataset = write_samples(tmp_path, SumHead.samples())
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", dynamic_input=[[[1, 64, 16]], [[1, 8, 16]]]) == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization=True, dataset=str(dataset)) == 0
    out = tmp_path / "analysis"
    assert vexa.accuracy_analysis(inputs=[samples[0]], output_dir=str(out)) == 0
    report = (out / "error_analysis.txt").read_text().splitlines()
    other = [line for line in report if line.startswith("[") and " at shape set 1 " in line]
    assert len(other) == 1, report
    assert vexa.init_runtime() == 0
    short = samples[0][:, :8]
    with torch.no_grad():
        want = net(torch.from_numpy(short)).numpy()
    got = vexa.inference(inputs=[short], data_format="nchw")
    assert vexa.compare_outputs(got, [want])[0]["shape_set"] is None  # [1, 8] in both sets
    measured = judged_cosine(got[0], want)
    assert report[-1].startswith("The lowest cosine of the outputs (entire): ")
    assert "at shape set 1" in report[-1], report[-1]
    assert float(report[-1].split(": ")[1].split()[0]) == pytest.approx(measured, abs=1e-4)
    vexa.release()
