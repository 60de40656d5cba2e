// SHA-256 digests of the files the toolkit writes: of bytes at once, and of a stream of
// numbers and byte fields whose large fields are hashed by blocks on the thread pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// The 32 bytes of the SHA-256 of `data`, into `md`.
void sha256_into(std::string_view data, unsigned char* md);

// The stream a digest hashes: numbers as little-endian u64, texts and vectors as their byte
// length and the SHA-256 of each of their blocks of 1 MiB in turn (one block for an empty one).
// The blocks of all the fields are hashed at once, on the pool, as the digest is made. The
// fields must stay alive until then.
struct DigestStream {
  void number(uint64_t v);
  // `now`: the field's blocks are hashed before this returns, so that `b` may go.
  void bytes(std::string_view b, bool now = false);
  // The 32 bytes of the digest; the stream is spent.
  std::string sha256();

 private:
  // The blocks from `first` on, hashed on the pool; they leave the list.
  void hash_from(size_t first);

  std::string stream_;
  struct Block {
    std::string_view data;
    size_t at;  // where its digest goes in the stream
  };
  std::vector<Block> blocks_;
};

}  // namespace vexa
