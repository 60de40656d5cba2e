"""A transformer attention block (projections, MatMul, Div, mask Add, Softmax, MatMul) built for
a target of generation v2 becomes one uxSDPAttention node; in check mode the fuse stage's check
keeps the output. A quantised build for t3 fuses it too, and its device model runs."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from vexa.api import VEXA

from fuse_check import build_in_check_mode, fired_rules


def attention_block(seq=4, hidden=16, heads=2):
    depth = hidden // heads
    rng = np.random.default_rng(5)
    inits = [numpy_helper.from_array(rng.standard_normal((hidden, hidden)).astype(np.float32) * 0.3, w)
             for w in ("wq", "wk", "wv")]
    inits += [numpy_helper.from_array(np.array([1, seq, heads, depth], dtype=np.int64), "heads"),
              numpy_helper.from_array(np.array([1, seq, hidden], dtype=np.int64), "merged"),
              numpy_helper.from_array(np.array(np.sqrt(depth), dtype=np.float32), "root")]
    nodes = []
    for name, perm in (("q", [0, 2, 1, 3]), ("k", [0, 2, 3, 1]), ("v", [0, 2, 1, 3])):
        nodes += [helper.make_node("MatMul", ["x", "w" + name], [name + "_p"], name=name + "_proj"),
                  helper.make_node("Reshape", [name + "_p", "heads"], [name + "_r"], name=name + "_heads"),
                  helper.make_node("Transpose", [name + "_r"], [name], name=name + "_t", perm=perm)]
    nodes += [helper.make_node("MatMul", ["q", "k"], ["scores"], name="qk"),
              helper.make_node("Div", ["scores", "root"], ["scaled"], name="scale"),
              helper.make_node("Add", ["scaled", "mask"], ["masked"], name="mask_add"),
              helper.make_node("Softmax", ["masked"], ["weights"], name="softmax", axis=-1),
              helper.make_node("MatMul", ["weights", "v"], ["context"], name="qkv"),
              helper.make_node("Transpose", ["context"], ["context_t"], name="context_t", perm=[0, 2, 1, 3]),
              helper.make_node("Reshape", ["context_t", "merged"], ["y"], name="merge")]
    graph = helper.make_graph(nodes, "attention",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, seq, hidden]),
                               helper.make_tensor_value_info("mask", TensorProto.FLOAT, [1, 1, seq, seq])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, seq, hidden])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def test_attention_block_fuses_on_v2_and_keeps_the_output(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # check mode writes its check models into the working directory
    log, cosines, ops = build_in_check_mode(attention_block(), capfd, target_platform="qz0400")
    assert "fuse_matmul_softmax_matmul_to_sdpa" in fired_rules(log)
    assert cosines and all(c >= 0.99999 for c in cosines)
    assert ops.count("uxSDPAttention") == 1
    assert "Softmax" not in ops and "Div" not in ops


def test_quantised_attention_block_for_t3_is_compiled_and_runs(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)  # verbose mode writes its check models into the working directory
    onnx.save(attention_block(), "model.onnx")
    rng = np.random.default_rng(1)
    with open("dataset.txt", "w") as f:
        for i in range(4):
            np.save(f"x{i}.npy", rng.standard_normal((1, 4, 16)).astype(np.float32))
            np.save(f"m{i}.npy", np.zeros((1, 1, 4, 4), np.float32))
            f.write(f"x{i}.npy m{i}.npy\n")
    vexa = VEXA(verbose=True)
    assert vexa.config(target_platform="qy0110") == 0
    assert vexa.load_onnx(model="model.onnx") == 0
    assert vexa.build(do_quantization=True, dataset="dataset.txt") == 0
    assert "fuse_matmul_softmax_matmul_to_sdpa: remove node" in capfd.readouterr().err
    assert vexa.export_vexa("model.vexa") == 0
    assert vexa.init_runtime() == 0
    out = vexa.inference(inputs=[np.load("x0.npy"), np.load("m0.npy")], data_format=["undefined", "nchw"])
    assert out[0].shape == (1, 4, 16) and np.isfinite(out[0]).all()
    vexa.release()
