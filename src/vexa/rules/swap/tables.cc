// The swap module's tables: every Reshape pair and every Transpose pair in both orders,
// then Expand with Cast, the Transpose/Reshape chains and the Gather and ScatterND pairs.
#include <utility>

#include "vexa/rules/swap/swap_rules.h"

namespace vexa::rules {

namespace {

// The Reshape family: op type and the word its keys spell it with.
constexpr std::pair<const char*, const char*> kReshapePartners[] = {
    {"Add", "add"},
    {"Sub", "sub"},
    {"Mul", "mul"},
    {"Div", "div"},
    {"PRelu", "prelu"},
    {"BatchNormalization", "bn"},
    {"Softmax", "softmax"},
    {"uxSoftmaxV13", "uxsoftmaxv13"},
    {"LogSoftmax", "logsoftmax"},
    {"LpNormalization", "lpnorm"},
    {"Pad", "pad"},
    {"Gather", "gather"},
    {"Slice", "slice"},
    {"uxDtypeCast", "uxdtypecast"},
    {"Cast", "cast"},
    {"Relu", "relu"},
    {"Clip", "clip"},
    {"LeakyRelu", "leakyrelu"},
    {"uxGelu", "uxgelu"},
    {"uxMish", "mish"},
    {"uxSwish", "swish"},
    {"Sigmoid", "sigmoid"},
    {"Elu", "elu"},
    {"Exp", "exp"},
    {"Tanh", "tanh"},
    {"Log", "log"},
    {"Conv", "conv"},
    {"uxGlu", "glu"},
    {"uxNorm", "norm"},
};

// The Transpose family, in its own order (uxGlu spelt "uxglu" here).
constexpr std::pair<const char*, const char*> kTransposePartners[] = {
    {"Slice", "slice"},
    {"Add", "add"},
    {"Sub", "sub"},
    {"Mul", "mul"},
    {"Div", "div"},
    {"PRelu", "prelu"},
    {"BatchNormalization", "bn"},
    {"uxDtypeCast", "uxdtypecast"},
    {"Cast", "cast"},
    {"Softmax", "softmax"},
    {"uxSoftmaxV13", "uxsoftmaxv13"},
    {"LogSoftmax", "logsoftmax"},
    {"LpNormalization", "lpnorm"},
    {"Pad", "pad"},
    {"Gather", "gather"},
    {"Relu", "relu"},
    {"Clip", "clip"},
    {"LeakyRelu", "leakyrelu"},
    {"uxGelu", "uxgelu"},
    {"uxMish", "mish"},
    {"uxSwish", "swish"},
    {"Sigmoid", "sigmoid"},
    {"uxGlu", "uxglu"},
    {"Elu", "elu"},
    {"Exp", "exp"},
    {"Tanh", "tanh"},
    {"Log", "log"},
    {"uxMatMul", "uxmatmul"},
    {"Concat", "concat"},
    {"Conv", "conv"},
    {"uxNorm", "norm"},
};

// Rows are appended in a fixed sequence: 58 from the Reshape family (29 partners in two orders),
// 62 from the Transpose family (31 partners), then 15 written out below. Each row ties a key to
// the op types in order and the proc that rewrites them.
std::vector<RuleRow> build_fuse_swap() {
  std::vector<RuleRow> rows;
  for (const auto& [op, word] : kReshapePartners) {
    // The key uses the word and the ops use the op type, and the two can differ: {"uxMish",
    // "mish"} gives the key swap_reshape_mish with ops Reshape, uxMish.
    rows.push_back({.key = std::string("swap_reshape_") + word, .ops = {"Reshape", op}, .proc = _p_swap_reshape});
    // The same proc serves both orders; the engine tells them apart by the Reshape's position,
    // which is 0 in the row above and 1 here.
    rows.push_back({.key = std::string("swap_") + word + "_reshape", .ops = {op, "Reshape"}, .proc = _p_swap_reshape});
  }
  // An op type without an adjustment is accepted by transpose_swap_adjust as it is, so a partner
  // added to this family needs one there if its attributes or constants depend on the axis order.
  for (const auto& [op, word] : kTransposePartners) {
    rows.push_back({.key = std::string("swap_transpose_") + word, .ops = {"Transpose", op}, .proc = _p_swap_transpose});
    rows.push_back(
        {.key = std::string("swap_") + word + "_transpose", .ops = {op, "Transpose"}, .proc = _p_swap_transpose});
  }
  // Unlike the family rows, this one and the next carry a pattern. They share a proc, so a pattern
  // and its ops must name the same order.
  rows.push_back({.key = "swap_expand_cast",
                  .ops = {"Expand", "Cast"},
                  .proc = _p_swap_expand_cast,
                  .pattern = &_pat_swap_expand_cast});
  rows.push_back({.key = "swap_cast_expand",
                  .ops = {"Cast", "Expand"},
                  .proc = _p_swap_expand_cast,
                  .pattern = &_pat_swap_cast_expand});
  // Layout chains, then the Gather, ScatterND pairs.
  rows.push_back(
      {.key = "swap_reshape_scatternd",
       .ops = {"Reshape", "ScatterND"},
       .proc = _p_swap_reshape_scatternd,
       .patterns = {{"data", &_pat_swap_reshape_scatternd_data}, {"updates", &_pat_swap_reshape_scatternd_updates}}});
  // The only row that sets `limit`. The row after it takes the same two op types in the opposite
  // order, with a proc and a pattern of its own.
  rows.push_back({.key = "swap_transpose_reshape",
                  .ops = {"Transpose", "Reshape"},
                  .proc = _p_swap_transpose_reshape,
                  .pattern = &_pat_swap_transpose_reshape,
                  .limit = true});
  rows.push_back({.key = "swap_reshape_transpose_v2",
                  .ops = {"Reshape", "Transpose"},
                  .proc = _p_swap_reshape_transpose,
                  .pattern = &_pat_swap_reshape_transpose});
  // The only row that sets `q_equal`, to false; the others keep the default of RuleRow.
  rows.push_back({.key = "swap_conv_reshape_transpose",
                  .ops = {"Conv", "Reshape", "Transpose"},
                  .proc = _p_swap_conv_reshape_transpose,
                  .pattern = &_pat_swap_conv_reshape_transpose,
                  .q_equal = false});
  rows.push_back({.key = "swap_uxmatmul_transpose_reshape",
                  .ops = {"uxMatMul", "Transpose", "Reshape"},
                  .proc = _p_swap_uxmatmul_transpose_reshape,
                  .pattern = &_pat_swap_uxmatmul_transpose_reshape});
  // The element-wise partners of a Gather, their key words and the patterns of both orders.
  struct GatherPartner {
    const char* op;
    const char* word;
    // Goes with ops {"Gather", op}, while gather_after goes with {op, "Gather"}. Both have the
    // same type, so the compiler does not notice if an entry lists them the wrong way round.
    const Pattern* gather_first;
    const Pattern* gather_after;
  };
  const GatherPartner gather_partners[] = {
      {"Add", "add", &_pat_swap_gather_add, &_pat_swap_add_gather},
      {"Sub", "sub", &_pat_swap_gather_sub, &_pat_swap_sub_gather},
      {"Mul", "mul", &_pat_swap_gather_mul, &_pat_swap_mul_gather},
      {"Div", "div", &_pat_swap_gather_div, &_pat_swap_div_gather},
  };
  // Two loops keep the orders apart: the four swap_gather_* rows come first, then swap_add_gather
  // to swap_div_gather. Each order has its own proc here, whereas the families share one.
  for (const GatherPartner& g : gather_partners)
    rows.push_back({.key = std::string("swap_gather_") + g.word,
                    .ops = {"Gather", g.op},
                    .proc = _p_swap_gather_elementwise,
                    .pattern = g.gather_first});
  for (const GatherPartner& g : gather_partners)
    rows.push_back({.key = std::string("swap_") + g.word + "_gather",
                    .ops = {g.op, "Gather"},
                    .proc = _p_swap_elementwise_gather,
                    .pattern = g.gather_after});
  return rows;
}

RuleTableView fuse_swap() {
  // Built once, on the first call, and kept until the program ends, so the returned view can refer
  // to these rows after the function returns.
  static const std::vector<RuleRow> rows = build_fuse_swap();
  return rows;
}

}  // namespace

// Only the `fuse` group is filled; other members of RuleGroups keep their defaults.
RuleGroups swap_rules() { return {.fuse = fuse_swap()}; }

}  // namespace vexa::rules
