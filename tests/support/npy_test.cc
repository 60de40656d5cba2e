/*
 * Checks reading, writing and mapping of .npy files, the array format of numpy. Hand-built files
 * from a small helper reach forms that the writer tests do not produce, such as big-endian data,
 * Fortran order, newer format versions and broken headers, while arrays written by the library are
 * read back and compared. Refusals are compared by their full message, which begins with the name
 * of the source. The mapping test runs the same files through the loading and mapping functions,
 * so both must agree on type and shape.
 */
#include "support/npy.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "support/files.h"

namespace vexa {
namespace {

// A .npy file of format 1.0 with the given header dict and data bytes.
std::string npy_file(const std::string& dict, const std::string& data, int major = 1) {
  std::string out("\x93NUMPY", 6);
  out += static_cast<char>(major);
  out += '\0';
  // The stored length counts the newline that ends the header. No padding is added, so the data
  // can begin at any offset; a test of mapping relies on that.
  const size_t len = dict.size() + 1;
  // The length is little-endian, in two bytes for version 1 and four for the others: a length of
  // 118 (0x76) is written as 76 00 in version 1.
  for (int i = 0; i < (major == 1 ? 2 : 4); ++i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
  return out + dict + "\n" + data;
}

// Gives the message of the ValueError, or "no error" if parsing succeeds; an exception of another
// type passes through and fails the test.
std::string expect_error(const std::string& bytes) {
  try {
    parse_npy(bytes, "'x.npy'");
  } catch (const ValueError& e) {
    return e.what();
  }
  return "no error";
}

TEST(Npy, RoundTripsEveryNumpyTypeThroughAFile) {
  const DType types[] = {DType::bool_,  DType::int8,   DType::int16,  DType::int32,   DType::int64,   DType::uint8,
                         DType::uint16, DType::uint32, DType::uint64, DType::float16, DType::float32, DType::float64};
  TempDir dir;
  std::mt19937 rng(7);
  for (DType d : types) {
    // Rank 0, two shapes without elements and a plain three-dimensional one: the header must carry
    // the shape even when no data follows it.
    for (const Shape& shape : {Shape{}, Shape{0}, Shape{3, 0, 2}, Shape{2, 3, 4}}) {
      SCOPED_TRACE(fmt::format("{} {}", dtype_name(d), shape_str(shape)));
      Array a(d, shape);
      auto* p = static_cast<uint8_t*>(a.mutable_raw());
      // Bools get only 0 or 1, since a reader turns other non-zero bytes into 1 and the array
      // would not compare equal. Other types take any bit pattern; the fixed seed repeats the same
      // data on every run.
      for (size_t i = 0; i < a.nbytes(); ++i) p[i] = d == DType::bool_ ? rng() & 1 : static_cast<uint8_t>(rng());
      const std::string path = dir.file("a.npy");
      save_npy(path, a);
      EXPECT_TRUE(load_npy(path).equals(a));
      const std::string bytes = read_file(path);
      EXPECT_EQ(bytes, npy_bytes(a));
      EXPECT_EQ((bytes.find('\n') + 1) % 64, 0u);  // data aligned as numpy aligns it
    }
  }
  // The header np.save writes for np.zeros((1, 2), np.float32).
  const std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 2), }";
  // Six bytes of magic, two of version and two of length make 10. The dict of 59 bytes and its
  // newline would end at 70, past 64, so spaces fill the header up to 128: the length is 118
  // (0x76), or 117 bytes of dict and spaces plus the newline.
  EXPECT_EQ(npy_bytes(Array(DType::float32, {1, 2})).substr(0, 128),
            std::string("\x93NUMPY\x01\x00\x76\x00", 10) + dict + std::string(117 - dict.size(), ' ') + "\n");
}

TEST(Npy, ReadsBigEndianFortranOrderAndNewerFormats) {
  // '>i2' values 1, -2 and '|b1' with a stray byte
  EXPECT_EQ(
      parse_npy(npy_file("{'descr': '>i2', 'fortran_order': False, 'shape': (2,)}", std::string("\x00\x01\xff\xfe", 4)))
          .to_vector<int>(),
      (std::vector<int>{1, -2}));
  // The byte 07 must read as 1, not 7. The dict has no spaces and a trailing comma, which the
  // header parser must accept too.
  EXPECT_EQ(parse_npy(npy_file("{'descr':'|b1','fortran_order':False,'shape':(3,),}", std::string("\x00\x07\x01", 3)))
                .to_vector<int>(),
            (std::vector<int>{0, 1, 1}));

  // Fortran order (2, 3, 4): the first index varies fastest in the file.
  const Shape shape{2, 3, 4};
  std::vector<float> fdata;
  // Each value is the element's index in C order, i * 12 + j * 4 + k, so the file begins 0, 12, 4,
  // 16, 8, 20, 1, 13. A right reordering yields 0 to 23 in sequence.
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 2; ++i) fdata.push_back(static_cast<float>(i * 12 + j * 4 + k));
  const std::string raw(reinterpret_cast<const char*>(fdata.data()), fdata.size() * 4);
  // Versions 2 and 3 differ from 1 here in the width of the length field, so a reader taking two
  // bytes for all would misplace the dict.
  for (int major : {1, 2, 3}) {
    Array a = parse_npy(npy_file("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3, 4), }", raw, major));
    EXPECT_EQ(a.shape(), shape);
    std::vector<float> want(24);
    for (int i = 0; i < 24; ++i) want[static_cast<size_t>(i)] = static_cast<float>(i);
    EXPECT_EQ(a.to_vector<float>(), want);
  }
}

TEST(Npy, RefusesBadFilesWithClearErrors) {
  const std::string ok = "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }";
  const std::string eight(8, '\0');
  struct Case {
    std::string bytes;
    const char* message;
  };
  // Cutting at 9 bytes splits the length field and cutting at 40 splits the dict. The shape (2,)
  // of float32 needs 2 * 4 = 8 bytes. In the last case each dimension is 2^32: a 64-bit product of
  // them would wrap to 0, so the size has to be refused by a check for overflow.
  const Case cases[] = {
      {"PK\x03\x04", "'x.npy': not a .npy file"},
      {npy_file(ok, eight).substr(0, 9), "'x.npy': truncated .npy header"},
      {npy_file(ok, eight).substr(0, 40), "'x.npy': truncated .npy header"},
      {npy_file(ok, eight.substr(0, 5)), "'x.npy': truncated .npy file: 8 bytes of data expected, 5 found"},
      {npy_file(ok, eight, 4), "'x.npy': unsupported .npy format version 4.0"},
      {npy_file("{'descr': '|O', 'fortran_order': False, 'shape': (2,), }", eight),
       "'x.npy': object arrays are not supported (they can only be read by unpickling)"},
      {npy_file("{'descr': '<c8', 'fortran_order': False, 'shape': (2,), }", eight),
       "'x.npy': element type '<c8' is not supported"},
      {npy_file("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (2,), }", eight),
       "'x.npy': bad .npy header: structured arrays are not supported"},
      {npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (2), }", eight),
       "'x.npy': bad .npy header: 'shape' is not a tuple"},
      {npy_file("{'descr': '<f4', 'fortran_order': 0, 'shape': (2,), }", eight),
       "'x.npy': bad .npy header: 'fortran_order' must be True or False"},
      {npy_file("{'descr': '<f4', 'shape': (2,), }", eight),
       "'x.npy': bad .npy header: the header lacks one of 'descr', 'fortran_order' and 'shape'"},
      {npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), 'x': 1}", eight),
       "'x.npy': bad .npy header: unexpected key 'x' in the header"},
      {npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (-2,), }", eight),
       "'x.npy': bad .npy header: 'shape' must be a tuple of non-negative integers"},
      {npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), } __import__('os')", eight),
       "'x.npy': bad .npy header: unexpected text after the header dict"},
      {npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (4294967296, 4294967296, 4294967296), }", eight),
       "'x.npy': bad .npy header: shape (4294967296, 4294967296, 4294967296) is too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(expect_error(c.bytes), c.message);

  TempDir dir;
  const std::string path = dir.file("cut.npy");
  // The same truncation through a real file: the message now names the path in quotes.
  write_file_atomic(path, npy_file(ok, eight.substr(0, 3)));
  try {
    load_npy(path);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "'" + path + "': truncated .npy file: 8 bytes of data expected, 3 found");
  }
  // numpy has no built-in element type for bfloat16 or int4, so both the file writer and the byte
  // writer must throw.
  EXPECT_THROW(save_npy(dir.file("b.npy"), Array(DType::bfloat16, {2})), ValueError);
  EXPECT_THROW(npy_bytes(Array(DType::int4, {2})), ValueError);
}

// map_npy gives the file's pages where the data is as the array holds it (read-only, resident
// as read), and reads any other file as load_npy does.
TEST(Npy, MapsTheDataOfAFileThatAnArrayHoldsAsItIs) {
  TempDir dir;
  Array f(DType::float32, {2, 3});
  for (int i = 0; i < 6; ++i) f.mutable_data<float>()[i] = 0.5f * static_cast<float>(i) - 1.0f;
  std::vector<float> fdata;  // Fortran order of (2, 3): 0, 3, 1, 4, 2, 5
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 2; ++i) fdata.push_back(static_cast<float>(i * 3 + j));
  const std::string fraw(reinterpret_cast<const char*>(fdata.data()), fdata.size() * 4);
  // The flag mapped tells whether the result should be read-only, and values are spelled out so
  // that loading and mapping cannot be wrong in the same way unnoticed.
  struct Case {
    const char* what;
    std::string bytes;
    bool mapped;
    std::vector<double> values;
  };
  // Only native data at an aligned offset is mapped. Big-endian values need swapping, bools need
  // the 07 turned into 1, Fortran order needs moving, 70 is 2 past a multiple of 4, and an empty
  // array has no bytes to map.
  const Case cases[] = {
      {"float32", npy_bytes(f), true, {-1.0, -0.5, 0.0, 0.5, 1.0, 1.5}},
      {"int16", npy_bytes(Array::from_vector<int16_t>({7, -3})), true, {7, -3}},
      {"big-endian",
       npy_file("{'descr': '>i2', 'fortran_order': False, 'shape': (2,)}", std::string("\x00\x01\xff\xfe", 4)),
       false,
       {1, -2}},
      {"bools",
       npy_file("{'descr':'|b1','fortran_order':False,'shape':(3,),}", std::string("\x00\x07\x01", 3)),
       false,
       {0, 1, 1}},
      {"Fortran order",
       npy_file("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }", fraw),
       false,
       {0, 1, 2, 3, 4, 5}},
      // a header of 70 bytes: the data begins at no multiple of 4
      {"unaligned",
       npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }  ", std::string(4, '\0')),
       false,
       {0}},
      {"empty", npy_bytes(Array(DType::float32, {0})), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("w.npy");
    write_file_atomic(path, c.bytes);
    const Array want = load_npy(path);
    const Array got = map_npy(path);
    std::filesystem::remove(path);  // a mapping outlives its file's name
    // Being read-only is how the test tells a mapped array from one read into memory.
    EXPECT_EQ(got.readonly(), c.mapped);
    EXPECT_EQ(got.dtype(), want.dtype());
    EXPECT_EQ(got.shape(), want.shape());
    EXPECT_EQ(got.to_vector<double>(), c.values);
  }

  const std::string cut = dir.file("cut.npy");
  // The missing bytes must be noticed when the file is mapped, with the message load_npy gives,
  // and not when an element is first read.
  write_file_atomic(cut, npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", std::string(3, '\0')));
  try {
    map_npy(cut);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "'" + cut + "': truncated .npy file: 8 bytes of data expected, 3 found");
  }
}

}  // namespace
}  // namespace vexa
