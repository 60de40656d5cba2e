"""The packaged kernel library, bound from Python with ctypes as a foreign caller binds it."""

import ctypes
import os
import platform

import numpy as np
import pytest

import vexa

HOST = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(platform.machine())


class ArrayC(ctypes.Structure):
    _fields_ = [("ndim", ctypes.c_int32), ("shape", ctypes.c_int32 * 20), ("size", ctypes.c_int32),
                ("dtype", ctypes.c_int32), ("strides", ctypes.c_int32 * 20), ("ptr", ctypes.c_void_p)]


def c_arr(a):
    d = ArrayC()
    d.ndim = a.ndim
    for i in range(a.ndim):
        d.shape[i] = a.shape[i]
        d.strides[i] = a.strides[i]
    d.size = a.size
    d.dtype = a.dtype.num
    d.ptr = a.ctypes.data
    return ctypes.pointer(d)


@pytest.fixture(scope="module")
def lib():
    if HOST is None:
        pytest.skip("no packaged library for this machine")
    path = os.path.join(os.path.dirname(vexa.__file__), "api", "lib", HOST, "native_bridge.so")
    lib = ctypes.CDLL(path, mode=os.RTLD_LOCAL)
    lib.fake.argtypes = [ctypes.POINTER(ArrayC)] * 3 + [ctypes.c_int32] * 2 + [ctypes.POINTER(ArrayC)]
    lib.fake.restype = ctypes.c_int32
    lib.fake_fp16.argtypes = [ctypes.POINTER(ArrayC)] * 2
    lib.fake_fp16.restype = ctypes.c_int32
    return lib


def test_layout():
    assert ctypes.sizeof(ArrayC) == 184
    assert [getattr(ArrayC, f).offset for f in ("ndim", "shape", "size", "dtype", "strides", "ptr")] == \
        [0, 4, 84, 88, 92, 176]


def test_fake_matches_the_array_form(lib):
    rng = np.random.default_rng(0)
    x = (rng.standard_normal((4, 3, 2, 2)) * 3).astype(np.float32)
    x.flat[:4] = [2.5, np.inf, -np.inf, np.nan]
    scale = (rng.random((4, 1, 1, 1)) * 0.1 + 0.01).astype(np.float32)
    zp = np.array([0, 1, -2, 3], np.float32).reshape(4, 1, 1, 1)
    out = np.empty_like(x)
    assert lib.fake(c_arr(x), c_arr(scale), c_arr(zp), -128, 127, c_arr(out)) == 0
    want = ((np.clip(np.rint(x / scale) + zp, -128, 127) - zp) * scale).astype(np.float32)
    assert out.tobytes() == want.tobytes()


def test_fake_fp16_matches_numpy(lib):
    x = np.array([0.1, 1.00048828125, 65519.0, 1e5, -1e-8, np.nan], np.float32)
    out = np.empty_like(x)
    assert lib.fake_fp16(c_arr(x), c_arr(out)) == 0
    with np.errstate(over="ignore"):  # 1e5 becomes inf in float16, as it should
        want = x.astype(np.float16).astype(np.float32)
    assert np.array_equal(out, want, equal_nan=True)


def test_refused_descriptor_writes_nothing(lib):
    x = np.arange(6, dtype=np.float64)  # fake takes float32 only
    out = np.full(6, 7.0)
    one = np.ones(1, np.float32)
    assert lib.fake(c_arr(x), c_arr(one), c_arr(one), -8, 7, c_arr(out)) != 0
    assert (out == 7.0).all()
