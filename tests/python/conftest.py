"""What every Python test runs with, and the fixtures they share."""
import os
import shutil

import onnx
import pytest
from onnx import TensorProto, helper

# A pass list naming a rule that no table holds is an error in the tests, not a warning.
os.environ.setdefault('VEXA_STRICT_PASSES', '1')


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
