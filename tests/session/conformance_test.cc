// ONNX's own test cases (node, pytorch-converted, pytorch-operator, simple) run through the
// evaluator: one test per case folder, named "<operators>__<suite>__<case>", comparing
// every output of every data set with ONNX's backend tolerances (rtol 1e-3, atol 1e-7).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "coverage.h"
#include "evaluator/registry.h"
#include "evaluator/session.h"
#include "support/tensor_proto.h"

namespace vexa::session {
using test::kLeftOut;
namespace {

namespace fs = std::filesystem;
const fs::path kData = "/usr/share/libonnx-testdata/data";
const char* const kSuites[] = {"node", "pytorch-converted", "pytorch-operator", "simple"};
// For a wanted value of 2.0 the allowed difference is 1e-7 + 2e-3 = 0.0020001.
constexpr double kRtol = 1e-3, kAtol = 1e-7;

// Cases whose stored outputs this evaluator deliberately does not reproduce.
const std::map<std::string, std::string> kDataDiffers = {
    {"node/test_cast_FLOAT_to_BFLOAT16",
     "stored outputs truncate to bfloat16; the evaluator rounds to nearest even, as later ONNX data do"},
    {"node/test_castlike_FLOAT_to_BFLOAT16",
     "stored outputs truncate to bfloat16; the evaluator rounds to nearest even, as later ONNX data do"},
    {"node/test_castlike_FLOAT_to_BFLOAT16_expanded",
     "stored outputs truncate to bfloat16; the evaluator rounds to nearest even, as later ONNX data do"},
    {"node/test_maxunpool_export_with_output_shape",
     "stored output scatters the indices into the default-size output and pads it; the evaluator reads them as "
     "positions in the requested output_shape, as the pooling that made them and other runtimes do"},
    {"node/test_resize_downsample_scales_cubic_align_corners",
     "stored output aligns corners to the unrounded length 4 x 0.8 = 3.2; the evaluator takes the output's "
     "length 3, as the operator defines the resized length and ONNX Runtime computes"},
    {"node/test_resize_downsample_scales_linear_align_corners",
     "stored output aligns corners to the unrounded length 4 x 0.6 = 2.4; the evaluator takes the output's "
     "length 2, as the operator defines the resized length and ONNX Runtime computes"},
};

// Cases whose stored inputs contradict the shapes their model declares: the harness drops
// the declared input shapes before the run.
const std::map<std::string, std::string> kUndeclaredShapes = {
    {"node/test_castlike_BFLOAT16_to_FLOAT", "input 'like' is stored as (1,), declared (3, 4)"},
    {"node/test_castlike_BFLOAT16_to_FLOAT_expanded", "input 'like' is stored as (1,), declared (3, 4)"},
};

// Operators with random outputs: only element type and shape are compared.
const std::set<std::string> kRandom = {"Bernoulli",     "RandomNormal",      "RandomNormalLike",
                                       "RandomUniform", "RandomUniformLike", "Multinomial"};

// Binary mode keeps the protobuf bytes unchanged. An empty file gives an empty string, which
// protobuf parses as a message with no fields set.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) fail("cannot open {}", p.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

onnx::ModelProto load_model(const fs::path& p) {
  onnx::ModelProto m;
  if (!m.ParseFromString(slurp(p))) fail("cannot parse {}", p.string());
  return m;
}

// Descends into graph attributes, such as the branches of If or the body of Loop, so an operator
// used only inside a subgraph still counts for the skip list, the random check and the test name.
// The set drops repeats and sorts the names.
void collect_ops(const onnx::GraphProto& g, std::set<std::string>& ops) {
  for (const auto& n : g.node()) {
    ops.insert(n.op_type());
    for (const auto& a : n.attribute()) {
      if (a.has_g()) collect_ops(a.g(), ops);
      for (const auto& sg : a.graphs()) collect_ops(sg, ops);
    }
  }
}

// A value with no declared type counts as a tensor; only a declared non-tensor type, such as a
// sequence or optional, makes this false.
bool all_tensors(const onnx::GraphProto& g) {
  auto tensor = [](const onnx::ValueInfoProto& v) { return !v.has_type() || v.type().has_tensor_type(); };
  return std::all_of(g.input().begin(), g.input().end(), tensor) &&
         std::all_of(g.output().begin(), g.output().end(), tensor);
}

// Looks at graph inputs and outputs only, not at strings used between nodes. A value without a
// type reads as the default message and counts as not a string.
bool holds_strings(const onnx::GraphProto& g) {
  auto str = [](const onnx::ValueInfoProto& v) {
    return v.type().has_tensor_type() && v.type().tensor_type().elem_type() == onnx::TensorProto::STRING;
  };
  return std::any_of(g.input().begin(), g.input().end(), str) || std::any_of(g.output().begin(), g.output().end(), str);
}

struct Case {
  std::string suite, name;  // folder kData/suite/name
  std::string ops;          // its operators, joined by '_'
  std::string key() const { return suite + "/" + name; }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it the parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.key(); }

// Runs while GoogleTest registers its tests, so every model is parsed once here even when a filter
// selects a single case, and again when its test runs. Missing suites and folders without
// model.onnx are passed over, so the list may be empty.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* suite : kSuites) {
    if (!fs::exists(kData / suite)) continue;
    for (const auto& entry : fs::directory_iterator(kData / suite)) {
      if (!fs::exists(entry.path() / "model.onnx")) continue;
      std::set<std::string> ops;
      collect_ops(load_model(entry.path() / "model.onnx").graph(), ops);
      std::string joined;
      for (const std::string& op : ops) joined += (joined.empty() ? "" : "_") + op;
      out.push_back({suite, entry.path().filename().string(), joined.empty() ? "none" : joined});
    }
  }
  // Directory order is unspecified. Sorting keeps the test order the same between processes, which
  // sharding by index relies on.
  std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return a.key() < b.key(); });
  return out;
}

// GoogleTest accepts only letters, digits and underscores here, so "pytorch-operator" becomes
// "pytorch_operator". Names must also be unique: two cases that differ only in punctuation would
// collide.
std::string test_name(const Case& c) {
  std::string s = c.ops + "__" + c.suite + "__" + c.name;
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

// numpy has no bfloat16: the data sets store bfloat16 values as their uint16 bits.
Array load_tensor(const fs::path& p, std::optional<DType> declared) {
  onnx::TensorProto t;
  if (!t.ParseFromString(slurp(p))) fail("cannot parse {}", p.string());
  Array a = to_array(t);
  // Relabels the same buffer without converting it: the stored 16256 is 0x3F80, which is 1.0 as
  // bfloat16, while a numeric cast would give 16256.0. The offset is kept because the values may
  // start inside the buffer.
  if (declared == DType::bfloat16 && a.dtype() == DType::uint16)
    a = Array(DType::bfloat16, a.shape(), a.buffer(), a.offset());
  return a;
}

// Counts from 0 and stops at the first gap: with input_0, input_1 and input_3 the answer is 2.
int count_files(const fs::path& dir, const std::string& prefix) {
  int n = 0;
  while (fs::exists(dir / fmt::format("{}_{}.pb", prefix, n))) ++n;
  return n;
}

// numpy's assert_allclose: |got - want| <= atol + rtol * |want|, NaN equal to NaN,
// infinities equal when of one sign; other element types exactly.
void expect_close(const Array& got, const Array& want, const std::string& what, bool values) {
  ASSERT_EQ(dtype_name(got.dtype()), dtype_name(want.dtype())) << what;
  ASSERT_EQ(shape_str(got.shape()), shape_str(want.shape())) << what;
  if (!values) return;
  const std::vector<double> g = got.to_vector<double>(), w = want.to_vector<double>();
  const bool exact = !is_float_dtype(want.dtype());
  // At most five elements are reported, so a wholly wrong output doesn't flood the log.
  int reported = 0;
  for (size_t i = 0; i < g.size() && reported < 5; ++i) {
    if (g[i] == w[i] || (std::isnan(g[i]) && std::isnan(w[i]))) continue;
    // The isfinite test is needed because an infinite wanted value makes the tolerance infinite,
    // and any finite result would then pass. A NaN result fails the comparison and is reported.
    if (!exact && std::isfinite(w[i]) && std::fabs(g[i] - w[i]) <= kAtol + kRtol * std::fabs(w[i])) continue;
    ++reported;
    ADD_FAILURE() << what << "[" << i << "]: got " << g[i] << ", want " << w[i];
  }
}

struct Counts {
  int passed = 0, skipped = 0, failed = 0;
};
// Written by each case's TearDown and read by CountPrinter once the program ends.
Counts g_counts;

class Conformance : public ::testing::TestWithParam<Case> {
 protected:
  // Runs after the test body even when that returned early through GTEST_SKIP or a failed ASSERT,
  // so each case that runs is counted once.
  void TearDown() override {
    if (IsSkipped())
      ++g_counts.skipped;
    else if (HasFailure())
      ++g_counts.failed;
    else
      ++g_counts.passed;
  }
};

TEST_P(Conformance, Case) {
  const Case& c = GetParam();
  const fs::path dir = kData / c.suite / c.name;
  onnx::ModelProto model = load_model(dir / "model.onnx");
  std::set<std::string> ops;
  collect_ops(model.graph(), ops);
  // All skips come before the Evaluator is built, so a model with a left-out operator never
  // reaches it. The operators are sorted, so the first match in that order gives the reason.
  for (const std::string& op : ops)
    if (auto it = kLeftOut.find(op); it != kLeftOut.end()) GTEST_SKIP() << op << ": left out (" << it->second << ")";
  if (!all_tensors(model.graph())) GTEST_SKIP() << "left out: sequence or optional values";
  if (holds_strings(model.graph())) GTEST_SKIP() << "left out: string tensors";
  if (auto it = kDataDiffers.find(c.key()); it != kDataDiffers.end()) GTEST_SKIP() << it->second;
  // Must follow the all_tensors check: mutable_tensor_type() would turn any other kind of type
  // into a tensor type.
  if (kUndeclaredShapes.count(c.key()))
    for (auto& v : *model.mutable_graph()->mutable_input()) v.mutable_type()->mutable_tensor_type()->clear_shape();
  // One random operator anywhere in the model, subgraphs included, relaxes the comparison for all
  // of its outputs.
  bool random = false;
  for (const std::string& op : ops) random = random || kRandom.count(op) > 0;

  // The model is moved from here, so whatever needs its graph has to come earlier.
  const Evaluator session(std::move(model));
  int sets = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string set = entry.path().filename().string();
    // Matches names that begin with the prefix, which passes over model.onnx in the same folder.
    if (set.rfind("test_data_set_", 0) != 0) continue;
    SCOPED_TRACE(set);
    ++sets;
    const int n_in = count_files(entry.path(), "input");
    // Files match inputs by position. There may be fewer files than inputs, and the remaining ones
    // are then not fed; more files would index past the end of get_inputs().
    ASSERT_LE(static_cast<size_t>(n_in), session.get_inputs().size());
    Feed feed;
    for (int i = 0; i < n_in; ++i) {
      const TensorDesc& d = session.get_inputs()[static_cast<size_t>(i)];
      feed[d.name] = load_tensor(entry.path() / fmt::format("input_{}.pb", i), d.dtype);
    }
    std::vector<Array> got;
    // Turns an evaluator error into a failure that carries its message, and FAIL leaves the test,
    // so later data sets of this case are not run.
    try {
      got = session.run(feed);
    } catch (const ValueError& e) {
      FAIL() << e.what();
    }
    const int n_out = count_files(entry.path(), "output");
    // Checked before the loop, which indexes `got` by file number.
    ASSERT_EQ(got.size(), static_cast<size_t>(n_out));
    for (int i = 0; i < n_out; ++i) {
      const TensorDesc& d = session.get_outputs()[static_cast<size_t>(i)];
      expect_close(got[static_cast<size_t>(i)], load_tensor(entry.path() / fmt::format("output_{}.pb", i), d.dtype),
                   d.name, !random);
    }
  }
  // Without this, a folder with no data sets would pass having compared nothing.
  EXPECT_GT(sets, 0) << "no data sets";
}

INSTANTIATE_TEST_SUITE_P(conformance, Conformance, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return test_name(info.param); });
// Where the data folder is absent, cases() is empty, and GoogleTest would otherwise report the
// uninstantiated suite as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Conformance);

// Prints the totals of the cases this process ran.
class CountPrinter : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    // Stays silent when no conformance case ran, for example when a filter selected other tests.
    if (g_counts.passed + g_counts.skipped + g_counts.failed == 0) return;
    printf("conformance cases: %d passed, %d skipped, %d failed\n", g_counts.passed, g_counts.skipped, g_counts.failed);
  }
};

// The initialiser runs before main, so the listener is in place before the tests start. Append
// hands ownership to GoogleTest, which deletes the printer.
const bool kPrinterInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new CountPrinter);
  return true;
}();

}  // namespace
}  // namespace vexa::session
