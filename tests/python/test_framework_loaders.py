"""The PyTorch, Darknet and Caffe loaders through the Python API with the reference check on (a
damaged TorchScript archive or storage refused naming its member, a file PyTorch cannot load
refused in one message); the published Darknet and Caffe files (tests/data) converted against
their reference, in float and w8a8, the board giving the simulator's outputs; PyTorch modules
of token ids and of list and dict outputs built as their ONNX route builds, one of torch's
default QAT setting as torch computes it; the
TensorFlow, TensorFlow Lite and MXNet loaders on a host without those frameworks."""

import importlib.util
import os
import re
import struct
import subprocess
import sys
import zipfile
import zlib

import numpy as np
import pytest

from similarity import cosine
from test_runtime_calls import LINUX_X86
from vexa.api import VEXA

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "import_verifier", "make_torch_fixtures.py")
DATA = os.path.join(HERE, "..", "data")

DARKNET_CFG = """[net]
width=8
height=8
channels=3

[convolutional]
batch_normalize=1
filters=4
size=3
stride=1
pad=1
activation=leaky

[maxpool]
size=2
stride=2

[connected]
output=3
activation=linear

[softmax]
"""

CAFFE_PROTOTXT = """
name: "small"
input: "data" input_shape { dim: 1 dim: 3 dim: 8 dim: 8 }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1" convolution_param { num_output: 4 kernel_size: 3 } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
"""


@pytest.fixture(scope="module")
def torch_models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("torch")
    subprocess.run(["/usr/bin/python3", FIXTURES, str(folder)], check=True, timeout=600)
    return folder


@pytest.fixture(autouse=True)
def in_a_fresh_folder(tmp_path, monkeypatch):
    # Check mode leaves the load check's data files in the working folder.
    monkeypatch.chdir(tmp_path)


def debug_engine():
    vexa = VEXA(verbose="debug")
    assert vexa.config(target_platform="QZ0300") == 0
    return vexa


def darknet_weights(path):
    counts = [4, 4, 4, 4, 4 * 3 * 9, 3, 3 * 4 * 4 * 4]
    rng = np.random.default_rng(0)
    with open(path, "wb") as f:
        f.write(struct.pack("<3iQ", 0, 2, 0, 0))
        for i, n in enumerate(counts):
            lo = 0.5 if i in (1, 3) else -0.5  # scales and variances stay positive
            f.write(rng.uniform(lo, lo + 1.0, n).astype("<f4").tobytes())


def test_pytorch_loader(torch_models):
    vexa = debug_engine()
    assert vexa.load_pytorch(str(torch_models / "cnn.pt"), [[1, 3, 32, 32]]) == 0
    assert list(vexa.input_feed) == list(n for n, r in vexa.inputs_meta["attrs"].items() if not r["is_output"])
    assert len(vexa.ori_outputs) == 1 and vexa.ori_outputs[0].shape == (1, 10)
    assert vexa.load_pytorch(model=str(torch_models / "cnn.pt"), input_size_list=[(1, 3, 32, 32)]) == -1


def end_record_edit(offset, value, size):
    """Writes `value` into the field at `offset` of the end record (not of the ZIP64 record)."""
    def edit(data):
        end = data.rfind(b"PK\x05\x06")
        data[end + offset:end + offset + size] = value.to_bytes(size, "little")
        return data
    return edit


# Each a change that PyTorch's reader takes (the ZIP64 record that PyTorch writes holds the
# counts, size and offset it reads), so that the damaged member would reach it.
@pytest.mark.parametrize("change", [
    lambda data: data,
    lambda data: data + b"x",                   # one byte more
    end_record_edit(20, 5, 2),                  # a comment length that lies
    end_record_edit(8, 0, 4),                   # no member counted
    end_record_edit(12, 0, 4),                  # a directory size of 0
    end_record_edit(16, 1 << 20, 4),            # a directory offset past the end
], ids=["as damaged", "a trailing byte", "comment length", "member counts", "directory size", "directory offset"])
def test_a_damaged_torchscript_archive_is_refused_naming_the_member(torch_models, tmp_path, change):
    """A byte changed inside a member, which PyTorch's reader would take as it is."""
    data = bytearray((torch_models / "cnn.pt").read_bytes())
    with zipfile.ZipFile(torch_models / "cnn.pt") as z:
        member = max(z.infolist(), key=lambda i: i.file_size)
    name_len, extra_len = struct.unpack_from("<HH", data, member.header_offset + 26)
    data[member.header_offset + 30 + name_len + extra_len + member.compress_size // 2] ^= 0xFF
    damaged = tmp_path / "damaged.pt"
    damaged.write_bytes(bytes(change(data)))
    with pytest.raises(ValueError, match=re.escape(
            f"The model '{damaged}' is no whole TorchScript archive: member '{member.filename}' (at byte "
            f"{member.header_offset}) of '{damaged}' is corrupt")):
        debug_engine().load_pytorch(str(damaged), [[1, 3, 32, 32]])


def test_a_torchscript_archive_whose_directory_cannot_be_read_is_refused(torch_models, tmp_path):
    data = bytearray((torch_models / "cnn.pt").read_bytes())
    first = data.find(b"PK\x01\x02")
    data[first:first + 4] = b"\0\0\0\0"
    damaged = tmp_path / "directory.pt"
    damaged.write_bytes(bytes(data))
    with pytest.raises(ValueError, match=re.escape(
            f"The model '{damaged}' is no whole TorchScript archive: '{damaged}' is not a valid zip archive "
            "(bad central directory)!")):
        debug_engine().load_pytorch(str(damaged), [[1, 3, 32, 32]])


def rewritten(source, target, edit):
    """`source` written again member by member (right CRCs), each member's data through `edit`."""
    with zipfile.ZipFile(source) as zi, zipfile.ZipFile(target, "w") as zo:
        for info in zi.infolist():
            zo.writestr(info.filename, edit(info.filename, zi.read(info)))
    return target


@pytest.mark.parametrize("kept", [32, 0])
def test_a_torchscript_storage_shorter_than_it_declares_is_refused(torch_models, tmp_path, kept):
    """A weights record cut short in a whole archive: PyTorch would compute on what lies past it."""
    with zipfile.ZipFile(torch_models / "cnn.pt") as z:
        weights = next(i for i in z.infolist() if i.filename.endswith("/data/0"))
    short = rewritten(torch_models / "cnn.pt", tmp_path / "short.pt",
                      lambda name, data: data[:kept] if name == weights.filename else data)
    with pytest.raises(ValueError, match=re.escape(
            f"The model '{short}' is no whole TorchScript archive: member '{weights.filename}' (at byte 0) holds "
            f"{kept} bytes, but '{weights.filename[:-len('/0')]}.pkl' (byte ") + r"\d+\) declares \d+ float32 elements"):
        debug_engine().load_pytorch(str(short), [[1, 3, 32, 32]])


def test_a_torchscript_module_with_a_large_attribute_is_read_as_pytorch_reads_it(torch_models):
    """A scripted Conv2d beside a table of 8,000,000 integers: its data.pkl of about 40 MB."""
    vexa = debug_engine()
    assert vexa.load_pytorch(str(torch_models / "table.pt"), [[1, 3, 8, 8]]) == 0
    (feed,) = vexa.input_feed.values()
    assert vexa.build(do_quantization=False) == 0
    assert vexa.init_runtime() == 0
    ours = vexa.inference(inputs=[feed], data_format="nchw")[0]
    np.testing.assert_allclose(ours, vexa.ori_outputs[0], rtol=1e-2, atol=1e-2)  # float16 against torch.jit.load


def deflated_zeros(n, chunk=1 << 24):
    """A raw deflate stream of `n` zero bytes (a multiple of `chunk`), made of one compressed
    chunk repeated, and their CRC."""
    segment = zlib.compressobj(9, zlib.DEFLATED, -15)
    repeated = segment.compress(bytes(chunk)) + segment.flush(zlib.Z_FULL_FLUSH)
    crc, zeros = 0, bytes(chunk)
    for _ in range(n // chunk):
        crc = zlib.crc32(zeros, crc)
    return repeated * (n // chunk) + zlib.compressobj(9, zlib.DEFLATED, -15).flush(), crc


def write_zip(path, members):
    """A zip of `members`: (name, data) stored, or (name, deflated data, size, crc) deflated."""
    local, central = bytearray(), bytearray()
    for member in members:
        name = member[0].encode()
        data, size, crc, method = ((member[1], len(member[1]), zlib.crc32(member[1]), 0) if len(member) == 2
                                   else (member[1], member[2], member[3], 8))
        fields = struct.pack("<HHHHHIIIHH", 20, 0, method, 0, 0x21, crc, len(data), size, len(name), 0)
        central += b"PK\x01\x02" + struct.pack("<H", 20) + fields + struct.pack("<HHHII", 0, 0, 0, 0, len(local)) + name
        local += b"PK\x03\x04" + fields + name + data
    end = struct.pack("<4s4H2IH", b"PK\x05\x06", 0, 0, len(members), len(members), len(central), len(local), 0)
    path.write_bytes(bytes(local + central + end))


def test_weights_that_cannot_be_allocated_are_said_so_naming_the_storage(torch_models, tmp_path):
    """A whole archive whose 2 GiB storage is deflated into 2 MB, loaded under a memory limit
    that the storage passes: PyTorch's allocation fails, and the refusal says what the weights
    need and names the storage, with no advice about torch versions."""
    n = 1 << 31
    members = []
    with zipfile.ZipFile(torch_models / "wide.pt") as z:
        for info in z.infolist():
            data = z.read(info)
            if info.filename.endswith("/data.pkl"):  # 4096 elements of shape (4, 1024) become 2^29 of (2^19, 1024)
                wide = data.replace(b"M\x00\x10tQ", b"J" + struct.pack("<i", n // 4) + b"tQ").replace(
                    b"(K\x04M\x00\x04t", b"(J" + struct.pack("<i", n // 4096) + b"M\x00\x04t")
                assert len(wide) == len(data) + 5
                members.append((info.filename, wide))
            elif info.filename.endswith("/data/0"):
                stream, crc = deflated_zeros(n)
                members.append((info.filename, stream, n, crc))
                storage = info.filename
            else:
                members.append((info.filename, data))
    bomb = tmp_path / "bomb.pt"
    write_zip(bomb, members)
    # The limit: what the process holds once the engine is made, and 1.5 GiB more (PyTorch
    # starts within it and then needs the storage's 2 GiB).
    code = f"""
import resource
from vexa.api import VEXA
vexa = VEXA()
assert vexa.config(target_platform="QZ0300") == 0
held = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmData")) * 1024
resource.setrlimit(resource.RLIMIT_DATA, (held + (3 << 29), resource.RLIM_INFINITY))
try:
    vexa.load_pytorch({str(bomb)!r}, [[1, 1024]])
except ValueError as e:
    print(e)
"""
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(sys.modules["vexa"].__file__)))
    r = subprocess.run(["/usr/bin/python3", "-c", code], env=dict(os.environ, PYTHONPATH=package_root),
                       capture_output=True, text=True, timeout=600)
    if "can't allocate memory" not in r.stdout:
        pytest.skip(f"PyTorch's allocation did not fail under the limit here: {r.stdout[-300:]} {r.stderr[-300:]}")
    said = r.stdout.strip()
    assert said.startswith(
        f"PyTorch cannot load '{bomb}': the model's weights need 2.0 GiB of memory (2147483648 bytes; the storage "
        f"'{storage}' alone 2.0 GiB of float32), which could not be allocated: RuntimeError: "), said
    assert "version" not in said, said


def test_a_file_pytorch_cannot_load_is_one_clear_error(torch_models, capfd):
    with pytest.raises(ValueError, match=re.escape(
            f"PyTorch cannot load '{torch_models / 'broken.pt'}' as TorchScript (torch.jit.load): RuntimeError: "
            "PytorchStreamReader failed reading zip archive: failed finding central directory. Make sure")):
        VEXA().load_pytorch(str(torch_models / "broken.pt"), [[1, 3, 32, 32]])
    err = capfd.readouterr().err
    assert "Traceback" not in err and "updating to the latest version" not in err, err


def fixture_classes():
    spec = importlib.util.spec_from_file_location("make_torch_fixtures", FIXTURES)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def built_outputs(load, feed, dataset=None):
    """The simulator's outputs of the model `load` puts on a new engine, built float or,
    with a dataset, w8a8."""
    vexa = VEXA()
    assert vexa.config(target_platform="QZ0300") == 0
    assert load(vexa) == 0
    assert vexa.build(do_quantization=dataset is not None, dataset=dataset) == 0
    assert vexa.init_runtime() == 0
    outputs = vexa.inference(feed, data_format="nchw")
    vexa.release()
    return outputs


# Token ids (typed by the Embedding that reads them), a list output and a dict output: the
# TorchScript file through load_pytorch and torch.onnx.export of the module itself through
# load_onnx give the same outputs, bit for bit, float and w8a8, as near torch as either.
@pytest.mark.parametrize("make, save, shape", [
    ("Text", "trace", (1, 7)),
    ("Text", "script", (1, 7)),
    ("Heads", "script", (1, 3, 8, 8)),
    ("DictHeads", "trace", (1, 3, 8, 8)),
], ids=["token ids, traced", "token ids, scripted", "list output", "dict output"])
def test_a_module_through_load_pytorch_gives_what_its_onnx_route_gives(tmp_path, make, save, shape):
    import torch

    torch.manual_seed(0)
    module = getattr(fixture_classes(), make)().eval()
    rng = np.random.default_rng(0)
    ids = make == "Text"
    data = rng.integers(0, 50, shape) if ids else rng.random(shape, dtype=np.float32)
    example = torch.zeros(shape, dtype=torch.long) if ids else torch.rand(shape)
    pt, onnx_file = tmp_path / "m.pt", tmp_path / "m.onnx"
    (torch.jit.trace(module, example, strict=False) if save == "trace" else torch.jit.script(module)).save(str(pt))
    torch.onnx.export(module, (example,), str(onnx_file), opset_version=17)
    np.save(tmp_path / "sample.npy", data)
    (tmp_path / "dataset.txt").write_text(f"{tmp_path / 'sample.npy'}\n")
    with torch.no_grad():
        want = module(torch.from_numpy(data))
    want = list(want.values()) if isinstance(want, dict) else want if isinstance(want, list) else [want]
    for dataset, near in ((None, 0.9999), (str(tmp_path / "dataset.txt"), 0.999)):
        ours = built_outputs(lambda v: v.load_pytorch(str(pt), [list(shape)]), [data], dataset)
        route = built_outputs(lambda v: v.load_onnx(str(onnx_file)), [data], dataset)
        assert len(ours) == len(route) == len(want)
        for a, b, t in zip(ours, route, want):
            assert np.array_equal(a, b)
            assert cosine(a, t.numpy()) >= near


def test_a_module_of_torchs_default_qat_setting_builds_as_torch_computes(torch_models):
    """Its fused observer and fake quantisation, with a reduced activation range and weights
    per channel, becomes the quantisation the device computes."""
    import torch

    x = np.random.default_rng(1).random((1, 3, 8, 8), dtype=np.float32)
    ours = built_outputs(lambda v: v.load_pytorch(str(torch_models / "qat_default.pt"), [[1, 3, 8, 8]]), [x], None)
    with torch.no_grad():
        want = torch.jit.load(str(torch_models / "qat_default.pt"))(torch.from_numpy(x)).numpy()
    assert cosine(ours[0], want) >= 0.9999


def test_darknet_loader(tmp_path):
    cfg, weights = tmp_path / "net.cfg", tmp_path / "net.weights"
    cfg.write_text(DARKNET_CFG)
    darknet_weights(weights)
    vexa = debug_engine()
    assert vexa.load_darknet(darknet_model=str(cfg), darknet_weight=str(weights)) == 0
    assert vexa.ori_outputs[0].shape == (1, 3)
    assert abs(float(vexa.ori_outputs[0].sum()) - 1.0) < 1e-5


def test_a_darknet_input_beyond_one_tensor_is_refused_at_the_build_naming_it(tmp_path):
    """The build's constant folding makes the input's data: refused before they are made."""
    cfg, weights = tmp_path / "net.cfg", tmp_path / "net.weights"
    cfg.write_text(DARKNET_CFG[:DARKNET_CFG.index("[maxpool]")].replace("width=8", "width=65536")
                   .replace("height=8", "height=65536"))
    with open(weights, "wb") as f:
        f.write(struct.pack("<3iQ", 0, 2, 0, 0))
        f.write(np.ones(4 * 4 + 4 * 3 * 9, "<f4").tobytes())
    vexa = VEXA()
    assert vexa.config(target_platform="QZ0300") == 0
    assert vexa.load_darknet(darknet_model=str(cfg), darknet_weight=str(weights)) == 0
    with pytest.raises(ValueError, match=re.escape(
            "The model input '000_net' of shape (1, 3, 65536, 65536) would take 51539607552 bytes of float32 data, "
            "more than the 4294967296 bytes of one tensor!")):
        vexa.build(do_quantization=False)


def write_darknet_weights(cfg, path, seed=0):
    """Random weights of every layer of the configuration `cfg`, in Darknet's layout, scaled to keep
    the activations of a deep network in range."""
    sections = []
    for line in cfg.splitlines():
        line = line.strip()
        if line.startswith("["):
            sections.append((line.strip("[]"), {}))
        elif line and line[0] not in "#;":
            key, value = line.split("=", 1)
            sections[-1][1][key.strip()] = value.strip()
    rng = np.random.default_rng(seed)
    channels, c = [], int(sections[0][1]["channels"])
    with open(path, "wb") as f:
        f.write(struct.pack("<3iQ", 0, 2, 0, 0))
        for kind, options in sections[1:]:
            if kind == "convolutional":
                n, fan_in = int(options["filters"]), c // int(options.get("groups", 1)) * int(options["size"]) ** 2
                blobs = [rng.uniform(-0.1, 0.1, n)]
                if options.get("batch_normalize") == "1":  # scales, rolling means and variances
                    blobs += [rng.uniform(0.5, 1.5, n), rng.uniform(-0.1, 0.1, n), rng.uniform(0.5, 2.0, n)]
                r = np.sqrt(6 / fan_in)
                for b in blobs + [rng.uniform(-r, r, n * fan_in)]:
                    f.write(b.astype("<f4").tobytes())
                c = n
            elif kind == "route":
                layers = [int(x) for x in options["layers"].split(",")]
                c = sum(channels[i] for i in layers) // int(options.get("groups", 1))
            channels.append(c)


def darknet_file(name):
    """The published configuration `name` with random weights: the engine's load call."""
    def load(vexa, folder):
        cfg = os.path.join(DATA, f"{name}.cfg")
        with open(cfg) as f:
            write_darknet_weights(f.read(), folder / f"{name}.weights")
        return vexa.load_darknet(darknet_model=cfg, darknet_weight=str(folder / f"{name}.weights"))
    return load


def caffe_file(name, cut=None):
    """The deploy file `name` (without the layer `cut`) on the converter's seeded weights."""
    def load(vexa, folder):
        with open(os.path.join(DATA, f"{name}.prototxt")) as f:
            text = f.read()
        if cut:  # the layer's whole block, as a user takes it out
            start = text.index("layer {\n  name: \"" + cut + "\"")
            text = text[:start] + text[text.index("\n}\n", start) + 3:]
        (folder / f"{name}.prototxt").write_text(text)
        return vexa.load_caffe(caffe_model=str(folder / f"{name}.prototxt"), caffe_blobs=None)
    return load


# Each file with its graph outputs: for Darknet the map each [yolo] head reads, in the file's order
# (the reference: OpenCV's Darknet reader); for the SSD file, cut before its DetectionOutput, the
# boxes' offsets and the class scores (without weights the converted graph is its own reference;
# the caffe tests compare the same files with OpenCV).
PUBLISHED = [
    ("yolov3-tiny", darknet_file("yolov3-tiny"), [("016_convolutional", (1, 255, 13, 13)),
                                                  ("023_convolutional", (1, 255, 26, 26))]),
    ("yolov4-tiny", darknet_file("yolov4-tiny"), [("030_convolutional", (1, 255, 13, 13)),
                                                  ("037_convolutional", (1, 255, 26, 26))]),
    ("fcn32s", caffe_file("fcn32s-deploy"), [("score", (1, 21, 64, 64))]),
    ("ssd-cut", caffe_file("ssd-deploy", cut="detection_out"), [("mbox_loc", (1, 2592)),
                                                                ("mbox_conf_flatten", (1, 13608))]),
]


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("load, outputs", [row[1:] for row in PUBLISHED], ids=[row[0] for row in PUBLISHED])
def test_a_published_file_converts_against_its_reference(load, outputs, tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    rng = np.random.default_rng(1)
    shape = None
    results = {}
    for quantised in (False, True):
        vexa = debug_engine()
        assert load(vexa, tmp_path) == 0
        assert [(n, r["shape"]) for n, r in vexa.inputs_meta["attrs"].items() if r["is_output"]] == \
            [(n, list(s)) for n, s in outputs]
        (feed,) = vexa.input_feed.values()
        if shape is None:
            shape = feed.shape
            samples = [rng.uniform(-1, 1, shape).astype(np.float32) for _ in range(5)]
            for i, a in enumerate(samples[:4]):
                np.save(tmp_path / f"s{i}.npy", a)
            (tmp_path / "dataset.txt").write_text("".join(f"s{i}.npy\n" for i in range(4)))
        assert vexa.build(do_quantization=quantised, dataset=str(tmp_path / "dataset.txt")) == 0
        assert vexa.init_runtime() == 0
        if not quantised:
            for ours, ref in zip(vexa.inference(inputs=[feed], data_format="nchw"), vexa.ori_outputs):
                assert cosine(ours, ref) >= 0.9999
        results[quantised] = vexa.inference(inputs=[samples[4]], data_format="nchw")
        if quantised:
            assert vexa.init_runtime(target="qz0300") == 0
            for s, b in zip(results[True], vexa.inference(inputs=[samples[4]], data_format="nchw")):
                np.testing.assert_array_equal(b, s)
        vexa.release()
    for w8a8, fp in zip(results[True], results[False]):
        assert cosine(w8a8, fp) >= 0.999


def test_an_ssd_deploy_file_is_refused_at_its_detection_output_naming_the_cut(tmp_path):
    """Its PriorBox layers and their Concat are removed; the DetectionOutput, which decodes the boxes,
    is refused naming the blobs that are the outputs once it is taken out."""
    with pytest.raises(ValueError, match=re.escape(
            "Layer 'detection_out' of type 'DetectionOutput' does not convert: it decodes and selects the boxes "
            "after the network's head. Remove it from the prototxt to cut the network before it: 'mbox_loc' and "
            "'mbox_conf_flatten' are then the model's outputs, which your own code decodes with the boxes of the "
            "PriorBox layers")):
        caffe_file("ssd-deploy")(debug_engine(), tmp_path)


def test_caffe_loader(tmp_path):
    proto = tmp_path / "net.prototxt"
    proto.write_text(CAFFE_PROTOTXT)
    vexa = debug_engine()
    assert vexa.load_caffe(caffe_model=str(proto), caffe_blobs=None, input_name=None) == 0
    assert list(vexa.input_feed) == ["data"]
    assert vexa.ori_outputs[0].shape == (1, 4, 6, 6)


@pytest.mark.parametrize("call, missing", [
    (lambda v, d: v.load_pytorch(os.path.join(d, "none.pt"), [[1, 3, 8, 8]]), "none.pt"),
    (lambda v, d: v.load_darknet(os.path.join(d, "none.cfg"), os.path.join(d, "none.weights")), "none.cfg"),
    (lambda v, d: v.load_caffe(os.path.join(d, "none.prototxt")), "none.prototxt"),
])
def test_missing_file_raises_naming_it(tmp_path, call, missing):
    with pytest.raises(ValueError, match=missing):
        call(debug_engine(), str(tmp_path))


def test_caffe_weights_that_name_no_file_are_refused_none_warns(tmp_path, capfd):
    proto = tmp_path / "net.prototxt"
    proto.write_text(CAFFE_PROTOTXT)
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    # A typo in the weights' path would otherwise build on random weights.
    with pytest.raises(ValueError, match=r"Blobs file '.*m-ok.cafemodel' not exists!"):
        vexa.load_caffe(caffe_model=str(proto), caffe_blobs=str(tmp_path / "m-ok.cafemodel"))
    assert vexa.load_caffe(caffe_model=str(proto), caffe_blobs=None) == 0
    assert "Blobs file None not exists! Generate random blobs! The model's outputs mean nothing" \
        in capfd.readouterr().err


def test_help_shows_the_parameters():
    for name, params in (("load_pytorch", ("model", "input_size_list")),
                         ("load_darknet", ("darknet_model", "darknet_weight")),
                         ("load_caffe", ("caffe_model", "caffe_blobs", "input_name")),
                         ("load_tensorflow", ("tf_pb", "inputs", "input_size_list", "outputs", "input_is_nchw")),
                         ("load_tflite", ("tflite_model", "input_is_nchw")),
                         ("load_mxnet", ("symbol", "params", "input_size_list")),
                         ("tf_ver_check", ("tflite",))):
        doc = getattr(VEXA, name).__doc__
        for p in params:
            assert p in doc


def test_tensorflow_loaders_without_tensorflow(tmp_path, capfd):
    vexa = debug_engine()
    pb = tmp_path / "model.pb"
    pb.write_bytes(b"")
    assert vexa.tf_ver_check(tflite=True) == -1
    capfd.readouterr()
    # Each loader: one error line naming what is missing and the way to an ONNX model.
    assert vexa.load_tensorflow(tf_pb=str(pb), inputs=["input"], input_size_list=[[1, 8, 8, 3]],
                                outputs=["output"]) == -1
    assert vexa.load_tflite(tflite_model=str(tmp_path / "none.tflite")) == -1
    said = [line for line in capfd.readouterr().err.splitlines() if line[:2] in ("E ", "W ")]
    assert len(said) == 2, said
    ways = ("--graphdef model.pb", "--tflite model.tflite")
    for line, call, way in zip(said, ("load_tensorflow", "load_tflite"), ways):
        assert line.startswith(f"E {call}: TensorFlow cannot be imported by /usr/bin/python3 (")
        assert f"{call} needs it and its ONNX converter tf2onnx, which are not installed with the toolkit" in line
        assert f"(python3 -m tf2onnx.convert {way} " in line and line.endswith("and load that with load_onnx!")


def test_mxnet_loader_refuses_absent_shapes_and_has_no_converter(tmp_path):
    vexa = debug_engine()
    symbol, params = tmp_path / "net.json", tmp_path / "net.params"
    symbol.write_text("{}")
    params.write_bytes(b"")
    with pytest.raises(ValueError, match="input_size_list should not be empty."):
        vexa.load_mxnet(symbol=str(symbol), params=str(params), input_size_list=None)
    # The error says what importing the converter gave, not a guess.
    with pytest.raises(ValueError, match=r"MXNet converter .* is not available on this host: \S*python3 cannot import "
                                         r"mxnet.onnx \(ModuleNotFoundError\(\"No module named 'mxnet'\"\)\)"):
        vexa.load_mxnet(symbol=str(symbol), params=str(params), input_size_list=[[1, 3, 8, 8]])
