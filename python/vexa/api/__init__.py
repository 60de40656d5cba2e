"""User-facing API of the toolkit."""
