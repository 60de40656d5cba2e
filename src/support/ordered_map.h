// Insertion-ordered map: iteration follows the order in which keys were first inserted,
// as Python dicts do. Entries live in a list (stable addresses, order kept on erase) and a
// hash index of list positions finds them by key.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/error.h"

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

  iterator find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : *it;
  }
  const_iterator find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.cend() : const_iterator(*it);
  }
  bool contains(const K& key) const { return index_.find(key) != index_.end(); }
  size_t count(const K& key) const { return contains(key) ? 1 : 0; }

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
    auto it = index_.find(key);
    if (it == index_.end()) return 0;
    iterator pos = *it;
    index_.erase(it);
    entries_.erase(pos);
    return 1;
  }
  iterator erase(const_iterator pos) {
    index_.erase(index_.find(pos->first));
    return entries_.erase(pos);
  }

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
  // The index holds list positions and looks them up by key (heterogeneous lookup).
  struct IndexHash {
    using is_transparent = void;
    size_t operator()(const iterator& it) const { return Hash{}(it->first); }
    size_t operator()(const K& k) const { return Hash{}(k); }
  };
  struct IndexEq {
    using is_transparent = void;
    bool operator()(const iterator& a, const iterator& b) const { return KeyEq{}(a->first, b->first); }
    bool operator()(const K& a, const iterator& b) const { return KeyEq{}(a, b->first); }
    bool operator()(const iterator& a, const K& b) const { return KeyEq{}(a->first, b); }
  };

  template <class KK, class... Args>
  iterator append(KK&& key, Args&&... args) {
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<KK>(key)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    iterator it = std::prev(entries_.end());
    try {
      index_.insert(it);
    } catch (...) {
      entries_.pop_back();
      throw;
    }
    return it;
  }
  void reindex() {
    index_.clear();
    index_.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.insert(it);
  }
  [[noreturn]] static void missing(const K& key) { fail("key {} not found", detail::key_text(key)); }

  std::list<value_type> entries_;
  std::unordered_set<iterator, IndexHash, IndexEq> index_;
};

}  // namespace vexa
