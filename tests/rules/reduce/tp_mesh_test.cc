// The mesh rule: regions of transpose-transparent ops take the layout their boundary
// Transposes vote for; the vote, the boundary plan and the rewrite through the engine.
#include "vexa/rules/reduce/tp_mesh.h"
#include "../../common/log_recorder.h"
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;
using rules::mesh::Plan;

// These are the row names of the forward and backward mesh rules. The helpers below use them both
// to choose which rows run and to say which row a case expects to fire or decline.
const std::string kFwd = "reduce_tp_in_mesh_forward", kBwd = "reduce_tp_in_mesh_backward";
// Must stay below the two names: objects in one source file are initialised from top to bottom, so
// placed above them it would copy strings that are not built yet.
const std::vector<std::string> kMesh = {kFwd, kBwd};

// In a perm, output dimension i takes input dimension perm[i]; all the shape and axis arithmetic
// in the cases follows from this.
onnx::AttributeProto perm(Ints p) { return attr("perm", p); }
// The two are inverses. {1, 3, 4, 5} becomes {1, 4, 5, 3} under kToNhwc, and kToNchw brings {1, 3,
// 4, 5} back, so a pair with only layout-neutral ops between can vanish entirely.
const Ints kToNhwc = {0, 2, 3, 1}, kToNchw = {0, 3, 1, 2};

// A small graph: inputs with shapes, nodes by name, outputs without shapes.
struct Net {
  // Open to callers, since with_constants() has to declare its output with an element type, which
  // out() does not do.
  ModelBuilder b{13};
  Net& in(const std::string& name, Shape s, Elem e = kF) {
    b.input(name, s, e);
    return *this;
  }
  // The node is named after its output tensor, so node names stay distinct as long as each tensor
  // name is produced once, which ONNX graphs require anyway.
  Net& tp(const std::string& x, const std::string& y, Ints p) {
    b.node("Transpose", {x}, {y}, "T_" + y, {perm(std::move(p))});
    return *this;
  }
  // Inside the body `op` means the string parameter, which hides the method of the same name.
  // Attributes are optional; leaving them out lets a case exercise an operator's default axis.
  Net& op(const std::string& op, Names ins, const std::string& y, std::vector<onnx::AttributeProto> a = {}) {
    b.node(op, std::move(ins), {y}, op + "_" + y, std::move(a));
    return *this;
  }
  Net& cst(const std::string& name, const Array& a) {
    b.init(name, a, false);
    return *this;
  }
  // Ends a chain. The graph outputs are declared in the order given, and the model is returned by
  // value, so it outlives a temporary Net() that the chain was started on.
  onnx::ModelProto out(Names names) {
    for (const std::string& n : names) b.output(n);
    return b.build();
  }
};

// Expects the forward row to fire while both mesh rows are enabled, so `transposes` is the number
// left at the end of the run, not the number one rewrite removes. Both tolerances are zero: no
// rounding allowance is given. An empty `check` adds no test beyond the op counts.
RuleCase fires(std::string name, onnx::ModelProto m, int64_t transposes, std::map<std::string, int64_t> more = {},
               std::function<void(const IRGraph&)> check = {}) {
  // `more` is taken by value so that it can be completed here. An entry for "Transpose" passed in
  // it would be overwritten by the argument.
  more["Transpose"] = transposes;
  return {.name = std::move(name),
          .model = std::move(m),
          .rows = {kFwd},
          .op_counts = std::move(more),
          .fired = {},
          .atol = 0.0,
          .rtol = 0.0,
          .passes = kMesh,
          .check = std::move(check)};
}
// For cases tied to one direction. Expecting a row and enabling just that row go together: with
// both enabled, the opposite direction could do part of the work and the final count would not
// show what this row achieves alone.
RuleCase fires_row(std::string name, const std::string& row, onnx::ModelProto m, int64_t transposes,
                   std::map<std::string, int64_t> more = {}, std::function<void(const IRGraph&)> check = {}) {
  RuleCase c = fires(std::move(name), std::move(m), transposes, std::move(more), std::move(check));
  // Replaces the kFwd that fires() filled in; leaving it would expect the forward row in a case
  // that runs the backward one.
  c.rows = {row};
  c.passes = std::vector<std::string>{row};
  return c;
}
// The expected reason is the one of the forward row, though both rows are enabled. No op counts
// are given, since a refused region leaves the graph as it was.
RuleCase refused(std::string name, onnx::ModelProto m, std::string reason) {
  return {.name = std::move(name),
          .model = std::move(m),
          .fires = false,
          .rows = {kFwd},
          .reason = std::move(reason),
          .passes = kMesh};
}

// x -> Transpose(NHWC) -> Relu -> Transpose(NCHW) -> y.
onnx::ModelProto road(Shape x = {1, 3, 8, 8}) {
  // With the default shape, t1 and t2 are {1, 8, 8, 3} and y is {1, 3, 8, 8} again. The two perms
  // cancel, so the Relu can read x directly and no Transpose is left.
  return Net().in("x", x).tp("x", "t1", kToNhwc).op("Relu", {"t1"}, "t2").tp("t2", "y", kToNchw).out({"y"});
}

// An NHWC island: the two branches of a fork meet again.
onnx::ModelProto branches() {
  // t1 has two readers inside the region and both branches end in the Add, so the layouts of "a"
  // and "b" have to change together; changing one alone would give the Add {1, 3, 4, 5} against
  // {1, 4, 5, 3}.
  return Net()
      .in("x", {1, 3, 4, 5})
      .tp("x", "t1", kToNhwc)
      .op("Relu", {"t1"}, "a")
      .op("Sigmoid", {"t1"}, "b")
      .op("Add", {"a", "b"}, "c")
      .tp("c", "y", kToNchw)
      .out({"y"});
}

// The fork whose second branch is also read by two Identities writing graph outputs, with the
// readers of each tensor listed either way round: the region stops at that branch, which
// gets one Transpose back for its readers outside (and "y" an Identity of the region).
onnx::ModelProto branches_read_outside(bool other_way) {
  // The order of the op() calls is the point here, as it sets the order in which a tensor's
  // readers are listed. Both forms hold the same nodes and declare the same outputs in the same
  // order, so they must end with the same counts.
  Net n;
  n.in("x", {1, 3, 4, 5}).tp("x", "t1", kToNhwc);
  // Here t1 is read by the Sigmoid and then the Relu, and b by r1, r0 and then the Add. In the
  // other form the Relu comes first, and b is read by the Add, then r0, then r1.
  if (other_way)
    n.op("Sigmoid", {"t1"}, "b").op("Identity", {"b"}, "r1").op("Identity", {"b"}, "r0").op("Relu", {"t1"}, "a");
  else
    n.op("Relu", {"t1"}, "a").op("Sigmoid", {"t1"}, "b");
  n.op("Add", {"a", "b"}, "c").tp("c", "y", kToNchw);
  // Added after the Add on purpose: moved up, they would become the first readers of b and the two
  // forms would differ less.
  if (!other_way) n.op("Identity", {"b"}, "r0").op("Identity", {"b"}, "r1");
  return n.out({"r0", "y", "r1"});
}

// Input, constants and output share the element type `e`, because Add and Mul do not mix types.
// The builders produce float arrays, so these are converted unless float was asked for.
onnx::ModelProto with_constants(Elem e = kF) {
  const auto typed = [&](Array a) { return e.code == kF ? a : a.astype(DType::float16); };
  Net n;
  n.in("x", {1, 3, 4, 5}, e)
      .cst("w", typed(random_array({1, 4, 5, 3}, 7)))
      .cst("k", typed(floats({0.5f}, {1, 1, 1, 1})))
      .tp("x", "t1", kToNhwc)
      .op("Add", {"t1", "w"}, "a")
      .op("Mul", {"a", "k"}, "m")
      .tp("m", "y", kToNchw);
  // Declared on the builder rather than through out(), so that the float16 variant gets a float16
  // graph output.
  n.b.output("y", std::nullopt, e);
  return n.b.build();
}

// Axis-bearing ops inside the island; each axis must follow its dimension.
onnx::ModelProto with_axes() {
  // The shapes noted at the side are those before the rewrite. The one-dimensional idx keeps the
  // Gather at rank 4 and picks three of five entries, in shuffled order so that a wrong axis
  // shows. ArgMax yields int64, hence the Cast before the Add, where {1, 1, 3, 8} broadcasts
  // against {1, 6, 3, 8}.
  return Net()
      .in("x", {1, 4, 6, 5})
      .cst("idx", int64s({2, 0, 1}))
      .cst("sizes", int64s({2, 2}))
      .tp("x", "t1", kToNhwc)                                        // [1, 6, 5, 4]
      .op("LogSoftmax", {"t1"}, "ls")                                // default axis -1
      .op("Hardmax", {"ls"}, "hm", {attr("axis", int64_t{2})})       //
      .op("Concat", {"hm", "t1"}, "cc", {attr("axis", int64_t{3})})  // [1, 6, 5, 8]
      .op("Gather", {"cc", "idx"}, "g", {attr("axis", int64_t{2})})  // [1, 6, 3, 8]
      .op("ArgMax", {"g"}, "am", {attr("axis", int64_t{1})})         // [1, 1, 3, 8] int64
      .op("Cast", {"am"}, "amf", {attr("to", int64_t{kF})})          //
      .op("Add", {"g", "amf"}, "s")                                  //
      .op("uxSoftmaxV13", {"s"}, "sm", {attr("axis", int64_t{1})})   //
      .tp("sm", "y", kToNchw)                                        //
      .out({"y"});
}

// The cross Transpose `perm` between two Relus of the island; `wrap` gives its output a
// reader outside the region and the island a second exit, so the plan still gains.
onnx::ModelProto cross(Ints cross_perm, bool wrap = false) {
  // The four extents of x differ, so a wrongly ordered perm changes a shape as well as values.
  // With {0, 2, 1, 3}, a is {2, 5, 7, 3}, b is {2, 7, 5, 3} and y is {2, 3, 7, 5}.
  Net n;
  n.in("x", {2, 3, 5, 7}).tp("x", "t1", kToNhwc).op("Relu", {"t1"}, "a").tp("a", "b", std::move(cross_perm));
  n.op("Relu", {"b"}, "c").tp("c", "y", kToNchw);
  if (!wrap) return n.out({"y"});
  // The Softmax reads b in the old layout, so the cross Transpose can't simply be changed in
  // place. Keeping it between two new ones costs 2; the entry t1 and the exits y and y2 give back
  // 3. Without the second exit the sum would be 0 and the rule would have no gain to act on.
  n.op("Softmax", {"b"}, "z").op("Sigmoid", {"t1"}, "d").tp("d", "y2", kToNchw);
  return n.out({"y", "z", "y2"});
}

TEST(TpMesh, RegionsThroughTheEngine) {
  // The number after each model is the count of Transposes left. For the merged top Transpose, {0,
  // 1, 3, 2} followed by the voted {0, 2, 3, 1} takes dimensions 0, 3, 2, 1 of x, which is the
  // single perm checked there; the two exits vanish because both asked for the voted layout.
  const RuleCase cases[] = {
      fires_row("the Transpose-Relu-Transpose road", kFwd, road(), 0, {{"Relu", 1}},
                [](const IRGraph& ir) { EXPECT_EQ(only(ir, "Relu").input(0), "x"); }),
      fires_row("the road from the second Transpose, backwards", kBwd,
                Net()
                    .in("x", {1, 3, 8, 8})
                    .op("Relu", {"x"}, "r")
                    .tp("r", "t1", kToNhwc)
                    .op("Relu", {"t1"}, "t2")
                    .tp("t2", "y", kToNchw)
                    .out({"y"}),
                0),
      fires("a fork that meets again", branches(), 0, {{"Add", 1}}),
      fires("a fork that meets again, a branch read outside", branches_read_outside(false), 1, {{"Identity", 3}}),
      fires("the same with each tensor's readers the other way round", branches_read_outside(true), 1,
            {{"Identity", 3}}),
      fires("region constants move, one-element ones stay", with_constants(), 0, {},
            [](const IRGraph& ir) {
              // The constant was {1, 4, 5, 3} to match t1. Once the Add works on x's layout, it
              // has to be permuted by {0, 3, 1, 2}, or the shapes would no longer fit.
              EXPECT_EQ(ir.get_const("w")->shape(), (Shape{1, 3, 4, 5}));
              // With every extent 1, the constant broadcasts the same way in either layout, so
              // there is nothing to permute.
              EXPECT_EQ(ir.get_const("k")->shape(), (Shape{1, 1, 1, 1}));
            }),
      fires("float16: constants keep their element type", with_constants(DType::float16), 0, {},
            [](const IRGraph& ir) { EXPECT_EQ(ir.get_const("w")->dtype(), DType::float16); }),
      fires("axes remapped (negative and default ones too)", with_axes(), 0, {},
            [](const IRGraph& ir) {
              // An axis a of the NHWC tensor is dimension kToNhwc[a] of the NCHW one: 3 becomes 1,
              // 2 becomes 3 and 1 becomes 2. The LogSoftmax carries no axis at first; its default
              // -1 means 3, so the rewrite has to write an explicit 1, as the default would now
              // point at another dimension.
              EXPECT_EQ(rules::int_attr(ir, only(ir, "LogSoftmax"), "axis"), 1);
              EXPECT_EQ(rules::int_attr(ir, only(ir, "Hardmax"), "axis"), 3);
              EXPECT_EQ(rules::int_attr(ir, only(ir, "Concat"), "axis"), 1);
              EXPECT_EQ(rules::int_attr(ir, only(ir, "Gather"), "axis"), 3);
              // From 1 to 2. Left at 1, the ArgMax would reduce the channel dimension instead of
              // the height.
              EXPECT_EQ(rules::int_attr(ir, only(ir, "ArgMax"), "axis"), 2);
              EXPECT_EQ(rules::int_attr(ir, only(ir, "uxSoftmaxV13"), "axis"), 2);
            }),
      fires("a graph input on the boundary gets a Transpose",
            Net()
                .in("x", {1, 4, 5, 3})
                .in("z", {1, 3, 4, 5})
                .tp("z", "t", kToNhwc)
                .op("Add", {"x", "t"}, "a")
                .tp("a", "y", kToNchw)
                .out({"y"}),
            1),
      fires("a graph output inside keeps its layout",
            Net()
                .in("x", {1, 3, 4, 5})
                .tp("x", "t1", kToNhwc)
                .op("Relu", {"t1"}, "r")
                .op("Sigmoid", {"r"}, "s")
                .tp("s", "y", kToNchw)
                .out({"y", "r"}),
            1),
      fires("a dropped Transpose writing a graph output leaves an Identity",
            Net()
                .in("x", {1, 3, 4, 5})
                .tp("x", "t1", kToNhwc)
                .op("Relu", {"t1"}, "r")
                .tp("r", "y", kToNchw)
                .op("Sigmoid", {"y"}, "z")
                .out({"y", "z"}),
            0, {{"Identity", 1}}),
      fires("cross Transpose conjugated in place", cross({0, 2, 1, 3}), 1, {},
            [](const IRGraph& ir) {
              // Conjugation seen from x: y was {2, 3, 7, 5} from an x of {2, 3, 5, 7}, that is,
              // the last two dimensions swapped. With the outer Transposes gone, the middle one
              // must do this alone, which gives {0, 1, 3, 2}.
              EXPECT_EQ(ir.get_attr_ints(only(ir, "Transpose"), "perm"), (Ints{0, 1, 3, 2}));
            }),
      fires("cross Transpose that becomes the identity is dropped", cross({0, 1, 2, 3}), 0),
      fires("cross Transpose wrapped between two new ones", cross({0, 2, 1, 3}, true), 2),
      fires_row("top Transpose mounted", kBwd,
                Net()
                    .in("x", {1, 3, 4, 5})
                    .tp("x", "m", kToNhwc)
                    .op("Relu", {"m"}, "r")
                    .op("Relu", {"x"}, "s")
                    .tp("s", "y2", kToNhwc)
                    .out({"r", "y2"}),
                1, {{"Identity", 1}}),
      fires("top Transpose bypassed for a reader that needs the old layout",
            Net()
                .in("x", {1, 3, 4, 5})
                .tp("x", "t1", kToNhwc)
                .op("Softmax", {"t1"}, "z")
                .op("Relu", {"t1"}, "r")
                .tp("r", "y", kToNchw)
                .out({"y", "z"}),
            1),
      fires("top Transpose merged with the voted perm",
            Net()
                .in("x", {1, 3, 4, 5})
                .tp("x", "t1", {0, 1, 3, 2})
                .op("Relu", {"t1"}, "a")
                .op("Sigmoid", {"t1"}, "b")
                .tp("a", "y", kToNhwc)
                .tp("b", "y2", kToNhwc)
                .out({"y", "y2"}),
            1, {},
            [](const IRGraph& ir) { EXPECT_EQ(ir.get_attr_ints(only(ir, "Transpose"), "perm"), (Ints{0, 3, 2, 1})); }),
      fires("a region constant read outside the region keeps its value there",
            Net()
                .in("x", {1, 1, 4, 3})
                .cst("w", random_array({1, 4, 3, 1}, 3))
                .tp("x", "t1", kToNhwc)
                .op("Add", {"t1", "w"}, "a")
                .tp("a", "y", kToNchw)
                .op("Sigmoid", {"w"}, "z")
                .out({"y", "z"}),
            0, {}, [](const IRGraph& ir) { EXPECT_EQ(ir.get_const("w")->shape(), (Shape{1, 4, 3, 1})); }),
      // Refused regions: the graph stays as it is.
      refused("rank 3",
              Net()
                  .in("x", {3, 8, 8})
                  .tp("x", "t1", {1, 2, 0})
                  .op("Relu", {"t1"}, "t2")
                  .tp("t2", "y", {2, 0, 1})
                  .out({"y"}),
              "rank 4"),
      refused("mixed ranks",
              Net()
                  .in("x", {1, 3, 4, 5})
                  .cst("w", random_array({5, 3}, 1))
                  .tp("x", "t1", kToNhwc)
                  .op("Add", {"t1", "w"}, "a")
                  .tp("a", "y", kToNchw)
                  .out({"y"}),
              "no plan"),
      refused("no gain (tp_num 0)",
              Net()
                  .in("x", {1, 3, 4, 5})
                  .tp("x", "t1", kToNhwc)
                  .op("Relu", {"t1"}, "r")
                  .op("Softmax", {"r"}, "y")
                  .out({"y"}),
              "does not lower"),
      refused("a cross Transpose reading a graph input",
              Net()
                  .in("z", {2, 3, 5, 5})
                  .in("x", {2, 5, 5, 3})
                  .tp("z", "t", kToNhwc)
                  .op("Add", {"t", "x"}, "s")
                  .tp("x", "b", {0, 2, 1, 3})
                  .op("Relu", {"b"}, "rb")
                  .op("Add", {"s", "rb"}, "w")
                  .tp("w", "y", kToNchw)
                  .op("Sigmoid", {"s"}, "e")
                  .tp("e", "y3", kToNchw)
                  .out({"y", "y3"}),
              "from outside the region"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// A chain of 5002 Relus after one Transpose makes the region larger than the bound of 5000 on its
// growth. The rule then has to decline with a reason naming the bound and log the warning a single
// time.
TEST(TpMesh, GrowthBoundWarnsOnce) {
  Net n;
  n.in("x", {1, 2, 3, 4}).tp("x", "t0", kToNhwc);
  std::string cur = "t0";
  for (int i = 0; i < 5002; ++i) {
    const std::string next = "r" + std::to_string(i);
    n.op("Relu", {cur}, next);
    cur = next;
  }
  // Set up before the cases run, because the warning to be counted is logged during that run.
  LogRecorder log(LogRecorder::kWarnings);
  const RuleCase cases[] = {{.name = "a region past 5000 steps",
                             .model = n.out({cur}),
                             .fires = false,
                             .rows = {kFwd},
                             .reason = "5000",
                             .passes = std::vector<std::string>{kFwd}}};
  run_rule_cases(cases, rules::reduce_rules());
  int64_t warnings = 0;
  // Each comparison adds 0 or 1, so this counts lines holding the text, and other warnings don't
  // disturb the result. Running the forward row alone keeps the backward one from adding lines of
  // its own.
  for (const std::string& line : log.lines()) warnings += line.find("reduce tp in mesh loop_count > 5000") != line.npos;
  EXPECT_EQ(warnings, 1);
}

// The vote and the plan over a region given by hand.
struct PlanCase {
  std::string name;
  onnx::ModelProto model;
  // The region split in two: `block` holds the tensors at its boundary, `free` the others. The
  // order inside `block` matters, as the tensors left after planning are compared in order.
  Names free, block;
  std::optional<Ints> most_perm;  // none: no plan
  // The planned change in the number of Transposes, so negative is a gain. An entry or exit
  // removed counts -1, one inserted +1 and a wrapped cross Transpose +2. The graph input case adds
  // one, then drops an entry and an exit: 1 - 1 - 1 = -1.
  int64_t tp_num = 0;
  // Tensor and action, compared in order; a cross Transpose is listed under its input tensor and
  // ahead of the other boundary tensors.
  std::vector<std::pair<std::string, std::string>> actions = {};
  // Left empty, the boundary after planning is not compared, so a case can't use this field to ask
  // for an empty boundary.
  Names block_after = {};
  bool shared = false;
  std::string why = {};  // without a plan: what the reason holds
};

// An exit votes for its own perm and an entry for the inverse of its perm; that is why {0, 3, 1,
// 2} before and {0, 2, 3, 1} after a region agree. In the wrapped case the three removals and the
// +2 give -1; with two cross Transposes sharing b, 2 + 2 - 1 - 1 leaves +2, a plan without gain.
TEST(TpMesh, VoteAndPlan) {
  // For the shape {1, 3, 1, 1}, any perm that puts dimension 1 last has the same effect. The three
  // unit dimensions can be ordered in 3! = 6 ways, which gives the six equal votes; the expected
  // winner {3, 2, 0, 1} is one of them.
  const auto one_tp = [](Shape x, Ints p) {
    return Net().in("x", x).op("Relu", {"x"}, "a").tp("a", "y", std::move(p)).out({"y"});
  };
  const PlanCase cases[] = {
      {.name = "the worked road",
       .model = road(),
       .free = {},
       .block = {"t1", "t2"},
       .most_perm = kToNchw,
       .tp_num = -2,
       .actions = {{"t1", "remove_top_tp"}, {"t2", "unchanged"}},
       .block_after = {"t1", "t2"}},
      {.name = "size-1 axes: six equal votes, the first inserted wins",
       .model = one_tp({1, 3, 1, 1}, kToNhwc),
       .free = {"x"},
       .block = {"a"},
       .most_perm = Ints{3, 2, 0, 1},
       .tp_num = -1,
       .actions = {{"a", "unchanged"}},
       .block_after = {"a"}},
      {.name = "the producer's inverse and a consumer agree",
       .model = Net()
                    .in("x", {2, 3, 4, 5})
                    .tp("x", "t", {0, 3, 1, 2})
                    .op("Relu", {"t"}, "a")
                    .op("Sigmoid", {"a"}, "b")
                    .tp("b", "y", kToNhwc)
                    .out({"y"}),
       .free = {"a"},
       .block = {"t", "b"},
       .most_perm = kToNhwc,
       .tp_num = -2,
       .actions = {{"t", "remove_top_tp"}, {"b", "unchanged"}},
       .block_after = {"t", "b"}},
      {.name = "a cross Transpose votes once and is planned under its input",
       .model = cross({0, 1, 2, 3}),
       .free = {},
       .block = {"t1", "a", "b", "c"},
       .most_perm = kToNchw,
       .tp_num = -3,
       .actions = {{"a", "change_cross_tp"}, {"t1", "remove_top_tp"}, {"c", "unchanged"}},
       .block_after = {"t1", "c"}},
      {.name = "a wrapped cross Transpose counts +2",
       .model = cross({0, 2, 1, 3}, true),
       .free = {},
       .block = {"t1", "a", "b", "c", "d"},
       .most_perm = kToNchw,
       .tp_num = -1,
       .actions = {{"a", "change_cross_tp"}, {"t1", "remove_top_tp"}, {"c", "unchanged"}, {"d", "unchanged"}},
       .block_after = {"t1", "c", "d"}},
      {.name = "a graph input enters: insert_tp",
       .model = Net()
                    .in("x", {1, 4, 5, 3})
                    .in("z", {1, 3, 4, 5})
                    .tp("z", "t", kToNhwc)
                    .op("Add", {"x", "t"}, "a")
                    .tp("a", "y", kToNchw)
                    .out({"y"}),
       .free = {},
       .block = {"x", "t", "a"},
       .most_perm = kToNchw,
       .tp_num = -1,
       .actions = {{"x", "insert_tp"}, {"t", "remove_top_tp"}, {"a", "unchanged"}}},
      {.name = "two cross Transposes share a tensor",
       .model = Net()
                    .in("x", {2, 3, 5, 7})
                    .tp("x", "t1", kToNhwc)
                    .op("Relu", {"t1"}, "a")
                    .tp("a", "b", {0, 2, 1, 3})
                    .op("Relu", {"b"}, "rb")
                    .tp("b", "c", {0, 2, 1, 3})
                    .op("Relu", {"c"}, "d")
                    .op("Add", {"d", "a"}, "e")
                    .tp("e", "y", kToNchw)
                    .out({"y", "rb"}),
       .free = {"d"},
       .block = {"t1", "a", "b", "c", "e"},
       .most_perm = kToNchw,
       .tp_num = 2,
       .actions = {{"a", "change_cross_tp"}, {"b", "change_cross_tp"}, {"t1", "remove_top_tp"}, {"e", "unchanged"}},
       .block_after = {"t1", "e"},
       .shared = true},
      {.name = "no Transpose at the boundary: no vote",
       .model = Net().in("x", {1, 3, 4, 5}).op("Relu", {"x"}, "a").op("Softmax", {"a"}, "y").out({"y"}),
       .free = {},
       .block = {"x", "a"},
       .most_perm = std::nullopt,
       .why = "no Transpose at the region's boundary votes"},
      {.name = "a boundary tensor without a transpose-free neighbour",
       .model = Net().in("x", {1, 3, 4, 5}).tp("x", "t", kToNhwc).op("Softmax", {"t"}, "y").out({"y"}),
       .free = {},
       .block = {"t"},
       .most_perm = std::nullopt,
       .why = "'t' at the boundary has no neighbour that passes a Transpose"},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(c.model);
    // A copy, because compute_opt_result() edits the list in place: it drops both ends of a cross
    // Transpose, so {"t1", "a", "b", "c"} comes back as {"t1", "c"}.
    Names block = c.block;
    std::string why;
    const std::optional<Plan> plan = rules::mesh::compute_opt_result(ir, rules::mesh::op_tables(), c.free, block, why);
    // An ASSERT, not an EXPECT: a plan missing where one is wanted, or the reverse, would make the
    // code below read an empty optional. A failure here ends the test, so later cases don't run.
    ASSERT_EQ(plan.has_value(), c.most_perm.has_value());
    if (!plan) {
      // A refusal is matched by part of its text, and the full reason is printed on failure.
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(plan->most_perm, *c.most_perm);
    EXPECT_EQ(plan->tp_num, c.tp_num);
    EXPECT_EQ(plan->actions, c.actions);
    if (!c.block_after.empty()) {
      EXPECT_EQ(block, c.block_after);
    }
    EXPECT_EQ(plan->shared_cross_tensor, c.shared);
  }
}

}  // namespace
}  // namespace vexa
