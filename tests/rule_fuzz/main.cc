// rule_fuzz: the differential fuzzer of the rewrite rules. For every row of every rule table
// (and every rule in no table) it generates valid models holding the row's op chain, runs
// them through the engine and checks the result against the original (oracle.h). Run through
// scripts/fuzz-rules.
//
//   rule_fuzz [--minutes N | --models-per-row M] [--seed S] [--row KEY]... [--jobs J] [--out DIR]
//   rule_fuzz --check FILE --row KEY     runs one model file through the oracle (the feed
//                                        shapes and the row's table of the failure's text
//                                        file beside it, if any)
//
// Workers (one per core) take rows from a shared counter; a worker that crashes or runs out
// of time on a model is replaced, and the model it was on is the failure. Each failure is
// reduced (nodes and outputs removed while the same check still fails) and written to
// DIR/failures as an ONNX file with a text file naming the row, the seed and the check.
// DIR/report.md holds the per-row figures. Exit status 1 when a check failed; 2 when --check
// was given a model that is not valid, on which nothing was checked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_time.h"
#include "corpus.h"
#include "gen.h"
#include "oracle.h"
#include "support/thread_pool.h"
#include "vexa/model_graph/shape_inference.h"
#include "vexa/vexa_log/logger.h"

namespace fs = std::filesystem;
using namespace vexa;
using namespace vexa::fuzz;

namespace {

struct Options {
  double minutes = 0;
  int64_t models_per_row = 0;
  uint64_t seed = 1;
  std::vector<std::string> rows;
  int jobs = static_cast<int>(std::thread::hardware_concurrency());
  std::string out = "build/fuzz-rules";
  std::string check_file;
  std::string corpus;
  int64_t mutants_per_case = 0;
  std::optional<std::vector<std::string>> passes;
  std::string known;
  int timeout_s = 30;
  // A timed run's end, set once by the driver: a worker started again after a crash keeps it.
  std::chrono::steady_clock::time_point deadline{};
};

// The models of one unit of work: `generated` from the row's chain, then `mutants` of each
// corpus case of the row (the first of each the case as it stands).
int64_t batch_generated(const Options& o) { return o.models_per_row > 0 ? o.models_per_row : 25; }
int64_t batch_mutants(const Options& o) {
  return o.mutants_per_case > 0 ? o.mutants_per_case : (o.models_per_row > 0 ? 40 : 4);
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
uint64_t hash_str(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
  return h;
}

// A decline reason with names and numbers taken out, so that one condition counts once.
std::string normalise(const std::string& r) {
  static const std::regex quoted("'[^']*'"), numbers("-?[0-9]+(\\.[0-9]+)?(e-?[0-9]+)?"), lists("\\[[^\\]]*\\]");
  std::string s = std::regex_replace(r, quoted, "'_'");
  s = std::regex_replace(s, lists, "[..]");
  s = std::regex_replace(s, numbers, "N");
  for (char& ch : s)
    if (ch == '\t' || ch == '\n') ch = ' ';
  if (s.size() > 150) s = s.substr(0, 150) + "...";
  return s;
}

std::string one_line(std::string s) {
  for (char& ch : s)
    if (ch == '\t' || ch == '\n') ch = ' ';
  return s.size() > 400 ? s.substr(0, 400) + "..." : s;
}

// ---- the shared state of a worker -----------------------------------------------------

constexpr size_t kModelBytes = 8 << 20;
struct Slot {
  std::atomic<int> busy;
  int row;
  int64_t index;
  uint64_t seed;
  int whole_stage;
  int case_index;  // the corpus case mutated, -1: a generated model
  size_t size;
  char feed[4096];  // "name:d,d,d;name:..."
  char sets[4096];  // the input-shape sets, each in the feed's form, joined by '|'; empty: none
  char model[kModelBytes];
};
struct Shared {
  std::atomic<int64_t> next_unit;
  std::atomic<int> stop;
};

std::string feed_text(const std::map<std::string, Shape>& f) {
  std::string s;
  for (const auto& [n, sh] : f) {
    s += n + ":";
    for (int64_t d : sh) s += std::to_string(d) + ",";
    s += ";";
  }
  return s;
}
std::map<std::string, Shape> feed_parse(const std::string& s) {
  std::map<std::string, Shape> f;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ';')) {
    const auto colon = item.find(':');
    if (colon == std::string::npos) continue;
    Shape sh;
    std::stringstream ds(item.substr(colon + 1));
    std::string d;
    while (std::getline(ds, d, ','))
      if (!d.empty()) sh.push_back(std::stoll(d));
    f[item.substr(0, colon)] = sh;
  }
  return f;
}

using ShapeSets = std::vector<std::map<std::string, Shape>>;

std::string sets_text(const ShapeSets& sets) {
  std::string s;
  for (size_t k = 0; k < sets.size(); ++k) s += (k ? "|" : "") + feed_text(sets[k]);
  return s;
}
ShapeSets sets_parse(const std::string& s) {
  ShapeSets sets;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, '|');) sets.push_back(feed_parse(item));
  return sets;
}

// The share of models tried again with two input-shape sets (two_shape_sets).
constexpr double kShapeSetShare = 0.25;

// ---- reduction ------------------------------------------------------------------------

// What a worker may take: one thread (the workers share the cores among themselves, so a
// model is not run by every core in every worker at once) and 3 GiB (the machine is shared);
// a model that needs more fails there. The 3 GiB are counted from the address space the
// process holds already: a long-running worker's heap keeps reserved space that no model
// uses, and a fixed cap would leave a model less the longer its worker ran. Set again
// before each model.
void cap_address_space() {
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer reserves its shadow memory as address space: no such limit under it.)
  unsigned long long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  rlimit mem{};
  getrlimit(RLIMIT_AS, &mem);
  mem.rlim_cur = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) + (3ull << 30);
  if (mem.rlim_max != RLIM_INFINITY && mem.rlim_cur > mem.rlim_max) mem.rlim_cur = mem.rlim_max;
  setrlimit(RLIMIT_AS, &mem);
#endif
}

void limit_worker() {
  parallel_set_threads(1);
  cap_address_space();
}

// The engine's progress bars and logs stay out of the run's log.
void quiet_worker() {
  VEXALog::logger().set_level(level::ERROR);
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0) return;
  dup2(null, 1);
  dup2(null, 2);
  close(null);
}

// The oracle's check on `model` in a child process: what failed (crash and timeout
// included), so that a model that kills the oracle can be reduced too. `timeout_s` is the
// child's processor time.
Check check_in_child(const onnx::ModelProto& model, const std::map<std::string, Shape>& feed, const FuzzRow& row,
                     bool whole, uint64_t seed, int timeout_s, bool* valid,
                     const std::optional<std::vector<std::string>>& passes, const ShapeSets& sets) {
  int fd[2];
  if (pipe(fd) != 0) return Check::none;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    quiet_worker();
    limit_worker();
    limit_child_time(timeout_s, kWallGuard * timeout_s);
    const Outcome o = run_oracle(model, feed, row, whole, seed, passes, sets);
    const char msg[2] = {static_cast<char>(o.failed), static_cast<char>(o.valid_model)};
    (void)!write(fd[1], msg, 2);
    _exit(0);
  }
  close(fd[1]);
  char msg[2] = {0, 1};
  const ssize_t n = read(fd[0], msg, 2);
  close(fd[0]);
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  *valid = true;
  if (n == 2) {
    *valid = msg[1] != 0;
    return static_cast<Check>(msg[0]);
  }
  if (WIFSIGNALED(status)) return ended_by_a_limit(status, use, timeout_s) ? Check::timeout : Check::crash;
  return Check::crash;
}

// Drops nodes no graph output depends on, and the inputs and initializers no node reads.
void prune(onnx::GraphProto& g) {
  std::set<std::string> live;
  for (const auto& o : g.output()) live.insert(o.name());
  std::vector<bool> keep(static_cast<size_t>(g.node_size()), false);
  for (int i = g.node_size() - 1; i >= 0; --i) {
    const auto& n = g.node(i);
    bool used = false;
    for (const auto& o : n.output()) used = used || live.count(o);
    if (!used) continue;
    keep[static_cast<size_t>(i)] = true;
    for (const auto& in : n.input()) live.insert(in);
  }
  google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
  for (int i = 0; i < g.node_size(); ++i)
    if (keep[static_cast<size_t>(i)]) *nodes.Add() = g.node(i);
  *g.mutable_node() = nodes;
  google::protobuf::RepeatedPtrField<onnx::TensorProto> inits;
  for (const auto& t : g.initializer())
    if (live.count(t.name())) *inits.Add() = t;
  *g.mutable_initializer() = inits;
  google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> inputs;
  for (const auto& v : g.input())
    if (live.count(v.name())) *inputs.Add() = v;
  *g.mutable_input() = inputs;
}

// Removes nodes and outputs while the failure `want` holds; a node read by others leaves
// its outputs behind as graph inputs.
onnx::ModelProto reduce(onnx::ModelProto model, std::map<std::string, Shape> feed, const FuzzRow& row, bool whole,
                        uint64_t seed, Check want, int timeout_s, const std::optional<std::vector<std::string>>& passes,
                        ShapeSets& sets) {
  // A model that runs out of time is tried again a few times only, each a third as long.
  int budget = want == Check::timeout ? 6 : 150;
  if (want == Check::timeout) timeout_s = std::max(5, timeout_s / 3);
  const auto holds = [&](const onnx::ModelProto& m) {
    if (budget-- <= 0) return false;
    bool valid = false;
    const Check c = check_in_child(m, feed, row, whole, seed, timeout_s, &valid, passes, sets);
    return valid && c == want;
  };
  // The sizes of every value in each shape set after the first (those inference gives in full).
  const auto set_sizes = [&](const onnx::ModelProto& m) {
    std::vector<std::map<std::string, Shape>> out;
    for (size_t k = 1; k < sets.size(); ++k) {
      std::map<std::string, Shape>& sizes = out.emplace_back();
      std::optional<onnx::ModelProto> typed = model_at(m, sets[k]);
      if (!typed || !onnx_infer_shapes(*typed, nullptr, true)) continue;
      for (const auto& v : typed->graph().value_info()) {
        if (!v.type().tensor_type().has_shape()) continue;
        Shape shape;
        bool known = true;
        for (const auto& d : v.type().tensor_type().shape().dim()) {
          known = known && d.has_dim_value();
          shape.push_back(d.dim_value());
        }
        if (known) sizes[v.name()] = shape;
      }
    }
    return out;
  };
  bool changed = true;
  while (changed && budget > 0) {
    changed = false;
    // Outputs first: fewer outputs, fewer nodes to keep.
    for (int k = model.graph().output_size() - 1; k >= 0 && model.graph().output_size() > 1; --k) {
      onnx::ModelProto m = model;
      m.mutable_graph()->mutable_output()->DeleteSubrange(k, 1);
      prune(*m.mutable_graph());
      if (holds(m)) {
        model = m;
        changed = true;
      }
    }
    onnx::ModelProto typed = model;
    if (!onnx_infer_shapes(typed, nullptr, true)) break;
    std::map<std::string, onnx::ValueInfoProto> types;
    for (const auto& v : typed.graph().value_info()) types[v.name()] = v;
    for (const auto& v : typed.graph().output()) types[v.name()] = v;
    const std::vector<std::map<std::string, Shape>> later = set_sizes(model);
    for (int i = 0; i < model.graph().node_size(); ++i) {
      onnx::ModelProto m = model;
      auto& g = *m.mutable_graph();
      const onnx::NodeProto n = g.node(i);
      g.mutable_node()->DeleteSubrange(i, 1);
      bool ok = true;
      const ShapeSets sets_before = sets;
      for (const auto& o : n.output()) {
        if (o.empty()) continue;
        bool read = false;
        for (const auto& other : g.node())
          for (const auto& in : other.input()) read = read || in == o;
        bool is_out = false;
        for (int k = g.output_size() - 1; k >= 0; --k)
          if (g.output(k).name() == o) {
            is_out = true;
            if (!read) g.mutable_output()->DeleteSubrange(k, 1);
          }
        if (!read && !is_out) continue;
        auto it = types.find(o);
        if (it == types.end()) {
          ok = false;
          break;
        }
        *g.add_input() = it->second;
        // With shape sets: its size in each set (set 0's is the declared one).
        if (!sets.empty()) {
          Shape first;
          for (const auto& d : it->second.type().tensor_type().shape().dim()) first.push_back(d.dim_value());
          sets[0][o] = first;
          for (size_t k = 1; k < sets.size(); ++k) {
            const auto at = later[k - 1].find(o);
            if (at == later[k - 1].end()) {
              ok = false;
              break;
            }
            sets[k][o] = at->second;
          }
          if (!ok) break;
        }
      }
      if (!ok || g.output_size() == 0) {
        sets = sets_before;
        continue;
      }
      prune(g);
      if (holds(m)) {
        model = m;
        changed = true;
        break;  // the indices moved: start again
      }
      sets = sets_before;
    }
  }
  (void)feed;
  return model;
}

// The reduced case written for a row and check (none: "-", or one still being reduced).
std::string reduced_file(const std::string& out, const std::string& row, const std::string& check) {
  const fs::path dir = fs::path(out) / "failures";
  const std::string tail = "-" + check + ".onnx";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string f = e.path().filename().string();
    if (f.rfind(row + "-s", 0) == 0 && f.size() > tail.size() && f.ends_with(tail) &&
        f.find(".orig.") == std::string::npos)
      return e.path().string();
  }
  return "-";
}

// The failure written as a ready case: the reduced model and what it is.
void write_failure_here(const Options& o, const FuzzRow& row, uint64_t seed, bool whole, Check c,
                        const std::string& detail, const onnx::ModelProto& model,
                        const std::map<std::string, Shape>& feed, const std::optional<std::vector<std::string>>& passes,
                        ShapeSets sets) {
  const fs::path dir = fs::path(o.out) / "failures";
  fs::create_directories(dir);
  const std::string stem = row.key + "-s" + std::to_string(seed) + "-" + check_name(c);
  // One reduced case per row and check: the others are counted in the report.
  if (reduced_file(o.out, row.key, check_name(c)) != "-") return;
  const onnx::ModelProto small = reduce(model, feed, row, whole, seed, c, o.timeout_s, passes, sets);
  std::ofstream(dir / (stem + ".onnx"), std::ios::binary) << small.SerializeAsString();
  std::ofstream(dir / (stem + ".orig.onnx"), std::ios::binary) << model.SerializeAsString();
  std::ofstream txt(dir / (stem + ".txt"));
  txt << "row: " << row.key << " (" << row.where << ")\nseed: " << seed << "\ncheck: " << check_name(c)
      << "\ntables: " << (whole ? "the registry's three tables (the whole fuse stage)" : "the row's own table")
      << "\ndetail: " << detail << "\nnodes: " << model.graph().node_size() << " generated, "
      << small.graph().node_size() << " after reduction\nfeed shapes: " << feed_text(feed)
      << (sets.empty() ? "" : "\nshape sets: " + sets_text(sets)) << "\nreproduce: rule_fuzz --check "
      << (dir / (stem + ".onnx")).string() << " --row " << row.key << (whole ? " --whole" : "") << " --seed " << seed;
  if (passes) {
    txt << " --passes ";
    for (size_t k = 0; k < passes->size(); ++k) txt << (k ? "," : "") << (*passes)[k];
  }
  txt << "\n";
}

// The same in a child process: ONNX's inference on a reduced candidate may crash, and the
// worker goes on.
void write_failure(const Options& o, const FuzzRow& row, uint64_t seed, bool whole, Check c, const std::string& detail,
                   const onnx::ModelProto& model, const std::map<std::string, Shape>& feed,
                   const std::optional<std::vector<std::string>>& passes, const ShapeSets& sets) {
  const pid_t pid = fork();
  if (pid == 0) {
    write_failure_here(o, row, seed, whole, c, detail, model, feed, passes, sets);
    _exit(0);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

// ---- statistics -----------------------------------------------------------------------

struct RowStats {
  int64_t generated = 0, gen_failed = 0, invalid = 0, matched = 0, fired = 0, numeric = 0, failures = 0;
  int64_t with_sets = 0, fired_with_sets = 0;  // models with two input-shape sets, and those the row fired on
  std::map<std::string, int64_t> declines, gen_why, failed;
};

// The known failures: "<row>\t<check>\t<why>" lines ('#' starts a comment), by "<row>\t<check>".
std::map<std::string, std::string> load_known(const std::string& path) {
  std::map<std::string, std::string> out;
  if (path.empty()) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    out[line.substr(0, b)] = line.substr(b + 1);
  }
  return out;
}

// ---- the worker -----------------------------------------------------------------------

struct Corpus {
  std::vector<std::vector<uint32_t>> fired, matched;
  std::set<std::string> reasons;
};

void emit(int fd, const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void one_model(const Options& o, const std::vector<FuzzRow>& rows, int ri, int64_t idx, Slot& slot, int fd,
               std::map<int, Corpus>& corpora, const CorpusCase* mutate_from, int64_t mutant, int case_index) {
  const FuzzRow& row = rows[static_cast<size_t>(ri)];
  const uint64_t seed = mix(o.seed ^ mix(hash_str(row.key) + static_cast<uint64_t>(idx)));
  Corpus& corpus = corpora[ri];
  ChainSpec chain{row.row.ops, row.row.n_pre_nodes};
  std::optional<GenModel> gm;
  std::string why;
  int tries = 0;
  for (; tries < 12 && !gm; ++tries) {
    const uint64_t s = mix(seed + static_cast<uint64_t>(tries));
    std::vector<uint32_t> stream;
    const auto& pool = !corpus.fired.empty() ? corpus.fired : corpus.matched;
    if (!pool.empty() && s % 100 < 60 && !mutate_from) stream = Choices::mutate(pool[mix(s) % pool.size()], s);
    Choices c(s, mutate_from ? std::vector<uint32_t>{} : stream);
    slot.row = ri;
    slot.index = idx;
    slot.seed = seed;
    slot.case_index = mutate_from ? case_index : -1;
    slot.busy.store(2);
    if (!mutate_from)
      gm = generate(chain, c, &why);
    else if (mutant == 0)
      gm = GenModel{mutate_from->model, mutate_from->feed_shapes};
    else
      gm = mutate_case(*mutate_from, c, &why);
    slot.busy.store(0);
    // Some models again with two input-shape sets, where the model is valid at both. The sets
    // are drawn apart: the model's own stream (kept for mutation) is the one-set run's.
    if (Choices sets(mix(s ^ 0x5e75e75e75ull)); gm && sets.chance(kShapeSetShare)) {
      slot.busy.store(2);
      if (std::optional<GenModel> two = two_shape_sets(*gm, sets)) gm = std::move(two);
      slot.busy.store(0);
    }
    if (gm) {
      slot.whole_stage = (s >> 8) % 100 < 15;
      slot.row = ri;
      slot.index = idx;
      slot.seed = seed;
      const std::string bytes = gm->model.SerializeAsString();
      slot.size = std::min(bytes.size(), kModelBytes);
      std::memcpy(slot.model, bytes.data(), slot.size);
      const std::string ft = feed_text(gm->feed_shapes);
      std::snprintf(slot.feed, sizeof slot.feed, "%s", ft.c_str());
      std::snprintf(slot.sets, sizeof slot.sets, "%s", sets_text(gm->shape_sets).c_str());
      slot.busy.store(1);
      alarm(static_cast<unsigned>(o.timeout_s));
      if (mutate_from && mutate_from->passes) slot.whole_stage = 0;
      cap_address_space();
      Outcome out = run_oracle(gm->model, gm->feed_shapes, row, slot.whole_stage, seed,
                               mutate_from ? mutate_from->passes : std::nullopt, gm->shape_sets);
      alarm(0);
      slot.busy.store(0);
      if (!out.valid_model) {
        emit(fd, "I\t" + std::to_string(ri) + "\t" + normalise(out.invalid_why));
        gm.reset();
        why = "invalid: " + out.invalid_why;
        continue;
      }
      if (!mutate_from) {
        // Kept for mutation: streams that fired, and streams giving a decline not seen yet.
        if (out.fired && corpus.fired.size() < 64) corpus.fired.push_back(c.stream());
        bool fresh = false;
        for (const auto& r : out.declines) fresh = corpus.reasons.insert(normalise(r)).second || fresh;
        if (fresh && corpus.matched.size() < 64) corpus.matched.push_back(c.stream());
      }
      std::string line = "M\t" + std::to_string(ri) + "\t" + std::to_string(out.matched) + "\t" +
                         std::to_string(out.fired) + "\t" + std::to_string(out.numeric_checked) + "\t" +
                         check_name(out.failed) + "\t" + std::to_string(!gm->shape_sets.empty());
      std::set<std::string> reasons;
      for (const auto& r : out.declines) reasons.insert(normalise(r));
      for (const auto& r : reasons) line += "\t" + r;
      emit(fd, line);
      if (out.failed != Check::none) {
        if (mutate_from)
          out.detail += " (mutant " + std::to_string(mutant) + " of the test case " + mutate_from->name + ")";
        emit(fd, "F\t" + std::to_string(ri) + "\t" + std::to_string(seed) + "\t" + check_name(out.failed) + "\t" +
                     one_line(out.detail));
        write_failure(o, row, seed, slot.whole_stage, out.failed, out.detail, gm->model, gm->feed_shapes,
                      mutate_from ? mutate_from->passes : std::nullopt, gm->shape_sets);
      }
      return;
    }
  }
  emit(fd, "G\t" + std::to_string(ri) + "\t" + normalise(why));
}

void worker(const Options& o, const std::vector<FuzzRow>& rows, const std::vector<CorpusCase>& cases,
            const std::vector<std::vector<int>>& row_cases, Shared& sh, Slot& slot, int fd, int64_t resume_unit,
            int64_t resume_index) {
  VEXALog::logger().set_level(level::ERROR);
  std::map<int, Corpus> corpora;
  const int64_t n_rows = static_cast<int64_t>(rows.size());
  const auto deadline = o.deadline;
  const int64_t batch = batch_generated(o), per_case = batch_mutants(o);
  for (;;) {
    int64_t unit = resume_unit >= 0 ? resume_unit : sh.next_unit.fetch_add(1);
    const int64_t first = resume_unit >= 0 ? resume_index : 0;
    resume_unit = -1;
    if (o.models_per_row > 0 && unit >= n_rows) break;
    if (o.models_per_row == 0 && std::chrono::steady_clock::now() > deadline) break;
    if (sh.stop.load()) break;
    const int ri = static_cast<int>(unit % n_rows);
    const int64_t round = unit / n_rows;
    const std::vector<int>& mine = row_cases[static_cast<size_t>(ri)];
    const int64_t total = batch + per_case * static_cast<int64_t>(mine.size());
    for (int64_t k = first; k < total; ++k) {
      if (k < batch) {
        one_model(o, rows, ri, round * total + k, slot, fd, corpora, nullptr, 0, -1);
      } else {
        const int64_t j = (k - batch) / per_case, m = (k - batch) % per_case;
        one_model(o, rows, ri, round * total + k, slot, fd, corpora,
                  &cases[static_cast<size_t>(mine[static_cast<size_t>(j)])], round == 0 ? m : m + 1,
                  mine[static_cast<size_t>(j)]);
      }
      if (o.models_per_row == 0 && std::chrono::steady_clock::now() > deadline) break;
    }
    emit(fd, "U\t" + std::to_string(unit));
  }
}

// ---- the driver -----------------------------------------------------------------------

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::string buf;
  Slot* slot = nullptr;
  int64_t last_unit_done = -1;
};

int run(Options o) {
  std::vector<FuzzRow> rows = all_rows();
  if (!o.rows.empty()) {
    std::vector<FuzzRow> keep;
    for (auto& r : rows)
      if (std::find(o.rows.begin(), o.rows.end(), r.key) != o.rows.end()) keep.push_back(r);
    rows = keep;
    if (rows.empty()) {
      std::fprintf(stderr, "rule_fuzz: no row of that key\n");
      return 2;
    }
  }
  fs::create_directories(o.out);
  const std::vector<CorpusCase> cases = load_corpus(o.corpus);
  std::vector<std::vector<int>> row_cases(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < cases.size(); ++j)
      if (std::find(cases[j].rows.begin(), cases[j].rows.end(), rows[i].key) != cases[j].rows.end())
        row_cases[i].push_back(static_cast<int>(j));
  auto* sh =
      static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (sh) Shared{};
  std::vector<Worker> ws(static_cast<size_t>(o.jobs));
  std::vector<RowStats> stats(rows.size());
  std::vector<std::string> failure_lines;
  std::vector<std::string> unrepeated;  // a worker stopped on a model that passes on its own
  const auto t0 = std::chrono::steady_clock::now();
  o.deadline = t0 + std::chrono::milliseconds(static_cast<int64_t>(o.minutes * 60000));

  const auto spawn = [&](Worker& w, int64_t resume_unit, int64_t resume_index) {
    if (!w.slot) {
      w.slot =
          static_cast<Slot*>(mmap(nullptr, sizeof(Slot), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
      new (w.slot) Slot{};
    }
    w.slot->busy.store(0);
    int fd[2];
    if (pipe(fd) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      close(fd[0]);
      // A model that makes the engine take more than 3 GiB fails there (the machine is shared).
      quiet_worker();
      limit_worker();
      worker(o, rows, cases, row_cases, *sh, *w.slot, fd[1], resume_unit, resume_index);
      _exit(0);
    }
    close(fd[1]);
    w.pid = pid;
    w.fd = fd[0];
    w.buf.clear();
  };
  for (auto& w : ws) spawn(w, -1, 0);

  const auto take_line = [&](const std::string& line) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string item;
    while (std::getline(ss, item, '\t')) f.push_back(item);
    if (f.size() < 2) return;
    if (f[0] == "U") return;
    const size_t ri = static_cast<size_t>(std::stoll(f[1]));
    RowStats& s = stats[ri];
    if (f[0] == "G") {
      s.gen_failed++;
      s.gen_why[f.size() > 2 ? f[2] : ""]++;
    } else if (f[0] == "I") {
      s.invalid++;
      s.gen_why["invalid model: " + (f.size() > 2 ? f[2] : "")]++;
    } else if (f[0] == "M" && f.size() >= 7) {
      s.generated++;
      s.matched += f[2] == "1";
      s.fired += f[3] == "1";
      s.numeric += f[4] == "1";
      s.with_sets += f[6] == "1";
      s.fired_with_sets += f[6] == "1" && f[3] == "1";
      if (f[5] != "none") {
        s.failures++;
        s.failed[f[5]]++;
      }
      if (f[3] != "1")
        for (size_t k = 7; k < f.size(); ++k) s.declines[f[k]]++;
    } else if (f[0] == "F" && f.size() >= 5) {
      failure_lines.push_back(rows[ri].key + "\tseed " + f[2] + "\t" + f[3] + "\t" + f[4]);
    }
  };
  const auto drain = [&](Worker& w) {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(w.fd, buf, sizeof buf);
      if (n <= 0) return n == 0;
      w.buf.append(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = w.buf.find('\n')) != std::string::npos) {
        const std::string line = w.buf.substr(0, pos);
        w.buf.erase(0, pos + 1);
        if (line.rfind("U\t", 0) == 0) w.last_unit_done = std::stoll(line.substr(2));
        take_line(line);
      }
      if (n < static_cast<ssize_t>(sizeof buf)) return false;
    }
  };

  // A worker stopped on a model: a new one takes its unit on from the model after it.
  const auto resume_after_model = [&](Worker& w) {
    const int64_t n_rows = static_cast<int64_t>(rows.size());
    const int64_t total = batch_generated(o) +
                          batch_mutants(o) * static_cast<int64_t>(row_cases[static_cast<size_t>(w.slot->row)].size());
    spawn(w, (w.slot->index / total) * n_rows + w.slot->row, w.slot->index % total + 1);
  };

  // The report, written every minute while the run goes on and once at its end.
  int64_t total = 0, total_fail = 0, total_fired_rows = 0, total_sets = 0, total_sets_fired = 0;
  std::vector<std::string> summary, known_seen;
  std::map<std::string, std::pair<int64_t, std::string>> grouped;
  std::map<std::string, std::string> known;
  double secs = 0;
  const auto write_report = [&] {
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // The report.
    total = total_fail = total_fired_rows = total_sets = total_sets_fired = 0;
    std::ostringstream rep;
    rep << "| row | where | models | gen. failed | matched | fired | numeric checked | two shape sets (fired) | "
           "failures | top decline (or generator gap) |\n|---|---|---|---|---|---|---|---|---|---|\n";
    std::vector<std::string> never;
    for (size_t i = 0; i < rows.size(); ++i) {
      const RowStats& s = stats[i];
      total += s.generated;
      total_sets += s.with_sets;
      total_sets_fired += s.fired_with_sets;
      total_fail += s.failures;
      total_fired_rows += s.fired > 0;
      std::string top;
      int64_t top_n = 0;
      for (const auto& [r, n] : s.declines)
        if (n > top_n) top = r, top_n = n;
      std::string gap;
      int64_t gap_n = 0;
      for (const auto& [r, n] : s.gen_why)
        if (n > gap_n) gap = r, gap_n = n;
      std::string fails;
      for (const auto& [c, n] : s.failed) fails += c + " " + std::to_string(n) + " ";
      const std::string why =
          s.generated == 0 ? "generator: " + gap : (top.empty() ? (s.matched ? "" : "chain never matched") : top);
      rep << "| " << rows[i].key << " | " << rows[i].where << " | " << s.generated << " | " << s.gen_failed + s.invalid
          << " | " << s.matched << " | " << s.fired << " | " << s.numeric << " | " << s.with_sets << " ("
          << s.fired_with_sets << ") | " << (fails.empty() ? "0" : fails) << " | " << why << " |\n";
      if (s.fired == 0) never.push_back(rows[i].key + " (" + rows[i].where + "): " + why);
    }
    std::ostringstream head;
    head << "# Rule fuzzer run\n\nseed " << o.seed << ", " << o.jobs << " workers, "
         << (o.models_per_row > 0 ? std::to_string(o.models_per_row) + " models per row"
                                  : std::to_string(o.minutes) + " minutes")
         << "\n\n"
         << total << " models in " << secs << " s; " << rows.size() << " rows, " << total_fired_rows
         << " fired at least once; " << total_fail << " failures\n\n"
         << total_sets << " models with two input-shape sets, the row fired on " << total_sets_fired << "\n\n"
         << "Speed: " << total / std::max(secs, 1e-9) << " models per second on " << o.jobs << " workers\n\n";
    // One line per row and check: how often, and the first seed.
    grouped.clear();
    for (const auto& f : failure_lines) {
      std::vector<std::string> p;
      std::stringstream ss(f);
      std::string item;
      while (std::getline(ss, item, '\t')) p.push_back(item);
      const std::string k = p.size() > 2 ? p[0] + "\t" + p[2] : f;
      auto& g = grouped[k];
      if (g.first++ == 0) g.second = f;
    }
    // Failures of a row and check listed as known (open, with the reason) are reported apart
    // and do not fail the run.
    known = load_known(o.known);
    summary.clear();
    known_seen.clear();
    std::set<std::string> seen_keys;
    for (const auto& [k, g] : grouped) {
      seen_keys.insert(k);
      const std::string line = std::to_string(g.first) + "x\t" + g.second;
      if (auto it = known.find(k); it != known.end())
        known_seen.push_back(line + "\t(known: " + it->second + ")");
      else
        summary.push_back(line);
    }
    // Each group's reduced case: one per row and check is written, by whichever model got
    // there first.
    head << "## Failure groups\n\n| row | check | models | first seed | reduced file |\n|---|---|---|---|---|\n";
    for (const auto& [k, g] : grouped) {
      std::vector<std::string> p;
      std::stringstream ss(g.second);
      for (std::string item; std::getline(ss, item, '\t');) p.push_back(item);
      if (p.size() < 3) continue;
      const std::string seed = p[1].rfind("seed ", 0) == 0 ? p[1].substr(5) : p[1];
      head << "| " << p[0] << " | " << p[2] << " | " << g.first << " | " << seed << " | "
           << reduced_file(o.out, p[0], p[2]) << " |\n";
    }
    head << "\n## Failures\n\n";
    for (const auto& f : summary) head << "- " << f << "\n";
    head << "\n## Known failures (" << o.known << ")\n\n";
    for (const auto& f : known_seen) head << "- " << f << "\n";
    head << "\n## Known failures not seen in this run\n\n";
    for (const auto& [k, why] : known)
      if (!seen_keys.count(k)) head << "- " << k << "\t" << why << "\n";
    head << "\n## Workers stopped on what a model alone does not repeat (" << unrepeated.size() << ")\n\n";
    for (const auto& u : unrepeated) head << "- " << u << "\n";
    head << "\n## Rows that never fired\n\n";
    for (const auto& n : never) head << "- " << n << "\n";
    head << "\n## Per row\n\n";
    {
      // Written whole under another name first: a reader never sees half a report.
      const fs::path file = fs::path(o.out) / "report.md", part = fs::path(o.out) / "report.md.part";
      std::ofstream(part) << head.str() << rep.str();
      fs::rename(part, file);
    }
  };

  int alive = o.jobs;
  auto last_report = std::chrono::steady_clock::now();
  while (alive > 0) {
    std::vector<pollfd> pfds;
    for (auto& w : ws)
      if (w.pid > 0) pfds.push_back({w.fd, POLLIN, 0});
    poll(pfds.data(), pfds.size(), 1000);
    if (std::chrono::steady_clock::now() - last_report > std::chrono::minutes(1)) {
      write_report();
      last_report = std::chrono::steady_clock::now();
    }
    for (auto& w : ws) {
      if (w.pid <= 0) continue;
      const bool eof = drain(w);
      int status = 0;
      if (!eof) continue;
      waitpid(w.pid, &status, 0);
      close(w.fd);
      w.pid = -1;
      --alive;
      const bool died = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      if (died && w.slot->busy.load() == 2) {
        failure_lines.push_back(rows[static_cast<size_t>(w.slot->row)].key + "\tseed " + std::to_string(w.slot->seed) +
                                "\tgenerator-crash\t" +
                                (WIFSIGNALED(status) ? std::string(strsignal(WTERMSIG(status))) : "exit"));
        resume_after_model(w);
        ++alive;
      } else if (died && w.slot->busy.load()) {
        const Check c = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? Check::timeout : Check::crash;
        const FuzzRow& row = rows[static_cast<size_t>(w.slot->row)];
        const std::string detail = WIFSIGNALED(status) ? std::string("signal ") + strsignal(WTERMSIG(status))
                                                       : "exit status " + std::to_string(WEXITSTATUS(status));
        RowStats& s = stats[static_cast<size_t>(w.slot->row)];
        s.generated++;
        onnx::ModelProto m;
        m.ParseFromArray(w.slot->model, static_cast<int>(w.slot->size));
        const auto feed = feed_parse(w.slot->feed);
        const ShapeSets sets = sets_parse(w.slot->sets);
        const auto passes =
            w.slot->case_index >= 0 ? cases[static_cast<size_t>(w.slot->case_index)].passes : std::nullopt;
        // A worker may also die of what is not the model's (what earlier models left in it, a
        // signal from outside, a loaded machine's wall clock): the model is tried once more on
        // its own, under the same limits with twice the time counted as processor time, and
        // counts as a failure only when it stops that run too.
        bool valid = true;
        const Check again =
            check_in_child(m, feed, row, w.slot->whole_stage, w.slot->seed, 2 * o.timeout_s, &valid, passes, sets);
        if (again != Check::none) {
          const Check k = again == Check::crash || again == Check::timeout ? c : again;
          std::string what = k == c ? detail : "the model alone fails this check after a worker stopped on it";
          if (again == Check::timeout)
            what += "; alone: stopped again at its limit of " + std::to_string(2 * o.timeout_s) +
                    " s of processor time (" + std::to_string(kWallGuard * 2 * o.timeout_s) + " s on the wall clock)";
          s.failures++;
          s.failed[check_name(k)]++;
          failure_lines.push_back(row.key + "\tseed " + std::to_string(w.slot->seed) + "\t" + check_name(k) + "\t" +
                                  what);
          write_failure(o, row, w.slot->seed, w.slot->whole_stage, k, what, m, feed, passes, sets);
        } else {
          unrepeated.push_back(row.key + "\tseed " + std::to_string(w.slot->seed) + "\t" + check_name(c) + "\t" +
                               detail + "; the model alone: passes");
        }
        resume_after_model(w);
        ++alive;
      } else if (died) {
        unrepeated.push_back("(worker)\t-\tcrash\tworker stopped between models: " +
                             (WIFSIGNALED(status) ? std::string(strsignal(WTERMSIG(status)))
                                                  : "exit status " + std::to_string(WEXITSTATUS(status))));
      }
    }
  }
  write_report();
  std::printf(
      "rule_fuzz: %lld models in %.0f s (%.1f models/s) over %zu rows, %lld fired at least once; %lld failures\n",
      static_cast<long long>(total), secs, total / std::max(secs, 1e-9), rows.size(),
      static_cast<long long>(total_fired_rows), static_cast<long long>(total_fail));
  for (const auto& f : summary) std::printf("  FAIL %s\n", f.c_str());
  int64_t known_models = 0, new_models = 0;
  for (const auto& [k, g] : grouped) (known.count(k) ? known_models : new_models) += g.first;
  std::printf("rule_fuzz: %zu known failures (%lld models) of %zu listed; report in %s/report.md%s\n",
              known_seen.size(), static_cast<long long>(known_models), known.size(), o.out.c_str(),
              failure_lines.empty() ? "" : ", failures in failures/");
  if (!unrepeated.empty())
    std::printf("rule_fuzz: %zu times a worker stopped on a model that passes on its own (listed in the report)\n",
                unrepeated.size());
  std::printf("%lld passed, %lld failed\n", static_cast<long long>(total - total_fail + known_models),
              static_cast<long long>(new_models));
  return summary.empty() ? 0 : 1;
}

// The raw decline reasons of the first models of a row, for tuning the generator.
int explain(const Options& o, int64_t n) {
  VEXALog::logger().set_level(level::ERROR);
  const int null = open("/dev/null", O_WRONLY);
  const int err = dup(2);
  for (const FuzzRow& row : all_rows()) {
    if (std::find(o.rows.begin(), o.rows.end(), row.key) == o.rows.end()) continue;
    std::map<std::string, int> reasons;
    for (int64_t i = 0; i < n; ++i) {
      Choices c(mix(o.seed + static_cast<uint64_t>(i)));
      std::string why;
      const auto gm = generate({row.row.ops, row.row.n_pre_nodes}, c, &why);
      if (!gm) {
        reasons["(generator) " + why]++;
        continue;
      }
      dup2(null, 2);
      const Outcome out = run_oracle(gm->model, gm->feed_shapes, row, false, 1);
      dup2(err, 2);
      if (!out.valid_model) reasons["(invalid) " + out.invalid_why]++;
      if (out.fired) reasons["(fired)"]++;
      for (const auto& d : out.declines) reasons[d]++;
    }
    std::vector<std::pair<int, std::string>> v;
    for (const auto& [r, k] : reasons) v.emplace_back(k, r);
    std::sort(v.rbegin(), v.rend());
    std::printf("%s (%s):\n", row.key.c_str(), row.where.c_str());
    for (const auto& [k, r] : v) std::printf("  %5d  %s\n", k, r.substr(0, 300).c_str());
  }
  return 0;
}

int check_file(const Options& o, bool whole) {
  VEXALog::logger().set_level(level::ERROR);
  const std::string key = o.rows.empty() ? std::string() : o.rows[0];
  // The feed shapes of a failure's text file beside the model, and the table of its row (a
  // key that rows of several tables share): the run as it failed.
  std::map<std::string, Shape> feed;
  std::string where;
  fs::path txt = o.check_file;
  txt.replace_extension(".txt");
  if (std::string stem = txt.stem().string(); stem.size() > 5 && stem.ends_with(".orig"))
    txt.replace_filename(stem.substr(0, stem.size() - 5) + ".txt");
  std::ifstream t(txt);
  ShapeSets sets;
  for (std::string line; std::getline(t, line);) {
    if (line.rfind("feed shapes: ", 0) == 0) feed = feed_parse(line.substr(13));
    if (line.rfind("shape sets: ", 0) == 0) sets = sets_parse(line.substr(12));
    const std::string row_line = "row: " + key + " (";
    if (!key.empty() && line.rfind(row_line, 0) == 0 && line.ends_with(")"))
      where = line.substr(row_line.size(), line.size() - row_line.size() - 1);
  }
  std::vector<FuzzRow> rows = all_rows();
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const FuzzRow& r) {
    return !key.empty() && r.key == key && (where.empty() || r.where == where);
  });
  if (it == rows.end()) {
    std::fprintf(stderr, "rule_fuzz: --check needs --row KEY of a row\n");
    return 2;
  }
  onnx::ModelProto m;
  std::ifstream in(o.check_file, std::ios::binary);
  if (!m.ParseFromIstream(&in)) {
    std::fprintf(stderr, "rule_fuzz: cannot read %s\n", o.check_file.c_str());
    return 2;
  }
  const Outcome out = run_oracle(m, feed, *it, whole, o.seed, o.passes, sets);
  std::printf("valid %d matched %d fired %d numeric %d: %s %s\n", out.valid_model, out.matched, out.fired,
              out.numeric_checked, check_name(out.failed), out.detail.c_str());
  std::printf("  row: %s (%s)\n", it->key.c_str(), it->where.c_str());
  if (!out.valid_model) {
    std::printf("  not a valid model: %s\n", out.invalid_why.c_str());
    return 2;  // nothing was checked
  }
  for (const auto& d : out.declines) std::printf("  declined: %s\n", d.c_str());
  for (const auto& d : out.fired_rules) std::printf("  fired: %s\n", d.c_str());
  return out.failed == Check::none ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool whole = false;
  int64_t explain_n = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "rule_fuzz: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--minutes")
      o.minutes = std::stod(next());
    else if (a == "--models-per-row")
      o.models_per_row = std::stoll(next());
    else if (a == "--seed")
      o.seed = std::stoull(next());
    else if (a == "--row")
      o.rows.push_back(next());
    else if (a == "--jobs")
      o.jobs = std::stoi(next());
    else if (a == "--out")
      o.out = next();
    else if (a == "--check")
      o.check_file = next();
    else if (a == "--timeout")
      o.timeout_s = std::stoi(next());
    else if (a == "--whole")
      whole = true;
    else if (a == "--explain")
      explain_n = std::stoll(next());
    else if (a == "--passes") {
      std::vector<std::string> keys;
      std::stringstream ss(next());
      std::string k;
      while (std::getline(ss, k, ',')) keys.push_back(k);
      o.passes = keys;
    } else if (a == "--known")
      o.known = next();
    else if (a == "--corpus")
      o.corpus = next();
    else if (a == "--mutants-per-case")
      o.mutants_per_case = std::stoll(next());
    else {
      std::fprintf(
          stderr,
          "usage: rule_fuzz [--minutes N | --models-per-row M] [--seed S] [--row KEY]... [--jobs J] [--out DIR]\n"
          "       rule_fuzz --check FILE --row KEY [--whole] [--seed S]\n");
      return 2;
    }
  }
  if (!o.check_file.empty()) return check_file(o, whole);
  if (explain_n > 0) return explain(o, explain_n);
  if (o.minutes <= 0 && o.models_per_row <= 0) o.models_per_row = 40;
  return run(o);
}
