/*
 * Checks a dimension that is a fixed number, a symbolic name or None: how it is built from
 * literals, compared, printed and read through the std::variant functions, and which reads throw.
 */
#include "support/dim.h"

#include <gtest/gtest.h>

#include "../common/error_of.h"

namespace vexa {
namespace {

using test_common::error_of;

TEST(Dim, TakesLiteralsAndComparesWithThem) {
  const DimList shape{1, 3, "N", std::nullopt, int64_t{1} << 40, size_t{7}};
  EXPECT_TRUE(shape[0] == 1);
  EXPECT_TRUE(shape[1] != 1);
  EXPECT_TRUE(shape[2] == "N");
  EXPECT_TRUE(shape[3].is_none());
  EXPECT_EQ(shape[4].value(), int64_t{1} << 40);
  EXPECT_EQ(shape[5], 7);
  EXPECT_EQ(dims_str(shape), "[1, 3, 'N', None, 1099511627776, 7]");
  // The 'N' and None entries hold no number, so this is false.
  EXPECT_FALSE(all_values(shape));
  EXPECT_TRUE(all_values(DimList{2, 3}));
  EXPECT_EQ(DimList({2, 3}), DimList({2, 3}));
  // The number 3 and the symbol '3' differ in kind, so the same digit does not make them equal.
  EXPECT_NE(Dim(3), Dim("3"));
  EXPECT_EQ(Dim(std::optional<int64_t>{}), Dim());
}

TEST(Dim, ReadsAsItsVariant) {
  const Dim d = 5, s = "batch";
  // get_if gives null for another alternative, so this must end the test before the dereference
  // below.
  ASSERT_NE(std::get_if<int64_t>(&d), nullptr);
  EXPECT_EQ(*std::get_if<int64_t>(&d), 5);
  EXPECT_TRUE(std::holds_alternative<std::string>(s));
  EXPECT_EQ(std::visit([](const auto& v) { return sizeof(v) > 0; }, d), true);
  EXPECT_EQ(d.as_int(), 5);
  EXPECT_EQ(s.as_int(), std::nullopt);
  EXPECT_EQ(s.value_or(-1), -1);
  EXPECT_EQ(s.symbol(), "batch");
}

TEST(Dim, ReadingTheWrongKindIsAnError) {
  EXPECT_EQ(error_of([] { (void)Dim("N").value(); }), "The dimension 'N' has no fixed size!");
  EXPECT_EQ(error_of([] { (void)Dim().value(); }), "The dimension None has no fixed size!");
  EXPECT_EQ(error_of([] { (void)Dim(2).symbol(); }), "The dimension 2 is no symbolic name!");
}

}  // namespace
}  // namespace vexa
