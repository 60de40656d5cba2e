// The virtual board and the host simulator agree: one quantised build, run through
// inference after init_runtime() and after init_runtime("qz0400"), gives the same arrays bit
// for bit, both close to the float model; also with the border Reshape removed from the
// compiler's input, and for the later of two device models generated on one engine.
#include <gtest/gtest.h>

#include <cstring>

#include "../common/engine_fixture.h"
#include "../common/quant_fixture.h"
#include "../common/runtime_host.h"
#include "vexa/qmath/qmath.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa {
namespace {

using namespace test;

bool same_bits(const Array& a, const Array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
}

// init_runtime with the facade's defaults.
int open(VEXABase& e, std::optional<std::string> target = std::nullopt) {
  return e.init_runtime(std::move(target), std::nullopt, false, false, false, 0, std::nullopt, false, "int8");
}

class BoardAgreement : public ::testing::TestWithParam<bool> {
 protected:
  bool remove_reshape() const { return GetParam(); }
  Shape input_shape() const { return remove_reshape() ? Shape{1, 192} : Shape{1, 3, 8, 8}; }
  Array raw(uint32_t seed, float hi = 1) const { return random_array(input_shape(), 300 + seed, 0, hi); }

  // Configures, loads small_net and builds it quantised on raw inputs in [0, 1); then y is
  // declared int8 (r stays float32) and the device model generated again for it.
  void quantised_build(VEXABase& e) {
    Map keys{{"target_platform", "qz0400"},
             {"remove_reshape", remove_reshape()},
             {"mean_values", List{Value(real_list({0.5, 0.5, 0.5}))}},
             {"std_values", List{Value(real_list({0.25, 0.25, 0.25}))}}};
    if (remove_reshape()) keys.erase("mean_values"), keys.erase("std_values");  // rank 2: none apply
    ASSERT_EQ(e.config(make_args(keys)), 0);
    ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", small_net(remove_reshape()))), 0);
    // y is declared int8 before the quantisation, which converts float32 outputs only.
    e.inputs_meta.at("attrs").as_map().at("y").as_map().insert_or_assign("dtype", "int8");
    ASSERT_EQ(e.build(true, dataset(1)).code, 0);
    int8_output(e);
  }

  // Raw inputs in [0, hi) as a dataset.
  std::string dataset(float hi) {
    std::vector<Array> raws;
    for (uint32_t s = 0; s < 16; ++s) raws.push_back(raw(s, hi));
    return npy_dataset(dir, fmt::format("cal{}", hi), raws);
  }

  void int8_output(VEXABase& e) {
    e.inputs_meta.at("attrs").as_map().at("y").as_map().insert_or_assign("dtype", "int8");
    ASSERT_EQ(e._generate_vexa(), std::optional<int64_t>(0));
  }

  std::vector<Array> run(VEXABase& e, const Array& x) {
    const auto out = e.inference(List{Value(x)}, Value(remove_reshape() ? "undefined" : "nchw"));
    EXPECT_TRUE(out);
    return out ? out->outputs : std::vector<Array>{};
  }

  // The float model's outputs: the engine's graph run layer by layer without a table.
  std::vector<Array> float_run(VEXABase& e, const Array& x) {
    QuantTab none;
    Simulator f(*e.ir, e.inputs_meta, none, {.log = false});
    return f.inference(InputList{x}, {remove_reshape() ? "undefined" : "nchw"}, {0});
  }

  RuntimeHost host;
  TempDir dir;
  LogRecorder log;
};

TEST_P(BoardAgreement, BoardAndSimulatorGiveTheSameBitsCloseToFloat) {
  VEXABase e("", false);
  quantised_build(e);
  for (uint32_t seed : {70u, 80u}) {
    const Array x = raw(seed);
    ASSERT_EQ(open(e), 0);
    const std::vector<Array> sim = run(e, x);
    ASSERT_EQ(open(e, "qz0400"), 0);
    const std::vector<Array> board = run(e, x);
    ASSERT_EQ(sim.size(), 2u);
    ASSERT_EQ(board.size(), 2u);
    EXPECT_EQ(sim[0].dtype(), DType::int8);
    EXPECT_EQ(sim[1].dtype(), DType::float32);
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(same_bits(sim[i], board[i])) << "output " << i << " seed " << seed;

    const std::vector<Array> ref = float_run(e, x);
    const Array y = dequant_tensor(sim[0], e.quantizer->quant_tab().at("y"), "float32", "int8");
    EXPECT_GE(cosine(y, ref[0]), 0.99);
    EXPECT_GE(cosine(sim[1], ref[1]), 0.99);
  }
}

// A float build: the device model marks the float32 input "float16" for the compiler; the board
// takes its data in float32 as the simulator does, and the two give the same bits. Without the
// border Reshape the board's input is the Reshape's output, which the simulator rounds to
// float16 and the board takes in float32: the two differ by that rounding only.
TEST_P(BoardAgreement, FloatBuildGivesTheSimulatorsBits) {
  VEXABase e("", false);
  Map keys{{"target_platform", "qz0400"}, {"remove_reshape", remove_reshape()}};
  ASSERT_EQ(e.config(make_args(keys)), 0);
  ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", small_net(remove_reshape()))), 0);
  ASSERT_EQ(e.build(false, std::nullopt).code, 0);
  const Array x = raw(60);  // values with more mantissa bits than float16 holds
  ASSERT_EQ(open(e), 0);
  const std::vector<Array> sim = run(e, x);
  ASSERT_EQ(open(e, "qz0400"), 0);
  const std::vector<Array> board = run(e, x);
  ASSERT_EQ(sim.size(), board.size());
  ASSERT_FALSE(sim.empty());
  for (size_t i = 0; i < sim.size(); ++i) {
    if (!remove_reshape())
      EXPECT_TRUE(same_bits(sim[i], board[i])) << "output " << i;
    else
      EXPECT_GE(cosine(sim[i], board[i]), 0.9999) << "output " << i;
  }
}

TEST_P(BoardAgreement, InitRuntimeRunsTheLaterOfTwoDeviceModels) {
  VEXABase e("", false);
  quantised_build(e);
  const Array x = raw(90);
  ASSERT_EQ(open(e, "qz0400"), 0);
  const std::vector<Array> first = run(e, x);
  // The build's quantisation stage again, calibrated on half the range (other ranges, other
  // codes), and the device model generated from the new table.
  e.inputs_meta.insert_or_assign("dataset", dataset(0.5f));
  ASSERT_EQ(e._quantize(true), 0);
  int8_output(e);
  ASSERT_EQ(open(e), 0);
  const std::vector<Array> sim = run(e, x);
  ASSERT_EQ(open(e, "qz0400"), 0);
  const std::vector<Array> board = run(e, x);
  ASSERT_EQ(board.size(), 2u);
  EXPECT_TRUE(same_bits(sim[0], board[0]));
  EXPECT_TRUE(same_bits(sim[1], board[1]));
  EXPECT_FALSE(same_bits(first[1], board[1]));
}

INSTANTIATE_TEST_SUITE_P(Layouts, BoardAgreement, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "RemoveReshape" : "Usual"; });

}  // namespace
}  // namespace vexa
