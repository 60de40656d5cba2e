// The encrypted device model written by vexa_crypt_tool:
//
//   bytes 0..12   "CYPTVEXA" and 01 00 00 00
//   bytes 12..16  level, little-endian u32: 1, 2 or 3 (AES-128, -192 or -256 in GCM mode)
//   bytes 16..32  salt of the key derivation
//   bytes 32..44  GCM nonce
//   bytes 44..52  length N of the device model, little-endian u64
//   N bytes       the encrypted device model
//   16 bytes      the GCM tag
//
// The key is derived from a passphrase with PBKDF2-HMAC-SHA256 (salt above, 200000 rounds;
// the fuzz build uses fewer, VEXA_CRYPT_KDF_ROUNDS).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::crypt {

inline constexpr std::string_view kMarker{"CYPTVEXA\x01\0\0\0", 12};

// Thrown with a message for the tool's error line.
struct CryptError {
  int exit_code;
  std::string message;
};

// The passphrase: VEXA_CRYPT_KEY, else the first line of the file named by
// VEXA_CRYPT_KEY_FILE; none given (or empty) is a CryptError (exit code 2).
std::string passphrase_from_environment();

// Encrypts the bytes of a device model at `level` ("1", "2" or "3").
std::string encrypt(std::string_view model, std::string_view level, const std::string& passphrase);
// The device model back from an encrypted file; a damaged file or another passphrase is a
// CryptError.
std::string decrypt(std::string_view file, const std::string& passphrase);

}  // namespace vexa::crypt
