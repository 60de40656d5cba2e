// The libFuzzer entry of one reader (fuzz/readers.h), chosen at build time by
// VEXA_FUZZ_READER (read_onnx, read_npy, ...).
#include "readers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::fuzz::VEXA_FUZZ_READER({reinterpret_cast<const char*>(data), size});
  return 0;
}
