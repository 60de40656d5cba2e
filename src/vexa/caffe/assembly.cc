/*
 * Builds an ONNX graph from a list of Caffe layers, one layer at a time, keeping track of which
 * tensor currently stands for each Caffe blob. Inputs are declared first; then a layer's
 * conversion reads its bottoms, claims its tops, adds weights and constants and emits nodes, and
 * at the end the blobs whose tensor nobody read become the outputs. Layers must come after the
 * writers of their bottoms, and bottoms must be read before tops are claimed, since claiming
 * rebinds an in-place blob. Weights come from the caffemodel or, without one, from a seeded random
 * generator.
 */
#include "vexa/caffe/assembly.h"

#include <limits>
#include <type_traits>

#include "support/array.h"
#include "support/error.h"

namespace vexa::c2o {

namespace {

// FNV-1a: a seed that is the same on every host.
uint64_t text_hash(std::string_view s, uint64_t h) {
  // The unsigned char matters: bytes above 127 would hash differently where plain char is signed.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The element count a blob declares: its shape, or its four legacy dimensions; none when
// it declares neither.
std::optional<int64_t> declared_count(const caffe::BlobProto& b) {
  // Returns -1 for a negative dimension or an overflowing shape, which matches no real count, so
  // weight() rejects the blob. A shape without dimensions counts as one value.
  int64_t n = 1;
  if (b.has_shape()) {
    for (int64_t d : b.shape().dim()) {
      // Dividing first finds the overflow before the product is made; the test d > 0 keeps a zero
      // dimension out of the division.
      if (d < 0 || (d > 0 && n > std::numeric_limits<int64_t>::max() / d)) return -1;
      n *= d;
    }
    return n;
  }
  if (b.has_num() || b.has_channels() || b.has_height() || b.has_width()) {
    for (int64_t d : {b.num(), b.channels(), b.height(), b.width()}) {
      if (d < 0) return -1;
      n *= d;  // four 31-bit factors: fits
    }
    return n;
  }
  return std::nullopt;
}

// Where a name repeats, the first layer that holds blobs wins, and an entry without blobs is
// replaced by a later one. The stored pointers lead into the caffemodel, which must stay alive and
// in place as long as the map is used.
template <class L>
void index_blobs(google::protobuf::RepeatedPtrField<L>& layers,
                 OrderedMap<std::string, google::protobuf::RepeatedPtrField<caffe::BlobProto>*>& out) {
  for (L& l : layers) {
    const auto it = out.find(l.name());
    if (it == out.end())
      out.insert_or_assign(l.name(), l.mutable_blobs());
    else if (it->second->empty())
      it->second = l.mutable_blobs();
  }
}

}  // namespace

Assembly::Assembly(std::vector<caffe::LayerParameter> layers_in, std::optional<caffe::NetParameter> model,
                   const Caffe2OnnxOptions& options)
    : layers(std::move(layers_in)), options_(options), model_(std::move(model)) {
  // Indexed only after the move into model_, since the pointers must lead into the member. Entries
  // of `layer` are taken before those of `layers`, so they win for a name that has blobs in both.
  if (model_) {
    index_blobs(*model_->mutable_layer(), blobs_);
    index_blobs(*model_->mutable_layers(), blobs_);
  }
  // The names of the whole net are gathered up front, so that a name generated for an early layer
  // cannot collide with a layer or blob converted later.
  for (const caffe::LayerParameter& l : layers) {
    layer_names_.insert(l.name());
    blob_names_.insert(l.bottom().begin(), l.bottom().end());
    blob_names_.insert(l.top().begin(), l.top().end());
  }
}

// The limit is tested by division before each product, so n cannot overflow. With a limit of 100
// and the shape {20, 6}, n is 20 and 100 / 6 is 16, so it fails before 120 is formed. An empty
// shape gives 1, the count of a scalar.
int64_t Assembly::elements(const CaffeShape& dims, const std::string& what) const {
  int64_t n = 1;
  for (int64_t d : dims) {
    if (d < 0) fail("{}: the shape {} has a negative dimension", what, shape_text(dims));
    if (d > 0 && n > options_.max_elements / d)
      fail("{}: the shape {} holds more than {} elements", what, shape_text(dims), options_.max_elements);
    n *= d;
  }
  return n;
}

// ---- blobs ---------------------------------------------------------------------------------

Tensor Assembly::bottom(const caffe::LayerParameter& layer, int i) const {
  if (i >= layer.bottom_size())
    fail("Layer '{}' of type '{}' needs {} inputs, it has {}", layer.name(), layer.type(), i + 1, layer.bottom_size());
  const auto it = blob_tensor_.find(layer.bottom(i));
  if (it == blob_tensor_.end())
    fail("Layer '{}' reads the blob '{}', which no layer before it writes", layer.name(), layer.bottom(i));
  return tensors_.at(it->second);
}

std::vector<Tensor> Assembly::bottoms(const caffe::LayerParameter& layer, int at_least) const {
  std::vector<Tensor> out;
  // Running up to the larger of the two counts lets bottom() raise the error for a missing input.
  for (int i = 0; i < std::max(at_least, layer.bottom_size()); ++i) out.push_back(bottom(layer, i));
  return out;
}

// For a layer 'relu1' that reads and writes 'conv1', the blob's first tensor is 'conv1' and the
// new one 'conv1#relu1'. From then on the blob stands for the new tensor, so later layers read the
// result of relu1.
Names Assembly::tops(const caffe::LayerParameter& layer) {
  if (layer.top_size() == 0) fail("Layer '{}' of type '{}' has no top", layer.name(), layer.type());
  Names out;
  for (const std::string& top : layer.top()) {
    // A blob's first tensor takes its name; a later one (in place) a free name.
    std::string name = top;
    if (blob_tensor_.contains(top) || tensors_.contains(top))
      name = tensor_name(top + "#" + layer.name());
    else
      tensors_.insert_or_assign(name, Tensor{name, {}});  // reserved; shaped when made
    blob_tensor_.insert_or_assign(top, name);
    out.push_back(name);
  }
  return out;
}

// Lets a layer pass a tensor on under another blob name without emitting a node. The tensor has to
// be registered already, because bottom() looks it up by this name.
void Assembly::alias(const std::string& blob, const std::string& tensor) {
  blob_tensor_.insert_or_assign(blob, tensor);
}

void Assembly::input(const caffe::LayerParameter* layer, const std::string& blob, const CaffeShape& shape) {
  const std::string what =
      layer ? fmt::format("Input layer '{}', blob '{}'", layer->name(), blob) : fmt::format("Input '{}'", blob);
  if (shape.empty()) fail("{}: no shape", what);
  for (int64_t d : shape)
    if (d < 1) fail("{}: the shape {} has a dimension below 1", what, shape_text(shape));
  // Called for its limit check; the count is not needed.
  elements(shape, what);
  if (blob_tensor_.contains(blob)) fail("{}: the blob is an input twice", what);
  // An input declared by the net itself may be in no layer's lists, so its name is added here to
  // keep generated names away from it.
  blob_names_.insert(blob);
  const std::string name = blob;
  blob_tensor_.insert_or_assign(blob, name);
  tensors_.insert_or_assign(name, Tensor{name, shape});
  graph_inputs.push_back(name);
}

const Tensor& Assembly::tensor(const std::string& name) const {
  const auto it = tensors_.find(name);
  if (it == tensors_.end()) fail("No tensor '{}' in the converted graph", name);
  return it->second;
}

// ---- names ---------------------------------------------------------------------------------

std::string Assembly::layer_node(const caffe::LayerParameter& layer) {
  // The first layer of a name gives it to its node; a repeated 'pool' gets 'pool_1', or the next
  // free number.
  if (node_names_.insert(layer.name()).second) return layer.name();
  return node_name(layer.name());
}

std::string Assembly::node_name(const std::string& base) {
  std::string name = base;
  // Layer names count as taken even before their layer is converted, so a helper node cannot use
  // up the name that layer_node() will want later.
  for (int k = 1; node_names_.contains(name) || layer_names_.contains(name); ++k) name = fmt::format("{}_{}", base, k);
  node_names_.insert(name);
  return name;
}

std::string Assembly::tensor_name(const std::string& base) {
  std::string name = base;
  // A name is free only if it belongs to no tensor, no bound blob and no blob of the net still to
  // come. It is reserved at once, so two calls in a row with the same base give two names.
  for (int k = 1; tensors_.contains(name) || blob_tensor_.contains(name) || blob_names_.contains(name); ++k)
    name = fmt::format("{}_{}", base, k);
  tensors_.insert_or_assign(name, Tensor{name, {}});  // reserved; shaped when made
  return name;
}

// ---- parameters ----------------------------------------------------------------------------

template <class T>
std::string Assembly::add_constant(const std::string& base, const std::string& suffix, const CaffeShape& dims,
                                   const std::vector<T>& values) {
  // Checked before anything is added, so a mismatch leaves the graph and the names untouched.
  if (elements(dims, base + suffix) != static_cast<int64_t>(values.size()))
    fail("Constant '{}{}': {} values for the shape {}", base, suffix, values.size(), shape_text(dims));
  constexpr int32_t dtype = std::is_same_v<T, float> ? onnx::TensorProto::FLOAT : onnx::TensorProto::INT64;
  const std::string name = tensor_name(base + suffix);
  onnx::TensorProto& t = *graph.add_initializer();
  t.set_name(name);
  t.set_data_type(dtype);
  for (int64_t d : dims) t.add_dims(d);
  if constexpr (std::is_same_v<T, float>)
    t.mutable_float_data()->Add(values.begin(), values.end());
  else
    t.mutable_int64_data()->Add(values.begin(), values.end());
  tensors_.insert_or_assign(name, Tensor{name, dims, dtype});
  // The entry is an index into the graph's initializers, so these may be appended to but not
  // removed or reordered.
  constants_.insert_or_assign(name, graph.initializer_size() - 1);
  return name;
}

std::string Assembly::constant(const std::string& base, const std::string& suffix, const CaffeShape& dims,
                               std::vector<float> values) {
  return add_constant(base, suffix, dims, values);
}

std::string Assembly::constant(const std::string& base, const std::string& suffix, const CaffeShape& dims,
                               std::vector<int64_t> values) {
  return add_constant(base, suffix, dims, values);
}

size_t Assembly::position(const caffe::LayerParameter& layer) const {
  // Layers are told apart by their address in `layers`, since names can repeat; callers should
  // pass the element itself and not a copy.
  const ptrdiff_t i = &layer - layers.data();
  return i >= 0 && static_cast<size_t>(i) < layers.size() ? static_cast<size_t>(i) : at;
}

google::protobuf::RepeatedPtrField<caffe::BlobProto>* Assembly::blobs_of(const caffe::LayerParameter& layer) {
  // The first layer to ask under a name becomes its owner and may ask again. A second layer of
  // that name is refused, as both would draw on the same weights. Null means that the caffemodel
  // has no layer of this name.
  const auto [reader, first] = weight_reader_.try_emplace(layer.name(), position(layer));
  if (!first && reader->second != position(layer)) {
    const caffe::LayerParameter& other = layers.at(reader->second);
    fail(
        "Layer {} ('{}' of type '{}') and layer {} ('{}' of type '{}') share the name '{}', by which the caffemodel's "
        "weights are matched: give each layer a name of its own",
        reader->second + 1, other.name(), other.type(), position(layer) + 1, layer.name(), layer.type(), layer.name());
  }
  const auto it = blobs_.find(layer.name());
  return it == blobs_.end() ? nullptr : it->second;
}

const caffe::BlobProto* Assembly::blob(const caffe::LayerParameter& layer, int index) {
  const auto* b = blobs_of(layer);
  if (!b || index >= b->size()) return nullptr;
  return &b->Get(index);
}

// Without a caffemodel each blob counts as present, and weight() then fills it with random values.
bool Assembly::has_blob(const caffe::LayerParameter& layer, int index) { return !model_ || blob(layer, index); }

float Assembly::scalar_blob(const caffe::LayerParameter& layer, int index, float none) {
  const caffe::BlobProto* b = model_ ? blob(layer, index) : nullptr;
  if (!b) return none;
  // Exactly one value is wanted across the float and double lists together, so an empty blob fails
  // too; `none` is returned only when there is no blob.
  if (b->data_size() + b->double_data_size() != 1)
    fail("Layer '{}' of type '{}': weight blob {} holds {} values, 1 expected", layer.name(), layer.type(), index,
         b->data_size() + b->double_data_size());
  return b->data_size() ? b->data(0) : static_cast<float>(b->double_data(0));
}

// Seeded by layer name and blob index, so a weight's random values do not depend on the order in
// which layers are converted.
std::mt19937_64 Assembly::rng_for(const std::string& layer, int index) const {
  return std::mt19937_64(text_hash(layer, 1469598103934665603ull ^ options_.seed) + static_cast<uint64_t>(index));
}

std::string Assembly::weight(const caffe::LayerParameter& layer, int index, const std::string& base,
                             const std::string& suffix, const CaffeShape& dims, Fill fill) {
  const int64_t n = elements(dims, fmt::format("Layer '{}', weight blob {}", layer.name(), index));
  const std::string name = tensor_name(base + suffix);
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) t.add_dims(d);
  if (!model_) {
    std::mt19937_64 rng = rng_for(layer.name(), index);
    std::uniform_real_distribution<float> u(fill.lo, fill.hi);
    google::protobuf::RepeatedField<float>& v = *t.mutable_float_data();
    v.Reserve(static_cast<int>(n));
    for (int64_t i = 0; i < n; ++i) v.AddAlreadyReserved(u(rng));
  } else {
    google::protobuf::RepeatedPtrField<caffe::BlobProto>* blobs = blobs_of(layer);
    if (!blobs) fail("Layer '{}' of type '{}' has no weights in the caffemodel", layer.name(), layer.type());
    if (index >= blobs->size())
      fail("Layer '{}' of type '{}' has {} weight blobs in the caffemodel, blob {} is needed", layer.name(),
           layer.type(), blobs->size(), index);
    caffe::BlobProto& b = *blobs->Mutable(index);
    const std::optional<int64_t> declared = declared_count(b);
    // Float data wins over double data. The count held must equal n, and so must the declared one
    // if there is any.
    const int64_t held = b.data_size() > 0 ? b.data_size() : b.double_data_size();
    if ((declared && *declared != n) || held != n)
      fail("Layer '{}' of type '{}': weight blob {} holds {} values{}, the layer's shapes need {} ({})", layer.name(),
           layer.type(), index, held, declared && *declared != held ? fmt::format(" (declared {})", *declared) : "", n,
           shape_text(dims));
    if (b.data_size() > 0) {
      // The swap leaves the blob empty, so asking for the same weight again fails on its count.
      // Code that needs the numbers later gets them from values().
      t.mutable_float_data()->Swap(b.mutable_data());  // the weights move over, uncopied
    } else {
      t.mutable_float_data()->Reserve(static_cast<int>(n));
      for (double v : b.double_data()) t.add_float_data(static_cast<float>(v));
      b.clear_double_data();
    }
  }
  *graph.add_initializer() = std::move(t);
  tensors_.insert_or_assign(name, Tensor{name, dims});
  constants_.insert_or_assign(name, graph.initializer_size() - 1);
  return name;
}

// The reference allows changes in place, but their number must keep matching the shape. It covers
// float constants; an int64 one keeps its numbers in another field and gives an empty list here.
google::protobuf::RepeatedField<float>& Assembly::values(const std::string& constant) {
  const auto it = constants_.find(constant);
  if (it == constants_.end()) fail("No constant '{}' in the converted graph", constant);
  return *graph.mutable_initializer(it->second)->mutable_float_data();
}

// ---- nodes ---------------------------------------------------------------------------------

void Assembly::emit(const C2oNode& node, const std::vector<int32_t>& dtypes) {
  if (node.output_shape.size() < node.outputs.size())
    fail("Layer '{}': {} output shapes for {} outputs", node.layer, node.output_shape.size(), node.outputs.size());
  for (const std::string& in : node.inputs) {
    // An empty name stands for an optional input left out, as is usual in ONNX.
    if (in.empty()) continue;
    // Called only for its failure on an unknown tensor. The next line marks the input as read,
    // which keeps it out of outputs().
    tensor(in);
    read_.insert(in);
  }
  for (size_t j = 0; j < node.outputs.size(); ++j) {
    const CaffeShape& shape = node.output_shape[j];
    for (int64_t d : shape)
      if (d < 1)
        fail("Layer '{}' would give the {} node an output of shape {}", node.layer, node.op_type, shape_text(shape));
    elements(shape, fmt::format("Layer '{}'", node.layer));
    // Fills in the shape of a name reserved earlier by tops() or tensor_name(). Outputs without an
    // entry in `dtypes` are taken as float.
    tensors_.insert_or_assign(node.outputs[j],
                              Tensor{node.outputs[j], shape, j < dtypes.size() ? dtypes[j] : onnx::TensorProto::FLOAT});
  }
  *graph.add_node() = node.to_onnx();
}

// Adds a helper node inside a layer: for the layer 'ip1' and the step 'reshape' both node and
// tensor are called 'ip1_reshape', or with a number if that is taken. The result can be fed
// straight into the next node.
Tensor Assembly::step(const caffe::LayerParameter& layer, const std::string& what, const std::string& op,
                      const Names& inputs, const CaffeShape& shape, AttrMap attrs) {
  const std::string name = node_name(layer.name() + "_" + what);
  const std::string out = tensor_name(layer.name() + "_" + what);
  emit(c2oNode(layer, name, op, inputs, {out}, {}, {shape}, std::move(attrs)));
  return tensor(out);
}

std::vector<std::pair<std::string, std::string>> Assembly::outputs() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Goes by the tensor each blob stands for at the end, so tensors replaced in place and step
  // results bound to no blob are left out. When two blobs share one tensor, it is listed once,
  // under the first of them.
  for (const auto& [blob, t] : blob_tensor_) {
    if (read_.contains(t) || std::find(graph_inputs.begin(), graph_inputs.end(), t) != graph_inputs.end()) continue;
    if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.first == t; })) out.emplace_back(t, blob);
  }
  return out;
}

}  // namespace vexa::c2o
