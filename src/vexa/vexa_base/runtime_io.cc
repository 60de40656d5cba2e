/*
 * Fits arrays to the board runtime on the way in and to the model's description on the way out.
 * board_feed has get_input_img check an array that stays in the caller's layout;
 * adapt_input_layout transposes or reshapes one for the runtime and reports the resulting layout
 * through its in-out string, so array and string must travel on together. After a run,
 * adapt_outputs edits the fetched arrays in place, with whole_extents and batched_output_shape
 * giving the target shapes.
 */
#include "vexa/vexa_base/runtime_io.h"

#include <fmt/format.h>

#include "evaluator/layout.h"
#include "support/array_math.h"
#include "support/error.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/qmath/qmath.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa {

std::optional<Shape> whole_extents(const Value& v) {
  if (!v.is_list() && !v.is_tuple()) return std::nullopt;
  Shape out;
  for (const Value& d : v.is_list() ? v.as_list() : v.as_tuple()) {
    // One element that is not an integer voids the whole shape; an empty list still gives an empty
    // shape, not none.
    if (!d.is_int()) return std::nullopt;
    out.push_back(d.as_int());
  }
  return out;
}

namespace {

// Null when the key is absent; otherwise a pointer into `rec`, usable only while that map lives.
const Value* find(const Map& rec, const char* key) {
  const auto it = rec.find(key);
  return it == rec.end() ? nullptr : &it->second;
}

// A 4-D value between nchw and nhwc: the same bytes where one side of the move is a single
// channel or a single pixel, else transposed.
Array channels_last(const Array& a) {
  const Shape& s = a.shape();
  // With one channel or one pixel the element order is the same in both layouts, so {1,1,28,28}
  // becomes {1,28,28,1} by a reshape alone.
  if (s[1] == 1 || s[2] * s[3] == 1) return a.reshape({s[0], s[2], s[3], s[1]});
  return session::to_channels_last(a);
}
Array channels_first(const Array& a) {
  const Shape& s = a.shape();
  if (s[3] == 1 || s[1] * s[2] == 1) return a.reshape({s[0], s[3], s[1], s[2]});
  return session::from_channels_last(a);
}

}  // namespace

Array adapt_input_layout(const Array& a, std::string& caller, const RuntimeInput& rt,
                         std::optional<size_t> described_rank) {
  const std::string& r = rt.format;
  if (described_rank) {
    // Equal ranks need no change, so `caller` keeps its value too.
    if (*described_rank == rt.dims.size()) return a;
    if (a.ndim() == 4) {
      // An array already in nhwc must not be transposed a second time.
      if (r == "nhwc" && caller != "nhwc") {
        caller = "nhwc";
        return channels_last(a);
      }
      if (r == "undefined" && caller == "nhwc") {
        caller = "undefined";
        return channels_first(a);
      }
      return a;
    }
    if (r == "undefined") {
      caller = "undefined";
      return a;
    }
    if (r == "nhwc") {
      if (rt.dims.size() < 4)
        fail("The runtime's input '{}' has {} dimensions, not the 4 of its nhwc layout", rt.name, rt.dims.size());
      // The nhwc extents reordered to nchw: dims {1,224,224,3} give {1,3,224,224}. The elements
      // are read in that order first, then channels_last brings them back to the runtime's
      // extents.
      const Shape s{rt.dims[0], rt.dims[3], rt.dims[1], rt.dims[2]};
      if (shape_size(s) != a.size())
        fail("cannot reshape the input '{}' of shape {} into {}", rt.name, shape_str(a.shape()), shape_str(s));
      caller = "nhwc";
      return channels_last(a.reshape(s));
    }
    return a;
  }
  if (r == "undefined") {
    caller = "undefined";
    return a;
  }
  if (r == "nhwc") {
    // Only nchw input is moved; under any other caller layout the array and the string go on
    // unchanged.
    if (caller != "nchw") return a;
    if (a.ndim() == 4) {
      caller = "nhwc";
      return channels_last(a);
    }
    // Another rank goes over as it is, in "nchw": the runtime reads its elements in order as
    // the input's NCHW values and moves them itself, so nothing is lost and nothing is said.
    return a;
  }
  VEXALog::w(fmt::format("{}'s fmt {} is not supported now, this may cause wrong result.", rt.name, r));
  return a;
}

Array board_feed(const Array& a, const std::string& layout, const Shape& shape, const std::string& model_layout,
                 int64_t batch, std::string_view input) {
  // The model's shape in the caller's layout, so the array keeps its layout: the checks are
  // the simulator's, which moves the array into the model's layout afterwards.
  Shape r = shape;
  std::string r_layout = model_layout;
  const bool moves = shape.size() == 4 && (layout == "nchw" || layout == "nhwc") &&
                     (model_layout == "nchw" || model_layout == "nhwc") && layout != model_layout;
  // For a model shape {1,3,224,320} in nchw and an nhwc caller, `r` becomes {1,224,320,3}. Shape
  // and layout name change together, otherwise the check would compare against the wrong axes.
  if (moves) {
    r = layout == "nhwc" ? Shape{shape[0], shape[2], shape[3], shape[1]}
                         : Shape{shape[0], shape[3], shape[1], shape[2]};
    r_layout = layout;
  }
  return get_input_img(Value(a), layout, r, r_layout, false, batch, input);
}

Shape batched_output_shape(Shape shape, int64_t bs) {
  if (bs > 1) {
    // With bs 4, {1,1000} becomes {4,1000}, {10,5} becomes {4,10,5} and an empty shape becomes
    // {4}.
    if (!shape.empty() && shape[0] == 1)
      shape[0] = bs;
    else
      shape.insert(shape.begin(), bs);
  }
  return shape;
}

void adapt_outputs(std::vector<Array>& outputs, const Map& inputs_meta, const QuantTab& quant_tab,
                   const SetShapes& sets, std::optional<int64_t> dynamic_idx, int64_t bs) {
  const auto attrs = inputs_meta.find("attrs");
  if (attrs == inputs_meta.end() || !attrs->second.is_map()) return;
  // Each output record in turn, for the output its index names.
  for (const auto& [name, rec_value] : attrs->second.as_map()) {
    if (!rec_value.is_map()) continue;
    const Map& rec = rec_value.as_map();
    const Value* is_out = find(rec, "is_output");
    const Value* idx = find(rec, "idx");
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one. Records that fail here are skipped without an error.
    if (!is_out || !is_out->truthy() || !idx || !idx->is_int() || idx->as_int() < 0 ||
        static_cast<uint64_t>(idx->as_int()) >= outputs.size())
      continue;
    const auto i = static_cast<size_t>(idx->as_int());
    const auto par = quant_tab.find(name);
    // An output without a quantisation record keeps its fetched shape and element type.
    if (par == quant_tab.end()) continue;
    std::optional<Shape> target;
    if (dynamic_idx) {
      const auto per_set = sets.find(name);
      if (per_set == sets.end()) fail("The dynamic shapes have no entry for the output '{}'", name);
      // A set may exist yet hold no shape for this output, so the optional itself is tested
      // besides the range.
      if (*dynamic_idx < 0 || static_cast<size_t>(*dynamic_idx) >= per_set->second.size() ||
          !per_set->second[static_cast<size_t>(*dynamic_idx)])
        fail("The output '{}' has no shape in the dynamic shape set {}", name, *dynamic_idx);
      target = per_set->second[static_cast<size_t>(*dynamic_idx)];
    } else {
      const Value* s = find(rec, "shape");
      if (s) target = whole_extents(*s);
      if (!target) fail("inputs_meta['attrs']['{}'] has no output shape of whole extents", name);
    }
    target = batched_output_shape(std::move(*target), bs);
    Array& out = outputs[i];
    // The reshape comes before quant_tensor, which thus receives the array in its described shape.
    if (*target != out.shape()) out = out.reshape(*target);
    const Value* dtype = find(rec, "dtype");
    const Value* layout = find(rec, "layout");
    if (!dtype || !dtype->is_text()) fail("inputs_meta['attrs']['{}'] has no output dtype", name);
    out = quant_tensor(out, par->second, dtype->as_text(), layout && layout->is_text() ? layout->as_text() : "");
  }
}

}  // namespace vexa
