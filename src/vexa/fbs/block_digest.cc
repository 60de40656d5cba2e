#include "vexa/fbs/block_digest.h"

#include <algorithm>

#include <openssl/evp.h>

#include "support/error.h"
#include "support/thread_pool.h"

namespace vexa {

namespace {

// The size of the blocks of a field that a digest hashes each on its own.
constexpr size_t kDigestBlock = size_t{1} << 20;

// Fetched once: EVP_sha256() makes each digest look its provider up again, and the lookups
// of the pool's threads wait on one another.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

void sha256_into(std::string_view data, unsigned char* md) {
  unsigned int len = 0;
  if (!sha256_md() || EVP_Digest(data.data(), data.size(), md, &len, sha256_md(), nullptr) != 1 || len != 32)
    fail("the SHA-256 digest could not be made");
}

void DigestStream::number(uint64_t v) {
  for (int i = 0; i < 8; ++i) stream_ += static_cast<char>((v >> (8 * i)) & 0xff);
}

void DigestStream::bytes(std::string_view b, bool now) {
  number(b.size());
  const size_t n = std::max<size_t>(1, (b.size() + kDigestBlock - 1) / kDigestBlock);
  const size_t first = blocks_.size();
  for (size_t k = 0; k < n; ++k)
    blocks_.push_back({b.substr(std::min(b.size(), k * kDigestBlock), kDigestBlock), stream_.size() + 32 * k});
  stream_.append(32 * n, '\0');
  if (now) hash_from(first);
}

void DigestStream::hash_from(size_t first) {
  parallel_for(static_cast<int64_t>(blocks_.size() - first), 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      const Block& k = blocks_[first + static_cast<size_t>(b)];
      sha256_into(k.data, reinterpret_cast<unsigned char*>(stream_.data()) + k.at);
    }
  });
  blocks_.resize(first);
}

std::string DigestStream::sha256() {
  hash_from(0);
  std::string md(32, '\0');
  sha256_into(stream_, reinterpret_cast<unsigned char*>(md.data()));
  return md;
}

}  // namespace vexa
