"""The PyTorch converter: a TorchScript module becomes an ONNX model through torch's own
exporter. Quantisation-aware-trained modules export their fake-quantisation ops as
QuantizeLinear/DequantizeLinear pairs, which carry the quantisation parameters."""

import io

import onnx
import torch

# Node kinds of the fake-quantisation ops that quantisation-aware training leaves in a module.
_FAKE_QUANT_KINDS = (
    "aten::fake_quantize_per_tensor_affine",
    "aten::fake_quantize_per_channel_affine",
    "aten::fused_moving_avg_obs_fake_quant",
)


def _node_kinds(module):
    """The kinds of every node of the module's graph, sub-modules and nested blocks included."""
    kinds = set()

    def walk(block):
        for node in block.nodes():
            kinds.add(node.kind())
            for sub in node.blocks():
                walk(sub)

    walk(module.inlined_graph)
    return kinds


def is_quantized_model(module):
    """True for a module that holds fake-quantisation ops (a quantisation-aware-trained one)."""
    return any(kind in _FAKE_QUANT_KINDS for kind in _node_kinds(module))


def from_pytorch(module, input_shapes, opset=17):
    """(ONNX model, QAT flag, QAT information) of a TorchScript module.

    `input_shapes` holds one pair per input, (name, shape); the name is not used. The inputs
    are uniform random float tensors of those shapes. The QAT information is empty: the
    exported Q/DQ nodes carry the quantisation parameters."""
    args = tuple(torch.rand(tuple(shape)) for _, shape in input_shapes)
    buf = io.BytesIO()
    torch.onnx.export(module, args, buf, export_params=True, opset_version=int(opset))
    model = onnx.load_from_string(buf.getvalue())
    return model, is_quantized_model(module), {}
