#include "evaluator/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace vexa::session {

namespace {

constexpr size_t kAlign = 64;
// Buffers allocated apart from this size up are mapped from the system, so that they leave no
// freed pages in the heap when they go.
constexpr size_t kMapApart = size_t{64} << 10;
// A slab grows in steps of this size.
constexpr size_t kSlabStep = size_t{64} << 10;
// Plans kept per arena (one per key and evaluator), and plans made again per key before it
// is left as it is.
constexpr size_t kMaxPlans = 1024;
// A lean arena gives back the slab's pages above what the runs of the last window used.
constexpr uint32_t kSlabWindow = 32;
constexpr size_t kPage = size_t{4} << 10;
constexpr int kMaxReplans = 8;

enum Kind : uint64_t { kApart = 0, kRecycled = 1, kInSlab = 2 };

uint64_t make_tag(Kind kind, uint32_t run, uint32_t index) {
  return (static_cast<uint64_t>(kind) << 62) | (static_cast<uint64_t>(run & 0x3fffffffu) << 32) | index;
}
Kind tag_kind(uint64_t tag) { return static_cast<Kind>(tag >> 62); }
uint32_t tag_run(uint64_t tag) { return static_cast<uint32_t>(tag >> 32) & 0x3fffffffu; }
uint32_t tag_index(uint64_t tag) { return static_cast<uint32_t>(tag); }

void* map_bytes(size_t nbytes) {
  void* p = mmap(nullptr, nbytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

struct ActivationArena::Slab {
  std::byte* base = nullptr;
  size_t size = 0;
  std::vector<std::pair<size_t, size_t>> live;  // [begin, end) of the buffers it holds, by offset

  explicit Slab(size_t n) : size(n) {
    base = static_cast<std::byte*>(map_bytes(n));
    if (!base) throw std::bad_alloc();
  }
  ~Slab() { munmap(base, size); }
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;

  bool contains(const std::byte* p) const { return p >= base && p < base + size; }
  // Marks [off, off + n) taken when no live buffer overlaps it.
  bool reserve(size_t off, size_t n) {
    if (off > size || n > size - off) return false;
    auto it = std::lower_bound(live.begin(), live.end(), std::pair<size_t, size_t>{off, 0});
    if (it != live.end() && it->first < off + n) return false;
    if (it != live.begin() && std::prev(it)->second > off) return false;
    live.insert(it, {off, off + n});
    return true;
  }
  void release(size_t off) {
    auto it = std::lower_bound(live.begin(), live.end(), std::pair<size_t, size_t>{off, 0});
    if (it != live.end() && it->first == off) live.erase(it);
  }
};

struct ActivationArena::Plan {
  struct Entry {
    size_t bytes = 0;
    size_t offset = 0;
    bool recycled = false;  // outlives its run: taken from the cache, not the slab
    size_t room = 0;        // bytes from offset free while it lives, for a request up to more
  };
  std::vector<Entry> entries;  // per request of a run, in order
  size_t extent = 0;           // bytes of slab the plan's requests need at their least
  size_t reach = 0;            // bytes of slab the plan needs with what it grants
  int replans = 0;
  uint64_t used = 0;
};

ActivationArena::ActivationArena(bool lean_cache, double lean_bound, std::shared_ptr<PageCache> pages)
    : pages_(std::move(pages)), cache_bound_(lean_cache ? lean_bound : 2.0), lean_cache_(lean_cache) {}

ActivationArena::~ActivationArena() {
  for (const auto& [bytes, p] : cache_) release(p, bytes);
}

ActivationArena::Run::Run(ActivationArena& arena, uint64_t key) {
  if (arena.begin(key)) {
    arena_ = &arena;
    scope_.emplace(arena.shared_from_this());
  } else {
    scope_.emplace(nullptr);  // neither this arena nor an enclosing run's
  }
}

ActivationArena::Run::~Run() {
  scope_.reset();
  if (arena_) arena_->end(finished_);
}

bool ActivationArena::begin(uint64_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return false;
  running_ = true;
  ++run_id_;
  clock_ = 0;
  mismatch_ = false;
  served_ = apart_ = 0;
  run_top_ = 0;
  record_.clear();
  auto it = plans_.find(key);
  if (it == plans_.end()) {
    if (plans_.size() >= kMaxPlans)
      plans_.erase(std::min_element(plans_.begin(), plans_.end(),
                                    [](const auto& a, const auto& b) { return a.second->used < b.second->used; }));
    it = plans_.emplace(key, std::make_unique<Plan>()).first;
    mismatch_ = true;
  }
  plan_ = it->second.get();
  plan_->used = ++uses_;
  return true;
}

void ActivationArena::end(bool finished) {
  std::lock_guard<std::mutex> lock(mu_);
  running_ = false;
  last_ = ArenaStats{slab_ ? slab_->size : 0, cached_bytes_, served_, apart_};
  if (finished && mismatch_ && plan_->replans < kMaxReplans) replan(*plan_);
  plan_ = nullptr;
  if (lean_cache_) trim_slab();
}

// The slab's pages above the most any run of this window and the last one reached (and above
// the buffers it still holds) go back to the system; a later run that reaches them again has
// them mapped afresh.
void ActivationArena::trim_slab() {
  window_top_ = std::max(window_top_, run_top_);
  if (++window_runs_ == kSlabWindow) {
    last_window_top_ = window_top_;
    window_top_ = 0;
    window_runs_ = 0;
    last_window_recycled_ = window_recycled_;
    window_recycled_ = recycled_live_;
    trim_cache();
  }
  if (!slab_) return;
  size_t keep = std::max(window_top_, last_window_top_);
  if (!slab_->live.empty()) keep = std::max(keep, slab_->live.back().second);
  keep = (keep + kPage - 1) / kPage * kPage;
  if (slab_touched_ <= keep + kSlabStep) return;
  if (madvise(slab_->base + keep, slab_touched_ - keep, MADV_DONTNEED) == 0) slab_touched_ = keep;
}

void ActivationArena::count_recycled(size_t nbytes) {
  recycled_live_ += nbytes;
  recycled_peak_ = std::max(recycled_peak_, recycled_live_);
  window_recycled_ = std::max(window_recycled_, recycled_live_);
}

size_t ActivationArena::cache_limit() const {
  const size_t most = lean_cache_ ? std::max(window_recycled_, last_window_recycled_) : recycled_peak_;
  return static_cast<size_t>(cache_bound_ * static_cast<double>(most));
}

// Of a lean cache, the recycled buffers alive count against its limit too.
bool ActivationArena::cache_holds(size_t nbytes) const {
  return cached_bytes_ + nbytes + (lean_cache_ ? recycled_live_ : 0) <= cache_limit();
}

// The largest cached buffers go back to the system until the cache is within its limit again.
void ActivationArena::trim_cache() {
  while (!cache_.empty() && !cache_holds(0)) {
    const auto last = std::prev(cache_.end());
    cached_bytes_ -= last->first;
    release(last->second, last->first);
    cache_.erase(last);
  }
}

std::byte* ActivationArena::allocate(size_t nbytes) {
  bool reused = false;
  void* p = nbytes < kMapApart ? std::aligned_alloc(kAlign, nbytes)
            : pages_           ? pages_->take_pages(nbytes, reused)
                               : map_bytes(nbytes);
  if (!p) throw std::bad_alloc();
  return static_cast<std::byte*>(p);
}

void ActivationArena::release(std::byte* data, size_t nbytes) noexcept {
  if (nbytes < kMapApart)
    std::free(data);
  else if (pages_)
    pages_->give_back(data, nbytes);
  else
    munmap(data, nbytes);
}

// Request `index` of the open run, allocated afresh.
std::byte* ActivationArena::fresh(size_t nbytes, uint32_t index, uint64_t& tag, bool recycled) {
  std::byte* p = allocate(nbytes);
  tag = make_tag(recycled ? kRecycled : kApart, run_id_, index);
  ++apart_;
  if (recycled) {
    count_recycled(nbytes);
    // A buffer the cache had none for: a lean cache makes room for it.
    if (lean_cache_) trim_cache();
  }
  return p;
}

std::byte* ActivationArena::take(size_t nbytes, uint64_t& tag) {
  size_t granted = nbytes;
  return take_up_to(nbytes, nbytes, granted, tag);
}

std::byte* ActivationArena::take_up_to(size_t least, size_t most, size_t& granted, uint64_t& tag) {
  std::lock_guard<std::mutex> lock(mu_);
  granted = least;
  if (!running_ || record_.size() >= kOpen) {
    // Made by a thread that holds the scope of a run that ended, or beyond what a record
    // holds: allocated apart, not recorded.
    std::byte* p = allocate(least);
    tag = make_tag(kApart, 0, kOpen);
    return p;
  }
  const auto index = static_cast<uint32_t>(record_.size());
  record_.push_back(Request{least, clock_++, kOpen, most});
  // A lean cache serves the smallest buffer that holds the request; the others only one of
  // its size.
  auto cached = [&]() -> std::byte* {
    auto it = lean_cache_ ? cache_.lower_bound(least) : cache_.find(least);
    if (it == cache_.end()) return nullptr;
    const size_t bytes = it->first;
    std::byte* p = it->second;
    if (bytes != least) larger_.emplace(p, bytes);
    cache_.erase(it);
    cached_bytes_ -= bytes;
    count_recycled(bytes);
    ++served_;
    tag = make_tag(kRecycled, run_id_, index);
    return p;
  };
  if (index >= plan_->entries.size() || plan_->entries[index].bytes != least) {
    mismatch_ = true;
    // Unplanned (a session's first run): a lean cache's buffers, mapped already, before fresh ones.
    if (std::byte* p = lean_cache_ ? cached() : nullptr) return p;
    return fresh(least, index, tag, false);
  }
  const Plan::Entry& e = plan_->entries[index];
  if (e.recycled) {
    if (std::byte* p = cached()) return p;
    return fresh(least, index, tag, true);
  }
  if (slab_) {
    // The most the plan has room for, else the least; the slab's check against the buffers
    // alive now (another plan's, a result held) has the last word.
    const size_t more = std::min(most, e.room) / kAlign * kAlign;
    for (const size_t n : {more, least})
      if (n >= least && slab_->reserve(e.offset, n)) {
        ++served_;
        granted = n;
        run_top_ = std::max(run_top_, e.offset + n);
        slab_touched_ = std::max(slab_touched_, std::min(slab_->size, (e.offset + n + kPage - 1) / kPage * kPage));
        tag = make_tag(kInSlab, run_id_, index);
        return slab_->base + e.offset;
      }
  }
  return fresh(least, index, tag, false);
}

ActivationArena::Slab* ActivationArena::slab_of(const std::byte* p) {
  if (slab_ && slab_->contains(p)) return slab_.get();
  for (const auto& s : retired_)
    if (s->contains(p)) return s.get();
  return nullptr;
}

void ActivationArena::give_back(std::byte* data, size_t nbytes, uint64_t tag) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  switch (tag_kind(tag)) {
    case kInSlab:
      if (Slab* s = slab_of(data)) {
        s->release(static_cast<size_t>(data - s->base));
        if (s != slab_.get() && s->live.empty())
          std::erase_if(retired_, [&](const std::shared_ptr<Slab>& r) { return r.get() == s; });
      }
      break;
    case kRecycled:
      if (const auto it = larger_.find(data); it != larger_.end()) {
        nbytes = it->second;
        larger_.erase(it);
      }
      recycled_live_ -= nbytes;
      if (cache_holds(nbytes)) {
        try {
          cache_.emplace(nbytes, data);
          cached_bytes_ += nbytes;
          break;
        } catch (const std::bad_alloc&) {
        }
      }
      release(data, nbytes);
      break;
    default: release(data, nbytes); break;
  }
  const uint32_t index = tag_index(tag);
  if (running_ && tag_run(tag) == (run_id_ & 0x3fffffffu) && index < record_.size()) record_[index].end = clock_++;
}

// Buffers that outlive the run are recycled. The others get slab places, greedy by size: the
// largest first, each at the lowest offset where it overlaps no buffer placed before it that
// is alive at the same time.
void ActivationArena::replan(Plan& plan) {
  ++plan.replans;
  const size_t n = record_.size();
  std::vector<uint32_t> order;
  plan.entries.assign(n, Plan::Entry{});
  for (uint32_t i = 0; i < n; ++i) {
    plan.entries[i].bytes = record_[i].bytes;
    if (record_[i].end == kOpen)
      plan.entries[i].recycled = true;
    else
      order.push_back(i);
  }
  // Two layouts: every request by size, and the requests up to more after the others, each
  // in the gap with the most room for it, where their least stays within the plan's bound
  // (the first layout's extent, or more where the record allows it). Above the buffers
  // placed, room reaches to the bound.
  auto up_to = [&](uint32_t i) { return record_[i].most > record_[i].bytes; };
  auto by_size = [&](uint32_t a, uint32_t b) { return record_[a].bytes > record_[b].bytes; };
  std::stable_sort(order.begin(), order.end(), by_size);
  std::vector<uint32_t> placed;  // by offset
  std::vector<uint32_t> overlapping;
  size_t bound = 0;
  auto lay_out = [&](bool rooms) {
    plan.extent = 0;
    placed.clear();
    for (uint32_t i : order) {
      const Request& r = record_[i];
      overlapping.clear();
      for (uint32_t j : placed) {
        const Request& q = record_[j];
        if (r.start < q.end && q.start < r.end) overlapping.push_back(j);
      }
      size_t off = 0;
      for (uint32_t j : overlapping) {
        const Plan::Entry& e = plan.entries[j];
        if (off + r.bytes <= e.offset) break;
        off = std::max(off, e.offset + e.bytes);
      }
      if (rooms && up_to(i)) {
        // The gap with the most room, up to its most.
        size_t from = 0, best = 0;
        auto consider = [&](size_t begin, size_t end) {
          if (end >= begin + r.bytes && std::min(end - begin, r.most) > best) {
            best = std::min(end - begin, r.most);
            off = begin;
          }
        };
        for (uint32_t j : overlapping) {
          consider(from, plan.entries[j].offset);
          from = std::max(from, plan.entries[j].offset + plan.entries[j].bytes);
        }
        consider(from, std::max(plan.extent, bound));
      }
      plan.entries[i].offset = off;
      plan.extent = std::max(plan.extent, off + r.bytes);
      const auto at = std::lower_bound(placed.begin(), placed.end(), off,
                                       [&](uint32_t j, size_t o) { return plan.entries[j].offset < o; });
      placed.insert(at, i);
    }
  };
  lay_out(false);
  if (std::any_of(order.begin(), order.end(), up_to)) {
    const std::vector<Plan::Entry> plain = plan.entries;
    const size_t extent = plan.extent;
    bound = lean_cache_ ? extent : std::max(extent, reach_bound());
    std::stable_partition(order.begin(), order.end(), [&](uint32_t i) { return !up_to(i); });
    lay_out(true);
    if (plan.extent > bound) {
      plan.entries = plain;
      plan.extent = extent;
    }
  }
  // Requests up to more: room up to the lowest buffer above them alive at the same time, else
  // up to the bound.
  plan.reach = plan.extent;
  for (uint32_t i : order) {
    if (!up_to(i)) continue;
    const Request& r = record_[i];
    Plan::Entry& e = plan.entries[i];
    size_t top = std::max(plan.extent, bound);
    for (uint32_t j : order) {
      const Request& q = record_[j];
      const size_t at = plan.entries[j].offset;
      if (j != i && r.start < q.end && q.start < r.end && at >= e.offset + e.bytes) top = std::min(top, at);
    }
    e.room = top - e.offset;
    plan.reach = std::max(plan.reach, e.offset + std::min(e.room, r.most) / kAlign * kAlign);
  }
  fit_slab();
}

// The bytes of slab a plan may reach with what it grants to requests up to more: twice the
// largest set of the recorded run's buffers alive at once (requests up to more left out,
// buffers that outlive the run counted from their request on), less those that outlive the
// run, which are held beside the slab. A slab within it keeps a run's storage within twice its
// largest live set.
size_t ActivationArena::reach_bound() const {
  std::vector<std::pair<uint32_t, int64_t>> events;  // (clock, change of the bytes alive)
  size_t outliving = 0;
  for (const Request& r : record_) {
    if (r.most > r.bytes) continue;
    events.emplace_back(r.start, static_cast<int64_t>(r.bytes));
    if (r.end == kOpen)
      outliving += r.bytes;
    else
      events.emplace_back(r.end, -static_cast<int64_t>(r.bytes));
  }
  std::sort(events.begin(), events.end());
  int64_t alive = 0, largest = 0;
  for (const auto& [clock, change] : events) largest = std::max(largest, alive += change);
  const size_t twice = 2 * static_cast<size_t>(largest);
  return twice > outliving ? twice - outliving : 0;
}

// A slab for the plans kept: grown to the largest extent, made anew when it is far larger (a
// first run's plan may hold buffers made once, for the kernels' own state).
void ActivationArena::fit_slab() {
  size_t need = 0;
  for (const auto& [key, p] : plans_) need = std::max(need, p->reach);
  const size_t size = (need + kSlabStep - 1) / kSlabStep * kSlabStep;
  if (slab_ && slab_->size >= size && slab_->size - size <= std::max(size / 4, kSlabStep)) return;
  std::shared_ptr<Slab> fresh;
  try {
    if (size) fresh = std::make_shared<Slab>(size);
  } catch (const std::bad_alloc&) {
    if (slab_ && slab_->size >= size) return;  // keep the larger one
  }
  if (slab_ && !slab_->live.empty()) retired_.push_back(std::move(slab_));
  slab_ = std::move(fresh);  // none when the system refuses: the runs allocate apart
  slab_touched_ = 0;
}

void ActivationArena::give_back_pages() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return;
  while (!cache_.empty()) {
    const auto last = std::prev(cache_.end());
    cached_bytes_ -= last->first;
    release(last->second, last->first);
    cache_.erase(last);
  }
  if (!slab_) return;
  size_t keep = slab_->live.empty() ? 0 : slab_->live.back().second;
  keep = (keep + kPage - 1) / kPage * kPage;
  if (slab_->size > keep && madvise(slab_->base + keep, slab_->size - keep, MADV_DONTNEED) == 0)
    slab_touched_ = std::min(slab_touched_, keep);
}

void ActivationArena::give_back_cache_beyond_last_run() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return;
  std::unordered_map<size_t, size_t> wanted;  // bytes -> buffers of the last run that outlived it
  for (const Request& r : record_)
    if (r.end == kOpen) ++wanted[r.bytes];
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (size_t& w = wanted[it->first]; w > 0) {
      --w;
      ++it;
      continue;
    }
    cached_bytes_ -= it->first;
    release(it->second, it->first);
    it = cache_.erase(it);
  }
}

ArenaStats ActivationArena::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  ArenaStats s = last_;
  s.slab_bytes = slab_ ? slab_->size : 0;
  s.cached_bytes = cached_bytes_;
  s.slab_touched_bytes = slab_touched_;
  return s;
}

}  // namespace vexa::session
