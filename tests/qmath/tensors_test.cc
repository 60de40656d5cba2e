// Quantised weights, fake quantisation of tensors and the conversions to and from stored forms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "../common/quant_record.h"
#include "evaluator/layout.h"
#include "support/array_math.h"
#include "support/npy.h"
#include "support/thread_pool.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/qmath/qmath.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::attr;
using test::Doubles;
using test::floats;
using test::Ints;
using test::node_of;
using test::quant_record;
using test_common::error_of;

// A whole record with the range [-1, 1] in every channel.
QuantRecord rec(const std::string& name, const char* dtype, Doubles scale, Ints zp, const char* qmethod = "layer") {
  // The channel count is taken from scale before it is moved. An empty scale leaves min and max
  // empty too, which is how the float format records below are made.
  const size_t n = scale.size();
  return quant_record(name, {.dtype = dtype,
                             .qmethod = qmethod,
                             .min = Doubles(n, -1.0),
                             .max = Doubles(n, 1.0),
                             .scale = std::move(scale),
                             .zero_point = std::move(zp)});
}

std::vector<float> values(const Array& a) { return a.to_vector<float>(); }

// Runs in a fresh temporary working directory with DUMP_Q set as given; restores both.
class DumpDir {
 public:
  // The old directory and the old DUMP_Q are kept first, then both are replaced. A dump is written
  // relative to the working directory, so each test sees only its own files.
  explicit DumpDir(const char* dump_q) : old_(fs::current_path()) {
    // The process id keeps test processes running at once apart, and the serial number keeps apart
    // the several directories of one process.
    dir_ = fs::temp_directory_path() / ("qmath_dump_" + std::to_string(::getpid()) + "_" + std::to_string(serial_++));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    const char* prev = std::getenv("DUMP_Q");
    // Copied into a string, because the pointer from getenv may no longer hold after setenv.
    if (prev) prev_ = prev;
    if (dump_q)
      ::setenv("DUMP_Q", dump_q, 1);
    else
      ::unsetenv("DUMP_Q");
  }
  // Leaves the directory before deleting it. A variable that was unset becomes unset again rather
  // than empty.
  ~DumpDir() {
    fs::current_path(old_);
    if (prev_)
      ::setenv("DUMP_Q", prev_->c_str(), 1);
    else
      ::unsetenv("DUMP_Q");
    fs::remove_all(dir_);
  }
  // The file name must be given as the dump writes it, with its separators already replaced.
  fs::path path(const std::string& file) const { return dir_ / "dump_q" / "simulator" / file; }
  bool any() const { return fs::exists(dir_ / "dump_q"); }

 private:
  static inline int serial_ = 0;
  fs::path old_, dir_;
  // Empty when DUMP_Q was not set at all, which differs from being set to an empty string.
  std::optional<std::string> prev_;
};

// ---- weights ----------------------------------------------------------------------------

TEST(SetWeight, WorkedExampleBothDirections) {
  // Scale 0.5 and zero point 3: 1.25 / 0.5 = 2.5 rounds to the even 2 and gives 5; -0.75 gives
  // -1.5, so -2 and 1; 100 gives 203, clipped to 127. Adding the zero point before rounding would
  // give 6 and 2 for the first two. Back again, (127 - 3) * 0.5 = 62, so a clipped value does not
  // return.
  auto ir = test::ModelBuilder()
                .input("x", {4})
                .init("w", floats({1.25f, -0.75f, 0.25f, 100.0f}), false)
                .node("Mul", {"x", "w"}, {"y"}, "mul")
                .output("y", {4})
                .ir();
  QuantTab t;
  t.insert_or_assign("w", rec("w", "int8", {0.5}, {3}));
  set_weight(*ir, t, node_of(*ir, "mul"), false);
  EXPECT_EQ(values(*ir->get_const("w")), (std::vector<float>{5, 1, 3, 127}));
  // The mark on the record is what tells codes from real values; the array alone does not say. It
  // guards both directions against being applied twice.
  EXPECT_EQ(get_value(t.at("w"), qkey::qcoeff), Value("1"));
  // A second pass leaves the codes as they are.
  set_weight(*ir, t, node_of(*ir, "mul"), false);
  EXPECT_EQ(values(*ir->get_const("w")), (std::vector<float>{5, 1, 3, 127}));
  set_weight(*ir, t, node_of(*ir, "mul"), true);
  EXPECT_EQ(values(*ir->get_const("w")), (std::vector<float>{1, -1, 0, 62}));
  EXPECT_FALSE(has_key(t.at("w"), qkey::qcoeff));  // real values again: no mark
  set_weight(*ir, t, node_of(*ir, "mul"), true);
  EXPECT_EQ(values(*ir->get_const("w")), (std::vector<float>{1, -1, 0, 62}));

  // The float direction needs the mark, as the string "1".
  for (const Value& mark : {Value(), Value("0"), Value(1)}) {
    // A fresh table for each mark. Without a mark, with "0" or with the integer 1 the constant
    // counts as real values and stays untouched.
    QuantTab u;
    QuantRecord par = rec("w", "int8", {0.5}, {3});
    if (!mark.is_none()) set_value(par, qkey::qcoeff, mark);
    u.insert_or_assign("w", par);
    // A deep copy, since set_weight changes the constant that the graph holds.
    const Array before = ir->get_const("w")->copy();
    set_weight(*ir, u, node_of(*ir, "mul"), true);
    EXPECT_TRUE(ir->get_const("w")->equals(before)) << repr(mark);
  }
  // Other dtypes are left alone in both directions and get no mark.
  for (const char* dtype : {"uint8", "float16"}) {
    QuantTab u;
    u.insert_or_assign("w", rec("w", dtype, {0.5}, {3}));
    const Array before = ir->get_const("w")->copy();
    set_weight(*ir, u, node_of(*ir, "mul"), false);
    EXPECT_TRUE(ir->get_const("w")->equals(before));
    EXPECT_FALSE(has_key(u.at("w"), qkey::qcoeff));
  }
}

// The channels of a Conv weight lie on axis 0: 1 / 0.1 = 10 and -1 / 0.2 = -5. The int4 weight has
// one scale for both channels and clips 100 and -100 to the int4 limits 7 and -8.
TEST(SetWeight, ClipsAndChannels) {
  auto ir = test::ModelBuilder()
                .input("x", {1, 1, 2, 2})
                .init("w", floats({1.0f, -1.0f}, {2, 1, 1, 1}), false)
                .init("w4", floats({100.0f, -100.0f}, {2, 1, 1, 1}), false)
                .node("Conv", {"x", "w"}, {"c"}, "conv")
                .node("Conv", {"x", "w4"}, {"c4"}, "conv4")
                .output("c", {1, 2, 2, 2})
                .output("c4", {1, 2, 2, 2})
                .ir();
  QuantTab t;
  t.insert_or_assign("w", rec("w", "int8", {0.1, 0.2}, {0, 0}, "channel"));
  t.insert_or_assign("w4", rec("w4", "int4", {1.0}, {0}));
  set_weight(*ir, t, node_of(*ir, "conv"), false);
  set_weight(*ir, t, node_of(*ir, "conv4"), false);
  EXPECT_EQ(values(*ir->get_const("w")), (std::vector<float>{10, -5}));
  EXPECT_EQ(values(*ir->get_const("w4")), (std::vector<float>{7, -8}));
}

// Three inputs read 'w': one of the Conv and both of the Mul. Quantising once per use would divide
// by 0.01 again each time; the mark set at the first use stops the others.
TEST(QcoeffWeight, SharedConstantQuantisedOnce) {
  auto ir = test::ModelBuilder()
                .input("x", {1, 2, 3, 3})
                .init("w", floats({0.3f, -0.7f, 0.55f, 1.0f}, {2, 2, 1, 1}), false)
                .node("Conv", {"x", "w"}, {"c"}, "conv")
                .node("Mul", {"w", "w"}, {"ww"}, "mul")
                .output("c", {1, 2, 3, 3})
                .output("ww", {2, 2, 1, 1})
                .ir();
  QuantTab t;
  t.insert_or_assign("w", rec("w", "int8", {0.01}, {0}));
  const std::vector<float> real = values(*ir->get_const("w"));
  // The graph is changed in place and returned by reference, not copied.
  EXPECT_EQ(&qcoeff_weight(*ir, t), ir.get());
  EXPECT_EQ(values(*ir->get_const("w")), (std::vector<float>{30, -70, 55, 100}));
  qcoeff_weight(*ir, t);  // a second pass changes nothing
  EXPECT_EQ(values(*ir->get_const("w")), (std::vector<float>{30, -70, 55, 100}));
  // The way back also visits 'w' at every use. The first visit drops the mark, so the later ones
  // leave the real values alone.
  for (const onnx::NodeProto& n : ir->node()) set_weight(*ir, t, n, true);
  const std::vector<float> back = values(*ir->get_const("w"));
  // Rounding moves a value by at most half a step, 0.005; the 1e-7 allows for float32 error.
  for (size_t i = 0; i < real.size(); ++i) EXPECT_LE(std::fabs(back[i] - real[i]), 0.01 / 2 + 1e-7) << i;
}

// Redirects descriptor 1 itself, so output is caught whichever stdio call wrote it. The steps must
// keep their order: flush, redirect, run, flush, restore.
std::string captured_stdout(const std::function<void()>& f) {
  // Text still buffered from before would otherwise land in the temporary file.
  std::fflush(stdout);
  std::FILE* tmp = std::tmpfile();
  const int saved = ::dup(1);
  ::dup2(::fileno(tmp), 1);
  f();
  // Pushes the text of f into the temporary file while descriptor 1 still points there.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  // The duplicated descriptor shares its file offset with tmp, which now stands at the end of the
  // written text.
  std::rewind(tmp);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) s.append(buf, n);
  std::fclose(tmp);
  return s;
}

// The listing gives a weight's record ahead of the node that uses it, then the nodes, each keyed
// by its index and type. Attributes the model leaves out are filled in: the kernel_shape [1, 1]
// comes from the weight, the axis -1 is the Softmax default. The record is printed without a
// qcoeff line.
TEST(QcoeffWeight, Listing) {
  auto ir = test::ModelBuilder()
                .input("x", {1, 1, 3, 3})
                .init("w", floats({0.5f}, {1, 1, 1, 1}), false)
                .node("Conv", {"x", "w"}, {"c"}, "conv")
                .node("Softmax", {"c"}, {"s"}, "softmax")
                .node("Relu", {"s"}, {"r"}, "relu")
                .output("r", {1, 1, 3, 3})
                .ir();
  QuantTab t;
  QuantRecord w = rec("w", "int8", {0.5}, {0});
  t.insert_or_assign("w", w);
  const std::string out = captured_stdout([&] { qcoeff_weight(*ir, t, true); });
  const std::string want =
      "    'w': {\n"
      "        'dtype': 'int8',\n"
      "        'qmethod': 'layer',\n"
      "        'min': [-1.0],\n"
      "        'max': [1.0],\n"
      "        'scale': [0.5],\n"
      "        'zero_point': [0],\n"
      "    },\n"
      "    '0_Conv': {\n"
      "        'type': 'Conv',\n"
      "        'input': ['x', 'w'],\n"
      "        'output': ['c'],\n"
      "        'dilations': [1, 1],\n"
      "        'group': 1,\n"
      "        'kernel_shape': [1, 1],\n"
      "        'pads': [0, 0, 0, 0],\n"
      "        'strides': [1, 1],\n"
      "    },\n"
      "    '1_Softmax': {\n"
      "        'type': 'Softmax',\n"
      "        'input': ['c'],\n"
      "        'output': ['s'],\n"
      "        'axis': -1,\n"
      "    },\n"
      "    '2_Relu': {\n"
      "        'type': 'Relu',\n"
      "        'input': ['s'],\n"
      "        'output': ['r'],\n"
      "    },\n";
  EXPECT_EQ(out, want);
  // Printing does not replace the work: the weight is quantised as well, 0.5 / 0.5 = 1.
  EXPECT_EQ(values(*ir->get_const("w")), std::vector<float>{1});
  // With an empty table and no listing asked for, nothing may reach stdout.
  QuantTab quiet;
  EXPECT_EQ(captured_stdout([&] { qcoeff_weight(*ir, quiet); }), "");
}

// ---- fake quantisation ------------------------------------------------------------------

TEST(FakeTensor, Float16RangeWarningOverLongTensors) {
  // The warning's range comes from every element in order: an infinity anywhere (in the
  // vector body or the tail), a NaN anywhere silences it, the first zero gives a zero
  // extreme its sign; finite values past the float16 range do not warn.
  struct Case {
    std::vector<std::pair<size_t, float>> set;  // over 19 values 1..19
    std::string warning;
  };
  // The length 19 is no multiple of 2, 4 or 8, so some elements fall to a scalar tail whatever the
  // vector width. An infinity is what triggers the warning: 1e6 is past the float16 maximum of
  // 65504, yet stays silent.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{5, 1e6f}}, ""},
      {{{11, -INFINITY}}, "The range [-inf, 19.0] of 'h' is out of the float16!"},
      {{{18, INFINITY}}, "The range [1.0, inf] of 'h' is out of the float16!"},
      {{{3, INFINITY}, {15, NAN}}, ""},
      {{{17, NAN}, {2, -INFINITY}}, ""},
      {{{0, -0.0f}, {4, 0.0f}, {9, INFINITY}}, "The range [-0.0, inf] of 'h' is out of the float16!"},
      {{{2, 0.0f}, {6, -0.0f}, {12, INFINITY}}, "The range [0.0, inf] of 'h' is out of the float16!"},
      {{{17, -0.0f}, {5, INFINITY}}, "The range [-0.0, inf] of 'h' is out of the float16!"},  // a zero in the tail alone
  };
  // A float format needs no scale or zero point, and their empty lists cause no warning.
  const QuantRecord f16 = rec("h", "float16", {}, {});
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    std::vector<float> v(19);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i + 1);
    // The ramp 1 to 19 gives known extremes, so every other number in a warning comes from these
    // replacements.
    for (const auto& [at, x] : cases[c].set) v[at] = x;
    test::LogRecorder log(test::LogRecorder::kWarnings);
    Array x = floats(v);
    ASSERT_TRUE(fake_tensor_in_place(x, &f16));
    EXPECT_EQ(log.messages(), cases[c].warning.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{cases[c].warning});
  }
}

// A long float32 tensor is rounded to float16 by blocks on the pool, each block's extremes
// read before it is rounded: the warning names the range of the values before rounding as a
// serial scan in order gives it (the first zero signs a zero extreme), at one thread and at
// every core, copied and in place.
TEST(FakeTensor, Float16RangeWarningAcrossBlocks) {
  // Twelve whole blocks make 98304 values, which leaves 1697 for the last; index 99000 lies in
  // that short one.
  constexpr size_t kLen = 100001;  // blocks of 8192 values and a tail
  struct Case {
    float fill;
    std::vector<std::pair<size_t, float>> set;
    std::string range;  // none: no warning
  };
  // Indices 8191 and 8192 are the last value of one block and the first of the next, so their
  // zeros show whether block results are joined in order. In the second case the upper bound reads
  // 1000000.0: taken after rounding it would be inf.
  const std::vector<Case> cases = {
      {1.5f, {{90000, INFINITY}, {5, -3.0f}}, "[-3.0, inf]"},
      {1.5f, {{3, -INFINITY}, {70000, 1e6f}}, "[-inf, 1000000.0]"},  // past float16 once rounded
      {1.5f, {{8191, 0.0f}, {8192, -0.0f}, {50000, -0.0f}, {kLen - 1, INFINITY}}, "[0.0, inf]"},
      {1.5f, {{20000, -0.0f}, {20001, 0.0f}, {8, INFINITY}}, "[-0.0, inf]"},
      {1.5f, {{16384 + 8, -0.0f}, {16384 + 32, 0.0f}, {0, INFINITY}}, "[-0.0, inf]"},  // apart in the vector lanes
      {-1.5f, {{40000, 0.0f}, {30000, -0.0f}, {10, -INFINITY}}, "[-inf, -0.0]"},
      {1.5f, {{3, 0.0f}, {9, -0.0f}, {100, INFINITY}}, "[0.0, inf]"},  // the later zero in an earlier lane
      {-1.5f, {{3, -0.0f}, {9, 0.0f}, {100, -INFINITY}}, "[-inf, -0.0]"},
      {1.5f, {{1, INFINITY}, {99000, NAN}}, ""},
      {1.5f, {{kLen - 1, NAN}, {9000, -INFINITY}}, ""},
  };
  const QuantRecord f16 = rec("h", "float16", {}, {});
  for (size_t c = 0; c < cases.size(); ++c)
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(c) + ", threads " + std::to_string(threads));
      std::vector<float> v(kLen, cases[c].fill);
      for (const auto& [at, x] : cases[c].set) v[at] = x;
      // Kept const as the source for both calls; only the copy below may be written.
      const Array x = floats(v);
      const std::vector<std::string> warning =
            cases[c].range.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{"The range " + cases[c].range + " of 'h' is out of the float16!"};
      // The warning and the bits must not depend on the thread count, so each case runs with one
      // thread and with a request far above any core count.
      parallel_set_threads(threads);
      Array in_place = x.copy();
      std::optional<Array> copied;
      {
        // Each call has its own recorder, which shows that each gives its warning exactly once.
        test::LogRecorder log(test::LogRecorder::kWarnings);
        copied = fake_tensor(x, &f16);
        EXPECT_EQ(log.messages(), warning);
      }
      {
        test::LogRecorder log(test::LogRecorder::kWarnings);
        ASSERT_TRUE(fake_tensor_in_place(in_place, &f16));
        EXPECT_EQ(log.messages(), warning);
      }
      // The thread count outlasts this scope, so it goes back to every core before the
      // comparisons.
      parallel_set_threads(1 << 20);
      ASSERT_TRUE(copied);
      // Compared as bytes: a float comparison would take 0.0 and -0.0 as equal and NaN as unequal
      // to itself.
      EXPECT_EQ(std::memcmp(copied->data<float>(), in_place.data<float>(), kLen * sizeof(float)), 0);
      if (!cases[c].range.empty()) {  // no NaN, whose payload the array types may not keep
        // A second reference that has no blocks at all: the conversion of the array types over the
        // whole tensor.
        const Array whole = x.astype(DType::float16).astype(DType::float32);
        EXPECT_EQ(std::memcmp(copied->data<float>(), whole.data<float>(), kLen * sizeof(float)), 0);
      }
    }
}

// A float16 record applied by runs of a value's storage (of any length, in any order, on the
// pool's threads) and then finished on the whole value gives the values and the warning of
// fake_tensor_in_place on the plain value, the value held plain or channels-last: the first
// zero in plain order signs a zero extreme, also where a value the rounding takes to zero
// comes before it, or where the storage holds another zero first.
TEST(Float16ByRuns, AsTheWholePlainValue) {
  // Channels-last storage puts the same element at pixel * 3 + c. Plain index 5 is stored at 15,
  // but plain index 16, channel 1 of pixel 0, is stored at 1.
  constexpr int64_t kC = 3, kPixels = 16;  // plain (1, 3, 4, 4), plain index c * 16 + pixel
  struct Case {
    float fill;
    std::vector<std::pair<int64_t, float>> set;  // plain index, value
  };
  // Scanning the storage would meet the +0 of plain index 16 before the -0 of index 5 and sign the
  // zero wrongly. The 1e-9 becomes +0 once rounded, since the smallest float16 step is about 6e-8,
  // but it was no zero beforehand and must not give the sign.
  const std::vector<Case> cases = {
      {1.5f, {}},
      {1.5f, {{10, INFINITY}}},
      {1.5f, {{5, -0.0f}, {16, 0.0f}, {40, INFINITY}}},              // channels-last: the +0 at storage 1 first
      {1.5f, {{2, 1e-9f}, {5, -0.0f}, {16, 0.0f}, {40, INFINITY}}},  // 1e-9 rounds to +0 before them
      {-1.5f, {{7, 0.0f}, {33, -0.0f}, {3, -INFINITY}}},
      {-1.5f, {{1, -1e-9f}, {7, 0.0f}, {33, -0.0f}, {47, -INFINITY}}},
      {1.5f, {{0, 1e-9f}, {20, -1e-9f}, {30, 70000.0f}}},  // rounded to zero and past the range, no warning
      {1.5f, {{9, NAN}, {12, INFINITY}}},
  };
  const QuantRecord f16 = rec("h", "float16", {}, {});
  // Callers ask takes first: a float16 record qualifies, an int8 one does not.
  ASSERT_TRUE(Float16ByRuns::takes(f16));
  EXPECT_FALSE(Float16ByRuns::takes(rec("q", "int8", {0.1}, {0})));
  for (size_t c = 0; c < cases.size(); ++c)
    for (bool channels_last : {false, true}) {
      SCOPED_TRACE(std::to_string(c) + (channels_last ? " channels-last" : " plain"));
      std::vector<float> v(static_cast<size_t>(kC * kPixels), cases[c].fill);
      for (const auto& [at, x] : cases[c].set) v[static_cast<size_t>(at)] = x;
      const Array plain = floats(v).reshape({1, kC, 4, 4});
      Array want = plain.copy();
      std::vector<std::string> want_log;
      {
        test::LogRecorder log(test::LogRecorder::kWarnings);
        ASSERT_TRUE(fake_tensor_in_place(want, &f16));
        want_log = log.messages();
      }
      Array held = channels_last ? session::to_channels_last(plain) : plain.copy();
      // The four runs cover the 48 values exactly once: 40 to 47, 0 to 4, 21 to 39 and 5 to 20.
      // They are out of order and of uneven length on purpose.
      const std::vector<std::pair<int64_t, int64_t>> runs = {{40, 8}, {0, 5}, {21, 19}, {5, 16}};  // begin, length
      // One object gathers what all runs saw, so the runs on the pool's threads share it.
      Float16ByRuns half(f16);
      test::LogRecorder log(test::LogRecorder::kWarnings);
      parallel_for(static_cast<int64_t>(runs.size()), 1, [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
          const auto [begin, n] = runs[static_cast<size_t>(r)];
          // A view on the storage of held, not a copy: rounding the run rounds the value itself.
          Array run(DType::float32, {n}, held.buffer(), held.offset() + static_cast<size_t>(begin) * sizeof(float));
          half.run(run);
        }
      });
      // Called once, after parallel_for has returned and every run is done. It needs the whole
      // value and its layout, because the sign of a zero extreme depends on the plain order.
      half.finish(held, channels_last);
      EXPECT_EQ(log.messages(), want_log);
      // Brought back to plain order, since the reference result is plain.
      const Array got = channels_last ? session::from_channels_last(held) : held;
      EXPECT_EQ(std::memcmp(got.data<float>(), want.data<float>(), want.nbytes()), 0);
    }
}

// One call for each way a record can steer the result. Whether the result shares the tensor's
// storage is part of what is checked.
TEST(FakeTensor, Branches) {
  const Array x = floats({0.25f, 0.75f, 100.0f, -100.0f});
  EXPECT_TRUE(fake_tensor(x, nullptr)->shares_buffer_with(x));

  const QuantRecord i8 = rec("t", "int8", {0.5}, {1});
  // With scale 0.5 and zero point 1: 0.25 / 0.5 = 0.5 rounds to 0, so code 1 and value 0; 0.75
  // gives 1.5, so 2, code 3 and value 1; 100 gives 201, clipped to 127, and (127 - 1) * 0.5 = 63.
  EXPECT_EQ(values(*fake_tensor(x, &i8)), (std::vector<float>{0.0f, 1.0f, 63.0f, -64.5f}));
  // The last argument multiplies the scale: 0.5 * 0.5 = 0.25, and 0.3 / 0.25 = 1.2 rounds to one
  // step of 0.25.
  EXPECT_EQ(values(*fake_tensor(floats({0.3f}), &i8, nullptr, nullptr, 0.5)), std::vector<float>{0.25f});

  QuantRecord f = rec("t", "float32", {}, {});
  const Array r = *fake_tensor(x, &f);
  EXPECT_TRUE(r.equals(x));
  // A float32 record changes no value but still gives a new array, unlike the null record above.
  EXPECT_FALSE(r.shares_buffer_with(x));
  QuantRecord replaced = i8;
  // The qmode_dtype takes precedence over the record's own int8.
  set_text(replaced, qkey::qmode_dtype, "float32");
  EXPECT_TRUE(fake_tensor(x, &replaced)->equals(x));

  // An empty result says that there is no format to simulate; it differs from a tensor passed
  // through unchanged.
  EXPECT_FALSE(fake_tensor(x, &*std::make_unique<QuantRecord>(rec("t", "uint8", {0.5}, {1}))));

  test::LogRecorder log(test::LogRecorder::kWarnings);
  // An integer record without parameters does not fail: it warns and hands the tensor back.
  QuantRecord missing = rec("t", "int16", {}, {});
  EXPECT_TRUE(fake_tensor(x, &missing)->shares_buffer_with(x));
  QuantRecord f16 = rec("h", "float16", {}, {});
  // Of these three calls only the first warns: the second has finite values alone, and in the
  // third a NaN silences the infinity.
  fake_tensor(floats({1.0f, INFINITY}), &f16);
  fake_tensor(floats({1.0f, 1e6f}), &f16);
  fake_tensor(floats({NAN, INFINITY}), &f16);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"'t' (dtype=int16) missing scale/zero_point in quant_tab!",
                                                      "The range [1.0, inf] of 'h' is out of the float16!"}));

  QuantRecord mean_std = rec("t", "int8", {1.0}, {0});
  set_text(mean_std, qkey::qmode, "use_mean_std");
  set_reals(mean_std, qkey::qmode_mean, {123.675, 116.28, 103.53});
  set_reals(mean_std, qkey::qmode_std, {58.395, 57.12, 57.375});
  // The mean is taken off and the deviation divided out before quantising: (181 - 123.675) /
  // 58.395 = 0.98 rounds to 1. The result stays normalised; mean and deviation are not put back.
  EXPECT_EQ(values(*fake_tensor(floats({181.0f, 123.0f}), &mean_std)), (std::vector<float>{1.0f, 0.0f}));
}

TEST(FakeTensor, FloatFormatsRoundTripThroughTheArrayTypes) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-70000.0f, 70000.0f);
  Array x(DType::float32, {3, 50});
  // About half of the values shrink by 1e-6. The test so covers magnitudes past the float16
  // maximum of 65504 as well as very small ones.
  for (float& v : x.mutable_values<float>()) v = u(rng) * (rng() % 2 ? 1.0f : 1e-6f);
  QuantRecord h = rec("h", "float16", {}, {}), b = rec("b", "bfloat16", {}, {});
  EXPECT_TRUE(fake_tensor(x, &h)->equals(x.astype(DType::float16).astype(DType::float32)));
  EXPECT_TRUE(fake_tensor(x, &b)->equals(x.astype(DType::bfloat16).astype(DType::float32)));
}

// The float formats round long tensors by runs on the pool, and the range warning scans them
// by blocks there: the values of one whole-tensor rounding at one thread and at every core,
// an infinity or NaN in any block seen as a serial scan sees it.
TEST(FakeTensor, FloatFormatsOverLongTensorsOnThePool) {
  constexpr size_t kLen = 300001;  // many blocks and a tail
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-70000.0f, 70000.0f);
  std::vector<float> v(kLen);
  // Drawn once and copied for each case, so all formats and thread counts see the same numbers.
  for (float& x : v) x = u(rng) * (rng() % 2 ? 1.0f : 1e-6f);
  struct Case {
    std::vector<std::pair<size_t, float>> set;
    bool warns;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{kLen - 1, INFINITY}}, true},
      {{{70000, -INFINITY}}, true},
      {{{5, INFINITY}, {kLen - 2, NAN}}, false},
      {{{200000, NAN}, {10, -INFINITY}}, false},
  };
  for (size_t c = 0; c < cases.size(); ++c)
    for (const char* dtype : {"float16", "bfloat16", "tfloat32"})
      for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
        SCOPED_TRACE(std::to_string(c) + " " + dtype + ", threads " + std::to_string(threads));
        std::vector<float> w = v;
        for (const auto& [at, x] : cases[c].set) w[at] = x;
        const Array x = floats(w);
        const QuantRecord par = rec("h", dtype, {}, {});
        // Stays unfilled for tfloat32, which has no reference here; the comparison at the end
        // leaves that format out.
        Array whole = Array::uninitialized(DType::float32, x.shape());
        if (std::string_view(dtype) == "float16")
          whole = x.astype(DType::float16).astype(DType::float32);
        else if (std::string_view(dtype) == "bfloat16")
          whole = x.astype(DType::bfloat16).astype(DType::float32);
        parallel_set_threads(threads);
        std::optional<Array> copied;
        Array in_place = x.copy();
        {
          test::LogRecorder log(test::LogRecorder::kWarnings);
          copied = fake_tensor(x, &par);
          ASSERT_TRUE(fake_tensor_in_place(in_place, &par));
          // Two calls run under one recorder, hence two warnings. Only the float16 record warns;
          // the same infinity under bfloat16 or tfloat32 is silent.
          EXPECT_EQ(log.messages().size(), cases[c].warns && std::string_view(dtype) == "float16" ? 2u : 0u);
        }
        parallel_set_threads(1);
        // The result at one thread is the reference for both results at the thread count under
        // test.
        const Array one = *fake_tensor(x, &par);
        parallel_set_threads(1 << 20);
        ASSERT_TRUE(copied);
        EXPECT_EQ(std::memcmp(copied->data<float>(), one.data<float>(), kLen * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(in_place.data<float>(), one.data<float>(), kLen * sizeof(float)), 0);
        // Only the case without infinities and NaNs is held against the array types.
        if (c == 0 && std::string_view(dtype) != "tfloat32") {  // the array types' own rounding
          EXPECT_EQ(std::memcmp(one.data<float>(), whole.data<float>(), kLen * sizeof(float)), 0);
        }
      }
}

// The float16 rounding of float32 tensors (blocks of 8192 values, each rounded as its extremes
// are read, in one pass where the machine converts in hardware) gives the kernel library's
// bits: ties to even, both sides of the float16 range's top, float16 and float32 subnormals,
// signed zeros, infinities and NaN payloads, in the vector body and the tail of every block,
// copied and in place, at one thread and at every core.
TEST(FakeTensor, Float16RoundingGivesTheKernelLibrarysBits) {
  // Chosen at the rounding limits: 65519.996 still rounds to 65504 while 65520 becomes infinity;
  // 0x1p-25 lies halfway between 0 and the smallest subnormal and goes to the even 0, 0x1.8p-25
  // goes up to 0x1p-24. Between 2048 and 4096 float16 moves in steps of 2, so 2049 ties down to
  // 2048 and 2051 ties up to 2052.
  std::vector<float> special = {0.0f, -0.0f, INFINITY, -INFINITY, 65504.0f, -65504.0f, 65519.996f, 65520.0f,
                                -65520.0f, 0x1p-24f, 0x1p-25f, 0x1.8p-25f, 0x1p-26f, -0x1p-25f, 0x1p-14f,
                                0x1.ffcp-15f, 0x1p-149f, -0x1p-140f, 1.0f + 0x1p-11f, 1.0f + 0x3p-11f,
                                2049.0f, 2051.0f, -2053.0f};
  for (uint32_t bits : {0x7fc00000u, 0xffc00001u, 0x7f800001u, 0x7fbfffffu, 0xff812345u})
    special.push_back(std::bit_cast<float>(bits));  // quiet and signalling NaNs with payloads
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // The exponents reach from below the smallest float16 subnormal, 2^-24, to beyond its largest
  // value, just under 2^16.
  std::uniform_int_distribution<int> exponent(-30, 17);
  std::uniform_int_distribution<size_t> pick(0, special.size() - 1);
  const QuantRecord f16 = rec("h", "float16", {}, {});
  // Lengths on either side of the limits: 1 and 7 are less than eight values, 8 leaves no tail,
  // 8191 is one short of a block, and 8199 leaves a second block of only seven.
  for (const size_t len : {size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{8191}, size_t{8199}, size_t{3 * 8192 + 5}}) {
    std::vector<float> v(len);
    for (size_t i = 0; i < len; ++i)
      v[i] = i % 5 == 0 ? special[pick(rng)] : std::ldexp(normal(rng), exponent(rng));
    const Array x = floats(v);
    // The kernel library rounds the whole tensor in one call and is the reference for both forms.
    const Array want = nativeops2::fake_fp16(x);
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      SCOPED_TRACE("length " + std::to_string(len) + ", threads " + std::to_string(threads));
      parallel_set_threads(threads);
      // Catches the range warnings that the infinities set off; this test does not check them.
      test::LogRecorder log(test::LogRecorder::kWarnings);
      const std::optional<Array> copied = fake_tensor(x, &f16);
      Array in_place = x.copy();
      ASSERT_TRUE(fake_tensor_in_place(in_place, &f16));
      parallel_set_threads(1 << 20);
      ASSERT_TRUE(copied);
      EXPECT_EQ(std::memcmp(copied->data<float>(), want.data<float>(), len * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(in_place.data<float>(), want.data<float>(), len * sizeof(float)), 0);
    }
  }
}

// The folded form turns a pixel into a code with a multiplier, a shift and an offset for each
// channel, and then dequantises the code with the record's scale and zero point.
TEST(FakeTensor, FuseMeanStd) {
  QuantRecord par = rec("img", "int8", {0.5}, {3});
  set_text(par, qkey::qmode, "fuse_mean_std");
  set_reals(par, qkey::qmode_multipliers, {16384, 24576, 29491});
  // A shift divides by 2^shift, so -1 doubles the product instead.
  set_ints(par, qkey::qmode_shifts, {14, 13, -1});
  set_reals(par, qkey::qmode_offsets, {-3, 2, 0});
  Array x(DType::uint8, {1, 3, 2, 2});
  uint8_t k = 0;
  for (uint8_t& v : x.mutable_values<uint8_t>()) v = k++ * 7;
  const Array r = *fake_tensor(x, &par);
  ASSERT_EQ(r.shape(), x.shape());
  const std::vector<double> m = {16384, 24576, 29491}, o = {-3, 2, 0};
  const std::vector<int> s = {14, 13, -1};
  // The expected value is worked out by hand. Element 5 holds 35 in channel 1: 35 * 24576 / 8192 =
  // 105, plus 2 is 107, and (107 - 3) * 0.5 = 52. Channel 2 doubles its large product and
  // saturates at 127, which gives 62.
  for (int64_t i = 0; i < x.size(); ++i) {
    const size_t c = static_cast<size_t>(i / 4);
    // The product is rounded to float32 first and only then widened. A product in doubles could
    // round differently in the next step.
    const double p = double(float(x.at<uint8_t>(i)) * float(m[c]));
    // Rounded before the offset is added, with ties to even.
    const float rr = static_cast<float>(std::nearbyint(p / std::ldexp(1.0, s[c])));
    const float q = std::clamp(std::nearbyint(rr + float(o[c])), -128.0f, 127.0f);
    EXPECT_EQ(r.data<float>()[i], (q - 3.0f) * 0.5f) << i;
  }
  EXPECT_EQ(fake_tensor(Array(DType::float32, {3, 5}), &par)->shape(), (Shape{3, 3, 5}));  // rank 2: (C, 1, 1)

  // float32 images (one pass) against the array path a dump takes, bit for bit: ties, NaN,
  // saturation, values beyond the normal range and near 2^23, one multiplier for every
  // channel, and zero points and offsets of 0, which keep the sign of a zero.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-40.0f, 300.0f);
  // Three parameter sets: one entry for each channel, a single entry for all, and zero points and
  // offsets of 0.
  for (int variant : {3, 1, 0}) {
    SCOPED_TRACE(variant);
    QuantRecord p = par;
    if (variant == 1) {
      set_reals(p, qkey::qmode_multipliers, {24576});
      set_ints(p, qkey::qmode_shifts, {13});
      set_reals(p, qkey::qmode_offsets, {2.5});
    } else if (variant == 0) {
      set_ints(p, qkey::zero_point, {0});
      set_reals(p, qkey::qmode_offsets, {0, 0, 0});
      set_ints(p, qkey::qmode_shifts, {30, 13, -1});
    }
    Array img(DType::float32, {2, 3, 4, 5});
    for (float& v : img.mutable_values<float>()) v = u(rng) * (variant == 0 ? 1e-3f : 1.0f);
    const float specials[] = {NAN,        -INFINITY,  INFINITY, 0.5f,    1.5f,       -0.0f,
                              1e9f,       1e-40f,     -1e-40f,  -1e-45f, 5.9e33f,    -3e38f,
                              8388607.0f, 4194303.5f, -2.5e-5f, 1.2e-5f, 16777215.0f};
    // A stride of 7 puts the seventeen values at indices 0 to 112 of 120, spread over the channels
    // and over different places within groups of eight.
    for (size_t i = 0; i < std::size(specials); ++i) img.mutable_data<float>()[i * 7] = specials[i];
    const Array fast = *fake_tensor(img, &p);
    // Made after the fast result, as the dump setting is what sends the next call down the array
    // path. It needs both DUMP_Q at "1" and the last argument true.
    DumpDir dir("1");
    const Array slow = *fake_tensor(img, &p, nullptr, nullptr, 1.0, true);
    ASSERT_EQ(fast.shape(), slow.shape());
    for (int64_t i = 0; i < img.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(fast.data<float>()[i]), std::bit_cast<uint32_t>(slow.data<float>()[i])) << i;

    // The parameters resolved once give the same bits: in the tensor's own storage, into a new
    // array when another holds it, and from raw nchw or channels-last bytes.
    const std::optional<FoldedScalar> folded = folded_scalar(p);
    ASSERT_TRUE(folded);
    // own holds its storage alone, while shared holds the storage of img. The first is to be
    // written in place, the second must move to a new array so that img survives.
    Array own = img.copy(), shared = img;
    const void* storage = own.raw();
    ASSERT_TRUE(folded_scalar_in_place(own, *folded));
    ASSERT_TRUE(folded_scalar_in_place(shared, *folded));
    EXPECT_EQ(own.raw(), storage);
    EXPECT_NE(shared.raw(), img.raw());
    // The same image in channels-last order: pixel q of channel c in image n is at (n * 3 + c) *
    // 20 + q in nchw, with 20 pixels in a plane.
    std::vector<float> nhwc;  // n, h, w, c
    for (int64_t n = 0; n < 2; ++n)
      for (int64_t q = 0; q < 20; ++q)
        for (int64_t c = 0; c < 3; ++c) nhwc.push_back(img.data<float>()[(n * 3 + c) * 20 + q]);
    // The flag tells the layout of the raw bytes, false for nchw and true for channels-last. The
    // shape is given in nchw order both times.
    for (const Array& r : {own, shared, *folded_scalar_from(img.raw(), img.shape(), false, *folded),
                           *folded_scalar_from(nhwc.data(), img.shape(), true, *folded)})
      EXPECT_EQ(std::memcmp(r.raw(), fast.raw(), fast.nbytes()), 0);
  }
  // Records and tensors the resolved form does not take.
  QuantRecord plain = rec("img", "int8", {0.5}, {3}), two_scales = par;
  // Two scales cannot be resolved to one pair of numbers, so this record has no folded form.
  set_reals(two_scales, qkey::scale, {0.5, 0.25});
  for (const QuantRecord* r : {&plain, &two_scales}) EXPECT_FALSE(folded_scalar(*r));
  const FoldedScalar three = *folded_scalar(par);
  // Three multipliers fit neither four channels nor a tensor without a channel axis. The calls
  // report it by their result and do not raise.
  Array four_channels(DType::float32, {1, 4, 2, 2}), rank2(DType::float32, {3, 5});
  EXPECT_FALSE(folded_scalar_in_place(four_channels, three));
  EXPECT_FALSE(folded_scalar_in_place(rank2, three));
  EXPECT_FALSE(folded_scalar_from(four_channels.raw(), four_channels.shape(), true, three));
}

// Images whose channel planes span many blocks of the pool's runs, with a tail that is no
// whole block of eight: the folded normalisation from nchw and from channels-last data (three
// channels, and four under one multiplier) gives the array path's bits on one thread and on all.
TEST(FakeTensor, FuseMeanStdOverLargeImagesOnThePool) {
  QuantRecord three = rec("img", "int8", {0.5}, {3});
  set_text(three, qkey::qmode, "fuse_mean_std");
  set_reals(three, qkey::qmode_multipliers, {16384, 24576, 29491});
  set_ints(three, qkey::qmode_shifts, {14, 13, -1});
  set_reals(three, qkey::qmode_offsets, {-3, 2, 0});
  // A single multiplier fits any channel count, which is why the four-channel image uses this
  // record.
  QuantRecord one = three;
  set_reals(one, qkey::qmode_multipliers, {24576});
  set_ints(one, qkey::qmode_shifts, {13});
  set_reals(one, qkey::qmode_offsets, {2.5});
  struct Case {
    const QuantRecord* par;
    Shape shape;
  };
  // The planes hold 12707, 50176 and 4087 pixels. The first leaves a tail of 3 and the last a tail
  // of 7 after groups of eight; the middle one comes out even.
  const std::vector<Case> cases = {{&three, {2, 3, 97, 131}}, {&three, {1, 3, 224, 224}}, {&one, {2, 4, 61, 67}}};
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-40.0f, 300.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_str(c.shape));
    Array img(DType::float32, c.shape);
    for (float& v : img.mutable_values<float>()) v = u(rng);
    const int64_t n = c.shape[0], ch = c.shape[1], plane = c.shape[2] * c.shape[3];
    // Written pixel by pixel with the channels innermost, from the nchw values of the same image.
    std::vector<float> nhwc;
    for (int64_t b = 0; b < n; ++b)
      for (int64_t q = 0; q < plane; ++q)
        for (int64_t k = 0; k < ch; ++k) nhwc.push_back(img.data<float>()[(b * ch + k) * plane + q]);
    Array slow;
    {
      // Lives only for the reference run, so that DUMP_Q and the working directory are back as
      // they were before the folded calls.
      DumpDir dir("1");
      slow = *fake_tensor(img, c.par, nullptr, nullptr, 1.0, true);
    }
    const FoldedScalar folded = *folded_scalar(*c.par);
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      SCOPED_TRACE(threads);
      parallel_set_threads(threads);
      Array own = img.copy();
      ASSERT_TRUE(folded_scalar_in_place(own, folded));
      const std::optional<Array> from_cl = folded_scalar_from(nhwc.data(), c.shape, true, folded);
      // Restored before the assertions, since a failed ASSERT leaves the test at once and would
      // keep the thread count.
      parallel_set_threads(1 << 20);
      ASSERT_TRUE(from_cl);
      for (const Array& r : {own, *from_cl}) {
        ASSERT_EQ(r.shape(), slow.shape());
        ASSERT_EQ(std::memcmp(r.raw(), slow.raw(), slow.nbytes()), 0);
      }
    }
  }
}

// Integer images (up to 16 bits: their float32 copy takes the one pass) through the folded
// normalisation against the array path a dump takes, bit for bit, the type's extremes included.
TEST(FakeTensor, FuseMeanStdIntegerImages) {
  QuantRecord par = rec("img", "int16", {0.5}, {3});
  set_text(par, qkey::qmode, "fuse_mean_std");
  // With 16-bit pixels the products pass 2^24, up to which float32 holds every integer: 65535 *
  // 16385 is about 1.07e9. Both paths have to round such products alike.
  set_reals(par, qkey::qmode_multipliers, {16385, 24577, 29491});
  set_ints(par, qkey::qmode_shifts, {14, 13, 16});
  set_reals(par, qkey::qmode_offsets, {-3, 2, 0});
  struct Case {
    DType dtype;
    double lo, hi;
  };
  const std::vector<Case> cases = {
      {DType::uint8, 0, 255}, {DType::int8, -128, 127}, {DType::uint16, 0, 65535}, {DType::int16, -32768, 32767}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(dtype_name(c.dtype));
    std::uniform_real_distribution<double> u(c.lo, c.hi);
    Array f(DType::float64, {2, 3, 4, 5});
    // Made in float64, which holds all these integers exactly, and converted to the image type
    // afterwards.
    for (double& v : f.mutable_values<double>()) v = std::round(u(rng));
    // The first two pixels are set to the type's limits, as random values would rarely hit them.
    f.mutable_data<double>()[0] = c.lo;
    f.mutable_data<double>()[1] = c.hi;
    const Array img = f.astype(c.dtype);
    const Array fast = *fake_tensor(img, &par);
    DumpDir dir("1");
    const Array slow = *fake_tensor(img, &par, nullptr, nullptr, 1.0, true);
    // An integer image gives a float32 result, so the bytes below are compared as floats of the
    // same size.
    ASSERT_EQ(fast.dtype(), DType::float32);
    ASSERT_EQ(fast.shape(), slow.shape());
    EXPECT_EQ(std::memcmp(fast.raw(), slow.raw(), fast.nbytes()), 0);
  }
}

// The in-place entry: fake_tensor's values, in the tensor's own storage only when no other
// array holds it; an array sharing the storage, or a read-only one, is never written.
TEST(FakeTensor, InPlaceOnlyWhenTheTensorIsHeldAlone) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  Array x(DType::float32, {1, 3, 4, 5});
  for (float& v : x.mutable_values<float>()) v = u(rng);
  // NaN, a negative zero and a value far outside every integer range go through each of the
  // records below.
  x.mutable_data<float>()[0] = NAN;
  x.mutable_data<float>()[9] = -0.0f;
  x.mutable_data<float>()[17] = 1e30f;

  QuantRecord fused = rec("img", "int8", {0.05}, {3});
  set_text(fused, qkey::qmode, "fuse_mean_std");
  set_reals(fused, qkey::qmode_multipliers, {16384, 24576, 29491});
  set_ints(fused, qkey::qmode_shifts, {14, 13, -1});
  set_reals(fused, qkey::qmode_offsets, {-3, 2, 0});
  QuantRecord mean_std = rec("t", "int8", {1.0}, {0});
  set_text(mean_std, qkey::qmode, "use_mean_std");
  set_reals(mean_std, qkey::qmode_mean, {2.0});
  set_reals(mean_std, qkey::qmode_std, {3.0});
  QuantRecord replaced = rec("t", "int8", {0.5}, {1});
  set_text(replaced, qkey::qmode_dtype, "float32");
  struct Case {
    const char* what;
    QuantRecord par;
    bool in_place;  // the result takes the storage of a tensor held alone
  };
  // Every kind of record here may work in the tensor's own storage. For the records that change
  // nothing, such as float32 and the one without a scale, that means the tensor keeps its storage.
  const std::vector<Case> cases = {
      {"int8 per layer", rec("t", "int8", {0.02}, {-3}), true},
      {"int16 per layer", rec("t", "int16", {0.001}, {0}), true},
      {"folded normalisation", fused, true},
      {"mean and std", mean_std, true},
      {"float16", rec("h", "float16", {}, {}), true},
      {"bfloat16", rec("b", "bfloat16", {}, {}), true},
      {"tfloat32", rec("f", "tfloat32", {}, {}), true},
      {"float32", rec("t", "float32", {}, {}), true},
      {"float32 by qmode", replaced, true},
      {"no scale", rec("t", "int8", {}, {}), true},
  };
  // Holds back the warning of the record without a scale; its text is checked elsewhere.
  test::LogRecorder quiet(test::LogRecorder::kWarnings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The copying call is the reference, so the two entries cannot drift apart.
    const Array want = *fake_tensor(x, &c.par);

    Array alone = x.copy();
    // The address is taken before the call, to tell afterwards whether the result is in the same
    // storage.
    const void* storage = alone.raw();
    ASSERT_TRUE(fake_tensor_in_place(alone, &c.par));
    EXPECT_TRUE(alone.equals(want));
    EXPECT_EQ(alone.raw() == storage, c.in_place);

    Array shared = x.copy();
    // A second holder of the same storage. Its existence alone has to push the result into a new
    // array.
    const Array held = shared;
    ASSERT_TRUE(fake_tensor_in_place(shared, &c.par));
    EXPECT_TRUE(shared.equals(want));
    EXPECT_TRUE(held.equals(x));  // the other holder sees the values as they were

    Array fixed = x.copy();
    fixed.set_readonly();
    ASSERT_TRUE(fake_tensor_in_place(fixed, &c.par));
    // The call still succeeds on a read-only tensor: the variable receives the result.
    EXPECT_TRUE(fixed.equals(want));

    Array doubles = x.astype(DType::float64);  // another type: a new float32 result
    const Array want64 = *fake_tensor(doubles, &c.par);
    ASSERT_TRUE(fake_tensor_in_place(doubles, &c.par));
    EXPECT_TRUE(doubles.equals(want64));
  }
  // A record with no format to simulate leaves the tensor as it was.
  Array t = x.copy();
  const void* storage = t.raw();
  // False stands for a dtype with nothing to simulate, matching the empty result of fake_tensor.
  // Values and storage must both be as before.
  EXPECT_FALSE(fake_tensor_in_place(t, &*std::make_unique<QuantRecord>(rec("t", "uint8", {0.5}, {1}))));
  EXPECT_TRUE(t.equals(x));
  EXPECT_EQ(t.raw(), storage);
  // A dump keeps what it converts apart from the result.
  DumpDir dir("1");
  Array dumped = x.copy();
  const QuantRecord i8 = rec("d", "int8", {0.02}, {-3});
  // The codes to be dumped and the result both come from this one storage, so the test checks the
  // result and that a dump was written.
  ASSERT_TRUE(fake_tensor_in_place(dumped, &i8, nullptr, nullptr, 1.0, true));
  EXPECT_TRUE(dumped.equals(*fake_tensor(x, &i8)));
  EXPECT_TRUE(dir.any());
}

// A per-layer record on a tensor no node places hands its two numbers to the kernel: the
// same bits as the array path a dump takes, and the record's errors as before.
TEST(FakeTensor, OneScaleWithoutANodeAsTheArrayPath) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(-30.0f, 30.0f);
  Array x(DType::float32, {2, 3, 7});
  for (float& v : x.mutable_values<float>()) v = u(rng);
  const float specials[] = {NAN, INFINITY, -INFINITY, -0.0f, 1e-40f, 3e38f, 0.25f, 0.75f, -0.25f};
  for (size_t i = 0; i < std::size(specials); ++i) x.mutable_data<float>()[i * 4] = specials[i];
  // Starts with DUMP_Q unset and switches it in the loop; the destructor puts back the outer value
  // in the end.
  DumpDir dir(nullptr);
  for (const char* dtype : {"int4", "int8", "int16", "int32"}) {
    for (double a : {1.0, 0.75}) {
      SCOPED_TRACE(fmt::format("{} a={}", dtype, a));
      QuantRecord par = rec("t", dtype, {0.1}, {-2});
      const Array fast = *fake_tensor(x, &par, nullptr, nullptr, a);
      ::setenv("DUMP_Q", "1", 1);
      // The variable and the permission together force the array path. The same call without them
      // takes the short one.
      const Array slow = *fake_tensor(x, &par, nullptr, nullptr, a, true);
      ::unsetenv("DUMP_Q");
      ASSERT_TRUE(fast.equals(slow));
      // The same two numbers resolved once: in the tensor's own storage, or a new array
      // when another array holds it.
      const std::optional<FakeScalar> one = fake_scalar(par, a);
      ASSERT_TRUE(one);
      // One tensor alone in its storage and one sharing it with x. The last check proves that x
      // was not written.
      Array own = x.copy(), shared = x;
      fake_scalar_in_place(own, *one);
      fake_scalar_in_place(shared, *one);
      EXPECT_TRUE(own.equals(fast) && shared.equals(fast));
      EXPECT_NE(shared.raw(), x.raw());
    }
  }
  // Without a node it is unknown which axis holds the channels, so the record is refused even
  // though it has just one scale.
  QuantRecord channel = rec("t", "int8", {0.1}, {0}, "channel");
  EXPECT_EQ(error_of([&] { fake_tensor(x, &channel); }),
            "The per-channel parameters of 't' need the node that uses it");
  QuantRecord no_method = rec("t", "int8", {0.1}, {0});
  erase_key(no_method, qkey::qmethod);
  EXPECT_EQ(error_of([&] { fake_tensor(x, &no_method); }), "quant_tab['t'] has no 'qmethod'");
  // Records that take another path give no two numbers.
  QuantRecord fuse = rec("t", "int8", {0.1}, {0}), two = rec("t", "int8", {0.1, 0.2}, {0, 0});
  set_text(fuse, qkey::qmode, qval::fuse_mean_std);
  // All four fall outside the two-number form: per channel, no qmethod, folded normalisation and
  // two scales. The form is simply not offered; the errors come from the full call.
  for (const QuantRecord* r : {&channel, &no_method, &fuse, &two}) EXPECT_FALSE(fake_scalar(*r));
  EXPECT_FALSE(fake_scalar(rec("t", "float16", {0.1}, {0})));
}

TEST(FakeTensor, DumpsOnlyWhenAskedExactly) {
  const Array x = floats({0.25f, 0.75f, 100.0f, -100.0f});
  // The name holds '/', '.', ':' and ';', which the file name must not keep.
  const QuantRecord par = rec("conv/out.0:a;b", "int8", {0.5}, {1});
  // Only the exact string "1" turns dumping on; other words and a leading space do not count.
  for (const char* v : {"0", "true", " 1"}) {
    DumpDir d(v);
    fake_tensor(x, &par, nullptr, nullptr, 1.0, true);
    EXPECT_FALSE(d.any()) << v;
  }
  {
    DumpDir d("1");
    fake_tensor(x, &par);  // the caller does not allow it
    // Permission and variable are both there, but without a record there are no codes to write.
    fake_tensor(x, nullptr, nullptr, nullptr, 1.0, true);
    EXPECT_FALSE(d.any());
  }
  DumpDir d("1");
  const Array r = *fake_tensor(x, &par, nullptr, nullptr, 1.0, true);
  // Each of the four separators has become an underscore.
  const Array codes = load_npy(d.path("conv_out_0_a_b.npy").string());
  EXPECT_EQ(codes.dtype(), DType::int8);
  // The file holds the integer codes, not the simulated values: 100 / 0.5 + 1 = 201 is stored as
  // 127, and the result has it as (127 - 1) * 0.5 = 63.
  EXPECT_EQ(codes.to_vector<int>(), (std::vector<int>{1, 3, 127, -128}));
  EXPECT_EQ(values(r), (std::vector<float>{0.0f, 1.0f, 63.0f, -64.5f}));
}

// Library path and array path (forced by a dump) give the same bits for every element, and
// the dumped codes dequantise to the result.
TEST(FakeTensor, LibraryAndArrayPathsAgreeBitForBit) {
  const int64_t H = 2;
  // One graph supplies every weight layout. The constants are placeholders for shape, since the
  // tensors under test are made in the loop and passed in directly.
  auto ir = test::ModelBuilder()
                .input("x", {1, 3, 5, 5})
                .input("x1", {1, 3, 5})
                .input("xt", {1, 4, 3, 3})
                .input("g", {2, 6})
                .input("seq", {2, 1, 3})
                .input("xb", {1, 32, 5, 5})
                .init("w", floats(std::vector<float>(4 * 3 * 3 * 3), {4, 3, 3, 3}), false)
                .init("w1", floats(std::vector<float>(4 * 3 * 3), {4, 3, 3}), false)
                .init("wt", floats(std::vector<float>(4 * 3 * 2 * 2), {4, 3, 2, 2}), false)
                .init("wdw", floats(std::vector<float>(4 * 2 * 2), {4, 1, 2, 2}), false)
                .init("B", floats(std::vector<float>(6 * 5), {6, 5}), false)
                .init("Bt", floats(std::vector<float>(5 * 6), {5, 6}), false)
                .init("wb", floats(std::vector<float>(64 * 32 * 3 * 3), {64, 32, 3, 3}), false)
                .init("W", floats(std::vector<float>(4 * H * 3), {1, 4 * H, 3}), false)
                .init("R", floats(std::vector<float>(4 * H * H), {1, 4 * H, H}), false)
                .node("Conv", {"x", "w"}, {"c"}, "conv")
                .node("Conv", {"x1", "w1"}, {"c1"}, "conv1d")
                .node("Conv", {"xb", "wb"}, {"cb"}, "conv_big")
                .node("ConvTranspose", {"xt", "wt"}, {"t1"}, "deconv")
                .node("ConvTranspose", {"xt", "wdw"}, {"t2"}, "deconv_dw", {attr("group", int64_t{4})})
                .node("Gemm", {"g", "B"}, {"y"}, "gemm")
                .node("Gemm", {"g", "Bt"}, {"yt"}, "gemm_t", {attr("transB", int64_t{1})})
                .node("LSTM", {"seq", "W", "R"}, {"ly"}, "lstm", {attr("hidden_size", H)})
                .output("c", {1, 4, 3, 3})
                .output("c1", {1, 4, 3})
                .output("cb", {1, 64, 3, 3})
                .output("t1", {1, 3, 4, 4})
                .output("t2", {1, 4, 4, 4})
                .output("y", {2, 5})
                .output("yt", {2, 5})
                .output("ly", {2, 1, 1, H})
                .ir();
  struct Layout {
    const char *node, *inp;
    Shape shape;
    // The number of scales a per-channel record needs, which is the length of the axis the node
    // uses for its output channels.
    int64_t channels;
  };
  // The channel axis depends on the node: 0 for Conv, 1 for a plain ConvTranspose but 0 for the
  // depthwise one, 1 for a Gemm weight but 0 under transB, and 1 for the LSTM weight. A wrong axis
  // fails either on the shape or on the bits.
  const Layout layouts[] = {{"conv", "w", {4, 3, 3, 3}, 4},     {"conv1d", "w1", {4, 3, 3}, 4},
                            {"deconv", "wt", {4, 3, 2, 2}, 3},  {"deconv_dw", "wdw", {4, 1, 2, 2}, 4},
                            {"gemm", "B", {6, 5}, 5},           {"gemm_t", "Bt", {5, 6}, 5},
                            {"lstm", "W", {1, 4 * H, 3}, 4 * H},
                            // many blocks: a per-tensor weight quantised on the thread pool
                            {"conv_big", "wb", {64, 32, 3, 3}, 64}};
  std::mt19937 rng(13);
  const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-40f, 3e38f, -3e38f, INFINITY, -INFINITY, NAN};
  DumpDir dir("1");
  int checked = 0;
  for (const char* dtype : {"int4", "int8", "int16", "int32"}) {
    // The limits of the dtype place some inputs at the upper bound and others past the lower one.
    const auto [lo, hi] = get_dtype_min_max(dtype);
    for (const Layout& l : layouts) {
      for (bool per_channel : {false, true}) {
        for (double a : {1.0, 0.75}) {
          SCOPED_TRACE(fmt::format("{} {} {} a={}", dtype, l.node, per_channel ? "channel" : "layer", a));
          const int64_t n = per_channel ? l.channels : 1;
          Doubles scale;
          std::vector<int64_t> zp;
          for (int64_t c = 0; c < n; ++c) {
            // Every second channel has the plain scale 0.5. The rest get a random factor from 1 up
            // to 2, divided by a power of two up to 128, so neighbouring channels differ.
            scale.push_back(c % 2 ? 0.5 : std::ldexp(1.0 + (rng() % 1000) / 1000.0, -static_cast<int>(rng() % 8)));
            zp.push_back(static_cast<int64_t>(rng() % 5) - 2);
          }
          // The record has to carry the name of the node's input, by which its place in the node
          // is found.
          const std::string name = l.inp;  // the record of the node's input
          const QuantRecord par = rec(name, dtype, scale, zp, per_channel ? "channel" : "layer");
          Array x(DType::float32, l.shape);
          float* px = x.mutable_data<float>();
          for (int64_t i = 0; i < x.size(); ++i) {
            // Ties and bounds are built from the scale of channel 0. In the other channels of a
            // per-channel record they are ordinary values.
            const double s = scale[0] * a;
            switch (i % 6) {
              // A half-integer times the scale, such as 2.5 steps, falls midway between two codes.
              case 0: px[i] = static_cast<float>((static_cast<int>(rng() % 21) - 10 + 0.5) * s); break;  // ties
              case 1: px[i] = static_cast<float>(static_cast<double>(hi) * s); break;                    // at the bound
              case 2: px[i] = static_cast<float>((static_cast<double>(lo) - 50.0) * s); break;           // beyond
              case 3: px[i] = specials[rng() % std::size(specials)]; break;
              default: px[i] = static_cast<float>((static_cast<int>(rng() % 2001) - 1000) * 0.013); break;
            }
          }
          const onnx::NodeProto& node = node_of(*ir, l.node);
          ::unsetenv("DUMP_Q");
          // Dumping is permitted but DUMP_Q is unset, so the library path runs.
          const Array lib = *fake_tensor(x, &par, &node, ir.get(), a, true);
          ::setenv("DUMP_Q", "1", 1);
          const Array arr = *fake_tensor(x, &par, &node, ir.get(), a, true);
          ASSERT_EQ(lib.shape(), x.shape());
          ASSERT_EQ(arr.shape(), x.shape());
          // Each combination overwrites the file of the same input name, so it has to be read
          // before the next dump.
          const Array codes = load_npy(dir.path(name + ".npy").string());
          ASSERT_EQ(codes.shape(), x.shape());
          for (int64_t i = 0; i < x.size(); ++i) {
            const float vl = lib.data<float>()[i], va = arr.data<float>()[i];
            ASSERT_EQ(std::bit_cast<uint32_t>(vl), std::bit_cast<uint32_t>(va)) << "element " << i << " x " << px[i];
          }
          // The dumped codes dequantise to the result, with each element's parameters.
          std::vector<float> s32;
          // The factor is applied in float32, because the result is compared exactly and a product
          // in doubles could differ in the last bit.
          for (double v : scale) s32.push_back(static_cast<float>(v) * static_cast<float>(a));
          // Shapes the scales and zero points so that they broadcast along the node's channel
          // axis.
          const ScaleZpLayout laid =
              _adjust_scale_zp(Array::from_vector(s32), Array::from_vector(std::vector<float>(zp.begin(), zp.end())),
                               par, name, &x, &node, ir.get());
          const Array deq = multiply(subtract(codes.astype(DType::float32), laid.zp), laid.scale);
          for (int64_t i = 0; i < x.size(); ++i) {
            const float v = arr.data<float>()[i];
            // A NaN stays NaN in the result, but no integer code can lead back to it.
            if (!std::isnan(v)) {
              EXPECT_EQ(v, deq.data<float>()[i]) << "element " << i;
            }
          }
          ++checked;
        }
      }
    }
  }
  // Four dtypes, eight layouts, two methods and two factors make 128 combinations. The count shows
  // that none was skipped.
  EXPECT_EQ(checked, 4 * 8 * 2 * 2);
}

// ---- conversions ------------------------------------------------------------------------

TEST(QuantTensor, CodesTiesAndSaturation) {
  const QuantRecord par = rec("t", "int8", {0.5}, {3});
  // 1.3 / 0.5 = 2.6 rounds to 3, plus the zero point 3 is 6. Stored as uint8 the same code is
  // moved up by 128 to 134.
  EXPECT_EQ(quant_tensor(floats({1.3f}), par, "int8").to_vector<int>(), std::vector<int>{6});
  EXPECT_EQ(quant_tensor(floats({1.3f}), par, "uint8").to_vector<int>(), std::vector<int>{134});
  const QuantRecord z0 = rec("t", "int8", {0.5}, {0}), z1 = rec("t", "int8", {0.5}, {1});
  EXPECT_EQ(quant_tensor(floats({1.25f, 1.75f}), z0, "int8").to_vector<int>(), (std::vector<int>{2, 4}));
  // Rounding comes before the zero point: 2.5 and 3.5 go to 2 and 4, then to 3 and 5. The other
  // order would give 4 twice.
  EXPECT_EQ(quant_tensor(floats({1.25f, 1.75f}), z1, "int8").to_vector<int>(), (std::vector<int>{3, 5}));
  const QuantRecord one = rec("t", "int8", {1.0}, {0});
  EXPECT_EQ(quant_tensor(floats({300, -300, 0}), one, "int8").to_vector<int>(), (std::vector<int>{127, -128, 0}));
  // The move by 128 keeps saturation in place: the codes 127, -128 and 0 become 255, 0 and 128.
  EXPECT_EQ(quant_tensor(floats({300, -300, 0}), one, "uint8").to_vector<int>(), (std::vector<int>{255, 0, 128}));
  EXPECT_EQ(quant_tensor(floats({NAN}), par, "int8").to_vector<int>(), std::vector<int>{3});  // NaN: the zero point
  EXPECT_EQ(quant_tensor(floats({NAN}), par, "uint8").to_vector<int>(), std::vector<int>{131});
  const QuantRecord i16 = rec("t", "int16", {0.25}, {0});
  // -1 / 0.25 = -4, moved up by 32768 for the unsigned 16-bit form.
  EXPECT_EQ(quant_tensor(floats({-1.0f}), i16, "uint16").to_vector<int>(), std::vector<int>{32764});
  EXPECT_EQ(quant_tensor(floats({1.5f, 2.5f}), i16, "float16").dtype(), DType::float16);
  EXPECT_TRUE(quant_tensor(floats({1.5f}), i16, "float32").equals(floats({1.5f})));

  // Per channel along the last axis, whatever the layout name.
  const QuantRecord ch = rec("t", "int8", {1.0, 0.5, 0.25}, {0, 0, 0}, "channel");
  Array x(DType::float32, {1, 4, 4, 3});
  for (float& v : x.mutable_values<float>()) v = 1.0f;
  // The third element has the third scale, 1 / 0.25 = 4, although the call says "nchw". With axis
  // 1 as the channel axis it would have been 1.
  EXPECT_EQ(quant_tensor(x, ch, "int8", "nchw").to_vector<int>()[2], 4);
  EXPECT_NE(error_of([&] {
              quant_tensor(Array(DType::float32, {1, 3, 4, 4}), ch, "int8");
            }).find("broadcast"),
            std::string::npos);
}

// One scale and zero point take a per-element path: the same codes as the array path, which a
// record of two equal entries along the last axis takes.
TEST(QuantTensor, OneScaleAsTheArrayPath) {
  // A fixed seed, so a failure can be repeated.
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> u(-200.0f, 200.0f);
  Array x(DType::float32, {3, 2, 10});
  for (float& v : x.mutable_values<float>()) v = u(rng);
  const float specials[] = {NAN, INFINITY, -INFINITY, -0.0f, 0.25f, 0.75f, -0.25f, 1e-40f, 3e38f, 63.5f, -64.5f};
  for (size_t i = 0; i < std::size(specials); ++i) x.mutable_data<float>()[i * 5] = specials[i];
  for (const char* stored : {"int8", "int16"})
    for (const char* d : {"int8", "uint8", "int16", "uint16"}) {
      // Keeps the pairs of equal width: "int8" leaves "8" and "int16" leaves "16", which the
      // target's name must contain. Other pairs are refused by quant_tensor.
      if (std::string_view(d).find(std::string_view(stored).substr(3)) == std::string_view::npos) continue;
      SCOPED_TRACE(fmt::format("{} as {}", stored, d));
      const QuantRecord one = rec("t", stored, {0.5}, {-3});
      const QuantRecord two = rec("t", stored, {0.5, 0.5}, {-3, -3}, "channel");
      // The reshape keeps the order of the elements and only gives the last axis the length 2 that
      // two entries need. The raw bytes can therefore be compared directly.
      const Array fast = quant_tensor(x, one, d), slow = quant_tensor(x.reshape({3, 10, 2}), two, d);
      EXPECT_EQ(fast.dtype(), slow.dtype());
      EXPECT_EQ(fast.shape(), x.shape());
      EXPECT_EQ(std::memcmp(fast.raw(), slow.raw(), fast.nbytes()), 0);
    }
  // A scalar keeps the array path's shape of one element.
  EXPECT_EQ(quant_tensor(Array::scalar(1.3f), rec("t", "int8", {0.5}, {3}), "int8").shape(), (Shape{1}));
}

TEST(QuantTensor, Refusals) {
  const QuantRecord i8 = rec("t", "int8", {0.5}, {3}), i16 = rec("t", "int16", {0.5}, {3});
  EXPECT_EQ(error_of([&] { quant_tensor(floats({1}), i8, "int16"); }), "Convert int8 to int16 is not support!");
  EXPECT_EQ(error_of([&] { quant_tensor(floats({1}), i16, "uint8"); }), "Convert int16 to uint8 is not support!");
  // The target dtype is checked by its full name, so the short form i8 is turned down as well.
  for (const char* d : {"int4", "int32", "bfloat16", "i8"})
    EXPECT_EQ(error_of([&] { quant_tensor(floats({1}), i8, d); }), fmt::format("Not support d_dtype = {}!", d));
  const QuantRecord short_name = rec("t", "i8", {0.5}, {3});
  EXPECT_EQ(error_of([&] { quant_tensor(floats({1}), short_name, "int8"); }), "Convert i8 to int8 is not support!");
  QuantRecord no_scale = i8;
  // Even the float32 target, which gives back the real values, needs a complete record.
  erase_key(no_scale, qkey::scale);
  EXPECT_EQ(error_of([&] { quant_tensor(floats({1}), no_scale, "float32"); }), "quant_tab['t'] has no 'scale'");
}

TEST(DequantTensor, Codes) {
  const QuantRecord par = rec("t", "int8", {0.5}, {3});
  const Array codes = Array::from_vector(std::vector<int8_t>{6, -128});
  // (6 - 3) * 0.5 = 1.5 and (-128 - 3) * 0.5 = -65.5.
  EXPECT_EQ(values(dequant_tensor(codes, par, "float32", "int8")), (std::vector<float>{1.5f, -65.5f}));
  const Array raw = Array::from_vector(std::vector<uint8_t>{134, 0});
  // The raw bytes 134 and 0 are the codes 6 and -128 moved up by 128, so the values match those
  // above.
  EXPECT_EQ(values(dequant_tensor(raw, par, "float32", "uint8")), (std::vector<float>{1.5f, -65.5f}));
  const QuantRecord i16 = rec("t", "int16", {0.5}, {0});
  const Array u16 = Array::from_vector(std::vector<uint16_t>{40000});
  EXPECT_EQ(values(dequant_tensor(u16, i16, "float32", "uint16")), std::vector<float>{20000.0f});
  // The target dtype sets the type of the array that comes back.
  EXPECT_EQ(dequant_tensor(codes, par, "float16", "int8").dtype(), DType::float16);
  for (const char* d : {"int8", "float64"})
    EXPECT_EQ(error_of([&] { dequant_tensor(codes, par, d, "int8"); }), fmt::format("Not support d_dtype = {}!", d));
  for (const char* d : {"uint8", "float16", "i8"})
    EXPECT_EQ(error_of([&] { dequant_tensor(codes, rec("t", d, {0.5}, {3}), "float32", "int8"); }),
              fmt::format("Not support s_par['dtype'] = {}!", d));
  const QuantRecord ch = rec("t", "int8", {1.0, 0.5, 0.25}, {0, 0, 0}, "channel");
  // As in quant_tensor, the three scales go along the last axis. The second shape has four entries
  // there and is refused.
  EXPECT_EQ(dequant_tensor(Array(DType::int8, {1, 4, 4, 3}), ch, "float32", "int8").shape(), (Shape{1, 4, 4, 3}));
  EXPECT_NE(error_of([&] { dequant_tensor(Array(DType::int8, {1, 3, 4, 4}), ch, "float32", "int8"); }), "<no error>");
}

// ---- symmetric simulation ---------------------------------------------------------------

TEST(SimuSymmetric, OnlyForTheMarkedNode) {
  auto ir = test::ModelBuilder().input("x", {4}).node("Relu", {"x"}, {"y"}, "r").output("y", {4}).ir();
  const Array x = floats({0.3f, -1.2f, 2.0f, 0.01f});
  // The asymmetric record holds a zero point of 5 and its own scale, which must both give way to
  // symmetric ones.
  QuantRecord par = rec("t", "int8", {0.01}, {5});
  set_reals(par, qkey::min, {-0.5});
  set_reals(par, qkey::max, {2.0});
  // Shared by all the callables made below, so that one counter sees every request for a name.
  auto asked = std::make_shared<int>(0);
  // The node name is passed as a function, which lets simu_symmetric do without it when the record
  // rules the simulation out.
  auto name = [asked](std::string n) {
    return [asked, n] {
      ++*asked;
      return n;
    };
  };
  EXPECT_TRUE(simu_symmetric(x, *ir, nullptr, name("mm")).shares_buffer_with(x));
  EXPECT_TRUE(simu_symmetric(x, *ir, &par, name("mm")).shares_buffer_with(x));  // no qmode
  set_text(par, qkey::qmode, "fuse_mean_std");
  EXPECT_TRUE(simu_symmetric(x, *ir, &par, name("mm")).shares_buffer_with(x));
  // None of the three calls above needed the name: no record, no qmode, and a qmode of another
  // kind.
  EXPECT_EQ(*asked, 0);
  set_text(par, qkey::qmode, "symmetric");
  // Once the qmode is symmetric, the record has to say which node it is meant for.
  EXPECT_NE(error_of([&] { simu_symmetric(x, *ir, &par, name("mm")); }), "<no error>");  // no qmode_op_name
  set_text(par, qkey::qmode_op_name, "mm");
  set_value(par, qkey::fake_convert,
            Value(Map{{"mm", Value(Map{{"dtype", Value("int8")}, {"scale", Value(List{})}})}}));
  const QuantRecord before = par;
  // The record is marked for "mm", so any other node gets the tensor as it is.
  EXPECT_TRUE(simu_symmetric(x, *ir, &par, name("other")).shares_buffer_with(x));
  const Array r = simu_symmetric(x, *ir, &par, name("mm"));
  EXPECT_EQ(par, before);  // the record, its conversion entries included, is only read
  QuantRecord sym = par;
  // The expected result follows the long way: a copy of the record is made sym, its parameters are
  // computed anew and then applied. The range [-0.5, 2] is mirrored to [-2, 2], which gives the
  // scale checked last.
  set_text(sym, qkey::qtype, "sym");
  cal_scale_zp(*ir, sym);
  EXPECT_TRUE(r.equals(*fake_tensor(x, &sym)));
  EXPECT_EQ(get_reals(sym, qkey::scale), Doubles{0.015748031437397003});
}

}  // namespace
}  // namespace vexa
