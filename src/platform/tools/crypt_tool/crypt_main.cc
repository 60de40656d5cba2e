// vexa_crypt_tool <input model> <output model> <level>: writes the device model at
// <input model> encrypted to <output model> (through a temporary file and a rename).
// Exit status: 0 done, 1 usage or an unreadable input, 2 no key, 3 unsupported level,
// 4 the input is no device model, 5 encryption or writing failed.
#include <cstdio>
#include <string>

#include "crypt_format.h"
#include "support/files.h"

namespace {

constexpr std::string_view kDeviceModelMagic{"VEXA\0\0\0\0", 8};

int run(int argc, char** argv) {
  if (argc != 4) throw vexa::crypt::CryptError{1, "usage: vexa_crypt_tool <input model> <output model> <level>"};
  const std::string passphrase = vexa::crypt::passphrase_from_environment();
  std::string model;
  try {
    model = vexa::read_file(argv[1]);
  } catch (const std::exception& e) {
    throw vexa::crypt::CryptError{1, e.what()};
  }
  if (model.substr(0, kDeviceModelMagic.size()) != kDeviceModelMagic)
    throw vexa::crypt::CryptError{4, std::string(argv[1]) + " is no device model"};
  const std::string out = vexa::crypt::encrypt(model, argv[3], passphrase);
  try {
    vexa::write_file_atomic(argv[2], out);
  } catch (const std::exception& e) {
    throw vexa::crypt::CryptError{5, e.what()};
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const vexa::crypt::CryptError& e) {
    std::fprintf(stderr, "vexa_crypt_tool: %s\n", e.message.c_str());
    return e.exit_code;
  }
}
