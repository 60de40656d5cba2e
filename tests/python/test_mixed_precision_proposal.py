"""The automatic mixed-precision proposal on a torch-exported CNN with one quantisation-hostile
Conv: one output channel of negative weights a thousand times the others stretches the
per-tensor weight range so that int8 loses every other channel, while the Relu after it (its
input is non-negative) silences that channel in float. The proposal raises exactly that layer
to float16, and a build with the proposal comes back close to the float model."""

import numpy as np
import onnx
import pytest

torch = pytest.importorskip("torch")

from vexa.api import VEXA  # noqa: E402


class Hostile(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv1 = torch.nn.Conv2d(3, 8, 3, padding=1, bias=False)
        self.conv2 = torch.nn.Conv2d(8, 8, 3, padding=1, bias=False)
        self.fc = torch.nn.Linear(8 * 8 * 8, 10)
        with torch.no_grad():
            self.conv1.weight[0] = -1000 * self.conv1.weight[0].abs()

    def forward(self, x):
        x = torch.nn.functional.max_pool2d(torch.relu(self.conv1(x)), 2)
        x = torch.nn.functional.max_pool2d(torch.relu(self.conv2(x)), 2)
        return self.fc(torch.flatten(x, 1))


CONFIG = dict(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]],
              quantized_method="layer")


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    d = tmp_path_factory.mktemp("proposal")
    net = Hostile().eval()
    model = str(d / "hostile.onnx")
    torch.onnx.export(net, torch.zeros(1, 3, 32, 32), model, input_names=["x"], output_names=["y"])
    rng = np.random.default_rng(1)
    samples = [rng.integers(0, 256, (1, 3, 32, 32)).astype(np.float32) for _ in range(4)]
    with open(d / "dataset.txt", "w") as f:
        for i, s in enumerate(samples):
            np.save(d / f"cal_{i}.npy", s)
            f.write(f"cal_{i}.npy\n")
    return net, model, str(d / "dataset.txt"), samples, d


def float_out(net, image):
    with torch.no_grad():
        return net(torch.from_numpy(image / 255.0)).numpy().ravel()


def cosine(vexa, net, images):
    got = np.concatenate([vexa.inference(inputs=[i], data_format="nchw")[0].ravel() for i in images])
    want = np.concatenate([float_out(net, i) for i in images])
    return float(np.dot(got, want) / np.linalg.norm(got) / np.linalg.norm(want))


def proposed(setup):
    """Step 1 with the proposal: the written entries and comments, and the hostile layer's outputs."""
    net, model, dataset, samples, d = setup
    out = d / "out"
    out.mkdir(exist_ok=True)
    vexa = VEXA()
    assert vexa.config(**CONFIG) == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.hybrid_quantization_step1(dataset=dataset, output_path=str(out), proposal=True) == 0
    vexa.release()
    lines = open(out / "hostile.quantization.cfg", encoding="utf8").read().splitlines()
    graph = onnx.load(str(out / "hostile.model")).graph
    conv = next(n for n in graph.node if n.op_type == "Conv")
    relu = next(n for n in graph.node if n.op_type == "Relu" and n.input[0] == conv.output[0])
    return lines, conv.output[0], relu.output[0]


def comment(line):
    """The similarity of a comment placed at column 100."""
    assert line[99:102] == " # ", line
    return float(line[102:])


def test_proposal_names_the_hostile_layer(setup):
    lines, conv_out, relu_out = proposed(setup)
    while lines[0].startswith("#"):  # the header: how names are written
        lines = lines[1:]
    assert lines[0].startswith("custom_quantize_layers:")
    before = comment(lines[0])
    entries = []
    for line in lines[1:]:
        if not line.startswith("    "):
            break
        entries.append(line)
    assert [e[:100].strip() for e in entries] == [f'"{conv_out}": float16', f'"{relu_out}": float16']
    assert "#" not in entries[0]
    after = comment(entries[1])
    assert before < 0.99 < 0.999765 < after


def test_build_with_the_proposal_is_close_to_float(setup, monkeypatch):
    net, model, dataset, samples, d = setup
    lines, _, _ = proposed(setup)
    after = comment([line for line in lines if line.startswith("    ") and "#" in line][0])
    rng = np.random.default_rng(3)
    others = [rng.integers(0, 256, (1, 3, 32, 32)).astype(np.float32) for _ in range(4)]
    got = {}
    monkeypatch.chdir(d)
    for level in (0, 1):
        vexa = VEXA()
        assert vexa.config(**CONFIG, quantized_hybrid_level=level) == 0
        assert vexa.load_onnx(model=model) == 0
        assert vexa.build(do_quantization=True, dataset=dataset) == 0
        assert vexa.init_runtime() == 0
        got[level] = (cosine(vexa, net, others), cosine(vexa, net, samples[:1]))
        vexa.release()
    assert got[0][0] < 0.99
    assert got[1][0] >= 0.999
    # On the proposal's own sample the built model agrees with the similarity it measured.
    assert abs(got[1][1] - after) <= 0.001


# ---- token models as the common transformer library writes them ------------------------------

import re  # noqa: E402

import library_models as lm  # noqa: E402

TARGET = 0.999765


def token_setup(folder, form, count, length=32, side="right"):
    """`form` exported at `length` with a calibration list of `count` samples padded on `side`;
    the net, the model's path, the list's path and the samples."""
    net = lm.make(form, length)
    model = lm.export(net, folder / f"{form}.onnx", length)
    dataset = lm.calibration_list(folder, np.random.default_rng(5), length, count, side=side)
    samples = [(np.load(folder / a), np.load(folder / b))
               for a, b in (line.split() for line in dataset.read_text().splitlines())]
    return net, model, dataset, samples


def proposal_step1(folder, form, model, dataset, size, capfd, **config):
    """Step 1 with the proposal over `size` samples: the files' stem, the configuration's text and
    the proposal's warnings."""
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", **config) == 0
    assert vexa.load_onnx(model=model) == 0
    capfd.readouterr()
    assert vexa.hybrid_quantization_step1(dataset=str(dataset), output_path=str(folder), proposal=True,
                                          proposal_dataset_size=size) == 0
    warned = [line for line in capfd.readouterr().err.splitlines() if "The mixed-precision proposal" in line]
    vexa.release()
    return folder / form, (folder / f"{form}.quantization.cfg").read_text(), warned


CORRECTED = re.compile(r"(\S+) to the corrected float model, (\S+) to the loaded model")


def figure(comment, corrected=False):
    """The cosine a comment gives to the loaded model (`corrected`: to the float model as the
    build corrected it): its one figure, or the one named so."""
    both = CORRECTED.fullmatch(comment)
    return float(comment) if not both else float(both[1] if corrected else both[2])


def claims(text, corrected=False):
    """The cosines the configuration claims (to the loaded model, or with `corrected` to the
    corrected one): with no layer raised, then beside each entry that has one (with the entries up
    to it)."""
    layers = text.split("quantize_parameters:")[0].split("custom_quantize_layers:")[1].splitlines()
    out = [(0, figure(layers[0].split("# ")[1], corrected))]
    entries = [line for line in layers[1:] if line.startswith("    ")]
    out += [(k + 1, figure(e.split("# ")[1], corrected)) for k, e in enumerate(entries) if len(e) > 100]
    return out, [e[:100].rstrip() for e in entries]


def step2_cosine(files, text, entries, net, samples):
    """The cosine to the float model, over every output of `samples`, of the model step 2 builds from
    the configuration `text` with only `entries` listed."""
    head, rest = text.split("custom_quantize_layers:", 1)
    rest = rest.split("quantize_parameters:", 1)[1]
    listed = "\n" + "\n".join(entries) if entries else " {}"
    cfg = files.parent / "listed.quantization.cfg"
    cfg.write_text(f"{head}custom_quantize_layers:{listed}\nquantize_parameters:{rest}")
    built = VEXA()
    assert built.hybrid_quantization_step2(model_input=f"{files}.model", data_input=f"{files}.data",
                                           model_quantization_cfg=str(cfg)) == 0
    assert built.init_runtime() == 0
    got = [built.inference(inputs=[ids, mask], data_format="nchw")[0] for ids, mask in samples]
    built.release()
    return lm.cosine(np.concatenate([g.ravel() for g in got]),
                     np.concatenate([w.ravel() for w in lm.reference(net, samples)]))


def test_the_proposal_claims_the_cosines_of_the_model_step_two_builds(tmp_path, capfd, monkeypatch):
    # The fused attention of Llama (its mask of 4.38) quantises its scores and probabilities in
    # int8 steps of its own. The proposal used to measure them in float: it claimed 0.99957 with
    # no layer raised and 0.99978 (the target reached) with its layers, where the model step 2
    # builds gives 0.99953 and 0.99975 (short of the target, with no warning). The claims are
    # those of step 2's model (the same float reference, the same int8 steps) far closer than that.
    monkeypatch.chdir(tmp_path)
    net, model, dataset, samples = token_setup(tmp_path, "llama_438", 4)
    files, text, warned = proposal_step1(tmp_path, "llama_438", model, dataset, 1, capfd)
    claimed, entries = claims(text)
    assert len(claimed) >= 3
    for k, cosine in (claimed[0], claimed[len(claimed) // 2], claimed[-1]):
        assert step2_cosine(files, text, entries[:k], net, samples[:1]) == pytest.approx(cosine, abs=1e-5), k
    assert (claimed[-1][1] > TARGET) == (not warned), warned

    # A build with quantized_hybrid_level=1 (the proposal on the first sample) builds the model of
    # step 2 from the proposal's file.
    two = VEXA()
    assert two.hybrid_quantization_step2(model_input=f"{files}.model", data_input=f"{files}.data",
                                         model_quantization_cfg=f"{files}.quantization.cfg") == 0
    assert two.init_runtime() == 0
    one = VEXA()
    assert one.config(target_platform="qz0300", quantized_hybrid_level=1) == 0
    assert one.load_onnx(model=model) == 0
    assert one.build(do_quantization=True, dataset=str(dataset)) == 0
    assert one.init_runtime() == 0
    for ids, mask in samples:
        np.testing.assert_array_equal(one.inference(inputs=[ids, mask], data_format="nchw")[0],
                                      two.inference(inputs=[ids, mask], data_format="nchw")[0])
    one.release()
    two.release()


@pytest.mark.parametrize("form, size", [("bert_finfo", 2), ("bert_10000", 8), ("gpt2", 8), ("llama_2024", 2),
                                        ("llama_2024_sdpa", 8), ("llama_438", 8), ("distilbert", 2),
                                        ("t5_encoder", 8)])
def test_the_proposal_over_several_samples_of_a_token_model(tmp_path, capfd, monkeypatch, form, size):
    # The samples run one at a time through the graph as exported for one: batched, the shapes
    # the export states for one sample (Reshapes, masks) broke every token model.
    monkeypatch.chdir(tmp_path)
    net, model, dataset, samples = token_setup(tmp_path, form, 10)
    files, text, warned = proposal_step1(tmp_path, form, model, dataset, size, capfd)
    claimed, entries = claims(text)
    k, last = claimed[-1]
    assert step2_cosine(files, text, entries[:k], net, samples[:size]) == pytest.approx(last, abs=1e-5)
    assert (last > TARGET) == (not warned), warned
    if warned:
        assert f"on the first {size} samples, below its target" in warned[0]


@pytest.mark.parametrize("level", [3, 2])
def test_the_proposal_on_left_padded_samples_claims_what_the_loaded_model_gives(tmp_path, capfd, monkeypatch, level):
    # Qwen2 on 2 samples padded on the left, whose padded query rows mask every key. At level 3 the
    # fills finfo(float32).min are corrected to -10000, which those rows take otherwise than the
    # loaded model does: measured against the corrected float model, the proposal claimed 0.98085
    # with no layer raised and 0.99980 with its layers, where the model of step 2 gives 0.99957 and
    # 0.98123 against the loaded model. Each figure names the corrected model and gives the loaded
    # one beside it; at level 2 nothing is corrected, and the one figure is the loaded model's.
    monkeypatch.chdir(tmp_path)
    net, model, dataset, samples = token_setup(tmp_path, "qwen2", 4, side="left")
    files, text, warned = proposal_step1(tmp_path, "qwen2", model, dataset, 2, capfd, optimization_level=level)
    loaded, entries = claims(text)
    corrected, _ = claims(text, corrected=True)
    assert bool(CORRECTED.search(text)) == (level == 3)
    for (k, claim), (_, other) in ((loaded[0], corrected[0]), (loaded[-1], corrected[-1])):
        assert step2_cosine(files, text, entries[:k], net, samples[:2]) == pytest.approx(claim, abs=1e-5), k
        assert (abs(other - claim) > 1e-3) == (level == 3), k
    assert (corrected[-1][1] > TARGET) == (not warned), warned


def test_a_level_1_build_on_a_left_padded_sample_gives_the_cosine_to_the_loaded_model(tmp_path, capfd, monkeypatch):
    # quantized_hybrid_level=1 measures on the first sample, here Phi-3's padded on the left: its
    # warning said "stopped at cosine 0.999710", where the model it builds gives 0.985178 against
    # the loaded one.
    monkeypatch.chdir(tmp_path)
    net, model, dataset, samples = token_setup(tmp_path, "phi3", 4, side="left")
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", quantized_hybrid_level=1) == 0
    assert vexa.load_onnx(model=model) == 0
    capfd.readouterr()
    assert vexa.build(do_quantization=True, dataset=str(dataset)) == 0
    told = re.findall(r"The mixed-precision proposal stopped at cosine (\S+) to the corrected float model \((\S+) to "
                      r"the loaded model\) on the first sample, below its target", capfd.readouterr().err)
    assert vexa.init_runtime() == 0
    got = vexa.inference(inputs=list(samples[0]), data_format="nchw")[0]
    vexa.release()
    measured = lm.cosine(got, lm.reference(net, samples[:1])[0])
    assert len(told) == 1
    assert float(told[0][1]) == pytest.approx(measured, abs=1e-5)
    assert abs(float(told[0][0]) - measured) > 1e-3


def test_the_proposal_measures_a_gru_whose_conversion_a_raised_neighbour_takes_out(tmp_path, capfd):
    # The GRU computes in float16 between conversions; raising the Reshape in front of it leaves
    # the conversion into the GRU converting float16 into float16, which the build takes out. The
    # proposal read the candidate back as a model without that node and stopped; it measures it,
    # and claims what step 2 builds.
    torch = pytest.importorskip("torch")

    class Gru(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.rnn = torch.nn.GRU(32, 64, batch_first=True)
            self.head = torch.nn.Linear(64, 10)

        def forward(self, x):
            return self.head(self.rnn(x)[0][:, -1])

    torch.manual_seed(0)
    net = Gru().eval()
    model = str(tmp_path / "gru.onnx")
    torch.onnx.export(net, torch.zeros(1, 20, 32), model, opset_version=14, input_names=["x"])
    rng = np.random.default_rng(0)
    samples = [rng.standard_normal((1, 20, 32)).astype(np.float32) for _ in range(4)]
    for i, x in enumerate(samples):
        np.save(tmp_path / f"x{i}.npy", x)
    dataset = tmp_path / "dataset.txt"
    dataset.write_text("".join(f"x{i}.npy\n" for i in range(len(samples))))
    files, text, warned = proposal_step1(tmp_path, "gru", model, dataset, 1, capfd)
    claimed, entries = claims(text)
    k, last = claimed[-1]
    head, rest = text.split("custom_quantize_layers:", 1)
    rest = rest.split("quantize_parameters:", 1)[1]
    listed = "\n" + "\n".join(entries[:k]) if k else " {}"
    cfg = tmp_path / "listed.quantization.cfg"
    cfg.write_text(f"{head}custom_quantize_layers:{listed}\nquantize_parameters:{rest}")
    built = VEXA()
    assert built.hybrid_quantization_step2(model_input=f"{files}.model", data_input=f"{files}.data",
                                           model_quantization_cfg=str(cfg)) == 0
    assert built.init_runtime() == 0
    got = built.inference(inputs=[samples[0]], data_format="nchw")[0]
    built.release()
    with torch.no_grad():
        want = net(torch.from_numpy(samples[0])).numpy()
    assert lm.cosine(got, want) == pytest.approx(last, abs=1e-5)
    assert (last > TARGET) == (not warned), warned


# ---- detectors: each output, and the parts a Concat joins, judged on their own ----------------

from detectors import Detector, SumHead, judged_cosine, scores_of, write_samples  # noqa: E402


@pytest.mark.parametrize("split", [False, True], ids=["joined", "two outputs"])
def test_the_proposal_judges_each_output_and_each_joined_part(tmp_path, capfd, monkeypatch, split):
    # In a w8a8 build the joined tensor takes one range, set by the boxes: the scores keep a few
    # steps (cosine about 0.9 to the float model) while the whole output's cosine, dominated by
    # the boxes, is 0.99997, and so is one cosine over both outputs of the split head. The
    # proposal claimed that and raised nothing; it judges the scores on their own, raises what
    # brings them to its target, and claims what step 2's model gives them.
    monkeypatch.chdir(tmp_path)
    net = Detector(split)
    model = net.export(tmp_path / "det.onnx")
    samples, dataset = write_samples(tmp_path, Detector.samples())
    files, text, warned = proposal_step1(tmp_path, "det", model, dataset, 1, capfd, mean_values=[[0, 0, 0]],
                                         std_values=[[255, 255, 255]])
    layers = text.split("quantize_parameters:")[0].split("custom_quantize_layers:")[1].splitlines()
    first = float(layers[0].split("# ")[1].split()[0])
    entries = [line[:100].rstrip() for line in layers[1:] if line.startswith("    ")]
    last = float([line for line in layers[1:] if len(line) > 100][-1].split("# ")[1].split()[0])
    want = net.reference(samples[0])

    def step2_scores(listed):
        head, rest = text.split("custom_quantize_layers:", 1)
        rest = rest.split("quantize_parameters:", 1)[1]
        cfg = tmp_path / "listed.quantization.cfg"
        cfg.write_text(f"{head}custom_quantize_layers:" + ("\n" + "\n".join(listed) if listed else " {}") +
                       f"\nquantize_parameters:{rest}")
        built = VEXA()
        assert built.hybrid_quantization_step2(model_input=f"{files}.model", data_input=f"{files}.data",
                                               model_quantization_cfg=str(cfg)) == 0
        assert built.init_runtime() == 0
        got = built.inference(inputs=[samples[0]], data_format="nchw")
        built.release()
        return judged_cosine(scores_of(got, split), scores_of(want, split))

    assert first == pytest.approx(step2_scores([]), abs=1e-5)
    assert first < 0.99
    assert "lowest: the part '" in layers[0] if not split else "lowest: '" in layers[0]
    assert entries and not warned
    assert last > TARGET
    assert last == pytest.approx(step2_scores(entries), abs=1e-5)


def test_the_proposal_judges_every_shape_set(tmp_path, capfd, monkeypatch):
    # Shape sets T = 64 and 8 share one range per tensor, the hull of both sets' ranges. The
    # proposal measured the largest set alone (its samples as the dataset gives them); it measures
    # each set on the samples cut to its shape, as the calibration does, and the worst decides:
    # each figure is what step 2's model gives in its worst set.
    monkeypatch.chdir(tmp_path)
    net = SumHead().eval()
    model = net.export(tmp_path / "sum.onnx")
    samples, dataset = write_samples(tmp_path, SumHead.samples())
    files, text, warned = proposal_step1(tmp_path, "sum", model, dataset, 2, capfd,
                                         dynamic_input=[[[1, 64, 16]], [[1, 8, 16]]])
    claimed, entries = claims_of(text)
    head, rest = text.split("custom_quantize_layers:", 1)
    rest = rest.split("quantize_parameters:", 1)[1]

    def step2(k):
        cfg = tmp_path / "listed.quantization.cfg"
        listed = "\n" + "\n".join(entries[:k]) if k else " {}"
        cfg.write_text(f"{head}custom_quantize_layers:{listed}\nquantize_parameters:{rest}")
        built = VEXA()
        assert built.hybrid_quantization_step2(model_input=f"{files}.model", data_input=f"{files}.data",
                                               model_quantization_cfg=str(cfg)) == 0
        assert built.init_runtime() == 0
        per_set = {}
        for steps in (64, 8):
            xs = [s[:, :steps] for s in samples[:2]]
            got = np.concatenate([built.inference(inputs=[x], data_format="nchw")[0].ravel() for x in xs])
            with torch.no_grad():
                want = np.concatenate([net(torch.from_numpy(x)).numpy().ravel() for x in xs])
            per_set[steps] = judged_cosine(got, want)
        built.release()
        return per_set

    k, figure = claimed[0]
    measured = step2(k)
    assert measured[8] < measured[64]
    assert figure == pytest.approx(measured[8], abs=1e-6)
    assert "at shape set 1" in text.split("quantize_parameters:")[0].splitlines()[3]
    for k, figure in claimed[1:]:
        assert figure == pytest.approx(min(step2(k).values()), abs=1e-6), k


def claims_of(text):
    """The figures the configuration's comments give (the first number of each), with the number of
    entries up to each, and the entries."""
    layers = text.split("quantize_parameters:")[0].split("custom_quantize_layers:")[1].splitlines()
    out = [(0, float(layers[0].split("# ")[1].split()[0]))]
    entries = [line for line in layers[1:] if line.startswith("    ")]
    out += [(k + 1, float(e.split("# ")[1].split()[0])) for k, e in enumerate(entries) if len(e) > 100]
    return out, [e[:100].rstrip() for e in entries]
