// One input record of the per-input description: shape sets, element type, layouts,
// normalisation values, colour order, YUV input checks with the input's front end, and check
// data.
#include <algorithm>
#include <string>

#include "support/format.h"
#include "vexa/quant_vocab/input_record.h"
#include "vexa/vexa_base/ir_create_steps.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::ir_create {

namespace {

// Channel counts beyond this are refused before per-channel lists are made.
constexpr int64_t kMaxChannels = int64_t{1} << 24;

bool is_positive_int(const Value& v) { return v.is_int() && v.as_int() > 0; }

List dims_of(const Array& a) {
  List out;
  for (int64_t d : a.shape()) out.emplace_back(d);
  return out;
}

// The set's entry at the input's position.
Value& set_entry(Value& set, int64_t i, const InputContext& in) {
  List& entries = set.as_list();
  if (in.idx < 0 || static_cast<size_t>(in.idx) >= entries.size())
    fail(logged, "The dynamic_input[{}] has no entry for input '{}' (position {})!", i, in.name, in.idx);
  return entries[static_cast<size_t>(in.idx)];
}

// A shape copy for the record: booleans become the integers they count as.
List int_shape(const List& shape) {
  List out;
  for (const Value& d : shape) out.emplace_back(d.is_bool() ? Value(int64_t{d.as_bool()}) : d);
  return out;
}

std::vector<Value> filled(int64_t n, int64_t v) { return std::vector<Value>(static_cast<size_t>(n), Value(v)); }

// mean/std of one input: the configured list at idx, with defaults and warnings.
List per_channel_values(const Value& configured, std::string_view key, int64_t fill, const std::string& dtype,
                        const InputContext& in, int64_t ch) {
  const bool is_mean = key == "mean_values";
  const bool float_input = dtype == "float32";
  if (configured.is_list() && !configured.as_list().empty() &&
      configured.as_list().size() > static_cast<size_t>(in.idx)) {
    const Value& lst = configured.as_list()[static_cast<size_t>(in.idx)];
    if (!lst.is_list()) fail(logged, "The {} {:s} is invalid format!", key, configured);
    if (lst.as_list().empty()) {
      if (float_input)
        VEXALog::w(is_mean ? fmt::format("The mean_values for input {} is empty, zeros will be set!", in.idx)
                           : fmt::format("The std_values for input {} is empty, ones will be set!", in.idx));
      return filled(ch, fill);
    }
    if (static_cast<int64_t>(lst.as_list().size()) != ch) {
      // Lists are taken by position: with fewer lists than inputs, one before may be missing.
      const size_t given = configured.as_list().size();
      const std::string missing =
          given < static_cast<size_t>(in.n_graph_inputs)
              ? fmt::format(
                    " {} gives {} list(s) for the model's {} inputs, taken in input order: is the list of an "
                    "input before it missing?",
                    key, given, in.n_graph_inputs)
              : "";
      fail(
          logged,
          "The len of {} ({:s}) for input {} is wrong, expect {}!{} An input left as it is takes None or [] in {}, one "
          "value per channel of dimension 1 otherwise.",
          key, lst, in.idx, ch, missing, key);
    }
    if (!float_input) {
      bool all_fill = true;
      for (const Value& v : lst.as_list()) all_fill = all_fill && v == Value(fill);
      if (!all_fill) {
        VEXALog::w(fmt::format("Input dtype is '{}', the {} for input {} are ignored!", dtype, key, in.idx));
        return filled(ch, fill);
      }
    }
    return lst.as_list();
  }
  if (float_input) {
    std::string msg = is_mean ? fmt::format("The config.mean_values is None, zeros will be set for input {}!", in.idx)
                              : fmt::format("The config.std_values is None, ones will be set for input {}!", in.idx);
    // A list that is given but ends before this input.
    if (configured.is_list() && !configured.as_list().empty())
      msg += fmt::format(" ({} gives {} list(s) for the model's {} inputs: one list per input, in input order.)", key,
                         configured.as_list().size(), in.n_graph_inputs);
    VEXALog::w(msg);
  }
  return filled(ch, fill);
}

// The configured per-input list at the input's position, when there is one.
const Value* configured_entry(const Value& configured, int64_t idx) {
  if (!configured.is_list() || idx < 0 || configured.as_list().size() <= static_cast<size_t>(idx)) return nullptr;
  return &configured.as_list()[static_cast<size_t>(idx)];
}

// The numbers of the configured per-input list at the input's position; none when the key
// is not configured or holds no values for the input.
std::optional<std::vector<double>> configured_values(const ConfigArgs& args, const char* key, int64_t idx) {
  const Value* entry = configured_entry(args.at(key), idx);
  if (!entry || !entry->is_list() || entry->as_list().empty()) return std::nullopt;
  std::vector<double> out;
  for (const Value& v : entry->as_list()) {
    if (!v.is_number()) fail(logged, "The {} {:s} is invalid format!", key, args.at(key));
    out.push_back(v.as_number());
  }
  return out;
}

// Refuses means other than 0 and standard deviations other than 1 (`mean`, `std`: the
// input's configured lists, when given) for an input whose `shape` is not 4-D: only 4-D
// inputs are normalised.
void refuse_normalisation_of_rank(const std::string& name, int64_t idx, const Value& shape, const Value* mean,
                                  const Value* std) {
  if (!shape.is_list() || shape.as_list().size() == 4) return;
  // A list holding anything but `fill` (a list that is no list is the format checks' to refuse).
  const auto differs = [](const Value* v, int64_t fill) {
    if (!v || !v->is_list()) return false;
    return std::any_of(v->as_list().begin(), v->as_list().end(), [&](const Value& x) { return !(x == Value(fill)); });
  };
  const bool mean_set = differs(mean, 0), std_set = differs(std, 1);
  if (!mean_set && !std_set) return;
  const List& dims = shape.as_list();
  const int64_t ch = dims.size() >= 2 && dims[1].is_int() ? dims[1].as_int() : 1;
  const std::string given = mean_set && std_set ? fmt::format("mean_values {:s} and std_values {:s}", *mean, *std)
                            : mean_set          ? fmt::format("mean_values {:s}", *mean)
                                                : fmt::format("std_values {:s}", *std);
  // The lists count dimension 1 of any rank: of [3, H, W] that is H, not its 3 channels.
  const std::string times = ch == 1 ? "" : fmt::format(" * {}", ch);
  const std::string per =
      dims.size() >= 2 ? fmt::format("one 0 and one 1 per entry of its dimension 1, of size {}: ", ch) : std::string();
  fail(logged,
       "The input '{}' (input {}) of shape {:s} is given {}, but only 4-D inputs are normalised: on an input of "
       "another rank they would be recorded and not applied. Normalise its data before it is fed, and give None for "
       "that input in mean_values and std_values (or {}[0]{} in mean_values, [1]{} in std_values)!",
       name, idx, shape, given, per, times, times);
}

}  // namespace

Value front_end_entry(const ConfigArgs& args, int64_t idx) {
  const Value& yuv = args.at("inputs_yuv_fmt");
  const std::optional<YuvFmt> fmt = yuv.is_list() && idx >= 0 && static_cast<size_t>(idx) < yuv.as_list().size()
                                        ? parse_enum<YuvFmt>(yuv.as_list()[static_cast<size_t>(idx)])
                                        : std::nullopt;
  if (!fmt) return Value();
  // The block normalises with the values configured for the input, and with none where none are.
  return yuv_entry(YuvFront{.fmt = *fmt,
                            .mean = configured_values(args, "mean_values", idx),
                            .std = configured_values(args, "std_values", idx)});
}

void match_shape_sets(ConfigArgs& args, Map& rec, const InputContext& in) {
  Value& sets = args.at("dynamic_input");
  const List& rec_shape = rec.at("shape").as_list();
  const size_t n_dims = rec_shape.size();
  bool ori_is_nhwc = false;
  if (n_dims == 4 && in.ori_input_is_nhwc && in.ori_model_path) {
    const std::string ext = path_splitext(path_basename(*in.ori_model_path)).second;
    ori_is_nhwc = ext == ".pb" || ext == ".tflite";
  }
  List& set_list = sets.as_list();
  for (size_t i = 0; i < set_list.size(); ++i) {
    Value& entry = set_entry(set_list[i], static_cast<int64_t>(i), in);
    List array_dims;
    List* shape = nullptr;
    if (entry.is_array()) {
      array_dims = dims_of(entry.as_array());
      shape = &array_dims;
    } else {
      shape = &entry.as_list();
    }
    if (shape->size() != n_dims)
      fail(logged, "The len(dynamic_input[{}][{}]={:s}) is {}, expect {}!", i, in.idx, Value(*shape), shape->size(),
           n_dims);
    if (ori_is_nhwc && !in.input_is_nhwc) {  // channels last -> channels first
      Value last = shape->back();
      shape->pop_back();
      shape->insert(shape->end() - 2, std::move(last));
    }
    if (in.origin_dynamic) {
      for (size_t j = 0; j < n_dims; ++j) {
        const Value& s = rec_shape[j];
        if (!is_positive_int(s)) continue;
        if (!(s == (*shape)[j]))
          fail(logged, "The shape {:s} in config.dynamic_input is not match with {:s}!", Value(*shape),
               rec.at("shape"));
      }
    }
  }
  if (!in.origin_dynamic) return;
  Value& first = set_entry(set_list[0], 0, in);
  List shape;
  if (first.is_array()) {
    List values;
    for (size_t i = 0; i < set_list.size(); ++i) {
      Value& e = set_entry(set_list[i], static_cast<int64_t>(i), in);
      if (!e.is_array())
        fail(logged, "The dynamic_input[{}][{}] must be an ndarray as dynamic_input[0][{}] is!", i, in.idx, in.idx);
      values.push_back(e);
      e = dims_of(e.as_array());
    }
    rec.insert_or_assign("values", Value(std::move(values)));
    shape = set_entry(set_list[0], 0, in).as_list();
  } else {
    shape = first.as_list();
  }
  rec.insert_or_assign("shape", Value(int_shape(shape)));
}

void type_layout_and_normalisation(const ConfigArgs& args, const IRGraph& ir, Map& rec, const InputContext& in) {
  const std::optional<DType> dt = ir.get_dtype(in.name);
  if (!dt) fail(logged, "The element type of input '{}' is unknown!", in.name);
  const std::string dtype(dtype_name(*dt));
  rec.insert_or_assign("dtype", dtype);
  if (in.input_is_nhwc) rec.insert_or_assign("layout", "nhwc");
  if (in.ori_input_is_nhwc) rec.insert_or_assign("layout_ori", "nhwc");

  const List& shape = rec.at("shape").as_list();
  int64_t ch = 1;
  if (shape.size() >= 2) {
    if (!shape[1].is_int() || shape[1].as_int() < 0)
      fail(logged, "The channel dimension of input '{}' in {:s} is not a size!", in.name, rec.at("shape"));
    ch = shape[1].as_int();
  }
  if (ch > kMaxChannels)
    fail(logged, "The input '{}' has {} channels, more than {} are not supported!", in.name, ch, kMaxChannels);
  // Before the lengths are checked: lists given per feature are refused for the input's rank.
  if (dtype == "float32")
    refuse_normalisation_of_rank(in.name, in.idx, rec.at("shape"), configured_entry(args.at("mean_values"), in.idx),
                                 configured_entry(args.at("std_values"), in.idx));
  rec.insert_or_assign("mean", per_channel_values(args.at("mean_values"), "mean_values", 0, dtype, in, ch));
  rec.insert_or_assign("std", per_channel_values(args.at("std_values"), "std_values", 1, dtype, in, ch));
}

void colour_yuv_and_check_data(const ConfigArgs& args, Map& rec, const InputContext& in) {
  const Value& rgb = args.at("quant_img_RGB2BGR");
  if (rgb.is_list() && rgb.as_list().size() > static_cast<size_t>(in.idx))
    rec.insert_or_assign("rgb2bgr", rgb.as_list()[static_cast<size_t>(in.idx)]);
  else
    rec.insert_or_assign("rgb2bgr", false);

  const Value& yuv = args.at("inputs_yuv_fmt");
  if (yuv.is_list() && !yuv.as_list().empty()) {
    const List& fmts = yuv.as_list();
    if (fmts.size() != in.n_graph_inputs)
      fail(logged, "Model has {} inputs, but {:s} lenght is {}, NOT EQUAL", in.n_graph_inputs, yuv, fmts.size());
    if (static_cast<size_t>(in.idx) >= fmts.size())
      fail(logged, "The inputs_yuv_fmt {:s} has no entry for input '{}' (position {})!", yuv, in.name, in.idx);
    const Value& f = fmts[static_cast<size_t>(in.idx)];
    const std::optional<YuvFmt> fmt = parse_enum<YuvFmt>(f);
    const bool yuv_input = fmt.has_value();
    const bool valid = yuv_input || f.is_none() || (f.is_number() && f == Value(false));
    if (!valid) fail(logged, "Inputs_yuv_fmt only available in [\"nv12\",\"nv21\"], but got {:s}", f);
    // None and False leave the input as it is: only a YUV input needs a picture's shape.
    const Value& shape_v = rec.at("shape");
    const List& shape = shape_v.as_list();
    if (yuv_input) {
      if (shape.size() != 4) fail(logged, "Inputs_yuv_fmt require inputs shape has 4 dim(nchw), but got {:s}", shape_v);
      if (!(shape[1] == Value(3))) fail(logged, "Inputs_yuv_fmt require inputs channel as 3,but got {:s}", shape_v);
      const auto div4 = [](const Value& d) { return d.is_int() && d.as_int() % 4 == 0; };
      if (!div4(shape[2]) || !div4(shape[3]))
        fail(logged, "To using yuv preprocess,HW must be divisible by 4. But we got {:s} for {}", shape_v, in.name);
      // So must the picture of every shape set.
      if (const Value& sets = args.at("dynamic_input"); sets.is_list())
        for (size_t i = 0; i < sets.as_list().size(); ++i) {
          Value set = sets.as_list()[i];
          const Value& entry = set_entry(set, static_cast<int64_t>(i), in);
          const List dims = entry.is_array() ? dims_of(entry.as_array()) : entry.as_list();
          if (dims.size() != 4 || !(dims[1] == Value(3)) || !div4(dims[2]) || !div4(dims[3]))
            fail(logged,
                 "The inputs_yuv_fmt '{:s}' of input '{}' takes pictures [1, 3, H, W] with H and W multiples of 4, but "
                 "its shape {:s} in dynamic_input is not one!",
                 f, in.name, Value(dims));
        }
    }
    rec.insert_or_assign(std::string(kYuvKey), front_end_entry(args, in.idx));
  }

  const Map& kwargs = args.at("kwargs").as_map();
  if (auto it = kwargs.find("check_data"); it != kwargs.end()) {
    const List& data = it->second.as_list();
    if (static_cast<size_t>(in.idx) >= data.size())
      fail(logged, "The check_data has no entry for input '{}' (position {})!", in.name, in.idx);
    rec.insert_or_assign("check_data", data[static_cast<size_t>(in.idx)]);
  }
}

}  // namespace vexa::ir_create
