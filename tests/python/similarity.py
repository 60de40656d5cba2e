"""The similarity by which the tests compare outputs."""
import numpy as np


def cosine(a, b):
    """The cosine of two arrays taken flat, in float64."""
    a, b = np.asarray(a, np.float64).ravel(), np.asarray(b, np.float64).ravel()
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))
