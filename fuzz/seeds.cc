// Writes the seed corpora of the fuzz targets, one folder per target, from the toolkit's
// own writers and the tests' model builders:  fuzz_seeds <folder>
#include <algorithm>
#include <filesystem>
#include <iostream>

#include <onnx/defs/schema.h>

#include "../tests/common/model_builder.h"
#include "../tests/host_utils/zip_fixture.h"
#include "crypt_format.h"
#include "readers.h"
#include "support/files.h"
#include "support/npy.h"
#include "vexa/caffe/caffe.pb.h"
#include "vexa/fbs/device_model.h"
#include "vexa/quantizer/hybrid_file.h"
#include "vexa/vexa_base/vexair_package.h"

namespace vexa {
namespace {

using test::attr;
using test::iota;
using test::ModelBuilder;

// Small models of the operator families: element-wise, matrix, convolution and pooling,
// shape, reduction, normalisation, recurrent, control flow.
std::vector<onnx::ModelProto> models() {
  std::vector<onnx::ModelProto> out;
  const std::vector<int64_t> nchw{1, 3, 4, 4};
  for (const char* op : {"Relu", "Sigmoid", "Tanh", "Exp", "Abs", "Neg", "Sqrt", "Softmax", "Identity", "Floor"})
    out.push_back(ModelBuilder().input("x", nchw).node(op, {"x"}, {"y"}, "n").output("y", nchw).build());
  for (const char* op : {"Add", "Mul", "Sub", "Div", "Max", "Min", "Pow"})
    out.push_back(ModelBuilder()
                      .input("x", nchw)
                      .init("k", iota({1, 3, 1, 1}), false)
                      .node(op, {"x", "k"}, {"y"}, "n")
                      .output("y", nchw)
                      .build());
  out.push_back(ModelBuilder()
                    .input("x", nchw)
                    .init("w", iota({2, 3, 3, 3}), false)
                    .init("b", iota({2}), false)
                    .node("Conv", {"x", "w", "b"}, {"y"}, "conv", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
                    .output("y", std::vector<int64_t>{1, 2, 4, 4})
                    .build());
  out.push_back(ModelBuilder()
                    .input("x", nchw)
                    .node("MaxPool", {"x"}, {"p"}, "pool", {attr("kernel_shape", std::vector<int64_t>{2, 2})})
                    .node("GlobalAveragePool", {"p"}, {"y"}, "gap")
                    .output("y", std::vector<int64_t>{1, 3, 1, 1})
                    .build());
  out.push_back(ModelBuilder()
                    .input("x", std::vector<int64_t>{2, 4})
                    .init("w", iota({4, 3}), false)
                    .init("c", iota({3}), false)
                    .node("MatMul", {"x", "w"}, {"m"}, "mm")
                    .node("Gemm", {"x", "w", "c"}, {"g"}, "gemm")
                    .output("m", std::vector<int64_t>{2, 3})
                    .output("g", std::vector<int64_t>{2, 3})
                    .build());
  out.push_back(ModelBuilder()
                    .input("x", nchw)
                    .init("s", Array::from_vector(std::vector<int64_t>{1, 48}), false)
                    .node("Reshape", {"x", "s"}, {"r"}, "reshape")
                    .node("Transpose", {"x"}, {"t"}, "tp", {attr("perm", std::vector<int64_t>{0, 2, 3, 1})})
                    .node("Concat", {"x", "x"}, {"c"}, "concat", {attr("axis", int64_t{1})})
                    .output("r", std::vector<int64_t>{1, 48})
                    .output("t", std::vector<int64_t>{1, 4, 4, 3})
                    .output("c", std::vector<int64_t>{1, 6, 4, 4})
                    .build());
  out.push_back(ModelBuilder()
                    .input("x", nchw)
                    .init("idx", Array::from_vector(std::vector<int64_t>{0, 2}), false)
                    .init("st", Array::from_vector(std::vector<int64_t>{0}), false)
                    .init("en", Array::from_vector(std::vector<int64_t>{2}), false)
                    .init("ax", Array::from_vector(std::vector<int64_t>{1}), false)
                    .node("Gather", {"x", "idx"}, {"g"}, "gather", {attr("axis", int64_t{1})})
                    .node("Slice", {"x", "st", "en", "ax"}, {"s"}, "slice")
                    .node("ReduceMean", {"x"}, {"m"}, "mean", {attr("axes", std::vector<int64_t>{2, 3})})
                    .output("g", std::vector<int64_t>{1, 2, 4, 4})
                    .output("s", std::vector<int64_t>{1, 2, 4, 4})
                    .output("m", std::vector<int64_t>{1, 3, 1, 1})
                    .build());
  out.push_back(ModelBuilder()
                    .input("x", nchw)
                    .init("g", iota({3}), false)
                    .init("b", iota({3}), false)
                    .init("mu", iota({3}), false)
                    .init("var", iota({3}), false)
                    .node("BatchNormalization", {"x", "g", "b", "mu", "var"}, {"y"}, "bn")
                    .output("y", nchw)
                    .build());
  out.push_back(ModelBuilder()
                    .input("x", std::vector<int64_t>{2, 1, 2})
                    .init("W", iota({1, 4, 2}), false)
                    .init("R", iota({1, 4, 1}), false)
                    .node("LSTM", {"x", "W", "R"}, {"y"}, "lstm", {attr("hidden_size", int64_t{1})})
                    .output("y", std::vector<int64_t>{2, 1, 1, 1})
                    .build());
  onnx::GraphProto branch;
  branch.set_name("b");
  *branch.add_node() = test::make_node("Identity", {"x"}, {"t"}, "inner");
  *branch.add_output() = test::vinfo("t", std::nullopt);
  out.push_back(ModelBuilder()
                    .input("x", std::vector<int64_t>{2})
                    .input("c", std::vector<int64_t>{}, onnx::TensorProto::BOOL)
                    .node("If", {"c"}, {"y"}, "if", {attr("then_branch", branch), attr("else_branch", branch)})
                    .output("y")
                    .build());
  // Weights kept outside the model, beside it.
  onnx::ModelProto ext = ModelBuilder()
                             .input("x", std::vector<int64_t>{1, 4})
                             .init("w", iota({4, 4}), false)
                             .node("MatMul", {"x", "w"}, {"y"}, "mm")
                             .output("y", std::vector<int64_t>{1, 4})
                             .build();
  onnx::TensorProto& w = *ext.mutable_graph()->mutable_initializer(0);
  w.clear_raw_data();
  w.set_data_location(onnx::TensorProto::EXTERNAL);
  for (const auto& [k, v] : {std::pair{"location", "w.bin"}, {"offset", "0"}, {"length", "64"}}) {
    auto* e = w.add_external_data();
    e->set_key(k);
    e->set_value(v);
  }
  out.push_back(ext);
  return out;
}

// One node of every operator schema the ONNX library holds, at the operator set where that
// version begins, its fewest inputs declared as float tensors of rank 3: the seeds that
// reach each version's own inference.
std::vector<onnx::ModelProto> schema_models() {
  std::vector<onnx::ModelProto> out;
  for (const onnx::OpSchema& s : onnx::OpSchemaRegistry::get_all_schemas_with_history()) {
    onnx::ModelProto m;
    m.set_ir_version(8);
    auto* o = m.add_opset_import();
    o->set_domain(s.domain());
    o->set_version(s.SinceVersion());
    onnx::GraphProto& g = *m.mutable_graph();
    g.set_name(s.Name());
    onnx::NodeProto& n = *g.add_node();
    n.set_op_type(s.Name());
    n.set_domain(s.domain());
    n.set_name("n");
    for (int i = 0; i < std::max(s.min_input(), 1); ++i) {
      const std::string name = "x" + std::to_string(i);
      n.add_input(name);
      *g.add_input() = test::vinfo(name, std::vector<int64_t>{2, 3, 4});
    }
    for (int i = 0; i < std::max(s.min_output(), 1); ++i) {
      n.add_output("y" + std::to_string(i));
      *g.add_output() = test::vinfo("y" + std::to_string(i), std::nullopt);
    }
    out.push_back(std::move(m));
  }
  return out;
}

void put(const std::string& dir, const std::string& name, std::string_view bytes) {
  std::filesystem::create_directories(dir);
  write_file_atomic(path_join(dir, name), bytes);
}

// Small Caffe networks over the layer kinds the converter takes.
const char* const kCaffeNets[] = {
    R"(input: "data" input_shape { dim: 1 dim: 3 dim: 8 dim: 8 }
layer { name: "conv" type: "Convolution" bottom: "data" top: "conv" convolution_param { num_output: 4 kernel_size: 3 pad: 1 group: 1 dilation: 1 } }
layer { name: "relu" type: "ReLU" bottom: "conv" top: "conv" }
layer { name: "pool" type: "Pooling" bottom: "conv" top: "pool" pooling_param { pool: AVE kernel_size: 3 stride: 2 pad: 1 } }
layer { name: "fc" type: "InnerProduct" bottom: "pool" top: "fc" inner_product_param { num_output: 5 } }
layer { name: "prob" type: "Softmax" bottom: "fc" top: "prob" })",
    R"(layer { name: "in" type: "Input" top: "a" top: "b" input_param { shape { dim: 1 dim: 4 dim: 6 dim: 6 } } }
layer { name: "e" type: "Eltwise" bottom: "a" bottom: "b" top: "e" eltwise_param { coeff: 0.5 coeff: 2 } }
layer { name: "s" type: "Slice" bottom: "e" top: "s0" top: "s1" slice_param { axis: 1 slice_point: 1 } }
layer { name: "c" type: "Concat" bottom: "s1" bottom: "s0" top: "c" }
layer { name: "r" type: "Reshape" bottom: "c" top: "r" reshape_param { shape { dim: 0 dim: -1 } } }
layer { name: "p" type: "Permute" bottom: "a" top: "p" permute_param { order: 0 order: 2 order: 3 order: 1 } }
layer { name: "cr" type: "Crop" bottom: "a" bottom: "b" top: "cr" crop_param { axis: 2 offset: 0 } }
layer { name: "n" type: "Normalize" bottom: "b" top: "n" norm_param { across_spatial: false } })",
    R"(input: "x" input_dim: 1 input_dim: 2 input_dim: 4 input_dim: 4
layers { name: "c" type: CONVOLUTION bottom: "x" top: "c" convolution_param { num_output: 2 kernel_size: 1 } }
layers { name: "r" type: RELU bottom: "c" top: "c" }
layer { name: "pb" type: "PriorBox" bottom: "x" top: "pb" }
layer { name: "u" type: "Upsample" bottom: "x" top: "u" upsample_param { scale: 2 } }
layer { name: "l" type: "LRN" bottom: "u" top: "l" lrn_param { norm_region: WITHIN_CHANNEL } })",
};

// Weights of the network read_caffe_model converts, in the current or the legacy list.
std::string caffe_weights(bool legacy) {
  const std::vector<std::pair<const char*, std::vector<std::vector<int64_t>>>> blobs = {
      {"conv", {{2, 2, 3, 3}, {2}}},   {"bn", {{2}, {2}, {1}}}, {"sc", {{2}, {2}}},     {"prelu", {{2}}},
      {"deconv", {{2, 2, 2, 2}, {2}}}, {"norm", {{1}}},         {"fc", {{3, 128}, {3}}}};
  caffe::NetParameter w;
  float v = 0.5f;
  for (const auto& [name, shapes] : blobs) {
    google::protobuf::RepeatedPtrField<caffe::BlobProto>* out;
    if (legacy) {
      caffe::V1LayerParameter* l = w.add_layers();
      l->set_name(name);
      out = l->mutable_blobs();
    } else {
      caffe::LayerParameter* l = w.add_layer();
      l->set_name(name);
      out = l->mutable_blobs();
    }
    for (const auto& shape : shapes) {
      caffe::BlobProto& b = *out->Add();
      int64_t n = 1;
      for (int64_t d : shape) {
        b.mutable_shape()->add_dim(d);
        n *= d;
      }
      for (int64_t i = 0; i < n; ++i) b.add_data(v += 0.25f);
    }
  }
  return w.SerializeAsString();
}

int run(const std::string& root) {
  const std::vector<onnx::ModelProto> ms = models();
  for (const char* target : {"onnx", "onnx_file"})
    for (size_t i = 0; i < ms.size(); ++i)
      put(path_join(root, target), "model" + std::to_string(i), ms[i].SerializeAsString());
  for (size_t i = 0; i < ms.size(); ++i)
    put(path_join(root, "onnx_shapes"), "model" + std::to_string(i), ms[i].SerializeAsString());
  const std::vector<onnx::ModelProto> ss = schema_models();
  for (size_t i = 0; i < ss.size(); ++i)
    put(path_join(root, "onnx_shapes"), "schema" + std::to_string(i), ss[i].SerializeAsString());

  int k = 0;
  for (DType t : {DType::bool_, DType::int8, DType::uint8, DType::int16, DType::uint16, DType::int32, DType::uint32,
                  DType::int64, DType::uint64, DType::float16, DType::float32, DType::float64})
    put(path_join(root, "npy"), "a" + std::to_string(k++), npy_bytes(iota({2, 3}).astype(t)));
  put(path_join(root, "npy"), "scalar", npy_bytes(iota({}).astype(DType::float32)));

  for (const auto& [name, text] : {std::pair{"one", "a.npy\n"},
                                   {"two", "a.npy c.npy\r\nb.npy a.npy\n\n"},
                                   {"dirs", "./a.npy ../ds/b.npy\rsub/../c.npy"}})
    put(path_join(root, "dataset"), name, text);

  using test::zip_bytes;
  put(path_join(root, "torchscript"), "stored", zip_bytes({{"archive/data.pkl", "abc"}, {"archive/version", "3\n"}}));
  put(path_join(root, "torchscript"), "deflated",
      zip_bytes({{"m/code/a.py", std::string(300, 'x'), true}, {"m/version", "6\n", true}}));
  // A float tensor of shape (4, 3, 3, 3) over its storage, as TorchScript's pickler writes it.
  const std::string tensor_pkl = std::string(
      "\x80\x02"
      "ctorch._utils\n_rebuild_tensor_v2\n((X\x07\0\0\0"
      "storage"
      "ctorch\nFloatStorage\nX\x01\0\0\0"
      "0"
      "X\x03\0\0\0"
      "cpu"
      "K\x6c"
      "tQ"
      "K\x00(K\x04K\x03K\x03K\x03t(K\x1bK\x09K\x03K\x01t\x89tR.",
      113);
  put(path_join(root, "torchscript"), "tensor",
      zip_bytes({{"m/data/0", std::string(432, '\0')}, {"m/data.pkl", tensor_pkl}, {"m/version", "3\n"}}, false, true));

  device_model::Content c;
  c.description = "{'attrs': {}}";
  c.target_platform = "qz0300";
  c.target = "QZNPU f2";
  c.request_type = "int8";
  c.inputs.push_back({.name = "x",
                      .dtype = "int8",
                      .layout = "NHWC",
                      .shape = {1, 3, 4, 4},
                      .mean = {0, 0, 0},
                      .std = {1, 1, 1},
                      .channel_order = {0, 1, 2}});
  c.outputs.push_back({.name = "y", .dtype = "float32", .layout = "NCHW", .shape = {1, 3, 4, 4}});
  c.networks.push_back(ms[0].SerializeAsString());
  const std::string full = device_model::write(c);
  put(path_join(root, "device_model"), "full", full);
  // The Conv's weight held as int8 codes, per output channel.
  device_model::Content coded = c;
  onnx::ModelProto conv = ms[17];
  for (onnx::TensorProto& t : *conv.mutable_graph()->mutable_initializer())
    if (t.name() == "w") {
      t.clear_raw_data();
      t.clear_float_data();
    }
  coded.networks = {conv.SerializeAsString()};
  coded.network_weights = {{{.name = "w",
                             .dtype = "int8",
                             .codes = std::string(54, '\x03'),
                             .param_shape = {2, 1, 1, 1},
                             .scale = {0.5f, 0.25f},
                             .zero_point = {0.0f, 1.0f}}}};
  put(path_join(root, "device_model"), "coded", device_model::write(coded));
  coded.compressed = true;
  put(path_join(root, "device_model"), "compressed", device_model::write(coded));
  c.model_type = "mini";
  put(path_join(root, "device_model"), "mini", device_model::write(c, device_model::kVersion + 4096));
  put(path_join(root, "crypt"), "level1", crypt::encrypt(full, "1", "fuzz"));
  put(path_join(root, "crypt"), "level3", crypt::encrypt(full, "3", "fuzz"));

  for (size_t i = 0; i < std::size(kCaffeNets); ++i)
    put(path_join(root, "caffe_prototxt"), "net" + std::to_string(i), kCaffeNets[i]);
  put(path_join(root, "caffe_prototxt"), "fixed", fuzz::caffe_model_network());
  put(path_join(root, "caffe_model"), "weights", caffe_weights(false));
  put(path_join(root, "caffe_model"), "legacy", caffe_weights(true));

  Map layers{{"t1", "float16"}, {"#x", "int16"}};
  Map record{{"qtype", "asym"},
             {"qmethod", "layer"},
             {"dtype", "int8"},
             {"min", List{-1.0}},
             {"max", List{1.0}},
             {"scale", List{2.0 / 255}},
             {"zero_point", List{int64_t{-1}}}};
  const Map hybrid{{"custom_quantize_layers", layers}, {"quantize_parameters", Map{{"t1", record}, {"1e3", record}}}};
  put(path_join(root, "hybrid_cfg"), "saved", hybrid_cfg_text(hybrid, {{"t1", "cos 0.99"}}, "proposal"));
  put(path_join(root, "hybrid_cfg"), "aliases",
      "custom_quantize_layers: {t1: float16}\nquantize_parameters:\n  t1: &r {qtype: asym, min: &m [-1.0], max: "
      "[1.0]}\n"
      "  t2: *r\n  t3: {min: *m}\n");

  // Long runs and long names, which the readers take without recursing a character: a number
  // of 30,000 digits, a line of 30,000 blanks, a name past YAML's bound for implicit keys.
  const std::string two_keys = "custom_quantize_layers: {}\nquantize_parameters: {}\n";
  put(path_join(root, "hybrid_cfg"), "long-number", two_keys + "x: " + std::string(30000, '7') + "\n");
  put(path_join(root, "hybrid_cfg"), "long-blanks", two_keys + std::string(30000, ' ') + "\n");
  const std::string long_name(1100, 'n');
  put(path_join(root, "hybrid_cfg"), "long-name",
      hybrid_cfg_text(Map{{"custom_quantize_layers", Map{{long_name, "int16"}}},
                          {"quantize_parameters", Map{{long_name, record}}}}));

  VexairPackage pkg;
  pkg.model = ms[17];  // the Conv
  pkg.vexa = full;
  pkg.quantizer_param = Map{{"dtype_a", "int8"}, {"nan", std::nan("")}};
  pkg.inputs_meta = Map{{"attrs", Map{{"x", Map{{"shape", List{1, 3, 4, 4}}, {"t", Tuple{1, "a"}}}}}}};
  pkg.initializer_dat = std::make_shared<WeightStore>();
  pkg.initializer_dat->emplace("w", iota({2, 2}));
  pkg.args = Map{{"target_platform", "qz0300"}};
  QuantRecord rec;
  rec.insert_or_assign("dtype", "int8");
  rec.insert_or_assign("scale", List{0.5});
  pkg.quant_tab.insert_or_assign("x", rec);
  pkg.npu_target = "f2";
  DynamicShapes sets;
  sets["x"] = ShapeSets{DimList{int64_t{1}, int64_t{3}, int64_t{4}, int64_t{4}}, std::nullopt};
  pkg.dynamic_shapes = sets;
  const std::string pkg_path = path_join(root, "package", "model");
  std::filesystem::create_directories(path_join(root, "package"));
  write_vexair(pkg_path, pkg);
  // Records nested near the readers' bound (a dict costs three levels), a package and a data
  // file: a few mutations take them past it.
  Value nested = List{};
  for (int i = 0; i < 60; ++i) nested = Map{{"m", List{std::move(nested)}}};
  pkg.inputs_meta = Map{{"deep", nested}};
  write_vexair(path_join(root, "package", "deep"), pkg);
  write_record_file(path_join(root, "package", "deep-data"), "VEXAHQDT", 2, Map{{"deep", nested}},
                    Map{{"record_sha256", "0"}, {"model_sha256", "0"}});
  return 0;
}

}  // namespace
}  // namespace vexa

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds <folder>\n";
    return 2;
  }
  try {
    return vexa::run(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
}
