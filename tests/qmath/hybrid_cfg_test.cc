// The hybrid configuration: range edits, override checks, conversion planning and insertion
// on small graphs, each result checked for a sound graph whose outputs are unchanged.
#include "vexa/qmath/hybrid_cfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/checker.h>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "../common/node_listing.h"
#include "../common/quant_record.h"
#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
#include "support/format.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The graph types custom operators through the registry.
struct Hooks : ::testing::Environment {
  // googletest calls this once, before the first test of the program, so graphs with uxDtypeCast
  // or uxGelu nodes can be built inside test bodies.
  void SetUp() override { install_op_extension_hooks(); }
};
// Initialised before main, so the environment is registered in time for the test run. googletest
// takes ownership of the object, so nothing here deletes it.
const auto* const kHooks = ::testing::AddGlobalTestEnvironment(new Hooks);

// Every tensor of the graph (initializers included) with an int8 record of range [-1, 1].
QuantTab int8_tab(const IRGraph& ir, const std::vector<std::string>& skip = {}) {
  // Constants and operands are listed separately. A name found in both is simply written twice
  // with the same record, and names in `skip` get none, which lets a test leave a tensor without a
  // record.
  QuantTab tab;
  std::vector<std::string> names = ir.consts;
  for (const auto& [name, oper] : ir.operands) names.push_back(name);
  for (const std::string& name : names)
    if (std::find(skip.begin(), skip.end(), name) == skip.end())
      tab.insert_or_assign(name, quant_record(name, {.min = Doubles{-1.0}, .max = Doubles{1.0}}));
  return tab;
}

// Reading through at() makes a missing record fail the test instead of passing for some dtype.
std::string dtype_of(const QuantTab& tab, const std::string& t) { return get_text(tab.at(t), qkey::dtype, t); }

// Entries are inserted in the order written. That order matters: PlanningOrders swaps producer and
// consumer, and the Split test expects the first of two entries to win.
Map layers(std::initializer_list<std::pair<const std::string, Value>> l) {
  Map m;
  for (const auto& [k, v] : l) m.insert_or_assign(k, v);
  return Map{{"custom_quantize_layers", m}};
}

// x -> Relu "n0" -> a; a -> Sigmoid "n1" -> b, Tanh "n2" -> c, Neg "n3" -> d; Add "n4"(b, c) -> e.
// Outputs e and d.
std::unique_ptr<IRGraph> fan_graph() {
  return ModelBuilder()
      .input("x", {1, 4})
      .node("Relu", {"x"}, {"a"}, "n0")
      .node("Sigmoid", {"a"}, {"b"}, "n1")
      .node("Tanh", {"a"}, {"c"}, "n2")
      .node("Neg", {"a"}, {"d"}, "n3")
      .node("Add", {"b", "c"}, {"e"}, "n4")
      .output("e", {1, 4})
      .output("d", {1, 4})
      .ir();
}

// Sound result: the ONNX checker passes (conversions read as Identity), every graph output
// keeps its name and one producer, and the evaluator gives the outputs it gave before.
void expect_sound(IRGraph& ir, const std::vector<std::string>& outputs_before, const std::vector<Array>& want,
                  const SessionFeed& feed) {
  onnx::ModelProto m = ir.model;
  for (auto& n : *m.mutable_graph()->mutable_node())
    if (n.op_type() == "uxDtypeCast") {
      n.set_op_type("Identity");
      n.clear_attribute();
    }
  EXPECT_NO_THROW(onnx::checker::check_model(m));
  EXPECT_EQ(ir.outputs, outputs_before);
  for (const std::string& o : ir.outputs) {
    // Zero producers would mean a renamed output was never delivered under its old name; two would
    // mean that both the original node and the added conversion write it.
    int producers = 0;
    for (const onnx::NodeProto& n : ir.node())
      for (const std::string& t : n.output()) producers += t == o;
    EXPECT_EQ(producers, 1) << o;
  }
  const std::vector<Array> got = Session(ir).run(feed);
  // Outputs are paired by index below, so a differing count must stop here. The check of
  // ir.outputs above has already settled that the order is the same.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) expect_outputs_close(got[i], want[i]);
}

struct Applied {
  std::unique_ptr<IRGraph> ir;
  QuantTab tab;
};

// Applies `cfg` and checks soundness.
Applied apply_sound(std::unique_ptr<IRGraph> ir, QuantTab tab, const Map& cfg, const HybridCfgOptions& o = {}) {
  // The feed, the reference outputs and the output names must all be taken first, because
  // apply_hybrid_cfg changes the graph in place.
  const SessionFeed feed = seeded_feed(*ir, 3);
  const std::vector<Array> want = Session(*ir).run(feed);
  const std::vector<std::string> outs = ir->outputs;
  QuantTab& r = apply_hybrid_cfg(*ir, tab, cfg, o);
  // The returned reference has to be the caller's own table: the function edits it and makes no
  // second one.
  EXPECT_EQ(&r, &tab);
  expect_sound(*ir, outs, want, feed);
  return {std::move(ir), std::move(tab)};
}

// ---- range edits --------------------------------------------------------------------

TEST(HybridCfg, RangeEdits) {
  auto ir = fan_graph();
  // Gives `a` a recorded scale of 0.5, which the two scale cases compare with. A new table is made
  // per case, while the graph can be shared because no case overrides a layer.
  const auto base = [&] {
    QuantTab t = int8_tab(*ir);
    set_reals(t.at("a"), qkey::scale, {0.5});
    return t;
  };
  struct Case {
    std::string name;
    Map qp;
    QuantAlgorithm alg;  // the normal algorithm's calibrator keeps edits, the others refuse them
    std::string error;   // empty: succeeds
  };
  // The min moves from the recorded -1 to -2 while the max stays, so one changed bound is enough
  // to be refused under kl_divergence.
  const Map ab_changed{{"min", List{-2}}, {"max", List{1.0}}};
  // An entry that breaks two rules pins the order of the checks: the unknown 'zz' without a min is
  // reported as unknown. The scale is compared closely enough that 0.5000001 against 0.5 counts as
  // modified. Integer bounds -1 and 1 equal the recorded -1.0 and 1.0, so that entry is no edit
  // and passes even under kl_divergence.
  const std::vector<Case> cases = {
      {"unknown tensor", Map{{"zz", Map{{"min", List{0}}, {"max", List{1}}}}}, QuantAlgorithm::normal,
       "The quantize_parameters['zz'] is invalid!"},
      {"unknown before missing min", Map{{"zz", Map{{"max", List{1}}}}}, QuantAlgorithm::normal,
       "The quantize_parameters['zz'] is invalid!"},
      {"missing min", Map{{"a", Map{{"max", List{1}}}}}, QuantAlgorithm::normal,
       "The quantize_parameters['a']['min'] is missing!"},
      {"missing max", Map{{"a", Map{{"min", List{1}}}}}, QuantAlgorithm::normal,
       "The quantize_parameters['a']['max'] is missing!"},
      {"key the record lacks", Map{{"a", Map{{"min", List{-1}}, {"max", List{1}}, {"foo", 1}}}}, QuantAlgorithm::normal,
       "The quantize_parameters['a']['foo'] is invalid!"},
      {"changed scale", Map{{"a", Map{{"min", List{-1}}, {"max", List{1}}, {"scale", List{0.5000001}}}}},
       QuantAlgorithm::normal, "The quantize_parameters['a']['scale'] is not allowed to be modified!"},
      {"unchanged scale, integer range", Map{{"a", Map{{"min", List{-1}}, {"max", List{1}}, {"scale", List{0.5}}}}},
       QuantAlgorithm::kl_divergence, ""},
      {"changed range under kl", Map{{"a", ab_changed}}, QuantAlgorithm::kl_divergence,
       "Not support modify quantize_parameters when config.quantized_algorithm = kl_divergence"},
      {"min not a list", Map{{"a", Map{{"min", -2}, {"max", List{1}}}}}, QuantAlgorithm::normal,
       "['a']['min'] must be a list"},
      {"section not a map", Map(), QuantAlgorithm::normal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantTab tab = base();
    Map cfg{{"quantize_parameters", c.qp}, {"custom_quantize_layers", Value()}};
    // error_of gives the text "<no error>" when nothing is thrown, so success is checked as a
    // string too.
    const std::string err = error_of([&] {
      apply_hybrid_cfg(*ir, tab, cfg,
                       {.update_range = true, .keep_range_edits = c.alg == QuantAlgorithm::normal, .quant_alg = c.alg});
    });
    if (c.error.empty()) {
      EXPECT_EQ(err, "<no error>");
      // An entry that repeats the recorded range leaves no trace of an edit in the record.
      EXPECT_FALSE(has_key(tab.at("a"), qkey::custom));
    } else {
      EXPECT_THAT(err, HasSubstr(c.error));
    }
  }
  // A malformed section is an error only when range edits are asked for.
  QuantTab tab = base();
  const Map bad{{"quantize_parameters", 3}, {"custom_quantize_layers", Map()}};
  EXPECT_EQ(error_of([&] { apply_hybrid_cfg(*ir, tab, bad); }), "<no error>");
  EXPECT_THAT(error_of([&] { apply_hybrid_cfg(*ir, tab, bad, {.update_range = true}); }),
              HasSubstr("'quantize_parameters' must be a dict"));
}

TEST(HybridCfg, RangeEditKeepsEarlierEditsAndIndependentCustom) {
  auto ir = fan_graph();
  QuantTab tab = int8_tab(*ir);
  // Two values stand in min so that the test can show which of them an edit replaces.
  set_reals(tab.at("a"), qkey::min, {-1.5, -3.0});
  // 'a' is a good entry and 'zz' a bad one after it. Edits are applied entry by entry, so the call
  // throws at 'zz' with the edit of 'a' already made and kept.
  const Map qp{{"a", Map{{"min", List{0, 9}}, {"max", List{1}}}}, {"zz", Map{{"min", List{0}}, {"max", List{1}}}}};
  const Map cfg{{"quantize_parameters", qp}, {"custom_quantize_layers", Map()}};
  EXPECT_THAT(error_of([&] { apply_hybrid_cfg(*ir, tab, cfg, {.update_range = true}); }),
              HasSubstr("The quantize_parameters['zz'] is invalid!"));
  const Value& mn = get_value(tab.at("a"), qkey::min);
  // The entry asks for {0, 9}, but 9 is not taken: 0 replaces -1.5, and -3.0 stays from before.
  EXPECT_EQ(repr(mn), "[0.0, -3.0]");  // first element only, as a float
  Map custom = get_map(tab.at("a"), qkey::custom);
  // The custom map holds the range before and after the edit, in full: min_from has both old
  // values, min_to the edited first one and the kept second one.
  EXPECT_EQ(repr(Value(custom)),
            "{'min_from': [-1.5, -3.0], 'max_from': [1.0], 'min_to': [0.0, -3.0], 'max_to': [1.0]}");
  // A later write to min must not reach into min_to, so the custom map holds its own copy of the
  // values.
  set_reals(tab.at("a"), qkey::min, {5.0});
  EXPECT_EQ(get_map(tab.at("a"), qkey::custom), custom);
}

// x (float32) -> uxDtypeCast -> xq -> Relu -> rq -> uxDtypeCast -> y (float32); x -> Neg -> f
// (float32, converted nowhere). Every record int8 over [-1, 1] but those of x, y and f.
TEST(HybridCfg, AFloat32EditGoesToTheIntegerSideOfItsConversion) {
  const auto ir =
      ModelBuilder()
          .input("x", {1, 4})
          .node("uxDtypeCast", {"x"}, {"xq"}, "in_cast", {attr("i_dtype", "float32"), attr("o_dtype", "int8")})
          .node("Relu", {"xq"}, {"rq"}, "relu")
          .node("uxDtypeCast", {"rq"}, {"y"}, "out_cast", {attr("i_dtype", "int8"), attr("o_dtype", "float32")})
          .node("Neg", {"x"}, {"f"}, "neg")
          .output("y", {1, 4})
          .output("f", {1, 4})
          .ir();
  // An edit needs both bounds, each as a list, hence the one-element lists.
  const auto range = [](double lo, double hi) { return Map{{"min", List{lo}}, {"max", List{hi}}}; };
  struct Case {
    std::string name;
    Map qp;
    std::string error;                                  // empty: taken
    std::vector<std::pair<std::string, Doubles>> want;  // tensor: (min, max) after
  };
  // No quantiser reads the range of a float32 tensor, so its edit is carried over the neighbouring
  // conversion: x to xq, which in_cast writes, and y to rq, which out_cast reads. If xq has an
  // entry of its own, the two must agree: (0, 2) twice is taken, (0, 3) against (0, 2) is refused.
  // The last case asks for the smallest positive double as max, printed as 5e-324, which is too
  // small to be divided into steps.
  const std::vector<Case> cases = {
      {"an input's edit goes to what its conversion writes",
       Map{{"x", range(0, 2)}},
       "",
       {{"xq", {0, 2}}, {"rq", {-1, 1}}}},
      {"an output's edit goes to what its conversion reads",
       Map{{"y", range(-1, 3)}},
       "",
       {{"rq", {-1, 3}}, {"xq", {-1, 1}}}},
      {"the side's own entry asking the same", Map{{"x", range(0, 2)}, {"xq", range(0, 2)}}, "", {{"xq", {0, 2}}}},
      {"the side's own entry asking another",
       Map{{"xq", range(0, 3)}, {"x", range(0, 2)}},
       "The quantize_parameters['x'] and quantize_parameters['xq'] ask for two ranges! The hybrid config's "
       "quantize_parameters['x']: 'x' is float32, and the conversion 'in_cast' quantises it with the range of 'xq', "
       "whose entry asks for (0.0, 3.0): edit one of them.",
       {}},
      {"a float32 tensor that no conversion reads or writes",
       Map{{"f", range(0, 1.5)}},
       "The quantize_parameters['f'] can't be edited! The hybrid config's quantize_parameters['f']: 'f' stays float32 "
       "and no conversion to an integer type reads or writes it, so no quantiser takes its range.",
       {}},
      {"a range the integer side holds no step for",
       Map{{"x", range(0, 4.9e-324)}},
       "The quantize_parameters['x']['max'] = 5e-324 is refused!",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantTab tab = int8_tab(*ir);
    // int8_tab marks these int8 like the rest; they have to be float32 for an edit to be carried
    // over.
    for (const char* t : {"x", "y", "f"}) set_text(tab.at(t), qkey::dtype, "float32");
    const Map cfg{{"quantize_parameters", c.qp}, {"custom_quantize_layers", Map()}};
    const std::string err = error_of([&] { apply_hybrid_cfg(*ir, tab, cfg, {.update_range = true}); });
    if (!c.error.empty()) {
      EXPECT_THAT(err, HasSubstr(c.error));
      continue;
    }
    EXPECT_EQ(err, "<no error>");
    for (const auto& [t, mm] : c.want) {
      EXPECT_EQ(get_reals(tab.at(t), qkey::min, t), Doubles{mm[0]}) << t;
      EXPECT_EQ(get_reals(tab.at(t), qkey::max, t), Doubles{mm[1]}) << t;
      // A custom map is expected exactly where the range moved away from the starting [-1, 1]. For
      // the edit of x that means xq has one and rq has none.
      EXPECT_EQ(has_key(tab.at(t), qkey::custom), (mm != Doubles{-1, 1})) << t;
    }
  }
}

// ---- override checks ------------------------------------------------------------------

// x -> Conv "conv" (w) -> c -> Relu "relu" -> r (output)
std::unique_ptr<IRGraph> conv_graph(const std::string& target) {
  // `c` is made by a Conv and `r` by a Relu, so the chip rules can be tried on both kinds of
  // layer, and `x` is a graph input that no node makes.
  auto ir = ModelBuilder()
                .input("x", {1, 2, 2, 2})
                .init("w", random_array({2, 2, 1, 1}, 1), false)
                .node("Conv", {"x", "w"}, {"c"}, "conv")
                .node("Relu", {"c"}, {"r"}, "relu")
                .output("r", {1, 2, 2, 2})
                .ir();
  // `target` must be a name that parse_enum knows, since the optional it returns is dereferenced
  // directly.
  ir->npu_target = *parse_enum<NpuTarget>(std::string_view(target));
  return ir;
}

TEST(HybridCfg, OverrideChecks) {
  struct Case {
    std::string name;
    std::string target;
    Map cfg;
    HybridCfgOptions opt;
    std::string error;  // empty: accepted
  };
  // The name is checked before the dtype, as the entry 'x' with dtype 'foo' shows. Where the
  // config has a quantize_parameters section, a layer must be named in it; configs made by
  // layers() have no such section. Being named there does not help a graph input. A name that the
  // graph lacks altogether, like 'nope', is passed over and the entries after it still count.
  const std::vector<Case> cases = {
      {"graph input", "lite", layers({{"x", "int16"}}), {}, "Invalid operands name 'x' in custom_quantize_layers!"},
      {"graph input named in quantize_parameters",
       "lite",
       Map{{"quantize_parameters", Map{{"x", Map()}}}, {"custom_quantize_layers", Map{{"x", "int16"}}}},
       {},
       "Invalid operands name 'x'"},
      {"not among quantize_parameters",
       "lite",
       Map{{"quantize_parameters", Map{{"r", Map()}}}, {"custom_quantize_layers", Map{{"c", "int16"}}}},
       {},
       "Invalid operands name 'c'"},
      {"bfloat16",
       "lite",
       layers({{"c", "bfloat16"}}),
       {},
       "'bfloat16' not supported in custom_quantize_layers! The entry of 'c' takes int8, int16 or float16."},
      {"tfloat32", "lite", layers({{"c", "tfloat32"}}), {}, "'tfloat32' not supported"},
      {"int4", "lite", layers({{"c", "int4"}}), {}, "'int4' not supported"},
      {"float32", "lite", layers({{"c", "float32"}}), {}, "'float32' not supported"},
      {"upper case", "lite", layers({{"c", "INT16"}}), {}, "'INT16' not supported"},
      {"bad name before bad dtype", "lite", layers({{"x", "foo"}}), {}, "Invalid operands name 'x'"},
      {"t3 conv float16",
       "t3",
       layers({{"c", "float16"}}),
       {},
       "'c: float16' not supported in custom_quantize_layers at qy0110/qy0120, only support int8/int16!"},
      {"w1 conv float16", "w1", layers({{"c", "float16"}}), {}, "'c: float16' not supported"},
      {"t3 conv float16 ignoring target", "t3", layers({{"c", "float16"}}), {.ignore_target = true}, ""},
      {"t3 conv int16", "t3", layers({{"c", "int16"}}), {}, ""},
      // These chips compute no layer in float16 but their own islands.
      {"t3 relu float16",
       "t3",
       layers({{"r", "float16"}}),
       {},
       "'r: float16' not supported in custom_quantize_layers at qy0110/qy0120, only support int8/int16! The hybrid "
       "config's custom_quantize_layers['r']: 'r' is made by the Relu node 'relu', and these chips compute every "
       "layer in integers: list it as int16."},
      {"w1 relu float16", "w1", layers({{"r", "float16"}}), {}, "'r: float16' not supported"},
      {"t3 relu int16", "t3", layers({{"r", "int16"}}), {}, ""},
      {"t3 relu float16 island", "t3", layers({{"r", "float16"}}), {.islands = true}, ""},
      {"t3 conv float16 island", "t3", layers({{"c", "float16"}}), {.islands = true}, "'c: float16' not supported"},
      {"t3 relu float16 ignoring target", "t3", layers({{"r", "float16"}}), {.ignore_target = true}, ""},
      {"lite conv float16", "lite", layers({{"c", "float16"}}), {}, ""},
      {"unknown tensor passed over", "lite", layers({{"nope", "int16"}, {"r", "int16"}}), {}, ""},
  };
  // An accepted override rewrites graph and table, so every case starts from new ones. The error
  // text is matched in part, which lets short cases name just the piece they are about.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ir = conv_graph(c.target);
    QuantTab tab = int8_tab(*ir);
    const std::string err = error_of([&] { apply_hybrid_cfg(*ir, tab, c.cfg, c.opt); });
    if (c.error.empty())
      EXPECT_EQ(err, "<no error>");
    else
      EXPECT_THAT(err, HasSubstr(c.error));
  }
}

// A tensor that step 1 already made float16 (an island of the chip, a softmax) takes an
// integer entry on every t3 and w1 chip, never a float16 one.
TEST(HybridCfg, FloatSixteenOfAnIslandIsRefusedOnIntegerChips) {
  // The wording of the refusal differs from that for a layer still in int8: it says that the
  // tensor is float16 already and may be left out.
  struct Case {
    const char* target;
    const char* dtype;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"t3", "float16",
       "'r: float16' not supported in custom_quantize_layers at qy0110/qy0120, only support int8/int16! The hybrid "
       "config's custom_quantize_layers['r']: 'r' is made by the Relu node 'relu', which the chip's own float16 "
       "island computes in float16 already, and these chips take no other float16 layer: leave it out, or list it "
       "as int16."},
      {"w1", "float16", "'r: float16' not supported in custom_quantize_layers at qy0110b/qy0120b"},
      {"t3", "int16", ""},
      {"w1", "int16", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.dtype);
    auto ir = conv_graph(c.target);
    QuantTab tab = int8_tab(*ir);
    // Stands for the state step 1 leaves behind, with the Relu's output in float16 before the
    // config is read.
    set_text(tab.at("r"), qkey::dtype, "float16");
    const std::string err = error_of([&] { apply_hybrid_cfg(*ir, tab, layers({{"r", c.dtype}})); });
    if (!c.error.empty()) {
      EXPECT_THAT(err, HasSubstr(c.error));
      // A refused entry must not have touched the record.
      EXPECT_EQ(dtype_of(tab, "r"), "float16");
      continue;
    }
    EXPECT_EQ(err, "<no error>");
  }
}

// Making `c` int16 means converting x to int16 as well, and that takes a range for x. Float16
// needs none, so the same graph accepts it.
TEST(HybridCfg, IntegerOverrideNeedsInputRanges) {
  auto ir = conv_graph("lite");
  QuantTab tab = int8_tab(*ir);
  // An empty min list is how a record says that its tensor has no range.
  set_value(tab.at("x"), qkey::min, List{});
  EXPECT_THAT(error_of([&] {
                apply_hybrid_cfg(*ir, tab, layers({{"c", "int16"}}));
              }),
              HasSubstr("'int16' not supported in custom_quantize_layers for 'c'!"));
  // Graph and table are rebuilt so that nothing left by the refused call can affect the next one.
  ir = conv_graph("lite");
  tab = int8_tab(*ir);
  set_value(tab.at("x"), qkey::min, List{});
  EXPECT_EQ(error_of([&] { apply_hybrid_cfg(*ir, tab, layers({{"c", "float16"}})); }), "<no error>");
  // An input without a record is not checked.
  ir = conv_graph("lite");
  // With no record for x at all there is no range to find missing, so the int16 entry passes.
  tab = int8_tab(*ir, {"x"});
  EXPECT_EQ(error_of([&] { apply_hybrid_cfg(*ir, tab, layers({{"c", "int16"}})); }), "<no error>");
}

// y = x op fill: a mask's fill kept below optimization_level=3, which float16 holds as -inf; in
// a Mul, x = 0 gives NaN.
TEST(HybridCfg, AFloat16FillIsRefusedWhereAsked) {
  // The lowest float32, about -3.4e38, lies far below float16's -65504 and turns into -inf there.
  const float fmin = std::numeric_limits<float>::lowest();
  // The five rows separate the conditions for a refusal. -1e9 also overflows float16, but passes
  // because the check is not asked for; -10000 fits; and under Add the same overflowing fill is
  // accepted, because there no product with 0 can give NaN.
  for (const auto& [op, fill, refuse, error] : std::vector<std::tuple<std::string, float, bool, std::string>>{
           {"Mul", fmin, true,
            "'y: float16' not supported in custom_quantize_layers for the Mul 'n'! The hybrid config's "
            "custom_quantize_layers['y']: its constant 'fill' holds -3.4028234663852886e+38, below the lowest "
            "float16 (-65504), which float16 holds as -inf, and -inf times 0 is NaN; hybrid_quantization_step1 at "
            "optimization_level=3 corrects such a fill to -10000."},
           {"Mul", -1e9f, false, "<no error>"},  // not asked: a proposal measured its layers
           {"Mul", -10000.0f, true, "<no error>"},
           {"Add", fmin, true, "<no error>"},  // -inf where a quantised reader clips it
       }) {
    SCOPED_TRACE(op + " " + std::to_string(fill));
    auto ir = ModelBuilder()
                  .input("x", {1, 4})
                  .init("fill", floats({fill}), false)
                  .node(op, {"x", "fill"}, {"y"}, "n")
                  .output("y", {1, 4})
                  .ir();
    QuantTab tab = int8_tab(*ir);
    // The whole text is compared, so both the printed value of the fill and the advice are pinned.
    EXPECT_EQ(error_of([&] {
                apply_hybrid_cfg(*ir, tab, layers({{"y", "float16"}}), {.refuse_float16_fills = refuse});
              }),
              error);
  }
}

// Split "sp" -> s0, s1 both read by Relus; overrides of both outputs name one node.
TEST(HybridCfg, RepeatedNodeWarnsOnceAndAppliesTheFirst) {
  // s0 and s1 come from one node, and a node is computed in one dtype. The first entry, int16,
  // settles it for both outputs and the float16 asked for s1 is dropped. The option `repeat_tip`
  // decides about the warning alone; the dtypes are the same with and without it.
  for (const bool tip : {true, false}) {
    SCOPED_TRACE(tip);
    auto ir = ModelBuilder()
                  .input("x", {1, 4})
                  .node("Split", {"x"}, {"s0", "s1"}, "sp", {attr("axis", int64_t{1})})
                  .node("Relu", {"s0"}, {"r0"}, "ra")
                  .node("Relu", {"s1"}, {"r1"}, "rb")
                  .output("r0", {1, 2})
                  .output("r1", {1, 2})
                  .ir();
    QuantTab tab = int8_tab(*ir);
    // Has to exist before the call, since it records the warnings given while it is alive.
    LogRecorder log(LogRecorder::kWarnings);
    auto done =
        apply_sound(std::move(ir), std::move(tab), layers({{"s0", "int16"}, {"s1", "float16"}}), {.repeat_tip = tip});
    EXPECT_EQ(log.has("The node that pointed by 's1' is specaifed repeatedly!"), tip);
    EXPECT_EQ(dtype_of(done.tab, "s0"), "int16");
    EXPECT_EQ(dtype_of(done.tab, "s1"), "int16");
  }
}

// Relu "relu" -> r -> uxDtypeCast "cast" -> y (output): an override of y moves to the Relu.
TEST(HybridCfg, ConversionProducerMovesTheOverride) {
  // A function rather than a graph, since each use needs its own copy: one is consumed by
  // apply_sound, and a second serves to list the tensor names for the table.
  const auto make = [] {
    return ModelBuilder()
        .input("x", {1, 4})
        .node("Relu", {"x"}, {"r"}, "relu")
        .node("uxDtypeCast", {"r"}, {"y"}, "cast", {attr("i_dtype", "int8"), attr("o_dtype", "float16")})
        .node("Sigmoid", {"r"}, {"z"}, "sig")
        .output("y", {1, 4})
        .output("z", {1, 4})
        .ir();
  };
  // y is written by a conversion, which computes nothing of its own, so int16 lands on r, the
  // tensor that the conversion reads. The Relu gets its input in int16, and r is then turned back
  // into r__int8 once for both readers. The old conversion therefore still reads int8, as its
  // i_dtype says, and y stays float16.
  auto done = apply_sound(make(), int8_tab(*make()), layers({{"y", "int16"}}));
  EXPECT_EQ(dtype_of(done.tab, "r"), "int16");
  EXPECT_THAT(listing(*done.ir, true),
              ElementsAre("x__cvt_int8_int16: uxDtypeCast(x -> x__int16 int8>int16)", "relu: Relu(x__int16 -> r)",
                          "r__cvt_int16_int8: uxDtypeCast(r -> r__int8 int16>int8)",
                          "cast: uxDtypeCast(r__int8 -> y int8>float16)", "sig: Sigmoid(r__int8 -> z)"));
  // In a trained graph, or for a tensor that is no graph output, the entry is passed over.
  auto qat = make();
  // Same graph and same entry; the flag alone makes the difference.
  qat->qat = true;
  QuantTab tab = int8_tab(*qat);
  apply_hybrid_cfg(*qat, tab, layers({{"y", "int16"}}));
  EXPECT_EQ(dtype_of(tab, "r"), "int8");
  // Three nodes as built: no conversion was added.
  EXPECT_EQ(qat->node().size(), 3);
}

// ---- planning and insertion -----------------------------------------------------------

TEST(HybridCfg, PlanningOrders) {
  struct Case {
    std::string name;
    Map cfg;
    std::vector<std::string> nodes;
    std::vector<std::pair<std::string, std::string>> dtypes;
  };
  // The first two cases must give the same graph although the entries come in opposite orders.
  // With a and b both float16, n1 reads `a` directly, and the int8 conversion is for n2 and n3. In
  // the third case `a` is int16 and has readers in two dtypes: one a__int8 serves n1 and n3, one
  // a__float16 serves n2, and each conversion stands just before its first reader.
  const std::vector<Case> cases = {
      {"producer before consumer, both float16",
       layers({{"a", "float16"}, {"b", "float16"}}),
       {"x__cvt_int8_float16: uxDtypeCast(x -> x__float16 int8>float16)", "n0: Relu(x__float16 -> a)",
        "n1: Sigmoid(a -> b)", "a__cvt_float16_int8: uxDtypeCast(a -> a__int8 float16>int8)", "n2: Tanh(a__int8 -> c)",
        "n3: Neg(a__int8 -> d)", "b__cvt_float16_int8: uxDtypeCast(b -> b__int8 float16>int8)",
        "n4: Add(b__int8,c -> e)"},
       {{"a", "float16"}, {"b", "float16"}, {"a__int8", "int8"}}},
      {"consumer before producer",
       layers({{"b", "float16"}, {"a", "float16"}}),
       {"x__cvt_int8_float16: uxDtypeCast(x -> x__float16 int8>float16)", "n0: Relu(x__float16 -> a)",
        "n1: Sigmoid(a -> b)", "a__cvt_float16_int8: uxDtypeCast(a -> a__int8 float16>int8)", "n2: Tanh(a__int8 -> c)",
        "n3: Neg(a__int8 -> d)", "b__cvt_float16_int8: uxDtypeCast(b -> b__int8 float16>int8)",
        "n4: Add(b__int8,c -> e)"},
       {{"a", "float16"}, {"b", "float16"}}},
      {"consumers int8, float16, int8 merged: one conversion per dtype",
       layers({{"c", "float16"}, {"a", "int16"}}),
       {"x__cvt_int8_int16: uxDtypeCast(x -> x__int16 int8>int16)", "n0: Relu(x__int16 -> a)",
        "a__cvt_int16_int8: uxDtypeCast(a -> a__int8 int16>int8)", "n1: Sigmoid(a__int8 -> b)",
        "a__cvt_int16_float16: uxDtypeCast(a -> a__float16 int16>float16)", "n2: Tanh(a__float16 -> c)",
        "n3: Neg(a__int8 -> d)", "c__cvt_float16_int8: uxDtypeCast(c -> c__int8 float16>int8)",
        "n4: Add(b,c__int8 -> e)"},
       {{"a", "int16"}, {"c", "float16"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ir = fan_graph();
    // The table is built from the graph before the move, so it has no records for the conversions'
    // outputs; those are added by the call, as the dtype check of a__int8 shows.
    QuantTab tab = int8_tab(*ir);
    auto done = apply_sound(std::move(ir), std::move(tab), c.cfg);
    // The whole listing is compared, so an extra, missing or misplaced conversion fails the case.
    EXPECT_EQ(listing(*done.ir, true), c.nodes);
    for (const auto& [t, d] : c.dtypes) EXPECT_EQ(dtype_of(done.tab, t), d) << t;
  }
}

// x -> Relu "n0" -> a; a -> Cast "idx" (to int32) -> i, Cast "back" (to float32) -> f, Neg "n1"
// -> d. An override of a to float16: the Cast to an integer type reads it as it is made (a
// conversion back to int8 would hold its whole numbers a step lower again), the others as
// before.
TEST(HybridCfg, ACastToIntegersReadsTheOverrideAsMade) {
  auto ir = ModelBuilder()
                .input("x", {1, 4})
                .node("Relu", {"x"}, {"a"}, "n0")
                .node("Cast", {"a"}, {"i"}, "idx", {attr("to", int64_t{onnx::TensorProto::INT32})})
                .node("Cast", {"a"}, {"f"}, "back", {attr("to", int64_t{onnx::TensorProto::FLOAT})})
                .node("Neg", {"a"}, {"d"}, "n1")
                .output("i", {1, 4}, DType::int32)
                .output("f", {1, 4})
                .output("d", {1, 4})
                .ir();
  // `i` is the int32 result of the Cast and gets no quantisation record.
  QuantTab tab = int8_tab(*ir, {"i"});
  auto done = apply_sound(std::move(ir), std::move(tab), layers({{"a", "float16"}}));
  EXPECT_THAT(listing(*done.ir, true),
              ElementsAre("x__cvt_int8_float16: uxDtypeCast(x -> x__float16 int8>float16)", "n0: Relu(x__float16 -> a)",
                          "idx: Cast(a -> i)", "a__cvt_float16_int8: uxDtypeCast(a -> a__int8 float16>int8)",
                          "back: Cast(a__int8 -> f)", "n1: Neg(a__int8 -> d)"));
  EXPECT_EQ(dtype_of(done.tab, "a"), "float16");
}

// Both nodes read k, one computing in float16 and one in int16. A constant is retyped in its
// record instead of getting a conversion node, so one dtype has to win: that of the entry listed
// later, here y's int16.
TEST(HybridCfg, SharedConstantTakesTheLaterDtype) {
  auto ir = ModelBuilder()
                .input("x", {1, 4})
                .init("k", random_array({1, 4}, 2), false)
                .node("Mul", {"x", "k"}, {"m"}, "mul")
                .node("Add", {"m", "k"}, {"y"}, "add")
                .output("y", {1, 4})
                .ir();
  QuantTab tab = int8_tab(*ir);
  auto done = apply_sound(std::move(ir), std::move(tab), layers({{"m", "float16"}, {"y", "int16"}}));
  EXPECT_EQ(dtype_of(done.tab, "k"), "int16");
  EXPECT_EQ(dtype_of(done.tab, "m"), "float16");
}

// Readers of s at positions 3 and 7 of the node list; the second reads it in two slots.
TEST(HybridCfg, InsertionPositionsSlotsAndNameClashes) {
  ModelBuilder b;
  b.input("x", {1, 4}).node("Relu", {"x"}, {"s"}, "p0");
  // f1 reads x and f2 reads f1; they take positions 1 and 2 so that the first reader of s comes at
  // 3.
  for (int i = 1; i <= 2; ++i) b.node("Neg", {i == 1 ? "x" : "f1"}, {fmt::format("f{}", i)}, fmt::format("f{}", i));
  b.node("Sigmoid", {"s"}, {"u"}, "c3");
  // Carries on the chain: i = 4 makes node g4 from f2 to f3, and i = 6 makes g6 from f4 to f5.
  // These take positions 4 to 6, which puts c7 at 7.
  for (int i = 4; i <= 6; ++i)
    b.node("Neg", {fmt::format("f{}", i - 2)}, {fmt::format("f{}", i - 1)}, fmt::format("g{}", i));
  b.node("Add", {"s", "s"}, {"v"}, "c7");
  // Conversions of earlier applications (their inputs do not matter to the names).
  b.node("uxDtypeCast", {"x"}, {"s__int16"}, "s__cvt_int8_int16", {attr("i_dtype", "int8"), attr("o_dtype", "int16")});
  b.node("uxDtypeCast", {"x"}, {"s__int16_1"}, "s__cvt_int8_int16_1",
         {attr("i_dtype", "int8"), attr("o_dtype", "int16")});
  b.node("uxDtypeCast", {"x"}, {"other"}, "s__cvt_int8_int16_1_2", {attr("i_dtype", "int8"), attr("o_dtype", "int16")});
  // Every loose end becomes a graph output, so the soundness check also covers the values of these
  // earlier conversions.
  b.output("u", {1, 4}).output("v", {1, 4}).output("f5", {1, 4}).output("s__int16", {1, 4});
  b.output("s__int16_1", {1, 4}).output("other", {1, 4});
  auto ir = b.ir();
  // The expected index below rests on these positions, so they are confirmed on the built graph
  // first.
  ASSERT_EQ(ir->node().Get(3).name(), "c3");
  ASSERT_EQ(ir->node().Get(7).name(), "c7");
  QuantTab tab = int8_tab(*ir);
  // A record under the coming name with no tensor behind it. Its int4 and -7 differ from anything
  // the call would write, so it can be seen which fields are kept.
  tab.insert_or_assign("s__int16_1_2", quant_record("s__int16_1_2", {.dtype = "int4", .min = Doubles{-7.0}}));
  auto done = apply_sound(std::move(ir), std::move(tab), layers({{"u", "int16"}, {"v", "int16"}}));
  const auto nodes = listing(*done.ir, true);
  ASSERT_GE(nodes.size(), 5u);
  // s__int16 and s__int16_1 are tensors already, and the suffixes add up, so the next free name is
  // s__int16_1_2; the conversion's node name takes the same suffix. The conversion goes in at
  // position 3, directly before the first reader, and moves c3 to 4.
  EXPECT_EQ(nodes[3], "s__cvt_int8_int16_1_2: uxDtypeCast(s -> s__int16_1_2 int8>int16)");
  // u is a graph output, so the Sigmoid writes u__int16 and a later conversion delivers u itself.
  EXPECT_EQ(nodes[4], "c3: Sigmoid(s__int16_1_2 -> u__int16)");
  // The later reader shares the conversion made for the first, and both of its input slots are
  // switched over.
  EXPECT_THAT(nodes, ::testing::Contains("c7: Add(s__int16_1_2,s__int16_1_2 -> v__int16)"));
  // A record already under the new name keeps its values; only its dtype changes.
  EXPECT_EQ(dtype_of(done.tab, "s__int16_1_2"), "int16");
  EXPECT_EQ(get_reals(done.tab.at("s__int16_1_2"), qkey::min), (std::vector<double>{-7.0}));
}

// The consumers come from the graph's derived tables: one that has left the node list since
// its last rebuild has no position to place the conversion before.
TEST(HybridCfg, AConsumerMissingFromTheNodeListIsAnError) {
  auto ir = fan_graph();
  QuantTab tab = int8_tab(*ir);
  auto& nodes = *ir->model.mutable_graph()->mutable_node();
  ASSERT_EQ(nodes.Get(1).name(), "n1");
  onnx::NodeProto* out = nullptr;
  // Takes the node out of the list without deleting it and hands it to the caller, where a plain
  // erase would destroy what the tables point at.
  nodes.ExtractSubrange(1, 1, &out);
  const std::unique_ptr<onnx::NodeProto> n1(out);  // alive: the tables still point at it
  EXPECT_EQ(error_of([&] {
              // Overriding b asks for `a` in int16 before n1. n1 is the one reader wanting that
              // dtype, so with it gone from the list no position is left.
              apply_hybrid_cfg(*ir, tab, layers({{"b", "int16"}}));
            }),
            "No reader of 'a' is in the node list to place 'a__cvt_int8_int16' before!");
}

TEST(HybridCfg, GraphOutputsKeepTheirNames) {
  // e listed: its producer writes e__float16, a conversion after it writes e in int8.
  auto done = apply_sound(fan_graph(), int8_tab(*fan_graph()), layers({{"e", "float16"}}));
  EXPECT_THAT(listing(*done.ir, true), ::testing::Contains("n4: Add(b__float16,c__float16 -> e__float16)"));
  EXPECT_THAT(listing(*done.ir, true),
              ::testing::Contains("e__cvt_float16_int8: uxDtypeCast(e__float16 -> e float16>int8)"));
  // The record of `e` keeps the dtype in which the output is delivered; the overridden dtype is
  // recorded under the new name that the producer writes.
  EXPECT_EQ(dtype_of(done.tab, "e"), "int8");
  EXPECT_EQ(dtype_of(done.tab, "e__float16"), "float16");

  // A second output of an overridden producer, not listed itself, is delivered alike.
  auto split = [] {
    return ModelBuilder()
        .input("x", {1, 4})
        .node("Relu", {"x"}, {"r"}, "relu")
        .node("Split", {"r"}, {"s0", "s1"}, "sp", {attr("axis", int64_t{1})})
        .node("Neg", {"s0"}, {"n"}, "neg")
        .output("n", {1, 2})
        .output("s1", {1, 2})
        .ir();
  };
  // Overriding s0 puts the whole Split in int16. s0 is no graph output and keeps its name in the
  // new dtype, while s1 is one, so the Split writes s1__int16 and a conversion gives s1 back in
  // int8.
  done = apply_sound(split(), int8_tab(*split()), layers({{"s0", "int16"}}));
  EXPECT_THAT(listing(*done.ir, true), ::testing::Contains("sp: Split(r__int16 -> s0,s1__int16)"));
  EXPECT_THAT(listing(*done.ir, true),
              ::testing::Contains("s1__cvt_int16_int8: uxDtypeCast(s1__int16 -> s1 int16>int8)"));

  // A listed output already in the requested dtype, read by an overridden consumer: the
  // producer keeps writing it.
  auto chain = [] {
    return ModelBuilder()
        .input("x", {1, 4})
        .node("Relu", {"x"}, {"r"}, "relu")
        .node("Neg", {"r"}, {"n"}, "neg")
        .output("r", {1, 4})
        .output("n", {1, 4})
        .ir();
  };
  // r is asked for in the int8 it already has, so there is nothing to deliver anew and no rename.
  // The int16 that n needs comes from a conversion reading r.
  done = apply_sound(chain(), int8_tab(*chain()), layers({{"r", "int8"}, {"n", "int16"}}));
  EXPECT_THAT(listing(*done.ir, true), ::testing::Contains("relu: Relu(x -> r)"));

  // A reader named like the tensor it reads keeps its own conversion.
  auto same_name = [] {
    return ModelBuilder()
        .input("x", {1, 4})
        .node("Relu", {"x"}, {"r"}, "relu")
        .node("Neg", {"r"}, {"n"}, "r")
        .output("r", {1, 4})
        .output("n", {1, 4})
        .ir();
  };
  // The Neg node is itself called "r", like its input tensor. Node names and tensor names must not
  // be mixed up when readers are redirected: the Neg has to read r__float16.
  done = apply_sound(same_name(), int8_tab(*same_name()), layers({{"n", "float16"}}));
  EXPECT_THAT(listing(*done.ir, true), ::testing::Contains("r: Neg(r__float16 -> n__float16)"));
}

TEST(HybridCfg, EmptyOverridesChangeNothing) {
  // A null value and an empty dict both mean that there are no overrides. A config without the key
  // is different and is an error, as the last check shows.
  for (const Value& v : {Value(), Value(Map())}) {
    auto ir = fan_graph();
    QuantTab tab = int8_tab(*ir);
    const QuantTab before = tab;
    // Taken before the call and compared as bytes, so even a reordered node or a changed attribute
    // would show.
    const std::string model = ir->model.SerializeAsString();
    apply_hybrid_cfg(*ir, tab, Map{{"custom_quantize_layers", v}});
    EXPECT_EQ(ir->model.SerializeAsString(), model);
    EXPECT_EQ(tab, before);
  }
  auto ir = fan_graph();
  QuantTab tab = int8_tab(*ir);
  EXPECT_THAT(error_of([&] { apply_hybrid_cfg(*ir, tab, Map()); }), HasSubstr("no 'custom_quantize_layers'"));
}

TEST(HybridCfg, CustomOperatorsFollowTheirInputDtype) {
  // The gelu names two further tensors in its string attributes. They are no inputs or outputs of
  // the node, so int8_tab does not reach them and their records are added by hand.
  const auto make = [] {
    return ModelBuilder()
        .input("x", {1, 4})
        .node("Relu", {"x"}, {"r"}, "relu")
        .node("uxGelu", {"r"}, {"g"}, "gelu", {attr("q_inner", "g_inner"), attr("note", "g_note")})
        .output("g", {1, 4})
        .ir();
  };
  auto ir = make();
  QuantTab tab = int8_tab(*ir);
  tab.insert_or_assign("g_inner", quant_record("g_inner"));
  tab.insert_or_assign("g_note", quant_record("g_note"));
  // Marks the records as belonging to the inside of an operator rather than to a tensor of the
  // graph.
  for (const char* t : {"g_inner", "g_note"}) set_value(tab.at(t), qkey::is_inter, true);
  // The Relu's output becomes int16, but its reader the gelu is not overridden and gets r__int8,
  // so the inner record stays int8.
  apply_hybrid_cfg(*ir, tab, layers({{"r", "int16"}}));
  EXPECT_EQ(dtype_of(tab, "g_inner"), "int8");  // the gelu reads r__int8
  EXPECT_EQ(dtype_of(tab, "g_note"), "int8");
  ir = make();
  tab = int8_tab(*ir);
  tab.insert_or_assign("g_inner", quant_record("g_inner"));
  set_value(tab.at("g_inner"), qkey::is_inter, true);
  // Now the gelu itself is overridden: its input is converted to int16, and the inner record has
  // to follow.
  apply_hybrid_cfg(*ir, tab, layers({{"g", "int16"}}));
  EXPECT_EQ(dtype_of(tab, "g_inner"), "int16");
}

// ---- the QAT walk -----------------------------------------------------------------------

// Conv -> a -> Relu -> b -> MaxPool -> c -> QuantizeLinear -> d -> DequantizeLinear -> e
std::unique_ptr<IRGraph> qat_chain() {
  // Conv, QuantizeLinear and DequantizeLinear are not in kImporterOps while Relu and MaxPool are,
  // so a walk from "q" has something to pass and something to stop at on the upper side. The 1x1
  // pooling keeps the shape.
  return ModelBuilder()
      .input("x", {1, 2, 4, 4})
      .init("w", random_array({2, 2, 1, 1}, 1), false)
      .init("sc", floats({0.1f}, {}), false)
      .init("zp", Array::from_vector(std::vector<int8_t>{0}, {}), false)
      .node("Conv", {"x", "w"}, {"a"}, "conv")
      .node("Relu", {"a"}, {"b"}, "relu")
      .node("MaxPool", {"b"}, {"c"}, "pool", {attr("kernel_shape", std::vector<int64_t>{1, 1})})
      .node("QuantizeLinear", {"c", "sc", "zp"}, {"d"}, "q")
      .node("DequantizeLinear", {"d", "sc", "zp"}, {"e"}, "dq")
      .output("e", {1, 2, 4, 4})
      .ir();
}

// Op types that the walks below may pass through. Those missing here, such as Conv, Add, Split,
// Sigmoid and Cast, end a walk, and the tests rely on that.
const std::vector<std::string> kImporterOps = {"Dropout",
                                               "MaxPool",
                                               "GlobalMaxPool",
                                               "Reshape",
                                               "Flatten",
                                               "Resize",
                                               "Pad",
                                               "Slice",
                                               "ScatterND",
                                               "GatherND",
                                               "Transpose",
                                               "Squeeze",
                                               "Unsqueeze",
                                               "SpaceToDepth",
                                               "DepthToSpace",
                                               "MaxRoiPool",
                                               "Identity",
                                               "Gather",
                                               "Tile",
                                               "uxConvTransposePad",
                                               "Expand",
                                               "AveragePool",
                                               "GlobalAveragePool",
                                               "Relu",
                                               "Clip"};

// Gives a reference into the graph's node list, so the graph has to outlive it; an unknown name
// throws.
const onnx::NodeProto& node_named(const IRGraph& ir, const std::string& name) {
  for (const onnx::NodeProto& n : ir.node())
    if (n.name() == name) return n;
  throw std::runtime_error("no node " + name);
}

TEST(QatWalk, SharedRecordsThroughKeepingOperators) {
  auto ir = qat_chain();
  const QuantTab tab;
  const onnx::NodeProto& q = node_named(*ir, "q");
  // Upward from "q": c is taken, the listed pool leads to b and the listed Relu to a, where the
  // Conv ends the walk. Downward: d is taken, and DequantizeLinear ends it, so e is absent. The
  // upward names come first, and the constants sc and zp are not among them.
  EXPECT_THAT(get_qat_broadcast_operands(*ir, q, tab, kImporterOps), ElementsAre("c", "b", "a", "d"));
  EXPECT_THAT(get_qat_broadcast_operands(*ir, q, tab, kImporterOps, WalkDir::up), ElementsAre("c", "b", "a"));
  EXPECT_THAT(get_qat_broadcast_operands(*ir, q, tab, kImporterOps, WalkDir::down), ElementsAre("d"));
  // The default op types follow nothing.
  EXPECT_THAT(get_qat_broadcast_operands(*ir, q, tab), ElementsAre("c", "d"));
  // A direction given as text is read once: another text is refused there, naming it and
  // the valid ones, and walks nothing.
  EXPECT_EQ(parse_setting<WalkDir>(Value("down"), "walk direction"), WalkDir::down);
  // Matching is by exact case, so "Up" fails like any other word, and a null value is refused as
  // well. The exception comes while the arguments are evaluated, before the walk can start.
  for (const Value& bad : {Value("sideways"), Value("Up"), Value()}) {
    LogRecorder log;
    EXPECT_EQ(error_of([&] {
                get_qat_broadcast_operands(*ir, q, tab, kImporterOps, parse_setting<WalkDir>(bad, "walk direction"));
              }),
              fmt::format("Invalid walk direction '{:s}', expect in ['up', 'down']!", bad));
  }
  // The guard stops only upward steps.
  EXPECT_FALSE(no_broadcast_node(*ir, q, tab, std::nullopt));
  // From the Conv upward: its input is a graph input.
  EXPECT_THAT(get_qat_broadcast_operands(*ir, node_named(*ir, "conv"), tab, kImporterOps, WalkDir::up),
              ElementsAre("x"));
}

// Split "sp" -> s0 (read by Relu "r0"), s1 (read by Relu "r1" and Sigmoid "g"); r1 -> Cast.
TEST(QatWalk, DownFromSeveralOutputsFollowsTheLastReadOne) {
  // The Relu r0 is listed and could be passed, yet its output `a` is not expected, which shows
  // that one output alone is followed. The Sigmoid reads the followed s1 but is not listed, so c
  // is absent too.
  auto ir = ModelBuilder()
                .input("x", {1, 4})
                .node("Split", {"x"}, {"s0", "s1"}, "sp", {attr("axis", int64_t{1})})
                .node("Relu", {"s0"}, {"a"}, "r0")
                .node("Relu", {"s1"}, {"b"}, "r1")
                .node("Sigmoid", {"s1"}, {"c"}, "g")
                .node("Cast", {"b"}, {"bi"}, "to_int", {attr("to", int64_t{7})})
                .node("Relu", {"bi"}, {"bo"}, "r2")
                .output("a", {1, 2})
                .output("c", {1, 2})
                .output("bo", {1, 2})
                .ir();
  // Only s1's listed reader r1 is followed (s0 is not the last output that is read); the
  // Cast below it is not listed, so the walk ends at b.
  EXPECT_THAT(get_qat_broadcast_operands(*ir, node_named(*ir, "sp"), QuantTab(), kImporterOps, WalkDir::down),
              ElementsAre("s0", "s1", "b"));
}

// Two inputs: the upward step follows only the later input's producer.
TEST(QatWalk, LaterInputDecidesAndFloat16GuardStops) {
  // Builds the Add with p as first input and, as second, either the output of a `second_op` node
  // or, with an empty text, the graph input y itself.
  const auto make = [](const std::string& second_op) {
    ModelBuilder b;
    b.input("x", {1, 4}).input("y", {1, 4}).node("Relu", {"x"}, {"p"}, "rp");
    if (second_op.empty())
      b.node("Add", {"p", "y"}, {"s"}, "add");
    else
      b.node(second_op, {"y"}, {"q"}, "rq").node("Add", {"p", "q"}, {"s"}, "add");
    // Gives p two more readers besides the Add, which the float16 guard at the end of the test
    // needs.
    return b.node("Neg", {"p"}, {"o1"}, "o1")
        .node("Neg", {"p"}, {"o2"}, "o2")
        .output("s", {1, 4})
        .output("o1", {1, 4})
        .output("o2", {1, 4})
        .ir();
  };
  const QuantTab none;
  // Both producers are Relus and could be passed, but the walk goes on from q to y and not from p
  // to x.
  auto listed = make("Relu");
  EXPECT_THAT(get_qat_broadcast_operands(*listed, node_named(*listed, "add"), none, kImporterOps, WalkDir::up),
              ElementsAre("p", "q", "y"));
  // Both inputs of the Add are still collected; the Sigmoid behind q is not listed, so the walk
  // ends there and does not turn to p's Relu instead.
  auto unlisted = make("Sigmoid");
  EXPECT_THAT(get_qat_broadcast_operands(*unlisted, node_named(*unlisted, "add"), none, kImporterOps, WalkDir::up),
              ElementsAre("p", "q"));
  // y has no producer to decide anything, so the one found for p stays in force and the walk goes
  // on through it to x.
  auto graph_input = make("");
  EXPECT_THAT(
      get_qat_broadcast_operands(*graph_input, node_named(*graph_input, "add"), none, kImporterOps, WalkDir::up),
      ElementsAre("p", "y", "x"));
  // x read as float16 by rp alone: followed; p's producer rp is refused when other nodes
  // read its float16 input twice.
  QuantTab fp16;
  // Just p is float16. The step up from rp looks at x, which has no record, and is allowed. The
  // step up from the Add looks at p, which o1 and o2 read as well, and is stopped. Downward the
  // same node is not held back.
  fp16.insert_or_assign("p", quant_record("p", {.dtype = "float16"}));
  EXPECT_FALSE(no_broadcast_node(*graph_input, node_named(*graph_input, "rp"), fp16, WalkDir::up));
  EXPECT_TRUE(no_broadcast_node(*graph_input, node_named(*graph_input, "add"), fp16, WalkDir::up));
  EXPECT_FALSE(no_broadcast_node(*graph_input, node_named(*graph_input, "add"), fp16, WalkDir::down));
}

}  // namespace
}  // namespace vexa
