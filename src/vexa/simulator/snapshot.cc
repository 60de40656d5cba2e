/*
 * Dumps one tensor from the float and the simulated feature map so that the two runs can be
 * compared value by value. Folders are made first, then the name is added to the dump list, then
 * both sides are turned into flat float32 text values, and only then are files written. An empty
 * map switches its side off at each of these steps.
 */
#include "vexa/simulator/snapshot.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/array_math.h"
#include "support/error.h"
#include "support/files.h"
#include "support/format.h"
#include "support/interrupt.h"
#include "support/npy.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {

namespace {

// The variable is read again on each call, and only the exact text "1" counts; "true" or an unset
// variable leaves the stored order.
bool snap_nhwc() {
  const char* v = std::getenv("SNAP_NHWC");
  return v && std::string_view(v) == "1";
}

void make_dirs(const std::string& path) {
  // Missing parents are created too, and a folder that already exists is no error, so repeating
  // this for each tensor is fine.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) fail("Can not create the snapshot folder '{}': {}", path, ec.message());
}

// The text form of one side's tensor: float32, flattened, NHWC order when asked.
std::optional<Array> text_value(const FeatureMap& map, const std::string& name, bool nhwc, const char* side) {
  if (map.empty()) return std::nullopt;
  const auto it = map.find(name);
  if (it == map.end()) fail("The {} feature map holds no tensor '{}'", side, name);
  Array v = it->second;
  if (nhwc) {
    if (v.ndim() != 4)
      fail("SNAP_NHWC=1 puts 4-D tensors in NHWC order, but '{}' has shape {}", name, shape_str(v.shape()));
    // A {1, 3, 4, 5} tensor becomes {1, 4, 5, 3}; this must come before the flattening, which
    // loses the axes.
    v = transpose(v, {0, 2, 3, 1});
  }
  v = v.reshape({v.size()});
  return v.dtype() == DType::float32 ? v : v.astype(DType::float32);
}

}  // namespace

void _snapshot_tensor(const std::string& output_dir, const std::string& name, const FeatureMap& f_feature_map,
                      const FeatureMap& fake_feature_map, std::vector<std::string>& dump_order_list,
                      TensorFileNames& names) {
  const std::string f_path = path_join(output_dir, "golden");
  const std::string qnt_path = path_join(output_dir, "simulator");
  const std::string f_npy_path = f_path + "/npy";
  const std::string qnt_npy_path = qnt_path + "/npy";
  if (!f_feature_map.empty()) make_dirs(f_path);
  if (!fake_feature_map.empty()) make_dirs(qnt_path);
  if (!f_feature_map.empty()) make_dirs(f_npy_path);
  if (!fake_feature_map.empty()) make_dirs(qnt_npy_path);

  const std::string& stem = names.stem(name);
  dump_order_list.push_back(stem + ".txt");

  const bool nhwc = snap_nhwc();
  // Both conversions stay ahead of the first savetxt, or a tensor absent from the simulated map
  // would leave golden files behind.
  const std::optional<Array> f_tensor = text_value(f_feature_map, name, nhwc, "float");
  const std::optional<Array> qnt_tensor = text_value(fake_feature_map, name, nhwc, "simulated");
  // Each file whole or none; between them a stop asked for is honoured (a large tensor's
  // text takes long).
  if (f_tensor) {
    nativeops2::savetxt(path_join(f_path, stem + ".txt"), *f_tensor);
    check_interrupt_often();
    // Saved from the map entry, not from the text value, so shape, element type and axis order are
    // kept. The lookup needs no check because text_value has already failed on an absent name.
    save_npy(path_join(f_npy_path, stem + ".npy"), f_feature_map.find(name)->second, {.sync = false});
    check_interrupt_often();
  }
  if (qnt_tensor) {
    nativeops2::savetxt(path_join(qnt_path, stem + ".txt"), *qnt_tensor);
    check_interrupt_often();
    save_npy(path_join(qnt_npy_path, stem + ".npy"), fake_feature_map.find(name)->second, {.sync = false});
  }
}

}  // namespace vexa
