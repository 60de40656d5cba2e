"""PyTorch for the engine, run as a child process of it.

    torch_child.py <request.json> <response.json>

The request names the command and its files; the response reports what happened, step by
step, so that the engine can say it in its own order. Arrays pass as .npy files, models as
ONNX files; nothing is pickled. Errors of the steps are reported in the response (kind and
message, traceback text); the exit status is 0 whenever the response was written."""

import importlib.util
import json
import os
import sys
import traceback

import torch_io  # beside this file


def _error(exc):
    return {"repr": repr(exc), "message": str(exc), "traceback": traceback.format_exc(), "brief": torch_io.brief(exc)}


def _refused(res, exc):
    """Whether `exc` refuses the module (said as it stands, with no other export tried)."""
    if not isinstance(exc, torch_io.Refusal):
        return False
    res["refusal"] = _error(exc)
    return True


def _out_of_memory(exc):
    """Whether the error is an allocation that failed: Python's MemoryError, or one of PyTorch's
    CPU allocator ("can't allocate memory") or of its C++ code (std::bad_alloc)."""
    text = str(exc)
    return isinstance(exc, MemoryError) or "can't allocate memory" in text or "std::bad_alloc" in text


def _jsonable(value):
    """The value with arrays and tensors as nested lists and other objects as their text."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, dict):
        return {str(k): _jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    if hasattr(value, "tolist"):
        return _jsonable(value.tolist())
    return str(value)


def _load_converter(folder):
    spec = importlib.util.spec_from_file_location("vexa_torch2onnx_pytorch", os.path.join(folder, "pytorch.py"))
    if spec is None:
        raise ImportError(f"No converter module 'pytorch.py' in {folder}")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The classes a torch.save file of tensors names: the tensors' and parameters' rebuilders, their
# storages and the OrderedDict of a state_dict (and of a tensor's hooks).
def _tensor_class(module, name):
    return ((module == "torch._utils" and name.startswith("_rebuild_")) or (module == "torch" and name.endswith("Storage"))
            or (module, name) == ("collections", "OrderedDict"))


# Opcodes that only frame the pickle or push and memoise the strings a class is named by.
_STRINGS = ("SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "UNICODE")
_MEMO_PUTS = ("MEMOIZE", "BINPUT", "LONG_BINPUT", "PUT")
_MEMO_GETS = ("BINGET", "LONG_BINGET", "GET")
_PREAMBLE = ("PROTO", "FRAME") + _STRINGS + _MEMO_PUTS + _MEMO_GETS


def _saved_form(path):
    """What a file that torch.jit.load refused holds, when torch.save wrote it: "state_dict"
    (a dict of tensors: weights without the model's code) or "pickled" (another pickled
    object, such as a whole module); None for anything else (a TorchScript archive among
    them). The file's pickle is only parsed (its opcodes and the classes they name), never
    run or unpickled."""
    import pickletools
    import zipfile

    if not zipfile.is_zipfile(path):
        return None
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        if any(n.endswith("/constants.pkl") or "/code/" in n for n in names):
            return None
        data = [n for n in names if n.endswith("/data.pkl")]
        if not data:
            return None
        pickled = z.read(data[0])
    try:
        ops = [(op.name, arg) for op, arg, _ in pickletools.genops(pickled)]
    except Exception:
        return "pickled"
    strings, memo, classes, last = [], {}, [], None  # `last`: the string the previous opcode pushed
    for name, arg in ops:
        pushed = None
        if name == "GLOBAL":
            classes.append(tuple(arg.split(" ", 1)))
        elif name == "STACK_GLOBAL":
            classes.append(tuple(strings[-2:]) if len(strings) >= 2 else ("", ""))
        elif name in _STRINGS:
            pushed = arg
        elif name in _MEMO_GETS:
            pushed = memo.get(arg)
        elif name == "MEMOIZE":
            memo[len(memo)] = last
        elif name in ("BINPUT", "LONG_BINPUT", "PUT"):
            memo[arg] = last
        if pushed is not None:
            strings.append(pushed)
        last = last if name in _MEMO_PUTS else pushed
    if not all(len(c) == 2 and _tensor_class(*c) for c in classes):
        return "pickled"
    # The object saved: a dict (or OrderedDict) of tensors, or a tensor itself.
    first = next((name for name, _ in ops if name not in _PREAMBLE), None)
    top = classes[0] if first in ("GLOBAL", "STACK_GLOBAL") and classes else None
    top_ok = first == "EMPTY_DICT" or top == ("collections", "OrderedDict") or (top or ("",))[0] == "torch._utils"
    return "state_dict" if top_ok and any(c[0] == "torch._utils" for c in classes) else "pickled"


def convert(req):
    """Loads the TorchScript module, converts it and, for a float module the converter failed
    on, makes the second attempt with torch's exporter."""
    res = {"torch_version": None}
    try:
        import torch

        res["torch_version"] = torch.__version__
        module = torch.jit.load(req["model"], map_location="cpu")
    except Exception as exc:
        res["load_error"] = _error(exc)
        res["load_out_of_memory"] = _out_of_memory(exc)
        if res["torch_version"] is not None:
            try:
                res["saved_form"] = _saved_form(req["model"])
            except Exception:
                pass
        return res

    torch_io.model_path = req["model"]
    try:
        torch_io.check_input_count(module, len(req["input_shapes"]))
        torch_io.output_needs_flattening(module)
    except Exception as exc:  # other than a refusal: a signature not read, for the conversion to say
        if _refused(res, exc):
            return res

    try:
        converter = _load_converter(req["converter_dir"])
        from_pytorch = converter.from_pytorch
    except Exception as exc:
        res["import_error"] = _error(exc)
        return res

    shapes = [(None, tuple(shape)) for shape in req["input_shapes"]]
    model, qat = None, False
    try:
        model, qat, qat_inf = from_pytorch(module, shapes, opset=req["opset"])
        res["qat_inf"] = _jsonable(qat_inf)
        if req["check"]:
            torch.backends.quantized.engine = "qnnpack"
            res["quantized_engine"] = "qnnpack"
            module = torch.jit.load(req["model"], map_location="cpu")
        if model is not None:
            import onnx

            onnx.save(model, req["converted"])
            res["converted"] = req["converted"]
    except Exception as exc:
        if _refused(res, exc):
            return res
        res["convert_error"] = _error(exc)
        res.pop("converted", None)
        model = None
        try:
            qat = converter.is_quantized_model(module)
        except Exception as exc2:
            res["is_quantized_error"] = _error(exc2)
            return res
    res["qat"] = bool(qat)

    if model is None and not qat:
        try:
            import onnx

            inputs = torch_io.example_inputs(module, req["input_shapes"])
            module.training = False
            path = req["tmp_onnx"]
            opset = int(req["opset"])
            export_opset = 14 if opset > 14 else opset
            torch_io.export(
                module,
                inputs,
                path,
                export_params=True,
                opset_version=export_opset,
                operator_export_type=torch.onnx.OperatorExportTypes.ONNX,
            )
            onnx.checker.check_model(onnx.load(path))
            res["second_attempt"] = path
        except Exception as exc:
            if not _refused(res, exc):
                res["second_attempt_error"] = _error(exc)
    return res


def forward(req):
    """Runs the module once on the given inputs and writes its outputs, flattened depth-first
    (dicts by their values):
    complex64 as [2, ...] float32 (real parts, then imaginary), quint8 as its stored
    integers with its scale and zero point."""
    import numpy as np
    import torch

    if req.get("quantized_engine"):
        torch.backends.quantized.engine = req["quantized_engine"]
    module = torch.jit.load(req["model"], map_location="cpu")
    inputs = [torch.from_numpy(np.load(path)) for path in req["inputs"]]
    module.eval()
    with torch.no_grad():
        result = module.forward(*inputs)
    outputs = []
    for i, leaf in enumerate(torch_io.flatten(result)):
        if not isinstance(leaf, torch.Tensor):
            raise ValueError(f"The output {i} of the PyTorch model is a {type(leaf).__name__}, not a tensor!")
        entry = {"file": os.path.join(req["out_dir"], f"out_{i}.npy")}
        if leaf.dtype == torch.complex64:
            array = np.concatenate([leaf.real.numpy()[None], leaf.imag.numpy()[None]], 0).astype(np.float32)
        elif leaf.dtype == torch.quint8:
            if leaf.qscheme() not in (torch.per_tensor_affine, torch.per_tensor_symmetric):
                raise ValueError(f"The output {i} of the PyTorch model is quantised per channel; "
                                 "only per-tensor quint8 outputs can be compared!")
            array = leaf.int_repr().numpy()
            entry.update(scale=float(leaf.q_scale()), zero_point=int(leaf.q_zero_point()))
        elif leaf.is_quantized:
            raise ValueError(f"The output {i} of the PyTorch model has the quantised type {leaf.dtype}; "
                             "only quint8 outputs can be compared!")
        elif leaf.is_complex():
            raise ValueError(f"The output {i} of the PyTorch model has the type {leaf.dtype}; "
                             "only complex64 outputs can be compared!")
        else:
            array = leaf.detach().cpu().numpy()
        np.save(entry["file"], array, allow_pickle=False)
        outputs.append(entry)
    return {"outputs": outputs}


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        req = json.load(f)
    command = req["command"]
    if command == "convert":
        res = convert(req)
    elif command == "forward":
        try:
            res = forward(req)
        except Exception as exc:
            res = {"error": _error(exc)}
    else:
        raise ValueError(f"Unknown command {command!r}")
    tmp = argv[2] + ".part"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(res, f)
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
