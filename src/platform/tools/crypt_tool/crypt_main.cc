// vexa_crypt_tool <input model> <output model> <level>: writes the device model at
// <input model> encrypted to <output model> (through a temporary file and a rename).
// Exit status: 0 done, 1 usage (an output that names the input file among it) or an
// unreadable input, 2 no key, 3 unsupported level, 4 the input is no device model,
// 5 encryption or writing failed.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "crypt_format.h"
#include "support/files.h"

namespace {

constexpr std::string_view kDeviceModelMagic{"VEXA\0\0\0\0", 8};

int run(int argc, char** argv) {
  if (argc != 4) throw vexa::crypt::CryptError{1, "usage: vexa_crypt_tool <input model> <output model> <level>"};
  // The encrypted file would replace the plain one (by another spelling or link to it too).
  std::error_code in_ec, out_ec, same_ec;
  const std::filesystem::path in_path = std::filesystem::weakly_canonical(argv[1], in_ec);
  const std::filesystem::path out_path = std::filesystem::weakly_canonical(argv[2], out_ec);
  if ((!in_ec && !out_ec && in_path == out_path) || std::filesystem::equivalent(argv[1], argv[2], same_ec))
    throw vexa::crypt::CryptError{1, std::string("the output model '") + argv[2] +
                                         "' is the input model: the encrypted file would replace it; name another "
                                         "output"};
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
