// Runtime contexts of the virtual board: the device model read back, inputs prepared as
// the simulator prepares them, and the layer-wise run.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "evaluator/layout.h"
#include "platform/tools/adb/virtual_board.h"
#include "platform/vexa_api/board.h"
#include "support/array_math.h"
#include "support/onnx_node.h"
#include "support/running_clock.h"
#include "support/tensor_proto.h"
#include "vexa/fbs/device_model.h"
#include "vexa/host_package/host_package.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/model_graph/store_ops.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_annotation/annotation_reader.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/simulator/float16_escape.h"
#include "vexa/vexa_runtime/tables.h"

namespace vexa::vboard {

namespace dm = device_model;

namespace {

// A constant of a network's message from this size up is held in the store (and the board's pages).
constexpr size_t kApartBytes = size_t{1} << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string text(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

// The tensor type code of an element type name; none for types the runtime has no code for.
std::optional<int32_t> type_code(std::string_view dtype) {
  const auto it = vexa_input_data_type().find(std::string(dtype));
  if (it == vexa_input_data_type().end()) return std::nullopt;
  return it->second;
}

std::optional<DType> array_type(int32_t code) {
  for (const auto& [name, c] : vexa_input_data_type())
    if (c == code) return dtype_from_name(name);
  return std::nullopt;
}

// NCHW <-> NHWC for the board's reported axis order of a rank-4 input.
Shape to_reported(const Shape& s, int32_t fmt) {
  if (fmt == VEXA_TENSOR_NHWC && s.size() == 4) return {s[0], s[2], s[3], s[1]};
  return s;
}
Shape from_reported(const Shape& s, int32_t fmt) {
  if (fmt == VEXA_TENSOR_NHWC && s.size() == 4) return {s[0], s[3], s[1], s[2]};
  return s;
}

int32_t layout_code(std::string_view layout) {
  const std::string l = lower(layout);
  if (l == "nchw") return VEXA_TENSOR_NCHW;
  if (l == "nhwc") return VEXA_TENSOR_NHWC;
  return VEXA_TENSOR_UNDEFINED;
}

// A tensor of one sample as a batch of `n` holds it: a leading 1 becomes n, else n leads.
Shape batched(Shape s, int64_t n) {
  if (n <= 1) return s;
  if (!s.empty() && s[0] == 1)
    s[0] = n;
  else
    s.insert(s.begin(), n);
  return s;
}

Shape graph_shape(const onnx::ValueInfoProto& vi) {
  Shape out;
  for (const auto& d : vi.type().tensor_type().shape().dim()) {
    if (!d.has_dim_value() || d.dim_value() < 0)
      throw Refusal{VEXA_ERR_MODEL_INVALID, fmt::format("tensor '{}' of the model has no static shape", vi.name())};
    out.push_back(d.dim_value());
  }
  return out;
}

// Weight bytes: the constants that nodes read.
// The bytes of the weights the nodes read, those held as codes at the codes' size (before
// compression), read from `network` as it is stored.
int64_t weight_bytes(const onnx::ModelProto& m, const fbs::Network& network) {
  std::unordered_set<std::string> read;
  for (const auto& n : m.graph().node())
    for (const auto& i : n.input()) read.insert(i);
  std::unordered_map<std::string, int64_t> held;
  const bool zlib = network.compression() && network.compression()->size() > 0;
  if (network.weights())
    for (const fbs::WeightCodes* c : *network.weights())
      if (c && c->name() && c->codes())
        held.emplace(c->name()->str(), static_cast<int64_t>(zlib ? c->codes_size() : c->codes()->size()));
  int64_t total = 0;
  for (const auto& t : m.graph().initializer()) {
    if (!read.count(t.name())) continue;
    if (const auto it = held.find(t.name()); it != held.end()) {
      total += it->second;
      continue;
    }
    int64_t n = 1;
    for (int64_t d : t.dims()) n *= d;
    total += n * static_cast<int64_t>(itemsize(dtype_from_onnx(t.data_type())));
  }
  return total;
}

const QuantRecord* record_of(const QuantTab& tab, const std::string& name) {
  const auto it = tab.find(name);
  return it == tab.end() ? nullptr : &it->second;
}

}  // namespace

Context::Context(std::shared_ptr<const Buffer> model_bytes, uint32_t flag_word)
    : flags(flag_word),
      model_pages(std::move(model_bytes)),
      model(reinterpret_cast<const char*>(model_pages->data()), model_pages->size()) {}

namespace {

// An unnamed file of the board's own in the temporary folder (it goes with its last mapping),
// or -1 where none can be made.
int unnamed_file() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return -1;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = (dir / "vexa_board_XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  return fd;
}

// `n` bytes from `src` appended to the file; false where the system refuses them.
bool write_all(int fd, const char* src, uint64_t n) {
  for (uint64_t at = 0; at < n;) {
    const ssize_t w = ::write(fd, src + at, static_cast<size_t>(std::min<uint64_t>(n - at, uint64_t{1} << 30)));
    if (w <= 0) return false;
    at += static_cast<uint64_t>(w);
  }
  return true;
}

// The first `size` bytes of the file, mapped; none where the system refuses for another cause
// than the room of the address space, which is an out-of-memory (std::bad_alloc). The file is closed.
std::shared_ptr<Buffer> map_and_close(int fd, uint64_t size) {
  std::shared_ptr<Buffer> pages;
  try {
    pages = Buffer::map_file(fd, static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    throw;
  } catch (const std::exception&) {
  }
  ::close(fd);
  return pages;
}

// Whether `p` lies in a mapping of a file (its pages come back from the file once let go).
bool in_file_mapping(const void* p) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool found = false;
  unsigned long begin = 0, end = 0, inode = 0;
  char line[4096];
  while (!found && std::fgets(line, sizeof line, maps))
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %lu", &begin, &end, &inode) == 3 && at >= begin && at < end)
      found = inode != 0;
  std::fclose(maps);
  return found;
}

// `n` bytes from `src` appended to the file in pieces; where `src` is a file's pages, those
// of each piece written go back to the kernel (they come back from the file if read again),
// so that the caller's copy and the board's are not both resident at once.
bool write_letting_go(int fd, const char* src, uint64_t n) {
  constexpr uint64_t kPiece = uint64_t{64} << 20;
  const bool file_pages = in_file_mapping(src);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (uint64_t at = 0; at < n; at += kPiece) {
    const uint64_t len = std::min(kPiece, n - at);
    if (!write_all(fd, src + at, len)) return false;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(src + at) + page - 1) / page * page;
    const uintptr_t last = reinterpret_cast<uintptr_t>(src + at + len) / page * page;
    if (file_pages && last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_PAGEOUT);
  }
  return true;
}

}  // namespace

std::shared_ptr<const Buffer> board_copy(const char* src, uint64_t size) {
  if (const int fd = unnamed_file(); fd >= 0) {
    if (!write_letting_go(fd, src, size)) {
      ::close(fd);
    } else {
      try {
        if (std::shared_ptr<Buffer> pages = map_and_close(fd, size)) return pages;
      } catch (const std::bad_alloc&) {
        // held in memory below, where there is room for it
      }
    }
  }
  auto held = std::make_shared<Buffer>(static_cast<size_t>(size), false);
  std::memcpy(held->mutable_data(), src, static_cast<size_t>(size));
  return held;
}

PageFile::PageFile() : fd_(unnamed_file()) {}

PageFile::~PageFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool PageFile::add(const std::string& name, const Array& a) {
  static constexpr char kZeros[64] = {};
  if (fd_ < 0) return false;
  const uint64_t pad = (64 - at_ % 64) % 64;
  if (!write_all(fd_, kZeros, pad) || !write_all(fd_, static_cast<const char*>(a.raw()), a.nbytes())) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  placed_.push_back({name, a.dtype(), a.shape(), at_ + pad});
  at_ += pad + a.nbytes();
  return true;
}

std::shared_ptr<const Buffer> PageFile::views(WeightStore& store) {
  if (fd_ < 0 || placed_.empty()) return nullptr;
  std::shared_ptr<Buffer> pages = map_and_close(fd_, at_);
  fd_ = -1;
  if (!pages) return nullptr;
  for (const Placed& p : placed_)
    store.insert_or_assign(p.name, Array(p.dtype, p.shape, pages, static_cast<size_t>(p.offset)));
  return pages;
}

std::shared_ptr<const Buffer> weights_to_pages(WeightStore& store, const Buffer* skip) {
  PageFile file;
  if (!file.ok()) return nullptr;
  for (const auto& [name, a] : store) {
    if (a.nbytes() == 0 || a.dtype() == DType::int4 || a.dtype() == DType::uint4 || a.dtype() == DType::bool_ ||
        (skip && a.buffer().get() == skip))
      continue;
    if (!file.add(name, a)) return nullptr;
  }
  try {
    return file.views(store);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the arrays stay where they are
  }
}

Network& Context::network() {
  Network& net = networks[current];
  if (!net.described) {
    net.float_inputs.clear();
    for (const BoardTensor& t : inputs)
      net.float_inputs.push_back(plan_graph_input(record_of(net.quant_tab, t.name), "float32"));
    net.fixed_shapes = true;
    for (const auto& [name, op] : net.ir->operands)
      if (!op.shape || !std::all_of(op.shape->begin(), op.shape->end(),
                                    [](const Dim& d) { return std::holds_alternative<int64_t>(d); }))
        net.fixed_shapes = false;
    net.described = true;
  }
  return net;
}

Network& Context::layer_network() {
  Network& net = network();
  if (net.sessions.empty() && !net.ir->node().empty()) {
    SessionList built = build_layer_sessions(*net.ir, net.quant_tab, {.log = false});
    net.plan = plan_layers(*net.ir, built, net.quant_tab);
    net.wanted.assign(built.size(), {});
    for (size_t i = 0; i < built.size(); ++i)
      for (size_t k = 0; k < built[i]->get_outputs().size(); ++k)
        for (size_t o = 0; o < outputs.size(); ++o)
          if (outputs[o].name == built[i]->get_outputs()[k].name) net.wanted[i].emplace_back(k, o);
    net.sessions = std::move(built);
    // The sessions hold the weights' converted forms they made: the pages the build read go.
    net.drop_weight_pages();
  }
  return net;
}

std::shared_ptr<Context> create_context(std::shared_ptr<const Buffer> bytes, uint32_t flags, const char* device_id) {
  const std::string_view model(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const VirtualBoard board = virtual_board();
  if (device_id && *device_id && board.serial != device_id)
    throw Refusal{VEXA_ERR_DEVICE_UNMATCH,
                  fmt::format("no board '{}': the virtual board is '{}'", device_id, board.serial)};

  const dm::Header header = dm::read_header(model);
  switch (header.kind) {
    case dm::Kind::encrypted:
      throw Refusal{VEXA_ERR_MODEL_INVALID, "the model is encrypted; the virtual board runs plain device models"};
    case dm::Kind::bad_magic: throw Refusal{VEXA_ERR_MODEL_INVALID, "the data is no device model"};
    case dm::Kind::bad_version: throw Refusal{VEXA_ERR_MODEL_INVALID, "the device model has an unknown version"};
    default: break;
  }
  const fbs::Model* root = nullptr;
  try {
    root = &dm::model_root(model, header);
    dm::check_model_digest(model, header);
  } catch (const std::bad_alloc&) {
    throw;  // out of memory, not a refusal
  } catch (const std::exception& e) {
    throw Refusal{VEXA_ERR_MODEL_INVALID, e.what()};
  }
  auto ctx = std::make_shared<Context>(std::move(bytes), flags);

  // A board that names itself by another name of its chip (a qz0400s) is that chip, and is
  // named so.
  ctx->target_platform = canonical_soc(text(root->target_platform()));
  const std::string chip = canonical_soc(board.chip);
  if (ctx->target_platform != chip)
    throw Refusal{VEXA_ERR_TARGET_PLATFORM_UNMATCH,
                  fmt::format("the model is built for '{}', the board is a {}", ctx->target_platform, chip)};
  if (!root->networks() || root->networks()->size() == 0)
    throw Refusal{VEXA_ERR_MODEL_INVALID, "the device model holds no network"};
  // The layers compute as the engine's graph of the chip does: its kernels read the generation.
  const std::optional<NpuTarget> generation = chip_generation(ctx->target_platform);
  if (!generation)
    throw Refusal{VEXA_ERR_MODEL_INVALID,
                  fmt::format("the device model is built for '{}', which is no known chip", ctx->target_platform)};

  // The batch the graph was built for: each network runs its samples one by one.
  int64_t batch = 1;
  if (const std::string b = text(root->batch_size()); !b.empty()) {
    size_t used = 0;
    try {
      batch = std::stoll(b, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != b.size() || batch < 1 || batch > 1024)
      throw Refusal{VEXA_ERR_MODEL_INVALID, fmt::format("the device model declares the batch size '{}'", b)};
  }

  install_op_extension_hooks();  // the networks hold custom operators
  // The first network as restored, kept while a later one takes weights from it.
  const bool later_share = std::any_of(root->networks()->begin() + 1, root->networks()->end(),
                                       [](const fbs::Network* n) { return n && n->shared() && n->shared()->size(); });
  std::optional<onnx::ModelProto> first;
  WeightStore first_apart;  // the first network's weights restored apart, which later ones share
  for (const fbs::Network* n : *root->networks()) {
    if (!n) throw Refusal{VEXA_ERR_MODEL_INVALID, "a network of the device model is no ONNX model"};
    onnx::ModelProto m;
    // The weights that the layer sessions read from the store are restored one by one straight
    // into pages of a file of the board's own, so that neither the model nor the store holds
    // them all in memory.
    WeightStore apart;  // those that cannot be written to the file
    PageFile pages;
    try {
      std::optional<dm::WeightSink> sink;
      if (pages.ok())
        sink = dm::WeightSink{.wanted =
                                  [](const onnx::ModelProto& model) {
                                    std::unordered_set<std::string> names;
                                    for (const onnx::NodeProto& node : model.graph().node())
                                      if (stores_weights_of(node.op_type()))
                                        names.insert(node.input().begin(), node.input().end());
                                    return names;
                                  },
                              .take =
                                  [&](const std::string& name, Array values) {
                                    if (!pages.add(name, values)) apart.insert_or_assign(name, std::move(values));
                                    // The codes read leave the process with each weight restored.
                                    ctx->model_pages->drop_resident_pages();
                                  }};
      m = dm::network_model(*n, "a network of the device model", first ? &*first : nullptr, false, false,
                            sink ? &*sink : nullptr);
    } catch (const std::bad_alloc&) {
      throw;  // out of memory, not a refusal
    } catch (const std::exception& e) {
      throw Refusal{VEXA_ERR_MODEL_INVALID, e.what()};
    }
    // An operator of another domain that the board does not have (a user's, whose compute
    // stays in the user's process): named with its domain and version.
    for (const onnx::NodeProto& node : m.graph().node()) {
      if (is_default_domain(node.domain()) || find_op_extension(node.op_type())) continue;
      std::string version;
      for (const onnx::OperatorSetIdProto& imp : m.opset_import())
        if (imp.domain() == node.domain()) version = fmt::format(", version {}", imp.version());
      throw Refusal{VEXA_ERR_MODEL_INVALID,
                    fmt::format("the node '{}' runs '{}' of the domain '{}'{}, an operator this board does not have",
                                node.name(), node.op_type(), node.domain(), version)};
    }
    if (later_share && !first) first = m;
    Network net;
    try {
      net.quant_tab = read_quant_annotations(m);
      net.weight_bytes = weight_bytes(m, *n);
      // Large weights are held apart, so that the layer sessions share them instead of copying:
      // those restored into the board's pages as they are, the others moved there.
      IRGraphOptions options;
      options.initializer_dat = std::make_shared<WeightStore>();
      options.settings.npu_target = *generation;
      options.weights_apart = std::move(apart);
      const std::shared_ptr<const Buffer> restored = pages.views(options.weights_apart);
      if (restored) net.weight_pages.push_back(restored);
      if (later_share && ctx->networks.empty()) first_apart = options.weights_apart;
      for (const std::string& name : dm::network_shared(*n))
        if (const auto it = first_apart.find(name); it != first_apart.end())
          options.weights_apart.insert_or_assign(name, it->second);
      net.ir = std::make_unique<IRGraph>(std::move(m), std::move(options));
      // A large constant that the network's message holds (a Gather's table) moves into the
      // store as well: the sessions then share one array of it in the board's pages instead of
      // each decoding a copy.
      for (onnx::TensorProto& t : *net.ir->graph().mutable_initializer())
        if (t.raw_data().size() >= kApartBytes && t.data_location() != onnx::TensorProto::EXTERNAL &&
            !net.ir->initializer_dat->count(t.name())) {
          net.ir->initializer_dat->insert_or_assign(t.name(), to_array(t));
          drop_data(t);
        }
      if (std::shared_ptr<const Buffer> moved = weights_to_pages(*net.ir->initializer_dat, restored.get()))
        net.weight_pages.push_back(std::move(moved));
      net.ir->expand_batch_size = batch;
      // The writer marks a float32 graph input "float16" for the compiler. The data of such an
      // input that a uxDtypeCast converts is taken in float32, as the engine's table and the
      // host simulator take it; one that the float16 layers read themselves is converted to
      // float16 once, as the simulator converts it. An input whose float record is its own
      // (its border conversion taken out) says so, and its data is converted to that type.
      for (const std::string& name : net.ir->inputs)
        if (auto it = net.quant_tab.find(name);
            it != net.quant_tab.end() && !has_key(it->second, qkey::feed_dtype) &&
            find_text(it->second, qkey::dtype) == std::optional<std::string>("float16") &&
            !enters_as_float16(*net.ir, name))
          set_text(it->second, qkey::dtype, "float32");
    } catch (const std::bad_alloc&) {
      throw;  // out of memory, not a refusal
    } catch (const std::exception& e) {
      throw Refusal{VEXA_ERR_MODEL_INVALID, e.what()};
    }
    ctx->networks.push_back(std::move(net));
  }
  first.reset();
  // The networks are restored: the model's pages read leave the process before the layers are built.
  ctx->model_pages->drop_resident_pages();

  // Inputs and outputs as the description gives them, with every set's shapes from its network.
  auto describe = [&](const flatbuffers::Vector<flatbuffers::Offset<fbs::TensorInfo>>* infos, bool is_input) {
    std::vector<BoardTensor> out;
    if (!infos) return out;
    for (const fbs::TensorInfo* info : *infos) {
      BoardTensor t;
      t.name = text(info->name());
      t.dtype = text(info->dtype());
      // The runtime has no type code for bfloat16 and tfloat32: such a tensor comes and goes
      // in float32, and the layers round it as its record says.
      if (t.dtype == "bfloat16" || t.dtype == "tfloat32") t.dtype = "float32";
      t.mean = dm::stored_values(info->mean());
      t.std = dm::stored_values(info->std());
      for (const Network& net : ctx->networks) {
        const auto& list = is_input ? net.ir->graph().input() : net.ir->graph().output();
        const auto it = std::find_if(list.begin(), list.end(), [&](const auto& vi) { return vi.name() == t.name; });
        if (it == list.end())
          throw Refusal{VEXA_ERR_MODEL_INVALID,
                        fmt::format("the {} '{}' is not one of the network's", is_input ? "input" : "output", t.name)};
        t.shapes.push_back(batched(graph_shape(*it), batch));
      }
      if (is_input) {
        t.fmt = t.shapes[0].size() == 4 ? VEXA_TENSOR_NHWC : VEXA_TENSOR_UNDEFINED;
      } else {
        t.fmt = layout_code(text(info->layout()));
      }
      if (!type_code(t.dtype))
        throw Refusal{VEXA_ERR_MODEL_INVALID, fmt::format("'{}' has the element type '{}'", t.name, t.dtype)};
      out.push_back(std::move(t));
    }
    return out;
  };
  ctx->inputs = describe(root->inputs(), true);
  ctx->outputs = describe(root->outputs(), false);
  if (ctx->outputs.empty()) throw Refusal{VEXA_ERR_MODEL_INVALID, "the device model has no outputs"};
  // An input whose annotation folds its normalisation into its quantisation gets the folded
  // parameters from the device model's own normalisation of it, as the toolkit folds them.
  for (Network& net : ctx->networks)
    for (const BoardTensor& t : ctx->inputs) {
      const auto it = net.quant_tab.find(t.name);
      if (it == net.quant_tab.end() || !text_is(it->second, qkey::qmode, qval::fuse_mean_std)) continue;
      if (t.std.empty())
        throw Refusal{VEXA_ERR_MODEL_INVALID,
                      fmt::format("the input '{}' folds its normalisation, but the device model holds none", t.name)};
      try {
        fold_mean_std(it->second, t.name, t.mean, t.std);
      } catch (const std::bad_alloc&) {
        throw;  // out of memory, not a refusal
      } catch (const std::exception& e) {
        throw Refusal{VEXA_ERR_MODEL_INVALID, e.what()};
      }
    }
  ctx->prepared.resize(ctx->inputs.size());
  // Every set's attribute records, as the queries hand them out (one whose record cannot be
  // read is left to the query, which reports it).
  for (size_t set = 0; set < ctx->networks.size(); ++set)
    for (const bool is_output : {false, true}) {
      auto& list = (is_output ? ctx->output_attrs : ctx->input_attrs).emplace_back();
      for (uint32_t i = 0; i < (is_output ? ctx->outputs : ctx->inputs).size(); ++i) {
        std::optional<VEXATensorAttr>& a = list.emplace_back();
        try {
          a = ctx->make_attr(i, is_output, set);
        } catch (const std::exception&) {
          a.reset();
        }
      }
    }
  (void)ctx->network();
  // The networks hold what they run: the model's pages leave the process until it is read again.
  ctx->model_pages->drop_resident_pages();
  return ctx;
}

// ---- tensor attributes -------------------------------------------------------------------

void Context::fill_attr(VEXATensorAttr& attr, bool is_output) const {
  const std::vector<BoardTensor>& list = is_output ? outputs : inputs;
  if (attr.index >= list.size())
    throw Refusal{VEXA_ERR_PARAM_INVALID, fmt::format("no {} {}", is_output ? "output" : "input", attr.index)};
  const std::optional<VEXATensorAttr>& made = (is_output ? output_attrs : input_attrs)[current][attr.index];
  attr = made ? *made : make_attr(attr.index, is_output, current);
}

VEXATensorAttr Context::make_attr(uint32_t index, bool is_output, size_t set) const {
  const BoardTensor& t = (is_output ? outputs : inputs)[index];
  VEXATensorAttr attr{};
  attr.index = index;
  const Shape shape = is_output ? t.shapes[set] : to_reported(t.shapes[set], t.fmt);
  attr.n_dims = static_cast<uint32_t>(shape.size());
  for (size_t j = 0; j < shape.size() && j < VEXA_MAX_DIMS; ++j) attr.dims[j] = static_cast<uint32_t>(shape[j]);
  const size_t n = std::min(t.name.size(), sizeof(attr.name) - 1);
  std::copy_n(t.name.data(), n, attr.name);
  const int64_t elems = shape_size(shape);
  attr.n_elems = static_cast<uint32_t>(elems);
  const int32_t type = *type_code(t.dtype);
  attr.type = type;
  attr.size = static_cast<uint32_t>(elems * static_cast<int64_t>(itemsize(*array_type(type))));
  attr.fmt = t.fmt;
  if (const QuantRecord* par = record_of(networks[set].quant_tab, t.name);
      par && has_key(*par, qkey::scale) && has_key(*par, qkey::zero_point)) {
    const std::vector<double> scale = get_reals(*par, qkey::scale, t.name);
    const std::vector<int64_t> zp = get_ints(*par, qkey::zero_point, t.name);
    if (!scale.empty() && !zp.empty()) {
      attr.qnt_type = 2;  // affine asymmetric
      attr.scale = static_cast<float>(scale[0]);
      attr.zp = static_cast<uint32_t>(zp[0]);
    }
  }
  return attr;
}

void Context::set_input_shapes(uint32_t n, const VEXATensorAttr* attrs) {
  if (n != inputs.size() || !attrs)
    throw Refusal{VEXA_ERR_PARAM_INVALID, fmt::format("{} input shapes for the model's {} inputs", n, inputs.size())};
  std::vector<Shape> want;
  for (uint32_t i = 0; i < n; ++i) {
    if (attrs[i].n_dims > VEXA_MAX_DIMS)
      throw Refusal{VEXA_ERR_PARAM_INVALID, fmt::format("input {} has n_dims {}", i, attrs[i].n_dims)};
    const Shape s(attrs[i].dims, attrs[i].dims + attrs[i].n_dims);
    want.push_back(from_reported(s, attrs[i].fmt));
  }
  for (size_t set = 0; set < networks.size(); ++set) {
    bool all = true;
    for (size_t i = 0; i < inputs.size() && all; ++i) all = inputs[i].shapes[set] == want[i];
    if (!all) continue;
    if (set != current) {
      current = set;
      prepared.assign(inputs.size(), std::nullopt);
      has_results = false;
    }
    (void)network();
    return;
  }
  std::string shapes;
  for (const Shape& s : want) shapes += (shapes.empty() ? "" : ", ") + shape_str(s);
  throw Refusal{VEXA_ERR_INPUT_INVALID, fmt::format("no shape set of the model takes the inputs of shapes {}", shapes)};
}

// ---- inputs ------------------------------------------------------------------------------

void Context::set_inputs(uint32_t n, const VEXAInput* in) {
  if (n != inputs.size() || !in)
    throw Refusal{VEXA_ERR_PARAM_INVALID, fmt::format("{} inputs given for the model's {} inputs", n, inputs.size())};
  Network& net = network();
  const BufferSourceScope scope(storage);
  const bool dumping = dump_q_requested();
  // A batch of n is held as n samples of one, [n, 1, ...], as the layers run them.
  const int64_t batch = net.ir->expand_batch_size;
  std::vector<std::optional<Array>> next(inputs.size());
  std::vector<std::string> notes;
  // A finite value beyond the float type the input is rounded to is taken as its largest.
  const auto saturated = [&](Array a, const BoardTensor& t, const QuantRecord* par) {
    if (const std::optional<FloatCeiling> c = input_float_ceiling(*net.ir, net.quant_tab, t.name, par))
      if (std::optional<std::string> note = saturate_float_input(a, *c, t.name)) notes.push_back(std::move(*note));
    return a;
  };
  for (uint32_t k = 0; k < n; ++k) {
    const VEXAInput& r = in[k];
    if (r.index >= inputs.size() || next[r.index])
      throw Refusal{VEXA_ERR_INPUT_INVALID,
                    fmt::format("input record {} names input {}, which is not free", k, r.index)};
    const BoardTensor& t = inputs[r.index];
    const std::optional<DType> type = array_type(r.type);
    if (!type) throw Refusal{VEXA_ERR_INPUT_INVALID, fmt::format("input {} has the type code {}", r.index, r.type)};
    if (r.fmt != VEXA_TENSOR_NCHW && r.fmt != VEXA_TENSOR_NHWC && r.fmt != VEXA_TENSOR_UNDEFINED)
      throw Refusal{
          VEXA_ERR_INPUT_INVALID,
          fmt::format("input {} has the layout code {}, which the virtual board does not take", r.index, r.fmt)};
    const Shape& shape = t.shapes[current];
    const bool nhwc = r.fmt == VEXA_TENSOR_NHWC && shape.size() == 4;
    const Shape given = nhwc ? to_reported(shape, VEXA_TENSOR_NHWC) : shape;
    const uint64_t need = static_cast<uint64_t>(shape_size(shape)) * itemsize(*type);
    if (r.size != need || (need > 0 && !r.buf))
      throw Refusal{VEXA_ERR_INPUT_INVALID,
                    fmt::format("input {} ('{}') holds {} bytes; its shape {} of {} takes {}", r.index, t.name, r.size,
                                shape_str(given), dtype_name(*type), need)};
    // Float32 data of a folded normalisation: normalised and quantised straight from the bytes.
    const GraphInputPlan* quick = *type == DType::float32 && r.pass_through == 0 && r.index < net.float_inputs.size() &&
                                          net.float_inputs[r.index].folded && !dumping
                                      ? &net.float_inputs[r.index]
                                      : nullptr;
    if (quick)
      if (std::optional<Array> v = folded_scalar_from(r.buf, shape, nhwc, *quick->folded)) {
        next[r.index] = as_samples(std::move(*v), batch);
        continue;
      }
    Array a = nhwc ? session::from_channels_last(*type, given, r.buf) : Array::from_bytes(*type, given, r.buf, need);
    const QuantRecord* par = record_of(net.quant_tab, t.name);
    const std::optional<DType> graph_type = net.ir->get_dtype(t.name);
    if (r.pass_through != 0) {
      // Values normalised already, in the type the model's input takes: laid out, batched and
      // quantised as any input, not normalised again.
      if (graph_type && a.dtype() != *graph_type)
        throw Refusal{VEXA_ERR_INPUT_INVALID,
                      fmt::format("input {} ('{}') is passed through: it takes the normalised values in {}, the "
                                  "type of the model's input, not {}",
                                  r.index, t.name, dtype_name(*graph_type), dtype_name(a.dtype()))};
      try {
        const QuantRecord plain = par ? without_input_normalisation(*par) : QuantRecord{};
        const std::string held(dtype_name(a.dtype()));
        next[r.index] = quantize_graph_input(saturated(as_samples(std::move(a), batch), t, par ? &plain : nullptr),
                                             par ? &plain : nullptr, held, *net.ir);
      } catch (const std::bad_alloc&) {
        throw;  // out of memory, not a refusal
      } catch (const std::exception& e) {
        throw Refusal{VEXA_ERR_INPUT_INVALID, fmt::format("input {} ('{}'): {}", r.index, t.name, e.what())};
      }
      continue;
    }
    try {
      // Float data, and data of any type for an input the model takes as floats (the 8-bit
      // pixels of an image), are values: normalised in float32 and quantised with the
      // input's record (to the input's integer or float16 type), as the host simulator
      // does. Data of another type for an integer input is taken in the input's type
      // (integer codes de-quantised).
      const auto is_float = [](DType d) { return d == DType::float32 || d == DType::float16 || d == DType::float64; };
      const bool values = is_float(a.dtype()) || (graph_type && is_float(*graph_type));
      if (values && !is_float(a.dtype())) a = a.astype(DType::float32);
      const std::string as = values ? std::string("float32") : t.dtype;
      const DType want = dtype_from_name(as);
      // Means of 0 and deviations of 1 change nothing, whatever the tensor's channel count
      // (a model compiled without its border Reshape keeps the lists of the original input).
      const bool identity = std::all_of(t.mean.begin(), t.mean.end(), [](double m) { return m == 0; }) &&
                            std::all_of(t.std.begin(), t.std.end(), [](double d) { return d == 1; });
      Array img = !identity ? preprocess_input(a, "nchw", t.mean, t.std, as, par)
                  : values  ? (a.dtype() == want ? std::move(a) : a.astype(want))
                            : fed_in_input_type(a, want, input_label(t.name, r.index));
      next[r.index] = quantize_graph_input(saturated(as_samples(std::move(img), batch), t, par), par, as, *net.ir);
    } catch (const std::bad_alloc&) {
      throw;  // out of memory, not a refusal
    } catch (const std::exception& e) {
      throw Refusal{VEXA_ERR_INPUT_INVALID, fmt::format("input {} ('{}'): {}", r.index, t.name, e.what())};
    }
  }
  prepared = std::move(next);
  for (const std::string& note : notes) log_line('W', "vexa_inputs_set", note);
}

// ---- the run -----------------------------------------------------------------------------

namespace {

struct RunTimeout {};

int64_t micros_since(std::chrono::steady_clock::time_point t0) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  return (ns + 999) / 1000;
}

// Bytes of the distinct buffers the arrays hold.
int64_t live_bytes(const std::vector<const Array*>& arrays) {
  std::unordered_set<const void*> seen;
  int64_t total = 0;
  for (const Array* a : arrays)
    if (seen.insert(a->buffer().get()).second) total += static_cast<int64_t>(a->buffer()->size());
  return total;
}

// Where an integer output's values do not survive the float32 that the board hands every
// output out in (integers beyond 2^24 in magnitude): the words of the warning, none when all do.
std::optional<std::string> float32_losses(const std::string& name, const Array& value, const Array& as_float) {
  const DType t = value.dtype();
  if (t != DType::int64 && t != DType::int32 && t != DType::uint32) return std::nullopt;
  const std::vector<int64_t> exact = value.astype(DType::int64).to_vector<int64_t>();
  const float* given = as_float.data<float>();
  int64_t changed = 0;
  std::string example;
  for (size_t i = 0; i < exact.size(); ++i) {
    const bool in_range = std::abs(static_cast<double>(given[i])) < 9223372036854775808.0;  // 2^63
    if (in_range && static_cast<int64_t>(given[i]) == exact[i]) continue;
    if (changed++ == 0)
      example = in_range ? fmt::format("{} becomes {}", exact[i], static_cast<int64_t>(given[i]))
                         : fmt::format("{} becomes {}", exact[i], given[i]);
  }
  if (changed == 0) return std::nullopt;
  return fmt::format(
      "the {} output '{}' comes out in float32, as every output of the board does, which holds each integer only up "
      "to 16777216 in magnitude: {} of its {} values {} ({}); the host simulator gives the {} values",
      dtype_name(t), name, changed, exact.size(), changed == 1 ? "changes" : "change", example, dtype_name(t));
}

std::string safe_op_type(std::string_view op) {
  std::string out;
  for (char c : op)
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  return out.empty() ? std::string("Op") : out;
}

}  // namespace

int32_t Context::run(VEXARunExtend* ext) {
  const auto t0 = std::chrono::steady_clock::now();
  const bool timed = ext && ext->timeout_ms > 0;
  // The time-out counts the time the process runs: a run stopped or frozen with the process
  // is owed the time.
  std::optional<RunningClock::Watch> stops;
  if (timed) stops.emplace();
  const auto deadline = RunningClock::now() + std::chrono::milliseconds(timed ? ext->timeout_ms : 0);
  for (size_t i = 0; i < inputs.size(); ++i)
    if (!prepared[i]) throw Refusal{VEXA_ERR_INPUT_INVALID, fmt::format("input {} has not been set", i)};
  has_results = false;
  Network& net = network();
  const IRGraph& ir = *net.ir;

  FeatureMap fm;
  for (size_t i = 0; i < inputs.size(); ++i) fm.insert_or_assign(inputs[i].name, *prepared[i]);

  const bool dumping = (flags & VEXA_FLAG_PRIV_DUMP_FEATURE) != 0;
  // A quantised dump writes each tensor in the type the board holds it in.
  const QuantTab* dump_quantised = (flags & VEXA_FLAG_PRIV_DUMP_NEED_QUANT) != 0 ? &net.quant_tab : nullptr;
  std::string dump_host, dump_board;
  int64_t dump_index = 0;
  if (dumping) {
    std::tie(dump_host, dump_board) = new_dump_folder();
    for (size_t i = 0; i < inputs.size(); ++i)
      dump_tensor(dump_host, dump_index++, "InputOperator", inputs[i].name, *prepared[i], dump_quantised);
  }

  // Layer timings and the peak of live bytes are kept when their reports are asked for.
  const bool perf = (flags & VEXA_FLAG_COLLECT_PERF_MASK) != 0;
  const bool memory = (flags & VEXA_FLAG_PRIV_COLLECT_MEMPROFILE_MASK) != 0;
  // The layers run joined, as one node-by-node run of the graph (the same values, without a
  // session and a feature map per layer), unless the run dumps the layers' values or takes
  // the peak of live bytes of a walk for the first time; each node's time then runs from the
  // end of the node before it.
  const bool per_layer = dumping || (memory && !net.peak_bytes);
  if (per_layer) (void)layer_network();
  std::vector<LayerTiming> timings(!perf ? 0 : per_layer ? net.sessions.size() : static_cast<size_t>(ir.node().size()));
  std::vector<std::optional<Array>> produced(outputs.size());
  // Bytes of the values held (`arrays`) and the outputs kept.
  auto held = [&](std::vector<const Array*> arrays) {
    for (const auto& a : produced)
      if (a) arrays.push_back(&*a);
    return live_bytes(arrays);
  };
  int64_t peak = 0;
  if (memory) {
    std::vector<const Array*> arrays;
    for (const auto& [name, a] : fm) arrays.push_back(&a);
    peak = held(std::move(arrays));
  }
  std::chrono::steady_clock::time_point layer_t0;

  LayerRunHooks hooks;
  if (perf) hooks.before_layer = [&](size_t) { layer_t0 = std::chrono::steady_clock::now(); };
  // On the first run of the layers each layer's kernels take the forms of its weights they
  // keep: the pages read go after each layer.
  const bool first_layer_run = !net.layers_ran;
  hooks.after_layer = [&](size_t i, const Session& sess, const LayerValues& values) {
    if (first_layer_run) net.drop_weight_pages();
    if (perf) {
      timings[i].us = micros_since(layer_t0);
      const onnx::NodeProto& node = ir.node()[static_cast<int>(i)];
      timings[i].op_type = node.op_type();
      timings[i].name = node.name();
    }
    if (memory) {
      std::vector<const Array*> arrays;
      values.each([&](const std::string&, const Array& a) { arrays.push_back(&a); });
      peak = std::max(peak, held(std::move(arrays)));
    }
    for (const auto& [k, o] : net.wanted[i])
      if (!produced[o])
        if (const Array* v = values.output(k)) produced[o] = *v;
    if (dumping)
      for (size_t k = 0; k < sess.get_outputs().size(); ++k)
        if (const Array* v = values.output(k))
          dump_tensor(dump_host, dump_index++, safe_op_type(ir.node()[static_cast<int>(i)].op_type()),
                      sess.get_outputs()[k].name, *v, dump_quantised);
    if (timed && RunningClock::now() > deadline) throw RunTimeout{};
  };
  Float16Watch watch;
  try {
    if (per_layer) {
      run_layers(ir, net.sessions, net.quant_tab, fm, hooks, {.plan = &net.plan, .float16_watch = &watch});
      net.layers_ran = true;
      if (memory && net.fixed_shapes) net.peak_bytes = peak;
    } else {
      if (!net.graph) {
        net.graph = std::make_shared<const GraphRun>(build_graph_run(*net.ir, net.quant_tab, {.log = false}));
        net.drop_weight_pages();
      }
      // On the first run each node's kernel takes the form of its weights it keeps: the pages
      // read go after each node, so that the weights and their forms are not all held at once.
      const bool first_run = !net.joined_ran;
      std::vector<Array> feed;
      for (const std::string& name : net.graph->inputs) {
        const auto it = fm.find(name);
        if (it == fm.end()) throw Refusal{VEXA_ERR_FAIL, fmt::format("the graph input '{}' has no value", name)};
        feed.push_back(it->second);
      }
      auto mark = std::chrono::steady_clock::now();
      const auto node_done = [&](int node) {
        if (perf && static_cast<size_t>(node) < timings.size()) {
          const auto now = std::chrono::steady_clock::now();
          LayerTiming& t = timings[static_cast<size_t>(node)];
          t.us = std::chrono::duration_cast<std::chrono::microseconds>(now - mark).count();
          t.op_type = ir.node()[node].op_type();
          t.name = ir.node()[node].name();
          mark = now;
        }
        if (first_run && !net.weight_pages.empty()) {
          net.drop_weight_pages();
          mark = std::chrono::steady_clock::now();
        }
        if (timed && RunningClock::now() > deadline) throw RunTimeout{};
      };
      std::vector<Array> made = run_graph(ir, *net.graph, feed, net.quant_tab, false, node_done, &watch);
      net.joined_ran = true;
      for (size_t k = 0; k < net.graph->outputs.size() && k < made.size(); ++k)
        for (size_t o = 0; o < outputs.size(); ++o)
          if (!produced[o] && outputs[o].name == net.graph->outputs[k]) produced[o] = made[k];
      if (memory) peak = *net.peak_bytes;
    }
  } catch (const RunTimeout&) {
    throw Refusal{VEXA_ERR_TIMEOUT, fmt::format("the run took longer than its {} ms", ext->timeout_ms)};
  }

  std::vector<Array> out;
  for (size_t k = 0; k < outputs.size(); ++k) {
    const BoardTensor& o = outputs[k];
    std::optional<Array> v = std::move(produced[k]);
    if (!v) {
      if (const auto jt = fm.find(o.name); jt != fm.end())
        v = jt->second;
      else
        v = ir.get_const(o.name);
    }
    if (!v) throw Refusal{VEXA_ERR_FAIL, fmt::format("no layer produced the output '{}'", o.name)};
    const Shape& shape = o.shapes[current];
    if (shape_size(shape) != v->size())
      throw Refusal{VEXA_ERR_FAIL,
                    fmt::format("the output '{}' has {} values for its shape {}", o.name, v->size(), shape_str(shape))};
    out.push_back((v->dtype() == DType::float32 ? *v : v->astype(DType::float32)).reshape(shape));
    if (const std::optional<std::string> w = float32_losses(o.name, *v, out.back())) log_line('W', "vexa_run", *w);
  }
  if (watch.rounded || watch.not_finite) {
    std::vector<std::pair<std::string, const Array*>> held;
    for (size_t k = 0; k < outputs.size(); ++k) held.emplace_back(outputs[k].name, &out[k]);
    if (const std::optional<std::string> w = float16_escape_warning(ir, net.quant_tab, watch, held))
      log_line('W', "vexa_run", *w);
    if (const std::optional<std::string> w = float16_spread_warning(ir, net.quant_tab, watch, held))
      log_line('W', "vexa_run", *w);
  }
  if (const std::optional<std::string> w = float16_fade_warning(ir, net.quant_tab, watch))
    log_line('W', "vexa_run", *w);
  results = std::move(out);
  has_results = true;
  run_us = micros_since(t0);
  frame_id += 1;
  if (ext) ext->frame_id = frame_id;
  if (perf) perf_text = vboard::perf_text(timings, run_us);
  if (memory) memory_text = vboard::memory_text(net.weight_bytes, peak, static_cast<int64_t>(model.size()));
  // The test hook may report another board path for the dump.
  if (dumping) dump_path = forced("vexa_run", "dump_path").value_or(dump_board);
  return VEXA_SUCC;
}

}  // namespace vexa::vboard
