// Einsum equations of two-input nodes written out in explicit form, in letters only.
#include <algorithm>
#include <map>

#include "vexa/opt_engine/correct_internal.h"
#include "vexa/rules/common/helpers.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::correct_detail {

namespace {

constexpr std::string_view kEllipsis = "...";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

int64_t count_of(std::string_view s, std::string_view part) {
  int64_t n = 0;
  for (size_t at = s.find(part); at != std::string_view::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The two terms of the left side; any other count ends the pass.
std::pair<std::string, std::string> two_terms(const onnx::NodeProto& node, std::string_view left) {
  const size_t comma = left.find(',');
  if (comma == std::string_view::npos || left.find(',', comma + 1) != std::string_view::npos)
    fail(logged, "Einsum({}): the equation's left side '{}' does not have exactly two input terms!", node.name(), left);
  return {std::string(left.substr(0, comma)), std::string(left.substr(comma + 1))};
}

// The output term of an implicit equation as torch.einsum forms it: the ellipsis letters
// first (in their order), then the letters met exactly once, in ascending character order.
std::string implicit_output(const onnx::NodeProto& node, std::string_view src, std::string_view ellipsis_letters) {
  std::map<char, int> seen;
  const std::string labels = replace_all(std::string(src), kEllipsis, "");
  for (char c : labels) {
    if (c == ',') continue;
    if (!is_letter(c))
      fail(logged, "Einsum({}): the equation '{}' holds the invalid subscript '{}'!", node.name(), src, c);
    ++seen[c];
  }
  std::string out(ellipsis_letters);
  for (const auto& [c, n] : seen)
    if (n == 1) out += c;
  return out;
}

}  // namespace

// "...ij,...jk" on a rank-4 first input  ->  "abij,abjk->abik".
// The equation is written back even when it stays as it was (the attribute then moves to
// the end of the list).
Correction correct_einsum(const Step& s) {
  const IRGraph& ir = s.ir;
  const onnx::NodeProto& node = s.node;
  Correction c(ir);
  const std::string src_equation = ir.get_attr_str(node, "equation");
  std::string equation = src_equation;
  // The explicit form it asks for is the one a completion gives: an ellipsis in one input
  // alone, or one in the output, is explicit to ONNX and still fails.
  const std::string failed = fmt::format(
      "Einsum({}) equation completion failed. Please fill equation in explicit form. The equation '{}' is not "
      "support: write a letter for each dimension of each input, without '...', and the output after '->'",
      node.name(), src_equation);
  auto needs_work = [&] { return contains(equation, kEllipsis) || !contains(equation, "->"); };
  auto decline = [&] { VEXALog::w(failed); };

  if (node.input_size() != 2) {
    if (needs_work()) decline();
    return c;
  }
  const std::optional<DimList> in_1_shape = rules::shape_of(ir, node.input(0)).dims(),
                               in_2_shape = rules::shape_of(ir, node.input(1)).dims();
  if (!in_1_shape || in_1_shape->empty() || !in_2_shape || in_2_shape->empty()) {
    if (needs_work()) decline();
    return c;
  }
  const size_t arrow = equation.find("->");
  std::string left_side = equation.substr(0, arrow);
  std::optional<std::string> right_side;
  if (arrow != std::string::npos) {
    const std::string rest = equation.substr(arrow + 2);
    right_side = rest.substr(0, rest.find("->"));
  }

  std::string ellipsis_letters;
  if (contains(equation, kEllipsis)) {
    if (count_of(left_side, kEllipsis) < 2 || (right_side && count_of(*right_side, kEllipsis) != 1)) {
      decline();
      return c;
    }
    const auto [in_1_eq, in_2_eq] = two_terms(node, left_side);
    std::string not_used;
    for (char c = 'a'; c <= 'z'; ++c)
      if (!contains(equation, std::string(1, c))) not_used += c;
    for (char c = 'A'; c <= 'Z'; ++c)
      if (!contains(equation, std::string(1, c))) not_used += c;
    // The ellipsis must stand for the same number of dimensions in both terms, and there
    // must be letters left for them.
    const int64_t len_1 =
        static_cast<int64_t>(in_1_shape->size()) - static_cast<int64_t>(replace_all(in_1_eq, kEllipsis, "").size());
    const int64_t len_2 =
        static_cast<int64_t>(in_2_shape->size()) - static_cast<int64_t>(replace_all(in_2_eq, kEllipsis, "").size());
    if (len_1 < 0 || len_1 != len_2 || len_1 > static_cast<int64_t>(not_used.size())) {
      decline();
      return c;
    }
    ellipsis_letters = not_used.substr(0, static_cast<size_t>(len_1));
    equation = replace_all(equation, kEllipsis, ellipsis_letters);
    left_side = equation.substr(0, equation.find("->"));
  }
  if (!right_side) {
    two_terms(node, left_side);
    equation = left_side + "->" + implicit_output(node, src_equation, ellipsis_letters);
  }
  rules::set_attr(c.edit(node), "equation", equation);
  return c;
}

}  // namespace vexa::correct_detail
