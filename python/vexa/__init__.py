"""Model conversion and deployment toolkit for QZNPU neural processing units."""

import os as _os
import sys as _sys

# numpy's BLAS (OpenBLAS) starts a thread per core when numpy is first imported, and maps each a
# buffer of 128 MiB that it keeps; the toolkit runs the library on one thread (its own pool shares
# the work). Imported here first, numpy starts it on one thread, unless the environment names
# the library's thread count; the environment is as it was afterwards.
if "numpy" not in _sys.modules and not any(k in _os.environ for k in ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS")):
    _os.environ["OPENBLAS_NUM_THREADS"] = "1"
    try:
        import numpy as _numpy  # noqa: F401
    finally:
        del _os.environ["OPENBLAS_NUM_THREADS"]

from vexa import _vexa  # noqa: E402

__version__ = _vexa.__version__

# The package folder is the package root of the packaged tools ("3rdparty", "api/lib").
_vexa._platform._set_root_dir(_os.path.dirname(_os.path.abspath(__file__)))
