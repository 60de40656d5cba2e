// Transform equations: the parser and its messages in their order of precedence, the checks
// against the model's shape, and the Reshape/Transpose parameters of both directions.
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/lists.h"
#include "../common/log_recorder.h"
#include "patcher_kit.h"

namespace vexa::onnx_patcher {
namespace {

using test::error_of;
using test::LogRecorder;
using test::Strings;

// The parser judges the equation's text alone. Sizes that contradict a model are found later by
// check_symbol_with_shape, and some layouts accepted here are refused by get_transfrom_op_params.
TEST(ParseTransform, HelpTextEquationsAndAcceptedOddities) {
  struct Case {
    std::string eq, src, target, assign;
  };
  // Empty groups are kept: '->' gives one empty group on either side, not none. A size for a
  // letter that no group uses stays in the table, and leading zeros are dropped (007 is 7). A
  // letter that appears just in the target, as in 'a,b->a,b,c', passes here but is refused when
  // the operator parameters are made.
  const Case cases[] = {
      {"a,b,c->a,b,1,c", "['a', 'b', 'c']", "['a', 'b', '1', 'c']", "{}"},
      {"a,b,c->a,1,b,c", "['a', 'b', 'c']", "['a', '1', 'b', 'c']", "{}"},
      {"a,b,c,d,e->ab,c,d,e", "['a', 'b', 'c', 'd', 'e']", "['ab', 'c', 'd', 'e']", "{}"},
      {"a,b,c,d->a,d,b,c", "['a', 'b', 'c', 'd']", "['a', 'd', 'b', 'c']", "{}"},
      {"a,b,c,d->ad,c,b", "['a', 'b', 'c', 'd']", "['ad', 'c', 'b']", "{}"},
      {"a,b,c,d->d,acb,1", "['a', 'b', 'c', 'd']", "['d', 'acb', '1']", "{}"},
      {"a,bc,de,f[b=2,d=4]->ab,fe,dc,1", "['a', 'bc', 'de', 'f']", "['ab', 'fe', 'dc', '1']", "{'b': 2, 'd': 4}"},
      {"a,bc,de,f[b=2,c=24,d=4]->ab,fe,dc,1", "['a', 'bc', 'de', 'f']", "['ab', 'fe', 'dc', '1']",
       "{'b': 2, 'c': 24, 'd': 4}"},
      {"->", "['']", "['']", "{}"},
      {"a,,b->a,b,", "['a', '', 'b']", "['a', 'b', '']", "{}"},
      {"a,b[c=2]->a,b", "['a', 'b']", "['a', 'b']", "{'c': 2}"},
      {"a,b->a,b,c", "['a', 'b']", "['a', 'b', 'c']", "{}"},
      {"a,a->a,a", "['a', 'a']", "['a', 'a']", "{}"},
      {"a,bc,d[b=4]->a,b,c,d", "['a', 'bc', 'd']", "['a', 'b', 'c', 'd']", "{'b': 4}"},
      {"a,1,b->a,b", "['a', '1', 'b']", "['a', 'b']", "{}"},
      {"a,b[b=007]->b,a", "['a', 'b']", "['b', 'a']", "{'b': 7}"},
      {"a,b[b=0]->b,a", "['a', 'b']", "['b', 'a']", "{'b': 0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eq);
    const ParsedTransform p = parse_transform(c.eq);
    // Comparing printed lists shows empty groups and keeps '1' visible as a text rather than a
    // number.
    EXPECT_EQ(repr(p.src_symbol_list), c.src);
    EXPECT_EQ(repr(p.target_symbol_list), c.target);
    EXPECT_EQ(test::assign_text(p.char_assign_dict), c.assign);
  }
}

TEST(ParseTransform, RefusalsInTheirOrderOfPrecedence) {
  // The characters allowed on the source side, as the message prints them. The digits are there
  // for the bracket part: outside the brackets '1' is the one digit accepted, so 'a,2,b' is
  // refused with the shorter list.
  const std::string src_list = "[',', '[', ']', '=', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9']";
  struct Case {
    std::string eq, message;
  };
  // Many equations hold two faults, and the message shows which check runs first: 'A,b' lacks the
  // arrow and has a capital, and the arrow wins. The order is arrow, characters of the source,
  // characters of the target, form of the brackets, the assignments one by one, balance of the
  // letters, and last the unsigned letters. The two bytes \xc3\xa9 are one UTF-8 character and are
  // reported whole. The twenty-digit value does not fit 64 bits and gets the same message as a
  // non-number.
  const Case cases[] = {
      {"a,b", "Transform equation must have one '->' symbol."},
      {"a->b->c", "Transform equation must have one '->' symbol."},
      {"", "Transform equation must have one '->' symbol."},
      // The arrow comes before the characters.
      {"A,b", "Transform equation must have one '->' symbol."},
      {"a, b->a,b", "Invalid symbol ' ' in 'a, b'. Should be in [a-z], " + src_list},
      {"A->B", "Invalid symbol 'A' in 'A'. Should be in [a-z], " + src_list},
      {"a,\xc3\xa9->a", "Invalid symbol '\xc3\xa9' in 'a,\xc3\xa9'. Should be in [a-z], " + src_list},
      {"a,2,b->a,2,b", "Invalid symbol '2' in 'a,2,b'. Should be in [a-z], [',', '1']"},
      {"a,b->a,b[a=1]", "Invalid symbol '[' in 'a,b[a=1]'. Should be in [a-z], [',', '1']"},
      // Source characters before the brackets, the target's characters before the brackets.
      {"a,bc[b=2],D->a", "Invalid symbol 'D' in 'a,bc[b=2],D'. Should be in [a-z], " + src_list},
      {"a,bc[b=2],d->a,B", "Invalid symbol 'B' in 'a,B'. Should be in [a-z], [',', '1']"},
      {"a,bc[b=2],d->a,b,c,d", "Invalid character assign equation 'a,bc[b=2],d'. Require like '[a=2,e=5]'"},
      {"a,bc[b=2->a,b,c", "Invalid character assign equation 'a,bc[b=2'. Require like '[a=2,e=5]'"},
      {"a,bc[b=2][c=3]->a,b,c", "Invalid character assign equation 'a,bc[b=2][c=3]'. Require like '[a=2,e=5]'"},
      {"a,b[]->a,b", "Invalid assign symbol '' in transform equation. Should be like 'a=2'"},
      {"a,b[b=2,]->a,b", "Invalid assign symbol '' in transform equation. Should be like 'a=2'"},
      {"a,b[b2]->a,b", "Invalid assign symbol 'b2' in transform equation. Should be like 'a=2'"},
      {"a,b[b=2=3]->a,b", "Invalid assign symbol 'b=2=3' in transform equation. Should be like 'a=2'"},
      {"a,b[bc=2]->a,b", "Assign symbol 'bc=2' in transform equation should be single character."},
      {"a,b[=2]->a,b", "Assign symbol '=2' in transform equation should be single character."},
      {"a,b[b=2,b=3]->a,b", "Assign symbol 'b=3' in transform equation-b=2,b=3 duplicate."},
      // Items in list order, each with its checks in order.
      {"a,b[bc=2,b=x]->a,b", "Assign symbol 'bc=2' in transform equation should be single character."},
      {"a,b[b=x,bc=2]->a,b", "Invalid assign value 'x' in 'b=x'. Should be a decimal integer like 'a=2'"},
      {"a,b[b=]->a,b", "Invalid assign value '' in 'b='. Should be a decimal integer like 'a=2'"},
      {"a,b[b=99999999999999999999]->a,b",
       "Invalid assign value '99999999999999999999' in 'b=99999999999999999999'. Should be a decimal integer like "
       "'a=2'"},
      {"a,b,c->a,b", "Symbol 'c' in src_symbol-'a,b,c' should also exist once target_symbol-'a,b'."},
      {"a,b->a,b,b", "Symbol 'b' in src_symbol-'a,b' should also exist once target_symbol-'a,b,b'."},
      {"a,bc,d[b=2]->a,b,c", "Symbol 'd' in src_symbol-'a,bc,d' should also exist once target_symbol-'a,b,c'."},
      // The balance comes before the unsigned letters.
      {"a,bc,d->a,b,c", "Symbol 'd' in src_symbol-'a,bc,d' should also exist once target_symbol-'a,b,c'."},
      {"a,bc,d->a,b,c,d", "Symbol 'bc' in src_symbol-'a,bc,d' should not have more than one unsigned character."},
      {"ab,cd[a=2]->a,b,c,d", "Symbol 'cd' in src_symbol-'ab,cd' should not have more than one unsigned character."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eq);
    EXPECT_EQ(error_of([&] { parse_transform(c.eq); }), c.message);
  }
}

TEST(ParseTransform, OnlyTheValueErrorBypassesTheErrorLine) {
  {
    // The block ends this recorder before the next one starts, so the second check sees just the
    // lines of the second call.
    LogRecorder log(LogRecorder::kWarnings);
    // error_of gives "<no error>" when nothing was thrown, so this demands a refusal without
    // repeating its text.
    EXPECT_NE(error_of([] { parse_transform("a->b->c"); }), "<no error>");
    EXPECT_TRUE(log.has("E parse_transform: Transform equation must have one '->' symbol."));
  }
  LogRecorder log(LogRecorder::kWarnings);
  // A value that is no decimal integer is still refused, but without an error line in the log.
  EXPECT_NE(error_of([] { parse_transform("a,b[b=x]->a,b"); }), "<no error>");
  EXPECT_TRUE(log.lines().empty()) << test::joined(log.lines());
}

// Sizes of letters for the tables: integers, or texts for sizes fixed only at run time.
CharAssign sizes(std::initializer_list<std::pair<const std::string, Dim>> entries) { return CharAssign(entries); }

TEST(CheckSymbolWithShape, BindsInfersWarnsAndRefuses) {
  struct Case {
    std::string name;
    SymbolList symbol;
    ShapeList shape;
    // The table is both input and output of the check: it starts with the sizes from the brackets
    // and gains those found in the model.
    CharAssign before;
    std::string error;  // empty: none
    // The printed order is the order in which entries were added: assigned letters first, then
    // each group followed by the letter inferred from it.
    std::string table;  // the table afterwards
    Strings warnings;
    // False is expected for a differing rank alone, and the table must then be unchanged.
    bool result = true;
  };
  // A group's size divided by its assigned letters gives the open letter: 224 with w=4 gives h=56,
  // while 226 gives 56.5 and is refused. A named size cannot be divided yet, so 'S' gives the text
  // 'S/4'. With no open letter the product must match: 16 times 4 is 64, which is refused against
  // 60 but replaces the name 'S' with a warning. A single assigned letter is not compared, so a=2
  // stays although the model says 3, and a group '1' is passed over whatever its size.
  const std::vector<Case> cases = {
      {"rank differs", {"a", "b", "c"}, {1, 2}, sizes({{"b", 2}}), "", "{'b': 2}", {}, false},
      {"unit group", {"a", "1"}, {2, 3}, {}, "", "{'a': 2}", {}},
      {"assigned at a name",
       {"a", "b"},
       {"N", 3},
       sizes({{"a", 2}}),
       "",
       "{'a': 2, 'b': 3}",
       {"Symbol 'a' assign shape '2'. It's define 'N' in model. Changed from unknown to specific value"}},
      {"assigned at another size", {"a", "b"}, {3, 3}, sizes({{"a", 2}}), "", "{'a': 2, 'b': 3}", {}},
      {"split, open letter inferred",
       {"n", "hw"},
       {1, 224},
       sizes({{"w", 4}}),
       "",
       "{'w': 4, 'n': 1, 'hw': 224, 'h': 56}",
       {}},
      {"split that does not divide",
       {"n", "hw"},
       {1, 226},
       sizes({{"w", 4}}),
       "Symbol 'h' with infer shape '56.5' is invalid.",
       "",
       {}},
      {"split of a named size", {"hw"}, {"S"}, sizes({{"w", 4}}), "", "{'w': 4, 'hw': 'S', 'h': 'S/4'}", {}},
      {"split by an assigned 0",
       {"hw"},
       {8},
       sizes({{"w", 0}}),
       "Symbol 'h' with infer shape 'inf' is invalid.",
       "",
       {}},
      {"all letters assigned", {"hw"}, {64}, sizes({{"h", 16}, {"w", 4}}), "", "{'h': 16, 'w': 4, 'hw': 64}", {}},
      {"all letters assigned, other size",
       {"hw"},
       {60},
       sizes({{"h", 16}, {"w", 4}}),
       "Symbol 'hw' with infer shape '64' is invalid. Equire 60 in model",
       "",
       {}},
      {"all letters assigned, named size",
       {"hw"},
       {"S"},
       sizes({{"h", 16}, {"w", 4}}),
       "",
       "{'h': 16, 'w': 4, 'hw': 64}",
       {"Symbol 'hw' infer shape is '64'. It's define 'S' in model. Changed from unknown to specific value"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check changes the table in place, and the case is const.
    CharAssign ca = c.before;
    LogRecorder log(LogRecorder::kWarnings);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of([&] { check_symbol_with_shape(c.symbol, c.shape, ca); }), c.error);
      // After a refusal the contents of the table are not part of the contract tested, which is
      // why those cases leave the table text empty.
      continue;
    }
    EXPECT_EQ(check_symbol_with_shape(c.symbol, c.shape, ca), c.result);
    EXPECT_EQ(test::assign_text(ca), c.table);
    // An empty list matters too: the cases without warnings must stay silent.
    EXPECT_EQ(log.messages(), c.warnings);
  }
}

// Within one group, one size may be left open, since it follows from the group's size and the
// other letters. Two open sizes in the same group cannot be recovered from their product.
TEST(CheckSymbolDynValid, CountsLettersWithoutAnIntegerSize) {
  const std::string refusal = "Symbol 'hw' with more than one unsign character is invalid.";
  struct Case {
    SymbolList symbol;
    CharAssign ca;
    std::string error;
  };
  // A letter missing from the table counts as open, just like one with a name. A text made of
  // digits counts as known: with h="1" and w="S" there is one open letter. Open letters in
  // different groups are not added up, so 'a' and 'b' may both be open as groups of their own.
  const Case cases[] = {
      {{"n", "hw"}, sizes({{"h", "S/4"}, {"w", 4}}), ""},
      {{"n", "hw"}, sizes({{"h", "S"}, {"w", "T"}}), refusal},
      {{"n", "hw"}, {}, refusal},
      {{"hw"}, sizes({{"h", "1"}, {"w", "S"}}), ""},
      {{"a", "1", "b"}, sizes({{"a", "S"}}), ""},
      // The first failing group is reported.
      {{"hw", "ab"}, {}, refusal},
  };
  for (const Case& c : cases) {
    // The group list serves as the trace, as the cases carry no names.
    SCOPED_TRACE(repr(c.symbol));
    if (c.error.empty())
      EXPECT_EQ(check_symbol_dyn_valid(c.symbol, c.ca), 0);
    else
      EXPECT_EQ(error_of([&] { check_symbol_dyn_valid(c.symbol, c.ca); }), c.error);
  }
}

TEST(GetTransfromOpParams, RecordsOfBothDirections) {
  // Each record as shape_1, shape_1_mapping, perm, shape_2, shape_2_mapping, final_shape.
  struct Case {
    // `base` is the layout the operators start from and `fresh` the one they produce; the editor
    // calls this once in each direction for a tensor.
    SymbolList base, fresh;
    CharAssign ca;
    // Permits a split whose letters have more than one size known only at run time; without it the
    // same record is refused as an invalid reshape.
    bool allow = false;
    // In a mapping the key lists axes of the layout before the reshape and the value lists
    // positions after it, so '0,1': '0' is a merge and '1': '1,2' a split. An empty shape or
    // permutation means that step is not needed.
    std::string record;  // or the error
  };
  // The letter sizes are distinct within each numeric table, so a swapped axis shows in the
  // expected shape.
  const CharAssign abcd = sizes({{"a", 1}, {"b", 3}, {"c", 4}, {"d", 5}});
  const CharAssign af = sizes({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}});
  // Named sizes alternate with fixed ones, so every two-letter group of the case below has one
  // open letter.
  const CharAssign af_open = sizes({{"a", "A"}, {"b", 2}, {"c", "C"}, {"d", 4}, {"e", "E"}, {"f", 6}});
  // With abcd as 1, 3, 4, 5 the layout 'd,acb,1' needs the permutation [3, 0, 2, 1], giving [5, 1,
  // 4, 3]; merging acb gives 12, hence [5, 12, 1]. The added unit axis has no mapping entry, as no
  // source axis makes it. Open sizes are written in the letters of the base group: splitting bc
  // with b=2 gives 'bc/2'. A unit axis in the base is dropped before the transpose but still
  // counts in the key numbers, so '1,a,b' maps from '1' and '2'. A permutation that skips or
  // repeats an axis is refused, such as [0, 1, 2, 4] when d is left out.
  const std::vector<Case> cases = {
      {{"a", "b", "c"},
       {"a", "b", "1", "c"},
       sizes({{"a", 2}, {"b", 3}, {"c", 4}}),
       false,
       "[] {} [] [2, 3, 1, 4] {'0': '0', '1': '1', '2': '3'} [2, 3, 1, 4]"},
      {{"a", "b", "1", "c"},
       {"a", "b", "c"},
       sizes({{"a", 2}, {"b", 3}, {"c", 4}}),
       false,
       "[2, 3, 4] {'0': '0', '1': '1', '3': '2'} [] [] {} [2, 3, 4]"},
      {{"a", "b", "c"},
       {"a", "1", "b", "c"},
       sizes({{"a", 2}, {"b", 3}, {"c", "C"}}),
       false,
       "[] {} [] [2, 1, 3, 'c'] {'0': '0', '1': '2', '2': '3'} [2, 1, 3, 'c']"},
      {{"a", "b", "c", "d", "e"},
       {"ab", "c", "d", "e"},
       sizes({{"a", 1}, {"b", 3}, {"c", 4}, {"d", 5}, {"e", 6}}),
       false,
       "[] {} [] [3, 4, 5, 6] {'0,1': '0', '2': '1', '3': '2', '4': '3'} [3, 4, 5, 6]"},
      {{"a", "b", "c", "d", "e"},
       {"a", "bce", "1", "1"},
       sizes({{"a", 1}, {"b", 3}, {"c", 4}, {"d", 5}, {"e", 6}}),
       false,
       "Infer transpose failed, invalid permute '[0, 1, 2, 4]'."},
      {{"a", "b", "c", "d"}, {"a", "d", "b", "c"}, abcd, false, "[] {} [0, 3, 1, 2] [] {} [1, 5, 3, 4]"},
      {{"a", "b", "c", "d"},
       {"ad", "c", "b"},
       abcd,
       false,
       "[] {} [0, 3, 2, 1] [5, 4, 3] {'0,1': '0', '2': '1', '3': '2'} [5, 4, 3]"},
      {{"a", "b", "c", "d"},
       {"d", "acb", "1"},
       abcd,
       false,
       "[] {} [3, 0, 2, 1] [5, 12, 1] {'0': '0', '1,2,3': '1'} [5, 12, 1]"},
      {{"a", "bc", "de", "f"},
       {"ab", "fe", "dc", "1"},
       af,
       false,
       "[1, 2, 3, 4, 5, 6] {'0': '0', '1': '1,2', '2': '3,4', '3': '5'} [0, 1, 5, 4, 3, 2] [2, 30, 12, 1] "
       "{'0,1': '0', '2,3': '1', '4,5': '2'} [2, 30, 12, 1]"},
      {{"a", "bc", "de", "f"},
       {"ab", "fe", "dc", "1"},
       af_open,
       false,
       "['a', 2, 'bc/2', 4, 'de/4', 6] {'0': '0', '1': '1,2', '2': '3,4', '3': '5'} [0, 1, 5, 4, 3, 2] "
       "['ab', 'fe', 'dc', 1] {'0,1': '0', '2,3': '1', '4,5': '2'} ['ab', 'fe', 'dc', 1]"},
      {{"ab", "fe", "dc", "1"},
       {"a", "bc", "de", "f"},
       af_open,
       false,
       "['ab/2', 2, 6, 'fe/6', 4, 'dc/4'] {'0': '0,1', '1': '2,3', '2': '4,5'} [0, 1, 5, 4, 3, 2] "
       "['a', 'bc', 'de', 6] {'0': '0', '1,2': '1', '3,4': '2', '5': '3'} ['a', 'bc', 'de', 6]"},
      {{"a", "bc"},
       {"a", "b", "c"},
       sizes({{"a", 2}, {"b", "B"}, {"c", "C"}}),
       false,
       "Infer reshape failed, invalid shape 'bc'."},
      {{"a", "bc"},
       {"a", "b", "c"},
       sizes({{"a", 2}, {"b", "B"}, {"c", "C"}}),
       true,
       "[2, 'b', 'c'] {'0': '0', '1': '1,2'} [] [] {} [2, 'b', 'c']"},
      {{"a", "bc"},
       {"b", "c", "a"},
       sizes({{"a", 2}, {"b", 1}, {"c", "C"}}),
       false,
       "[2, 1, 'c'] {'0': '0', '1': '1,2'} [1, 2, 0] [] {} [1, 'c', 2]"},
      {{"a", "b", "c"},
       {"ab", "c"},
       sizes({{"b", 3}, {"c", 4}}),
       false,
       "[] {} [] [3, 4] {'0,1': '0', '2': '1'} [3, 4]"},
      {{"a", "b", "c"},
       {"a", "c", "c"},
       sizes({{"a", 1}, {"b", 2}, {"c", 3}}),
       false,
       "Infer transpose failed, invalid permute '[0, 2, 2]'."},
      {{"1", "a", "b"},
       {"b", "a"},
       sizes({{"a", 2}, {"b", 3}}),
       false,
       "[2, 3] {'1': '0', '2': '1'} [1, 0] [] {} [3, 2]"},
      {{"a", "b"}, {"b", "a"}, sizes({{"a", "A"}, {"b", "B"}}), false, "[] {} [1, 0] [] {} ['b', 'a']"},
      {{"a", "b"}, {"a", "b"}, sizes({{"a", 2}, {"b", 3}}), false, "[] {} [] [] {} [2, 3]"},
      // Lookups that fail, and a unit dimension inside a merged group.
      {{"a", "b"}, {"b", "a"}, sizes({{"a", 2}}), false, "The size of symbol 'b' in 'b' is unknown."},
      {{"a", "bc"}, {"a", "b", "c"}, sizes({{"a", 2}}), false, "The size of symbol 'c' in 'bc' is unknown."},
      {{"a", "b"},
       {"a", "c"},
       sizes({{"a", 2}, {"b", 3}, {"c", 3}}),
       false,
       "Symbol 'c' of the new layout ['a', 'c'] does not exist in the base layout ['a', 'b']."},
      {{"a", "b"},
       {"a1b"},
       sizes({{"a", 2}, {"b", 3}}),
       false,
       "Symbol 'a1b' mixes '1' with other characters; write a unit dimension as a group of its own."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(repr(c.base) + " -> " + repr(c.fresh));
    std::string got;
    // Record and error text share one variable, so a case that should fail but returns a record
    // shows that record in the failure. Other exception types are not caught and fail the test.
    try {
      got = test::params_text(get_transfrom_op_params(c.base, c.fresh, c.ca, c.allow));
    } catch (const ValueError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.record);
  }
}

}  // namespace
}  // namespace vexa::onnx_patcher
