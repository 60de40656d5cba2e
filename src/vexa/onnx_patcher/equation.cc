// Transform equations: the parser, the checks of an equation against the model's shape, and
// the Reshape/Transpose/Reshape parameters between two layouts.
#include <algorithm>
#include <charconv>
#include <numeric>

#include <fmt/format.h>

#include "support/format.h"
#include "vexa/onnx_patcher/internal.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::onnx_patcher {

namespace detail {

Value size_value(const Dim& d) {
  if (d.has_value()) return Value(d.value());
  if (d.is_symbol()) return Value(d.symbol());
  return Value();
}

std::string size_str(const Dim& d) { return str(size_value(d)); }

std::string list_text(const ShapeList& shape) {
  List l;
  for (const Dim& d : shape) l.push_back(size_value(d));
  return repr(Value(std::move(l)));
}

std::string tuple_text(const ShapeList& shape) {
  Tuple t;
  for (const Dim& d : shape) t.items.push_back(size_value(d));
  return repr(Value(std::move(t)));
}

std::string tuple_text(const Shape& shape) { return tuple_text(ShapeList(shape.begin(), shape.end())); }

std::vector<int64_t> axis_numbers(std::string_view text, std::string_view what) {
  std::vector<int64_t> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, comma - start);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (piece.empty() || piece.front() == '-' || ec != std::errc() || end != piece.data() + piece.size())
      fail(logged, "The {} '{}' of the shape mapping is no list of axis numbers like '1,2'.", what, text);
    out.push_back(v);
    if (comma == text.size()) return out;
    start = comma + 1;
  }
}

std::vector<std::string> split_keep(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

MappingGroup group_of(const ShapeList& shape, const ShapeMapping& shape_mapping, size_t idx) {
  const auto pos = static_cast<int64_t>(idx);
  for (const auto& [key, value] : shape_mapping) {
    const std::vector<int64_t> targets = axis_numbers(value, "value");
    if (std::find(targets.begin(), targets.end(), pos) == targets.end()) continue;
    MappingGroup g;
    g.src_axes = axis_numbers(key, "key");
    for (int64_t t : targets) {
      if (t == pos) continue;
      if (t >= static_cast<int64_t>(shape.size()))
        fail(logged, "The shape mapping names position {}, beyond {}.", t, list_text(shape));
      if (!shape[t].has_value())
        fail(logged, "Positions {} and {} of {} are made from the same axes and both have no fixed size.", idx, t,
             list_text(shape));
      g.others *= shape[t].value();
      g.has_others = true;
    }
    return g;
  }
  fail(logged, "No entry of the shape mapping makes position {} of {}.", idx, list_text(shape));
}

}  // namespace detail

using namespace detail;

namespace {

constexpr int a_as_int = 'a';
constexpr int z_as_int = 'z';

const std::vector<std::string>& valid_special_char_in_src() {
  static const std::vector<std::string> chars = [] {
    std::vector<std::string> v{",", "[", "]", "="};
    for (int i = 0; i < 10; ++i) v.push_back(std::to_string(i));
    return v;
  }();
  return chars;
}
const std::vector<std::string>& valid_special_char_in_target() {
  static const std::vector<std::string> chars{",", "1"};
  return chars;
}

bool in_list(const std::vector<std::string>& list, std::string_view c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

// The character (a whole UTF-8 sequence) that starts at byte `i`.
std::string_view char_at(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  if (lead >= 0xF0)
    n = 4;
  else if (lead >= 0xE0)
    n = 3;
  else if (lead >= 0xC0)
    n = 2;
  return s.substr(i, std::min(n, s.size() - i));
}

std::string join_numbers(const std::vector<int64_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

void check_side_chars(std::string_view side, const std::vector<std::string>& special) {
  for (size_t i = 0; i < side.size();) {
    const std::string_view c = char_at(side, i);
    const int code = static_cast<unsigned char>(c.front());
    if (!(c.size() == 1 && (in_list(special, c) || (code >= a_as_int && code <= z_as_int))))
      fail(logged, "Invalid symbol '{}' in '{}'. Should be in [a-z], {}", c, side, repr(special));
    i += c.size();
  }
}

// The integer size of a letter; raises when the map lacks it or holds a text.
int64_t known_size(const CharAssign& ca, const std::string& letter, const std::string& group) {
  const auto it = ca.find(letter);
  if (it == ca.end()) fail(logged, "The size of symbol '{}' in '{}' is unknown.", letter, group);
  if (!it->second.has_value())
    fail(logged, "The size of symbol '{}' in '{}' is '{}', not an integer.", letter, group, size_str(it->second));
  return it->second.value();
}

std::string letter(char c) { return std::string(1, c); }

}  // namespace

ParsedTransform parse_transform(std::string_view transform_equantion) {
  const std::string_view eq = transform_equantion;
  const size_t arrow = eq.find("->");
  if (arrow == std::string_view::npos || eq.find("->", arrow + 2) != std::string_view::npos)
    fail(logged, "Transform equation must have one '->' symbol.");
  std::string src_symbol(eq.substr(0, arrow));
  const std::string target_symbol(eq.substr(arrow + 2));
  ParsedTransform out;
  CharAssign& char_assign_dict = out.char_assign_dict;

  check_side_chars(src_symbol, valid_special_char_in_src());
  check_side_chars(target_symbol, valid_special_char_in_target());

  if (src_symbol.find('[') != std::string::npos) {
    const auto count = [&](char c) { return std::count(src_symbol.begin(), src_symbol.end(), c); };
    if (src_symbol.back() != ']' || count('[') > 1 || count(']') != 1)
      fail(logged, "Invalid character assign equation '{}'. Require like '[a=2,e=5]'", src_symbol);
    const size_t open = src_symbol.find('[');
    const std::string assign_symbol = src_symbol.substr(open + 1, src_symbol.size() - open - 2);
    src_symbol.resize(open);
    for (const std::string& _a_eq : split_keep(assign_symbol, ',')) {
      if (std::count(_a_eq.begin(), _a_eq.end(), '=') != 1)
        fail(logged, "Invalid assign symbol '{}' in transform equation. Should be like 'a=2'", _a_eq);
      const size_t is = _a_eq.find('=');
      const std::string _a = _a_eq.substr(0, is);
      const std::string _eq = _a_eq.substr(is + 1);
      if (_a.size() != 1) fail(logged, "Assign symbol '{}' in transform equation should be single character.", _a_eq);
      if (char_assign_dict.contains(_a))
        fail(logged, "Assign symbol '{}' in transform equation-{} duplicate.", _a_eq, assign_symbol);
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(_eq.data(), _eq.data() + _eq.size(), v);
      if (_eq.empty() || _eq.front() == '-' || ec != std::errc() || end != _eq.data() + _eq.size())
        fail("Invalid assign value '{}' in '{}'. Should be a decimal integer like 'a=2'", _eq, _a_eq);
      char_assign_dict.insert_or_assign(_a, Dim(v));
    }
  }

  for (char c : src_symbol) {
    if (in_list(valid_special_char_in_src(), letter(c))) continue;
    if (std::count(src_symbol.begin(), src_symbol.end(), c) !=
        std::count(target_symbol.begin(), target_symbol.end(), c))
      fail(logged, "Symbol '{}' in src_symbol-'{}' should also exist once target_symbol-'{}'.", letter(c), src_symbol,
           target_symbol);
  }

  out.src_symbol_list = split_keep(src_symbol, ',');
  out.target_symbol_list = split_keep(target_symbol, ',');
  for (const std::string& group : out.src_symbol_list) {
    if (group.size() == 1) continue;
    const auto assigned =
        std::count_if(group.begin(), group.end(), [&](char c) { return char_assign_dict.contains(letter(c)); });
    if (static_cast<int64_t>(group.size()) - assigned > 1)
      fail(logged, "Symbol '{}' in src_symbol-'{}' should not have more than one unsigned character.", group,
           src_symbol);
  }
  return out;
}

bool check_symbol_with_shape(const SymbolList& symbol, const ShapeList& shape, CharAssign& char_assign_dict) {
  if (symbol.size() != shape.size()) return false;
  CharAssign& ca = char_assign_dict;
  for (size_t i = 0; i < symbol.size(); ++i) {
    const std::string& sym = symbol[i];
    const Dim& sh = shape[i];
    if (sym == "1") continue;
    if (const auto it = ca.find(sym); it != ca.end()) {
      if (it->second.has_value() && sh.is_symbol())
        VEXALog::w(fmt::format(
            "Symbol '{}' assign shape '{}'. It's define '{}' in model. Changed from unknown to specific value", sym,
            size_str(it->second), size_str(sh)));
      continue;
    }
    ca.insert_or_assign(sym, sh);
    if (sym.size() == 1) continue;
    std::vector<std::string> unsign_list;
    for (char c : sym)
      if (!ca.contains(letter(c))) unsign_list.push_back(letter(c));
    if (unsign_list.size() == 1) {
      const std::string& x = unsign_list[0];
      int64_t div_rate = 1;
      for (char c : sym)
        if (letter(c) != x) div_rate *= known_size(ca, letter(c), sym);
      if (sh.has_value()) {
        if (div_rate == 0 || sh.value() % div_rate != 0)
          fail(logged, "Symbol '{}' with infer shape '{}' is invalid.", x,
               float_repr(static_cast<double>(sh.value()) / static_cast<double>(div_rate)));
        ca.insert_or_assign(x, Dim(sh.value() / div_rate));
      } else {
        ca.insert_or_assign(x, Dim(fmt::format("{}/{}", size_str(sh), div_rate)));
      }
      continue;
    }
    if (!unsign_list.empty()) continue;
    int64_t infer_sh = 1;
    for (char c : sym) infer_sh *= known_size(ca, letter(c), sym);
    if (sh.has_value() && sh.value() == infer_sh) continue;
    if (!sh.has_value()) {
      VEXALog::w(fmt::format(
          "Symbol '{}' infer shape is '{}'. It's define '{}' in model. Changed from unknown to specific value", sym,
          infer_sh, size_str(sh)));
      ca.insert_or_assign(sym, Dim(infer_sh));
    } else {
      fail(logged, "Symbol '{}' with infer shape '{}' is invalid. Equire {} in model", sym, infer_sh, sh.value());
    }
  }
  return true;
}

int check_symbol_dyn_valid(const SymbolList& symbol, const CharAssign& char_assign_dict) {
  for (const std::string& sym : symbol) {
    if (sym.size() < 2) continue;
    int unsigned_letters = 0;
    for (char c : sym) {
      const auto it = char_assign_dict.find(letter(c));
      const Dim entry = it == char_assign_dict.end() ? Dim("unknow") : it->second;
      if (entry.is_symbol() && entry.symbol() != "1") ++unsigned_letters;
    }
    if (unsigned_letters > 1) fail(logged, "Symbol '{}' with more than one unsign character is invalid.", sym);
  }
  return 0;
}

Transfrom_op_params_tuple get_transfrom_op_params(const SymbolList& base_symbol, const SymbolList& new_symbol,
                                                  const CharAssign& char_assign_dict, bool allow_multi_unsign) {
  const CharAssign& ca = char_assign_dict;
  // A unit dimension is a group of its own; inside a merged group it has no axis to map.
  for (const SymbolList* side : {&base_symbol, &new_symbol})
    for (const std::string& g : *side)
      if (g.size() > 1 && g.find('1') != std::string::npos)
        fail(logged, "Symbol '{}' mixes '1' with other characters; write a unit dimension as a group of its own.", g);

  const auto split_exclude_1 = [](const SymbolList& groups) {
    std::vector<std::string> out;
    for (const std::string& g : groups)
      for (char c : g)
        if (c != '1') out.push_back(letter(c));
    return out;
  };
  const auto int_entry = [&](const std::string& key) -> std::optional<int64_t> {
    const auto it = ca.find(key);
    if (it == ca.end() || !it->second.has_value()) return std::nullopt;
    return it->second.value();
  };

  Transfrom_op_params_tuple p;
  const std::vector<std::string> base_ex1 = split_exclude_1(base_symbol);
  if (base_symbol != base_ex1) {
    for (size_t idx = 0; idx < base_symbol.size(); ++idx) {
      const std::string& group = base_symbol[idx];
      if (group == "1") continue;
      std::vector<int64_t> positions;
      for (char ch : group) {
        const std::string c = letter(ch);
        positions.push_back(std::find(base_ex1.begin(), base_ex1.end(), c) - base_ex1.begin());
        if (const auto v = int_entry(c)) {
          p.shape_1.emplace_back(*v);
          continue;
        }
        int64_t n = 1;
        bool all_int = true;
        for (char other : group) {
          if (other == ch) continue;
          if (!ca.contains(letter(other)))
            fail(logged, "The size of symbol '{}' in '{}' is unknown.", letter(other), group);
          if (const auto v = int_entry(letter(other)))
            n *= *v;
          else
            all_int = false;
        }
        if (!all_int) {
          if (!allow_multi_unsign) fail(logged, "Infer reshape failed, invalid shape '{}'.", group);
          p.shape_1.emplace_back(c);
        } else {
          p.shape_1.emplace_back(n == 1 ? c : fmt::format("{}/{}", group, n));
        }
      }
      p.shape_1_mapping.insert_or_assign(std::to_string(idx), join_numbers(positions));
    }
  }

  const std::vector<std::string> new_ex1 = split_exclude_1(new_symbol);
  if (base_ex1 != new_ex1) {
    for (const std::string& c : new_ex1) {
      const auto at = std::find(base_ex1.begin(), base_ex1.end(), c);
      if (at == base_ex1.end())
        fail(logged, "Symbol '{}' of the new layout {} does not exist in the base layout {}.", c, repr(new_symbol),
             repr(base_symbol));
      p.perm.push_back(at - base_ex1.begin());
    }
  }
  std::vector<int64_t> sorted = p.perm;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int64_t> expect(sorted.size());
  std::iota(expect.begin(), expect.end(), 0);
  if (sorted != expect) fail(logged, "Infer transpose failed, invalid permute '{}'.", repr(p.perm));

  int64_t _start_cache = 0;
  for (size_t idx = 0; idx < new_symbol.size(); ++idx) {
    const std::string& group = new_symbol[idx];
    if (group == "1") {
      p.shape_2.emplace_back(1);
      continue;
    }
    if (group.size() == 1) {
      if (!ca.contains(group)) fail(logged, "The size of symbol '{}' in '{}' is unknown.", group, group);
      if (const auto v = int_entry(group))
        p.shape_2.emplace_back(*v);
      else
        p.shape_2.emplace_back(group);
    } else {
      int64_t prod = 1;
      bool all_int = true;
      for (char c : group) {
        const auto it = ca.find(letter(c));
        if (it == ca.end()) continue;  // a letter the map lacks counts as 1
        if (it->second.has_value())
          prod *= it->second.value();
        else
          all_int = false;
      }
      if (all_int)
        p.shape_2.emplace_back(prod);
      else
        p.shape_2.emplace_back(group);
    }
    std::vector<int64_t> key(group.size());
    std::iota(key.begin(), key.end(), _start_cache);
    p.shape_2_mapping.insert_or_assign(join_numbers(key), std::to_string(idx));
    _start_cache += static_cast<int64_t>(group.size());
  }
  p.final_shape = p.shape_2;
  if (new_ex1 == new_symbol) {
    p.shape_2.clear();
    p.shape_2_mapping.clear();
  }
  return p;
}

}  // namespace vexa::onnx_patcher
