// The configuration call: its order of steps, the target platform, the mean and
// standard-deviation values and the colour-order flags.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "support/format.h"
#include "vexa/vexa_base/config_steps.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {

using config_steps::arg;

// The accepted top-level setting names, built on the first call and shared by later ones. Their
// order matters to suggestion() in config_extra.cc, which takes the first name that fits:
// "quantized" leads to quantized_dtype because that is the first entry beginning with
// "quantized_".
const std::vector<std::string>& config_param_names() {
  static const std::vector<std::string> names = {
      "target_platform",
      "mean_values",
      "std_values",
      "quant_img_RGB2BGR",
      "quantized_dtype",
      "quantized_algorithm",
      "quantized_method",
      "quantized_hybrid_level",
      "optimization_level",
      "float_dtype",
      "custom_string",
      "compress_weight",
      "inputs_yuv_fmt",
      "single_core_mode",
      "dynamic_input",
      "pruner",
      "op_target",
      "quantize_weight",
      "remove_reshape",
      "sparse_infer",
      "enable_flash_attention",
      "remove_weight",
  };
  return names;
}

int VEXABase::config(std::shared_ptr<ConfigArgs> a) {
  return error_catch([&] { return config_impl(std::move(a)); });
}

// Checks the caller's settings and rewrites them in place to their normal form, then commits them
// to the engine. The commits come after every check, so a refused call replaces neither
// committed_config nor args.
int VEXABase::config_impl(std::shared_ptr<ConfigArgs> a) {
  TraceScope scope;
  if (!a) fail(logged, "The config args must not be None!");
  ConfigArgs& cfg = *a;
  // A loaded model was made for the target it holds: a refused call leaves it in place.
  const std::optional<NpuTarget> loaded_target = npu_target;
  // Both are needed for a comparison: a graph that the settings must still fit, and the settings
  // that were committed before.
  const bool loaded = ir != nullptr && !committed_config.empty();
  try {
    // This has to run before the comparison below: committed_config was stored after the same
    // rewriting, so a flat mean list, already stored as a list of lists, would otherwise be
    // reported as changed. It also assigns npu_target before the later steps have had their chance
    // to refuse, which is why the handler below restores it.
    config_steps::check_settings(cfg, npu_target);
    // The error_code overload of exists() reports a failed query as "not there" instead of
    // throwing, so a path that can't be read selects the narrower load-time comparison.
    std::error_code ec;
    if (loaded)
      config_steps::unchanged_after_load(cfg, committed_config,
                                         check_vexa_path && std::filesystem::exists(*check_vexa_path, ec));
  } catch (...) {
    // Restored only when there is a graph. Without one, the target that check_settings may already
    // have assigned stays in place.
    if (ir) npu_target = loaded_target;
    throw;
  }
  // committed_config is a copy kept for comparison with later calls, while args shares the object
  // the caller passed in.
  committed_config = cfg;
  args = std::move(a);
  if (!temp_dir) _renew_after_release();
  return 0;
}

// Builds the view from args at each call, so it reflects the current settings; before the first
// accepted config there are none, and the call is refused.
ConfigView VEXABase::cfg() const {
  if (!args) fail(logged, "Please call vexa.config first!");
  return config_view(*args);
}

namespace config_steps {

namespace {

std::string env_text(const char* name) {
  // getenv returns null for an unset variable, from which a std::string must not be built. Unset
  // and empty both come out as empty text, which target_platform takes as "no override".
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Why a value of a per-input list is no number the list can hold: a bool, a numpy scalar or
// anything else.
std::string no_number_reason(const Value& x) {
  if (x.is_bool()) return fmt::format("{} is a bool, not a number", repr(x));
  if (x.is_array())
    return fmt::format(
        "{} is a numpy {} scalar, neither a Python int nor a float: give float(x), or the whole list "
        "as one array",
        repr(x), dtype_name(x.as_array().dtype()));
  return fmt::format("{} is no number", repr(x));
}

// The value normalised to a list of per-input lists; none entries become empty lists in
// the caller's list. A refusal says what is wrong after "is invalid format!".
Value values_check(Value& values, std::string_view name) {
  if (!values.is_list()) fail(logged, "The {} {:s} must be a list!", name, values);
  // all_number holds while no entry is a list, all_list while every entry is one. A flat [0, 0, 0]
  // keeps only the first and is wrapped to [[0, 0, 0]]; [[0, 0], [1]] keeps only the second and is
  // returned as it is; [[0], 1] loses both and is refused.
  bool all_number = true, all_list = true;
  for (size_t i = 0; i < values.as_list().size(); ++i) {
    Value& entry = values.as_list()[i];
    // The empty list keeps the input's position, so [None, [1, 2]] becomes [[], [1, 2]] and the
    // second list still belongs to input 1.
    if (entry.is_none()) entry = List{};
    if (!entry.is_list()) {
      all_list = false;
      continue;
    }
    // The first value of each kind is remembered so that the refusal can quote both: [0, 127.5] is
    // refused with the advice to give 0.0 for 0.
    const Value* first_int = nullptr;
    const Value* first_float = nullptr;
    for (size_t c = 0; c < entry.as_list().size(); ++c) {
      const Value& x = entry.as_list()[c];
      if (x.is_int()) {
        if (!first_int) first_int = &x;
      } else if (x.is_float()) {
        // NaN or an infinity is the fault, whatever the other values' kind.
        if (!std::isfinite(x.as_float()))
          fail(logged, "config: {} {:s} holds {} for channel {} of input {}; each value must be a finite number!", name,
               values, repr(x), c, i);
        if (!first_float) first_float = &x;
      } else {
        fail(logged, "The {} {:s} is invalid format! In the list of input {}, {}.", name, values, i,
             no_number_reason(x));
      }
    }
    if (first_int && first_float)
      fail(logged,
           "The {} {:s} is invalid format! The list of input {} mixes integers and floats ({} and {}): give all "
           "integers or all floats, e.g. {}.0 for {}.",
           name, values, i, repr(*first_int), repr(*first_float), repr(*first_int), repr(*first_int));
    all_number = false;
  }
  // The flat form describes a model with one input, so the whole list becomes the entry of input
  // 0.
  if (all_number) return List{values};
  if (all_list) return values;
  fail(logged,
       "The {} {:s} is invalid format! Give one list per model input (or one flat list of numbers for a one-input "
       "model), not lists beside single values.",
       name, values);
  return {};
}

}  // namespace

// Runs the steps in a fixed order, each rewriting args in place. Unknown names come first, so a
// misspelt setting is reported before any complaint about a value. The target must be resolved
// before quantization and extra_settings, which dereference it to decide what the chip supports.
void check_settings(ConfigArgs& args, std::optional<NpuTarget>& target) {
  unknown_names(args);
  target = target_platform(args);
  normalisation_values(args);
  flags(args);
  quantization(args, *target);
  dynamic_input(args);
  extra_settings(args, *target);
}

// Resolves the chip and writes its canonical name back into args, so that later messages and the
// comparison after a load see one spelling whichever the caller used.
NpuTarget target_platform(ConfigArgs& args) {
  Value& target = arg(args, "target_platform");
  if (std::string cover = env_text("DEBUG_COVER_TARGET"); !cover.empty()) target = cover;
  // Read second, so it wins when both variables are set. Either one replaces the caller's value,
  // even a missing one, before the check for none.
  if (std::string cover = env_text("DEBUG_COVER_CONFIG_TARGET"); !cover.empty()) target = cover;
  const std::vector<std::string> names = chip_names();
  if (target.is_none()) {
    fail(logged,
         "The 'target_platform' has not been set yet, valid values are {},\n          Please set it according to the "
         "actual platform!",
         names);
  }
  if (!target.is_text()) fail(logged, "The target_platform {:s} must be a string!", target);
  target = canonical_soc(target.as_text());
  const std::optional<NpuTarget> npu = chip_generation(target.as_text());
  if (!npu) fail(logged, "Invalid target_platform '{}'! The chips are {}.", target.as_text(), names);
  return *npu;
}

// Brings both settings to one list per input, then checks the values, and last the sizes against
// each other. The later as_list() calls on the entries rely on values_check having run first; a
// none or empty setting skips it and is skipped by each truthy() test that follows.
void normalisation_values(ConfigArgs& args) {
  Value& mean = arg(args, "mean_values");
  if (mean.truthy()) mean = values_check(mean, "mean_values");
  Value& std_v = arg(args, "std_values");
  if (std_v.truthy()) std_v = values_check(std_v, "std_values");
  // Every input is taken off its mean and divided by its std values: NaN or infinity in either
  // would pass into every value the model computes, and a 0 std would make infinities and NaN.
  for (const Value* group : {&mean, &std_v}) {
    if (!group->truthy()) continue;
    const std::string_view name = group == &mean ? "mean_values" : "std_values";
    const List& per_input = group->as_list();
    for (size_t i = 0; i < per_input.size(); ++i) {
      const List& values = per_input[i].as_list();
      for (size_t c = 0; c < values.size(); ++c) {
        // values_check looks for NaN and infinity only inside nested lists. A flat list such as
        // [1.0, nan] is wrapped there without a look at its values, and this test catches it.
        if (values[c].is_float() && !std::isfinite(values[c].as_float()))
          fail(logged, "config: {} {:s} holds {} for channel {} of input {}; each value must be a finite number!", name,
               *group, repr(values[c]), c, i);
        if (group == &std_v && values[c].is_number() && values[c].as_number() == 0)
          fail(logged,
               "config: std_values {:s} holds 0 for channel {} of input {}; the input is divided by these values, so "
               "each must be a non-zero number!",
               std_v, c, i);
        // Below 1 / FLT_MAX a difference of 1 from the mean, divided by it, leaves float32.
        constexpr double least = 1.0 / static_cast<double>(std::numeric_limits<float>::max());
        // The largest float32 is about 3.4e38, so least is about 2.9e-39. A std of 1e-39 would
        // give 1 / 1e-39 = 1e39, which is too large, and is refused; 1e-38 gives 1e38 and passes.
        // The magnitude is compared, so negative values follow the same limit.
        if (group == &std_v && values[c].is_number() && std::abs(values[c].as_number()) < least)
          fail(logged,
               "config: std_values {:s} holds {} for channel {} of input {}; the input is divided by these values in "
               "float32, where 1 / {} is beyond the largest value {}: each must be at least {} in magnitude!",
               std_v, repr(values[c]), c, i, repr(values[c]), std::numeric_limits<float>::max(), least);
      }
    }
  }

  if (mean.truthy() && std_v.truthy()) {
    // Keeps the hint to one per call, while the scan goes on through the remaining lists.
    bool tips = false;
    for (const Value* group : {&mean, &std_v}) {
      const std::string_view name = group == &mean ? "mean_values" : "std_values";
      for (const Value& per_input : group->as_list()) {
        for (const Value& v : per_input.as_list()) {
          if (!v.is_number()) fail(logged, "The {} {:s} is invalid format!", name, *group);
          const double x = v.as_number();
          // Exactly 0 and exactly 1 don't trigger the hint, since a mean of 0 or a std of 1 is an
          // ordinary way to leave the input unchanged; 0.225 does.
          if (x > 0 && x < 1 && !tips) {
            VEXALog::w(
                "Generally, when the model input is an image, the range of mean_values/std_values should be in [0, "
                "255], but the value you filled is less than 1,\n          please check carefully! (If it is a "
                "Pytorch / Caffe model, you can try multiplying this value by 255)",
                true, true);
            tips = true;
            break;
          }
        }
      }
    }
  }

  Value& rgb = arg(args, "quant_img_RGB2BGR");
  // Any non-empty text would count as true: only flags are taken.
  const auto is_flag = [](const Value& v) {
    // None and the integers 0 and 1 are accepted beside real booleans, which is looser than
    // flags() is for its keys.
    return v.is_bool() || v.is_none() || (v.is_int() && (v.as_int() == 0 || v.as_int() == 1));
  };
  const bool flags = rgb.is_list() ? std::all_of(rgb.as_list().begin(), rgb.as_list().end(), is_flag) : is_flag(rgb);
  if (!flags)
    fail(logged,
         "config: quant_img_RGB2BGR {} is not a flag; expected True or False, or a list of them with one per "
         "input!",
         repr(rgb));
  // A single true flag becomes a one-entry list, so it stands for input 0 only: with mean_values
  // for two inputs, True is refused below because 1 differs from 2. A false or none value stays as
  // it is.
  if (rgb.truthy() && !rgb.is_list()) rgb = List{rgb};

  if (mean.truthy() && std_v.truthy()) {
    const List& m = mean.as_list();
    const List& s = std_v.as_list();
    const auto inputs = [](size_t n) { return fmt::format("{} input{}", n, n == 1 ? "" : "s"); };
    if (m.size() != s.size())
      fail(logged,
           "The shape of std_values is different from mean_values! mean_values holds lists for {}, "
           "std_values for {}: give one list of each per model input.",
           inputs(m.size()), inputs(s.size()));
    // Compares the channel counts input by input. An input given as None on one side has become an
    // empty list, so it matches only an empty list or None on the other.
    for (size_t i = 0; i < m.size(); ++i)
      if (m[i].as_list().size() != s[i].as_list().size())
        fail(logged,
             "The shape of std_values is different from mean_values! For input {}, mean_values holds {} values {} "
             "and std_values {} values {}: give both the same number of values, one per channel.",
             i, m[i].as_list().size(), repr(m[i]), s[i].as_list().size(), repr(s[i]));
  }
  // A list holding only False is still non-empty and so truthy, which means its length is checked
  // too.
  if (mean.truthy() && rgb.truthy() && rgb.as_list().size() != mean.as_list().size())
    fail(logged, "The length of quant_img_RGB2BGR is different from mean_values!");
  if (rgb.truthy()) {
    const List& flags = rgb.as_list();
    for (size_t i = 0; i < flags.size(); ++i) {
      // The warning names the first input whose flag is set; the break below leaves out the
      // others.
      if (!flags[i].truthy()) continue;
      VEXALog::w(fmt::format(
          "The quant_img_RGB2BGR of input {} is set to True, which means that the RGB2BGR conversion will be done "
          "first\n          when the quantized image is loaded (only valid for jpg/jpeg/png/bmp, npy will ignore this "
          "flag).\n          Special note here, if quant_img_RGB2BGR is True and the quantized image is "
          "jpg/jpeg/png/bmp,\n          the mean_values / std_values in the config corresponds the order of BGR.",
          i));
      break;
    }
  }
}

// Refuses a new call that changes what the loaded model already depends on. Once built, every key
// of args is compared, with kwargs taken apart entry by entry; after a mere load, only
// kLoadTimeKeys and the extra setting check_data are. Both maps must already be in normal form.
void unchanged_after_load(const ConfigArgs& args, const Map& committed, bool built) {
  // A missing key reads as a default Value, so a key absent on both sides counts as unchanged.
  const auto value_in = [](const Map& m, const std::string& key) {
    const auto it = m.find(key);
    return it == m.end() ? Value() : it->second;
  };
  const auto extra = [&](const Map& m, const std::string& key) {
    const auto it = m.find("kwargs");
    return it == m.end() || !it->second.is_map() ? Value() : value_in(it->second.as_map(), key);
  };
  std::vector<std::string> keys;
  if (built) {
    for (const auto& [key, value] : args)
      if (key != "kwargs") keys.push_back(key);
  } else {
    for (std::string_view key : kLoadTimeKeys) keys.emplace_back(key);
  }
  std::vector<std::string> extras;
  if (built) {
    // Names are gathered from both maps, so an extra setting that the new call drops is compared
    // as well as one it adds. The search keeps a name found in both from being reported twice.
    for (const Map* m : {&args, &committed})
      if (const Value kw = value_in(*m, "kwargs"); kw.is_map())
        for (const auto& [key, value] : kw.as_map())
          if (std::find(extras.begin(), extras.end(), key) == extras.end()) extras.push_back(key);
  } else {
    extras.emplace_back("check_data");
  }
  // Changes are collected before failing, so one message lists them together.
  std::vector<std::string> changed;
  for (const std::string& key : keys)
    if (const Value was = value_in(committed, key), now = value_in(args, key); !(was == now))
      changed.push_back(fmt::format("{} {} ({} with {})", key, repr(now), built ? "built" : "loaded", repr(was)));
  for (const std::string& key : extras)
    if (const Value was = extra(committed, key), now = extra(args, key); !(was == now))
      changed.push_back(fmt::format("{} {} ({} with {})", key, repr(now), built ? "built" : "loaded", repr(was)));
  if (changed.empty()) return;
  std::string list;
  for (const std::string& c : changed) list += (list.empty() ? "" : ", ") + c;
  fail(logged,
       "config: {} cannot change {}: {}. Each config call starts from the defaults: give {} as before, or call "
       "release(), then config and load the model again!",
       changed.size() == 1 ? "this key" : "these keys",
       built ? "once the model is built" : "once the model is loaded (the load read them)", list,
       changed.size() == 1 ? "it" : "them");
}

// Only true booleans pass here: 1, 0 and None are refused for these keys.
void flags(ConfigArgs& args) {
  for (std::string_view name : kFlagKeys) {
    const auto it = args.find(std::string(name));
    // A namespace without the key (a restored engine's) keeps it absent.
    if (it == args.end() || it->second.is_bool()) continue;
    fail(logged, "config: {} {} is not a flag; expected True or False!", name, repr(it->second));
  }
}

}  // namespace config_steps

}  // namespace vexa
