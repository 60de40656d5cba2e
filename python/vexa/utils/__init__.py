"""Stand-alone utilities of the toolkit."""
