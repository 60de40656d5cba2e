// load_vexa: a device model file or an intermediate-graph package back into a fresh engine.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "support/files.h"
#include "support/format.h"
#include "support/literal.h"
#include "support/tensor_proto.h"
#include "vexa/fbs/device_model.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/vexa_base/compiler_input.h"
#include "vexa/vexa_base/config_steps.h"
#include "vexa/vexa_base/config_view.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_base/vexair_package.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace dm = device_model;

namespace {

// What the description block of a valid device model restores.
struct Restored {
  std::optional<QuantTab> quant_tab;
  std::optional<Value> attrs;
  Value dynamic_shapes;
  TensorRenames user_names;  // the device model's name -> the user's, for the names the limit changed
  bool mapping = false;      // the description read as a literal mapping
  bool literal = false;      // the description read as a literal at all
  std::string target_platform;
  std::optional<int64_t> batch_size;
};

QuantTab quant_tab_of(const Value& v) {
  QuantTab tab;
  for (const auto& [name, rec] : v.as_map()) tab.insert_or_assign(name, QuantRecord(rec.as_map()));
  return tab;
}

// Reads as far as it can; a description that cannot be read restores no further.
Restored read_restored(std::string_view bytes, const dm::Header& h) {
  Restored r;
  dm::Description d;
  try {
    d = dm::read_description(bytes, h);
  } catch (const ValueError&) {
    return r;
  }
  r.target_platform = d.target_platform;
  Value desc;
  try {
    desc = parse_literal(d.description);
  } catch (const ValueError&) {
    return r;
  }
  r.literal = true;
  try {
    if (desc.is_map()) {
      r.mapping = true;
      const Map& m = desc.as_map();
      r.quant_tab = quant_tab_of(m.at("quant_tab"));
      r.attrs = m.at("attrs");
      if (const auto it = m.find("dynamic_shapes"); it != m.end()) r.dynamic_shapes = it->second;
      if (const auto it = m.find("user_names"); it != m.end())
        for (const auto& [device, user] : it->second.as_map()) r.user_names.insert_or_assign(device, user.as_text());
    }
    size_t used = 0;
    const int64_t batch = std::stoll(d.batch_size, &used);
    if (used == d.batch_size.size()) r.batch_size = batch;
  } catch (const std::exception&) {
  }
  return r;
}

// Refuses a tensor of the package's model whose weights the package lacks (they lie in its weight
// store), naming it and the stored weights that no tensor of the model names.
void refuse_missing_weights(const VexairPackage& pkg) {
  const auto& inits = pkg.model.graph().initializer();
  for (const onnx::TensorProto& t : inits) {
    if (holds_data(t) || t.data_location() == onnx::TensorProto::EXTERNAL ||
        (pkg.initializer_dat && pkg.initializer_dat->count(t.name())))
      continue;
    std::vector<std::string> strays;
    if (pkg.initializer_dat)
      for (const auto& [name, a] : *pkg.initializer_dat)
        if (std::none_of(inits.begin(), inits.end(), [&](const onnx::TensorProto& i) { return i.name() == name; }))
          strays.push_back(fmt::format("'{}'", name));
    fail("the weights of its model's tensor '{}' are missing{}", t.name(),
         strays.empty()
             ? std::string()
             : fmt::format(" (it holds weights under {}, which its model does not name)", fmt::join(strays, ", ")));
  }
}

// The file at `path` copied to `copy_path` through a small buffer (synced, as the engine's
// files are).
void copy_model_file(const std::string& path, const std::string& copy_path) {
  const InputFile in(path, "the VEXA model");
  AtomicFile out(copy_path);
  in.read_in_pieces(size_t{8} << 20, [&](std::string_view piece) { out.write(piece); });
  out.commit();
}

}  // namespace

int VEXABase::load_vexa(const std::string& path, bool load_model_in_npu_) {
  return error_catch([&] { return load_vexa_impl(path, load_model_in_npu_); });
}

int VEXABase::load_vexa_impl(const std::string& path, bool load_model_in_npu_) {
  TraceScope scope;
  if (!check_vexa_path || !temp_dir) fail(logged, "The engine has been released!");
  if (!load_model_in_npu_ && (path.empty() || !std::filesystem::exists(path))) {
    VEXALog::e(fmt::format("Invalid VEXA model path: {}", path.empty() ? "None" : path), false);
    return -1;
  }
  if (const std::string why = load_model_in_npu_ ? "" : file_refusal(path, "the VEXA model"); !why.empty()) {
    VEXALog::e(why, false);
    return -1;
  }
  if (ir) {
    VEXALog::e("The model has already been loaded, Please do not load again!", false);
    return -1;
  }
  if (!load_model_in_npu_) add_source_file(path.ends_with("vexair") ? "the package" : "the device model file", path);
  if (path.ends_with("vexair")) return load_package(path);
  return load_device_model(path, load_model_in_npu_);
}

int VEXABase::load_package(const std::string& path) {
  VexairPackage pkg = read_vexair(path);
  if (args && !(pkg.args.is_map() && config_steps::same_settings(*args, pkg.args.as_map())))
    fail(logged,
         "The config of epxort_vexair is inconsistent with load_vexair, it is better not to call the 'vexa.config' in "
         "load_vexair!");
  // A package that reads back whole must still make an engine: whatever refuses its parts is
  // damage of the package, and the engine stays as it was.
  std::shared_ptr<ConfigArgs> package_args;
  std::optional<NpuTarget> target;
  TensorRenames users;  // a cut graph's device names -> the user's
  std::unique_ptr<IRGraph> graph;
  std::unique_ptr<Quantizer> package_quantizer;
  try {
    guarded_onnx_check_model(pkg.model, fmt::format("of the package '{}'", path));
    if (!pkg.args.is_map()) fail("it holds no configuration");
    package_args = std::make_shared<ConfigArgs>(pkg.args.as_map());
    if (!pkg.npu_target.is_none()) {
      target = parse_enum<NpuTarget>(pkg.npu_target);
      if (!target) fail("Invalid target_platform '{}'!", pkg.npu_target.as_text());
    }
    refuse_missing_weights(pkg);
    users = take_user_names_entry(pkg.model);
    const ConfigView view = config_view(*package_args);
    IRGraphOptions options;
    options.settings.opt_level = view.optimization_level;
    options.settings.check = check;
    options.settings.verbose = verbose.truthy();
    options.settings.qat = pkg.qat;
    options.settings.npu_target = target.value_or(NpuTarget::lite);
    options.initializer_dat = pkg.initializer_dat;
    options.settings.op_target = view.op_target;
    options.dynamic_shapes = pkg.dynamic_shapes;
    options.dynamic_diff = pkg.dynamic_diff;
    graph = std::make_unique<IRGraph>(std::move(pkg.model), std::move(options));
    graph->expand_batch_size = pkg.expand_batch_size;
    package_quantizer = std::make_unique<Quantizer>(
        graph.get(), pkg.quantizer_param.is_map() ? std::optional(quant_param_from_map(pkg.quantizer_param.as_map()))
                                                  : std::nullopt);
    package_quantizer->set_quant_tab(std::move(pkg.quant_tab));
  } catch (const ValueError& e) {
    std::string_view why = e.what();
    if (why.find("intermediate-graph package") != std::string_view::npos) throw;
    if (why.ends_with('!')) why.remove_suffix(1);
    fail(logged, "The intermediate-graph package '{}' is damaged: {}!", path, why);
  }
  inputs_meta = pkg.inputs_meta;
  args = std::move(package_args);
  npu_target = target;
  ir = std::move(graph);
  quantizer = std::move(package_quantizer);

  if (pkg.vexa && !pkg.vexa->empty()) {
    write_file_atomic(*check_vexa_path, *pkg.vexa);
    vexa_model.reset();  // a runtime reads the new file
  } else {
    // A package of a cut graph holds no device model: its graph already carries what the
    // compiler reads, under the device model's names, so it is compiled again. The engine
    // then takes the user's names back.
    const std::string onnx_path = temp_dir->file("check.onnx");
    std::error_code ec;
    std::filesystem::remove(*check_vexa_path, ec);  // only the model compiled here counts
    ir->save_onnx(onnx_path, true);
    QuantTab tab = renamed_records(quantizer->quant_tab(), user_names(users));
    compile_vexa(*ir, tab, onnx_path, *check_vexa_path, /*allow_dynamic=*/false);
    if (!std::filesystem::exists(*check_vexa_path)) {
      VEXALog::e("VEXA model does not exist, please check path first!", false);
      return -1;
    }
    if (!users.empty()) {
      QuantTab none;
      rename_tensors(*ir, none, users);
      inputs_meta = renamed_meta(inputs_meta, users);
    }
  }
  return 0;
}

int VEXABase::load_device_model(const std::string& path, bool load_model_in_npu_) {
  if (std::filesystem::exists(*check_vexa_path)) return 0;
  // The engine's copy of the file, read from its pages: no bytes of the model beside them, and
  // no change of the user's file meanwhile reaches what is checked. A model refused leaves no copy.
  const std::string copy_path = temp_dir->file("loading.vexa");
  struct Removed {
    const std::string& path;
    bool keep = false;
    ~Removed() {
      std::error_code ec;
      if (!keep) std::filesystem::remove(path, ec);
    }
  } copy{copy_path};
  copy_model_file(path, copy_path);
  const FileBytes pages(copy_path, "the engine's copy of the VEXA model");
  const std::string_view bytes = pages;
  const auto keep_copy = [&] {
    std::filesystem::rename(copy_path, *check_vexa_path);
    copy.keep = true;
    vexa_model.reset();  // a runtime reads the new file
  };
  const dm::Header h = dm::read_header(bytes);
  if (h.kind == dm::Kind::encrypted) {
    keep_copy();
    VEXALog::w(
        fmt::format("The '{}' is an encrypted model, please maek sure the model matches the target platform!", path),
        false);
    return 0;
  }
  if (h.kind == dm::Kind::bad_magic) {
    VEXALog::e(fmt::format("The '{}' is invalid (wrong magic)!", path), false);
    return -1;
  }
  if (h.kind == dm::Kind::bad_version) {
    VEXALog::e(fmt::format("The '{}' is invalid (wrong version)!", path), false);
    return -1;
  }
  // A file cut short (or damaged) is refused before anything of it is kept.
  const fbs::Model* root = nullptr;
  try {
    root = &dm::model_root(bytes, h);
    dm::check_model_digest(bytes, h);
  } catch (const ValueError& e) {
    VEXALog::e(fmt::format("The '{}' is invalid (truncated or damaged: {})!", path, e.what()), false);
    return -1;
  }
  // So is one whose networks ONNX's own checks cannot take: the runtime reads them with them.
  // The checks read no weight's values: the networks' large weights are stand-ins.
  if (root->networks()) {
    const TempDir dir("vexa-networks-");
    std::vector<onnx::ModelProto> models(root->networks()->size());
    std::vector<GuardedModel> networks;
    for (flatbuffers::uoffset_t i = 0; i < root->networks()->size(); ++i) {
      const fbs::Network* n = root->networks()->Get(i);
      if (!n) continue;
      const std::string what = fmt::format("network {}", i);
      try {
        dm::check_network_digest(*n, what);
      } catch (const ValueError& e) {
        VEXALog::e(fmt::format("The '{}' is invalid (truncated or damaged: {})!", path, e.what()), false);
        return -1;
      }
      try {
        // Its weights checked and stood in for; those a later network shares are the first network's.
        const onnx::ModelProto* first = i > 0 && root->networks()->Get(0) ? &models[0] : nullptr;
        models[i] = dm::network_model(*n, fmt::format("network {} of '{}'", i, path), first, true, /*stand_ins=*/true);
      } catch (const ValueError&) {
        continue;  // the runtime refuses it
      }
      const std::string file = dir.file(fmt::format("network{}.onnx", i));
      write_file_atomic(file, models[i].SerializeAsString(), {.sync = false});
      networks.push_back({.model = &models[i], .path = file, .what = fmt::format("of network {} of '{}'", i, path)});
    }
    try {
      guarded_onnx_check(networks);
    } catch (const OnnxCheckRefusal& e) {
      VEXALog::e(e.what(), false);
      return -1;
    }
  }

  // The target check comes before anything is restored, so a refused model leaves the
  // engine as it was.
  const Restored r = read_restored(bytes, h);
  const bool full_restore = r.literal && (!r.mapping || r.attrs);
  if (full_restore && args) {
    const Value configured = args->contains("target_platform") ? args->at("target_platform") : Value();
    if (!(configured == Value(r.target_platform)))
      fail(logged, "The target_platform of '{}' is '{}', but your config.target_platform is '{:s}'!", path,
           r.target_platform, configured);
  }
  // The engine describes the model by the user's tensor names, as the build did.
  if (r.quant_tab) {
    quantizer = std::make_unique<Quantizer>(nullptr);
    quantizer->set_quant_tab(renamed_records(*r.quant_tab, r.user_names));
  }
  if (r.attrs) {
    inputs_meta.insert_or_assign("attrs",
                                 r.attrs->is_map() ? Value(renamed_keys(r.attrs->as_map(), r.user_names)) : *r.attrs);
    dynamic_shapes =
        r.dynamic_shapes.is_map() ? Value(renamed_keys(r.dynamic_shapes.as_map(), r.user_names)) : r.dynamic_shapes;
  }
  loaded_user_names = r.user_names;
  if (full_restore) {
    if (!args) {
      args = std::make_shared<ConfigArgs>();
      args->insert_or_assign("target_platform", r.target_platform);
    }
    if (r.batch_size) expand_batch_size = *r.batch_size;
  }
  keep_copy();
  load_model_in_npu = load_model_in_npu_;
  return 0;
}

}  // namespace vexa
