// Bare graphs wrapped into models with the system's header, and the graph saved as one
// ONNX file with its held-apart weights put back.
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "support/error.h"
#include "support/files.h"
#include "support/onnx_node.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace graph_detail;

onnx::ModelProto IRGraph::make_model(const onnx::GraphProto& g, int64_t opset, bool check_model) {
  onnx::ModelProto m = model_with_header(g, opset);
  // The graph model's imports of the other domains that the nodes name (a user operator's).
  for (const onnx::OperatorSetIdProto& imp : model.opset_import())
    if (!is_default_domain(imp.domain()) &&
        std::any_of(g.node().begin(), g.node().end(),
                    [&](const onnx::NodeProto& n) { return n.domain() == imp.domain(); }))
      *m.add_opset_import() = imp;
  infer_shapes(m, {.check = check_model});
  return m;
}

namespace {

std::string serialize(const onnx::ModelProto& m, const std::string& path) {
  const size_t size = m.ByteSizeLong();
  if (size > static_cast<size_t>(std::numeric_limits<int>::max()))
    fail("The model for '{}' is {} bytes, more than one protobuf message can hold!", path, size);
  std::string data;
  if (!m.SerializeToString(&data)) fail("Can't serialize the model for '{}'!", path);
  return data;
}

}  // namespace

void put_back_weights(onnx::GraphProto& g, const WeightStore& store) {
  for (auto& t : *g.mutable_initializer())
    if (auto it = store.find(t.name()); it != store.end())
      *t.mutable_raw_data() = std::move(*to_tensor_proto(it->second, t.name()).mutable_raw_data());
}

namespace {

// Upper bound of what a tensor's raw_data field adds to a serialized model besides the
// data itself (field tags and length prefixes).
constexpr int64_t kRawFieldOverhead = 16;

}  // namespace

namespace {

// The files of a save, written through `open` (which makes each file's AtomicFile, its
// commit left to the caller): the model, and first its external data when it has one.
// `written` sees each piece written, with its file's path.
void write_model_files(const IRGraph& g, const std::string& path, bool save_large, const SaveLimits& limits,
                       const std::function<AtomicFile&(std::string)>& open, const SaveWritten& written = {}) {
  const auto write_one = [&](const onnx::ModelProto& m) {
    const std::string bytes = serialize(m, path);
    open(path).write(bytes);
    if (written) written(path, bytes);
  };
  if (!g.initializer_dat) {
    write_one(g.model);
    return;
  }
  if (!save_large && g.n_bytes >= limits.max_weight) {
    const auto mib = static_cast<int64_t>(static_cast<double>(g.n_bytes) / 1024.0 / 1024.0);
    VEXALog::w(fmt::format("The weight ({} MiB) of the model is too large, only the basic graph is saved to '{}'!", mib,
                           path));
    write_one(g.model);
    return;
  }

  int64_t filled = static_cast<int64_t>(g.model.ByteSizeLong());
  for (const auto& t : g.model.graph().initializer())
    if (auto it = g.initializer_dat->find(t.name()); it != g.initializer_dat->end())
      filled += static_cast<int64_t>(raw_data_size(it->second.dtype(), it->second.size())) + kRawFieldOverhead;

  if (filled < limits.max_protobuf) {
    // The weights go from their arrays into the file: the model with them is never made.
    AtomicFile* file = nullptr;
    const bool joined = write_model_joined(
        g.model, *g.initializer_dat,
        [&](std::string_view piece) {
          if (!file) file = &open(path);
          file->write(piece);
          if (written) written(path, piece);
        },
        limits.weight_align);
    if (joined) return;
    onnx::ModelProto full = g.model;
    put_back_weights(*full.mutable_graph(), *g.initializer_dat);
    write_one(full);
    return;
  }

  onnx::ModelProto full = g.model;
  auto& inits = *full.mutable_graph()->mutable_initializer();

  // Too large for one message: the held-apart weights go into "<file>.data" beside it.
  const std::string location = path_basename(path) + ".data";
  const std::string data_path = path_join(path_dirname(path), location);
  AtomicFile& data = open(data_path);
  int64_t offset = 0;
  for (auto& t : inits) {
    auto it = g.initializer_dat->find(t.name());
    if (it == g.initializer_dat->end()) continue;
    std::deque<std::string> packed;
    const std::string_view raw = graph_detail::raw_of(it->second, packed);
    data.write(raw);
    if (written) written(data_path, raw);
    t.set_data_location(onnx::TensorProto::EXTERNAL);
    auto add = [&](const char* key, const std::string& value) {
      auto* e = t.add_external_data();
      e->set_key(key);
      e->set_value(value);
    };
    add("location", location);
    add("offset", std::to_string(offset));
    add("length", std::to_string(raw.size()));
    offset += static_cast<int64_t>(raw.size());
  }
  write_one(full);
}

}  // namespace

void IRGraph::save_onnx(const std::string& path, bool save_large, const SaveLimits& limits) const {
  std::vector<std::unique_ptr<AtomicFile>> files;
  write_model_files(*this, path, save_large, limits, [&](std::string p) -> AtomicFile& {
    return *files.emplace_back(std::make_unique<AtomicFile>(std::move(p)));
  });
  for (const auto& f : files) f->commit();  // the external data before the model that names it
}

void IRGraph::save_onnx(FileSet& files, const std::string& path, bool save_large, const SaveLimits& limits,
                        const SaveWritten& written) const {
  write_model_files(
      *this, path, save_large, limits, [&](std::string p) -> AtomicFile& { return files.add(std::move(p)); }, written);
}

}  // namespace vexa
