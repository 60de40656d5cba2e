/*
 * Encrypts a device model into one byte string and turns such a string back into the model.
 * encrypt and decrypt meet in the byte layout: the level, salt, nonce and length that encrypt
 * writes into the header are what decrypt reads to pick the cipher, derive the same key and find
 * the tag. The passphrase is not stored, so both calls need the same one. Failures found here
 * leave as a CryptError whose exit code tells their kind.
 */
#include "crypt_format.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace vexa::crypt {

namespace {

// kHeader is marker 12, level 4, salt 16, nonce 12 and length 8; the offsets 12, 16, 32 and 44 in
// decrypt follow from the same sum.
constexpr size_t kSalt = 16, kNonce = 12, kTag = 16, kHeader = 52;
#ifndef VEXA_CRYPT_KDF_ROUNDS
// The count is not stored in the file, so a build with another count derives another key and
// cannot decrypt it.
#define VEXA_CRYPT_KDF_ROUNDS 200000
#endif
constexpr int kRounds = VEXA_CRYPT_KDF_ROUNDS;

const EVP_CIPHER* cipher_of(uint32_t level) {
  switch (level) {
    case 1: return EVP_aes_128_gcm();
    case 2: return EVP_aes_192_gcm();
    case 3: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

void put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
uint64_t get(std::string_view b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

std::string derive_key(const std::string& passphrase, std::string_view salt, const EVP_CIPHER* c) {
  std::string key(static_cast<size_t>(EVP_CIPHER_get_key_length(c)), '\0');
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), kRounds,
                        EVP_sha256(), static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(key.data())) != 1)
    throw CryptError{5, "the key derivation failed"};
  return key;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

auto* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
auto* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string passphrase_from_environment() {
  if (const char* k = std::getenv("VEXA_CRYPT_KEY"); k && *k) return k;
  if (const char* f = std::getenv("VEXA_CRYPT_KEY_FILE"); f && *f) {
    std::ifstream in(f);
    std::string line;
    if (!in || !std::getline(in, line)) throw CryptError{2, std::string("cannot read the key file ") + f};
    // getline leaves the carriage return of a CRLF line, which would otherwise become part of the
    // passphrase.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) return line;
    throw CryptError{2, std::string("the key file ") + f + " is empty"};
  }
  throw CryptError{2, "no key: set VEXA_CRYPT_KEY, or VEXA_CRYPT_KEY_FILE to a file holding it"};
}

std::string encrypt(std::string_view model, std::string_view level_text, const std::string& passphrase) {
  // Text that is not one character long becomes level 0, and a character below '0' wraps to a huge
  // number; cipher_of knows neither.
  const uint32_t level = level_text.size() == 1 ? static_cast<uint32_t>(level_text[0] - '0') : 0;
  const EVP_CIPHER* c = cipher_of(level);
  if (!c) throw CryptError{3, "unsupported crypt level '" + std::string(level_text) + "' (1, 2 or 3)"};
  std::string salt(kSalt, '\0'), nonce(kNonce, '\0');
  if (RAND_bytes(u8(salt), kSalt) != 1 || RAND_bytes(u8(nonce), kNonce) != 1)
    throw CryptError{5, "no random bytes for the salt and nonce"};
  const std::string key = derive_key(passphrase, salt, c);

  std::string out(kMarker);
  put(out, level, 4);
  out += salt;
  out += nonce;
  put(out, model.size(), 8);
  const size_t at = out.size();
  // GCM adds no padding, so the final size is known beforehand and ciphertext and tag are written
  // in place. Pointers for them are taken only after this resize, which may move the buffer.
  out.resize(at + model.size() + kTag);
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), c, nullptr, u8(std::string_view(key)), u8(std::string_view(nonce))) != 1 ||
      EVP_EncryptUpdate(ctx.get(), u8(out) + at, &n, u8(model), static_cast<int>(model.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), u8(out) + at + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, u8(out) + at + model.size()) != 1)
    throw CryptError{5, "the encryption failed"};
  return out;
}

std::string decrypt(std::string_view file, const std::string& passphrase) {
  // The minimum of 68 bytes keeps the header reads in bounds and the subtraction below from
  // wrapping.
  if (file.size() < kHeader + kTag || file.substr(0, kMarker.size()) != kMarker)
    throw CryptError{4, "not an encrypted device model"};
  const EVP_CIPHER* c = cipher_of(static_cast<uint32_t>(get(file, 12, 4)));
  const uint64_t n = get(file, 44, 8);
  // The stated length must fit the file exactly: a file of 168 bytes must state 100. Only then
  // does n serve as a size and an offset.
  if (!c || n != file.size() - kHeader - kTag) throw CryptError{4, "damaged encrypted device model"};
  const std::string key = derive_key(passphrase, file.substr(16, kSalt), c);
  std::string out(static_cast<size_t>(n), '\0');
  std::string tag(file.substr(kHeader + n, kTag));
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  // The tag is set before the final call, which compares it; until that succeeds the bytes in out
  // are unverified, and a mismatch discards them.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), c, nullptr, u8(std::string_view(key)), u8(file.substr(32, kNonce))) != 1 ||
      EVP_DecryptUpdate(ctx.get(), u8(out), &len, u8(file.substr(kHeader, n)), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, u8(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), u8(out) + len, &fin) != 1)
    throw CryptError{5, "the model cannot be decrypted (damaged, or another key)"};
  return out;
}

}  // namespace vexa::crypt
