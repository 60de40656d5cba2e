// The system's own norms, activations, Softmax and FFT kernels at every thread count, on
// inputs large enough for their loops to be split: the same values bit for bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/kernel_kit.h"
#include "../common/thread_counts.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using Attrs = std::vector<onnx::AttributeProto>;
using Ints = std::vector<int64_t>;

// The name serves only as the trace label; op selects the kernel, and inputs are passed to it in
// the order listed.
struct Case {
  std::string name, op;
  std::vector<Array> inputs;
  Attrs attrs;
};

TEST(ThreadCounts, CustomKernels) {
  // The inputs hold about 200,000, 150,000 and 600,000 values. Shrinking them could leave a loop
  // unsplit, and the comparison would then prove nothing. The sides 501 and 397 are odd, so even
  // splits leave remainders.
  const Array image = seeded_normal({1, 64, 56, 56}, 1);
  const Array tokens = seeded_normal({2, 197, 384}, 2);
  const Array tails = seeded_normal({1, 3, 501, 397}, 3);
  const Attrs lrn = {attr("alpha", 1e-2), attr("beta", 0.75), attr("bias", 1.0), attr("size", int64_t{5})};
  const std::vector<Case> cases = {
      {"norm over channels", "uxNorm", {image}, {attr("mode", "layer"), attr("axes", Ints{1})}},
      {"pixel norm", "uxNorm", {image}, {attr("mode", "pixel"), attr("axes", Ints{1})}},
      {"mean variance norm over two axes", "uxNorm", {image}, {attr("mode", "mean_var"), attr("axes", Ints{2, 3})}},
      {"rms norm of rows", "uxNorm", {tokens, seeded_normal({384}, 4)}, {attr("mode", "rms"), attr("axes", Ints{-1})}},
      {"layer norm",
       "uxLayerNorm",
       {tokens},
       {attr("normalized_shape", Ints{384}), attr("elementwise_affine", int64_t{0})}},
      {"rms norm", "uxRMSNorm", {tokens, seeded_normal({384}, 5)}, {}},
      {"mean variance", "uxMeanVarianceNormalization", {image}, {attr("axes", Ints{2, 3})}},
      {"lrn", "uxLRN", {image}, lrn},
      {"hard swish", "uxHardSwish", {tails}, {}},
      {"activation", "uxActivation", {tails}, {attr("type", "HardSwishHK")}},
      {"swish", "uxSwish", {tails}, {attr("beta", 2.0), attr("gamma", 1.0)}},
      {"mish", "uxMish", {tails}, {}},
      {"gelu", "uxGelu", {tails}, {}},
      {"glu", "uxGlu", {seeded_normal({8, 1000, 64}, 6)}, {attr("axis", int64_t{-1})}},
      {"softmax over channels", "uxSoftmaxV13", {image}, {attr("axis", int64_t{1})}},
      {"fft of rows", "uxRfftn", {seeded_normal({64, 1024}, 7)}, {attr("dim", Ints{1})}},
  };
  // The run lambda changes a setting that outlives the call and does not put it back. This object
  // spans the loop, so it is also destroyed when the ASSERT below leaves the test early.
  const AllCores restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    // Input names are made up by position, x0 and x1, only so that the node lists as many inputs
    // as there are arrays.
    for (size_t i = 0; i < c.inputs.size(); ++i) names.push_back("x" + std::to_string(i));
    const onnx::NodeProto node = make_node(c.op, names, {"y"}, "k", c.attrs);
    auto run = [&](int64_t threads) {
      // The count is set before dispatch, and the intermediates map is new for each run, so
      // nothing carries over from one thread count to the next.
      session::parallel_set_threads(threads);
      OrderedMap<std::string, Array> inters;
      return extend_infer(any_graph(), node, c.inputs, inters, nullptr);
    };
    // One thread gives the reference, computed afresh for each case. Equality is bitwise, so even
    // a sum added up in a different order would show.
    const std::vector<Array> ref = run(1);
    for (const int64_t threads : thread_counts()) {
      const std::vector<Array> got = run(threads);
      // An ASSERT, since the loop below indexes ref by got's size and would read past its end if
      // there were more outputs.
      ASSERT_EQ(got.size(), ref.size());
      for (size_t k = 0; k < got.size(); ++k)
        EXPECT_TRUE(same_bits(got[k], ref[k]))
            << "threads " << threads << ", output " << k << ", element " << first_difference(ref[k], got[k]);
    }
  }
}

}  // namespace
}  // namespace vexa
