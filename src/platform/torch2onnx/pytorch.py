"""The PyTorch converter: a TorchScript module becomes an ONNX model through torch's own
exporter. Quantisation-aware-trained modules export their fake-quantisation ops as
QuantizeLinear/DequantizeLinear pairs, which carry the quantisation parameters."""

import io
import os
import sys

import onnx
import torch

if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import torch_io  # noqa: E402  (beside this file)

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


def _register_fused_fake_quant(module):
    """Exports torch's fused observer and fake quantisation (the default QAT setting's) as the
    fake quantisation it applies with its stored scale and zero point: per channel along its
    axis, or per tensor; a reduced range (0 to 127) as a Clip to that range before it. One
    whose fake quantisation is switched off passes its input on."""
    from torch.onnx import symbolic_helper as sh
    from torch.onnx import symbolic_opset13 as s13

    buffers = {name: b for name, b in module.named_buffers()}

    def switched_off(flag):
        b = buffers.get(flag.debugName()) if sh._is_value(flag) else None
        value = sh._maybe_get_const(flag, "i") if b is None else b
        return isinstance(value, torch.Tensor) and value.numel() == 1 and int(value) == 0

    def symbolic(g, x, observer_on, fake_quant_on, running_min, running_max, scale, zero_point, averaging_const,
                 quant_min, quant_max, ch_axis, per_row_fake_quant=False, symmetric_quant=False):
        if switched_off(fake_quant_on):
            return x
        qmin, qmax = sh._get_const(quant_min, "i", "quant_min"), sh._get_const(quant_max, "i", "quant_max")
        per_row = bool(sh._maybe_get_const(per_row_fake_quant, "b"))
        if (qmin, qmax) == (0, 127) and not per_row:
            # clamp(round(x / s) + z, 0, 127) == clamp(round(clip(x, -z s, (127 - z) s) / s) + z, 0, 255)
            z = g.op("Cast", zero_point, to_i=onnx.TensorProto.FLOAT)
            lo = g.op("Squeeze", g.op("Mul", g.op("Neg", z), scale))
            hi = g.op("Squeeze", g.op("Mul", g.op("Sub", g.op("Constant", value_t=torch.tensor(127.0)), z), scale))
            x, qmax = g.op("Clip", x, lo, hi), 255
        if per_row:
            return s13.fake_quantize_per_channel_affine(g, x, scale, zero_point, ch_axis, qmin, qmax)
        return s13.fake_quantize_per_tensor_affine(g, x, scale, zero_point, qmin, qmax)

    torch.onnx.register_custom_op_symbolic("aten::fused_moving_avg_obs_fake_quant", symbolic, 13)


def from_pytorch(module, input_shapes, opset=17):
    """(ONNX model, QAT flag, QAT information) of a TorchScript module.

    `input_shapes` holds one pair per input, (name, shape); the name is not used. The inputs
    are uniform random float tensors of those shapes, or zeros of the integer or bool type
    that the module's graph uses them as. A list or dict output becomes its tensors in
    order, those of a dict named by its keys. The QAT information is empty: the exported
    Q/DQ nodes carry the quantisation parameters."""
    args = torch_io.example_inputs(module, [shape for _, shape in input_shapes])
    qat = is_quantized_model(module)
    if qat:
        _register_fused_fake_quant(module)
    buf = io.BytesIO()
    torch_io.export(module, args, buf, refuse=not qat, export_params=True, opset_version=int(opset))
    model = onnx.load_from_string(buf.getvalue())
    return model, qat, {}
