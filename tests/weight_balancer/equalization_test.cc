// The equalisers' shared arithmetic: factors, entropy score, channel reduction, the key
// values of either side and the scalings of either side.
#include "../common/balancer_fixture.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

Array vec(std::vector<float> v) { return Array::from_vector(v); }

TEST(Equalization, CalculateScale) {
  struct Case {
    float u, d;
    double clip;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  (void)inf;
  // The factor is sqrt(d / u), held to [1 / clip, clip], and 1 where u + d is below 0.5: 1 and 4
  // give 2, while 1 and 400 give 20, cut to 10. With clip 0.5 the bounds are 2 and 0.5, and 0.5
  // wins because the upper bound has the last word. The eighths are exact in binary, so 0.125 +
  // 0.375 hits the threshold exactly.
  const Case cases[] = {
      {4, 1, 10, 0.5},
      {1, 4, 10, 2},
      {1, 400, 10, 10},                      // clipped from 20
      {400, 1, 10, 0.1},                     // raised from 0.05
      {0.125f, 0.25f, 10, 1},                // sum 0.375: neutral
      {0.125f, 0.375f, 10, std::sqrt(3.0)},  // sum exactly 0.5: not neutral
      {0.375f, 0.125f, 10, 1 / std::sqrt(3.0)},
      {0.2f, 0.2f, 10, 1},
      {1, 0, 10, 0.1},
      {0, 1, 10, 10},
      {0, 0, 10, 1},  // zeros: IEEE, no error
      {4, 1, 1, 1},
      {1, 400, 1, 1},  // clip 1: every factor 1
      {4, 1, 0.5, 0.5},
      {1, 400, 0.5, 0.5},  // lower bound above the upper one
      {1, 400, 4, 4},
      {400, 1, 4, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("u {} d {} clip {}", c.u, c.d, c.clip));
    const Array s = calculate_scale(vec({c.u}), vec({c.d}), 0.5, c.clip);
    ASSERT_EQ(s.dtype(), DType::float32);
    EXPECT_NEAR(s.at<double>(0), c.want, 1e-6);
  }
  const Array s64 = calculate_scale(Array(DType::float32, {64}), Array(DType::float32, {64}), 0.5);
  EXPECT_EQ(s64.shape(), Shape{64});
  // A clip of 0 is an error, unlike zeros in the two inputs, since the lower bound is 1 / clip.
  EXPECT_THAT(error_of([] { calculate_scale(vec({1}), vec({2}), 0.5, 0.0); }), HasSubstr("float division"));
}

TEST(Equalization, CalEntropyIsTheGiniOfTheKeptMagnitudes) {
  ChannelBalancer* none = nullptr;
  (void)none;
  struct Case {
    std::vector<Array> tensors;
    double want;
  };
  // Signs are dropped, the tensors are pooled, and near-zero magnitudes are left out first. For 1
  // and 3 the mean is 2 and the coefficient is (2 + 2) / (2 * 4 * 2) = 0.25. Were the zeros in 0,
  // 0, 5 kept, the result would be 2/3 and not 0. When nothing is kept the score is 0.
  const Case cases[] = {
      {{vec({1, 3})}, 0.25},
      {{vec({-2, 2})}, 0.0},
      {{vec({0, 0, 5})}, 0.0},
      {{Array(DType::float32, {0})}, 0.0},
      {{vec({0.00005f, -0.00009f})}, 0.0},
      {{vec({1}), vec({3})}, 0.25},
  };
  for (const Case& c : cases) EXPECT_NEAR(cal_entropy(c.tensors), c.want, 1e-12);
}

TEST(Equalization, ReduceByAxis) {
  // Joined along the default axis the rows are 1, -3, -4 and 2, 0, 0.5, so the first row's
  // absolute mean is 8 / 3 and its square mean 26 / 3.
  const std::vector<Array> params = {Array::from_vector(std::vector<float>{1, -3, 2, 0}, {2, 2}),
                                     Array::from_vector(std::vector<float>{-4, 0.5f}, {2, 1})};
  struct Case {
    ReduceMethod m;
    std::vector<double> want;
  };
  const Case cases[] = {{ReduceMethod::ABSOLUTE_MAX, {4, 2}},
                        {ReduceMethod::ABSOLUTE_MEAN, {8.0 / 3, 2.5 / 3}},
                        {ReduceMethod::SQUARE_MAX, {16, 4}},
                        {ReduceMethod::SQUARE_MEAN, {26.0 / 3, 4.25 / 3}}};
  for (const Case& c : cases) {
    const Array r = reduce_by_axis(params, c.m);
    ASSERT_EQ(r.shape(), Shape{2});
    for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(r.at<double>(static_cast<int64_t>(i)), c.want[i], 1e-6);
  }
  // Joined along axis 0 the two do not fit: [2, 2] and [2, 1] differ outside it.
  EXPECT_EQ(error_of([&] { reduce_by_axis(params, ReduceMethod::ABSOLUTE_MAX, 0); }),
            "concatenate: array 1 of shape (2, 1) does not match array 0 of shape (2, 2) outside axis 0");
  // The same joined values in one array. The axis is both the one joined along and the one
  // reduced, so axis 0 leaves one result per column: 2, 3, 4.
  const Array one = Array::from_vector(std::vector<float>{1, -3, -4, 2, 0, 0.5f}, {2, 3});
  EXPECT_EQ(reduce_by_axis({one}, ReduceMethod::ABSOLUTE_MAX, 0).to_vector<float>(), (std::vector<float>{2, 3, 4}));
  EXPECT_EQ(reduce_by_axis({Array(DType::float32, {64, 9})}, ReduceMethod::ABSOLUTE_MAX).shape(), Shape{64});
  EXPECT_EQ(error_of([&] { reduce_by_axis(params, static_cast<ReduceMethod>(5)); }),
            "Equalization method 5 is not support.");
  // With an empty list the join fails before the bad method is noticed.
  EXPECT_THAT(error_of([] { reduce_by_axis({}, static_cast<ReduceMethod>(5)); }), HasSubstr("concatenate"));
}

// One node of `op` over x with weight "w" (and bias "b"); shape inference is not needed.
struct OneNode {
  std::unique_ptr<IRGraph> ir;
  QuantTab tab;
  QuantParam param;
  // Built from ir, param and tab, and declared after them so that it is destroyed first.
  std::unique_ptr<Weight_Balancer> wb;
  OneNode(const std::string& op, const Array& w, int64_t group, std::optional<Array> b = std::nullopt,
          const std::string& name = "n") {
    ModelBuilder m(13);
    m.input("x", std::nullopt).init("w", w);
    std::vector<std::string> in{"x", "w"};
    if (b) m.init("b", *b), in.push_back("b");
    std::vector<onnx::AttributeProto> attrs;
    // Group 1 is left out of the node, so those cases also exercise the default for a missing
    // attribute.
    if (group != 1) attrs.push_back(attr("group", group));
    m.node(op, in, {"y"}, name, attrs).output("y");
    ir = m.ir();
    wb = std::make_unique<Weight_Balancer>(*ir, param, tab);
  }
  const onnx::NodeProto& node() { return ir->node()[0]; }
  // Looks the weight up again on each call, so after a scaling it shows the graph's current value;
  // tests keep the earlier one with copy().
  Array w() { return *ir->get_const("w"); }
};

// Element i holds the value i in flat order, so a value found in a result tells which weight
// position it came from.
Array iota(Shape s) {
  Array a(DType::float32, std::move(s));
  float v = 0;
  for (float& x : a.mutable_values<float>()) x = v++;
  return a;
}

// The row of the weight block w[rows of `first`, ..] flattened, as the key values must hold it.
std::vector<float> row(const Array& kv, int64_t r) {
  const int64_t n = kv.dim(1);
  const auto all = kv.to_vector<float>();
  return {all.begin() + r * n, all.begin() + (r + 1) * n};
}

TEST(Equalization, UpstreamKeyValues) {
  {
    // One row per output channel, with 8 * 3 * 3 = 72 weights each. Output channels are already
    // the outermost axis, so the flat order does not change.
    OneNode n("Conv", random_array({16, 8, 3, 3}, 1), 1, random_array({16}, 2));
    const Array kv = n.wb->key_value_from_upstream(n.node());
    EXPECT_EQ(kv.shape(), (Shape{16, 72}));
    EXPECT_EQ(kv.to_vector<float>(), n.w().to_vector<float>());
    // The flags after the node ask for the bias and the activations; the bias, times 0.5, becomes
    // a 73rd column.
    const Array kb = n.wb->key_value_from_upstream(n.node(), true, false, 0.5);
    ASSERT_EQ(kb.shape(), (Shape{16, 73}));
    for (int64_t r = 0; r < 16; ++r) EXPECT_EQ(row(kb, r).back(), 0.5f * n.ir->get_const("b")->at<float>(r));
  }
  {
    OneNode n("Conv", random_array({16, 2, 3, 3}, 1), 4);                               // the group plays no part
    EXPECT_EQ(n.wb->key_value_from_upstream(n.node(), true).shape(), (Shape{16, 18}));  // no bias input
  }
  {
    // Grouped ConvTranspose (8 in, 8 out, group 2): rows hold output channels 0, 4, 1, 5, ...
    OneNode n("ConvTranspose", iota({8, 4, 3, 3}), 2);
    const Array kv = n.wb->key_value_from_upstream(n.node());
    ASSERT_EQ(kv.shape(), (Shape{8, 36}));
    const int64_t order[] = {0, 4, 1, 5, 2, 6, 3, 7};
    const auto w = n.w().to_vector<float>();
    for (int64_t r = 0; r < 8; ++r) {
      const int64_t o = order[r], g = o / 4, j = o % 4;
      // Output channel o is position j of group g and reads that group's four input rows. Row 1 is
      // channel 4, so g is 1, j is 0 and its weights start at flat index (4 * 4 + 0) * 9 = 144.
      std::vector<float> want;
      for (int64_t i = 0; i < 4; ++i)
        for (int64_t k = 0; k < 9; ++k) want.push_back(w[static_cast<size_t>(((g * 4 + i) * 4 + j) * 9 + k)]);
      EXPECT_EQ(row(kv, r), want) << "row " << r;
    }
  }
  {
    OneNode n("ConvTranspose", iota({8, 16, 4, 4}), 1);
    const Array kv = n.wb->key_value_from_upstream(n.node());
    // Each of the 16 output channels gathers 16 weights from each of 8 inputs, 128 in total, so
    // the output axis has to move in front of the input axis.
    ASSERT_EQ(kv.shape(), (Shape{16, 128}));
    EXPECT_EQ(row(kv, 3)[0], n.w().at<float>(3 * 16));         // weight[0, 3, 0, 0]
    EXPECT_EQ(row(kv, 3)[16], n.w().at<float>(256 + 3 * 16));  // weight[1, 3, 0, 0]
  }
  for (const Shape& bad : {Shape{4, 4}, Shape{2, 2, 1, 1, 1, 1}}) {
    OneNode n("ConvTranspose", random_array(bad, 1), 1, std::nullopt, "deconv_2");
    EXPECT_EQ(error_of([&] { n.wb->key_value_from_upstream(n.node()); }),
              "Unexpected dimension of weight of deconv_2.");
  }
  OneNode relu("Relu", random_array({2, 2}, 1), 1, std::nullopt, "relu_3");
  EXPECT_EQ(error_of([&] { relu.wb->key_value_from_upstream(relu.node()); }),
            "Unsupported Op type relu_3(Relu) for Equalization Optimization.");
  OneNode gemm("Gemm", random_array({2, 2}, 1), 1, std::nullopt, "fc");
  EXPECT_THAT(error_of([&] { gemm.wb->key_value_from_upstream(gemm.node()); }), HasSubstr("not handled"));
  OneNode conv("Conv", random_array({4, 2, 1, 1}, 1), 1);
  // Activations are looked up in act under the node's output name, so asking before y is recorded
  // must fail.
  EXPECT_THAT(error_of([&] { conv.wb->key_value_from_upstream(conv.node(), false, true); }), HasSubstr("'y'"));
  conv.wb->act.insert_or_assign("y", Array::from_vector(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, {4, 2}));
  // Two weight columns are followed by two activation columns times 2: row 1 holds activations 3
  // and 4, so column 2 is 3 * 2 = 6. The 0.5 is the bias weight and has no effect with the bias
  // off.
  const Array ka = conv.wb->key_value_from_upstream(conv.node(), false, true, 0.5, 2);
  ASSERT_EQ(ka.shape(), (Shape{4, 4}));
  EXPECT_EQ(row(ka, 1)[2], 6.0f);
}

TEST(Equalization, DownstreamKeyValues) {
  {
    OneNode n("Conv", iota({8, 4, 3, 3}), 1);
    // Here a row is an input channel, which gathers 9 weights from each of the 8 output channels:
    // 72 columns.
    const Array kv = n.wb->key_value_from_downstream(n.node());
    ASSERT_EQ(kv.shape(), (Shape{4, 72}));
    EXPECT_EQ(row(kv, 2)[0], n.w().at<float>(2 * 9));       // w[0, 2, 0, 0]
    EXPECT_EQ(row(kv, 2)[9], n.w().at<float>(36 + 2 * 9));  // w[1, 2, 0, 0]: output channel outermost
  }
  {
    OneNode n("Conv", iota({16, 1, 3, 3}), 16);  // depthwise: row c is w[c, 0]
    const Array kv = n.wb->key_value_from_downstream(n.node());
    ASSERT_EQ(kv.shape(), (Shape{16, 9}));
    EXPECT_EQ(kv.to_vector<float>(), n.w().to_vector<float>());
  }
  {
    // Group 2, C_in 4: rows hold input channels 0, 2, 1, 3.
    OneNode n("Conv", iota({6, 2, 3, 3}), 2);
    const Array kv = n.wb->key_value_from_downstream(n.node());
    ASSERT_EQ(kv.shape(), (Shape{4, 27}));
    const auto w = n.w().to_vector<float>();
    // Collects position j from the three output channels of one group, starting at o0. Input
    // channel 2 is position 0 of group 1, hence flat(3, 0), whose first weight is at (3 * 2 + 0) *
    // 9 = 54.
    const auto flat = [&](int64_t o0, int64_t j) {
      std::vector<float> out;
      for (int64_t o = o0; o < o0 + 3; ++o)
        for (int64_t k = 0; k < 9; ++k) out.push_back(w[static_cast<size_t>((o * 2 + j) * 9 + k)]);
      return out;
    };
    EXPECT_EQ(row(kv, 0), flat(0, 0));
    EXPECT_EQ(row(kv, 1), flat(3, 0));  // input channel 2
    EXPECT_EQ(row(kv, 2), flat(0, 1));  // input channel 1
    EXPECT_EQ(row(kv, 3), flat(3, 1));
  }
  {
    OneNode n1("Conv", iota({6, 2, 5}), 1), n3("Conv", iota({4, 2, 3, 3, 3}), 1);
    EXPECT_EQ(n1.wb->key_value_from_downstream(n1.node()).shape(), (Shape{2, 30}));
    EXPECT_EQ(n3.wb->key_value_from_downstream(n3.node()).shape(), (Shape{2, 108}));
  }
  {
    OneNode n("ConvTranspose", iota({4, 3, 2, 2}), 2);  // the group plays no part
    const Array kv = n.wb->key_value_from_downstream(n.node());
    ASSERT_EQ(kv.shape(), (Shape{4, 12}));
    EXPECT_EQ(kv.to_vector<float>(), n.w().to_vector<float>());
  }
  for (const Shape& bad : {Shape{4, 4}, Shape{2, 2, 1, 1, 1, 1}}) {
    OneNode n("Conv", random_array(bad, 1), 1, std::nullopt, "conv_5");
    EXPECT_EQ(error_of([&] { n.wb->key_value_from_downstream(n.node()); }),
              "Unexpected dimension of weight of conv_5.");
  }
  OneNode gemm("Gemm", iota({3, 5}), 1);
  EXPECT_EQ(gemm.wb->key_value_from_downstream(gemm.node()).shape(), (Shape{3, 5}));
}

// Weight element i of `before` scaled by factor index(i) with `how` equals `after`.
template <class Index>
void expect_scaled(const Array& before, const Array& after, const std::vector<float>& f, bool divided, Index index) {
  ASSERT_EQ(before.shape(), after.shape());
  const auto b = before.to_vector<float>(), a = after.to_vector<float>();
  for (size_t i = 0; i < b.size(); ++i) {
    // index turns a flat element number into the number of its factor, which is how each case
    // states its channel layout.
    const float fi = f[static_cast<size_t>(index(static_cast<int64_t>(i)))];
    EXPECT_FLOAT_EQ(a[i], divided ? b[i] / fi : b[i] * fi) << "element " << i;
  }
}

TEST(Equalization, Scalings) {
  // Distinct primes make a wrong or doubled factor show up in the products.
  const std::vector<float> f6 = {2, 3, 5, 7, 11, 13}, f4 = {2, 3, 5, 7};
  {
    OneNode n("Conv", random_array({4, 3, 3, 3}, 1), 1, random_array({4}, 2));
    const Array w = n.w().copy(), b = n.ir->get_const("b")->copy();
    n.wb->scale_to_upstream(n.node(), vec(f4));
    expect_scaled(w, n.w(), f4, false, [](int64_t i) { return i / 27; });
    expect_scaled(b, *n.ir->get_const("b"), f4, false, [](int64_t i) { return i; });
    // Act_Balancer works on the same graph in the opposite direction, so running it after the
    // weight balancer restores the weight up to rounding.
    Act_Balancer ab(*n.ir, n.param, n.tab);
    ab.scale_to_upstream(n.node(), vec(f4));  // divides back
    for (size_t i = 0; i < 108; ++i) EXPECT_NEAR(n.w().at<float>(i), w.at<float>(i), 1e-6);
  }
  {
    // ConvTranspose group 2, weight [4, 3, 1, 1]: rows 0-1 take f0..f2, rows 2-3 f3..f5.
    OneNode n("ConvTranspose", random_array({4, 3, 1, 1}, 1), 2, random_array({6}, 2));
    const Array w = n.w().copy();
    n.wb->scale_to_upstream(n.node(), vec(f6));
    // Element 7 is in row 2, position 1; row 2 belongs to group 1, whose factors start at 3, so it
    // takes f6[4] = 11.
    expect_scaled(w, n.w(), f6, false, [](int64_t i) { return (i / 3) / 2 * 3 + i % 3; });
    EXPECT_THAT(error_of([&] { n.wb->scale_to_upstream(n.node(), vec({1, 2, 3, 4, 5})); }), HasSubstr("5 scale"));
  }
  {
    OneNode n("ConvTranspose", random_array({8, 1, 3, 3}, 1), 8);  // depthwise: row i by factor i
    const Array w = n.w().copy();
    const std::vector<float> f8 = {1, 2, 3, 4, 5, 6, 7, 8};
    Act_Balancer ab(*n.ir, n.param, n.tab);
    ab.scale_to_upstream(n.node(), vec(f8));
    expect_scaled(w, n.w(), f8, true, [](int64_t i) { return i / 9; });
  }
  {
    // Downstream Conv group 2, weight [6, 2, 3, 3]: rows 0-2 positions 0, 1 by a, b; rows 3-5 by c, d.
    OneNode n("Conv", random_array({6, 2, 3, 3}, 1), 2, random_array({6}, 2));
    const Array w = n.w().copy(), b = n.ir->get_const("b")->copy();
    n.wb->scale_to_downstream(n.node(), vec(f4));
    // Element 63 lies in row 3, position 1; row 3 belongs to group 1, whose factors start at 2, so
    // it takes f4[3] = 7.
    expect_scaled(w, n.w(), f4, true, [](int64_t i) { return (i / 18) / 3 * 2 + (i / 9) % 2; });
    EXPECT_TRUE(n.ir->get_const("b")->equals(b));  // the bias stays
    Act_Balancer ab(*n.ir, n.param, n.tab);
    ab.scale_to_downstream(n.node(), vec(f4));  // multiplies back
    for (size_t i = 0; i < 108; ++i) EXPECT_NEAR(n.w().at<float>(i), w.at<float>(i), 1e-6);
    EXPECT_THAT(error_of([&] { n.wb->scale_to_downstream(n.node(), vec({1, 2, 3, 4, 5})); }), HasSubstr("5 scale"));
    // The refused call must leave the weight as it was, with no rows already divided.
    for (size_t i = 0; i < 108; ++i) EXPECT_NEAR(n.w().at<float>(i), w.at<float>(i), 1e-6);
  }
  {
    OneNode n("Conv", random_array({8, 1, 3, 3}, 1), 8);  // depthwise: row o by factor o
    const Array w = n.w().copy();
    const std::vector<float> f8 = {1, 2, 3, 4, 5, 6, 7, 8};
    n.wb->scale_to_downstream(n.node(), vec(f8));
    expect_scaled(w, n.w(), f8, true, [](int64_t i) { return i / 9; });
  }
  {
    OneNode n("ConvTranspose", random_array({4, 3, 2, 2}, 1), 2);  // axis 0, whatever the group
    const Array w = n.w().copy();
    n.wb->scale_to_downstream(n.node(), vec(f4));
    expect_scaled(w, n.w(), f4, true, [](int64_t i) { return i / 12; });
  }
  OneNode relu("Relu", random_array({2, 2}, 1), 1, std::nullopt, "relu_3");
  for (bool up : {true, false})
    EXPECT_EQ(error_of([&] {
                up ? relu.wb->scale_to_upstream(relu.node(), vec({1}))
                   : relu.wb->scale_to_downstream(relu.node(), vec({1}));
              }),
              "Unsupported Op type relu_3(Relu) for Equalization Optimization.");
  OneNode gemm("MatMul", random_array({2, 2}, 1), 1, std::nullopt, "mm");
  EXPECT_THAT(error_of([&] { gemm.wb->scale_to_downstream(gemm.node(), vec({1, 1})); }), HasSubstr("not handled"));
  // The same shape and seed give the same random array, so this shows that the failed call left
  // the weight untouched.
  EXPECT_TRUE(gemm.w().equals(random_array({2, 2}, 1)));
}

TEST(Equalization, CalibBatchesOfTheStatistics) {
  // The batch size is 134217728 divided by the second argument, rounded down but at least 1, and
  // the batch count rounds up. For 64 * 112 * 112 = 802816 that is 167, and 500 samples need 3
  // batches. With the flag set the 10 samples run as one batch despite their size.
  EXPECT_EQ(calib_batches(7, 134217728 / 3, false).run_batch_size, 3);
  EXPECT_EQ(calib_batches(7, 134217728 / 3, false).n_batchs, 3);
  EXPECT_EQ(calib_batches(500, 64 * 112 * 112, false).run_batch_size, 167);
  EXPECT_EQ(calib_batches(500, 64 * 112 * 112, false).n_batchs, 3);
  EXPECT_EQ(calib_batches(5, 134217728, false).run_batch_size, 1);
  EXPECT_EQ(calib_batches(5, 134217729, false).run_batch_size, 1);
  EXPECT_EQ(calib_batches(10, 1 << 30, true).run_batch_size, 10);
  EXPECT_EQ(calib_batches(10, 0, false).n_batchs, 1);  // nothing freeable: one batch
}

}  // namespace
}  // namespace vexa
