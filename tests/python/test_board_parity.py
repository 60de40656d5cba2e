"""The virtual board runs what the simulator runs with the same bits: a table of builds (chip,
data type, options), each run on one input on the simulator and on the board, and its device
model loaded into a fresh engine and run on the board again. A row is an id, the chip and a
function that builds in a folder and returns the engine, the feed and its layout. A float16
build's input reaches each of its readers rounded once, on both sides."""

import ast
import math
import os
import re
from dataclasses import dataclass
from typing import Callable

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from hybrid_edits import hybrid_step1, hybrid_step2
from test_runtime_calls import EXAMPLES, LINUX_X86
from test_tensor_names import build_and_run, needs_cmake
from vexa.api import VEXA

SMALL_CNN = os.path.join(EXAMPLES, "model", "small_cnn.onnx")  # image [1, 3, 32, 32] -> logits [1, 10]
DATASET = os.path.join(EXAMPLES, "dataset", "dataset.txt")
PICTURE = np.random.default_rng(0).integers(0, 256, (1, 32, 32, 3)).astype(np.uint8)
W8A16_CHIPS = ("qz0210", "qz0300")

pytestmark = pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")


def configured(chip, **keys):
    vexa = VEXA()
    assert vexa.config(target_platform=chip, mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]], **keys) == 0
    return vexa


def bundled(chip, **keys):
    """The bundled model built with `keys`."""
    def build(folder):
        vexa = configured(chip, **keys)
        assert vexa.load_onnx(model=SMALL_CNN) == 0
        assert vexa.build(do_quantization=True, dataset=DATASET) == 0
        return vexa, [PICTURE], "nhwc"
    return build


def hybrid(chip, raised, dtype="float16"):
    """The bundled model through the hybrid steps with the tensors `raised` computed in `dtype`."""
    def build(folder):
        vexa = configured(chip)
        assert vexa.load_onnx(model=SMALL_CNN) == 0
        files = hybrid_step1(vexa, DATASET, folder, "small_cnn", {t: dtype for t in raised})
        return hybrid_step2(files), [PICTURE], "nhwc"
    return build


def decoder_step(chip, seed):
    """A GPT-2 style decoder step at batch 2 with a KV cache (past keys and values [2, 4, 31, 32],
    the second row left-padded, the mask by masked_fill), built with mmse."""
    def build(folder):
        torch = pytest.importorskip("torch")
        nn = torch.nn
        B, H, P, Dh, V = 2, 4, 31, 32, 1000
        D = H * Dh

        class Step(nn.Module):
            def __init__(self):
                super().__init__()
                self.emb, self.pos = nn.Embedding(V, D), nn.Embedding(64, D)
                self.ln1, self.qkv, self.o = nn.LayerNorm(D), nn.Linear(D, 3 * D), nn.Linear(D, D)
                self.ln2, self.fc, self.pr = nn.LayerNorm(D), nn.Linear(D, 4 * D), nn.Linear(4 * D, D)
                self.lnf, self.head = nn.LayerNorm(D), nn.Linear(D, V, bias=False)

            def forward(self, ids, pk, pv, mask):
                x = self.emb(ids) + self.pos.weight[P:P + 1]
                q, k, v = self.qkv(self.ln1(x)).split(D, -1)
                q, k, v = (t.view(B, 1, H, Dh).transpose(1, 2) for t in (q, k, v))
                k, v = torch.cat([pk, k], 2), torch.cat([pv, v], 2)
                s = (q @ k.transpose(-1, -2) / math.sqrt(Dh)).masked_fill(mask[:, None, None, :] < 0.5, float("-inf"))
                x = x + self.o((torch.softmax(s, -1) @ v).transpose(1, 2).reshape(B, 1, D))
                x = x + self.pr(nn.functional.gelu(self.fc(self.ln2(x))))
                return self.head(self.lnf(x))

        torch.manual_seed(seed)
        rng = np.random.default_rng(seed)
        names = ["ids", "pk", "pv", "mask"]
        samples = []
        for _ in range(4):
            sample = [rng.integers(0, V, (B, 1)).astype(np.int64),
                      rng.standard_normal((B, H, P, Dh)).astype(np.float32),
                      rng.standard_normal((B, H, P, Dh)).astype(np.float32), np.ones((B, P + 1), np.float32)]
            sample[3][1, :rng.integers(3, 12)] = 0
            samples.append(sample)
        lines = []
        for i, sample in enumerate(samples):
            for name, a in zip(names, sample):
                np.save(folder / f"{name}{i}.npy", a)
            lines.append(" ".join(f"{name}{i}.npy" for name in names))
        (folder / "dataset.txt").write_text("\n".join(lines) + "\n")
        torch.onnx.export(Step().eval(), tuple(torch.from_numpy(a) for a in samples[0]), str(folder / "step.onnx"),
                          opset_version=14, input_names=names, output_names=["logits"])
        vexa = VEXA()
        assert vexa.config(target_platform=chip, quantized_algorithm="mmse") == 0
        assert vexa.load_onnx(model=str(folder / "step.onnx")) == 0
        assert vexa.build(do_quantization=True, dataset=str(folder / "dataset.txt")) == 0
        return vexa, samples[0], "nchw"
    return build


def library_decoder(chip, form, **keys):
    """A token model of library_models (length 16) calibrated with padded samples."""
    def build(folder):
        pytest.importorskip("torch")
        import library_models as lm
        rng = np.random.default_rng(0)
        dataset = lm.calibration_list(folder, rng, 16, 4)
        vexa = VEXA()
        assert vexa.config(target_platform=chip, **keys) == 0
        assert vexa.load_onnx(model=lm.export(lm.make(form, 16), folder / f"{form}.onnx", 16)) == 0
        assert vexa.build(do_quantization=True, dataset=str(dataset)) == 0
        return vexa, list(lm.token_sample(rng, 16, 5, "left")), "nchw"
    return build


def embedding_table(chip, quantised):
    """ids [1, 8] -> Gather of a token table of 2 MiB -> MatMul -> y: a table that the network's
    message holds, which the simulator and the board hold once, the board in its pages."""
    def build(folder):
        rng = np.random.default_rng(8)
        graph = helper.make_graph([helper.make_node("Gather", ["table", "ids"], ["g"], name="embed"),
                                   helper.make_node("MatMul", ["g", "w"], ["y"], name="head")], "emb",
                                  [helper.make_tensor_value_info("ids", TensorProto.INT64, [1, 8])],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 16])],
                                  [numpy_helper.from_array(rng.standard_normal((512, 1024)).astype(np.float32), "table"),
                                   numpy_helper.from_array((rng.standard_normal((1024, 16)) / 32).astype(np.float32),
                                                           "w")])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(folder / "emb.onnx"))
        for i in range(4):
            np.save(folder / f"ids{i}.npy", rng.integers(0, 512, (1, 8)).astype(np.int64))
        (folder / "emb.txt").write_text("".join(f"ids{i}.npy\n" for i in range(4)))
        vexa = VEXA()
        assert vexa.config(target_platform=chip) == 0
        assert vexa.load_onnx(model=str(folder / "emb.onnx")) == 0
        assert vexa.build(do_quantization=quantised, dataset=str(folder / "emb.txt") if quantised else None) == 0
        return vexa, [rng.integers(0, 512, (1, 8)).astype(np.int64)], None
    return build


NORM_SHAPE = (1, 8, 8, 8)
T3_CHIPS = ("qy0110", "qy0120")


def norm_model(path, form):
    """x [1, 8, 8, 8] -> a normalisation -> y, with scale 1 + 0.3 N and bias 0.3 N; the model and its
    float reference (numpy, float64). `form`: "layernorm" (LayerNormalization over the last axis),
    "written-out" (the same as ReduceMean, Sub, Mul, ReduceMean, Add, Sqrt, Div, Mul, Add),
    "instancenorm", or "groupnorm" (Reshape to 2 groups, InstanceNormalization, Reshape, Mul, Add)."""
    rng = np.random.default_rng(3)
    C, W = NORM_SHAPE[1], NORM_SHAPE[-1]
    n = W if form in ("layernorm", "written-out") else C
    s = (1 + 0.3 * rng.standard_normal(n)).astype(np.float32)
    b = (0.3 * rng.standard_normal(n)).astype(np.float32)
    const = lambda name, a: numpy_helper.from_array(np.asarray(a), name)
    node = helper.make_node
    if form == "layernorm":
        inits = [const("s", s), const("b", b)]
        nodes = [node("LayerNormalization", ["x", "s", "b"], ["y"], name="lnorm", axis=-1, epsilon=1e-5)]
    elif form == "written-out":
        inits = [const("s", s), const("b", b), const("eps", np.float32(1e-5))]
        nodes = [node("ReduceMean", ["x"], ["m"], name="rm1", axes=[-1]), node("Sub", ["x", "m"], ["d"], name="sub"),
                 node("Mul", ["d", "d"], ["d2"], name="sq"), node("ReduceMean", ["d2"], ["v"], name="rm2", axes=[-1]),
                 node("Add", ["v", "eps"], ["ve"], name="addeps"), node("Sqrt", ["ve"], ["sd"], name="sqrt"),
                 node("Div", ["d", "sd"], ["nrm"], name="div"), node("Mul", ["nrm", "s"], ["ns"], name="scale"),
                 node("Add", ["ns", "b"], ["y"], name="shift")]
    elif form == "instancenorm":
        inits = [const("s", s), const("b", b)]
        nodes = [node("InstanceNormalization", ["x", "s", "b"], ["y"], name="inorm", epsilon=1e-5)]
    else:
        inits = [const("one", np.ones(2, np.float32)), const("zero", np.zeros(2, np.float32)),
                 const("groups", np.array([1, 2, -1])), const("back", np.array(NORM_SHAPE)),
                 const("s", s.reshape(C, 1, 1)), const("b", b.reshape(C, 1, 1))]
        nodes = [node("Reshape", ["x", "groups"], ["g"], name="to_groups"),
                 node("InstanceNormalization", ["g", "one", "zero"], ["gn"], name="inorm", epsilon=1e-5),
                 node("Reshape", ["gn", "back"], ["r"], name="back"), node("Mul", ["r", "s"], ["m"], name="scale"),
                 node("Add", ["m", "b"], ["y"], name="shift")]
    opset = 13 if form == "written-out" else 17
    graph = helper.make_graph(nodes, "norm", [helper.make_tensor_value_info("x", TensorProto.FLOAT, NORM_SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, NORM_SHAPE)], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]), str(path))

    def normalise(x, axes):
        return (x - x.mean(axes, keepdims=True)) / np.sqrt(x.var(axes, keepdims=True) + 1e-5)

    def reference(x):
        x = x.astype(np.float64)
        if form in ("layernorm", "written-out"):
            return normalise(x, -1) * s + b
        per_channel = lambda a: a.reshape(1, C, 1, 1)
        if form == "instancenorm":
            return normalise(x, (2, 3)) * per_channel(s) + per_channel(b)
        return normalise(x.reshape(1, 2, -1), -1).reshape(NORM_SHAPE) * per_channel(s) + per_channel(b)
    return reference


def norm_build(chip, form, dtype):
    """The norm model of `form` built for `chip` in `dtype`, calibrated on four N(0, 1) samples and
    fed a fifth of the same law: the engine, the feed, its layout, the float reference and the
    calibration samples."""
    def build(folder):
        reference = norm_model(folder / "norm.onnx", form)
        rng = np.random.default_rng(11)
        samples = [rng.standard_normal(NORM_SHAPE).astype(np.float32) for _ in range(5)]
        for i, a in enumerate(samples[:4]):
            np.save(folder / f"s{i}.npy", a)
        (folder / "norm.txt").write_text("".join(f"s{i}.npy\n" for i in range(4)))
        vexa = VEXA()
        assert vexa.config(target_platform=chip, quantized_dtype=dtype) == 0
        assert vexa.load_onnx(model=str(folder / "norm.onnx")) == 0
        assert vexa.build(do_quantization=True, dataset=str(folder / "norm.txt")) == 0
        build.reference, build.calibration = reference, samples[:4]
        return vexa, [samples[4]], "nchw"
    return build


def raised_output(chip):
    """x [1, 192] -> Relu -> Softmax -> prob, through the hybrid steps with prob raised to int16 (step 1
    leaves the Softmax's output in float16 on these chips, so the build converts it at the border)."""
    def build(folder):
        graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                                   helper.make_node("Softmax", ["r"], ["prob"], name="softmax", axis=-1)], "sm",
                                  [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 192])],
                                  [helper.make_tensor_value_info("prob", TensorProto.FLOAT, [1, 192])])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(folder / "sm.onnx"))
        rng = np.random.default_rng(5)
        for i in range(4):
            np.save(folder / f"x{i}.npy", (3 * rng.standard_normal((1, 192))).astype(np.float32))
        (folder / "sm.txt").write_text("".join(f"x{i}.npy\n" for i in range(4)))
        vexa = VEXA()
        assert vexa.config(target_platform=chip) == 0
        assert vexa.load_onnx(model=str(folder / "sm.onnx")) == 0
        files = hybrid_step1(vexa, folder / "sm.txt", folder, "sm", {"prob": "int16"})
        return hybrid_step2(files), [np.load(folder / "x0.npy")], "nchw"
    return build


def feeding_output(chip, dtype):
    """x [N, 3, 16, 16] -> Conv -> Relu -> feat (a model output) -> GlobalAveragePool -> Flatten -> Gemm
    -> logits, with dynamic_input [[[1, 3, 16, 16]]]: the set's graph takes its pooling as Convs."""
    def build(folder):
        rng = np.random.default_rng(0)
        inits = [numpy_helper.from_array((0.3 * rng.standard_normal((8, 3, 3, 3))).astype(np.float32), "w"),
                 numpy_helper.from_array((0.5 * rng.standard_normal((6, 8))).astype(np.float32), "gw"),
                 numpy_helper.from_array((0.1 * rng.standard_normal(6)).astype(np.float32), "gb")]
        node = helper.make_node
        nodes = [node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1]),
                 node("Relu", ["c"], ["feat"], name="relu"), node("GlobalAveragePool", ["feat"], ["p"], name="gap"),
                 node("Flatten", ["p"], ["f"], name="flat"),
                 node("Gemm", ["f", "gw", "gb"], ["logits"], name="gemm", transB=1)]
        graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3, 16, 16])],
                                  [helper.make_tensor_value_info("feat", TensorProto.FLOAT, ["N", 8, 16, 16]),
                                   helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", 6])], inits)
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(folder / "m.onnx"))
        for i in range(4):
            np.save(folder / f"s{i}.npy", rng.standard_normal((1, 3, 16, 16)).astype(np.float32))
        (folder / "m.txt").write_text("".join(f"s{i}.npy\n" for i in range(4)))
        vexa = VEXA()
        assert vexa.config(target_platform=chip, quantized_dtype=dtype, dynamic_input=[[[1, 3, 16, 16]]]) == 0
        assert vexa.load_onnx(model=str(folder / "m.onnx")) == 0
        assert vexa.build(do_quantization=True, dataset=str(folder / "m.txt")) == 0
        # A feed on which several logits fall between two steps of the output.
        return vexa, [np.random.default_rng(8).standard_normal((1, 3, 16, 16)).astype(np.float32)], "nchw"
    return build


def two_pictures(chip, yuv, normalised, dtype="w8a8"):
    """Pictures a and b [1, 3, 16, 16] -> a Conv each -> Add -> y, `yuv` the inputs_yuv_fmt, with mean and
    std for both inputs when `normalised`; fed a YUV input as its two uint8 planes (NHWC), a picture as
    uint8 NHWC."""
    def build(folder):
        rng = np.random.default_rng(1)
        inits = [numpy_helper.from_array((0.3 * rng.standard_normal((4, 3, 3, 3))).astype(np.float32), w)
                 for w in ("wa", "wb")]
        node = helper.make_node
        nodes = [node("Conv", ["a", "wa"], ["ca"], name="conva", pads=[1, 1, 1, 1]),
                 node("Conv", ["b", "wb"], ["cb"], name="convb", pads=[1, 1, 1, 1]),
                 node("Add", ["ca", "cb"], ["y"], name="add")]
        graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 3, 16, 16])
                                               for n in ("a", "b")],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 16, 16])], inits)
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(folder / "m.onnx"))
        for i in range(3):
            for k in range(2):
                np.save(folder / f"s{i}_{k}.npy", rng.integers(0, 256, (1, 3, 16, 16)).astype(np.float32))
        (folder / "m.txt").write_text("".join(f"s{i}_0.npy s{i}_1.npy\n" for i in range(3)))
        keys = dict(mean_values=[[10, 20, 30], [40, 50, 60]], std_values=[[50, 60, 70], [80, 90, 100]]) \
            if normalised else {}
        vexa = VEXA()
        assert vexa.config(target_platform=chip, inputs_yuv_fmt=yuv, quantized_dtype=dtype, **keys) == 0
        assert vexa.load_onnx(model=str(folder / "m.onnx")) == 0
        assert vexa.build(do_quantization=True, dataset=str(folder / "m.txt")) == 0
        feed = []
        for f in yuv:
            feed += [rng.integers(0, 256, (1, 16, 16, 1)).astype(np.uint8),
                     rng.integers(0, 256, (1, 8, 16, 1)).astype(np.uint8)] if f \
                else [rng.integers(0, 256, (1, 16, 16, 3)).astype(np.uint8)]
        return vexa, feed, "nhwc"
    return build


def picture_and_vector(folder, batch=1, size=16):
    """img [N, 3, H, W] -> Conv -> Relu -> GlobalAveragePool -> Flatten (feat) + MatMul(vec [N, 8]) -> Gemm ->
    logits, opset 13 (batch and size as given, or "N" and "H" for a symbol): the model's path."""
    rng = np.random.default_rng(2)
    inits = [numpy_helper.from_array((0.3 * rng.standard_normal((8, 3, 3, 3))).astype(np.float32), "w"),
             numpy_helper.from_array((0.3 * rng.standard_normal((8, 8))).astype(np.float32), "mw"),
             numpy_helper.from_array((0.3 * rng.standard_normal((5, 8))).astype(np.float32), "gw"),
             numpy_helper.from_array((0.1 * rng.standard_normal(5)).astype(np.float32), "gb")]
    node = helper.make_node
    nodes = [node("Conv", ["img", "w"], ["c"], name="conv", pads=[1, 1, 1, 1]), node("Relu", ["c"], ["r"], name="relu"),
             node("GlobalAveragePool", ["r"], ["p"], name="gap"), node("Flatten", ["p"], ["feat"], name="flat"),
             node("MatMul", ["vec", "mw"], ["mv"], name="mm"), node("Add", ["feat", "mv"], ["s"], name="add_s"),
             node("Gemm", ["s", "gw", "gb"], ["logits"], name="gemm", transB=1)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("img", TensorProto.FLOAT, [batch, 3, size, size]),
                                           helper.make_tensor_value_info("vec", TensorProto.FLOAT, [batch, 8])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [batch, 5])], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(folder / "pv.onnx"))
    return str(folder / "pv.onnx")


def picture_beside_vector(chip, yuv):
    """picture_and_vector with `yuv` the inputs_yuv_fmt (None for the vector), fed the picture's YUV planes
    or the picture (uint8 NHWC) and the vector."""
    def build(folder):
        model = picture_and_vector(folder)
        rng = np.random.default_rng(3)
        for i in range(3):
            np.save(folder / f"a{i}.npy", rng.integers(0, 256, (1, 3, 16, 16)).astype(np.float32))
            np.save(folder / f"b{i}.npy", rng.standard_normal((1, 8)).astype(np.float32))
        (folder / "pv.txt").write_text("".join(f"a{i}.npy b{i}.npy\n" for i in range(3)))
        vexa = VEXA()
        assert vexa.config(target_platform=chip, inputs_yuv_fmt=yuv, mean_values=[[0, 0, 0], [0] * 8],
                           std_values=[[255, 255, 255], [1] * 8]) == 0
        assert vexa.load_onnx(model=model) == 0
        assert vexa.build(do_quantization=True, dataset=str(folder / "pv.txt")) == 0
        picture = [rng.integers(0, 256, (1, 16, 16, 1)).astype(np.uint8),
                   rng.integers(0, 256, (1, 8, 16, 1)).astype(np.uint8)] if yuv[0] \
            else [rng.integers(0, 256, (1, 16, 16, 3)).astype(np.uint8)]
        return vexa, picture + [rng.standard_normal((1, 8)).astype(np.float32)], ["nhwc"] * len(picture) + ["nchw"]
    return build


NORM_FORMS = ("layernorm", "written-out", "instancenorm", "groupnorm")
T3_DTYPES = ("w8a8", "w16a16i", "w16a16i_dfp")


@dataclass
class Row:
    id: str
    chip: str
    build: Callable


ROWS = [
    *(Row(f"w8a16-{chip}", chip, bundled(chip, quantized_dtype="w8a16")) for chip in W8A16_CHIPS),
    # The first Conv, which reads the model's input, raised to float16 between the hybrid steps.
    *(Row(f"float16-first-conv-{chip}", chip, hybrid(chip, ["c1"])) for chip in ("qz0300", "qz0400")),
    # On the chips that compute no layer in float16 the layers are raised to int16.
    *(Row(f"int16-first-layers-{chip}", chip, hybrid(chip, ["c1", "r1"], "int16")) for chip in ("qy0110", "qy0110b")),
    # The scores MatMul multiplies two activations; with seed 6 the symmetric scale of its second
    # operand rounds to another float32 from the range in double than from the range in float32.
    Row("decoder-kv-cache-mmse-qz0400", "qz0400", decoder_step("qz0400", 6)),
    # A token table of the network's message, held once and on the board in its pages.
    *(Row(f"embedding-table-{'w8a8' if q else 'float'}-qz0300", "qz0300", embedding_table("qz0300", q))
      for q in (False, True)),
    # The mask sum that an Equal reads, on unit steps.
    Row("llama-2024-mask-w8a8-qz0300", "qz0300", library_decoder("qz0300", "llama_2024")),
    Row("llama-438-mask-w16a16i-dfp-qy0110", "qy0110", library_decoder("qy0110", "llama_438",
                                                                        quantized_dtype="w16a16i_dfp")),
    # The norm operator of the t3 generation, each form in every quantised dtype on qy0110, in
    # w16a16i on qy0120.
    *(Row(f"{form}-{dtype}-qy0110", "qy0110", norm_build("qy0110", form, dtype))
      for form in NORM_FORMS for dtype in T3_DTYPES),
    *(Row(f"{form}-w16a16i-qy0120", "qy0120", norm_build("qy0120", form, "w16a16i")) for form in NORM_FORMS),
    # A model output raised to int16 between the hybrid steps: the int16 output's own values.
    *(Row(f"softmax-output-raised-to-int16-{chip}", chip, raised_output(chip)) for chip in ("qz0300", "qy0110")),
    # A shape set whose graph takes its pooling as Convs, the pooled map a model output as well.
    *(Row(f"dynamic-output-read-on-{dtype}-{chip}", chip, feeding_output(chip, dtype))
      for chip in ("qz0300", "qy0110") for dtype in ("w8a8", "w16a16i")),
    # YUV on either of two pictures, with and without mean and std.
    *(Row(f"yuv-{'-'.join(f or 'rgb' for f in yuv)}-{'normalised' if normalised else 'raw'}-{chip}", chip,
          two_pictures(chip, yuv, normalised))
      for chip in ("qz0300", "qy0120b") for yuv in (["nv12", None], [None, "nv21"]) for normalised in (True, False)),
    Row("yuv-nv12-rgb-normalised-w16a16i-qz0400", "qz0400", two_pictures("qz0400", ["nv12", None], True, "w16a16i")),
    # inputs_yuv_fmt beside a vector input, whose entry is None.
    *(Row(f"yuv-{yuv[0]}-beside-a-vector-{chip}", chip, picture_beside_vector(chip, yuv))
      for chip in ("qz0300", "qy0110") for yuv in (["nv12", None], [None, None])),
]


@pytest.mark.parametrize("row", ROWS, ids=lambda r: r.id)
def test_the_board_gives_the_simulators_outputs(row, tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", row.chip)
    monkeypatch.chdir(tmp_path)
    vexa, feed, layout = row.build(tmp_path)
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    assert vexa.init_runtime() == 0
    simulated = vexa.inference(feed, data_format=layout)
    assert vexa.init_runtime(target=row.chip) == 0
    on_board = vexa.inference(feed, data_format=layout)
    vexa.release()
    loaded = VEXA()
    assert loaded.load_vexa(str(tmp_path / "m.vexa")) == 0
    assert loaded.init_runtime(target=row.chip) == 0
    again = loaded.inference(feed, data_format=layout)
    loaded.release()
    for name, got in (("board", on_board), ("load_vexa then the board", again)):
        assert len(got) == len(simulated), name
        for s, g in zip(simulated, got):
            np.testing.assert_array_equal(g, s, err_msg=name)


def integer_output(path, offset):
    """x [1, 4] -> Mul 10 -> Cast(int64) -> Add offset -> y (int64)."""
    node = helper.make_node
    graph = helper.make_graph([node("Mul", ["x", "ten"], ["m"], name="mul"),
                               node("Cast", ["m"], ["c"], name="cast", to=TensorProto.INT64),
                               node("Add", ["c", "offset"], ["y"], name="add")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.INT64, [1, 4])],
                              [numpy_helper.from_array(np.array(10, np.float32), "ten"),
                               numpy_helper.from_array(np.array(offset, np.int64), "offset")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return str(path)


LOST = re.compile(r"^W vexa_api: vexa_run: the int64 output 'y' comes out in float32, .*$", re.M)


@pytest.mark.parametrize("chip, quantised", [("qz0300", False), ("qz0300", True), ("qy0110", True)])
@pytest.mark.parametrize("offset", [1000, 2 ** 24 + 1])
def test_an_integer_output_beyond_float32s_whole_numbers_is_told_and_the_simulator_keeps_it(
        tmp_path, monkeypatch, capfd, chip, quantised, offset):
    # Every board output comes out in float32: integers up to 2^24 arrive whole, and a value
    # beyond that float32 cannot hold is told, while the simulator gives the model's int64.
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", chip)
    for i in range(3):
        np.save(tmp_path / f"x{i}.npy", np.random.default_rng(i).standard_normal((1, 4)).astype(np.float32))
    (tmp_path / "x.txt").write_text("".join(f"x{i}.npy\n" for i in range(3)))
    vexa = VEXA()
    assert vexa.config(target_platform=chip) == 0
    assert vexa.load_onnx(model=integer_output(tmp_path / "m.onnx", offset)) == 0
    assert vexa.build(do_quantization=quantised, dataset=str(tmp_path / "x.txt")) == 0
    x = np.array([[0.0, 0.6, -1.0, 2.3]], np.float32)
    assert vexa.init_runtime() == 0
    (simulated,) = vexa.inference([x], data_format="nchw")
    assert vexa.init_runtime(target=chip) == 0
    capfd.readouterr()
    (on_board,) = vexa.inference([x], data_format="nchw")
    told = LOST.findall(capfd.readouterr().err)
    vexa.release()
    assert simulated.dtype == np.int64 and on_board.dtype == np.float32
    if not quantised:
        np.testing.assert_array_equal(simulated, offset + np.array([[0, 6, -10, 23]]))
    # The board's values are the simulator's, in float32.
    np.testing.assert_array_equal(on_board, simulated.astype(np.float32))
    if (np.abs(simulated) <= 2 ** 24).all():
        assert told == []
        return
    changed = simulated.astype(np.float32).astype(np.int64) != simulated
    first = simulated[changed][0]
    assert told == [f"W vexa_api: vexa_run: the int64 output 'y' comes out in float32, as every output of the board "
                    f"does, which holds each integer only up to 16777216 in magnitude: {changed.sum()} of its 4 values "
                    f"{'changes' if changed.sum() == 1 else 'change'} ({first} becomes "
                    f"{int(np.float32(first))}); the host simulator gives the int64 values"]


class MyFancyOp:
    """A user operator of the domain com.mine: 2x + 1."""
    op_type = "MyFancyOp"

    def shape_infer(self, node, in_shapes, in_dtypes):
        return in_shapes.copy(), in_dtypes.copy()

    def compute(self, node, inputs):
        return [inputs[0] * 2 + 1]


@pytest.fixture(scope="module")
def fancy_model(tmp_path_factory):
    """x [1, 3, 8, 8] -> Conv -> MyFancyOp (com.mine, version 1) -> Relu -> y, the type registered."""
    from onnx import TensorProto, helper, numpy_helper
    import onnx
    VEXA().reg_plugin_op(MyFancyOp)
    folder = tmp_path_factory.mktemp("fancy")
    w = numpy_helper.from_array((np.random.default_rng(0).standard_normal((8, 3, 3, 3)) * 0.2).astype(np.float32), "w")
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1]),
         helper.make_node("MyFancyOp", ["c"], ["f"], name="fancy", domain="com.mine"),
         helper.make_node("Relu", ["f"], ["y"], name="relu")], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 8, 8])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.mine", 1)])
    onnx.save(model, str(folder / "fancy.onnx"))
    np.save(folder / "s0.npy", np.random.default_rng(1).random((1, 3, 8, 8), dtype=np.float32))
    (folder / "dataset.txt").write_text(f"{folder / 's0.npy'}\n")
    return folder


@pytest.mark.parametrize("quantised", [False, True], ids=["float", "w8a8"])
def test_a_user_operator_runs_on_the_simulator_and_no_board_takes_it_naming_its_node(
        fancy_model, quantised, tmp_path, monkeypatch):
    # Its compute is the user's, in this process: export refuses the device model, and the board
    # (given the built one) names the node with the domain and version it keeps.
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert vexa.load_onnx(model=str(fancy_model / "fancy.onnx")) == 0
    assert vexa.build(do_quantization=quantised, dataset=str(fancy_model / "dataset.txt")) == 0
    x = np.load(fancy_model / "s0.npy")
    assert vexa.init_runtime() == 0
    assert vexa.inference([x], data_format="nchw")[0].shape == (1, 8, 8, 8)
    node = "The node 'fancy' runs the user operator 'MyFancyOp' of the domain 'com.mine', version 1, "
    for path in ("m.vexa", "m.vexair"):
        with pytest.raises(ValueError, match=node) as refused:
            vexa.export_vexa(str(tmp_path / path))
        assert "the simulator runs its compute, a board cannot" in str(refused.value)
        assert not (tmp_path / path).exists() and not (tmp_path / "m.vexa").exists()
    with pytest.raises(ValueError, match="the node 'fancy' runs 'MyFancyOp' of the domain 'com.mine', version 1, "
                                         "an operator this board does not have"):
        vexa.init_runtime(target="qz0400")
    vexa.release()


@pytest.mark.parametrize("dtype", T3_DTYPES)
@pytest.mark.parametrize("form", NORM_FORMS)
def test_the_t3_norm_gives_the_float_models_values_within_the_dtypes_error(form, dtype, tmp_path, monkeypatch):
    # Inputs of the calibration's law that stay inside its input range, so that no value of the
    # input or the output clips: every value within two steps of the output's grid (one for the
    # input's rounding, one for the output's), on the simulator and on the board alike.
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qy0110")
    build = norm_build("qy0110", form, dtype)
    vexa, _, _ = build(tmp_path)
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    calibration = np.stack(build.calibration)
    outputs = np.stack([build.reference(a) for a in build.calibration])
    rng = np.random.default_rng(12)
    feeds = [np.clip(0.9 * rng.standard_normal(NORM_SHAPE), calibration.min(), calibration.max()).astype(np.float32)
             for _ in range(4)]
    wanted = [build.reference(x) for x in feeds]
    feeds = [x for x, y in zip(feeds, wanted) if outputs.min() <= y.min() and y.max() <= outputs.max()]
    assert feeds
    assert vexa.init_runtime() == 0
    simulated = [vexa.inference([x], data_format="nchw")[0] for x in feeds]
    assert vexa.init_runtime(target="qy0110") == 0
    on_board = [vexa.inference([x], data_format="nchw")[0] for x in feeds]
    vexa.release()
    if dtype == "w16a16i_dfp":  # a power-of-two scale over the largest magnitude
        step = 2.0 ** np.ceil(np.log2(np.abs(outputs).max())) / 32768
    else:
        step = (outputs.max() - outputs.min()) / (255 if dtype == "w8a8" else 65535)
    for x, s, g in zip(feeds, simulated, on_board):
        np.testing.assert_array_equal(g, s)
        error = np.abs(s - build.reference(x)).max()
        assert error <= 2 * step, f"{error} is {error / step:.1f} output steps"


# ---- every reader of a float16 build's input takes it rounded once ---------------------------

def x_model(path, nodes, constants=()):
    """x [1, 4, 8, 8] -> nodes -> y, opset 13."""
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(v, k) for k, v in constants])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return str(path)


node = helper.make_node
# y is 0 wherever the readers of x take the same value: the float model's y.
READERS = {
    "Add(Neg(x), x)": [node("Neg", ["x"], ["n"]), node("Add", ["n", "x"], ["y"])],
    "Mean(Neg(x), x)": [node("Neg", ["x"], ["n"]), node("Mean", ["n", "x"], ["y"])],
    "Sub(Conv(x), x), the Conv an identity": [node("Conv", ["x", "eye"], ["c"]), node("Sub", ["c", "x"], ["y"])],
    "Relu(x) - x - Relu(Neg(x))": [node("Relu", ["x"], ["r"]), node("Sub", ["r", "x"], ["d"]),
                                   node("Neg", ["x"], ["n"]), node("Relu", ["n"], ["m"]),
                                   node("Sub", ["d", "m"], ["y"])],
}


@pytest.mark.parametrize("case", sorted(READERS))
def test_every_reader_of_a_float16_input_takes_it_rounded_once(case, tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    monkeypatch.chdir(tmp_path)
    eye = np.eye(4, dtype=np.float32).reshape(4, 4, 1, 1)
    model = x_model(tmp_path / "m.onnx", READERS[case], [("eye", eye)] if "Conv" in case else [])
    x = np.random.default_rng(4).standard_normal((1, 4, 8, 8)).astype(np.float32) * 4
    assert np.count_nonzero(x.astype(np.float16).astype(np.float32) != x) > 200  # the rounding shows
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization=False) == 0
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    got = {}
    for target in (None, "qz0300"):
        assert vexa.init_runtime(target=target) == 0
        got[target or "simulator"] = vexa.inference([x], data_format="nchw")[0]
    vexa.release()
    loaded = VEXA()
    assert loaded.load_vexa(str(tmp_path / "m.vexa")) == 0
    assert loaded.init_runtime(target="qz0300") == 0
    got["load_vexa then the board"] = loaded.inference([x], data_format="nchw")[0]
    loaded.release()
    for where, y in got.items():
        np.testing.assert_array_equal(y, np.zeros_like(x), err_msg=where)


@needs_cmake
def test_the_demo_project_of_a_w8a16_build_gives_its_golden_outputs(tmp_path, monkeypatch):
    # The demo program passes its normalised data through: the float16 input still takes it in float16.
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.chdir(tmp_path)
    vexa, _, _ = bundled("qz0300", quantized_dtype="w8a16")(tmp_path)
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    np.save(tmp_path / "x.npy", PICTURE.transpose(0, 3, 1, 2).astype(np.float32))
    assert vexa.demo_emitter(output_folder=str(tmp_path / "demo"), inputs=[str(tmp_path / "x.npy")]) == 0
    vexa.release()
    (golden,) = os.listdir(tmp_path / "demo" / "data" / "outputs" / "golden")
    got, _ = build_and_run(str(tmp_path / "demo"), str(tmp_path / "board"), "qz0300")
    np.testing.assert_array_equal(got, np.load(tmp_path / "demo" / "data" / "outputs" / "golden" / golden))


def test_the_w8a16_rows_cover_every_chip_that_takes_it():
    with pytest.raises(ValueError) as refused:
        VEXA().config(target_platform="no such chip")
    chips = ast.literal_eval(str(refused.value).split("The chips are ", 1)[1].rstrip("."))
    taking = []
    for chip in chips:
        try:
            taking += [chip] if VEXA().config(target_platform=chip, quantized_dtype="w8a16") == 0 else []
        except ValueError:
            pass
    assert sorted(taking) == sorted(W8A16_CHIPS)


@needs_cmake
def test_the_demo_program_resizes_a_picture_of_another_size_for_a_model_of_one_shape(tmp_path, monkeypatch):
    # The quantised build's demo keeps the 64 x 48 picture as it is; the program resizes it as the
    # golden run did, asking the runtime for no shape set the model does not have.
    cv2 = pytest.importorskip("cv2")
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.chdir(tmp_path)
    picture = np.random.default_rng(5).integers(0, 256, (48, 64, 3)).astype(np.uint8)
    assert cv2.imwrite(str(tmp_path / "wide.png"), picture)
    vexa, _, _ = bundled("qz0400")(tmp_path)
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    assert vexa.demo_emitter(output_folder=str(tmp_path / "demo"), inputs=[str(tmp_path / "wide.png")]) == 0
    vexa.release()
    assert os.listdir(tmp_path / "demo" / "data" / "inputs") == ["wide.png"]
    got, printed = build_and_run(str(tmp_path / "demo"), str(tmp_path / "board"), "qz0400")
    assert "images are resized to the model's" in printed
    np.testing.assert_array_equal(got, np.load(tmp_path / "demo" / "data" / "outputs" / "golden" / "logits.npy"))


@needs_cmake
def test_a_demo_emitted_with_the_board_open_holds_the_simulators_outputs(tmp_path, monkeypatch, capfd):
    # The golden files are the simulator's whichever runtime is open: with the board open they are
    # made beside it, the board running nothing for them; the demo's own run sets its data_format,
    # so the caller's three warnings stay the caller's.
    calls = tmp_path / "calls.log"
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qy0110")
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CALL_LOG", str(calls))
    monkeypatch.chdir(tmp_path)
    vexa, (x,), _ = norm_build("qy0110", "layernorm", "w16a16i")(tmp_path)
    assert vexa.export_vexa(str(tmp_path / "m.vexa")) == 0
    np.save(tmp_path / "x.npy", x)
    assert vexa.init_runtime() == 0
    (simulated,) = vexa.inference([x], data_format="nchw")  # the demo lays a rank-4 array channels-last itself
    assert vexa.init_runtime(target="qy0110") == 0
    for _ in range(2):
        vexa.inference([x])
    runs = calls.read_text().count("\tvexa_run")
    assert vexa.demo_emitter(output_folder=str(tmp_path / "demo"), inputs=[str(tmp_path / "x.npy")]) == 0
    assert calls.read_text().count("\tvexa_run") == runs
    vexa.inference([x])
    vexa.release()
    assert capfd.readouterr().err.count("The 'data_format' is not set") == 3
    golden = np.load(tmp_path / "demo" / "data" / "outputs" / "golden" / "y.npy")
    np.testing.assert_array_equal(golden, simulated)
    got, _ = build_and_run(str(tmp_path / "demo"), str(tmp_path / "board"), "qy0110")
    np.testing.assert_array_equal(got, golden)
