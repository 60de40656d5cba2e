/*
 * Recycles anonymous memory mappings, so that repeated large buffers avoid fresh page faults. A
 * request takes the smallest cached piece that fits, else grows the largest one, else maps new
 * pages; returned pieces go back to the cache until it is closed. Cached and handed-out bytes
 * together are held to the peak ever handed out. A mutex guards the pieces and counters, while a
 * scope object sets the current thread's cache.
 */
#include "support/page_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <new>

namespace vexa {

namespace {

constexpr size_t kPage = 4096;
// A cached piece at least this much larger than a request keeps its tail cached; a smaller
// tail goes back to the system.
constexpr size_t kSplitBytes = size_t{64} << 10;

thread_local std::shared_ptr<PageCache> t_pages;

// Rounds up to whole pages: 1 gives 4096 and 4097 gives 8192. Taking and giving back both round
// this way, so a piece must come back with the size it was requested with.
size_t whole_pages(size_t nbytes) { return (nbytes + kPage - 1) / kPage * kPage; }

}  // namespace

PageCacheScope::PageCacheScope(std::shared_ptr<PageCache> cache) : previous_(std::move(t_pages)) {
  t_pages = std::move(cache);
}
// Scopes on a thread must end in reverse order of creation for the right cache to return.
PageCacheScope::~PageCacheScope() { t_pages = std::move(previous_); }

const std::shared_ptr<PageCache>& thread_page_cache() { return t_pages; }

PageCache::~PageCache() { close(); }

std::byte* PageCache::take(size_t nbytes, uint64_t& tag) {
  tag = 0;
  bool reused = false;
  std::byte* p = take_pages(nbytes, reused);
  if (!p) throw std::bad_alloc();
  return p;
}

std::byte* PageCache::take_pages(size_t nbytes, bool& reused) {
  const size_t len = whole_pages(nbytes);
  std::unique_lock<std::mutex> lock(mu_);
  std::byte* p = nullptr;
  if (const auto it = free_.lower_bound(len); it != free_.end()) {
    const size_t have = it->first;
    p = it->second;
    free_.erase(it);
    stats_.cached -= have;
    // A 100 KiB request served from a 256 KiB piece leaves 156 KiB cached.
    if (const size_t tail = have - len; tail >= kSplitBytes) {
      free_.emplace(tail, p + len);
      stats_.cached += tail;
    } else if (tail > 0) {
      munmap(p + len, tail);
    }
  } else if (!free_.empty()) {
    // The largest piece grown: its pages move along, the rest is mapped afresh.
    const auto last = std::prev(free_.end());
    const size_t have = last->first;
    std::byte* old = last->second;
    free_.erase(last);
    stats_.cached -= have;
    void* q = mremap(old, have, len, MREMAP_MAYMOVE);
    // A failed mremap leaves the old mapping in place, so it is unmapped and the request falls
    // through to a fresh one.
    if (q == MAP_FAILED)
      munmap(old, have);
    else
      p = static_cast<std::byte*>(q);
  }
  reused = p != nullptr;
  if (!p) {
    lock.unlock();  // the system maps without the cache
    void* q = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED) return nullptr;
    p = static_cast<std::byte*>(q);
    lock.lock();
  }
  ++(reused ? stats_.reused : stats_.fresh);
  stats_.in_use += len;
  stats_.most_in_use = std::max(stats_.most_in_use, stats_.in_use);
  // With a peak of 10 MiB, 7 in use and pieces of 1 and 2 cached, taking 3 grows the larger piece;
  // 10 in use plus 1 cached exceeds the peak, so the small piece goes.
  evict_beyond_bound();
  return p;
}

void PageCache::give_back(std::byte* data, size_t nbytes, uint64_t) noexcept {
  const size_t len = whole_pages(nbytes);
  std::lock_guard<std::mutex> lock(mu_);
  stats_.in_use -= len;
  // Pieces still out when the cache closes go straight back to the system.
  if (closed_) {
    munmap(data, len);
    return;
  }
  free_.emplace(len, data);
  stats_.cached += len;
  evict_beyond_bound();
}

// The caller must hold the mutex.
void PageCache::evict_beyond_bound() {
  // The smallest pieces go first: the large ones spare the most faults.
  while (!free_.empty() && stats_.cached + stats_.in_use > stats_.most_in_use) {
    const auto it = free_.begin();
    munmap(it->second, it->first);
    stats_.cached -= it->first;
    free_.erase(it);
  }
}

void PageCache::release_cached() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [len, p] : free_) munmap(p, len);
  free_.clear();
  stats_.cached = 0;
}

void PageCache::close() noexcept {
  release_cached();
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

PageCache::Stats PageCache::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

}  // namespace vexa
