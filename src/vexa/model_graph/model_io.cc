#include "vexa/model_graph/model_io.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "support/error.h"
#include "support/files.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/model_graph/shape_inference.h"

namespace vexa {

namespace {

// protobuf's default bound of nested messages, under which the model is read.
constexpr int kReadDepth = 100;

// How deeply the wire format of a model nests, walked over its bytes without recursion:
// the deepest nesting of messages (the model itself is 1) and of sub-graphs (the model's
// graph is 0). None when the bytes are no model's wire format, or hold no field of a model
// (a graph or an operator set import).
struct Nesting {
  int messages = 0, graphs = 0;
};

// The varint at `at` (moved past it) within `end`; false when it runs past `end` or beyond
// ten bytes.
bool read_varint(std::string_view b, size_t& at, size_t end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && at < end; shift += 7) {
    const auto byte = static_cast<uint8_t>(b[at++]);
    v |= uint64_t{byte & 0x7fu} << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

std::optional<Nesting> wire_nesting(std::string_view b) {
  using google::protobuf::FieldDescriptor;
  struct Frame {
    const google::protobuf::Descriptor* type;
    size_t end;
    int graphs;
  };
  std::vector<Frame> open{{onnx::ModelProto::descriptor(), b.size(), 0}};
  Nesting deepest{1, 0};
  bool model_fields = false;
  size_t at = 0;
  while (!open.empty()) {
    const Frame f = open.back();
    if (at == f.end) {
      open.pop_back();
      continue;
    }
    uint64_t tag = 0, v = 0;
    if (!read_varint(b, at, f.end, tag) || tag >> 3 == 0 || tag >> 3 > INT32_MAX) return std::nullopt;
    const int number = static_cast<int>(tag >> 3);
    switch (tag & 7) {
      case 0:
        if (!read_varint(b, at, f.end, v)) return std::nullopt;
        break;
      case 1:
      case 5: {
        const size_t width = (tag & 7) == 1 ? 8 : 4;
        if (f.end - at < width) return std::nullopt;
        at += width;
        break;
      }
      case 2: {
        if (!read_varint(b, at, f.end, v) || v > f.end - at) return std::nullopt;
        const FieldDescriptor* field = f.type->FindFieldByNumber(number);
        if (open.size() == 1 &&
            (number == onnx::ModelProto::kGraphFieldNumber || number == onnx::ModelProto::kOpsetImportFieldNumber))
          model_fields = true;
        if (field && field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          const bool graph = field->message_type() == onnx::GraphProto::descriptor();
          open.push_back({field->message_type(), at + static_cast<size_t>(v), f.graphs + (graph ? 1 : 0)});
          deepest.messages = std::max(deepest.messages, static_cast<int>(open.size()));
          deepest.graphs = std::max(deepest.graphs, open.back().graphs - 1);
          continue;  // its fields follow
        }
        // Packed numbers (which every repeated number may arrive as) fill their length whole.
        const size_t stop = at + static_cast<size_t>(v);
        if (field && field->is_repeated() && field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
          if (const size_t width = wire_fixed_width(field->type())) {
            if (v % width) return std::nullopt;
          } else {
            while (at < stop)
              if (!read_varint(b, at, stop, v)) return std::nullopt;
          }
        }
        at = stop;
        break;
      }
      default: return std::nullopt;  // groups: no field of a model
    }
  }
  if (!model_fields) return std::nullopt;
  return deepest;
}

// Why bytes that do not read as a model under the default bound are refused: a model nested
// deeper than that bound is said to be so, and how deep.
[[noreturn]] void refuse_unread(const std::string& path, const std::string& data) {
  if (const std::optional<Nesting> n = wire_nesting(data); n && n->messages > kReadDepth)
    fail(
        "The model '{}' is nested deeper than the reader takes: its sub-graphs (the bodies of If, Loop and Scan) "
        "nest {} levels deep, its messages {} levels, and the reader takes messages nested {} levels deep at most "
        "(about 30 levels of sub-graphs)!",
        path, n->graphs, n->messages, kReadDepth);
  fail("'{}' is not an ONNX model (or the file is truncated)!", path);
}

}  // namespace

std::unordered_map<std::string, Array> apart_arrays(onnx::ModelProto& m, ApartData& held) {
  std::unordered_map<std::string, Array> out;
  auto& inits = *m.mutable_graph()->mutable_initializer();
  std::unordered_map<std::string, int> uses;
  for (const onnx::TensorProto& t : inits) ++uses[t.name()];
  for (ApartTensor& h : held) {
    if (h.index < 0 || h.index >= inits.size()) fail("The model's initializers are out of step with their data!");
    onnx::TensorProto& t = *inits.Mutable(static_cast<int>(h.index));
    std::optional<Array> a;
    const int32_t code = t.data_type();
    if (onnx::TensorProto::DataType_IsValid(code) && code != onnx::TensorProto::UNDEFINED && uses[t.name()] == 1) {
      try {
        const DType dt = dtype_from_onnx(code);
        const Shape shape(t.dims().begin(), t.dims().end());
        if (is_array_dtype(dt) && dt != DType::int4 && dt != DType::uint4 && dt != DType::bool_ && !t.name().empty() &&
            raw_data_size(dt, shape_size(shape)) == h.size)
          a = Array(dt, shape, h.data);
      } catch (const ValueError&) {
      }
    }
    if (a) {
      a->set_readonly();
      out.insert_or_assign(t.name(), std::move(*a));
    } else {
      t.set_raw_data(std::string(reinterpret_cast<const char*>(h.data->data()), h.size));
    }
    h.data.reset();
  }
  held.clear();
  return out;
}

size_t wire_fixed_width(google::protobuf::FieldDescriptor::Type type) {
  using F = google::protobuf::FieldDescriptor;
  switch (type) {
    case F::TYPE_FLOAT:
    case F::TYPE_FIXED32:
    case F::TYPE_SFIXED32: return 4;
    case F::TYPE_DOUBLE:
    case F::TYPE_FIXED64:
    case F::TYPE_SFIXED64: return 8;
    default: return 0;
  }
}

onnx::ModelProto read_onnx_model(const std::string& path, std::unordered_map<std::string, Array>* apart) {
  const InputFile file(path, "the model");
  // ONNX's checks in their child run while this process reads the model itself.
  PendingOnnxCheck guard(path);
  if (file.size() > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    fail("The model '{}' is larger than 2GB; keep its weights in external data!", path);
  ApartData held;
  std::optional<std::string> data;
  if (apart) data = model_bytes_apart(file, kApartBytes, held);
  if (!data) data = file.read_all();
  onnx::ModelProto m;
  if (!m.ParseFromString(*data) || (!m.has_graph() && m.opset_import_size() == 0)) refuse_unread(path, *data);
  data.reset();
  // ONNX's checker takes a graph without outputs; nothing can run or compile it.
  if (m.graph().output_size() == 0)
    fail("The model '{}' declares no outputs (its graph '{}' lists none): a model gives one at least!", path,
         m.graph().name());
  if (apart) *apart = apart_arrays(m, held);
  check_inference_input(m);
  guard.finish(m);
  return m;
}

std::unordered_map<std::string, Array> file_weight_views(const std::string& path,
                                                         const std::unordered_map<std::string, Array>& expected) {
  std::unordered_map<std::string, Array> out;
  const InputFile file(path, "the model");
  ApartData spans;
  if (!model_bytes_apart(file, kApartBytes, spans, /*read_data=*/false)) return out;
  std::shared_ptr<Buffer> pages;
  for (const ApartTensor& s : spans) {
    const auto it = expected.find(s.name);
    if (it == expected.end() || it->second.nbytes() != s.size || out.count(s.name)) continue;
    const DType dt = it->second.dtype();
    if (dt == DType::int4 || dt == DType::uint4 || dt == DType::bool_) continue;
    // A view is read as its element type: one whose bytes begin off that type's alignment in
    // the file keeps the array the engine holds.
    if (s.offset % itemsize(dt) != 0) continue;
    if (!pages) pages = Buffer::map_file(file.fd(), static_cast<size_t>(file.size()));
    Array view(dt, it->second.shape(), pages, static_cast<size_t>(s.offset));
    out.insert_or_assign(s.name, std::move(view));
  }
  return out;
}

namespace {

void add_external_files(const onnx::GraphProto& g, const std::string& folder, std::vector<std::string>& out) {
  for (const onnx::TensorProto& t : g.initializer())
    for (const auto& e : t.external_data())
      if (e.key() == "location" && !e.value().empty()) {
        std::string p = path_join(folder, e.value());
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
      }
  for (const onnx::NodeProto& n : g.node())
    for (const onnx::AttributeProto& a : n.attribute()) {
      if (a.has_g()) add_external_files(a.g(), folder, out);
      for (const onnx::GraphProto& sub : a.graphs()) add_external_files(sub, folder, out);
    }
}

}  // namespace

std::vector<std::string> external_data_files(const onnx::ModelProto& model, const std::string& folder) {
  std::vector<std::string> out;
  add_external_files(model.graph(), folder, out);
  return out;
}

std::string external_data_path(const std::string& location, const std::string& model_path, const std::string& tensor) {
  namespace fs = std::filesystem;
  if (location.empty()) fail("The external data of '{}' has no location!", tensor);
  if (location.find('\0') != std::string::npos) {
    std::string shown = location;
    for (size_t at = 0; (at = shown.find('\0', at)) != std::string::npos; at += 2) shown.replace(at, 1, "\\0");
    fail("The external data location '{}' of '{}' holds a NUL byte!", shown, tensor);
  }
  const fs::path folder = fs::path(model_path).parent_path();
  // The location as written must name a path below the folder, spelled so.
  std::error_code ec;
  fs::path base = fs::absolute(folder.empty() ? fs::path(".") : folder, ec).lexically_normal();
  if (ec)
    fail("The folder '{}' of the model, which holds the external data of '{}', cannot be resolved: {}!",
         folder.string(), tensor, ec.message());
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  // Whether `path` (lexically normal) lies below `dir`.
  const auto below = [](const fs::path& path, const fs::path& dir) {
    const fs::path rel = path.lexically_relative(dir);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
  };
  const fs::path loc(location);
  const fs::path file = (loc.is_absolute() ? loc : base / loc).lexically_normal();
  bool inside = below(file, base);
  // An absolute location may also name the folder with its links resolved.
  if (!inside && loc.is_absolute())
    if (const fs::path real_base = fs::canonical(base, ec); !ec) inside = below(file, real_base);
  if (!inside) fail("The external data location '{}' of '{}' leaves the model's folder!", location, tensor);

  // The file it names, links resolved, lies in the model's folder (its links resolved too) or
  // in the folder of the model file's own real path: a model hub's snapshot folder holds links
  // to the model and its weights in a blob folder beside it. A link out of both is refused, as
  // ONNX Runtime refuses it.
  const fs::path real = fs::weakly_canonical(file, ec);
  if (ec) fail("The external data location '{}' of '{}' cannot be resolved: {}!", location, tensor, ec.message());
  const auto within = [](const fs::path& path, const fs::path& dir) {
    return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
  };
  const fs::path real_base = fs::weakly_canonical(base, ec);
  if (!ec && within(real, real_base)) return file.string();
  fs::path model_folder = base;
  if (!model_path.empty())
    if (const fs::path real_model = fs::canonical(model_path, ec); !ec) model_folder = real_model.parent_path();
  if (within(real, model_folder)) return file.string();
  fail(
      "The external data location '{}' of '{}' resolves to '{}' (links followed), outside {}: external data is read "
      "only from within {} (a link there may not lead out)!",
      location, tensor, real.string(),
      model_folder == real_base || model_folder == base
          ? fmt::format("the model's folder '{}' (the folder of the model file's real path too)", base.string())
          : fmt::format("both the model's folder '{}' and the folder '{}' of the model file's real path", base.string(),
                        model_folder.string()),
      model_folder == real_base || model_folder == base ? "it" : "them");
}

onnx::ModelProto model_with_header(onnx::GraphProto graph, int64_t opset) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.set_producer_name("qz");
  auto* imp = m.add_opset_import();
  imp->set_domain("");
  imp->set_version(opset);
  *m.mutable_graph() = std::move(graph);
  return m;
}

}  // namespace vexa
