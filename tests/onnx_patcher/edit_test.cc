// The editor's entry, numerically: the edited model passes the checker, and the evaluator run
// on it with data in the new layout gives the original model's outputs bit for bit. Then the
// entry's refusals, each before anything is written.
#include <functional>

#include <gtest/gtest.h>

#include <onnx/checker.h>
#include <onnx/shape_inference/implementation.h>

#include "../common/error_of.h"
#include "../common/lists.h"
#include "../common/log_recorder.h"
#include "patcher_kit.h"
#include "support/array_math.h"

namespace vexa::onnx_patcher {
namespace {

using test::error_of;
using test::LogRecorder;
using test::Names;
using test::Strings;
using Relayout = std::function<Array(const Array&)>;

// Writes `m`, edits it, and returns the edited model read back after ONNX's full check.
onnx::ModelProto edited(const onnx::ModelProto& m, const TransformMap& ins, const TransformMap& outs, int expect = 0) {
  // `expect` is the return value demanded of onnx_edit. The model passes through files on both
  // sides, so the checks below see what a reader of the saved file would get, not an in-memory
  // result.
  TempDir dir;
  test::write_model(dir.file("m.onnx"), m);
  EXPECT_EQ(onnx_edit(dir.file("m.onnx"), dir.file("e.onnx"), ins, outs), expect);
  onnx::ModelProto e = read_onnx_model(dir.file("e.onnx"));
  onnx::checker::check_model(e);
  // Shape inference writes its results into the model it is given, so it runs on a copy and the
  // returned model holds just what the editor saved. Type checking is on and strict mode (the 1)
  // turns an inference error into an exception, so inserted nodes whose shapes contradict the
  // declared ones fail the test.
  onnx::ModelProto inferred = e;
  onnx::shape_inference::InferShapes(inferred, onnx::OpSchemaRegistry::Instance(),
                                     onnx::ShapeInferenceOptions(true, 1, false));
  return e;
}

// The shape is captured by value because the returned function outlives this call.
Relayout reshaped(Shape s) {
  return [s](const Array& a) { return a.reshape(s); };
}
// Axis i of the result is axis perm[i] of the argument: {0, 2, 3, 1} takes [1, 3, 4, 5] to [1, 4,
// 5, 3].
Relayout transposed(std::vector<int64_t> perm) {
  return [perm](const Array& a) { return transpose(a, perm); };
}
// The steps run left to right, each on the result of the one before, so a list reads in the order
// split, transpose, merge. An empty list hands back its argument.
Relayout chain(std::vector<Relayout> steps) {
  return [steps](const Array& a) {
    Array r = a;
    for (const auto& s : steps) r = s(r);
    return r;
  };
}

// The wanted arrays come from reshapes and transposes spelled out by hand in each case, so the
// editor's reading of an equation is checked against something that does not use its parser.
TEST(OnnxEdit, EditedModelsComputeTheSameNumbersInTheNewLayout) {
  struct Case {
    std::string name;
    test::Dims dims;                                   // of x and y
    std::string in_eq, out_eq;                         // empty: not transformed
    // A reshape needs concrete numbers, and with a symbolic batch those exist only per run, so
    // these take the batch size and build the relayout from it.
    std::function<Relayout(int64_t)> in_new, out_new;  // old layout -> new, for batch n
    // A fixed size is declared as a number. A size of a transformed tensor that is known only at
    // run time is declared under the letters of its group ("n", "ns", "a"), while an untouched
    // tensor keeps the model's own "N".
    DimList new_in, new_out;                           // declared shapes afterwards
    // The default {0} still gives the batch loop one pass; n then feeds just the trace and the
    // seed.
    std::vector<int64_t> batches{0};                   // sizes of a symbolic batch (0: the dims are fixed)
  };
  const auto same = [](Relayout r) { return [r](int64_t) { return r; }; };
  // Yields an empty function, which tests false in the loop below, so the array is used as it is.
  const auto none = [](int64_t) { return Relayout(); };
  // The longest case, traced: in [1, 6, 20, 3], b=2 leaves c=3 and d=4 leaves e=5, so the split
  // gives [1, 2, 3, 4, 5, 3]. Ordering the letters as a, b, f, e, d, c is the permutation {0, 1,
  // 5, 4, 3, 2} and gives [1, 2, 3, 5, 4, 3]. Merging ab, fe and dc and adding the unit axis gives
  // [2, 15, 12, 1].
  const std::vector<Case> cases = {
      {"pure transpose",
       {1, 3, 4, 5},
       "n,c,h,w->n,h,w,c",
       "",
       same(transposed({0, 2, 3, 1})),
       none,
       {1, 4, 5, 3},
       {1, 3, 4, 5}},
      {"3-D to 4-D", {2, 3, 4}, "a,b,c->a,b,1,c", "", same(reshaped({2, 3, 1, 4})), none, {2, 3, 1, 4}, {2, 3, 4}},
      {"split with an assignment",
       {1, 6, 5},
       "a,bc,d[b=2]->a,b,c,d",
       "",
       same(reshaped({1, 2, 3, 5})),
       none,
       {1, 2, 3, 5},
       {1, 6, 5}},
      {"merge", {2, 3, 4, 5}, "a,b,c,d->a,bc,d", "", same(reshaped({2, 12, 5})), none, {2, 12, 5}, {2, 3, 4, 5}},
      {"split, transpose, merge",
       {1, 6, 20, 3},
       "a,bc,de,f[b=2,d=4]->ab,fe,dc,1",
       "",
       same(chain({reshaped({1, 2, 3, 4, 5, 3}), transposed({0, 1, 5, 4, 3, 2}), reshaped({2, 15, 12, 1})})),
       none,
       {2, 15, 12, 1},
       {1, 6, 20, 3}},
      {"symbolic batch split at the input",
       {"N", 4, 6},
       "n,c,hw[h=2]->n,h,w,c",
       "",
       [](int64_t n) {
         // For n=3, [3, 4, 6] splits with h=2 and w=3 into [3, 4, 2, 3] and becomes [3, 2, 3, 4].
         return chain({reshaped({n, 4, 2, 3}), transposed({0, 2, 3, 1})});
       },
       none,
       {"n", 2, 3, 4},
       {"N", 4, 6},
       {1, 3}},
      {"output transpose",
       {1, 3, 4, 5},
       "",
       "n,c,h,w->n,h,w,c",
       none,
       same(transposed({0, 2, 3, 1})),
       {1, 3, 4, 5},
       {1, 4, 5, 3}},
      {"output split, transpose, merge",
       {1, 6, 20, 3},
       "",
       "a,bc,de,f[b=2,d=4]->ab,fe,dc,1",
       none,
       same(chain({reshaped({1, 2, 3, 4, 5, 3}), transposed({0, 1, 5, 4, 3, 2}), reshaped({2, 15, 12, 1})})),
       {1, 6, 20, 3},
       {2, 15, 12, 1}},
      {"symbolic batch merged at the output",
       {"N", 4, 6},
       "",
       "n,c,s->ns,c",
       none,
       [](int64_t n) {
         // For n=3, [3, 4, 6] becomes [3, 6, 4] and then [18, 4]. The 18 depends on the batch,
         // hence the declared name "ns" instead of a number.
         return chain({transposed({0, 2, 1}), reshaped({n * 6, 4})});
       },
       {"N", 4, 6},
       {"ns", 4},
       {1, 3}},
      {"symbolic batch split at the output",
       {"N", 4},
       "",
       "ab,c[b=2]->a,b,c",
       none,
       [](int64_t n) {
         // With b=2 the leading axis must be even, which is why the batches are 2 and 6: n=6 gives
         // [3, 2, 4].
         return reshaped({n / 2, 2, 4});
       },
       {"N", 4},
       {"a", 2, 4},
       {2, 6}},
      {"input and output",
       {1, 3, 4, 5},
       "n,c,h,w->n,h,w,c",
       "n,c,h,w->n,w,ch",
       same(transposed({0, 2, 3, 1})),
       same(chain({transposed({0, 3, 1, 2}), reshaped({1, 5, 12})})),
       {1, 4, 5, 3},
       {1, 5, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const onnx::ModelProto m = test::mul_model(c.dims);
    TransformMap ins, outs;
    // An empty equation adds no key at all; an empty string stored under the name would be handed
    // to the editor as an equation.
    if (!c.in_eq.empty()) ins.insert_or_assign("x", c.in_eq);
    if (!c.out_eq.empty()) outs.insert_or_assign("y", c.out_eq);
    // One edit serves every batch size of the case, so a size frozen into the saved graph would
    // break the second batch.
    const onnx::ModelProto e = edited(m, ins, outs);
    EXPECT_EQ(test::declared(test::graph_value(e, "x")), c.new_in);
    EXPECT_EQ(test::declared(test::graph_value(e, "y")), c.new_out);
    for (int64_t n : c.batches) {
      SCOPED_TRACE(n);
      Shape shape;
      // An axis without a fixed number takes the batch size; the symbolic cases have one such
      // axis.
      for (const Dim& d : *c.dims.list()) shape.push_back(d.has_value() ? d.value() : n);
      // The seed depends on n, so the data is repeatable but differs between batches.
      const Array old_x = test::random_array(shape, 100 + static_cast<uint32_t>(n));
      const Array old_y = test::run_model(m, {{"x", old_x}})[0];
      const Relayout in_new = c.in_new(n), out_new = c.out_new(n);
      const Array new_x = in_new ? in_new(old_x) : old_x;
      const Array want_y = out_new ? out_new(old_y) : old_y;
      const Array got_y = test::run_model(e, {{"x", new_x}})[0];
      // The inserted operators move values without arithmetic on them, so exact equality is
      // demanded and no tolerance is needed. The shapes are printed because a failure may lie in
      // the layout alone.
      EXPECT_TRUE(got_y.equals(want_y)) << shape_str(got_y.shape()) << " vs " << shape_str(want_y.shape());
    }
  }
}

TEST(OnnxEdit, MergesTheMapsAndLogsTheRecordsInOrder) {
  onnx::ModelProto m = test::mul_model({1, 2, 3});
  LogRecorder log;
  // y only in inputs_transform, x in both: x takes the output map's equation, at its place.
  const onnx::ModelProto e = edited(m, {{"x", "a,b,c->c,b,a"}, {"y", "a,b,c->a,c,b"}}, {{"x", "a,b,c->b,a,c"}});
  // On [1, 2, 3] the output map's 'b,a,c' gives [2, 1, 3]; the input map's 'c,b,a' would have
  // given [3, 2, 1].
  EXPECT_EQ(test::declared(test::graph_value(e, "x")), (DimList{2, 1, 3}));
  EXPECT_EQ(test::declared(test::graph_value(e, "y")), (DimList{1, 3, 2}));
  Strings heads;
  // A record is logged as one text of several lines, so its first line is cut out to compare the
  // order of the records.
  for (const std::string& l : log.lines())
    if (l.rfind("I For", 0) == 0) heads.push_back(l.substr(0, l.find('\n')));
  EXPECT_EQ(heads, (Strings{"I For 'x':'a,b,c->b,a,c'", "I For 'y':'a,b,c->a,c,b'"}));
  // Just the start of the message is matched, because the path after it lies in a temporary
  // directory.
  EXPECT_TRUE(log.has("I Edited model has been saved to '"));
}

TEST(OnnxEdit, NothingToDo) {
  TempDir dir;
  LogRecorder log(LogRecorder::kWarnings);
  // The input path names a file that is never created, yet the result is -1 with a single warning:
  // with both maps empty the call ends before the model matters.
  EXPECT_EQ(onnx_edit(dir.file("missing.onnx"), dir.file("e.onnx")), -1);
  EXPECT_EQ(log.messages(),
            (Strings{"No inputs_transform and outputs_transform was assign. Exit without any operation."}));
  // This has to come before the next edit, which writes to the same path.
  EXPECT_FALSE(test::file_exists(dir.file("e.onnx")));
  // An equation that changes nothing: a warning, and the model written back as it was.
  const onnx::ModelProto m = test::mul_model({1, 2});
  test::write_model(dir.file("m.onnx"), m);
  // b=2 agrees with the declared size, so the equation leaves nothing to do. Unlike the call
  // without maps, this one returns 0 and does write the output file.
  EXPECT_EQ(onnx_edit(dir.file("m.onnx"), dir.file("e.onnx"), {{"x", "a,b[b=2]->a,b"}}), 0);
  EXPECT_TRUE(log.has("W onnx_edit: No need to transform tensor 'x' with equantion 'a,b[b=2]->a,b'. Skip this tensor"));
  EXPECT_EQ(read_onnx_model(dir.file("e.onnx")).SerializeAsString(), m.SerializeAsString());
}

// Refusals of the entry, none of which writes a file.
TEST(OnnxEdit, RefusesBeforeWritingAnything) {
  // x -> Relu -> r -> Neg -> y, and an output "w" that only an initializer holds.
  const onnx::ModelProto clash = test::ModelBuilder(13)
                                     .input("x", {1, 2, 3})
                                     .node("Relu", {"x"}, {"r"})
                                     .node("Neg", {"r"}, {"y"})
                                     .init("w", test::iota({2, 3}), false)
                                     .output("y", {1, 2, 3})
                                     .output("w", {2, 3})
                                     .build();
  struct Case {
    std::string name;
    // A pointer, since several cases share one model; both models outlive the table.
    const onnx::ModelProto* model;
    TransformMap ins;
    std::string error;
  };
  const onnx::ModelProto plain = test::mul_model({1, 3, 4, 5});
  // The maps go in as inputs_transform even where they name outputs, which the editor accepts.
  // Three cases put a valid equation first, so the refusal must come after a good entry was
  // already seen. Where 'q' and 'r' are both unknown, the earlier one is reported. In the third
  // case 'de' has size 5, and d=2 would leave e=2.5.
  const std::vector<Case> cases = {
      {"unknown tensor among valid ones",
       &plain,
       {{"x", "a,b,c,d->a,c,d,b"}, {"q", "a->a"}, {"r", "a->a"}},
       "Tensor 'q' not exist in model."},
      {"an equation of another rank",
       &plain,
       {{"x", "a,b,c->c,b,a"}},
       "Tensor 'x' has rank 4, but the source side of equation 'a,b,c->c,b,a' has 3 dimensions."},
      {"a second equation fails its check",
       &plain,
       {{"x", "a,b,c,d->a,c,d,b"}, {"y", "a,b,c,de[d=2]->a,b,c,d,e"}},
       "Symbol 'e' with infer shape '2.5' is invalid."},
      {"an output that no node writes",
       &clash,
       {{"y", "a,b,c->a,c,b"}, {"w", "a,b->b,a"}},
       "Output 'w' is written by no node, so no ops can be inserted in front of it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so an output file left by one case cannot disturb the check of
    // the next.
    TempDir dir;
    test::write_model(dir.file("m.onnx"), *c.model);
    LogRecorder log;
    EXPECT_EQ(error_of([&] { onnx_edit(dir.file("m.onnx"), dir.file("e.onnx"), c.ins); }), c.error);
    EXPECT_FALSE(test::file_exists(dir.file("e.onnx")));
    // Records are logged as "For '...'", so no such line shows that the valid first equation was
    // not carried out either.
    EXPECT_FALSE(log.has("I For '")) << "a record was applied";
  }
}

// A model that holds the names the editor derives keeps them: the editor's own names step
// aside, and the edited model computes the same numbers.
TEST(OnnxEdit, TheModelsNamesStayItsOwn) {
  // x -> Relu -> <a> -> Neg -> <b> -> Abs -> y, <a> and <b> named like the editor's names.
  struct Case {
    std::string a, b;
    std::string in_eq, out_eq;
    Relayout in_new, out_new;
  };
  // The names cover the final tensor of a chain, the shape constant of a reshape and the
  // intermediate tensors of a longer chain. In the last case [2, 6, 4] splits with b=3 into [2, 3,
  // 2, 4] and becomes [2, 2, 3, 4]; y is not transformed there.
  const std::vector<Case> cases = {
      {"x_oxedit", "y_oxedit", "a,b,c->a,c,b", "a,b,c->a,c,b", transposed({0, 2, 1}), transposed({0, 2, 1})},
      {"x_oxedit_shape", "y_oxedit_shape", "a,b,c->a,b,1,c", "a,b,c->a,b,1,c", reshaped({2, 3, 1, 4}),
       reshaped({2, 3, 1, 4})},
      {"x_oxedit_ins_reshape_1", "x_oxedit_ins_tp_1", "a,bc,d[b=3]->a,c,b,d", "",
       chain({reshaped({2, 3, 2, 4}), transposed({0, 2, 1, 3})}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    const bool split = c.out_eq.empty();
    const test::Dims dims = split ? test::Dims{2, 6, 4} : test::Dims{2, 3, 4};
    // The tensor c.b is also a graph output, which makes its values comparable after the edit.
    const onnx::ModelProto m = test::ModelBuilder(13)
                                   .input("x", dims)
                                   .node("Relu", {"x"}, {c.a})
                                   .node("Neg", {c.a}, {c.b})
                                   .node("Abs", {c.b}, {"y"})
                                   .output("y", dims)
                                   .output(c.b, dims)
                                   .build();
    TransformMap ins{{"x", c.in_eq}}, outs;
    if (!split) outs.insert_or_assign("y", c.out_eq);
    const onnx::ModelProto e = edited(m, ins, outs);
    // The model's own tensors keep their names and writers.
    for (const std::string& t : {c.a, c.b}) {
      // The writer is looked up by output name, as the nodes' positions shift when operators are
      // inserted.
      const auto writer = std::find_if(e.graph().node().begin(), e.graph().node().end(), [&](const auto& n) {
        return std::find(n.output().begin(), n.output().end(), t) != n.output().end();
      });
      // Must be an ASSERT: the next line dereferences the iterator.
      ASSERT_NE(writer, e.graph().node().end()) << t;
      EXPECT_EQ(writer->op_type(), t == c.a ? "Relu" : "Neg");
    }
    Shape shape;
    for (const Dim& d : *dims.list()) shape.push_back(d.value());
    const Array x = test::random_array(shape, 7);
    const std::vector<Array> want = test::run_model(m, {{"x", x}});
    const std::vector<Array> got = test::run_model(e, {{"x", c.in_new(x)}});
    // The last case has no out_new, and calling an empty std::function throws, so the choice is
    // made by `split` first.
    EXPECT_TRUE(got[0].equals(split ? want[0] : c.out_new(want[0])));
    // The middle tensor has no equation, so it is compared in its old layout.
    EXPECT_TRUE(got[1].equals(want[1]));
  }
}

TEST(OnnxEdit, DynamicSizeChecksTellInputsFromOutputs) {
  // N and M symbolic: the merged group ab of an input has two sizes known only at run time.
  const onnx::ModelProto m = test::mul_model({"N", "M", 3});
  TempDir dir;
  test::write_model(dir.file("m.onnx"), m);
  // The merged input arrives with a single size for ab, from which two unknown sizes cannot be
  // told apart: 10 could be 2 by 5 or 5 by 2.
  EXPECT_EQ(error_of([&] {
              onnx_edit(dir.file("m.onnx"), dir.file("e.onnx"), {{"x", "a,b,c->ab,c"}});
            }),
            "Symbol 'ab' with more than one unsign character is invalid.");
  // At an output the merge is computed when the model runs.
  const onnx::ModelProto e = edited(m, {}, {{"y", "a,b,c->ab,c"}});
  EXPECT_EQ(test::declared(test::graph_value(e, "y")), (DimList{"ab", 3}));
  const Array x = test::random_array({2, 5, 3}, 3);
  const Array want = test::run_model(m, {{"x", x}})[0].reshape({10, 3});
  EXPECT_TRUE(test::run_model(e, {{"x", x}})[0].equals(want));
}

TEST(OnnxEdit, ReadsInsideSubGraphsTakeTheOldLayout) {
  // y = If(c, then: Neg(x), else: Relu(x)), x read only by the branches.
  onnx::GraphProto then_g, else_g;
  // The branches declare no input x; they read it by name from the enclosing graph. The If node
  // itself lists just c as input, so looking at node inputs alone would find no reader of x.
  test::GraphBuilder(&then_g, "then").node("Neg", {"x"}, {"o"}).output("o", {2, 3});
  test::GraphBuilder(&else_g, "else").node("Relu", {"x"}, {"o2"}).output("o2", {2, 3});
  const onnx::ModelProto m =
      test::ModelBuilder(13)
          .input("x", {2, 3})
          .input("c", {}, test::kBool)
          .node("If", {"c"}, {"y"}, "if", {test::attr("then_branch", then_g), test::attr("else_branch", else_g)})
          .output("y", {2, 3})
          .build();
  const onnx::ModelProto e = edited(m, {{"x", "a,b->b,a"}}, {});
  // One Transpose in the outer graph, placed before the If, serves both branches.
  EXPECT_EQ(test::node_list(e), (Names{"Transpose:>x_oxedit", "If:if>y"}));
  const Array x = test::random_array({2, 3}, 8);
  // A run takes one branch, so both values of the condition are needed to cover both readers.
  for (bool c : {true, false}) {
    const Array cond = Array::scalar(c);
    EXPECT_TRUE(test::run_model(e, {{"x", transpose(x, {1, 0})}, {"c", cond}})[0].equals(
        test::run_model(m, {{"x", x}, {"c", cond}})[0]));
  }
}

TEST(OnnxEdit, InputsWithoutReadersOrShapes) {
  // x is read by no node: its chain of two nodes goes to the head of the node list.
  const onnx::ModelProto unread = test::ModelBuilder(13)
                                      .input("x", {2, 3, 4})
                                      .input("z", {2})
                                      .node("Relu", {"z"}, {"y"}, "relu")
                                      .output("y", {2})
                                      .build();
  // The new input is [2, 1, 4, 3]. The Reshape drops the unit axis to give [2, 4, 3], and the
  // Transpose then restores [2, 3, 4].
  const onnx::ModelProto e = edited(unread, {{"x", "a,b,c->a,1,c,b"}}, {});
  EXPECT_EQ(test::node_list(e), (Names{"Reshape:>x_oxedit_ins_reshape_1", "Transpose:>x_oxedit", "Relu:relu>y"}));
  // x without shape information: the equation's own sizes carry the edit.
  const onnx::ModelProto shapeless =
      test::ModelBuilder(13).input("x", DType::float32).node("Relu", {"x"}, {"y"}).output("y", {2, 3}).build();
  // With no declared shape to infer from, both letters must be given: a=2 and b=3 make the new
  // shape [3, 2].
  const onnx::ModelProto s = edited(shapeless, {{"x", "a,b[a=2,b=3]->b,a"}}, {});
  EXPECT_EQ(test::declared(test::graph_value(s, "x")), (DimList{3, 2}));
  const Array x = test::random_array({2, 3}, 5);
  EXPECT_TRUE(test::run_model(s, {{"x", transpose(x, {1, 0})}})[0].equals(test::run_model(shapeless, {{"x", x}})[0]));
}

}  // namespace
}  // namespace vexa::onnx_patcher
