/*
 * Turns a Darknet configuration and its weights file into an ONNX model. The parser splits the
 * text into numbered sections and keeps each option's line for error messages. The converter then
 * walks the sections once, in order: a layer method reads its options, takes its floats from the
 * weights, adds nodes to one shared graph and returns the tensor name and shape that the next
 * layer gets as input. The weights are one unlabelled stream, so each layer must ask for exactly
 * its own floats in the stored order, or everything after it shifts. The graph outputs are worked
 * out last, from a record of which layer read which. A refusal goes through fail, which does not
 * return, so no partial model comes back.
 */
#include "platform/yolo2onnx/onnx_util.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/array.h"
#include "support/error.h"
#include "support/files.h"
#include "support/tensor_proto.h"
#include "support/text.h"

namespace vexa::yolo2onnx {

namespace {

// The sections allowed after the first one. Converter::run has a branch for each, so a new name
// needs a branch there too. "net" is not in the list, which makes a second [net] an error.
constexpr const char* kSections[] = {"convolutional", "maxpool", "avgpool", "route",  "shortcut", "upsample",
                                     "connected",     "softmax", "dropout", "region", "yolo"};
// The node forms below depend on this opset: Slice and Pad take their bounds as input tensors, and
// Softmax normalises along a single axis instead of everything from that axis on.
constexpr int64_t kOpset = 13;
// Darknet's batch normalisation epsilon.
constexpr float kBnEpsilon = 1e-6f;

// The product of sizes from a configuration; one beyond 2^40 is refused before anything
// is allocated for it.
int64_t count(std::initializer_list<int64_t> dims, const std::string& layer) {
  int64_t n = 1;
  // The conditions run left to right: a negative size is caught before it is multiplied, and an
  // overflow before n is compared with the limit. For example {1024, 512, 3, 3} gives 4718592. A
  // zero size passes and makes the product 0.
  for (int64_t d : dims)
    if (d < 0 || __builtin_mul_overflow(n, d, &n) || n > (int64_t{1} << 40))
      fail("The layer {} is too large to convert!", layer);
  return n;
}

// ---- options ---------------------------------------------------------------------------

class Options {
 public:
  // Keeps references only, so the layer name and its configuration must outlive this object. In
  // Converter::run it lives for one section.
  Options(const std::string& layer, const LayerConfig& cfg) : layer_(layer), cfg_(cfg) {}

  bool has(const std::string& key) const { return cfg_.options.contains(key); }

  // Without a default the option is mandatory. The default stands in only for a missing key: a key
  // with an empty value is refused by parse_int.
  int64_t get_int(const std::string& key, std::optional<int64_t> def = std::nullopt) const {
    auto it = cfg_.options.find(key);
    if (it == cfg_.options.end()) {
      if (!def) fail("The layer {} (line {}) has no option '{}'!", layer_, cfg_.line, key);
      return *def;
    }
    return parse_int(key, it->second, std::string(numeral(it->second)));
  }

  double get_float(const std::string& key, double def) const {
    auto it = cfg_.options.find(key);
    if (it == cfg_.options.end()) return def;
    const std::string_view v = numeral(it->second);
    double out = 0;
    // from_chars ignores the locale and stops at the first character that does not fit. The test
    // of r.ptr therefore refuses "1.5x", which would otherwise be read as 1.5.
    const auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size())
      fail("The option {}={} of layer {} (line {}) is not a number!", key, it->second, layer_, line_of(key));
    return out;
  }

  // A key that is present but empty gives the empty text, not the default.
  std::string get_text(const std::string& key, const std::string& def) const {
    auto it = cfg_.options.find(key);
    return it == cfg_.options.end() ? def : it->second;
  }

  std::vector<int64_t> get_ints(const std::string& key) const {
    auto it = cfg_.options.find(key);
    if (it == cfg_.options.end() || it->second.empty())
      fail("The layer {} (line {}) has no option '{}'!", layer_, cfg_.line, key);
    // "-1, 61" gives -1, then the rest " 61" gives 61 once stripped. A trailing comma leaves an
    // empty last item, which parse_int refuses, so the result holds at least one number.
    std::vector<int64_t> out;
    std::string_view rest = numeral(it->second);
    while (true) {
      const size_t comma = rest.find(',');
      out.push_back(parse_int(key, it->second, std::string(strip_space(rest.substr(0, comma)))));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }

  // Refuses an option whose value is not `neutral`: a Darknet feature this converter lacks.
  void refuse_unless(const std::string& key, double neutral) const {
    // An absent option passes. The comparison is between numbers, so "1.0" counts as the neutral
    // value 1.
    if (has(key) && get_float(key, neutral) != neutral)
      fail("The option {}={} of layer {} (line {}) is not supported!", key, cfg_.options.at(key), layer_, line_of(key));
  }

  // Reports the line of the section header, for faults that concern the layer as a whole or
  // several options together.
  [[noreturn]] void bad(std::string_view what) const { fail("The layer {} (line {}): {}", layer_, cfg_.line, what); }

 private:
  // One integer `v` of the option `key` (whose whole value is `value`). Darknet reads its
  // options as C ints: a value beyond them is refused, not taken as another number.
  int64_t parse_int(const std::string& key, const std::string& value, const std::string& v) const {
    int64_t out = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    // On a range error from_chars still moves past all the digits. A number too long for 64 bits
    // thus gets the range message below, while "12x" or an empty text is reported as no integer.
    if (r.ptr != v.data() + v.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
      fail("The option {}={} of layer {} (line {}) is not an integer!", key, value, layer_, line_of(key));
    // 3000000000 parses well as an int64_t and is stopped only by these 32-bit bounds.
    if (r.ec == std::errc::result_out_of_range || out < std::numeric_limits<int32_t>::min() ||
        out > std::numeric_limits<int32_t>::max())
      fail("The option {}={} of layer {} (line {}) does not fit a 32-bit integer ({} to {}), as Darknet reads it!", key,
           value, layer_, line_of(key), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    return out;
  }

  // The numbers of a value, without a comment after them ('#' or ';', as a line of its own
  // begins): Darknet's reader and OpenCV's read the number before one. Text values keep it
  // (an activation "leaky # x" is none to either: Darknet computes ReLU for it, OpenCV refuses).
  static std::string_view numeral(std::string_view value) {
    // "3 # kernel" becomes "3"; with neither mark the whole value stays. The result is a view into
    // the option's own string, so that string must outlive it.
    return strip_space(value.substr(0, value.find_first_of("#;")));
  }

  // Falls back to the section's header line when the option has no line recorded.
  int line_of(const std::string& key) const {
    const auto it = cfg_.option_lines.find(key);
    return it == cfg_.option_lines.end() ? cfg_.line : it->second;
  }

  const std::string& layer_;
  const LayerConfig& cfg_;
};

// ---- weights ---------------------------------------------------------------------------

class WeightsReader {
 public:
  // Reads the whole file and consumes its header, which leaves pos_ at the first float of the
  // first layer that has weights.
  explicit WeightsReader(std::string path) : path_(std::move(path)), data_(read_file(path_, "the weight file")) {
    const int32_t major = i32(), minor = i32();
    i32();  // revision
    if (major > 1000 || minor > 1000)
      fail("The weights file {} holds transposed weights (version {}.{}), which are not supported!", path_, major,
           minor);
    // The width of the image counter depends on the version: 0.1 gives 1 and a 4-byte counter, 0.2
    // gives 2 and an 8-byte one. The value is not used, but a wrong width would shift every weight
    // after it.
    if (major * 10 + minor >= 2)
      take_bytes(8, "the header");
    else
      take_bytes(4, "the header");
  }

  // `n` float32 values for `what` of `layer`.
  std::vector<float> floats(int64_t n, const std::string& layer, std::string_view what) {
    const int64_t rest = static_cast<int64_t>(data_.size() - pos_);
    // Checked before the vector is allocated, so an oversized count costs no memory. With 10 bytes
    // left and n = 3, 10 / 4 is 2, and the message reports 12 - 10 = 2 missing bytes.
    if (n > rest / 4)
      fail("The weights file {} ends in layer {} (its {}, which begin at byte {}): {} more bytes are needed!", path_,
           layer, what, pos_, n * 4 - rest);
    std::vector<float> out(static_cast<size_t>(n));
    // A byte copy puts no alignment demand on pos_. The floats are taken in the machine's own byte
    // order.
    std::memcpy(out.data(), data_.data() + pos_, out.size() * sizeof(float));
    pos_ += out.size() * sizeof(float);
    return out;
  }

  // To be called after the last layer. Bytes left over mean that the configuration and the weights
  // do not belong together, even though every read succeeded.
  void finish() const {
    if (pos_ != data_.size())
      fail("The weights file {} holds {} bytes more than the configuration's layers need (from byte {} on)!", path_,
           data_.size() - pos_, pos_);
  }

 private:
  int32_t i32() {
    int32_t v = 0;
    std::memcpy(&v, take_bytes(4, "the header"), 4);
    return v;
  }
  const char* take_bytes(size_t n, std::string_view what) {
    // pos_ never passes the end of data_, so this subtraction cannot wrap around.
    if (data_.size() - pos_ < n) fail("The weights file {} ends in {}!", path_, what);
    const char* p = data_.data() + pos_;
    pos_ += n;
    return p;
  }

  // Must stay declared before data_: members are initialised in declaration order, and data_ is
  // read from this path.
  std::string path_;
  std::string data_;
  // The next unread byte. It only moves forward.
  size_t pos_ = 0;
};

// ---- graph -----------------------------------------------------------------------------

// A layer's output: its tensor and shape without the batch axis ([C, H, W], or [N] for the
// output of a [connected] layer).
struct Out {
  std::string tensor;
  std::vector<int64_t> shape;
  bool flat() const { return shape.size() == 1; }
  int64_t channels() const { return shape[0]; }
};

// Collects the nodes and initialisers of the graph. It checks neither names nor the order of
// nodes, so callers must use unique names and add a node after those that produce its inputs.
class Builder {
 public:
  onnx::GraphProto& graph() { return g_; }

  // The node takes the name of its single output. The returned reference is for adding attributes;
  // it stays valid while further nodes are added, because the repeated field holds pointers to its
  // messages. An empty input name marks an optional input as left out.
  onnx::NodeProto& node(const std::string& op, std::vector<std::string> inputs, const std::string& output) {
    onnx::NodeProto& n = *g_.add_node();
    n.set_op_type(op);
    n.set_name(output);
    for (std::string& i : inputs) n.add_input(std::move(i));
    n.add_output(output);
    return n;
  }

  // Returns the name, so that a call can stand directly in a node's input list.
  std::string init(const std::string& name, const Array& a) {
    *g_.add_initializer() = to_tensor_proto(a, name);
    return name;
  }
  std::string ints(const std::string& name, const std::vector<int64_t>& v) { return init(name, Array::from_vector(v)); }

  // The overload picks the ONNX attribute type. A plain 1 would convert equally well to int64_t
  // and to float and make the call ambiguous, which is why callers write int64_t{1}.
  static void attr(onnx::NodeProto& n, const char* name, int64_t v) {
    auto& a = *n.add_attribute();
    a.set_name(name);
    a.set_type(onnx::AttributeProto::INT);
    a.set_i(v);
  }
  static void attr(onnx::NodeProto& n, const char* name, float v) {
    auto& a = *n.add_attribute();
    a.set_name(name);
    a.set_type(onnx::AttributeProto::FLOAT);
    a.set_f(v);
  }
  static void attr(onnx::NodeProto& n, const char* name, const char* v) {
    auto& a = *n.add_attribute();
    a.set_name(name);
    a.set_type(onnx::AttributeProto::STRING);
    a.set_s(v);
  }
  static void attr(onnx::NodeProto& n, const char* name, const std::vector<int64_t>& v) {
    auto& a = *n.add_attribute();
    a.set_name(name);
    a.set_type(onnx::AttributeProto::INTS);
    for (int64_t x : v) a.add_ints(x);
  }

 private:
  onnx::GraphProto g_;
};

// Declares a float tensor with fixed dimensions. The shape must include the batch axis, which an
// Out leaves out.
void add_value_info(google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& list, const std::string& name,
                    const std::vector<int64_t>& shape) {
  onnx::ValueInfoProto& v = *list.Add();
  v.set_name(name);
  auto& t = *v.mutable_type()->mutable_tensor_type();
  t.set_elem_type(onnx::TensorProto::FLOAT);
  for (int64_t d : shape) t.mutable_shape()->add_dim()->set_dim_value(d);
}

// Holds the state of one conversion: the position in the weights, the graph, and the outputs of
// the layers done so far. run moves the graph out at its end, so an object serves for one run.
class Converter {
 public:
  Converter(const LayerConfigs& cfgs, const std::string& weights_path) : cfgs_(cfgs), weights_(weights_path) {}

  onnx::ModelProto run() {
    auto it = cfgs_.begin();
    if (it == cfgs_.end() || it->second.type != "net") fail("A Darknet configuration begins with a [net] section!");
    const Options net(it->first, it->second);
    // These three have no default, so a [net] section without them is refused.
    const int64_t w = net.get_int("width"), h = net.get_int("height"), c = net.get_int("channels");
    if (w <= 0 || h <= 0 || c <= 0) net.bad(fmt::format("the input size {}x{}x{} must be positive", c, h, w));
    add_value_info(*b_.graph().mutable_input(), it->first, {1, c, h, w});
    Out prev{it->first, {c, h, w}};
    // The input takes position 0, which shifts each layer to its index + 1. layer_ref never yields
    // this position, so a configuration cannot refer to the input by number.
    layers_[0] = prev;

    for (++it; it != cfgs_.end(); ++it) {
      name_ = it->first;
      // Must come before the layer method is called, since read() adds to the last list.
      reads_.emplace_back();
      const Options o(name_, it->second);
      const std::string& type = it->second.type;
      Out out;
      if (type == "convolutional")
        out = convolutional(o, prev);
      else if (type == "maxpool")
        out = maxpool(o, prev);
      else if (type == "avgpool")
        out = avgpool(o, prev);
      else if (type == "route")
        out = route(o);
      else if (type == "shortcut")
        out = shortcut(o, prev);
      else if (type == "upsample")
        out = upsample(o, prev);
      else if (type == "connected")
        out = connected(o, prev);
      else if (type == "softmax")
        out = softmax(o, prev);
      else if (type == "dropout")
        out = pass(prev, "Identity");
      else if (type == "region" || type == "yolo")
        out = prev;  // not converted: its input, the head's raw map, is the network's output
      else
        o.bad(fmt::format("the section [{}] is not supported", type));
      // Must run before the push_back below: layers_.size() - 1 is still the position of the
      // previous layer. A [route] reads only the layers it lists, so the layer in front of it may
      // stay unread and become a graph output, as a detection head in mid-network does.
      if (type != "route") reads_.back().push_back(layers_.size() - 1);  // the layer before (or the input)
      layers_.push_back(out);
      prev = out;
    }
    // Only now has every layer taken its floats, so a remainder is a true mismatch.
    weights_.finish();
    outputs();

    onnx::ModelProto m;
    m.set_ir_version(8);
    m.set_producer_name("yolo2onnx");
    auto& op = *m.add_opset_import();
    op.set_domain("");
    op.set_version(kOpset);
    b_.graph().set_name("darknet");
    *m.mutable_graph() = std::move(b_.graph());
    return m;
  }

 private:
  // The layer index that `ref` names from the layer being converted: negative counts back.
  size_t layer_ref(const Options& o, int64_t ref) const {
    // Position 0 is the input, so while layer 5 is converted layers_ holds 6 entries and self is
    // 5. A reference of -1 then gives 4, the same layer as the reference 4, while 5 or more is
    // refused: a layer can read only earlier ones. Layer 0 can refer to nothing.
    const int64_t self = static_cast<int64_t>(layers_.size()) - 1;
    const int64_t idx = ref < 0 ? self + ref : ref;
    if (idx < 0 || idx >= self) o.bad(fmt::format("the layer reference {} lies outside layers 0 to {}", ref, self - 1));
    return static_cast<size_t>(idx);
  }
  // layers_ is indexed by layer index + 1 (position 0: the input); reads_ likewise.
  const Out& layer(size_t idx) const { return layers_[idx + 1]; }
  // Stores the position, not the layer index, since outputs() works with positions.
  void read(size_t idx) { reads_.back().push_back(idx + 1); }

  // Turns the [1, N] output of a [connected] layer into [1, N, 1, 1] for a convolution; other
  // inputs pass unchanged. The new names derive from name_, so it may run once per layer at most.
  std::string as4d(const Out& in) {
    if (!in.flat()) return in.tensor;
    const std::string shape = b_.ints(name_ + "_shape4d", {1, in.shape[0], 1, 1});
    b_.node("Reshape", {in.tensor, shape}, name_ + "_4d");
    return name_ + "_4d";
  }

  // Must agree with as4d: the shape, without the batch axis, of the tensor that as4d returns.
  static std::vector<int64_t> as_shape(const Out& in) {
    return in.flat() ? std::vector<int64_t>{in.shape[0], 1, 1} : in.shape;
  }

  // Adds a node that changes no shape, so the layer gets a tensor under its own name.
  Out pass(const Out& in, const char* op) {
    b_.node(op, {in.tensor}, name_);
    return {name_, in.shape};
  }

  // The activation of a layer, from tensor `x` to the layer's own name.
  void activation(const Options& o, const std::string& x) {
    const std::string act = o.get_text("activation", "linear");
    // Whichever branch runs, its last node must write y: the calling layer returns name_ as its
    // output tensor.
    const std::string y = name_;
    if (act == "linear") {
      // Changes no value and only gives the tensor the layer's name.
      b_.node("Identity", {x}, y);
    } else if (act == "relu") {
      b_.node("Relu", {x}, y);
    } else if (act == "leaky") {
      Builder::attr(b_.node("LeakyRelu", {x}, y), "alpha", 0.1f);
    } else if (act == "logistic") {
      b_.node("Sigmoid", {x}, y);
    } else if (act == "tanh") {
      b_.node("Tanh", {x}, y);
    } else if (act == "swish") {
      // swish(x) = x * sigmoid(x), built from two nodes.
      b_.node("Sigmoid", {x}, y + "_sigmoid");
      b_.node("Mul", {x, y + "_sigmoid"}, y);
    } else if (act == "mish") {
      // mish(x) = x * tanh(softplus(x)), built from three nodes.
      b_.node("Softplus", {x}, y + "_softplus");
      b_.node("Tanh", {y + "_softplus"}, y + "_tanh");
      b_.node("Mul", {x, y + "_tanh"}, y);
    } else {
      o.bad(fmt::format("the activation '{}' is not supported", act));
    }
  }

  // Batch normalisation of `x` with the layer's scales, means and variances, and its biases.
  std::string batch_norm(const std::string& x, int64_t n, const std::vector<float>& bias,
                         const std::vector<float>& scales, const std::vector<float>& mean,
                         const std::vector<float>& var) {
    // All four vectors hold one value per output channel. ONNX wants the scale before the bias,
    // whereas the weights file stores the biases first.
    const Shape s{n};
    onnx::NodeProto& bn = b_.node("BatchNormalization",
                                  {x, b_.init(name_ + "_bn_scale", Array::from_vector(scales, s)),
                                   b_.init(name_ + "_bn_bias", Array::from_vector(bias, s)),
                                   b_.init(name_ + "_bn_mean", Array::from_vector(mean, s)),
                                   b_.init(name_ + "_bn_var", Array::from_vector(var, s))},
                                  name_ + "_bn");
    // Left out, ONNX would use its own default of 1e-5, and the results would drift from Darknet's
    // for small variances.
    Builder::attr(bn, "epsilon", kBnEpsilon);
    return name_ + "_bn";
  }

  Out convolutional(const Options& o, const Out& in) {
    const int64_t filters = o.get_int("filters"), size = o.get_int("size"), stride = o.get_int("stride", 1);
    const int64_t groups = o.get_int("groups", 1);
    const bool bn = o.get_int("batch_normalize", 0) != 0;
    int64_t pad = o.get_int("padding", 0);
    // A nonzero "pad" is a switch and overrides "padding": it gives size / 2, so a kernel of 3
    // gets 1 on each side.
    if (o.get_int("pad", 0) != 0) pad = size / 2;
    o.refuse_unless("flipped", 0);
    o.refuse_unless("dilation", 1);
    o.refuse_unless("binary", 0);
    o.refuse_unless("xnor", 0);
    const std::vector<int64_t> s = as_shape(in);
    const int64_t c = s[0];
    // Has to precede the divisions by groups and stride below.
    if (filters <= 0 || size <= 0 || stride <= 0 || groups <= 0 || pad < 0)
      o.bad("filters, size, stride and groups must be positive and the padding not negative");
    if (c % groups != 0 || filters % groups != 0)
      o.bad(fmt::format("{} input channels and {} filters are not divisible by groups={}", c, filters, groups));
    // Padding applies to both sides. With a height of 416, size 3, stride 2 and pad 1 this is 415
    // / 2 + 1 = 208.
    const int64_t oh = (s[1] + 2 * pad - size) / stride + 1, ow = (s[2] + 2 * pad - size) / stride + 1;
    // The formula alone would not show a kernel that is too large: integer division truncates
    // towards zero, so -1 / 2 + 1 gives a plausible size of 1.
    if (s[1] + 2 * pad < size || s[2] + 2 * pad < size)
      o.bad(fmt::format("the kernel {} does not fit the input {}x{} with padding {}", size, s[1], s[2], pad));

    // The order of these reads is the order in the file: biases, then scales, means and variances
    // with batch normalisation, then the weights. The biases are there in both cases.
    const std::vector<float> bias = weights_.floats(filters, name_, "biases");
    std::vector<float> scales, mean, var;
    if (bn) {
      scales = weights_.floats(filters, name_, "scales");
      mean = weights_.floats(filters, name_, "rolling means");
      var = weights_.floats(filters, name_, "rolling variances");
    }
    const Shape wshape{filters, c / groups, size, size};
    // count limits the product before any float is read or allocated.
    const std::vector<float> wts = weights_.floats(count({filters, c / groups, size, size}, name_), name_, "weights");

    std::vector<std::string> inputs{as4d(in), b_.init(name_ + "_weights", Array::from_vector(wts, wshape))};
    // With batch normalisation the biases are added after the scaling, so they go to that node and
    // the Conv gets none.
    if (!bn) inputs.push_back(b_.init(name_ + "_bias", Array::from_vector(bias, Shape{filters})));
    onnx::NodeProto& conv = b_.node("Conv", inputs, name_ + "_conv");
    Builder::attr(conv, "kernel_shape", std::vector<int64_t>{size, size});
    Builder::attr(conv, "strides", std::vector<int64_t>{stride, stride});
    Builder::attr(conv, "pads", std::vector<int64_t>{pad, pad, pad, pad});
    Builder::attr(conv, "dilations", std::vector<int64_t>{1, 1});
    Builder::attr(conv, "group", groups);
    std::string x = name_ + "_conv";
    if (bn) x = batch_norm(x, filters, bias, scales, mean, var);
    activation(o, x);
    return {name_, {filters, oh, ow}};
  }

  Out maxpool(const Options& o, const Out& in) {
    const int64_t stride = o.get_int("stride", 1);
    // The defaults build on each other: the size falls back to the stride, and the padding to size
    // - 1. With size 2 and stride 1 the padding is 1, and a 13x13 map stays 13 + 1 - 2 + 1 = 13.
    const int64_t size = o.get_int("size", stride);
    const int64_t pad = o.get_int("padding", size - 1);
    o.refuse_unless("maxpool_depth", 0);
    if (in.flat()) o.bad("a [maxpool] needs an input with height and width");
    if (size <= 0 || stride <= 0 || pad < 0) o.bad("size and stride must be positive and the padding not negative");
    // As with a convolution, this keeps a negative difference from being truncated to a
    // valid-looking size.
    if (in.shape[1] + pad < size || in.shape[2] + pad < size)
      o.bad(fmt::format("the window {} does not fit the input {}x{}", size, in.shape[1], in.shape[2]));
    onnx::NodeProto& n = b_.node("MaxPool", {in.tensor}, name_);
    Builder::attr(n, "kernel_shape", std::vector<int64_t>{size, size});
    Builder::attr(n, "strides", std::vector<int64_t>{stride, stride});
    // Darknet pads padding / 2 before and the rest after.
    Builder::attr(n, "pads", std::vector<int64_t>{pad / 2, pad / 2, pad - pad / 2, pad - pad / 2});
    // Here pad is the total of both sides, so it counts once, unlike the 2 * pad of a convolution.
    // The two halves in the pads above add up to it, also when it is odd: 1 splits into 0 and 1.
    return {name_, {in.shape[0], (in.shape[1] + pad - size) / stride + 1, (in.shape[2] + pad - size) / stride + 1}};
  }

  // Averages over the whole height and width, leaving one value per channel.
  Out avgpool(const Options& o, const Out& in) {
    if (in.flat()) o.bad("an [avgpool] needs an input with height and width");
    b_.node("GlobalAveragePool", {in.tensor}, name_);
    return {name_, {in.shape[0], 1, 1}};
  }

  Out route(const Options& o) {
    const int64_t groups = o.get_int("groups", 1), group_id = o.get_int("group_id", 0);
    if (groups <= 0 || group_id < 0 || group_id >= groups)
      o.bad(fmt::format("groups={} and group_id={} do not fit", groups, group_id));
    std::vector<std::string> parts;
    std::vector<int64_t> shape;
    // Joins the listed layers along the channels in the order given. With groups > 1 each
    // contributes only one slice: 64 channels, groups=2 and group_id=1 give channels 32 to 63.
    for (int64_t ref : o.get_ints("layers")) {
      const size_t idx = layer_ref(o, ref);
      // Marks the source as read, so outputs() does not list it as a graph output.
      read(idx);
      const Out& src = layer(idx);
      if (src.channels() % groups != 0)
        o.bad(fmt::format("the {} channels of layer {} are not divisible by groups={}", src.channels(), idx, groups));
      const int64_t part = src.channels() / groups;
      std::string t = src.tensor;
      if (groups > 1) {
        // The count of parts so far keeps the names apart, even when the same layer is listed
        // twice.
        t = fmt::format("{}_part{}", name_, parts.size());
        b_.node("Slice",
                {src.tensor, b_.ints(t + "_starts", {group_id * part}), b_.ints(t + "_ends", {(group_id + 1) * part}),
                 b_.ints(t + "_axes", {1})},
                t);
      }
      // The first source sets the height and width that the others must match. Its channel count
      // is reset to 0 because each source, the first included, adds its part below.
      if (shape.empty()) {
        shape = src.shape;
        shape[0] = 0;
      } else if (shape.size() != src.shape.size() ||
                 !std::equal(shape.begin() + 1, shape.end(), src.shape.begin() + 1)) {
        o.bad(fmt::format("the routed layers differ in height and width (layer {})", idx));
      }
      shape[0] += part;
      parts.push_back(t);
    }
    // There is at least one part, since get_ints never returns an empty list.
    if (parts.size() == 1)
      b_.node("Identity", parts, name_);
    else
      Builder::attr(b_.node("Concat", parts, name_), "axis", int64_t{1});
    return {name_, shape};
  }

  Out shortcut(const Options& o, const Out& in) {
    const size_t idx = layer_ref(o, o.get_int("from"));
    read(idx);
    // Refused by their mere presence, whatever the value, unlike the options that go through
    // refuse_unless.
    for (const char* key : {"alpha", "beta", "weights_type", "weights_normalization"})
      if (o.has(key)) o.bad(fmt::format("the option '{}' is not supported", key));
    const Out& from = layer(idx);
    // The ranks are compared first, so std::equal never runs past the shorter shape.
    if (from.shape.size() != in.shape.size() ||
        !std::equal(in.shape.begin() + 1, in.shape.end(), from.shape.begin() + 1))
      o.bad(fmt::format("layer {} differs from the previous layer in height and width", idx));
    // Darknet adds the channels both have; the output keeps the previous layer's channels.
    std::string add = from.tensor;
    const int64_t c = in.channels(), fc = from.channels();
    // Surplus channels of the source are cut off. With 128 against 64 the slice keeps channels 0
    // to 63.
    if (fc > c) {
      add = name_ + "_from";
      b_.node("Slice",
              {from.tensor, b_.ints(add + "_starts", {0}), b_.ints(add + "_ends", {c}), b_.ints(add + "_axes", {1})},
              add);
    } else if (fc < c) {
      add = name_ + "_from";
      // ONNX lists the begins of all axes and then all ends, the batch axis included. For [C, H,
      // W] that is 8 entries, and the end of axis 1 is entry 4 + 1 = 5, which is shape.size() + 2.
      // Pad fills with zeros by default, so the missing channels add nothing.
      std::vector<int64_t> pads(2 * (in.shape.size() + 1), 0);
      pads[in.shape.size() + 2] = c - fc;  // the end of the channel axis
      b_.node("Pad", {from.tensor, b_.ints(add + "_pads", pads)}, add);
    }
    b_.node("Add", {in.tensor, add}, name_ + "_add");
    activation(o, name_ + "_add");
    return {name_, in.shape};
  }

  Out upsample(const Options& o, const Out& in) {
    const int64_t stride = o.get_int("stride", 2);
    o.refuse_unless("scale", 1);
    if (in.flat()) o.bad("an [upsample] needs an input with height and width");
    if (stride <= 0) o.bad(fmt::format("stride={} is not supported (only enlarging)", stride));
    const Array scales =
        Array::from_vector(std::vector<float>{1, 1, static_cast<float>(stride), static_cast<float>(stride)});
    // The empty second input leaves out the region of interest. The scales cover batch, channels,
    // height and width, and only the last two grow.
    onnx::NodeProto& n = b_.node("Resize", {in.tensor, "", b_.init(name_ + "_scales", scales)}, name_);
    Builder::attr(n, "mode", "nearest");
    // Asymmetric coordinates with floor repeat each value stride times: with stride 2, output
    // columns 0 and 1 take input column 0, and columns 2 and 3 take column 1.
    Builder::attr(n, "coordinate_transformation_mode", "asymmetric");
    Builder::attr(n, "nearest_mode", "floor");
    return {name_, {in.shape[0], count({in.shape[1], stride}, name_), count({in.shape[2], stride}, name_)}};
  }

  Out connected(const Options& o, const Out& in) {
    const int64_t output = o.get_int("output", 1);
    const bool bn = o.get_int("batch_normalize", 0) != 0;
    if (output <= 0) o.bad("output must be positive");
    // The number of values per sample: a 1024x7x7 map gives 50176, a flat input its own length.
    const int64_t n_in = count({in.shape[0], in.flat() ? 1 : in.shape[1], in.flat() ? 1 : in.shape[2]}, name_);
    std::string x = in.tensor;
    if (!in.flat()) {
      Builder::attr(b_.node("Flatten", {in.tensor}, name_ + "_flat"), "axis", int64_t{1});
      x = name_ + "_flat";
    }
    // The order differs from a convolution: here the weights come directly after the biases, and
    // the batch normalisation values follow last.
    const std::vector<float> bias = weights_.floats(output, name_, "biases");
    const std::vector<float> wts = weights_.floats(count({output, n_in}, name_), name_, "weights");
    std::vector<float> scales, mean, var;
    if (bn) {
      scales = weights_.floats(output, name_, "scales");
      mean = weights_.floats(output, name_, "rolling means");
      var = weights_.floats(output, name_, "rolling variances");
    }
    std::vector<std::string> inputs{x, b_.init(name_ + "_weights", Array::from_vector(wts, Shape{output, n_in}))};
    if (!bn) inputs.push_back(b_.init(name_ + "_bias", Array::from_vector(bias, Shape{output})));
    // The weights are stored with one row per output, [output, n_in]. Transposing them lets the
    // [1, n_in] input multiply to [1, output].
    Builder::attr(b_.node("Gemm", inputs, name_ + "_gemm"), "transB", int64_t{1});
    std::string y = name_ + "_gemm";
    if (bn) y = batch_norm(y, output, bias, scales, mean, var);
    activation(o, y);
    return {name_, {output}};
  }

  Out softmax(const Options& o, const Out& in) {
    o.refuse_unless("groups", 1);
    o.refuse_unless("temperature", 1);
    // With a single value per channel, the channel axis already covers the whole sample and no
    // reshaping is needed.
    if (in.flat() || (in.shape[1] == 1 && in.shape[2] == 1)) {
      Builder::attr(b_.node("Softmax", {in.tensor}, name_), "axis", int64_t{1});
      return {name_, in.shape};
    }
    // Darknet's softmax runs over all values of a sample.
    Builder::attr(b_.node("Flatten", {in.tensor}, name_ + "_flat"), "axis", int64_t{1});
    Builder::attr(b_.node("Softmax", {name_ + "_flat"}, name_ + "_softmax"), "axis", int64_t{1});
    // Brings back the shape from before the Flatten, so later layers see the same channels, height
    // and width.
    const std::string shape = b_.ints(name_ + "_shape", {1, in.shape[0], in.shape[1], in.shape[2]});
    b_.node("Reshape", {name_ + "_softmax", shape}, name_);
    return {name_, in.shape};
  }

  // The graph outputs: every layer no later layer reads, in layer order.
  void outputs() {
    // Reads are counted per layer, not per tensor. The map that a [yolo] layer passes on therefore
    // stays an output even if another layer reads the convolution behind it.
    std::vector<bool> read_by_later(layers_.size(), false);
    for (const auto& list : reads_)
      for (size_t i : list) read_by_later[i] = true;
    std::vector<std::string> seen;
    // Starts at 1 because position 0 is the network's input.
    for (size_t i = 1; i < layers_.size(); ++i) {
      if (read_by_later[i]) continue;
      const Out& out = layers_[i];
      // A [region] or [yolo] layer carries the tensor name of the layer before it, and a graph
      // must not list an output name twice.
      if (std::find(seen.begin(), seen.end(), out.tensor) != seen.end()) continue;
      seen.push_back(out.tensor);
      // Puts back the batch axis that Out leaves off.
      std::vector<int64_t> shape{1};
      shape.insert(shape.end(), out.shape.begin(), out.shape.end());
      add_value_info(*b_.graph().mutable_output(), out.tensor, shape);
    }
  }

  const LayerConfigs& cfgs_;
  WeightsReader weights_;
  Builder b_;
  // The current section's name. It prefixes the tensors the layer adds, and the section number in
  // it keeps them unique in a parsed configuration.
  std::string name_;
  std::vector<Out> layers_{Out{}};              // position 0: the input, then layer k at k + 1
  std::vector<std::vector<size_t>> reads_{{}};  // per position, the positions that layer reads
};

}  // namespace

LayerConfigs DarkNetParser::parse_cfg_file(const std::string& cfg_path) const {
  const std::string text = read_file(cfg_path, "the model", kTextFileLimit);
  LayerConfigs out;
  LayerConfig* cur = nullptr;
  int line_no = 0;
  size_t start = 0;
  // The comparison includes the end, so a last line without a line break is handled too. After a
  // final line break it yields one empty line, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++line_no;
    // White space around a header's name, a key, a value and the items of a list goes; within
    // them it stays (a number written "4 4" is refused, not read as 44).
    const std::string line(strip_space(std::string_view(text).substr(start, end - start)));
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // A lone "[" fails here as well, so the line has at least two characters and line.size() - 2
      // cannot wrap.
      if (line.back() != ']') fail("{} line {}: '{}' is no section header!", cfg_path, line_no, line);
      const std::string type(strip_space(std::string_view(line).substr(1, line.size() - 2)));
      // The first section is held to [net] or its other spelling [network], every later one to
      // kSections.
      if (out.empty() ? type != "net" && type != "network"
                      : std::find(std::begin(kSections), std::end(kSections), type) == std::end(kSections)) {
        if (out.empty()) fail("{} line {}: the first section must be [net], not [{}]!", cfg_path, line_no, type);
        fail("{} line {}: the section [{}] is not supported (supported: [{}])!", cfg_path, line_no, type,
             fmt::join(kSections, "], ["));
      }
      // Gives "000_net", "001_convolutional" and so on. The number is one more than the layer
      // index that "layers" and "from" count with, as [net] is no layer.
      const std::string name = fmt::format("{:03d}_{}", out.size(), out.empty() ? "net" : type);
      cur = &out.insert_or_assign(name, LayerConfig{out.empty() ? "net" : type, line_no, {}}).first->second;
      continue;
    }
    const size_t eq = line.find('=');
    // Splits at the first "=", so "a=b=c" has the key "a" and the value "b=c". Without any "=" the
    // key is empty, and the next check refuses the line.
    const std::string key(strip_space(std::string_view(line).substr(0, eq == std::string::npos ? 0 : eq)));
    if (eq == std::string::npos || key.empty()) fail("{} line {}: '{}' is not key=value!", cfg_path, line_no, line);
    if (!cur) fail("{} line {}: an option before the first section!", cfg_path, line_no);
    // A key repeated within a section takes the last value, and its line number moves along with
    // it.
    cur->options.insert_or_assign(key, std::string(strip_space(std::string_view(line).substr(eq + 1))));
    cur->option_lines.insert_or_assign(key, line_no);
  }
  // Reached with an empty file or one that holds only comments.
  if (out.empty()) fail("{} holds no [net] section!", cfg_path);
  return out;
}

onnx::ModelProto GraphBuilderONNX::build_onnx_graph(const LayerConfigs& layer_configs,
                                                    const std::string& weights_path) {
  // The converter emits standard ONNX operators only, so no custom node can occur.
  has_custom_node = false;
  return Converter(layer_configs, weights_path).run();
}

}  // namespace vexa::yolo2onnx
