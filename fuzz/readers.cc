#include "readers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>

#include <onnx/onnx_pb.h>

#include "../tests/host_utils/picture_fixture.h"
#include "crypt_format.h"
#include "evaluator/session.h"
#include "support/files.h"
#include "support/npy.h"
#include "vexa/caffe/caffe2onnx.h"
#include "vexa/caffe/caffe_io.h"
#include "vexa/fbs/device_model.h"
#include "vexa/host_package/host_package.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/host_utils/torch_archive.h"
#include "vexa/host_utils/versions.h"
#include "vexa/host_utils/zip_reader.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/model_graph/shape_inference.h"
#include "vexa/quantizer/hybrid_file.h"
#include "vexa/vexa_base/vexair_package.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::fuzz {

namespace {

constexpr size_t kMaxModel = 1 << 20;
constexpr int kMaxNodes = 64;
constexpr int64_t kMaxElements = 4096;
constexpr int64_t kMaxWeightElements = int64_t{8} << 20;
constexpr int64_t kRefusedElements = int64_t{1} << 29;  // the loader's bound for test data

// A folder of this process, removed at exit.
const TempDir& scratch() {
  static const TempDir dir("vexa-fuzz-");
  return dir;
}

std::string as_file(std::string_view bytes, std::string_view name) {
  const std::string path = scratch().file(name);
  write_file_atomic(path, bytes);
  return path;
}

// Runs `f`; a toolkit error is the reader's clear refusal.
template <class F>
void refused_or_read(F&& f) {
  try {
    f();
  } catch (const std::runtime_error&) {
  }
}

// Inputs of the declared shapes and element types; none when a shape is open or too large.
std::optional<session::Feed> feed_of(const IRGraph& ir) {
  session::Feed feed;
  for (const std::string& name : ir.inputs) {
    const auto dims = ir.get_shape(name);
    const auto dtype = ir.get_dtype(name);
    if (!dims || !dtype) return std::nullopt;
    Shape shape;
    int64_t n = 1;
    for (const Dim& d : *dims) {
      const auto* v = std::get_if<int64_t>(&d);
      if (!v || *v < 0 || *v > kMaxElements) return std::nullopt;
      n *= *v;
      if (n > kMaxElements) return std::nullopt;
      shape.push_back(*v);
    }
    try {
      feed.insert_or_assign(name,
                            Array::from_vector(std::vector<double>(static_cast<size_t>(n), 0.5), shape).astype(*dtype));
    } catch (const std::runtime_error&) {
      return std::nullopt;  // no numeric type
    }
  }
  return feed;
}

const std::string& dataset_folder() {
  static const std::string dir = [] {
    const std::string d = scratch().file("ds");
    std::filesystem::create_directories(d);
    save_npy(d + "/a.npy", Array::from_vector(std::vector<float>(48, 0.5f), {1, 3, 4, 4}));
    save_npy(d + "/b.npy", Array::from_vector(std::vector<uint8_t>(48, 7), {3, 4, 4}));
    save_npy(d + "/c.npy", Array::from_vector(std::vector<double>(12, 1.0), {1, 3, 2, 2}));
    std::vector<float> nan(48, 0.5f);
    nan[5] = std::numeric_limits<float>::quiet_NaN();
    save_npy(d + "/nan.npy", Array::from_vector(nan, {1, 3, 4, 4}));
    // A picture bomb: its header declares 32000 x 32000 pixels (3 GB decoded).
    write_file_atomic(d + "/bomb.png", test::png_header_only(32000, 32000));
    return d;
  }();
  return dir;
}

// Loads a Caffe network (and weights) from the scratch folder and converts it.
void convert_caffe(const std::string& prototxt, const std::optional<std::string>& caffemodel) {
  CaffeModel m = loadcaffemodel(prototxt, caffemodel, scratch().path());
  if (m.net.layer_size() + m.net.layers_size() > kMaxNodes) return;
  Caffe2Onnx c(std::move(m.net), std::move(m.model), "tmp.onnx", {.max_elements = int64_t{1} << 18});
  (void)c.createOnnxModel();
}

}  // namespace

void quiet() { VEXALog::reset_log_level_and_file_path(level::CRITICAL + 1, std::nullopt); }

namespace {

// The model in `bytes` when the harness takes it: parsed, at most kMaxNodes nodes, and
// weights whose data is missing stood in for at their declared size of at most 8 Mi elements
// in all (unless a tensor is so large that the loader must refuse it).
std::optional<onnx::ModelProto> taken_model(std::string_view bytes) {
  if (bytes.size() > kMaxModel) return std::nullopt;
  onnx::ModelProto model;
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  if (model.graph().node_size() > kMaxNodes) return std::nullopt;
  int64_t declared = 0;
  for (const onnx::TensorProto& t : model.graph().initializer()) {
    int64_t n = 1;
    for (int64_t d : t.dims()) n = d <= 0 ? 0 : (n > kRefusedElements / d ? kRefusedElements + 1 : n * d);
    if (n <= kRefusedElements) declared += n;
    if (declared > kMaxWeightElements) return std::nullopt;
  }
  return model;
}

// ONNX's checks in a child: the models taken are small, so a hang shows within seconds.
void short_child_limits() {
  static const bool once = [] {
    PlatformSettings s = *platform_settings();
    s.onnx_check_timeout = 2;
    s.onnx_check_timeout_per_mib = 0;
    s.onnx_check_memory = uint64_t{1} << 30;
    set_platform_settings(s);
    return true;
  }();
  (void)once;
}

}  // namespace

void read_onnx(std::string_view bytes) {
  std::optional<onnx::ModelProto> model = taken_model(bytes);
  if (!model) return;
  refused_or_read([&] {
    // The reader's own checks, then the graph as the loaders build it (weights held apart,
    // external data only from the scratch folder) and a rebuild, in this process.
    check_inference_input(*model);
    IRGraphOptions options;
    options.settings.ori_model_path = scratch().file("model.onnx");
    options.initializer_dat = std::make_shared<WeightStore>();
    IRGraph ir(std::move(*model), options);
    ir.rebuild();
    const auto feed = feed_of(ir);
    if (!feed) return;
    const std::shared_ptr<WeightStore> weights = ir.initializer_dat;
    session::Evaluator eval(ir.model, {.weight_lookup = [weights](const std::string& name) {
                              std::optional<Array> a;
                              if (weights)
                                if (const auto it = weights->find(name); it != weights->end()) a = it->second;
                              return a;
                            }});
    (void)eval.run(*feed);
  });
}

void read_onnx_file(std::string_view bytes) {
  short_child_limits();
  if (!taken_model(bytes)) return;
  refused_or_read([&] { (void)read_onnx_model(as_file(bytes, "model.onnx")); });
}

void read_onnx_shapes(std::string_view bytes) {
  if (bytes.size() > kMaxModel) return;
  onnx::ModelProto model;
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  refused_or_read([&] {
    if (onnx_infer_shapes(model)) run_checker(model);
  });
}

void read_npy(std::string_view bytes) {
  refused_or_read([&] { (void)parse_npy(bytes); });
}

void read_dataset(std::string_view bytes) {
  const std::string& folder = dataset_folder();
  const std::string list = folder + "/dataset.txt";
  write_file_atomic(list, bytes);
  refused_or_read([&] {
    const auto inside = [&](const std::string& path) {
      return path.starts_with(folder + "/") && path.find("/..") == std::string::npos;
    };
    const std::vector<DatasetSample> samples = get_input_paths(list);
    size_t loaded = 0;
    for (const DatasetSample& sample : samples)
      for (const std::string& path : sample) {
        if (!inside(path)) continue;
        if (++loaded > 8) return;
        refused_or_read([&] { (void)get_input_img(Value(path), "nchw", {1, 3, 4, 4}, "nchw", false); });
      }
    // The check before a build, on a short list of the folder's files for one input.
    if (samples.size() > 8 || !std::all_of(samples.begin(), samples.end(), [&](const DatasetSample& s) {
          return std::all_of(s.begin(), s.end(), inside);
        }))
      return;
    check_dataset_files(list, {DatasetInput{.name = "x", .channels = 3, .shape = Shape{1, 3, 4, 4}}});
  });
}

void read_torchscript(std::string_view bytes) {
  const std::string path = as_file(bytes, "model.pt");
  refused_or_read([&] {
    ZipReader zip(path);
    for (const ZipEntry& e : zip.entries()) refused_or_read([&] { (void)zip.read(e, 1 << 16); });
  });
  refused_or_read([&] {
    ZipReader zip(path);
    (void)check_torchscript_archive(zip);
  });
  refused_or_read([&] { (void)pt_version_check(path, std::string("2.1.0")); });
}

void read_device_model(std::string_view bytes) {
  namespace dm = device_model;
  refused_or_read([&] {
    const dm::Header h = dm::read_header(bytes);
    if (h.kind != dm::Kind::full && h.kind != dm::Kind::mini) return;
    refused_or_read([&] { (void)dm::read_description(bytes, h); });
    const fbs::Model& root = dm::model_root(bytes, h);
    refused_or_read([&] { dm::check_model_digest(bytes, h); });
    // What a loader reads of it: each network's digest, and the network with the weights its
    // codes hold restored whatever the digest says (a changed byte rarely keeps it).
    size_t n = 0;
    if (root.networks())
      for (const auto* net : *root.networks())
        if (net) {
          refused_or_read([&] { dm::check_network_digest(*net, "the network"); });
          refused_or_read(
              [&] { n += dm::network_model(*net, "the network", nullptr, true).graph().initializer_size(); });
        }
    for (const auto* list : {root.inputs(), root.outputs()})
      if (list)
        for (const auto* t : *list) n += t && t->name() ? t->name()->size() : 0;
    (void)n;
  });
}

void read_package(std::string_view bytes) {
  // The record files of the package layout under another magic (the hybrid steps' data file)
  // take the same reader.
  constexpr std::string_view kDataMagic = "VEXAHQDT";
  if (bytes.starts_with(kDataMagic)) {
    const std::string path = as_file(bytes, "model.data");
    refused_or_read([&] {
      Map seal;
      const Map record = read_record_file(path, kDataMagic, 2, "hybrid quantization data file", &seal);
      const std::string back = scratch().file("back.data");
      write_record_file(back, kDataMagic, 2, record, seal);
      (void)read_record_file(back, kDataMagic, 2, "hybrid quantization data file", &seal);
    });
    return;
  }
  const std::string path = as_file(bytes, "model.vexair");
  refused_or_read([&] {
    // What was read is written again, and that package reads.
    const std::string back = scratch().file("back.vexair");
    write_vexair(back, read_vexair(path));
    (void)read_vexair(back);
  });
}

void read_crypt(std::string_view bytes) {
  try {
    (void)crypt::decrypt(bytes, "fuzz");
  } catch (const crypt::CryptError&) {
  }
}

void read_caffe_prototxt(std::string_view bytes) {
  if (bytes.size() > kMaxModel) return;
  const std::string path = as_file(bytes, "net.prototxt");
  refused_or_read([&] { convert_caffe(path, std::nullopt); });
}

std::string_view caffe_model_network() {
  return R"(name: "fuzz"
layer { name: "in" type: "Input" top: "data" input_param { shape { dim: 1 dim: 2 dim: 4 dim: 4 } } }
layer { name: "conv" type: "Convolution" bottom: "data" top: "conv" convolution_param { num_output: 2 kernel_size: 3 pad: 1 } }
layer { name: "bn" type: "BatchNorm" bottom: "conv" top: "conv" }
layer { name: "sc" type: "Scale" bottom: "conv" top: "conv" scale_param { bias_term: true } }
layer { name: "prelu" type: "PReLU" bottom: "conv" top: "conv" }
layer { name: "deconv" type: "Deconvolution" bottom: "conv" top: "deconv" convolution_param { num_output: 2 kernel_size: 2 stride: 2 } }
layer { name: "norm" type: "Normalize" bottom: "deconv" top: "norm" }
layer { name: "fc" type: "InnerProduct" bottom: "norm" top: "fc" inner_product_param { num_output: 3 } }
)";
}

void read_hybrid_cfg(std::string_view bytes) {
  if (bytes.size() > kMaxModel) return;
  refused_or_read([&] {
    // What was read is written as the first step writes it, and that file reads back to the
    // same text.
    const std::string text = hybrid_cfg_text(parse_hybrid_cfg(bytes, "fuzz.quantization.cfg"));
    const std::string path = as_file(text, "back.quantization.cfg");
    if (hybrid_cfg_text(parse_hybrid_cfg(read_file(path), path)) != text) {
      std::fprintf(stderr, "fuzz: the hybrid config written again reads back otherwise:\n%s\n", text.c_str());
      std::abort();
    }
  });
}

void read_caffe_model(std::string_view bytes) {
  if (bytes.size() > kMaxModel) return;
  static const std::string prototxt = [] {
    const std::string p = scratch().file("fixed.prototxt");
    write_file_atomic(p, caffe_model_network());
    return p;
  }();
  const std::string weights = as_file(bytes, "net.caffemodel");
  refused_or_read([&] { convert_caffe(prototxt, weights); });
}

const std::map<std::string, std::function<void(std::string_view)>>& readers() {
  static const std::map<std::string, std::function<void(std::string_view)>> all = {
      {"onnx", read_onnx},
      {"onnx_file", read_onnx_file},
      {"onnx_shapes", read_onnx_shapes},
      {"npy", read_npy},
      {"dataset", read_dataset},
      {"torchscript", read_torchscript},
      {"device_model", read_device_model},
      {"package", read_package},
      {"crypt", read_crypt},
      {"caffe_prototxt", read_caffe_prototxt},
      {"caffe_model", read_caffe_model},
      {"hybrid_cfg", read_hybrid_cfg}};
  return all;
}

}  // namespace vexa::fuzz
