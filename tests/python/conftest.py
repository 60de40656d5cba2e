"""What every Python test runs with."""
import os

# A pass list naming a rule that no table holds is an error in the tests, not a warning.
os.environ.setdefault('VEXA_STRICT_PASSES', '1')
