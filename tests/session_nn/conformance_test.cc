// ONNX's own test cases (node cases and the converted PyTorch modules) for the nn-family
// operators: every case whose graph uses one of them must reproduce its stored outputs
// within ONNX's default tolerance (rtol 1e-3, atol 1e-7).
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
// A suite directory that does not exist under this root is passed over, so a machine with none of
// the test data gets an empty case list, not failures.
const fs::path kData = "/usr/share/libonnx-testdata/data";
const char* const kSuites[] = {"node", "pytorch-converted", "pytorch-operator"};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

template <class Proto>
Proto parse(const fs::path& p) {
  Proto m;
  if (!m.ParseFromString(slurp(p))) fail("cannot parse {}", p.string());
  return m;
}

// "<suite>/<case>" for every case whose graph uses an nn-family operator.
std::vector<std::string> nn_cases() {
  // A set, so an operator listed several times in the kernel table counts once.
  std::set<std::string> nn_ops;
  for (const KernelEntry& e : nn_kernels()) nn_ops.insert(std::string(e.op_type));
  std::vector<std::string> out;
  for (const char* suite : kSuites) {
    if (!fs::exists(kData / suite)) continue;
    for (const auto& entry : fs::directory_iterator(kData / suite)) {
      if (!fs::exists(entry.path() / "model.onnx")) continue;
      const auto m = parse<onnx::ModelProto>(entry.path() / "model.onnx");
      const std::vector<std::string> ops = op_types(m.graph());
      // One nn operator is enough to select a case. Its other operators may still lack a kernel,
      // which the test body checks.
      if (std::any_of(ops.begin(), ops.end(), [&](const std::string& op) { return nn_ops.count(op) > 0; }))
        out.push_back(std::string(suite) + "/" + entry.path().filename().string());
    }
  }
  // directory_iterator yields entries in no specified order; sorting keeps the test order stable
  // between runs.
  std::sort(out.begin(), out.end());
  return out;
}

// Only the default domain counts, spelled either as "" or "ai.onnx". Imports of other domains are
// ignored, and a model without a default import is taken as opset 1.
int model_opset(const onnx::ModelProto& m) {
  for (const auto& o : m.opset_import())
    if (o.domain().empty() || o.domain() == "ai.onnx") return static_cast<int>(o.version());
  return 1;
}

// The ASSERTs return from this helper only, so the caller goes on to the next output.
void expect_matches(const Array& got, const Array& want, const std::string& name) {
  ASSERT_EQ(dtype_name(got.dtype()), dtype_name(want.dtype())) << name;
  ASSERT_EQ(shape_str(got.shape()), shape_str(want.shape())) << name;
  const std::vector<double> g = got.to_vector<double>(), w = want.to_vector<double>();
  const bool exact = !is_float_dtype(want.dtype());
  int reported = 0;
  for (size_t i = 0; i < g.size() && reported < 5; ++i) {
    // Equality is tried first because inf - inf is NaN, which would fail the tolerance test below.
    const bool same = g[i] == w[i] || (std::isnan(g[i]) && std::isnan(w[i]));
    // For a wanted value of 2 the allowed difference is 0.0020001; integer and bool outputs get
    // none.
    if (same || (!exact && std::fabs(g[i] - w[i]) <= 1e-7 + 1e-3 * std::fabs(w[i]))) continue;
    ++reported;
    ADD_FAILURE() << name << "[" << i << "]: got " << g[i] << ", want " << w[i];
  }
}

class OnnxCase : public ::testing::TestWithParam<std::string> {};

TEST_P(OnnxCase, ReproducesStoredOutputs) {
  const fs::path dir = kData / GetParam();
  const auto model = parse<onnx::ModelProto>(dir / "model.onnx");
  const onnx::GraphProto& g = model.graph();
  const int opset = model_opset(model);
  std::string missing;
  for (const std::string& op : op_types(g))
    if (!find_kernel(op, opset) && missing.find(" " + op) == std::string::npos) missing += " " + op;
  if (!missing.empty()) GTEST_SKIP() << "no kernel at opset " << opset << " for" << missing;
  // A graph may list its initializers among its inputs too. Those have no input file, so with
  // inputs x and w and an initializer w, n_in is 1 and only input_0.pb is read.
  std::set<std::string> inits;
  for (const auto& t : g.initializer()) inits.insert(t.name());
  int n_in = 0;
  for (const auto& v : g.input()) n_in += inits.count(v.name()) ? 0 : 1;
  for (const auto& set : fs::directory_iterator(dir)) {
    // rfind with position 0 is a prefix test.
    if (set.path().filename().string().rfind("test_data_set_", 0) != 0) continue;
    SCOPED_TRACE(set.path().filename().string());
    std::vector<Array> inputs, want;
    for (int i = 0; i < n_in; ++i)
      inputs.push_back(to_array(parse<onnx::TensorProto>(set.path() / fmt::format("input_{}.pb", i))));
    for (int i = 0; i < g.output_size(); ++i)
      want.push_back(to_array(parse<onnx::TensorProto>(set.path() / fmt::format("output_{}.pb", i))));
    std::vector<Array> got;
    try {
      got = run_graph(g, opset, inputs);
    } catch (const ValueError& e) {
      FAIL() << e.what();
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) expect_matches(got[i], want[i], g.output(static_cast<int>(i)).name());
  }
}

INSTANTIATE_TEST_SUITE_P(Onnx, OnnxCase, ::testing::ValuesIn(nn_cases()), [](const auto& info) {
  std::string name = info.param;
  // gtest accepts only letters, digits and underscores in these names, so "node/test_a" becomes
  // "node_test_a".
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});
// Without this gtest reports a failure when nn_cases() returns nothing.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OnnxCase);

}  // namespace
}  // namespace vexa::session::testing
