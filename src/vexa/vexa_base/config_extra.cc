// Configuration: operator placement, sparse inference, hybrid level, the extra settings
// and the suggestion for an unrecognised setting name.
#include <string>
#include <vector>

#include "support/format.h"
#include "vexa/vexa_base/config_steps.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {

const std::vector<std::string>& support_kwargs_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& k : config_steps::kKwargKinds) out.emplace_back(k.name);
    return out;
  }();
  return names;
}

}  // namespace vexa

namespace vexa::config_steps {

namespace {

// The words of `name` ("_" apart) begin the words of `key`, as many: opt_level for
// optimization_level.
bool abbreviates(const std::string& name, const std::string& key) {
  const auto words = [](const std::string& t) {
    std::vector<std::string> w(1);
    for (char ch : t)
      if (ch == '_')
        w.emplace_back();
      else
        w.back().push_back(ch);
    return w;
  };
  const std::vector<std::string> a = words(name), b = words(key);
  if (a.size() != b.size() || name == key) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].empty() || !b[i].starts_with(a[i])) return false;
  return true;
}

// "'<name>' is not support! Maybe you mean '<nearest>'?\n\nValid input is [...]." The key meant
// comes first, the list of every key being long: the first key that begins with the name and
// "_" (the name is its first words: target for target_platform) or whose words the name's
// words begin (opt_level for optimization_level), else the nearest by edit distance.
std::string suggestion(const std::string& name) {
  std::vector<std::string> all_args = config_param_names();
  for (const std::string& k : support_kwargs_names()) all_args.push_back(k);
  size_t best = 0;
  int64_t best_dist = -1;
  for (size_t i = 0; i < all_args.size(); ++i) {
    const bool meant = all_args[i].starts_with(name + "_") || abbreviates(name, all_args[i]);
    const int64_t d = meant ? -1 : calculate_edit_distance(name, all_args[i]);
    if (d < 0) {
      best = i;
      break;
    }
    if (best_dist < 0 || d < best_dist) {
      best_dist = d;
      best = i;
    }
  }
  return fmt::format("'{}' is not support! Maybe you mean '{}'?\n\nValid input is {}.", name, all_args[best], all_args);
}

const KwargKind* kwarg_kind(const std::string& name) {
  for (const KwargKind& k : kKwargKinds)
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace

void extra_settings(ConfigArgs& args, NpuTarget npu_target) {
  Value& op_target = arg(args, "op_target");
  if (!op_target.is_none()) {
    if (!op_target.is_map()) fail(logged, "The op_target must be a dict!");
    if (op_target.as_map().empty()) {
      op_target = Value();
    } else {
      static const List valid_target = {"npu", "cpu", "gpu", "auto"};
      for (auto& [key, value] : op_target.as_map()) {
        if (!value.is_text()) fail(logged, "The value in op_target must be a string!");
        const std::string lower = ascii_lower(value.as_text());
        bool valid = false;
        for (const Value& t : valid_target) valid = valid || t.as_text() == lower;
        if (!valid)
          fail(logged, "The '{}' in op_target is invalid! expect in {:s}!", value.as_text(), Value(valid_target));
        value = lower;
      }
    }
  }

  Value& sparse = arg(args, "sparse_infer");
  if (sparse.truthy() && npu_target != NpuTarget::f2 && npu_target != NpuTarget::w1 && npu_target != NpuTarget::w2) {
    VEXALog::e(
        fmt::format("{:s} does not support sparse inference, ignore this parameter!", arg(args, "target_platform")),
        false);
    sparse = false;
  }

  Value& hybrid = arg(args, "quantized_hybrid_level");
  if (!hybrid.is_number()) fail(logged, "Invalid quantized_hybrid_level '{:s}', expect an integer!", hybrid);
  if (hybrid.as_number() < 0) {
    VEXALog::w(fmt::format("Invalid quantized_hybrid_level '{:s}', Set it to '0'!", hybrid));
    hybrid = 0;
  }

  const Value& kwargs = arg(args, "kwargs");
  for (const auto& [name, value] : kwargs.as_map()) {
    const KwargKind* kind = kwarg_kind(name);
    if (!kind) fail(logged, "{}", suggestion(name));
    if (value.kind() != kind->kind) fail(logged, "The value of {} only support <class '{}'> !", name, kind->type_name);
  }
}

void unknown_names(ConfigArgs& args) {
  for (const auto& [name, value] : arg(args, "kwargs").as_map())
    if (!kwarg_kind(name)) fail(logged, "{}", suggestion(name));
}

}  // namespace vexa::config_steps
