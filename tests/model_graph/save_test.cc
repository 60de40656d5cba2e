// Models with the system's header, and saving a graph as ONNX.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <google/protobuf/util/message_differencer.h>

#include "../common/graph_fixtures.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "support/files.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/model_io.h"

namespace vexa {
namespace {

using namespace test;
using google::protobuf::util::MessageDifferencer;

// The graph's model with the held-apart data put back.
onnx::ModelProto filled(const IRGraph& ir) {
  onnx::ModelProto m = ir.model;
  for (auto& t : *m.mutable_graph()->mutable_initializer())
    if (ir.initializer_dat && ir.initializer_dat->count(t.name()))
      t.set_raw_data(to_tensor_proto(ir.initializer_dat->at(t.name()), t.name()).raw_data());
  return m;
}

TEST(MakeModel, HeaderAndShapes) {
  IRGraph ir(conv_model());
  const onnx::GraphProto before = ir.graph();
  for (int64_t opset : {12, 13}) {
    SCOPED_TRACE(opset);
    const onnx::ModelProto m = opset == 12 ? ir.make_model(ir.graph()) : ir.make_model(ir.graph(), opset);
    EXPECT_EQ(m.ir_version(), 8);
    EXPECT_EQ(m.producer_name(), "qz");
    ASSERT_EQ(m.opset_import_size(), 1);
    EXPECT_EQ(m.opset_import(0).domain(), "");
    EXPECT_EQ(m.opset_import(0).version(), opset);
    EXPECT_TRUE(m.producer_version().empty());
    EXPECT_EQ(m.metadata_props_size(), 0);
    bool has_c = false;
    for (const auto& vi : m.graph().value_info()) has_c |= vi.name() == "c";
    EXPECT_TRUE(has_c);
  }
  EXPECT_TRUE(MessageDifferencer::Equals(ir.graph(), before));
}

TEST(SaveOnnx, RoundTripsWithAndWithoutAStore) {
  TempDir dir;
  struct Case {
    const char* name;
    bool store;
  };
  for (const Case c : {Case{"no store", false}, Case{"store", true}}) {
    SCOPED_TRACE(c.name);
    IRGraph ir(conv_model(), c.store ? with_store() : IRGraphOptions{});
    const onnx::ModelProto before = ir.model;
    const auto store_before = ir.initializer_dat ? *ir.initializer_dat : WeightStore{};
    const std::string path = dir.file(std::string(c.name) + ".onnx");
    ir.save_onnx(path);

    // The file holds every weight; the graph is as before.
    const onnx::ModelProto saved = read_onnx_model(path);
    EXPECT_TRUE(MessageDifferencer::Equals(saved, filled(ir)));
    EXPECT_TRUE(MessageDifferencer::Equals(ir.model, before));
    if (c.store) {
      EXPECT_TRUE(ir.get_const_tensor("w")->raw_data().empty());
      EXPECT_EQ(ir.initializer_dat->size(), store_before.size());
    }

    // Loaded back, the same graph.
    IRGraph back(saved, c.store ? with_store() : IRGraphOptions{});
    EXPECT_TRUE(MessageDifferencer::Equals(back.model, ir.model));
    EXPECT_EQ(back.consts, ir.consts);
    for (const auto& name : ir.consts) EXPECT_TRUE(back.get_const(name)->equals(*ir.get_const(name))) << name;
  }
}

TEST(SaveOnnx, WritesTheBytesOfTheModelWithItsWeights) {
  // The weights go from the store into the file as the model filled with them serialises, each
  // field where protobuf puts it, whatever surrounds the tensor.
  struct Case {
    const char* name;
    std::function<void(IRGraph&)> edit;
  };
  const std::vector<Case> cases = {
      {"as built", [](IRGraph&) {}},
      {"fields after the raw data", [](IRGraph& ir) { ir.get_const_tensor("w")->set_doc_string("the weight"); }},
      {"fields after the graph",
       [](IRGraph& ir) {
         auto* e = ir.model.add_metadata_props();
         e->set_key("k");
         e->set_value("v");
       }},
      {"an unknown field of the tensor",
       [](IRGraph& ir) {
         onnx::TensorProto* t = ir.get_const_tensor("w");
         t->GetReflection()->MutableUnknownFields(t)->AddVarint(3000, 7);
         t->GetReflection()->MutableUnknownFields(t)->AddVarint(5, 1);
       }},
      {"a 4-bit weight",
       [](IRGraph& ir) {
         onnx::TensorProto* t = ir.get_const_tensor("b");
         t->set_data_type(to_onnx(DType::int4));
         ir.initializer_dat->insert_or_assign("b", iota({3}, DType::int4));
       }},
      {"a stored tensor that holds raw data of its own",
       [](IRGraph& ir) { ir.get_const_tensor("w")->set_raw_data(std::string(24, '\x01')); }},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(conv_model(), with_store());
    c.edit(ir);
    const std::string path = dir.file("model.onnx");
    ir.save_onnx(path);
    EXPECT_EQ(read_file(path), filled(ir).SerializeAsString());
  }
}

TEST(SaveOnnx, AlignedWeightsBeginAtTheirAlignmentAndReadTheSame) {
  // Tensors of many sizes, some whose length prefix a padding makes a byte longer, each with
  // its raw data at a multiple of 8 bytes; the file parses as the model with its weights once
  // the padding's doc strings are cleared, a tensor's own doc string kept.
  ModelBuilder b;
  b.input("x", {{1}});
  std::vector<std::string> names;
  for (int64_t n = 16360; n < 16390; ++n) {
    names.push_back("weight_" + std::string(static_cast<size_t>(n % 7), 'n') + std::to_string(n));
    b.init(names.back(), iota({n}, DType::int8));
  }
  const size_t n_floats = 3;  // the weights large enough to be viewed
  for (size_t i = 0; i < n_floats; ++i) {
    names.push_back("f" + std::string(i, 'f'));
    b.init(names.back(), random_array({16384 + static_cast<int64_t>(i)}, static_cast<uint32_t>(i)));
  }
  std::string sum = "x";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string out = i + 1 == names.size() ? "y" : "s" + std::to_string(i);
    b.node("Add", {sum, names[i]}, {out}, "add" + std::to_string(i));
    sum = out;
  }
  IRGraph ir(b.output("y", {{1}}).build(), with_store());
  for (const std::string& name : names) {  // every weight held apart, whatever its size
    const Array a = ir.get_const(name)->copy();
    ir.get_const_tensor(name)->clear_raw_data();
    ir.initializer_dat->insert_or_assign(name, a);
  }
  ir.get_const_tensor(names[3])->set_doc_string("its own");
  TempDir dir;
  const std::string path = dir.file("model.onnx");
  ir.save_onnx(path, false, {.weight_align = 8});

  onnx::ModelProto read;
  ASSERT_TRUE(read.ParseFromString(read_file(path)));
  clear_weight_padding(read);
  EXPECT_EQ(read.graph().initializer(3).doc_string(), "its own");
  EXPECT_TRUE(MessageDifferencer::Equals(read, filled(ir)));

  ApartData spans;
  ASSERT_TRUE(model_bytes_apart(InputFile(path), 0, spans, /*read_data=*/false));
  ASSERT_EQ(spans.size(), names.size());
  for (const ApartTensor& s : spans) EXPECT_EQ(s.offset % 8, 0u) << s.name;
  EXPECT_EQ(file_weight_views(path, *ir.initializer_dat).size(), n_floats);
}

TEST(SaveOnnx, WeightLimit) {
  TempDir dir;
  IRGraph ir(conv_model(), with_store());
  ASSERT_EQ(ir.n_bytes, (6 + 3 + 1) * 4);
  struct Case {
    const char* name;
    int64_t n_bytes;
    bool save_large;
    bool basic;           // held-apart weights left out
    const char* warning;  // nullptr: none
  };
  const int64_t gib = 1073741824;
  const std::vector<Case> cases = {
      {"below", gib - 1, false, false, nullptr},
      {"at", gib, false, true, "The weight (1024 MiB)"},
      {"1.5 GiB", gib + gib / 2, false, true, "The weight (1536 MiB)"},
      {"just under 1025 MiB", gib + 1048575, false, true, "The weight (1024 MiB)"},
      {"forced", 3 * gib, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ir.n_bytes = c.n_bytes;
    const std::string path = dir.file(std::string(c.name) + ".onnx");
    LogRecorder log;
    ir.save_onnx(path, c.save_large);
    const onnx::ModelProto saved = read_onnx_model(path);
    EXPECT_TRUE(MessageDifferencer::Equals(saved, c.basic ? ir.model : filled(ir)));
    if (c.warning) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_TRUE(log.has(c.warning));
      EXPECT_TRUE(log.has("is too large, only the basic graph is saved to '" + path + "'!"));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }

  // Without a store nothing is tested: the model is written as it is.
  IRGraph plain(conv_model());
  plain.n_bytes = 5 * gib;
  LogRecorder log;
  plain.save_onnx(dir.file("plain.onnx"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(MessageDifferencer::Equals(read_onnx_model(dir.file("plain.onnx")), plain.model));
}

TEST(SaveOnnx, ExternalDataBeyondOneMessage) {
  TempDir dir;
  const std::string path = dir.file("big.onnx");
  IRGraph ir(conv_model(), with_store());
  ir.initializer_dat->insert_or_assign("unused", iota({4}));  // names no initializer: ignored
  SaveLimits small;
  small.max_protobuf = 64;  // any filled model is "too large"
  ir.save_onnx(path, /*save_large=*/true, small);

  // The held-apart weights are in "big.onnx.data", the rest inline.
  const onnx::ModelProto saved = read_onnx_model(path);
  ASSERT_TRUE(std::filesystem::exists(path + ".data"));
  EXPECT_EQ(read_file(path + ".data").size(), (6 + 3) * 4u);
  for (const auto& t : saved.graph().initializer()) {
    SCOPED_TRACE(t.name());
    const bool held = t.name() == "w" || t.name() == "b";
    EXPECT_EQ(t.data_location() == onnx::TensorProto::EXTERNAL, held);
    EXPECT_EQ(t.raw_data().empty(), held);
  }
  EXPECT_TRUE(ir.get_const_tensor("w")->external_data().empty());

  // Loaded back from its folder, the same graph and weights.
  IRGraph back(saved, with_store(path));
  EXPECT_TRUE(back.weights_missing.empty());
  EXPECT_TRUE(MessageDifferencer::Equals(back.model, ir.model));
  for (const auto& name : ir.consts) EXPECT_TRUE(back.get_const(name)->equals(*ir.get_const(name))) << name;
}

TEST(SaveOnnx, UnwritablePathLeavesNothing) {
  TempDir dir;
  IRGraph ir(conv_model(), with_store());
  EXPECT_THROW(ir.save_onnx(dir.file("missing/m.onnx")), ValueError);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace vexa
