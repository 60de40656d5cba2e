// Records, tables and rule cases for the range optimiser's tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../common/model_builder.h"
#include "../common/quant_record.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quant_vocab/record.h"

namespace vexa::test {

// A range (one entry per channel; empty: none) and the record's dtype.
struct Range {
  Doubles min, max;
  std::string dtype = "int8";
};

using Ranges = std::vector<std::pair<std::string, Range>>;

inline QuantTab tab_of(const Ranges& records) {
  QuantTab tab;
  for (const auto& [name, r] : records)
    tab.insert_or_assign(name, quant_record(name, {.dtype = r.dtype, .min = r.min, .max = r.max}));
  return tab;
}

inline Range range_of(const QuantTab& tab, const std::string& name) {
  const QuantRecord& par = tab.at(name);
  return {get_reals(par, qkey::min), get_reals(par, qkey::max), get_text(par, qkey::dtype)};
}

// Every record of `tab` holds what `expect` says, and no record is missing or extra.
inline void expect_table(const QuantTab& tab, const Ranges& expect) {
  EXPECT_EQ(tab.size(), expect.size());
  for (const auto& [name, r] : expect) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tab.contains(name));
    const Range got = range_of(tab, name);
    // Exact values; a NaN the table keeps equals a NaN expected.
    EXPECT_THAT(got.min, testing::Pointwise(testing::NanSensitiveDoubleEq(), r.min));
    EXPECT_THAT(got.max, testing::Pointwise(testing::NanSensitiveDoubleEq(), r.max));
    EXPECT_EQ(got.dtype, r.dtype);
  }
}

inline std::vector<std::string> names_of(const Forbid& f) { return {f.names.begin(), f.names.end()}; }

// The default rule table with the Tanh/Sigmoid rule counting its calls in `sweeps`: one call
// a sweep on a graph with one Sigmoid.
inline std::vector<RulerEntry> counting_ruler(int& sweeps) {
  std::vector<RulerEntry> ruler = default_ruler();
  for (RulerEntry& e : ruler) {
    if (e.key != "adjust_tanh_sigmoid") continue;
    e.proc = [&sweeps, inner = e.proc](const IRGraph& g, const onnx::NodeProto& n, QuantTab& t, Forbid& f) {
      ++sweeps;
      return inner(g, n, t, f);
    };
  }
  return ruler;
}

using GraphMaker = std::function<std::unique_ptr<IRGraph>()>;

// One call of a rule on the node `node` of the graph: its result, the whole table afterwards
// (records not listed in `changed` keep their range) and the forbidden names afterwards.
struct RangeRuleCase {
  std::string name;
  GraphMaker graph;
  Ranges records;
  std::string node;
  bool fires;
  Ranges changed;
  std::vector<std::string> forbid_before = {};
  std::vector<std::string> forbid_after = {};  // sorted
};

inline void run_range_cases(const std::vector<RangeRuleCase>& cases, const RangeRule& rule) {
  for (const RangeRuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ir = c.graph();
    QuantTab tab = tab_of(c.records);
    Forbid forbid;
    for (const auto& n : c.forbid_before) forbid.add(n);
    EXPECT_EQ(rule(*ir, test::node_of(*ir, c.node), tab, forbid), c.fires);
    Ranges expect = c.records;
    for (const auto& [name, r] : c.changed) {
      auto at = std::find_if(expect.begin(), expect.end(), [&](const auto& e) { return e.first == name; });
      if (at == expect.end())
        expect.emplace_back(name, r);
      else
        at->second = r;
    }
    expect_table(tab, expect);
    EXPECT_EQ(names_of(forbid), c.forbid_after);
  }
}

}  // namespace vexa::test
