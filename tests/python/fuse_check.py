"""Builds a model file through vexa.api.VEXA in check mode and reads the fuse stage's check."""

import re

import onnx

from vexa.api import VEXA


def build_in_check_mode(model, capfd, target_platform="qz0300", opt_ir=True, **config):
    """Saves `model`, builds it for `target_platform` without quantisation in check mode (into
    the working directory; `config` adds configuration keys) and returns (the log, the
    per-output cosines of the fuse stage's check, the op types of the optimised model). With
    `opt_ir` false the build goes on past the optimisation (whose returned form keeps the
    shapes open, so that rules needing fixed shapes stand back) and no op types are returned."""
    onnx.save(model, "model.onnx")
    vexa = VEXA(verbose="debug")
    assert vexa.config(target_platform=target_platform, **config) == 0
    assert vexa.load_onnx(model="model.onnx") == 0
    optimised = vexa.build(do_quantization=False, return_opt_ir=opt_ir)
    vexa.release()
    log = capfd.readouterr().err
    report = log[log.index("fuse_ops check results:"):].split("\n\n")[0]
    cosines = [float(v) for v in re.findall(r'"[^"]+": cosine = ([-0-9.e+]+)', report)]
    return log, cosines, [n.op_type for n in onnx.load_from_string(optimised).graph.node] if opt_ir else None


def fuse_reports(log):
    """The (output name, cosine) pairs of every fuse_ops check report in `log`."""
    return [[(name, float(c)) for name, c in
             re.findall(r'"(\w+)": cosine = ([0-9.]+)', report.split("check results:", 1)[0])]
            for report in log.split("fuse_ops check results:")[1:]]


def fired_rules(log):
    """The keys of the rules that fired in `log`, from the rule engine's firing lines ("<key>:
    remove node = ..."), which a rule's decline lines never look like."""
    return set(re.findall(r"^D {5}(\w+): remove node = ", log, re.M))
