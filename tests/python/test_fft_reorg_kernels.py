"""A model holding uxReorg, uxRfftn and uxIRfftn nodes loads and builds float through
vexa.api.VEXA; the host simulator's outputs are numpy's reshape and transpose, rfftn and
irfftn (norm "ortho"), each taken on the previous output and rounded through float16 as the
simulator rounds every float output."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from vexa.api import VEXA


def fft_model():
    nodes = [helper.make_node("uxReorg", ["x"], ["r"], name="reorg", stride=2),
             helper.make_node("uxRfftn", ["r"], ["p"], name="fft", norm="ortho"),
             helper.make_node("uxIRfftn", ["p", "sizes"], ["y"], name="ifft", norm="ortho")]
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 6, 10])],
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in ("r", "p", "y")],
        [numpy_helper.from_array(np.array([1, 16, 3, 5], dtype=np.int64), "sizes")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def half(a):
    return a.astype(np.float16).astype(np.float32)


def test_reorg_and_fft_nodes_run_as_numpy_computes_them(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    onnx.save(fft_model(), "fft.onnx")
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model="fft.onnx") == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    x = np.random.default_rng(4).standard_normal((1, 4, 6, 10)).astype(np.float32)
    r, p, y = vexa.inference(inputs=[x], data_format="nchw")
    vexa.release()

    # Darknet's reorg: channels split by the stride squared, the full height and width kept.
    assert r.shape == (1, 16, 3, 5) and r.dtype == np.float32
    np.testing.assert_array_equal(r, half(x.reshape(1, 1, 6, 2, 10, 2).transpose(0, 3, 5, 1, 2, 4)
                                           .reshape(1, 16, 3, 5)))
    spectrum = np.fft.rfftn(r, norm="ortho")
    assert p.shape == (2, 1, 16, 3, 3) and p.dtype == np.float32
    np.testing.assert_allclose(p, half(np.stack([spectrum.real, spectrum.imag])), rtol=2 ** -10, atol=1e-6)
    # The odd last extent 5 comes back from its three-entry half spectrum.
    assert y.shape == (1, 16, 3, 5) and y.dtype == np.float32
    np.testing.assert_allclose(y, half(np.fft.irfftn(p[0] + 1j * p[1], s=[1, 16, 3, 5], norm="ortho")),
                               rtol=2 ** -10, atol=1e-6)
    np.testing.assert_allclose(y, r, atol=1e-2)
