"""The README and docs/development.md do what they say: every Python snippet runs as it stands
(in one session, in a folder holding the files the README names), every shell command is run
here or by CI, and the figures quoted from a run are those the run prints.

Costs (15-core machine): the README's snippets about 10 s; scripts/convert on a built tree
about 15 s (the dependency check, the configure step, a no-op build and the example); the
commands of docs/development.md that run here a few seconds. Long ones (a second build tree)
are marked `long` and run only with VEXA_LONG_TESTS=1."""

import fcntl
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import onnx
import pytest

import vexa._vexa as core

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(os.environ.get("VEXA_BUILD_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(core.__file__)))))
EXAMPLES = os.path.join(ROOT, "examples")


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf8") as f:
        return f.read()


def blocks(text, lang):
    return re.findall(rf"^```{lang}\n(.*?)^```$", text, re.M | re.S)


def commands(text):
    return [line for block in blocks(text, "sh") for line in block.splitlines() if line.strip()]


def prepare(folder):
    """The folder the README's snippets start in: model.onnx (the bundled model) and dataset.txt with its
    pictures (examples/dataset/), nothing else; the snippets make every other file they read."""
    shutil.copy(os.path.join(EXAMPLES, "model", "small_cnn.onnx"), folder / "model.onnx")
    for name in os.listdir(os.path.join(EXAMPLES, "dataset")):
        shutil.copy(os.path.join(EXAMPLES, "dataset", name), folder / name)


@pytest.mark.skipif(os.path.exists("/usr/bin/adb"), reason="an installed adb takes precedence over the virtual board")
def test_the_readme_snippets_run_as_they_stand(tmp_path, monkeypatch):
    """The snippets one after another in one script of Debian's interpreter, in a folder holding only the
    files the README names."""
    prepare(tmp_path)
    text = read("README.md")
    snippets = blocks(text, "python")
    assert len(snippets) >= 7
    (tmp_path / "snippets.py").write_text("\n".join(snippets))
    env = {k: v for k, v in os.environ.items() if not k.startswith("VEXA_VIRTUAL_BOARD")}
    env.update(PYTHONPATH=os.path.join(BUILD, "python"), VEXA_VIRTUAL_BOARD_ROOT=str(tmp_path / "board"))
    r = subprocess.run(["/usr/bin/python3", "snippets.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=900)
    assert r.returncode == 0, r.stderr[-3000:]
    for name in ("model_float.vexa", "model.vexa", "model_hybrid.vexa"):
        assert (tmp_path / name).read_bytes()[:4] == b"VEXA", name
    assert (tmp_path / "model_hybrid.vexa").read_bytes() != (tmp_path / "model.vexa").read_bytes()
    # The hybrid model's check prints the cosine the README quotes.
    quoted = re.search(r"prints `(cosine [\d.]+ to the float model)`", text).group(1)
    assert quoted in r.stdout.splitlines(), r.stdout
    # The README shows the report's rows, all of them and in order.
    report = (tmp_path / "analysis" / "error_analysis.txt").read_text()
    shown = text[text.index("### Reading `accuracy_analysis`"):text.index("### Hybrid quantisation")]
    rows = re.findall(r"^    (\[\w+\] .*\S)$", shown, re.M)
    assert rows == [row.rstrip() for row in re.findall(r"^\[\w+\] .*$", report, re.M)]
    # The files verbose mode writes are those the README names.
    verbose = text[text.index("### Logs and the files of verbose mode"):text.index("## Limits you meet first")]
    named = re.findall(r"`(check\d\w*\.onnx)`", verbose.split("`verbose=\"debug\"`")[0])
    folder = tmp_path / "verbose"
    folder.mkdir()
    monkeypatch.chdir(folder)
    from vexa.api import VEXA
    vexa = VEXA(verbose=True, log_file="convert.log")
    vexa.config(target_platform="qz0300", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    assert vexa.load_onnx(model=str(tmp_path / "model.onnx")) == 0
    assert vexa.build(do_quantization=False) == 0
    vexa.release()
    found = {p.name for p in folder.glob("check*.onnx")}
    assert found <= set(named) and set(named) - {"check1_fold_constant.onnx"} <= found, (found, named)
    assert (folder / "convert.log").stat().st_size > 0


def test_the_readme_limits_quote_the_messages_the_toolkit_gives(tmp_path):
    text = read("README.md")
    limits = " ".join(text[text.index("## Limits you meet first"):text.index("## Configuration keys")].split())
    from onnx import TensorProto, helper
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)]), str(tmp_path / "m.onnx"))
    from vexa.api import VEXA
    vexa = VEXA()
    vexa.config(target_platform="qz0300")
    with pytest.raises(ValueError) as e:
        vexa.load_onnx(model=str(tmp_path / "m.onnx"))
    assert f'("{e.value}")' in limits


def test_the_readme_says_where_constant_outputs_go(tmp_path, monkeypatch, capfd):
    """A constant output before a computed one: the warning the README quotes, the computed output
    first in the list inference gives, the constant's value in the working folder."""
    text = read("README.md")
    limits = " ".join(text[text.index("## Limits you meet first"):text.index("## Configuration keys")].split())
    from onnx import TensorProto, helper, numpy_helper
    k = np.arange(3, dtype=np.float32)
    graph = helper.make_graph([helper.make_node("Neg", ["k"], ["c"]), helper.make_node("Relu", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("c", TensorProto.FLOAT, [3]),
                               helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [numpy_helper.from_array(k, "k")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "m.onnx"))
    monkeypatch.chdir(tmp_path)
    from vexa.api import VEXA
    vexa = VEXA()
    assert vexa.config(target_platform="qz0300") == 0
    assert vexa.load_onnx(model=str(tmp_path / "m.onnx")) == 0
    capfd.readouterr()
    assert vexa.build(do_quantization=False) == 0
    warned = " ".join(capfd.readouterr().err.split())
    quoted = re.search(r'"(These outputs \[\'c\'\] of model are constants, remove it from VEXA model!)"', limits)
    assert quoted and quoted.group(1) in warned, warned[-2000:]
    assert vexa.init_runtime() == 0
    x = np.random.default_rng(0).standard_normal((1, 3, 4, 4)).astype(np.float32)
    outputs = vexa.inference(inputs=[x], data_format="nchw")
    vexa.release()
    assert len(outputs) == 1 and np.allclose(outputs[0], np.maximum(x, 0), atol=1e-2)
    assert "`<name>.npy`" in limits
    assert np.array_equal(np.load(tmp_path / "c.npy"), -k)


def run_convert(tmp_path, extra=()):
    env = dict(os.environ, VEXA_BUILD_DIR=BUILD)
    return subprocess.run([os.path.join(ROOT, "scripts", "convert"), "--output", str(tmp_path / "small_cnn.vexa"),
                           *extra], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=1200)


@pytest.mark.skipif(not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")), reason="needs the CMake build tree")
def test_scripts_convert_prints_what_the_readme_shows(tmp_path):
    r = run_convert(tmp_path)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = [line for line in r.stdout.splitlines() if line.startswith(("Wrote ", "Output "))]
    assert lines[0] == f"Wrote {tmp_path / 'small_cnn.vexa'}"
    shown = re.search(r"^    (Output 0: .*)$", read("README.md"), re.M).group(1)
    assert lines[1] == shown
    # The options the README lists are the script's.
    r = run_convert(tmp_path, ["--float", "--mean", "0", "--std", "255"])
    assert r.returncode == 0, r.stderr[-3000:]
    usage = subprocess.run([sys.executable, os.path.join(EXAMPLES, "convert.py"), "--help"], capture_output=True,
                           text=True, env=dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python")), check=True)
    options = set(re.findall(r"(--[a-z-]+)", usage.stdout))
    readme = read("README.md")
    said = readme[readme.index("Its options:"):readme.index("`--verbose`") + len("`--verbose`")]
    assert set(re.findall(r"`(--[a-z-]+)", said)) == options - {"--help"}


# ---- the shell commands of the README and of docs/development.md -------------------------------

def ci_runs(command, script=".ci/run"):
    """A command that CI runs as part of the whole suite (this test run is its result): it must
    stand in `script`."""
    def run(tmp_path):
        assert command in read(script), f"{command} is not run by {script}"
    return run


def widest_isa(tmp_path):
    r = subprocess.run([os.path.join(ROOT, "scripts", "test"), "--widest-isa"], capture_output=True, text=True,
                       check=True)
    assert r.stdout.strip() in ("avx512", "avx2", "baseline")


def check_layers(tmp_path):
    r = subprocess.run([os.path.join(ROOT, "scripts", "check-layers")], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def check_emulation(tmp_path):
    r = subprocess.run([os.path.join(ROOT, "scripts", "check-emulation")], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def in_build(argv):
    def run(tmp_path):
        env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"), VEXA_BUILD_DIR=BUILD)
        r = subprocess.run(argv, cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
        return r
    return run


def make_stub(tmp_path):
    r = in_build([sys.executable, "scripts/make-stub"])(tmp_path)
    assert r.stdout == read("python/vexa/_vexa.pyi")


def config_table(tmp_path):
    r = in_build([sys.executable, "scripts/config-table"])(tmp_path)
    assert r.stdout in read("README.md")


def one_python_file(tmp_path):
    in_build(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests/python/test_support.py"])(
        tmp_path)


def ctest_one(tmp_path):
    r = subprocess.run(["ctest", "-R", "^ReportCells\\.", "--output-on-failure"], cwd=BUILD, capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0 and "tests passed" in r.stdout, r.stdout[-2000:]


def width_tests_capped(tmp_path):
    env = dict(os.environ, VEXA_MAX_ISA="avx2")
    r = subprocess.run(["ctest", "-L", "evaluator|rules", "-j", str(os.cpu_count() or 1)], cwd=BUILD, env=env,
                       capture_output=True, text=True, timeout=1800)
    assert r.returncode == 0, r.stdout[-2000:]


def long(command):
    """A command that builds a tree of its own: run only with VEXA_LONG_TESTS=1."""
    def run(tmp_path):
        if os.environ.get("VEXA_LONG_TESTS") != "1":
            pytest.skip(f"long: {command} (set VEXA_LONG_TESTS=1)")
        r = subprocess.run(command, shell=True, cwd=ROOT, capture_output=True, text=True, timeout=7200)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    return run


def plain_tree(argv):
    """A command on the repository's own build/ folder as configured by scripts/test."""
    def run(tmp_path):
        cache = os.path.join(ROOT, "build", "CMakeCache.txt")
        if not os.path.exists(cache) or "VEXA_BUILD_TESTS:BOOL=ON" not in open(cache).read():
            pytest.skip("needs build/ configured with the tests, as scripts/test leaves it")
        # The build tools run without the sanitiser runtimes a sanitised test run preloads.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        env["VEXA_BUILD_DIR"] = os.path.join(ROOT, "build")
        # One such command at a time on build/: CI's plain and sanitised test runs go side by side.
        with open(os.path.join(ROOT, "build", ".readme-commands.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            r = subprocess.run(argv, cwd=ROOT, env=env, capture_output=True, text=True, timeout=1800)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    return run


COMMANDS = {
    # README.md
    "scripts/convert": lambda tmp_path: None,  # test_scripts_convert_prints_what_the_readme_shows
    "scripts/test": ci_runs("scripts/test"),
    # docs/development.md
    "VEXA_SANITIZE=1 scripts/test": ci_runs("VEXA_SANITIZE=1 scripts/test"),
    "scripts/test --widest-isa": widest_isa,
    "scripts/check-layers": check_layers,
    "scripts/check-emulation": check_emulation,
    "PYTHONPATH=build/python scripts/make-stub python/vexa/_vexa.pyi": make_stub,
    "PYTHONPATH=build/python scripts/config-table": config_table,
    "PYTHONPATH=build/python VEXA_BUILD_DIR=build /usr/bin/python3 -m pytest -q tests/python/test_support.py":
        one_python_file,
    "cd build && ctest -R '^ReportCells\\.' --output-on-failure": ctest_one,
    "cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 "
    "-DVEXA_BUILD_TESTS=ON -DVEXA_BUILD_BENCH=ON": plain_tree(
        ["cmake", "-G", "Ninja", "-S", ".", "-B", "build", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DPython3_EXECUTABLE=/usr/bin/python3", "-DVEXA_BUILD_TESTS=ON", "-DVEXA_BUILD_BENCH=ON"]),
    "cmake --build build --target test_simulator vexa_python": plain_tree(
        ["cmake", "--build", "build", "--target", "test_simulator", "vexa_python"]),
    "cd build && VEXA_MAX_ISA=avx2 ctest -L 'evaluator|rules' -j $(nproc)": width_tests_capped,
    "scripts/fuzz --smoke": ci_runs('"$root/scripts/fuzz" --smoke', "scripts/test"),
    "scripts/fuzz-rules --ci": ci_runs('"$root/scripts/fuzz-rules" --ci', "scripts/test"),
    "scripts/onnx-sweep": long("scripts/onnx-sweep"),
    "scripts/onnx-sweep --op Conv --seconds 10": plain_tree(["scripts/onnx-sweep", "--op", "Conv", "--seconds", "10"]),
    "scripts/fuzz-rules --minutes 60 --seed 7": long("scripts/fuzz-rules --minutes 60 --seed 7"),
    "scripts/fuzz-rules --row fuse_two_reshape": plain_tree(["scripts/fuzz-rules", "--row", "fuse_two_reshape"]),
    "cmake -S . -B build-emu512 -G Ninja -DVEXA_EMULATE_AVX512=ON -DVEXA_BUILD_TESTS=ON && "
    "cmake --build build-emu512 --target vexa_width_tests":
        long("cmake -S . -B build-emu512 -G Ninja -DVEXA_EMULATE_AVX512=ON -DVEXA_BUILD_TESTS=ON && "
             "cmake --build build-emu512 --target vexa_width_tests"),
}


def test_every_shell_command_of_the_pages_is_run_by_a_test():
    listed = commands(read("README.md")) + commands(read("docs/development.md"))
    assert sorted(set(listed)) == sorted(COMMANDS), "a command of the pages has no test here, or a test no command"


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_the_command_runs(command, tmp_path):
    if command == "cd build && VEXA_MAX_ISA=avx2 ctest -L 'evaluator|rules' -j $(nproc)" and \
            os.environ.get("VEXA_LONG_TESTS") != "1":
        pytest.skip("long: the width-dependent tests again (scripts/test runs them so on an AVX-512 machine)")
    COMMANDS[command](tmp_path)


def test_the_development_page_snippets_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for k, code in enumerate(blocks(read("docs/development.md"), "python")):
        exec(compile(code, f"docs/development.md, Python snippet {k + 1}", "exec"), {})


def test_the_readme_stays_a_page_for_users():
    text = read("README.md")
    assert len(text.splitlines()) <= 373
    order = ["## The two commands", "## Converting your own model", "### A float model", "### A quantised model",
             "### Running it on the simulator and on the board", "### Reading `accuracy_analysis`",
             "### Hybrid quantisation", "## Limits you meet first", "## Configuration keys",
             "## What it does not do"]
    assert [text.index(h) for h in order] == sorted(text.index(h) for h in order)
    assert "qz0400" not in "".join(blocks(text, "python"))  # the snippets use the example's chip
    assert np.all([os.path.exists(os.path.join(ROOT, p)) for p in ("docs/development.md", "bench/README.md")])
