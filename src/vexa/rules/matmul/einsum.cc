// Einsum lowered: one input to ReduceSum and Transpose, two inputs to one uxMatMul with
// Transpose, Reshape and ReduceSum around it, three or more split one pair at a time into
// two-input Einsums.
//
// The equation is read as stored: the input part before the first "->", split at "," into
// one term per input, the output term after it. An ellipsis, an implicit output, a subscript
// repeated within an input term, a character that is no ASCII letter, or a term that does not
// give one subscript per dimension of its input are declined before any shape is looked up.
#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include <fmt/ranges.h>

#include "support/array_math.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::rules {

// Splits the part before "->" at each comma and compares a term's length with the size of its
// character set. For "ii,ij->j" the first term has two characters but a set of one, so the result
// is true. Without an arrow, find gives npos and the whole text counts as input terms.
bool has_repeat_symbol(std::string_view einsum_equation) {
  const std::string_view left = einsum_equation.substr(0, einsum_equation.find("->"));
  size_t start = 0;
  // The bound is inclusive so that an empty term after a trailing comma is still visited. The last
  // term sets start to size + 1, which ends the loop.
  while (start <= left.size()) {
    const size_t comma = std::min(left.find(',', start), left.size());
    const std::string_view term = left.substr(start, comma - start);
    if (std::set<char>(term.begin(), term.end()).size() != term.size()) return true;
    start = comma + 1;
  }
  return false;
}

namespace {

// The element types the lowering's sum and product take (ONNX's ReduceSum, the uxMatMul
// kernel): the floats and the integers of 32 and 64 bits.
constexpr TypeMask kLoweredTypes = kFloatTypes | kIndexTypes | type_bit(DType::uint32) | type_bit(DType::uint64);

// Why `einsum`'s data of a known element type cannot become `op`; none when it can.
std::optional<std::string> type_refusal(const IRGraph& ir, const onnx::NodeProto& einsum, std::string_view op) {
  // Only the first input's element type is looked at. An unknown type gives no refusal, so the
  // conversion goes ahead when the type was never recorded.
  const std::optional<DType> t = ir.get_dtype(einsum.input(0));
  if (!t || in_mask(kLoweredTypes, *t)) return std::nullopt;
  return fmt::format("'{}' is {}, which the {} it would become does not take", einsum.input(0), dtype_name(*t), op);
}

// The split equation: the input terms and the output term.
struct Terms {
  std::vector<std::string> in;
  std::string out;
};

// Gives one more term than there are commas, empty ones included, so callers can compare the count
// with the number of inputs. Empty text gives a single empty term, not an empty list.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

// The three shared refusals, then the letter check; none when the equation passes.
std::optional<std::string> equation_refusal(std::string_view eq) {
  // The ellipsis is looked for first, because its three dots would otherwise be reported by
  // has_repeat_symbol as a repeated subscript.
  if (eq.find("...") != std::string_view::npos)
    return fmt::format("the equation '{}' has an ellipsis, so its subscripts do not name each dimension", eq);
  const size_t arrow = eq.find("->");
  if (arrow == std::string_view::npos)
    return fmt::format("the equation '{}' has no explicit output term, so the output's order is not written out", eq);
  if (has_repeat_symbol(eq))
    return fmt::format("a subscript repeats within an input term of '{}', a diagonal that no product takes", eq);
  // Skips the two characters of the first arrow and the commas before it. All else must be an
  // ASCII letter, so a blank, a comma in the output term or a second "->" is refused.
  for (size_t i = 0; i < eq.size(); ++i) {
    const char c = eq[i];
    if (i == arrow || i == arrow + 1) continue;
    if (c == ',' && i < arrow) continue;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return fmt::format("the equation '{}' holds '{}', not a subscript letter, so it is not read", eq, c);
  }
  return std::nullopt;
}

// Call it only after equation_refusal has passed: without an arrow, npos + 2 would wrap to a small
// offset and the output term would be cut from the wrong place. "ij,jk->ik" gives the terms "ij"
// and "jk" and the output "ik"; "i,i->" gives an empty output term.
Terms split_equation(std::string_view eq) {
  const size_t arrow = eq.find("->");
  return {.in = split_commas(eq.substr(0, arrow)), .out = std::string(eq.substr(arrow + 2))};
}

// Each subscript of the output term once, and each one held by some input term.
std::optional<std::string> output_term_refusal(const Terms& t) {
  // A set drops duplicates, so a smaller set means a repeated letter. Later code finds each output
  // letter by its first position, which needs the letters to be distinct.
  if (std::set<char>(t.out.begin(), t.out.end()).size() != t.out.size())
    return fmt::format("the output term '{}' repeats a subscript, a diagonal that no product writes", t.out);
  for (char c : t.out)
    if (std::none_of(t.in.begin(), t.in.end(), [&](const std::string& term) { return contains(term, c); }))
      return fmt::format("the output subscript '{}' is in no input term, so its size is not known", c);
  return std::nullopt;
}

// True for an empty permutation as well, so a scalar result gets no Transpose.
bool is_identity(const Ints& perm) {
  for (size_t i = 0; i < perm.size(); ++i)
    if (perm[i] != static_cast<int64_t>(i)) return false;
  return true;
}

// The product of the sizes, none on overflow.
std::optional<int64_t> checked_product(Shape::const_iterator b, Shape::const_iterator e) {
  // An empty range gives 1, which is the size an operand needs for a group that has no subscripts.
  // A size of 0 is accepted; a negative one is refused like an overflow.
  int64_t p = 1;
  for (; b != e; ++b)
    if (*b < 0 || __builtin_mul_overflow(p, *b, &p)) return std::nullopt;
  return p;
}

// ---- the two-input lowering ------------------------------------------------------------

enum class DimType { none, batch, sum, ind };

// The named values of the two-input lowering, stage by stage.
struct TwoInEinsum {
  // entry
  std::string in_1_eq, in_2_eq, out_eq;
  // After einsum_entry has passed, each input term has as many letters as its shape has entries,
  // so one index serves both the term and the shape.
  Shape in_1_shape, in_2_shape, out_shape;
  // classification
  std::vector<DimType> in_1_dim_type, in_2_dim_type;
  // operand orders and group sizes
  Ints perm_1, perm_2;
  // The _perm fields hold the same data as their plain counterparts, reordered by perm_1 or
  // perm_2, so position i means the same axis in the term, shape and type lists of one input.
  std::string in_1_eq_perm, in_2_eq_perm;
  Shape in_1_shape_perm, in_2_shape_perm;
  std::vector<DimType> in_1_dim_type_perm, in_2_dim_type_perm;
  // `output` is out_batch followed by `individual`. It names the axes of the product once
  // reshaped, before the reduction and the last Transpose.
  std::string in_1_batch, in_2_batch, sum, individual, out_batch, output;
  std::string reduce_symbol;  // in the order of `output`
  // Indexes the axes left after reduce_symbol has been summed away, not the positions in `output`.
  Ints out_perm;
  // Sizes after broadcasting: for a subscript of size 1 in one input and 5 in the other it holds
  // 5.
  std::map<char, int64_t> alphabet_size_map;
  int64_t sum_size = 1;
  // The split shape still has the reduced axes and is the target of the Reshape after the product;
  // the other one leaves them out and is compared with the recorded output.
  Ints uxmatmul_1_shape, uxmatmul_2_shape, uxmatmul_out_shape_split, uxmatmul_out_shape_split_exclude_reduce;
};

// Stage 1: the refusals, the equation split and the three shapes; none when it goes on.
std::optional<std::string> einsum_entry(const IRGraph& ir, const onnx::NodeProto& einsum, TwoInEinsum& e) {
  if (einsum.input_size() != 2)
    return fmt::format("'{}' has {}, not two, the operands of one product", einsum.name(),
                       counted(einsum.input_size(), "input", "inputs"));
  const std::string equation = ir.get_attr_str(einsum, "equation");
  if (auto r = equation_refusal(equation)) return r;
  const Terms t = split_equation(equation);
  // Two inputs with a different number of terms is reported through fail, not returned as a
  // refusal like the other cases here.
  if (t.in.size() != 2)
    fail("Einsum({}): the equation's input part '{}' does not split into two terms!", einsum.name(),
         equation.substr(0, equation.find("->")));
  e.in_1_eq = t.in[0];
  e.in_2_eq = t.in[1];
  e.out_eq = t.out;
  const auto s1 = known_dims(ir, einsum.input(0)), s2 = known_dims(ir, einsum.input(1));
  const auto so = known_dims(ir, einsum.output(0));
  for (const auto& [k, shape] : {std::pair{0, &s1}, {1, &s2}})
    if (!*shape || (*shape)->empty())
      return fmt::format("input {} '{}' has no known shape of rank 1 or more, so the operand layout is not known", k + 1,
                         einsum.input(k));
  // A rank-0 output is accepted only with an empty output term, as in "i,i->".
  if (!so || (!e.out_eq.empty() && so->empty()))
    return fmt::format("the output '{}' has no known shape, so the product's result cannot be checked against it",
                       einsum.output(0));
  e.in_1_shape = *s1;
  e.in_2_shape = *s2;
  e.out_shape = *so;
  // The later stages index shapes by letter position without bounds checks of their own, so this
  // has to hold before the loop below and before einsum_classify.
  if (e.in_1_eq.size() != e.in_1_shape.size() || e.in_2_eq.size() != e.in_2_shape.size())
    return fmt::format("the input terms '{}' and '{}' do not give one subscript per dimension of {} and {}, so the "
                       "subscripts name no dimensions",
                       e.in_1_eq, e.in_2_eq, e.in_1_shape, e.in_2_shape);
  if (auto r = output_term_refusal(t)) return r;
  // A shared subscript must have equal sizes or a 1 on one side. Hence a shared subscript that
  // _get_dim_type later classes as `ind` has size 1 in exactly one input, which the dropping of
  // broadcast axes in einsum_operands relies on.
  for (size_t i = 0; i < e.in_1_eq.size(); ++i) {
    const size_t j = e.in_2_eq.find(e.in_1_eq[i]);
    if (j == std::string::npos) continue;
    const int64_t a = e.in_1_shape[i], b = e.in_2_shape[j];
    if (a != b && a != 1 && b != 1)
      return fmt::format("the subscript '{}' has the sizes {} and {}, which neither match nor broadcast",
                         e.in_1_eq[i], a, b);
  }
  return std::nullopt;
}

// Classes the axes of the first term given; the caller swaps the arguments to class the other
// input. In "bij,bjk->bik" the first term gives batch, ind, sum: b is shared and in the output, i
// is in one input only, j is shared and not in the output.
std::vector<DimType> _get_dim_type(const std::string& q_1, const Shape& shape_1, const std::string& q_2,
                                   const Shape& shape2, const std::string& out_q) {
  std::vector<DimType> dim_type;
  for (size_t k = 0; k < std::min(q_1.size(), shape_1.size()); ++k) {
    const size_t j = q_2.find(q_1[k]);
    // Sharing the letter is not enough, the sizes must agree too. A subscript of size 1 in one
    // input and 5 in the other is `ind` in both, and so is a letter that is in one input only and
    // absent from the output; that one is summed after the product.
    if (j != std::string::npos && shape2[j] == shape_1[k])
      dim_type.push_back(contains(out_q, q_1[k]) ? DimType::batch : DimType::sum);
    else
      dim_type.push_back(DimType::ind);
  }
  return dim_type;
}

// Stage 2: every subscript classed; the positions before one input's unbroken summed run
// become batch positions when every batch subscript has size 1.
void einsum_classify(TwoInEinsum& e) {
  e.in_1_dim_type = _get_dim_type(e.in_1_eq, e.in_1_shape, e.in_2_eq, e.in_2_shape, e.out_eq);
  e.in_2_dim_type = _get_dim_type(e.in_2_eq, e.in_2_shape, e.in_1_eq, e.in_1_shape, e.out_eq);
  // With no summed subscript there is no run to relabel around, and sum_1.front() below would read
  // an empty vector.
  if (!contains(e.in_1_dim_type, DimType::sum)) return;
  const auto has_non_1_batch = [](const std::vector<DimType>& types, const Shape& shape) {
    for (size_t i = 0; i < types.size(); ++i)
      if (types[i] == DimType::batch && shape[i] != 1) return true;
    return false;
  };
  // Size-1 batch axes do not count, since an operand whose batch product is 1 can still broadcast
  // against a larger batch.
  const bool in_1_has_non_1_batch = has_non_1_batch(e.in_1_dim_type, e.in_1_shape);
  const bool in_2_has_non_1_batch = has_non_1_batch(e.in_2_dim_type, e.in_2_shape);
  const auto sum_positions = [](const std::vector<DimType>& types) {
    Ints pos;
    for (size_t i = 0; i < types.size(); ++i)
      if (types[i] == DimType::sum) pos.push_back(static_cast<int64_t>(i));
    return pos;
  };
  const Ints sum_1 = sum_positions(e.in_1_dim_type), sum_2 = sum_positions(e.in_2_dim_type);
  const int64_t in_1_first_sum_idx = sum_1.front(), in_2_first_sum_idx = sum_2.empty() ? -1 : sum_2.front();
  const auto run = [](int64_t from, int64_t to) {
    Ints r;
    for (int64_t i = from; i < to; ++i) r.push_back(i);
    return r;
  };
  // The run is unbroken when the positions are consecutive: [1, 2] passes, [0, 2] does not.
  const bool in_1_continue_sum = sum_1 == run(in_1_first_sum_idx, in_1_first_sum_idx + int64_t(sum_1.size()));
  const bool in_2_continue_sum =
      !sum_2.empty() && sum_2 == run(in_2_first_sum_idx, in_1_first_sum_idx + int64_t(sum_2.size()));
  // Relabelling multiplies all leading axes of input 1 into its batch size, which fits only if
  // input 2's batch is 1. For "bij,jk->bik" with [2, 3, 4] and [4, 5], b and i become batch, the
  // operands are [6, 4, 1, 1] and [1, 4, 1, 5], and input 1 needs no Transpose. Were input 2 to
  // have b of 2 as well, batches of 6 and 2 would not meet.
  if (in_1_first_sum_idx > 0 && in_1_continue_sum && !in_2_has_non_1_batch) {
    std::fill_n(e.in_1_dim_type.begin(), in_1_first_sum_idx, DimType::batch);
  } else if (in_2_first_sum_idx > 0 && in_2_continue_sum && !in_1_has_non_1_batch) {
    std::fill_n(e.in_2_dim_type.begin(), in_2_first_sum_idx, DimType::batch);
  }
}

// Stage 3: operand orders, the uxMatMul shapes and the result's order; none when it goes on.
std::optional<std::string> einsum_operands(TwoInEinsum& e) {
  // 1-2. input 1 grouped batch, sum, individual
  for (DimType key : {DimType::batch, DimType::sum, DimType::ind})
    for (size_t i = 0; i < e.in_1_dim_type.size(); ++i)
      if (e.in_1_dim_type[i] == key) e.perm_1.push_back(static_cast<int64_t>(i));
  // Within a group the axes keep their original order. For "bij" classed batch, ind, sum, perm_1
  // is [0, 2, 1] and the permuted term is "bji".
  for (int64_t i : e.perm_1) {
    e.in_1_eq_perm += e.in_1_eq[i];
    e.in_1_shape_perm.push_back(e.in_1_shape[i]);
    e.in_1_dim_type_perm.push_back(e.in_1_dim_type[i]);
  }
  // 3-4. input 2 follows input 1's shared subscripts, then its own individual ones
  for (size_t i = 0; i < e.in_1_eq_perm.size(); ++i) {
    // Taking the positions in input 1's order lines up the batch and summed axes of both operands.
    // Flattened into one axis, they would otherwise pair up the wrong elements.
    const size_t j = e.in_2_eq.find(e.in_1_eq_perm[i]);
    if (j != std::string::npos && e.in_1_dim_type_perm[i] != DimType::ind) e.perm_2.push_back(static_cast<int64_t>(j));
  }
  for (size_t i = 0; i < e.in_2_dim_type.size(); ++i)
    if (e.in_2_dim_type[i] == DimType::ind) e.perm_2.push_back(static_cast<int64_t>(i));
  // A relabelled position of input 2 that no group places would change the element count.
  Ints sorted_2 = e.perm_2;
  // Sorted, the order must be exactly 0 to rank - 1, which catches a missing axis and a doubled
  // one. Take "aij,ajk->aik" with a of 1 in input 1 and 5 in input 2: a is relabelled batch in
  // input 1 but stays `ind` in input 2, so perm_2 is [0, 1, 0, 2], four entries for three axes,
  // and the conversion is refused.
  std::sort(sorted_2.begin(), sorted_2.end());
  if (sorted_2.size() != e.in_2_shape.size() || !is_identity(sorted_2))
    return fmt::format("the axes of input 2 ('{}') are not each placed once in its operand order {}, so the operand "
                       "would not keep its elements",
                       e.in_2_eq, e.perm_2);
  for (int64_t i : e.perm_2) {
    e.in_2_eq_perm += e.in_2_eq[i];
    e.in_2_shape_perm.push_back(e.in_2_shape[i]);
    e.in_2_dim_type_perm.push_back(e.in_2_dim_type[i]);
  }
  // 5. groups
  for (size_t i = 0; i < e.in_1_eq_perm.size(); ++i) {
    if (e.in_1_dim_type_perm[i] == DimType::batch) e.in_1_batch += e.in_1_eq_perm[i];
    if (e.in_1_dim_type_perm[i] == DimType::sum) e.sum += e.in_1_eq_perm[i];
  }
  for (size_t i = 0; i < e.in_2_eq_perm.size(); ++i)
    if (e.in_2_dim_type_perm[i] == DimType::batch) e.in_2_batch += e.in_2_eq_perm[i];
  // The two batch groups can differ in length after relabelling: "bij,jk->bik" gives b1 of 2 and
  // b2 of 0. Each operand therefore needs its own offset to its summed group.
  const size_t b1 = e.in_1_batch.size(), b2 = e.in_2_batch.size(), ns = e.sum.size();
  // 6. the same summed subscripts right after both batch groups
  if (e.in_2_eq_perm.substr(std::min(b2, e.in_2_eq_perm.size()), ns) != e.sum)
    return fmt::format("the summed subscripts '{}' do not follow both batch groups alike ('{}' and '{}'), so the "
                       "operands meet in no one product axis",
                       e.sum, e.in_1_eq_perm, e.in_2_eq_perm);
  // The check above has shown that ns subscripts follow b2 in input 2, so this comparison stays
  // inside both shapes.
  if (!std::equal(e.in_1_shape_perm.begin() + b1, e.in_1_shape_perm.begin() + b1 + ns, e.in_2_shape_perm.begin() + b2))
    return fmt::format("the summed subscripts '{}' differ in size between {} and {}, so their product is no sum of "
                       "pairs",
                       e.sum, e.in_1_shape_perm, e.in_2_shape_perm);
  // 7-8. individual subscripts, a size-1 side of a broadcast dropped
  for (size_t i = 0; i < e.in_1_eq_perm.size(); ++i)
    if (e.in_1_dim_type_perm[i] == DimType::ind && (!contains(e.in_2_eq, e.in_1_eq_perm[i]) || e.in_1_shape_perm[i] != 1))
      e.individual += e.in_1_eq_perm[i];
  // The mirror of the loop above, so a broadcast subscript enters `individual` once, from the side
  // with the larger size. In "ja,jak->ak" with a of 1 and then 5, only input 2 adds a.
  for (size_t i = 0; i < e.in_2_eq_perm.size(); ++i)
    if (e.in_2_dim_type_perm[i] == DimType::ind && (!contains(e.in_1_eq, e.in_2_eq_perm[i]) || e.in_2_shape_perm[i] != 1))
      e.individual += e.in_2_eq_perm[i];
  // The longer group holds the relabelled axes too, which the other input lacks. They must be
  // named here, or the Reshape after the product could not split the batch axis again.
  e.out_batch = b1 > b2 ? e.in_1_batch : e.in_2_batch;
  e.output = e.out_batch + e.individual;
  // 9. every output subscript produced
  for (char c : e.out_eq)
    if (!contains(e.output, c))
      return fmt::format("the product gives no output subscript '{}' (it gives '{}'), so the output cannot be taken "
                         "from it",
                         c, e.output);
  // 10-11. what is summed after the product, and the order of the rest
  for (char c : e.output)
    if (!contains(e.out_eq, c) && !contains(e.reduce_symbol, c)) e.reduce_symbol += c;
  // Each position is replaced by its rank among the kept ones, because the reduced axes are gone
  // by the time of the Transpose. With `output` "abcd" and the output term "dca", b is reduced,
  // the positions are [3, 2, 0] and out_perm is [2, 1, 0].
  Ints positions;
  for (char c : e.out_eq) positions.push_back(static_cast<int64_t>(e.output.find(c)));
  Ints sorted = positions;
  std::sort(sorted.begin(), sorted.end());
  for (int64_t pos : positions)
    e.out_perm.push_back(std::lower_bound(sorted.begin(), sorted.end(), pos) - sorted.begin());
  // 12. subscript sizes, input 2's replacing input 1's unless skipped as a broadcast 1
  for (size_t i = 0; i < e.in_1_eq_perm.size(); ++i)
    if (!(e.in_1_dim_type_perm[i] == DimType::ind && e.in_1_shape_perm[i] == 1 && contains(e.in_2_eq_perm, e.in_1_eq_perm[i])))
      e.alphabet_size_map[e.in_1_eq_perm[i]] = e.in_1_shape_perm[i];
  // The skip condition matches the one that drops a subscript from `individual`, so each letter of
  // `output` has an entry and the at() calls below find it.
  for (size_t i = 0; i < e.in_2_eq_perm.size(); ++i)
    if (!(e.in_2_dim_type_perm[i] == DimType::ind && e.in_2_shape_perm[i] == 1 && contains(e.in_1_eq_perm, e.in_2_eq_perm[i])))
      e.alphabet_size_map[e.in_2_eq_perm[i]] = e.in_2_shape_perm[i];
  // 13. operand shapes
  const auto& s1 = e.in_1_shape_perm;
  // Both permuted shapes read batch, sum, individual, so b and b + ns are the group borders. A
  // group without axes multiplies to 1.
  const auto& s2 = e.in_2_shape_perm;
  const auto sum_size = checked_product(s1.begin() + b1, s1.begin() + b1 + ns);
  const auto batch_1 = checked_product(s1.begin(), s1.begin() + b1), ind_1 = checked_product(s1.begin() + b1 + ns, s1.end());
  const auto batch_2 = checked_product(s2.begin(), s2.begin() + b2), ind_2 = checked_product(s2.begin() + b2 + ns, s2.end());
  if (!sum_size || !batch_1 || !ind_1 || !batch_2 || !ind_2)
    return fmt::format("an operand size of {} or {} overflows, so the operands have no uxMatMul shape", s1, s2);
  e.sum_size = *sum_size;
  // For "bij,bjk->bik" with [2, 3, 4] and [2, 4, 5] these are [2, 4, 1, 3] and [2, 4, 1, 5]; axis
  // 1 is the one the product sums over.
  e.uxmatmul_1_shape = {*batch_1, e.sum_size, 1, *ind_1};
  e.uxmatmul_2_shape = {*batch_2, e.sum_size, 1, *ind_2};
  // 14-15. result shapes, checked against the recorded output
  for (char c : e.output) {
    e.uxmatmul_out_shape_split.push_back(e.alphabet_size_map.at(c));
    if (!contains(e.reduce_symbol, c)) e.uxmatmul_out_shape_split_exclude_reduce.push_back(e.alphabet_size_map.at(c));
  }
  Shape produced;
  for (int64_t p : e.out_perm) produced.push_back(e.uxmatmul_out_shape_split_exclude_reduce[p]);
  // The match is exact, rank included: for an empty output term `produced` is empty, so a recorded
  // output shape of [1] is refused.
  if (produced != e.out_shape)
    return fmt::format("the output shape {} is not the product's {}, so the product would not give the output",
                       shape_str(e.out_shape), shape_str(produced));
  return std::nullopt;
}

// One input in the uxMatMul operand layout: a constant rearranged (a new one when another
// node reads it too), else a Transpose and a Reshape where each changes something.
std::string einsum_operand(Patch& p, const std::string& name, const std::optional<Array>& value, const Ints& perm,
                           const Shape& shape_perm, const Ints& ux_shape, bool again) {
  // The Transpose and Reshape are applied to the value itself, so a constant operand adds no nodes
  // for them.
  if (value) {
    Array v = transpose(*value, perm).reshape(ux_shape);
    return again ? p.add_const(name, "_ux", std::move(v)) : p.rewrite_const(name, std::move(v), "_ux");
  }
  std::string t = name;
  if (!is_identity(perm)) t = p.op("Transpose", {t}, {.attrs = {{"perm", perm}}});
  // ux_shape has four entries, so the Reshape is left out only when the permuted operand already
  // has that 4-D shape.
  if (Shape(ux_shape.begin(), ux_shape.end()) != shape_perm) t = p.op("Reshape", {t, ux_shape});
  return t;
}

// Stage 4: the nodes; the last writes the Einsum's output.
void einsum_emit(const IRGraph& ir, const onnx::NodeProto& einsum, const TwoInEinsum& e, Patch& p) {
  const std::string& A = einsum.input(0);
  const std::string& B = einsum.input(1);
  // Both values are read before either is rewritten: the inputs may be one constant.
  const std::optional<Array> a = ir.get_const(A), b = ir.get_const(B);
  const std::string in_1_rs = einsum_operand(p, A, a, e.perm_1, e.in_1_shape_perm, e.uxmatmul_1_shape, false);
  // When both inputs name the same constant, the first call has already rewritten it for input 1's
  // layout. The second layout may differ, so it is added as a separate constant.
  const std::string in_2_rs = einsum_operand(p, B, b, e.perm_2, e.in_2_shape_perm, e.uxmatmul_2_shape, a && B == A);
  std::string last_out;
  // The constant operand goes first only with a batch of 1. The product then comes out as [b,
  // ind_2, 1, ind_1], and exchanging axes 1 and 3 restores [b, ind_1, 1, ind_2], which the Reshape
  // below expects in either case.
  if (b && e.uxmatmul_2_shape[0] == 1) {
    last_out = p.op("uxMatMul", {in_2_rs, in_1_rs});
    last_out = p.op("Transpose", {last_out}, {.attrs = {{"perm", Ints{0, 3, 2, 1}}}});
  } else {
    last_out = p.op("uxMatMul", {in_1_rs, in_2_rs});
  }
  // The elements already lie in the order of `output`: batch, then input 1's individual axes, then
  // input 2's. Splitting the flattened axes is therefore a plain Reshape; a dropped size-1 axis
  // does not change the count.
  std::string last_tensor = p.op("Reshape", {last_out, e.uxmatmul_out_shape_split});
  if (!e.reduce_symbol.empty()) {
    Ints reduce_axes;
    // The axes are positions in `output`, so the reduction has to come after the Reshape that
    // splits them and before the Transpose, whose permutation counts only the remaining axes.
    for (char c : e.reduce_symbol) reduce_axes.push_back(static_cast<int64_t>(e.output.find(c)));
    std::sort(reduce_axes.begin(), reduce_axes.end());
    last_tensor = p.op("ReduceSum", {last_tensor, reduce_axes}, {.attrs = {{"keepdims", 0}}});
  }
  // If the order is already right, the node added last, the Reshape or the ReduceSum, is made to
  // write the Einsum's output, so readers of that name are unaffected.
  if (!is_identity(e.out_perm))
    p.op("Transpose", {last_tensor}, {.outputs = einsum.output(), .attrs = {{"perm", e.out_perm}}});
  else
    p.added().back().set_output(0, einsum.output(0));
  p.remove(einsum);
}

// The subscripts a contraction of terms eq1_idx and eq2_idx keeps: those the output term or
// another term holds, in the order of first appearance in the two terms.
std::string _get_keep_sym(size_t eq1_idx, size_t eq2_idx, const std::string& out_eq,
                          const std::vector<std::string>& all_eq) {
  std::string keep_sym;
  for (char c : all_eq[eq1_idx] + all_eq[eq2_idx]) {
    // A letter shared by the two terms is taken once, since the result becomes an output term and
    // output_term_refusal rejects repeats.
    if (contains(keep_sym, c)) continue;
    // In "ab,bc,cd->ad", for terms 0 and 1, a is in the output and c is in term 2, while b is in
    // neither, so the result is "ac" and b is summed in the first product.
    bool kept = contains(out_eq, c);
    for (size_t k = 0; k < all_eq.size() && !kept; ++k)
      kept = k != eq1_idx && k != eq2_idx && contains(all_eq[k], c);
    if (kept) keep_sym += c;
  }
  return keep_sym;
}

}  // namespace

// Einsum(x) "ijk->ki"  ->  Transpose(ReduceSum(x, axes [1], keepdims 0), perm [1, 0])
RuleResult _p_convert_1in_einsum(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& einsum = *nodes[0];
  if (einsum.input_size() != 1)
    return decline(Cond("writer"), "'{}' has {} inputs, not one, the sum and transpose this conversion writes",
                   einsum.name(), einsum.input_size());
  const std::string equation = ir.get_attr_str(einsum, "equation");
  if (const auto r = equation_refusal(equation)) return decline(Cond("equation"), *r);
  // Only the rank is needed here, so sizes that are not known do not stop this conversion.
  const auto rank = rank_of(ir, einsum.input(0));
  if (!rank || *rank == 0)
    return decline(Cond("shape"),
                   "the input '{}' has no known shape of rank 1 or more, so the subscripts name no known axes",
                   einsum.input(0));
  const Terms t = split_equation(equation);
  if (t.in.size() != 1 || t.in[0].size() != *rank)
    return decline(Cond("axes"),
                   "the input part of '{}' does not give one subscript per dimension of the rank-{} input, so the "
                   "subscripts name no axes",
                   equation, *rank);
  if (const auto r = output_term_refusal(t)) return decline(Cond("output_term"), *r);
  const std::string& left_part = t.in[0];
  const std::string& right_part = t.out;
  std::string keep_sym;
  Ints reduce_axes;
  // keep_sym follows the input's axis order, which is the axis order after the ReduceSum. For
  // "ijk->ki" it is "ik", with reduce_axes [1].
  for (size_t i = 0; i < left_part.size(); ++i) {
    if (contains(right_part, left_part[i]))
      keep_sym += left_part[i];
    else
      reduce_axes.push_back(static_cast<int64_t>(i));
  }
  Ints perm;
  // Positions are looked up in keep_sym, not in the input term, because the reduced axes no longer
  // exist: k is at 1 and i at 0, so perm is [1, 0]. output_term_refusal has made sure that each
  // letter is found.
  for (char c : right_part) perm.push_back(static_cast<int64_t>(keep_sym.find(c)));
  // The element type matters only when something is summed; a pure reordering is converted for
  // other types too.
  if (!reduce_axes.empty())
    if (const auto r = type_refusal(ir, einsum, "ReduceSum")) return decline(Cond("dtype"), *r);
  Patch p(ir);
  std::string in_tensor = einsum.input(0);
  if (!reduce_axes.empty())
    in_tensor = p.op("ReduceSum", {in_tensor}, {.attrs = {{"axes", reduce_axes}, {"keepdims", false}}});
  // The rank is at least 1, so each letter is either reduced or kept and at least one node is
  // added. An identity order therefore still gets its Transpose: for "i->i" it is the only node
  // there is to write the output.
  if (!keep_sym.empty()) in_tensor = p.op("Transpose", {in_tensor}, {.attrs = {{"perm", perm}}});
  p.added().back().set_output(0, einsum.output(0));
  p.remove(einsum);
  return p;
}

// Einsum(x, y) "bij,bjk->bik"  ->  Reshape(uxMatMul(Reshape(Transpose(x, [0, 2, 1]), [2, 4, 1, 3]),
//                                                 Reshape(y, [2, 4, 1, 5])), [2, 3, 5])
RuleResult _p_convert_einsum_to_uxmatmul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& einsum = *nodes[0];
  TwoInEinsum e;
  // The stages fill `e` in turn and must run in this order: classing needs the checked shapes, and
  // the operand orders need the classes. The Patch is created only after the last refusal, so a
  // declined Einsum leaves nothing half built.
  if (const auto r = einsum_entry(ir, einsum, e)) return decline(Cond("entry"), *r);
  einsum_classify(e);
  if (const auto r = einsum_operands(e)) return decline(Cond("operands"), *r);
  if (const auto r = type_refusal(ir, einsum, "uxMatMul")) return decline(Cond("dtype"), *r);
  Patch p(ir);
  einsum_emit(ir, einsum, e, p);
  return p;
}

// Einsum(A, B, C) "ab,bc,cd->ad"  ->  Einsum(Einsum(A, B) "ab,bc->ac", C) "ac,cd->ad"
RuleResult _p_convert_Nin_einsum(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& einsum = *nodes[0];
  const size_t n = static_cast<size_t>(einsum.input_size());
  if (n <= 2)
    return decline(Cond("form"), "'{}' has {} inputs, not three or more, so there is no chain of products to split",
                   einsum.name(), n);
  const std::string equation = ir.get_attr_str(einsum, "equation");
  if (const auto r = equation_refusal(equation)) return decline(Cond("equation"), *r);
  std::vector<DimList> in_shapes;
  // Sizes may be symbolic here; what the checks below compare is the rank of each input with the
  // length of its term.
  for (const std::string& in : einsum.input()) {
    const auto dims = shape_of(ir, in).dims();
    if (!dims || dims->empty())
      return decline(Cond("shape"),
                     "input '{}' has no known shape of rank 1 or more, so the subscripts name no known axes", in);
    in_shapes.push_back(*dims);
  }
  const Terms t = split_equation(equation);
  if (t.in.size() != n)
    return decline(Cond("form"), "the equation '{}' has {} input terms for {} inputs, so the terms pair with no inputs",
                   equation, t.in.size(), n);
  for (size_t i = 0; i < n; ++i)
    if (t.in[i].size() != in_shapes[i].size())
      return decline(Cond("axes"),
                     "input term {} '{}' does not give one subscript per dimension of the rank-{} input, so the "
                     "subscripts name no axes",
                     i, t.in[i], in_shapes[i].size());
  if (const auto r = output_term_refusal(t)) return decline(Cond("output_term"), *r);
  const std::vector<std::string>& left_eqs = t.in;
  std::map<char, Dim> sym_dim_map;
  for (size_t i = 0; i < n; ++i)
    for (size_t d = 0; d < left_eqs[i].size(); ++d) sym_dim_map.emplace(left_eqs[i][d], in_shapes[i][d]);
  // Picks the pair whose contraction keeps the fewest subscripts. For "ab,bc,cd->ad" the pairs (0,
  // 1), (0, 2) and (1, 2) keep "ac", "abcd" and "bd", so (0, 1) wins.
  size_t best_i = 0, best_j = 1;
  std::string new_right_part;
  bool first = true;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      std::string keep = _get_keep_sym(i, j, t.out, left_eqs);
      // `first` is needed because new_right_part starts empty and no length is below 0. The strict
      // comparison lets the earliest pair win a tie, which keeps the choice deterministic.
      if (first || keep.size() < new_right_part.size()) {
        best_i = i, best_j = j, new_right_part = std::move(keep), first = false;
      }
    }
  // The remaining terms and inputs are collected in one loop so that they stay paired and in their
  // original order.
  std::vector<std::string> other_eqs, others_in;
  for (size_t k = 0; k < n; ++k)
    if (k != best_i && k != best_j) other_eqs.push_back(left_eqs[k]), others_in.push_back(einsum.input(k));
  Patch p(ir);
  const std::string min_part_out =
      p.op("Einsum", {einsum.input(best_i), einsum.input(best_j)},
           {.name = einsum.name(),
            .attrs = {{"equation", left_eqs[best_i] + "," + left_eqs[best_j] + "->" + new_right_part}}});
  // The intermediate tensor is new, so its shape and type are recorded here; the two-input
  // conversion declines an operand whose shape is unknown.
  DimList shape;
  for (char c : new_right_part) shape.push_back(sym_dim_map.at(c));
  p.set_shape(min_part_out, shape, ir.get_dtype(einsum.input(0)));
  std::vector<Input> inputs = {min_part_out};
  // The intermediate result is the first input, so its term has to lead the equation: "ac", then
  // ",cd", then "->ad".
  std::string rest = new_right_part;
  for (size_t k = 0; k < others_in.size(); ++k) {
    inputs.emplace_back(others_in[k]);
    rest += "," + other_eqs[k];
  }
  // This Einsum has one input fewer than the one it replaces. Four inputs thus become three and
  // then two when the rule is applied again, and the two-input conversion can take over. The
  // suffix, "_1" for three inputs, sets its name apart from the first product, which keeps the
  // original name.
  p.op("Einsum", std::move(inputs),
       {.outputs = einsum.output(),
        .name = einsum.name() + "_" + std::to_string(others_in.size()),
        .attrs = {{"equation", rest + "->" + t.out}}});
  p.remove(einsum);
  return p;
}

}  // namespace vexa::rules
