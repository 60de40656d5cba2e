/*
 * Converts the YUV front end of a model input between its typed form and the loose map stored in
 * the input's record. Writing and reading mirror each other, with none standing for a missing
 * front end or a missing list of values. Reading checks the entry's shape and fails with the
 * input's name, while the two queries over all inputs look only at whether the key is there and
 * whether it is none. Another function strips the key from a record.
 */
#include "vexa/quant_vocab/input_record.h"

#include "support/error.h"
#include "support/format.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Unset becomes none, while a set but empty vector becomes an empty list; values_of keeps the two
// apart when reading back.
Value values_entry(const std::optional<std::vector<double>>& v) {
  if (!v) return Value();
  List out;
  for (double x : *v) out.emplace_back(x);
  return out;
}

std::optional<std::vector<double>> values_of(const Map& entry, const char* key, std::string_view name) {
  const auto it = entry.find(key);
  // A missing key and a stored none both mean unset; any other value must be a list made up of
  // numbers.
  if (it == entry.end() || it->second.is_none()) return std::nullopt;
  if (!it->second.is_list()) fail(logged, "The YUV front end of input '{}' holds no list of {}!", name, key);
  std::vector<double> out;
  for (const Value& x : it->second.as_list()) {
    if (!x.is_number()) fail(logged, "The YUV front end of input '{}' holds {} that are no numbers!", name, key);
    out.push_back(x.as_number());
  }
  return out;
}

const Map* attrs_of(const Map& inputs_meta) {
  const auto it = inputs_meta.find("attrs");
  return it != inputs_meta.end() && it->second.is_map() ? &it->second.as_map() : nullptr;
}

// Whether some input record satisfies `pred` on its front-end entry.
template <class Pred>
bool any_entry(const Map& inputs_meta, Pred pred) {
  // Inputs without an "attrs" map answer false, records that aren't maps are skipped, and the
  // search stops at the first match.
  const Map* attrs = attrs_of(inputs_meta);
  if (!attrs) return false;
  for (const auto& [name, rec] : *attrs) {
    if (!rec.is_map()) continue;
    if (const auto it = rec.as_map().find(kYuvKey); it != rec.as_map().end() && pred(it->second)) return true;
  }
  return false;
}

}  // namespace

Value yuv_entry(const std::optional<YuvFront>& front) {
  if (!front) return Value();
  return Map{{"fmt", std::string(enum_text(front->fmt))},
             {"mean", values_entry(front->mean)},
             {"std", values_entry(front->std)}};
}

std::optional<YuvFront> yuv_front(const Map& record, std::string_view name) {
  const auto it = record.find(kYuvKey);
  if (it == record.end() || it->second.is_none()) return std::nullopt;
  if (!it->second.is_map()) fail(logged, "The YUV front end of input '{}' is {}, not a map!", name, repr(it->second));
  const Map& entry = it->second.as_map();
  const auto fmt = entry.find("fmt");
  // A missing "fmt" and one that doesn't parse both end up empty here, so they share the failure
  // below.
  std::optional<YuvFmt> f = fmt == entry.end() ? std::nullopt : parse_enum<YuvFmt>(fmt->second);
  if (!f) fail(logged, "The YUV front end of input '{}' names no format of {}!", name, Value(enum_texts<YuvFmt>()));
  return YuvFront{.fmt = *f, .mean = values_of(entry, "mean", name), .std = values_of(entry, "std", name)};
}

bool yuv_configured(const Map& inputs_meta) {
  // Presence of the key is enough: a single input holding none makes this true while has_yuv_input
  // stays false.
  return any_entry(inputs_meta, [](const Value&) { return true; });
}

bool has_yuv_input(const Map& inputs_meta) {
  // The entry isn't validated, so a malformed one counts here and fails only in yuv_front.
  return any_entry(inputs_meta, [](const Value& v) { return !v.is_none(); });
}

Value device_record(const Value& record) {
  // Values that aren't maps and records without the key come back unchanged; otherwise the key is
  // erased from a copy, leaving the caller's record intact.
  if (!record.is_map() || !record.as_map().contains(kYuvKey)) return record;
  Map out = record.as_map();
  out.erase(std::string(kYuvKey));
  return out;
}

}  // namespace vexa
