// ONNX's checks in a child process: the files on which the library crashes or hangs, sent to
// the child directly (past the structural checks), each refused within its limit with the
// stage, the signal or the limit, and the node; a runaway allocation stopped at the memory
// limit; the library's own errors and valid models pass; a missing child is a clear error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "../common/model_builder.h"
#include "../common/stopped_caller.h"
#include "support/files.h"
#include "vexa/host_package/host_package.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/model_graph/model_io.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr double kShortLimit = 2;

// Short limits for the test, the settings of before put back at the end.
class GuardedCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *platform_settings();
    PlatformSettings s = saved_;
    s.onnx_check_timeout = kShortLimit;
    s.onnx_check_timeout_per_mib = 0;
    s.onnx_check_memory = uint64_t{512} << 20;
    s.onnx_check_memory_per_byte = 0;
    set_platform_settings(s);
  }
  void TearDown() override { set_platform_settings(saved_); }

  // The refusal of `run` and the seconds it took.
  static std::pair<std::string, double> refusal(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    try {
      run();
      ADD_FAILURE() << "not refused";
    } catch (const OnnxCheckRefusal& e) {
      return {e.what(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    }
    return {};
  }

  PlatformSettings saved_;
};

// The crafted files of the fuzz cases: "<op>-<segv|fpe|hang>-<top|sub>", a node at the top
// level or in a Scan's body. The toolkit's guards of the library's inference (in the child as
// in the caller) take a few of them safely now: those the child passes.
TEST_F(GuardedCheck, EveryCrashAndHangOfTheLibraryIsRefused) {
  const std::set<std::string> guarded = {"depthtospace-fpe-sub", "depthtospace-fpe-top", "range-segv-top",
                                         "topk-segv-sub", "topk-segv-top"};
  const fs::path folder = fs::path(VEXA_SOURCE_DIR) / "tests" / "fuzz" / "cases" / "onnx";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("sweep-")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 27u);
  for (const fs::path& file : files) {
    const std::string stem = file.filename().string().substr(6);
    SCOPED_TRACE(stem);
    if (guarded.contains(stem)) {
      EXPECT_NO_THROW(guarded_onnx_check_file(file.string()));
      continue;
    }
    const auto [message, seconds] = refusal([&] { guarded_onnx_check_file(file.string()); });
    const std::string model = fmt::format("The model '{}' is refused: ONNX's shape inference ", file.string());
    EXPECT_THAT(message, HasSubstr(model));
    if (stem.find("-hang-") != std::string::npos) {
      EXPECT_THAT(message, HasSubstr("did not finish within 2 s on it"));
      EXPECT_LT(seconds, kShortLimit + 30);  // stopped at its limit, not left to run
    } else {
      EXPECT_THAT(message, HasSubstr(stem.find("-fpe-") != std::string::npos ? "with signal SIGFPE (8)"
                                                                             : "with signal SIGSEGV (11)"));
    }
    // The node whose inference ran: its operator is the file's first word (a second import
    // of the default domain leaves a LayerNormalization to crash).
    const size_t at = message.find(", in the node ");
    ASSERT_NE(at, std::string::npos) << message;
    std::string op = message.substr(at + 14, message.find('(', at) - at - 14);
    std::transform(op.begin(), op.end(), op.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string word = stem.substr(0, stem.find('-'));
    EXPECT_EQ(op, word == "default" ? "layernormalization" : word);
    if (stem.ends_with("-sub")) {
      EXPECT_THAT(message, HasSubstr("(node 0 of the graph 'body' of Scan('') (node 0))"));
    }
  }
}

// Expand and ConstantOfShape of a shape input declared [1e8]: the inference adds 1e8
// dimensions, gigabytes, unless the limit stops it. A time limit far beyond what reaching the
// memory limit takes on a loaded machine: the message tells which limit stopped the child.
TEST_F(GuardedCheck, ARunawayAllocationStopsAtTheMemoryLimit) {
  PlatformSettings s = *platform_settings();
  s.onnx_check_timeout = 120;
  set_platform_settings(s);
  const auto expand = ModelBuilder()
                          .input("x", {{1}})
                          .input("s", {{100000000}}, kI64)
                          .node("Expand", {"x", "s"}, {"y"}, "expand")
                          .output("y")
                          .build();
  const auto fill =
      ModelBuilder().input("s", {{100000000}}, kI64).node("ConstantOfShape", {"s"}, {"y"}, "fill").output("y").build();
  for (const auto& [model, node] :
       {std::pair{expand, "Expand('expand') (node 0)"}, std::pair{fill, "ConstantOfShape('fill') (node 0)"}}) {
    const auto [message, seconds] = refusal([&] { guarded_onnx_check_model(model, "with a huge shape"); });
    EXPECT_EQ(message, fmt::format("The model with a huge shape is refused: ONNX's shape inference ran out of its "
                                   "memory limit of 512 MiB on it, in the node {}!",
                                   node));
  }
}

// Under a lower address-space limit of the calling process (its soft limit, below the hard
// one), the check keeps within that limit, and its refusal names the limit in force and the
// way out. The calling process is a fork of the test, which keeps its own limits.
TEST_F(GuardedCheck, ARunawayAllocationUnderTheCallersLowerLimitNamesTheLimitInForce) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory takes the address space that the limit would cut";
#endif
  PlatformSettings s = *platform_settings();
  s.onnx_check_timeout = 120;
  set_platform_settings(s);
  const auto fill =
      ModelBuilder().input("s", {{100000000}}, kI64).node("ConstantOfShape", {"s"}, {"y"}, "fill").output("y").build();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    rlimit as{};
    ::getrlimit(RLIMIT_AS, &as);
    as.rlim_cur = rlim_t{384} << 20;
    std::string said = "no refusal";
    if (::setrlimit(RLIMIT_AS, &as) != 0) said = "setrlimit failed";
    try {
      guarded_onnx_check_model(fill, "with a huge shape");
    } catch (const std::exception& e) {
      said = e.what();
    }
    for (std::string_view left = said; !left.empty();) {
      const ssize_t n = ::write(fds[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(said,
            "The model with a huge shape is refused: ONNX's shape inference ran out of the memory limit of 384 MiB in "
            "force on it, in the node ConstantOfShape('fill') (node 0): this process's address-space limit (RLIMIT_AS, "
            "as `ulimit -v` sets it), which the check keeps, lower than its own limit of 512 MiB. Raise the process's "
            "limit to check the model!");
}

// A custom operator makes the graph infer the model with every node's domain cleared: a
// Reshape of an unknown domain then meets the default domain's inference, which divides by
// the product of its input's dimensions.
TEST_F(GuardedCheck, AModelWithACustomOperatorIsCheckedAsTheGraphInfersIt) {
  auto m = ModelBuilder(13)
               .input("x", {{std::numeric_limits<int64_t>::min(), -1}})
               .init("s", int64s({-1, 0}), false)
               .node("Reshape_", {"x"}, {"r"}, "custom")
               .node("Reshape", {"x", "s"}, {"y"}, "reshape")
               .output("y")
               .build();
  m.mutable_graph()->mutable_node(1)->set_domain("unknown.domain");
  auto* imp = m.add_opset_import();
  imp->set_domain("unknown.domain");
  imp->set_version(1);
  const auto [message, seconds] = refusal([&] { guarded_onnx_check_model(m, "with a custom operator"); });
  EXPECT_EQ(message,
            "The model with a custom operator is refused: ONNX's shape inference crashed on it with signal "
            "SIGFPE (8), in the node Reshape('reshape') (node 1)!");
}

TEST_F(GuardedCheck, ValidModelsAndTheLibrarysOwnErrorsPass) {
  // Add of [2, 3] and [4, 5]: the inference and the checker refuse it, which the caller
  // reports as before.
  const auto mismatch = ModelBuilder()
                            .input("a", {{2, 3}})
                            .input("b", {{4, 5}})
                            .node("Add", {"a", "b"}, {"y"}, "add")
                            .output("y", {{2, 3}})
                            .build();
  EXPECT_NO_THROW(guarded_onnx_check_model(mismatch, "of mismatched shapes"));
  // A model in a Loop with every stage reached.
  onnx::GraphProto body;
  GraphBuilder(&body, "body")
      .input("i", {}, kI64)
      .input("c", {}, kBool)
      .input("v", {{1, 3}})
      .node("Identity", {"c"}, {"c_out"})
      .node("Relu", {"v"}, {"v_out"})
      .output("c_out", {}, kBool)
      .output("v_out", {{1, 3}});
  const auto loop = ModelBuilder()
                        .input("x", {{1, 3}})
                        .init("n", int64s({2}), false)
                        .node("Loop", {"n", "", "x"}, {"y"}, "loop", {attr("body", body)})
                        .output("y", {{1, 3}})
                        .build();
  TempDir dir;
  const std::string path = dir.file("loop.onnx");
  write_file_atomic(path, loop.SerializeAsString());
  EXPECT_NO_THROW(guarded_onnx_check_file(path));
  EXPECT_NO_THROW(read_onnx_model(path));
}

TEST_F(GuardedCheck, AMissingChildIsAClearError) {
  TempDir empty;
  PlatformSettings s = *platform_settings();
  s.root_dir = empty.path();
  set_platform_settings(s);
  const auto relu = ModelBuilder().input("x", {{1, 3}}).node("Relu", {"x"}, {"y"}).output("y", {{1, 3}}).build();
  try {
    guarded_onnx_check_model(relu, "'relu.onnx'");
    ADD_FAILURE() << "accepted";
  } catch (const OnnxCheckRefusal& e) {
    ADD_FAILURE() << "refused: " << e.what();
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Can't run ONNX's checks of the model 'relu.onnx' in a child process"));
    EXPECT_THAT(e.what(), HasSubstr("the installation is incomplete"));
  }
}

// The check's caller frozen with it (a cgroup freezer, `docker pause`) for longer than its
// limit: the check goes on after the stop. It waits there in the open of its model, a FIFO
// that the test opens for writing once both go on (the model is then no regular file).
TEST_F(GuardedCheck, AStopOfTheCheckWithItsCallerIsNoTimeout) {
  // Where the child waits is read from /proc, which for a process that is not dumpable takes
  // CAP_SYS_PTRACE.
  std::ifstream status("/proc/self/status");
  uint64_t caps = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("CapEff:")) caps = std::stoull(line.substr(7), nullptr, 16);
  if (!(caps & (uint64_t{1} << 19))) GTEST_SKIP() << "reading where the check waits takes CAP_SYS_PTRACE";
  TempDir dir;
  const std::string fifo = dir.file("model.onnx");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto in_open = [](pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/wchan", pid));
    std::string where;
    return in >> where && (where == "wait_for_partner" || where == "fifo_open");
  };
  // The writer's open finds the reader waiting (a reader not there yet: once it is).
  const auto let_it_read = [&] {
    for (int i = 0; i < 1000; ++i) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) return (void)::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const std::string got = test::call_stopped(
      [&] {
        ::setenv("VEXA_ONNX_CHECK_TIMEOUT_SEC", "1", 1);
        guarded_onnx_check_file(fifo);
        return std::string("passed");
      },
      2.5,
      [&](pid_t caller) {
        for (const auto& [pid, state] : test::children_of(caller))
          if (in_open(pid)) {
            ::kill(pid, SIGSTOP);
            ::kill(caller, SIGSTOP);
            return true;
          }
        return false;
      },
      let_it_read);
  EXPECT_EQ(got, fmt::format("threw: Can't run ONNX's checks of the model '{0}' in a child process: vexa_onnx_check: "
                             "'{0}' is no regular file of at most 2 GB",
                             fifo));
}

TEST_F(GuardedCheck, TheLimitsGrowWithTheModelAndTheTimeLimitComesFromTheEnvironment) {
  PlatformSettings s = *platform_settings();
  s.onnx_check_timeout = 30;
  s.onnx_check_timeout_per_mib = 0.1;
  s.onnx_check_memory = uint64_t{2} << 30;
  s.onnx_check_memory_per_byte = 8;
  set_platform_settings(s);
  EXPECT_EQ(onnx_check_limits(100 << 20).seconds, 40);
  EXPECT_EQ(onnx_check_limits(100 << 20).memory, (uint64_t{2} << 30) + 800 * (uint64_t{1} << 20));
  ::setenv("VEXA_ONNX_CHECK_TIMEOUT_SEC", "5", 1);
  EXPECT_EQ(onnx_check_limits(100 << 20).seconds, 5);  // the whole limit
  for (const char* bad : {"0", "1.5", "x", "2147484"}) {
    ::setenv("VEXA_ONNX_CHECK_TIMEOUT_SEC", bad, 1);
    EXPECT_THROW(onnx_check_limits(0), ValueError) << bad;
  }
  ::unsetenv("VEXA_ONNX_CHECK_TIMEOUT_SEC");
}

}  // namespace
}  // namespace vexa
