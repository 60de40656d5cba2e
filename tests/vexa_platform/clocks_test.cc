// Frequency readout and fixing, against the fake adb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/fake_host.h"

namespace vexa {
namespace {

using test::Argv;
using test::FakeHost;
using test::LogRecorder;
using test::Strings;
using Values = std::vector<int64_t>;

TEST(FreqParse, OneIntegerPerLine) {
  struct Case {
    std::string text;
    FreqList values;
  };
  for (const Case& c : std::vector<Case>{
           {"1800000\n", Values{1800000}},
           {"\n 408000\r\n1200000\r\n-5\r\n+7\n\n", Values{408000, 1200000, -5, 7}},
           {"", std::nullopt},
           {"1\n\n2\n", std::nullopt},  // a blank line between values
           {"cat: /x: No such file\n", std::nullopt},
           {"12abc", std::nullopt},
           {"99999999999999999999999", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_freq_text(c.text), c.values);
  }
}

const std::string kCpu = "/sys/devices/system/cpu/cpufreq/policy";
const std::string kGap(25, ' ');

TEST(FreqRead, CommandsPerChip) {
  struct Case {
    std::string chip;
    std::optional<std::string> cpu, npu, ddr;  // the node after "cat "; none: no command
  };
  const std::string qy_npu = "/proc/clk/summary | grep aclk_npu_root|awk '{print $5}'";
  for (const Case& c : std::vector<Case>{
           {"QZ0400",
            kCpu + "0/scaling_cur_freq" + kGap + kCpu + "4/scaling_cur_freq" + kGap + kCpu + "6/scaling_cur_freq",
            "/sys/class/devfreq/fdab0000.npu/cur_freq", "/sys/class/devfreq/dmc/cur_freq"},
           {"qz0300", kCpu + "0/scaling_cur_freq" + kGap + kCpu + "4/scaling_cur_freq",
            "/sys/class/devfreq/27700000.npu/cur_freq", "/sys/class/devfreq/dmc/cur_freq"},
           {"qz0210", kCpu + "0/scaling_cur_freq", "/sys/class/devfreq/ff300000.npu/cur_freq",
            "/sys/class/devfreq/dmc/cur_freq"},
           {"qz0220", kCpu + "0/scaling_cur_freq", "/sys/class/devfreq/fde40000.npu/cur_freq",
            "/sys/class/devfreq/dmc/cur_freq"},
           {"qy0120", "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", qy_npu, std::nullopt},
       }) {
    SCOPED_TRACE(c.chip);
    FakeHost fake;
    fake.adb_answer("shell cat *", 0, "1000\n2000\n");
    LogRecorder log;
    EXPECT_EQ(get_cpu_freq(fake.adb(), c.chip, std::nullopt), (Values{1000, 2000}));
    EXPECT_EQ(get_npu_freq(fake.adb(), c.chip, std::nullopt), (Values{1000, 2000}));
    EXPECT_EQ(get_ddr_freq(fake.adb(), c.chip, std::nullopt), c.ddr ? FreqList(Values{1000, 2000}) : std::nullopt);
    std::vector<Argv> expected{{"shell", "cat " + *c.cpu}, {"shell", "cat " + *c.npu}};
    if (c.ddr) expected.push_back({"shell", "cat " + *c.ddr});
    EXPECT_EQ(fake.adb_calls(), expected);
    EXPECT_EQ(log.lines(), Strings{});
  }
}

TEST(FreqRead, UnsupportedChipsAndFailures) {
  for (const std::string chip : {"qz0100", "qz0400s"}) {
    FakeHost fake;
    LogRecorder log;
    EXPECT_EQ(get_cpu_freq(fake.adb(), chip, std::nullopt), std::nullopt);
    EXPECT_EQ(get_npu_freq(fake.adb(), chip, std::nullopt), std::nullopt);
    EXPECT_EQ(get_ddr_freq(fake.adb(), chip, std::nullopt), std::nullopt);
    EXPECT_EQ(log.warnings(), (Strings{"get_cpu_freq: Unsupport target_platform: " + chip + "!",
                                       "get_npu_freq: Unsupport target_platform: " + chip + "!",
                                       "get_ddr_freq: Unsupport target_platform: " + chip + "!"}));
    EXPECT_EQ(fake.calls().size(), 0u);
  }
  FakeHost fake;
  fake.adb_answer("shell cat *", 1, "", "T");
  LogRecorder log;
  EXPECT_EQ(get_cpu_freq(fake.adb(), "qz0400", "S"), std::nullopt);
  EXPECT_EQ(get_npu_freq(fake.adb(), "qz0400", "S"), std::nullopt);
  EXPECT_EQ(get_ddr_freq(fake.adb(), "qz0400", "S"), std::nullopt);
  EXPECT_EQ(log.warnings(), (Strings{"get cpu freq failed, ret code: 1. T", "get npu freq failed, ret code: 1. T"}));
}

TEST(FreqSet, WritesPerChip) {
  struct Case {
    std::string chip;
    Strings cmds;  // CPU, NPU and DDR writes in order
  };
  const std::string npu = "/sys/class/devfreq/";
  for (const Case& c : std::vector<Case>{
           {"QZ0400",
            {"echo performance > " + kCpu + "0/scaling_governor", "echo performance > " + kCpu + "4/scaling_governor",
             "echo performance > " + kCpu + "6/scaling_governor", "echo userspace > " + npu + "fdab0000.npu/governor",
             "echo 1000000000 > " + npu + "fdab0000.npu/userspace/set_freq", "echo userspace > " + npu + "dmc/governor",
             "echo 2112000000 > " + npu + "dmc/userspace/set_freq"}},
           {"qz0210",
            {"echo performance > " + kCpu + "0/scaling_governor", "echo userspace > " + npu + "ff300000.npu/governor",
             "echo 1000000000 > " + npu + "ff300000.npu/userspace/set_freq", "echo userspace > " + npu + "dmc/governor",
             "echo 1560000000 > " + npu + "dmc/userspace/set_freq"}},
           {"qz0300",
            {"echo performance > " + kCpu + "0/scaling_governor", "echo performance > " + kCpu + "4/scaling_governor",
             "echo userspace > " + npu + "27700000.npu/governor",
             "echo 1000000000 > " + npu + "27700000.npu/userspace/set_freq", "echo userspace > " + npu + "dmc/governor",
             "echo 2112000000 > " + npu + "dmc/userspace/set_freq"}},
           {"qy0110b",
            {"echo performance > " + kCpu + "0/scaling_governor",
             "echo 500000000 > /sys/kernel/debug/clk/aclk_npu_root/clk_rate"}},
       }) {
    SCOPED_TRACE(c.chip);
    FakeHost fake;
    LogRecorder log;
    set_cpu_freq(fake.adb(), c.chip, std::nullopt);
    set_npu_freq(fake.adb(), c.chip, std::nullopt);
    set_ddr_freq(fake.adb(), c.chip, std::nullopt);
    std::vector<Argv> expected;
    for (const std::string& cmd : c.cmds) expected.push_back({"shell", cmd});
    EXPECT_EQ(fake.adb_calls(), expected);
    EXPECT_EQ(log.lines(), Strings{});
  }
}

TEST(FreqSet, FailedWritesWarnAndGoOn) {
  FakeHost fake;
  fake.adb_answer("shell echo *", 1, "", "T");
  LogRecorder log;
  set_cpu_freq(fake.adb(), "qz0400", std::nullopt);
  set_npu_freq(fake.adb(), "qz0400", std::nullopt);
  set_ddr_freq(fake.adb(), "qz0400", std::nullopt);
  const std::string hint = " Please call the eval_perf again after adb root";
  EXPECT_EQ(log.warnings(),
            (Strings{"set cpu freq failed, ret code: 1. T" + hint, "set cpu freq failed, ret code: 1. T" + hint,
                     "set cpu freq failed, ret code: 1. T" + hint, "set npu governor failed, ret code: 1. T" + hint,
                     "set npu freq failed, ret code: 1. T" + hint}));
  EXPECT_EQ(fake.adb_calls().size(), 7u);
  for (const std::string chip : {"qz0100", "qz0400s"}) {
    FakeHost other;
    LogRecorder unsupported;
    set_cpu_freq(other.adb(), chip, std::nullopt);
    set_npu_freq(other.adb(), chip, std::nullopt);
    set_ddr_freq(other.adb(), chip, std::nullopt);
    EXPECT_EQ(unsupported.warnings(), (Strings{"set_cpu_freq: Unsupport target_platform: " + chip + "!",
                                               "set_npu_freq: Unsupport target_platform: " + chip + "!",
                                               "set_ddr_freq: Unsupport target_platform: " + chip + "!"}));
    EXPECT_EQ(other.calls().size(), 0u);
  }
}

}  // namespace
}  // namespace vexa
