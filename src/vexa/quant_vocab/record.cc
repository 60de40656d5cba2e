/*
 * Reads and writes the fields of a quantisation record by key and checks the kind of value found
 * there. Reads that need a key go through get_value, which fails when it is missing, and then call
 * wrong_kind if the value does not fit. Lenient reads go through find_key and answer with null,
 * none or a fallback. Writes look the key up first too, so that an existing entry is overwritten
 * where it stands.
 */
#include "vexa/quant_vocab/record.h"

#include <cmath>

#include "support/error.h"

namespace vexa {

namespace {

// Quotes the whole value held at the key: for a bad list element the callers pass the full list,
// not the element.
[[noreturn]] void wrong_kind(const QuantRecord& par, std::string_view key, std::string_view tensor,
                             std::string_view want, const Value& got) {
  fail("quant_tab['{}']['{}'] must be {}, not {}", record_label(par, tensor), key, want, repr(got));
}

// Calls fn(element, whole list) in list order, the second argument letting fn quote the list when
// it refuses an element itself. Elements ahead of a bad one have already reached fn by the time
// this fails, so fn should only fill something the caller discards on an exception.
template <class Fn>
void each_number(const QuantRecord& par, std::string_view key, std::string_view tensor, std::string_view want,
                 Fn&& fn) {
  const Value& v = get_value(par, key, tensor);
  if (v.is_none()) return;
  if (!v.is_list()) wrong_kind(par, key, tensor, want, v);
  for (const Value& x : v.as_list()) {
    if (!x.is_number()) wrong_kind(par, key, tensor, want, v);
    fn(x, v);
  }
}

}  // namespace

std::string record_label(const QuantRecord& par, std::string_view tensor) {
  if (!tensor.empty()) return std::string(tensor);
  // Looked up with find_key because get_text builds its failure message through this function, and
  // a record without a name would then recurse without end.
  const Value* name = find_key(par, qkey::name);
  if (name && name->is_text()) return name->as_text();
  return "?";
}

std::string sub_record_label(const QuantRecord& par, std::string_view node, std::string_view tensor) {
  // The outermost quotes and brackets are left off because the message templates add them around
  // the label.
  return fmt::format("{}']['fake_convert']['{}", record_label(par, tensor), node);
}

bool has_key(const QuantRecord& par, std::string_view key) { return par.contains(key); }

// The pointer leads into the record's own entry, so it must not be used after that key is erased.
const Value* find_key(const QuantRecord& par, std::string_view key) {
  auto it = par.find(key);
  return it == par.end() ? nullptr : &it->second;
}

Value* find_key(QuantRecord& par, std::string_view key) {
  auto it = par.find(key);
  return it == par.end() ? nullptr : &it->second;
}

std::optional<double> find_single_number(const QuantRecord& par, std::string_view key) {
  const Value* v = find_key(par, key);
  // The size test comes before the element is touched, so an empty list gives none instead of an
  // out-of-range read.
  if (!v || !v->is_list() || v->as_list().size() != 1 || !v->as_list()[0].is_number()) return std::nullopt;
  return v->as_list()[0].as_number();
}

const Value& get_value(const QuantRecord& par, std::string_view key, std::string_view tensor) {
  if (const Value* v = find_key(par, key)) return *v;
  fail("quant_tab['{}'] has no '{}'", record_label(par, tensor), key);
}

Value& get_value(QuantRecord& par, std::string_view key, std::string_view tensor) {
  if (Value* v = find_key(par, key)) return *v;
  fail("quant_tab['{}'] has no '{}'", record_label(par, tensor), key);
}

const std::string& get_text(const QuantRecord& par, std::string_view key, std::string_view tensor) {
  const Value& v = get_value(par, key, tensor);
  if (!v.is_text()) wrong_kind(par, key, tensor, "a str", v);
  return v.as_text();
}

std::optional<std::string> find_text(const QuantRecord& par, std::string_view key, std::string_view tensor) {
  if (!has_key(par, key)) return std::nullopt;
  return get_text(par, key, tensor);
}

bool text_is(const QuantRecord& par, std::string_view key, std::string_view text) {
  const Value* v = find_key(par, key);
  return v && v->is_text() && v->as_text() == text;
}

std::vector<double> get_reals(const QuantRecord& par, std::string_view key, std::string_view tensor) {
  std::vector<double> out;
  each_number(par, key, tensor, "a list of numbers",
              [&](const Value& x, const Value&) { out.push_back(x.as_number()); });
  return out;
}

std::vector<int64_t> get_ints(const QuantRecord& par, std::string_view key, std::string_view tensor) {
  std::vector<int64_t> out;
  each_number(par, key, tensor, "a list of integers", [&](const Value& x, const Value& all) {
    if (x.is_float()) {
      const double d = x.as_float();
      // The negated form also refuses NaN, for which both comparisons are false. Infinity equals
      // its own rounding but fails the bound, which lies just under 2^63 (about 9.223e18) and so
      // keeps the cast in range. For example, 3.0 passes as 3, while 2.5 rounds to 2 and is
      // refused.
      if (!(std::nearbyint(d) == d && std::fabs(d) < 9.2e18)) wrong_kind(par, key, tensor, "a list of integers", all);
      out.push_back(static_cast<int64_t>(d));
    } else {
      out.push_back(x.is_bool() ? int64_t{x.as_bool()} : x.as_int());
    }
  });
  return out;
}

// Elements are not inspected: a list holding a text counts as non-empty here, though get_reals
// would refuse it.
bool is_empty_list(const QuantRecord& par, std::string_view key, std::string_view tensor) {
  const Value& v = get_value(par, key, tensor);
  if (v.is_none()) return true;
  if (!v.is_list()) wrong_kind(par, key, tensor, "a list", v);
  return v.as_list().empty();
}

// The fallback covers a missing key only; a value that is present is judged by its own truth, even
// when `absent` is true.
bool get_flag(const QuantRecord& par, std::string_view key, bool absent) {
  const Value* v = find_key(par, key);
  return v ? v->truthy() : absent;
}

const Map& get_map(const QuantRecord& par, std::string_view key, std::string_view tensor) {
  const Value& v = get_value(par, key, tensor);
  if (!v.is_map()) wrong_kind(par, key, tensor, "a dict", v);
  return v.as_map();
}

Map& get_map(QuantRecord& par, std::string_view key, std::string_view tensor) {
  Value& v = get_value(par, key, tensor);
  if (!v.is_map()) wrong_kind(par, key, tensor, "a dict", v);
  return v.as_map();
}

void set_value(QuantRecord& par, std::string_view key, Value v) {
  if (Value* old = find_key(par, key))
    *old = std::move(v);
  else
    par.insert_or_assign(std::string(key), std::move(v));
}

void set_text(QuantRecord& par, std::string_view key, std::string_view text) { set_value(par, key, Value(text)); }

namespace {

// The numbers as a list at `key`, written into the list held there (keeping its storage).
template <class T>
void set_numbers(QuantRecord& par, std::string_view key, const std::vector<T>& values,
                 List (*fresh)(const std::vector<T>&)) {
  Value* old = find_key(par, key);
  // A missing key or a value of another kind gets a newly built list; only an existing list is
  // rewritten element by element.
  if (!old || !old->is_list()) return set_value(par, key, Value(fresh(values)));
  List& out = old->as_list();
  // Resizing first makes every index below valid and drops leftovers: writing {0.5} over [1, 2, 3]
  // leaves [0.5].
  out.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = Value(values[i]);
}

}  // namespace

void set_reals(QuantRecord& par, std::string_view key, const std::vector<double>& values) {
  set_numbers(par, key, values, real_list);
}

void set_ints(QuantRecord& par, std::string_view key, const std::vector<int64_t>& values) {
  set_numbers(par, key, values, int_list);
}

bool erase_key(QuantRecord& par, std::string_view key) {
  const auto it = par.find(key);
  if (it == par.end()) return false;
  par.erase(it);
  return true;
}

List real_list(const std::vector<double>& values) {
  List out;
  out.reserve(values.size());
  for (double v : values) out.emplace_back(v);
  return out;
}

List int_list(const std::vector<int64_t>& values) {
  List out;
  out.reserve(values.size());
  for (int64_t v : values) out.emplace_back(v);
  return out;
}

}  // namespace vexa
