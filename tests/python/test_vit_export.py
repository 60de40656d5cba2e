"""A torchvision VisionTransformer exported at opset 13 through the build: the classifier reads
the class token (Gather(encoder output, 0)) in the float and the w8a8 build alike. torchvision
zeroes the classifier and the class token of a new model; a classifier of zero weights makes
the output a constant, which the build refuses."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
torchvision = pytest.importorskip("torchvision")

from similarity import cosine  # noqa: E402
from vexa.api import VEXA  # noqa: E402


def vit(trained_like):
    """The model of random weights; `trained_like`: the classifier and the class token drawn as
    well (a trained model's class token is of the patch tokens' size, not 50 times smaller)."""
    torch.manual_seed(0)
    net = torchvision.models.VisionTransformer(image_size=224, patch_size=16, num_layers=2, num_heads=4,
                                               hidden_dim=128, mlp_dim=512).eval()
    if trained_like:
        with torch.no_grad():
            net.heads.head.weight.normal_(0, 0.05)
            net.heads.head.bias.normal_(0, 0.05)
            net.class_token.normal_(0, 1)
    return net


def export(net, path):
    torch.onnx.export(net, torch.zeros(1, 3, 224, 224), path, opset_version=13, do_constant_folding=True,
                      input_names=["input"], output_names=["output"])


def test_the_class_token_head_converts_float_and_w8a8(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    net = vit(trained_like=True)
    export(net, "vit.onnx")
    rng = np.random.default_rng(3)
    with open("dataset.txt", "w") as f:
        for k in range(4):
            np.save(f"cal{k}.npy", rng.standard_normal((1, 3, 224, 224)).astype(np.float32))
            f.write(f"cal{k}.npy\n")
    x = rng.standard_normal((1, 3, 224, 224)).astype(np.float32)
    with torch.no_grad():
        want = net(torch.from_numpy(x)).numpy()

    for quantise, bar in ((False, 0.9999), (True, 0.999)):
        vexa = VEXA()
        assert vexa.config(target_platform="qz0400") == 0
        assert vexa.load_onnx(model="vit.onnx") == 0
        assert vexa.build(do_quantization=quantise, dataset="dataset.txt" if quantise else None) == 0
        assert vexa.init_runtime() == 0
        got = vexa.inference(inputs=[x], data_format="nchw")[0]
        vexa.release()
        assert got.shape == want.shape
        assert cosine(got, want) >= bar, "w8a8" if quantise else "float"


def test_a_classifier_of_zero_weights_leaves_a_constant_output_and_the_build_stops(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    export(vit(trained_like=False), "vit.onnx")
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400") == 0
    assert vexa.load_onnx(model="vit.onnx") == 0
    # The fuse stage makes the classifier a 1x1 Conv, and a Conv of zero weights gives its bias
    # whatever the input: the folding of constants takes it, and no output is left to compute.
    with pytest.raises(ValueError, match=r"All outputs \['output'\] of model are constants: they depend on no input of "
                                         r"the model \('output' of shape \[1, 1000\] is 0.0 everywhere\), so no "
                                         r"model is left to compute!$"):
        vexa.build(do_quantization=False)
    vexa.release()
