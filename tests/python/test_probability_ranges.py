"""Softmax probabilities under the clipping calibrations, at 128 tokens: GPT-2 in the common
transformer library's own initialisation (attention nearly flat over long inputs, sharp over
short ones and in the causal mask's first row, which is always 1) and T5's encoder (its
probabilities inside the fused attention), calibrated on padded samples. kl_divergence and mmse
must keep the largest probability calibration saw, so that short inputs keep their outputs."""
import numpy as np
import pytest

torch = pytest.importorskip("torch")
import library_models as lm  # noqa: E402
import yaml  # noqa: E402

from vexa.api import VEXA  # noqa: E402

LENGTH = 128
FORMS = ("gpt2", "t5_encoder")
ALGORITHMS = ("normal", "kl_divergence", "mmse")


def library_init(net):
    """GPT-2's weights as the library initialises them: normal(0, 0.02), the residual
    projections 0.02 / sqrt(2 x layers), biases 0, layer norms 1 and 0."""
    with torch.no_grad():
        for name, p in net.named_parameters():
            if name.startswith("ln"):
                p.fill_(1.0 if name.endswith("weight") else 0.0)
            elif name.endswith("bias"):
                p.zero_()
            else:
                p.normal_(0.0, 0.02 / (2 * lm.LAYERS) ** 0.5 if name.startswith("c_proj") else 0.02)
    return net


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """The calibration list (padded), the test samples (7 to 120 real tokens, padded on either
    side) and per form its model file and torch's logits."""
    folder = tmp_path_factory.mktemp("probabilities")
    rng = np.random.default_rng(7)
    tests = [lm.token_sample(rng, LENGTH, real, side) for real, side in ((7, "right"), (40, "left"), (120, "right"))]
    calibration = str(lm.calibration_list(folder, rng, LENGTH, 16))
    out = {}
    for form in FORMS:
        net = lm.make(form, LENGTH)
        if form == "gpt2":
            library_init(net)
        out[form] = (lm.export(net, folder / f"{form}.onnx", LENGTH), lm.reference(net, tests))
    return calibration, tests, out


def expect_close(vexa, tests, want):
    assert vexa.init_runtime() == 0
    for (ids, mask), w in zip(tests, want):
        got = vexa.inference(inputs=[ids, mask], data_format="nchw")[0]
        assert lm.kept_cosine(got, w, mask) >= 0.99, f"{int(mask.sum())} real tokens"


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("form", FORMS)
def test_padded_inputs_keep_their_outputs(models, form, algorithm):
    calibration, tests, out = models
    path, want = out[form]
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300", quantized_algorithm=algorithm) == 0
    assert vexa.load_onnx(model=path) == 0
    assert vexa.build(dataset=calibration) == 0
    expect_close(vexa, tests, want)
    vexa.release()


@pytest.mark.parametrize("algorithm", ["kl_divergence", "mmse"])
def test_the_hybrid_steps_keep_the_largest_probability(models, algorithm, tmp_path, monkeypatch):
    """Step 1's file gives every probability (a Softmax's output and what carries it on, the
    fused attention's own) the largest value seen; step 2 builds from it as the build does."""
    calibration, tests, out = models
    monkeypatch.chdir(tmp_path)
    for form in FORMS:
        path, want = out[form]
        vexa = VEXA()
        assert vexa.config(target_platform="qz0300", quantized_algorithm=algorithm) == 0
        assert vexa.load_onnx(model=path) == 0
        assert vexa.hybrid_quantization_step1(dataset=calibration) == 0
        vexa.release()
        with open(f"{form}.quantization.cfg") as f:
            records = yaml.safe_load(f)["quantize_parameters"]
        probabilities = {k: r for k, r in records.items() if "Softmax_output" in k or k.endswith("_q_softmax")}
        assert len(probabilities) >= 2, form  # one per layer at least
        for name, r in probabilities.items():
            assert r["ori_max"][0] > 0.7, name  # far above the 1 / 128 of most
            assert r["max"] == r["ori_max"], name
        vexa = VEXA()
        assert vexa.config(target_platform="qz0300", quantized_algorithm=algorithm) == 0
        assert vexa.hybrid_quantization_step2(model_input=f"{form}.model", data_input=f"{form}.data",
                                              model_quantization_cfg=f"{form}.quantization.cfg") == 0
        expect_close(vexa, tests, want)
        vexa.release()
