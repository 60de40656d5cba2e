"""numpy and the compiled core: arrays, .npy files, ONNX tensors and errors."""

import io

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from vexa import _vexa

DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
          np.uint64, np.float16, np.float32, np.float64]
SHAPES = [(), (0,), (5,), (2, 3, 4)]


def random_array(dtype, shape, seed=0):
    """Random bit patterns (NaN payloads, subnormals and infinities among the floats)."""
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return rng.integers(0, 2, size=shape).astype(np.bool_)
    raw = rng.integers(0, 256, size=int(np.prod(shape)) * dtype.itemsize, dtype=np.uint8)
    return raw.view(dtype).reshape(shape)


def same(a, b):
    """Same dtype, shape and bytes (NaN payloads included)."""
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_array_round_trip_keeps_every_bit(dtype):
    for shape in SHAPES:
        a = random_array(dtype, shape)
        assert same(_vexa._array_roundtrip(a), a)
        assert _vexa._array_dtype(a) == np.dtype(dtype).name


def test_array_layouts_and_byte_orders_are_normalised():
    a = random_array(np.float32, (4, 6), seed=1)
    for view in (a.T, a[::2, 1::3], np.asfortranarray(a), a.astype(">f4"), a[:, :0]):
        out = _vexa._array_roundtrip(view)
        assert out.dtype == np.float32 and out.flags.c_contiguous
        assert same(out, np.ascontiguousarray(view, dtype=np.float32))
    assert same(_vexa._array_roundtrip([[1, 2], [3, 4]]), np.array([[1, 2], [3, 4]]))
    assert same(_vexa._array_roundtrip(2.5), np.array(2.5))
    # bool bytes other than 0/1 come back as plain True
    odd = np.array([0, 2, 1], np.uint8).view(np.bool_)
    assert _vexa._array_roundtrip(odd).view(np.uint8).tolist() == [0, 1, 1]


@pytest.mark.parametrize("value, name", [
    (np.zeros(2, np.complex64), "complex64"),
    (np.array(["a"]), "str32"),
    (np.array([object()]), "object"),
    (np.zeros(1, "datetime64[s]"), "datetime64[s]"),
])
def test_unsupported_dtypes_raise_value_error(value, name):
    with pytest.raises(ValueError, match=r"^unsupported numpy dtype " + name.replace("[", r"\[").replace("]", r"\]") + "$"):
        _vexa._array_roundtrip(value)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_npy_written_by_us_is_what_numpy_writes(tmp_path, dtype):
    for shape in SHAPES:
        a = random_array(dtype, shape, seed=2)
        ours = tmp_path / "ours.npy"
        _vexa._npy_save(str(ours), a)
        assert same(np.load(ours), a)
        buf = io.BytesIO()
        np.save(buf, a)
        assert ours.read_bytes() == buf.getvalue()


def test_npy_written_by_numpy_is_read(tmp_path):
    a = random_array(np.float64, (3, 4, 5), seed=3)
    b = random_array(np.int16, (7, 2), seed=4)
    cases = {
        "plain": (a, lambda f: np.save(f, a)),
        "fortran": (a, lambda f: np.save(f, np.asfortranarray(a))),
        "big-endian": (b, lambda f: np.save(f, b.astype(">i2"))),
        "big-endian fortran": (b, lambda f: np.save(f, np.asfortranarray(b.astype(">i2")))),
        "format 2.0": (b, lambda f: np.lib.format.write_array(f, b, version=(2, 0))),
        "format 3.0": (a, lambda f: np.lib.format.write_array(f, np.asfortranarray(a), version=(3, 0))),
        "bool": (b > 0, lambda f: np.save(f, b > 0)),
        "scalar": (np.array(7, np.uint64), lambda f: np.save(f, np.array(7, np.uint64))),
    }
    for name, (want, write) in cases.items():
        path = tmp_path / (name.replace(" ", "_") + ".npy")
        with open(path, "wb") as f:
            write(f)
        assert same(_vexa._npy_load(str(path)), want), name


def test_bad_npy_files_raise_value_error_naming_the_file(tmp_path):
    obj = tmp_path / "obj.npy"
    np.save(obj, np.array([{"a": 1}], dtype=object), allow_pickle=True)
    with pytest.raises(ValueError, match="obj.npy.*object arrays are not supported"):
        _vexa._npy_load(str(obj))
    cut = tmp_path / "cut.npy"
    np.save(cut, np.zeros(100, np.float32))
    cut.write_bytes(cut.read_bytes()[:-4])
    with pytest.raises(ValueError, match="cut.npy'?: truncated .npy file: 400 bytes of data expected, 396 found"):
        _vexa._npy_load(str(cut))
    with pytest.raises(ValueError, match="missing.npy"):
        _vexa._npy_load(str(tmp_path / "missing.npy"))
    with pytest.raises(ValueError, match="not a .npy file"):
        (tmp_path / "text.npy").write_text("hello")
        _vexa._npy_load(str(tmp_path / "text.npy"))


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_tensor_proto_matches_onnx(dtype):
    for shape in SHAPES:
        a = random_array(dtype, shape, seed=5)
        for typed in (False, True):
            t = onnx.TensorProto()
            t.ParseFromString(_vexa._tensor_to_proto(a, "w", typed))
            assert t.name == "w" and t.HasField("raw_data") != typed
            assert same(numpy_helper.to_array(t), a)
        assert same(_vexa._tensor_from_proto(numpy_helper.from_array(a, "w").SerializeToString()), a)


def test_tensor_proto_typed_fields_made_by_onnx():
    h = helper.make_tensor("h", onnx.TensorProto.FLOAT16, [3], np.array([1.0, -2.5, 65504], np.float16))
    assert same(_vexa._tensor_from_proto(h.SerializeToString()), np.array([1.0, -2.5, 65504], np.float16))
    u = helper.make_tensor("u", onnx.TensorProto.UINT32, [2], [0, 4000000000])
    assert same(_vexa._tensor_from_proto(u.SerializeToString()), np.array([0, 4000000000], np.uint32))
    bf = helper.make_tensor("bf", onnx.TensorProto.BFLOAT16, [1], [1.0])
    with pytest.raises(ValueError, match="bfloat16 has no numpy form"):
        _vexa._tensor_from_proto(bf.SerializeToString())
    bad = onnx.TensorProto(name="conv.w", data_type=onnx.TensorProto.FLOAT, dims=[2, 3])
    bad.float_data.extend([1.0] * 5)
    with pytest.raises(ValueError, match=r"^tensor 'conv.w': 5 values in float_data"):
        _vexa._tensor_from_proto(bad.SerializeToString())


@pytest.mark.parametrize("message, arrives", [
    ("bad input 'x': {} stays", "bad input 'x': {} stays"),
    ("the name '\u5377\u79ef\U0001f600' stays", "the name '\u5377\u79ef\U0001f600' stays"),
    # Bytes that are no UTF-8 (a name of the model may hold them) arrive escaped.
    (b"the name 'a\xffb\xc3' is bad", "the name 'a\\xffb\\xc3' is bad"),
])
def test_value_error_reaches_python_with_its_message(message, arrives):
    with pytest.raises(ValueError) as info:
        _vexa._fail(message)
    assert str(info.value) == arrives
