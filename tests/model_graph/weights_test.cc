// The weight store and external tensor data.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "../common/error_of.h"
#include "../common/graph_fixtures.h"
#include "../common/model_builder.h"
#include "support/files.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/model_io.h"

namespace vexa {
namespace {

using namespace test;

TEST(WeightStore, MatrixWeightsMoveOutOfTheModel) {
  IRGraph ir(conv_model(), with_store());
  ASSERT_EQ(ir.initializer_dat->size(), 2u);  // w and b; the Add constant stays inline
  for (const char* name : {"w", "b"}) {
    SCOPED_TRACE(name);
    const Array& stored = ir.initializer_dat->at(name);
    EXPECT_TRUE(stored.readonly());
    const onnx::TensorProto* t = ir.get_const_tensor(name);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->raw_data().empty());
    EXPECT_EQ(Shape(t->dims().begin(), t->dims().end()), stored.shape());
    // Reads share the store's buffer; a copy is writable and leaves the store alone.
    const Array shared = *ir.get_const(name);
    EXPECT_TRUE(shared.shares_buffer_with(stored));
    EXPECT_TRUE(shared.readonly());
    Array copy = *ir.get_const(name, {.ref = false});
    EXPECT_FALSE(copy.shares_buffer_with(stored));
    copy.mutable_values<float>()[0] = 42;
    EXPECT_EQ(stored.at<float>(0), 0.0f);
  }
  EXPECT_TRUE(ir.initializer_dat->at("w").equals(iota({3, 2, 1, 1})));
  EXPECT_FALSE(ir.get_const_tensor("k")->raw_data().empty());
  EXPECT_EQ(ir.n_bytes, (6 + 3 + 1) * 4);
  // A later rebuild keeps the store and moves nothing twice.
  ir.rebuild();
  EXPECT_EQ(ir.initializer_dat->size(), 2u);
  EXPECT_TRUE(ir.get_const("b")->equals(iota({3})));
}

TEST(WeightStore, WithoutAStoreWeightsStayInTheModel) {
  IRGraph ir(conv_model());
  EXPECT_EQ(ir.initializer_dat, nullptr);
  EXPECT_FALSE(ir.get_const_tensor("w")->raw_data().empty());
  EXPECT_TRUE(ir.get_const("w")->equals(iota({3, 2, 1, 1})));
}

TEST(WeightStore, RemovedInitializerLeavesTheStore) {
  auto m = conv_model();
  IRGraph ir(m, with_store());
  // Cut the model before the Conv: its weights are no longer read.
  EditPar ep;
  ep.inputs = {"c"};
  ep.shapes = {{int64_t{1}, int64_t{3}, int64_t{4}, int64_t{4}}};
  ir.rebuild({.edit_par = ep});
  EXPECT_TRUE(ir.initializer_dat->empty());
  EXPECT_EQ(ir.consts, std::vector<std::string>{"k"});
}

TEST(WeightStore, FreshModelIsChecked) {
  // "Foo" is no ONNX operator: the checker refuses it, inference passes over it.
  auto model = [](bool output_shape) {
    return ModelBuilder()
        .input("x", {{1, 3}})
        .node("Foo", {"x"}, {"y"}, "foo")
        .output("y", output_shape ? std::optional<std::vector<int64_t>>{{1, 3}} : std::nullopt)
        .build();
  };
  struct Case {
    const char* name;
    bool output_shape, edit;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"fresh model", true, false, true},
      {"an output without a shape", false, false, false},
      {"interface edits", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraphOptions o = with_store();
    if (c.edit) o.edit_par = EditPar{{"x"}, {{int64_t{1}, int64_t{3}}}, {}, {}};
    if (c.refused) {
      EXPECT_THROW(IRGraph(model(c.output_shape), o), ValueError);
    } else {
      IRGraph ir(model(c.output_shape), o);
      // A store that holds weights means the model was checked before.
      ir.initializer_dat->insert_or_assign("held", iota({1}));
      EXPECT_NO_THROW(ir.rebuild());
    }
  }
}

// An initializer whose data lies in `file` at `offset`.
void make_external(onnx::TensorProto& t, const std::string& file, int64_t offset, std::optional<int64_t> length) {
  t.clear_raw_data();
  t.set_data_location(onnx::TensorProto::EXTERNAL);
  auto add = [&](const char* k, const std::string& v) {
    auto* e = t.add_external_data();
    e->set_key(k);
    e->set_value(v);
  };
  add("location", file);
  add("offset", std::to_string(offset));
  if (length) add("length", std::to_string(*length));
}

class ExternalData : public ::testing::Test {
 protected:
  // Model: y = x + a + b, a of `na` and b of `nb` float elements, both kept in "w.bin".
  onnx::ModelProto model(int64_t na, int64_t nb, const std::string& location = "w.bin") {
    a_ = iota({na});
    b_ = iota({nb});
    auto m = ModelBuilder()
                 .input("x", {{1}})
                 .init("a", a_)
                 .init("b", b_)
                 .node("Add", {"x", "a"}, {"t"}, "add_a")
                 .node("Add", {"t", "b"}, {"y"}, "add_b")
                 .output("y")
                 .build();
    std::string bytes;
    bytes.append(static_cast<const char*>(a_.raw()), a_.nbytes());
    bytes.append(static_cast<const char*>(b_.raw()), b_.nbytes());
    write_file_atomic(dir_.file("w.bin"), bytes);
    auto* inits = m.mutable_graph()->mutable_initializer();
    make_external(inits->at(0), location, 0, static_cast<int64_t>(a_.nbytes()));
    make_external(inits->at(1), location, static_cast<int64_t>(a_.nbytes()), std::nullopt);
    return m;
  }
  std::string model_path() const { return dir_.file("model.onnx"); }

  TempDir dir_;
  Array a_, b_;
};

TEST_F(ExternalData, LargeTensorsMoveIntoTheStore) {
  // 262144 elements stay inline (loaded into raw_data); one more moves into the store.
  IRGraph ir(model(262144, 262145), with_store(model_path()));
  EXPECT_TRUE(ir.weights_missing.empty());
  const auto* a = ir.get_const_tensor("a");
  EXPECT_EQ(a->data_location(), onnx::TensorProto::DEFAULT);
  EXPECT_EQ(a->external_data_size(), 0);
  EXPECT_EQ(a->raw_data().size(), a_.nbytes());
  EXPECT_FALSE(ir.initializer_dat->count("a"));
  EXPECT_TRUE(ir.get_const("a")->equals(a_));
  ASSERT_TRUE(ir.initializer_dat->count("b"));
  EXPECT_TRUE(ir.get_const_tensor("b")->raw_data().empty());
  EXPECT_TRUE(ir.get_const("b")->equals(b_));
}

// Without a model path there is no folder to read from: test data stands in, remembered.
TEST_F(ExternalData, DataWithoutAModelPathIsWarnedFilledAndRemembered) {
  IRGraph ir(model(4, 3), with_store(std::nullopt));
  EXPECT_EQ(ir.weights_missing, (std::vector<std::string>{"a", "b"}));
  const Array a = *ir.get_const("a");
  EXPECT_EQ(a.shape(), Shape{4});
  for (float v : a.values<float>()) {
    EXPECT_GE(v, -1.0f);
    EXPECT_LT(v, 1.0f);
  }
}

// A file that is missing beside the model is refused at load, naming the tensor and the file,
// before any test data is made for it, whatever its declared size; without a model path, test
// data of a crafted size is refused.
TEST_F(ExternalData, AMissingFileIsRefusedAtLoad) {
  const std::string missing = "The external data file '" + dir_.file("w.bin") + "' of 'a' does not exist!";
  const struct {
    const char* name;
    int64_t dim;
    std::optional<std::string> path;
    std::string message;
  } cases[] = {
      {"small", 4, model_path(), missing},
      {"2^40 elements", int64_t{1} << 20, model_path(), missing},
      {"2^40 elements, no model path", int64_t{1} << 20, std::nullopt,
       "Can't make test data for 'a': its shape (1048576, 1048576) holds 1099511627776 elements, more than the "
       "536870912 allowed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = model(4, 3);
    std::filesystem::remove(dir_.file("w.bin"));
    auto* a = m.mutable_graph()->mutable_initializer(0);
    a->clear_dims();
    a->add_dims(c.dim);
    if (c.dim != 4) a->add_dims(c.dim);
    try {
      IRGraph ir(m, with_store(c.path));
      ADD_FAILURE() << "loaded";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(ExternalData, BadLocationsAndRangesAreRefused) {
  struct Case {
    const char* name;
    std::string location;
    int64_t offset;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"parent folder", "../w.bin", 0, "leaves the model's folder"},
      {"absolute path", "/etc/passwd", 0, "leaves the model's folder"},
      {"offset beyond the file", "w.bin", 1 << 20, "lies beyond the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = model(4, 3, c.location);
    auto* a = m.mutable_graph()->mutable_initializer(0);
    a->mutable_external_data(1)->set_value(std::to_string(c.offset));
    try {
      IRGraph ir(m, with_store(model_path()));
      FAIL() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("'a'"), std::string::npos) << e.what();
    }
  }
}

TEST_F(ExternalData, LengthThatDoesNotMatchTheDimsIsRefused) {
  auto m = model(4, 3);
  m.mutable_graph()->mutable_initializer(0)->mutable_external_data(2)->set_value("8");
  EXPECT_THROW(IRGraph(m, with_store(model_path())), ValueError);
}

TEST_F(ExternalData, ExternalConstantNodeBecomesAnInitializer) {
  auto m = model(4, 3);
  // Move b's tensor into a Constant node feeding add_b.
  auto* g = m.mutable_graph();
  onnx::TensorProto t = g->initializer(1);
  g->mutable_initializer()->RemoveLast();
  for (int i = 0; i < g->input_size(); ++i)
    if (g->input(i).name() == "b") g->mutable_input()->DeleteSubrange(i, 1);
  onnx::AttributeProto value;
  value.set_name("value");
  value.set_type(onnx::AttributeProto::TENSOR);
  *value.mutable_t() = t;
  *g->add_node() = make_node("Constant", {}, {"b"}, "const_b", {value});
  g->mutable_node()->SwapElements(1, 2);  // the Constant before its reader
  IRGraph ir(m, with_store(model_path()));
  EXPECT_EQ(ir.nodes.names(), (std::vector<std::string>{"add_a", "add_b"}));
  EXPECT_EQ(ir.consts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ir.get_const("b")->equals(b_));
  EXPECT_NE(std::find(ir.inputs_with_const.begin(), ir.inputs_with_const.end(), "b"), ir.inputs_with_const.end());
}

// The process works in `dir` while one lives.
class WorkingIn {
 public:
  explicit WorkingIn(const std::string& dir) : was_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingIn() { std::filesystem::current_path(was_); }

 private:
  std::filesystem::path was_;
};

// y = If(c) of a then branch that adds its own initializer w, kept in `location` beside the
// model, to x, and an else branch that passes x on. The output has its shape, so the model
// is checked when loaded.
onnx::ModelProto branch_weight_model(const std::string& location) {
  onnx::GraphProto then_g;
  GraphBuilder(&then_g, "then")
      .init("w", iota({2}), false)
      .node("Add", {"x", "w"}, {"t"}, "then_add")
      .output("t", {{2}});
  make_external(then_g.mutable_initializer()->at(0), location, 0, 8);
  onnx::GraphProto else_g;
  GraphBuilder(&else_g, "else").node("Identity", {"x"}, {"e"}, "else_id").output("e", {{2}});
  return ModelBuilder()
      .input("x", {{2}})
      .input("c", std::vector<int64_t>{}, onnx::TensorProto::BOOL)
      .node("If", {"c"}, {"y"}, "if", {attr("then_branch", then_g), attr("else_branch", else_g)})
      .output("y", {{2}})
      .build();
}

// A location is read from the model's folder wherever the process works, in the main graph
// and in a branch alike: data there is loaded, a file missing there is refused.
TEST_F(ExternalData, LocationsAreReadFromTheModelsFolderWhereverTheProcessWorks) {
  const TempDir elsewhere;
  for (const bool present : {true, false})
    for (const std::string& cwd : {dir_.path(), elsewhere.path()}) {
      SCOPED_TRACE(fmt::format("{} file, working in {}", present ? "a" : "no", cwd));
      const onnx::ModelProto main = model(4, 3);  // writes w.bin: a, then b
      const onnx::ModelProto branch = branch_weight_model("w.bin");
      if (!present) std::filesystem::remove(dir_.file("w.bin"));
      const WorkingIn in(cwd);
      if (!present) {
        const std::string missing = "The external data file '" + dir_.file("w.bin") + "' of '{}' does not exist!";
        EXPECT_EQ(error_of([&] { IRGraph(main, with_store(model_path())); }), fmt::format(fmt::runtime(missing), "a"));
        EXPECT_EQ(error_of([&] { IRGraph(branch, with_store(model_path())); }),
                  fmt::format(fmt::runtime(missing), "w"));
        continue;
      }
      const IRGraph with_main(main, with_store(model_path())), with_branch(branch, with_store(model_path()));
      const onnx::TensorProto& w = with_branch.model.graph().node(0).attribute(0).g().initializer(0);
      EXPECT_EQ(w.data_location(), onnx::TensorProto::DEFAULT);
      EXPECT_TRUE(with_main.weights_missing.empty());
      EXPECT_TRUE(with_branch.weights_missing.empty());
      EXPECT_TRUE(with_main.get_const("a")->equals(a_));
      EXPECT_TRUE(to_array(w).equals(iota({2})));
    }
}

// The layout of a model hub's download cache, in the test's folder: the snapshot folder
// "snap" holds links to the model and its weights in the blob folder "blobs" beside it
// (snap/model.onnx -> ../blobs/aaa, snap/weights.bin -> ../blobs/bbb), and "third" another
// folder. Returns the model's path as given, snap/model.onnx.
std::string hub_layout(const TempDir& dir) {
  for (const char* folder : {"snap", "blobs", "third"}) std::filesystem::create_directory(dir.file(folder));
  write_file_atomic(dir.file("blobs/aaa"), "the model");
  std::filesystem::copy_file(dir.file("w.bin"), dir.file("blobs/bbb"));
  std::filesystem::copy_file(dir.file("w.bin"), dir.file("third/bbb"));
  std::filesystem::create_symlink("../blobs/aaa", dir.file("snap/model.onnx"));
  std::filesystem::create_symlink("../blobs/bbb", dir.file("snap/weights.bin"));
  std::filesystem::create_symlink("../third/bbb", dir.file("snap/third.bin"));
  return dir.file("snap/model.onnx");
}

// Containment and kinds alike in the main graph and in a branch: a location that leaves the
// model's folder as written (through ".." or an absolute path elsewhere), one that resolves
// out of both the model's folder and that of the model file's real path (a link to a file or
// a folder outside, absolute or relative, as ONNX Runtime refuses it), one that holds a NUL
// byte, and one that is no file (never opened) are refused as what they are.
TEST_F(ExternalData, BranchLocationsAreCheckedAsTheMainGraphsAre) {
  const TempDir outside;
  write_file_atomic(outside.file("w.bin"), std::string(28, '\0'));
  std::filesystem::create_directory(dir_.file("folder.bin"));
  std::filesystem::create_directory(dir_.file("sub"));
  ASSERT_EQ(::mkfifo(dir_.file("fifo.bin").c_str(), 0600), 0);  // a read would wait for a writer
  std::filesystem::create_symlink("/dev/zero", dir_.file("zero.bin"));
  std::filesystem::create_symlink(outside.file("w.bin"), dir_.file("link-out.bin"));
  const std::filesystem::path real_outside = std::filesystem::canonical(outside.path());
  std::filesystem::create_symlink(
      std::filesystem::relative(real_outside / "w.bin", std::filesystem::canonical(dir_.path())),
      dir_.file("relative-out.bin"));
  std::filesystem::create_symlink(outside.path(), dir_.file("out"));
  const std::string file = "The external data file '" + dir_.path() + "/";
  const std::string leaves = "The external data location '{}' of '{{}}' leaves the model's folder!";
  const std::string climbing =
      dir_.path() + "/../" + std::filesystem::path(dir_.path()).filename().string() + "x/w.bin";
  const auto resolves = [&](const std::string& location, const std::string& to) {
    return fmt::format(
        "The external data location '{}' of '{{}}' resolves to '{}' (links followed), outside the model's folder '{}' "
        "(the folder of the model file's real path too): external data is read only from within it (a link there may "
        "not lead out)!",
        location, to, dir_.path());
  };
  const std::string out_w = (real_outside / "w.bin").string();
  const std::pair<std::string, std::string> cases[] = {
      {"../../../../etc/hostname", fmt::format(fmt::runtime(leaves), "../../../../etc/hostname")},
      {"sub/../../w.bin", fmt::format(fmt::runtime(leaves), "sub/../../w.bin")},
      {"/dev/zero", fmt::format(fmt::runtime(leaves), "/dev/zero")},
      {climbing, fmt::format(fmt::runtime(leaves), climbing)},
      {".", fmt::format(fmt::runtime(leaves), ".")},
      {"zero.bin", resolves("zero.bin", "/dev/zero")},
      {"link-out.bin", resolves("link-out.bin", out_w)},
      {"relative-out.bin", resolves("relative-out.bin", out_w)},
      {"out/w.bin", resolves("out/w.bin", out_w)},
      {std::string("w.bin\0junk", 10), "The external data location 'w.bin\\0junk' of '{}' holds a NUL byte!"},
      {"folder.bin", file + "folder.bin' of '{}' is a directory, not a file!"},
      {"fifo.bin", file + "fifo.bin' of '{}' is a FIFO (named pipe), not a file!"},
  };
  for (const auto& [location, message] : cases)
    for (const bool in_branch : {false, true}) {
      SCOPED_TRACE(fmt::format("{} in {}", location, in_branch ? "a branch" : "the main graph"));
      const onnx::ModelProto m = in_branch ? branch_weight_model(location) : model(4, 3, location);
      EXPECT_EQ(error_of([&] { IRGraph(m, with_store(model_path())); }),
                fmt::format(fmt::runtime(message), in_branch ? "w" : "a"));
    }
  // A model hub's snapshot: a link out of the snapshot and of the blob folder both.
  const std::string snap_model = hub_layout(dir_);
  const std::string real_dir = std::filesystem::canonical(dir_.path()).string();
  EXPECT_EQ(error_of([&] { IRGraph(model(4, 3, "third.bin"), with_store(snap_model)); }),
            fmt::format("The external data location 'third.bin' of 'a' resolves to '{}/third/bbb' (links followed), "
                        "outside both the model's folder '{}/snap' and the folder '{}/blobs' of the model file's real "
                        "path: external data is read only from within them (a link there may not lead out)!",
                        real_dir, dir_.path(), real_dir));
}

// A location below the folder as written is read however it is spelled (through a folder that
// is named and left again, as an absolute path, also through the folder's resolved name) where
// it resolves, links followed, within the model's folder or the folder of the model file's
// real path: a link to a file beside it, and a model hub's cache, whose snapshot folder holds
// links to the model and its weights in its blob folder, as ONNX Runtime reads them.
TEST_F(ExternalData, LocationsAreReadWhereTheirLinksLeadWithinTheFolders) {
  const TempDir aliases, outside;
  std::filesystem::create_directory(dir_.file("sub"));
  std::filesystem::create_symlink("w.bin", dir_.file("link-in.bin"));
  std::filesystem::create_symlink(outside.path(), dir_.file("out"));
  std::filesystem::create_symlink(dir_.path(), aliases.file("alias"));
  const std::string real_w = std::filesystem::canonical(dir_.path()).string() + "/w.bin";
  (void)model(4, 3);  // w.bin
  const std::string snap_model = hub_layout(dir_);
  const std::pair<std::string, std::string> cases[] = {
      {"sub/../w.bin", model_path()},
      {dir_.file("w.bin"), model_path()},
      {real_w, aliases.file("alias/model.onnx")},
      {"w.bin", aliases.file("alias/model.onnx")},
      {"link-in.bin", model_path()},
      {"out/../w.bin", model_path()},  // ".." as written: the folder's own w.bin
      {"weights.bin", snap_model},     // snap/weights.bin -> ../blobs/bbb beside the model's real path
  };
  for (const auto& [location, path] : cases) {
    SCOPED_TRACE(location + " beside " + path);
    const onnx::ModelProto main = model(4, 3, location), branch = branch_weight_model(location);
    const IRGraph with_main(main, with_store(path));
    EXPECT_TRUE(with_main.get_const("a")->equals(a_));
    EXPECT_TRUE(with_main.get_const("b")->equals(b_));
    const IRGraph with_branch(branch, with_store(path));
    EXPECT_TRUE(to_array(with_branch.model.graph().node(0).attribute(0).g().initializer(0)).equals(iota({2})));
  }
}

// Test data made for a tensor that moves into the store (no model path to read it from) is
// that of its name, the same on every load, and lies in [-1, 1).
TEST_F(ExternalData, TestDataOfAMovedTensorIsItsNamesOwn) {
  const auto m = model(4, 262145);
  IRGraph one(m, with_store(std::nullopt)), two(m, with_store(std::nullopt));
  ASSERT_TRUE(one.initializer_dat->count("b"));
  EXPECT_TRUE(one.get_const_tensor("b")->raw_data().empty());
  const Array b = *one.get_const("b");
  EXPECT_TRUE(b.equals(*two.get_const("b")));
  const auto values = b.values<float>();
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  EXPECT_GE(*lo, -1.0f);
  EXPECT_LT(*hi, 1.0f);
  EXPECT_LT(*lo, -0.99f);
  EXPECT_GT(*hi, 0.99f);
}

// ---- weights read apart from the model's message ------------------------------------------

namespace wire {

// `n` floats 0, 1, 2, ... as a tensor named `name`.
onnx::TensorProto big(const std::string& name, int64_t n, DType dtype = DType::float32) {
  return to_tensor_proto(iota({n}, dtype), name);
}

// The model file's message read whole.
onnx::ModelProto read_whole(const std::string& path) {
  onnx::ModelProto m;
  EXPECT_TRUE(m.ParseFromString(read_file(path)));
  return m;
}

}  // namespace wire

TEST(WeightsApart, TheLargeRawDataOfEachInitializerIsReadIntoItsArray) {
  const int64_t floats = static_cast<int64_t>(kApartBytes / 4);  // the least held apart
  struct Case {
    const char* name;
    onnx::TensorProto tensor;
    bool apart;
  };
  std::vector<Case> cases;
  cases.push_back({"float32 at the size", wire::big("f32", floats), true});
  cases.push_back({"just below the size", wire::big("small", floats - 1), false});
  cases.push_back({"float16", wire::big("f16", floats * 2, DType::float16), true});
  cases.push_back({"int8", wire::big("i8", floats * 4, DType::int8), true});
  cases.push_back({"bool, whose bytes are read as 0 and 1", wire::big("flags", floats * 4, DType::bool_), false});
  cases.push_back({"int4, packed", wire::big("nibbles", floats * 8, DType::int4), false});
  {
    onnx::TensorProto t = wire::big("doc", floats);
    t.set_doc_string("a weight");
    cases.push_back({"with a doc string", t, true});
  }
  {
    onnx::TensorProto t = wire::big("misfit", floats);
    t.add_dims(2);  // dims of twice the data: its read refuses it
    t.mutable_dims()->SwapElements(0, 1);
    cases.push_back({"data that does not fit the dims", t, false});
  }
  {
    onnx::TensorProto t = wire::big("typed", floats);
    t.add_float_data(1.0f);
    cases.push_back({"typed values beside the raw data", t, false});
  }
  cases.push_back({"a name two initializers share", wire::big("twice", floats), false});
  cases.push_back({"the second of that name", wire::big("twice", floats + 1), false});

  onnx::ModelProto m = ModelBuilder().input("x", {{1}}).node("Identity", {"x"}, {"y"}, "id").output("y").build();
  for (const Case& c : cases) *m.mutable_graph()->add_initializer() = c.tensor;
  TempDir dir;
  const std::string path = dir.file("model.onnx");
  write_file_atomic(path, m.SerializeAsString());

  ApartData held;
  const InputFile file(path, "the model");
  const std::optional<std::string> bytes = model_bytes_apart(file, kApartBytes, held);
  ASSERT_TRUE(bytes);
  onnx::ModelProto read;
  ASSERT_TRUE(read.ParseFromString(*bytes));
  const WeightStore apart = apart_arrays(read, held);
  const onnx::ModelProto whole = wire::read_whole(path);
  ASSERT_EQ(read.graph().initializer_size(), whole.graph().initializer_size());
  for (int i = 0; i < whole.graph().initializer_size(); ++i) {
    const Case& c = cases[static_cast<size_t>(i)];
    SCOPED_TRACE(c.name);
    const onnx::TensorProto& t = read.graph().initializer(i);
    if (c.apart) {
      ASSERT_TRUE(apart.count(t.name()));
      EXPECT_FALSE(holds_data(t));
      EXPECT_TRUE(apart.at(t.name()).readonly());
      EXPECT_TRUE(apart.at(t.name()).equals(to_array(whole.graph().initializer(i))));
      onnx::TensorProto filled = t;
      filled.set_raw_data(whole.graph().initializer(i).raw_data());
      EXPECT_EQ(filled.SerializeAsString(), whole.graph().initializer(i).SerializeAsString());
    } else {
      EXPECT_FALSE(apart.count(t.name()) && holds_data(t));
      EXPECT_EQ(t.SerializeAsString(), whole.graph().initializer(i).SerializeAsString());
    }
  }
  EXPECT_EQ(apart.size(), 4u);
}

TEST(WeightsApart, AWireFormTheWalkDoesNotTakeIsReadWhole) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a group", std::string("\x0b\x0c", 2)},                        // field 1, start and end group
      {"a length past the end", std::string("\x3a\x80\x01\x08", 4)},  // graph of 128 bytes, 1 there
      {"a varint that never ends", std::string(12, '\xff')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.onnx");
    write_file_atomic(path, c.bytes);
    ApartData held;
    EXPECT_FALSE(model_bytes_apart(InputFile(path, "the model"), kApartBytes, held));
    EXPECT_TRUE(held.empty());
  }
}

TEST(WeightsApart, TheGraphHandsTheStoreItsOwnAndPutsTheOthersBack) {
  // x -> Conv(w) -> Add(k) -> y: w (a matrix weight) moves into the store as read, k goes
  // back into its tensor; the checker of a fresh model still judges it.
  const Array w = random_array({64, 64, 3, 3}, 1), k = random_array({1, 64, 16, 16}, 2);
  auto model = [&](const char* add) {
    return ModelBuilder()
        .input("x", {{1, 64, 16, 16}})
        .init("w", w)
        .init("k", k)
        .node("Conv", {"x", "w"}, {"c"}, "conv", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
        .node(add, {"c", "k"}, {"y"}, "add")
        .output("y", {{1, 64, 16, 16}})
        .build();
  };
  TempDir dir;
  const std::string path = dir.file("model.onnx");
  write_file_atomic(path, model("Add").SerializeAsString());
  WeightStore apart;
  onnx::ModelProto m = read_onnx_model(path, &apart);
  ASSERT_EQ(apart.size(), 2u);
  const Array w_read = apart.at("w");
  IRGraphOptions o = with_store(path);
  o.weights_apart = std::move(apart);
  IRGraph ir(std::move(m), std::move(o));
  ASSERT_TRUE(ir.initializer_dat->count("w"));
  EXPECT_TRUE(ir.initializer_dat->at("w").shares_buffer_with(w_read));  // no copy made
  EXPECT_TRUE(ir.get_const("w")->equals(w));
  EXPECT_FALSE(ir.initializer_dat->count("k"));
  EXPECT_EQ(ir.get_const_tensor("k")->raw_data().size(), k.nbytes());
  EXPECT_TRUE(ir.get_const("k")->equals(k));

  // "Foo" is no ONNX operator: the checker still refuses the model whose weights lie apart.
  write_file_atomic(path, model("Foo").SerializeAsString());
  WeightStore apart_foo;
  onnx::ModelProto foo = read_onnx_model(path, &apart_foo);
  IRGraphOptions of = with_store(path);
  of.weights_apart = std::move(apart_foo);
  EXPECT_EQ(error_of([&] { IRGraph(std::move(foo), std::move(of)); }).substr(0, 33),
            "The ONNX checker rejects the mode");
}

TEST(WeightsApart, ViewsOfTheFileHoldTheStoresArrays) {
  TempDir dir;
  const std::string path = dir.file("model.onnx");
  const Array w = random_array({64, 64, 3, 3}, 3);
  IRGraph ir(ModelBuilder()
                 .input("x", {{1, 64, 4, 4}})
                 .init("w", w)
                 .node("Conv", {"x", "w"}, {"y"}, "conv")
                 .output("y", {{1, 64, 2, 2}})
                 .build(),
             with_store());
  ir.save_onnx(path, false, {.weight_align = 8});
  WeightStore expected = *ir.initializer_dat;
  expected.insert_or_assign("absent", iota({16384}));  // the file holds no such tensor
  const WeightStore views = file_weight_views(path, expected);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views.at("w").equals(w));
  EXPECT_TRUE(views.at("w").readonly());
  EXPECT_FALSE(views.at("w").shares_buffer_with(ir.initializer_dat->at("w")));

  // The views' pages may leave the process and come back from the file; storage of its own
  // (the pages mapped for a large array) is left as it is.
  const Array big = random_array({1 << 20}, 5);
  const Array kept = big.copy();
  for (const Array* a : {&views.at("w"), &big}) a->buffer()->drop_resident_pages();
  EXPECT_TRUE(views.at("w").equals(w));
  EXPECT_TRUE(big.equals(kept));
}

TEST(WeightsApart, AWeightOffItsTypesAlignmentInTheFileIsNotViewed) {
  // Saved as it serialises, a float weight whose name puts its bytes off a multiple of 4 keeps
  // the engine's array: a view there could not be read as floats.
  TempDir dir;
  const std::string path = dir.file("model.onnx");
  const Array w = random_array({16384}, 4);
  for (size_t len = 1; len <= 4; ++len) {
    const std::string name(len, 'w');
    IRGraph ir(ModelBuilder()
                   .input("x", {{16384}})
                   .init(name, w)
                   .node("Add", {"x", name}, {"y"}, "add")
                   .output("y", {{16384}})
                   .build(),
               with_store());
    ir.save_onnx(path);
    ApartData spans;
    ASSERT_TRUE(model_bytes_apart(InputFile(path), kApartBytes, spans, /*read_data=*/false));
    ASSERT_EQ(spans.size(), 1u);
    SCOPED_TRACE(spans[0].offset);
    EXPECT_EQ(file_weight_views(path, *ir.initializer_dat).size(), spans[0].offset % 4 == 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vexa
