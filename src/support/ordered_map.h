// Insertion-ordered map: iteration follows the order in which keys were first inserted,
// as Python dicts do. Entries live in a list (stable addresses, order kept on erase) and a
// flat hash index of list positions, with each key's hash kept, finds them by key. Maps
// with text keys also take string_view lookups without building a key.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/hash_slots.h"

namespace vexa {

namespace detail {
// Text naming a missing key in an error message: strings quoted as Python prints them.
std::string quoted_key(std::string_view key);
template <class K>
std::string key_text(const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>)
    return quoted_key(std::string_view(key));
  else if constexpr (fmt::is_formattable<K>::value)
    return fmt::format("{}", key);
  else
    return "<key>";
}
// A text lookup of a map keyed by std::string with the standard hash and equality.
template <class K, class Hash, class KeyEq, class Q>
concept text_lookup = std::is_same_v<K, std::string> && std::is_same_v<Hash, std::hash<std::string>> &&
                      std::is_same_v<KeyEq, std::equal_to<std::string>> && !std::is_same_v<Q, std::string> &&
                      std::is_convertible_v<const Q&, std::string_view>;
}  // namespace detail

template <class K, class V, class Hash = std::hash<K>, class KeyEq = std::equal_to<K>>
class OrderedMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using size_type = size_t;
  using iterator = typename std::list<value_type>::iterator;
  using const_iterator = typename std::list<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> init) {
    for (const auto& e : init) insert_or_assign(e.first, e.second);
  }
  OrderedMap(const OrderedMap& o) : entries_(o.entries_) { reindex(); }
  OrderedMap(OrderedMap&& o) noexcept = default;  // list iterators stay valid across a move
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) {
      OrderedMap tmp(o);
      swap(tmp);
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&& o) noexcept {
    OrderedMap tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  void swap(OrderedMap& o) noexcept {
    entries_.swap(o.entries_);
    index_.swap(o.index_);
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    index_.clear();
    entries_.clear();
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.cbegin(); }
  const_iterator cend() const { return entries_.cend(); }

  // Asks the cache for where a lookup of a key with Hash value `h` starts.
  void prefetch(size_t h) const { index_.prefetch(h); }
  iterator find(const K& key) { return find_hashed(key); }
  const_iterator find(const K& key) const { return const_cast<OrderedMap*>(this)->find_hashed(key); }
  bool contains(const K& key) const { return find(key) != end(); }
  size_t count(const K& key) const { return contains(key) ? 1 : 0; }
  // Text lookups (string_view, literals) of a map keyed by std::string.
  template <class Q>
  requires detail::text_lookup<K, Hash, KeyEq, Q> iterator find(const Q& key) {
    return find_hashed(std::string_view(key));
  }
  template <class Q>
  requires detail::text_lookup<K, Hash, KeyEq, Q> const_iterator find(const Q& key)
  const { return const_cast<OrderedMap*>(this)->find_hashed(std::string_view(key)); }
  template <class Q>
  requires detail::text_lookup<K, Hash, KeyEq, Q>
  bool contains(const Q& key) const { return find(key) != end(); }

  // Throws ValueError naming the key when it is missing.
  V& at(const K& key) {
    auto it = find(key);
    if (it == end()) missing(key);
    return it->second;
  }
  const V& at(const K& key) const {
    auto it = find(key);
    if (it == end()) missing(key);
    return it->second;
  }

  // Inserts a default value at the end when the key is missing.
  V& operator[](const K& key) { return try_emplace(key).first->second; }
  V& operator[](K&& key) { return try_emplace(std::move(key)).first->second; }

  // Inserts (key, V(args...)) at the end unless the key is present; never replaces.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    if (auto it = find(key); it != end()) return {it, false};
    return {append(key, std::forward<Args>(args)...), true};
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    if (auto it = find(key); it != end()) return {it, false};
    return {append(std::move(key), std::forward<Args>(args)...), true};
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(K key, Args&&... args) {
    return try_emplace(std::move(key), std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> insert(value_type entry) { return try_emplace(entry.first, std::move(entry.second)); }

  // Replaces the value of a present key in place (its position is kept) or appends.
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
    if (auto it = find(key); it != end()) {
      it->second = std::forward<M>(value);
      return {it, false};
    }
    return {append(key, std::forward<M>(value)), true};
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(K&& key, M&& value) {
    if (auto it = find(key); it != end()) {
      it->second = std::forward<M>(value);
      return {it, false};
    }
    return {append(std::move(key), std::forward<M>(value)), true};
  }

  // Removes an entry; the others keep their order.
  size_t erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(const_iterator(it));
    return 1;
  }
  iterator erase(const_iterator pos) {
    index_.erase(Hash{}(pos->first), [&](const iterator& e) { return &*e == &*pos; });
    return entries_.erase(pos);
  }

  // Moves an entry behind all others (its iterators and address stay).
  void move_to_back(const_iterator pos) { entries_.splice(entries_.end(), entries_, pos); }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }

  // As Python dicts: equal when both hold the same keys with equal values, in any order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& e : a.entries_) {
      auto it = b.find(e.first);
      if (it == b.end() || !(it->second == e.second)) return false;
    }
    return true;
  }

 private:
  // std::hash of a string_view equals that of the std::string with the same text.
  template <class Q>
  iterator find_hashed(const Q& key) {
    size_t h;
    if constexpr (std::is_same_v<Q, std::string_view>)
      h = std::hash<std::string_view>{}(key);
    else
      h = Hash{}(key);
    const iterator* it = index_.find(h, [&](const iterator& e) {
      if constexpr (std::is_same_v<Q, std::string_view>)
        return std::string_view(e->first) == key;
      else
        return KeyEq{}(e->first, key);
    });
    return it ? *it : entries_.end();
  }

  template <class KK, class... Args>
  iterator append(KK&& key, Args&&... args) {
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<KK>(key)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    iterator it = std::prev(entries_.end());
    try {
      index_.insert(Hash{}(it->first), it);
    } catch (...) {
      entries_.pop_back();
      throw;
    }
    return it;
  }
  void reindex() {
    index_.clear();
    index_.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.insert(Hash{}(it->first), it);
  }
  [[noreturn]] static void missing(const K& key) { fail("key {} not found", detail::key_text(key)); }

  std::list<value_type> entries_;
  HashSlots<iterator> index_;
};

}  // namespace vexa
