"""The ONNX input/output editor: changes the layout of a model's inputs and outputs by
transform equations, inserting Reshape and Transpose nodes at the model's boundary, and
writes a dataset list again in the new input layout."""

import os
from typing import Mapping, Optional, Union

from vexa._vexa import _onnx_patcher as _p

__all__ = ["onnx_edit"]

_PathLike = Union[str, "os.PathLike[str]"]
_NO_TRANSFORM: Mapping[str, str] = {}


def _transform_dict(name, value):
    if not isinstance(value, Mapping):
        raise TypeError(f"{name} must be a dict of tensor names to equations, not {type(value).__name__}")
    for k, v in value.items():
        if not isinstance(k, str) or not isinstance(v, str):
            raise TypeError(f"{name} must map tensor names (str) to equations (str), not {k!r}: {v!r}")
    return dict(value)


def onnx_edit(model: _PathLike, export_path: _PathLike, inputs_transform: Mapping[str, str] = _NO_TRANSFORM,
              outputs_transform: Mapping[str, str] = _NO_TRANSFORM,
              dataset: Optional[_PathLike] = None) -> int:
    """Edits the inputs and outputs of an ONNX model by transform equations.

    Parameters:
        model: path to the ONNX file.
        export_path: path to the exported ONNX file.
        inputs_transform: dict of input transform equations, tensor name to equation.
        outputs_transform: dict of output transform equations, tensor name to equation.
            Both dicts are merged; whether a name is an input or an output follows from
            the model.
        dataset: path to a dataset file that meets the requirements of the build step
            (one sample per line, one file per model input, separated by blanks). When
            given, the folder "dataset_for_<name>" and the list "dataset_for_<name>.txt"
            are written beside the exported model, <name> being its file name without
            extension: samples of transformed inputs converted to .npy files in the new
            layout, the others copied.

    Returns:
        0 when the edited model has been saved; -1 when no transform is given (nothing is
        read or written).

    Raises:
        ValueError: the message of the refusal (an unknown tensor, an invalid equation,
            sizes that contradict the model, an edited model that fails the ONNX checker,
            an unsupported sample); the model file is then not written.

    Equations: "source->target". Each side lists one group per dimension, separated by
    ",": a lower-case letter names one dimension; several letters are one dimension split
    into them (source side) or merged from them (target side); "1" on the target side is a
    new dimension of size 1. The source side may end with an assignment list that fixes
    letters' sizes, such as [b=2,d=4]; the one letter of a split group without a size is
    inferred from the tensor. Examples:
        "a,b,c->a,b,1,c", "a,b,c->a,1,b,c"            3-D to 4-D
        "a,b,c,d,e->ab,c,d,e"                         5-D to 4-D
        "a,b,c,d->a,d,b,c"                            transpose
        "a,b,c,d->ad,c,b", "a,b,c,d->d,acb,1"         transpose and merge
        "a,bc,de,f[b=2,d=4]->ab,fe,dc,1"              split, transpose, merge
        "a,bc,de,f[b=2,c=24,d=4]->ab,fe,dc,1"
    """
    inputs_transform = _transform_dict("inputs_transform", inputs_transform)
    outputs_transform = _transform_dict("outputs_transform", outputs_transform)
    return _p.onnx_edit(os.fspath(model), os.fspath(export_path), inputs_transform, outputs_transform,
                        None if dataset is None else os.fspath(dataset))
