// The compiler library stand-in. It checks the annotated model the way a device compiler
// would refuse it (quantisation parameters through the annotation reader, operators the
// target cannot run) and writes a device model file that carries what the host runtime
// needs to run the model: the annotated ONNX model with its weights (the quantised ones as
// their integer codes, the float16 and bfloat16 ones in two bytes, the ranges of the
// constants' records left out), the inputs' layouts,
// element types and normalisation, and the description fields the loader reads.
#include "platform/vexac/vexac.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>
#include <nlohmann/json.hpp>

#include "support/array_math.h"
#include "support/error.h"
#include "support/files.h"
#include "support/float16_limits.h"
#include "support/npy.h"
#include "support/onnx_node.h"
#include "support/tensor_proto.h"
#include "support/text.h"
#include "vexa/fbs/device_model.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_annotation/annotation_reader.h"
#include "vexa/quant_vocab/dtypes.h"

namespace {

using vexa::Shape;
namespace dm = vexa::device_model;

constexpr std::string_view kCompilerVersion = "vexac 0.1 (host stand-in)";

// The compiler's own log line, on stderr as the toolkit's logger formats its lines.
void log_line(char level, const std::string& msg) {
  std::fprintf(stderr, "%c vexac: %s\n", level, msg.c_str());
  std::fflush(stderr);
}

// A refusal: the message and the negative result code.
struct Refusal {
  int32_t code;
  std::string message;
};

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// "1,2#3" -> {{1, 2}, {3}}; an empty text -> no inputs.
template <class T>
std::vector<std::vector<T>> parse_per_input(std::string_view s, std::string_view what) {
  std::vector<std::vector<T>> out;
  if (s.empty()) return out;
  for (const std::string& part : split(s, '#')) {
    std::vector<T> values;
    if (!part.empty()) {
      for (const std::string& v : split(part, ',')) {
        try {
          size_t used = 0;
          if constexpr (std::is_floating_point_v<T>)
            values.push_back(static_cast<T>(std::stod(v, &used)));
          else
            values.push_back(static_cast<T>(std::stoll(v, &used)));
          if (used != v.size()) throw std::invalid_argument(v);
        } catch (const std::exception&) {
          throw Refusal{VEXAC_E_ARGS, fmt::format("bad {} value '{}'", what, v)};
        }
      }
    }
    out.push_back(std::move(values));
  }
  return out;
}

// ---- weights held as codes ------------------------------------------------------------

// Record keys a board reads of no constant: its values are held by scale and zero point.
constexpr std::string_view kRangeKeys[] = {vexa::qkey::min, vexa::qkey::max, vexa::qkey::ori_min, vexa::qkey::ori_max};

// The type that holds the codes of a record's integer format (int4 codes in int8), or none.
const char* code_dtype(std::string_view dtype) {
  if (dtype == "int8" || dtype == "int4") return "int8";
  if (dtype == "uint8" || dtype == "uint4") return "uint8";
  if (dtype == "int16") return "int16";
  if (dtype == "uint16") return "uint16";
  return nullptr;
}

// The two-byte format that holds the values of a record's float format, or none.
const char* float_code_dtype(std::string_view dtype) {
  if (dtype == "float16") return "float16";
  if (dtype == "bfloat16") return "bfloat16";
  return nullptr;
}

// Whether the board's float16 warnings name a float32 weight by its own values: one that is no
// finite number, or a largest magnitude that float16 takes as inf or flushes to zero (up to
// half its smallest step).
bool float16_names(const vexa::Array& w) {
  const float* v = w.data<float>();
  double largest = 0.0;
  for (int64_t i = 0; i < w.size(); ++i) {
    if (!std::isfinite(v[i])) return true;
    largest = std::max(largest, double(std::fabs(v[i])));
  }
  return largest >= vexa::kFloat16RoundsToInf || (largest > 0.0 && largest <= vexa::kFloat16Step / 2);
}

bool same_bits(const std::optional<vexa::Array>& a, const std::optional<vexa::Array>& b) {
  return a && b && a->dtype() == b->dtype() && a->shape() == b->shape() &&
         std::memcmp(a->raw(), b->raw(), a->nbytes()) == 0;
}

vexa::Array f32_of(const std::vector<double>& v) {
  vexa::Array a(vexa::DType::float32, {static_cast<int64_t>(v.size())});
  for (size_t i = 0; i < v.size(); ++i) a.mutable_data<float>()[i] = static_cast<float>(v[i]);
  return a;
}

std::vector<float> floats_of(const vexa::Array& a) { return a.astype(vexa::DType::float32).to_vector<float>(); }

std::string bytes_of(const vexa::Array& a) { return {static_cast<const char*>(a.raw()), a.nbytes()}; }

// What a board takes of a constant `w` with record `par`: its values as each reader's layer
// quantises them (the simulator's rules, which the virtual board runs), worked out once.
struct Constant {
  const vexa::IRGraph& ir;
  const std::vector<const onnx::NodeProto*>& readers;
  std::vector<std::optional<vexa::Array>> taken;  // per reader
  Constant(const vexa::IRGraph& g, const std::vector<const onnx::NodeProto*>& r, const vexa::Array& w,
           const vexa::QuantRecord& par)
      : ir(g), readers(r) {
    for (const onnx::NodeProto* n : readers) taken.push_back(vexa::fake_tensor(w, &par, n, &ir));
  }
  // Whether every reader takes `b` with record `b_par` as it takes the constant.
  bool takes_alike(const vexa::Array& b, const vexa::QuantRecord& b_par) const {
    for (size_t i = 0; i < readers.size(); ++i)
      if (!same_bits(taken[i], vexa::fake_tensor(b, &b_par, readers[i], &ir))) return false;
    return true;
  }
  // The same for an array of the caller's own, which the last reader's rules take in place.
  bool takes_alike(vexa::Array&& b, const vexa::QuantRecord& b_par) const {
    for (size_t i = 0; i + 1 < readers.size(); ++i)
      if (!same_bits(taken[i], vexa::fake_tensor(b, &b_par, readers[i], &ir))) return false;
    if (readers.empty()) return true;
    vexa::Array own = std::move(b);
    if (!vexa::fake_tensor_in_place(own, &b_par, readers.back(), &ir)) return false;
    return same_bits(taken.back(), own);
  }
};

// The codes of a float32 weight that its readers' layers take back as they take the weight
// (its record `par` without ranges: `bare`), or none: integer codes of an integer format, the
// values themselves in two bytes of a float16 or bfloat16 one.
std::optional<dm::WeightCodes> weight_codes(const std::string& name, const vexa::Array& w, const vexa::QuantRecord& par,
                                            const vexa::QuantRecord& bare, const Constant& c) {
  const std::string& dtype = vexa::get_text(par, vexa::qkey::dtype);
  const char* held = code_dtype(dtype);
  const char* as_float = float_code_dtype(dtype);
  if ((!held && !as_float) || w.dtype() != vexa::DType::float32 || w.size() == 0 ||
      vexa::has_key(par, vexa::qkey::qmode) || vexa::has_key(par, vexa::qkey::qmode_dtype))
    return std::nullopt;
  const std::optional<vexa::Array>& fake = c.taken.front();
  if (!fake) return std::nullopt;
  dm::WeightCodes out{.name = name, .dtype = held ? held : as_float};
  if (as_float) {
    // Such a weight stays as it is, for the board to name it so.
    if (std::string_view(as_float) == "float16" && float16_names(w)) return std::nullopt;
    // The values the layer takes, which the format holds exactly.
    out.codes = bytes_of(fake->astype(vexa::dtype_from_name(as_float)));
  } else {
    // The codes of the quantised values, per channel as the first reader lays its parameters out.
    const vexa::ScaleZpLayout laid = vexa::_adjust_scale_zp(f32_of(vexa::get_reals(par, vexa::qkey::scale)),
                                                            f32_of(vexa::get_reals(par, vexa::qkey::zero_point)), par,
                                                            name, &w, c.readers.front(), &c.ir);
    const auto [d_min, d_max] = vexa::get_dtype_min_max(dtype);
    const vexa::Array scale = laid.scale.astype(vexa::DType::float32), zp = laid.zp.astype(vexa::DType::float32);
    if (scale.shape() != zp.shape()) return std::nullopt;
    // One step at a time, each result taking the place of the one before.
    vexa::Array q = vexa::divide(*fake, scale);
    q = vexa::round_half_even(q);
    q = vexa::add(q, zp);
    q = vexa::clip(q, double(d_min), double(d_max));
    out.codes = bytes_of(q.astype(vexa::dtype_from_name(held)));
    out.param_shape = scale.shape();
    out.scale = floats_of(scale);
    out.zero_point = floats_of(zp);
  }
  // Kept only where the board, which reads the codes back, quantises them to the same values.
  vexa::Array restored;
  try {
    restored = dm::weight_values(out, w.shape());
  } catch (const std::bad_alloc&) {
    throw;  // no memory is no reason to keep a weight as it is
  } catch (const std::exception&) {
    return std::nullopt;  // parameters that do not broadcast to the weight
  }
  if (!c.takes_alike(std::move(restored), bare)) return std::nullopt;
  return out;
}

// Takes out of `m` what its board does not read: the data of each weight that its codes hold
// (returned; a float32 weight becomes its integer codes, or its values in two bytes where its
// layer computes in float16 or bfloat16) and the ranges of every constant's record. A constant whose board values would
// change keeps its data and ranges. `apart` holds the data of the weights read apart from the
// model's message (the model file at `path` and the files beside it); a weight its codes hold
// leaves it.
std::vector<dm::WeightCodes> hold_weights_as_codes(onnx::ModelProto& m, vexa::WeightStore& apart,
                                                   const std::string& path) {
  const vexa::QuantTab tab = vexa::read_quant_annotations(m);
  // A model of float32 constants alone keeps them as they are: no graph to make.
  const auto coded = [&](const onnx::TensorProto& t) {
    const auto rec = tab.find(t.name());
    if (rec == tab.end()) return false;
    const std::string& dtype = vexa::get_text(rec->second, vexa::qkey::dtype);
    return vexa::is_quant_dtype(dtype) || float_code_dtype(dtype) != nullptr;
  };
  if (std::none_of(m.graph().initializer().begin(), m.graph().initializer().end(), coded)) return {};
  vexa::install_op_extension_hooks();
  std::optional<vexa::IRGraph> graph;
  try {
    // The board's rules read the graph's shapes and attributes, not the weights' values: the
    // graph is made over the model without the weights read apart, each marked as data in a
    // file (the model's own, which ONNX's checker that the graph runs finds there).
    onnx::ModelProto shapes(m);
    const std::string file = std::filesystem::absolute(path).string();
    for (onnx::TensorProto& t : *shapes.mutable_graph()->mutable_initializer())
      if (apart.count(t.name()) && !vexa::holds_data(t)) {
        t.set_data_location(onnx::TensorProto::EXTERNAL);
        auto* e = t.add_external_data();
        e->set_key("location");
        e->set_value(file);
      }
    graph.emplace(std::move(shapes));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return {};  // a graph the board's rules cannot take (a plugin's control flow) keeps its weights as they are
  }
  const vexa::IRGraph& ir = *graph;
  std::unordered_map<std::string, std::vector<const onnx::NodeProto*>> readers;
  for (const onnx::NodeProto& n : ir.graph().node())
    for (const std::string& in : n.input()) {
      auto& list = readers[in];
      if (list.empty() || list.back() != &n) list.push_back(&n);
    }

  std::vector<dm::WeightCodes> held;
  std::set<std::string, std::less<>> ranges_out;
  for (onnx::TensorProto& t : *m.mutable_graph()->mutable_initializer()) {
    const auto rec = tab.find(t.name());
    const auto read = readers.find(t.name());
    if (rec == tab.end() || read == readers.end()) continue;
    try {
      const auto held_apart = apart.find(t.name());
      const vexa::Array w = held_apart != apart.end() ? held_apart->second : vexa::to_array(t);
      vexa::QuantRecord bare = rec->second;
      for (std::string_view key : kRangeKeys) bare.erase(std::string(key));
      const Constant c(ir, read->second, w, rec->second);
      if (!c.takes_alike(w, bare)) continue;
      ranges_out.insert(t.name());
      if (std::optional<dm::WeightCodes> codes = weight_codes(t.name(), w, rec->second, bare, c)) {
        t.clear_raw_data();
        t.clear_float_data();
        held.push_back(std::move(*codes));
        if (held_apart != apart.end()) apart.erase(held_apart);
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      continue;  // a constant the board's rules cannot take stays as it is, for the board to report
    }
  }

  // The range entries of those records and their parameter tensors.
  std::set<std::string, std::less<>> params_out;
  for (onnx::TensorAnnotation& a : *m.mutable_graph()->mutable_quantization_annotation()) {
    if (!ranges_out.count(a.tensor_name())) continue;
    auto& entries = *a.mutable_quant_parameter_tensor_names();
    for (int i = entries.size() - 1; i >= 0; --i)
      if (std::find(std::begin(kRangeKeys), std::end(kRangeKeys), entries.Get(i).key()) != std::end(kRangeKeys)) {
        params_out.insert(entries.Get(i).value());
        entries.DeleteSubrange(i, 1);
      }
  }
  auto drop = [&](auto& list) {
    for (int i = list.size() - 1; i >= 0; --i)
      if (params_out.count(list.Get(i).name())) list.DeleteSubrange(i, 1);
  };
  drop(*m.mutable_graph()->mutable_initializer());
  drop(*m.mutable_graph()->mutable_input());
  return held;
}

// The initializers of a later set's model `m` that hold what the first set's model holds
// under the same name (the same tensor and the same codes): their data and codes are taken
// out of `m` and `held`, and their names returned.
std::vector<std::string> share_first_weights(onnx::ModelProto& m, std::vector<dm::WeightCodes>& held,
                                             const onnx::ModelProto& first,
                                             const std::vector<dm::WeightCodes>& first_held) {
  std::unordered_map<std::string, const onnx::TensorProto*> theirs;
  for (const onnx::TensorProto& t : first.graph().initializer()) theirs.emplace(t.name(), &t);
  // Each list's codes by name (the first of a name, as a search would find it).
  const auto by_name = [](const std::vector<dm::WeightCodes>& list) {
    std::unordered_map<std::string_view, const dm::WeightCodes*> out;
    for (const dm::WeightCodes& w : list) out.emplace(w.name, &w);
    return out;
  };
  const auto mine = by_name(held), first_codes = by_name(first_held);
  const auto codes_of = [](const auto& index, const std::string& name) -> const dm::WeightCodes* {
    const auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
  };
  const auto same_codes = [](const dm::WeightCodes* a, const dm::WeightCodes* b) {
    if (!a || !b) return a == b;
    return a->dtype == b->dtype && a->codes == b->codes && a->param_shape == b->param_shape && a->scale == b->scale &&
           a->zero_point == b->zero_point;
  };
  std::vector<std::string> shared;
  for (onnx::TensorProto& t : *m.mutable_graph()->mutable_initializer()) {
    if (std::any_of(t.dims().begin(), t.dims().end(), [](int64_t d) { return d == 0; })) continue;  // no values
    const auto it = theirs.find(t.name());
    if (it == theirs.end() || it->second->SerializeAsString() != t.SerializeAsString()) continue;
    if (!same_codes(codes_of(mine, t.name()), codes_of(first_codes, t.name()))) continue;
    onnx::TensorProto bare;
    bare.set_name(t.name());
    bare.set_data_type(t.data_type());
    *bare.mutable_dims() = t.dims();
    t = std::move(bare);
    shared.push_back(t.name());
  }
  // Their codes leave `held` in one pass.
  const std::unordered_set<std::string_view> gone(shared.begin(), shared.end());
  std::erase_if(held, [&](const dm::WeightCodes& w) { return gone.contains(w.name); });
  return shared;
}

// ---- the model ------------------------------------------------------------------------

std::string metadata(const onnx::ModelProto& m, std::string_view key) {
  for (const auto& e : m.metadata_props())
    if (e.key() == key) return e.value();
  return "";
}

nlohmann::json json_metadata(const onnx::ModelProto& m, std::string_view key) {
  const std::string v = metadata(m, key);
  if (v.empty()) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(v, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw Refusal{VEXAC_E_ARGS, fmt::format("bad metadata entry '{}'", key)};
  return j;
}

// Weights the model keeps outside: files named by the "external_data" entry in
// `external_dir`, and ONNX external data beside the model file; into `apart`, their tensors
// left without data.
void load_external_weights(onnx::ModelProto& m, const std::string& model_path, const std::string& external_dir,
                           vexa::WeightStore& apart) {
  const nlohmann::json files = json_metadata(m, "external_data");
  for (onnx::TensorProto& t : *m.mutable_graph()->mutable_initializer()) {
    std::string path;
    if (const auto it = files.find(t.name()); it != files.end()) {
      if (!it->is_string()) throw Refusal{VEXAC_E_ARGS, fmt::format("bad external_data entry of '{}'", t.name())};
      const std::string file = it->get<std::string>();
      if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..")
        throw Refusal{VEXAC_E_ARGS,
                      fmt::format("external_data names '{}' for '{}', which is no file name", file, t.name())};
      // The file's pages, which are resident only while the weight is read: a weight its codes
      // hold leaves `apart` once coded, so the build holds one weight's values at a time beside
      // the engine's own.
      vexa::Array a;
      {
        const vexa::LongLivedBuffers apart_pages;
        a = vexa::map_npy(vexa::path_join(external_dir, file));
      }
      if (vexa::to_onnx(a.dtype()) != t.data_type())
        throw Refusal{VEXAC_E_ARGS, fmt::format("the weight file of '{}' holds another element type", t.name())};
      // The tensor as the file gives it (its name, type and shape), its data apart.
      onnx::TensorProto bare;
      bare.set_name(t.name());
      bare.set_data_type(t.data_type());
      for (int64_t d : a.shape()) bare.add_dims(d);
      t = std::move(bare);
      a.set_readonly();
      apart.insert_or_assign(t.name(), std::move(a));
      continue;
    }
    if (t.data_location() != onnx::TensorProto::EXTERNAL) continue;
    std::string location;
    int64_t offset = 0, length = -1;
    for (const auto& e : t.external_data()) {
      if (e.key() == "location") location = e.value();
      if (e.key() == "offset") offset = std::stoll(e.value());
      if (e.key() == "length") length = std::stoll(e.value());
    }
    if (location.empty() || location.starts_with('/') || location.find("..") != std::string::npos)
      throw Refusal{VEXAC_E_ARGS, fmt::format("bad external data location of '{}'", t.name())};
    path = vexa::path_join(vexa::path_dirname(model_path), location);
    const vexa::InputFile data(path, "the file");
    if (offset < 0 || static_cast<uint64_t>(offset) > data.size() ||
        (length >= 0 && static_cast<uint64_t>(length) > data.size() - static_cast<uint64_t>(offset)))
      throw Refusal{VEXAC_E_ARGS, fmt::format("the external data of '{}' is truncated", t.name())};
    const uint64_t count = length < 0 ? data.size() - static_cast<uint64_t>(offset) : static_cast<uint64_t>(length);
    t.set_raw_data(data.read_at(static_cast<uint64_t>(offset), static_cast<size_t>(count)));
    t.clear_external_data();
    t.set_data_location(onnx::TensorProto::DEFAULT);
  }
}

// The model at `path` with the weights it keeps outside, the large ones read apart from its
// message into `apart`.
onnx::ModelProto read_model(const std::string& path, const std::string& external_dir, vexa::WeightStore& apart) {
  onnx::ModelProto m;
  vexa::ApartData held;
  std::optional<std::string> bytes;
  try {
    const vexa::InputFile file(path, "the file");
    bytes = vexa::model_bytes_apart(file, vexa::kApartBytes, held);
    if (!bytes) bytes = file.read_all();
  } catch (const std::bad_alloc&) {
    throw;  // the build's out-of-memory, not a refusal
  } catch (const std::exception& e) {
    throw Refusal{VEXAC_E_ARGS, e.what()};
  }
  if (!m.ParseFromString(*bytes)) throw Refusal{VEXAC_E_ARGS, fmt::format("'{}' is no ONNX model", path)};
  bytes.reset();
  vexa::clear_weight_padding(m);  // the weights' alignment in the file is none of the model's
  apart = vexa::apart_arrays(m, held);
  load_external_weights(m, path, external_dir, apart);
  return m;
}

// The weights read apart back into their tensors.
void put_back(onnx::ModelProto& m, vexa::WeightStore& apart) {
  vexa::put_back_weights(*m.mutable_graph(), apart);
  apart.clear();
}

// The model's bytes with the weights read apart in their tensors, made once.
std::string serialized(const onnx::ModelProto& m, const vexa::WeightStore& apart) {
  std::string out;
  if (vexa::write_model_joined(m, apart, [&](std::string_view piece) { out += piece; })) return out;
  onnx::ModelProto full = m;
  vexa::WeightStore rest = apart;
  put_back(full, rest);
  return full.SerializeAsString();
}

// Operators no QZNPU runs, and those missing on some generations.
const std::set<std::string, std::less<>>& never_on_npu() {
  static const std::set<std::string, std::less<>> ops = {"If",
                                                         "Loop",
                                                         "Scan",
                                                         "SequenceMap",
                                                         "Optional",
                                                         "OptionalHasElement",
                                                         "OptionalGetElement",
                                                         "SequenceConstruct",
                                                         "SequenceAt",
                                                         "SequenceEmpty",
                                                         "SequenceErase",
                                                         "SequenceInsert",
                                                         "SequenceLength",
                                                         "SplitToSequence",
                                                         "ConcatFromSequence",
                                                         "RandomNormal",
                                                         "RandomNormalLike",
                                                         "RandomUniform",
                                                         "RandomUniformLike",
                                                         "Multinomial",
                                                         "Bernoulli",
                                                         "StringNormalizer",
                                                         "TfIdfVectorizer",
                                                         "Unique",
                                                         "NonZero"};
  return ops;
}
bool missing_on(std::string_view npu, std::string_view op) {
  static const std::set<std::string, std::less<>> recurrent = {"LSTM", "GRU", "RNN", "uxLSTM", "uxGRU"};
  // The attention operator is there on t3 too, which the attention fusion serves.
  if (op == "uxSDPAttention") return npu == "lite" || npu == "w1";
  return (npu == "lite" || npu == "t3" || npu == "w1") && recurrent.count(op) > 0;
}

void check_operators(const onnx::ModelProto& m, const std::string& target) {
  const std::string npu = target.starts_with("QZNPU ") ? target.substr(6) : target;
  // The chip the model is built for, as the configuration names it; the target otherwise.
  const std::string chip = metadata(m, "target_platform");
  const std::string where = !chip.empty() ? chip : target.empty() ? "this target" : target;
  std::set<std::string, std::less<>> plugins;
  if (const std::string p = metadata(m, "plugin_op"); !p.empty())
    for (const std::string& op : split(p, ',')) plugins.insert(op);
  for (const onnx::NodeProto& n : m.graph().node()) {
    if (plugins.count(n.op_type())) continue;
    const bool foreign = !vexa::is_default_domain(n.domain());
    if (foreign || never_on_npu().count(n.op_type()) || missing_on(npu, n.op_type()))
      throw Refusal{VEXAC_E_OPERATOR, fmt::format("operator '{}{}' of node '{}' is not supported on {}",
                                                  foreign ? n.domain() + "." : "", n.op_type(), n.name(), where)};
  }
}

void check_quantisation(const onnx::ModelProto& m) {
  vexa::QuantTab tab;
  try {
    tab = vexa::read_quant_annotations(m);
  } catch (const std::bad_alloc&) {
    throw;  // the build's out-of-memory, not a refusal
  } catch (const std::exception& e) {
    throw Refusal{VEXAC_E_QUANT, e.what()};
  }
  const std::vector<std::string> problems = vexa::check_quant_records(tab);
  if (!problems.empty()) throw Refusal{VEXAC_E_QUANT, problems.front()};
}

Shape value_info_shape(const onnx::ValueInfoProto& vi) {
  Shape out;
  for (const auto& d : vi.type().tensor_type().shape().dim()) out.push_back(d.has_dim_value() ? d.dim_value() : -1);
  return out;
}

std::string elem_name(const onnx::ValueInfoProto& vi) {
  try {
    return std::string(vexa::dtype_name(vexa::dtype_from_onnx(vi.type().tensor_type().elem_type())));
  } catch (const std::exception&) {
    return "undefined";
  }
}

std::string info_text(const nlohmann::json& info, const std::string& name, const char* key, std::string fallback) {
  const auto it = info.find(name);
  if (it == info.end() || !it->is_object()) return fallback;
  const auto v = it->find(key);
  return v != it->end() && v->is_string() ? v->get<std::string>() : fallback;
}

struct Settings {
  std::string target, request_type, dump_dir, optimize_options, external_dir, model_type;
  std::string means, stds, orders;
  int32_t verbose = 0;
};

dm::Content describe(const onnx::ModelProto& m, const Settings& s) {
  dm::Content c;
  c.description = m.graph().doc_string();
  c.target_platform = metadata(m, "target_platform");
  const std::string batch = metadata(m, "batch_size");
  c.batch_size = batch.empty() || batch == "0" ? "1" : batch;
  c.target = s.target;
  c.request_type = s.request_type;
  c.model_type = s.model_type.empty() ? "full" : s.model_type;
  c.optimize_options = s.optimize_options;
  c.compiler_version = std::string(kCompilerVersion);
  // "compress=1" among the options: the networks' weights are stored compressed.
  for (const std::string& option : split(s.optimize_options, ','))
    if (vexa::strip_space(option) == "compress=1") c.compressed = true;

  const auto means = parse_per_input<double>(s.means, "channel mean");
  const auto stds = parse_per_input<double>(s.stds, "channel std");
  const auto orders = parse_per_input<int32_t>(s.orders, "channel order");
  const nlohmann::json input_info = json_metadata(m, "input_info");
  const nlohmann::json output_info = json_metadata(m, "output_info");
  std::set<std::string, std::less<>> inits;
  for (const auto& t : m.graph().initializer()) inits.insert(t.name());

  size_t idx = 0;
  for (const onnx::ValueInfoProto& vi : m.graph().input()) {
    if (inits.count(vi.name())) continue;
    dm::TensorDesc t;
    t.name = vi.name();
    t.shape = value_info_shape(vi);
    t.dtype = info_text(input_info, t.name, "dtype", elem_name(vi));
    t.layout = info_text(input_info, t.name, "layout", t.shape.size() == 4 ? "NHWC" : "UNDEFINED");
    if (idx < means.size()) t.mean = means[idx];
    if (idx < stds.size()) t.std = stds[idx];
    if (idx < orders.size()) t.channel_order = orders[idx];
    c.inputs.push_back(std::move(t));
    ++idx;
  }
  if (!means.empty() && means.size() != idx)
    throw Refusal{VEXAC_E_ARGS, fmt::format("{} channel mean lists for {} model inputs", means.size(), idx)};
  for (const onnx::ValueInfoProto& vi : m.graph().output()) {
    dm::TensorDesc t;
    t.name = vi.name();
    t.shape = value_info_shape(vi);
    t.dtype = info_text(output_info, t.name, "dtype", elem_name(vi));
    t.layout = info_text(output_info, t.name, "layout", "NCHW");
    c.outputs.push_back(std::move(t));
  }
  return c;
}

int32_t finish(dm::Content&& c, const std::string& vexa_path, const Settings& s) {
  const size_t networks = c.networks.size();
  try {
    dm::write_file(vexa_path, std::move(c),
                   c.model_type == "mini" ? dm::kMiniVersionBase + dm::kVersion : dm::kVersion);
  } catch (const std::bad_alloc&) {
    throw;  // the build's out-of-memory, not a refusal
  } catch (const std::exception& e) {
    throw Refusal{VEXAC_E_WRITE, e.what()};
  }
  if (s.verbose > 0) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(vexa_path, ec);
    log_line('I', fmt::format("wrote {} ({} bytes, {} network{})", vexa_path, ec ? 0 : size, networks,
                              networks == 1 ? "" : "s"));
  }
  return VEXAC_OK;
}

// The reason of the last refused build on this thread, for VEXACompiler_last_error.
thread_local std::string last_error;

template <class F>
int32_t guarded(F&& body) {
  last_error.clear();
  try {
    return body();
  } catch (const Refusal& r) {
    log_line('E', r.message);
    last_error = r.message;
    return r.code;
  } catch (const std::bad_alloc& e) {
    // Nothing is written: the device model's file is made once the whole of it is built.
    last_error =
        std::string("out of memory") + (dynamic_cast<const vexa::OutOfMemory*>(&e) ? std::string(": ") + e.what() : "");
    log_line('E', last_error);
    return VEXAC_E_MEMORY;
  } catch (const std::exception& e) {
    log_line('E', e.what());
    last_error = e.what();
    return VEXAC_E_ARGS;
  }
}

// Reads, checks and describes one model of the build.
onnx::ModelProto checked_model(const std::string& path, const Settings& s, vexa::WeightStore& apart) {
  onnx::ModelProto m = read_model(path, s.external_dir, apart);
  check_quantisation(m);
  check_operators(m, s.target);
  return m;
}

Settings settings(const char* target, const char* request_type, const char* dump_dir, const char* means,
                  const char* stds, const char* orders, const char* options, int32_t verbose, const char* external,
                  const char* model_type) {
  return Settings{text(target),     text(request_type), text(dump_dir), text(options), text(external),
                  text(model_type), text(means),        text(stds),     text(orders),  verbose};
}

}  // namespace

extern "C" {

int32_t VEXACompiler_build(const char* target, const char* request_type, const char* onnx_path, const char* vexa_path,
                           const char* dump_dir, const char* channel_means, const char* channel_stds,
                           const char* channel_orders, const char* optimize_options, int32_t verbose_level,
                           const char* external_data_dir, const char* model_type) {
  return guarded([&] {
    const Settings s = settings(target, request_type, dump_dir, channel_means, channel_stds, channel_orders,
                                optimize_options, verbose_level, external_data_dir, model_type);
    if (text(vexa_path).empty()) throw Refusal{VEXAC_E_ARGS, "no device model path given"};
    vexa::WeightStore apart;
    onnx::ModelProto m = checked_model(text(onnx_path), s, apart);
    dm::Content c = describe(m, s);
    c.network_weights.push_back(hold_weights_as_codes(m, apart, text(onnx_path)));
    c.networks.push_back(serialized(m, apart));
    apart.clear();
    m.Clear();
    return finish(std::move(c), text(vexa_path), s);
  });
}

int32_t VEXACompiler_build_dynshape(const char* target, const char* request_type, const char* onnx_paths,
                                    const char* vexa_path, const char* dump_dir, const char* channel_means,
                                    const char* channel_stds, const char* channel_orders, const char* optimize_options,
                                    const char* shape_ranges, int32_t verbose_level, const char* external_data_dir,
                                    const char* model_type) {
  return guarded([&] {
    const Settings s = settings(target, request_type, dump_dir, channel_means, channel_stds, channel_orders,
                                optimize_options, verbose_level, external_data_dir, model_type);
    if (text(vexa_path).empty()) throw Refusal{VEXAC_E_ARGS, "no device model path given"};
    const std::string paths = text(onnx_paths);
    if (paths.empty()) throw Refusal{VEXAC_E_ARGS, "no model paths given"};
    const std::vector<std::string> models = split(paths, '#');

    // Per input, its shapes; each shape's dimensions.
    std::vector<std::vector<Shape>> ranges;
    for (const std::string& input : split(text(shape_ranges), '#')) {
      std::vector<Shape> shapes;
      for (const std::string& shape : split(input, '@')) {
        const auto dims = parse_per_input<int64_t>(shape, "shape dimension");
        shapes.push_back(dims.empty() ? Shape{} : Shape(dims[0].begin(), dims[0].end()));
      }
      ranges.push_back(std::move(shapes));
    }

    dm::Content c;
    onnx::ModelProto first;
    bool leave_out = false;
    for (size_t i = 0; i < models.size(); ++i) {
      vexa::WeightStore apart;
      onnx::ModelProto m = checked_model(models[i], s, apart);
      if (i == 0) c = describe(m, s);
      std::vector<dm::WeightCodes> held = hold_weights_as_codes(m, apart, models[i]);
      put_back(m, apart);
      std::vector<std::string> shared;
      // Weights are left out of the later sets when the configuration asks for it: its entry
      // is on the first set's model (the export marks every later set's model).
      if (i == 0)
        leave_out = metadata(m, "remove_weight") == "true";
      else if (leave_out && metadata(m, "remove_weight") == "true")
        shared = share_first_weights(m, held, first, c.network_weights.front());
      c.network_weights.push_back(std::move(held));
      c.network_shared.push_back(std::move(shared));
      c.networks.push_back(m.SerializeAsString());
      if (i == 0 && leave_out) first = std::move(m);
    }
    if (ranges.size() != c.inputs.size())
      throw Refusal{VEXAC_E_SHAPE_SETS,
                    fmt::format("shape ranges for {} inputs, but the model has {}", ranges.size(), c.inputs.size())};
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (ranges[i].size() != models.size())
        throw Refusal{VEXAC_E_SHAPE_SETS, fmt::format("input '{}' has {} shapes for {} models", c.inputs[i].name,
                                                      ranges[i].size(), models.size())};
      c.inputs[i].shape_range = ranges[i];
    }
    return finish(std::move(c), text(vexa_path), s);
  });
}

bool ifNeedInsertTransposeForBatchConv(const char* target, const char* conv_dtype, const int32_t* input_shape,
                                       const int32_t* output_shape, int32_t group, const int32_t* kernel_size,
                                       const int32_t* strides, const int32_t* dilations, const int32_t* pads) {
  // A batched 1x1 convolution (a matrix product lowered to a convolution) runs with its
  // batch moved into the spatial axes.
  if (!input_shape || !output_shape || !kernel_size || !strides || !dilations || !pads) return false;
  if (group != 1 || input_shape[0] <= 1) return false;
  for (int i = 0; i < 2; ++i)
    if (kernel_size[i] != 1 || strides[i] != 1 || dilations[i] != 1) return false;
  for (int i = 0; i < 4; ++i)
    if (pads[i] != 0) return false;
  return true;
}

int32_t checkConvWeightSparseType(const char* target, const char* request_type, ArrayC weight, int32_t group) {
  // Sparse weights: the generations with a sparse engine, 8-bit weights of dense 4-D
  // convolutions of which at least half the elements are zero.
  const std::string npu = text(target);
  if (npu != "v2" && npu != "f2" && npu != "w2") return 0;
  if (text(request_type) != "int8" || group != 1 || weight.ndim != 4 || !weight.ptr || weight.size <= 0) return 0;
  int64_t zeros = 0, count = 0;
  const auto* base = static_cast<const char*>(weight.ptr);
  int32_t idx[4] = {0, 0, 0, 0};
  for (int64_t n = 0; n < weight.size; ++n) {
    int64_t off = 0;
    for (int d = 0; d < 4; ++d) off += int64_t{idx[d]} * weight.strides[d];
    const char* p = base + off;
    bool zero = false;
    switch (weight.dtype) {
      case ARRAYC_INT8: zero = *reinterpret_cast<const int8_t*>(p) == 0; break;
      case ARRAYC_UINT8: zero = *reinterpret_cast<const uint8_t*>(p) == 0; break;
      case ARRAYC_FLOAT32: zero = *reinterpret_cast<const float*>(p) == 0.0f; break;
      case ARRAYC_FLOAT64: zero = *reinterpret_cast<const double*>(p) == 0.0; break;
      default: return 0;
    }
    zeros += zero;
    ++count;
    for (int d = 3; d >= 0; --d) {
      if (++idx[d] < weight.shape[d]) break;
      idx[d] = 0;
    }
  }
  return count > 0 && zeros * 2 >= count ? 1 : 0;
}

int32_t VEXACompiler_last_error(char* buf, int32_t len) {
  if (buf && len > 0) std::memcpy(buf, last_error.data(), std::min(last_error.size(), static_cast<size_t>(len)));
  return static_cast<int32_t>(std::min<size_t>(last_error.size(), INT32_MAX));
}

}  // extern "C"
