/*
 * Reads a Caffe network as a text description plus an optional binary weights record, rewrites the
 * description in place, and checks, saves and loads ONNX models. loadcaffemodel parses the
 * description first, then the weights, then hands the description to _prototxt_optimize. The
 * passes are templates written for both layer record types, and on_layers picks the list that the
 * network fills. Passes that delete layers collect positions during their walk and remove them
 * together at the end, because deleting midway would shift the positions still to come. On a
 * legacy list is_type is false, so the passes that test a type name change nothing there.
 */
#include "vexa/caffe/caffe_io.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wire_format_lite.h>
#include <onnx/checker.h>
#include <onnx/shape_inference/implementation.h>

#include "support/error.h"
#include "support/files.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/model_graph/shape_inference.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Guards code that needs the string `type` or the input_param of the current record. Calls to them
// sit behind `if constexpr`, so that one template also compiles for the legacy record.
template <class L>
constexpr bool kCurrent = std::is_same_v<L, caffe::LayerParameter>;

// The legacy record's type is an enumeration: it never equals a type name.
template <class L>
bool is_type(const L& layer, std::string_view type) {
  if constexpr (kCurrent<L>)
    return layer.type() == type;
  else
    return false;
}

template <class L>
int input_shape_count(const L& layer) {
  // The 0 for a legacy record matters to remove_invalid_top: a legacy first layer with one top or
  // more counts as a mismatch there.
  if constexpr (kCurrent<L>)
    return layer.input_param().shape_size();
  else
    return 0;
}

template <class L>
std::string layer_label(const L& layer, int position) {
  // Positions count from 0, so an unnamed fourth layer reads "at position 3".
  return layer.name().empty() ? fmt::format("at position {}", position) : fmt::format("'{}'", layer.name());
}

bool holds(const google::protobuf::RepeatedPtrField<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Removes the first occurrence of `name`; false when there is none.
bool remove_first(google::protobuf::RepeatedPtrField<std::string>& names, const std::string& name) {
  // A name listed twice stays once: [a, b, a] without a becomes [b, a].
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return false;
  names.erase(it);
  return true;
}

// The first top of the layer at `at`, which a later layer is tested against.
template <class L>
const std::string& first_top(const google::protobuf::RepeatedPtrField<L>& layers, int at, std::string_view type) {
  // Callers compare against top(0), which must exist. The check runs only when a later layer is
  // compared, so a topless layer at the end of the list passes. The returned reference points into
  // the layer and holds only while its top list is unchanged.
  if (layers.Get(at).top_size() == 0) fail("{} layer {} has no top", type, layer_label(layers.Get(at), at));
  return layers.Get(at).top(0);
}

// Marks the doomed positions, then compacts the list in place, with survivors moving forward in
// order and removed records gathering at the tail. With five layers and positions {1, 3}, layer 2
// moves to 1 and layer 4 to 2, `kept` ends at 3 and the last two records are dropped.
template <class L>
google::protobuf::RepeatedPtrField<L>& remove_positions(const std::vector<int>& node_rm,
                                                        google::protobuf::RepeatedPtrField<L>& layers) {
  std::vector<char> gone(static_cast<size_t>(layers.size()), 0);
  // All positions are checked before the first swap, so a refused list leaves the layers as they
  // were.
  for (int at : node_rm) {
    if (at < 0 || at >= layers.size()) fail("No layer at position {} to remove (the list holds {})", at, layers.size());
    if (gone[static_cast<size_t>(at)]) fail("The layer at position {} is listed twice for removal", at);
    gone[static_cast<size_t>(at)] = 1;
  }
  int kept = 0;
  for (int i = 0; i < layers.size(); ++i)
    if (!gone[static_cast<size_t>(i)]) {
      // Positions from `kept` up to i hold only removed records here, so the swap cannot disturb
      // the order of the survivors. It exchanges pointers and copies no message.
      if (i != kept) layers.SwapElements(i, kept);
      ++kept;
    }
  while (layers.size() > kept) layers.RemoveLast();
  return layers;
}

// Compares the first layer's tops with its declared input shapes by number alone. An input layer
// with the tops data and label but one shape loses label if no layer reads it, and keeps data.
// `layers` is a list inside `net`, so the text rendered from `net` already shows the strip.
template <class L>
std::optional<std::string> remove_invalid_top(caffe::NetParameter& net, google::protobuf::RepeatedPtrField<L>& layers,
                                              const std::optional<std::string>& tmp_path) {
  if (layers.empty()) fail("The Caffe network has no layers");
  L& first = *layers.Mutable(0);
  const int input_num = input_shape_count(first);
  std::vector<std::string> top_rm;
  std::optional<std::string> tmp_prototxt;
  // A network that declares its inputs itself (`input`) starts with a layer that computes on
  // them: the tops of that layer that no layer reads are the network's outputs.
  const bool first_computes = net.input_size() > 0;
  if (first.top_size() != input_num) {
    for (const std::string& top : first.top()) {
      const bool read = first_computes ||
                        std::any_of(layers.begin(), layers.end(), [&](const L& l) { return holds(l.bottom(), top); });
      // Names are gathered first because removing them here would change the list the loop is
      // walking.
      if (!read) top_rm.push_back(top);
    }
    for (const std::string& name : top_rm) remove_first(*first.mutable_top(), name);
    // The file is due on the mismatch itself, even when no top was dropped. A folder is therefore
    // needed in that case too.
    if (!tmp_path) fail("No temporary folder to write 'tmp.prototxt' into");
    tmp_prototxt = *tmp_path + "/" + "tmp.prototxt";
    std::string text;
    if (!google::protobuf::TextFormat::PrintToString(net, &text)) fail("Cannot render the Caffe network as text");
    write_file_atomic(*tmp_prototxt, text, {.sync = false});
  }
  if (!top_rm.empty()) VEXALog::d("     remove invalid top in first layer!");
  return tmp_prototxt;
}

template <class L>
void remove_invalid_priorbox(google::protobuf::RepeatedPtrField<L>& layers) {
  // node_rm serves for deletion and pbox_outps for comparison: only the PriorBox layers themselves
  // are compared against. A layer that reads the output of a removed reader is thus not removed
  // for that reason.
  std::vector<int> pbox_outps, node_rm;
  for (int i = 0; i < layers.size(); ++i) {
    const L& layer = layers.Get(i);
    if (is_type(layer, "PriorBox")) {
      node_rm.push_back(i);
      pbox_outps.push_back(i);
      continue;
    }
    // A layer may read several PriorBox outputs, as a concatenation of them does. The search in
    // node_rm keeps it from being listed twice, which _remove_layers refuses.
    for (int p : pbox_outps)
      if (holds(layer.bottom(), first_top(layers, p, "PriorBox")) &&
          std::find(node_rm.begin(), node_rm.end(), i) == node_rm.end())
        node_rm.push_back(i);
  }
  if (!node_rm.empty()) VEXALog::d("     remove invalid OP Priorbox Split!");
  _remove_layers(node_rm, layers);
}

template <class L>
void remove_invalid_indicator(google::protobuf::RepeatedPtrField<L>& layers) {
  // Readers survive here, unlike in the PriorBox pass, and lose only the bottom. A layer with the
  // bottoms [x, cont] behind an indicator whose first top is cont ends with [x].
  std::vector<int> indicator_outps, node_rm;
  for (int i = 0; i < layers.size(); ++i) {
    L& layer = *layers.Mutable(i);
    if (is_type(layer, "ContinuationIndicator")) {
      node_rm.push_back(i);
      // The recorded position stays right for the rest of the walk, since nothing is deleted
      // before the loop ends.
      indicator_outps.push_back(i);
      continue;
    }
    for (int p : indicator_outps) remove_first(*layer.mutable_bottom(), first_top(layers, p, "ContinuationIndicator"));
  }
  if (!node_rm.empty()) VEXALog::d("     remove invalid OP ContinuationIndicator Split!");
  _remove_layers(node_rm, layers);
}

template <class L>
void upsample2maxunpool(google::protobuf::RepeatedPtrField<L>& layers) {
  // The number of bottoms decides: an "Upsample" with a single bottom keeps its type and goes to
  // another converter in the layer table than "MaxUnpool" does.
  bool changed = false;
  for (L& layer : layers)
    if (is_type(layer, "Upsample") && layer.bottom_size() == 2) {
      if constexpr (kCurrent<L>) layer.set_type("MaxUnpool");
      changed = true;
    }
  if (changed) VEXALog::d("     Adjust OP upsample!");
}

template <class L>
void adjust_type_bn(google::protobuf::RepeatedPtrField<L>& layers) {
  std::vector<int> layer_rm;
  for (int i = 0; i < layers.size(); ++i) {
    L& layer = *layers.Mutable(i);
    // Looks at the next layer in list order, not at who reads whom. BN, Scale becomes BatchNorm,
    // Scale, while BN, ReLU, Scale stays as it is. The rename comes before the phase test below,
    // so a layer renamed in this round can also be deleted in it.
    if (is_type(layer, "BN") && i + 1 < layers.size() && is_type(layers.Get(i + 1), "Scale")) {
      if constexpr (kCurrent<L>) layer.set_type("BatchNorm");
    }
    if (is_type(layer, "BatchNorm") && layer.include_size() > 0 && layer.include(0).phase() == caffe::TRAIN)
      layer_rm.push_back(i);
  }
  if (!layer_rm.empty()) VEXALog::d("     Adjust OP BN!");
  _remove_layers(layer_rm, layers);
}

template <class L>
void lrn2uxlrn(google::protobuf::RepeatedPtrField<L>& layers) {
  // LRN across channels keeps its type. The new name leads to a converter of its own in the layer
  // table, which still reads the attributes from lrn_param.
  bool changed = false;
  for (L& layer : layers)
    if (is_type(layer, "LRN") && layer.lrn_param().norm_region() == caffe::LRNParameter::WITHIN_CHANNEL) {
      if constexpr (kCurrent<L>) layer.set_type("uxLRN");
      changed = true;
    }
  if (changed) VEXALog::d("     Adjust OP LRN!");
}

// Rewires later readers past a Split before deleting it. For a Split with the bottom x and the
// tops a and b, a later layer reading a is given x, then one reading b is given x, and the waiting
// list is empty.
template <class L>
void remove_invalid_split(google::protobuf::RepeatedPtrField<L>& layers) {
  // False when some top of `layer` is a bottom of some layer (itself included).
  const auto is_final_out = [&](const L& layer) {
    // A Split whose tops no layer reads is kept, since those names are then outputs of the network
    // and would vanish with it.
    for (const std::string& top : layer.top())
      for (const L& l : layers)
        if (holds(l.bottom(), top)) return false;
    return true;
  };
  std::string input;
  int output = -1;  // the Split removed last, whose top list holds the tops still unread
  std::vector<int> node_rm;
  for (int i = 0; i < layers.size(); ++i) {
    L& layer = *layers.Mutable(i);
    if (is_type(layer, "Split") && !is_final_out(layer)) {
      if (layer.bottom_size() == 0) fail("Split layer {} has no bottom", layer_label(layer, i));
      input = layer.bottom(0);
      output = i;
      node_rm.push_back(i);
      continue;
    }
    if (output < 0) continue;
    // The Split's own top list doubles as the work list. It may be emptied because the Split is
    // deleted after the loop.
    auto& waiting = *layers.Mutable(output)->mutable_top();
    for (int k = 0; k < layer.bottom_size() && !waiting.empty(); ++k) {
      // This has to be a copy: the bottom is overwritten with `input` before the old name is
      // struck from the waiting list.
      const std::string name = layer.bottom(k);
      if (holds(waiting, name)) {
        *layer.mutable_bottom(k) = input;
        remove_first(waiting, name);
      }
    }
  }
  if (!node_rm.empty()) VEXALog::d("     remove invalid OP Split!");
  _remove_layers(node_rm, layers);
}

// Runs `f` on the description's layer list, whichever of the two it is.
template <class F>
decltype(auto) on_layers(caffe::NetParameter& net, F&& f) {
  // std::visit needs the same return type from both alternatives, so `f` must not return something
  // that depends on the layer type. The decltype(auto) passes a returned reference through as a
  // reference.
  return std::visit([&](auto* layers) -> decltype(auto) { return f(*layers); }, _get_layers(net));
}

// Collects the text parser's messages.
class ParseErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
    if (!text_.empty()) text_ += "; ";
    text_ += fmt::format("{}:{} : {}", line + 1, column + 1, message);
  }
  void AddWarning(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Loads the tensors a model keeps as external data in files beside `model_path`.
void load_external_data(onnx::ModelProto& model, const std::string& model_path) {
  namespace fs = std::filesystem;
  for (onnx::TensorProto& t : *model.mutable_graph()->mutable_initializer()) {
    if (t.data_location() != onnx::TensorProto::EXTERNAL) continue;
    std::string location;
    // A missing offset means the start of the file, and a missing or negative length means
    // everything from the offset to the end. Keys other than the three tested below are ignored.
    int64_t offset = 0, length = -1;
    for (const auto& e : t.external_data()) {
      try {
        if (e.key() == "location") location = e.value();
        if (e.key() == "offset") offset = std::stoll(e.value());
        if (e.key() == "length") length = std::stoll(e.value());
      } catch (const std::exception&) {
        fail("The external data {} '{}' of '{}' is not a number", e.key(), e.value(), t.name());
      }
    }
    const fs::path file = external_data_path(location, model_path, t.name());
    const std::string bytes = read_file(file.string(), "the external data file");
    const int64_t size = static_cast<int64_t>(bytes.size());
    // The length is compared with what remains after the offset, as the sum of the two could
    // overflow. In a file of 100 bytes, offset 40 with length 60 passes and length 61 fails.
    if (offset < 0 || offset > size || (length >= 0 && length > size - offset))
      fail("The external data of '{}' (offset {}, length {}) lies beyond the end of '{}'", t.name(), offset, length,
           file.string());
    t.set_raw_data(
        bytes.substr(static_cast<size_t>(offset), length < 0 ? std::string::npos : static_cast<size_t>(length)));
    // The bytes now sit in raw_data, so both external markers must go. Otherwise the tensor would
    // still declare that its data lies elsewhere.
    t.clear_external_data();
    t.clear_data_location();
  }
}

}  // namespace

LayerList _get_layers(caffe::NetParameter& net) {
  // The pointers lead into `net`, so they are usable only while it lives, and edits through them
  // change it.
  if (net.layer_size() > 0) return net.mutable_layer();
  return net.mutable_layers();
}

CaffeLayers& _remove_layers(const std::vector<int>& node_rm, CaffeLayers& layers) {
  return remove_positions(node_rm, layers);
}
CaffeV1Layers& _remove_layers(const std::vector<int>& node_rm, CaffeV1Layers& layers) {
  return remove_positions(node_rm, layers);
}

std::optional<std::string> _remove_invalid_top(caffe::NetParameter& net, const std::optional<std::string>& tmp_path) {
  return on_layers(net, [&](auto& layers) { return remove_invalid_top(net, layers, tmp_path); });
}

caffe::NetParameter& _remove_invalid_priorbox(caffe::NetParameter& net) {
  on_layers(net, [](auto& layers) { remove_invalid_priorbox(layers); });
  return net;
}

caffe::NetParameter& _remove_invalid_indicator(caffe::NetParameter& net) {
  on_layers(net, [](auto& layers) { remove_invalid_indicator(layers); });
  return net;
}

caffe::NetParameter& _upsample2maxunpool(caffe::NetParameter& net) {
  on_layers(net, [](auto& layers) { upsample2maxunpool(layers); });
  return net;
}

caffe::NetParameter& _adjust_type_BN(caffe::NetParameter& net) {
  on_layers(net, [](auto& layers) { adjust_type_bn(layers); });
  return net;
}

caffe::NetParameter& _lrn2uxlrn(caffe::NetParameter& net) {
  on_layers(net, [](auto& layers) { lrn2uxlrn(layers); });
  return net;
}

caffe::NetParameter& _remove_invalid_split(caffe::NetParameter& net) {
  on_layers(net, [](auto& layers) { remove_invalid_split(layers); });
  return net;
}

std::optional<std::string> _prototxt_optimize(caffe::NetParameter& net, const std::optional<std::string>& tmp_path) {
  // The order shows in the results. The first pass refuses an empty network and writes its file
  // before the other passes edit anything, so that file holds only the top strip. The two deleting
  // passes run before _adjust_type_BN, which tests neighbours: a layer deleted between a "BN" and
  // a "Scale" makes them adjacent.
  VEXALog::d("Caffe Prototxt Optimize");
  std::optional<std::string> prototxt_path = _remove_invalid_top(net, tmp_path);
  _remove_invalid_priorbox(net);
  _remove_invalid_indicator(net);
  _upsample2maxunpool(net);
  _adjust_type_BN(net);
  _lrn2uxlrn(net);
  if (prototxt_path && prototxt_path->empty()) prototxt_path.reset();
  return prototxt_path;
}

caffe::NetParameter parse_prototxt(std::string_view text, const std::string& source) {
  caffe::NetParameter net;
  google::protobuf::TextFormat::Parser parser;
  ParseErrors errors;
  // The parser keeps only this pointer, so `errors` has to outlive the Merge below.
  parser.RecordErrorsTo(&errors);
  // The stream takes its size as an int and reads `text` without copying it. Capping the size
  // keeps the cast in range until the next line refuses an oversized text.
  google::protobuf::io::ArrayInputStream in(text.data(), static_cast<int>(std::min(text.size(), size_t{INT32_MAX})));
  if (text.size() > size_t{INT32_MAX}) fail("The prototxt {} is larger than 2GB", source);
  if (!parser.Merge(&in, &net))
    fail("Cannot parse the prototxt {}: {}", source, errors.text().empty() ? "not a Caffe network" : errors.text());
  return net;
}

namespace {

namespace wire = google::protobuf::internal;
using google::protobuf::io::CodedInputStream;

// The offset in `in` of the innermost field of a message of type `type` that its wire format
// cannot hold: a tag, a value or a length that runs past the end of what holds it, or a wire
// type no field has. Messages are entered as far as their bytes go, so that a cut file names
// the field it ends in. None when every field reads.
std::optional<uint64_t> bad_field(CodedInputStream& in, const google::protobuf::Descriptor* type, int depth = 0) {
  // BytesUntilLimit is negative when no limit is set, which would end the loop at once. The caller
  // must therefore push a limit first.
  while (in.BytesUntilLimit() > 0) {
    // Taken before the tag is read, so the reported offset is where the field starts and not where
    // reading stopped.
    const uint64_t at = static_cast<uint64_t>(in.CurrentPosition());
    const uint32_t tag = in.ReadTag();
    // ReadTag gives 0 at a failed read and for a literal zero, and no field has the number 0.
    if (tag == 0) return at;
    switch (wire::WireFormatLite::GetTagWireType(tag)) {
      case wire::WireFormatLite::WIRETYPE_VARINT: {
        uint64_t v = 0;
        if (!in.ReadVarint64(&v)) return at;
        break;
      }
      case wire::WireFormatLite::WIRETYPE_FIXED64: {
        uint64_t v = 0;
        if (!in.ReadLittleEndian64(&v)) return at;
        break;
      }
      case wire::WireFormatLite::WIRETYPE_FIXED32: {
        uint32_t v = 0;
        if (!in.ReadLittleEndian32(&v)) return at;
        break;
      }
      case wire::WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        uint32_t len = 0;
        if (!in.ReadVarint32(&len)) return at;
        const auto* field = type ? type->FindFieldByNumber(wire::WireFormatLite::GetTagFieldNumber(tag)) : nullptr;
        const int rest = in.BytesUntilLimit();
        // A length that overruns its container is not refused at once. With 50 bytes declared and
        // 30 left, a message is still entered under a limit of 30, so a broken field inside it is
        // reported first. Only if the contents read well does the outer field's own offset count.
        const bool whole = rest < 0 || len <= static_cast<uint32_t>(rest);
        // Past 100 levels a message is skipped as plain bytes, which bounds the recursion. A field
        // that the type does not know is skipped the same way.
        if (field && field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE && depth < 100) {
          const auto limit = in.PushLimit(static_cast<int>(whole ? len : static_cast<uint32_t>(rest)));
          // The limit is left pushed on this path, which does no harm because the whole walk ends
          // with the first offset found.
          if (const auto inner = bad_field(in, field->message_type(), depth + 1)) return inner;
          in.PopLimit(limit);
          if (!whole) return at;
          break;
        }
        if (!whole || !in.Skip(static_cast<int>(len))) return at;
        // Packed numbers of a fixed width fill the length whole.
        if (const size_t width = field && field->is_packed() ? wire_fixed_width(field->type()) : 0;
            width && len % width)
          return at;
        break;
      }
      default:
        // Groups are skipped whole here. An end-group tag without its start, or a wire type
        // outside the defined ones, makes SkipField fail.
        if (!wire::WireFormatLite::SkipField(&in, tag)) return at;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<caffe::NetParameter> read_caffemodel(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  // Only a file that is not there leaves the weights to be made up; anything else named
  // there is read whole or refused.
  if (file_kind(*path) == FileKind::missing) return std::nullopt;
  const InputFile file(*path, "the blobs file");
  // Rewinds before reading, because a failed parse is followed by a second pass over the same
  // descriptor and the stream begins wherever that descriptor stands.
  const auto parse = [&](auto&& read) {
    ::lseek(file.fd(), 0, SEEK_SET);
    // Bounded by the size at open: a file that grows while it is read is not followed.
    google::protobuf::io::FileInputStream stream(file.fd());
    google::protobuf::io::LimitingInputStream in(&stream, static_cast<int64_t>(file.size()));
    const bool ok = read(in);
    // To the parser a read error looks like an early end of the data. It is checked before the
    // result counts, so a failing disk is not reported as a damaged file.
    if (stream.GetErrno() != 0)
      fail("The blobs file '{}' cannot be read: {}!", *path, std::strerror(stream.GetErrno()));
    return ok;
  };
  caffe::NetParameter model;
  // The partial parse accepts missing required fields, which keeps two errors apart: bytes that do
  // not parse, and a well-formed record that is incomplete.
  if (parse([&](auto& in) { return model.ParsePartialFromZeroCopyStream(&in); })) {
    if (!model.IsInitialized())
      fail("The blobs file '{}' is no whole Caffe model: it lacks the required fields {}!", *path,
           model.InitializationErrorString());
    return model;
  }
  // Reached only after a failed parse. The file is walked again just to find the offset for the
  // message.
  std::optional<uint64_t> at;
  parse([&](auto& in) {
    CodedInputStream coded(&in);
    const auto limit = coded.PushLimit(static_cast<int>(std::min<uint64_t>(file.size(), INT32_MAX)));
    at = bad_field(coded, caffe::NetParameter::descriptor());
    coded.PopLimit(limit);
    return true;
  });
  // The walk checks the wire structure alone, so it can end without an offset although the parser
  // refused the file. The last message covers that case.
  if (at)
    fail("The blobs file '{}' is damaged at byte {} of its {}: it does not parse as a Caffe model!", *path, *at,
         file.size());
  fail("The blobs file '{}' ({} bytes) does not parse as a Caffe model!", *path, file.size());
}

CaffeModel loadcaffemodel(const std::string& net_path, const std::optional<std::string>& model_path,
                          const std::optional<std::string>& tmp_path) {
  CaffeModel out;
  out.net = parse_prototxt(read_file(net_path, "the model"), fmt::format("'{}'", net_path));
  out.model = read_caffemodel(model_path);
  out.prototxt_path = _prototxt_optimize(out.net, tmp_path);
  return out;
}

void saveonnxmodel(const onnx::ModelProto& onnxmodel, const std::string& onnx_save_path, bool has_op_extensions) {
  if (!has_op_extensions) {
    // Stands outside the try block, so its error reaches the caller without the wording added
    // below.
    guarded_onnx_check_model(onnxmodel, fmt::format("for '{}'", onnx_save_path));
    try {
      check_inference_input(onnxmodel);
      onnx::checker::check_model(onnxmodel);
      // Shape inference writes what it finds into the model it is given. Working on a copy keeps
      // those additions out of the saved file.
      onnx::ModelProto copy = onnxmodel;
      guard_library_inference();
      // The options switch on type checking and strict mode, where an inference error is thrown
      // and not passed over, and leave data propagation off.
      onnx::shape_inference::InferShapes(copy, onnx::OpSchemaRegistry::Instance(),
                                         onnx::ShapeInferenceOptions(true, 1, false));
    } catch (const std::exception& e) {
      fail("The ONNX model fails the checker, nothing is saved: {}", e.what());
    }
  }
  std::string bytes;
  // The model is serialised completely before the target is touched, so a failure here writes
  // nothing.
  if (!onnxmodel.SerializeToString(&bytes)) fail("Cannot serialise the ONNX model for '{}'", onnx_save_path);
  write_file_atomic(onnx_save_path, bytes);
}

onnx::ModelProto loadonnxmodel(const std::string& onnx_path) {
  onnx::ModelProto model = read_onnx_model(onnx_path);
  load_external_data(model, onnx_path);
  return model;
}

}  // namespace vexa
