// Storage kept between layer walks: arrays of a size made before take that storage back,
// and a block given back after its source's owner let go is still taken care of.
#include <gtest/gtest.h>

#include "vexa/simulator/layer_run.h"

namespace vexa::test {
namespace {

TEST(RecycledStorage, ArraysOfAKnownSizeTakeTheirStorageBack) {
  auto storage = std::make_shared<RecycledStorage>(2);
  const void* first = nullptr;
  {
    const BufferSourceScope scope(storage);
    Array a = Array::uninitialized(DType::float32, {3, 32, 32});
    first = a.raw();
    a.mutable_data<float>()[0] = 7;
  }
  const BufferSourceScope scope(storage);
  // Zero-filled arrays are zero whatever the block held.
  const Array b(DType::float32, {3, 32, 32});
  EXPECT_EQ(b.raw(), first);
  EXPECT_EQ(b.data<float>()[0], 0.0f);
  // Another size comes from the heap; with two blocks waiting, the last given back stays.
  std::optional<Array> c = Array::uninitialized(DType::float32, {5}), d = Array::uninitialized(DType::float32, {6000}),
                       e = Array::uninitialized(DType::float32, {7000});
  EXPECT_NE(c->raw(), first);
  const void* pc = c->raw();
  e.reset();
  d.reset();
  c.reset();
  EXPECT_EQ(Array::uninitialized(DType::float32, {5}).raw(), pc);
}

// The arrays made from a storage keep it alive after its owner let go: a block given back then
// still reaches it (and is taken again), and the storage goes with the last block.
TEST(RecycledStorage, BlocksComeBackAfterTheOwnerDropsTheSource) {
  auto storage = std::make_shared<RecycledStorage>();
  const std::weak_ptr<RecycledStorage> weak = storage;
  std::optional<Array> kept, other;
  {
    const BufferSourceScope scope(storage);
    kept = Array::uninitialized(DType::uint8, {100});
    other = Array::uninitialized(DType::uint8, {200});
  }
  const void* block = kept->raw();
  storage.reset();
  EXPECT_FALSE(weak.expired());  // held by the arrays' buffers
  kept->mutable_data<uint8_t>()[99] = 1;
  kept.reset();  // back to the storage, which `other` still holds
  {
    const std::shared_ptr<RecycledStorage> again = weak.lock();
    ASSERT_TRUE(again);
    const BufferSourceScope scope(again);
    EXPECT_EQ(Array::uninitialized(DType::uint8, {100}).raw(), block);
  }
  other.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vexa::test
