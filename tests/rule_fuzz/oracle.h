// The rule fuzzer's oracle: a generated model through the rule engine, and what must hold of
// the result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/rules/common/rule.h"

namespace vexa::fuzz {

// The checks, in the order a failure is named by (crash and timeout are seen by the
// driver: the process running the oracle died or ran out of time).
enum class Check : int {
  none = 0,
  exception = 1,       // an exception escaped the engine, or the rewritten graph does not run
  invalid_result = 2,  // the result fails the ONNX checker or strict shape inference
  interface = 3,       // a graph input or output lost its name, element type or shape
  numeric = 4,         // an output outside the error model's bound of the original's
  loop_guard = 5,      // the walk reached its fixed point only through the loop guard
  crash = 6,
  timeout = 7,
  order = 8,  // the row fired, and does not on the same model with its nodes in another valid order
  // with input-shape sets: an output of a set after the first outside its bound, or a value
  // that differs between the sets where a quantised graph's one record quantises it
  shape_sets = 9,
};
const char* check_name(Check c);

// A row as the fuzzer tries it: the tables it runs in, and its chain.
struct FuzzRow {
  std::string key;
  std::string where;  // "<module>/<table>", or "<module>/direct" for a rule in no table
  RuleRow row;
  RuleGroups groups;  // the row's own table (a direct rule: a table of itself)
};

// Every row of every module's tables, then the rules that stand in no table.
std::vector<FuzzRow> all_rows();

// A row that replaces a function by another on purpose: its rewrite may move an output that
// reads what it rewrote by up to `abs + rel |y|` beyond the rounding bound.
struct Approximation {
  const char* row;
  double abs;  // the two functions' largest difference over every x
  double rel;  // the constants the row matches within a tolerance, relative to the output
  const char* why;
};
// The row's, none for a row that keeps its function.
const Approximation* approximation_of(const std::string& row);

struct Outcome {
  bool valid_model = true;  // the generated model passed the checker and strict inference
  std::string invalid_why;
  bool matched = false;  // the row's chain matched (it fired or declined)
  bool fired = false;    // the row fired
  bool any_fired = false;
  bool numeric_checked = false;
  std::vector<std::string> declines;  // this row's decline reasons
  std::vector<std::string> fired_rules;
  Check failed = Check::none;
  std::string detail;
};

// Runs `model` through the row's table (or, `whole_stage`, the registry's three tables) and
// checks the result.
// `passes`: only these rows are tried (a test case that runs its rows alone).
// `shape_sets`: the graph holds these input-shape sets (largest first, the model declared at
// the first), as a build with dynamic_input does, in a quantised build on odd seeds' halves;
// every set's outputs are checked.
Outcome run_oracle(const onnx::ModelProto& model, const std::map<std::string, Shape>& feed_shapes, const FuzzRow& row,
                   bool whole_stage, uint64_t seed,
                   const std::optional<std::vector<std::string>>& passes = std::nullopt,
                   const std::vector<std::map<std::string, Shape>>& shape_sets = {});

}  // namespace vexa::fuzz
