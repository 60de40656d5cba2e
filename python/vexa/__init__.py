"""Model conversion and deployment toolkit for QZNPU neural processing units."""

from vexa import _vexa

__version__ = _vexa.__version__
