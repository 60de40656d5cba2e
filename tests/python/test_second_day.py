"""What a new user meets on the second day: export_vexa never writes over the files the engine
read, config refuses complex means and deviations naming the key, the input and the channel,
inference takes the element types its help lists and refuses any other with an error line and
None, and clients on one virtual board at once each get their results."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from test_runtime_calls import EXAMPLES, LINUX_X86
import vexa as vexa_package
from vexa.api import VEXA

DATASET = os.path.join(EXAMPLES, "dataset", "dataset.txt")
SMALL_CNN = os.path.join(EXAMPLES, "model", "small_cnn.onnx")


def copied_example(tmp_path):
    """The example model and its calibration list, copied into tmp_path."""
    model = tmp_path / "mine.onnx"
    model.write_bytes(open(SMALL_CNN, "rb").read())
    for name in os.listdir(os.path.dirname(DATASET)):
        (tmp_path / name).write_bytes(open(os.path.join(os.path.dirname(DATASET), name), "rb").read())
    return str(model), str(tmp_path / "dataset.txt")


# ---- hybrid step 2 again on one engine -------------------------------------------------------

def test_step2_again_on_one_engine_gives_a_fresh_engines_device_model(tmp_path):
    vexa = VEXA()
    vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    vexa.load_onnx(model=SMALL_CNN)
    assert vexa.hybrid_quantization_step1(dataset=DATASET, output_path=str(tmp_path)) == 0
    files = [str(tmp_path / f"small_cnn.{suffix}") for suffix in ("model", "data")]
    unedited = (tmp_path / "small_cnn.quantization.cfg").read_text()
    tail = ["gap_2conv0_out", "gap", "logits_uxMatMul_out", "logits_int8"]  # the README's edit
    edited = unedited.replace("custom_quantize_layers: {}",
                              "custom_quantize_layers:" + "".join(f"\n    {t}: float16" for t in tail))
    assert edited != unedited
    for k, text in enumerate([edited, unedited, edited]):
        cfg = tmp_path / f"edit{k}.cfg"
        cfg.write_text(text)
        fresh = VEXA()
        for engine, name in ((vexa, "again"), (fresh, "fresh")):
            assert engine.hybrid_quantization_step2(*files, str(cfg)) == 0, (k, name)
            assert engine.export_vexa(str(tmp_path / f"{name}{k}.vexa")) == 0
        assert (tmp_path / f"again{k}.vexa").read_bytes() == (tmp_path / f"fresh{k}.vexa").read_bytes(), k
        fresh.release()
    vexa.release()


# ---- an engine released, configured and loaded again ------------------------------------------

def built_and_run(vexa, tmp_path, name, configure=True):
    """Configures (unless `configure` is false) and loads the example, builds it w8a8, exports
    it and runs it once on the simulator: the device model's bytes and the output."""
    if configure:
        assert vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
    assert vexa.load_onnx(model=SMALL_CNN) == 0
    assert vexa.build(do_quantization=True, dataset=DATASET) == 0
    assert vexa.export_vexa(str(tmp_path / f"{name}.vexa")) == 0
    assert vexa.init_runtime() == 0
    x = np.random.default_rng(4).integers(0, 256, (1, 32, 32, 3)).astype(np.float32)
    return (tmp_path / f"{name}.vexa").read_bytes(), vexa.inference([x])[0]


@pytest.mark.parametrize("before", ["loaded", "built, exported and run"])
@pytest.mark.parametrize("configure", [True, False], ids=["config and load", "load alone"])
def test_a_released_engine_configured_and_loaded_again_is_a_fresh_one(tmp_path, before, configure):
    vexa = VEXA()
    if before == "loaded":
        vexa.config(target_platform="qz0400" if configure else "qz0300", mean_values=[[0, 0, 0]],
                    std_values=[[255, 255, 255]])
        assert vexa.load_onnx(model=SMALL_CNN) == 0
    else:
        built_and_run(vexa, tmp_path, "first")
    vexa.release()
    again = built_and_run(vexa, tmp_path, "again", configure)
    fresh = VEXA()
    want = built_and_run(fresh, tmp_path, "fresh")
    assert again[0] == want[0]
    np.testing.assert_array_equal(again[1], want[1])
    for engine in (vexa, fresh):
        engine.release()


# ---- export_vexa writes over none of the engine's own files ---------------------------------

def test_export_refuses_the_loaded_model_and_the_calibration_list(tmp_path, capfd):
    model, dataset = copied_example(tmp_path)
    os.symlink(model, tmp_path / "link.onnx")
    picture, array = str(tmp_path / "image_0.png"), str(tmp_path / "sample.npy")
    os.symlink(picture, tmp_path / "picture.vexa")
    np.save(array, np.zeros((1, 3, 32, 32), np.float32))
    with open(dataset, "a") as f:
        f.write("sample.npy\n")
    vexa = VEXA()
    vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    assert vexa.load_onnx(model=model) == 0
    assert vexa.build(do_quantization=True, dataset=dataset) == 0
    kept = {p: open(p, "rb").read() for p in (model, dataset, picture, array)}
    for target, what, named in [(model, "the model file", model),
                                (str(tmp_path / "link.onnx"), "the model file", model),
                                (dataset, "the calibration list", dataset),
                                (picture, "the calibration picture", picture),
                                (str(tmp_path / "picture.vexa"), "the calibration picture", picture),
                                (array, "the calibration array", array)]:
        capfd.readouterr()
        with pytest.raises(ValueError, match=f"export_vexa would write '{target}', which is {what} '{named}' this "
                                             "engine read: please choose another path!"):
            vexa.export_vexa(target)
        assert "E export_vexa: export_vexa would write" in capfd.readouterr().err
    for path, data in kept.items():
        assert open(path, "rb").read() == data
    assert vexa.export_vexa(str(tmp_path / "mine.vexa")) == 0
    vexa.release()


# ---- config names what it cannot take ------------------------------------------------------

@pytest.mark.parametrize("key, value, shown, item, channel, model_input", [
    ("mean_values", [[0, 1j, 0]], "[[0, 1j, 0]]", "the complex number 1j", 1, 0),
    ("std_values", [255, 255, 2 + 0j], "[255, 255, (2+0j)]", "the complex number (2+0j)", 2, 0),
    ("mean_values", [[0.0], [np.complex64(1)]], "[[0.0], [(1+0j)]]", "the complex number (1+0j)", 0, 1),
    ("std_values", [[1.0, float("nan")]], "[[1.0, nan]]", "nan", 1, 0),
    ("mean_values", np.array([[0.0, -np.inf]]), "[[0.0, -inf]]", "-inf", 1, 0),
])
def test_config_refuses_complex_and_non_finite_values_naming_where(capfd, key, value, shown, item, channel,
                                                                  model_input):
    message = (f"config: {key} {shown} holds {item} for channel {channel} of input {model_input}; each value must "
               "be a finite number!")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        VEXA().config(target_platform="qz0300", **{key: value})
    assert message in capfd.readouterr().err  # the error line


# ---- inference takes what its help lists ---------------------------------------------------

TAKEN = ["float32", "float16", "float64", "uint8", "int8", "uint16", "int16", "uint32", "int32", "int64", "bool"]
REFUSED = ["uint64", "float128", "complex64", "complex128", "object", "str"]


def test_inference_takes_the_listed_types_and_refuses_others_with_an_error_line(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_ROOT", str(tmp_path / "board"))
    monkeypatch.setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300")
    vexa = VEXA()
    vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    vexa.load_onnx(model=SMALL_CNN)
    assert vexa.build(do_quantization=True, dataset=DATASET) == 0
    doc = vexa.inference.__doc__
    for name in TAKEN:
        assert name in doc
    x = np.random.default_rng(3).integers(0, 100, (1, 32, 32, 3))
    for target in [None, "qz0300"] if LINUX_X86 else [None]:
        assert vexa.init_runtime(target=target) == 0
        reference = vexa.inference([x.astype(np.float32)])[0]
        for name in TAKEN:
            out = vexa.inference([x.astype(name)])
            assert out is not None and out[0].shape == (1, 10), name
            if name not in ("bool", "int8", "float16"):  # the others hold x's values exactly
                np.testing.assert_array_equal(out[0], reference, err_msg=name)
        for name in REFUSED:
            capfd.readouterr()
            assert vexa.inference([x.astype(name)]) is None, name
            err = capfd.readouterr().err
            assert f"E inference: Unsupport inputs[0].dtype: {np.dtype(name).name}" in err, (name, err)
            assert "version" not in err  # one line: no raise
        # A list entry that is no array and has no value of its own is refused as no array.
        assert vexa.inference([{1j: 0}]) is None
        assert "E inference: Type of inputs[0] is not np.ndarray!" in capfd.readouterr().err
    vexa.release()


# ---- clients on one virtual board at once ----------------------------------------------------

CLIENT = textwrap.dedent("""
    import sys
    import numpy as np
    from vexa.api import VEXA
    vexa = VEXA()
    vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    vexa.load_onnx(model=sys.argv[1])
    assert vexa.build(do_quantization=False) == 0
    x = np.random.default_rng(int(sys.argv[2])).integers(0, 256, (1, 32, 32, 3)).astype(np.float32)
    assert vexa.init_runtime() == 0
    want = vexa.inference([x])[0]
    for _ in range(6):
        assert vexa.init_runtime(target="qz0400") == 0
        np.testing.assert_array_equal(vexa.inference([x])[0], want)
    vexa.release()
    print("client done")
""")


@pytest.mark.skipif(not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts")
@pytest.mark.parametrize("clients", [2, 4])
def test_clients_on_one_virtual_board_at_once_each_get_their_results(tmp_path, clients):
    # One user, one HOME: every client's board is the default one below it.
    env = {k: v for k, v in os.environ.items() if not k.startswith("VEXA_VIRTUAL_BOARD_")}
    env["HOME"] = str(tmp_path)
    env.pop("XDG_CACHE_HOME", None)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(vexa_package.__file__)))
    runs = [subprocess.Popen([sys.executable, "-c", CLIENT, SMALL_CNN, str(k)], cwd=tmp_path, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for k in range(clients)]
    for k, run in enumerate(runs):
        out, err = run.communicate()
        assert run.returncode == 0 and "client done" in out, f"client {k}:\n{err[-3000:]}"
