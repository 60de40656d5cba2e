// Open-addressing hash index: one flat array of (hash, handle) slots, linear probing,
// backward-shift erase. The caller keeps the keys and compares them; 32 bits of each
// entry's hash are computed once and stored, so probing compares hashes before touching a
// key, and a 4-byte handle makes an 8-byte slot. No allocation per entry: the array
// doubles when half full.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vexa {

template <class H>
class HashSlots {
 public:
  HashSlots() = default;
  HashSlots(const HashSlots&) = default;
  HashSlots& operator=(const HashSlots&) = default;
  HashSlots(HashSlots&& o) noexcept { swap(o); }
  HashSlots& operator=(HashSlots&& o) noexcept {
    HashSlots tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  void swap(HashSlots& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(used_, o.used_);
    std::swap(shift_, o.shift_);
  }

  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // Keeps the array for the next fill.
  void clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    used_ = 0;
  }
  void reserve(size_t n) {
    if (n * 2 > slots_.size()) rehash(capacity_for(n));
  }

  // The handle whose key `eq` accepts, nullptr when none.
  template <class Eq>
  H* find(size_t hash, const Eq& eq) {
    const size_t i = slot_of(hash, eq);
    return i == kNone ? nullptr : &slots_[i].h;
  }
  template <class Eq>
  const H* find(size_t hash, const Eq& eq) const {
    return const_cast<HashSlots*>(this)->find(hash, eq);
  }

  // Asks the cache for the slot where a lookup of `hash` starts.
  void prefetch(size_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(stored(hash))]);
  }

  // Adds a handle whose key is not present yet.
  void insert(size_t hash, H h) {
    if ((used_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    place(stored(hash), h);
    ++used_;
  }

  // Removes the handle whose key `eq` accepts; false when none.
  template <class Eq>
  bool erase(size_t hash, const Eq& eq) {
    size_t i = slot_of(hash, eq);
    if (i == kNone) return false;
    // Later slots of the run move back into the gap unless their home lies after it.
    for (size_t j = (i + 1) & mask(); slots_[j].hash != 0; j = (j + 1) & mask())
      if (((j - home(slots_[j].hash)) & mask()) >= ((j - i) & mask())) {
        slots_[i] = slots_[j];
        i = j;
      }
    slots_[i] = Slot{};
    --used_;
    return true;
  }

  // Every handle, in slot order.
  template <class F>
  void for_each(const F& f) const {
    for (const Slot& s : slots_)
      if (s.hash != 0) f(s.h);
  }

 private:
  struct Slot {
    uint32_t hash = 0;  // 0: empty
    H h{};
  };

  static constexpr size_t kNone = static_cast<size_t>(-1);

  template <class Eq>
  size_t slot_of(size_t full_hash, const Eq& eq) const {
    if (slots_.empty()) return kNone;
    const uint32_t hash = stored(full_hash);
    for (size_t i = home(hash);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.hash == 0) return kNone;
      if (s.hash == hash && eq(s.h)) return i;
    }
  }
  // The low 32 bits, folded with the high ones (pointers and std::hash differ in both).
  static uint32_t stored(size_t hash) {
    const auto h = static_cast<uint32_t>(static_cast<uint64_t>(hash) ^ (static_cast<uint64_t>(hash) >> 32));
    return h == 0 ? 1 : h;
  }
  static size_t capacity_for(size_t n) {
    size_t c = 16;
    while (c < n * 2) c *= 2;
    return c;
  }
  size_t mask() const { return slots_.size() - 1; }
  // Fibonacci hashing spreads hashes that differ only in their low bits (pointers).
  size_t home(uint32_t hash) const {
    return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void place(uint32_t hash, H h) {
    size_t i = home(hash);
    while (slots_[i].hash != 0) i = (i + 1) & mask();
    slots_[i] = Slot{hash, h};
  }
  void rehash(size_t capacity) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(capacity, Slot{});
    shift_ = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift_;
    for (const Slot& s : old)
      if (s.hash != 0) place(s.hash, s.h);
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  unsigned shift_ = 64;
};

}  // namespace vexa
