// The per-set check models of a graph with dynamic input shapes, and the per-set shape map.
#include "vexa/graph_export/dynshape_export.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "evaluator/session.h"
#include "support/files.h"
#include "vexa/graph_export/model_info.h"
#include "vexa/graph_export/quant_export.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {
namespace {

using test::attr;
using test::iota;
using test::LogRecorder;
using test::ModelBuilder;
using test_common::error_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The parentheses pick the iterator-range constructor, so the braces at the call sites become the
// dimensions themselves: d({1, 3, 8, 8}) is one shape of rank 4.
DimList d(std::initializer_list<int64_t> v) { return DimList(v.begin(), v.end()); }

// The three input sizes of the sets.
constexpr int64_t kSizes[] = {4, 8, 6};

// x [1,3,h,w] -> Conv(w) -> c -> Relu (or Transpose to NHWC) -> y.
onnx::ModelProto model_at(int64_t h, bool transpose) {
  // The 1x1 kernel with no padding keeps height and width, so c is [1, 4, h, h] for any h. Only
  // the channel count changes, from 3 to the 4 filters of w.
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 3, h, h}).init("w", iota({4, 3, 1, 1})).node("Conv", {"x", "w"}, {"c"}, "conv");
  if (transpose) {
    // With h = 8, the perm turns [1, 4, 8, 8] into [1, 8, 8, 4], which is the output shape
    // declared here.
    b.node("Transpose", {"c"}, {"y"}, "tp", {attr("perm", std::vector<int64_t>{0, 2, 3, 1})})
        .output("y", std::vector<int64_t>{1, h, h, 4});
  } else {
    b.node("Relu", {"c"}, {"y"}, "relu").output("y", std::vector<int64_t>{1, 4, h, h});
  }
  return b.build();
}

// The graph is built at the first size, 4, and then receives three sets for x: [1,3,4,4],
// [1,3,8,8] and [1,3,6,6]. The sets go in before the call without arguments, which has no other
// source for them. The flag selects the branch of the export: without a Transpose the graph itself
// is reshaped for each set, with one each set gets a copy.
std::unique_ptr<IRGraph> three_set_graph(bool transpose) {
  auto ir = std::make_unique<IRGraph>(model_at(kSizes[0], transpose));
  DynamicShapes sets;
  for (int64_t h : kSizes) sets["x"].push_back(d({1, 3, h, h}));
  ir->update_dynamic_shapes(sets);
  ir->update_dynamic_shapes();
  return ir;
}

// One record for each of x, w, c and y, names that both variants of model_at share, so the same
// table fits either graph. The range follows from the int8 limits at scale 0.5 and zero point 0:
// -128 * 0.5 = -64 and 127 * 0.5 = 63.5. Keep the three consistent when changing one.
QuantTab int8_table() {
  QuantTab tab;
  for (const char* name : {"x", "w", "c", "y"}) {
    QuantRecord r;
    set_text(r, qkey::name, name);
    set_text(r, qkey::dtype, "int8");
    set_value(r, qkey::scale, List{0.5});
    set_value(r, qkey::zero_point, List{0});
    set_value(r, qkey::min, List{-64.0});
    set_value(r, qkey::max, List{63.5});
    tab.insert_or_assign(name, std::move(r));
  }
  return tab;
}

// Counts the entries instead of looking for one, so that a repeated key shows up as 2. An entry
// with another value than "true" counts as none.
int remove_weight_entries(const onnx::ModelProto& m) {
  int n = 0;
  for (const auto& e : m.metadata_props()) n += e.key() == "remove_weight" && e.value() == "true";
  return n;
}

onnx::ModelProto load(const std::string& path) {
  onnx::ModelProto m;
  // EXPECT, because an ASSERT needs a function returning void. After a failed parse the caller
  // goes on with whatever the message holds.
  EXPECT_TRUE(m.ParseFromString(read_file(path))) << path;
  return m;
}

std::vector<int64_t> dims_of(const onnx::ValueInfoProto& vi) {
  std::vector<int64_t> out;
  // A symbolic or unset dimension reads as 0 here, so comparing with positive sizes also proves
  // that the shape is concrete.
  for (const auto& dim : vi.type().tensor_type().shape().dim()) out.push_back(dim.dim_value());
  return out;
}

TEST(DynShapeExport, OneModelPerSetThatComputesTheSourceAtItsShapes) {
  for (const bool transpose : {false, true}) {
    SCOPED_TRACE(transpose ? "with a Transpose: one copy per set" : "the graph itself per set");
    auto ir = three_set_graph(transpose);
    QuantTab engine = int8_table();
    // The annotations must be in the graph before the export, since the loop below expects all
    // four in each written model.
    add_quant_to_ir(*ir, engine);
    TempDir out;
    std::vector<std::string> paths;
    DynShapeContext ctx{.quant_tab = &engine, .dyn_check_onnx_paths = &paths, .out_dir = out.path()};
    save_dynamic_shape_onnx(ctx, *ir, true);

    ASSERT_EQ(paths.size(), 3u);
    std::vector<int> entries;
    for (size_t s = 0; s < 3; ++s) {
      SCOPED_TRACE(s);
      // The number in the file name is the position of the set, not its size: set 1 is the one
      // with h = 8.
      EXPECT_EQ(paths[s], out.file(fmt::format("check_dynshape{}.onnx", s)));
      onnx::ModelProto m = load(paths[s]);
      entries.push_back(remove_weight_entries(m));
      const int64_t h = kSizes[s];
      EXPECT_THAT(dims_of(m.graph().input(0)), ElementsAre(1, 3, h, h));
      // Every annotation of the source came along.
      EXPECT_EQ(m.graph().quantization_annotation_size(), 4);

      const Array x = iota({1, 3, h, h});
      // The model is moved into the evaluator, so every check that reads m has to come before this
      // line.
      session::Evaluator per_set(std::move(m));
      // The reference is built afresh at h, not taken from ir, whose dimensions the export
      // changes.
      session::Evaluator source(model_at(h, transpose));
      const Array got = per_set.run({{"x", x}}, {"y"})[0];
      const Array want = source.run({{"x", x}}, {"y"})[0];
      EXPECT_EQ(got.shape(), want.shape());
      // Exact equality, with no tolerance: the exported model has to compute the same values, not
      // merely close ones.
      EXPECT_TRUE(got.equals(want));
    }
    // Sets after the first carry the entry once: the shared graph keeps the one of the set
    // before (a repeated key would make the model invalid), each copy gets its own.
    EXPECT_EQ(entries, (std::vector<int>{0, 1, 1}));
    // Without a Transpose the entry lands in the caller's own model and stays there after the
    // export; with one, only the copies receive it.
    EXPECT_EQ(remove_weight_entries(ir->model), transpose ? 0 : 1);
    // The graph keeps the last set's dimensions.
    EXPECT_THAT(dims_of(ir->graph().input(0)), ElementsAre(1, 3, 6, 6));
  }
}

TEST(DynShapeExport, WithoutRemoveWeightNoModelGetsTheEntry) {
  auto ir = three_set_graph(false);
  QuantTab engine = int8_table();
  TempDir out;
  // The placeholder is no file, so the loop below starts at index 1 and loads only the three
  // exported models.
  std::vector<std::string> paths{"earlier"};
  DynShapeContext ctx{.quant_tab = &engine, .dyn_check_onnx_paths = &paths, .out_dir = out.path()};
  save_dynamic_shape_onnx(ctx, *ir, false);
  ASSERT_EQ(paths.size(), 4u);  // appended after what the list held
  for (size_t s = 1; s < 4; ++s) EXPECT_EQ(remove_weight_entries(load(paths[s])), 0);
}

// With the entry present beforehand the counts are 1, 1, 1, where an export that adds it itself
// gives 0, 1, 1. Both variants run because the shared graph and the copies could each gain a
// duplicate.
TEST(DynShapeExport, AModelThatHoldsTheEntryGetsNoSecond) {
  // The configuration's remove_weight is in the metadata of every set already.
  for (const bool transpose : {false, true}) {
    SCOPED_TRACE(transpose);
    auto ir = three_set_graph(transpose);
    QuantTab engine = int8_table();
    add_quant_to_ir(*ir, engine);
    auto* e = ir->model.add_metadata_props();
    e->set_key("remove_weight");
    e->set_value("true");
    TempDir out;
    std::vector<std::string> paths;
    DynShapeContext ctx{.quant_tab = &engine, .dyn_check_onnx_paths = &paths, .out_dir = out.path()};
    save_dynamic_shape_onnx(ctx, *ir, true);
    ASSERT_EQ(paths.size(), 3u);
    for (const std::string& path : paths) EXPECT_EQ(remove_weight_entries(load(path)), 1) << path;
  }
}

TEST(DynShapeExport, ABatchOfAnotherSizeEndsTheExport) {
  auto ir = three_set_graph(false);
  // Differs from the batch of 1 in the model, so the first export shows that 1 is accepted
  // whatever the expanded size is.
  ir->expand_batch_size = 4;
  QuantTab engine = int8_table();
  TempDir out;
  std::vector<std::string> paths;
  DynShapeContext ctx{.quant_tab = &engine, .dyn_check_onnx_paths = &paths, .out_dir = out.path()};
  // A declared batch of 1 passes.
  save_dynamic_shape_onnx(ctx, *ir, false);
  EXPECT_EQ(paths.size(), 3u);

  auto two = three_set_graph(false);
  two->expand_batch_size = 4;
  // Only the declared shape of c changes, to a batch of 2, while the input stays at 1. A single
  // intermediate tensor is thus enough to stop the export.
  for (auto& vi : *two->graph().mutable_value_info())
    if (vi.name() == "c") vi.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_value(2);
  // ctx points to this same vector, so it must be emptied of the first export's three paths for
  // the final check to mean anything.
  paths.clear();
  LogRecorder log;
  EXPECT_THAT(error_of([&] { save_dynamic_shape_onnx(ctx, *two, false); }),
              HasSubstr("origin batch_size = 2 which is not equal to vexa_batch_size = 4"));
  EXPECT_TRUE(paths.empty());
}

TEST(DynShapeExport, AFirstInputWithoutSetsWritesNothing) {
  auto ir = std::make_unique<IRGraph>(model_at(4, false));
  DynamicShapes empty;
  empty["x"] = ShapeSets{};
  // Assigned directly to get a map that has the key x but an empty list of sets, a different state
  // from having no map at all.
  ir->dynamic_shapes = empty;
  const std::string before = ir->model.SerializeAsString();
  QuantTab engine;
  TempDir out;
  std::vector<std::string> paths;
  DynShapeContext ctx{.quant_tab = &engine, .dyn_check_onnx_paths = &paths, .out_dir = out.path()};
  save_dynamic_shape_onnx(ctx, *ir, true);
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(ir->model.SerializeAsString(), before);
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST(DynShapeExport, ThePassListHoldsTheReduceRowsAndTheExtraKeys) {
  const auto& extra = dynshape_extra_passes();
  // ASSERT, since front() and back() below need a list that is not empty. Adding or removing a
  // pass means updating this count.
  ASSERT_EQ(extra.size(), 12u);
  EXPECT_EQ(extra.front(), "replace_transpose_by_deconv");
  EXPECT_EQ(extra.back(), "fuse_reshape_tp_reshape_to_uxWindow");
}

TEST(DynamicShapeMap, TwoInputsThreeSets) {
  auto ir = std::make_unique<IRGraph>(ModelBuilder()
                                          .input("a", std::vector<int64_t>{1, 3, 4, 4})
                                          .input("b", std::vector<int64_t>{1, 3, 4, 4})
                                          .node("Add", {"a", "b"}, {"s"}, "add")
                                          .node("Relu", {"s"}, {"y"}, "relu")
                                          .output("y", std::vector<int64_t>{1, 3, 4, 4})
                                          .build());
  DynamicShapes sets;
  for (int64_t h : kSizes) {
    sets["a"].push_back(d({1, 3, h, h}));
    sets["b"].push_back(d({1, 3, h, 1}));  // broadcast along the last axis
  }
  ir->update_dynamic_shapes(sets);
  // A copy, not a reference, so that the comparison after the call would notice a change made in
  // place.
  const DynamicShapes before = *ir->dynamic_shapes;
  // Has to exist before the call whose debug lines are compared below.
  LogRecorder log;
  const std::optional<DynamicShapes> got = get_dynamic_shapes(*ir);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->keys(), (std::vector<std::string>{"a", "b", "s", "y"}));
  EXPECT_EQ(got->at("b"), sets.at("b"));
  // The shapes keep the order of the sets, 4, 8, 6, and are not sorted. For the second, [1,3,8,8]
  // + [1,3,8,1] broadcasts to [1,3,8,8], and Relu passes that shape on from s to y.
  EXPECT_EQ(got->at("y"), (ShapeSets{d({1, 3, 4, 4}), d({1, 3, 8, 8}), d({1, 3, 6, 6})}));
  EXPECT_EQ(got->at("s"), got->at("y"));
  // ElementsAre fixes the number and order of the debug lines: a start, one per set listing the
  // shapes of a and then b, an end, and an empty last line.
  EXPECT_THAT(log.debugs(), ElementsAre(HasSubstr("calc dynamic_shapes ..."),
                                        HasSubstr("  infer shape for [[1, 3, 4, 4], [1, 3, 4, 1]] ..."),
                                        HasSubstr("  infer shape for [[1, 3, 8, 8], [1, 3, 8, 1]] ..."),
                                        HasSubstr("  infer shape for [[1, 3, 6, 6], [1, 3, 6, 1]] ..."),
                                        HasSubstr("calc dynamic_shapes done."), ""));
  // The graph is unchanged.
  EXPECT_EQ(*ir->dynamic_shapes, before);
  EXPECT_EQ(ir->node()[0].op_type(), "Add");

  // Without sets: none.
  IRGraph plain(model_at(4, false));
  // The result is an empty optional, not an empty map, so callers have to test it before reading.
  EXPECT_FALSE(get_dynamic_shapes(plain));
}

}  // namespace
}  // namespace vexa
