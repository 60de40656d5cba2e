// The link relay, the adb forward link and the link selection, against the fake tools and a
// fake process table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../common/error_of.h"
#include "../common/fake_host.h"
#include "vexa/vexa_platform/internal.h"

namespace vexa {
namespace {

using test::Argv;
using test::FakeHost;
using test::LogRecorder;
using test::Strings;
using test_common::error_of;

TEST(Relay, DeviceLinesKeptByTheirKind) {
  struct Case {
    std::string name, out;
    Strings ids;
  };
  const std::vector<Case> cases = {
      {"header only", "NTB devices:\n", {}},
      {"nothing", "", {}},
      {"both kinds, any spacing", "  D1   x\tPCIE  \r\nD2 y USB_DEVICE\rD1 z PCIE\n", {"D1", "D2", "D1"}},
      {"kind case, field counts", "D3 x pcie\nD4 PCIE\nD5 a b USB_DEVICE\nD6 x ETH\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    fake.answer("npu_link_relay", "devices", 0, c.out);
    EXPECT_EQ(get_ntb_devices(), c.ids);
    EXPECT_EQ(fake.calls_of(fake.relay()), std::vector<Argv>{{"devices"}});
  }
}

TEST(Relay, ListingFailureAndDeviceChoice) {
  FakeHost fake;
  fake.answer("npu_link_relay", "devices", 2, "", "no driver");
  {
    LogRecorder log;
    EXPECT_THROW(get_ntb_devices(), RuntimeError);
    EXPECT_THROW(weather_device_use_ntb(fake.relay(), std::nullopt), BoardError);
    EXPECT_EQ(log.lines(), (Strings{"E get_ntb_devices: Execute nlr_link_relay devices failed, ret code: 2. no driver",
                                    "E weather_device_use_ntb: Execute nlr_link_relay devices failed, ret code: 2. "
                                    "no driver"}));
  }
  FakeHost one;
  one.answer("npu_link_relay", "devices", 0, "D1 0 PCIE\n");
  EXPECT_TRUE(weather_device_use_ntb(one.relay(), std::nullopt));
  {
    LogRecorder log;
    EXPECT_TRUE(weather_device_use_ntb(one.relay(), "D1"));
    EXPECT_FALSE(weather_device_use_ntb(one.relay(), "d1"));
    EXPECT_EQ(log.lines(), (Strings{"I Device [D1] use ntb.", "I Device [d1] not found in ntb device list."}));
  }
  FakeHost two;
  two.answer("npu_link_relay", "devices", 0, "D1 0 PCIE\nD2 1 USB_DEVICE\n");
  LogRecorder log;
  try {
    weather_device_use_ntb(two.relay(), std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const BoardError& e) {
    EXPECT_STREQ(e.what(), "Init runtime environment failed!");
  }
  EXPECT_THAT(log.lines(), testing::Contains(testing::HasSubstr("More than 1 device detected to use ntb.")));
  FakeHost none;
  none.answer("npu_link_relay", "devices", 0, "");
  EXPECT_FALSE(weather_device_use_ntb(none.relay(), std::nullopt));
}

TEST(Relay, RunningRelayFoundInTheProcessTable) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> table;
    std::optional<std::string> line;  // none: no relay
  };
  const std::vector<Case> cases = {
      {"none", [](FakeHost& f) { f.add_process(10, "bash", 'S'); }, std::nullopt},
      {"sleeping", [](FakeHost& f) { f.add_process(7, "npu_link_relay", 'S'); },
       "npu_link_relay pid: 7, status: sleeping"},
      {"running", [](FakeHost& f) { f.add_process(7, "npu_link_relay", 'R'); },
       "npu_link_relay pid: 7, status: running"},
      {"zombie", [](FakeHost& f) { f.add_process(7, "npu_link_relay", 'Z'); }, "npu_link_relay pid: 7, status: zombie"},
      {"first of two, by pid",
       [](FakeHost& f) {
         f.add_process(30, "npu_link_relay", 'S');
         f.add_process(4, "npu_link_relay.exe", 'R');
       },
       "npu_link_relay pid: 4, status: running"},
      {"long name from the program path",
       [](FakeHost& f) { f.add_process(5, "my_npu_link_rel", 'S', "/opt/x/my_npu_link_relay_v2"); },
       "npu_link_relay pid: 5, status: sleeping"},
      {"a device listing is no link",
       [](FakeHost& f) { f.add_process(6, "npu_link_relay", 'R', std::string("/opt/x/npu_link_relay\0devices", 29)); },
       std::nullopt},
      {"a process that ends is no link",
       [](FakeHost& f) {
         f.add_process(6, "npu_link_relay", 'Z', "");
         std::thread([proc = platform_settings()->proc_dir] {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           std::filesystem::remove_all(proc + "/6");
         }).detach();
       },
       std::nullopt},
      {"a zombie that stays", [](FakeHost& f) { f.add_process(8, "npu_link_relay", 'Z', ""); },
       "npu_link_relay pid: 8, status: zombie"},
      {"the link beside a listing",
       [](FakeHost& f) {
         f.add_process(6, "npu_link_relay", 'R', std::string("npu_link_relay\0devices", 22));
         f.add_process(9, "npu_link_relay", 'S', "npu_link_relay");
       },
       "npu_link_relay pid: 9, status: sleeping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    c.table(fake);
    LogRecorder log;
    EXPECT_EQ(weather_nlr_running(), c.line.has_value());
    EXPECT_EQ(log.lines(), c.line ? Strings{"I " + *c.line} : Strings{});
  }
}

TEST(AdbForward, ForwardListingShowsAbstractSockets) {
  struct Case {
    int status;
    std::string out;
    bool in_use;
  };
  for (const Case& c : std::vector<Case>{{0, "S1 localabstract:other local:x\n", true},
                                         {0, "S1 tcp:5000 tcp:5000\n", false},
                                         {0, "", false},
                                         {1, "localabstract:link_relay", false}}) {
    SCOPED_TRACE(c.out);
    FakeHost fake;
    fake.adb_answer("forward --list", c.status, c.out);
    EXPECT_EQ(whether_device_using_adb_forward(fake.adb()), c.in_use);
    EXPECT_EQ(fake.adb_calls(), std::vector<Argv>{(Argv{"forward", "--list"})});
  }
}

TEST(AdbForward, IpValidity) {
  for (const char* ip : {"192.168.1.10", "0.0.0.0", "255.255.255.255", "01.002.3.4"})
    EXPECT_TRUE(is_valid_ip(ip)) << ip;
  for (const char* ip : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4:5555", "1.2.3.0004", "", " 1.2.3.4", "1.2.3.4\n",
                         "a.b.c.d", "1..2.3"})
    EXPECT_FALSE(is_valid_ip(ip)) << ip;
  EXPECT_FALSE(is_valid_ip(std::nullopt));
}

TEST(AdbForward, StartCodes) {
  struct Case {
    std::string name;
    std::optional<std::string> id;
    bool relay_running;
    std::string connect_reply;
    int add_status;
    int code;
    std::vector<Argv> calls;
  };
  const Argv remove{"forward", "--remove", "localabstract:link_relay"};
  const Argv add{"forward", "localabstract:link_relay", "local:link_relay"};
  auto with_id = [](const std::string& id, Argv a) {
    a.insert(a.begin(), {"-s", id});
    return a;
  };
  const std::vector<Case> cases = {
      {"serial", "SER", false, "", 0, 0, {with_id("SER", remove), with_id("SER", add)}},
      {"no id", std::nullopt, false, "", 0, 0, {remove, add}},
      {"relay running", "10.0.0.2", true, "", 0, -1, {}},
      {"address connected",
       "10.0.0.2",
       false,
       "connected to 10.0.0.2:5555\n",
       0,
       0,
       {{"connect", "10.0.0.2"}, with_id("10.0.0.2", remove), with_id("10.0.0.2", add)}},
      {"address already connected",
       "10.0.0.2",
       false,
       "already connected to 10.0.0.2:5555\n",
       0,
       0,
       {{"connect", "10.0.0.2"}, with_id("10.0.0.2", remove), with_id("10.0.0.2", add)}},
      {"connect failed", "10.0.0.2", false, "failed to connect to 10.0.0.2:5555\n", 0, -3, {{"connect", "10.0.0.2"}}},
      {"forward failed", "SER", false, "", 1, -2, {with_id("SER", remove), with_id("SER", add)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    if (c.relay_running) fake.add_process(9, "npu_link_relay", 'S');
    fake.adb_answer("connect *", 0, c.connect_reply);
    fake.adb_answer("forward localabstract:link_relay local:link_relay", c.add_status, "", "cannot bind");
    LogRecorder log;
    EXPECT_EQ(start_adb_forward(fake.adb(), c.id), c.code);
    EXPECT_EQ(fake.adb_calls(), c.calls);
    if (c.code == -1) {
      EXPECT_THAT(log.lines(), testing::Contains(testing::HasSubstr("but npu_link_relay is running")));
    }
  }
}

// The host facts, the chip and the relay decide the link.
TEST(LinkSelection, DecisionTable) {
  struct Case {
    std::string name;
    HostIdentity host;
    std::string chip;
    char relay;      // 0: none, else its state in the process table
    int add_status;  // of the forward
    bool fails;
    Strings lines;  // after the first info line
    size_t adb_calls;
  };
  auto ntb = [](const std::string& os) {
    return "E {}: Only support ntb mode on " + os + ". But can not find device with ntb mode.";
  };
  const std::string conflict =
      "E {}: Using device with adb mode to init runtime, but npu_link_relay is running, it may cause conflict. "
      "Please terminate npu_link_relay first.";
  const std::vector<Case> cases = {
      {"x86-64, chip not listed", {"Darwin", true, "x86_64"}, "rk9999", 0, 0, false, {}, 0},
      {"aarch64 host", {"Windows", true, "aarch64"}, "QZ0400", 'S', 0, false, {}, 0},
      {"Windows", {"Windows", true, "AMD64"}, "QZ0400", 0, 0, true, {ntb("Windows_x64")}, 0},
      {"macOS with a listed chip", {"Darwin", true, "x86_64"}, "qz0400", 0, 0, true, {ntb("macOS_x64")}, 0},
      {"relay sleeping",
       {"Linux", true, "x86_64"},
       "QZ0400",
       'S',
       0,
       true,
       {"I npu_link_relay pid: 9, status: sleeping", conflict},
       0},
      {"relay running",
       {"Linux", true, "x86_64"},
       "QZ0400",
       'R',
       0,
       true,
       {"I npu_link_relay pid: 9, status: running", conflict},
       0},
      {"relay zombie",
       {"Linux", true, "x86_64"},
       "QZ0400",
       'Z',
       0,
       true,
       {"I npu_link_relay pid: 9, status: zombie", conflict},
       0},
      {"adb link",
       {"Linux", true, "x86_64"},
       "QZ0400",
       0,
       0,
       false,
       {"I Start adb...", "I Connect to Device success!"},
       2},
      {"adb link fails",
       {"Linux", true, "x86_64"},
       "QZ0400",
       0,
       1,
       true,
       {"I Start adb...",
        "E start_nlr_or_adb: Connect to Device (None) Failure (-2), Please check the USB or network "
        "connection!"},
       2},
  };
  for (const Case& c : cases) {
    for (const bool check : {false, true}) {
      SCOPED_TRACE(c.name + (check ? " (runtime check)" : " (link)"));
      FakeHost fake(c.host);
      if (c.relay) fake.add_process(9, "npu_link_relay", c.relay);
      fake.adb_answer("forward localabstract:link_relay local:link_relay", c.add_status, "");
      const std::string fn = check ? "check_and_update_npu_libs" : "start_nlr_or_adb";
      LogRecorder log;
      int ret = -99;
      bool failed = false;
      try {
        ret = check ? check_and_update_npu_libs(fake.adb(), {}, c.chip, std::nullopt)
                    : start_nlr_or_adb(fake.adb(), c.chip, std::nullopt);
      } catch (const BoardError& e) {
        EXPECT_STREQ(e.what(), "Init runtime environment failed!");
        failed = true;
      }
      Strings expected{check ? "I Check " + c.chip + " board npu runtime version"
                             : "I Starting nlr or adb, target is " + c.chip};
      bool link_rows = false;
      for (std::string line : c.lines) {
        if (size_t p = line.find("{}"); p != std::string::npos) line.replace(p, 2, fn);
        link_rows = link_rows || line.starts_with("I Start adb");
        if (!(check && link_rows)) expected.push_back(line);
      }
      EXPECT_EQ(log.lines(), expected);
      EXPECT_EQ(failed, c.fails && !(check && link_rows));
      if (!failed) {
        EXPECT_EQ(ret, 0);
      }
      EXPECT_EQ(fake.adb_calls().size(), check ? 0u : c.adb_calls);
    }
  }
}

TEST(RelayStart, ForwardConflictAndRunningRelay) {
  FakeHost fake;
  fake.adb_answer("forward --list", 0, "S localabstract:link_relay local:link_relay\n");
  const std::string marker = fake.root() + "/started";
  LogRecorder log;
  EXPECT_THROW(start_nlr(fake.relay(), fake.adb()), BoardError);
  EXPECT_THAT(log.lines(), testing::Contains(testing::HasSubstr("Some device(s) are using adb forward")));
  EXPECT_EQ(fake.calls_of(fake.relay()).size(), 0u);

  // Off Linux x86-64 the forwards are not consulted; a running relay is kept.
  fake.set_host({"Darwin", true, "x86_64"});
  fake.add_process(12, "npu_link_relay", 'S');
  fake.clear_calls();
  EXPECT_EQ(start_nlr(fake.relay(), fake.adb()), 0);
  EXPECT_EQ(fake.calls().size(), 0u);
}

TEST(RelayStart, StatusReadingsJudgeTheNewRelay) {
  struct Case {
    Strings readings;
    int ret;
    Strings lines;
    int pauses;
  };
  const std::vector<Case> cases = {
      {{"zombie"}, -1, {}, 0},
      {{"running", "dead"}, -1, {}, 0},
      {{"sleeping", "sleeping", "sleeping"}, 0, {}, 0},
      {{"running", "running", "running", "sleeping"}, 0, {"I npu_link_relay is starting..."}, 1},
      {{"running", "running", "running", "running", "disk-sleep"},
       0,
       {"I npu_link_relay is starting...", "I npu_link_relay status: disk-sleep, it may be in an incorrect status."},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readings.back());
    size_t next = 0;
    int pauses = 0;
    LogRecorder log;
    const int ret = platform_detail::judge_new_relay([&] { return c.readings.at(next++); }, [&] { ++pauses; });
    EXPECT_EQ(ret, c.ret);
    EXPECT_EQ(next, c.readings.size());
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

// The children of this process that run `name`.
std::vector<int> children_named(const std::string& name) {
  std::vector<int> out;
  for (int pid : platform_detail::process_ids("/proc")) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(" + name + ")") == std::string::npos) continue;
    if (std::atoi(stat.c_str() + close + 4) == ::getpid()) out.push_back(pid);
  }
  return out;
}

// A real start of the packaged relay: it runs detached (its own session, standard streams
// on the null device) and is reaped once it ends.
TEST(RelayStart, StartsTheRelayDetached) {
  FakeHost fake;
  // The stand-in under a name of its own: a process named npu_link_relay is a link to every
  // board client of the host, as those of the tests that run beside this one.
  const std::string relay = fake.root() + "/relay_stand_in";
  std::filesystem::create_symlink(VEXA_BINARY_DIR "/3rdparty/platform-tools/nlr/" HOST_TOOL_FOLDER "/npu_link_relay",
                                  relay);
  ASSERT_TRUE(children_named("relay_stand_in").empty());
  EXPECT_EQ(start_nlr(relay, fake.adb()), 0);
  const std::vector<int> started = children_named("relay_stand_in");
  struct Stop {
    const std::vector<int>& pids;
    ~Stop() {
      for (int pid : pids) ::kill(pid, SIGKILL);
    }
  } stop{started};
  ASSERT_EQ(started.size(), 1u);
  const int pid = started[0];
  EXPECT_EQ(::getsid(pid), pid);
  for (int fd : {0, 1, 2})
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null");
  ::kill(pid, SIGTERM);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !platform_detail::process_status("/proc", pid).has_value();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the ended relay stays in the process table";
}

TEST(RelayStart, MissingRelayIsReportedAndRaised) {
  FakeHost fake;
  LogRecorder log;
  EXPECT_THAT(error_of([&] { start_nlr(fake.root() + "/none/npu_link_relay", fake.adb()); }),
              testing::HasSubstr("No such file or directory"));
  EXPECT_THAT(log.lines(), testing::Contains("E start_nlr: Start npu_link_relay failed."));
}

}  // namespace
}  // namespace vexa
