// The keys of a quantisation record and typed accessors over it. The keys are external
// surface (hybrid configuration file, annotation export, listings): spell them only here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/value.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

namespace qkey {
// The seven core keys every creating step writes.
inline constexpr std::string_view dtype = "dtype";
inline constexpr std::string_view qmethod = "qmethod";
inline constexpr std::string_view qtype = "qtype";
inline constexpr std::string_view min = "min";
inline constexpr std::string_view max = "max";
inline constexpr std::string_view scale = "scale";
inline constexpr std::string_view zero_point = "zero_point";

inline constexpr std::string_view name = "name";
inline constexpr std::string_view shape = "shape";
inline constexpr std::string_view ori_min = "ori_min";
inline constexpr std::string_view ori_max = "ori_max";
inline constexpr std::string_view ori_scale = "ori_scale";
inline constexpr std::string_view narrow_range = "narrow_range";
inline constexpr std::string_view sparse = "sparse";
inline constexpr std::string_view qcoeff = "qcoeff";
inline constexpr std::string_view is_inter = "is_inter";
inline constexpr std::string_view custom = "custom";
inline constexpr std::string_view fake_convert = "fake_convert";
inline constexpr std::string_view dtype_new = "dtype_new";
inline constexpr std::string_view dtype_fix = "dtype_fix";
inline constexpr std::string_view shapes = "shapes";
// Annotation entry of a graph input whose record holds a float type of its own (not the
// writer's float16 mark of a float32 input): the type its data takes where it enters.
inline constexpr std::string_view feed_dtype = "feed_dtype";

// Requantisation keys, rebuilt by every parameter computation.
inline constexpr std::string_view qmode = "qmode";
inline constexpr std::string_view qmode_dtype = "qmode_dtype";
inline constexpr std::string_view qmode_scale = "qmode_scale";
inline constexpr std::string_view qmode_zero_point = "qmode_zero_point";
inline constexpr std::string_view qmode_mean = "qmode_mean";
inline constexpr std::string_view qmode_std = "qmode_std";
inline constexpr std::string_view qmode_multipliers = "qmode_multipliers";
inline constexpr std::string_view qmode_shifts = "qmode_shifts";
inline constexpr std::string_view qmode_offsets = "qmode_offsets";
inline constexpr std::string_view qmode_op_name = "qmode_op_name";

// Keys of the `custom` map (a user's range edit).
inline constexpr std::string_view min_from = "min_from";
inline constexpr std::string_view max_from = "max_from";
inline constexpr std::string_view min_to = "min_to";
inline constexpr std::string_view max_to = "max_to";
}  // namespace qkey

// Values of `qmode`, `qtype` and `qmethod`, and the `qcoeff` mark.
namespace qval {
inline constexpr std::string_view fuse_mean_std = "fuse_mean_std";
inline constexpr std::string_view use_mean_std = "use_mean_std";
inline constexpr std::string_view replace = "replace";
inline constexpr std::string_view symmetric = "symmetric";
inline constexpr std::string_view asym = "asym";
inline constexpr std::string_view sym = "sym";
inline constexpr std::string_view dfp = "dfp";
inline constexpr std::string_view layer = "layer";
inline constexpr std::string_view channel = "channel";
inline constexpr std::string_view qcoeff_set = "1";
}  // namespace qval

// ---- reads --------------------------------------------------------------------------
// Every read that needs a key throws ValueError naming the tensor (the record's `name`,
// else `tensor` when given) and the key when the key is missing or holds another kind.

// The name used in messages: `tensor` when not empty, else the record's `name`, else "?".
std::string record_label(const QuantRecord& par, std::string_view tensor = {});

// The label of the conversion sub-record of `par` for `node`, for the reads of that
// sub-record: messages then read "quant_tab['t']['fake_convert']['node'] has no 'scale'".
std::string sub_record_label(const QuantRecord& par, std::string_view node, std::string_view tensor = {});

bool has_key(const QuantRecord& par, std::string_view key);
// The stored value; nullptr when the key is missing.
const Value* find_key(const QuantRecord& par, std::string_view key);
Value* find_key(QuantRecord& par, std::string_view key);
// The number of a list of exactly one number; none otherwise (a missing key too).
std::optional<double> find_single_number(const QuantRecord& par, std::string_view key);
const Value& get_value(const QuantRecord& par, std::string_view key, std::string_view tensor = {});
Value& get_value(QuantRecord& par, std::string_view key, std::string_view tensor = {});

const std::string& get_text(const QuantRecord& par, std::string_view key, std::string_view tensor = {});
// The text, or none when the key is missing (a present value of another kind throws).
std::optional<std::string> find_text(const QuantRecord& par, std::string_view key, std::string_view tensor = {});
// True when the key holds exactly this text.
bool text_is(const QuantRecord& par, std::string_view key, std::string_view text);

// A list of numbers (bool, int or float) as doubles; a none value reads as empty.
std::vector<double> get_reals(const QuantRecord& par, std::string_view key, std::string_view tensor = {});
// A list of integers (an integral float is accepted); a none value reads as empty.
std::vector<int64_t> get_ints(const QuantRecord& par, std::string_view key, std::string_view tensor = {});
// True when the value is none or an empty list; a missing key throws.
bool is_empty_list(const QuantRecord& par, std::string_view key, std::string_view tensor = {});
// Python's truth of the value when present (narrow_range, dtype_fix), else `absent`.
bool get_flag(const QuantRecord& par, std::string_view key, bool absent = false);
// A nested map (`custom`, `fake_convert`, a conversion sub-record).
const Map& get_map(const QuantRecord& par, std::string_view key, std::string_view tensor = {});
Map& get_map(QuantRecord& par, std::string_view key, std::string_view tensor = {});

// ---- writes -------------------------------------------------------------------------
// Each replaces the value in place (keeping the key's position) or appends the key.

void set_value(QuantRecord& par, std::string_view key, Value v);
void set_text(QuantRecord& par, std::string_view key, std::string_view text);
void set_reals(QuantRecord& par, std::string_view key, const std::vector<double>& values);
void set_ints(QuantRecord& par, std::string_view key, const std::vector<int64_t>& values);
// Removes the key; true when it was present.
bool erase_key(QuantRecord& par, std::string_view key);

// Lists of Python numbers.
List real_list(const std::vector<double>& values);
List int_list(const std::vector<int64_t>& values);

}  // namespace vexa
