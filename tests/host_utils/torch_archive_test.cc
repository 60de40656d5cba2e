// The TorchScript archive check on hand-made archives: storages and tensor views against their
// records, in data.pkl and constants.pkl, and pickles PyTorch would not read.
#include "vexa/host_utils/torch_archive.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "support/files.h"
#include "zip_fixture.h"

namespace vexa {
namespace {

using test::error_of;
using test::Member;
using ::testing::HasSubstr;

std::string le32(int64_t v) {
  std::string s;
  test::le(s, static_cast<uint64_t>(v), 4);
  return s;
}
std::string text(const std::string& s) { return "X" + le32(static_cast<int64_t>(s.size())) + s; }
// An integer as TorchScript's pickler writes it: four bytes, or LONG1 of eight beyond them.
std::string integer(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return "J" + le32(v);
  std::string s = "\x8a\x08";
  test::le(s, static_cast<uint64_t>(v), 8);
  return s;
}
std::string ints(const std::vector<int64_t>& v) {
  std::string s = "(";
  for (int64_t x : v) s += integer(x);
  return s + "t";
}

struct View {
  int64_t numel, offset;
  std::vector<int64_t> size, stride;
  std::string type = "FloatStorage";
};

// _rebuild_tensor_v2((storage, type, key, 'cpu', numel), offset, size, stride, False) as
// data.pkl writes it; in a tuple, as constants.pkl does.
std::string tensor_pickle(const View& v, bool in_tuple = false) {
  return std::string("\x80\x02") + "ctorch._utils\n_rebuild_tensor_v2\n((" + text("storage") + "ctorch\n" + v.type +
         "\n" + text("0") + text("cpu") + integer(v.numel) + "tQ" + integer(v.offset) + ints(v.size) + ints(v.stride) +
         "\x89tR" + (in_tuple ? "\x85" : "") + ".";
}

class TorchArchive : public ::testing::Test {
 protected:
  // The check of an archive of these members; its error, or "" with the records it checked.
  std::string check(const std::vector<Member>& members) {
    const std::string path = dir_.file("m.pt");
    std::ofstream(path, std::ios::binary) << test::zip_bytes(members, false, true);
    ZipReader zip(path);
    return error_of([&] { records_ = check_torchscript_archive(zip); });
  }

  TempDir dir_;
  std::vector<TorchTensorRecord> records_;
};

const View kConv{108, 0, {4, 3, 3, 3}, {27, 9, 3, 1}};

TEST_F(TorchArchive, AWholeArchivePasses) {
  const std::string pkl = tensor_pickle(kConv), constants = tensor_pickle({2, 1, {1}, {1}}, true);
  EXPECT_EQ(check({{"m/data/0", std::string(432, '\0')},
                   {"m/data.pkl", pkl},
                   {"m/constants/0", std::string(8, '\0')},
                   {"m/constants.pkl", constants},
                   {"m/version", "3\n"}}),
            "<no error>");
  ASSERT_EQ(records_.size(), 4u);  // each storage, then its tensor
  EXPECT_TRUE(records_[0].storage);
  EXPECT_FALSE(records_[1].storage);
  EXPECT_EQ(records_[1].record, "m/data/0");
  EXPECT_EQ(records_[1].dtype, "float32");
  EXPECT_EQ(records_[1].needed, 432u);
  EXPECT_EQ(records_[3].record, "m/constants/0");
  EXPECT_EQ(records_[3].needed, 8u);  // the second element alone
  // The weights' memory: each storage's record once, and the largest.
  const std::optional<TorchWeightsSize> weights = torch_weights_size(records_);
  ASSERT_TRUE(weights);
  EXPECT_EQ(weights->bytes, 440u);
  EXPECT_EQ(weights->largest.record, "m/data/0");
  // An empty storage needs no record, and an empty view no bytes.
  EXPECT_EQ(check({{"m/data.pkl", tensor_pickle({0, 0, {0, 3}, {3, 1}})}}), "<no error>");
  EXPECT_EQ(torch_weights_size(records_)->bytes, 0u);
  // A pickle of a module's large attribute (40 MB of a table) is read, stored or deflated
  // within the file's size.
  const std::string table = "\x80\x02" + text(std::string(40 << 20, 't')) + "0" + pkl.substr(2);
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    EXPECT_EQ(check({{"m/data/0", std::string(432, '\0')}, {"m/data.pkl", table, deflate}, {"m/pad", table}}),
              "<no error>");
    EXPECT_EQ(records_.size(), 2u);
  }
}

TEST_F(TorchArchive, StoragesAndViewsBeyondTheirRecordsAreRefused) {
  const auto conv_with = [](const View& v, size_t record) {
    return std::vector<Member>{{"m/data/0", std::string(record, '\0')}, {"m/data.pkl", tensor_pickle(v)}};
  };
  const std::string pkl = tensor_pickle(kConv);
  const std::string at_q = std::to_string(pkl.find('Q')), at_r = std::to_string(pkl.rfind('R'));
  const auto view = [&](const std::string& reads, const std::string& shape, const std::string& offset,
                        const std::string& holds) {
    return "the tensor at 'm/data.pkl' (byte " + at_r + ") reads " + reads +
           " bytes of the storage record 'm/data/0' (float32, shape " + shape + ", strides (27, 9, 3, 1), offset " +
           offset + "), which holds " + holds;
  };
  const struct {
    const char* name;
    std::vector<Member> members;
    std::string error;
  } cases[] = {
      {"32 of 432 bytes", conv_with(kConv, 32),
       "member 'm/data/0' (at byte 0) holds 32 bytes, but 'm/data.pkl' (byte " + at_q +
           ") declares 108 float32 elements of it (432 bytes)"},
      {"an empty record", conv_with(kConv, 0),
       "member 'm/data/0' (at byte 0) holds 0 bytes, but 'm/data.pkl' (byte " + at_q +
           ") declares 108 float32 elements of it (432 bytes)"},
      {"no record",
       {{"m/data.pkl", pkl}},
       "'m/data.pkl' (byte " + at_q + ") names the storage record 'm/data/0', which the archive does not hold"},
      {"a storage of fewer elements than the view", conv_with({8, 0, {4, 3, 3, 3}, {27, 9, 3, 1}}, 432),
       view("432", "(4, 3, 3, 3)", "0", "32")},
      {"an offset past the end", conv_with({108, 1, {4, 3, 3, 3}, {27, 9, 3, 1}}, 432),
       view("436", "(4, 3, 3, 3)", "1", "432")},
      {"a stride past 2^64", conv_with({108, 0, {4, 3, 3, 3}, {int64_t{1} << 62, 9, 3, 1}}, 432), ""},
      {"the same in constants.pkl",
       {{"m/constants/0", std::string(4, '\0')}, {"m/constants.pkl", tensor_pickle({2, 0, {2}, {1}}, true)}},
       "member 'm/constants/0' (at byte 0) holds 4 bytes, but 'm/constants.pkl' (byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = check(c.members);
    if (c.error.empty())
      EXPECT_THAT(error, HasSubstr("reads more than 2^64 bytes of the storage record 'm/data/0'"));
    else
      EXPECT_THAT(error, HasSubstr(c.error));
  }
}

// A pickle PyTorch would not read, an unknown storage type and a member named twice are
// refused with what is wrong.
TEST_F(TorchArchive, WhatPyTorchWouldNotReadIsRefused) {
  const std::string pkl = tensor_pickle(kConv);
  std::string other_type = tensor_pickle({108, 0, {4, 3, 3, 3}, {27, 9, 3, 1}, "NoSuchStorage"});
  const struct {
    const char* name;
    std::vector<Member> members;
    std::string error;
  } cases[] = {
      {"an empty pickle", {{"m/data.pkl", ""}}, "is no pickle that PyTorch reads: it ends before its STOP at byte 0"},
      {"a cut pickle", {{"m/data.pkl", pkl.substr(0, 40)}}, "is no pickle that PyTorch reads: it ends"},
      {"an unknown operation", {{"m/data.pkl", "\x80\x02\xff."}}, "the unknown operation 0xff at byte 2"},
      {"a memo entry never put", {{"m/data.pkl", "h\x07."}}, "no memo entry 7 at byte 0"},
      {"an unknown storage type",
       {{"m/data/0", std::string(432, '\0')}, {"m/data.pkl", other_type}},
       "the unknown storage type 'torch NoSuchStorage'"},
      {"a member twice", {{"m/data/0", "a"}, {"m/data/0", "b"}}, "it holds two members named 'm/data/0'"},
      {"a pickle that inflates beyond its file",
       {{"m/data/0", std::string(432, '\0')},
        {"m/data.pkl", "\x80\x02" + text(std::string(1 << 20, 't')) + "0" + pkl.substr(2), true}},
       "its pickle 'm/data.pkl' (at byte 470) inflates to 1048725 bytes, more than the 1873 bytes of the whole file "
       "(PyTorch writes its pickles uncompressed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(check(c.members), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace vexa
