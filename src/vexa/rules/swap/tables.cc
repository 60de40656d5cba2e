// The swap module's tables: every Reshape pair in both orders.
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

std::vector<RuleRow> build_fuse_swap() {
  std::vector<RuleRow> rows;
  for (const auto& [op, word] : kReshapePartners) {
    rows.push_back({.key = std::string("swap_reshape_") + word, .ops = {"Reshape", op}, .proc = _p_swap_reshape});
    rows.push_back({.key = std::string("swap_") + word + "_reshape", .ops = {op, "Reshape"}, .proc = _p_swap_reshape});
  }
  return rows;
}

RuleTableView fuse_swap() {
  static const std::vector<RuleRow> rows = build_fuse_swap();
  return rows;
}

}  // namespace

RuleGroups swap_rules() { return {.fuse = fuse_swap()}; }

}  // namespace vexa::rules
