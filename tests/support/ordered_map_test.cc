#include "support/ordered_map.h"

#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vexa {
namespace {

using Keys = std::vector<std::string>;

TEST(OrderedMap, KeepsInsertionOrderThroughEdits) {
  OrderedMap<std::string, int> m{{"c", 1}, {"a", 2}};
  m["b"] = 3;
  m.insert_or_assign("a", 20);  // present: value replaced in place
  m.emplace("c", 99);           // present: not replaced
  m.try_emplace("d", 4);
  EXPECT_EQ(m.keys(), (Keys{"c", "a", "b", "d"}));
  EXPECT_EQ(m.at("a"), 20);
  EXPECT_EQ(m.at("c"), 1);

  EXPECT_EQ(m.erase("a"), 1u);
  EXPECT_EQ(m.erase("zz"), 0u);
  EXPECT_EQ(m.keys(), (Keys{"c", "b", "d"}));
  m["a"] = 5;  // a key inserted again goes to the end
  EXPECT_EQ(m.keys(), (Keys{"c", "b", "d", "a"}));
  auto it = m.erase(m.find("b"));
  EXPECT_EQ(it->first, "d");

  Keys seen;
  for (const auto& [k, v] : m) seen.push_back(k + std::to_string(v));
  EXPECT_EQ(seen, (Keys{"c1", "d4", "a5"}));
  EXPECT_TRUE(m.contains("d"));
  EXPECT_EQ(m.count("b"), 0u);
  EXPECT_EQ(m.find("b"), m.end());
}

TEST(OrderedMap, CopiesAreIndependentAndMovesKeepLookups) {
  OrderedMap<std::string, int> m{{"x", 1}, {"y", 2}};
  OrderedMap<std::string, int> c = m;
  c["x"] = 10;
  c.erase("y");
  EXPECT_EQ(m.at("x"), 1);
  EXPECT_EQ(m.size(), 2u);
  OrderedMap<std::string, int> moved = std::move(m);
  EXPECT_EQ(moved.at("y"), 2);
  moved = c;
  EXPECT_EQ(moved.keys(), Keys{"x"});
  EXPECT_EQ(moved.at("x"), 10);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_FALSE(moved.contains("x"));
}

TEST(OrderedMap, EqualityIgnoresOrderAndAtNamesTheKey) {
  OrderedMap<std::string, int> a{{"p", 1}, {"q", 2}}, b{{"q", 2}, {"p", 1}}, c{{"p", 1}};
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  try {
    a.at("it's");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "key \"it's\" not found");
  }
  OrderedMap<int64_t, std::string> ints{{7, "x"}};
  EXPECT_THROW(ints.at(8), ValueError);
  try {
    ints.at(8);
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "key 8 not found");
  }
}

// Many keys erased and put back in a mixed order: every lookup agrees with a reference map
// (the erase moves later entries of a probe run back into the gap), order stays insertion
// order, and text lookups need no key of the map's type.
TEST(OrderedMap, LookupsSurviveHeavyEraseAndReinsert) {
  OrderedMap<std::string, int> m;
  std::map<std::string, int> ref;
  Keys order;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 2000; ++i) {
      const std::string k = "k" + std::to_string((i * 7919 + round * 13) % 2500);
      if ((i + round) % 3 == 0 && ref.count(k)) {
        EXPECT_EQ(m.erase(k), 1u);
        ref.erase(k);
        std::erase(order, k);
      } else if (!ref.count(k)) {
        m[k] = i;
        ref[k] = i;
        order.push_back(k);
      }
    }
  ASSERT_EQ(m.size(), ref.size());
  EXPECT_EQ(m.keys(), order);
  for (int i = 0; i < 2500; ++i) {
    const std::string k = "k" + std::to_string(i);
    const std::string_view view(k);
    auto it = m.find(view);
    ASSERT_EQ(it != m.end(), ref.count(k) > 0);
    if (it != m.end()) {
      EXPECT_EQ(it->second, ref.at(k));
    }
    EXPECT_EQ(m.contains(view), m.contains(k));
  }
  EXPECT_TRUE(m.contains(order.front().c_str()));
  const OrderedMap<std::string, int> copy = m;
  for (const auto& [k, v] : ref) EXPECT_EQ(copy.at(k), v);
}

}  // namespace
}  // namespace vexa
