// Node insertion, removal and relinking; swap-up flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <random>
#include <unordered_set>

#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// Every producer and consumer link points at a node of the node list.
void expect_links_valid(IRGraph& ir) {
  std::unordered_set<const onnx::NodeProto*> live;
  for (auto& n : ir.node()) live.insert(&n);
  for (const auto& [name, op] : ir.operands) {
    if (op.input) {
      EXPECT_TRUE(live.count(op.input)) << "producer of " << name;
    }
    for (const auto* c : op.outputs) EXPECT_TRUE(live.count(c)) << "consumer of " << name;
  }
}

// n0 = Relu(x) -> t0, n_i = Relu(t_{i-1}) -> t_i; n4 and n7 also read u, which nothing makes.
onnx::ModelProto chain8() {
  ModelBuilder b;
  b.input("x", {{2}});
  b.node("Relu", {"x"}, {"t0"}, "n0");
  for (int i = 1; i < 8; ++i) {
    const std::string prev = "t" + std::to_string(i - 1), out = "t" + std::to_string(i);
    if (i == 4 || i == 7)
      b.node("Add", {prev, "u"}, {out}, "n" + std::to_string(i));
    else
      b.node("Relu", {prev}, {out}, "n" + std::to_string(i));
  }
  return b.output("t7").build();
}

TEST(NodeEdits, InsertionPlacesByProducersThenConsumers) {
  struct Case {
    const char* name;
    std::vector<onnx::NodeProto> batch;
    int64_t result;
    std::vector<int64_t> positions;  // of the batch's nodes afterwards
  };
  const std::vector<Case> cases = {
      {"after the last producer", {make_node("Add", {"t2", "t5"}, {"q"}, "Q")}, 6, {6}},
      {"before the first consumer", {make_node("Constant", {}, {"u"}, "U")}, 4, {4}},
      {"neither: at the front", {make_node("Relu", {"zz"}, {"rr"}, "R")}, 0, {0}},
      {"two readers of one producer",
       {make_node("Relu", {"t0"}, {"xo"}, "X"), make_node("Neg", {"t0"}, {"yo"}, "Y")},
       2,
       {2, 1}},
      {"empty batch", {}, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(chain8());
    onnx::NodeProto* n5 = find_node(ir, "n5");
    EXPECT_EQ(ir.insert_nodes(c.batch), c.result);
    for (size_t i = 0; i < c.batch.size(); ++i) {
      onnx::NodeProto* stored = find_node(ir, c.batch[i].name());
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(ir.index(*stored), c.positions[i]);
      for (const auto& out : stored->output()) EXPECT_EQ(ir.operands.at(out).input, stored);
    }
    EXPECT_EQ(find_node(ir, "n5"), n5);  // other handles survive
    expect_links_valid(ir);
    ir.rebuild();
    expect_links_valid(ir);
    EXPECT_EQ(find_node(ir, "n5"), n5);
  }
}

TEST(NodeEdits, InsertedNodeIsLinked) {
  IRGraph ir(chain8());
  onnx::NodeProto* u = ir.insert_node(4, make_node("Constant", {}, {"u"}, "U"));
  EXPECT_EQ(ir.index(*u), 4);
  EXPECT_EQ(ir.operands.at("u").input, u);
  EXPECT_EQ(ir.next_nodes("u").size(), 2u);
  // Reading one tensor twice adds the node once to an existing record.
  onnx::NodeProto* d = ir.insert_node(1, make_node("Add", {"t0", "t0"}, {"d"}, "D"));
  EXPECT_EQ(std::count(ir.operands.at("t0").outputs.begin(), ir.operands.at("t0").outputs.end(), d), 1);
  EXPECT_THROW(ir.insert_node(100, make_node("Relu", {"x"}, {"o"}, "late")), ValueError);
}

TEST(NodeEdits, RemovalResult) {
  struct Case {
    const char* name;
    std::vector<std::string> removed;
    int64_t result;
  };
  const std::vector<Case> cases = {
      {"a run in the middle", {"n3", "n4", "n5"}, 2},
      {"the first node", {"n0"}, -1},
      {"two apart", {"n1", "n5"}, 3},
      {"nothing", {}, -1},
      {"one node listed twice", {"n3", "n3"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(chain8());
    std::vector<onnx::NodeProto*> batch;
    for (const auto& name : c.removed) batch.push_back(find_node(ir, name));
    EXPECT_EQ(ir.remove_nodes(batch), c.result);
    for (const auto& name : c.removed) EXPECT_EQ(find_node(ir, name), nullptr);
    expect_links_valid(ir);
  }
}

TEST(NodeEdits, ABatchWithAStrangerRemovesTheNodesBeforeIt) {
  IRGraph ir(chain8());
  const onnx::NodeProto stranger = make_node("Relu", {"nowhere"}, {"none"}, "stranger");
  EXPECT_THROW(ir.remove_nodes({find_node(ir, "n2"), find_node(ir, "n4"), const_cast<onnx::NodeProto*>(&stranger)}),
               ValueError);
  EXPECT_EQ(find_node(ir, "n2"), nullptr);
  EXPECT_EQ(find_node(ir, "n4"), nullptr);
  EXPECT_EQ(ir.node().size(), 6);
  for (int i = 0; i < ir.node().size(); ++i) EXPECT_EQ(ir.index(ir.node().Get(i)), i);
  expect_links_valid(ir);
}

TEST(NodeEdits, ACopyAheadOfItsNodeInABatchRemovesItOnce) {
  IRGraph ir(chain8());
  onnx::NodeProto copy = *find_node(ir, "n3");
  EXPECT_EQ(ir.remove_nodes({&copy, find_node(ir, "n3")}), 3 - 2);
  EXPECT_EQ(find_node(ir, "n3"), nullptr);
  EXPECT_EQ(ir.node().size(), 7);
  expect_links_valid(ir);
}

// x -> n0 -> ... -> n39, every fourth node also reading the shared w.
onnx::ModelProto chain40() {
  ModelBuilder b;
  b.input("x", {{2}}).init("w", iota({2}));
  std::string prev = "x";
  for (int i = 0; i < 40; ++i) {
    const std::string out = "t" + std::to_string(i);
    if (i % 4 == 3)
      b.node("Add", {prev, "w"}, {out}, "n" + std::to_string(i));
    else
      b.node("Relu", {prev}, {out}, "n" + std::to_string(i));
    prev = out;
  }
  return b.output(prev).build();
}

// `batched` (one remove_nodes call) is as `single` (one remove_node per node).
void expect_as_removed_one_at_a_time(IRGraph& batched, IRGraph& single) {
  ASSERT_EQ(node_names(batched.node()), node_names(single.node()));
  for (int i = 0; i < batched.node().size(); ++i) EXPECT_EQ(batched.index(batched.node().Get(i)), i);
  expect_links_valid(batched);
  for (const auto& [name, op] : single.operands) {
    SCOPED_TRACE(name);
    const Operand& got = batched.operands.at(name);
    EXPECT_EQ(got.input ? got.input->name() : "", op.input ? op.input->name() : "");
    std::vector<std::string> want_readers = reader_names(op), got_readers = reader_names(got);
    std::sort(want_readers.begin(), want_readers.end());
    std::sort(got_readers.begin(), got_readers.end());
    EXPECT_EQ(got_readers, want_readers);
  }
  EXPECT_EQ(batched.const_readers("w"), single.const_readers("w"));
}

TEST(NodeEdits, ALargeBatchIsRemovedAsOneNodeAtATimeWould) {
  const std::vector<std::string> names = {"n2",  "n3",  "n4",  "n5",  "n7",  "n8",  "n11", "n12", "n13",
                                          "n16", "n20", "n21", "n22", "n23", "n27", "n30", "n31", "n35"};
  IRGraph batched(chain40()), single(chain40());
  std::vector<onnx::NodeProto*> batch;
  const onnx::NodeProto copy = *find_node(batched, "n12");
  for (const auto& name : names) {
    if (name == "n12") batch.push_back(const_cast<onnx::NodeProto*>(&copy));  // an equal copy first: removed once
    batch.push_back(find_node(batched, name));
  }
  batch.push_back(find_node(batched, "n5"));  // listed twice: removed once
  EXPECT_EQ(batched.remove_nodes(batch), 35 - 20);
  for (const auto& name : names) single.remove_node(*find_node(single, name));
  expect_as_removed_one_at_a_time(batched, single);
  EXPECT_EQ(batched.const_readers("w"), 3);  // n15, n19 and n39 remain
}

// Batches small and large, in any order, with entries listed twice and equal copies ahead of
// their nodes.
TEST(NodeEdits, RandomBatchesAreRemovedAsOneNodeAtATimeWould) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    IRGraph batched(chain40()), single(chain40());
    std::vector<int> picked(40);
    std::iota(picked.begin(), picked.end(), 0);
    std::shuffle(picked.begin(), picked.end(), rng);
    picked.resize(1 + rng() % 30);
    std::vector<onnx::NodeProto*> batch;
    for (int i : picked) batch.push_back(find_node(batched, "n" + std::to_string(i)));
    // Some nodes listed again anywhere after them, and equal copies anywhere before them.
    std::deque<onnx::NodeProto> copies;
    for (int i : picked) {
      onnx::NodeProto* n = find_node(batched, "n" + std::to_string(i));
      auto at = [&] { return static_cast<size_t>(std::find(batch.begin(), batch.end(), n) - batch.begin()); };
      if (rng() % 4 == 0) {
        const size_t after = at() + 1;
        batch.insert(batch.begin() + static_cast<std::ptrdiff_t>(after + rng() % (batch.size() - after + 1)), n);
      }
      if (rng() % 4 == 0)
        batch.insert(batch.begin() + static_cast<std::ptrdiff_t>(rng() % (at() + 1)), &copies.emplace_back(*n));
    }
    const int64_t last = *std::max_element(picked.begin(), picked.end());  // chain position = number
    EXPECT_EQ(batched.remove_nodes(batch), last - static_cast<int64_t>(batch.size()));
    for (int i : picked) single.remove_node(*find_node(single, "n" + std::to_string(i)));
    expect_as_removed_one_at_a_time(batched, single);
  }
}

TEST(NodeEdits, BypassAndRebuildLeaveNoDanglingEntries) {
  IRGraph ir(chain8());
  onnx::NodeProto* n4 = find_node(ir, "n4");
  onnx::NodeProto* n5 = find_node(ir, "n5");
  onnx::NodeProto* n6 = find_node(ir, "n6");
  // Drop n5: n6 reads t4 directly.
  ir.set_input(*n6, 0, "t4");
  ir.remove_node(*n5);
  const auto& readers = ir.operands.at("t4").outputs;
  EXPECT_NE(std::find(readers.begin(), readers.end(), n6), readers.end());
  EXPECT_EQ(ir.operands.at("t5").input, nullptr);
  expect_links_valid(ir);
  // Renamed outputs of a removed node leave no link either.
  ir.set_output(*n4, 0, "t4b");
  ir.remove_node(*n4);
  expect_links_valid(ir);
  ir.rebuild();
  expect_links_valid(ir);
  EXPECT_FALSE(ir.operands.contains("t5"));
  EXPECT_EQ(ir.node().size(), 6);
}

TEST(NodeEdits, BadEditsNameTheNode) {
  IRGraph ir(chain8());
  onnx::NodeProto* n2 = find_node(ir, "n2");
  struct Case {
    const char* name;
    std::function<void()> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"input index beyond the node", [&] { ir.set_input(*n2, 3, "x"); },
       "Relu('n2') has 1 inputs: input 3 is out of range!"},
      {"output index below zero", [&] { ir.set_output(*n2, -1, "x"); }, "Relu('n2') has 1 outputs"},
      {"node not in the graph", [&] { ir.remove_node(make_node("Relu", {"a"}, {"b"}, "ghost")); },
       "Can't remove Relu('ghost'): it is not in the graph!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.edit();
      FAIL() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(n2->input(0), "t1");
}

constexpr std::string_view kSwapOps[] = {"Reshape", "Transpose", "Concat", "Add", "Sub", "Mul", "Div", "Relu"};

// Each graph twice: right after the rebuild (the records come from the index's links) and
// after an edit call that changes nothing (looked up by name); both give the same list.
TEST(SwapUp, ChainsBelowAForkUnlessCancelled) {
  struct Case {
    const char* name;
    std::vector<onnx::NodeProto> nodes;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"transpose below a fork stays listed",
       {make_node("Conv", {"x", "w"}, {"a"}, "A"), make_node("Transpose", {"a"}, {"t"}, "T"),
        make_node("Conv", {"a", "w"}, {"c1"}, "C1"), make_node("Conv", {"t", "w"}, {"c2"}, "C2")},
       {"T"}},
      {"an add of two inputs cancels the chain",
       {make_node("Conv", {"x", "w"}, {"a"}, "A"), make_node("Transpose", {"a"}, {"t"}, "T"),
        make_node("Conv", {"a", "w"}, {"c1"}, "C1"), make_node("Add", {"t", "c1"}, {"s"}, "S")},
       {}},
      {"an add reading one value twice keeps the chain",
       {make_node("Conv", {"x", "w"}, {"a"}, "A"), make_node("Transpose", {"a"}, {"t"}, "T"),
        make_node("Conv", {"a", "w"}, {"c1"}, "C1"), make_node("Add", {"t", "t"}, {"s"}, "S")},
       {"T"}},
      {"a graph input fork is never flagged",
       {make_node("Transpose", {"x"}, {"t"}, "T"), make_node("Conv", {"x", "w"}, {"c1"}, "C1"),
        make_node("Conv", {"t", "w"}, {"c2"}, "C2")},
       {}},
      {"an add with a constant is listed",
       {make_node("Conv", {"x", "w"}, {"a"}, "A"), make_node("Add", {"a", "w"}, {"s"}, "S"),
        make_node("Conv", {"a", "w"}, {"c1"}, "C1"), make_node("Relu", {"s"}, {"r"}, "R")},
       {"S", "R"}},
      // The record of an empty name exists once a node writes one: a read of it counts.
      {"an empty input reads the record of an empty output",
       {make_node("Conv", {"x", "w"}, {"a"}, "A"), make_node("Dropout", {"a"}, {"p", ""}, "P"),
        make_node("Conv", {"p", "w"}, {"c1"}, "C1"), make_node("Conv", {"p", "w"}, {"c2"}, "C2"),
        make_node("Relu", {""}, {"r"}, "R")},
       {"R"}},
      {"a chain without a fork lists nothing",
       {make_node("Conv", {"x", "w"}, {"a"}, "A"), make_node("Transpose", {"a"}, {"t"}, "T"),
        make_node("Relu", {"t"}, {"r"}, "R")},
       {}},
      // Each output has one reader, but the node's outputs have two.
      {"two outputs read by two nodes are a fork",
       {make_node("Conv", {"x", "w"}, {"a"}, "A"), make_node("Dropout", {"a"}, {"p", "m"}, "D"),
        make_node("Transpose", {"p"}, {"t"}, "T"), make_node("Not", {"m"}, {"nm"}, "N")},
       {"T"}},
      // t's record names T2 as its producer; T1 writes t as well and leaves with it.
      {"a value written twice cancels both writers",
       {make_node("Conv", {"x", "w"}, {"a"}, "A"), make_node("Transpose", {"a"}, {"t"}, "T1"),
        make_node("Transpose", {"a"}, {"t"}, "T2"), make_node("Conv", {"a", "w"}, {"c1"}, "C1"),
        make_node("Add", {"t", "c1"}, {"s"}, "S")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input("x", {{1, 1, 2, 2}}).init("w", iota({1, 1, 1, 1}));
    for (const auto& n : c.nodes) *b.graph().add_node() = n;
    for (const auto& n : c.nodes)
      for (const auto& out : n.output())
        if (!out.empty()) b.output(out);
    for (bool edited : {false, true}) {
      SCOPED_TRACE(edited ? "after an edit call" : "after the rebuild");
      IRGraph ir(b.build());
      onnx::NodeProto& first = *ir.node().Mutable(0);
      if (edited) ir.set_input(first, 0, first.input(0));
      ir.update_swap_up(kSwapOps);
      EXPECT_EQ(ir.node_swap_up, c.listed);
    }
  }
}

// An edit call since the rebuild: the flags follow the node's names, not the links the
// rebuild made (S now reads a, so t stays flagged and T listed).
TEST(SwapUp, AfterAnEditTheNamesCount) {
  ModelBuilder b;
  b.input("x", {{1, 1, 2, 2}}).init("w", iota({1, 1, 1, 1}));
  b.node("Conv", {"x", "w"}, {"a"}, "A").node("Transpose", {"a"}, {"t"}, "T");
  b.node("Conv", {"a", "w"}, {"c1"}, "C1").node("Add", {"t", "c1"}, {"s"}, "S");
  IRGraph ir(b.output("s").build());
  ir.update_swap_up(kSwapOps);
  EXPECT_TRUE(ir.node_swap_up.empty());
  ir.set_input(*ir.node().Mutable(3), 0, "a");
  ir.update_swap_up(kSwapOps);
  EXPECT_EQ(ir.node_swap_up, (std::vector<std::string>{"T"}));
}

// The flags stay on the records between two calls: a fork gone since the last one still
// counts through the flag it left.
TEST(SwapUp, FlagsOfAnEarlierCallCount) {
  ModelBuilder b;
  b.input("x", {{1, 1, 2, 2}}).init("w", iota({1, 1, 1, 1}));
  b.node("Conv", {"x", "w"}, {"a"}, "A").node("Transpose", {"a"}, {"t"}, "T");
  b.node("Conv", {"a", "w"}, {"c1"}, "C1");
  IRGraph ir(b.output("t").output("c1").build());
  ir.update_swap_up(kSwapOps);
  EXPECT_EQ(ir.node_swap_up, (std::vector<std::string>{"T"}));
  ir.remove_node(*ir.node().Mutable(2));
  ir.update_swap_up(kSwapOps);
  EXPECT_EQ(ir.node_swap_up, (std::vector<std::string>{"T"}));
  EXPECT_EQ(ir.operands.at("a").swap_up, 1);
}

TEST(SwapUp, RulesAddNamesOnce) {
  IRGraph ir(chain8());
  ir.set_swap_up({"a", "b", "a"});
  ir.set_swap_up({"b"});
  EXPECT_EQ(ir.node_swap_up, (std::vector<std::string>{"a", "b"}));
  ir.update_swap_up(std::vector<std::string>{"Relu"});
  EXPECT_TRUE(ir.node_swap_up.empty());
}

// A reader list against a plain vector under the same edits: long (position table, holes
// closed as drops pile up), short (searched) and held in place, with a node read twice and
// nodes replaced. Order, counts, indexing, copies and moves must agree at every step.
TEST(NodeEdits, ReaderListKeepsOrderThroughDrops) {
  std::vector<onnx::NodeProto> pool(60);
  for (size_t length : {size_t{1}, size_t{6}, size_t{60}}) {
    ReaderList list;
    std::vector<onnx::NodeProto*> want;
    auto add = [&](onnx::NodeProto* n) {
      list.push_back(n);
      want.push_back(n);
    };
    auto drop = [&](onnx::NodeProto* n) {
      auto it = std::find(want.begin(), want.end(), n);
      EXPECT_EQ(list.drop(n), it != want.end());
      if (it != want.end()) want.erase(it);
    };
    auto agree = [&] {
      ASSERT_EQ(list.size(), want.size());
      EXPECT_EQ(std::vector<onnx::NodeProto*>(list.begin(), list.end()), want);
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(list[i], want[i]);
      ReaderList copy = list;
      EXPECT_EQ(std::vector<onnx::NodeProto*>(copy.begin(), copy.end()), want);
      ReaderList moved = std::move(copy);
      EXPECT_EQ(std::vector<onnx::NodeProto*>(moved.begin(), moved.end()), want);
      copy = std::move(moved);
      EXPECT_EQ(std::vector<onnx::NodeProto*>(copy.begin(), copy.end()), want);
    };
    for (size_t i = 0; i < length; ++i) add(&pool[i]);
    add(&pool[1]);  // read at two input positions
    agree();
    for (size_t i = 0; i < length; i += 3) drop(&pool[i]);
    drop(&pool[1]);
    drop(&pool[0]);  // no longer listed
    agree();
    list.replace(&pool[1], &pool[2]);
    std::replace(want.begin(), want.end(), &pool[1], &pool[2]);
    agree();
    EXPECT_EQ(list.drop_all(&pool[2]), static_cast<size_t>(std::count(want.begin(), want.end(), &pool[2])));
    std::erase(want, &pool[2]);
    for (size_t i = 0; i < length; i += 2) drop(&pool[i]);
    add(&pool[0]);
    agree();
    while (!want.empty()) drop(want.back());
    agree();
    EXPECT_TRUE(list.empty());
  }
}

// A node read at thousands of inputs of one value (a Concat of one tensor) is listed as often:
// dropping its entries one at a time, all at once, or replacing them keeps the others in order.
TEST(NodeEdits, AReaderListedManyTimesIsDroppedAndReplacedInOrder) {
  std::vector<onnx::NodeProto> pool(4);
  onnx::NodeProto *a = &pool[0], *b = &pool[1], *c = &pool[2], *d = &pool[3];
  ReaderList list;
  std::vector<onnx::NodeProto*> want;
  for (int i = 0; i < 300; ++i)
    for (onnx::NodeProto* n : {a, a, i % 3 ? b : c}) {
      list.push_back(n);
      want.push_back(n);
    }
  auto agree = [&] {
    ASSERT_EQ(list.size(), want.size());
    EXPECT_EQ(std::vector<onnx::NodeProto*>(list.begin(), list.end()), want);
  };
  for (int k = 0; k < 450; ++k) {  // the first entries of a, past the point where their places are compacted
    EXPECT_TRUE(list.drop(a));
    want.erase(std::find(want.begin(), want.end(), a));
    if (k % 50 == 0) agree();
  }
  agree();
  list.replace(a, b);
  std::replace(want.begin(), want.end(), a, b);
  agree();
  EXPECT_EQ(list.drop_all(c), 100u);
  std::erase(want, c);
  agree();
  list.push_back(d);
  want.push_back(d);
  EXPECT_TRUE(list.drop(b));
  want.erase(std::find(want.begin(), want.end(), b));
  agree();
  EXPECT_EQ(list.drop_all(b), want.size() - 1);
  EXPECT_EQ(std::vector<onnx::NodeProto*>(list.begin(), list.end()), std::vector<onnx::NodeProto*>{d});
  EXPECT_EQ(list.drop_all(a), 0u);
}

// Removals and insertions in turn keep taking the same message (the list's cleared
// element), so edits do not grow the graph's memory; the links stay right.
TEST(NodeMemory, InsertionsTakeTheMessagesOfRemovedNodes) {
  IRGraph ir(chain8());
  std::unordered_set<const onnx::NodeProto*> stored;
  for (int round = 0; round < 20; ++round) {
    const onnx::NodeProto copy = *find_node(ir, "n5");
    if (round % 2)
      ir.remove_nodes({find_node(ir, "n5")});
    else
      ir.remove_node(*find_node(ir, "n5"));
    stored.insert(ir.insert_node(5, copy));
  }
  EXPECT_EQ(stored.size(), 1u);
  ASSERT_EQ(ir.node().size(), 8);
  EXPECT_EQ(ir.node().Get(5).name(), "n5");
  EXPECT_EQ(ir.index(*find_node(ir, "n5")), 5);
  expect_links_valid(ir);
}

}  // namespace
}  // namespace vexa
