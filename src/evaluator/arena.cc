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
  };
  std::vector<Entry> entries;  // per request of a run, in order
  size_t extent = 0;           // bytes of slab the plan needs
  int replans = 0;
  uint64_t used = 0;
};

ActivationArena::ActivationArena(bool lean_cache, double lean_bound) : cache_bound_(lean_cache ? lean_bound : 2.0) {}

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
}

std::byte* ActivationArena::allocate(size_t nbytes) {
  void* p = nbytes >= kMapApart ? map_bytes(nbytes) : std::aligned_alloc(kAlign, nbytes);
  if (!p) throw std::bad_alloc();
  return static_cast<std::byte*>(p);
}

void ActivationArena::release(std::byte* data, size_t nbytes) noexcept {
  if (nbytes >= kMapApart)
    munmap(data, nbytes);
  else
    std::free(data);
}

// Request `index` of the open run, allocated afresh.
std::byte* ActivationArena::fresh(size_t nbytes, uint32_t index, uint64_t& tag, bool recycled) {
  std::byte* p = allocate(nbytes);
  tag = make_tag(recycled ? kRecycled : kApart, run_id_, index);
  ++apart_;
  if (recycled) recycled_peak_ = std::max(recycled_peak_, recycled_live_ += nbytes);
  return p;
}

std::byte* ActivationArena::take(size_t nbytes, uint64_t& tag) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_ || record_.size() >= kOpen) {
    // Made by a thread that holds the scope of a run that ended, or beyond what a record
    // holds: allocated apart, not recorded.
    std::byte* p = allocate(nbytes);
    tag = make_tag(kApart, 0, kOpen);
    return p;
  }
  const auto index = static_cast<uint32_t>(record_.size());
  record_.push_back(Request{nbytes, clock_++, kOpen});
  if (index >= plan_->entries.size() || plan_->entries[index].bytes != nbytes) {
    mismatch_ = true;
    return fresh(nbytes, index, tag, false);
  }
  const Plan::Entry& e = plan_->entries[index];
  if (e.recycled) {
    if (auto it = cache_.find(nbytes); it != cache_.end()) {
      std::byte* p = it->second;
      cache_.erase(it);
      cached_bytes_ -= nbytes;
      recycled_peak_ = std::max(recycled_peak_, recycled_live_ += nbytes);
      ++served_;
      tag = make_tag(kRecycled, run_id_, index);
      return p;
    }
    return fresh(nbytes, index, tag, true);
  }
  if (slab_ && slab_->reserve(e.offset, nbytes)) {
    ++served_;
    tag = make_tag(kInSlab, run_id_, index);
    return slab_->base + e.offset;
  }
  return fresh(nbytes, index, tag, false);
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
      recycled_live_ -= nbytes;
      if (static_cast<double>(cached_bytes_ + nbytes) <= cache_bound_ * static_cast<double>(recycled_peak_)) {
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
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return record_[a].bytes > record_[b].bytes; });
  plan.extent = 0;
  std::vector<uint32_t> placed;  // by offset
  std::vector<uint32_t> overlapping;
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
    plan.entries[i].offset = off;
    plan.extent = std::max(plan.extent, off + r.bytes);
    const auto at = std::lower_bound(placed.begin(), placed.end(), off,
                                     [&](uint32_t j, size_t o) { return plan.entries[j].offset < o; });
    placed.insert(at, i);
  }
  fit_slab();
}

// A slab for the plans kept: grown to the largest extent, made anew when it is far larger (a
// first run's plan may hold buffers made once, for the kernels' own state).
void ActivationArena::fit_slab() {
  size_t need = 0;
  for (const auto& [key, p] : plans_) need = std::max(need, p->extent);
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
}

ArenaStats ActivationArena::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  ArenaStats s = last_;
  s.slab_bytes = slab_ ? slab_->size : 0;
  s.cached_bytes = cached_bytes_;
  return s;
}

}  // namespace vexa::session
