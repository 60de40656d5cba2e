// Board facts, the server version, the runtime update and the server restart, against the
// fake adb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../common/error_of.h"
#include "../common/fake_host.h"

namespace vexa {
namespace {

using test::Argv;
using test::FakeHost;
using test::LogRecorder;
using test::Strings;
using test_common::error_of;

void board_answers(FakeHost& fake, const std::string& compatible, const std::string& version,
                   const std::string& machine) {
  fake.adb_answer("shell cat /proc/device-tree/compatible", 0, compatible);
  fake.adb_answer("shell cat /proc/version", 0, version);
  fake.adb_answer("shell uname -m", 0, machine);
}

TEST(BoardInfo, FactsFromTheThreeReads) {
  struct Case {
    std::string compatible, version, machine;
    std::optional<std::string> chip;
    std::string os, aarch;
  };
  for (const Case& c : std::vector<Case>{
           {std::string("vendor,qz0400-evb\0", 18), "Linux version 5.10 (Android clang)", "aarch64\n", "qz0400",
            "Android", "aarch64"},
           {"vendor,qy0120b", "Linux version 4.19 android", " aarch64 \r\n", "qy0120b", "Linux", "aarch64"},
           {"vendor,rk3588", "Linux version 5.10", "armv7l\n", std::nullopt, "Linux", "aarch32"},
           {"qz0230", "ANDROID", "", "qz0230", "Linux", "aarch32"},
       }) {
    SCOPED_TRACE(c.version);
    FakeHost fake;
    board_answers(fake, c.compatible, c.version, c.machine);
    LogRecorder log;
    const BoardInfo info = get_board_info(fake.adb(), "SER");
    EXPECT_EQ(info.target_platform, c.chip);
    EXPECT_EQ(info.os_type, c.os);
    EXPECT_EQ(info.aarch, c.aarch);
    EXPECT_EQ(log.lines(), Strings{"I Get hardware info: target_platform = " + c.chip.value_or("None") +
                                   ", os = " + c.os + ", aarch = " + c.aarch});
    EXPECT_EQ(fake.adb_calls(), (std::vector<Argv>{{"-s", "SER", "shell", "cat /proc/device-tree/compatible"},
                                                   {"-s", "SER", "shell", "cat /proc/version"},
                                                   {"-s", "SER", "shell", "uname -m"}}));
  }
}

TEST(BoardInfo, FailedReadEndsTheQuery) {
  FakeHost fake;
  fake.adb_answer("shell cat /proc/device-tree/compatible", 0, "qz0400");
  fake.adb_answer("shell cat /proc/version", 1, "", "no such file");
  LogRecorder log;
  try {
    get_board_info(fake.adb(), std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Get board os type failed, ret code: 1. no such file");
  }
  EXPECT_EQ(log.lines(), Strings{"E get_board_info: Get board os type failed, ret code: 1. no such file"});
  EXPECT_EQ(fake.adb_calls().size(), 2u);
}

TEST(ServerVersion, TargetCheckCommandAndFirstWord) {
  const BoardInfo qz0400{"qz0400", "Linux", "aarch64"};
  FakeHost fake;
  fake.adb_answer("shell strings /usr/bin/vexa_server |grep build", 0, "  v1.2.3-build42 (2024)\nbuild other\n");
  EXPECT_EQ(get_server_version(fake.adb(), qz0400, "QZ0400", std::nullopt), "v1.2.3-build42");
  EXPECT_EQ(get_server_version(fake.adb(), qz0400, std::nullopt, std::nullopt), "v1.2.3-build42");
  EXPECT_EQ(fake.adb_calls().back(), (Argv{"shell", "strings /usr/bin/vexa_server |grep build"}));
  fake.clear_calls();
  EXPECT_EQ(error_of([&] { get_server_version(fake.adb(), qz0400, "qz0230", std::nullopt); }),
            "get target_platform is qz0230, while required target_platform = qz0400");
  EXPECT_EQ(error_of([&] {
              get_server_version(fake.adb(), {std::nullopt, "Linux", "aarch64"}, "qz0400", "S");
            }),
            "get target_platform is qz0400, while required target_platform = None");
  EXPECT_EQ(fake.calls().size(), 0u);

  FakeHost failing;
  failing.adb_answer("shell strings /oem/usr/bin/vexa_server |grep build", 1, "", "");
  LogRecorder log;
  EXPECT_EQ(get_server_version(failing.adb(), {"qy0110", "Linux", "aarch32"}, std::nullopt, "S"), std::nullopt);
  EXPECT_EQ(log.warnings(), Strings{"get board server version failed, ret code: 1. "});
}

// Packaged sources of a qz0400 Linux board and a qz0230 Android board below the root.
void package_runtime(const FakeHost& fake) {
  const std::string base = fake.root() + "/3rdparty/platform-tools/runtime/";
  for (const std::string rel :
       {"Linux/libvexa_api/aarch64/libvexart.txt", "Linux/vexa_server/aarch64/usr/bin/vexa_server.txt",
        "Android/libvexa_api/arm64-v8a/libvexart.txt", "Android/vexa_server/arm64/vexa_server.txt"}) {
    std::filesystem::create_directories(std::filesystem::path(base + rel).parent_path());
    std::ofstream(base + rel) << "binary";
  }
}

// The background server start runs on after the operation returns: wait for its record.
std::vector<Argv> calls_when(const FakeHost& fake, size_t n) {
  for (int i = 0; i < 500 && fake.adb_calls().size() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fake.adb_calls();
}

TEST(RuntimeUpdate, LinuxBoardCommandOrder) {
  FakeHost fake;  // its package root holds a blank
  package_runtime(fake);
  const std::string src = fake.root() + "/3rdparty/platform-tools/runtime/Linux/";
  update_npu_libs(fake.adb(), {"qz0400", "Linux", "aarch64"}, std::nullopt, "SER 1");
  const Argv s{"-s", "SER 1"};
  auto with = [&](Argv a) {
    a.insert(a.begin(), s.begin(), s.end());
    return a;
  };
  EXPECT_EQ(
      calls_when(fake, 6),
      (std::vector<Argv>{with({"push", src + "libvexa_api/aarch64/libvexart.txt", "/usr/lib/libvexart.so"}),
                         with({"push", src + "vexa_server/aarch64/usr/bin/vexa_server.txt", "/usr/bin/vexa_server"}),
                         with({"shell", "sync"}), with({"shell", "killall vexa_server"}),
                         with({"shell", "chmod +x /usr/bin/vexa_server"}),
                         with({"shell", "nohup /usr/bin/vexa_server > /dev/null"})}));
}

TEST(RuntimeUpdate, AndroidBoardIsRootedAndRemountedFirst) {
  FakeHost fake;
  package_runtime(fake);
  update_npu_libs(fake.adb(), {"qz0230", "Android", "aarch64"}, "QZ0230", std::nullopt);
  const std::vector<Argv> calls = calls_when(fake, 8);
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0], Argv{"root"});
  EXPECT_EQ(calls[1], Argv{"remount"});
  EXPECT_EQ(calls[2].back(), "/vendor/lib64/libvexart.so");
  EXPECT_EQ(calls[7], (Argv{"shell", "nohup /vendor/bin/vexa_server > /dev/null"}));
}

TEST(RuntimeUpdate, FailedPushesEndTheUpdate) {
  struct Case {
    std::string failing, message;
    size_t calls;
  };
  for (const Case& c :
       std::vector<Case>{{"libvexa_api/aarch64/libvexart.txt", "update board runtime libs failed", 1},
                         {"vexa_server/aarch64/usr/bin/vexa_server.txt", "update board server failed", 2}}) {
    SCOPED_TRACE(c.message);
    FakeHost fake;
    package_runtime(fake);
    fake.adb_answer("push " + fake.root() + "/3rdparty/platform-tools/runtime/Linux/" + c.failing + "*", 1, "", "T");
    LogRecorder log;
    EXPECT_THROW(update_npu_libs(fake.adb(), {"qz0400", "Linux", "aarch64"}, std::nullopt, std::nullopt), RuntimeError);
    EXPECT_EQ(log.lines(), Strings{"E update_npu_libs: " + c.message + ", ret code: 1. T"});
    EXPECT_EQ(fake.adb_calls().size(), c.calls);
  }
}

TEST(RuntimeUpdate, TargetAndLookupsBeforeAnyCommand) {
  FakeHost fake;
  package_runtime(fake);
  EXPECT_EQ(error_of([&] {
              update_npu_libs(fake.adb(), {"qz0230", "Linux", "aarch64"}, "qz0400", std::nullopt);
            }),
            "get target_platform is qz0400, while required target_platform = qz0230");
  EXPECT_EQ(error_of([&] {
              update_npu_libs(fake.adb(), {"qz0400", "Linux", "aarch32"}, std::nullopt, std::nullopt);
            }),
            "Unsupport board aarch: aarch32!");
  EXPECT_EQ(fake.calls().size(), 0u);
}

TEST(ServerRestart, StopFormByChip) {
  struct Case {
    BoardInfo board;
    std::optional<std::string> target;
    std::string stop, server;
  };
  const std::string kill_form = "kill `ps|grep vexa_server|awk '{print $1}'`";
  for (const Case& c : std::vector<Case>{
           {{"qy0120b", "Linux", "aarch32"}, std::nullopt, kill_form, "/oem/usr/bin/vexa_server"},
           {{"qy0110", "Android", "aarch32"}, "QY0110", kill_form, "/oem/usr/bin/vexa_server"},
           {{"qz0100", "Linux", "aarch32"}, std::nullopt, "killall vexa_server", "/oem/usr/bin/vexa_server"},
           {{"qz0400", "Android", "aarch64"}, "QZ0400", "killall vexa_server", "/vendor/bin/vexa_server"},
       }) {
    SCOPED_TRACE(c.stop + " " + c.server);
    FakeHost fake;
    restart_vexa_server(fake.adb(), c.board, c.target, std::nullopt);
    EXPECT_EQ(calls_when(fake, 3), (std::vector<Argv>{{"shell", c.stop},
                                                      {"shell", "chmod +x " + c.server},
                                                      {"shell", "nohup " + c.server + " > /dev/null"}}));
  }
}

TEST(ServerRestart, FailedStopIsAWarning) {
  FakeHost fake;
  fake.adb_answer("shell killall vexa_server", 1, "", "T");
  LogRecorder log;
  restart_vexa_server(fake.adb(), {"qz0400", "Linux", "aarch64"}, std::nullopt, "SER");
  EXPECT_EQ(log.warnings(), Strings{"kill server failed while restarting, ret code: 1. warning: T  Please skip it if "
                                    "vexa_server not running on board."});
  EXPECT_EQ(calls_when(fake, 3).back(), (Argv{"-s", "SER", "shell", "nohup /usr/bin/vexa_server > /dev/null"}));
}

// A board that the restart must refuse keeps its server: nothing is stopped.
TEST(ServerRestart, RefusalComesBeforeTheStop) {
  FakeHost fake;
  EXPECT_EQ(error_of([&] {
              restart_vexa_server(fake.adb(), {"qz0230", "Linux", "aarch64"}, "qz0400", std::nullopt);
            }),
            "get target_platform is qz0400, while required target_platform = qz0230");
  EXPECT_EQ(error_of([&] {
              restart_vexa_server(fake.adb(), {"qz0230", "Windows", "aarch64"}, std::nullopt, std::nullopt);
            }),
            "Unsupport board system: Windows!");
  EXPECT_EQ(error_of([&] {
              restart_vexa_server(fake.adb(), {std::nullopt, "Linux", "aarch64"}, std::nullopt, "-s");
            }),
            "Unsupport target_platform: None!");
  EXPECT_THAT(error_of([&] {
                restart_vexa_server(fake.adb(), {"qz0230", "Linux", "aarch64"}, std::nullopt, "-s");
              }),
              testing::HasSubstr("Invalid device_id"));
  EXPECT_EQ(fake.calls().size(), 0u);
}

}  // namespace
}  // namespace vexa
