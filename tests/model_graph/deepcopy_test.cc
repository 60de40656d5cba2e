// Independent copies of a graph.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;
using google::protobuf::util::MessageDifferencer;

DimList d(std::initializer_list<int64_t> v) { return DimList(v.begin(), v.end()); }

// x -> Conv(w) -> c -> Relu -> y, with two shape sets and one per-set constant.
std::unique_ptr<IRGraph> source_graph(bool store = true) {
  auto m = ModelBuilder()
               .input("x", {{1, 2, 4, 4}})
               .init("w", iota({3, 2, 1, 1}))
               .init("k", iota({1}))
               .node("Conv", {"x", "w"}, {"c"}, "conv")
               .node("Mul", {"c", "k"}, {"m"}, "mul")
               .node("Relu", {"m"}, {"y"}, "relu")
               .output("y", {{1, 3, 4, 4}})
               .build();
  IRGraphOptions o;
  if (store) o.initializer_dat = std::make_shared<WeightStore>();
  DynamicShapes sets;
  sets["x"] = ShapeSets{d({1, 2, 4, 4}), d({1, 2, 8, 8})};
  o.dynamic_shapes = sets;
  DynamicDiff diff;
  diff["k"] = ArraySets{iota({1}), iota({1}).astype(DType::float32)};
  o.dynamic_diff = diff;
  o.settings.weights_for_align = std::vector<std::string>{"w"};
  o.settings.op_target = OrderedMap<std::string, std::string>{{"y", "cpu"}};
  o.settings.npu_target = NpuTarget::t3;
  o.settings.opt_level = 2;
  return std::make_unique<IRGraph>(m, o);
}

TEST(DeepCopy, SharesWeightsAndCopiesEverythingElse) {
  auto src = source_graph();
  src->expand_batch_size = 4;
  src->weights_missing = {"w"};
  src->act_quant_dtype = "int8";
  src->do_quantization = true;
  src->op_convert_history.insert_or_assign("a", OpConvertRecord{"b", "Relu"});
  src->unsqueeze_2d_mode = "other";
  auto cp = src->deepcopy();

  EXPECT_TRUE(MessageDifferencer::Equals(cp->model, src->model));
  EXPECT_NE(cp->initializer_dat, src->initializer_dat);
  EXPECT_TRUE(cp->initializer_dat->at("w").shares_buffer_with(src->initializer_dat->at("w")));
  EXPECT_EQ(cp->expand_batch_size, 4);
  EXPECT_EQ(cp->weights_missing, std::vector<std::string>{"w"});
  EXPECT_EQ(cp->npu_target, NpuTarget::t3);
  EXPECT_EQ(cp->opt_level, 2);
  EXPECT_EQ(cp->n_dynamic, 2);
  EXPECT_EQ(*cp->dynamic_shapes, *src->dynamic_shapes);
  EXPECT_FALSE(cp->dynamic_diff->at("k")[0]->shares_buffer_with(*src->dynamic_diff->at("k")[0]));
  EXPECT_FALSE(cp->act_quant_dtype);
  EXPECT_FALSE(cp->do_quantization);
  EXPECT_TRUE(cp->op_convert_history.empty());
  EXPECT_EQ(cp->unsqueeze_2d_mode, "1A1B");
  EXPECT_EQ(cp->weights_for_align, src->weights_for_align);

  // Edits of the copy never show in the source.
  const onnx::ModelProto before = src->model;
  cp->node()[2].set_op_type("Sigmoid");
  cp->set_attr(cp->node()[0], "group", int64_t{1});
  cp->set_const("w", iota({3, 2, 1, 1}).astype(DType::float32).copy());
  cp->set_const("k", Array::from_vector(std::vector<float>{7}));
  cp->initializer_dat->insert_or_assign("new", iota({2}));
  cp->dynamic_shapes->at("x")[1] = d({1, 2, 16, 16});
  cp->dynamic_diff->erase("k");
  cp->weights_for_align.push_back("k");
  cp->op_target->insert_or_assign("y", "npu");
  cp->rebuild();
  EXPECT_TRUE(MessageDifferencer::Equals(src->model, before));
  EXPECT_EQ(src->initializer_dat->size(), 1u);
  EXPECT_FALSE(cp->initializer_dat->at("w").shares_buffer_with(src->initializer_dat->at("w")));
  EXPECT_TRUE(src->initializer_dat->at("w").equals(iota({3, 2, 1, 1})));
  EXPECT_EQ(src->dynamic_shapes->at("x")[1], d({1, 2, 8, 8}));
  EXPECT_TRUE(src->dynamic_diff->contains("k"));
  EXPECT_EQ(src->weights_for_align.size(), 1u);
  EXPECT_EQ(src->op_target->at("y"), "cpu");
  EXPECT_EQ(src->node()[2].op_type(), "Relu");
}

TEST(DeepCopy, Options) {
  // A static copy.
  auto src = source_graph();
  auto stat = src->deepcopy({.keep_dynamic = false});
  EXPECT_FALSE(stat->dynamic_shapes);
  EXPECT_FALSE(stat->dynamic_diff);
  EXPECT_EQ(stat->n_dynamic, 0);

  // A source without a store gives a copy without one.
  auto plain = source_graph(false);
  EXPECT_FALSE(plain->deepcopy()->initializer_dat);
  // A copy asked for no store carries the held-apart weights in its own model.
  auto own = src->deepcopy({.share_initializer_dat = false});
  EXPECT_FALSE(own->initializer_dat);
  EXPECT_TRUE(own->get_const("w")->equals(iota({3, 2, 1, 1})));
  EXPECT_TRUE(src->get_const_tensor("w")->raw_data().empty());

  // Pending per-set recordings and the selection stay behind.
  src->set_dynamic_idx(1);
  src->set_shape("c", d({1, 3, 8, 8}));
  auto mid = src->deepcopy();
  EXPECT_FALSE(mid->dynamic_idx);
  EXPECT_TRUE(mid->dynamic_shapes_set.empty());
  src->set_dynamic_idx(std::nullopt);

  // The interface edit applies to the copy alone; a bad one leaves the source as it was.
  EditPar crop;
  crop.outputs = {"c"};
  auto cut = src->deepcopy({.edit_par = crop});
  EXPECT_EQ(cut->outputs, (std::vector<std::string>{"c"}));
  EXPECT_EQ(cut->node().size(), 1);
  EXPECT_EQ(src->outputs, (std::vector<std::string>{"y"}));
  EditPar bad;
  bad.outputs = {"nothing"};
  const onnx::ModelProto before = src->model;
  EXPECT_THROW(src->deepcopy({.edit_par = bad}), ValueError);
  EXPECT_TRUE(MessageDifferencer::Equals(src->model, before));
}

// A typed copy keeps the graph's value infos instead of inferring them again: the same model
// and records as a copy that infers them, on graphs with tensors that only a node writes (a
// Split's unread part), a Reshape to a constant shape, and shape sets.
TEST(DeepCopy, TypedCopyIsTheCopyThatInfersAgain) {
  std::vector<std::unique_ptr<IRGraph>> graphs;
  graphs.push_back(source_graph());
  graphs.push_back(source_graph(false));
  auto split = ModelBuilder(17)
                   .input("x", {{1, 4, 6}})
                   .init("parts", Array::from_vector(std::vector<int64_t>{2, 2}))
                   .init("to", Array::from_vector(std::vector<int64_t>{1, 12}))
                   .node("Split", {"x", "parts"}, {"a", "unread"}, "split", {attr("axis", 1)})
                   .node("Reshape", {"a", "to"}, {"r"}, "reshape")
                   .node("Relu", {"r"}, {"y"}, "relu")
                   .output("y", {{1, 12}})
                   .build();
  graphs.push_back(std::make_unique<IRGraph>(split, IRGraphOptions{}));
  for (const auto& src : graphs) {
    const auto again = src->deepcopy();
    const auto typed = src->deepcopy({.typed = true});
    EXPECT_TRUE(MessageDifferencer::Equals(typed->model, again->model));
    ASSERT_EQ(typed->operands.size(), again->operands.size());
    for (auto a = again->operands.begin(), t = typed->operands.begin(); a != again->operands.end(); ++a, ++t) {
      EXPECT_EQ(t->first, a->first);
      EXPECT_EQ(t->second.shape, a->second.shape) << a->first;
      EXPECT_EQ(t->second.dtype, a->second.dtype) << a->first;
    }
    EXPECT_EQ(typed->can_frees, again->can_frees);
    EXPECT_EQ(typed->has_op_extensions, again->has_op_extensions);
  }
}

}  // namespace
}  // namespace vexa
