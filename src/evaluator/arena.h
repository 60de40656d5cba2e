// The activation arena of an evaluator: storage for the values of its runs, kept between runs.
//
// A run records, in the order the calling thread makes them, the size of every buffer it
// takes and when each comes back. From that record the arena plans a slab for the buffers
// that come back within the run: an offset each, such that no two alive at the same time
// share bytes. Buffers that outlive their run (results, values a kernel keeps) are recycled
// instead: given back, they wait in a cache by size for the request of a later run that made
// them. Later runs with the same key (feed shapes, requested outputs) take request k from its
// planned place, so repeated runs make no fresh allocations for their values and the slab's
// pages stay mapped.
//
// A request for scratch of some size up to a larger one (take_up_to) is planned after the
// others, in the gap of the slab free while it lives that has the most room for it, and
// later runs grant it, in place, the bytes above it that no buffer alive at the same time is
// planned in, up to the plan's bound: its extent, or, where larger, twice the largest set of
// the run's buffers alive at once less the buffers that outlive the run (a lean arena keeps
// to the extent). Scratch takes the free space of its step, and the slab grows past the
// buffers' extent only as far as the run's storage stays within twice its largest live set.
//
// A plan is a guess about the next run, never trusted: before request k takes its place, the
// arena checks that no buffer still alive in the slab overlaps it. A request that does not
// fit or does not match its plan entry is allocated apart, and a run that did not match is
// planned again. A buffer keeps the arena alive, so results stay valid after the evaluator
// is gone.
//
// Evaluators may share one arena (the one-node sessions of a layer-wise run): each keeps its
// own plans, and the slab serves whichever of them runs; one run at a time uses the arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "support/array.h"
#include "support/page_cache.h"

namespace vexa::session {

struct ArenaStats {
  size_t slab_bytes = 0;    // the current slab's size
  size_t cached_bytes = 0;  // recycled buffers waiting for their next run
  uint64_t served = 0;      // buffers of the last finished run taken from the slab or the cache
  uint64_t apart = 0;       // buffers of the last finished run allocated afresh
  size_t slab_touched_bytes = 0;  // of the slab, the bytes runs reached since it last gave pages back
};

class ActivationArena final : public BufferSource, public std::enable_shared_from_this<ActivationArena> {
 public:
  // `lean_cache`: the recycled buffers cached, with those alive, stay within `lean_bound` times
  // the most bytes of recycled buffers alive at once in the last 32 to 64 runs (the larger ones
  // cached beyond that go back to the system), for runs whose results the caller keeps in
  // changing sets (the values a layer-wise pass holds for the next one); without it the cache
  // alone may hold twice the most alive at once ever. A lean arena also gives back the slab's
  // pages that no run of the last 32 to 64 reached (runs that each reach a different part of
  // it: one-layer sessions in turn).
  // `pages`, when given, serves the buffers allocated apart (and takes them back): the pages
  // of one layer session's values then serve the next session's.
  explicit ActivationArena(bool lean_cache = false, double lean_bound = 1.0,
                           std::shared_ptr<PageCache> pages = nullptr);
  ~ActivationArena() override;
  ActivationArena(const ActivationArena&) = delete;
  ActivationArena& operator=(const ActivationArena&) = delete;

  // One run on the calling thread: while it lives the thread's buffers come from the arena.
  // A run opened while another is open on the arena (another thread, a nested call) uses the
  // heap instead. Only a run marked finished is planned from.
  class Run {
   public:
    Run(ActivationArena& arena, uint64_t key);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    void finished() { finished_ = true; }

   private:
    ActivationArena* arena_ = nullptr;  // null: the run does not use the arena
    bool finished_ = false;
    std::optional<BufferSourceScope> scope_;
  };

  std::byte* take(size_t nbytes, uint64_t& tag) override;
  std::byte* take_up_to(size_t least, size_t most, size_t& granted, uint64_t& tag) override;
  void give_back(std::byte* data, size_t nbytes, uint64_t tag) noexcept override;

  ArenaStats stats() const;
  // Between runs: the slab's pages above the buffers it still holds and the cached recycled
  // buffers go back to the system, for a caller about to hold much else a while (a later
  // run maps them afresh). Nothing while a run is open.
  void give_back_pages();
  // Between runs: the cached recycled buffers beyond those of the sizes, and as many, that the
  // last finished run handed out go back to the system, for a caller that runs the same plan
  // again while values of other sizes that earlier runs handed out die (the values one part
  // of a graph hands to the next, sample by sample): the next run takes only those from the
  // cache. Nothing while a run is open.
  void give_back_cache_beyond_last_run();

 private:
  struct Slab;
  struct Plan;
  struct Request {
    size_t bytes;
    uint32_t start, end;  // event clock; end stays kOpen while the buffer lives
    size_t most;          // what a request up to more may take (else `bytes`)
  };
  static constexpr uint32_t kOpen = UINT32_MAX;

  bool begin(uint64_t key);
  void end(bool finished);
  void replan(Plan& plan);
  size_t reach_bound() const;
  void fit_slab();
  void trim_slab();
  void count_recycled(size_t nbytes);
  size_t cache_limit() const;
  bool cache_holds(size_t nbytes) const;
  void trim_cache();
  Slab* slab_of(const std::byte* p);
  std::byte* fresh(size_t nbytes, uint32_t index, uint64_t& tag, bool recycled);
  std::byte* allocate(size_t nbytes);
  void release(std::byte* data, size_t nbytes) noexcept;

  std::shared_ptr<PageCache> pages_;
  mutable std::mutex mu_;
  std::shared_ptr<Slab> slab_;                  // the current slab
  std::vector<std::shared_ptr<Slab>> retired_;  // earlier slabs that still hold live buffers
  std::unordered_map<uint64_t, std::unique_ptr<Plan>> plans_;
  uint64_t uses_ = 0;  // plan use counter, for dropping the least recently used
  // Recycled buffers given back, by size (with a lean cache: see the constructor). They hold
  // at most twice the most bytes of recycled
  // buffers alive at once: enough for the results of several plans (of several shapes, or of
  // the evaluators sharing the arena), bounded by what the runs hold themselves.
  std::multimap<size_t, std::byte*> cache_;
  size_t cached_bytes_ = 0, recycled_live_ = 0, recycled_peak_ = 0;
  // Of a lean cache, the most bytes of recycled buffers alive at once in this window's runs and
  // the last window's: the cache's bound follows the values the recent runs held.
  size_t window_recycled_ = 0, last_window_recycled_ = 0;
  std::unordered_map<const std::byte*, size_t> larger_;  // recycled buffers served from larger ones: their size
  double cache_bound_ = 2.0;  // times recycled_peak_
  bool lean_cache_ = false;   // plans keep to their extent; the slab gives unused pages back
  // The slab's reach: of the open run, the most of this window's runs and the last window's,
  // and the bytes touched since pages were last given back.
  size_t run_top_ = 0, window_top_ = 0, last_window_top_ = 0, slab_touched_ = 0;
  uint32_t window_runs_ = 0;
  // The open run.
  bool running_ = false;
  uint32_t run_id_ = 0;
  uint32_t clock_ = 0;
  Plan* plan_ = nullptr;
  bool mismatch_ = false;
  std::vector<Request> record_;
  uint64_t served_ = 0, apart_ = 0;
  ArenaStats last_;
};

}  // namespace vexa::session
