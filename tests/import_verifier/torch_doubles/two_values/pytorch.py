"""Converter double: a result of two values instead of three."""


def from_pytorch(module, input_shapes, opset=17):
    return None, False


def is_quantized_model(module):
    return False
