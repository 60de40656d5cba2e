// Einsum equations completed to explicit form.
#include "../common/correct_fixture.h"
#include "../common/error_of.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// Feeds Einsum equations to the correction pass and checks the equation it leaves on the node. The
// einsum helper builds a one-node graph with an input per shape, and the attribute is read back
// after the pass. Where no explicit form is found, the old text stays and the warning built here
// quotes it; neither outcome adds a line to the change list. Three terms on a two-input node are
// treated more harshly: the pass throws.
std::string warning(const std::string& eq) {
  return "Einsum(e) equation completion failed. Please fill equation in explicit form. The equation '" + eq +
         "' is not support: write a letter for each dimension of each input, without '...', and the output after '->'";
}

ModelBuilder einsum(const std::string& eq, std::vector<Shape> shapes) {
  ModelBuilder b;
  std::vector<std::string> ins;
  for (size_t k = 0; k < shapes.size(); ++k) {
    ins.push_back("x" + std::to_string(k));
    b.input(ins.back(), {{shapes[k].begin(), shapes[k].end()}});
  }
  return b.node("Einsum", ins, {"y"}, "e", {attr("equation", eq.c_str())}).output("y");
}

TEST(CorrectEinsum, EquationsBecomeExplicit) {
  struct Case {
    const char* what;
    std::string eq;
    std::vector<Shape> shapes;
    // An ellipsis takes the first unused letters, one per dimension it covers: "...ij" on four
    // dimensions covers two and gives abij, while "...ab,...bc" has a, b and c in use and gets d.
    // An implicit output sorts the letters seen once, so kj,ji drops j and ends in ik.
    std::string after;
    bool warns;
  } cases[] = {
      {"explicit: written again", "ij,jk->ik", {{2, 3}, {3, 4}}, "ij,jk->ik", false},
      {"implicit output", "ij,jk", {{2, 3}, {3, 4}}, "ij,jk->ik", false},
      {"implicit output in character order", "kj,ji", {{2, 3}, {3, 4}}, "kj,ji->ik", false},
      {"ellipsis over two dimensions", "...ij,...jk->...ik", {{2, 2, 2, 3}, {2, 2, 3, 4}}, "abij,abjk->abik", false},
      {"ellipsis over none", "...ij,...jk->...ik", {{2, 3}, {3, 4}}, "ij,jk->ik", false},
      {"ellipsis letters skip every used letter", "...ab,...bc->...ac", {{2, 3, 4}, {2, 4, 5}}, "dab,dbc->dac", false},
      {"implicit with ellipsis keeps the ellipsis letters first",
       "...ij,...jk",
       {{2, 2, 2, 3}, {2, 2, 3, 4}},
       "abij,abjk->abik",
       false},
      {"ellipsis in one term only", "...ij,jk->ik", {{2, 2, 3}, {3, 4}}, "...ij,jk->ik", true},
      {"ellipsis missing from the output", "...ij,...jk->ik", {{2, 2, 3}, {2, 3, 4}}, "...ij,...jk->ik", true},
      {"ellipsis of unequal length", "...ij,...jk->...ik", {{2, 2, 3}, {3, 4}}, "...ij,...jk->...ik", true},
      {"three inputs, explicit", "ij,jk,kl->il", {{2, 3}, {3, 4}, {4, 5}}, "ij,jk,kl->il", false},
      {"three inputs, implicit", "ij,jk,kl", {{2, 3}, {3, 4}, {4, 5}}, "ij,jk,kl", true},
      {"one input, explicit", "ij->ji", {{2, 3}}, "ij->ji", false},
      {"one input with ellipsis", "...ij->...ji", {{2, 3}}, "...ij->...ji", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ir = graph_of(einsum(c.eq, c.shapes));
    // Made before the pass, so that the rewritten equation is compared with the results of the
    // original one.
    NumericCheck numbers(*ir);
    const auto r = run_correct(*ir);
    EXPECT_FALSE(r.changed);  // no line in the change list
    EXPECT_EQ(ir->get_attr_str(node_of(*ir, "e"), "equation"), c.after);
    EXPECT_EQ(r.warnings, c.warns ? Names{warning(c.eq)} : Names{});
    numbers.expect_unchanged(1e-5f);
  }
}

TEST(CorrectEinsum, UnknownShapesAndBadEquations) {
  // An input without a shape: a complete equation is left alone silently, an incomplete one warns.
  for (const std::string eq : {"ij,jk->ik", "ij,jk"}) {
    ModelBuilder b;
    b.input("x0", {{2, 3}})
        .input("x1", std::nullopt)
        .node("Einsum", {"x0", "x1"}, {"y"}, "e", {attr("equation", eq.c_str())});
    auto ir = graph_of(b.output("y"));
    const auto r = run_correct(*ir);
    // With the rank of x1 unknown, even the plain ij,jk is not completed, though both terms are
    // written out.
    EXPECT_EQ(r.warnings, eq == "ij,jk" ? Names{warning(eq)} : Names{});
    EXPECT_EQ(ir->get_attr_str(node_of(*ir, "e"), "equation"), eq);
  }
  // Three terms on two inputs end the pass.
  auto ir = graph_of(einsum("ij,jk", {{2, 3}, {3, 4}}));
  // The graph is valid when built and gets its third term afterwards, so terms and inputs
  // disagree. Three terms on three inputs, by contrast, pass when explicit and warn when implicit.
  ir->set_attr(*ir->node().Mutable(0), "equation", std::string("ij,jk,kl"));
  EXPECT_EQ(error_of([&] { correct_ops(*ir, nullptr); }),
            "Einsum(e): the equation's left side 'ij,jk,kl' does not have exactly two input terms!");
}

}  // namespace
}  // namespace vexa
