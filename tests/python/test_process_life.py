"""A service's process life: a fork with and without a call running on another thread, a
forked child's release and exit, an exit beside daemon threads inside calls, SIGTERM and
kill -9 during an export and a demo, and kill -9 during load_pytorch's conversion. Each runs in a process of its own, with a TMPDIR of its
own and a bounded time, so that a child that would wait for ever fails the test."""

import json
import os
import select
import signal
import subprocess
import sys
import textwrap

import pytest

from test_runtime_calls import EXAMPLES, LINUX_X86
import vexa as vexa_package

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(vexa_package.__file__)))
MODEL = os.path.join(EXAMPLES, "model", "small_cnn.onnx")
DATASET = os.path.join(EXAMPLES, "dataset", "dataset.txt")
IMAGE = os.path.join(EXAMPLES, "dataset", "image_0.png")

# What every script starts with: the example built for the virtual board's chip, with its
# Relus served by a user operator whose compute waits, on the thread that armed it, until
# the test lets it go.
PRELUDE = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import numpy as np
    import onnx
    from vexa import _vexa
    from vexa.api import VEXA
    MODEL, DATASET, IMAGE, OUT = sys.argv[1:5]
    ARGS = sys.argv[5:]

    class cstGateRelu:
        op_type = "cstGateRelu"
        armed = None  # the thread whose compute waits
        inside, go = threading.Event(), threading.Event()

        def shape_infer(self, node, in_shapes, in_dtypes):
            return in_shapes, in_dtypes

        def compute(self, node, inputs):
            if cstGateRelu.armed == threading.get_ident():
                cstGateRelu.inside.set()
                cstGateRelu.go.wait()
            return [np.maximum(inputs[0], 0)]

    def gated_model():
        model = onnx.load(MODEL)
        for node in model.graph.node:
            if node.op_type == "Relu":
                node.op_type = "cstGateRelu"
        path = os.path.join(OUT, "gated.onnx")
        onnx.save(model, path)
        return path

    def engine(model=MODEL, build=True):
        vexa = VEXA()
        assert vexa.config(target_platform="qz0400", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
        assert vexa.load_onnx(model=model) == 0
        if build:
            assert vexa.build(do_quantization=True, dataset=DATASET) == 0
        return vexa

    PICTURE = np.random.default_rng(7).integers(0, 256, (1, 3, 32, 32)).astype(np.float32)

    def outputs(vexa):
        return vexa.inference(inputs=[PICTURE], data_format="nchw")[0]

    def wait_for_child(pid, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "waited for ever"
""")


def run(tmp_path, body, *args, timeout=180):
    """The script PRELUDE + body in a process of its own, with a TMPDIR of its own."""
    out, private_tmp = tmp_path / "out", tmp_path / "tmp"
    out.mkdir(exist_ok=True)
    private_tmp.mkdir(exist_ok=True)
    env = dict(os.environ, TMPDIR=str(private_tmp), PYTHONPATH=PACKAGE)
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body), MODEL, DATASET, IMAGE, str(out),
                           *map(str, args)], env=env, capture_output=True, text=True, timeout=timeout,
                          cwd=tmp_path)


def last_json(run_):
    assert run_.returncode == 0, run_.stderr[-3000:]
    return json.loads(run_.stdout.strip().splitlines()[-1])


def own_start():
    """This process's start time in clock ticks after boot (field 22 of /proc/self/stat)."""
    with open("/proc/self/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


# ---- a fork with and without a call running on another thread --------------------------------

FORK = """
    running = ARGS[0]
    assert VEXA().reg_plugin_op(cstGateRelu) == 0
    model = gated_model()
    first = engine(model)
    assert first.init_runtime() == 0
    reference = outputs(first)
    vexa = engine(model, build=running != "build")
    if running != "build":
        assert vexa.init_runtime() == 0
    worker = None
    if running != "none":
        # A call of another thread holds the engine at the fork, inside its user operator.
        def call():
            cstGateRelu.armed = threading.get_ident()
            if running == "build":
                vexa.build(do_quantization=True, dataset=DATASET)
            else:
                outputs(vexa)
        worker = threading.Thread(target=call)
        worker.start()
        assert cstGateRelu.inside.wait(60)
    pid = os.fork()
    if pid == 0:
        seen = {}
        try:
            seen["same"] = bool(np.array_equal(outputs(vexa), reference))
        except ValueError as e:
            seen["refused"] = str(e)
        # A new engine serves the child whatever ran at the fork.
        fresh = engine(model)
        assert fresh.init_runtime() == 0
        seen["new engine same"] = bool(np.array_equal(outputs(fresh), reference))
        os.write(1, (json.dumps(seen) + "\\n").encode())
        os._exit(0)
    code = wait_for_child(pid)
    cstGateRelu.go.set()
    if worker:
        worker.join()
    assert code == 0, code
    if running == "build":
        assert vexa.init_runtime() == 0
    print(json.dumps({"parent same": bool(np.array_equal(outputs(vexa), reference))}))
"""


@pytest.mark.parametrize("running", ["none", "inference", "build"])
def test_a_forked_child_gets_the_outputs_or_a_refusal_naming_the_running_call(tmp_path, running):
    run_ = run(tmp_path, FORK, running)
    lines = [json.loads(line) for line in run_.stdout.strip().splitlines()[-2:]]
    assert run_.returncode == 0, run_.stderr[-3000:]
    child, parent = lines
    assert parent == {"parent same": True}
    assert child.pop("new engine same") is True
    if running == "none":  # the parent's outputs bit for bit
        assert child == {"same": True}
    else:
        assert child["refused"].startswith(
            f"inference was called on an engine whose {running} was running on another thread when this process "
            "was forked from process"), child
        assert "Make a new engine in this process, or fork while no call runs on the engine!" in child["refused"]


# ---- a forked child's release and exit leave the parent's engine whole -----------------------

CHILD_ENDS = """
    vexa = engine()
    pid = os.fork()
    if pid == 0:
        if ARGS[0] == "release":
            vexa.release()
        sys.exit(0)  # the interpreter's end destroys the child's copy of the engine
    assert wait_for_child(pid) == 0
    print(json.dumps([vexa.export_vexa(os.path.join(OUT, "m.vexa")),
                      vexa.accuracy_analysis(inputs=[IMAGE], output_dir=os.path.join(OUT, "analysis"))]))
"""


@pytest.mark.parametrize("how", ["release", "exit"])
def test_a_forked_childs_end_leaves_the_parents_engine_whole(tmp_path, how):
    assert last_json(run(tmp_path, CHILD_ENDS, how)) == [0, 0]
    assert (tmp_path / "out" / "m.vexa").stat().st_size > 0
    assert not list((tmp_path / "tmp").iterdir())  # the parent's folder went with the parent


# ---- a forked child keeps its engine when its parent ends first ------------------------------

# The parent builds, opens the simulator and forks, then ends as ARGS[0] says; once it is gone
# (reaped) and another process's engine has swept TMPDIR, the child uses the engine it inherited.
PARENT_ENDS = """
    import subprocess
    how = ARGS[0]
    told_r, told_w = os.pipe()  # the child's answer, closed at its end
    go_r, go_w = os.pipe()
    parent = os.fork()
    if parent == 0:
        os.close(told_r)
        os.close(go_w)
        vexa = engine()
        assert vexa.init_runtime() == 0
        reference = outputs(vexa)
        if os.fork() == 0:
            os.read(go_r, 1)
            seen = [vexa.export_vexa(os.path.join(OUT, "m.vexa")), vexa.init_runtime(),
                    bool(np.array_equal(outputs(vexa), reference))]
            os.write(told_w, json.dumps(seen).encode())
            sys.exit(0)
        os.close(told_w)
        if how == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        if how == "os._exit":
            os._exit(0)
        sys.exit(0)
    os.close(told_w)
    os.close(go_r)
    ended = wait_for_child(parent)
    subprocess.run([sys.executable, "-c", "from vexa.api import VEXA; VEXA()"], check=True)
    os.write(go_w, b"g")
    told = b""
    while chunk := os.read(told_r, 4096):
        told += chunk
    print(json.dumps([ended, json.loads(told)]))
"""


@pytest.mark.parametrize("how", ["exit", "kill", "os._exit"])
def test_a_forked_child_keeps_its_engine_when_its_parent_ends_first(tmp_path, how):
    ended, child = last_json(run(tmp_path, PARENT_ENDS, how))
    assert ended == {"exit": 0, "kill": -signal.SIGKILL, "os._exit": 0}[how]
    assert child == [0, 0, True]  # export_vexa, init_runtime, the parent's outputs
    assert (tmp_path / "out" / "m.vexa").stat().st_size > 0
    assert not list((tmp_path / "tmp").iterdir())  # the folder went with the child that kept it


# ---- an exit beside daemon threads inside calls ----------------------------------------------

EXIT_BESIDE_DAEMONS = """
    where = ARGS[0]
    started = threading.Event()
    def loop():
        while True:
            vexa = engine(build=False)
            started.set()
            vexa.build(do_quantization=True, dataset=DATASET)
            if where == "build":
                vexa.release()
                continue
            assert vexa.init_runtime(target=None if where == "simulator" else "qz0400") == 0
            while True:
                outputs(vexa)
    for _ in range(2):
        threading.Thread(target=loop, daemon=True).start()
    started.wait(60)
    time.sleep(1)
    sys.exit(3)
"""


@pytest.mark.parametrize("where", ["build", "simulator",
                                   pytest.param("board", marks=pytest.mark.skipif(
                                       not LINUX_X86, reason="adb is packaged for Linux x86-64 hosts"))])
def test_an_exit_beside_daemon_threads_inside_calls_ends_as_python_ends_it(tmp_path, where):
    run_ = run(tmp_path, EXIT_BESIDE_DAEMONS, where)
    assert run_.returncode == 3, run_.stderr[-3000:]
    assert "terminate called" not in run_.stderr
    assert not list((tmp_path / "tmp").iterdir())  # the daemons' engine folders went too


# ---- SIGTERM and kill -9 during an export and the demo ---------------------------------------

# The signal comes once the file named `at` is being written beside its target.
STAGED = """
    what, sig = ARGS[0], int(ARGS[1])
    vexa = engine()
    if what == "export":
        _vexa._signal_at_staging("m.vexa", sig)
    else:
        assert vexa.export_vexa(os.path.join(OUT, "m.vexa")) == 0
        _vexa._signal_at_staging("run.sh", sig)
    assert vexa.export_vexa(os.path.join(OUT, "m.vexa")) == 0
    assert vexa.demo_emitter(output_folder=os.path.join(OUT, "demo")) == 0
    print(json.dumps("done"))
"""

NO_SIGNAL = 0


def names(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("what", ["export", "demo"])
def test_a_sigterm_during_an_export_or_the_demo_ends_the_process_with_its_files(tmp_path, what):
    run_ = run(tmp_path, STAGED, what, int(signal.SIGTERM))
    assert run_.returncode == -signal.SIGTERM, run_.stderr[-3000:]
    assert names(tmp_path / "out") == (["m.vexa"] if what == "demo" else [])
    assert not list((tmp_path / "tmp").iterdir())


@pytest.mark.parametrize("what", ["export", "demo"])
def test_what_kill_9_left_goes_with_the_next_engine_and_export_or_demo(tmp_path, what):
    killed = run(tmp_path, STAGED, what, int(signal.SIGKILL))
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    out, private_tmp = tmp_path / "out", tmp_path / "tmp"
    staged = ".m.vexa.tmp-" if what == "export" else ".vexa-demo-"
    left_out = [n for n in names(out) if n.startswith(staged)]
    left_tmp = [n for n in names(private_tmp) if n.startswith("vexa-")]
    assert len(left_out) == 1 and len(left_tmp) == 1, (names(out), names(private_tmp))
    # A living process's temporaries (this test's, by its id and start) and names without an
    # owner stay.
    living = f"{os.getpid()}-{own_start()}"
    kept_out = [f".m.vexa.tmp-{living}-a1B2c3", ".m.vexa.tmp-a1B2c3"]
    kept_tmp = [f"vexa-{living}-a1B2c3", "vexa-a1B2c3"]
    for name in kept_out:
        (out / name).write_text("x")
    for name in kept_tmp:
        (private_tmp / name).mkdir()

    assert last_json(run(tmp_path, STAGED, what, NO_SIGNAL)) == "done"
    assert names(out) == sorted(kept_out + ["demo", "m.vexa"])
    assert names(private_tmp) == sorted(kept_tmp)


# ---- kill -9 while load_pytorch's converter runs ------------------------------------------------

KILLED_DURING_LOAD_PYTORCH = """
    import torch
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU())
    model = os.path.join(OUT, "script.pt")
    torch.jit.trace(net, torch.zeros(1, 3, 8, 8)).save(model)
    # A converter that takes its time: it waits a minute before it starts.
    slow = os.path.join(OUT, "slow")
    os.mkdir(slow)
    with open(os.path.join(slow, "sitecustomize.py"), "w") as f:
        f.write("import sys, time\\nif sys.argv[0].endswith('torch_child.py'):\\n    time.sleep(60)\\n")
    os.environ["PYTHONPATH"] = slow + os.pathsep + os.environ["PYTHONPATH"]

    def kill_when_converting():
        # The converter's process, once it runs: its id for the test, then this process ends.
        while True:
            for pid in os.listdir("/proc"):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        converting = b"torch_child.py" in f.read()
                except (OSError, ValueError):
                    continue
                if ppid == os.getpid() and converting:
                    with open(os.path.join(OUT, "converter"), "w") as f:
                        f.write(pid)
                    os.kill(os.getpid(), signal.SIGKILL)
            time.sleep(0.01)

    threading.Thread(target=kill_when_converting, daemon=True).start()
    vexa = VEXA()
    vexa.config(target_platform="qz0300")
    vexa.load_pytorch(model=model, input_size_list=[[1, 3, 8, 8]])
"""


def test_kill_9_during_load_pytorch_ends_its_converter(tmp_path):
    pytest.importorskip("torch")
    killed = run(tmp_path, KILLED_DURING_LOAD_PYTORCH)
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    converter = int((tmp_path / "out" / "converter").read_text())
    try:
        descriptor = os.pidfd_open(converter)
    except ProcessLookupError:
        return  # ended and collected
    try:
        ended = bool(select.select([descriptor], [], [], 10)[0])
        if not ended:
            os.kill(converter, signal.SIGKILL)
        assert ended, "the converter outlived its caller"
    finally:
        os.close(descriptor)


# ---- a SIGTERM between calls, and a handler of the user's ------------------------------------

SIGTERM_BETWEEN_CALLS = """
    seen = []
    if ARGS[0] == "own handler":
        signal.signal(signal.SIGTERM, lambda sig, frame: seen.append(sig))
    vexa = engine()
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(0.2)
    print(json.dumps([seen, vexa.export_vexa(os.path.join(OUT, "m.vexa"))]))
"""


def test_a_sigterm_between_calls_removes_the_engines_folder_and_leaves_a_handler_of_the_users(tmp_path):
    ended = run(tmp_path, SIGTERM_BETWEEN_CALLS, "default")
    assert ended.returncode == -signal.SIGTERM, ended.stderr[-3000:]
    assert not list((tmp_path / "tmp").iterdir())
    assert last_json(run(tmp_path, SIGTERM_BETWEEN_CALLS, "own handler")) == [[int(signal.SIGTERM)], 0]
