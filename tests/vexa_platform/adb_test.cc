// adb command forms, device ids, the device listing and time limits, against the fake adb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/fake_host.h"

namespace vexa {
namespace {

using test::Argv;
using test::FakeHost;
using test::LogRecorder;
using test::Strings;
using test_common::error_of;

// Each command form reaches adb as exactly these arguments.
TEST(AdbCommand, ArgumentVectorsOfEveryForm) {
  FakeHost fake;
  const std::string a = fake.adb();
  struct Case {
    std::string name;
    std::function<void()> call;
    Argv args;
  };
  const std::vector<Case> cases = {
      {"forward removal",
       [&] { remove_adb_forward(a, "SER1"); },
       {"-s", "SER1", "forward", "--remove", "localabstract:link_relay"}},
      {"forward removal without id",
       [&] { remove_adb_forward(a, std::nullopt); },
       {"forward", "--remove", "localabstract:link_relay"}},
      {"forward",
       [&] { add_adb_forward(a, "SER1"); },
       {"-s", "SER1", "forward", "localabstract:link_relay", "local:link_relay"}},
      {"connect puts the address last", [&] { add_adb_connect(a, "10.0.0.7"); }, {"connect", "10.0.0.7"}},
      {"several blanks are one separator",
       [&] { exec_adb_command(a, std::nullopt, "  forward   --list "); },
       {"forward", "--list"}},
      {"board read",
       [&] { exec_adb_shell_command(a, std::nullopt, "cat /proc/version"); },
       {"shell", "cat /proc/version"}},
      {"board read with id",
       [&] { exec_adb_shell_command(a, "SER1", "uname -m"); },
       {"-s", "SER1", "shell", "uname -m"}},
      {"id with blank", [&] { exec_adb_shell_command(a, "my board", "sync"); }, {"-s", "my board", "shell", "sync"}},
      {"id with semicolon",
       [&] { exec_adb_command(a, "a;rm -rf x", "forward --list"); },
       {"-s", "a;rm -rf x", "forward", "--list"}},
      {"id with quotes",
       [&] { exec_adb_shell_command(a, "it's \"q\"", "sync"); },
       {"-s", "it's \"q\"", "shell", "sync"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_calls();
    c.call();
    EXPECT_EQ(fake.adb_calls(), std::vector<Argv>{c.args});
  }
}

TEST(AdbCommand, RefusedDeviceIdsRunNothing) {
  FakeHost fake;
  for (const std::string& id : Strings{"-x", "--help", "ab\ncd", "tab\there", "\x7f"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(error_of([&] { exec_adb_shell_command(fake.adb(), id, "sync"); }),
                testing::HasSubstr("may not begin with '-' or hold control characters"));
    EXPECT_THAT(error_of([&] { add_adb_connect(fake.adb(), id); }), testing::HasSubstr("Invalid device_id"));
    EXPECT_THAT(error_of([&] { get_board_info(fake.adb(), id); }), testing::HasSubstr("Invalid device_id"));
  }
  EXPECT_EQ(fake.calls().size(), 0u);
  EXPECT_EQ(error_of([] { exec_adb_shell_command(std::nullopt, std::nullopt, "sync"); }),
            "There is no adb program for this host!");
}

TEST(AdbCommand, ResultPairsAndFailures) {
  FakeHost fake;
  fake.adb_answer("shell cat /proc/version", 0, "Linux version 5.10\n", "ignored");
  fake.adb_answer("shell uname -m", 3, "ignored", "adb: no devices\n");
  ExecResult r = exec_adb_shell_command(fake.adb(), std::nullopt, "cat /proc/version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "Linux version 5.10\n");
  r = exec_adb_shell_command(fake.adb(), std::nullopt, "uname -m");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.text, "adb: no devices\n");
  // A missing adb: the board command fails as a host shell reports it; adb's own commands raise.
  r = exec_adb_shell_command(fake.root() + "/no-adb", std::nullopt, "sync");
  EXPECT_EQ(r.status, 127);
  EXPECT_THAT(error_of([&] { exec_adb_command(fake.root() + "/no-adb", std::nullopt, "forward --list"); }),
              testing::HasSubstr("cannot run"));
}

// A board command quoted for the board's shell reaches adb byte for byte.
TEST(AdbCommand, BoardCommandTextsUnchanged) {
  FakeHost fake;
  const std::string a = fake.adb();
  for (const std::string cmd : {
           "kill `ps|grep vexa_server|awk '{print $1}'`",
           "cat /proc/clk/summary | grep aclk_npu_root|awk '{print $5}'",
           "strings /usr/bin/vexa_server |grep build",
           "echo 1000000000 > /sys/class/devfreq/fdab0000.npu/userspace/set_freq",
       }) {
    SCOPED_TRACE(cmd);
    fake.clear_calls();
    exec_adb_shell_command(a, "S", cmd);
    EXPECT_EQ(fake.adb_calls(), std::vector<Argv>{(Argv{"-s", "S", "shell", cmd})});
  }
}

TEST(AdbCommand, HangingCommandIsKilledAtItsLimit) {
  FakeHost fake;
  fake.settings().read_timeout = 0.3;
  fake.apply();
  fake.answer("adb", "shell cat /proc/version", 0, "", "", /*hang=*/true);
  LogRecorder log;
  EXPECT_THROW(get_board_info(fake.adb(), std::nullopt), RuntimeError);
  EXPECT_THAT(log.lines(), testing::Contains(testing::AllOf(
                               testing::StartsWith("E get_board_info: Get board os type failed, ret code: -9. "),
                               testing::HasSubstr("timed out after 0.3 seconds"))));
  EXPECT_EQ(fake.adb_calls().size(), 2u);  // the third read never runs
}

TEST(AdbDevices, ListingParse) {
  struct Case {
    std::string name, out;
    Strings devices;
  };
  const std::vector<Case> cases = {
      {"boards in any state", "List of devices attached\nS1\tdevice\nS2\tunauthorized\n\n", {"S1", "S2"}},
      {"CR LF", "List of devices attached\r\nS1\tdevice\r\n", {"S1"}},
      {"heading alone", "List of devices attached\n", {}},
      {"nothing", "", {}},
      {"three fields and no tab", "List of devices attached\nS3\tdevice\tX\nS4 device\nS5\toffline\n", {"S5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    fake.adb_answer("devices", 0, c.out);
    EXPECT_EQ(get_adb_devices(), c.devices);
    EXPECT_EQ(fake.adb_calls(), std::vector<Argv>{{"devices"}});
  }
}

TEST(AdbDevices, FailureLogsOneErrorAndListsNothing) {
  FakeHost fake;
  fake.adb_answer("devices", 1, "", "daemon not running");
  LogRecorder log;
  EXPECT_EQ(get_adb_devices(), Strings{});
  EXPECT_EQ(log.lines(), (Strings{"D adb path: " + fake.adb(),
                                  "E get_adb_devices: Execute adb devices failed, ret code: 1. daemon not running"}));
}

TEST(AdbDevices, HostsWithoutAdbListNothing) {
  for (const HostIdentity& host : std::vector<HostIdentity>{{"Windows", true, "AMD64"},
                                                            {"Darwin", true, "x86_64"},
                                                            {"Linux", true, "aarch64"},
                                                            {"Linux", true, "riscv64"}}) {
    SCOPED_TRACE(host.system + " " + host.machine);
    FakeHost fake(host);
    fake.adb_answer("devices", 0, "List of devices attached\nS1\tdevice\n");
    EXPECT_EQ(get_adb_devices(), Strings{});
    EXPECT_EQ(fake.calls().size(), 0u);
  }
}

}  // namespace
}  // namespace vexa
