// Opening the kernel library: unsupported hosts, a missing file, a missing entry point, and
// a later request that succeeds once the library is in place.
#include <gtest/gtest.h>

#include <filesystem>

#include "../common/error_of.h"
#include "vexa/native_bridge/lib_path.h"
#include "vexa/native_bridge/native_bridge.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test_common::error_of;

TEST(NativeBridgeLoad, FailuresThenRetry) {
  const Array u = Array::from_vector(std::vector<float>{1, 2});
  auto call = [&] { nativeops2::cosine(u, u); };

  set_host_platform(HostPlatform{"Linux_x64", "riscv64"});
  EXPECT_EQ(error_of(call), "Unsupport on Linux-riscv64!");
  set_host_platform(HostPlatform{"x32", "i686"});
  EXPECT_EQ(error_of(call), "Unsupport on x32!");
  set_host_platform(HostPlatform{"Windows_x64", "AMD64"});
  set_vexa_root_dir("/pkg");
  EXPECT_EQ(get_vexa_lib_path("libvexac"), "/pkg/api/lib/windows_x64/libvexac.dll");
  set_host_platform(std::nullopt);

  const fs::path root = fs::temp_directory_path() / ("nb_load_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path folder = root / "api/lib" / HOST_LIB_FOLDER;
  fs::create_directories(folder);
  set_vexa_root_dir(root.string());
  const std::string want = (folder / "native_bridge.so").string();
  const std::string missing = error_of(call);
  EXPECT_EQ(missing.rfind("Can not load the kernel library '" + want + "': ", 0), 0u) << missing;
  EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;

  set_vexa_root_dir(std::string(PARTIAL_ROOT));
  EXPECT_EQ(error_of(call), "The kernel library '" + std::string(PARTIAL_ROOT) + "/api/lib/" + HOST_LIB_FOLDER +
                                "/native_bridge.so' has no entry point 'sum_p_n'");

  // The request after the failures opens the library once it is there.
  set_vexa_root_dir(root.string());
  fs::copy_file(fs::path(VEXA_BINARY_DIR) / "api/lib" / HOST_LIB_FOLDER / "native_bridge.so", want);
  EXPECT_DOUBLE_EQ(nativeops2::cosine(u, u), 1.0);
  EXPECT_EQ(native_so_path(), want);
  // Once open, the library stays: a later change of root does not reopen it.
  set_vexa_root_dir("/nowhere");
  EXPECT_EQ(native_so_path(), want);
  set_vexa_root_dir(std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vexa
