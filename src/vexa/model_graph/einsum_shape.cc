// The output dimensions of Einsum, which this ONNX library's inference leaves open (it gives
// the rank alone): each takes the size, else the name, that its subscript has in the inputs.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <onnx/defs/shape_inference.h>

#include "vexa/model_graph/internal.h"

namespace vexa::graph_detail {

namespace {

using Dimension = onnx::TensorShapeProto::Dimension;

// A subscript's dimension so far (none before its first) and another of it, as they
// broadcast: a size other than 1 stands (a name or an unknown size equals it), a 1 gives way
// to a name or an unknown size; two sizes other than 1 that differ leave it unknown.
bool merge(std::optional<Dimension>& have, const Dimension& other) {
  if (!have) {
    have = other;
    return true;
  }
  const bool size = have->has_dim_value(), one = size && have->dim_value() == 1;
  if (other.has_dim_value()) {
    if (other.dim_value() == 1) return true;
    if (size && !one) return have->dim_value() == other.dim_value();
    have = other;
  } else if (one) {
    have = other;
  }
  return true;
}

// The terms of the equation without spaces: one per input, then the output (the implicit
// one of a left side alone: the ellipsis, then the subscripts that occur once, sorted).
std::optional<std::vector<std::string>> einsum_terms(const std::string& equation, size_t n_inputs) {
  std::string eq;
  for (char c : equation)
    if (c != ' ') eq += c;
  const size_t arrow = eq.find("->");
  const std::string left = eq.substr(0, arrow);
  std::vector<std::string> terms;
  size_t start = 0;
  for (size_t comma; (comma = left.find(',', start)) != std::string::npos; start = comma + 1)
    terms.push_back(left.substr(start, comma - start));
  terms.push_back(left.substr(start));
  if (terms.size() != n_inputs) return std::nullopt;
  if (arrow != std::string::npos) {
    terms.push_back(eq.substr(arrow + 2));
    return terms;
  }
  std::map<char, int> counts;
  for (char c : left)
    if (c != ',' && c != '.') ++counts[c];
  std::string out = left.find("...") != std::string::npos ? "..." : "";
  for (const auto& [c, n] : counts)
    if (n == 1) out += c;
  terms.push_back(out);
  return terms;
}

// The subscripts of a term, '.' standing for the ellipsis once; none when a '.' stands
// outside one ellipsis.
std::optional<std::string> subscripts(const std::string& term) {
  std::string out;
  for (size_t i = 0; i < term.size(); ++i) {
    if (term[i] != '.') {
      out += term[i];
      continue;
    }
    if (term.compare(i, 3, "...") != 0 || out.find('.') != std::string::npos) return std::nullopt;
    out += '.';
    i += 2;
  }
  return out;
}

}  // namespace

void complete_einsum_shape(onnx::InferenceContext& ctx) {
  if (ctx.getNumOutputs() != 1 || !onnx::hasShape(*ctx.getOutputType(0))) return;
  const onnx::AttributeProto* attr = ctx.getAttribute("equation");
  if (!attr || !attr->has_s()) return;
  const size_t n = ctx.getNumInputs();
  const auto terms = einsum_terms(attr->s(), n);
  if (!terms) return;

  std::map<char, std::optional<Dimension>> letters;
  std::vector<std::optional<Dimension>> ellipsis;  // right-aligned across the inputs
  for (size_t k = 0; k < n; ++k) {
    if (!onnx::hasInputShape(ctx, k)) return;
    const onnx::TensorShapeProto& shape = ctx.getInputType(k)->tensor_type().shape();
    const auto subs = subscripts((*terms)[k]);
    if (!subs) return;
    const int rank = shape.dim_size();
    const int held = rank - static_cast<int>(subs->size()) + 1;  // the dimensions of its ellipsis
    const bool has_ellipsis = subs->find('.') != std::string::npos;
    if (has_ellipsis ? held < 0 : static_cast<int>(subs->size()) != rank) return;
    int d = 0;
    for (char c : *subs) {
      if (c != '.') {
        if (!merge(letters[c], shape.dim(d++))) return;
        continue;
      }
      const size_t count = static_cast<size_t>(held);
      if (count > ellipsis.size()) ellipsis.insert(ellipsis.begin(), count - ellipsis.size(), std::nullopt);
      for (size_t e = 0; e < count; ++e)
        if (!merge(ellipsis[ellipsis.size() - count + e], shape.dim(d++))) return;
    }
  }

  const auto out_subs = subscripts(terms->back());
  if (!out_subs) return;
  std::vector<Dimension> dims;
  for (char c : *out_subs) {
    if (c == '.') {
      for (const auto& e : ellipsis) dims.push_back(e.value_or(Dimension()));
      continue;
    }
    const auto it = letters.find(c);
    if (it == letters.end()) return;
    dims.push_back(it->second.value_or(Dimension()));
  }
  onnx::TensorShapeProto& out = *ctx.getOutputType(0)->mutable_tensor_type()->mutable_shape();
  if (out.dim_size() != static_cast<int>(dims.size())) return;
  for (int j = 0; j < out.dim_size(); ++j) {
    Dimension& o = *out.mutable_dim(j);
    if (o.has_dim_value() || (o.has_dim_param() && !dims[j].has_dim_value())) continue;
    if (dims[j].has_dim_value() || dims[j].has_dim_param()) o = dims[j];
  }
}

}  // namespace vexa::graph_detail
