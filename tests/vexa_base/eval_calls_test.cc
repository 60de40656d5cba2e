// The board evaluations: the frequency report, the performance text's marker rule, the CSV
// gate and table, the memory figures and their readable values, and eval_perf /
// eval_memory on the virtual board.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../common/runtime_host.h"
#include "built_engine.h"
#include "vexa/vexa_base/eval_report.h"
#include "vexa/vexa_platform/internal.h"
#include "vexa/vexa_runtime/vexa_runtime.h"

namespace vexa {
namespace {

using namespace test;
using platform_detail::split_lines;
using ::testing::HasSubstr;
using ::testing::Not;

// Each line gets its own newline, so a search can match within one entry but does not run two
// entries together.
std::string joined(const LogRecorder& log) {
  std::string out;
  for (const std::string& l : log.lines()) out += l + "\n";
  return out;
}

// ---- texts ---------------------------------------------------------------------------------

TEST(EvalTexts, FrequencyReport) {
  // The report follows the order of insertion. A missing list (nullopt) prints "- Unknown", while
  // a list that is present but empty prints its heading alone.
  OrderedMap<std::string, FreqList> f;
  f.insert_or_assign("cpu", std::vector<int64_t>{1800000, 408000});
  f.insert_or_assign("npu", std::nullopt);
  f.insert_or_assign("ddr", std::vector<int64_t>{});
  EXPECT_EQ(format_freq_info(f),
            "CPU Current Frequency List:\n    - 1800000\n    - 408000\nNPU Current Frequency List:\n    - Unknown\n"
            "DDR Current Frequency List:\n");
}

TEST(EvalTexts, CsvGate) {
  // The second word must be a version with major number 1 and minor number 6 or more. Parts
  // compare as numbers, so 1.12 passes although "12" sorts before "6" as text, and 01.06 passes
  // too. 2.0.1 fails on its major number, and a minor part that is missing or no number fails as
  // well.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"vexart 1.6.0 (abc)", true}, {"vexart 1.12", true},  {" vexart  1.6 ", true}, {"vexart 1.5.3", false},
      {"vexart 2.0.1", false},      {"vexart v1.6", false}, {"vexart", false},       {"", false},
      {std::nullopt, false},        {"vexart 1", false},    {"vexart 0.9", false},   {"vexart 1.x", false},
      {"vexart 01.06", true},       {"vexart 1.", false}};
  for (const auto& [ver, want] : cases) EXPECT_EQ(perf_csv_gate(ver), want) << (ver ? *ver : "<none>");
}

TEST(EvalTexts, CsvRowsFromThePerformanceTable) {
  // A field is quoted if it holds a comma, a quote or a line break, and inner quotes are doubled.
  // An empty field stays empty without quotes, and the row ends with CRLF.
  EXPECT_EQ(csv_row({"a", "b,c", "say \"x\"", "l\nm", ""}), "a,\"b,c\",\"say \"\"x\"\"\",\"l\nm\",\r\n");
  // The table starts at the IDX line, so the "Total" line before it ends nothing. After it, lines
  // without three words ("1 Relu", the dashes, the blank line) are dropped. " Total 5 6" is kept
  // because of its leading space, whereas "Total Time(us): 19" starts at the line's beginning and
  // closes the table, leaving "3 After 1" out.
  const std::string text =
      "host figures\n"
      "three word line\n"
      "Total skipped before the header\n"
      "IDX OpType Time(us)\n"
      "0 Conv 12\n"
      "1 Relu\n"
      "----------\n"
      "\n"
      " Total 5 6\n"
      "2 Gemm 7\n"
      "Total Time(us): 19\n"
      "3 After 1\n";
  EXPECT_EQ(perf_csv(text), "IDX,OpType,Time(us)\r\n0,Conv,12\r\nTotal,5,6\r\n2,Gemm,7\r\n");
  EXPECT_EQ(perf_csv("no table here\n"), "");
}

TEST(EvalTexts, MarkedPerformanceLines) {
  LogRecorder log;
  const std::string plain = "\n\nID OpType\n0 Conv\n";
  // Without a marker in the text it comes back unchanged, leading blank lines included.
  const PerfRecord p = VEXABase::_collect_hardware_perf_detail(plain);
  EXPECT_EQ(p.string, plain);
  EXPECT_TRUE(p.layers.empty());
  EXPECT_EQ(p.total_time, 0);
  EXPECT_THAT(joined(log), Not(HasSubstr("old")));

  const PerfRecord m = VEXABase::_collect_hardware_perf_detail(
      "  [VEXA_PERF] first\nplain line\n[VEXA_PERF] \nxx[VEXA_PERF] middle here\n[VEXA_PERF] third\r\n");
  // Once a marker occurs, unmarked lines are dropped. Twelve characters are cut from the front of
  // the trimmed line, wherever the marker stands in it: "xx[VEXA_PERF" is twelve long, which
  // leaves "] middle here". A carriage return at the end goes too.
  EXPECT_EQ(m.string, "first\n\n] middle here\nthird\n");
  const std::string logged = joined(log);
  const std::string warning = "libvexart.so in board is old, please update!";
  ASSERT_NE(logged.find(warning), std::string::npos);
  EXPECT_EQ(logged.find(warning), logged.rfind(warning));  // once per call
}

TEST(EvalTexts, MemoryFigures) {
  struct Case {
    const char* text;
    MemoryRecord want;
  };
  // The other memory is the total less weight and internal: 1000 - 100 - 200 = 700, and it may be
  // negative, as 250 gives -50. A total that is absent or 0 is replaced by the sum of the two,
  // 300, with 0 for the rest. A lone carriage return ends a line as well.
  const std::vector<Case> cases = {
      {"", {0, 0, 0, 0}},
      {"Total Weight Memory: 100\nTotal Internal Memory: 200\n", {100, 200, 0, 300}},
      {"Total Weight Memory: 100\r\nTotal Internal Memory: 200\rTotal Memory: 1000", {100, 200, 700, 1000}},
      {"Total Weight Memory: 100\nTotal Internal Memory: 200\nTotal Memory: 250\n", {100, 200, -50, 250}},
      {"Total Weight Memory:100\nTotal Internal Memory: 200\nTotal Memory: 0\n", {100, 200, 0, 300}},
      {"x Total Weight Memory :  +7 : bytes\nTotal Weight Memory: 9\nother: 3\n", {9, 0, 0, 9}},
  };
  for (const Case& c : cases) {
    const MemoryRecord r = VEXABase::_collect_memory_detail(c.text);
    EXPECT_EQ(std::tie(r.weight_memory, r.internal_memory, r.other_memory, r.total_memory),
              std::tie(c.want.weight_memory, c.want.internal_memory, c.want.other_memory, c.want.total_memory))
        << c.text;
  }
  // A line that names a figure but cannot be read throws instead of counting as 0.
  EXPECT_THAT(error_of([] { VEXABase::_collect_memory_detail("Total Memory 12\n"); }), HasSubstr("no ':'"));
  EXPECT_THAT(error_of([] { VEXABase::_collect_memory_detail("Total Memory: 1.5 MiB\n"); }),
              HasSubstr("no whole number"));
  EXPECT_EQ(memory_figure("Total Memory: -12"), -12);
}

TEST(EvalTexts, ReadableValues) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(readable_value(0), P("Byte", "0"));
  EXPECT_EQ(readable_value(-50), P("Byte", "-50"));
  EXPECT_EQ(readable_value(1023), P("Byte", "1023"));
  EXPECT_EQ(readable_value(1024), P("KiB", "1.00"));
  // The unit is chosen from the exact value before rounding: 1048575 / 1024 is 1023.999, which
  // prints as 1024.00 and still stays in KiB. One byte more moves to MiB.
  EXPECT_EQ(readable_value(1048575), P("KiB", "1024.00"));
  EXPECT_EQ(readable_value(1048576), P("MiB", "1.00"));
  EXPECT_EQ(readable_value(2621440), P("MiB", "2.50"));
}

// ---- on the virtual board --------------------------------------------------------------------

class Evaluations : public ::testing::Test {
 protected:
  // A float build of conv_relu_model for the virtual board's chip.
  void build(VEXABase& e) {
    // A failed ASSERT leaves this helper only; the test that called it runs on.
    ASSERT_EQ(e.config(make_args({{"target_platform", "qz0400"}})), 0);
    ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", conv_relu_model())), 0);
    ASSERT_EQ(e.build(false).code, 0);
  }
  // `f` run with the temporary folder as working directory (where "eval_perf.csv" goes).
  template <class F>
  auto in_dir(F&& f) {
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The destructor restores the working directory after f() has produced its result, and also
    // when f() throws. The directory belongs to the whole process, so later tests depend on this.
    struct Back {
      std::filesystem::path to;
      ~Back() { std::filesystem::current_path(to); }
    } back{cwd};
    return f();
  }
  int open(VEXABase& e, std::optional<std::string> target, bool perf_debug, bool eval_mem) {
    return e.init_runtime(std::move(target), std::nullopt, perf_debug, eval_mem, false, 0, std::nullopt, false, "int8");
  }
  // Members are destroyed in reverse order, so the host outlives the folder and the recorder.
  // Engines are locals of the test bodies and are gone before all three.
  RuntimeHost host;
  TempDir dir;
  LogRecorder log;
};

TEST_F(Evaluations, RefusedWithoutABoardRuntime) {
  VEXABase e("", false);
  build(e);
  // The unary plus turns both lambdas into plain function pointers; as two distinct closure types
  // they could not share one braced list.
  for (auto call :
       {+[](VEXABase& v) { (void)v.eval_perf(true, false); }, +[](VEXABase& v) { (void)v.eval_memory(true); }}) {
    EXPECT_THAT(error_of([&] { call(e); }),
                HasSubstr("The runtime has not been initialized, please call init_runtime first!"));
  }
  // Without a target the runtime opens successfully but on the simulator, so the refusal below has
  // another reason than the one above.
  ASSERT_EQ(open(e, std::nullopt, false, false), 0);
  // Forget the calls made while opening, so that the empty list at the end speaks for the refused
  // evaluations alone.
  host.clear_calls();
  for (auto call :
       {+[](VEXABase& v) { (void)v.eval_perf(true, false); }, +[](VEXABase& v) { (void)v.eval_memory(true); }}) {
    EXPECT_THAT(error_of([&] { call(e); }),
                HasSubstr("Not support in simulator environment, please set target in init_runtime!"));
  }
  EXPECT_TRUE(host.board_calls().empty());
}

TEST_F(Evaluations, PerformanceTableAndCsvOnTheVirtualBoard) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(open(e, "qz0400", true, false), 0);
  set_colour_override(true);  // printed as on a terminal
  ::testing::internal::CaptureStdout();
  const std::optional<std::string> text = in_dir([&] { return e.eval_perf(true, false); });
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Reset before the first ASSERT, since an early return would otherwise leave the colour override
  // set for later tests.
  set_colour_override(std::nullopt);
  const std::string csv = read_file(dir.file("eval_perf.csv"));
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::StartsWith("CPU Current Frequency List:\n"));
  EXPECT_THAT(*text, HasSubstr("Warning: The performance result is just for debugging"));
  EXPECT_THAT(*text, Not(HasSubstr("\x1b[")));
  EXPECT_THAT(printed, HasSubstr("\x1b[1;33mWarning: The performance result"));
  EXPECT_THAT(*text, HasSubstr("host figures"));
  // The CSV rows are the table's lines: header, one per layer.
  const std::string table = text->substr(text->find("ID "));
  std::string want;
  // The expected CSV is rebuilt from the returned text, line by line up to the first one starting
  // with "Total", so no timings need to be known beforehand.
  for (const std::string& line : split_lines(table)) {
    if (line.starts_with("Total")) break;
    want += csv_row(platform_detail::split_ws(line));
  }
  EXPECT_EQ(csv, want);
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);  // header, Conv, Relu
  EXPECT_THAT(joined(log), HasSubstr("The result of eval_perf is also saved to eval_perf.csv!"));
}

TEST_F(Evaluations, TotalTimeWithoutPerfDebugAndNoCsv) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(open(e, "qz0400", false, false), 0);
  const std::optional<std::string> text = in_dir([&] { return e.eval_perf(false, false); });
  // Taken before the ASSERT below; no file may appear because the table was not asked for with
  // perf_debug.
  const bool csv = std::filesystem::exists(dir.file("eval_perf.csv"));
  ASSERT_TRUE(text);
  EXPECT_FALSE(csv);
  // The frequency report, then the two lines of the total time.
  const size_t ddr = text->find("DDR Current Frequency List:\n");
  // If the heading were missing, the search from npos would fail and substr would throw instead of
  // reporting a plain failure.
  ASSERT_NE(ddr, std::string::npos);
  const std::string tail = text->substr(text->find("Total Time(us): ", ddr));
  EXPECT_THAT(tail, ::testing::MatchesRegex("Total Time\\(us\\): [0-9]+\nFPS: [0-9]+\\.[0-9][0-9]\n"));
  EXPECT_THAT(joined(log), HasSubstr("You can set perf_debug to True in init_runtime"));
}

TEST_F(Evaluations, MemoryOnTheVirtualBoard) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(open(e, "qz0400", false, false), 0);
  // Here the missing setting gives an empty result and a log line, unlike the missing runtime or
  // board, which throw.
  EXPECT_FALSE(e.eval_memory(true));
  EXPECT_THAT(joined(log), HasSubstr("When init runtime, parameter <eval_mem> should be set to True"));

  ASSERT_EQ(open(e, "qz0400", false, true), 0);
  ::testing::internal::CaptureStdout();
  const std::optional<MemoryRecord> m = e.eval_memory(true);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m);
  // 4 x 3 x 1 x 1 is 12 elements of 2 bytes, so 24 bytes; the formatted text below shows the same
  // figure.
  EXPECT_EQ(m->weight_memory, 4 * 3 * 2);  // conv_relu_model's weight: 4x3x1x1, held in float16
  EXPECT_GT(m->internal_memory, 0);
  EXPECT_EQ(m->total_memory,
            m->weight_memory + m->internal_memory + static_cast<int64_t>(e.vexa_model->size()));  // + model buffer
  EXPECT_EQ(m->other_memory, static_cast<int64_t>(e.vexa_model->size()));
  EXPECT_EQ(printed, e.format_memory_detail(*m) + "\n");

  const std::vector<std::string> lines = split_lines(e.format_memory_detail(*m));
  ASSERT_EQ(lines.size(), 12u);
  for (size_t i : {0u, 1u, 2u, 9u, 11u}) EXPECT_EQ(lines[i].size(), 54u) << i;
  EXPECT_EQ(lines[4], "    Weight Memory: 24 Byte");
  EXPECT_EQ(lines[8], "");
}

}  // namespace
}  // namespace vexa
