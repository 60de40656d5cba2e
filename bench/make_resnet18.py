#!/usr/bin/python3
"""Writes a ResNet-18-shaped ONNX model with random weights (batch-norm folded into the
convolutions, as exported inference models are) and a JSON file with its weight bytes and
the largest set of activations alive at once when the nodes run in order.

usage: make_resnet18.py OUT.onnx OUT.json
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, shape_inference

rng = np.random.default_rng(18)
nodes, inits = [], []


def conv(x, cin, cout, k, stride, name):
    w = (rng.standard_normal((cout, cin, k, k)) * np.sqrt(2.0 / (cin * k * k))).astype(np.float32)
    b = (rng.standard_normal(cout) * 0.01).astype(np.float32)
    inits.append(numpy_helper.from_array(w, name + ".w"))
    inits.append(numpy_helper.from_array(b, name + ".b"))
    nodes.append(helper.make_node("Conv", [x, name + ".w", name + ".b"], [name], name=name,
                                  kernel_shape=[k, k], strides=[stride, stride], pads=[k // 2] * 4))
    return name


def relu(x, name):
    nodes.append(helper.make_node("Relu", [x], [name], name=name))
    return name


def block(x, cin, cout, stride, name):
    y = relu(conv(x, cin, cout, 3, stride, name + ".conv1"), name + ".relu1")
    y = conv(y, cout, cout, 3, 1, name + ".conv2")
    skip = conv(x, cin, cout, 1, stride, name + ".down") if stride != 1 or cin != cout else x
    nodes.append(helper.make_node("Add", [y, skip], [name + ".add"], name=name + ".add"))
    return relu(name + ".add", name + ".out")


x = relu(conv("input", 3, 64, 7, 2, "conv1"), "relu1")
nodes.append(helper.make_node("MaxPool", [x], ["pool1"], name="pool1", kernel_shape=[3, 3], strides=[2, 2],
                              pads=[1, 1, 1, 1]))
x, cin = "pool1", 64
for stage, cout in enumerate([64, 128, 256, 512]):
    for i in range(2):
        x = block(x, cin, cout, 2 if (i == 0 and stage > 0) else 1, f"layer{stage + 1}.{i}")
        cin = cout
nodes.append(helper.make_node("GlobalAveragePool", [x], ["gap"], name="gap"))
nodes.append(helper.make_node("Flatten", ["gap"], ["flat"], name="flat"))
fc_w = (rng.standard_normal((1000, 512)) * np.sqrt(1.0 / 512)).astype(np.float32)
inits += [numpy_helper.from_array(fc_w, "fc.w"), numpy_helper.from_array(np.zeros(1000, np.float32), "fc.b")]
nodes.append(helper.make_node("Gemm", ["flat", "fc.w", "fc.b"], ["output"], name="fc", transB=1))

graph = helper.make_graph(nodes, "resnet18", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 224, 224])],
                          [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1000])], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])

# Liveness in node order: a value lives from its producer until its last reader.
inferred = shape_inference.infer_shapes(model)
size = {}
for v in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
    size[v.name] = 4 * int(np.prod([d.dim_value for d in v.type.tensor_type.shape.dim]))
weights = {t.name for t in model.graph.initializer}
last = {}
for i, n in enumerate(model.graph.node):
    for name in n.input:
        last[name] = i
live, peak = {"input": size["input"]}, 0
for i, n in enumerate(model.graph.node):
    for name in n.output:
        live[name] = size[name]
    peak = max(peak, sum(live.values()))
    for name in list(live):
        if last.get(name, -1) <= i and name != "output":
            del live[name]
with open(sys.argv[2], "w") as f:
    json.dump({"weights_bytes": sum(numpy_helper.to_array(t).nbytes for t in model.graph.initializer),
               "max_live_activation_bytes": peak}, f)
