"""Token models with the masks the common transformer library writes (library_models): Llama's
mask of 2024, compared to 0 (eager and as the attention function exports), of 4.38, made of
two comparisons, and of 2025 as the attention function takes it (a boolean mask whose rows
that keep nothing keep everything), beside its eager form of 2025, GPT-2 and BERT, whose masks
hold already, and Mistral, Qwen2, Phi-3 and Gemma-2, whose masks' scatters overwrite the fill
they start from. Each is built in float16 and in w8a8 with every algorithm, calibrated with padded
samples and without, and run on samples padded on the right, on the left and not at all,
against torch at the positions that count. A 4-D additive mask of 0 and finfo(float32).min
given as a float input stays finite in the float16, bfloat16 and w8a16 builds."""
import re

import numpy as np
import pytest

pytest.importorskip("torch")
import library_models as lm  # noqa: E402
from hybrid_edits import hybrid_step1, hybrid_step2  # noqa: E402

from vexa.api import VEXA  # noqa: E402

L = 32
NEW = ("llama_2024", "llama_2024_sdpa", "llama_438", "llama_2025_sdpa", "llama_max", "llama_max_gqa2")
HOLDING = ("llama_2025", "gpt2", "bert_finfo", "bert_10000")
FAMILIES = ("mistral", "qwen2", "phi3", "gemma2")


@pytest.fixture(scope="module")
def decoders(tmp_path_factory):
    """Per form: the model file and torch's logits on the test samples; the calibration lists
    (padded, unpadded) and the test samples."""
    folder = tmp_path_factory.mktemp("decoders")
    rng = np.random.default_rng(3)
    lists = {padded: lm.calibration_list(folder, rng, L, 8, padded=padded, name=f"calibration{padded:d}")
             for padded in (True, False)}
    tests = [lm.token_sample(rng, L, real, side) for real in (1, 5, L // 2) for side in ("right", "left")]
    tests.append(lm.token_sample(rng, L, L))
    models = {}
    for form in NEW + HOLDING + FAMILIES:
        net = lm.make(form, L)
        models[form] = (lm.export(net, folder / f"{form}.onnx", L), lm.reference(net, tests))
    return models, lists, tests


def run(engine, tests):
    assert engine.init_runtime() == 0
    got = [engine.inference(inputs=[ids, mask], data_format="nchw")[0] for ids, mask in tests]
    engine.release()
    return got


def built(decoders, form, kind="w8a8", padded=True, **config):
    models, lists, tests = decoders
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", **config) == 0
    assert vexa.load_onnx(model=models[form][0]) == 0
    if kind == "w8a8":
        assert vexa.build(dataset=str(lists[padded])) == 0
    else:
        assert vexa.build(do_quantization=False) == 0
    return vexa


def expect_close(got, want, tests, least):
    for g, w, (_, mask) in zip(got, want, tests):
        where = f"{int(mask.sum())} real tokens, {'left' if mask[0, 0] == 0 else 'right'}"
        assert np.isfinite(g).all(), where
        assert lm.kept_cosine(g, w, mask) >= least, f"{where}: {lm.kept_cosine(g, w, mask):.5f}"


@pytest.mark.parametrize("form", NEW + HOLDING)
def test_library_masks_keep_their_outputs(decoders, form, capfd):
    want, tests = decoders[0][form][1], decoders[2]
    expect_close(run(built(decoders, form, "float16"), tests), want, tests, 0.9999)
    for algorithm in ("normal", "kl_divergence", "mmse"):
        for padded in (True, False) if algorithm == "normal" else (True,):
            got = run(built(decoders, form, padded=padded, quantized_algorithm=algorithm), tests)
            expect_close(got, want, tests, 0.99)
    err = capfd.readouterr().err
    # The masks are taken: no softmax is left stretched, no comparison warned.
    assert "The scores '" not in err and "The tensor '" not in err


@pytest.mark.parametrize("form", NEW)
def test_level_2_keeps_the_compared_masks(decoders, form):
    """Below level 3 the fills stay finfo(float32).min: the comparison still sees 0 and 1."""
    want, tests = decoders[0][form][1], decoders[2]
    expect_close(run(built(decoders, form, optimization_level=2), tests), want, tests, 0.99)


def test_a_compared_mask_of_a_float_input_is_warned_with_a_way_out_that_works(decoders, tmp_path, capfd):
    """The 2024 mask of a float32 attention_mask: its sum is not known to hold whole numbers, so
    int8 steps of 39 merge 0 and 1 in front of the Equal. The warning names the sum; in float16
    between the hybrid steps the Equal reads it as float16, with no int8 conversion in front."""
    torch = pytest.importorskip("torch")
    models, lists, tests = decoders
    net = lm.make("llama_2024", L)
    path = str(tmp_path / "float_mask.onnx")
    ids, mask = (torch.from_numpy(a) for a in tests[0])
    torch.onnx.export(net, (ids, mask.float()), path, opset_version=14, input_names=["input_ids", "attention_mask"])
    folder = tmp_path / "data"
    folder.mkdir()
    lines = []
    for i, line in enumerate(lists[True].read_text().split("\n")[:-1]):
        a, b = line.split()
        np.save(folder / f"m{i}.npy", np.load(lists[True].parent / b).astype(np.float32))
        lines.append(f"{lists[True].parent / a} m{i}.npy\n")
    (folder / "calibration.txt").write_text("".join(lines))
    feeds = [(i, m.astype(np.float32)) for i, m in tests]
    want = models["llama_2024"][1]

    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=path) == 0
    capfd.readouterr()
    files = hybrid_step1(vexa, folder / "calibration.txt", tmp_path, "float_mask", {"/Add_output_0": "float16"})
    warned = re.findall(r"The tensor '([^']+)' that the Equal '[^']+' compares with 0.0 is quantised to int8 over "
                        r"\[-10000, 1\].* Give '([^']+)' float16 under custom_quantize_layers", capfd.readouterr().err)
    assert warned == [("/Add_output_0", "/Add_output_0")]
    expect_close(run(hybrid_step2(files), feeds), want, tests, 0.99)


def test_a_tensor_inside_a_fused_attention_is_refused_naming_its_output(decoders, tmp_path):
    models, lists, _ = decoders
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=models["llama_2024"][0]) == 0
    inner = "/layers.0/MatMul_1_output_0_uxSDPAttention_out_q_add"
    files = hybrid_step1(vexa, lists[True], tmp_path, "llama_2024", {inner: "int16"})
    assert f'"{inner}":' in files.with_suffix(".quantization.cfg").read_text()  # a listed record
    with pytest.raises(ValueError, match=re.escape(
            f"Invalid operands name '{inner}' in custom_quantize_layers!") + r".* is a tensor inside the uxSDPAttention "
            r"'[^']+', which computes it in the data type of its inputs: list its output instead \("
            + re.escape("/layers.0/MatMul_1_output_0_uxSDPAttention_out: int16")):
        hybrid_step2(files)


@pytest.mark.parametrize("form", ("llama_2024",) + FAMILIES)
def test_a_fill_that_the_scatter_overwrites_is_not_warned_of(decoders, tmp_path, capfd, form):
    """The scatter's data holds finfo(float32).min, which float16 takes as -inf, at positions
    that its updates all overwrite: the float16 build is exact and says nothing of it, and
    neither does a quantised one that computes the scatter in float16."""
    models, lists, tests = decoders
    capfd.readouterr()
    expect_close(run(built(decoders, form, "float16"), tests), models[form][1], tests, 0.9999)
    assert "check_float16_constants" not in capfd.readouterr().err
    if form != "llama_2024":
        return
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", float_dtype="bfloat16") == 0
    assert vexa.load_onnx(model=models[form][0]) == 0
    files = hybrid_step1(vexa, lists[True], tmp_path, form, {"/ScatterND_output_0": "float16"})
    capfd.readouterr()
    expect_close(run(hybrid_step2(files), tests), models[form][1], tests, 0.99)
    assert "check_float16_constants" not in capfd.readouterr().err


# ---- the 4-D mask as a float input ------------------------------------------------------------

@pytest.fixture(scope="module")
def mask_input_decoder(tmp_path_factory):
    """The Llama of a float input attention_mask_4d (0 and finfo(float32).min): its model file,
    samples padded on the left and one not padded with torch's logits, and a calibration list
    of samples padded on the left."""
    torch = pytest.importorskip("torch")
    folder = tmp_path_factory.mktemp("mask_input")
    rng = np.random.default_rng(5)
    net = lm.make("llama_mask_input", L)
    tests = [lm.token_sample(rng, L, real, "left") for real in (5, L // 2)] + [lm.token_sample(rng, L, L)]
    feeds = [(ids, lm.additive_mask(mask)) for ids, mask in tests]
    path = str(folder / "llama_mask_input.onnx")
    torch.onnx.export(net, tuple(torch.from_numpy(a) for a in feeds[0]), path, opset_version=14,
                      input_names=["input_ids", "attention_mask_4d"], output_names=["logits"])
    with torch.no_grad():
        want = [net(*(torch.from_numpy(a) for a in feed)).numpy() for feed in feeds]
    lines = []
    for i in range(4):
        ids, mask = lm.token_sample(rng, L, int(rng.integers(1, L + 1)), "left")
        np.save(folder / f"ids{i}.npy", ids)
        np.save(folder / f"mask{i}.npy", lm.additive_mask(mask))
        lines.append(f"ids{i}.npy mask{i}.npy\n")
    (folder / "calibration.txt").write_text("".join(lines))
    return path, tests, feeds, want, str(folder / "calibration.txt")


MASK_INPUT_BUILDS = {  # name: (config, least cosine at the real tokens)
    "float16": ({}, 0.9999),
    "bfloat16": ({"float_dtype": "bfloat16"}, 0.9999),
    "w8a16": ({"quantized_dtype": "w8a16"}, 0.999),
}


@pytest.mark.parametrize("level", [2, 3])
@pytest.mark.parametrize("kind", sorted(MASK_INPUT_BUILDS))
def test_a_float_mask_input_of_finfo_min_keeps_every_build_finite(mask_input_decoder, kind, level, capfd):
    path, tests, feeds, want, calibration = mask_input_decoder
    config, least = MASK_INPUT_BUILDS[kind]
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", optimization_level=level, **config) == 0
    assert vexa.load_onnx(model=path) == 0
    quantised = kind == "w8a16"
    assert vexa.build(do_quantization=quantised, dataset=calibration if quantised else None) == 0
    assert vexa.init_runtime() == 0
    capfd.readouterr()
    got = [vexa.inference(inputs=list(feed), data_format="nchw")[0] for feed in feeds]
    err = capfd.readouterr().err
    vexa.release()
    expect_close(got, want, tests, least)
    # Said once per run, with the count of the fills.
    counts = [int(np.count_nonzero(mask < 0)) for _, mask in feeds]
    type_name = "bfloat16" if kind == "bfloat16" else "float16"
    said = re.findall(rf"^W \w+: The input 'attention_mask_4d' holds (\d+) of {L * L} values beyond {type_name} ", err,
                      re.M)
    assert said == [str(c) for c in counts]
    assert "holds inf or NaN" not in err and "is out of the float16" not in err
