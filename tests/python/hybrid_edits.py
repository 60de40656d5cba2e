"""Edits of the hybrid quantisation file that step 1 writes, as a user makes them between the steps."""

import re
from pathlib import Path

from vexa.api import VEXA


def set_custom_layers(cfg, layers):
    """Lists `layers` (tensor name -> "float16", "int16" or "int8") under custom_quantize_layers
    of the hybrid file `cfg`, which step 1 wrote with none."""
    cfg = Path(cfg)
    text = cfg.read_text()
    assert "custom_quantize_layers: {}" in text
    listed = "".join(f'\n    "{tensor}": {dtype}' for tensor, dtype in layers.items())
    cfg.write_text(text.replace("custom_quantize_layers: {}", "custom_quantize_layers:" + listed, 1))


def range_field(text, tensor, key):
    """The match of the value of quantize_parameters[tensor][key][0] in the file's text."""
    return re.search(r'\n    "%s":\n(?:        (?!%s:).*\n|        -   .*\n)*        %s:\n        -   (\S+)\n'
                     % (re.escape(tensor), key, key), text)


def set_range(cfg, tensor, low, high):
    """Sets the range of `tensor` under quantize_parameters of the hybrid file `cfg` to [low, high]."""
    cfg = Path(cfg)
    text = cfg.read_text()
    for key, value in (("min", low), ("max", high)):
        field = range_field(text, tensor, key)
        text = text[:field.start(1)] + repr(float(value)) + text[field.end(1):]
    cfg.write_text(text)


def hybrid_step1(vexa, dataset, folder, name, layers):
    """Step 1 of `vexa` (configured, the model `name` loaded) into `folder`, the engine then
    released and `layers` set in the file it wrote (set_custom_layers). Returns the path of
    the step's files without their extensions."""
    assert vexa.hybrid_quantization_step1(dataset=str(dataset), output_path=str(folder)) == 0
    vexa.release()
    files = Path(folder) / name
    set_custom_layers(f"{files}.quantization.cfg", layers)
    return files


def hybrid_step2(files):
    """A new engine through step 2 of the files `hybrid_step1` wrote."""
    vexa = VEXA()
    assert vexa.hybrid_quantization_step2(model_input=f"{files}.model", data_input=f"{files}.data",
                                          model_quantization_cfg=f"{files}.quantization.cfg") == 0
    return vexa
