"""What a TorchScript module takes and gives, for its export to ONNX: the number of its
inputs, the element type of each as its graph uses it, example inputs of those types, and
a traced wrapper that gives the tensors of a list or dict output as a flat tuple. PyTorch
is imported by the functions that need it, so that this module loads without it."""


class Refusal(ValueError):
    """A module the export cannot take, said with what to do: the loader gives the message
    as it stands and tries no other export."""


# The model file as the user named it, for the messages (the child sets it).
model_path = "the model"

# The input positions of operators that take indices or masks alone (float data fail
# there), with the element type an input that reaches one holds.
_TYPED_USES = {
    ("aten::embedding", 1): "int64",
    ("aten::embedding_bag", 1): "int64",
    ("aten::embedding_bag", 2): "int64",
    ("aten::index_select", 2): "int64",
    ("aten::gather", 2): "int64",
    ("aten::scatter", 2): "int64",
    ("aten::scatter_add", 2): "int64",
    ("aten::scatter_", 2): "int64",
    ("aten::scatter_add_", 2): "int64",
    ("aten::one_hot", 0): "int64",
    ("aten::masked_fill", 1): "bool",
    ("aten::masked_fill_", 1): "bool",
    ("aten::where", 0): "bool",
}

# Operators whose output 0 holds the element type of their input 0.
_SAME_TYPE = {
    "aten::view", "aten::reshape", "aten::flatten", "aten::unflatten", "aten::unsqueeze", "aten::squeeze",
    "aten::slice", "aten::select", "aten::narrow", "aten::transpose", "aten::permute", "aten::t",
    "aten::contiguous", "aten::expand", "aten::expand_as", "aten::view_as", "aten::reshape_as", "aten::repeat",
    "aten::clone", "aten::detach",
}

# Words of PyTorch's errors about an element type.
_TYPE_ERROR_WORDS = ("scalar type", "dtype", "boolean", "FloatTensor", "index tensor")


def brief(exc):
    """The error in one line: its kind and message, or of an error that the TorchScript
    interpreter raised, the line after the interpreter's traceback, which says the same."""
    text = str(exc).strip()
    if "Traceback of TorchScript" in text:
        return text.splitlines()[-1].strip()
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _plural(n, word):
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def check_input_count(module, count):
    """A Refusal when `count` shapes do not fit the inputs of the module's forward."""
    args = module.forward.schema.arguments[1:]
    required = sum(1 for a in args if not a.has_default_value())
    if required <= count <= len(args):
        return
    takes = _plural(len(args), "input") if required == len(args) else f"{required} to {len(args)} inputs"
    raise Refusal(f"The model '{model_path}' takes {takes} ({', '.join(a.name for a in args)}), but input_size_list "
                  f"holds {_plural(count, 'shape')}: give one shape per input, in the order of the module's forward!")


def _types_of_uses(value, top):
    """The element types that the uses of `value` need: through same-type operators and the
    results of the If blocks that return it, to the uses in the graph's own block."""
    found, seen, todo = set(), set(), [value]
    while todo:
        v = todo.pop()
        if v.unique() in seen:
            continue
        seen.add(v.unique())
        for use in v.uses():
            user, kind = use.user, use.user.kind()
            block = user.owningBlock()
            if kind == "prim::Return" and block != top:
                owner = block.owningNode()
                if owner is not None and owner.kind() == "prim::If":
                    todo.append(owner.outputsAt(use.offset))
            elif kind in _SAME_TYPE and use.offset == 0:
                todo.append(user.output())
            elif (kind, use.offset) in _TYPED_USES and block == top:
                found.add(_TYPED_USES[(kind, use.offset)])
    return found


def input_dtypes(module):
    """Per input of the module's forward, the element type its uses need (a torch dtype), or
    None where none tells one."""
    import torch

    graph = module.inlined_graph
    top = graph.block()
    out = []
    for value in list(graph.inputs())[1:]:
        types = _types_of_uses(value, top) if isinstance(value.type(), torch._C.TensorType) else set()
        out.append(getattr(torch, types.pop()) if len(types) == 1 else None)
    return out


def example_inputs(module, shapes):
    """One tensor per shape: random floats in [0, 1) (torch.rand), or zeros of the integer
    or bool type that the input's uses need (index 0 is valid for every table)."""
    import torch

    try:
        dtypes = input_dtypes(module)
    except Exception:  # a graph this walk cannot read tells no types
        dtypes = []
    out = []
    for i, shape in enumerate(shapes):
        dtype = dtypes[i] if i < len(dtypes) else None
        out.append(torch.rand(tuple(shape)) if dtype is None else torch.zeros(tuple(shape), dtype=dtype))
    return tuple(out)


def refuse_untyped_inputs(module, exc):
    """A Refusal for an error of the module's own code about an element type, where some of
    its inputs were given as float32 for want of a type; None for any other error."""
    if "Traceback of TorchScript" not in str(exc) or not any(w in brief(exc) for w in _TYPE_ERROR_WORDS):
        return None
    try:
        names = [a.name for a in module.forward.schema.arguments[1:]]
        untyped = [n for n, t in zip(names, input_dtypes(module)) if t is None]
    except Exception:
        return None
    if not untyped:
        return None
    quoted = ", ".join(f"'{n}'" for n in untyped)
    what = f"The input {quoted} of '{model_path}' has" if len(untyped) == 1 else \
        f"The inputs {quoted} of '{model_path}' have"
    return Refusal(f"{what} no element type that its TorchScript graph tells, so it was given as float32, which the "
                   f"module refuses ({brief(exc)}). Export the model with torch.onnx.export(model, example_inputs, "
                   "'model.onnx') on inputs of their types and load that with load_onnx!")


def _check_leaves(t, path):
    """A Refusal for a value of the output type `t` that is no tensor."""
    import torch

    if isinstance(t, torch._C.TensorType):
        return
    if isinstance(t, torch._C.TupleType):
        for i, e in enumerate(t.elements()):
            _check_leaves(e, f"{path}[{i}]")
    elif isinstance(t, torch._C.ListType):
        _check_leaves(t.getElementType(), f"{path}[i]")
    elif isinstance(t, torch._C.DictType):
        _check_leaves(t.getValueType(), f"{path}[key]")
    else:
        raise Refusal(f"The output of '{model_path}' holds a value of the type {t} (at {path}), not a tensor: a list "
                      "or dict output is taken as its tensors in order. Wrap the module in one whose forward returns "
                      "its tensors alone as a tuple, trace that with torch.jit.trace(wrapper.eval(), example_inputs) "
                      "and save it!")


def _holds_list_or_dict(t):
    import torch

    if isinstance(t, (torch._C.ListType, torch._C.DictType)):
        return True
    return isinstance(t, torch._C.TupleType) and any(_holds_list_or_dict(e) for e in t.elements())


def output_needs_flattening(module):
    """Whether the module's output holds a list or a dict; a Refusal for one whose list or
    dict holds a value that is no tensor. Tensors and tuples of them the export takes as
    they are (and the values of other types in tuples, as it does)."""
    import torch

    returns = module.forward.schema.returns
    t = returns[0].type if len(returns) == 1 else torch._C.TupleType([r.type for r in returns])
    if not _holds_list_or_dict(t):
        return False
    _check_leaves(t, "output")
    return True


def flatten(value):
    """The tensors of an output in order: lists and tuples item by item, dicts value by value."""
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, (list, tuple)):
        return [leaf for v in value for leaf in flatten(v)]
    return [value]


def _names(value, prefix=None):
    """Per tensor of flatten(value), its name: the keys (and positions) that lead to it from
    a dict, None where no dict does."""
    if isinstance(value, dict):
        return [n for k, v in value.items() for n in _names(v, f"{k}" if prefix is None else f"{prefix}.{k}")]
    if isinstance(value, (list, tuple)):
        return [n for i, v in enumerate(value) for n in _names(v, None if prefix is None else f"{prefix}.{i}")]
    return [prefix]


def exportable(module, inputs):
    """(what to export, keywords of torch.onnx.export): the module itself, or, for a module
    whose output holds a list or dict, a trace of a wrapper giving its tensors as a tuple in
    order, with the inputs named as the module's graph names them and the outputs of a dict
    output by their keys."""
    import torch

    if not output_needs_flattening(module):
        return module, {}

    class Flat(torch.nn.Module):
        def __init__(self, inner):
            super().__init__()
            self.inner = inner

        def forward(self, *args):
            return tuple(flatten(self.inner(*args)))

    flat = Flat(module).eval()
    with torch.no_grad():
        sample = module(*inputs)
    keywords = {"input_names": [v.debugName() for v in list(module.graph.inputs())[1:len(inputs) + 1]]}
    names = _names(sample)
    if isinstance(sample, dict) and all(names) and len(set(names)) == len(names):
        keywords["output_names"] = names
    return torch.jit.trace(flat, inputs, check_trace=False), keywords


def export(module, inputs, f, refuse=True, **options):
    """torch.onnx.export of what exportable() gives for the module on `inputs`, into `f`, with
    `options`. With `refuse`, an error of the module's code about the element type of an input
    given as float32 becomes the Refusal that says so."""
    import torch

    target, keywords = exportable(module, inputs)
    try:
        torch.onnx.export(target, inputs, f, **options, **keywords)
    except Exception as exc:
        refusal = refuse_untyped_inputs(module, exc) if refuse else None
        if refusal is not None:
            raise refusal from exc
        raise
