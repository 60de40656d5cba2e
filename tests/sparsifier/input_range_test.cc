// The start record: the dataset list's first sample, then the bounds per channel from each
// input's mean and standard deviation.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "sparse_fixture.h"
#include "support/npy.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// Expected where a bound comes out as 0 / 0. NaN compares unequal to itself, so a plain == could
// not match it.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every input feeds one Identity node whose result, the name plus "_y", is a graph output. The
// inputs thus keep their given order and shape, and no weight plays a part.
std::unique_ptr<IRGraph> graph_with_inputs(const std::vector<std::pair<std::string, Dims>>& inputs) {
  ModelBuilder b;
  for (const auto& [name, dims] : inputs)
    b.input(name, dims).node("Identity", {name}, {name + "_y"}).output(name + "_y");
  return std::make_unique<IRGraph>(b.build());
}

// Builds the metadata for _range_input: one record per graph input, with the same mean, std and
// layout for all of them. The defaults 0 and 1 leave pixels as they are, so 0 .. 255 stays 0 ..
// 255.
Map meta(const IRGraph& ir, const Value& dataset, const Value& mean = Value(0.0), const Value& std = Value(1.0),
         const Value& layout = Value()) {
  Map attrs;
  for (const std::string& in : ir.inputs) {
    Map rec{{"mean", mean}, {"std", std}};
    // Without a layout the key is left out altogether rather than stored as none.
    if (!layout.is_none()) rec.insert_or_assign("layout", layout);
    attrs.insert_or_assign(in, Value(rec));
  }
  return Map{{"dataset", dataset}, {"attrs", Value(attrs)}};
}

// Mean 0 and std 1 make the bounds show what the probe found: 0 .. 255 for an input taken as
// uint8, -inf .. inf for any other. The image names are never created on disk, so those cases pass
// only if an image is judged without being opened; the .npy files that succeed do exist, with the
// dtype to be found.
TEST(SparsifierInputs, DatasetProbe) {
  TempDir dir;
  save_npy(dir.file("f32.npy"), Array(DType::float32, {1, 2}));
  save_npy(dir.file("u8.Npy"), Array(DType::uint8, {1, 2}));
  std::filesystem::create_directory(dir.file("sub"));
  save_npy(dir.file("sub/a.npy"), Array(DType::uint8, {2}));
  struct Case {
    std::string name;
    std::optional<std::string> line;  // none: no list file at all
    int inputs;
    std::vector<bool> uint8;  // per input, when the probe succeeds
    // Empty when the call must succeed. "{}" stands for the path of the list file, which is known
    // only at run time.
    std::string error;
  };
  const Case cases[] = {
      {"no list file", std::nullopt, 2, {false, false}, ""},
      {"double blank and trailing space", "a.jpg  f32.npy \nb.jpg c.jpg", 2, {true, false}, ""},
      {"upper-case extensions", "x.PNG u8.Npy", 2, {true, true}, ""},
      {"a tab does not cut", "a.jpg\tb.jpg", 1, {true}, ""},
      {"relative to the list's folder", "sub/a.npy", 1, {true}, ""},
      {"blank lines before the first sample", "   \n\na.jpg", 1, {true}, ""},
      {"empty list", "", 1, {}, "The dataset file '{}' lists no calibration sample!"},
      {"blank lines only", "\n  \n", 1, {}, "The dataset file '{}' lists no calibration sample!"},
      {"more files than inputs",
       "a.jpg b.jpg",
       1,
       {},
       "Line 1 of the dataset file '{}' lists 2 file(s), but the model has 1 input(s) ['in0']: one file per input is "
       "expected, separated by blanks!"},
      {"fewer files than inputs, after a blank line",
       "\na.jpg",
       2,
       {},
       "Line 2 of the dataset file '{}' lists 1 file(s), but the model has 2 input(s) ['in0', 'in1']: one file per "
       "input is expected, separated by blanks!"},
      {"npz", "x.npz", 1, {}, "Unsupport file x.npz!"},
      {"txt", "a.jpg x.txt", 2, {}, "Unsupport file x.txt!"},
      {"no extension", "noext", 1, {}, "Unsupport file noext!"},
      {"a leading dot only", ".npy", 1, {}, "Unsupport file .npy!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, Dims>> ins;
    // Dimension 1 is 2, so two values are expected per bound below.
    for (int i = 0; i < c.inputs; ++i) ins.push_back({"in" + std::to_string(i), Ints{1, 2}});
    auto ir = graph_with_inputs(ins);
    const std::string list = dir.file("list.txt");
    // All cases share one path. Removing the file first keeps the list of an earlier case from
    // reaching the one that wants none.
    std::filesystem::remove(list);
    if (c.line) write_file_atomic(list, *c.line);
    // Compared after the call, so the working directory must be unchanged both on success and
    // after an error.
    const std::string cwd = std::filesystem::current_path();
    // A failed ASSERT_EQ leaves just the lambda; the comparisons of the message and of the
    // directory still run.
    const std::string err = error_of([&] {
      const Ranges r = _range_input(*ir, meta(*ir, Value(list)));
      ASSERT_EQ(r.size(), ir->inputs.size());
      // Runs over the expected flags, which are empty in the error cases.
      for (size_t i = 0; i < c.uint8.size(); ++i) {
        expect_values(r.at(ir->inputs[i])->min.to_vector(), Floats(2, c.uint8[i] ? 0.0f : -kInf), "min");
        expect_values(r.at(ir->inputs[i])->max.to_vector(), Floats(2, c.uint8[i] ? 255.0f : kInf), "max");
      }
    });
    std::string want = c.error.empty() ? "<no error>" : c.error;
    if (const size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, list);
    EXPECT_EQ(err, want);
    EXPECT_EQ(std::filesystem::current_path().string(), cwd);
  }
  // No dataset: no file is read and no count is checked.
  auto ir = graph_with_inputs({{"in0", Ints{1, 2}}});
  // A none value and an empty string both count as no dataset, and the input stays unbounded.
  for (const Value& none : {Value(), Value("")}) {
    const Ranges r = _range_input(*ir, meta(*ir, none));
    expect_values(r.at("in0")->min.to_vector(), {-kInf, -kInf}, "min");
  }
  // The count message names the dataset as given.
  write_file_atomic(dir.file("rel.txt"), "a.jpg b.jpg\n");
  const auto cwd = std::filesystem::current_path();
  // The relative name resolves only from inside the folder. error_of hands the error back as text,
  // so the old directory is restored below even though the call fails.
  std::filesystem::current_path(dir.path());
  const std::string err = error_of([&] { _range_input(*ir, meta(*ir, Value("rel.txt"))); });
  std::filesystem::current_path(cwd);
  EXPECT_EQ(err,
            "Line 1 of the dataset file 'rel.txt' lists 2 file(s), but the model has 1 input(s) ['in0']: one file per "
            "input is expected, separated by blanks!");
}

// Each bound is a pixel limit after normalisation: (0 - mean) / std for min and (255 - mean) / std
// for max. Mean 128 and std 2 give -64 and 63.5.
TEST(SparsifierInputs, StartBoundsPerChannel) {
  TempDir dir;
  // One image name for one input, enough for the input to count as uint8 and start from 0 .. 255.
  write_file_atomic(dir.file("img.txt"), "a.jpg\n");
  const Value images(dir.file("img.txt"));
  struct Case {
    std::string name;
    Dims shape;
    Value dataset, mean, std, layout;
    // One value per channel; left empty in the error cases, where the call throws before they are
    // compared.
    Floats lo, hi;
    std::string error;
  };
  // A mean or std may be one number, a list of one, or a list as long as the channel count, which
  // is dimension 1, or 1 for a rank 1 input. A negative std does not swap the ends: (-inf - 5) /
  // -1 is inf and stays in min. With channels last, each position takes the widest span of the
  // three channels, the least of 0, -64, -1 and the greatest of 255, 63.5, 0, repeated for the 4
  // entries of dimension 1.
  const Case cases[] = {
      {"worked example",
       Ints{1, 3, 8, 8},
       images,
       Value(List{0, 128, 255}),
       Value(List{1, 2, 255}),
       Value(),
       {0, -64, -1},
       {255, 63.5f, 0},
       ""},
      {"unbounded, a negative std",
       Ints{1, 2},
       Value(),
       Value(List{5, 5}),
       Value(List{1, -1}),
       Value(),
       {-kInf, kInf},
       {kInf, -kInf},
       ""},
      {"std +0, mean 0", Ints{1, 1}, images, Value(0), Value(0.0), Value(), {kNaN}, {kInf}, ""},
      {"std +0, mean 255", Ints{1, 1}, images, Value(255), Value(0.0), Value(), {-kInf}, {kNaN}, ""},
      {"one number for every channel",
       Ints{1, 2, 4},
       images,
       Value(127.5),
       Value(List{127.5}),
       Value(),
       {-1, -1},
       {1, 1},
       ""},
      {"rank 1: one channel", Ints{5}, images, Value(List{0}), Value(1), Value(), {0}, {255}, ""},
      {"rank 1, two values",
       Ints{5},
       images,
       Value(List{0, 1}),
       Value(1),
       Value(),
       {},
       {},
       "The mean of the input 'in' holds 2 values, not 1 or 1!"},
      {"a list of another length",
       Ints{1, 3, 2, 2},
       images,
       Value(0),
       Value(List{1, 2}),
       Value(),
       {},
       {},
       "The std of the input 'in' holds 2 values, not 1 or 3!"},
      // Channels last: dimension 1 is the height, every position may hold each channel.
      {"channels last",
       Ints{1, 4, 4, 3},
       images,
       Value(List{0, 128, 255}),
       Value(List{1, 2, 255}),
       Value("nhwc"),
       {-64, -64, -64, -64},
       {255, 255, 255, 255},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected messages quote the input's name "in".
    auto ir = graph_with_inputs({{"in", c.shape}});
    const std::string err = error_of([&] {
      const Ranges r = _range_input(*ir, meta(*ir, c.dataset, c.mean, c.std, c.layout));
      expect_values(r.at("in")->min.to_vector(), c.lo, "min");
      expect_values(r.at("in")->max.to_vector(), c.hi, "max");
    });
    EXPECT_EQ(err, c.error.empty() ? "<no error>" : c.error);
  }
  // One entry per input, in the inputs' order.
  auto ir = graph_with_inputs({{"b", Ints{1, 1}}, {"a", Ints{1, 1}}, {"c", Ints{1, 1}}});
  // Three names, to match the three inputs. Their order b, a, c is not alphabetical, so a result
  // sorted by key would fail.
  write_file_atomic(dir.file("three.txt"), "1.jpg 2.jpg 3.jpg\n");
  Names keys;
  for (const auto& [k, v] : _range_input(*ir, meta(*ir, Value(dir.file("three.txt"))))) keys.push_back(k);
  EXPECT_EQ(keys, ir->inputs);
}

}  // namespace
}  // namespace vexa
