// Dtype marking and conversion entries of the proposal's tables, and their derived records.
#include <functional>

#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "../common/onnx_build.h"
#include "vexa/mixed_planner/mixed_planner.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {
namespace {

using test::attr;
using test::ModelBuilder;
using test::random_array;

QuantRecord rec(const std::string& name, const std::string& dtype) {
  return QuantRecord{{"name", name},          {"dtype", dtype},      {"qtype", "asym"},     {"qmethod", "layer"},
                     {"min", List{-1.0}},     {"max", List{1.0}},    {"scale", List{0.01}}, {"zero_point", List{0}},
                     {"ori_min", List{-2.0}}, {"ori_max", List{2.0}}};
}

// x -> conv_a (w) -> a;  x -> conv_b (w) -> b: one weight shared, the input read twice.
struct TwoConvs {
  std::unique_ptr<IRGraph> ir;
  QuantTab tab;
  explicit TwoConvs(NpuTarget target = NpuTarget::lite) {
    ModelBuilder b;
    b.input("x", std::vector<int64_t>{1, 2, 4, 4})
        .init("w", random_array({2, 2, 1, 1}, 1), false)
        .node("Conv", {"x", "w"}, {"a"}, "conv_a")
        .node("Conv", {"x", "w"}, {"b"}, "conv_b")
        .output("a", std::vector<int64_t>{1, 2, 4, 4})
        .output("b", std::vector<int64_t>{1, 2, 4, 4});
    IRGraphOptions o;
    o.settings.npu_target = target;
    ir = b.ir(o);
    for (const char* n : {"x", "w", "a", "b"}) tab.insert_or_assign(n, rec(n, "int8"));
  }
  static Map cfg(Map layers) {
    Map params;
    for (const char* n : {"x", "w", "a", "b"}) params.insert_or_assign(n, Map());
    return Map{{"custom_quantize_layers", std::move(layers)}, {"quantize_parameters", std::move(params)}};
  }
  const Map& convert(const std::string& t) { return get_map(tab.at(t), "fake_convert"); }
};

TEST(AddFakeConvert, DtypesPerNpuGeneration) {
  struct Case {
    NpuTarget target;
    const char* dtype;
    bool accepted;
  };
  const Case cases[] = {
      {NpuTarget::lite, "int4", true},      {NpuTarget::lite, "float16", true}, {NpuTarget::lite, "bfloat16", true},
      {NpuTarget::lite, "tfloat32", false}, {NpuTarget::lite, "uint8", false},  {NpuTarget::t3, "float16", false},
      {NpuTarget::t3, "int16", true},       {NpuTarget::w1, "bfloat16", false}, {NpuTarget::w1, "int4", true},
      {NpuTarget::v2, "tfloat32", true},    {NpuTarget::t4, "float16", true},   {NpuTarget::w2, "uint8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(enum_text(c.target)) + " " + c.dtype);
    TwoConvs net(c.target);
    const std::string err = test::error_of([&] {
      _add_fake_convert(*net.ir, net.tab, TwoConvs::cfg({{"a", c.dtype}}));
    });
    if (c.accepted) {
      EXPECT_EQ(err, "<no error>");
      EXPECT_EQ(get_text(net.tab.at("a"), "dtype"), c.dtype);
    } else {
      EXPECT_EQ(err, fmt::format("'{}' not supported in custom_quantize_layers!", c.dtype));
    }
  }
}

TEST(AddFakeConvert, RefusedNames) {
  TwoConvs net;
  // A graph input, even when quantize_parameters lists it.
  EXPECT_EQ(test::error_of([&] {
              _add_fake_convert(*net.ir, net.tab, TwoConvs::cfg({{"x", "int16"}}));
            }),
            "Invalid operands name 'x' in custom_quantize_layers!");
  Map cfg = TwoConvs::cfg({{"a", "int16"}});
  cfg.at("quantize_parameters").as_map().erase("a");
  EXPECT_EQ(test::error_of([&] { _add_fake_convert(*net.ir, net.tab, cfg); }),
            "Invalid operands name 'a' in custom_quantize_layers!");
  cfg.at("quantize_parameters") = Map();
  EXPECT_EQ(test::error_of([&] { _add_fake_convert(*net.ir, net.tab, cfg); }),
            "Invalid operands name 'a' in custom_quantize_layers!");
  // Without quantize_parameters a name no node makes changes nothing.
  QuantTab before = net.tab;
  _add_fake_convert(*net.ir, net.tab, Map{{"custom_quantize_layers", Map{{"nowhere", "int16"}}}});
  EXPECT_EQ(get_text(net.tab.at("a"), "dtype"), "int8");
  EXPECT_FALSE(has_key(net.tab.at("a"), "fake_convert"));
}

TEST(AddFakeConvert, SharedWeightAndInputReaders) {
  TwoConvs net;
  _add_fake_convert(*net.ir, net.tab, TwoConvs::cfg({{"a", "int16"}}));
  // The weight follows the raised conv; the other conv reads it converted back to int8.
  EXPECT_EQ(get_text(net.tab.at("w"), "dtype"), "int16");
  EXPECT_EQ(net.convert("w"), (Map{{"conv_b", Map{{"dtype", "int8"}, {"scale", List{}}, {"zero_point", List{}}}}}));
  // The input is read by two nodes, one raised: it keeps its dtype, the raised node converts.
  EXPECT_EQ(get_text(net.tab.at("x"), "dtype"), "int8");
  EXPECT_FALSE(has_key(net.tab.at("x"), "dtype_new"));
  EXPECT_EQ(net.convert("x"), (Map{{"conv_a", Map{{"dtype", "int16"}, {"scale", List{}}, {"zero_point", List{}}}}}));

  // Both raised: the input follows, and the second call removes the entries that now agree.
  _add_fake_convert(*net.ir, net.tab, TwoConvs::cfg({{"a", "int16"}, {"b", "int16"}}));
  EXPECT_EQ(get_text(net.tab.at("x"), "dtype"), "int16");
  EXPECT_TRUE(net.convert("x").empty());
  EXPECT_TRUE(net.convert("w").empty());
}

TEST(AddFakeConvert, InputOfOneReaderAndReaderEntries) {
  // x -> conv (w) -> c -> Relu -> r: raising c gives x its dtype; r's reader reads c as int8.
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 2, 4, 4})
      .init("w", random_array({2, 2, 1, 1}, 1), false)
      .node("Conv", {"x", "w"}, {"c"}, "conv")
      .node("Relu", {"c"}, {"r"}, "relu")
      .output("r", std::vector<int64_t>{1, 2, 4, 4});
  auto ir = b.ir();
  QuantTab tab;
  for (const char* n : {"x", "w", "c", "r"}) tab.insert_or_assign(n, rec(n, "int8"));
  _add_fake_convert(*ir, tab, Map{{"custom_quantize_layers", Map{{"c", "float16"}}}});
  EXPECT_EQ(get_text(tab.at("x"), "dtype"), "float16");
  EXPECT_FALSE(has_key(tab.at("x"), "fake_convert"));
  EXPECT_EQ(get_map(tab.at("c"), "fake_convert"),
            (Map{{"relu", Map{{"dtype", "int8"}, {"scale", List{}}, {"zero_point", List{}}}}}));
}

// The table's ranges are those a build uses (a kl_divergence threshold inside the extremes
// ori_min / ori_max): they stay, so that a pass measures the model the second step builds.
TEST(AddFakeConvert, RangesKeptScalesCleared) {
  TwoConvs net;
  QuantRecord& custom = net.tab.at("a");
  set_value(custom, "custom", Map{{"min_from", 0.0}});
  QuantRecord& plain = net.tab.at("b");
  erase_key(plain, "ori_min");
  erase_key(plain, "ori_max");
  // Nothing listed: no dtype changes, every measured record's scales cleared.
  _add_fake_convert(*net.ir, net.tab, TwoConvs::cfg({}));
  EXPECT_EQ(get_reals(custom, "min"), std::vector<double>{-1.0});  // the user's edit stays
  EXPECT_TRUE(is_empty_list(custom, "scale"));
  EXPECT_TRUE(is_empty_list(custom, "zero_point"));
  EXPECT_EQ(get_reals(net.tab.at("x"), "min"), std::vector<double>{-1.0});
  EXPECT_EQ(get_reals(net.tab.at("x"), "max"), std::vector<double>{1.0});
  EXPECT_TRUE(is_empty_list(net.tab.at("x"), "scale"));
  EXPECT_EQ(plain, [] {  // neither: untouched
    QuantRecord r = rec("b", "int8");
    erase_key(r, "ori_min");
    erase_key(r, "ori_max");
    return r;
  }());
  EXPECT_EQ(test::error_of([&] { _add_fake_convert(*net.ir, net.tab, Map()); }),
            "The hybrid config has no 'custom_quantize_layers'");
}

TEST(GetFakePar, DerivedRecord) {
  QuantRecord t = rec("T", "int8");
  set_value(t, "fake_convert", Map{{"N", Map{{"dtype", "int16"}, {"scale", List{0.5}}, {"zero_point", List{3}}}}});
  const std::optional<QuantRecord> d = _get_fake_par(&t, "N");
  ASSERT_TRUE(d);
  EXPECT_EQ(get_text(*d, "name"), "T__int16");
  EXPECT_EQ(get_text(*d, "dtype"), "int16");
  EXPECT_EQ(get_reals(*d, "scale"), std::vector<double>{0.5});
  EXPECT_EQ(get_ints(*d, "zero_point"), std::vector<int64_t>{3});
  EXPECT_EQ(get_reals(*d, "min"), std::vector<double>{-1.0});
  EXPECT_EQ(get_text(*d, "qtype"), "asym");
  EXPECT_EQ(get_text(t, "name"), "T");  // the record itself unchanged
  EXPECT_FALSE(_get_fake_par(&t, "M"));
  EXPECT_FALSE(_get_fake_par(nullptr, "N"));
  const QuantRecord empty;
  EXPECT_FALSE(_get_fake_par(&empty, "N"));
}

// The table as text, names, keys and values in order: repr tells 1 from 1.0 and True, a
// list from a tuple, where the tables' == (Python's) does not.
std::string dump(const QuantTab& tab) {
  std::string out;
  for (const auto& [name, rec] : tab) {
    out += name + ":";
    for (const auto& [key, v] : rec) out += " " + key + "=" + repr(v);
    out += "\n";
  }
  return out;
}

// The records a marking reaches, marked alone, are those of the whole table marked; the others
// are as a marking with no layer listed leaves them. x feeds two convolutions sharing a
// weight; a is read by a Relu whose output meets b in an Add.
TEST(FakeConvertReach, MarkedAloneAsInTheWholeTable) {
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 2, 4, 4})
      .init("w", random_array({2, 2, 1, 1}, 1), false)
      .node("Conv", {"x", "w"}, {"a"}, "conv_a")
      .node("Relu", {"a"}, {"r"}, "relu")
      .node("Conv", {"x", "w"}, {"b"}, "conv_b")
      .node("Add", {"r", "b"}, {"s"}, "add")
      .output("s", std::vector<int64_t>{1, 2, 4, 4});
  auto ir = b.ir();
  const std::vector<std::string> names = {"x", "w", "a", "r", "b", "s"};
  QuantTab tab;
  for (const std::string& n : names) tab.insert_or_assign(n, rec(n, "int8"));
  Map params;
  for (const std::string& n : names) params.insert_or_assign(n, Map());
  auto cfg = [&](Map layers) { return Map{{"custom_quantize_layers", std::move(layers)}, {"quantize_parameters", params}}; };
  QuantTab cleared = tab;
  _add_fake_convert(*ir, cleared, cfg({}));
  const Map cases[] = {
      {{"a", "int16"}},  {{"r", "float16"}}, {{"b", "int16"}},
      {{"s", "int16"}},  {{"a", "int16"}, {"b", "int16"}}, {{"r", "int16"}, {"s", "float16"}},
  };
  for (const Map& layers : cases) {
    SCOPED_TRACE(repr(Value(layers)));
    QuantTab whole = tab;
    _add_fake_convert(*ir, whole, cfg(layers));
    const std::vector<std::string> reach = _fake_convert_reach(*ir, tab, cfg(layers));
    QuantTab alone;
    for (const std::string& n : reach) alone.insert_or_assign(n, tab.at(n));
    _add_fake_convert(*ir, alone, cfg(layers));
    for (const std::string& n : names) {
      SCOPED_TRACE(n);
      const bool reached = std::find(reach.begin(), reach.end(), n) != reach.end();
      if (reached) {
        EXPECT_EQ(dump({{n, alone.at(n)}}), dump({{n, whole.at(n)}}));
      } else {
        EXPECT_EQ(dump({{n, whole.at(n)}}), dump({{n, cleared.at(n)}}));
      }
    }
  }
  // Nothing listed reaches nothing; a name no node makes neither.
  EXPECT_TRUE(_fake_convert_reach(*ir, tab, cfg({})).empty());
  EXPECT_TRUE(_fake_convert_reach(*ir, tab, cfg({{"nowhere", "int16"}})).empty());
}

// A refilled table is what a fresh copy is, whatever it held before, and shares nothing with
// its source.
TEST(AssignTab, RefilledTableIsAFreshCopy) {
  TwoConvs net;
  set_value(net.tab.at("w"), "fake_convert", Map{{"conv_b", Map{{"dtype", "int16"}}}});
  set_value(net.tab.at("a"), "shape", Tuple{1, 2});
  const QuantTab& src = net.tab;
  const std::string want = dump(src);
  struct Case {
    const char* name;
    std::function<void(QuantTab&)> before;  // from a copy of the source
  };
  const Case cases[] = {
      {"empty", [](QuantTab& t) { t.clear(); }},
      {"equal values of other kinds",
       [](QuantTab& t) {
         set_value(t.at("x"), "zero_point", List{0.0});
         set_value(t.at("x"), "min", List{-1});
         set_value(t.at("a"), "shape", List{1, 2});
       }},
      {"other values and lengths",
       [](QuantTab& t) {
         set_reals(t.at("x"), "scale", {0.5, 0.25, 0.125});
         set_value(t.at("b"), "zero_point", List{});
         set_text(t.at("b"), "dtype", "float16");
         get_map(t.at("w"), "fake_convert").insert_or_assign("conv_a", Map{{"dtype", "int8"}});
         set_value(t.at("a"), "scale", Value());
       }},
      {"a key added", [](QuantTab& t) { set_value(t.at("x"), "qmode", "symmetric"); }},
      {"a key removed", [](QuantTab& t) { erase_key(t.at("b"), "ori_min"); }},
      {"a key moved behind the others",
       [](QuantTab& t) {
         const Value v = get_value(t.at("x"), "qtype");
         erase_key(t.at("x"), "qtype");
         set_value(t.at("x"), "qtype", v);
       }},
      {"keys swapped",
       [](QuantTab& t) {
         QuantRecord& r = t.at("a");
         QuantRecord swapped;
         for (const auto& [k, v] : r) swapped.insert_or_assign(k == "min" ? "max" : k == "max" ? "min" : k, v);
         r = swapped;
       }},
      {"a record added", [](QuantTab& t) { t.insert_or_assign("y", rec("y", "int8")); }},
      {"a record removed", [](QuantTab& t) { t.erase("w"); }},
      {"records in another order", [](QuantTab& t) { t.move_to_back(t.find("x")); }},
      {"the table of a pass before",
       [&](QuantTab& t) {
         _add_fake_convert(*net.ir, t, TwoConvs::cfg({{"a", "int16"}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantTab dst = src;
    c.before(dst);
    assign_tab(dst, src);
    EXPECT_EQ(dump(dst), want);
    // Nothing of the source comes through the refilled table's changes.
    set_reals(dst.at("x"), "min", {-7.0});
    get_map(dst.at("w"), "fake_convert").clear();
    for (auto& [name, rec] : dst) set_text(rec, "dtype", "float16");
    EXPECT_EQ(dump(src), want);
  }

  // Refilled from the source, a pass's table is the one a copy gives, record by record.
  QuantTab fresh = src;
  _add_fake_convert(*net.ir, fresh, TwoConvs::cfg({{"b", "int16"}}));
  QuantTab refilled = src;
  _add_fake_convert(*net.ir, refilled, TwoConvs::cfg({{"a", "int16"}}));
  assign_tab(refilled, src);
  _add_fake_convert(*net.ir, refilled, TwoConvs::cfg({{"b", "int16"}}));
  EXPECT_EQ(dump(refilled), dump(fresh));
  EXPECT_EQ(dump(src), want);
}

// A pass's table held as the records that differ from the table it starts from reads, name by
// name, as the whole table, and holds no record that the two share.
TEST(DiffTab, ReadsAsTheWholeTable) {
  TwoConvs net;
  set_value(net.tab.at("w"), "zero_point", List{0.0});
  const QuantTab& base = net.tab;
  struct Case {
    const char* name;
    std::function<void(QuantTab&)> change;  // of a copy of the base
    size_t held;                            // records the difference holds
  };
  const Case cases[] = {
      {"the same table", [](QuantTab&) {}, 0},
      {"a value changed", [](QuantTab& t) { set_reals(t.at("x"), "scale", {0.5}); }, 1},
      {"values equal under == but of other kinds or signs",
       [](QuantTab& t) {
         set_value(t.at("x"), "min", List{-1});
         set_value(t.at("w"), "zero_point", List{-0.0});
       },
       2},
      {"a key added and one removed",
       [](QuantTab& t) {
         set_value(t.at("a"), "qmode", "symmetric");
         erase_key(t.at("b"), "ori_min");
       },
       2},
      {"a record added", [](QuantTab& t) { t.insert_or_assign("y", rec("y", "int8")); }, 1},
      {"the table of a pass",
       [&](QuantTab& t) {
         _add_fake_convert(*net.ir, t, TwoConvs::cfg({{"a", "int16"}}));
       },
       4},
      {"a record removed: the whole table", [](QuantTab& t) { t.erase("w"); }, 3},
  };
  // The same taken from one working copy changed in place by every case in turn, which
  // holds the base table again after each.
  QuantTab work = base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantTab full = base;
    c.change(full);
    c.change(work);
    const DiffTab d = diff_tab(base, full);
    const DiffTab taken = take_diff(base, work);
    EXPECT_EQ(dump(work), dump(base));
    EXPECT_EQ(d.diff.size(), c.held);
    EXPECT_EQ(taken.diff.size(), c.held);
    EXPECT_FALSE(d.empty());
    for (const std::string name : {"x", "w", "a", "b", "y", "none"}) {
      SCOPED_TRACE(name);
      const auto want = full.find(name);
      for (const DiffTab* t : {&d, &taken}) {
        const QuantRecord* got = t->find(name);
        ASSERT_EQ(got != nullptr, want != full.end());
        if (got) {
          EXPECT_EQ(dump({{name, *got}}), dump({{name, want->second}}));
        }
      }
    }
  }
  // Empty only over an empty table with no record of its own: the float runs' table.
  const QuantTab none;
  EXPECT_TRUE(DiffTab().empty());
  EXPECT_TRUE(DiffTab(none).empty());
  EXPECT_FALSE(DiffTab(base).empty());
  EXPECT_FALSE(diff_tab(none, base).empty());
}

}  // namespace
}  // namespace vexa
