// The chip table, host identity, and the packaged library, tool and runtime paths per host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../common/error_of.h"
#include "../common/fake_host.h"

namespace vexa {
namespace {

using test::FakeHost;
using test::LogRecorder;
using test::Strings;
using test_common::error_of;

TEST(Chips, GenerationCodesListTheirChipsInTableOrder) {
  struct Case {
    std::string code;
    Strings list;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"lite", {"qz0220", "qz0230"}, "qz0220/qz0230"},
           {"v2", {"qz0400"}, "qz0400"},
           {"t3", {"qy0110", "qy0120"}, "qy0110/qy0120"},
           {"t4", {"qz0210"}, "qz0210"},
           {"f2", {"qz0300"}, "qz0300"},
           {"w1", {"qy0110b", "qy0120b"}, "qy0110b/qy0120b"},
           {"w2", {"qz0100"}, "qz0100"},
           {"v3", {}, ""},
       }) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(get_soc_from_npu_target(c.code), c.list);
    EXPECT_EQ(get_soc_from_npu_target_str(c.code), c.text);
  }
  Strings keys;
  for (const auto& [chip, code] : support_soc_npu_target()) keys.push_back(chip);
  EXPECT_EQ(keys, (Strings{"qz0220", "qz0230", "qz0400", "qy0110", "qy0120", "qz0210", "qz0300", "qy0110b", "qy0120b",
                           "qz0100"}));
  EXPECT_EQ(soc_npu_target("qz0400"), "v2");
  EXPECT_EQ(soc_npu_target("qz0400s"), std::nullopt);
}

TEST(Chips, CompatibleTextNamesTheBoardsChip) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> chip;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"", std::nullopt},
           {std::string("vendor,qz0400-evb\0vendor,qz0400", 31), "qz0400"},
           {"vendor,qz0400s", "qz0400"},
           {"qy0120b-board", "qy0120b"},
           {"qy0120b qy0110b", "qy0110b"},
           {"qy0110", "qy0110"},
           {"qz0230 and qz0220", "qz0220"},
           {"QZ0400", std::nullopt},
           {"rk3588", std::nullopt},
       }) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(parse_target_platform(c.text), c.chip);
  }
}

TEST(Host, OsPlatformFromSystemAndWidth) {
  struct Case {
    HostIdentity host;
    std::string os;
  };
  for (const Case& c : std::vector<Case>{
           {{"Linux", true, "x86_64"}, "Linux_x64"},
           {{"Linux", true, "aarch64"}, "Linux_x64"},
           {{"Windows", true, "AMD64"}, "Windows_x64"},
           {{"Darwin", true, "arm64"}, "macOS_x64"},
           {{"FreeBSD", true, "amd64"}, "FreeBSD_x64"},
           {{"Linux", false, "armv7l"}, "x32"},
       }) {
    SCOPED_TRACE(c.host.system + " " + c.host.machine);
    EXPECT_EQ(get_host_os_platform(c.host), c.os);
  }
  FakeHost fake({"Linux", true, "aarch64"});
  EXPECT_EQ(os_platform(), "Linux_x64");
  EXPECT_EQ(platform_machine(), "aarch64");
}

TEST(Host, PackageRootIsAbsoluteAndNormalised) {
  FakeHost fake;
  set_root_dir(fake.root() + "/api/../");
  EXPECT_EQ(ROOT_DIR(), fake.root());
  set_root_dir("relative/pkg/..");
  EXPECT_EQ(ROOT_DIR(), (std::filesystem::current_path() / "relative").string());
}

// The library, relay and encryption tool paths of each host, relative to the package root.
TEST(Paths, LibrariesAndToolsPerHost) {
  struct Case {
    HostIdentity host;
    std::string lib;  // "!" + message: the call aborts
    std::optional<std::string> nlr, crypt, dll_dir;
  };
  const std::vector<Case> cases = {
      {{"Linux", true, "x86_64"},
       "/api/lib/linux-x86_64/libvexa_api.so",
       "/3rdparty/platform-tools/nlr/linux-x86_64/npu_link_relay",
       "/3rdparty/platform-tools/vexa_crypt/linux-x86_64/vexa_crypt_tool",
       std::nullopt},
      {{"Linux", true, "aarch64"},
       "/api/lib/linux-aarch64/libvexa_api.so",
       "/3rdparty/platform-tools/nlr/linux-aarch64/npu_link_relay",
       "/3rdparty/platform-tools/vexa_crypt/linux-aarch64/vexa_crypt_tool",
       std::nullopt},
      {{"Windows", true, "AMD64"},
       "\\api/lib/windows_x64/libvexa_api.dll",
       "\\3rdparty\\platform-tools\\nlr\\windows-x86_64\\npu_link_relay.exe",
       "\\3rdparty\\platform-tools\\vexa_crypt\\windows_x64\\vexa_crypt_tool.exe",
       "\\api\\lib\\windows_x64"},
      {{"Darwin", true, "arm64"},
       "/api/lib/macos_x64/libvexa_api.dylib",
       std::nullopt,
       "/3rdparty/platform-tools/vexa_crypt/macOS_x64/vexa_crypt_tool",
       std::nullopt},
      {{"Darwin", true, "x86_64"},
       "/api/lib/macos_x64/libvexa_api.dylib",
       "/3rdparty/platform-tools/nlr/macOS_x64/npu_link_relay",
       "/3rdparty/platform-tools/vexa_crypt/macOS_x64/vexa_crypt_tool",
       std::nullopt},
      {{"Linux", true, "riscv64"},
       "!Unsupport on Linux-riscv64!",
       std::nullopt,
       "/3rdparty/platform-tools/vexa_crypt/linux-x86_64/vexa_crypt_tool",
       std::nullopt},
      {{"Linux", false, "armv7l"}, "!Unsupport on x32!", std::nullopt, std::nullopt, std::nullopt},
  };
  FakeHost fake;
  const std::string root = fake.root();
  auto rooted = [&](const std::optional<std::string>& rel) -> std::optional<std::string> {
    return rel ? std::optional(root + *rel) : std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.system + " " + c.host.machine);
    fake.set_host(c.host);
    LogRecorder log;
    if (c.lib.starts_with('!')) {
      EXPECT_EQ(error_of([] { get_vexa_lib_path("libvexa_api"); }), c.lib.substr(1));
    } else {
      EXPECT_EQ(get_vexa_lib_path("libvexa_api"), root + c.lib);
      EXPECT_EQ(get_vexa_lib_path("libvexa_api", "v2"), root + c.lib);
    }
    EXPECT_EQ(get_nlr_path(), rooted(c.nlr));
    EXPECT_EQ(get_vexa_crypt_tool_path(), rooted(c.crypt));
    EXPECT_EQ(get_libvexa_api_require_dll_dir(), rooted(c.dll_dir));
    if (!c.crypt) {
      EXPECT_THAT(log.lines(), testing::Contains("E get_vexa_crypt_tool_path: Do not support platform: x32"));
    }
  }
  fake.set_host({"Linux", true, "x86_64"});
  EXPECT_EQ(get_res_path(), root + "/3rdparty/res");
}

TEST(Paths, DynamicLoadingAndProtobufRuntimeLoad) {
  FakeHost fake;
  void* libdl = load_libdl();
  ASSERT_NE(libdl, nullptr);
  EXPECT_NO_THROW(check_lib_exist());  // the protobuf runtime the build links is found by name
}

TEST(AdbPath, InstalledAdbOfRecentVersionTakesPrecedence) {
  struct Case {
    std::string name;
    bool installed;  // a program at the installed place
    int status;
    std::string out;
    bool chosen;
  };
  const std::vector<Case> cases = {
      {"1.0.41", true, 0, "Android Debug Bridge version 1.0.41\nVersion 34.0.4\n", true},
      {"1.0.39 exactly", true, 0, "Android Debug Bridge version 1.0.39\n", true},
      {"not the first line", true, 0, "adb banner\nAndroid Debug Bridge version 1.0.40\n", true},
      {"1.0.36", true, 0, "Android Debug Bridge version 1.0.36\n", false},
      {"1.0 counts as 1.0.0", true, 0, "Android Debug Bridge version 1.0\n", false},
      {"no version line", true, 0, "something else\n", false},
      {"unreadable version", true, 0, "Android Debug Bridge version x\n", false},
      {"failing", true, 1, "Android Debug Bridge version 1.0.41\n", false},
      {"absent", false, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    const std::string installed = fake.settings().installed_adb;
    if (c.installed) fake.install(installed);
    fake.adb_answer("version", c.status, c.out);
    LogRecorder log;
    const std::string expected = c.chosen ? installed : fake.adb();
    EXPECT_EQ(get_adb_path(), expected);
    EXPECT_EQ(log.debugs(), Strings{"adb path: " + expected});
    EXPECT_EQ(log.warnings(), Strings{});
    if (c.installed) {
      EXPECT_EQ(fake.calls(), (std::vector<test::Argv>{{installed, "version"}}));
    }
  }
}

TEST(AdbPath, NoneOffLinuxX8664WithoutAnyProcess) {
  for (const HostIdentity& host : std::vector<HostIdentity>{{"Windows", true, "AMD64"},
                                                            {"Darwin", true, "x86_64"},
                                                            {"Linux", true, "aarch64"},
                                                            {"Linux", false, "x86_64"}}) {
    SCOPED_TRACE(host.system + " " + host.machine);
    FakeHost fake(host);
    fake.install(fake.settings().installed_adb);
    LogRecorder log;
    EXPECT_EQ(get_adb_path(), std::nullopt);
    EXPECT_EQ(log.lines(), Strings{});
    EXPECT_EQ(fake.calls().size(), 0u);
  }
}

// ---- board runtime locations -------------------------------------------------------------

TEST(BoardRuntime, InstallLocations) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string chip, os, aarch;
    std::optional<Pair> paths;  // none: the error below
    std::string error;
  };
  const Pair full_linux{"/usr/lib/libvexart.so", "/usr/bin/vexa_server"};
  const Pair mini{"/oem/usr/lib/libvexamrt.so", "/oem/usr/bin/vexa_server"};
  for (const Case& c : std::vector<Case>{
           {"QZ0400", "Android", "aarch64", Pair{"/vendor/lib64/libvexart.so", "/vendor/bin/vexa_server"}, ""},
           {"qz0230", "Android", "aarch32", Pair{"/vendor/lib/libvexart.so", "/vendor/bin/vexa_server"}, ""},
           {"qz0230", "Android", "AARCH64", Pair{"/vendor/lib/libvexart.so", "/vendor/bin/vexa_server"}, ""},
           {"qz0300", "Linux", "aarch32", full_linux, ""},
           {"qz0400", "Linux", "aarch64", full_linux, ""},
           {"qy0120b", "Android", "aarch64", mini, ""},
           {"qz0100", "Linux", "aarch32", mini, ""},
           {"qz0400s", "Linux", "aarch64", std::nullopt, "Unsupport target_platform: qz0400s!"},
           {"QY0110X", "Linux", "aarch64", std::nullopt, "Unsupport target_platform: qy0110x!"},
           {"qz0400", "linux", "aarch64", std::nullopt, "Unsupport board system: linux!"},
           {"nochip", "Windows", "aarch64", std::nullopt, "Unsupport board system: Windows!"},
       }) {
    SCOPED_TRACE(c.chip + " " + c.os + " " + c.aarch);
    if (c.paths)
      EXPECT_EQ(get_board_dst_dir(c.chip, c.os, c.aarch), *c.paths);
    else
      EXPECT_EQ(error_of([&] { get_board_dst_dir(c.chip, c.os, c.aarch); }), c.error);
  }
}

TEST(BoardRuntime, PackagedSources) {
  FakeHost fake;
  const std::string base = fake.root() + "/3rdparty/platform-tools/runtime/";
  auto touch = [](const std::string& p) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << "x";
  };
  using Pair = std::pair<std::string, std::string>;
  const Pair linux_full{base + "Linux/libvexa_api/aarch64/libvexart.txt",
                        base + "Linux/vexa_server/aarch64/usr/bin/vexa_server.txt"};
  const Pair android_full{base + "Android/libvexa_api/arm64-v8a/libvexart.txt",
                          base + "Android/vexa_server/arm64/vexa_server.txt"};
  const Pair linux_mini{base + "Linux/libvexa_api/armhf-uclibc/libvexamrt.txt",
                        base + "Linux/vexa_server/armhf-uclibc/usr/bin/vexa_server.txt"};
  EXPECT_EQ(error_of([] { get_npu_libs_src_path("qz0400", "Linux", "aarch64"); }),
            "npu libs path not exist: " + linux_full.first);  // both missing: the library is reported
  touch(linux_full.first);
  EXPECT_EQ(error_of([] { get_npu_libs_src_path("qz0400", "Linux", "aarch64"); }),
            "file not exist: " + linux_full.second);
  for (const Pair* p : {&linux_full, &android_full, &linux_mini}) {
    touch(p->first);
    touch(p->second);
  }
  EXPECT_EQ(get_npu_libs_src_path("QZ0400", "Linux", "aarch64"), linux_full);
  EXPECT_EQ(get_npu_libs_src_path("qz0230", "Android", "aarch64"), android_full);
  EXPECT_EQ(get_npu_libs_src_path("qy0120", "Linux", "aarch32"), linux_mini);
  EXPECT_EQ(get_npu_libs_src_path("qy0120", "Linux", "aarch64"), linux_mini);

  struct Case {
    std::string chip, os, aarch, error;
  };
  for (const Case& c : std::vector<Case>{
           {"qz0400s", "Linux", "aarch64", "Unsupport target_platform: qz0400s!"},
           {"NOCHIP", "Windows", "aarch64", "Unsupport target_platform: nochip!"},  // the chip is tested first
           {"qz0400", "linux", "aarch64", "Unsupport board system: linux!"},
           {"qz0400", "Linux", "aarch32", "Unsupport board aarch: aarch32!"},
           {"qz0220", "Android", "aarch32", "Unsupport board aarch: aarch32!"},
       }) {
    SCOPED_TRACE(c.chip + " " + c.os + " " + c.aarch);
    EXPECT_EQ(error_of([&] { get_npu_libs_src_path(c.chip, c.os, c.aarch); }), c.error);
  }
}

}  // namespace
}  // namespace vexa
