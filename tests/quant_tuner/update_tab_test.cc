// The range update: refusals, the four merge modes, quantisation-aware graphs.
#include <cmath>
#include <limits>

#include "../common/error_of.h"
#include "tuner_kit.h"

namespace vexa {
namespace {

using namespace test;

std::unique_ptr<IRGraph> identity_graph(bool qat = false, int64_t opt_level = 3) {
  IRGraphOptions opts;
  opts.settings.qat = qat;
  opts.settings.opt_level = opt_level;
  return test::ModelBuilder().input("x", {1, 4}).node("Identity", {"x"}, {"t"}, "id").output("t", {1, 4}).ir(opts);
}

// Built positionally in the case table, so the order of the fields matters: a field put in the
// middle shifts the values of the longer rows. Rows that stop early take the defaults: cover mode,
// no change reported, the record as before.
struct UpdateCase {
  std::string name;
  std::optional<Range> record;  // none: no record of "t"
  Doubles l_min, l_max;
  std::string mode = "cover";
  bool fires = false;
  std::optional<Range> after = std::nullopt;  // none: the record as before
  bool forbid = false;
  bool qat = false;
  int64_t opt_level = 3;
};

// The merge is decided on the first channel and then takes whole lists. Narrowing [-1, 1] with
// [-0.5, 2] gives max(-1, -0.5) = -0.5 and min(1, 2) = 1. With two channels and a proposed min of
// {-0.5, -7}, -0.5 > -1 copies the full list, so the second channel goes from -1 to -7. Expanding
// by a min of {-1, -5} compares -1 with -1, finds nothing lower and leaves the -5 out.
TEST(UpdateTab, EdgeCasesAndModes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<UpdateCase> cases = {
      {"forbidden name keeps even its empty dtype", Range{{-1}, {1}, ""}, {-2}, {2}, "cover", false, {}, true},
      {"no record", std::nullopt, {-2}, {2}},
      {"empty proposal", Range{{-1}, {1}}, {}, {2}},
      {"NaN in l_max only", Range{{-1}, {1}}, {-2}, {2, nan}},
      {"QAT below level 3: range kept, dtype filled",
       Range{{-1}, {1}, ""},
       {-2},
       {2},
       "cover",
       false,
       Range{{-1}, {1}, "int16"},
       false,
       true,
       2},
      {"QAT below level 3 without range: written",
       Range{{}, {}},
       {-2},
       {2},
       "narrow",
       true,
       Range{{-2}, {2}},
       false,
       true,
       2},
      {"QAT at level 3 merges", Range{{-1}, {1}}, {-2}, {2}, "cover", true, Range{{-2}, {2}}, false, true, 3},
      {"cover equal: dtype filled, no change",
       Range{{-1}, {1}, ""},
       {-1},
       {1},
       "cover",
       false,
       Range{{-1}, {1}, "int16"}},
      {"cover replaces", Range{{-1}, {1}}, {-2, -3}, {2, 3}, "cover", true, Range{{-2, -3}, {2, 3}}},
      {"narrow raises the lower end only", Range{{-1}, {1}}, {-0.5}, {2}, "narrow", true, Range{{-0.5}, {1}}},
      {"narrow both ends", Range{{-1}, {1}}, {-0.5}, {0.5}, "narrow", true, Range{{-0.5}, {0.5}}},
      {"narrow equal", Range{{-1}, {1}}, {-1}, {1}, "narrow"},
      {"narrow disjoint above: min passes max", Range{{-1}, {1}}, {2}, {3}, "narrow", true, Range{{2}, {1}}},
      {"narrow copies every channel",
       Range{{-1, -1}, {1, 1}},
       {-0.5, -7},
       {2, 2},
       "narrow",
       true,
       Range{{-0.5, -7}, {1, 1}}},
      {"narrow on an empty min covers", Range{{}, {1}}, {-2}, {2}, "narrow", true, Range{{-2}, {2}}},
      {"expand", Range{{-1}, {1}}, {-2}, {0.5}, "expand", true, Range{{-2}, {1}}},
      {"expand compares first channels only", Range{{-1, -1}, {1, 1}}, {-1, -5}, {1, 5}, "expand"},
      {"create on a record with range", Range{{-1}, {1}}, {-2}, {2}, "create"},
      {"create on an empty min covers", Range{{}, {}}, {-2}, {2}, "create", true, Range{{-2}, {2}}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ir = identity_graph(c.qat, c.opt_level);
    Ranges records;
    if (c.record) records.emplace_back("t", *c.record);
    QuantTab tab = tab_of(records);
    Forbid forbid;
    if (c.forbid) forbid.add("t");
    // The proposal says int16 while Range defaults to int8. Rows expecting int16 afterwards are
    // those whose record began with an empty dtype; an int8 that is still there after a change
    // shows that a dtype already set is not overwritten.
    EXPECT_EQ(_update_tab(*ir, tab, "t", "int16", c.l_min, c.l_max, forbid,
                          *parse_enum<UpdateMode>(std::string_view(c.mode))),
              c.fires);
    // Without a record the update must add none, so the table has to stay empty.
    if (c.record)
      expect_table(tab, {{"t", c.after.value_or(*c.record)}});
    else
      EXPECT_TRUE(tab.empty());
  }
}

TEST(UpdateTab, NoneRangeCountsAsEmpty) {
  const auto ir = identity_graph();
  QuantTab tab = tab_of({{"t", Range{{-1}, {1}}}});
  // Only min becomes None while max keeps its list, yet create mode, which leaves a record with a
  // range alone, writes both ends.
  set_value(tab.at("t"), qkey::min, Value());
  EXPECT_TRUE(_update_tab(*ir, tab, "t", "int8", {-2}, {2}, Forbid{}, UpdateMode::create));
  expect_table(tab, {{"t", Range{{-2}, {2}}}});
}

TEST(UpdateTab, RecordKeepsItsOwnLists) {
  const auto ir = identity_graph();
  QuantTab tab = tab_of({{"t", Range{{-1}, {1}}}});
  Doubles lo = {-2}, hi = {2};
  ASSERT_TRUE(_update_tab(*ir, tab, "t", "int8", lo, hi, Forbid{}));
  // Changing the caller's vectors after the call shows whether the record took copies: shared
  // storage would turn min into -9 and give max a second entry.
  lo[0] = -9;
  hi.push_back(4);
  expect_table(tab, {{"t", Range{{-2}, {2}}}});
}

TEST(UpdateTab, RecordWithoutRangeKeyIsAnError) {
  const auto ir = identity_graph();
  QuantTab tab = tab_of({{"t", Range{{-1}, {1}}}});
  erase_key(tab.at("t"), qkey::max);
  EXPECT_EQ(test_common::error_of([&] { _update_tab(*ir, tab, "t", "int8", {-2}, {2}, Forbid{}); }),
            "quant_tab['t'] has no 'max'");
}

}  // namespace
}  // namespace vexa
