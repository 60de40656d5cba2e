#include "vexa/model_graph/model_io.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "support/error.h"
#include "support/files.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/model_graph/shape_inference.h"

namespace vexa {

namespace {

// protobuf's default bound of nested messages, under which the model is read; the deeper
// bound a refused file is read again under, to say how deep it is.
constexpr int kReadDepth = 100;
constexpr int kProbeDepth = 2000;

// The deepest nesting of sub-graphs in `g` (0: none) and of messages in `m`, walked without
// recursion.
int graph_depth(const onnx::GraphProto& g) {
  std::vector<std::pair<const onnx::GraphProto*, int>> stack{{&g, 0}};
  int deepest = 0;
  while (!stack.empty()) {
    const auto [graph, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    for (const onnx::NodeProto& n : graph->node())
      for (const onnx::AttributeProto& a : n.attribute()) {
        if (a.has_g()) stack.emplace_back(&a.g(), d + 1);
        for (const onnx::GraphProto& sub : a.graphs()) stack.emplace_back(&sub, d + 1);
      }
  }
  return deepest;
}

int message_depth(const google::protobuf::Message& m) {
  std::vector<std::pair<const google::protobuf::Message*, int>> stack{{&m, 1}};
  int deepest = 0;
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  while (!stack.empty()) {
    const auto [msg, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    const google::protobuf::Reflection* r = msg->GetReflection();
    fields.clear();
    r->ListFields(*msg, &fields);
    for (const google::protobuf::FieldDescriptor* f : fields) {
      if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      if (!f->is_repeated()) {
        stack.emplace_back(&r->GetMessage(*msg, f), d + 1);
        continue;
      }
      for (int i = 0; i < r->FieldSize(*msg, f); ++i) stack.emplace_back(&r->GetRepeatedMessage(*msg, f, i), d + 1);
    }
  }
  return deepest;
}

// Why bytes that do not read as a model under the default bound are refused: a model nested
// deeper than that bound is said to be so, and how deep.
[[noreturn]] void refuse_unread(const std::string& path, const std::string& data) {
  onnx::ModelProto deep;
  google::protobuf::io::ArrayInputStream raw(data.data(), static_cast<int>(data.size()));
  google::protobuf::io::CodedInputStream in(&raw);
  in.SetRecursionLimit(kProbeDepth);
  if (deep.ParseFromCodedStream(&in) && (deep.has_graph() || deep.opset_import_size() > 0))
    fail(
        "The model '{}' is nested deeper than the reader takes: its sub-graphs (the bodies of If, Loop and Scan) "
        "nest {} levels deep, its messages {} levels, and the reader takes messages nested {} levels deep at most "
        "(about 30 levels of sub-graphs)!",
        path, graph_depth(deep.graph()), message_depth(deep), kReadDepth);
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
