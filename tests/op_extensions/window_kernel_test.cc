// uxWindow against its element mapping in the three modes, the reverse undoing the
// partition, the shape function, element types, and the refusals; and the kernel against the
// Reshape-Transpose-Reshape chain it replaces.
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/kernel_kit.h"
#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// Both lists are given as height, then width. The node name "w" is fixed because the refusal
// messages quote it.
onnx::NodeProto window(const std::string& mode, Ints ws, Ints nw) {
  return make_node("uxWindow", {"x"}, {"y"}, "w",
                   {attr("mode", mode), attr("window_sizes", ws), attr("num_windows", nw)});
}

// Calls the kernel for a single node without building a session, and returns its first output.
Array run(const onnx::NodeProto& node, const Array& x) {
  OrderedMap<std::string, Array> inters;
  return extend_infer(any_graph(), node, {x}, inters, nullptr).at(0);
}

// Output element [b, c, i * nw1 + j, p * ws1 + q] by the mapping's own formula.
Array by_mapping(const std::string& mode, const Array& x, int64_t ws0, int64_t ws1, int64_t nw0, int64_t nw1) {
  // No mode moves an element between batches or channels, so the two leading axes are folded into
  // one plane index.
  const int64_t planes = x.dim(0) * x.dim(1);
  const std::vector<double> in = x.to_vector<double>();
  const bool reverse = mode == "reverse";
  // A partition gives one row per window and one column per element in it: windows of 2 x 3 in a 2
  // x 2 grid make 4 rows of 6. The reverse gives back the plane, 2 * 2 = 4 high and 2 * 3 = 6
  // wide.
  const int64_t oh = reverse ? nw0 * ws0 : nw0 * nw1, ow = reverse ? nw1 * ws1 : ws0 * ws1;
  const int64_t ih = x.dim(2), iw = x.dim(3);
  std::vector<double> out(static_cast<size_t>(planes * oh * ow));
  for (int64_t b = 0; b < planes; ++b)
    for (int64_t i = 0; i < nw0; ++i)
      for (int64_t j = 0; j < nw1; ++j)
        for (int64_t p = 0; p < ws0; ++p)
          for (int64_t q = 0; q < ws1; ++q) {
            // Windows are numbered row by row over the grid, and elements row by row inside a
            // window. These two numbers are the row and column of the partitioned layout.
            const int64_t win = i * nw1 + j, pos = p * ws1 + q;
            int64_t src = 0, dst = 0;
            if (mode == "partition") {
              dst = (b * oh + win) * ow + pos;
              // Here a window is a solid block of the input. With windows 3 wide, window column 1
              // starts at input column 1 * 3 + 0 = 3.
              src = (b * ih + i * ws0 + p) * iw + j * ws1 + q;
            } else if (mode == "partition_num_first") {
              dst = (b * oh + win) * ow + pos;
              // Here the elements of a window lie `nw` apart. With a grid 2 wide, window column 1
              // takes input columns 0 * 2 + 1 = 1 and 1 * 2 + 1 = 3.
              src = (b * ih + p * nw0 + i) * iw + q * nw1 + j;
            } else {
              dst = (b * oh + i * ws0 + p) * ow + j * ws1 + q;
              // The reverse is the "partition" branch with source and destination exchanged, so
              // the partitioned layout is now read instead of written.
              src = (b * ih + win) * iw + pos;
            }
            out[static_cast<size_t>(dst)] = in[static_cast<size_t>(src)];
          }
  return Array::from_vector(out, {x.dim(0), x.dim(1), oh, ow}).astype(x.dtype());
}

TEST(WindowKernel, ThreeModesAgainstTheMapping) {
  struct Case {
    std::string mode;
    Shape x;
    Ints ws, nw;
    Shape out;
  };
  // Cases with different heights and widths, such as windows {3, 2} in a grid {2, 4}, would expose
  // a swap of the two axes, which square ones hide. That case makes 8 rows of 6 from a plane of 6
  // x 8.
  const Case cases[] = {
      {"partition", {1, 2, 4, 6}, {2, 3}, {2, 2}, {1, 2, 4, 6}},
      {"partition", {2, 3, 6, 8}, {3, 2}, {2, 4}, {2, 3, 8, 6}},
      {"partition_num_first", {1, 1, 4, 4}, {2, 2}, {2, 2}, {1, 1, 4, 4}},
      {"partition_num_first", {1, 2, 6, 8}, {3, 4}, {2, 2}, {1, 2, 4, 12}},
      {"reverse", {1, 2, 4, 6}, {2, 3}, {2, 2}, {1, 2, 4, 6}},
      {"reverse", {2, 1, 8, 6}, {3, 2}, {2, 4}, {2, 1, 6, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.out[2]));
    const auto node = window(c.mode, c.ws, c.nw);
    // The shape function and the kernel are held to the same literal shape from the table, so
    // neither is judged by the size formula in by_mapping.
    const auto r = extend_shape_infer(any_graph(), node, {to_dims(c.x)}, {DType::float32});
    EXPECT_EQ(r.shapes.at(0), to_dims(c.out));
    const Array x = random_array(c.x, 5);
    const Array y = run(node, x);
    ASSERT_EQ(y.shape(), c.out);
    EXPECT_EQ(y.to_vector<float>(), by_mapping(c.mode, x, c.ws[0], c.ws[1], c.nw[0], c.nw[1]).to_vector<float>());
  }
  // By hand: window row 0, column 1 starts at input [0, c, 0, 3]; every nw-th element.
  const Array x = iota({1, 2, 4, 6});
  // A window holds 2 * 3 = 6 elements, so flat index 6 is the first element of the second window.
  EXPECT_EQ(run(window("partition", {2, 3}, {2, 2}), x).to_vector<float>()[6], x.to_vector<float>()[3]);
  const Array y = run(window("partition_num_first", {2, 2}, {2, 2}), iota({1, 1, 4, 4}));
  const std::vector<float> v = y.to_vector<float>();
  // Entries 4 to 7 are the second window, which takes rows 0 and 2 and columns 1 and 3 of the 4 x
  // 4 input: 0 * 4 + 1, 0 * 4 + 3, 2 * 4 + 1 and 2 * 4 + 3.
  EXPECT_EQ((std::vector<float>(v.begin() + 4, v.begin() + 8)), (std::vector<float>{1, 3, 9, 11}));
  // The reverse undoes the partition exactly; extra entries of the lists are ignored.
  const Array z = random_array({2, 3, 6, 4}, 9);
  // The third entries, 7 and 5, differ between the two calls, so the round trip would fail if
  // either one took part in the mapping.
  EXPECT_TRUE(run(window("reverse", {3, 2, 7}, {2, 2}), run(window("partition", {3, 2}, {2, 2, 5}), z)).equals(z));
}

TEST(WindowKernel, ElementTypesAndShapes) {
  // Values move, the element type stays.
  for (DType t : {DType::int8, DType::float16, DType::int64}) {
    // The three types have elements of 1, 2 and 8 bytes, so a kernel that assumed one width would
    // fail. The values 0 to 31 are exact in each of them.
    const Array x = iota({1, 2, 4, 4}, t);
    const Array y = run(window("partition", {2, 2}, {2, 2}), x);
    EXPECT_EQ(y.dtype(), t);
    // Comparing in float64 lets one reference mapping serve all three types without loss.
    EXPECT_EQ(y.astype(DType::float64).to_vector<double>(),
              by_mapping("partition", x.astype(DType::float64), 2, 2, 2, 2).to_vector<double>());
  }
  // B and C as they stand, a dynamic batch included; H and W unread: the attributes decide.
  const std::vector<std::optional<DType>> types = {DType::float32};
  // 5 x 5 could not be cut into four 2 x 2 windows, yet the result is 2 * 2 = 4 rows of 2 * 2 = 4
  // columns, taken from the attributes alone.
  const auto r = extend_shape_infer(any_graph(), window("partition", {2, 2}, {2, 2}),
                                    {DimList{Dim("batch"), Dim(8), Dim(5), Dim(5)}}, types);
  EXPECT_EQ(r.shapes.at(0), (DimList{Dim("batch"), Dim(8), Dim(4), Dim(4)}));
  EXPECT_EQ(r.dtypes, types);
}

TEST(WindowKernel, Refusals) {
  // Mode names are compared with case, so the capital letter alone makes this one unknown.
  EXPECT_EQ(error_of([] {
              run(window("Partition", {2, 2}, {2, 2}), iota({1, 1, 4, 4}));
            }),
            "Unsupported mode: Partition");
  // The shape function refuses an unknown mode by itself, with the same wording as the kernel.
  EXPECT_EQ(
      error_of([] {
        extend_shape_infer(any_graph(), window("across", {2, 2}, {2, 2}), {to_dims({1, 1, 4, 4})}, {DType::float32});
      }),
      "Unsupported mode: across");
  EXPECT_EQ(error_of([] {
              run(window("partition", {2, 2}, {2, 2}), iota({1, 4, 4}));
            }),
            "uxWindow('w'): the input has 3 dimensions, not 4");
  // Fewer than two entries is an error, whereas a third entry is accepted and ignored, as the
  // round trip above shows.
  EXPECT_EQ(error_of([] {
              run(window("partition", {2}, {2, 2}), iota({1, 1, 4, 4}));
            }),
            "uxWindow('w'): window_sizes [2] and num_windows [2, 2] need two entries each");
  // The shape function reads the attributes alone; the kernel finds 200 elements for 128.
  EXPECT_EQ(
      extend_shape_infer(any_graph(), window("partition", {2, 2}, {2, 2}), {to_dims({1, 8, 5, 5})}, {DType::float32})
          .shapes.at(0),
      to_dims({1, 8, 4, 4}));
  // Only a fragment of the message is matched, so the rest of its wording is left open.
  EXPECT_NE(error_of([] {
              run(window("partition", {2, 2}, {2, 2}), iota({1, 8, 5, 5}));
            }).find("does not fill"),
            std::string::npos);
}

// The kernel gives what the chain gives: Reshape [B, C, nh, wh, nw, ww], Transpose, Reshape.
TEST(WindowKernel, AgainstTheChainItReplaces) {
  install_op_extension_hooks();
  struct Case {
    std::string mode;
    Ints split, perm;
  };
  // The window count and the window size differ, so an exchange of the two in a split or a
  // permutation changes the result.
  const int64_t b = 2, c = 3, n = 2, w = 3;
  // The partition modes bring the two axes of length n together, then the two of length w, so the
  // last Reshape can merge each pair. The reverse starts from n, n, w, w and interleaves them to
  // n, w, n, w.
  const Case cases[] = {{"partition", {b, c, n, w, n, w}, {0, 1, 2, 4, 3, 5}},
                        {"partition_num_first", {b, c, w, n, w, n}, {0, 1, 3, 5, 2, 4}},
                        {"reverse", {b, c, n, n, w, w}, {0, 1, 2, 4, 3, 5}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    const bool reverse = k.mode == "reverse";
    // The plane is 6 x 6, and its partitioned form has 2 * 2 = 4 rows of 3 * 3 = 9 elements. The
    // reverse exchanges input and output.
    const Ints in = reverse ? Ints{b, c, n * n, w * w} : Ints{b, c, n * w, n * w};
    const Ints out = reverse ? Ints{b, c, n * w, n * w} : Ints{b, c, n * n, w * w};
    ModelBuilder chain;
    chain.input("x", in).init("s1", Array::from_vector(k.split)).init("s2", Array::from_vector(out));
    chain.node("Reshape", {"x", "s1"}, {"a"}, "r1").node("Transpose", {"a"}, {"t"}, "tp", {attr("perm", k.perm)});
    chain.node("Reshape", {"t", "s2"}, {"y"}, "r2").output("y");
    ModelBuilder op;
    op.input("x", in).node(window(k.mode, {w, w}, {n, n})).output("y");
    IRGraph g1(chain.build()), g2(op.build());
    // One feed serves both sessions, because the two graphs have the same single input, `x`, of
    // the same shape.
    const SessionFeed feed = seeded_feed(g1, 4);
    EXPECT_TRUE(Session(g1).run(feed).at(0).equals(Session(g2).run(feed).at(0)));
  }
}

}  // namespace
}  // namespace vexa
