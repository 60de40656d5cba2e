// vexa_onnx_check [--memory-limit BYTES] [--time-limit SECONDS] [--custom] MODEL...: runs on
// each ONNX model file what the toolkit runs of ONNX's library on a model it reads (its
// shape inference as the graph runs it, the checker, the strict shape inference with type
// checks), so that a crash, a hang or a runaway allocation of the library ends this process
// and not the caller's (guarded_check.h starts it and reads its report).
//
// Report on stdout, one line each: "done" at the end. A child that ends early (a crash, the
// memory limit, the time limit) writes first where it was: "model\t<i>", "stage\t<stage>",
// "enter\t<node>" for each node whose inference was running, outermost first (when none
// was, the node last inferred followed by "leave"), then "memory" or "timeout". The library's
// own errors are no failure: the caller reports them as before.
// Exit status: 0 done, 2 usage or an unreadable model (message on stderr), 3 out of memory,
// 4 out of time; the signal of a crash.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>
// After ONNX's headers: its parser names an enumerator as this header's MAP_TYPE macro.
#include <sys/mman.h>

#include "support/files.h"
#include "support/running_clock.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/model_graph/shape_inference.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_CHECK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VEXA_CHECK_ASAN 1
#endif
#ifdef VEXA_CHECK_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace vexa {
namespace {

void write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the caller is gone: nothing to report to
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Where the check is, for the report of an early end. Only the check's thread writes it,
// before and after each node's inference; a signal handler on that thread reads it. The
// texts it points at stay unchanged while a stage runs.
struct Where {
  static constexpr int kDepth = 256;
  volatile sig_atomic_t model = 0;
  const char* volatile stage = nullptr;
  const std::string* volatile running[kDepth] = {};
  volatile sig_atomic_t depth = 0;  // entries of `running` in use (more when nested deeper)
  const std::string* volatile last = nullptr;
};
Where where;

void enter(const std::string* node) {
  const int d = where.depth;
  if (d < Where::kDepth) where.running[d] = node;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  where.depth = d + 1;
  where.last = node;
}

void leave() { where.depth = where.depth - 1; }

void start_stage(const char* stage) {
  where.stage = stage;
  where.depth = 0;
  where.last = nullptr;
}

// The report of an early end, then `tail`; async-signal-safe (fixed buffer, write(2)).
void report_where(const char* tail) {
  static char buf[1 << 16];
  size_t n = 0;
  const auto put = [&](const char* p, size_t len) {
    for (size_t i = 0; i < len && n < sizeof buf; ++i) buf[n++] = p[i];
  };
  const auto put_text = [&](const char* p) { put(p, std::strlen(p)); };
  const auto put_line = [&](const char* key, const std::string* text) {
    put_text(key);
    put_text("\t");
    put(text->data(), text->size());
    put_text("\n");
  };
  char digits[24];
  int k = 0;
  for (unsigned v = static_cast<unsigned>(where.model); k == 0 || v > 0; v /= 10) digits[k++] = '0' + v % 10;
  put_text("model\t");
  while (k > 0) put(&digits[--k], 1);
  put_text("\n");
  if (const char* stage = where.stage) {
    put_text("stage\t");
    put_text(stage);
    put_text("\n");
  }
  const int depth = std::min(static_cast<int>(where.depth), Where::kDepth);
  for (int i = 0; i < depth; ++i)
    if (const std::string* node = where.running[i]) put_line("enter", node);
  if (depth == 0)
    if (const std::string* last = where.last) {
      put_line("enter", last);
      put_text("leave\n");
    }
  put_text(tail);
  write_all(std::string_view(buf, n));
}

// Called when an allocation fails: at the address-space limit the library would otherwise
// turn the failure into one of its inference errors or take the process down later.
void out_of_memory() {
  report_where("memory\n");
  ::_exit(kOnnxCheckOutOfMemory);
}

extern "C" void out_of_time(int) {
  report_where("timeout\n");
  ::_exit(kOnnxCheckOutOfTime);
}

// A crash: the report, then the signal's own action, so that the caller sees the signal.
extern "C" void crashed(int sig) {
  report_where("");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The handlers of an early end, on a stack of their own (a crash may be a stack overflow),
// and the alarm at the time limit.
void on_early_end(double seconds) {
  static char alt_stack[1 << 16];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = crashed;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGFPE, SIGBUS, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  std::set_new_handler(out_of_memory);
#ifdef VEXA_CHECK_ASAN
  // The sanitiser ends the process itself at its RSS limit (its stand-in for the address
  // space's): the report first.
  __sanitizer_set_death_callback([] { report_where(""); });
#endif
  if (seconds > 0) {
    sa.sa_handler = out_of_time;
    ::sigaction(SIGALRM, &sa, nullptr);
    // The limit counts the time this process runs: stopped or frozen (with its caller, say),
    // it is owed the time. At the limit the alarm goes to this thread, which the report reads.
    RunningClock::signal_at(RunningClock::now() + std::chrono::duration_cast<RunningClock::duration>(
                                                      std::chrono::duration<double>(seconds)),
                            SIGALRM);
  }
}

// The nodes of every graph level: each node carries the attribute kNodeMark with its index
// here, which the wrapped inference functions read back.
class NodeTable {
 public:
  void mark(onnx::GraphProto& g, const std::string& outer) {
    for (int i = 0; i < g.node_size(); ++i) {
      onnx::NodeProto& n = *g.mutable_node(i);
      const std::string where = fmt_node(n, i, outer);
      auto* a = n.add_attribute();
      a->set_name(kNodeMark);
      a->set_type(onnx::AttributeProto::INT);
      a->set_i(static_cast<int64_t>(texts_.size()));
      texts_.push_back(where);
      for (auto& attr : *n.mutable_attribute()) {
        const std::string body = "the graph '" + attr.name() + "' of " + where;
        if (attr.has_g()) mark(*attr.mutable_g(), body);
        for (auto& sub : *attr.mutable_graphs()) mark(sub, body);
      }
    }
  }
  const std::string* text(int64_t i) const {
    return i >= 0 && static_cast<size_t>(i) < texts_.size() ? &texts_[static_cast<size_t>(i)] : nullptr;
  }
  void clear() { texts_.clear(); }

 private:
  static std::string fmt_node(const onnx::NodeProto& n, int i, const std::string& outer) {
    std::string s = n.op_type() + "('" + n.name() + "') (node " + std::to_string(i);
    if (!outer.empty()) s += " of " + outer;
    return s + ")";
  }
  std::vector<std::string> texts_;
};

NodeTable& nodes() {
  static NodeTable t;
  return t;
}

// Marks the nodes of `g` afresh; what the report pointed at goes first.
void mark_nodes(onnx::GraphProto& g) {
  where.depth = 0;
  where.last = nullptr;
  nodes().clear();
  nodes().mark(g, "");
}

// Wraps the inference function of every schema that has one: it notes the node before and
// after the library's function runs.
void trace_library_inference() {
  std::unordered_set<const onnx::OpSchema*> seen;
  for (const onnx::OpSchema& copy : onnx::OpSchemaRegistry::get_all_schemas_with_history()) {
    const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(copy.Name(), copy.SinceVersion(), copy.domain());
    if (!schema || !seen.insert(schema).second || !schema->has_type_and_shape_inference_function()) continue;
    auto unmarked = std::make_shared<const std::string>(schema->Name() + " (a node of a function body)");
    const_cast<onnx::OpSchema*>(schema)->TypeAndShapeInferenceFunction(
        [inner = schema->GetTypeAndShapeInferenceFunction(), unmarked](onnx::InferenceContext& ctx) {
          const onnx::AttributeProto* mark = ctx.getAttribute(kNodeMark);
          const std::string* text = mark ? nodes().text(mark->i()) : nullptr;
          enter(text ? text : unmarked.get());
          struct Leave {
            ~Leave() { leave(); }  // also when the function fails the node
          } left;
          inner(ctx);
        });
  }
}

// Calls f on `g` and every sub-graph below it, in one fixed order.
template <class F>
void for_each_graph(onnx::GraphProto& g, const F& f) {
  f(g);
  for (auto& n : *g.mutable_node())
    for (auto& a : *n.mutable_attribute()) {
      if (a.has_g()) for_each_graph(*a.mutable_g(), f);
      for (auto& sub : *a.mutable_graphs()) for_each_graph(sub, f);
    }
}

// Takes the marks off again, at every graph level.
void unmark(onnx::GraphProto& g) {
  for_each_graph(g, [](onnx::GraphProto& x) {
    for (auto& n : *x.mutable_node())
      if (n.attribute_size() > 0 && n.attribute(n.attribute_size() - 1).name() == kNodeMark)
        n.mutable_attribute()->RemoveLast();
  });
}

// What the inference writes, at every graph level: the value infos and the interface types.
// Saved before a stage and put back after it, the next stage takes the model as read.
class HeldTypes {
 public:
  explicit HeldTypes(onnx::GraphProto& g) {
    for_each_graph(g, [&](onnx::GraphProto& x) { saved_.push_back({x.value_info(), x.input(), x.output()}); });
  }
  void restore(onnx::GraphProto& g) {
    size_t i = 0;
    for_each_graph(g, [&](onnx::GraphProto& x) {
      auto& s = saved_.at(i++);
      *x.mutable_value_info() = s[0];
      *x.mutable_input() = s[1];
      *x.mutable_output() = s[2];
    });
  }

 private:
  std::vector<std::array<google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>, 3>> saved_;
};

// The graph's own inference (IRGraph::infer_shapes), its nodes marked.
void graph_inference(onnx::ModelProto& model) {
  mark_nodes(*model.mutable_graph());
  onnx_infer_shapes_retrying(model);
  unmark(*model.mutable_graph());
}

// The model file without the large weights' data: the message's other bytes, read from the
// file, and in place of each weight's data a few bytes that stand in for it (weight_stand_in).
// The inference sees no weight's values either way: they do not hold the tensor's elements, as
// the parent's weights held apart hold none. The child then holds no copy of the weights
// beside the parent's.
bool parse_apart(const std::string& path, onnx::ModelProto& model) {
  const InputFile file(path, "the model");
  ApartData spans;
  const std::optional<std::string> bytes = model_bytes_apart(file, kApartBytes, spans, /*read_data=*/false);
  if (!bytes) return false;
  if (!model.ParseFromString(*bytes)) throw std::runtime_error("'" + path + "' is not an ONNX model");
  auto& inits = *model.mutable_graph()->mutable_initializer();
  for (const ApartTensor& s : spans) {
    if (s.index < 0 || s.index >= inits.size()) throw std::runtime_error("'" + path + "' is not an ONNX model");
    inits.Mutable(static_cast<int>(s.index))->set_raw_data(weight_stand_in(s.size));
  }
  return true;
}

// The model file: apart from its weights' data where its wire form allows, else parsed from
// its mapping (no copy of its bytes beside the message's).
void parse_file(const std::string& path, onnx::ModelProto& model) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open '" + path + "': " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > std::numeric_limits<int>::max()) {
    ::close(fd);
    throw std::runtime_error("'" + path + "' is no regular file of at most 2 GB");
  }
  bool parsed = false;
  try {
    parsed = parse_apart(path, model);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (parsed) {
    ::close(fd);
    return;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* data = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (data == MAP_FAILED) throw std::runtime_error("cannot map '" + path + "': " + std::strerror(errno));
  parsed = model.ParseFromArray(data, static_cast<int>(size));
  if (data) ::munmap(data, size);
  if (!parsed) throw std::runtime_error("'" + path + "' is not an ONNX model");
}

// The stages on one model, each on the model as read: the graph's inference, then (for a
// custom operator) its inference with the main graph's domains cleared, the checker on the
// inferred model, the strict inference with type checks.
void check(const std::string& path, bool custom) {
  onnx::ModelProto model;
  parse_file(path, model);
  onnx::GraphProto& g = *model.mutable_graph();
  HeldTypes read(g);

  start_stage(kStageInference);
  graph_inference(model);
  start_stage(kStageChecker);
  try {
    run_checker(model);
  } catch (const std::exception&) {
  }
  read.restore(g);

  if (custom) {
    start_stage(kStageInference);
    std::vector<std::string> domains;
    for (auto& n : *g.mutable_node()) {
      domains.push_back(n.domain());
      n.clear_domain();
    }
    graph_inference(model);
    read.restore(g);
    for (int i = 0; i < g.node_size(); ++i) g.mutable_node(i)->set_domain(domains[static_cast<size_t>(i)]);
  }

  start_stage(kStageStrict);
  mark_nodes(g);
  try {
    check_raw_data(g);
    onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(),
                                       onnx::ShapeInferenceOptions(true, 1, false));
  } catch (const std::exception&) {
  }
}

int run(int argc, char** argv) {
  uint64_t memory = 0;
  double seconds = 0;
  bool custom = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--memory-limit" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      memory = std::strtoull(argv[++i], &end, 10);
      if (errno != 0 || !end || *end) throw std::invalid_argument("bad --memory-limit");
    } else if (a == "--time-limit" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      seconds = std::strtod(argv[++i], &end);
      if (errno != 0 || !end || *end || !(seconds >= 0)) throw std::invalid_argument("bad --time-limit");
    } else if (a == "--custom") {
      custom = true;
    } else {
      paths.emplace_back(a);
    }
  }
  if (paths.empty())
    throw std::invalid_argument(
        "usage: vexa_onnx_check [--memory-limit BYTES] [--time-limit SECONDS] [--custom] MODEL...");

  // A crash leaves no core file behind.
  ::prctl(PR_SET_DUMPABLE, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
#ifndef VEXA_CHECK_ASAN  // the sanitiser reserves its shadow memory in the address space
  if (memory > 0) {
    // Within the limit in force for the caller's process already (a lower one stays).
    rlimit as{};
    if (::getrlimit(RLIMIT_AS, &as) != 0) as.rlim_cur = RLIM_INFINITY;
    if (as.rlim_cur != RLIM_INFINITY && as.rlim_cur < memory) memory = as.rlim_cur;
    as = {memory, memory};
    if (::setrlimit(RLIMIT_AS, &as) != 0)
      throw std::runtime_error(std::string("cannot limit the address space: ") + std::strerror(errno));
  }
#endif
  on_early_end(seconds);

  guard_library_inference();
  trace_library_inference();
  for (size_t i = 0; i < paths.size(); ++i) {
    where.model = static_cast<sig_atomic_t>(i);
    start_stage(nullptr);
    check(paths[i], custom);
  }
  write_all("done\n");
  return 0;
}

}  // namespace
}  // namespace vexa

int main(int argc, char** argv) {
  int status = 0;
  try {
    status = vexa::run(argc, argv);
  } catch (const std::bad_alloc&) {
    vexa::out_of_memory();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexa_onnx_check: %s\n", e.what());
    status = vexa::kOnnxCheckUnusable;
  }
  std::fflush(stderr);
  // No exit handlers: the library's static state is not torn down for nothing.
  ::_exit(status);
}
