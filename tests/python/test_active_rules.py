"""A PyTorch GELU (erf form), a HardSigmoid times x and a Swish become uxGelu, HardSwish (the
build raises the opset to 17) and uxSwish; in check mode the fuse stage's check keeps every
output."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from fuse_check import build_in_check_mode, fired_rules, fuse_reports


def activation_model():
    rng = np.random.default_rng(5)
    inits = [numpy_helper.from_array(rng.uniform(-2, 2, (1, 8, 1, 1)).astype(np.float32), "shift"),
             numpy_helper.from_array(np.array(1.4142135381698608, dtype=np.float32), "sqrt2"),
             numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
             numpy_helper.from_array(np.array(0.5, dtype=np.float32), "half")]
    nodes = [helper.make_node("Add", ["x", "shift"], ["t"], name="shift"),
             # torch.nn.GELU(): x * 0.5 * (1 + erf(x / sqrt(2))) as exported
             helper.make_node("Div", ["t", "sqrt2"], ["d"], name="gelu_div"),
             helper.make_node("Erf", ["d"], ["e"], name="gelu_erf"),
             helper.make_node("Add", ["e", "one"], ["a"], name="gelu_add"),
             helper.make_node("Mul", ["t", "a"], ["p"], name="gelu_mul"),
             helper.make_node("Mul", ["p", "half"], ["gelu"], name="gelu_half"),
             helper.make_node("HardSigmoid", ["t"], ["hs"], name="hsig", alpha=1.0 / 6),
             helper.make_node("Mul", ["hs", "t"], ["hardswish"], name="hswish"),
             helper.make_node("Sigmoid", ["t"], ["s"], name="sig"),
             helper.make_node("Mul", ["t", "s"], ["swish"], name="swish")]
    shape = [2, 8, 4, 4]
    outputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, shape) for n in ("gelu", "hardswish", "swish")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)], outputs,
                              inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model


def test_gelu_hardswish_and_swish_keep_the_outputs_in_check_mode(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, cosines, ops = build_in_check_mode(activation_model(), capfd)
    fired = fired_rules(log)
    assert "replace_torch_gelu" in fired and "fuse_hardsigmoid_mul_to_hardswish" in fired and "replace_uxswish" in fired
    assert len(cosines) == 3 and all(c >= 0.99999 for c in cosines)
    for report in fuse_reports(log):
        assert sorted(name for name, _ in report) == ["gelu", "hardswish", "swish"]
        assert all(c >= 0.99999 for _, c in report)
    assert {"uxGelu", "HardSwish", "uxSwish"} <= set(ops)
    assert not {"Erf", "HardSigmoid", "Sigmoid", "Mul"} & set(ops)
