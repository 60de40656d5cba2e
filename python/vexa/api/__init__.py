"""User-facing API of the toolkit: ``from vexa.api import VEXA``."""

from vexa._vexa import VEXA

__all__ = ["VEXA"]
