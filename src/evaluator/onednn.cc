#include "evaluator/onednn.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

// The two calls of the OpenMP runtime (libgomp, which oneDNN uses) that set its thread
// count, declared here: clang builds find no omp.h of gcc's.
extern "C" {
int omp_get_max_threads(void);
void omp_set_num_threads(int);
}

namespace vexa::session::fast {

namespace {

std::atomic<bool> g_enabled{true};
std::atomic<int64_t> g_taken{0};
std::atomic<int64_t> g_primitives_made{0};
std::atomic<PlainLayout> g_plain_layout{PlainLayout::by_shape};

// The calling thread's scratch buffer, grown to the largest request.
struct Scratch {
  std::unique_ptr<std::byte[], void (*)(void*)> data{nullptr, std::free};
  size_t size = 0;
  void* get(size_t n) {
    if (n > size) {
      data.reset(static_cast<std::byte*>(std::aligned_alloc(64, (n + 63) / 64 * 64)));
      if (!data) throw std::bad_alloc();
      size = n;
    }
    return data.get();
  }
};

// Merges the small pieces a call's memory objects leave in the calling thread's heap. oneDNN
// makes each memory object with a 64-byte aligned allocation, which glibc's allocator cuts
// out of a larger block; the pieces before and after it, freed, wait in lists of small
// blocks that aligned allocations never take from, and the heap of each thread that runs
// primitives grows by pages that hold little (MobileNetV3-small on 15 threads: 33 kB a
// worker, 24 kB merged; the caller's heap 0.1 MB more). A request above those lists' sizes
// makes the allocator merge them back into free space (other allocators serve it plainly).
void merge_small_pieces() {
  constexpr size_t kAboveSmallLists = 1100;  // glibc: lists up to 1 kB, mapped blocks from 128 kB
  void* volatile p = std::malloc(kAboveSmallLists);
  std::free(p);
}

}  // namespace

bool enabled() { return g_enabled.load(std::memory_order_relaxed); }
void set_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
int64_t taken() { return g_taken.load(std::memory_order_relaxed); }
void note_taken() { g_taken.fetch_add(1, std::memory_order_relaxed); }
int64_t primitives_made() { return g_primitives_made.load(std::memory_order_relaxed); }
void note_primitives_made(int64_t n) { g_primitives_made.fetch_add(n, std::memory_order_relaxed); }
PlainLayout plain_layout() { return g_plain_layout.load(std::memory_order_relaxed); }
void set_plain_layout(PlainLayout mode) { g_plain_layout.store(mode, std::memory_order_relaxed); }

OneThread::OneThread() : previous_(omp_get_max_threads()) {
  if (previous_ != 1) omp_set_num_threads(1);
}
OneThread::~OneThread() {
  if (previous_ != 1) omp_set_num_threads(previous_);
}

const dnnl::engine& engine() {
  static const dnnl::engine e = [] {
    OneThread one;
    return dnnl::engine(dnnl::engine::kind::cpu, 0);
  }();
  return e;
}

dnnl::primitive_attr attributes(const dnnl::post_ops& ops) {
  dnnl::primitive_attr a;
  a.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  a.set_post_ops(ops);
  return a;
}

CallArgs& CallArgs::add(int name, const dnnl_memory_desc_t& md, const void* data) {
  if (n_ == kMax) throw std::length_error("a oneDNN call takes more arguments than CallArgs holds");
  args_[n_++] = {name, &md, const_cast<void*>(data)};
  return *this;
}

// The calling thread's stream and the arguments of its call, kept off the stack: a worker's
// deepest frames are those of a call into oneDNN (a 1x1 convolution), and the arguments
// took its stack a page further (MobileNetV3-small on 15 threads: 12 kB of stack a worker,
// 8 kB without them).
struct ThreadCall {
  dnnl::stream stream{engine()};
  dnnl_exec_arg_t args[CallArgs::kMax + 1] = {};
  int count = 0;
  void release() {
    for (int i = 0; i < count; ++i) dnnl_memory_destroy(std::exchange(args[i].memory, nullptr));
    count = 0;
  }
};

void execute(const dnnl::primitive& p, const dnnl_memory_desc_t& scratch, const CallArgs& args) {
  thread_local Scratch buffer;
  thread_local std::unique_ptr<ThreadCall> call;
  OneThread one;
  if (!call) call = std::make_unique<ThreadCall>();
  ThreadCall& c = *call;
  struct Release {
    ThreadCall& c;
    ~Release() { c.release(); }
  } made{c};
  auto add = [&c](int name, const dnnl_memory_desc_t& md, void* data) {
    dnnl_exec_arg_t& a = c.args[c.count];
    dnnl::error::wrap_c_api(dnnl_memory_create(&a.memory, &md, engine().get(), data),
                            "could not create a memory object");
    a.arg = name;
    ++c.count;
  };
  for (const CallArgs::Arg& a : args) add(a.name, *a.md, a.data);
  if (const size_t n = dnnl_memory_desc_get_size(&scratch)) add(DNNL_ARG_SCRATCHPAD, scratch, buffer.get(n));
  const dnnl_status_t status = dnnl_primitive_execute(p.get(), c.stream.get(), c.count, c.args);
  c.release();
  merge_small_pieces();
  dnnl::error::wrap_c_api(status, "could not execute a primitive");
}

const dnnl_memory_desc_t& primitive_md(const dnnl::primitive& p, dnnl_query_t what, int index) {
  const_dnnl_primitive_desc_t pd = nullptr;
  dnnl::error::wrap_c_api(dnnl_primitive_get_primitive_desc(p.get(), &pd), "could not query a primitive");
  const dnnl_memory_desc_t* md = dnnl_primitive_desc_query_md(pd, what, index);
  if (!md) throw std::logic_error("a primitive has no layout for the argument asked for");
  return *md;
}

dnnl::memory::dims dims_of(const std::vector<int64_t>& v) { return dnnl::memory::dims(v.begin(), v.end()); }

Array reorder(const dnnl::memory::desc& from, const void* src, const dnnl::memory::desc& to) {
  Array out = Array::uninitialized(DType::uint8, {static_cast<int64_t>(std::max<size_t>(to.get_size(), 1))});
  reorder_into(from, src, to, out.mutable_raw());
  return out;
}

void reorder_into(const dnnl::memory::desc& from, const void* src, const dnnl::memory::desc& to, void* dst) {
  OneThread one;
  const auto pd = dnnl::reorder::primitive_desc(engine(), from, engine(), to, attributes());
  execute(dnnl::reorder(pd), pd.scratchpad_desc(), CallArgs().add(DNNL_ARG_FROM, from, src).add(DNNL_ARG_TO, to, dst));
}

std::vector<std::pair<int64_t, int64_t>> row_ranges(int64_t rows, int64_t row_work, int64_t threads,
                                                    int64_t item_work) {
  const int64_t ranges = std::clamp<int64_t>(std::min(threads, rows * row_work / std::max<int64_t>(item_work, 1)), 1,
                                             std::max<int64_t>(rows, 1));
  const int64_t per = (rows + ranges - 1) / ranges;
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t r = 0; r < rows; r += per) out.emplace_back(r, std::min(rows, r + per));
  return out;
}

bool optimised(const char* impl_info) { return impl_info && std::strncmp(impl_info, "ref", 3) != 0; }

}  // namespace vexa::session::fast
