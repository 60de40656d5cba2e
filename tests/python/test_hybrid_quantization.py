"""Two-step hybrid quantisation from Python: step 1 on a torch-exported CNN, the
configuration file edited as text (one tensor raised to float16, one range narrowed), step 2
on a fresh engine, export, and a simulated run close to the float model."""

import os
import re

import numpy as np
import onnx
import pytest

torch = pytest.importorskip("torch")

from hybrid_edits import range_field, set_custom_layers, set_range  # noqa: E402
from similarity import cosine  # noqa: E402
from vexa.api import VEXA  # noqa: E402
from vexa.api import vexa_platform as vp  # noqa: E402

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
LINUX_X86 = vp.os_platform == "Linux_x64" and vp.platform_machine == "x86_64"


class SmallNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv1 = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(8, 8, 3, padding=1, stride=2)
        self.fc = torch.nn.Linear(8, 10)

    def forward(self, x):
        x = torch.relu(self.conv1(x))
        x = torch.relu(self.conv2(x))
        return self.fc(torch.flatten(torch.nn.functional.adaptive_avg_pool2d(x, 1), 1))


def test_edited_configuration_builds_a_model_close_to_float(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    net = SmallNet().eval()
    model = str(tmp_path / "small.fp32.onnx")
    torch.onnx.export(net, torch.zeros(1, 3, 32, 32), model, input_names=["x"], output_names=["y"])
    (tmp_path / "out").mkdir()

    vexa = VEXA()
    assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
    assert vexa.load_onnx(model=model) == 0
    dataset = os.path.join(EXAMPLES, "dataset", "dataset.txt")
    assert vexa.hybrid_quantization_step1(dataset=dataset, output_path="out") == 0
    vexa.release()
    base = str(tmp_path / "out" / "small.fp32")
    for suffix in (".model", ".data", ".quantization.cfg"):
        assert os.path.exists(base + suffix)

    # The first Relu's output in float16; the last tensor's range narrowed by a tenth.
    graph = onnx.load(base + ".model").graph
    relu = next(n.output[0] for n in graph.node if n.op_type == "Relu")
    cfg_path = base + ".quantization.cfg"
    text = open(cfg_path, encoding="utf8").read()
    assert f'\n    "{relu}":\n' in text
    text = text.replace("custom_quantize_layers: {}", f"custom_quantize_layers:\n    {relu}: float16", 1)
    records = list(re.finditer(r"\n    (\S+):\n        qtype: \S+\n        qmethod: \S+\n        dtype: int8\n"
                               r"        min:\n        -   (\S+)\n", text))
    last = records[-1]
    narrowed = float(last.group(2)) * 0.9
    text = text[: last.start(2)] + repr(narrowed) + text[last.end(2):]
    open(cfg_path, "w", encoding="utf8").write(text)

    fresh = VEXA()
    assert fresh.hybrid_quantization_step2(model_input=base + ".model", data_input=base + ".data",
                                           model_quantization_cfg=cfg_path) == 0
    assert fresh.export_vexa(str(tmp_path / "small.vexa")) == 0
    assert fresh.init_runtime() == 0
    rng = np.random.default_rng(3)
    got, want = [], []
    for _ in range(4):
        image = rng.integers(0, 256, (1, 3, 32, 32)).astype(np.float32)
        out = fresh.inference(inputs=[image], data_format="nchw")
        got.append(out[0].ravel())
        with torch.no_grad():
            want.append(net(torch.from_numpy(image / 255.0)).numpy().ravel())
    got, want = np.concatenate(got), np.concatenate(want)
    cosine = float(np.dot(got, want) / np.linalg.norm(got) / np.linalg.norm(want))
    assert cosine >= 0.99
    fresh.release()


class SequenceNet(torch.nn.Module):
    """x [1, T, 8] plus the first T rows of a position table -> Linear -> Relu -> Linear -> y [1, T, 4]."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.pos = torch.nn.Parameter(torch.randn(1, 32, 8) * 0.5)
        self.fc1 = torch.nn.Linear(8, 16)
        self.fc2 = torch.nn.Linear(16, 4)

    def forward(self, x):
        return self.fc2(torch.relu(self.fc1(x + self.pos[:, : x.shape[1]])))


SEQUENCE_SETS = [[[1, 16, 8]], [[1, 32, 8]]]


@pytest.fixture(scope="module")
def sequence_model(tmp_path_factory):
    """SequenceNet exported with its length open (seq.onnx) and once per set's length (seq16.onnx,
    seq32.onnx), and a calibration list of the largest set's shape."""
    folder = tmp_path_factory.mktemp("sequence")
    net = SequenceNet().eval()
    torch.onnx.export(net, torch.zeros(1, 16, 8), str(folder / "seq.onnx"), input_names=["x"], output_names=["y"],
                      dynamic_axes={"x": {1: "t"}, "y": {1: "t"}}, opset_version=14)
    for t in (16, 32):
        torch.onnx.export(net, torch.zeros(1, t, 8), str(folder / f"seq{t}.onnx"), input_names=["x"],
                          output_names=["y"], opset_version=14)
    rng = np.random.default_rng(0)
    for i in range(4):
        np.save(folder / f"s{i}.npy", rng.standard_normal((1, 32, 8)).astype(np.float32))
    (folder / "seq.txt").write_text("".join(f"s{i}.npy\n" for i in range(4)))
    return net, folder


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("chip, dtype, route", [
    ("qz0400", "w8a8", "fresh engine"),
    ("qz0400", "w8a8", "same engine"),
    ("qz0300", "w8a16", "fresh engine configured alike"),
    ("qz0400", "w16a16i", "one file per set"),
    ("qz0400", "w8a8", "edited"),
])
def test_the_hybrid_steps_keep_every_shape_set(sequence_model, tmp_path, monkeypatch, chip, dtype, route):
    """Step 2 of the unedited configuration gives build's device model byte for byte (an edited one
    a model at least as close to the float model at every set); each set runs on the simulator and
    on the board with the same bits."""
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", chip)
    for name in ("VEXA_VIRTUAL_BOARD_OS", "VEXA_VIRTUAL_BOARD_AARCH"):
        monkeypatch.delenv(name, raising=False)
    net, folder = sequence_model
    per_file = route == "one file per set"
    keys = dict(target_platform=chip, quantized_dtype=dtype, **({} if per_file else {"dynamic_input": SEQUENCE_SETS}))
    model = [str(folder / "seq16.onnx"), str(folder / "seq32.onnx")] if per_file else str(folder / "seq.onnx")
    dataset = str(folder / "seq.txt")

    def loaded():
        vexa = VEXA()
        assert vexa.config(**keys) == 0
        assert vexa.load_onnx(model=model) == 0
        return vexa

    feeds = [np.random.default_rng(t).standard_normal((1, t, 8)).astype(np.float32) for t in (16, 32)]

    def outputs(vexa, target=None):
        assert vexa.init_runtime(target=target) == 0
        return [vexa.inference(inputs=[x], data_format="nchw")[0] for x in feeds]

    built = loaded()
    assert built.build(do_quantization=True, dataset=dataset) == 0
    assert built.export_vexa(str(tmp_path / "build.vexa")) == 0
    want = outputs(built)
    built.release()

    vexa = loaded()
    assert vexa.hybrid_quantization_step1(dataset=dataset, output_path=str(tmp_path)) == 0
    files = str(tmp_path / ("seq32" if per_file else "seq"))
    if route == "edited":
        relu = next(n.output[0] for n in onnx.load(files + ".model").graph.node if n.op_type == "Relu")
        set_custom_layers(files + ".quantization.cfg", {relu: "float16"})
    if route != "same engine":
        vexa.release()
        vexa = VEXA()
        if route == "fresh engine configured alike":
            assert vexa.config(**keys) == 0  # the sets in the order given, not the files' largest first
    assert vexa.hybrid_quantization_step2(model_input=files + ".model", data_input=files + ".data",
                                          model_quantization_cfg=files + ".quantization.cfg") == 0
    assert vexa.export_vexa(str(tmp_path / "steps.vexa")) == 0
    sim = outputs(vexa)
    assert [out.shape for out in sim] == [(1, 16, 4), (1, 32, 4)]
    for got, board in zip(sim, outputs(vexa, chip)):
        np.testing.assert_array_equal(got, board)
    if route == "edited":
        for x, got, ref in zip(feeds, sim, want):
            with torch.no_grad():
                truth = net(torch.from_numpy(x)).numpy()
            assert cosine(got, truth) >= cosine(ref, truth) - 1e-4
    else:
        assert (tmp_path / "steps.vexa").read_bytes() == (tmp_path / "build.vexa").read_bytes()
    vexa.release()


@pytest.fixture(scope="module")
def bundled_step1(tmp_path_factory):
    """Step 1 of the bundled model, and the device model of its unedited configuration."""
    out = tmp_path_factory.mktemp("bundled")
    vexa = VEXA()
    vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    vexa.load_onnx(model=os.path.join(EXAMPLES, "model", "small_cnn.onnx"))
    assert vexa.hybrid_quantization_step1(dataset=os.path.join(EXAMPLES, "dataset", "dataset.txt"),
                                          output_path=str(out)) == 0
    vexa.release()
    base = str(out / "small_cnn")
    unedited = VEXA()
    assert unedited.hybrid_quantization_step2(base + ".model", base + ".data", base + ".quantization.cfg") == 0
    assert unedited.export_vexa(str(out / "unedited.vexa")) == 0
    unedited.release()
    return base, (out / "unedited.vexa").read_bytes()


FOLLOWS = "    its range follows '{0}' (the tensors of one quantised chain share a range): edit '{0}'"
REFUSED = ("The quantize_parameters['{0}']['{1}'] = {2} is refused! The hybrid config '{3}' line {4}: the range "
           "asked for is {5}, and ")


@pytest.mark.parametrize("tensor, key, value, follows, refusal", [
    ("r1", "max", "1.0", "p1", None),
    ("c2", "max", "0.5", "p2", None),
    ("p1", "max", "1.0", None, None),
    ("logits_int8", "min", "1000.0", None, (1000.0, "a quantiser takes a max above the min")),
    ("p1", "max", ".inf", None, (float("inf"), "a quantiser takes finite bounds")),
    ("p1", "max", "4.9e-324", None, (5e-324, "its int8 step 0.0 is below the smallest normal float32")),
])
def test_range_edits_take_effect_or_say_why_not(bundled_step1, tmp_path, capfd, tensor, key, value, follows,
                                                refusal):
    base, unedited = bundled_step1
    text = open(base + ".quantization.cfg", encoding="utf8").read()
    field = range_field(text, tensor, key)
    line = text.count("\n", 0, field.start(1))  # the line of the key, one above the value's
    cfg = str(tmp_path / "edited.quantization.cfg")
    open(cfg, "w", encoding="utf8").write(text[:field.start(1)] + value + text[field.end(1):])
    vexa = VEXA()
    capfd.readouterr()
    if refusal:
        asked, why = refusal
        lo, hi = (float(range_field(text, tensor, k).group(1)) for k in ("min", "max"))
        lo, hi = (asked, hi) if key == "min" else (lo, asked)
        with pytest.raises(ValueError) as err:
            vexa.hybrid_quantization_step2(base + ".model", base + ".data", cfg)
        want = REFUSED.format(tensor, key, repr(asked), cfg, line, f"({lo!r}, {hi!r})") + why
        assert str(err.value).startswith(want)
        vexa.release()
        return
    assert vexa.hybrid_quantization_step2(base + ".model", base + ".data", cfg) == 0
    warned = capfd.readouterr().err
    assert f"The (min, max) of quantize_parameters['{tensor}'] were changed:" in warned
    assert vexa.export_vexa(str(tmp_path / "edited.vexa")) == 0
    vexa.release()
    edited = (tmp_path / "edited.vexa").read_bytes()
    if follows:
        assert "    BUT IT IS INVALID!\n" in warned and FOLLOWS.format(follows) + "\n" in warned
        assert edited == unedited
    else:
        assert "INVALID" not in warned and "its range follows" not in warned
        assert edited != unedited


@pytest.mark.parametrize("tensor, side", [("image", "image_int8"), ("logits", "logits_int8")])
def test_a_float32_entry_gives_its_edit_to_the_integer_tensor_its_conversion_quantises_with(bundled_step1, tmp_path,
                                                                                             capfd, tensor, side):
    base, _ = bundled_step1
    text = open(base + ".quantization.cfg", encoding="utf8").read()
    lo, hi = (2 * float(range_field(text, tensor, key).group(1)) for key in ("min", "max"))
    pictures = [np.random.default_rng(k).integers(0, 256, (1, 32, 32, 3)).astype(np.float32) for k in range(4)]

    def step2(*edits):
        """The simulator's outputs on the pictures after step 2 with the ranges `edits` [(tensor, lo, hi)]."""
        cfg = tmp_path / "edited.quantization.cfg"
        cfg.write_text(text, encoding="utf8")
        for edit in edits:
            set_range(cfg, *edit)
        vexa = VEXA()
        assert vexa.hybrid_quantization_step2(base + ".model", base + ".data", str(cfg)) == 0
        assert vexa.init_runtime() == 0
        out = [vexa.inference([p])[0] for p in pictures]
        vexa.release()
        return out

    unedited = step2()
    capfd.readouterr()
    taken = step2((tensor, lo, hi))
    assert f"The range of quantize_parameters['{tensor}'] is taken by '{side}': '{tensor}' is float32" in \
        capfd.readouterr().err
    assert all(np.array_equal(a, b) for a, b in zip(taken, step2((side, lo, hi))))
    assert not all(np.array_equal(a, b) for a, b in zip(taken, unedited))
    with pytest.raises(ValueError, match=re.escape(f"The quantize_parameters['{tensor}'] and quantize_parameters['"
                                                   f"{side}'] ask for two ranges!")):
        step2((tensor, lo, hi), (side, lo, hi * 0.75))


class PooledNet(torch.nn.Module):
    """x [N, 3, H, W] -> Conv 3x3 -> Relu -> mean over the map (a GlobalAveragePool, or an AveragePool
    of a `window` as wide as the map) -> Linear(4)."""

    def __init__(self, window=None):
        super().__init__()
        torch.manual_seed(0)
        self.conv, self.fc, self.window = torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.Linear(8, 4), window

    def forward(self, x):
        x = torch.relu(self.conv(x))
        x = torch.nn.functional.avg_pool2d(x, self.window) if self.window else \
            torch.nn.functional.adaptive_avg_pool2d(x, 1)
        return self.fc(torch.flatten(x, 1))


# name: (the pooling's window (None: global), the axes left open, the shape sets, largest first)
POOLED_SETS = {
    "a global pooling, one set": (None, {2: "h", 3: "w"}, [[1, 3, 6, 6]]),
    "a global pooling, two sets": (None, {2: "h", 3: "w"}, [[1, 3, 6, 6], [1, 3, 4, 4]]),
    "a pooling of the whole map, one set": (6, {0: "n"}, [[1, 3, 6, 6]]),
}


@pytest.mark.parametrize("case", POOLED_SETS)
def test_a_pooled_mean_keeps_its_own_range_in_a_dynamic_build_as_in_a_fixed_one(tmp_path, capfd, case):
    """A build of fixed shapes makes the mean a Conv, whose output has its own range: a dynamic
    build's mean has the range of the fixed builds at its sets, its edit takes effect, and one set
    computes what the fixed build computes."""
    window, axes, sets = POOLED_SETS[case]
    net = PooledNet(window).eval()
    rng = np.random.default_rng(0)
    samples = [rng.standard_normal(sets[0]).astype(np.float32) for _ in range(8)]
    keys = dict(target_platform="qz0400", quantized_dtype="w8a8", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])

    def step1(name, shape, **config):
        """Step 1 into tmp_path/name of the net exported at `shape` (its axes left open in a dynamic
        build) on the samples cut to it; the files' stem and the pooling's range."""
        folder = tmp_path / name
        folder.mkdir()
        model = str(folder / "net.onnx")
        torch.onnx.export(net, torch.zeros(shape), model, opset_version=13, input_names=["x"], output_names=["y"],
                          dynamic_axes={"x": axes} if config else None)
        for k, x in enumerate(samples):
            np.save(folder / f"{k}.npy", x[tuple(slice(0, d) for d in shape)])
        (folder / "list.txt").write_text("".join(f"{folder / str(k)}.npy\n" for k in range(len(samples))))
        vexa = VEXA()
        assert vexa.config(**keys, **config) == 0
        assert vexa.load_onnx(model=model) == 0
        assert vexa.hybrid_quantization_step1(dataset=str(folder / "list.txt"), output_path=str(folder)) == 0
        vexa.release()
        pooled = next(n.output[0] for n in onnx.load(model).graph.node if "Pool" in n.op_type)
        text = open(folder / "net.quantization.cfg", encoding="utf8").read()
        return folder / "net", pooled, [float(range_field(text, pooled, key).group(1)) for key in ("min", "max")]

    def step2(stem):
        vexa = VEXA()
        assert vexa.hybrid_quantization_step2(f"{stem}.model", f"{stem}.data", f"{stem}.quantization.cfg") == 0
        assert vexa.init_runtime() == 0
        return vexa

    fixed = [step1(f"fixed{k}", shape) for k, shape in enumerate(sets)]
    stem, pooled, got = step1("dynamic", sets[0], dynamic_input=[[s] for s in sets])
    # (A Conv's sum and a pooling's mean round apart in the last place.)
    assert got == pytest.approx([min(r[0] for *_, r in fixed), max(r[1] for *_, r in fixed)], rel=1e-6)
    if len(sets) == 1:
        feeds = [rng.standard_normal(sets[0]).astype(np.float32) for _ in range(2)]
        built, dynamic = step2(fixed[0][0]), step2(stem)
        for x in feeds:
            np.testing.assert_array_equal(dynamic.inference(inputs=[x], data_format="nchw")[0],
                                          built.inference(inputs=[x], data_format="nchw")[0])
        built.release()
        dynamic.release()
    set_range(f"{stem}.quantization.cfg", pooled, got[0], got[1] * 0.9)
    capfd.readouterr()
    step2(stem).release()
    warned = capfd.readouterr().err
    assert f"The (min, max) of quantize_parameters['{pooled}'] were changed:" in warned
    assert "INVALID" not in warned and "its range follows" not in warned


def test_help_shows_the_step_parameters():
    doc = VEXA.hybrid_quantization_step1.__doc__
    for name in ("dataset", "expand_batch_size", "output_path", "proposal", "proposal_dataset_size", "custom_hybrid"):
        assert name in doc
    assert "model_quantization_cfg" in VEXA.hybrid_quantization_step2.__doc__


def integer_chip_model(folder):
    """x [1, 3, 8, 8] -> Conv -> Relu -> Sigmoid -> Mul 31 -> Floor; Concat(Relu, Floor) -> Softmax -> y,
    with its calibration list."""
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(0)
    nodes = [helper.make_node("Conv", ["x", "w"], ["c1"], name="c1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c1"], ["r1"], name="r1"),
             helper.make_node("Sigmoid", ["r1"], ["s1"], name="s1"),
             helper.make_node("Mul", ["s1", "k"], ["m1"], name="m1"),
             helper.make_node("Floor", ["m1"], ["f1"], name="f1"),
             helper.make_node("Concat", ["r1", "f1"], ["j"], name="cat", axis=1),
             helper.make_node("Softmax", ["j"], ["y"], name="sm", axis=1)]
    inits = [numpy_helper.from_array(rng.standard_normal((8, 3, 3, 3)).astype(np.float32), "w"),
             numpy_helper.from_array(np.array(31.0, np.float32), "k")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 16, 8, 8])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, str(folder / "net.onnx"))
    for i in range(4):
        np.save(folder / f"{i}.npy", rng.standard_normal((1, 3, 8, 8)).astype(np.float32))
    (folder / "list.txt").write_text("".join(f"{i}.npy\n" for i in range(4)))
    return str(folder / "net.onnx"), folder / "list.txt"


CHIPS_OF = {"qy0110": "qy0110/qy0120", "qy0120": "qy0110/qy0120", "qy0110b": "qy0110b/qy0120b",
            "qy0120b": "qy0110b/qy0120b"}
# Every kind of layer of the model, the input's conversion among them, and the softmax that the t3 chips
# compute in float16 of their own.
LAYERS = ("Conv", "Relu", "Sigmoid", "Mul", "Floor", "Concat", "uxDtypeCast", "uxSoftmaxV13")


@pytest.mark.parametrize("chip", sorted(CHIPS_OF))
def test_the_integer_chips_refuse_float16_for_every_layer(tmp_path, chip):
    model, data = integer_chip_model(tmp_path)
    vexa = VEXA()
    assert vexa.config(target_platform=chip) == 0
    assert vexa.load_onnx(model=model) == 0
    assert vexa.hybrid_quantization_step1(dataset=str(data), output_path=str(tmp_path)) == 0
    vexa.release()
    files = tmp_path / "net"
    made = {}
    for n in onnx.load(f"{files}.model").graph.node:
        made.setdefault(n.op_type, (n.output[0], n.name))
    assert set(LAYERS) <= set(made)
    cfg = f"{files}.quantization.cfg"
    unedited = open(cfg, encoding="utf8").read()
    line = unedited.count("\n", 0, unedited.index("custom_quantize_layers: {}")) + 2
    for op in LAYERS:
        tensor, node = made[op]
        open(cfg, "w", encoding="utf8").write(unedited.replace("custom_quantize_layers: {}",
                                                              f'custom_quantize_layers:\n    "{tensor}": float16'))
        with pytest.raises(ValueError) as refused:
            VEXA().hybrid_quantization_step2(f"{files}.model", f"{files}.data", cfg)
        assert str(refused.value).startswith(
            f"'{tensor}: float16' not supported in custom_quantize_layers at {CHIPS_OF[chip]}, only support "
            f"int8/int16! The hybrid config '{cfg}' line {line}: '{tensor}' is made by the {op} node '{node}'"), op
    raised = "".join(f'\n    "{made[op][0]}": int16' for op in LAYERS)
    open(cfg, "w", encoding="utf8").write(unedited.replace("custom_quantize_layers: {}",
                                                          "custom_quantize_layers:" + raised))
    assert VEXA().hybrid_quantization_step2(f"{files}.model", f"{files}.data", cfg) == 0
