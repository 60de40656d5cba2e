// ONNX's own node test cases for the tensor-family operators: every case whose graph uses
// one of them runs through the kernels and must reproduce the stored outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "graph_runner.h"
#include "support/tensor_proto.h"

namespace vexa::session::testing {
namespace {

namespace fs = std::filesystem;
// Where this folder does not exist, cases() returns an empty list and the suite has no instances.
const fs::path kNodeCases = "/usr/share/libonnx-testdata/data/node";

// Operators whose outputs are random: only type and shape are compared.
const std::set<std::string> kRandom = {"Bernoulli", "RandomNormal", "RandomNormalLike", "RandomUniform",
                                       "RandomUniformLike"};

// Taken from the kernel table, so registering an operator there pulls its cases in; the set folds
// rows that differ just in version into one name.
std::set<std::string> tensor_ops() {
  std::set<std::string> ops;
  for (const KernelEntry& e : tensor_kernels()) ops.insert(std::string(e.op_type));
  return ops;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

onnx::ModelProto load_model(const fs::path& dir) {
  onnx::ModelProto m;
  if (!m.ParseFromString(read_file(dir / "model.onnx"))) fail("cannot parse {}", (dir / "model.onnx").string());
  return m;
}

// Case folders whose graphs use a tensor-family operator.
std::vector<std::string> cases() {
  std::vector<std::string> out;
  if (!fs::exists(kNodeCases)) return out;
  const std::set<std::string> mine = tensor_ops();
  for (const auto& entry : fs::directory_iterator(kNodeCases)) {
    if (!fs::exists(entry.path() / "model.onnx")) continue;
    const onnx::ModelProto m = load_model(entry.path());
    for (const std::string& op : op_types(m.graph()))
      if (mine.count(op)) {
        // One matching operator is enough; going on could push the same folder again and give two
        // tests one name.
        out.push_back(entry.path().filename().string());
        break;
      }
  }
  // directory_iterator visits folders in no specified order, so sorting keeps the order of the
  // tests stable between runs.
  std::sort(out.begin(), out.end());
  return out;
}

// Without an import of the default domain the opset falls back to 1, where find_kernel accepts
// just the rows with since 1 or lower.
int default_opset(const onnx::ModelProto& m) {
  for (const auto& o : m.opset_import())
    if (o.domain().empty() || o.domain() == "ai.onnx") return static_cast<int>(o.version());
  return 1;
}

// A value with no declared type counts as a tensor. Sequences and optionals cannot be read as the
// TensorProto that load_tensors expects, so the test skips their cases.
bool is_tensor(const onnx::ValueInfoProto& v) { return !v.has_type() || v.type().has_tensor_type(); }

std::vector<Array> load_tensors(const fs::path& set_dir, const std::string& prefix, int count) {
  std::vector<Array> out;
  for (int i = 0; i < count; ++i) {
    onnx::TensorProto t;
    const fs::path p = set_dir / fmt::format("{}_{}.pb", prefix, i);
    if (!t.ParseFromString(read_file(p))) fail("cannot parse {}", p.string());
    out.push_back(to_array(t));
  }
  return out;
}

void expect_close(const Array& got, const Array& want, const std::string& what, bool values) {
  ASSERT_EQ(dtype_name(got.dtype()), dtype_name(want.dtype())) << what;
  ASSERT_EQ(shape_str(got.shape()), shape_str(want.shape())) << what;
  if (!values) return;
  const std::vector<double> g = got.to_vector<double>(), w = want.to_vector<double>();
  const bool exact = !is_float_dtype(want.dtype());
  int bad = 0;
  // The shape check above makes g and w equally long, so one index serves both. The loop ends
  // after five mismatches to keep the log of a broken kernel short.
  for (size_t i = 0; i < g.size() && bad < 5; ++i) {
    // Equality is tested before the tolerance because inf - inf is NaN and would fail the last
    // comparison. For a wanted 2 the tolerance is 1e-7 + 0.002.
    const bool ok = exact ? g[i] == w[i]
                          : (std::isnan(g[i]) && std::isnan(w[i])) || g[i] == w[i] ||
                                std::fabs(g[i] - w[i]) <= 1e-7 + 1e-3 * std::fabs(w[i]);
    if (!ok) {
      ++bad;
      ADD_FAILURE() << what << " element " << i << ": got " << g[i] << ", want " << w[i];
    }
  }
}

class NodeCase : public ::testing::TestWithParam<std::string> {};

TEST_P(NodeCase, MatchesStoredOutputs) {
  const fs::path dir = kNodeCases / GetParam();
  const onnx::ModelProto model = load_model(dir);
  const int opset = default_opset(model);
  const onnx::GraphProto& g = model.graph();
  std::set<std::string> missing;
  bool random = false;
  for (const std::string& op : op_types(g)) {
    // op_types also descends into sub-graphs, so an operator used just inside a loop body can skip
    // the case too.
    if (!find_kernel(op, opset)) missing.insert(op);
    random = random || kRandom.count(op) > 0;
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += " " + m;
    GTEST_SKIP() << "no kernel at opset " << opset << " for:" << names;
  }
  for (const auto& v : g.input())
    if (!is_tensor(v)) GTEST_SKIP() << "sequence or optional input '" << v.name() << "'";
  for (const auto& v : g.output())
    if (!is_tensor(v)) GTEST_SKIP() << "sequence or optional output '" << v.name() << "'";
  std::set<std::string> inits;
  for (const auto& t : g.initializer()) inits.insert(t.name());
  int n_in = 0;
  // An input that is also an initializer is not counted, as run_graph does not bind it: three
  // inputs with one initializer read input_0.pb and input_1.pb.
  for (const auto& v : g.input()) n_in += inits.count(v.name()) ? 0 : 1;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("test_data_set_", 0) != 0) continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::vector<Array> inputs = load_tensors(entry.path(), "input", n_in);
    const std::vector<Array> want = load_tensors(entry.path(), "output", g.output_size());
    std::vector<Array> got;
    try {
      got = run_graph(g, opset, inputs);
    } catch (const ValueError& e) {
      FAIL() << e.what();
    }
    ASSERT_EQ(got.size(), want.size());
    // The assertions in expect_close end just that helper, so the next output is still compared.
    for (size_t i = 0; i < got.size(); ++i)
      expect_close(got[i], want[i], g.output(static_cast<int>(i)).name(), !random);
  }
}

// The folder name becomes the test name, which GoogleTest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Onnx, NodeCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
// GoogleTest reports a parameterized suite without instances as a failure; this permits it for
// machines without the data folder.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NodeCase);

}  // namespace
}  // namespace vexa::session::testing
