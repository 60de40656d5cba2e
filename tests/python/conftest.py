"""What every Python test runs with, and the fixtures they share."""
import atexit
import os
import shutil
import tempfile

import onnx
import pytest
from onnx import TensorProto, helper

# A pass list naming a rule that no table holds is an error in the tests, not a warning.
os.environ.setdefault('VEXA_STRICT_PASSES', '1')

# Under pytest-xdist the tests run in several processes at once. Each process gets a virtual
# board of its own, as each test gets files of its own: the board's default folder
# (~/.cache/vexa/virtual_board) would be one for all of them. torch's threads (the fitting of
# test models, their exports) take each process's share of the cores instead of all of them
# in every process, where they would wait for each other's cores.
_WORKERS = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
if os.environ.get("PYTEST_XDIST_WORKER") and "VEXA_VIRTUAL_BOARD_ROOT" not in os.environ:
    _BOARD = tempfile.mkdtemp(prefix=f"vexa-board-{os.environ['PYTEST_XDIST_WORKER']}-")
    os.environ["VEXA_VIRTUAL_BOARD_ROOT"] = _BOARD
    atexit.register(shutil.rmtree, _BOARD, ignore_errors=True)
if _WORKERS > 1:
    try:
        import torch
    except ImportError:
        torch = None
    if torch is not None:
        torch.set_num_threads(max(1, len(os.sched_getaffinity(0)) // _WORKERS))


# Tests that share one of their file's own fixtures built once for many tests (scope
# "module") run a dozen at a time in one process, so that the fixture is built once for each
# dozen; each value of a parametrised such fixture is a fixture of its own.
SHARED_FIXTURE_TESTS_PER_PROCESS = 12


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """Under pytest-xdist (--dist loadgroup): the tests that share a fixture of their file go to
    one process in groups (SHARED_FIXTURE_TESTS_PER_PROCESS), the others spread over the
    processes one by one. The groups go first: they are the longest units of work."""
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        return
    groups = {}
    for item in items:
        file = item.nodeid.split("::")[0]
        info = getattr(item, "_fixtureinfo", None)
        chains = info.name2fixturedefs.items() if info is not None else ()
        # The file's own (pytest's tmp_path_factory, say, is one per process anyway).
        shared = sorted(name for name, chain in chains if any(d.scope != "function" and d.baseid == file for d in chain))
        if not shared:
            continue
        indices = item.callspec.indices if hasattr(item, "callspec") else {}
        key = " ".join([file] + [f"{name}[{indices[name]}]" if name in indices else name for name in shared])
        groups.setdefault(key, []).append(item)
    grouped = set()
    for key, members in groups.items():
        for i, item in enumerate(members):
            item.add_marker(pytest.mark.xdist_group(f"{key} #{i // SHARED_FIXTURE_TESTS_PER_PROCESS}"))
            grouped.add(item.nodeid)
    items.sort(key=lambda item: item.nodeid not in grouped)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A passing test's tmp_path is removed once it is torn down (a demo project carries the
    runtime library, hundreds of megabytes in a sanitised build); a failing test's stays."""
    report = (yield).get_result()
    if report.when == "call":
        item.vexa_passed = report.passed
    elif report.when == "teardown" and report.passed and getattr(item, "vexa_passed", False):
        path = getattr(item, "funcargs", {}).get("tmp_path")
        if path is not None:
            shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def relu_model(tmp_path):
    """A one-node model: x [1, 3, 4, 4] -> Relu -> y."""
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"], name="relu")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])])
    path = str(tmp_path / "relu.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    return path
