/*
 * Rebuilds the quantisation table of an ONNX model in two passes, and checks such a table for
 * completeness. The first pass turns the graph's annotation entries into records, resolving
 * parameter names through an index of the initializers. The second adds requantisation texts found
 * in node doc strings; it extends existing records and creates none, so it has to come after the
 * first. The check reports problems as messages instead of throwing.
 */
#include "vexa/quant_annotation/annotation_reader.h"

#include <optional>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "support/error.h"
#include "support/tensor_proto.h"

namespace vexa {

namespace {

bool one_of(std::span<const std::string_view> list, std::string_view key) {
  for (std::string_view k : list)
    if (k == key) return true;
  return false;
}

// The caller's flag, not the array's own dtype, decides whether the list holds ints or floats.
Value flat_list(const Array& a, bool integer) {
  List out;
  out.reserve(static_cast<size_t>(a.size()));
  if (integer) {
    for (int64_t v : a.to_vector<int64_t>()) out.emplace_back(v);
  } else {
    for (double v : a.to_vector<double>()) out.emplace_back(v);
  }
  return out;
}

// Where the last block of tensor `t` in a node's doc string starts: the line "<heading>: <t> {"
// whose heading (an input or output name, or an attribute's) holds no ':' or blank.
std::optional<size_t> block_of(const std::string& doc, const std::string& t) {
  // The delimiters on both sides force a match of the whole name: a search for "a" stops neither
  // at "x: ba {" nor at "x: a.1 {".
  const std::string start = ": " + t + " {\n";
  // Searching backwards makes the last block win, and a rejected hit moves on to an earlier one.
  // The test of `at` stops the loop at position 0, where `at - 1` would wrap round and restart the
  // search from the end.
  for (size_t at = doc.rfind(start); at != std::string::npos; at = at ? doc.rfind(start, at - 1) : std::string::npos) {
    const size_t line = doc.rfind('\n', at);
    const size_t from = line == std::string::npos ? 0 : line + 1;
    const std::string_view heading(doc.data() + from, at - from);
    // A value line such as "--> qmode: t {" has a blank before its colon, so it is not taken for a
    // block heading.
    if (!heading.empty() && heading.find_first_of(": ") == std::string_view::npos) return at + start.size();
  }
  return std::nullopt;
}

// The text requantisation keys of tensor `t`'s last block in one node's doc string: the
// "--> <key>: <value>" lines after its heading, up to "}".
void read_requant_block(const std::string& doc, const std::string& t, QuantRecord& rec) {
  const std::optional<size_t> at = block_of(doc, t);
  if (!at) return;
  size_t line = *at;
  while (line < doc.size()) {
    size_t end = doc.find('\n', line);
    // A last line without a newline still counts; `line` then passes the end of the text and the
    // loop stops, even if no "}" was seen.
    if (end == std::string::npos) end = doc.size();
    const std::string_view text(doc.data() + line, end - line);
    if (text == "}") return;
    for (std::string_view key : kAnnotationQmodeTextKeys) {
      const std::string head = fmt::format("--> {}: ", key);
      // The colon in `head` keeps "qmode" from matching a "qmode_dtype" line.
      if (text.starts_with(head)) rec.insert_or_assign(std::string(key), std::string(text.substr(head.size())));
    }
    line = end + 1;
  }
}

// The text requantisation keys of every annotated tensor from the doc strings of the nodes that
// read or write it, a later node's block over an earlier one's.
void read_requant_texts(const onnx::GraphProto& g, QuantTab& tab) {
  // Blocks merge key by key: a later node replaces the keys it shows and leaves the others from
  // earlier nodes in place.
  for (const onnx::NodeProto& n : g.node()) {
    if (n.doc_string().empty()) continue;
    auto read = [&](const std::string& t) {
      if (auto it = tab.find(t); it != tab.end()) read_requant_block(n.doc_string(), t, it->second);
    };
    for (const std::string& t : n.input()) read(t);
    for (const std::string& t : n.output()) read(t);
    // On these op types a string attribute starting with "q_" is taken as a tensor name too, and
    // looked up like an input or output.
    if (n.op_type().starts_with("ux"))
      for (const onnx::AttributeProto& a : n.attribute())
        if (a.type() == onnx::AttributeProto::STRING && a.name().starts_with("q_")) read(a.s());
  }
}

}  // namespace

std::string quant_param_name(std::string_view tensor, std::string_view key) {
  return fmt::format("{}_quant_{}", tensor, key);
}

Value quant_param_value(std::string_view key, const Array& a) {
  if (key == qkey::shapes) return Value(a);
  return flat_list(a, key == qkey::zero_point);
}

QuantTab read_quant_annotations(const onnx::ModelProto& model) {
  const onnx::GraphProto& g = model.graph();
  std::unordered_map<std::string, const onnx::TensorProto*> inits;
  // The index points into `model` and copies no tensor; of two initializers with the same name,
  // the first is kept.
  for (const onnx::TensorProto& t : g.initializer()) inits.emplace(t.name(), &t);

  QuantTab tab;
  for (const onnx::TensorAnnotation& ann : g.quantization_annotation()) {
    QuantRecord rec;
    rec.insert_or_assign(std::string(qkey::name), ann.tensor_name());
    for (const onnx::StringStringEntryProto& e : ann.quant_parameter_tensor_names()) {
      if (one_of(kAnnotationTextKeys, e.key())) {
        rec.insert_or_assign(e.key(), e.value());
        continue;
      }
      if (!one_of(kAnnotationTensorKeys, e.key())) continue;
      const auto it = inits.find(e.value());
      if (it == inits.end())
        fail("The quantisation parameter '{}' of tensor '{}' names '{}', which the model does not hold!", e.key(),
             ann.tensor_name(), e.value());
      Array a;
      // The decoding error is raised again with the tensor and key added, since the array alone
      // does not tell which annotation is at fault.
      try {
        a = to_array(*it->second);
      } catch (const ValueError& ex) {
        fail("The quantisation parameter '{}' of tensor '{}' cannot be read: {}", e.key(), ann.tensor_name(),
             ex.what());
      }
      rec.insert_or_assign(e.key(), quant_param_value(e.key(), a));
    }
    // A second annotation of the same tensor replaces the earlier record as a whole; the two are
    // not merged.
    tab.insert_or_assign(ann.tensor_name(), std::move(rec));
  }
  read_requant_texts(g, tab);
  return tab;
}

// Just the prefix is tested: "int32" passes like "int8", "float32" does not.
bool is_integer_qdtype(std::string_view dtype) { return dtype.starts_with("int") || dtype.starts_with("uint"); }

std::vector<std::string> check_quant_records(const QuantTab& tab) {
  std::vector<std::string> problems;
  for (const auto& [name, rec] : tab) {
    const auto dt = rec.find(std::string(qkey::dtype));
    // Records with no dtype, a dtype that is not text, or a non-integer one are passed over
    // without a message.
    if (dt == rec.end() || !dt->second.is_text() || !is_integer_qdtype(dt->second.as_text())) continue;
    const std::string& dtype = dt->second.as_text();
    std::string missing;
    std::optional<size_t> len;
    bool differ = false;
    for (std::string_view key : {qkey::scale, qkey::zero_point, qkey::min, qkey::max, qkey::ori_min, qkey::ori_max}) {
      const auto it = rec.find(std::string(key));
      const Value* v = it == rec.end() ? nullptr : &it->second;
      const bool optional = key.starts_with("ori_");
      // Absent, not a list and empty all count as missing; for the "ori_" keys this is accepted.
      if (!v || !v->is_list() || v->as_list().empty()) {
        if (!optional) missing += fmt::format("{}'{}'", missing.empty() ? "" : ", ", key);
        continue;
      }
      // The first usable list sets the expected length: with 3 scales, 3 zero points and 1 min,
      // the min marks the record as differing.
      if (len && *len != v->as_list().size()) differ = true;
      if (!len) len = v->as_list().size();
    }
    // Missing keys take precedence, so a record with both problems gets one message, about the
    // missing keys.
    if (!missing.empty())
      problems.push_back(fmt::format("The {} tensor '{}' has no quantisation parameter {}!", dtype, name, missing));
    else if (differ)
      problems.push_back(fmt::format(
          "The quantisation parameters of the {} tensor '{}' differ in length (scale, zero_point, min and max must "
          "have one value per channel)!",
          dtype, name));
  }
  return problems;
}

}  // namespace vexa
