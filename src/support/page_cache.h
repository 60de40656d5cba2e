// Pages kept for the large buffers of work that drops values and makes others of about their
// sizes in turn: sessions built, run and dropped one after another, each packing its own
// weights and taking its activations afresh. A buffer given back keeps its pages mapped and
// serves a later request (the cached piece that fits best, its tail split off; else the
// largest piece grown in place), so that its pages are not faulted in from the system again.
// The cached pieces and the buffers in use stay within the most bytes the buffers in use held
// at once since the cache was made: the cache keeps no more pages than its buffers reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "support/array.h"

namespace vexa {

class PageCache final : public BufferSource {
 public:
  PageCache() = default;
  ~PageCache() override;
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // A mapping of `nbytes` rounded up to whole pages, for this buffer alone: `reused` set where
  // its pages were cached (they hold the bytes of an earlier buffer), else the system's zeros.
  // Null when the system refuses a mapping.
  std::byte* take_pages(size_t nbytes, bool& reused);
  // The storage of take_pages(nbytes) back, from any thread.
  void give_back(std::byte* data, size_t nbytes, uint64_t tag = 0) noexcept override;
  // take_pages() as a buffer source; bad_alloc where the system refuses.
  std::byte* take(size_t nbytes, uint64_t& tag) override;

  // The cached pages go back to the system; later buffers are cached again.
  void release_cached() noexcept;
  // The same, and every buffer given back from now on goes straight back to the system.
  void close() noexcept;

  struct Stats {
    size_t cached = 0, in_use = 0, most_in_use = 0;
    uint64_t fresh = 0, reused = 0;  // requests served by new pages, by cached ones
  };
  Stats stats() const;

 private:
  void evict_beyond_bound();
  mutable std::mutex mu_;
  std::multimap<size_t, std::byte*> free_;  // cached pieces by size
  Stats stats_;
  bool closed_ = false;
};

// While one lives on a thread, the large buffers made on that thread that no buffer source
// serves (long-lived ones included) take their storage from `cache`; a null cache suspends the
// enclosing scope's.
class PageCacheScope {
 public:
  explicit PageCacheScope(std::shared_ptr<PageCache> cache);
  ~PageCacheScope();
  PageCacheScope(const PageCacheScope&) = delete;
  PageCacheScope& operator=(const PageCacheScope&) = delete;

 private:
  std::shared_ptr<PageCache> previous_;
};

// The cache of the calling thread's innermost PageCacheScope (null without one).
const std::shared_ptr<PageCache>& thread_page_cache();

}  // namespace vexa
