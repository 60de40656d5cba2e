// The operator registry: registration, dispatch, typing of custom operators during the
// graph's shape inference, and the silenced error stream around it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "support/files.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;

// uxTestWiden: output 0 is input 0 with dimension 1 doubled. It writes to descriptor 2
// while it runs and throws when the node carries the attribute "fail".
OpExtension widen_op() {
  // The kernel hands input 0 back unwidened, so its result would not have the shape that
  // shape_infer reports. The tests here only build graphs and do not evaluate this node
  // themselves.
  OpExtension e;
  e.infer = [](IRGraph&, const onnx::NodeProto&, const std::vector<Array>& in, OrderedMap<std::string, Array>&,
               const QuantTab*) { return std::vector<Array>{in.at(0)}; };
  e.shape_infer = [](IRGraph&, const onnx::NodeProto& node, const std::vector<DimList>& shapes,
                     const std::vector<std::optional<DType>>& dtypes) {
    // The text goes straight to the descriptor, past any stdio or iostream buffer, so only a
    // redirection of descriptor 2 itself can hide it. The minus 1 leaves out the terminating NUL.
    // Writing before the "fail" check means the failing node produces output too.
    const char msg[] = "written during inference\n";
    (void)!::write(2, msg, sizeof msg - 1);
    for (const auto& a : node.attribute())
      if (a.name() == "fail") fail("shape function failed");
    DimList s = shapes.at(0);
    // Shapes of rank 0 or 1 and an open dimension 1 pass through unchanged; {1, 3} becomes {1, 6}.
    if (s.size() > 1 && s[1].has_value()) s[1] = s[1].value() * 2;
    return ShapeInferResult{{s}, {dtypes.at(0)}};
  };
  return e;
}

void register_widen() {
  // A second registration of the same type returns false, so the static keeps it to one per
  // process and lets each test call this in any order.
  static const bool once = register_op_extension("uxTestWiden", widen_op());
  (void)once;
}

onnx::ModelProto widen_model(bool failing = false) {
  std::vector<onnx::AttributeProto> attrs;
  // Only the attribute's name matters to the shape function; the value 1 is never read.
  if (failing) attrs.push_back(attr("fail", int64_t{1}));
  auto m = ModelBuilder()
               .input("x", {{1, 3}})
               .node("uxTestWiden", {"x"}, {"t"}, "widen", attrs)
               .node("Relu", {"t"}, {"y"}, "relu")
               .output("y")
               .build();
  // The domain is set on the node that carries the custom type, so the test can see what the graph
  // makes of a foreign domain.
  m.mutable_graph()->mutable_node(0)->set_domain("com.example");
  return m;
}

// Points descriptor 2 at a file for the fixture's lifetime.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The original descriptor must be duplicated before dup2 replaces it, or there would be
    // nothing to restore. The descriptor from open can be closed afterwards because descriptor 2
    // then refers to the same open file.
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // The destructor reads the file again through restore, so the directory holding it must outlive
  // this object; the tests declare TempDir first for that reason.
  ~CapturedStderr() { restore(); }
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      // Marks the stream as put back, so that the destructor's call after an explicit restore
      // skips the dup2 and the close and only reads the file.
      saved_ = -1;
    }
    return read_file(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(OpRegistry, RegistrationRefusesStandardAndKnownTypes) {
  register_widen();
  EXPECT_TRUE(op_extensions().contains("uxTestWiden"));
  // A repeated name, a standard type and an extension without its functions are all refused by a
  // false return, not by an exception.
  EXPECT_FALSE(register_op_extension("uxTestWiden", widen_op()));
  EXPECT_FALSE(register_op_extension("Relu", widen_op()));
  EXPECT_FALSE(register_op_extension("uxIncomplete", OpExtension{}));
  EXPECT_TRUE(is_custom_op("uxTestWiden"));
  // This name counts as custom although the test does not register it.
  EXPECT_TRUE(is_custom_op("Reshape_"));
  EXPECT_FALSE(is_custom_op("Conv"));
}

TEST(OpRegistry, DispatchOfAnUnregisteredTypeNamesIt) {
  IRGraph ir(ModelBuilder().input("x", {{1}}).node("Relu", {"x"}, {"y"}, "r").output("y").build());
  try {
    extend_shape_infer(ir, ir.node()[0], {}, {});
    FAIL() << "dispatched";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'Relu'"), std::string::npos) << e.what();
  }
}

TEST(OpRegistry, CustomOutputsAreTypedAndTheStreamIsSilenced) {
  register_widen();
  TempDir dir;
  CapturedStderr err(dir.file("stderr.txt"));
  IRGraph ir(widen_model());
  // Written once the graph is built, this marker must reach the capture file, which shows that
  // silencing ended with construction and that descriptor 2 points where it did before.
  const char after[] = "written after inference\n";
  (void)!::write(2, after, sizeof after - 1);
  const std::string text = err.restore();

  EXPECT_EQ(text.find("during inference"), std::string::npos) << text;
  EXPECT_NE(text.find("after inference"), std::string::npos) << text;
  EXPECT_TRUE(ir.has_op_extensions);
  // The node went in with the domain "com.example"; the graph holds it with an empty one.
  EXPECT_EQ(ir.node()[0].domain(), "");
  EXPECT_EQ(ir.operands.at("t").shape, (DimList{1, 6}));
  EXPECT_EQ(ir.operands.at("t").dtype, DType::float32);
  // Relu keeps its input's shape, so the 6 here shows that standard inference carried on from the
  // type recorded for the custom output.
  EXPECT_EQ(ir.operands.at("y").shape, (DimList{1, 6}));
}

TEST(OpRegistry, FailingShapeFunctionRestoresTheStream) {
  register_widen();
  TempDir dir;
  CapturedStderr err(dir.file("stderr.txt"));
  try {
    IRGraph ir(widen_model(/*failing=*/true));
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    // The text thrown by the shape function arrives as it was, with no node name put in front.
    EXPECT_STREQ(e.what(), "shape function failed");
  }
  const char after[] = "visible again\n";
  (void)!::write(2, after, sizeof after - 1);
  const std::string text = err.restore();
  EXPECT_NE(text.find("visible again"), std::string::npos) << text;
  EXPECT_EQ(text.find("during inference"), std::string::npos) << text;
}

}  // namespace
}  // namespace vexa
