// The activation arena of an evaluator: storage for the values of its runs, kept between runs.
//
// A run records, in the order the calling thread makes them, the size of every buffer it
// takes and when each comes back. From that record the arena plans one slab: an offset per
// request such that no two requests alive at the same time share bytes (values returned to
// the caller count as alive for ever, so they get places of their own). Later runs with the
// same key (feed shapes, requested outputs) take request k at its planned offset, so repeated
// runs make no fresh allocations for their values and the slab's pages stay mapped.
//
// A plan is a guess about the next run, never trusted: before request k takes its place, the
// arena checks that no buffer still alive in the slab (a result the caller holds, a value of
// a run that went otherwise) overlaps it. A request that does not fit or does not match its
// plan entry is allocated apart instead, and a run that did not match is planned again.
// A buffer keeps the arena alive, so results stay valid after the evaluator is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/array.h"

namespace vexa::session {

struct ArenaStats {
  size_t slab_bytes = 0;  // the current slab's size
  uint64_t served = 0;    // buffers of the last finished run that took their planned place
  uint64_t apart = 0;     // buffers of the last finished run allocated apart from the slab
};

class ActivationArena final : public BufferSource, public std::enable_shared_from_this<ActivationArena> {
 public:
  ActivationArena();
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
  void give_back(std::byte* data, size_t nbytes, uint64_t tag) noexcept override;

  ArenaStats stats() const;

 private:
  struct Slab;
  struct Plan;
  struct Request {
    size_t bytes;
    uint32_t start, end;  // event clock; end stays kOpen while the buffer lives
  };
  static constexpr uint32_t kOpen = UINT32_MAX;

  bool begin(uint64_t key);
  void end(bool finished);
  void replan(Plan& plan);
  void fit_slab();
  Slab* slab_of(const std::byte* p);

  mutable std::mutex mu_;
  std::shared_ptr<Slab> slab_;                  // the current slab
  std::vector<std::shared_ptr<Slab>> retired_;  // earlier slabs that still hold live buffers
  std::vector<std::unique_ptr<Plan>> plans_;    // by key, most recent last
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
