/*
 * Converts a Caffe network description to an ONNX model in one pass over its test-phase layers.
 * Legacy layer records are first brought to the current form, then filtered by their include and
 * exclude rules. An Assembly carries the state from there: the network's own inputs are declared
 * in it, each layer's converter from the kind table works on it in order, and the graph's inputs
 * and outputs are read back at the end. A failed check stops the conversion through fail.
 */
#include "vexa/caffe/caffe2onnx.h"

#include <algorithm>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "support/error.h"
#include "support/text.h"
#include "vexa/caffe/assembly.h"
#include "vexa/caffe/layers.h"
#include "vexa/model_graph/model_io.h"

namespace vexa {

namespace {

using c2o::Assembly;

// The type names of the legacy record's enumeration.
std::string_view v1_type(caffe::V1LayerParameter::LayerType t) {
  using V1 = caffe::V1LayerParameter;
  // The names must match the type strings of the current record, as the converter is looked up by
  // them. They do not always follow the enumerator: SOFTMAX_LOSS gives "SoftmaxWithLoss". A value
  // without a case gives an empty type.
  switch (t) {
    case V1::ABSVAL: return "AbsVal";
    case V1::ACCURACY: return "Accuracy";
    case V1::ARGMAX: return "ArgMax";
    case V1::BNLL: return "BNLL";
    case V1::CONCAT: return "Concat";
    case V1::CONTRASTIVE_LOSS: return "ContrastiveLoss";
    case V1::CONVOLUTION: return "Convolution";
    case V1::DATA: return "Data";
    case V1::DECONVOLUTION: return "Deconvolution";
    case V1::DROPOUT: return "Dropout";
    case V1::DUMMY_DATA: return "DummyData";
    case V1::EUCLIDEAN_LOSS: return "EuclideanLoss";
    case V1::ELTWISE: return "Eltwise";
    case V1::EXP: return "Exp";
    case V1::FLATTEN: return "Flatten";
    case V1::HDF5_DATA: return "HDF5Data";
    case V1::HDF5_OUTPUT: return "HDF5Output";
    case V1::HINGE_LOSS: return "HingeLoss";
    case V1::IM2COL: return "Im2col";
    case V1::IMAGE_DATA: return "ImageData";
    case V1::INFOGAIN_LOSS: return "InfogainLoss";
    case V1::INNER_PRODUCT: return "InnerProduct";
    case V1::LRN: return "LRN";
    case V1::MEMORY_DATA: return "MemoryData";
    case V1::MULTINOMIAL_LOGISTIC_LOSS: return "MultinomialLogisticLoss";
    case V1::MVN: return "MVN";
    case V1::POOLING: return "Pooling";
    case V1::POWER: return "Power";
    case V1::RELU: return "ReLU";
    case V1::SIGMOID: return "Sigmoid";
    case V1::SIGMOID_CROSS_ENTROPY_LOSS: return "SigmoidCrossEntropyLoss";
    case V1::SILENCE: return "Silence";
    case V1::SOFTMAX: return "Softmax";
    case V1::SOFTMAX_LOSS: return "SoftmaxWithLoss";
    case V1::SPLIT: return "Split";
    case V1::SLICE: return "Slice";
    case V1::TANH: return "TanH";
    case V1::WINDOW_DATA: return "WindowData";
    case V1::THRESHOLD: return "Threshold";
    default: return "";
  }
}

// A legacy layer in the current record: its parameter messages share their types and names.
caffe::LayerParameter upgrade(const caffe::V1LayerParameter& v1) {
  caffe::LayerParameter out;
  out.set_name(v1.name());
  out.set_type(std::string(v1_type(v1.type())));
  *out.mutable_bottom() = v1.bottom();
  *out.mutable_top() = v1.top();
  *out.mutable_include() = v1.include();
  *out.mutable_exclude() = v1.exclude();
  *out.mutable_loss_weight() = v1.loss_weight();
  // The parameter messages are copied by reflection, so a new parameter type needs no code here.
  // Repeated fields other than those copied above stay behind.
  const auto* from = v1.GetDescriptor();
  const auto* to = out.GetDescriptor();
  const auto* rf = v1.GetReflection();
  const auto* rt = out.GetReflection();
  for (int i = 0; i < from->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = from->field(i);
    if (f->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE || f->is_repeated() || !rf->HasField(v1, f))
      continue;
    const google::protobuf::FieldDescriptor* g = to->FindFieldByName(f->name());
    // CopyFrom needs both messages to be of one type, hence the comparison; a field without a
    // counterpart of the same name and type is dropped.
    if (g && g->message_type() == f->message_type()) rt->MutableMessage(&out, g)->CopyFrom(rf->GetMessage(v1, f));
  }
  return out;
}

// Caffe's test-phase filter of one include or exclude rule.
bool meets(const caffe::NetState& state, const caffe::NetStateRule& rule) {
  // Conditions add up: each one the rule sets must hold, and a rule that sets none is met. The
  // phase is compared with TEST, whatever phase the state itself names.
  if (rule.has_phase() && rule.phase() != caffe::TEST) return false;
  // Both level bounds are inclusive: min_level 1 and max_level 3 accept levels 1, 2 and 3.
  if (rule.has_min_level() && state.level() < rule.min_level()) return false;
  if (rule.has_max_level() && state.level() > rule.max_level()) return false;
  const auto has = [&](const std::string& s) {
    return std::find(state.stage().begin(), state.stage().end(), s) != state.stage().end();
  };
  // The state must have all the stages of `stage` and none of `not_stage`.
  for (const std::string& s : rule.stage())
    if (!has(s)) return false;
  for (const std::string& s : rule.not_stage())
    if (has(s)) return false;
  return true;
}

bool in_test_phase(const caffe::NetState& state, const caffe::LayerParameter& layer) {
  // Include rules take precedence: with at least one present, a single met rule keeps the layer
  // and the exclude rules are not looked at. A layer with neither kind is kept, as none_of is true
  // for an empty list.
  if (layer.include_size() > 0)
    return std::any_of(layer.include().begin(), layer.include().end(),
                       [&](const caffe::NetStateRule& r) { return meets(state, r); });
  return std::none_of(layer.exclude().begin(), layer.exclude().end(),
                      [&](const caffe::NetStateRule& r) { return meets(state, r); });
}

std::vector<caffe::LayerParameter> test_layers(const caffe::NetParameter& net) {
  std::vector<caffe::LayerParameter> out;
  const auto keep = [&](caffe::LayerParameter l) {
    if (in_test_phase(net.state(), l)) out.push_back(std::move(l));
  };
  // One layer in the current form is enough for the legacy list to be ignored; the two are not
  // merged.
  if (net.layer_size() > 0)
    for (const caffe::LayerParameter& l : net.layer()) keep(l);
  else
    for (const caffe::V1LayerParameter& l : net.layers()) keep(upgrade(l));
  return out;
}

// The inputs the network declares itself (`input` with `input_shape` or `input_dim`).
void net_inputs(Assembly& a, const caffe::NetParameter& net) {
  for (int i = 0; i < net.input_size(); ++i) {
    CaffeShape shape;
    // A single input_shape switches all inputs to that form, and input_dim is then not read.
    if (net.input_shape_size() > 0) {
      if (i >= net.input_shape_size()) fail("Input '{}' of the network has no input_shape", net.input(i));
      shape.assign(net.input_shape(i).dim().begin(), net.input_shape(i).dim().end());
    } else {
      // input_dim is one flat list with four dimensions per input. Input 1 needs at least 8
      // entries and takes those at positions 4 to 7.
      if (net.input_dim_size() < 4 * (i + 1)) fail("Input '{}' of the network has no input_dim", net.input(i));
      shape.assign(net.input_dim().begin() + 4 * i, net.input_dim().begin() + 4 * (i + 1));
    }
    a.input(nullptr, net.input(i), shape);
  }
}

onnx::ValueInfoProto value_info(const c2o::Tensor& t) {
  onnx::ValueInfoProto vi;
  vi.set_name(t.name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(t.dtype);
  // mutable_shape marks the shape as present even without dimensions, so a scalar is told apart
  // from a tensor of unknown shape.
  auto* shape = tt->mutable_shape();
  for (int64_t d : t.shape) shape->add_dim()->set_dim_value(d);
  return vi;
}

std::vector<std::string> ordered_inputs(const std::vector<std::string>& declared,
                                        const std::optional<std::vector<std::string>>& inputname) {
  // An absent list keeps the declared order, but an empty one is checked like any other and fails
  // if the network has inputs.
  if (!inputname) return declared;
  // Together the checks make the result a reordering of `declared`. For inputs a and b, [b, a] is
  // returned, [a, a] fails as a duplicate and [a] fails for leaving out b.
  for (const std::string& n : *inputname) {
    if (std::find(declared.begin(), declared.end(), n) == declared.end())
      fail("inputname names '{}', which is no input of the Caffe network", n);
    if (std::count(inputname->begin(), inputname->end(), n) > 1) fail("inputname names '{}' twice", n);
  }
  for (const std::string& n : declared)
    if (std::find(inputname->begin(), inputname->end(), n) == inputname->end())
      fail("inputname leaves out the input '{}' of the Caffe network", n);
  return *inputname;
}

// A layer without a converter. The boxes of an SSD head are decoded after the network: the
// refusal of its DetectionOutput names the cut that converts the rest.
[[noreturn]] void refuse(const Assembly& a, const caffe::LayerParameter& layer) {
  if (layer.type() != "DetectionOutput") fail("Layer '{}' of type '{}' does not convert", layer.name(), layer.type());
  std::vector<std::string> cut;
  // Only blobs already written when the walk reaches this layer are listed; if there are none, the
  // message ends without naming outputs.
  for (const std::string& b : layer.bottom())
    if (a.holds(b)) cut.push_back(fmt::format("'{}'", b));
  const std::string then = cut.empty()
                               ? std::string()
                               : fmt::format(
                                     ": {} {} then the model's output{}, which your own code decodes with the boxes of "
                                     "the PriorBox layers",
                                     and_list(cut), cut.size() == 1 ? "is" : "are", cut.size() == 1 ? "" : "s");
  fail(
      "Layer '{}' of type 'DetectionOutput' does not convert: it decodes and selects the boxes after the network's "
      "head. Remove it from the prototxt to cut the network before it{}",
      layer.name(), then);
}

}  // namespace

Caffe2Onnx::Caffe2Onnx(caffe::NetParameter net, std::optional<caffe::NetParameter> model, std::string onnxname,
                       Caffe2OnnxOptions options)
    : net_(std::move(net)), model_(std::move(model)), onnxname_(std::move(onnxname)), options_(std::move(options)) {}

Caffe2Onnx::~Caffe2Onnx() = default;

onnx::ModelProto Caffe2Onnx::createOnnxModel() {
  if (done_) fail("Caffe2Onnx.createOnnxModel runs once per converter");
  // Set before the work starts, so a conversion that fails cannot be repeated either: the weights
  // have been moved out by then.
  done_ = true;
  Assembly a(test_layers(net_), std::move(model_), options_);
  // A moved-from optional still counts as holding a value, so it is emptied explicitly.
  model_.reset();
  // Must come before the layers, whose converters look up the tensors of the blobs they read.
  net_inputs(a, net_);
  bool opencv = true;
  // The position lives in the Assembly, so converters can see where the walk stands and mark later
  // layers as taken.
  for (a.at = 0; a.at < a.layers.size(); ++a.at) {
    caffe::LayerParameter& layer = a.layers[a.at];
    const c2o::LayerKind* kind = c2o::find_kind(layer.type());
    if (!kind) refuse(a, layer);
    // Judged before the `taken` test, so a layer absorbed by an earlier one still counts towards
    // the OpenCV flag. One layer that cannot run there clears it for the whole network.
    opencv = opencv && c2o::runs_in_opencv(*kind, layer);
    if (!a.taken.contains(a.at)) kind->convert(a, layer);
  }
  // Read only after the last layer, since any later node may still consume a tensor.
  const std::vector<std::pair<std::string, std::string>> outputs = a.outputs();
  if (outputs.empty()) fail("The Caffe network '{}' computes nothing: it has no output", net_.name());
  onnx::GraphProto& g = a.graph;
  g.set_name(net_.name().empty() ? onnxname_ : net_.name());
  for (const std::string& n : ordered_inputs(a.graph_inputs, options_.inputname))
    *g.add_input() = value_info(a.tensor(n));
  for (const auto& [n, blob] : outputs) {
    *g.add_output() = value_info(a.tensor(n));
    output_blobs.insert_or_assign(n, blob);
  }
  // Reached only when the conversion got this far, so a failure before it leaves both flags as
  // they were.
  infer_by_opencv = infer_by_qzcaffe = opencv;
  // The graph is moved out of the Assembly, so nothing may read it afterwards.
  return model_with_header(std::move(g), options_.opset);
}

std::span<const CaffeLayerType> caffe_layer_types() {
  // Built once on the first call and never changed, which keeps the returned span valid for later
  // callers. The flag here is per type, while createOnnxModel also passes the layer itself to
  // runs_in_opencv.
  static const std::vector<CaffeLayerType> all = [] {
    std::vector<CaffeLayerType> out;
    for (const c2o::LayerKind& k : c2o::layer_kinds()) out.push_back({k.type, k.by_opencv});
    return out;
  }();
  return all;
}

}  // namespace vexa
