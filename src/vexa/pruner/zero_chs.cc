// The zero-channel table's set algebra, the op classes, broadcast analysis and tracing.
#include "vexa/pruner/zero_chs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "support/error.h"
#include "support/thread_pool.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Each name must sit in one list only, because op_class maps it to a single class. The array size
// has to follow the list: a name too many does not compile, and two or more missing leave equal
// empty entries that the distinct check below rejects.
constexpr std::array<std::string_view, 48> kBroadcastOp = {"Abs",
                                                           "Asin",
                                                           "Asinh",
                                                           "Atan",
                                                           "Atanh",
                                                           "AveragePool",
                                                           "BitShift",
                                                           "Cast",
                                                           "Ceil",
                                                           "DequantizeLinear",
                                                           "Dropout",
                                                           "Erf",
                                                           "Floor",
                                                           "GlobalAveragePool",
                                                           "GlobalLpPool",
                                                           "GlobalMaxPool",
                                                           "Identity",
                                                           "MaxPool",
                                                           "MaxRoiPool",
                                                           "MaxUnpool",
                                                           "QuantizeLinear",
                                                           "Reciprocal",
                                                           "Resize",
                                                           "RoiAlign",
                                                           "Round",
                                                           "Sign",
                                                           "Sin",
                                                           "Sinh",
                                                           "Sqrt",
                                                           "Squeeze",
                                                           "Tan",
                                                           "Tanh",
                                                           "CastLike",
                                                           "Celu",
                                                           "Clip",
                                                           "Elu",
                                                           "HardSwish",
                                                           "LeakyRelu",
                                                           "PRelu",
                                                           "Relu",
                                                           "Selu",
                                                           "Shrink",
                                                           "uxDtypeCast",
                                                           "uxRoiAlign",
                                                           "uxHardSwish",
                                                           "uxSwish",
                                                           "uxMish",
                                                           "uxGelu"};
// Cos and Exp turn 0 into 1 and Sigmoid turns it into 0.5, so a zero input channel does not make a
// zero output channel here. An output channel nobody needs still frees the input channel it came
// from, hence backwards only.
constexpr std::array<std::string_view, 12> kBroadcastOpBack = {
    "Acos", "Acosh", "Cos", "Cosh", "Exp", "IsInf", "IsNaN", "Log", "Neg", "Not", "Sigmoid", "HardSigmoid"};
// Membership alone decides nothing for these: _can_broadcast compares the node's actual shapes, or
// the perm of a Transpose, before axis 1 counts as kept.
constexpr std::array<std::string_view, 19> kBroadcastOpLimit = {
    "Pad",       "Slice",     "Reshape",        "Transpose",       "Unsqueeze",
    "Compress",  "Gather",    "GatherElements", "ScatterElements", "ScatterND",
    "Tile",      "ReduceMax", "ReduceMean",     "ReduceMin",       "ReduceProd",
    "ReduceSum", "ReduceL1",  "ReduceL2",       "ReduceSumSquare"};
constexpr std::array<std::string_view, 15> kPointwiseOp = {
    "Add", "And", "Div", "Greater",        "Less",        "Max",   "Min", "Mul",
    "Or",  "Sub", "Xor", "GreaterOrEqual", "LessOrEqual", "Equal", "Pow"};

template <size_t N, size_t M>
constexpr bool disjoint(const std::array<std::string_view, N>& a, const std::array<std::string_view, M>& b) {
  // Plain nested loops keep this usable in a constant expression, so the checks below cost nothing
  // at run time.
  for (auto x : a)
    for (auto y : b)
      if (x == y) return false;
  return true;
}
template <size_t N>
constexpr bool distinct(const std::array<std::string_view, N>& a) {
  for (size_t i = 0; i < N; ++i)
    for (size_t j = i + 1; j < N; ++j)
      if (a[i] == a[j]) return false;
  return true;
}
// A name listed twice stops the build here.
static_assert(distinct(kBroadcastOp) && distinct(kBroadcastOpBack) && distinct(kBroadcastOpLimit) &&
              distinct(kPointwiseOp));
// op_class fills its table with emplace, which keeps the first class stored for a key. Without
// this check, a name in two lists would silently take the class of the list inserted first.
static_assert(disjoint(kBroadcastOp, kBroadcastOpBack) && disjoint(kBroadcastOp, kBroadcastOpLimit) &&
              disjoint(kBroadcastOp, kPointwiseOp) && disjoint(kBroadcastOpBack, kBroadcastOpLimit) &&
              disjoint(kBroadcastOpBack, kPointwiseOp) && disjoint(kBroadcastOpLimit, kPointwiseOp));

template <size_t N>
std::vector<std::string_view> as_vector(const std::array<std::string_view, N>& a) {
  // The views point at string literals, which live as long as the program, so the vector may be
  // kept freely.
  return {a.begin(), a.end()};
}

// Binary search needs an ascending list; _list_same_group passes only the output of sorted_unique.
bool contains(const ChannelList& l, int64_t c) { return std::binary_search(l.begin(), l.end(), c); }

// The list as a sorted set (inputs need not be sorted).
ChannelList sorted_unique(ChannelList l) {
  // Sorting has to come first, since std::unique drops only adjacent repeats: [3, 1, 3] becomes
  // [1, 3, 3] and then [1, 3].
  std::sort(l.begin(), l.end());
  l.erase(std::unique(l.begin(), l.end()), l.end());
  return l;
}

// An unknown dimension does not count as one, so _which_broadcast never reports an operand as
// broadcast on the strength of an unknown size alone.
bool is_one(const Dim& d) { return d.has_value() && d.value() == 1; }

}  // namespace

// ---- debug tracing -------------------------------------------------------------------

PrunerDebug& pruner_debug() {
  // One instance serves the whole process, built on first use. Callers switch tracing through the
  // returned reference, and later trace calls see the change.
  static PrunerDebug debug;
  return debug;
}

std::string entry_str(const ZeroEntry& chs) {
  if (!chs) return "None";
  return fmt::format("[{}]", fmt::join(*chs, ", "));
}

void _debug_line(std::string_view text) {
  if (!pruner_debug().chs_change) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void _debug_chs_change(std::string_view oper, const ZeroEntry& chs, const ZeroEntry& chs_new) {
  // With tracing off this returns before any set is built, so the add-and-remove error below can
  // arise only while chs_change is on.
  if (!pruner_debug().chs_change || chs == chs_new) return;
  // None is shown as an empty list here: [1, 2] becoming none prints "x: 2 - [1, 2] = 0", while
  // none against [] prints nothing, as no channel differs.
  const ChannelList before = chs.value_or(ChannelList{}), after = chs_new.value_or(ChannelList{});
  const std::set<int64_t> s_before(before.begin(), before.end()), s_after(after.begin(), after.end());
  ChannelList chs_add, chs_rm;
  for (int64_t c : after)
    if (!s_before.count(c)) chs_add.push_back(c);
  for (int64_t c : before)
    if (!s_after.count(c)) chs_rm.push_back(c);
  // An entry should grow or shrink in one write, not both: [1, 2] to [2, 3] adds 3 and removes 1
  // and ends here.
  if (!chs_add.empty() && !chs_rm.empty()) fail(logged, "{}: chs_add & chs_rm has value together!", oper);
  if (!chs_add.empty())
    _debug_line(fmt::format("{}: {} + {} = {}", oper, before.size(), entry_str(chs_add), after.size()));
  else if (!chs_rm.empty())
    _debug_line(fmt::format("{}: {} - {} = {}", oper, before.size(), entry_str(chs_rm), after.size()));
}

void _debug_show_oper_chs(std::string_view step, const ZeroChs& zero_chs) {
  const PrunerDebug& d = pruner_debug();
  // This depends on the watch list alone, not on chs_change. A none entry shows size 0 as an empty
  // list does, and only the text after it, "None" or "[]", tells them apart.
  for (const std::string& oper : d.show_oper_chs) {
    auto it = zero_chs.find(oper);
    const std::string line =
        it == zero_chs.end()
            ? fmt::format("{}  {} not in zero_chs!", step, oper)
            : fmt::format("{}  {}[{}]: {}", step, oper, it->second ? it->second->size() : 0, entry_str(it->second));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
  if (!d.show_oper_chs.empty()) std::fflush(stdout);
}

// ---- set algebra ---------------------------------------------------------------------

ZeroEntry _list_same(const ZeroEntry& l1, const ZeroEntry& l2) {
  // None must not be treated as an empty list: it pins every channel and _set_zero_chs never
  // overwrites it, whereas disjoint lists give [], which can still be replaced.
  if (!l1 || !l2) return std::nullopt;
  const ChannelList a = sorted_unique(*l1), b = sorted_unique(*l2);
  ChannelList out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

ChannelList _list_merge(const ZeroEntry& l1, const ZeroEntry& l2) {
  // None adds nothing here, so none with [4] gives [4]. A caller for whom none has to win must
  // test for it before merging.
  const ChannelList a = sorted_unique(l1.value_or(ChannelList{})), b = sorted_unique(l2.value_or(ChannelList{}));
  ChannelList out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

namespace {

// Every element of `small` occurs in `big`.
bool holds(const ChannelList& big, const ChannelList& small) {
  // The hash set makes the order of either list irrelevant. An empty `small` is held by every
  // list.
  const std::unordered_set<int64_t> s(big.begin(), big.end());
  return std::all_of(small.begin(), small.end(), [&](int64_t c) { return s.count(c) > 0; });
}

}  // namespace

bool _list_large(const ZeroEntry& l1, const ZeroEntry& l2) {
  // The order of these two tests settles the none cases: none against none is false, and even []
  // ranks above none.
  if (!l1) return false;
  if (!l2) return true;
  // Size alone is not enough: [1, 2] is longer than [3] but does not hold it, so the result is
  // false. Equal lists are nested but fail the strict size test below.
  const bool nested = l1->size() >= l2->size() ? holds(*l1, *l2) : holds(*l2, *l1);
  return nested && l1->size() > l2->size();
}

std::optional<ZeroEntry> _list_narrow(const ZeroEntry& cur, const ZeroEntry& cand) {
  // The outer optional says whether to write, the inner one what to write. For cur [1, 2] and cand
  // none this returns a set optional holding none, so the caller stores none; a bare nullopt means
  // leave the entry alone.
  if (_list_large(cur, cand)) return cand;
  // cur [1, 2, 3] with cand [3, 4] gives [3]. With cand [1, 2, 3, 4] the write would widen the
  // entry, so nothing is returned.
  if (cur && cand && !holds(*cur, *cand) && !holds(*cand, *cur)) return _list_same(cur, cand);
  return std::nullopt;
}

std::pair<ZeroEntry, ZeroEntry> _list_same_group(const ZeroEntry& i_chs, const ZeroEntry& o_chs, int64_t group,
                                                 const std::vector<int64_t>& w_shape, bool is_conv) {
  // This comes before the shape check, so a none list is answered without looking at the weight.
  if (!i_chs || !o_chs) return {std::nullopt, std::nullopt};
  if (w_shape.size() < 2) fail("The grouped convolution's weight shape {} has fewer than 2 axes!", w_shape.size());
  const ChannelList i_set = sorted_unique(*i_chs), o_set = sorted_unique(*o_chs);
  ChannelList i_new, o_new;
  // Leaving here with two empty lists also keeps the divisions by group below away from zero.
  if (group <= 0) return {i_new, o_new};
  // A convolution weight is laid out as [outputs, inputs per group, ...], a transposed one as
  // [inputs, outputs per group, ...], so the two block sizes swap axes. Shape [4, 3, 1, 1] with
  // group 2 gives i_g 3 and o_g 2 for a convolution.
  const int64_t i_g = is_conv ? w_shape[1] : w_shape[0] / group;
  const int64_t o_g = is_conv ? w_shape[0] / group : w_shape[1];
  auto block_zero = [](const ChannelList& set, int64_t from, int64_t n) {
    for (int64_t c = from; c < from + n; ++c)
      if (!contains(set, c)) return false;
    return true;
  };
  for (int64_t g = 0; g < group; ++g) {
    // A group goes whole or not at all, on both sides at once. With i_g 3, o_g 2, inputs [3, 4, 5]
    // and outputs [0, 2, 3], group 0 fails and group 1 passes, giving [3, 4, 5] and [2, 3].
    if (!block_zero(i_set, g * i_g, i_g) || !block_zero(o_set, g * o_g, o_g)) continue;
    // Groups are visited in ascending order, so both results come out sorted without another sort.
    for (int64_t c = g * i_g; c < (g + 1) * i_g; ++c) i_new.push_back(c);
    for (int64_t c = g * o_g; c < (g + 1) * o_g; ++c) o_new.push_back(c);
  }
  return {i_new, o_new};
}

bool _set_zero_chs(ZeroChs& zero_chs, std::string_view name, const ZeroEntry& chs_new) {
  ZeroEntry chs_old;
  auto it = zero_chs.find(name);
  if (it != zero_chs.end()) {
    // None is final: once stored, no later write replaces it. An equal value reports no change, so
    // repeating a write does not look like progress to the caller.
    if (!it->second || it->second == chs_new) return false;
    chs_old = it->second;
  }
  // Tracing runs before the table is touched, so a change it rejects is not stored.
  _debug_chs_change(name, chs_old, chs_new);
  if (it != zero_chs.end())
    it->second = chs_new;
  else
    zero_chs.insert_or_assign(std::string(name), chs_new);
  // A first entry counts as a change even when it is none.
  return true;
}

const ZeroEntry& entry_of(const ZeroChs& zero_chs, std::string_view name) {
  auto it = zero_chs.find(name);
  // A missing entry differs from a none entry: the latter is returned normally, the former means
  // the name was never written.
  if (it == zero_chs.end()) fail("The pruner reached the tensor '{}' before any channel entry was made for it!", name);
  return it->second;
}

ZeroEntry entry_or_none(const ZeroChs& zero_chs, std::string_view name) {
  auto it = zero_chs.find(name);
  // Here a name not reached yet and a name pinned to none look the same; use entry_of where the
  // difference matters.
  return it == zero_chs.end() ? std::nullopt : it->second;
}

// ---- op classes and broadcast analysis -----------------------------------------------

OpClass op_class(std::string_view op_type) {
  // Built once, on the first call. The keys are views of the literals above, so a lookup allocates
  // no string.
  static const std::unordered_map<std::string_view, OpClass> table = [] {
    std::unordered_map<std::string_view, OpClass> t;
    for (auto op : kBroadcastOp) t.emplace(op, OpClass::broadcast);
    for (auto op : kBroadcastOpBack) t.emplace(op, OpClass::broadcast_back);
    for (auto op : kBroadcastOpLimit) t.emplace(op, OpClass::broadcast_limit);
    for (auto op : kPointwiseOp) t.emplace(op, OpClass::pointwise);
    return t;
  }();
  auto it = table.find(op_type);
  // Matching is exact and case-sensitive, and an unlisted type such as Conv falls to `other`.
  return it == table.end() ? OpClass::other : it->second;
}

std::vector<std::string_view> broadcast_op() { return as_vector(kBroadcastOp); }
std::vector<std::string_view> broadcast_op_back() { return as_vector(kBroadcastOpBack); }
std::vector<std::string_view> broadcast_op_limit() { return as_vector(kBroadcastOpLimit); }
std::vector<std::string_view> pointwise_op() { return as_vector(kPointwiseOp); }

int _which_broadcast(const DimList& shape_1, const DimList& shape_2) {
  const auto n1 = static_cast<int64_t>(shape_1.size()), n2 = static_cast<int64_t>(shape_2.size());
  if (n1 > n2) {
    // Shapes align from the right, so k is where axis 1 of the longer shape falls in the shorter
    // one. [1, 64, 8, 8] with [64, 8, 8] gives k = 0 and size 64, hence 0; with [8, 8] k is -1,
    // the axis is absent, and the second operand is broadcast.
    const int64_t k = n2 - n1 + 1;
    return k >= 0 && n2 > k && !is_one(shape_2[static_cast<size_t>(k)]) ? 0 : 2;
  }
  if (n1 < n2) {
    // The mirror case: the first operand is the shorter one, so a missing or size-one channel axis
    // gives 1.
    const int64_t k = n1 - n2 + 1;
    return k >= 0 && n1 > k && !is_one(shape_1[static_cast<size_t>(k)]) ? 0 : 1;
  }
  // With equal ranks only a size of one against a different size counts. Two ones compare equal
  // and give 0, as do shapes with fewer than two axes.
  if (n1 >= 2 && !(shape_1[1] == shape_2[1])) {
    if (is_one(shape_2[1])) return 2;
    if (is_one(shape_1[1])) return 1;
  }
  return 0;
}

bool _can_broadcast(const IRGraph& ir, const onnx::NodeProto& nod) {
  const std::string& op = nod.op_type();
  if (op_class(op) != OpClass::broadcast_limit) return true;
  const DimList i_shape = shape_of(ir, nod.input(0)), o_shape = shape_of(ir, nod.output(0));
  // Without two axes there is no channel axis to keep.
  if (i_shape.size() < 2 || o_shape.size() < 2) return false;
  // The rank test catches a dropped axis: reducing [2, 8, 8] to [2, 8] over axis 1 leaves 8 at
  // axis 1, but that is the old axis 2.
  if (op.starts_with("Reduce")) return i_shape[1] == o_shape[1] && i_shape.size() == o_shape.size();
  // Axis 0 is compared too, to notice a shift: [8, 8, 4] unsqueezed to [1, 8, 8, 4] still has 8 at
  // axis 1, yet the old channels now sit on axis 2. [2, 8, 16] to [2, 8, 4, 4] passes.
  if (op == "Reshape" || op == "Unsqueeze") return i_shape[0] == o_shape[0] && i_shape[1] == o_shape[1];
  if (op == "Transpose") {
    const AttrValue perm = ir.get_attr(nod, "perm");
    const auto* p = std::get_if<std::vector<int64_t>>(&perm);
    // Sizes cannot show a swap of equal axes, so the permutation itself is read. If it is not
    // available as an integer list, the node is refused.
    return p && p->size() > 1 && (*p)[1] == 1;
  }
  return i_shape[1] == o_shape[1];
}

bool _set_none(const onnx::NodeProto& nod, ZeroChs& zero_chs) {
  bool updated = false;
  // The call stands left of ||; the other way round, the first change would short-circuit the
  // remaining writes and leave those tensors unmarked.
  for (const std::string& inp : nod.input()) updated = _set_zero_chs(zero_chs, inp, std::nullopt) || updated;
  for (const std::string& out : nod.output()) updated = _set_zero_chs(zero_chs, out, std::nullopt) || updated;
  return updated;
}

DimList shape_of(const IRGraph& ir, std::string_view name) {
  std::optional<DimList> s = ir.get_shape(name);
  if (!s) fail("The pruner needs the shape of '{}', which the graph does not know!", name);
  return std::move(*s);
}

int64_t channels_of(const IRGraph& ir, std::string_view name) {
  const DimList s = shape_of(ir, name);
  // An unknown size at axis 1 is an error just like a missing axis, so callers always get a real
  // count.
  if (s.size() < 2 || !s[1].has_value())
    fail("The pruner needs the channel count of '{}', whose shape {} has none!", name, dims_str(s));
  return s[1].value();
}

namespace {

// Positions along the middle axis of an [outer, n, inner] view whose slice is all zero; the
// channels are shared out on the pool, each slice read by one thread.
template <class T>
ChannelList zero_positions(const T* v, int64_t outer, int64_t n, int64_t inner) {
  // Bytes rather than std::vector<bool>, whose packed bits would make threads working on
  // neighbouring channels write the same memory.
  std::vector<uint8_t> zero(static_cast<size_t>(n), 0);
  auto scan = [&](int64_t c0, int64_t c1) {
    for (int64_t c = c0; c < c1; ++c) {
      bool z = true;
      // Testing z here ends the scan at the first non-zero value; the inner break leaves only the
      // current run.
      for (int64_t o = 0; o < outer && z; ++o) {
        // For shape [2, 3, 4] and axis 1, channel 1 of outer block 1 starts at (1 * 3 + 1) * 4 =
        // 16.
        const T* p = v + (o * n + c) * inner;
        for (int64_t i = 0; i < inner; ++i)
          if (!(std::abs(static_cast<double>(p[i])) <= 1e-08)) {
            z = false;
            break;
          }
      }
      zero[static_cast<size_t>(c)] = z;
    }
  };
  // Only the large weights are worth a loop on the pool (each loop waits for its slowest
  // chunk, a loaded host's descheduled thread too); a slice may be read whole (a zero one
  // is), so a chunk holds about 2^17 values at most.
  const int64_t values = outer * n * inner;
  // A float weight of [512, 512, 3, 3] on axis 0 has 2359296 values, above the 1048576 limit. Each
  // slice holds 4608, so a chunk takes 131072 / 4608 = 28 channels; a slice larger than 2^17 still
  // gets a chunk of one.
  if (values < (int64_t{1} << 20))
    scan(0, n);
  else
    parallel_for(n, std::max<int64_t>(1, (int64_t{1} << 17) / std::max<int64_t>(1, outer * inner)), scan);
  // Collected after the scan in index order, so the list is ascending whatever order the chunks
  // finished in.
  ChannelList out;
  for (int64_t c = 0; c < n; ++c)
    if (zero[static_cast<size_t>(c)]) out.push_back(c);
  return out;
}

}  // namespace

ChannelList zero_slices(const Array& a, int64_t axis) {
  // Negative axes are not counted from the end; they are refused.
  if (axis < 0 || axis >= a.ndim()) fail("A constant of shape {} has no axis {}!", shape_str(a.shape()), axis);
  const int64_t n = a.shape()[static_cast<size_t>(axis)];
  // Axis 1 of [8, 16, 3, 3] gives outer 8 and inner 9. An axis with nothing before or after it
  // keeps the factor 1.
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= a.shape()[static_cast<size_t>(d)];
  for (int64_t d = axis + 1; d < a.ndim(); ++d) inner *= a.shape()[static_cast<size_t>(d)];
  // Most slices hold a non-zero early on: reading the weights in place keeps that cheap.
  if (a.dtype() == DType::float32) return zero_positions(a.data<float>(), outer, n, inner);
  // Other element types are converted into a full copy as doubles first, so one scan handles them
  // all at the cost of that memory.
  const std::vector<double> v = a.to_vector<double>();
  return zero_positions(v.data(), outer, n, inner);
}

}  // namespace vexa
