#include "http/block_pool.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

using http::BlockPool;

constexpr size_t kBlock = 152;

// Takes `n` blocks, each filled with its own byte so overlaps would show.
std::vector<void*> takeMany(BlockPool& pool, size_t n) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < n; ++i) {
    void* b = pool.take();
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    std::memset(b, static_cast<int>(i & 0xFF), kBlock);
    blocks.push_back(b);
  }
  return blocks;
}

size_t perSlab() { return (BlockPool::kSlabBytes - 64) / 160; }  // a lower bound

TEST(BlockPool, BlocksAreDistinctAndKeepTheirBytes) {
  BlockPool pool(kBlock);
  const auto blocks = takeMany(pool, 3 * perSlab());
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
    ASSERT_EQ(bytes[0], i & 0xFF);
    ASSERT_EQ(bytes[kBlock - 1], i & 0xFF);
  }
  for (void* b : blocks) pool.give(b);
}

// What the pool still holds once connections have gone: the slabs their
// survivors live in, plus one empty slab at most.
TEST(BlockPool, SlabsGoBackOnceTheirBlocksAreFree) {
  struct Row {
    const char* name;
    size_t taken;       // in slabs' worth of blocks
    size_t keepEvery;   // keep every n-th block from the first, 0: keep none
    size_t wantSlabs;   // slabs left after the others are given back
  } rows[] = {
      {"all given back keeps one empty slab", 8, 0, 1},
      {"one survivor keeps its slab, plus the empty one", 8, SIZE_MAX, 2},
      {"a survivor in every slab keeps them all", 4, 100, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BlockPool pool(kBlock);
    auto blocks = takeMany(pool, row.taken * perSlab());
    EXPECT_GE(pool.slabCount(), row.taken - 1);
    std::vector<void*> kept;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (row.keepEvery != 0 && i % row.keepEvery == 0) {
        kept.push_back(blocks[i]);
      } else {
        pool.give(blocks[i]);
      }
    }
    EXPECT_EQ(pool.slabCount(), row.wantSlabs);
    for (void* b : kept) pool.give(b);
    EXPECT_EQ(pool.slabCount(), 1u);
  }
}

TEST(BlockPool, FreedBlocksAreReusedBeforeNewSlabs) {
  BlockPool pool(kBlock);
  auto blocks = takeMany(pool, 2 * perSlab());
  const size_t slabs = pool.slabCount();
  for (size_t i = 0; i < blocks.size(); i += 2) pool.give(blocks[i]);
  const auto again = takeMany(pool, blocks.size() / 2);
  EXPECT_EQ(pool.slabCount(), slabs);
  for (size_t i = 1; i < blocks.size(); i += 2) pool.give(blocks[i]);
  for (void* b : again) pool.give(b);
  EXPECT_EQ(pool.slabCount(), 1u);
}

// A given-back block is poisoned for AddressSanitizer until it is taken again.
TEST(BlockPool, FreedBlocksArePoisonedUnderAddressSanitizer) {
#if defined(__SANITIZE_ADDRESS__)
  http::BlockPool pool(136);
  void* a = pool.take();
  void* b = pool.take();
  EXPECT_FALSE(__asan_region_is_poisoned(a, 136));
  pool.give(a);
  EXPECT_TRUE(__asan_address_is_poisoned(a));
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(a) + 135));
  EXPECT_EQ(__asan_region_is_poisoned(b, 136), nullptr) << "its neighbour is not";
  void* again = pool.take();
  EXPECT_EQ(again, a);
  EXPECT_EQ(__asan_region_is_poisoned(again, 136), nullptr);
  pool.give(again);
  pool.give(b);
#else
  GTEST_SKIP() << "an AddressSanitizer build checks this";
#endif
}

}  // namespace
