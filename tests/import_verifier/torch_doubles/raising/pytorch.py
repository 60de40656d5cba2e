"""Converter double: the conversion raises; QAT modules are told by their fake-quantisation ops."""


def from_pytorch(module, input_shapes, opset=17):
    raise RuntimeError("converter double refuses")


def is_quantized_model(module):
    return "fake_quantize" in str(module.inlined_graph)
