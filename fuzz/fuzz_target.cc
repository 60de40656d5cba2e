// The libFuzzer entry of every reader (fuzz/readers.h): one program, linked once, that the
// build names fuzz_<reader> by a link per reader; the name it is started under (fuzz_onnx,
// fuzz_npy, ...) picks the reader.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "readers.h"

namespace {

using Reader = void (*)(std::string_view);

struct Entry {
  std::string_view name;
  Reader read;
};

constexpr Entry kReaders[] = {
    {"onnx", vexa::fuzz::read_onnx},
    {"onnx_file", vexa::fuzz::read_onnx_file},
    {"onnx_shapes", vexa::fuzz::read_onnx_shapes},
    {"npy", vexa::fuzz::read_npy},
    {"dataset", vexa::fuzz::read_dataset},
    {"torchscript", vexa::fuzz::read_torchscript},
    {"device_model", vexa::fuzz::read_device_model},
    {"package", vexa::fuzz::read_package},
    {"crypt", vexa::fuzz::read_crypt},
    {"caffe_prototxt", vexa::fuzz::read_caffe_prototxt},
    {"caffe_model", vexa::fuzz::read_caffe_model},
    {"hybrid_cfg", vexa::fuzz::read_hybrid_cfg},
};

Reader reader = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vexa::fuzz::quiet();
  std::string_view self = *argc > 0 ? (*argv)[0] : "";
  self.remove_prefix(self.rfind('/') == std::string_view::npos ? 0 : self.rfind('/') + 1);
  if (self.starts_with("fuzz_")) self.remove_prefix(5);
  for (const Entry& e : kReaders)
    if (e.name == self) reader = e.read;
  if (!reader) {
    std::fprintf(stderr, "fuzz: started as '%.*s', which names no reader (fuzz_onnx, fuzz_npy, ...)\n",
                 static_cast<int>(self.size()), self.data());
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader({reinterpret_cast<const char*>(data), size});
  return 0;
}
