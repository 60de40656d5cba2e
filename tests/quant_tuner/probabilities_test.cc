// The tensors that hold a softmax's probabilities.
#include "tuner_kit.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;

// Probabilities start at p, q1 and q2 and are carried by Reshape and Cast, which keep the values.
// A Relu ends the walk, and ScatterND passes on its first input only, so p as updates does not
// count. LogSoftmax yields logarithms, not probabilities.
TEST(Probabilities, SoftmaxOutputsWhatCarriesThemOnAndTheAttentionsOwn) {
  install_op_extension_hooks();  // the graph types the ux operators through the registry
  const auto ir = ModelBuilder(13)
                      .input("x", {1, 4, 8})
                      .input("m", {1, 4, 8})
                      .init("shape", Array::from_vector(std::vector<int64_t>{1, 32}), false)
                      .init("idx", Array::from_vector(std::vector<int64_t>{0}, {1, 1}), false)
                      .node("Softmax", {"x"}, {"p"}, "softmax", {attr("axis", int64_t{-1})})
                      .node("Reshape", {"p", "shape"}, {"r"}, "reshape")
                      .node("Cast", {"r"}, {"c"}, "cast", {attr("to", int64_t{kF})})
                      .node("Relu", {"c"}, {"relu"}, "relu")                         // computes: not carried on
                      .node("ScatterND", {"x", "idx", "p"}, {"scatter"}, "scatter")  // p is no data input
                      .node("uxSoftmaxV13", {"x"}, {"q1"}, "v13", {attr("axis", int64_t{-1})})
                      .node("uxSoftmaxMask", {"x", "m"}, {"q2"}, "masked",
                            {attr("axis", int64_t{-1}), attr("mask_value", int64_t{0})})
                      .node("LogSoftmax", {"x"}, {"log"}, "log", {attr("axis", int64_t{-1})})
                      .node("uxSDPAttention", {"x", "x", "x"}, {"a"}, "named", {attr("q_softmax", "a_q_softmax")})
                      .node("uxSDPAttention", {"x", "x", "x"}, {"b"}, "unnamed")
                      .output("relu", {1, 32})
                      .output("scatter", {1, 4, 8})
                      .output("q1", {1, 4, 8})
                      .output("q2", {1, 4, 8})
                      .output("log", {1, 4, 8})
                      .output("a", {1, 4, 8})
                      .output("b", {1, 4, 8})
                      .ir();
  // The attention's softmax is no node output of this graph: it is known only by the name in its
  // q_softmax attribute. The attention without that attribute therefore adds nothing.
  const auto found = probability_tensors(*ir);
  // Copying into a vector compares in iteration order, so the result has to iterate by name and
  // hold each tensor once. Equality also catches an extra tensor, such as relu, scatter, log, a or
  // b.
  EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()),
            (std::vector<std::string>{"a_q_softmax", "c", "p", "q1", "q2", "r"}));
}

}  // namespace
}  // namespace vexa
