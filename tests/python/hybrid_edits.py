"""Edits of the hybrid quantisation file that step 1 writes, as a user makes them between the steps."""

from pathlib import Path


def set_custom_layers(cfg, layers):
    """Lists `layers` (tensor name -> "float16", "int16" or "int8") under custom_quantize_layers
    of the hybrid file `cfg`, which step 1 wrote with none."""
    cfg = Path(cfg)
    text = cfg.read_text()
    assert "custom_quantize_layers: {}" in text
    listed = "".join(f'\n    "{tensor}": {dtype}' for tensor, dtype in layers.items())
    cfg.write_text(text.replace("custom_quantize_layers: {}", "custom_quantize_layers:" + listed, 1))
