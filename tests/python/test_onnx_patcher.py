"""The ONNX input/output editor from Python: a model made with onnx's helpers, edited and
checked with ONNX's full check; the refusals as ValueError."""

import inspect

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from vexa.utils import onnx_patcher
from vexa.utils.onnx_patcher import onnx_edit


def small_model(path):
    """x [N, 3, 4, 5] -> Mul(w) -> Relu -> y [N, 3, 4, 5]."""
    w = numpy_helper.from_array(np.linspace(-1, 1, 60, dtype=np.float32).reshape(1, 3, 4, 5), "w")
    graph = helper.make_graph(
        [helper.make_node("Mul", ["x", "w"], ["m"]), helper.make_node("Relu", ["m"], ["y"])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3, 4, 5])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3, 4, 5])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model, full_check=True)
    onnx.save(model, str(path))
    return path


def dims(value_info):
    return [d.dim_param or d.dim_value for d in value_info.type.tensor_type.shape.dim]


def test_edited_model_passes_the_full_check(tmp_path):
    src = small_model(tmp_path / "m.onnx")
    out = tmp_path / "m_nhwc.onnx"
    assert onnx_edit(model=str(src), export_path=str(out), inputs_transform={"x": "n,c,h,w->n,h,w,c"},
                     outputs_transform={"y": "n,c,h,w->n,c,hw"}) == 0
    edited = onnx.load(str(out))
    onnx.checker.check_model(edited, full_check=True)
    assert dims(edited.graph.input[0]) == ["n", 4, 5, 3]
    assert dims(edited.graph.output[0]) == ["n", 3, 20]
    assert [n.op_type for n in edited.graph.node][:2] == ["Transpose", "Mul"]
    # Path objects and positional arguments work alike.
    assert onnx_edit(src, tmp_path / "again.onnx", {"x": "n,c,h,w->n,h,w,c"}) == 0


def test_no_transform_warns_and_returns_minus_one(tmp_path, capfd):
    assert onnx_edit(str(tmp_path / "missing.onnx"), str(tmp_path / "e.onnx")) == -1
    err = capfd.readouterr().err
    assert "No inputs_transform and outputs_transform was assign. Exit without any operation." in err
    assert not (tmp_path / "e.onnx").exists()


def test_refusals_are_value_errors(tmp_path):
    src = small_model(tmp_path / "m.onnx")
    out = tmp_path / "e.onnx"
    with pytest.raises(ValueError, match=r"^Tensor 'q' not exist in model\.$"):
        onnx_edit(str(src), str(out), {"q": "a->a"})
    with pytest.raises(ValueError, match=r"^Transform equation must have one '->' symbol\.$"):
        onnx_edit(str(src), str(out), {"x": "n,c,h,w"})
    with pytest.raises(TypeError, match="inputs_transform must be a dict"):
        onnx_edit(str(src), str(out), None)
    assert not out.exists()


def test_dataset_in_the_new_layout(tmp_path):
    src = small_model(tmp_path / "m.onnx")
    sample = np.arange(2 * 60, dtype=np.float32).reshape(2, 3, 4, 5)
    np.save(tmp_path / "s.npy", sample)
    (tmp_path / "list.txt").write_text("s.npy\n")
    assert onnx_edit(str(src), str(tmp_path / "out.onnx"), {"x": "n,c,h,w->n,h,w,c"},
                     dataset=str(tmp_path / "list.txt")) == 0
    assert (tmp_path / "dataset_for_out.txt").read_text() == "./dataset_for_out/s.npy\n"
    np.testing.assert_array_equal(np.load(tmp_path / "dataset_for_out" / "s.npy"), sample.transpose(0, 2, 3, 1))


def test_help_shows_parameters_and_results():
    sig = inspect.signature(onnx_edit)
    assert list(sig.parameters) == ["model", "export_path", "inputs_transform", "outputs_transform", "dataset"]
    assert sig.parameters["dataset"].default is None
    doc = onnx_edit.__doc__
    for word in ("model:", "export_path:", "inputs_transform:", "outputs_transform:", "dataset:", "Returns:",
                 "a,bc,de,f[b=2,d=4]->ab,fe,dc,1"):
        assert word in doc
    assert onnx_patcher.__all__ == ["onnx_edit"]
