"""Converter double: no model, a float module, and a QAT information map."""


def from_pytorch(module, input_shapes, opset=17):
    return None, False, {"w": {"dtype": "int8", "min": -1.0, "max": 1.0}}


def is_quantized_model(module):
    return False
