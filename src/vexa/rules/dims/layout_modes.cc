// The layout modes of the rank raising as one table, and the four mappings that read it:
// shapes, axes, permutations and pads of a tensor of rank 1 to 3 in its 4-D form.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>

#include "vexa/rules/dims/dims_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

namespace {

// Where the entries 0 .. n-1 of an axis list go; `beyond` says what other values become.
struct EntryMap {
  enum class Beyond : uint8_t {
    index,  // Python's indexing of `to`: -1 the last entry; anything further is an error
    keep,   // the value itself
    add,    // the value plus `k`
    fixed,  // `k`, whatever the value
  };
  std::array<int8_t, 3> to{};
  int8_t n = 0;
  Beyond beyond = Beyond::index;
  int8_t k = 0;
};

// One entry of a pads recipe: a 0, the entry at `a`, or the entries [a, b) (clamped).
struct PadsPick {
  enum class Kind : uint8_t { zero, at, range };
  Kind kind = Kind::zero;
  int8_t a = 0, b = 0;
};
constexpr PadsPick Z{};
constexpr PadsPick at(int8_t i) { return {PadsPick::Kind::at, i, 0}; }
constexpr PadsPick range(int8_t a, int8_t b) { return {PadsPick::Kind::range, a, b}; }

struct LayoutMode {
  std::string_view name;
  // The longest shape the mode places; longer ones come back unchanged with a warning.
  int shape_rank;
  // The 4-D form of a shape of 1, 2 and 3 entries, in the mode's notation over its entries
  // (A the first entry).
  std::array<std::string_view, 3> shape;
  // The rest is for the modes that place each dimension on an axis of its own.
  bool axes = false;
  int axes_rank = 3;  // the rank negative axes count from, and the most axes taken
  EntryMap axis;
  // A permutation: `prefix`, each entry through `perm`, a 2 put before the last entry
  // (the unit axis between), `suffix`; `identity`: [0, 1, 2, 3] whatever it holds.
  std::array<int8_t, 2> prefix{};
  int8_t n_prefix = 0;
  EntryMap perm;
  bool unit_before_last = false;
  bool perm_suffix = false;  // 2, 3
  bool identity = false;
  // Pads: 0s inserted at these positions in turn (Python's list.insert), or, when
  // `pads_picks` is set, the list built from them.
  std::array<int8_t, 4> pads_inserts{};
  int8_t n_inserts = 0;
  std::array<PadsPick, 8> pads_picks{};
  int8_t n_picks = 0;
};

using B = EntryMap::Beyond;

// Every mode, in the order the mappings compare them (the shape mapping's order: the axis,
// permutation and pads mappings know only the modes with `axes`, in the same order).
constexpr LayoutMode kModes[] = {
    {.name = "AB1C",
     .shape_rank = 3,
     .shape = {"A", "A1B", "AB1C"},
     .axes = true,
     .axis = {{0, 1, 3}, 3, B::keep},
     .perm = {{0, 1, 3}, 3, B::keep},
     .unit_before_last = true,
     .pads_inserts = {-4, -1},
     .n_inserts = 2},
    {.name = "1ABC",
     .shape_rank = 3,
     .shape = {"A", "11AB", "1ABC"},
     .axes = true,
     .axis = {{1, 2, 3}, 3, B::add, 1},
     .prefix = {0},
     .n_prefix = 1,
     .perm = {{1, 2, 3}, 3, B::add, 1},
     .pads_inserts = {3, 0},
     .n_inserts = 2},
    {.name = "AC1B",
     .shape_rank = 3,
     .shape = {"A11", "B1A", "AC1B"},
     .axes = true,
     .axis = {{0, 3, 1}, 3, B::index},
     .perm = {{0, 3, 1}, 3, B::index},
     .unit_before_last = true,
     .pads_picks = {at(0), at(2), Z, at(1), at(3), at(5), Z, at(4)},
     .n_picks = 8},
    {.name = "AbC11", .shape_rank = 3, .shape = {"A11", "AB11", "AbC11"}},
    {.name = "ABc11", .shape_rank = 3, .shape = {"A11", "Ab11", "ABc11"}},
    {.name = "1Abc11", .shape_rank = 3, .shape = {"A11", "Ab11", "1Abc11"}},
    {.name = "AB11",
     .shape_rank = 2,
     .shape = {"A11", "AB11", ""},
     .axes = true,
     .axes_rank = 2,
     .axis = {{0, 1}, 2, B::keep},
     .perm = {{0, 1}, 2, B::keep},
     .perm_suffix = true,
     .pads_picks = {range(0, 2), Z, Z, range(2, 4), Z, Z},
     .n_picks = 6},
    {.name = "1A1B",
     .shape_rank = 2,
     .shape = {"1A", "1A1B", ""},
     .axes = true,
     .axes_rank = 2,
     .axis = {{1, 3}, 2, B::index},
     .prefix = {0},
     .n_prefix = 1,
     .perm = {{1, 3}, 2, B::add, 1},
     .unit_before_last = true,
     .pads_inserts = {-4, -3, -2, -1},
     .n_inserts = 4},
    {.name = "11AB",
     .shape_rank = 3,
     .shape = {"11A", "11AB", "11ABC"},
     .axes = true,
     .axes_rank = 2,
     .axis = {{2, 3}, 2, B::index},
     .prefix = {0, 1},
     .n_prefix = 2,
     .perm = {{2, 3}, 2, B::add, 2},
     .pads_picks = {Z, Z, range(0, 2), Z, Z, range(2, 4)},
     .n_picks = 6},
    {.name = "1A11",
     .shape_rank = 3,
     .shape = {"1A11", "1AB11", "1ABC11"},
     .axes = true,
     .axis = {{1}, 1, B::fixed, 1},
     .identity = true,
     .pads_picks = {Z, at(0), Z, Z, Z, at(1), Z, Z},
     .n_picks = 8},
};

[[noreturn]] void unknown_mode(std::string_view mode, std::string_view name) {
  fail(logged, "Not support mode = {} in '{}'!", mode, name);
}

const LayoutMode* find_mode(std::string_view mode) {
  for (const LayoutMode& m : kModes)
    if (m.name == mode) return &m;
  return nullptr;
}

// A mode that places each dimension on an axis of its own; else the unsupported-mode error.
const LayoutMode& axis_mode(std::string_view mode, std::string_view name) {
  const LayoutMode* m = find_mode(mode);
  if (!m || !m->axes) unknown_mode(mode, name);
  return *m;
}

int64_t map_entry(const EntryMap& e, int64_t v, std::string_view what, std::string_view mode, std::string_view name) {
  if (v >= 0 && v < e.n) return e.to[static_cast<size_t>(v)];
  switch (e.beyond) {
    case B::keep: return v;
    case B::add: return v + e.k;
    case B::fixed: return e.k;
    case B::index:
      if (v < 0 && v >= -e.n) return e.to[static_cast<size_t>(e.n + v)];
      break;
  }
  fail(logged, "The {} {} is out of range for mode = {} in '{}'!", what, v, mode, name);
}

template <class T>
std::vector<T> place_shape(const std::vector<T>& shape, std::string_view mode, std::string_view name) {
  if (shape.empty()) return shape;
  const LayoutMode* m = find_mode(mode);
  const size_t n_dims_mode = m ? static_cast<size_t>(m->shape_rank) : 3;
  if (shape.size() > n_dims_mode) {
    VEXALog::w(fmt::format("n_dims_mode = {} is not match the shape {} in '{}'!", n_dims_mode, shape, name));
    return shape;
  }
  if (!m) unknown_mode(mode, name);
  std::vector<T> out;
  for (const char c : m->shape[shape.size() - 1]) {
    if (c == '1')
      out.push_back(T(1));
    else if (c >= 'a' && c <= 'c')
      out.back() *= shape[static_cast<size_t>(c - 'a')];
    else
      out.push_back(shape[static_cast<size_t>(c - 'A')]);
  }
  return out;
}

// Python's list.insert(pos, 0).
void insert_zero(std::vector<int64_t>& v, int pos) {
  const auto n = static_cast<int64_t>(v.size());
  int64_t at = pos < 0 ? std::max<int64_t>(0, n + pos) : std::min<int64_t>(pos, n);
  v.insert(v.begin() + at, 0);
}

}  // namespace

std::vector<int64_t> _new_shape(const std::vector<int64_t>& shape, std::string_view mode, std::string_view name) {
  return place_shape(shape, mode, name);
}

std::vector<double> _new_shape(const std::vector<double>& shape, std::string_view mode, std::string_view name) {
  return place_shape(shape, mode, name);
}

std::vector<int64_t> _new_axes(const std::vector<int64_t>& axes, std::string_view mode, std::string_view name) {
  const LayoutMode* m = find_mode(mode);
  const int64_t n_dims_mode = m && m->axes ? m->axes_rank : 3;
  if (static_cast<int64_t>(axes.size()) > n_dims_mode)
    fail(logged, "n_dims_mode = {} is not match the axes {} in '{}'!", n_dims_mode, axes, name);
  std::vector<int64_t> new_axes;
  for (int64_t axis : axes) {
    const LayoutMode& mm = axis_mode(mode, name);
    if (axis < 0) axis += n_dims_mode;  // once: a value still negative counts from the table's end
    new_axes.push_back(map_entry(mm.axis, axis, "axis", mode, name));
  }
  return new_axes;
}

std::vector<int64_t> _new_perm(const std::vector<int64_t>& perm, std::string_view mode, std::string_view name) {
  const LayoutMode& m = axis_mode(mode, name);
  if (m.identity) return {0, 1, 2, 3};
  std::vector<int64_t> out(m.prefix.begin(), m.prefix.begin() + m.n_prefix);
  for (int64_t p : perm) out.push_back(map_entry(m.perm, p, "permutation entry", mode, name));
  if (m.unit_before_last) out.insert(out.empty() ? out.end() : out.end() - 1, 2);
  if (m.perm_suffix) out.insert(out.end(), {2, 3});
  return out;
}

std::vector<int64_t> _new_pads(const std::vector<int64_t>& pads, std::string_view mode, std::string_view name) {
  const LayoutMode& m = axis_mode(mode, name);
  if (m.n_picks == 0) {
    std::vector<int64_t> out = pads;
    for (int k = 0; k < m.n_inserts; ++k) insert_zero(out, m.pads_inserts[static_cast<size_t>(k)]);
    return out;
  }
  const auto n = static_cast<int64_t>(pads.size());
  std::vector<int64_t> out;
  for (int k = 0; k < m.n_picks; ++k) {
    const PadsPick& pick = m.pads_picks[static_cast<size_t>(k)];
    switch (pick.kind) {
      case PadsPick::Kind::zero: out.push_back(0); break;
      case PadsPick::Kind::at:
        if (pick.a >= n) fail(logged, "The pads {} are too short for mode = {} in '{}'!", pads, mode, name);
        out.push_back(pads[static_cast<size_t>(pick.a)]);
        break;
      case PadsPick::Kind::range:
        for (int64_t i = pick.a; i < std::min<int64_t>(pick.b, n); ++i) out.push_back(pads[static_cast<size_t>(i)]);
        break;
    }
  }
  return out;
}

}  // namespace vexa::rules
