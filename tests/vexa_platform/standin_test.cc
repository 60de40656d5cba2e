// The module against the build's own stand-ins: the adb that speaks for the virtual board
// and the link relay that lists no board.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "../common/error_of.h"
#include "../common/fake_host.h"
#include "support/files.h"

namespace vexa {
namespace {

using test::LogRecorder;
using test::Strings;
namespace fs = std::filesystem;

// The build's package root with its stand-ins, a virtual board in a temporary folder, and
// no installed adb.
class StandIns : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = *platform_settings();
    PlatformSettings s = saved_;
    s.root_dir = VEXA_BINARY_DIR;
    s.installed_adb = board_.file("no installed adb");
    s.host = {"Linux", true, std::string(HOST_TOOL_FOLDER) == "linux-x86_64" ? "x86_64" : "aarch64"};
    s.proc_dir = board_.file("no processes");
    fs::create_directories(s.proc_dir);
    set_platform_settings(s);
    ::setenv("VEXA_VIRTUAL_BOARD_ROOT", board_.file("board").c_str(), 1);
    for (const char* v : {"VEXA_VIRTUAL_BOARD_CHIP", "VEXA_VIRTUAL_BOARD_OS", "VEXA_VIRTUAL_BOARD_AARCH"})
      ::unsetenv(v);
    adb_ = VEXA_BINARY_DIR "/3rdparty/platform-tools/adb/" HOST_TOOL_FOLDER "/adb";
  }
  void TearDown() override { set_platform_settings(saved_); }

  std::string board_file(const std::string& path) { return board_.file("board") + path; }

  PlatformSettings saved_;
  TempDir board_{"vexa virtual board "};
  std::string adb_;
};

TEST_F(StandIns, BoardsAndFacts) {
  if (platform_machine() != "x86_64") GTEST_SKIP() << "adb is packaged for Linux x86-64 hosts only";
  EXPECT_EQ(get_adb_path(), adb_);
  EXPECT_EQ(get_adb_devices(), Strings{"vexa-virtual-board"});
  EXPECT_EQ(get_ntb_devices(), Strings{});
  const BoardInfo info = get_board_info(adb_, std::nullopt);
  EXPECT_EQ(info.target_platform, "qz0400");
  EXPECT_EQ(info.os_type, "Linux");
  EXPECT_EQ(info.aarch, "aarch64");

  ::setenv("VEXA_VIRTUAL_BOARD_CHIP", "qy0120b", 1);
  ::setenv("VEXA_VIRTUAL_BOARD_OS", "Android", 1);
  ::setenv("VEXA_VIRTUAL_BOARD_AARCH", "aarch32", 1);
  const BoardInfo other = get_board_info(adb_, "vexa-virtual-board");
  EXPECT_EQ(other.target_platform, "qy0120b");
  EXPECT_EQ(other.os_type, "Android");
  EXPECT_EQ(other.aarch, "aarch32");
  EXPECT_THROW(get_board_info(adb_, "another-board"), RuntimeError);
}

TEST_F(StandIns, LinkSelectionOpensTheForward) {
  if (platform_machine() != "x86_64") GTEST_SKIP() << "no adb link on aarch64 hosts";
  EXPECT_EQ(start_nlr_or_adb(adb_, "QZ0400", std::nullopt), 0);
  EXPECT_TRUE(whether_device_using_adb_forward(adb_));
  EXPECT_EQ(start_adb_forward(adb_, "192.168.7.2"), 0);  // connect, then the forward again
  EXPECT_EQ(remove_adb_forward(adb_, std::nullopt).status, 0);
  EXPECT_FALSE(whether_device_using_adb_forward(adb_));
  EXPECT_NE(remove_adb_forward(adb_, std::nullopt).status, 0);  // nothing left to remove
}

TEST_F(StandIns, UpdateServerVersionAndClocks) {
  // A package root of its own with the stand-in adb and packaged runtime files.
  TempDir pkg("vexa package ");
  const std::string base = pkg.path() + "/3rdparty/platform-tools/runtime/Linux/";
  for (const std::string rel : {"libvexa_api/aarch64/libvexart.txt", "vexa_server/aarch64/usr/bin/vexa_server.txt"}) {
    fs::create_directories(fs::path(base + rel).parent_path());
    std::ofstream(base + rel) << std::string(
                                     "\x7f"
                                     "ELF\x02\x01",
                                     6)
                              << "vexa_server v0.3.1-build7 2024\n"
                              << std::string(3, '\0') << "x";
  }
  PlatformSettings s = *platform_settings();
  s.root_dir = pkg.path();
  set_platform_settings(s);
  const BoardInfo board = get_board_info(adb_, std::nullopt);
  update_npu_libs(adb_, board, "QZ0400", std::nullopt);
  EXPECT_TRUE(fs::exists(board_file("/usr/lib/libvexart.so")));
  EXPECT_NE(fs::status(board_file("/usr/bin/vexa_server")).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(get_server_version(adb_, board, std::nullopt, std::nullopt), "vexa_server");

  // The virtual board has no NPU or DDR clocks: readouts are unknown, writes warn.
  LogRecorder log;
  EXPECT_EQ(get_npu_freq(adb_, "QZ0400", std::nullopt), std::nullopt);
  EXPECT_EQ(get_ddr_freq(adb_, "QZ0400", std::nullopt), std::nullopt);
  const FreqList cpu = get_cpu_freq(adb_, "QZ0400", std::nullopt);
  if (cpu) {
    EXPECT_EQ(cpu->size(), 3u);
    for (int64_t khz : *cpu) EXPECT_GT(khz, 0);
  }
  set_npu_freq(adb_, "QZ0400", std::nullopt);
  EXPECT_THAT(log.warnings(), testing::Contains(testing::StartsWith("set npu freq failed, ret code: 1.")));
}

TEST_F(StandIns, TransfersStayInsideTheBoard) {
  const std::string host_file = board_.file("host file.txt");
  std::ofstream(host_file) << "data";
  auto adb = [&](std::vector<std::string> args) {
    args.insert(args.begin(), adb_);
    return exec_command(args);
  };
  EXPECT_EQ(adb({"push", host_file, "/data/local/tmp/in.txt"}).status, 0);
  EXPECT_EQ(read_file(board_file("/data/local/tmp/in.txt")), "data");
  EXPECT_EQ(adb({"pull", "/data/local/tmp/in.txt", board_.file("back.txt")}).status, 0);
  EXPECT_EQ(read_file(board_.file("back.txt")), "data");
  for (const std::string path : {"/../outside.txt", "../../outside.txt"}) {
    SCOPED_TRACE(path);
    const ExecResult r = adb({"push", host_file, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.text, testing::HasSubstr("leaves the virtual board"));
    EXPECT_NE(adb({"pull", path, board_.file("x")}).status, 0);
  }
  fs::create_directories(board_file("/data"));
  fs::create_directory_symlink(board_.path(), board_file("/data/escape"));
  EXPECT_EQ(adb({"push", host_file, "/data/escape/outside.txt"}).status, 1);
  EXPECT_EQ(adb({"pull", "/data/escape/host file.txt", board_.file("y")}).status, 1);
  EXPECT_FALSE(fs::exists(board_.file("outside.txt")));
}

// A board folder that this user cannot make or write fails the board's first command (the
// board facts that opening a runtime reads), naming the folder and the setting that moves it;
// nothing is made. Root writes anywhere: the HOME and read-only cases run the stand-in as
// nobody, and are skipped where the test cannot drop its privileges.
TEST_F(StandIns, ABoardFolderThisUserCannotWriteIsNamedWithItsSetting) {
  struct Case {
    std::string name;
    std::optional<std::string> root, home;  // VEXA_VIRTUAL_BOARD_ROOT, else HOME's default
    bool unprivileged;
    std::string folder, why;
  };
  write_file_atomic(board_.file("file"), "x");
  fs::create_directory(board_.file("read-only"));
  fs::permissions(board_.file("read-only"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
  fs::permissions(board_.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  const std::vector<Case> cases = {
      {"a file in its path", board_.file("file/board"), std::nullopt, false, board_.file("file/board"),
       "Not a directory"},
      {"HOME of a system user", std::nullopt, "/nonexistent", true, "/nonexistent/.cache/vexa/virtual_board",
       "Permission denied"},
      {"a read-only folder", board_.file("read-only/board"), std::nullopt, true, board_.file("read-only/board"),
       "Permission denied"},
  };
  // As root, the stand-in runs as nobody through a script in its place.
  std::string as_nobody = adb_;
  if (::geteuid() == 0) {
    as_nobody = board_.file("adb-as-nobody");
    write_file_atomic(
        as_nobody, "#!/bin/sh\nexec setpriv --reuid=nobody --regid=nogroup --clear-groups -- '" + adb_ + "' \"$@\"\n");
    fs::permissions(as_nobody, fs::perms::owner_all);
  }
  const bool can_drop = exec_command({as_nobody, "version"}).status == 0;
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string xdg = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unprivileged && !can_drop) {
      std::printf("skipped \"%s\": the test cannot run the stand-in as an unprivileged user\n", c.name.c_str());
      continue;
    }
    if (c.root) {
      ::setenv("VEXA_VIRTUAL_BOARD_ROOT", c.root->c_str(), 1);
    } else {
      ::unsetenv("VEXA_VIRTUAL_BOARD_ROOT");
      ::unsetenv("XDG_CACHE_HOME");
      ::setenv("HOME", c.home->c_str(), 1);
    }
    const std::string got =
        test::error_of<RuntimeError>([&] { get_board_info(c.unprivileged ? as_nobody : adb_, std::nullopt); });
    ::setenv("HOME", home.c_str(), 1);
    if (!xdg.empty()) ::setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
    EXPECT_EQ(got, "Get board target failed, ret code: 1. adb: error: the virtual board cannot keep its files in '" +
                       c.folder + "' (cannot create '" + c.folder + "/.adb': " + c.why +
                       "): set VEXA_VIRTUAL_BOARD_ROOT to a folder this user can write\n");
    EXPECT_FALSE(fs::exists(c.folder));
  }
}

// Clients at once (one board root, as one user's processes share it): each opens and removes
// the forward and pushes the runtime to one board path, as every board opening does; every
// command succeeds, and the shared files stay whole.
TEST_F(StandIns, ClientsAtOnceKeepTheSharedFilesWhole) {
  const std::string library = board_.file("libvexart.so");
  std::ofstream(library) << std::string(1 << 16, 'x');
  for (const int clients : {2, 4}) {
    SCOPED_TRACE(clients);
    std::vector<std::vector<std::string>> failures(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        for (int k = 0; k < 25; ++k) {
          // Another client may have removed the forward already: the toolkit ignores that.
          (void)exec_command({adb_, "forward", "--remove", "localabstract:link_relay"});
          for (const std::vector<std::string>& args :
               {std::vector<std::string>{adb_, "forward", "localabstract:link_relay", "local:link_relay"},
                std::vector<std::string>{adb_, "push", library, "/usr/lib/libvexart.so"}})
            if (const ExecResult r = exec_command(args); r.status != 0) failures[c].push_back(r.text);
        }
      });
    for (std::thread& t : threads) t.join();
    for (int c = 0; c < clients; ++c) EXPECT_THAT(failures[c], testing::IsEmpty()) << "client " << c;
    EXPECT_EQ(read_file(board_file("/.adb/forwards")),
              "vexa-virtual-board localabstract:link_relay local:link_relay\n");
    EXPECT_EQ(read_file(board_file("/usr/lib/libvexart.so")), read_file(library));
    for (const std::string folder : {"/.adb", "/usr/lib"})
      for (const auto& e : fs::directory_iterator(board_file(folder)))
        EXPECT_THAT(e.path().filename().string(), testing::Not(testing::HasSubstr("tmp"))) << folder;
  }
}

}  // namespace
}  // namespace vexa
