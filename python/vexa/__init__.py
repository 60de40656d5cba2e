"""Model conversion and deployment toolkit for QZNPU neural processing units."""

import os as _os

from vexa import _vexa

__version__ = _vexa.__version__

# The package folder is the package root of the packaged tools ("3rdparty", "api/lib").
_vexa._platform._set_root_dir(_os.path.dirname(_os.path.abspath(__file__)))
