// Opening the kernel library: unsupported hosts, a missing file, a missing entry point, and
// a later request that succeeds once the library is in place.
#include <gtest/gtest.h>

#include <filesystem>

#include "../common/error_of.h"
#include "build_tree.h"  // VEXA_BINARY_DIR
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test_common::error_of;

TEST(NativeBridgeLoad, FailuresThenRetry) {
  const Array u = Array::from_vector(std::vector<float>{1, 2});
  auto call = [&] { nativeops2::cosine(u, u); };

  const PlatformSettings saved = *platform_settings();
  PlatformSettings s = saved;
  auto use = [&](HostIdentity host, std::string root) {
    s.host = std::move(host);
    s.root_dir = std::move(root);
    set_platform_settings(s);
  };
  use({"Linux", true, "riscv64"}, saved.root_dir);
  EXPECT_EQ(error_of(call), "Unsupport on Linux-riscv64!");
  use({"Linux", false, "i686"}, saved.root_dir);
  EXPECT_EQ(error_of(call), "Unsupport on x32!");
  use({"Windows", true, "AMD64"}, "/pkg");
  EXPECT_EQ(get_vexa_lib_path("libvexac"), "/pkg\\api/lib/windows_x64/libvexac.dll");
  use(saved.host, saved.root_dir);

  const fs::path root = fs::temp_directory_path() / ("nb_load_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path folder = root / "api/lib" / HOST_LIB_FOLDER;
  fs::create_directories(folder);
  set_root_dir(root.string());
  const std::string want = (folder / "native_bridge.so").string();
  const std::string missing = error_of(call);
  EXPECT_EQ(missing.rfind("Can not load the kernel library '" + want + "': ", 0), 0u) << missing;
  EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;

  set_root_dir(PARTIAL_ROOT);
  EXPECT_EQ(error_of(call), "The kernel library '" + std::string(PARTIAL_ROOT) + "/api/lib/" + HOST_LIB_FOLDER +
                                "/native_bridge.so' has no entry point 'sum_p_n'");

  // The request after the failures opens the library once it is there.
  set_root_dir(root.string());
  fs::copy_file(fs::path(VEXA_BINARY_DIR) / "api/lib" / HOST_LIB_FOLDER / "native_bridge.so", want);
  EXPECT_DOUBLE_EQ(nativeops2::cosine(u, u), 1.0);
  EXPECT_EQ(native_so_path(), want);
  // Once open, the library stays: a later change of root does not reopen it.
  set_root_dir("/nowhere");
  EXPECT_EQ(native_so_path(), want);
  set_platform_settings(saved);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vexa
