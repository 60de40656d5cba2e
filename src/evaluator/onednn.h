// oneDNN underneath the fast kernels. Primitives run single-threaded on the calling thread
// (oneDNN's own OpenMP team is never started): the evaluator's pool splits the work into
// sub-problems, one primitive call each. Scratch memory is the caller thread's own, so one
// primitive may run on several threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "evaluator/kernel.h"
#include "support/array.h"

namespace vexa::session::fast {

// Whether kernels take their fast paths (on by default). Tests turn them off to compare a
// fast path with the reference kernel on the same case.
bool enabled();
void set_enabled(bool on);
// Nodes computed on a fast path so far in the process (tests check a case reached it).
int64_t taken();
void note_taken();
// Primitives the fast kernels' plans made so far in the process (tests check how many a
// plan holds).
int64_t primitives_made();
void note_primitives_made(int64_t n);

// Whether convolutions and poolings take the plain-layout kernels (which read and write
// plain values without channels-last copies): by their shape, where those are the faster form
// by measurement; never; or on every shape they run. Tests and benchmarks compare the forms.
enum class PlainLayout { by_shape, never, always };
PlainLayout plain_layout();
void set_plain_layout(PlainLayout mode);

const dnnl::engine& engine();

// Holds oneDNN to one thread on the calling thread for its lifetime (creation and
// execution of primitives alike); the thread's previous OpenMP setting comes back after.
class OneThread {
 public:
  OneThread();
  ~OneThread();
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

 private:
  int previous_;
};

// Attributes every fast primitive is created with: scratch memory handed in at execution.
dnnl::primitive_attr attributes(const dnnl::post_ops& ops = dnnl::post_ops());

// The arguments of one call: oneDNN's name for each, its layout and the caller's data (kept
// alive by the caller), at most kMax of them (the kernels pass four at most; it sits in the
// frames of the workers' deepest calls).
class CallArgs {
 public:
  static constexpr size_t kMax = 4;
  struct Arg {
    int name = 0;
    const dnnl_memory_desc_t* md = nullptr;
    void* data = nullptr;
  };
  CallArgs& add(int name, const dnnl::memory::desc& md, const void* data) { return add(name, md.data, data); }
  CallArgs& add(int name, const dnnl_memory_desc_t& md, const void* data);
  const Arg* begin() const { return args_; }
  const Arg* end() const { return args_ + n_; }

 private:
  Arg args_[kMax];
  size_t n_ = 0;
};

// Executes `p` (created from a primitive descriptor with attributes()) on the calling
// thread, the scratch argument added here. The call goes through oneDNN's C interface and
// makes no argument map or shared handles of its own: it runs on the pool's workers, where
// every allocation grows the thread's own heap.
void execute(const dnnl::primitive& p, const dnnl_memory_desc_t& scratch, const CallArgs& args);
inline void execute(const dnnl::primitive& p, const dnnl::memory::desc& scratch, const CallArgs& args) {
  execute(p, scratch.data, args);
}

// The layout `p` was made for of one of its arguments (a source, destination, weights or
// scratch query with its index), as its primitive descriptor holds it: valid while `p` lives,
// so that a plan of many primitives keeps no copies of these large descriptions.
const dnnl_memory_desc_t& primitive_md(const dnnl::primitive& p, dnnl_query_t what, int index = 0);

dnnl::memory::dims dims_of(const std::vector<int64_t>& v);

// nwc, nhwc or ndhwc for nd spatial axes.
inline dnnl::memory::format_tag channels_last_tag(size_t nd) {
  using Tag = dnnl::memory::format_tag;
  return nd == 1 ? Tag::nwc : nd == 2 ? Tag::nhwc : Tag::ndhwc;
}

// `src` (described by `from`) reordered into a new buffer laid out as `to`.
Array reorder(const dnnl::memory::desc& from, const void* src, const dnnl::memory::desc& to);
// The same into a buffer the caller owns.
void reorder_into(const dnnl::memory::desc& from, const void* src, const dnnl::memory::desc& to, void* dst);

// Whether a primitive descriptor found an optimised implementation (not oneDNN's
// reference loops, which the evaluator's own reference kernels serve better).
bool optimised(const char* impl_info);

// Row ranges [begin, end) of `rows` rows of `row_work` units each for `threads` threads:
// one range when the work is below `min_work` or one thread runs, else about two per thread.
std::vector<std::pair<int64_t, int64_t>> row_ranges(int64_t rows, int64_t row_work, int64_t threads, int64_t min_work);

// The plans a fast kernel made for its node (one per input shape, thread count, ...), kept in
// the node's cache, most recent last.
template <class Plan>
struct Plans : NodeState {
  std::vector<std::shared_ptr<const Plan>> list;
};

// Every kind of plan kept for one node: a node may try more than one fast kernel (a kernel
// that declines leaves its plan for the next), and the kinds do not evict each other.
struct PlanKinds : NodeState {
  std::vector<std::shared_ptr<NodeState>> kinds;
};

// The node's plans of one kind, made when `create` is set (nullptr otherwise when none).
template <class Plan>
Plans<Plan>* plans_of(NodeCache& cache, bool create) {
  auto* kinds = dynamic_cast<PlanKinds*>(cache.state.get());
  if (!kinds) {
    if (!create) return nullptr;
    cache.state = std::make_shared<PlanKinds>();
    kinds = static_cast<PlanKinds*>(cache.state.get());
  }
  for (const std::shared_ptr<NodeState>& k : kinds->kinds)
    if (auto* p = dynamic_cast<Plans<Plan>*>(k.get())) return p;
  if (!create) return nullptr;
  kinds->kinds.push_back(std::make_shared<Plans<Plan>>());
  return static_cast<Plans<Plan>*>(kinds->kinds.back().get());
}

// The node's kept plan for which match(plan) holds, else make() (a shared_ptr<const Plan>,
// nullptr when the node is outside the fast path) kept for next time.
template <class Plan, class Match, class Make>
std::shared_ptr<const Plan> node_plan(const KernelContext& ctx, Match&& match, Make&& make) {
  constexpr size_t kKept = 4;
  NodeCache* cache = ctx.cache();
  if (cache) {
    std::lock_guard<std::mutex> lock(cache->mu);
    if (Plans<Plan>* st = plans_of<Plan>(*cache, false))
      for (const auto& p : st->list)
        if (match(*p)) return p;
  }
  std::shared_ptr<const Plan> plan = make();
  if (plan && cache) {
    std::lock_guard<std::mutex> lock(cache->mu);
    Plans<Plan>* st = plans_of<Plan>(*cache, true);
    st->list.push_back(plan);
    if (st->list.size() > kKept) st->list.erase(st->list.begin());
  }
  return plan;
}

}  // namespace vexa::session::fast
