// The compiler's model description: metadata entries and their JSON, the graph description,
// the weights back in the model or in weight files, single metadata updates, and the
// weights every shape set shares.
#include "vexa/graph_export/model_info.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "support/files.h"
#include "support/npy.h"
#include "support/tensor_proto.h"
#include "vexa/graph_export/json_text.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using test::attr;
using test::iota;
using test::LogRecorder;
using test::make_node;
using test::ModelBuilder;
using test::vinfo;
using test_common::error_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Entries come back in file order with duplicates kept, so comparing the result also checks the
// position of each entry and that nothing extra was written. A map would lose both.
Entries metadata_of(const IRGraph& ir) {
  Entries out;
  for (const auto& e : ir.model.metadata_props()) out.emplace_back(e.key(), e.value());
  return out;
}

// Returns the first entry of that key. The marker text for a missing key keeps "no entry" apart
// from an entry whose value is empty, a difference several tests below depend on.
std::string meta(const IRGraph& ir, const std::string& key) {
  for (const auto& e : ir.model.metadata_props())
    if (e.key() == key) return e.value();
  return "<absent>";
}

// Fields keep the order they are listed in, which shows in the literals some tests compare. A key
// listed twice would keep its last value.
QuantRecord record(std::initializer_list<std::pair<const std::string, Value>> fields) {
  QuantRecord r;
  for (const auto& [k, v] : fields) r.insert_or_assign(k, v);
  return r;
}

// x [1,3,4,4] -> Conv(w) -> c -> Flatten -> y [1,48]; a second input z [2,3] -> Relu -> r.
onnx::ModelProto small_model() {
  // The 1x1 kernel keeps c at [1,3,4,4], so Flatten gives 3*4*4 = 48. The ranks matter to the key
  // table test: the four-dimensional x is expected with layout NHWC, the two-dimensional z with
  // UNDEFINED.
  return ModelBuilder()
      .input("x", std::vector<int64_t>{1, 3, 4, 4})
      .input("z", std::vector<int64_t>{2, 3})
      .init("w", iota({3, 3, 1, 1}))
      .node("Conv", {"x", "w"}, {"c"}, "conv")
      .node("Flatten", {"c"}, {"y"}, "flat")
      .node("Relu", {"z"}, {"r"}, "relu")
      .output("y", std::vector<int64_t>{1, 48})
      .output("r", std::vector<int64_t>{2, 3})
      .build();
}

// The .onnx ending of the path is what selects ONNX and NCHW in the metadata. The plug-in list is
// held by pointer and written to by the call, so the caller's vector has to outlive the context.
ModelInfoContext context(std::vector<std::string>* plugin_op = nullptr) {
  ModelInfoContext c;
  c.ori_model_path = "/models/net.onnx";
  c.toolkit_version = "1.2.3";
  c.target_platform = "qz0300";
  c.plugin_op = plugin_op;
  return c;
}

TEST(ModelInfo, TheKeyTableInOrder) {
  IRGraph ir(small_model());
  // An entry left from before the call. The full comparison below has no place for it, so the call
  // has to drop existing metadata before it writes its own.
  auto* old = ir.model.add_metadata_props();
  old->set_key("stale");
  old->set_value("1");
  QuantTab tab;
  tab.insert_or_assign("x", record({{"dtype", "int8"}}));
  tab.insert_or_assign("r", record({{"scale", List{0.5}}}));  // no dtype: the graph's type
  ModelInfoContext c = context();
  add_fw_inf_to_ir(c, ir, tab);
  // Whole-list equality fixes order and content together. Inputs and outputs take their layout
  // differently: x is NHWC although the framework layout is NCHW, while both outputs repeat NCHW,
  // even the two-dimensional r. z has no record and shows the graph's float32. An unset batch
  // expansion is written as "0", not left out.
  EXPECT_EQ(
      metadata_of(ir),
      (Entries{{"framework_name", "ONNX"},
               {"framework_layout", "NCHW"},
               {"toolkit_version", "1.2.3"},
               {"target_platform", "qz0300"},
               {"input_info",
                R"({"x": {"dtype": "int8", "layout": "NHWC"}, "z": {"dtype": "float32", "layout": "UNDEFINED"}})"},
               {"output_info",
                R"({"y": {"dtype": "float32", "layout": "NCHW"}, "r": {"dtype": "float32", "layout": "NCHW"}})"},
               {"batch_size", "0"}}));

  // Every optional entry, in its place.
  IRGraph full(small_model());
  full.expand_batch_size = 8;
  full.weights_for_align = {"ignored: the engine's graph names them"};
  QuantTab sparse;
  sparse.insert_or_assign("w", record({{"sparse", 2}}));
  // A sparse value of 0 counts as not sparse: the expected text for this table is {"w": 2},
  // without x.
  sparse.insert_or_assign("x", record({{"sparse", 0}}));
  ModelInfoContext o = context();
  o.remove_weight = true;
  o.custom_string = "v=1";
  // The field is an optional, so it needs a map put into it before a key can be inserted through
  // the arrow.
  o.op_target = OrderedMap<std::string, std::string>{};
  o.op_target->insert_or_assign("conv", "cpu");
  o.sparse_infer = true;
  o.weights_for_align = {"wa", "wb"};
  add_fw_inf_to_ir(o, full, sparse);
  Entries got = metadata_of(full);
  std::vector<std::string> keys;
  for (const auto& [k, v] : got) keys.push_back(k);
  // Only the keys are compared here, for their order; the values follow one by one. The optional
  // remove_weight goes between target_platform and input_info, while the other optional entries
  // come after batch_size.
  EXPECT_THAT(keys, ElementsAre("framework_name", "framework_layout", "toolkit_version", "target_platform",
                                "remove_weight", "input_info", "output_info", "batch_size", "custom_string",
                                "op_target", "sparse_infer", "weights_for_align"));
  EXPECT_EQ(meta(full, "remove_weight"), "true");
  EXPECT_EQ(meta(full, "batch_size"), "8");
  EXPECT_EQ(meta(full, "op_target"), R"({"conv": "cpu"})");
  EXPECT_EQ(meta(full, "sparse_infer"), R"({"w": 2})");
  // The graph carries a different list, set above, so this text can only come from the context's
  // names, joined by a comma without a space.
  EXPECT_EQ(meta(full, "weights_for_align"), "wa,wb");

  // sparse_infer with no record carrying sparse; remove_weight with nothing to align.
  IRGraph none(small_model());
  ModelInfoContext s = context();
  s.sparse_infer = true;
  s.remove_weight = true;
  add_fw_inf_to_ir(s, none, QuantTab{});
  // Asking for sparse_infer is enough to get the entry, with an empty object when no record
  // qualifies. The alignment list works the other way: with no names its entry is left out, even
  // when remove_weight is set.
  EXPECT_EQ(meta(none, "sparse_infer"), "{}");
  EXPECT_EQ(meta(none, "weights_for_align"), "<absent>");
}

TEST(ModelInfo, FrameworkByExtension) {
  struct Case {
    const char* path;
    const char* name;
    const char* layout;
  };
  // The extension is what follows the last dot of the file name, so "/x/.hidden.pb" gives pb
  // although the name itself starts with a dot.
  for (const Case& c : {Case{"a/b.torchscript", "PyTorch", "NCHW"}, Case{"m.tflite", "TFLite", "NHWC"},
                        Case{"/x/.hidden.pb", "TensorFlow", "NHWC"}, Case{"net.prototxt", "Caffe", "NCHW"}}) {
    SCOPED_TRACE(c.path);
    IRGraph ir(small_model());
    ModelInfoContext ctx = context();
    ctx.ori_model_path = c.path;
    add_fw_inf_to_ir(ctx, ir, QuantTab{});
    EXPECT_EQ(meta(ir, "framework_name"), c.name);
    EXPECT_EQ(meta(ir, "framework_layout"), c.layout);
    // The framework's layout also has to reach the outputs: for the .tflite path they read NHWC
    // although the same graph gives NCHW under .onnx.
    EXPECT_THAT(meta(ir, "output_info"), HasSubstr(fmt::format(R"("layout": "{}")", c.layout)));
  }
  // Four ways to miss the table: matching is case sensitive, a name may have no dot, a leading dot
  // alone starts a name and not an extension, and a dot in a directory does not count, which
  // leaves .bin for the last path.
  for (const char* path : {"net.ONNX", "net", ".onnx", "dir.onnx/net.bin"}) {
    SCOPED_TRACE(path);
    IRGraph ir(small_model());
    auto* old = ir.model.add_metadata_props();
    old->set_key("stale");
    ModelInfoContext ctx = context();
    ctx.ori_model_path = path;
    EXPECT_THAT(error_of([&] { add_fw_inf_to_ir(ctx, ir, QuantTab{}); }),
                HasSubstr(fmt::format("The framework of the model '{}' is unknown: its extension", path)));
    // Old metadata is removed before the framework is looked up, so a failed call leaves the model
    // with no entries at all, the stale one included.
    EXPECT_EQ(ir.model.metadata_props_size(), 0);
  }
}

TEST(ModelInfo, JsonTextAsTheCompilerReadsIt) {
  Map m;
  m.insert_or_assign("z\xc3\xa9ro", Map{{"dtype", "int8"}});  // "zéro"
  m.insert_or_assign("\xf0\x9f\x98\x80", List{1, 2.5, true, Value()});
  m.insert_or_assign("q\"\\\n", "tab\t");
  const std::string text = json_dumps(Value(m));
  // The raw literal keeps each backslash as a character, so the escapes are compared as ASCII
  // text. Keys stay in insertion order, and the separators are a comma and a colon, each with one
  // space after it.
  EXPECT_EQ(text, R"({"z\u00e9ro": {"dtype": "int8"}, "\ud83d\ude00": [1, 2.5, true, null], "q\"\\\n": "tab\t"})");
  EXPECT_EQ(nlohmann::json::parse(text)["z\xc3\xa9ro"]["dtype"], "int8");
  // The byte ff cannot occur in UTF-8, so there is no character to escape; the text is refused
  // with an error and not written with a replacement.
  EXPECT_THAT(error_of([] { json_dumps(Value(std::string("\xff"))); }), HasSubstr("UTF-8"));
}

TEST(ModelInfo, ControlFlowTypesJoinThePluginList) {
  // An If branch takes no inputs of its own: its node reads x from the enclosing graph by name.
  // Its output is declared without a shape.
  onnx::GraphProto branch;
  branch.set_name("b");
  *branch.add_node() = make_node("Identity", {"x"}, {"t"}, "inner");
  *branch.add_output() = vinfo("t", std::nullopt);
  // ONNX fixes the order of a Loop body: inputs are the iteration number, the condition and then
  // the carried values; outputs are the condition and then the carried values.
  onnx::GraphProto body;
  body.set_name("body");
  *body.add_input() = vinfo("i", std::vector<int64_t>{}, onnx::TensorProto::INT64);
  *body.add_input() = vinfo("cond", std::vector<int64_t>{}, onnx::TensorProto::BOOL);
  *body.add_input() = vinfo("v", std::vector<int64_t>{2});
  *body.add_node() = make_node("Identity", {"cond"}, {"cond_out"}, "pass");
  *body.add_node() = make_node("Identity", {"v"}, {"v_out"}, "carry");
  *body.add_output() = vinfo("cond_out", std::vector<int64_t>{}, onnx::TensorProto::BOOL);
  *body.add_output() = vinfo("v_out", std::vector<int64_t>{2});
  auto flow_model = [&] {
    return ModelBuilder()
        .input("x", std::vector<int64_t>{2})
        .input("c", std::vector<int64_t>{}, onnx::TensorProto::BOOL)
        .input("n", std::vector<int64_t>{}, onnx::TensorProto::INT64)
        .node("If", {"c"}, {"y1"}, "if1", {attr("then_branch", branch), attr("else_branch", branch)})
        .node("If", {"c"}, {"y2"}, "if2", {attr("then_branch", branch), attr("else_branch", branch)})
        .node("Loop", {"n", "c", "x"}, {"lx"}, "loop", {attr("body", body)})
        .output("y1")
        .output("y2")
        .output("lx")
        .build();
  };
  std::vector<std::string> plugins;
  LogRecorder log;
  IRGraph ir(flow_model());
  ModelInfoContext c = context(&plugins);
  add_fw_inf_to_ir(c, ir, QuantTab{});
  // Two If nodes give one name, and the names follow their first use in the graph. The caller's
  // vector gains them too, which is what carries them into the next call.
  EXPECT_EQ(meta(ir, "plugin_op"), "If,Loop");
  EXPECT_THAT(plugins, ElementsAre("If", "Loop"));
  EXPECT_TRUE(log.warnings().empty());

  // A later graph without them: one warning per type, still listed.
  IRGraph plain(small_model());
  // The same context is used again, so its list already holds If and Loop while this graph has
  // neither. Both names are still written, each with a warning.
  add_fw_inf_to_ir(c, plain, QuantTab{});
  EXPECT_EQ(meta(plain, "plugin_op"), "If,Loop");
  const std::string tail =
      "(may have been deleted by optimization),\n" + std::string(20, ' ') + "and the Custom OP will be ignored!";
  EXPECT_THAT(log.warnings(),
              ElementsAre("add_fw_inf_to_ir: The Custom OP 'If' does not exist in the final VEXA model " + tail,
                          "add_fw_inf_to_ir: The Custom OP 'Loop' does not exist in the final VEXA model " + tail));
}

TEST(ModelInfo, TheGraphDescriptionLiteral) {
  IRGraph ir(small_model());
  DynamicShapes shapes;
  // Two shape sets for one input. A dimension is either a number or a name, and "h" comes out as a
  // quoted text inside the list of the description.
  shapes.insert_or_assign("x", ShapeSets{DimList{int64_t{1}, int64_t{3}, int64_t{4}, int64_t{4}},
                                         DimList{int64_t{1}, int64_t{3}, std::string("h"), int64_t{8}}});
  ir.dynamic_shapes = shapes;
  ir.share_weights = std::vector<std::string>{"w"};
  QuantTab engine;
  engine.insert_or_assign("x", record({{"dtype", "int8"}, {"scale", List{0.5}}, {"custom", true}}));
  engine.insert_or_assign("c", record({{"dtype", "int8"}}));  // not an input or output
  engine.insert_or_assign("y", record({{"dtype", "int16"}, {"name", "it's"}}));
  Map attrs;
  attrs.insert_or_assign("x", Map{{"mean", List{0.0, 127.5}}, {"layout", "nchw"}});
  ModelInfoContext c = context();
  // The table and the attributes are passed by pointer and have to live until the call returns.
  c.engine_quant_tab = &engine;
  c.attrs = &attrs;
  QuantTab arg;  // the argument's records set input_info; the engine's the description
  arg.insert_or_assign("x", record({{"dtype", "uint8"}}));
  add_fw_inf_to_ir(c, ir, arg);
  // The description is written as a Python literal, not as JSON: single quotes, True with a
  // capital, and double quotes around a text that holds a single quote. Only x and y appear under
  // quant_tab, since c is an inner tensor.
  EXPECT_EQ(ir.graph().doc_string(),
            "{'attrs': {'x': {'mean': [0.0, 127.5], 'layout': 'nchw'}}, "
            "'quant_tab': {'x': {'dtype': 'int8', 'scale': [0.5], 'custom': True}, "
            "'y': {'dtype': 'int16', 'name': \"it's\"}}, "
            "'dynamic_shapes': {'x': [[1, 3, 4, 4], [1, 3, 'h', 8]]}}");
  EXPECT_THAT(meta(ir, "input_info"), HasSubstr(R"("x": {"dtype": "uint8")"));
  EXPECT_EQ(meta(ir, "share_weights"), "w");

  // A static graph gets no share_weights entry and an empty shape map.
  IRGraph flat(small_model());
  flat.share_weights = std::vector<std::string>{"w"};
  ModelInfoContext none = context();
  add_fw_inf_to_ir(none, flat, QuantTab{});
  EXPECT_EQ(flat.graph().doc_string(), "{'attrs': {}, 'quant_tab': {}, 'dynamic_shapes': {}}");
  EXPECT_EQ(meta(flat, "share_weights"), "<absent>");
}

// Runs in a scratch working directory, so that a file written there would show.
class InScratchDir {
 public:
  // The working directory belongs to the whole process, so the old one is stored before the
  // change.
  InScratchDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  // The destructor body runs before the members are destroyed, so the process has left the scratch
  // directory by the time dir_ goes away.
  ~InScratchDir() { std::filesystem::current_path(old_); }
  bool empty() const { return std::filesystem::is_empty(dir_.path()); }

 private:
  TempDir dir_;
  std::filesystem::path old_;
};

// Weights named "a/b" and "a.b" (one file name after the replacement) and "k" held in the
// weights table.
onnx::ModelProto weights_model() {
  // Both names turn into a_b once the slash and the dot are replaced, which forces the second file
  // to take a numbered name. They also differ in element type, so data swapped between them would
  // not compare equal.
  return ModelBuilder()
      .input("x", std::vector<int64_t>{1, 4})
      .init("a/b", iota({4, 4}))
      .init("a.b", iota({4, 4}, DType::int64), false)
      .init("k", iota({4}))
      .node("MatMul", {"x", "a/b"}, {"m"}, "mm")
      .node("Gemm", {"m", "a.b"}, {"g"}, "gemm")
      .node("Add", {"g", "k"}, {"y"}, "add")
      .output("y", std::vector<int64_t>{1, 4})
      .build();
}

TEST(ModelInfo, WeightsUnderTheLimitGoBackIntoTheModel) {
  InScratchDir cwd;
  IRGraph ir(weights_model(), {.initializer_dat = std::make_shared<WeightStore>()});
  ASSERT_TRUE(ir.initializer_dat && ir.initializer_dat->count("a/b"));
  // The call resets the graph's own pointer. This second owner keeps the arrays alive, so they can
  // be compared with what went back into the model.
  const std::shared_ptr<WeightStore> store = ir.initializer_dat;
  TempDir out;
  ModelInfoContext c = context();
  c.weight_dir = out.file("check_external_data");
  add_fw_inf_to_ir(c, ir, QuantTab{});
  EXPECT_EQ(ir.initializer_dat, nullptr);
  for (const auto& t : ir.graph().initializer())
    if (store->count(t.name())) {
      EXPECT_TRUE(to_array(t).equals(store->at(t.name()))) << t.name();
    }
  EXPECT_EQ(meta(ir, "external_data"), "<absent>");
  // With nothing to write, the weight directory is not even created.
  EXPECT_FALSE(std::filesystem::exists(c.weight_dir));
  EXPECT_TRUE(cwd.empty());
}

TEST(ModelInfo, WeightsOverTheLimitGetAFileEach) {
  InScratchDir cwd;
  IRGraph ir(weights_model(), {.initializer_dat = std::make_shared<WeightStore>()});
  // A copy by value, used as the reference for both rounds below; each round builds its own graph
  // with its own table.
  const WeightStore store = *ir.initializer_dat;
  ASSERT_EQ(store.size(), 2u);  // the matrix weights; "k" stays in the model
  TempDir out;
  ModelInfoContext c = context();
  c.weight_dir = out.file("check_external_data");
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restored" : "files");
    IRGraph g(weights_model(), {.initializer_dat = std::make_shared<WeightStore>()});
    // The limit equals the model's own byte count, and files are still expected: reaching the
    // limit counts as exceeding it. With restore_initializer set, the same size gives no
    // external_data entry.
    add_fw_inf_to_ir(c, g, QuantTab{}, {.restore_initializer = restore, .max_onnx_weight = g.n_bytes});
    if (restore) {
      EXPECT_EQ(meta(g, "external_data"), "<absent>");
      continue;
    }
    const nlohmann::json files = nlohmann::json::parse(meta(g, "external_data"));
    ASSERT_EQ(files.size(), 2u);
    // File names are made unique in the order the weights are handled: "a/b" takes a_b.npy, and
    // "a.b", which maps to the same text, becomes a_b_1.npy. The metadata is therefore the only
    // way to tell which file belongs to which weight.
    EXPECT_EQ(files["a/b"], "a_b.npy");
    EXPECT_EQ(files["a.b"], "a_b_1.npy");
    for (const auto& [name, file] : files.items())
      EXPECT_TRUE(load_npy(path_join(c.weight_dir, file.get<std::string>())).equals(store.at(name))) << name;
    // The initializers keep their place and name in the graph, but their data is left empty
    // because it now lives in the files.
    for (const auto& t : g.graph().initializer())
      if (store.count(t.name())) {
        EXPECT_TRUE(t.raw_data().empty()) << t.name();
      }
  }
  EXPECT_TRUE(cwd.empty());
}

TEST(ModelInfo, PerSetWeightsStayInTheModel) {
  TempDir out;
  IRGraph ir(weights_model(), {.initializer_dat = std::make_shared<WeightStore>()});
  const WeightStore store = *ir.initializer_dat;
  ir.dynamic_diff = DynamicDiff{};
  // An entry here means the weight has one array per shape set. Such a weight is kept out of the
  // files even when the limit of one byte is passed, so only "a/b" is listed below.
  ir.dynamic_diff->insert_or_assign("a.b", ArraySets{store.at("a.b"), store.at("a.b")});
  ModelInfoContext c = context();
  c.weight_dir = out.file("w");
  add_fw_inf_to_ir(c, ir, QuantTab{}, {.max_onnx_weight = 1});
  EXPECT_EQ(meta(ir, "external_data"), R"({"a/b": "a_b.npy"})");
  for (const auto& t : ir.graph().initializer())
    if (t.name() == "a.b") {
      // Staying in the model means that the data is really put back into the initializer, not just
      // that the file is missing.
      EXPECT_TRUE(to_array(t).equals(store.at("a.b")));
    }
}

TEST(ModelInfo, UpdateSetsTheFirstEntryOrAppends) {
  struct Case {
    const char* name;
    Entries before;
    OrderedMap<std::string, MetaValue> attr;
    Entries after;
  };
  using test::Names;
  // Within this test the lambda hides test::attr, so attr(...) builds an update map and not a node
  // attribute. The map's order decides the order of appended entries.
  auto attr = [](std::initializer_list<std::pair<std::string, MetaValue>> kv) {
    OrderedMap<std::string, MetaValue> m;
    for (const auto& [k, v] : kv) m.insert_or_assign(k, v);
    return m;
  };
  // An existing key is changed where it stands and a new key goes to the end. An empty list and an
  // empty text differ: the list writes nothing, the text overwrites. With b=x before and the
  // update c=3, b="", the result is b="" followed by c=3.
  const Case cases[] = {
      {"appended",
       {{"a", "1"}},
       attr({{"weights_for_align", Names{"w1", "w2"}}}),
       {{"a", "1"}, {"weights_for_align", "w1,w2"}}},
      {"in place",
       {{"a", "1"}, {"weights_for_align", "old"}, {"b", "2"}},
       attr({{"weights_for_align", Names{"w1", "w2"}}}),
       {{"a", "1"}, {"weights_for_align", "w1,w2"}, {"b", "2"}}},
      {"empty list", {{"a", "1"}}, attr({{"weights_for_align", Names{}}}), {{"a", "1"}}},
      {"one name", {}, attr({{"weights_for_align", Names{"w"}}}), {{"weights_for_align", "w"}}},
      {"texts in order, an empty text written",
       {{"b", "x"}},
       attr({{"c", std::string("3")}, {"b", std::string("")}}),
       {{"b", ""}, {"c", "3"}}},
      {"only the first of two", {{"k", "1"}, {"k", "2"}}, attr({{"k", std::string("9")}}), {{"k", "9"}, {"k", "2"}}},
      {"nothing", {{"a", "1"}}, {}, {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(small_model());
    for (const auto& [k, v] : c.before) {
      auto* e = ir.model.add_metadata_props();
      e->set_key(k);
      e->set_value(v);
    }
    update_fw_inf_to_ir(ir, c.attr);
    EXPECT_EQ(metadata_of(ir), c.after);
  }
}

TEST(ShareWeights, RolesSizesAndRemovals) {
  // Conv(w, b), a second Conv on the same weight, LSTM with all eight inputs constant,
  // MatMul on 64 and 68 bytes, Add on a 4-byte constant.
  auto model = [] {
    return ModelBuilder()
        .input("x", std::vector<int64_t>{1, 1, 4, 4})
        .input("s", std::vector<int64_t>{2, 1, 2})
        .init("w", iota({1, 1, 1, 1}))
        .init("b", iota({1}))
        .init("t", iota({1}))
        .node("Conv", {"x", "w", "b"}, {"c"}, "conv")
        .node("Conv", {"c", "w"}, {"c2"}, "conv2")
        .node("Add", {"c2", "t"}, {"y"}, "add")
        .init("W", iota({1, 4, 2}))
        .init("R", iota({1, 4, 1}))
        .init("B", iota({1, 8}))
        .init("len", iota({1}, DType::int32))
        .init("h0", iota({1, 1, 1}))
        .init("c0", iota({1, 1, 1}))
        .init("P", iota({1, 3}))
        .node("LSTM", {"s", "W", "R", "B", "len", "h0", "c0", "P"}, {"ly"}, "lstm", {attr("hidden_size", int64_t{1})})
        .input("v", std::vector<int64_t>{1, 16})
        .init("m64", iota({16, 1}))
        .init("m68", iota({17, 1}))
        .node("MatMul", {"v", "m64"}, {"p1"}, "mm1")
        .node("MatMul", {"v", "m68"}, {"p2"}, "mm2")
        .output("y")
        .output("ly")
        .output("p1")
        .output("p2")
        .build();
  };
  // Sorting both sides leaves the order of the names out of the check, while a name listed twice
  // would still fail it.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  IRGraph ir(model());
  ir.qat = false;
  add_share_weight_inf_to_ir(ir);
  ASSERT_TRUE(ir.share_weights);
  // w is used by two Conv nodes but listed once. The LSTM inputs are listed whatever their size,
  // except len and P. For MatMul size counts: 16 floats are 64 bytes and stay out, 17 floats are
  // 68 bytes and go in. Without qat the Conv bias b is not listed.
  EXPECT_EQ(sorted(*ir.share_weights), sorted({"w", "W", "R", "B", "h0", "c0", "m68"}));

  IRGraph qat(model());
  qat.qat = true;
  qat.dynamic_diff = DynamicDiff{};
  // Being a key of dynamic_diff is enough to remove w, even with no arrays behind it. The
  // alignment names are removed as well, and one that was never listed does no harm. With qat set,
  // the bias b joins the list.
  qat.dynamic_diff->insert_or_assign("w", ArraySets{});
  qat.weights_for_align = {"m68", "not_listed"};
  add_share_weight_inf_to_ir(qat);
  EXPECT_EQ(sorted(*qat.share_weights), sorted({"b", "W", "R", "B", "h0", "c0"}));

  IRGraph nothing(ModelBuilder()
                      .input("x", std::vector<int64_t>{2})
                      .node("Relu", {"x"}, {"y"}, "relu")
                      .output("y", std::vector<int64_t>{2})
                      .build());
  add_share_weight_inf_to_ir(nothing);
  // A graph without weights still gets a list, though an empty one, so "computed and empty" can be
  // told from "not computed".
  ASSERT_TRUE(nothing.share_weights);
  EXPECT_TRUE(nothing.share_weights->empty());
}

}  // namespace
}  // namespace vexa
